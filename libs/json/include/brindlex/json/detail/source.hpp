#pragma once
// The two places a decoder reads from: JSON text, read once from left to right, and a buffered value
// tree. Both offer the same pull interface, so one decoder template serves both. Every function
// returns false on failure, with the error kept in the source.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brindlex/json/error.hpp"
#include "brindlex/json/rules.hpp"
#include "brindlex/json/value.hpp"
#include "brindlex/json/writer.hpp"

namespace brindlex::json::detail {

enum class Token : std::uint8_t { null, boolean, number, string, array, object };

struct Number {
  enum class Kind : std::uint8_t { unsigned_integer, signed_integer, floating };
  Kind kind = Kind::unsigned_integer;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double floating_value = 0.0;
};

// A number that may be a 128-bit integer: `wide` when it was written without fraction or exponent
// and its magnitude fits 128 bits; else `number` holds it as read.
struct WideNumber {
  bool wide = false;
  bool negative = false;
  UInt128 magnitude = 0;
  Number number;
};

// "integer `5`", "floating point `1.5`", "string \"x\"", ... as the error texts show values; without
// echo only the kind ("integer", "string", ...), so that a refused value is never quoted.
std::string describe_number(const Number& number, bool echo = true);
std::string describe_string(std::string_view text, bool echo = true);
std::string describe_value(const Value& value, bool echo = true);

class SourceBase {
 public:
  explicit SourceBase(const Rules& rules) : rules_(rules) {}
  [[nodiscard]] const Rules& rules() const { return rules_; }
  [[nodiscard]] bool failed() const { return error_.has_value(); }
  [[nodiscard]] DecodeError take_error() { return std::move(*error_); }
  // While false, error texts quote no value, key or variant name of the input (a member that may
  // hold a secret, or a message whose members may be misplaced secrets).
  [[nodiscard]] bool echo_values() const { return echo_values_; }
  void set_echo_values(bool echo) { echo_values_ = echo; }

 protected:
  Rules rules_;
  std::optional<DecodeError> error_;
  bool echo_values_ = true;
};

// Turns echo off for the decodes within its lifetime, when asked to; restores it afterwards.
class QuietScope {
 public:
  QuietScope(SourceBase& source, bool quiet) : source_(source), saved_(source.echo_values()) {
    if (quiet) source_.set_echo_values(false);
  }
  ~QuietScope() { source_.set_echo_values(saved_); }
  QuietScope(const QuietScope&) = delete;
  QuietScope& operator=(const QuietScope&) = delete;

 private:
  SourceBase& source_;
  bool saved_;
};

class TextReader : public SourceBase {
 public:
  static constexpr bool kBuffered = false;
  // A tagged value is read twice from the text (once for its tag, once as its variant) rather than
  // copied into a tree first.
  static constexpr bool kReplaysTagged = true;

  TextReader(std::string_view input, const Rules& rules);

  // The kind of the next value, whitespace skipped.
  bool peek(Token& token);
  bool read_null();
  bool read_bool(bool& value);
  bool read_number(Number& number);
  bool read_wide_number(WideNumber& number);
  // The decoded text; valid until the next read.
  bool read_string(std::string_view& text);
  bool begin_array();
  // After begin_array: whether another element follows; when not, the array is closed.
  bool next_element(bool& has);
  // A decoder that wants no more elements of an array still open: only its end may follow.
  bool finish_sequence(std::size_t consumed);
  bool begin_object();
  // After begin_object: the next key (its colon read); when none, the object is closed. The key is
  // valid until the next read.
  bool next_key(std::string_view& key, bool& has);
  bool skip_value();
  bool read_value(Value& value, RepeatedKeys repeated = RepeatedKeys::keep);
  // Fails with "invalid type: <the next value>, expected <expected>".
  bool invalid_type(std::string_view expected);
  bool fail(DecodeError::Kind kind, std::string message);
  // An error found in a buffered part of this text takes the position where reading stopped.
  bool fail(DecodeError error);
  // Only whitespace may follow the value.
  bool finish();

  // Where the next byte is read, in the whole input.
  [[nodiscard]] std::size_t position() const { return position_; }
  [[nodiscard]] std::size_t depth() const { return depth_; }
  // Moves on to a position that a reading of the same text reached from here.
  void skip_to(std::size_t position) { position_ = position; }
  [[nodiscard]] std::string_view input() const { return input_; }

 protected:
  // Errors of a text that was read once already carry no position, as a buffered value's do.
  bool positions_ = true;

  bool skip_whitespace_and_peek(char& byte);
  // Skips a plain well-formed value in one tight loop; false, with nothing consumed, for anything
  // that needs the exact reading (an error, a surrogate escape, an exponent): skip_value decides then.
  bool skip_value_fast();
  bool fail_at(std::size_t index, DecodeError::Kind kind, std::string message);
  bool fail_here(DecodeError::Kind kind, std::string message);  // at the last byte read
  bool fail_peek(DecodeError::Kind kind, std::string message);  // at the next byte
  bool expect_literal(std::string_view rest);
  bool scan_number(std::size_t& end, bool& is_integer);
  bool parse_string_raw(std::string_view& text, std::string& scratch);
  bool parse_escape(std::string& out);
  bool parse_hex4(std::uint16_t& value);
  bool open_container();
  // Consumes the closing bracket at the read position.
  void close_container();
  // Before an element or member: none before the first, else a comma that `close` may not follow.
  // `byte` is the next byte, updated past the comma.
  bool skip_separator(char close, char& byte);

  std::string_view input_;
  std::size_t position_ = 0;
  std::size_t depth_ = 0;
  std::string scratch_;
  // Whether the innermost open container's first element or member is still to come. One flag is
  // enough: a container is opened only as an element or member of its parent, whose flag is then
  // already clear, as it is again when the container closes.
  bool first_ = false;
};

// Reads a part of a text a second time, after a TextReader has read it once without error, as if
// it were a buffered value: errors carry no position, no depth limit applies again, and what the
// buffered reader allows (a variant index, a count of the elements left over) holds. The part is an
// object without one member (the tag of a tagged value) or an array without its first element.
// This decodes a tagged value straight from its text, without first copying it into a tree.
class ReplayReader : public TextReader {
 public:
  static constexpr bool kBuffered = true;

  enum class Leave : std::uint8_t { member, first_element };

  // `start` is the position of the part's opening bracket in `input`; `key` names the member left
  // out (Leave::member).
  ReplayReader(std::string_view input, std::size_t start, const Rules& rules, Leave leave, std::string_view key);

  // The same reading of a part that was not read before, for a first attempt: the text is checked
  // as it is read (within the `depth` levels still allowed), a second member named `key` fails, and
  // any failure means only that the exact reading must decide.
  static ReplayReader first_attempt(std::string_view input, std::size_t start, const Rules& rules,
                                    std::string_view key, std::size_t depth);
  void move_to(std::size_t position) { position_ = position; }

  bool read_wide_number(WideNumber& number);
  bool next_element(bool& has);
  bool finish_sequence(std::size_t consumed);
  bool next_key(std::string_view& key, bool& has);
  // The next value, read into a tree; nullptr when reading it failed (only in a first attempt).
  const Value* take_value();

 private:
  Leave leave_;
  std::string_view key_;
  bool left_out_ = false;
  bool refuse_repeat_ = false;
  Value taken_;
};

// What an array that is longer than its record is called: a document read as a tree says "fewer
// elements in array", the buffer of a tagged or untagged value counts what it expected.
enum class SequenceSource : std::uint8_t { buffered_value, document_tree };

class ValueReader : public SourceBase {
 public:
  static constexpr bool kBuffered = true;
  static constexpr bool kReplaysTagged = false;

  ValueReader(const Value& root, const Rules& rules, SequenceSource sequences = SequenceSource::buffered_value);

  bool peek(Token& token);
  bool read_null();
  bool read_bool(bool& value);
  bool read_number(Number& number);
  bool read_wide_number(WideNumber& number);
  bool read_string(std::string_view& text);
  bool begin_array();
  bool next_element(bool& has);
  bool finish_sequence(std::size_t consumed);
  bool begin_object();
  bool next_key(std::string_view& key, bool& has);
  bool skip_value();
  bool read_value(Value& value, RepeatedKeys repeated = RepeatedKeys::keep);
  // The next value itself, consumed (no copy).
  const Value* take_value();
  bool invalid_type(std::string_view expected);
  bool fail(DecodeError::Kind kind, std::string message);
  bool fail(DecodeError error);

 private:
  struct Frame {
    const Value* container;
    std::size_t next;
  };
  const Value* pending_ = nullptr;
  std::vector<Frame> frames_;
  SequenceSource sequences_;
};

}  // namespace brindlex::json::detail
