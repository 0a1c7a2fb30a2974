#include "backend/local_media_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "audio-core/text.hpp"

namespace lumetra::backend {
namespace {

namespace fs = std::filesystem;

// A request head larger than this is refused (431) rather than buffered.
constexpr std::size_t kMaxHeadBytes = 16 * 1024;
// File bytes are read and sent in blocks of this size; no file is ever held whole.
constexpr std::size_t kBlockBytes = 64 * 1024;
// A client that sends no complete head within this time, or takes no bytes for this long while
// the body is sent, loses its connection, so a stuck client cannot hold a thread forever.
constexpr int kStallTimeoutMs = 10'000;
// After the answer, unread request bytes are drained for at most this long before closing, so
// the close does not reset the connection under a response the client has not read yet.
constexpr int kDrainTimeoutMs = 1'000;
constexpr std::size_t kMaxDrainBytes = 64 * 1024;

constexpr std::string_view kHexDigits = "0123456789abcdef";
constexpr std::string_view kUpperHexDigits = "0123456789ABCDEF";

std::string os_error_text(int error) {
  return std::system_category().message(error);
}

// A file descriptor closed when the owner goes away.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset(std::exchange(other.fd_, -1));
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

std::expected<std::string, std::string> random_token() {
  std::array<unsigned char, 16> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(os_error_text(errno));
    }
    filled += static_cast<std::size_t>(got);
  }
  std::string token;
  token.reserve(bytes.size() * 2);
  for (const unsigned char byte : bytes) {
    token.push_back(kHexDigits[byte >> 4]);
    token.push_back(kHexDigits[byte & 0x0F]);
  }
  return token;
}

// Compares without stopping at the first difference, so the answer time tells nothing about
// how much of a guessed token was right.
bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return difference == 0;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// "%XX" decoded; "+" stays a plus (paths are encoded by RFC 3986 rules, not as form data).
// Nothing for a broken escape or a decoded NUL, which no path can hold.
std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) {
      return std::nullopt;
    }
    const int high = hex_value(text[i + 1]);
    const int low = hex_value(text[i + 2]);
    if (high < 0 || low < 0) {
      return std::nullopt;
    }
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  if (out.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  return out;
}

std::string percent_encode_path(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                            (byte >= '0' && byte <= '9') || c == '-' || c == '.' || c == '_' ||
                            c == '~' || c == '/';
    if (unreserved) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kUpperHexDigits[byte >> 4]);
      out.push_back(kUpperHexDigits[byte & 0x0F]);
    }
  }
  return out;
}

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) {
    return {};
  }
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

const char* content_type_for(const fs::path& file) {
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

struct Request {
  std::string_view method;
  std::string_view target;
  // Names lower-cased, values trimmed.
  std::vector<std::pair<std::string, std::string_view>> headers;
};

// The request line and header fields of a head (without its final empty line). Nothing when the
// head is malformed.
std::optional<Request> parse_head(std::string_view head) {
  Request request;
  std::size_t line_end = head.find("\r\n");
  const std::string_view request_line = head.substr(0, line_end);
  const auto first_space = request_line.find(' ');
  const auto second_space = request_line.find(' ', first_space + 1);
  if (first_space == std::string_view::npos || second_space == std::string_view::npos ||
      request_line.find(' ', second_space + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  request.method = request_line.substr(0, first_space);
  request.target = request_line.substr(first_space + 1, second_space - first_space - 1);
  const std::string_view version = request_line.substr(second_space + 1);
  if (request.method.empty() || request.target.empty() ||
      (version != "HTTP/1.1" && version != "HTTP/1.0")) {
    return std::nullopt;
  }
  while (line_end != std::string_view::npos) {
    const std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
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

// The one value of a header field; an error when it is given more than once.
struct RepeatedField {};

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

struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
};

enum class RangeAnswer { Whole, Partial, Unsatisfiable };

struct RangeChoice {
  RangeAnswer answer = RangeAnswer::Whole;
  ByteRange range;
};

// Digits only; a number too large for 64 bits saturates (it lies beyond any file anyway).
std::optional<std::uint64_t> parse_position(std::string_view digits) {
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error == std::errc::result_out_of_range) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  if (error != std::errc{} || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return value;
}

// One "bytes=" range against a file of `size` bytes. A missing, malformed, multi-range or
// foreign-unit header is ignored (the whole file is answered), as HTTP permits.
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
  std::uint64_t last = std::numeric_limits<std::uint64_t>::max();
  if (!last_text.empty()) {
    const auto parsed = parse_position(last_text);
    if (!parsed || *parsed < *first) {
      return {};
    }
    last = *parsed;
  }
  if (*first >= size) {
    return {RangeAnswer::Unsatisfiable, {}};
  }
  return {RangeAnswer::Partial, {*first, std::min(last, size - 1)}};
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

using HeaderList = std::vector<std::pair<std::string_view, std::string>>;

// Status line and fields of an answer; every answer closes its connection and is never cached.
// A 204 carries no Content-Length.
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

bool send_all(int socket, const char* data, std::size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL: a client gone mid-answer is an error here, not a SIGPIPE for the process.
    const ssize_t sent = ::send(socket, data, size, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

bool send_text(int socket, std::string_view text) {
  return send_all(socket, text.data(), text.size());
}

// Streams the bytes of `range` block by block. False when the client went away or the file
// shrank under us (the promised length can no longer be kept, so the connection is cut).
bool send_file_range(int socket, int file, ByteRange range) {
  std::uint64_t remaining = range.last - range.first + 1;
  std::vector<char> block(
      static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kBlockBytes)));
  auto offset = static_cast<off_t>(range.first);
  while (remaining > 0) {
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, block.size()));
    const ssize_t got = ::pread(file, block.data(), wanted, offset);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return false;
    }
    if (!send_all(socket, block.data(), static_cast<std::size_t>(got))) {
      return false;
    }
    offset += got;
    remaining -= static_cast<std::uint64_t>(got);
  }
  return true;
}

enum class HeadResult { Complete, TooLarge, Gone };

// Reads until the empty line that ends the head, within kStallTimeoutMs in total. `head` gets the
// bytes before that empty line.
HeadResult read_head(int socket, std::string& head) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kStallTimeoutMs);
  std::string buffer;
  std::array<char, 4096> chunk{};
  while (true) {
    const auto end = buffer.find("\r\n\r\n");
    if (end != std::string::npos) {
      head = buffer.substr(0, end);
      return HeadResult::Complete;
    }
    if (buffer.size() >= kMaxHeadBytes) {
      return HeadResult::TooLarge;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return HeadResult::Gone;
    }
    pollfd wait{socket, POLLIN, 0};
    const int ready = ::poll(&wait, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready <= 0) {
      return HeadResult::Gone;
    }
    const std::size_t room = std::min(chunk.size(), kMaxHeadBytes + 4 - buffer.size());
    const ssize_t got = ::recv(socket, chunk.data(), room, 0);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return HeadResult::Gone;
    }
    buffer.append(chunk.data(), static_cast<std::size_t>(got));
  }
}

// Half-closes and reads what the client still sends, briefly, so our close() does not turn into
// a reset that could destroy an answer still in flight.
void finish_connection(int socket) {
  ::shutdown(socket, SHUT_WR);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kDrainTimeoutMs);
  std::array<char, 4096> sink{};
  std::size_t drained = 0;
  while (drained < kMaxDrainBytes) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return;
    }
    pollfd wait{socket, POLLIN, 0};
    const int ready = ::poll(&wait, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready <= 0) {
      return;
    }
    const ssize_t got = ::recv(socket, sink.data(), sink.size(), 0);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return;
    }
    drained += static_cast<std::size_t>(got);
  }
}

}  // namespace

struct LocalMediaServer::State {
  // One accepted connection, served by its own thread.
  struct Connection {
    int fd = -1;  // closed (and set to -1) by its thread, under `mutex`
    bool done = false;
    std::thread thread;
  };

  // Immutable after start():
  UniqueFd listener;
  UniqueFd wake_read;
  UniqueFd wake_write;
  std::uint16_t port = 0;
  std::string token;
  std::string host;         // "127.0.0.1:PORT"
  std::string media_route;  // "/TOKEN/media"

  // Guarded by allowed_mutex:
  std::mutex allowed_mutex;
  std::unordered_set<std::string> allowed;

  // Guarded by mutex:
  std::mutex mutex;
  std::condition_variable slot_freed;
  bool stopping = false;
  std::size_t active = 0;
  std::list<Connection> connections;

  // Owned by the destructor:
  std::thread acceptor;

  void accept_loop();
  void join_finished();
  void spawn(int client);
  void serve(Connection& connection);
  void answer(int socket, std::string_view head);
  bool is_allowed(const fs::path& canonical);
};

void LocalMediaServer::State::join_finished() {
  std::list<Connection> finished;
  {
    std::lock_guard lock(mutex);
    for (auto it = connections.begin(); it != connections.end();) {
      const auto next = std::next(it);
      if (it->done) {
        finished.splice(finished.end(), connections, it);
      }
      it = next;
    }
  }
  for (auto& connection : finished) {
    connection.thread.join();
  }
}

void LocalMediaServer::State::accept_loop() {
  while (true) {
    join_finished();
    {
      std::unique_lock lock(mutex);
      slot_freed.wait(lock, [this] { return stopping || active < kMaxConnections; });
      if (stopping) {
        return;
      }
    }
    std::array<pollfd, 2> waits{{{listener.get(), POLLIN, 0}, {wake_read.get(), POLLIN, 0}}};
    const int ready = ::poll(waits.data(), waits.size(), -1);
    if (ready < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    if (waits[1].revents != 0) {
      return;
    }
    const int client = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors or memory: give running connections a moment to end instead of
        // spinning on a listener that stays readable.
        pollfd wake{wake_read.get(), POLLIN, 0};
        ::poll(&wake, 1, 100);
      }
      continue;
    }
    spawn(client);
  }
}

void LocalMediaServer::State::spawn(int client) {
  std::lock_guard lock(mutex);
  Connection& connection = connections.emplace_back();
  connection.fd = client;
  try {
    connection.thread = std::thread([this, &connection] { serve(connection); });
    ++active;
  } catch (const std::system_error&) {
    ::close(client);
    connections.pop_back();
  }
}

void LocalMediaServer::State::serve(Connection& connection) {
  const int socket = connection.fd;
  const timeval stall{kStallTimeoutMs / 1000, 0};
  ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &stall, sizeof stall);

  std::string head;
  switch (read_head(socket, head)) {
    case HeadResult::Complete:
      answer(socket, head);
      finish_connection(socket);
      break;
    case HeadResult::TooLarge:
      send_text(socket, response_head(431, {}, 0));
      finish_connection(socket);
      break;
    case HeadResult::Gone:
      break;
  }

  std::lock_guard lock(mutex);
  ::close(connection.fd);
  connection.fd = -1;
  connection.done = true;
  --active;
  slot_freed.notify_all();
}

bool LocalMediaServer::State::is_allowed(const fs::path& canonical) {
  std::lock_guard lock(allowed_mutex);
  return allowed.contains(canonical.native());
}

void LocalMediaServer::State::answer(int socket, std::string_view head) {
  const auto reply = [socket](int status, const HeaderList& fields = {}) {
    send_text(socket,
              response_head(status, fields,
                            status == 204 ? std::nullopt : std::optional<std::uint64_t>(0)));
  };

  const auto request = parse_head(head);
  if (!request) {
    return reply(400);
  }
  const auto host_field = single_header(*request, "host");
  const auto origin_field = single_header(*request, "origin");
  const auto range_field = single_header(*request, "range");
  if (!host_field || !origin_field || !range_field) {
    return reply(400);
  }
  // The exact loopback Host: a page on another name that resolves to 127.0.0.1 (DNS
  // rebinding) sends its own name here.
  if (*host_field != std::optional<std::string_view>(host)) {
    return reply(403);
  }
  if (*origin_field && **origin_field != kMediaPageOrigin) {
    return reply(403);
  }
  const std::string_view method = request->method;
  if (method != "GET" && method != "HEAD" && method != "OPTIONS") {
    return reply(405, {{"Allow", "GET, HEAD, OPTIONS"}});
  }
  const auto question = request->target.find('?');
  if (!same_secret(request->target.substr(0, question), media_route)) {
    return reply(404);
  }
  if (method == "OPTIONS") {
    return reply(204, {{"Access-Control-Allow-Methods", "GET, HEAD, OPTIONS"},
                       {"Access-Control-Allow-Headers", "Range"},
                       {"Access-Control-Max-Age", "600"}});
  }

  // Exactly one "path" parameter, percent-decoded, absolute.
  std::optional<std::string> path_text;
  std::string_view query = question == std::string_view::npos
                               ? std::string_view{}
                               : request->target.substr(question + 1);
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view parameter = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (parameter.starts_with("path=")) {
      if (path_text) {
        return reply(404);
      }
      path_text = percent_decode(parameter.substr(5));
      if (!path_text) {
        return reply(404);
      }
    }
  }
  if (!path_text || !fs::path(*path_text).is_absolute()) {
    return reply(404);
  }
  // The canonical form resolves "..", "." and every symbolic link, so only the real file that
  // the library allowed can match.
  std::error_code error;
  const fs::path canonical = fs::canonical(*path_text, error);
  if (error || !is_allowed(canonical)) {
    return reply(404);
  }
  // O_NONBLOCK: an allowed path that became a FIFO must not hang the open; O_NOFOLLOW: the last
  // component must still be what was checked.
  UniqueFd file(
      ::open(canonical.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK));
  struct stat status {};
  if (file.get() < 0 || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    return reply(404);
  }

  const auto size = static_cast<std::uint64_t>(status.st_size);
  const RangeChoice choice = choose_range(*range_field, size);
  if (choice.answer == RangeAnswer::Unsatisfiable) {
    return reply(
        416, {{"Accept-Ranges", "bytes"}, {"Content-Range", "bytes */" + std::to_string(size)}});
  }
  HeaderList fields = {
      {"Accept-Ranges", "bytes"},
      {"Access-Control-Expose-Headers", "Accept-Ranges, Content-Length, Content-Range"},
      {"Content-Type", content_type_for(canonical)},
  };
  ByteRange range{0, size == 0 ? 0 : size - 1};
  int status_code = 200;
  if (choice.answer == RangeAnswer::Partial) {
    range = choice.range;
    status_code = 206;
    fields.emplace_back("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                             std::to_string(range.last) + "/" +
                                             std::to_string(size));
  }
  const std::uint64_t length = size == 0 ? 0 : range.last - range.first + 1;
  if (!send_text(socket, response_head(status_code, fields, length))) {
    return;
  }
  if (method == "GET" && length > 0) {
    send_file_range(socket, file.get(), range);
  }
}

LocalMediaServer::LocalMediaServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

std::expected<std::unique_ptr<LocalMediaServer>, std::string> LocalMediaServer::start() {
  const auto failure = [](const std::string& cause) {
    return std::unexpected("Cannot start the local media server: " + cause);
  };
  auto token = random_token();
  if (!token) {
    return failure(token.error());
  }
  auto state = std::make_unique<State>();
  state->token = std::move(*token);
  state->media_route = "/" + state->token + "/media";

  state->listener.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (state->listener.get() < 0) {
    return failure(os_error_text(errno));
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (::bind(state->listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) !=
          0 ||
      ::listen(state->listener.get(), 64) != 0 ||
      ::getsockname(state->listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return failure(os_error_text(errno));
  }
  state->port = ntohs(address.sin_port);
  state->host = "127.0.0.1:" + std::to_string(state->port);

  std::array<int, 2> pipe_ends{};
  if (::pipe2(pipe_ends.data(), O_CLOEXEC | O_NONBLOCK) != 0) {
    return failure(os_error_text(errno));
  }
  state->wake_read.reset(pipe_ends[0]);
  state->wake_write.reset(pipe_ends[1]);

  try {
    State* raw = state.get();
    state->acceptor = std::thread([raw] { raw->accept_loop(); });
  } catch (const std::system_error& error) {
    return failure(error.what());
  }
  return std::unique_ptr<LocalMediaServer>(new LocalMediaServer(std::move(state)));
}

LocalMediaServer::~LocalMediaServer() {
  State& state = *state_;
  {
    std::lock_guard lock(state.mutex);
    state.stopping = true;
  }
  state.slot_freed.notify_all();
  const char wake = 'x';
  [[maybe_unused]] const ssize_t ignored = ::write(state.wake_write.get(), &wake, 1);
  if (state.acceptor.joinable()) {
    state.acceptor.join();
  }
  // No new connection can start now; cutting the open ones wakes their threads from any
  // poll, recv or send.
  {
    std::lock_guard lock(state.mutex);
    for (const auto& connection : state.connections) {
      if (connection.fd >= 0) {
        ::shutdown(connection.fd, SHUT_RDWR);
      }
    }
  }
  for (auto& connection : state.connections) {
    connection.thread.join();
  }
}

std::uint16_t LocalMediaServer::port() const {
  return state_->port;
}

const std::string& LocalMediaServer::token() const {
  return state_->token;
}

std::string LocalMediaServer::base_url() const {
  return "http://" + state_->host + "/" + state_->token + "/";
}

std::string LocalMediaServer::url_for(const fs::path& file) const {
  return base_url() + "media?path=" + percent_encode_path(file.native());
}

void LocalMediaServer::allow(const fs::path& file) {
  std::error_code error;
  const fs::path canonical = fs::weakly_canonical(file, error);
  if (error || !canonical.is_absolute()) {
    return;  // a path that cannot be resolved can never match a request either
  }
  std::lock_guard lock(state_->allowed_mutex);
  state_->allowed.insert(canonical.native());
}

}  // namespace lumetra::backend
