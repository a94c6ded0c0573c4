// Building the largest catalogue, 4,096 descriptors from 256 chunks of 16, beside its floor: hex
// decoding the same chunks and decoding each with the protocol model alone (goal: at most 2x). And
// answering a page request beside a plain copy of one page (goal: at most 1.5x).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "brindlex/base/hex.hpp"
#include "brindlex/remote_relay/catalogue.hpp"
#include "brindlex/test_support/benchmark_pairs.hpp"
#include "../tests/catalogue_fixture.hpp"

namespace brindlex::remote_relay {
namespace {

using namespace catalogue_fixture;

// Names of 24 bytes: a descriptor of an everyday parameter, about 90 encoded bytes.
const std::vector<std::string>& largest_chunks() {
  static const std::vector<std::string> list = chunks(256, 16, 24);
  return list;
}

void BM_CatalogueFromChunks(benchmark::State& state) {
  test_support::pin_current_thread(0);
  const auto& list = largest_chunks();
  test_support::compare(
      state,
      [&] {
        auto catalogue = catalogue_from_chunks(kIdentity, "Synth", list);
        if (!catalogue || catalogue->manifest().parameters().size() != 4096) std::abort();
        benchmark::DoNotOptimize(catalogue);
      },
      [&] {
        for (const auto& chunk : list) {
          auto bytes = base::hex_decode(chunk);
          if (!bytes) std::abort();
          auto manifest = protocol::protocol_decode_parameter_manifest(*bytes);
          if (!manifest) std::abort();
          benchmark::DoNotOptimize(manifest);
        }
      });
  std::size_t characters = 0;
  for (const auto& chunk : list) characters += chunk.size();
  state.counters["chunk_characters"] = static_cast<double>(characters);
}
BENCHMARK(BM_CatalogueFromChunks)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_CataloguePage(benchmark::State& state) {
  test_support::pin_current_thread(0);
  const auto catalogue = catalogue_from_chunks(kIdentity, "Synth", largest_chunks()).value();
  const auto revision = catalogue.revision();
  const std::uint32_t cursor = catalogue.pages()[200].cursor;
  const CataloguePage& page = catalogue.pages()[200];
  test_support::compare(
      state,
      [&] {
        auto served = catalogue_page(catalogue, revision, cursor);
        if (!served) std::abort();
        benchmark::DoNotOptimize(served);
      },
      [&] {
        CataloguePage copy = page;
        benchmark::DoNotOptimize(copy);
      },
      64);
  state.counters["page_characters"] = static_cast<double>(page.manifest.size());
}
BENCHMARK(BM_CataloguePage)->UseManualTime();

}  // namespace
}  // namespace brindlex::remote_relay
