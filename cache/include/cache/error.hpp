// The error of every library-database operation.
#pragma once

#include <string>
#include <variant>

namespace lumetra::cache {

struct CacheError {
  // A failure reported by SQLite (or a stored value that does not fit its record field).
  struct Database {
    std::string text;
  };
  struct General {
    std::string text;
  };
  // The JSON writer failed on a record field.
  struct Serialization {
    std::string text;
  };
  // Kept for the command layer's error texts; std::mutex cannot be poisoned, so nothing in
  // this library produces it.
  struct LockError {};
  std::variant<Database, General, Serialization, LockError> kind;

  // "Database error: …", "Cache error: …", "Serialization error: …" or "Lock error".
  std::string message() const;
};

}  // namespace lumetra::cache
