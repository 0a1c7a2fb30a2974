// Encoded audio fixtures, made with the real ffmpeg executable in a temporary folder that lives
// as long as the test process. Each group of files is encoded by one ffmpeg run on first use,
// so a test pays only for the groups it touches.
//
// Every fixture holds the same 0.4 s stereo signal at 44.1 kHz (unless its codec needs another
// rate): left a 440 Hz sine at 0.5 plus a little noise, right a 1 kHz sine at 0.25 plus less
// noise, so channel order and scaling show in the decoded samples.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace lumetra::media::test {

inline constexpr std::uint64_t kFixtureFrames = 17640;  // 0.4 s at 44.1 kHz

// The path of a generated fixture, by file name. Groups:
//   PCM and lossless: wav16.wav wav24.wav wavf32.wav aiff16.aiff flac16.flac flac24.flac
//     s16.w64 flac.mka
//   lossy and MP4, with tags and a cover where the format keeps them: cbr.mp3 vbr.mp3
//     aac.m4a alac.m4a alac.caf vorbis.ogg adts.aac opus.webm opus.opus
//   the codec table: s32.wav u8.wav alaw.wav mulaw.wav ms.wav ima.wav g722.wav (16 kHz mono)
//     g726.wav (8 kHz mono) s24.aiff f64.aiff s8.aiff imaqt.aiff s64.wav s64noext
//     ac3.mka (a codec we do not decode) video.mka (one picture, no audio)
std::filesystem::path fixture(std::string_view name);

// A fresh path in the process's temporary folder.
std::filesystem::path scratch_path(std::string_view name);

std::vector<std::byte> read_bytes(const std::filesystem::path& path);

// Every interleaved sample of the file at `path`, decoded strictly; a failure to open or to
// decode is a test failure (and ends the samples there).
std::vector<float> decode_all(const std::filesystem::path& path);
void write_bytes(const std::filesystem::path& path, const std::vector<std::byte>& bytes);
void write_text(const std::filesystem::path& path, std::string_view text);

// The digest printed by the system's sha256sum for `path`.
std::string sha256sum(const std::filesystem::path& path);

}  // namespace lumetra::media::test
