#pragma once
// The lines the relay writes to its local controller: one compact JSON object each, members in
// ascending byte order of their names at every depth, ended by one line feed.

#include <cstdint>
#include <string>

#include "brindlex/base/uuid.hpp"
#include "brindlex/json/value.hpp"
#include "brindlex/remote_relay/midi_bank.hpp"
#include "brindlex/remote_relay/midi_playback.hpp"

namespace brindlex::remote_relay {

// The value's text by map writing, then "\n".
std::string controller_line_text(const json::Value& line);

// A guest's bank command passed on: `deadline` is Unix time in milliseconds by which the controller
// should answer.
json::Value midi_bank_line(const base::Uuid& peer, const base::Uuid& runtime, std::uint64_t deadline,
                           const MidiBankCommand& command);
// A guest's playback command passed on.
json::Value midi_pattern_line(const base::Uuid& peer, const base::Uuid& runtime, std::uint64_t deadline,
                              const MidiCommand& command);

}  // namespace brindlex::remote_relay
