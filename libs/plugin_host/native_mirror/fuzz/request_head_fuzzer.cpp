// Arbitrary bytes as what the mirror server peeks of a request: the head scan and the Host check
// must not crash, a complete head must end at the first CR LF CR LF within the bound, and a Host
// that is accepted must stand in the head.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "brindlex/plugin_host/native_mirror/mirror_server.hpp"
#include "brindlex/test_support/fuzz_seeds.hpp"

// Heads as a browser sends them to the listener the check names: a page, the media upgrade, the
// Host written in other cases and blanks, and heads whose first Host line is another's.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using brindlex::test_support::fuzz_seed_of;
  brindlex::test_support::write_fuzz_seeds(
      "mirror-request-head",
      {fuzz_seed_of("GET / HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64)\r\n"
                    "Accept: text/html,application/xhtml+xml\r\nAccept-Encoding: gzip, deflate\r\n"
                    "Connection: keep-alive\r\n\r\n"),
       fuzz_seed_of("GET /media HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                    "Origin: http://127.0.0.1:8080\r\nSec-WebSocket-Version: 13\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"),
       fuzz_seed_of("GET /mirror.js HTTP/1.1\r\nhOsT:\t 127.0.0.1:8080  \r\n\r\n"),
       fuzz_seed_of("GET /listen/ HTTP/1.1\nHost: 127.0.0.1:8080\n\n"),
       fuzz_seed_of("GET / HTTP/1.1\r\nHost : 127.0.0.1:8080\r\nX-Host: 127.0.0.1:8080\r\n\r\n"),
       fuzz_seed_of("GET / HTTP/1.1\r\nHost: 127.0.0.2:8080\r\nHost: 127.0.0.1:8080\r\n\r\n"),
       fuzz_seed_of("GET / HTTP/1.1\r\nHost: localhost:8080\r\n\r\nGET / HTTP/1.1\r\n")});
  return 0;
}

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
