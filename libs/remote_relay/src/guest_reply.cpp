/*
 * Turns guest replies into JSON text and back, and does the same for the publisher messages that
 * may wrap them. The replies with a JSON form come first in the GuestReply variant and the
 * binary-only ones after them, so comparing the variant index with kJsonGuestReplies decides what
 * may be written. Encoding makes that test before a writer exists. Decoding reads the narrower
 * JsonReply and then widens it, so text cannot produce a binary-only reply.
 */
#include "brindlex/remote_relay/guest_reply.hpp"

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
// Looked up by the variant index less kJsonGuestReplies, so the order must follow the variant's:
// with 16 JSON replies, index 17 gives entry 1, "Frame".
constexpr std::array<std::string_view, 4> kBinaryOnly = {"AudioWindow", "Frame", "Update", "Audio"};

// Replies written as a tag alone; write_json_reply passes no value to write_tagged for them.
template <class T>
constexpr bool kWithoutData = std::is_same_v<T, guest_reply::SourceUnavailable> ||
                              std::is_same_v<T, guest_reply::Ok> || std::is_same_v<T, guest_reply::Denied>;

}  // namespace

namespace guest_reply {

bool write_json_reply(json::Writer& writer, const GuestReply& reply) {
  const std::size_t index = reply.index();
  // Leaves before kTags is indexed, so a binary-only reply writes nothing and cannot read past the
  // table.
  if (index >= kJsonGuestReplies) return false;
  std::visit(
      [&](const auto& alternative) {
        using T = std::remove_cvref_t<decltype(alternative)>;
        // Chosen at compile time because std::visit instantiates the lambda for every alternative.
        // The four binary-only types get an empty body, which the index test above keeps from
        // running.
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

GuestReply from_json_reply(JsonReply&& reply) {
  return std::visit([](auto&& alternative) { return GuestReply(std::move(alternative)); }, std::move(reply));
}

}  // namespace guest_reply

bool guest_reply_has_json_form(const GuestReply& reply) { return reply.index() < kJsonGuestReplies; }

// Appends to out instead of replacing it; on a refusal out keeps what it held.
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

base::Result<std::string, RelayError> from_publisher_encode(const FromPublisher& message) {
  if (const auto* reply = std::get_if<from_publisher::Reply>(&message); reply && !guest_reply_has_json_form(reply->reply)) {
    return std::unexpected(RelayError{});
  }
  json::Writer writer(json::kRelayRules);
  json::write(writer, message);
  // The limit applies to the finished text, so it is tested after writing; exactly
  // kMaxRelayMessageBytes still passes.
  if (writer.text().size() > kMaxRelayMessageBytes) return std::unexpected(RelayError{});
  return writer.take();
}

base::Result<FromPublisher, RelayError> from_publisher_decode(MessageKind kind, std::string_view payload) {
  // Kind and size are tested first, so an oversized payload is refused without being parsed.
  if (kind != MessageKind::text || payload.size() > kMaxRelayMessageBytes) return std::unexpected(RelayError{});
  auto message = json::from_json<FromPublisher>(payload, json::kRelayRules);
  if (!message) return std::unexpected(RelayError{});
  return std::move(*message);
}

// Runs the full decode and then accepts the Reply alternative alone: another well-formed publisher
// message gives the same error as unreadable text.
base::Result<from_publisher::Reply, RelayError> media_uplink_read_back(MessageKind kind, std::string_view payload) {
  auto message = from_publisher_decode(kind, payload);
  if (!message) return std::unexpected(message.error());
  auto* reply = std::get_if<from_publisher::Reply>(&*message);
  if (reply == nullptr) return std::unexpected(RelayError{});
  return std::move(*reply);
}

}  // namespace brindlex::remote_relay
