/*
 * Exercises the handling of output files on a real folder: creating temporaries whose names carry
 * an owner tag, sweeping those of dead processes, storing gains in an unnamed file, and moving a
 * finished file to its final name. The owner tag links the first two, since what creation writes
 * into a name is what the sweep later judges by. The sweep test forks children to get process ids
 * in known states, so it relies on Linux's /proc. Each test, and each way of committing, works in
 * a temporary folder of its own.
 */
#include "output_files.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <iterator>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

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
  // One fingerprint serves all twenty rounds, and the process and extension stay the same too, so
  // the six characters in the middle are all that can tell the names apart.
  const std::string fingerprint(64, 'e');
  std::set<fs::path> seen;
  for (int i = 0; i < 20; ++i) {
    const auto path = create_temporary_output(dir.path(), fingerprint, "flac");
    ASSERT_TRUE(path) << path.error().message();
    EXPECT_EQ(path->parent_path(), dir.path());
    const std::string name = path->filename().string();
    const std::string owner = temporary_owner_tag();
    // Asserted rather than expected because the substr below needs the full length. The prefix
    // ".lumetra.tmp." takes 13 characters, the eight of the fingerprint end at 21 and a dot
    // follows, so the six varying characters start at index 22.
    ASSERT_EQ(name.size(), std::string(".lumetra.tmp.eeeeeeee.123456.").size() + owner.size() +
                               std::string(".flac").size())
        << name;
    EXPECT_TRUE(name.starts_with(".lumetra.tmp.eeeeeeee."));
    EXPECT_TRUE(name.ends_with("." + owner + ".flac")) << name;
    for (char c : name.substr(22, 6)) {
      EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << name;
    }
    EXPECT_TRUE(fs::is_regular_file(*path));
    EXPECT_EQ(fs::file_size(*path), 0u);
    EXPECT_TRUE(seen.insert(*path).second) << "name reused: " << name;
  }
}

// The owner tag of a running process: its start time read as the tag writes it.
std::string owner_of(pid_t pid, std::string_view boot, std::string_view pid_namespace) {
  // The command name in parentheses may itself hold spaces or parentheses, so counting starts
  // after the last ')'. The first field read there is number 3, the state, and the loop stops with
  // number 22, the start time in clock ticks.
  const std::string stat = text_of("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 1));
  std::string field;
  for (int index = 3; index <= 22; ++index) {
    fields >> field;
  }
  return std::to_string(pid) + "-" + field + "-" + std::string(boot) + "-" +
         std::string(pid_namespace);
}

// A run removes what killed runs left in its folder, and nothing that a running process (this
// one or another) may be writing, nor anything whose writer it cannot tell.
TEST(TemporaryOutputTest, SweepRemovesOnlyWhatNoRunningProcessWrites) {
  const std::string mine = temporary_owner_tag();
  // A tag reads pid-start-boot-namespace. In "4242-98765-1a2b3c4d-77" the second dash is at index
  // 10, so the boot part is the eight characters from 11, and the namespace is what follows the
  // last dash.
  const std::string boot = mine.substr(mine.find('-', mine.find('-') + 1) + 1, 8);
  const std::string pid_namespace = mine.substr(mine.rfind('-') + 1);
  // Checks the helper against the real tag first; otherwise a wrong tag for the child below would
  // make its case meaningless.
  ASSERT_EQ(owner_of(::getpid(), boot, pid_namespace), mine);

  // A process that ran and is gone, and one still running.
  const pid_t gone = ::fork();
  if (gone == 0) {
    ::_exit(0);
  }
  ASSERT_GT(gone, 0);
  // Waiting reaps the child; until then it would remain a zombie that still holds its process id.
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const pid_t running = ::fork();
  if (running == 0) {
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(running, 0);
  const std::string running_owner = owner_of(running, boot, pid_namespace);
  const std::string self = std::to_string(::getpid());

  struct Case {
    const char* name;
    std::string file;
    bool removed;
  };
  // The cases vary one part of the tag at a time. A start time of 1 under this process's own id
  // stands for a reused id, and a boot part of zeros outweighs an id and start time that both
  // match. In another namespace the id says nothing about its writer, so that file stays although
  // the id is gone here.
  const Case cases[] = {
      {"this process", ".lumetra.tmp.aaaaaaaa.Abc123." + mine + ".flac", false},
      {"another running process", ".lumetra.tmp.aaaaaaaa.Abc124." + running_owner + ".wav", false},
      {"a process that is gone",
       ".lumetra.tmp.aaaaaaaa.Abc125." + std::to_string(gone) + "-1-" + boot + "-" + pid_namespace +
           ".wav",
       true},
      {"its id taken by another process",
       ".lumetra.tmp.aaaaaaaa.Abc126." + self + "-1-" + boot + "-" + pid_namespace + ".mp3", true},
      {"written before the last boot",
       ".lumetra.tmp.aaaaaaaa.Abc127." + mine.substr(0, mine.find('-', mine.find('-') + 1)) +
           "-00000000-" + pid_namespace + ".m4a",
       true},
      {"another pid namespace",
       ".lumetra.tmp.aaaaaaaa.Abc128." + std::to_string(gone) + "-1-" + boot + "-1.wav", false},
      {"no owner in the name (an earlier release)", ".lumetra.tmp.aaaaaaaa.Abc129.wav", false},
      {"not a temporary output", "track.wav", false},
  };
  const TempFolder dir;
  for (const Case& c : cases) {
    test::write_text(dir / c.file, "partial");
  }
  // Its name alone would qualify for removal, as its owner is gone, but it is a directory.
  fs::create_directory(dir / (".lumetra.tmp.aaaaaaaa.Abc130." + std::to_string(gone) + "-1-" +
                              boot + "-" + pid_namespace + ".wav"));
  sweep_stale_temporaries(dir.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fs::exists(dir / c.file), !c.removed) << c.file;
  }
  // Three of the eight files are removed; the five left and the directory make 6.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 6)
      << "the folder with a temporary name stays";
  ::kill(running, SIGKILL);
  ::waitpid(running, nullptr, 0);
}

TEST(TemporaryOutputTest, MissingFolderIsTheSystemsError) {
  const TempFolder dir;
  const auto path = create_temporary_output(dir / "missing", std::string(64, 'a'), "wav");
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error(), std::errc::no_such_file_or_directory);
}

// The limiter's gains: more than one buffer of them, appended and read in uneven pieces, read
// twice, bit for bit; the file never has a name in the folder; reading past the end fails.
TEST(GainFileTest, KeepsEveryGainWithoutANameAndReadsThemAgain) {
  const TempFolder dir;
  std::vector<float> gains(40009);
  for (std::size_t i = 0; i < gains.size(); ++i) {
    // Neighbouring gains differ, so a lost, repeated or misplaced piece shows up in the
    // comparison.
    gains[i] = 1.0f / static_cast<float>(1 + i % 977) + static_cast<float>(i) * 1e-7f;
  }
  auto file = GainFile::create(dir.path());
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_TRUE(fs::is_empty(dir.path()));
  // Pieces run 1, 3, 9 up to 19683 and then 59049 % 20011 = 19027, cut to the 10485 gains still
  // left. As 20011 is not divisible by 3, the piece never becomes 0, which would loop forever.
  for (std::size_t at = 0, piece = 1; at < gains.size(); piece = piece * 3 % 20011) {
    const std::size_t count = std::min(piece, gains.size() - at);
    ASSERT_FALSE(file->append(std::span<const float>(gains).subspan(at, count)));
    at += count;
  }
  ASSERT_FALSE(file->finish_writing());
  EXPECT_EQ(file->size(), gains.size());
  // None of these sizes divides 40009, so each pass ends with a short piece: 4, 7241 and 9 gains.
  for (const std::size_t piece : {std::size_t{7}, std::size_t{16384}, std::size_t{20000}}) {
    SCOPED_TRACE(piece);
    file->rewind();
    std::vector<float> read(gains.size());
    for (std::size_t at = 0; at < read.size(); at += piece) {
      const std::size_t count = std::min(piece, read.size() - at);
      ASSERT_FALSE(file->read(std::span(read).subspan(at, count)));
    }
    // Compares bytes, not values, so even a difference in the last bit fails.
    EXPECT_EQ(std::memcmp(read.data(), gains.data(), gains.size() * sizeof(float)), 0);
    float beyond = 0.0f;
    EXPECT_EQ(file->read(std::span(&beyond, 1)), std::errc::io_error);
  }
  EXPECT_TRUE(fs::is_empty(dir.path()));
  EXPECT_FALSE(GainFile::create(dir / "missing"));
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
    // A dangling link counts as taken: a check that follows links would find nothing there and
    // treat the name as free.
    EXPECT_EQ(way.commit(dir / "temporary", dir / "dangling"), std::errc::file_exists);
    EXPECT_EQ(text_of(dir / "taken"), "theirs");
    EXPECT_TRUE(fs::is_symlink(dir / "dangling"));
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
    EXPECT_EQ(text_of(dir / "temporary"), "ours");

    // Reuses the temporary of the two refused commits, so it also depends on those having left it
    // in place.
    EXPECT_EQ(way.commit(dir / "temporary", dir / "free"), std::error_code());
    EXPECT_EQ(text_of(dir / "free"), "ours");
    EXPECT_FALSE(fs::exists(dir / "temporary"));
    EXPECT_EQ(test::entries_below(dir.path()),
              (std::set<std::string>{"dangling", "free", "taken"}));
  }
}

}  // namespace
}  // namespace lumetra::processor::detail
