// Arbitrary bytes as what the mirror server peeks of a request: the head scan and the Host check
// must not crash, a complete head must end at the first CR LF CR LF within the bound, and a Host
// that is accepted must stand in the head.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "brindlex/plugin_host/native_mirror/mirror_server.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace mirror = brindlex::plugin_host::native_mirror;
  const mirror::MirrorHeadScanResult scan = mirror::mirror_scan_request_head({data, size});
  if (scan.scan != mirror::MirrorHeadScan::complete) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (scan.head_bytes > size || scan.head_bytes >= mirror::kMirrorHeadPeekBytes ||
      text.find("\r\n\r\n") + 4 != scan.head_bytes) {
    std::abort();
  }
  const std::string_view head = text.substr(0, scan.head_bytes);
  constexpr std::string_view kHost = "127.0.0.1:8080";
  if (mirror::mirror_host_accepted(head, kHost) && head.find(kHost) == std::string_view::npos) std::abort();
  return 0;
}
