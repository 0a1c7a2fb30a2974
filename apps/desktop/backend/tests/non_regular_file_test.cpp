// A path that is no regular file (a FIFO, a character device, a folder) as a track: every
// reader fails at once with a text that says what the path is, and nothing blocks.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "backend/analysis_command.hpp"
#include "backend/artwork.hpp"
#include "backend/waveform.hpp"
#include "processor/pipeline.hpp"
#include "test_support.hpp"

namespace lumetra::backend {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Far above the milliseconds each call takes; only a blocked reader reaches it.
constexpr auto kGenerousTimeout = 30s;

// Runs `call` on its own thread and returns its error text. A call still running after the
// timeout is a regression that would block the worker forever: the test fails and the process
// ends at once instead of hanging in the join.
std::string error_within_timeout(const std::string& label,
                                 std::function<std::optional<std::string>()> call) {
  auto promise = std::make_shared<std::promise<std::optional<std::string>>>();
  auto future = promise->get_future();
  std::thread([promise, call = std::move(call)] { promise->set_value(call()); }).detach();
  if (future.wait_for(kGenerousTimeout) != std::future_status::ready) {
    ADD_FAILURE() << label << " still blocked after " << kGenerousTimeout.count() << " s";
    std::fflush(nullptr);
    std::_Exit(EXIT_FAILURE);
  }
  const auto error = future.get();
  EXPECT_TRUE(error.has_value()) << label << " succeeded";
  return error.value_or("");
}

template <class T, class E>
std::optional<std::string> error_text(const std::expected<T, E>& result) {
  if (result) {
    return std::nullopt;
  }
  if constexpr (std::is_same_v<E, std::string>) {
    return result.error();
  } else {
    return result.error().message();
  }
}

TEST(NonRegularFile, EveryReaderFailsAtOnceWithTheKindOfFile) {
  test::TemporaryFolder root("lumetra-non-regular");
  const fs::path fifo = root / "track.flac";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path folder = root / "folder.wav";
  fs::create_directory(folder);

  struct Case {
    fs::path path;
    std::string kind;
  };
  const Case cases[] = {
      {fifo, "Not a regular file: a FIFO (named pipe)"},
      {"/dev/zero", "Not a regular file: a character device"},
      {folder, "Not a regular file: a folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.native());
    const core::CancellationFlag cancel;

    const std::string analysis = error_within_timeout(
        "analyze_track", [&] { return error_text(analyze_track(c.path, cancel, nullptr)); });
    EXPECT_EQ(analysis, "Media I/O error: I/O error: " + c.kind);

    core::ProcessingPlan plan;
    plan.target_lufs = -14.0;
    plan.true_peak_ceiling_dbtp = -1.0;
    plan.selected_path = core::ProcessingPath::PcmRewrite;
    plan.destination_path = root / "out" / (c.path.stem().string() + ".wav");
    const std::string processing = error_within_timeout("process_track", [&] {
      return error_text(processor::process_track(plan, c.path, &cancel));
    });
    EXPECT_EQ(processing, "I/O error: " + c.kind);
    EXPECT_FALSE(fs::exists(plan.destination_path));

    const std::string artwork = error_within_timeout(
        "read_track_artwork", [&] { return error_text(read_track_artwork(c.path)); });
    EXPECT_EQ(artwork, "Unable to read embedded artwork: " + c.kind);

    const std::string waveform = error_within_timeout("build_with_cache", [&] {
      return error_text(build_with_cache(c.path, std::string(64, '0'), cancel, nullptr));
    });
    EXPECT_EQ(waveform, c.kind);
  }
}

}  // namespace
}  // namespace lumetra::backend
