/*
 * Accepts a plugin path only if the platform layer finds a library binary for it, and otherwise
 * refuses with a fixed text followed by the platform's own reason in brackets.
 */
#include "brindlex/processor/plugin_library_path.hpp"

#include "brindlex/platform/plugin_files.hpp"

#include <filesystem>
#include <string>

namespace brindlex::processor {

ProcessorResult<> checkPluginLibraryPath(const juce::String& path) {
  const char* text = path.toRawUTF8();
  // The char8_t string makes std::filesystem read the bytes as UTF-8; plain char would use the
  // native narrow encoding, which can garble non-ASCII paths on Windows.
  const std::filesystem::path native(std::u8string(reinterpret_cast<const char8_t*>(text)));
  const auto binary = platform::plugin_library_binary(native);
  if (binary.has_value()) return {};
  return processorFailure(juce::String(kPluginPathRefusal) + " (" + juce::String::fromUTF8(binary.error().text().c_str()) +
                          ")");
}

}  // namespace brindlex::processor
