#include "brindlex/reaper_import/fx_translation.hpp"

#include "brindlex/platform/loaded_modules.hpp"
#include "brindlex/platform/path_text.hpp"

#include <clap/entry.h>
#include <clap/factory/plugin-factory.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "brindlex/base/byte_order.hpp"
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
// each byte upwards in groups of six, through JUCE's table. The bytes arrive in pieces, so up to
// two of them wait for the next piece.
size_t juceBase64Characters(size_t size) { return (size * 8 + 5) / 6; }
size_t juceBase64Length(size_t size) { return std::to_string(size).size() + 1 + juceBase64Characters(size); }
class JuceBase64Writer {
 public:
  // Starts a block of `size` bytes at `out`, which has room for juceBase64Length(size) characters.
  explicit JuceBase64Writer(char*& out, size_t size) : out_(out) {
    const std::string count = std::to_string(size);
    out_ = std::copy(count.begin(), count.end(), out_);
    *out_++ = '.';
  }
  void add(const uint8_t* bytes, size_t size) {
    while (waiting_ > 0 && waiting_ < 3 && size > 0) {
      carry_[waiting_++] = *bytes++;
      --size;
    }
    if (waiting_ == 3) {
      group(carry_);
      waiting_ = 0;
    }
    const size_t whole = size / 3 * 3;
    for (size_t offset = 0; offset < whole; offset += 3) group(bytes + offset);
    for (size_t offset = whole; offset < size; ++offset) carry_[waiting_++] = bytes[offset];
  }
  // The last one or two bytes give two or three characters, the missing bits zero.
  void finish() {
    if (waiting_ == 0) return;
    uint32_t value = carry_[0];
    if (waiting_ == 2) value |= uint32_t{carry_[1]} << 8;
    const size_t characters = waiting_ == 1 ? 2 : 3;
    for (size_t sextet = 0; sextet < characters; ++sextet) *out_++ = kTable[(value >> (6 * sextet)) & 63u];
    waiting_ = 0;
  }

 private:
  static constexpr char kTable[] = ".ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+";
  // The characters of every 12 bits, two at a time: half the look-ups for states of megabytes.
  static constexpr std::array<std::array<char, 2>, 4096> kPairs = [] {
    std::array<std::array<char, 2>, 4096> pairs{};
    for (size_t bits = 0; bits < pairs.size(); ++bits) pairs[bits] = {kTable[bits & 63u], kTable[bits >> 6]};
    return pairs;
  }();
  void group(const uint8_t* bytes) {
    const uint32_t value = uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16;
    std::memcpy(out_, kPairs[value & 4095u].data(), 2);
    std::memcpy(out_ + 2, kPairs[value >> 12].data(), 2);
    out_ += 4;
  }
  char*& out_;
  uint8_t carry_[3] = {};
  size_t waiting_ = 0;
};

// Strict standard base-64 (base's decoder, its rules), decoded in pieces that stay in the cache
// and handed to `take` in order: a state of megabytes never exists twice in memory. Only the last
// piece may end in padding. False when the text is not base-64 or `take` refused a piece.
constexpr size_t kDecodePieceCharacters = 65536;
template <class Take>
bool decodeInPieces(std::string_view text, Take&& take) {
  if (text.size() % 4 != 0) return false;
  for (size_t offset = 0; offset < text.size(); offset += kDecodePieceCharacters) {
    const std::string_view piece = text.substr(offset, kDecodePieceCharacters);
    const bool last = offset + piece.size() == text.size();
    if (!last && piece.back() == '=') return false;
    const auto bytes = base::base64_decode(piece);
    if (!bytes || !take(bytes->data(), bytes->size())) return false;
  }
  return true;
}

// The bytes a valid base-64 text decodes to.
size_t decodedLength(std::string_view text) {
  size_t padding = 0;
  if (text.ends_with("==")) {
    padding = 2;
  } else if (text.ends_with("=")) {
    padding = 1;
  }
  return text.size() / 4 * 3 - std::min(padding, text.size() / 4 * 3);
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
  // Base-64 is ASCII: its bytes are its characters.
  if (encoded.empty() || encoded.size() > static_cast<size_t>(kReaperChunkTextLimit) || encoded.size() % 4 != 0) {
    return std::nullopt;
  }
  const size_t size = decodedLength(encoded);
  if (size > kReaperStateByteLimit) return std::nullopt;
  if (!isVst3) {
    if (size == 0) return std::nullopt;
    juce::MemoryBlock state(size, false);
    auto* out = static_cast<uint8_t*>(state.getData());
    size_t filled = 0;
    const bool decoded = decodeInPieces(encoded, [&](const uint8_t* bytes, size_t count) {
      if (count > size - filled) return false;
      std::copy(bytes, bytes + count, out + filled);
      filled += count;
      return true;
    });
    if (!decoded || filled != size) return std::nullopt;
    return state;
  }
  // Two records, each a 32-bit length and a 32-bit kind (1 the component's state, 0 the
  // controller's), then that many bytes; nothing after the second. They become the document
  // JUCE's VST3 hosting restores, "VST3PluginState" with the two states in JUCE's own base-64
  // form, framed as JUCE's binary XML (its magic number, the text's length, the text, a NUL).
  // Written directly as the bytes arrive: that form's characters never need escaping, and an
  // 8 MiB state would otherwise pass through the XML writer character by character.
  static constexpr std::string_view kHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?> <VST3PluginState><IComponent>";
  static constexpr std::string_view kMiddle = "</IComponent><IEditController>";
  static constexpr std::string_view kTail = "</IEditController></VST3PluginState>";
  if (size < 16) return std::nullopt;
  enum class Part { component_header, component, controller_header, controller };
  Part part = Part::component_header;
  uint8_t header[8] = {};
  size_t headerFilled = 0;
  size_t remaining = 0;
  size_t controllerLength = 0;
  juce::MemoryBlock state;
  char* out = nullptr;
  std::optional<JuceBase64Writer> writer;
  // Called at each record's end (and at a record without bytes at once).
  const auto endRecord = [&] {
    writer->finish();
    writer.reset();
    if (part == Part::component) {
      out = std::copy(kMiddle.begin(), kMiddle.end(), out);
      part = Part::controller_header;
    } else {
      out = std::copy(kTail.begin(), kTail.end(), out);
      *out = '\0';
    }
  };
  const bool decoded = decodeInPieces(encoded, [&](const uint8_t* bytes, size_t count) {
    while (count > 0) {
      if (part == Part::component_header || part == Part::controller_header) {
        const size_t taken = std::min(count, sizeof header - headerFilled);
        std::copy(bytes, bytes + taken, header + headerFilled);
        headerFilled += taken;
        bytes += taken;
        count -= taken;
        if (headerFilled < sizeof header) return true;
        headerFilled = 0;
        const uint32_t length = base::read_le<uint32_t>(header, 0);
        const uint32_t kind = base::read_le<uint32_t>(header, 4);
        if (part == Part::component_header) {
          // The controller's record takes exactly what the component's leaves.
          if (kind != 1 || length > size - 16) return false;
          controllerLength = size - 16 - length;
          const size_t textLength = kHead.size() + juceBase64Length(length) + kMiddle.size() +
                                    juceBase64Length(controllerLength) + kTail.size();
          state.setSize(8 + textLength + 1, false);
          out = static_cast<char*>(state.getData());
          base::write_le(std::span(reinterpret_cast<uint8_t*>(out), 8), 0, static_cast<uint32_t>(kJuceBinaryXmlMagic));
          base::write_le(std::span(reinterpret_cast<uint8_t*>(out), 8), 4, static_cast<uint32_t>(textLength));
          out = std::copy(kHead.begin(), kHead.end(), out + 8);
          part = Part::component;
        } else {
          if (kind != 0 || length != controllerLength) return false;
          part = Part::controller;
        }
        remaining = length;
        writer.emplace(out, remaining);
        if (remaining == 0) endRecord();
        continue;
      }
      if (remaining == 0) return false;  // past the controller's record
      const size_t taken = std::min(count, remaining);
      writer->add(bytes, taken);
      bytes += taken;
      count -= taken;
      remaining -= taken;
      if (remaining == 0) endRecord();
    }
    return true;
  });
  // Every byte was in a record when the controller's record ended with the text.
  if (!decoded || part != Part::controller || remaining != 0 || writer.has_value()) return std::nullopt;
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
