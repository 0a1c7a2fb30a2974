#include "backend/verdict.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <regex>

#include "audio-core/text.hpp"

namespace lumetra::backend {

extern const std::string_view kFindingsTableJson;

namespace {

// The back end's pass band of the target-deviation check, dB: an output this close to the
// planned level is where the plan put it.
constexpr double kPlannedLevelToleranceDb = 0.5;
// Shortfalls up to this are not shown.
constexpr double kShortfallShownDb = 0.05;

struct FindingRule {
  std::regex pattern;
  std::string kind;
  std::optional<std::string> text;
  bool deviation = false;
  bool shortfall = false;
};

const std::vector<FindingRule>& finding_rules() {
  static const std::vector<FindingRule> rules = [] {
    std::vector<FindingRule> parsed;
    const core::Json table = core::Json::parse(kFindingsTableJson);
    for (const core::Json& rule : table.at("rules")) {
      parsed.push_back(FindingRule{
          std::regex(rule.at("pattern").get<std::string>(), std::regex::ECMAScript),
          rule.at("kind").get<std::string>(),
          rule.contains("text") ? std::optional(rule.at("text").get<std::string>()) : std::nullopt,
          rule.value("deviation", false),
          rule.value("shortfall", false),
      });
    }
    return parsed;
  }();
  return rules;
}

// An unknown code in words: "SOME_NEW_CODE:1.5dB" → "Some new code: 1.5dB".
std::string code_words(const std::string& line) {
  const auto colon = line.find(':');
  std::string words = line.substr(0, colon);
  for (char& c : words) {
    c = c == '_' ? ' ' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  words[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(words[0])));
  return colon == std::string::npos
             ? words
             : words + ": " + std::string(core::trim_ascii_space(line.substr(colon + 1)));
}

int tone_rank(std::string_view tone) {
  constexpr std::array<std::string_view, 4> kRanks = {"muted", "good", "warn", "bad"};
  return static_cast<int>(std::ranges::find(kRanks, tone) - kRanks.begin());
}

std::string worst(const std::string& a, const std::string& b) {
  return tone_rank(b) > tone_rank(a) ? b : a;
}

std::string check_tone(const core::Json& status) {
  if (status == "Passed") {
    return "good";
  }
  if (status == "PassedWithWarnings") {
    return "warn";
  }
  return status == "Failed" ? "bad" : "muted";
}

core::Json field(const core::Json& record, const char* key) {
  const auto found = record.find(key);
  return found != record.end() ? *found : core::Json(nullptr);
}

double finite_or_zero(const core::Json& value) {
  return value.is_number() && std::isfinite(value.get<double>()) ? value.get<double>() : 0.0;
}

std::string label_of(std::string_view kind) {
  if (kind == "UpToDate") {
    return "Up to date";
  }
  if (kind == "HeadroomShortfall") {
    return "Headroom Shortfall";
  }
  if (kind == "Warnings") {
    return "Verified with Warnings";
  }
  if (kind == "CheckFailed") {
    return "Check Failed";
  }
  return std::string(kind);
}

}  // namespace

Finding finding(std::string_view raw) {
  const std::string line = std::string(core::trim_ascii_space(raw));
  for (const FindingRule& rule : finding_rules()) {
    std::smatch match;
    if (std::regex_match(line, match, rule.pattern)) {
      std::string text = match[0].str();
      if (rule.text) {
        text = *rule.text;
        for (auto at = text.find("$1"); at != std::string::npos; at = text.find("$1", at)) {
          const std::string group = match.size() > 1 ? match[1].str() : "";
          text.replace(at, 2, group);
          at += group.size();
        }
      }
      double shortfall_db = 0.0;
      if (rule.shortfall && match.size() > 1) {
        const std::string number = match[1].str();
        const char* begin = number.data() + (number.starts_with('+') ? 1 : 0);
        const char* end = number.data() + number.size();
        double given_up = 0.0;
        const auto [rest, error] = std::from_chars(begin, end, given_up);
        shortfall_db = error == std::errc() && rest == end && std::isfinite(given_up)
                           ? std::fabs(given_up)
                           : 0.0;
      }
      return Finding{rule.kind, std::string(raw), text, rule.deviation, shortfall_db};
    }
  }
  static const std::regex kCode(R"(^[A-Z][A-Z0-9_]+(?::.*)?$)");
  return Finding{"warning", std::string(raw),
                 std::regex_match(line, kCode) ? code_words(line) : line, false};
}

Verdict track_verdict(std::string_view stage, const std::optional<core::Json>& plan,
                      const std::optional<core::Json>& verification) {
  // Kept from an earlier run: up to date, unless the verification it was kept with failed a
  // check, which a later run does not make good.
  if (stage == "UpToDate") {
    if (verification && verification->is_object()) {
      Verdict judged = track_verdict("Completed", plan, verification);
      if (judged.kind == "CheckFailed") {
        return judged;
      }
    }
    return Verdict{"UpToDate", "good", label_of("UpToDate"), {}, {}};
  }
  // A failed or cancelled retry, a new pass in progress: the stage is newer than any record.
  if (!verification || !verification->is_object() || !stage.starts_with("Completed")) {
    const std::string kind = stage == "Failed"      ? "Failed"
                             : stage == "Cancelled" ? "Cancelled"
                                                    : "Pending";
    return Verdict{kind,
                   kind == "Failed" ? "bad" : "muted",
                   kind == "Pending" ? std::string(stage) : kind,
                   {},
                   {}};
  }
  const core::Json& v = *verification;

  // The loudness against the target and the plan: an output that lands where a planned
  // shortfall put it is the expected amber shortfall, not a failed check.
  std::vector<Finding> found_lines;
  const core::Json lines = field(v, "warnings");
  for (const core::Json& line : lines.is_array() ? lines : core::Json::array()) {
    if (line.is_string() && !core::trim_ascii_space(line.get<std::string>()).empty()) {
      found_lines.push_back(finding(line.get<std::string>()));
    }
  }
  // Gain given up after writing to stay under the ceiling lands the output lower than planned,
  // by that much.
  double given_up = 0.0;
  for (const Finding& found : found_lines) {
    given_up += found.shortfall_db;
  }
  const double shortfall =
      (plan && plan->is_object() ? std::max(0.0, finite_or_zero(field(*plan, "shortfallDb")))
                                 : 0.0) +
      given_up;
  const double difference = finite_or_zero(field(v, "targetDifferenceDb"));
  const core::Json deviation_status = field(v, "targetDeviationCompliant");
  std::string loudness_outcome = "deviation";
  std::string loudness_tone = check_tone(deviation_status) == "bad" ? "bad" : "warn";
  if (deviation_status == "Passed") {
    loudness_outcome = "onTarget";
    loudness_tone = "good";
  } else if (shortfall > kShortfallShownDb &&
             std::fabs(difference + shortfall) <= kPlannedLevelToleranceDb + 1e-9) {
    loudness_outcome = "shortfall";
    loudness_tone = "warn";
  }

  Verdict verdict;
  for (Finding& found : found_lines) {
    const bool note = found.kind == "note" || (found.deviation && loudness_outcome == "shortfall");
    if (note) {
      found.kind = "note";
      verdict.notes.push_back(std::move(found));
    } else {
      verdict.warnings.push_back(std::move(found));
    }
  }

  std::string tone = "good";
  for (const char* check : {"outputDecodable", "frameCountMatch", "metadataPreservation",
                            "timingAlignment", "truePeakCompliant"}) {
    tone = worst(tone, check_tone(field(v, check)));
  }
  const bool checks_amber = tone == "warn";
  if (field(v, "verificationStatus") == "Failed") {
    tone = "bad";
  }
  tone = worst(tone, loudness_tone);
  if (!verdict.warnings.empty()) {
    tone = worst(tone, "warn");
  }

  if (tone == "bad") {
    verdict.kind = "CheckFailed";
  } else if (tone == "good") {
    verdict.kind = "Verified";
  } else if (loudness_outcome == "shortfall" && !checks_amber && verdict.warnings.empty()) {
    verdict.kind = "HeadroomShortfall";  // the planned shortfall alone: nothing else to say
  } else {
    verdict.kind = "Warnings";
  }
  verdict.tone = tone;
  verdict.label = label_of(verdict.kind);
  return verdict;
}

}  // namespace lumetra::backend
