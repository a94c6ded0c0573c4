// The share registration service: REAPER's project context, the MIDI bank identifier and display
// name, and the registration's project and hosted-plugin bindings.
#include "brindlex/processor/share_registration.hpp"

#include "brindlex/processor/chain_transfer.hpp"

#include <array>
#include <cstring>

namespace brindlex::processor {
namespace {

constexpr const char* kSection = "Brindlex";
constexpr const char* kBankKey = "MidiBankId";
const juce::Identifier kBankProperty{"midiBankId"};
// Milliseconds between two readings of the project, so a renamed project keeps its old display
// name until the first service call after this gap.
constexpr double kRefreshMilliseconds = 1000;
constexpr int kNameLimitBytes = 160;

// Accepts exactly the form freshBankId makes, so an upper-case, hyphenated or cut-off id counts as
// missing and gets replaced.
bool isBankId(const juce::String& text) { return text.length() == 32 && text.containsOnly("0123456789abcdef"); }

juce::String freshBankId() { return juce::Uuid().toString(); }  // 32 lower-case digits, no hyphens

// The call's result is ignored: the buffer starts zeroed, so a lookup that writes nothing reads as
// empty text, which isBankId refuses. The forced last zero keeps strlen inside the 128 bytes.
juce::String readBankId(const ReaperProjectContext& context) {
  std::array<char, 128> value{};
  static_cast<void>(context.getProjExtState(context.project, kSection, kBankKey, value.data(), static_cast<int>(value.size())));
  value.back() = '\0';
  return juce::String::fromUTF8(value.data(), static_cast<int>(std::strlen(value.data())));
}

juce::String projectName(const ReaperProjectContext& context) {
  std::array<char, 1024> name{};
  context.getProjectName(context.project, name.data(), static_cast<int>(name.size()));
  name.back() = '\0';
  juce::String text = juce::String::fromUTF8(name.data()).removeCharacters("\r\n\t").trim();
  // The limit counts UTF-8 bytes while whole characters are dropped, so no multi-byte sequence is
  // split; 100 two-byte characters are cut to 80.
  if (text.isEmpty()) text = "Untitled REAPER project";
  while (text.getNumBytesAsUTF8() > static_cast<size_t>(kNameLimitBytes)) text = text.dropLastCharacters(1);
  return text;
}

template <class Function>
Function lookUp(const ReaperPluginInfo& info, const char* name) {
  return reinterpret_cast<Function>(info.getFunction(name));
}

}  // namespace

ReaperProjectContext findReaperContext(const clap_host_t* host) {
  ReaperProjectContext context;
  const ReaperPluginInfo* info = findReaperPluginInfo(host);
  if (info == nullptr) return context;
  using GetContext = void* (*)(const clap_host_t*, int);
  const auto getContext = lookUp<GetContext>(*info, "clap_get_reaper_context");
  if (getContext == nullptr) return context;
  context.project = getContext(host, 3);
  if (context.project == nullptr) return context;
  // Each pointer may stay null while project is set; readProjectBankContext tests all three before
  // it calls any.
  context.getProjExtState = lookUp<decltype(context.getProjExtState)>(*info, "GetProjExtState");
  context.setProjExtState = lookUp<decltype(context.setProjExtState)>(*info, "SetProjExtState");
  context.getProjectName = lookUp<decltype(context.getProjectName)>(*info, "GetProjectName");
  return context;
}

// Outside REAPER the id lives in the state tree; inside, in the project. An empty result means no
// usable id, and service then skips the binding.
ProjectBankContext readProjectBankContext(const ReaperProjectContext& context, juce::ValueTree& state) {
  if (context.project == nullptr) {
    juce::String id = state.getProperty(kBankProperty).toString();
    if (!isBankId(id)) {
      id = freshBankId();
      state.setProperty(kBankProperty, id, nullptr);
    }
    return {id, "This plug-in " + id.substring(0, 6), false};
  }
  if (context.getProjExtState == nullptr || context.setProjExtState == nullptr || context.getProjectName == nullptr) return {};
  juce::String id = readBankId(context);
  if (!isBankId(id)) {
    const juce::String fresh = freshBankId();
    // A new id counts once the project reads it back unchanged; otherwise each later reading could
    // hand out a different one.
    if (context.setProjExtState(context.project, kSection, kBankKey, fresh.toRawUTF8()) <= 0 || readBankId(context) != fresh) {
      return {};
    }
    id = fresh;
  }
  return {id, projectName(context), true};
}

void ShareRegistrationService::service(const ShareRegistrationInputs& inputs) {
  if (registration_ == nullptr) {
    reaper_ = findReaperContext(inputs.host);
    // Inside REAPER the project pointer is the key, so instances in one project share it.
    const void* key = reaper_.project != nullptr ? reaper_.project : inputs.ownKey;
    registration_.reset(brindlex_sharing_open_registration(key, inputs.instanceIdentity.toRawUTF8()));
    if (registration_ == nullptr) return;
  }
  if (inputs.now >= nextRefresh_) {
    // Moved on before the reading, so a failed reading also waits the full second.
    nextRefresh_ = inputs.now + kRefreshMilliseconds;
    // A ValueTree copy refers to the same shared data, so an id that readProjectBankContext writes
    // lands in the caller's state.
    juce::ValueTree state = inputs.state;
    const ProjectBankContext bank = readProjectBankContext(reaper_, state);
    if (bank.midiBankId.isNotEmpty()) {
      static_cast<void>(brindlex_sharing_bind_project(registration_.get(), bank.midiBankId.toRawUTF8(),
                                                      bank.displayName.toRawUTF8(), bank.inReaper));
    }
  }
  if (inputs.modeChanging) return;
  const juce::String instance = inputs.hostedInstanceIdentity;
  const juce::String source = instance.isEmpty() ? juce::String() : inputs.instanceIdentity;
  // The remembered values change after a successful store alone, so a refused one is tried again
  // on the next call.
  if (registeredOnce && instance == registeredInstance && inputs.sourceGeneration == registeredGeneration) return;
  if (brindlex_sharing_store_registration(registration_.get(), source.toRawUTF8(), instance.toRawUTF8(),
                                          inputs.sourceGeneration)) {
    registeredInstance = instance;
    registeredGeneration = inputs.sourceGeneration;
    registeredOnce = true;
  }
}

}  // namespace brindlex::processor
