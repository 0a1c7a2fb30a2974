// One in-memory record per table of the library database. Fields are the table's columns, with
// the same names and in the same order; nullable columns are optionals, 0/1 columns are bools.
// Times are whole seconds since 1970-01-01T00:00:00 UTC.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lumetra::cache {

// A row of `analysis_cache`: the measurement of one source file, keyed by `source_path` and
// looked up by (`normalized_path`, `mtime`, `file_size`) to tell whether the file changed.
struct CachedAnalysisRecord {
  std::string source_path;      // as the user interface passed it
  std::string normalized_path;  // its display form
  std::int64_t mtime = 0;       // file modification time, seconds
  std::int64_t file_size = 0;   // bytes
  std::string fingerprint;
  std::string container;
  std::string codec;
  double duration_seconds = 0.0;
  std::uint32_t sample_rate = 0;  // Hz
  std::uint16_t channels = 0;
  std::optional<std::uint16_t> bit_depth;
  std::optional<std::uint32_t> bitrate_bps;
  std::optional<std::string> title;
  std::optional<std::string> artist;
  std::optional<std::string> album;
  std::optional<std::uint16_t> bpm;  // whole beats per minute
  std::optional<std::string> initial_key;
  std::optional<std::string> label;
  std::optional<std::string> isrc;
  std::optional<std::string> catalog_number;
  std::optional<std::string> total_tracks;  // decimal text
  bool has_cover_art = false;
  // A measurement the analyzer did not make is NULL.
  std::optional<double> integrated_lufs;
  std::optional<double> short_term_max_lufs;
  std::optional<double> short_term_percentile_lufs;
  std::optional<double> representative_dj_lufs;
  std::optional<double> sample_peak_dbfs;
  std::optional<double> true_peak_dbtp;
  bool is_silent_or_insufficient = false;
  std::vector<std::string> warnings;  // stored as a compact JSON array
  std::int64_t analyzed_at_utc = 0;
  std::string analyzer_version;  // the analyzer that measured it; part of the lookup

  bool operator==(const CachedAnalysisRecord&) const = default;
};

// A row of `converted_outputs`: one processed copy that was written, keyed by `output_path`.
struct ConvertedOutputRecord {
  std::string output_path;
  std::string normalized_output_path;
  std::string source_path;
  std::string normalized_source_path;
  std::string source_fingerprint;
  std::string output_fingerprint;
  double target_lufs = 0.0;
  double ceiling_dbtp = 0.0;
  std::string mode;  // "PreserveDynamics" or "MatchTarget"
  double applied_gain_db = 0.0;
  std::optional<double> measured_output_lufs;
  std::optional<double> measured_output_dbtp;
  std::int64_t created_at_utc = 0;
  // The output's whole verification as the processing command answered it (JSON); absent in
  // rows written before it was kept.
  std::optional<std::string> verification_json;

  bool operator==(const ConvertedOutputRecord&) const = default;
};

// A row of `active_session_tracks`: one track of the saved library view.
struct ActiveSessionTrackRecord {
  std::string track_id;
  std::string source_path;
  std::string stage;
  bool selected = false;
  std::int32_t sort_order = 0;           // position in the view; the caller assigns it
  std::optional<std::string> plan_json;  // the track's processing plan as JSON
  std::int32_t plan_revision = 0;
  std::optional<std::string> error_message;
  std::optional<std::string> completed_output_path;
  std::int64_t updated_at_utc = 0;
  std::optional<std::string> track_mode;  // the track's own mode; absent: the batch's
  // {"collectionFile": …, "playlists": […]} of a track imported from DJ software.
  std::optional<std::string> dj_source_json;

  bool operator==(const ActiveSessionTrackRecord&) const = default;
};

// A row of `waveform_cache`: a waveform overview keyed by (`fingerprint`, `schema_version`).
struct CachedWaveformRecord {
  std::string fingerprint;
  std::uint32_t schema_version = 0;
  std::uint32_t sample_rate = 0;  // Hz
  std::uint16_t channels = 0;
  std::uint64_t decoded_frames = 0;  // stored as a signed 64-bit integer
  std::uint64_t frames_per_bin = 0;  // stored as a signed 64-bit integer
  std::string bins_json;             // compact JSON of the envelope's bins
  std::int64_t cached_at_utc = 0;

  bool operator==(const CachedWaveformRecord&) const = default;
};

}  // namespace lumetra::cache
