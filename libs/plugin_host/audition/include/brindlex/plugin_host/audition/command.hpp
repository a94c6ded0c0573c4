/*
 * Turns the JSON text of a page request into one AuditionCommand, a variant that holds a single
 * command struct. Decoding enters at audition_command_from_json; the description of the variant
 * matches the tag to an alternative, and that alternative's own description says which members to
 * fill. Only shape and type are settled here, so a decoded command can still carry an offset,
 * mode, name or id that its handler has to judge. A new command needs its struct in the variant, a
 * json_description overload and an entry in the tagged list.
 */
#pragma once
// The audition page's one request body: a command tagged by "kind" (anywhere among the members),
// or the array of the tag and the command's fields in order. Commands with fields take exactly
// theirs; those without ignore every other member. Only decoded, never written by the program.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "brindlex/base/error.hpp"
#include "brindlex/json/codec.hpp"
#include "brindlex/json/error.hpp"

namespace brindlex::plugin_host::audition {

inline constexpr char kInvalidAuditionCommand[] = "Invalid audition command";

// The offset counts within the parameters that match the query, not within the full list. Neither
// member has a range here beyond its type.
struct ParametersCommand {
  std::uint64_t offset = 0;
  std::string query;
  // Comparing two AuditionCommand variants needs equality on each alternative, which is why even
  // the structs without members declare it.
  friend bool operator==(const ParametersCommand&, const ParametersCommand&) = default;
};
struct ParameterCommand {
  // Position in the full parameter list, the same slot number that a parameter page reports for
  // its items.
  std::uint64_t slot = 0;
  float value = 0.0F;  // any JSON number, narrowed
  friend bool operator==(const ParameterCommand&, const ParameterCommand&) = default;
};
struct CaptureCommand {
  bool enabled = false;
  friend bool operator==(const CaptureCommand&, const CaptureCommand&) = default;
};
struct PlaybackCommand {
  // Kept as free text, so an unknown mode still decodes and has to be refused by whoever runs the
  // command.
  std::string mode;
  friend bool operator==(const PlaybackCommand&, const PlaybackCommand&) = default;
};
struct SaveCommand {
  std::string name;
  friend bool operator==(const SaveCommand&, const SaveCommand&) = default;
};
struct ListCommand {
  friend bool operator==(const ListCommand&, const ListCommand&) = default;
};
struct LoadCommand {
  std::string id;
  friend bool operator==(const LoadCommand&, const LoadCommand&) = default;
};
struct ProposeCommand {
  friend bool operator==(const ProposeCommand&, const ProposeCommand&) = default;
};
struct CancelProposalCommand {
  friend bool operator==(const CancelProposalCommand&, const CancelProposalCommand&) = default;
};
struct TestPhraseCommand {
  friend bool operator==(const TestPhraseCommand&, const TestPhraseCommand&) = default;
};

using AuditionCommand = std::variant<ParametersCommand, ParameterCommand, CaptureCommand, PlaybackCommand, SaveCommand,
                                     ListCommand, LoadCommand, ProposeCommand, CancelProposalCommand, TestPhraseCommand>;

inline auto json_description(json::TypeTag<ParametersCommand> /*tag*/) {
  // The order of the fields is part of the format, because the array form is read by position:
  // ["parameters",48,"cut"] sets offset to 48 and query to "cut". Neither field is marked
  // defaulted, so the initialisers in the struct do not stand in for an absent key.
  return json::record<ParametersCommand>("Parameters", json::UnknownKeys::refuse,
                                         json::field("offset", &ParametersCommand::offset),
                                         json::field("query", &ParametersCommand::query));
}
inline auto json_description(json::TypeTag<ParameterCommand> /*tag*/) {
  // {"kind":"parameter","slot":3,"value":0.5} and ["parameter",3,0.5] both give slot 3 and value
  // 0.5F; swapping the two fields would change what the array form means.
  return json::record<ParameterCommand>("Parameter", json::UnknownKeys::refuse, json::field("slot", &ParameterCommand::slot),
                                        json::field("value", &ParameterCommand::value));
}
inline auto json_description(json::TypeTag<CaptureCommand> /*tag*/) {
  return json::record<CaptureCommand>("Capture", json::UnknownKeys::refuse, json::field("enabled", &CaptureCommand::enabled));
}
inline auto json_description(json::TypeTag<PlaybackCommand> /*tag*/) {
  return json::record<PlaybackCommand>("Playback", json::UnknownKeys::refuse, json::field("mode", &PlaybackCommand::mode));
}
inline auto json_description(json::TypeTag<SaveCommand> /*tag*/) {
  return json::record<SaveCommand>("Save", json::UnknownKeys::refuse, json::field("name", &SaveCommand::name));
}
inline auto json_description(json::TypeTag<LoadCommand> /*tag*/) {
  return json::record<LoadCommand>("Load", json::UnknownKeys::refuse, json::field("id", &LoadCommand::id));
}
inline auto json_description(json::TypeTag<ListCommand> /*tag*/) {
  // With skip, {"kind":"list","extra":1} is still a ListCommand, whereas an extra key beside a
  // save's name is refused.
  return json::record<ListCommand>("List", json::UnknownKeys::skip);
}
inline auto json_description(json::TypeTag<ProposeCommand> /*tag*/) {
  return json::record<ProposeCommand>("Propose", json::UnknownKeys::skip);
}
inline auto json_description(json::TypeTag<CancelProposalCommand> /*tag*/) {
  // The tag a page sends is "cancel_proposal", set in the tagged list below, and not the record
  // name given here.
  return json::record<CancelProposalCommand>("CancelProposal", json::UnknownKeys::skip);
}
inline auto json_description(json::TypeTag<TestPhraseCommand> /*tag*/) {
  return json::record<TestPhraseCommand>("TestPhrase", json::UnknownKeys::skip);
}
// These lower-case tags are what the page must send, so renaming one breaks its requests. Commands
// without fields are listed with unit_variant and the rest with variant; a command that gains a
// field must change its entry here as well as its record.
inline auto json_description(json::TypeTag<AuditionCommand> /*tag*/) {
  return json::tagged<AuditionCommand>(
      "Command", "kind", json::variant<ParametersCommand>("parameters"), json::variant<ParameterCommand>("parameter"),
      json::variant<CaptureCommand>("capture"), json::variant<PlaybackCommand>("playback"),
      json::variant<SaveCommand>("save"), json::unit_variant<ListCommand>("list"), json::variant<LoadCommand>("load"),
      json::unit_variant<ProposeCommand>("propose"), json::unit_variant<CancelProposalCommand>("cancel_proposal"),
      json::unit_variant<TestPhraseCommand>("test_phrase"));
}

// One JSON value, whitespace around it allowed; the decode error's own text never reaches the
// page, which is told "Invalid audition command".
[[nodiscard]] base::Result<AuditionCommand, json::DecodeError> audition_command_from_json(std::string_view text);

}  // namespace brindlex::plugin_host::audition
