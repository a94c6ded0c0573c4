#pragma once
// Certificates for TLS tests and local fixtures: a root authority made on the spot and server
// certificates it issues, with the names, validity and key kinds a test asks for. Everything is
// PEM text, ready for TlsClientConfig::with_roots_pem, TlsServerConfig::make or a Node.js peer.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace brindlex::net_testing {

enum class KeyKind : std::uint8_t { ec_p256, ec_p384, rsa_2048, ed25519 };

struct CertificateRequest {
  std::string common_name = "brindlex test server";
  std::vector<std::string> dns_names;     // subjectAltName DNS entries
  std::vector<std::string> ip_addresses;  // subjectAltName IP entries ("127.0.0.1", "::1")
  // Validity, relative to now: the defaults make a certificate that is valid for a day.
  std::chrono::seconds valid_from = -std::chrono::hours(1);
  std::chrono::seconds valid_until = std::chrono::hours(24);
  KeyKind key = KeyKind::ec_p256;
};

struct IssuedCertificate {
  std::string certificate_pem;  // the server's certificate alone (the root is the trust anchor)
  std::string private_key_pem;  // PKCS#8
};

class TestAuthority {
 public:
  // A self-signed root with this common name, valid from an hour ago for ten years.
  static std::expected<TestAuthority, std::string> make(const std::string& common_name,
                                                        KeyKind key = KeyKind::ec_p256);

  TestAuthority(TestAuthority&&) noexcept;
  TestAuthority& operator=(TestAuthority&&) noexcept;
  ~TestAuthority();

  [[nodiscard]] const std::string& root_pem() const { return root_pem_; }
  // A server certificate signed by this root (serverAuth, not a CA).
  [[nodiscard]] std::expected<IssuedCertificate, std::string> issue(const CertificateRequest& request) const;

 private:
  struct Keys;
  TestAuthority(std::unique_ptr<Keys> keys, std::string root_pem);
  std::unique_ptr<Keys> keys_;
  std::string root_pem_;
};

}  // namespace brindlex::net_testing
