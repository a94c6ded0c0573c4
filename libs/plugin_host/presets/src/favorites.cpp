/*
 * Holds the preset identities a project has picked as favorites, native and managed ones in
 * separate sets, and converts them to and from a JSON document. An edit, a lookup, a save and the
 * final step of a load take the same lock, so each sees both sets in one consistent state. An edit
 * that alters a set also raises an atomic flag, which a load does not touch. A load reads and
 * checks the document into local sets before it takes the lock, so a refused document leaves the
 * current favorites as they were.
 */
#include "brindlex/plugin_host/presets/favorites.hpp"

#include "brindlex/base/hex.hpp"
#include "brindlex/json/value.hpp"

namespace brindlex::plugin_host::presets {
namespace {

std::unexpected<FavoritesError> refuse(FavoritesError::Kind kind, std::string detail = {}) {
  return std::unexpected(FavoritesError{kind, std::move(detail)});
}

// A std::set is walked in sorted order, so equal sets give equal arrays whatever order the presets
// were picked in.
json::Value identity_array(const std::set<std::string>& identities) {
  json::Value array = json::Value::array();
  for (const std::string& identity : identities) {
    array.push_back(json::Value(identity));
  }
  return array;
}

// One of the two required arrays of strings; a missing key or another kind is the reader's
// refusal, like any other malformed document.
base::Result<std::set<std::string>, FavoritesError> read_identities(const json::Value& document, std::string_view key) {
  const json::Value* member = document.find(key);
  if (member == nullptr) {
    return refuse(FavoritesError::Kind::unreadable, "missing key `" + std::string(key) + "`");
  }
  const json::Value::Array* array = member->if_array();
  if (array == nullptr) {
    return refuse(FavoritesError::Kind::unreadable, "`" + std::string(key) + "` must be an array of strings");
  }
  std::set<std::string> identities;
  for (const json::Value& item : *array) {
    const std::string* text = item.if_string();
    if (text == nullptr) {
      return refuse(FavoritesError::Kind::unreadable, "`" + std::string(key) + "` must be an array of strings");
    }
    // The JSON shape is right here and only the content is wrong, so this is invalid_document and
    // not unreadable.
    if (!is_preset_identity(*text)) {
      return refuse(FavoritesError::Kind::invalid_document);
    }
    // A repeated identity is not refused: it collapses in the set and counts once towards the
    // limit.
    identities.insert(*text);
  }
  return identities;
}

}  // namespace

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

// An identity is 64 hex digits, the length of a SHA-256 digest written as text.
bool is_preset_identity(std::string_view identity) {
  return base::is_hex_text(identity, 64);
}

// Asking for the state a preset already has succeeds and leaves changed_ alone; the flag is raised
// only when a set really gains or loses an entry.
base::Result<void, FavoritesError> ProjectPresetFavorites::preset_favorites_set(bool native, std::string_view identity,
                                                                              bool favorite) {
  if (!is_preset_identity(identity)) {
    return refuse(FavoritesError::Kind::invalid_identity);
  }
  const std::scoped_lock hold(lock_);
  std::set<std::string>& picked = native ? native_ : managed_;
  const std::string key(identity);
  if (favorite) {
    if (picked.contains(key)) {
      return {};
    }
    // The limit is shared: at 512, 500 native and 12 managed picks leave room for neither kind.
    // The contains test above comes first, so picking an existing favorite again still succeeds
    // when the sets are full.
    if (native_.size() + managed_.size() >= kFavoritesLimit) {
      return refuse(FavoritesError::Kind::limit_reached);
    }
    picked.insert(key);
    changed_.store(true, std::memory_order_release);
  } else if (picked.erase(key) != 0) {
    changed_.store(true, std::memory_order_release);
  }
  return {};
}

bool ProjectPresetFavorites::preset_favorites_contains(bool native, std::string_view identity) const {
  const std::scoped_lock hold(lock_);
  const std::set<std::string>& picked = native ? native_ : managed_;
  return picked.contains(std::string(identity));
}

std::string ProjectPresetFavorites::preset_favorites_to_json() const {
  json::Value document = json::Value::object();
  {
    // One hold covers both copies, so the two arrays belong to the same moment. The text is built
    // after the lock is released.
    const std::scoped_lock hold(lock_);
    document.set("native", identity_array(native_));
    document.set("managed", identity_array(managed_));
  }
  // Written in the order set: "native" first, as the saved form has it.
  return json::value_to_json(document, json::kPluginRules, json::KeyOrder::as_stored);
}

base::Result<void, FavoritesError> ProjectPresetFavorites::preset_favorites_from_json(std::string_view document) {
  // Checked before parsing, so an oversized document costs no parsing work.
  if (document.size() > kFavoritesDocumentBound) {
    return refuse(FavoritesError::Kind::exceeds_bound);
  }
  std::set<std::string> native;
  std::set<std::string> managed;
  // An empty document means no favorites: parsing is skipped and both sets end up empty.
  if (!document.empty()) {
    auto parsed = json::parse_value(document);
    if (!parsed) {
      return refuse(FavoritesError::Kind::unreadable, parsed.error().text());
    }
    const json::Value::Object* members = parsed->if_object();
    if (members == nullptr) {
      return refuse(FavoritesError::Kind::unreadable, "project preset favorites must be an object");
    }
    for (const json::Value::Member& member : *members) {
      if (member.key != "native" && member.key != "managed") {
        return refuse(FavoritesError::Kind::unreadable, "unknown key `" + member.key + "`");
      }
    }
    // The loop above leaves only two possible keys, so two members with different keys are exactly
    // one of each. Comparing the keys catches `native` given twice, which the count alone would
    // let through.
    if (members->size() != 2 || members->front().key == members->back().key) {
      return refuse(FavoritesError::Kind::unreadable, "project preset favorites need `native` and `managed` once each");
    }
    auto read_native = read_identities(*parsed, "native");
    if (!read_native) {
      return std::unexpected(read_native.error());
    }
    auto read_managed = read_identities(*parsed, "managed");
    if (!read_managed) {
      return std::unexpected(read_managed.error());
    }
    native = std::move(*read_native);
    managed = std::move(*read_managed);
    // A total equal to the limit is accepted, since preset_favorites_set can fill the sets that
    // far.
    if (native.size() + managed.size() > kFavoritesLimit) {
      return refuse(FavoritesError::Kind::invalid_document);
    }
  }
  const std::scoped_lock hold(lock_);
  native_ = std::move(native);
  managed_ = std::move(managed);
  return {};
}

}  // namespace brindlex::plugin_host::presets
