/*
 * Models a preset exchange as plain value types and ties them to their JSON keys. A PresetRequest
 * wraps one of nine operations in a variant, and what comes back is a PresetProgress or a
 * PresetResponse, each with a request_id of the same type as the request's. The JSON descriptions
 * at the end settle key names, defaults and which keys are left out, but state no lengths or
 * ranges. Those limits belong to the check functions declared before them, so a message that
 * matches its description is not thereby within bounds.
 */
#pragma once
// The preset service's messages between browsers, the daemon's relay and the plugin's provider, and
// the checks that keep them within the bounds both sides rely on.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "brindlex/base/error.hpp"
#include "brindlex/json/codec.hpp"

namespace brindlex::plugin_bridge {

// ---- operations ----

struct PresetInspect {
  // There are no members to compare, so two of these are always equal, and two PresetOperation
  // values that both hold one are equal as well.
  friend bool operator==(const PresetInspect&, const PresetInspect&) = default;
};
struct PresetList {
  // The response has an offset of its own next to total, so a reader can place the returned items
  // within the whole list.
  std::uint64_t offset = 0;
  friend bool operator==(const PresetList&, const PresetList&) = default;
};
struct PresetSave {
  std::string name;
  friend bool operator==(const PresetSave&, const PresetSave&) = default;
};
struct PresetLoad {
  std::string preset_id;
  friend bool operator==(const PresetLoad&, const PresetLoad&) = default;
};
struct PresetNativeList {
  std::uint64_t offset = 0;
  std::string query;
  // Part of equality like the other fields, so two requests for the same offset and query still
  // differ when only one asks for a refresh.
  bool refresh = false;
  friend bool operator==(const PresetNativeList&, const PresetNativeList&) = default;
};
struct PresetNativeLoad {
  std::string preset_id;
  std::string query;
  friend bool operator==(const PresetNativeLoad&, const PresetNativeLoad&) = default;
};
struct PresetNativeFilters {
  std::uint64_t offset = 0;
  std::string query;
  friend bool operator==(const PresetNativeFilters&, const PresetNativeFilters&) = default;
};
struct PresetFavoriteList {
  bool native = false;
  std::uint64_t offset = 0;
  std::string query;
  friend bool operator==(const PresetFavoriteList&, const PresetFavoriteList&) = default;
};
struct PresetFavoriteSet {
  bool native = false;
  std::string preset_id;
  // The message carries the wanted value itself, not a toggle, so sending it twice asks for the
  // same outcome.
  bool favorite = false;
  friend bool operator==(const PresetFavoriteSet&, const PresetFavoriteSet&) = default;
};

using PresetOperation = std::variant<PresetInspect, PresetList, PresetSave, PresetLoad, PresetNativeList,
                                     PresetNativeLoad, PresetNativeFilters, PresetFavoriteList, PresetFavoriteSet>;

struct PresetRequest {
  // Optional here but a plain string in PresetProgress. A request without it is written with no
  // correlation key at all.
  std::optional<std::string> correlation;
  std::uint32_t request_id = 0;
  std::string instance_id;
  // A default-constructed request holds PresetInspect, because std::variant starts with its first
  // alternative. Putting another type first in PresetOperation would silently change what an
  // unfilled request asks for.
  PresetOperation operation;
  friend bool operator==(const PresetRequest&, const PresetRequest&) = default;
};

// ---- replies ----

struct PresetProgress {
  std::uint32_t request_id = 0;
  std::string correlation;
  // Holds one of the texts that preset_progress_phase_text produces from a job's phase byte, not
  // the byte itself, so a job of phase 6 reads "failed" here.
  std::string phase;
  friend bool operator==(const PresetProgress&, const PresetProgress&) = default;
};

// The numeric values stay inside the program: JSON uses the texts paired with the enumerators in
// json_description. The order still matters in one way, as indexing is 0 and so is what a
// zero-initialized status means.
enum class NativeCatalogStatus : std::uint8_t { indexing, supported, partial, unsupported, failed };

struct NativeCatalogInfo {
  // Three states: true, false and not known. Only the absent one leaves the key out of the JSON,
  // so a reader can tell "no" from "not stated".
  std::optional<bool> can_bookmark;
  NativeCatalogStatus status = NativeCatalogStatus::indexing;
  std::string reason;
  std::vector<std::string> filters;
  friend bool operator==(const NativeCatalogInfo&, const NativeCatalogInfo&) = default;
};

// The three pairs in sound_tags are bits 0-1, 2-3 and 4-5. The value 9 (binary 00 10 01) sets one
// bit in each of the lower two pairs and is valid; 12 (binary 00 11 00) sets both bits of the
// middle pair and is not.
struct PresetMetadata {
  std::vector<std::string> tags;
  std::string creator;
  std::string folder;
  // Bits 0 to 5, in three pairs of which at most one bit each is set.
  std::uint8_t sound_tags = 0;
  friend bool operator==(const PresetMetadata&, const PresetMetadata&) = default;
};

struct PresetEntry {
  std::string id;
  std::string name;
  // Absent is different from a PresetMetadata whose members are all empty: the two compare
  // unequal, and only the absent one is omitted from the JSON.
  std::optional<PresetMetadata> metadata;
  bool favorite = false;
  friend bool operator==(const PresetEntry&, const PresetEntry&) = default;
};

// Carries neither the correlation nor the instance identity of the request, so request_id is the
// one field that ties it to its PresetRequest.
struct PresetResponse {
  std::optional<bool> modified;
  std::optional<NativeCatalogInfo> native;
  std::uint32_t request_id = 0;
  bool available = false;
  std::optional<std::string> error;
  std::vector<PresetEntry> items;
  // Kept apart from items.size(), so that a response can hold one part of a longer list.
  std::uint64_t total = 0;
  std::uint64_t offset = 0;
  std::optional<PresetEntry> last_applied;
  // The defaulted comparison relies on the operator== of NativeCatalogInfo and PresetEntry.
  // Removing either one would stop comparisons of responses from compiling.
  friend bool operator==(const PresetResponse&, const PresetResponse&) = default;
};

// ---- checks ----

struct PresetCheckError {
  enum class Kind : std::uint8_t {
    invalid_correlation,        // "invalid preset operation correlation"
    invalid_instance_identity,  // "invalid preset instance identity"
    invalid_operation,          // "invalid or out-of-bounds preset operation"
    invalid_response_bounds,    // "invalid preset response bounds"
  };
  // Has no default value, so name a kind whenever one of these is made; audition.cpp does so as
  // PresetCheckError{Kind} to borrow a text.
  Kind kind;
  // AuditionCheckError::text() calls this for its own invalid_instance_identity, so a change to
  // that wording changes the audition service's message too.
  [[nodiscard]] std::string text() const;
  friend bool operator==(const PresetCheckError&, const PresetCheckError&) = default;
};

// Exactly 32 lower-case hexadecimal digits.
base::Result<void, PresetCheckError> preset_request_validate_identity(std::string_view instance_id);
// Covers the whole request, while the identity check above takes only the id text; that lets
// audition_request_validate apply the same identity rule to its own requests.
base::Result<void, PresetCheckError> preset_request_validate(const PresetRequest& request);
base::Result<void, PresetCheckError> preset_response_validate_bounds(const PresetResponse& response);
// Gives a bare yes or no, unlike the two checks above, so a caller that has to report a refusal
// must supply its own error.
bool preset_progress_well_formed(const PresetProgress& progress);
// The "phase" text of a plugin state job's phase byte: 0 "accepted" ... 5 "failed"; every value
// above 5 (6 is an expired job) is written "failed" as well.
std::string_view preset_progress_phase_text(std::uint8_t phase);
// Mind the sense: true means the entry must be refused, whereas the other bool checks here return
// true for an acceptable value.
bool preset_entry_out_of_bounds(const PresetEntry& entry);
// Below 64, and none of its three 2-bit groups equal to 3.
bool sound_tags_are_valid(std::uint8_t flags);
bool preset_metadata_within_bounds(const PresetMetadata& metadata);

// ---- JSON form ----

inline auto json_description(json::TypeTag<PresetList>) {
  // The overload is picked by its TypeTag argument. Because PresetList belongs to this namespace,
  // argument-dependent lookup can find the function from the codec's namespace, so the
  // descriptions should stay beside their types.
  return json::record<PresetList>("List", json::UnknownKeys::refuse, json::field("offset", &PresetList::offset));
}
inline auto json_description(json::TypeTag<PresetSave>) {
  return json::record<PresetSave>("Save", json::UnknownKeys::refuse, json::field("name", &PresetSave::name));
}
inline auto json_description(json::TypeTag<PresetLoad>) {
  return json::record<PresetLoad>("Load", json::UnknownKeys::refuse, json::field("preset_id", &PresetLoad::preset_id));
}
inline auto json_description(json::TypeTag<PresetNativeList>) {
  using json::field;
  // None of the three keys is given a default here. The initial values in the struct are C++
  // defaults only and say nothing about what a message may leave out.
  return json::record<PresetNativeList>("NativeList", json::UnknownKeys::refuse, field("offset", &PresetNativeList::offset),
                                        field("query", &PresetNativeList::query),
                                        field("refresh", &PresetNativeList::refresh));
}
inline auto json_description(json::TypeTag<PresetNativeLoad>) {
  using json::field;
  return json::record<PresetNativeLoad>("NativeLoad", json::UnknownKeys::refuse,
                                        field("preset_id", &PresetNativeLoad::preset_id),
                                        field("query", &PresetNativeLoad::query));
}
inline auto json_description(json::TypeTag<PresetNativeFilters>) {
  using json::field;
  return json::record<PresetNativeFilters>("NativeFilters", json::UnknownKeys::refuse,
                                           field("offset", &PresetNativeFilters::offset),
                                           field("query", &PresetNativeFilters::query));
}
inline auto json_description(json::TypeTag<PresetFavoriteList>) {
  using json::field;
  return json::record<PresetFavoriteList>("FavoriteList", json::UnknownKeys::refuse,
                                          field("native", &PresetFavoriteList::native),
                                          field("offset", &PresetFavoriteList::offset),
                                          field("query", &PresetFavoriteList::query));
}
inline auto json_description(json::TypeTag<PresetFavoriteSet>) {
  using json::field;
  return json::record<PresetFavoriteSet>("FavoriteSet", json::UnknownKeys::refuse,
                                         field("native", &PresetFavoriteSet::native),
                                         field("preset_id", &PresetFavoriteSet::preset_id),
                                         field("favorite", &PresetFavoriteSet::favorite));
}
inline auto json_description(json::TypeTag<PresetOperation>) {
  using json::variant;
  // The "kind" texts are the contract between the peers and are independent of the C++ type names
  // and of the record names such as "NativeList". PresetInspect has no fields and no description
  // of its own, hence unit_variant. A new operation needs an entry here as well as in the
  // PresetOperation variant.
  return json::tagged<PresetOperation>(
      "PresetOperation", "kind", json::unit_variant<PresetInspect>("inspect"), variant<PresetList>("list"),
      variant<PresetSave>("save"), variant<PresetLoad>("load"), variant<PresetNativeList>("native_list"),
      variant<PresetNativeLoad>("native_load"), variant<PresetNativeFilters>("native_filters"),
      variant<PresetFavoriteList>("favorite_list"), variant<PresetFavoriteSet>("favorite_set"));
}
inline auto json_description(json::TypeTag<PresetRequest>) {
  using json::field;
  // Only correlation may be missing. It is both defaulted and omitted when absent, so a request
  // without one keeps its meaning when written and read back.
  return json::record<PresetRequest>("PresetRequest", json::UnknownKeys::refuse,
                                     field("correlation", &PresetRequest::correlation).defaulted().omit_when_absent(),
                                     field("request_id", &PresetRequest::request_id),
                                     field("instance_id", &PresetRequest::instance_id),
                                     field("operation", &PresetRequest::operation));
}
inline auto json_description(json::TypeTag<PresetProgress>) {
  using json::field;
  // The key "phase" is what tells a progress report from a response when a provider message
  // arrives, so it must not be renamed on its own, and PresetResponse must never gain a key of
  // that name.
  return json::record<PresetProgress>("PresetProgress", json::UnknownKeys::refuse,
                                      field("request_id", &PresetProgress::request_id),
                                      field("correlation", &PresetProgress::correlation),
                                      field("phase", &PresetProgress::phase));
}
inline auto json_description(json::TypeTag<NativeCatalogStatus>) {
  using S = NativeCatalogStatus;
  return json::enumeration<S>("NativeCatalogStatus", {{S::indexing, "indexing"},
                                                      {S::supported, "supported"},
                                                      {S::partial, "partial"},
                                                      {S::unsupported, "unsupported"},
                                                      {S::failed, "failed"}});
}
inline auto json_description(json::TypeTag<NativeCatalogInfo>) {
  using json::field;
  // The omission of filters is paired with a default: an empty list is left out when written and a
  // missing key reads as an empty list. Dropping only one half would break that round trip.
  return json::record<NativeCatalogInfo>("NativeCatalogInfo", json::UnknownKeys::refuse,
                                         field("can_bookmark", &NativeCatalogInfo::can_bookmark).defaulted().omit_when_absent(),
                                         field("status", &NativeCatalogInfo::status),
                                         field("reason", &NativeCatalogInfo::reason),
                                         field("filters", &NativeCatalogInfo::filters).defaulted().omit_when_empty());
}
inline auto json_description(json::TypeTag<PresetMetadata>) {
  using json::field;
  // A missing sound_tags reads as 0, the same value that is left out when writing. The tags,
  // creator and folder keys have no such rule, so they belong to the record even when empty.
  return json::record<PresetMetadata>("PresetMetadata", json::UnknownKeys::refuse, field("tags", &PresetMetadata::tags),
                                      field("creator", &PresetMetadata::creator),
                                      field("folder", &PresetMetadata::folder),
                                      field("sound_tags", &PresetMetadata::sound_tags).defaulted(0).omit_when_equal(0));
}
inline auto json_description(json::TypeTag<PresetEntry>) {
  using json::field;
  // An entry without metadata that is not a favorite shrinks to its id and name. That matters for
  // long lists, since the whole response has to fit the 8192 bytes of kPresetRpcMaxBytes.
  return json::record<PresetEntry>("PresetEntry", json::UnknownKeys::refuse, field("id", &PresetEntry::id),
                                   field("name", &PresetEntry::name),
                                   field("metadata", &PresetEntry::metadata).defaulted().omit_when_absent(),
                                   field("favorite", &PresetEntry::favorite).defaulted(false).omit_when_equal(false));
}
inline auto json_description(json::TypeTag<PresetResponse>) {
  using json::field;
  // The optional members are not treated alike: modified and native are left out when absent,
  // while error and last_applied are declared without that rule.
  return json::record<PresetResponse>("PresetResponse", json::UnknownKeys::refuse,
                                      field("modified", &PresetResponse::modified).omit_when_absent(),
                                      field("native", &PresetResponse::native).omit_when_absent(),
                                      field("request_id", &PresetResponse::request_id),
                                      field("available", &PresetResponse::available),
                                      field("error", &PresetResponse::error), field("items", &PresetResponse::items),
                                      field("total", &PresetResponse::total), field("offset", &PresetResponse::offset),
                                      field("last_applied", &PresetResponse::last_applied));
}

}  // namespace brindlex::plugin_bridge
