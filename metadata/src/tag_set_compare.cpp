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
  // The two names count only within the MP4 family; an item of the same name in another family is
  // still compared.
  return item.family == TagFamily::Mp4Item &&
         (item.name == "\xC2\xA9too" || item.name == "----:com.apple.iTunes:iTunSMPB");
}

// A family that the output does not carry takes its source items out of the comparison, so they
// are not reported as missing.
bool carries(const media::TagItems& items, TagFamily family) {
  return std::ranges::find(items.carried, family) != items.carried.end();
}

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) {
    // The separator goes in front of a name once text holds something: "a" and "b" give "a, b".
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
  // Source items that take part, and which of them an identical output item matched.
  std::vector<const TagItem*> compared;
  for (const TagItem& item : source.items) {
    // Pictures are compared by their digests in the summary (compare_metadata).
    if (carries(output, item.family) && !describes_the_encoding(item) && !item.picture) {
      compared.push_back(&item);
    }
  }
  // This comes before the look at output.unreadable: with nothing to compare, an unreadable output
  // does not fail the check, and the source warnings gathered so far are kept.
  if (compared.empty()) {
    return check;
  }
  if (!output.unreadable.empty()) {
    for (const std::string& reason : output.unreadable) {
      check.warnings.push_back("Output tags could not be read item by item (" + reason + ")");
    }
    check.status = core::CheckStatus::Failed;
    return check;
  }
  // One flag per output item, so that an output item answers for one source item: two equal source
  // items need two equal output items.
  std::vector<bool> used(output.items.size(), false);
  std::vector<bool> matched(compared.size(), false);
  // Claims the first free output item of the same family and name. With same_bytes false its bytes
  // may differ.
  const auto take = [&](const TagItem& item, bool same_bytes) {
    for (std::size_t i = 0; i < output.items.size(); ++i) {
      const TagItem& out = output.items[i];
      if (!used[i] && out.family == item.family && out.name == item.name &&
          (!same_bytes || out.bytes == item.bytes)) {
        used[i] = true;
        return true;
      }
    }
    return false;
  };
  // First every identical pair, so that of several items of one name the changed one is named.
  for (std::size_t k = 0; k < compared.size(); ++k) {
    if (!media::leaves_output(compared[k]->stale, neutralize_replaygain)) {
      matched[k] = take(*compared[k], true);
    }
  }
  std::vector<std::string> overview;
  std::vector<std::string> replaygain;
  for (std::size_t k = 0; k < compared.size(); ++k) {
    const TagItem& item = *compared[k];
    // An item that should be gone is looked for by name whatever its bytes: finding it is a
    // warning, its absence is noted below for the two kinds that have a note.
    if (media::leaves_output(item.stale, neutralize_replaygain)) {
      if (take(item, false)) {
        check.warnings.push_back("Stale tag left in the output: " + item.name);
        check.status = worse_check_status(check.status, core::CheckStatus::PassedWithWarnings);
      } else if (item.stale == StaleTag::SeratoOverview) {
        overview.push_back(item.name);
      } else if (item.stale == StaleTag::ReplayGain) {
        replaygain.push_back(item.name);
      }
      continue;
    }
    if (matched[k]) {
      continue;
    }
    // The claim holds here too: if A=x and A=y face a lone A=z, the first is reported as changed
    // and the second as missing. Output items left unclaimed are not reported.
    check.warnings.push_back(
        (take(item, false) ? "Tag changed in the output: " : "Tag missing from the output: ") +
        item.name);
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

// Ranks the values explicitly, so the result does not depend on their order in the enum. A warning
// found after a failure therefore cannot lower the status.
core::CheckStatus worse_check_status(core::CheckStatus a, core::CheckStatus b) {
  const auto rank = [](core::CheckStatus s) {
    return s == core::CheckStatus::Failed ? 2 : s == core::CheckStatus::PassedWithWarnings ? 1 : 0;
  };
  return rank(a) >= rank(b) ? a : b;
}

// The source is read first, and a failure there returns at once with a warning, since there is
// nothing to compare with. If both files fail to read, only the source is reported.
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
