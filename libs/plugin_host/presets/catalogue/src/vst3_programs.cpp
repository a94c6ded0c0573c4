/*
 * Turns the program table a VST3 plugin reports into presets with stable load keys, and maps those
 * keys back to program numbers. vst3_program_table_apply checks a table, builds a new catalogue
 * and swaps it in under the lock. Readers take a shared pointer to the current catalogue and work
 * on it without the lock, so a catalogue must not change once it is published. Vst3ClassIdentity
 * separately holds the first class id it accepts.
 */
#include "brindlex/plugin_host/presets/vst3_programs.hpp"

#include <algorithm>
#include <cctype>

#include "brindlex/base/byte_order.hpp"
#include "brindlex/base/digest.hpp"
#include "brindlex/base/hex.hpp"
#include "brindlex/base/text.hpp"
#include "brindlex/plugin_host/presets/preset_text.hpp"

namespace brindlex::plugin_host::presets {
namespace {

constexpr std::string_view kManagedPrefix = "qx:managed:";

// SHA-256 over the count (8 bytes little-endian) and each raw name after its length (4 bytes).
std::string table_digest(const std::vector<std::string>& names, std::uint64_t program_count) {
  std::vector<std::uint8_t> bytes;
  base::ByteWriter writer(bytes);
  writer.le<std::uint64_t>(program_count);
  for (const std::string& name : names) {
    // The length keeps name borders apart: "ab", "c" and "a", "bc" would otherwise give the same
    // bytes.
    writer.le<std::uint32_t>(static_cast<std::uint32_t>(name.size()));
    writer.text(name);
  }
  return base::hex_encode(base::sha256(std::span<const std::uint8_t>(bytes)));
}

// The shown name of a program, or nothing when it is skipped.
std::optional<std::string> program_name(std::string_view raw) {
  std::string_view name = base::trim_white_space(raw);
  if (name.empty() || name.size() > kPresetTextBytes || base::contains_control(name)) return std::nullopt;
  // A name that looks like a path is cut to its last part: "C:\Banks\Lead" becomes "Lead". "A:Pad"
  // has no slash, so find_last_of gives npos, npos + 1 wraps to 0 and the whole name stays. A path
  // ending in a slash leaves nothing and is skipped.
  if (name.front() == '/' || name.front() == '\\' || (name.size() > 1 && name[1] == ':')) {
    name = name.substr(name.find_last_of("/\\") + 1);
    if (name.empty()) return std::nullopt;
  }
  return std::string(name);
}

}  // namespace

std::optional<std::string> native_preset_managed_id(const NativePresetLocation& location) {
  // The kind and the location are checked before load_key is dereferenced. For "qx:managed:a1" the
  // result is "a1".
  if (location.kind != 2 || !native_preset_location_check(location)) return std::nullopt;
  return location.load_key->substr(kManagedPrefix.size());
}

// The first well-formed id is kept for good. Later offers return true only when they equal it,
// ignoring case, and never replace it.
bool Vst3ClassIdentity::vst3_class_identity_offer(std::string_view class_id) {
  if (!base::is_hex_text(class_id, 32, base::HexCase::either)) return false;
  std::string upper(class_id);
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  const std::scoped_lock hold(lock_);
  if (!identity_) identity_ = upper;
  return *identity_ == upper;
}

std::optional<std::string> Vst3ClassIdentity::vst3_class_identity() const {
  const std::scoped_lock hold(lock_);
  return identity_;
}

std::string Vst3ProgramError::text() const {
  return kind == Kind::metadata ? "Invalid program metadata" : "Invalid program table";
}

Vst3ProgramSlot::Vst3ProgramSlot(std::string native_id)
    : native_id_(std::move(native_id)), catalogue_(std::make_shared<const Vst3ProgramCatalogue>()) {}

base::Result<void, Vst3ProgramError> Vst3ProgramSlot::vst3_program_table_apply(
    const std::vector<std::string>& names, std::uint64_t program_count, const std::vector<std::vector<std::string>>& metadata) {
  // A table longer than the limit must arrive cut to exactly the limit; it is accepted and marked
  // partial below, because the name count then differs from program_count. A rejected table leaves
  // the current catalogue in place.
  if (names.size() != std::min<std::uint64_t>(program_count, kVst3ProgramLimit) ||
      std::any_of(names.begin(), names.end(), [](const std::string& name) { return name.size() > kVst3ProgramNameBytes; })) {
    return std::unexpected(Vst3ProgramError{Vst3ProgramError::Kind::table});
  }
  if (!metadata.empty() && metadata.size() != names.size()) {
    return std::unexpected(Vst3ProgramError{Vst3ProgramError::Kind::metadata});
  }
  {
    const std::scoped_lock hold(lock_);
    // An identical table keeps the current pointer, so native_catalog_refresh, which compares
    // pointers, sees no change.
    if (catalogue_->program_count == program_count && catalogue_->names == names && catalogue_->metadata == metadata) {
      return {};
    }
  }
  // Built outside the lock, so readers are not held up by hashing and parsing.
  auto built = std::make_shared<Vst3ProgramCatalogue>();
  built->program_count = program_count;
  built->names = names;
  built->metadata = metadata;
  built->partial = names.size() != program_count;
  const std::string digest = table_digest(names, program_count);
  for (std::size_t index = 0; index < names.size(); ++index) {
    const auto name = program_name(names[index]);
    if (!name) {
      built->partial = true;
      continue;
    }
    // The index is the place in the plugin's table, not in entries: if the second of three names
    // is skipped, the keys end in 0 and 2. The digest makes keys of a different table fail to
    // resolve instead of loading the wrong program.
    NativePresetLocation target{1, std::nullopt, "vst3-program:" + digest + ":" + std::to_string(index)};
    built->program_of_key.emplace(*target.load_key, static_cast<std::uint32_t>(index));
    PresetMetadata entry_metadata;
    if (!metadata.empty()) {
      for (const std::string& text : metadata[index]) preset_tags_parse(text, entry_metadata.tags);
    }
    // The id is computed before target is moved into the entry.
    std::string id = native_preset_id(native_id_, target);
    built->entries.push_back({std::move(id), *name, std::move(target), std::move(entry_metadata)});
  }
  const std::scoped_lock hold(lock_);
  catalogue_ = std::move(built);
  return {};
}

std::shared_ptr<const Vst3ProgramCatalogue> Vst3ProgramSlot::vst3_program_catalogue() const {
  const std::scoped_lock hold(lock_);
  return catalogue_;
}

std::optional<std::uint32_t> Vst3ProgramSlot::vst3_program_resolve(const PluginStateRequest& request) const {
  const auto* load = std::get_if<LoadNative>(&request);
  if (load == nullptr || load->location.kind != 1 || load->location.location || !load->location.load_key) return std::nullopt;
  // Holding the pointer keeps the found entry valid even if a new table is applied meanwhile.
  const auto catalogue = vst3_program_catalogue();
  const auto found = catalogue->program_of_key.find(*load->location.load_key);
  if (found == catalogue->program_of_key.end()) return std::nullopt;
  return found->second;
}

// Reverse of vst3_program_resolve. A program whose name was skipped has no entry and gives
// nothing.
std::optional<NativePresetLocation> Vst3ProgramSlot::vst3_program_current(std::uint32_t program) const {
  const auto catalogue = vst3_program_catalogue();
  for (const NativePreset& entry : catalogue->entries) {
    const auto found = catalogue->program_of_key.find(*entry.target.load_key);
    if (found != catalogue->program_of_key.end() && found->second == program) return entry.target;
  }
  return std::nullopt;
}

}  // namespace brindlex::plugin_host::presets
