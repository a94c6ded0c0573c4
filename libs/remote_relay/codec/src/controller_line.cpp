/*
 * Builds the one-line JSON commands of this codec: the two line functions turn a MIDI command into
 * a map and wrap it in the same set of fields, and controller_line_text turns the finished value
 * into text.
 */
#include "brindlex/remote_relay/controller_line.hpp"

#include <utility>

#include "brindlex/json/rules.hpp"

namespace brindlex::remote_relay {

namespace {

json::Value command_line(std::string_view type, const base::Uuid& peer, const base::Uuid& runtime,
                         std::uint64_t deadline, json::Value command) {
  json::Value line = json::Value::object();
  line.set("type", type);
  line.set("peer", peer.to_string());
  line.set("runtime", runtime.to_string());
  line.set("deadline", deadline);
  line.set("command", std::move(command));
  return line;
}

}  // namespace

std::string controller_line_text(const json::Value& line) {
  // Keys come out in ascending order, so the text does not depend on the order of the set calls in
  // command_line.
  std::string text = json::value_to_json(line, json::kRelayRules, json::KeyOrder::ascending);
  // The newline ends the record, so a caller need not add one.
  text.push_back('\n');
  return text;
}

json::Value midi_bank_line(const base::Uuid& peer, const base::Uuid& runtime, std::uint64_t deadline,
                           const MidiBankCommand& command) {
  return command_line("midi_bank", peer, runtime, deadline, midi_bank_command_to_map(command));
}

json::Value midi_pattern_line(const base::Uuid& peer, const base::Uuid& runtime, std::uint64_t deadline,
                              const MidiCommand& command) {
  return command_line("midi_pattern", peer, runtime, deadline, midi_command_to_map(command));
}

}  // namespace brindlex::remote_relay
