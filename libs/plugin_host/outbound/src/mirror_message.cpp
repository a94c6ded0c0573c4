/*
 * Turns guest replies, outbound audio among them, into relay messages. A captured chunk is wrapped
 * as an Audio reply, and guest_reply_encode_message then picks the form: text when the reply has a
 * JSON form, otherwise a binary media record.
 */
#include "brindlex/plugin_host/outbound/mirror_message.hpp"

#include <string>
#include <utility>

namespace brindlex::plugin_host::outbound {

namespace rr = remote_relay;

rr::guest_reply::Audio outbound_chunk_audio_reply(const OutboundAudioChunk& chunk) {
  return rr::guest_reply::Audio{rr::PcmAudioRecord{base::Uuid(chunk.tag_a), base::Uuid(chunk.tag_b), chunk.cursor,
                                                   chunk.start_frame, chunk.latency_us, chunk.samples}};
}

base::Result<rr::RelayMessage, rr::RelayError> guest_reply_encode_json_text(const rr::GuestReply& reply) {
  std::string text;
  text.reserve(128);
  // Both causes give the same default-built error, so a caller cannot tell an encoding failure
  // from a text that came out too long.
  if (!rr::guest_reply_encode(reply, text) || text.size() > rr::kMaxRelayMessageBytes) {
    return std::unexpected(rr::RelayError{});
  }
  return rr::RelayMessage{rr::MessageKind::text, std::move(text)};
}

base::Result<rr::RelayMessage, rr::RelayError> guest_reply_encode_message(const rr::GuestReply& reply) {
  if (rr::guest_reply_has_json_form(reply)) return guest_reply_encode_json_text(reply);
  std::vector<std::uint8_t> record;
  // Unlike the JSON path, this one passes the record writer's own error on.
  if (auto written = rr::guest_reply_media_record_write(reply, record); !written) return std::unexpected(written.error());
  return rr::RelayMessage{rr::MessageKind::binary, std::string(record.begin(), record.end())};
}

}  // namespace brindlex::plugin_host::outbound
