#pragma once
// The JSON document inside a saved draft: the draft header (schema, name, the captured phrase or
// null) and the phrase's records. Every record takes only its own keys, in any order, or the array
// of its values in declared order; integers take only JSON integers within their width; an event's
// "data" is exactly three bytes. The drafts store and the phrase check judge the values.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "brindlex/base/error.hpp"
#include "brindlex/json/codec.hpp"
#include "brindlex/json/error.hpp"
#include "brindlex/plugin_host/audition/phrase.hpp"

namespace brindlex::plugin_host::audition {

struct DraftHeader {
  std::uint32_t schema = 1;
  std::string name;
  std::optional<Phrase> phrase;
  friend bool operator==(const DraftHeader&, const DraftHeader&) = default;
};

// An event's three bytes: fewer is an invalid length, more is trailing characters.
struct EventBytesCodec {
  template <class Source>
  static bool decode(Source& source, std::array<std::uint8_t, 3>& out) {
    json::detail::Token token{};
    if (!source.peek(token)) return false;
    if (token != json::detail::Token::array) return source.invalid_type("an array of length 3");
    if (!source.begin_array()) return false;
    for (std::size_t i = 0; i < out.size(); ++i) {
      bool has = false;
      if (!source.next_element(has)) return false;
      if (!has) {
        return source.fail(json::DecodeError::Kind::invalid_length,
                           "invalid length " + std::to_string(i) + ", expected an array of length 3");
      }
      if (!json::Codec<std::uint8_t>::decode(source, out[i])) return false;
    }
    return source.finish_sequence(out.size());
  }
  static void encode(json::Writer& writer, const std::array<std::uint8_t, 3>& bytes) {
    writer.begin_array();
    for (const std::uint8_t byte : bytes) json::Codec<std::uint8_t>::encode(writer, byte);
    writer.end_array();
  }
};

inline auto json_description(json::TypeTag<PhraseEvent> /*tag*/) {
  return json::record<PhraseEvent>("Event", json::UnknownKeys::refuse, json::field("beat", &PhraseEvent::beat),
                                   json::field("size", &PhraseEvent::size),
                                   json::field("data", &PhraseEvent::data).with_codec<EventBytesCodec>());
}
inline auto json_description(json::TypeTag<PhraseTempo> /*tag*/) {
  return json::record<PhraseTempo>("Tempo", json::UnknownKeys::refuse, json::field("beat", &PhraseTempo::beat),
                                   json::field("bpm", &PhraseTempo::bpm));
}
inline auto json_description(json::TypeTag<Phrase> /*tag*/) {
  return json::record<Phrase>("Phrase", json::UnknownKeys::refuse, json::field("schema", &Phrase::schema),
                              json::field("length", &Phrase::length), json::field("tempo", &Phrase::tempo),
                              json::field("numerator", &Phrase::numerator), json::field("denominator", &Phrase::denominator),
                              json::field("events", &Phrase::events), json::field("tempos", &Phrase::tempos).defaulted());
}
inline auto json_description(json::TypeTag<DraftHeader> /*tag*/) {
  return json::record<DraftHeader>("Header", json::UnknownKeys::refuse, json::field("schema", &DraftHeader::schema),
                                   json::field("name", &DraftHeader::name), json::field("phrase", &DraftHeader::phrase));
}

// Compact, keys in declared order at every level; "phrase" written as null when there is none.
[[nodiscard]] std::string draft_header_to_json(const DraftHeader& header);
// The same document from its three fields.
[[nodiscard]] inline std::string audition_draft_to_json(std::uint32_t schema, std::string name, std::optional<Phrase> phrase) {
  return draft_header_to_json(DraftHeader{schema, std::move(name), std::move(phrase)});
}
[[nodiscard]] base::Result<DraftHeader, json::DecodeError> draft_header_from_json(std::string_view text);

}  // namespace brindlex::plugin_host::audition
