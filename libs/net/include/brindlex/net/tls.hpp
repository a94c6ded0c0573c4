#pragma once
// TLS over a TcpStream: the client that "wss" URLs and the relay connection use, and a server for
// tests and local fixtures.
//
// The client always verifies: the certificate path must lead to one of the configuration's roots,
// and the certificate must name the server (a DNS name, or an IP address literal). There is no way
// to switch verification off; a test trusts a root it made itself. Its protocol settings are fixed:
// TLS 1.3 preferred and TLS 1.2 at least; the suites TLS_AES_256_GCM_SHA384,
// TLS_AES_128_GCM_SHA256, TLS_CHACHA20_POLY1305_SHA256 and, under TLS 1.2, ECDHE with ECDSA or RSA
// and AES-GCM or ChaCha20-Poly1305; the groups X25519, P-256, P-384; ECDSA, Ed25519 and RSA (PSS and
// PKCS#1) signatures with SHA-2; server name indication for DNS names; no client certificate and
// no application-protocol negotiation.
//
// Every read and write goes through the TcpStream underneath (socket()), so its mode, time-outs,
// deadline, stop signal and read wake hold as they do for plain TCP. A write encrypts the caller's
// bytes and hands the records to the socket; what the socket does not take at once waits in the
// stream and leaves with the next write or flush, so a write that returned a count may still leave
// records behind (pending_record_bytes()). Once they pass kPendingRecordLimit a write takes nothing
// and fails as would_block (or as the socket's own time-out or stop). flush() pushes them out and
// reports every failure, would_block included; in non-blocking mode a read pushes them too, so that
// an owner that only reads for a while never leaves its last message unsent.
//
// Reads: 0 after the peer's close_notify; unexpected_end when the TCP connection ends without it;
// invalid_data, with the TLS library's words, for a broken record or alert. shutdown_write() sends
// our close_notify, then ends the TCP sending side (after a would_block, call it again to finish).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "brindlex/base/error.hpp"
#include "brindlex/net/byte_stream.hpp"
#include "brindlex/net/net_error.hpp"
#include "brindlex/net/tcp.hpp"

namespace brindlex::net {

struct TlsError {
  enum class Kind : std::uint8_t {
    configuration,              // the roots, certificate, key or settings could not be used
    server_name,                // neither a DNS name nor an IP address literal
    io,                         // the socket failed, timed out, was stopped or ended (see `net`)
    protocol,                   // no TLS from the peer, an alert, no common version, suite or group
    certificate_expired,        // a certificate of the path is past its validity
    certificate_not_yet_valid,  // a certificate of the path is not valid yet
    host_mismatch,              // the certificate does not name the server
    unknown_issuer,             // the path leads to none of the trusted roots
    certificate_rejected,       // any other failed verification (purpose, signature, constraints)
  };
  Kind kind = Kind::protocol;
  // The failure as an I/O error: the socket's own for io; invalid_data with the TLS library's
  // words ("certificate verify failed: certificate has expired") for protocol and certificate
  // failures; invalid_input for configuration and server names.
  NetError net;

  [[nodiscard]] std::string text() const { return net.text(); }
};

// Whether `name` can be a TLS server name: an IP address literal, or a DNS name of at most 253
// characters whose dot-separated labels have 1 to 63 letters, digits, hyphens or underscores and
// neither begin nor end with a hyphen (one final dot is allowed).
[[nodiscard]] bool is_tls_server_name(std::string_view name);

// The client's settings and roots, immutable once made; one serves any number of connections.
class TlsClientConfig {
 public:
  // The built-in public web roots (Debian's ca-certificates, compiled into the program). The
  // system's store is never read.
  static base::Result<std::shared_ptr<const TlsClientConfig>, TlsError> with_public_roots();
  // Only the root certificates in `pem` (one or more, for a test's or a fixture's own root).
  static base::Result<std::shared_ptr<const TlsClientConfig>, TlsError> with_roots_pem(std::string_view pem);

  ~TlsClientConfig();
  TlsClientConfig(const TlsClientConfig&) = delete;
  TlsClientConfig& operator=(const TlsClientConfig&) = delete;

  [[nodiscard]] std::size_t root_count() const { return root_count_; }

 private:
  friend class TlsStream;
  struct Context;
  TlsClientConfig(std::unique_ptr<Context> context, std::size_t root_count);
  // The fixed settings, trusting exactly the roots that `add_roots` puts into the store.
  template <class AddRoots>
  static base::Result<std::shared_ptr<const TlsClientConfig>, TlsError> make_with(AddRoots add_roots);
  std::unique_ptr<Context> context_;
  std::size_t root_count_ = 0;
};

enum class TlsVersion : std::uint8_t { tls1_1, tls1_2, tls1_3 };

// For test servers only: what a fixture offers, so that tests can reach every path of the client.
struct TlsServerOptions {
  TlsVersion min_version = TlsVersion::tls1_2;  // tls1_1 only for a server that the client must refuse
  TlsVersion max_version = TlsVersion::tls1_3;
  // In the TLS library's own syntax; empty: the client's own lists.
  std::string tls12_ciphers;  // "ECDHE-RSA-AES128-GCM-SHA256:..."
  std::string tls13_suites;   // "TLS_AES_128_GCM_SHA256:..."
  std::string groups;         // "X25519:P-256"
};

class TlsServerConfig {
 public:
  // The server's certificate (followed by any intermediates) and its private key, as PEM.
  static base::Result<std::shared_ptr<const TlsServerConfig>, TlsError> make(std::string_view certificate_chain_pem,
                                                                             std::string_view private_key_pem,
                                                                             const TlsServerOptions& options = {});
  ~TlsServerConfig();
  TlsServerConfig(const TlsServerConfig&) = delete;
  TlsServerConfig& operator=(const TlsServerConfig&) = delete;

 private:
  friend class TlsStream;
  struct Context;
  explicit TlsServerConfig(std::unique_ptr<Context> context);
  std::unique_ptr<Context> context_;
};

struct TlsConnectOptions {
  std::string server_name;  // verified against the certificate; sent as SNI when it is a DNS name
  std::shared_ptr<const TlsClientConfig> config;  // nullptr: the built-in public roots
  // Bounds the whole handshake, however the peer spreads its bytes, on top of the socket's own
  // time-outs; nullopt: only those.
  Timeout handshake_timeout = std::chrono::milliseconds(10000);
};

// What a handshake agreed on.
struct TlsSession {
  std::string version;       // "TLSv1.3", "TLSv1.2"
  std::string cipher_suite;  // the standard name, "TLS_AES_256_GCM_SHA384"
  std::string group;         // the key exchange group, "x25519", "secp256r1", "secp384r1"
};

class TlsStream final : public ByteStream {
 public:
  // Records that may wait for the socket before writes stop taking bytes.
  static constexpr std::size_t kPendingRecordLimit = 64 * 1024;

  // Runs the client handshake over `socket` (in blocking mode for its duration, under the socket's
  // time-outs, deadline and stop signal); the socket's mode is restored afterwards.
  static base::Result<TlsStream, TlsError> connect(TcpStream socket, const TlsConnectOptions& options);
  // Runs the server handshake likewise.
  static base::Result<TlsStream, TlsError> accept(TcpStream socket, const TlsServerConfig& config,
                                                  Timeout handshake_timeout = std::chrono::milliseconds(10000));

  TlsStream(TlsStream&&) noexcept;
  TlsStream& operator=(TlsStream&&) noexcept;
  ~TlsStream() override;

  base::Result<std::size_t, NetError> read(std::span<std::uint8_t> into) override;
  base::Result<std::size_t, NetError> read_two(std::span<std::uint8_t> first, std::span<std::uint8_t> second) override;
  base::Result<std::size_t, NetError> write(std::span<const std::uint8_t> bytes) override;
  base::Result<std::size_t, NetError> write_two(std::span<const std::uint8_t> first,
                                                std::span<const std::uint8_t> second) override;
  base::Result<void, NetError> flush() override;
  base::Result<void, NetError> shutdown_write() override;
  TcpStream& socket() override;

  [[nodiscard]] TlsSession session() const;
  [[nodiscard]] std::size_t pending_record_bytes() const;

  struct State;  // the TLS library's connection and the records that wait for the socket

 private:
  explicit TlsStream(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace brindlex::net
