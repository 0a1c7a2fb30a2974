/*
 * Checks the detection of a GPU from the entries of a device folder, and the choice of page
 * painter that is passed on through an environment variable. The fixture gives each test a folder
 * path of its own and clears the variable before and after, because the environment is shared by
 * the whole process.
 */
#include "page_painting.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>

namespace lumetra::shell {
namespace {

namespace fs = std::filesystem;

class PagePainting : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() /
              ("lumetra-dri-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
               "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears leftovers but does not create the folder, so a test starts with a path that does not
    // exist.
    fs::remove_all(folder_);
    ::unsetenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING");
  }
  void TearDown() override {
    fs::remove_all(folder_);
    ::unsetenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING");
  }
  fs::path folder_;
};

TEST_F(PagePainting, FindsAGpuOnlyThroughARenderNode) {
  const struct {
    const char* name;
    std::initializer_list<const char*> entries;  // nullptr: the folder does not exist
    bool gpu;
  } cases[] = {
      {"no folder", {nullptr}, false},
      {"empty folder", {}, false},
      {"display card only", {"card0"}, false},
      {"render node", {"card0", "renderD128"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Entries of the case before would otherwise remain and could turn a false case true.
    fs::remove_all(folder_);
    // The size is tested first because an empty list has no first element to read.
    if (!(c.entries.size() == 1 && *c.entries.begin() == nullptr)) {
      fs::create_directories(folder_);
      for (const char* entry : c.entries) {
        // An ordinary file stands in for the device node, so the name alone decides here.
        std::ofstream(folder_ / entry).put('\n');
      }
    }
    EXPECT_EQ(has_gpu_render_node(folder_), c.gpu);
  }
}

TEST_F(PagePainting, ChoosesTheCpuPainterWithoutAGpuAndKeepsTheUsersChoice) {
  choose_page_painter(true);
  EXPECT_EQ(::getenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING"), nullptr);

  choose_page_painter(false);
  ASSERT_NE(::getenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING"), nullptr);
  EXPECT_STREQ(::getenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING"), "1");

  ::setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "0", 1);
  // The user's "0" differs from the "1" written above, so overwriting it would show.
  choose_page_painter(false);
  EXPECT_STREQ(::getenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING"), "0");
}

}  // namespace
}  // namespace lumetra::shell
