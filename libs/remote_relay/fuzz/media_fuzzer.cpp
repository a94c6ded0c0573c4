// Arbitrary bytes as a binary message of the relay (peer, serial, media record) and of the local media
// endpoint (a media record alone). No input may crash a reader, and whatever reads must be written
// again to exactly the bytes it was read from.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "brindlex/remote_relay/guest_reply.hpp"
#include "brindlex/test_support/fuzz_seeds.hpp"

namespace {

using namespace brindlex;
using namespace brindlex::remote_relay;

std::vector<test_support::FuzzSeed> seeds() {
  const auto id = *base::Uuid::parse("6ba7b810-9dad-11d1-80b4-00c04fd430c8", base::UuidForms::canonical);
  PcmAudioRecord audio{id, id, 1, 0, 0, std::vector<std::int16_t>(1920, 7)};
  std::vector<test_support::FuzzSeed> out;
  const auto add = [&](const GuestReply& reply) {
    auto message = publisher_reply_encode(id, id, reply);
    if (message) out.push_back(test_support::fuzz_seed_of(message->payload));
  };
  add(guest_reply::Audio{audio});
  add(guest_reply::AudioWindow{AudioWindowRecord{id, 1, 0, audio, std::nullopt, false}});
  add(guest_reply::AudioWindow{AudioWindowRecord{id, 1, 0, audio, std::vector<std::vector<std::uint8_t>>(2, {1, 2, 3}), true}});
  add(guest_reply::Frame{EditorFrameRecord{1, 1, 2, 2, 2, 2, 0, {0xFF, 0xD8, 0xFF, 0xD9}}});
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  test_support::write_fuzz_seeds("media", seeds());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto message = publisher_message_decode(MessageKind::binary, bytes)) {
    const auto& reply = std::get<from_publisher::Reply>(*message);
    auto written = publisher_reply_encode(reply.peer, reply.serial, reply.reply);
    if (!written || written->kind != MessageKind::binary || written->payload != bytes) std::abort();
  }
  if (auto reply = guest_reply_message_decode(MessageKind::binary, bytes)) {
    auto written = publisher_reply_encode({}, {}, *reply);
    if (!written || written->payload.substr(32) != bytes) std::abort();
  }
  (void)guest_reply_message_decode(MessageKind::text, bytes);
  return 0;
}
