// Lossless gain for MP3 files: every Layer III granule's `global_gain` field (MPEG-1, MPEG-2 and
// MPEG-2.5) is shifted by the same number of steps, one step scaling the decoded amplitude by
// 2^(1/4) (core::kFrameGainStepDb, audio-core/planning.hpp). Nothing is decoded or re-encoded;
// every byte other than those fields and the CRCs of protected frames stays as it was, tags
// included (only the written output drops Serato's stale auto-gain frame).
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

// The MPEG audio CRC-16 (polynomial 0x8005, initial value 0xFFFF, most significant bit first,
// no reflection, no final XOR) over `first` followed by `second`. A protected frame stores it
// big-endian in bytes 4–5, computed over header bytes 2–3 and the side information.
std::uint16_t compute_mpeg_crc(std::span<const std::byte> first, std::span<const std::byte> second);

// A copy of the MP3 file `bytes` with `gain_steps` added to every `global_gain` field of every
// Layer III audio frame, each field saturated to 0…255 on its own, and the CRC of each
// protected frame recomputed. The result always has the input's length.
//
// The frames adjusted are those of MPEG-1 (two granules per frame) or, in a file without an
// MPEG-1 stream, those of MPEG-2 and MPEG-2.5 (one granule per frame); frames of the other kind
// are passed over whole and left unchanged. A frame carrying a Xing, Info or VBRI tag is
// metadata, not audio, and is left unchanged too: decoders recognise it by its side
// information being zero, and would otherwise play it and stop trimming the encoder's delay.
//
// Leading ID3v2 tags are skipped; the scan stops at a trailing "TAG" (ID3v1) or "APETAGEX",
// and at a frame cut short by the end of the data, which is left as it is. Bytes that are no
// Layer III frame header are passed over one at a time. Any input is safe: reads and writes
// stay inside the buffer.
//
// Gain 0 returns the bytes unchanged whatever they hold. Otherwise a file without a frame chain
// fails with Unsupported("No valid MPEG Layer III audio frames found to adjust"): at least one
// adjusted frame must be followed directly by another Layer III header of the same version and
// rate, by a trailing tag or by the end of the data. Data that merely contains header-like
// bytes (an AAC stream in a file named .mp3) is refused that way.
std::expected<std::vector<std::byte>, MediaIoError> apply_mp3_lossless_frame_gain(
    std::span<const std::byte> bytes, std::int16_t gain_steps);

// Removes Serato's stale "Serato Autotags" object from each ID3v2 tag at the start of the MP3
// file `bytes`, in place (remove_serato_autotags_from_id3v2: sizes and every other frame stay).
void remove_serato_autotags_from_leading_tags(std::span<std::byte> bytes);

// Writes to `output` (created, or truncated when present) what apply_mp3_lossless_frame_gain
// makes of the file at `source`, without Serato's stale auto-gain object in its leading tags,
// reading and writing it block by block (1 MiB): memory stays small whatever the file's length. The
// source is only read. `cancel` (may be null) is checked before reading and before each block,
// ending the call with Cancelled. The output is opened only once the first frame to adjust is found
// (at once for a gain of 0), so a file without one leaves no output.
//
// Errors: Io for read and write failures (a partly written output is left for the caller,
// who owns that path, to remove) and when `output` names the source file itself; the gain's
// Unsupported unchanged; Cancelled.
std::expected<void, MediaIoError> process_mp3_lossless_cancellable(
    const std::filesystem::path& source, const std::filesystem::path& output,
    std::int16_t gain_steps, const core::CancellationFlag* cancel);

}  // namespace lumetra::media
