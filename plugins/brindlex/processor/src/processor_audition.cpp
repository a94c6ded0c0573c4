// The processor's private audition: opening a session on a copy of the live CLAP synth, the
// participant's admission through the MIDI station, the proposals a participant makes and the only
// path by which a proposed sound reaches the live synth.
#include "brindlex/processor/brindlex_processor.hpp"

namespace brindlex::processor {
namespace {

constexpr const char* kNeedsClapSynth =
    "Load a CLAP synth and finish any preset operation first. VST3 private audition is not supported yet.";
constexpr const char* kCannotTrack = "Cannot safely track changes to the live synth; audition was not started.";
constexpr const char* kProposalGone = "Proposal cancelled or replaced. Review the current proposal first.";
constexpr const char* kHostDeclinedProposal = "Host declined the proposal. Live sound unchanged; draft retained.";
constexpr const char* kReplacedOrBusy = "Live synth replaced or busy. Draft retained; start a new audition from the intended source.";
constexpr const char* kLiveSoundChanged =
    "The live sound changed since this audition began. Nothing was overwritten. Save the draft and start a new audition "
    "to review against the current sound.";
constexpr const char* kApplyRestored = "Apply failed; live sound restored. Draft retained.";
constexpr const char* kApplyLost =
    "Apply and recovery failed. Audio stopped; previous live state retained for project saving. Saved drafts unchanged.";
constexpr const char* kActivationRestored = "Audition audio could not activate; previous live sound restored. Draft retained.";
constexpr const char* kActivationLost =
    "Audio activation and recovery failed. Previous live state retained for project saving. Draft retained.";
constexpr const char* kHostDeclinedRequest = "Host declined this audition request.";
constexpr const char* kAlreadyOpen = "An audition is already open. End it before approving another participant.";
constexpr size_t kDigestBytes = 32;

// The live synth held still for the length of a scope: the host's processing suspended (as it
// was before on the way out), the callback lock taken and the process gate suspended. One guard
// for all three, so that a refusal before it never resumes what it did not suspend.
class LiveSynthHold {
 public:
  LiveSynthHold(juce::AudioProcessor& processor, ProcessGate& gate)
      : suspension_(processor), stopped_(processor.getCallbackLock(), gate) {}
  LiveSynthHold(const LiveSynthHold&) = delete;
  LiveSynthHold& operator=(const LiveSynthHold&) = delete;

 private:
  struct Suspension {
    explicit Suspension(juce::AudioProcessor& held) : processor(held), wasSuspended(held.isSuspended()) {
      processor.suspendProcessing(true);
    }
    ~Suspension() { processor.suspendProcessing(wasSuspended); }
    Suspension(const Suspension&) = delete;
    Suspension& operator=(const Suspension&) = delete;
    juce::AudioProcessor& processor;
    bool wasSuspended;
  };
  // Made in this order and undone in the reverse: the gate and lock go before the suspension.
  Suspension suspension_;
  AudioStopped stopped_;
};

struct ParameterShape {
  uint32_t id;
  int32_t steps;
  bool operator==(const ParameterShape&) const = default;
};

std::vector<ParameterShape> parameterShape(NestedPluginAdapter& adapter) {
  std::vector<ParameterShape> shape;
  if (const NestedParameterRole* role = adapter.parameterRole()) {
    for (const auto& descriptor : role->parameters()) shape.push_back({descriptor.id, descriptor.stepCount});
  }
  return shape;
}

}  // namespace

uint64_t BrindlexAudioProcessor::pendingAuditionProposal() const {
  return auditionPort != nullptr ? auditionPort->pendingProposal() : 0;
}

ProcessorResult<> BrindlexAudioProcessor::openPrivateAudition(bool openPage) {
  if (auditionPort != nullptr && !auditionPort->isAlive()) closePrivateAudition();
  if (auditionPort == nullptr) {
    NestedPluginAdapter* adapter = nested.adapter();
    NestedStateRole* state = adapter != nullptr ? adapter->stateRole() : nullptr;
    const NestedPresetRole* presets = adapter != nullptr ? adapter->presets() : nullptr;
    if (adapter == nullptr || adapter->kind() != kNestedFormatClap || state == nullptr || modeChangeUnderWay() ||
        (presets != nullptr && presets->hasPendingPreset())) {
      return processorFailure(kNeedsClapSynth);
    }
    ProcessorResult<NestedPluginSavedState> captured = processorFailure({});
    juce::MemoryBlock digest;
    {
      const LiveSynthHold hold(*this, processGate);
      captured = state->captureFreshState();
      if (captured) digest = state->auditionSnapshot();
    }
    if (!captured) return std::unexpected(std::move(captured.error()));
    if (digest.getSize() != kDigestBytes) return processorFailure(kCannotTrack);
    auto opened = auditionOpener(*captured);
    if (!opened) return std::unexpected(std::move(opened.error()));
    {
      const AudioStopped stopped(getCallbackLock(), processGate);
      auditionPort = std::move(*opened);
      auditionFeed.store(auditionPort.get(), std::memory_order_release);
    }
    liveSoundDigest = digest;
    auditionGeneration = sourceGeneration;
  }
  if (openPage) {
    // Only the owner's loopback page with its token: never whatever else a session might name.
    const juce::String url = auditionPort->pageUrl();
    if (isAuditionPageAddress(url) && auditionQuestions.openInBrowser) auditionQuestions.openInBrowser(url);
  }
  return {};
}

ProcessorResult<> BrindlexAudioProcessor::applyAuditionProposal(uint64_t proposal) {
  std::optional<juce::MemoryBlock> state = auditionPort != nullptr ? auditionPort->takeState(proposal) : std::nullopt;
  if (!state) return processorFailure(kProposalGone);
  return applyProposedState(*state, proposal);
}

void BrindlexAudioProcessor::declineAuditionProposal(uint64_t proposal) {
  if (auditionPort == nullptr) return;
  const juce::String detail = kHostDeclinedProposal;
  auditionPort->reply(proposal, &detail);
}

ProcessorResult<> BrindlexAudioProcessor::applyProposedState(const juce::MemoryBlock& proposed, uint64_t proposal) {
  // The page hears the same outcome as the caller: nothing for an applied sound, else the reason.
  juce::String error;
  const auto answer = [&](bool applied) -> ProcessorResult<> {
    if (auditionPort != nullptr) {
      auditionPort->reply(proposal, applied ? nullptr : &error);
      if (applied) updateHostDisplay(ChangeDetails().withNonParameterStateChanged(true));
    }
    if (applied) return {};
    return processorFailure(error);
  };
  NestedPluginAdapter* adapter = nested.adapter();
  const NestedPresetRole* presets = adapter != nullptr ? adapter->presets() : nullptr;
  NestedStateRole* stateRole = adapter != nullptr ? adapter->stateRole() : nullptr;
  if (adapter == nullptr || stateRole == nullptr || sourceGeneration != auditionGeneration || modeChangeUnderWay() ||
      (presets != nullptr && presets->hasPendingPreset())) {
    error = kReplacedOrBusy;
    return answer(false);
  }

  bool applied = false;
  bool givenUp = false;
  NestedPluginSavedState backup;
  {
    const LiveSynthHold hold(*this, processGate);
    if (stateRole->auditionSnapshot() != liveSoundDigest) {
      error = kLiveSoundChanged;
      return answer(false);
    }
    auto captured = stateRole->captureFreshState();
    if (!captured) {
      error = captured.error().message;
      return answer(false);
    }
    backup = std::move(*captured);
    const std::vector<ParameterShape> shape = parameterShape(*adapter);

    const bool wasActive = nested.activeAudio() != nullptr;
    std::unique_ptr<NestedPluginAdapter> held = nested.take();
    NestedAudioRole* audio = held->audio();
    if (audio != nullptr) audio->deactivate();
    endHostedGestures();

    const auto loads = [&](const juce::MemoryBlock& state) {
      return stateRole->loadState(state) && parameterShape(*held) == shape;
    };
    bool live = true;
    if (!loads(proposed)) {
      live = loads(backup.opaqueState);
      error = live ? kApplyRestored : kApplyLost;
    } else {
      applied = true;
    }
    if (live && wasActive && audio != nullptr) {
      const NestedConfiguration& configuration = nested.configuration();
      const auto activate = [&] {
        return audio->activate(configuration.sampleRate, configuration.blockSize, getTotalNumInputChannels(),
                               getTotalNumOutputChannels(), lastNonRealtime);
      };
      if (!activate()) {
        applied = false;
        live = loads(backup.opaqueState) && activate();
        error = live ? kActivationRestored : kActivationLost;
      }
    }
    if (live) {
      nested.install(std::move(held));
      if (wasActive) nested.publish();
    } else {
      givenUp = true;
      if (NestedEditorRole* editor = held->editor()) editor->closeEditor();
      held.reset();
      nested.setRemembered(backup);
      nested.setError(error);
    }
  }
  if (!givenUp) {
    NestedPluginSavedState fresh;
    nested.setRemembered(nested.adapter()->captureSavedState(fresh));
    if (NestedAudioRole* audio = nested.adapter()->audio()) {
      setLatencySamples(audio->latencySamples());
      nested.setTailSamples(static_cast<int>(audio->tailSamples()));
    }
    if (NestedStateRole* role = nested.adapter()->stateRole()) liveSoundDigest = role->auditionSnapshot();
    syncHostedParameterValues();
  }
  return answer(applied);
}

void BrindlexAudioProcessor::closePrivateAudition() {
  ++auditionCloseCount;
  if (auditionForParticipant && auditionStation != nullptr) auditionStation->cancel();
  if (auditionPort != nullptr) {
    {
      const AudioStopped stopped(getCallbackLock(), processGate);
      auditionFeed.store(nullptr, std::memory_order_release);
      auditionPort->freeRecorder();
    }
    auditionPort.reset();
  }
  liveSoundDigest.reset();
  auditionForParticipant = false;
}

void BrindlexAudioProcessor::answerAuditionRequest(int answer, const juce::String& ticket, bool capture, uint64_t generation) {
  if (sourceGeneration != generation || auditionStation == nullptr) return;
  if (answer != 1) {
    const juce::String declined = kHostDeclinedRequest;
    auditionStation->resolve(ticket, nullptr, &declined);
    return;
  }
  if (!auditionStation->accept(ticket)) return;
  const ProcessorResult<> opened = auditionPort != nullptr ? processorFailure({}) : openPrivateAudition(false);
  if (!opened) {
    const juce::String text = opened.error().message.isEmpty() ? juce::String(kAlreadyOpen) : opened.error().message;
    auditionStation->resolve(ticket, nullptr, &text);
    return;
  }
  auditionForParticipant = true;
  lastProposalShown = 0;
  const std::optional<juce::String> link = auditionPort->issueGuestLink(capture);
  if (!link) {
    closePrivateAudition();
    return;
  }
  auditionStation->resolve(ticket, &*link, nullptr);
}

void BrindlexAudioProcessor::serviceAuditionPairing() {
  if (auditionStation == nullptr) return;
  if (auditionPort == nullptr) {
    if (auditionStation->cancelled()) auditionStation->cancel();
  } else if (auditionStation->cancelled() || !auditionPort->isActive()) {
    if (auditionForParticipant || auditionStation->cancelled()) closePrivateAudition();
  }

  const bool canAsk = auditionQuestions.ask && (!auditionQuestions.canAsk || auditionQuestions.canAsk());
  if (const std::optional<juce::String> prompt = canAsk ? auditionStation->takePrompt() : std::nullopt) {
    const juce::var request = juce::JSON::parse(*prompt);
    const juce::String ticket = request.getProperty("ticket", {}).toString();
    const bool capture = static_cast<bool>(request.getProperty("capture", false));
    const juce::String synth = nestedPluginName().isNotEmpty() ? nestedPluginName() : juce::String("synth");
    juce::String message = participantLabel(request.getProperty("name", {}).toString()) +
                           " asks to hear and edit a separate copy of " + synth + ".\n";
    message += capture ? "Also allow access to incoming MIDI and capture of the last 32 beats for independent replay?\n"
                       : "DAW MIDI capture is not requested.\n";
    message += "Your live sound and routing stay unchanged. Applying a proposed sound requires another approval. "
               "Participant names are display labels, not verified identities.";
    auditionQuestions.ask("Private audition request", message, "Allow audition", "Decline",
                          [this, living = alive, ticket, capture, generation = sourceGeneration](int answer) {
                            if (*living) answerAuditionRequest(answer, ticket, capture, generation);
                          });
  }

  if (auditionForParticipant && auditionPort != nullptr && canAsk) {
    const uint64_t proposal = auditionPort->pendingProposal();
    if (proposal != 0 && proposal != lastProposalShown) {
      lastProposalShown = proposal;
      auditionQuestions.ask(
          "Apply private audition?",
          "The participant proposed their private sound for this synth. Apply replaces its live patch; concurrent live "
          "changes will reject the operation. Decline keeps the draft and your live sound.",
          "Apply sound", "Decline",
          [this, living = alive, closes = auditionCloseCount, generation = sourceGeneration, proposal](int answer) {
            if (!*living || closes != auditionCloseCount || generation != sourceGeneration ||
                pendingAuditionProposal() != proposal) {
              return;
            }
            if (answer == 1) {
              // The page hears the outcome from the apply itself.
              if (auto state = auditionPort->takeState(proposal)) static_cast<void>(applyProposedState(*state, proposal));
            } else {
              declineAuditionProposal(proposal);
            }
          });
    }
  }
}

// real-time
void BrindlexAudioProcessor::feedAudition(const juce::AudioBuffer<float>& buffer, const juce::MidiBuffer& midi) noexcept {
  AuditionSessionPort* feed = auditionFeed.load(std::memory_order_acquire);
  if (feed == nullptr) return;
  const BlockTransport played = BlockTransport::fromPlayHead(getPlayHead());
  BrindlexBlockTransport transport{played.valid,
                                   played.playing,
                                   played.recording,
                                   played.looping,
                                   played.tempo,
                                   played.positionQuarterNotes,
                                   played.timeSeconds,
                                   played.loopStartQuarterNotes,
                                   played.loopEndQuarterNotes,
                                   played.lastBarStartQuarterNotes,
                                   played.barCount,
                                   static_cast<uint32_t>(played.timeSignatureNumerator),
                                   static_cast<uint32_t>(played.timeSignatureDenominator)};
  uint32_t count = 0;
  for (const auto metadata : midi) {
    if (count < auditionEvents.size() && metadata.numBytes >= 1 && metadata.numBytes <= 3) {
      BrindlexBlockMidiEvent& event = auditionEvents[count];
      event = BrindlexBlockMidiEvent{static_cast<uint32_t>(std::max(0, metadata.samplePosition)),
                                     static_cast<uint32_t>(metadata.numBytes), {0, 0, 0}};
      std::copy_n(metadata.data, metadata.numBytes, event.data);
    }
    ++count;  // more than the recorder takes: the block counts as dropped there
  }
  feed->feedBlock(getSampleRate(), buffer.getNumSamples(), transport, auditionEvents.data(), count);
}

}  // namespace brindlex::processor
