#pragma once
// The processor's share control, an object with its own tick: the share registration kept up to
// date, the share worker's attachment for the hosted synth and the MIDI bank attachment of the
// instance itself, the status objects the panels show and the commands they send (message thread).
// It is the editor's sharing facet.

#include "brindlex/plugin_core/sharing.h"
#include "brindlex/plugin_editor/editor_facets.hpp"
#include "brindlex/plugin_kinds/nested_plugin_adapter.hpp"
#include "brindlex/processor/plugin_kinds.hpp"
#include "brindlex/processor/share_registration.hpp"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <functional>
#include <memory>

namespace brindlex::processor {

// A share or MIDI bank command object as the share worker reads it: one line, at most 15 decimal places.
juce::String shareCommandLine(const juce::var& command);

class ProcessorShare final : public plugin_editor::SharingFacet {
 public:
  // What the share control reads of its processor, at each call.
  struct Owner {
    std::function<ShareRegistrationInputs()> registrationInputs;  // as they stand now
    std::function<NestedPluginAdapter*()> primary;                // null without a primary plugin
    std::function<void(const juce::String&)> report;              // to the host's log; may be empty
  };
  explicit ProcessorShare(Owner owner) : owner_(std::move(owner)) {}

  // One tick: a share whose synth went or changed is stopped, then the registration is kept up to
  // date, only once sharing was asked for: before that nothing of it may enter the project's state.
  void tick();

  // A share attachment is held (or a test's status source stands for one).
  bool hasWorker() const noexcept override { return statusSource_ != nullptr || share_ != nullptr; }
  // Keeps a live share attachment, else attaches one for the hosted synth; false with nothing to
  // attach, or when the share worker is not installed (the status then names what was looked for,
  // and the host's log hears of it).
  bool attachShare() override;
  void stopShare() { share_.reset(); }
  // The share worker's status object (a void value when none can be read).
  juce::var shareStatus() const override;
  // The command as one line for the share worker; false without a worker or when it is refused.
  bool sendShareCommand(const juce::var& command) override;

  // The MIDI bank attachment of the instance, its status (void without one) and its commands.
  bool attachMidiBank() override;
  void closeMidiBank() { bank_.reset(); }
  juce::var midiBankStatus() const override;
  bool sendMidiBankCommand(const juce::var& command) override;

  // Test seams: the source of the status, whose presence stands for a worker, and where command
  // lines go in place of the worker's attachment.
  void setStatusSource(std::function<juce::var()> source) { statusSource_ = std::move(source); }
  void setCommandSink(std::function<bool(const juce::String&)> sink) { commandSink_ = std::move(sink); }

 private:
  struct AttachmentFree {
    void operator()(BrindlexShareAttachment* attachment) const noexcept { brindlex_sharing_attachment_free(attachment); }
  };
  using Attachment = std::unique_ptr<BrindlexShareAttachment, AttachmentFree>;

  void serviceRegistration();

  Owner owner_;
  // The registration first, so that the attachments made from it go before it.
  ShareRegistrationService registration_;
  Attachment share_;
  Attachment bank_;
  uint64_t shareGeneration_ = 0;  // the source generation when the share attached
  juce::String workerMissing_;    // what of the share worker the last attach found missing
  juce::String bankUnavailable_;  // why the last MIDI bank attach has no attachment, in the user's words
  std::function<juce::var()> statusSource_;
  std::function<bool(const juce::String&)> commandSink_;
};

}  // namespace brindlex::processor
