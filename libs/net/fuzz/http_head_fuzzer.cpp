// Feeds arbitrary heads to the request and response parsers: whatever they accept must be written
// back to a head that parses to the same fields.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "brindlex/net/http.hpp"

using namespace brindlex::net;

namespace {

bool same_headers(const HttpHeaders& left, const HttpHeaders& right) {
  if (left.size() != right.size()) return false;
  auto other = right.begin();
  for (const auto& header : left) {
    if (header.name != other->name || header.value != other->value) return false;
    ++other;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view head(reinterpret_cast<const char*>(data), size);
  if (const auto request = parse_request_head(head)) {
    const auto again = parse_request_head(serialize(*request));
    if (!again || again->method != request->method || again->target != request->target ||
        again->minor_version != request->minor_version || !same_headers(again->headers, request->headers)) {
      std::abort();
    }
  }
  if (const auto response = parse_response_head(head)) {
    const auto again = parse_response_head(serialize(*response));
    if (!again || again->status != response->status || again->reason != response->reason ||
        !same_headers(again->headers, response->headers)) {
      std::abort();
    }
  }
  return 0;
}
