#include "backend/startup.hpp"

#include "backend/paths.hpp"

namespace lumetra::backend {

std::expected<std::shared_ptr<AppState>, std::string> create_app_state() {
  auto database = cache::LibraryDatabase::open(library_database_path());
  if (!database) {
    return std::unexpected("Failed to open library database: " + database.error().message());
  }
  return std::make_shared<AppState>(std::move(*database));
}

}  // namespace lumetra::backend
