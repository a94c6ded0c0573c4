/*
 * Runs the plugin around a replaceable engine. Each audio block turns host MIDI and keyboard notes
 * into one event list, pushes the parameters, and renders in chunks that pass the engine, the
 * optional live tuner and the output stage. prepareToPlay builds a new engine and carries the old
 * one's state across, while the editor's calls reach the engine through EngineUseGuard, which
 * recreateEngine and the destructor wait for. What the audio thread may not tell the host itself,
 * such as a new latency or a learned controller, goes through atomics to handleAsyncUpdate.
 */
#include "brindlex/murmelin/murmelin_processor.hpp"

#include "brindlex/murmelin/editor/murmelin_editor.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>
#include <utility>

#include "empty_status.hpp"

namespace brindlex::murmelin {

namespace {

constexpr std::uint32_t kMaxCaptureSeconds = 60;

using processor_detail::empty_status;

// The engine's list functions: the count, then the copy when the room suffices.
template <typename Record, typename Copy>
std::vector<Record> copy_list(Copy copy) {
  // Called without room, the function only gives the count.
  const std::uint64_t count = copy(nullptr, 0);
  std::vector<Record> list(static_cast<std::size_t>(count));
  if (count == 0) return list;
  const std::uint64_t copied = copy(list.data(), count);
  // The list can change between the two calls. If it shrank, the tail is cut off; if it grew, say
  // from 3 to 5, the copy did not fit and the caller gets an empty list, not a partial one.
  list.resize(copied <= count ? static_cast<std::size_t>(copied) : 0);
  return list;
}

}  // namespace

// ---- LiveTuner ------------------------------------------------------------------------------------

void LiveTuner::prepare(double sample_rate, std::size_t maximum_block) {
  sample_rate_ = std::max(sample_rate, 8000.0);
  shifter_.configure(2, static_cast<int>(tuner_block_length(sample_rate_)), static_cast<int>(tuner_interval(sample_rate_)));
  // The delay takes its length from the shifter, so the shifter must be configured first.
  engine_delay_.prepare(static_cast<std::size_t>(shifter_.blockLength()), maximum_block);
  reset();
}

void LiveTuner::reset() noexcept {
  // Both are cleared together, so neither the voice nor the engine path brings back sound from
  // before the reset.
  shifter_.reset();
  engine_delay_.reset();
}

// real-time
void LiveTuner::tune(const float* voice_left, const float* voice_right, float* out_left, float* out_right, std::size_t count,
                     float pitch_factor, float tonality_limit) noexcept {
  shifter_.setPitchFactor(pitch_factor, tonality_limit);
  const float* in[2] = {voice_left, voice_right};
  float* out[2] = {out_left, out_right};
  // Input and output counts are equal, so the shifter changes the pitch and not the duration.
  shifter_.process(in, static_cast<int>(count), out, static_cast<int>(count));
}

// real-time
void LiveTuner::delayEngineOutput(float* left, float* right, std::size_t count) noexcept {
  engine_delay_.process(left, right, count);
}

// ---- engine guard ---------------------------------------------------------------------------------

MurmelinProcessor::EngineUseGuard::EngineUseGuard(MurmelinProcessor& processor) noexcept : processor_(processor) {
  // The flag is read twice because it may be set between the first look and the count. A guard
  // that sees it only the second time stays counted but holds no engine, so users must check
  // engine() before relying on it.
  if (processor_.engine_retiring_.load(std::memory_order_acquire)) return;
  processor_.engine_users_.fetch_add(1, std::memory_order_acq_rel);
  counted_ = true;
  if (!processor_.engine_retiring_.load(std::memory_order_acquire)) engine_ = processor_.engine_.load(std::memory_order_acquire);
}

MurmelinProcessor::EngineUseGuard::~EngineUseGuard() {
  // A guard turned away at the first look never added itself and must not subtract.
  if (counted_) processor_.engine_users_.fetch_sub(1, std::memory_order_acq_rel);
}

void MurmelinProcessor::retireEngineUsers() noexcept {
  // The flag goes up before the wait, so that later guards come up empty and the count can fall to
  // zero. A thread that holds a guard must not call this: it would wait for itself. Lowering the
  // flag again is left to the caller.
  engine_retiring_.store(true, std::memory_order_release);
  while (engine_users_.load(std::memory_order_acquire) != 0) std::this_thread::yield();
}

// ---- construction ---------------------------------------------------------------------------------

MurmelinProcessor::MurmelinProcessor(std::shared_ptr<const base::MonotonicClock> clock)
    : juce::AudioProcessor(BusesProperties()
                               .withInput("Voice Input", juce::AudioChannelSet::stereo(), true)
                               .withInput("Carrier", juce::AudioChannelSet::stereo(), false)
                               .withOutput("Output", juce::AudioChannelSet::stereo(), true)),
      clock_(clock != nullptr ? std::move(clock) : base::steady_clock()),
      parameters_(*this, nullptr, kStateTreeType, createParameterLayout()),
      values_(parameters_) {
  // The callbacks are static functions and get this object back through context, so the table is
  // valid only as long as the processor lives.
  actions_.struct_version = 1;
  actions_.struct_size = sizeof(murmelin_actions_extension);
  actions_.context = this;
  actions_.get_status = &MurmelinProcessor::actionsStatus;
  actions_.push_audio = &MurmelinProcessor::actionsPushAudio;
  actions_.perform_action = &MurmelinProcessor::actionsPerform;
  actions_.get_key_map = &MurmelinProcessor::actionsKeyMap;
  // The scratch buffers always hold two channels of chunk_size_ samples, the most renderChunk is
  // given at once.
  engine_out_.setSize(2, static_cast<int>(chunk_size_));
  tuned_voice_.setSize(2, static_cast<int>(chunk_size_));
  engine_out_.clear();
  tuned_voice_.clear();
  keyboard_.addListener(this);
}

MurmelinProcessor::~MurmelinProcessor() {
  // The sources of new calls go first: the keyboard listener, then a pending handleAsyncUpdate.
  // Only then is the engine withdrawn from its users and freed.
  keyboard_.removeListener(this);
  cancelPendingUpdate();
  retireEngineUsers();
  murmelin_engine_free(engine_.exchange(nullptr, std::memory_order_acq_rel));
}

bool MurmelinProcessor::isBusesLayoutSupported(const BusesLayout& layout) const {
  const juce::AudioChannelSet output = layout.getMainOutputChannelSet();
  if (output != juce::AudioChannelSet::mono() && output != juce::AudioChannelSet::stereo()) return false;
  // The voice must have as many channels as the output. The carrier is checked on its own and may
  // be mono beside a stereo voice, or switched off.
  if (layout.getMainInputChannelSet() != output) return false;
  if (layout.inputBuses.size() > 1) {
    const juce::AudioChannelSet carrier = layout.inputBuses[1];
    if (!carrier.isDisabled() && carrier != juce::AudioChannelSet::mono() && carrier != juce::AudioChannelSet::stereo()) return false;
  }
  return true;
}

const void* MurmelinProcessor::getExtension(const char* id) const {
  return id != nullptr && std::strcmp(id, MURMELIN_ACTIONS_EXTENSION) == 0 ? &actions_ : nullptr;
}

// ---- prepare and the engine's replacement --------------------------------------------------------

MurmelinProcessor::EngineBlob MurmelinProcessor::saveEngineState(MurmelinEngine* engine) const {
  EngineBlob blob;
  if (engine == nullptr) return blob;
  // Without a buffer the call only gives the length needed.
  std::uint64_t length = murmelin_state_save(engine, nullptr, 0);
  // The bank can grow between the two calls: take it again with the new length, three times at most.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (length == 0) return blob;
    // The limit is tested before memory is taken, and again for each new length.
    if (length > kMaxEngineBlob) {
      blob.too_large = true;
      return blob;
    }
    blob.bytes.assign(static_cast<std::size_t>(length), 0);
    const std::uint64_t answer = murmelin_state_save(engine, blob.bytes.data(), length);
    // An answer within the buffer is the number of bytes written; a larger one is the length the
    // next attempt needs.
    if (answer <= length) {
      blob.bytes.resize(static_cast<std::size_t>(answer));
      return blob;
    }
    length = answer;
  }
  // A state that outgrew the buffer each time is reported like one over the limit, with no bytes,
  // so a cut-off state is never handed on.
  blob.bytes.clear();
  blob.too_large = true;
  return blob;
}

void MurmelinProcessor::recreateEngine(double sample_rate) {
  // From here until the flag is lowered at the end, guards hold no engine, so the old one can be
  // saved and freed without the editor's calls using it.
  retireEngineUsers();
  MurmelinEngine* old_engine = engine_.exchange(nullptr, std::memory_order_acq_rel);
  // A pending state has not reached any engine yet, so it takes precedence over what the old
  // engine holds.
  std::vector<std::uint8_t> carried = !pending_engine_state_.empty() ? pending_engine_state_ : saveEngineState(old_engine).bytes;
  MurmelinEngine* fresh = murmelin_engine_new(static_cast<float>(sample_rate), kMaxCaptureSeconds);
  if (fresh != nullptr) {
    pushParameters(fresh);
    if (!carried.empty()) (void)murmelin_state_load(fresh, carried.data(), carried.size());
  }
  murmelin_engine_free(old_engine);
  // The new engine is published before the flag is lowered, so a guard that finds the flag down
  // also finds this engine.
  engine_.store(fresh, std::memory_order_release);
  if (fresh != nullptr) {
    pending_engine_state_.clear();
  } else {
    // A rate the engine refuses keeps the bank for a later prepare.
    pending_engine_state_ = std::move(carried);
  }
  engine_retiring_.store(false, std::memory_order_release);
}

void MurmelinProcessor::prepareToPlay(double sample_rate, int maximum_block) {
  // Larger host blocks are cut into chunks of this size, and a maximum of 0 still leaves 32
  // samples of room.
  chunk_size_ = static_cast<std::uint32_t>(std::clamp(maximum_block, 32, 8192));
  if (engine_out_.getNumSamples() != static_cast<int>(chunk_size_)) {
    engine_out_.setSize(2, static_cast<int>(chunk_size_));
    tuned_voice_.setSize(2, static_cast<int>(chunk_size_));
  }
  engine_out_.clear();
  tuned_voice_.clear();
  tuner_.prepare(std::max(sample_rate, 8000.0), chunk_size_);
  output_.prepare(sample_rate, values_.raw(Slot::monitor_gain), values_.raw(Slot::output_gain));
  transport_.reset();
  host_notes_.release_all();
  meters_.input_level_db.store(-120, std::memory_order_relaxed);
  meters_.input_clipped.store(false, std::memory_order_relaxed);
  recreateEngine(sample_rate);
  // Taking the parameter over here keeps the first block from seeing a change and resetting the
  // tuner again. The latency can be set directly, without the detour through handleAsyncUpdate.
  live_tune_ = values_.raw(Slot::autotune_enabled) >= 0.5f;
  pending_latency_.store(live_tune_ ? static_cast<std::int32_t>(tuner_.latency()) : 0, std::memory_order_relaxed);
  setLatencySamples(pending_latency_.load(std::memory_order_relaxed));
}

// The engine stays in place, so the next prepareToPlay can still take its state.
void MurmelinProcessor::releaseResources() { panic(); }

namespace {
// The hand-off keeps milliseconds in a word that may wrap; only their differences count.
std::uint32_t keyboard_time_ms(const base::MonotonicClock& clock) noexcept {
  const auto since_epoch = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch());
  // Cutting to 32 bits keeps differences right across the wrap: 5 minus 4294967290 gives 11 in
  // unsigned arithmetic.
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(since_epoch.count()));
}
}  // namespace

void MurmelinProcessor::handleNoteOn(juce::MidiKeyboardState*, int channel, int note, float velocity) {
  keyboard_notes_.note_on(channel, note, velocity, keyboard_time_ms(*clock_));
}

void MurmelinProcessor::handleNoteOff(juce::MidiKeyboardState*, int, int note, float) {
  // The channel is dropped: a note is released by its number alone.
  keyboard_notes_.note_off(note, keyboard_time_ms(*clock_));
}

void MurmelinProcessor::handleAsyncUpdate() {
  const int latency = pending_latency_.load(std::memory_order_relaxed);
  if (latency != getLatencySamples()) setLatencySamples(latency);
  // Taking the value and leaving -1 makes sure one learned controller is written to the parameter
  // once.
  const int learned = learn_.learned_controller.exchange(-1, std::memory_order_relaxed);
  if (learned >= 0) {
    const ParameterInfo& info = parameter_table()[index_of(Slot::midi_learn_cc)];
    if (auto* parameter = parameters_.getParameter(juce::String(info.id.data(), info.id.size()))) {
      const float choice = static_cast<float>(learned_controller_choice(learned));
      // The gesture lets the host see the change as one complete edit. Controller 7 is choice 8 of
      // 0 to 128 and is sent as 0.0625.
      parameter->beginChangeGesture();
      parameter->setValueNotifyingHost(parameter->convertTo0to1(choice));
      parameter->endChangeGesture();
    }
  }
  updateHostDisplay(ChangeDetails().withLatencyChanged(true).withParameterInfoChanged(true));
}

// ---- the block ------------------------------------------------------------------------------------

// real-time
void MurmelinProcessor::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) {
  const juce::ScopedNoDenormals no_denormals;
  const int samples = buffer.getNumSamples();
  // An empty block leaves before the keyboard's notes are taken, so they wait for the next one.
  if (samples <= 0) return;
  // The keyboard's notes played since the last block, spread over this one as they were played.
  const std::size_t keyboard = keyboard_notes_.take(keyboard_events_, samples);
  ConvertedMidi converted = convert_midi(midi, samples, events_, learn_, {keyboard_events_.data(), keyboard}, &host_notes_);
  if (converted.learned) triggerAsyncUpdate();

  // Stays empty when the host gives no play head or position, which is not the same as a stopped
  // transport.
  std::optional<bool> playing;
  if (auto* head = getPlayHead()) {
    if (const auto position = head->getPosition()) playing = position->getIsPlaying();
  }
  // The held notes are forgotten only once the sound-off events have really been added to the
  // list.
  if (transport_.stopped(playing) && append_all_sound_off(events_, converted, samples)) host_notes_.release_all();

  auto voice = getBusBuffer(buffer, true, 0);
  auto output = getBusBuffer(buffer, false, 0);
  if (voice.getNumChannels() < 1 || output.getNumChannels() < 1) return;
  const float* voice_left = voice.getReadPointer(0);
  // A mono voice feeds both sides from its single channel.
  const float* voice_right = voice.getReadPointer(voice.getNumChannels() > 1 ? 1 : 0);
  // Null stands for no carrier and is passed on as such to the engine.
  const float* carrier_left = nullptr;
  const float* carrier_right = nullptr;
  if (getBusCount(true) >= 2) {
    const auto* bus = getBus(true, 1);
    if (bus != nullptr && bus->isEnabled() && bus->getNumberOfChannels() >= 1) {
      auto carrier = getBusBuffer(buffer, true, 1);
      if (carrier.getNumChannels() >= 1) {
        carrier_left = carrier.getReadPointer(0);
        carrier_right = carrier.getReadPointer(carrier.getNumChannels() > 1 ? 1 : 0);
      }
    }
  }
  const auto n = static_cast<std::size_t>(samples);
  // Input and output may share memory, so the level is measured before anything is written. Being
  // ahead of the engine check, the meter also works without an engine.
  meter_input({voice_left, n}, {voice_right, n}, meters_);

  // Read without a guard, so retireEngineUsers does not wait for a running block. This depends on
  // the host not preparing or destroying the plugin while it processes.
  MurmelinEngine* engine = engine_.load(std::memory_order_acquire);
  if (engine == nullptr) {
    for (int channel = 0; channel < output.getNumChannels(); ++channel) {
      // Without an engine the voice passes through unchanged. Channels processed in place already
      // hold it and are skipped.
      const float* source = voice.getReadPointer(std::min(channel, voice.getNumChannels() - 1));
      if (output.getWritePointer(channel) != source) std::copy_n(source, n, output.getWritePointer(channel));
    }
    return;
  }
  pushParameters(engine);
  const bool live_tune = values_.raw(Slot::autotune_enabled) >= 0.5f;
  // Switching clears the tuner, so no sound from its last use returns. The new latency is only
  // stored here; handleAsyncUpdate reports it to the host.
  if (live_tune != live_tune_) {
    live_tune_ = live_tune;
    tuner_.reset();
    pending_latency_.store(live_tune ? static_cast<std::int32_t>(tuner_.latency()) : 0, std::memory_order_relaxed);
    triggerAsyncUpdate();
  }
  float* out_left = output.getWritePointer(0);
  float* out_right = output.getNumChannels() >= 2 ? output.getWritePointer(1) : nullptr;
  const std::span<const MurmelinMidiEvent> events(events_.data(), converted.count);
  // With chunks of 512, a block of 1200 samples is rendered as 512, 512 and 176. Only the last may
  // be shorter, and none exceeds the scratch buffers.
  for (std::uint32_t start = 0; start < n; start += chunk_size_) {
    const std::uint32_t length = std::min<std::uint32_t>(chunk_size_, static_cast<std::uint32_t>(n) - start);
    (void)renderChunk(engine, voice_left + start, voice_right + start, carrier_left != nullptr ? carrier_left + start : nullptr,
                      carrier_right != nullptr ? carrier_right + start : nullptr, out_left + start,
                      out_right != nullptr ? out_right + start : nullptr, start, length, events, live_tune);
  }
}

// real-time
float MurmelinProcessor::renderChunk(MurmelinEngine* engine, const float* voice_left, const float* voice_right,
                                     const float* carrier_left, const float* carrier_right, float* out_left, float* out_right,
                                     std::uint32_t start, std::uint32_t length, std::span<const MurmelinMidiEvent> events,
                                     bool live_tune) noexcept {
  const std::size_t count = select_chunk_events(events, start, length, chunk_events_);
  (void)render_calls_.monitor_process(engine, voice_left, voice_right, length);
  // The engine writes to scratch memory because the output may be the same memory as the voice,
  // which is still needed for tuning and mixing.
  float* engine_left = engine_out_.getWritePointer(0);
  float* engine_right = engine_out_.getWritePointer(1);
  if (!render_calls_.engine_process(engine, voice_left, voice_right, carrier_left, carrier_right, engine_left, engine_right, length,
                               chunk_events_.data(), count)) {
    // After a failed call the buffer could hold an earlier chunk, so silence is mixed instead.
    std::fill_n(engine_left, length, 0.0f);
    std::fill_n(engine_right, length, 0.0f);
  }
  if (live_tune) {
    // The limit is 8000 Hz as a fraction of the sample rate, about 0.167 at 48 kHz; 0 is passed
    // when formants are not preserved.
    const float limit = values_.raw(Slot::formant_preserve) >= 0.5f ? static_cast<float>(8000.0 / tuner_.sample_rate()) : 0.0f;
    const float semitones = std::clamp(render_calls_.monitor_pitch(engine), -24.0f, 24.0f);
    // Twelve semitones double the frequency: 12 gives 2, and the lower bound of -24 gives 0.25.
    const float factor = std::exp2(semitones / 12.0f);
    float* tuned_left = tuned_voice_.getWritePointer(0);
    float* tuned_right = tuned_voice_.getWritePointer(1);
    tuner_.tune(voice_left, voice_right, tuned_left, tuned_right, length, factor, limit);
    // The shifted voice comes out late, so the engine's sound is delayed as well before the two
    // are mixed.
    tuner_.delayEngineOutput(engine_left, engine_right, length);
    voice_left = tuned_left;
    voice_right = tuned_right;
  }
  // The duck amount follows the vocoder's mix and is 0 while the vocoder is off.
  const float duck = values_.raw(Slot::vocoder_enabled) >= 0.5f ? std::clamp(values_.raw(Slot::vocoder_mix), 0.0f, 1.0f) : 0.0f;
  OutputStage::Chunk chunk;
  chunk.voice_left = {voice_left, length};
  chunk.voice_right = {voice_right, length};
  chunk.engine_left = {engine_left, length};
  chunk.engine_right = {engine_right, length};
  chunk.out_left = out_left;
  chunk.out_right = out_right;
  chunk.monitor_gain = values_.raw(Slot::monitor_gain);
  chunk.output_gain = values_.raw(Slot::output_gain);
  chunk.duck = duck;
  output_.process(chunk, meters_);
  return meters_.output_level_db.load(std::memory_order_relaxed);
}

// ---- editor operations ----------------------------------------------------------------------------

juce::AudioProcessorEditor* MurmelinProcessor::createEditor() { return new editor::MurmelinEditor(*this, *this, clock_); }

MurmelinStatus MurmelinProcessor::getStatus() {
  MurmelinStatus status = empty_status();
  const EngineUseGuard guard(*this);
  // A failed call may have filled part of the record, so it is emptied again.
  if (guard.engine() != nullptr && !murmelin_status_get(guard.engine(), &status)) status = empty_status();
  return status;
}

std::vector<MurmelinTakeInfo> MurmelinProcessor::getTakeList() {
  const EngineUseGuard guard(*this);
  if (guard.engine() == nullptr) return {};
  return copy_list<MurmelinTakeInfo>([&](MurmelinTakeInfo* out, std::uint64_t capacity) {
    return murmelin_take_list(guard.engine(), out, capacity);
  });
}

std::vector<KeySummary> MurmelinProcessor::getKeyMap() {
  const EngineUseGuard guard(*this);
  if (guard.engine() == nullptr) return {};
  return copy_list<KeySummary>([&](KeySummary* out, std::uint64_t capacity) { return murmelin_keymap_get(guard.engine(), out, capacity); });
}

std::vector<MurmelinKeyTake> MurmelinProcessor::getKeyTakes(int key) {
  const EngineUseGuard guard(*this);
  // The range is checked before the cast, which would turn key 256 into key 0.
  if (guard.engine() == nullptr || key < 0 || key > 127) return {};
  return copy_list<MurmelinKeyTake>([&](MurmelinKeyTake* out, std::uint64_t capacity) {
    return murmelin_key_takes(guard.engine(), static_cast<std::uint8_t>(key), out, capacity);
  });
}

bool MurmelinProcessor::previewTake(int key, int take) {
  const EngineUseGuard guard(*this);
  // The checks come first because a negative take would become a huge unsigned number.
  return key >= 0 && key <= 127 && take >= 0 &&
         murmelin_take_preview(guard.engine(), static_cast<std::uint8_t>(key), static_cast<std::uint64_t>(take));
}

bool MurmelinProcessor::setTakeEnabled(int key, int take, bool enabled) {
  bool done = false;
  {
    const EngineUseGuard guard(*this);
    done = key >= 0 && key <= 127 && take >= 0 &&
           murmelin_take_configure(guard.engine(), static_cast<std::uint8_t>(key), static_cast<std::uint64_t>(take), enabled ? 1 : 0);
  }
  // The guard is gone by now. The host may answer by calling back into the plugin, and a
  // prepareToPlay made under the guard would wait for its own caller.
  if (done) updateHostDisplay();
  return done;
}

bool MurmelinProcessor::startCapture() {
  const EngineUseGuard guard(*this);
  return murmelin_capture_start(guard.engine());
}

bool MurmelinProcessor::stopCapture() {
  const EngineUseGuard guard(*this);
  // Blocks may not be running, so the engine gets the current parameters here before it works on
  // the take.
  pushParameters(guard.engine());
  return murmelin_capture_stop(guard.engine());
}

bool MurmelinProcessor::discardTake() {
  const EngineUseGuard guard(*this);
  return murmelin_capture_abort(guard.engine());
}

bool MurmelinProcessor::rebuildMapping() {
  const EngineUseGuard guard(*this);
  pushParameters(guard.engine());
  return murmelin_bank_rebuild(guard.engine());
}

bool MurmelinProcessor::resetBank() {
  const EngineUseGuard guard(*this);
  return murmelin_bank_reset(guard.engine());
}

bool MurmelinProcessor::panic() {
  // Released keys come back through handleNoteOff, so the hand-off to the audio thread hears of
  // them too.
  for (int channel = 1; channel <= 16; ++channel) keyboard_.allNotesOff(channel);
  host_notes_.release_all();
  const EngineUseGuard guard(*this);
  return murmelin_panic(guard.engine());
}

float MurmelinProcessor::getParameterValue(int index) const {
  // Only negative indices need a check here; raw() answers 0 for those past the end.
  return index < 0 ? 0.0f : values_.raw(static_cast<std::size_t>(index));
}

}  // namespace brindlex::murmelin
