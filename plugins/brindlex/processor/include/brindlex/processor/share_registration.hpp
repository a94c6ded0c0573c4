#pragma once
// The share registration of one processor: the instance registered in its host scope (the REAPER
// project when the host is REAPER, else the processor alone), the project it is bound to with a
// stable MIDI bank identifier and a display name, and the hosted plugin it publishes. In REAPER the
// identifier lives in the project's extension state, so every instance of the project agrees on it;
// elsewhere in the processor's own state tree.

#include <clap/host.h>
#include "brindlex/plugin_core/sharing.h"

#include <juce_data_structures/juce_data_structures.h>

#include <cstdint>
#include <functional>
#include <memory>

namespace brindlex::processor {

// REAPER's project of this instance and the three project functions, found through REAPER's CLAP
// host extension; all null outside REAPER.
struct ReaperProjectContext {
  void* project = nullptr;
  int (*getProjExtState)(void* project, const char* section, const char* key, char* value, int size) = nullptr;
  int (*setProjExtState)(void* project, const char* section, const char* key, const char* value) = nullptr;
  void (*getProjectName)(void* project, char* name, int size) = nullptr;
};
ReaperProjectContext findReaperContext(const clap_host_t* host);

struct ProjectBankContext {
  juce::String midiBankId;  // 32 lower-case hexadecimal digits, or empty when none could be had
  juce::String displayName;
  bool inReaper = false;
};
// The identifier (made and stored when missing or malformed) and the name the project shows.
ProjectBankContext readProjectBankContext(const ReaperProjectContext& context, juce::ValueTree& state);

struct ShareRegistrationFree {
  void operator()(BrindlexShareRegistration* registration) const noexcept { brindlex_sharing_registration_free(registration); }
};
using ShareRegistrationHandle = std::unique_ptr<BrindlexShareRegistration, ShareRegistrationFree>;

// What one pass of the service needs to know of the processor.
struct ShareRegistrationInputs {
  const clap_host_t* host = nullptr;
  const void* ownKey = nullptr;  // the processor, the scope outside REAPER
  juce::String instanceIdentity;
  juce::ValueTree state;
  bool modeChanging = false;
  // What the registration publishes: the hosted instance of the ready primary plugin (its 32
  // hexadecimal digits; empty without one) inside this processor's source, Brindlex's identity.
  juce::String hostedInstanceIdentity;
  uint64_t sourceGeneration = 0;
  double now = 0;  // milliseconds
};

class ShareRegistrationService {
 public:
  // One pass: opens the registration when it is not open, binds the project at most once a second
  // and stores the hosted plugin whenever its identities or generation changed.
  void service(const ShareRegistrationInputs& inputs);
  // The next pass binds the project whatever the time.
  void refreshSoon() noexcept { nextRefresh_ = 0; }
  BrindlexShareRegistration* registration() const noexcept { return registration_.get(); }
  const ReaperProjectContext& reaper() const noexcept { return reaper_; }

 private:
  ShareRegistrationHandle registration_;
  ReaperProjectContext reaper_;
  double nextRefresh_ = 0;
  juce::String registeredInstance;
  uint64_t registeredGeneration = 0;
  bool registeredOnce = false;
};

}  // namespace brindlex::processor
