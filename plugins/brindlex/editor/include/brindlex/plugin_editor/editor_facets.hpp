#pragma once
// The narrow doors through which Brindlex's editor reaches its processor, one for each concern the
// window shows: the output controls, the status lines, the window's own ties, the hosted plugin and
// its editor, the rack of effects, the editor mode, sharing and the private audition. The
// processor's parts implement them and its createEditor hands them over together as EditorFacets;
// the editor knows nothing else of the processor. Every call is the message thread's.

#include "brindlex/base/monotonic_clock.hpp"
#include "brindlex/plugin_kinds/nested_plugin_adapter.hpp"
#include "brindlex/plugin_kinds/processor_result.hpp"

#include <juce_audio_processors/juce_audio_processors.h>

#include <cstdint>
#include <functional>
#include <optional>

namespace brindlex::plugin_editor {

using plugin_kinds::EditorSize;
using plugin_kinds::HostRequests;
using plugin_kinds::NestedEditorRole;
using plugin_kinds::NestedPluginAdapter;
using plugin_kinds::ProcessorResult;

// The gain, dry and wet controls and the hear-locally switch.
class OutputFacet {
 public:
  virtual ~OutputFacet() = default;
  // The tree that holds "gain", "dry" and "wet", for the sliders' attachments.
  virtual juce::AudioProcessorValueTreeState& parameterTree() noexcept = 0;
  // A drag of one of the controls begins and ends: its changes are the editor's, not automation.
  virtual void raisePendingNotice() noexcept = 0;
  virtual uint32_t consumePendingNotice() noexcept = 0;
  virtual bool isHearingLocally() const noexcept = 0;
  virtual void toggleHearLocally() noexcept = 0;
};

// What the bridge and project-state lines say.
class StatusFacet {
 public:
  virtual ~StatusFacet() = default;
  // The daemon link's status code.
  virtual uint32_t bridgeStatus() const = 0;
  // Empty while a daemon answers; else that brindlex-daemon is not running and where it is installed.
  virtual juce::String bridgeHint() const = 0;
  // The outcome of the last restore of a project state, as the line shows it.
  virtual juce::String checkProjectStateSchema() const = 0;
};

// The window's own ties to its processor: the clock it measures its opening on, where that
// measure is kept, and the native window the REAPER import binds to.
class WindowFacet {
 public:
  virtual ~WindowFacet() = default;
  virtual const base::MonotonicClock& clock() const noexcept = 0;
  // The time from the first editor's construction to its first paint, -1 until one painted.
  virtual int64_t editorOpenLatency() const noexcept = 0;
  virtual void setEditorOpenLatency(int64_t microseconds) noexcept = 0;
  // Makes the import on the first call, then attaches it with the window.
  virtual bool attachReaperFxImport(void* window) = 0;
};

// The primary plugin: loading it, unloading everything, what its line says and what it asks of
// its editor.
class HostedPluginFacet {
 public:
  virtual ~HostedPluginFacet() = default;
  // From the start of a primary-plugin load (or a restore that holds one) until unloadAll.
  virtual bool isNestedLoadPending() const noexcept = 0;
  virtual bool hasNestedPlugin() const noexcept = 0;
  virtual NestedPluginAdapter* primaryAdapter() const noexcept = 0;
  virtual juce::String nestedPluginName() const = 0;
  // The name of the primary plugin's parameter `index`; empty when out of range or without a plugin.
  virtual juce::String nestedParameterName(int index) const = 0;
  // The configured plugin runs in Shared mode (in a separate process with a private editor).
  virtual bool usesPrivateEditor() const = 0;
  // Bumped by every primary-plugin load and by unloadAll.
  virtual uint64_t loadGeneration() const noexcept = 0;
  // The DAW's parameter list waits to be rebuilt: no editor opens meanwhile.
  virtual bool isParameterRebuildPending() const noexcept = 0;
  [[nodiscard]] virtual ProcessorResult<> loadNestedClapPlugin(const juce::String& bundlePath, bool privateEditor) = 0;
  [[nodiscard]] virtual ProcessorResult<> loadNestedVst3Plugin(const juce::String& bundlePath, bool privateEditor) = 0;
  // Removes the primary plugin and every insert (nothing while the instrument changes).
  virtual void unloadAll() = 0;
  // The hosted status line's diagnostic; empty when all is well.
  virtual juce::String hostedAudioStatusText() const = 0;
  // What the primary plugin asked of its editor since the last call: true with the record copied
  // out and cleared, false when nothing waits.
  virtual bool takeNestedHostRequests(HostRequests& requests) = 0;
};

// One insert of the rack as the chips show it.
struct RackInsertView {
  juce::String pluginName;
  bool bypass = false;
  NestedPluginAdapter* adapter = nullptr;  // null while the insert could not be made
};

// The rack of stereo effect inserts, by position and by key.
class RackFacet {
 public:
  virtual ~RackFacet() = default;
  virtual int insertCount() const noexcept = 0;
  // The key of the insert at a rack position; empty at or beyond the count.
  virtual juce::String insertKeyAt(int position) const = 0;
  // The insert with this key; none for an empty or unknown key.
  virtual std::optional<RackInsertView> insertView(const juce::String& key) const = 0;
  // Bumped when an insert is added, removed or moved and when the whole rack is replaced, not by
  // a bypass change.
  virtual uint64_t revision() const noexcept = 0;
  // Bumped only when the whole rack is replaced (a restore, unloadAll).
  virtual uint64_t epoch() const noexcept = 0;
  [[nodiscard]] virtual ProcessorResult<> add(const juce::String& bundlePath) = 0;
  virtual void remove(const juce::String& key) = 0;
  virtual bool setBypass(const juce::String& key, bool bypass) = 0;
  // Moves an insert to the target's position, the ones between moving one place.
  virtual bool move(const juce::String& moved, const juce::String& target) = 0;
  // What the insert's plugin asked of its editor, as for the primary plugin.
  virtual bool takeHostRequests(const juce::String& key, HostRequests& requests) = 0;
};

// The change of the primary plugin between Direct and Shared.
class ModeFacet {
 public:
  virtual ~ModeFacet() = default;
  // A mode change runs or waits.
  virtual bool isInstrumentChanging() const noexcept = 0;
  // A mode change could start, and no restore or rack rebuild is on its way.
  virtual bool canSwitchEditorMode() const = 0;
  // Moves the running plugin into the other mode; callback runs once its state is captured, before
  // it is retired. The reason when the mode did not change.
  [[nodiscard]] virtual ProcessorResult<> requestEditorModeChange(bool privateEditor, const std::function<void()>& callback) = 0;
};

// The share worker's two attachments, for the sharing line and the two panels.
class SharingFacet {
 public:
  virtual ~SharingFacet() = default;
  virtual bool hasWorker() const noexcept = 0;
  // Keeps a live share attachment, else attaches one for the hosted synth; false when none came.
  virtual bool attachShare() = 0;
  // The share worker's status object (a void value when none can be read).
  virtual juce::var shareStatus() const = 0;
  virtual bool sendShareCommand(const juce::var& command) = 0;
  virtual bool attachMidiBank() = 0;
  virtual juce::var midiBankStatus() const = 0;
  virtual bool sendMidiBankCommand(const juce::var& command) = 0;
};

// The private audition of the synth and the replay of captured MIDI.
class AuditionFacet {
 public:
  virtual ~AuditionFacet() = default;
  // Opens an audition on a copy of the live synth, or keeps the one open; with openPage the
  // owner's page opens in the default browser. The reason when refused.
  [[nodiscard]] virtual ProcessorResult<> open(bool openPage) = 0;
  // The proposal that waits for the host's answer, 0 when none.
  virtual uint64_t pendingProposal() const = 0;
  // Applies the proposed sound to the live synth; the reason when not.
  [[nodiscard]] virtual ProcessorResult<> apply(uint64_t proposal) = 0;
  virtual void decline(uint64_t proposal) = 0;
  // Stops the captured-MIDI replay at the station's next tick; the DAW's MIDI goes on.
  virtual void requestReplayStop() noexcept = 0;
};

// Everything the editor reads and asks, as createEditor hands it over.
struct EditorFacets {
  OutputFacet& output;
  StatusFacet& status;
  WindowFacet& window;
  HostedPluginFacet& hosted;
  RackFacet& rack;
  ModeFacet& mode;
  SharingFacet& sharing;
  AuditionFacet& audition;
};

}  // namespace brindlex::plugin_editor
