// libFuzzer target for the MP4 box surgery of mp4_meta.hpp, built with AddressSanitizer and
// UBSan: any input must end in a value or one of the module's errors, never a crash, a read
// outside the input or undefined behaviour.
//
// Input layout: byte 0 selects the mode (bit 0: neutralise ReplayGain; bit 1: whole files),
// bytes 1-2 are a big-endian split point, the rest is cut there in two.
//   Moov mode: the two parts are a source and an output moov box, handed to the in-memory
//     merge, QuickTime extraction and chunk offset shift (delta taken from byte 0).
//   File mode: the two parts are written as a source and an output file and run through
//     preserve_m4a_custom_metadata_tags, which reads both moovs from disk and rewrites the
//     output.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "media-io/mp4_meta.hpp"

namespace {

namespace fs = std::filesystem;
using lumetra::media::Mp4Range;

void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

std::uint32_t size_field(std::span<const std::byte> box) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    value = (value << 8) | std::to_integer<std::uint32_t>(box[i]);
  }
  return value;
}

void exercise_moovs(std::span<const std::byte> source, std::span<const std::byte> output,
                    bool neutralize, std::int64_t delta) {
  const auto merged = lumetra::media::merge_udta_ilst_into_moov(source, output, neutralize);
  if (merged) {
    check(merged->size() >= 8 && size_field(*merged) == merged->size(),
          "a merged moov is one box whose size field is its length");
    std::vector<std::byte> shifted = *merged;
    (void)lumetra::media::shift_mp4_chunk_offsets_after(shifted, {8, shifted.size()}, 0, delta);
    check(shifted.size() == merged->size(), "shifting never changes the moov's length");
  }
  (void)lumetra::media::extract_mdta_user_meta_box(source, neutralize);
  std::vector<std::byte> copy(output.begin(), output.end());
  const std::size_t start = copy.size() < 8 ? copy.size() : 8;
  (void)lumetra::media::shift_mp4_chunk_offsets_after(copy, Mp4Range{start, copy.size()}, 16,
                                                      delta);
}

// A folder of this process for the file mode, in $TMPDIR. libFuzzer ends the process without
// running exit handlers, so run_mp4_fuzz.sh points TMPDIR at a folder it removes afterwards.
const fs::path& work_folder() {
  static const fs::path folder = [] {
    std::string pattern = (fs::temp_directory_path() / "lumetra-mp4-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    return fs::path(pattern);
  }();
  return folder;
}

void write_file(const fs::path& path, std::span<const std::byte> bytes) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  check(file != nullptr, "the fuzz folder is writable");
  check(std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size(), "fuzz file written");
  std::fclose(file);
}

void exercise_files(std::span<const std::byte> source, std::span<const std::byte> output,
                    bool neutralize) {
  const fs::path source_path = work_folder() / "source.m4a";
  const fs::path output_path = work_folder() / "output.m4a";
  write_file(source_path, source);
  write_file(output_path, output);
  // Without a readable output moov, preserving may still succeed: a source without a moov
  // leaves the output unread.
  const bool readable = lumetra::media::read_moov_from_file(output_path, true).has_value();
  const auto preserved = lumetra::media::preserve_m4a_custom_metadata_tags(source_path, output_path,
                                                                           neutralize, nullptr);
  if (preserved && readable) {
    // Whatever was rewritten, the output's top level still leads to a moov.
    check(lumetra::media::read_moov_from_file(output_path, true).has_value(),
          "a preserved output still has a readable moov");
  }
  for (const auto& entry : fs::directory_iterator(work_folder())) {
    check(!entry.path().filename().string().starts_with(".mp4meta.tmp."),
          "no temporary file is left behind, whatever the outcome");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) {
    return 0;
  }
  const std::span<const std::byte> input(reinterpret_cast<const std::byte*>(data), size);
  const auto mode = std::to_integer<unsigned>(input[0]);
  const std::size_t split_at =
      (std::to_integer<std::size_t>(input[1]) << 8) | std::to_integer<std::size_t>(input[2]);
  const std::span<const std::byte> rest = input.subspan(3);
  const std::size_t cut = split_at < rest.size() ? split_at : rest.size();
  const std::span<const std::byte> first = rest.first(cut);
  const std::span<const std::byte> second = rest.subspan(cut);
  const bool neutralize = (mode & 1) != 0;
  if ((mode & 2) != 0) {
    exercise_files(first, second, neutralize);
  } else {
    // Bits 2-7 as a signed delta of -256..248 bytes: small offsets underflow, large ones
    // overflow.
    const auto delta = static_cast<std::int64_t>(static_cast<std::int8_t>(mode)) >> 2;
    exercise_moovs(first, second, neutralize, delta * 8);
  }
  return 0;
}
