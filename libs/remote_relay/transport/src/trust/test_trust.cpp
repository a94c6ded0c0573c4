// A test's own root for relay TLS connections (see relay_test_trust.hpp).
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>

#include "brindlex/remote_relay/relay_test_trust.hpp"
#include "brindlex/remote_relay/relay_trust.hpp"

namespace brindlex::remote_relay {
namespace {

std::mutex trust_mutex;
// Null until a root has been accepted, which is how relay_trust_anchors knows to look for the
// file.
std::shared_ptr<const net::TlsClientConfig> trusted;  // guarded by trust_mutex

net::TlsError no_root() {
  return net::TlsError{net::TlsError::Kind::configuration,
                       net::NetError::with_detail(net::IoErrorKind::invalid_input, "trust", "no test root")};
}

}  // namespace

// Exactly one root is required: a pem with two certificates returns false and leaves the earlier
// root in place.
bool relay_test_trust_use(std::string_view pem) {
  auto config = net::TlsClientConfig::with_roots_pem(pem);
  if (!config || (*config)->root_count() != 1) return false;
  const std::scoped_lock lock(trust_mutex);
  trusted = std::move(*config);
  return true;
}

// Has the signature of the definition in public_trust.cpp, so a program links one or the other. A
// root already set wins, and the environment is consulted only while there is none.
base::Result<std::shared_ptr<const net::TlsClientConfig>, net::TlsError> relay_trust_anchors() {
  {
    // The inner block releases the lock before relay_test_trust_use takes the same mutex, which is
    // not recursive.
    const std::scoped_lock lock(trust_mutex);
    if (trusted) return trusted;
  }
  const char* file = std::getenv("BRINDLEX_RELAY_TEST_ROOT_FILE");
  if (file == nullptr) return std::unexpected(no_root());
  std::ifstream in(file, std::ios::binary);
  const std::string pem{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (!relay_test_trust_use(pem)) return std::unexpected(no_root());
  const std::scoped_lock lock(trust_mutex);
  return trusted;
}

}  // namespace brindlex::remote_relay
