#pragma once
// Finding the plugin's loopback media endpoints from the record files it writes in its runtime
// directory: "daw-mirrors" (editor mirrors), "daw-bindings" (which mirror stands for which
// instance) and "daw-audio" (audio endpoints). Only folders the current user owns and nobody else
// can write are read, because whoever can plant a record could redirect a guest's keystrokes.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brindlex/base/error.hpp"
#include "brindlex/base/uuid.hpp"
#include "brindlex/json/value.hpp"
#include "brindlex/native_media/native_media_state.hpp"
#include "brindlex/remote_relay/records.hpp"

namespace brindlex::native_media {

inline constexpr std::string_view kMirrorsFolder = "daw-mirrors";
inline constexpr std::string_view kBindingsFolder = "daw-bindings";
inline constexpr std::string_view kAudioFolder = "daw-audio";
inline constexpr std::size_t kMaxFolderEntries = 1024;
inline constexpr std::size_t kMaxRecordBytes = 4096;

// The source id under which the plugin announces its audio endpoints.
[[nodiscard]] base::Uuid fixed_audio_source_id();

struct RecordPlace {
  std::filesystem::path runtime_directory;
  std::uint32_t process_id = 0;
};

// A record file's name: two hyphenated UUIDs, any one character between them, ".json"; 78 bytes.
[[nodiscard]] bool is_record_file_name(std::string_view name);
// schema_version the integer 1, identity.process_id equal to `process_id`, identity.standalone false.
[[nodiscard]] bool record_header_passes(const json::Value& record, std::uint32_t process_id);

// The records of one folder in listing order. A listing, entry or read failure is that error (its
// code ENOENT for a missing folder or a vanished file); more than 1,024 entries, or a folder that
// is not private, is native_media_unavailable.
[[nodiscard]] base::Result<std::vector<json::Value>, NativeMediaError> read_native_media_records(
    const RecordPlace& place, std::string_view folder);

// A member reached through objects only; null when any step is missing or not an object.
[[nodiscard]] const json::Value& member_at(const json::Value& value, std::initializer_list<std::string_view> path);
// A UUID in any of its text forms, either case.
[[nodiscard]] std::optional<base::Uuid> uuid_member(const json::Value& value,
                                                    std::initializer_list<std::string_view> path);

[[nodiscard]] bool bindings_record_matches(const json::Value& record, const remote_relay::EditorIdentity& identity);
[[nodiscard]] bool is_matching_source_record(const json::Value& record, const remote_relay::EditorIdentity& identity);
[[nodiscard]] bool is_daw_audio_record(const json::Value& record, const base::Uuid& source, const base::Uuid& instance);

struct MediaEndpoint {
  json::Value identity;  // the endpoint record's whole "identity", which its "hello" must repeat
  std::string url;       // a secret: it carries the endpoint's token
};
[[nodiscard]] base::Result<MediaEndpoint, NativeMediaError> discover_media_endpoint(
    Lane lane, const RecordPlace& place, const remote_relay::EditorIdentity& identity);

}  // namespace brindlex::native_media
