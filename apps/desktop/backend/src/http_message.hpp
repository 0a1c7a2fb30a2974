// The small part of HTTP/1.1 the loopback audio server speaks: reading a request head,
// choosing a byte range, writing an answer head, and the percent-encoding of the file paths in
// its addresses.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumetra::backend::http {

struct Request {
  std::string_view method;
  std::string_view target;
  // Names lower-cased, values trimmed.
  std::vector<std::pair<std::string, std::string_view>> headers;
};

// The request line and header fields of a head (without its final empty line). Nothing when the
// head is malformed.
std::optional<Request> parse_head(std::string_view head);

// The one value of a header field; an error when it is given more than once.
struct RepeatedField {};

std::expected<std::optional<std::string_view>, RepeatedField> single_header(const Request& request,
                                                                            std::string_view name);

struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
};

enum class RangeAnswer { Whole, Partial, Unsatisfiable };

struct RangeChoice {
  RangeAnswer answer = RangeAnswer::Whole;
  ByteRange range;
};

// One "bytes=" range against a file of `size` bytes. A missing, malformed, multi-range or
// foreign-unit header is ignored (the whole file is answered), as HTTP permits.
RangeChoice choose_range(std::optional<std::string_view> header, std::uint64_t size);

using HeaderList = std::vector<std::pair<std::string_view, std::string>>;

// Status line and fields of an answer; every answer allows the page's Origin, closes its
// connection and is never cached. A 204 carries no Content-Length.
std::string response_head(int status, const HeaderList& fields,
                          std::optional<std::uint64_t> content_length);

// The media type of an audio file from its extension, in any case.
const char* content_type_for(const std::filesystem::path& file);

}  // namespace lumetra::backend::http
