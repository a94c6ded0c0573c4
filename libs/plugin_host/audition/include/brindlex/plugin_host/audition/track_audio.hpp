#pragma once
// Track audio discovery: the listening address of the DAW track this station's synth sits on. The
// audio-only mirror publishes a document into the runtime directory's "daw-audio" folder; the one
// of this process and this track audio identity gives the address. Reads only, bounded: at most
// 1,024 entries and 4,096 bytes a document; only regular files, opened without following a link,
// so a pipe or a device planted there never blocks or feeds the scan.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "brindlex/base/error.hpp"

namespace brindlex::plugin_host::audition {

inline constexpr std::size_t kTrackAudioEntryLimit = 1024;
inline constexpr std::size_t kTrackAudioDocumentLimit = 4096;

// Why no address was found; text() is the text the daemon passes to the page.
struct TrackAudioError {
  enum class Kind : std::uint8_t {
    folder_unreadable,  // the folder cannot be listed: the system's text in `detail`
    bound_exceeded,     // more than kTrackAudioEntryLimit entries
    invalid_address,    // our document holds an address that is no invitation link
    ambiguous,          // two documents of ours
    not_prepared,       // none of ours
  };
  Kind kind = Kind::not_prepared;
  std::string detail;

  [[nodiscard]] std::string text() const;
};

// The listening address ("/#" made "/listen/#"), or why none.
[[nodiscard]] base::Result<std::string, TrackAudioError> track_audio_discover(
    const std::filesystem::path& runtime_directory, std::string_view track_audio_identity, std::uint64_t process_id);

}  // namespace brindlex::plugin_host::audition
