/*
 * Holds what the page side, the controller and the plugin's host side of an audition share, each
 * part behind its own lock. A request travels through the bounded command queue with a deadline, a
 * token and a reply sender, passes the admission check, and its answer comes back through a
 * one-shot reply slot. Status, listening flags and the pending proposal are changed through the
 * functions here so that related values move together. Where status and proposal locks are held at
 * once, status is taken first.
 */
#include "brindlex/plugin_host/audition/session_shared.hpp"

#include <variant>

#include "brindlex/base/digest.hpp"

namespace brindlex::plugin_host::audition {

void AuditionReplySender::send(AuditionReply reply) const {
  const std::scoped_lock hold(slot_->lock);
  // The first reply wins: a second one is dropped, and so is a reply nobody can receive any more.
  if (slot_->receiver_gone || slot_->reply) {
    return;
  }
  slot_->reply = std::move(reply);
  slot_->filled.notify_all();
}

AuditionReplyReceiver::~AuditionReplyReceiver() {
  if (slot_) {
    const std::scoped_lock hold(slot_->lock);
    slot_->receiver_gone = true;
  }
}

std::optional<AuditionReply> AuditionReplyReceiver::wait_for(std::chrono::steady_clock::duration limit) const {
  std::unique_lock hold(slot_->lock);
  // The predicate covers a reply that came before the wait began, as well as spurious wake-ups.
  if (!slot_->filled.wait_for(hold, limit, [this] { return slot_->reply.has_value(); })) {
    return std::nullopt;
  }
  // A copy, so a second wait returns the same reply again.
  return *slot_->reply;
}

AuditionReplyEnds audition_reply_channel() {
  auto slot = std::make_shared<AuditionReplySlot>();
  return AuditionReplyEnds{AuditionReplySender(slot), AuditionReplyReceiver(slot)};
}

bool AuditionCommandQueue::try_push(AuditionCommandRequest request) {
  const std::scoped_lock hold(lock_);
  // Does not wait for room: a full or closed queue refuses at once and the caller has to handle
  // it.
  if (closed_ || requests_.size() >= capacity_) {
    return false;
  }
  requests_.push_back(std::move(request));
  return true;
}

std::optional<AuditionCommandRequest> AuditionCommandQueue::try_pop() {
  const std::scoped_lock hold(lock_);
  if (requests_.empty()) {
    return std::nullopt;
  }
  AuditionCommandRequest request = std::move(requests_.front());
  requests_.pop_front();
  return request;
}

void AuditionCommandQueue::close() {
  const std::scoped_lock hold(lock_);
  // Set under the same lock as the clearing, so no push can slip in behind it.
  closed_ = true;
  requests_.clear();
}

// The renderer is built from the member clock because session_clock has been moved from by then,
// so clock must be declared before renderer.
AuditionSessionShared::AuditionSessionShared(std::shared_ptr<const base::MonotonicClock> session_clock)
    : status(json::Value::object()),
      clock(std::move(session_clock)),
      renderer(std::make_shared<PrivateRendererState>(clock)) {
  status.set("state", "loading");
  status.set("detail", "Creating a separate copy of your synth");
  // Without a wake event stop_wake stays empty, and stop() then just sets the flag.
  if (auto made = platform::WakeEvent::make()) stop_wake.emplace(std::move(*made));
}

void AuditionSessionShared::stop() {
  // The flag goes first so that a thread woken by the signal already sees it.
  stopped.store(true);
  if (stop_wake) stop_wake->signal();
}

std::string audition_status_json(AuditionSessionShared& shared) {
  const std::scoped_lock hold(shared.status_lock);
  return json::value_to_json(shared.status);
}

void audition_status_set_detail(AuditionSessionShared& shared, std::string_view text) {
  const std::scoped_lock hold(shared.status_lock);
  // Once the status is final its text is frozen, and later details are dropped.
  if (!shared.status_final) {
    shared.status.set("detail", text);
  }
}

namespace {
void capture_active(AuditionSessionShared& shared, bool active) {
  if (shared.capture) outbound::outbound_audio_set_active(shared.capture->reader(), active);
}
}  // namespace

void audition_set_listening(AuditionSessionShared& shared, bool owner, bool listening) {
  const std::scoped_lock hold(shared.listening_lock);
  (owner ? shared.owner_listening : shared.guest_listening).store(listening);
  // Capture runs while either side listens: if the guest leaves and the owner stays, this is still
  // true. One lock spans the update and the result, so two callers cannot publish a stale mix.
  const bool either = shared.owner_listening.load() || shared.guest_listening.load();
  shared.renderer->listening.store(either);
  capture_active(shared, either);
}

void audition_listening_off(AuditionSessionShared& shared) {
  const std::scoped_lock hold(shared.listening_lock);
  shared.owner_listening.store(false);
  shared.guest_listening.store(false);
  shared.renderer->listening.store(false);
  capture_active(shared, false);
}

void audition_propose(AuditionSessionShared& shared, std::vector<std::uint8_t> state, std::uint64_t id,
                      std::string_view detail) {
  const std::scoped_lock status(shared.status_lock);  // status first, then proposal
  const std::scoped_lock hold(shared.proposal_lock);
  shared.proposal.state = std::move(state);
  shared.proposal.id = id;
  if (!shared.status_final) {
    shared.status.set("proposal", true);
    shared.status.set("detail", detail);
  }
}

std::uint64_t audition_pending_proposal(AuditionSessionShared& shared) {
  const std::scoped_lock hold(shared.proposal_lock);
  // Zero means nothing is pending, so a real proposal must not use id 0.
  return shared.proposal.state ? shared.proposal.id : 0;
}

std::optional<std::vector<std::uint8_t>> audition_proposed_state(AuditionSessionShared& shared, std::uint64_t id) {
  const std::scoped_lock hold(shared.proposal_lock);
  if (!shared.proposal.state || shared.proposal.id != id) {
    return std::nullopt;
  }
  // Copied out, so the proposal stays pending until it is answered or cancelled.
  return *shared.proposal.state;
}

void audition_answer_proposal(AuditionSessionShared& shared, std::uint64_t id, std::optional<std::string_view> text) {
  {
    // This lock is released before the status lock is taken; nesting them in this order could
    // deadlock against audition_propose.
    const std::scoped_lock hold(shared.proposal_lock);
    if (!shared.proposal.state || shared.proposal.id != id) {
      return;
    }
    shared.proposal.state.reset();
  }
  const std::scoped_lock hold(shared.status_lock);
  if (shared.status_final) {
    return;
  }
  shared.status.set("proposal", false);
  // No text means the host applied the sound; a given text replaces that message.
  shared.status.set("detail", text ? *text : std::string_view(kHostApplied));
}

std::string AuditionRefusal::text() const {
  switch (kind) {
    case Kind::request_refused: return kRequestRefused;
    case Kind::proposal_pending: return kProposalPending;
    case Kind::invalid_parameter_page: return kInvalidParameterPage;
    case Kind::command_failed: return detail;
  }
  return detail;
}

std::optional<AuditionRefusal> audition_command_admit(const AuditionCommandRequest& request,
                                                      AuditionSessionShared& shared,
                                                      std::chrono::steady_clock::time_point now) {
  using Kind = AuditionRefusal::Kind;
  // A request is still admitted at exactly its deadline.
  if (now > request.deadline) {
    return AuditionRefusal{Kind::request_refused, {}};
  }
  if (!request.owner) {
    const std::scoped_lock hold(shared.guest_token_lock);
    // No guest link issued yet: no token, however empty, admits a guest.
    if (shared.guest_token.empty() ||
        !base::constant_time_equal(std::string_view(shared.guest_token), std::string_view(request.token))) {
      return AuditionRefusal{Kind::request_refused, {}};
    }
  }
  // These four would change the sound under a pending proposal. Cancelling has to stay allowed, or
  // the page could not lift the lock.
  const bool edits_the_proposal =
      std::holds_alternative<ParameterCommand>(request.command) || std::holds_alternative<LoadCommand>(request.command) ||
      std::holds_alternative<ProposeCommand>(request.command) || std::holds_alternative<TestPhraseCommand>(request.command);
  if (edits_the_proposal) {
    const std::scoped_lock hold(shared.proposal_lock);
    if (shared.proposal.state) {
      return AuditionRefusal{Kind::proposal_pending, {}};
    }
  }
  return std::nullopt;
}

}  // namespace brindlex::plugin_host::audition
