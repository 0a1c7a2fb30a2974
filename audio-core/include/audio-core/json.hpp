// JSON reading and writing of the shared records.
//
// Writing: keys in the order of the record, every key present, absent optionals as null,
// enumerations as their name. Reading: keys in any order, unknown keys ignored, optionals
// missing or null; a missing required key, a repeated key or an unknown enumeration name
// fails with the messages the page and the stored sessions rely on.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio-core/records.hpp"

namespace lumetra::core {

using Json = nlohmann::ordered_json;

struct JsonError {
  std::string message;
};

// Parses JSON text. A key repeated inside one object fails with "duplicate field `key`".
std::expected<Json, JsonError> parse_json(std::string_view text);

// Compact JSON text (no spaces) with every floating-point number in its shortest round-trip
// decimal form (std::to_chars); whole numbers keep a ".0" and non-finite ones are null.
// Results and events are turned into text with this, not with Json::dump().
std::string to_json_text(const Json& json);

// A path as JSON text; fails with "path contains invalid UTF-8 characters".
std::expected<std::string, JsonError> path_to_json_text(const std::filesystem::path& path);

// ---- enumerations ----

std::string_view enum_name(ProcessingMode value);
std::string_view enum_name(ProcessingPath value);
std::string_view enum_name(VerificationStatus value);
std::string_view enum_name(CheckStatus value);

// ---- writing ----

Json to_json(const AnalysisResult& value);
Json to_json(const MetadataSummary& value);
Json to_json(const OutputVerification& value);
std::expected<Json, JsonError> to_json(const SourceFile& value);
std::expected<Json, JsonError> to_json(const ProcessingPlan& value);

template <class T>
Json optional_to_json(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// ---- reading ----
//
// read_json(json, out) fills `out` or returns the error. One overload per type; records and
// enumerations are declared here, the primitives below.

std::optional<JsonError> read_json(const Json& json, std::string& out);
std::optional<JsonError> read_json(const Json& json, bool& out);
std::optional<JsonError> read_json(const Json& json, double& out);
std::optional<JsonError> read_json(const Json& json, std::uint16_t& out);
std::optional<JsonError> read_json(const Json& json, std::uint32_t& out);
std::optional<JsonError> read_json(const Json& json, std::uint64_t& out);
std::optional<JsonError> read_json(const Json& json, std::int32_t& out);
std::optional<JsonError> read_json(const Json& json, std::int64_t& out);
std::optional<JsonError> read_json(const Json& json, std::filesystem::path& out);
std::optional<JsonError> read_json(const Json& json, ProcessingMode& out);
std::optional<JsonError> read_json(const Json& json, ProcessingPath& out);
std::optional<JsonError> read_json(const Json& json, VerificationStatus& out);
std::optional<JsonError> read_json(const Json& json, CheckStatus& out);
std::optional<JsonError> read_json(const Json& json, AnalysisResult& out);
std::optional<JsonError> read_json(const Json& json, MetadataSummary& out);
std::optional<JsonError> read_json(const Json& json, SourceFile& out);
std::optional<JsonError> read_json(const Json& json, ProcessingPlan& out);
std::optional<JsonError> read_json(const Json& json, OutputVerification& out);

// null reads as absent.
template <class T>
std::optional<JsonError> read_json(const Json& json, std::optional<T>& out) {
  if (json.is_null()) {
    out.reset();
    return std::nullopt;
  }
  T value{};
  if (auto error = read_json(json, value)) {
    return error;
  }
  out = std::move(value);
  return std::nullopt;
}

// Describes a JSON value for an "invalid type" message: `null`, `string "x"`, `integer `5``.
std::string describe_json_value(const Json& json);
JsonError invalid_type(const Json& json, std::string_view expected);

template <class T>
std::optional<JsonError> read_json(const Json& json, std::vector<T>& out) {
  if (!json.is_array()) {
    return invalid_type(json, "a sequence");
  }
  std::vector<T> values;
  values.reserve(json.size());
  for (const Json& item : json) {
    T value{};
    if (auto error = read_json(item, value)) {
      return error;
    }
    values.push_back(std::move(value));
  }
  out = std::move(values);
  return std::nullopt;
}

template <class T>
std::expected<T, JsonError> from_json(const Json& json) {
  T value{};
  if (auto error = read_json(json, value)) {
    return std::unexpected(std::move(*error));
  }
  return value;
}

// Reads the fields of one JSON object, keeping the first error. Use:
//   ObjectReader r(json, "struct Foo");
//   r.required("a", out.a).optional("b", out.b).or_default("c", out.c);
//   return r.error();
class ObjectReader {
 public:
  ObjectReader(const Json& json, std::string_view type_description);

  // The key must be present (an optional value may be null).
  template <class T>
  ObjectReader& required(std::string_view key, T& out) {
    return read(key, out, false);
  }
  // Optional values may also be missing.
  template <class T>
  ObjectReader& optional(std::string_view key, std::optional<T>& out) {
    return read(key, out, true);
  }
  // A missing key leaves `out` at its default.
  template <class T>
  ObjectReader& or_default(std::string_view key, T& out) {
    return read(key, out, true);
  }

  const std::optional<JsonError>& error() const { return error_; }

 private:
  template <class T>
  ObjectReader& read(std::string_view key, T& out, bool may_be_missing) {
    if (error_) {
      return *this;
    }
    const Json* value = find(key);
    if (value == nullptr) {
      if (!may_be_missing) {
        error_ = missing_field(key);
      }
      return *this;
    }
    error_ = read_json(*value, out);
    return *this;
  }

  const Json* find(std::string_view key) const;
  static JsonError missing_field(std::string_view key);

  const Json* object_ = nullptr;
  std::optional<JsonError> error_;
};

// "unknown variant `x`, expected one of `A`, `B`"
JsonError unknown_variant(std::string_view value, std::span<const std::string_view> names);

}  // namespace lumetra::core
