#pragma once
// What the processor sees of the REAPER import: the import object it keeps, the callbacks through
// which the import drives a chain transfer into the instance, and REAPER's host record. The import
// reaches REAPER through the host extension "cockos.reaper_extension".

#include "brindlex/plugin_kinds/nested_plugin_adapter.hpp"
#include "brindlex/plugin_kinds/processor_result.hpp"

#include <clap/host.h>
#include <juce_core/juce_core.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace brindlex::processor {

using plugin_kinds::NestedPluginSavedState;
using plugin_kinds::processorFailure;
using plugin_kinds::ProcessorResult;

class ReaperFxImport {
 public:
  enum class AudioState : int { wait = 0, ready = 1, failed = 2 };

  // Each callable holds only the processor; the import keeps them for as long as it lives.
  struct HostCallbacks {
    std::function<bool()> canAcceptImport;
    std::function<bool()> destinationIsEmpty;
    std::function<std::pair<uint64_t, uint64_t>()> destinationStamp;  // source generation, rack revision
    std::function<ProcessorResult<>()> checkUnchangedSound;
    std::function<ProcessorResult<>(const std::vector<NestedPluginSavedState>& chain)> stageChain;
    std::function<AudioState(juce::String& error)> stagedAudioState;  // the error with `failed`
    std::function<ProcessorResult<>()> commitChain;
    std::function<void()> cancelChain;
    std::function<bool(const juce::String& owner, const juce::String& fxId)> isOwnBackup;
    std::function<void(const juce::String& owner, const juce::StringArray& fxIds)> recordBackups;
    std::function<void(const juce::String& text)> setImportNotice;
  };

  ReaperFxImport() = default;
  ReaperFxImport(const ReaperFxImport&) = delete;
  ReaperFxImport& operator=(const ReaperFxImport&) = delete;
  virtual ~ReaperFxImport() = default;

  // Binds to REAPER through the host and attaches to the FX chain around the editor's window;
  // true when nothing needs repeating.
  virtual bool attach(const clap_host_t* host, void* window) = 0;
};

using ReaperFxImportFactory = std::function<std::unique_ptr<ReaperFxImport>(ReaperFxImport::HostCallbacks callbacks)>;

// REAPER's plug-in info record, as the host extension hands it over.
struct ReaperPluginInfo {
  int32_t callerVersion;
  void* mainWindow;
  int (*registerFunction)(const char* name, void* info);
  void* (*getFunction)(const char* name);
};
static_assert(sizeof(void*) != 8 || offsetof(ReaperPluginInfo, getFunction) == 24);
inline constexpr int32_t kReaperPluginInfoVersion = 0x20E;
inline constexpr const char* kReaperExtensionId = "cockos.reaper_extension";

// REAPER's record when the host is REAPER with the version this code speaks; null otherwise.
const ReaperPluginInfo* findReaperPluginInfo(const clap_host_t* host);

// The import of this build: it binds to REAPER, but the FX chain window it works in exists only
// on Windows, so it finds no chain window to attach to here.
ReaperFxImportFactory defaultReaperFxImportFactory();

}  // namespace brindlex::processor
