// The audition session of this build (the core's C functions), and the questions: the host's or
// the toolkit's.
#include "brindlex/processor/private_audition.hpp"

#include "brindlex/host_questions_abi/host_questions.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>

namespace brindlex::processor {
namespace {

constexpr size_t kTextBuffer = 1024;

// Owns both C handles. Block feeding uses only the recorder and the other calls use the session,
// which is why the recorder can be freed earlier, through freeRecorder.
class CoreAuditionSession final : public AuditionSessionPort {
 public:
  CoreAuditionSession(BrindlexAuditionSession* session, BrindlexAuditionRecorder* recorder)
      : session_(session), recorder_(recorder) {}
  ~CoreAuditionSession() override {
    brindlex_audition_recorder_free(recorder_);
    brindlex_audition_session_free(session_);
  }

  bool isAlive() override { return brindlex_audition_is_alive(session_) != 0; }
  bool isActive() override { return brindlex_audition_is_active(session_) != 0; }
  juce::String pageUrl() override {
    // Zero-filled, so if nothing is written the result is an empty string, which
    // isAuditionPageAddress refuses.
    std::array<char, kTextBuffer> url{};
    brindlex_audition_page_url(session_, url.data(), url.size());
    return juce::String::fromUTF8(url.data());
  }
  std::optional<juce::String> issueGuestLink(bool allowDawMidi) override {
    std::array<char, kTextBuffer> link{};
    if (brindlex_audition_issue_guest_link(session_, allowDawMidi ? 1 : 0, link.data(), link.size()) != 1) return std::nullopt;
    return juce::String::fromUTF8(link.data());
  }
  uint64_t pendingProposal() override { return brindlex_audition_pending_proposal(session_); }
  // The returned bytes are owned here and freed before the copy result is looked at, so no path
  // leaks them. An empty state skips the copy and comes back as an empty block, which differs from
  // the nullopt given for no bytes or a failed copy.
  std::optional<juce::MemoryBlock> takeState(uint64_t proposal) override {
    brindlex_owned_bytes* bytes = brindlex_audition_take_state(session_, proposal);
    if (bytes == nullptr) return std::nullopt;
    juce::MemoryBlock state(static_cast<size_t>(brindlex_bytes_len(bytes)));
    const int32_t copied = state.getSize() == 0 ? 0
                                                : brindlex_bytes_copy(bytes, static_cast<uint8_t*>(state.getData()), state.getSize());
    brindlex_bytes_free(bytes);
    if (copied != 0) return std::nullopt;
    return state;
  }
  // A null detail reports an applied sound; a text gives the reason for a refusal.
  void reply(uint64_t proposal, const juce::String* detail) override {
    brindlex_audition_reply(session_, proposal, detail != nullptr ? detail->toRawUTF8() : nullptr);
  }
  void sourceRetired() override { brindlex_audition_source_retired(session_); }
  // eventCount can be larger than the number of events behind the pointer, because
  // ProcessorAudition::feed goes on counting after its array is full.
  void feedBlock(double sampleRate, int frames, const BlockTransport& transport, const BlockMidiEvent* events,
                 uint32_t eventCount) noexcept override {  // real-time
    brindlex_audition_feed_block(recorder_, sampleRate, frames, &transport, events, eventCount);
  }
  // Clearing the pointer keeps the destructor from freeing the same recorder twice. No block may
  // be feeding at this time; close ensures that by clearing feed_ while audio is stopped.
  void freeRecorder() override {
    brindlex_audition_recorder_free(recorder_);
    recorder_ = nullptr;
  }

 private:
  BrindlexAuditionSession* session_;
  BrindlexAuditionRecorder* recorder_;
};

bool isLowerHex(juce::juce_wchar c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

// The opener passes the captured path, id and state to the core. A null session becomes a failure
// with the text from the error buffer; otherwise both handles pass to the port, which frees them.
AuditionSessionOpener coreAuditionSessionOpener() {
  return [](const NestedPluginSavedState& live) -> ProcessorResult<std::unique_ptr<AuditionSessionPort>> {
    std::array<char, kTextBuffer> error{};
    BrindlexAuditionRecorder* recorder = nullptr;
    BrindlexAuditionSession* session = brindlex_audition_open(
        live.bundlePath.toRawUTF8(), live.pluginId.toRawUTF8(), static_cast<const uint8_t*>(live.opaqueState.getData()),
        live.opaqueState.getSize(), &recorder, error.data(), error.size());
    if (session == nullptr) return processorFailure(juce::String::fromUTF8(error.data()));
    return std::make_unique<CoreAuditionSession>(session, recorder);
  };
}

// Here ask returns before the user has answered, so a callback must check that whatever it refers
// to still exists.
AuditionQuestions toolkitAuditionQuestions() {
  AuditionQuestions questions;
  // A host without a screen (a render farm, a headless test host) has nobody to ask.
  questions.canAsk = [] { return juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() != nullptr; };
  questions.ask = [](const juce::String& title, const juce::String& message, const juce::String& yes, const juce::String& no,
                     std::function<void(int)> answered) {
    const auto options = juce::MessageBoxOptions()
                             .withIconType(juce::MessageBoxIconType::QuestionIcon)
                             .withTitle(title)
                             .withMessage(message)
                             .withButton(yes)
                             .withButton(no);
    // Any result other than 1 is passed on as 0, so an unexpected one counts as a refusal.
    juce::AlertWindow::showAsync(options, [answered = std::move(answered)](int result) { answered(result == 1 ? 1 : 0); });
  };
  questions.openInBrowser = [](const juce::String& url) { static_cast<void>(juce::URL(url).launchInDefaultBrowser()); };
  return questions;
}

// The host's table is looked up for each question and not stored. If there is no usable one, the
// toolkit's version answers; opening the browser is the toolkit's job in both cases.
AuditionQuestions hostAuditionQuestions(std::function<const void*(const char* id)> hostExtension) {
  auto offered = [hostExtension = std::move(hostExtension)]() -> const brindlex_host_questions* {
    const auto* table = static_cast<const brindlex_host_questions*>(hostExtension(BRINDLEX_HOST_QUESTIONS_EXTENSION));
    // Both functions and exactly version 1 are required, so a partly filled table falls back as a
    // whole instead of mixing host and toolkit.
    if (table == nullptr || table->struct_version != 1 || table->can_ask == nullptr || table->ask == nullptr) {
      return nullptr;
    }
    return table;
  };
  AuditionQuestions toolkit = toolkitAuditionQuestions();
  AuditionQuestions questions;
  questions.canAsk = [offered, canAsk = std::move(toolkit.canAsk)] {
    const brindlex_host_questions* host = offered();
    return host != nullptr ? host->can_ask(host->context) == 1 : canAsk();
  };
  questions.ask = [offered, ask = std::move(toolkit.ask)](const juce::String& title, const juce::String& message,
                                                           const juce::String& yes, const juce::String& no,
                                                           std::function<void(int)> answered) {
    const brindlex_host_questions* host = offered();
    if (host == nullptr) return ask(title, message, yes, no, std::move(answered));
    // The host answers within the call, so answered runs before ask returns, unlike with the
    // toolkit. Callers must have their own state in order before asking.
    const int32_t answer =
        host->ask(host->context, title.toRawUTF8(), message.toRawUTF8(), yes.toRawUTF8(), no.toRawUTF8());
    answered(answer == 1 ? 1 : 0);
  };
  questions.openInBrowser = std::move(toolkit.openInBrowser);
  return questions;
}

// Matches the whole address: the loopback origin, a port, "/#" and a token of exactly 64 lowercase
// hex digits. For a rest of "8080/#" plus token, marker is 4, the port is the first four
// characters and the token starts at 6.
bool isAuditionPageAddress(const juce::String& url) {
  static const juce::String kOrigin = "http://127.0.0.1:";
  if (!url.startsWith(kOrigin)) return false;
  const juce::String rest = url.substring(kOrigin.length());
  const int marker = rest.indexOf("/#");
  // One to five characters for the port keeps getIntValue within int; 70000 passes here and fails
  // the range check below.
  if (marker < 1 || marker > 5) return false;
  const juce::String port = rest.substring(0, marker);
  if (!port.containsOnly("0123456789") || port.getIntValue() < 1 || port.getIntValue() > 65535) return false;
  const juce::String token = rest.substring(marker + 2);
  if (token.length() != 64) return false;
  for (const auto c : token) {
    if (!isLowerHex(c)) return false;
  }
  return true;
}

// Dropping control characters and the Unicode line and paragraph separators keeps a name from
// adding lines of its own to the question.
juce::String participantLabel(const juce::String& name) {
  juce::String kept;
  int count = 0;
  for (const auto c : name) {
    if (c < 0x20 || (c >= 0x7f && c < 0xa0) || c == 0x2028 || c == 0x2029) continue;
    // Dropped characters have already been skipped, so only kept ones count: a name of 70 letters
    // ends after its 64th.
    if (count++ == 64) break;
    kept += juce::String::charToString(c);
  }
  return "\"" + kept + "\"";
}

}  // namespace brindlex::processor
