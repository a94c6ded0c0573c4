/*
 * Supplies the default hooks, which let a processor override only those it needs, and the two
 * calls that reach the host. Both go through hostExtension, so outside CLAP they quietly do
 * nothing.
 */
#include "brindlex/clap_juce/clap_properties.hpp"

#include <juce_audio_processors/juce_audio_processors.h>

namespace brindlex::clap_juce {

void ClapProperties::flushParameters(const clap_input_events_t*, const clap_output_events_t*) {}
bool ClapProperties::prefersPrivateEditor() const { return false; }
bool ClapProperties::hasHardRealtimeRequirement() const { return false; }
bool ClapProperties::hasPendingParameterRefresh() const { return false; }
bool ClapProperties::canRestoreState(const void*, int) const { return true; }
bool ClapProperties::restoreState(const void* data, int size) {
  // This class is not related to AudioProcessor by inheritance, so the cast goes across the
  // complete object and gives null when that object is no processor.
  auto* processor = dynamic_cast<juce::AudioProcessor*>(this);
  if (processor == nullptr) return false;
  processor->setStateInformation(data, size);
  return true;
}
void ClapProperties::hostSetParameter(int, float) {}
void ClapProperties::hostParameterGesture(int, bool) {}
const void* ClapProperties::getExtension(const char*) const { return nullptr; }

const void* ClapProperties::hostExtension(const char* id) const noexcept {
  if (host == nullptr || id == nullptr || host->get_extension == nullptr) return nullptr;
  return host->get_extension(host, id);
}

void ClapProperties::requestParameterFlush() const noexcept {
  const auto* params = static_cast<const clap_host_params_t*>(hostExtension(CLAP_EXT_PARAMS));
  // A non-null params implies a non-null host, because hostExtension returns null without one.
  if (params != nullptr && params->request_flush != nullptr) params->request_flush(host);
}

}  // namespace brindlex::clap_juce
