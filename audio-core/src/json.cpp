/*
 * Turns the records into JSON and back. Incoming text passes through parse_json, which refuses
 * repeated keys, and the read_json overloads then fill a record through ObjectReader, handing back
 * an error or nothing. Outgoing records become a Json value in to_json, which to_json_text writes
 * as text. Records that hold a path can fail on the way out, because JSON text must be UTF-8, so
 * their to_json returns an expected. The enum name tables serve both directions.
 */
#include "audio-core/json.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <unordered_set>

#include "audio-core/text.hpp"

namespace lumetra::core {
namespace {

// Thrown by the key check inside the parser to abandon the parse, and caught in parse_json, so it
// does not reach callers. It is unrelated to Json::exception and needs its own handler.
struct DuplicateKey {
  std::string key;
};

// The four tables are indexed by the enumerator's number, so their order must match the
// declarations in records.hpp: MatchTarget is 1 and its name stands at index 1. Inserting an
// enumerator without its name at the same place shifts every later name, for reading and writing
// alike.
constexpr std::array<std::string_view, 2> kModeNames = {"PreserveDynamics", "MatchTarget"};
constexpr std::array<std::string_view, 4> kPathNames = {"PcmRewrite", "LosslessReencode",
                                                        "LossyFrameGain", "LossyReencode"};
constexpr std::array<std::string_view, 3> kVerificationNames = {"Passed", "PassedWithWarnings",
                                                                "Failed"};
constexpr std::array<std::string_view, 4> kCheckNames = {"Passed", "PassedWithWarnings", "Failed",
                                                         "NotChecked"};

// Finds the text in the table and turns its index into the enumerator: "LossyFrameGain" is found
// at index 2 and gives ProcessingPath::LossyFrameGain. The match is exact, including letter case,
// and `out` stays as it was on an error.
template <class Enum, std::size_t N>
std::optional<JsonError> read_enum(const Json& json, Enum& out,
                                   const std::array<std::string_view, N>& names) {
  if (!json.is_string()) {
    return invalid_type(json, "a variant name");
  }
  const auto& text = json.get_ref<const std::string&>();
  for (std::size_t i = 0; i < N; ++i) {
    if (text == names[i]) {
      out = static_cast<Enum>(i);
      return std::nullopt;
    }
  }
  return unknown_variant(text, names);
}

template <class Int>
std::optional<JsonError> read_integer(const Json& json, Int& out, std::string_view type_name) {
  using Limits = std::numeric_limits<Int>;
  // This test must come first: is_number_integer is also true for unsigned values, and one above
  // the signed 64-bit range would turn negative if it were read as int64.
  if (json.is_number_unsigned()) {
    const auto value = json.get<std::uint64_t>();
    // For u16 the limit is 65535: 65535 passes and 65536 is refused. The limit is never negative,
    // so widening it to 64 unsigned bits keeps its value.
    if (value > static_cast<std::uint64_t>(Limits::max())) {
      return JsonError{fmt::format("invalid value: integer `{}`, expected {}", value, type_name)};
    }
    out = static_cast<Int>(value);
    return std::nullopt;
  }
  if (json.is_number_integer()) {
    const auto value = json.get<std::int64_t>();
    // For the unsigned types the minimum is 0, so -1 is refused here. The maximum is compared as
    // unsigned, and only for positive values, because the largest u64 cast to int64 would become
    // -1 and make every positive value look too large.
    if (value < static_cast<std::int64_t>(Limits::min()) ||
        (value > 0 &&
         static_cast<std::uint64_t>(value) > static_cast<std::uint64_t>(Limits::max()))) {
      return JsonError{fmt::format("invalid value: integer `{}`, expected {}", value, type_name)};
    }
    out = static_cast<Int>(value);
    return std::nullopt;
  }
  return invalid_type(json, type_name);
}

// Starts from an explicit array so that an empty list is written as [] and not as null, which is
// what a default Json value would give.
Json strings_to_json(const std::vector<std::string>& values) {
  Json array = Json::array();
  for (const auto& value : values) {
    array.push_back(value);
  }
  return array;
}

// Appends compact text, without spaces or line breaks between tokens. Objects and arrays are
// walked here instead of being passed to dump, so that floating-point numbers at any depth reach
// the number_float case below. The recursion goes as deep as the value is nested.
void append_json_text(std::string& out, const Json& json) {
  switch (json.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, value] : json.items()) {
        if (!first) {
          out += ',';
        }
        first = false;
        // The key goes through a Json string so that dump adds the quotes and escapes what needs
        // escaping.
        out += Json(key).dump();
        out += ':';
        append_json_text(out, value);
      }
      out += '}';
      break;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const Json& value : json) {
        if (!first) {
          out += ',';
        }
        first = false;
        append_json_text(out, value);
      }
      out += ']';
      break;
    }
    case Json::value_t::number_float: {
      const double value = json.get<double>();
      // JSON has no notation for infinity or not a number. The null written instead does not read
      // back into a plain double: read_json for double refuses it.
      if (!std::isfinite(value)) {
        out += "null";
        break;
      }
      // Without a format argument to_chars gives the shortest text that reads back as the same
      // double. That takes at most 24 characters, so the buffer has room.
      std::array<char, 32> buffer{};
      const auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
      const std::string_view text(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
      out += text;
      // Keeps a floating-point number recognisable as one: -14.0 comes out of to_chars as "-14"
      // and is written as "-14.0", which parses as a float again. Text with an exponent, such as
      // "1e+30", already does and is left alone.
      if (text.find_first_of(".e") == std::string_view::npos) {
        out += ".0";
      }
      break;
    }
    // Strings, booleans, integers and null contain no floating-point numbers, so the library's own
    // text serves.
    default:
      out += json.dump();
      break;
  }
}

}  // namespace

std::string to_json_text(const Json& json) {
  std::string out;
  append_json_text(out, json);
  return out;
}

// Parses the whole text and reports failures as an error value. The library alone accepts a key
// that occurs twice in one object, so a callback watches the keys as they arrive.
// {"a":1,"b":{"a":2}} passes because the two "a" belong to different objects; {"a":1,"a":2} fails
// with "duplicate field `a`".
std::expected<Json, JsonError> parse_json(std::string_view text) {
  // One set of seen keys per open object, innermost last.
  std::vector<std::unordered_set<std::string>> open_objects;
  // Called by the parser during the parse. Objects open and close in nested order, so the last set
  // in the vector is that of the object whose keys are being read.
  const Json::parser_callback_t check_keys = [&](int /*depth*/, Json::parse_event_t event,
                                                 Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!open_objects.empty()) {
          // Back to the enclosing object, whose earlier keys are still in its set.
          open_objects.pop_back();
        }
        break;
      case Json::parse_event_t::key: {
        const auto& key = parsed.get_ref<const std::string&>();
        // insert reports false in `second` when the key is already in the set of this object.
        if (!open_objects.empty() && !open_objects.back().insert(key).second) {
          throw DuplicateKey{key};
        }
        break;
      }
      default:
        break;
    }
    // False would tell the parser to drop the value; the callback only checks and keeps
    // everything.
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), check_keys);
  } catch (const DuplicateKey& duplicate) {
    return std::unexpected(JsonError{fmt::format("duplicate field `{}`", duplicate.key)});
  } catch (const Json::exception& error) {
    // Syntax errors, including empty text, arrive here with the library's own message.
    return std::unexpected(JsonError{error.what()});
  }
}

// A path is a string of bytes that need not be UTF-8, while dump throws on a string that is not.
// Checking here gives the caller an error value before any JSON is built. The path is refused
// rather than repaired with utf8_lossy, since a changed path would no longer name the same file.
std::expected<std::string, JsonError> path_to_json_text(const std::filesystem::path& path) {
  if (!is_valid_utf8(path.native())) {
    return std::unexpected(JsonError{"path contains invalid UTF-8 characters"});
  }
  return path.native();
}

// The view points into a constant table and stays valid for the whole run. at() throws
// std::out_of_range for a number outside the table, which a cast could produce; the same holds for
// the three overloads below.
std::string_view enum_name(ProcessingMode value) {
  return kModeNames.at(static_cast<int>(value));
}
std::string_view enum_name(ProcessingPath value) {
  return kPathNames.at(static_cast<int>(value));
}
std::string_view enum_name(VerificationStatus value) {
  return kVerificationNames.at(static_cast<int>(value));
}
std::string_view enum_name(CheckStatus value) {
  return kCheckNames.at(static_cast<int>(value));
}

// ---- writing ----

Json to_json(const AnalysisResult& v) {
  // A brace list whose entries are all pairs starting with a string becomes a JSON object; one
  // entry of another shape would turn the whole list into an array. The keys must stay the same as
  // those in read_json for this record, or written records no longer read back.
  return Json{
      {"schemaVersion", v.schema_version},
      {"algorithmId", v.algorithm_id},
      {"sourceFingerprint", v.source_fingerprint},
      {"analyzedTimestampUtc", v.analyzed_timestamp_utc},
      {"integratedLufs", optional_to_json(v.integrated_lufs)},
      {"shortTermMaxLufs", optional_to_json(v.short_term_max_lufs)},
      {"shortTermPercentileLufs", optional_to_json(v.short_term_percentile_lufs)},
      {"representativeDjLufs", optional_to_json(v.representative_dj_lufs)},
      {"samplePeakDbfs", optional_to_json(v.sample_peak_dbfs)},
      {"truePeakDbtp", optional_to_json(v.true_peak_dbtp)},
      {"isSilentOrInsufficient", v.is_silent_or_insufficient},
      {"warnings", strings_to_json(v.warnings)},
      {"analyzerVersion", v.analyzer_version},
  };
}

// The two flags are plain booleans, and the reader requires both; the other keys come from
// optional fields.
Json to_json(const MetadataSummary& v) {
  return Json{
      {"title", optional_to_json(v.title)},
      {"artist", optional_to_json(v.artist)},
      {"album", optional_to_json(v.album)},
      {"albumArtist", optional_to_json(v.album_artist)},
      {"genre", optional_to_json(v.genre)},
      {"year", optional_to_json(v.year)},
      {"trackNumber", optional_to_json(v.track_number)},
      {"totalTracks", optional_to_json(v.total_tracks)},
      {"discNumber", optional_to_json(v.disc_number)},
      {"comment", optional_to_json(v.comment)},
      {"key", optional_to_json(v.key)},
      {"bpm", optional_to_json(v.bpm)},
      {"hasCoverArt", v.has_cover_art},
      {"artworkHash", optional_to_json(v.artwork_hash)},
      {"hasExistingReplayGain", v.has_existing_replay_gain},
  };
}

// Fails only on a path that is not UTF-8, and checks that before building the object, so no
// partial record is returned. An absent cached analysis is written as an explicit null.
std::expected<Json, JsonError> to_json(const SourceFile& v) {
  auto path = path_to_json_text(v.path);
  if (!path) {
    return std::unexpected(path.error());
  }
  return Json{
      {"id", v.id},
      {"path", *path},
      {"fileName", v.file_name},
      {"fileSizeBytes", v.file_size_bytes},
      {"modifiedTimestampUtc", v.modified_timestamp_utc},
      {"fingerprint", v.fingerprint},
      {"container", v.container},
      {"codec", v.codec},
      {"durationSeconds", v.duration_seconds},
      {"sampleRate", v.sample_rate},
      {"channels", v.channels},
      {"bitDepth", optional_to_json(v.bit_depth)},
      {"bitrateBps", optional_to_json(v.bitrate_bps)},
      {"metadataSummary", to_json(v.metadata_summary)},
      {"cachedAnalysis", v.cached_analysis ? to_json(*v.cached_analysis) : Json(nullptr)},
  };
}

// Fails like the SourceFile overload, here on the destination path. The mode and the selected path
// are written by name, so the numbers behind the enumerators are not part of the JSON.
std::expected<Json, JsonError> to_json(const ProcessingPlan& v) {
  auto destination = path_to_json_text(v.destination_path);
  if (!destination) {
    return std::unexpected(destination.error());
  }
  return Json{
      {"sourceFileId", v.source_file_id},
      {"targetLufs", v.target_lufs},
      {"truePeakCeilingDbtp", v.true_peak_ceiling_dbtp},
      {"mode", enum_name(v.mode)},
      {"requestedGainDb", v.requested_gain_db},
      {"gainAchievableWithoutLimitingDb", v.gain_achievable_without_limiting_db},
      {"appliedGainDb", v.applied_gain_db},
      {"shortfallDb", v.shortfall_db},
      {"selectedPath", enum_name(v.selected_path)},
      {"reEncodingRequired", v.re_encoding_required},
      {"destinationPath", *destination},
      {"predictedOutputTruePeakDbtp", v.predicted_output_true_peak_dbtp},
      {"warnings", strings_to_json(v.warnings)},
      {"neutralizeReplaygain", v.neutralize_replaygain},
      {"allowFrameGain", v.allow_frame_gain},
      {"headroomDb", optional_to_json(v.headroom_db)},
  };
}

// Holds no path, so unlike the two overloads above it returns the Json value directly.
Json to_json(const OutputVerification& v) {
  return Json{
      {"sourceFingerprint", v.source_fingerprint},
      {"outputFingerprint", v.output_fingerprint},
      {"actualProcessingMethod", v.actual_processing_method},
      {"outputIntegratedLufs", optional_to_json(v.output_integrated_lufs)},
      {"outputRepresentativeDjLufs", optional_to_json(v.output_representative_dj_lufs)},
      {"outputSamplePeakDbfs", optional_to_json(v.output_sample_peak_dbfs)},
      {"outputTruePeakDbtp", optional_to_json(v.output_true_peak_dbtp)},
      {"outputFineTruePeakDbtp", optional_to_json(v.output_fine_true_peak_dbtp)},
      {"targetDifferenceDb", optional_to_json(v.target_difference_db)},
      {"limiterPasses", optional_to_json(v.limiter_passes)},
      {"peakCeilingCompliant", v.peak_ceiling_compliant},
      {"metadataVerified", v.metadata_verified},
      {"sampleDurationSource", v.sample_duration_source},
      {"sampleDurationOutput", v.sample_duration_output},
      {"sampleAlignmentMatch", v.sample_alignment_match},
      {"alignmentOffsetFrames", optional_to_json(v.alignment_offset_frames)},
      {"outputDecodable", enum_name(v.output_decodable)},
      {"frameCountMatch", enum_name(v.frame_count_match)},
      {"metadataPreservation", enum_name(v.metadata_preservation)},
      {"timingAlignment", enum_name(v.timing_alignment)},
      {"truePeakCompliant", enum_name(v.true_peak_compliant)},
      {"targetDeviationCompliant", enum_name(v.target_deviation_compliant)},
      {"verificationStatus", enum_name(v.verification_status)},
      {"warnings", strings_to_json(v.warnings)},
      {"engineVersion", v.engine_version},
  };
}

// ---- reading ----

std::string describe_json_value(const Json& json) {
  // Describes the value found, for error messages. Scalars are quoted with their content, while
  // arrays and objects are only named, which keeps a message short however large the input is.
  switch (json.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", json.get<bool>());
    case Json::value_t::string:
      // dump supplies the double quotes and the escapes, so the text abc appears as: string "abc".
      return fmt::format("string {}", json.dump());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", json.dump());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", json.get<double>());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

// For the value true where a u16 is wanted the message reads "invalid type: boolean `true`,
// expected u16".
JsonError invalid_type(const Json& json, std::string_view expected) {
  return JsonError{
      fmt::format("invalid type: {}, expected {}", describe_json_value(json), expected)};
}

// Lists the accepted names in table order. The text "Fast" read as a ProcessingMode gives "unknown
// variant `Fast`, expected one of `PreserveDynamics`, `MatchTarget`".
JsonError unknown_variant(std::string_view value, std::span<const std::string_view> names) {
  std::string message = fmt::format("unknown variant `{}`, expected one of ", value);
  for (std::size_t i = 0; i < names.size(); ++i) {
    message += fmt::format("{}`{}`", i == 0 ? "" : ", ", names[i]);
  }
  return JsonError{std::move(message)};
}

// The convention of all read_json overloads: an empty result means success. The overloads for
// single values write `out` only then.
std::optional<JsonError> read_json(const Json& json, std::string& out) {
  if (!json.is_string()) {
    return invalid_type(json, "a string");
  }
  out = json.get<std::string>();
  return std::nullopt;
}

std::optional<JsonError> read_json(const Json& json, bool& out) {
  if (!json.is_boolean()) {
    return invalid_type(json, "a boolean");
  }
  out = json.get<bool>();
  return std::nullopt;
}

std::optional<JsonError> read_json(const Json& json, double& out) {
  // Integers count as numbers too, so a target given as -14 reads as -14.0.
  if (!json.is_number()) {
    return invalid_type(json, "f64");
  }
  out = json.get<double>();
  return std::nullopt;
}

// The last argument of these five overloads only names the type in messages; the range comes from
// the type of `out`. 70000 read as u16 gives "invalid value: integer `70000`, expected u16".
std::optional<JsonError> read_json(const Json& json, std::uint16_t& out) {
  return read_integer(json, out, "u16");
}
std::optional<JsonError> read_json(const Json& json, std::uint32_t& out) {
  return read_integer(json, out, "u32");
}
std::optional<JsonError> read_json(const Json& json, std::uint64_t& out) {
  return read_integer(json, out, "u64");
}
std::optional<JsonError> read_json(const Json& json, std::int32_t& out) {
  return read_integer(json, out, "i32");
}
std::optional<JsonError> read_json(const Json& json, std::int64_t& out) {
  return read_integer(json, out, "i64");
}

// Takes the text as it stands: whether the path exists, or is absolute, is not looked at.
std::optional<JsonError> read_json(const Json& json, std::filesystem::path& out) {
  if (!json.is_string()) {
    return invalid_type(json, "path string");
  }
  out = std::filesystem::path(json.get<std::string>());
  return std::nullopt;
}

// Each enum reads from the table that enum_name writes from, so a written name reads back as the
// same enumerator.
std::optional<JsonError> read_json(const Json& json, ProcessingMode& out) {
  return read_enum(json, out, kModeNames);
}
std::optional<JsonError> read_json(const Json& json, ProcessingPath& out) {
  return read_enum(json, out, kPathNames);
}
std::optional<JsonError> read_json(const Json& json, VerificationStatus& out) {
  return read_enum(json, out, kVerificationNames);
}
std::optional<JsonError> read_json(const Json& json, CheckStatus& out) {
  return read_enum(json, out, kCheckNames);
}

// The record readers fill `out` field by field, so after an error it may hold a mix of new and old
// values and must not be used. Here the six measured figures may be absent, as for a silent track.
// The version strings are taken as they are and not compared with the constants in records.hpp.
std::optional<JsonError> read_json(const Json& json, AnalysisResult& out) {
  ObjectReader r(json, "struct AnalysisResult");
  r.required("schemaVersion", out.schema_version)
      .required("algorithmId", out.algorithm_id)
      .required("sourceFingerprint", out.source_fingerprint)
      .required("analyzedTimestampUtc", out.analyzed_timestamp_utc)
      .optional("integratedLufs", out.integrated_lufs)
      .optional("shortTermMaxLufs", out.short_term_max_lufs)
      .optional("shortTermPercentileLufs", out.short_term_percentile_lufs)
      .optional("representativeDjLufs", out.representative_dj_lufs)
      .optional("samplePeakDbfs", out.sample_peak_dbfs)
      .optional("truePeakDbtp", out.true_peak_dbtp)
      .required("isSilentOrInsufficient", out.is_silent_or_insufficient)
      .required("warnings", out.warnings)
      .required("analyzerVersion", out.analyzer_version);
  return r.error();
}

// Tags may be missing from a file, so only the two flags are required.
std::optional<JsonError> read_json(const Json& json, MetadataSummary& out) {
  ObjectReader r(json, "struct MetadataSummary");
  r.optional("title", out.title)
      .optional("artist", out.artist)
      .optional("album", out.album)
      .optional("albumArtist", out.album_artist)
      .optional("genre", out.genre)
      .optional("year", out.year)
      .optional("trackNumber", out.track_number)
      .optional("totalTracks", out.total_tracks)
      .optional("discNumber", out.disc_number)
      .optional("comment", out.comment)
      .optional("key", out.key)
      .optional("bpm", out.bpm)
      .required("hasCoverArt", out.has_cover_art)
      .optional("artworkHash", out.artwork_hash)
      .required("hasExistingReplayGain", out.has_existing_replay_gain);
  return r.error();
}

// The nested metadata and analysis are records of their own, with the required fields of their own
// readers: a cached analysis without "warnings" makes the whole source file fail.
std::optional<JsonError> read_json(const Json& json, SourceFile& out) {
  ObjectReader r(json, "struct SourceFile");
  r.required("id", out.id)
      .required("path", out.path)
      .required("fileName", out.file_name)
      .required("fileSizeBytes", out.file_size_bytes)
      .required("modifiedTimestampUtc", out.modified_timestamp_utc)
      .required("fingerprint", out.fingerprint)
      .required("container", out.container)
      .required("codec", out.codec)
      .required("durationSeconds", out.duration_seconds)
      .required("sampleRate", out.sample_rate)
      .required("channels", out.channels)
      .optional("bitDepth", out.bit_depth)
      .optional("bitrateBps", out.bitrate_bps)
      .required("metadataSummary", out.metadata_summary)
      .optional("cachedAnalysis", out.cached_analysis);
  return r.error();
}

// The figures are read as given; nothing is recalculated or compared with the settings. Plans
// without the two flags or the headroom are still accepted here. The reader of BatchLevelItem is
// stricter and refuses a PreserveDynamics plan without headroom, because the common level is
// worked out from it.
std::optional<JsonError> read_json(const Json& json, ProcessingPlan& out) {
  ObjectReader r(json, "struct ProcessingPlan");
  r.required("sourceFileId", out.source_file_id)
      .required("targetLufs", out.target_lufs)
      .required("truePeakCeilingDbtp", out.true_peak_ceiling_dbtp)
      .required("mode", out.mode)
      .required("requestedGainDb", out.requested_gain_db)
      .required("gainAchievableWithoutLimitingDb", out.gain_achievable_without_limiting_db)
      .required("appliedGainDb", out.applied_gain_db)
      .required("shortfallDb", out.shortfall_db)
      .required("selectedPath", out.selected_path)
      .required("reEncodingRequired", out.re_encoding_required)
      .required("destinationPath", out.destination_path)
      .required("predictedOutputTruePeakDbtp", out.predicted_output_true_peak_dbtp)
      .required("warnings", out.warnings)
      .or_default("neutralizeReplaygain", out.neutralize_replaygain)
      .or_default("allowFrameGain", out.allow_frame_gain)
      .optional("headroomDb", out.headroom_db);
  return r.error();
}

// The six check results are required, so a check that did not run has to say "NotChecked" instead
// of being left out. The overall status has no such name and refuses it.
std::optional<JsonError> read_json(const Json& json, OutputVerification& out) {
  ObjectReader r(json, "struct OutputVerification");
  r.required("sourceFingerprint", out.source_fingerprint)
      .required("outputFingerprint", out.output_fingerprint)
      .required("actualProcessingMethod", out.actual_processing_method)
      .optional("outputIntegratedLufs", out.output_integrated_lufs)
      .optional("outputRepresentativeDjLufs", out.output_representative_dj_lufs)
      .optional("outputSamplePeakDbfs", out.output_sample_peak_dbfs)
      .optional("outputTruePeakDbtp", out.output_true_peak_dbtp)
      .optional("outputFineTruePeakDbtp", out.output_fine_true_peak_dbtp)
      .optional("targetDifferenceDb", out.target_difference_db)
      .optional("limiterPasses", out.limiter_passes)
      .required("peakCeilingCompliant", out.peak_ceiling_compliant)
      .required("metadataVerified", out.metadata_verified)
      .required("sampleDurationSource", out.sample_duration_source)
      .required("sampleDurationOutput", out.sample_duration_output)
      .required("sampleAlignmentMatch", out.sample_alignment_match)
      .optional("alignmentOffsetFrames", out.alignment_offset_frames)
      .required("outputDecodable", out.output_decodable)
      .required("frameCountMatch", out.frame_count_match)
      .required("metadataPreservation", out.metadata_preservation)
      .required("timingAlignment", out.timing_alignment)
      .required("truePeakCompliant", out.true_peak_compliant)
      .required("targetDeviationCompliant", out.target_deviation_compliant)
      .required("verificationStatus", out.verification_status)
      .required("warnings", out.warnings)
      .required("engineVersion", out.engine_version);
  return r.error();
}

// ---- ObjectReader ----

ObjectReader::ObjectReader(const Json& json, std::string_view type_description) {
  if (json.is_object()) {
    // Keeps a pointer, not a copy, so the JSON value must outlive the reader.
    object_ = &json;
  } else {
    // The description appears only in this message, for example "invalid type: null, expected
    // struct SourceFile".
    error_ = invalid_type(json, type_description);
  }
}

// Needs a reader built from an object, since object_ is used without a test. The result points
// into the JSON value being read. It is null only when the key is absent; a key whose value is
// JSON null gives a pointer to that value, so the two cases can be told apart.
const Json* ObjectReader::find(std::string_view key) const {
  const auto it = object_->find(key);
  return it == object_->end() ? nullptr : &*it;
}

// The same wording as the headroom error in read_json for BatchLevelItem, so a missing key reads
// alike wherever it is found.
JsonError ObjectReader::missing_field(std::string_view key) {
  return JsonError{fmt::format("missing field `{}`", key)};
}

}  // namespace lumetra::core
