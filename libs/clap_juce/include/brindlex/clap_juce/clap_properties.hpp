#pragma once
// The CLAP side of a JUCE processor: a second base class through which the wrapper tells the
// processor that it runs as CLAP and in which phase, hands it the host, and calls its hooks.

#include <clap/clap.h>

#include <atomic>
#include <thread>

namespace brindlex::clap_juce {

class ClapProperties {
 public:
  ClapProperties() = default;
  ClapProperties(const ClapProperties&) = delete;
  ClapProperties& operator=(const ClapProperties&) = delete;
  virtual ~ClapProperties() = default;

  // ---- hooks the wrapper calls ----------------------------------------------------------------
  // The CLAP params flush, outside process: the processor may pass changes on to what it hosts.
  virtual void flushParameters(const clap_input_events_t* in, const clap_output_events_t* out);
  // Whether the editor is shown privately (mirrored) rather than embedded; reported, not acted on.
  virtual bool prefersPrivateEditor() const;
  // The CLAP render extension's question.
  virtual bool hasHardRealtimeRequirement() const;
  // The parameter list must be rebuilt (refreshParameterList) before the host sees it again.
  virtual bool hasPendingParameterRefresh() const;
  // Whether setStateInformation could restore these bytes; when not, the host's state load fails
  // and nothing changes. Without this hook every state is taken.
  virtual bool canRestoreState(const void* data, int size) const;
  // Restores the bytes on JUCE's message thread; false when the processor refused them, which
  // must leave everything as it was. Without this hook setStateInformation restores them and
  // every state that canRestoreState passed counts as taken.
  virtual bool restoreState(const void* data, int size);
  // real-time: the host set parameter index (its place in the processor's list) inside process or
  // a flush, before the block that uses it runs. A processor that passes changes on to something
  // it drives does it here, so that they reach it in the same block; JUCE's listeners hear of the
  // change later, on the message thread (see isRelayingHostChange).
  virtual void hostSetParameter(int index, float value);
  // real-time: the host began or ended a gesture on parameter index.
  virtual void hostParameterGesture(int index, bool starting);
  // Any thread: the processor's own extension for an id the wrapper does not offer itself; null
  // when it has none. The pointer must stay valid while the instance lives.
  virtual const void* getExtension(const char* id) const;

  // ---- state the wrapper keeps -----------------------------------------------------------------
  // Whether the listeners being told now of parameter index hear a host change that
  // hostSetParameter has already passed on (true only on the thread telling them).
  bool isRelayingHostChange(int index) const noexcept {
    return relayedIndex.load(std::memory_order_acquire) == index &&
           relayingThread.load(std::memory_order_acquire) == std::this_thread::get_id();
  }
  bool isRunningAsClap() const noexcept { return runningAsClap.load(std::memory_order_acquire); }
  bool isClapActivated() const noexcept { return clapActivated.load(std::memory_order_acquire); }
  bool isClapProcessing() const noexcept { return clapProcessing.load(std::memory_order_acquire); }
  // The host, for host extensions such as "cockos.reaper_extension"; null outside CLAP.
  const clap_host_t* clapHost() const noexcept { return host; }
  const void* hostExtension(const char* id) const noexcept;
  // Asks the host for a params flush (the processor has changes to deliver while not processing).
  void requestParameterFlush() const noexcept;

 private:
  friend class PluginWrapper;
  std::atomic<bool> runningAsClap{false};
  std::atomic<bool> clapActivated{false};
  std::atomic<bool> clapProcessing{false};
  const clap_host_t* host = nullptr;
  std::atomic<int> relayedIndex{-1};
  std::atomic<std::thread::id> relayingThread{};
};

}  // namespace brindlex::clap_juce
