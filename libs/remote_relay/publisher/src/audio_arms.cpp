// The audio arms: the three subscription forms (legacy chunks, PCM windows, Opus windows), their
// acknowledgements, and the shared stream of fan-out mode.
#include <limits>

#include "guest_arms.hpp"

namespace brindlex::remote_relay::arms {

namespace {

// Falls back to 0 when there is no native media, so a caller always gets a usable start cursor.
std::uint64_t audio_position(ArmContext& context) {
  auto* media = context.publication.native_media();  // present: the media gate let the request through
  return media != nullptr ? media->audio_position() : 0;
}

// The asking peer is left out, so a guest that subscribes again while it is the sole listener
// counts as the first one and restarts the shared stream.
bool others_subscribed(ArmContext& context) {
  for (const auto& [id, other] : context.publisher.peers) {
    if (id != context.peer && other.audio.active) return true;
  }
  return false;
}

// The first subscriber starts the shared stream anew at its position; later ones join it as it runs.
void take_over_shared_stream(ArmContext& context, bool others, std::uint64_t after) {
  // Moving the cursors while others listen would make their running stream jump, so a later
  // subscriber leaves them alone.
  if (others) return;
  auto& shared = context.publisher.fanout_audio;
  shared.common_cursor = shared.opus_cursor = shared.pcm_cursor = shared.legacy_cursor = after;
  // A new epoch marks the restart, for example 1 becomes 2. At the largest value it stays put,
  // because wrapping would bring back old epochs.
  if (shared.epoch != std::numeric_limits<std::uint32_t>::max()) ++shared.epoch;
}

}  // namespace

ArmResult listen(ArmContext& context) {
  if (!permitted(context, sa::Permission::audio_listen)) return refused();
  return GuestReply{guest_reply::Media{true, {}}};
}

ArmResult subscribe_audio(ArmContext& context) {
  if (!permitted(context, sa::Permission::audio_listen)) return refused();
  const std::uint64_t after = audio_position(context);
  const bool others = others_subscribed(context);
  // The whole record is replaced, so a flow, encoder or unacknowledged chunk from an earlier form
  // does not leak into this one. Starting at the current position means the guest hears no older
  // audio.
  context.record.audio = AudioSubscription{true, std::nullopt, false, std::nullopt, after, std::nullopt};
  if (context.publisher.connection.grants.media_fanout) {
    take_over_shared_stream(context, others, after);
    context.publisher.fanout_audio.audio_legacy = true;
  }
  return GuestReply{guest_reply::AudioDescription{true, "pcm_s16le", kMediaSampleRate, kMediaChannels, after, std::nullopt}};
}

ArmResult subscribe_audio_window(ArmContext& context, const base::Uuid& stream, bool opus) {
  const auto& grants = context.publisher.connection.grants;
  // PCM windows need only the audio_window grant; Opus needs audio_opus as well. A nil stream id
  // is refused in both forms.
  if (stream.is_nil() || !grants.audio_window || (opus && !grants.audio_opus)) return refused();
  if (!permitted(context, sa::Permission::audio_listen)) return refused();
  const std::uint64_t after = audio_position(context);
  if (grants.media_fanout) {
    const bool others = others_subscribed(context);
    // The peer's own encoder stays empty even for Opus, since in fan-out mode one shared encoder
    // serves every peer.
    context.record.audio =
        AudioSubscription{true, AudioWindowFlow::start(stream, after), opus, std::nullopt, after, std::nullopt};
    take_over_shared_stream(context, others, after);
    auto& shared = context.publisher.fanout_audio;
    if (opus) {
      // Made by the first Opus subscriber and reused by later ones.
      if (!shared.encoder) {
        auto encoder = opus_chunk_encoder_new();
        if (!encoder) return refused();  // the subscription stays; the guest may subscribe again
        shared.encoder.emplace(std::move(*encoder));
      }
      shared.audio_opus = true;
    } else {
      shared.audio_pcm = true;
    }
  } else {
    // The encoder is made before the record is touched, so when that fails the peer keeps the
    // subscription it had.
    std::optional<OpusChunkEncoder> own;
    if (opus) {
      auto encoder = opus_chunk_encoder_new();
      if (!encoder) return refused();
      own.emplace(std::move(*encoder));
    }
    context.record.audio =
        AudioSubscription{true, AudioWindowFlow::start(stream, after), opus, std::move(own), after, std::nullopt};
  }
  return GuestReply{guest_reply::AudioWindowDescription{stream, true, after}};
}

// Needs no permission, so a guest that has lost audio_listen can still stop. Only this peer's
// record is cleared; the shared cursors and demand flags are not changed here.
ArmResult unsubscribe_audio(ArmContext& context) {
  context.record.audio = AudioSubscription{};
  return GuestReply{guest_reply::Ok{}};
}

ArmResult audio_ack(ArmContext& context, const guest_request::AudioAck& request) {
  if (!permitted(context, sa::Permission::audio_listen)) return refused();
  auto& audio = context.record.audio;
  // An acknowledgement that arrives after unsubscribing is harmless and gets Ok.
  if (!audio.active) return GuestReply{guest_reply::Ok{}};
  if (audio.flow) return refused();
  // Repeats and older numbers succeed without effect. With after at 10, acknowledging 8 or 10
  // changes nothing, while 11 is accepted only if chunk 11 is the one in flight.
  if (request.sequence <= audio.after) return GuestReply{guest_reply::Ok{}};
  if (!audio.in_flight || audio.in_flight->sequence != request.sequence) return refused();
  audio.after = request.sequence;
  audio.in_flight.reset();
  return GuestReply{guest_reply::Ok{}};
}

ArmResult audio_window_ack(ArmContext& context, const guest_request::AudioWindowAck& request) {
  if (!permitted(context, sa::Permission::audio_listen)) return refused();
  auto& audio = context.record.audio;
  // Unlike audio_ack, which refuses a window subscription, this answers Ok to a legacy one and
  // leaves it unchanged.
  if (!audio.active || !audio.flow) return GuestReply{guest_reply::Ok{}};
  if (!audio_window_acknowledge(*audio.flow, request.stream, request.epoch, request.sequence, request.reset,
                                audio_position(context), publisher_now(context.publisher))) {
    return refused();
  }
  return GuestReply{guest_reply::Ok{}};
}

}  // namespace brindlex::remote_relay::arms
