/*
 * Checks how source tracks are mapped to output paths under a destination folder, and how a path
 * is judged to lie inside one. The local helper turns each planning result into one string, a path
 * or an "error: " text, so a whole batch can be compared with a list of literals in source order.
 * The cases go from single sources under both layouts to batches whose names collide, then to
 * names and paths that are too long. Nothing here reads the file system: the paths are made up and
 * only their text matters.
 */
#include "backend/output_layout.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace lumetra::backend {
namespace {

namespace fs = std::filesystem;

// The defaults, one root at /music and the destination /out, keep the calls below short. The roots
// matter under KeepFolderStructure, where the part of a source below its root is what gets
// repeated below the destination.
std::vector<std::string> plan(const std::vector<fs::path>& sources, DestinationLayout layout,
                              const std::vector<fs::path>& roots = {"/music"},
                              const fs::path& destination = "/out") {
  std::vector<std::string> texts;
  for (const OutputPathResult& result : plan_output_paths(sources, destination, layout, roots)) {
    // A refused source becomes a text in its own slot, so result i still belongs to source i and
    // one refusal does not hide the others.
    texts.push_back(result ? result->native() : "error: " + result.error());
  }
  return texts;
}

TEST(PlanOutputPaths, LayoutsPlaceEachSource) {
  struct Case {
    const char* name;
    DestinationLayout layout;
    std::vector<fs::path> roots;
    fs::path source;
    std::string expected;
  };
  // Each case plans one source alone, so no suffix for equal names can blur the result. With the
  // roots /music and /music/House the longer one is cut off, and /music/House/Deep/a.mp3 keeps
  // only Deep/a.mp3. A source under no root falls back to its bare file name.
  const Case cases[] = {
      {"flat", DestinationLayout::Flat, {"/music"}, "/music/House/a.mp3", "/out/a.mp3"},
      {"folders",
       DestinationLayout::KeepFolderStructure,
       {"/music"},
       "/music/House/Deep/a.mp3",
       "/out/House/Deep/a.mp3"},
      {"root with trailing separator",
       DestinationLayout::KeepFolderStructure,
       {"/music/"},
       "/music/House/a.mp3",
       "/out/House/a.mp3"},
      {"the longest root wins",
       DestinationLayout::KeepFolderStructure,
       {"/music", "/music/House"},
       "/music/House/Deep/a.mp3",
       "/out/Deep/a.mp3"},
      {"a file added by hand stays flat",
       DestinationLayout::KeepFolderStructure,
       {"/music"},
       "/elsewhere/x/a.mp3",
       "/out/a.mp3"},
      {"a root that is only a name prefix",
       DestinationLayout::KeepFolderStructure,
       {"/mus"},
       "/music/a.mp3",
       "/out/a.mp3"},
      {"dot-dot leaving the root",
       DestinationLayout::KeepFolderStructure,
       {"/music"},
       "/music/../etc/a.mp3",
       "/out/a.mp3"},
      {"dot-dot inside the root",
       DestinationLayout::KeepFolderStructure,
       {"/music"},
       "/music/House/../Techno/a.mp3",
       "/out/Techno/a.mp3"},
      {"names that look like dots",
       DestinationLayout::KeepFolderStructure,
       {"/music"},
       "/music/..a../...mp3",
       "/out/..a../...mp3"},
      {"a backslash is a separator elsewhere",
       DestinationLayout::KeepFolderStructure,
       {"/music"},
       "/music/..\\..\\x/a\\b.mp3",
       "/out/.._.._x/a_b.mp3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> planned = plan({c.source}, c.layout, c.roots);
    // Comparing with a list of one also checks that one source gives exactly one result.
    EXPECT_EQ(planned, std::vector<std::string>{c.expected});
    // Holds for the odd inputs too: dot-dot parts and backslashes in a source must not lead out of
    // the destination.
    EXPECT_TRUE(lies_inside(planned.front(), "/out"));
  }
}

TEST(PlanOutputPaths, SameNamesGetTheirFolderNameWhateverTheOrder) {
  // Three sources are named Intro once letter case is ignored, so each takes its folder name. The
  // last source already owns the plain name "Intro (House).mp3", which pushes the two from House
  // folders on to the numbers 2 and 3.
  const std::vector<fs::path> library = {"/music/Techno/Intro.mp3", "/music/House/Intro.mp3",
                                         "/music/House/Outro.mp3", "/other/House/INTRO.mp3",
                                         "/music/Intro (House).mp3"};
  const std::vector<std::string> expected = {"/out/Intro (Techno).mp3", "/out/Intro (House) 2.mp3",
                                             "/out/Outro.mp3", "/out/INTRO (House) 3.mp3",
                                             "/out/Intro (House).mp3"};
  EXPECT_EQ(plan(library, DestinationLayout::Flat), expected);

  // Any order of the same library gives every source the same name.
  std::vector<std::size_t> order = {0, 1, 2, 3, 4};
  // The list starts sorted, so the loop visits the other 119 of the 120 orders; the first was
  // compared above.
  while (std::next_permutation(order.begin(), order.end())) {
    std::vector<fs::path> shuffled;
    for (const std::size_t i : order) {
      shuffled.push_back(library[i]);
    }
    const std::vector<std::string> planned = plan(shuffled, DestinationLayout::Flat);
    for (std::size_t k = 0; k < order.size(); ++k) {
      // Slot k was filled from library[order[k]], so its expected name sits at the same index. The
      // assertion ends the test at the first wrong order instead of reporting every later one.
      ASSERT_EQ(planned[k], expected[order[k]]);
    }
  }

  // Keeping the folders leaves nothing to tell apart, except by letter case.
  EXPECT_EQ(plan({"/music/Techno/Intro.mp3", "/music/House/Intro.mp3", "/music/House/intro.MP3"},
                 DestinationLayout::KeepFolderStructure),
            (std::vector<std::string>{"/out/Techno/Intro.mp3", "/out/House/Intro (House).mp3",
                                      "/out/House/intro (House) 2.MP3"}));
}

TEST(PlanOutputPaths, LongNamesAreShortenedAndLongPathsRefused) {
  // Both sources carry the same overlong name, so shortening and telling apart meet: the stem has
  // to give way while the suffix (A) or (B) and the extension survive. Shortening after adding the
  // suffix would cut it off and leave two equal names.
  const std::string long_stem(300, 'x');
  const std::vector<std::string> planned =
      plan({"/music/A/" + long_stem + ".flac", "/music/B/" + long_stem + ".flac"},
           DestinationLayout::Flat);
  for (const std::string& text : planned) {
    const fs::path path(text);
    EXPECT_EQ(path.parent_path(), "/out");
    EXPECT_EQ(path.filename().native().size(), kMaxOutputNameBytes);
    EXPECT_EQ(path.extension(), ".flac");
  }
  EXPECT_TRUE(planned[0].ends_with(" (A).flac")) << planned[0];
  EXPECT_TRUE(planned[1].ends_with(" (B).flac")) << planned[1];

  // A multi-byte character is never cut in half.
  std::string accents;
  // Gives 400 bytes in 200 characters of two bytes each.
  for (int i = 0; i < 200; ++i) {
    accents += "\xC3\xA9";  // é
  }
  const std::string shortened =
      fs::path(plan({"/music/" + accents + ".mp3"}, DestinationLayout::Flat)[0]).stem().native();
  // An even size means whole characters, as each one takes two bytes.
  EXPECT_EQ(shortened.size() % 2, 0u);
  // The 4 is the length of ".mp3". The name ends one byte below the limit because the single byte
  // left over cannot hold another character.
  EXPECT_EQ(shortened.size() + 4, kMaxOutputNameBytes - 1);

  // Twenty folders of 250 bytes make a path of more than 5000 bytes, although each single name is
  // short enough. This separates the limit on the path from the limit on a name.
  fs::path deep = "/music";
  for (int i = 0; i < 20; ++i) {
    deep /= std::string(250, 'd');
  }
  EXPECT_TRUE(plan({deep / "a.wav"}, DestinationLayout::KeepFolderStructure)[0].starts_with(
      "error: Destination path is too long: /out/ddd"));
  // The flat layout drops the folders, so the same deep source gives a short path and is accepted.
  EXPECT_EQ(plan({deep / "a.wav"}, DestinationLayout::Flat)[0], "/out/a.wav");
  EXPECT_EQ(plan({"/"}, DestinationLayout::Flat)[0], "error: Source path has no file name: /");
}

TEST(LiesInside, ComparesWholeComponents) {
  // A plain text prefix test would fail here: "/outer/b.mp3" and "/out/../etc/passwd" both begin
  // with "/out". The folder itself does not count as inside, and a trailing separator on the
  // folder makes no difference.
  EXPECT_TRUE(lies_inside("/out/a/b.mp3", "/out/"));
  EXPECT_FALSE(lies_inside("/out", "/out"));
  EXPECT_FALSE(lies_inside("/outer/b.mp3", "/out"));
  EXPECT_FALSE(lies_inside("/out/../etc/passwd", "/out"));
}

}  // namespace
}  // namespace lumetra::backend
