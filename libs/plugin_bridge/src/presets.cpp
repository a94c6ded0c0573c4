/*
 * Bounds-checks preset requests, progress reports and responses. A request is checked field by
 * field and then by a visitor with one rule set per operation, while a response is checked from
 * its counts down to its entries, using the same identifier and name rules as requests. Requests
 * name which part failed; a response failure has a single kind. The checks read their input and
 * change nothing.
 */
#include "brindlex/plugin_bridge/presets.hpp"

#include <array>

#include "bridge_text.hpp"
#include "brindlex/base/hex.hpp"
#include "brindlex/base/uuid.hpp"

namespace brindlex::plugin_bridge {
namespace {

using Kind = PresetCheckError::Kind;
using detail::is_bounded_text;

constexpr std::size_t kInstanceIdentityLength = 32;
constexpr std::size_t kPresetIdLength = 64;
constexpr std::size_t kDisplayNameBytes = 96;
constexpr std::size_t kQueryBytes = 128;
// The two offset limits serve both directions: they cap the offset a list request may ask for and
// the total a response may claim.
constexpr std::uint64_t kManagedOffsetLimit = 128;
constexpr std::uint64_t kNativeOffsetLimit = 16384;

std::unexpected<PresetCheckError> failure(Kind kind) { return std::unexpected(PresetCheckError{kind}); }

// The canonical UUID text: lower-case, hyphenated 8-4-4-4-12.
bool is_correlation_text(std::string_view text) {
  return base::Uuid::parse(text, base::UuidForms::canonical).has_value();
}

bool is_preset_id(std::string_view text) { return base::is_hex_text(text, kPresetIdLength); }
// A display name must have visible content, whereas a query may be empty or blank.
bool is_display_name(std::string_view text) { return detail::is_label(text, kDisplayNameBytes); }
bool is_query(std::string_view text) { return is_bounded_text(text, kQueryBytes); }

// Visitor over the operation variant, returning true when the operation's own fields are within
// limits. std::visit needs a callable overload for each alternative, so a new operation must get
// its rule here before the code compiles.
struct OperationBounds {
  bool operator()(const PresetInspect&) const { return true; }
  // The limit itself is allowed: offset 128 passes and 129 fails.
  bool operator()(const PresetList& list) const { return list.offset <= kManagedOffsetLimit; }
  bool operator()(const PresetSave& save) const { return is_display_name(save.name); }
  bool operator()(const PresetLoad& load) const { return is_preset_id(load.preset_id); }
  bool operator()(const PresetNativeList& list) const {
    return list.offset <= kNativeOffsetLimit && is_query(list.query);
  }
  bool operator()(const PresetNativeLoad& load) const { return is_preset_id(load.preset_id) && is_query(load.query); }
  bool operator()(const PresetNativeFilters& filters) const {
    return filters.offset <= kNativeOffsetLimit && is_query(filters.query);
  }
  bool operator()(const PresetFavoriteList& list) const {
    return list.offset <= kNativeOffsetLimit && is_query(list.query);
  }
  bool operator()(const PresetFavoriteSet& set) const { return is_preset_id(set.preset_id); }
};

}  // namespace

std::string PresetCheckError::text() const {
  switch (kind) {
    case Kind::invalid_correlation: return "invalid preset operation correlation";
    case Kind::invalid_instance_identity: return "invalid preset instance identity";
    case Kind::invalid_operation: return "invalid or out-of-bounds preset operation";
    case Kind::invalid_response_bounds: return "invalid preset response bounds";
  }
  return {};
}

base::Result<void, PresetCheckError> preset_request_validate_identity(std::string_view instance_id) {
  if (!base::is_hex_text(instance_id, kInstanceIdentityLength)) return failure(Kind::invalid_instance_identity);
  return {};
}

base::Result<void, PresetCheckError> preset_request_validate(const PresetRequest& request) {
  // Correlation is optional; only one that is present must be canonical. The order of the three
  // checks decides which error a request with several faults reports.
  if (request.correlation && !is_correlation_text(*request.correlation)) return failure(Kind::invalid_correlation);
  if (auto identity = preset_request_validate_identity(request.instance_id); !identity) return identity;
  if (!std::visit(OperationBounds{}, request.operation)) return failure(Kind::invalid_operation);
  return {};
}

std::string_view preset_progress_phase_text(std::uint8_t phase) {
  // The position in this array is the numeric phase, so reordering entries changes what a number
  // means.
  static constexpr std::array<std::string_view, 6> kWritten = {"accepted", "dispatched", "applying",
                                                               "refreshing", "applied",    "failed"};
  // Numbers past the end fall back to the last entry: 2 gives "applying", while 5 and 9 both give
  // "failed".
  return kWritten[phase < kWritten.size() ? phase : kWritten.size() - 1];
}

bool preset_progress_well_formed(const PresetProgress& progress) {
  // Accepts one phase more than preset_progress_phase_text can produce, namely "unknown". The
  // comparison is exact and case-sensitive.
  static constexpr std::array<std::string_view, 7> kPhases = {"accepted", "dispatched", "applying", "refreshing",
                                                             "applied",  "failed",     "unknown"};
  if (!is_correlation_text(progress.correlation)) return false;
  for (const auto phase : kPhases) {
    if (progress.phase == phase) return true;
  }
  return false;
}

// The low six bits form three two-bit fields, and each may be 0, 1 or 2. For example 0x24 splits
// into 0, 1, 2 and passes, while 0x0c has 3 in the middle field and fails. The top two bits must
// be clear.
bool sound_tags_are_valid(std::uint8_t flags) {
  if ((flags & 0xc0) != 0) return false;
  for (int pair = 0; pair < 3; ++pair) {
    if (((flags >> (2 * pair)) & 0x3) == 0x3) return false;
  }
  return true;
}

bool preset_metadata_within_bounds(const PresetMetadata& metadata) {
  if (!sound_tags_are_valid(metadata.sound_tags)) return false;
  if (metadata.tags.size() > 8) return false;
  for (const auto& tag : metadata.tags) {
    if (!is_bounded_text(tag, 48)) return false;
  }
  return is_bounded_text(metadata.creator, 96) && is_bounded_text(metadata.folder, 96);
}

// Returns true for a bad entry, the opposite sense of the other predicates here. Missing metadata
// is acceptable.
bool preset_entry_out_of_bounds(const PresetEntry& entry) {
  if (!is_preset_id(entry.id) || !is_display_name(entry.name)) return true;
  return entry.metadata && !preset_metadata_within_bounds(*entry.metadata);
}

base::Result<void, PresetCheckError> preset_response_validate_bounds(const PresetResponse& response) {
  const auto out_of_bounds = failure(Kind::invalid_response_bounds);
  if (response.items.size() > 16) return out_of_bounds;
  // The presence of the native section selects the larger limit.
  if (response.total > (response.native ? kNativeOffsetLimit : kManagedOffsetLimit)) return out_of_bounds;
  // An offset equal to the total is valid, but then the page must be empty: the final check allows
  // total minus offset items, so total 20 and offset 18 leave room for two.
  if (response.offset > response.total) return out_of_bounds;
  if (response.native) {
    if (response.native->reason.size() > 1024 || response.native->filters.size() > 32) return out_of_bounds;
    for (const auto& filter : response.native->filters) {
      if (!is_bounded_text(filter, 48)) return out_of_bounds;
    }
  }
  if (response.error && response.error->size() > 1024) return out_of_bounds;
  for (const auto& entry : response.items) {
    if (preset_entry_out_of_bounds(entry)) return out_of_bounds;
  }
  // The last applied preset obeys the entry rules but stays out of the duplicate check below, so
  // it may also appear among the items.
  if (response.last_applied && preset_entry_out_of_bounds(*response.last_applied)) return out_of_bounds;
  for (std::size_t i = 0; i < response.items.size(); ++i) {
    // At most 16 items reach this point, so the pairwise search makes no more than 120
    // comparisons.
    for (std::size_t j = 0; j < i; ++j) {
      if (response.items[i].id == response.items[j].id) return out_of_bounds;
    }
  }
  // offset <= total holds here, so the subtraction cannot wrap.
  if (response.items.size() > response.total - response.offset) return out_of_bounds;
  return {};
}

}  // namespace brindlex::plugin_bridge
