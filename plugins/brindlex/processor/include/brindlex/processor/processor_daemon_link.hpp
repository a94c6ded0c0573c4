#pragma once
// The processor's daemon link as one owned object: the link's handle, the gain it publishes, and the
// daemon's gestures on the gain parameter, served by one tick on the message thread. What an identity
// conflict asks (a fresh identity, the nested plugin made again) stays the processor's: the tick says
// so and does nothing else.

#include <juce_audio_processors/juce_audio_processors.h>

#include <cstdint>
#include <functional>
#include <optional>

#include "brindlex/platform/poll.hpp"
#include "brindlex/processor/core_handles.hpp"

namespace brindlex::processor {

class ProcessorDaemonLink {
 public:
  // `serve` is called on the message thread as soon as the link has queued commands: the link's
  // thread signals an event of this object's that JUCE's message loop watches (the host's main
  // loop polls it with JUCE's own), which costs the link one write and the message thread no
  // message of JUCE's queue. Without the event (none could be made) the timer's tick serves them.
  explicit ProcessorDaemonLink(std::function<void()> serve);
  ~ProcessorDaemonLink();
  ProcessorDaemonLink(const ProcessorDaemonLink&) = delete;
  ProcessorDaemonLink& operator=(const ProcessorDaemonLink&) = delete;

  // Ends an open daemon gesture and starts the link again, registering `identity` with the
  // parameter's current value.
  void restart(const juce::String& identity, juce::RangedAudioParameter& gain);
  // Ends an open daemon gesture and releases the link.
  void stop();
  // A change of the gain by the host or the editor (message thread); a daemon command's own
  // change does not go back as a local one.
  void observeGain(float normalized, bool fromEditor);

  enum class Tick { served, identity_conflict };
  // Activates the link and applies the waiting commands, at most 64. On an identity conflict it
  // applies none: the owner takes a fresh identity and restarts the link.
  [[nodiscard]] Tick tick();
  // Ends a gesture the daemon began and has not ended.
  void endGesture();
  // BRINDLEX_DAEMON_LINK_ status.
  [[nodiscard]] uint32_t status() const;
  // The link's last attempt found no daemon to answer: brindlex-daemon is not running.
  [[nodiscard]] bool daemonUnreachable() const;
  // What the user is told then: that brindlex-daemon is not running, and where it is installed.
  [[nodiscard]] static juce::String notRunningHint();

 private:
  void apply(const BrindlexDaemonLinkCommand& command);

  std::function<void()> serve_;
  // Signalled on the link's thread, taken on the message thread before the commands are served.
  std::optional<platform::CoalescedWake> commandsWaiting_;
  juce::RangedAudioParameter* gain_ = nullptr;
  DaemonLinkHandle link_;
  bool gestureOpen_ = false;      // a gesture begun by the daemon's command, not yet ended
  bool applyingCommand_ = false;  // its change must not go back to the link as a local one
};

}  // namespace brindlex::processor
