/*
 * Pins down the JSON form of the stored records: key names and order, nulls, version texts, error
 * messages and the way numbers are written. Fixture functions build one filled record of each
 * kind; the tests write it, sometimes edit the JSON, and read it back. Writing a source file or a
 * plan can fail because of its path, so those results are dereferenced, while an analysis or a
 * verification yields its JSON directly. The reading tests share one pattern: a table of single
 * edits, each applied to a fresh valid record, with the exact message expected or an empty text
 * for success. The last tests cover the text layer beneath the records.
 */
#include "audio-core/json.hpp"

#include <gtest/gtest.h>

#include <array>
#include <charconv>
#include <cmath>
#include <functional>
#include <random>

namespace lumetra::core {
namespace {

// Sets the six measurements that a default record writes as null, so a field lost on the way shows
// up as a difference in the round trip.
AnalysisResult measured_analysis() {
  AnalysisResult a;
  a.source_fingerprint = std::string(64, 'a');
  a.analyzed_timestamp_utc = 1765000000;
  a.integrated_lufs = -9.5;
  a.short_term_max_lufs = -6.25;
  a.short_term_percentile_lufs = -8.0;
  a.representative_dj_lufs = -8.0;
  a.sample_peak_dbfs = -0.1;
  a.true_peak_dbtp = 0.35;
  a.warnings = {"INTER_SAMPLE_PEAKS_DETECTED", "ALL_BLOCKS_BELOW_ABSOLUTE_GATE"};
  a.analyzer_version = kAnalyzerVersion;
  return a;
}

SourceFile sample_source() {
  SourceFile s;
  s.id = "file_0123456789ab";
  s.path = "/music/Deep House/track one.flac";
  s.file_name = "track one.flac";
  // The size needs more than 32 bits, so a narrowing anywhere between writing and reading would
  // change it.
  s.file_size_bytes = 123456789012ULL;
  s.modified_timestamp_utc = 1700000000;
  s.fingerprint = "0123456789ab" + std::string(52, 'f');
  s.container = "flac";
  s.codec = "flac";
  s.duration_seconds = 361.25;
  s.sample_rate = 44100;
  s.channels = 2;
  s.bit_depth = 24;
  // Only some of the tags are set; the rest keep their defaults, and the key-order test still
  // expects their keys.
  s.metadata_summary.title = "Track One";
  s.metadata_summary.year = 2019;
  s.metadata_summary.bpm = 124.5;
  s.metadata_summary.has_cover_art = true;
  s.metadata_summary.artwork_hash = "abc";
  // Nests a full analysis, so the source tests cover the inner record as well.
  s.cached_analysis = measured_analysis();
  return s;
}

// The values need not form a plan the planner would make: it never picks frame gain for
// MatchTarget. They differ from the defaults so that the reader has something to restore.
ProcessingPlan sample_plan() {
  ProcessingPlan p;
  p.source_file_id = "file_0123456789ab";
  p.target_lufs = -14.0;
  p.true_peak_ceiling_dbtp = -1.0;
  p.mode = ProcessingMode::MatchTarget;
  p.requested_gain_db = 6.0;
  p.gain_achievable_without_limiting_db = 5.0;
  p.applied_gain_db = 6.0;
  p.selected_path = ProcessingPath::LossyFrameGain;
  p.destination_path = "/out/track one.mp3";
  p.predicted_output_true_peak_dbtp = -1.0;
  p.warnings = {"first", "second"};
  // Both switches are on here because a missing key reads as false; a test that removes the keys
  // can then tell the default from a kept value.
  p.neutralize_replaygain = true;
  p.allow_frame_gain = true;
  p.headroom_db = 5.0;
  return p;
}

OutputVerification sample_verification() {
  OutputVerification v;
  v.source_fingerprint = "s";
  v.output_fingerprint = "o";
  v.actual_processing_method = "PcmGainWithTruePeakLimiter";
  v.output_integrated_lufs = -14.02;
  v.target_difference_db = 0.01;
  v.peak_ceiling_compliant = true;
  v.sample_duration_source = 1000;
  v.sample_duration_output = 1001;
  // The three statuses are not all alike, so a mix-up between the frame-count and timing fields
  // would break the round trip.
  v.frame_count_match = CheckStatus::PassedWithWarnings;
  // A negative offset makes sure that the sign survives.
  v.alignment_offset_frames = -1105;
  v.timing_alignment = CheckStatus::Failed;
  v.verification_status = VerificationStatus::PassedWithWarnings;
  v.warnings = {"w"};
  return v;
}

// Follows the object's own iteration order, so comparing the result with a fixed list checks the
// order as well as the names.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) {
    keys.push_back(key);
  }
  return keys;
}

TEST(RecordJson, WritesKeysInContractOrder) {
  // Keys of unset fields are expected too, so a new, renamed or moved field in a record must be
  // matched by a change in these lists.
  const Json source = *to_json(sample_source());
  EXPECT_EQ(keys_of(source),
            (std::vector<std::string>{"id", "path", "fileName", "fileSizeBytes",
                                      "modifiedTimestampUtc", "fingerprint", "container", "codec",
                                      "durationSeconds", "sampleRate", "channels", "bitDepth",
                                      "bitrateBps", "metadataSummary", "cachedAnalysis"}));
  // Nested objects are checked separately, since keys_of looks at one level only.
  EXPECT_EQ(
      keys_of(source["metadataSummary"]),
      (std::vector<std::string>{"title", "artist", "album", "albumArtist", "genre", "year",
                                "trackNumber", "totalTracks", "discNumber", "comment", "key", "bpm",
                                "hasCoverArt", "artworkHash", "hasExistingReplayGain"}));
  EXPECT_EQ(keys_of(source["cachedAnalysis"]),
            (std::vector<std::string>{"schemaVersion", "algorithmId", "sourceFingerprint",
                                      "analyzedTimestampUtc", "integratedLufs", "shortTermMaxLufs",
                                      "shortTermPercentileLufs", "representativeDjLufs",
                                      "samplePeakDbfs", "truePeakDbtp", "isSilentOrInsufficient",
                                      "warnings", "analyzerVersion"}));
  EXPECT_EQ(keys_of(*to_json(sample_plan())),
            (std::vector<std::string>{
                "sourceFileId", "targetLufs", "truePeakCeilingDbtp", "mode", "requestedGainDb",
                "gainAchievableWithoutLimitingDb", "appliedGainDb", "shortfallDb", "selectedPath",
                "reEncodingRequired", "destinationPath", "predictedOutputTruePeakDbtp", "warnings",
                "neutralizeReplaygain", "allowFrameGain", "headroomDb"}));
  EXPECT_EQ(keys_of(to_json(sample_verification())),
            (std::vector<std::string>{"sourceFingerprint",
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
                                      "engineVersion"}));
}

TEST(RecordJson, DefaultRecordsWriteNullsAndVersions) {
  // Compares the whole text, so unset measurements must appear as null and not be left out. The
  // versions are spelled out here instead of taken from the constant, so changing a version means
  // editing this test as well.
  EXPECT_EQ(to_json(AnalysisResult{}).dump(),
            R"({"schemaVersion":"1.0.0","algorithmId":"itu-r-bs1770-4-dj-v1",)"
            R"("sourceFingerprint":"","analyzedTimestampUtc":0,"integratedLufs":null,)"
            R"("shortTermMaxLufs":null,"shortTermPercentileLufs":null,)"
            R"("representativeDjLufs":null,"samplePeakDbfs":null,"truePeakDbtp":null,)"
            R"("isSilentOrInsufficient":false,"warnings":[],"analyzerVersion":"1.4.1"})");
  EXPECT_EQ(to_json(OutputVerification{})["engineVersion"], "lumetra-processor 1.4.1");
}

TEST(RecordJson, RoundTripsEveryRecord) {
  const SourceFile source = sample_source();
  // This one goes through text and the parser; the other records are read straight from the JSON
  // value.
  EXPECT_EQ(from_json<SourceFile>(*parse_json(to_json(source)->dump())).value(), source);

  // The opposite of the filled record: no analysis, no bit depth and default metadata must also
  // come back equal and not turn into zeros or empty records.
  SourceFile bare = source;
  bare.cached_analysis.reset();
  bare.bit_depth.reset();
  bare.metadata_summary = MetadataSummary{};
  EXPECT_EQ(from_json<SourceFile>(*to_json(bare)).value(), bare);

  const ProcessingPlan plan = sample_plan();
  EXPECT_EQ(from_json<ProcessingPlan>(*to_json(plan)).value(), plan);

  const OutputVerification verification = sample_verification();
  EXPECT_EQ(from_json<OutputVerification>(to_json(verification)).value(), verification);
  // A record stored before the alignment check has no offset: it reads back without one.
  Json stored = to_json(verification);
  // The fixture has an offset, so an empty result can only come from the missing key.
  stored.erase("alignmentOffsetFrames");
  EXPECT_EQ(from_json<OutputVerification>(stored).value().alignment_offset_frames, std::nullopt);

  const AnalysisResult analysis = measured_analysis();
  const auto read_back = from_json<AnalysisResult>(to_json(analysis)).value();
  EXPECT_EQ(read_back, analysis);
  // Checks the text of a warning apart from the record comparison, which would also pass if both
  // sides held the same wrong text.
  EXPECT_EQ(read_back.warnings.front(), "INTER_SAMPLE_PEAKS_DETECTED");
}

TEST(RecordJson, WritingAPathThatIsNotUtf8Fails) {
  SourceFile source = sample_source();
  // In UTF-8, 0xE9 opens a three-byte sequence, but a dot follows it, so the path is invalid.
  source.path = std::string("/music/caf\xE9.wav");
  EXPECT_EQ(to_json(source).error().message, "path contains invalid UTF-8 characters");
  ProcessingPlan plan = sample_plan();
  // The byte 0xFF never occurs in UTF-8. The plan's destination path must give the same message as
  // the source path does.
  plan.destination_path = std::string("/out/\xFF.wav");
  EXPECT_EQ(to_json(plan).error().message, "path contains invalid UTF-8 characters");
}

// Edits one key of a valid record's JSON, then reads it back.
struct ReadCase {
  const char* name;
  std::function<void(Json&)> edit;
  std::string expected_error;  // empty: the read succeeds
};

TEST(RecordJson, PlanReadingRulesAndMessages) {
  // The messages are compared in full, including the quoting and the list of allowed variants, so
  // rewording one in the reader breaks its case here. Only the two switches may be missing without
  // an error; `warnings` is required even though it could be empty.
  const std::vector<ReadCase> cases = {
      {"switches default to false when missing",
       [](Json& j) {
         j.erase("neutralizeReplaygain");
         j.erase("allowFrameGain");
       },
       ""},
      {"missing warnings", [](Json& j) { j.erase("warnings"); }, "missing field `warnings`"},
      {"unknown key ignored, including the other spelling of neutralizeReplaygain",
       [](Json& j) { j["neutralizeReplayGain"] = "whatever"; }, ""},
      {"mode in another letter case", [](Json& j) { j["mode"] = "preserveDynamics"; },
       "unknown variant `preserveDynamics`, expected one of `PreserveDynamics`, `MatchTarget`"},
      {"unknown path", [](Json& j) { j["selectedPath"] = "Magic"; },
       "unknown variant `Magic`, expected one of `PcmRewrite`, `LosslessReencode`, "
       "`LossyFrameGain`, `LossyReencode`"},
      {"number given as text", [](Json& j) { j["targetLufs"] = "-14"; },
       "invalid type: string \"-14\", expected f64"},
      {"required number is null", [](Json& j) { j["appliedGainDb"] = nullptr; },
       "invalid type: null, expected f64"},
      {"integers read as f64", [](Json& j) { j["targetLufs"] = -14; }, ""},
      {"warnings not a list", [](Json& j) { j["warnings"] = "x"; },
       "invalid type: string \"x\", expected a sequence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh record, so the edits do not add up.
    Json json = *to_json(sample_plan());
    c.edit(json);
    const auto plan = from_json<ProcessingPlan>(json);
    if (c.expected_error.empty()) {
      // An ASSERT leaves the whole test, so the cases after a failing one do not run; the trace
      // names the one that failed.
      ASSERT_TRUE(plan.has_value()) << plan.error().message;
    } else {
      ASSERT_FALSE(plan.has_value());
      EXPECT_EQ(plan.error().message, c.expected_error);
    }
  }
  Json json = *to_json(sample_plan());
  json.erase("neutralizeReplaygain");
  json.erase("allowFrameGain");
  const auto plan = from_json<ProcessingPlan>(json).value();
  // The fixture has both switches on, so false here proves that the reader supplies the default.
  EXPECT_FALSE(plan.neutralize_replaygain);
  EXPECT_FALSE(plan.allow_frame_gain);
  // A plan saved before the headroom was recorded.
  json.erase("headroomDb");
  // The switches are still missing at this point, so this is a record without any of the three
  // keys.
  EXPECT_FALSE(from_json<ProcessingPlan>(json).value().headroom_db.has_value());
}

TEST(RecordJson, SourceReadingRulesAndMessages) {
  // Covers absent and null optional values, then numbers that do not fit their field: 70000 is
  // over the 65535 that 16 unsigned bits hold, -1 has no unsigned form, and 44100.5 is refused
  // rather than rounded. The last edit replaces the whole document, so the message names the
  // record type and not a field.
  const std::vector<ReadCase> cases = {
      {"no cachedAnalysis key", [](Json& j) { j.erase("cachedAnalysis"); }, ""},
      {"null bitDepth", [](Json& j) { j["bitDepth"] = nullptr; }, ""},
      {"missing artworkHash", [](Json& j) { j["metadataSummary"].erase("artworkHash"); }, ""},
      {"missing nested required flag", [](Json& j) { j["metadataSummary"].erase("hasCoverArt"); },
       "missing field `hasCoverArt`"},
      {"channels beyond u16", [](Json& j) { j["channels"] = 70000; },
       "invalid value: integer `70000`, expected u16"},
      {"negative size", [](Json& j) { j["fileSizeBytes"] = -1; },
       "invalid value: integer `-1`, expected u64"},
      {"fractional rate", [](Json& j) { j["sampleRate"] = 44100.5; },
       "invalid type: floating point `44100.5`, expected u32"},
      {"not an object at all", [](Json& j) { j = Json::array(); },
       "invalid type: sequence, expected struct SourceFile"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json json = *to_json(sample_source());
    // The edit may reach into nested objects, as the metadata cases do, or replace the value
    // altogether.
    c.edit(json);
    const auto source = from_json<SourceFile>(json);
    if (c.expected_error.empty()) {
      ASSERT_TRUE(source.has_value()) << source.error().message;
    } else {
      ASSERT_FALSE(source.has_value());
      EXPECT_EQ(source.error().message, c.expected_error);
    }
  }
  // The table only shows that such a record is accepted; this part checks that an absent key and
  // an explicit null both end up as an empty optional.
  Json json = *to_json(sample_source());
  json.erase("cachedAnalysis");
  json["bitDepth"] = nullptr;
  const auto source = from_json<SourceFile>(json).value();
  EXPECT_FALSE(source.cached_analysis.has_value());
  EXPECT_FALSE(source.bit_depth.has_value());
}

TEST(JsonText, NumbersInTheirShortestForm) {
  // Each entry is an edge case: -14.0 keeps its ".0" while the integer 5 gets none, 0.1 + 0.2
  // needs 17 digits because it is not the double nearest to 0.3, NaN has no JSON form and becomes
  // null, and negative zero keeps its sign.
  const Json json{{"a", -14.0},        {"b", 0.1 + 0.2},
                  {"c", 1e21},         {"d", 5},
                  {"e", std::nan("")}, {"f", -0.0},
                  {"g", "x\"y"},       {"h", Json::array({0.5, true, nullptr})}};
  EXPECT_EQ(to_json_text(json),
            R"({"a":-14.0,"b":0.30000000000000004,"c":1e+21,"d":5,"e":null,"f":-0.0,"g":"x\"y",)"
            R"("h":[0.5,true,null]})");
  // Floats widened to the double nearest their shortest text print as that text.
  std::mt19937 random(7);
  std::uniform_real_distribution<float> amplitude(-1.0f, 1.0f);
  for (int i = 0; i < 20000; ++i) {
    const float value = amplitude(random);
    std::array<char, 32> buffer{};
    // Without a format or precision, to_chars writes the shortest text that reads back as the same
    // float.
    const auto end = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value).ptr;
    const std::string shortest(buffer.data(), end);
    double widened = 0.0;
    // Reading the text as a double is not the same as casting the float: 0.1f cast to double is
    // about 0.100000001490116, while the text "0.1" gives the double that prints as 0.1 again.
    std::from_chars(shortest.data(), shortest.data() + shortest.size(), widened);
    const std::string written = to_json_text(Json(widened));
    // A whole value such as 0 has no point in the to_chars text, but the JSON writer adds ".0" to
    // floating-point numbers, so both forms are accepted.
    ASSERT_TRUE(written == shortest || written == shortest + ".0") << shortest << " vs " << written;
  }
}

TEST(ParseJson, RejectsDuplicateKeysAtAnyDepth) {
  // Without this error a repeated key would leave it open which of the two values counts.
  EXPECT_EQ(parse_json(R"({"a":1,"a":2})").error().message, "duplicate field `a`");
  // The `x` inside the list belongs to another object and is no duplicate; the second `x` of the
  // outer object is. The parser must therefore return to the outer object's keys after leaving the
  // inner one, and the message gives the bare key without its path.
  EXPECT_EQ(parse_json(R"({"plan":{"x":1,"b":[{"x":1}],"x":2}})").error().message,
            "duplicate field `x`");
  // The same key in sibling objects is not a duplicate.
  EXPECT_TRUE(parse_json(R"([{"a":1},{"a":2}])").has_value());
  // For broken syntax only the failure is checked, not the wording of the message.
  EXPECT_FALSE(parse_json("{").has_value());
}

}  // namespace
}  // namespace lumetra::core
