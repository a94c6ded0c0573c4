// The state extension: the processor's state as the host stores it in its project.
#include "plugin_wrapper.hpp"
#include "trampoline.hpp"

#include <array>

namespace brindlex::clap_juce {
namespace {

constexpr uint64_t kStateLimit = uint64_t{256} * 1024 * 1024;

}  // namespace

const clap_plugin_state_t PluginWrapper::kState{
    [](const clap_plugin_t* p, const clap_ostream_t* stream) noexcept {
      return call(p, Thread::main, "state.save", false,
                  [&](PluginWrapper& self) { return stream != nullptr && self.save_state(*stream); });
    },
    [](const clap_plugin_t* p, const clap_istream_t* stream) noexcept {
      return call(p, Thread::main, "state.load", false,
                  [&](PluginWrapper& self) { return stream != nullptr && self.load_state(*stream); });
    },
};

bool PluginWrapper::save_state(const clap_ostream_t& stream) {
  juce::MemoryBlock block;
  loop_->run_on_message_thread([&] {
    // The host's latest values must be in the state, even where listeners have not heard of them.
    deliver_host_changes();
    processor_->getStateInformation(block);
  });
  const auto* bytes = static_cast<const uint8_t*>(block.getData());
  uint64_t written = 0;
  while (written < block.getSize()) {
    const int64_t result = stream.write(&stream, bytes + written, block.getSize() - written);
    if (result <= 0) return false;
    written += static_cast<uint64_t>(result);
  }
  return true;
}

// False, with nothing changed, when the bytes cannot be read or the processor cannot restore
// them, so that the host can tell its user. The values a state brings are not the user's edits:
// the host is told to read them again instead of getting them as changes.
bool PluginWrapper::load_state(const clap_istream_t& stream) {
  juce::MemoryBlock block;
  std::array<uint8_t, 65536> chunk{};
  for (;;) {
    const int64_t result = stream.read(&stream, chunk.data(), chunk.size());
    if (result < 0) return false;
    if (result == 0) break;
    if (block.getSize() + static_cast<uint64_t>(result) > kStateLimit) return false;
    block.append(chunk.data(), static_cast<size_t>(result));
  }
  const int size = static_cast<int>(block.getSize());
  if (properties_ != nullptr && !properties_->canRestoreState(block.getData(), size)) return false;
  bool restored = true;
  loop_->run_on_message_thread([&] {
    deliver_host_changes();
    loading_state_.store(true);
    if (properties_ != nullptr) {
      restored = properties_->restoreState(block.getData(), size);
    } else {
      processor_->setStateInformation(block.getData(), size);
    }
    loading_state_.store(false);
  });
  if (!restored) return false;
  // One notice, once the load is over: a new list where the state brought one, else its values.
  const bool info_changed = parameter_info_changed_.exchange(false);
  if (properties_ != nullptr && properties_->hasPendingParameterRefresh()) {
    poll_parameter_refresh();
  } else if (host_params_ != nullptr) {
    notices_.rescan(CLAP_PARAM_RESCAN_VALUES | (info_changed ? CLAP_PARAM_RESCAN_TEXT | CLAP_PARAM_RESCAN_INFO : 0u));
  }
  // Whatever else the load raised (a new latency) is told from the same callback.
  raise_notices_later();
  return true;
}

}  // namespace brindlex::clap_juce
