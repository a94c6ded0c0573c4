#pragma once
// Fuzz seeds from real traffic: when BRINDLEX_RECORD_FUZZ_SEEDS names a folder, a test hands what
// its peer sent it to record_fuzz_seed, which keeps it as <folder>/<target>/<digest of the bytes>,
// to be copied into that target's fuzz/seeds folder. The seeds are kept small: inputs above 4 KiB
// are left out and a target gets at most 64. Nothing is written without the variable.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <string_view>

namespace brindlex::test_support {

inline constexpr std::size_t kRecordedSeedBytes = 4096;
inline constexpr std::size_t kRecordedSeedsPerTarget = 64;

inline void record_fuzz_seed(std::string_view target, std::span<const std::uint8_t> bytes) {
  const char* root = std::getenv("BRINDLEX_RECORD_FUZZ_SEEDS");
  if (root == nullptr || *root == '\0' || bytes.empty() || bytes.size() > kRecordedSeedBytes) return;
  const auto folder = std::filesystem::path(root) / std::string(target);
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  // FNV-1a: the same input is kept once, whichever test met it.
  std::uint64_t digest = 0xcbf29ce484222325ULL;
  for (const std::uint8_t byte : bytes) digest = (digest ^ byte) * 0x100000001b3ULL;
  char name[17];
  std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(digest));
  const auto path = folder / name;
  if (std::filesystem::exists(path, ignored)) return;
  const auto kept = std::distance(std::filesystem::directory_iterator(folder, ignored), std::filesystem::directory_iterator());
  if (kept < 0 || static_cast<std::size_t>(kept) >= kRecordedSeedsPerTarget) return;
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace brindlex::test_support
