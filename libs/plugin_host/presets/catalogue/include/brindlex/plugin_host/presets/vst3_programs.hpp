#pragma once
// The native catalogue of a hosted VST3 plugin built in-process from its program list, and the
// identities of catalogue entries under the names the preset provider uses.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brindlex/base/error.hpp"
#include "brindlex/plugin_host/presets/native_catalog.hpp"
#include "brindlex/plugin_host/presets/state_jobs.hpp"

namespace brindlex::plugin_host::presets {

inline constexpr std::size_t kVst3ProgramLimit = 1024;
inline constexpr std::size_t kVst3ProgramNameBytes = 1024;

// The provider's name for native_preset_id.
[[nodiscard]] inline std::string native_preset_identity(std::string_view native_id, const NativePresetLocation& target) {
  return native_preset_id(native_id, target);
}

// For a valid managed location (kind 2), the 64 digits of its load key as written; else nothing.
[[nodiscard]] std::optional<std::string> native_preset_managed_id(const NativePresetLocation& location);

// Immutable once built; replaced as a whole.
struct Vst3ProgramCatalogue {
  std::uint64_t program_count = 0;
  std::vector<std::string> names;                    // as received
  std::vector<std::vector<std::string>> metadata;    // as received: none, or one row per name
  std::vector<NativePreset> entries;
  std::map<std::string, std::uint32_t, std::less<>> program_of_key;
  bool partial = false;
};

// Set once: the first program table that carries the plugin's class identity sets it (upper case),
// and it never changes afterwards.
class Vst3ClassIdentity {
 public:
  // True when the identity is now `class_id` (32 hexadecimal digits, either case): set by this call
  // or equal to what an earlier call set.
  [[nodiscard]] bool vst3_class_identity_offer(std::string_view class_id);
  [[nodiscard]] std::optional<std::string> vst3_class_identity() const;

 private:
  mutable std::mutex lock_;
  std::optional<std::string> identity_;
};

struct Vst3ProgramError {
  enum class Kind : std::uint8_t {
    table,     // "Invalid program table"
    metadata,  // "Invalid program metadata"
  };
  Kind kind = Kind::table;
  [[nodiscard]] std::string text() const;
};

class Vst3ProgramSlot {
 public:
  explicit Vst3ProgramSlot(std::string native_id);

  // Builds and installs the catalogue of a reported table, or keeps the current one (the same
  // object) when the table is unchanged. A refused table leaves the current catalogue in place.
  [[nodiscard]] base::Result<void, Vst3ProgramError> vst3_program_table_apply(
      const std::vector<std::string>& names, std::uint64_t program_count,
      const std::vector<std::vector<std::string>>& metadata);
  // The program a LoadNative request of a plugin location names, when the current catalogue has it.
  [[nodiscard]] std::optional<std::uint32_t> vst3_program_resolve(const PluginStateRequest& request) const;
  // The location of the first entry that maps to the program.
  [[nodiscard]] std::optional<NativePresetLocation> vst3_program_current(std::uint32_t program) const;
  // A reference that stays valid while newer catalogues are installed.
  [[nodiscard]] std::shared_ptr<const Vst3ProgramCatalogue> vst3_program_catalogue() const;

  [[nodiscard]] const std::string& native_id() const { return native_id_; }
  [[nodiscard]] const std::shared_ptr<Vst3ClassIdentity>& class_identity() const { return class_identity_; }

 private:
  std::string native_id_;
  mutable std::mutex lock_;
  std::shared_ptr<const Vst3ProgramCatalogue> catalogue_;
  std::shared_ptr<Vst3ClassIdentity> class_identity_ = std::make_shared<Vst3ClassIdentity>();
};

}  // namespace brindlex::plugin_host::presets
