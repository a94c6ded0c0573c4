// What the editor reads and asks of the processor: thin reads of state kept elsewhere.
#include "brindlex/processor/brindlex_processor.hpp"

namespace brindlex::processor {

// The worker's command limit counts the bytes of the line sent, so the line is the compact form:
// JUCE's one-line text with the blanks it puts after its separators taken out (whitespace outside a
// string means nothing in JSON; inside one it is kept).
juce::String shareCommandLine(const juce::var& command) {
  const juce::String spaced = juce::JSON::toString(command, true, 15);
  juce::String compact;
  compact.preallocateBytes(spaced.getNumBytesAsUTF8());
  bool inString = false;
  bool escaped = false;
  for (const juce::juce_wchar c : spaced) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == ' ') {
      continue;
    }
    compact += c;
  }
  return compact;
}

juce::String BrindlexAudioProcessor::rackInsertKeyAt(int position) const {
  const StereoInsert* insert = position >= 0 && position < rack.inserts().insertCount() ? rack.inserts().atPosition(position) : nullptr;
  return insert != nullptr ? insert->slot : juce::String();
}

void BrindlexAudioProcessor::unloadAll() {
  if (modeChange.underWay()) return;
  // The slot forgets the plugin with its load error, and the emptied rack its order.
  unloadNestedPluginAndRack();
  rack.forget();
}

}  // namespace brindlex::processor
