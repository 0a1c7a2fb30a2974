/*
 * Turns a list of audit tracks into the text of a report, either indented JSON or CSV with one row
 * per track. Both forms read the stored plan and verification records through the same tolerant
 * helpers, which treat an absent record, a non-object and a missing field alike, and both take the
 * verdict from track_verdict(). They differ in how they show absence: JSON writes null, while CSV
 * uses a dash, "NotChecked" or an empty cell depending on the column. Numbers follow a script
 * engine's notation in both, by changing values in the JSON tree and by formatting text for the
 * CSV cells.
 */
#include "backend/cli_audit_report.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <regex>
#include <string_view>

#include "audio-core/text.hpp"
#include "backend/verdict.hpp"

namespace lumetra::backend::cli {

namespace {

// The key order of the window's audit file for the two nested records.
constexpr std::array<std::string_view, 15> kPlanKeys = {
    "sourceFileId",
    "targetLufs",
    "truePeakCeilingDbtp",
    "mode",
    "requestedGainDb",
    "gainAchievableWithoutLimitingDb",
    "appliedGainDb",
    "shortfallDb",
    "selectedPath",
    "reEncodingRequired",
    "destinationPath",
    "predictedOutputTruePeakDbtp",
    "warnings",
    "neutralizeReplaygain",
    "allowFrameGain",
};

// This table is also a filter: a field of the verification record that is not listed here does not
// reach the JSON report.
constexpr std::array<std::string_view, 25> kVerificationKeys = {
    "sourceFingerprint",
    "outputFingerprint",
    "actualProcessingMethod",
    "outputIntegratedLufs",
    "outputRepresentativeDjLufs",
    "outputSamplePeakDbfs",
    "outputTruePeakDbtp",
    "outputFineTruePeakDbtp",
    "targetDifferenceDb",
    "limiterPasses",
    "peakCeilingCompliant",
    "metadataVerified",
    "sampleDurationSource",
    "sampleDurationOutput",
    "sampleAlignmentMatch",
    "alignmentOffsetFrames",
    "outputDecodable",
    "frameCountMatch",
    "metadataPreservation",
    "timingAlignment",
    "truePeakCompliant",
    "targetDeviationCompliant",
    "verificationStatus",
    "warnings",
    "engineVersion",
};

// Shown in the CSV for a missing method or output fingerprint.
constexpr std::string_view kNoValue = "\u2014";
// Shown in the CSV for a check without a result, so that it cannot be mistaken for one that
// returned false.
constexpr std::string_view kNotChecked = "NotChecked";

// Rebuilds a record with exactly the listed keys in the listed order. Unlisted fields are dropped
// and missing ones become null: a plan holding only "mode" comes out with 15 keys, 14 of them
// null. A missing record gives a single null instead of an object full of them.
template <std::size_t N>
core::Json ordered(const std::optional<core::Json>& record,
                   const std::array<std::string_view, N>& keys) {
  if (!record || !record->is_object()) {
    return nullptr;
  }
  core::Json copy = core::Json::object();
  for (const std::string_view key : keys) {
    const auto found = record->find(std::string(key));
    copy[std::string(key)] = found != record->end() ? *found : core::Json(nullptr);
  }
  return copy;
}

// Whole floating-point numbers as integers, so that the file reads -11 where a script engine
// writes -11 (and not -11.0).
void whole_numbers_as_integers(core::Json& json) {
  // Walks arrays and objects in place down to the single values. -11.0 becomes the integer -11,
  // while -11.5 stays as it is.
  if (json.is_structured()) {
    for (auto& item : json) {
      whole_numbers_as_integers(item);
    }
  } else if (json.is_number_float()) {
    const double value = json.get<double>();
    // The bound lies just under 2^53 (about 9.007e15), up to which a double holds whole numbers
    // exactly; it also keeps the cast well inside the range of int64.
    if (std::isfinite(value) && std::trunc(value) == value && std::fabs(value) < 9.0e15) {
      json = static_cast<std::int64_t>(value);
    } else if (!std::isfinite(value)) {
      json = nullptr;
    }
  }
}

// A text field of a record, or nullopt when absent or empty.
std::optional<std::string> text_of(const std::optional<core::Json>& record, const char* key) {
  if (!record || !record->is_object()) {
    return std::nullopt;
  }
  const auto found = record->find(key);
  if (found == record->end() || !found->is_string() || found->get<std::string>().empty()) {
    return std::nullopt;
  }
  return found->get<std::string>();
}

core::Json field_of(const std::optional<core::Json>& record, const char* key) {
  if (!record || !record->is_object()) {
    return nullptr;
  }
  const auto found = record->find(key);
  return found != record->end() ? *found : core::Json(nullptr);
}

// The fingerprint recorded by the verification wins over the one the track itself carries; an
// empty text in either place counts as none.
std::optional<std::string> source_fingerprint_of(const AuditTrack& track) {
  if (auto recorded = text_of(track.verification, "sourceFingerprint")) {
    return recorded;
  }
  return track.fingerprint.empty() ? std::nullopt : std::optional(track.fingerprint);
}

// An empty error text means no error, so the JSON gets null and the CSV details can fall back to
// the warnings.
std::optional<std::string> error_of(const AuditTrack& track) {
  return track.error && !track.error->empty() ? track.error : std::nullopt;
}

core::Json or_json(std::optional<std::string> text, std::string_view fallback) {
  return text ? core::Json(*text) : core::Json(std::string(fallback));
}

core::Json optional_text(const std::optional<std::string>& text) {
  return text ? core::Json(*text) : core::Json(nullptr);
}

// The error is passed as a view of a temporary string that lives until the call returns. Verdict
// keeps its texts in strings of its own.
Verdict verdict_of(const AuditTrack& track) {
  return track_verdict(track.stage, track.plan, track.verification, track.error.value_or(""));
}

core::Json texts_of(const std::vector<Finding>& lines) {
  core::Json texts = core::Json::array();
  for (const Finding& line : lines) {
    texts.push_back(line.text);
  }
  return texts;
}

}  // namespace

// Writes a double with the fewest digits that read back as the same value, laid out as JavaScript
// prints numbers. It splits the scientific form into digits and exponent, then places the decimal
// point itself: -12.5 gives digits "125" and exponent 1, so n is 2 and the result is "-12.5".
// Non-finite values give an empty text.
std::string script_number_text(double value) {
  if (!std::isfinite(value)) {
    return "";
  }
  // Catches negative zero as well, which would otherwise come out with a minus sign.
  if (value == 0.0) {
    return "0";
  }
  std::array<char, 64> buffer{};
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), std::fabs(value),
                                    std::chars_format::scientific);
  const std::string_view text(buffer.data(), result.ptr);
  const auto e = text.find('e');
  std::string digits;
  for (const char c : text.substr(0, e)) {
    if (c != '.') {
      digits += c;
    }
  }
  const int exponent = std::atoi(std::string(text.substr(e + 1)).c_str());
  const int k = static_cast<int>(digits.size());
  const int n = exponent + 1;  // the decimal point's place after the first n digits
  std::string out = value < 0 ? "-" : "";
  // Whole numbers, padded with zeros up to the point: 1500 has digits "15" and n = 4, so two zeros
  // follow.
  if (k <= n && n <= 21) {
    out += digits + std::string(static_cast<std::size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out += digits.substr(0, static_cast<std::size_t>(n)) + "." +
           digits.substr(static_cast<std::size_t>(n));
  } else if (-6 < n && n <= 0) {
    // Small fractions: 0.05 has the digit "5" and n = -1, so one zero goes between the point and
    // the digit.
    out += "0." + std::string(static_cast<std::size_t>(-n), '0') + digits;
  } else {
    // Very large and very small values keep an exponent, written without leading zeros: 1e21 has n
    // = 22 and gives "1e+21", 1.5e-7 has n = -6 and gives "1.5e-7".
    out += digits.substr(0, 1);
    if (k > 1) {
      out += "." + digits.substr(1);
    }
    out += (n - 1 >= 0 ? "e+" : "e-") + std::to_string(std::abs(n - 1));
  }
  return out;
}

// Makes one CSV cell in a fixed order: convert to text, trim, guard against formulas, then quote.
// Trimming first means a leading space cannot hide a "=" from the guard, and quoting last puts the
// added apostrophe inside the quotes: =1,2 becomes "'=1,2".
std::string csv_cell(const core::Json& value) {
  std::string text;
  if (value.is_null()) {
    return "";
  }
  if (value.is_number_float()) {
    text = script_number_text(value.get<double>());
  } else if (value.is_number()) {
    text = script_number_text(value.get<double>());
  } else if (value.is_boolean()) {
    text = value.get<bool>() ? "true" : "false";
  } else if (value.is_string()) {
    text = std::string(core::trim_ascii_space(value.get<std::string>()));
  } else {
    // An array or object is written as its JSON text; the commas and quotes in it are taken care
    // of by the quoting below.
    text = std::string(core::trim_ascii_space(core::to_json_text(value)));
  }
  if (text.empty()) {
    return "";
  }
  // Lets real numbers through the guard below, since a loudness such as -11.2 also starts with a
  // sign. "-1+2" does not match as a whole and gets the apostrophe. Being static, the pattern is
  // compiled only once.
  static const std::regex kPlainNumber(R"(^[+-]?(?:\d+(?:\.\d+)?|\.\d+)(?:[eE][+-]?\d+)?$)");
  if ((text[0] == '=' || text[0] == '+' || text[0] == '-' || text[0] == '@') &&
      !std::regex_match(text, kPlainNumber)) {
    text = "'" + text;
  }
  // The separators of both kinds of spreadsheet (a semicolon-separated one would split
  // `x;=1+1` and run its second half as a formula), quotes and line breaks.
  if (text.find_first_of(",;\"\n\r") != std::string::npos) {
    // A quote inside a quoted cell is doubled, so a"b becomes "a""b".
    std::string quoted = "\"";
    for (const char c : text) {
      quoted += c;
      if (c == '"') {
        quoted += '"';
      }
    }
    text = quoted + "\"";
  }
  return text;
}

// Builds an array with one object per track, in the order given; an empty list gives "[]".
std::string audit_report_json(const std::vector<AuditTrack>& tracks) {
  core::Json entries = core::Json::array();
  for (const AuditTrack& track : tracks) {
    entries.push_back(core::Json{
        {"id", track.id},
        {"fileName", track.file_name},
        {"path", track.path},
        {"sourceFingerprint", optional_text(source_fingerprint_of(track))},
        {"stage", track.stage},
        {"error", optional_text(error_of(track))},
        {"plan", ordered(track.plan, kPlanKeys)},
        {"verification", ordered(track.verification, kVerificationKeys)},
    });
    // Worked out from the track's own records, not from the filtered copies in the entry, and
    // added last so that it follows the other keys.
    const Verdict verdict = verdict_of(track);
    entries.back()["verdict"] = core::Json{
        {"kind", verdict.kind},
        {"label", verdict.label},
        {"reason", verdict.reason ? core::Json(verdict.reason->text) : core::Json(nullptr)},
        {"warnings", texts_of(verdict.warnings)},
        {"notes", texts_of(verdict.notes)}};
  }
  // Runs once over the finished tree, so that numbers nested in the plan and verification records
  // are converted too.
  whole_numbers_as_integers(entries);
  return entries.dump(2);
}

std::string audit_report_csv(const std::vector<AuditTrack>& tracks) {
  std::string text =
      "FileName,SourcePath,Stage,Method,SourceFingerprint,OutputFingerprint,"
      "OutputIntegratedLUFS,OutputRepresentativeLUFS,OutputTruePeakDBTP,TargetDiffDB,Decodable,"
      "FrameCountMatch,MetadataPreservation,TimingAlignment,AlignmentOffsetFrames,"
      "TruePeakCompliant,"
      "Status,Details,"
      "Verdict,VerdictReason\n";
  for (const AuditTrack& track : tracks) {
    const auto& v = track.verification;
    // Replaces only an absent or null result; a recorded false stays false.
    const auto check = [&v](const char* key) {
      const core::Json value = field_of(v, key);
      return value.is_null() ? core::Json(std::string(kNotChecked)) : value;
    };
    // The processing error takes precedence; only without one are the verification warnings
    // joined, "a" and "b" giving "a; b". With neither, the cell stays empty.
    std::optional<std::string> details = error_of(track);
    if (!details) {
      const core::Json warnings = field_of(v, "warnings");
      if (warnings.is_array() && !warnings.empty()) {
        std::string joined;
        for (const core::Json& warning : warnings) {
          joined += (joined.empty() ? "" : "; ") +
                    (warning.is_string() ? warning.get<std::string>() : warning.dump());
        }
        details = joined;
      }
    }
    // Prefers the method actually used and falls back to the path the plan selected, as for a
    // track that has no verification record.
    std::optional<std::string> method = text_of(v, "actualProcessingMethod");
    if (!method) {
      method = text_of(track.plan, "selectedPath");
    }
    const core::Json status = field_of(v, "verificationStatus");
    const Verdict verdict = verdict_of(track);
    // The order must match the header line above, 20 columns in both; nothing but position ties a
    // value to its column. Absent measurements stay null and become empty cells, and a missing
    // verification status is replaced by the track's stage.
    const std::vector<core::Json> values = {
        track.file_name,
        track.path,
        track.stage,
        or_json(method, kNoValue),
        optional_text(source_fingerprint_of(track)),
        or_json(text_of(v, "outputFingerprint"), kNoValue),
        field_of(v, "outputIntegratedLufs"),
        field_of(v, "outputRepresentativeDjLufs"),
        field_of(v, "outputTruePeakDbtp"),
        field_of(v, "targetDifferenceDb"),
        check("outputDecodable"),
        check("frameCountMatch"),
        check("metadataPreservation"),
        check("timingAlignment"),
        field_of(v, "alignmentOffsetFrames"),
        check("truePeakCompliant"),
        status.is_null() ? core::Json(track.stage) : status,
        optional_text(details),
        verdict.label,
        verdict.reason ? core::Json(verdict.reason->text) : core::Json(nullptr),
    };
    for (std::size_t i = 0; i < values.size(); ++i) {
      text += (i == 0 ? "" : ",") + csv_cell(values[i]);
    }
    text += "\n";
  }
  return text;
}

}  // namespace lumetra::backend::cli
