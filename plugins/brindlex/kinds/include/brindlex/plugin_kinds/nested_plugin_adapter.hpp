#pragma once
// The one interface through which a hosted plugin is held and driven: the processor's nested
// plugin, each rack insert, and the plugin that brindlex-native-host runs out of process.

#include <juce_audio_processors/juce_audio_processors.h>

#include "brindlex/c_abi/parameter_records.h"
#include "brindlex/plugin_kinds/processor_result.hpp"

#include <cstdint>
#include <vector>

namespace brindlex::plugin_kinds {

// A deep copy of a block. JUCE's copy assignment passes memcpy a null pointer when the block is
// empty (and a conditional expression with a const operand picks it over the move), so copies of
// blocks that may be empty are made with this and moved in.
juce::MemoryBlock copyOfBlock(const juce::MemoryBlock& block);

// Everything needed to recreate a hosted plugin. A value: copies are deep and independent.
struct NestedPluginSavedState {
  uint32_t format = 0;  // 0 CLAP, 1 VST3
  juce::String bundlePath;
  juce::String pluginId;  // empty = any
  juce::String pluginName;
  juce::String pluginVersion;
  juce::MemoryBlock opaqueState;
  juce::MemoryBlock bridgeIdentities;
  juce::MemoryBlock presetFavorites;
  bool privateEditor = false;

  NestedPluginSavedState() = default;
  // Copies go field by field because JUCE copies an empty block through a null pointer.
  NestedPluginSavedState(const NestedPluginSavedState& other);
  NestedPluginSavedState& operator=(const NestedPluginSavedState& other);
  NestedPluginSavedState(NestedPluginSavedState&&) noexcept = default;
  NestedPluginSavedState& operator=(NestedPluginSavedState&&) noexcept = default;
  ~NestedPluginSavedState() = default;

  // Every field but the opaque state, which stays empty.
  NestedPluginSavedState copyWithoutState() const;
};

inline constexpr uint32_t kNestedFormatClap = 0;
inline constexpr uint32_t kNestedFormatVst3 = 1;

struct NestedParameterDescriptor {
  uint32_t id = 0;
  float defaultValue = 0;
  float value = 0;
  int32_t stepCount = 0;  // 0 continuous, else discrete values - 1
  juce::String name;
  juce::String label;
};

inline constexpr size_t kNestedParameterLimit = 16384;

struct EditorSize {
  int32_t width = 0;
  int32_t height = 0;
  bool resizable = false;
};

struct HostRequests {
  uint8_t resize = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint8_t show = 0;
  uint8_t hide = 0;
  uint8_t closed = 0;
  uint8_t destroyed = 0;
  uint8_t bridgeReady = 0;
  uint8_t parametersChanged = 0;

  // Whether any of them is for the plugin's editor window.
  bool asksTheEditor() const noexcept { return resize != 0 || show != 0 || hide != 0 || closed != 0 || destroyed != 0; }
};

// A window message of the private editor. The Windows form is MSG; here it carries the same
// information for the Linux windowing the editor uses.
struct EditorMessage {
  void* window = nullptr;
  uint32_t message = 0;
  uint64_t wordParameter = 0;
  int64_t longParameter = 0;
};

struct PrivateEditorGeometry {
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
};

// ---- roles --------------------------------------------------------------------------------------
// A kind of hosted plugin implements the roles it has and offers each through the adapter's
// accessor below; an accessor that answers null means the kind has no such role. The optional
// operations of a role have the answers a kind gives when it does not provide them.

// Activation and the block: what the processor's audio path drives.
class NestedAudioRole {
 public:
  virtual ~NestedAudioRole() = default;
  virtual bool activate(double sampleRate, int maximumBlock, int inputChannels, int outputChannels, bool offline) = 0;
  virtual void deactivate() = 0;
  // real-time
  virtual bool canProcess() const;
  // real-time
  virtual bool process(juce::AudioBuffer<float>& audio, juce::MidiBuffer& midi, juce::AudioPlayHead* playHead) = 0;
  // real-time: the host's parameter flush while active, between blocks: what waits (values the
  // DAW set, daemon commands) reaches the plugin now.
  virtual bool flushParameters();
  // Message thread, while active: something waits for the plugin that only a block or
  // flushParameters hands it (a daemon command, a value set on this thread).
  virtual bool hasParametersWaiting() const;
  // real-time
  virtual void reset() = 0;
  // real-time
  virtual void publishOutput(const juce::AudioBuffer<float>& audio, int channels);
  virtual int latencySamples() const = 0;
  virtual uint32_t tailSamples() const = 0;
};

// The hosted plugin's parameters and their events in both directions.
class NestedParameterRole {
 public:
  virtual ~NestedParameterRole() = default;
  virtual const std::vector<NestedParameterDescriptor>& parameters() const = 0;
  // Parameter events in both directions are the one record and phase every room passes on
  // (c_abi/parameter_records.h): the CLAP kind hands them through its C interface as they are.
  virtual bool pushParameterChange(int position, float value, GesturePhase kind) = 0;
  virtual bool popParameterEvent(HostedParameterEvent& event) = 0;
  // Message thread, while the plugin does not process: the changes pushed since reach the plugin
  // now. False when the plugin could not take them.
  virtual bool flushInactive();
  virtual bool needsMetadataRefresh() const;
  virtual bool refreshMetadata();
  // The plugin's own text for the parameter at a normalized value, and the normalized value it
  // reads from a text (message thread); false where the kind cannot ask its plugin.
  virtual bool parameterText(int position, float normalized, juce::String& text) const;
  virtual bool parameterValueForText(int position, const juce::String& text, float& normalized) const;
  // The layout the plugin had before it was made again (saved with the project, or held by the
  // plugin it replaces), for a kind that learns its own layout only later; others ignore it.
  virtual void restoreLayout(const std::vector<NestedParameterDescriptor>& layout);
};

// The hosted plugin's own state beyond its saved record: fresh captures, snapshots, loads.
class NestedStateRole {
 public:
  virtual ~NestedStateRole() = default;
  // The plugin as it sounds now, with its bridge identities, or why it cannot be captured.
  virtual ProcessorResult<NestedPluginSavedState> captureFreshState() = 0;
  virtual bool takeProjectDirty() = 0;
  virtual juce::MemoryBlock auditionSnapshot();
  virtual juce::String auditionIdentity() const;
  virtual bool loadState(const juce::MemoryBlock& snapshot);
};

// The hosted plugin's editor, embedded or private (mirrored).
class NestedEditorRole {
 public:
  virtual ~NestedEditorRole() = default;
  virtual bool createEditor(void* parentWindow, double scale, EditorSize& size) = 0;
  virtual bool resizeEditor(int width, int height, EditorSize& size) = 0;
  virtual void setEditorVisible(bool visible) = 0;
  virtual void closeEditor() = 0;
  virtual juce::Component* editorComponent() = 0;
  virtual bool sendEditorInput(const juce::String& event) = 0;
  virtual bool usesPrivateEditor() const;
  virtual bool setPrivateEditorMode(bool privateMode);
  virtual bool supportsPrivateEditor() const;
  virtual bool privateEditorReady(PrivateEditorGeometry& geometry);
  virtual uint64_t copyEditorImage(void* destination, uint64_t capacity, int& width, int& height);
  virtual bool sendEditorPointer(int type, double x, double y, int button);
  virtual void setEditorOption(int focused);
  virtual bool ownsEditorMessage(const EditorMessage& message);
  // The next window message the adapter prepared from mirrored input, with its target window, for
  // the native host to deliver; false when none.
  virtual bool takeEditorMessage(EditorMessage& message);
  virtual void* mirrorHandle() const;
  virtual void syncEditorBounds(int value);
};

// Presets chosen for the hosted plugin and applied when it allows.
class NestedPresetRole {
 public:
  virtual ~NestedPresetRole() = default;
  virtual bool hasPendingPreset() const = 0;
  virtual bool presetNeedsDeactivation() const = 0;
  virtual bool applyPendingPreset() = 0;
};

// ---- the adapter ---------------------------------------------------------------------------------

class NestedPluginAdapter {
 public:
  NestedPluginAdapter() = default;
  NestedPluginAdapter(const NestedPluginAdapter&) = delete;
  NestedPluginAdapter& operator=(const NestedPluginAdapter&) = delete;
  virtual ~NestedPluginAdapter() = default;

  virtual int kind() const = 0;
  virtual bool isReady() const;
  // The hosted plugin's own identity (the same for every instance of that plugin), and the identity
  // of this hosted instance (one per instance, kept with the project). Every kind keeps this meaning.
  // A kind with a hosted bridge takes the instance identity from what the bridge calls its plugin
  // identity (the hosted instance's 32 hex digits); the bridge's instance identity is Brindlex's own.
  virtual juce::String pluginIdentity() const = 0;
  virtual juce::String instanceIdentity() const = 0;
  virtual juce::String lastError() const = 0;
  virtual juce::String diagnosticsText() const;
  // What the plugin asked of its host since the last poll (main thread).
  virtual bool pollHostRequests(HostRequests& requests) = 0;
  // A fault of the plugin that the last poll found and that stopped nothing else, told once for
  // the host's log, then forgotten; empty when there is none (main thread).
  virtual juce::String takeNotice();

  // The record that recreates the plugin: as it was made, captured now, and its bindings only
  // (every field but the plugin's own state, which is costly to capture).
  virtual const NestedPluginSavedState& savedState() const = 0;
  virtual NestedPluginSavedState& captureSavedState(NestedPluginSavedState& record) = 0;
  virtual NestedPluginSavedState& refreshSavedBindings(NestedPluginSavedState& record);

  virtual NestedAudioRole* audio();
  virtual NestedParameterRole* parameterRole();
  virtual NestedStateRole* stateRole();
  virtual NestedEditorRole* editor();
  virtual NestedPresetRole* presets();
};

}  // namespace brindlex::plugin_kinds
