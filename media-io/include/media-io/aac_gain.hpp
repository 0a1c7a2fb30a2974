// Lossless gain for AAC-LC in MP4/M4A: every individual channel stream of an AAC raw data block
// begins with an 8-bit `global_gain`, and the stream's scale factors and noise energies are
// coded relative to it, so adding k to the `global_gain` of every channel stream scales the
// decoded signal by exactly 2^(k/4) (core::kFrameGainStepDb per step). Nothing is decoded or
// re-encoded; every bit other than those fields stays as it was, so sample sizes, chunk
// offsets, tags and the edit list need no change.
//
// Reaching the second channel's `global_gain` of a channel pair means walking the first
// channel's section data, scale factors, pulse and TNS data and spectral data, so the walker
// reads the whole raw data block with the standard's Huffman codebooks. A block counts as
// walked only when its END element, byte-aligned, is the access unit's last byte.
//
// All functions are stateless and may run on any number of threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <vector>

#include "audio-core/cancellation.hpp"
#include "media-io/error.hpp"

namespace lumetra::media {

// What the walker needs from the AudioSpecificConfig.
struct AacStreamConfig {
  int object_type = 0;                 // of the core: 2 = AAC LC, 1 = Main, 3 = SSR, 4 = LTP
  int sampling_index = 0;              // 0..12 (96 kHz .. 7.35 kHz)
  int channel_configuration = 0;       // 1..7; 0 (channels given by a program config) is not walked
  bool sbr_or_ps = false;              // SBR or PS signalled (explicitly or by the extension)
  bool frame_length_960 = false;       // 960-sample frames (other band tables): not walked
  bool depends_on_core_coder = false;  // scalable: not walked

  bool operator==(const AacStreamConfig&) const = default;
};

// Reads an AudioSpecificConfig (the decoder-specific info of an MP4 "esds"). Errors:
// Unsupported for a config too short or with an escape sampling frequency.
std::expected<AacStreamConfig, MediaIoError> parse_aac_audio_specific_config(
    std::span<const std::byte> config);

// Whether the walker reads streams of `config`: AAC LC (object type 2) without SBR or PS, with
// 1024-sample frames and no core coder, a sampling index of 0..12 and a channel configuration
// of 1..7. The error (Unsupported) says why not: "HE-AAC (SBR/PS) ...", "AAC Main ...",
// "AAC LTP ...", "AAC 960-sample frames ...", "AAC channel configuration 0 ...".
std::expected<void, MediaIoError> check_aac_lc_config(const AacStreamConfig& config);

// How far the scale factors of the walked streams let `global_gain` move: `max_up_steps` is the
// largest k with every `global_gain`, scale factor and noise energy still in range after +k,
// `max_down_steps` the same for −k (both ≥ 0).
struct AacGainRoom {
  int max_up_steps = 255;
  int max_down_steps = 255;

  void narrow(const AacGainRoom& other);
  bool operator==(const AacGainRoom&) const = default;
};

// Coding tools a walked access unit used, as bits of AacUnitLayout::tools.
enum AacTool : std::uint32_t {
  kAacToolCommonWindow = 1u << 0,     // a channel pair sharing one ics_info
  kAacToolSeparateWindows = 1u << 1,  // a channel pair with one ics_info per channel
  kAacToolMsMask = 1u << 2,           // mid/side flags per band
  kAacToolIntensity = 1u << 3,        // intensity stereo bands
  kAacToolNoise = 1u << 4,            // perceptual noise substitution bands
  kAacToolPulse = 1u << 5,
  kAacToolTns = 1u << 6,
  kAacToolShortWindows = 1u << 7,
  kAacToolEscape = 1u << 8,  // book 11 escape sequences
  kAacToolFill = 1u << 9,    // fill or data stream elements
};

// One walked access unit: the bit position (from the first bit of the unit, most significant
// bit first) of every channel stream's `global_gain`, in stream order, and its gain room.
struct AacUnitLayout {
  std::vector<std::uint32_t> global_gain_bits;
  AacGainRoom room;
  std::uint32_t tools = 0;  // AacTool bits
};

// Walks one AAC-LC raw data block. Errors (Unsupported, with the reason): a config other than
// AAC LC without SBR/PS, with channel configuration 0 or an unknown sampling index; a coupling
// or program config element; gain control, prediction, a reserved codebook or an escape too
// long; the channel count not the configuration's; and any block that does not end, after its
// END element and byte alignment, exactly at the unit's end. Never reads outside `unit`.
std::expected<AacUnitLayout, MediaIoError> walk_aac_access_unit(std::span<const std::byte> unit,
                                                                const AacStreamConfig& config);

// Adds `steps` to each `global_gain` of `layout` in `unit`, in place, leaving every other bit.
// The caller keeps `steps` within the layout's room; fields are saturated to 0..255 anyway.
void shift_aac_global_gains(std::span<std::byte> unit, const AacUnitLayout& layout, int steps);

// The AAC track of an MP4/M4A file as the gain sees it.
struct AacFileLayout {
  AacStreamConfig config;
  struct Unit {
    std::uint64_t offset = 0;  // of the access unit in the file
    AacUnitLayout layout;
  };
  std::vector<Unit> units;
  AacGainRoom room;         // narrowed over every unit
  std::uint32_t tools = 0;  // AacTool bits of every unit together
};

// Walks every access unit of the first audio track of the MP4/M4A file held in `file`. Errors
// (Unsupported): no moov or no AAC audio track; a fragmented file; a sample table that does not
// fit the file; a track that is not AAC LC (check_aac_lc_config's message names it: "HE-AAC
// (SBR/PS)", "AAC Main", "AAC LTP", ...); an access unit that cannot be walked to its end (the
// message names the unit and the reason). Never reads outside `file`.
std::expected<AacFileLayout, MediaIoError> read_aac_track_layout(std::span<const std::byte> file);

// The file offsets of the units of `layout` with noise substitution in a channel stream, in
// order. A decoder draws that noise from one generator all through the stream, so a decoder
// restarted inside the track replays these first to deliver what decoding from the start does
// (AudioStreamDecoder::restart_at_packet).
std::vector<std::uint64_t> aac_noise_unit_offsets(const AacFileLayout& layout);

// read_aac_track_layout over the file at `path`, read whole; Io when it cannot be read.
std::expected<AacFileLayout, MediaIoError> read_aac_file_layout(const std::filesystem::path& path);

// Writes to `output` (created, or truncated when present) a copy of `source` with `gain_steps`
// added to every `global_gain` of its AAC track. A gain outside the file's room fails with
// Unsupported before any output is made; gain 0 copies the file. `cancel` (may be null) is
// checked before the walk, after it and before writing, ending the call with Cancelled. Errors:
// those of read_aac_file_layout; Io for the copy, and when `output` names the source.
std::expected<void, MediaIoError> process_aac_lossless_cancellable(
    const std::filesystem::path& source, const std::filesystem::path& output,
    std::int16_t gain_steps, const core::CancellationFlag* cancel);

// process_aac_lossless_cancellable with the layout already read from `source` (by
// read_aac_file_layout): the file is read and rewritten without walking it again. A source
// shorter than the layout's units fails with Unsupported.
std::expected<void, MediaIoError> process_aac_lossless_with_layout(
    const std::filesystem::path& source, const std::filesystem::path& output,
    const AacFileLayout& layout, std::int16_t gain_steps, const core::CancellationFlag* cancel);

}  // namespace lumetra::media
