// Where each output of a batch goes inside the destination folder: the layout ("Flat" or the
// source's folders below its music root), names made safe, and distinct names for tracks that
// would otherwise share one. Plain functions, shared by the page's command and the batch
// command line.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio-core/json.hpp"

namespace lumetra::backend {

enum class DestinationLayout { Flat, KeepFolderStructure };

std::string_view enum_name(DestinationLayout layout);
std::optional<core::JsonError> read_json(const core::Json& json, DestinationLayout& out);

// The longest file or folder name written (bytes) and the longest destination path.
inline constexpr std::size_t kMaxOutputNameBytes = 255;
inline constexpr std::size_t kMaxOutputPathBytes = 4095;

// One source's place: its destination, or why it has none.
using OutputPathResult = std::expected<std::filesystem::path, std::string>;

// The destinations of `sources`, in their order. With KeepFolderStructure a source below one of
// `music_roots` (the longest that holds it) keeps its folders relative to that root; any other
// source, and every source in Flat, goes directly into `destination_dir`.
// Every name is made safe ("." and ".." become "_", a backslash becomes "_", names longer than
// kMaxOutputNameBytes are shortened keeping the extension); the result always lies inside
// `destination_dir`. Sources that would share a destination (ignoring ASCII letter case) each get
// the name of their parent folder in parentheses before the extension ("Intro (House).mp3"),
// and a number after it when that is still taken ("Intro (House) 2.mp3"), given in the order of
// the source paths: the same set of sources always gets the same names, whatever their order.
std::vector<OutputPathResult> plan_output_paths(std::span<const std::filesystem::path> sources,
                                                const std::filesystem::path& destination_dir,
                                                DestinationLayout layout,
                                                std::span<const std::filesystem::path> music_roots);

// Whether `path`, taken lexically, names something strictly inside `folder`.
bool lies_inside(const std::filesystem::path& path, const std::filesystem::path& folder);

}  // namespace lumetra::backend
