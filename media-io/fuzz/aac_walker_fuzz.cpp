// libFuzzer target for the AAC raw data block walker and the MP4 sample table reader of
// aac_gain.hpp, built with AddressSanitizer and UBSan: any input must end in a layout or one of
// the module's errors, never a crash, a read outside the input or undefined behaviour.
//
// Input layout: byte 0 selects the mode.
//   Bit 0 clear, unit mode: bits 1-3 are the channel configuration (0 taken as 1), bits 4-7
//     the sampling index (13-15 taken modulo 13); the rest is one access unit.
//   Bit 0 set, file mode: the rest is an MP4 file, held in memory.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "media-io/aac_gain.hpp"

namespace {

using lumetra::media::AacUnitLayout;

void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

void check_fields_inside(const AacUnitLayout& layout, std::size_t size) {
  std::uint64_t previous = 0;
  bool first = true;
  for (const std::uint32_t bit : layout.global_gain_bits) {
    check(std::uint64_t{bit} + 8 <= std::uint64_t{size} * 8, "a global_gain lies inside its unit");
    check(first || bit > previous, "global_gain fields come in stream order");
    previous = bit;
    first = false;
  }
  check(layout.room.max_up_steps >= 0 && layout.room.max_down_steps >= 0, "room is never negative");
}

void exercise_unit(std::span<const std::byte> unit, const lumetra::media::AacStreamConfig& config) {
  const auto layout = lumetra::media::walk_aac_access_unit(unit, config);
  if (!layout) {
    return;
  }
  check_fields_inside(*layout, unit.size());
  // Within the room a shifted unit walks again to the same fields.
  const int steps = layout->room.max_up_steps > 0 ? 1 : layout->room.max_down_steps > 0 ? -1 : 0;
  std::vector<std::byte> shifted(unit.begin(), unit.end());
  lumetra::media::shift_aac_global_gains(shifted, *layout, steps);
  const auto again = lumetra::media::walk_aac_access_unit(shifted, config);
  check(again.has_value(), "a unit shifted within its room still walks");
  check(again->global_gain_bits == layout->global_gain_bits,
        "the shifted unit has the same fields");
}

void exercise_file(std::span<const std::byte> file) {
  const auto layout = lumetra::media::read_aac_track_layout(file);
  if (!layout) {
    return;
  }
  for (const auto& unit : layout->units) {
    check(unit.offset < file.size(), "a unit starts inside the file");
    check_fields_inside(unit.layout, file.size() - unit.offset);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) {
    return 0;
  }
  const std::span<const std::byte> input(reinterpret_cast<const std::byte*>(data), size);
  const auto mode = std::to_integer<unsigned>(input[0]);
  if ((mode & 1) != 0) {
    exercise_file(input.subspan(1));
    return 0;
  }
  lumetra::media::AacStreamConfig config;
  config.object_type = 2;
  config.channel_configuration = static_cast<int>((mode >> 1) & 7);
  if (config.channel_configuration == 0) {
    config.channel_configuration = 1;
  }
  config.sampling_index = static_cast<int>((mode >> 4) % 13);
  exercise_unit(input.subspan(1), config);
  return 0;
}
