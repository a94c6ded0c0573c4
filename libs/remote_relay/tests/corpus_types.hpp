/*
 * Builds a table from type name to one function that reads a text and writes it again. forms()
 * joins a decoder with a record writer and a map writer; kNever fills the place of a form the type
 * lacks, and nested_reader with kRecordWriting serves types that use the general JSON codec. A
 * caller looks up the type with types() and runs the function on the input. An empty outer
 * optional means that the input was refused, an empty field inside Written that this form was not
 * written.
 */
#pragma once
// For each type of the golden case files: read an input, and write what was read in each form the
// type is written in. Shared by the table test and the echo program that peers in other languages
// check, so that both see exactly the library's texts.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "brindlex/json/codec.hpp"
#include "brindlex/json/rules.hpp"
#include "brindlex/remote_relay/guest_reply.hpp"
#include "brindlex/remote_relay/midi_bank.hpp"
#include "brindlex/remote_relay/midi_playback.hpp"
#include "brindlex/remote_relay/native_event.hpp"
#include "brindlex/remote_relay/records.hpp"
#include "brindlex/remote_relay/service_grant.hpp"

namespace brindlex::remote_relay::corpus {

struct Written {
  std::optional<std::string> record;  // nothing for a type that is never record-written
  std::optional<std::string> map;     // nothing for a type that is never map-written
  // The table test compares the first result with the one from reading a written text again, so
  // both forms have to match.
  friend bool operator==(const Written&, const Written&) = default;
};

// Nothing when the input is refused.
using ReadAndWrite = std::function<std::optional<Written>(std::string_view)>;

inline std::string map_text(const json::Value& value) { return json::value_to_json(value, json::kRelayRules); }

template <class Decode, class Record, class Map>
ReadAndWrite forms(Decode decode, Record record, Map map) {
  // Captures by copy, because the returned function lives on in the table after the arguments of
  // forms() are gone.
  return [=](std::string_view input) -> std::optional<Written> {
    auto value = decode(input);
    // A refused input ends here, so the writers receive decoded values only.
    if (!value) return std::nullopt;
    return Written{record(*value), map(*value)};
  };
}

// A generic lambda, so one constant fits every value type. With it in both places, as for
// ServiceGrant, the row only tells whether the input is accepted.
inline constexpr auto kNever = [](const auto&) -> std::optional<std::string> { return std::nullopt; };

template <class T>
auto nested_reader() {
  // T appears in no argument and cannot be deduced, so the table has to name it.
  return [](std::string_view text) { return json::from_nested_json<T>(text, json::kRelayRules); };
}
inline constexpr auto kRecordWriting = [](const auto& value) -> std::optional<std::string> {
  return json::to_json(value, json::kRelayRules);
};

inline const std::map<std::string, ReadAndWrite, std::less<>>& types() {
  // Built on the first call and kept for the rest of the program, so references to it stay valid.
  // std::less<> allows lookup by string_view without making a string. The table test wants at
  // least one accepted and one refused case for each key, so a new entry needs both in the corpus.
  static const std::map<std::string, ReadAndWrite, std::less<>> table = {
      {"MidiBankCommand",
       forms(midi_bank_command_decode,
             [](const MidiBankCommand& v) -> std::optional<std::string> { return midi_bank_command_encode(v); },
             [](const MidiBankCommand& v) -> std::optional<std::string> {
               return map_text(midi_bank_command_to_map(v));
             })},
      {"MidiBankReply",
       forms(midi_bank_reply_decode,
             [](const MidiBankReply& v) -> std::optional<std::string> { return midi_bank_reply_encode(v); }, kNever)},
      {"MidiCommand", forms(midi_command_decode, kNever, [](const MidiCommand& v) -> std::optional<std::string> {
         return map_text(midi_command_to_map(v));
       })},
      {"NativeEvent", forms(native_event_decode, kNever, [](const NativeEvent& v) -> std::optional<std::string> {
         return map_text(native_event_to_map(v));
       })},
      {"GuestReply", forms(guest_reply_decode,
                           [](const GuestReply& v) -> std::optional<std::string> {
                             std::string out;
                             // A value that was read but cannot be encoded yields no record text,
                             // which the table test reports as "-" where a record was expected.
                             if (!guest_reply_encode(v, out)) return std::nullopt;
                             return out;
                           },
                           kNever)},
      {"FromPublisher",
       forms([](std::string_view text) { return from_publisher_decode(MessageKind::text, text); },
             [](const FromPublisher& v) -> std::optional<std::string> {
               auto text = from_publisher_encode(v);
               // As for GuestReply, a failed encoding becomes an absent record and not a refusal
               // of the input.
               if (!text) return std::nullopt;
               return *text;
             },
             kNever)},
      {"ServiceGrant", forms(service_grant_decode, kNever, kNever)},
      {"NativeMediaConfig", forms(native_media_config_decode, kNever, kNever)},
      {"ParameterState", forms(parameter_state_decode, kRecordWriting, kNever)},
      {"ObservedParameter", forms(nested_reader<ObservedParameter>(), kRecordWriting, kNever)},
      {"CataloguePage", forms(nested_reader<CataloguePage>(), kRecordWriting, kNever)},
      {"EditorIdentity", forms(nested_reader<EditorIdentity>(), kRecordWriting, kNever)},
  };
  return table;
}

}  // namespace brindlex::remote_relay::corpus
