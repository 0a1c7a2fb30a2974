/*
 * Saves track lists to a real database file in a temporary folder, restores them, and checks what
 * survives. The first test follows five tracks, each with a different fate on disk, through one
 * save and two restores; a processing record is added between the restores because it needs a
 * fingerprint that the first one yields. The second covers plans that fail on the way in or on the
 * way out. Some rows are written straight through the database handle, to set up states that a
 * session save would not produce.
 */
#include "backend/library_session.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "backend/paths.hpp"
#include "test_support.hpp"

namespace lumetra::backend {
namespace {

namespace fs = std::filesystem;

// Google Test builds a new fixture for each test, so both tests start with their own folder and
// their own library.db.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override { database_ = cache::LibraryDatabase::open(root_ / "library.db").value(); }

  // The tone lasts 0.3 seconds and its sample rate is left to the renderer; the first test expects
  // 44100 to be probed from it.
  fs::path make_wav(const std::string& name) {
    return test::render_audio(root_ / name, "sine=frequency=440:duration=0.3");
  }

  // The track and its source share one id. Fingerprint, codec, rate and size stay at their
  // defaults, so such values in a restored track must have come from the disk or the database.
  TrackItemDto item(const std::string& id, const fs::path& source, const std::string& stage) {
    TrackItemDto track;
    track.id = id;
    track.source.id = id;
    track.source.path = source;
    track.source.file_name = source.filename();
    track.stage = stage;
    track.selected = true;
    return track;
  }

  // Declared before the database because members are destroyed in reverse: the fixture lets go of
  // its database handle before the folder object goes.
  test::TemporaryFolder root_{"lumetra-session"};
  std::shared_ptr<cache::LibraryDatabase> database_;
};

// The tracks are, in order: present, moved away, finished with its output on disk, finished with
// its output gone, and not decodable. Later checks address them by index 0 to 4.
TEST_F(SessionTest, SavedListComesBackInOrderWithTheRestoreRules) {
  const fs::path present = make_wav("present.wav");
  // This path is never created, so every measured value of the track has to come from the cache
  // row.
  const fs::path moved = root_ / "moved-away.wav";
  const fs::path finished = make_wav("finished.wav");
  const fs::path output = make_wav("finished-out.wav");
  const fs::path deleted_output_source = make_wav("lost-output.wav");

  // The moved file was measured before it moved: its cache row is found by path.
  cache::CachedAnalysisRecord row;
  row.source_path = moved.native();
  row.normalized_path = normalize_display_path(moved);
  row.mtime = 1700000000;
  row.file_size = 4242;
  row.fingerprint = std::string(64, 'b');
  row.container = "wav";
  row.codec = "pcm_s16le";
  row.sample_rate = 48000;
  row.channels = 2;
  row.title = "Moved Title";
  // Stored as text with a sign; the restored summary must hold the number 12.
  row.total_tracks = "+12";
  row.bpm = 126;
  row.integrated_lufs = -8.0;
  // Differs from the integrated value of -8.0, so a mix-up of the two fields would show in the
  // check for -7.5.
  row.representative_dj_lufs = -7.5;
  row.analyzed_at_utc = 1700000001;
  // Taken from the constant so that the row stays current when the analyzer version is raised.
  row.analyzer_version = core::kAnalyzerVersion;
  ASSERT_TRUE(database_->insert_analysis(row).has_value());

  std::vector<TrackItemDto> tracks;
  tracks.push_back(item("t-present", present, "Analyzing"));
  // The restore below is also called with 3, and 3 is expected back on this track, which has a
  // plan.
  tracks.back().plan_revision = 3;
  core::ProcessingPlan plan;
  plan.source_file_id = "t-present";
  plan.destination_path = "/out/present.wav";
  plan.warnings = {"w"};
  tracks.back().plan = plan;
  tracks.back().track_mode = core::ProcessingMode::MatchTarget;  // limited by the user
  // Imported from a rekordbox playlist.
  tracks.back().dj_source = DjSourceDto{"/dj/rekordbox.xml", {"Gigs/Friday", "Warmup"}};
  tracks.push_back(item("t-moved", moved, "Ready"));
  // A revision without a plan: it must come back as no value, not as 0.
  tracks.back().plan_revision = 0;
  tracks.push_back(item("t-finished", finished, "Completed"));
  // The pass id "x" and the empty fingerprint are not expected back. The restored output is named
  // after the track, "t-finished-output", and takes its fingerprint from the converted-output
  // record.
  tracks.back().completed_output = CompletedOutputDto{"x", output.native(), "", "", 0, 0, {}};
  tracks.push_back(item("t-lost", deleted_output_source, "Completed"));
  // No file exists at this output path, so the track must fall back to "Ready" and lose its
  // completed output.
  tracks.back().completed_output =
      CompletedOutputDto{"y", (root_ / "gone.wav").native(), "", "", 0, 0, {}};
  tracks.push_back(item("t-unprobeable", root_ / "notes.wav", "Failed"));
  std::ofstream(root_ / "notes.wav") << "not audio";
  tracks.back().error = "earlier failure";

  // The finished track's output was recorded by the processing command.
  const std::string finished_fingerprint = std::string(64, 'f');
  cache::ConvertedOutputRecord converted;
  converted.output_path = output.native();
  converted.normalized_output_path = output.native();
  converted.source_path = finished.native();
  converted.normalized_source_path = finished.native();
  converted.output_fingerprint = "out-print";
  converted.target_lufs = -14.0;
  converted.ceiling_dbtp = -1.0;
  converted.mode = "preservedynamics";  // any text but the exact name restores as MatchTarget
  converted.applied_gain_db = 2.0;
  converted.created_at_utc = 1;

  // Order matters here: save, restore once to learn the probed fingerprint, store the record with
  // it, then restore again for the real checks.
  ASSERT_TRUE(save_library_session(*database_, tracks).has_value());
  // The recorded source fingerprint must be the probed one; look it up after saving.
  const auto restored_first = get_saved_library_session(*database_, 3).value();
  converted.source_fingerprint = restored_first[2].source.fingerprint;
  ASSERT_TRUE(database_->insert_converted_output(converted).has_value());

  RestoreReport report;
  const auto restored = get_saved_library_session(*database_, 3, &report).value();
  // Fatal on a mismatch, since the checks below index into the list without looking.
  ASSERT_EQ(restored.size(), 5u);
  // Only what was read as audio just now may be played: not the moved source, not the
  // unreadable one, not an output that is gone.
  EXPECT_EQ(report.playable,
            (std::vector<std::string>{present.native(), finished.native(), output.native(),
                                      deleted_output_source.native()}));
  // A missing or unreadable source is told through the track's own error and does not count as a
  // warning.
  EXPECT_TRUE(report.warnings.empty());
  std::vector<std::string> ids;
  for (const auto& track : restored) {
    ids.push_back(track.id);
    EXPECT_FALSE(track.verification.has_value());
    EXPECT_TRUE(track.selected);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"t-present", "t-moved", "t-finished", "t-lost",
                                           "t-unprobeable"}));

  const TrackItemDto& p = restored[0];
  EXPECT_EQ(p.stage, "Analyzing");
  EXPECT_EQ(p.plan_revision, 3u);
  ASSERT_TRUE(p.plan.has_value());
  EXPECT_EQ(p.plan->warnings, plan.warnings);
  EXPECT_EQ(p.source.sample_rate, 44100u);
  EXPECT_FALSE(p.error.has_value());
  EXPECT_EQ(p.track_mode, core::ProcessingMode::MatchTarget);
  EXPECT_EQ(to_json(p).value()["trackMode"], "MatchTarget");
  ASSERT_TRUE(p.dj_source.has_value());
  EXPECT_EQ(p.dj_source->collection_file, "/dj/rekordbox.xml");
  EXPECT_EQ(p.dj_source->playlists, (std::vector<std::string>{"Gigs/Friday", "Warmup"}));
  EXPECT_EQ(to_json(p).value()["djSource"]["playlists"][1], "Warmup");

  const TrackItemDto& m = restored[1];
  EXPECT_EQ(m.error, "File not found on disk");
  EXPECT_EQ(m.plan_revision, std::nullopt);
  ASSERT_TRUE(m.analysis.has_value());
  EXPECT_EQ(m.analysis->representative_dj_lufs, -7.5);
  EXPECT_EQ(m.source.id, "t-moved");
  EXPECT_EQ(m.source.fingerprint, row.fingerprint);
  EXPECT_EQ(m.source.sample_rate, 48000u);
  // Size and time can only be the row's 4242 and 1700000000, as there is no file to ask.
  EXPECT_EQ(m.source.file_size_bytes, 4242u);
  EXPECT_EQ(m.source.modified_timestamp_utc, 1700000000u);
  EXPECT_EQ(m.source.metadata_summary.title, "Moved Title");
  EXPECT_EQ(m.source.metadata_summary.total_tracks, 12u);
  EXPECT_EQ(m.source.metadata_summary.bpm, 126.0);
  // The analysis is offered in two places, on the track and on its source, and both must agree.
  EXPECT_EQ(m.source.cached_analysis, m.analysis);
  EXPECT_EQ(m.track_mode, std::nullopt);  // follows the batch's mode
  EXPECT_EQ(m.dj_source, std::nullopt);

  const TrackItemDto& f = restored[2];
  EXPECT_EQ(f.stage, "Completed");
  ASSERT_TRUE(f.completed_output.has_value());
  EXPECT_EQ(f.completed_output->pass_id, "t-finished-output");
  EXPECT_EQ(f.completed_output->path, output.native());
  EXPECT_EQ(f.completed_output->fingerprint, "out-print");
  EXPECT_EQ(f.completed_output->mode, core::ProcessingMode::MatchTarget);

  EXPECT_EQ(restored[3].stage, "Ready");
  EXPECT_FALSE(restored[3].completed_output.has_value());

  const TrackItemDto& u = restored[4];
  // The saved error wins: the text file fails to probe again, yet the earlier message stays.
  EXPECT_EQ(u.error, "earlier failure");
  EXPECT_EQ(u.stage, "Failed");
  // The container is still filled in for a file that cannot be read, while codec and rate stay
  // empty and 0.
  EXPECT_EQ(u.source.container, "wav");
  EXPECT_EQ(u.source.codec, "");
  EXPECT_EQ(u.source.sample_rate, 0u);

  // The JSON form round-trips through the page's record.
  const core::Json json = to_json(f).value();
  EXPECT_EQ(core::from_json<TrackItemDto>(json).value(), f);

  // Saving an empty list replaces the five stored tracks instead of leaving them.
  ASSERT_TRUE(save_library_session(*database_, {}).has_value());
  EXPECT_TRUE(get_saved_library_session(*database_).value().empty());
}

// A plan is never lost without a word: one that cannot be written fails the save (the saved
// list stays as it was), one that cannot be read back is reported.
TEST_F(SessionTest, PlansThatCannotBeWrittenOrReadAreReported) {
  const fs::path present = make_wav("present.wav");
  std::vector<TrackItemDto> tracks;
  tracks.push_back(item("t-kept", present, "Ready"));
  ASSERT_TRUE(save_library_session(*database_, tracks).has_value());

  core::ProcessingPlan plan;
  plan.source_file_id = "t-bad";
  // The hex escape ends at the dot, which is no hex digit, so the string holds the single byte FF
  // followed by ".wav".
  plan.destination_path = "/out/bad-\xff.wav";  // not UTF-8: JSON cannot carry it
  // Both tracks use the same readable file, so the plan is the one thing that can make this save
  // fail.
  tracks.push_back(item("t-bad", present, "Ready"));
  tracks.back().plan = plan;
  const auto saved = save_library_session(*database_, tracks);
  ASSERT_FALSE(saved.has_value());
  EXPECT_TRUE(saved.error().starts_with("Could not save the plan of " + present.native() + ": "))
      << saved.error();
  const auto still_saved = get_saved_library_session(*database_).value();
  std::vector<std::string> kept;
  for (const auto& track : still_saved) {
    kept.push_back(track.id);
  }
  // The good track was part of the failed save too; finding just the earlier list shows that
  // nothing was half written.
  EXPECT_EQ(kept, std::vector<std::string>{"t-kept"});

  struct Case {
    std::string stored;
    std::string cause;
  };
  // The first text breaks off in the middle of an object. The second parses as JSON but has one
  // field of a plan and lacks the rest.
  const Case kCases[] = {
      {R"({"sourceFileId":)", "not JSON"},
      {R"({"sourceFileId":"t-kept"})", "not a plan"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.cause);
    cache::ActiveSessionTrackRecord row;
    row.track_id = "t-kept";
    row.source_path = present.native();
    row.stage = "Ready";
    row.plan_json = c.stored;
    // Written past the session's own save, which starts from a plan object and so could not store
    // these texts. Each case replaces the list with this one row.
    ASSERT_TRUE(database_->save_active_session(std::vector{row}).has_value());
    RestoreReport report;
    const auto restored = get_saved_library_session(*database_, 2, &report).value();
    // Only the plan is dropped; the track itself must survive.
    ASSERT_EQ(restored.size(), 1u);
    EXPECT_FALSE(restored[0].plan.has_value());
    ASSERT_EQ(report.warnings.size(), 1u);
    EXPECT_TRUE(report.warnings[0].starts_with("The saved plan of " + present.native() +
                                               " could not be read and was dropped: "))
        << report.warnings[0];
  }
}

}  // namespace
}  // namespace lumetra::backend
