// Start-up steps shared by the desktop program and the command-line host.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "backend/app_state.hpp"

namespace lumetra::backend {

// The start-up notice when library.db held no database and was replaced by a new one.
std::string cache_reset_notice(const std::filesystem::path& moved_to);

// Opens library.db at `database_path` (by default in the per-user data directory) and builds
// the shared state. A damaged file is moved aside and replaced: the state then carries
// cache_reset_notice() among its start-up notices. The error is the text the program stops
// with: "Failed to open library database: <cause>".
std::expected<std::shared_ptr<AppState>, std::string> create_app_state();
std::expected<std::shared_ptr<AppState>, std::string> create_app_state(
    const std::filesystem::path& database_path);

}  // namespace lumetra::backend
