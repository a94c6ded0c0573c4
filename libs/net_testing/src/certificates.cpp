/*
 * Makes a self-signed root and then server certificates signed by it, all through build().
 * TestAuthority::make generates the root's key and passes no issuer; issue() generates a fresh key
 * for each certificate and passes the stored root and its key. Both results are turned into PEM
 * through memory BIOs. OpenSSL failures come back as text from openssl_failure, which also empties
 * the thread's error queue.
 */
#include "brindlex/net_testing/certificates.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace brindlex::net_testing {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateFree {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Certificate = std::unique_ptr<X509, CertificateFree>;

// Reports the oldest queued error, usually the root cause, and drops the rest so that a later
// failure does not pick up a stale one.
std::string openssl_failure(const char* what) {
  char text[256] = {};
  ERR_error_string_n(ERR_get_error(), text, sizeof text);
  ERR_clear_error();
  return std::string(what) + ": " + text;
}

// Null when OpenSSL cannot generate the key; callers test for it and report the queued error.
Key generate(KeyKind kind) {
  switch (kind) {
    case KeyKind::ec_p256: return Key(EVP_EC_gen("P-256"));
    case KeyKind::ec_p384: return Key(EVP_EC_gen("P-384"));
    case KeyKind::rsa_2048: return Key(EVP_RSA_gen(2048));
    case KeyKind::ed25519: return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  }
  return nullptr;
}

std::string pem_of(const std::unique_ptr<BIO, BioFree>& bio) {
  char* data = nullptr;
  // The pointer refers to the BIO's own buffer, which is not null-terminated, so the text is
  // copied out by size while the BIO still exists.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// Parses `value` in OpenSSL's configuration syntax, where a leading "critical," marks the
// extension critical. `issuer` matters for extensions that read from the signer, such as the
// authority key identifier.
bool add_extension(X509* certificate, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  if (extension == nullptr) return false;
  // X509_add_ext stores a copy, so the extension is freed here whether or not it was added; -1
  // appends it.
  const bool added = X509_add_ext(certificate, extension, -1) == 1;
  X509_EXTENSION_free(extension);
  return added;
}

// A certificate for `key` named `common_name`, signed by `issuer_key` (its own for a root).
std::expected<Certificate, std::string> build(EVP_PKEY* key, const std::string& common_name, X509* issuer,
                                              EVP_PKEY* issuer_key, std::chrono::seconds valid_from,
                                              std::chrono::seconds valid_until,
                                              const std::vector<std::pair<int, std::string>>& extensions) {
  Certificate certificate(X509_new());
  if (!certificate) return std::unexpected(openssl_failure("X509_new"));
  std::uint8_t serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return std::unexpected(openssl_failure("RAND_bytes"));
  // Clearing the top bit also keeps the encoded integer within 16 bytes: a first byte of 0xC3
  // becomes 0x43, while 0xC3 itself would need a zero byte in front.
  serial[0] &= 0x7F;  // a positive serial number
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  const bool serial_set = number != nullptr && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate.get()));
  BN_free(number);
  // Points into the certificate, which keeps ownership, so there is nothing to free.
  X509_NAME* name = X509_get_subject_name(certificate.get());
  // Version 2 is the encoded value for X.509 v3, which extensions require. The common name must be
  // added before the issuer name is set, because a root copies its own subject as issuer. Both
  // validity offsets are in seconds from now, so -3600 means an hour ago.
  if (!serial_set || X509_set_version(certificate.get(), 2) != 1 ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0) != 1 ||
      X509_set_issuer_name(certificate.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name) != 1 ||
      X509_gmtime_adj(X509_getm_notBefore(certificate.get()), static_cast<long>(valid_from.count())) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(certificate.get()), static_cast<long>(valid_until.count())) == nullptr ||
      X509_set_pubkey(certificate.get(), key) != 1) {
    return std::unexpected(openssl_failure("certificate fields"));
  }
  // A root acts as its own signer. The public key is already set at this point, and it has to be,
  // since the "hash" subject key identifier is computed from it.
  X509* signer = issuer != nullptr ? issuer : certificate.get();
  for (const auto& [nid, value] : extensions) {
    if (!add_extension(certificate.get(), signer, nid, value)) return std::unexpected(openssl_failure(value.c_str()));
  }
  // Ed25519 signs the message itself: no separate digest.
  const EVP_MD* digest = EVP_PKEY_get_id(issuer_key) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
  // Signing comes last because the signature covers all the fields and extensions above. The
  // digest follows the issuer's key, so an Ed25519 server key under a P-256 root is still signed
  // with SHA-256. The call returns the signature's size, hence 0 for failure.
  if (X509_sign(certificate.get(), issuer_key, digest) == 0) return std::unexpected(openssl_failure("X509_sign"));
  return certificate;
}

std::expected<std::string, std::string> certificate_pem(X509* certificate) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), certificate) != 1) return std::unexpected(openssl_failure("PEM"));
  return pem_of(bio);
}

}  // namespace

// Held behind a pointer so that the header needs no OpenSSL types; the constructor, moves and
// destructor are defined below this point, where the type is complete.
struct TestAuthority::Keys {
  Key key;
  Certificate root;
};

TestAuthority::TestAuthority(std::unique_ptr<Keys> keys, std::string root_pem)
    : keys_(std::move(keys)), root_pem_(std::move(root_pem)) {}
// A moved-from authority has a null keys_, so issue() must not be called on it.
TestAuthority::TestAuthority(TestAuthority&&) noexcept = default;
TestAuthority& TestAuthority::operator=(TestAuthority&&) noexcept = default;
TestAuthority::~TestAuthority() = default;

std::expected<TestAuthority, std::string> TestAuthority::make(const std::string& common_name, KeyKind kind) {
  auto keys = std::make_unique<Keys>();
  keys->key = generate(kind);
  if (!keys->key) return std::unexpected(openssl_failure("key generation"));
  // No issuer and the key itself as issuer key make this self-signed. The subject key identifier
  // is needed later: issue() asks for "keyid:always", which is taken from it.
  auto root = build(keys->key.get(), common_name, nullptr, keys->key.get(), -std::chrono::hours(1),
                    std::chrono::hours(24 * 3650),
                    {{NID_basic_constraints, "critical,CA:TRUE"},
                     {NID_key_usage, "critical,keyCertSign,cRLSign"},
                     {NID_subject_key_identifier, "hash"}});
  if (!root) return std::unexpected(root.error());
  keys->root = std::move(*root);
  auto pem = certificate_pem(keys->root.get());
  if (!pem) return std::unexpected(pem.error());
  return TestAuthority(std::move(keys), std::move(*pem));
}

std::expected<IssuedCertificate, std::string> TestAuthority::issue(const CertificateRequest& request) const {
  Key key = generate(request.key);
  if (!key) return std::unexpected(openssl_failure("key generation"));
  std::string names;
  for (const auto& dns : request.dns_names) names += (names.empty() ? "DNS:" : ",DNS:") + dns;
  for (const auto& ip : request.ip_addresses) names += (names.empty() ? "IP:" : ",IP:") + ip;
  // Only RSA keys get keyEncipherment, since they alone among these kinds can encrypt a key
  // directly; the others just sign.
  std::vector<std::pair<int, std::string>> extensions{
      {NID_basic_constraints, "critical,CA:FALSE"},
      {NID_key_usage, request.key == KeyKind::rsa_2048 ? "critical,digitalSignature,keyEncipherment"
                                                       : "critical,digitalSignature"},
      {NID_ext_key_usage, "serverAuth"},
      {NID_subject_key_identifier, "hash"},
      {NID_authority_key_identifier, "keyid:always"}};
  if (!names.empty()) extensions.emplace_back(NID_subject_alt_name, names);
  auto certificate = build(key.get(), request.common_name, keys_->root.get(), keys_->key.get(), request.valid_from,
                           request.valid_until, extensions);
  if (!certificate) return std::unexpected(certificate.error());
  IssuedCertificate issued;
  auto pem = certificate_pem(certificate->get());
  if (!pem) return std::unexpected(pem.error());
  issued.certificate_pem = std::move(*pem);
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  // The null cipher and password write the private key unencrypted, so it loads without a
  // passphrase.
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return std::unexpected(openssl_failure("PEM key"));
  }
  issued.private_key_pem = pem_of(bio);
  return issued;
}

}  // namespace brindlex::net_testing
