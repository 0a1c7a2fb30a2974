/*
 * Exercises LibraryDatabase on real files in a temporary folder: creating and reopening the
 * schema, storing and finding records, upgrading an old file, refusing or replacing unusable ones,
 * and use from several threads. Records come from small builder functions, go in through the
 * library, and are compared whole with what a lookup returns. RawConnection opens the same file
 * beside the library to look at stored text or to plant values, and the library must then reject
 * or interpret them on its next read. Tests that damage or swap the file drop the fixture's handle
 * first.
 */
#include "cache/library_database.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "test-support/temporary_folder.hpp"

namespace lumetra::cache {
namespace {

namespace fs = std::filesystem;

// A second, plain connection to the same file: inspects the schema and writes rows the
// library itself would never write.
class RawConnection {
 public:
  // The open flags leave out creation, so a wrong path fails instead of leaving a new empty file
  // behind. SQLite can hand back a handle even when opening fails; it supplies the message here,
  // and the destructor still closes it because the constructor finishes normally.
  explicit RawConnection(const fs::path& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "cannot open " << path << ": " << sqlite3_errmsg(db_);
    }
  }
  // Closing a null handle does nothing, so this also holds when no handle was ever produced.
  ~RawConnection() { sqlite3_close_v2(db_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // Accepts several statements in one text, as the schema and row scripts below need; SQLite stops
  // at the first one that fails. The failure is recorded without ending the test, so later checks
  // may fail as a consequence.
  void exec(const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (message != nullptr ? message : "?");
    }
    // The message is allocated by SQLite and has to be released by it; on success it is null,
    // which sqlite3_free accepts.
    sqlite3_free(message);
  }

  // Column `column` of every row, as text ("NULL" for NULL).
  std::vector<std::string> strings(const std::string& sql, int column = 0) {
    std::vector<std::string> values;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return values;
    }
    while (sqlite3_step(statement) == SQLITE_ROW) {
      // SQLite converts numbers to text here, so a count of 1 comes back as "1" and a REAL -20 as
      // "-20.0". The pointer lasts only until the next step, hence the copy into a string.
      const auto* text = sqlite3_column_text(statement, column);
      values.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "NULL");
    }
    sqlite3_finalize(statement);
    return values;
  }

 private:
  sqlite3* db_ = nullptr;
};

// The analyzer version written into the builders' records and passed to lookups. Both sides must
// agree, since a lookup under another version finds nothing.
constexpr std::string_view kVersion = "analyzer under test 1";

// The values sit where a narrower type would spoil them: 5'000'000'000 exceeds 2^32
// (4'294'967'296), 4'000'000'000 fits an unsigned but not a signed 32-bit integer, and 65535 is
// the largest unsigned 16-bit value. The negative analysis time shows that the sign survives. The
// accented title and the quote inside a warning test text encoding and JSON escaping.
CachedAnalysisRecord full_analysis() {
  return CachedAnalysisRecord{
      .source_path = "/music/in/track.flac",
      .normalized_path = "/music/in/track.flac",
      .mtime = 1'700'000'123,
      .file_size = 5'000'000'000,  // beyond 32 bits
      .fingerprint = std::string(64, 'a'),
      .container = "FLAC",
      .codec = "FLAC",
      .duration_seconds = 241.5,
      .sample_rate = 4'000'000'000,  // beyond int32
      .channels = 65535,
      .bit_depth = 24,
      .bitrate_bps = 4'000'000'000,
      .title = "Título",
      .artist = "Artist",
      .album = "",  // present but empty is not NULL
      .bpm = 65535,
      .initial_key = "8A",
      .label = "Label",
      .isrc = "GBAAA0000001",
      .catalog_number = "CAT-1",
      .total_tracks = "12",
      .has_cover_art = true,
      .integrated_lufs = -9.25,
      .short_term_max_lufs = -6.5,
      .short_term_percentile_lufs = -7.75,
      .representative_dj_lufs = -8.125,
      .sample_peak_dbfs = -0.5,
      .true_peak_dbtp = 0.25,
      .is_silent_or_insufficient = true,
      .warnings = {"INTER_SAMPLE_PEAKS_DETECTED", "quote \" and ünïcode"},
      .analyzed_at_utc = -5,
      .analyzer_version = std::string(kVersion),
  };
}

// Every nullable field absent, flags false, no warnings.
CachedAnalysisRecord sparse_analysis() {
  // Fields not assigned here keep the defaults of the record type, and whole-record comparisons
  // rely on them coming back the same.
  CachedAnalysisRecord record;
  record.source_path = "/music/in/quiet.wav";
  record.normalized_path = "/music/in/quiet.wav";
  record.fingerprint = std::string(64, 'b');
  record.container = "WAV";
  record.codec = "PCM";
  record.sample_rate = 44100;
  record.channels = 1;
  record.analyzed_at_utc = 1;
  record.analyzer_version = kVersion;
  return record;
}

// Sets the three fields that decide a lookup: the source path identifies the row, the normalized
// path can be shared by several rows, and the analysis time settles which of those is the newest.
CachedAnalysisRecord analysis_at(std::string source_path, std::string normalized_path,
                                 std::int64_t analyzed_at_utc) {
  CachedAnalysisRecord record = sparse_analysis();
  record.source_path = std::move(source_path);
  record.normalized_path = std::move(normalized_path);
  record.analyzed_at_utc = analyzed_at_utc;
  return record;
}

// The optional fields depend on sort_order, so that tracks 0, 1 and 2 together cover present and
// absent values. Track 0 is selected and has a plan, track 1 is unselected and has an error and a
// DJ source, track 2 is selected and has a track mode. From 3 upwards none of them is set.
ActiveSessionTrackRecord session_track(std::string track_id, std::int32_t sort_order) {
  return ActiveSessionTrackRecord{
      .track_id = track_id,
      .source_path = "/music/" + track_id + ".mp3",
      .stage = "Analyzed",
      .selected = sort_order % 2 == 0,
      .sort_order = sort_order,
      .plan_json =
          sort_order == 0 ? std::optional<std::string>(R"({"targetLufs":-9})") : std::nullopt,
      .plan_revision = sort_order + 7,
      .error_message = sort_order == 1 ? std::optional<std::string>("Decode failed") : std::nullopt,
      .completed_output_path = std::nullopt,
      .updated_at_utc = 1'700'000'000 + sort_order,
      .track_mode = sort_order == 2 ? std::optional<std::string>("MatchTarget") : std::nullopt,
      .dj_source_json = sort_order == 1 ? std::optional<std::string>(
                                              R"({"collectionFile":"/dj/rb.xml","playlists":[]})")
                                        : std::nullopt,
  };
}

// The order of the records is kept, so comparing the result with a list of ids checks the sorting
// as well as the content.
std::vector<std::string> ids(const std::vector<ActiveSessionTrackRecord>& records) {
  std::vector<std::string> result;
  for (const auto& record : records) {
    result.push_back(record.track_id);
  }
  return result;
}

// The value of a successful operation; a failure fails the test with the error's text.
template <class T>
T ok(std::expected<T, CacheError> result) {
  // ADD_FAILURE does not stop the test or throw, so a default value is returned to let it go on.
  // For an optional that value equals a miss, and a comparison with nullopt may then pass, but the
  // test is already marked as failed. T must be default constructible.
  if (!result) {
    ADD_FAILURE() << result.error().message();
    return T{};
  }
  return std::move(*result);
}

// Each test gets its own temporary folder, removed afterwards, and a database opened in a
// folder that does not exist yet.
class LibraryDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder must be absent at this point, otherwise a successful open would not show that the
    // library creates missing parents.
    ASSERT_FALSE(fs::exists(db_path().parent_path()));
    // An ASSERT inside a helper only leaves that helper. This wrapper carries the fatal failure
    // up, so the test body does not run with a null db_.
    ASSERT_NO_FATAL_FAILURE(reopen());
  }
  // The fixture's handle is let go while the temporary folder still exists.
  void TearDown() override { db_.reset(); }

  fs::path db_path() const { return dir_ / "data" / "nested" / "library.db"; }

  // Closes the connection (if this was the last handle) and opens the file again.
  void reopen() {
    // Dropped before the open rather than by the assignment below, which would keep the old handle
    // alive while the new one is being created.
    db_.reset();
    auto opened = LibraryDatabase::open(db_path());
    ASSERT_TRUE(opened) << opened.error().message();
    db_ = std::move(*opened);
  }

  // Needs a non-null db_. Tests that reset it must open their own database, or call reopen, before
  // using this again.
  LibraryDatabase& db() { return *db_; }

  // Declared before db_ and therefore destroyed after it, so the folder outlives the fixture's
  // handle even without TearDown.
  lumetra::test::TemporaryFolder dir_{"lumetra-cache-test"};
  std::shared_ptr<LibraryDatabase> db_;
};

// Compares the schema as SQLite itself reports it, through a second connection, with the lists
// written out here. Any added, renamed or reordered column or index has to be changed here too.
TEST_F(LibraryDatabaseTest, OpenCreatesMissingFoldersAndTheWholeSchema) {
  ASSERT_TRUE(fs::is_regular_file(db_path()));

  RawConnection raw(db_path());
  struct Table {
    std::string name;
    std::vector<std::string> columns;
  };
  // Columns are listed in table order. Those that the first release's tables below do not have,
  // such as analyzer_version, track_mode and verification_json, stand at the end, where SQLite's
  // ALTER TABLE puts an added column.
  const Table kTables[] = {
      {"analysis_cache",
       {"source_path",
        "normalized_path",
        "mtime",
        "file_size",
        "fingerprint",
        "container",
        "codec",
        "duration_seconds",
        "sample_rate",
        "channels",
        "bit_depth",
        "bitrate_bps",
        "title",
        "artist",
        "album",
        "bpm",
        "initial_key",
        "label",
        "isrc",
        "catalog_number",
        "total_tracks",
        "has_cover_art",
        "integrated_lufs",
        "short_term_max_lufs",
        "short_term_percentile_lufs",
        "representative_dj_lufs",
        "sample_peak_dbfs",
        "true_peak_dbtp",
        "is_silent_or_insufficient",
        "warnings",
        "analyzed_at_utc",
        "analyzer_version"}},
      {"converted_outputs",
       {"output_path", "normalized_output_path", "source_path", "normalized_source_path",
        "source_fingerprint", "output_fingerprint", "target_lufs", "ceiling_dbtp", "mode",
        "applied_gain_db", "measured_output_lufs", "measured_output_dbtp", "created_at_utc",
        "verification_json"}},
      {"active_session_tracks",
       {"track_id", "source_path", "stage", "selected", "sort_order", "plan_json", "plan_revision",
        "error_message", "completed_output_path", "updated_at_utc", "track_mode",
        "dj_source_json"}},
      {"waveform_cache",
       {"fingerprint", "schema_version", "sample_rate", "channels", "decoded_frames",
        "frames_per_bin", "bins_json", "cached_at_utc"}},
  };
  for (const auto& table : kTables) {
    SCOPED_TRACE(table.name);
    // Column 1 of table_info is the column name, and the rows come in table order. A table that
    // does not exist gives an empty list, not an error.
    EXPECT_EQ(raw.strings("PRAGMA table_info(" + table.name + ")", 1), table.columns);
  }
  // Column 5 of table_info is the position in the primary key.
  EXPECT_EQ(raw.strings("PRAGMA table_info(waveform_cache)", 5),
            (std::vector<std::string>{"1", "2", "0", "0", "0", "0", "0", "0"}));

  struct Index {
    std::string name;
    std::string table;
    std::vector<std::string> columns;
  };
  // The order inside each index matters: SQLite can search an index by its leading columns, so
  // idx_analysis_lookup serves a search by normalized_path alone, but not one by file_size alone.
  const Index kIndexes[] = {
      {"idx_analysis_lookup", "analysis_cache", {"normalized_path", "mtime", "file_size"}},
      {"idx_analysis_fingerprint", "analysis_cache", {"fingerprint"}},
      {"idx_converted_source", "converted_outputs", {"source_path", "normalized_source_path"}},
      {"idx_converted_source_fingerprint",
       "converted_outputs",
       {"source_path", "source_fingerprint"}},
      {"idx_session_sort", "active_session_tracks", {"sort_order"}},
  };
  for (const auto& index : kIndexes) {
    SCOPED_TRACE(index.name);
    EXPECT_EQ(raw.strings("SELECT tbl_name FROM sqlite_master WHERE type = 'index' AND name = '" +
                          index.name + "'"),
              std::vector<std::string>{index.table});
    // Column 2 of index_info is the name of the indexed column, given in index order.
    EXPECT_EQ(raw.strings("PRAGMA index_info(" + index.name + ")", 2), index.columns);
  }

  // Write-ahead logging is a property of the file, so a second connection sees it.
  EXPECT_EQ(raw.strings("PRAGMA journal_mode"), std::vector<std::string>{"wal"});
}

TEST_F(LibraryDatabaseTest, ReopeningKeepsRowsAndSchema) {
  // The sql column holds the text that created each table or index, so comparing it shows any
  // table that was rebuilt or altered. Ordering by name makes the two lists comparable.
  const std::string kSchemaQuery = "SELECT type, name, sql FROM sqlite_master ORDER BY name";
  ASSERT_TRUE(db().insert_analysis(full_analysis()));
  ASSERT_TRUE(db().save_active_session(std::vector{session_track("t1", 0)}));
  // This connection is a temporary and closes at the end of the statement, so it is not holding
  // the file open when the database is reopened.
  const auto schema_before = RawConnection(db_path()).strings(kSchemaQuery, 2);

  ASSERT_NO_FATAL_FAILURE(reopen());
  LibraryDatabase& reopened = db();
  EXPECT_EQ(RawConnection(db_path()).strings(kSchemaQuery, 2), schema_before);
  EXPECT_EQ(ok(reopened.get_analysis_by_path("/music/in/track.flac", kVersion)),
            std::optional(full_analysis()));
  // value() throws if the read failed, which fails the test without a separate check.
  EXPECT_EQ(ids(reopened.get_active_session().value()), std::vector<std::string>{"t1"});
}

// The two cases fail at different stages, as the prefixes show. With a file in the place of a
// parent folder, the folders cannot be made and the system's own text is reported; with a folder
// at the database path, SQLite is reached and refuses to open it.
TEST_F(LibraryDatabaseTest, OpenFailures) {
  fs::create_directories(dir_ / "folder");
  std::ofstream(dir_ / "plain-file") << "not a folder";
  struct Case {
    std::string name;
    fs::path path;
    std::string message;
  };
  const Case kCases[] = {
      {"parent is a file", dir_ / "plain-file" / "sub" / "library.db",
       "Cache error: Not a directory"},
      {"path is a folder", dir_ / "folder", "Database error: unable to open database file"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto opened = LibraryDatabase::open(c.path);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(), c.message);
  }
}

// Stores a record with everything set and one with as little as possible, then compares each as a
// whole, so a swapped, dropped or narrowed column shows up. The raw query also pins the stored
// form of the warnings: no spaces, quotes escaped, accented letters left as UTF-8, and an empty
// list as [].
TEST_F(LibraryDatabaseTest, AnalysisRoundTripsEveryFieldWithCompactWarnings) {
  struct Case {
    std::string name;
    CachedAnalysisRecord record;
    std::string stored_warnings;
  };
  const Case kCases[] = {
      {"every field set and at its limits", full_analysis(),
       R"(["INTER_SAMPLE_PEAKS_DETECTED","quote \" and ünïcode"])"},
      {"every nullable field NULL, flags false", sparse_analysis(), "[]"},
  };
  // The qualified call is needed because the new variable hides the member function of the same
  // name from its own initializer.
  LibraryDatabase& db = this->db();
  RawConnection raw(db_path());
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db.insert_analysis(c.record));
    // The key is the normalized path, the modification time and the size, together with the
    // analyzer version, so all four have to be stored correctly for the record to be found.
    EXPECT_EQ(
        ok(db.get_analysis(c.record.normalized_path, c.record.mtime, c.record.file_size, kVersion)),
        std::optional(c.record));
    EXPECT_EQ(raw.strings("SELECT warnings FROM analysis_cache WHERE source_path = '" +
                          c.record.source_path + "'"),
              std::vector<std::string>{c.stored_warnings});
  }
}

TEST_F(LibraryDatabaseTest, WarningsThatAreNotValidJsonTextAreNotWritten) {
  CachedAnalysisRecord record = full_analysis();
  // The byte 0xff never occurs in UTF-8, so the JSON writer throws and binding the list fails
  // before the insert is run. The space after the escape is needed: without it the b of "byte"
  // would be taken as a further hex digit.
  record.warnings = {"bad \xff byte"};
  auto inserted = db().insert_analysis(record);
  ASSERT_FALSE(inserted);
  EXPECT_TRUE(inserted.error().message().starts_with("Serialization error: "))
      << inserted.error().message();
  // The outcome must be a successful lookup with no row, which shows that nothing was written, not
  // even a record without its warnings.
  EXPECT_EQ(ok(db().get_analysis_by_path(record.source_path, kVersion)),
            std::optional<CachedAnalysisRecord>());
}

// The second record shares only the source path with the first and leaves the optional fields
// unset. Finding it back exactly shows that the row was replaced as a whole, with no title or bpm
// left over from the first.
TEST_F(LibraryDatabaseTest, InsertAnalysisReplacesTheRowWithTheSameSourcePath) {
  LibraryDatabase& db = this->db();
  CachedAnalysisRecord first = full_analysis();
  CachedAnalysisRecord second = sparse_analysis();
  second.source_path = first.source_path;
  ASSERT_TRUE(db.insert_analysis(first));
  ASSERT_TRUE(db.insert_analysis(second));

  EXPECT_EQ(RawConnection(db_path()).strings("SELECT count(*) FROM analysis_cache"),
            std::vector<std::string>{"1"});
  EXPECT_EQ(ok(db.get_analysis_by_path(first.source_path, kVersion)), std::optional(second));
  // The first record's key has to lead nowhere now, since its normalized path, time and size went
  // with the old row.
  EXPECT_EQ(ok(db.get_analysis(first.normalized_path, first.mtime, first.file_size, kVersion)),
            std::optional<CachedAnalysisRecord>());
}

TEST_F(LibraryDatabaseTest, AnalysisLookups) {
  // Two analyses of one file reached through different source paths; the second is newer.
  CachedAnalysisRecord older = analysis_at("/music/../music/a.flac", "/music/a.flac", 100);
  // Both source paths reduce to the same normalized path, so the table holds two rows for one
  // file, one per source path.
  CachedAnalysisRecord newer = analysis_at("/music//a.flac", "/music/a.flac", 200);
  older.mtime = newer.mtime = 1000;
  older.file_size = newer.file_size = 2000;
  // Tells the two records apart by a field that plays no part in the lookup.
  older.codec = "older";
  LibraryDatabase& db = this->db();
  // The newer record goes in first, so the expected result cannot come from taking the last
  // inserted row; it has to come from analyzed_at_utc, 200 against 100.
  ASSERT_TRUE(db.insert_analysis(newer));
  ASSERT_TRUE(db.insert_analysis(older));

  struct Case {
    std::string name;
    std::string path;
    std::int64_t mtime;
    std::int64_t file_size;
    std::optional<CachedAnalysisRecord> expected;
  };
  // Each miss changes a single part of the key: the time by one, the size by one, or the path to
  // the form that is only a source path.
  const Case kByKey[] = {
      {"unchanged file, newest wins", "/music/a.flac", 1000, 2000, newer},
      {"other mtime", "/music/a.flac", 1001, 2000, std::nullopt},
      {"other size", "/music/a.flac", 1000, 1999, std::nullopt},
      {"keyed by display path, not source path", "/music//a.flac", 1000, 2000, std::nullopt},
  };
  for (const auto& c : kByKey) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ok(db.get_analysis(c.path, c.mtime, c.file_size, kVersion)), c.expected);
  }

  // The time and size are not used in these cases and are left at 0. Asking for the older row's
  // exact source path returns that row, although a newer one shares its normalized path.
  const Case kByPath[] = {
      {"display path, newest wins", "/music/a.flac", 0, 0, newer},
      {"source path of the older row", "/music/../music/a.flac", 0, 0, older},
      {"unknown path", "/music/b.flac", 0, 0, std::nullopt},
  };
  for (const auto& c : kByPath) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ok(db.get_analysis_by_path(c.path, kVersion)), c.expected);
  }

  // Measurements of another analyzer are never served, by key or by path.
  EXPECT_EQ(ok(db.get_analysis("/music/a.flac", 1000, 2000, "another analyzer")), std::nullopt);
  EXPECT_EQ(ok(db.get_analysis_by_path("/music/a.flac", "another analyzer")), std::nullopt);

  // An empty view binds the empty text, not NULL.
  const CachedAnalysisRecord empty_path = analysis_at("", "", 300);
  ASSERT_TRUE(db.insert_analysis(empty_path));
  // A default string_view has a null data pointer. Bound as SQL NULL it would match no row,
  // because NULL is not equal to anything, and the record just stored would be missed.
  EXPECT_EQ(ok(db.get_analysis_by_path(std::string_view(), kVersion)), std::optional(empty_path));
}

TEST_F(LibraryDatabaseTest, StoredWarningsReadBackAsTheListOfTextTheyHold) {
  LibraryDatabase& db = this->db();
  ASSERT_TRUE(db.insert_analysis(full_analysis()));
  RawConnection raw(db_path());
  // Written past the library, so only the reading side is tested. There is no WHERE because the
  // table holds this one row.
  raw.exec(R"(UPDATE analysis_cache SET warnings = '["A","B"]')");
  auto read = db.get_analysis_by_path(full_analysis().source_path, kVersion);
  ASSERT_TRUE(read) << read.error().message();
  // Two layers are checked in turn: the outer result says whether the read worked, the inner
  // optional whether a row was found.
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ((*read)->warnings, (std::vector<std::string>{"A", "B"}));
}

// Plants one bad value at a time and expects the read to fail with a message naming the column.
// None of the assignments touches the path or the analyzer version, so the row is still found and
// the error comes from converting its fields.
TEST_F(LibraryDatabaseTest, StoredValuesAreCheckedAgainstTheirFieldTypes) {
  struct Case {
    // The SET part of an UPDATE, also used as the trace text, so a failing case can be recognised
    // by it.
    std::string assignment;
    std::string message;
  };
  // The integers lie just outside or well outside their fields: 65536 is one more than an unsigned
  // 16-bit field holds, and 4294967296 is 2^32, whose lower 32 bits are all zero, so plain
  // truncation would turn the flag into false. The literal 9e999 is too large for a double and
  // SQLite takes it as infinity. Text that is no number stays text even in an INTEGER column. The
  // warnings cases cover invalid JSON, an object, a mixed list and a bare string.
  const Case kCases[] = {
      {"channels = 70000",
       "Database error: integer 70000 in column `channels` is out of range for an unsigned "
       "16-bit integer"},
      {"sample_rate = -1",
       "Database error: integer -1 in column `sample_rate` is out of range for an unsigned 32-bit "
       "integer"},
      {"bpm = 65536",
       "Database error: integer 65536 in column `bpm` is out of range for an unsigned 16-bit "
       "integer"},
      {"has_cover_art = 4294967296",
       "Database error: integer 4294967296 in column `has_cover_art` is out of range for a "
       "signed 32-bit integer"},
      {"mtime = 'yesterday'",
       "Database error: column `mtime` holds text where an integer was expected"},
      {"integrated_lufs = x'00'",
       "Database error: column `integrated_lufs` holds a blob where a real was expected"},
      // A measurement that is no number, and a list that would lose what it says, are refused
      // like a wrong type: the callers take any failed read for a miss and measure again.
      {"true_peak_dbtp = 9e999",
       "Database error: column `true_peak_dbtp` holds the non-finite real inf"},
      {"sample_peak_dbfs = -9e999",
       "Database error: column `sample_peak_dbfs` holds the non-finite real -inf"},
      {"warnings = 'not json'",
       "Database error: column `warnings` holds text that is not a JSON list of text"},
      {"warnings = ''",
       "Database error: column `warnings` holds text that is not a JSON list of text"},
      {R"(warnings = '{"warnings":["A"]}')",
       "Database error: column `warnings` holds text that is not a JSON list of text"},
      {R"(warnings = '["A",1]')",
       "Database error: column `warnings` holds text that is not a JSON list of text"},
      {R"(warnings = '"A"')",
       "Database error: column `warnings` holds text that is not a JSON list of text"},
  };
  LibraryDatabase& db = this->db();
  RawConnection raw(db_path());
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.assignment);
    // Inserting again replaces the row that the previous case damaged, so each case starts from
    // sound values and has one fault in it.
    ASSERT_TRUE(db.insert_analysis(full_analysis()));
    raw.exec("UPDATE analysis_cache SET " + c.assignment);
    auto read = db.get_analysis_by_path(full_analysis().source_path, kVersion);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), c.message);
  }
  // The failed read leaves the kept statements usable.
  ASSERT_TRUE(db.insert_analysis(full_analysis()));
  EXPECT_EQ(ok(db.get_analysis_by_path(full_analysis().source_path, kVersion)),
            std::optional(full_analysis()));

  // A flag within 32 bits is true for any non-zero value.
  raw.exec("UPDATE analysis_cache SET has_cover_art = -2, is_silent_or_insufficient = 2");
  const auto flags = ok(db.get_analysis_by_path(full_analysis().source_path, kVersion));
  ASSERT_TRUE(flags.has_value());
  // The stored -2 is negative yet still within 32 bits, so it passes the range check and counts as
  // true like the 2 in the other flag.
  EXPECT_TRUE(flags->has_cover_art);
  EXPECT_TRUE(flags->is_silent_or_insufficient);
}

// Shows that a waveform is identified by its fingerprint and schema version together: the same
// pair replaces the row, while another version gets a row of its own. The frame count of 2^40
// needs more than 32 bits.
TEST_F(LibraryDatabaseTest, WaveformRoundTripAndReplaceByFingerprintAndVersion) {
  const CachedWaveformRecord v1{
      .fingerprint = std::string(64, 'c'),
      .schema_version = 1,
      .sample_rate = 48000,
      .channels = 2,
      .decoded_frames = std::uint64_t{1} << 40,
      .frames_per_bin = 256,
      .bins_json = "[[-0.5,0.5]]",
      .cached_at_utc = 1'700'000'000,
  };
  // Has the same key as v1 and different bins, so it must take the place of v1.
  CachedWaveformRecord v1_rebuilt = v1;
  v1_rebuilt.bins_json = "[[-1,1]]";
  // Differs from v1 in its version, and in frames_per_bin so that a mix-up of the two rows would
  // show.
  CachedWaveformRecord v2 = v1;
  v2.schema_version = 2;
  v2.frames_per_bin = 512;

  LibraryDatabase& db = this->db();
  // The rebuilt record goes in last, after v2, so the replacement happens while the other version
  // is present and must leave it alone.
  for (const auto& record : {v1, v2, v1_rebuilt}) {
    ASSERT_TRUE(db.insert_waveform(record));
  }
  EXPECT_EQ(ok(db.get_waveform(v1.fingerprint, 1)), std::optional(v1_rebuilt));
  EXPECT_EQ(ok(db.get_waveform(v1.fingerprint, 2)), std::optional(v2));
  // Neither another version of a known fingerprint nor an unknown fingerprint may fall back to a
  // stored row.
  EXPECT_EQ(ok(db.get_waveform(v1.fingerprint, 3)), std::optional<CachedWaveformRecord>());
  EXPECT_EQ(ok(db.get_waveform(std::string(64, 'd'), 1)), std::optional<CachedWaveformRecord>());

  CachedWaveformRecord too_long = v1;
  // SQLite integers end at 9223372036854775807, and this value is about twice that. It is refused
  // while binding the fifth parameter, before the insert is run, so the row already stored under
  // the same key has to be unchanged.
  too_long.decoded_frames = std::numeric_limits<std::uint64_t>::max();
  auto inserted = db.insert_waveform(too_long);
  ASSERT_FALSE(inserted);
  EXPECT_EQ(inserted.error().message(),
            "Cache error: integer 18446744073709551615 for parameter ?5 does not fit a signed "
            "64-bit integer");
  EXPECT_EQ(ok(db.get_waveform(v1.fingerprint, 1)), std::optional(v1_rebuilt));
}

// Covers the search for earlier conversions of a source. The path may match in either form, the
// fingerprint must match exactly, and among the rows that remain the latest created_at_utc wins.
TEST_F(LibraryDatabaseTest, FindConvertedBySourceMatchesEitherPathFormAndTheFingerprint) {
  const ConvertedOutputRecord older{
      .output_path = "/out/a (1).flac",
      .normalized_output_path = "/out/a (1).flac",
      .source_path = "/in/./a.flac",
      .normalized_source_path = "/in/a.flac",
      .source_fingerprint = "fp-a",
      .output_fingerprint = "fp-out-1",
      .target_lufs = -9.0,
      .ceiling_dbtp = -1.0,
      .mode = "PreserveDynamics",
      .applied_gain_db = 2.5,
      .measured_output_lufs = -9.04,
      .measured_output_dbtp = -1.2,
      .created_at_utc = 100,
      .verification_json = R"({"verificationStatus":"Passed"})",
  };
  // Same source and fingerprint as older but a different output file, so both rows stay. The
  // absent measurements and verification check that these columns come back as nullopt.
  ConvertedOutputRecord newer = older;
  newer.output_path = newer.normalized_output_path = "/out/a.flac";
  newer.output_fingerprint = "fp-out-2";
  newer.mode = "MatchTarget";
  newer.measured_output_lufs = std::nullopt;
  newer.measured_output_dbtp = std::nullopt;
  newer.created_at_utc = 200;
  newer.verification_json = std::nullopt;
  // Stands for the same source path after its content changed. Its time of 300 is later than
  // newer's 200, so a search that ignored the fingerprint would return this row for "fp-a".
  ConvertedOutputRecord edited_source = older;
  edited_source.output_path = "/out/a (2).flac";
  edited_source.source_fingerprint = "fp-a-edited";
  edited_source.created_at_utc = 300;

  LibraryDatabase& db = this->db();
  for (const auto& record : {older, newer, edited_source}) {
    ASSERT_TRUE(db.insert_converted_output(record));
  }

  struct Case {
    std::string name;
    std::string source_path;
    std::string fingerprint;
    std::optional<ConvertedOutputRecord> expected;
  };
  // The first two cases ask by the source path as given and by its normalized form and expect the
  // same row. The last two change one part each to something not stored.
  const Case kCases[] = {
      {"source path, newest wins", "/in/./a.flac", "fp-a", newer},
      {"display path", "/in/a.flac", "fp-a", newer},
      {"other fingerprint", "/in/a.flac", "fp-a-edited", edited_source},
      {"unknown fingerprint", "/in/a.flac", "fp-b", std::nullopt},
      {"unknown path", "/in/b.flac", "fp-a", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ok(db.find_converted_by_source(c.source_path, c.fingerprint)), c.expected);
  }

  // Same output path: the row is replaced.
  ConvertedOutputRecord rewritten = newer;
  // Only the time and the fingerprint change, while the output path stays "/out/a.flac". The row
  // therefore leaves the "fp-a" group, and the search for "fp-a" falls back from newer to older,
  // even though the rewritten row has the latest time.
  rewritten.created_at_utc = 400;
  rewritten.source_fingerprint = "fp-rewritten";
  ASSERT_TRUE(db.insert_converted_output(rewritten));
  EXPECT_EQ(ok(db.find_converted_by_source("/in/a.flac", "fp-a")), std::optional(older));

  // By the output: its path or its display form; nothing for a file never written.
  EXPECT_EQ(ok(db.find_converted_by_output("/out/a.flac")), std::optional(rewritten));
  // The space and brackets are matched literally, so this output is not confused with
  // "/out/a.flac".
  EXPECT_EQ(ok(db.find_converted_by_output("/out/a (2).flac")), std::optional(edited_source));
  EXPECT_EQ(ok(db.find_converted_by_output("/out/b.flac")), std::nullopt);
}

// Follows one session through saving, replacing, removing single tracks and clearing, reading it
// back after each change.
TEST_F(LibraryDatabaseTest, SessionIsSavedWholeAndReadBySortOrder) {
  LibraryDatabase& db = this->db();
  // Given in the order 2, 0, 1, so returning rows as they were inserted would fail. The expected
  // list is therefore saved[1], saved[2], saved[0].
  const std::vector<ActiveSessionTrackRecord> saved = {session_track("c", 2), session_track("a", 0),
                                                       session_track("b", 1)};
  ASSERT_TRUE(db.save_active_session(saved));
  auto read = db.get_active_session();
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, (std::vector{saved[1], saved[2], saved[0]}));

  // A later save replaces the whole view.
  ASSERT_TRUE(db.save_active_session(std::vector{session_track("d", 5), session_track("b", 3)}));
  // Tracks a and c are gone because the second save did not include them. Track b stays with its
  // new order of 3, ahead of d with 5.
  EXPECT_EQ(ids(db.get_active_session().value()), (std::vector<std::string>{"b", "d"}));

  // Removing an id that is not in the session succeeds and changes nothing, so callers need not
  // check for it first.
  ASSERT_TRUE(db.remove_session_track("unknown"));
  EXPECT_EQ(ids(db.get_active_session().value()), (std::vector<std::string>{"b", "d"}));
  ASSERT_TRUE(db.remove_session_track("b"));
  EXPECT_EQ(ids(db.get_active_session().value()), std::vector<std::string>{"d"});

  ASSERT_TRUE(db.clear_active_session());
  EXPECT_EQ(ok(db.get_active_session()), std::vector<ActiveSessionTrackRecord>{});

  ASSERT_TRUE(db.save_active_session(std::vector{session_track("e", 0)}));
  // Saving an empty list is valid and leaves an empty session, the same result as clearing it.
  ASSERT_TRUE(db.save_active_session({}));
  EXPECT_EQ(ok(db.get_active_session()), std::vector<ActiveSessionTrackRecord>{});
}

// A save either replaces the session completely or leaves the earlier one in place. Removing the
// old rows and adding the new ones have to be undone together when one insert fails.
TEST_F(LibraryDatabaseTest, FailedSessionSaveKeepsThePreviousSession) {
  LibraryDatabase& db = this->db();
  const std::vector previous = {session_track("a", 0), session_track("b", 1)};
  ASSERT_TRUE(db.save_active_session(previous));

  // The second "y" violates the primary key after "x" and the first "y" went in.
  auto saved = db.save_active_session(
      std::vector{session_track("x", 0), session_track("y", 1), session_track("y", 2)});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(),
            "Database error: UNIQUE constraint failed: active_session_tracks.track_id");
  // Compares whole records, not just ids. Without the rollback, a and b would be lost and x with
  // one y would remain.
  EXPECT_EQ(ok(db.get_active_session()), previous);

  // No transaction was left open: the next save commits and another connection sees it.
  ASSERT_TRUE(db.save_active_session(std::vector{session_track("z", 0)}));
  // A separate connection sees committed rows only, whereas the library's own connection would
  // also see rows of a transaction still open.
  EXPECT_EQ(RawConnection(db_path()).strings("SELECT track_id FROM active_session_tracks"),
            std::vector<std::string>{"z"});
}

// The tables exactly as the first release created them (it kept no schema version).
constexpr const char* kFirstReleaseSchema = R"sql(
CREATE TABLE analysis_cache (
  source_path TEXT PRIMARY KEY, normalized_path TEXT NOT NULL, mtime INTEGER NOT NULL,
  file_size INTEGER NOT NULL, fingerprint TEXT NOT NULL, container TEXT NOT NULL,
  codec TEXT NOT NULL, duration_seconds REAL NOT NULL, sample_rate INTEGER NOT NULL,
  channels INTEGER NOT NULL, bit_depth INTEGER, bitrate_bps INTEGER, title TEXT, artist TEXT,
  album TEXT, bpm INTEGER, initial_key TEXT, label TEXT, isrc TEXT, catalog_number TEXT,
  total_tracks TEXT, has_cover_art INTEGER NOT NULL, integrated_lufs REAL NOT NULL,
  short_term_max_lufs REAL NOT NULL, short_term_percentile_lufs REAL NOT NULL,
  representative_dj_lufs REAL NOT NULL, sample_peak_dbfs REAL NOT NULL,
  true_peak_dbtp REAL NOT NULL, is_silent_or_insufficient INTEGER NOT NULL,
  warnings TEXT NOT NULL, analyzed_at_utc INTEGER NOT NULL);
CREATE INDEX idx_analysis_lookup ON analysis_cache(normalized_path, mtime, file_size);
CREATE INDEX idx_analysis_fingerprint ON analysis_cache(fingerprint);
CREATE TABLE converted_outputs (
  output_path TEXT PRIMARY KEY, normalized_output_path TEXT NOT NULL, source_path TEXT NOT NULL,
  normalized_source_path TEXT NOT NULL, source_fingerprint TEXT NOT NULL,
  output_fingerprint TEXT NOT NULL, target_lufs REAL NOT NULL, ceiling_dbtp REAL NOT NULL,
  mode TEXT NOT NULL, applied_gain_db REAL NOT NULL, measured_output_lufs REAL,
  measured_output_dbtp REAL, created_at_utc INTEGER NOT NULL);
CREATE INDEX idx_converted_source ON converted_outputs(source_path, normalized_source_path);
CREATE INDEX idx_converted_source_fingerprint ON converted_outputs(source_path, source_fingerprint);
CREATE TABLE active_session_tracks (
  track_id TEXT PRIMARY KEY, source_path TEXT NOT NULL, stage TEXT NOT NULL,
  selected INTEGER NOT NULL, sort_order INTEGER NOT NULL, plan_json TEXT,
  plan_revision INTEGER NOT NULL, error_message TEXT, completed_output_path TEXT,
  updated_at_utc INTEGER NOT NULL);
CREATE INDEX idx_session_sort ON active_session_tracks(sort_order);
CREATE TABLE waveform_cache (
  fingerprint TEXT NOT NULL, schema_version INTEGER NOT NULL, sample_rate INTEGER NOT NULL,
  channels INTEGER NOT NULL, decoded_frames INTEGER NOT NULL, frames_per_bin INTEGER NOT NULL,
  bins_json TEXT NOT NULL, cached_at_utc INTEGER NOT NULL,
  PRIMARY KEY (fingerprint, schema_version));
)sql";

// Rows as the first release wrote them: a measured track, a track too short for short-term
// loudness, a track without a single block (-70 stood for every absent value), a saved view,
// an output and a waveform.
constexpr const char* kFirstReleaseRows = R"sql(
INSERT INTO analysis_cache VALUES ('/m/loud.flac', '/m/loud.flac', 10, 20, 'f1', 'FLAC', 'FLAC',
  200.0, 44100, 2, 16, NULL, 'Loud', NULL, NULL, 128, NULL, NULL, NULL, NULL, NULL, 0,
  -8.5, -6.25, -7.0, -7.0, -0.5, 0.1, 0, '[]', 1000);
INSERT INTO analysis_cache VALUES ('/m/short.wav', '/m/short.wav', 11, 21, 'f2', 'WAV', 'PCM',
  1.0, 48000, 1, 24, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, 0,
  -20.0, -70.0, -20.0, -20.0, -12.0, -11.5, 0, '[]', 1001);
INSERT INTO analysis_cache VALUES ('/m/empty.wav', '/m/empty.wav', 12, 22, 'f3', 'WAV', 'PCM',
  0.1, 48000, 1, 16, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, 0,
  -70.0, -70.0, -70.0, -70.0, -90.0, -90.0, 1, '["INSUFFICIENT_AUDIO_DATA"]', 1002);
INSERT INTO active_session_tracks VALUES ('t1', '/m/loud.flac', 'Completed', 1, 0,
  '{"targetLufs":-9}', 3, NULL, '/out/loud.flac', 1003);
INSERT INTO converted_outputs VALUES ('/out/loud.flac', '/out/loud.flac', '/m/loud.flac',
  '/m/loud.flac', 'f1', 'o1', -9.0, -1.0, 'PreserveDynamics', -0.5, -9.01, -1.2, 1004);
INSERT INTO waveform_cache VALUES ('f1', 3, 44100, 2, 8820000, 4410, '[[0,1]]', 1005);
)sql";

// Builds a file with the first release's tables and rows, then opens it with the current code.
// Examples of the expected change: /m/short.wav keeps its integrated loudness of -20.0 while its
// short-term maximum of -70.0 becomes NULL, and /m/empty.wav gets NULL for all four loudness
// values. /m/loud.flac contains no -70 and keeps its numbers.
TEST_F(LibraryDatabaseTest, ADatabaseOfTheFirstReleaseIsMigratedAndKeepsItsRows) {
  // A path of its own, away from the database that SetUp has already created with the current
  // schema.
  const fs::path path = dir_ / "first-release" / "library.db";
  fs::create_directories(path.parent_path());
  {
    sqlite3* raw = nullptr;
    // sqlite3_open creates the file if it is missing, which RawConnection does not do. Closing it
    // straight away leaves an empty database for the script to fill.
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    sqlite3_close(raw);
    // Lives only inside this block, so the old file is closed before the library opens it.
    RawConnection old(path);
    old.exec(kFirstReleaseSchema);
    old.exec(kFirstReleaseRows);
  }

  // The second pass repeats all checks on the file the first pass has upgraded, so a migration
  // that ran again and altered the rows would be noticed. Each pass closes its database when
  // opened goes out of scope.
  for (int opening = 1; opening <= 2; ++opening) {
    SCOPED_TRACE(opening == 1 ? "first opening (migrates)" : "second opening (no change)");
    auto opened = LibraryDatabase::open(path);
    ASSERT_TRUE(opened) << opened.error().message();
    // The first star unwraps the expected and the second the shared pointer; opened keeps the
    // database alive for the whole pass.
    LibraryDatabase& db = **opened;
    // The old file has to be upgraded where it is, not treated as damaged and replaced by a new
    // one.
    EXPECT_EQ((*opened)->moved_aside(), std::nullopt);

    RawConnection raw(path);
    // SQLite reports 0 for a file that never set user_version, as the first release's script does
    // not, so the 5 was written by the migration.
    EXPECT_EQ(raw.strings("PRAGMA user_version"), std::vector<std::string>{"5"});
    // Every row is kept; the first release's -70 stands for an absent value only where it
    // cannot have been measured, and no row claims an analyzer.
    EXPECT_EQ(raw.strings("SELECT source_path || ' ' || ifnull(integrated_lufs, 'NULL') || ' ' || "
                          "ifnull(short_term_max_lufs, 'NULL') || ' ' || "
                          "ifnull(short_term_percentile_lufs, 'NULL') || ' ' || "
                          "ifnull(representative_dj_lufs, 'NULL') || ' [' || analyzer_version || "
                          "']' FROM analysis_cache ORDER BY source_path"),
              (std::vector<std::string>{"/m/empty.wav NULL NULL NULL NULL []",
                                        "/m/loud.flac -8.5 -6.25 -7.0 -7.0 []",
                                        "/m/short.wav -20.0 NULL -20.0 -20.0 []"}));
    // Measurements of an unknown analyzer are not served as current ones.
    EXPECT_EQ(ok(db.get_analysis("/m/loud.flac", 10, 20, kVersion)), std::nullopt);
    const auto kept = ok(db.get_analysis_by_path("/m/loud.flac", ""));
    ASSERT_TRUE(kept.has_value());
    // The title and the sample peak stand for columns that the migration has no reason to change.
    EXPECT_EQ(kept->title, std::optional<std::string>("Loud"));
    EXPECT_EQ(kept->sample_peak_dbfs, std::optional(-0.5));

    const auto session = ok(db.get_active_session());
    // Fatal, because the lines below index the first element.
    ASSERT_EQ(session.size(), 1u);
    EXPECT_EQ(session[0].plan_json, std::optional<std::string>(R"({"targetLufs":-9})"));
    EXPECT_EQ(session[0].completed_output_path, std::optional<std::string>("/out/loud.flac"));
    EXPECT_EQ(session[0].track_mode, std::nullopt);  // follows the batch's mode
    // The source path and fingerprint are those of the old script's only output row, so finding it
    // shows that the search works on migrated rows.
    const auto output = ok(db.find_converted_by_source("/m/loud.flac", "f1"));
    ASSERT_TRUE(output.has_value());
    EXPECT_EQ(output->measured_output_dbtp, std::optional(-1.2));
    // Its verification was not kept then: the row says so rather than inventing one.
    EXPECT_EQ(output->verification_json, std::nullopt);
    // The key is the fingerprint together with the stored schema version 3, which belongs to the
    // waveform data and is separate from the database's user_version.
    const auto waveform = ok(db.get_waveform("f1", 3));
    ASSERT_TRUE(waveform.has_value());
    EXPECT_EQ(waveform->bins_json, "[[0,1]]");
  }

  // A new measurement of the file replaces the kept row and is served.
  auto opened = LibraryDatabase::open(path);
  ASSERT_TRUE(opened) << opened.error().message();
  CachedAnalysisRecord fresh = analysis_at("/m/loud.flac", "/m/loud.flac", 2000);
  // The time and size repeat those of the old row for this file, so the lookup below uses the same
  // key that gave nothing for the migrated row. It succeeds now because the row carries the
  // current analyzer version.
  fresh.mtime = 10;
  fresh.file_size = 20;
  ASSERT_TRUE((*opened)->insert_analysis(fresh));
  EXPECT_EQ(ok((*opened)->get_analysis("/m/loud.flac", 10, 20, kVersion)), std::optional(fresh));
}

TEST_F(LibraryDatabaseTest, AFileOfANewerSchemaIsRefusedAndLeftAsItIs) {
  // Lets go of the fixture's database before the version is changed behind its back.
  db_.reset();
  // The temporary connection closes at the end of the statement, so the open below starts from a
  // file with no other user in this test.
  RawConnection(db_path()).exec("PRAGMA user_version = 99");
  auto opened = LibraryDatabase::open(db_path());
  ASSERT_FALSE(opened);
  // The message names both versions. The number 5 matches the user_version expected after a
  // migration and has to be raised together with it.
  EXPECT_EQ(opened.error().message(),
            "Cache error: the library database has schema version 99; this program knows "
            "versions up to 5");
  // A version still at 99 shows that the refused open did not stamp the file with its own number.
  EXPECT_EQ(RawConnection(db_path()).strings("PRAGMA user_version"),
            std::vector<std::string>{"99"});
}

// Opening garbage must give a working database and still keep the old bytes under another name in
// the same folder, reported through moved_aside.
TEST_F(LibraryDatabaseTest, AFileThatIsNotADatabaseIsMovedAsideAndReplaced) {
  // Puts a row into the file that is about to be overwritten, so the empty session found later
  // belongs to a new database.
  ASSERT_TRUE(db().save_active_session(std::vector{session_track("kept", 0)}));
  // The library has to let go of the file before its content is replaced underneath it.
  db_.reset();
  // A SQLite file starts with a fixed header text, which a run of the letter x does not match, so
  // SQLite reports that this is not a database.
  const std::string garbage(8192, 'x');
  // The stream is a temporary that flushes and closes at the end of the statement, so all the
  // bytes are on file before the open.
  std::ofstream(db_path(), std::ios::binary | std::ios::trunc) << garbage;
  // A journal of the old file must not be applied to the new one.
  std::ofstream(fs::path(db_path()).concat("-wal"), std::ios::binary) << garbage;

  auto opened = LibraryDatabase::open(db_path());
  ASSERT_TRUE(opened) << opened.error().message();
  const auto moved = (*opened)->moved_aside();
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->parent_path(), db_path().parent_path());
  // Only the start of the name is checked, because what follows the prefix is not fixed by this
  // test.
  EXPECT_TRUE(moved->filename().string().starts_with("library.db.corrupt-")) << *moved;
  std::ifstream kept(*moved, std::ios::binary);
  // The moved file must hold the same 8192 bytes, which shows that it was set aside and not
  // shortened or rewritten.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), garbage);

  // The new file is a working, empty database.
  EXPECT_EQ(ok((*opened)->get_active_session()), std::vector<ActiveSessionTrackRecord>{});
  ASSERT_TRUE((*opened)->save_active_session(std::vector{session_track("new", 0)}));
  // Drops the shared pointer inside the expected, so the next open is a real second opening of the
  // new file and not a use of the same handle.
  opened->reset();
  auto again = LibraryDatabase::open(db_path());
  ASSERT_TRUE(again) << again.error().message();
  // The replacement file is a proper database, so opening it again moves nothing aside and the row
  // saved before is still there.
  EXPECT_EQ((*again)->moved_aside(), std::nullopt);
  EXPECT_EQ(ids(ok((*again)->get_active_session())), std::vector<std::string>{"new"});
}

// Four threads each write and read back 50 records through one shared database object. A thread
// reads its own record right after writing it, while the others are busy, so results mixed up
// between callers would lower its count.
TEST_F(LibraryDatabaseTest, ConcurrentCallersShareOneConnection) {
  LibraryDatabase& db = this->db();
  constexpr int kThreads = 4;
  constexpr int kPerThread = 50;
  std::vector<std::thread> threads;
  // One counter per thread, so no two threads write to the same element and no lock is needed for
  // the counting.
  std::vector<int> found(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing it. The database
    // and the counters are captured by reference, which holds because both outlive the joins
    // below.
    threads.emplace_back([&db, &found, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Gives paths from "/t0/0" to "/t3/49", each used once, so no thread replaces a row of
        // another and each read has exactly one right answer.
        const std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
        CachedAnalysisRecord record = analysis_at(path, path, i);
        record.file_size = i;
        // Failures are not reported from inside the thread; a failed insert or a wrong read leaves
        // the counter short, and the check after the joins shows it.
        if (!db.insert_analysis(record)) {
          continue;
        }
        auto read = db.get_analysis(path, record.mtime, i, kVersion);
        if (read && *read == std::optional(record)) {
          ++found[t];
        }
      }
    });
  }
  // The counters may be read only after the threads have finished, and destroying a std::thread
  // that was not joined would end the program.
  for (auto& thread : threads) {
    thread.join();
  }
  // Expects 50 in each of the four places, so the output of a failure also shows which thread fell
  // short.
  EXPECT_EQ(found, std::vector<int>(kThreads, kPerThread));
}

}  // namespace
}  // namespace lumetra::cache
