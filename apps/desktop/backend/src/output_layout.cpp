/*
 * Plans where each output goes below a destination folder, working on path text alone without
 * looking at the disk. A source is split into components, made relative to a music root if the
 * layout asks for it, cleaned, and given a key for spotting collisions. Unshared keys keep their
 * names; the others get a suffix until their key is free. Last, the full path is checked for
 * length and for staying inside the destination. Results line up with the sources by index, and a
 * failure touches its own entry alone.
 */
#include "backend/output_layout.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>
#include <numeric>
#include <set>

#include "audio-core/text.hpp"

namespace lumetra::backend {
namespace {

namespace fs = std::filesystem;

// Indexed by the enum's numeric value, and read_json casts the index back, so the order here must
// match the declaration of DestinationLayout.
constexpr std::array<std::string_view, 2> kLayoutNames = {"Flat", "KeepFolderStructure"};
// An extension longer than this is not kept apart when a name is shortened.
constexpr std::size_t kMaxKeptExtensionBytes = 32;

// The components of a lexically normal path, without the empty one a trailing separator leaves.
std::vector<fs::path> components(const fs::path& path) {
  // "/a//b/" gives "/", "a", "b"; the root counts as a component, so an absolute path never
  // matches a relative one.
  std::vector<fs::path> parts;
  for (const fs::path& part : path.lexically_normal()) {
    if (!part.empty()) {
      parts.push_back(part);
    }
  }
  return parts;
}

// Cuts `text` to at most `bytes` bytes without splitting a UTF-8 sequence.
std::string cut_utf8(std::string text, std::size_t bytes) {
  if (text.size() <= bytes) {
    return text;
  }
  std::size_t end = bytes;
  // text[end] is the first byte to be dropped. If it continues a sequence, the cut moves back to
  // the lead byte, which goes too: "aé" (3 bytes) cut to 2 becomes "a".
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
    --end;
  }
  text.resize(end);
  return text;
}

// `stem` + `suffix` + `extension`, the stem shortened so that the whole fits one name.
std::string fit_name(std::string_view stem, std::string_view suffix, std::string_view extension) {
  if (extension.size() > kMaxKeptExtensionBytes) {
    return cut_utf8(fmt::format("{}{}{}", stem, suffix, extension), kMaxOutputNameBytes);
  }
  const std::size_t room = kMaxOutputNameBytes - extension.size();
  std::string head = fmt::format("{}{}", stem, suffix);
  // With a room of 20 bytes and a 4-byte suffix, the stem keeps at most 16.
  if (head.size() > room) {
    // The suffix is what tells colliding names apart: the stem gives way first.
    const std::size_t stem_room = suffix.size() < room ? room - suffix.size() : 0;
    head = cut_utf8(std::string(stem), stem_room) + std::string(suffix);
    head = cut_utf8(std::move(head), room);
  }
  return head + std::string(extension);
}

// Splits at the last dot, so "a.tar.gz" gives "a.tar" and ".gz", while ".hidden" is all stem.
// Joining the halves restores the name.
std::pair<std::string, std::string> split_extension(const std::string& name) {
  const fs::path path(name);
  return {path.stem().native(), path.extension().native()};
}

// One folder or file name made safe to write below the destination.
std::string safe_name(const std::string& name) {
  // Appended to a folder, these would add no level or climb out of it.
  if (name.empty() || name == "." || name == "..") {
    return "_";
  }
  std::string safe = name;
  std::replace(safe.begin(), safe.end(), '\\', '_');
  std::replace(safe.begin(), safe.end(), '/', '_');
  if (safe.size() <= kMaxOutputNameBytes) {
    return safe;
  }
  const auto [stem, extension] = split_extension(safe);
  return fit_name(stem, "", extension);
}

// The path of `source` relative to the longest root that holds it, if any does.
std::optional<std::vector<fs::path>> relative_to_root(const std::vector<fs::path>& source,
                                                      std::span<const fs::path> roots) {
  std::optional<std::vector<fs::path>> best;
  std::size_t best_length = 0;
  for (const fs::path& root : roots) {
    const std::vector<fs::path> prefix = components(root);
    // A root as long as the source would leave no file name. For /music/live/a.wav, the root
    // /music/live wins over /music in either order, leaving just "a.wav".
    if (prefix.empty() || prefix.size() >= source.size() || prefix.size() < best_length) {
      continue;
    }
    // Whole components are compared, so /music does not hold /musical/a.wav.
    if (!std::equal(prefix.begin(), prefix.end(), source.begin())) {
      continue;
    }
    best_length = prefix.size();
    best = std::vector<fs::path>(source.begin() + static_cast<std::ptrdiff_t>(prefix.size()),
                                 source.end());
  }
  return best;
}

// The key is derived from folder and name, so it has to be renewed whenever the name changes.
struct Planned {
  fs::path folder;  // relative to the destination
  std::string name;
  std::string key;
};

// Lowered so that "A.wav" and "a.wav" count as a collision; on a file system that ignores case
// they would be one file.
std::string key_of(const fs::path& folder, const std::string& name) {
  return core::ascii_lower((folder / name).generic_string());
}

}  // namespace

std::string_view enum_name(DestinationLayout layout) {
  return kLayoutNames[static_cast<std::size_t>(layout)];
}

// Returns nothing on success. On an error `out` keeps its old value.
std::optional<core::JsonError> read_json(const core::Json& json, DestinationLayout& out) {
  if (!json.is_string()) {
    return core::invalid_type(json, "a variant name");
  }
  const auto& text = json.get_ref<const std::string&>();
  for (std::size_t i = 0; i < kLayoutNames.size(); ++i) {
    if (text == kLayoutNames[i]) {
      out = static_cast<DestinationLayout>(i);
      return std::nullopt;
    }
  }
  return core::unknown_variant(text, kLayoutNames);
}

// Strict and purely lexical: a folder is not inside itself, "/out/../x" is not inside "/out", and
// symbolic links are not followed.
bool lies_inside(const fs::path& path, const fs::path& folder) {
  const std::vector<fs::path> inner = components(path);
  const std::vector<fs::path> outer = components(folder);
  return inner.size() > outer.size() && std::equal(outer.begin(), outer.end(), inner.begin());
}

std::vector<OutputPathResult> plan_output_paths(std::span<const fs::path> sources,
                                                const fs::path& destination_dir,
                                                DestinationLayout layout,
                                                std::span<const fs::path> music_roots) {
  std::vector<std::optional<Planned>> planned(sources.size());
  std::vector<OutputPathResult> results(sources.size(), OutputPathResult{});
  std::map<std::string, std::size_t> uses;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const std::vector<fs::path> source = components(sources[i]);
    if (source.empty() || !sources[i].has_filename()) {
      results[i] = std::unexpected(
          fmt::format("Source path has no file name: {}", core::path_lossy(sources[i])));
      continue;
    }
    // The bare file name serves the flat layout and also any source that no music root holds.
    std::vector<fs::path> relative{source.back()};
    if (layout == DestinationLayout::KeepFolderStructure) {
      if (auto below = relative_to_root(source, music_roots)) {
        relative = std::move(*below);
      }
    }
    Planned place;
    for (std::size_t part = 0; part + 1 < relative.size(); ++part) {
      place.folder /= safe_name(relative[part].native());
    }
    place.name = safe_name(relative.back().native());
    place.key = key_of(place.folder, place.name);
    // Counted over all sources before any name is settled, so every member of a colliding group
    // gets a suffix, including the first.
    ++uses[place.key];
    planned[i] = std::move(place);
  }

  // Names nobody shares stay as they are; the others are handed out in source path order.
  std::set<std::string> taken;
  std::vector<std::size_t> colliding;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (!planned[i]) {
      continue;
    }
    // All unshared keys are reserved before the first suffix is tried, so a generated "a (x).wav"
    // cannot displace a source really called that.
    if (uses[planned[i]->key] == 1) {
      taken.insert(planned[i]->key);
    } else {
      colliding.push_back(i);
    }
  }
  // The index breaks ties when the same path is listed twice.
  std::sort(colliding.begin(), colliding.end(), [&](std::size_t a, std::size_t b) {
    return std::pair(sources[a].native(), a) < std::pair(sources[b].native(), b);
  });
  for (const std::size_t i : colliding) {
    Planned& place = *planned[i];
    // Empty for a bare file name or a file directly under the root; such names are told apart by
    // number alone.
    const std::string parent = sources[i].lexically_normal().parent_path().filename().native();
    const std::string label = parent.empty() ? std::string() : " (" + safe_name(parent) + ")";
    const auto [stem, extension] = split_extension(place.name);
    // In the flat layout, /m/A/01.wav and /m/B/01.wav become "01 (A).wav" and "01 (B).wav". A
    // second file from a folder named A becomes "01 (A) 2.wav". Without a label the numbers start
    // at 2 as well, hence the added 1.
    for (std::size_t number = 1;; ++number) {
      std::string suffix = label;
      if (number > 1 || label.empty()) {
        suffix += fmt::format(" {}", number + (label.empty() ? 1 : 0));
      }
      std::string name = fit_name(stem, suffix, extension);
      std::string key = key_of(place.folder, name);
      // The insertion both tests the key and reserves it for the names that follow.
      if (taken.insert(key).second) {
        place.name = std::move(name);
        place.key = std::move(key);
        break;
      }
    }
  }

  // Checked on the final names, since a suffix may have lengthened the path.
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (!planned[i]) {
      continue;
    }
    fs::path destination = destination_dir / planned[i]->folder / planned[i]->name;
    if (destination.native().size() > kMaxOutputPathBytes) {
      results[i] = std::unexpected(
          fmt::format("Destination path is too long: {}", core::path_lossy(destination)));
    } else if (!lies_inside(destination, destination_dir)) {
      results[i] = std::unexpected(fmt::format("Destination path lies outside the folder {}: {}",
                                               core::path_lossy(destination_dir),
                                               core::path_lossy(destination)));
    } else {
      results[i] = std::move(destination);
    }
  }
  return results;
}

}  // namespace lumetra::backend
