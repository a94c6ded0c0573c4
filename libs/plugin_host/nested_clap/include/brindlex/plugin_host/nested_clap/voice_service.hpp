#pragma once
// The nested instance's voice instrument concern: the message-thread end of the note queue toward
// the audio thread, and the loopback server its local client talks to. The server starts once,
// at the first tick that finds the instrument processing, and each tick answers at most one of
// its requests from the instrument itself.

#include <clap/clap.h>

#include <chrono>
#include <memory>
#include <string>

#include "brindlex/base/monotonic_clock.hpp"
#include "brindlex/plugin_host/hosted_bridge/identity_document.hpp"
#include "brindlex/plugin_host/voice/voice_note_queue.hpp"

namespace brindlex::plugin_host::voice {
class VoiceInstrumentServer;
}

namespace brindlex::plugin_host::nested_clap {

class NestedVoiceService {
 public:
  // The server it starts keeps its requests' deadlines on `clock`, the instance's, on which `tick`
  // is given the time too.
  NestedVoiceService(voice::VoiceNoteQueue notes, std::shared_ptr<const base::MonotonicClock> clock);
  NestedVoiceService(const NestedVoiceService&) = delete;
  NestedVoiceService& operator=(const NestedVoiceService&) = delete;
  ~NestedVoiceService();

  // Where voice notes for the plugin are pushed (main thread).
  [[nodiscard]] voice::VoiceNoteQueue& notes() { return notes_; }
  // The running server; null before it started, and for good when it could not.
  [[nodiscard]] const voice::VoiceInstrumentServer* server() const { return server_.get(); }
  // The runtime folder the discovery file goes in; without one the service never starts.
  void set_runtime_directory(std::string folder) { runtime_directory_ = std::move(folder); }

  // Main thread, once per service call. Nothing here fails the call: a failed action is the
  // client's answer, and a server that cannot start is not tried again.
  void tick(const clap_plugin_t& plugin, bool processing, const hosted_bridge::ResolvedHostedInstance& identities,
            std::chrono::steady_clock::time_point now);

 private:
  voice::VoiceNoteQueue notes_;
  std::shared_ptr<const base::MonotonicClock> clock_;
  std::string runtime_directory_;
  std::unique_ptr<voice::VoiceInstrumentServer> server_;
  bool attempted_ = false;
};

}  // namespace brindlex::plugin_host::nested_clap
