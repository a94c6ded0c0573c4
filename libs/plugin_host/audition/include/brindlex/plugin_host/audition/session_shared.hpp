#pragma once
// What the private audition's threads share: the session's flags, the guest token, the status object
// the page shows, the one pending sound proposal, and the queue of page commands with their one-slot
// reply channels. The controller thread reads commands and writes the status; the HTTP server's
// threads queue commands and read the status; the processor's threads answer proposals.
//
// Lock order: the status lock may be held while the proposal lock is taken, never the reverse; the
// guest-token lock is never held with another.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brindlex/base/error.hpp"
#include "brindlex/json/value.hpp"
#include "brindlex/platform/poll.hpp"
#include "brindlex/plugin_host/audition/command.hpp"
#include "brindlex/plugin_host/audition/ingress.hpp"
#include "brindlex/plugin_host/audition/renderer.hpp"
#include "brindlex/plugin_host/outbound/audio_capture.hpp"

namespace brindlex::plugin_host::audition {

inline constexpr char kRequestRefused[] = "Request expired or permission revoked";
inline constexpr char kInvalidParameterPage[] = "Invalid parameter page";
inline constexpr char kProposalPending[] = "Sound proposed to host. Cancel the proposal before further edits.";
inline constexpr char kHostApplied[] = "Host applied the audition sound. Your draft is retained.";
inline constexpr std::size_t kAuditionCommandQueueCapacity = 8;

// Why a command was refused; text() is the page's "error".
struct AuditionRefusal {
  enum class Kind : std::uint8_t {
    request_refused,         // past its deadline, or a guest whose token does not admit it
    proposal_pending,        // it would change the sound proposed to the host
    invalid_parameter_page,  // a parameter page's offset or query is out of bounds
    command_failed,          // it ran and failed: the command's own text in `detail`
  };
  Kind kind = Kind::command_failed;
  std::string detail;

  [[nodiscard]] std::string text() const;
  friend bool operator==(const AuditionRefusal&, const AuditionRefusal&) = default;
};

// A command's outcome: the reply object, or the refusal.
using AuditionReply = base::Result<json::Value, AuditionRefusal>;

// The one slot a reply travels through. The receiver may give up; a reply sent after that is dropped.
struct AuditionReplySlot {
  std::mutex lock;
  std::condition_variable filled;
  std::optional<AuditionReply> reply;
  bool receiver_gone = false;
};

class AuditionReplySender {
 public:
  explicit AuditionReplySender(std::shared_ptr<AuditionReplySlot> slot) : slot_(std::move(slot)) {}
  // Fills the slot once; later replies, and replies nobody waits for, are dropped.
  void send(AuditionReply reply) const;

 private:
  std::shared_ptr<AuditionReplySlot> slot_;
};

class AuditionReplyReceiver {
 public:
  explicit AuditionReplyReceiver(std::shared_ptr<AuditionReplySlot> slot) : slot_(std::move(slot)) {}
  AuditionReplyReceiver(AuditionReplyReceiver&&) noexcept = default;
  AuditionReplyReceiver& operator=(AuditionReplyReceiver&&) noexcept = default;
  AuditionReplyReceiver(const AuditionReplyReceiver&) = delete;
  AuditionReplyReceiver& operator=(const AuditionReplyReceiver&) = delete;
  ~AuditionReplyReceiver();
  // The reply, once sent; nothing when the wait ran out first.
  [[nodiscard]] std::optional<AuditionReply> wait_for(std::chrono::steady_clock::duration limit) const;

 private:
  std::shared_ptr<AuditionReplySlot> slot_;
};

struct AuditionReplyEnds {
  AuditionReplySender sender;
  AuditionReplyReceiver receiver;
};
[[nodiscard]] AuditionReplyEnds audition_reply_channel();

// One page command on its way to the controller.
struct AuditionCommandRequest {
  AuditionReplySender reply;
  std::string token;  // the bearer token the caller presented
  AuditionCommand command;
  std::chrono::steady_clock::time_point deadline;
  bool owner = false;
};

// Bounded (eight requests), taken one at a time in arrival order; never waited on by either side.
class AuditionCommandQueue {
 public:
  explicit AuditionCommandQueue(std::size_t capacity = kAuditionCommandQueueCapacity) : capacity_(capacity) {}
  // False when the queue is full or closed; the request is dropped.
  [[nodiscard]] bool try_push(AuditionCommandRequest request);
  [[nodiscard]] std::optional<AuditionCommandRequest> try_pop();
  void close();

 private:
  std::mutex lock_;
  std::deque<AuditionCommandRequest> requests_;
  std::size_t capacity_;
  bool closed_ = false;
};

struct PendingProposal {
  std::optional<std::vector<std::uint8_t>> state;  // present while a proposal is pending
  std::uint64_t id = 0;
};

struct AuditionSessionShared {
  AuditionSessionShared() : AuditionSessionShared(base::steady_clock()) {}
  // Every time of the session is read on `clock`: the controller's ticks, the commands' deadlines
  // and the renderer's.
  explicit AuditionSessionShared(std::shared_ptr<const base::MonotonicClock> session_clock);

  // Stops the session: the flag, and the wake that ends the controller's pause.
  void stop();
  std::atomic<bool> stopped{false};
  std::optional<platform::WakeEvent> stop_wake;
  std::atomic<bool> source_attached{true};
  std::atomic<bool> guest_capture_permission{false};
  // Who asked to listen: the owner and the guest each have their own flag, so that a guest who
  // closes the page does not silence the owner. The renderer's flag is set while either is; the
  // lock makes a change of one flag and the renderer's flag one step, so an owner and a guest
  // switching at once cannot leave the renderer's flag from the older of the two.
  std::mutex listening_lock;
  std::atomic<bool> owner_listening{false};
  std::atomic<bool> guest_listening{false};

  std::mutex guest_token_lock;
  std::string guest_token;

  std::mutex status_lock;
  json::Value status;  // an object; starts "loading", with the creation text as "detail"
  bool status_final = false;  // after a controller failure nothing writes the status any more

  std::mutex proposal_lock;
  PendingProposal proposal;

  std::shared_ptr<const base::MonotonicClock> clock;
  std::shared_ptr<PrivateRendererState> renderer;
  std::shared_ptr<AuditionIngressState> ingress;
  // The audition's outbound capture; its counters are published. Released when the controller ends.
  std::optional<outbound::OutboundCaptureOwner> capture;
};

// The status object as JSON text, members in ascending byte order.
[[nodiscard]] std::string audition_status_json(AuditionSessionShared& shared);
// Sets "detail", unless the status is final.
void audition_status_set_detail(AuditionSessionShared& shared, std::string_view text);

// The caller's own listening flag; the renderer plays, and the capture is active, while either
// flag is set.
void audition_set_listening(AuditionSessionShared& shared, bool owner, bool listening);
// Both flags off (an overflow, a new guest link, a failed load, the end of the audition).
void audition_listening_off(AuditionSessionShared& shared);

// The controller's side of the proposal slot: the state goes in and the status says so in one step,
// so a review that answers at once cannot be overwritten by the proposal's own "detail".
void audition_propose(AuditionSessionShared& shared, std::vector<std::uint8_t> state, std::uint64_t id,
                      std::string_view detail);
// The processor's view of the proposal slot: the pending id (0 for none), a copy of the pending
// state for that id, and the answer, which empties the slot and tells the participant.
[[nodiscard]] std::uint64_t audition_pending_proposal(AuditionSessionShared& shared);
[[nodiscard]] std::optional<std::vector<std::uint8_t>> audition_proposed_state(AuditionSessionShared& shared,
                                                                               std::uint64_t id);
void audition_answer_proposal(AuditionSessionShared& shared, std::uint64_t id, std::optional<std::string_view> text);

// The checks before a command runs, in order: its deadline, the guest token (compared in constant
// time; owners skip it), then the pending proposal for the commands that would change the proposed
// sound. The refusal, or nothing when the command may run.
[[nodiscard]] std::optional<AuditionRefusal> audition_command_admit(const AuditionCommandRequest& request,
                                                                    AuditionSessionShared& shared,
                                                                    std::chrono::steady_clock::time_point now);

}  // namespace brindlex::plugin_host::audition
