#pragma once
// From the path a user chose to the one binary the operating system will load, and from the
// binary's plugin factory to the one plugin that is wanted. The scan checks the platform's
// executable format without loading anything; the signature checks of the other platforms' formats
// are kept here too, so that every build can test them.

#include <clap/clap.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "brindlex/base/error.hpp"

namespace brindlex::plugin_host::nested_clap {

enum class ClapBinaryFormat : std::uint8_t { PeCoff, Elf, MachO };

#if defined(_WIN32)
inline constexpr ClapBinaryFormat kPlatformBinaryFormat = ClapBinaryFormat::PeCoff;
#elif defined(__APPLE__)
inline constexpr ClapBinaryFormat kPlatformBinaryFormat = ClapBinaryFormat::MachO;
#else
inline constexpr ClapBinaryFormat kPlatformBinaryFormat = ClapBinaryFormat::Elf;
#endif

// "PE/COFF", "ELF", "Mach-O".
[[nodiscard]] std::string_view clap_binary_format_name(ClapBinaryFormat format);

struct ClapBundleBinary {
  std::string bundle_path;  // canonical, or as chosen when that fails
  std::string binary_path;  // the file to load, canonical or unchanged
  std::uint64_t binary_size = 0;
  std::uint64_t binary_modification_time = 0;  // ns since the Unix epoch, saturated, 0 before it
};

struct BundleScanError {
  // The fixed texts; those that name a system failure are followed by its description.
  enum class Kind : std::uint8_t {
    inspect_bundle,
    not_a_bundle_file,
    enumerate_macos_folder,
    ambiguous_macos_bundle,
    open_binary,
    inspect_binary_metadata,
    read_signature,
    missing_signature,
    pe_too_small,
    read_pe_dos_header,
    pe_missing_mz,
    pe_offset_outside,
    seek_pe_header,
    read_pe_signature,
    pe_missing_signature,
    inspect_platform_binary,
  };
  Kind kind;
  ClapBinaryFormat format = kPlatformBinaryFormat;
  std::string system_error;

  [[nodiscard]] std::string text() const;
};

[[nodiscard]] base::Result<ClapBundleBinary, BundleScanError> clap_bundle_resolve_binary(
    std::string_view path, ClapBinaryFormat format = kPlatformBinaryFormat);

// The signature checks on bytes already read. ELF and Mach-O look at the first 4 bytes; PE/COFF at
// the DOS header (the first 64 bytes) and the file size, which give the offset of the PE signature.
[[nodiscard]] base::Result<void, BundleScanError> elf_signature_check(std::span<const std::uint8_t> first_bytes);
[[nodiscard]] base::Result<void, BundleScanError> macho_signature_check(std::span<const std::uint8_t> first_bytes);
[[nodiscard]] base::Result<std::uint64_t, BundleScanError> pe_header_offset(std::span<const std::uint8_t> dos_header,
                                                                            std::uint64_t file_size);
[[nodiscard]] base::Result<void, BundleScanError> pe_signature_check(std::span<const std::uint8_t> signature);

// A folder's entries in the order the system lists them.
struct DirectoryListing {
  std::filesystem::directory_iterator entries;  // the end once done or no longer readable
};
// The listing of `folder`, or the system's error when it cannot be opened.
[[nodiscard]] base::Result<DirectoryListing, std::error_code> directory_listing_open(
    const std::filesystem::path& folder);
// The full path of the next entry that is not a folder once links are followed (a link to a file
// counts, one to a folder or to nothing does not); none at the end. Entries whose metadata cannot
// be read are skipped, never reported.
[[nodiscard]] std::optional<std::filesystem::path> directory_next_file(DirectoryListing& listing);

// The path handed to the library loader and to the entry's init.
[[nodiscard]] std::string clap_loadable_path(std::string_view path);
// The plain form of a Windows verbatim path (\\?\C:\... or \\?\UNC\...), when it has one.
[[nodiscard]] std::optional<std::string> path_strip_verbatim_prefix(std::string_view path);
// The comparison key of a bundle path: backslashes as '/', fully lower-cased.
[[nodiscard]] std::string path_to_forward_slashes(std::string_view path);
[[nodiscard]] bool clap_bundle_path_less(std::string_view a, std::string_view b);

// ---- plugin choice --------------------------------------------------------------------------

inline constexpr char kBrindlexPluginId[] = "audio.tovik.brindlex";

struct DescriptorCursor {
  std::uint32_t next = 0;
  std::uint32_t count = 0;
};
// The cursor over a factory's descriptors (count 0 when it has no count function).
[[nodiscard]] DescriptorCursor descriptor_cursor(const clap_plugin_factory_t& factory);

// The next descriptor from the cursor that the choice rule admits; the cursor moves past every
// index it looks at, so a second walk continues behind the first hit. In effect mode only effects
// qualify: "audio-effect" among the first 128 features, not "instrument", not Brindlex. An empty
// requested id counts as none.
[[nodiscard]] const clap_plugin_descriptor_t* nested_clap_next_descriptor(
    DescriptorCursor& cursor, const clap_plugin_factory_t& factory, bool effect_mode,
    std::optional<std::string_view> requested_plugin_id);

inline constexpr std::size_t kFeatureSearchLimit = 128;
// "instrument" among the first `limit` features (ending early at the terminator).
[[nodiscard]] bool clap_features_include_instrument(const char* const* features,
                                                    std::size_t limit = kFeatureSearchLimit);

struct PluginChoiceError {
  enum class Kind : std::uint8_t { no_factory, no_effect_for_insert, requested_id_missing, no_plugin, ambiguous_effect };
  Kind kind;
  [[nodiscard]] std::string text() const;
};
// The no-choice error for the given request.
[[nodiscard]] PluginChoiceError plugin_choice_error(bool effect_mode, bool plugin_id_requested);

struct ChosenDescriptor {
  const clap_plugin_descriptor_t* descriptor = nullptr;
  bool instrument = false;  // always false in effect mode
};
// The descriptor an instance of this entry is created from. In effect mode it must be the bundle's
// only acceptable one.
[[nodiscard]] base::Result<ChosenDescriptor, PluginChoiceError> nested_clap_choose_descriptor(
    const clap_plugin_entry_t& entry, bool effect_mode, std::optional<std::string_view> requested_plugin_id);

}  // namespace brindlex::plugin_host::nested_clap
