#include "brindlex/base/digest.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <utility>

namespace brindlex::base {
namespace {

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

// Fetched once and kept for the life of the program: the one-shot SHA1() and SHA256() look the
// algorithm up, under a lock, on every call, which costs more than hashing a name-based UUID's few
// bytes or a preset's identity text. Freed with the program's statics, so that a plugin unloaded by
// its host gives it back. OpenSSL, set up by the fetch, cleans up at exit only after this is freed.
const EVP_MD* fetched_algorithm(const char* name) {
  using Fetched = std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)>;
  if (std::string_view(name) == "SHA1") {
    static const Fetched sha1(EVP_MD_fetch(nullptr, "SHA1", nullptr), &EVP_MD_free);
    return sha1.get();
  }
  static const Fetched sha256(EVP_MD_fetch(nullptr, "SHA256", nullptr), &EVP_MD_free);
  return sha256.get();
}

Sha1Digest sha1(std::span<const std::uint8_t> data) {
  Sha1Digest digest{};
  const EVP_MD* algorithm = fetched_algorithm("SHA1");
  if (algorithm == nullptr || EVP_Digest(data.data(), data.size(), digest.data(), nullptr, algorithm, nullptr) != 1) {
    SHA1(data.data(), data.size(), digest.data());
  }
  return digest;
}
Sha1Digest sha1(std::string_view data) { return sha1(as_bytes(data)); }

Sha256Digest sha256(std::span<const std::uint8_t> data) {
  Sha256Digest digest{};
  const EVP_MD* algorithm = fetched_algorithm("SHA256");
  if (algorithm == nullptr || EVP_Digest(data.data(), data.size(), digest.data(), nullptr, algorithm, nullptr) != 1) {
    SHA256(data.data(), data.size(), digest.data());
  }
  return digest;
}
Sha256Digest sha256(std::string_view data) { return sha256(as_bytes(data)); }

struct Sha256Hasher::Context {
  EVP_MD_CTX* digest;
};

Sha256Hasher::Sha256Hasher() {
  EVP_MD_CTX* digest = EVP_MD_CTX_new();
  if (digest == nullptr) std::abort();  // out of memory, which ends the process elsewhere too
  context_ = new Context{digest};
}

Sha256Hasher::~Sha256Hasher() {
  if (context_ == nullptr) return;
  EVP_MD_CTX_free(context_->digest);
  delete context_;
}

Sha256Hasher::Sha256Hasher(Sha256Hasher&& other) noexcept : context_(std::exchange(other.context_, nullptr)) {}

Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&& other) noexcept {
  if (this != &other) {
    Sha256Hasher gone(std::move(*this));
    context_ = std::exchange(other.context_, nullptr);
  }
  return *this;
}

Sha256Digest Sha256Hasher::digest(std::string_view data) {
  const EVP_MD* algorithm = fetched_algorithm("SHA256");
  if (context_ == nullptr || algorithm == nullptr) return sha256(data);
  // Set up again with the same algorithm, the context keeps what it allocated the first time.
  Sha256Digest digest{};
  unsigned int length = 0;
  if (EVP_DigestInit_ex2(context_->digest, algorithm, nullptr) != 1 ||
      EVP_DigestUpdate(context_->digest, data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(context_->digest, digest.data(), &length) != 1) {
    return sha256(data);
  }
  return digest;
}

Sha256Digest sha256_of_parts(std::span<const std::string_view> parts) {
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  Sha256Digest digest{};
  unsigned int length = 0;
  const EVP_MD* algorithm = fetched_algorithm("SHA256");
  // SHA-256 through EVP fails only when out of memory, which ends the process elsewhere too.
  if (!context || EVP_DigestInit_ex(context.get(), algorithm != nullptr ? algorithm : EVP_sha256(), nullptr) != 1) {
    std::abort();
  }
  for (const std::string_view part : parts) {
    if (EVP_DigestUpdate(context.get(), part.data(), part.size()) != 1) std::abort();
  }
  if (EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1) std::abort();
  return digest;
}

std::string base64_encode(std::span<const std::uint8_t> data) {
  std::string text(4 * ((data.size() + 2) / 3), '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), data.data(),
                                      static_cast<int>(data.size()));
  text.resize(static_cast<std::size_t>(written));
  return text;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  // One look-up a character: states of megabytes pass through here.
  static constexpr auto kAlphabet = [] {
    std::array<bool, 256> table{};
    for (int c = 'A'; c <= 'Z'; ++c) table[static_cast<std::size_t>(c)] = true;
    for (int c = 'a'; c <= 'z'; ++c) table[static_cast<std::size_t>(c)] = true;
    for (int c = '0'; c <= '9'; ++c) table[static_cast<std::size_t>(c)] = true;
    table['+'] = true;
    table['/'] = true;
    return table;
  }();
  const std::size_t body = text.size() >= 2 ? text.size() - 2 : 0;
  bool clean = true;
  for (std::size_t i = 0; i < body; ++i) clean &= kAlphabet[static_cast<unsigned char>(text[i])];
  if (!clean) return std::nullopt;
  for (std::size_t i = body; i < text.size(); ++i) {
    const char c = text[i];
    // Padding only in the last two places, and "=x" is never valid.
    const bool padding = c == '=' && (i + 1 == text.size() || text[i + 1] == '=');
    if (!kAlphabet[static_cast<unsigned char>(c)] && !padding) return std::nullopt;
  }
  // The bits that padding leaves over must be zero, or two texts would decode to the same bytes.
  const auto sextet = [](char c) -> unsigned {
    if (c >= 'A' && c <= 'Z') return static_cast<unsigned>(c - 'A');
    if (c >= 'a' && c <= 'z') return static_cast<unsigned>(c - 'a' + 26);
    if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0' + 52);
    return c == '+' ? 62U : 63U;
  };
  if (text.size() >= 4 && text.ends_with("==") && (sextet(text[text.size() - 3]) & 0x0fU) != 0) return std::nullopt;
  if (text.size() >= 4 && !text.ends_with("==") && text.back() == '=' &&
      (sextet(text[text.size() - 2]) & 0x03U) != 0) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> bytes(text.size() / 4 * 3);
  const int written = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                      static_cast<int>(text.size()));
  if (written < 0) return std::nullopt;
  std::size_t size = static_cast<std::size_t>(written);
  // EVP_DecodeBlock counts padding as zero bytes.
  if (!text.empty() && text.back() == '=') --size;
  if (text.size() >= 2 && text[text.size() - 2] == '=') --size;
  bytes.resize(size);
  return bytes;
}

bool constant_time_equal(std::span<const std::uint8_t> left, std::span<const std::uint8_t> right) {
  if (left.size() != right.size()) return false;
  if (left.empty()) return true;
  return CRYPTO_memcmp(left.data(), right.data(), left.size()) == 0;
}

bool constant_time_equal(std::string_view left, std::string_view right) {
  return constant_time_equal(as_bytes(left), as_bytes(right));
}

}  // namespace brindlex::base
