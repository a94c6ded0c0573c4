#pragma once
// The processor's results read the way its tests check them: success as a flag or the made
// object, and a failure's text in the caller's string for the assertion that names it.

#include "brindlex/plugin_kinds/processor_result.hpp"

#include <utility>

namespace brindlex::plugin_kinds {

inline bool into(const ProcessorResult<>& result, juce::String& error) {
  if (result) return true;
  error = result.error().message;
  return false;
}

// The made object, or an empty one with the failure's text in `error`.
template <class T>
T made(ProcessorResult<T> result, juce::String& error) {
  if (result) return std::move(*result);
  error = result.error().message;
  return T{};
}

}  // namespace brindlex::plugin_kinds
