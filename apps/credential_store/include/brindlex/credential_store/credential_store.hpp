#pragma once
// brindlex-credential-store: one read, write or delete of a paired device's record in the user's
// credential vault per run. The request arrives on standard input, one reply line leaves on standard
// output, and every failure, whatever its cause, is the one failure line and status 2.
//
// The device's credential is a secret: every copy this program makes of the request, the record and
// the reply lives in one SecretWorkspace, which is wiped when the request has been parsed, when the
// record has been handed to the vault, and when the run ends.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "brindlex/base/error.hpp"
#include "brindlex/base/uuid.hpp"
#include "brindlex/platform/credential_vault.hpp"

namespace brindlex::credential_store {

inline constexpr std::size_t kMaxRequestBytes = 4096;
inline constexpr std::size_t kMaxRecordBytes = 1024;
inline constexpr std::size_t kHexKeyCharacters = 64;
inline constexpr std::string_view kFailureLine = "credential operation unavailable\n";
inline constexpr std::string_view kTargetPrefix = "Brindlex/service/v1/";
inline constexpr std::string_view kEntryLabel = "Brindlex paired device";
inline constexpr int kFailureStatus = 2;

// A fixed block of memory, allocated once and overwritten with zeros when wiped and when it goes:
// the only place the program keeps request bytes, decoded texts, the stored record and the reply.
class SecretWorkspace {
 public:
  static constexpr std::size_t kCapacity = 16384;
  SecretWorkspace();
  ~SecretWorkspace();
  SecretWorkspace(const SecretWorkspace&) = delete;
  SecretWorkspace& operator=(const SecretWorkspace&) = delete;

  // The next `size` bytes, or an empty span when the workspace is full.
  std::span<char> take(std::size_t size);
  // Gives back everything taken after `mark` (a value of used()), wiping it.
  void release_to(std::size_t mark);
  [[nodiscard]] std::size_t used() const { return used_; }
  // All of it, for the test that shows it zeroed.
  [[nodiscard]] std::span<const char> all() const { return {bytes_.data(), bytes_.size()}; }
  void wipe();

 private:
  std::vector<char> bytes_;
  std::size_t used_ = 0;
};

// 64 bytes, each 0-9 or a-f.
[[nodiscard]] bool is_hex_key(std::string_view text);

// The credential is a view into the workspace that parsed it.
struct Device {
  base::Uuid device_id;
  std::string_view credential;
};
[[nodiscard]] bool device_is_valid(const Device& device);

enum class Action : std::uint8_t { read, write, remove };

struct Request {
  Action action = Action::read;
  std::string_view service_key;  // a view into the workspace; checked by the operation
  std::optional<Device> device;  // write only
};

// One request, object or array form, strictly: nothing but JSON white space around it, no unknown,
// repeated or missing member. Decoded texts are written into `workspace`.
std::optional<Request> parse_request(std::string_view text, SecretWorkspace& workspace);
// One stored record in the same forms.
std::optional<Device> parse_device(std::string_view text, SecretWorkspace& workspace);
// The stored form, 131 bytes: {"deviceId":"<lower-case hyphenated>","credential":"<key>"}.
std::string_view write_device_record(const Device& device, SecretWorkspace& workspace);

// Where the records are kept. The program's is the platform's credential vault; tests script one.
class DeviceVault {
 public:
  virtual ~DeviceVault() = default;
  virtual base::Result<std::optional<platform::SecretBytes>, platform::VaultError> read(std::string_view target) = 0;
  virtual base::Result<void, platform::VaultError> write(std::string_view target, std::string_view label,
                                                         std::span<const std::uint8_t> record) = 0;
  // Whether there was an entry; none is not a failure.
  virtual base::Result<bool, platform::VaultError> remove(std::string_view target) = 0;
};

// The user's vault, through the platform: one entry per target, attribute "target".
class PlatformDeviceVault final : public DeviceVault {
 public:
  base::Result<std::optional<platform::SecretBytes>, platform::VaultError> read(std::string_view target) override;
  base::Result<void, platform::VaultError> write(std::string_view target, std::string_view label,
                                                 std::span<const std::uint8_t> record) override;
  base::Result<bool, platform::VaultError> remove(std::string_view target) override;
};

// The process's streams as the run sees them.
class StandardStreams {
 public:
  virtual ~StandardStreams() = default;
  // One read of standard input: the byte count, 0 at its end, nothing on a read error.
  virtual std::optional<std::size_t> read_input(std::span<char> into) = 0;
  // One write of the whole reply: whether it all went out.
  virtual bool write_output(std::string_view reply) = 0;
  virtual void write_error(std::string_view line) = 0;
};

// One run: the argument count (the program name included), the request on `streams`, the
// operation on `vault`, the reply. Returns the exit status, 0 or 2; the workspace is wiped.
int credential_store_run(int argument_count, StandardStreams& streams, DeviceVault& vault, SecretWorkspace& workspace);

}  // namespace brindlex::credential_store
