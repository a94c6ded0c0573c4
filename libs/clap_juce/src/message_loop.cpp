#include "message_loop.hpp"

#include <juce_gui_basics/juce_gui_basics.h>

#include <mutex>

namespace juce {
// JUCE's Linux message pump (juce_linux_Messaging.cpp); not in its public headers.
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
}  // namespace juce

namespace brindlex::clap_juce {

class MessageLoop::OwnThread final : public juce::Thread {
 public:
  OwnThread() : juce::Thread("brindlex-juce-messages") {
    startThread(juce::Thread::Priority::high);
    started_.wait(10000);
  }
  ~OwnThread() override {
    signalThreadShouldExit();
    stopThread(5000);
  }
  void run() override {
    juce::MessageManager::getInstance()->setCurrentThreadAsMessageThread();
    started_.signal();
    while (!threadShouldExit()) {
      if (!juce::dispatchNextMessageOnSystemQueue(true)) juce::Thread::sleep(1);
    }
  }

 private:
  juce::WaitableEvent started_;
};

MessageLoop::MessageLoop(Mode mode) : mode_(mode), juce_(std::make_unique<juce::ScopedJuceInitialiser_GUI>()) {
  if (mode_ == Mode::kHostDriven) {
    juce::MessageManager::getInstance()->setCurrentThreadAsMessageThread();
  } else {
    thread_ = std::make_unique<OwnThread>();
  }
}

MessageLoop::~MessageLoop() {
  thread_.reset();
  // JUCE shuts down from the thread that owns its message manager.
  juce::MessageManager::getInstance()->setCurrentThreadAsMessageThread();
  juce_.reset();
}

std::shared_ptr<MessageLoop> MessageLoop::acquire(bool host_can_drive) {
  // JUCE's message manager is process-wide; so is the one loop that serves it.
  static std::mutex mutex;
  static std::weak_ptr<MessageLoop> current;
  std::lock_guard lock(mutex);
  if (auto existing = current.lock()) return existing;
  std::shared_ptr<MessageLoop> created(new MessageLoop(host_can_drive ? Mode::kHostDriven : Mode::kOwnThread));
  current = created;
  return created;
}

void MessageLoop::dispatch_pending() {
  if (mode_ != Mode::kHostDriven) return;
  // Bounded, so that a flood of messages cannot hold the host's main thread.
  for (int dispatched = 0; dispatched < 256; ++dispatched) {
    if (!juce::dispatchNextMessageOnSystemQueue(true)) break;
  }
}

void MessageLoop::run_on_message_thread(const std::function<void()>& work) {
  auto* manager = juce::MessageManager::getInstance();
  if (manager->isThisTheMessageThread()) {
    work();
    return;
  }
  struct Call {
    const std::function<void()>* work;
  } call{&work};
  manager->callFunctionOnMessageThread(
      [](void* data) -> void* {
        (*static_cast<Call*>(data)->work)();
        return nullptr;
      },
      &call);
}

}  // namespace brindlex::clap_juce
