// SHA-256 digests as lower-case hexadecimal text (64 characters), and Base64 text of bytes.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>

namespace lumetra::core {

// Incremental SHA-256 for content read block by block.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(std::span<const std::byte> bytes);
  // The digest of everything given so far; the object is spent afterwards.
  std::string finish_hex();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

std::string sha256_hex(std::span<const std::byte> bytes);

// Standard Base64 (RFC 4648: "+" and "/", padded with "="): 4 characters per 3 bytes, rounded
// up; empty for no bytes.
std::string base64_encode(std::span<const std::byte> bytes);

}  // namespace lumetra::core
