// Whatever a browser or another local program sends as a request head: a parsed head, never a fault.
// Every header is a lower-cased name (no ASCII capitals) with a value trimmed of blanks, each line
// splits the same way alone as within the head, and the parse is valid UTF-8 however broken the input.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "brindlex/base/text.hpp"
#include "brindlex/plugin_host/audition/http_server.hpp"
#include "brindlex/test_support/fuzz_seeds.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using brindlex::test_support::fuzz_seed_of;
  brindlex::test_support::write_fuzz_seeds(
      "audition-http-head",
      {fuzz_seed_of("GET /status HTTP/1.1\r\nHost: 127.0.0.1:4000\r\nAuthorization: Bearer abc\r\n\r\n"),
       fuzz_seed_of("POST /command HTTP/1.1\r\nOrigin: http://127.0.0.1:4000\r\nContent-Length: 2\r\n\r\n"),
       fuzz_seed_of("GET\t/\r\nX: a:b:c\r\n: \r\nnocolon\r\n\r\n")});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brindlex::plugin_host::audition;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const AuditionHttpHead head = audition_http_head_parse(text);
  check(brindlex::base::is_valid_utf8(head.method) && brindlex::base::is_valid_utf8(head.target));
  for (const AuditionHttpHeader& header : head.headers) {
    for (const char c : header.name) check(c < 'A' || c > 'Z');
    check(brindlex::base::trim_white_space(header.value) == header.value);
    check(brindlex::base::is_valid_utf8(header.value));
    const std::string line = header.name + ":" + header.value;
    const auto again = audition_http_header_split(line);
    check(again.has_value() && again->name == header.name && again->value == header.value);
  }
  return 0;
}
