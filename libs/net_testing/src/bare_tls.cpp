/*
 * Sets up an OpenSSL client and server in the constructor and records in ready_ whether both
 * handshakes finished. The sockets, contexts and SSL objects live together in one Ends and are
 * released as a unit. A failed check returns early with ready_ still false, so callers test
 * ready() before they read or write on either end.
 */
#include "brindlex/net_testing/bare_tls.hpp"

#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <future>

#include "brindlex/test_support/loopback_sockets.hpp"

namespace brindlex::net_testing {

struct BareTlsPair::Ends {
  test_support::LoopbackSockets sockets = test_support::LoopbackSockets::make();
  SSL_CTX* client_context = SSL_CTX_new(TLS_client_method());
  SSL_CTX* server_context = SSL_CTX_new(TLS_server_method());
  SSL* client = nullptr;
  SSL* server = nullptr;

  Ends() = default;
  Ends(const Ends&) = delete;
  Ends& operator=(const Ends&) = delete;
  // The OpenSSL free functions accept null, so this also serves a constructor that returned early.
  // SSL_free does not close descriptors attached with SSL_set_fd.
  ~Ends() {
    SSL_free(client);
    SSL_free(server);
    SSL_CTX_free(client_context);
    SSL_CTX_free(server_context);
  }
};

namespace {

// The server context presents the certificate and key; false when either does not load.
bool present(SSL_CTX* context, const IssuedCertificate& server) {
  BIO* certificate = BIO_new_mem_buf(server.certificate_pem.data(), static_cast<int>(server.certificate_pem.size()));
  BIO* key = BIO_new_mem_buf(server.private_key_pem.data(), static_cast<int>(server.private_key_pem.size()));
  X509* x509 = PEM_read_bio_X509(certificate, nullptr, nullptr, nullptr);
  EVP_PKEY* pkey = PEM_read_bio_PrivateKey(key, nullptr, nullptr, nullptr);
  // The certificate goes in before the key, so OpenSSL refuses a key that does not belong to it.
  // The context takes its own references, which is why both objects are freed below even on
  // success.
  const bool loaded = x509 != nullptr && pkey != nullptr && SSL_CTX_use_certificate(context, x509) == 1 &&
                      SSL_CTX_use_PrivateKey(context, pkey) == 1;
  X509_free(x509);
  EVP_PKEY_free(pkey);
  BIO_free(certificate);
  BIO_free(key);
  return loaded;
}

}  // namespace

BareTlsPair::BareTlsPair(const IssuedCertificate& server) : ends_(std::make_unique<Ends>()) {
  Ends& ends = *ends_;
  if (!ends.sockets.valid() || ends.client_context == nullptr || ends.server_context == nullptr) return;
  for (SSL_CTX* context : {ends.client_context, ends.server_context}) {
    SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION);
    SSL_CTX_set_ciphersuites(context, "TLS_AES_256_GCM_SHA384");
    SSL_CTX_set1_groups_list(context, "X25519");
  }
  if (!present(ends.server_context, server)) return;
  ends.client = SSL_new(ends.client_context);
  ends.server = SSL_new(ends.server_context);
  if (ends.client == nullptr || ends.server == nullptr) return;
  SSL_set_fd(ends.client, ends.sockets.client());
  SSL_set_fd(ends.server, ends.sockets.server());
  // Both handshakes block waiting for the other end, so the server's runs on its own thread. The
  // get() below comes first in its condition, so the server side has finished before ready_ is
  // set.
  auto accepting = std::async(std::launch::async, [&] { return SSL_accept(ends.server); });
  const bool connected = SSL_connect(ends.client) == 1;
  ready_ = accepting.get() == 1 && connected;
}

BareTlsPair::~BareTlsPair() = default;

// Null when the constructor returned before creating the SSL objects.
ssl_st* BareTlsPair::client() const { return ends_->client; }
ssl_st* BareTlsPair::server() const { return ends_->server; }

bool ssl_read_exactly(ssl_st* ssl, std::span<std::uint8_t> into) {
  std::size_t done = 0;
  while (done < into.size()) {
    std::size_t read = 0;
    // One call returns at most one record's 16,384 bytes, so 40,000 bytes take at least three
    // rounds. On false, bytes already read stay in `into`.
    if (SSL_read_ex(ssl, into.data() + done, into.size() - done, &read) != 1) return false;
    done += read;
  }
  return true;
}

}  // namespace brindlex::net_testing
