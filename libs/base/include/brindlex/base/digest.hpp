#pragma once
// Digests, base64 and constant-time comparison, one implementation for the whole system.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brindlex::base {

using Sha1Digest = std::array<std::uint8_t, 20>;
using Sha256Digest = std::array<std::uint8_t, 32>;

Sha1Digest sha1(std::span<const std::uint8_t> data);
Sha1Digest sha1(std::string_view data);
Sha256Digest sha256(std::span<const std::uint8_t> data);
Sha256Digest sha256(std::string_view data);
// The digest of the parts one after the other, without joining them.
Sha256Digest sha256_of_parts(std::span<const std::string_view> parts);

// SHA-256 with one context kept for all its digests, for an owner that hashes short texts often (a
// share session checks a token on every owner operation): sha256() sets a context up and frees it
// for each call, which costs about half again what hashing a 64-byte token does. Move-only, used by
// one thread at a time; the same digests as sha256().
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(Sha256Hasher&& other) noexcept;
  Sha256Hasher& operator=(Sha256Hasher&& other) noexcept;
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;

  [[nodiscard]] Sha256Digest digest(std::string_view data);

 private:
  struct Context;
  Context* context_ = nullptr;  // none once moved from: digest() is then sha256()
};

// Standard alphabet with padding.
std::string base64_encode(std::span<const std::uint8_t> data);
// Strict: standard alphabet, padding required, no white space.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

// Compares in time that depends only on the lengths, for secrets.
bool constant_time_equal(std::span<const std::uint8_t> left, std::span<const std::uint8_t> right);
bool constant_time_equal(std::string_view left, std::string_view right);

}  // namespace brindlex::base
