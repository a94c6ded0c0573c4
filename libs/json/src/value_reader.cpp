// Decoding from a buffered value tree: the same pull interface as the text reader, without positions.

#include "brindlex/json/detail/codecs.hpp"

namespace brindlex::json::detail {
namespace {

using Kind = DecodeError::Kind;

}  // namespace

// The tree is held by pointer and read in place, so root must outlive the reader. pending_ is the
// value the next read will take.
ValueReader::ValueReader(const Value& root, const Rules& rules, SequenceSource sequences)
    : SourceBase(rules), pending_(&root), sequences_(sequences) {}

// A tree has no lines or columns, so both are recorded as 0.
bool ValueReader::fail(Kind kind, std::string message) {
  error_ = DecodeError{kind, std::move(message), 0, 0};
  return false;
}

bool ValueReader::fail(DecodeError error) {
  error_ = std::move(error);
  return false;
}

bool ValueReader::peek(Token& token) {
  // pending_ is null once the value has been taken and until next_element or next_key sets
  // another.
  if (pending_ == nullptr) return fail(Kind::eof, "EOF while parsing a value");
  switch (pending_->kind()) {
    case Value::Kind::null: token = Token::null; break;
    case Value::Kind::boolean: token = Token::boolean; break;
    case Value::Kind::unsigned_integer:
    case Value::Kind::signed_integer:
    case Value::Kind::floating: token = Token::number; break;
    case Value::Kind::string: token = Token::string; break;
    case Value::Kind::array: token = Token::array; break;
    case Value::Kind::object: token = Token::object; break;
  }
  return true;
}

// Clearing pending_ means one value cannot be read twice. The typed reads dereference the result
// unchecked, so the caller must first have seen the matching token from peek.
const Value* ValueReader::take_value() {
  const Value* value = pending_;
  pending_ = nullptr;
  return value;
}

bool ValueReader::read_null() {
  take_value();
  return true;
}

bool ValueReader::read_bool(bool& value) {
  value = *take_value()->if_bool();
  return true;
}

bool ValueReader::read_number(Number& number) {
  const Value* value = take_value();
  if (const auto* unsigned_value = value->if_unsigned()) {
    number.kind = Number::Kind::unsigned_integer;
    number.unsigned_value = *unsigned_value;
  } else if (const auto* signed_value = value->if_signed()) {
    number.kind = Number::Kind::signed_integer;
    number.signed_value = *signed_value;
  } else {
    number.kind = Number::Kind::floating;
    number.floating_value = *value->if_floating();
  }
  return true;
}

bool ValueReader::read_wide_number(WideNumber& number) {
  if (!read_number(number.number)) return false;
  number.wide = number.number.kind != Number::Kind::floating;
  number.negative = number.number.kind == Number::Kind::signed_integer;
  if (number.number.kind == Number::Kind::unsigned_integer) {
    number.magnitude = number.number.unsigned_value;
  } else if (number.negative) {
    // Negating in unsigned arithmetic also works for the smallest value: -5 gives 5, and -2^63
    // gives 2^63, which has no signed 64-bit form.
    number.magnitude = std::uint64_t{0} - static_cast<std::uint64_t>(number.number.signed_value);
  }
  return true;
}

// The view points into the tree's own string; nothing is copied.
bool ValueReader::read_string(std::string_view& text) {
  text = *take_value()->if_string();
  return true;
}

bool ValueReader::begin_array() {
  frames_.push_back(Frame{take_value(), 0});
  return true;
}

// The frame on top belongs to the innermost open array. It is dropped when has turns false, so the
// caller must not ask this array again.
bool ValueReader::next_element(bool& has) {
  Frame& frame = frames_.back();
  const auto& elements = *frame.container->if_array();
  if (frame.next == elements.size()) {
    frames_.pop_back();
    has = false;
    return true;
  }
  pending_ = &elements[frame.next++];
  has = true;
  return true;
}

// Ends an array early, in place of calling next_element until it reports the end. With one element
// consumed and one left over, the error says invalid length 2.
bool ValueReader::finish_sequence(std::size_t consumed) {
  // Taken by value because pop_back destroys the original.
  const Frame frame = frames_.back();
  frames_.pop_back();
  const std::size_t remaining = frame.container->if_array()->size() - frame.next;
  if (remaining == 0) return true;
  const std::string expected =
      sequences_ == SequenceSource::document_tree ? "fewer elements in array" : elements_text(consumed) + " in sequence";
  return fail(Kind::invalid_length, "invalid length " + std::to_string(consumed + remaining) + ", expected " + expected);
}

bool ValueReader::begin_object() {
  frames_.push_back(Frame{take_value(), 0});
  return true;
}

// The key is a view into the tree, and its value becomes pending for the next read.
bool ValueReader::next_key(std::string_view& key, bool& has) {
  Frame& frame = frames_.back();
  const auto& members = *frame.container->if_object();
  if (frame.next == members.size()) {
    frames_.pop_back();
    has = false;
    return true;
  }
  const auto& member = members[frame.next++];
  key = member.key;
  pending_ = &member.value;
  has = true;
  return true;
}

// Dropping the pointer passes over a whole subtree, since no frame has been pushed for it.
bool ValueReader::skip_value() {
  take_value();
  return true;
}

// Copies the subtree. The repeated-key choice has no effect here, as the tree's members are
// already settled.
bool ValueReader::read_value(Value& value, RepeatedKeys /*repeated*/) {
  value = *take_value();
  return true;
}

// echo_values_ is handed on to decide how the value is described.
bool ValueReader::invalid_type(std::string_view expected) {
  const Value* value = take_value();
  return fail(Kind::invalid_type, "invalid type: " + describe_value(*value, echo_values_) + ", expected " + std::string(expected));
}

}  // namespace brindlex::json::detail
