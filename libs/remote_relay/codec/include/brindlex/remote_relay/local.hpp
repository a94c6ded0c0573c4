#pragma once
// The control channel: one message per line that the local controller writes on the publisher's
// standard input. Only read; the controller is the only writer.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "brindlex/base/error.hpp"
#include "brindlex/base/uuid.hpp"
#include "brindlex/json/codec.hpp"
#include "brindlex/plugin_bridge/midi_pattern.hpp"
#include "brindlex/remote_relay/midi_bank.hpp"
#include "brindlex/remote_relay/midi_playback.hpp"
#include "brindlex/remote_relay/records.hpp"

namespace brindlex::remote_relay {

// A line may hold this many bytes with its line feed; only "start" and "catalogue" may hold more
// than kMaxRelayMessageBytes.
inline constexpr std::size_t kMaxLocalLineBytes = 4300000;
inline constexpr std::size_t kMaxShortLocalLineBytes = 32768;

// A parameter catalogue in transport form: the lower-case hexadecimal texts of encoded parameter
// manifests, in order.
struct CatalogueStart {
  std::string label;
  std::vector<std::string> chunks;
  friend bool operator==(const CatalogueStart&, const CatalogueStart&) = default;
};

namespace local {

struct MidiBankResult {
  base::Uuid peer;
  base::Uuid request;
  MidiBankReply result;
  friend bool operator==(const MidiBankResult&, const MidiBankResult&) = default;
};
struct MidiState {
  base::Uuid peer;
  base::Uuid playback;
  std::uint64_t sequence = 0;
  MidiPlaybackState state = MidiPlaybackState::queued;
  std::optional<plugin_bridge::PlaybackClock> clock;
  friend bool operator==(const MidiState&, const MidiState&) = default;
};
struct Start {
  std::string endpoint;
  std::string secret;  // the owner secret: never quoted in an error
  ParameterState state;
  std::optional<CatalogueStart> catalogue;
  std::optional<std::string> catalogue_revision;
  std::optional<NativeMediaConfig> media;
  friend bool operator==(const Start&, const Start&) = default;
};
struct Observe {
  double value = 0.0;
  friend bool operator==(const Observe&, const Observe&) = default;
};
struct SourceAlive {
  friend bool operator==(const SourceAlive&, const SourceAlive&) = default;
};
struct SourcePresence {
  bool available = false;
  friend bool operator==(const SourcePresence&, const SourcePresence&) = default;
};
struct Catalogue {
  CatalogueStart catalogue;
  std::string revision;
  friend bool operator==(const Catalogue&, const Catalogue&) = default;
};
struct ValueBatch {
  std::vector<ParameterState> values;
  std::string revision;
  friend bool operator==(const ValueBatch&, const ValueBatch&) = default;
};
struct Observations {
  std::uint64_t serial = 0;
  std::vector<ParameterState> values;
  std::optional<std::string> revision;  // its array element must stand
  friend bool operator==(const Observations&, const Observations&) = default;
};
struct Accepted {
  std::uint64_t serial = 0;
  bool accepted = false;
  friend bool operator==(const Accepted&, const Accepted&) = default;
};
struct LinkCreate {
  base::Uuid request;
  std::uint64_t lifetime_seconds = 0;
  std::optional<std::uint64_t> max_members;  // its array element must stand
  std::optional<std::uint32_t> max_uses;     // its array element must stand
  bool write = false;
  friend bool operator==(const LinkCreate&, const LinkCreate&) = default;
};
struct LinkStatus {
  base::Uuid request;
  base::Uuid link;
  friend bool operator==(const LinkStatus&, const LinkStatus&) = default;
};
struct LinkRevoke {
  base::Uuid request;
  base::Uuid link;
  friend bool operator==(const LinkRevoke&, const LinkRevoke&) = default;
};
struct Stop {
  friend bool operator==(const Stop&, const Stop&) = default;
};

}  // namespace local

using Local = std::variant<local::MidiBankResult, local::MidiState, local::Start, local::Observe, local::SourceAlive,
                           local::SourcePresence, local::Catalogue, local::ValueBatch, local::Observations,
                           local::Accepted, local::LinkCreate, local::LinkStatus, local::LinkRevoke, local::Stop>;

// Why a line ends the control channel; no one is told which.
enum class LocalLineRefusal : std::uint8_t {
  over_limit,      // more than kMaxLocalLineBytes with its line feed
  unreadable,      // not one Local by the reading rules
  too_long_here,   // more than kMaxShortLocalLineBytes and neither "start" nor "catalogue"
};

// Reads one line, its line feed included (a carriage return before it is trailing whitespace too).
base::Result<Local, LocalLineRefusal> local_line_decode(std::string_view line);

// Gathers standard input into lines, holding the cap while a line is still open.
class LocalLineGatherer {
 public:
  // Takes the next bytes read from the controller.
  void feed(std::string_view bytes);
  // The next whole line with its line feed; nothing while none is complete; a refusal once the open
  // line has grown past the cap without its line feed. A last line without one is never given.
  [[nodiscard]] base::Result<std::optional<std::string>, LocalLineRefusal> next_line();

 private:
  std::string pending_;
  std::size_t scanned_ = 0;  // bytes of pending_ known to hold no line feed
};

// ---- JSON form: every variant and CatalogueStart refuse unknown members ---------------------------

inline auto json_description(json::TypeTag<CatalogueStart>) {
  using json::field;
  return json::record<CatalogueStart>("CatalogueStart", json::UnknownKeys::refuse, field("label", &CatalogueStart::label),
                                      field("chunks", &CatalogueStart::chunks));
}

namespace local {

inline auto json_description(json::TypeTag<MidiBankResult>) {
  using json::field;
  return json::record<MidiBankResult>("MidiBankResult", json::UnknownKeys::refuse, field("peer", &MidiBankResult::peer),
                                      field("request", &MidiBankResult::request),
                                      field("result", &MidiBankResult::result));
}
inline auto json_description(json::TypeTag<MidiState>) {
  using json::field;
  return json::record<MidiState>("MidiState", json::UnknownKeys::refuse, field("peer", &MidiState::peer),
                                 field("playback", &MidiState::playback), field("sequence", &MidiState::sequence),
                                 field("state", &MidiState::state), field("clock", &MidiState::clock).defaulted());
}
inline auto json_description(json::TypeTag<Start>) {
  using json::field;
  return json::record<Start>("Start", json::UnknownKeys::refuse, field("endpoint", &Start::endpoint),
                             field("secret", &Start::secret).without_echo(), field("state", &Start::state),
                             field("catalogue", &Start::catalogue).defaulted(),
                             field("catalogue_revision", &Start::catalogue_revision).defaulted(),
                             field("media", &Start::media).defaulted());
}
inline auto json_description(json::TypeTag<Observe>) {
  return json::record<Observe>("Observe", json::UnknownKeys::refuse, json::field("value", &Observe::value));
}
inline auto json_description(json::TypeTag<SourceAlive>) {
  return json::record<SourceAlive>("SourceAlive", json::UnknownKeys::refuse);
}
inline auto json_description(json::TypeTag<SourcePresence>) {
  return json::record<SourcePresence>("SourcePresence", json::UnknownKeys::refuse,
                                      json::field("available", &SourcePresence::available));
}
inline auto json_description(json::TypeTag<Catalogue>) {
  using json::field;
  return json::record<Catalogue>("Catalogue", json::UnknownKeys::refuse, field("catalogue", &Catalogue::catalogue),
                                 field("revision", &Catalogue::revision));
}
inline auto json_description(json::TypeTag<ValueBatch>) {
  using json::field;
  return json::record<ValueBatch>("ValueBatch", json::UnknownKeys::refuse, field("values", &ValueBatch::values),
                                  field("revision", &ValueBatch::revision));
}
inline auto json_description(json::TypeTag<Observations>) {
  using json::field;
  return json::record<Observations>("Observations", json::UnknownKeys::refuse, field("serial", &Observations::serial),
                                    field("values", &Observations::values),
                                    field("revision", &Observations::revision));
}
inline auto json_description(json::TypeTag<Accepted>) {
  using json::field;
  return json::record<Accepted>("Accepted", json::UnknownKeys::refuse, field("serial", &Accepted::serial),
                                field("accepted", &Accepted::accepted));
}
inline auto json_description(json::TypeTag<LinkCreate>) {
  using json::field;
  return json::record<LinkCreate>("LinkCreate", json::UnknownKeys::refuse, field("request", &LinkCreate::request),
                                  field("lifetime_seconds", &LinkCreate::lifetime_seconds),
                                  field("max_members", &LinkCreate::max_members),
                                  field("max_uses", &LinkCreate::max_uses), field("write", &LinkCreate::write));
}
inline auto json_description(json::TypeTag<LinkStatus>) {
  using json::field;
  return json::record<LinkStatus>("LinkStatus", json::UnknownKeys::refuse, field("request", &LinkStatus::request),
                                  field("link", &LinkStatus::link));
}
inline auto json_description(json::TypeTag<LinkRevoke>) {
  using json::field;
  return json::record<LinkRevoke>("LinkRevoke", json::UnknownKeys::refuse, field("request", &LinkRevoke::request),
                                  field("link", &LinkRevoke::link));
}
inline auto json_description(json::TypeTag<Stop>) { return json::record<Stop>("Stop", json::UnknownKeys::refuse); }

inline auto json_description(json::TypeTag<Local>) {
  using json::variant;
  return json::tagged<Local>("Local", "type", variant<MidiBankResult>("midi_bank_result"),
                             variant<MidiState>("midi_state"), variant<Start>("start"), variant<Observe>("observe"),
                             variant<SourceAlive>("source_alive"), variant<SourcePresence>("source_presence"),
                             variant<Catalogue>("catalogue"), variant<ValueBatch>("value_batch"),
                             variant<Observations>("observations"), variant<Accepted>("accepted"),
                             variant<LinkCreate>("link_create"), variant<LinkStatus>("link_status"),
                             variant<LinkRevoke>("link_revoke"), variant<Stop>("stop"));
}

}  // namespace local

}  // namespace brindlex::remote_relay

// Compiled once, in src/json_codecs/.
BRINDLEX_JSON_EXTERN_CODEC(brindlex::remote_relay::CatalogueStart);
BRINDLEX_JSON_EXTERN_CODEC(brindlex::remote_relay::local::MidiBankResult);
BRINDLEX_JSON_EXTERN_CODEC(brindlex::remote_relay::local::MidiState);
BRINDLEX_JSON_EXTERN_CODEC(brindlex::remote_relay::local::Start);
BRINDLEX_JSON_EXTERN_CODEC(brindlex::remote_relay::local::Observe);
BRINDLEX_JSON_EXTERN_CODEC(brindlex::remote_relay::local::SourceAlive);
BRINDLEX_JSON_EXTERN_CODEC(brindlex::remote_relay::local::SourcePresence);
BRINDLEX_JSON_EXTERN_CODEC(brindlex::remote_relay::local::Catalogue);
BRINDLEX_JSON_EXTERN_CODEC(brindlex::remote_relay::local::ValueBatch);
BRINDLEX_JSON_EXTERN_CODEC(brindlex::remote_relay::local::Observations);
BRINDLEX_JSON_EXTERN_CODEC(brindlex::remote_relay::local::Accepted);
BRINDLEX_JSON_EXTERN_CODEC(brindlex::remote_relay::local::LinkCreate);
BRINDLEX_JSON_EXTERN_CODEC(brindlex::remote_relay::local::LinkStatus);
BRINDLEX_JSON_EXTERN_CODEC(brindlex::remote_relay::local::LinkRevoke);
BRINDLEX_JSON_EXTERN_CODEC(brindlex::remote_relay::local::Stop);
BRINDLEX_JSON_EXTERN_CODEC(brindlex::remote_relay::Local);
