// Vital's preset documents: their name and tags read by a scan that builds nothing, and the state
// handed to the plugin, the document with its preset name set.
#include "brindlex/plugin_host/presets/factory_sources.hpp"

#include <string>
#include <string_view>
#include <variant>

#include "brindlex/json/value.hpp"
#include "brindlex/plugin_host/presets/preset_text.hpp"

namespace brindlex::plugin_host::presets {
namespace {

// A piece of a Vital document scanned without building it.
class VitalKeyScanner {
 public:
  explicit VitalKeyScanner(std::string_view text) : text_(text) {}

  // Visits the top-level keys; true when both were seen.
  bool visit(PresetMetadata& metadata) {
    bool creator = false;
    bool tags = false;
    skip_space();
    if (!take('{')) return false;
    skip_space();
    if (take('}')) return false;
    while (true) {
      skip_space();
      auto key = string_token();
      if (!key) return false;
      skip_space();
      if (!take(':')) return false;
      skip_space();
      if (*key == "author" || *key == "preset_style") {
        auto value = string_token();
        if (!value) return false;
        if (*key == "author") {
          metadata.creator = preset_display_text(*value);
          creator = true;
        } else {
          metadata.tags.clear();
          preset_tags_parse(*value, metadata.tags);
          tags = true;
        }
        if (creator && tags) return true;
      } else if (!skip_value(1)) {
        return false;
      }
      skip_space();
      if (take(',')) continue;
      return false;  // the end of the object, or a malformed one
    }
  }

 private:
  void skip_space() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) ++at_;
  }
  bool take(char c) {
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  // The extent of a string token, quotes included; nothing when it does not end in the text.
  std::optional<std::string_view> raw_string() {
    if (at_ >= text_.size() || text_[at_] != '"') return std::nullopt;
    const std::size_t start = at_++;
    while (at_ < text_.size()) {
      const char c = text_[at_++];
      if (c == '\\') {
        ++at_;
      } else if (c == '"') {
        return text_.substr(start, at_ - start);
      }
    }
    return std::nullopt;
  }
  std::optional<std::string> string_token() {
    auto raw = raw_string();
    if (!raw) return std::nullopt;
    auto value = json::parse_value(*raw);
    if (!value || value->if_string() == nullptr) return std::nullopt;
    return *value->if_string();
  }
  // Skips one value whose containers lie `depth` levels in.
  bool skip_value(std::size_t depth) {
    if (at_ >= text_.size()) return false;
    const char c = text_[at_];
    if (c == '"') return raw_string().has_value();
    if (c == '{' || c == '[') {
      if (depth + 1 > kVitalNestingLimit) return false;
      const char close = c == '{' ? '}' : ']';
      ++at_;
      skip_space();
      if (take(close)) return true;
      while (true) {
        skip_space();
        if (c == '{') {
          if (!raw_string()) return false;
          skip_space();
          if (!take(':')) return false;
          skip_space();
        }
        if (!skip_value(depth + 1)) return false;
        skip_space();
        if (take(',')) continue;
        return take(close);
      }
    }
    const std::size_t start = at_;
    while (at_ < text_.size() && std::string_view("+-.0123456789eEtrufalsn").find(text_[at_]) != std::string_view::npos) ++at_;
    return at_ > start;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace

PresetMetadata vital_metadata_parse(std::string_view document, bool* both_found) {
  PresetMetadata metadata;
  VitalKeyScanner scanner(document);
  const bool both = scanner.visit(metadata);
  if (both_found != nullptr) *both_found = both;
  return metadata;
}

std::variant<VitalState, FactoryLoadFailure> vital_state_of(std::string_view document, std::string_view preset_name) {
  // One level more than the system's own documents: Vital's presets nest a little deeper, and the
  // bound keeps a hostile file from exhausting the stack.
  json::Rules rules;
  rules.max_depth = kVitalNestingLimit;
  auto parsed = json::parse_value(document, rules, json::RepeatedKeys::keep_last);
  if (!parsed) return FactoryLoadFailure{FactoryLoadFailure::Kind::invalid_vital_document};
  json::Value::Object* top = parsed->if_object();
  const auto member = [&](std::string_view key) -> json::Value* {
    if (top == nullptr) return nullptr;
    for (auto& entry : *top) {
      if (entry.key == key) return &entry.value;
    }
    return nullptr;
  };
  const json::Value* settings = member("settings");
  const json::Value* version = member("synth_version");
  if (settings == nullptr || settings->if_object() == nullptr || version == nullptr || version->if_string() == nullptr) {
    return FactoryLoadFailure{FactoryLoadFailure::Kind::not_vital};
  }
  if (json::Value* name = member("preset_name")) {
    *name = json::Value(std::string(preset_name));
  } else {
    top->push_back({"preset_name", json::Value(std::string(preset_name))});
  }
  std::string text = json::value_to_json(*parsed, rules);
  if (text.size() >= kFactoryPresetBytes) return FactoryLoadFailure{FactoryLoadFailure::Kind::oversized};
  VitalState state;
  state.bytes.assign(text.begin(), text.end());
  state.bytes.push_back(0);
  return state;
}

}  // namespace brindlex::plugin_host::presets
