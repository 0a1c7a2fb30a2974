/*
 * Starts a media server on a loopback port and checks its HTTP answers byte by byte over plain
 * sockets. The fixture writes a clip, a private file and symlinks between them, then tells the
 * server which paths it may serve. Most tests build a request text, send it over a connection of
 * its own and parse whatever arrives until the server closes. The later tests hold several
 * connections open at once to check time limits, fairness between clients and shutdown. Reading to
 * the end works because the server closes each connection after its answer.
 */
#include "backend/local_media_server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "test_support.hpp"

namespace lumetra::backend {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A raw loopback connection: the test writes the request text itself and reads until the server
// closes, so nothing between the test and the server interprets the exchange.
class RawClient {
 public:
  // `from`: the loopback address to connect from (another client), in host order; 0 for any.
  explicit RawClient(std::uint16_t port, int receive_buffer_bytes = 0, in_addr_t from = 0) {
    // Close-on-exec keeps the descriptor out of any program this process might start.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (from != 0) {
      sockaddr_in source{};
      source.sin_family = AF_INET;
      source.sin_addr.s_addr = htonl(from);
      EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&source), sizeof source), 0);
    }
    // A test must not hang when the server misbehaves.
    const timeval timeout{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    // Has to happen before connect, because TCP settles its window scaling during the handshake.
    if (receive_buffer_bytes > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer_bytes, sizeof receive_buffer_bytes);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The result is kept rather than asserted, since one test expects the connection to be
    // refused.
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  // The destructor closes the descriptor, so a copy would close it a second time.
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  ~RawClient() { close(); }

  // Tells how connect ended; it does not turn false when the server closes later.
  bool connected() const { return connected_; }

  // One call may take just part of the text, so the loop drops what was sent and goes on.
  // MSG_NOSIGNAL makes a closed peer an error result instead of a SIGPIPE that would end the test
  // process.
  void send(std::string_view text) {
    while (!text.empty()) {
      const ssize_t sent = ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
      // A fatal assertion leaves this function alone; the calling test continues, with the failure
      // recorded.
      ASSERT_GT(sent, 0) << "send failed";
      text.remove_prefix(static_cast<std::size_t>(sent));
    }
  }

  // Up to `limit` bytes, until the server closes (or resets) the connection.
  std::string read(std::size_t limit = SIZE_MAX) {
    std::string received;
    char chunk[16384];
    while (received.size() < limit) {
      // The request is capped at what is still missing, so a limit of 1000 returns at most 1000
      // bytes and leaves the rest unread in the socket.
      const ssize_t got = ::recv(fd_, chunk, std::min(sizeof chunk, limit - received.size()), 0);
      // Zero is an orderly close; a negative result is a reset or the 5 s timeout. All end the
      // read alike, so an empty result alone does not prove a close. Use answers_within first
      // where the difference matters.
      if (got <= 0) {
        break;
      }
      received.append(chunk, static_cast<std::size_t>(got));
    }
    return received;
  }

  // Sends the end of our side while the socket can still receive.
  void shutdown_sending() { ::shutdown(fd_, SHUT_WR); }

  // True when something (bytes, or the server's close) arrives within `bound`.
  bool answers_within(std::chrono::milliseconds bound) const {
    // Polling consumes nothing, so a read afterwards still sees all the bytes. A timeout (0) and a
    // failed poll (-1) both count as no answer.
    pollfd ready{fd_, POLLIN, 0};
    return ::poll(&ready, 1, static_cast<int>(bound.count())) == 1;
  }

  void close() {
    if (fd_ >= 0) {
      ::close(fd_);
      // Marks the descriptor as gone, so the destructor does nothing after an explicit close.
      fd_ = -1;
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// Left at status 0 when no complete head was received, which matches no status the tests expect.
struct Response {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

Response parse_response(const std::string& raw) {
  Response response;
  const auto head_end = raw.find("\r\n\r\n");
  // Twelve characters are the shortest text that holds a status: "HTTP/1.1 " takes nine, the code
  // takes three.
  if (raw.size() < 12 || head_end == std::string::npos) {
    ADD_FAILURE() << "no complete response head in: " << raw.substr(0, 200);
    return response;
  }
  response.status = std::stoi(raw.substr(9, 3));
  std::size_t line_start = raw.find("\r\n") + 2;
  while (line_start < head_end) {
    // The search always succeeds inside the loop, as the blank line's own CRLF CRLF also ends the
    // last field. After that field the start lies two past head_end and the loop stops.
    const auto line_end = raw.find("\r\n", line_start);
    const std::string line = raw.substr(line_start, line_end - line_start);
    const auto colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (char& c : name) {
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    // Expects every field to have a value: with nothing but spaces after the colon, substr would
    // throw. A repeated name keeps its last value.
    response.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    line_start = line_end + 2;
  }
  // Everything after the blank line, not cut to Content-Length, so surplus bytes from the server
  // would show up in the comparison.
  response.body = raw.substr(head_end + 4);
  return response;
}

// Opens a new connection for each request and returns when the server closes it. A server that
// kept it open would cost the 5 s receive timeout.
Response fetch(std::uint16_t port, const std::string& request_text) {
  RawClient client(port);
  EXPECT_TRUE(client.connected());
  client.send(request_text);
  return parse_response(client.read());
}

// Known, position-dependent bytes, more than two send blocks long.
std::string pattern_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    // The first term alone repeats every 256 bytes; the second shifts it by one every 251. Byte 0
    // is 0 and byte 256 is 1, so data sent from a wrong offset is noticed.
    bytes[i] = static_cast<char>((i * 31 + i / 251) & 0xFF);
  }
  return bytes;
}

// Creates missing parent folders and replaces an existing file. The stream is a temporary, so the
// file is flushed and closed before the function returns.
void write_file(const fs::path& file, std::string_view bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Each test gets its own running server, folder and port, so what one test allows does not carry
// over to another.
class LocalMediaServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = LocalMediaServer::start();
    // When a fatal failure happens in SetUp, Google Test skips the test body, so no test runs
    // without a server.
    ASSERT_TRUE(started.has_value()) << started.error();
    server_ = std::move(*started);
    port_ = server_->port();

    write_file(clip_, content_);
    write_file(root_ / "private/secret.wav", "not for the page");
    // Relative link targets are resolved from the link's own folder, here music/, so this one
    // leads out to private/.
    fs::create_symlink("../private/secret.wav", root_ / "music/to-secret.wav");
    fs::create_symlink("clip.wav", root_ / "music/to-clip.wav");
    server_->allow(clip_);
    // The folder is allowed on purpose: the cases then show that it is not itself served and that
    // a link inside it does not open up private/.
    server_->allow(root_ / "music");
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

  // A request head with the loopback Host unless `host` says otherwise ("" for none).
  std::string request(const std::string& method, const std::string& target,
                      const std::string& extra_fields = "",
                      std::optional<std::string> host_value = std::nullopt) const {
    // No value means the correct Host, while an empty string means leaving the field out; the two
    // must stay distinct.
    const std::string host_field = host_value ? *host_value : host();
    // Each extra field has to bring its own CRLF. The final CRLF is the blank line that completes
    // the head.
    return method + " " + target + " HTTP/1.1\r\n" +
           (host_field.empty() ? "" : "Host: " + host_field + "\r\n") + extra_fields + "\r\n";
  }

  // The temporary folder's path holds only characters that need no percent-encoding.
  std::string media_target(const std::string& path_text) const {
    // The path goes in exactly as given, without encoding, which lets the cases send a broken
    // escape or a raw plus.
    return "/" + server_->token() + "/media?path=" + path_text;
  }

  // Must come first, because clip_ is built from it. The server is declared later and is therefore
  // destroyed before the folder object.
  test::TemporaryFolder root_{"lumetra-media"};
  const fs::path clip_ = root_ / "music/clip.wav";
  // The range cases depend on this size: valid offsets run from 0 to 149999.
  const std::string content_ = pattern_bytes(150'000);
  std::unique_ptr<LocalMediaServer> server_;
  // A copy of the server's port, still usable after a test has destroyed the server.
  std::uint16_t port_ = 0;
};

TEST_F(LocalMediaServerTest, AddressesNameTheLoopbackPortAndARandomToken) {
  EXPECT_NE(port_, 0);
  EXPECT_EQ(server_->token().size(), 32u);
  // The token must be lower-case hex throughout; 32 such digits can carry 128 bits.
  EXPECT_EQ(server_->token().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(server_->base_url(),
            "http://127.0.0.1:" + std::to_string(port_) + "/" + server_->token() + "/");

  // Both servers run at the same time, so a fixed port would make this start fail.
  auto other = LocalMediaServer::start();
  ASSERT_TRUE(other.has_value()) << other.error();
  EXPECT_NE((*other)->token(), server_->token());
  EXPECT_NE((*other)->port(), port_);
}

// One table covers ranges, token and route, path checks, Host, Origin and methods. A refused path
// gets the same 404 whether it is malformed, a folder or not allowed, while a wrong Host or Origin
// gets 403.
TEST_F(LocalMediaServerTest, AnswersEachRequestByTheRules) {
  const std::string clip = clip_.string();
  const std::string size = std::to_string(content_.size());
  std::string wrong_token = server_->token();
  // Changes one digit and keeps length and alphabet, so the token fails on its value alone. The
  // condition ensures a real change even when the first digit is already "a".
  wrong_token[0] = wrong_token[0] == 'a' ? 'b' : 'a';
  const std::string origin = "Origin: app://localhost\r\n";

  struct Case {
    std::string name;
    std::string request;
    int status;
    // Just the listed fields are compared; others in the response are ignored.
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;  // nullopt: the body is not checked
  };
  // With 150000 bytes, "100000-" leaves 50000, "-500" starts at 149500, and an end of 999999 is
  // cut to 149999. A start of 150000 is one past the last byte, so it gets 416, as does "-0",
  // which asks for nothing. Several ranges or a reversed one are treated as if no range was sent
  // and get the whole file with 200.
  const std::vector<Case> cases = {
      {"whole file",
       request("GET", media_target(clip)),
       200,
       {{"content-length", size},
        {"content-type", "audio/wav"},
        {"accept-ranges", "bytes"},
        {"access-control-allow-origin", "app://localhost"},
        {"cache-control", "no-store"}},
       content_},
      {"head", request("HEAD", media_target(clip)), 200, {{"content-length", size}}, ""},
      {"open range",
       request("GET", media_target(clip), "Range: bytes=100000-\r\n"),
       206,
       {{"content-range", "bytes 100000-149999/" + size}, {"content-length", "50000"}},
       content_.substr(100000)},
      {"closed range",
       request("GET", media_target(clip), "Range: bytes=70000-70009\r\n"),
       206,
       {{"content-range", "bytes 70000-70009/" + size}, {"content-length", "10"}},
       content_.substr(70000, 10)},
      {"range past the end is cut at the end",
       request("GET", media_target(clip), "Range: bytes=149990-999999\r\n"),
       206,
       {{"content-range", "bytes 149990-149999/" + size}},
       content_.substr(149990)},
      {"suffix range",
       request("GET", media_target(clip), "range: bytes=-500\r\n"),
       206,
       {{"content-range", "bytes 149500-149999/" + size}, {"content-length", "500"}},
       content_.substr(149500)},
      {"suffix longer than the file",
       request("GET", media_target(clip), "Range: bytes=-999999\r\n"),
       206,
       {{"content-range", "bytes 0-149999/" + size}},
       content_},
      {"head of a range",
       request("HEAD", media_target(clip), "Range: bytes=0-0\r\n"),
       206,
       {{"content-range", "bytes 0-0/" + size}, {"content-length", "1"}},
       ""},
      {"range beyond the end",
       request("GET", media_target(clip), "Range: bytes=150000-\r\n"),
       416,
       {{"content-range", "bytes */" + size}, {"content-length", "0"}},
       ""},
      {"empty suffix", request("GET", media_target(clip), "Range: bytes=-0\r\n"), 416, {}, ""},
      {"several ranges are answered whole",
       request("GET", media_target(clip), "Range: bytes=0-1,5-6\r\n"),
       200,
       {{"content-length", size}},
       content_},
      {"reversed range is ignored",
       request("GET", media_target(clip), "Range: bytes=9-2\r\n"),
       200,
       {},
       content_},
      {"wrong token", request("GET", "/" + wrong_token + "/media?path=" + clip), 404, {}, ""},
      {"no token", request("GET", "/media?path=" + clip), 404, {}, ""},
      {"other route", request("GET", "/" + server_->token() + "/files?path=" + clip), 404, {}, ""},
      {"no path", request("GET", "/" + server_->token() + "/media"), 404, {}, ""},
      {"other parameter only",
       request("GET", "/" + server_->token() + "/media?p=" + clip),
       404,
       {},
       ""},
      {"broken escape", request("GET", media_target(clip + "%G1")), 404, {}, ""},
      {"relative path", request("GET", media_target("music/clip.wav")), 404, {}, ""},
      {"file never allowed",
       request("GET", media_target((root_ / "private/secret.wav").string())),
       404,
       {},
       ""},
      {"dot-dot out of an allowed folder",
       request("GET", media_target((root_ / "music/../private/secret.wav").string())),
       404,
       {},
       ""},
      {"dot-dot that lands on an allowed file",
       request("GET", media_target((root_ / "private/../music/clip.wav").string())),
       200,
       {},
       content_},
      {"symlink to a file never allowed",
       request("GET", media_target((root_ / "music/to-secret.wav").string())),
       404,
       {},
       ""},
      {"symlink to an allowed file",
       request("GET", media_target((root_ / "music/to-clip.wav").string())),
       200,
       {},
       content_},
      {"allowed folder is not a file",
       request("GET", media_target((root_ / "music").string())),
       404,
       {},
       ""},
      {"host by name",
       request("GET", media_target(clip), "", "localhost:" + std::to_string(port_)),
       403,
       {},
       ""},
      {"host of another port", request("GET", media_target(clip), "", "127.0.0.1:1"), 403, {}, ""},
      {"no host", request("GET", media_target(clip), "", ""), 403, {}, ""},
      {"page origin", request("GET", media_target(clip), origin), 200, {}, content_},
      {"foreign origin",
       request("GET", media_target(clip), "Origin: http://example.com\r\n"),
       403,
       {},
       ""},
      {"preflight",
       request("OPTIONS", media_target(clip),
               origin + "Access-Control-Request-Method: GET\r\n"
                        "Access-Control-Request-Headers: range\r\n"),
       204,
       {{"access-control-allow-origin", "app://localhost"},
        {"access-control-allow-methods", "GET, HEAD, OPTIONS"},
        {"access-control-allow-headers", "Range"}},
       ""},
      {"post", request("POST", media_target(clip)), 405, {{"allow", "GET, HEAD, OPTIONS"}}, ""},
      {"put", request("PUT", media_target(clip)), 405, {}, ""},
      {"garbage", "hello\r\n\r\n", 400, {}, ""},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Response response = fetch(port_, c.request);
    EXPECT_EQ(response.status, c.status);
    for (const auto& [name, value] : c.headers) {
      // Looks for the name first because at() throws on a missing key; a missing field then fails
      // as "(absent)" and the remaining cases still run.
      EXPECT_EQ(response.headers.contains(name) ? response.headers.at(name) : "(absent)", value)
          << name;
    }
    if (c.body) {
      // Compared by size first so a mismatch does not print 150 kB.
      ASSERT_EQ(response.body.size(), c.body->size());
      EXPECT_TRUE(response.body == *c.body);
    }
    // HTTP forbids Content-Length on a 204 response, so its absence is checked apart from the
    // table.
    if (c.status == 204) {
      EXPECT_FALSE(response.headers.contains("content-length"));
    }
  }
}

// HEAD is enough, since type and length are both in the head. Names without an extension or with
// an unknown one get the generic binary type.
TEST_F(LocalMediaServerTest, TypesFollowTheExtensionInAnyCase) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a.wav", "audio/wav"},
      {"b.WAV", "audio/wav"},
      {"c.flac", "audio/flac"},
      {"d.mp3", "audio/mpeg"},
      {"e.m4a", "audio/mp4"},
      {"f.aac", "audio/aac"},
      {"g.aif", "audio/aiff"},
      {"h.AIFF", "audio/aiff"},
      {"i.txt", "application/octet-stream"},
      {"noextension", "application/octet-stream"},
  };
  for (const auto& [name, type] : cases) {
    SCOPED_TRACE(name);
    write_file(root_ / "types" / name, "abc");
    server_->allow(root_ / "types" / name);
    Response response =
        fetch(port_, request("HEAD", media_target((root_ / "types" / name).string())));
    EXPECT_EQ(response.status, 200);
    // Indexing a map adds an empty value for a missing field, so the check fails with a readable
    // message instead of throwing.
    EXPECT_EQ(response.headers["content-type"], type);
    EXPECT_EQ(response.headers["content-length"], "3");
  }
}

// Follows an output from permission to existence. The early 404 must not be remembered, as the
// same request has to succeed once the file is there.
TEST_F(LocalMediaServerTest, OutputsAllowedBeforeTheyExistAreServedOnceWritten) {
  const fs::path output = root_ / "out/later.flac";
  // Not even the folder out/ exists yet; write_file creates it later.
  server_->allow(output);
  EXPECT_EQ(fetch(port_, request("GET", media_target(output.string()))).status, 404);

  write_file(output, "fLaC");
  const Response response = fetch(port_, request("GET", media_target(output.string())));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "fLaC");

  // An allowed name that turns up as a link to a file never allowed still leads nowhere.
  const fs::path planted = root_ / "out/planted.wav";
  // Permission is given while nothing exists at the name, so the target of the link has to be
  // judged when the request arrives.
  server_->allow(planted);
  fs::create_symlink("../private/secret.wav", planted);
  EXPECT_EQ(fetch(port_, request("GET", media_target(planted.string()))).status, 404);

  // An empty file is a whole answer of no bytes; no range of it can be satisfied.
  write_file(output, "");
  // A length of 0 with no range is a normal answer. For "0-" the first position, 0, is already
  // past the end of an empty file, hence 416.
  EXPECT_EQ(fetch(port_, request("GET", media_target(output.string()))).headers["content-length"],
            "0");
  EXPECT_EQ(
      fetch(port_, request("GET", media_target(output.string()), "Range: bytes=0-\r\n")).status,
      416);
}

TEST_F(LocalMediaServerTest, AddressesOfAwkwardNamesRoundTrip) {
  // Mixes two-byte UTF-8 letters with characters that have a meaning in URLs: space, plus,
  // percent, hash, ampersand and question mark.
  const fs::path file = root_ / "music/D\xC3\xA9j\xC3\xA0 vu + 100% #1 & more?.wav";
  write_file(file, "awkward");
  server_->allow(file);
  const std::string url = server_->url_for(file);
  // Each UTF-8 byte is escaped by itself, so C3 A9 becomes %C3%A9, while slashes stay as they are.
  EXPECT_EQ(url, server_->base_url() + "media?path=" + root_.string() +
                     "/music/D%C3%A9j%C3%A0%20vu%20%2B%20100%25%20%231%20%26%20more%3F.wav");

  const std::string prefix = "http://" + host();
  ASSERT_TRUE(url.starts_with(prefix));
  // A request line carries the path and query without scheme and host, so that prefix is cut off
  // the URL first.
  const Response response = fetch(port_, request("GET", url.substr(prefix.size())));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "awkward");

  // A raw "+" is a plus, not a space: paths are not form data.
  write_file(root_ / "music/a+b.wav", "plus");
  server_->allow(root_ / "music/a+b.wav");
  EXPECT_EQ(fetch(port_, request("GET", media_target((root_ / "music/a+b.wav").string()))).body,
            "plus");
}

// The refusal must arrive as a readable response: if the server just dropped the connection,
// parse_response would report a missing head.
TEST_F(LocalMediaServerTest, RefusesAnOversizedHead) {
  const std::string filler(20'000, 'a');
  const Response response =
      fetch(port_, request("GET", media_target(clip_.string()), "X-Filler: " + filler + "\r\n"));
  EXPECT_EQ(response.status, 431);
}

TEST_F(LocalMediaServerTest, AClientLeavingMidBodyDoesNotHurtTheServer) {
  // Larger than any socket buffer between us, so the server is still sending when we leave.
  const fs::path large = root_ / "music/large.wav";
  // 8 << 20 is 8388608 bytes, 8 MiB.
  write_file(large, pattern_bytes(8 << 20));
  server_->allow(large);
  {
    // The small receive buffer fills quickly, which blocks the server in the middle of the body.
    RawClient leaver(port_, 4096);
    leaver.send(request("GET", media_target(large.string())));
    // Takes at most 1000 bytes and leaves the others unread, which is what turns the close at the
    // end of this block into a reset.
    EXPECT_EQ(leaver.read(1000).substr(0, 15), "HTTP/1.1 200 OK");
    // A FIN, then a reset for the unread bytes: the server's next send fails with EPIPE, which
    // raises SIGPIPE (and ends this process) unless the server suppresses it.
    leaver.shutdown_sending();
  }

  // A normal answer on a new connection shows that both the process and the server outlived the
  // broken one.
  const Response response =
      fetch(port_, request("GET", media_target(clip_.string()), "Range: bytes=0-3\r\n"));
  EXPECT_EQ(response.status, 206);
  EXPECT_EQ(response.body, content_.substr(0, 4));
}

TEST_F(LocalMediaServerTest, StalledClientsHoldNobodyUpAndStoppingCutsThem) {
  // A client that never finishes its head occupies one connection...
  RawClient stalled(port_);
  ASSERT_TRUE(stalled.connected());
  // The blank line is missing, so the server has to keep waiting for the rest of the head.
  stalled.send("GET " + media_target(clip_.string()) + " HTTP/1.1\r\n");

  // ...while several others, as a media player opens them, are answered at once.
  std::vector<std::unique_ptr<RawClient>> players;
  // All three requests are sent before any answer is read, so they are open together.
  for (int i = 0; i < 3; ++i) {
    players.push_back(std::make_unique<RawClient>(port_));
    players.back()->send(request(i == 0 ? "HEAD" : "GET", media_target(clip_.string()),
                                 "Range: bytes=" + std::to_string(i * 1000) + "-\r\n"));
  }
  // Read in reverse, so the last player must not depend on the earlier ones having been drained.
  // Player 2 asked from 2000 and gets 148000 bytes; player 0 sent HEAD and gets 206 with no body.
  for (int i = 2; i >= 0; --i) {
    SCOPED_TRACE(i);
    const Response response = parse_response(players[static_cast<std::size_t>(i)]->read());
    EXPECT_EQ(response.status, 206);
    EXPECT_TRUE(response.body ==
                (i == 0 ? "" : content_.substr(static_cast<std::size_t>(i) * 1000)));
  }

  // Stopping does not wait for the stalled client's timeout (2 s for a head).
  RawClient idle(port_);
  const auto before = std::chrono::steady_clock::now();
  // Destroys the server while two connections are still open.
  server_.reset();
  // The bound is below the 2 s head timeout, so a shutdown that waited for the stalled client
  // would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1500ms);
  EXPECT_EQ(stalled.read(), "");
  EXPECT_EQ(idle.read(), "");
  // With the server gone nothing listens on the port any more, so connect itself is refused.
  EXPECT_FALSE(RawClient(port_).connected());
}

// Each case opens its idle sockets first and only then the player, which therefore comes last in
// line.
TEST_F(LocalMediaServerTest, IdleSocketsCannotKeepAPlayerWaiting) {
  // 40 connections that never send a head: from the player's own address (past its share),
  // and spread over ten loopback addresses (past every slot of the server).
  const struct {
    const char* name;
    int addresses;
  } cases[] = {{"one client", 1}, {"ten clients", 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives inside the loop, so the sockets of one case are closed before the next begins.
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < 40; ++i) {
      idle.push_back(std::make_unique<RawClient>(
          port_, 0, c.addresses == 1 ? INADDR_LOOPBACK : INADDR_LOOPBACK + 1 + i % c.addresses));
      // Success shows that the kernel completed the handshake, not that the server has taken up
      // the connection.
      ASSERT_TRUE(idle.back()->connected());
    }
    RawClient player(port_);
    ASSERT_TRUE(player.connected());
    player.send(request("GET", media_target(clip_.string()), "Range: bytes=0-3\r\n"));
    // One second is less than the 2 s allowed for a head, so the player must be served before idle
    // sockets simply time out.
    ASSERT_TRUE(player.answers_within(1s)) << "the request waits behind idle sockets";
    const Response response = parse_response(player.read());
    EXPECT_EQ(response.status, 206);
    EXPECT_EQ(response.body, content_.substr(0, 4));
  }
}

// Covers both ways to withhold a head: sending nothing at all, and sending a first line without
// the blank line after it.
TEST_F(LocalMediaServerTest, AConnectionWithoutAHeadIsClosedSoon) {
  RawClient silent(port_);
  RawClient partial(port_);
  ASSERT_TRUE(silent.connected() && partial.connected());
  partial.send("GET " + media_target(clip_.string()) + " HTTP/1.1\r\n");
  for (RawClient* client : {&silent, &partial}) {
    ASSERT_TRUE(client->answers_within(4s)) << "still open after twice the head's time";
    // Something has arrived by now, so an empty read means a close without a response and not the
    // client's own timeout.
    EXPECT_EQ(client->read(), "");
  }
}

}  // namespace
}  // namespace lumetra::backend
