// The processor's share control: the share registration kept up to date on every tick, the share
// worker's attachment for the hosted synth and the MIDI bank attachment of the instance itself,
// the status objects the panels show and the commands they send.
#include "brindlex/processor/processor_share.hpp"

#include "brindlex/ui_timing/ui_timing_log.hpp"
#include "brindlex/processor/plugin_kinds.hpp"

namespace brindlex::processor {

// The worker's command limit counts the bytes of the line sent, so the line is the compact form:
// JUCE's one-line text with the blanks it puts after its separators taken out (whitespace outside a
// string means nothing in JSON; inside one it is kept).
juce::String shareCommandLine(const juce::var& command) {
  const juce::String spaced = juce::JSON::toString(command, true, 15);
  juce::String compact;
  compact.preallocateBytes(spaced.getNumBytesAsUTF8());
  bool inString = false;
  bool escaped = false;
  for (const juce::juce_wchar c : spaced) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == ' ') {
      continue;
    }
    compact += c;
  }
  return compact;
}

namespace {

constexpr size_t kStatusBuffer = 32769;

juce::var attachmentStatus(BrindlexShareAttachment* attachment) {
  std::vector<char> text(kStatusBuffer, '\0');
  if (!brindlex_sharing_status_json(attachment, text.data(), text.size())) return {};
  return juce::JSON::parse(juce::String::fromUTF8(text.data()));
}

juce::String statusText(const juce::var& status, const char* member) { return status.getProperty(member, {}).toString(); }

// What of the share worker is missing, naming the paths looked for; empty when all of it is there.
juce::String shareWorkerMissing() {
  std::vector<char> missing(kStatusBuffer, '\0');
  if (brindlex_sharing_worker_missing(missing.data(), missing.size()) == 0) return {};
  return juce::String::fromUTF8(missing.data());
}

juce::var unavailable(const juce::String& message) {
  auto* status = new juce::DynamicObject();
  status->setProperty("phase", "unavailable");
  status->setProperty("message", message);
  return juce::var(status);
}

// The attachment's status as the worker's side wrote it, with the user's words beside a stopped
// worker's code: the panels show "message" where there is one.
juce::var inUserWords(juce::var status) {
  if (auto* object = status.getDynamicObject();
      object != nullptr && statusText(status, "error") == "sharing_worker_stopped" && !object->hasProperty("message")) {
    const juce::String missing = shareWorkerMissing();
    object->setProperty("message", missing.isNotEmpty()
                                       ? missing
                                       : juce::String("The share worker stopped. Close and reopen this window to start it again."));
  }
  return status;
}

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
  if (const juce::String text = shareWorkerMissing(); text.isNotEmpty()) {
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
  if (share_ != nullptr) return inUserWords(attachmentStatus(share_.get()));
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
  return unavailable(message);
}

bool ProcessorShare::sendShareCommand(const juce::var& command) {
  if (commandSink_ != nullptr) return commandSink_(shareCommandLine(command));
  return share_ != nullptr && brindlex_sharing_send_command(share_.get(), shareCommandLine(command).toRawUTF8());
}

bool ProcessorShare::attachMidiBank() {
  if (bank_ != nullptr && statusText(attachmentStatus(bank_.get()), "phase") != "stopped") return true;
  bank_.reset();
  // The bank lives in the share worker: without it there is nothing to attach to, and the panel
  // says what is missing rather than waiting.
  bankUnavailable_ = shareWorkerMissing();
  if (bankUnavailable_.isNotEmpty()) return false;
  registration_.refreshSoon();
  serviceRegistration();
  bank_.reset(brindlex_sharing_bank_attach(registration_.registration()));
  if (bank_ == nullptr) bankUnavailable_ = "The share worker did not start. Close and reopen this window to try again.";
  return bank_ != nullptr;
}

juce::var ProcessorShare::midiBankStatus() const {
  if (bank_ != nullptr) return inUserWords(attachmentStatus(bank_.get()));
  return bankUnavailable_.isNotEmpty() ? unavailable(bankUnavailable_) : juce::var();
}

bool ProcessorShare::sendMidiBankCommand(const juce::var& command) {
  return bank_ != nullptr && brindlex_sharing_send_command(bank_.get(), shareCommandLine(command).toRawUTF8());
}

}  // namespace brindlex::processor
