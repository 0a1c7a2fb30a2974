/*
 * Locates the per-user data directory and the database in it from the environment, and rewrites
 * Windows verbatim paths for display.
 */
#include "backend/paths.hpp"

#include <cstdlib>
#include <string_view>
#include <system_error>

#include "audio-core/text.hpp"

namespace lumetra::backend {
namespace {

// An unset, empty or relative value yields an empty path, which callers treat as absent and pass
// over for the next fallback.
std::filesystem::path absolute_env_path(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') {
    return {};
  }
  std::filesystem::path path(value);
  return path.is_absolute() ? path : std::filesystem::path{};
}

}  // namespace

std::string normalize_display_path(const std::filesystem::path& path) {
  std::string text = core::path_lossy(path);
  constexpr std::string_view kUncPrefix = R"(\\?\UNC\)";
  constexpr std::string_view kPrefix = R"(\\?\)";
  // Tested first because it also starts with the shorter prefix: \\?\UNC\srv\a must become
  // \\srv\a, not UNC\srv\a.
  if (text.starts_with(kUncPrefix)) {
    return R"(\\)" + text.substr(kUncPrefix.size());
  }
  if (text.starts_with(kPrefix)) {
    return text.substr(kPrefix.size());
  }
  return text;
}

std::filesystem::path app_data_directory() {
  std::filesystem::path base = absolute_env_path("XDG_DATA_HOME");
  if (base.empty()) {
    const std::filesystem::path home = absolute_env_path("HOME");
    if (!home.empty()) {
      base = home / ".local" / "share";
    }
  }
  if (!base.empty()) {
    return base / kAppIdentifier;
  }
  std::error_code error;
  const std::filesystem::path temp = std::filesystem::temp_directory_path(error);
  return (error ? std::filesystem::path("/tmp") : temp) / "Lumetra";
}

std::filesystem::path library_database_path() {
  const std::filesystem::path directory = app_data_directory();
  std::error_code ignored;
  // A failure here is dropped and the path returned anyway, so the caller cannot assume that the
  // directory exists.
  std::filesystem::create_directories(directory, ignored);
  return directory / "library.db";
}

}  // namespace lumetra::backend
