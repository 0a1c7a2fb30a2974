#include "audio-core/digest.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cassert>

namespace lumetra::core {

struct Sha256::Context {
  struct Free {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx{EVP_MD_CTX_new()};
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
  // Failures here mean OpenSSL itself is broken (out of memory); nothing to recover.
  const int ok = context_->ctx && EVP_DigestInit_ex(context_->ctx.get(), EVP_sha256(), nullptr);
  assert(ok == 1);
  (void)ok;
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const std::byte> bytes) {
  EVP_DigestUpdate(context_->ctx.get(), bytes.data(), bytes.size());
}

std::string Sha256::finish_hex() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(context_->ctx.get(), digest.data(), &length);
  constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0x0F]);
  }
  return hex;
}

std::string sha256_hex(std::span<const std::byte> bytes) {
  Sha256 digest;
  digest.update(bytes);
  return digest.finish_hex();
}

std::string base64_encode(std::span<const std::byte> bytes) {
  // EVP_EncodeBlock takes an int length: encode in whole 3-byte groups well below that, so
  // every piece but the last ends without padding. Its terminating NUL lands where the next
  // piece starts, or on the string's own terminator after the last piece.
  constexpr std::size_t kPieceBytes = 3 * 1024 * 1024;
  std::string text((bytes.size() + 2) / 3 * 4, '\0');
  std::size_t written = 0;
  for (std::size_t offset = 0; offset < bytes.size(); offset += kPieceBytes) {
    const std::size_t count = std::min(kPieceBytes, bytes.size() - offset);
    written += static_cast<std::size_t>(EVP_EncodeBlock(
        reinterpret_cast<unsigned char*>(text.data()) + written,
        reinterpret_cast<const unsigned char*>(bytes.data()) + offset, static_cast<int>(count)));
  }
  assert(written == text.size());
  return text;
}

}  // namespace lumetra::core
