// Reads lines of "<type>\t<json>" on standard input and writes, for each, one line with what the
// library makes of the input: "<record-written text>\t<map-written text>" ("-" where the type has no
// such form), or "refused". Peers in other languages check these texts.

#include <iostream>
#include <string>
#include <string_view>

#include "brindlex/json/rules.hpp"
#include "brindlex/json/value.hpp"
#include "brindlex/remote_relay/midi_bank.hpp"
#include "brindlex/remote_relay/midi_playback.hpp"

namespace {

using namespace brindlex;

std::string map_text(const json::Value& value) { return json::value_to_json(value, json::kRelayRules); }

std::string echo(std::string_view type, std::string_view input) {
  if (type == "MidiBankCommand") {
    auto command = remote_relay::midi_bank_command_decode(input);
    if (!command) return "refused";
    return remote_relay::midi_bank_command_encode(*command) + "\t" +
           map_text(remote_relay::midi_bank_command_to_map(*command));
  }
  if (type == "MidiBankReply") {
    auto reply = remote_relay::midi_bank_reply_decode(input);
    if (!reply) return "refused";
    return remote_relay::midi_bank_reply_encode(*reply) + "\t-";
  }
  if (type == "MidiCommand") {
    auto command = remote_relay::midi_command_decode(input);
    if (!command) return "refused";
    return "-\t" + map_text(remote_relay::midi_command_to_map(*command));
  }
  return "unknown type";
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    const auto tab = line.find('\t');
    if (tab == std::string::npos) {
      std::cout << "unknown type\n";
      continue;
    }
    std::cout << echo(std::string_view(line).substr(0, tab), std::string_view(line).substr(tab + 1)) << '\n';
  }
  return 0;
}
