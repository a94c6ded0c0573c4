#pragma once
// The presets a user marked as favourites in one project, for one hosted instance: identities of
// native catalogue presets and of managed library presets. Saved with the instance's state as a
// small JSON document; the preset provider sets them for browsers.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brindlex/base/error.hpp"
#include "brindlex/json/codec.hpp"

namespace brindlex::plugin_host::presets {

inline constexpr std::size_t kFavoritesDocumentBound = 40960;
// Both sets together.
inline constexpr std::size_t kFavoritesLimit = 512;

struct FavoritesError {
  enum class Kind : std::uint8_t {
    invalid_identity,  // "Invalid favorite preset identity"
    limit_reached,     // "This synth has reached its 512 project favorites limit"
    exceeds_bound,     // "Preset favorites exceed project bound"
    invalid_document,  // "Invalid project preset favorites"
    unreadable,        // the JSON reader's message
  };
  Kind kind = Kind::invalid_document;
  std::string detail = {};  // unreadable: the reader's message
  [[nodiscard]] std::string text() const;
};

// The saved favourites: each list is a set, held and written in ascending byte order.
struct Document {
  std::vector<std::string> native;
  std::vector<std::string> managed;
  friend bool operator==(const Document&, const Document&) = default;
};
inline auto json_description(json::TypeTag<Document>) {
  return json::record<Document>("Document", json::UnknownKeys::refuse, json::field("native", &Document::native),
                                json::field("managed", &Document::managed));
}
// Both keys required, only those two; the lists come back sorted and without repeats.
[[nodiscard]] base::Result<Document, json::DecodeError> preset_favorites_document_from_json(std::string_view text);
// Compact, "native" first, each list in ascending byte order once per text.
[[nodiscard]] std::string preset_favorites_document_to_json(const Document& document);

// 64 characters of 0-9 and a-f.
[[nodiscard]] bool is_preset_identity(std::string_view identity);

class ProjectPresetFavorites {
 public:
  [[nodiscard]] base::Result<void, FavoritesError> preset_favorites_set(bool native, std::string_view identity,
                                                                        bool favorite);
  [[nodiscard]] bool preset_favorites_contains(bool native, std::string_view identity) const;
  // {"native":[...],"managed":[...]}, compact, each array ascending by bytes; after a restore that
  // failed, the bytes that failed, unchanged, until a favourite is changed.
  [[nodiscard]] std::string preset_favorites_to_json() const;
  // Replaces both sets at once (never merges); empty bytes clear them. The changed flag stays as it
  // was: a restore is not an edit of the project. A document that is refused leaves the sets as they
  // were and is kept as it is, so that saving the project does not write empty favourites over the
  // user's; the error is returned here only, for the caller to report once.
  [[nodiscard]] base::Result<void, FavoritesError> preset_favorites_from_json(std::string_view document);
  // True once after a set operation changed a set.
  [[nodiscard]] bool take_changed() { return changed_.exchange(false, std::memory_order_acq_rel); }

 private:
  // The two sets a document holds, or why it is refused; touches nothing.
  static base::Result<std::pair<std::set<std::string>, std::set<std::string>>, FavoritesError> sets_of_document(
      std::string_view document);

  mutable std::mutex lock_;
  std::set<std::string> native_;
  std::set<std::string> managed_;
  std::optional<std::string> refused_document_;  // saved in place of the sets until a set changes
  std::atomic<bool> changed_{false};
};

}  // namespace brindlex::plugin_host::presets
