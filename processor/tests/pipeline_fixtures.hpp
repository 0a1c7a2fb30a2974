// Audio fixtures for the pipeline tests, made once per test process with the real ffmpeg and
// lame executables, and small file helpers.
//
// Fixtures (0.5 s, 44.1 kHz stereo, tagged title "Tone", artist "Lumetra"):
//   tone16.wav, tone24.wav, tone.flac: left a 440 Hz sine, right a 660 Hz sine, both at 0.25;
//   tone.mp3: tone16.wav encoded by lame at 128 kbit/s (MPEG-1 Layer III);
//   tone-22k.mp3: tone16.wav resampled to 22.05 kHz by lame, 64 kbit/s (MPEG-2 Layer III);
//   hot.wav: 997 Hz sines at 0.9 (−0.9 dBFS) in both channels, 16-bit, untagged;
//   not-audio.wav: a text file;
//   tone-serato.flac: tone.flac's audio with a SERATO_AUTOGAIN comment of kSeratoAutotagsBody;
//   tone.aiff: tone16.wav as 16-bit AIFF without any tag;
//   aac-named.mp3: tone16.wav as an ADTS AAC stream in a file named like an MP3;
//   noise.flac: 3 s of pink noise at 0.2, 44.1 kHz stereo, untagged;
//   clipped.wav: 2 s of white noise hard-clipped at 0.9, 16-bit stereo, untagged;
//   broken-cover.mp3, broken-cover.flac, broken-cover.m4a (AAC): tone16.wav tagged, with a
//     JPEG cover (cover.jpg, 32x32) whose image data is garbage after its first 20 bytes (the
//     FLAC picture block states no size either), so FFmpeg can neither copy nor convert it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "audio-core/records.hpp"
#include "test-support/id3_tags.hpp"
#include "test-support/temporary_folder.hpp"

namespace lumetra::processor::test {

std::filesystem::path fixture(std::string_view name);

// The Serato "Serato Autotags" body the fixtures carry: BPM 120, auto-gain -3.256 dB, gain 0.
inline const lumetra::test::Id3Bytes kSeratoAutotagsBody =
    lumetra::test::serato_autotags_body("120.00", "-3.256", "0.000");

// A stand-in for FFmpeg at `path` (for kFfmpegPathVariable): runs the real ffmpeg, with
// `output_options` put just before the output file of an encode (after the encoder's own, so
// that they win), e.g. "-ar 22050" or "-af adelay=300S:all=1".
void write_altering_ffmpeg(const std::filesystem::path& path, std::string_view output_options);

// A plan for `destination` along `path` with `gain_db` requested, achievable and applied; target
// −14 LUFS, ceiling −1 dBTP.
core::ProcessingPlan make_plan(const std::filesystem::path& destination, core::ProcessingPath path,
                               core::ProcessingMode mode, double gain_db);

// A fresh temporary folder, removed with everything in it when the object goes away.
using TempFolder = lumetra::test::TemporaryFolder;

std::vector<std::byte> read_bytes(const std::filesystem::path& path);
void write_text(const std::filesystem::path& path, std::string_view text);
void write_bytes(const std::filesystem::path& path, const std::vector<std::byte>& bytes);

// `size` as 4 bytes at `at`, big- or little-endian.
void put_size(std::vector<std::byte>& bytes, std::size_t at, std::size_t size, bool big_endian);

// `file` (a RIFF or FORM file) with one more chunk at its end, the container size updated.
std::vector<std::byte> with_chunk(std::vector<std::byte> file, std::string_view id,
                                  const std::vector<std::byte>& data, bool big_endian);
void append_text(const std::filesystem::path& path, std::string_view text);

// Every entry below `folder`, as paths relative to it (symbolic links not followed).
std::set<std::string> entries_below(const std::filesystem::path& folder);

// The interleaved samples of the whole first audio track, decoded by the project's decoder.
std::vector<float> decode_all(const std::filesystem::path& path);

}  // namespace lumetra::processor::test
