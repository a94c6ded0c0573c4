/*
 * Turns a chosen path into a checked CLAP binary, and picks the plugin behind a CLAP entry. The
 * two halves share no state. clap_bundle_resolve_binary finds the file, looking inside a macOS
 * bundle where needed, tests the signature of the expected format, then gathers size, time and
 * canonical paths; the first failure ends it with a BundleScanError. nested_clap_choose_descriptor
 * walks the factory's descriptors through a cursor, and in effect mode keeps walking to make sure
 * the match is the only one. Between them stand path helpers for Windows prefixes and for
 * ordering.
 */
#include "brindlex/plugin_host/nested_clap/bundle_scan.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <system_error>
#include <vector>

#include "brindlex/base/text.hpp"

namespace brindlex::plugin_host::nested_clap {
namespace {

namespace fs = std::filesystem;
using Kind = BundleScanError::Kind;

// The 64-byte DOS header plus the 4-byte PE signature: a shorter file cannot hold both.
constexpr std::uint64_t kPeMinimumSize = 68;
constexpr std::size_t kPeDosHeaderSize = 64;
// Where the DOS header keeps the position of the PE signature, as its last four bytes (60 to 63).
constexpr std::size_t kPeOffsetField = 60;
constexpr std::size_t kWindowsPathLimit = 259;  // UTF-16 units of a plain path, not 260

// system_error stays empty for the kinds whose text does not append it.
std::unexpected<BundleScanError> fail(Kind kind, ClapBinaryFormat format, std::string system_error = {}) {
  return std::unexpected(BundleScanError{kind, format, std::move(system_error)});
}

// errno holds POSIX codes, so the generic category fits; on Windows the system category would read
// the number as a Win32 code.
std::string errno_text(int code) { return std::error_code(code, std::generic_category()).message(); }

// Goes through u8string so the result is UTF-8 on every platform; path::string() on Windows would
// use the narrow code page.
std::string path_text(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// The reverse of path_text: the bytes are passed as char8_t so the path reads them as UTF-8, not
// in the narrow code page.
fs::path path_from_text(std::string_view text) {
  return fs::path(std::u8string(text.begin(), text.end()));
}

// Canonicalizing is best effort: if the system cannot resolve the path, the text of the path as
// given comes back instead of an error.
std::string canonical_or_unchanged(const fs::path& path) {
  std::error_code error;
  const fs::path canonical = fs::canonical(path, error);
  return path_text(error ? path : canonical);
}

std::uint64_t nanoseconds_since_epoch(fs::file_time_type time) {
  const auto system = std::chrono::file_clock::to_sys(time);
  const auto since = system.time_since_epoch();
  // The result is unsigned, so a time before the epoch becomes 0 instead of a huge number.
  if (since.count() < 0) {
    return 0;
  }
  // Saturate rather than wrap for times past what 64 bits of nanoseconds hold.
  using Nanoseconds = std::chrono::duration<long double, std::nano>;
  const long double nanoseconds = std::chrono::duration_cast<Nanoseconds>(since).count();
  if (nanoseconds >= static_cast<long double>(std::numeric_limits<std::uint64_t>::max())) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
}

// Reads exactly `size` bytes at `offset`; the error is the system's description.
base::Result<std::vector<std::uint8_t>, std::string> read_at(std::ifstream& file, std::uint64_t offset,
                                                             std::size_t size, bool& seek_failed) {
  seek_failed = false;
  errno = 0;
  // Drops the end-of-file or failure bits of an earlier read, which would make the seek fail
  // without trying.
  file.clear();
  if (!file.seekg(static_cast<std::streamoff>(offset))) {
    seek_failed = true;
    // errno was zeroed before the seek, so a nonzero value is not left over from earlier work; the
    // stream need not set it, hence the EIO fallback.
    return std::unexpected(errno_text(errno != 0 ? errno : EIO));
  }
  std::vector<std::uint8_t> bytes(size);
  errno = 0;
  file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size));
  // A short read is an error even if some bytes arrived, so callers can index the result up to the
  // size they asked for.
  if (file.gcount() != static_cast<std::streamsize>(size)) {
    return std::unexpected(errno != 0 ? errno_text(errno) : std::string("unexpected end of file"));
  }
  return bytes;
}

// The executable inside a macOS bundle's Contents/MacOS.
base::Result<fs::path, BundleScanError> macos_bundle_binary(const fs::path& bundle) {
  auto listing = directory_listing_open(bundle / "Contents" / "MacOS");
  if (!listing) {
    return fail(Kind::enumerate_macos_folder, ClapBinaryFormat::MachO, listing.error().message());
  }
  std::vector<fs::path> kept;
  while (auto file = directory_next_file(*listing)) {
    kept.push_back(std::move(*file));
  }
  std::ranges::sort(kept, [](const fs::path& a, const fs::path& b) {
    return clap_bundle_path_less(path_text(a), path_text(b));
  });
  // Foo.clap gives the stem Foo, so Contents/MacOS/Foo is chosen even when other files lie beside
  // it.
  const fs::path stem = bundle.filename().stem();
  for (const fs::path& candidate : kept) {
    if (candidate.filename() == stem) {
      return candidate;
    }
  }
  // A lone file is taken whatever its name. No file at all and several without a name match both
  // end in the ambiguous error below.
  if (kept.size() == 1) {
    return kept.front();
  }
  return fail(Kind::ambiguous_macos_bundle, ClapBinaryFormat::MachO);
}

// Counts what the text would take as UTF-16, the unit Windows path limits are measured in. An "a"
// followed by one emoji above U+FFFF gives 1 + 2 = 3.
std::size_t utf16_units(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t offset = 0; offset < text.size();) {
    const auto decoded = base::decode_utf8_at(text, offset);
    if (!decoded) {
      // An undecodable byte counts as one unit and is stepped over alone, so the loop moves
      // forward on malformed text too.
      ++units;
      ++offset;
      continue;
    }
    units += decoded->code_point > 0xFFFF ? 2 : 1;
    offset += decoded->length;
  }
  return units;
}

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool has_feature(const char* const* features, std::string_view wanted) {
  if (features == nullptr) {
    return false;
  }
  // The list should end in a null pointer; the limit bounds the walk over a plugin's list that has
  // none.
  for (std::size_t i = 0; i < kFeatureSearchLimit && features[i] != nullptr; ++i) {
    if (wanted == features[i]) {
      return true;
    }
  }
  return false;
}

}  // namespace

// Uses the error_code overload, so a missing or unreadable folder comes back as a value and not as
// an exception.
base::Result<DirectoryListing, std::error_code> directory_listing_open(const fs::path& folder) {
  std::error_code error;
  fs::directory_iterator entries(folder, error);
  if (error) {
    return std::unexpected(error);
  }
  return DirectoryListing{std::move(entries)};
}

std::optional<fs::path> directory_next_file(DirectoryListing& listing) {
  const fs::directory_iterator end;
  while (listing.entries != end) {
    // The path is copied before the iterator steps on, because the entry changes with it. The file
    // in hand is therefore still returned when the step fails.
    fs::path path = listing.entries->path();
    std::error_code step;
    listing.entries.increment(step);
    if (step) {
      listing.entries = end;  // a listing that can no longer be read ends here
    }
    std::error_code error;
    // status follows links: a link to a file counts as a file, while a dangling link is skipped
    // like a folder.
    const fs::file_status status = fs::status(path, error);
    if (error || !fs::exists(status) || fs::is_directory(status)) {
      continue;
    }
    return path;
  }
  return std::nullopt;
}

std::string_view clap_binary_format_name(ClapBinaryFormat format) {
  switch (format) {
    case ClapBinaryFormat::PeCoff:
      return "PE/COFF";
    case ClapBinaryFormat::Elf:
      return "ELF";
    case ClapBinaryFormat::MachO:
      return "Mach-O";
  }
  return {};
}

// Kinds raised by a failed system call or read append system_error; the others describe the
// content and need no more than the format.
std::string BundleScanError::text() const {
  const std::string name(clap_binary_format_name(format));
  switch (kind) {
    case Kind::inspect_bundle:
      return "could not inspect bundle: " + system_error;
    case Kind::not_a_bundle_file:
      return "expected a " + name + " .clap file" + (format == ClapBinaryFormat::MachO ? " or macOS bundle" : "");
    case Kind::enumerate_macos_folder:
      return "could not enumerate Contents/MacOS: " + system_error;
    case Kind::ambiguous_macos_bundle:
      return "macOS CLAP bundle does not contain one unambiguous executable";
    case Kind::open_binary:
      return "could not open binary: " + system_error;
    case Kind::inspect_binary_metadata:
      return "could not inspect binary metadata: " + system_error;
    case Kind::read_signature:
      return "could not read " + name + " signature: " + system_error;
    case Kind::missing_signature:
      // Raised only by the ELF and Mach-O checks, so two texts are enough; PE/COFF has its own
      // kinds for its two signatures.
      return format == ClapBinaryFormat::MachO ? "binary is missing a Mach-O or universal-binary signature"
                                               : "binary is missing the ELF signature";
    case Kind::pe_too_small:
      return "PE/COFF binary is too small";
    case Kind::read_pe_dos_header:
      return "could not read PE DOS header: " + system_error;
    case Kind::pe_missing_mz:
      return "PE/COFF binary is missing the MZ header";
    case Kind::pe_offset_outside:
      return "PE/COFF header offset is outside the file";
    case Kind::seek_pe_header:
      return "could not seek to PE header: " + system_error;
    case Kind::read_pe_signature:
      return "could not read PE signature: " + system_error;
    case Kind::pe_missing_signature:
      return "PE/COFF binary is missing the PE signature";
    case Kind::inspect_platform_binary:
      return "could not inspect platform binary: " + system_error;
  }
  return {};
}

base::Result<void, BundleScanError> elf_signature_check(std::span<const std::uint8_t> first_bytes) {
  static constexpr std::array<std::uint8_t, 4> kElf{0x7F, 'E', 'L', 'F'};
  // The size is tested first because std::equal reads four bytes from first_bytes without knowing
  // its end.
  if (first_bytes.size() < 4 || !std::equal(kElf.begin(), kElf.end(), first_bytes.begin())) {
    return fail(Kind::missing_signature, ClapBinaryFormat::Elf);
  }
  return {};
}

// Accepts thin 32-bit and 64-bit files and both universal headers, each in either byte order.
base::Result<void, BundleScanError> macho_signature_check(std::span<const std::uint8_t> first_bytes) {
  static constexpr std::array<std::array<std::uint8_t, 4>, 4> kSignatures{{
      {0xFE, 0xED, 0xFA, 0xCE},
      {0xFE, 0xED, 0xFA, 0xCF},
      {0xCA, 0xFE, 0xBA, 0xBE},
      {0xCA, 0xFE, 0xBA, 0xBF},
  }};
  if (first_bytes.size() >= 4) {
    for (const auto& signature : kSignatures) {
      // The reversed comparison covers the other byte order: a file starting CF FA ED FE matches
      // the second entry read backwards.
      if (std::equal(signature.begin(), signature.end(), first_bytes.begin()) ||
          std::equal(signature.rbegin(), signature.rend(), first_bytes.begin())) {
        return {};
      }
    }
  }
  return fail(Kind::missing_signature, ClapBinaryFormat::MachO);
}

// Returns the position of the PE signature, checked so that four bytes can be read there. With
// bytes 80 00 00 00 in the field the offset is 128: a file of 132 bytes passes, one of 131 fails
// because 128 > 127.
base::Result<std::uint64_t, BundleScanError> pe_header_offset(std::span<const std::uint8_t> dos_header,
                                                              std::uint64_t file_size) {
  if (dos_header.size() < kPeDosHeaderSize || dos_header[0] != 'M' || dos_header[1] != 'Z') {
    return fail(Kind::pe_missing_mz, ClapBinaryFormat::PeCoff);
  }
  std::uint64_t offset = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    // The field is little-endian. Widening before the shift keeps a set top bit from turning into
    // a sign.
    offset |= std::uint64_t{dos_header[kPeOffsetField + i]} << (8 * i);
  }
  // The file_size < 4 test comes first, since the unsigned subtraction would otherwise wrap and
  // let any offset through.
  if (file_size < 4 || offset > file_size - 4) {
    return fail(Kind::pe_offset_outside, ClapBinaryFormat::PeCoff);
  }
  return offset;
}

base::Result<void, BundleScanError> pe_signature_check(std::span<const std::uint8_t> signature) {
  static constexpr std::array<std::uint8_t, 4> kPe{'P', 'E', 0, 0};
  if (signature.size() < 4 || !std::equal(kPe.begin(), kPe.end(), signature.begin())) {
    return fail(Kind::pe_missing_signature, ClapBinaryFormat::PeCoff);
  }
  return {};
}

// The format is the one the caller expects; it is not detected from the file. A folder is accepted
// for Mach-O only.
base::Result<ClapBundleBinary, BundleScanError> clap_bundle_resolve_binary(std::string_view chosen,
                                                                           ClapBinaryFormat format) {
  const fs::path path = path_from_text(chosen);
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  if (error) {
    return fail(Kind::inspect_bundle, format, error.message());
  }
  fs::path binary;
  // In a bundle the file to check is the executable inside; bundle_path still keeps the folder
  // that was chosen.
  if (fs::is_directory(status) && format == ClapBinaryFormat::MachO) {
    auto found = macos_bundle_binary(path);
    if (!found) {
      return std::unexpected(found.error());
    }
    binary = std::move(*found);
  } else if (fs::is_regular_file(status)) {
    binary = path;
  } else {
    // A folder, or a device or pipe that reading could block on.
    return fail(Kind::not_a_bundle_file, format);
  }

  {
    errno = 0;
    std::ifstream file(binary, std::ios::binary);
    if (!file) {
      // The stream reports only that opening failed. The reason comes from errno, zeroed just
      // before, with ENOENT as the fallback.
      return fail(Kind::open_binary, format, errno_text(errno != 0 ? errno : ENOENT));
    }
    const std::uint64_t size = fs::file_size(binary, error);
    if (error) {
      return fail(Kind::inspect_binary_metadata, format, error.message());
    }
    bool seek_failed = false;
    if (format == ClapBinaryFormat::PeCoff) {
      // Tested before any read, so a tiny file is reported as too small and not as a failed header
      // read.
      if (size < kPeMinimumSize) {
        return fail(Kind::pe_too_small, format);
      }
      // seek_failed is not consulted here: a failed seek to the start is reported as a failed
      // header read.
      auto header = read_at(file, 0, kPeDosHeaderSize, seek_failed);
      if (!header) {
        return fail(Kind::read_pe_dos_header, format, header.error());
      }
      auto offset = pe_header_offset(*header, size);
      if (!offset) {
        return std::unexpected(offset.error());
      }
      auto signature = read_at(file, *offset, 4, seek_failed);
      if (!signature) {
        // The offset comes from the file itself, so the seek can fail on its own, and read_at
        // tells the two cases apart.
        return fail(seek_failed ? Kind::seek_pe_header : Kind::read_pe_signature, format, signature.error());
      }
      if (auto checked = pe_signature_check(*signature); !checked) {
        return std::unexpected(checked.error());
      }
    } else {
      // Four bytes settle both remaining formats. A file shorter than that ends as read_signature,
      // not as missing_signature.
      auto first = read_at(file, 0, 4, seek_failed);
      if (!first) {
        return fail(Kind::read_signature, format, first.error());
      }
      auto checked = format == ClapBinaryFormat::Elf ? elf_signature_check(*first) : macho_signature_check(*first);
      if (!checked) {
        return std::unexpected(checked.error());
      }
    }
  }  // the file is closed here, whatever the outcome above

  ClapBundleBinary result;
  // Size and time are taken together once the signature has passed; a failure at this stage has
  // its own kind.
  result.binary_size = fs::file_size(binary, error);
  if (error) {
    return fail(Kind::inspect_platform_binary, format, error.message());
  }
  const fs::file_time_type written = fs::last_write_time(binary, error);
  if (error) {
    return fail(Kind::inspect_platform_binary, format, error.message());
  }
  result.binary_modification_time = nanoseconds_since_epoch(written);
  // For a plain file both paths are the same; for a macOS bundle one names the folder and the
  // other the executable in it.
  result.bundle_path = canonical_or_unchanged(path);
  result.binary_path = canonical_or_unchanged(binary);
  return result;
}

// Gives the plain form of a verbatim Windows path, or nothing when there is no prefix or the plain
// form might not name the same file. \\?\C:\a\b becomes C:\a\b, and \\?\UNC\server\share becomes
// \\server\share.
std::optional<std::string> path_strip_verbatim_prefix(std::string_view path) {
  constexpr std::string_view kVerbatim = "\\\\?\\";
  constexpr std::string_view kUnc = "UNC\\";
  if (!path.starts_with(kVerbatim)) {
    return std::nullopt;
  }
  const std::string_view rest = path.substr(kVerbatim.size());
  std::string plain;
  if (rest.starts_with(kUnc)) {
    plain = "\\\\" + std::string(rest.substr(kUnc.size()));
  } else {
    // Only a full drive root has a plain form. Volume and device names do not, and C:a without the
    // backslash would be relative to the drive's current folder.
    if (rest.size() < 3 || !is_ascii_letter(rest[0]) || rest[1] != ':' || rest[2] != '\\') {
      return std::nullopt;
    }
    plain = std::string(rest);
  }
  // The verbatim form may exceed the plain limit, so the length is measured after stripping;
  // exactly 259 units still pass.
  if (utf16_units(plain) > kWindowsPathLimit) {
    return std::nullopt;
  }
  // Windows drops a trailing space or dot of a component in plain form, so such a path (and . or
  // ..) names another file without the prefix.
  std::size_t start = 0;
  while (start <= plain.size()) {
    // One component per pass, the last running to the end of the text. For C:\a. the second pass
    // covers positions 3 to 5 and refuses on the final dot.
    const std::size_t end = std::min(plain.find('\\', start), plain.size());
    // end > start skips empty components, such as the two before a server name, where end - 1
    // would lie outside the component.
    if (end > start && (plain[end - 1] == ' ' || plain[end - 1] == '.')) {
      return std::nullopt;
    }
    start = end + 1;
  }
  return plain;
}

// On Windows the plain form is preferred, but only if the file system confirms it; on other
// platforms the path is returned unchanged.
std::string clap_loadable_path(std::string_view path) {
#if defined(_WIN32)
  if (auto plain = path_strip_verbatim_prefix(path)) {
    std::error_code given_error;
    std::error_code plain_error;
    const fs::path given = fs::canonical(path_from_text(path), given_error);
    const fs::path stripped = fs::canonical(path_from_text(*plain), plain_error);
    // Both forms must resolve, and to the same place, compared component by component. If either
    // cannot be resolved, the given path is kept.
    if (!given_error && !plain_error && std::ranges::equal(given, stripped)) {
      return *plain;
    }
  }
#endif
  return std::string(path);
}

std::string path_to_forward_slashes(std::string_view path) {
  std::string text = base::replace_invalid_utf8(path);
  std::ranges::replace(text, '\\', '/');
  std::string lowered;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(lowered);
  return lowered;
}

// Paths that differ only in case or slash direction count as equal, so neither sorts before the
// other.
bool clap_bundle_path_less(std::string_view a, std::string_view b) {
  return path_to_forward_slashes(a) < path_to_forward_slashes(b);
}

// ---- plugin choice --------------------------------------------------------------------------

DescriptorCursor descriptor_cursor(const clap_plugin_factory_t& factory) {
  // The count is asked for once and fixed in the cursor. A factory without the callback counts as
  // having no plugins.
  return DescriptorCursor{0, factory.get_plugin_count == nullptr ? 0 : factory.get_plugin_count(&factory)};
}

bool clap_features_include_instrument(const char* const* features, std::size_t limit) {
  if (features == nullptr) {
    return false;
  }
  for (std::size_t i = 0; i < limit && features[i] != nullptr; ++i) {
    if (std::string_view(features[i]) == "instrument") {
      return true;
    }
  }
  return false;
}

// Returns the next acceptable descriptor, or null when the cursor is used up. Calling it again
// with the same cursor continues behind the last match.
const clap_plugin_descriptor_t* nested_clap_next_descriptor(DescriptorCursor& cursor,
                                                            const clap_plugin_factory_t& factory, bool effect_mode,
                                                            std::optional<std::string_view> requested_plugin_id) {
  // An empty id means no particular plugin was asked for; kept as a request, it would match only
  // an empty id.
  if (requested_plugin_id && requested_plugin_id->empty()) {
    requested_plugin_id.reset();
  }
  while (cursor.next < cursor.count) {
    // The cursor moves on before any test, so a rejected or returned index is not looked at twice.
    const std::uint32_t index = cursor.next++;
    if (factory.get_plugin_descriptor == nullptr) {
      continue;
    }
    const clap_plugin_descriptor_t* descriptor = factory.get_plugin_descriptor(&factory, index);
    if (descriptor == nullptr || descriptor->id == nullptr) {
      continue;
    }
    const std::string_view id(descriptor->id);
    // An insert needs a pure effect: a plugin listing both audio-effect and instrument is refused,
    // and so is Brindlex's own id.
    if (effect_mode && (id == kBrindlexPluginId || !has_feature(descriptor->features, "audio-effect") ||
                        has_feature(descriptor->features, "instrument"))) {
      continue;
    }
    if (requested_plugin_id && id != *requested_plugin_id) {
      continue;
    }
    return descriptor;
  }
  return nullptr;
}

std::string PluginChoiceError::text() const {
  switch (kind) {
    case Kind::no_factory:
      return "nested CLAP entry has no plugin factory";
    case Kind::no_effect_for_insert:
      return "Select a CLAP audio effect, not an instrument or Brindlex itself.";
    case Kind::requested_id_missing:
      return "selected native CLAP plugin ID is not in this bundle";
    case Kind::no_plugin:
      return "nested CLAP bundle advertises no plugin";
    case Kind::ambiguous_effect:
      return "Ambiguous CLAP effect bundle; select a single-effect bundle.";
  }
  return {};
}

// In effect mode the answer is the same with or without a requested id, because the filter may
// have refused that very plugin.
PluginChoiceError plugin_choice_error(bool effect_mode, bool plugin_id_requested) {
  if (effect_mode) {
    return PluginChoiceError{PluginChoiceError::Kind::no_effect_for_insert};
  }
  return PluginChoiceError{plugin_id_requested ? PluginChoiceError::Kind::requested_id_missing
                                               : PluginChoiceError::Kind::no_plugin};
}

base::Result<ChosenDescriptor, PluginChoiceError> nested_clap_choose_descriptor(
    const clap_plugin_entry_t& entry, bool effect_mode, std::optional<std::string_view> requested_plugin_id) {
  const auto* factory = static_cast<const clap_plugin_factory_t*>(
      entry.get_factory == nullptr ? nullptr : entry.get_factory(CLAP_PLUGIN_FACTORY_ID));
  if (factory == nullptr) {
    return std::unexpected(PluginChoiceError{PluginChoiceError::Kind::no_factory});
  }
  // Repeated here although the search does it on its own copy: the error choice below must see an
  // empty id as no request, and so answer no_plugin.
  if (requested_plugin_id && requested_plugin_id->empty()) {
    requested_plugin_id.reset();
  }
  DescriptorCursor cursor = descriptor_cursor(*factory);
  const clap_plugin_descriptor_t* first = nested_clap_next_descriptor(cursor, *factory, effect_mode, requested_plugin_id);
  if (first == nullptr) {
    return std::unexpected(plugin_choice_error(effect_mode, requested_plugin_id.has_value()));
  }
  if (effect_mode) {
    // Searches on from behind the first match. With effects at 0 and 2 and an instrument at 1, the
    // first call returns 0 and this one returns 2, which is ambiguous. A requested id narrows both
    // searches, so a bundle of several effects works once one is named.
    if (nested_clap_next_descriptor(cursor, *factory, effect_mode, requested_plugin_id) != nullptr) {
      return std::unexpected(PluginChoiceError{PluginChoiceError::Kind::ambiguous_effect});
    }
    // The effect filter has already refused instruments, so the flag needs no second look at the
    // features.
    return ChosenDescriptor{first, false};
  }
  // Outside effect mode the first match wins, however many plugins the bundle offers.
  return ChosenDescriptor{first, clap_features_include_instrument(first->features)};
}

}  // namespace brindlex::plugin_host::nested_clap
