#pragma once
// The roots that relay TLS connections trust. The transport declares this and a program links
// exactly one definition: brindlex::remote_relay_public_trust (the public web roots built in from
// Debian's ca-certificates, never the system's store) or, in tests only,
// brindlex::remote_relay_test_trust (relay_test_trust.hpp). No other way adds a root.

#include <memory>

#include "brindlex/base/error.hpp"
#include "brindlex/net/tls.hpp"

namespace brindlex::remote_relay {

base::Result<std::shared_ptr<const net::TlsClientConfig>, net::TlsError> relay_trust_anchors();

}  // namespace brindlex::remote_relay
