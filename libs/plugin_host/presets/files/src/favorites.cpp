/*
 * Keeps two sets of favourite identities behind one mutex and converts them to and from the
 * project's JSON. A restore decodes and checks the whole document before it replaces both sets or
 * neither. A refused document is held beside the sets and saved in their place, until an edit that
 * really changes a set or a successful restore drops it. Edits raise the changed flag; restores
 * leave it alone.
 */
#include "brindlex/plugin_host/presets/favorites.hpp"

#include "brindlex/base/hex.hpp"
#include <algorithm>

namespace brindlex::plugin_host::presets {
namespace {

std::unexpected<FavoritesError> refuse(FavoritesError::Kind kind, std::string detail = {}) {
  return std::unexpected(FavoritesError{kind, std::move(detail)});
}

// Ascending byte order, each text once.
std::vector<std::string> as_set(std::vector<std::string> texts) {
  // Sorting comes first because unique drops adjacent repeats only: b, a, b becomes a, b, b and
  // then a, b.
  std::sort(texts.begin(), texts.end());
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
  return texts;
}

}  // namespace

base::Result<Document, json::DecodeError> preset_favorites_document_from_json(std::string_view text) {
  auto document = json::from_json<Document>(text);
  if (!document) return std::unexpected(std::move(document.error()));
  return Document{as_set(std::move(document->native)), as_set(std::move(document->managed))};
}

std::string preset_favorites_document_to_json(const Document& document) {
  return json::to_json(Document{as_set(document.native), as_set(document.managed)});
}

std::string FavoritesError::text() const {
  switch (kind) {
    case Kind::invalid_identity:
      return "Invalid favorite preset identity";
    case Kind::limit_reached:
      return "This synth has reached its 512 project favorites limit";
    case Kind::exceeds_bound:
      return "Preset favorites exceed project bound";
    case Kind::invalid_document:
      return "Invalid project preset favorites";
    case Kind::unreadable:
      return detail;
  }
  return detail;
}

bool is_preset_identity(std::string_view identity) {
  return base::is_hex_text(identity, 64);
}

base::Result<void, FavoritesError> ProjectPresetFavorites::preset_favorites_set(bool native, std::string_view identity,
                                                                              bool favorite) {
  if (!is_preset_identity(identity)) {
    return refuse(FavoritesError::Kind::invalid_identity);
  }
  const std::scoped_lock hold(lock_);
  std::set<std::string>& picked = native ? native_ : managed_;
  const std::string key(identity);
  if (favorite) {
    // Tested ahead of the limit, so marking an existing favourite again succeeds even with full
    // sets and does not count as a change.
    if (picked.contains(key)) {
      return {};
    }
    // The limit is shared: with 500 native and 12 managed favourites, the next new one of either
    // sort is refused.
    if (native_.size() + managed_.size() >= kFavoritesLimit) {
      return refuse(FavoritesError::Kind::limit_reached);
    }
    picked.insert(key);
    refused_document_.reset();
    changed_.store(true, std::memory_order_release);
  } else if (picked.erase(key) != 0) {
    // Reached only when something was erased; removing an absent identity keeps a refused document
    // and leaves the flag alone.
    refused_document_.reset();
    changed_.store(true, std::memory_order_release);
  }
  return {};
}

// Answers from the sets even while a refused document is held, so it can differ from what would be
// saved.
bool ProjectPresetFavorites::preset_favorites_contains(bool native, std::string_view identity) const {
  const std::scoped_lock hold(lock_);
  const std::set<std::string>& picked = native ? native_ : managed_;
  return picked.contains(std::string(identity));
}

std::string ProjectPresetFavorites::preset_favorites_to_json() const {
  Document document;
  {
    // The lock covers just the copying; sorting and encoding run on the copy after it is released.
    const std::scoped_lock hold(lock_);
    if (refused_document_) return *refused_document_;
    document.native.assign(native_.begin(), native_.end());
    document.managed.assign(managed_.begin(), managed_.end());
  }
  return preset_favorites_document_to_json(document);
}

base::Result<void, FavoritesError> ProjectPresetFavorites::preset_favorites_from_json(std::string_view document) {
  // Decoded before the lock is taken, so other threads do not wait for the parsing.
  auto replaced = sets_of_document(document);
  const std::scoped_lock hold(lock_);
  if (!replaced) {
    refused_document_ = std::string(document);
    return std::unexpected(std::move(replaced.error()));
  }
  refused_document_.reset();
  native_ = std::move(replaced->first);
  managed_ = std::move(replaced->second);
  return {};
}

// The bound, then the decoder, then the entries.
base::Result<std::pair<std::set<std::string>, std::set<std::string>>, FavoritesError>
ProjectPresetFavorites::sets_of_document(std::string_view document) {
  // Full sets fit: 512 quoted identities of 64 characters with their commas and the surrounding
  // keys take 34,328 bytes in compact form.
  if (document.size() > kFavoritesDocumentBound) {
    return refuse(FavoritesError::Kind::exceeds_bound);
  }
  std::set<std::string> native;
  std::set<std::string> managed;
  if (!document.empty()) {
    auto decoded = preset_favorites_document_from_json(document);
    if (!decoded) {
      return refuse(FavoritesError::Kind::unreadable, decoded.error().text());
    }
    const auto all_identities = [](const std::vector<std::string>& texts) {
      return std::all_of(texts.begin(), texts.end(), [](const std::string& text) { return is_preset_identity(text); });
    };
    // The decoder has already removed repeats, so 600 entries of which 100 are repeats count as
    // 500 and pass. A single malformed identity refuses the whole document.
    if (decoded->native.size() + decoded->managed.size() > kFavoritesLimit || !all_identities(decoded->native) ||
        !all_identities(decoded->managed)) {
      return refuse(FavoritesError::Kind::invalid_document);
    }
    native.insert(decoded->native.begin(), decoded->native.end());
    managed.insert(decoded->managed.begin(), decoded->managed.end());
  }
  return std::pair{std::move(native), std::move(managed)};
}

}  // namespace brindlex::plugin_host::presets
