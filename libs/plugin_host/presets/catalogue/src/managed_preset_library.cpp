/*
 * Stores a plugin's presets as files in a private folder whose name is derived from the plugin's
 * format and native ID. managed_library_open checks the ID and works out the folder; listing,
 * loading and saving then each take the folder's lock without waiting and keep it until they
 * return. Listing and saving first clear unfinished saves and scan the folder against its limits.
 * A preset file holds a four-byte header length, the header and the encoded state, and first
 * exists under a partial name.
 */
#include "brindlex/plugin_host/presets/managed_preset_library.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <system_error>
#include <tuple>
#include <utility>

#include "brindlex/base/byte_order.hpp"
#include "brindlex/base/digest.hpp"
#include "brindlex/base/hex.hpp"
#include "brindlex/base/text.hpp"
#include "brindlex/platform/directory_entries.hpp"
#include "brindlex/platform/file_lock.hpp"
#include "brindlex/platform/file_status.hpp"
#include "brindlex/platform/private_files.hpp"
#include "brindlex/platform/process.hpp"
#include "brindlex/plugin_host/presets/preset_query.hpp"

namespace brindlex::plugin_host::presets {
namespace {

namespace fs = std::filesystem;

// The lock file lies among the presets. scan() leaves it out of the byte total but counts it as an
// entry.
constexpr std::string_view kLockName = "library.lock";
constexpr std::string_view kPresetExtension = ".qxpreset";
constexpr std::string_view kPartialExtension = ".partial";

using Kind = ManagedLibraryError::Kind;

// The unexpected value converts to a Result of any value type, so one helper serves the functions
// here.
std::unexpected<ManagedLibraryError> fail(Kind kind, std::string detail = {}) {
  return std::unexpected(ManagedLibraryError{kind, std::move(detail)});
}

std::unexpected<ManagedLibraryError> io_failure(int code) {
  return fail(Kind::io, std::error_code(code, std::generic_category()).message());
}

// Keeps only the message; callers see Kind::preset whatever the cause was.
std::unexpected<ManagedLibraryError> preset_failure(const ManagedPresetError& error) {
  return fail(Kind::preset, error.text());
}

std::string sha256_hex(std::string_view text) { return base::hex_encode(base::sha256(text)); }

// These names go into the digest that names the folder. Changing their spelling would make
// existing libraries impossible to find.
std::string_view format_name(PluginFormat format) {
  switch (format) {
    case PluginFormat::Clap:
      return "Clap";
    case PluginFormat::Vst3:
      return "Vst3";
    case PluginFormat::Vst2:
      return "Vst2";
  }
  return "Clap";
}

bool ends_with(std::string_view name, std::string_view suffix) {
  return name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
}

// Applied before a save and again after a load, since a file's place in the folder does not prove
// which plugin its state belongs to.
base::Result<void, ManagedLibraryError> belongs_to(const ManagedPresetLibrary& library, const PluginState& state) {
  if (state.format() != library.format()) return fail(Kind::other_format);
  if (state.native_plugin_id() != library.native_plugin_id()) {
    return fail(Kind::other_plugin);
  }
  return {};
}

// Creates the folder, then takes its lock without waiting; held until the returned lock goes.
base::Result<platform::ExclusiveFileLock, ManagedLibraryError> lock(const ManagedPresetLibrary& library) {
  // The lock file lives inside the folder, so the folder must exist first.
  if (auto made = platform::ensure_private_folder(library.directory()); !made) {
    return fail(Kind::io, made.error().detail());
  }
  auto held = platform::ExclusiveFileLock::try_acquire(library.directory() / kLockName);
  if (held) return std::move(*held);
  // busy means another holder has the lock and a later try may succeed. Failing to open the lock
  // file is reported as plain I/O with its own message.
  switch (held.error().kind) {
    case platform::FileLockError::Kind::held_elsewhere:
      return fail(Kind::busy);
    case platform::FileLockError::Kind::lock:
      return fail(Kind::lock_failed);
    case platform::FileLockError::Kind::open:
      break;
  }
  return io_failure(held.error().code);
}

// A save in progress holds the lock, so a "<id>.partial" seen under the lock was left by a save
// that never finished (a crash). Left alone, such files would count towards the limits until the
// library could take no more.
void remove_abandoned_saves(const fs::path& directory) {
  auto entries = platform::DirectoryEntries::open(directory, false);
  // Not reported here, because scan() opens the same folder next and returns the error.
  if (!entries) return;
  // Paths are gathered first and removed after the walk, so the folder does not change while it is
  // being read.
  std::vector<fs::path> abandoned;
  while (auto entry = entries->next()) {
    if (!*entry || !ends_with(**entry, kPartialExtension)) continue;
    const fs::path path = directory / **entry;
    // A directory or link with the partial extension is not touched; scan() then refuses the
    // library because of it.
    if (auto status = platform::file_status(path, false); status && status->kind == platform::PathKind::regular_file) {
      abandoned.push_back(path);
    }
  }
  for (const auto& path : abandoned) {
    // A file that cannot be removed is no error by itself, but it goes on counting towards the
    // limits in scan().
    std::error_code ignored;
    fs::remove(path, ignored);
  }
}

struct ScanResult {
  std::vector<fs::path> presets;
  // Covers each scanned file except the lock, whatever its extension, so stray files use up room
  // too.
  std::uint64_t bytes = 0;
};

// Fails as a whole on the first unreadable entry, directory, link or exceeded limit, and never
// returns a partial list. Call it with the lock held, or a save could change the folder meanwhile.
base::Result<ScanResult, ManagedLibraryError> scan(const fs::path& directory) {
  auto entries = platform::DirectoryEntries::open(directory, false);
  if (!entries) return io_failure(entries.error().code);
  ScanResult result;
  std::size_t seen = 0;
  while (auto entry = entries->next()) {
    // Tested before counting, so a folder with exactly the limit passes and one more entry fails.
    if (seen >= kManagedLibraryEntryLimit) return fail(Kind::entry_limit);
    ++seen;
    if (!*entry) return io_failure(entry->error().code);
    const std::string& name = **entry;
    if (name == kLockName) continue;
    const fs::path path = directory / name;
    auto status = platform::file_status(path, false);
    if (!status) return io_failure(status.error().code);
    if (status->kind == platform::PathKind::directory || status->kind == platform::PathKind::link) {
      return fail(Kind::unexpected_entry);
    }
    result.bytes += status->bytes;
    if (result.bytes > kManagedLibraryByteLimit) return fail(Kind::byte_limit);
    if (ends_with(name, kPresetExtension)) {
      result.presets.push_back(path);
      // A library holding exactly the limit can still be listed; managed_library_save is what
      // refuses to go past it.
      if (result.presets.size() > kManagedLibraryPresetLimit) return fail(Kind::count_limit);
    }
  }
  return result;
}

// Locks, clears abandoned saves and scans: the start of every operation that reads the folder.
struct Locked {
  // Travels with the scan because the result is only dependable while no other process can save.
  // Dropping this early would let the totals go stale.
  platform::ExclusiveFileLock lock;
  ScanResult scan;
};
base::Result<Locked, ManagedLibraryError> lock_and_scan(const ManagedPresetLibrary& library) {
  auto held = lock(library);
  if (!held) return std::unexpected(held.error());
  // Must come after the lock, or it could delete a save in progress, and before the scan, so that
  // leftovers are not counted.
  remove_abandoned_saves(library.directory());
  auto scanned = scan(library.directory());
  if (!scanned) return std::unexpected(scanned.error());
  return Locked{std::move(*held), std::move(*scanned)};
}

// Tells apart two saves by one process that read the same clock value.
std::atomic<std::uint64_t> save_counter{0};

}  // namespace

std::string ManagedLibraryError::text() const {
  switch (kind) {
    case Kind::io: return "managed preset I/O failed: " + detail;
    case Kind::busy:
      return "preset library is busy or unavailable: lock acquisition failed because the operation would block";
    case Kind::lock_failed: return "preset library is busy or unavailable: lock acquisition failed due to I/O error";
    case Kind::other_format: return "plugin state belongs to another plugin format";
    case Kind::other_plugin: return "plugin state belongs to another native plugin ID";
    case Kind::relative_root: return "preset library requires an absolute root";
    case Kind::entry_limit: return "preset directory entry limit reached";
    case Kind::unexpected_entry: return "unexpected non-file in preset library";
    case Kind::byte_limit: return "preset library byte limit reached";
    case Kind::count_limit: return "preset library count limit reached";
    case Kind::state_too_large: return "preset state exceeds its byte limit";
    case Kind::full: return "managed preset count limit reached";
    case Kind::full_of_bytes: return "managed preset library byte limit reached";
    case Kind::clock_before_1970: return "the system clock is set before 1970";
    case Kind::preset:
    case Kind::state: return detail;
  }
  return detail;
}

// For process 12, time 5 and counter 0 the hashed text is "12:5:0". The colons keep 1 and 23 from
// reading like 12 and 3.
std::string managed_preset_id(std::uint32_t process_id, std::uint64_t nanoseconds_since_1970, std::uint64_t counter) {
  return sha256_hex(std::to_string(process_id) + ":" + std::to_string(nanoseconds_since_1970) + ":" +
                    std::to_string(counter));
}

// Touches no files; the folder is first made when lock() runs. The root must be absolute, so the
// library does not move with the working directory.
base::Result<ManagedPresetLibrary, ManagedLibraryError> managed_library_open(
    const fs::path& root, PluginFormat format, std::span<const std::uint8_t> native_plugin_id) {
  if (!root.is_absolute()) return fail(Kind::relative_root);
  PluginStateBytes id(native_plugin_id.begin(), native_plugin_id.end());
  // Builds a state without content just to have the ID checked by the same rules as a real one.
  if (auto valid = plugin_state_new(format, id, std::nullopt, {}); !valid) return fail(Kind::state, valid.error().text());
  // The ID is raw bytes, so it is hashed to hex before being joined to the format name. The folder
  // name is then a digest of fixed length with no characters special to paths.
  const std::string id_digest = sha256_hex(std::string_view(reinterpret_cast<const char*>(id.data()), id.size()));
  const std::string folder = sha256_hex(std::string(format_name(format)) + ":" + id_digest);
  return ManagedPresetLibrary(root / folder, format, std::move(id));
}

base::Result<std::vector<ManagedPresetSummary>, ManagedLibraryError> managed_library_list(
    const ManagedPresetLibrary& library) {
  // Listing a library that was never used gives an empty list and does not create its folder,
  // which lock() would do.
  if (!platform::file_status(library.directory(), false)) return std::vector<ManagedPresetSummary>{};
  auto locked = lock_and_scan(library);
  if (!locked) return std::unexpected(locked.error());
  struct Sorted {
    std::string key;
    ManagedPresetSummary summary;
  };
  std::vector<Sorted> presets;
  presets.reserve(locked->scan.presets.size());
  for (const auto& path : locked->scan.presets) {
    auto read = managed_preset_header_read(path);
    // One unreadable header fails the whole listing rather than leaving that preset out.
    if (!read) return preset_failure(read.error());
    // Braced initialisers run left to right, so the name is lowered into the key before the
    // summary is moved away.
    presets.push_back({preset_lower_case(read->metadata.preset.name), std::move(read->metadata.preset)});
  }
  std::ranges::sort(presets, [](const Sorted& left, const Sorted& right) {
    // "Pad" and "pad" share a key; the ID then decides, so the order does not depend on how the
    // folder lists its files.
    return std::tie(left.key, left.summary.id) < std::tie(right.key, right.summary.id);
  });
  std::vector<ManagedPresetSummary> summaries;
  summaries.reserve(presets.size());
  for (auto& preset : presets) summaries.push_back(std::move(preset.summary));
  return summaries;
}

base::Result<PluginState, ManagedLibraryError> managed_library_load(const ManagedPresetLibrary& library,
                                                                   std::string_view id) {
  // The ID becomes part of a file name below, so it has to pass this check before a path is built
  // from it.
  if (auto checked = managed_preset_identity_check(id); !checked) return preset_failure(checked.error());
  const fs::path path = library.directory() / (std::string(id) + std::string(kPresetExtension));
  // Takes the lock but does not scan, so a library over its limits can still have single presets
  // loaded.
  auto held = lock(library);
  if (!held) return std::unexpected(held.error());
  auto read = managed_preset_header_read(path);
  if (!read) return preset_failure(read.error());
  // One byte more than a state may hold tells an oversize state from one that fits.
  std::vector<std::uint8_t> document(kManagedPresetStateBytes + 1);
  // Goes on from where reading the header left the file, so this is the state alone.
  auto got = read->file.read(document);
  if (!got) return io_failure(got.error().code);
  if (*got > kManagedPresetStateBytes) return fail(Kind::state_too_large);
  document.resize(*got);
  auto state = plugin_state_decode(document);
  if (!state) return fail(Kind::state, state.error().text());
  if (auto belongs = belongs_to(library, *state); !belongs) return std::unexpected(belongs.error());
  return std::move(*state);
}

base::Result<ManagedPresetSummary, ManagedLibraryError> managed_library_save(const ManagedPresetLibrary& library,
                                                                            std::string_view name,
                                                                            const PluginState& state) {
  // Name, ownership and encoding are settled before the lock is taken, so a refused save leaves
  // the folder untouched and others are not kept waiting for the encoding.
  if (auto checked = managed_preset_name_check(name); !checked) return preset_failure(checked.error());
  if (auto belongs = belongs_to(library, state); !belongs) return std::unexpected(belongs.error());
  auto document = plugin_state_encode(state);
  if (!document) return fail(Kind::state, document.error().text());
  auto locked = lock_and_scan(library);
  if (!locked) return std::unexpected(locked.error());
  // The new preset would be one more, hence >= here where scan() uses >.
  if (locked->scan.presets.size() >= kManagedLibraryPresetLimit) return fail(Kind::full);

  const auto since_1970 = std::chrono::system_clock::now().time_since_epoch();
  if (since_1970.count() < 0) return fail(Kind::clock_before_1970);
  const std::string id =
      managed_preset_id(platform::current_process_id(),
                        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_1970).count()),
                        save_counter.fetch_add(1));
  // The trimmed name is both stored and returned, so the caller sees what a later listing will
  // show.
  ManagedPresetSummary summary{id, std::string(base::trim_white_space(name))};
  auto header = managed_preset_header_encode(summary.id, summary.name);
  if (!header) return preset_failure(header.error());
  // The 4 is the length prefix: a header of 100 bytes and a state of 1000 add 1104. The scanned
  // total still holds because the lock is kept until the function returns.
  if (locked->scan.bytes + header->size() + document->size() + 4 > kManagedLibraryByteLimit) {
    return fail(Kind::full_of_bytes);
  }
  const auto length = static_cast<std::uint32_t>(header->size());
  std::array<std::uint8_t, 4> prefix{};
  // Written little-endian whatever the machine, so a library can be read on another one.
  base::write_le(prefix, 0, length);
  // These are views into prefix, header and document, which must stay alive and unchanged until
  // the write is done.
  const std::array<std::string_view, 3> parts{
      std::string_view(reinterpret_cast<const char*>(prefix.data()), prefix.size()), *header,
      std::string_view(reinterpret_cast<const char*>(document->data()), document->size())};
  const fs::path partial = library.directory() / (id + std::string(kPartialExtension));
  const fs::path final_path = library.directory() / (id + std::string(kPresetExtension));
  // The preset takes its final name only once written, so an interrupted save leaves at most a
  // partial file, which the next save or listing clears.
  if (auto written = platform::write_file_through(partial, final_path, parts); !written) {
    return io_failure(written.error().code);
  }
  return summary;
}

}  // namespace brindlex::plugin_host::presets
