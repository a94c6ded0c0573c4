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
#include "brindlex/test_support/fuzz_seeds.hpp"

#include "../tests/vst3_preset_fixture.hpp"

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

// Files as a VST3 host writes them, so that mutation starts past the header and the chunk list: a
// full "Info" document, two "Info" chunks, one after other chunks, an empty one, lower-case class
// ids and a file without metadata.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace brindlex::plugin_host::presets;
  using brindlex::test_support::fuzz_seed_of;
  const std::string records = info(
      R"(<Attribute id="MediaType" value="VstPreset" type="string" flags="writeProtected"/>)"
      R"(<Attribute id="PlugInName" value="Comp" type="string"/>)"
      R"(<Attribute id="Author" value="Ann &amp; Bo" type="string"/>)"
      R"(<Attribute id="Musician" value="Cy" type="string"/>)"
      R"(<Attribute id="MusicalStyle" value="Electronic|Ambient" type="string"/>)"
      R"(<Attribute id="MusicalCharacter" value="Warm|Bright" type="string"/>)"
      R"(<Attribute id="MusicalInstrument" value="Synth|Bass" type="string"/>)");
  brindlex::test_support::write_fuzz_seeds(
      "vstpreset",
      {fuzz_seed_of(preset_file({{"Comp", "state"}, {"Cont", "controller"}, {"Info", records}})),
       fuzz_seed_of(preset_file({{"Info", info(R"(<a id="Author" value="Ann"/>)")}, {"Info", info("")}})),
       fuzz_seed_of(preset_file({{"Info", info("")}}, 1, "5653545a616d436f6d70000000000000")),
       fuzz_seed_of(preset_file({{"Comp", "state"}})),
       fuzz_seed_of(preset_file({{"Info", R"(<?xml version="1.0"?><m><r id="MusicalStyle" value="&#x263A;"/><!-- c --></m>)"}}))});
  return 0;
}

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
