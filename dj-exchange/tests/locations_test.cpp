/*
 * Checks how locations of music files are turned into paths and back: file URLs, Traktor's volume,
 * folder and file triples, and spellings with composed or decomposed accents. Conversions that
 * cannot name a local path are expected to give an empty optional, not an error. Most cases
 * compare plain strings, but the disk search needs real files in a temporary folder, and the
 * volume test reads the machine's own mounts.
 */
#include "dj-exchange/locations.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

#include "test-support/temporary_folder.hpp"

namespace lumetra::dj {
namespace {

namespace fs = std::filesystem;

TEST(FileUrl, ReadsTheFormsDjProgramsWrite) {
  struct Case {
    std::string url;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {"file://localhost/Users/me/Music/A%20B%20%231.mp3", "/Users/me/Music/A B #1.mp3"},
      {"file:///home/dj/caf%C3%A9.flac", "/home/dj/caf\xC3\xA9.flac"},
      {"FILE://LOCALHOST/home/dj/x.wav", "/home/dj/x.wav"},
      // Written unencoded by some exports: taken as it stands.
      {"file://localhost/home/dj/100% Pure.mp3", "/home/dj/100% Pure.mp3"},
      {"file://localhost/Volumes/USB/Sets/a.aiff", "/Volumes/USB/Sets/a.aiff"},
      // Not on this machine.
      {"file://localhost/C:/Music/a.mp3", std::nullopt},
      {"file://localhost/d:/a.mp3", std::nullopt},
      {"file://server/share/a.mp3", std::nullopt},
      {"/home/dj/a.mp3", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto path = path_from_file_url(c.url);
    // An assertion, so the first row whose presence differs ends the test and later rows go
    // unchecked. The URL is streamed to tell which row it was.
    ASSERT_EQ(path.has_value(), c.path.has_value()) << c.url;
    if (path) {
      EXPECT_EQ(path->native(), *c.path) << c.url;
    }
  }
}

TEST(FileUrl, EncodesEveryAwkwardByteAndReadsItBack) {
  // A hex escape takes every hex digit after it. The "t" ends \xA9 here, but a letter from a to f
  // would be read as part of the escape.
  const fs::path path = "/home/dj/Deep & Dark/#1 100% \xC3\xA9t\xC3\xA9 (Mix)?.mp3";
  const std::string url = file_url(path);
  // Encoding goes byte by byte, so é becomes %C3%A9, while slashes stay as separators. The literal
  // % must become %25, or a name containing "%20" would read back as a space.
  EXPECT_EQ(url,
            "file://localhost/home/dj/Deep%20%26%20Dark/%231%20100%25%20%C3%A9t%C3%A9%20%28Mix%29"
            "%3F.mp3");
  EXPECT_EQ(path_from_file_url(url), path);
}

TEST(ComparablePath, DecomposedAndComposedAccentsCompareEqual) {
  const fs::path composed = "/m/Caf\xC3\xA9.mp3";     // U+00E9
  const fs::path decomposed = "/m/Cafe\xCC\x81.mp3";  // e + U+0301, as macOS writes it
  EXPECT_NE(composed.native(), decomposed.native());
  EXPECT_EQ(comparable_path(composed), comparable_path(decomposed));
  // Folding the two forms together must not drop the accent itself.
  EXPECT_NE(comparable_path("/m/Cafe.mp3"), comparable_path(composed));
  // Bytes that are not UTF-8 are compared as they are.
  EXPECT_EQ(comparable_path("/m/\xFF.mp3"), "/m/\xFF.mp3");
}

TEST(FindOnDisk, MatchesNamesThatDifferOnlyInNormalisation) {
  const fs::path folder = test::make_temporary_folder("lumetra-find-on-disk");
  fs::create_directories(folder / "Caf\xC3\xA9");
  std::ofstream(folder / "Caf\xC3\xA9" / "\xC3\x89t\xC3\xA9.mp3") << "x";
  // Folder and file are both asked for decomposed, and the answer carries the spelling stored on
  // disk.
  EXPECT_EQ(find_on_disk(folder / "Cafe\xCC\x81" / "E\xCC\x81te\xCC\x81.mp3"),
            folder / "Caf\xC3\xA9" / "\xC3\x89t\xC3\xA9.mp3");
  EXPECT_EQ(find_on_disk(folder / "Caf\xC3\xA9" / "\xC3\x89t\xC3\xA9.mp3"),
            folder / "Caf\xC3\xA9" / "\xC3\x89t\xC3\xA9.mp3");
  EXPECT_EQ(find_on_disk(folder / "Cafe" / "x.mp3"), std::nullopt);
  EXPECT_EQ(find_on_disk(folder / "Caf\xC3\xA9" / "Ete.mp3"), std::nullopt);
  // Reached even after a failed EXPECT; an ASSERT above would return first and leave the folder
  // behind.
  fs::remove_all(folder);
}

TEST(TraktorLocation, ConvertsBothWays) {
  const TraktorLocation location = traktor_location("/home/dj/My Music/a b.mp3");
  EXPECT_EQ(location.volume, "");
  // The folder part already ends in "/:", so the key below is this text followed directly by the
  // file name.
  EXPECT_EQ(location.dir, "/:home/:dj/:My Music/:");
  EXPECT_EQ(location.file, "a b.mp3");
  EXPECT_EQ(traktor_key(location), "/:home/:dj/:My Music/:a b.mp3");
  EXPECT_EQ(path_from_traktor(location), fs::path("/home/dj/My Music/a b.mp3"));

  // A macOS system volume's name: the folders are from the root.
  EXPECT_EQ(path_from_traktor({"Macintosh HD", "/:Users/:me/:", "x.mp3"}),
            fs::path("/Users/me/x.mp3"));
  EXPECT_EQ(path_from_traktor({"C:", "/:Music/:", "x.mp3"}), std::nullopt);
  EXPECT_EQ(path_from_traktor({"", "/:", "x.mp3"}), fs::path("/x.mp3"));
}

TEST(VolumeRoot, IsTheMountPointAboveAPath) {
  // Neither last component is expected to exist, so the lookup has to cope with missing paths. The
  // mount point varies by machine, hence only its properties are checked.
  const fs::path root = volume_root(fs::temp_directory_path() / "no such" / "file.mp3");
  EXPECT_TRUE(root.is_absolute());
  EXPECT_TRUE(fs::is_directory(root));
  EXPECT_EQ(volume_root("/"), fs::path("/"));
  // /proc is a file system of its own.
  EXPECT_EQ(volume_root("/proc/self/status"), fs::path("/proc"));
}

}  // namespace
}  // namespace lumetra::dj
