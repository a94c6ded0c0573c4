// Arbitrary bytes as a credential request, and as a stored record. No input may crash the reader or
// overrun its workspace, and whatever it reads must read back the same from its canonical form.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "brindlex/credential_store/credential_store.hpp"

namespace {

using namespace brindlex::credential_store;

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) < 0x20) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\u00";
      out += kHex[static_cast<unsigned char>(c) >> 4];
      out += kHex[c & 0xF];
      continue;
    }
    out += c;
  }
  return out + "\"";
}

void check(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  SecretWorkspace workspace;
  if (const auto request = parse_request(text, workspace)) {
    static constexpr const char* kActions[] = {"read", "write", "delete"};
    // The action's number indexes kActions, so that table must keep the order of the Action
    // enumerators.
    std::string canonical = std::string("[\"") + kActions[static_cast<int>(request->action)] + "\"," +
                            quoted(request->service_key);
    if (request->device) {
      canonical += ",[\"" + request->device->device_id.to_string() + "\"," + quoted(request->device->credential) + "]";
    }
    canonical += "]";
    // The second parse gets a block of its own, so what the first one took cannot make it run out
    // of room.
    SecretWorkspace again_workspace;
    const auto again = parse_request(canonical, again_workspace);
    check(again.has_value() && again->action == request->action && again->service_key == request->service_key);
    check(again->device.has_value() == request->device.has_value());
    if (again->device) {
      check(again->device->device_id == request->device->device_id &&
            again->device->credential == request->device->credential);
      if (device_is_valid(*again->device)) {
        const auto record = write_device_record(*again->device, again_workspace);
        // 13 bytes up to the identifier, 36 of identifier, 16 between, 64 of credential and 2 to
        // close make 131.
        check(record.size() == 131);
        const auto stored = parse_device(record, again_workspace);
        check(stored && stored->device_id == again->device->device_id && stored->credential == again->device->credential);
      }
    }
  }
  // Zeroes the texts the request's views point at and gives parse_device the full capacity again.
  workspace.wipe();
  (void)parse_device(text, workspace);
  return 0;
}
