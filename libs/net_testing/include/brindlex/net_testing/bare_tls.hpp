#pragma once
// OpenSSL's own TLS on both ends of one loopback TCP connection, with nothing of ours in between:
// the baseline that the TLS benchmarks time our streams against. Both ends run TLS 1.3 with
// TLS_AES_256_GCM_SHA384 over X25519 and block on their socket BIOs; the server presents the
// certificate it is given. The ends are OpenSSL's SSL objects (declared in <openssl/ssl.h>).

#include <cstdint>
#include <memory>
#include <span>

#include "brindlex/net_testing/certificates.hpp"

struct ssl_st;

namespace brindlex::net_testing {

class BareTlsPair {
 public:
  // Connects and runs both handshakes; ready() tells whether they succeeded.
  explicit BareTlsPair(const IssuedCertificate& server);
  BareTlsPair(const BareTlsPair&) = delete;
  BareTlsPair& operator=(const BareTlsPair&) = delete;
  ~BareTlsPair();

  [[nodiscard]] bool ready() const { return ready_; }
  [[nodiscard]] ssl_st* client() const;
  [[nodiscard]] ssl_st* server() const;

 private:
  struct Ends;
  std::unique_ptr<Ends> ends_;
  bool ready_ = false;
};

// Reads exactly `into.size()` bytes from one end; false when the connection fails or ends first.
[[nodiscard]] bool ssl_read_exactly(ssl_st* ssl, std::span<std::uint8_t> into);

}  // namespace brindlex::net_testing
