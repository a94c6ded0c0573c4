// The latency and tail extensions.
#include "plugin_wrapper.hpp"
#include "trampoline.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace brindlex::clap_juce {

// Tells the host the processor's latency in samples and its tail in frames, reading both from the
// processor at the time of the call.
const clap_plugin_latency_t PluginWrapper::kLatency{[](const clap_plugin_t* p) noexcept {
  return call(p, Thread::main, "latency.get", 0u, [](PluginWrapper& self) { return self.latency(); });
}};

// The tail may be asked for while processing as well.
const clap_plugin_tail_t PluginWrapper::kTail{[](const clap_plugin_t* p) noexcept {
  return call(p, Thread::main_or_audio, "tail.get", 0u, [](PluginWrapper& self) { return self.tail(); });
}};

uint32_t PluginWrapper::latency() const { return static_cast<uint32_t>(std::max(0, processor_->getLatencySamples())); }

uint32_t PluginWrapper::tail() const {
  const double seconds = processor_->getTailLengthSeconds();
  // The negated test also turns NaN into 0.
  if (!(seconds > 0) || sample_rate_ <= 0) return 0;
  const double frames = std::ceil(seconds * sample_rate_);
  constexpr auto kLongest = static_cast<uint32_t>(std::numeric_limits<int32_t>::max());
  // Compared as double before the cast, since an infinite tail does not fit an integer. It becomes
  // 2147483647, which CLAP reads as endless; 0.5 seconds at 44100 gives 22050.
  return frames >= double(kLongest) ? kLongest : static_cast<uint32_t>(frames);
}

}  // namespace brindlex::clap_juce
