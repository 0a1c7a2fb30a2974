#include "backend/verdict.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <regex>

#include "audio-core/text.hpp"
#include "backend/dj_labels.hpp"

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
  std::string check;
  std::optional<std::string> reason;
  std::string tag_item;
};

std::optional<std::string> optional_text(const core::Json& rule, const char* key) {
  return rule.contains(key) ? std::optional(rule.at(key).get<std::string>()) : std::nullopt;
}

// `text` with $0, $1... replaced by the match's groups.
std::string with_groups(std::string text, const std::smatch& match) {
  for (auto at = text.find('$'); at != std::string::npos; at = text.find('$', at)) {
    if (at + 1 >= text.size() || std::isdigit(static_cast<unsigned char>(text[at + 1])) == 0) {
      ++at;
      continue;
    }
    const auto group = static_cast<std::size_t>(text[at + 1] - '0');
    const std::string value = group < match.size() ? match[group].str() : "";
    text.replace(at, 2, value);
    at += value.size();
  }
  return text;
}

const std::vector<FindingRule>& finding_rules() {
  static const std::vector<FindingRule> rules = [] {
    std::vector<FindingRule> parsed;
    const core::Json table = core::Json::parse(kFindingsTableJson);
    for (const core::Json& rule : table.at("rules")) {
      parsed.push_back(FindingRule{
          std::regex(rule.at("pattern").get<std::string>(), std::regex::ECMAScript),
          rule.at("kind").get<std::string>(),
          optional_text(rule, "text"),
          rule.value("deviation", false),
          rule.value("shortfall", false),
          rule.value("check", ""),
          optional_text(rule, "reason"),
          rule.value("tagItem", ""),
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

// The position in the list is the rank, so later entries are worse; a tone that is not listed gets
// 4 and outranks bad.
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

std::optional<double> finite_number(const core::Json& value) {
  return value.is_number() && std::isfinite(value.get<double>())
             ? std::optional(value.get<double>())
             : std::nullopt;
}

// A figure of an error text ("-0.67", "+0.5"), or none.
std::optional<double> number_of(const std::string& text) {
  const char* begin = text.data() + (text.starts_with('+') ? 1 : 0);
  const char* end = text.data() + text.size();
  double value = 0.0;
  const auto [rest, error] = std::from_chars(begin, end, value);
  return error == std::errc() && rest == end ? std::optional(value) : std::nullopt;
}

std::string fixed(double value, int decimals) {
  return fmt::format("{:.{}f}", value, decimals);
}

// What the verdict found, as its reason needs it.
struct ReasonFacts {
  const core::Json& verification;
  std::string loudness_outcome;
  std::string loudness_tone;
  double difference = 0.0;
  double planned_shortfall = 0.0;
  std::optional<double> target;  // the target and ceiling the output was made for
  std::optional<double> ceiling;
  const std::vector<Finding>& warnings;  // the verdict's warnings
  const std::vector<Finding>& lines;     // every line of the verification
};

std::string tone_of_status(const core::Json& status) {
  return status == "Failed" ? "bad" : status == "PassedWithWarnings" ? "warn" : "";
}

// "Over the ceiling by 0.33 dB (true peak -0.67, ceiling -1.0)", or without figures.
VerdictReason ceiling_reason(std::optional<double> peak, std::optional<double> ceiling) {
  if (!peak || !ceiling) {
    return {"ceiling", reason_text("ceilingUnmeasured")};
  }
  return {"ceiling", reason_text("ceiling", {{"by", fixed(*peak - *ceiling, 2)},
                                             {"peak", fixed(*peak, 2)},
                                             {"ceiling", fixed(*ceiling, 1)}})};
}

// A check's reason from the lines that report on it; tags also by the items that differ.
VerdictReason line_reason(const std::string& check, const std::vector<Finding>& lines) {
  if (check == "tags") {
    std::vector<std::pair<std::string, std::vector<std::string>>> by_kind;
    for (const Finding& line : lines) {
      if (line.tag_item.empty()) {
        continue;
      }
      auto kind = std::ranges::find(by_kind, line.tag_item,
                                    &std::pair<std::string, std::vector<std::string>>::first);
      if (kind == by_kind.end()) {
        kind = by_kind.insert(by_kind.end(), {line.tag_item, {}});
      }
      kind->second.push_back(line.tag_name);
    }
    if (!by_kind.empty()) {
      std::string items;
      for (const auto& [kind, names] : by_kind) {
        items += (items.empty() ? "" : ", ") + tag_items_text(kind, names);
      }
      return {check, reason_text("tagItems", {{"items", items}})};
    }
  }
  const auto line = std::ranges::find(lines, check, &Finding::check);
  if (line == lines.end()) {
    return {check, reason_text(check)};
  }
  return {check, line->reason.value_or(line->text)};
}

// Off the plan (a planned shortfall) or off the target, with the figures.
VerdictReason loudness_reason(const ReasonFacts& facts, const std::string& tone) {
  const std::optional<double> measured_dj =
      finite_number(field(facts.verification, "outputRepresentativeDjLufs"));
  const double target = facts.target  ? *facts.target
                        : measured_dj ? *measured_dj - facts.difference
                                      : std::nan("");
  const double measured = measured_dj.value_or(target + facts.difference);
  const double shortfall =
      facts.planned_shortfall > kShortfallShownDb ? facts.planned_shortfall : 0;
  const std::string check = shortfall > 0 ? "plan" : "target";
  const std::string name = tone == "bad" ? check : check == "plan" ? "nearPlan" : "nearTarget";
  return {check, reason_text(name, {{"by", fixed(std::fabs(facts.difference + shortfall), 1)},
                                    {"loudness", fixed(measured, 1)},
                                    {"planned", fixed(target - shortfall, 1)},
                                    {"target", fixed(target, 1)}})};
}

// The reason of an output's red (`tone` "bad") or amber verdict: the first check of that tone,
// in the order decode, length, ceiling, tags, alignment, loudness; then, red, a failed status
// without a failed check; amber, the first warning, and last the planned shortfall.
VerdictReason output_reason(const ReasonFacts& facts, const std::string& tone) {
  const core::Json& v = facts.verification;
  for (const auto& [check, key] : {std::pair<std::string, const char*>{"decode", "outputDecodable"},
                                   {"length", "frameCountMatch"},
                                   {"ceiling", "truePeakCompliant"},
                                   {"tags", "metadataPreservation"},
                                   {"alignment", "timingAlignment"}}) {
    if (tone_of_status(field(v, key)) != tone) {
      continue;
    }
    if (check != "ceiling") {
      return line_reason(check, facts.lines);
    }
    // The larger of the 4x and the finer true peak: the one over the ceiling.
    std::optional<double> peak = finite_number(field(v, "outputTruePeakDbtp"));
    if (const auto fine = finite_number(field(v, "outputFineTruePeakDbtp"))) {
      peak = std::max(peak.value_or(*fine), *fine);
    }
    return ceiling_reason(peak, facts.ceiling);
  }
  if (facts.loudness_outcome == "deviation" && facts.loudness_tone == tone) {
    return loudness_reason(facts, tone);
  }
  const Finding* warning = facts.warnings.empty() ? nullptr : &facts.warnings.front();
  if (tone == "bad") {
    return {"check",
            warning != nullptr ? warning->reason.value_or(warning->text) : reason_text("check")};
  }
  if (warning != nullptr) {
    return {warning->check.empty() ? "warning" : warning->check,
            warning->reason.value_or(warning->text)};
  }
  return {"shortfall", reason_text("shortfall", {{"by", fixed(facts.planned_shortfall, 1)}})};
}

// The table's processing errors that name a check, each with its pattern compiled.
const std::vector<std::pair<std::regex, const core::Json*>>& error_patterns() {
  static const std::vector<std::pair<std::regex, const core::Json*>> patterns = [] {
    std::vector<std::pair<std::regex, const core::Json*>> compiled;
    for (const core::Json& rule : error_rules()) {
      compiled.emplace_back(
          std::regex(rule.at("pattern").get<std::string>(), std::regex::ECMAScript), &rule);
    }
    return compiled;
  }();
  return patterns;
}

// Why a track was not written: a processing error that names a check, else the error itself.
VerdictReason write_reason(std::string_view raw_error) {
  const std::string error(core::trim_ascii_space(raw_error));
  for (const auto& [pattern, rule_entry] : error_patterns()) {
    const core::Json& rule = *rule_entry;
    std::smatch match;
    if (!std::regex_search(error, match, pattern)) {
      continue;
    }
    if (rule.contains("figures")) {
      const auto figure = [&](const char* name) -> std::optional<double> {
        const auto& names = rule.at("figures");
        const auto at = std::ranges::find(names, core::Json(name));
        const auto group = static_cast<std::size_t>(at - names.begin()) + 1;
        if (at == names.end() || group >= match.size()) {
          return std::nullopt;
        }
        return number_of(match[group].str());
      };
      return ceiling_reason(figure("peak"), figure("ceiling"));
    }
    return {rule.at("check").get<std::string>(),
            with_groups(rule.value("reason", std::string("$0")), match)};
  }
  return {"write",
          error.empty() ? reason_text("writeUnknown") : reason_text("write", {{"error", error}})};
}

}  // namespace

Finding finding(std::string_view raw) {
  const std::string line = std::string(core::trim_ascii_space(raw));
  for (const FindingRule& rule : finding_rules()) {
    std::smatch match;
    if (std::regex_match(line, match, rule.pattern)) {
      // Gain given up after writing to keep the output under the ceiling, dB.
      const double given_up =
          rule.shortfall && match.size() > 1 ? number_of(match[1].str()).value_or(0.0) : 0.0;
      const bool tag_item = !rule.tag_item.empty();
      return Finding{
          .kind = rule.kind,
          .raw = std::string(raw),
          .text = rule.text ? with_groups(*rule.text, match) : match[0].str(),
          .deviation = rule.deviation,
          .shortfall_db = std::isfinite(given_up) ? std::fabs(given_up) : 0.0,
          .check = rule.check,
          .reason = rule.reason ? std::optional(with_groups(*rule.reason, match)) : std::nullopt,
          .tag_item = rule.tag_item,
          .tag_name = tag_item && match.size() > 1 ? match[1].str() : "",
      };
    }
  }
  static const std::regex kCode(R"(^[A-Z][A-Z0-9_]+(?::.*)?$)");
  Finding unknown;
  unknown.kind = "warning";
  unknown.raw = std::string(raw);
  unknown.text = std::regex_match(line, kCode) ? code_words(line) : line;
  return unknown;
}

Verdict track_verdict(std::string_view stage, const std::optional<core::Json>& plan,
                      const std::optional<core::Json>& verification, std::string_view error) {
  // Kept from an earlier run: up to date, unless the verification it was kept with failed a
  // check, which a later run does not make good.
  if (stage == "UpToDate") {
    if (verification && verification->is_object()) {
      Verdict judged = track_verdict("Completed", plan, verification);
      if (judged.kind == "CheckFailed") {
        return judged;
      }
    }
    return Verdict{"UpToDate", "good", status_label("UpToDate", ""), std::nullopt, {}, {}};
  }
  // A failed or cancelled retry, a new pass in progress: the stage is newer than any record.
  if (!verification || !verification->is_object() || !stage.starts_with("Completed")) {
    const std::string kind = stage == "Failed"      ? "Failed"
                             : stage == "Cancelled" ? "Cancelled"
                                                    : "Pending";
    return Verdict{kind,
                   kind == "Failed" ? "bad" : "muted",
                   kind == "Pending" ? std::string(stage) : status_label(kind, ""),
                   kind == "Failed" ? std::optional(write_reason(error)) : std::nullopt,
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
  // Gain given up after writing to stay under the ceiling lands a Preserve Dynamics output lower
  // than planned, by that much; in Match Target the limiter's passes are there to make it back.
  double given_up = 0.0;
  if (plan && plan->is_object() && field(*plan, "mode") == "PreserveDynamics") {
    for (const Finding& found : found_lines) {
      given_up += found.shortfall_db;
    }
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
  for (Finding found : found_lines) {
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
  if (tone == "bad" || tone == "warn") {
    const auto plan_number = [&plan](const char* key) {
      return plan && plan->is_object() ? finite_number(field(*plan, key)) : std::nullopt;
    };
    const ReasonFacts facts{v,
                            loudness_outcome,
                            loudness_tone,
                            difference,
                            shortfall,
                            plan_number("targetLufs"),
                            plan_number("truePeakCeilingDbtp"),
                            verdict.warnings,
                            found_lines};
    verdict.reason = output_reason(facts, tone);
  }
  verdict.label = status_label(verdict.kind, verdict.reason ? verdict.reason->check : "");
  return verdict;
}

}  // namespace lumetra::backend
