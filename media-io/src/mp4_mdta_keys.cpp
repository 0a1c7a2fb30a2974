// The source's QuickTime "mdta" metadata: its keys box, and the meta box copied to the output.
#include <string>

#include "audio-core/text.hpp"
#include "media-io/mp4_meta.hpp"
#include "mp4_box_bytes.hpp"

namespace lumetra::media {
namespace {

using namespace mp4;

// Calls `visit(index, entry, name)` for each entry of an mdta "keys" box; indices from 1, the
// entry as it is stored (size, namespace, name), the name decoded lossily.
std::expected<void, MediaIoError> for_each_mdta_key(
    ConstBytes bytes, const Mp4Box& keys,
    const std::function<void(std::uint32_t, ConstBytes, const std::string&)>& visit) {
  const std::size_t payload = keys.payload_start();
  // 4 bytes of version and flags and the 4-byte entry count come before the entries.
  if (keys.end - payload < 8) {
    return failure("Truncated MP4 mdta keys box");
  }
  const std::uint32_t count = read_be32(bytes, payload + 4);
  std::size_t at = payload + 8;
  // An entry takes at least 8 bytes, so 40 bytes can hold at most 5. This bounds the loop before
  // it starts.
  if (count > (keys.end - at) / 8) {
    return failure("Malformed MP4 mdta keys entry count exceeds box bounds");
  }
  for (std::uint32_t index = 1; index <= count; ++index) {
    // Still needed after the count check, since earlier entries may be longer than the minimum and
    // use up the room.
    if (keys.end - at < 4) {
      return failure("Malformed MP4 mdta key entry truncated");
    }
    const std::uint32_t size = read_be32(bytes, at);
    // The size includes its own 4 bytes and the 4 of the namespace, so 11 means a 3-byte name. The
    // minimum also keeps the loop moving and the name's subspan in range.
    if (size < 8) {
      return failure("Malformed MP4 mdta key entry size");
    }
    if (size > keys.end - at) {
      return failure("Malformed MP4 mdta key entry truncated");
    }
    const ConstBytes entry = bytes.subspan(at, size);
    const ConstBytes name = entry.subspan(8);
    // Called before later entries are checked, so after an error the visitor may have seen part of
    // the list.
    visit(index, entry,
          core::utf8_lossy({reinterpret_cast<const char*>(name.data()), name.size()}));
    at += size;
  }
  return {};
}

bool is_encoder_key(const std::string& name) {
  return name == "encoder" || name == "com.apple.quicktime.encoder";
}

}  // namespace

// Picks one mdta meta box, decides from its key names whether it is worth keeping, then copies it
// whole or rebuilds it without ReplayGain. The result is empty, not an error, when there is no
// such box, it has no keys, or only encoder and dropped ReplayGain names are left.
std::expected<std::optional<std::vector<std::byte>>, MediaIoError> extract_mdta_user_meta_box(
    std::span<const std::byte> source_moov, bool neutralize_replaygain) {
  const auto moov = parse_moov(source_moov);
  if (!moov) {
    return std::unexpected(moov.error());
  }
  // A meta with no readable handler counts as not mdta.
  const auto is_mdta = [&](const Mp4Box& meta) -> std::expected<bool, MediaIoError> {
    const auto handler = meta_handler_type(source_moov, meta);
    if (!handler) {
      return std::unexpected(handler.error());
    }
    return *handler == kMdta;
  };

  std::optional<Mp4Box> chosen;
  const auto moov_meta = find_slice_child_box(source_moov, moov->payload(), kMeta);
  if (!moov_meta) {
    return std::unexpected(moov_meta.error());
  }
  if (*moov_meta) {
    // The range is not used; the call checks the box first so that a short one fails with this
    // message.
    if (auto children = meta_children(source_moov, **moov_meta, "Truncated MP4 moov/meta fullbox");
        !children) {
      return std::unexpected(children.error());
    }
    const auto mdta = is_mdta(**moov_meta);
    if (!mdta) {
      return std::unexpected(mdta.error());
    }
    if (*mdta) {
      chosen = **moov_meta;
    }
  }
  // A meta directly in the moov takes precedence; udta is searched only if that one is absent or
  // has another handler.
  if (!chosen) {
    const auto udta = find_slice_child_box(source_moov, moov->payload(), kUdta);
    if (!udta) {
      return std::unexpected(udta.error());
    }
    if (*udta) {
      std::optional<MediaIoError> error;
      const auto walked = for_each_child(source_moov, (*udta)->payload(), [&](const Mp4Box& box) {
        if (box.type != kMeta) {
          return true;
        }
        const auto mdta = is_mdta(box);
        if (!mdta) {
          error = mdta.error();
          return false;
        }
        if (*mdta) {
          chosen = box;
        }
        // Goes on past metas with other handlers, as udta may hold several, and stops at the first
        // mdta one.
        return !*mdta;
      });
      if (!walked) {
        return std::unexpected(walked.error());
      }
      if (error) {
        return std::unexpected(*error);
      }
    }
  }
  if (!chosen) {
    return std::nullopt;
  }

  const auto children = meta_children(source_moov, *chosen, "Truncated MP4 meta fullbox");
  if (!children) {
    return std::unexpected(children.error());
  }
  std::optional<Mp4Box> hdlr;
  std::optional<Mp4Box> keys;
  std::optional<Mp4Box> ilst;
  const auto walked = for_each_child(source_moov, *children, [&](const Mp4Box& box) {
    std::optional<Mp4Box>* slot = box.type == kHdlr   ? &hdlr
                                  : box.type == kKeys ? &keys
                                  : box.type == kIlst ? &ilst
                                                      : nullptr;
    // The first box of each type wins; later ones are ignored.
    if (slot != nullptr && !*slot) {
      *slot = box;
    }
    return true;
  });
  if (!walked) {
    return std::unexpected(walked.error());
  }
  if (!keys) {
    return std::nullopt;
  }

  bool meaningful = false;
  bool replaygain = false;
  if (auto read = for_each_mdta_key(source_moov, *keys,
                                    [&](std::uint32_t, ConstBytes, const std::string& name) {
                                      const bool is_replaygain =
                                          neutralize_replaygain && is_replaygain_text(name);
                                      replaygain = replaygain || is_replaygain;
                                      // An encoder name alone does not justify a copy, but the
                                      // encoder key is kept when another key does.
                                      meaningful =
                                          meaningful || (!is_replaygain && !is_encoder_key(name));
                                    });
      !read) {
    return std::unexpected(read.error());
  }
  if (!meaningful) {
    return std::nullopt;
  }
  // Nothing to remove, so the box is copied as stored, including children other than the three
  // looked up above.
  if (!replaygain) {
    const ConstBytes whole = box_bytes(source_moov, *chosen);
    return Bytes(whole.begin(), whole.end());
  }

  // Rebuild without the ReplayGain keys, renumbering the rest from 1.
  Bytes keys_payload(8, std::byte{0});
  std::vector<std::uint32_t> new_index(1, 0);  // by old index; 0 = dropped
  std::uint32_t kept = 0;
  if (auto read = for_each_mdta_key(source_moov, *keys,
                                    [&](std::uint32_t, ConstBytes entry, const std::string& name) {
                                      // The neutralize flag needs no test here: `replaygain` is
                                      // set only when it is on, and without it the function has
                                      // already returned.
                                      if (is_replaygain_text(name)) {
                                        // Each entry pushes one value, dropped or not, so a
                                        // position in the table equals the old index. Keys title,
                                        // replaygain_track_gain, artist give {0, 1, 0, 2}.
                                        new_index.push_back(0);
                                        return;
                                      }
                                      new_index.push_back(++kept);
                                      append(keys_payload, entry);
                                    });
      !read) {
    return std::unexpected(read.error());
  }
  // Fills in the count, known only now, over the zeros reserved at the start of the payload.
  put_be32(keys_payload, 4, kept);
  const auto new_keys = wrap_box32(kKeys, keys_payload);
  if (!new_keys) {
    return std::unexpected(new_keys.error());
  }

  Bytes meta_payload;
  // Keeps the version and flags of the old meta; meta_children has already made sure these 4 bytes
  // exist.
  append(meta_payload, source_moov.subspan(chosen->payload_start(), 4));
  // A size field of 0 would make the handler claim the keys and items appended after it.
  if (hdlr && !hdlr->runs_to_end) {
    append(meta_payload, box_bytes(source_moov, *hdlr));
  }
  append(meta_payload, *new_keys);
  if (ilst) {
    ItemCollector items;
    std::optional<MediaIoError> error;
    const auto items_walked = for_each_child(source_moov, ilst->payload(), [&](const Mp4Box& item) {
      // An item's type is the number of its key. Zero, numbers beyond the table and dropped keys
      // are skipped, and the bound is tested before the table is read.
      if (item.type == 0 || item.type >= new_index.size() || new_index[item.type] == 0) {
        return true;
      }
      // With the table {0, 1, 0, 2}, the item of key 3 is stored as 2. Passing a new type makes
      // the collector copy the item, so the source stays unchanged.
      if (auto added = items.add(source_moov, item, new_index[item.type]); !added) {
        error = added.error();
        return false;
      }
      return true;
    });
    if (!items_walked) {
      return std::unexpected(items_walked.error());
    }
    if (error) {
      return std::unexpected(*error);
    }
    const auto new_ilst = build_ilst_box(items.items());
    if (!new_ilst) {
      return std::unexpected(new_ilst.error());
    }
    append(meta_payload, *new_ilst);
  }
  // Gives the rebuilt box a fresh 32-bit header, whatever form the old one had.
  return wrap_box32(kMeta, meta_payload);
}

}  // namespace lumetra::media
