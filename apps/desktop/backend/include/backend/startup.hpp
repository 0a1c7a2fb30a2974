// Start-up steps shared by the desktop program and the command-line host.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "backend/app_state.hpp"

namespace lumetra::backend {

// Opens library.db in the per-user data directory and builds the shared state. The error
// is the text the program stops with: "Failed to open library database: <cause>".
std::expected<std::shared_ptr<AppState>, std::string> create_app_state();

}  // namespace lumetra::backend
