// lumetra-cli process PATH... --target LUFS|common --ceiling DBTP [--mode preserve|match] --out DIR
//   [--layout flat|folders] [--replace-outdated] [--report FILE.json|FILE.csv] [-j N]
//   [--playlist NAME]... [--export FORMAT[=PATH]]...
//
// Plans, processes and verifies every track of the files and folders given, through the same
// commands the window calls (generate_processing_plan, a job session, start_processing_track),
// then prints one line per track, a summary and, when asked, the window's audit report.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <map>

#include "audio-core/json.hpp"
#include "audio-core/planning.hpp"
#include "backend/cli_audit_report.hpp"
#include "backend/cli_batch.hpp"
#include "backend/commands.hpp"
#include "backend/dj_labels.hpp"
#include "backend/dj_software.hpp"
#include "backend/paths.hpp"
#include "backend/startup.hpp"
#include "backend/verdict.hpp"
#include "backend/whole_file.hpp"
#include "backend/worker_pool.hpp"
#include "cli_batch_common.hpp"

namespace lumetra::backend::cli {

namespace {

// With --target common, the target the tracks are first planned for: any target in range, as
// what the common level is made of does not depend on it.
constexpr double kProvisionalTargetLufs = -14.0;

enum class ReportFormat { Json, Csv };

// What the command line asks for. Each --target clears the other way of giving it, so the last one
// wins. When read_process_options succeeds without `help`, exactly one of `target` and
// `common_target` is set, `ceiling` has a value, and `paths` and `out` are not empty; run_process
// relies on this when it dereferences them.
struct ProcessOptions {
  std::vector<std::string> paths;
  std::optional<double> target;
  // --target common: the batch's common level (see summarize_batch_level) is the target.
  bool common_target = false;
  std::optional<double> ceiling;
  // Held in the spelling generate_processing_plan receives; the words preserve and match from the
  // command line are translated while reading.
  std::string mode = "PreserveDynamics";
  std::string out;
  std::string layout = "KeepFolderStructure";  // the folders below each folder given
  bool replace_outdated = false;
  std::optional<std::string> report;
  ReportFormat report_format = ReportFormat::Json;
  // Used for finding, measuring and processing alike, and it also sets the size of the worker
  // pool.
  std::size_t jobs = default_jobs();
  std::vector<std::string> playlists;
  std::vector<ExportRequest> exports;
  bool help = false;
};

// The length test must come first: with a shorter text, the iterator text.end() - suffix.size()
// would lie before its beginning. For "OUT.JSON" and ".json" the comparison starts at 8 - 5 = 3
// and sees ".JSON", which matches.
bool ends_with_ignoring_case(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) {
    return false;
  }
  return std::equal(suffix.begin(), suffix.end(), text.end() - suffix.size(),
                    [](char a, char b) { return std::tolower(a) == std::tolower(b); });
}

// Takes one option or path per pass: plain flags first, then the job count, then the options with
// a value, and what is left is an input path. Options and paths may therefore be mixed in any
// order. A repeated option replaces the earlier value, except --playlist and --export, which add
// up. Checks that involve several options wait until the loop has ended, so their order on the
// command line does not matter.
std::expected<ProcessOptions, UsageError> read_process_options(std::span<const std::string> args) {
  ProcessOptions options;
  OptionReader reader(args);
  const auto fail = [](std::string message) { return std::unexpected(UsageError{message}); };
  while (!reader.done()) {
    // Reading goes on after the help flag, so `process --help --bogus` is still refused for the
    // unknown option.
    if (reader.flag("--help") || reader.flag("-h")) {
      options.help = true;
      continue;
    }
    if (reader.flag("--replace-outdated")) {
      options.replace_outdated = true;
      continue;
    }
    // Three outcomes: an error ends the reading, true means the job count was taken from the
    // arguments, and false leaves the argument to the options below.
    auto jobs = read_jobs(reader, options.jobs);
    if (!jobs) {
      return std::unexpected(jobs.error());
    }
    if (*jobs) {
      continue;
    }
    // A `continue` inside the inner loop would only move on to the next option name, so this flag
    // carries the news out to the loop over the arguments.
    bool matched = false;
    for (const char* name : {"--target", "--ceiling", "--mode", "--out", "--layout", "--report",
                             "--playlist", "--export"}) {
      // An error ends the reading, an empty result means the argument is not this option, and
      // otherwise the result holds the option's text.
      auto value = reader.value(name);
      if (!value) {
        return std::unexpected(value.error());
      }
      if (!*value) {
        continue;
      }
      matched = true;
      const std::string& text = **value;
      const std::string_view option(name);
      // The word has to be caught before parse_number is given the text. Clearing `target` drops a
      // number from an earlier --target.
      if (option == "--target" && text == "common") {
        options.common_target = true;
        options.target.reset();
      } else if (option == "--target" || option == "--ceiling") {
        auto number = parse_number(option, text);
        if (!number) {
          return std::unexpected(number.error());
        }
        (option == "--target" ? options.target : options.ceiling) = *number;
        // A number takes back an earlier `--target common`; this must not happen for --ceiling,
        // which shares the branch.
        if (option == "--target") {
          options.common_target = false;
        }
      } else if (option == "--mode") {
        if (text == "preserve") {
          options.mode = "PreserveDynamics";
        } else if (text == "match") {
          options.mode = "MatchTarget";
        } else {
          return fail("--mode is preserve or match, not \"" + text + "\"");
        }
      } else if (option == "--out") {
        options.out = text;
      } else if (option == "--playlist") {
        options.playlists.push_back(text);
      } else if (option == "--export") {
        // "m3u8=/tmp/set.m3u8" splits at 4 into the format "m3u8" and a path. Without an equals
        // sign find gives npos, and substr(0, npos) is the whole text.
        const std::size_t equals = text.find('=');
        const auto format = export_format_named(std::string_view(text).substr(0, equals));
        if (!format) {
          return fail("--export is rekordbox, traktor, m3u8 or serato (optionally =PATH), not \"" +
                      text + "\"");
        }
        // For "serato=" the sign is at 6, and 6 + 1 equals the size 7, so the empty path is
        // refused. For a bare "serato" npos + 1 wraps round to 0, which differs from the size 6,
        // so it passes.
        if (equals + 1 == text.size()) {
          return fail("--export " + text + " needs a path after the =");
        }
        options.exports.push_back(
            {*format, equals == std::string::npos
                          ? std::nullopt
                          : std::optional<std::filesystem::path>(text.substr(equals + 1))});
      } else if (option == "--layout") {
        if (text != "flat" && text != "folders") {
          return fail("--layout is flat or folders, not \"" + text + "\"");
        }
        options.layout = text == "flat" ? "Flat" : "KeepFolderStructure";
      } else {
        // --report is the one name left for this branch. The ending of the file name picks the
        // format, and any other ending is refused here rather than after the whole batch has run.
        if (ends_with_ignoring_case(text, ".json")) {
          options.report_format = ReportFormat::Json;
        } else if (ends_with_ignoring_case(text, ".csv")) {
          options.report_format = ReportFormat::Csv;
        } else {
          return fail("--report needs a file name ending in .json or .csv, not \"" + text + "\"");
        }
        options.report = text;
      }
      // One option per pass: the next argument has to be tried against the flags and the job count
      // again.
      break;
    }
    if (matched) {
      continue;
    }
    // Anything still unclaimed that begins with a dash is taken for a mistyped option, not for a
    // file. A file whose name does begin with a dash can be given as ./-name.
    if (reader.peek().starts_with("-")) {
      return fail("unknown option " + reader.peek() + " for process");
    }
    options.paths.push_back(reader.take());
  }
  // Help is answered without the required options, so `ceiling` may be empty in this result; the
  // caller has to look at `help` before using the rest.
  if (options.help) {
    return options;
  }
  if (options.paths.empty()) {
    return fail("process needs at least one file or folder");
  }
  if (!options.target && !options.common_target) {
    return fail("process needs --target LUFS");
  }
  // The default mode is the preserving one, so `--target common` works without --mode and only an
  // explicit `--mode match` is refused.
  if (options.common_target && options.mode != "PreserveDynamics") {
    return fail(
        "--target common needs --mode preserve: in match mode every track reaches any target");
  }
  if (!options.ceiling) {
    return fail("process needs --ceiling DBTP");
  }
  if (options.out.empty()) {
    return fail("process needs --out DIR");
  }
  // Refused before any track is read, as every plan would refuse it.
  if (auto settings = core::check_plan_settings(options.target.value_or(kProvisionalTargetLufs),
                                                *options.ceiling);
      !settings) {
    return fail(settings.error().message());
  }
  // A playlist name selects within a collection or playlist file; with only folders and audio
  // files given there is nothing it could refer to.
  if (!options.playlists.empty() &&
      std::ranges::none_of(options.paths,
                           [](const std::string& path) { return dj::is_collection_file(path); })) {
    return fail("--playlist needs a collection or playlist file among the inputs");
  }
  return options;
}

// Runs one command the way the window does and waits for its answer.
std::expected<core::Json, std::string> call(Dispatcher& dispatcher, std::string_view command,
                                            const core::Json& args) {
  // The callback holds a reference to this local promise. Waiting on `answer` below keeps the
  // stack frame in place until the reply has been set, whichever thread delivers it.
  std::promise<DispatchReply> promise;
  std::future<DispatchReply> answer = promise.get_future();
  dispatcher.dispatch(command, args,
                      [&promise](DispatchReply reply) { promise.set_value(std::move(reply)); });
  DispatchReply reply = answer.get();
  // Failed and Rejected replies are not told apart here: both come back as their error text.
  if (reply.kind == DispatchReply::Kind::Ok) {
    return std::move(reply.value);
  }
  return std::unexpected(std::move(reply.error));
}

// Commands report a cancellation as ordinary error text, so it is recognised by its wording,
// whatever the case: "Processing Cancelled" counts. Changing that word in a command's error would
// turn its cancelled tracks into failed ones here.
bool is_cancellation(std::string_view error) {
  std::string lower(error);
  std::ranges::transform(lower, lower.begin(), [](char c) { return std::tolower(c); });
  return lower.find("cancelled") != std::string::npos;
}

// A missing key and a value of another type both give the empty string, so callers test for empty
// instead of handling an error.
std::string json_text(const core::Json& record, const char* key) {
  const auto found = record.find(key);
  return found != record.end() && found->is_string() ? found->get<std::string>() : "";
}

// Gives no value rather than 0 for a missing or null entry, because 0 is a real reading for a peak
// or a loudness and would look measured in the table.
std::optional<double> json_number(const core::Json& record, const char* key) {
  const auto found = record.find(key);
  return found != record.end() && found->is_number() ? std::optional(found->get<double>())
                                                     : std::nullopt;
}

// The verdict's reason (which check, by how much), else the track's error; then its lines as
// the window words them: what needs a look first, then the notes.
std::string verdict_text(const Verdict& verdict, const std::optional<std::string>& error) {
  // With the reason A, the warnings B and C and the note D the result is "A; B; C; D". The
  // separator depends on whether anything was written yet, so a track with only notes does not
  // start with "; ".
  std::string text = verdict.reason ? verdict.reason->text : error.value_or("");
  for (const auto* lines : {&verdict.warnings, &verdict.notes}) {
    for (const Finding& line : *lines) {
      text += (text.empty() ? "" : "; ") + line.text;
    }
  }
  return text;
}

// Where each planned track's output goes and what is already there, settled as the window
// settles it before a batch: the destination by the layout (the folders given are the music
// roots, below which "folders" keeps the structure), then tracks whose output there is up to
// date end "UpToDate" with that output's verification.
void place_outputs(Dispatcher& dispatcher, std::vector<AuditTrack>& report,
                   std::vector<std::optional<core::Json>>& plans,
                   const std::vector<std::filesystem::path>& roots, const ProcessOptions& options,
                   const std::filesystem::path& out) {
  // Maps positions in the command's answer back to the report. With the stages Ready, Failed,
  // Ready it holds {0, 2}, so answer 1 belongs to report[2].
  std::vector<std::size_t> planned;
  core::Json sources = core::Json::array();
  for (std::size_t i = 0; i < report.size(); ++i) {
    if (report[i].stage == "Ready") {
      planned.push_back(i);
      sources.push_back(report[i].path);
    }
  }
  if (planned.empty()) {
    return;
  }
  core::Json music_roots = core::Json::array();
  for (const std::filesystem::path& root : roots) {
    music_roots.push_back(normalize_display_path(root));
  }
  const auto answers = call(dispatcher, "plan_output_paths",
                            core::Json{{"sourcePaths", sources},
                                       {"destinationDir", normalize_display_path(out)},
                                       {"layout", options.layout},
                                       {"musicRoots", music_roots}});
  // Answers are paired with tracks by position alone. If the count differs no pairing can be
  // relied on, so every planned track fails instead of being written to another track's
  // destination.
  if (!answers || !answers->is_array() || answers->size() != planned.size()) {
    for (const std::size_t i : planned) {
      report[i].stage = "Failed";
      report[i].error = answers ? std::string("Could not plan the output paths") : answers.error();
    }
    return;
  }
  // A second index list of the same kind: tracks refused below drop out, so positions in `items`
  // no longer match those in `planned`.
  std::vector<std::size_t> placed;
  core::Json items = core::Json::array();
  for (std::size_t n = 0; n < planned.size(); ++n) {
    const core::Json& answer = (*answers)[n];
    AuditTrack& entry = report[planned[n]];
    // A refusal for one track fails that track alone; the others keep their places and go on.
    if (answer.contains("error")) {
      entry.stage = "Failed";
      entry.error = answer["error"].is_string() ? answer["error"].get<std::string>() : "";
      continue;
    }
    // The destination goes into both copies of the plan: the one in `plans` is sent to
    // start_processing_track, while the entry's own copy serves the report, the table and the
    // exports. They have to stay the same.
    core::Json& plan = *plans[planned[n]];
    plan["destinationPath"] = answer["destinationPath"];
    entry.plan = plan;
    placed.push_back(planned[n]);
    items.push_back(core::Json{{"plan", plan}, {"sourcePath", entry.path}});
  }
  if (placed.empty()) {
    return;
  }
  const auto states = call(dispatcher, "classify_existing_outputs", core::Json{{"items", items}});
  if (!states || !states->is_array() || states->size() != placed.size()) {
    return;  // as in the window: processing then meets what is there
  }
  for (std::size_t n = 0; n < placed.size(); ++n) {
    const core::Json& state = (*states)[n];
    const auto verification = state.find("verification");
    // An up-to-date answer without a verification record is not enough: the track then stays Ready
    // and is processed, since the table and exports take their figures from that record.
    if (state.value("state", "") == "UpToDate" && verification != state.end() &&
        verification->is_object()) {
      report[placed[n]].stage = "UpToDate";
      report[placed[n]].verification = *verification;
    }
  }
}

// Prints "Common level: -13.4 LUFS (held down by: A, B)" for the planned tracks (`names` in the
// tracks' order) and answers the level; none when no track was planned or the level could not
// be had.
std::optional<double> report_common_level(Dispatcher& dispatcher,
                                          const std::vector<std::optional<core::Json>>& plans,
                                          const std::vector<std::string>& names) {
  // Each id is the track's position in `plans` written as text, which lets the answer be turned
  // back into a name. If tracks 0 and 2 are planned the ids are "0" and "2", and "2" in the answer
  // leads to names.at(2). `names` must therefore cover the unplanned tracks too.
  core::Json tracks = core::Json::array();
  for (std::size_t i = 0; i < plans.size(); ++i) {
    if (plans[i]) {
      tracks.push_back(core::Json{{"id", std::to_string(i)}, {"plan", *plans[i]}});
    }
  }
  // A failed call and a successful one without a level both end in "none"; only the text in
  // brackets tells them apart.
  const auto summary = call(dispatcher, "summarize_batch_level", core::Json{{"tracks", tracks}});
  const std::optional<double> level =
      summary ? json_number(*summary, "commonLevelLufs") : std::nullopt;
  if (!level) {
    std::fprintf(stdout, "Common level: none (%s)\n",
                 summary ? "no track could be planned" : summary.error().c_str());
    std::fflush(stdout);
    return std::nullopt;
  }
  std::string held_down;
  for (const core::Json& id : (*summary)["heldDownBy"]) {
    const std::size_t index = std::stoul(id.get<std::string>());
    held_down += (held_down.empty() ? "" : ", ") + names.at(index);
  }
  // Only the printed figure is rounded: a level of -13.44 shows as -13.4, while the caller plans
  // with -13.44.
  std::fprintf(stdout, "Common level: %.1f LUFS (held down by: %s)\n", *level, held_down.c_str());
  std::fflush(stdout);
  return level;
}

// The input, as given, that names the same folder as `folder`, if any.
std::optional<std::string> folder_given_as(std::span<const std::string> inputs,
                                           const std::filesystem::path& folder) {
  std::error_code error;
  // The canonical form resolves symbolic links and dots, so different spellings of one folder
  // compare equal. It requires the folder to exist, which is why run_process creates the
  // destination before asking.
  const std::filesystem::path target = std::filesystem::canonical(folder, error);
  if (error) {
    return std::nullopt;
  }
  for (const std::string& input : inputs) {
    const std::filesystem::path canonical = std::filesystem::canonical(input, error);
    // An input that cannot be resolved is passed over here. Only the very same folder counts: with
    // /music given, a destination of /music/out does not match. The input is returned as typed, so
    // the message shows what the user wrote.
    if (!error && canonical == target) {
      return input;
    }
  }
  return std::nullopt;
}

}  // namespace

// Runs the batch in fixed stages: find, measure, plan, place the outputs, process, print, export,
// report. One index ties it together: found.tracks[i], measured[i], plans[i] and report[i] belong
// to the same track, so none of them may be reordered or filtered once filled. Tracks that drop
// out keep their entry and only change its stage. The later stages still run after Ctrl-C, so the
// table shows what was finished and what was cancelled.
int run_process(std::span<const std::string> args) {
  auto options = read_process_options(args);
  if (!options) {
    return usage_failure(options.error());
  }
  if (options->help) {
    std::fputs(usage_text().c_str(), stdout);
    return kExitOk;
  }
  const auto built = build_command_registry();
  if (!built) {
    std::fprintf(stderr, "lumetra-cli: %s\n", built.error().c_str());
    return kExitFailed;
  }
  const CommandRegistry& registry = *built;
  std::error_code error;
  const std::filesystem::path out = std::filesystem::absolute(options->out, error);
  std::filesystem::create_directories(out, error);
  // create_directories accepts a folder that is already there. The second test covers a path that
  // exists as something else without an error having been reported.
  if (error || !std::filesystem::is_directory(out)) {
    std::fprintf(stderr, "lumetra-cli: cannot use %s as the destination folder: %s\n",
                 options->out.c_str(), error ? error.message().c_str() : "not a folder");
    return kExitFailed;
  }

  // Outputs written among their sources would be read back as music on the next run.
  if (const auto source = folder_given_as(options->paths, out)) {
    std::fprintf(stderr,
                 "lumetra-cli: the destination folder %s is the folder %s given to process; "
                 "choose a destination outside the music\n",
                 options->out.c_str(), source->c_str());
    return kExitUsage;
  }

  // Comes after the checks of the arguments and the destination, so a refused call ends before the
  // application state is created.
  auto state = create_app_state();
  if (!state) {
    std::fprintf(stderr, "%s\n", state.error().c_str());
    return kExitFailed;
  }
  // No handlers are set: progress is shown through ProgressLine, and results come from the
  // replies.
  const HostPort host;
  // Room for every track at once and the commands around them.
  WorkerPool pool(std::max(kDefaultWorkerThreads, options->jobs + 8));
  Dispatcher dispatcher(registry, *state, host, pool);
  // A borrowed pointer: `state` keeps ownership and lives until this function returns.
  cache::LibraryDatabase* database = (*state)->database.get();

  // Ctrl-C stops measuring and raises the processing flag through the window's own command;
  // tracks not yet started are left out, running ones end cancelled and clean up.
  const core::CancellationFlag cancel;
  // Tells the interrupt callback whether there is a session to cancel; before one is open, raising
  // `cancel` is all it does.
  std::atomic<bool> session_open{false};
  // Declared after everything its callback captures. Locals are destroyed in reverse order, so the
  // watch is gone before the dispatcher and the two flags are.
  InterruptWatch interrupt([&] {
    cancel.raise();
    if (session_open.load()) {
      (void)call(dispatcher, "cancel_processing", core::Json::object());
    }
  });

  // Collection and playlist files name the tracks; missing ones are failures of the batch.
  auto collections = read_collection_inputs(options->paths, options->playlists);
  if (!collections) {
    return usage_failure(UsageError{collections.error()});
  }
  ProgressLine progress;
  const std::filesystem::path destinations[] = {out};
  FoundTracks found = find_tracks(collections->audio_paths, options->jobs, database, cancel,
                                  progress, destinations);
  // Going backwards while inserting at the front keeps the order: with a, b from the collections
  // and c already found, first b then a is inserted, giving a, b, c.
  for (auto failure = collections->failures.rbegin(); failure != collections->failures.rend();
       ++failure) {
    found.failures.insert(found.failures.begin(), InputFailure{failure->path, failure->error});
  }
  const std::vector<Measured> measured =
      measure_tracks(found.tracks, options->jobs, database, cancel, progress);

  std::vector<AuditTrack> report;
  // Sized up front, with an empty slot for each track that has no plan, so the track index can be
  // used directly.
  std::vector<std::optional<core::Json>> plans(found.tracks.size());
  for (std::size_t i = 0; i < found.tracks.size(); ++i) {
    const core::SourceFile& track = found.tracks[i];
    // A track that could not be measured gets an entry too, which keeps the indexes aligned. Ready
    // means "still to be done", and the later steps pick their tracks by that stage.
    AuditTrack entry{normalize_display_path(track.path),
                     track.file_name,
                     normalize_display_path(track.path),
                     track.fingerprint,
                     "Ready",
                     std::nullopt,
                     std::nullopt,
                     std::nullopt};
    if (!measured[i].analysis) {
      // Once Ctrl-C has come, a missing analysis counts as Cancelled whatever its error says, so
      // an interrupted run does not list unmeasured tracks as broken.
      entry.stage = interrupt.interrupted() ? "Cancelled" : "Failed";
      entry.error = measured[i].analysis.error();
    }
    report.push_back(std::move(entry));
  }
  // Plans every measured track for the target; one that cannot be planned fails.
  const auto plan_measured = [&](double target_lufs) {
    // Can run twice for one batch, with the provisional target and then with the common level, so
    // it has to leave no trace of the earlier round.
    for (std::size_t i = 0; i < found.tracks.size(); ++i) {
      if (!measured[i].analysis) {
        continue;
      }
      AuditTrack& entry = report[i];
      // The conversion itself can fail; its message then takes the place of the plan's error, and
      // both are handled by the same branch below.
      auto source = core::to_json(found.tracks[i]);
      auto plan = source ? call(dispatcher, "generate_processing_plan",
                                core::Json{{"sourceFile", *source},
                                           {"analysis", core::to_json(*measured[i].analysis)},
                                           {"targetLufs", target_lufs},
                                           {"ceilingDbtp", *options->ceiling},
                                           {"mode", options->mode},
                                           {"destinationDir", normalize_display_path(out)}})
                         : std::unexpected(source.error().message);
      // Both branches set the stage, the error and both copies of the plan. A track planned in the
      // first round but refused in the second thus loses its provisional plan and ends Failed.
      if (plan) {
        entry.stage = "Ready";
        entry.error.reset();
        entry.plan = *plan;
        plans[i] = std::move(*plan);
      } else {
        entry.stage = "Failed";
        entry.error = plan.error();
        entry.plan.reset();
        plans[i].reset();
      }
    }
  };
  // The target the batch is planned for, which names it in the exports.
  double batch_target = options->target.value_or(kProvisionalTargetLufs);
  if (options->common_target) {
    // A track's loudest target without the limiter does not depend on the target it was
    // planned for: plan once for any target, then for the level.
    plan_measured(kProvisionalTargetLufs);
    // Built for all found tracks, planned or not, because report_common_level looks names up by
    // track index.
    std::vector<std::string> names;
    for (const core::SourceFile& track : found.tracks) {
      names.push_back(display_name(track, found.roots));
    }
    if (const auto level = report_common_level(dispatcher, plans, names)) {
      plan_measured(*level);
      batch_target = *level;
    }
  } else {
    plan_measured(*options->target);
  }

  // After an interrupt the planned tracks stay Ready without a destination; the loop after
  // processing turns them into Cancelled.
  if (!interrupt.interrupted()) {
    place_outputs(dispatcher, report, plans, found.roots, *options, out);
  }

  // What is Ready at this point has a plan and a destination, or the run was interrupted and the
  // block below is skipped. Tracks that failed or are up to date have already left this stage.
  std::vector<std::size_t> ready;
  for (std::size_t i = 0; i < report.size(); ++i) {
    if (report[i].stage == "Ready") {
      ready.push_back(i);
    }
  }
  if (!ready.empty() && !interrupt.interrupted()) {
    // The current time in milliseconds makes the name, for example job_1700000000000. The same
    // name goes with every track of the batch.
    const std::string job_id =
        fmt::format("job_{}", std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count());
    auto session = call(dispatcher, "start_job_session", core::Json{{"jobId", job_id}});
    if (!session) {
      std::fprintf(stderr, "lumetra-cli: %s\n", session.error().c_str());
      return kExitFailed;
    }
    (void)call(dispatcher, "reset_cancel_flag", core::Json::object());
    // The order matters. The cancel flag is reset before this line, as a reset after it could wipe
    // out a fresh Ctrl-C. An interrupt that came earlier found session_open false and sent no
    // cancel_processing, so the check below sends it; a later one is sent by the callback itself.
    session_open.store(true);
    if (interrupt.interrupted()) {  // Ctrl-C while the session was opening
      (void)call(dispatcher, "cancel_processing", core::Json::object());
    }
    progress.start("Processing", ready.size());
    // Raised by the first cancelled track, so no further track is started even when the
    // cancellation did not come from Ctrl-C.
    std::atomic<bool> stop{false};
    run_parallel(
        ready.size(), options->jobs, [&] { return stop.load() || interrupt.interrupted(); },
        [&](std::size_t n) {
          // Indexes in `ready` are distinct, so each worker writes to its own entry, and `report`
          // does not grow while they run; that is why no lock is taken.
          AuditTrack& entry = report[ready[n]];
          entry.stage = "Processing";
          const core::Json call_args{{"plan", *plans[ready[n]]},
                                     {"sourcePath", entry.path},
                                     {"jobId", job_id},
                                     {"replaceOutdated", options->replace_outdated}};
          auto verification = call(dispatcher, "start_processing_track", call_args);
          if (verification) {
            // The stage says that an output was made, not that it is good: a verification status
            // other than PassedWithWarnings, a failed check included, gives Completed, and
            // track_verdict judges it later.
            entry.stage = json_text(*verification, "verificationStatus") == "PassedWithWarnings"
                              ? "CompletedWithWarnings"
                              : "Completed";
            entry.verification = std::move(*verification);
          } else if (is_cancellation(verification.error()) || interrupt.interrupted()) {
            // Reached through the error's wording or through Ctrl-C, so an unrelated error that
            // turns up after an interrupt is also counted as cancelled.
            entry.stage = "Cancelled";
            entry.error = verification.error();
            stop.store(true);
          } else {
            // `stop` is left alone here: one failed track does not hold up the others.
            entry.stage = "Failed";
            entry.error = verification.error();
          }
          progress.advance(entry.file_name);
        });
    progress.clear();
    // Lowered before the session ends, so that a Ctrl-C from here on no longer asks to cancel it.
    session_open.store(false);
    (void)call(dispatcher, "end_job_session", core::Json::object());
  }
  for (AuditTrack& entry : report) {
    // A track still Ready was left out because the run stopped before its turn. After this loop
    // each entry has a final stage, which the verdicts below depend on.
    if (entry.stage == "Ready" || entry.stage == "Processing") {
      entry.stage = "Cancelled";
      entry.error = "Cancelled before start";
    }
  }

  // One line per track, then the summary. The target is a DJ loudness: that column comes
  // first, the integrated loudness beside it.
  Table table{{"Track", "Result", "Method", "DJ loudness", "Integrated", "Output dBTP", "Notes"},
              {false, false, false, true, true, true, false},
              {}};
  std::size_t verified = 0;
  std::size_t up_to_date = 0;
  std::map<std::string, std::size_t> by_word;  // tracks by their status word
  for (std::size_t i = 0; i < report.size(); ++i) {
    const AuditTrack& entry = report[i];
    // An empty object stands in for a missing verification, so the lookups below give empty text
    // or no number without a test for each column. It is declared before `v` because `v` may refer
    // to it.
    const core::Json none = core::Json::object();
    const core::Json& v = entry.verification ? *entry.verification : none;
    std::string method = json_text(v, "actualProcessingMethod");
    // The method really used comes first; the planned one is shown when there is no output to
    // tell. A track with neither gets a dash.
    if (method.empty() && entry.plan) {
      method = json_text(*entry.plan, "selectedPath");
    }
    // The window's verdict: a completed output whose check failed is not verified.
    const Verdict verdict =
        track_verdict(entry.stage, entry.plan, entry.verification, entry.error.value_or(""));
    table.rows.push_back(
        {display_name(found.tracks[i], found.roots), verdict.label,
         method.empty() ? "\u2014"
                        : method_label(method, found.tracks[i].codec, found.tracks[i].container),
         format_value(json_number(v, "outputRepresentativeDjLufs")),
         format_value(json_number(v, "outputIntegratedLufs")),
         format_value(json_number(v, "outputTruePeakDbtp")), verdict_text(verdict, entry.error)});
    // These two kinds come with a remark, but the output counts as verified and does not make the
    // exit status a failure.
    const bool amber = verdict.kind == "HeadroomShortfall" || verdict.kind == "Warnings";
    verified += verdict.kind == "Verified" || amber ? 1 : 0;
    up_to_date += verdict.kind == "UpToDate" ? 1 : 0;
    ++by_word[verdict.label];
  }
  if (!table.rows.empty()) {
    print_table(stdout, table, output_columns());
    std::fputs("\n", stdout);
  } else if (found.failures.empty()) {
    std::fputs("No audio files found.\n\n", stdout);
  }
  if (!found.failures.empty()) {
    std::fprintf(stdout, "Not read (%zu):\n", found.failures.size());
    print_failures(stdout, found.failures);
    std::fputs("\n", stdout);
  }
  // The summary counts each track under its status word; files not read count as failed.
  const std::string failed = status_label("Failed", "");
  // Files that could not be read have no table row, so they are added here: one failed track and
  // two unread files show as 3. The entry is created at 0 if no track failed.
  by_word[failed] += found.failures.size();
  Table summary;
  // The columns are fixed and keep this order, so a word that no track has still appears, with a
  // 0.
  for (const std::string& word :
       {status_label("Verified", ""), status_label("UpToDate", ""), status_label("Warnings", ""),
        status_label("CheckFailed", "plan"), failed, status_label("Cancelled", "")}) {
    summary.headers.push_back(word);
    summary.right_aligned.push_back(true);
  }
  summary.rows.emplace_back();
  for (const std::string& word : summary.headers) {
    // Looking up a word that was not counted creates it with 0, which is the figure wanted in its
    // column.
    summary.rows.back().push_back(std::to_string(by_word[word]));
  }
  print_table(stdout, summary);

  // Outputs found up to date are included beside those made now, so the exports cover the whole
  // batch even when a repeated run had nothing left to process.
  std::vector<ProcessedCopy> copies;
  for (std::size_t i = 0; i < report.size(); ++i) {
    const AuditTrack& entry = report[i];
    const bool made = entry.stage == "Completed" || entry.stage == "CompletedWithWarnings" ||
                      entry.stage == "UpToDate";
    // The stage alone is not relied on: both records are dereferenced below.
    if (made && entry.plan && entry.verification) {
      copies.push_back(
          {found.tracks[i], json_text(*entry.plan, "destinationPath"), *entry.verification});
    }
  }
  const ExportOutcome exported =
      write_exports(*collections, copies, options->exports, out, batch_target, found.roots);
  if (!exported.written.empty() || !exported.warnings.empty()) {
    std::fputs("\n", stdout);
  }
  for (const std::string& line : exported.written) {
    std::fprintf(stdout, "Exported %s\n", line.c_str());
  }
  // Export warnings are only printed; they do not change the exit status.
  for (const std::string& line : exported.warnings) {
    std::fprintf(stdout, "Warning: %s\n", line.c_str());
  }
  std::fflush(stdout);

  // Written last, when all stages are final. If it cannot be written the run counts as failed even
  // with every track verified, though the table and the exports are already out.
  if (options->report) {
    const std::string text = options->report_format == ReportFormat::Csv
                                 ? audit_report_csv(report)
                                 : audit_report_json(report);
    if (!write_whole_file(*options->report, text)) {
      std::fprintf(stderr, "lumetra-cli: cannot write the report %s\n", options->report->c_str());
      return kExitFailed;
    }
  }
  // Success needs every track accounted for: of five tracks, three verified, one with warnings and
  // one up to date give 4 + 1 = 5. One failed or cancelled track, one unread file or an empty
  // batch makes it a failure.
  const bool all_done =
      !report.empty() && verified + up_to_date == report.size() && found.failures.empty();
  return interrupt.exit_status(all_done ? kExitOk : kExitFailed);
}

}  // namespace lumetra::backend::cli
