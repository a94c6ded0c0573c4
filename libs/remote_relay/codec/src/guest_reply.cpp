/*
 * Converts guest and publisher messages to and from their two wire forms, JSON text and binary
 * media records. The position of a reply in the GuestReply variant decides the form: the first
 * kJsonGuestReplies alternatives are JSON, and the rest are media. On the publisher's side a text
 * reply is wrapped in a FromPublisher message, while a media record is preceded by the two ids as
 * raw bytes. The guest's side reads the bare reply or record, without ids. Size limits are checked
 * before parsing on the text paths and after writing.
 */
#include "brindlex/remote_relay/guest_reply.hpp"

#include <algorithm>
#include <array>
#include <type_traits>
#include <utility>

#include "brindlex/json/rules.hpp"

namespace brindlex::remote_relay {

namespace {

// The tags of the JSON replies by index; the JSON form's own declaration reads them, and the corpus
// holds both to the same texts.
constexpr std::array<std::string_view, kJsonGuestReplies> kTags = {
    "midi_pattern_state", "midi_bank_state", "catalogue_changed", "source_update",
    "source_unavailable", "input_unavailable", "source_catalogue", "source_values",
    "parameter_state",    "joined",          "ok",                "denied",
    "media",              "identity",        "audio_description", "audio_window_description"};
// Names the alternatives that follow the JSON ones, in variant order: guest_reply_encode subtracts
// kJsonGuestReplies from the index to find the name for its error. A change to the variant's order
// must be made here and in kTags too.
constexpr std::array<std::string_view, 4> kBinaryOnly = {"AudioWindow", "Frame", "Update", "Audio"};

// These replies are written as a bare tag, with no data beside it.
template <class T>
constexpr bool kWithoutData = std::is_same_v<T, guest_reply::SourceUnavailable> ||
                              std::is_same_v<T, guest_reply::Ok> || std::is_same_v<T, guest_reply::Denied>;

}  // namespace

namespace guest_reply {

// Returns false and writes nothing for a media reply, so a caller that needs text must test the
// form first.
bool write_json_reply(json::Writer& writer, const GuestReply& reply) {
  const std::size_t index = reply.index();
  if (index >= kJsonGuestReplies) return false;
  std::visit(
      [&](const auto& alternative) {
        using T = std::remove_cvref_t<decltype(alternative)>;
        // The visitor is compiled for every alternative, media types included. The compile-time
        // branches keep the tagged writer from being instantiated for those, and the index test
        // above means they are not reached at run time.
        if constexpr (kWithoutData<T>) {
          json::write_tagged(writer, "type", kTags[index]);
        } else if constexpr (!std::is_same_v<T, AudioWindow> && !std::is_same_v<T, Frame> &&
                             !std::is_same_v<T, Update> && !std::is_same_v<T, Audio>) {
          json::write_tagged(writer, "type", kTags[index], alternative);
        }
      },
      reply);
  return true;
}

// Widens the variant that holds only JSON replies into the full GuestReply, moving the data
// across.
GuestReply from_json_reply(JsonReply&& reply) {
  return std::visit([](auto&& alternative) { return GuestReply(std::move(alternative)); }, std::move(reply));
}

}  // namespace guest_reply

bool guest_reply_has_json_form(const GuestReply& reply) { return reply.index() < kJsonGuestReplies; }

// Appends to out rather than replacing its content; on error out is left as it was.
base::Result<void, GuestReplyEncodeError> guest_reply_encode(const GuestReply& reply, std::string& out) {
  if (!guest_reply_has_json_form(reply)) {
    return std::unexpected(GuestReplyEncodeError{kBinaryOnly[reply.index() - kJsonGuestReplies]});
  }
  json::Writer writer(json::kRelayRules);
  (void)guest_reply::write_json_reply(writer, reply);  // it has a JSON form: tested above
  out += writer.text();
  return {};
}

base::Result<GuestReply, json::DecodeError> guest_reply_decode(std::string_view text) {
  auto read = json::from_json<guest_reply::JsonReply>(text, json::kRelayRules);
  if (!read) return std::unexpected(std::move(read.error()));
  return guest_reply::from_json_reply(std::move(*read));
}

namespace {

// Writes the message's text into `out`'s storage (from_publisher_encode's rules).
base::Result<void, RelayError> from_publisher_write(const FromPublisher& message, std::string& out) {
  // Tested before out is touched, since a media reply has no JSON text to put into the message.
  if (const auto* reply = std::get_if<from_publisher::Reply>(&message); reply && !guest_reply_has_json_form(reply->reply)) {
    return std::unexpected(RelayError{});
  }
  // The writer takes over out's string and gives it back below, so a caller that reuses one
  // message can reuse its memory.
  json::Writer writer(std::move(out), json::kRelayRules);
  json::write(writer, message);
  out = writer.take();
  // The length is known only once the text is written, so on this error out already holds the text
  // that is too long.
  if (out.size() > kMaxRelayMessageBytes) return std::unexpected(RelayError{});
  return {};
}

}  // namespace

base::Result<std::string, RelayError> from_publisher_encode(const FromPublisher& message) {
  std::string text;
  if (auto written = from_publisher_write(message, text); !written) return std::unexpected(written.error());
  return text;
}

// Accepts text messages only and tests the size before parsing, so an oversized payload costs no
// parsing work. The JSON error's details are dropped for a plain RelayError.
base::Result<FromPublisher, RelayError> from_publisher_decode(MessageKind kind, std::string_view payload) {
  if (kind != MessageKind::text || payload.size() > kMaxRelayMessageBytes) return std::unexpected(RelayError{});
  auto message = json::from_json<FromPublisher>(payload, json::kRelayRules);
  if (!message) return std::unexpected(RelayError{});
  return std::move(*message);
}

// Decodes like any publisher message but accepts nothing except a reply; other message types are
// an error.
base::Result<from_publisher::Reply, RelayError> media_uplink_read_back(MessageKind kind, std::string_view payload) {
  auto message = publisher_message_decode(kind, payload);
  if (!message) return std::unexpected(message.error());
  auto* reply = std::get_if<from_publisher::Reply>(&*message);
  if (reply == nullptr) return std::unexpected(RelayError{});
  return std::move(*reply);
}

namespace {

// A view of the payload's own memory, not a copy, so it must not outlive the payload.
std::span<const std::uint8_t> bytes_of(std::string_view payload) {
  return {reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()};
}

}  // namespace

// Three outcomes: true when a media record was written, false when the reply is not a media type
// and out is untouched, and an error when the record could not be written. publisher_reply_write
// calls it with the two ids already in out, so the record has to go after existing bytes.
base::Result<bool, RelayError> guest_reply_media_record_write(const GuestReply& reply, std::vector<std::uint8_t>& out) {
  using namespace guest_reply;
  base::Result<void, RelayError> written;
  if (const auto* audio = std::get_if<Audio>(&reply)) {
    written = pcm_audio_record_write(audio->record, out);
  } else if (const auto* window = std::get_if<AudioWindow>(&reply)) {
    written = audio_window_record_write(window->record, out);
  } else if (const auto* frame = std::get_if<Frame>(&reply)) {
    written = editor_frame_record_write(frame->record, out);
  } else if (const auto* update = std::get_if<Update>(&reply)) {
    written = frame_delta_write(update->delta, out);
  } else {
    return false;
  }
  if (!written) return std::unexpected(written.error());
  return true;
}

namespace {

// Passes an error through, or wraps the decoded record in its reply type, so each tag below needs
// one line.
template <class Reply, class Record>
base::Result<GuestReply, RelayError> as_reply(base::Result<Record, RelayError> record) {
  if (!record) return std::unexpected(record.error());
  return GuestReply{Reply{std::move(*record)}};
}

base::Result<GuestReply, RelayError> media_record_decode(std::span<const std::uint8_t> record) {
  const auto tag = [&](std::string_view name) {
    // The length test comes first, as the comparison reads four bytes; a shorter record matches no
    // tag and ends in the error below.
    return record.size() >= 4 && std::equal(name.begin(), name.end(), record.begin());
  };
  if (tag("QXA4")) return as_reply<guest_reply::Audio>(pcm_audio_record_decode(record));
  // Two tags lead to the same decoder, which gets the whole record, tag included, and can tell
  // them apart itself.
  if (tag("QXA5") || tag("QXA6")) return as_reply<guest_reply::AudioWindow>(audio_window_record_decode(record));
  if (tag("QXR3")) return as_reply<guest_reply::Frame>(editor_frame_record_decode(record));
  if (tag("QXD4")) return as_reply<guest_reply::Update>(decode_frame_delta(record));
  return std::unexpected(RelayError{});
}

}  // namespace

base::Result<RelayMessage, RelayError> publisher_reply_encode(const base::Uuid& peer, const base::Uuid& serial,
                                                              const GuestReply& reply) {
  RelayMessage message;
  if (auto written = publisher_reply_write(peer, serial, reply, message); !written) return std::unexpected(written.error());
  return message;
}

// Picks the form by the reply type. The contents of out count only on success: the text branch
// sets the kind before it writes, while the binary branch touches out only at the end.
base::Result<void, RelayError> publisher_reply_write(const base::Uuid& peer, const base::Uuid& serial, GuestReply reply,
                                                     RelayMessage& out) {
  if (guest_reply_has_json_form(reply)) {
    out.kind = MessageKind::text;
    return from_publisher_write(FromPublisher{from_publisher::Reply{peer, serial, std::move(reply)}}, out.payload);
  }
  // Binary layout: peer in bytes 0 to 15, serial in 16 to 31, then the record from byte 32.
  // publisher_message_decode cuts at the same places, so both must change together.
  std::vector<std::uint8_t> bytes(peer.bytes().begin(), peer.bytes().end());
  bytes.insert(bytes.end(), serial.bytes().begin(), serial.bytes().end());
  auto media = guest_reply_media_record_write(reply, bytes);
  if (!media) return std::unexpected(media.error());
  out.kind = MessageKind::binary;
  out.payload.assign(bytes.begin(), bytes.end());
  return {};
}

base::Result<FromPublisher, RelayError> publisher_message_decode(MessageKind kind, std::string_view payload) {
  if (kind == MessageKind::text) return from_publisher_decode(kind, payload);
  // The lower bound must be at least 32, because taking a subspan that starts past the end is
  // undefined.
  if (payload.size() < kMinBinaryReplyBytes || payload.size() > kMaxBinaryReplyBytes) return std::unexpected(RelayError{});
  const auto bytes = bytes_of(payload);
  auto reply = media_record_decode(bytes.subspan(32));
  if (!reply) return std::unexpected(reply.error());
  // Each id gets exactly 16 bytes; the dereference relies on from_bytes accepting any value of
  // that length.
  return from_publisher::Reply{*base::Uuid::from_bytes(bytes.subspan(0, 16)), *base::Uuid::from_bytes(bytes.subspan(16, 16)),
                               std::move(*reply)};
}

// The guest's counterpart to publisher_message_decode: binary data starts directly with the
// record's tag, and text is the reply itself, not a FromPublisher message.
base::Result<GuestReply, RelayError> guest_reply_message_decode(MessageKind kind, std::string_view payload) {
  if (kind == MessageKind::binary) return media_record_decode(bytes_of(payload));
  if (payload.size() > kMaxRelayMessageBytes) return std::unexpected(RelayError{});
  auto reply = guest_reply_decode(payload);
  if (!reply) return std::unexpected(RelayError{});
  return std::move(*reply);
}

}  // namespace brindlex::remote_relay
