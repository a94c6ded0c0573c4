// What the editor reads and asks of the processor: thin reads of state kept elsewhere.
#include "brindlex/processor/brindlex_processor.hpp"

namespace brindlex::processor {

juce::String shareCommandLine(const juce::var& command) {
  return juce::JSON::toString(command, true, 15);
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
