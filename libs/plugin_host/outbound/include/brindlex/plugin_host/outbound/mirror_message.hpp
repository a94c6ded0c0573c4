#pragma once
// The editor mirror speaks to its browser clients in the relay's reply vocabulary: one GuestReply
// becomes one WebSocket message, a media record (binary) for the four media replies and the reply's
// JSON text for every other. The mirror's audio goes as an Audio reply made from an outbound chunk.

#include "brindlex/base/error.hpp"
#include "brindlex/plugin_host/outbound/audio_capture.hpp"
#include "brindlex/remote_relay/guest_reply.hpp"
#include "brindlex/remote_relay/relay_error.hpp"

namespace brindlex::plugin_host::outbound {

// The chunk as a QXA4 record: tag_a names the instance, tag_b the runtime, the cursor is the sequence,
// the start frame the position and the latency the record's 32-bit value.
remote_relay::guest_reply::Audio outbound_chunk_audio_reply(const OutboundAudioChunk& chunk);

// Binary for AudioWindow, Frame, Update and Audio (the record alone, without a peer and serial);
// text for the rest, at most kMaxRelayMessageBytes.
base::Result<remote_relay::RelayMessage, remote_relay::RelayError> guest_reply_encode_message(
    const remote_relay::GuestReply& reply);
// The JSON route alone; a media reply has none.
base::Result<remote_relay::RelayMessage, remote_relay::RelayError> guest_reply_encode_json_text(
    const remote_relay::GuestReply& reply);

}  // namespace brindlex::plugin_host::outbound
