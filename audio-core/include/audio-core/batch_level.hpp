// What a batch of planned tracks does at its settings, and the one level a PreserveDynamics batch
// can be brought to without the limiter. Pure computation over the plans; the window and the
// command line both ask for it through `summarize_batch_level`.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio-core/json.hpp"
#include "audio-core/records.hpp"

namespace lumetra::core {

// Tracks whose loudest target lies within this of the lowest one hold the batch down together:
// limiting all of them lifts the common level by more than one step (0.5 LU) of the window's
// target slider, or leaves no other track to hold it.
inline constexpr double kHeldDownToleranceLu = 0.5;

// A plan short of its target by no more than this reaches it (the library shows no shortfall).
inline constexpr double kReachedToleranceDb = 0.05;

// The common level is given in steps of this (LU), rounded down, so that the value shown, and
// set as the target with one click, is still reached by every track.
inline constexpr double kCommonLevelStepLu = 0.1;

struct BatchLevelItem {
  std::string id;       // the caller's name for the track, answered back as given
  ProcessingPlan plan;  // a PreserveDynamics plan must carry `headroom_db`
};

struct BatchLevelSummary {
  std::size_t track_count = 0;
  // Plans in MatchTarget mode: the limiter brings them to their target.
  std::size_t limited_count = 0;
  // PreserveDynamics plans that reach their target, and those that fall short of it.
  std::size_t reaching_count = 0;
  std::size_t short_count = 0;
  double largest_shortfall_db = 0.0;  // 0 when none falls short
  // PreserveDynamics plans that come out quieter than their source although their target asked
  // for more: the true peak is over the ceiling, so the ceiling turns them down.
  std::size_t turned_down_count = 0;
  // The loudest target every PreserveDynamics plan reaches without the limiter, rounded down to
  // kCommonLevelStepLu; none without a PreserveDynamics plan.
  std::optional<double> common_level_lufs;
  // The ids of the plans that hold it down (see kHeldDownToleranceLu), lowest first.
  std::vector<std::string> held_down_by;
  // What the common level becomes once those are limited; none when no other plan is left.
  std::optional<double> lifted_level_lufs;

  bool operator==(const BatchLevelSummary&) const = default;
};

// The loudest target a plan reaches without the limiter: its reference loudness plus its
// headroom (the target does not matter). Needs `plan.headroom_db`.
double loudest_unlimited_target_lufs(const ProcessingPlan& plan);

// A loudness rounded down to kCommonLevelStepLu. A value a hair under a step (the rounding of
// the arithmetic that made it) stays on that step.
double round_down_to_level_step(double lufs);

// PreserveDynamics plans without `headroom_db` are left out of the levels (the command that
// takes outside plans refuses them first).
BatchLevelSummary summarize_batch_level(std::span<const BatchLevelItem> items);

// {"id", "plan"}; a PreserveDynamics plan without "headroomDb" (one made before plans recorded
// it) fails with "missing field `headroomDb`": plan the track again.
std::optional<JsonError> read_json(const Json& json, BatchLevelItem& out);
// Keys in the order of the record; absent levels as null.
Json to_json(const BatchLevelSummary& value);

}  // namespace lumetra::core
