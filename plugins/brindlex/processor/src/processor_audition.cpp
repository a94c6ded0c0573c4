// The private audition: opening a session on a copy of the live CLAP synth, the participant's
// admission through the MIDI station, the proposals a participant makes and the only path by which
// a proposed sound reaches the live synth.
#include "brindlex/processor/processor_audition.hpp"

#include <algorithm>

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
// The texts ending in Restored and Lost form pairs; the choice depends on whether the previous
// sound could be brought back.
constexpr const char* kApplyRestored = "Apply failed; live sound restored. Draft retained.";
constexpr const char* kApplyLost =
    "Apply and recovery failed. Audio stopped; previous live state retained for project saving. Saved drafts unchanged.";
constexpr const char* kActivationRestored = "Audition audio could not activate; previous live sound restored. Draft retained.";
constexpr const char* kActivationLost =
    "Audio activation and recovery failed. Previous live state retained for project saving. Draft retained.";
constexpr const char* kHostDeclinedRequest = "Host declined this audition request.";
constexpr const char* kAlreadyOpen = "An audition is already open. End it before approving another participant.";
// A snapshot of any other size, an empty one included, means that changes to the live sound cannot
// be detected, and open refuses.
constexpr size_t kDigestBytes = 32;

// The live synth held still for the length of a scope: the host's processing suspended (as it
// was before on the way out), the callback lock taken and the process gate suspended. One guard
// for all three, so that a refusal before it never resumes what it did not suspend.
class LiveSynthHold {
 public:
  LiveSynthHold(const ProcessorAudition::Owner& owner, const juce::CriticalSection& callbackLock, ProcessGate& gate)
      : suspension_(owner), stopped_(callbackLock, gate) {}
  LiveSynthHold(const LiveSynthHold&) = delete;
  LiveSynthHold& operator=(const LiveSynthHold&) = delete;

 private:
  struct Suspension {
    // wasSuspended is read in the initialiser list, before the body suspends; read later, it would
    // always be true and the destructor would never resume processing.
    explicit Suspension(const ProcessorAudition::Owner& held) : owner(held), wasSuspended(held.isProcessingSuspended()) {
      owner.suspendProcessing(true);
    }
    ~Suspension() { owner.suspendProcessing(wasSuspended); }
    Suspension(const Suspension&) = delete;
    Suspension& operator=(const Suspension&) = delete;
    const ProcessorAudition::Owner& owner;
    bool wasSuspended;
  };
  // Made in this order and undone in the reverse: the gate and lock go before the suspension.
  Suspension suspension_;
  AudioStopped stopped_;
};

// Two shapes are equal only if ids and step counts match in the same order; parameter values play
// no part.
struct ParameterShape {
  uint32_t id;
  int32_t steps;
  bool operator==(const ParameterShape&) const = default;
};

// An adapter without a parameter role gives an empty shape.
std::vector<ParameterShape> parameterShape(NestedPluginAdapter& adapter) {
  std::vector<ParameterShape> shape;
  if (const NestedParameterRole* role = adapter.parameterRole()) {
    for (const auto& descriptor : role->parameters()) shape.push_back({descriptor.id, descriptor.stepCount});
  }
  return shape;
}

}  // namespace

// The host extension is taken from owner_, since the parameter has been moved from by then. That
// requires owner_ to be declared before questions_.
ProcessorAudition::ProcessorAudition(const juce::CriticalSection& callbackLock, ProcessGate& gate, NestedPluginSlot& primary,
                                     Owner owner, std::shared_ptr<const base::MonotonicClock> clock)
    : callbackLock_(callbackLock),
      gate_(gate),
      primary_(primary),
      owner_(std::move(owner)),
      clock_(std::move(clock)),
      questions_(hostAuditionQuestions(owner_.hostExtension)) {}

// Runs once; later calls return at the flag. It is cleared first so that answers to questions
// still on screen do nothing: their callbacks share ownership of alive_ and can read it after this
// object is gone. close comes before the station is dropped because it may cancel it.
void ProcessorAudition::shutdown() {
  if (!*alive_) return;
  *alive_ = false;
  close();
  station_.reset();
}

void ProcessorAudition::sourceRetired() {
  if (port_ != nullptr) port_->sourceRetired();
}

// Zero stands for no proposal, also when no session is open.
uint64_t ProcessorAudition::pendingProposal() const { return port_ != nullptr ? port_->pendingProposal() : 0; }

// A session that has died is closed and replaced, while a living one is kept, so a second call can
// simply show its page again. For a new one the state is captured first, then the session is
// opened on that copy, and last the digest and generation are stored for applyProposedState to
// compare.
ProcessorResult<> ProcessorAudition::open(bool openPage) {
  if (port_ != nullptr && !port_->isAlive()) close();
  if (port_ == nullptr) {
    NestedPluginAdapter* adapter = primary_.adapter();
    NestedStateRole* state = adapter != nullptr ? adapter->stateRole() : nullptr;
    const NestedPresetRole* presets = adapter != nullptr ? adapter->presets() : nullptr;
    // A waiting preset or a mode change could still alter the synth after the copy was taken, so
    // both are refused along with adapters that are not CLAP or have no state role.
    if (adapter == nullptr || adapter->kind() != kNestedFormatClap || state == nullptr || owner_.modeChangeUnderWay() ||
        (presets != nullptr && presets->hasPendingPreset())) {
      return processorFailure(kNeedsClapSynth);
    }
    ProcessorResult<NestedPluginSavedState> captured = processorFailure({});
    juce::MemoryBlock digest;
    {
      // State and digest are taken under one hold, so both describe the same sound. The hold ends
      // before the opener runs, so live audio does not wait for the session to start.
      const LiveSynthHold hold(owner_, callbackLock_, gate_);
      captured = state->captureFreshState();
      if (captured) digest = state->auditionSnapshot();
    }
    if (!captured) return std::unexpected(std::move(captured.error()));
    // Checked after the capture result, because a failed capture also leaves the digest empty and
    // its own error is the more useful one.
    if (digest.getSize() != kDigestBytes) return processorFailure(kCannotTrack);
    auto opened = opener_(*captured);
    if (!opened) return std::unexpected(std::move(opened.error()));
    {
      const AudioStopped stopped(callbackLock_, gate_);
      port_ = std::move(*opened);
      // The release store pairs with the acquire load in feed, so the audio thread sees a fully
      // built port.
      feed_.store(port_.get(), std::memory_order_release);
    }
    liveSoundDigest_ = digest;
    generation_ = owner_.sourceGeneration();
  }
  if (openPage) {
    // Only the owner's loopback page with its token: never whatever else a session might name.
    const juce::String url = port_->pageUrl();
    if (isAuditionPageAddress(url) && questions_.openInBrowser) questions_.openInBrowser(url);
  }
  return {};
}

ProcessorResult<> ProcessorAudition::apply(uint64_t proposal) {
  std::optional<juce::MemoryBlock> state = port_ != nullptr ? port_->takeState(proposal) : std::nullopt;
  if (!state) return processorFailure(kProposalGone);
  return applyProposedState(*state, proposal);
}

void ProcessorAudition::decline(uint64_t proposal) {
  if (port_ == nullptr) return;
  const juce::String detail = kHostDeclinedProposal;
  port_->reply(proposal, &detail);
}

// After the first refusals everything happens under one hold: compare with the digest, back up,
// take the adapter out, load the proposal, reactivate. It ends either with the adapter back in the
// slot, playing the new or the old sound, or with the slot empty and the backup remembered. The
// remembered state, latency and digest are refreshed once the hold is gone.
ProcessorResult<> ProcessorAudition::applyProposedState(const juce::MemoryBlock& proposed, uint64_t proposal) {
  // The page hears the same outcome as the caller: nothing for an applied sound, else the reason.
  juce::String error;
  // error is captured by reference and read at the call, so it must be set before answer(false).
  const auto answer = [&](bool applied) -> ProcessorResult<> {
    if (port_ != nullptr) {
      port_->reply(proposal, applied ? nullptr : &error);
      if (applied) owner_.liveSoundReplaced();
    }
    if (applied) return {};
    return processorFailure(error);
  };
  NestedPluginAdapter* adapter = primary_.adapter();
  const NestedPresetRole* presets = adapter != nullptr ? adapter->presets() : nullptr;
  NestedStateRole* stateRole = adapter != nullptr ? adapter->stateRole() : nullptr;
  // A changed generation means that the digest belongs to a synth that has since been replaced, so
  // comparing it would say nothing about this one.
  if (adapter == nullptr || stateRole == nullptr || owner_.sourceGeneration() != generation_ || owner_.modeChangeUnderWay() ||
      (presets != nullptr && presets->hasPendingPreset())) {
    error = kReplacedOrBusy;
    return answer(false);
  }

  bool applied = false;
  bool givenUp = false;
  NestedPluginSavedState backup;
  {
    const LiveSynthHold hold(owner_, callbackLock_, gate_);
    // Compared inside the hold that also covers the load, so no change to the live sound can come
    // between the two.
    if (stateRole->auditionSnapshot() != liveSoundDigest_) {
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

    const bool wasActive = primary_.activeAudio() != nullptr;
    // From here the slot is empty and held owns the adapter. stateRole and audio point into it, so
    // they are valid only until held is reset.
    std::unique_ptr<NestedPluginAdapter> held = primary_.take();
    NestedAudioRole* audio = held->audio();
    if (audio != nullptr) audio->deactivate();
    owner_.endHostedGestures();

    // A state that loads but changes the parameter list counts as failed. If a parameter goes from
    // 2 steps to 3, the shapes differ, the backup is loaded instead and the caller gets
    // kApplyRestored.
    const auto loads = [&](const juce::MemoryBlock& state) {
      return stateRole->loadState(state) && parameterShape(*held) == shape;
    };
    bool live = true;
    // live means that a usable sound is loaded, applied that it is the proposed one. A refused
    // proposal with a good backup gives live true and applied false.
    if (!loads(proposed)) {
      live = loads(backup.opaqueState);
      error = live ? kApplyRestored : kApplyLost;
    } else {
      applied = true;
    }
    if (live && wasActive && audio != nullptr) {
      const NestedConfiguration& configuration = primary_.configuration();
      const auto activate = [&] {
        return audio->activate(configuration.sampleRate, configuration.blockSize, owner_.inputChannels(), owner_.outputChannels(),
                               owner_.preparedOffline());
      };
      // One retry with the backup sound, and only if that loads. Even when the retry works,
      // applied turns false, because the old sound is playing.
      if (!activate()) {
        applied = false;
        live = loads(backup.opaqueState) && activate();
        error = live ? kActivationRestored : kActivationLost;
      }
    }
    // install unpublishes, so publish has to follow it. A synth that was not active goes back
    // without being published.
    if (live) {
      primary_.install(std::move(held));
      if (wasActive) primary_.publish();
    } else {
      givenUp = true;
      if (NestedEditorRole* editor = held->editor()) editor->closeEditor();
      held.reset();
      // With the slot empty, savedState returns this backup, so a project save still holds the
      // previous sound.
      primary_.setRemembered(backup);
      primary_.setError(error);
    }
  }
  // Runs for a restored sound as well as an applied one. The adapter is present because install
  // has just put it back.
  if (!givenUp) {
    NestedPluginSavedState fresh;
    primary_.setRemembered(primary_.adapter()->captureSavedState(fresh));
    if (NestedAudioRole* audio = primary_.adapter()->audio()) {
      owner_.setLatencySamples(audio->latencySamples());
      primary_.setTailSamples(static_cast<int>(audio->tailSamples()));
    }
    // The sound now live becomes the new baseline; with the old digest, the next proposal in this
    // session would be refused as a changed live sound.
    if (NestedStateRole* role = primary_.adapter()->stateRole()) liveSoundDigest_ = role->auditionSnapshot();
    owner_.syncHostedParameterValues();
  }
  return answer(applied);
}

// Raising the count first makes answers to earlier proposal questions void. The feed pointer is
// cleared and the recorder freed while audio is stopped, so no block can be using it; the session
// itself is freed after audio may run again.
void ProcessorAudition::close() {
  ++closeCount_;
  if (forParticipant_ && station_ != nullptr) station_->cancel();
  if (port_ != nullptr) {
    {
      const AudioStopped stopped(callbackLock_, gate_);
      feed_.store(nullptr, std::memory_order_release);
      port_->freeRecorder();
    }
    port_.reset();
  }
  liveSoundDigest_.reset();
  forParticipant_ = false;
}

// If the synth was replaced while the question was open, the answer is dropped and the station
// hears nothing from here. Otherwise a refusal is sent with its reason, and a consent must first
// be accepted by the station before a session is opened.
void ProcessorAudition::answerRequest(int answer, const juce::String& ticket, bool capture, uint64_t generation) {
  if (owner_.sourceGeneration() != generation || station_ == nullptr) return;
  if (answer != 1) {
    const juce::String declined = kHostDeclinedRequest;
    station_->resolve(ticket, nullptr, &declined);
    return;
  }
  if (!station_->accept(ticket)) return;
  // The empty failure stands for a session that is already open and is turned into kAlreadyOpen
  // below; failures from open bring their own text.
  const ProcessorResult<> opened = port_ != nullptr ? processorFailure({}) : open(false);
  if (!opened) {
    const juce::String text = opened.error().message.isEmpty() ? juce::String(kAlreadyOpen) : opened.error().message;
    station_->resolve(ticket, nullptr, &text);
    return;
  }
  // Set before the link is issued, so that close also cancels the station if no link can be made.
  forParticipant_ = true;
  // Proposal numbers from an earlier session must not hide the first one of this session.
  lastProposalShown_ = 0;
  const std::optional<juce::String> link = port_->issueGuestLink(capture);
  if (!link) {
    close();
    return;
  }
  station_->resolve(ticket, &*link, nullptr);
}

// Meant to be called repeatedly. Each call first ends sessions that were cancelled or have become
// inactive, then shows at most one admission request and one new proposal.
void ProcessorAudition::servePairing() {
  if (station_ == nullptr) return;
  if (port_ == nullptr) {
    if (station_->cancelled()) station_->cancel();
  } else if (station_->cancelled() || !port_->isActive()) {
    // A session not opened for a participant stays when it is merely inactive; only a cancelled
    // station closes it.
    if (forParticipant_ || station_->cancelled()) close();
  }

  // The prompt is taken from the station only when somebody can be asked, so otherwise it is left
  // there. A missing canAsk counts as yes.
  const bool canAsk = questions_.ask && (!questions_.canAsk || questions_.canAsk());
  if (const std::optional<juce::String> prompt = canAsk ? station_->takePrompt() : std::nullopt) {
    const juce::var request = juce::JSON::parse(*prompt);
    const juce::String ticket = request.getProperty("ticket", {}).toString();
    // A request that does not mention capture gets none.
    const bool capture = static_cast<bool>(request.getProperty("capture", false));
    const juce::String& name = primary_.savedState().pluginName;
    const juce::String synth = name.isNotEmpty() ? name : juce::String("synth");
    juce::String message = participantLabel(request.getProperty("name", {}).toString()) +
                           " asks to hear and edit a separate copy of " + synth + ".\n";
    message += capture ? "Also allow access to incoming MIDI and capture of the last 32 beats for independent replay?\n"
                       : "DAW MIDI capture is not requested.\n";
    message += "Your live sound and routing stay unchanged. Applying a proposed sound requires another approval. "
               "Participant names are display labels, not verified identities.";
    // The generation is noted at the time of asking, so answerRequest can tell whether the synth
    // named in the question is still the one loaded.
    questions_.ask("Private audition request", message, "Allow audition", "Decline",
                   [this, living = alive_, ticket, capture, generation = owner_.sourceGeneration()](int answer) {
                     if (*living) answerRequest(answer, ticket, capture, generation);
                   });
  }

  if (forParticipant_ && port_ != nullptr && canAsk) {
    const uint64_t proposal = port_->pendingProposal();
    if (proposal != 0 && proposal != lastProposalShown_) {
      // Noted before asking, because a host may answer within the call. It also keeps a proposal
      // left unanswered from being shown again on every call.
      lastProposalShown_ = proposal;
      questions_.ask(
          "Apply private audition?",
          "The participant proposed their private sound for this synth. Apply replaces its live patch; concurrent live "
          "changes will reject the operation. Decline keeps the draft and your live sound.",
          "Apply sound", "Decline",
          [this, living = alive_, closes = closeCount_, generation = owner_.sourceGeneration(), proposal](int answer) {
            // The answer counts only for the same session, synth and proposal. If 5 was shown and
            // 6 has since replaced it, a yes to 5 is dropped and 6 gets its own question. As
            // proposal is not zero, a match also proves that port_ is set before it is used below.
            if (!*living || closes != closeCount_ || generation != owner_.sourceGeneration() || pendingProposal() != proposal) {
              return;
            }
            if (answer == 1) {
              // The page hears the outcome from the apply itself.
              if (auto state = port_->takeState(proposal)) static_cast<void>(applyProposedState(*state, proposal));
            } else {
              decline(proposal);
            }
          });
    }
  }
}

// real-time
void ProcessorAudition::feed(const juce::AudioBuffer<float>& buffer, const juce::MidiBuffer& midi, juce::AudioPlayHead* playHead,
                             double sampleRate) noexcept {
  AuditionSessionPort* session = feed_.load(std::memory_order_acquire);
  if (session == nullptr) return;
  const BlockTransport transport = plugin_kinds::blockTransportFromPlayHead(playHead);
  uint32_t count = 0;
  for (const auto metadata : midi) {
    // Every event takes its slot, with its own length (saturated at 255): the recorder refuses a
    // block with an empty or long message and counts it, rather than read an earlier block's event.
    if (count < feedEvents_.size()) {
      const int length = std::clamp(metadata.numBytes, 0, 255);
      BlockMidiEvent& event = feedEvents_[count];
      // Positions before the block are raised to 0, and unused bytes stay zero. A 300-byte message
      // is stored with length 255 and its first three bytes; a note-on with length 3 is stored
      // whole.
      event = BlockMidiEvent{std::max(0, metadata.samplePosition), length, {0, 0, 0}, 0};
      std::copy_n(metadata.data, std::min(length, 3), event.data);
    }
    ++count;  // more than the recorder takes: the block counts as dropped there
  }
  session->feedBlock(sampleRate, buffer.getNumSamples(), transport, feedEvents_.data(), count);
}

}  // namespace brindlex::processor
