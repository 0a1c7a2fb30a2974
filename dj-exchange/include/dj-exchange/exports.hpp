// The exchange files that point a DJ program at the processed copies: each copy takes its
// source entry's cues, loops, beat grid and other facts, and the playlists are mirrored.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "dj-exchange/collection.hpp"

namespace lumetra::dj {

struct ExportTrack {
  // The entry the copy was made from; nullptr for a track that came from a plain folder.
  const CollectionTrack* source = nullptr;
  std::filesystem::path output;  // the processed copy, absolute
  std::string artist;
  std::string title;
  double duration_seconds = 0.0;
  std::uint64_t size_bytes = 0;
  int sample_rate = 0;
  int bit_rate_kbps = 0;
  // How much later the copy's audio starts than the source's (its measured offset): every
  // position moves by it. Zero for a copy whose timing check passed.
  double shift_seconds = 0.0;
};

// The playlists to write: a tree as `Collection::root`, whose `tracks` index the export's
// track list.
using ExportPlaylists = PlaylistNode;

// rekordbox XML: one TRACK per copy with a new TrackID from `first_track_id` on, the copy's
// Location, Kind, Size, TotalTime, SampleRate and BitRate, the source entry's other attributes
// and its TEMPO and POSITION_MARK children; the playlists under one folder named `batch_name`.
std::string write_rekordbox_xml(std::span<const ExportTrack> tracks,
                                const ExportPlaylists& playlists, std::string_view batch_name,
                                std::uint64_t first_track_id);

// The first TrackID above every numeric TrackID of the collection (1 for none).
std::uint64_t first_unused_track_id(const Collection& collection);

// Traktor NML: one ENTRY per copy with its LOCATION and the source's other children but
// LOUDNESS (Traktor's auto-gain would correct the copy's gain a second time); the playlists
// under one folder named `batch_name`.
std::string write_traktor_nml(std::span<const ExportTrack> tracks, const ExportPlaylists& playlists,
                              std::string_view batch_name);

// An M3U8 list of the tracks `members` names, paths relative to the list's folder.
std::string write_m3u8(std::span<const ExportTrack> tracks, std::span<const std::size_t> members,
                       const std::filesystem::path& list_folder);

// A Serato crate listing the copies, paths relative to `volume_root`.
std::string write_serato_crate(std::span<const ExportTrack> tracks,
                               std::span<const std::size_t> members,
                               const std::filesystem::path& volume_root);

// The position fields of an entry moved by `seconds`: rekordbox's TEMPO Inizio and
// POSITION_MARK Start and End (seconds), Traktor's CUE_V2 START (milliseconds). Zero leaves
// every text as it was.
void shift_positions(Element& entry, double seconds);

}  // namespace lumetra::dj
