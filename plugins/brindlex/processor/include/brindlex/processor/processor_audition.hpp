#pragma once
// The processor's private audition and MIDI station as one owned object with its own tick: the
// audition session on a copy of the live CLAP synth, the questions put to the host user, the
// station that admits a participant and replays captured MIDI, and the only path by which a
// proposed sound reaches the live synth. The control side runs on the message thread; the block
// side (feed, run, measureOutput) on the audio thread, where it never locks, allocates or waits.
// Its control side is the editor's audition facet.

#include "brindlex/base/monotonic_clock.hpp"
#include "brindlex/plugin_editor/editor_facets.hpp"
#include "brindlex/plugin_kinds/block_transport.hpp"
#include "brindlex/processor/plugin_kinds.hpp"
#include "brindlex/processor/midi_station.hpp"
#include "brindlex/processor/nested_plugin_slot.hpp"
#include "brindlex/processor/private_audition.hpp"
#include "brindlex/processor/process_gate.hpp"
#include "brindlex/plugin_kinds/processor_result.hpp"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace brindlex::processor {

class ProcessorAudition final : public plugin_editor::AuditionFacet {
 public:
  // What the audition reads of its processor and asks of it (message thread).
  struct Owner {
    std::function<uint64_t()> sourceGeneration;      // bumped by every primary-plugin load
    std::function<bool()> modeChangeUnderWay;        // the live synth is the mode change's meanwhile
    std::function<bool()> preparedOffline;           // the render mode the audio was last prepared for
    std::function<int()> inputChannels;              // the processor's channel totals, for activation
    std::function<int()> outputChannels;
    std::function<bool()> isProcessingSuspended;     // the host's processing switch
    std::function<void(bool)> suspendProcessing;
    std::function<uint32_t()> hearLocallyWord;       // odd while the output is heard locally
    std::function<juce::String()> instanceIdentity;  // the instance's identity in its project state
    std::function<const void*(const char* id)> hostExtension;  // a CLAP host extension, or null
    std::function<void()> endHostedGestures;         // before the live synth leaves its slot
    // After a proposed (or restored) sound is live: what the DAW is told of the synth again.
    std::function<void(int)> setLatencySamples;
    std::function<void()> syncHostedParameterValues;
    std::function<void()> liveSoundReplaced;         // the host must offer to save
  };

  // The callback lock and gate keep the audio thread out while the session or the live synth
  // changes; primary is the nested plugin slot, whose synth the audition copies and replaces; the
  // station's controller keeps its time on clock, the processor's.
  ProcessorAudition(const juce::CriticalSection& callbackLock, ProcessGate& gate, NestedPluginSlot& primary, Owner owner,
                    std::shared_ptr<const base::MonotonicClock> clock);
  ~ProcessorAudition() override { shutdown(); }
  ProcessorAudition(const ProcessorAudition&) = delete;
  ProcessorAudition& operator=(const ProcessorAudition&) = delete;

  // ---- control side (message thread) ----------------------------------------------------------
  // One tick: the station is opened for the hosted synth (and opened again when it changes), its
  // controller runs and hands its range answer to the block, then the participant's admission and
  // proposals are served.
  void tick();
  // The processor was prepared: the station's MIDI buffer holds a whole block's output.
  void prepare() { stationMidi_.ensureSize(16384); }
  // The live synth was replaced or removed: an open session must hear of it.
  void sourceRetired();
  // The processor goes: dialogs that answer late do nothing, the session and the station close.
  void shutdown();

  // Opens an audition on a copy of the live CLAP synth (nothing when one is open and alive); the
  // reason when refused. With openPage the owner's page opens in the default browser.
  [[nodiscard]] ProcessorResult<> open(bool openPage) override;
  bool isOpen() const noexcept { return port_ != nullptr; }
  // The proposal that waits for the host's answer, 0 when none.
  uint64_t pendingProposal() const override;
  // Applies the proposed sound to the live synth; the reason when not (also told to the page).
  [[nodiscard]] ProcessorResult<> apply(uint64_t proposal) override;
  void decline(uint64_t proposal) override;
  void close();

  // Test seams: where sessions and stations come from, and how the host user is asked.
  void setSessionOpener(AuditionSessionOpener opener) { opener_ = std::move(opener); }
  void setQuestions(AuditionQuestions questions) { questions_ = std::move(questions); }
  void setStationFactory(AuditionStationFactory factory) { stationFactory_ = std::move(factory); }
  void setClock(std::shared_ptr<const base::MonotonicClock> clock) { clock_ = std::move(clock); }

  bool hasStation() const noexcept { return station_ != nullptr; }
  midi_station::MidiStationEngine& engine() noexcept { return midiStation_.engine(); }
  midi_station::MidiStationOutputMeter& meter() noexcept { return midiStation_.meter(); }
  // A command for the engine from the editor, handed over at the next tick.
  void setStationCommand(midi_station::MidiStationCommand command) noexcept { controller_.set_pending_command(command); }
  // Stops the captured-MIDI replay at the station's next tick; the DAW's MIDI goes on.
  void requestReplayStop() noexcept override { setStationCommand(midi_station::MidiStationCommand::stop_replay); }
  const std::string& stationStatusText() const noexcept { return controller_.status_text(); }

  // ---- block side (audio thread) -------------------------------------------------------------
  // One DAW block, as it came, for the session's recorder (nothing without a session).
  void feed(const juce::AudioBuffer<float>& buffer, const juce::MidiBuffer& midi, juce::AudioPlayHead* playHead,
            double sampleRate) noexcept;
  // The MIDI the nested plugin gets for a block of this length: the block's own or the station's.
  // hearLocally is the block's hear-locally word.
  juce::MidiBuffer& run(juce::MidiBuffer& midi, int samples, uint32_t hearLocally, juce::AudioPlayHead* playHead,
                        double sampleRate) noexcept;
  // What the synth played, when the MIDI it played was the station's.
  void measureOutput(const juce::MidiBuffer& played, const juce::AudioBuffer<float>& buffer, int channels,
                     int samples) noexcept;

 private:
  [[nodiscard]] ProcessorResult<> applyProposedState(const juce::MemoryBlock& state, uint64_t proposal);
  void answerRequest(int answer, const juce::String& ticket, bool capture, uint64_t generation);
  void servePairing();

  const juce::CriticalSection& callbackLock_;
  ProcessGate& gate_;
  NestedPluginSlot& primary_;
  Owner owner_;
  std::shared_ptr<const base::MonotonicClock> clock_;

  // The session. The audio thread feeds it through feed_, which changes only with the audio
  // thread kept out.
  AuditionSessionOpener opener_ = coreAuditionSessionOpener();
  AuditionQuestions questions_;
  std::unique_ptr<AuditionSessionPort> port_;
  std::atomic<AuditionSessionPort*> feed_{nullptr};
  std::array<BlockMidiEvent, 256> feedEvents_{};
  uint64_t generation_ = 0;  // the source generation when the session opened
  juce::MemoryBlock liveSoundDigest_;
  bool forParticipant_ = false;
  uint64_t lastProposalShown_ = 0;
  uint64_t closeCount_ = 0;
  // Dialog callbacks hold a copy: false once the audition is shut down.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  // The station.
  MeteredMidiStation midiStation_;
  midi_station::MidiStationController controller_{midiStation_.engine(), midiStation_.meter()};
  AuditionStationFactory stationFactory_ = coreAuditionStationFactory();
  std::unique_ptr<ProcessorAuditionStation> station_;
  uint64_t stationGeneration_ = 0;
  // The identity a station was last asked for: a refused one is not asked again every tick.
  juce::String stationIdentity_;
  // The last block's transport: 0 none, 1 stopped, 2 playing or recording.
  std::atomic<uint32_t> transportState_{0};
  // The tick's word for the block: the hear-locally word it saw (high half) and the range answer.
  std::atomic<uint64_t> stationCommand_{0};
  std::array<BlockMidiEvent, kBlockMidiEventCapacity> liveEvents_{};
  std::array<BlockMidiEvent, kBlockMidiEventCapacity> stationOutput_{};
  juce::MidiBuffer stationMidi_;
};

}  // namespace brindlex::processor
