/*
 * Holds parsed ids and a small MIDI pattern, with a silent and an invalid copy that differ from it
 * in a single field, so a test that fails on a copy points at that field.
 */
#pragma once
// Values the relay tests start from: valid ones, which each case then changes in one respect.

#include <string>

#include "brindlex/base/uuid.hpp"
#include "brindlex/plugin_bridge/midi_pattern.hpp"

namespace brindlex::remote_relay::test_values {

// Dereferences the parse result unchecked, so it is only for literals known to be well formed; any
// spelling of a uuid will do.
inline base::Uuid uuid(const char* text) { return *base::Uuid::parse(text, base::UuidForms::all); }
inline const base::Uuid kRequest = uuid("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
inline const base::Uuid kOther = uuid("1b4e28ba-2fa1-41d2-883f-0016d3cca427");
// 32 hex digits, against 64 in kRevision.
inline const std::string kEntryId = "0123456789abcdef0123456789abcdef";
inline const std::string kRevision = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// 16 steps, one note: it can play.
inline plugin_bridge::MidiPattern pattern() {
  return plugin_bridge::MidiPattern{std::string(plugin_bridge::kMidiPatternSchemaV2),
                                    120,
                                    16,
                                    {plugin_bridge::PatternNote{60, 0.0, 1.0, 100, 1}},
                                    {},
                                    std::nullopt};
}
inline plugin_bridge::MidiPattern silent_pattern() {
  auto silent = pattern();
  silent.notes.clear();
  return silent;
}
// Only the tempo changes, from 120 to 10.
inline plugin_bridge::MidiPattern invalid_pattern() {
  auto invalid = pattern();
  invalid.bpm = 10;
  return invalid;
}

}  // namespace brindlex::remote_relay::test_values
