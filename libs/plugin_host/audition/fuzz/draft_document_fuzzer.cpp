// Any bytes as a draft document: a header or a decode error, never a fault; a header read back
// from its own text is the same header.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "brindlex/plugin_host/audition/draft_document.hpp"
#include "brindlex/test_support/fuzz_seeds.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using brindlex::test_support::fuzz_seed_of;
  brindlex::test_support::write_fuzz_seeds(
      "draft-document",
      {fuzz_seed_of(R"({"schema":1,"name":"Pad","phrase":null})"),
       fuzz_seed_of(R"({"schema":1,"name":"x","phrase":{"schema":1,"length":4.0,"tempo":120.0,"numerator":4,)"
                    R"("denominator":4,"events":[{"beat":0.0,"size":3,"data":[144,60,100]}],"tempos":[]}})")});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brindlex::plugin_host::audition;
  auto header = draft_header_from_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!header) {
    check(!header.error().text().empty());
    return 0;
  }
  // Floats that are not finite cannot come out of JSON text, so the round trip always holds.
  auto again = draft_header_from_json(draft_header_to_json(*header));
  check(again.has_value() && draft_header_to_json(*again) == draft_header_to_json(*header));
  return 0;
}
