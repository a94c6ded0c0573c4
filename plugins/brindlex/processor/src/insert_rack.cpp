/*
 * Runs a chain of nested stereo plug-ins in place on an audio buffer, and turns each insert into a
 * ValueTree and back. A saved tree is checked into a spec, the spec becomes an insert through the
 * adapter factory, and the rack takes a full set of inserts by exchange. Inserts stay in fixed
 * storage slots, while a separate atomic word says in which sequence they play, so a reorder
 * rewrites one word and moves no object. A ring buffer beside the chain delays the dry signal by a
 * length set through setDryDelay. Processing expects activated inserts, filled slots without gaps,
 * and a dry delay within the latency limit.
 */
#include "brindlex/processor/insert_rack.hpp"

#include "brindlex/plugin_kinds/clap_adapter.hpp"
#include "brindlex/processor/plugin_kinds.hpp"
#include "brindlex/processor/plugin_library_path.hpp"
#include "brindlex/plugin_kinds/vst3_adapter.hpp"

#include <algorithm>

namespace brindlex::processor {
namespace {

const juce::Identifier kInsertType{"BrindlexStereoInsert"};
const juce::Identifier kSlot{"slot"}, kFormat{"format"}, kPath{"path"}, kClass{"class"}, kName{"name"}, kVersion{"version"},
    kState{"state"}, kBypass{"bypass"};

// Upper-case digits, dashes and braces all fail, as does a string of 32 zeros, so one identity has
// one spelling and can be compared as plain text.
bool isSlotIdentity(const juce::String& text) {
  return text.length() == 32 && text.containsOnly("0123456789abcdef") && text.containsAnyOf("123456789abcdef");
}

bool isAbsoluteBundlePath(const juce::String& path) {
  // The saved form is the project's, written on Windows as well as here.
  return path.startsWithChar('\\') || path.startsWithChar('/') || (path.length() >= 2 && path[1] == ':');
}

// Accepts a fresh capture for the saved state: an identity, and 1..limit bytes of state.
bool acceptCapture(StereoInsert& insert, NestedPluginSavedState& captured, uint64_t limit) {
  // On refusal nothing has been moved yet: insert.saved keeps its earlier value and the caller can
  // still look at captured to choose its error text.
  const uint64_t size = captured.opaqueState.getSize();
  if (captured.bundlePath.isEmpty() || captured.pluginId.isEmpty() || size < 1 || size > std::min(limit, kInsertStateLimit)) {
    return false;
  }
  // The insert's tree has no property for these two blocks, so they are dropped here and the
  // record in memory matches what a reload would give.
  captured.bridgeIdentities.reset();
  captured.presetFavorites.reset();
  insert.saved = std::move(captured);
  return true;
}

}  // namespace

InsertAdapterFactory defaultInsertAdapterFactory() {
  return [](const NestedPluginSavedState& saved, const juce::String& slot) -> ProcessorResult<std::unique_ptr<NestedPluginAdapter>> {
    // A saved or imported path is loaded as code: only a plug-in's own regular file.
    if (auto checked = checkPluginLibraryPath(saved.bundlePath); !checked) return std::unexpected(std::move(checked.error()));
    // A format other than VST3 goes to the CLAP adapter; fromValueTree lets only these two formats
    // through.
    if (saved.format == kNestedFormatVst3) return plugin_kinds::JuceVst3NestedAdapter::create(saved, slot, true, {}, true);
    return plugin_kinds::CoreClapNestedAdapter::create(saved, slot, true, true);
  };
}

// The loop ties the generator to the same rule that fromValueTree applies, so an identity made
// here is accepted again when the project is reloaded.
juce::String makeSlotIdentity() {
  juce::String text;
  do {
    text = juce::Uuid().toString();  // JUCE's form: 32 lower-case digits of a version-4 identity
  } while (!isSlotIdentity(text));
  return text;
}

// =============================================================================================
// one insert
// =============================================================================================

std::optional<StereoInsertSpec> StereoInsert::fromValueTree(const juce::ValueTree& child) {
  // One bad property refuses the whole insert; no partly filled spec is returned. A missing
  // property reads as an empty string, which fails the slot, format, path, class and bypass checks
  // below.
  if (child.getType() != kInsertType || child.getNumChildren() != 0) return std::nullopt;
  const juce::String slot = child.getProperty(kSlot).toString();
  if (!isSlotIdentity(slot)) return std::nullopt;
  const juce::String format = child.getProperty(kFormat).toString();
  if (format != "clap" && format != "vst3") return std::nullopt;
  const juce::String path = child.getProperty(kPath).toString();
  if (!isAbsoluteBundlePath(path) || path.length() > 4096) return std::nullopt;
  const juce::String pluginClass = child.getProperty(kClass).toString();
  if (pluginClass.isEmpty() || pluginClass.length() > 1024) return std::nullopt;
  const juce::String bypass = child.getProperty(kBypass).toString();
  if (bypass != "1" && bypass != "0") return std::nullopt;
  // Only a binary var gives a pointer here. State stored as text yields null and is refused, as is
  // a block with no bytes.
  const juce::var& state = child.getProperty(kState);
  const juce::MemoryBlock* bytes = state.getBinaryData();
  if (bytes == nullptr || bytes->isEmpty() || bytes->getSize() > kInsertStateLimit) return std::nullopt;
  StereoInsertSpec spec;
  spec.slot = slot;
  spec.saved.format = format == "clap" ? kNestedFormatClap : kNestedFormatVst3;
  spec.saved.bundlePath = path;
  spec.saved.pluginId = pluginClass;
  // Name and version are taken unchecked and may be empty.
  spec.saved.pluginName = child.getProperty(kName).toString();
  spec.saved.pluginVersion = child.getProperty(kVersion).toString();
  spec.saved.opaqueState = juce::MemoryBlock(bytes->getData(), bytes->getSize());
  spec.bypass = bypass == "1";
  return spec;
}

// Writes the property names and spellings that fromValueTree reads, so a change to one side needs
// the same change to the other. Bypass is written as the text 1 or 0 because the reader accepts
// nothing else.
juce::ValueTree StereoInsert::toValueTree() const {
  juce::ValueTree child(kInsertType);
  child.setProperty(kSlot, slot, nullptr);
  child.setProperty(kFormat, saved.format == kNestedFormatClap ? "clap" : "vst3", nullptr);
  child.setProperty(kPath, saved.bundlePath, nullptr);
  child.setProperty(kClass, saved.pluginId, nullptr);
  child.setProperty(kName, saved.pluginName, nullptr);
  child.setProperty(kVersion, saved.pluginVersion, nullptr);
  child.setProperty(kState, juce::var(saved.opaqueState), nullptr);
  child.setProperty(kBypass, bypass ? "1" : "0", nullptr);
  return child;
}

// The result is never null. If the plug-in cannot be made or gives no acceptable state, the insert
// comes back without an adapter but with the spec's record and an error text, so saving the
// project again writes the user's original settings instead of losing them.
std::unique_ptr<StereoInsert> StereoInsert::createFromSpec(const StereoInsertSpec& spec, const InsertAdapterFactory& factory) {
  auto insert = std::make_unique<StereoInsert>();
  insert->slot = spec.slot;
  insert->saved = spec.saved;
  insert->bypass = spec.bypass;
  if (factory) {
    auto made = factory(spec.saved, spec.slot);
    if (made) {
      insert->adapter = std::move(*made);
    } else {
      insert->lastError = made.error().message;
    }
  }
  if (insert->adapter != nullptr) {
    // The adapter's own record comes first and is then replaced by the fresh capture, if
    // acceptCapture takes it.
    insert->saved = insert->adapter->savedState();
    NestedPluginSavedState captured;
    insert->adapter->captureSavedState(captured);
    // Tells the two refusals apart for the message: no state at all, or another reason such as too
    // many bytes.
    const bool stateless = captured.opaqueState.isEmpty();
    if (!acceptCapture(*insert, captured, kInsertStateLimit)) {
      insert->lastError = stateless ? kInsertStatelessText : kRackBudgetText;
      insert->adapter.reset();
    }
  }
  if (insert->adapter == nullptr) {
    // Puts the spec's values back, since saved may already hold the record of an adapter that has
    // just been dropped.
    insert->slot = spec.slot;
    insert->saved = spec.saved;
    insert->bypass = spec.bypass;
    // Covers a missing factory and a factory failure that carried no message.
    if (insert->lastError.isEmpty()) insert->lastError = "Could not restore the rack effect.";
  }
  return insert;
}

// Stops the audio role before any check, so a refused or failed call leaves the insert inactive
// rather than running with its old settings. Without an audio role lastError is left alone, which
// keeps the reason recorded at creation.
bool StereoInsert::activate(double sampleRate, int maximumBlock, int channels, bool offline) {
  active = false;
  NestedAudioRole* role = audio();
  if (role != nullptr) role->deactivate();
  if (role == nullptr) return false;
  // Written as a negated comparison so that a NaN sample rate is refused along with zero and
  // negative ones.
  if (channels != 2 || maximumBlock < 1 || !(sampleRate > 0)) {
    lastError = "Use a stereo main output for the rack insert.";
    return false;
  }
  // Reserves the event storage now, because processInserts clears and passes this buffer on the
  // real-time path.
  midi.ensureSize(16384);
  // A reset asked for before this activation is dropped, as the role has just been stopped and is
  // started anew.
  resetPending = false;
  if (role->activate(sampleRate, maximumBlock, 2, 2, offline)) {
    active = true;
    lastError.clear();
    return true;
  }
  lastError = adapter->lastError();
  if (lastError.isEmpty()) lastError = "Stereo insert activation failed.";
  return false;
}

void StereoInsert::deactivate() {
  active = false;
  if (NestedAudioRole* role = audio()) role->deactivate();
}

// Replaces saved only when the new state fits both the budget and the fixed per-insert limit. On
// failure the last accepted state stays in saved and the adapter keeps running.
bool StereoInsert::captureState(uint64_t budget) {
  if (adapter == nullptr) return false;
  NestedPluginSavedState captured;
  adapter->captureSavedState(captured);
  if (acceptCapture(*this, captured, budget)) return true;
  // An effect that gives no state at all did not outgrow the budget; say what it is.
  lastError = captured.opaqueState.isEmpty() ? kInsertStatelessText : kRackBudgetText;
  return false;
}

size_t StereoInsert::parameterCount() const {
  const NestedParameterRole* role = adapter != nullptr ? adapter->parameterRole() : nullptr;
  return role != nullptr ? role->parameters().size() : 0;
}

// =============================================================================================
// the rack
// =============================================================================================

int InsertRack::insertCount() const noexcept {
  // Counts up to the first empty slot, so an insert stored behind a gap would not be counted or
  // played. Slots must be filled from index 0.
  int count = 0;
  while (count < static_cast<int>(kRackInsertLimit) && slots_[static_cast<size_t>(count)] != nullptr) ++count;
  return count;
}

StereoInsert* InsertRack::atPosition(int position) const noexcept {
  if (position < 0 || position >= insertCount()) return nullptr;
  // The order word holds one storage slot in four bits per position, lowest bits first. With
  // 0x102, position 0 plays slot 2, position 1 plays slot 0 and position 2 plays slot 1.
  const uint32_t slot = (order() >> (4 * position)) & 0xFu;
  return slot < kRackInsertLimit ? slots_[slot].get() : nullptr;
}

StereoInsert* InsertRack::find(const juce::String& slot) const noexcept {
  for (const auto& insert : slots_) {
    if (insert != nullptr && insert->slot == slot) return insert.get();
  }
  return nullptr;
}

uint64_t InsertRack::latencySum() const {
  uint64_t sum = 0;
  for (const auto& insert : slots_) {
    // An insert that is bypassed or inactive adds no delay to the signal. With 64 samples on an
    // active insert and 128 on a bypassed one, the sum is 64; a negative report counts as 0.
    if (insert == nullptr || !insert->active || insert->bypass) continue;
    if (const NestedAudioRole* role = insert->audio()) sum += static_cast<uint64_t>(std::max(0, role->latencySamples()));
  }
  return sum;
}

uint64_t InsertRack::tailSum() const {
  uint64_t sum = 0;
  for (const auto& insert : slots_) {
    if (insert == nullptr || !insert->active || insert->bypass) continue;
    if (const NestedAudioRole* role = insert->audio()) sum += role->tailSamples();
  }
  return sum;
}

// Moves the inserts so that storage sequence equals playing sequence, then resets the word. Slots
// A, B, C with the word 0x102 become C, A, B. Between the two steps the word and the slots
// disagree, so processInserts must not run during this call.
void InsertRack::normalizeOrder() {
  const uint32_t word = order();
  if (word == kIdentityOrder) return;
  std::array<std::unique_ptr<StereoInsert>, kRackInsertLimit> arranged;
  const int count = insertCount();
  for (int position = 0; position < count; ++position) {
    arranged[static_cast<size_t>(position)] = std::move(slots_[(word >> (4 * position)) & 0xFu]);
  }
  slots_ = std::move(arranged);
  order_.store(kIdentityOrder, std::memory_order_release);
}

// Moves one insert to the target's position and shifts those in between by one. In A B C D, moving
// A onto C gives B C A D, and moving D onto B gives A D B C. Returns false, with the order
// unchanged, when the two names are equal or either is not in the rack.
bool InsertRack::reorder(const juce::String& moved, const juce::String& target) {
  if (moved == target) return false;
  const int count = insertCount();
  std::array<uint32_t, kRackInsertLimit> fields{};
  const uint32_t word = order();
  int from = -1;
  int to = -1;
  for (int position = 0; position < static_cast<int>(kRackInsertLimit); ++position) {
    // Fields past the last insert are read too, so that packing the word again leaves them as they
    // were.
    fields[static_cast<size_t>(position)] = (word >> (4 * position)) & 0xFu;
    if (position >= count) continue;
    const auto& insert = slots_[fields[static_cast<size_t>(position)]];
    if (insert == nullptr) continue;
    if (insert->slot == moved) from = position;
    if (insert->slot == target) to = position;
  }
  if (from < 0 || to < 0 || from == to) return false;
  const uint32_t taken = fields[static_cast<size_t>(from)];
  if (from < to) {
    // The ranges overlap, so the copy direction matters: forward when closing a gap on the left,
    // backward when opening one on the right.
    std::copy(fields.begin() + from + 1, fields.begin() + to + 1, fields.begin() + from);
  } else {
    std::copy_backward(fields.begin() + to, fields.begin() + from, fields.begin() + from + 1);
  }
  fields[static_cast<size_t>(to)] = taken;
  uint32_t packed = 0;
  for (size_t position = 0; position < kRackInsertLimit; ++position) packed |= fields[position] << (4 * position);
  // The whole new order appears in one store. processInserts loads the word once per call, so a
  // block plays entirely in the old or the new sequence.
  order_.store(packed, std::memory_order_release);
  return true;
}

// An unchanged length returns early and keeps the delayed audio; a new length starts from silence.
// A length over the limit is still remembered, which makes processInserts refuse to run a filled
// rack until a valid length is set.
bool InsertRack::setDryDelay(uint64_t length) {
  if (length == dryDelayLength_) return length <= kRackLatencyLimit;
  dryDelayLength_ = length;
  // The old index could lie beyond the end of a shorter line.
  dryWriteIndex_ = 0;
  if (length > kRackLatencyLimit) return false;
  if (length > 0 && (dryLine_.getNumChannels() != 2 || static_cast<uint64_t>(dryLine_.getNumSamples()) != length)) {
    dryLine_.setSize(2, static_cast<int>(length));
    // setSize does not promise zeroed samples, so the line is marked dirty and cleared just below.
    dryLineClear_ = false;
  }
  if (!dryLineClear_) {
    dryLine_.clear();
    dryLineClear_ = true;
  }
  return true;
}

void InsertRack::clearDryDelay() {
  // The flag saves rewriting a line that is already silent; delayDry lowers it after writing.
  if (!dryLineClear_) dryLine_.clear();
  dryLineClear_ = true;
  dryWriteIndex_ = 0;
}

// real-time
void InsertRack::delayDry(const juce::AudioBuffer<float>& input, juce::AudioBuffer<float>& dry, int inputChannels, int samples) noexcept {
  const int length = static_cast<int>(dryDelayLength_);
  // With no delay the dry buffer is left untouched, so the caller cannot rely on it being filled.
  if (length < 1 || static_cast<uint64_t>(length) > kRackLatencyLimit || dryLine_.getNumSamples() != length) return;
  int write = dryWriteIndex_;
  for (int channel = 0; channel < 2; ++channel) {
    float* line = dryLine_.getWritePointer(channel);
    float* out = dry.getWritePointer(channel);
    // A missing second input channel, or a buffer flagged as cleared, feeds silence into the line
    // while older audio still comes out.
    const bool hasInput = channel < inputChannels && !input.hasBeenCleared();
    const float* in = hasInput ? input.getReadPointer(channel) : nullptr;
    // Both channels start from the same index; the member is updated only after both have run.
    write = dryWriteIndex_;
    for (int sample = 0; sample < samples; ++sample) {
      // Reading before writing at the same index gives a delay of exactly the line's length. With
      // length 3 and input 1, 2, 3, 4, 5 on a silent line, the output is 0, 0, 0, 1, 2. The input
      // and dry buffers must not share memory, or the line would store its own output.
      out[sample] = line[write];
      line[write] = in != nullptr ? in[sample] : 0.0f;
      if (++write == length) write = 0;
    }
  }
  dryWriteIndex_ = write;
  dryLineClear_ = false;
}

// real-time
bool InsertRack::processInserts(juce::AudioBuffer<float>& buffer, juce::AudioPlayHead* playHead) noexcept {
  // An empty rack succeeds and leaves the buffer as it is. A false result can come after earlier
  // inserts have already changed the buffer, so its content is then only partly processed.
  const int count = insertCount();
  if (count > 0 && dryDelayLength_ > kRackLatencyLimit) return false;
  const uint32_t word = order();
  for (int position = 0; position < count; ++position) {
    StereoInsert* insert = slots_[(word >> (4 * position)) & 0xFu].get();
    if (insert == nullptr) return false;
    NestedAudioRole* role = insert->audio();
    // Handled before the bypass test, so a bypassed insert also gets its reset and does not start
    // later with old audio inside.
    if (insert->resetPending) {
      if (insert->active && role != nullptr) role->reset();
      insert->resetPending = false;
    }
    if (insert->bypass) continue;
    if (!insert->active || role == nullptr || buffer.getNumChannels() < 2) return false;
    insert->midi.clear();
    // Wraps the first two channels without copying them, so the plug-in writes straight into the
    // caller's buffer.
    juce::AudioBuffer<float> stereo(buffer.getArrayOfWritePointers(), 2, buffer.getNumSamples());
    if (!role->process(stereo, insert->midi, playHead)) return false;
  }
  return true;
}

// real-time
void InsertRack::resetActive() noexcept {
  for (const auto& insert : slots_) {
    if (insert == nullptr || !insert->active) continue;
    if (NestedAudioRole* role = insert->audio()) role->reset();
  }
}

// real-time
bool InsertRack::flushActive() noexcept {
  bool flushed = true;
  for (const auto& insert : slots_) {
    if (insert == nullptr || !insert->active || insert->bypass) continue;
    // The call stands left of the && so that one failed flush does not skip the remaining inserts.
    if (NestedAudioRole* role = insert->audio()) flushed = role->flushParameters() && flushed;
  }
  return flushed;
}

bool InsertRack::anyWaitingForFlush() const {
  return std::any_of(slots_.begin(), slots_.end(), [](const auto& insert) {
    const NestedAudioRole* role = insert != nullptr && insert->active ? insert->audio() : nullptr;
    return role != nullptr && role->hasParametersWaiting();
  });
}

// Goes through the adapter's parameter role, since these inserts have no running audio that would
// deliver the changes. As in flushActive, a failure does not stop the loop.
bool InsertRack::flushInactive() {
  bool flushed = true;
  for (const auto& insert : slots_) {
    if (insert == nullptr || insert->active || insert->adapter == nullptr) continue;
    if (NestedParameterRole* role = insert->adapter->parameterRole()) flushed = role->flushInactive() && flushed;
  }
  return flushed;
}

std::array<std::unique_ptr<StereoInsert>, kRackInsertLimit> InsertRack::exchange(
    std::array<std::unique_ptr<StereoInsert>, kRackInsertLimit> inserts) {
  // After the swap the parameter holds the former inserts. They are returned still in their
  // current state, so the caller decides when to deactivate and destroy them.
  std::swap(slots_, inserts);
  order_.store(kIdentityOrder, std::memory_order_release);
  // A length of 0 is within the limit, so the result carries no news. The call also silences what
  // the old chain left in the dry line.
  static_cast<void>(setDryDelay(0));
  return inserts;
}

}  // namespace brindlex::processor
