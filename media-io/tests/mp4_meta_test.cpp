// The file side: reading a file's moov, streaming, and the whole operation on real files made
// by ffmpeg.
#include "media-io/mp4_meta.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.hpp"
#include "mp4_fixtures.hpp"

namespace lumetra::media {
namespace {

using namespace mp4_test;

// --- Reading the moov of a file --------------------------------------------------------------

TEST(ReadMoov, FindsTheMoovOrSaysWhyNot) {
  const Bytes ftyp = box("ftyp", text("M4A mp42"));
  const Bytes the_moov = moov({kMvhd});
  struct Case {
    const char* name;
    Bytes file;
    std::optional<std::uint64_t> offset;  // for both modes when found
    const char* source_error = nullptr;   // not required; null: no moov
    const char* output_error = nullptr;   // required; null: found
  };
  const char* missing = "Destination M4A missing top-level moov box";
  const char* open_moov = "Unsupported 64-bit or open-ended MP4 moov box";
  // With a 16-byte ftyp, the moov starts at 16 + 17 = 33 behind the plain mdat and at 16 + 25 = 41
  // behind the 64-bit one, whose header is 8 bytes longer. The WAV's RIFF is read as a big-endian
  // size of 0x52494646, far past the 56 bytes of the file. Damage met on the way to a moov is an
  // error for an output, while a source counts as having none; a 64-bit or open-ended moov is an
  // error for both.
  const Case cases[] = {
      {"moov first", cat({ftyp, the_moov, box("mdat", zeros(9))}), ftyp.size()},
      {"moov last", cat({ftyp, box("mdat", zeros(9)), the_moov}), ftyp.size() + 17},
      {"moov behind a 64-bit mdat", cat({ftyp, box64("mdat", zeros(9)), the_moov}),
       ftyp.size() + 25},
      {"7 bytes", zeros(7), {}, nullptr, missing},
      {"a WAV file",
       cat({text("RIFF"), be32(0x24000000), text("WAVEfmt "), zeros(40)}),
       {},
       nullptr,
       "MP4 box extends past EOF"},
      {"no moov", cat({ftyp, box("mdat", zeros(9))}), {}, nullptr, missing},
      {"open-ended box before a moov",
       cat({ftyp, raw_box(0, "free", the_moov)}),
       {},
       nullptr,
       missing},
      {"fewer than 8 bytes after a box", cat({ftyp, zeros(7)}), {}, nullptr, missing},
      {"size 4",
       cat({ftyp, raw_box(4, "free"), the_moov}),
       {},
       nullptr,
       "Invalid MP4 box size (< 8)"},
      {"box past EOF",
       cat({ftyp, raw_box(100, "mdat"), the_moov}),
       {},
       nullptr,
       "MP4 box extends past EOF"},
      {"cut 64-bit header",
       cat({ftyp, be32(1), text("mdat"), zeros(4)}),
       {},
       nullptr,
       "Truncated 64-bit top-level MP4 box header"},
      {"64-bit size 15",
       cat({ftyp, be32(1), text("mdat"), be64(15), the_moov}),
       {},
       nullptr,
       "Invalid 64-bit MP4 box size (< 16)"},
      {"64-bit size overflowing",
       cat({ftyp, be32(1), text("mdat"), be64(~0ull), the_moov}),
       {},
       nullptr,
       "MP4 box end offset overflowed u64"},
      {"64-bit moov", cat({ftyp, box64("moov", kMvhd)}), {}, open_moov, open_moov},
      {"open-ended moov", cat({ftyp, raw_box(0, "moov", kMvhd)}), {}, open_moov, open_moov},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = scratch_path("file.m4a");
    write_bytes(path, c.file);
    for (const bool required : {false, true}) {
      SCOPED_TRACE(required ? "required" : "not required");
      const auto read = read_moov_from_file(path, required);
      // Three outcomes are told apart: an error, success without a moov, and success with one.
      const char* error = required ? c.output_error : c.source_error;
      if (error != nullptr) {
        ASSERT_FALSE(read);
        EXPECT_EQ(error_text(read.error()), unsupported(error));
      } else if (!c.offset) {
        ASSERT_TRUE(read) << error_text(read.error());
        EXPECT_FALSE(*read);
      } else {
        ASSERT_TRUE(read) << error_text(read.error());
        ASSERT_TRUE(*read);
        const Mp4MoovInfo& info = **read;
        EXPECT_EQ(info.offset, *c.offset);
        EXPECT_EQ(info.size, the_moov.size());
        EXPECT_EQ(info.header_length, 8u);
        EXPECT_FALSE(info.runs_to_end);
        EXPECT_EQ(info.bytes, the_moov);
      }
    }
  }
}

TEST(ReadMoov, SourceMustStartLikeMp4ButOutputNeedNot) {
  const fs::path path = scratch_path("odd.m4a");
  // Both boxes are well formed, but the first is no ftyp. As a source the file counts as having no
  // moov, without an error; as an output the moov at 8 is found.
  write_bytes(path, cat({box("abcd"), moov({kMvhd})}));
  const auto source = read_moov_from_file(path, false);
  ASSERT_TRUE(source);
  EXPECT_FALSE(*source);
  const auto output = read_moov_from_file(path, true);
  ASSERT_TRUE(output) << error_text(output.error());
  ASSERT_TRUE(*output);
  EXPECT_EQ((*output)->offset, 8u);
}

TEST(ReadMoov, RefusesAMoovOver64MiBAndMissingFiles) {
  // A sparse file: the 70 MiB moov costs no disk.
  const fs::path path = scratch_path("huge.m4a");
  // Only the first 20 bytes are real: a 12-byte ftyp and the moov's header.
  write_bytes(path, cat({box("ftyp", text("M4A ")), be32(70u << 20), text("moov")}));
  // Stretches the file to the moov's declared end, so that the size passes the check against EOF
  // and meets the 64 MiB limit. 70 MiB are the 73400320 bytes in the message.
  fs::resize_file(path, 12 + (70u << 20));
  for (const bool required : {false, true}) {
    const auto read = read_moov_from_file(path, required);
    ASSERT_FALSE(read);
    EXPECT_EQ(error_text(read.error()),
              unsupported("MP4 moov box (73400320 bytes) exceeds 64 MiB safety limit"));
  }
  // Here a file that cannot be opened is an error; preserve_m4a_custom_metadata_tags is expected
  // to succeed on a missing source all the same.
  const auto missing = read_moov_from_file(path.parent_path() / "none.m4a", false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(error_text(missing.error()), "I/O error: No such file or directory");
}

// --- Streaming -------------------------------------------------------------------------------

TEST(CopyExactStreamRange, ChecksCancellationPerPieceAndFailsOnEarlyEnd) {
  // Travels through the void* cookie, because the read callback is a plain function pointer and
  // can capture nothing.
  struct Source {
    std::size_t left;
    core::CancellationFlag flag;
  };
  // A stream of zeros that raises the flag when it is first read.
  cookie_io_functions_t functions{};
  functions.read = [](void* cookie, char* buffer, std::size_t size) -> ssize_t {
    auto* source = static_cast<Source*>(cookie);
    // Raised during the read and so after the check that preceded it: the piece under way is still
    // written, and the next check stops the copy.
    source->flag.raise();
    const std::size_t count = std::min(size, source->left);
    std::memset(buffer, 0, count);
    source->left -= count;
    // Returns 0 once `left` is used up, which stdio takes as the end of the file.
    return static_cast<ssize_t>(count);
  };
  const fs::path out_path = scratch_path("copy.bin");

  Source endless{1u << 20, {}};
  std::FILE* in = fopencookie(&endless, "r", functions);
  std::FILE* out = std::fopen(out_path.c_str(), "wb");
  // Without a buffer on the input, the reads of the copy go to the callback directly. setvbuf has
  // to come before the first read.
  std::setvbuf(in, nullptr, _IONBF, 0);
  const auto cancelled = copy_exact_stream_range(in, out, 1u << 20, &endless.flag);
  // Closing flushes the output, which the size check further down depends on.
  std::fclose(in);
  std::fclose(out);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(std::holds_alternative<MediaIoError::Cancelled>(cancelled.error().kind));
  EXPECT_EQ(fs::file_size(out_path), 64u * 1024) << "one piece copied before the flag was seen";

  Source short_source{100, {}};
  in = fopencookie(&short_source, "r", functions);
  out = std::fopen(out_path.c_str(), "wb");
  // The stream holds 100 of the 200 bytes asked for. With a null flag there is no cancellation to
  // end the copy first.
  const auto cut = copy_exact_stream_range(in, out, 200, nullptr);
  std::fclose(in);
  std::fclose(out);
  ASSERT_FALSE(cut);
  EXPECT_EQ(error_text(cut.error()), "I/O error: Unexpected EOF while streaming MP4 file");
}

// --- Whole operation on real files -----------------------------------------------------------

const Bytes kInitialKey = itunes("INITIALKEY", "8A");
const Bytes kLabel = item("XLBL", "Night label");

// Files made once per process with two runs of the real ffmpeg:
//   plain.m4a: AAC with title "Aac", artist and cover (moov after mdat); plain.wav: PCM;
//   source.m4a: plain.m4a plus the custom items kInitialKey and kLabel, added by us;
//   first.m4a / last.m4a: FFmpeg's re-encode of source.m4a with its tags, moov before / after
//     the mdat, as the encoder writes them (FFmpeg drops both custom items);
//   mdta_source.m4a: QuickTime metadata (custom_key=hello); mdta_output.m4a: its re-encode.
fs::path encoded(std::string_view name) {
  // Tests share the files, so they are made on the first call. If a command fails, the exception
  // leaves call_once without marking it done, and the next call tries again.
  static std::once_flag once;
  static fs::path folder;
  std::call_once(once, [] {
    folder = scratch_path("x").parent_path();
    const std::string ffmpeg = "ffmpeg -nostdin -hide_banner -loglevel error -y ";
    // One command writes three outputs from the same sine input; the options before each output
    // name belong to that output alone.
    run(ffmpeg + "-f lavfi -i sine=f=440:d=0.3 -f lavfi -i color=c=teal:s=32x32:d=0.04 " +
        "-map 0:a -map 1:v -c:a aac -c:v mjpeg -frames:v 1 -disposition:v:0 attached_pic " +
        "-metadata title=Aac -metadata artist=Lumetra " + quoted(folder / "plain.m4a") +
        " -map 0:a -c:a aac -metadata title=Q -metadata custom_key=hello " +
        "-movflags use_metadata_tags " + quoted(folder / "mdta_source.m4a") +
        " -map 0:a -c:a pcm_s16le " + quoted(folder / "plain.wav"));
    // Has to exist before the second run, which takes it as its first input.
    const fs::path source = folder / "source.m4a";
    write_bytes(source,
                with_items_appended(read_bytes(folder / "plain.m4a"), cat({kInitialKey, kLabel})));
    // Input 0 is source.m4a and input 1 is mdta_source.m4a, which the -map and -map_metadata
    // numbers refer to. faststart puts the moov ahead of the mdat.
    run(ffmpeg + "-i " + quoted(source) + " -i " + quoted(folder / "mdta_source.m4a") +
        " -map 0:a -c:a aac -b:a 96k -map_metadata 0 -movflags +faststart " +
        quoted(folder / "first.m4a") + " -map 0:a -c:a aac -b:a 96k -map_metadata 0 " +
        quoted(folder / "last.m4a") + " -map 1:a -c:a aac -map_metadata 1 -movflags +faststart " +
        quoted(folder / "mdta_output.m4a"));
  });
  return folder / name;
}

// A private copy of an encoded file, to be rewritten by a test.
fs::path output_copy(std::string_view name, const Bytes& bytes) {
  // Other tests read the shared files; rewriting one in place would change their input.
  const fs::path path = scratch_path(name);
  write_bytes(path, bytes);
  return path;
}

TEST(PreserveM4aTags, CopiesCustomItemsAndKeepsChunksPointingAtTheSameAudio) {
  const fs::path source = encoded("source.m4a");
  struct Case {
    const char* name;
    Bytes before;
    bool moov_first;
  };
  // `moov_first` decides whether chunks move: growth in front of the mdat shifts the audio, growth
  // behind it does not.
  const Case cases[] = {
      {"moov before mdat, stco", read_bytes(encoded("first.m4a")), true},
      {"moov after mdat, stco", read_bytes(encoded("last.m4a")), false},
      {"moov before mdat, co64", with_co64(read_bytes(encoded("first.m4a"))), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Bytes> ffmpeg_items = ilst_items(c.before);
    // If FFmpeg carried the item over, finding it later would prove nothing about the code under
    // test.
    ASSERT_EQ(std::ranges::count(ffmpeg_items, kInitialKey), 0) << "FFmpeg kept the item itself";
    const fs::path output = output_copy("out.m4a", c.before);

    const auto preserved = preserve_m4a_custom_metadata_tags(source, output, false, nullptr);
    ASSERT_TRUE(preserved) << error_text(preserved.error());

    const Bytes after = read_bytes(output);
    std::vector<Bytes> expected_items = ffmpeg_items;
    // Copied items go after FFmpeg's, in the order they have in the source.
    expected_items.push_back(kInitialKey);
    expected_items.push_back(kLabel);
    EXPECT_EQ(ilst_items(after), expected_items);
    // 76 bytes for the key item and 35 for the label, 111 in all, with no padding expected around
    // them.
    const std::size_t growth = kInitialKey.size() + kLabel.size();
    ASSERT_EQ(after.size(), c.before.size() + growth);

    const std::vector<std::uint64_t> old_offsets = chunk_offsets(c.before);
    const std::vector<std::uint64_t> new_offsets = chunk_offsets(after);
    ASSERT_EQ(new_offsets.size(), old_offsets.size());
    ASSERT_FALSE(old_offsets.empty());
    for (std::size_t i = 0; i < old_offsets.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(new_offsets[i], old_offsets[i] + (c.moov_first ? growth : 0));
      // Guards the comparison below against running past the end of the file.
      ASSERT_LE(new_offsets[i] + 16, after.size());
      // A correct sum is not enough: the first 16 bytes at the new offset must be the same audio
      // as before.
      EXPECT_TRUE(std::equal(after.begin() + new_offsets[i], after.begin() + new_offsets[i] + 16,
                             c.before.begin() + old_offsets[i]));
    }
    const Found old_mdat = chain(c.before, {"mdat"}).front();
    const Found new_mdat = chain(after, {"mdat"}).front();
    EXPECT_TRUE(std::equal(after.begin() + new_mdat.start, after.begin() + new_mdat.end,
                           c.before.begin() + old_mdat.start, c.before.begin() + old_mdat.end));
    // FFmpeg's own demuxer reads the file and finds the copied tag.
    const auto tags = ffprobe_tags(output);
    EXPECT_EQ(tags.at("INITIALKEY"), "8A");
    EXPECT_EQ(tags.at("title"), "Aac");
    EXPECT_TRUE(leftover_temporaries(output.parent_path()).empty());
  }
}

TEST(PreserveM4aTags, CopiesQuickTimeMetadataToTheMoov) {
  const Bytes before = read_bytes(encoded("mdta_output.m4a"));
  // Shows that the re-encode lost the key, so its presence at the end is due to the call.
  ASSERT_FALSE(ffprobe_tags(encoded("mdta_output.m4a")).contains("custom_key"));
  const fs::path output = output_copy("out.m4a", before);
  // Neutralising is on, yet the source has no ReplayGain keys, so the meta must arrive byte for
  // byte and not rebuilt.
  const auto preserved =
      preserve_m4a_custom_metadata_tags(encoded("mdta_source.m4a"), output, true, nullptr);
  ASSERT_TRUE(preserved) << error_text(preserved.error());

  const Bytes source = read_bytes(encoded("mdta_source.m4a"));
  const Found source_meta = chain(source, {"moov", "udta", "meta"}).back();
  const Bytes after = read_bytes(output);
  // FFmpeg wrote the source's meta inside udta; the copy is expected directly in the moov.
  const std::optional<Found> meta = child(after, chain(after, {"moov"}).front(), "meta");
  ASSERT_TRUE(meta);
  EXPECT_TRUE(std::equal(after.begin() + meta->start, after.begin() + meta->end,
                         source.begin() + source_meta.start, source.begin() + source_meta.end));
  const std::size_t growth = source_meta.end - source_meta.start;
  // The file grows by that one box, header included, so nothing else was added.
  ASSERT_EQ(after.size(), before.size() + growth);
  const std::vector<std::uint64_t> old_offsets = chunk_offsets(before);
  std::vector<std::uint64_t> expected = old_offsets;
  for (std::uint64_t& offset : expected) {
    // Every chunk moves, because mdta_output.m4a has its moov in front.
    offset += growth;
  }
  EXPECT_EQ(chunk_offsets(after), expected);
  EXPECT_EQ(ffprobe_tags(output)["custom_key"], "hello");
}

TEST(PreserveM4aTags, LeavesTheOutputAloneWhenThereIsNothingToDo) {
  const Bytes output_bytes = read_bytes(encoded("first.m4a"));
  const fs::path text_file = scratch_path("notes.m4a");
  test::write_text(text_file, "not an mp4 file at all");
  struct Case {
    const char* name;
    fs::path source;  // empty: the output itself
  };
  // All five count as success. plain.m4a has a cover that the output lacks, and that alone must
  // not cause a rewrite. The text and WAV files are no MP4, and a missing source is tolerated the
  // same way.
  const Case cases[] = {
      {"source already fully copied", encoded("plain.m4a")},
      {"WAV source", encoded("plain.wav")},
      {"text source", text_file},
      {"missing source", text_file.parent_path() / "missing.m4a"},
      {"source is the output", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path output = output_copy("out.m4a", output_bytes);
    const ino_t inode = inode_of(output);
    const fs::path source = c.source.empty() ? output : c.source;
    const auto preserved = preserve_m4a_custom_metadata_tags(source, output, false, nullptr);
    ASSERT_TRUE(preserved) << error_text(preserved.error());
    // Equal bytes could also come from a rewrite with the same content; a replaced file would show
    // another inode.
    EXPECT_EQ(inode_of(output), inode) << "the output was rewritten";
    EXPECT_EQ(read_bytes(output), output_bytes);
  }
}

TEST(PreserveM4aTags, ErrorsAndCancellationLeaveTheOutputAsFfmpegWroteIt) {
  const Bytes output_bytes = read_bytes(encoded("first.m4a"));
  // The sizes of the ilst and its ancestors are right; only the item's own size of 5 is invalid,
  // so the source is recognised as MP4 and then fails.
  const fs::path damaged = output_copy(
      "damaged.m4a", with_items_appended(read_bytes(encoded("plain.m4a")), raw_box(5, "abcd")));
  const fs::path not_mp4 = scratch_path("output.m4a");
  test::write_text(not_mp4, "plain text");
  core::CancellationFlag raised;
  raised.raise();
  struct Case {
    const char* name;
    fs::path source;
    bool output_is_mp4;
    const core::CancellationFlag* cancel;
    // A std::string and not a const char*, which would dangle once the string returned by
    // unsupported() is gone.
    std::string error;
  };
  const Case cases[] = {
      {"damaged source item", damaged, true, nullptr, unsupported("Invalid MP4 box size (2..8)")},
      {"output without moov", encoded("source.m4a"), false, nullptr,
       unsupported("MP4 box extends past EOF")},
      {"cancelled before starting", encoded("source.m4a"), true, &raised, "Operation cancelled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path output = c.output_is_mp4 ? output_copy("out.m4a", output_bytes) : not_mp4;
    const Bytes before = read_bytes(output);
    const auto preserved = preserve_m4a_custom_metadata_tags(c.source, output, false, c.cancel);
    ASSERT_FALSE(preserved);
    EXPECT_EQ(error_text(preserved.error()), c.error);
    EXPECT_EQ(read_bytes(output), before);
    EXPECT_TRUE(leftover_temporaries(output.parent_path()).empty());
  }
}

TEST(PreserveM4aTags, CancellingWhileStreamingRemovesTheTemporaryFile) {
  // The output gets a large trailing free box (sparse, so cheap to make) so that streaming it
  // takes far longer than noticing the temporary file; the flag is raised as soon as the
  // temporary file appears.
  const fs::path output = output_copy("out.m4a", read_bytes(encoded("first.m4a")));
  const std::uintmax_t ffmpeg_size = fs::file_size(output);
  constexpr std::uint32_t kFree = 256u << 20;
  {
    // Closed by the end of the block, so the 8 bytes have reached the file before it is resized.
    std::ofstream out(output, std::ios::binary | std::ios::app);
    const Bytes header = cat({be32(kFree), text("free")});
    out.write(reinterpret_cast<const char*>(header.data()), 8);
  }
  // Ends the file exactly where the free box ends, so the top-level boxes still tile it.
  fs::resize_file(output, ffmpeg_size + kFree);
  const Bytes ffmpeg_bytes = read_bytes(encoded("first.m4a"));

  const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  // Set up before the rewrite starts, so the creation of the temporary file cannot be missed.
  ASSERT_GE(inotify_add_watch(watch, output.parent_path().c_str(), IN_CREATE), 0);
  core::CancellationFlag cancel;
  std::atomic<bool> done{false};
  std::thread watcher([&] {
    // Events are read in place through a pointer cast, which needs the alignment.
    alignas(inotify_event) char buffer[4096];
    while (!done.load()) {
      pollfd ready{watch, POLLIN, 0};
      // Wakes every 20 ms to look at `done`, so the thread also ends when no temporary file
      // appears.
      if (::poll(&ready, 1, 20) <= 0) {
        continue;
      }
      const ssize_t got = ::read(watch, buffer, sizeof buffer);
      // One read can return several events of different lengths; each is followed by `len` bytes
      // of name, and `len` can be 0.
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len > 0 && std::string_view(event->name).starts_with(".mp4meta.tmp.")) {
          cancel.raise();
          return;
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  });
  const auto preserved =
      preserve_m4a_custom_metadata_tags(encoded("source.m4a"), output, false, &cancel);
  done = true;
  // Joined before the next ASSERT: leaving the test with a joinable std::thread would terminate
  // the process. `done` must be set first, or the watcher could loop on.
  watcher.join();
  ::close(watch);

  ASSERT_FALSE(preserved);
  EXPECT_TRUE(std::holds_alternative<MediaIoError::Cancelled>(preserved.error().kind));
  EXPECT_TRUE(leftover_temporaries(output.parent_path()).empty());
  EXPECT_EQ(fs::file_size(output), ffmpeg_size + kFree);
  std::ifstream in(output, std::ios::binary);
  // Only the part FFmpeg wrote is compared byte by byte; for the sparse tail the size check above
  // has to do.
  std::vector<char> head(ffmpeg_size);
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  EXPECT_EQ(std::memcmp(head.data(), ffmpeg_bytes.data(), head.size()), 0);
}

}  // namespace
}  // namespace lumetra::media
