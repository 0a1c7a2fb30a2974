// Thin owning wrappers over the SQLite C interface, and typed binding and reading that check
// every value against its record field. Nothing here locks: callers hold the database mutex.
#pragma once

#include <sqlite3.h>

#include <concepts>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cache/error.hpp"

namespace lumetra::cache::sqlite {

struct ConnectionDeleter {
  void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
using Connection = std::unique_ptr<sqlite3, ConnectionDeleter>;

struct StatementDeleter {
  void operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

using Result = std::expected<void, CacheError>;

// Database error carrying the connection's latest SQLite message.
CacheError last_error(sqlite3* db);

// Runs one or more statements that return nothing the caller needs.
Result execute(sqlite3* db, const char* sql);

// `persistent` hints SQLite that the statement will be kept and reused for a long time.
std::expected<Statement, CacheError> prepare(sqlite3* db, std::string_view sql,
                                             bool persistent = false);

// ---- binding; `index` counts from 1 ----

Result bind_value(sqlite3* db, sqlite3_stmt* statement, int index, std::string_view value);
Result bind_value(sqlite3* db, sqlite3_stmt* statement, int index, double value);
Result bind_value(sqlite3* db, sqlite3_stmt* statement, int index, bool value);
Result bind_int64(sqlite3* db, sqlite3_stmt* statement, int index, std::int64_t value);
// Compact JSON array; a value the JSON writer refuses (invalid UTF-8) is a Serialization error.
Result bind_value(sqlite3* db, sqlite3_stmt* statement, int index,
                  const std::vector<std::string>& value);
Result bind_null(sqlite3* db, sqlite3_stmt* statement, int index);

// SQLite integers are signed 64-bit; a wider unsigned value is refused with General.
CacheError integer_too_wide(std::uint64_t value, int index);

template <std::integral T>
requires(!std::same_as<T, bool>) Result
    bind_value(sqlite3* db, sqlite3_stmt* statement, int index, T value) {
  if (!std::in_range<std::int64_t>(value)) {
    return std::unexpected(integer_too_wide(static_cast<std::uint64_t>(value), index));
  }
  return bind_int64(db, statement, index, static_cast<std::int64_t>(value));
}

template <class T>
Result bind_value(sqlite3* db, sqlite3_stmt* statement, int index, const std::optional<T>& value) {
  return value ? bind_value(db, statement, index, *value) : bind_null(db, statement, index);
}

// ---- reading; `index` counts from 0 ----
//
// A value of the wrong SQLite type (NULL included, for a non-optional field) or an integer
// outside the field's range is a Database error naming the column.

CacheError wrong_type(sqlite3_stmt* statement, int index, std::string_view expected);
CacheError out_of_range(sqlite3_stmt* statement, int index, std::int64_t value, bool is_signed,
                        std::size_t bits);

Result read_value(sqlite3_stmt* statement, int index, std::string& out);
Result read_value(sqlite3_stmt* statement, int index, double& out);
// Flags are 32-bit integers; any non-zero value is true.
Result read_value(sqlite3_stmt* statement, int index, bool& out);
// Text that is not a JSON array of strings reads as an empty list rather than an error, so a
// damaged row still yields its measurement.
Result read_value(sqlite3_stmt* statement, int index, std::vector<std::string>& out);

template <std::integral T>
requires(!std::same_as<T, bool>) Result read_value(sqlite3_stmt* statement, int index, T& out) {
  if (sqlite3_column_type(statement, index) != SQLITE_INTEGER) {
    return std::unexpected(wrong_type(statement, index, "an integer"));
  }
  const std::int64_t value = sqlite3_column_int64(statement, index);
  if (!std::in_range<T>(value)) {
    return std::unexpected(
        out_of_range(statement, index, value, std::is_signed_v<T>, sizeof(T) * 8));
  }
  out = static_cast<T>(value);
  return {};
}

template <class T>
Result read_value(sqlite3_stmt* statement, int index, std::optional<T>& out) {
  if (sqlite3_column_type(statement, index) == SQLITE_NULL) {
    out.reset();
    return {};
  }
  T value{};
  auto result = read_value(statement, index, value);
  if (result) {
    out = std::move(value);
  }
  return result;
}

// One execution of a prepared statement. Binding and reading go through it; when it ends the
// statement is reset and its bindings cleared, so a kept statement is ready for the next call
// and holds no pointer into the caller's text.
class Execution {
 public:
  Execution(sqlite3* db, sqlite3_stmt* statement) : db_(db), statement_(statement) {}
  ~Execution() {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
  }
  Execution(const Execution&) = delete;
  Execution& operator=(const Execution&) = delete;

  // Binds ?1, ?2, … in order; stops at the first failure.
  template <class... Ts>
  Result bind(const Ts&... values) {
    int index = 0;
    Result result;
    (void)(... && (result = bind_value(db_, statement_, ++index, values)).has_value());
    return result;
  }

  // true when a row is ready, false when the statement is done.
  std::expected<bool, CacheError> step();

  // Steps a statement that returns no rows.
  Result run();

  // Reads the current row's columns 0, 1, … into `fields` in order.
  template <class... Ts>
  Result read(Ts&... fields) {
    int index = 0;
    Result result;
    (void)(... && (result = read_value(statement_, index++, fields)).has_value());
    return result;
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* statement_;
};

}  // namespace lumetra::cache::sqlite
