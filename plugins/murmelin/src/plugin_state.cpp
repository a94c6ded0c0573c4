/*
 * Packs the plugin's state and its instrument files into bytes and reads them back, refusing input
 * whose lengths, format or contents do not fit. The two formats nest: a state blob holds the
 * parameter block and the engine block, and an instrument file wraps one such blob with a name and
 * a checksum. Saving goes from the state blob through build_instrument_file to a temporary file
 * that then replaces the target. Loading goes through read_instrument_file and
 * parse_instrument_file, and the blob they return still has to pass read_plugin_state. Integers
 * are little-endian, and the functions share no mutable state.
 */
#include "brindlex/murmelin/plugin_state.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "brindlex/base/byte_order.hpp"

namespace brindlex::murmelin {

namespace {

constexpr std::array<std::uint8_t, 4> kStateMagic{'M', 'L', 'S', '1'};
constexpr std::array<std::uint8_t, 4> kFileMagic{'M', 'L', 'I', '1'};
// The file header holds the magic at 0, the format number at 4, the name length at 8, the state
// length at 12 and the checksum at 20. The name starts at 24 and the state follows it directly.
constexpr std::size_t kFileHeader = 24;


// The deepest element nesting of an XML text, by a scan that does not recurse: tags open and
// close, comments, declarations and quoted attribute values are skipped.
int xml_depth(std::string_view text) {
  // For <a><b/></a> the tag a raises depth to 1, the self-closing b counts as 2 without changing
  // depth, and the closing tag brings it back to 0, so the result is 2.
  int depth = 0;
  int deepest = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '<') {
      ++i;
      continue;
    }
    if (i + 1 < text.size() && (text[i + 1] == '?' || text[i + 1] == '!')) {
      const std::size_t end = text.find('>', i + 1);
      i = end == std::string_view::npos ? text.size() : end + 1;
      continue;
    }
    const bool closing = i + 1 < text.size() && text[i + 1] == '/';
    char quote = 0;
    std::size_t j = i + 1;
    for (; j < text.size(); ++j) {
      // A > inside quotes does not end the tag, so in <a b="x>y"> the scan runs on to the last
      // character. A quote is closed just by the same kind of quote that opened it.
      if (quote != 0) {
        if (text[j] == quote) quote = 0;
      } else if (text[j] == '"' || text[j] == '\'') {
        quote = text[j];
      } else if (text[j] == '>') {
        break;
      }
    }
    // A tag cut off by the end of the text leaves j at text.size(). It then counts as an opening
    // tag, and the scan stops because i passes the end.
    const bool self_closing = j < text.size() && j > i + 1 && text[j - 1] == '/';
    if (closing) {
      --depth;
    } else if (!self_closing) {
      deepest = std::max(deepest, ++depth);
    } else {
      deepest = std::max(deepest, depth + 1);
    }
    i = j + 1;
  }
  return deepest;
}

}  // namespace

// The layout is the magic, the format number 1, the parameter length at 8, the parameters from 16,
// then the engine length and the engine block. With 100 parameter bytes and 50 engine bytes the
// engine length sits at 116, its block at 124, and the total is 174. read_plugin_state relies on
// these offsets.
std::vector<std::uint8_t> write_plugin_state(const juce::MemoryBlock& parameter_block, std::span<const std::uint8_t> engine_block) {
  std::vector<std::uint8_t> out;
  out.reserve(24 + parameter_block.getSize() + engine_block.size());
  // The writer appends to the same vector as the direct inserts, so the order of the statements is
  // the order of the fields.
  brindlex::base::ByteWriter writer(out);
  out.insert(out.end(), kStateMagic.begin(), kStateMagic.end());
  writer.le<std::uint32_t>(1);
  writer.le<std::uint64_t>(parameter_block.getSize());
  const auto* parameters = static_cast<const std::uint8_t*>(parameter_block.getData());
  out.insert(out.end(), parameters, parameters + parameter_block.getSize());
  writer.le<std::uint64_t>(engine_block.size());
  out.insert(out.end(), engine_block.begin(), engine_block.end());
  return out;
}

std::vector<std::uint8_t> write_plugin_state(const juce::XmlElement& tree, std::span<const std::uint8_t> engine_block) {
  juce::MemoryBlock parameter_block;
  juce::AudioProcessor::copyXmlToBinary(tree, parameter_block);
  return write_plugin_state(parameter_block, engine_block);
}

std::expected<PluginState, PluginStateRefusal> read_plugin_state(std::span<const std::uint8_t> blob) {
  const auto refused = std::unexpected(PluginStateRefusal::refused);
  // The fixed fields alone take 24 bytes: 16 before the parameters and 8 for the engine length.
  // Testing this first makes the two reads below valid.
  if (blob.size() < 24 || !std::equal(kStateMagic.begin(), kStateMagic.end(), blob.begin()) || brindlex::base::read_le<std::uint32_t>(blob, 4) != 1) return refused;
  const std::uint64_t parameter_length = brindlex::base::read_le<std::uint64_t>(blob, 8);
  std::size_t at = 16;
  // The bytes left are compared with the length instead of adding the length to at, so a huge
  // length cannot wrap the sum and pass.
  if (parameter_length > kMaxStateBlock || blob.size() - at < parameter_length) return refused;
  const std::span<const std::uint8_t> parameters = blob.subspan(at, parameter_length);
  at += parameter_length;
  // What getXmlFromBinary accepts: "VC2!", a text length with its top bit clear, the text.
  if (parameters.size() < 9 || std::memcmp(parameters.data(), "VC2!", 4) != 0) return refused;
  const std::uint32_t text_length = brindlex::base::read_le<std::uint32_t>(parameters, 4);
  if (text_length == 0 || (text_length & 0x80000000u) != 0) return refused;
  // The text length inside the block may claim more than the block has. With 200 claimed in a
  // block of 108 bytes, 100 are scanned.
  const std::size_t usable = std::min<std::size_t>(text_length, parameters.size() - 8);
  const std::string_view text(reinterpret_cast<const char*>(parameters.data() + 8), usable);
  // Size and nesting are limited before getXmlFromBinary sees the text, so a deeply nested
  // document is refused by the flat scan and not by the parser.
  if (parameter_length > kMaxParameterBlock || xml_depth(text) > kMaxXmlDepth) return refused;
  PluginState state;
  state.tree = juce::AudioProcessor::getXmlFromBinary(parameters.data(), static_cast<int>(parameters.size()));
  if (state.tree == nullptr || !state.tree->hasTagName("MurmelinState")) return refused;
  // The conversion to a ValueTree is tried here too, so that canRestoreState also refuses a tree
  // that restoreState could not convert.
  if (!juce::ValueTree::fromXml(*state.tree).isValid()) return refused;
  if (blob.size() - at < 8) return refused;
  const std::uint64_t engine_length = brindlex::base::read_le<std::uint64_t>(blob, at);
  at += 8;
  // The engine block must end exactly where the blob ends; one byte more or less is a refusal.
  if (engine_length > kMaxStateBlock || blob.size() - at != engine_length) return refused;
  state.engine_block.assign(blob.begin() + static_cast<std::ptrdiff_t>(at), blob.end());
  return state;
}

// The name becomes a file or folder name, so illegal characters go and it is cut to 80 characters.
// A name with nothing left gets the fixed fallback, so the result is not empty.
juce::String sanitiseInstrumentName(const juce::String& name) {
  juce::String legal = juce::File::createLegalFileName(name.trim()).substring(0, 80);
  return legal.isEmpty() ? juce::String("Murmelin Instrument") : legal;
}

std::uint32_t computeCrc32(std::span<const std::uint8_t> bytes) noexcept {
  uLong crc = ::crc32(0L, Z_NULL, 0);
  std::size_t at = 0;
  while (at < bytes.size()) {
    // zlib takes the length as a uInt, which may be narrower than size_t, so the bytes go in
    // pieces of at most 2^30 with the running value passed on. Empty input skips the loop and
    // gives 0.
    const auto chunk = static_cast<uInt>(std::min<std::size_t>(bytes.size() - at, 1u << 30));
    crc = ::crc32(crc, bytes.data() + at, chunk);
    at += chunk;
  }
  return static_cast<std::uint32_t>(crc);
}

std::vector<std::uint8_t> build_instrument_file(const juce::String& name, std::span<const std::uint8_t> state) {
  // The header's reader refuses a name above 255 bytes, so the limit is applied in UTF-8 bytes and
  // not in characters.
  const std::size_t name_length = std::min<std::size_t>(name.getNumBytesAsUTF8(), 255);
  std::vector<std::uint8_t> out;
  out.reserve(kFileHeader + name_length + state.size());
  brindlex::base::ByteWriter writer(out);
  out.insert(out.end(), kFileMagic.begin(), kFileMagic.end());
  writer.le<std::uint32_t>(1);
  writer.le<std::uint32_t>(static_cast<std::uint32_t>(name_length));
  writer.le<std::uint64_t>(state.size());
  // Four bytes are held for the checksum, which can be computed once the name and state are in
  // place.
  writer.le<std::uint32_t>(0);
  const char* utf8 = name.toRawUTF8();
  out.insert(out.end(), utf8, utf8 + name_length);
  out.insert(out.end(), state.begin(), state.end());
  // The checksum starts after the header, so it covers the name and state but not the lengths. It
  // is stored low byte first: 0x12345678 becomes 78 56 34 12.
  const std::uint32_t crc = computeCrc32(std::span(out).subspan(kFileHeader));
  for (int i = 0; i < 4; ++i) out[20 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(crc >> (8 * i));
  return out;
}

// The test ignores case, so voice.MMZ is kept, while voice.wav becomes voice.mmz.
// write_instrument_file compares the result with the requested file to see whether the name was
// changed.
juce::File instrument_file_target(const juce::File& file) {
  return file.getFileExtension().equalsIgnoreCase(".mmz") ? file : file.withFileExtension(".mmz");
}

std::expected<void, juce::String> write_instrument_file(const juce::File& file, const juce::String& name,
                                                        std::span<const std::uint8_t> state) {
  if (state.empty() || state.size() > kMaxStateBlock) return std::unexpected(juce::String("The instrument is too large to save."));
  const juce::String could_not_write("Could not write the instrument file.");
  const juce::File target = instrument_file_target(file);
  // A save aimed at another file never replaces an instrument that happens to sit beside it.
  if (target != file && target.exists()) return std::unexpected(could_not_write);
  const std::vector<std::uint8_t> bytes = build_instrument_file(name, state);
  // The bytes go to a temporary file first, so a failure on the way leaves an existing instrument
  // whole.
  juce::TemporaryFile temporary(target);
  {
    // The inner block closes the stream before the temporary file is moved over the target;
    // Windows does not replace a file that is still open.
    juce::FileOutputStream out(temporary.getFile(), 32768);
    if (!out.openedOk() || !out.write(bytes.data(), bytes.size())) return std::unexpected(could_not_write);
    // The stream buffers its writes, so a full disk may show just at the flush. The status is read
    // after it for that reason.
    out.flush();
    if (out.getStatus().failed()) return std::unexpected(could_not_write);
  }
  if (!temporary.overwriteTargetFileWithTemporary()) return std::unexpected(could_not_write);
  return {};
}

std::expected<InstrumentFile, juce::String> parse_instrument_file(std::span<const std::uint8_t> bytes) {
  const juce::String damaged("The instrument file is damaged or incomplete.");
  if (bytes.size() < kFileHeader) return std::unexpected(juce::String("This is not a valid Murmelin instrument."));
  if (!std::equal(kFileMagic.begin(), kFileMagic.end(), bytes.begin()) || brindlex::base::read_le<std::uint32_t>(bytes, 4) != 1) {
    return std::unexpected(juce::String("This instrument uses an unsupported format."));
  }
  const std::uint32_t name_length = brindlex::base::read_le<std::uint32_t>(bytes, 8);
  const std::uint64_t payload = brindlex::base::read_le<std::uint64_t>(bytes, 12);
  // 24 bytes is the smallest state read_plugin_state can accept. The limits come first, so the
  // sums in the next test are made of bounded numbers.
  if (name_length > 255 || payload < 24 || payload > kMaxStateBlock) return std::unexpected(damaged);
  const std::uint64_t after_header = bytes.size() - kFileHeader;
  if (after_header < name_length + payload || after_header > name_length + payload + kMaxTrailingBytes) return std::unexpected(damaged);
  // The checksum runs to the end of the input, so bytes after the payload count in it even though
  // they are dropped below.
  if (computeCrc32(bytes.subspan(kFileHeader)) != brindlex::base::read_le<std::uint32_t>(bytes, 20)) {
    return std::unexpected(juce::String("The instrument file failed its integrity check."));
  }
  InstrumentFile file;
  file.name = juce::String::fromUTF8(reinterpret_cast<const char*>(bytes.data() + kFileHeader), static_cast<int>(name_length));
  const auto payload_start = bytes.begin() + static_cast<std::ptrdiff_t>(kFileHeader + name_length);
  file.state.assign(payload_start, payload_start + static_cast<std::ptrdiff_t>(payload));
  return file;
}

std::expected<InstrumentFile, juce::String> read_instrument_file(const juce::File& file) {
  const juce::String invalid("This is not a valid Murmelin instrument.");
  if (file.getFullPathName().isEmpty() || file.isDirectory() || !file.existsAsFile()) return std::unexpected(invalid);
  const juce::int64 size = file.getSize();
  // The size is limited before the buffer is allocated, so an unrelated huge file costs no memory.
  if (size < static_cast<juce::int64>(kFileHeader) || size > static_cast<juce::int64>(kMaxInstrumentFile)) return std::unexpected(invalid);
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  juce::FileInputStream in(file);
  if (!in.openedOk() || in.read(bytes.data(), static_cast<int>(bytes.size())) != static_cast<int>(bytes.size())) {
    return std::unexpected(juce::String("Could not read the instrument file."));
  }
  return parse_instrument_file(bytes);
}

}  // namespace brindlex::murmelin
