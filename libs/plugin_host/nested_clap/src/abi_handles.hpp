#pragma once
// The records behind the instance's C handles, for the C interface and its own tests.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "brindlex/base/text.hpp"
#include "brindlex/c_abi/entry_thread.hpp"
#include "brindlex/plugin_host/nested_clap/editor_input_host.hpp"
#include "brindlex/plugin_host/nested_clap/instance.hpp"
#include "brindlex/plugin_host/nested_clap/processor.hpp"
#include "brindlex/plugin_host/outbound/audio_capture.hpp"

namespace brindlex::plugin_host::nested_clap {

// The first failure of the audio thread, handed to the message thread without a lock: the state
// goes 0 empty, 1 being written, 2 set.
struct ProcessorErrorSlot {
  static constexpr std::size_t kCapacity = 384;
  std::array<char, kCapacity> text{};
  std::atomic<uint8_t> state{0};

  void record(const std::string& message) noexcept {  // real-time
    uint8_t expected = 0;
    if (!state.compare_exchange_strong(expected, 1, std::memory_order_acquire)) {
      return;  // the first text stays
    }
    const std::string_view cut = base::truncate_utf8(message, kCapacity - 1);
    std::memcpy(text.data(), cut.data(), cut.size());
    text[cut.size()] = '\0';
    state.store(2, std::memory_order_release);
  }
  [[nodiscard]] std::optional<std::string> read() const {
    if (state.load(std::memory_order_acquire) != 2) {
      return std::nullopt;
    }
    return base::replace_invalid_utf8(std::string_view(text.data(), std::strlen(text.data())));
  }
};

}  // namespace brindlex::plugin_host::nested_clap

struct brindlex_nested_clap_context {
  std::unique_ptr<brindlex::plugin_host::nested_clap::NestedClapInstance> instance;
  std::string last_error;
  std::string notice;  // told once by the request poll, taken by brindlex_nested_clap_take_notice
  std::shared_ptr<brindlex::plugin_host::nested_clap::ProcessorErrorSlot> error_slot = std::make_shared<brindlex::plugin_host::nested_clap::ProcessorErrorSlot>();
  bool rack_insert = false;
  // A shared editor's queued input and the host window's focus.
  brindlex::plugin_host::nested_clap::NestedEditorInputHost editor_host;
  // The thread that opened the context: the one the plugin's main-thread interface is called on.
  brindlex::c_abi::OwnerThread owner_thread;
};

namespace brindlex::plugin_host::nested_clap {

// An entry which calls the plugin's main-thread interface runs on the thread that opened the
// context (checked in debug builds).
inline void check_owner_thread(const brindlex_nested_clap_context* context, const char* entry) noexcept {
  if (context != nullptr) context->owner_thread.check(entry, "nested instance");
}

}  // namespace brindlex::plugin_host::nested_clap

struct brindlex_nested_clap_processor {
  std::unique_ptr<brindlex::plugin_host::nested_clap::NestedAudioProcessor> processor;
  std::shared_ptr<brindlex::plugin_host::nested_clap::ProcessorErrorSlot> error_slot;
  // The outbound copy of the processed audio, while realtime rendering at a whole sample rate.
  std::optional<brindlex::plugin_host::outbound::OutboundAudioWriter> outbound_writer;
  std::optional<brindlex::plugin_host::outbound::OutboundCaptureOwner> outbound_capture;
  // The thread that processes, from the first audio-thread entry after activation (checked in
  // debug builds; a misplaced entry is reported when the processor is deactivated).
  brindlex::c_abi::HandleThread audio_thread;
};

namespace brindlex::plugin_host::nested_clap {

inline void check_audio_thread(brindlex_nested_clap_processor* processor, const char* entry) noexcept {  // real-time
  if (processor != nullptr) processor->audio_thread.check(entry);
}

}  // namespace brindlex::plugin_host::nested_clap

