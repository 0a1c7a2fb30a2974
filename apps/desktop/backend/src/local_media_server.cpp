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
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "audio-core/text.hpp"
#include "http_message.hpp"
#include "media_allow_list.hpp"

namespace lumetra::backend {
namespace {

namespace fs = std::filesystem;

using core::percent_decode;
using core::percent_encode_path;
using http::ByteRange;
using http::choose_range;
using http::content_type_for;
using http::HeaderList;
using http::parse_head;
using http::RangeAnswer;
using http::RangeChoice;
using http::response_head;
using http::single_header;

// A request head larger than this is refused (431) rather than buffered.
constexpr std::size_t kMaxHeadBytes = 16 * 1024;
// File bytes are read and sent in blocks of this size; no file is ever held whole.
constexpr std::size_t kBlockBytes = 64 * 1024;
// A client that sends no complete head within this time loses its connection: a media player
// sends its head at once, so an idle socket holds its place only briefly.
constexpr int kHeadTimeoutMs = 2'000;
// A client that takes no bytes for this long while the body is sent loses its connection, so a
// stuck client cannot hold a thread forever.
constexpr int kStallTimeoutMs = 10'000;
// After the answer, unread request bytes are drained for at most this long before closing, so
// the close does not reset the connection under a response the client has not read yet.
constexpr int kDrainTimeoutMs = 1'000;
constexpr std::size_t kMaxDrainBytes = 64 * 1024;

constexpr std::string_view kHexDigits = "0123456789abcdef";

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

// Reads until the empty line that ends the head, within kHeadTimeoutMs in total. `head` gets the
// bytes before that empty line.
HeadResult read_head(int socket, std::string& head) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kHeadTimeoutMs);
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
    in_addr_t peer = 0;
    bool head_read = false;  // its request is being answered: never cut to make room
    bool evicted = false;    // cut to make room for a newer connection; leaving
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

  MediaAllowList allowed;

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
  void admit(int client, in_addr_t peer);
  std::size_t connections_of(in_addr_t peer) const;
  bool evict_oldest_idle(std::optional<in_addr_t> peer);
  void spawn(int client, in_addr_t peer);
  void serve(Connection& connection);
  void answer(int socket, std::string_view head);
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
    sockaddr_in peer{};
    socklen_t peer_size = sizeof peer;
    const int client =
        ::accept4(listener.get(), reinterpret_cast<sockaddr*>(&peer), &peer_size, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors or memory: give running connections a moment to end instead of
        // spinning on a listener that stays readable.
        pollfd wake{wake_read.get(), POLLIN, 0};
        ::poll(&wake, 1, 100);
      }
      continue;
    }
    admit(client, peer.sin_addr.s_addr);
  }
}

// Connections that have not sent their head yet are the ones that make room: a client over its
// own share loses its oldest idle one (or, having none, the new one is refused), and when every
// slot is taken the oldest idle one of anybody goes. So idle sockets, however many, never keep
// a media player's request waiting; only requests being answered hold a slot until they end.
void LocalMediaServer::State::admit(int client, in_addr_t peer) {
  std::unique_lock lock(mutex);
  if (connections_of(peer) >= kMaxConnectionsPerClient && !evict_oldest_idle(peer)) {
    ::close(client);
    return;
  }
  if (active >= kMaxConnections) {
    evict_oldest_idle(std::nullopt);
    slot_freed.wait(lock, [this] { return stopping || active < kMaxConnections; });
    if (stopping) {
      ::close(client);
      return;
    }
  }
  lock.unlock();
  spawn(client, peer);
}

std::size_t LocalMediaServer::State::connections_of(in_addr_t peer) const {
  return static_cast<std::size_t>(std::ranges::count_if(connections, [peer](const Connection& c) {
    return c.peer == peer && !c.done && !c.evicted;
  }));
}

bool LocalMediaServer::State::evict_oldest_idle(std::optional<in_addr_t> peer) {
  for (Connection& connection : connections) {  // oldest first
    if (connection.fd >= 0 && !connection.head_read && !connection.evicted &&
        (!peer || connection.peer == *peer)) {
      connection.evicted = true;
      ::shutdown(connection.fd, SHUT_RDWR);  // wakes its thread, which then leaves
      return true;
    }
  }
  return false;
}

void LocalMediaServer::State::spawn(int client, in_addr_t peer) {
  std::lock_guard lock(mutex);
  Connection& connection = connections.emplace_back();
  connection.fd = client;
  connection.peer = peer;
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
  HeadResult result = read_head(socket, head);
  if (result == HeadResult::Complete) {
    std::lock_guard lock(mutex);
    connection.head_read = !connection.evicted;
    result = connection.head_read ? result : HeadResult::Gone;
  }
  switch (result) {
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
  if (error || !allowed.contains(canonical)) {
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
  state_->allowed.allow(file);
}

}  // namespace lumetra::backend
