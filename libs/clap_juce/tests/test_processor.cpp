// A small processor for the wrapper's tests. Its "command" parameter makes it do what a real
// processor does on its own initiative: change its parameter list, its latency, or a value.
#include "brindlex/clap_juce/clap_properties.hpp"
#include "brindlex/clap_juce/plugin_entry.hpp"

#include <algorithm>
#include <array>
#include <atomic>

namespace {

// A host's change to "command" arrives in parameterValueChanged, which only records it;
// handleAsyncUpdate then acts on the message thread. Command 4 is also answered within
// processBlock. The ClapProperties hooks leave a trace that getStateInformation returns, so that a
// test can read it through the plugin's state.
class TestProcessor final : public juce::AudioProcessor,
                            public brindlex::clap_juce::ClapProperties,
                            private juce::AudioProcessorParameter::Listener,
                            private juce::AsyncUpdater {
 public:
  TestProcessor()
      : juce::AudioProcessor(BusesProperties()
                                 .withInput("In", juce::AudioChannelSet::mono(), true)
                                 .withOutput("Out", juce::AudioChannelSet::mono(), true)) {
    buildParameters();
  }
  // An update still queued would otherwise call into a destroyed object.
  ~TestProcessor() override { cancelPendingUpdate(); }

  const juce::String getName() const override { return "Wrapper Test"; }
  void prepareToPlay(double, int) override {}
  void releaseResources() override {}
  void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) override {
    note('P');
    // Command 4 taken with a block is also answered inside it, as a processor that edits its own
    // values while processing does.
    if (command->get() == 4 && level->get() != 0.25f) {
      level->beginChangeGesture();
      level->setValueNotifyingHost(0.25f);
      level->endChangeGesture();
    }
    // Read after the edit above, so command 4 already shapes its own block: an input of 0.8 leaves
    // as 0.2.
    buffer.applyGain(level->get());
  }
  double getTailLengthSeconds() const override { return 0.5; }
  bool acceptsMidi() const override { return false; }
  bool producesMidi() const override { return false; }
  juce::AudioProcessorEditor* createEditor() override { return nullptr; }
  bool hasEditor() const override { return false; }
  int getNumPrograms() override { return 1; }
  int getCurrentProgram() override { return 0; }
  void setCurrentProgram(int) override {}
  const juce::String getProgramName(int) override { return {}; }
  void changeProgramName(int, const juce::String&) override {}
  void getStateInformation(juce::MemoryBlock& destination) override {
    // A gesture begin, a value, a gesture end and a block, with no flush, read as "flushes=0
    // hooks=bveP".
    juce::String text = "flushes=" + juce::String(flushes.load());
    // What the real-time hooks heard, in order: b/e a gesture's begin and end, v a value, P a block.
    const int heard = std::min(hooksHeard.load(), static_cast<int>(hookLog.size()));
    if (heard > 0) text << " hooks=" << juce::String(hookLog.data(), static_cast<size_t>(heard));
    destination.append(text.toRawUTF8(), text.getNumBytesAsUTF8());
  }
  void setStateInformation(const void*, int) override {}

  void refreshParameterList() override {
    pending = false;
    buildParameters();
  }
  bool hasPendingParameterRefresh() const override { return pending; }
  void flushParameters(const clap_input_events_t*, const clap_output_events_t*) override { ++flushes; }
  void hostSetParameter(int index, float) override {
    // Only the level is logged; a "command" value leaves no mark.
    if (index == level->getParameterIndex()) note('v');
  }
  void hostParameterGesture(int index, bool starting) override {
    if (index == level->getParameterIndex()) note(starting ? 'b' : 'e');
  }

 private:
  // real-time, once the hooks have been heard: blocks before that are not logged.
  void note(char what) noexcept {
    if (what == 'P' && hooksHeard.load() == 0) return;
    // Takes a place in the log without a lock; from the 65th entry on, only the count grows.
    const int at = hooksHeard.fetch_add(1);
    if (at < static_cast<int>(hookLog.size())) hookLog[static_cast<size_t>(at)] = what;
  }
  void buildParameters() {
    juce::AudioProcessorParameterGroup group;
    auto levelParameter = std::make_unique<juce::AudioParameterFloat>(juce::ParameterID{"level", 1}, "Level", 0.0f, 1.0f, 0.5f);
    auto commandParameter = std::make_unique<juce::AudioParameterInt>(juce::ParameterID{"command", 1}, "Command", 0, 5, 0);
    // The tree owns the parameters. Setting a new one destroys the old, so both raw pointers and
    // the listener must be renewed on each rebuild, and the values fall back to 0.5 and 0.
    level = levelParameter.get();
    command = commandParameter.get();
    command->addListener(this);
    group.addChild(std::move(levelParameter));
    group.addChild(std::move(commandParameter));
    if (extraWanted) group.addChild(std::make_unique<juce::AudioParameterFloat>(juce::ParameterID{"extra", 1}, "Extra", 0.0f, 1.0f, 0.0f));
    setParameterTree(std::move(group));
  }
  void parameterValueChanged(int, float) override {
    requested = command->get();
    // Triggers merge: of two commands that arrive before the update runs, only the later is
    // carried out.
    triggerAsyncUpdate();
  }
  void parameterGestureChanged(int, bool) override {}
  void handleAsyncUpdate() override {
    switch (requested) {
      case 1:
      case 2:
        // Command 1 adds "extra" and command 2 removes it, but the list itself stays as it is
        // until refreshParameterList is called.
        extraWanted = requested == 1;
        pending = true;
        // Sent after pending is set, so that a listener that asks hasPendingParameterRefresh
        // during the notice gets true.
        updateHostDisplay(ChangeDetails{}.withParameterInfoChanged(true));
        break;
      case 3:
        // JUCE gives notice only when the number changes, so a second command 3 is silent.
        setLatencySamples(64);
        break;
      case 4:
        level->setValueNotifyingHost(0.25f);
        break;
      case 5:  // the list changes without a notice
        extraWanted = true;
        pending = true;
        break;
      default:
        break;
    }
  }

  juce::AudioParameterFloat* level = nullptr;
  juce::AudioParameterInt* command = nullptr;
  bool extraWanted = false;
  bool pending = false;
  int requested = 0;
  std::atomic<int> flushes{0};
  std::array<char, 64> hookLog{};
  std::atomic<int> hooksHeard{0};
};

}  // namespace

namespace brindlex::clap_juce {
const PluginInfo& plugin_info() {
  static const char* const features[] = {CLAP_PLUGIN_FEATURE_AUDIO_EFFECT, CLAP_PLUGIN_FEATURE_MONO, nullptr};
  // The id must match the one the tests pass when they create the plugin.
  static const PluginInfo info{"org.brindlex.wrapper-test", "Wrapper Test", "Brindlex", "", "1.0.0", "", features};
  return info;
}
}  // namespace brindlex::clap_juce

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter() { return new TestProcessor(); }
