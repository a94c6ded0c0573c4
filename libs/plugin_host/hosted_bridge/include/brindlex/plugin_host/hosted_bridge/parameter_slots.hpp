#pragma once
// Parameter values of one hosted instance, carried between the connector thread (which talks to
// the daemon) and the side that drives the hosted plugin (the audio thread while the plugin is
// active, the message thread while it is not), neither ever waiting for the other.
//
// Plugin to daemon: the plugin side publishes each reported value into its slot with a new
// generation; the connector collects the slots it has not delivered yet. Daemon to plugin: the
// connector queues each checked command with a token and the connection epoch; the plugin side
// pops the commands of the current epoch, applies them and queues a confirmation with the token.
//
// Every plugin-side operation is lock-free, allocation-free and bounded. A plugin-side failure never
// stops the program: it is counted, kept as the last fault for diagnostics, and where the exchange
// can no longer be trusted it sets `failed`, after which the owner restarts the bridge with fresh
// slots.
//
// The plugin side also signals a wake event when it leaves the connector something (a
// confirmation, a change, a failure), so that the connector's wait ends at once: only the first
// notice after each take writes it, one non-blocking write per wake.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "brindlex/audio_engine/realtime_queue.hpp"
#include "brindlex/base/error.hpp"
#include "brindlex/base/uuid.hpp"
#include "brindlex/c_abi/parameter_records.h"
#include "brindlex/platform/poll.hpp"
#include "brindlex/plugin_host/hosted_bridge/hosted_manifest.hpp"

namespace brindlex::plugin_host::hosted_bridge {

inline constexpr std::size_t kHostedQueueCapacity = 64;
// The last connection epoch handed out is 2^64 - 2; 2^64 - 1 is only ever reached by retiring.
inline constexpr std::uint64_t kLastConnectionEpoch = ~std::uint64_t{0} - 1;

// One queued daemon command. Plain data: it crosses threads through a real-time queue.
struct HostedParameterCommand {
  std::optional<double> native_value;      // present exactly when normalized_value is
  std::optional<double> normalized_value;
  std::uint64_t token = 0;
  std::uint64_t epoch = 0;
  base::Uuid instance_id;
  base::Uuid parameter_id;
  std::uint32_t native_id = 0;
  GesturePhase phase = GesturePhase::update;  // carried unchanged
};

// One applied command, back to the connector.
struct HostedParameterConfirmation {
  base::Uuid instance_id;
  base::Uuid parameter_id;
  std::uint64_t token = 0;
  std::uint64_t epoch = 0;
  double value = 0.0;
};
static_assert(sizeof(HostedParameterConfirmation) == 56);

// A daemon command as the connector decoded it.
struct HostedCommandRequest {
  std::optional<double> normalized_value;
  Identity instance_id;
  Identity parameter_id;
  GesturePhase phase = GesturePhase::update;
};

struct HostedExchangeError {
  enum class Kind : std::uint8_t {
    epoch_exhausted,
    inactive_connection,
    unknown_parameter,
    read_only_parameter,
    token_exhausted,
    queue_full,
    message_sequence_exhausted,
    unmatched_confirmation,
    invalid_snapshot_value,
  };
  Kind kind;
  [[nodiscard]] std::string text() const;
};

// Why the plugin side counted a report or an operation as faulty; the last one is kept.
enum class HostedSlotFault : std::uint8_t {
  none,
  value_not_finite,        // the report was dropped
  value_out_of_range,      // the report was clamped into the range
  confirmation_queue_full,  // the value went out as a change instead of a confirmation
  pending_list_full,       // sets failed
  generations_exhausted,   // sets failed
  epochs_exhausted,        // sets failed
  broken_invariant,        // sets failed
  unplaceable_report,      // a value for no parameter, or not a number; sets failed
  plugin_flush_unavailable,  // the plugin cannot take a parameter flush; sets failed
};

struct HostedSlotFaultReport {
  HostedSlotFault fault = HostedSlotFault::none;
  std::uint32_t native_id = 0;  // of the parameter concerned, when there is one
  [[nodiscard]] std::string text() const;
  friend bool operator==(const HostedSlotFaultReport&, const HostedSlotFaultReport&) = default;
};

struct HostedSlotCounters {
  std::uint64_t commands_received = 0;
  std::uint64_t commands_in_flight = 0;
  std::uint64_t commands_accepted = 0;
  std::uint64_t commands_stale = 0;
  std::uint64_t commands_confirmed = 0;
  std::uint64_t queue_overflows = 0;
  std::uint64_t changes_published = 0;
  std::uint64_t changes_overwritten = 0;
  std::uint64_t changes_observed = 0;
  std::uint64_t failures = 0;
  std::uint64_t reports_dropped = 0;
  std::uint64_t reports_clamped = 0;
  std::uint64_t confirmations_published_as_changes = 0;
};

class HostedParameterSlots {
 public:
  // Every slot at generation 0 with its binding's value; counters and epochs 0; not failed. Without
  // a wake event the connector's waits end only on their own time-out.
  static std::shared_ptr<HostedParameterSlots> make(std::vector<HostedParameterBinding> bindings,
                                                    std::optional<platform::WakeEvent> wake = std::nullopt);

  [[nodiscard]] const std::vector<HostedParameterBinding>& bindings() const { return bindings_; }
  [[nodiscard]] std::size_t size() const { return bindings_.size(); }

  // The slot's generation and value read under its sequence lock. // real-time
  [[nodiscard]] std::pair<std::uint64_t, double> read(std::size_t slot) const noexcept;
  // The slot of a native identifier, by binary search. // real-time
  [[nodiscard]] std::optional<std::size_t> find_native(std::uint32_t native_id) const noexcept;
  // The slot of an address, by binary search on an index built once.
  [[nodiscard]] std::optional<std::size_t> find_address(const protocol::ParameterAddress& address) const;

  [[nodiscard]] std::uint64_t connection_epoch() const noexcept { return connection_epoch_.load(); }
  [[nodiscard]] std::uint64_t registered_epoch() const noexcept { return registered_epoch_.load(); }
  [[nodiscard]] bool failed() const noexcept { return failed_.load(std::memory_order_acquire); }
  // How often the exchange was failed; a change tells a reader that a failure is new. // real-time
  [[nodiscard]] std::uint64_t failure_count() const noexcept { return failures_.load(std::memory_order_acquire); }
  // Commands queued for the plugin side that it has not taken yet. // real-time
  [[nodiscard]] bool commands_waiting() const noexcept { return commands_in_flight_.load(std::memory_order_acquire) > 0; }
  // registered_epoch non-zero and equal to connection_epoch, and not failed.
  [[nodiscard]] bool registration_current() const noexcept;
  [[nodiscard]] HostedSlotCounters counters() const noexcept;
  [[nodiscard]] HostedSlotFaultReport last_fault() const noexcept;

  // Connector side: begins a fresh connection epoch (1 to 2^64 - 2).
  [[nodiscard]] base::Result<std::uint64_t, HostedExchangeError> next_epoch() noexcept;
  // Owner side: makes every queued command stale; the previous epoch. At the last epoch it sets
  // failed instead.
  std::uint64_t retire_epoch() noexcept;
  // The connector sent a confirmation on to the daemon.
  void count_confirmed() noexcept { commands_confirmed_.fetch_add(1); }
  // The connector dropped a confirmation of an earlier epoch.
  void count_stale() noexcept { commands_stale_.fetch_add(1); }
  // Something besides the slots awaits the connector (a text its plugin formatted).
  void wake_connector() noexcept { notify(); }

  HostedParameterSlots(const HostedParameterSlots&) = delete;
  HostedParameterSlots& operator=(const HostedParameterSlots&) = delete;

 private:
  friend class HostedParameterExchange;
  friend class HostedParameterAudioBridge;
  friend struct HostedParameterSlotsTestAccess;  // tests reach the counters' far ends
  HostedParameterSlots(std::vector<HostedParameterBinding> bindings, std::optional<platform::WakeEvent> wake);

  struct alignas(64) Slot {
    std::atomic<std::uint64_t> sequence{0};
    std::atomic<std::uint64_t> generation{0};
    std::atomic<std::uint64_t> observed_generation{0};
    std::atomic<double> value{0.0};
  };

  void write(std::size_t slot, double value, std::uint64_t generation) noexcept;  // real-time
  // Counts a fault and keeps it as the last one; `fail` also sets failed. // real-time
  void fault(HostedSlotFault fault, std::uint32_t native_id, bool fail) noexcept;
  // Something is there for the connector: the first notice after its take signals the event. // real-time
  void notify() noexcept {
    if (wake_) wake_->notify();
  }

  std::vector<HostedParameterBinding> bindings_;
  // The bindings' native identifiers, in the same (ascending) order: the audio thread's binary
  // search walks 4 bytes per binding instead of a whole binding.
  std::vector<std::uint32_t> native_ids_;
  // When the identifiers are dense (the largest below four per binding plus 1024), the slot of
  // each identifier at its own index (kNoSlot where none): one load instead of a search.
  static constexpr std::uint32_t kNoSlot = ~std::uint32_t{0};
  std::vector<std::uint32_t> slot_by_native_;
  std::unique_ptr<Slot[]> slots_;
  // (address, slot) in address order, for the connector's command lookups.
  std::vector<std::pair<protocol::ParameterAddress, std::size_t>> address_index_;

  std::atomic<std::uint64_t> generation_counter_{0};
  std::atomic<std::uint64_t> connection_epoch_{0};
  std::atomic<std::uint64_t> registered_epoch_{0};
  std::atomic<bool> failed_{false};
  std::atomic<std::uint64_t> last_fault_{0};  // fault kind << 32 | native id
  std::optional<platform::CoalescedWake> wake_;

  std::atomic<std::uint64_t> commands_received_{0};
  std::atomic<std::uint64_t> commands_in_flight_{0};
  std::atomic<std::uint64_t> commands_accepted_{0};
  std::atomic<std::uint64_t> commands_stale_{0};
  std::atomic<std::uint64_t> commands_confirmed_{0};
  std::atomic<std::uint64_t> queue_overflows_{0};
  std::atomic<std::uint64_t> changes_published_{0};
  std::atomic<std::uint64_t> changes_overwritten_{0};
  std::atomic<std::uint64_t> changes_observed_{0};
  std::atomic<std::uint64_t> failures_{0};
  std::atomic<std::uint64_t> reports_dropped_{0};
  std::atomic<std::uint64_t> reports_clamped_{0};
  std::atomic<std::uint64_t> confirmations_published_as_changes_{0};
};

// The connector's side; used by the connector thread only.
class HostedParameterExchange {
 public:
  HostedParameterExchange(std::shared_ptr<HostedParameterSlots> slots,
                          audio_engine::RealtimeProducer<HostedParameterCommand> commands,
                          audio_engine::RealtimeConsumer<HostedParameterConfirmation> confirmations);
  HostedParameterExchange(HostedParameterExchange&&) noexcept = default;
  HostedParameterExchange& operator=(HostedParameterExchange&&) noexcept = default;

  [[nodiscard]] HostedParameterSlots& slots() const { return *slots_; }
  [[nodiscard]] const std::shared_ptr<HostedParameterSlots>& shared_slots() const { return slots_; }
  [[nodiscard]] std::uint64_t next_token() const { return next_token_; }
  [[nodiscard]] const std::vector<std::uint64_t>& delivered_generations() const { return delivered_; }

  // A fresh connection epoch, with a new reference to the slots.
  [[nodiscard]] base::Result<std::pair<std::shared_ptr<HostedParameterSlots>, std::uint64_t>, HostedExchangeError>
  begin_epoch();
  // Checks the command against the bindings and queues it; its token.
  [[nodiscard]] base::Result<std::uint64_t, HostedExchangeError> enqueue(const HostedCommandRequest& command,
                                                                         std::uint64_t epoch);
  // The slots not delivered yet, by ascending generation; nothing is marked delivered.
  [[nodiscard]] std::vector<HostedParameterChange> collect_changes() const;
  // Every slot, read under its lock; a value that is not a normalized value fails.
  [[nodiscard]] base::Result<std::vector<HostedParameterChange>, HostedExchangeError> snapshot() const;
  void apply_generations(std::span<const HostedParameterChange> changes);
  void mark_observed(std::uint64_t generation, std::uint64_t slot_index);
  // The event the plugin side signals when it leaves something here; nullptr when there is none.
  // The caller's wait must still end on a time-out of its own.
  [[nodiscard]] const platform::WakeEvent* wake_event() const noexcept {
    return slots_->wake_ ? &slots_->wake_->event() : nullptr;
  }
  // Before looking at the confirmations and the slots: a notice from then on wakes the next wait.
  // Cleared first, then open, so that a notice in between is seen by the look that follows.
  void take_wake() noexcept {
    if (slots_->wake_) slots_->wake_->take();
  }
  // The oldest confirmation, or nothing.
  [[nodiscard]] std::optional<HostedParameterConfirmation> take_confirmation() noexcept {
    return confirmations_.pop();
  }

 private:
  friend struct HostedParameterSlotsTestAccess;
  // Records one change as delivered; false for a slot index outside the slots.
  bool record_delivered(std::uint64_t generation, std::uint64_t slot_index);

  std::shared_ptr<HostedParameterSlots> slots_;
  audio_engine::RealtimeProducer<HostedParameterCommand> commands_;
  audio_engine::RealtimeConsumer<HostedParameterConfirmation> confirmations_;
  std::vector<std::uint64_t> delivered_;
  std::uint64_t next_token_ = 1;
};

// The plugin side. Exactly one exists per running bridge; it moves between the bridge runtime and
// the plugin driver, and only its holder uses it.
class HostedParameterAudioBridge {
 public:
  HostedParameterAudioBridge(std::shared_ptr<HostedParameterSlots> slots,
                             audio_engine::RealtimeConsumer<HostedParameterCommand> commands,
                             audio_engine::RealtimeProducer<HostedParameterConfirmation> confirmations);
  HostedParameterAudioBridge(HostedParameterAudioBridge&&) noexcept = default;
  HostedParameterAudioBridge& operator=(HostedParameterAudioBridge&&) noexcept = default;

  [[nodiscard]] const HostedParameterSlots& slots() const { return *slots_; }

  // The oldest queued command of the current epoch; older epochs are counted stale. // real-time
  [[nodiscard]] std::optional<HostedParameterCommand> pop_command() noexcept;
  // Appends a popped command to the pending list (room for 64). // real-time
  void accept_command(const HostedParameterCommand& command) noexcept;
  // The plugin reports native value `value` for `native_id`. False only when the exchange failed
  // (a non-finite report is dropped and an out-of-range one clamped; both are counted). // real-time
  bool set_native(std::uint32_t native_id, double value) noexcept;
  // Applies and confirms every pending command; the list itself is the owner's to clear. // real-time
  void flush_commands() noexcept;
  [[nodiscard]] bool failed() const noexcept { return slots_->failed(); }  // real-time
  [[nodiscard]] std::uint64_t failure_count() const noexcept { return slots_->failure_count(); }  // real-time
  // The plugin reported something the exchange cannot place, or its flush is out of reach: the
  // exchange fails until the bridge runtime restarts it. // real-time
  void fail(HostedSlotFault fault, std::uint32_t native_id) noexcept { slots_->fault(fault, native_id, true); }
  void clear_pending() noexcept { pending_count_ = 0; }                      // real-time
  [[nodiscard]] std::span<const HostedParameterCommand> pending() const noexcept {
    return {pending_.data(), pending_count_};
  }

  // What set_native did with a report, for callers that report it further.
  enum class Report : std::uint8_t { published, unchanged, ignored, pending_updated, clamped, dropped, failed };
  [[nodiscard]] Report report_native(std::uint32_t native_id, double value) noexcept;  // real-time

 private:
  // Publishes a value as a new generation of the slot; false when generations ran out.
  bool publish(std::size_t slot, double value, std::uint32_t native_id) noexcept;  // real-time

  std::shared_ptr<HostedParameterSlots> slots_;
  audio_engine::RealtimeConsumer<HostedParameterCommand> commands_;
  audio_engine::RealtimeProducer<HostedParameterConfirmation> confirmations_;
  std::array<HostedParameterCommand, kHostedQueueCapacity> pending_{};
  std::size_t pending_count_ = 0;
};

struct HostedParameterEnds {
  std::shared_ptr<HostedParameterSlots> slots;
  HostedParameterExchange exchange;
  HostedParameterAudioBridge audio;
};

struct HostedQueueError {
  std::string detail;
  [[nodiscard]] std::string text() const { return detail; }
};

// The slots of the bindings, their wake event and their two queues of 64, with the connector's and
// the plugin's ends.
base::Result<HostedParameterEnds, HostedQueueError> hosted_parameter_ends_new(
    std::vector<HostedParameterBinding> bindings);

}  // namespace brindlex::plugin_host::hosted_bridge
