// The production trust: the public web roots compiled into libs/net.
#include "brindlex/remote_relay/relay_trust.hpp"

namespace brindlex::remote_relay {

base::Result<std::shared_ptr<const net::TlsClientConfig>, net::TlsError> relay_trust_anchors() {
  // Built once: the roots never change while the program runs.
  static const auto roots = net::TlsClientConfig::with_public_roots();
  return roots;
}

}  // namespace brindlex::remote_relay
