/*
 * Reads relay MIDI commands from nested JSON, judges whether a command's fields fit its action,
 * and writes a command back as a JSON value under the same relay rules. Decoding does not run the
 * check, so a caller must apply midi_command_check to what it has read.
 */
#include "brindlex/remote_relay/midi_playback.hpp"

#include "brindlex/json/rules.hpp"

namespace brindlex::remote_relay {

base::Result<MidiCommand, json::DecodeError> midi_command_decode(std::string_view text) {
  return json::from_nested_json<MidiCommand>(text, json::kRelayRules);
}

bool midi_command_check(const MidiCommand& command) {
  if (command.playback.is_nil() || command.sequence < 1 || command.sequence > kMaxMidiSequence) return false;
  switch (command.action) {
    case MidiPlaybackAction::play:
    case MidiPlaybackAction::play_pattern_only:
    case MidiPlaybackAction::update: {
      // Tested first because the validation and the window test below dereference the pattern.
      if (!command.pattern) return false;
      // An update needs only the plain validation; both play actions must pass the playable one.
      const bool pattern_ok = command.action == MidiPlaybackAction::update
                                  ? plugin_bridge::midi_pattern_validate(*command.pattern).has_value()
                                  : plugin_bridge::midi_pattern_validate_playable(*command.pattern).has_value();
      if (!pattern_ok) return false;
      // No window is acceptable; a given one must fit the pattern's own steps.
      return !command.window || plugin_bridge::playback_window_fits(*command.window, command.pattern->steps);
    }
    case MidiPlaybackAction::keepalive:
    case MidiPlaybackAction::stop:
    case MidiPlaybackAction::status:
      // A stop that carries a window, for example, is refused.
      return !command.pattern && !command.window;
  }
  return false;
}

json::Value midi_command_to_map(const MidiCommand& command) { return json::to_value(command, json::kRelayRules); }

}  // namespace brindlex::remote_relay

BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::MidiPlaybackState);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::MidiPlaybackAction);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::MidiCommand);
