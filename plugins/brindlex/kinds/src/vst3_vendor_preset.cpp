/*
 * Checks a vendor's XML preset, wraps it in a VST3 preset file and recognizes it again inside a
 * plugin's saved state. parseVendorPreset accepts only a narrow form of document and yields the
 * element that buildVendorPresetFile turns into JUCE's binary XML behind a header taken from an
 * existing preset. After such a file is loaded, componentStateHoldsPreset unpacks the state and
 * searches it for the preset's name. The functions share no state, and refusals come back as null,
 * false or an empty block.
 */
#include "brindlex/plugin_kinds/vst3_vendor_preset.hpp"

#include <cmath>
#include <cstring>

namespace brindlex::plugin_kinds {
namespace {

constexpr char kBinaryXmlMarker[] = {'V', 'C', '2', '!'};

// The character set keeps out forms that strtod would take, such as "inf", "nan" and "0x10". The
// end check refuses leftovers as in "1.5-", and isfinite refuses "1e999", which overflows to
// infinity.
bool isNumberText(const juce::String& value) {
  if (value.isEmpty() || value.length() > 48 || !value.containsOnly("0123456789.eE+-")) return false;
  const std::string text = value.toStdString();
  char* end = nullptr;
  const double parsed = std::strtod(text.c_str(), &end);
  return end == text.c_str() + text.size() && std::isfinite(parsed);
}

// One JUCE binary XML document at the start of the bytes: marker, 32-bit length, the text. Null
// when the length reaches past the bytes that remain.
std::unique_ptr<juce::XmlElement> binaryXmlAt(const uint8_t* bytes, size_t remaining) {
  if (remaining < 8 || std::memcmp(bytes, kBinaryXmlMarker, 4) != 0) return nullptr;
  const uint32_t length = juce::ByteOrder::littleEndianInt(bytes + 4);
  // With 20 bytes remaining the length may be at most 12. The size check above keeps the
  // subtraction from wrapping.
  if (length == 0 || length > remaining - 8) return nullptr;
  const juce::String text = juce::String::fromUTF8(reinterpret_cast<const char*>(bytes + 8), static_cast<int>(strnlen(reinterpret_cast<const char*>(bytes + 8), length)));
  if (text.contains("<!")) return nullptr;
  return juce::parseXML(text);
}

}  // namespace

// Accepts a single childless element named after the plugin, with a version and a non-empty preset
// name; all other attributes must be finite numbers.
std::unique_ptr<juce::XmlElement> parseVendorPreset(const void* data, size_t size, const juce::String& pluginName) {
  if (data == nullptr || size < 1 || size > kVendorPresetLimit) return nullptr;
  const auto* text = static_cast<const char*>(data);
  if (!juce::CharPointer_UTF8::isValidString(text, static_cast<int>(size))) return nullptr;
  const juce::String document = juce::String::fromUTF8(text, static_cast<int>(size));
  // No document type declarations or entities: nothing outside the text itself is read.
  if (document.contains("<!") || document.containsChar(static_cast<juce::juce_wchar>(0xFFFD))) return nullptr;
  auto root = juce::parseXML(document);
  if (root == nullptr || root->getTagName() != pluginName || root->getNumChildElements() != 0) return nullptr;
  if (!root->hasAttribute("pluginVersion") || root->getStringAttribute("presetName").isEmpty()) return nullptr;
  const int attributes = root->getNumAttributes();
  if (attributes > 128) return nullptr;
  for (int index = 0; index < attributes; ++index) {
    const juce::String name = root->getAttributeName(index);
    const juce::String value = root->getAttributeValue(index);
    if (name == "presetName") {
      if (value.length() > 160 || value.containsAnyOf("/\\")) return nullptr;
    } else if (name == "pluginVersion") {
      if (value.length() > 32) return nullptr;
    } else if (!isNumberText(value)) {
      return nullptr;
    }
  }
  return root;
}

// Unpacks in layers: the outer binary XML, the Base64 text of its IComponent child, then a binary
// XML document at any offset in the decoded bytes.
bool componentStateHoldsPreset(const void* state, size_t size, const juce::String& pluginName, const juce::String& presetName) {
  if (state == nullptr || size < 8 || size > static_cast<size_t>(std::numeric_limits<int>::max())) return false;
  const auto outer = binaryXmlAt(static_cast<const uint8_t*>(state), size);
  const juce::XmlElement* component = outer != nullptr ? outer->getChildByName("IComponent") : nullptr;
  if (component == nullptr) return false;
  const juce::String encoded = component->getAllSubText().trim();
  // Base64 holds three bytes in four characters: a longer text cannot decode within the bound.
  if (static_cast<size_t>(encoded.length()) > (kComponentStateScanLimit / 3 + 1) * 4) return false;
  juce::MemoryOutputStream decoded;
  // The decoded size is checked too because the bound on the text rounds up: a limit of 300 would
  // admit 404 characters, which can hold 303 bytes.
  if (!juce::Base64::convertFromBase64(decoded, encoded) || decoded.getDataSize() > kComponentStateScanLimit) return false;
  const auto* bytes = static_cast<const uint8_t*>(decoded.getData());
  const size_t length = decoded.getDataSize();
  // A marker that is not followed by a matching document does not end the search, as the same four
  // bytes may occur by chance.
  for (size_t offset = 0; offset + 8 <= length; ++offset) {
    if (std::memcmp(bytes + offset, kBinaryXmlMarker, 4) != 0) continue;
    const auto document = binaryXmlAt(bytes + offset, length - offset);
    if (document != nullptr && document->getTagName() == pluginName && document->getStringAttribute("presetName") == presetName) {
      return true;
    }
  }
  return false;
}

// For a block of 100 bytes, the data fills offsets 48 to 147, the chunk list starts at 148, and
// the file ends at 176.
juce::MemoryBlock buildVendorPresetFile(const juce::MemoryBlock& currentPreset, const juce::XmlElement& document) {
  if (currentPreset.getSize() <= 47 || std::memcmp(currentPreset.getData(), "VST3", 4) != 0) return {};
  juce::MemoryBlock block;
  juce::AudioProcessor::copyXmlToBinary(document, block);
  constexpr juce::int64 kHeader = 48;
  const auto blockSize = static_cast<juce::int64>(block.getSize());
  // The stream writes its integers little-endian, as the file wants them.
  juce::MemoryOutputStream out;
  // These 40 bytes are the marker, version and class id; the list offset that followed them is
  // written anew.
  out.write(currentPreset.getData(), 40);
  out.writeInt64(kHeader + blockSize);
  out.write(block.getData(), block.getSize());
  out.write("List", 4);
  out.writeInt(1);
  out.write("Comp", 4);
  out.writeInt64(kHeader);
  out.writeInt64(blockSize);
  return out.getMemoryBlock();
}

}  // namespace brindlex::plugin_kinds
