// The main window's geometry, kept between runs in ".window-state.json" in the per-user config
// folder. Reading is forgiving: a missing or damaged file gives the defaults.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace lumetra::shell {

inline constexpr int kDefaultWidth = 1280;
inline constexpr int kDefaultHeight = 840;
inline constexpr int kMinimumWidth = 960;
inline constexpr int kMinimumHeight = 640;

// Logical pixels. The position is absent when the desktop does not report one (Wayland) or it
// was never saved.
struct WindowGeometry {
  int width = kDefaultWidth;
  int height = kDefaultHeight;
  std::optional<int> x;
  std::optional<int> y;
  bool maximized = false;
  bool fullscreen = false;

  bool operator==(const WindowGeometry&) const = default;
};

// The "main" entry of the file's text; sizes below the minimum are raised to it.
WindowGeometry parse_window_state(const std::string& text);
// The whole file's text, with the geometry under "main".
std::string window_state_text(const WindowGeometry& geometry);

std::filesystem::path window_state_file();
WindowGeometry load_window_state(const std::filesystem::path& file);
// Writes through a temporary file and a rename, so a crash never leaves half a file.
void save_window_state(const std::filesystem::path& file, const WindowGeometry& geometry);

}  // namespace lumetra::shell
