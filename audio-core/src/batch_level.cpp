#include "audio-core/batch_level.hpp"

#include <algorithm>
#include <cmath>

namespace lumetra::core {
namespace {

// Stored settings and sums of them are binary fractions: 0.05 may read 0.05000000000000071.
constexpr double kCompareSlack = 1e-9;

// How far under a step a level may lie and still count as that step: far below anything a
// meter can tell apart, far above the rounding of the plan's arithmetic.
constexpr double kStepSlackLu = 1e-6;

struct Level {
  double lufs;
  std::size_t index;  // into the items
};

}  // namespace

double loudest_unlimited_target_lufs(const ProcessingPlan& plan) {
  // target − requested is the reference loudness the plan was made from.
  return plan.target_lufs - plan.requested_gain_db + plan.headroom_db.value_or(NAN);
}

double round_down_to_level_step(double lufs) {
  // Whole steps divided back, so that -134 steps give the same number as the text "-13.4".
  const double steps_per_lu = 1.0 / kCommonLevelStepLu;
  return std::floor((lufs + kStepSlackLu) * steps_per_lu) / steps_per_lu;
}

BatchLevelSummary summarize_batch_level(std::span<const BatchLevelItem> items) {
  BatchLevelSummary summary;
  summary.track_count = items.size();
  std::vector<Level> levels;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const ProcessingPlan& plan = items[i].plan;
    if (plan.mode == ProcessingMode::MatchTarget) {
      ++summary.limited_count;
      continue;
    }
    if (plan.shortfall_db > kReachedToleranceDb + kCompareSlack) {
      ++summary.short_count;
      summary.largest_shortfall_db = std::max(summary.largest_shortfall_db, plan.shortfall_db);
    } else {
      ++summary.reaching_count;
    }
    if (!plan.headroom_db) {
      continue;
    }
    const double headroom = *plan.headroom_db;
    if (headroom < 0.0 && headroom < plan.requested_gain_db) {
      ++summary.turned_down_count;
    }
    const double level = loudest_unlimited_target_lufs(plan);
    if (std::isfinite(level)) {
      levels.push_back({level, i});
    }
  }
  if (levels.empty()) {
    return summary;
  }
  std::ranges::stable_sort(levels, {}, &Level::lufs);
  const double lowest = levels.front().lufs;
  summary.common_level_lufs = round_down_to_level_step(lowest);
  for (const Level& level : levels) {
    if (level.lufs > lowest + kHeldDownToleranceLu + kCompareSlack) {
      summary.lifted_level_lufs = round_down_to_level_step(level.lufs);
      break;
    }
    summary.held_down_by.push_back(items[level.index].id);
  }
  return summary;
}

std::optional<JsonError> read_json(const Json& json, BatchLevelItem& out) {
  ObjectReader r(json, "struct BatchLevelItem");
  r.required("id", out.id).required("plan", out.plan);
  if (!r.error() && out.plan.mode == ProcessingMode::PreserveDynamics && !out.plan.headroom_db) {
    return JsonError{"missing field `headroomDb`"};
  }
  return r.error();
}

Json to_json(const BatchLevelSummary& v) {
  return Json{
      {"trackCount", v.track_count},
      {"limitedCount", v.limited_count},
      {"reachingCount", v.reaching_count},
      {"shortCount", v.short_count},
      {"largestShortfallDb", v.largest_shortfall_db},
      {"turnedDownCount", v.turned_down_count},
      {"commonLevelLufs", optional_to_json(v.common_level_lufs)},
      {"heldDownBy", v.held_down_by},
      {"liftedLevelLufs", optional_to_json(v.lifted_level_lufs)},
  };
}

}  // namespace lumetra::core
