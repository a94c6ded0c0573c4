#pragma once
// Entry points of every JSON codec: a declared type (record.hpp) or a leaf type in, exact text out,
// and back. Decoding is all or nothing: the value, or the first error with its text and position.

#include <string>
#include <string_view>

#include "brindlex/base/error.hpp"
#include "brindlex/json/detail/codecs.hpp"
#include "brindlex/json/error.hpp"
#include "brindlex/json/record.hpp"
#include "brindlex/json/rules.hpp"
#include "brindlex/json/value.hpp"
#include "brindlex/json/writer.hpp"

// A declared type's codec compiled once, in one file, rather than in every file that reads or
// writes the type. The type's header says, at global scope after its json_description,
//
//   BRINDLEX_JSON_EXTERN_CODEC(brindlex::mine::Message);
//
// and exactly one source file of its library, after including that header,
//
//   BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::mine::Message);
//
// Types inside it (its members' records, a tagged type's variants) are compiled along with it unless
// they are declared the same way; a type declared but never instantiated fails to link. Both cover
// the decoders of the library's own sources: text, its replay, and a value tree.
#define BRINDLEX_JSON_CODEC_MEMBERS_(prefix, ...)                                                          \
  prefix struct ::brindlex::json::Codec<__VA_ARGS__>;                                                      \
  prefix bool ::brindlex::json::Codec<__VA_ARGS__>::decode(::brindlex::json::detail::TextReader&,          \
                                                           __VA_ARGS__&);                                  \
  prefix bool ::brindlex::json::Codec<__VA_ARGS__>::decode(::brindlex::json::detail::ReplayReader&,        \
                                                           __VA_ARGS__&);                                  \
  prefix bool ::brindlex::json::Codec<__VA_ARGS__>::decode(::brindlex::json::detail::ValueReader&,         \
                                                           __VA_ARGS__&);                                  \
  prefix bool ::brindlex::json::Codec<__VA_ARGS__>::decode_variant(::brindlex::json::detail::ReplayReader&, \
                                                                   __VA_ARGS__&, ::std::string_view);        \
  prefix bool ::brindlex::json::Codec<__VA_ARGS__>::decode_variant(::brindlex::json::detail::ValueReader&,  \
                                                                   __VA_ARGS__&, ::std::string_view)
#define BRINDLEX_JSON_EXTERN_CODEC(...) BRINDLEX_JSON_CODEC_MEMBERS_(extern template, __VA_ARGS__)
#define BRINDLEX_JSON_INSTANTIATE_CODEC(...) BRINDLEX_JSON_CODEC_MEMBERS_(template, __VA_ARGS__)

namespace brindlex::json {

// Exactly one JSON value, with only whitespace around it. Strings inside must be valid UTF-8.
template <class T>
base::Result<T, DecodeError> from_json(std::string_view text, const Rules& rules = kPluginRules) {
  detail::TextReader reader(text, rules);
  T value{};
  if (!Codec<T>::decode(reader, value) || !reader.finish()) return std::unexpected(reader.take_error());
  return value;
}

// From a value tree read generically before; errors carry no position.
template <class T>
base::Result<T, DecodeError> from_value(const Value& tree, const Rules& rules = kPluginRules) {
  detail::ValueReader reader(tree, rules, detail::SequenceSource::document_tree);
  T value{};
  if (!Codec<T>::decode(reader, value)) return std::unexpected(reader.take_error());
  return value;
}

// The text of one value, read the way a value nested in a message is read (as from_value reads): a
// tag may name its variant by its index. Errors carry no position.
template <class T>
base::Result<T, DecodeError> from_nested_json(std::string_view text, const Rules& rules = kPluginRules) {
  auto tree = parse_value(text, rules);
  if (!tree) return std::unexpected(std::move(tree.error()));
  detail::ValueReader reader(*tree, rules);
  T value{};
  if (!Codec<T>::decode(reader, value)) return std::unexpected(reader.take_error());
  return value;
}

// Writes the value as one member value or array element of what the writer holds.
template <class T>
void write(Writer& writer, const T& value) {
  Codec<T>::encode(writer, value);
}

// One member of the object the writer holds open: its key, then the value by its codec.
template <class T>
void write_member(Writer& writer, std::string_view key, const T& value) {
  writer.key(key);
  Codec<T>::encode(writer, value);
}

// One variant of a tagged type written on its own, as the tagged type writes it: an object holding
// the tag member first, then the declared record's members. For a type whose variants are not all
// declared (variants that travel only in another form).
template <class Record>
void write_tagged(Writer& writer, std::string_view tag_key, std::string_view tag, const Record& record) {
  writer.begin_object();
  writer.key(tag_key);
  writer.string(tag);
  Codec<Record>::encode_members(writer, record);
  writer.end_object();
}
// A variant without data: the tag member alone.
inline void write_tagged(Writer& writer, std::string_view tag_key, std::string_view tag) {
  writer.begin_object();
  writer.key(tag_key);
  writer.string(tag);
  writer.end_object();
}

// Record writing: members in declared order, the tag first.
template <class T>
std::string to_json(const T& value, const Rules& rules = kPluginRules, Layout layout = Layout::compact) {
  Writer writer(rules, layout);
  Codec<T>::encode(writer, value);
  return writer.take();
}

// The value as a tree, for map writing (value_to_json writes its keys in ascending order).
template <class T>
Value to_value(const T& value, const Rules& rules = kPluginRules) {
  // What we wrote always reads back; no depth limit applies to our own values.
  Rules unlimited = rules;
  unlimited.max_depth = static_cast<std::size_t>(-1);
  return *parse_value(to_json(value, rules), unlimited);
}

}  // namespace brindlex::json
