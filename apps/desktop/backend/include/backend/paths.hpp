// Paths as the page sees them, and where the library database lives.
#pragma once

#include <filesystem>
#include <string>

namespace lumetra::backend {

inline constexpr const char* kAppIdentifier = "com.lumetra.app";

// The text form of a path handed to the page and used as a cache key: the path's bytes
// as UTF-8 (invalid sequences replaced), with a Windows extended-length prefix removed
// ("\\?\UNC\server" becomes "\\server", "\\?\C:\x" becomes "C:\x").
std::string normalize_display_path(const std::filesystem::path& path);

// The per-user data directory of the application: $XDG_DATA_HOME/com.lumetra.app, else
// $HOME/.local/share/com.lumetra.app; when neither can be named, "Lumetra" in the system
// temporary directory.
std::filesystem::path app_data_directory();

// app_data_directory()/library.db, with the directory created (a failure to create it is
// ignored: opening the database reports it).
std::filesystem::path library_database_path();

}  // namespace lumetra::backend
