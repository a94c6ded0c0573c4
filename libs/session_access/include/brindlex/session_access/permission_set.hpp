#pragma once
// The twelve permissions of a share session's members. As a number, bit i is flag i: the order is
// the one a service grant's "permissions" number uses.

#include <cstdint>
#include <optional>
#include <string_view>

namespace brindlex::session_access {

enum class Permission : std::uint8_t {
  parameters_read = 0,
  parameters_write = 1,
  presets_read = 2,
  presets_write = 3,
  mirror_view = 4,
  mirror_input = 5,
  audio_listen = 6,
  midi_replay = 7,
  template_read = 8,
  template_write = 9,
  template_apply = 10,
  shared_mix_write = 11,
};
inline constexpr std::uint16_t kMaxPermissionBits = 4095;

std::string_view permission_name(Permission permission);

class PermissionSet {
 public:
  constexpr PermissionSet() = default;
  // Nothing when a bit above flag 11 is set; the consistency rules are not looked at.
  static constexpr std::optional<PermissionSet> from_bits(std::uint64_t bits) {
    if (bits > kMaxPermissionBits) return std::nullopt;
    return PermissionSet(static_cast<std::uint16_t>(bits));
  }
  [[nodiscard]] constexpr std::uint16_t bits() const { return bits_; }
  [[nodiscard]] constexpr bool has(Permission permission) const { return (bits_ >> static_cast<int>(permission) & 1) != 0; }
  [[nodiscard]] constexpr bool empty() const { return bits_ == 0; }
  [[nodiscard]] constexpr PermissionSet with(Permission permission) const {
    return PermissionSet(static_cast<std::uint16_t>(bits_ | 1U << static_cast<int>(permission)));
  }
  // Each dependent flag with the one it needs: writing parameters or presets needs reading them,
  // input to the editor needs its image, writing or applying a template needs reading templates.
  [[nodiscard]] constexpr bool consistent() const {
    const auto needs = [this](Permission dependent, Permission required) { return !has(dependent) || has(required); };
    return needs(Permission::parameters_write, Permission::parameters_read) &&
           needs(Permission::presets_write, Permission::presets_read) &&
           needs(Permission::mirror_input, Permission::mirror_view) &&
           needs(Permission::template_write, Permission::template_read) &&
           needs(Permission::template_apply, Permission::template_read);
  }
  friend constexpr bool operator==(const PermissionSet&, const PermissionSet&) = default;

 private:
  constexpr explicit PermissionSet(std::uint16_t bits) : bits_(bits) {}
  std::uint16_t bits_ = 0;
};

// A grant's number as a set a service may be admitted with: 1 to 4095 and consistent.
[[nodiscard]] constexpr bool permission_bits_grantable(std::uint64_t bits) {
  const auto set = PermissionSet::from_bits(bits);
  return set && !set->empty() && set->consistent();
}

}  // namespace brindlex::session_access
