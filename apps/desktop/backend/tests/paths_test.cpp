/*
 * Checks the clean-up of paths for display and the order in which the application data folder is
 * looked up.
 */
#include "backend/paths.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "test_support.hpp"

namespace lumetra::backend {
namespace {

TEST(NormalizeDisplayPath, RemovesExtendedLengthPrefixesOnly) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // A plain network path and a Unix path must pass unchanged. In the last case the lone byte E9 is
  // not valid UTF-8 and becomes the three bytes of the replacement character U+FFFD.
  const Case cases[] = {
      {R"(\\?\C:\Music\a.wav)", R"(C:\Music\a.wav)"},
      {R"(\\?\UNC\server\share\a.wav)", R"(\\server\share\a.wav)"},
      {"/home/dj/Music/a.wav", "/home/dj/Music/a.wav"},
      {R"(\\server\share\a.wav)", R"(\\server\share\a.wav)"},
      {"/music/caf\xE9.wav", "/music/caf\xEF\xBF\xBD.wav"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(normalize_display_path(c.input), c.expected);
  }
}

using test::ScopedEnv;

TEST(AppDataDirectory, FollowsXdgThenHomeThenTemp) {
  ScopedEnv env;
  env.set("XDG_DATA_HOME", "/data/xdg");
  env.set("HOME", "/home/dj");
  EXPECT_EQ(app_data_directory(), "/data/xdg/com.lumetra.app");
  // A relative value is skipped as if it were not set, so HOME decides.
  env.set("XDG_DATA_HOME", "relative/ignored");
  EXPECT_EQ(app_data_directory(), "/home/dj/.local/share/com.lumetra.app");
  env.set("XDG_DATA_HOME", std::nullopt);
  env.set("HOME", std::nullopt);
  // The last resort uses another folder name than the two cases above.
  EXPECT_EQ(app_data_directory(), std::filesystem::temp_directory_path() / "Lumetra");
}

}  // namespace
}  // namespace lumetra::backend
