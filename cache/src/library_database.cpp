#include "cache/library_database.hpp"

#include <fmt/format.h>

#include <concepts>
#include <ctime>
#include <iterator>
#include <mutex>
#include <set>
#include <system_error>
#include <tuple>
#include <type_traits>

#include "sqlite.hpp"

namespace lumetra::cache {
namespace {

// ---- the schema and its migrations ----
//
// The file's schema version is SQLite's `user_version`. Each migration brings the file from
// the version before it to its own, in one transaction that also records the new version, so a
// file is always at exactly one version. A new database runs every migration from 0; the
// release that kept no version wrote the tables of version 1 with user_version 0, and
// migration 1 (every statement is "IF NOT EXISTS") leaves such a file's tables and rows as
// they are. To change the schema, append a migration: never edit one that has shipped.

// Version 1: the tables as the first release created them.
constexpr const char* kSchemaVersion1 = R"sql(
CREATE TABLE IF NOT EXISTS analysis_cache (
  source_path TEXT PRIMARY KEY,
  normalized_path TEXT NOT NULL,
  mtime INTEGER NOT NULL,
  file_size INTEGER NOT NULL,
  fingerprint TEXT NOT NULL,
  container TEXT NOT NULL,
  codec TEXT NOT NULL,
  duration_seconds REAL NOT NULL,
  sample_rate INTEGER NOT NULL,
  channels INTEGER NOT NULL,
  bit_depth INTEGER,
  bitrate_bps INTEGER,
  title TEXT,
  artist TEXT,
  album TEXT,
  bpm INTEGER,
  initial_key TEXT,
  label TEXT,
  isrc TEXT,
  catalog_number TEXT,
  total_tracks TEXT,
  has_cover_art INTEGER NOT NULL,
  integrated_lufs REAL NOT NULL,
  short_term_max_lufs REAL NOT NULL,
  short_term_percentile_lufs REAL NOT NULL,
  representative_dj_lufs REAL NOT NULL,
  sample_peak_dbfs REAL NOT NULL,
  true_peak_dbtp REAL NOT NULL,
  is_silent_or_insufficient INTEGER NOT NULL,
  warnings TEXT NOT NULL,
  analyzed_at_utc INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_analysis_lookup
  ON analysis_cache(normalized_path, mtime, file_size);
CREATE INDEX IF NOT EXISTS idx_analysis_fingerprint ON analysis_cache(fingerprint);

CREATE TABLE IF NOT EXISTS converted_outputs (
  output_path TEXT PRIMARY KEY,
  normalized_output_path TEXT NOT NULL,
  source_path TEXT NOT NULL,
  normalized_source_path TEXT NOT NULL,
  source_fingerprint TEXT NOT NULL,
  output_fingerprint TEXT NOT NULL,
  target_lufs REAL NOT NULL,
  ceiling_dbtp REAL NOT NULL,
  mode TEXT NOT NULL,
  applied_gain_db REAL NOT NULL,
  measured_output_lufs REAL,
  measured_output_dbtp REAL,
  created_at_utc INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_converted_source
  ON converted_outputs(source_path, normalized_source_path);
CREATE INDEX IF NOT EXISTS idx_converted_source_fingerprint
  ON converted_outputs(source_path, source_fingerprint);

CREATE TABLE IF NOT EXISTS active_session_tracks (
  track_id TEXT PRIMARY KEY,
  source_path TEXT NOT NULL,
  stage TEXT NOT NULL,
  selected INTEGER NOT NULL,
  sort_order INTEGER NOT NULL,
  plan_json TEXT,
  plan_revision INTEGER NOT NULL,
  error_message TEXT,
  completed_output_path TEXT,
  updated_at_utc INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_session_sort ON active_session_tracks(sort_order);

CREATE TABLE IF NOT EXISTS waveform_cache (
  fingerprint TEXT NOT NULL,
  schema_version INTEGER NOT NULL,
  sample_rate INTEGER NOT NULL,
  channels INTEGER NOT NULL,
  decoded_frames INTEGER NOT NULL,
  frames_per_bin INTEGER NOT NULL,
  bins_json TEXT NOT NULL,
  cached_at_utc INTEGER NOT NULL,
  PRIMARY KEY (fingerprint, schema_version)
);
)sql";

// Version 2: the analysis rows say which analyzer measured them (a row of another analyzer is
// not a cache hit), and a measurement the analyzer did not make is NULL instead of -70. Rows of
// version 1 keep their values but carry the empty analyzer version: they are never served as
// current measurements, and the -70 that version 1 wrote for an absent value becomes NULL
// where it can only have meant that (the short-term values of a silent or too-short track, and
// the loudness of a track without a single block).
constexpr const char* kSchemaVersion2 = R"sql(
CREATE TABLE analysis_cache_v2 (
  source_path TEXT PRIMARY KEY,
  normalized_path TEXT NOT NULL,
  mtime INTEGER NOT NULL,
  file_size INTEGER NOT NULL,
  fingerprint TEXT NOT NULL,
  container TEXT NOT NULL,
  codec TEXT NOT NULL,
  duration_seconds REAL NOT NULL,
  sample_rate INTEGER NOT NULL,
  channels INTEGER NOT NULL,
  bit_depth INTEGER,
  bitrate_bps INTEGER,
  title TEXT,
  artist TEXT,
  album TEXT,
  bpm INTEGER,
  initial_key TEXT,
  label TEXT,
  isrc TEXT,
  catalog_number TEXT,
  total_tracks TEXT,
  has_cover_art INTEGER NOT NULL,
  integrated_lufs REAL,
  short_term_max_lufs REAL,
  short_term_percentile_lufs REAL,
  representative_dj_lufs REAL,
  sample_peak_dbfs REAL,
  true_peak_dbtp REAL,
  is_silent_or_insufficient INTEGER NOT NULL,
  warnings TEXT NOT NULL,
  analyzed_at_utc INTEGER NOT NULL,
  analyzer_version TEXT NOT NULL
);
INSERT INTO analysis_cache_v2 SELECT
  source_path, normalized_path, mtime, file_size, fingerprint, container, codec,
  duration_seconds, sample_rate, channels, bit_depth, bitrate_bps, title, artist, album,
  bpm, initial_key, label, isrc, catalog_number, total_tracks, has_cover_art,
  integrated_lufs, short_term_max_lufs, short_term_percentile_lufs, representative_dj_lufs,
  sample_peak_dbfs, true_peak_dbtp, is_silent_or_insufficient, warnings, analyzed_at_utc,
  ''
FROM analysis_cache;
UPDATE analysis_cache_v2 SET short_term_max_lufs = NULL WHERE short_term_max_lufs = -70.0;
UPDATE analysis_cache_v2 SET short_term_percentile_lufs = NULL
  WHERE is_silent_or_insufficient != 0 AND short_term_percentile_lufs = -70.0;
UPDATE analysis_cache_v2 SET integrated_lufs = NULL, representative_dj_lufs = NULL
  WHERE is_silent_or_insufficient != 0 AND warnings LIKE '%INSUFFICIENT_AUDIO_DATA%';
DROP TABLE analysis_cache;
ALTER TABLE analysis_cache_v2 RENAME TO analysis_cache;
CREATE INDEX idx_analysis_lookup ON analysis_cache(normalized_path, mtime, file_size);
CREATE INDEX idx_analysis_fingerprint ON analysis_cache(fingerprint);
)sql";

// Version 3: a converted output keeps its whole verification, as the JSON the processing
// command answered, so a later run reports that output as it was verified. Rows of earlier
// versions have none (NULL): what they can tell is only their loudness and true peak.
constexpr const char* kSchemaVersion3 = R"sql(
ALTER TABLE converted_outputs ADD COLUMN verification_json TEXT;
)sql";

// Version 4: a saved track may carry its own processing mode ("MatchTarget" for a track the
// user limited); NULL follows the batch's mode.
constexpr const char* kSchemaVersion4 = R"sql(
ALTER TABLE active_session_tracks ADD COLUMN track_mode TEXT;
)sql";

// Version 5: a saved track imported from DJ software keeps where it came from (its collection
// file and the playlists that named it, as JSON), for the export of its copy; NULL for others.
constexpr const char* kSchemaVersion5 = R"sql(
ALTER TABLE active_session_tracks ADD COLUMN dj_source_json TEXT;
)sql";

// Migration i brings a file from version i to version i + 1.
constexpr const char* kMigrations[] = {kSchemaVersion1, kSchemaVersion2, kSchemaVersion3,
                                       kSchemaVersion4, kSchemaVersion5};
constexpr std::int64_t kCurrentSchemaVersion = std::size(kMigrations);

// ---- statements; column lists match the order of the *_columns() ties below ----

constexpr std::string_view kGetAnalysis =
    "SELECT source_path, normalized_path, mtime, file_size, fingerprint, container, codec, "
    "duration_seconds, sample_rate, channels, bit_depth, bitrate_bps, title, artist, album, bpm, "
    "initial_key, label, isrc, catalog_number, total_tracks, has_cover_art, integrated_lufs, "
    "short_term_max_lufs, short_term_percentile_lufs, representative_dj_lufs, sample_peak_dbfs, "
    "true_peak_dbtp, is_silent_or_insufficient, warnings, analyzed_at_utc, analyzer_version "
    "FROM analysis_cache "
    "WHERE normalized_path = ?1 AND mtime = ?2 AND file_size = ?3 AND analyzer_version = ?4 "
    "ORDER BY analyzed_at_utc DESC LIMIT 1";

constexpr std::string_view kGetAnalysisByPath =
    "SELECT source_path, normalized_path, mtime, file_size, fingerprint, container, codec, "
    "duration_seconds, sample_rate, channels, bit_depth, bitrate_bps, title, artist, album, bpm, "
    "initial_key, label, isrc, catalog_number, total_tracks, has_cover_art, integrated_lufs, "
    "short_term_max_lufs, short_term_percentile_lufs, representative_dj_lufs, sample_peak_dbfs, "
    "true_peak_dbtp, is_silent_or_insufficient, warnings, analyzed_at_utc, analyzer_version "
    "FROM analysis_cache WHERE (normalized_path = ?1 OR source_path = ?1) AND analyzer_version = "
    "?2 "
    "ORDER BY analyzed_at_utc DESC LIMIT 1";

constexpr std::string_view kInsertAnalysis =
    "INSERT OR REPLACE INTO analysis_cache (source_path, normalized_path, mtime, file_size, "
    "fingerprint, container, codec, duration_seconds, sample_rate, channels, bit_depth, "
    "bitrate_bps, title, artist, album, bpm, initial_key, label, isrc, catalog_number, "
    "total_tracks, has_cover_art, integrated_lufs, short_term_max_lufs, "
    "short_term_percentile_lufs, representative_dj_lufs, sample_peak_dbfs, true_peak_dbtp, "
    "is_silent_or_insufficient, warnings, analyzed_at_utc, analyzer_version) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, "
    "?19, ?20, ?21, ?22, ?23, ?24, ?25, ?26, ?27, ?28, ?29, ?30, ?31, ?32)";

// The two conditions cover the whole primary key, so at most one row can match and no ordering is
// needed.
constexpr std::string_view kGetWaveform =
    "SELECT fingerprint, schema_version, sample_rate, channels, decoded_frames, frames_per_bin, "
    "bins_json, cached_at_utc FROM waveform_cache WHERE fingerprint = ?1 AND schema_version = ?2 "
    "LIMIT 1";

// Replaces on the pair of fingerprint and schema_version; overviews of the same audio under
// another version stay in the table.
constexpr std::string_view kInsertWaveform =
    "INSERT OR REPLACE INTO waveform_cache (fingerprint, schema_version, sample_rate, channels, "
    "decoded_frames, frames_per_bin, bins_json, cached_at_utc) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";

constexpr std::string_view kInsertConverted =
    "INSERT OR REPLACE INTO converted_outputs (output_path, normalized_output_path, source_path, "
    "normalized_source_path, source_fingerprint, output_fingerprint, target_lufs, ceiling_dbtp, "
    "mode, applied_gain_db, measured_output_lufs, measured_output_dbtp, created_at_utc, "
    "verification_json) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)";

constexpr std::string_view kFindConvertedBySource =
    "SELECT output_path, normalized_output_path, source_path, normalized_source_path, "
    "source_fingerprint, output_fingerprint, target_lufs, ceiling_dbtp, mode, applied_gain_db, "
    "measured_output_lufs, measured_output_dbtp, created_at_utc, verification_json "
    "FROM converted_outputs "
    "WHERE (source_path = ?1 OR normalized_source_path = ?1) AND source_fingerprint = ?2 "
    "ORDER BY created_at_utc DESC LIMIT 1";

constexpr std::string_view kFindConvertedByOutput =
    "SELECT output_path, normalized_output_path, source_path, normalized_source_path, "
    "source_fingerprint, output_fingerprint, target_lufs, ceiling_dbtp, mode, applied_gain_db, "
    "measured_output_lufs, measured_output_dbtp, created_at_utc, verification_json "
    "FROM converted_outputs "
    "WHERE output_path = ?1 OR normalized_output_path = ?1 "
    "ORDER BY created_at_utc DESC LIMIT 1";

constexpr std::string_view kConvertedOutputPaths =
    "SELECT normalized_output_path FROM converted_outputs";

constexpr std::string_view kGetSession =
    "SELECT track_id, source_path, stage, selected, sort_order, plan_json, plan_revision, "
    "error_message, completed_output_path, updated_at_utc, track_mode, dj_source_json "
    "FROM active_session_tracks "
    "ORDER BY sort_order ASC";

constexpr std::string_view kInsertSessionTrack =
    "INSERT INTO active_session_tracks (track_id, source_path, stage, selected, sort_order, "
    "plan_json, plan_revision, error_message, completed_output_path, updated_at_utc, track_mode, "
    "dj_source_json) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)";

// Shared by save_active_session, where it runs inside a transaction, and clear_active_session,
// where it stands alone.
constexpr const char* kClearSession = "DELETE FROM active_session_tracks";

// track_id is the primary key, so this deletes one row at most.
constexpr std::string_view kRemoveSessionTrack =
    "DELETE FROM active_session_tracks WHERE track_id = ?1";

// ---- record fields in column order, for binding (const record) and reading ----

template <class R, class Record>
concept RecordRef = std::same_as<std::remove_const_t<R>, Record>;

template <RecordRef<CachedAnalysisRecord> R>
auto columns(R& r) {
  return std::tie(r.source_path, r.normalized_path, r.mtime, r.file_size, r.fingerprint,
                  r.container, r.codec, r.duration_seconds, r.sample_rate, r.channels, r.bit_depth,
                  r.bitrate_bps, r.title, r.artist, r.album, r.bpm, r.initial_key, r.label, r.isrc,
                  r.catalog_number, r.total_tracks, r.has_cover_art, r.integrated_lufs,
                  r.short_term_max_lufs, r.short_term_percentile_lufs, r.representative_dj_lufs,
                  r.sample_peak_dbfs, r.true_peak_dbtp, r.is_silent_or_insufficient, r.warnings,
                  r.analyzed_at_utc, r.analyzer_version);
}

template <RecordRef<ConvertedOutputRecord> R>
auto columns(R& r) {
  return std::tie(r.output_path, r.normalized_output_path, r.source_path, r.normalized_source_path,
                  r.source_fingerprint, r.output_fingerprint, r.target_lufs, r.ceiling_dbtp, r.mode,
                  r.applied_gain_db, r.measured_output_lufs, r.measured_output_dbtp,
                  r.created_at_utc, r.verification_json);
}

template <RecordRef<ActiveSessionTrackRecord> R>
auto columns(R& r) {
  return std::tie(r.track_id, r.source_path, r.stage, r.selected, r.sort_order, r.plan_json,
                  r.plan_revision, r.error_message, r.completed_output_path, r.updated_at_utc,
                  r.track_mode, r.dj_source_json);
}

template <RecordRef<CachedWaveformRecord> R>
auto columns(R& r) {
  // The eight fields correspond to ?1 to ?8 of kInsertWaveform and to the columns of kGetWaveform.
  return std::tie(r.fingerprint, r.schema_version, r.sample_rate, r.channels, r.decoded_frames,
                  r.frames_per_bin, r.bins_json, r.cached_at_utc);
}

template <class Record>
sqlite::Result bind_record(sqlite::Execution& execution, const Record& record) {
  // Spreads the tie into a single bind call, the same call that the lookups make with loose
  // arguments. The tie holds references, so the record must outlive it.
  return std::apply([&](const auto&... fields) { return execution.bind(fields...); },
                    columns(record));
}

template <class Record>
sqlite::Result read_record(sqlite::Execution& execution, Record& record) {
  // The references point into `record`, so values land in it directly. Call this only after a step
  // that produced a row. After a failure the record may be partly filled, and both callers drop
  // it.
  return std::apply([&](auto&... fields) { return execution.read(fields...); }, columns(record));
}

// Steps once and reads the row, if any.
template <class Record>
std::expected<std::optional<Record>, CacheError> read_optional(sqlite::Execution& execution) {
  // Two layers of result: the outer one tells whether the step failed, the inner one whether there
  // was a row.
  auto has_row = execution.step();
  if (!has_row) {
    return std::unexpected(std::move(has_row.error()));
  }
  if (!*has_row) {
    // Finding nothing is a success with an empty optional, so callers can tell a cache miss from a
    // database error.
    return std::nullopt;
  }
  Record record;
  if (auto read = read_record(execution, record); !read) {
    return std::unexpected(std::move(read.error()));
  }
  // One step is enough because the statements read through this function end in LIMIT 1.
  return record;
}

}  // namespace

// The helpers below do not lock the mutex themselves and expect the calling operation to hold it.
// It is not recursive, so locking it again inside them would be an error.
struct LibraryDatabase::State {
  explicit State(sqlite::Connection db) : connection(std::move(db)) {}

  // The connection is opened without SQLite's own locking, so this mutex guards it and every
  // member below; each public operation holds it from start to end.
  std::mutex mutex;
  // The handle that the statements below belong to; SQLite expects statements to be finalized
  // before their connection is closed.
  sqlite::Connection connection;
  // The hot statements, prepared on first use and kept for the life of the connection (declared
  // after it, so they are finalized first).
  sqlite::Statement get_analysis;
  // Each slot belongs to one SQL text, passed along with it at the call.
  sqlite::Statement insert_analysis;
  sqlite::Statement get_waveform;
  sqlite::Statement insert_waveform;

  // Lends the raw handle; the connection keeps ownership.
  sqlite3* db() const { return connection.get(); }

  // The kept statement in `slot`, preparing it the first time.
  std::expected<sqlite3_stmt*, CacheError> kept(sqlite::Statement& slot, std::string_view sql) {
    // Only emptiness is checked, not the text: a filled slot passed with different SQL would run
    // the old statement.
    if (!slot) {
      auto prepared = sqlite::prepare(db(), sql, /*persistent=*/true);
      if (!prepared) {
        // The slot stays empty after a failure, so the next call tries to prepare it again.
        return std::unexpected(std::move(prepared.error()));
      }
      slot = std::move(*prepared);
    }
    // The pointer is borrowed from the slot and must not be finalized by the caller.
    return slot.get();
  }

  // Runs a statement prepared for this call only; `use` binds and steps it.
  template <class F>
  auto once(std::string_view sql, F&& use) -> std::invoke_result_t<F, sqlite::Execution&> {
    auto prepared = sqlite::prepare(db(), sql);
    if (!prepared) {
      // `use` returns some std::expected with a CacheError, so a failure to prepare leaves through
      // the same type as a failure inside `use`.
      return std::unexpected(std::move(prepared.error()));
    }
    // Declared after `prepared`, so it is destroyed first, while the statement it refers to still
    // exists.
    sqlite::Execution execution(db(), prepared->get());
    // The return value is built before the locals are destroyed, so a record read from the row is
    // complete by the time the statement goes away.
    return std::forward<F>(use)(execution);
  }

  // Runs a kept statement; `use` binds and steps it.
  template <class F>
  auto with_kept(sqlite::Statement& slot, std::string_view sql, F&& use)
      -> std::invoke_result_t<F, sqlite::Execution&> {
    auto statement = kept(slot, sql);
    if (!statement) {
      return std::unexpected(std::move(statement.error()));
    }
    // Differs from once() in that the statement outlives this call; only the Execution ends here.
    sqlite::Execution execution(db(), *statement);
    return std::forward<F>(use)(execution);
  }
};

LibraryDatabase::LibraryDatabase(std::unique_ptr<State> state) : state_(std::move(state)) {}

// Defined here and not in the header because destroying the unique_ptr needs the complete State
// type.
LibraryDatabase::~LibraryDatabase() = default;

namespace {

// Why a file could not be opened; `damaged` when SQLite found no database in it.
struct OpenFailure {
  CacheError error;
  bool damaged = false;
};

OpenFailure failure_of(sqlite3* db, CacheError error) {
  const int code = db != nullptr ? sqlite3_errcode(db) & 0xff : SQLITE_OK;
  return {std::move(error), code == SQLITE_NOTADB || code == SQLITE_CORRUPT};
}

std::expected<std::int64_t, CacheError> user_version(sqlite3* db) {
  auto statement = sqlite::prepare(db, "PRAGMA user_version");
  if (!statement) {
    return std::unexpected(std::move(statement.error()));
  }
  sqlite::Execution execution(db, statement->get());
  auto has_row = execution.step();
  if (!has_row) {
    return std::unexpected(std::move(has_row.error()));
  }
  std::int64_t version = 0;
  if (*has_row) {
    if (auto read = execution.read(version); !read) {
      return std::unexpected(std::move(read.error()));
    }
  }
  return version;
}

// Brings the file to kCurrentSchemaVersion. The version is read again inside the write
// transaction, so two programs opening the same old file migrate it once.
sqlite::Result migrate(sqlite3* db) {
  auto before = user_version(db);
  if (!before) {
    return std::unexpected(std::move(before.error()));
  }
  if (*before == kCurrentSchemaVersion) {
    return {};
  }
  auto in_transaction = [&]() -> sqlite::Result {
    if (auto begun = sqlite::execute(db, "BEGIN IMMEDIATE"); !begun) {
      return begun;
    }
    auto version = user_version(db);
    if (!version) {
      return std::unexpected(std::move(version.error()));
    }
    if (*version > kCurrentSchemaVersion || *version < 0) {
      return std::unexpected(CacheError{CacheError::General{
          fmt::format("the library database has schema version {}; this program knows versions "
                      "up to {}",
                      *version, kCurrentSchemaVersion)}});
    }
    for (std::int64_t step = *version; step < kCurrentSchemaVersion; ++step) {
      if (auto applied = sqlite::execute(db, kMigrations[step]); !applied) {
        return applied;
      }
    }
    const std::string record = fmt::format("PRAGMA user_version = {}", kCurrentSchemaVersion);
    if (auto recorded = sqlite::execute(db, record.c_str()); !recorded) {
      return recorded;
    }
    return sqlite::execute(db, "COMMIT");
  };
  auto result = in_transaction();
  if (!result && sqlite3_get_autocommit(db) == 0) {
    (void)sqlite::execute(db, "ROLLBACK");
  }
  return result;
}

// Opens, configures and migrates the file at `path`.
std::expected<sqlite::Connection, OpenFailure> open_connection(const std::filesystem::path& path) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(
      path.c_str(), &raw,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  // SQLite may hand back a handle even when opening fails; it carries the message and must be
  // closed either way.
  sqlite::Connection connection(raw);
  if (rc != SQLITE_OK) {
    if (!connection) {
      return std::unexpected(OpenFailure{CacheError{CacheError::Database{sqlite3_errstr(rc)}},
                                         rc == SQLITE_NOTADB || rc == SQLITE_CORRUPT});
    }
    return std::unexpected(failure_of(connection.get(), sqlite::last_error(connection.get())));
  }
  // The busy timeout comes first, so that the journal switch and the migration wait for
  // another program that holds the file.
  for (const char* step :
       {"PRAGMA busy_timeout = 5000", "PRAGMA journal_mode = WAL", "PRAGMA synchronous = NORMAL"}) {
    if (auto applied = sqlite::execute(connection.get(), step); !applied) {
      return std::unexpected(failure_of(connection.get(), std::move(applied.error())));
    }
  }
  if (auto migrated = migrate(connection.get()); !migrated) {
    return std::unexpected(failure_of(connection.get(), std::move(migrated.error())));
  }
  return connection;
}

// Moves the file, with its journal files, to "<name>.corrupt-<UTC time>" beside it; the
// journal files keep their suffix after that name. A journal left behind would be applied to
// the new file.
std::expected<std::filesystem::path, CacheError> move_aside(const std::filesystem::path& path) {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  std::filesystem::path target = path;
  target += fmt::format(".corrupt-{}", stamp);
  for (int n = 2; std::filesystem::exists(target); ++n) {
    target = path;
    target += fmt::format(".corrupt-{}-{}", stamp, n);
  }
  std::error_code ec;
  std::filesystem::rename(path, target, ec);
  if (ec) {
    return std::unexpected(CacheError{CacheError::General{
        fmt::format("cannot move the damaged database aside: {}", ec.message())}});
  }
  for (const char* suffix : {"-wal", "-shm"}) {
    std::filesystem::path journal = path;
    journal += suffix;
    std::filesystem::path moved = target;
    moved += suffix;
    if (std::filesystem::exists(journal, ec)) {
      std::filesystem::rename(journal, moved, ec);
      if (ec) {
        std::filesystem::remove(journal, ec);
      }
    }
  }
  return target;
}

}  // namespace

std::expected<std::shared_ptr<LibraryDatabase>, CacheError> LibraryDatabase::open(
    const std::filesystem::path& path) {
  if (const auto parent = path.parent_path(); !parent.empty()) {
    // Created with 0777 before the process's umask.
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) {
      return std::unexpected(CacheError{CacheError::General{ec.message()}});
    }
  }

  std::optional<std::filesystem::path> moved_aside;
  auto connection = open_connection(path);
  if (!connection && connection.error().damaged) {
    // Not a database: the file is only a cache and a saved view, so it is kept aside for
    // inspection and a new one takes its place.
    auto moved = move_aside(path);
    if (!moved) {
      return std::unexpected(std::move(moved.error()));
    }
    moved_aside = std::move(*moved);
    connection = open_connection(path);
  }
  if (!connection) {
    return std::unexpected(std::move(connection.error().error));
  }

  auto database = std::shared_ptr<LibraryDatabase>(
      new LibraryDatabase(std::make_unique<State>(std::move(*connection))));
  database->moved_aside_ = std::move(moved_aside);
  return database;
}

std::expected<std::optional<CachedAnalysisRecord>, CacheError> LibraryDatabase::get_analysis(
    std::string_view normalized_path, std::int64_t mtime, std::int64_t file_size,
    std::string_view analyzer_version) {
  std::lock_guard lock(state_->mutex);
  return state_->with_kept(
      state_->get_analysis, kGetAnalysis,
      [&](sqlite::Execution& execution)
          -> std::expected<std::optional<CachedAnalysisRecord>, CacheError> {
        if (auto bound = execution.bind(normalized_path, mtime, file_size, analyzer_version);
            !bound) {
          return std::unexpected(std::move(bound.error()));
        }
        return read_optional<CachedAnalysisRecord>(execution);
      });
}

std::expected<std::optional<CachedAnalysisRecord>, CacheError>
LibraryDatabase::get_analysis_by_path(std::string_view path, std::string_view analyzer_version) {
  std::lock_guard lock(state_->mutex);
  return state_->once(kGetAnalysisByPath,
                      [&](sqlite::Execution& execution)
                          -> std::expected<std::optional<CachedAnalysisRecord>, CacheError> {
                        if (auto bound = execution.bind(path, analyzer_version); !bound) {
                          return std::unexpected(std::move(bound.error()));
                        }
                        return read_optional<CachedAnalysisRecord>(execution);
                      });
}

std::expected<void, CacheError> LibraryDatabase::insert_analysis(
    const CachedAnalysisRecord& record) {
  std::lock_guard lock(state_->mutex);
  return state_->with_kept(state_->insert_analysis, kInsertAnalysis,
                           [&](sqlite::Execution& execution) -> sqlite::Result {
                             // The statement must not run with values missing, so a bind error
                             // returns before run().
                             if (auto bound = bind_record(execution, record); !bound) {
                               return bound;
                             }
                             // Outside an explicit transaction SQLite makes this statement atomic:
                             // if it fails, the earlier row for the path is still there.
                             return execution.run();
                           });
}

std::expected<std::optional<CachedWaveformRecord>, CacheError> LibraryDatabase::get_waveform(
    std::string_view fingerprint, std::uint32_t schema_version) {
  std::lock_guard lock(state_->mutex);
  return state_->with_kept(state_->get_waveform, kGetWaveform,
                           [&](sqlite::Execution& execution)
                               -> std::expected<std::optional<CachedWaveformRecord>, CacheError> {
                             // A row stored under another schema_version does not match, so
                             // raising the version makes old overviews count as misses without
                             // deleting them.
                             if (auto bound = execution.bind(fingerprint, schema_version); !bound) {
                               return std::unexpected(std::move(bound.error()));
                             }
                             return read_optional<CachedWaveformRecord>(execution);
                           });
}

std::expected<void, CacheError> LibraryDatabase::insert_waveform(
    const CachedWaveformRecord& record) {
  std::lock_guard lock(state_->mutex);
  return state_->with_kept(state_->insert_waveform, kInsertWaveform,
                           [&](sqlite::Execution& execution) -> sqlite::Result {
                             // `record` is only read during this call; the lambda runs before
                             // insert_waveform returns, so capturing it by reference is sound.
                             if (auto bound = bind_record(execution, record); !bound) {
                               return bound;
                             }
                             return execution.run();
                           });
}

std::expected<void, CacheError> LibraryDatabase::insert_converted_output(
    const ConvertedOutputRecord& record) {
  std::lock_guard lock(state_->mutex);
  // Prepared for this call only, like the other operations on converted outputs.
  return state_->once(kInsertConverted, [&](sqlite::Execution& execution) -> sqlite::Result {
    if (auto bound = bind_record(execution, record); !bound) {
      return bound;
    }
    return execution.run();
  });
}

std::expected<std::optional<ConvertedOutputRecord>, CacheError>
LibraryDatabase::find_converted_by_source(std::string_view source_path,
                                          std::string_view source_fingerprint) {
  std::lock_guard lock(state_->mutex);
  return state_->once(kFindConvertedBySource,
                      [&](sqlite::Execution& execution)
                          -> std::expected<std::optional<ConvertedOutputRecord>, CacheError> {
                        // The path goes to ?1 and the fingerprint to ?2. Both are string views, so
                        // a swap would compile and find nothing.
                        if (auto bound = execution.bind(source_path, source_fingerprint); !bound) {
                          return std::unexpected(std::move(bound.error()));
                        }
                        return read_optional<ConvertedOutputRecord>(execution);
                      });
}

std::expected<std::optional<ConvertedOutputRecord>, CacheError>
LibraryDatabase::find_converted_by_output(std::string_view output_path) {
  std::lock_guard lock(state_->mutex);
  return state_->once(kFindConvertedByOutput,
                      [&](sqlite::Execution& execution)
                          -> std::expected<std::optional<ConvertedOutputRecord>, CacheError> {
                        // The same argument is tried as the stored path and as its display form.
                        if (auto bound = execution.bind(output_path); !bound) {
                          return std::unexpected(std::move(bound.error()));
                        }
                        return read_optional<ConvertedOutputRecord>(execution);
                      });
}

std::expected<std::vector<std::string>, CacheError> LibraryDatabase::converted_output_folders() {
  std::lock_guard lock(state_->mutex);
  return state_->once(
      kConvertedOutputPaths,
      [](sqlite::Execution& execution) -> std::expected<std::vector<std::string>, CacheError> {
        std::set<std::string> folders;
        while (true) {
          auto has_row = execution.step();
          if (!has_row) {
            return std::unexpected(std::move(has_row.error()));
          }
          if (!*has_row) {
            return std::vector<std::string>(folders.begin(), folders.end());
          }
          std::string output;
          if (auto read = execution.read(output); !read) {
            return std::unexpected(std::move(read.error()));
          }
          const std::string folder = std::filesystem::path(output).parent_path().native();
          if (!folder.empty()) {
            folders.insert(folder);
          }
        }
      });
}

std::expected<std::vector<ActiveSessionTrackRecord>, CacheError>
LibraryDatabase::get_active_session() {
  std::lock_guard lock(state_->mutex);
  return state_->once(kGetSession,
                      [](sqlite::Execution& execution)
                          -> std::expected<std::vector<ActiveSessionTrackRecord>, CacheError> {
                        std::vector<ActiveSessionTrackRecord> records;
                        // Leaves the loop in one of three ways: no more rows, a failed step or a
                        // failed read.
                        while (true) {
                          auto has_row = execution.step();
                          if (!has_row) {
                            return std::unexpected(std::move(has_row.error()));
                          }
                          if (!*has_row) {
                            // An empty table gives an empty vector, not an error.
                            return records;
                          }
                          // The reference is valid only until the next emplace_back may move the
                          // elements, so the row is read into it at once.
                          ActiveSessionTrackRecord& record = records.emplace_back();
                          if (auto read = read_record(execution, record); !read) {
                            // One row that cannot be read fails the whole call; the rows collected
                            // so far are discarded and no partial view is returned.
                            return std::unexpected(std::move(read.error()));
                          }
                        }
                      });
}

std::expected<void, CacheError> LibraryDatabase::save_active_session(
    std::span<const ActiveSessionTrackRecord> records) {
  std::lock_guard lock(state_->mutex);
  sqlite3* db = state_->db();

  // Kept in a lambda so that each early return arrives at the single cleanup point below. Leaving
  // it also destroys the prepared insert before any rollback runs.
  auto replace_all = [&]() -> sqlite::Result {
    // DEFERRED takes no lock yet; the DELETE that follows is the first statement to need the write
    // lock, so contention with another connection shows up there.
    if (auto begun = sqlite::execute(db, "BEGIN DEFERRED"); !begun) {
      return begun;
    }
    // Done inside the transaction, so the old rows can still be restored if a later insert fails.
    // With an empty span this is the only change, and the saved view ends up empty.
    if (auto cleared = sqlite::execute(db, kClearSession); !cleared) {
      return cleared;
    }
    // Prepared once and reused for all records.
    auto insert = sqlite::prepare(db, kInsertSessionTrack);
    if (!insert) {
      return std::unexpected(std::move(insert.error()));
    }
    for (const ActiveSessionTrackRecord& record : records) {
      // A new Execution for each record, ended at the close of the iteration, so none is left when
      // COMMIT runs.
      sqlite::Execution execution(db, insert->get());
      if (auto bound = bind_record(execution, record); !bound) {
        return bound;
      }
      // A repeated track_id fails here and ends the save; the records after it are not tried.
      if (auto inserted = execution.run(); !inserted) {
        return inserted;
      }
    }
    // A commit can fail too, for instance when the database is busy, and SQLite may then keep the
    // transaction open.
    return sqlite::execute(db, "COMMIT");
  };

  // Autocommit is 0 only while a transaction is open. If BEGIN itself failed, or SQLite already
  // rolled back on a serious error, there is nothing to undo and a ROLLBACK would itself fail.
  auto result = replace_all();
  // Whatever failed (an insert, or the commit itself), leave no transaction open so the
  // previous rows stay and the connection remains usable. The rollback's own failure would
  // hide the cause, so it is not reported.
  if (!result && sqlite3_get_autocommit(db) == 0) {
    (void)sqlite::execute(db, "ROLLBACK");
  }
  return result;
}

std::expected<void, CacheError> LibraryDatabase::clear_active_session() {
  std::lock_guard lock(state_->mutex);
  // A single DELETE is atomic by itself, so no explicit transaction is needed.
  return sqlite::execute(state_->db(), kClearSession);
}

std::expected<void, CacheError> LibraryDatabase::remove_session_track(std::string_view track_id) {
  std::lock_guard lock(state_->mutex);
  return state_->once(kRemoveSessionTrack, [&](sqlite::Execution& execution) -> sqlite::Result {
    // Binding the id as a value keeps quotes and other special characters in it from being read as
    // SQL.
    if (auto bound = execution.bind(track_id); !bound) {
      return bound;
    }
    return execution.run();
  });
}

}  // namespace lumetra::cache
