// The Huffman codebooks of AAC (ISO/IEC 14496-3) as checked-in data: book 0 codes scale factor
// differences (index = difference + 60, 0..120), books 1-11 code spectral values (books 1-4
// quadruples, 5-11 pairs). Private to media-io.
#pragma once

#include <cstdint>
#include <span>

namespace lumetra::media::aac {

struct AacCodeword {
  std::uint32_t code = 0;  // the codeword's bits, right-aligned
  std::uint8_t bits = 0;   // its length
};

inline constexpr int kAacCodebookCount = 12;

// The codewords of book 0..11 by index; an empty span for any other number.
std::span<const AacCodeword> aac_codebook(int book);

}  // namespace lumetra::media::aac
