#include "backend/paths.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace lumetra::backend {
namespace {

TEST(NormalizeDisplayPath, RemovesExtendedLengthPrefixesOnly) {
  struct Case {
    std::string input;
    std::string expected;
  };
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

// Sets environment variables for one test and restores them afterwards.
class ScopedEnv {
 public:
  void set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(AppDataDirectory, FollowsXdgThenHomeThenTemp) {
  ScopedEnv env;
  env.set("XDG_DATA_HOME", "/data/xdg");
  env.set("HOME", "/home/dj");
  EXPECT_EQ(app_data_directory(), "/data/xdg/com.lumetra.app");
  env.set("XDG_DATA_HOME", "relative/ignored");
  EXPECT_EQ(app_data_directory(), "/home/dj/.local/share/com.lumetra.app");
  env.set("XDG_DATA_HOME", nullptr);
  env.set("HOME", nullptr);
  EXPECT_EQ(app_data_directory(), std::filesystem::temp_directory_path() / "Lumetra");
}

}  // namespace
}  // namespace lumetra::backend
