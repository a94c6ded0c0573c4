#pragma once
// Seeds for fuzz targets whose inputs are binary or framed, so that cannot be picked out of the
// tests' sources as text: the target builds them from the same values its library's tests use and
// writes them, from LLVMFuzzerInitialize, into the folder that BRINDLEX_FUZZ_SEED_DIR names
// (scripts/fuzz-seeds passes that folder as one of the target's corpus folders too, and libFuzzer
// reads its corpus only after the initialisation). Without the variable nothing is written.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace brindlex::test_support {

using FuzzSeed = std::vector<std::uint8_t>;

inline FuzzSeed fuzz_seed_of(std::string_view text) { return {text.begin(), text.end()}; }

inline void write_fuzz_seeds(std::string_view target, const std::vector<FuzzSeed>& seeds) {
  const char* folder = std::getenv("BRINDLEX_FUZZ_SEED_DIR");
  if (folder == nullptr || *folder == '\0') return;
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  for (std::size_t index = 0; index < seeds.size(); ++index) {
    const auto path = std::filesystem::path(folder) / (std::string(target) + "-" + std::to_string(index));
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(seeds[index].data()), static_cast<std::streamsize>(seeds[index].size()));
  }
}

}  // namespace brindlex::test_support
