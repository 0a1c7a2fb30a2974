// compare_tag_sets: did every tag item of the source reach the output unchanged?
#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "media-io/tag_items.hpp"
#include "metadata/metadata.hpp"

namespace lumetra::metadata {
namespace {

using media::StaleTag;
using media::TagFamily;
using media::TagItem;

// Items that describe the output's own encoding, written anew by the encoder: the MP4 encoding
// tool and the iTunes gapless information of the new stream.
bool describes_the_encoding(const TagItem& item) {
  return item.family == TagFamily::Mp4Item &&
         (item.name == "\xC2\xA9too" || item.name == "----:com.apple.iTunes:iTunSMPB");
}

bool carries(const media::TagItems& items, TagFamily family) {
  return std::ranges::find(items.carried, family) != items.carried.end();
}

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) {
    text += (text.empty() ? "" : ", ") + name;
  }
  return text;
}

TagSetCheck compare_items(const media::TagItems& source, const media::TagItems& output,
                          bool neutralize_replaygain) {
  TagSetCheck check;
  for (const std::string& reason : source.unreadable) {
    check.warnings.push_back("Source tags could not be checked item by item (" + reason + ")");
    check.status = worse_check_status(check.status, core::CheckStatus::PassedWithWarnings);
  }
  std::vector<bool> used(output.items.size(), false);
  std::vector<std::string> overview;
  std::vector<std::string> replaygain;
  bool output_unreadable_reported = false;
  for (const TagItem& item : source.items) {
    // Pictures are compared by their digests in the summary (compare_metadata).
    if (!carries(output, item.family) || describes_the_encoding(item) || item.picture) {
      continue;
    }
    if (!output.unreadable.empty()) {
      if (!output_unreadable_reported) {
        for (const std::string& reason : output.unreadable) {
          check.warnings.push_back("Output tags could not be read item by item (" + reason + ")");
        }
        output_unreadable_reported = true;
      }
      check.status = core::CheckStatus::Failed;
      continue;
    }
    const auto same_name = [&](std::size_t i) {
      return !used[i] && output.items[i].family == item.family && output.items[i].name == item.name;
    };
    if (media::leaves_output(item.stale, neutralize_replaygain)) {
      bool left = false;
      for (std::size_t i = 0; i < output.items.size() && !left; ++i) {
        if (same_name(i)) {
          used[i] = true;
          left = true;
        }
      }
      if (left) {
        check.warnings.push_back("Stale tag left in the output: " + item.name);
        check.status = worse_check_status(check.status, core::CheckStatus::PassedWithWarnings);
      } else if (item.stale == StaleTag::SeratoOverview) {
        overview.push_back(item.name);
      } else if (item.stale == StaleTag::ReplayGain) {
        replaygain.push_back(item.name);
      }
      continue;
    }
    std::optional<std::size_t> renamed;
    bool found = false;
    for (std::size_t i = 0; i < output.items.size() && !found; ++i) {
      if (!same_name(i)) {
        continue;
      }
      if (output.items[i].bytes == item.bytes) {
        used[i] = true;
        found = true;
      } else if (!renamed) {
        renamed = i;
      }
    }
    if (found) {
      continue;
    }
    if (renamed) {
      used[*renamed] = true;
      check.warnings.push_back("Tag changed in the output: " + item.name);
    } else {
      check.warnings.push_back("Tag missing from the output: " + item.name);
    }
    check.status = core::CheckStatus::Failed;
  }
  if (!overview.empty()) {
    check.notes.emplace_back(
        "Removed stale Serato overview (it pictured the track at its old level)");
  }
  if (!replaygain.empty()) {
    check.notes.push_back(fmt::format("Removed stale ReplayGain tags ({})", joined(replaygain)));
  }
  return check;
}

}  // namespace

core::CheckStatus worse_check_status(core::CheckStatus a, core::CheckStatus b) {
  const auto rank = [](core::CheckStatus s) {
    return s == core::CheckStatus::Failed ? 2 : s == core::CheckStatus::PassedWithWarnings ? 1 : 0;
  };
  return rank(a) >= rank(b) ? a : b;
}

TagSetCheck compare_tag_sets(const std::filesystem::path& source,
                             const std::filesystem::path& output, bool neutralize_replaygain) {
  const auto source_items = media::read_tag_items(source);
  if (!source_items) {
    return {.status = core::CheckStatus::PassedWithWarnings,
            .warnings = {"Source tags could not be checked item by item (" +
                         source_items.error().message() + ")"},
            .notes = {}};
  }
  const auto output_items = media::read_tag_items(output);
  if (!output_items) {
    return {.status = core::CheckStatus::Failed,
            .warnings = {"Output tags could not be read item by item (" +
                         output_items.error().message() + ")"},
            .notes = {}};
  }
  return compare_items(*source_items, *output_items, neutralize_replaygain);
}

}  // namespace lumetra::metadata
