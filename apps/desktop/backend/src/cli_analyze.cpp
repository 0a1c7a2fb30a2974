// lumetra-cli analyze PATH... [--target LUFS [--ceiling DBTP] [--mode preserve|match]] [--json]
// [-j N]: measures every track of the files and folders given and prints one aligned line per
// track (or a JSON array), with a target the gain the window's plan would apply and whether
// it reaches the target; then a summary line, and the failures last.
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

#include "audio-core/json.hpp"
#include "audio-core/planning.hpp"
#include "backend/cli_batch.hpp"
#include "backend/paths.hpp"
#include "backend/processing_commands.hpp"
#include "backend/startup.hpp"
#include "cli_batch_common.hpp"

namespace lumetra::backend::cli {

namespace {

// Parses the command line into one options record, runs two passes over the paths (finding tracks,
// then measuring them) and turns the two index-matched lists into table rows or JSON entries. Both
// passes share the library database, one cancellation flag and one progress line. Failures from
// either pass gather in a single list that is printed last and decides the exit status. With a
// target, a plan is computed for a measured track purely to report its gain; nothing is written to
// the audio files here.
struct AnalyzeOptions {
  std::vector<std::string> paths;
  // Empty without --target; no plan is then made, and the two gain columns and the count of tracks
  // reaching the target are left out.
  std::optional<double> target;
  double ceiling = -1.0;  // the window's default ceiling
  core::ProcessingMode mode = core::ProcessingMode::PreserveDynamics;
  bool json = false;
  std::size_t jobs = default_jobs();
  bool help = false;
};

// Tries the flags first, then the job count, then the options that take a value; only what none of
// them claims can be a path. Options and paths may therefore be mixed in any order. Rules that
// involve several options wait until the loop has ended, so "--ceiling -2 --target -12" is as good
// as the reverse.
std::expected<AnalyzeOptions, UsageError> read_analyze_options(std::span<const std::string> args) {
  AnalyzeOptions options;
  OptionReader reader(args);
  bool ceiling_given = false;
  bool mode_given = false;
  while (!reader.done()) {
    if (reader.flag("--help") || reader.flag("-h")) {
      options.help = true;
      continue;
    }
    if (reader.flag("--json")) {
      options.json = true;
      continue;
    }
    // The result has three outcomes: an error, true when the reader stood at a job-count option
    // and consumed it, and false when the argument is still to be matched below.
    auto jobs = read_jobs(reader, options.jobs);
    if (!jobs) {
      return std::unexpected(jobs.error());
    }
    if (*jobs) {
      continue;
    }
    // A `continue` inside the inner loop would only move on to the next name, so this flag carries
    // the match out to the argument loop.
    bool matched = false;
    for (const std::string_view name : {"--target", "--ceiling", "--mode"}) {
      auto value = reader.value(name);
      if (!value) {
        return std::unexpected(value.error());
      }
      if (!*value) {
        continue;
      }
      matched = true;
      // The mode is a word, so it has to be dealt with before the number parsing that the other
      // two names share.
      if (name == "--mode") {
        if (**value != "preserve" && **value != "match") {
          return std::unexpected(
              UsageError{"--mode is preserve or match, not \"" + **value + "\""});
        }
        options.mode = **value == "preserve" ? core::ProcessingMode::PreserveDynamics
                                             : core::ProcessingMode::MatchTarget;
        mode_given = true;
        break;
      }
      auto number = parse_number(name, **value);
      if (!number) {
        return std::unexpected(number.error());
      }
      if (name == "--target") {
        options.target = *number;
      } else {
        options.ceiling = *number;
        ceiling_given = true;
      }
      break;
    }
    if (matched) {
      continue;
    }
    // Must come after the known options have been tried. A path that itself begins with a dash is
    // refused here too; written as "./-name" it gets through.
    if (reader.peek().starts_with("-")) {
      return std::unexpected(UsageError{"unknown option " + reader.peek() + " for analyze"});
    }
    options.paths.push_back(reader.take());
  }
  // Help skips the checks below, so "analyze --help" works without a path. A bad option elsewhere
  // on the line has already been reported as an error by now.
  if (options.help) {
    return options;
  }
  if (options.paths.empty()) {
    return std::unexpected(UsageError{"analyze needs at least one file or folder"});
  }
  // Without a target no plan is made and these two would have no effect, so they are refused
  // instead of being silently ignored.
  if (!options.target && (ceiling_given || mode_given)) {
    return std::unexpected(UsageError{"--ceiling and --mode go with --target LUFS"});
  }
  if (options.target) {
    // Checking the pair once here turns an unusable target or ceiling into a usage error before
    // any file is read, instead of a planning error on one track after another.
    if (auto settings = core::check_plan_settings(*options.target, options.ceiling); !settings) {
      return std::unexpected(UsageError{settings.error().message()});
    }
  }
  return options;
}

// The middle value of `values` (the mean of the two middle ones for an even count).
double median_of(std::vector<double> values) {
  // Sorts its own copy, so the caller's order is kept. `values` must not be empty: the even branch
  // would read before the first element. For four values `half` is 2 and the result is the mean of
  // elements 1 and 2.
  std::ranges::sort(values);
  const std::size_t half = values.size() / 2;
  return values.size() % 2 == 1 ? values[half] : (values[half - 1] + values[half]) / 2.0;
}

// "3 tracks · DJ loudness -18.20 to -8.10 LUFS, median -12.40 · 2 reach -12.0 LUFS · 1 failed"
std::string summary_line(const std::vector<double>& dj_loudness, std::size_t measured,
                         std::optional<std::size_t> reaching, std::optional<double> target,
                         std::size_t failed) {
  std::string line = fmt::format("{} track{}", measured, measured == 1 ? "" : "s");
  // A track can be measured and still have no DJ loudness, so this list may be shorter than
  // `measured`, or empty; the range and median are then left out, which also keeps median_of() and
  // minmax from an empty list.
  if (!dj_loudness.empty()) {
    const auto [low, high] = std::ranges::minmax(dj_loudness);
    line += fmt::format(" \u00b7 DJ loudness {:.2f} to {:.2f} LUFS, median {:.2f}", low, high,
                        median_of(dj_loudness));
  }
  if (reaching && target) {
    line += fmt::format(" \u00b7 {} reach{} {:.1f} LUFS", *reaching, *reaching == 1 ? "es" : "",
                        *target);
  }
  line += fmt::format(" \u00b7 {} failed", failed);
  return line;
}

// The gain reaches the target unless the ceiling (or whole frame-gain steps) hold it back by
// more than the planning's own tolerance; in MatchTarget the limiter closes the gap.
bool reaches_target(const core::ProcessingPlan& plan) {
  return plan.shortfall_db <= 0.05;
}

std::string reach_text(const core::ProcessingPlan& plan) {
  // The 0.05 limit agrees with the one decimal printed: a shortfall of 0.04 counts as reached,
  // while 0.06 prints as "no, 0.1 dB short", so the text cannot read "no, 0.0 dB short".
  if (!reaches_target(plan)) {
    return fmt::format("no, {:.1f} dB short", plan.shortfall_db);
  }
  // Says that the target is met only with the limiter's help. In MatchTarget, 6.0 dB requested
  // with 4.5 dB achievable gives "yes, limited"; the 0.005 margin keeps a tiny numeric difference
  // from counting as limiting.
  const bool limited = plan.mode == core::ProcessingMode::MatchTarget &&
                       plan.requested_gain_db > plan.gain_achievable_without_limiting_db + 0.005;
  return limited ? "yes, limited" : "yes";
}

std::string joined_warnings(const core::AnalysisResult& analysis) {
  std::string text;
  for (const std::string& warning : analysis.warnings) {
    text += (text.empty() ? "" : ", ") + warning;
  }
  return text;
}

}  // namespace

// Usage errors and help return before the database is opened. After that the order is find,
// measure, then report, and output to stdout starts only when both passes have returned.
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
  // A plain pointer into the shared state: `state` has to stay alive for as long as the passes use
  // it.
  cache::LibraryDatabase* database = (*state)->database.get();

  // Declared before the watch because its callback refers to the flag; locals are destroyed in
  // reverse order, so the flag outlives the watch.
  const core::CancellationFlag cancel;
  InterruptWatch interrupt([&cancel] { cancel.raise(); });
  ProgressLine progress;
  FoundTracks found = find_tracks(options->paths, options->jobs, database, cancel, progress);
  const std::vector<Measured> measured =
      measure_tracks(found.tracks, options->jobs, database, cancel, progress);

  // Takes only the failure list out of `found`; its tracks and roots are still read below.
  // Failures from the search come first, and measuring errors are appended in track order.
  std::vector<InputFailure> failures = std::move(found.failures);
  core::Json json = core::Json::array();
  Table table{{"Track", "Integrated LUFS", "DJ loudness LUFS", "True peak dBTP", "Warnings"},
              {false, true, true, true, false},
              {}};
  // Both insertions go just before the last column, so "Warnings" stays last and the table grows
  // from five columns to seven. Headers, alignment flags and the cells of a row must keep the same
  // order and number.
  if (options->target) {
    table.headers.insert(table.headers.end() - 1, {"Gain dB", "Reaches target"});
    table.right_aligned.insert(table.right_aligned.end() - 1, {true, false});
  }
  std::vector<double> dj_loudness;
  std::size_t reaching = 0;
  // `measured[i]` belongs to `found.tracks[i]`, so neither list may be filtered or sorted on its
  // own before this loop.
  for (std::size_t i = 0; i < found.tracks.size(); ++i) {
    const core::SourceFile& track = found.tracks[i];
    const Measured& result = measured[i];
    const std::string name = display_name(track, found.roots);
    if (!result.analysis) {
      failures.push_back({normalize_display_path(track.path), result.analysis.error()});
      continue;
    }
    const core::AnalysisResult& analysis = *result.analysis;
    if (analysis.representative_dj_lufs) {
      dj_loudness.push_back(*analysis.representative_dj_lufs);
    }
    // The plan the window would make for this track, without a place for its output.
    std::optional<std::expected<core::ProcessingPlan, std::string>> plan;
    // Two levels of absence: an empty optional means no target was given, an error inside it means
    // a target was given but no plan could be made. A planning error is shown with the track and
    // does not join `failures`, so it leaves the exit status alone.
    if (options->target) {
      PlanArguments request;
      request.source_file = track;
      request.analysis = analysis;
      request.target_lufs = *options->target;
      request.ceiling_dbtp = options->ceiling;
      request.mode = options->mode;
      plan = generate_processing_plan(request);
      reaching += *plan && reaches_target(**plan) ? 1 : 0;
    }
    if (options->json) {
      core::Json entry{{"path", normalize_display_path(track.path)},
                       {"fileName", track.file_name},
                       {"fromCache", result.from_cache},
                       {"analysis", core::to_json(analysis)},
                       {"error", nullptr}};
      // The two plan keys appear only when a target was given; "planError" holds the text when
      // planning failed and is null otherwise.
      if (plan) {
        auto plan_json = *plan ? core::to_json(**plan) : core::Json(nullptr);
        entry["plan"] = plan_json ? *plan_json : core::Json(nullptr);
        entry["planError"] = *plan ? core::Json(nullptr) : core::Json(plan->error());
      }
      json.push_back(std::move(entry));
    } else {
      std::vector<std::string> row{name, format_value(analysis.integrated_lufs),
                                   format_value(analysis.representative_dj_lufs),
                                   format_value(analysis.true_peak_dbtp)};
      std::string warnings = joined_warnings(analysis);
      if (plan && *plan) {
        row.push_back(fmt::format("{:+.2f}", (*plan)->applied_gain_db));
        row.push_back(reach_text(**plan));
      } else if (plan) {
        // Fills both plan columns so that the warnings cell still lands under its header; the
        // planning error goes in front of the track's own warnings.
        row.insert(row.end(), {"\u2014", "no plan"});
        warnings = plan->error() + (warnings.empty() ? "" : ", " + warnings);
      }
      row.push_back(warnings);
      table.rows.push_back(std::move(row));
    }
  }

  if (options->json) {
    // Failures become elements of the same array, after the measured tracks, with the same first
    // five keys, so a reader can tell them apart by a null "analysis".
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
      print_table(stdout, table, output_columns());
      std::fprintf(stdout, "\n%s\n",
                   summary_line(dj_loudness, table.rows.size(),
                                options->target ? std::optional(reaching) : std::nullopt,
                                options->target, failures.size())
                       .c_str());
    } else if (failures.empty()) {
      std::fputs("No audio files found.\n", stdout);
    }
    if (!failures.empty()) {
      std::fprintf(stdout, "%sFailed (%zu):\n", table.rows.empty() ? "" : "\n", failures.size());
      print_failures(stdout, failures);
    }
  }
  std::fflush(stdout);
  // Finding nothing at all counts as failure, as does a single failed input among many good ones.
  const bool found_any = !found.tracks.empty() || !failures.empty();
  return interrupt.exit_status(found_any && failures.empty() ? kExitOk : kExitFailed);
}

}  // namespace lumetra::backend::cli
