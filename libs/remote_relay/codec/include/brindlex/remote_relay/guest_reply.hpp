#pragma once
// What the publisher says to one guest (GuestReply) and to the relay (FromPublisher). Sixteen guest
// replies are JSON; four carry binary media records and travel only as binary messages, so writing
// them as JSON fails. Brindlex's editor mirror writes the same replies to its own clients.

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
#include "brindlex/remote_relay/media_records.hpp"
#include "brindlex/remote_relay/records.hpp"
#include "brindlex/remote_relay/relay_error.hpp"

namespace brindlex::remote_relay {

namespace guest_reply {

struct MidiPatternState {
  base::Uuid playback;
  MidiPlaybackState state = MidiPlaybackState::queued;
  std::optional<plugin_bridge::PlaybackClock> clock;  // left out when absent
  friend bool operator==(const MidiPatternState&, const MidiPatternState&) = default;
};
struct MidiBankState {
  base::Uuid request;
  MidiBankReply result;
  friend bool operator==(const MidiBankState&, const MidiBankState&) = default;
};
struct CatalogueChanged {
  base::Uuid revision;
  friend bool operator==(const CatalogueChanged&, const CatalogueChanged&) = default;
};
struct SourceUpdate {
  base::Uuid revision;
  bool available = false;
  std::vector<ObservedParameter> values;
  friend bool operator==(const SourceUpdate&, const SourceUpdate&) = default;
};
struct SourceUnavailable {
  friend bool operator==(const SourceUnavailable&, const SourceUnavailable&) = default;
};
struct InputUnavailable {
  std::string reason;
  friend bool operator==(const InputUnavailable&, const InputUnavailable&) = default;
};
struct SourceCatalogue {
  CataloguePage page;
  friend bool operator==(const SourceCatalogue&, const SourceCatalogue&) = default;
};
struct SourceValues {
  base::Uuid revision;
  std::uint32_t cursor = 0;
  std::vector<remote_relay::ParameterState> values;
  friend bool operator==(const SourceValues&, const SourceValues&) = default;
};
struct ParameterState {
  remote_relay::ParameterState state;
  friend bool operator==(const ParameterState&, const ParameterState&) = default;
};
struct Joined {
  base::Uuid member;
  std::string resume_token;  // a secret of the running session: never quoted in an error
  friend bool operator==(const Joined&, const Joined&) = default;
};
struct Ok {
  friend bool operator==(const Ok&, const Ok&) = default;
};
struct Denied {
  friend bool operator==(const Denied&, const Denied&) = default;
};
struct Media {
  bool audio = false;
  std::vector<std::uint8_t> bytes;
  friend bool operator==(const Media&, const Media&) = default;
};
struct Identity {
  EditorIdentity identity;
  bool can_control = false;
  friend bool operator==(const Identity&, const Identity&) = default;
};
struct AudioDescription {
  bool available = false;
  std::string codec;
  std::uint32_t sample_rate = 0;
  std::uint32_t channels = 0;
  std::uint64_t after = 0;
  std::optional<std::string> external_url;  // written as null when absent
  friend bool operator==(const AudioDescription&, const AudioDescription&) = default;
};
struct AudioWindowDescription {
  base::Uuid stream;
  bool available = false;
  std::uint64_t after = 0;
  friend bool operator==(const AudioWindowDescription&, const AudioWindowDescription&) = default;
};

// The binary-only replies: their media records (media_records.hpp) travel as binary messages.
struct AudioWindow {
  AudioWindowRecord record;  // "QXA5" or "QXA6"
  friend bool operator==(const AudioWindow&, const AudioWindow&) = default;
};
struct Frame {
  EditorFrameRecord record;  // "QXR3"
  friend bool operator==(const Frame&, const Frame&) = default;
};
struct Update {
  FrameDelta delta;  // "QXD4"
  friend bool operator==(const Update&, const Update&) = default;
};
struct Audio {
  PcmAudioRecord record;  // "QXA4"
  friend bool operator==(const Audio&, const Audio&) = default;
};

// The sixteen replies that have a JSON form, in the order that a numeric tag counts.
using JsonReply = std::variant<MidiPatternState, MidiBankState, CatalogueChanged, SourceUpdate, SourceUnavailable,
                               InputUnavailable, SourceCatalogue, SourceValues, ParameterState, Joined, Ok, Denied,
                               Media, Identity, AudioDescription, AudioWindowDescription>;

}  // namespace guest_reply

// The JSON replies first, in the same order as guest_reply::JsonReply, then the binary-only ones.
using GuestReply =
    std::variant<guest_reply::MidiPatternState, guest_reply::MidiBankState, guest_reply::CatalogueChanged,
                 guest_reply::SourceUpdate, guest_reply::SourceUnavailable, guest_reply::InputUnavailable,
                 guest_reply::SourceCatalogue, guest_reply::SourceValues, guest_reply::ParameterState,
                 guest_reply::Joined, guest_reply::Ok, guest_reply::Denied, guest_reply::Media, guest_reply::Identity,
                 guest_reply::AudioDescription, guest_reply::AudioWindowDescription, guest_reply::AudioWindow,
                 guest_reply::Frame, guest_reply::Update, guest_reply::Audio>;

inline constexpr std::size_t kJsonGuestReplies = std::variant_size_v<guest_reply::JsonReply>;

struct GuestReplyEncodeError {
  std::string_view variant;  // "AudioWindow", "Frame", "Update" or "Audio"
  [[nodiscard]] std::string text() const {
    return "the enum variant GuestReply::" + std::string(variant) + " cannot be serialized";
  }
  friend bool operator==(const GuestReplyEncodeError&, const GuestReplyEncodeError&) = default;
};

// Whether the reply travels as JSON (else as a binary message).
[[nodiscard]] bool guest_reply_has_json_form(const GuestReply& reply);
// Record writing, appended to `out`: every member always (an absent `external_url` as null) except
// `clock`, which is left out when absent.
base::Result<void, GuestReplyEncodeError> guest_reply_encode(const GuestReply& reply, std::string& out);
// A whole text, read by the top-level rules: the tag only by name.
base::Result<GuestReply, json::DecodeError> guest_reply_decode(std::string_view text);

namespace from_publisher {

struct Reply {
  base::Uuid peer;
  base::Uuid serial;  // the nil UUID for a reply that answers no request
  GuestReply reply;
  friend bool operator==(const Reply&, const Reply&) = default;
};
struct Pong {
  friend bool operator==(const Pong&, const Pong&) = default;
};
struct DropPeer {
  base::Uuid peer;
  friend bool operator==(const DropPeer&, const DropPeer&) = default;
};

}  // namespace from_publisher

using FromPublisher = std::variant<from_publisher::Reply, from_publisher::Pong, from_publisher::DropPeer>;

// One text message for the relay connection or a media lane, of at most kMaxRelayMessageBytes; a
// binary-only reply or a longer text is refused.
base::Result<std::string, RelayError> from_publisher_encode(const FromPublisher& message);
// A message of the relay connection or a media lane: only a text of at most kMaxRelayMessageBytes
// is read at all.
base::Result<FromPublisher, RelayError> from_publisher_decode(MessageKind kind, std::string_view payload);
// The media uplink reads each message queued for its lane back before sending it; the lane carries
// only replies (media ones binary), so a pong or a peer to drop is refused like an unreadable message.
base::Result<from_publisher::Reply, RelayError> media_uplink_read_back(MessageKind kind, std::string_view payload);

// ---- Messages with the media replies -----------------------------------------------------------------

// The smallest and largest binary reply: the peer and serial (32 bytes) and a media record.
inline constexpr std::size_t kMinBinaryReplyBytes = 76;
inline constexpr std::size_t kMaxBinaryReplyBytes = 262240;

struct RelayMessage {
  MessageKind kind = MessageKind::text;
  std::string payload;  // the text, or the bytes of a binary message
  friend bool operator==(const RelayMessage&, const RelayMessage&) = default;
};

// A reply to one guest: binary (peer, serial, media record) for the four media replies, else the JSON
// "reply" text of at most kMaxRelayMessageBytes.
base::Result<RelayMessage, RelayError> publisher_reply_encode(const base::Uuid& peer, const base::Uuid& serial,
                                                              const GuestReply& reply);
// The same message written into `out`, whose storage is reused: a caller that writes one reply
// after another takes no memory for a JSON reply once the storage has room (the reply is moved
// into the message, not copied). `out` is unspecified after a failure.
base::Result<void, RelayError> publisher_reply_write(const base::Uuid& peer, const base::Uuid& serial, GuestReply reply,
                                                     RelayMessage& out);
// Appends the media record of one of the four media replies (without a peer and serial): false for
// a reply with a JSON form, which writes nothing.
base::Result<bool, RelayError> guest_reply_media_record_write(const GuestReply& reply, std::vector<std::uint8_t>& out);
// Reads back what the publisher writes: a binary reply of 76 to 262,240 bytes, or a FromPublisher text.
base::Result<FromPublisher, RelayError> publisher_message_decode(MessageKind kind, std::string_view payload);
// A message of the local media endpoint: a media record chosen by its tag, or a GuestReply text.
base::Result<GuestReply, RelayError> guest_reply_message_decode(MessageKind kind, std::string_view payload);

// ---- JSON form -------------------------------------------------------------------------------------

namespace guest_reply {

inline auto json_description(json::TypeTag<MidiPatternState>) {
  using json::field;
  return json::record<MidiPatternState>("MidiPatternState", json::UnknownKeys::refuse,
                                        field("playback", &MidiPatternState::playback),
                                        field("state", &MidiPatternState::state),
                                        field("clock", &MidiPatternState::clock).defaulted().omit_when_absent());
}
inline auto json_description(json::TypeTag<MidiBankState>) {
  using json::field;
  return json::record<MidiBankState>("MidiBankState", json::UnknownKeys::refuse,
                                     field("request", &MidiBankState::request), field("result", &MidiBankState::result));
}
inline auto json_description(json::TypeTag<CatalogueChanged>) {
  return json::record<CatalogueChanged>("CatalogueChanged", json::UnknownKeys::refuse,
                                        json::field("revision", &CatalogueChanged::revision));
}
inline auto json_description(json::TypeTag<SourceUpdate>) {
  using json::field;
  return json::record<SourceUpdate>("SourceUpdate", json::UnknownKeys::refuse,
                                    field("revision", &SourceUpdate::revision),
                                    field("available", &SourceUpdate::available), field("values", &SourceUpdate::values));
}
inline auto json_description(json::TypeTag<InputUnavailable>) {
  return json::record<InputUnavailable>("InputUnavailable", json::UnknownKeys::refuse,
                                        json::field("reason", &InputUnavailable::reason));
}
inline auto json_description(json::TypeTag<SourceCatalogue>) {
  return json::record<SourceCatalogue>("SourceCatalogue", json::UnknownKeys::refuse,
                                       json::field("page", &SourceCatalogue::page));
}
inline auto json_description(json::TypeTag<SourceValues>) {
  using json::field;
  return json::record<SourceValues>("SourceValues", json::UnknownKeys::refuse,
                                    field("revision", &SourceValues::revision), field("cursor", &SourceValues::cursor),
                                    field("values", &SourceValues::values));
}
inline auto json_description(json::TypeTag<ParameterState>) {
  return json::record<ParameterState>("ParameterState", json::UnknownKeys::refuse,
                                      json::field("state", &ParameterState::state));
}
inline auto json_description(json::TypeTag<Joined>) {
  using json::field;
  return json::record<Joined>("Joined", json::UnknownKeys::refuse, field("member", &Joined::member),
                              field("resume_token", &Joined::resume_token).without_echo());
}
inline auto json_description(json::TypeTag<Media>) {
  using json::field;
  return json::record<Media>("Media", json::UnknownKeys::refuse, field("audio", &Media::audio),
                             field("bytes", &Media::bytes));
}
inline auto json_description(json::TypeTag<Identity>) {
  using json::field;
  return json::record<Identity>("Identity", json::UnknownKeys::refuse, field("identity", &Identity::identity),
                                field("can_control", &Identity::can_control));
}
inline auto json_description(json::TypeTag<AudioDescription>) {
  using json::field;
  // `external_url` has no default: its element must stand in the array form, null for none.
  return json::record<AudioDescription>(
      "AudioDescription", json::UnknownKeys::refuse, field("available", &AudioDescription::available),
      field("codec", &AudioDescription::codec), field("sample_rate", &AudioDescription::sample_rate),
      field("channels", &AudioDescription::channels), field("after", &AudioDescription::after),
      field("external_url", &AudioDescription::external_url));
}
inline auto json_description(json::TypeTag<AudioWindowDescription>) {
  using json::field;
  return json::record<AudioWindowDescription>("AudioWindowDescription", json::UnknownKeys::refuse,
                                              field("stream", &AudioWindowDescription::stream),
                                              field("available", &AudioWindowDescription::available),
                                              field("after", &AudioWindowDescription::after));
}

// Found by argument-dependent lookup through the alternatives' namespace.
inline auto json_description(json::TypeTag<JsonReply>) {
  return json::tagged<JsonReply>(
      "GuestReply", "type", json::variant<MidiPatternState>("midi_pattern_state"),
      json::variant<MidiBankState>("midi_bank_state"), json::variant<CatalogueChanged>("catalogue_changed"),
      json::variant<SourceUpdate>("source_update"), json::unit_variant<SourceUnavailable>("source_unavailable"),
      json::variant<InputUnavailable>("input_unavailable"), json::variant<SourceCatalogue>("source_catalogue"),
      json::variant<SourceValues>("source_values"), json::variant<ParameterState>("parameter_state"),
      json::variant<Joined>("joined"), json::unit_variant<Ok>("ok"), json::unit_variant<Denied>("denied"),
      json::variant<Media>("media"), json::variant<Identity>("identity"),
      json::variant<AudioDescription>("audio_description"),
      json::variant<AudioWindowDescription>("audio_window_description"));
}

// Writes a reply that has a JSON form (guest_reply_has_json_form); false, with nothing written, for
// a binary-only one.
bool write_json_reply(json::Writer& writer, const GuestReply& reply);
GuestReply from_json_reply(JsonReply&& reply);

}  // namespace guest_reply

}  // namespace brindlex::remote_relay

// A guest reply inside another message: read as one of the JSON replies, written only when it has a
// JSON form (callers test guest_reply_has_json_form first; a binary-only one is written as null).
template <>
struct brindlex::json::Codec<brindlex::remote_relay::GuestReply> {
  template <class Source>
  static bool decode(Source& source, remote_relay::GuestReply& out) {
    remote_relay::guest_reply::JsonReply read;
    if (!Codec<remote_relay::guest_reply::JsonReply>::decode(source, read)) return false;
    out = remote_relay::guest_reply::from_json_reply(std::move(read));
    return true;
  }
  static void encode(Writer& writer, const remote_relay::GuestReply& value) {
    if (!remote_relay::guest_reply::write_json_reply(writer, value)) writer.null();
  }
};

namespace brindlex::remote_relay {

namespace from_publisher {

inline auto json_description(json::TypeTag<Reply>) {
  using json::field;
  return json::record<Reply>("Reply", json::UnknownKeys::refuse, field("peer", &Reply::peer),
                             field("serial", &Reply::serial), field("reply", &Reply::reply));
}
inline auto json_description(json::TypeTag<DropPeer>) {
  return json::record<DropPeer>("DropPeer", json::UnknownKeys::refuse, json::field("peer", &DropPeer::peer));
}
inline auto json_description(json::TypeTag<FromPublisher>) {
  return json::tagged<FromPublisher>("FromPublisher", "type", json::variant<Reply>("reply"),
                                     json::unit_variant<Pong>("pong"), json::variant<DropPeer>("drop_peer"));
}

}  // namespace from_publisher

}  // namespace brindlex::remote_relay

// Compiled once, in src/json_codecs/.
BRINDLEX_JSON_EXTERN_CODEC(brindlex::remote_relay::guest_reply::MidiPatternState);
BRINDLEX_JSON_EXTERN_CODEC(brindlex::remote_relay::guest_reply::MidiBankState);
BRINDLEX_JSON_EXTERN_CODEC(brindlex::remote_relay::guest_reply::CatalogueChanged);
BRINDLEX_JSON_EXTERN_CODEC(brindlex::remote_relay::guest_reply::SourceUpdate);
BRINDLEX_JSON_EXTERN_CODEC(brindlex::remote_relay::guest_reply::InputUnavailable);
BRINDLEX_JSON_EXTERN_CODEC(brindlex::remote_relay::guest_reply::SourceCatalogue);
BRINDLEX_JSON_EXTERN_CODEC(brindlex::remote_relay::guest_reply::SourceValues);
BRINDLEX_JSON_EXTERN_CODEC(brindlex::remote_relay::guest_reply::ParameterState);
BRINDLEX_JSON_EXTERN_CODEC(brindlex::remote_relay::guest_reply::Joined);
BRINDLEX_JSON_EXTERN_CODEC(brindlex::remote_relay::guest_reply::Media);
BRINDLEX_JSON_EXTERN_CODEC(brindlex::remote_relay::guest_reply::Identity);
BRINDLEX_JSON_EXTERN_CODEC(brindlex::remote_relay::guest_reply::AudioDescription);
BRINDLEX_JSON_EXTERN_CODEC(brindlex::remote_relay::guest_reply::AudioWindowDescription);
BRINDLEX_JSON_EXTERN_CODEC(brindlex::remote_relay::guest_reply::JsonReply);
BRINDLEX_JSON_EXTERN_CODEC(brindlex::remote_relay::from_publisher::Reply);
BRINDLEX_JSON_EXTERN_CODEC(brindlex::remote_relay::from_publisher::DropPeer);
BRINDLEX_JSON_EXTERN_CODEC(brindlex::remote_relay::FromPublisher);
