// The AAC-LC raw data block walker: reads every syntax element of an access unit far enough
// to know where each channel stream's `global_gain` lies and where the block ends.
#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "aac_codebooks.hpp"
#include "media-io/aac_gain.hpp"

namespace lumetra::media {
namespace {

using aac::aac_codebook;
using aac::AacCodeword;

std::unexpected<MediaIoError> refuse(std::string message) {
  return std::unexpected(MediaIoError::unsupported(std::move(message)));
}

// Bit reader over one access unit, most significant bit first. A read past the end yields
// zeros and marks the reader overrun; the walker checks that mark where it decides.
class BitReader {
 public:
  explicit BitReader(std::span<const std::byte> bytes)
      : bytes_(bytes), size_bits_(bytes.size() * 8) {}

  // The next `count` (at most 24) bits without moving on; zeros past the end.
  std::uint32_t peek(unsigned count) const {
    std::uint32_t window = 0;
    const std::size_t first = position_ / 8;
    if (first + 4 <= bytes_.size()) {
      const std::byte* at = bytes_.data() + first;
      window = (std::to_integer<std::uint32_t>(at[0]) << 24) |
               (std::to_integer<std::uint32_t>(at[1]) << 16) |
               (std::to_integer<std::uint32_t>(at[2]) << 8) | std::to_integer<std::uint32_t>(at[3]);
    } else {
      for (std::size_t i = 0; i < 4; ++i) {
        window <<= 8;
        if (first + i < bytes_.size()) {
          window |= std::to_integer<std::uint32_t>(bytes_[first + i]);
        }
      }
    }
    // The window holds 32 bits from the byte of `position_`, of which up to 7 are already used, so
    // at least 25 are left. At position 13 it starts at byte 1 and is shifted left by 5; the right
    // shift leaves the next `count` bits. `count` must not be 0, since a shift by 32 is undefined;
    // read() catches that case.
    return (window << (position_ % 8)) >> (32 - count);
  }
  std::uint32_t read(unsigned count) {
    if (count == 0) {
      return 0;
    }
    const std::uint32_t value = peek(count);
    skip(count);
    return value;
  }
  std::uint32_t bit() { return read(1); }
  // Moves on `count` bits; past the end the reader stops there and is marked overrun.
  [[gnu::always_inline]] void skip(std::size_t count) {
    if (count > size_bits_ - std::min(position_, size_bits_)) {
      overrun_ = true;
      position_ = size_bits_;
      return;
    }
    position_ += count;
  }
  void byte_align() { skip((8 - position_ % 8) % 8); }
  std::size_t position() const { return position_; }
  std::size_t size_bits() const { return size_bits_; }
  bool overrun() const { return overrun_; }

 private:
  std::span<const std::byte> bytes_;
  std::size_t size_bits_;
  std::size_t position_ = 0;
  // Once set it is not cleared, so a caller may do several reads and test the mark afterwards.
  bool overrun_ = false;
};

// A Huffman decoder per codebook, built from the checked-in table on first use: a table of
// the next kFastBits bits gives every shorter codeword at once, and the tree below it the rest.
// Tree node children: >= 0 the next node, < 0 a leaf holding -(index + 1).
constexpr unsigned kFastBits = 10;

// Node 0 is the root. Since the root is no node's child, a child of 0 can mean an unset branch.
struct HuffmanTree {
  std::vector<std::array<int, 2>> nodes;
  struct Fast {
    int value = 0;  // >= 0 a codeword index; < 0 the tree node -value after kFastBits
    std::uint8_t bits = 0;
  };
  std::vector<Fast> fast;
};

HuffmanTree build_tree(std::span<const AacCodeword> book) {
  HuffmanTree tree;
  tree.nodes.push_back({0, 0});
  for (std::size_t index = 0; index < book.size(); ++index) {
    int node = 0;
    for (int bit = book[index].bits - 1; bit >= 0; --bit) {
      const auto branch = (book[index].code >> bit) & 1;
      if (bit == 0) {
        // Index 0 is stored as -1, so no leaf can be mistaken for the unset 0.
        tree.nodes[node][branch] = -static_cast<int>(index) - 1;
      } else {
        if (tree.nodes[node][branch] == 0) {
          tree.nodes[node][branch] = static_cast<int>(tree.nodes.size());
          tree.nodes.push_back({0, 0});
        }
        node = tree.nodes[node][branch];
      }
    }
  }
  tree.fast.resize(std::size_t{1} << kFastBits);
  for (std::uint32_t prefix = 0; prefix < tree.fast.size(); ++prefix) {
    int node = 0;
    for (unsigned depth = 1; depth <= kFastBits; ++depth) {
      const int next = tree.nodes[node][(prefix >> (kFastBits - depth)) & 1];
      if (next < 0) {
        // A codeword shorter than 10 bits fills every entry that begins with it: the 3-bit code
        // 101 covers prefixes 640 to 767, 128 entries. The length stored is the codeword's own, so
        // decode() moves on only that far.
        tree.fast[prefix] = {-next - 1, static_cast<std::uint8_t>(depth)};
        break;
      }
      node = next;
      // Ten bits without a leaf: the entry names the node reached, negated to tell it from a
      // codeword index, and decode() goes on from there bit by bit.
      if (depth == kFastBits) {
        tree.fast[prefix] = {-node, static_cast<std::uint8_t>(kFastBits)};
      }
    }
  }
  return tree;
}

const std::array<HuffmanTree, aac::kAacCodebookCount>& trees() {
  // Initialisation of a local static runs once even when several walking threads arrive together;
  // after that the trees are only read.
  static const auto built = [] {
    std::array<HuffmanTree, aac::kAacCodebookCount> all;
    for (int book = 0; book < aac::kAacCodebookCount; ++book) {
      all[book] = build_tree(aac_codebook(book));
    }
    return all;
  }();
  return built;
}

// The index of the next codeword of `tree`; -1 on an overrun (the books are complete, so every
// bit path ends in a leaf).
int decode(BitReader& reader, const HuffmanTree& tree) {
  const HuffmanTree::Fast fast = tree.fast[reader.peek(kFastBits)];
  reader.skip(fast.bits);
  // A codeword of up to 10 bits is finished here. The zeros that peek() supplies past the end may
  // look like a codeword, so the overrun mark after the skip decides, not the value found.
  if (fast.value >= 0 || reader.overrun()) {
    return reader.overrun() ? -1 : fast.value;
  }
  int node = -fast.value;
  while (true) {
    const int next = tree.nodes[node][reader.bit()];
    if (next < 0) {
      return reader.overrun() ? -1 : -next - 1;
    }
    if (next == 0) {
      return -1;  // cannot happen for a complete book; guards a broken table
    }
    node = next;
  }
}

// Per spectral book: how many sign bits and escapes follow each codeword, by index; and, by the
// next kFastBits bits, the length of a codeword that short with its sign bits when no escape
// follows it (0 otherwise), which most codewords are read by at once.
struct SpectralBook {
  bool quad = false;
  std::vector<std::uint8_t> sign_bits;
  std::vector<std::uint8_t> escapes;
  std::vector<std::uint8_t> plain_bits;
};

const std::array<SpectralBook, 12>& spectral_books() {
  static const auto built = [] {
    std::array<SpectralBook, 12> all;
    for (int book = 1; book <= 11; ++book) {
      SpectralBook& info = all[book];
      info.quad = book <= 4;
      const bool is_signed = book == 1 || book == 2 || book == 5 || book == 6;
      // The index of a codeword is a number whose digits are the values of its tuple, and this is
      // the count of values per digit: 3^4 = 81 codewords for the quadruples; 9^2 = 81, 8^2 = 64,
      // 13^2 = 169 and 17^2 = 289 for the pairs.
      const int base = book <= 4 ? 3 : book <= 6 ? 9 : book <= 8 ? 8 : book <= 10 ? 13 : 17;
      const int dimension = info.quad ? 4 : 2;
      const std::size_t count = aac_codebook(book).size();
      info.sign_bits.assign(count, 0);
      info.escapes.assign(count, 0);
      for (std::size_t index = 0; index < count; ++index) {
        // The digits come off from the last value to the first, which does no harm as only counts
        // are kept. Index 277 of book 11 gives 277 % 17 = 5 and then 16: two sign bits and one
        // escape.
        int rest = static_cast<int>(index);
        for (int i = 0; i < dimension; ++i) {
          const int value = rest % base;
          rest /= base;
          if (!is_signed && value != 0) {
            ++info.sign_bits[index];
          }
          if (book == 11 && value == 16) {
            ++info.escapes[index];
          }
        }
      }
      const HuffmanTree& tree = trees()[book];
      info.plain_bits.assign(tree.fast.size(), 0);
      for (std::size_t prefix = 0; prefix < tree.fast.size(); ++prefix) {
        const HuffmanTree::Fast fast = tree.fast[prefix];
        // Codewords with an escape stay 0 because their length depends on bits not seen yet. For
        // the rest, code and signs have a fixed total of at most 10 + 4 = 14 bits; the signs
        // themselves need not lie within the prefix.
        if (fast.value >= 0 && info.escapes[static_cast<std::size_t>(fast.value)] == 0) {
          info.plain_bits[prefix] = static_cast<std::uint8_t>(
              fast.bits + info.sign_bits[static_cast<std::size_t>(fast.value)]);
        }
      }
    }
    return all;
  }();
  return built;
}

// Scale factor band offsets, by sampling frequency group, for long (1024) and short (128)
// windows.
constexpr std::array<std::uint16_t, 42> kLong96 = {
    0,   4,   8,   12,  16,  20,  24,  28,  32,  36,  40,  44,  48,  52,
    56,  64,  72,  80,  88,  96,  108, 120, 132, 144, 156, 172, 188, 212,
    240, 276, 320, 384, 448, 512, 576, 640, 704, 768, 832, 896, 960, 1024};
constexpr std::array<std::uint16_t, 48> kLong64 = {
    0,   4,   8,   12,  16,  20,  24,  28,  32,  36,  40,  44,  48,  52,  56,  64,
    72,  80,  88,  100, 112, 124, 140, 156, 172, 192, 216, 240, 268, 304, 344, 384,
    424, 464, 504, 544, 584, 624, 664, 704, 744, 784, 824, 864, 904, 944, 984, 1024};
constexpr std::array<std::uint16_t, 50> kLong48 = {
    0,   4,   8,   12,  16,  20,  24,  28,  32,  36,  40,  48,  56,  64,  72,  80,  88,
    96,  108, 120, 132, 144, 160, 176, 196, 216, 240, 264, 292, 320, 352, 384, 416, 448,
    480, 512, 544, 576, 608, 640, 672, 704, 736, 768, 800, 832, 864, 896, 928, 1024};
constexpr std::array<std::uint16_t, 52> kLong32 = {
    0,   4,   8,   12,  16,  20,  24,  28,  32,  36,  40,  48,  56,  64,  72,  80,  88,  96,
    108, 120, 132, 144, 160, 176, 196, 216, 240, 264, 292, 320, 352, 384, 416, 448, 480, 512,
    544, 576, 608, 640, 672, 704, 736, 768, 800, 832, 864, 896, 928, 960, 992, 1024};
constexpr std::array<std::uint16_t, 48> kLong24 = {
    0,   4,   8,   12,  16,  20,  24,  28,  32,  36,  40,  44,  52,  60,  68,  76,
    84,  92,  100, 108, 116, 124, 136, 148, 160, 172, 188, 204, 220, 240, 260, 284,
    308, 336, 364, 396, 432, 468, 508, 552, 600, 652, 704, 768, 832, 896, 960, 1024};
constexpr std::array<std::uint16_t, 44> kLong16 = {
    0,   8,   16,  24,  32,  40,  48,  56,  64,  72,  80,  88,  100, 112, 124,
    136, 148, 160, 172, 184, 196, 212, 228, 244, 260, 280, 300, 320, 344, 368,
    396, 424, 456, 492, 532, 572, 616, 664, 716, 772, 832, 896, 960, 1024};
constexpr std::array<std::uint16_t, 41> kLong8 = {
    0,   12,  24,  36,  48,  60,  72,  84,  96,  108, 120, 132, 144, 156,
    172, 188, 204, 220, 236, 252, 268, 288, 308, 328, 348, 372, 396, 420,
    448, 476, 508, 544, 580, 620, 664, 712, 764, 820, 880, 944, 1024};
constexpr std::array<std::uint16_t, 13> kShort96 = {0,  4,  8,  12, 16, 20, 24,
                                                    32, 40, 48, 64, 92, 128};
constexpr std::array<std::uint16_t, 15> kShort48 = {0,  4,  8,  12, 16, 20,  28, 36,
                                                    44, 56, 68, 80, 96, 112, 128};
constexpr std::array<std::uint16_t, 16> kShort24 = {0,  4,  8,  12, 16, 20, 24,  28,
                                                    36, 44, 52, 64, 76, 92, 108, 128};
constexpr std::array<std::uint16_t, 16> kShort16 = {0,  4,  8,  12, 16, 20, 24,  28,
                                                    32, 40, 48, 60, 72, 88, 108, 128};
constexpr std::array<std::uint16_t, 16> kShort8 = {0,  4,  8,  12, 16, 20, 24,  28,
                                                   36, 44, 52, 60, 72, 88, 108, 128};

// Views of the constant tables above, which live as long as the program. A table of n bands has n
// + 1 entries: band b runs from offsets[b] up to offsets[b + 1], and the last entry is the window
// length. The offsets are multiples of 4, so channel_stream() can divide by the codeword size
// without a remainder.
struct BandTables {
  std::span<const std::uint16_t> long_offsets;
  std::span<const std::uint16_t> short_offsets;
};

// Neighbouring rates share tables, for example 3 and 4 (48 and 44.1 kHz). check_aac_lc_config()
// admits 0 to 12, so within a walk the default stands for 11 and 12.
BandTables band_tables(int sampling_index) {
  switch (sampling_index) {
    case 0:
    case 1:
      return {kLong96, kShort96};
    case 2:
      return {kLong64, kShort96};
    case 3:
    case 4:
      return {kLong48, kShort48};
    case 5:
      return {kLong32, kShort48};
    case 6:
    case 7:
      return {kLong24, kShort24};
    case 8:
    case 9:
    case 10:
      return {kLong16, kShort16};
    default:
      return {kLong8, kShort8};
  }
}

constexpr int kEightShortSequence = 2;
constexpr int kZeroBook = 0;
constexpr int kNoiseBook = 13;
constexpr int kIntensityBook2 = 14;
constexpr int kIntensityBook = 15;
constexpr int kMaxSfb = 51;
constexpr int kMaxGroups = 8;
// Scale factors and `global_gain` live in 0..255; noise energies (relative to global_gain - 90)
// are held in -100..155 here, the range a decoder can represent without clipping.
constexpr int kNoiseLow = -100;
constexpr int kNoiseHigh = 155;

// The window layout of a channel stream. A group is a run of short windows that share sections and
// scale factors; the group lengths add up to 8 for short windows, and a long window is one group
// of length 1.
struct IcsInfo {
  int window_sequence = 0;
  int max_sfb = 0;
  int groups = 1;
  std::array<int, kMaxGroups> group_length = {1};
  std::span<const std::uint16_t> offsets;  // band offsets of this window size
};

// Walks one unit and is then spent, since walk() moves the layout out. No audio is decoded: values
// matter only as far as they decide how many bits follow or how far the gain may move.
class Walker {
 public:
  Walker(std::span<const std::byte> unit, const AacStreamConfig& config)
      : reader_(unit), tables_(band_tables(config.sampling_index)) {}

  // Channel elements carry no length, so each has to be read to its exact end before the next
  // 3-bit id can be found. One misread bit would throw off the rest, which is why syntax that is
  // not handled ends the walk with an error.
  std::expected<AacUnitLayout, MediaIoError> walk(int expected_channels) {
    int channels = 0;
    while (true) {
      const auto id = reader_.read(3);
      if (reader_.overrun()) {
        return refuse("AAC access unit ends before its END element");
      }
      std::expected<void, MediaIoError> element;
      switch (id) {
        case 0:  // single channel element
        case 3:  // LFE channel element
          reader_.skip(4);
          element = channel_stream(false, nullptr);
          channels += 1;
          break;
        case 1:
          element = channel_pair();
          channels += 2;
          break;
        case 2:
          return refuse("AAC coupling channel elements are not supported");
        case 4:
          layout_.tools |= kAacToolFill;
          data_stream();
          break;
        case 5:
          return refuse("AAC program config elements in access units are not supported");
        case 6:
          layout_.tools |= kAacToolFill;
          element = fill();
          break;
        default:  // END
          reader_.byte_align();
          if (reader_.overrun()) {
            return refuse("AAC access unit ends before its END element");
          }
          // The byte after END must be the end of the unit. This also tests the walk itself, as a
          // wrong turn in the bits before would hardly end on the sample's last byte.
          if (reader_.position() != reader_.size_bits()) {
            return refuse("AAC access unit has " +
                          std::to_string((reader_.size_bits() - reader_.position()) / 8) +
                          " bytes after its END element");
          }
          if (channels != expected_channels) {
            return refuse("AAC access unit has " + std::to_string(channels) +
                          " channels, the configuration " + std::to_string(expected_channels));
          }
          return std::move(layout_);
      }
      if (!element) {
        return std::unexpected(element.error());
      }
      if (reader_.overrun()) {
        return refuse("AAC access unit ends inside an element");
      }
    }
  }

 private:
  std::expected<IcsInfo, MediaIoError> ics_info() {
    IcsInfo info;
    if (reader_.bit() != 0) {
      return refuse("AAC ics_info reserved bit set");
    }
    info.window_sequence = static_cast<int>(reader_.read(2));
    reader_.skip(1);  // window shape
    if (info.window_sequence == kEightShortSequence) {
      info.offsets = tables_.short_offsets;
      info.max_sfb = static_cast<int>(reader_.read(4));
      const auto grouping = reader_.read(7);
      info.groups = 1;
      info.group_length = {1};
      // A set bit extends the current group, a clear bit opens the next. With 1110110 the first
      // window is joined by three more, then a group of 3 and one of 1 follow: lengths 4, 3, 1.
      // Seven clear bits give 8 groups, the size of the array.
      for (int i = 6; i >= 0; --i) {
        if (((grouping >> i) & 1) != 0) {
          ++info.group_length[info.groups - 1];
        } else {
          info.group_length[info.groups++] = 1;
        }
      }
    } else {
      info.offsets = tables_.long_offsets;
      info.max_sfb = static_cast<int>(reader_.read(6));
      if (reader_.bit() != 0) {
        return refuse("AAC prediction data is not AAC LC");
      }
    }
    // The 6-bit field can say up to 63, while the 48 kHz table has 49 bands. Later code indexes
    // the band offsets and arrays of kMaxSfb entries by band number and relies on this limit.
    if (info.max_sfb > static_cast<int>(info.offsets.size()) - 1) {
      return refuse("AAC max_sfb " + std::to_string(info.max_sfb) + " exceeds the band count");
    }
    return info;
  }

  std::expected<void, MediaIoError> channel_pair() {
    reader_.skip(4);  // element instance tag
    const bool common_window = reader_.bit() != 0;
    if (!common_window) {
      layout_.tools |= kAacToolSeparateWindows;
      if (auto first = channel_stream(false, nullptr); !first) {
        return first;
      }
      return channel_stream(false, nullptr);
    }
    // With a common window the ics_info stands once, before both streams, and they get a pointer
    // to it; without one, each stream reads its own after its gain.
    auto info = ics_info();
    if (!info) {
      return std::unexpected(info.error());
    }
    const auto ms_mask_present = reader_.read(2);
    if (ms_mask_present == 3) {
      return refuse("AAC reserved ms_mask_present value");
    }
    layout_.tools |= kAacToolCommonWindow | (ms_mask_present != 0 ? kAacToolMsMask : 0u);
    // Only value 1 is followed by a mask, one bit per group and band: 3 groups of 14 bands take 42
    // bits. Value 2 turns the tool on for all bands without a mask.
    if (ms_mask_present == 1) {
      reader_.skip(static_cast<std::size_t>(info->groups) *
                   static_cast<std::size_t>(info->max_sfb));
    }
    if (auto first = channel_stream(true, &*info); !first) {
      return first;
    }
    return channel_stream(true, &*info);
  }

  // Reads one channel from its gain to its last spectral bit and records where the gain lies and
  // how far it can move. `shared` must be given when `common_window` is true and is replaced by
  // the stream's own ics_info otherwise.
  std::expected<void, MediaIoError> channel_stream(bool common_window, const IcsInfo* shared) {
    const std::size_t gain_bit = reader_.position();
    const int global_gain = static_cast<int>(reader_.read(8));
    if (reader_.overrun()) {
      return refuse("AAC access unit ends inside a channel stream");
    }
    layout_.global_gain_bits.push_back(static_cast<std::uint32_t>(gain_bit));
    IcsInfo own;
    if (!common_window) {
      auto info = ics_info();
      if (!info) {
        return std::unexpected(info.error());
      }
      own = *info;
      shared = &own;
    }
    const IcsInfo& info = *shared;
    std::array<std::array<std::uint8_t, kMaxSfb>, kMaxGroups> band_book{};
    struct Section {
      int book;
      int start;
      int end;
    };
    // A section covers at least one band, because length 0 is refused below, so a group has at
    // most max_sfb sections and kMaxSfb slots suffice.
    std::array<std::array<Section, kMaxSfb>, kMaxGroups> sections{};
    std::array<int, kMaxGroups> section_count{};

    // Section data.
    const bool short_windows = info.window_sequence == kEightShortSequence;
    layout_.tools |= short_windows ? kAacToolShortWindows : 0u;
    const unsigned length_bits = short_windows ? 3 : 5;
    const std::uint32_t escape = (1u << length_bits) - 1;
    for (int g = 0; g < info.groups; ++g) {
      int k = 0;
      while (k < info.max_sfb) {
        const int book = static_cast<int>(reader_.read(4));
        if (book == 12) {
          return refuse("AAC reserved codebook 12");
        }
        int length = 0;
        std::uint32_t increment = 0;
        // A length is a sum of increments, and the all-ones value says that another follows: for
        // long windows 31 then 9 makes 40, and exactly 31 is written as 31 and 0. Past the end the
        // reads give 0, which ends the loop.
        while ((increment = reader_.read(length_bits)) == escape && !reader_.overrun()) {
          length += static_cast<int>(escape);
        }
        length += static_cast<int>(increment);
        if (reader_.overrun()) {
          return refuse("AAC access unit ends inside section data");
        }
        if (length == 0 || k + length > info.max_sfb) {
          return refuse("AAC section runs past max_sfb");
        }
        sections[g][section_count[g]++] = {book, k, k + length};
        for (int sfb = k; sfb < k + length; ++sfb) {
          band_book[g][sfb] = static_cast<std::uint8_t>(book);
        }
        k += length;
      }
    }

    // Scale factors, intensity positions and noise energies.
    const HuffmanTree& sf_tree = trees()[0];
    // Scale factors and noise energies are two separate chains of differences that both start from
    // global_gain, so a step added to it moves every value of both by one. That is what makes
    // changing this one field a gain for the channel.
    int scale_factor = global_gain;
    int noise_energy = global_gain - 90;
    bool noise_pcm = true;
    // The range starts at global_gain itself, as the field has to stay within 0..255 even if no
    // band uses it. The noise range starts inverted, so that the first energy sets both ends.
    int sf_low = global_gain;
    int sf_high = global_gain;
    int noise_low = kNoiseHigh;
    int noise_high = kNoiseLow;
    bool any_noise = false;
    for (int g = 0; g < info.groups; ++g) {
      for (int sfb = 0; sfb < info.max_sfb; ++sfb) {
        const int book = band_book[g][sfb];
        if (book == kZeroBook) {
          continue;
        }
        // Intensity positions do not start from global_gain, so they set no limit on the gain; the
        // codeword is read only to get past it.
        if (book == kIntensityBook || book == kIntensityBook2) {
          layout_.tools |= kAacToolIntensity;
          if (decode(reader_, sf_tree) < 0) {
            return refuse("AAC access unit ends inside scale factor data");
          }
        } else if (book == kNoiseBook) {
          if (noise_pcm) {
            noise_pcm = false;
            // The first noise band has a plain 9-bit value with offset 256, the later ones a
            // codeword from the scale factor book. A global_gain of 150 and a value of 270 give 60
            // + 14 = 74.
            noise_energy += static_cast<int>(reader_.read(9)) - 256;
          } else {
            const int index = decode(reader_, sf_tree);
            if (index < 0) {
              return refuse("AAC access unit ends inside scale factor data");
            }
            noise_energy += index - 60;
          }
          any_noise = true;
          layout_.tools |= kAacToolNoise;
          noise_low = std::min(noise_low, noise_energy);
          noise_high = std::max(noise_high, noise_energy);
        } else {
          const int index = decode(reader_, sf_tree);
          if (index < 0) {
            return refuse("AAC access unit ends inside scale factor data");
          }
          scale_factor += index - 60;
          if (scale_factor < 0 || scale_factor > 255) {
            return refuse("AAC scale factor " + std::to_string(scale_factor) + " out of range");
          }
          sf_low = std::min(sf_low, scale_factor);
          sf_high = std::max(sf_high, scale_factor);
        }
      }
    }
    // With a highest scale factor of 180 and a lowest of 95 the gain can go up 75 steps and down
    // 95 before one of them leaves 0..255.
    AacGainRoom room{255 - sf_high, sf_low};
    if (any_noise) {
      // An energy already outside the range kept here gives a room of 0 in that direction; without
      // the max() it would be negative.
      room.narrow({std::max(0, kNoiseHigh - noise_high), std::max(0, noise_low - kNoiseLow)});
    }
    layout_.room.narrow(room);

    // Pulse data, TNS data, gain control.
    if (reader_.bit() != 0) {
      if (short_windows) {
        return refuse("AAC pulse data in a short window sequence");
      }
      layout_.tools |= kAacToolPulse;
      const int pulses = static_cast<int>(reader_.read(2)) + 1;
      const int start_band = static_cast<int>(reader_.read(6));
      if (start_band >= static_cast<int>(info.offsets.size()) - 1) {
        return refuse("AAC pulse start band out of range");
      }
      int at = info.offsets[start_band];
      for (int i = 0; i < pulses; ++i) {
        at += static_cast<int>(reader_.read(5));
        reader_.skip(4);  // amplitude
      }
      // Each pulse position is a distance from the one before, so the sum after the loop is the
      // highest and testing it alone covers them all.
      if (at >= 1024) {
        return refuse("AAC pulse past the spectrum");
      }
    }
    if (reader_.bit() != 0) {
      layout_.tools |= kAacToolTns;
      const int windows = short_windows ? 8 : 1;
      const int max_order = short_windows ? 7 : 12;
      for (int w = 0; w < windows; ++w) {
        const int filters = static_cast<int>(reader_.read(short_windows ? 1 : 2));
        const unsigned resolution = filters > 0 ? reader_.bit() : 0;
        for (int f = 0; f < filters; ++f) {
          reader_.skip(short_windows ? 4 : 6);  // length
          const int order = static_cast<int>(reader_.read(short_windows ? 3 : 5));
          if (order > max_order) {
            return refuse("AAC TNS filter order " + std::to_string(order) + " too high");
          }
          if (order > 0) {
            reader_.skip(1);  // direction
            const unsigned compress = reader_.bit();
            // This gives 2 to 4 bits per coefficient: a filter of order 12 with resolution 1 and
            // no compression takes 12 * 4 = 48 bits. Order 0 has neither a direction nor a
            // compression bit.
            const unsigned coefficient_bits = 3 + resolution - compress;
            reader_.skip(static_cast<std::size_t>(order) * coefficient_bits);
          }
        }
      }
    }
    if (reader_.bit() != 0) {
      return refuse("AAC gain control data is not AAC LC");
    }
    // Flags read past the end are 0, as if no tool were used, so the mark has to be tested before
    // spectral data is walked.
    if (reader_.overrun()) {
      return refuse("AAC access unit ends inside a channel stream");
    }

    // Spectral data.
    const auto& books = spectral_books();
    for (int g = 0; g < info.groups; ++g) {
      for (int s = 0; s < section_count[g]; ++s) {
        const Section& section = sections[g][s];
        // Zero, noise and intensity bands have no spectral codewords. As 12 was refused in the
        // section data, the books left are 1 to 11.
        if (section.book == kZeroBook || section.book >= kNoiseBook) {
          continue;
        }
        const SpectralBook& book = books[section.book];
        const HuffmanTree& tree = trees()[section.book];
        // The windows of a group are coded together, so a section counts once for each of them:
        // the first four bands of kShort48 span 16 lines, which in a group of 3 windows makes 48
        // coefficients or 12 quadruples.
        const int coefficients =
            (info.offsets[section.end] - info.offsets[section.start]) * info.group_length[g];
        const int codewords = coefficients / (book.quad ? 4 : 2);
        for (int c = 0; c < codewords; ++c) {
          if (const std::uint8_t plain = book.plain_bits[reader_.peek(kFastBits)]; plain != 0) {
            reader_.skip(plain);
            if (reader_.overrun()) {
              return refuse("AAC access unit ends inside spectral data");
            }
            continue;
          }
          const int index = decode(reader_, tree);
          if (index < 0) {
            return refuse("AAC access unit ends inside spectral data");
          }
          reader_.skip(book.sign_bits[index]);
          for (int e = 0; e < book.escapes[index]; ++e) {
            layout_.tools |= kAacToolEscape;
            int prefix = 0;
            // An escape is a run of ones closed by a zero, then as many bits as there were ones
            // plus 4: 110 is followed by 6 bits. An overrun in that last skip stays marked and is
            // found by the next codeword or by walk().
            while (reader_.bit() != 0) {
              if (++prefix > 8 || reader_.overrun()) {
                return refuse("AAC spectral escape too long");
              }
            }
            reader_.skip(static_cast<std::size_t>(prefix) + 4);
          }
        }
      }
    }
    return {};
  }

  // Returns nothing because only running out of bits can go wrong, and walk() tests for that. A
  // count byte of 255 is followed by a second one to add: 255 and 10 give 265 bytes.
  void data_stream() {
    reader_.skip(4);  // element instance tag
    const bool align = reader_.bit() != 0;
    std::size_t count = reader_.read(8);
    if (count == 255) {
      count += reader_.read(8);
    }
    if (align) {
      reader_.byte_align();
    }
    reader_.skip(count * 8);
  }

  std::expected<void, MediaIoError> fill() {
    std::size_t count = reader_.read(4);
    if (count == 15) {
      // A count of 15 and a next byte of 20 give 34 bytes. The 4-bit type read below is part of
      // that count, hence the 4 bits taken off in the skip.
      count += reader_.read(8) - 1;
    }
    if (count > 0) {
      // Extension types 13 and 14 carry SBR data: an HE-AAC stream signalled implicitly.
      const auto type = reader_.read(4);
      if (type == 13 || type == 14) {
        return refuse("AAC access unit carries SBR data (HE-AAC)");
      }
      reader_.skip(count * 8 - 4);
    }
    return {};
  }

  BitReader reader_;
  BandTables tables_;
  AacUnitLayout layout_;
};

// Indexed by channel configuration; 7 stands for 8 channels. Entry 0 is not reached, as
// check_aac_lc_config() refuses that configuration.
constexpr std::array<int, 8> kChannelsOfConfiguration = {0, 1, 2, 3, 4, 5, 6, 8};

}  // namespace

// Each direction keeps its smaller limit, so rooms can be merged in any order: +12/-40 with +20/-8
// leaves +12/-8.
void AacGainRoom::narrow(const AacGainRoom& other) {
  max_up_steps = std::min(max_up_steps, other.max_up_steps);
  max_down_steps = std::min(max_down_steps, other.max_down_steps);
}

// Apart from the escape frequency, which is refused at once, this only reports what the
// configuration says; check_aac_lc_config() decides what is supported. Missing bits read as zeros,
// and the overrun test before the return turns them into an error.
std::expected<AacStreamConfig, MediaIoError> parse_aac_audio_specific_config(
    std::span<const std::byte> config) {
  BitReader reader(config);
  const auto object_type_of = [&reader] {
    int type = static_cast<int>(reader.read(5));
    if (type == 31) {
      type = 32 + static_cast<int>(reader.read(6));
    }
    return type;
  };
  AacStreamConfig result;
  result.object_type = object_type_of();
  result.sampling_index = static_cast<int>(reader.read(4));
  if (result.sampling_index == 15) {
    return refuse("AAC escape sampling frequency is not supported");
  }
  result.channel_configuration = static_cast<int>(reader.read(4));
  // Types 5 and 29 announce SBR or PS openly. The type of the underlying stream comes after the
  // extension frequency and takes the place of the first type in the result.
  const bool explicit_sbr = result.object_type == 5 || result.object_type == 29;
  if (explicit_sbr) {
    result.sbr_or_ps = true;
    if (reader.read(4) == 15) {  // extension sampling index
      reader.skip(24);
    }
    result.object_type = object_type_of();
  }
  // GASpecificConfig: frameLengthFlag, dependsOnCoreCoder (then a 14-bit delay), extensionFlag.
  if (result.object_type >= 1 && result.object_type <= 4 &&
      reader.size_bits() > reader.position()) {
    result.frame_length_960 = reader.bit() != 0;
    result.depends_on_core_coder = reader.bit() != 0;
    if (result.depends_on_core_coder) {
      reader.skip(14);
    }
    reader.skip(1);
    // Perhaps the backward-compatible SBR extension: sync 0x2b7, type 5, sbr present flag.
    if (!explicit_sbr && reader.size_bits() >= reader.position() + 16 && reader.read(11) == 0x2b7 &&
        object_type_of() == 5 && reader.bit() != 0) {
      result.sbr_or_ps = true;
    }
  }
  if (reader.overrun()) {
    return refuse("AAC AudioSpecificConfig is truncated");
  }
  return result;
}

// Refuses configurations for which the walk or the gain would not hold. Its limits on sampling
// index and channel configuration are also what lets band_tables() and kChannelsOfConfiguration
// take those numbers without a check.
std::expected<void, MediaIoError> check_aac_lc_config(const AacStreamConfig& config) {
  if (config.sbr_or_ps) {
    return refuse("HE-AAC (SBR/PS) envelopes are not relative to global_gain");
  }
  switch (config.object_type) {
    case 2:
      break;
    case 1:
      return refuse("AAC Main profile prediction is not walked");
    case 3:
      return refuse("AAC SSR profile gain control is not walked");
    case 4:
      return refuse("AAC LTP profile prediction is not walked");
    default:
      return refuse("AAC object type " + std::to_string(config.object_type) + " is not AAC LC");
  }
  if (config.frame_length_960) {
    return refuse("AAC 960-sample frames are not supported");
  }
  if (config.depends_on_core_coder) {
    return refuse("AAC depending on a core coder (scalable) is not supported");
  }
  if (config.sampling_index < 0 || config.sampling_index > 12) {
    return refuse("AAC sampling index " + std::to_string(config.sampling_index) +
                  " is not supported");
  }
  if (config.channel_configuration < 1 || config.channel_configuration > 7) {
    return refuse("AAC channel configuration " + std::to_string(config.channel_configuration) +
                  " (channels given by a program config element) is not supported");
  }
  return {};
}

std::expected<AacUnitLayout, MediaIoError> walk_aac_access_unit(std::span<const std::byte> unit,
                                                                const AacStreamConfig& config) {
  if (auto supported = check_aac_lc_config(config); !supported) {
    return std::unexpected(supported.error());
  }
  Walker walker(unit, config);
  return walker.walk(kChannelsOfConfiguration[config.channel_configuration]);
}

// Overwrites the 8-bit fields in place, so the unit keeps its length and the sample tables stay
// true. `unit` must begin where the walked unit began, since the positions count from there; it
// may run on past that unit's end.
void shift_aac_global_gains(std::span<std::byte> unit, const AacUnitLayout& layout, int steps) {
  for (const std::uint32_t bit : layout.global_gain_bits) {
    // The field is seen through a 16-bit window of two bytes. At bit 13 it begins 5 bits into byte
    // 1 and `shift` is 3; at a multiple of 8 `shift` is 8, the field fills the first byte, and the
    // second is neither read nor written.
    const unsigned shift = 8 - bit % 8;
    const bool two = shift != 8;
    if (bit / 8 + (two ? 1 : 0) >= unit.size()) {
      continue;  // cannot happen for a walked layout
    }
    std::byte* const at = unit.data() + bit / 8;
    const unsigned window =
        (std::to_integer<unsigned>(at[0]) << 8) | (two ? std::to_integer<unsigned>(at[1]) : 0u);
    const int old_value = static_cast<int>((window >> shift) & 0xFF);
    // Within the room found by the walk the clamp changes nothing, because global_gain itself was
    // counted in that room.
    const auto new_value = static_cast<unsigned>(std::clamp(old_value + steps, 0, 255));
    const unsigned updated = (window & ~(0xFFu << shift)) | (new_value << shift);
    at[0] = static_cast<std::byte>(updated >> 8);
    if (two) {
      at[1] = static_cast<std::byte>(updated & 0xFF);
    }
  }
}

}  // namespace lumetra::media
