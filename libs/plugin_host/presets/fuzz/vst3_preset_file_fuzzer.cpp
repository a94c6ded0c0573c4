// Arbitrary bytes as a ".vstpreset" file on disk: the header, the chunk list and the "Info" chunk
// are read through a file stream as indexing reads them, and no input may crash the reader.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "brindlex/plugin_host/presets/preset_text.hpp"
#include "brindlex/plugin_host/presets/vst3_preset_file.hpp"

namespace {

// One scratch file per fuzzing process, removed when it ends.
struct ScratchFile {
  std::string path = std::string(std::getenv("TMPDIR") != nullptr ? std::getenv("TMPDIR") : "/tmp") +
                     "/brindlex-vstpreset-fuzz-" + std::to_string(reinterpret_cast<std::uintptr_t>(this));
  ScratchFile() = default;
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;
  ~ScratchFile() { std::remove(path.c_str()); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace presets = brindlex::plugin_host::presets;
  static const ScratchFile scratch;
  const std::string& path = scratch.path;
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  std::ifstream file(path, std::ios::binary);
  std::string first(presets::kVstPresetHeaderBytes, '\0');
  file.read(first.data(), static_cast<std::streamsize>(first.size()));
  first.resize(static_cast<std::size_t>(file.gcount()));
  const auto header = presets::vstpreset_header_parse(first);
  if (header) {
    const auto metadata = presets::vst3_meta_info_read(file, *header);
    if (metadata && (metadata->tags.size() > presets::kPresetTagLimit || metadata->creator.size() > presets::kPresetTextBytes)) {
      __builtin_trap();
    }
  }
  return 0;
}
