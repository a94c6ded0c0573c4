#pragma once
// A guest's MIDI playback command, as the guest sends it and as it is passed on to the controller,
// and the playback states that answer it.

#include <cstdint>
#include <optional>
#include <string_view>

#include "brindlex/base/error.hpp"
#include "brindlex/base/uuid.hpp"
#include "brindlex/json/codec.hpp"
#include "brindlex/plugin_bridge/midi_pattern.hpp"

namespace brindlex::remote_relay {

// The largest sequence a guest may send: every number up to it is exact in a double.
inline constexpr std::uint64_t kMaxMidiSequence = (std::uint64_t{1} << 53) - 1;

enum class MidiPlaybackState : std::uint8_t { queued, playing, stopped, unavailable, busy };

enum class MidiPlaybackAction : std::uint8_t { play, play_pattern_only, update, keepalive, stop, status };

struct MidiCommand {
  base::Uuid playback;
  std::uint64_t sequence = 0;
  MidiPlaybackAction action = MidiPlaybackAction::play;
  std::optional<plugin_bridge::MidiPattern> pattern;
  std::optional<plugin_bridge::PlaybackWindow> window;
  friend bool operator==(const MidiCommand&, const MidiCommand&) = default;
};

// Reads the command as a value nested in a guest request: the object form, or the array form of
// four or five elements (the fifth is the window).
base::Result<MidiCommand, json::DecodeError> midi_command_decode(std::string_view text);

// True when the command may be passed on: a playback, a sequence from 1 to kMaxMidiSequence, a
// pattern that can play (that may be silent for "update") for the actions that carry one, and a
// window on the eighth-step grid inside it, which must cover the whole pattern unless it repeats.
bool midi_command_check(const MidiCommand& command);

// The command as it goes to the controller: `pattern` always (null when absent), `window` only
// when present.
json::Value midi_command_to_map(const MidiCommand& command);

// ---- JSON form -------------------------------------------------------------------------------------

inline auto json_description(json::TypeTag<MidiPlaybackState>) {
  return json::enumeration<MidiPlaybackState>("MidiPlaybackState", {{MidiPlaybackState::queued, "queued"},
                                                                    {MidiPlaybackState::playing, "playing"},
                                                                    {MidiPlaybackState::stopped, "stopped"},
                                                                    {MidiPlaybackState::unavailable, "unavailable"},
                                                                    {MidiPlaybackState::busy, "busy"}});
}

inline auto json_description(json::TypeTag<MidiPlaybackAction>) {
  return json::enumeration<MidiPlaybackAction>("MidiPlaybackAction",
                                               {{MidiPlaybackAction::play, "play"},
                                                {MidiPlaybackAction::play_pattern_only, "play_pattern_only"},
                                                {MidiPlaybackAction::update, "update"},
                                                {MidiPlaybackAction::keepalive, "keepalive"},
                                                {MidiPlaybackAction::stop, "stop"},
                                                {MidiPlaybackAction::status, "status"}});
}

inline auto json_description(json::TypeTag<MidiCommand>) {
  using json::field;
  // The pattern's element must stand in the array form (null for none); the window may be left off.
  return json::record<MidiCommand>("MidiCommand", json::UnknownKeys::refuse, field("playback", &MidiCommand::playback),
                                   field("sequence", &MidiCommand::sequence), field("action", &MidiCommand::action),
                                   field("pattern", &MidiCommand::pattern),
                                   field("window", &MidiCommand::window).defaulted().omit_when_absent());
}

}  // namespace brindlex::remote_relay

// Compiled once, in midi_playback.cpp.
BRINDLEX_JSON_EXTERN_CODEC(brindlex::remote_relay::MidiPlaybackState);
BRINDLEX_JSON_EXTERN_CODEC(brindlex::remote_relay::MidiPlaybackAction);
BRINDLEX_JSON_EXTERN_CODEC(brindlex::remote_relay::MidiCommand);
