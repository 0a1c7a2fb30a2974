/*
 * Tests the import of music folders from the walk to the finished batch, on real files in a
 * temporary folder. The first tests call the walk directly and look at its candidates and at what
 * it names as not entered. The later ones run the whole import, which walks, probes and
 * fingerprints, and reports progress through a reporter. Some pass a library database, which
 * changes the result in two ways: folders holding recorded outputs are skipped, and stored
 * analysis rows can supply a fingerprint or a cached analysis.
 */
#include "backend/library_import.hpp"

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

// Gives each test its own folder. Walk tests can use empty files because the walk goes by
// extension; tests that expect a successful import need make_wav, since the import opens the
// audio.
class ImportTest : public ::testing::Test {
 protected:
  // Creates the parent folders too, and the file is closed before the path is returned, so a test
  // can import it at once.
  fs::path touch(const fs::path& relative, std::string_view content = "") {
    const fs::path file = root_ / relative;
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
    return file;
  }

  // A short real WAV made by the ffmpeg executable.
  fs::path make_wav(const fs::path& relative, double frequency) {
    return test::render_audio(root_ / relative,
                              "sine=frequency=" + std::to_string(frequency) + ":duration=0.3");
  }

  // The order of a folder listing is not fixed, so the names are sorted before comparison. The
  // sort goes by bytes, with capitals first: lib/TRACK.WAV comes before lib/deep/a.mp3, and that
  // before lib/track.Flac.
  std::vector<std::string> relative_names(const std::vector<fs::path>& paths) {
    std::vector<std::string> names;
    for (const auto& p : paths) {
      names.push_back(fs::relative(p, root_).string());
    }
    std::ranges::sort(names);
    return names;
  }

  test::TemporaryFolder root_{"lumetra-import"};
};

TEST_F(ImportTest, WalkFindsAudioByExtensionOnceAndSkipsOwnTemporaries) {
  touch("lib/TRACK.WAV");
  touch("lib/track.Flac");
  touch("lib/song.wave");
  touch("lib/notes.txt");
  touch("lib/.lumetra.tmp.0123abcd.x1y2z3.wav");
  touch("lib/deep/a.mp3");
  touch("lib/deep/deeper/b.m4a");
  // The link leads back to its own ancestor; without the visited set the walk would find the same
  // files again at every turn.
  fs::create_directory_symlink(root_ / "lib", root_ / "lib/deep/loop");

  struct Case {
    const char* name;
    std::vector<fs::path> inputs;
    bool recursive;
    std::vector<std::string> expected;
    // Failures named (the texts are in WalkNamesWhatItDoesNotEnter); what a flat walk or the
    // own-temporary rule leaves out is left out by choice.
    std::size_t not_entered = 0;
  };
  // The extension is matched as a whole and in any case: TRACK.WAV counts, song.wave does not. The
  // last case differs from the folder cases because a file given directly is a deliberate choice:
  // the temporary is accepted and notes.txt is reported, while inside a folder both are passed
  // over in silence.
  const Case cases[] = {
      {"recursive, symlink loop walked once",
       {root_ / "lib"},
       true,
       {"lib/TRACK.WAV", "lib/deep/a.mp3", "lib/deep/deeper/b.m4a", "lib/track.Flac"}},
      {"flat", {root_ / "lib"}, false, {"lib/TRACK.WAV", "lib/track.Flac"}},
      {"folder given twice is walked once",
       {root_ / "lib", root_ / "lib/deep"},
       true,
       {"lib/TRACK.WAV", "lib/deep/a.mp3", "lib/deep/deeper/b.m4a", "lib/track.Flac"}},
      {"own temporary given directly is a candidate; unsupported file is a failure",
       {root_ / "lib/.lumetra.tmp.0123abcd.x1y2z3.wav", root_ / "lib/notes.txt"},
       false,
       {"lib/.lumetra.tmp.0123abcd.x1y2z3.wav"},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The three collections are new for each case but shared by its inputs. That is why lib/deep,
    // given after lib, adds nothing: it was already visited.
    std::set<fs::path> visited;
    std::vector<fs::path> candidates;
    std::vector<ProbeFailure> not_entered;
    for (const auto& input : c.inputs) {
      collect_candidate_paths(input, c.recursive, 0, visited, candidates, not_entered);
    }
    EXPECT_EQ(relative_names(candidates), c.expected);
    EXPECT_EQ(not_entered.size(), c.not_entered);
  }
}

TEST_F(ImportTest, WalkNamesWhatItDoesNotEnter) {
  touch("lib/a.wav");
  touch("lib/cover.jpg");
  // Neither target is ever created, so both links dangle, and just the extension of the link's
  // name tells them apart.
  fs::create_symlink(root_ / "lib/gone.wav", root_ / "lib/link-to-gone.wav");
  fs::create_symlink(root_ / "lib/gone.txt", root_ / "lib/link-to-gone.txt");
  const fs::path ogg = touch("x.ogg");
  const fs::path text = touch("notes.txt");

  struct Case {
    const char* name;
    fs::path input;
    std::vector<std::string> candidates;
    // Failures as "file name: error".
    std::vector<std::string> not_entered;
  };
  const std::string not_audio =
      "Not a supported audio file: Lumetra reads .wav, .aif, .aiff, .flac, .mp3, .m4a and .aac "
      "files";
  const Case cases[] = {
      {"unsupported file given by name", ogg, {}, {"x.ogg: " + not_audio}},
      {"text file given by name", text, {}, {"notes.txt: " + not_audio}},
      // A dangling link with an audio name was meant as a track; other names are not missed.
      {"dangling link to a track",
       root_ / "lib",
       {"lib/a.wav"},
       {"link-to-gone.wav: Could not be read: No such file or directory"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::set<fs::path> visited;
    std::vector<fs::path> candidates;
    std::vector<ProbeFailure> not_entered;
    collect_candidate_paths(c.input, true, 0, visited, candidates, not_entered);
    EXPECT_EQ(relative_names(candidates), c.candidates);
    std::vector<std::string> named;
    for (const ProbeFailure& failure : not_entered) {
      // A failure has to carry an absolute path in display form, because the page shows it and
      // identifies the file by it.
      EXPECT_EQ(failure.path, normalize_display_path(fs::absolute(failure.path)));
      named.push_back(failure.file_name + ": " + failure.error);
    }
    EXPECT_EQ(named, c.not_entered);
  }
}

TEST_F(ImportTest, WalkStopsBelowTheDepthLimitAndNamesTheFolderItDidNotSearch) {
  fs::path nested = "top";
  // The 26th level puts both a file and a folder inside d25, beyond the limit. Together they must
  // give one failure for d25, not one for each item left out.
  for (int depth = 1; depth <= 26; ++depth) {
    nested /= "d" + std::to_string(depth);
    touch(nested / ("at" + std::to_string(depth) + ".wav"));
  }
  std::set<fs::path> visited;
  std::vector<fs::path> candidates;
  std::vector<ProbeFailure> not_entered;
  collect_candidate_paths(root_ / "top", true, 0, visited, candidates, not_entered);
  // A file inside folder dN sits at depth N + 1; depth 25 is the deepest visited.
  EXPECT_EQ(candidates.size(), 24u);
  // Folder d25 was listed, but what it holds lies at depth 26: it is named once.
  ASSERT_EQ(not_entered.size(), 1u);
  fs::path d25 = root_ / "top";
  for (int depth = 1; depth <= 25; ++depth) {
    d25 /= "d" + std::to_string(depth);
  }
  EXPECT_EQ(not_entered[0].path, normalize_display_path(d25));
  EXPECT_EQ(not_entered[0].file_name, "d25");
  EXPECT_EQ(not_entered[0].error,
            "Its files and folders were left out: they lie more than 25 folders below the folder "
            "given");

  // The import reports it first among its failures (the empty files fail to probe after it),
  // which the window lists in its import results.
  ImportProgressReporter reporter(std::nullopt, nullptr);
  const core::CancellationFlag cancel;
  const DiscoveredBatch batch =
      discover_files_with_progress({root_ / "top"}, true, nullptr, cancel, reporter);
  EXPECT_TRUE(batch.succeeded.empty());
  // One failure for the folder that was not searched, plus one for each of the 24 empty files the
  // walk did reach.
  ASSERT_EQ(batch.failures.size(), 25u);
  EXPECT_EQ(batch.failures[0].path, not_entered[0].path);
  EXPECT_EQ(batch.failures[0].error, not_entered[0].error);
}

// The tree holds two good files, a broken one and a link to the first, and a missing folder is
// given as a second input. The result is two successes and one failure: the link does not list
// a.wav twice, and the missing folder adds neither.
TEST_F(ImportTest, ImportProbesEachFileOnceReportsFailuresAndProgress) {
  const fs::path a = make_wav("music/a.wav", 440);
  make_wav("music/sub/b.wav", 880);
  touch("music/broken.wav", std::string(4096, 'x'));
  fs::create_symlink(a, root_ / "music/sub/a-link.wav");

  std::vector<core::Json> messages;
  ImportProgressReporter reporter("r1", [&](const core::Json& m) { messages.push_back(m); });
  const core::CancellationFlag cancel;
  const DiscoveredBatch batch = discover_files_with_progress({root_ / "music", root_ / "missing"},
                                                             true, nullptr, cancel, reporter);

  ASSERT_EQ(batch.succeeded.size(), 2u);
  for (const auto& source : batch.succeeded) {
    // The path is the resolved one, so a track reached through a link is still listed under its
    // real file.
    EXPECT_EQ(source.path.native(), normalize_display_path(fs::canonical(source.path)));
    EXPECT_EQ(source.fingerprint.size(), 64u);
    EXPECT_EQ(source.sample_rate, 44100u);
  }
  ASSERT_EQ(batch.failures.size(), 1u);
  EXPECT_EQ(batch.failures[0].path,
            normalize_display_path(fs::canonical(root_ / "music/broken.wav")));
  EXPECT_EQ(batch.failures[0].file_name, "broken.wav");
  EXPECT_FALSE(batch.failures[0].error.empty());

  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(
      messages.front().dump(),
      R"({"requestId":"r1","phase":"scanning","completed":0,"total":null,"currentFile":null})");
  // While scanning the total is null, because the number of files is not known yet; reading starts
  // with the total fixed at 4.
  EXPECT_EQ(messages[1].dump(),
            R"({"requestId":"r1","phase":"reading","completed":0,"total":4,"currentFile":null})");
  EXPECT_EQ(messages.back()["completed"], 4) << "the last item is always reported";
  EXPECT_EQ(messages.back()["total"], 4);

  const auto json = to_json(batch).value();
  EXPECT_EQ(json["succeeded"].size(), 2u);
  std::vector<std::string> failure_keys;
  // The keys are collected in the order the JSON holds them, so a change of order fails the test
  // too.
  for (const auto& [key, value] : json["failures"][0].items()) {
    failure_keys.push_back(key);
  }
  EXPECT_EQ(failure_keys, (std::vector<std::string>{"path", "fileName", "error"}));
}

// A destination inside the music: the import never reads Lumetra's outputs back as music, in
// the flat layout or the layout that keeps the folders, unless the folder is given itself.
TEST_F(ImportTest, FoldersHoldingRecordedOutputsAreNotWalked) {
  make_wav("music/a.wav", 440);
  make_wav("music/processed/a.wav", 440);
  make_wav("music/kept/A/b.wav", 660);
  make_wav("music/kept/A/own.wav", 330);  // put there by the user, beside an output
  auto database = cache::LibraryDatabase::open(root_ / "db" / "library.db").value();
  // Just two of the files are recorded as outputs. kept/A/own.wav is not, but it shares a folder
  // with one that is, and the whole folder is skipped.
  for (const char* output : {"music/processed/a.wav", "music/kept/A/b.wav"}) {
    cache::ConvertedOutputRecord row;
    row.output_path = (root_ / output).native();
    row.normalized_output_path = normalize_display_path(root_ / output);
    row.source_path = (root_ / "music/a.wav").native();
    ASSERT_TRUE(database->insert_converted_output(row).has_value());
  }
  struct Case {
    const char* name;
    std::vector<fs::path> inputs;
    std::vector<std::string> expected;
  };
  // The first case leaves out both output folders at any depth. The second shows that the rule
  // applies to folders met on the way, not to the input itself.
  const Case cases[] = {
      {"the music folder", {root_ / "music"}, {"music/a.wav"}},
      {"an output folder given itself", {root_ / "music/processed"}, {"music/processed/a.wav"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImportProgressReporter reporter(std::nullopt, nullptr);
    const DiscoveredBatch batch =
        discover_files_with_progress(c.inputs, true, database.get(), {}, reporter);
    std::vector<fs::path> found;
    for (const core::SourceFile& source : batch.succeeded) {
      found.emplace_back(source.path);
    }
    EXPECT_EQ(relative_names(found), c.expected);
    // Skipping an output folder is a choice, so it is not reported as a failure.
    EXPECT_TRUE(batch.failures.empty());
  }
}

TEST_F(ImportTest, AFolderListsItsTracksInNaturalOrderAndInputsKeepTheirs) {
  // The files are made in an order that is not the expected one, so a listing in creation order
  // would fail.
  for (const char* name : {"B/Track 10.wav", "B/track 2.wav", "A/Track 1.wav", "B/Track 1.wav"}) {
    make_wav(name, 440);
  }
  const fs::path single = make_wav("Single.wav", 440);
  ImportProgressReporter reporter(std::nullopt, [](const core::Json&) {});
  const core::CancellationFlag cancel;
  // B is given before A and must stay first: sorting happens inside a folder, not across the
  // inputs.
  const DiscoveredBatch batch = discover_files_with_progress({single, root_ / "B", root_ / "A"},
                                                             true, nullptr, cancel, reporter);
  std::vector<std::string> names;
  for (const auto& source : batch.succeeded) {
    names.push_back(fs::relative(source.path, fs::canonical(root_)).string());
  }
  // Numbers are compared by value and case is ignored, so "track 2" comes before "Track 10".
  // Sorting by bytes would put "Track 10" second and the lower-case name last.
  EXPECT_EQ(names, (std::vector<std::string>{"Single.wav", "B/Track 1.wav", "B/track 2.wav",
                                             "B/Track 10.wav", "A/Track 1.wav"}));
}

TEST_F(ImportTest, ProgressOnlyWithARequestIdAndTheEmptyImport) {
  std::vector<core::Json> messages;
  const core::CancellationFlag cancel;
  // A callback is supplied, so the silence can only come from the missing request id.
  ImportProgressReporter silent(std::nullopt, [&](const core::Json& m) { messages.push_back(m); });
  discover_files_with_progress({}, true, nullptr, cancel, silent);
  EXPECT_TRUE(messages.empty());

  ImportProgressReporter reporter("r2", [&](const core::Json& m) { messages.push_back(m); });
  const DiscoveredBatch batch = discover_files_with_progress({}, true, nullptr, cancel, reporter);
  EXPECT_TRUE(batch.succeeded.empty());
  EXPECT_TRUE(batch.failures.empty());
  // Even an import of nothing goes through both phases: one scanning message, then two for
  // reading. Their total is 0 and not null, since the count is known by then.
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0]["phase"], "scanning");
  for (int i : {1, 2}) {
    EXPECT_EQ(messages[i]["phase"], "reading");
    EXPECT_EQ(messages[i]["total"], 0);
  }
}

TEST_F(ImportTest, ThrottleDropsMessagesWithinAPhaseButNotForcedOnes) {
  std::vector<core::Json> messages;
  ImportProgressReporter reporter("r3", [&](const core::Json& m) { messages.push_back(m); });
  // The first message is sent at once, as there is none before it to be too close to. The last
  // argument forces a message past the throttle.
  reporter.update("reading", 1, 10, "a.wav", false);
  reporter.update("reading", 2, 10, "b.wav", false);                  // within 100 ms: dropped
  reporter.update("scanning", 0, std::nullopt, std::nullopt, false);  // new phase: sent
  reporter.update("scanning", 0, std::nullopt, std::nullopt, true);   // forced: sent
  // Four calls give three messages; just b.wav is lost.
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0]["currentFile"], "a.wav");
}

// A name that is not UTF-8 could not be named back by the page: it fails at import, asking
// for a rename, instead of being listed under a path that does not exist.
TEST_F(ImportTest, AFileNameThatIsNotUtf8FailsWithAskingForARename) {
  const fs::path good = make_wav("music/good.wav", 440);
  // The byte 0xFF occurs nowhere in valid UTF-8, yet a Linux file system accepts it in a name.
  const fs::path bad = root_ / "music" / "caf\xff.wav";
  fs::copy_file(good, bad);
  const core::CancellationFlag cancel;
  ImportProgressReporter reporter(std::nullopt, nullptr);
  const DiscoveredBatch batch =
      discover_files_with_progress({root_ / "music"}, true, nullptr, cancel, reporter);
  ASSERT_EQ(batch.succeeded.size(), 1u);
  EXPECT_EQ(batch.succeeded[0].path, fs::canonical(good));
  ASSERT_EQ(batch.failures.size(), 1u);
  EXPECT_EQ(batch.failures[0].error,
            "The file name is not valid UTF-8 text; rename the file to import it");
  // The bad byte is replaced by U+FFFD, which keeps the message itself valid text that can be sent
  // to the page.
  EXPECT_EQ(batch.failures[0].file_name, "caf\uFFFD.wav");
}

TEST_F(ImportTest, CachedAnalysisOfAnUnchangedFileIsAttached) {
  make_wav("one/a.wav", 440);
  auto database = cache::LibraryDatabase::open(root_ / "db" / "library.db").value();
  const core::CancellationFlag cancel;
  ImportProgressReporter reporter(std::nullopt, nullptr);

  const DiscoveredBatch first =
      discover_files_with_progress({root_ / "one"}, true, database.get(), cancel, reporter);
  ASSERT_EQ(first.succeeded.size(), 1u);
  // The file was imported but never analysed, so the database has nothing to attach.
  EXPECT_FALSE(first.succeeded[0].cached_analysis.has_value());

  // The row copies path, time, size and fingerprint from the first import, so it describes exactly
  // the file that the second import will find.
  const core::SourceFile& source = first.succeeded[0];
  cache::CachedAnalysisRecord row;
  row.source_path = source.path.native();
  row.normalized_path = source.path.native();
  row.mtime = static_cast<std::int64_t>(source.modified_timestamp_utc);
  row.file_size = static_cast<std::int64_t>(source.file_size_bytes);
  row.fingerprint = source.fingerprint;
  row.integrated_lufs = -9.5;
  row.representative_dj_lufs = -8.25;
  row.true_peak_dbtp = 0.4;
  row.warnings = {"INTER_SAMPLE_PEAKS_DETECTED"};
  // This moment lies before the file was written. The fingerprint is therefore taken from the file
  // again, and the analysis is attached because that result equals the one in the row.
  row.analyzed_at_utc = 1700000000;
  row.analyzer_version = core::kAnalyzerVersion;
  ASSERT_TRUE(database->insert_analysis(row).has_value());

  const DiscoveredBatch second =
      discover_files_with_progress({root_ / "one"}, true, database.get(), cancel, reporter);
  ASSERT_EQ(second.succeeded.size(), 1u);
  ASSERT_TRUE(second.succeeded[0].cached_analysis.has_value());
  const core::AnalysisResult& cached = *second.succeeded[0].cached_analysis;
  // Spelled out on purpose: when kAnalyzerVersion changes, this line fails and has to be changed
  // with it.
  EXPECT_EQ(cached.analyzer_version, "lumetra-analyzer 1.4.3");
  EXPECT_EQ(cached.source_fingerprint, source.fingerprint);
  EXPECT_EQ(cached.representative_dj_lufs, -8.25);
  EXPECT_EQ(cached.analyzed_timestamp_utc, 1700000000u);
  EXPECT_EQ(cached.warnings, row.warnings);

  const core::CancellationFlag cancelled;
  // The flag is raised before the call, so the import returns no tracks although the folder holds
  // a valid one.
  cancelled.raise();
  EXPECT_TRUE(
      discover_files_with_progress({root_ / "one"}, true, database.get(), cancelled, reporter)
          .succeeded.empty());
}

// A re-import takes the fingerprint from the analysis row of the same path, size and time
// instead of hashing the whole file, but only where the row cannot predate the file's last
// change. The row's fingerprint is made up, so the result tells which one the import used.
TEST_F(ImportTest, ReimportTakesTheFingerprintOfARowWrittenAfterTheFilesLastChange) {
  const fs::path file = make_wav("one/a.wav", 440);
  auto database = cache::LibraryDatabase::open(root_ / "db" / "library.db").value();
  const core::CancellationFlag cancel;
  ImportProgressReporter reporter(std::nullopt, nullptr);
  // The first import runs against an empty database, so its fingerprint comes from the file's
  // content and serves as the true value below.
  const core::SourceFile source =
      discover_files_with_progress({file}, false, database.get(), cancel, reporter).succeeded.at(0);
  const auto mtime = static_cast<std::int64_t>(source.modified_timestamp_utc);
  const std::string made_up(64, 'f');

  struct Case {
    const char* name;
    std::int64_t row_mtime;
    std::int64_t analyzed_at;
    bool row_used;
  };
  // Times are whole seconds. A row written at mtime + 5 is surely later than the change. One
  // written in the same second could come from just before it, so the file is hashed. In the third
  // case the row's mtime is 60 seconds off, so it describes another state of the file.
  const Case cases[] = {
      {"row written seconds after the change", mtime, mtime + 5, true},
      {"row written in the second of the change", mtime, mtime, false},
      {"row of an earlier state of the file", mtime - 60, mtime + 5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cache::CachedAnalysisRecord row;
    row.source_path = source.path.native();
    row.normalized_path = source.path.native();
    row.mtime = c.row_mtime;
    row.file_size = static_cast<std::int64_t>(source.file_size_bytes);
    row.fingerprint = made_up;
    row.integrated_lufs = -9.5;
    row.analyzed_at_utc = c.analyzed_at;
    row.analyzer_version = core::kAnalyzerVersion;
    // The cases share one database and one path. The row just inserted has to be the one looked
    // up: if the first case's row were still found, the second would get the made-up fingerprint.
    ASSERT_TRUE(database->insert_analysis(row).has_value());

    const DiscoveredBatch again =
        discover_files_with_progress({file}, false, database.get(), cancel, reporter);
    ASSERT_EQ(again.succeeded.size(), 1u);
    const core::SourceFile& probed = again.succeeded[0];
    // Where the row is not used, the result must equal the fingerprint from the first import,
    // which shows that the content was hashed again.
    EXPECT_EQ(probed.fingerprint, c.row_used ? made_up : source.fingerprint);
    // A cached analysis is attached only when it belongs to the fingerprint in the record.
    EXPECT_EQ(probed.cached_analysis.has_value(), c.row_used);
  }
}

}  // namespace
}  // namespace lumetra::backend
