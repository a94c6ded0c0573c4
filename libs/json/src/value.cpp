/*
 * Holds a JSON value as a variant and supports lookup, editing, comparison, parsing and writing.
 * Objects are member sequences that may repeat a key, and lookup and sorted output both let the
 * last repeat win. Text enters through a TextReader that fills a Value, and leaves by a recursive
 * walk that drives a Writer.
 */
#include "brindlex/json/value.hpp"

#include <algorithm>
#include <cstring>

#include "brindlex/json/detail/source.hpp"

namespace brindlex::json {

std::string DecodeError::text() const {
  if (!has_position()) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// Integers convert to the nearest representable double, so large ones can lose digits:
// 9007199254740993 becomes 9007199254740992. Other kinds give nullopt.
std::optional<double> Value::as_double() const {
  if (const auto* value = if_unsigned()) return static_cast<double>(*value);
  if (const auto* value = if_signed()) return static_cast<double>(*value);
  if (const auto* value = if_floating()) return *value;
  return std::nullopt;
}

// Searches from the back so that the last of several repeated keys is found. Null means either no
// such key or not an object.
const Value* Value::find(std::string_view key) const {
  const auto* members = if_object();
  if (members == nullptr) return nullptr;
  for (auto it = members->rbegin(); it != members->rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

// A value of another kind is discarded and becomes an object. The first member with the key keeps
// its place and later repeats go: setting a to 4 in a:1, b:2, a:3 leaves a:4, b:2. The returned
// reference lasts only until the member list next changes.
Value& Value::set(std::string_view key, Value value) {
  if (kind() != Kind::object) data_ = Object{};
  auto& members = std::get<Object>(data_);
  auto first = std::find_if(members.begin(), members.end(), [&](const Member& m) { return m.key == key; });
  if (first == members.end()) {
    members.push_back(Member{std::string(key), std::move(value)});
    return members.back().value;
  }
  first->value = std::move(value);
  const auto index = first - members.begin();
  // Removal starts after the first match, so index still names the kept member.
  members.erase(std::remove_if(first + 1, members.end(), [&](const Member& m) { return m.key == key; }),
                members.end());
  return members[static_cast<std::size_t>(index)].value;
}

// As with set, a value of another kind is discarded and replaced by an empty array first.
Value& Value::push_back(Value value) {
  if (kind() != Kind::array) data_ = Array{};
  auto& elements = std::get<Array>(data_);
  elements.push_back(std::move(value));
  return elements.back();
}

// Values holding different alternatives are unequal, with no numeric conversion between them.
bool operator==(const Value& left, const Value& right) { return left.data_ == right.data_; }

base::Result<Value, DecodeError> parse_value(std::string_view text, const Rules& rules, RepeatedKeys repeated) {
  detail::TextReader reader(text, rules);
  Value value;
  // The short circuit means finish runs only after a value was read, and either failure takes its
  // error from the same reader.
  if (!reader.read_value(value, repeated) || !reader.finish()) return std::unexpected(reader.take_error());
  return value;
}

// Recurses once per nesting level, passing the same order down. Each dereference relies on the
// kind just switched on.
void write_value(Writer& writer, const Value& value, KeyOrder order) {
  switch (value.kind()) {
    case Value::Kind::null: writer.null(); return;
    case Value::Kind::boolean: writer.boolean(*value.if_bool()); return;
    case Value::Kind::unsigned_integer: writer.integer(*value.if_unsigned()); return;
    case Value::Kind::signed_integer: writer.integer(*value.if_signed()); return;
    case Value::Kind::floating: writer.number(*value.if_floating()); return;
    case Value::Kind::string: writer.string(*value.if_string()); return;
    case Value::Kind::array:
      writer.begin_array();
      for (const auto& element : *value.if_array()) write_value(writer, element, order);
      writer.end_array();
      return;
    case Value::Kind::object: {
      const auto& members = *value.if_object();
      writer.begin_object();
      // Stored order writes repeated keys as they are; the other branch writes each key once.
      if (order == KeyOrder::as_stored) {
        for (const auto& member : members) {
          writer.key(member.key);
          write_value(writer, member.value, order);
        }
      } else {
        std::vector<const Value::Member*> sorted;
        sorted.reserve(members.size());
        for (const auto& member : members) sorted.push_back(&member);
        // Byte order with the shorter name first; a stable sort keeps repeats in the order set, so the
        // last of each run is the value set last.
        std::stable_sort(sorted.begin(), sorted.end(),
                         [](const Value::Member* a, const Value::Member* b) { return a->key < b->key; });
        for (std::size_t i = 0; i < sorted.size(); ++i) {
          // Skips all but the last of a run of equal keys: b:1, a:2, a:3 is written as a:3, b:1.
          if (i + 1 < sorted.size() && sorted[i + 1]->key == sorted[i]->key) continue;
          writer.key(sorted[i]->key);
          write_value(writer, sorted[i]->value, order);
        }
      }
      writer.end_object();
      return;
    }
  }
}

std::string value_to_json(const Value& value, const Rules& rules, KeyOrder order, Layout layout) {
  Writer writer(rules, layout);
  write_value(writer, value, order);
  return writer.take();
}

}  // namespace brindlex::json
