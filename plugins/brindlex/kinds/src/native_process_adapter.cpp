// The out-of-process kind: what each adapter operation does through the owner record and the
// mapping, and the editor view that shows the host's image and sends input back.
#include "brindlex/plugin_kinds/native_process_adapter.hpp"

#include "brindlex/json/value.hpp"
#include "brindlex/plugin_kinds/block_transport.hpp"
#include "brindlex/plugin_host/native_process/host_metadata.hpp"
#include "brindlex/plugin_host/native_process/instrument_state.hpp"
#include "brindlex/plugin_host/native_process/messages.hpp"
#include "brindlex/platform/machine_time.hpp"
#include "brindlex/ui_timing/ui_timing_log.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>

namespace brindlex::plugin_kinds {

namespace np = plugin_host::native_process;

namespace {

constexpr const char* kUnsupportedConfiguration = "Unsupported native worker audio configuration.";
constexpr const char* kInputQueueFull = "Editor input queue full; this gesture was not replayed.";
constexpr const char* kCaptureUnavailable = "Native host is unavailable for a fresh state capture.";
constexpr const char* kCaptureInvalid = "Fresh state capture is invalid. The instrument was not replaced.";
constexpr const char* kOpening = "Opening this instrument\xe2\x80\xa6";
constexpr auto kCaptureWait = std::chrono::seconds(10);
// A DAW asks texts on its main thread, often many at once: a host that does not answer within this
// costs it one short wait, after which it shows the normalized text until the host catches up.
constexpr auto kTextWait = std::chrono::milliseconds(200);
// Added to the machine's clock to give each input its "expires" value: at 10,000 ms an input
// carries 10,750.
constexpr int kInputLifetimeMs = 750;
// Counts UTF-8 bytes, not characters; an event of exactly this size still passes.
constexpr size_t kMaxEventBytes = 1024;

juce::MemoryBlock blockOf(const np::Bytes& bytes) { return {bytes.data(), bytes.size()}; }
// An empty block is answered apart, so no range is built from a data pointer that may be null.
np::Bytes bytesOf(const juce::MemoryBlock& block) {
  const auto* data = static_cast<const std::uint8_t*>(block.getData());
  return block.getSize() == 0 ? np::Bytes() : np::Bytes(data, data + block.getSize());
}

// The machine's milliseconds, which the host, another process, compares "expires" with.
int64_t tickCountMs() { return brindlex::platform::machine_milliseconds(); }

std::string oneLine(const json::Value& value) {
  return json::value_to_json(value, json::kPluginRules, json::KeyOrder::as_stored);
}

json::Value eventObject(std::initializer_list<std::pair<const char*, json::Value>> members) {
  json::Value::Object object;
  for (const auto& [key, value] : members) object.push_back({key, value});
  return json::Value(std::move(object));
}

}  // namespace

// The byte fields are copied, so the record shares no memory with the host's message.
// nativeInstrumentStateOf() is the reverse: a field added to one must be added to the other, or it
// is lost on the way to the host and back.
NestedPluginSavedState savedStateOf(const np::NativeInstrumentState& state) {
  NestedPluginSavedState record;
  record.format = state.format;
  record.bundlePath = juce::String::fromUTF8(state.bundle_path.c_str());
  record.pluginId = juce::String::fromUTF8(state.plugin_id.c_str());
  record.pluginName = juce::String::fromUTF8(state.plugin_name.c_str());
  record.pluginVersion = juce::String::fromUTF8(state.plugin_version.c_str());
  record.opaqueState = blockOf(state.plugin_state);
  record.bridgeIdentities = blockOf(state.bridge_identities);
  record.presetFavorites = blockOf(state.preset_favorites);
  record.privateEditor = state.private_editor;
  return record;
}

np::NativeInstrumentState nativeInstrumentStateOf(const NestedPluginSavedState& record) {
  np::NativeInstrumentState state;
  state.format = record.format;
  state.bundle_path = record.bundlePath.toStdString();
  state.plugin_id = record.pluginId.toStdString();
  state.plugin_name = record.pluginName.toStdString();
  state.plugin_version = record.pluginVersion.toStdString();
  state.plugin_state = bytesOf(record.opaqueState);
  state.bridge_identities = bytesOf(record.bridgeIdentities);
  state.preset_favorites = bytesOf(record.presetFavorites);
  state.private_editor = record.privateEditor;
  return state;
}

// ---- the editor view ----------------------------------------------------------------------------

class NativeProcessAdapter::View final : public juce::Component, private juce::Timer {
 public:
  // An opaque component must paint its whole area, which paint() does with its black fill. The 15
  // Hz timer drives everything else: focus, new images and repaints, so a new image can wait about
  // 67 ms.
  explicit View(NativeProcessAdapter& adapter) : adapter_(adapter) {
    setWantsKeyboardFocus(true);
    setOpaque(true);
    startTimerHz(15);
  }
  // The timer stops first, so no later tick can claim the focus again. Phase 0 is the one phase
  // sendPointer() lets through before an image has arrived, so this last message is sent in either
  // case.
  ~View() override {
    stopTimer();
    adapter_.setFocused(false);
    adapter_.sendPointer(0, 0.0, 0.0, 0);
    image_ = juce::Image();
  }

  void paint(juce::Graphics& g) override {
    static ui_timing::UiTimingLog log("view-paint");
    const ui_timing::UiTimingScope timing(log);
    g.fillAll(juce::Colours::black);
    if (image_.isValid()) {
      g.drawImage(image_, getLocalBounds().toFloat(), juce::RectanglePlacement::stretchToFit);
      return;
    }
    g.setColour(juce::Colours::white);
    // Until the first image arrives the view shows text: the diagnostics if there are any, then
    // the last error, then the opening message.
    juce::String text = adapter_.diagnosticsText();
    if (text.isEmpty()) text = adapter_.lastError();
    if (text.isEmpty()) text = juce::String::fromUTF8(kOpening);
    const auto area = getLocalBounds();
    // The lower bound of zero keeps a view narrower than 32 pixels from giving a negative size.
    const juce::Rectangle<int> inset(16, 16, std::max(0, area.getWidth() - 32), std::max(0, area.getHeight() - 32));
    g.drawFittedText(text, inset, juce::Justification::centred, 8);
  }

  void mouseMove(const juce::MouseEvent& event) override { pointer(2, event); }
  void mouseDrag(const juce::MouseEvent& event) override { pointer(2, event); }
  void mouseDown(const juce::MouseEvent& event) override {
    // Kept in button_ so that the moves and the release that follow carry the same button as the
    // press.
    button_ = event.mods.isRightButtonDown() ? 2 : event.mods.isMiddleButtonDown() ? 1 : 0;
    // An even click count goes out as phase 4 and an odd one as phase 1, so three quick clicks
    // send 1, 4, 1.
    pointer(event.getNumberOfClicks() % 2 == 0 ? 4 : 1, event);
  }
  void mouseUp(const juce::MouseEvent& event) override { pointer(3, event); }
  void mouseWheelMove(const juce::MouseEvent& event, const juce::MouseWheelDetails& wheel) override {
    const auto position = fractions(event);
    // The wheel has no field of its own and travels in the button argument, scaled: a deltaY of
    // 0.1 arrives as 120.
    adapter_.sendPointer(5, position.first, position.second, static_cast<int>(std::lround(wheel.deltaY * 1200.0f)));
  }

  // Returning false for Ctrl and Alt combinations leaves them to the parent components and the
  // DAW. The key table comes before the text branch because Tab, Return, Backspace and Escape have
  // characters below 32, which the text branch refuses.
  bool keyPressed(const juce::KeyPress& key) override {
    const auto modifiers = key.getModifiers();
    if (modifiers.isCtrlDown() || modifiers.isAltDown()) return false;
    if (const int code = virtualKey(key.getKeyCode()); code != 0) {
      // The DAW reports a press only; the plugin gets the key going down and up.
      for (const bool down : {true, false}) {
        adapter_.sendEditorInput(juce::String::fromUTF8(
            oneLine(eventObject({{"kind", "key"}, {"code", code}, {"down", down}})).c_str()));
      }
      return true;
    }
    const juce::juce_wchar character = key.getTextCharacter();
    if (character >= 32) {
      const juce::String text = juce::String::charToString(character);
      return adapter_.sendEditorInput(
          juce::String::fromUTF8(oneLine(eventObject({{"kind", "text"}, {"text", text.toStdString()}})).c_str()));
    }
    return false;
  }

 private:
  // Translates JUCE key codes, whose values differ between platforms, to Windows virtual-key
  // numbers, such as 37 for the left arrow. Zero means the key is not in the table, and
  // keyPressed() then tries it as text.
  static int virtualKey(int keyCode) {
    struct Entry {
      int juceCode;
      int virtualCode;
    };
    const Entry table[] = {
        {juce::KeyPress::backspaceKey, 8}, {juce::KeyPress::tabKey, 9},       {juce::KeyPress::returnKey, 13},
        {juce::KeyPress::escapeKey, 27},   {juce::KeyPress::pageUpKey, 33},   {juce::KeyPress::pageDownKey, 34},
        {juce::KeyPress::endKey, 35},      {juce::KeyPress::homeKey, 36},     {juce::KeyPress::leftKey, 37},
        {juce::KeyPress::upKey, 38},       {juce::KeyPress::rightKey, 39},    {juce::KeyPress::downKey, 40},
        {juce::KeyPress::deleteKey, 46},
    };
    for (const auto& entry : table) {
      if (entry.juceCode == keyCode) return entry.virtualCode;
    }
    return 0;
  }

  // Gives the position as a share of the distance to the last pixel, which does not depend on the
  // view's scale: x 400 in a view 801 wide is 400 / 800 = 0.5. The divisor is at least 1 for a
  // view without extent, and the clamp holds a drag that leaves the view at its edge.
  std::pair<double, double> fractions(const juce::MouseEvent& event) const {
    const double x = static_cast<double>(event.position.x) / std::max(getWidth() - 1, 1);
    const double y = static_cast<double>(event.position.y) / std::max(getHeight() - 1, 1);
    return {std::clamp(x, 0.0, 1.0), std::clamp(y, 0.0, 1.0)};
  }
  void pointer(int phase, const juce::MouseEvent& event) {
    const auto position = fractions(event);
    adapter_.sendPointer(phase, position.first, position.second, button_);
  }

  void timerCallback() override {
    static ui_timing::UiTimingLog log("view-timer");
    const ui_timing::UiTimingScope timing(log);
    // Focus counts only while the view is showing and this process is in front. Within that, focus
    // anywhere in the top-level window is enough, since the DAW may keep it on a component around
    // the view.
    bool focused = false;
    if (isShowing() && juce::Process::isForegroundProcess()) {
      const juce::Component* top = getTopLevelComponent();
      const juce::ComponentPeer* peer = getPeer();
      focused = hasKeyboardFocus(true) || (top != nullptr && top->hasKeyboardFocus(true)) ||
                (peer != nullptr && peer->isFocused());
    }
    adapter_.setFocused(focused);
    // Besides filling image_, this may note a new editor size, which the next pollHostRequests()
    // passes on.
    adapter_.copyHostImage(image_);
    repaint();
  }

  NativeProcessAdapter& adapter_;
  juce::Image image_;
  int button_ = 0;
};

// ---- creation and teardown ----------------------------------------------------------------------

NativeProcessAdapter::NativeProcessAdapter(std::shared_ptr<np::HostOwner> owner, const NestedPluginSavedState& record)
    : owner_(std::move(owner)), mapping_(owner_->mapping()), saved_(record) {}

// Everything that can fail without a host is done first: a state that is too large or a host that
// is not installed ends here before a process is started. When the supervisor does not start, the
// local adapter is destroyed on return, and its destructor closes the owner.
ProcessorResult<std::unique_ptr<NativeProcessAdapter>> NativeProcessAdapter::create(const NestedPluginSavedState& record,
                                                                                    const juce::String& outerIdentity,
                                                                                    bool fork,
                                                                                    std::shared_ptr<const base::MonotonicClock> clock) {
  auto state = np::native_state_to_var(nativeInstrumentStateOf(record));
  if (!state) return processorFailure(juce::String::fromUTF8(std::string(np::kSnapshotTooLarge).c_str()));
  auto executable = np::installed_native_host();
  if (!executable) {
    return processorFailure(juce::String::fromUTF8(executable.error().text().c_str()));
  }
  auto owner = np::HostOwner::create(std::move(clock));
  if (!owner) {
    return processorFailure(juce::String::fromUTF8(owner.error().text().c_str()));
  }
  // The load command is queued before the supervisor starts, so it is already waiting when the
  // host comes up.
  std::unique_ptr<NativeProcessAdapter> adapter(new NativeProcessAdapter(*owner, record));
  (void)adapter->queue(np::load_command(std::move(*state), outerIdentity.toStdString(), fork));
  if (!np::start_host_supervisor(*owner, *executable)) {
    return processorFailure(juce::String::fromUTF8(std::string(np::kHostNotStarted).c_str()));
  }
  return adapter;
}

// Wraps an owner that the caller has set up. Unlike create(), it queues no load command and starts
// no supervisor.
std::unique_ptr<NativeProcessAdapter> NativeProcessAdapter::attach(std::shared_ptr<np::HostOwner> owner,
                                                                   const NestedPluginSavedState& record) {
  return std::unique_ptr<NativeProcessAdapter>(new NativeProcessAdapter(std::move(owner), record));
}

NativeProcessAdapter::~NativeProcessAdapter() {
  // The view goes first because its destructor still calls setFocused() and sendPointer() on this
  // adapter, and both queue through owner_. The owner is closed last, after the final commands.
  view_.reset();
  (void)queue(np::view_command(false));
  active_.store(false);
  owner_->close_and_end_host(np::HostSupervisor::kEndWait);
}

bool NativeProcessAdapter::queue(json::Value command) { return owner_->queue_command(std::move(command)); }

// ---- audio --------------------------------------------------------------------------------------

bool NativeProcessAdapter::activate(double sampleRate, int maximumBlock, int inputChannels, int outputChannels, bool offline) {
  // Zero inputs are allowed but at least one output is needed. Writing the rate test as
  // !(sampleRate > 0) also refuses NaN, which sampleRate <= 0 would let through.
  if (maximumBlock < 1 || maximumBlock > static_cast<int>(np::kMaxFrames) || inputChannels < 0 ||
      inputChannels > static_cast<int>(np::kMaxChannels) || outputChannels < 1 ||
      outputChannels > static_cast<int>(np::kMaxChannels) || !(sampleRate > 0)) {
    lastError_ = kUnsupportedConfiguration;
    ready_.store(false);
    return false;
  }
  inputs_ = inputChannels;
  outputs_ = outputChannels;
  blockReader_ = {};
  // The window is twice the block: a maximum of 512 samples gives 1024. The atomic copy in
  // delayWindow_ lets latencySamples() read the value without touching blockReader_, which
  // process() uses.
  blockReader_.delay_window = static_cast<uint32_t>(2 * maximumBlock);
  delayWindow_.store(blockReader_.delay_window);
  const bool queued = queue(np::activate_command(sampleRate, maximumBlock, inputChannels, outputChannels, offline));
  // Set last, after the channel counts and the reader, because process() loads active_ with
  // acquire and must find those in place once it reads true.
  active_.store(queued);
  return queued;
}

void NativeProcessAdapter::deactivate() {
  // Cleared before the host is told, so that process() turns to silence first.
  active_.store(false);
  mapping_.set_processing_enabled(false);
  (void)queue(np::deactivate_command());
}

bool NativeProcessAdapter::canProcess() const {
  // An active adapter needs a running host with processing enabled. An inactive one needs only a
  // loaded plugin, since nothing has asked the host to run yet.
  if (!isReady()) return false;
  const np::HostState state = mapping_.host_state();
  if (active_.load(std::memory_order_acquire)) return state == np::HostState::running && mapping_.processing_enabled();
  return state == np::HostState::loaded;
}

// real-time
bool NativeProcessAdapter::process(juce::AudioBuffer<float>& audio, juce::MidiBuffer& midi, juce::AudioPlayHead* playHead) {
  const int frames = audio.getNumSamples();
  const int channelCount = std::min(audio.getNumChannels(), static_cast<int>(np::kMaxChannels));
  // A host that is not running yields silence and still returns true, so the DAW sees a quiet
  // plugin and not a failed one. The same path takes blocks longer than the mapping holds and
  // buffers with fewer channels than the outputs agreed in activate().
  if (!active_.load(std::memory_order_acquire) || mapping_.host_state() != np::HostState::running ||
      !mapping_.processing_enabled() || frames > static_cast<int>(np::kMaxFrames) || channelCount < outputs_) {
    audio.clear();
    midi.clear();
    return true;
  }
  float* const* writable = audio.getArrayOfWritePointers();  // marks the block as not cleared
  for (int channel = 0; channel < channelCount; ++channel) channels_[static_cast<size_t>(channel)] = writable[channel];
  uint32_t events = 0;
  for (const auto event : midi) {
    // Once midi_ is full, the remaining events of the block are dropped; the array is never grown
    // here, as that would allocate on the audio thread.
    if (events == midi_.size()) break;
    // Longer messages (system-exclusive) do not travel; the next short one takes the place.
    if (event.numBytes < 0 || event.numBytes > 3) continue;
    BlockMidiEvent& entry = midi_[events++];
    entry = BlockMidiEvent{event.samplePosition, event.numBytes, {0, 0, 0}, 0};
    std::copy_n(event.data, event.numBytes, entry.data);
  }
  // Without a play head, or when it has no position, the host gets a zeroed transport and sample
  // time 0.
  BlockTransport transport{};
  std::int64_t timeSamples = 0;
  if (playHead != nullptr) {
    if (const auto position = playHead->getPosition()) {
      transport = blockTransportFromPosition(*position);
      timeSamples = position->getTimeInSamples().orFallback(0);
    }
  }
  // The same channel pointers serve as source and destination, so the DAW's input is overwritten
  // in place. Output comes back later by the delay window, which latencySamples() reports.
  np::submit_and_read_back(mapping_, blockReader_, std::span<float* const>(channels_.data(), static_cast<size_t>(channelCount)),
                           static_cast<uint32_t>(frames), static_cast<uint32_t>(inputs_), static_cast<uint32_t>(outputs_),
                           std::span<const BlockMidiEvent>(midi_.data(), events), transport, timeSamples);
  midi.clear();
  return true;
}

void NativeProcessAdapter::reset() { mapping_.step_reset_generation(); }

int NativeProcessAdapter::latencySamples() const {
  // The DAW must compensate for the plugin's own latency and the transport's delay together: 64
  // samples from the plugin and blocks of 512 give 64 + 1024 = 1088.
  return mapping_.latency() + static_cast<int>(delayWindow_.load(std::memory_order_acquire));
}

// A negative tail counts as none; cast directly it would become a huge unsigned number.
uint32_t NativeProcessAdapter::tailSamples() const { return static_cast<uint32_t>(std::max(mapping_.tail(), 0)); }

// ---- parameters ---------------------------------------------------------------------------------

// real-time
bool NativeProcessAdapter::pushParameterChange(int position, float value, GesturePhase kind) {
  // A position means something only within one parameter layout. The epoch taken over by the last
  // poll must therefore equal the one in the mapping; while the host has moved on and the poll has
  // not caught up, changes are refused. Zero means no metadata has been adopted yet.
  const int32_t epoch = parameterEpoch_.load(std::memory_order_acquire);
  if (epoch == 0 || static_cast<uint32_t>(epoch) != mapping_.parameter_epoch() || position < 0) return false;
  return np::parameter_queue_push(mapping_.queue_a(), static_cast<size_t>(position), value,
                                  kind, static_cast<uint32_t>(epoch));
}

// Applies the same epoch test as pushParameterChange(), so an event is not matched to a parameter
// of another layout. The caller's event is untouched when false comes back.
bool NativeProcessAdapter::popParameterEvent(HostedParameterEvent& event) {
  const int32_t epoch = parameterEpoch_.load(std::memory_order_acquire);
  if (epoch == 0 || static_cast<uint32_t>(epoch) != mapping_.parameter_epoch()) return false;
  auto change = np::parameter_queue_pop(mapping_.queue_b(), eventReader_, static_cast<uint32_t>(epoch));
  if (!change) return false;
  event = *change;
  return true;
}

// The layout is kept twice. parameters_ lets the adapter answer before the host does and is
// replaced by each accepted metadata, while restoredLayout_ stays as the reference that
// pollHostRequests() holds the first metadata against, so this call must come before that.
void NativeProcessAdapter::restoreLayout(const std::vector<NestedParameterDescriptor>& layout) {
  restoredLayout_ = layout;
  parameters_ = layout;
  shownTexts_.clear();
}

bool NativeProcessAdapter::parameterText(int position, float normalized, juce::String& text) const {
  // Other threads are turned away because the call may wait for the host and shownTexts_ has no
  // lock.
  if (position < 0 || static_cast<size_t>(position) >= parameters_.size() ||
      !juce::MessageManager::existsAndIsCurrentThread()) {
    return false;
  }
  shownTexts_.resize(parameters_.size());
  ShownText& shown = shownTexts_[static_cast<size_t>(position)];
  // One text is remembered for each parameter, under the exact value asked. Asking for 0.5 twice
  // costs one question to the host; 0.5, 0.6, 0.5 costs three. An unanswered question is not
  // remembered, so the next call asks again.
  if (shown.known && shown.value == normalized) {
    text = shown.text;
    return true;
  }
  const auto answer = owner_->parameter_text(parameters_[static_cast<size_t>(position)].id, normalized, kTextWait);
  if (!answer) return false;
  shown = {true, normalized, juce::String::fromUTF8(answer->c_str())};
  text = shown.text;
  return true;
}

bool NativeProcessAdapter::parameterValueForText(int position, const juce::String& text, float& normalized) const {
  if (position < 0 || static_cast<size_t>(position) >= parameters_.size() ||
      !juce::MessageManager::existsAndIsCurrentThread()) {
    return false;
  }
  const auto answer =
      owner_->parameter_value(parameters_[static_cast<size_t>(position)].id, text.toStdString(), kTextWait);
  // On a timeout or refusal normalized keeps the caller's value.
  if (!answer) return false;
  normalized = static_cast<float>(*answer);
  return true;
}

// ---- the poll -----------------------------------------------------------------------------------

bool NativeProcessAdapter::pollHostRequests(HostRequests& requests) {
  static ui_timing::UiTimingLog log("native-owner-service");
  const ui_timing::UiTimingScope timing(log);
  requests = HostRequests{};
  // copyHostImage() leaves the size here, and it is handed out once. This comes before the
  // metadata, so a resize is reported even when that turns out to be unreadable.
  if (resizePending_) {
    resizePending_ = false;
    requests.resize = 1;
    requests.width = static_cast<uint32_t>(editorWidth_);
    requests.height = static_cast<uint32_t>(editorHeight_);
  }
  std::optional<json::Value> metadata = owner_->take_metadata();
  diagnostics_ = juce::String::fromUTF8(owner_->health_text().c_str());
  // The take must stand on the left of the ||. With the operands swapped, a projectDirty_ that is
  // already true would skip the call and leave the owner's mark to be found later.
  projectDirty_ = owner_->take_project_dirty() || projectDirty_;
  // An error does not end the poll: metadata that came with it is still read below, but ready_
  // stays false.
  if (const std::string error = owner_->error_text(); !error.empty()) {
    lastError_ = juce::String::fromUTF8(error.c_str());
    ready_.store(false);
  }
  // Having nothing new is the ordinary case and counts as success.
  if (!metadata) return true;

  auto read = np::read_host_metadata(*metadata);
  if (!read) {
    lastError_ = juce::String::fromUTF8(read.error().text().c_str());
    ready_.store(false);
    return false;
  }
  std::vector<np::ParameterInfo> restored;
  for (const auto& descriptor : restoredLayout_) {
    restored.push_back({descriptor.id, descriptor.defaultValue, descriptor.value, descriptor.stepCount,
                        descriptor.name.toStdString(), descriptor.label.toStdString()});
  }
  std::vector<np::ParameterInfo> current;
  for (const auto& descriptor : parameters_) {
    current.push_back({descriptor.id, descriptor.defaultValue, descriptor.value, descriptor.stepCount,
                       descriptor.name.toStdString(), descriptor.label.toStdString()});
  }
  // Only the first metadata is held against the restored layout, since automation saved with the
  // project refers to it. Later layouts may differ and are reported through parametersChanged.
  if (!metadataReceived_) {
    if (auto refusal = np::restored_layout_refusal(restored, read->parameters)) {
      lastError_ = juce::String::fromUTF8(refusal->c_str());
      ready_.store(false);
      owner_->close();  // the supervisor ends the host; the saved record stays as it was
      return false;
    }
  }
  NestedPluginSavedState decoded = savedStateOf(read->state);
  // The last saved plugin state is carried over whatever the metadata holds, so that after
  // construction only captureFreshState() replaces those bytes. The copy has to be made before
  // saved_ is overwritten on the next line.
  decoded.opaqueState = copyOfBlock(saved_.opaqueState);
  saved_ = std::move(decoded);
  pluginIdentity_ = juce::String::fromUTF8(read->canonical.c_str());
  instanceIdentity_ = juce::String::fromUTF8(read->source.c_str());
  const bool changed = np::parameter_layout_changed(current, read->parameters);
  parameters_.clear();
  // Texts are kept by position, and a position may now belong to another parameter.
  shownTexts_.clear();
  for (const auto& parameter : read->parameters) {
    parameters_.push_back({parameter.id, static_cast<float>(parameter.default_value), static_cast<float>(parameter.value),
                           static_cast<int32_t>(parameter.steps), juce::String::fromUTF8(parameter.name.c_str()),
                           juce::String::fromUTF8(parameter.unit.c_str())});
  }
  requests.parametersChanged = changed ? 1 : 0;
  // Published after parameters_ is rebuilt; from here on pushParameterChange() and
  // popParameterEvent() accept the new layout.
  parameterEpoch_.store(read->epoch, std::memory_order_release);
  projectDirty_ = true;
  metadataReceived_ = true;
  // lastError_ is not cleared by good metadata, so an earlier error keeps the adapter from
  // becoming ready.
  ready_.store(lastError_.isEmpty());
  return true;
}

// ---- state --------------------------------------------------------------------------------------

ProcessorResult<NestedPluginSavedState> NativeProcessAdapter::captureFreshState() {
  // Blocks the caller for up to ten seconds. A command that was not queued, a capture that did not
  // finish, an error from the host and a state that cannot be decoded each return before saved_ is
  // assigned, so the previous record survives a failed capture.
  const auto outcome = owner_->capture(std::chrono::duration_cast<std::chrono::milliseconds>(kCaptureWait));
  if (!outcome.queued) return processorFailure(kCaptureUnavailable);
  if (!outcome.captured) {
    return processorFailure("Fresh state capture did not finish (" + juce::String::fromUTF8(outcome.stage.c_str()) +
                            "). The instrument was not replaced.");
  }
  if (const auto failure = np::text_member(*outcome.captured, "error"); !failure.empty()) {
    return processorFailure(juce::String::fromUTF8(std::string(failure).c_str()));
  }
  const json::Value* state = outcome.captured->find("state");
  const auto decoded = state != nullptr ? np::native_state_from_var(*state) : std::nullopt;
  if (!decoded) return processorFailure(kCaptureInvalid);
  saved_ = savedStateOf(*decoded);
  return saved_;
}

// Always fills the record: when no fresh state can be had it falls back to the last one held. The
// reason goes to diagnostics_, where the next poll replaces it with the owner's health text.
NestedPluginSavedState& NativeProcessAdapter::captureSavedState(NestedPluginSavedState& record) {
  auto captured = captureFreshState();
  if (captured) return record = std::move(*captured);
  diagnostics_ = captured.error().message;
  return record = saved_;
}

NestedPluginSavedState& NativeProcessAdapter::refreshSavedBindings(NestedPluginSavedState& record) {
  // Uses what is already held, without asking the host, so it costs no wait.
  return record = saved_.copyWithoutState();
}

// ---- the editor ---------------------------------------------------------------------------------

bool NativeProcessAdapter::createEditor(void*, double, EditorSize& size) {
  // The view is made once and reused by later calls, while the show command is queued on each
  // call. Its size is that of the last image from the host, or the initial one before any image.
  if (view_ == nullptr) {
    view_ = std::make_unique<View>(*this);
    view_->setSize(editorWidth_, editorHeight_);
  }
  size = {editorWidth_, editorHeight_, false};
  (void)queue(np::view_command(true));
  return true;
}

// The requested size is ignored: the host's image sets the editor's size, and the caller is told
// the current one.
bool NativeProcessAdapter::resizeEditor(int, int, EditorSize& size) {
  size = {editorWidth_, editorHeight_, false};
  return true;
}

void NativeProcessAdapter::setEditorVisible(bool visible) { (void)queue(np::view_command(visible)); }

void NativeProcessAdapter::closeEditor() {
  // Destroying the view queues the loss of focus and the final pointer message, so they go ahead
  // of the hide command.
  view_.reset();
  (void)queue(np::view_command(false));
}

juce::Component* NativeProcessAdapter::editorComponent() { return view_.get(); }

bool NativeProcessAdapter::sendEditorInput(const juce::String& event) {
  const std::string text = event.toStdString();
  // With no image read yet there is nothing the user could have aimed at, so the input is refused.
  // Later input carries the geometry generation of the last image read, tying it to the layout the
  // user saw.
  if (imageReader_.last_sequence == 0 || text.size() > kMaxEventBytes) return false;
  return queue(np::event_command(text, static_cast<int64_t>(imageReader_.geometry_generation),
                                 tickCountMs() + kInputLifetimeMs));
}

void NativeProcessAdapter::sendPointer(int phase, double x, double y, int button) {
  if (phase != 0 && imageReader_.last_sequence == 0) return;
  np::PointerInput input;
  input.phase = phase;
  input.x = x;
  input.y = y;
  input.button = button;
  input.geometry = static_cast<int64_t>(imageReader_.geometry_generation);
  input.expires = tickCountMs() + kInputLifetimeMs;
  // A refused phase 0 is not reported, because it is no gesture of the user that could be lost.
  if (!queue(np::input_command(input)) && phase != 0) diagnostics_ = kInputQueueFull;
}

void NativeProcessAdapter::setFocused(bool focused) { (void)queue(np::focus_command(focused)); }

bool NativeProcessAdapter::copyHostImage(juce::Image& image) {
  static ui_timing::UiTimingLog log("image-copy");
  const ui_timing::UiTimingScope timing(log);
  const int shown = np::read_images(mapping_, imageReader_, [&](uint32_t width, uint32_t height, std::span<const uint8_t> pixels) {
    const int w = static_cast<int>(width);
    const int h = static_cast<int>(height);
    // The image is allocated anew only when the size changes. It starts uncleared, as the loops
    // below write every pixel.
    if (!image.isValid() || image.getWidth() != w || image.getHeight() != h) image = juce::Image(juce::Image::ARGB, w, h, false);
    const juce::Image::BitmapData bitmap(image, juce::Image::BitmapData::writeOnly);
    for (int row = 0; row < h; ++row) {
      // The rows follow each other without padding, four bytes to a pixel: in an image 100 wide,
      // row 2 starts at byte 800. Widening to size_t first keeps the product from overflowing.
      const uint8_t* source = pixels.data() + static_cast<size_t>(row) * width * 4;
      for (int column = 0; column < w; ++column, source += 4) {
        // Red, green, blue and a byte that is ignored: shown fully opaque.
        reinterpret_cast<juce::PixelARGB*>(bitmap.getPixelPointer(column, row))->setARGB(255, source[0], source[1], source[2]);
      }
    }
    if (w != editorWidth_ || h != editorHeight_) {
      editorWidth_ = w;
      editorHeight_ = h;
      resizePending_ = true;
    }
  });
  return shown > 0;
}

}  // namespace brindlex::plugin_kinds
