/*
 * Turns the window geometry into JSON text and back, and keeps that text in a file in the per-user
 * config folder. load_window_state reads the whole file and hands it to parse_window_state, which
 * replaces what it cannot use with defaults; save_window_state writes what window_state_text
 * produces. Neither reports an error to its caller: the window then simply opens with default or
 * earlier geometry.
 */
#include "window_state.hpp"

#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

#include "audio-core/json.hpp"
#include "backend/paths.hpp"

namespace lumetra::shell {
namespace {

namespace fs = std::filesystem;

// A number written as 1280.0 is floating point and counts as absent.
std::optional<int> read_int(const core::Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_number_integer()) {
    return std::nullopt;
  }
  return found->get<int>();
}

bool read_bool(const core::Json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_boolean() && found->get<bool>();
}

}  // namespace

WindowGeometry parse_window_state(const std::string& text) {
  WindowGeometry geometry;
  auto json = core::parse_json(text);
  if (!json || !json->is_object()) {
    return geometry;
  }
  const auto main = json->find("main");
  if (main == json->end() || !main->is_object()) {
    return geometry;
  }
  // A missing width becomes 1280, while a saved 800 is raised to 960.
  geometry.width = std::max(read_int(*main, "width").value_or(kDefaultWidth), kMinimumWidth);
  geometry.height = std::max(read_int(*main, "height").value_or(kDefaultHeight), kMinimumHeight);
  geometry.x = read_int(*main, "x");
  geometry.y = read_int(*main, "y");
  // One coordinate alone places nothing, so a half-saved position is dropped whole.
  if (!geometry.x || !geometry.y) {
    geometry.x.reset();
    geometry.y.reset();
  }
  geometry.maximized = read_bool(*main, "maximized");
  geometry.fullscreen = read_bool(*main, "fullscreen");
  return geometry;
}

std::string window_state_text(const WindowGeometry& geometry) {
  core::Json main = core::Json::object();
  main["width"] = geometry.width;
  main["height"] = geometry.height;
  if (geometry.x && geometry.y) {
    main["x"] = *geometry.x;
    main["y"] = *geometry.y;
  }
  main["maximized"] = geometry.maximized;
  main["fullscreen"] = geometry.fullscreen;
  core::Json file = core::Json::object();
  file["main"] = std::move(main);
  return file.dump(2) + "\n";
}

fs::path window_state_file() {
  // GLib's answer follows XDG_CONFIG_HOME and HOME like the rest of the desktop.
  return fs::path(g_get_user_config_dir()) / backend::kAppIdentifier / ".window-state.json";
}

WindowGeometry load_window_state(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    return {};
  }
  return parse_window_state(std::string(std::istreambuf_iterator<char>(in), {}));
}

void save_window_state(const fs::path& file, const WindowGeometry& geometry) {
  std::error_code error;
  fs::create_directories(file.parent_path(), error);
  // The process id keeps two running instances from writing the same temporary file; staying in
  // the same folder lets the rename replace the old file in one step.
  const fs::path temporary = file.string() + ".tmp." + std::to_string(::getpid());
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << window_state_text(geometry);
    // Flushing here brings out a write error such as a full disk before the rename, so a failed
    // write leaves the earlier file in place.
    if (!out.flush()) {
      fs::remove(temporary, error);
      return;
    }
  }
  fs::rename(temporary, file, error);
  if (error) {
    fs::remove(temporary, error);
  }
}

}  // namespace lumetra::shell
