// compare_container_chunks: did every chunk of a WAV or AIFF source reach its output unchanged?
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "media-io/container_chunks.hpp"
#include "media-io/wav_writer.hpp"
#include "metadata/metadata.hpp"

namespace lumetra::metadata {
namespace {

using media::ChunkFate;
using media::ContainerChunk;

std::string quoted(const ContainerChunk& chunk) {
  return "'" + media::chunk_label(chunk.code()) + "'";
}

// What losing or changing the chunk costs: a DJ's cue points, or other data.
core::CheckStatus weight(const ContainerChunk& chunk) {
  return media::holds_cue_points(chunk.code()) ? core::CheckStatus::Failed
                                               : core::CheckStatus::PassedWithWarnings;
}

}  // namespace

// Works in two passes over the source's chunks. The first pairs each carried or stale chunk with
// an identical one in the output, the second turns each chunk's fate and pairing into a warning, a
// note or nothing. The early returns before them settle the cases where there is nothing to pair.
TagSetCheck compare_container_chunks(const std::filesystem::path& source,
                                     const std::filesystem::path& output,
                                     std::optional<std::int64_t> audio_offset_frames) {
  TagSetCheck check;
  const auto source_chunks = media::read_container_chunks(source);
  if (!source_chunks) {
    check.status = core::CheckStatus::PassedWithWarnings;
    check.warnings.push_back("Source chunks could not be checked (" +
                             source_chunks.error().message() + ")");
    return check;
  }
  // A successful read may still hold no chunk list. The untouched check then stands, Passed
  // without warnings, and the output is never opened.
  if (!*source_chunks) {
    return check;
  }
  const auto output_chunks = media::read_container_chunks(output);
  if (!output_chunks) {
    check.status = core::CheckStatus::Failed;
    check.warnings.push_back("Output chunks could not be read (" + output_chunks.error().message() +
                             ")");
    return check;
  }
  if (!*output_chunks || (*output_chunks)->container != (*source_chunks)->container) {
    return check;
  }
  const media::ChunkContainer container = (*source_chunks)->container;
  const std::vector<ContainerChunk>& from = (*source_chunks)->chunks;
  const std::vector<ContainerChunk>& to = (*output_chunks)->chunks;

  // An output chunk answers for one source chunk at most, so two equal source chunks need two
  // copies in the output.
  std::vector<bool> used(to.size(), false);
  // Takes the first output chunk not taken yet of the chunk's code, and of its bytes when asked.
  const auto take = [&](const ContainerChunk& chunk, bool same_bytes) {
    for (std::size_t i = 0; i < to.size(); ++i) {
      if (!used[i] && to[i].code() == chunk.code() &&
          (!same_bytes || (to[i].size == chunk.size && to[i].digest == chunk.digest))) {
        used[i] = true;
        return true;
      }
    }
    return false;
  };
  const auto warn = [&](std::string text, core::CheckStatus status) {
    check.warnings.push_back(std::move(text));
    // Keeps the worst status so far, so a lighter warning after a Failed one cannot soften the
    // result.
    check.status = worse_check_status(check.status, status);
  };
  // First every identical pair, so that of several chunks of one code the changed one is named.
  std::vector<bool> matched(from.size(), false);
  for (std::size_t k = 0; k < from.size(); ++k) {
    const ChunkFate fate = media::chunk_fate(container, from[k].code(), from[k].size);
    if (fate == ChunkFate::Carried || fate == ChunkFate::Stale) {
      // With source chunks A and B of one code and only B in the output, a single pass would let A
      // claim B as its changed form and report B as missing. Here B is paired first and only A is
      // reported.
      matched[k] = take(from[k], true);
    }
  }
  // An unknown offset counts as 0, so it gives no position warnings.
  const std::int64_t offset = audio_offset_frames.value_or(0);
  for (std::size_t k = 0; k < from.size(); ++k) {
    const ContainerChunk& chunk = from[k];
    switch (media::chunk_fate(container, chunk.code(), chunk.size)) {
      case ChunkFate::Tag:
      case ChunkFate::WrittenAnew:
        break;
      case ChunkFate::Stale:
        if (matched[k]) {
          warn("Stale chunk " + quoted(chunk) + " was left in the output",
               core::CheckStatus::PassedWithWarnings);
        } else {
          // A note leaves the status alone.
          check.notes.push_back("Removed stale chunk " + quoted(chunk) +
                                " (the source's peak values, false after the gain)");
        }
        break;
      case ChunkFate::TooLarge:
        warn(fmt::format("Chunk {} was not carried to the output (larger than {} MiB)",
                         quoted(chunk), media::kMaxPreservedWavChunkBytes / (1024 * 1024)),
             weight(chunk));
        break;
      case ChunkFate::Carried:
        if (!matched[k]) {
          // The looser take claims a leftover chunk of the same code. If two source chunks are
          // unmatched and one such chunk is left, the first is reported as changed and the second
          // as not carried.
          warn("Chunk " + quoted(chunk) +
                   (take(chunk, false) ? " was changed in the output"
                                       : " was not carried to the output"),
               weight(chunk));
        } else if (offset != 0 && media::holds_frame_positions(chunk.code())) {
          // The bytes are identical, but the positions in them no longer fit the shifted audio. An
          // offset of -100 reads as 100 frames "before", +100 as 100 frames "after". Cue points
          // fail here just as if they were lost.
          warn(fmt::format("Chunk {} holds sample positions that are off by {} frames in the "
                           "output (its audio lies {} the source's)",
                           quoted(chunk), std::abs(offset), offset > 0 ? "after" : "before"),
               weight(chunk));
        }
        break;
    }
  }
  return check;
}

}  // namespace lumetra::metadata
