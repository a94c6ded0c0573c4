/*
 * Drives the dispatcher against a real socket while the rest of the publisher's surroundings is
 * scripted. A test calls open() first, which fills the relay and the publisher, then sets the
 * fields of the scripted side and media, adds peers, and hands over requests as if they came from
 * them. The scripted objects answer from those fields and note many of the calls in a log, so a
 * test can check both the reply and what reached the local side. The push fixture adds a reader
 * for what arrived at the relay.
 */
#pragma once
// The scripted sides and the fixture of the dispatcher arm and push tests: a publisher connected to
// the npm "ws" relay, a scripted local side (catalogue, fresh values, a controller that answers or
// stays silent) and scripted native media.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <thread>

#include "../catalogue_fixture.hpp"
#include "brindlex/base/hex.hpp"
#include "brindlex/remote_relay/editor_frame_encoder.hpp"
#include "brindlex/remote_relay/guest_dispatch.hpp"
#include "brindlex/remote_relay/relay_publisher.hpp"
#include "brindlex/remote_relay/relay_transport.hpp"
#include "relay_peers_fixture.hpp"

namespace brindlex::remote_relay::guest_arms {

using namespace relay_peers;
namespace sa = session_access;
namespace fixture = catalogue_fixture;

// Used twice: open() puts it into the path it connects to, and service() into the grant it joins
// with.
inline const base::Uuid kRelaySession = *base::Uuid::parse("6ba7b810-9dad-41d1-80b4-00c04fd430c8", base::UuidForms::canonical);
// The identity the catalogue is built with, in the type the session code takes, so publisher,
// grants and catalogue all speak of one source.
inline const sa::SourceIdentity kIdentity{fixture::kIdentity.source, fixture::kIdentity.instance, fixture::kIdentity.runtime};

// Permission bits of a service grant.
constexpr std::uint16_t kRead = 1, kWrite = 2, kView = 16, kInput = 32, kListen = 64;

// Bytes 6 and 8 carry the version 4 and variant bits, so the result is a well-formed uuid; the
// number fills the last four bytes, high byte first. numbered(1000) is
// 20000000-0000-4000-8000-0000000003e8.
inline base::Uuid numbered(std::uint32_t number) {
  std::array<std::uint8_t, 16> bytes{};
  bytes[0] = 0x20;
  bytes[6] = 0x40;
  bytes[8] = 0x80;
  for (int index = 0; index < 4; ++index) bytes[12 + index] = static_cast<std::uint8_t>(number >> (24 - 8 * index));
  return *base::Uuid::from_bytes(bytes);
}
inline base::Uuid parameter(std::uint32_t number) { return fixture::id(0xde, number).uuid(); }

// Parameters 1..128 readable and writable, 129 readable only, 130 neither.
inline ParameterCatalogue make_catalogue() {
  auto list = fixture::descriptors(1, 128);
  list.push_back(fixture::descriptor(129, {true, false, false, false}));
  list.push_back(fixture::descriptor(130, {false, false, false, false}));
  return catalogue_build(fixture::kIdentity, "Catalogue", fixture::manifest(std::move(list))).value();
}

// Carries the publication's own identity. A test that wants a state of another runtime has to call
// make itself.
inline ParameterState state_of(const base::Uuid& id, double value, bool writable = true) {
  return ParameterState::make(kIdentity.source, kIdentity.instance, kIdentity.runtime, id, "Gain", value, writable)
      .value();
}

// Answers from its fields and changes none of them but the log: block and frame are returned as
// copies, so the same one comes again until the test replaces it.
struct ScriptedMedia final : NativeMediaPort {
  ~ScriptedMedia() override;
  std::vector<std::string> log;
  std::uint32_t generation_value = 8;
  std::uint64_t position = 77;
  [[nodiscard]] std::optional<EditorIdentity> identity() const override {
    return EditorIdentity{"Editor", kIdentity.source, kIdentity.instance, kIdentity.runtime, 4242, false};
  }
  void set_audio_enabled(bool on) override { log.push_back(on ? "audio on" : "audio off"); }
  void set_image_enabled(bool) override {}
  void cancel_input() override {}
  // Logs the generation the input was sent for; the event itself isn't kept.
  base::Result<void, PublicationError> forward_input(const NativeEvent&, std::uint32_t generation) override {
    log.push_back("input " + std::to_string(generation));
    return {};
  }
  [[nodiscard]] std::uint32_t generation() const override { return generation_value; }
  [[nodiscard]] std::uint64_t audio_position() const override { return position; }
  // The cursor is only logged, not compared with the block, so a test decides by itself whether
  // the block is new.
  std::optional<PcmAudioRecord> audio_after(std::uint64_t cursor) override {
    log.push_back("after " + std::to_string(cursor));
    return block;
  }
  std::optional<FrameDelta> next_frame(std::uint32_t base, std::uint32_t width) override {
    log.push_back("frame " + std::to_string(base) + " " + std::to_string(width));
    return frame;
  }
  std::optional<PcmAudioRecord> block;
  std::optional<FrameDelta> frame;
};

// The controller's side: values it has observed, and whether it answers "read" and "set".
struct ScriptedSide final : PublicationPort {
  ~ScriptedSide() override;
  std::vector<std::string> log;
  // When false, source_available() says so and live_source() finds nothing, even if fresh holds
  // the value.
  bool available = true;
  // When true, reads and sets are still logged and then fail with source_reply_timeout, as with a
  // controller that got the request but didn't answer.
  bool silent = false;
  // While empty, catalogue() gives null and no identity matches.
  std::optional<ParameterCatalogue> held;
  // The one state that live_state() returns.
  std::optional<ParameterState> published;
  // What live_source() looks up. Reads and sets don't touch it, so a test that wants a value to
  // change must put it here itself.
  std::map<base::Uuid, ParameterState> fresh;
  // Null until open() points it at the fixture's media.
  ScriptedMedia* media = nullptr;

  [[nodiscard]] bool source_available() const override { return available; }
  // Compares with kIdentity, not with the identity inside the held catalogue.
  [[nodiscard]] bool catalogue_matches(const sa::SourceIdentity& identity) const override {
    return held && identity == kIdentity;
  }
  void send_cancel() override { log.emplace_back("cancel"); }
  void drop_midi_peers(std::span<const base::Uuid>) override {}
  void cancel_midi_bank_requests(std::span<const MidiController>) override {}
  // Logs the call without the command and answers "playing" whatever was asked.
  base::Result<MidiPlaybackState, PublicationError> forward_midi_pattern(const base::Uuid&, const MidiCommand&) override {
    log.emplace_back("midi_pattern");
    return MidiPlaybackState::playing;
  }
  std::optional<plugin_bridge::PlaybackClock> midi_playback_clock(const base::Uuid&, const base::Uuid&) override {
    return clock;
  }
  base::Result<MidiBankReply, PublicationError> forward_midi_bank(const base::Uuid&, const MidiBankCommand&) override {
    log.emplace_back("midi_bank");
    return bank_answer;
  }
  void midi_bank_answered(const base::Uuid&, const base::Uuid&) override { log.emplace_back("answered"); }
  // The answer to a bank command, Pending unless a test sets another.
  MidiBankReply bank_answer = bank_reply::Pending{};
  std::optional<plugin_bridge::PlaybackClock> clock;
  [[nodiscard]] const ParameterCatalogue* catalogue() const override { return held ? &*held : nullptr; }
  [[nodiscard]] std::optional<ParameterState> live_state() const override { return published; }
  [[nodiscard]] std::optional<ParameterState> live_source(const base::Uuid& id) const override {
    if (const auto found = fresh.find(id); available && found != fresh.end()) return found->second;
    return std::nullopt;
  }
  // Logs how many ids were asked for, not which: a page of 16 gives "read 16".
  base::Result<void, PublicationError> read_values(std::span<const base::Uuid> ids) override {
    log.push_back("read " + std::to_string(ids.size()));
    if (silent) return std::unexpected(PublicationError::of(PublicationError::Kind::source_reply_timeout));
    return {};
  }
  // The log shows 1 for parameter(1) and 0 for any other id, and std::to_string prints six
  // decimals, so setting parameter 1 to 1.0 gives "set 1 1.000000".
  base::Result<void, PublicationError> set_value(const base::Uuid& id, double value) override {
    log.push_back("set " + std::to_string(id == parameter(1) ? 1 : 0) + " " + std::to_string(value));
    if (silent) return std::unexpected(PublicationError::of(PublicationError::Kind::source_reply_timeout));
    return {};
  }
  base::Result<void, PublicationError> set_interest(std::span<const base::Uuid> ids) override {
    interest.emplace_back(ids.begin(), ids.end());
    return {};
  }
  NativeMediaPort* native_media() override { return media; }
  // One entry for each call of set_interest, the newest last.
  std::vector<std::vector<base::Uuid>> interest;
};

// The reply as the guest reads it: its type, and the reason of input_unavailable.
std::string kind_of(const GuestReply& reply);

// Base of the dispatcher tests. Peers and requests work only after open(), since the publisher
// doesn't exist before it.
class GuestArms : public RelayPeers {
 protected:
  void open(const std::vector<std::string>& grants = {}, std::vector<std::string> options = {});

  // A service peer of its own member.
  RelayPeer& service(std::uint32_t number, std::uint16_t permissions, bool control = true,
                     std::uint64_t lifetime_ms = 2000);
  // A guest joined with a controller invitation (parameters and editor, read and write).
  RelayPeer& guest(std::uint32_t number);

  // Gives the kind word for a short comparison; reply() hands over the same request but returns
  // the whole reply.
  std::string ask(std::uint32_t peer, const GuestRequest& request);
  GuestReply reply(std::uint32_t peer, const GuestRequest& request);

  // Dereferences the held catalogue, so a test has to set side_.held first.
  const base::Uuid& revision() const { return side_.held->revision(); }
  // Valid in revision and runtime, so a test varies just the sequence, the value or the parameter.
  guest_request::SetSourceParameter set_source(std::uint64_t sequence, double value, std::uint32_t number = 1) {
    return {revision(), sequence, kIdentity.runtime, parameter(number), value};
  }

  // The publication's clock: time passes only where a test says so.
  std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>();
  // Members are destroyed in reverse order: the publisher goes first, then the side and media it
  // was given, and the relay it is connected to after them.
  std::optional<NodeRelay> relay_;
  ScriptedMedia media_;
  ScriptedSide side_;
  std::optional<RelayPublisher> publisher_;
};

// Consecutive blocks lie 480 apart: sequence 3 gets 3 * 480 = 1440 in the field after it. The
// samples are all 100.
inline PcmAudioRecord block_of(std::uint64_t sequence, std::size_t samples) {
  return {kIdentity.instance, kIdentity.runtime, sequence, sequence * 480, 1000, std::vector<std::int16_t>(samples, 100)};
}

// A full frame of one 1×1 tile.
inline FrameDelta frame_of(std::uint32_t geometry, std::uint32_t sequence) {
  // One opaque RGBA pixel, encoded as a real PNG.
  const std::vector<std::uint8_t> pixel{10, 20, 30, 255};
  FrameDelta delta;
  delta.tiles.push_back({png_encode_rgba(pixel, 1, 1).value(), 0, 0, 1, 1});
  delta.sequence = sequence;
  delta.geometry = geometry;
  delta.width = delta.height = delta.source_width = delta.source_height = 1;
  return delta;
}

class RelayPushes : public GuestArms {
 protected:
  // What the relay received since the last call, up to a marker pong sent now: "<peer> <reply>"
  // for replies (the peer's number, or "nil"), "drop <peer>" for drops.
  std::vector<std::string> received();
  // Reads the last byte only, so the name matches numbered() up to 255; 256 would show as "0".
  static std::string name_of(const base::Uuid& peer) {
    if (peer.is_nil()) return "nil";
    return std::to_string(peer.bytes()[15]);
  }
  // Audio, audio windows and updates have no JSON form, and kind_of would call them all "binary".
  // They are told apart first; a Frame still comes out as "binary".
  static std::string reply_name(const GuestReply& reply) {
    if (std::holds_alternative<guest_reply::Audio>(reply)) return "audio";
    if (const auto* window = std::get_if<guest_reply::AudioWindow>(&reply)) {
      // A window that carries packets is named "opus", one without them "pcm".
      return window->record.packets ? "opus" : "pcm";
    }
    if (std::holds_alternative<guest_reply::Update>(reply)) return "update";
    return kind_of(reply);
  }
  // Moves a subscriber's last push and last text into the past, so a push can fall due without
  // advancing clock_, which would age leases and service grants too. The peer must hold a
  // subscription, as values is dereferenced.
  void rewind_values(std::uint32_t peer, std::chrono::milliseconds pace, std::chrono::milliseconds text) {
    auto& values = *publisher_->peers.at(numbered(peer)).values;
    values.last_push = publisher_now(*publisher_) - pace;
    values.last_text_at = publisher_now(*publisher_) - text;
  }
  // Grows with each received(), which doesn't clear it.
  std::vector<GuestReply> replies;
};


}  // namespace brindlex::remote_relay::guest_arms
