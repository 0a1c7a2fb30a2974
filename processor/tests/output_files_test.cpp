#include "output_files.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>
#include <system_error>

#include "pipeline_fixtures.hpp"

namespace lumetra::processor::detail {
namespace {

namespace fs = std::filesystem;
using test::TempFolder;

std::string text_of(const fs::path& path) {
  const std::vector<std::byte> bytes = test::read_bytes(path);
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

TEST(TemporaryOutputTest, CreatesAnEmptyFreshlyNamedFile) {
  const TempFolder dir;
  const std::string fingerprint(64, 'e');
  std::set<fs::path> seen;
  for (int i = 0; i < 20; ++i) {
    const auto path = create_temporary_output(dir.path(), fingerprint, "flac");
    ASSERT_TRUE(path) << path.error().message();
    EXPECT_EQ(path->parent_path(), dir.path());
    const std::string name = path->filename().string();
    ASSERT_EQ(name.size(), std::string(".lumetra.tmp.eeeeeeee.123456.flac").size()) << name;
    EXPECT_TRUE(name.starts_with(".lumetra.tmp.eeeeeeee."));
    EXPECT_TRUE(name.ends_with(".flac"));
    for (char c : name.substr(22, 6)) {
      EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << name;
    }
    EXPECT_TRUE(fs::is_regular_file(*path));
    EXPECT_EQ(fs::file_size(*path), 0u);
    EXPECT_TRUE(seen.insert(*path).second) << "name reused: " << name;
  }
}

TEST(TemporaryOutputTest, MissingFolderIsTheSystemsError) {
  const TempFolder dir;
  const auto path = create_temporary_output(dir / "missing", std::string(64, 'a'), "wav");
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error(), std::errc::no_such_file_or_directory);
}

// Both ways of committing: the rename and the link fallback for file systems without it.
TEST(CommitTest, NeverReplacesAnExistingName) {
  struct Way {
    const char* name;
    std::error_code (*commit)(const fs::path&, const fs::path&);
  };
  for (const Way& way : {Way{"rename", &rename_no_replace}, Way{"link", &link_then_unlink}}) {
    SCOPED_TRACE(way.name);
    const TempFolder dir;
    test::write_text(dir / "temporary", "ours");
    test::write_text(dir / "taken", "theirs");
    fs::create_symlink(dir / "nowhere", dir / "dangling");

    EXPECT_EQ(way.commit(dir / "temporary", dir / "taken"), std::errc::file_exists);
    EXPECT_EQ(way.commit(dir / "temporary", dir / "dangling"), std::errc::file_exists);
    EXPECT_EQ(text_of(dir / "taken"), "theirs");
    EXPECT_TRUE(fs::is_symlink(dir / "dangling"));
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
    EXPECT_EQ(text_of(dir / "temporary"), "ours");

    EXPECT_EQ(way.commit(dir / "temporary", dir / "free"), std::error_code());
    EXPECT_EQ(text_of(dir / "free"), "ours");
    EXPECT_FALSE(fs::exists(dir / "temporary"));
    EXPECT_EQ(test::entries_below(dir.path()),
              (std::set<std::string>{"dangling", "free", "taken"}));
  }
}

}  // namespace
}  // namespace lumetra::processor::detail
