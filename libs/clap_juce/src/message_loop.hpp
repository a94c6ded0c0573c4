#pragma once
// JUCE's message loop inside a CLAP host. JUCE keeps one message manager per process, so this is
// shared by every instance of the bundle: it lives while any instance does.

#include <juce_events/juce_events.h>

#include <functional>
#include <memory>

namespace brindlex::clap_juce {

class MessageLoop {
 public:
  enum class Mode {
    kHostDriven,  // the host's main thread is JUCE's message thread, driven by timers and fds
    kOwnThread,   // the host offers neither: a message thread of our own runs the loop
  };

  // Main thread. The first call decides the mode for the life of the loop.
  static std::shared_ptr<MessageLoop> acquire(bool host_can_drive);
  ~MessageLoop();
  MessageLoop(const MessageLoop&) = delete;
  MessageLoop& operator=(const MessageLoop&) = delete;

  Mode mode() const noexcept { return mode_; }
  // Host-driven mode, on the host's main thread: runs what is pending, never waits.
  void dispatch_pending();
  // Runs work on JUCE's message thread and waits for it; at once when already there.
  void run_on_message_thread(const std::function<void()>& work);

 private:
  class OwnThread;
  explicit MessageLoop(Mode mode);
  Mode mode_;
  std::unique_ptr<juce::ScopedJuceInitialiser_GUI> juce_;
  std::unique_ptr<OwnThread> thread_;
};

}  // namespace brindlex::clap_juce
