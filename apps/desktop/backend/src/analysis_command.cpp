/*
 * Gives the loudness analysis of one audio file, from the library database when a stored row
 * matches the file as it is now, otherwise by measuring it. cached_analysis looks a row up by
 * normalized path, modification time, size and analyzer version, and analysis_cache_row fills in
 * the same four for the row that analyze_track stores after a measurement. The two must agree on
 * them, or stored results would not be found again. The registered command supplies the
 * cancellation flag and the database from the shared state.
 */
#include "backend/analysis_command.hpp"

#include <cmath>
#include <system_error>

#include "analyzer/analyze.hpp"
#include "audio-core/clock.hpp"
#include "backend/library_import.hpp"
#include "backend/paths.hpp"

namespace lumetra::backend {
namespace {

// Returns nothing whenever the cache cannot answer, whatever the reason, so that analyze_track
// falls back to measuring and reports errors from there.
std::optional<core::AnalysisResult> cached_analysis(const std::filesystem::path& path,
                                                    cache::LibraryDatabase* database) {
  if (database == nullptr) {
    return std::nullopt;
  }
  std::error_code error;
  const auto modified = std::filesystem::last_write_time(path, error);
  if (error) {
    return std::nullopt;
  }
  const auto size = std::filesystem::file_size(path, error);
  if (error) {
    return std::nullopt;
  }
  const std::uint64_t mtime = core::unix_seconds(modified);
  if (mtime == 0) {
    return std::nullopt;
  }
  auto row = database->get_analysis(normalize_display_path(path), static_cast<std::int64_t>(mtime),
                                    static_cast<std::int64_t>(size), core::kAnalyzerVersion);
  // The result has two layers, the lookup's and the row's; both must hold a value before **row may
  // be read.
  if (!row || !*row) {
    return std::nullopt;
  }
  return analysis_from_cached_row(**row);
}

}  // namespace

cache::CachedAnalysisRecord analysis_cache_row(const std::filesystem::path& path,
                                               const core::SourceFile& probed,
                                               const core::AnalysisResult& analysis) {
  const core::MetadataSummary& tags = probed.metadata_summary;
  cache::CachedAnalysisRecord row;
  row.source_path = path.native();
  row.normalized_path = normalize_display_path(path);
  row.mtime = static_cast<std::int64_t>(probed.modified_timestamp_utc);
  row.file_size = static_cast<std::int64_t>(probed.file_size_bytes);
  row.fingerprint = analysis.source_fingerprint;
  row.container = probed.container;
  row.codec = probed.codec;
  row.duration_seconds = probed.duration_seconds;
  row.sample_rate = probed.sample_rate;
  row.channels = probed.channels;
  row.bit_depth = probed.bit_depth;
  row.bitrate_bps = probed.bitrate_bps;
  row.title = tags.title;
  row.artist = tags.artist;
  row.album = tags.album;
  // NaN has to be kept out because std::clamp passes it through and converting it to an integer is
  // undefined. Other values are rounded, then limited: 127.6 is stored as 128, -3 as 0 and 70000
  // as 65535.
  if (tags.bpm && !std::isnan(*tags.bpm)) {
    // std::round rounds halves away from zero.
    row.bpm = static_cast<std::uint16_t>(std::clamp(std::round(*tags.bpm), 0.0, 65535.0));
  }
  row.initial_key = tags.key;
  if (tags.total_tracks) {
    row.total_tracks = std::to_string(*tags.total_tracks);
  }
  row.has_cover_art = tags.has_cover_art;
  row.integrated_lufs = analysis.integrated_lufs;
  row.short_term_max_lufs = analysis.short_term_max_lufs;
  row.short_term_percentile_lufs = analysis.short_term_percentile_lufs;
  row.representative_dj_lufs = analysis.representative_dj_lufs;
  row.sample_peak_dbfs = analysis.sample_peak_dbfs;
  row.true_peak_dbtp = analysis.true_peak_dbtp;
  row.is_silent_or_insufficient = analysis.is_silent_or_insufficient;
  row.warnings = analysis.warnings;
  // A silent or insufficient result carries no time of its own; the row still says when it
  // was written.
  row.analyzed_at_utc = static_cast<std::int64_t>(analysis.analyzed_timestamp_utc != 0
                                                      ? analysis.analyzed_timestamp_utc
                                                      : core::unix_now_seconds());
  row.analyzer_version = core::kAnalyzerVersion;
  return row;
}

std::expected<core::AnalysisResult, std::string> analyze_track(const std::filesystem::path& path,
                                                               const core::CancellationFlag& cancel,
                                                               cache::LibraryDatabase* database) {
  // Tested before the cache, so a raised flag gives the cancelled error even for a track whose
  // result is stored.
  if (cancel.is_raised()) {
    return std::unexpected(std::string("Analysis cancelled"));
  }
  if (auto cached = cached_analysis(path, database)) {
    return std::move(*cached);
  }
  auto analysis = analyzer::analyze_file_cancellable(path, &cancel);
  if (!analysis) {
    return std::unexpected(analysis.error().message());
  }
  // Storing is best effort: a failed probe skips the row and a failed insert is ignored, and the
  // caller gets the measurement either way.
  if (database != nullptr) {
    // The measurement has just read the whole file for its fingerprint.
    if (auto probed = probe_desktop_file(path, analysis->source_fingerprint)) {
      (void)database->insert_analysis(analysis_cache_row(path, *probed, *analysis));
    }
  }
  return std::move(*analysis);
}

void register_analysis_commands(CommandRegistry& registry) {
  registry.add("analyze_track", CommandMode::Async, [](ArgReader& args) -> PreparedCall {
    std::string path;
    args.required("path", path);
    return [path](CallContext& context) -> CommandResult {
      // The flag is fetched when the call runs, not when its arguments are read, so it is the one
      // current at that moment.
      const core::CancellationFlag cancel = context.state->analysis_cancel.current();
      if (cancel.is_raised()) {
        return std::unexpected(std::string("Analysis cancelled"));
      }
      auto analysis = analyze_track(path, cancel, context.state->database.get());
      if (!analysis) {
        return std::unexpected(analysis.error());
      }
      return core::to_json(*analysis);
    };
  });
}

}  // namespace lumetra::backend
