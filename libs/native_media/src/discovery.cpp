/*
 * Finds the loopback endpoint a lane should connect to, by reading JSON record files and requiring
 * exactly one to match the editor's identity. Reading a folder drops files with an unfit name,
 * size, header or process id, while trouble with the folder itself fails the whole read. The image
 * lane needs one record; the audio lane goes from a binding or mirror record, through its
 * container id, to an audio record. No record is kept between calls, so each discovery reads the
 * folders again.
 */
#include "brindlex/native_media/discovery.hpp"

#include <cerrno>

#include "brindlex/platform/directory_entries.hpp"
#include "brindlex/platform/file_read.hpp"
#include "brindlex/platform/private_files.hpp"

namespace brindlex::native_media {
namespace {

// 36 + 1 + 36 + 5: the UUIDs start at 0 and 37, the separator is at 36 and the suffix starts at
// 73.
constexpr std::size_t kRecordNameBytes = 78;

// Static, so that member_at can return a reference to it for a missing step without leaving it
// dangling.
const json::Value& null_value() {
  static const json::Value null;
  return null;
}

// Only a JSON boolean counts: for a missing member or the string "true", both this and is_false
// are false. A record without "standalone" therefore fails the header check.
bool is_true(const json::Value& value) { return value.if_bool() != nullptr && *value.if_bool(); }
bool is_false(const json::Value& value) { return value.if_bool() != nullptr && !*value.if_bool(); }

// A negative number gives nothing instead of wrapping round to a huge unsigned one.
std::optional<std::uint64_t> non_negative_integer(const json::Value& value) {
  if (const auto* u = value.if_unsigned()) return *u;
  if (const auto* s = value.if_signed(); s != nullptr && *s >= 0) return static_cast<std::uint64_t>(*s);
  return std::nullopt;
}

bool is_hyphenated_uuid(std::string_view text) {
  return base::Uuid::parse(text, base::UuidForms::hyphenated).has_value();
}

// Treats the nil UUID like a missing one, so that an unset id in a record cannot match an unset id
// elsewhere.
std::optional<base::Uuid> non_nil(std::optional<base::Uuid> id) {
  if (!id || id->is_nil()) return std::nullopt;
  return id;
}

// Exactly one record of `records` for which `holds` is true.
template <class Predicate>
base::Result<const json::Value*, NativeMediaError> the_one(const std::vector<json::Value>& records, Predicate holds) {
  // Points into `records`, so the caller must keep that vector alive and unchanged while it uses
  // the result.
  const json::Value* found = nullptr;
  for (const json::Value& record : records) {
    if (!holds(record)) continue;
    if (found != nullptr) return std::unexpected(native_media_unavailable());
    found = &record;
  }
  if (found == nullptr) return std::unexpected(native_media_unavailable());
  return found;
}

}  // namespace

base::Uuid fixed_audio_source_id() {
  return *base::Uuid::parse("61000000-0000-4000-8000-000000000001", base::UuidForms::hyphenated);
}

bool is_record_file_name(std::string_view name) {
  // The length check comes first because it keeps name[36] and both substr calls in range.
  if (name.size() != kRecordNameBytes || !name.ends_with(".json")) return false;
  // The UUIDs and the suffix are ASCII, so the one byte between them must be a whole character.
  if (static_cast<unsigned char>(name[36]) >= 0x80) return false;
  return is_hyphenated_uuid(name.substr(0, 36)) && is_hyphenated_uuid(name.substr(37, 36));
}

// The result refers into `value` or to the shared null, so `value` must outlive it. An empty path
// gives `value` itself.
const json::Value& member_at(const json::Value& value, std::initializer_list<std::string_view> path) {
  const json::Value* at = &value;
  for (const std::string_view key : path) {
    if (at->if_object() == nullptr) return null_value();
    at = at->find(key);
    if (at == nullptr) return null_value();
  }
  return *at;
}

std::optional<base::Uuid> uuid_member(const json::Value& value, std::initializer_list<std::string_view> path) {
  const auto* text = member_at(value, path).if_string();
  if (text == nullptr) return std::nullopt;
  auto id = base::Uuid::parse(*text, base::UuidForms::all);
  if (!id) return std::nullopt;
  return *id;
}

bool record_header_passes(const json::Value& record, std::uint32_t process_id) {
  const auto version = member_at(record, {"schema_version"}).if_unsigned();
  const auto* signed_version = member_at(record, {"schema_version"}).if_signed();
  if (!((version != nullptr && *version == 1) || (signed_version != nullptr && *signed_version == 1))) return false;
  // Compared in 64 bits without narrowing, so 4294967297 in a record does not pass for process id
  // 1.
  const auto pid = non_negative_integer(member_at(record, {"identity", "process_id"}));
  return pid && *pid == process_id && is_false(member_at(record, {"identity", "standalone"}));
}

base::Result<std::vector<json::Value>, NativeMediaError> read_native_media_records(const RecordPlace& place,
                                                                               std::string_view folder_name) {
  const std::filesystem::path folder = place.runtime_directory / std::string(folder_name);
  // A folder someone else may write could hold a planted record; a missing one stays "not found".
  for (const auto* path : {&place.runtime_directory, &folder}) {
    auto trusted = platform::check_private_folder(*path);
    if (trusted) continue;
    // The system code is kept here so that not_found() can tell a missing folder from a refused
    // one; discover_media_endpoint depends on that for its fallback to the mirrors.
    if (trusted.error().kind == platform::PrivateFolderError::Kind::inspect) {
      return std::unexpected(NativeMediaError::of_system({"inspect folder", trusted.error().code}));
    }
    return std::unexpected(native_media_unavailable());
  }
  auto entries = platform::DirectoryEntries::open(folder, false);
  if (!entries) return std::unexpected(NativeMediaError::of_system(entries.error()));
  std::vector<json::Value> records;
  std::size_t count = 0;
  while (auto entry = entries->next_entry()) {
    // Counted before any filter, so unrelated files use up the limit too: 1,024 entries pass, and
    // the next one fails the whole read.
    if (++count > kMaxFolderEntries) return std::unexpected(native_media_unavailable());
    if (!*entry) return std::unexpected(NativeMediaError::of_system(entry->error()));
    const auto& found = entry->value();
    // Kind and size come from the listing and may be out of date by the time the file is opened,
    // so the read below is given the size limit again.
    if (!is_record_file_name(found.name) || found.kind == platform::PathKind::directory ||
        found.kind == platform::PathKind::link || found.size > kMaxRecordBytes) {
      continue;
    }
    // Read through the descriptor's own checks: a link or a pipe put in its place is refused, not
    // waited on.
    auto bytes = platform::read_regular_file(folder / found.name, kMaxRecordBytes);
    if (!bytes) {
      if (bytes.error().kind != platform::RegularFileError::Kind::io) continue;
      return std::unexpected(NativeMediaError::of_system(bytes.error().system));
    }
    auto value = json::parse_value(*bytes);
    // An unparsable record, or one of another process, is skipped so that it does not hide the
    // good ones beside it.
    if (!value || !record_header_passes(*value, place.process_id)) continue;
    records.push_back(std::move(*value));
  }
  return records;
}

bool bindings_record_matches(const json::Value& record, const remote_relay::EditorIdentity& identity) {
  // A missing or malformed UUID is an empty optional, which never equals the identity's id. Nil
  // ids are left to is_matching_source_record, which discovery applies afterwards.
  return is_true(member_at(record, {"identity", "binding_only"})) &&
         uuid_member(record, {"identity", "source"}) == identity.source &&
         uuid_member(record, {"identity", "instance"}) == identity.instance;
}

bool is_matching_source_record(const json::Value& record, const remote_relay::EditorIdentity& identity) {
  const auto source = non_nil(uuid_member(record, {"identity", "source"}));
  const auto instance = non_nil(uuid_member(record, {"identity", "instance"}));
  return source && instance && *source == identity.source && *instance == identity.instance;
}

bool is_daw_audio_record(const json::Value& record, const base::Uuid& source, const base::Uuid& instance) {
  const auto found_source = non_nil(uuid_member(record, {"identity", "source"}));
  const auto found_instance = non_nil(uuid_member(record, {"identity", "instance"}));
  return found_source && found_instance && *found_source == source && *found_instance == instance &&
         is_true(member_at(record, {"identity", "audio_only"})) && is_true(member_at(record, {"read_only"}));
}

base::Result<MediaEndpoint, NativeMediaError> discover_media_endpoint(Lane lane, const RecordPlace& place,
                                                                   const remote_relay::EditorIdentity& identity) {
  std::vector<json::Value> candidates;
  if (lane == Lane::audio) {
    auto bindings = read_native_media_records(place, kBindingsFolder);
    // A missing bindings folder is not an error, since the mirrors can still answer; any other
    // failure ends the discovery.
    if (!bindings && !bindings.error().not_found()) return std::unexpected(bindings.error());
    if (bindings) {
      for (auto& record : *bindings) {
        if (bindings_record_matches(record, identity)) candidates.push_back(std::move(record));
      }
    }
  }
  // The image lane always comes through here, the audio lane only when no binding matched. With
  // two matching bindings the mirrors are not read, and the choice below fails as ambiguous.
  if (candidates.empty()) {
    auto mirrors = read_native_media_records(place, kMirrorsFolder);
    if (!mirrors) return std::unexpected(mirrors.error());
    candidates = std::move(*mirrors);
  }
  auto chosen = the_one(candidates, [&](const json::Value& record) { return is_matching_source_record(record, identity); });
  if (!chosen) return std::unexpected(chosen.error());
  if (!non_nil(uuid_member(**chosen, {"identity", "runtime"}))) return std::unexpected(native_media_unavailable());

  const json::Value* endpoint = *chosen;
  const json::Value* url = &member_at(*endpoint, {"observer_url"});
  // Declared outside the branch because `endpoint` and `url` point into it until the return.
  std::vector<json::Value> audio_records;
  if (lane == Lane::audio) {
    // The link between the two records: the audio record's instance must equal this container id,
    // not the editor's own instance. A nil container gets past this check but matches nothing, as
    // is_daw_audio_record rejects nil ids.
    const auto container = uuid_member(*endpoint, {"identity", "container_instance"});
    if (!container) return std::unexpected(native_media_unavailable());
    auto audio = read_native_media_records(place, kAudioFolder);
    if (!audio) return std::unexpected(audio.error());
    audio_records = std::move(*audio);
    const base::Uuid source = fixed_audio_source_id();
    auto audio_endpoint = the_one(audio_records, [&](const json::Value& record) {
      return is_daw_audio_record(record, source, *container);
    });
    if (!audio_endpoint) return std::unexpected(audio_endpoint.error());
    endpoint = *audio_endpoint;
    if (!non_nil(uuid_member(*endpoint, {"identity", "runtime"}))) return std::unexpected(native_media_unavailable());
    url = &member_at(*endpoint, {"url"});
  }
  // A record without the address member arrives here as the shared null and is refused.
  if (url->if_string() == nullptr) return std::unexpected(native_media_unavailable());
  // Identity and address are copied out, as the record vectors end with this call.
  return MediaEndpoint{member_at(*endpoint, {"identity"}), *url->if_string()};
}

}  // namespace brindlex::native_media
