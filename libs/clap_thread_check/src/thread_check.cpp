/*
 * Decides which thread a call arrives on and words the report when it is the wrong one. An
 * identity is built once, either around a host's thread-check functions or around a recorded
 * thread id, and each later question goes to whichever of the two it holds. The message is built
 * in a fixed array and handed to the log without allocating here, so both can run on the audio
 * thread.
 */
#include "brindlex/clap_thread_check/thread_check.hpp"

#include <algorithm>
#include <cstring>

namespace brindlex::clap_thread_check {

ThreadIdentity ThreadIdentity::of_host(const clap_host_t* host, const clap_host_thread_check_t* check) noexcept {
  ThreadIdentity identity;
  identity.main_ = std::this_thread::get_id();
  // A host that offers the extension without both functions is treated as offering none.
  if (host != nullptr && check != nullptr && check->is_main_thread != nullptr && check->is_audio_thread != nullptr) {
    identity.host_ = host;
    identity.check_ = check;
  }
  return identity;
}

ThreadIdentity ThreadIdentity::with_main_thread(std::thread::id main) noexcept {
  ThreadIdentity identity;
  identity.main_ = main;
  return identity;
}

bool ThreadIdentity::is_main_thread() const noexcept {
  if (check_ != nullptr) return check_->is_main_thread(host_);
  return std::this_thread::get_id() == main_;
}

bool ThreadIdentity::is_audio_thread() const noexcept {
  if (check_ != nullptr) return check_->is_audio_thread(host_);
  // Without the host's answers a thread is either main or audio, so main_or_audio can fail only
  // when the host answers.
  return std::this_thread::get_id() != main_;
}

bool ThreadIdentity::is_on(Thread thread) const noexcept {
  switch (thread) {
    case Thread::main: return is_main_thread();
    case Thread::audio: return is_audio_thread();
    case Thread::main_or_audio: return is_main_thread() || is_audio_thread();
    case Thread::any: return true;
  }
  // Reached only by a value outside the enumeration, which counts as not misplaced.
  return true;
}

void HostLogReporter::write(void* context, const char* message) noexcept {
  const auto& self = *static_cast<const HostLogReporter*>(context);
  // Without a usable log the message is dropped silently.
  if (self.host_ != nullptr && self.log_ != nullptr && self.log_->log != nullptr) self.log_->log(self.host_, self.severity_, message);
}

Message misplaced_call_message(std::string_view entry, Thread expected) noexcept {
  std::string_view where;
  switch (expected) {
    case Thread::main: where = " called outside the main thread"; break;
    case Thread::audio: where = " called outside the audio thread"; break;
    case Thread::main_or_audio: where = " called outside the main and audio threads"; break;
    case Thread::any: where = " called"; break;
  }
  Message message{};
  // The entry gives way when both do not fit: the report must still say where it belongs.
  const size_t room = message.size() - 1;
  const size_t tail = std::min(where.size(), room);
  // For a 300-character entry and the 31-character tail of Thread::main, room is 127 and the entry
  // keeps its first 96 characters.
  const size_t head = std::min(entry.size(), room - tail);
  std::memcpy(message.data(), entry.data(), head);
  std::memcpy(message.data() + head, where.data(), tail);
  message[head + tail] = '\0';
  return message;
}

}  // namespace brindlex::clap_thread_check
