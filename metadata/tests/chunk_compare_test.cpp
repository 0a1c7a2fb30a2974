// compare_container_chunks on hand-built WAV files: the cases a processed output rarely shows
// (several chunks of one code, odd codes, a chunk too large to copy, unreadable files).
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "metadata/metadata.hpp"

namespace lumetra::metadata {
namespace {

namespace fs = std::filesystem;
using testing::bytes_of;
using testing::TempDir;
using testing::write_file;

// riff_wave writes id as it stands, so it must be exactly four bytes long for the file to be well
// formed.
struct Chunk {
  std::string id;
  std::string data;
};

std::string le32(std::uint32_t value) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) {
    // The cast keeps the low eight bits of the shifted value, lowest byte first: 258 becomes 02 01
    // 00 00.
    out[static_cast<std::size_t>(i)] = static_cast<char>(value >> (8 * i));
  }
  return out;
}

// A RIFF/WAVE file of `chunks`, each padded to an even size.
std::string riff_wave(const std::vector<Chunk>& chunks) {
  // The RIFF size covers the "WAVE" code, the chunk headers and the padding, so all of them go
  // into body before it is measured.
  std::string body = "WAVE";
  for (const Chunk& chunk : chunks) {
    // The size field holds the length without padding: "INFOa" is stored with size 5 but takes 8 +
    // 5 + 1 = 14 bytes.
    body += chunk.id + le32(static_cast<std::uint32_t>(chunk.data.size())) + chunk.data;
    if (chunk.data.size() % 2 != 0) {
      body += '\0';
    }
  }
  return "RIFF" + le32(static_cast<std::uint32_t>(body.size())) + body;
}

const Chunk kFmt{"fmt ", std::string(16, '\1')};
const Chunk kData{"data", "abcd"};

TEST(CompareContainerChunks, NamesTheChunkThatDidNotComeThroughAndOnlyThatOne) {
  struct Case {
    const char* name;
    std::string source;
    std::string output;
    core::CheckStatus status;
    std::vector<std::string> warnings;
  };
  // In the first case "adtlb" matches its equal although it has moved, which leaves "INFOa"
  // against "adtlX" as the one change. The literal of the unprintable code is split after \x02
  // because a and b are hex digits and would be read as part of the escape. The "FORM" size is
  // built with an explicit length of 4, since a plain literal would end at its first NUL.
  const Case cases[] = {
      {"of two chunks of one code, the changed one",
       riff_wave({kFmt, {"LIST", "INFOa"}, {"LIST", "adtlb"}, kData}),
       riff_wave({kFmt, {"LIST", "adtlb"}, {"LIST", "adtlX"}, kData}),
       core::CheckStatus::PassedWithWarnings,
       {"Chunk 'LIST' was changed in the output"}},
      {"a code of unprintable bytes",
       riff_wave({kFmt,
                  {"\x01\x02"
                   "ab",
                   "xy"},
                  kData}),
       riff_wave({kFmt, kData}),
       core::CheckStatus::PassedWithWarnings,
       {"Chunk '\\x01\\x02ab' was not carried to the output"}},
      {"the chunks the writer makes anew and the ID3 tag take no part",
       riff_wave({kFmt,
                  {"fact", "\4\0\0\0"},
                  {"JUNK", "pad"},
                  {"ds64", std::string(28, '\0')},
                  {"id3 ", "ID3 tag"},
                  kData}),
       riff_wave({kFmt, kData}),
       core::CheckStatus::Passed,
       {}},
      {"an output of another container",
       riff_wave({kFmt, {"inst", "1234567"}, kData}),
       "FORM" + std::string("\0\0\0\x04", 4) + "AIFF",
       core::CheckStatus::Passed,
       {}},
      {"a chunk in another place of the output",
       riff_wave({kFmt, kData, {"cue ", "cues"}}),
       riff_wave({kFmt, {"cue ", "cues"}, kData}),
       core::CheckStatus::Passed,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A directory for each case keeps the files of one case from being seen by the next.
    const TempDir dir;
    write_file(dir / "source.wav", bytes_of(c.source));
    write_file(dir / "output.wav", bytes_of(c.output));

    const TagSetCheck check =
        compare_container_chunks(dir / "source.wav", dir / "output.wav", std::nullopt);

    EXPECT_EQ(check.status, c.status);
    EXPECT_EQ(check.warnings, c.warnings);
    EXPECT_TRUE(check.notes.empty());
  }
}

// A chunk over 32 MiB is not copied (the WAV writer's limit): the check says so. The source is
// sparse, so its hole costs no disk space.
TEST(CompareContainerChunks, AChunkTooLargeToCopyIsReported) {
  const TempDir dir;
  // Two bytes over the limit of 33,554,432, and even, so the chunk needs no padding byte.
  constexpr std::uint32_t kSize = 32u * 1024 * 1024 + 2;
  // Only the header of the large chunk is written here. The RIFF size in front stays that of the
  // small file and does not count it.
  const std::string head = riff_wave({kFmt, kData}) + "iXML" + le32(kSize);
  write_file(dir / "source.wav", bytes_of(head));
  // Extends the file by the full size that the header declares, so the chunk is too large rather
  // than cut short. The added bytes read as zeros.
  fs::resize_file(dir / "source.wav", head.size() + kSize);
  write_file(dir / "output.wav", bytes_of(riff_wave({kFmt, kData})));

  const TagSetCheck check =
      compare_container_chunks(dir / "source.wav", dir / "output.wav", std::nullopt);

  EXPECT_EQ(check.status, core::CheckStatus::PassedWithWarnings);
  EXPECT_EQ(check.warnings, std::vector<std::string>{
                                "Chunk 'iXML' was not carried to the output (larger than 32 MiB)"});
}

TEST(CompareContainerChunks, AnUnreadableOutputFailsAnUnreadableSourceWarns) {
  const TempDir dir;
  write_file(dir / "source.wav", bytes_of(riff_wave({kFmt, {"inst", "1234567"}, kData})));
  // A directory exists under its path but cannot be read as a WAV file, which makes it an
  // unreadable output without any change of permissions.
  fs::create_directory(dir / "folder.wav");

  const TagSetCheck output =
      compare_container_chunks(dir / "source.wav", dir / "folder.wav", std::nullopt);
  EXPECT_EQ(output.status, core::CheckStatus::Failed);
  // ASSERT ends the test here if the count is wrong, before warnings[0] is read from a list that
  // may be empty.
  ASSERT_EQ(output.warnings.size(), 1u);
  // Only the start is compared; the reason in the parentheses is left open and printed on failure.
  EXPECT_TRUE(output.warnings[0].starts_with("Output chunks could not be read ("))
      << output.warnings[0];

  // The file that was a readable source above now serves as the output, so the missing source is
  // the only cause of the warning.
  const TagSetCheck source =
      compare_container_chunks(dir / "missing.wav", dir / "source.wav", std::nullopt);
  EXPECT_EQ(source.status, core::CheckStatus::PassedWithWarnings);
  ASSERT_EQ(source.warnings.size(), 1u);
  EXPECT_TRUE(source.warnings[0].starts_with("Source chunks could not be checked ("))
      << source.warnings[0];
}

}  // namespace
}  // namespace lumetra::metadata
