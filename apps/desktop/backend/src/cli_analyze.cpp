// lumetra-cli analyze PATH... [--json] [-j N]: measures every track of the files and folders
// given and prints one aligned line per track (or a JSON array); failures are listed last.
#include <fmt/format.h>

#include <cstdio>

#include "audio-core/json.hpp"
#include "backend/cli_batch.hpp"
#include "backend/paths.hpp"
#include "backend/startup.hpp"
#include "cli_batch_common.hpp"

namespace lumetra::backend::cli {

namespace {

struct AnalyzeOptions {
  std::vector<std::string> paths;
  bool json = false;
  std::size_t jobs = default_jobs();
  bool help = false;
};

std::expected<AnalyzeOptions, UsageError> read_analyze_options(std::span<const std::string> args) {
  AnalyzeOptions options;
  OptionReader reader(args);
  while (!reader.done()) {
    if (reader.flag("--help") || reader.flag("-h")) {
      options.help = true;
      continue;
    }
    if (reader.flag("--json")) {
      options.json = true;
      continue;
    }
    auto jobs = read_jobs(reader, options.jobs);
    if (!jobs) {
      return std::unexpected(jobs.error());
    }
    if (*jobs) {
      continue;
    }
    if (reader.peek().starts_with("-")) {
      return std::unexpected(UsageError{"unknown option " + reader.peek() + " for analyze"});
    }
    options.paths.push_back(reader.take());
  }
  if (!options.help && options.paths.empty()) {
    return std::unexpected(UsageError{"analyze needs at least one file or folder"});
  }
  return options;
}

std::string joined_warnings(const core::AnalysisResult& analysis) {
  std::string text;
  for (const std::string& warning : analysis.warnings) {
    text += (text.empty() ? "" : ", ") + warning;
  }
  return text;
}

}  // namespace

int run_analyze(std::span<const std::string> args) {
  auto options = read_analyze_options(args);
  if (!options) {
    return usage_failure(options.error());
  }
  if (options->help) {
    std::fputs(usage_text().c_str(), stdout);
    return kExitOk;
  }
  auto state = create_app_state();
  if (!state) {
    std::fprintf(stderr, "%s\n", state.error().c_str());
    return kExitFailed;
  }
  cache::LibraryDatabase* database = (*state)->database.get();

  const core::CancellationFlag cancel;
  InterruptWatch interrupt([&cancel] { cancel.raise(); });
  ProgressLine progress;
  FoundTracks found = find_tracks(options->paths, options->jobs, database, cancel, progress);
  const std::vector<Measured> measured =
      measure_tracks(found.tracks, options->jobs, database, cancel, progress);

  std::vector<InputFailure> failures = std::move(found.failures);
  core::Json json = core::Json::array();
  Table table{{"Track", "Integrated LUFS", "DJ LUFS", "True peak dBTP", "Warnings"},
              {false, true, true, true, false},
              {}};
  for (std::size_t i = 0; i < found.tracks.size(); ++i) {
    const core::SourceFile& track = found.tracks[i];
    const Measured& result = measured[i];
    const std::string name = display_name(track, found.roots);
    if (!result.analysis) {
      failures.push_back({normalize_display_path(track.path), result.analysis.error()});
      continue;
    }
    const core::AnalysisResult& analysis = *result.analysis;
    if (options->json) {
      json.push_back(core::Json{{"path", normalize_display_path(track.path)},
                                {"fileName", track.file_name},
                                {"fromCache", result.from_cache},
                                {"analysis", core::to_json(analysis)},
                                {"error", nullptr}});
    } else {
      table.rows.push_back({name, format_value(analysis.integrated_lufs),
                            format_value(analysis.representative_dj_lufs),
                            format_value(analysis.true_peak_dbtp), joined_warnings(analysis)});
    }
  }

  if (options->json) {
    for (const InputFailure& failure : failures) {
      json.push_back(core::Json{{"path", failure.path},
                                {"fileName", nullptr},
                                {"fromCache", false},
                                {"analysis", nullptr},
                                {"error", failure.error}});
    }
    std::fputs((core::to_json_text(json) + "\n").c_str(), stdout);
  } else {
    if (!table.rows.empty()) {
      print_table(stdout, table);
    } else if (failures.empty()) {
      std::fputs("No audio files found.\n", stdout);
    }
    if (!failures.empty()) {
      std::fprintf(stdout, "%sFailed (%zu):\n", table.rows.empty() ? "" : "\n", failures.size());
      print_failures(stdout, failures);
    }
  }
  std::fflush(stdout);
  const bool found_any = !found.tracks.empty() || !failures.empty();
  return interrupt.exit_status(found_any && failures.empty() ? kExitOk : kExitFailed);
}

}  // namespace lumetra::backend::cli
