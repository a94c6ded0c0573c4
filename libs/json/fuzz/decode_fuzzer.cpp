// Arbitrary bytes through a few declared records: no input may crash a decoder, and whatever decodes
// must encode to text that decodes to the same value.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "brindlex/json/codec.hpp"

namespace fuzz {

namespace json = brindlex::json;

struct Note {
  std::uint8_t pitch = 0;
  double step = 0;
  std::uint8_t channel = 1;
  friend bool operator==(const Note&, const Note&) = default;
};
inline auto json_description(json::TypeTag<Note>) {
  // A missing channel reads as 1 and a channel of 1 is not written, so {"pitch":60,"step":0.5}
  // comes back as the same Note. The default and the omitted value have to stay equal, or
  // round_trip would see a different value.
  return json::record<Note>("Note", json::UnknownKeys::refuse, json::field("pitch", &Note::pitch),
                            json::field("step", &Note::step),
                            json::field("channel", &Note::channel).defaulted(1).omit_when_equal(1));
}

enum class Bend : std::uint8_t { pitch_bend };
inline auto json_description(json::TypeTag<Bend>) {
  return json::enumeration<Bend>("Bend", {{Bend::pitch_bend, "pitch_bend"}});
}
using Controller = std::variant<std::uint8_t, Bend>;
// The alternatives are tried in order: 64 is taken as the integer, while "pitch_bend" fails there
// and is then matched as a Bend.
inline auto json_description(json::TypeTag<Controller>) { return json::untagged<Controller>("Controller"); }

struct Ping {
  friend bool operator==(const Ping&, const Ping&) = default;
};
struct Play {
  std::vector<Note> notes;
  std::optional<Controller> controller;
  brindlex::base::Uuid session;
  std::map<std::string, std::int32_t> counts;
  friend bool operator==(const Play&, const Play&) = default;
};
inline auto json_description(json::TypeTag<Play>) {
  // The session has neither a default nor an optional type, so a play message without it is
  // refused. An empty counts map is left out when written and the default restores it.
  return json::record<Play>("Play", json::UnknownKeys::skip, json::field("notes", &Play::notes),
                            json::field("controller", &Play::controller).omit_when_absent(),
                            json::field("session", &Play::session),
                            json::field("counts", &Play::counts).defaulted().omit_when_empty());
}
struct Empty {
  friend bool operator==(const Empty&, const Empty&) = default;
};
inline auto json_description(json::TypeTag<Empty>) { return json::record<Empty>("Empty", json::UnknownKeys::refuse); }

using Message = std::variant<Ping, Play, Empty>;
inline auto json_description(json::TypeTag<Message>) {
  // Ping needs no description of its own because a unit variant has no members to decode. Empty is
  // a record without fields that refuses unknown keys, so {"type":"ping","x":1} decodes but
  // {"type":"empty","x":1} does not.
  return json::tagged<Message>("Message", "type", json::unit_variant<Ping>("ping"), json::variant<Play>("play"),
                               json::variant<Empty>("empty"));
}

// Doubles compare by value, so NaN (written as null) cannot sneak in: every double read is finite.
template <class T>
void round_trip(std::string_view text, const json::Rules& rules) {
  auto decoded = json::from_json<T>(text, rules);
  if (!decoded) {
    // Refused input is a normal outcome, but the error has to carry a message.
    if (decoded.error().message.empty()) std::abort();
    return;
  }
  const std::string written = json::to_json(*decoded, rules);
  auto again = json::from_json<T>(written, rules);
  if (!again || !(*again == *decoded)) std::abort();
  // Runs the same text through the value tree decoder, which takes other paths than the text
  // decoder for tagged and untagged types.
  auto tree = json::parse_value(written, rules);
  if (!tree) std::abort();
  auto from_tree = json::from_value<T>(*tree, rules);
  if (!from_tree || !(*from_tree == *decoded)) std::abort();
}

}  // namespace fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  fuzz::round_trip<fuzz::Message>(text, brindlex::json::kPluginRules);
  fuzz::round_trip<fuzz::Message>(text, brindlex::json::kRelayRules);
  fuzz::round_trip<fuzz::Controller>(text, brindlex::json::kPluginRules);
  // Covers the generic tree without a declared type, writing keys in stored order instead of
  // sorting them.
  if (auto value = brindlex::json::parse_value(text)) {
    const std::string written = brindlex::json::value_to_json(*value, brindlex::json::kPluginRules,
                                                              brindlex::json::KeyOrder::as_stored);
    auto again = brindlex::json::parse_value(written);
    if (!again || !(*again == *value)) std::abort();
  }
  return 0;
}
