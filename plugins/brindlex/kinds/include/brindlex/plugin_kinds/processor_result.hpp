#pragma once
// The processor's own failures as values: the text that the editor, an import or the host's log
// shows, in JUCE's string as the processor's callers hold it.

#include <juce_core/juce_core.h>

#include <expected>
#include <string>
#include <utility>

#include "brindlex/base/error.hpp"

namespace brindlex::plugin_kinds {

struct ProcessorError {
  juce::String message;
  [[nodiscard]] std::string text() const { return message.toStdString(); }
};

template <class T = void>
using ProcessorResult = base::Result<T, ProcessorError>;

[[nodiscard]] inline std::unexpected<ProcessorError> processorFailure(juce::String message) {
  return std::unexpected(ProcessorError{std::move(message)});
}

}  // namespace brindlex::plugin_kinds
