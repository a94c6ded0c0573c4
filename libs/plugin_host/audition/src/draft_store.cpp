/*
 * Keeps plugin drafts as single files in one folder per plugin, with a fixed head, a JSON document
 * and an encoded plugin state in each. Saving builds those parts, sweeps the folder and writes
 * them under an exclusive lock; listing and loading take no lock and share read_draft, which
 * checks container, header, phrase and state in turn. A DraftStore from draft_store_open has to
 * come first, since it carries the folder and plugin id that list, load and save rely on. Failures
 * travel back as DraftError values, and text() turns them into messages.
 */
#include "brindlex/plugin_host/audition/draft_store.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "brindlex/base/digest.hpp"
#include "brindlex/base/hex.hpp"
#include "brindlex/base/text.hpp"
#include "brindlex/base/uuid.hpp"
#include "brindlex/platform/directory_entries.hpp"
#include "brindlex/platform/file_lock.hpp"
#include "brindlex/platform/file_read.hpp"
#include "brindlex/platform/private_files.hpp"
#include "brindlex/plugin_host/audition/draft_document.hpp"
#include "brindlex/plugin_host/presets/plugin_state.hpp"
#include "brindlex/plugin_host/presets/preset_query.hpp"

namespace brindlex::plugin_host::audition {

namespace {

// The zero is spelled out, so sizeof is exactly 8 and the length field can start at offset 8.
constexpr char kMagic[8] = {'Q', 'X', 'A', 'U', 'D', '0', '1', '\0'};
// "Invalid" means the size or the magic is wrong; "corrupt" means the magic matched but the length
// or the digest did not.
constexpr char kInvalidDocument[] = "Invalid draft document";
constexpr char kCorruptDocument[] = "Corrupt draft document";
constexpr char kBadName[] = "Name must contain 1–96 bytes";

// Returning std::unexpected rather than a Result lets functions with different value types use the
// same helper.
std::unexpected<DraftError> refuse(DraftError::Kind kind, std::string detail = {}) {
  return std::unexpected(DraftError{kind, std::move(detail)});
}

// No C0 or C1 control character (U+0000..U+001F, U+007F..U+009F); the text is UTF-8.
bool free_of_controls(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return false;
    // In UTF-8, U+0080 to U+009F are the byte C2 followed by 80 to 9F. So C2 85 is refused, while
    // C2 A0, the no-break space, passes. This relies on the text having been checked as valid
    // UTF-8 first.
    if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return false;
  }
  return true;
}

// The name as the user gave it, trimmed; nothing when it breaks a rule.
std::optional<std::string> acceptable_name(std::string_view given) {
  // The limit and the control check apply to the untrimmed text, so a trailing newline makes the
  // name fail instead of being trimmed away. The UTF-8 check must come before free_of_controls,
  // which depends on it.
  if (given.size() > kDraftNameLimit || !base::is_valid_utf8(given) || !free_of_controls(given)) return std::nullopt;
  const std::string_view trimmed = base::trim_white_space(given);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// An id becomes part of a file name, so allowing nothing but 32 hex digits also keeps separators
// and dots out of the path.
bool is_draft_id(std::string_view id) {
  return id.size() == 32 && std::ranges::all_of(id, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

std::string lower_ascii(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) {
    // Lowering A to F is enough, because read_draft calls this only after is_draft_id has accepted
    // the text.
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

std::vector<std::uint8_t> to_bytes(std::string_view text) { return {text.begin(), text.end()}; }

}  // namespace

// ---- the container --------------------------------------------------------------------------------

namespace {

// The 44-byte head for the document and the state document, which may come in parts.
std::string container_head(std::string_view document, std::span<const std::string_view> state_parts) {
  // Layout: magic at 0 to 7, document length at 8 to 11, SHA-256 digest at 12 to 43.
  std::string head(kDraftHeadBytes, '\0');
  std::memcpy(head.data(), kMagic, sizeof kMagic);
  const auto length = static_cast<std::uint32_t>(document.size());
  // The length is stored low byte first whatever the host's byte order: 300 is 0x12C and becomes
  // 2C 01 00 00.
  for (int i = 0; i < 4; ++i) head[8 + i] = static_cast<char>((length >> (8 * i)) & 0xFF);
  std::vector<std::string_view> rest{document};
  rest.insert(rest.end(), state_parts.begin(), state_parts.end());
  // The digest runs over the document and then the state parts in file order, so splitting the
  // state differently gives the same head.
  const base::Sha256Digest digest = base::sha256_of_parts(rest);
  std::memcpy(head.data() + 12, digest.data(), digest.size());
  return head;
}

// A view, not a copy: the bytes must outlive every use of the result.
std::string_view text_of(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

std::string DraftError::text() const {
  switch (kind) {
    case Kind::relative_library: return "Draft store requires an absolute path";
    case Kind::invalid_id: return "Invalid draft identifier";
    case Kind::invalid_document: return kInvalidDocument;
    case Kind::corrupt_document: return kCorruptDocument;
    case Kind::unsupported_schema: return "Unsupported draft schema";
    case Kind::invalid_phrase: return kInvalidPhrase;
    case Kind::other_format: return "plugin state belongs to another plugin format";
    case Kind::other_plugin: return "plugin state belongs to another native plugin ID";
    case Kind::count_limit: return "Draft library count limit reached";
    case Kind::busy: return "Draft library is busy: " + detail;
    case Kind::bad_name: return kBadName;
    case Kind::phrase_too_large: return "Draft phrase exceeds its byte limit";
    case Kind::library_full: return "Draft library limit reached (128 drafts / 256 MiB)";
    case Kind::folder_failed:
    case Kind::read_failed:
    case Kind::write_failed:
    case Kind::invalid_header:
    case Kind::invalid_state:
    case Kind::lock_unopenable:
    // These kinds have no fixed wording; their message is the detail that the failing call
    // supplied.
    case Kind::no_id: return detail;
  }
  return detail;
}

namespace {

// Written part by part: the state is never copied into one buffer with the rest.
base::Result<void, DraftError> write_container(const std::filesystem::path& temporary, const std::filesystem::path& final_path,
                                               std::string_view document, std::span<const std::string_view> state_parts) {
  const std::string head = container_head(document, state_parts);
  // The parts are only views, so head has to stay alive until the write below has returned.
  std::vector<std::string_view> parts{head, document};
  parts.insert(parts.end(), state_parts.begin(), state_parts.end());
  if (auto written = platform::write_file_through(temporary, final_path, parts); !written) return refuse(DraftError::Kind::write_failed, written.error().text());
  return {};
}

}  // namespace

// Builds in memory the same byte sequence that draft_container_write sends to disk, since both
// take their head from container_head.
std::string draft_container_bytes(std::string_view document, std::span<const std::uint8_t> state_document) {
  const std::string_view state_parts[] = {text_of(state_document)};
  std::string file = container_head(document, state_parts);
  file.append(document);
  file.append(text_of(state_document));
  return file;
}

base::Result<void, DraftError> draft_container_write(const std::filesystem::path& temporary, const std::filesystem::path& final_path,
                                                     std::string_view document, std::span<const std::uint8_t> state_document) {
  const std::string_view state_parts[] = {text_of(state_document)};
  return write_container(temporary, final_path, document, state_parts);
}

// The returned document and state are views into file, so the caller must keep that buffer alive
// while using them.
base::Result<DraftContents, DraftError> draft_container_read(std::string_view file) {
  if (file.size() < kDraftHeadBytes || file.size() > kDraftFileLimit || std::memcmp(file.data(), kMagic, sizeof kMagic) != 0) {
    return refuse(DraftError::Kind::invalid_document);
  }
  std::uint32_t length = 0;
  for (int i = 0; i < 4; ++i) length |= std::uint32_t{static_cast<unsigned char>(file[8 + i])} << (8 * i);
  // Once the length is known to be within its limit, the file must also be long enough to hold it:
  // a length of 300 needs at least 344 bytes. Without this the substr calls below could start past
  // the end.
  if (length > kDraftDocumentLimit || file.size() < kDraftHeadBytes + length) return refuse(DraftError::Kind::corrupt_document);
  const base::Sha256Digest digest = base::sha256(file.substr(kDraftHeadBytes));
  if (std::memcmp(digest.data(), file.data() + 12, digest.size()) != 0) return refuse(DraftError::Kind::corrupt_document);
  // Whatever follows the document is the state; it has no length field of its own and may be empty
  // at this level.
  const std::string_view rest = file.substr(kDraftHeadBytes + length);
  return DraftContents{file.substr(kDraftHeadBytes, length),
                       std::span(reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size())};
}

// ---- the store ------------------------------------------------------------------------------------

base::Result<DraftStore, DraftError> draft_store_open(const std::filesystem::path& library_directory, std::string_view plugin_id) {
  if (!library_directory.is_absolute()) return refuse(DraftError::Kind::relative_library);
  DraftStore store;
  // Hashing the plugin id gives a folder name of 64 hex digits whatever characters or length the
  // id has. The same id leads to the same folder each time.
  store.folder_ = library_directory / kDraftsFolder / base::hex_encode(base::sha256(plugin_id));
  store.plugin_id_ = std::string(plugin_id);
  if (auto made = platform::ensure_private_folder(store.folder_); !made) return refuse(DraftError::Kind::folder_failed, made.error().text());
  return store;
}

namespace {

// The file is named by the id exactly as given: the listing hands over each file's own name, which
// may be written in either case.
base::Result<LoadedDraft, DraftError> read_draft(const DraftStore& store, std::string_view id) {
  if (!is_draft_id(id)) return refuse(DraftError::Kind::invalid_id);
  // Asking for one byte more than the limit lets draft_container_read see that a file is too
  // large, instead of accepting a cut-off prefix.
  auto bytes = platform::read_file_prefix(store.folder() / (std::string(id) + kDraftExtension), kDraftFileLimit + 1,
                                          platform::FileKind::regular);
  // Our own saves write lower-case ids, so a caller that upper-cased one still finds its draft.
  if (!bytes && bytes.error().code == ENOENT && lower_ascii(id) != id) {
    bytes = platform::read_file_prefix(store.folder() / (lower_ascii(id) + kDraftExtension), kDraftFileLimit + 1,
                                       platform::FileKind::regular);
  }
  if (!bytes) return refuse(DraftError::Kind::read_failed, bytes.error().text());
  auto contents = draft_container_read(*bytes);
  // From here contents points into *bytes, which therefore has to live until the function returns.
  if (!contents) return std::unexpected(contents.error());
  auto header = draft_header_from_json(contents->document);
  if (!header) return refuse(DraftError::Kind::invalid_header, header.error().text());
  // A stored name is held to the same rules as a new one, and a bad one is reported as an
  // unsupported schema. The check's trimmed copy is dropped; the caller gets the name as stored.
  if (header->schema != 1 || !acceptable_name(header->name)) {
    return refuse(DraftError::Kind::unsupported_schema);
  }
  if (header->phrase && !phrase_validate(*header->phrase)) return refuse(DraftError::Kind::invalid_phrase);
  auto state = presets::plugin_state_decode(contents->state_document);
  if (!state) return refuse(DraftError::Kind::invalid_state, state.error().text());
  if (state->format() != presets::PluginFormat::Clap) return refuse(DraftError::Kind::other_format);
  // The folder already depends on the plugin id, but a file copied in from another plugin's folder
  // would still pass the earlier checks. Comparing the id inside the state catches it.
  if (state->native_plugin_id() != to_bytes(store.plugin_id())) return refuse(DraftError::Kind::other_plugin);
  return LoadedDraft{std::move(header->name), std::move(header->phrase), std::move(*state).take_payload()};
}

}  // namespace

base::Result<std::vector<DraftListEntry>, DraftError> draft_store_list(const DraftStore& store) {
  auto entries = platform::DirectoryEntries::open(store.folder(), true);
  if (!entries) return refuse(DraftError::Kind::folder_failed, entries.error().text());
  std::vector<DraftListEntry> listed;
  // The outer optional ends the loop when the folder is exhausted; the inner result carries a read
  // error for a single step.
  while (auto entry = entries->next()) {
    if (!*entry) return refuse(DraftError::Kind::folder_failed, entry->error().text());
    const std::string& file = **entry;
    if (!file.ends_with(kDraftExtension)) continue;
    // Tested before reading, so exactly kDraftEntryLimit drafts still list and the next one fails
    // the call.
    if (listed.size() == kDraftEntryLimit) return refuse(DraftError::Kind::count_limit);
    const std::string id = file.substr(0, file.size() - std::strlen(kDraftExtension));
    auto draft = read_draft(store, id);
    // One unreadable draft, or one whose file name is not a valid id, fails the whole listing
    // instead of being skipped.
    if (!draft) return std::unexpected(draft.error());
    listed.push_back({id, std::move(draft->name)});
  }
  std::vector<std::pair<std::string, DraftListEntry>> keyed;
  keyed.reserve(listed.size());
  // The key is computed as an argument, before emplace_back moves the entry away, and only once
  // per entry rather than in each comparison.
  for (DraftListEntry& entry : listed) keyed.emplace_back(presets::preset_lower_case(entry.name), std::move(entry));
  // Stable, so drafts whose names have equal keys keep the order in which the folder returned
  // them.
  std::ranges::stable_sort(keyed, [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<DraftListEntry> sorted;
  for (auto& [key, entry] : keyed) sorted.push_back(std::move(entry));
  return sorted;
}

// Keeps the order of the entries given; an empty list becomes an empty array.
json::Value draft_list_to_json(const std::vector<DraftListEntry>& entries) {
  json::Value list = json::Value::array();
  for (const DraftListEntry& entry : entries) {
    json::Value item = json::Value::object();
    item.set("id", entry.id);
    item.set("name", entry.name);
    list.push_back(std::move(item));
  }
  return list;
}

base::Result<LoadedDraft, DraftError> draft_store_load(const DraftStore& store, std::string_view id) {
  return read_draft(store, id);
}

base::Result<std::string, DraftError> draft_store_save(const DraftStore& store, std::string_view name,
                                                      const std::optional<Phrase>& phrase, std::span<const std::uint8_t> state,
                                                      const std::optional<std::string>& plugin_version) {
  // Held until the save returns; another saver, in this process or another, fails at once.
  // Opening the lock file fails with the system's own text; only a failed lock is "busy".
  auto lock = platform::ExclusiveFileLock::try_acquire(store.folder() / kDraftLockFile);
  if (!lock && lock.error().kind == platform::FileLockError::Kind::open) return refuse(DraftError::Kind::lock_unopenable, lock.error().detail());
  if (!lock) return refuse(DraftError::Kind::busy, lock.error().detail());
  const std::optional<std::string> trimmed = acceptable_name(name);
  if (!trimmed) return refuse(DraftError::Kind::bad_name);
  if (phrase && !phrase_validate(*phrase)) return refuse(DraftError::Kind::invalid_phrase);
  std::optional<presets::PluginStateBytes> version;
  if (plugin_version) version = to_bytes(*plugin_version);
  // The state bytes are copied once, into made; the encoding and writing below work from that
  // copy.
  auto made = presets::plugin_state_new(presets::PluginFormat::Clap, to_bytes(store.plugin_id()), std::move(version),
                                            presets::PluginStateBytes(state.begin(), state.end()));
  if (!made) return refuse(DraftError::Kind::invalid_state, made.error().text());
  // The state document's head here, its payload written from where it is: no second copy of it.
  auto state_head = presets::plugin_state_encode_head(*made);
  if (!state_head) return refuse(DraftError::Kind::invalid_state, state_head.error().text());
  // These views point into state_head and made, so both must stay unchanged until write_container
  // is done.
  const std::string_view state_parts[] = {text_of(*state_head), text_of(made->payload())};
  const std::uint64_t state_document_bytes = state_head->size() + made->payload().size();
  const std::string document = draft_header_to_json(DraftHeader{1, *trimmed, phrase});
  // Checked before the folder is touched. It applies the same limit as draft_container_read, so a
  // document that could not be read back is never written.
  if (document.size() > kDraftDocumentLimit) return refuse(DraftError::Kind::phrase_too_large);

  // A save that a crash cut short left its partial file; under the lock nobody else is writing one.
  auto entries = platform::DirectoryEntries::open(store.folder(), true);
  if (!entries) return refuse(DraftError::Kind::folder_failed, entries.error().text());
  // Names are gathered first, so that the removals below do not change the folder while it is
  // being walked.
  std::vector<std::string> names;
  while (auto entry = entries->next()) {
    if (!*entry) return refuse(DraftError::Kind::folder_failed, entry->error().text());
    names.push_back(**entry);
  }
  std::uint64_t count = 0;
  std::uint64_t bytes = 0;
  for (const std::string& file : names) {
    // The lock file lives in the same folder; it must not count as a draft, and it is in use for
    // as long as this save runs.
    if (file == kDraftLockFile) continue;
    const std::filesystem::path path = store.folder() / file;
    if (file.ends_with(kDraftPartialExtension)) {
      if (auto removed = platform::remove_file_if_present(path); !removed) return refuse(DraftError::Kind::folder_failed, removed.error().text());
      continue;
    }
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    // On failure file_size returns the largest value of its type, so the error has to be tested
    // before the size is added.
    if (error) return refuse(DraftError::Kind::folder_failed, error.message());
    ++count;
    bytes += size;
  }
  // The count covers the files already there, so reaching the limit leaves no room: at a limit of
  // 128, 127 files let one more in and 128 do not. The byte sum already includes the new file, so
  // landing exactly on the limit is allowed.
  if (count >= kDraftEntryLimit ||
      bytes + kDraftHeadBytes + document.size() + state_document_bytes > kDraftFolderByteLimit) {
    return refuse(DraftError::Kind::library_full);
  }
  auto uuid = base::Uuid::random_v4();
  if (!uuid) return refuse(DraftError::Kind::no_id, uuid.error().text());
  // The 16 UUID bytes become 32 hex digits, the form is_draft_id expects when the draft is loaded.
  const std::string id = base::hex_encode(uuid->bytes());
  // The temporary name ends in kDraftPartialExtension, which is how a later save recognises and
  // removes it if this one is cut short.
  if (auto written = write_container(store.folder() / (id + kDraftPartialExtension), store.folder() / (id + kDraftExtension),
                                     document, state_parts);
      !written) {
    return std::unexpected(written.error());
  }
  // The id is handed out only after the write succeeded, so the caller can pass it straight to
  // draft_store_load.
  return id;
}

}  // namespace brindlex::plugin_host::audition
