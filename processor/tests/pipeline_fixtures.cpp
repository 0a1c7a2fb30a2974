/*
 * Makes a folder of short audio files by running ffmpeg and lame, and gives the tests helpers to
 * read, edit, write and decode files. A static initialiser registers a GoogleTest environment with
 * make_fixtures as its filler, and fixture() turns a file name into a path inside that folder.
 * Within make_fixtures the order counts: later commands read the tone16.wav and cover.jpg that
 * earlier ones wrote. Whole files travel as byte vectors, so a test can alter one in memory and
 * write it elsewhere.
 */
#include "pipeline_fixtures.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>

#include "media-io/decoder.hpp"
#include "test-support/fixture_folder.hpp"
#include "test-support/id3_tags.hpp"

namespace lumetra::processor::test {
namespace {

namespace fs = std::filesystem;

void run(const std::string& command) {
  lumetra::test::run_command(command);
}

// Overwrites the bytes of `picture` inside `file` after its first 20 (the JPEG's SOI and APP0
// header survive, the image data does not); with `unstated_size`, also the 16 bytes before the
// picture's length field (a FLAC picture block's width, height, depth and colour count).
void damage_embedded_picture(const fs::path& file, const std::vector<std::byte>& picture,
                             bool unstated_size) {
  std::vector<std::byte> bytes = read_bytes(file);
  const auto found = std::ranges::search(bytes, picture);
  // An empty `picture` ends here too, since searching for nothing yields an empty range;
  // read_bytes returns just that for a cover it could not open.
  if (found.empty()) {
    throw std::runtime_error("no embedded picture in " + file.string());
  }
  const auto at = static_cast<std::size_t>(found.begin() - bytes.begin());
  // Overwriting in place keeps the file's length, so the sizes and offsets its container states
  // stay right. Neither filler byte is 0xFF, so no JPEG marker can appear in the garbage.
  for (std::size_t i = at + 20; i < at + picture.size(); ++i) {
    bytes[i] = static_cast<std::byte>(i % 2 == 0 ? 0x13 : 0x37);
  }
  if (unstated_size) {
    // The picture's length field takes the 4 bytes at `at` - 4 and must survive, so the 16 zeroed
    // bytes run from `at` - 20 up to it.
    std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(at - 20), 16, std::byte{0});
  }
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// The fixtures' folder, made and filled on first use and removed when the tests end.
void make_fixtures(const fs::path& folder) {
  const std::string dir = "'" + folder.string() + "'";
  // One run with two inputs and six outputs. FFmpeg applies output options to the next output file
  // alone, so each file repeats its own -map, tags and codec.
  run("ffmpeg -nostdin -hide_banner -loglevel error -y "
      "-f lavfi -i 'aevalsrc=0.25*sin(2*PI*440*t)|0.25*sin(2*PI*660*t):s=44100:d=0.5' "
      "-f lavfi -i 'aevalsrc=0.9*sin(2*PI*997*t)|0.9*sin(2*PI*997*t+1):s=44100:d=0.5' "
      "-map 0:a -metadata title=Tone -metadata artist=Lumetra -c:a pcm_s16le " +
      dir + "/tone16.wav -map 0:a -metadata title=Tone -metadata artist=Lumetra " +
      "-c:a pcm_s24le " + dir + "/tone24.wav -map 0:a -metadata title=Tone " +
      "-metadata artist=Lumetra -c:a flac " + dir + "/tone.flac " + "-map 1:a -c:a pcm_s16le " +
      dir + "/hot.wav -map 0:a -metadata title=Tone -metadata artist=Lumetra -c:a alac " + dir +
      "/tone-alac.m4a -map 0:a -metadata title=Tone -metadata artist=Lumetra -c:a aac -b:a "
      "192k " +
      dir + "/tone-aac.m4a");
  run("lame --quiet -b 128 --tt Tone --ta Lumetra " + dir + "/tone16.wav " + dir + "/tone.mp3");
  run("lame --quiet --resample 22.05 -b 64 --tt Tone --ta Lumetra " + dir + "/tone16.wav " + dir +
      "/tone-22k.mp3");
  // Serato's auto-gain as FLAC stores it; an AIFF without any tag, for an ID3 chunk of our own.
  run("ffmpeg -nostdin -hide_banner -loglevel error -y -i " + dir +
      "/tone16.wav -metadata SERATO_AUTOGAIN=" +
      lumetra::test::serato_autotags_base64(kSeratoAutotagsBody) + " -c:a flac " + dir +
      "/tone-serato.flac -map_metadata -1 -c:a pcm_s16be " + dir + "/tone.aiff");
  // -f adts is needed because FFmpeg would otherwise choose the MP3 container from the file's
  // extension.
  run("ffmpeg -nostdin -hide_banner -loglevel error -y -i " + dir +
      "/tone16.wav -c:a aac -b:a 192k -f adts " + dir + "/aac-named.mp3");
  run("ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "
      "'anoisesrc=d=3:c=pink:r=44100:a=0.2:seed=5' -ac 2 -c:a flac " +
      dir + "/noise.flac");
  // The noise is tripled, clipped to ±1 and scaled by 0.9: a sample of 0.4 becomes 1.2, then 1,
  // then 0.9, while 0.2 becomes 0.54. The commas are escaped because a bare one would separate two
  // filters.
  run("ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "
      "'anoisesrc=d=2:c=white:a=0.5:seed=1' -af "
      "'aeval=0.9*clip(val(0)*3\\,-1\\,1)|0.9*clip(val(0)*3\\,-1\\,1):c=stereo' "
      "-c:a pcm_s16le " +
      dir + "/clipped.wav");
  // A cover that decodes nowhere: embedded intact by FFmpeg, then damaged in place.
  run("ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i color=c=red:s=32x32 "
      "-frames:v 1 " +
      dir + "/cover.jpg");
  struct Covered {
    // Also decides, in the loop below, whether the FLAC picture fields are zeroed.
    const char* extension;
    // Pasted after -c:a, so it can carry further output options behind the encoder's name.
    const char* codec;
  };
  for (const Covered& c : {Covered{"mp3", "libmp3lame -b:a 128k -id3v2_version 3"},
                           Covered{"flac", "flac"}, Covered{"m4a", "aac -b:a 128k"}}) {
    const std::string name = std::string("broken-cover.") + c.extension;
    // -c:v copy stores the JPEG's bytes unchanged, which is what lets damage_embedded_picture find
    // cover.jpg inside the result.
    run("ffmpeg -nostdin -hide_banner -loglevel error -y -i " + dir + "/tone16.wav -i " + dir +
        "/cover.jpg -map 0:a -map 1:v -c:v copy -disposition:v attached_pic -c:a " + c.codec +
        " -metadata title=Tone -metadata artist=Lumetra " + dir + "/" + name);
    damage_embedded_picture(folder / name, read_bytes(folder / "cover.jpg"),
                            std::string_view(c.extension) == "flac");
  }
  write_text(folder / "not-audio.wav", "this is not a RIFF file\n");
}

// Registered before main runs, as GoogleTest requires of a global set up this way. GoogleTest owns
// the object and deletes it, so nothing here may.
lumetra::test::FixtureFolderEnvironment* const fixture_folder =
    static_cast<lumetra::test::FixtureFolderEnvironment*>(::testing::AddGlobalTestEnvironment(
        new lumetra::test::FixtureFolderEnvironment("lumetra-pipeline-fixtures", make_fixtures)));

}  // namespace

fs::path fixture(std::string_view name) {
  return fixture_folder->path() / name;
}

// Stream buffer iterators skip no whitespace, so binary data arrives whole. A file that cannot be
// opened gives an empty vector, not an error.
std::vector<std::byte> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::byte> bytes;
  for (auto it = std::istreambuf_iterator<char>(in); it != std::istreambuf_iterator<char>(); ++it) {
    bytes.push_back(static_cast<std::byte>(*it));
  }
  return bytes;
}

// `bytes` must already reach to `at` + 4. A size of 300 (0x12C) becomes 00 00 01 2C big-endian and
// 2C 01 00 00 little-endian.
void put_size(std::vector<std::byte>& bytes, std::size_t at, std::size_t size, bool big_endian) {
  for (int i = 0; i < 4; ++i) {
    const int shift = big_endian ? 8 * (3 - i) : 8 * i;
    bytes[at + static_cast<std::size_t>(i)] = static_cast<std::byte>((size >> shift) & 0xFF);
  }
}

std::vector<std::byte> with_chunk(std::vector<std::byte> file, std::string_view id,
                                  const std::vector<std::byte>& data, bool big_endian) {
  lumetra::test::Id3Bytes chunk = lumetra::test::id3_bytes(id);
  chunk.resize(8);
  put_size(chunk, 4, data.size(), big_endian);
  chunk.insert(chunk.end(), data.begin(), data.end());
  // Chunks start at even offsets, so odd data gets a zero byte that the chunk's own size leaves
  // out: 5 bytes of data state 5 but take 8 + 5 + 1 = 14.
  if (data.size() % 2 != 0) {
    chunk.push_back(std::byte{0});
  }
  file.insert(file.end(), chunk.begin(), chunk.end());
  // The container's size leaves out its own id and size field, hence the 8, but counts the padding
  // byte.
  put_size(file, 4, file.size() - 8, big_endian);
  return file;
}

void write_bytes(const fs::path& path, const std::vector<std::byte>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

void write_text(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

void append_text(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << text;
}

// Folders are listed as well as files. The set makes comparison independent of the order in which
// the file system lists them; a missing folder throws.
std::set<std::string> entries_below(const fs::path& folder) {
  std::set<std::string> names;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
    names.insert(fs::relative(entry.path(), folder).string());
  }
  return names;
}

std::vector<float> decode_all(const fs::path& path) {
  auto decoder = media::AudioStreamDecoder::open(path);
  if (!decoder) {
    throw std::runtime_error("cannot decode " + path.string() + ": " + decoder.error().message());
  }
  std::vector<float> all;
  std::vector<float> chunk;
  for (;;) {
    // Three outcomes: an error throws, false means the end of the track, and true means `chunk`
    // holds new samples. Appending all of `chunk` relies on next_chunk replacing its former
    // contents.
    auto more = decoder->next_chunk(chunk);
    if (!more) {
      throw std::runtime_error("decode error: " + more.error().message());
    }
    if (!*more) {
      return all;
    }
    all.insert(all.end(), chunk.begin(), chunk.end());
  }
}

void write_altering_ffmpeg(const std::filesystem::path& path, std::string_view output_options) {
  // An output named "file:..." marks an encode; other calls pass through untouched. The options
  // are pasted unquoted so that bash splits them into words. The real ffmpeg is found through
  // PATH, so `path` must not shadow it there.
  std::ofstream(path) << "#!/bin/bash\n"
                         "args=(\"$@\"); last=\"${args[-1]}\"; unset 'args[-1]'\n"
                         "case \"$last\" in file:*) exec ffmpeg \"${args[@]}\" "
                      << output_options
                      << " \"$last\";; esac\n"
                         "exec ffmpeg \"$@\"\n";
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

core::ProcessingPlan make_plan(const std::filesystem::path& destination, core::ProcessingPath path,
                               core::ProcessingMode mode, double gain_db) {
  core::ProcessingPlan plan;
  plan.source_file_id = "file_0123456789ab";
  plan.target_lufs = -14.0;
  plan.true_peak_ceiling_dbtp = -1.0;
  plan.mode = mode;
  // All three gains are equal whatever the mode, so the plan never asks for more than it says is
  // achievable without limiting.
  plan.requested_gain_db = gain_db;
  plan.gain_achievable_without_limiting_db = gain_db;
  plan.applied_gain_db = gain_db;
  plan.selected_path = path;
  plan.destination_path = destination;
  return plan;
}

}  // namespace lumetra::processor::test
