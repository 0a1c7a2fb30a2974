// Merging the source's custom iTunes items into the item list ("ilst") of the output's moov.
#include <string>
#include <unordered_set>
#include <utility>

#include "audio-core/text.hpp"
#include "media-io/mp4_meta.hpp"
#include "media-io/tag_items.hpp"
#include "mp4_box_bytes.hpp"

namespace lumetra::media {
namespace {

using namespace mp4;

// Hashes a freeform key by both of its strings, so that the set of output keys can tell items
// apart that share the "----" type. Whatever fields key equality compares, two equal keys must
// hash alike, so a change to that equality has to be matched here.
struct FreeformKeyHash {
  std::size_t operator()(const Mp4FreeformKey& key) const {
    const std::size_t a = std::hash<std::string>{}(key.mean);
    const std::size_t b = std::hash<std::string>{}(key.name);
    // The mix is deliberately lopsided: a plain a ^ b would give 0 whenever mean and name are the
    // same text, and the same hash when the two are swapped.
    return a ^ (b + 0x9E3779B97F4A7C15ull + (a << 6) + (a >> 2));
  }
};

// A freeform item no output keeps: Serato's stored auto-gain and overview (stale once the level
// changed; Serato writes them again on analysis), and ReplayGain when neutralising.
bool dropped_from_output(const Mp4FreeformKey& key, bool neutralize_replaygain) {
  return leaves_output(stale_mp4_freeform(key.mean, key.name), neutralize_replaygain);
}

// A new iTunes meta box around `ilst`: full-box bytes, "mdir" handler, item list.
std::expected<Bytes, MediaIoError> build_mdir_meta_box(ConstBytes ilst) {
  // The four zero bytes are the version and flags that meta_children skips when it looks for the
  // children. Without them a later lookup would start inside the handler box.
  Bytes payload(4, std::byte{0});
  const auto hdlr = build_mdir_hdlr_box();
  append(payload, hdlr);
  append(payload, ilst);
  return wrap_box32(kMeta, payload);
}

}  // namespace

// Reads the pair that identifies a freeform item by walking all its children. Other children, such
// as the value, are passed over. A missing mean or name leaves that field at its default instead
// of failing, and if one is repeated the last wins.
std::expected<Mp4FreeformKey, MediaIoError> parse_freeform_mean_and_name(
    std::span<const std::byte> bytes, const Mp4Box& item) {
  Mp4FreeformKey key;
  const auto walked = for_each_child(bytes, item.payload(), [&](const Mp4Box& child) {
    if (child.type == kMean) {
      key.mean = parse_fullbox_text(slice(bytes, child.payload()));
    } else if (child.type == kName) {
      key.name = parse_fullbox_text(slice(bytes, child.payload()));
    }
    return true;
  });
  if (!walked) {
    return std::unexpected(walked.error());
  }
  return key;
}

// Matches the word anywhere and in any letter case, so "REPLAYGAIN_TRACK_GAIN" counts.
bool is_replaygain_text(std::string_view text) {
  return core::ascii_lower(text).find("replaygain") != std::string::npos;
}

namespace {

// iTunes' statement of an AAC track's priming, padding and length: a fact of one encoding,
// never carried from a source to an output that was encoded again.
bool is_itunes_gapless_key(const Mp4FreeformKey& key) {
  return key.mean == "com.apple.iTunes" && key.name == "iTunSMPB";
}

// merge_udta_ilst_into_moov, with the source's iTunSMPB copied (`source_timeline`) and the
// output's own dropped, or neither.
std::expected<std::vector<std::byte>, MediaIoError> merge_items(
    std::span<const std::byte> source_moov, std::span<const std::byte> output_moov,
    bool neutralize_replaygain, bool source_timeline) {
  const auto moov = parse_moov(output_moov);
  if (!moov) {
    return std::unexpected(moov.error());
  }
  // Each insertion below ends by rewriting the moov's size field, which needs the plain 32-bit
  // form. The test comes before any merging, so another header form is refused even when there
  // would be nothing to change.
  if (!moov->has_plain_header()) {
    return failure("Unsupported 64-bit or open-ended MP4 moov box");
  }
  const ConstBytes out = output_moov.first(moov->end);

  // Where the output keeps its items.
  auto udta = find_slice_child_box(out, moov->payload(), kUdta);
  if (!udta) {
    return std::unexpected(udta.error());
  }
  // Both start as a successful "not found", so they can be dereferenced and tested below even when
  // their parent is absent. Each level is searched only once its parent is found: an ilst implies
  // a meta, and a meta implies a udta.
  std::expected<std::optional<Mp4Box>, MediaIoError> meta = std::nullopt;
  std::expected<std::optional<Mp4Box>, MediaIoError> ilst = std::nullopt;
  if (*udta) {
    meta = find_slice_child_box(out, (*udta)->payload(), kMeta);
    if (!meta) {
      return std::unexpected(meta.error());
    }
  }
  if (*meta) {
    const auto children = meta_children(out, **meta, "Truncated destination MP4 udta/meta fullbox");
    if (!children) {
      return std::unexpected(children.error());
    }
    ilst = find_slice_child_box(out, *children, kIlst);
    if (!ilst) {
      return std::unexpected(ilst.error());
    }
  }

  // The output's own items: kept (bar ReplayGain when neutralising) and noted.
  ItemCollector items;
  // Ordinary items are told apart by box type alone. Freeform items all share one type, so they
  // are compared by mean and name instead.
  std::unordered_set<Mp4FourCc> output_types;
  std::unordered_set<Mp4FreeformKey, FreeformKeyHash> output_keys;
  bool dropped = false;
  // The visitor can only return a bool, so its failures leave through this variable. Stopping
  // early is no walk error in itself, which is why each walk is followed by two checks.
  std::optional<MediaIoError> error;
  if (*ilst) {
    const auto walked = for_each_child(out, (*ilst)->payload(), [&](const Mp4Box& item) {
      if (item.type == kFreeform) {
        auto key = parse_freeform_mean_and_name(out, item);
        if (!key) {
          error = key.error();
          return false;
        }
        // A dropped item is left out of output_keys as well as the new list. That is what lets the
        // source's iTunSMPB take the place of the output's own when source_timeline is set.
        if (dropped_from_output(*key, neutralize_replaygain) ||
            (source_timeline && is_itunes_gapless_key(*key))) {
          dropped = true;
          return true;
        }
        output_keys.insert(std::move(*key));
      } else {
        output_types.insert(item.type);
      }
      if (auto added = items.add(out, item); !added) {
        error = added.error();
        return false;
      }
      return true;
    });
    if (!walked) {
      return std::unexpected(walked.error());
    }
    if (error) {
      return std::unexpected(*error);
    }
  }

  // The source's items that the output lacks.
  bool copied = false;
  // The source is only read and never resized, so its headers get no plain-header check.
  const auto source = parse_moov(source_moov);
  if (!source) {
    return std::unexpected(source.error());
  }
  const auto source_udta = find_slice_child_box(source_moov, source->payload(), kUdta);
  if (!source_udta) {
    return std::unexpected(source_udta.error());
  }
  if (*source_udta) {
    const auto source_meta = find_slice_child_box(source_moov, (*source_udta)->payload(), kMeta);
    if (!source_meta) {
      return std::unexpected(source_meta.error());
    }
    if (*source_meta) {
      const auto handler = meta_handler_type(source_moov, **source_meta);
      if (!handler) {
        return std::unexpected(handler.error());
      }
      // In an mdta meta box the item types are indexes into that box's own keys table, so they
      // would mean nothing in the output's list.
      if (*handler != kMdta) {
        const auto children =
            meta_children(source_moov, **source_meta, "Truncated MP4 meta fullbox");
        if (!children) {
          return std::unexpected(children.error());
        }
        const auto source_ilst = find_slice_child_box(source_moov, *children, kIlst);
        if (!source_ilst) {
          return std::unexpected(source_ilst.error());
        }
        if (*source_ilst) {
          const auto walked =
              for_each_child(source_moov, (*source_ilst)->payload(), [&](const Mp4Box& item) {
                // Cover art and the encoding tool are never taken from the source, even when the
                // output has none.
                if (item.type == kCover || item.type == kEncodingTool) {
                  return true;
                }
                if (item.type == kFreeform) {
                  auto key = parse_freeform_mean_and_name(source_moov, item);
                  if (!key) {
                    error = key.error();
                    return false;
                  }
                  // The output wins over a source item with the same key. Copied items are not
                  // added to either set, so if the source repeats an item that the output lacks,
                  // each repeat is carried over.
                  if (dropped_from_output(*key, neutralize_replaygain) ||
                      output_keys.contains(*key) ||
                      (!source_timeline && is_itunes_gapless_key(*key))) {
                    return true;
                  }
                } else if (output_types.contains(item.type)) {
                  return true;
                }
                if (auto added = items.add(source_moov, item); !added) {
                  error = added.error();
                  return false;
                }
                copied = true;
                return true;
              });
          if (!walked) {
            return std::unexpected(walked.error());
          }
          if (error) {
            return std::unexpected(*error);
          }
        }
      }
    }
  }

  // With nothing added or removed the moov is returned byte for byte. A drop alone still needs a
  // rebuild: three output items with one dropped give a new list of two.
  if (!copied && !dropped) {
    return Bytes(out.begin(), out.end());
  }
  const auto new_ilst = build_ilst_box(items.items());
  if (!new_ilst) {
    return std::unexpected(new_ilst.error());
  }

  // Put the new list where the output's hierarchy allows.
  Bytes result;
  // The box positions found in `out` stay right in `result`, because every parent's header lies
  // before the splice point. Replacing a 100-byte ilst by one of 140 bytes makes meta, udta and
  // moov each 40 bytes larger.
  if (*udta && *meta && *ilst) {
    if (!(*udta)->has_plain_header() || !(*meta)->has_plain_header()) {
      return failure("Unsupported 64-bit or open-ended MP4 metadata parent box");
    }
    const std::size_t old_length = (*ilst)->end - (*ilst)->start;
    result = splice(out, (*ilst)->start, (*ilst)->end, *new_ilst);
    if (auto resized =
            resize_parents(result, {**meta, **udta, *moov}, old_length, new_ilst->size());
        !resized) {
      return std::unexpected(resized.error());
    }
  } else if (*udta && *meta) {
    if (!(*udta)->has_plain_header() || !(*meta)->has_plain_header()) {
      return failure("Unsupported 64-bit or open-ended MP4 udta/meta box");
    }
    // Equal start and end make this a pure insertion, as the last child of meta; the old length is
    // therefore 0.
    result = splice(out, (*meta)->end, (*meta)->end, *new_ilst);
    if (auto resized = resize_parents(result, {**meta, **udta, *moov}, 0, new_ilst->size());
        !resized) {
      return std::unexpected(resized.error());
    }
  } else if (*udta) {
    if (!(*udta)->has_plain_header()) {
      return failure("Unsupported 64-bit or open-ended MP4 udta box");
    }
    const auto new_meta = build_mdir_meta_box(*new_ilst);
    if (!new_meta) {
      return std::unexpected(new_meta.error());
    }
    // The meta box is new and already has its right size, so only udta and moov need to grow.
    result = splice(out, (*udta)->end, (*udta)->end, *new_meta);
    if (auto resized = resize_parents(result, {**udta, *moov}, 0, new_meta->size()); !resized) {
      return std::unexpected(resized.error());
    }
  } else if (!*meta && !*ilst) {
    const auto new_meta = build_mdir_meta_box(*new_ilst);
    if (!new_meta) {
      return std::unexpected(new_meta.error());
    }
    const auto new_udta = wrap_box32(kUdta, *new_meta);
    if (!new_udta) {
      return std::unexpected(new_udta.error());
    }
    result = splice(out, moov->end, moov->end, *new_udta);
    if (auto resized = resize_parents(result, {*moov}, 0, new_udta->size()); !resized) {
      return std::unexpected(resized.error());
    }
  } else {
    return failure("Invalid destination MP4 metadata hierarchy");
  }
  return result;
}

}  // namespace

// Returns the output's moov with the source's missing items added; on a clash the output's item
// stays. Chunk offset tables are copied unchanged although the moov may change length, so media
// data stored after it needs its offsets shifted by the difference.
std::expected<std::vector<std::byte>, MediaIoError> merge_udta_ilst_into_moov(
    std::span<const std::byte> source_moov, std::span<const std::byte> output_moov,
    bool neutralize_replaygain) {
  return merge_items(source_moov, output_moov, neutralize_replaygain, false);
}

// Sets the iTunSMPB item by wrapping `text` in a small made-up source moov and merging that, which
// reuses the placement and resizing of merge_items. An existing iTunSMPB is replaced, not
// duplicated.
std::expected<std::vector<std::byte>, MediaIoError> set_itunes_gapless_item(
    std::span<const std::byte> output_moov, std::string_view text) {
  // Mean and name carry four full-box bytes before their text, which has no terminating zero: here
  // 4 + 16 = 20 bytes of payload.
  Bytes mean(4, std::byte{0});
  append(mean, std::as_bytes(std::span(std::string_view("com.apple.iTunes"))));
  Bytes name(4, std::byte{0});
  append(name, std::as_bytes(std::span(std::string_view("iTunSMPB"))));
  Bytes data;
  append_be32(data, 1);  // UTF-8 text
  append_be32(data, 0);  // no locale
  append(data, std::as_bytes(std::span(text)));
  Bytes item;
  // The children are written in the customary order of mean, name, data. Pointers in the pairs
  // avoid copying the buffers.
  for (const auto& [type, payload] :
       {std::pair{kMean, &mean}, std::pair{kName, &name}, std::pair{mp4_fourcc("data"), &data}}) {
    const auto box = wrap_box32(type, *payload);
    if (!box) {
      return std::unexpected(box.error());
    }
    append(item, *box);
  }
  // A moov whose only content is the item, in the place merge_items takes items from.
  const auto freeform = wrap_box32(kFreeform, item);
  if (!freeform) {
    return std::unexpected(freeform.error());
  }
  // Boxes are wrapped from the inside out, since each size field needs the finished length of its
  // content.
  const auto ilst = wrap_box32(kIlst, *freeform);
  if (!ilst) {
    return std::unexpected(ilst.error());
  }
  const auto meta = build_mdir_meta_box(*ilst);
  if (!meta) {
    return std::unexpected(meta.error());
  }
  const auto udta = wrap_box32(kUdta, *meta);
  if (!udta) {
    return std::unexpected(udta.error());
  }
  const auto moov = wrap_box32(kMoov, *udta);
  if (!moov) {
    return std::unexpected(moov.error());
  }
  // The final true is essential: with false, merge_items would skip the iTunSMPB built here and
  // keep the output's own. ReplayGain items are left alone.
  return merge_items(*moov, output_moov, false, true);
}

}  // namespace lumetra::media
