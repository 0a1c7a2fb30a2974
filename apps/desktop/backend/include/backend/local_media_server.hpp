// A loopback HTTP server through which the page's audio elements play local files. The webview's
// media player cannot load the app's own scheme, so the page plays from
//   http://127.0.0.1:PORT/TOKEN/media?path=<percent-encoded absolute path>
// instead. Only files the library has allowed are served, read-only, to requests that carry the
// random token, the exact loopback Host and (if any) the page's own Origin.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace lumetra::backend {

// The only Origin a request may carry; CORS answers name it.
inline constexpr const char* kMediaPageOrigin = "app://localhost";

class LocalMediaServer {
 public:
  // Connections open at once, and from one client address. A connection that has not sent
  // its request head yet gives way to a newer one when a limit is reached (and is closed anyway
  // after two seconds); requests being answered are never cut, and while they fill every slot
  // further connections wait in the listen queue until one ends.
  static constexpr std::size_t kMaxConnections = 32;
  static constexpr std::size_t kMaxConnectionsPerClient = 16;

  // Binds 127.0.0.1 on a port the system picks and starts accepting. The error is a display
  // text ("Cannot start the local media server: " + cause).
  static std::expected<std::unique_ptr<LocalMediaServer>, std::string> start();

  LocalMediaServer(const LocalMediaServer&) = delete;
  LocalMediaServer& operator=(const LocalMediaServer&) = delete;
  // Stops accepting, cuts every open connection and joins every thread; returns promptly even
  // while clients are connected.
  ~LocalMediaServer();

  std::uint16_t port() const;
  // 32 lower-case hexadecimal characters, random per server.
  const std::string& token() const;
  // "http://127.0.0.1:PORT/TOKEN/".
  std::string base_url() const;
  // The address of one file: base_url() + "media?path=" + the path percent-encoded (every byte
  // except ASCII letters, digits, "-._~" and "/"). The file still has to be allowed.
  std::string url_for(const std::filesystem::path& file) const;

  // Lets the file be served from now on. The canonical path is stored (weakly canonical while the
  // file does not exist yet, so outputs can be allowed before they are written); a request is
  // served only when the canonical form of its path is one of these. Any thread.
  void allow(const std::filesystem::path& file);

 private:
  struct State;
  explicit LocalMediaServer(std::unique_ptr<State> state);

  std::unique_ptr<State> state_;
};

}  // namespace lumetra::backend
