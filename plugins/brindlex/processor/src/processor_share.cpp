// The processor's share control: the share registration kept up to date on every tick, the share
// worker's attachment for the hosted synth and the MIDI bank attachment of the instance itself,
// the status objects the panels show and the commands they send.
#include "brindlex/processor/processor_share.hpp"

#include "brindlex/ui_timing/ui_timing_log.hpp"
#include "brindlex/processor/plugin_kinds.hpp"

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

void ProcessorShare::serviceRegistration() {
  static ui_timing::UiTimingLog log("share-registration");
  const ui_timing::UiTimingScope timing(log);
  registration_.service(owner_.registrationInputs());
}

void ProcessorShare::tick() {
  if (share_ != nullptr &&
      (owner_.primary() == nullptr || owner_.registrationInputs().sourceGeneration != shareGeneration_)) {
    stopShare();
  }
  if (registration_.registration() != nullptr) serviceRegistration();
}

bool ProcessorShare::attachShare() {
  if (share_ != nullptr) {
    const juce::var status = attachmentStatus(share_.get());
    const juce::String phase = statusText(status, "phase");
    if (phase != "unavailable" && !(phase == "stopped" && statusText(status, "error") == "sharing_worker_stopped")) return true;
    share_.reset();
  }
  NestedPluginAdapter* adapter = owner_.primary();
  const ShareRegistrationInputs inputs = owner_.registrationInputs();
  if (adapter == nullptr || inputs.modeChanging) return false;
  std::vector<char> missing(kStatusBuffer, '\0');
  if (brindlex_sharing_worker_missing(missing.data(), missing.size()) > 0) {
    const juce::String text = juce::String::fromUTF8(missing.data());
    if (text != workerMissing_ && owner_.report) owner_.report("Brindlex cannot share: " + text);
    workerMissing_ = text;
    return false;
  }
  workerMissing_.clear();
  const juce::String instance = adapter->instanceIdentity();
  if (instance.isEmpty()) return false;
  serviceRegistration();
  share_.reset(brindlex_sharing_start(registration_.registration(), instance.toRawUTF8()));
  shareGeneration_ = inputs.sourceGeneration;
  return share_ != nullptr;
}

juce::var ProcessorShare::shareStatus() const {
  if (statusSource_ != nullptr) return statusSource_();
  if (share_ != nullptr) return attachmentStatus(share_.get());
  auto* status = new juce::DynamicObject();
  status->setProperty("phase", "unavailable");
  juce::String message;
  NestedPluginAdapter* adapter = owner_.primary();
  if (adapter == nullptr) {
    message = "Load a synth inside Brindlex to share it.";
  } else if (workerMissing_.isNotEmpty()) {
    message = workerMissing_;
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

bool ProcessorShare::sendShareCommand(const juce::var& command) {
  if (commandSink_ != nullptr) return commandSink_(shareCommandLine(command));
  return share_ != nullptr && brindlex_sharing_send_command(share_.get(), shareCommandLine(command).toRawUTF8());
}

bool ProcessorShare::attachMidiBank() {
  if (bank_ != nullptr && statusText(attachmentStatus(bank_.get()), "phase") != "stopped") return true;
  bank_.reset();
  registration_.refreshSoon();
  serviceRegistration();
  bank_.reset(brindlex_sharing_bank_attach(registration_.registration()));
  return bank_ != nullptr;
}

juce::var ProcessorShare::midiBankStatus() const { return bank_ != nullptr ? attachmentStatus(bank_.get()) : juce::var(); }

bool ProcessorShare::sendMidiBankCommand(const juce::var& command) {
  return bank_ != nullptr && brindlex_sharing_send_command(bank_.get(), shareCommandLine(command).toRawUTF8());
}

}  // namespace brindlex::processor
