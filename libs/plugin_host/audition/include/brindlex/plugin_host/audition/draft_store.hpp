#pragma once
// The drafts a user saves from a private audition: one container file per draft (a 44-byte head
// with "QXAUD01", the document's length and a SHA-256 of the rest; the JSON draft document; the
// hosted plugin's state document), kept per hosted plugin under
// "audition-drafts"/<SHA-256 hex of the plugin id>. Saves are serialised by an exclusive lock on
// "library.lock" and appear by rename, so listing and loading need no lock.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brindlex/base/error.hpp"
#include "brindlex/json/value.hpp"
#include "brindlex/plugin_host/audition/phrase.hpp"

namespace brindlex::plugin_host::audition {

inline constexpr char kDraftsFolder[] = "audition-drafts";
inline constexpr char kDraftLockFile[] = "library.lock";
inline constexpr char kDraftExtension[] = ".qxaudition";
inline constexpr char kDraftPartialExtension[] = ".partial";
inline constexpr std::size_t kDraftHeadBytes = 44;
inline constexpr std::size_t kDraftDocumentLimit = 2'097'152;
inline constexpr std::size_t kDraftFileLimit = 10'506'348;
inline constexpr std::size_t kDraftNameLimit = 96;
inline constexpr std::size_t kDraftEntryLimit = 128;
inline constexpr std::uint64_t kDraftFolderByteLimit = 268'435'456;

// Why a draft could not be opened, listed, loaded or saved; text() is the text the page shows.
struct DraftError {
  enum class Kind : std::uint8_t {
    relative_library,    // the library directory is not an absolute path
    folder_failed,       // the drafts folder could not be made, listed or tidied: the system's text in `detail`
    read_failed,         // a draft file could not be read: the system's text in `detail`
    write_failed,        // a draft file could not be written: the system's text in `detail`
    invalid_id,          // the id is not a draft id
    invalid_document,    // the file is no draft container
    corrupt_document,    // the container's length or digest does not match
    invalid_header,      // the draft's document does not parse: its text in `detail`
    unsupported_schema,  // the document's schema or name is not ours
    invalid_phrase,      // the draft's phrase breaks a phrase rule
    invalid_state,       // the plugin state cannot be read or made: its text in `detail`
    other_format,        // the plugin state is of another plugin format
    other_plugin,        // the plugin state is another plugin's
    count_limit,         // the folder holds more drafts than are listed
    lock_unopenable,     // the library's lock file cannot be opened: the system's text in `detail`
    busy,                // another saver holds the library's lock: the system's text in `detail`
    bad_name,            // the name is empty or too long once trimmed
    phrase_too_large,    // the draft's document exceeds kDraftDocumentLimit
    library_full,        // 128 drafts or 256 MiB already
    no_id,               // no random id: the system's text in `detail`
  };
  Kind kind = Kind::invalid_document;
  std::string detail;

  [[nodiscard]] std::string text() const;
};

// ---- the container --------------------------------------------------------------------------------

// Views into the file that draft_container_read checked: they live as long as its bytes.
struct DraftContents {
  std::string_view document;
  std::span<const std::uint8_t> state_document;
};

// The container's bytes for the two parts.
[[nodiscard]] std::string draft_container_bytes(std::string_view document, std::span<const std::uint8_t> state_document);
// Writes the container to `temporary` (created new), flushes it, renames it to `final_path`; on a
// failure the temporary file is gone and the error text returned.
[[nodiscard]] base::Result<void, DraftError> draft_container_write(const std::filesystem::path& temporary,
                                                                   const std::filesystem::path& final_path,
                                                                   std::string_view document,
                                                                   std::span<const std::uint8_t> state_document);
// The head, length and digest checks: "Invalid draft document" or "Corrupt draft document".
[[nodiscard]] base::Result<DraftContents, DraftError> draft_container_read(std::string_view file);

// ---- the store ------------------------------------------------------------------------------------

struct DraftListEntry {
  std::string id;
  std::string name;
};

struct LoadedDraft {
  std::string name;
  std::optional<Phrase> phrase;
  std::vector<std::uint8_t> state;  // the plugin's own state bytes
};

class DraftStore {
 public:
  [[nodiscard]] const std::filesystem::path& folder() const { return folder_; }
  [[nodiscard]] const std::string& plugin_id() const { return plugin_id_; }

 private:
  friend base::Result<DraftStore, DraftError> draft_store_open(const std::filesystem::path&, std::string_view);
  std::filesystem::path folder_;
  std::string plugin_id_;
};

// An absolute library folder; the plugin's folder is made with its parents.
[[nodiscard]] base::Result<DraftStore, DraftError> draft_store_open(const std::filesystem::path& library_directory,
                                                                    std::string_view plugin_id);
// Every draft, sorted by the full lower-case form of its name (stable); one unreadable draft, or
// a 129th, fails the listing.
[[nodiscard]] base::Result<std::vector<DraftListEntry>, DraftError> draft_store_list(const DraftStore& store);
// [{"id":..,"name":..},...] in the listing's order.
[[nodiscard]] json::Value draft_list_to_json(const std::vector<DraftListEntry>& entries);
// An id of 32 hexadecimal digits in either case.
[[nodiscard]] base::Result<LoadedDraft, DraftError> draft_store_load(const DraftStore& store, std::string_view id);
// The new draft's id. Fails at once when another saver holds the lock.
[[nodiscard]] base::Result<std::string, DraftError> draft_store_save(const DraftStore& store, std::string_view name,
                                                                      const std::optional<Phrase>& phrase,
                                                                      std::span<const std::uint8_t> state,
                                                                      const std::optional<std::string>& plugin_version);

}  // namespace brindlex::plugin_host::audition
