/*
 * Parses, generates, formats and hashes 16-byte UUIDs. Parsing picks one accepted form by its
 * length, strips any wrapper and hands the digits to a table-driven reader. The random and the
 * name-based generator both end in the same stamping step, which overwrites the version and
 * variant bits. Bytes are kept in the order their digits are written, so reading and formatting
 * mirror each other with no byte swapping.
 */
#include "brindlex/base/uuid.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "brindlex/base/digest.hpp"
#include "brindlex/base/random.hpp"

namespace brindlex::base {
namespace {

constexpr int hex_value(char c, bool lower_only) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (!lower_only && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Each byte's digit value, -1 for a byte that is not a digit: a look-up per character instead of
// three range tests, and one test of all 32 at the end.
constexpr std::array<std::int8_t, 256> hex_table(bool lower_only) {
  std::array<std::int8_t, 256> table{};
  for (std::size_t c = 0; c < table.size(); ++c) {
    // Bytes from 128 up fall in none of the digit ranges, whether char is signed or not, and so
    // become -1.
    table[c] = static_cast<std::int8_t>(hex_value(static_cast<char>(c), lower_only));
  }
  return table;
}
constexpr auto kHexAny = hex_table(false);
constexpr auto kHexLower = hex_table(true);

// Reads 32 digits, with hyphens exactly where `hyphenated` puts them.
std::optional<Uuid::Bytes> parse_digits(std::string_view text, bool hyphenated, bool lower_only) {
  // Where each byte's first digit stands. The jumps of three step over the hyphens: byte 3 is read
  // at 6 and 7, the hyphen is at 8, and byte 4 starts at 9.
  static constexpr std::array<std::uint8_t, 16> kHyphenated{0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
  const auto& table = lower_only ? kHexLower : kHexAny;
  // This comes before any indexing: the fixed offsets below reach 35, or 31 without hyphens, and
  // are not checked again.
  if (text.size() != (hyphenated ? 36u : 32u)) return std::nullopt;
  if (hyphenated && (text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-')) return std::nullopt;
  Uuid::Bytes bytes{};
  int bad = 0;
  for (std::size_t i = 0; i < 16; ++i) {
    const std::size_t at = hyphenated ? kHyphenated[i] : 2 * i;
    // The cast keeps a character above 0x7f from becoming a negative index where char is signed.
    const int high = table[static_cast<std::uint8_t>(text[at])];
    const int low = table[static_cast<std::uint8_t>(text[at + 1])];
    // Digit values 0 to 15 never touch the sign bit and -1 sets it, so a single bad digit leaves
    // the sum negative whatever follows.
    bad |= high | low;
    // 'a' and '5' give (10 << 4) | 5 = 0xa5. A bad digit yields a meaningless byte here, which the
    // test after the loop discards.
    bytes[i] = static_cast<std::uint8_t>((high << 4) | (low & 0x0f));
  }
  if (bad < 0) return std::nullopt;
  return bytes;
}

// Puts the version in the high half of byte 6 and the bits 10 at the top of byte 8, keeping the
// other 122 bits. With version 4, 0xff in byte 6 becomes 0x4f, and 0xff in byte 8 becomes 0xbf.
Uuid stamp(Uuid::Bytes bytes, int version) {
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | (version << 4));
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  return Uuid(bytes);
}

}  // namespace

std::optional<Uuid> Uuid::from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != 16) return std::nullopt;
  Bytes copy{};
  std::copy(bytes.begin(), bytes.end(), copy.begin());
  return Uuid(copy);
}

// The four lengths differ, so at most one branch can apply. A form the caller did not allow leaves
// `bytes` empty and gives the same error as a bad digit. The case rule covers the digits only: the
// "urn:uuid:" prefix must be lower case under every setting.
Result<Uuid, UuidParseError> Uuid::parse(std::string_view text, UuidForms forms) {
  const bool lower_only = has_form(forms, UuidForms::lower_case_only);
  std::optional<Bytes> bytes;
  if (text.size() == 36 && has_form(forms, UuidForms::hyphenated)) {
    bytes = parse_digits(text, true, lower_only);
  } else if (text.size() == 32 && has_form(forms, UuidForms::simple)) {
    bytes = parse_digits(text, false, lower_only);
  } else if (text.size() == 38 && has_form(forms, UuidForms::braced) && text.front() == '{' &&
             text.back() == '}') {
    bytes = parse_digits(text.substr(1, 36), true, lower_only);
  } else if (text.size() == 45 && has_form(forms, UuidForms::urn) && text.starts_with("urn:uuid:")) {
    bytes = parse_digits(text.substr(9), true, lower_only);
  }
  if (!bytes) return std::unexpected(UuidParseError{});
  return Uuid(*bytes);
}

Result<Uuid, RandomError> Uuid::random_v4() {
  Bytes bytes{};
  if (auto filled = draw_random(bytes); !filled) return std::unexpected(filled.error());
  return stamp(bytes, 4);
}

// Deterministic: the same namespace and name give the same UUID every time.
Uuid Uuid::v5(const Uuid& name_space, std::span<const std::uint8_t> name) {
  // Most names are short: hash them from the stack rather than from a fresh allocation.
  std::array<std::uint8_t, 256> small{};
  std::vector<std::uint8_t> large;
  std::span<std::uint8_t> input;
  // Sixteen bytes are set aside for the namespace, so a name of up to 240 bytes stays on the stack
  // and one of 241 goes to the vector. Both buffers are declared outside the branches because
  // `input` only views them until the hash is done.
  if (name.size() <= small.size() - 16) {
    input = std::span(small).first(16 + name.size());
  } else {
    large.resize(16 + name.size());
    input = large;
  }
  std::copy(name_space.bytes_.begin(), name_space.bytes_.end(), input.begin());
  std::copy(name.begin(), name.end(), input.begin() + 16);
  const Sha1Digest digest = sha1(input);
  Bytes bytes{};
  // SHA-1 yields 20 bytes; the last four are dropped.
  std::copy_n(digest.begin(), 16, bytes.begin());
  return stamp(bytes, 5);
}

Uuid Uuid::v5(const Uuid& name_space, std::string_view name) {
  return v5(name_space, std::span(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()));
}

bool Uuid::is_nil() const {
  return std::all_of(bytes_.begin(), bytes_.end(), [](std::uint8_t b) { return b == 0; });
}

Uuid::Text Uuid::text() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  Text text{};
  std::size_t at = 0;
  for (std::size_t i = 0; i < 16; ++i) {
    // Hyphens go before bytes 4, 6, 8 and 10, landing at 8, 13, 18 and 23, where parse_digits
    // looks for them.
    if (i == 4 || i == 6 || i == 8 || i == 10) text[at++] = '-';
    text[at++] = kDigits[bytes_[i] >> 4];
    text[at++] = kDigits[bytes_[i] & 0x0f];
  }
  return text;
}

std::string Uuid::to_string() const {
  const Text characters = text();
  return std::string(characters.data(), characters.size());
}

}  // namespace brindlex::base

std::size_t std::hash<brindlex::base::Uuid>::operator()(const brindlex::base::Uuid& uuid) const noexcept {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  std::memcpy(&high, uuid.bytes().data(), 8);
  std::memcpy(&low, uuid.bytes().data() + 8, 8);
  // Without the multiplication, every UUID with equal halves would hash to 0. The halves are
  // loaded in native byte order, so the value can differ between machines and is no use as a
  // stored key.
  return static_cast<std::size_t>(high ^ (low * 0x9e3779b97f4a7c15ULL));
}
