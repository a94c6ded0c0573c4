/*
 * Decodes guest requests and decides how each is answered while control is busy.
 */
#include "brindlex/remote_relay/guest_request.hpp"

#include "brindlex/json/rules.hpp"

namespace brindlex::remote_relay {

base::Result<GuestRequest, json::DecodeError> guest_request_decode(std::string_view text) {
  return json::from_nested_json<GuestRequest>(text, json::kRelayRules);
}

// Returns the refusal for a request that would change something, in the reply type that fits the
// request. An empty result means the request has no busy reply, which is also the outcome for
// request types not named here.
std::optional<GuestReply> guest_busy_reply(const GuestRequest& request) {
  using namespace guest_request;
  if (std::holds_alternative<SetSourceParameter>(request) || std::holds_alternative<SetParameter>(request) ||
      std::holds_alternative<Acquire>(request) || std::holds_alternative<Input>(request) ||
      std::holds_alternative<NativeInput>(request)) {
    return guest_reply::InputUnavailable{"control_busy"};
  }
  if (const auto* pattern = std::get_if<MidiPattern>(&request)) {
    const auto action = pattern->command.action;
    // Stopping and asking for the status stay possible while busy.
    if (action == MidiPlaybackAction::stop || action == MidiPlaybackAction::status) return std::nullopt;
    return guest_reply::MidiPatternState{pattern->command.playback, MidiPlaybackState::busy, std::nullopt};
  }
  if (const auto* bank = std::get_if<MidiBank>(&request)) {
    const auto& command = bank->command;
    bool changes = std::holds_alternative<bank_command::Rename>(command) ||
                   std::holds_alternative<bank_command::Save>(command);
    if (const auto* record = std::get_if<bank_command::Record>(&command)) {
      // A recording command counts as a change unless it cancels or asks for the status, so an
      // unknown operation is refused as well.
      changes = record->operation != "cancel" && record->operation != "status";
    }
    if (!changes) return std::nullopt;
    return guest_reply::MidiBankState{midi_bank_command_request(command), bank_reply::Unavailable{}};
  }
  return std::nullopt;
}

}  // namespace brindlex::remote_relay
