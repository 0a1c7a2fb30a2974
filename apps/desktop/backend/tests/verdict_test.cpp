/*
 * Checks the back end's verdicts against a JSON table of cases plus a few findings written out by
 * hand. Each case names a stage and may override fields of a default plan or verification; the
 * merged records go to `track_verdict`, and its kind, tone, label, reason, warnings and notes are
 * compared with the case's `expect` object.
 */
#include "backend/verdict.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace lumetra::backend {
namespace {

core::Json read_cases() {
  // A file that cannot be opened leaves the text empty; `parse` throws on that, so the test fails
  // instead of passing without cases.
  std::ifstream file(LUMETRA_VERDICT_CASES);
  std::stringstream text;
  text << file.rdbuf();
  return core::Json::parse(text.str());
}

// With `overrides` put over `defaults`, as the page's test builds its records.
std::optional<core::Json> record(const core::Json& c, const char* key, const core::Json& defaults) {
  if (!c.contains(key)) {
    return std::nullopt;
  }
  // Works on a copy, so one case's overrides never reach the next. An override replaces a
  // top-level value whole; nested objects are not merged.
  core::Json merged = defaults.at(key);
  for (const auto& [name, value] : c.at(key).items()) {
    merged[name] = value;
  }
  return merged;
}

std::vector<std::string> texts(const std::vector<Finding>& lines) {
  std::vector<std::string> out;
  for (const Finding& line : lines) {
    out.push_back(line.text);
  }
  return out;
}

// The page's verdict tests pass the same table.
TEST(VerdictTest, GivesThePagesVerdictForEveryCaseOfTheSharedTable) {
  const core::Json table = read_cases();
  // Keeps an emptied table from passing with nothing compared.
  ASSERT_GE(table.at("cases").size(), 10u);
  for (const core::Json& c : table.at("cases")) {
    SCOPED_TRACE(c.at("name").get<std::string>());
    const Verdict verdict =
        track_verdict(c.at("stage").get<std::string>(), record(c, "plan", table.at("defaults")),
                      record(c, "verification", table.at("defaults")), c.value("error", ""));
    const core::Json& expect = c.at("expect");
    EXPECT_EQ(verdict.kind, expect.at("kind"));
    EXPECT_EQ(verdict.tone, expect.at("tone"));
    EXPECT_EQ(verdict.label, expect.at("label"));
    // A verdict without a reason compares as null, so each case must spell out `"reason": null`.
    EXPECT_EQ(verdict.reason ? core::Json(verdict.reason->text) : core::Json(nullptr),
              expect.at("reason"));
    EXPECT_EQ(texts(verdict.warnings), expect.at("warnings").get<std::vector<std::string>>());
    EXPECT_EQ(texts(verdict.notes), expect.at("notes").get<std::vector<std::string>>());
  }
}

TEST(VerdictTest, FindingsKeepTheRawLineAndSayWhatTheyAre) {
  // The leading space must survive in `raw`, while `text` turns "0.45dB" into "0.45 dB".
  const Finding overshoot = finding(" CODEC_OVERSHOOT_COMPENSATED:0.45dB");
  EXPECT_EQ(overshoot.kind, "note");
  EXPECT_EQ(overshoot.raw, " CODEC_OVERSHOOT_COMPENSATED:0.45dB");
  EXPECT_EQ(overshoot.text, "Encoder overshoot compensated by 0.45 dB");
  EXPECT_TRUE(finding("Output loudness deviation of -1.40 dB from target -12.0 LUFS").deviation);
  const Finding unknown = finding("Something new from the back end");
  EXPECT_EQ(unknown.kind, "warning");
  EXPECT_EQ(unknown.text, "Something new from the back end");
}

}  // namespace
}  // namespace lumetra::backend
