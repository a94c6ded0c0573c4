#include "brindlex/processor/processor_daemon_link.hpp"

#include "brindlex/platform/helper_programs.hpp"

namespace brindlex::processor {

ProcessorDaemonLink::ProcessorDaemonLink(std::function<void()> serve) : serve_(std::move(serve)) {
  auto event = platform::WakeEvent::make();
  if (!event) return;
  commandsWaiting_.emplace(std::move(*event));
  juce::LinuxEventLoop::registerFdCallback(commandsWaiting_->event().descriptor().get(), [this](int) {
    // Taken first: a command queued while these are served signals again. A wake left from a
    // link that was stopped since has nothing to serve.
    commandsWaiting_->take();
    if (link_ != nullptr) serve_();
  });
}

ProcessorDaemonLink::~ProcessorDaemonLink() {
  // The link's thread is joined first, so nothing signals the event once it is unwatched.
  stop();
  if (commandsWaiting_) juce::LinuxEventLoop::unregisterFdCallback(commandsWaiting_->event().descriptor().get());
}

void ProcessorDaemonLink::restart(const juce::String& identity, juce::RangedAudioParameter& gain) {
  stop();
  gain_ = &gain;
  link_.reset(brindlex_daemon_link_new(identity.toRawUTF8(), gain.getValue()));
  if (!commandsWaiting_) return;
  static_cast<void>(brindlex_daemon_link_set_command_wake(
      link_.get(), [](void* waiting) { static_cast<platform::CoalescedWake*>(waiting)->notify(); }, &*commandsWaiting_));
}

void ProcessorDaemonLink::stop() {
  endGesture();
  link_.reset();
}

void ProcessorDaemonLink::observeGain(float normalized, bool fromEditor) {
  if (link_ == nullptr || applyingCommand_) return;
  const uint32_t cause = fromEditor ? BRINDLEX_GAIN_CAUSE_PLUGIN_EDITOR : BRINDLEX_GAIN_CAUSE_HOST_AUTOMATION;
  static_cast<void>(brindlex_daemon_link_observe_gain(link_.get(), normalized, cause));
}

ProcessorDaemonLink::Tick ProcessorDaemonLink::tick() {
  if (link_ == nullptr || gain_ == nullptr) return Tick::served;
  static_cast<void>(brindlex_daemon_link_activate(link_.get()));
  if (brindlex_daemon_link_take_identity_conflict(link_.get()) == 1) {
    endGesture();
    return Tick::identity_conflict;
  }
  // A gesture the daemon began cannot be ended by a daemon the link no longer reaches: the DAW
  // would go on writing touch automation.
  if (brindlex_daemon_link_status(link_.get()) != BRINDLEX_DAEMON_LINK_REGISTERED) endGesture();
  constexpr int kCommandsPerTick = 64;
  BrindlexDaemonLinkCommand command{};
  for (int polled = 0; polled < kCommandsPerTick && brindlex_daemon_link_poll_command(link_.get(), &command) == 1; ++polled) {
    if (brindlex_daemon_link_command_is_current(link_.get(), command.epoch, command.change_count) == 1) {
      apply(command);
    } else {
      // Stale: a reconnect or a local change came after it; the local value stands.
      endGesture();
    }
    // A full queue ends the connection, and the next registration carries the value anyway.
    static_cast<void>(brindlex_daemon_link_confirm(link_.get(), command.token, gain_->getValue()));
  }
  return Tick::served;
}

void ProcessorDaemonLink::apply(const BrindlexDaemonLinkCommand& command) {
  applyingCommand_ = true;
  switch (command.phase) {
    case GesturePhase::begin:
      // A begin while one is open is a new gesture: the DAW's touch on the old one ends first.
      endGesture();
      gain_->beginChangeGesture();
      gestureOpen_ = true;
      if (command.has_value == 1) gain_->setValueNotifyingHost(command.value);
      break;
    case GesturePhase::update: gain_->setValueNotifyingHost(command.value); break;
    case GesturePhase::end:
      gain_->setValueNotifyingHost(command.value);
      endGesture();
      break;
    case GesturePhase::cancel: endGesture(); break;
    default: break;
  }
  applyingCommand_ = false;
}

void ProcessorDaemonLink::endGesture() {
  if (!gestureOpen_) return;
  if (gain_ != nullptr) gain_->endChangeGesture();
  gestureOpen_ = false;
}

uint32_t ProcessorDaemonLink::status() const { return static_cast<uint32_t>(brindlex_daemon_link_status(link_.get())); }

bool ProcessorDaemonLink::daemonUnreachable() const { return brindlex_daemon_link_daemon_unreachable(link_.get()) == 1; }

juce::String ProcessorDaemonLink::notRunningHint() {
  const auto installed = platform::installed_daemon_place();
  const juce::String program =
      installed ? juce::String::fromUTF8(installed->string().c_str()) : juce::String(platform::kDaemonProgram.data(), platform::kDaemonProgram.size());
  return "brindlex-daemon is not running: start " + program +
         " (scripts/run --daw starts it and serves the page). Brindlex connects to it by itself.";
}

}  // namespace brindlex::processor
