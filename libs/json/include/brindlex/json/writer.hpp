#pragma once
// The streaming writer: the exact bytes of every JSON text the system writes. Callers write a value
// token by token (objects key by key); commas, colons and the pretty layout are the writer's.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "brindlex/json/rules.hpp"

namespace brindlex::json {

__extension__ using Int128 = __int128;
__extension__ using UInt128 = unsigned __int128;

enum class Layout : std::uint8_t {
  compact,  // no whitespace between tokens
  pretty,   // line feed after each opening bracket and comma, two spaces per level, ": " after keys
};

// The shortest digits that read back as the same double, laid out as the rules say: "120.0", "0.5",
// "0.00001", "1e-6", "1e16" (or "1e+16"), "-0.0". Not-finite values give "null".
std::string number_text(double value, ExponentSign sign = ExponentSign::negative_only);
void append_number(std::string& out, double value, ExponentSign sign = ExponentSign::negative_only);
// A JSON string literal: quotation mark and reverse solidus escaped, \b \t \n \f \r for those five
// control characters, \u00xx (lower-case) for the other bytes below 0x20; everything else as is.
void append_string(std::string& out, std::string_view text);

class Writer {
 public:
  explicit Writer(const Rules& rules = kPluginRules, Layout layout = Layout::compact);
  // Writes into `buffer`'s storage, its text dropped: a caller that writes one text after another
  // hands each back (take()) and, once the storage has room, takes no memory for the next.
  Writer(std::string buffer, const Rules& rules, Layout layout = Layout::compact);

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // A member's key; the next value written is the member's value. The text must be valid UTF-8.
  void key(std::string_view name);

  void null();
  void boolean(bool value);
  template <std::integral Integer>
    requires(!std::same_as<Integer, bool>)
  void integer(Integer value) {
    if constexpr (std::is_signed_v<Integer>) {
      signed_integer(value);
    } else {
      unsigned_integer(value);
    }
  }
  void integer(UInt128 value);
  void integer(Int128 value);
  void number(double value);  // null when not finite
  // The text must be valid UTF-8 (every text the system holds is).
  void string(std::string_view text);
  // For texts from outside (log lines): invalid UTF-8 replaced by U+FFFD, then cut to at most
  // `max_bytes` bytes at a character boundary.
  void lossy_string(std::string_view text, std::size_t max_bytes = std::string_view::npos);
  // An already encoded JSON value, copied unchanged.
  void raw_value(std::string_view json);

  // Strings of at least `bytes` bytes that need no escape are not copied but left where they are,
  // for a text that goes out once (a large state through a pipe). The text is then read only
  // through pieces(), and the strings written must outlive them.
  void keep_long_strings_in_place(std::size_t bytes) { in_place_from_ = bytes; }
  // The text in order: the writer's own bytes, and the strings it left in place between them.
  [[nodiscard]] std::vector<std::string_view> pieces() const;
  // The length of the whole text, the strings left in place included.
  [[nodiscard]] std::size_t size() const { return out_.size() + in_place_bytes_; }

  // The text, when no string was left in place.
  [[nodiscard]] const std::string& text() const { return out_; }
  [[nodiscard]] std::string take() { return std::move(out_); }
  [[nodiscard]] const Rules& rules() const { return rules_; }

 private:
  void signed_integer(std::int64_t value);
  void unsigned_integer(std::uint64_t value);
  void before_value();
  void open(char bracket);
  void close(char bracket);

  std::string out_;
  Rules rules_;
  Layout layout_;
  // One bit per open array or object, the innermost lowest: whether it holds a value yet. The
  // levels beyond the 64 innermost wait in deeper_, so that a writer of common texts takes no
  // memory for them.
  std::uint64_t has_value_bits_ = 0;
  std::size_t depth_ = 0;
  std::vector<bool> deeper_;
  bool after_key_ = false;
  std::size_t in_place_from_ = static_cast<std::size_t>(-1);
  // Each string left in place, and where in out_ it stands.
  struct InPlace {
    std::size_t at;
    std::string_view text;
  };
  std::vector<InPlace> in_place_;
  std::size_t in_place_bytes_ = 0;
};

}  // namespace brindlex::json
