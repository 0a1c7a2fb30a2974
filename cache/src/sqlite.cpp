/*
 * Carries values between C++ fields and SQLite statements and turns SQLite failures into
 * CacheError values. A statement comes from prepare, the bind functions fill its parameters, step
 * moves it to a row, and the read_value overloads check and copy the columns. Error texts live in
 * the connection, so they have to be fetched before another call on that connection replaces them.
 * Lists of text travel as one JSON text column, which is written and read whole.
 */
#include "sqlite.hpp"

#include <fmt/format.h>

#include <cmath>

#include "audio-core/json.hpp"

namespace lumetra::cache::sqlite {
namespace {

// Must be handed the code of the call just made on db, since last_error reads whatever message the
// connection holds at that moment.
Result check(sqlite3* db, int rc) {
  if (rc != SQLITE_OK) {
    return std::unexpected(last_error(db));
  }
  return {};
}

// The articles belong to the words because wrong_type sets them into a sentence: "holds a blob
// where a real was expected". SQLITE_NULL falls to the default.
std::string_view type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "an integer";
    case SQLITE_FLOAT:
      return "a real";
    case SQLITE_TEXT:
      return "text";
    case SQLITE_BLOB:
      return "a blob";
    default:
      return "null";
  }
}

// SQLite returns a null name when memory runs out or the index is outside the row; column 3 is
// then reported as "#3" instead of building a string from null.
std::string column_name(sqlite3_stmt* statement, int index) {
  const char* name = sqlite3_column_name(statement, index);
  return name != nullptr ? std::string(name) : fmt::format("#{}", index);
}

}  // namespace

CacheError last_error(sqlite3* db) {
  return {CacheError::Database{sqlite3_errmsg(db)}};
}

Result execute(sqlite3* db, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    // The error is built before sqlite3_free releases the message it reads. If SQLite supplied no
    // message, the connection's own text takes its place.
    CacheError error{CacheError::Database{message != nullptr ? message : sqlite3_errmsg(db)}};
    sqlite3_free(message);
    return std::unexpected(std::move(error));
  }
  return {};
}

std::expected<Statement, CacheError> prepare(sqlite3* db, std::string_view sql, bool persistent) {
  sqlite3_stmt* raw = nullptr;
  // The length is passed because a string_view need not end in a zero byte. With no tail pointer
  // requested, SQL after the first statement is ignored.
  const int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()),
                                    persistent ? SQLITE_PREPARE_PERSISTENT : 0, &raw, nullptr);
  Statement statement(raw);
  if (rc != SQLITE_OK) {
    return std::unexpected(last_error(db));
  }
  return statement;
}

Result bind_value(sqlite3* db, sqlite3_stmt* statement, int index, std::string_view value) {
  // A null pointer would bind SQL NULL; an empty view must still bind the empty text.
  const char* data = value.data() != nullptr ? value.data() : "";
  // SQLITE_STATIC makes SQLite keep the pointer without copying, so the caller's text must outlive
  // the execution; the destructor of Execution clears the binding.
  return check(
      db, sqlite3_bind_text64(statement, index, data, value.size(), SQLITE_STATIC, SQLITE_UTF8));
}

Result bind_value(sqlite3* db, sqlite3_stmt* statement, int index, double value) {
  return check(db, sqlite3_bind_double(statement, index, value));
}

Result bind_value(sqlite3* db, sqlite3_stmt* statement, int index, bool value) {
  return check(db, sqlite3_bind_int(statement, index, value ? 1 : 0));
}

Result bind_int64(sqlite3* db, sqlite3_stmt* statement, int index, std::int64_t value) {
  return check(db, sqlite3_bind_int64(statement, index, value));
}

Result bind_value(sqlite3* db, sqlite3_stmt* statement, int index,
                  const std::vector<std::string>& value) {
  std::string text;
  try {
    text = core::Json(value).dump();
  } catch (const core::Json::exception& e) {
    return std::unexpected(CacheError{CacheError::Serialization{e.what()}});
  }
  // SQLITE_TRANSIENT makes SQLite copy the text, because the local string is gone before the
  // statement is stepped.
  return check(db, sqlite3_bind_text64(statement, index, text.data(), text.size(), SQLITE_TRANSIENT,
                                       SQLITE_UTF8));
}

Result bind_null(sqlite3* db, sqlite3_stmt* statement, int index) {
  return check(db, sqlite3_bind_null(statement, index));
}

CacheError integer_too_wide(std::uint64_t value, int index) {
  return {CacheError::General{fmt::format(
      "integer {} for parameter ?{} does not fit a signed 64-bit integer", value, index)}};
}

// Call it before the column is read in another type: SQLite leaves sqlite3_column_type undefined
// after a conversion.
CacheError wrong_type(sqlite3_stmt* statement, int index, std::string_view expected) {
  return {CacheError::Database{
      fmt::format("column `{}` holds {} where {} was expected", column_name(statement, index),
                  type_name(sqlite3_column_type(statement, index)), expected)}};
}

CacheError out_of_range(sqlite3_stmt* statement, int index, std::int64_t value, bool is_signed,
                        std::size_t bits) {
  return {CacheError::Database{
      fmt::format("integer {} in column `{}` is out of range for {} {}-bit integer", value,
                  column_name(statement, index), is_signed ? "a signed" : "an unsigned", bits)}};
}

Result read_value(sqlite3_stmt* statement, int index, std::string& out) {
  if (sqlite3_column_type(statement, index) != SQLITE_TEXT) {
    return std::unexpected(wrong_type(statement, index, "text"));
  }
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, index));
  // The size is asked for after the text, so it counts the bytes of the UTF-8 form just fetched,
  // embedded zero bytes included.
  const int size = sqlite3_column_bytes(statement, index);
  out.assign(text != nullptr ? text : "", static_cast<std::size_t>(size));
  return {};
}

Result read_value(sqlite3_stmt* statement, int index, double& out) {
  const int type = sqlite3_column_type(statement, index);
  // A REAL column may hand back a whole number stored as an integer; both convert.
  if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) {
    return std::unexpected(wrong_type(statement, index, "a real"));
  }
  out = sqlite3_column_double(statement, index);
  // SQLite keeps infinities (a NaN becomes NULL); no stored measurement may be one.
  if (!std::isfinite(out)) {
    return std::unexpected(CacheError{CacheError::Database{fmt::format(
        "column `{}` holds the non-finite real {}", column_name(statement, index), out)}});
  }
  return {};
}

Result read_value(sqlite3_stmt* statement, int index, bool& out) {
  // Going through int32 gives flags the integer checks: -2 reads as true, while 4294967296 (2^32)
  // is refused rather than cut down to 0.
  std::int32_t value = 0;
  auto result = read_value(statement, index, value);
  if (result) {
    out = value != 0;
  }
  return result;
}

Result read_value(sqlite3_stmt* statement, int index, std::vector<std::string>& out) {
  std::string text;
  if (auto result = read_value(statement, index, text); !result) {
    return result;
  }
  out.clear();
  // A list that cannot be read whole would drop what it says in silence: the row is refused.
  const auto malformed = [&]() -> Result {
    return std::unexpected(CacheError{CacheError::Database{fmt::format(
        "column `{}` holds text that is not a JSON list of text", column_name(statement, index))}});
  };
  auto parsed = core::parse_json(text);
  if (!parsed || !parsed->is_array()) {
    return malformed();
  }
  // Items are gathered aside so that out gets the whole list or stays empty: for ["A",1] the "A"
  // is dropped when the 1 is refused.
  std::vector<std::string> values;
  values.reserve(parsed->size());
  for (const auto& item : *parsed) {
    if (!item.is_string()) {
      return malformed();
    }
    values.push_back(item.get<std::string>());
  }
  out = std::move(values);
  return {};
}

std::expected<bool, CacheError> Execution::step() {
  switch (sqlite3_step(statement_)) {
    case SQLITE_ROW:
      return true;
    case SQLITE_DONE:
      return false;
    default:
      return std::unexpected(last_error(db_));
  }
}

// One step completes a plain write. A row, should there be one, also counts as success and is not
// read.
Result Execution::run() {
  auto stepped = step();
  if (!stepped) {
    return std::unexpected(std::move(stepped.error()));
  }
  return {};
}

}  // namespace lumetra::cache::sqlite
