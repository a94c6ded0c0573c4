#include "brindlex/processor/reaper_import/fx_translation.hpp"

#include "brindlex/platform/loaded_modules.hpp"
#include "brindlex/platform/path_text.hpp"

#include <clap/entry.h>
#include <clap/factory/plugin-factory.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "brindlex/base/digest.hpp"

namespace brindlex::processor {

namespace {

// JUCE's mark of a binary XML block (AudioProcessor::copyXmlToBinary).
constexpr int kJuceBinaryXmlMagic = 0x21324356;

// The class identity of Brindlex's own VST3 build: never imported into itself.
constexpr const char* kBrindlexVst3ClassId = "{ABCDEF019182FAEB566172715A716D74}";

bool isHexDigit(juce::juce_wchar character) {
  return (character >= '0' && character <= '9') || (character >= 'a' && character <= 'f') || (character >= 'A' && character <= 'F');
}

// JUCE's own base-64 form of a block (MemoryBlock::toBase64Encoding, which reads the block six
// bits at a time and is slow for megabytes): the byte count, ".", then the bits from the lowest of
// each byte upwards in groups of six, through JUCE's table. Written at `out`, which has room for
// juceBase64Length(size) characters; returns the end.
size_t juceBase64Characters(size_t size) { return (size * 8 + 5) / 6; }
size_t juceBase64Length(size_t size) { return std::to_string(size).size() + 1 + juceBase64Characters(size); }
char* writeJuceBase64(char* out, const uint8_t* bytes, size_t size) {
  static constexpr char kTable[] = ".ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+";
  const std::string count = std::to_string(size);
  out = std::copy(count.begin(), count.end(), out);
  *out++ = '.';
  const size_t whole = size / 3 * 3;
  for (size_t offset = 0; offset < whole; offset += 3) {
    const uint32_t value = uint32_t{bytes[offset]} | uint32_t{bytes[offset + 1]} << 8 | uint32_t{bytes[offset + 2]} << 16;
    out[0] = kTable[value & 63u];
    out[1] = kTable[(value >> 6) & 63u];
    out[2] = kTable[(value >> 12) & 63u];
    out[3] = kTable[(value >> 18) & 63u];
    out += 4;
  }
  // The last one or two bytes give two or three characters, the missing bits zero.
  if (const size_t left = size - whole; left > 0) {
    uint32_t value = bytes[whole];
    if (left == 2) value |= uint32_t{bytes[whole + 1]} << 8;
    const size_t characters = juceBase64Characters(size) - whole / 3 * 4;
    for (size_t group = 0; group < characters; ++group) *out++ = kTable[(value >> (6 * group)) & 63u];
  }
  return out;
}

uint32_t readLittleEndian32(const uint8_t* bytes) {
  return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24;
}

}  // namespace

juce::String findLoadedClapModule(const juce::String& pluginId) {
  const auto modules = platform::loaded_module_paths();
  if (modules.size() > kLoadedModuleLimit) return {};
  const std::string wanted = pluginId.toStdString();
  juce::String found;
  for (const auto& module : modules) {
    const auto* entry = static_cast<const clap_plugin_entry_t*>(platform::loaded_module_symbol(module, "clap_entry"));
    if (entry == nullptr || entry->clap_version.major != 1 || entry->get_factory == nullptr) continue;
    const auto* factory = static_cast<const clap_plugin_factory_t*>(entry->get_factory(CLAP_PLUGIN_FACTORY_ID));
    if (factory == nullptr || factory->get_plugin_count == nullptr || factory->get_plugin_descriptor == nullptr) continue;
    const uint32_t count = factory->get_plugin_count(factory);
    if (count > kClapFactoryDescriptorLimit) return {};
    for (uint32_t index = 0; index < count; ++index) {
      const clap_plugin_descriptor_t* descriptor = factory->get_plugin_descriptor(factory, index);
      if (descriptor == nullptr || descriptor->id == nullptr || wanted != descriptor->id) continue;
      const std::string path = platform::path_text(module);
      // A second match anywhere (two copies of one bundle), or a path longer than the room the
      // Windows form has for it: nothing can be pinned down.
      if (found.isNotEmpty() || path.empty() || path.size() >= 32767) return {};
      found = juce::String::fromUTF8(path.c_str());
    }
  }
  return found;
}

std::optional<Vst3Ident> parseVst3Ident(const juce::String& ident) {
  const int brace = ident.lastIndexOfChar('{');
  const int angle = ident.lastIndexOfChar('<');
  if (brace < 1 || angle < 1 || angle >= brace) return std::nullopt;
  juce::String classId = ident.substring(brace + 1);
  while (classId.endsWithChar('}')) classId = classId.dropLastCharacters(1);
  if (classId.length() != 32) return std::nullopt;
  for (int position = 0; position < 32; ++position) {
    if (!isHexDigit(classId[position])) return std::nullopt;
  }
  Vst3Ident parsed;
  for (int word = 0; word < 4; ++word) {
    const auto value = static_cast<uint32_t>(classId.substring(word * 8, word * 8 + 8).getHexValue64());
    parsed.classHash = parsed.classHash * 31u + value;
  }
  parsed.modulePath = ident.substring(0, angle);
  // On Linux an absolute path starts at the root; the Windows rule (a leading "\" or a drive
  // letter's ":") would refuse every path here.
  if (!parsed.modulePath.startsWithChar('/') || !parsed.modulePath.endsWithIgnoreCase(".vst3")) return std::nullopt;
  return parsed;
}

std::optional<juce::MemoryBlock> convertChunk(const juce::String& text, bool isVst3) {
  const char* utf8 = text.toRawUTF8();
  return convertChunk(std::string_view(utf8, std::strlen(utf8)), isVst3);
}

std::optional<juce::MemoryBlock> convertChunk(std::string_view encoded, bool isVst3) {
  if (encoded.empty()) return std::nullopt;
  // Base-64 is ASCII: its bytes are its characters.
  if (encoded.size() > static_cast<size_t>(kReaperChunkTextLimit)) return std::nullopt;
  const auto decoded = base::base64_decode(encoded);
  if (!decoded || decoded->size() > kReaperStateByteLimit) return std::nullopt;
  if (!isVst3) {
    if (decoded->empty()) return std::nullopt;
    return juce::MemoryBlock(decoded->data(), decoded->size());
  }
  // Two records, each a 32-bit length and a 32-bit kind (1 the component's state, 0 the
  // controller's), then that many bytes; nothing after the second.
  const uint8_t* bytes = decoded->data();
  const size_t size = decoded->size();
  size_t offset = 0;
  size_t starts[2] = {0, 0};
  size_t lengths[2] = {0, 0};
  const uint32_t kinds[2] = {1, 0};
  for (int record = 0; record < 2; ++record) {
    if (size - offset < 8) return std::nullopt;
    const uint32_t length = readLittleEndian32(bytes + offset);
    const uint32_t kind = readLittleEndian32(bytes + offset + 4);
    offset += 8;
    if (kind != kinds[record] || length > size - offset) return std::nullopt;
    starts[record] = offset;
    lengths[record] = length;
    offset += length;
  }
  if (offset != size) return std::nullopt;
  // The document JUCE's VST3 hosting restores, "VST3PluginState" with the two states in JUCE's own
  // base-64 form, framed as JUCE's binary XML (its magic number, the text's length, the text, a
  // NUL). Written directly: that form's characters never need escaping, and an 8 MiB state would
  // otherwise pass through the XML writer character by character.
  static constexpr std::string_view kHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?> <VST3PluginState><IComponent>";
  static constexpr std::string_view kMiddle = "</IComponent><IEditController>";
  static constexpr std::string_view kTail = "</IEditController></VST3PluginState>";
  const size_t textLength = kHead.size() + juceBase64Length(lengths[0]) + kMiddle.size() + juceBase64Length(lengths[1]) + kTail.size();
  juce::MemoryBlock state(8 + textLength + 1, false);
  auto* frame = static_cast<char*>(state.getData());
  for (int shift = 0; shift < 4; ++shift) {
    frame[shift] = static_cast<char>(static_cast<uint32_t>(kJuceBinaryXmlMagic) >> (8 * shift));
    frame[4 + shift] = static_cast<char>(static_cast<uint32_t>(textLength) >> (8 * shift));
  }
  char* out = std::copy(kHead.begin(), kHead.end(), frame + 8);
  out = writeJuceBase64(out, bytes + starts[0], lengths[0]);
  out = std::copy(kMiddle.begin(), kMiddle.end(), out);
  out = writeJuceBase64(out, bytes + starts[1], lengths[1]);
  out = std::copy(kTail.begin(), kTail.end(), out);
  *out = '\0';
  return state;
}

ProcessorResult<NestedPluginSavedState> describeClapIdentity(const juce::String& ident) {
  if (ident == "audio.tovik.brindlex") return processorFailure("Recursive Brindlex imports are not supported.");
  NestedPluginSavedState record;
  record.format = kNestedFormatClap;
  record.pluginId = ident;
  record.bundlePath = findLoadedClapModule(ident);
  if (record.bundlePath.isEmpty()) return processorFailure("Could not uniquely resolve the loaded CLAP module.");
  return record;
}

ProcessorResult<NestedPluginSavedState> describeVst3Identity(const juce::String& ident) {
  const auto parsed = parseVst3Ident(ident);
  if (!parsed) return processorFailure("Unrecognized REAPER VST3 class identity.");
  NestedPluginSavedState record;
  record.format = kNestedFormatVst3;
  bool matched = false;
  {
    // JUCE 7 has no headless format: the scan of the one file serves.
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> found;
    format.findAllTypesForFile(found, parsed->modulePath);
    for (const juce::PluginDescription* description : found) {
      if (static_cast<uint32_t>(description->uniqueId) != parsed->classHash) continue;
      if (ident.endsWithIgnoreCase(kBrindlexVst3ClassId) ||
          (description->name == "Brindlex" && description->manufacturerName == "Brindlex")) {
        return processorFailure("An outer Brindlex wrapper cannot be imported recursively.");
      }
      if (matched) return processorFailure("Ambiguous VST3 class identity.");
      matched = true;
      record.pluginId = description->createIdentifierString();
      record.bundlePath = description->fileOrIdentifier;
    }
  }
  if (!matched) return processorFailure("The exact VST3 class could not be resolved.");
  return record;
}

}  // namespace brindlex::processor
