// The render extension: real-time or offline rendering.
#include "plugin_wrapper.hpp"
#include "trampoline.hpp"

namespace brindlex::clap_juce {

// Lets the host switch the processor between real-time and offline rendering, and ask whether it
// must run in real time, which is answered with false when the processor has no properties_.
const clap_plugin_render_t PluginWrapper::kRender{
    [](const clap_plugin_t* p) noexcept {
      return call(p, Thread::main, "render.has_hard_realtime_requirement", false, [](PluginWrapper& self) {
        return self.properties_ != nullptr && self.properties_->hasHardRealtimeRequirement();
      });
    },
    [](const clap_plugin_t* p, clap_plugin_render_mode mode) noexcept {
      return call(p, Thread::main, "render.set", false, [&](PluginWrapper& self) { return self.set_render_mode(mode); });
    },
};

bool PluginWrapper::set_render_mode(clap_plugin_render_mode mode) {
  // An unknown mode is refused here, since the comparison below would otherwise treat it as
  // real-time.
  if (mode != CLAP_RENDER_REALTIME && mode != CLAP_RENDER_OFFLINE) return false;
  loop_->run_on_message_thread([&] { processor_->setNonRealtime(mode == CLAP_RENDER_OFFLINE); });
  return true;
}

}  // namespace brindlex::clap_juce
