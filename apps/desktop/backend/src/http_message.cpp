/*
 * Turns the text of an HTTP/1.x request head into a method, a target and headers, decides which
 * bytes of a file a range header selects, and builds the head of the response. parse_head stores
 * header names in lower case, and single_header depends on that to find a value by exact
 * comparison. Such a value can go to choose_range, whose answer is a byte span with both ends
 * included. The functions keep no state between calls and do no input or output of their own.
 */
#include "http_message.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <system_error>

#include "audio-core/text.hpp"
#include "backend/local_media_server.hpp"

namespace lumetra::backend::http {
namespace {

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) {
    return {};
  }
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// Digits only; a number too large for 64 bits saturates (it lies beyond any file anyway).
std::optional<std::uint64_t> parse_position(std::string_view digits) {
  // Checked before the conversion, so signs, inner spaces and trailing letters are refused, not
  // partly read.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // from_chars leaves value untouched on overflow, so returning it here would give 0 in place of a
  // huge position.
  if (error == std::errc::result_out_of_range) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  if (error != std::errc{} || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return value;
}

const char* reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 416:
      return "Range Not Satisfiable";
    case 431:
      return "Request Header Fields Too Large";
    default:
      return "Error";
  }
}

}  // namespace

// Expects the head without its closing blank line: an empty line has no colon and makes the whole
// head invalid. Any malformed line rejects the request, with no partial result.
std::optional<Request> parse_head(std::string_view head) {
  Request request;
  std::size_t line_end = head.find("\r\n");
  const std::string_view request_line = head.substr(0, line_end);
  const auto first_space = request_line.find(' ');
  // Without a first space, npos + 1 wraps to 0 and this search finds nothing either; both results
  // are tested before they are used in substr.
  const auto second_space = request_line.find(' ', first_space + 1);
  if (first_space == std::string_view::npos || second_space == std::string_view::npos ||
      request_line.find(' ', second_space + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  request.method = request_line.substr(0, first_space);
  request.target = request_line.substr(first_space + 1, second_space - first_space - 1);
  const std::string_view version = request_line.substr(second_space + 1);
  // Two spaces in a row pass the count above but leave an empty target, which is caught here.
  if (request.method.empty() || request.target.empty() ||
      (version != "HTTP/1.1" && version != "HTTP/1.0")) {
    return std::nullopt;
  }
  while (line_end != std::string_view::npos) {
    const std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    // On the last line line_end is npos; substr cuts the oversized length to what remains, and the
    // loop then ends.
    const std::string_view line = head.substr(start, line_end - start);
    const auto colon = line.find(':');
    // No name, a name with white space, or an obsolete folded continuation line.
    if (colon == std::string_view::npos || colon == 0 ||
        line.substr(0, colon).find_first_of(" \t") != std::string_view::npos) {
      return std::nullopt;
    }
    request.headers.emplace_back(core::ascii_lower(line.substr(0, colon)),
                                 trim(line.substr(colon + 1)));
  }
  return request;
}

// Tells three cases apart: absent (an empty optional), present once (its value) and repeated (an
// error). The name must be given in lower case, and the returned view must not outlive the
// request.
std::expected<std::optional<std::string_view>, RepeatedField> single_header(const Request& request,
                                                                            std::string_view name) {
  std::optional<std::string_view> found;
  for (const auto& [field, value] : request.headers) {
    if (field == name) {
      if (found) {
        return std::unexpected(RepeatedField{});
      }
      found = value;
    }
  }
  return found;
}

// An absent header, another unit, a list of ranges or bad syntax gives the default choice;
// Unsatisfiable is kept for a well-formed range that selects no byte of the file.
RangeChoice choose_range(std::optional<std::string_view> header, std::uint64_t size) {
  if (!header) {
    return {};
  }
  const std::string_view value = *header;
  const auto equals = value.find('=');
  if (equals == std::string_view::npos ||
      !core::equals_ignoring_ascii_case(trim(value.substr(0, equals)), "bytes")) {
    return {};
  }
  const std::string_view spec = trim(value.substr(equals + 1));
  const auto dash = spec.find('-');
  if (dash == std::string_view::npos || spec.find(',') != std::string_view::npos) {
    return {};
  }
  const std::string_view first_text = trim(spec.substr(0, dash));
  const std::string_view last_text = trim(spec.substr(dash + 1));
  // The suffix form counts from the end: for a size of 2000, "-500" gives 1500 to 1999, and
  // "-5000" is cut to the whole file, 0 to 1999.
  if (first_text.empty()) {
    const auto suffix = parse_position(last_text);
    if (!suffix) {
      return {};
    }
    if (*suffix == 0 || size == 0) {
      return {RangeAnswer::Unsatisfiable, {}};
    }
    return {RangeAnswer::Partial, {size - std::min(*suffix, size), size - 1}};
  }
  const auto first = parse_position(first_text);
  if (!first) {
    return {};
  }
  // Stands for an open end: "500-" keeps this maximum until it is cut to the last byte below.
  std::uint64_t last = std::numeric_limits<std::uint64_t>::max();
  if (!last_text.empty()) {
    const auto parsed = parse_position(last_text);
    if (!parsed || *parsed < *first) {
      return {};
    }
    last = *parsed;
  }
  // Must come before the subtraction below: it also catches a size of 0, for which size - 1 would
  // wrap around.
  if (*first >= size) {
    return {RangeAnswer::Unsatisfiable, {}};
  }
  return {RangeAnswer::Partial, {*first, std::min(last, size - 1)}};
}

// Writes the fixed fields first, then the caller's in their order, then the blank line that ends
// the head. A content_length of 0 is still written; only an empty optional leaves the field out.
std::string response_head(int status, const HeaderList& fields,
                          std::optional<std::uint64_t> content_length) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) + "\r\n";
  const auto add = [&head](std::string_view name, std::string_view value) {
    head.append(name).append(": ").append(value).append("\r\n");
  };
  add("Access-Control-Allow-Origin", kMediaPageOrigin);
  add("Cache-Control", "no-store");
  add("Connection", "close");
  for (const auto& [name, value] : fields) {
    add(name, value);
  }
  if (content_length) {
    add("Content-Length", std::to_string(*content_length));
  }
  head.append("\r\n");
  return head;
}

// Goes by the extension alone, in any letter case, and never looks at the content; a name without
// an extension gets the general binary type.
const char* content_type_for(const std::filesystem::path& file) {
  const std::string extension = core::ascii_lower(file.extension().string());
  struct Entry {
    std::string_view extension;
    const char* type;
  };
  static constexpr std::array<Entry, 10> kTypes = {{
      {".wav", "audio/wav"},
      {".flac", "audio/flac"},
      {".mp3", "audio/mpeg"},
      {".m4a", "audio/mp4"},
      {".aac", "audio/aac"},
      {".aif", "audio/aiff"},
      {".aiff", "audio/aiff"},
      {".ogg", "audio/ogg"},
      {".oga", "audio/ogg"},
      {".webm", "audio/webm"},
  }};
  for (const auto& entry : kTypes) {
    if (entry.extension == extension) {
      return entry.type;
    }
  }
  return "application/octet-stream";
}

}  // namespace lumetra::backend::http
