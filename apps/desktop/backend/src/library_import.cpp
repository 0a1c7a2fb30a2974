/*
 * Turns the files and folders a user gives into probed audio sources, with a list of what could
 * not be taken and why. Discovery runs in two passes: collect_candidate_paths walks the inputs and
 * gathers paths, then each distinct file is probed, with the library database supplying a known
 * fingerprint and a stored analysis where they still fit. An ImportProgressReporter is passed
 * through both passes and thins out its messages. Cancelling ends the passes early and still
 * returns what was found so far. The same discovery serves two commands, one sending progress as
 * events and one through a channel.
 */
#include "backend/library_import.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <system_error>
#include <unordered_set>

#include "audio-core/clock.hpp"
#include "audio-core/text.hpp"
#include "backend/paths.hpp"
#include "media-io/probe.hpp"
#include "metadata/metadata.hpp"

namespace lumetra::backend {
namespace {

using std::filesystem::path;

// The order also sets the wording of not_audio_file_text, which walks this list, so a new
// extension appears in the message by itself.
constexpr std::array<std::string_view, 7> kAudioExtensions = {"wav", "aif", "aiff", "flac",
                                                              "mp3", "m4a", "aac"};
constexpr auto kProgressInterval = std::chrono::milliseconds(100);

// A file without an extension comes back as "unknown", which is not in the list, so it is turned
// away, while "Song.WAV" is looked up as "wav" and passes.
bool has_audio_extension(const path& file) {
  // container_of: the lower-cased extension, "unknown" when it is missing or not UTF-8.
  return std::ranges::find(kAudioExtensions, media::container_of(file)) != kAudioExtensions.end();
}

// The failure of a file given by name that the walk does not take.
std::string not_audio_file_text() {
  std::string names;
  // The first name gets a bare dot, the last one " and ." and those between ", .", which gives
  // ".wav, .aif, .aiff, .flac, .mp3, .m4a and .aac".
  for (std::size_t i = 0; i < kAudioExtensions.size(); ++i) {
    names += (i == 0 ? "." : i + 1 == kAudioExtensions.size() ? " and ." : ", .");
    names += kAudioExtensions[i];
  }
  return "Not a supported audio file: Lumetra reads " + names + " files";
}

// Matches by name prefix alone, so a folder named this way is passed over as well. The walk
// applies it to entries it finds, not to an input given directly. A name that is not UTF-8 never
// matches.
bool is_own_temporary(const path& entry) {
  const path name = entry.filename();
  return core::is_valid_utf8(name.native()) && name.native().starts_with(".lumetra");
}

}  // namespace

core::Json to_json(const ProbeFailure& failure) {
  return core::Json{
      {"path", failure.path}, {"fileName", failure.file_name}, {"error", failure.error}};
}

core::Json to_json(const ImportProgress& progress) {
  return core::Json{
      {"requestId", progress.request_id},
      {"phase", progress.phase},
      {"completed", progress.completed},
      {"total", core::optional_to_json(progress.total)},
      {"currentFile", core::optional_to_json(progress.current_file)},
  };
}

// One source that cannot be written as JSON fails the whole batch, because the answer is a single
// document. Failures hold plain text and need no such check.
std::expected<core::Json, core::JsonError> to_json(const DiscoveredBatch& batch) {
  core::Json succeeded = core::Json::array();
  for (const auto& source : batch.succeeded) {
    auto json = core::to_json(source);
    if (!json) {
      return std::unexpected(json.error());
    }
    succeeded.push_back(std::move(*json));
  }
  core::Json failures = core::Json::array();
  for (const auto& failure : batch.failures) {
    failures.push_back(to_json(failure));
  }
  return core::Json{{"succeeded", std::move(succeeded)}, {"failures", std::move(failures)}};
}

ImportProgressReporter::ImportProgressReporter(std::optional<std::string> request_id, Send send)
    : request_id_(std::move(request_id)), send_(std::move(send)) {}

// Sends at once when forced, on the first call and when the phase changes; otherwise at least
// kProgressInterval must have passed since the last message sent. With updates of one phase at 0,
// 40 and 100 ms, the second is dropped and the third goes out. Without a request id nothing is
// sent, since the page could not tell whose progress it is.
void ImportProgressReporter::update(std::string_view phase, std::uint64_t completed,
                                    std::optional<std::uint64_t> total,
                                    std::optional<std::string> current_file, bool forced) {
  if (!request_id_) {
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  if (!forced && last_sent_ && last_phase_ == phase && now - *last_sent_ < kProgressInterval) {
    return;
  }
  // Set only when an update gets through. If dropped updates moved this time too, a fast run of
  // files would keep pushing the next message away.
  last_sent_ = now;
  last_phase_ = phase;
  if (send_) {
    send_(to_json(ImportProgress{*request_id_, std::string(phase), completed, total,
                                 std::move(current_file)}));
  }
}

// A path ending in a separator, such as "/music/", has an empty filename and is shown as
// "unknown".
std::string display_file_name(const path& file) {
  const path name = file.filename();
  return name.empty() ? std::string("unknown") : core::path_lossy(name);
}

// Walks one input, appending audio files to candidates and unreadable or refused items to
// not_entered. The input itself has depth 0, and each folder level adds one. Without recursive, a
// given folder still yields the files directly in it, but its subfolders are not entered. The two
// lists and visited_folders are shared by all levels and by successive inputs, so a folder reached
// twice is walked once.
void collect_candidate_paths(const path& input, bool recursive, int depth,
                             std::set<path>& visited_folders, std::vector<path>& candidates,
                             std::vector<ProbeFailure>& not_entered) {
  // The loop below stops before it would pass this limit, so this guards only a call that starts
  // too deep.
  if (depth > kMaxWalkDepth) {
    return;
  }
  const auto leave_out = [&not_entered](const path& what, std::string reason) {
    not_entered.push_back(
        {normalize_display_path(what), display_file_name(what), std::move(reason)});
  };
  // A missing entry without an audio name (a dangling link to something else) is no loss.
  const auto unreadable = [&](const path& what, const std::error_code& why) {
    // "cover.jpg" missing behind a link is ignored, while a missing "song.wav" is reported. Other
    // errors, such as a refused permission, are reported whatever the name, because the entry
    // might have been a folder of music.
    if (why != std::errc::no_such_file_or_directory || has_audio_extension(what)) {
      leave_out(what, "Could not be read: " + why.message());
    }
  };
  std::error_code error;
  const auto status = std::filesystem::status(input, error);  // follows symbolic links
  if (error) {
    unreadable(input, error);
    return;
  }
  if (std::filesystem::is_regular_file(status)) {
    if (has_audio_extension(input)) {
      // Only something the user named directly is worth a message. Other files inside a folder are
      // filtered out by the loop below without one.
      candidates.push_back(input);
    } else if (depth == 0) {
      leave_out(input, not_audio_file_text());
    }
    return;
  }
  if (!std::filesystem::is_directory(status)) {
    return;
  }
  // The resolved path is the key, so a symbolic link back to a parent folder is recognised and the
  // walk cannot circle. It is also the form in which folders_not_to_walk fills the set. If
  // resolving fails, the folder is still tried, and the depth limit bounds the walk.
  const path canonical = std::filesystem::canonical(input, error);
  if (!error) {
    if (!visited_folders.insert(canonical).second) {
      return;
    }
  }
  // Opened by the path as given, not the resolved one, so candidates keep the user's spelling for
  // sorting and for messages.
  std::filesystem::directory_iterator entries(input, error);
  if (error) {
    leave_out(input, "Folder could not be read: " + error.message());
    return;
  }
  for (const std::filesystem::directory_iterator end; entries != end; entries.increment(error)) {
    if (error) {
      leave_out(input, "Folder could not be read to its end: " + error.message());
      return;
    }
    const path& entry = entries->path();
    if (is_own_temporary(entry)) {
      continue;
    }
    std::error_code entry_error;
    const auto entry_status = std::filesystem::status(entry, entry_error);
    if (entry_error) {
      unreadable(entry, entry_error);
      continue;
    }
    // Decided before the depth check, so a folder at the limit is reported only if it holds
    // something that would have been taken.
    const bool wanted =
        (std::filesystem::is_regular_file(entry_status) && has_audio_extension(entry)) ||
        (recursive && std::filesystem::is_directory(entry_status));
    if (!wanted) {
      continue;
    }
    // Entries of this folder would lie one level too deep. One record stands for all of them, then
    // the folder is left. With a limit of 3, the files of a folder at depth 2 are taken, and a
    // folder at depth 3 is reported.
    if (depth >= kMaxWalkDepth) {
      leave_out(input, fmt::format("Its files and folders were left out: they lie more than {} "
                                   "folders below the folder given",
                                   kMaxWalkDepth));
      return;
    }
    collect_candidate_paths(entry, recursive, depth + 1, visited_folders, candidates, not_entered);
  }
}

// Passing a known fingerprint spares the prober the hashing of the file, so the caller must be
// sure it still belongs to these bytes. The returned path is in display form, the same form the
// database lookups use as their key.
std::expected<core::SourceFile, media::MediaIoError> probe_desktop_file(
    const path& file, std::optional<std::string_view> known_fingerprint) {
  auto source = media::probe_file(file, known_fingerprint);
  if (!source) {
    return source;
  }
  source->path = normalize_display_path(source->path);
  // Tags are optional: when they cannot be read, the source is still returned with the summary the
  // probe gave it.
  if (auto tags = metadata::read_metadata(file)) {
    source->metadata_summary = std::move(*tags);
  }
  return source;
}

core::AnalysisResult analysis_from_cached_row(const cache::CachedAnalysisRecord& row) {
  // The default record carries the version strings and the zero time of a silent or
  // insufficient result, which is exactly what the analyzer answered for one.
  core::AnalysisResult analysis;
  analysis.source_fingerprint = row.fingerprint;
  if (!row.is_silent_or_insufficient) {
    // A negative time is raised to 0 first, since converting -1 to an unsigned number would give a
    // date far in the future.
    analysis.analyzed_timestamp_utc =
        row.analyzed_at_utc < 0 ? 0 : static_cast<std::uint64_t>(row.analyzed_at_utc);
    analysis.analyzer_version = row.analyzer_version;
  }
  analysis.integrated_lufs = row.integrated_lufs;
  analysis.short_term_max_lufs = row.short_term_max_lufs;
  analysis.short_term_percentile_lufs = row.short_term_percentile_lufs;
  analysis.representative_dj_lufs = row.representative_dj_lufs;
  analysis.sample_peak_dbfs = row.sample_peak_dbfs;
  analysis.true_peak_dbtp = row.true_peak_dbtp;
  analysis.is_silent_or_insufficient = row.is_silent_or_insufficient;
  analysis.warnings = row.warnings;
  return analysis;
}

namespace {

std::optional<cache::CachedAnalysisRecord> cached_row(cache::LibraryDatabase& database,
                                                      const path& display_path, std::int64_t mtime,
                                                      std::int64_t size) {
  // Path, time, size and analyzer version must all fit. A database error counts as no row, so a
  // failing cache costs time but does not stop an import.
  auto row = database.get_analysis(display_path.native(), mtime, size, core::kAnalyzerVersion);
  return row && *row ? std::optional(std::move(**row)) : std::nullopt;
}

}  // namespace

std::expected<core::SourceFile, media::MediaIoError> probe_with_cache(
    const path& file, cache::LibraryDatabase* database) {
  if (database == nullptr) {
    return probe_desktop_file(file);
  }
  // The analysis row of the same path, size and modification time also holds the file's
  // fingerprint: a re-import reads only the file's header instead of hashing all of it. A row
  // written in the same second as the file's last change may have hashed an earlier state of
  // it (the time has whole seconds), so it is trusted only when written in a later second.
  std::optional<cache::CachedAnalysisRecord> known;
  // Two error codes are needed: a successful second call clears the code it is given and would
  // hide a failure of the first.
  std::error_code size_error;
  std::error_code time_error;
  const auto size = std::filesystem::file_size(file, size_error);
  const auto modified = std::filesystem::last_write_time(file, time_error);
  if (!size_error && !time_error) {
    known = cached_row(*database, normalize_display_path(file),
                       static_cast<std::int64_t>(core::unix_seconds(modified)),
                       static_cast<std::int64_t>(size));
  }
  // With a file time of 1000, a row written at 1000 is dropped and one written at 1001 is kept.
  if (known && known->mtime >= known->analyzed_at_utc) {
    known.reset();
  }
  auto source = probe_desktop_file(
      file, known ? std::optional<std::string_view>(known->fingerprint) : std::nullopt);
  // Reads both known and source without checking them, so it may be called only after both are
  // seen to hold a value, as the condition below does.
  const auto unchanged = [&] {
    return known->mtime == static_cast<std::int64_t>(source->modified_timestamp_utc) &&
           known->file_size == static_cast<std::int64_t>(source->file_size_bytes);
  };
  if (source && known && !unchanged()) {
    known.reset();  // changed while it was probed: its own bytes decide
    source = probe_desktop_file(file);
  }
  if (!source) {
    return source;
  }
  // Looked up again with the values the probe reported, because the first lookup may have been
  // skipped or dropped. The fingerprint must match too: a row that was too young to spare the
  // hashing can still supply its analysis once the file's own hash agrees with it.
  if (auto row = cached_row(*database, source->path,
                            static_cast<std::int64_t>(source->modified_timestamp_utc),
                            static_cast<std::int64_t>(source->file_size_bytes));
      row && row->fingerprint == source->fingerprint) {
    source->cached_analysis = analysis_from_cached_row(*row);
  }
  return source;
}

// Gathers the given destinations and the recorded output folders, resolves them and drops those
// that are gone. The result seeds visited_folders in the walk, where a folder already in the set
// is not entered.
std::set<path> folders_not_to_walk(cache::LibraryDatabase* database, std::span<const path> inputs,
                                   std::span<const path> destinations) {
  std::vector<path> folders(destinations.begin(), destinations.end());
  if (database != nullptr) {
    // A database that cannot be read skips nothing; the batch's own destinations still hold.
    if (auto recorded = database->converted_output_folders()) {
      folders.insert(folders.end(), recorded->begin(), recorded->end());
    }
  }
  // A folder the user gives as an input is taken out of the skipped ones, so converted files can
  // still be imported on purpose. Only the folder itself is exempt, not an output folder further
  // down inside it.
  std::set<path> given;
  for (const path& input : inputs) {
    std::error_code error;
    const path canonical = std::filesystem::canonical(input, error);
    if (!error) {
      given.insert(canonical);
    }
  }
  std::set<path> skipped;
  for (const path& folder : folders) {
    std::error_code error;
    const path canonical = std::filesystem::canonical(folder, error);
    if (!error && std::filesystem::is_directory(canonical, error) && !given.contains(canonical)) {
      skipped.insert(canonical);
    }
  }
  return skipped;
}

DiscoveredBatch discover_files_with_progress(const std::vector<path>& paths, bool recursive,
                                             cache::LibraryDatabase* database,
                                             const core::CancellationFlag& cancel,
                                             ImportProgressReporter& reporter) {
  reporter.update("scanning", 0, std::nullopt, std::nullopt, true);

  DiscoveredBatch batch;
  // Folders already "visited" are not entered: Lumetra's own output folders.
  std::set<path> visited_folders = folders_not_to_walk(database, paths);
  std::vector<path> candidates;
  for (const path& input : paths) {
    if (cancel.is_raised()) {
      break;
    }
    std::error_code error;
    (void)std::filesystem::status(input, error);
    if (error) {
      continue;
    }
    // A folder's files come in the natural order of their paths ("Track 2" before "Track 10");
    // the inputs themselves keep the order given.
    const std::size_t first = candidates.size();
    collect_candidate_paths(input, recursive, 0, visited_folders, candidates, batch.failures);
    // Sorts only the part this input added, from first on, so inputs are not mixed with each
    // other.
    std::sort(
        candidates.begin() + static_cast<std::ptrdiff_t>(first), candidates.end(),
        [](const path& a, const path& b) { return core::natural_less(a.native(), b.native()); });
  }
  {
    std::unordered_set<std::string> seen;
    // Removes repeats of the same spelling and keeps the earliest, before total is counted.
    // Different spellings of one file are caught later by the resolved path.
    std::erase_if(candidates, [&](const path& p) { return !seen.insert(p.native()).second; });
  }

  const std::uint64_t total = candidates.size();
  reporter.update("reading", 0, total, std::nullopt, true);

  std::unordered_set<std::string> probed;
  for (std::uint64_t number = 1; number <= total; ++number) {
    if (cancel.is_raised()) {
      break;
    }
    const path& candidate = candidates[number - 1];
    std::string file_name = display_file_name(candidate);
    std::error_code error;
    // Resolved so that a link and its target, or two spellings, count as one file. The second one
    // is neither probed nor reported as a failure, but it still advances the progress count.
    const path canonical = std::filesystem::canonical(candidate, error);
    if (error) {
      batch.failures.push_back({normalize_display_path(candidate), file_name,
                                "Path resolution failed: " + error.message()});
    } else if (!core::is_valid_utf8(canonical.native())) {
      // The page and the saved library carry paths as UTF-8 text: this one would come back
      // as another (non-existent) path.
      batch.failures.push_back(
          {normalize_display_path(candidate), file_name, std::string(kNotUtf8Path)});
    } else if (probed.insert(canonical.native()).second) {
      auto source = probe_with_cache(canonical, database);
      if (!source) {
        batch.failures.push_back({normalize_display_path(canonical), display_file_name(canonical),
                                  source.error().message()});
      } else {
        batch.succeeded.push_back(std::move(*source));
      }
    }
    // The last file is forced through the time limit so that the page sees the count reach total.
    // This is also the last use of file_name, which is why it can be moved.
    reporter.update("reading", number, total, std::move(file_name), number == total);
  }
  if (total == 0) {
    reporter.update("reading", 0, 0, std::nullopt, true);
  }
  return batch;
}

namespace {

struct DiscoverArgs {
  std::vector<std::string> paths;
  bool recursive = false;
  std::optional<std::string> request_id;
};

void read_discover_args(ArgReader& args, DiscoverArgs& out) {
  args.required("paths", out.paths)
      .required("recursive", out.recursive)
      .optional("requestId", out.request_id);
}

CommandResult run_discovery(const DiscoverArgs& args, CallContext& context,
                            ImportProgressReporter::Send send) {
  // Taken once at the start, so this run keeps watching the flag that was current when it began.
  const core::CancellationFlag cancel = context.state->analysis_cancel.current();
  std::vector<path> paths(args.paths.begin(), args.paths.end());
  ImportProgressReporter reporter(args.request_id, std::move(send));
  const DiscoveredBatch batch = discover_files_with_progress(
      paths, args.recursive, context.state->database.get(), cancel, reporter);
  return answer(to_json(batch));
}

}  // namespace

void register_import_commands(CommandRegistry& registry) {
  registry.add("probe_file", CommandMode::Async, [](ArgReader& args) -> PreparedCall {
    std::string file;
    args.required("path", file);
    // Probes without the database, so no stored analysis is attached. A failure here fails the
    // command, whereas discovery lists it and goes on.
    return [file](CallContext&) -> CommandResult {
      auto source = probe_desktop_file(file);
      if (!source) {
        return std::unexpected(source.error().message());
      }
      return answer(core::to_json(*source));
    };
  });
  registry.add("discover_files", CommandMode::Async, [](ArgReader& args) -> PreparedCall {
    DiscoverArgs parsed;
    read_discover_args(args, parsed);
    return [parsed](CallContext& context) {
      // The reference is used only while run_discovery is on the stack, within the life of the
      // call context.
      const HostPort& host = context.host;
      return run_discovery(parsed, context, [&host](const core::Json& message) {
        emit_event(host, kImportProgressEvent, message);
      });
    };
  });
  registry.add("discover_files_stream", CommandMode::Async, [](ArgReader& args) -> PreparedCall {
    DiscoverArgs parsed;
    read_discover_args(args, parsed);
    ProgressChannel channel;
    args.channel("onProgress", channel);
    return [parsed, channel](CallContext& context) {
      return run_discovery(parsed, context, channel.send);
    };
  });
}

}  // namespace lumetra::backend
