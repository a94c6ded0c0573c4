#pragma once
// The private audition as the processor drives it: the session (through the core's audition C
// functions in this build), the questions put to the host user and the browser that shows the
// audition page, each behind a seam so that the processor's rules can be held to with a scripted
// session and scripted answers.

#include "brindlex/plugin_core/audition.h"
#include "brindlex/plugin_kinds/nested_plugin_adapter.hpp"
#include "brindlex/processor/plugin_kinds.hpp"
#include "brindlex/plugin_kinds/processor_result.hpp"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace brindlex::processor {

class AuditionSessionPort {
 public:
  virtual ~AuditionSessionPort() = default;
  virtual bool isAlive() = 0;
  // Alive, with a guest link issued.
  virtual bool isActive() = 0;
  virtual juce::String pageUrl() = 0;
  virtual std::optional<juce::String> issueGuestLink(bool allowDawMidi) = 0;
  virtual uint64_t pendingProposal() = 0;
  virtual std::optional<juce::MemoryBlock> takeState(uint64_t proposal) = 0;
  // No detail: the proposal was applied.
  virtual void reply(uint64_t proposal, const juce::String* detail) = 0;
  virtual void sourceRetired() = 0;
  // real-time: one DAW block for the audition's recorder.
  virtual void feedBlock(double sampleRate, int frames, const BlockTransport& transport,
                         const BlockMidiEvent* events, uint32_t eventCount) noexcept = 0;
  // Frees the recorder; the caller keeps the audio thread out.
  virtual void freeRecorder() = 0;
};

// Opens a session on a copy of the live synth's record (bundle path, plugin id, state bytes).
using AuditionSessionOpener =
    std::function<ProcessorResult<std::unique_ptr<AuditionSessionPort>>(const NestedPluginSavedState& live)>;
AuditionSessionOpener coreAuditionSessionOpener();

// What the host user is asked, and the default browser.
struct AuditionQuestions {
  // Whether a question can be put now; a request waits (its prompt untaken) while none can.
  std::function<bool()> canAsk;
  // Title, message, the two buttons; the answer is 1 for the first button, 0 otherwise.
  std::function<void(const juce::String& title, const juce::String& message, const juce::String& yes,
                     const juce::String& no, std::function<void(int)> answered)>
      ask;
  std::function<void(const juce::String& url)> openInBrowser;
};
// JUCE's asynchronous question boxes and juce::URL's browser launch.
AuditionQuestions toolkitAuditionQuestions();
// The questions put through the host when it offers the host-questions extension (looked up with
// hostExtension at every call, since the host arrives after the processor is made), else the
// toolkit's; the browser is always the toolkit's.
AuditionQuestions hostAuditionQuestions(std::function<const void*(const char* id)> hostExtension);

// The owner's page address as the session gives it: "http://127.0.0.1:<port>/#<64 hex>" and nothing
// else may be handed to a browser.
bool isAuditionPageAddress(const juce::String& url);
// A participant's name as the question shows it: control characters gone, at most 64 characters,
// in quotation marks. The name is whatever a browser sent.
juce::String participantLabel(const juce::String& name);

}  // namespace brindlex::processor
