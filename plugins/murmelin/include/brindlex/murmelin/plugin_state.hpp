#pragma once
// Murmelin's two saved forms. The plugin state "MLS1" is the parameter tree as JUCE stores XML in
// binary, then the engine's "MLB1" blob; the instrument file ".mmz" ("MLI1") is that state behind
// a header with the instrument's name and a CRC-32 of everything after the header.

#include <juce_audio_processors/juce_audio_processors.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace brindlex::murmelin {

inline constexpr std::uint64_t kMaxStateBlock = 0x18000000;
inline constexpr std::uint64_t kMaxInstrumentFile = 0x19000000;
inline constexpr std::uint64_t kMaxTrailingBytes = 0x100020;
// Our own parameter block is a few kilobytes and two levels deep; anything far beyond is refused
// before JUCE's recursive XML parser sees it.
inline constexpr std::uint64_t kMaxParameterBlock = 1 << 20;
inline constexpr int kMaxXmlDepth = 16;

// The "MLS1" blob from the parameter block (copyXmlToBinary's bytes) and the engine block.
[[nodiscard]] std::vector<std::uint8_t> write_plugin_state(const juce::MemoryBlock& parameter_block,
                                                           std::span<const std::uint8_t> engine_block);
// The parameter tree's XML given as its root element, and the engine block.
[[nodiscard]] std::vector<std::uint8_t> write_plugin_state(const juce::XmlElement& tree, std::span<const std::uint8_t> engine_block);

struct PluginState {
  std::unique_ptr<juce::XmlElement> tree;  // root "MurmelinState"
  std::vector<std::uint8_t> engine_block;  // empty when the state carries no bank
};
enum class PluginStateRefusal { refused };
// Steps 1 to 6 of a restore: everything that can be checked before anything is applied.
[[nodiscard]] std::expected<PluginState, PluginStateRefusal> read_plugin_state(std::span<const std::uint8_t> blob);

// Trimmed, made a legal file name, at most 80 characters; "Murmelin Instrument" when empty.
[[nodiscard]] juce::String sanitiseInstrumentName(const juce::String& name);

// The standard reflected CRC-32 (zlib's).
[[nodiscard]] std::uint32_t computeCrc32(std::span<const std::uint8_t> bytes) noexcept;

// The ".mmz" bytes of a state blob; the name is cut to 255 bytes of UTF-8.
[[nodiscard]] std::vector<std::uint8_t> build_instrument_file(const juce::String& name, std::span<const std::uint8_t> state);
// Where a save to `file` writes: the file itself when it ends in ".mmz" (any case), else the file
// with its extension replaced.
[[nodiscard]] juce::File instrument_file_target(const juce::File& file);

// Writes the file through a temporary beside the target. The error texts are the editor's.
[[nodiscard]] std::expected<void, juce::String> write_instrument_file(const juce::File& file, const juce::String& name,
                                                                      std::span<const std::uint8_t> state);

struct InstrumentFile {
  juce::String name;  // as stored, read as UTF-8
  std::vector<std::uint8_t> state;
};
[[nodiscard]] std::expected<InstrumentFile, juce::String> read_instrument_file(const juce::File& file);
[[nodiscard]] std::expected<InstrumentFile, juce::String> parse_instrument_file(std::span<const std::uint8_t> bytes);

}  // namespace brindlex::murmelin
