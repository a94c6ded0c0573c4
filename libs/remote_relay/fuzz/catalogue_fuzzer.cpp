// Arbitrary chunk lists as the local side's catalogue. The input is a list of records, each a tag
// byte, a two-byte little-endian length and that many bytes: the first record is the label; of the
// others an even tag gives a chunk as text, an odd tag raw bytes that are sent as their lower-case
// hex (so the fuzzer can reach the manifest decoder). No input may crash the assembly, and whatever
// assembles must be a catalogue whose pages hold exactly its descriptors, in order, within bounds.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "brindlex/base/hex.hpp"
#include "brindlex/remote_relay/catalogue.hpp"
#include "brindlex/test_support/fuzz_seeds.hpp"
#include "../tests/catalogue_fixture.hpp"

namespace {

using namespace brindlex;
using namespace brindlex::remote_relay;

void check(bool holds) {
  if (!holds) std::abort();
}

void check_catalogue(const ParameterCatalogue& catalogue) {
  const auto& descriptors = catalogue.manifest().parameters();
  check(descriptors.size() <= kMaxCatalogueDescriptors);
  std::uint32_t cursor = 0;
  for (const auto& page : catalogue.pages()) {
    check(page.cursor == cursor && page.total == descriptors.size() && page.revision == catalogue.revision());
    auto bytes = base::hex_decode(page.manifest);
    check(bytes.has_value() && bytes->size() <= kMaxCataloguePageBytes);
    auto manifest = protocol::protocol_decode_parameter_manifest(*bytes);
    check(manifest.has_value() && manifest->protocol_version() == catalogue.manifest().protocol_version());
    const std::uint32_t end = page.next.value_or(page.total);
    check(end > cursor && end - cursor <= kMaxCataloguePageDescriptors);
    auto entries = catalogue_page_entries(catalogue, catalogue.revision(), cursor);
    check(entries.has_value() && entries->size() == end - cursor);
    check(std::equal(entries->begin(), entries->end(), manifest->parameters().begin(), manifest->parameters().end()));
    auto served = catalogue_page(catalogue, catalogue.revision(), cursor);
    check(served.has_value() && *served == page);
    cursor = end;
  }
  check(cursor == descriptors.size());
  for (const auto& descriptor : descriptors) {
    check(descriptor.instance_id().uuid() == catalogue.identity().instance);
    check(catalogue_find_parameter(catalogue, descriptor.parameter_id().uuid()) == &descriptor);
  }
}

std::vector<std::uint8_t> record(std::uint8_t tag, std::string_view data) {
  std::vector<std::uint8_t> out{tag, static_cast<std::uint8_t>(data.size()), static_cast<std::uint8_t>(data.size() >> 8)};
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

std::vector<test_support::FuzzSeed> seeds() {
  using namespace catalogue_fixture;
  const auto raw = [](std::vector<protocol::ParameterDescriptor> list) {
    const auto bytes = protocol::protocol_encode_parameter_manifest(manifest(std::move(list)));
    return std::string(bytes.begin(), bytes.end());
  };
  std::vector<test_support::FuzzSeed> out;
  const auto add = [&](std::vector<std::vector<std::uint8_t>> records) {
    test_support::FuzzSeed seed;
    for (const auto& part : records) seed.insert(seed.end(), part.begin(), part.end());
    out.push_back(std::move(seed));
  };
  add({record(0, "Synth"), record(0, chunk({descriptor(1)}))});
  add({record(0, "Synth"), record(1, raw(descriptors(10, 8))), record(1, raw(descriptors(1, 9)))});
  add({record(0, "Synth"), record(1, raw(descriptors(1, 16, 700)))});
  add({record(0, "Synth"), record(1, raw(descriptors(1, 3))), record(1, raw(descriptors(3, 3)))});
  add({record(0, "Syn\tth"), record(0, chunk({descriptor(1)}))});
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  test_support::write_fuzz_seeds("catalogue", seeds());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string label;
  std::vector<std::string> chunks;
  bool first = true;
  std::size_t at = 0;
  while (at + 3 <= size) {
    const std::uint8_t tag = data[at];
    const std::size_t length = std::min<std::size_t>(data[at + 1] | data[at + 2] << 8, size - at - 3);
    const std::string_view bytes(reinterpret_cast<const char*>(data) + at + 3, length);
    at += 3 + length;
    if (first) {
      label = bytes;
      first = false;
    } else if (tag % 2 == 0) {
      chunks.emplace_back(bytes);
    } else {
      chunks.push_back(base::hex_encode({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}));
    }
  }
  auto catalogue = catalogue_from_chunks(catalogue_fixture::kIdentity, std::move(label), chunks);
  if (catalogue) check_catalogue(*catalogue);
  return 0;
}
