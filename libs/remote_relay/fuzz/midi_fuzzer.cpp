// Arbitrary bytes as a guest's MIDI commands and the controller's bank replies: no input may crash a
// reader or a check, and whatever reads must be written as text that reads back as the same value.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "brindlex/json/rules.hpp"
#include "brindlex/json/value.hpp"
#include "brindlex/remote_relay/controller_line.hpp"
#include "brindlex/remote_relay/midi_bank.hpp"
#include "brindlex/remote_relay/midi_playback.hpp"

namespace {

using namespace brindlex;
using namespace brindlex::remote_relay;

std::string map_text(const json::Value& value) { return json::value_to_json(value, json::kRelayRules); }

// What is written is canonical: it reads back, and the value read is written as the same text. (The
// values themselves may differ: a pattern's 4/4 meter is left out when written and reads as none.)
template <class T, class Decode, class Write>
void round_trip(std::string_view text, Decode decode, Write write) {
  auto value = decode(text);
  if (!value) return;
  const std::string written = write(*value);
  auto again = decode(written);
  if (!again || write(*again) != written) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  round_trip<MidiBankCommand>(text, midi_bank_command_decode, [](const MidiBankCommand& command) {
    (void)midi_bank_command_check(command);  // only that it returns
    const std::string record = midi_bank_command_encode(command);
    if (auto from_map = midi_bank_command_decode(map_text(midi_bank_command_to_map(command)));
        !from_map || midi_bank_command_encode(*from_map) != record) {
      std::abort();
    }
    return record;
  });
  round_trip<MidiBankReply>(text, midi_bank_reply_decode, [](const MidiBankReply& reply) {
    (void)midi_bank_reply_check(reply);
    return midi_bank_reply_encode(reply);
  });
  round_trip<MidiCommand>(text, midi_command_decode, [](const MidiCommand& command) {
    (void)midi_command_check(command);
    const std::string line = controller_line_text(midi_pattern_line({}, {}, 0, command));
    if (line.empty() || line.back() != '\n' || line.find('\n') != line.size() - 1) std::abort();
    return map_text(midi_command_to_map(command));
  });
  return 0;
}
