// Temporary folders and fixture commands for the tests of every library.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace lumetra::test {

// Creates a fresh, uniquely named folder "<prefix>-XXXXXX" under the system temporary folder.
inline std::filesystem::path make_temporary_folder(std::string_view prefix) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("cannot create a temporary folder for " + std::string(prefix));
  }
  return pattern;
}

// A fresh temporary folder, removed with everything in it when the object goes away.
class TemporaryFolder {
 public:
  explicit TemporaryFolder(std::string_view prefix = "lumetra-test")
      : path_(make_temporary_folder(prefix)) {}
  ~TemporaryFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  operator const std::filesystem::path&() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& child) const {
    return path_ / child;
  }
  std::string string() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// Runs a shell command that makes fixtures (ffmpeg, lame, …); throws when it fails.
inline void run_command(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    throw std::runtime_error("fixture command failed: " + command);
  }
}

}  // namespace lumetra::test
