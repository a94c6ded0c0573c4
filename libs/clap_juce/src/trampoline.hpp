#pragma once
// The one way into a wrapper from the C side: find the wrapper, check the calling thread, forward,
// and let the one C-edge guard turn whatever the body throws into the entry's failure value.

#include "plugin_wrapper.hpp"

#include <utility>

#include "brindlex/c_abi/entry.hpp"

namespace brindlex::clap_juce {

template <typename Result, typename Body>
Result PluginWrapper::call(const clap_plugin_t* plugin, Thread thread, std::string_view entry, Result refused,
                           Body&& body) noexcept {
  if (plugin == nullptr || plugin->plugin_data == nullptr) return refused;
  PluginWrapper& self = of(plugin);
  if (!self.allowed(thread, entry)) return refused;
  const HostCall counted(self);
  return c_abi::guarded_entry<Result>(refused, [&]() -> Result { return std::forward<Body>(body)(self); });
}

template <typename Body>
void PluginWrapper::call(const clap_plugin_t* plugin, Thread thread, std::string_view entry, Body&& body) noexcept {
  if (plugin == nullptr || plugin->plugin_data == nullptr) return;
  PluginWrapper& self = of(plugin);
  if (!self.allowed(thread, entry)) return;
  const HostCall counted(self);
  c_abi::guarded_entry([&] { std::forward<Body>(body)(self); });
}

}  // namespace brindlex::clap_juce
