#pragma once
// How declared types and the built-in leaf types are decoded from a source and encoded to a writer.
// Included through codec.hpp; nothing here is part of the contract.

#include <string_view>

#include "brindlex/json/detail/codec_support.hpp"
#include "brindlex/json/detail/described_codecs.hpp"
#include "brindlex/json/detail/leaf_codecs.hpp"
#include "brindlex/json/writer.hpp"

namespace brindlex::json {

// The members are defined out of the class, so that they are not inline: a type's header may then
// declare its codec compiled elsewhere (BRINDLEX_JSON_EXTERN_CODEC, for the library's own sources),
// and the files that read or write the type compile none of it.
template <class T>
struct Codec {
  static_assert(Described<T>, "no JSON codec for this type: declare json_description(json::TypeTag<T>)");
  template <class Source>
  static bool decode(Source& source, T& out);
  static void encode(Writer& writer, const T& value);
  // Records only: the record read as the variant of the tagged type `enum_name` that it is (its
  // members beside the tag), and its members written after the tag.
  template <class Source>
  static bool decode_variant(Source& body, T& out, std::string_view enum_name);
  static void encode_members(Writer& writer, const T& value);
};

namespace detail {

template <class Source, class T>
bool decode_variant_record(Source& body, T& out, std::string_view enum_name) {
  if constexpr (kIsRecord<T>) {
    const auto& record = description_of<T>();
    return decode_record(body, record, out, Expecting{"struct variant ", enum_name, record.name});
  } else {
    // Compiled only when every member of another kind's codec is instantiated; never called, as a
    // variant with data must be a record.
    return body.fail(ErrorKind::custom, "not a record");
  }
}

}  // namespace detail

template <class T>
template <class Source>
bool Codec<T>::decode(Source& source, T& out) {
  return detail::decode_described(source, detail::description_of<T>(), out);
}
template <class T>
void Codec<T>::encode(Writer& writer, const T& value) {
  detail::encode_described(writer, detail::description_of<T>(), value);
}
template <class T>
template <class Source>
bool Codec<T>::decode_variant(Source& body, T& out, std::string_view enum_name) {
  return detail::decode_variant_record(body, out, enum_name);
}
template <class T>
void Codec<T>::encode_members(Writer& writer, const T& value) {
  if constexpr (detail::kIsRecord<T>) detail::encode_record_members(writer, detail::description_of<T>(), value);
}

}  // namespace brindlex::json
