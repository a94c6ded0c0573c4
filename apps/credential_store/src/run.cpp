/*
 * Carries out one credential request from standard input to reply line. The input is read into the
 * workspace, parsed and wiped; then the chosen operation checks the key, builds the entry's target
 * and calls the vault. Operations report failure as an empty reply, which becomes the single
 * failure line and status 2, so a caller cannot tell causes apart. Texts passed between the steps
 * are views into the one workspace, or constants, so the workspace may be wiped only after the
 * reply has been written.
 */
#include <cstring>
#include <string>

#include "brindlex/credential_store/credential_store.hpp"
#include "brindlex/platform/credential_vault.hpp"

namespace brindlex::credential_store {

namespace {

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

void wipe(std::span<char> bytes) { platform::wipe_bytes({reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()}); }

// Copies the parts one after another into the workspace; empty when it is full.
std::string_view assemble(SecretWorkspace& workspace, std::initializer_list<std::string_view> parts) {
  std::size_t size = 0;
  for (auto part : parts) size += part.size();
  std::span<char> out = workspace.take(size);
  // An empty result means failure to the callers, so nothing to copy is treated like no room.
  if (out.size() != size || size == 0) return {};
  std::size_t at = 0;
  for (auto part : parts) {
    std::memcpy(out.data() + at, part.data(), part.size());
    at += part.size();
  }
  return {out.data(), size};
}

// The entry's name: not a secret, but kept with the rest so that nothing is allocated for it.
std::string_view target_of(std::string_view service_key, SecretWorkspace& workspace) {
  return assemble(workspace, {kTargetPrefix, service_key});
}

constexpr std::string_view kDone = "{\"ok\":true}\n";
constexpr std::string_view kAbsent = "{\"device\":null}\n";

// The reply, or empty on any failure.
std::string_view read_credential(std::string_view service_key, DeviceVault& vault, SecretWorkspace& workspace) {
  // The key goes into the target as it stands, so its form is checked before the vault is asked.
  if (!is_hex_key(service_key)) return {};
  const auto target = target_of(service_key, workspace);
  if (target.empty()) return {};
  auto stored = vault.read(target);
  // Two different misses: a vault that could not be read is a failure, while a vault without the
  // entry is a good answer, the null device.
  if (!stored) return {};
  if (!stored->has_value()) return kAbsent;
  const auto record = (*stored)->text();
  if (record.empty() || record.size() > kMaxRecordBytes) return {};
  const auto device = parse_device(record, workspace);
  // Other clients can write to the vault, so a stored record is checked as strictly as a request.
  // A bad one fails the read and is left where it is.
  if (!device || !device_is_valid(*device)) return {};
  // Members in ascending order of their names: "credential" before "deviceId".
  const auto id = device->device_id.text();
  return assemble(workspace, {R"({"device":{"credential":")", device->credential, R"(","deviceId":")",
                              std::string_view(id.data(), id.size()), "\"}}\n"});
}

std::string_view write_credential(std::string_view service_key, const Device& device, DeviceVault& vault,
                                  SecretWorkspace& workspace) {
  // Checked before anything is stored; write_device_record relies on a valid credential.
  if (!device_is_valid(device) || !is_hex_key(service_key)) return {};
  const auto target = target_of(service_key, workspace);
  if (target.empty()) return {};
  const std::size_t mark = workspace.used();
  const auto record = write_device_record(device, workspace);
  if (record.empty()) return {};
  const auto written = vault.write(target, kEntryLabel, bytes_of(record));
  // The vault has its own copy now (or none): ours goes at once, whatever it answered.
  workspace.release_to(mark);
  return written ? kDone : std::string_view{};
}

std::string_view delete_credential(std::string_view service_key, DeviceVault& vault, SecretWorkspace& workspace) {
  if (!is_hex_key(service_key)) return {};
  const auto target = target_of(service_key, workspace);
  if (target.empty()) return {};
  // Tests only whether the call succeeded and not the bool it carries, so deleting an absent entry
  // also replies ok.
  return vault.remove(target) ? kDone : std::string_view{};
}

bool run(int argument_count, StandardStreams& streams, DeviceVault& vault, SecretWorkspace& workspace) {
  // The program name is the one argument allowed.
  if (argument_count != 1) return false;
  // One byte past the limit tells a request that is too long; the rest of the input is never read.
  std::span<char> input = workspace.take(kMaxRequestBytes + 1);
  if (input.empty()) return false;
  std::size_t taken = 0;
  // A pipe may deliver the request in pieces, so reading goes on until the end of input or a full
  // buffer.
  while (taken < input.size()) {
    const auto count = streams.read_input(input.subspan(taken));
    if (!count) return false;
    if (*count == 0) break;
    taken += *count;
  }
  if (taken > kMaxRequestBytes) return false;
  // Parsing decodes into other parts of the workspace, which is why the input can be wiped while
  // the request stays usable.
  const auto request = parse_request({input.data(), taken}, workspace);
  // From here on only the parsed request is used.
  wipe(input);
  if (!request) return false;

  std::string_view reply;
  switch (request->action) {
    case Action::read: reply = read_credential(request->service_key, vault, workspace); break;
    // The device is there: parse_request refuses a write without one.
    case Action::write: reply = write_credential(request->service_key, *request->device, vault, workspace); break;
    case Action::remove: reply = delete_credential(request->service_key, vault, workspace); break;
  }
  if (reply.empty()) return false;
  return streams.write_output(reply);
}

}  // namespace

// The wipe comes after the reply has gone out and before the failure line is written, on success
// and failure alike. A reply that could not be written whole also counts as failure.
int credential_store_run(int argument_count, StandardStreams& streams, DeviceVault& vault, SecretWorkspace& workspace) {
  const bool done = run(argument_count, streams, vault, workspace);
  workspace.wipe();
  if (done) return 0;
  streams.write_error(kFailureLine);
  return kFailureStatus;
}

base::Result<std::optional<platform::SecretBytes>, platform::VaultError> PlatformDeviceVault::read(
    std::string_view target) {
  return platform::vault_read(platform::VaultTarget{std::string(target)});
}

base::Result<void, platform::VaultError> PlatformDeviceVault::write(std::string_view target, std::string_view label,
                                                                    std::span<const std::uint8_t> record) {
  return platform::vault_store(platform::VaultTarget{std::string(target)}, label, record);
}

base::Result<bool, platform::VaultError> PlatformDeviceVault::remove(std::string_view target) {
  return platform::vault_delete(platform::VaultTarget{std::string(target)});
}

}  // namespace brindlex::credential_store
