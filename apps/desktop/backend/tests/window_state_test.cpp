/*
 * Checks that window geometry stored as JSON is read leniently, with unusable text giving a
 * default geometry instead of an error, and that a save followed by a load returns an equal value.
 */
#include "window_state.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "test-support/temporary_folder.hpp"

namespace lumetra::shell {
namespace {

TEST(WindowState, ReadingIsForgivingAndKeepsTheMinimum) {
  struct Case {
    const char* name;
    const char* text;
    WindowGeometry expected;
  };
  // An expected value of {} means the defaults of WindowGeometry. Sizes are raised per record, so
  // 300 by 200 becomes 960 by 640, and an x without a y drops both.
  const Case cases[] = {
      {"empty file", "", {}},
      {"damaged JSON", "{\"main\": {\"width\": 1400", {}},
      {"not an object", "[1,2]", {}},
      {"no main window", R"({"other":{"width":2000}})", {}},
      {"full record",
       R"({"main":{"width":1500,"height":900,"x":40,"y":60,"maximized":true,"fullscreen":false}})",
       {1500, 900, 40, 60, true, false}},
      {"too small is raised to the minimum",
       R"({"main":{"width":300,"height":200}})",
       {960, 640, std::nullopt, std::nullopt, false, false}},
      {"half a position is no position",
       R"({"main":{"width":1300,"height":850,"x":10}})",
       {1300, 850, std::nullopt, std::nullopt, false, false}},
      {"wrong types fall back", R"({"main":{"width":"wide","maximized":"yes"}})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_window_state(c.text), c.expected);
  }
}

TEST(WindowState, SavedGeometryComesBack) {
  test::TemporaryFolder folder("lumetra-window-state");
  // The test doesn't create "config" itself, so saving has to cope with a parent folder that may
  // not exist yet.
  const auto file = folder.path() / "config" / ".window-state.json";
  // The size, 1111 by 877, is above the 960 by 640 minimum, so loading must not alter it; the
  // negative x must survive too.
  const WindowGeometry geometry{1111, 777 + 100, -20, 35, false, true};
  save_window_state(file, geometry);
  EXPECT_EQ(load_window_state(file), geometry);
  EXPECT_EQ(load_window_state(folder.path() / "missing.json"), WindowGeometry{});
  // Only the file itself is left behind, no temporary.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()), {}), 1);
}

}  // namespace
}  // namespace lumetra::shell
