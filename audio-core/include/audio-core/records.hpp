// The records every subsystem exchanges and the page sends and receives as JSON.
// Plain values: they own their strings and lists and have no behaviour of their own.
// Units: loudness in LUFS, sample peak in dBFS, true peak in dBTP, gains in dB (all f64).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace lumetra::core {

inline constexpr const char* kAnalysisSchemaVersion = "1.0.0";
inline constexpr const char* kAlgorithmId = "itu-r-bs1770-4-dj-v1";
inline constexpr const char* kAppVersion = "1.4.1";
// Part of every cached measurement's key: a change to what the analysis says (its figures or its
// warnings) takes a new version, so measurements of an older analyzer are never served as current.
// 1.4.2: skipped (damaged) audio is reported. 1.4.3: mono is measured as dual mono (+3.01 dB).
inline constexpr const char* kAnalyzerVersion = "lumetra-analyzer 1.4.3";
inline constexpr const char* kProcessorVersion = "lumetra-processor 1.4.1";

// Declaration order is the numeric order.
enum class ProcessingMode { PreserveDynamics, MatchTarget };
enum class ProcessingPath { PcmRewrite, LosslessReencode, LossyFrameGain, LossyReencode };
enum class VerificationStatus { Passed, PassedWithWarnings, Failed };
enum class CheckStatus { Passed, PassedWithWarnings, Failed, NotChecked };

struct AnalysisResult {
  std::string schema_version = kAnalysisSchemaVersion;
  std::string algorithm_id = kAlgorithmId;
  std::string source_fingerprint;
  std::uint64_t analyzed_timestamp_utc = 0;
  std::optional<double> integrated_lufs;
  std::optional<double> short_term_max_lufs;
  std::optional<double> short_term_percentile_lufs;
  std::optional<double> representative_dj_lufs;
  std::optional<double> sample_peak_dbfs;
  std::optional<double> true_peak_dbtp;
  bool is_silent_or_insufficient = false;
  std::vector<std::string> warnings;
  // The bare version in the default record; a completed measurement says kAnalyzerVersion.
  std::string analyzer_version = kAppVersion;

  bool operator==(const AnalysisResult&) const = default;
};

// A default-constructed summary is the empty summary.
struct MetadataSummary {
  std::optional<std::string> title;
  std::optional<std::string> artist;
  std::optional<std::string> album;
  std::optional<std::string> album_artist;
  std::optional<std::string> genre;
  std::optional<std::int32_t> year;
  std::optional<std::uint32_t> track_number;
  std::optional<std::uint32_t> total_tracks;
  std::optional<std::uint32_t> disc_number;
  std::optional<std::string> comment;
  std::optional<std::string> key;
  std::optional<double> bpm;
  bool has_cover_art = false;
  std::optional<std::string> artwork_hash;
  bool has_existing_replay_gain = false;

  bool operator==(const MetadataSummary&) const = default;
};

struct SourceFile {
  std::string id;  // "file_" + the first 12 characters of the fingerprint
  std::filesystem::path path;
  std::string file_name;
  std::uint64_t file_size_bytes = 0;
  std::uint64_t modified_timestamp_utc = 0;
  std::string fingerprint;  // lower-case hex SHA-256 of the whole file
  std::string container;
  std::string codec;
  double duration_seconds = 0.0;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::optional<std::uint16_t> bit_depth;
  std::optional<std::uint64_t> bitrate_bps;
  MetadataSummary metadata_summary;
  std::optional<AnalysisResult> cached_analysis;

  bool operator==(const SourceFile&) const = default;
};

struct ProcessingPlan {
  std::string source_file_id;
  double target_lufs = 0.0;
  double true_peak_ceiling_dbtp = 0.0;
  ProcessingMode mode = ProcessingMode::PreserveDynamics;
  double requested_gain_db = 0.0;
  double gain_achievable_without_limiting_db = 0.0;
  double applied_gain_db = 0.0;
  double shortfall_db = 0.0;
  ProcessingPath selected_path = ProcessingPath::PcmRewrite;
  bool re_encoding_required = false;
  std::filesystem::path destination_path;
  double predicted_output_true_peak_dbtp = 0.0;
  std::vector<std::string> warnings;
  bool neutralize_replaygain = false;
  bool allow_frame_gain = false;
  // The gain that takes the measured true peak to the ceiling (dB): the most gain the track
  // takes without the limiter. Absent in plans made before it was recorded.
  std::optional<double> headroom_db;

  bool operator==(const ProcessingPlan&) const = default;
};

struct OutputVerification {
  std::string source_fingerprint;
  std::string output_fingerprint;
  std::string actual_processing_method;
  std::optional<double> output_integrated_lufs;
  std::optional<double> output_representative_dj_lufs;
  std::optional<double> output_sample_peak_dbfs;
  std::optional<double> output_true_peak_dbtp;
  // The output's inter-sample peak reconstructed at 16x (dBTP); the ceiling holds by it too.
  std::optional<double> output_fine_true_peak_dbtp;
  std::optional<double> target_difference_db;
  // Passes of the true-peak limiter over the source (its loudness iteration, over every write);
  // absent when the limiter did not run.
  std::optional<std::uint32_t> limiter_passes;
  bool peak_ceiling_compliant = false;
  bool metadata_verified = false;
  std::uint64_t sample_duration_source = 0;  // frames
  std::uint64_t sample_duration_output = 0;  // frames
  // The output's audio matches the source's frame for frame: same length, not shifted.
  bool sample_alignment_match = false;
  // How many frames the output's audio lies after the source's (negative: before), as the
  // alignment check found it; absent when the check found no window to compare.
  std::optional<std::int64_t> alignment_offset_frames;
  CheckStatus output_decodable = CheckStatus::NotChecked;
  CheckStatus frame_count_match = CheckStatus::NotChecked;
  CheckStatus metadata_preservation = CheckStatus::NotChecked;
  CheckStatus timing_alignment = CheckStatus::NotChecked;
  CheckStatus true_peak_compliant = CheckStatus::NotChecked;
  CheckStatus target_deviation_compliant = CheckStatus::NotChecked;
  VerificationStatus verification_status = VerificationStatus::Passed;
  std::vector<std::string> warnings;
  std::string engine_version = kProcessorVersion;

  bool operator==(const OutputVerification&) const = default;
};

}  // namespace lumetra::core
