// The processor's share control: the share registration kept up to date on every tick, the share
// worker's attachment for the hosted synth and the MIDI bank attachment of the instance itself,
// the status objects the panels show and the commands they send.
#include "brindlex/processor/brindlex_processor.hpp"

namespace brindlex::processor {
namespace {

constexpr size_t kStatusBuffer = 32769;

juce::var attachmentStatus(BrindlexShareAttachment* attachment) {
  std::vector<char> text(kStatusBuffer, '\0');
  if (!brindlex_sharing_status_json(attachment, text.data(), text.size())) return {};
  return juce::JSON::parse(juce::String::fromUTF8(text.data()));
}

juce::String statusText(const juce::var& status, const char* member) { return status.getProperty(member, {}).toString(); }

}  // namespace

void BrindlexAudioProcessor::serviceShareRegistration() {
  ShareRegistrationInputs inputs;
  inputs.host = clapHost();
  inputs.ownKey = this;
  inputs.instanceIdentity = instanceIdentityText;
  inputs.state = parameters.state;
  inputs.modeChanging = modeChangeUnderWay();
  NestedPluginAdapter* adapter = nested.adapter();
  if (adapter != nullptr && adapter->isReady()) inputs.hostedInstanceIdentity = adapter->instanceIdentity();
  inputs.sourceGeneration = sourceGeneration;
  inputs.now = juce::Time::getMillisecondCounterHiRes();
  shareRegistration.service(inputs);
}

void BrindlexAudioProcessor::serviceShare() {
  if (shareAttachment != nullptr && (nested.adapter() == nullptr || sourceGeneration != shareGeneration)) stopShare();
  // Only once sharing was asked for: before that nothing of it may enter the project's state.
  if (shareRegistration.registration() != nullptr) serviceShareRegistration();
}

bool BrindlexAudioProcessor::attachShareSession() {
  if (shareAttachment != nullptr) {
    const juce::var status = attachmentStatus(shareAttachment.get());
    const juce::String phase = statusText(status, "phase");
    if (phase != "unavailable" && !(phase == "stopped" && statusText(status, "error") == "sharing_worker_stopped")) return true;
    shareAttachment.reset();
  }
  NestedPluginAdapter* adapter = nested.adapter();
  if (adapter == nullptr || modeChangeUnderWay()) return false;
  const juce::String instance = adapter->instanceIdentity();
  if (instance.isEmpty()) return false;
  serviceShareRegistration();
  shareAttachment.reset(brindlex_sharing_start(shareRegistration.registration(), instance.toRawUTF8()));
  shareGeneration = sourceGeneration;
  return shareAttachment != nullptr;
}

void BrindlexAudioProcessor::stopShare() { shareAttachment.reset(); }

juce::var BrindlexAudioProcessor::shareStatus() const {
  if (shareStatusSource != nullptr) return shareStatusSource();
  if (shareAttachment != nullptr) return attachmentStatus(shareAttachment.get());
  auto* status = new juce::DynamicObject();
  status->setProperty("phase", "unavailable");
  juce::String message;
  NestedPluginAdapter* adapter = nested.adapter();
  if (adapter == nullptr) {
    message = "Load a synth inside Brindlex to share it.";
  } else if (adapter->lastError().isNotEmpty()) {
    message = adapter->lastError();
  } else if (adapter->pluginIdentity().isNotEmpty()) {
    message = "Sharing worker unavailable. Close and reopen Share to retry.";
  } else {
    message = "This synth's parameter bridge is not ready.";
  }
  status->setProperty("message", message);
  return juce::var(status);
}

bool BrindlexAudioProcessor::sendShareCommand(const juce::var& command) {
  if (shareCommandSink != nullptr) return shareCommandSink(shareCommandLine(command));
  return shareAttachment != nullptr &&
         brindlex_sharing_send_command(shareAttachment.get(), shareCommandLine(command).toRawUTF8());
}

bool BrindlexAudioProcessor::attachMidiBankSession() {
  if (bankAttachment != nullptr && statusText(attachmentStatus(bankAttachment.get()), "phase") != "stopped") return true;
  bankAttachment.reset();
  shareRegistration.refreshSoon();
  serviceShareRegistration();
  bankAttachment.reset(brindlex_sharing_bank_attach(shareRegistration.registration()));
  return bankAttachment != nullptr;
}

juce::var BrindlexAudioProcessor::midiBankStatus() const {
  return bankAttachment != nullptr ? attachmentStatus(bankAttachment.get()) : juce::var();
}

bool BrindlexAudioProcessor::sendMidiBankCommand(const juce::var& command) {
  return bankAttachment != nullptr &&
         brindlex_sharing_send_command(bankAttachment.get(), shareCommandLine(command).toRawUTF8());
}

}  // namespace brindlex::processor
