#pragma once
// Reading a worker's status object in the panels: a missing or mistyped member reads as empty
// text, false or 0, never as an error, and remembered values are compared as compact JSON text.
#include <juce_core/juce_core.h>

namespace brindlex::plugin_editor::status_values {

inline bool flag(const juce::var& object, const char* key) {
  const juce::var& value = object[key];
  return value.isBool() && static_cast<bool>(value);
}
inline int number(const juce::var& object, const char* key) {
  const juce::var& value = object[key];
  return value.isInt() || value.isInt64() || value.isDouble() ? static_cast<int>(value) : 0;
}
inline juce::String text(const juce::var& object, const char* key) { return object[key].toString(); }
// One line, at most 15 decimal places.
inline juce::String compact(const juce::var& value) { return juce::JSON::toString(value, true, 15); }

}  // namespace brindlex::plugin_editor::status_values
