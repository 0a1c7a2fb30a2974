/*
 * Saves the list of tracks the user is working on and brings it back at the next start, checked
 * against what is on disk by then. Saving turns each track into a database row, with nested parts
 * as JSON text. Restoring reads the rows, probes each file and its last output on several threads,
 * and fills in from the analysis cache what a missing or unreadable file can no longer tell.
 * Trouble with one track's stored details does not lose the track: it is dropped, and an
 * unreadable plan is reported as a warning.
 */
#include "backend/library_session.hpp"

#include <fmt/format.h>

#include <atomic>
#include <charconv>
#include <iterator>
#include <system_error>
#include <thread>

#include "audio-core/clock.hpp"
#include "audio-core/text.hpp"
#include "backend/library_import.hpp"
#include "backend/paths.hpp"
#include "media-io/decoder.hpp"

namespace lumetra::backend {
namespace {

namespace fs = std::filesystem;

// "12" or "+12" as an unsigned 32-bit number; anything else, or an overflow, gives none.
std::optional<std::uint32_t> parse_total_tracks(std::string_view text) {
  // std::from_chars takes no plus sign, so it is removed first. A lone "+" leaves nothing and
  // gives none.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must use up the whole text: "12/20" stops at the slash and gives none, as does
  // 4294967296, one more than 32 bits can hold.
  if (error != std::errc{} || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// The extension without its dot, in the case it is written in: "a.FLAC" gives "FLAC". An extension
// of only a dot gives an empty text.
std::string extension_text(const fs::path& path) {
  const std::string extension = core::path_lossy(path.extension());
  return extension.empty() ? std::string() : extension.substr(1);
}

// The default means missing. A time or size of 0 on a present file means it is not known, and
// substitute_source then prefers the stored row.
struct Presence {
  bool missing = true;
  std::uint64_t mtime = 0;
  std::uint64_t size = 0;
};

// Follows symbolic links, so a link whose target is gone counts as missing, and so does a path
// whose status cannot be read. A folder counts as present with size 0.
Presence check_presence(const fs::path& path) {
  std::error_code error;
  const auto status = fs::status(path, error);
  if (error || !fs::exists(status)) {
    return {};
  }
  Presence presence{false, 0, 0};
  const auto modified = fs::last_write_time(path, error);
  if (!error) {
    presence.mtime = core::unix_seconds(modified);
  }
  // For a regular file, file_size clears the error code when it succeeds, so a time that could not
  // be read does not discard the size.
  const auto size = fs::is_regular_file(status) ? fs::file_size(path, error) : 0;
  presence.size = error ? 0 : size;
  return presence;
}

// Builds a source for a file that could not be probed, so the track can still be shown. Values
// seen on disk win over the stored row, and the row supplies the rest, such as codec, duration and
// tags. Without a row only the name, extension, size and time remain. The track's own id serves as
// the source id.
core::SourceFile substitute_source(const std::string& track_id, const fs::path& path,
                                   const Presence& presence,
                                   const std::optional<cache::CachedAnalysisRecord>& row,
                                   const std::optional<core::AnalysisResult>& analysis) {
  core::SourceFile source;
  source.id = track_id;
  source.path = path;
  const fs::path name = path.filename();
  source.file_name = name.empty() ? core::path_lossy(path) : core::path_lossy(name);
  source.cached_analysis = analysis;
  if (row) {
    // A stored size below zero becomes 0 before the cast, which would otherwise turn it into a
    // huge number. The time below is treated the same way.
    source.file_size_bytes =
        presence.size != 0 ? presence.size
                           : static_cast<std::uint64_t>(std::max<std::int64_t>(row->file_size, 0));
    source.modified_timestamp_utc =
        presence.mtime >= 1 ? presence.mtime
                            : static_cast<std::uint64_t>(std::max<std::int64_t>(row->mtime, 0));
    source.fingerprint = row->fingerprint;
    source.container = !row->container.empty() ? row->container : extension_text(path);
    source.codec = row->codec;
    source.duration_seconds = row->duration_seconds;
    source.sample_rate = row->sample_rate;
    source.channels = row->channels;
    source.bit_depth = row->bit_depth;
    source.bitrate_bps = row->bitrate_bps;
    source.metadata_summary.title = row->title;
    source.metadata_summary.artist = row->artist;
    source.metadata_summary.album = row->album;
    source.metadata_summary.key = row->initial_key;
    if (row->bpm) {
      source.metadata_summary.bpm = static_cast<double>(*row->bpm);
    }
    if (row->total_tracks) {
      source.metadata_summary.total_tracks = parse_total_tracks(*row->total_tracks);
    }
    source.metadata_summary.has_cover_art = row->has_cover_art;
  } else {
    source.file_size_bytes = presence.size;
    source.modified_timestamp_utc = presence.mtime;
    source.fingerprint = analysis ? analysis->source_fingerprint : std::string();
    source.container = extension_text(path);
  }
  return source;
}

// Syntax errors and a wrong structure both end as plain text, which restore_track puts into its
// warning.
std::expected<core::ProcessingPlan, std::string> read_stored_plan(const std::string& text) {
  auto json = core::parse_json(text);
  if (!json) {
    return std::unexpected(json.error().message);
  }
  auto plan = core::from_json<core::ProcessingPlan>(*json);
  if (!plan) {
    return std::unexpected(plan.error().message);
  }
  return std::move(*plan);
}

// What restoring one track found besides the track itself.
struct RestoredExtras {
  std::optional<std::string> warning;  // for the user (an unreadable plan)
  std::vector<std::string> playable;   // the track's files that were read as audio just now
};

// Whether the file opens as audio (its container and an audio stream read).
bool opens_as_audio(const fs::path& file) {
  // The decoder is opened and dropped again; no samples are asked for here.
  return media::AudioStreamDecoder::open(file).has_value();
}

// Rebuilds one track from its row in a fixed order: presence, cached analysis, source, finished
// output, stage, then the stored extras. Later steps use earlier results: the output lookup needs
// the fingerprint of the source, and the stage depends on whether an output was found. It runs on
// several threads at once, so it writes only to its own item and extras, and the database must
// accept calls from more than one thread.
TrackItemDto restore_track(cache::LibraryDatabase& database,
                           const cache::ActiveSessionTrackRecord& stored, RestoredExtras& extras) {
  const fs::path path(stored.source_path);
  const Presence presence = check_presence(path);

  TrackItemDto item;
  item.id = stored.track_id;
  // A missing file replaces whatever error was saved, as it is the reason that matters now.
  item.error =
      presence.missing ? std::optional<std::string>(kFileNotFoundOnDisk) : stored.error_message;

  const std::string display = normalize_display_path(path);
  std::optional<cache::CachedAnalysisRecord> row;
  {
    // A missing file has no time or size to compare, so its row is found by path and analyzer
    // version alone. For a present file both must match, so an analysis of earlier contents is not
    // shown for a changed file.
    auto found = presence.missing
                     ? database.get_analysis_by_path(display, core::kAnalyzerVersion)
                     : database.get_analysis(display, static_cast<std::int64_t>(presence.mtime),
                                             static_cast<std::int64_t>(presence.size),
                                             core::kAnalyzerVersion);
    if (found && *found) {
      row = std::move(**found);
    }
  }
  if (row) {
    item.analysis = analysis_from_cached_row(*row);
  }

  std::optional<core::SourceFile> probed;
  if (!presence.missing) {
    if (auto source = probe_desktop_file(path)) {
      probed = std::move(*source);
    }
  }
  if (probed) {
    extras.playable.push_back(path.native());
    // The probe does not consult the database, so the analysis found above is attached here unless
    // the source already has one.
    if (!probed->cached_analysis) {
      probed->cached_analysis = item.analysis;
    }
    item.source = std::move(*probed);
  } else {
    // Also reached for a file that is present but cannot be probed. In that case the item keeps
    // the error text saved with it.
    item.source = substitute_source(stored.track_id, path, presence, row, item.analysis);
  }

  std::error_code error;
  // Two conditions: the saved output path must still exist, and the database must know a
  // conversion of this source. Without either the track has no completed output and cannot stay
  // "Completed".
  if (stored.completed_output_path && fs::exists(*stored.completed_output_path, error)) {
    std::string fingerprint = item.source.fingerprint;
    // The source may have no fingerprint of its own, so the one in the analysis is tried before
    // the lookup.
    if (fingerprint.empty() && item.analysis) {
      fingerprint = item.analysis->source_fingerprint;
    }
    auto converted = database.find_converted_by_source(stored.source_path, fingerprint);
    if (converted && *converted) {
      const cache::ConvertedOutputRecord& output = **converted;
      // Path, fingerprints and targets come from the database record. Any mode text other than
      // "PreserveDynamics" is read as MatchTarget.
      item.completed_output = CompletedOutputDto{
          stored.track_id + "-output",
          output.output_path,
          output.output_fingerprint,
          output.source_fingerprint,
          output.target_lufs,
          output.ceiling_dbtp,
          output.mode == "PreserveDynamics" ? core::ProcessingMode::PreserveDynamics
                                            : core::ProcessingMode::MatchTarget,
      };
    }
  }
  // An output that exists but does not open as audio stays on the track and is only left out of
  // the playable files.
  if (item.completed_output && opens_as_audio(item.completed_output->path)) {
    extras.playable.push_back(item.completed_output->path);
  }
  // The stage follows what was found, not what was saved. A track saved as "Ready" whose output is
  // found becomes "Completed", and one saved as "Completed" without an output goes back to
  // "Ready". Other stages are kept as saved.
  if (item.completed_output) {
    item.stage = "Completed";
  } else if (stored.stage == "Completed") {
    item.stage = "Ready";
  } else {
    item.stage = stored.stage;
  }

  if (stored.plan_json) {
    auto plan = read_stored_plan(*stored.plan_json);
    if (plan) {
      item.plan = std::move(*plan);
    } else {
      extras.warning = fmt::format("The saved plan of {} could not be read and was dropped: {}",
                                   normalize_display_path(path), plan.error());
    }
  }
  // save_library_session writes 0 for a track without a revision, so 0 or less is read back as
  // none. A real revision of 0 therefore does not survive saving.
  if (stored.plan_revision > 0) {
    item.plan_revision = static_cast<std::uint32_t>(stored.plan_revision);
  }
  item.selected = stored.selected;
  if (stored.dj_source_json) {
    // Unreadable: the track is kept, without its DJ software origin.
    if (auto json = core::parse_json(*stored.dj_source_json)) {
      DjSourceDto source;
      // read_json returns the error, if there was one, so an empty answer means success. The same
      // holds for the mode below.
      if (!read_json(*json, source)) {
        item.dj_source = std::move(source);
      }
    }
  }
  if (stored.track_mode) {
    core::ProcessingMode mode{};
    // A name this program does not know follows the batch's mode.
    if (!core::read_json(core::Json(*stored.track_mode), mode)) {
      item.track_mode = mode;
    }
  }
  return item;
}

}  // namespace

// Also the form stored in the session row, so a renamed key here must be renamed in read_json
// below, and origins saved under the old key would be dropped on restore.
core::Json to_json(const DjSourceDto& v) {
  return core::Json{{"collectionFile", v.collection_file}, {"playlists", v.playlists}};
}

std::optional<core::JsonError> read_json(const core::Json& json, DjSourceDto& out) {
  core::ObjectReader r(json, "struct DjSourceDto");
  r.required("collectionFile", out.collection_file).required("playlists", out.playlists);
  return r.error();
}

core::Json to_json(const CompletedOutputDto& v) {
  return core::Json{
      {"passId", v.pass_id},
      {"path", v.path},
      {"fingerprint", v.fingerprint},
      {"sourceFingerprint", v.source_fingerprint},
      {"targetLufs", v.target_lufs},
      {"ceilingDbtp", v.ceiling_dbtp},
      {"mode", core::enum_name(v.mode)},
  };
}

// Fails if the source or the plan cannot be written; the other parts are written without a check.
// Absent parts are written as null instead of being left out.
std::expected<core::Json, core::JsonError> to_json(const TrackItemDto& v) {
  auto source = core::to_json(v.source);
  if (!source) {
    return std::unexpected(source.error());
  }
  core::Json plan = nullptr;
  if (v.plan) {
    auto written = core::to_json(*v.plan);
    if (!written) {
      return std::unexpected(written.error());
    }
    plan = std::move(*written);
  }
  return core::Json{
      {"id", v.id},
      {"source", std::move(*source)},
      {"analysis", v.analysis ? core::to_json(*v.analysis) : core::Json(nullptr)},
      {"plan", std::move(plan)},
      {"planRevision", core::optional_to_json(v.plan_revision)},
      {"verification", v.verification ? core::to_json(*v.verification) : core::Json(nullptr)},
      {"stage", v.stage},
      {"error", core::optional_to_json(v.error)},
      {"selected", v.selected},
      {"completedOutput", v.completed_output ? to_json(*v.completed_output) : core::Json(nullptr)},
      {"trackMode",
       v.track_mode ? core::Json(core::enum_name(*v.track_mode)) : core::Json(nullptr)},
      {"djSource", v.dj_source ? to_json(*v.dj_source) : core::Json(nullptr)},
  };
}

std::optional<core::JsonError> read_json(const core::Json& json, CompletedOutputDto& out) {
  core::ObjectReader r(json, "struct CompletedOutputDto");
  r.required("passId", out.pass_id)
      .required("path", out.path)
      .required("fingerprint", out.fingerprint)
      .required("sourceFingerprint", out.source_fingerprint)
      .required("targetLufs", out.target_lufs)
      .required("ceilingDbtp", out.ceiling_dbtp)
      .required("mode", out.mode);
  return r.error();
}

// Reads the tracks the page sends for saving. Only id, source, stage and selected must be there,
// so a track that has not been analysed or planned yet is accepted.
std::optional<core::JsonError> read_json(const core::Json& json, TrackItemDto& out) {
  core::ObjectReader r(json, "struct TrackItemDto");
  r.required("id", out.id)
      .required("source", out.source)
      .optional("analysis", out.analysis)
      .optional("plan", out.plan)
      .optional("planRevision", out.plan_revision)
      .optional("verification", out.verification)
      .required("stage", out.stage)
      .optional("error", out.error)
      .required("selected", out.selected)
      .optional("completedOutput", out.completed_output)
      .optional("trackMode", out.track_mode)
      .optional("djSource", out.dj_source);
  return r.error();
}

// Builds every row before it touches the database, so an error in any track returns while the
// stored list is still whole. The position in tracks becomes sort_order, and all rows share one
// time. The analysis and verification are not put into the row; restoring takes the analysis from
// the cache by path.
std::expected<void, std::string> save_library_session(cache::LibraryDatabase& database,
                                                      const std::vector<TrackItemDto>& tracks) {
  const auto now = static_cast<std::int64_t>(core::unix_now_seconds());
  std::vector<cache::ActiveSessionTrackRecord> rows;
  rows.reserve(tracks.size());
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    const TrackItemDto& track = tracks[i];
    cache::ActiveSessionTrackRecord row;
    row.track_id = track.id;
    row.source_path = core::path_lossy(track.source.path);
    row.stage = track.stage;
    row.selected = track.selected;
    row.sort_order = static_cast<std::int32_t>(i);
    if (track.plan) {
      auto json = core::to_json(*track.plan);
      if (!json) {
        // Saving the list without it would lose the plan unnoticed; the previous list stays.
        return std::unexpected(fmt::format("Could not save the plan of {}: {}",
                                           core::path_lossy(track.source.path),
                                           json.error().message));
      }
      row.plan_json = core::to_json_text(*json);
    }
    // The column has no empty state here, so none is written as 0, which restore_track turns back
    // into none.
    row.plan_revision = static_cast<std::int32_t>(track.plan_revision.value_or(0));
    row.error_message = track.error;
    if (track.completed_output) {
      row.completed_output_path = track.completed_output->path;
    }
    if (track.track_mode) {
      row.track_mode = std::string(core::enum_name(*track.track_mode));
    }
    if (track.dj_source) {
      row.dj_source_json = core::to_json_text(to_json(*track.dj_source));
    }
    row.updated_at_utc = now;
    rows.push_back(std::move(row));
  }
  auto saved = database.save_active_session(rows);
  if (!saved) {
    return std::unexpected(saved.error().message());
  }
  return {};
}

// Restores all rows using up to parallelism threads, counting the calling one. The report is
// optional; without it, warnings and playable files are dropped. Only a failure to read the rows
// fails the call.
std::expected<std::vector<TrackItemDto>, std::string> get_saved_library_session(
    cache::LibraryDatabase& database, unsigned parallelism, RestoreReport* report) {
  auto rows = database.get_active_session();
  if (!rows) {
    return std::unexpected(rows.error().message());
  }
  // Both lists get their full size before any thread starts. They must not grow later, since that
  // would move the slots other threads are writing to.
  std::vector<TrackItemDto> items(rows->size());
  std::vector<RestoredExtras> extras(rows->size());
  // Probing reads every present file in full; several files are restored at once, each into
  // its own slot, so the answer keeps the saved order.
  std::atomic<std::size_t> next{0};
  const auto restore_some = [&] {
    // Each next++ hands out an index once, so no two threads share a track and a slow file does
    // not hold up the others. Going past the end is how each thread finds out that it is done.
    for (std::size_t i = next++; i < rows->size(); i = next++) {
      items[i] = restore_track(database, (*rows)[i], extras[i]);
    }
  };
  {
    // Leaving this block joins the threads, and only then may items and extras be read. Moving the
    // list outside the block would let the code below run while tracks are still being restored.
    std::vector<std::jthread> helpers;
    // The caller works too, so one fewer helper is needed: 8 with 20 rows starts 7, and 8 with 3
    // rows starts 3. With 0 or 1 there are no helpers and the caller restores everything.
    const std::size_t extra =
        std::min<std::size_t>(parallelism > 0 ? parallelism - 1 : 0, rows->size());
    for (std::size_t i = 0; i < extra; ++i) {
      helpers.emplace_back(restore_some);
    }
    restore_some();
  }
  if (report != nullptr) {
    // Runs after the join in saved order, so warnings do not depend on which thread finished
    // first.
    for (RestoredExtras& found : extras) {
      if (found.warning) {
        report->warnings.push_back(std::move(*found.warning));
      }
      std::move(found.playable.begin(), found.playable.end(), std::back_inserter(report->playable));
    }
  }
  return items;
}

void register_session_commands(CommandRegistry& registry) {
  registry.add("save_library_session", CommandMode::Async, [](ArgReader& args) -> PreparedCall {
    std::vector<TrackItemDto> tracks;
    args.required("tracks", tracks);
    return [tracks = std::move(tracks)](CallContext& context) -> CommandResult {
      return answer(save_library_session(*context.state->database, tracks));
    };
  });
  registry.add("get_saved_library_session", CommandMode::Async, [](ArgReader&) -> PreparedCall {
    return [](CallContext& context) -> CommandResult {
      RestoreReport report;
      // hardware_concurrency may answer 0 when the number is not known, so at least two threads
      // are asked for.
      auto items = get_saved_library_session(
          *context.state->database, std::max(2u, std::thread::hardware_concurrency()), &report);
      if (!items) {
        return std::unexpected(items.error());
      }
      // The page shows them with the other notices it takes after the restore.
      context.state->startup_notices.with([&](std::vector<std::string>& notices) {
        std::move(report.warnings.begin(), report.warnings.end(), std::back_inserter(notices));
      });
      // Replaces the earlier set, while warnings are added to notices already waiting. Both are
      // stored before the tracks are written as JSON, so they remain even if that fails.
      context.state->restored_playable.set(std::move(report.playable));
      core::Json list = core::Json::array();
      for (const auto& item : *items) {
        auto json = to_json(item);
        // One track that cannot be written fails the whole answer, so the page does not receive a
        // shortened list that it might save over the full one.
        if (!json) {
          return std::unexpected(json.error().message);
        }
        list.push_back(std::move(*json));
      }
      return list;
    };
  });
  registry.add("clear_library_session", CommandMode::Sync, [](ArgReader&) -> PreparedCall {
    return [](CallContext& context) -> CommandResult {
      return answer(context.state->database->clear_active_session());
    };
  });
  registry.add("remove_library_track", CommandMode::Sync, [](ArgReader& args) -> PreparedCall {
    std::string track_id;
    args.required("trackId", track_id);
    return [track_id](CallContext& context) -> CommandResult {
      return answer(context.state->database->remove_session_track(track_id));
    };
  });
}

}  // namespace lumetra::backend
