/*
 * Drives one nested CLAP instance, reached through the brindlex_nested_clap C functions, as an
 * adapter the processor can use. create opens the instance, restores its saved state and takes its
 * parameter queues; activate then obtains a processor handle, which the real-time methods load
 * atomically and without which they do nothing. deactivate gives that handle back, and metadata is
 * refreshed only while there is none. saved_ keeps the last known record, from which the capture
 * methods build the one to be stored.
 */
#include "brindlex/plugin_kinds/clap_adapter.hpp"

#include "brindlex/plugin_kinds/vst3_adapter.hpp"
#include "brindlex/plugin_core/nested_clap_open.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace brindlex::plugin_kinds {

namespace {

// Longest text, NUL included, that readText accepts: 1048576 bytes. It bounds an allocation whose
// size the core reports.
constexpr uint64_t kTextLimit = 1u << 20;

// Texts are read in two calls: the length needed with the NUL, then the text, taken only when the
// second call agrees on the length.
template <typename Read>
juce::String readText(Read&& read) {
  // The length counts the NUL, so "Gain" reports 5 and gives a 4-byte string, while 0 or 1 means
  // there is no text.
  const uint64_t needed = read(nullptr, 0);
  if (needed < 2 || needed > kTextLimit) return {};
  std::vector<char> buffer(needed, '\0');
  if (read(buffer.data(), needed) != needed) return {};
  return juce::String::fromUTF8(buffer.data(), static_cast<int>(needed - 1));
}

// Takes ownership of the handle: a non-null one is freed whether or not the copy worked, so the
// caller must not touch it again. A null handle, a length of zero and a failed copy all come back
// as an empty block, so a caller that must tell them apart has to test the handle first.
juce::MemoryBlock takeBytes(brindlex_owned_bytes* bytes) {
  juce::MemoryBlock block;
  if (bytes == nullptr) return block;
  const uint64_t length = brindlex_bytes_len(bytes);
  if (length > 0) {
    block.setSize(length, false);
    if (brindlex_bytes_copy(bytes, static_cast<uint8_t*>(block.getData()), length) != 0) block.reset();
  }
  brindlex_bytes_free(bytes);
  return block;
}

// Gives the C calls a null pointer for an empty block, to go with its size of 0.
const uint8_t* dataOf(const juce::MemoryBlock& block) {
  return block.isEmpty() ? nullptr : static_cast<const uint8_t*>(block.getData());
}

}  // namespace

ProcessorResult<std::unique_ptr<CoreClapNestedAdapter>> CoreClapNestedAdapter::create(const NestedPluginSavedState& saved,
                                                                                      const juce::String& outerIdentity,
                                                                                      bool freshIdentities, bool rackMode) {
  if (saved.bundlePath.isEmpty() || outerIdentity.isEmpty()) {
    return processorFailure("A CLAP bundle and outer instance identity are required.");
  }
  // Without saved identities, or when fresh ones are asked for, the open call gets a null pointer
  // and a size of 0.
  const bool withIdentities = !freshIdentities && !saved.bridgeIdentities.isEmpty();
  // Rack mode wins over the saved editor choice: a record with privateEditor set that is opened in
  // rack mode passes 2, not 1.
  const uint32_t mode = rackMode ? 2u : (saved.privateEditor ? 1u : 0u);
  const juce::String pluginId = saved.pluginId;
  std::array<char, 2048> errorBuffer{};
  brindlex_nested_clap_context* context = nullptr;
  // The main nested plugin's hosted bridge registers it with the daemon through this plugin's connector.
  const int32_t status = brindlex_nested_clap_open_bridged(
      saved.bundlePath.toRawUTF8(), pluginId.isEmpty() ? nullptr : pluginId.toRawUTF8(), outerIdentity.toRawUTF8(), nullptr,
      withIdentities ? dataOf(saved.bridgeIdentities) : nullptr, withIdentities ? saved.bridgeIdentities.getSize() : 0, &context,
      errorBuffer.data(), errorBuffer.size(), mode);
  // A context can come back together with a failing status. No adapter owns it yet, so it has to
  // be freed here. The last byte of the buffer is forced to NUL before the text is read.
  if (status != 0 || context == nullptr) {
    if (context != nullptr) brindlex_nested_clap_free(context);
    errorBuffer.back() = '\0';
    return processorFailure(errorBuffer[0] != '\0' ? juce::String::fromUTF8(errorBuffer.data())
                                   : juce::String("The nested CLAP adapter could not load this plugin."));
  }
  // The state goes in before the parameter list is read, so the list shows the restored values.
  // The context still has no owner at this point, hence the explicit free on refusal. An empty
  // state skips the call.
  if (!saved.opaqueState.isEmpty() &&
      brindlex_nested_clap_restore_state(context, dataOf(saved.opaqueState), saved.opaqueState.getSize()) != 0) {
    brindlex_nested_clap_free(context);
    return processorFailure("The hosted CLAP plugin rejected its saved project state.");
  }
  // From here the adapter owns the context: the early return below frees it through the
  // destructor, along with whichever queue was obtained.
  std::unique_ptr<CoreClapNestedAdapter> adapter(new CoreClapNestedAdapter(context));
  if (!adapter->takeQueues()) {
    return processorFailure("The nested CLAP adapter could not load this plugin.");
  }
  // Fills the format, path and name fields of saved_ from the instance itself; the fields it does
  // not set follow from the saved record.
  adapter->rebuildParameterList();
  adapter->saved_.privateEditor = saved.privateEditor;
  adapter->saved_.opaqueState = copyOfBlock(saved.opaqueState);
  // Read back from the instance rather than copied from the record, since the record's identities
  // may not have been handed over.
  adapter->saved_.bridgeIdentities = takeBytes(brindlex_nested_clap_save_identities(context));
  // Favourites that no longer read stay in the instance as they are and are saved back unchanged,
  // so a refusal here never costs the user the project's favourites; the user is told once. An
  // instance without a preset service keeps none (its save is empty): nothing to tell then.
  adapter->saved_.presetFavorites = copyOfBlock(saved.presetFavorites);
  if (brindlex_nested_clap_restore_favorites(context, dataOf(saved.presetFavorites), saved.presetFavorites.getSize()) !=
          0 &&
      !takeBytes(brindlex_nested_clap_save_favorites(context)).isEmpty()) {
    // Has to come after rebuildParameterList, which overwrites error_ with the core's own text.
    adapter->error_ = "The saved project preset favorites are invalid.";
  }
  return adapter;
}

// The instance goes last, because closing the editor and giving back the processor both pass it to
// the core. Each step skips what is not held, so this also works for an adapter whose takeQueues
// failed.
CoreClapNestedAdapter::~CoreClapNestedAdapter() {
  closeEditor();
  deactivate();
  releaseQueues();
  if (instance_ != nullptr) brindlex_nested_clap_free(instance_);
}

// Overwrites both pointers without freeing them, so queues already held must be released first, as
// refreshMetadata does. After a false return one of the two may still be held; releaseQueues frees
// whichever is not null.
bool CoreClapNestedAdapter::takeQueues() {
  sender_ = brindlex_nested_clap_param_sender(instance_);
  receiver_ = brindlex_nested_clap_param_receiver(instance_);
  return sender_ != nullptr && receiver_ != nullptr;
}

void CoreClapNestedAdapter::releaseQueues() {
  if (receiver_ != nullptr) brindlex_nested_clap_param_receiver_free(receiver_);
  if (sender_ != nullptr) brindlex_nested_clap_param_sender_free(sender_);
  receiver_ = nullptr;
  sender_ = nullptr;
}

// The selector picks the text: 0 is the bundle path, 1 the plugin id, 2 its name, 3 its version
// and 4 the instance identity.
juce::String CoreClapNestedAdapter::infoText(uint32_t which) const {
  return readText([&](char* destination, uint64_t capacity) {
    return brindlex_nested_clap_info_text(instance_, which, destination, capacity);
  });
}

juce::String CoreClapNestedAdapter::pluginIdentity() const { return infoText(1); }
juce::String CoreClapNestedAdapter::instanceIdentity() const { return infoText(4); }

// Any state but NONE counts as pending, so this is also true while presetNeedsDeactivation is.
bool CoreClapNestedAdapter::hasPendingPreset() const {
  return instance_ != nullptr && brindlex_nested_clap_preset_state(instance_) != BRINDLEX_NESTED_PRESET_NONE;
}

bool CoreClapNestedAdapter::presetNeedsDeactivation() const {
  return instance_ != nullptr && brindlex_nested_clap_preset_state(instance_) == BRINDLEX_NESTED_PRESET_NEEDS_DEACTIVATION;
}

bool CoreClapNestedAdapter::applyPendingPreset() {
  // The job is answered either way; false only when the instance was left in a state it could
  // not refresh, which stops its processing.
  return instance_ == nullptr || brindlex_nested_clap_apply_preset(instance_) == 0;
}

// The core's failure text comes first and error_ is the fallback. The buffer starts zeroed, so a
// null instance, or a call that writes nothing, leads to error_.
juce::String CoreClapNestedAdapter::lastError() const {
  std::array<char, 512> buffer{};
  if (instance_ != nullptr) brindlex_nested_clap_last_error(instance_, buffer.data(), buffer.size());
  buffer.back() = '\0';
  return buffer[0] != '\0' ? juce::String::fromUTF8(buffer.data()) : error_;
}

// Reads the texts and the parameters anew and replaces the old list, but leaves the state,
// identity and favourite blocks of saved_ alone. Each position read adds one descriptor, even when
// its name cannot be read, so an index into descriptors_ is also the position the core expects.
void CoreClapNestedAdapter::rebuildParameterList() {
  saved_.format = kNestedFormatClap;
  saved_.bundlePath = infoText(0);
  saved_.pluginId = infoText(1);
  saved_.pluginName = infoText(2);
  saved_.pluginVersion = infoText(3);
  error_ = readText([&](char* destination, uint64_t capacity) {
    return brindlex_nested_clap_error_text(instance_, destination, capacity);
  });
  // Parameters past kNestedParameterLimit get no descriptor.
  const uint32_t count = std::min<uint32_t>(brindlex_nested_clap_param_count(instance_), kNestedParameterLimit);
  descriptors_.clear();
  descriptors_.reserve(count);
  for (uint32_t position = 0; position < count; ++position) {
    NestedParameterDescriptor descriptor;
    std::array<char, 1024> label{};
    int32_t id = 0;
    // This call passes no name buffer and serves to learn the name's length; the second call
    // fetches the name and reads the values again.
    const uint64_t needed = brindlex_nested_clap_param_info(instance_, position, &descriptor.value, &descriptor.defaultValue, &id,
                                                            &descriptor.stepCount, nullptr, 0, label.data(), label.size());
    std::vector<char> name(std::max<uint64_t>(std::min(needed, kTextLimit), 1), '\0');
    const uint64_t again = brindlex_nested_clap_param_info(instance_, position, &descriptor.value, &descriptor.defaultValue, &id,
                                                           &descriptor.stepCount, name.data(), name.size(), label.data(),
                                                           label.size());
    // The signed id is reinterpreted as unsigned: -1 becomes 4294967295, which is also the number
    // the fallback name shows.
    descriptor.id = static_cast<uint32_t>(id);
    label.back() = '\0';
    descriptor.label = juce::String::fromUTF8(label.data());
    // A missing name, or one whose length changed between the two calls, is replaced by the id: id
    // 7 gives "Parameter 7".
    descriptor.name = (needed < 2 || again != needed) ? "Parameter " + juce::String(descriptor.id)
                                                      : juce::String::fromUTF8(name.data(), static_cast<int>(needed - 1));
    descriptors_.push_back(std::move(descriptor));
  }
}

bool CoreClapNestedAdapter::pollHostRequests(HostRequests& requests) {
  brindlex_nested_host_requests raw{};
  // A failed poll returns before parametersChanged_ is cleared, so a pending change is still
  // reported by the next poll that succeeds.
  if (brindlex_nested_clap_poll_requests(instance_, &raw) != 0) return false;
  // Bits 0 to 5 map to one field each: a value of 33 (binary 100001) sets resize and bridgeReady
  // and clears the other four.
  requests.resize = (raw.bits >> 0) & 1;
  requests.show = (raw.bits >> 1) & 1;
  requests.hide = (raw.bits >> 2) & 1;
  requests.closed = (raw.bits >> 3) & 1;
  requests.destroyed = (raw.bits >> 4) & 1;
  requests.bridgeReady = (raw.bits >> 5) & 1;
  if ((raw.bits & BRINDLEX_NESTED_REQUEST_NOTICE) != 0) {
    std::array<char, 1024> notice{};
    static_cast<void>(brindlex_nested_clap_take_notice(instance_, notice.data(), notice.size()));
    notice.back() = '\0';
    notice_ = juce::String::fromUTF8(notice.data());
  }
  requests.width = raw.width;
  requests.height = raw.height;
  // refreshMetadata sets the flag and reporting it clears it, so several refreshes between two
  // polls reach the caller as one change.
  requests.parametersChanged = parametersChanged_ ? 1 : 0;
  parametersChanged_ = false;
  return true;
}

// ---- audio -------------------------------------------------------------------------------------

bool CoreClapNestedAdapter::activate(double sampleRate, int maximumBlock, int inputChannels, int outputChannels, bool offline) {
  // Ends an earlier activation before the arguments are checked, so a refused call also leaves the
  // adapter inactive.
  deactivate();
  // Written as !(sampleRate > 0) so that NaN is refused too; sampleRate <= 0 would let it through.
  // Zero inputs are allowed, but at least one output is required.
  if (instance_ == nullptr || !(sampleRate > 0) || maximumBlock <= 0 || inputChannels < 0 ||
      inputChannels > kClapAdapterChannelLimit || outputChannels < 1 || outputChannels > kClapAdapterChannelLimit) {
    return false;
  }
  // The scratch holds the input channels one after another and is resized only when its shape
  // changes. With 512 frames and 2 channels it has 1024 floats, and channel 1 starts at 512.
  if (maximumBlock != scratchFrames_ || inputChannels != scratchChannels_) {
    scratchFrames_ = maximumBlock;
    scratchChannels_ = inputChannels;
    inputScratch_.assign(static_cast<size_t>(maximumBlock) * static_cast<size_t>(inputChannels), 0.0f);
  } else {
    std::fill(inputScratch_.begin(), inputScratch_.end(), 0.0f);
  }
  scratchCleared_ = true;
  // Done after the assign above, which may move the storage. process passes these pointers on as
  // they are, so the scratch must not be resized while a processor is active.
  for (int channel = 0; channel < inputChannels; ++channel) {
    inputPointers_[static_cast<size_t>(channel)] = inputScratch_.data() + static_cast<size_t>(channel) * maximumBlock;
  }
  const brindlex_nested_activation activation{sampleRate, 1, maximumBlock, static_cast<uint32_t>(inputChannels),
                                              static_cast<uint32_t>(outputChannels), offline ? 1u : 0u};
  brindlex_nested_clap_processor* processor = nullptr;
  const int32_t status = brindlex_nested_clap_activate(instance_, &activation, &processor);
  lastStatus_.store(status, std::memory_order_relaxed);
  if (status != 0 || processor == nullptr) {
    error_ = "Nested CLAP activation failed.";
    return false;
  }
  activeInputs_ = inputChannels;
  activeOutputs_ = outputChannels;
  activeMaximumBlock_ = maximumBlock;
  // Published last and with release order: a thread that loads a non-null handle with acquire also
  // sees the channel counts, block size and input pointers written before it.
  processor_.store(processor, std::memory_order_release);
  error_.clear();
  return true;
}

// The exchange hands the processor to a single caller, so it is given back once and a repeated
// call merely zeroes the counts again. It does not wait for a block that has already loaded the
// handle, so the caller must keep process from running at the same time.
void CoreClapNestedAdapter::deactivate() {
  brindlex_nested_clap_processor* processor = processor_.exchange(nullptr, std::memory_order_acq_rel);
  if (processor != nullptr) lastStatus_.store(brindlex_nested_clap_deactivate(instance_, processor), std::memory_order_relaxed);
  activeInputs_ = 0;
  activeOutputs_ = 0;
  activeMaximumBlock_ = 0;
}

// real-time
bool CoreClapNestedAdapter::process(juce::AudioBuffer<float>& audio, juce::MidiBuffer& midi, juce::AudioPlayHead* playHead) {
  brindlex_nested_clap_processor* processor = processor_.load(std::memory_order_acquire);
  const int samples = audio.getNumSamples();
  // A refusal here leaves the audio and lastStatus_ as they were, whereas a failure of the core's
  // process call silences the buffer. Blocks shorter than the activated maximum are accepted.
  if (processor == nullptr || samples <= 0 || samples > activeMaximumBlock_ || audio.getNumChannels() < activeOutputs_) return false;

  // Has to be read before the getWritePointer calls below, which drop the buffer's cleared flag.
  const bool bufferCleared = audio.hasBeenCleared();
  bool scratchZero = true;
  for (int channel = 0; channel < activeInputs_; ++channel) {
    float* scratch = inputScratch_.data() + static_cast<size_t>(channel) * static_cast<size_t>(activeMaximumBlock_);
    if (channel < audio.getNumChannels() && !bufferCleared) {
      // The input is copied out because the output pointers refer to the same JUCE buffer, which
      // the core may write while it still needs the input.
      std::memcpy(scratch, audio.getReadPointer(channel), sizeof(float) * static_cast<size_t>(samples));
      scratchZero = false;
    } else if (!scratchCleared_) {
      // Clears the channel's whole stretch, not just this block's samples, because later blocks
      // rely on scratchCleared_ to skip the work. If a 64-sample block cleared only 64 frames, a
      // silent 512-sample block after it would send up to 448 stale ones.
      std::memset(scratch, 0, sizeof(float) * static_cast<size_t>(activeMaximumBlock_));
    }
  }
  // True only when no channel was copied in, which means all active input channels are now zero.
  scratchCleared_ = scratchZero;
  for (int channel = 0; channel < activeOutputs_; ++channel) outputPointers_[static_cast<size_t>(channel)] = audio.getWritePointer(channel);

  // A dense block keeps its first 256 short messages; longer ones (SysEx) are dropped before they
  // take a place, the rest counted, and the audio always runs.
  uint32_t eventCount = 0;
  uint64_t overflow = 0;
  uint64_t longDropped = 0;
  for (const auto metadata : midi) {
    if (metadata.numBytes < 1 || metadata.numBytes > 3) {
      ++longDropped;
      continue;
    }
    if (eventCount == kBlockMidiEventCapacity) {
      ++overflow;
      continue;
    }
    BlockMidiEvent& event = midiEvents_[eventCount++];
    // Positions outside the block move to its nearest edge: in a block of 512 samples, 600 becomes
    // 511 and -3 becomes 0.
    event.offset = std::clamp(metadata.samplePosition, 0, samples - 1);
    event.length = metadata.numBytes;
    // The event slots are reused from block to block, so a two-byte message must not keep the
    // third byte of an older one.
    event.data[0] = event.data[1] = event.data[2] = 0;
    std::memcpy(event.data, metadata.data, static_cast<size_t>(metadata.numBytes));
    event.zero = 0;
  }
  if (overflow > 0) midiOverflow_.fetch_add(overflow, std::memory_order_relaxed);
  if (longDropped > 0) midiLongDropped_.fetch_add(longDropped, std::memory_order_relaxed);

  const BlockTransport transport = blockTransportFromPlayHead(playHead);
  uint8_t blockStatus = 0;
  const int32_t status = brindlex_nested_clap_process(processor, inputPointers_.data(), static_cast<uint32_t>(activeInputs_),
                                                      outputPointers_.data(), static_cast<uint32_t>(activeOutputs_),
                                                      static_cast<uint32_t>(samples), midiEvents_.data(), eventCount, &transport,
                                                      &blockStatus);
  lastStatus_.store(status, std::memory_order_relaxed);
  if (status != 0) {
    // The buffer may still hold the input or a partly written output, so all of it is silenced.
    audio.clear();
    return false;
  }
  // Channels past the active outputs still carry what the host passed in. With 4 channels and 2
  // outputs, channels 2 and 3 are silenced.
  for (int channel = activeOutputs_; channel < audio.getNumChannels(); ++channel) audio.clear(channel, 0, samples);
  return true;
}

// real-time
bool CoreClapNestedAdapter::flushParameters() {
  // Needs an active processor; flushInactive goes through the instance instead and needs no
  // handle.
  brindlex_nested_clap_processor* processor = processor_.load(std::memory_order_acquire);
  if (processor == nullptr) return false;
  const int32_t status = brindlex_nested_clap_flush_parameters(processor);
  lastStatus_.store(status, std::memory_order_relaxed);
  return status == 0;
}

bool CoreClapNestedAdapter::hasParametersWaiting() const { return brindlex_nested_clap_commands_waiting(instance_); }

// real-time
void CoreClapNestedAdapter::reset() {
  brindlex_nested_clap_processor* processor = processor_.load(std::memory_order_acquire);
  if (processor != nullptr) lastStatus_.store(brindlex_nested_clap_reset(processor), std::memory_order_relaxed);
}

// real-time: the rendered block to the hosted instance's outbound capture, which takes one or two
// channels (the first and the last of them) and ignores the call while it has none.
void CoreClapNestedAdapter::publishOutput(const juce::AudioBuffer<float>& audio, int channels) {
  brindlex_nested_clap_processor* processor = processor_.load(std::memory_order_acquire);
  // Limits the request to the channels the buffer has. A count of 6 sends channels 0 and 5; a
  // count of 1 makes both pointers channel 0 and tells the core to take one.
  const int count = std::min(channels, audio.getNumChannels());
  if (processor == nullptr || count < 1 || audio.getNumSamples() < 1) return;
  const float* pair[] = {audio.getReadPointer(0), audio.getReadPointer(count - 1)};
  brindlex_nested_clap_publish_output(processor, pair, count == 1 ? 1 : 2, static_cast<uint32_t>(audio.getNumSamples()));
}

int CoreClapNestedAdapter::latencySamples() const {
  // The core reports an unsigned count; without the cap, a value above 2147483647 would not fit in
  // an int.
  return static_cast<int>(std::min<uint32_t>(brindlex_nested_clap_latency(instance_), 0x7fffffff));
}
uint32_t CoreClapNestedAdapter::tailSamples() const { return brindlex_nested_clap_tail(instance_); }

// ---- parameters --------------------------------------------------------------------------------

bool CoreClapNestedAdapter::pushParameterChange(int position, float value, GesturePhase kind) {
  // The position is the index used by descriptors_, not the parameter's id. Negative values are
  // refused before the cast, which would turn -1 into 4294967295.
  if (sender_ == nullptr || position < 0) return false;
  return brindlex_nested_clap_param_push(sender_, static_cast<uint32_t>(position), value, kind);
}

bool CoreClapNestedAdapter::popParameterEvent(HostedParameterEvent& event) {
  return receiver_ != nullptr && brindlex_nested_clap_param_pop(receiver_, &event);
}

// The core keeps the failure's text, which lastError reads.
bool CoreClapNestedAdapter::flushInactive() { return instance_ != nullptr && brindlex_nested_clap_flush_inactive(instance_) == 0; }

bool CoreClapNestedAdapter::needsMetadataRefresh() const { return brindlex_nested_clap_needs_refresh(instance_); }

bool CoreClapNestedAdapter::refreshMetadata() {
  // Refused while a processor is active, because the queues and the parameter list are about to be
  // replaced.
  if (processor_.load(std::memory_order_acquire) != nullptr) return false;
  uint8_t changed = 0;
  if (brindlex_nested_clap_metadata_changed(instance_, &changed) != 0) return false;
  // True means the list is up to date, so an instance with nothing new also returns true, without
  // setting parametersChanged_.
  if (changed == 0) return true;
  // The old queues are released first because takeQueues overwrites their pointers. If it then
  // fails, the earlier parameter list stays in place and no change is announced.
  releaseQueues();
  if (!takeQueues()) return false;
  rebuildParameterList();
  parametersChanged_ = true;
  return true;
}

// ---- state -------------------------------------------------------------------------------------

NestedPluginSavedState& CoreClapNestedAdapter::captureSavedState(NestedPluginSavedState& record) {
  // Starts from saved_ to carry over the fields the instance is not asked for here, then replaces
  // the blocks. A capture that yields nothing leaves an empty state or identity block;
  // captureFreshState is the variant that reports this as a failure.
  record = saved_;
  record.opaqueState = takeBytes(brindlex_nested_clap_save_state(instance_));
  record.bridgeIdentities = takeBytes(brindlex_nested_clap_save_identities(instance_));
  // An instance without a preset service has no favourites of its own: what the project held stays.
  juce::MemoryBlock favorites = takeBytes(brindlex_nested_clap_save_favorites(instance_));
  if (!favorites.isEmpty()) record.presetFavorites = std::move(favorites);
  // Copied back so that saved_ matches the record just produced; its favourites are what a later
  // capture falls back on.
  saved_.opaqueState = copyOfBlock(record.opaqueState);
  saved_.bridgeIdentities = copyOfBlock(record.bridgeIdentities);
  saved_.presetFavorites = copyOfBlock(record.presetFavorites);
  return record;
}

bool CoreClapNestedAdapter::takeProjectDirty() { return brindlex_nested_clap_take_dirty(instance_); }

NestedPluginSavedState& CoreClapNestedAdapter::refreshSavedBindings(NestedPluginSavedState& record) {
  // Asks the instance for its identities alone, avoiding the full state save that
  // captureSavedState makes. saved_ itself is not changed.
  record = saved_.copyWithoutState();
  record.bridgeIdentities = takeBytes(brindlex_nested_clap_save_identities(instance_));
  return record;
}

ProcessorResult<NestedPluginSavedState> CoreClapNestedAdapter::captureFreshState() {
  brindlex_owned_bytes* state = brindlex_nested_clap_save_state(instance_);
  // Null has to be tested before takeBytes, which would turn it into an empty block. Both captures
  // must succeed before a record is built, and saved_ is not modified, so a failure leaves the
  // adapter's own record as it was.
  if (state == nullptr) return processorFailure("Could not preserve the current sound. Editor mode was not changed.");
  juce::MemoryBlock stateBlock = takeBytes(state);
  brindlex_owned_bytes* identities = brindlex_nested_clap_save_identities(instance_);
  if (identities == nullptr) return processorFailure("Could not preserve control identities. Editor mode was not changed.");
  juce::MemoryBlock identityBlock = takeBytes(identities);
  // Also catches a copy that failed inside takeBytes, which no longer shows as a null handle.
  if (stateBlock.isEmpty() || identityBlock.isEmpty()) {
    return processorFailure("The state capture was empty. Editor mode was not changed.");
  }
  NestedPluginSavedState record = saved_.copyWithoutState();
  record.opaqueState = std::move(stateBlock);
  record.bridgeIdentities = std::move(identityBlock);
  // The plugin made again from this record restores its favourites, so they are the instance's
  // own as they stand now (without a preset service, what the project held).
  juce::MemoryBlock favorites = takeBytes(brindlex_nested_clap_save_favorites(instance_));
  if (!favorites.isEmpty()) record.presetFavorites = std::move(favorites);
  return record;
}

juce::MemoryBlock CoreClapNestedAdapter::auditionSnapshot() { return takeBytes(brindlex_nested_clap_audition_snapshot(instance_)); }

bool CoreClapNestedAdapter::loadState(const juce::MemoryBlock& snapshot) {
  const int32_t status = brindlex_nested_clap_load_state(instance_, dataOf(snapshot), snapshot.getSize());
  // Runs after a refused load too, since a refusal need not mean that the parameter values stayed
  // as they were. The saved state is replaced only on success, so it never becomes a snapshot the
  // plugin rejected.
  rebuildParameterList();
  if (status == 0) saved_.opaqueState = copyOfBlock(snapshot);
  return status == 0;
}

// ---- the plugin's own texts -----------------------------------------------------------------------

bool CoreClapNestedAdapter::parameterText(int position, float normalized, juce::String& text) const {
  if (position < 0) return false;
  std::array<char, 512> buffer{};
  const uint64_t length =
      brindlex_nested_clap_param_text(instance_, static_cast<uint32_t>(position), normalized, buffer.data(), buffer.size());
  // A length of 0 counts as no text and one above 512 as a text that did not fit; that one is
  // refused rather than returned cut short. The caller's text is assigned only on success.
  if (length == 0 || length > buffer.size()) return false;
  text = juce::String::fromUTF8(buffer.data());
  return true;
}

bool CoreClapNestedAdapter::parameterValueForText(int position, const juce::String& text, float& normalized) const {
  double value = 0;
  // The sign test comes first, so a negative position never reaches the cast. normalized keeps its
  // old value on failure.
  if (position < 0 || !brindlex_nested_clap_param_value_for_text(instance_, static_cast<uint32_t>(position), text.toRawUTF8(), &value)) {
    return false;
  }
  normalized = static_cast<float>(value);
  return true;
}

// ---- the editor ----------------------------------------------------------------------------------

namespace {

EditorSize unpackedSize(const brindlex_nested_editor_size& packed) {
  // The low 32 bits give the first number and the high 32 bits the second: 0x0000025800000320
  // unpacks to 800 and 600.
  return EditorSize{static_cast<int32_t>(packed.size & 0xffffffffu), static_cast<int32_t>(packed.size >> 32), packed.resizable != 0};
}

}  // namespace

bool CoreClapNestedAdapter::createEditor(void* parentWindow, double scale, EditorSize& size) {
  brindlex_nested_editor_size opened{};
  if (instance_ == nullptr || brindlex_nested_clap_editor_open(instance_, parentWindow, scale, &opened) != 0) return false;
  // Set only once the core has opened the editor; setEditorVisible and closeEditor act only while
  // it is set.
  editorOpen_ = true;
  size = unpackedSize(opened);
  return true;
}

bool CoreClapNestedAdapter::resizeEditor(int width, int height, EditorSize& size) {
  brindlex_nested_editor_size inForce{};
  // Sizes below 1 are raised to 1 before the cast, which would turn -5 into 4294967291. The caller
  // gets back the size the core reports as in force, which may differ from the one asked for.
  if (instance_ == nullptr ||
      brindlex_nested_clap_editor_resize(instance_, static_cast<uint32_t>(std::max(width, 1)), static_cast<uint32_t>(std::max(height, 1)),
                                         &inForce) != 0) {
    return false;
  }
  size = unpackedSize(inForce);
  return true;
}

void CoreClapNestedAdapter::setEditorVisible(bool visible) {
  if (editorOpen_) (void)brindlex_nested_clap_editor_show(instance_, visible ? 1 : 0);
}

void CoreClapNestedAdapter::closeEditor() {
  if (editorOpen_) (void)brindlex_nested_clap_editor_close(instance_);
  // Lowered whatever the core answers, so each opening is closed at most once and the destructor's
  // call does nothing after an earlier close.
  editorOpen_ = false;
}

bool CoreClapNestedAdapter::sendEditorInput(const juce::String& event) {
  const char* bytes = event.toRawUTF8();
  // The length comes from strlen, so the terminating NUL is not counted. The pointer belongs to
  // event and holds for the duration of this call.
  return brindlex_nested_clap_editor_input(instance_, reinterpret_cast<const uint8_t*>(bytes), std::strlen(bytes));
}

bool CoreClapNestedAdapter::setPrivateEditorMode(bool privateMode) {
  if (instance_ == nullptr) return false;
  if (brindlex_nested_clap_editor_private(instance_, privateMode ? 1u : 0u) != 0) {
    // Keeps the core's reason in error_, which lastError returns when the core has no failure text
    // of its own.
    error_ = readText([&](char* destination, uint64_t capacity) {
      return brindlex_nested_clap_error_text(instance_, destination, capacity);
    });
    return false;
  }
  return true;
}

uint64_t CoreClapNestedAdapter::copyEditorImage(void* destination, uint64_t capacity, int& width, int& height) {
  // Start at zero, so width and height come back as 0 if the core writes no size.
  int32_t imageWidth = 0;
  int32_t imageHeight = 0;
  const uint64_t copied =
      brindlex_nested_clap_editor_image(instance_, static_cast<uint8_t*>(destination), capacity, &imageWidth, &imageHeight);
  width = imageWidth;
  height = imageHeight;
  return copied;
}

bool CoreClapNestedAdapter::sendEditorPointer(int type, double x, double y, int button) {
  // Negative values are refused here because the casts below would make them large unsigned
  // numbers.
  if (type < 0 || button < 0) return false;
  return brindlex_nested_clap_editor_pointer(instance_, static_cast<uint32_t>(type), x, y, static_cast<uint32_t>(button)) == 0;
}

void CoreClapNestedAdapter::setEditorOption(int focused) {
  brindlex_nested_clap_editor_option(instance_, static_cast<uint32_t>(focused));
}

bool CoreClapNestedAdapter::ownsEditorMessage(const EditorMessage& message) {
  if (instance_ == nullptr) return false;
  // The window handle travels as a 64-bit number whatever the pointer width. The message lives on
  // the stack, so it is valid only during the call.
  const brindlex_nested_editor_message raw{static_cast<uint64_t>(reinterpret_cast<uintptr_t>(message.window)), message.message,
                                           message.wordParameter, message.longParameter};
  return brindlex_nested_clap_editor_owns_message(instance_, &raw);
}

// ---- the processor's factory -------------------------------------------------------------------

ProcessorResult<std::unique_ptr<NestedPluginAdapter>> makeNestedAdapter(const NestedPluginSavedState& record,
                                                                        const juce::String& instanceIdentity,
                                                                        std::shared_ptr<const base::MonotonicClock> clock) {
  // Any format other than VST3 is treated as CLAP, where create refuses a record without a bundle
  // path. Neither fresh identities nor rack mode is asked for there, so saved identities are
  // reused and the record's privateEditor decides the editor mode. The clock goes to the VST3
  // adapter alone.
  if (record.format == kNestedFormatVst3) {
    return JuceVst3NestedAdapter::create(record, instanceIdentity, false, {}, false, {}, std::move(clock));
  }
  return CoreClapNestedAdapter::create(record, instanceIdentity, false, false);
}

}  // namespace brindlex::plugin_kinds
