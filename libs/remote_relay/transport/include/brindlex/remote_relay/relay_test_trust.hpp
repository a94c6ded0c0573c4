#pragma once
// Tests only (brindlex::remote_relay_test_trust): relay TLS connections trust exactly one root that
// the test made, instead of the public web roots. A program linked with this library trusts the
// root given to relay_test_trust_use or, until then, the PEM file named by the environment variable
// BRINDLEX_RELAY_TEST_ROOT_FILE; with neither, every TLS connection is refused.

#include <string_view>

namespace brindlex::remote_relay {

// False when `pem` holds no usable certificate; the earlier root then stays.
bool relay_test_trust_use(std::string_view pem);

}  // namespace brindlex::remote_relay
