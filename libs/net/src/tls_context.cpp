// The TLS configurations: the client's roots and verification settings, the server's certificate
// chain and key, and the protocol settings both share.

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>

#include "brindlex/net/tls.hpp"
#include "brindlex/platform/socket.hpp"
#include "public_roots.hpp"
#include "tls_shared.hpp"

namespace brindlex::net {

namespace detail {

// Takes the oldest error because the first failure is usually the cause and later ones its
// consequences. The queue belongs to the thread, so it is emptied even when the code is 0, and
// callers must use these words at once: a second call would find "unknown failure".
std::string library_words() {
  const unsigned long code = ERR_peek_error();
  ERR_clear_error();
  if (code == 0) return "unknown failure";
  // This is null when the library has no text for the reason; the fallback then writes the code
  // itself in the library's generic form, cut to fit the buffer.
  const char* reason = ERR_reason_error_string(code);
  if (reason != nullptr) return reason;
  char text[256] = {};
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

TlsError configuration_error(std::string detail) {
  return {TlsError::Kind::configuration,
          NetError::with_detail(IoErrorKind::invalid_input, "TLS configuration", std::move(detail))};
}

}  // namespace detail

namespace {

using detail::configuration_error;
using detail::library_words;

// The client's fixed settings, in order of preference.
constexpr const char* kTls13Suites = "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
// TLS 1.3 suites and older ciphers go through separate library calls, so neither list affects the
// other. Every entry here pairs an ephemeral ECDHE exchange with an authenticated cipher.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* kGroups = "X25519:P-256:P-384";
constexpr const char* kSignatureSchemes =
    "ecdsa_secp384r1_sha384:ecdsa_secp256r1_sha256:ed25519:rsa_pss_rsae_sha512:rsa_pss_rsae_sha384:"
    "rsa_pss_rsae_sha256:rsa_pkcs1_sha512:rsa_pkcs1_sha384:rsa_pkcs1_sha256";
// Records are read ahead into a buffer this large, so that one socket read takes several.
constexpr std::size_t kReadBufferBytes = 64 * 1024;

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using MemoryBio = std::unique_ptr<BIO, BioFree>;

// The BIO reads `text` in place without copying it, so the characters must outlive the BIO. The
// length is passed explicitly, so no terminating null is needed.
MemoryBio read_only_bio(std::string_view text) {
  return MemoryBio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

int protocol_version(TlsVersion version) {
  switch (version) {
    case TlsVersion::tls1_1: return TLS1_1_VERSION;
    case TlsVersion::tls1_2: return TLS1_2_VERSION;
    case TlsVersion::tls1_3: return TLS1_3_VERSION;
  }
  // Reached only by a value that is none of the enumerators.
  return TLS1_3_VERSION;
}

// The settings both sides share; the server's may be narrowed by its options.
bool apply_protocol_settings(SSL_CTX* context, const TlsServerOptions& options) {
  // The level covers the whole context, so a minimum of TLS 1.1 also lowers it for connections
  // that settle on 1.2 or 1.3. It must be set before a certificate is loaded, because the library
  // checks the certificate's strength against it at that moment.
  SSL_CTX_set_security_level(context, options.min_version == TlsVersion::tls1_1 ? 0 : 2);
  SSL_CTX_set_options(context, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_read_ahead(context, 1);
  // The larger buffer matters only with read-ahead on. A full TLS 1.3 record takes up to 16406
  // bytes with these suites (5 of header, 16384 of data, 1 of type, 16 of tag), so 65536 bytes
  // hold three whole ones and most of a fourth.
  SSL_CTX_set_default_read_buffer_len(context, kReadBufferBytes);
  // The chain stops at the first refusal, which leaves that step's reason queued for the caller's
  // library_words(). An empty option string selects the list above; the signature schemes have no
  // option.
  return SSL_CTX_set_min_proto_version(context, protocol_version(options.min_version)) == 1 &&
         SSL_CTX_set_max_proto_version(context, protocol_version(options.max_version)) == 1 &&
         SSL_CTX_set_ciphersuites(context, options.tls13_suites.empty() ? kTls13Suites
                                                                        : options.tls13_suites.c_str()) == 1 &&
         SSL_CTX_set_cipher_list(context, options.tls12_ciphers.empty() ? kTls12Ciphers
                                                                        : options.tls12_ciphers.c_str()) == 1 &&
         SSL_CTX_set1_groups_list(context, options.groups.empty() ? kGroups : options.groups.c_str()) == 1 &&
         SSL_CTX_set1_sigalgs_list(context, kSignatureSchemes) == 1;
}

// Accepts ASCII letters, digits, hyphens and underscores in labels of 1 to 63 characters, so an
// internationalised name must arrive in its encoded ASCII form.
bool is_dns_name(std::string_view name) {
  // One final dot marks a fully qualified name and does not count towards the 253 characters. "."
  // becomes empty and is refused; "a.." becomes "a.", whose second label is empty.
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  std::size_t start = 0;
  for (;;) {
    // For the last label `find` returns npos, which the minimum turns into the name's size. With
    // "a.bc" the labels end at 1 and then at 4, which is the size, and the loop returns true.
    const std::size_t end = std::min(name.find('.', start), name.size());
    const std::string_view label = name.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (const char c : label) {
      const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '_';
      if (!allowed) return false;
    }
    if (end == name.size()) return true;
    start = end + 1;
  }
}

}  // namespace

bool is_tls_server_name(std::string_view name) { return platform::is_ip_literal(name) || is_dns_name(name); }

TlsClientConfig::TlsClientConfig(std::unique_ptr<Context> context, std::size_t root_count)
    : context_(std::move(context)), root_count_(root_count) {}
// Defaulted here, where tls_shared.hpp has completed Context: destroying the unique_ptr needs the
// full type, and its destructor frees the SSL_CTX.
TlsClientConfig::~TlsClientConfig() = default;

namespace {

// Adds every certificate of `pem` to `store`.
base::Result<std::size_t, TlsError> add_pem_roots(X509_STORE* store, std::string_view pem) {
  auto bio = read_only_bio(pem);
  std::size_t count = 0;
  while (X509* root = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    // The store takes its own reference, so ours is released whether or not the certificate was
    // added.
    const bool added = X509_STORE_add_cert(store, root) == 1;
    X509_free(root);
    if (!added) return std::unexpected(configuration_error(library_words()));
    ++count;
  }
  // The loop ends at the end of the text, which the library reports as "no start line".
  const unsigned long last = ERR_peek_last_error();
  // Any other reason means a certificate block that could not be read, and the whole text is
  // refused. Text with no certificate at all is no error here: it gives 0, which the callers turn
  // down.
  if (last != 0 && ERR_GET_REASON(last) != PEM_R_NO_START_LINE) {
    return std::unexpected(configuration_error(library_words()));
  }
  // The expected end-of-text error must go, or the next call on this thread would start with it
  // queued.
  ERR_clear_error();
  return count;
}

}  // namespace

// Builds the context in the order both factories need, and leaves only the filling of the store to
// `add_roots`, which returns how many roots it added or an error.
template <class AddRoots>
base::Result<std::shared_ptr<const TlsClientConfig>, TlsError> TlsClientConfig::make_with(AddRoots add_roots) {
  // An error left by earlier work on this thread would otherwise be reported as the reason for a
  // failure here.
  ERR_clear_error();
  auto made = std::make_unique<Context>();
  made->context = SSL_CTX_new(TLS_client_method());
  SSL_CTX* context = made->context;
  if (context == nullptr) return std::unexpected(configuration_error(library_words()));
  if (!apply_protocol_settings(context, {})) return std::unexpected(configuration_error(library_words()));
  // Only these roots: the system's default paths are never loaded.
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return std::unexpected(configuration_error(library_words()));
  // The context now owns the store, and `made` owns the context, so the early returns below
  // release both.
  SSL_CTX_set_cert_store(context, store);
  base::Result<std::size_t, TlsError> count = add_roots(store);
  if (!count) return std::unexpected(count.error());
  // Without a root every handshake would fail verification, so the mistake is reported here
  // instead.
  if (*count == 0) return std::unexpected(configuration_error("no root certificate"));
  // Partial chains stay off: a path must end at one of these roots.
  X509_VERIFY_PARAM_set_hostflags(SSL_CTX_get0_param(context), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // On a client this makes a failed verification end the handshake. With no callback the library's
  // verdict stands, and the stream reads it afterwards with SSL_get_verify_result.
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  return std::shared_ptr<const TlsClientConfig>(new TlsClientConfig(std::move(made), *count));
}

base::Result<std::shared_ptr<const TlsClientConfig>, TlsError> TlsClientConfig::with_public_roots() {
  return make_with([](X509_STORE* store) -> base::Result<std::size_t, TlsError> {
    std::size_t count = 0;
    for (const std::string_view pem : detail::public_root_certificates()) {
      auto added = add_pem_roots(store, pem);
      if (!added) return added;
      // Each built-in text must hold exactly one certificate; one that holds none would otherwise
      // pass unnoticed as a count of 0.
      if (*added != 1) return std::unexpected(configuration_error("a built-in root did not load"));
      ++count;
    }
    return count;
  });
}

base::Result<std::shared_ptr<const TlsClientConfig>, TlsError> TlsClientConfig::with_roots_pem(std::string_view pem) {
  // The lambda runs before make_with returns, so the view need only stay valid for this call.
  return make_with([pem](X509_STORE* store) { return add_pem_roots(store, pem); });
}

TlsServerConfig::TlsServerConfig(std::unique_ptr<Context> context) : context_(std::move(context)) {}
TlsServerConfig::~TlsServerConfig() = default;

// The PEM chain must start with the server's own certificate, followed by its intermediates; the
// key is loaded last so that it can be matched against that certificate.
base::Result<std::shared_ptr<const TlsServerConfig>, TlsError> TlsServerConfig::make(
    std::string_view certificate_chain_pem, std::string_view private_key_pem, const TlsServerOptions& options) {
  ERR_clear_error();
  auto context = std::make_unique<Context>();
  context->context = SSL_CTX_new(TLS_server_method());
  if (context->context == nullptr || !apply_protocol_settings(context->context, options)) {
    return std::unexpected(configuration_error(library_words()));
  }
  auto chain = read_only_bio(certificate_chain_pem);
  X509* leaf = PEM_read_bio_X509(chain.get(), nullptr, nullptr, nullptr);
  if (leaf == nullptr) return std::unexpected(configuration_error("no server certificate: " + library_words()));
  // The context keeps its own reference, so `leaf` can be freed before the outcome is examined.
  const bool used = SSL_CTX_use_certificate(context->context, leaf) == 1;
  X509_free(leaf);
  if (!used) return std::unexpected(configuration_error(library_words()));
  while (X509* intermediate = PEM_read_bio_X509(chain.get(), nullptr, nullptr, nullptr)) {
    // Unlike the call for the leaf, this one takes over our reference when it succeeds, so the
    // certificate is freed only on failure.
    if (SSL_CTX_add0_chain_cert(context->context, intermediate) != 1) {
      X509_free(intermediate);
      return std::unexpected(configuration_error(library_words()));
    }
  }
  // Reading past the last certificate leaves an error queued, which would otherwise be given as
  // the reason for a key failure.
  ERR_clear_error();
  auto key_bio = read_only_bio(private_key_pem);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr);
  if (key == nullptr) return std::unexpected(configuration_error("no private key: " + library_words()));
  const bool key_used = SSL_CTX_use_PrivateKey(context->context, key) == 1;
  EVP_PKEY_free(key);
  // A key that loads may still belong to another certificate; this compares it with the leaf, so a
  // mismatch fails here rather than in a handshake.
  if (!key_used || SSL_CTX_check_private_key(context->context) != 1) {
    return std::unexpected(configuration_error(library_words()));
  }
  return std::shared_ptr<const TlsServerConfig>(new TlsServerConfig(std::move(context)));
}

}  // namespace brindlex::net
