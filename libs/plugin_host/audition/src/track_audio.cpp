/*
 * Finds the listening address of a track's prepared audio by scanning small JSON documents in a
 * folder under the runtime directory. Each candidate is read within a size bound and matched on
 * instance identity, process id and its read-only and audio-only flags. Unreadable or foreign
 * documents are skipped, while a bad address in a matching one, a second match or too many entries
 * ends the search with an error. The one match is rewritten to point at the listen page.
 */
#include "brindlex/plugin_host/audition/track_audio.hpp"

#include <optional>

#include "brindlex/base/text.hpp"
#include "brindlex/json/value.hpp"
#include "brindlex/platform/directory_entries.hpp"
#include "brindlex/platform/file_read.hpp"
#include "brindlex/plugin_bridge/audition.hpp"

namespace brindlex::plugin_host::audition {
namespace {

std::unexpected<TrackAudioError> refused(TrackAudioError::Kind kind, std::string detail = {}) {
  TrackAudioError error;
  error.kind = kind;
  error.detail = std::move(detail);
  return std::unexpected(std::move(error));
}

// A missing or non-boolean member counts as false.
bool is_true(const json::Value* value) { return value != nullptr && value->if_bool() != nullptr && *value->if_bool(); }

bool equals_process(const json::Value* value, std::uint64_t process_id) {
  if (value == nullptr) return false;
  if (const auto* number = value->if_unsigned()) return *number == process_id;
  // The sign is checked before the cast; otherwise -1 would turn into 18446744073709551615.
  if (const auto* number = value->if_signed()) return *number >= 0 && static_cast<std::uint64_t>(*number) == process_id;
  return false;
}

// The document's address when it is one of ours; nothing for a foreign or unreadable document.
std::optional<std::string> matching_url(const std::string& text, std::string_view identity, std::uint64_t process_id) {
  if (!base::is_valid_utf8(text)) return std::nullopt;
  auto document = json::parse_value(text);
  if (!document || document->if_object() == nullptr) return std::nullopt;
  const json::Value* described = document->find("identity");
  if (described == nullptr || described->if_object() == nullptr) return std::nullopt;
  const json::Value* instance = described->find("instance");
  const json::Value* url = document->find("url");
  // The null and type checks stand before each dereference, so their order matters. A document
  // that is ours but lacks a text url is passed over like a foreign one.
  if (!is_true(described->find("audio_only")) || !is_true(document->find("read_only")) || instance == nullptr ||
      instance->if_string() == nullptr || *instance->if_string() != identity ||
      !equals_process(described->find("process_id"), process_id) || url == nullptr || url->if_string() == nullptr) {
    return std::nullopt;
  }
  return *url->if_string();
}

}  // namespace

std::string TrackAudioError::text() const {
  switch (kind) {
    case Kind::folder_unreadable: return detail;
    case Kind::bound_exceeded: return "Audio discovery bound exceeded";
    case Kind::invalid_address: return "Invalid audition response";
    case Kind::ambiguous: return "Track audio identity is ambiguous; retry after preparation";
    case Kind::not_prepared: return "Track audio is not prepared; keep the DAW audio engine active";
  }
  return detail;
}

base::Result<std::string, TrackAudioError> track_audio_discover(const std::filesystem::path& runtime_directory,
                                                               std::string_view track_audio_identity,
                                                               std::uint64_t process_id) {
  using Kind = TrackAudioError::Kind;
  const std::filesystem::path folder = runtime_directory / "daw-audio";
  auto entries = platform::DirectoryEntries::open(folder, false);
  if (!entries) return refused(Kind::folder_unreadable, entries.error().text());
  std::optional<std::string> found;
  std::size_t counted = 0;
  while (auto entry = entries->next_entry()) {
    // Counts every entry, skipped ones included: as many as the limit pass and the next one fails,
    // which bounds the work in a crowded folder.
    if (counted++ == kTrackAudioEntryLimit) return refused(Kind::bound_exceeded);
    if (!*entry) continue;
    const auto& listed = **entry;
    if (listed.kind != platform::PathKind::regular_file || listed.size > kTrackAudioDocumentLimit) continue;
    // The listing's word is only a hint: the file is opened again without following a link and
    // checked as opened, so a swap after the listing cannot make it read a pipe or a link.
    auto text = platform::read_regular_file(folder / listed.name, kTrackAudioDocumentLimit);
    if (!text) continue;
    auto url = matching_url(*text, track_audio_identity, process_id);
    if (!url) continue;
    if (!plugin_bridge::invitation_link_is_valid(*url)) return refused(Kind::invalid_address);
    // The scan goes on after the first match just to notice a second; picking either one could
    // play the wrong track.
    if (found) return refused(Kind::ambiguous);
    // The link must contain "/#": base/#abc becomes base/listen/#abc, with the 2 stepping over
    // those two characters.
    const std::size_t split = url->find("/#");
    found = url->substr(0, split) + "/listen/#" + url->substr(split + 2);
  }
  // Reached also when the folder is empty or everything in it was skipped.
  if (!found) return refused(Kind::not_prepared);
  return *found;
}

}  // namespace brindlex::plugin_host::audition
