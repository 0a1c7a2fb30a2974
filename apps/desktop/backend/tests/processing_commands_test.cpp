/*
 * Drives the processing commands as a host does: JSON arguments go through a Dispatcher, and the
 * test checks the reply's kind with its value or error text. Planning and batch summaries run on a
 * state without a database and answer inside dispatch(). Processing and classification run against
 * a real library database and output folder, answer through a promise, and need a job session to
 * be started first wherever a job id is sent. Those tests compare the reply, the bytes on disk and
 * the database row with each other. The progress reporter is also tested directly, on a clock that
 * the test moves by hand.
 */
#include "backend/processing_commands.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <random>

#include "backend/commands.hpp"
#include "backend/existing_output.hpp"
#include "backend/job_control.hpp"
#include "test_support.hpp"

namespace lumetra::backend {
namespace {

// Builds arguments for a plan that falls just short of its target: -20 to -14 LUFS needs 6 dB, but
// a -6 dBTP peak under a -1 dBTP ceiling leaves 5 dB.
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
  // Keys in `extra_json` replace the defaults or add to them, so a case names only what it
  // changes. Text that does not parse ends the test here through value(). Fields inside `analysis`
  // are edited by the tests on the finished object instead.
  args.update(core::parse_json(extra_json).value());
  return args;
}

// Runs one synchronous command.
DispatchReply call_sync(std::string_view command, const core::Json& args) {
  // The registry, host and pool must outlive the dispatcher, which is why they are declared before
  // it.
  const CommandRegistry registry = build_command_registry().value();
  auto state = std::make_shared<AppState>(nullptr);
  HostPort host;
  WorkerPool pool;
  Dispatcher dispatcher(registry, state, host, pool);
  // The callback writes into this local by reference. A command that answers from a worker could
  // do so after the function has returned, so only commands that reply inside dispatch() may be
  // run this way.
  DispatchReply result{};
  dispatcher.dispatch(command, args, [&result](DispatchReply reply) { result = std::move(reply); });
  return result;  // synchronous: answered inside dispatch()
}

DispatchReply call_plan(const core::Json& args) {
  return call_sync("generate_processing_plan", args);
}

// A switch that is missing and one that is null must both count as true; only an explicit false
// turns it off. Each switch moves its own field and leaves the other at its default.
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
    // The reply spells this key with a small g in `gain`, while the argument is
    // `neutralizeReplayGain`; the two are not interchangeable.
    EXPECT_EQ(reply.value["neutralizeReplaygain"], c.neutralize);
    EXPECT_EQ(reply.value["destinationPath"], "/out/prepared/a.mp3");
    EXPECT_EQ(reply.value["sourceFileId"], "file_0123456789ab");
  }
}

// Two kinds of refusal are kept apart: Failed when the arguments are readable but no plan can be
// made from them, and Rejected when an argument itself cannot be read.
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

  // Variant names are matched with their case, so a small first letter is enough to be rejected.
  const DispatchReply bad_mode = call_plan(plan_args(R"({"mode":"matchTarget"})"));
  EXPECT_EQ(bad_mode.kind, DispatchReply::Kind::Rejected);
  EXPECT_EQ(bad_mode.error,
            "invalid argument `mode` for command `generate_processing_plan`: unknown variant "
            "`matchTarget`, expected one of `PreserveDynamics`, `MatchTarget`");
}

// The window and the CLI hand over the plans the planning command made.
TEST(SummarizeBatchLevelCommand, AnswersFromThePlansAndRefusesPlansWithoutTheirHeadroom) {
  // L -20, T -6 at -1 dBTP: at most -15 LUFS without the limiter; the second track -17.2, with
  // its true peak over the ceiling. Re-encoded, so that no frame-gain step rounds the gains.
  const char* settings = R"({"targetLufs":-9,"allowFrameGain":false})";
  const DispatchReply open = call_plan(plan_args(settings));
  core::Json peaky_args = plan_args(settings);
  // The peak of -0.2 dBTP is 0.8 dB over the ceiling, so this track has a headroom of -0.8 dB and
  // has to be turned down: -16.4 - 0.8 = -17.2 LUFS.
  peaky_args["analysis"]["representativeDjLufs"] = -16.4;
  peaky_args["analysis"]["truePeakDbtp"] = -0.2;
  const DispatchReply peaky = call_plan(peaky_args);
  ASSERT_EQ(open.kind, DispatchReply::Kind::Ok) << open.error;
  ASSERT_EQ(peaky.kind, DispatchReply::Kind::Ok) << peaky.error;
  // The ceiling minus the measured peak: -1 - (-6) = 5 dB.
  EXPECT_EQ(open.value["headroomDb"], 5.0);

  // The replies are passed on unchanged, so this also proves that the planning command's output is
  // valid input for the summary.
  const core::Json tracks = core::Json::array({core::Json{{"id", "open"}, {"plan", open.value}},
                                               core::Json{{"id", "peaky"}, {"plan", peaky.value}}});
  const DispatchReply summary = call_sync("summarize_batch_level", {{"tracks", tracks}});
  ASSERT_EQ(summary.kind, DispatchReply::Kind::Ok) << summary.error;
  // At a target of -9, `open` stops at -15 (6 dB short) and `peaky` at -17.2 (8.2 dB short), so
  // the largest shortfall is 8.2. The level both can share is the lower one, -17.2; without
  // `peaky` it would rise to -15. Comparing the text also fixes the order of the fields and the
  // form of the numbers.
  EXPECT_EQ(core::to_json_text(summary.value),
            R"({"trackCount":2,"limitedCount":0,"reachingCount":0,"shortCount":2,)"
            R"("largestShortfallDb":8.2,"turnedDownCount":1,"commonLevelLufs":-17.2,)"
            R"("heldDownBy":["peaky"],"liftedLevelLufs":-15.0})");

  // Works on a copy and strips only the second plan, so the refusal can come from nothing but that
  // one missing field.
  core::Json old = tracks;
  old[1]["plan"].erase("headroomDb");
  const DispatchReply refused = call_sync("summarize_batch_level", {{"tracks", old}});
  EXPECT_EQ(refused.kind, DispatchReply::Kind::Rejected);
  EXPECT_EQ(refused.error,
            "invalid argument `tracks` for command `summarize_batch_level`: missing field "
            "`headroomDb`");
  // A limited track's plan needs none: the limiter holds its ceiling.
  old[1]["plan"]["mode"] = "MatchTarget";
  EXPECT_EQ(call_sync("summarize_batch_level", {{"tracks", old}}).kind, DispatchReply::Kind::Ok);
}

namespace fs = std::filesystem;

using test::ScopedEnv;

// The search is steered through the environment alone, so the result does not depend on whether
// the machine running the test has FFmpeg installed.
TEST(CheckEncoderAvailability, ReportsTheFoundExecutableAndFixedLists) {
  const test::TemporaryFolder empty("lumetra-no-ffmpeg");
  {
    ScopedEnv no_override("LUMETRA_FFMPEG_PATH", std::nullopt);
    // PATH names a folder that is still empty at this point, so the search has nowhere to find an
    // encoder. The fake one must not be written before this block has ended.
    ScopedEnv empty_path("PATH", empty.string());
    EXPECT_EQ(to_json(check_encoder_availability()).dump(),
              R"x({"ffmpegAvailable":false,"ffmpegPath":null,)x"
              R"x("nativeFormats":["wav","mp3 (PreserveDynamics FrameGain)"],)x"
              R"x("ffmpegFormats":["flac","aiff","m4a","aac","mp3 (MatchTarget limiter)"]})x");
  }
  const fs::path fake = empty / "my-ffmpeg";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the check below looks for it.
  std::ofstream(fake) << "#!/bin/sh\n";
  {
    ScopedEnv override_path("LUMETRA_FFMPEG_PATH", fake.string());
    const EncoderAvailability found = check_encoder_availability();
    EXPECT_TRUE(found.ffmpeg_available);
    EXPECT_EQ(found.ffmpeg_path, fake.string());
  }
}

// Gives each test its own folder, library database and one-second source, so that no recorded
// output carries over from one test to another. Members are destroyed in reverse order: the pool
// goes before the state and host its tasks use, and the folder goes last, after the fixture has
// let go of the database inside it.
class StartProcessingTrackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "out");
    state_ = std::make_shared<AppState>(cache::LibraryDatabase::open(root_ / "library.db").value());
    source_ = test::render_audio(root_ / "track.wav", "sine=frequency=440:duration=1");
  }

  // Builds the command's arguments from a handmade plan, without the planning command, so that the
  // gain is known exactly: a target of -20 gives 1 dB, -18 gives 3 dB and -16 gives 5 dB. Every
  // call aims at the same output path, which is what makes a second run meet the output of the
  // first.
  core::Json args(std::optional<std::string> job_id, double target_lufs = -20.0) {
    core::ProcessingPlan plan;
    plan.source_file_id = "file_x";
    plan.target_lufs = target_lufs;
    plan.true_peak_ceiling_dbtp = -1.0;
    plan.mode = core::ProcessingMode::PreserveDynamics;
    // Each target has its own gain, so that outputs for different targets differ.
    plan.requested_gain_db = 1.0 + (target_lufs + 20.0);
    plan.gain_achievable_without_limiting_db = plan.requested_gain_db;
    plan.applied_gain_db = plan.requested_gain_db;
    plan.selected_path = core::ProcessingPath::PcmRewrite;
    plan.destination_path = root_ / "out" / "track.wav";
    plan.predicted_output_true_peak_dbtp = -19.0;
    core::Json json{{"plan", *core::to_json(plan)}, {"sourcePath", source_.native()}};
    // Without a job id the key is left out altogether rather than sent as null.
    if (job_id) {
      json["jobId"] = *job_id;
    }
    return json;
  }

  // Runs the command to its end and returns its reply. Waiting on the future keeps the registry,
  // dispatcher and promise alive until a worker has answered. The command must answer exactly
  // once: with no answer this blocks, and a second set_value() would throw.
  DispatchReply call(const core::Json& arguments) {
    const CommandRegistry registry = build_command_registry().value();
    Dispatcher dispatcher(registry, state_, host_, pool_);
    std::promise<DispatchReply> answer;
    auto future = answer.get_future();
    dispatcher.dispatch("start_processing_track", arguments,
                        [&answer](DispatchReply reply) { answer.set_value(std::move(reply)); });
    return future.get();
  }

  test::TemporaryFolder root_{"lumetra-process"};
  fs::path source_;
  std::shared_ptr<AppState> state_;
  HostPort host_;
  WorkerPool pool_;
};

TEST_F(StartProcessingTrackTest, RefusalsBeforeAnyWork) {
  // With `j1` active, the request for `j2` fails on the id alone, before the cancel flag or the
  // shutdown comes into play.
  ASSERT_TRUE(start_job_session(*state_, "j1").has_value());
  EXPECT_EQ(call(args("j2")).error, "Job session mismatch: requested j2, active j1");

  cancel_processing(*state_);
  EXPECT_EQ(call(args("j1")).error, "Cancelled");
  // A request without a job id has no session to be compared with, yet it still obeys the cancel
  // flag.
  EXPECT_EQ(call(args(std::nullopt)).error, "Cancelled");
  // Clears the flag so that the next refusal can only come from the shutdown. The shutdown is
  // tested last because nothing here takes it back.
  reset_cancel_flag(*state_);

  state_->shutdown.begin_shutdown();
  EXPECT_EQ(call(args("j1")).error, "Application is shutting down; new processing tasks rejected");
  EXPECT_FALSE(fs::exists(root_ / "out" / "track.wav"));
  // A refused request must not leave a worker counted as active.
  EXPECT_EQ(state_->shutdown.snapshot().active_workers, 0u);
}

// The output is committed before it is recorded: a record that cannot be written is a
// warning on the verification, never silence.
TEST_F(StartProcessingTrackTest, AnOutputThatCannotBeRecordedIsKeptWithAWarning) {
  {
    // A second connection to the same database file plants the trigger, so the command's own
    // connection meets a genuine SQLite error when it inserts. RAISE(ABORT) undoes the insert and
    // hands over its text, which turns up again in the warning below.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open((root_ / "library.db").c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw,
                           "CREATE TRIGGER refuse BEFORE INSERT ON converted_outputs "
                           "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    // Closed before the command runs, so that this connection cannot get in the way of the
    // command's own access to the database.
    sqlite3_close(raw);
  }
  ASSERT_TRUE(start_job_session(*state_, "j1").has_value());
  const DispatchReply reply = call(args("j1"));
  // The reply is still Ok: the audio has been written and verified, and only the bookkeeping
  // failed.
  ASSERT_EQ(reply.kind, DispatchReply::Kind::Ok) << reply.error;
  EXPECT_TRUE(fs::exists(root_ / "out" / "track.wav"));
  EXPECT_EQ(reply.value["verificationStatus"], "PassedWithWarnings");
  EXPECT_EQ(reply.value["warnings"].back(),
            "Output written but not recorded in the library database (Database error: database "
            "or disk is full): after a restart the track will not show as completed");
}

TEST_F(StartProcessingTrackTest, WritesTheOutputAndRecordsIt) {
  ASSERT_TRUE(start_job_session(*state_, "j1").has_value());
  const DispatchReply reply = call(args("j1"));
  ASSERT_EQ(reply.kind, DispatchReply::Kind::Ok) << reply.error;
  EXPECT_EQ(reply.value["actualProcessingMethod"], "PcmConstantGain");
  EXPECT_EQ(reply.value["engineVersion"], "lumetra-processor 1.4.1");
  EXPECT_TRUE(fs::exists(root_ / "out" / "track.wav"));
  // Read straight after the reply, so the command has to give back its token before it answers,
  // not some time later.
  EXPECT_EQ(state_->shutdown.snapshot().active_workers, 0u) << "the token is released";

  // The row is looked up by source path together with source fingerprint, the latter taken from
  // the reply, so both must have been stored as reported.
  const auto row = state_->database
                       ->find_converted_by_source(
                           source_.native(), reply.value["sourceFingerprint"].get<std::string>())
                       .value();
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->output_path, (root_ / "out" / "track.wav").native());
  EXPECT_EQ(row->output_fingerprint, reply.value["outputFingerprint"]);
  EXPECT_EQ(row->mode, "PreserveDynamics");
  // The default target of -20 gives a planned gain of 1 dB in args().
  EXPECT_EQ(row->applied_gain_db, 1.0);
  // Compared without a tolerance: the database must hold the very figure the reply gives, with no
  // rounding on the way.
  EXPECT_EQ(row->measured_output_lufs, reply.value["outputIntegratedLufs"].get<double>());
}

// The progress messages of one real run, over the command's channel: ordered stages, a
// percentage that never goes back and ends at 100, and no more messages than the stage changes
// and ends plus one per 100 ms of the run.
TEST_F(StartProcessingTrackTest, ReportsOrderedStageProgressOverItsChannel) {
  struct Case {
    const char* source;
    const char* lavfi;
    core::ProcessingPath path;
    std::vector<std::string> stages;
  };
  const Case cases[] = {
      {"long.wav",
       "sine=frequency=440:duration=40",
       core::ProcessingPath::PcmRewrite,
       {"writing", "verifying"}},
      {"long.mp3",
       "sine=frequency=440:duration=40",
       core::ProcessingPath::LossyFrameGain,
       {"writing", "decoding", "verifying"}},
  };
  std::mutex mutex;
  std::vector<core::Json> messages;
  // The value sent as `onProgress` must reach the host unchanged. Messages may arrive on a worker
  // thread, hence the lock around the shared list.
  host_.open_channel = [&](const core::Json& value) -> std::expected<ProgressChannel, std::string> {
    EXPECT_EQ(value, (core::Json{{"id", 7}}));
    return ProgressChannel{[&](const core::Json& message) {
      std::lock_guard lock(mutex);
      messages.push_back(message);
    }};
  };
  ASSERT_TRUE(start_job_session(*state_, "j1").has_value());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    messages.clear();
    const fs::path source = test::render_audio(root_ / c.source, c.lavfi);
    core::Json arguments = args("j1");
    arguments["sourcePath"] = source.native();
    // The plan from args() is redirected to this case's source, path and destination; its gain
    // stays at 1 dB.
    arguments["plan"]["selectedPath"] = std::string(core::enum_name(c.path));
    arguments["plan"]["destinationPath"] = (root_ / "out" / c.source).native();
    arguments["onProgress"] = core::Json{{"id", 7}};
    // Taken around the whole call, so the measured time is never shorter than the run and the
    // message limit below cannot come out too tight.
    const auto started = std::chrono::steady_clock::now();
    const DispatchReply reply = call(arguments);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_EQ(reply.kind, DispatchReply::Kind::Ok) << reply.error;

    // Held only to the end of this pass of the loop. If it were still held during the next call(),
    // the progress callback would wait for the lock while this thread waits for the reply.
    std::lock_guard lock(mutex);
    ASSERT_FALSE(messages.empty());
    std::vector<std::string> stages;
    std::uint32_t last_percent = 0;
    for (const core::Json& message : messages) {
      EXPECT_EQ(message["jobId"], "j1");
      EXPECT_EQ(message["sourcePath"], source.native());
      const auto stage = message["stage"].get<std::string>();
      // Only neighbouring repeats are merged, so a stage that came back after another one would
      // show up twice and fail the comparison below.
      if (stages.empty() || stages.back() != stage) {
        stages.push_back(stage);
      }
      const auto percent = message["percent"].get<std::uint32_t>();
      EXPECT_GE(percent, last_percent) << message.dump();
      // Writing and decoding share the first half of the track, and only verifying may go beyond
      // 50.
      EXPECT_LE(percent, stage == "verifying" ? 100u : 50u) << message.dump();
      last_percent = percent;
    }
    EXPECT_EQ(stages, c.stages);
    EXPECT_EQ(messages.front()["percent"], 0);
    EXPECT_EQ(messages.back()["stage"], "verifying");
    EXPECT_EQ(messages.back()["percent"], 100);
    const auto tenths =
        std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() / 100;
    // Each stage may send its start and its end outside the throttle, and the extra one covers the
    // tenth of a second that the division cuts off. Two stages in 1250 ms allow 2 * 2 + 12 + 1 =
    // 17 messages.
    EXPECT_LE(messages.size(), 2 * c.stages.size() + static_cast<std::size_t>(tenths) + 1)
        << "throttled to about ten a second";
  }
}

// The reporter's arithmetic and throttle, on a clock of its own.
TEST(ProcessingProgressReporter, HalvesTheTrackNeverGoesBackAndThrottles) {
  using processor::ProcessingStage;
  using namespace std::chrono_literals;
  // The clock starts at zero and moves only when a step advances it, so the throttle is tested
  // without waiting. The very first update must go out even at time zero.
  std::chrono::steady_clock::time_point now{};
  std::vector<std::pair<std::string, std::uint32_t>> sent;
  ProcessingProgressReporter reporter(
      std::nullopt, "/music/a.wav", 0.5,
      [&](const core::Json& message) {
        // Without a job id the message still carries the key, with null as its value.
        EXPECT_TRUE(message["jobId"].is_null());
        sent.emplace_back(message["stage"].get<std::string>(),
                          message["percent"].get<std::uint32_t>());
      },
      [&] { return now; });
  struct Step {
    std::chrono::milliseconds advance;
    ProcessingStage stage;
    std::optional<double> fraction;
  };
  // The writing share is 0.5, so a writing fraction f is shown as 50 * f and a verifying fraction
  // as 50 + 50 * f. The second writing stage works out at 5 percent, which is held at the 50
  // already reported.
  const Step steps[] = {
      {0ms, ProcessingStage::Writing, 0.0},               // stage starts: sent
      {50ms, ProcessingStage::Writing, 0.2},              // too soon: dropped
      {60ms, ProcessingStage::Writing, 0.4},              // 110 ms after the last: sent as 20
      {10ms, ProcessingStage::Writing, 1.0},              // the stage ends: sent at once as 50
      {0ms, ProcessingStage::Verifying, 0.0},             // next stage: sent as 50
      {200ms, ProcessingStage::Verifying, std::nullopt},  // unknown: keeps 50, nothing new
      {0ms, ProcessingStage::Writing, 0.1},               // a rewrite: the stage again, never lower
      {200ms, ProcessingStage::Verifying, 0.5},           // 75
      {200ms, ProcessingStage::Verifying, 1.0},           // 100
  };
  for (const Step& step : steps) {
    now += step.advance;
    reporter.update(step.stage, step.fraction);
  }
  // Nine updates give seven messages: the one that came too soon and the one with an unknown
  // fraction are missing.
  const std::vector<std::pair<std::string, std::uint32_t>> expected = {
      {"writing", 0},  {"writing", 20},   {"writing", 50},    {"verifying", 50},
      {"writing", 50}, {"verifying", 75}, {"verifying", 100},
  };
  EXPECT_EQ(sent, expected);

  // Where the encoder writes, writing takes three quarters of the track.
  std::vector<std::uint32_t> encoded;
  // This clock moves on by a second whenever it is read, so the throttle drops nothing and only
  // the arithmetic is tested.
  ProcessingProgressReporter encoder_reporter(
      "j1", "/music/a.flac", 0.75,
      [&](const core::Json& message) {
        encoded.push_back(message["percent"].get<std::uint32_t>());
      },
      [&] { return now += 1s; });
  encoder_reporter.update(ProcessingStage::Writing, 0.5);
  encoder_reporter.update(ProcessingStage::Verifying, 0.0);
  encoder_reporter.update(ProcessingStage::Verifying, 0.5);
  // Percentages are cut, not rounded: 75 * 0.5 = 37.5 becomes 37, and 75 + 25 * 0.5 = 87.5 becomes
  // 87.
  EXPECT_EQ(encoded, (std::vector<std::uint32_t>{37, 75, 87}));
}

TEST(ProcessingProgressReporter, WritingShareFollowsTheWriter) {
  struct Case {
    const char* destination;
    core::ProcessingPath path;
    double share;
  };
  const Case cases[] = {
      {"/out/a.wav", core::ProcessingPath::PcmRewrite, 0.5},
      {"/out/a.MP3", core::ProcessingPath::LossyFrameGain, 0.5},
      {"/out/a.mp3", core::ProcessingPath::LossyReencode, 0.75},
      {"/out/a.flac", core::ProcessingPath::LosslessReencode, 0.75},
      {"/out/a.aiff", core::ProcessingPath::PcmRewrite, 0.75},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.destination);
    core::ProcessingPlan plan;
    plan.destination_path = c.destination;
    plan.selected_path = c.path;
    EXPECT_EQ(writing_share(plan), c.share);
  }
}

// Reads a whole file without newline translation. A file that cannot be opened gives an empty
// string, so callers first make sure that the output was written; otherwise two missing files
// would compare as equal.
std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One destination goes through its whole life, and each step relies on the file and row left by
// the one before, so the order of the calls matters.
TEST_F(StartProcessingTrackTest, ReRunsKeepReplaceOrRefuseWhatIsAtTheDestination) {
  ASSERT_TRUE(start_job_session(*state_, "j1").has_value());
  const fs::path output = root_ / "out" / "track.wav";
  const DispatchReply first = call(args("j1"));
  ASSERT_EQ(first.kind, DispatchReply::Kind::Ok) << first.error;
  // The reference for the later steps: kept and refused runs must leave exactly these bytes, and a
  // replacement must not.
  const std::string first_bytes = file_bytes(output);

  // Same source, same settings, same bytes: kept, with the recorded figures.
  const DispatchReply kept = call(args("j1"));
  ASSERT_EQ(kept.kind, DispatchReply::Kind::Ok) << kept.error;
  EXPECT_EQ(kept.value["verificationStatus"], first.value["verificationStatus"]);
  EXPECT_EQ(kept.value["outputFingerprint"], first.value["outputFingerprint"]);
  EXPECT_EQ(kept.value["outputTruePeakDbtp"], first.value["outputTruePeakDbtp"]);
  EXPECT_EQ(kept.value["warnings"].back(), kUpToDateNote);
  EXPECT_EQ(file_bytes(output), first_bytes);

  // Another target: outdated, refused without the option and left as it was.
  const DispatchReply refused = call(args("j1", -18.0));
  EXPECT_EQ(refused.kind, DispatchReply::Kind::Failed);
  EXPECT_EQ(refused.error, outdated_output_error(output));
  EXPECT_EQ(file_bytes(output), first_bytes);

  // With the option: replaced by the new verified output, and the row follows.
  core::Json replace = args("j1", -18.0);
  replace["replaceOutdated"] = true;
  const DispatchReply replaced = call(replace);
  ASSERT_EQ(replaced.kind, DispatchReply::Kind::Ok) << replaced.error;
  // The new target raises the gain from 1 dB to 3 dB, so the samples have to differ.
  EXPECT_NE(file_bytes(output), first_bytes);
  EXPECT_NE(replaced.value["outputFingerprint"], first.value["outputFingerprint"]);
  // Looked up by output path, because the source is the same for both runs and it is the
  // destination whose record must have changed.
  const auto row = state_->database->find_converted_by_output(output.native()).value();
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->target_lufs, -18.0);
  EXPECT_EQ(row->output_fingerprint, replaced.value["outputFingerprint"]);
  // The database lies one level up, so the output itself is the only entry expected in this
  // folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "out"), fs::directory_iterator()), 1)
      << "no temporary file is left";

  // Bytes changed since Lumetra wrote them, or a file Lumetra never wrote: never replaced.
  std::ofstream(output, std::ios::app) << "edited";
  const std::string edited = file_bytes(output);
  // -18 matches the settings on record and -16 does not. Both are refused even with the option
  // set, because the bytes no longer match the recorded fingerprint, and that outweighs the
  // settings.
  for (const double target : {-18.0, -16.0}) {
    core::Json again = args("j1", target);
    again["replaceOutdated"] = true;
    const DispatchReply foreign = call(again);
    EXPECT_EQ(foreign.kind, DispatchReply::Kind::Failed);
    EXPECT_TRUE(foreign.error.starts_with("Destination file already exists: ")) << foreign.error;
    EXPECT_EQ(file_bytes(output), edited);
  }
  EXPECT_EQ(state_->shutdown.snapshot().active_workers, 0u);
}

// A kept output that missed its loudness stays what its verification said; a row of a release
// that kept no verification never passes for a verified one.
TEST_F(StartProcessingTrackTest, KeptOutputsAnswerTheVerificationTheyWereGivenFieldForField) {
  ASSERT_TRUE(start_job_session(*state_, "j1").has_value());
  const fs::path output = root_ / "out" / "track.wav";
  core::Json missed = args("j1");
  // The same 1 dB of gain for a target some 20 LU below where the output lands.
  missed["plan"]["targetLufs"] = -40.0;
  const DispatchReply first = call(missed);
  // Missing the target does not make the command fail: the file is written, and the miss is
  // reported in the verification.
  ASSERT_EQ(first.kind, DispatchReply::Kind::Ok) << first.error;
  ASSERT_EQ(first.value["targetDeviationCompliant"], "Failed");
  // A kept output must answer with the whole first verification, warnings included, plus one note
  // at the end. Comparing the complete object also catches a field that was lost in storage.
  core::Json expected = first.value;
  expected["warnings"].push_back(kUpToDateNote);

  const DispatchReply kept = call(missed);
  ASSERT_EQ(kept.kind, DispatchReply::Kind::Ok) << kept.error;
  EXPECT_EQ(kept.value, expected);
  // The same question is put to the classifier directly, without the dispatcher, so that a preview
  // and a real run cannot give different answers for one output.
  const core::Json classified = existing_output_to_json(
      state_->database.get(), core::from_json<core::ProcessingPlan>(missed["plan"]).value(),
      source_);
  EXPECT_EQ(classified["state"], "UpToDate");
  EXPECT_EQ(classified["verification"], expected);

  // The row as a release before this one wrote it (no verification kept), or with one that no
  // longer reads as a verification.
  const std::optional<std::string> stored_forms[] = {std::nullopt, R"({"verificationStatus":)",
                                                     R"({"verificationStatus":"Maybe"})"};
  for (const auto& stored : stored_forms) {
    SCOPED_TRACE(stored.value_or("NULL"));
    // The row is read again on each pass and only its verification is changed, so path,
    // fingerprint and settings still match and the output still counts as up to date.
    auto row = state_->database->find_converted_by_output(output.native()).value();
    ASSERT_TRUE(row.has_value());
    row->verification_json = stored;
    ASSERT_TRUE(state_->database->insert_converted_output(*row).has_value());
    const DispatchReply old = call(missed);
    ASSERT_EQ(old.kind, DispatchReply::Kind::Ok) << old.error;
    // The first run failed its target, but without a readable verification that is no longer
    // known. The answer therefore falls back to a warning and to NotChecked instead of claiming a
    // pass or a failure.
    EXPECT_EQ(old.value["verificationStatus"], "PassedWithWarnings");
    EXPECT_EQ(old.value["metadataVerified"], false);
    for (const char* check : {"outputDecodable", "frameCountMatch", "metadataPreservation",
                              "targetDeviationCompliant"}) {
      EXPECT_EQ(old.value[check], "NotChecked") << check;
    }
    // The true peak survives because it does not depend on the stored verification, so this check
    // can still be answered.
    EXPECT_EQ(old.value["truePeakCompliant"], "Passed");
    EXPECT_EQ(old.value["outputTruePeakDbtp"], first.value["outputTruePeakDbtp"]);
    EXPECT_EQ(old.value["warnings"],
              core::Json::array({kVerificationNotKeptWarning, kUpToDateNote}));
  }
}

// One request covers each state a destination can be in here: up to date, outdated through its
// target, foreign, absent, and outdated through its gain alone.
TEST_F(StartProcessingTrackTest, ClassifiesEveryDestinationBeforeProcessing) {
  ASSERT_TRUE(start_job_session(*state_, "j1").has_value());
  const DispatchReply first = call(args("j1"));
  ASSERT_EQ(first.kind, DispatchReply::Kind::Ok);
  core::Json foreign_item = args(std::nullopt);
  foreign_item["plan"]["destinationPath"] = (root_ / "out" / "foreign.wav").native();
  // The file exists but no row in the database names it, and that is what makes it foreign.
  std::ofstream(root_ / "out" / "foreign.wav") << "not ours";
  core::Json absent_item = args(std::nullopt);
  absent_item["plan"]["destinationPath"] = (root_ / "out" / "absent.wav").native();
  // The same settings for a source measured anew (3 dB louder planned, as for a mono track now
  // measured as dual mono): its old output is no longer what this plan would make.
  core::Json regained_item = args(std::nullopt);
  // The recorded gain is 1 dB and this plan asks for 1 - 3.01 = -2.01 dB. Target, mode and path
  // are unchanged, so the gain alone must be enough to make the output outdated.
  regained_item["plan"]["appliedGainDb"] =
      regained_item["plan"]["appliedGainDb"].get<double>() - 3.01;
  const core::Json items = core::Json::array(
      {args(std::nullopt), args(std::nullopt, -18.0), foreign_item, absent_item, regained_item});

  // Dispatched by hand because call() is tied to another command; the future again waits for an
  // answer that may come from a worker.
  const CommandRegistry registry = build_command_registry().value();
  Dispatcher dispatcher(registry, state_, host_, pool_);
  std::promise<DispatchReply> answer;
  auto future = answer.get_future();
  dispatcher.dispatch("classify_existing_outputs", core::Json{{"items", items}},
                      [&answer](DispatchReply reply) { answer.set_value(std::move(reply)); });
  const DispatchReply reply = future.get();
  ASSERT_EQ(reply.kind, DispatchReply::Kind::Ok) << reply.error;
  // Answers come back in the order of the items, and the checks below rely on that.
  ASSERT_EQ(reply.value.size(), 5u);
  EXPECT_EQ(reply.value[0]["state"], "UpToDate");
  EXPECT_EQ(reply.value[0]["verification"]["verificationStatus"],
            first.value["verificationStatus"]);
  EXPECT_EQ(reply.value[1]["state"], "Outdated");
  // An outdated output carries no verification, since the old figures say nothing about what this
  // plan would produce.
  EXPECT_FALSE(reply.value[1].contains("verification"));
  EXPECT_EQ(reply.value[2]["state"], "Foreign");
  EXPECT_EQ(reply.value[3]["state"], "None");
  EXPECT_EQ(reply.value[4]["state"], "Outdated");
}

TEST(PlanOutputPathsCommand, AnswersOnePlaceOrErrorPerSource) {
  const CommandRegistry registry = build_command_registry().value();
  auto state = std::make_shared<AppState>(nullptr);
  HostPort host;
  WorkerPool pool;
  Dispatcher dispatcher(registry, state, host, pool);
  DispatchReply result{};
  // The two sources share a file name, and the part of their path below the music root keeps them
  // apart: /m/A/x.mp3 goes to /out/A/x.mp3. The third has no file name to plan with.
  dispatcher.dispatch("plan_output_paths",
                      core::parse_json(R"({"sourcePaths":["/m/A/x.mp3","/m/B/x.mp3","/"],)"
                                       R"("destinationDir":"/out","layout":"KeepFolderStructure",)"
                                       R"("musicRoots":["/m"]})")
                          .value(),
                      [&result](DispatchReply reply) { result = std::move(reply); });
  // One source that cannot be planned does not fail the request; its error takes its own place in
  // the list, so results still line up with the sources.
  ASSERT_EQ(result.kind, DispatchReply::Kind::Ok) << result.error;
  EXPECT_EQ(result.value.dump(),
            R"([{"destinationPath":"/out/A/x.mp3"},{"destinationPath":"/out/B/x.mp3"},)"
            R"({"error":"Source path has no file name: /"}])");

  // A planned place outside the destination folder is refused by the plan command.
  const DispatchReply outside = call_plan(plan_args(R"({"destinationPath":"/out/../etc/a.mp3"})"));
  // The `..` step is resolved before the comparison with the folder, while the error repeats the
  // path as it was given.
  EXPECT_EQ(outside.kind, DispatchReply::Kind::Failed);
  EXPECT_EQ(outside.error,
            "Destination path lies outside the folder /out/prepared: /out/../etc/a.mp3");
  // A subfolder below the destination folder is accepted, and the planned place is used as given
  // instead of being rebuilt from the file name.
  const DispatchReply inside =
      call_plan(plan_args(R"({"destinationPath":"/out/prepared/House/a.mp3"})"));
  EXPECT_EQ(inside.value["destinationPath"], "/out/prepared/House/a.mp3");
}

}  // namespace
}  // namespace lumetra::backend
