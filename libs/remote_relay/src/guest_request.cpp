/*
 * Decodes guest requests from JSON and works out which of them get a "busy" answer.
 * guest_busy_reply sorts a decoded request by its variant alternative: control requests share one
 * reply, while the two MIDI kinds are answered in their own reply types, and only when the command
 * would change something. An empty optional means there is no busy answer for that request. The
 * lines at the end name the JSON codecs for the request types and for the variant that holds them.
 */
#include "brindlex/remote_relay/guest_request.hpp"

#include "brindlex/json/rules.hpp"

namespace brindlex::remote_relay {

// A decoding failure is handed to the caller with its json::DecodeError intact, where
// from_publisher_decode reduces its own to a plain RelayError.
base::Result<GuestRequest, json::DecodeError> guest_request_decode(std::string_view text) {
  return json::from_nested_json<GuestRequest>(text, json::kRelayRules);
}

// Reads nothing but the request, so the caller has to know already that something is busy; the
// function decides only how to say so.
std::optional<GuestReply> guest_busy_reply(const GuestRequest& request) {
  using namespace guest_request;
  // These five get the same answer whatever they carry, so their contents are not looked at.
  if (std::holds_alternative<SetSourceParameter>(request) || std::holds_alternative<SetParameter>(request) ||
      std::holds_alternative<Acquire>(request) || std::holds_alternative<Input>(request) ||
      std::holds_alternative<NativeInput>(request)) {
    return guest_reply::InputUnavailable{"control_busy"};
  }
  if (const auto* pattern = std::get_if<MidiPattern>(&request)) {
    const auto action = pattern->command.action;
    // Stopping and asking for status have no busy answer, so they stay possible while a pattern is
    // playing or recording elsewhere.
    if (action == MidiPlaybackAction::stop || action == MidiPlaybackAction::status) return std::nullopt;
    // Returns the playback value from the command, so the guest can match the busy state to what
    // it asked for.
    return guest_reply::MidiPatternState{pattern->command.playback, MidiPlaybackState::busy, std::nullopt};
  }
  if (const auto* bank = std::get_if<MidiBank>(&request)) {
    const auto& command = bank->command;
    // Rename and Save count as changes outright. Record depends on its operation, and a command of
    // another type leaves this false and ends in an empty result.
    bool changes = std::holds_alternative<bank_command::Rename>(command) ||
                   std::holds_alternative<bank_command::Save>(command);
    if (const auto* record = std::get_if<bank_command::Record>(&command)) {
      // Operation is compared as text, and only these two exact values are exempt. An unfamiliar
      // or empty operation therefore counts as a change and gets the busy answer.
      changes = record->operation != "cancel" && record->operation != "status";
    }
    if (!changes) return std::nullopt;
    // The bank reply has no busy state of its own here: it carries Unavailable together with the
    // request derived from the command, which tells the guest what was turned down.
    return guest_reply::MidiBankState{midi_bank_command_request(command), bank_reply::Unavailable{}};
  }
  return std::nullopt;
}

}  // namespace brindlex::remote_relay

// These stand outside the namespace, so each type is written with its full name.
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::guest_request::UnsubscribeValues);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::guest_request::ParameterState);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::guest_request::Acquire);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::guest_request::Release);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::guest_request::View);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::guest_request::Listen);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::guest_request::SubscribeAudio);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::guest_request::UnsubscribeAudio);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::guest_request::Heartbeat);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::guest_request::Describe);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::guest_request::MidiPattern);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::guest_request::MidiBank);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::guest_request::SubscribeValues);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::guest_request::SourceCatalogue);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::guest_request::SourceValues);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::guest_request::SetSourceParameter);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::guest_request::ServiceResume);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::guest_request::SetParameter);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::guest_request::Join);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::guest_request::Resume);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::guest_request::Input);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::guest_request::SubscribeAudioWindow);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::guest_request::SubscribeOpusWindow);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::guest_request::AudioAck);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::guest_request::AudioWindowAck);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::guest_request::EditorFrame);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::guest_request::Subscribe);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::guest_request::PauseEditor);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::guest_request::FrameAck);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::guest_request::NativeInput);
// The variant itself, which is the type guest_request_decode reads.
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::GuestRequest);
