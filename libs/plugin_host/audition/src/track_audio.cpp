#include "brindlex/plugin_host/audition/track_audio.hpp"

#include <optional>

#include "brindlex/base/text.hpp"
#include "brindlex/json/value.hpp"
#include "brindlex/platform/directory_entries.hpp"
#include "brindlex/platform/file_read.hpp"
#include "brindlex/plugin_bridge/audition.hpp"

namespace brindlex::plugin_host::audition {
namespace {

constexpr char kBoundExceeded[] = "Audio discovery bound exceeded";
constexpr char kInvalidAddress[] = "Invalid audition response";
constexpr char kAmbiguous[] = "Track audio identity is ambiguous; retry after preparation";
constexpr char kNotPrepared[] = "Track audio is not prepared; keep the DAW audio engine active";

bool is_true(const json::Value* value) { return value != nullptr && value->if_bool() != nullptr && *value->if_bool(); }

bool equals_process(const json::Value* value, std::uint64_t process_id) {
  if (value == nullptr) return false;
  if (const auto* number = value->if_unsigned()) return *number == process_id;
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
  if (!is_true(described->find("audio_only")) || !is_true(document->find("read_only")) || instance == nullptr ||
      instance->if_string() == nullptr || *instance->if_string() != identity ||
      !equals_process(described->find("process_id"), process_id) || url == nullptr || url->if_string() == nullptr) {
    return std::nullopt;
  }
  return *url->if_string();
}

}  // namespace

base::Result<std::string, std::string> track_audio_discover(const std::filesystem::path& runtime_directory,
                                                           std::string_view track_audio_identity,
                                                           std::uint64_t process_id) {
  const std::filesystem::path folder = runtime_directory / "daw-audio";
  auto entries = platform::DirectoryEntries::open(folder, false);
  if (!entries) return std::unexpected(entries.error().text());
  std::optional<std::string> found;
  std::size_t counted = 0;
  while (auto entry = entries->next_entry()) {
    if (counted++ == kTrackAudioEntryLimit) return std::unexpected(std::string(kBoundExceeded));
    if (!*entry) continue;
    const auto& listed = **entry;
    if (listed.kind != platform::PathKind::regular_file || listed.size > kTrackAudioDocumentLimit) continue;
    // The listing's word is only a hint: the file is opened again without following a link and
    // checked as opened, so a swap after the listing cannot make it read a pipe or a link.
    auto text = platform::read_regular_file(folder / listed.name, kTrackAudioDocumentLimit);
    if (!text) continue;
    auto url = matching_url(*text, track_audio_identity, process_id);
    if (!url) continue;
    if (!plugin_bridge::invitation_link_is_valid(*url)) return std::unexpected(std::string(kInvalidAddress));
    if (found) return std::unexpected(std::string(kAmbiguous));
    const std::size_t split = url->find("/#");
    found = url->substr(0, split) + "/listen/#" + url->substr(split + 2);
  }
  if (!found) return std::unexpected(std::string(kNotPrepared));
  return *found;
}

}  // namespace brindlex::plugin_host::audition
