/*
 * Hands tests the paths of encoded audio files, encoding them by shell command when first asked
 * for. fixture() finds a name in the kGroups table and, under a lock, has generate() fill in that
 * group's output template and run ffmpeg. Generated and scratch files share one folder, owned by a
 * global test environment. The other functions read, write, decode or hash a file by its path, so
 * that a test can compare results.
 */
#include "fixtures.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>

#include "media-io/decoder.hpp"
#include "test-support/fixture_folder.hpp"

namespace lumetra::media::test {
namespace {

namespace fs = std::filesystem;

// One expression per channel, split by "|". random(0) and random(1) draw from separate generators,
// and subtracting 0.5 centres the noise, so the left channel stays within 0.5 + 0.05 = 0.55. 44100
// * 0.4 gives 17640 frames, which kFixtureFrames must match.
constexpr const char* kSignal =
    "aevalsrc=exprs=0.5*sin(2*PI*440*t)+0.1*(random(0)-0.5)|"
    "0.25*sin(2*PI*1000*t)+0.05*(random(1)-0.5):s=44100:d=0.4";
constexpr const char* kCover = "color=c=teal:s=64x64:d=0.04";

struct Group {
  // Must agree with the names in `outputs`: fixture() searches this list, while ffmpeg writes what
  // `outputs` says.
  std::vector<std::string_view> files;
  // ffmpeg outputs; input 0 is the signal, input 1 a one-frame picture. "{}" is the folder.
  std::string_view outputs;
};

// ffmpeg options apply to the next output only, so each file repeats its mapping and codec.
// s64noext needs -f because it has no extension to infer the format from.
const std::array<Group, 3> kGroups = {{
    {{"wav16.wav", "wav24.wav", "wavf32.wav", "aiff16.aiff", "flac16.flac", "flac24.flac",
      "s16.w64", "flac.mka"},
     "-map 0:a -c:a pcm_s16le {}/wav16.wav -map 0:a -c:a pcm_s24le {}/wav24.wav "
     "-map 0:a -c:a pcm_f32le {}/wavf32.wav -map 0:a -c:a pcm_s16be {}/aiff16.aiff "
     "-map 0:a -c:a flac -sample_fmt s16 {}/flac16.flac "
     "-map 0:a -c:a flac -sample_fmt s32 -bits_per_raw_sample 24 {}/flac24.flac "
     "-map 0:a -c:a pcm_s16le {}/s16.w64 -map 0:a -c:a flac -sample_fmt s16 {}/flac.mka"},
    {{"cbr.mp3", "vbr.mp3", "aac.m4a", "alac.m4a", "alac.caf", "vorbis.ogg", "adts.aac",
      "opus.webm", "opus.opus"},
     "-map 0:a -map 1:v -c:a libmp3lame -b:a 128k -c:v mjpeg -frames:v 1 -id3v2_version 3 "
     "-metadata title=Cbr -metadata:s:v 'comment=Cover (front)' {}/cbr.mp3 "
     "-map 0:a -map 1:v -c:a libmp3lame -q:a 2 -c:v mjpeg -frames:v 1 -id3v2_version 3 "
     "-metadata title=Vbr -metadata:s:v 'comment=Cover (front)' {}/vbr.mp3 "
     "-map 0:a -map 1:v -c:a aac -b:a 128k -c:v mjpeg -frames:v 1 -disposition:v:0 attached_pic "
     "-metadata title=Aac -metadata artist=Lumetra {}/aac.m4a "
     "-map 0:a -map 1:v -c:a alac -sample_fmt s32p -c:v mjpeg -frames:v 1 "
     "-disposition:v:0 attached_pic -metadata title=Alac {}/alac.m4a "
     "-map 0:a -c:a alac -sample_fmt s16p {}/alac.caf -map 0:a -c:a libvorbis {}/vorbis.ogg "
     "-map 0:a -c:a aac {}/adts.aac -map 0:a -c:a libopus {}/opus.webm "
     "-map 0:a -c:a libopus {}/opus.opus"},
    {{"s32.wav", "u8.wav", "alaw.wav", "mulaw.wav", "ms.wav", "ima.wav", "g722.wav", "g726.wav",
      "s24.aiff", "f64.aiff", "s8.aiff", "imaqt.aiff", "s64.wav", "s64noext", "ac3.mka",
      "video.mka"},
     "-map 0:a -c:a pcm_s32le {}/s32.wav -map 0:a -c:a pcm_u8 {}/u8.wav "
     "-map 0:a -c:a pcm_alaw {}/alaw.wav -map 0:a -c:a pcm_mulaw {}/mulaw.wav "
     "-map 0:a -c:a adpcm_ms {}/ms.wav -map 0:a -c:a adpcm_ima_wav {}/ima.wav "
     "-map 0:a -c:a g722 -ar 16000 -ac 1 {}/g722.wav "
     "-map 0:a -c:a adpcm_g726 -ar 8000 -ac 1 {}/g726.wav "
     "-map 0:a -c:a pcm_s24be {}/s24.aiff -map 0:a -c:a pcm_f64be {}/f64.aiff "
     "-map 0:a -c:a pcm_s8 {}/s8.aiff -map 0:a -c:a adpcm_ima_qt {}/imaqt.aiff "
     "-map 0:a -c:a pcm_s64le {}/s64.wav -map 0:a -c:a pcm_s64le -f wav {}/s64noext "
     "-map 0:a -c:a ac3 {}/ac3.mka -map 1:v -c:v mjpeg -frames:v 1 {}/video.mka"},
}};

// `from` must not be empty, or the search would never advance. Inserted text is not searched
// again: "{}/a {}/b" with "'/t'" becomes "'/t'/a '/t'/b".
std::string replace_all(std::string_view text, std::string_view from, const std::string& to) {
  std::string out;
  std::size_t start = 0;
  for (std::size_t at; (at = text.find(from, start)) != std::string_view::npos;) {
    out.append(text.substr(start, at - start)).append(to);
    start = at + from.size();
  }
  out.append(text.substr(start));
  return out;
}

// The folder of this process; removed when the tests end.
lumetra::test::FixtureFolderEnvironment* const folder =
    static_cast<lumetra::test::FixtureFolderEnvironment*>(::testing::AddGlobalTestEnvironment(
        new lumetra::test::FixtureFolderEnvironment("lumetra-media-io")));

// The filter strings stand in double quotes because the shell would act on their "|" and
// parentheses. The quoted folder joins with what follows it into one word, as in '/t'/u8.wav. -y
// lets a repeated run overwrite files that a failed one left behind.
void generate(const Group& group) {
  const std::string command = "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i \"" +
                              std::string(kSignal) + "\" -f lavfi -i \"" + kCover + "\" " +
                              replace_all(group.outputs, "{}", "'" + folder->path().string() + "'");
  if (std::system(command.c_str()) != 0) {
    throw std::runtime_error("ffmpeg failed: " + command);
  }
}

}  // namespace

fs::path fixture(std::string_view name) {
  static std::mutex mutex;
  static std::map<const Group*, bool> generated;
  for (const Group& group : kGroups) {
    for (const std::string_view file : group.files) {
      if (file == name) {
        // One lock covers all groups, so a second caller waits until the files are complete. The
        // search needs no lock, as kGroups is constant.
        const std::lock_guard lock(mutex);
        if (!generated[&group]) {
          generate(group);
          // Set only after success: if generate() throws, the next call tries again.
          generated[&group] = true;
        }
        return folder->path() / name;
      }
    }
  }
  throw std::invalid_argument("no fixture named " + std::string(name));
}

fs::path scratch_path(std::string_view name) {
  static std::atomic<int> counter{0};
  // Each call gets its own directory, so one name used twice gives scratch-0/a.wav and
  // scratch-1/a.wav. The atomic counter keeps the numbers distinct across threads.
  const fs::path directory = folder->path() / ("scratch-" + std::to_string(counter++));
  fs::create_directory(directory);
  return directory / name;
}

std::vector<float> decode_all(const fs::path& path) {
  std::vector<float> all;
  auto decoder = AudioStreamDecoder::open(path);
  EXPECT_TRUE(decoder) << path << ": " << decoder.error().message();
  // EXPECT_TRUE records a failure but does not leave the function, so this return is needed before
  // the decoder is used.
  if (!decoder) {
    return all;
  }
  decoder->strict = true;
  std::vector<float> chunk;
  for (;;) {
    const auto more = decoder->next_chunk(chunk);
    EXPECT_TRUE(more) << more.error().message();
    // An error and a plain false both end the loop; only a true result adds its chunk.
    if (!more || !*more) {
      return all;
    }
    all.insert(all.end(), chunk.begin(), chunk.end());
  }
}

std::vector<std::byte> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // The extra parentheses keep this from being parsed as a function declaration. A file that fails
  // to open gives an empty vector.
  std::vector<char> chars((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::byte> bytes(chars.size());
  std::memcpy(bytes.data(), chars.data(), chars.size());
  return bytes;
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

std::string sha256sum(const fs::path& path) {
  const std::string command = "sha256sum '" + path.string() + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    throw std::runtime_error("cannot run sha256sum");
  }
  std::array<char, 65> digest{};
  // A SHA-256 digest is 256 / 4 = 64 hex digits; the file name printed after it is left unread. If
  // the command prints nothing, the result is an empty string.
  const std::size_t count = std::fread(digest.data(), 1, 64, pipe);
  pclose(pipe);
  return std::string(digest.data(), count);
}

}  // namespace lumetra::media::test
