#pragma once
// The daemon's fuzz targets read their input as a list of application messages, each
//   [type index: 1 byte][bend: 1 byte][payload length: 2 bytes, little-endian][payload]
// and build every envelope bound to the connection under test, as a well-behaved peer would, unless
// the bend says otherwise: random bytes could never name the connection's random session.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "brindlex/protocol/frame.hpp"
#include "brindlex/protocol/identity.hpp"
#include "brindlex/test_support/fuzz_seeds.hpp"

namespace brindlex::daemon::fuzz {

inline constexpr std::array<protocol::MessageType, 12> kFuzzMessageTypes = {
    protocol::MessageType::SessionSetup,        protocol::MessageType::ParameterManifest,
    protocol::MessageType::StateSnapshot,       protocol::MessageType::StateResume,
    protocol::MessageType::ParameterCommand,    protocol::MessageType::ParameterObservation,
    protocol::MessageType::ParameterDisplayTextRequest, protocol::MessageType::TransportOffer,
    protocol::MessageType::ProtocolError,       protocol::MessageType::StateDelta,
    protocol::MessageType::Capabilities,        protocol::MessageType::DocumentUpdate,
};

// Bend bits: the envelope departs from a bound one.
inline constexpr std::uint8_t kOtherSource = 1;
inline constexpr std::uint8_t kOtherOrigin = 2;
inline constexpr std::uint8_t kOtherSession = 4;

struct FuzzMessage {
  protocol::MessageType type = protocol::MessageType::SessionSetup;
  std::uint8_t bend = 0;
  std::span<const std::uint8_t> payload;
};

inline std::vector<FuzzMessage> read_fuzz_messages(std::span<const std::uint8_t> input, std::size_t most) {
  std::vector<FuzzMessage> messages;
  while (input.size() >= 4 && messages.size() < most) {
    const std::size_t length = std::min<std::size_t>(input[2] | (std::size_t{input[3]} << 8), input.size() - 4);
    messages.push_back({kFuzzMessageTypes[input[0] % kFuzzMessageTypes.size()], input[1], input.subspan(4, length)});
    input = input.subspan(4 + length);
  }
  return messages;
}

inline void append_fuzz_message(test_support::FuzzSeed& seed, protocol::MessageType type,
                                std::span<const std::uint8_t> payload, std::uint8_t bend = 0) {
  std::size_t index = 0;
  while (index < kFuzzMessageTypes.size() && kFuzzMessageTypes[index] != type) ++index;
  seed.push_back(static_cast<std::uint8_t>(index));
  seed.push_back(bend);
  seed.push_back(static_cast<std::uint8_t>(payload.size() & 0xff));
  seed.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
  seed.insert(seed.end(), payload.begin(), payload.end());
}

// Seeds name this session in their payloads; a target whose session is another puts that one's bytes
// in their place, so that the tests' registrations are bound to it.
inline const protocol::Identity& seed_session_id() {
  static const protocol::Identity id = protocol::protocol_parse_identity("5e55105e-0000-4000-8000-000000000051").value();
  return id;
}
inline std::vector<std::uint8_t> with_session(std::span<const std::uint8_t> payload, const protocol::Identity& session) {
  std::vector<std::uint8_t> bytes(payload.begin(), payload.end());
  const auto& seed = seed_session_id().bytes();
  const auto& real = session.bytes();
  for (std::size_t at = 0; at + seed.size() <= bytes.size(); ++at) {
    if (std::equal(seed.begin(), seed.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at))) {
      std::copy(real.begin(), real.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
    }
  }
  return bytes;
}

// The envelope a peer with `source` sends as its `sequence`th message, bent as asked.
inline protocol::MessageEnvelope fuzz_envelope(const FuzzMessage& message, const protocol::Identity& session,
                                               const protocol::Identity& source, const protocol::Identity& stranger,
                                               std::uint64_t sequence) {
  const auto& session_id = (message.bend & kOtherSession) != 0 ? stranger : session;
  const auto& source_id = (message.bend & kOtherSource) != 0 ? stranger : source;
  const auto id = protocol::protocol_derive_message_id(session_id, source_id, sequence);
  const auto origin = (message.bend & kOtherOrigin) != 0 ? protocol::protocol_derive_message_id(session_id, source_id, 0) : id;
  return {{1, 5}, message.type, session_id, source_id, id, sequence, {source_id, origin}, 1,
          with_session(message.payload, session)};
}

}  // namespace brindlex::daemon::fuzz
