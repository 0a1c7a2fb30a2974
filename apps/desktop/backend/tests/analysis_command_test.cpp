#include "backend/analysis_command.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>

#include "backend/job_control.hpp"
#include "backend/paths.hpp"
#include "test_support.hpp"

namespace lumetra::backend {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class AnalyzeTrackTest : public ::testing::Test {
 protected:
  void SetUp() override { database_ = cache::LibraryDatabase::open(root_ / "library.db").value(); }

  fs::path make_audio(const std::string& name, const std::string& source) {
    return test::render_audio(root_ / name, source);
  }

  test::TemporaryFolder root_{"lumetra-analyze"};
  std::shared_ptr<cache::LibraryDatabase> database_;
};

TEST_F(AnalyzeTrackTest, SecondCallAnswersFromTheCacheWithoutDecoding) {
  const fs::path file = make_audio("tone.flac", "sine=frequency=997:duration=4");
  const core::CancellationFlag flag;
  const auto fresh = analyze_track(file, flag, database_.get()).value();
  EXPECT_EQ(fresh.analyzer_version, "lumetra-analyzer 1.4.1");
  ASSERT_TRUE(fresh.integrated_lufs.has_value());

  // Same length and modification second, but no longer audio: only the cache can answer.
  const auto mtime = fs::last_write_time(file);
  const auto size = fs::file_size(file);
  std::ofstream(file, std::ios::binary | std::ios::trunc) << std::string(size, 'x');
  fs::last_write_time(file, mtime);

  const auto cached = analyze_track(file, flag, database_.get()).value();
  EXPECT_EQ(cached.analyzer_version, "1.4.1");
  EXPECT_EQ(cached.source_fingerprint, fresh.source_fingerprint);
  EXPECT_EQ(cached.integrated_lufs, fresh.integrated_lufs);
  EXPECT_EQ(cached.true_peak_dbtp, fresh.true_peak_dbtp);
  EXPECT_EQ(cached.warnings, fresh.warnings);

  // A new modification second measures afresh: the garbage now fails to decode.
  fs::last_write_time(file, mtime + 2s);
  const auto again = analyze_track(file, flag, database_.get());
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().starts_with("Media I/O error: ")) << again.error();
}

TEST_F(AnalyzeTrackTest, AbsentMeasurementsComeBackAsMinus70AfterACacheHit) {
  const fs::path file = make_audio("short.wav", "sine=frequency=440:duration=0.2");
  const core::CancellationFlag flag;
  const auto fresh = analyze_track(file, flag, database_.get()).value();
  ASSERT_TRUE(fresh.is_silent_or_insufficient);
  ASSERT_FALSE(fresh.integrated_lufs.has_value());

  const auto row = database_->get_analysis_by_path(normalize_display_path(file)).value();
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->source_path, file.native());
  EXPECT_EQ(row->channels, 2);
  EXPECT_EQ(row->container, "wav");

  const auto cached = analyze_track(file, flag, database_.get()).value();
  EXPECT_EQ(cached.integrated_lufs, -70.0);
  EXPECT_EQ(cached.representative_dj_lufs, -70.0);
  EXPECT_TRUE(cached.is_silent_or_insufficient);
}

TEST_F(AnalyzeTrackTest, CancelledUntilTheFlagIsRenewed) {
  const fs::path file = make_audio("tone.wav", "sine=frequency=440:duration=1");
  auto state = std::make_shared<AppState>(database_);
  const CommandRegistry registry = [] {
    CommandRegistry r;
    register_analysis_commands(r);
    return r;
  }();
  HostPort host;
  WorkerPool pool;
  Dispatcher dispatcher(registry, state, host, pool);
  const auto call = [&] {
    std::promise<DispatchReply> answer;
    auto future = answer.get_future();
    dispatcher.dispatch("analyze_track", core::Json{{"path", file.native()}},
                        [&answer](DispatchReply reply) { answer.set_value(std::move(reply)); });
    return future.get();
  };
  cancel_analysis(*state);
  const DispatchReply cancelled = call();
  EXPECT_EQ(cancelled.kind, DispatchReply::Kind::Failed);
  EXPECT_EQ(cancelled.error, "Analysis cancelled");
  EXPECT_EQ(call().error, "Analysis cancelled");

  reset_cancel_analysis_flag(*state);
  const DispatchReply measured = call();
  ASSERT_EQ(measured.kind, DispatchReply::Kind::Ok) << measured.error;
  EXPECT_EQ(measured.value["analyzerVersion"], "lumetra-analyzer 1.4.1");
}

TEST(AnalysisCacheRow, RoundsBpmAndWritesTotalsAsText) {
  core::SourceFile probed;
  probed.metadata_summary.bpm = 127.5;
  probed.metadata_summary.total_tracks = 12;
  probed.metadata_summary.key = "8A";
  core::AnalysisResult analysis;
  analysis.true_peak_dbtp = -0.3;
  const auto row = analysis_cache_row("/m/a.wav", probed, analysis);
  EXPECT_EQ(row.bpm, 128);
  EXPECT_EQ(row.total_tracks, "12");
  EXPECT_EQ(row.initial_key, "8A");
  EXPECT_EQ(row.true_peak_dbtp, -0.3);
  EXPECT_EQ(row.integrated_lufs, -70.0);
  EXPECT_FALSE(row.label.has_value());

  probed.metadata_summary.bpm = 1e9;
  EXPECT_EQ(analysis_cache_row("/m/a.wav", probed, analysis).bpm, 65535);
}

}  // namespace
}  // namespace lumetra::backend
