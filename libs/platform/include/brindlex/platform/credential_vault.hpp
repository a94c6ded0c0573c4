#pragma once
// The user's credential vault: secrets kept by the desktop's Secret Service, each under a service
// and an account name. A secret is never part of an error text, and copies of it that this library
// hands out are wiped when they go.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brindlex/base/error.hpp"

namespace brindlex::platform {

// Bytes of a secret, overwritten with zeros when destroyed. Movable, never copied.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::span<const std::uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}
  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() { wipe(); }

  [[nodiscard]] std::span<const std::uint8_t> bytes() const { return bytes_; }
  [[nodiscard]] std::string_view text() const {
    return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()};
  }
  void wipe() noexcept;

 private:
  std::vector<std::uint8_t> bytes_;
};

// Overwrites bytes with zeros in a way the compiler keeps, for secrets held elsewhere.
void wipe_bytes(std::span<std::uint8_t> bytes) noexcept;

struct VaultEntryName {
  std::string service;
  std::string account;
};

struct VaultError {
  enum class Kind : std::uint8_t {
    no_service,  // no session bus, or no Secret Service on it
    locked,      // the vault is locked and could not be opened without the user
    refused,     // the service refused the request
  };
  Kind kind = Kind::refused;
  std::string detail;  // the service's own words; never a secret

  // "no Secret Service is running (<detail>)", "the credential vault is locked (<detail>)",
  // "the credential vault refused: <detail>"
  [[nodiscard]] std::string text() const;
};

// Stores `secret` under the name, replacing what was there; `label` is what a keyring manager shows.
base::Result<void, VaultError> vault_store(const VaultEntryName& name, std::string_view label,
                                           std::span<const std::uint8_t> secret);
// The secret stored under the name, or nothing when there is none.
base::Result<std::optional<SecretBytes>, VaultError> vault_read(const VaultEntryName& name);
// Removes what is stored under the name: whether anything was.
base::Result<bool, VaultError> vault_delete(const VaultEntryName& name);

// An entry named by one attribute, "target", as keyring tools address it ("secret-tool lookup target
// <name>"); the same operations.
struct VaultTarget {
  std::string target;
};
base::Result<void, VaultError> vault_store(const VaultTarget& name, std::string_view label,
                                           std::span<const std::uint8_t> secret);
base::Result<std::optional<SecretBytes>, VaultError> vault_read(const VaultTarget& name);
base::Result<bool, VaultError> vault_delete(const VaultTarget& name);

}  // namespace brindlex::platform
