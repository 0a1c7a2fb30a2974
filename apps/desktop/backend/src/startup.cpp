/*
 * Opens the library database and wraps it in the shared application state, passing an open failure
 * on as text. If the database reports a file it moved aside, the new state carries a notice saying
 * where it was kept; without a path the default location is used.
 */
#include "backend/startup.hpp"

#include <fmt/format.h>

#include "backend/paths.hpp"

namespace lumetra::backend {

std::string cache_reset_notice(const std::filesystem::path& moved_to) {
  return fmt::format(
      "The library database could not be read and was reset: saved analyses and the saved "
      "library start empty. The damaged file was kept as {}.",
      normalize_display_path(moved_to));
}

std::expected<std::shared_ptr<AppState>, std::string> create_app_state(
    const std::filesystem::path& database_path) {
  auto database = cache::LibraryDatabase::open(database_path);
  if (!database) {
    return std::unexpected("Failed to open library database: " + database.error().message());
  }
  auto state = std::make_shared<AppState>(*database);
  // Set before the state is returned, so the first reader already finds the notice.
  if (const auto& moved = (*database)->moved_aside()) {
    state->startup_notices.set({cache_reset_notice(*moved)});
  }
  return state;
}

std::expected<std::shared_ptr<AppState>, std::string> create_app_state() {
  return create_app_state(library_database_path());
}

}  // namespace lumetra::backend
