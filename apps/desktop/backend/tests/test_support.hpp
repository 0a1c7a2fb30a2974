// Helpers of the back end's tests: environment variables set for a scope and short audio files
// rendered by the real ffmpeg executable (temporary folders come from test-support).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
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
