#pragma once
// The failures of the relay link (the relay connection and its media lanes).

#include <cstdint>
#include <string>
#include <utility>

#include "brindlex/base/error.hpp"
#include "brindlex/net/net_error.hpp"

namespace brindlex::remote_relay {

// How the relay link failed. A refusal keeps its reason inside (the peer and the logs see only
// "relay request rejected"); the socket's own failures stay net::NetError values, wrapped.
struct RelayLinkError {
  enum class Kind : std::uint8_t {
    rejected,  // "relay request rejected"
    io,        // the stream's failure, in `io`
    system,    // the operating system refused a resource the link needs (a thread), in `system`
  };
  Kind kind = Kind::rejected;
  net::NetError io;
  base::SystemError system;

  RelayLinkError() = default;
  // Socket failures pass up unchanged.
  RelayLinkError(net::NetError error) : kind(Kind::io), io(std::move(error)) {}  // NOLINT(google-explicit-constructor)
  static RelayLinkError of_system(base::SystemError error) {
    RelayLinkError failure;
    failure.kind = Kind::system;
    failure.system = std::move(error);
    return failure;
  }

  // "relay request rejected"; the stream's text; "<operation>: <system text> (os error N)".
  [[nodiscard]] std::string text() const;
};

[[nodiscard]] RelayLinkError relay_request_rejected();

}  // namespace brindlex::remote_relay
