#pragma once
// The one failure the relay side reports for any message it cannot read or write: the reason stays
// inside, the peer and the logs see only this.

#include <cstddef>
#include <cstdint>
#include <string>

namespace brindlex::remote_relay {

// The bound on every text message of the relay connection and the media lanes, in either direction.
inline constexpr std::size_t kMaxRelayMessageBytes = 32768;

enum class MessageKind : std::uint8_t { text, binary };

struct RelayError {
  [[nodiscard]] std::string text() const { return "relay request rejected"; }
  friend bool operator==(const RelayError&, const RelayError&) = default;
};

}  // namespace brindlex::remote_relay
