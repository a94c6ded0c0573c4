// A preset library's files as the plugin reads them: any bytes under a managed preset's name are
// its metadata and state or a refusal with its text, and what is read writes back to a file that
// reads the same; any bytes as a project's favourites are both sets or a refusal, and the sets read
// write a document that reads back to the same document.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "brindlex/plugin_host/presets/favorites.hpp"
#include "brindlex/plugin_host/presets/managed_preset.hpp"
#include "brindlex/test_support/fuzz_seeds.hpp"
#include "brindlex/test_support/temporary_folder.hpp"

namespace {

using namespace brindlex;
using namespace brindlex::plugin_host::presets;

void check(bool condition) {
  if (!condition) std::abort();
}

const std::string kId(64, 'a');

std::string managed_file(std::string_view document, std::string_view state) {
  std::string bytes;
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((document.size() >> (8 * i)) & 0xFF));
  return bytes + std::string(document) + std::string(state);
}

// The first byte says which reader the rest goes to: even, the managed preset file; odd, the favourites.
std::vector<test_support::FuzzSeed> seeds() {
  const std::string metadata = R"({"schema":1,"preset":{"id":")" + kId + R"(","name":"Warm Pad"}})";
  const std::string favourites = R"({"native":[")" + std::string(64, '0') + R"("],"managed":[")" + kId + R"("]})";
  return {test_support::fuzz_seed_of("\x00" + managed_file(metadata, "state")),
          test_support::fuzz_seed_of(std::string(1, '\x00') + managed_file(metadata, std::string(6000, 's'))),
          test_support::fuzz_seed_of("\x01" + favourites), test_support::fuzz_seed_of("\x01{\"native\":[],\"managed\":[]}")};
}

void read_managed_preset(std::string_view bytes) {
  static const test_support::TemporaryFolder folder;
  const auto path = folder.path() / (kId + ".preset");
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  auto opened = managed_preset_file_open(path);
  if (!opened) {
    check(!opened.error().text().empty());
    return;
  }
  const auto again_path = folder.path() / "again" / (kId + ".preset");
  std::filesystem::create_directories(again_path.parent_path());
  check(managed_preset_file_write(again_path, preset_library_document_to_json(opened->metadata), opened->state)
            .has_value());
  auto again = managed_preset_file_open(again_path);
  check(again.has_value() && again->metadata == opened->metadata && again->state == opened->state);
}

void read_favourites(std::string_view document) {
  ProjectPresetFavorites favourites;
  if (auto read = favourites.preset_favorites_from_json(document); !read) {
    check(!read.error().text().empty());
    return;
  }
  const std::string written = favourites.preset_favorites_to_json();
  check(written.size() <= kFavoritesDocumentBound);
  ProjectPresetFavorites again;
  check(again.preset_favorites_from_json(written).has_value() && again.preset_favorites_to_json() == written);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  test_support::write_fuzz_seeds("preset-files", seeds());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if ((data[0] & 1) == 0) {
    read_managed_preset(rest);
  } else {
    read_favourites(rest);
  }
  return 0;
}
