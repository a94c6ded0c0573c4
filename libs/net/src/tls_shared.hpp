#pragma once
// What the TLS configurations and the TLS stream share: the library contexts a configuration holds
// and every connection starts from, and how a failure of the TLS library becomes an error.

#include <openssl/ssl.h>

#include <string>

#include "brindlex/net/tls.hpp"

namespace brindlex::net {

struct TlsClientConfig::Context {
  SSL_CTX* context = nullptr;
  ~Context() { SSL_CTX_free(context); }
};

struct TlsServerConfig::Context {
  SSL_CTX* context = nullptr;
  ~Context() { SSL_CTX_free(context); }
};

namespace detail {

// The TLS library's words for its oldest queued error, and the queue emptied.
std::string library_words();

// A configuration that the TLS library refused, with its words or ours.
TlsError configuration_error(std::string detail);

}  // namespace detail
}  // namespace brindlex::net
