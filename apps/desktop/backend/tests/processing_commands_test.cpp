#include <gtest/gtest.h>

#include <future>

#include "backend/commands.hpp"

namespace lumetra::backend {
namespace {

core::Json plan_args(std::string_view extra_json) {
  core::SourceFile source;
  source.id = "file_0123456789ab";
  source.path = "/music/a.mp3";
  source.file_name = "a.mp3";
  source.fingerprint = std::string(64, '0');
  source.container = "mp3";
  source.codec = "mp3";
  core::AnalysisResult analysis;
  analysis.representative_dj_lufs = -20.0;
  analysis.true_peak_dbtp = -6.0;
  core::Json args{
      {"sourceFile", *core::to_json(source)},
      {"analysis", core::to_json(analysis)},
      {"targetLufs", -14.0},
      {"ceilingDbtp", -1.0},
      {"mode", "PreserveDynamics"},
      {"destinationDir", "/out/prepared"},
  };
  args.update(core::parse_json(extra_json).value());
  return args;
}

DispatchReply call_plan(const core::Json& args) {
  const CommandRegistry registry = build_command_registry();
  auto state = std::make_shared<AppState>(nullptr);
  HostPort host;
  WorkerPool pool;
  Dispatcher dispatcher(registry, state, host, pool);
  DispatchReply result{};
  dispatcher.dispatch("generate_processing_plan", args,
                      [&result](DispatchReply reply) { result = std::move(reply); });
  return result;  // synchronous: answered inside dispatch()
}

TEST(GenerateProcessingPlanCommand, SwitchesDefaultToTrueAndOutputKeepsTheFileName) {
  struct Case {
    const char* extra;
    const char* path;
    bool neutralize;
  };
  const Case cases[] = {
      {"{}", "LossyFrameGain", true},
      {R"({"allowFrameGain":null,"neutralizeReplayGain":null})", "LossyFrameGain", true},
      {R"({"allowFrameGain":false})", "LossyReencode", true},
      {R"({"neutralizeReplayGain":false})", "LossyFrameGain", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    const DispatchReply reply = call_plan(plan_args(c.extra));
    ASSERT_EQ(reply.kind, DispatchReply::Kind::Ok) << reply.error;
    EXPECT_EQ(reply.value["selectedPath"], c.path);
    EXPECT_EQ(reply.value["neutralizeReplaygain"], c.neutralize);
    EXPECT_EQ(reply.value["destinationPath"], "/out/prepared/a.mp3");
    EXPECT_EQ(reply.value["sourceFileId"], "file_0123456789ab");
  }
}

TEST(GenerateProcessingPlanCommand, RefusalsAreTexts) {
  core::Json silent = plan_args("{}");
  silent["analysis"]["isSilentOrInsufficient"] = true;
  const DispatchReply refused = call_plan(silent);
  EXPECT_EQ(refused.kind, DispatchReply::Kind::Failed);
  EXPECT_EQ(refused.error,
            "Cannot generate processing plan: file is silent or has insufficient audio content");

  const DispatchReply out_of_range = call_plan(plan_args(R"({"targetLufs":-35})"));
  EXPECT_EQ(out_of_range.kind, DispatchReply::Kind::Failed);
  EXPECT_EQ(out_of_range.error, "Target loudness -35 LUFS out of acceptable range [-30.0, 0.0]");

  const DispatchReply bad_mode = call_plan(plan_args(R"({"mode":"matchTarget"})"));
  EXPECT_EQ(bad_mode.kind, DispatchReply::Kind::Rejected);
  EXPECT_EQ(bad_mode.error,
            "invalid argument `mode` for command `generate_processing_plan`: unknown variant "
            "`matchTarget`, expected one of `PreserveDynamics`, `MatchTarget`");
}

}  // namespace
}  // namespace lumetra::backend
