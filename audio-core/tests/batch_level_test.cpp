/*
 * Checks the batch summary against plans made by calculate_processing_plan, so a change in the
 * planner's arithmetic can fail these tests too. Each test turns a short track list into plans,
 * passes them to summarize_batch_level and compares counts, levels and the names of the tracks
 * that hold the level down. A track's loudest target without limiting is its loudness plus the
 * ceiling minus its true peak, and the expected levels follow from that sum. One test plans the
 * batch a second time at the level it was given, to prove that the level can be reached.
 */
#include "audio-core/batch_level.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "audio-core/planning.hpp"

namespace lumetra::core {
namespace {

// Holds just the inputs that vary between tracks; plan_batch fills in the rest of the request.
struct Track {
  const char* id;
  double dj_lufs;
  double true_peak_dbtp;
  ProcessingMode mode = ProcessingMode::PreserveDynamics;
};

// Plans made by the real planner, as the window and the command line get them.
std::vector<BatchLevelItem> plan_batch(const std::vector<Track>& tracks, double target_lufs,
                                       double ceiling_dbtp = -1.0) {
  std::vector<BatchLevelItem> items;
  for (const Track& track : tracks) {
    PlanRequest request;
    request.source_file_id = track.id;
    request.analysis.representative_dj_lufs = track.dj_lufs;
    // The integrated value is deliberately different: the planner prefers the representative
    // loudness, so using the wrong one would shift each result by 1 dB.
    request.analysis.integrated_lufs = track.dj_lufs - 1.0;
    request.analysis.true_peak_dbtp = track.true_peak_dbtp;
    request.mode = track.mode;
    // On this path the gain is not rounded to whole frame-gain steps, so the expected shortfalls
    // are exact differences.
    request.path = ProcessingPath::PcmRewrite;
    request.destination_path = std::string("/out/") + track.id + ".wav";
    request.target_lufs = target_lufs;
    request.ceiling_dbtp = ceiling_dbtp;
    auto plan = calculate_processing_plan(request);
    // A failed expectation does not stop the loop and the plan is dereferenced next, so callers
    // must keep the target within -30 to 0 and the ceiling within -10 to 0.
    EXPECT_TRUE(plan.has_value());
    items.push_back({track.id, *plan});
  }
  return items;
}

// Used to compare levels in the form a reader would see, with one digit after the point.
std::string one_decimal(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

// Two dense tracks, two peaky ones that sit far lower, one with headroom to spare. Their
// loudest targets at a -1 dBTP ceiling: -8.8, -8.7, -14.37, -14.1 and -7.0 LUFS.
const std::vector<Track> kClubBatch = {
    {"Dense A", -8.0, -0.2},  {"Dense B", -8.3, -0.6}, {"Peaky A", -14.0, -0.63},
    {"Peaky B", -14.1, -1.0}, {"Open", -12.0, -6.0},
};

TEST(BatchLevel, CountsWhatTheBatchDoesAtItsTargetAndNamesWhatHoldsItDown) {
  // At -9, Peaky A asks for +5 dB but has -0.37 dB of headroom, a shortfall of 5.37; Peaky B asks
  // for +5.1 dB and has none. The other three get their full request.
  const auto summary = summarize_batch_level(plan_batch(kClubBatch, -9.0));
  EXPECT_EQ(summary.track_count, 5U);
  EXPECT_EQ(summary.limited_count, 0U);
  // Dense A is turned down by its target (to -9), not by the ceiling; Peaky B stays as it is.
  EXPECT_EQ(summary.reaching_count, 3U);
  EXPECT_EQ(summary.short_count, 2U);
  EXPECT_NEAR(summary.largest_shortfall_db, 5.37, 1e-9);
  EXPECT_EQ(summary.turned_down_count, 1U);  // Peaky A: its true peak is over the ceiling
  ASSERT_TRUE(summary.common_level_lufs.has_value());
  EXPECT_EQ(*summary.common_level_lufs, -14.4);  // -14.37 rounded down
  EXPECT_EQ(summary.held_down_by, (std::vector<std::string>{"Peaky A", "Peaky B"}));
  // With both peaky tracks set aside, Dense A has the lowest loudest target: -8.0 - 1.0 + 0.2 =
  // -8.8.
  EXPECT_EQ(summary.lifted_level_lufs, std::optional<double>(-8.8));
}

TEST(BatchLevel, TheCommonLevelDoesNotDependOnTheTarget) {
  const auto at_nine = summarize_batch_level(plan_batch(kClubBatch, -9.0));
  const auto at_twenty = summarize_batch_level(plan_batch(kClubBatch, -20.0));
  EXPECT_EQ(at_twenty.common_level_lufs, at_nine.common_level_lufs);
  EXPECT_EQ(at_twenty.held_down_by, at_nine.held_down_by);
  EXPECT_EQ(at_twenty.reaching_count, 5U);
  // Every track gets a negative gain at -20, yet none counts as turned down, because the request
  // and not the ceiling sets that gain.
  EXPECT_EQ(at_twenty.turned_down_count, 0U);
}

// The promise behind the rounding: at the common level every track reaches the target without
// the limiter, one step higher the track that holds the batch down falls short.
TEST(BatchLevel, EveryTrackReachesTheCommonLevelAndOneStepMoreIsTooMuch) {
  // The expected level is the holder's loudest target rounded down to a tenth: for the positive
  // peak, -6.15 - 1.0 - 1.23 = -8.38 becomes -8.4. The two cases next to -13.4 show that a tiny
  // arithmetic error must not cost a whole step.
  struct Case {
    const char* name;
    double dj_lufs;
    double true_peak_dbtp;
    double common_level;
  };
  const Case cases[] = {
      {"exactly on a step", -12.4, 0.0, -13.4},
      {"just under a step", -12.32, 0.0, -13.4},
      {"a hair under a step", -12.4000000001, 0.0, -13.4},
      {"the arithmetic's rounding above the step", -12.3999999999, 0.0, -13.4},
      {"positive true peak", -6.15, 1.23, -8.4},
      {"quiet and open", -23.0, -9.0, -15.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The second track could go up to -3 LUFS, so in each case the first one sets the level.
    const std::vector<Track> batch = {{"holder", c.dj_lufs, c.true_peak_dbtp},
                                      {"other", -10.0, -8.0}};
    const auto summary = summarize_batch_level(plan_batch(batch, -9.0));
    ASSERT_TRUE(summary.common_level_lufs.has_value());
    EXPECT_DOUBLE_EQ(*summary.common_level_lufs, c.common_level);
    EXPECT_EQ(one_decimal(*summary.common_level_lufs), one_decimal(c.common_level));

    const auto at_level = summarize_batch_level(plan_batch(batch, *summary.common_level_lufs));
    EXPECT_EQ(at_level.reaching_count, 2U);
    for (const BatchLevelItem& item : plan_batch(batch, *summary.common_level_lufs)) {
      // The level may lie a hair above what the holder can reach, 1e-10 dB in one case, so the
      // shortfall is compared with a small tolerance and not with zero.
      EXPECT_LT(item.plan.shortfall_db, 1e-5) << item.id;
    }
    // plan_batch keeps the track order, so the front item is the holder.
    const auto above = plan_batch(batch, *summary.common_level_lufs + kCommonLevelStepLu);
    EXPECT_GT(above.front().plan.shortfall_db, 0.0);
  }
}

TEST(BatchLevel, LimitedTracksNoLongerHoldTheLevelDown) {
  std::vector<Track> batch = kClubBatch;
  // Indices 2 and 3 are the peaky tracks. In this mode the planner applies the full request and
  // leaves the shortfall at 0, so Dense A at -8.8 now sets the level and Open at -7.0 the lifted
  // one.
  batch[2].mode = ProcessingMode::MatchTarget;
  batch[3].mode = ProcessingMode::MatchTarget;
  const auto summary = summarize_batch_level(plan_batch(batch, -9.0));
  EXPECT_EQ(summary.limited_count, 2U);
  EXPECT_EQ(summary.reaching_count, 3U);
  EXPECT_EQ(summary.short_count, 0U);
  EXPECT_EQ(summary.largest_shortfall_db, 0.0);
  EXPECT_EQ(summary.common_level_lufs, std::optional<double>(-8.8));
  EXPECT_EQ(summary.held_down_by, (std::vector<std::string>{"Dense A", "Dense B"}));
  EXPECT_EQ(summary.lifted_level_lufs, std::optional<double>(-7.0));
}

TEST(BatchLevel, WithoutPreserveDynamicsPlansThereIsNoLevel) {
  struct Case {
    const char* name;
    std::vector<Track> tracks;
  };
  const Case cases[] = {
      {"no tracks", {}},
      {"all limited", {{"A", -8.0, -0.2, ProcessingMode::MatchTarget}}},
  };
  // The limited track asks for -1 dB with -0.8 dB of headroom, so its limiter would not even
  // engage; its mode alone keeps it from setting a level.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto summary = summarize_batch_level(plan_batch(c.tracks, -9.0));
    EXPECT_EQ(summary.track_count, c.tracks.size());
    EXPECT_FALSE(summary.common_level_lufs.has_value());
    EXPECT_TRUE(summary.held_down_by.empty());
    EXPECT_FALSE(summary.lifted_level_lufs.has_value());
  }
  // One track alone holds the level; nothing is left to lift it to.
  const auto single = summarize_batch_level(plan_batch({{"A", -8.0, -0.2}}, -9.0));
  EXPECT_EQ(single.common_level_lufs, std::optional<double>(-8.8));
  EXPECT_EQ(single.held_down_by, std::vector<std::string>{"A"});
  EXPECT_FALSE(single.lifted_level_lufs.has_value());
}

TEST(BatchLevel, APlanWithoutItsHeadroomIsCountedButSetsNoLevel) {
  auto items = plan_batch(kClubBatch, -9.0);
  // Peaky A loses its headroom but keeps its shortfall, so it still counts as short while Peaky B
  // alone sets the level at -14.1.
  items[2].plan.headroom_db.reset();
  const auto summary = summarize_batch_level(items);
  EXPECT_EQ(summary.short_count, 2U);
  EXPECT_EQ(summary.held_down_by, std::vector<std::string>{"Peaky B"});
  EXPECT_EQ(summary.common_level_lufs, std::optional<double>(-14.1));
}

}  // namespace
}  // namespace lumetra::core
