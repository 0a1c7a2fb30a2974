// Helpers of the back end's tests: environment variables set for a scope and short audio files
// rendered by the real ffmpeg executable (temporary folders come from test-support).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "test-support/scoped_env.hpp"
#include "test-support/temporary_folder.hpp"

namespace lumetra::backend::test {

using lumetra::test::TemporaryFolder;

inline std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

struct CliRun {
  int exit_code;
  std::string out;
  std::string err;
};

// Runs a bash script in `folder` with a library database of its own there (and HOME there too
// when `own_home`): `$CLI` is the program `cli`. Standard output and error are kept apart.
inline CliRun run_cli_script(const std::filesystem::path& folder, const std::string& cli,
                             const std::string& script, bool own_home = false) {
  const std::filesystem::path file = folder / "run.sh";
  std::ofstream(file) << "export XDG_DATA_HOME='" << (folder / "data").string() << "'\n"
                      << (own_home ? "export HOME='" + folder.string() + "'\n" : "") << "CLI='"
                      << cli << "'\ncd '" << folder.string() << "'\n"
                      << script << "\n";
  const std::string command = "bash '" + file.string() + "' >'" + (folder / "out.txt").string() +
                              "' 2>'" + (folder / "err.txt").string() + "'";
  const int status = std::system(command.c_str());
  return CliRun{WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_text(folder / "out.txt"),
                read_text(folder / "err.txt")};
}

using lumetra::test::ScopedEnv;

// Renders an FFmpeg lavfi source (for example "sine=frequency=440:duration=0.3") as a stereo
// file whose format follows the extension; creates missing folders.
inline std::filesystem::path render_audio(const std::filesystem::path& file,
                                          std::string_view lavfi_source) {
  std::filesystem::create_directories(file.parent_path());
  const std::string command = "ffmpeg -nostdin -loglevel error -y -f lavfi -i '" +
                              std::string(lavfi_source) + "' -ac 2 '" + file.string() + "'";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return file;
}

}  // namespace lumetra::backend::test
