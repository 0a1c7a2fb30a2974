// The command line's audit report must read like the window's export, cell for cell.
#include "backend/cli_audit_report.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace lumetra::backend::cli {
namespace {

using core::Json;

// Feeds single values and three hand-built tracks to the report writers and compares the results
// with fixed text. The first two tests pin the building blocks, which are how a value becomes a
// CSV cell and how a double becomes text. The last two run the same sample tracks through the CSV
// and the JSON writer, so both formats are held to the same fallbacks between plan, verification
// and error. Expected strings are exact, so a renamed column, a moved key or a reworded verdict
// fails here.
TEST(CliAuditReport, CellsFollowTheSpreadsheetSafeRules) {
  const struct {
    // Text is trimmed before the formula check: "\t=trimmed first " still gets its apostrophe. A
    // leading sign is left alone when the whole text is a number, so "-12.5" stays while "+add"
    // becomes "'+add".
    Json value;
    std::string cell;
  } cases[] = {
      {nullptr, ""},
      {"=SUM(A1).wav", "'=SUM(A1).wav"},
      {"@home", "'@home"},
      {"+add", "'+add"},
      {"-12.5", "-12.5"},
      {"+1e5", "+1e5"},
      {"\t=trimmed first ", "'=trimmed first"},
      {"   ", ""},
      {"a, b", "\"a, b\""},
      {"x;=1+1", "\"x;=1+1\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {-11.0, "-11"},
      {-14.23, "-14.23"},
      {std::numeric_limits<double>::quiet_NaN(), ""},
      {true, "true"},
      {42, "42"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(csv_cell(c.value), c.cell) << c.value.dump();
  }
}

TEST(CliAuditReport, NumbersReadAsAScriptEnginePrintsThem) {
  const struct {
    // The cases sit on both sides of the switch to exponents: 1e-6 and 1e20 are written out in
    // full, 1.5e-7 and 1e21 are not. Negative zero loses its sign.
    double value;
    std::string text;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "0"},
      {-11.0, "-11"},
      {0.1, "0.1"},
      {-0.25, "-0.25"},
      {1e-6, "0.000001"},
      {1.5e-7, "1.5e-7"},
      {1e21, "1e+21"},
      {123456.0, "123456"},
      {1e20, "100000000000000000000"},
      {-3.0000000000000004, "-3.0000000000000004"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(script_number_text(c.value), c.text) << c.value;
  }
}

// Only the status and warnings vary, so even a failed track carries measurements and a source
// fingerprint.
Json verification(const std::string& status, Json warnings) {
  // Keys deliberately out of the file's order: the report puts them in order.
  return Json{{"verificationStatus", status},
              {"warnings", std::move(warnings)},
              {"outputFingerprint", "out123"},
              {"sourceFingerprint", "src-verified"},
              {"actualProcessingMethod", "LosslessReencode"},
              {"outputIntegratedLufs", -11.0},
              {"outputRepresentativeDjLufs", -9.5},
              {"outputTruePeakDbtp", -1.04},
              {"targetDifferenceDb", 0.0},
              {"outputDecodable", "Passed"},
              {"frameCountMatch", "Passed"},
              {"metadataPreservation", "PassedWithWarnings"},
              {"timingAlignment", "Passed"},
              {"alignmentOffsetFrames", 0},
              {"truePeakCompliant", "Passed"}};
}

// The tests below address these tracks by position, so their order matters.
std::vector<AuditTrack> sample_tracks() {
  // With no verification, the method must come from the plan's selectedPath and the fingerprint
  // from the track itself.
  AuditTrack never_processed{"/m/=SUM(A1).wav",
                             "=SUM(A1).wav",
                             "/m/=SUM(A1).wav",
                             "abc",
                             "Ready",
                             std::nullopt,
                             Json{{"selectedPath", "PcmRewrite"}, {"targetLufs", -12.0}},
                             std::nullopt};
  // Its own fingerprint "def" differs from the verification's "src-verified", which shows which
  // one wins. The comma in "TAG, LOST" forces quoting once the warnings are joined.
  AuditTrack done{"/m/b.flac",
                  "b.flac",
                  "/m/b.flac",
                  "def",
                  "CompletedWithWarnings",
                  std::nullopt,
                  std::nullopt,
                  verification("PassedWithWarnings", Json::array({"TAG, LOST", "PEAK"}))};
  // Has both an error and a warning: the error must fill Details, and "IGNORED" must not appear.
  AuditTrack failed{"/m/c.mp3",   "c.mp3",
                    "/m/c.mp3",   "",
                    "Failed",     std::string("Processor error: \"disk\" full"),
                    std::nullopt, verification("Failed", Json::array({"IGNORED"}))};
  return {never_processed, done, failed};
}

TEST(CliAuditReport, CsvHasTheWindowsColumnsAndFallbacks) {
  const std::string csv = audit_report_csv(sample_tracks());
  // The first row's missing output fingerprint becomes a dash, its unmade checks NotChecked, its
  // missing figures empty cells, and its Status repeats the stage.
  EXPECT_EQ(csv,
            "FileName,SourcePath,Stage,Method,SourceFingerprint,OutputFingerprint,"
            "OutputIntegratedLUFS,OutputRepresentativeLUFS,OutputTruePeakDBTP,TargetDiffDB,"
            "Decodable,FrameCountMatch,MetadataPreservation,TimingAlignment,AlignmentOffsetFrames,"
            "TruePeakCompliant,Status,Details,Verdict,VerdictReason\n"
            "'=SUM(A1).wav,/m/=SUM(A1).wav,Ready,PcmRewrite,abc,\u2014,,,,,NotChecked,NotChecked,"
            "NotChecked,NotChecked,,NotChecked,Ready,,Ready,\n"
            "b.flac,/m/b.flac,CompletedWithWarnings,LosslessReencode,src-verified,out123,-11,-9.5,"
            "-1.04,0,Passed,Passed,PassedWithWarnings,Passed,0,Passed,PassedWithWarnings,"
            "\"TAG, LOST; PEAK\",\"Verified, with notes\",Tags differ\n"
            "c.mp3,/m/c.mp3,Failed,LosslessReencode,src-verified,out123,-11,-9.5,-1.04,0,Passed,"
            "Passed,PassedWithWarnings,Passed,0,Passed,Failed,"
            "\"Processor error: \"\"disk\"\" full\",Failed,"
            "\"Not written: Processor error: \"\"disk\"\" full\"\n");
}

TEST(CliAuditReport, JsonKeepsTheWindowsKeysAndOrder) {
  const auto parsed = core::parse_json(audit_report_json(sample_tracks()));
  // Stops the test here on unparsable output, since the lines below dereference the result.
  ASSERT_TRUE(parsed.has_value());
  ASSERT_EQ(parsed->size(), 3u);
  std::vector<std::string> keys;
  for (const auto& [key, value] : (*parsed)[1].items()) {
    keys.push_back(key);
  }
  // Comparing vectors checks the order of the keys as well as their presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "fileName", "path", "sourceFingerprint", "stage",
                                            "error", "plan", "verification", "verdict"}));
  const Json& first = (*parsed)[0];
  // The sample plan sets just two keys; the others must still be written, as null where unset,
  // like mode.
  EXPECT_EQ(first["plan"].size(), 15u) << "every plan key is written";
  EXPECT_EQ(first["plan"].begin().key(), "sourceFileId");
  EXPECT_TRUE(first["plan"]["mode"].is_null());
  EXPECT_TRUE(first["verification"].is_null());
  EXPECT_TRUE(first["error"].is_null());
  const Json& second = (*parsed)[1];
  EXPECT_EQ(second["sourceFingerprint"], "src-verified");
  // The sample verification has 15 keys, so the writer has to add the other ten.
  EXPECT_EQ(second["verification"].size(), 25u);
  EXPECT_EQ(second["verification"]["alignmentOffsetFrames"], 0);
  EXPECT_EQ(second["verification"].begin().key(), "sourceFingerprint");
  EXPECT_EQ((*parsed)[2]["sourceFingerprint"], "src-verified");
  // The verdict the window shows, its lines as the window words them.
  EXPECT_EQ(second["verdict"], (Json{{"kind", "Warnings"},
                                     {"label", "Verified, with notes"},
                                     {"reason", "Tags differ"},
                                     {"warnings", Json::array({"TAG, LOST", "Peak"})},
                                     {"notes", Json::array()}}));
  EXPECT_EQ(first["verdict"]["label"], "Ready");
  EXPECT_EQ((*parsed)[2]["verdict"]["kind"], "Failed");
  // Whole numbers are written as a script engine writes them, with two-space indentation.
  const std::string text = audit_report_json(sample_tracks());
  // Searches the raw text because a parsed -11.0 and -11 would compare equal.
  EXPECT_NE(text.find("\"outputIntegratedLufs\": -11,"), std::string::npos) << text;
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // check.
  EXPECT_EQ(text.rfind("[\n  {\n    \"id\": ", 0), 0u);
}

}  // namespace
}  // namespace lumetra::backend::cli
