// Feeds arbitrary bytes to the reader. Whatever it accepts must re-encode to bytes that it reads
// back as the same value, and the writer's size must be what it writes.
#include <cstdint>
#include <cstdlib>

#include "../tests/sample_codec.hpp"

using brindlex::proto3::sample::Sample;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto decoded = brindlex::proto3::sample::decode({data, size});
  if (!decoded) {
    if (decoded.error().text().empty()) std::abort();
    return 0;
  }
  const auto encoded = brindlex::proto3::sample::encode(*decoded);
  std::vector<std::uint8_t> buffer(encoded.size());
  brindlex::proto3::Writer writer(buffer);
  brindlex::proto3::sample::encode_sample(writer, *decoded);
  if (!writer.complete() || buffer != encoded) std::abort();
  const auto again = brindlex::proto3::sample::decode(encoded);
  // NaN never equals itself: compare the bytes of a second encoding instead.
  if (!again || brindlex::proto3::sample::encode(*again) != encoded) std::abort();
  return 0;
}
