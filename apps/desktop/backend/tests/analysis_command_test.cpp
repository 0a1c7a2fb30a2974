#include "backend/analysis_command.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <random>
#include <string>

#include "audio-core/json.hpp"
#include "backend/job_control.hpp"
#include "backend/library_import.hpp"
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

// A cached answer is the fresh one, field for field, whatever the analyzer left absent.
TEST_F(AnalyzeTrackTest, ASecondCallAnswersFromTheCacheExactlyAsTheFirst) {
  struct Case {
    std::string name;
    std::string source;
  };
  const Case kCases[] = {
      {"tone.flac", "sine=frequency=997:duration=4"},
      {"too-short.wav", "sine=frequency=440:duration=0.2"},             // no loudness at all
      {"no-short-term.wav", "sine=frequency=440:duration=1"},           // no 3 s window
      {"silence.flac", "anullsrc=r=44100:cl=stereo,atrim=duration=4"},  // below the gate
  };
  const core::CancellationFlag flag;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const fs::path file = make_audio(c.name, c.source);
    const auto fresh = analyze_track(file, flag, database_.get());
    ASSERT_TRUE(fresh) << fresh.error();

    // Same length and modification second, but no longer audio: only the cache can answer.
    const auto mtime = fs::last_write_time(file);
    const auto size = fs::file_size(file);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << std::string(size, 'x');
    fs::last_write_time(file, mtime);

    const auto cached = analyze_track(file, flag, database_.get());
    ASSERT_TRUE(cached) << cached.error();
    EXPECT_EQ(core::to_json(*cached).dump(), core::to_json(*fresh).dump());

    // A new modification second measures afresh: the garbage now fails to decode.
    fs::last_write_time(file, mtime + 2s);
    const auto again = analyze_track(file, flag, database_.get());
    ASSERT_FALSE(again.has_value());
    EXPECT_TRUE(again.error().starts_with("Media I/O error: ")) << again.error();
  }
}

TEST_F(AnalyzeTrackTest, AMeasurementOfAnotherAnalyzerIsNotACacheHit) {
  const fs::path file = make_audio("tone.flac", "sine=frequency=997:duration=4");
  const core::CancellationFlag flag;
  ASSERT_TRUE(analyze_track(file, flag, database_.get()));
  const auto current =
      database_->get_analysis_by_path(file.native(), core::kAnalyzerVersion).value();
  ASSERT_TRUE(current.has_value());
  EXPECT_EQ(current->analyzer_version, "lumetra-analyzer 1.4.3");

  // The same file, measured by an older analyzer that read it as much louder: an early one, the
  // first release's (which did not report skipped audio yet) and the one that measured mono as a
  // single channel.
  for (const char* older :
       {"lumetra-analyzer 0.9", "lumetra-analyzer 1.4.1", "lumetra-analyzer 1.4.2"}) {
    SCOPED_TRACE(older);
    auto row = *current;
    row.analyzer_version = older;
    row.integrated_lufs = 0.0;
    ASSERT_TRUE(database_->insert_analysis(row));
    const auto measured = analyze_track(file, flag, database_.get()).value();
    ASSERT_TRUE(measured.integrated_lufs.has_value());
    EXPECT_LT(*measured.integrated_lufs, -3.0);
    EXPECT_EQ(measured.analyzer_version, "lumetra-analyzer 1.4.3");
  }
}

// A cached row holding a value no measurement gives is no answer: the file is measured again.
TEST_F(AnalyzeTrackTest, ACachedRowWithANonFiniteValueIsMeasuredAgain) {
  const fs::path file = make_audio("tone.flac", "sine=frequency=997:duration=4");
  const core::CancellationFlag flag;
  const auto fresh = analyze_track(file, flag, database_.get()).value();
  auto row = database_->get_analysis_by_path(file.native(), core::kAnalyzerVersion).value();
  ASSERT_TRUE(row.has_value());
  for (const double stored :
       {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(stored);
    row->true_peak_dbtp = stored;
    ASSERT_TRUE(database_->insert_analysis(*row));
    const auto measured = analyze_track(file, flag, database_.get()).value();
    EXPECT_EQ(measured.true_peak_dbtp, fresh.true_peak_dbtp);
  }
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
  EXPECT_EQ(measured.value["analyzerVersion"], "lumetra-analyzer 1.4.3");
}

// Bytes this process has read through read(2) and pread(2) so far, by the kernel's count.
std::uint64_t bytes_read_by_process() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") {
      return value;
    }
  }
  ADD_FAILURE() << "no rchar in /proc/self/io";
  return 0;
}

// A fresh measurement reads the file once for the decoder and once for its fingerprint, which
// the probe filling the cache row shares instead of hashing the file again; a cached answer
// reads none of it.
TEST_F(AnalyzeTrackTest, ReadsTheFileOnceForDecodingAndOnceForTheFingerprint) {
  const fs::path file = make_audio("minute.wav", "sine=frequency=440:duration=60");
  const std::uint64_t size = fs::file_size(file);
  ASSERT_GT(size, 10'000'000u);
  const core::CancellationFlag flag;

  std::uint64_t before = bytes_read_by_process();
  ASSERT_TRUE(analyze_track(file, flag, database_.get()));
  const std::uint64_t fresh = bytes_read_by_process() - before;
  EXPECT_GE(fresh, 2 * size);
  EXPECT_LT(fresh, 2 * size + size / 2) << "the file was read more than twice";

  before = bytes_read_by_process();
  ASSERT_TRUE(analyze_track(file, flag, database_.get()));
  EXPECT_LT(bytes_read_by_process() - before, size / 10) << "the cache row was not written";

  // The count sees a whole read: a probe hashing on its own reads the file once more.
  before = bytes_read_by_process();
  ASSERT_TRUE(probe_desktop_file(file));
  EXPECT_GE(bytes_read_by_process() - before, size);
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
  EXPECT_EQ(row.integrated_lufs, std::nullopt);
  EXPECT_FALSE(row.label.has_value());

  probed.metadata_summary.bpm = 1e9;
  EXPECT_EQ(analysis_cache_row("/m/a.wav", probed, analysis).bpm, 65535);
}

}  // namespace
}  // namespace lumetra::backend
