/*
 * Exchanges parameter values between a connector and a hosted plugin through shared slots and two
 * one-way queues. A command passes from enqueue through pop_command and accept_command into a
 * pending list, where report_native may replace its value, and flush_commands then writes the slot
 * and sends a confirmation back. A value the plugin changes itself goes from report_native through
 * publish into its slot with a new generation, which collect_changes finds until it is recorded as
 * delivered. Commands carry the connection epoch they were queued under, so those of a retired
 * connection are dropped. Serious faults mark the shared slots as failed, while lesser ones are
 * just counted and remembered.
 */
#include "brindlex/plugin_host/hosted_bridge/parameter_slots.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <type_traits>

namespace brindlex::plugin_host::hosted_bridge {

// Both records travel through the realtime queues by value, so a member that owns memory, such as
// a string, must stop the build here.
static_assert(std::is_trivially_copyable_v<HostedParameterCommand>);
static_assert(std::is_trivially_copyable_v<HostedParameterConfirmation>);

namespace {

// retire_epoch stops at this value instead of wrapping round to 0, which enqueue and
// registration_current treat as no connection.
constexpr std::uint64_t kMaxEpoch = ~std::uint64_t{0};
// A generation taken at 2^64 - 2 or later fails, so generations stay below 2^64 - 1.
constexpr std::uint64_t kGenerationLimit = ~std::uint64_t{0} - 1;

// Eases the spin in read while a write is under way. On other processors it does nothing and the
// loop simply retries.
void cpu_pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// The bounds themselves count as normalized; NaN and the infinities do not.
bool is_normalized(double value) noexcept { return std::isfinite(value) && value >= 0.0 && value <= 1.0; }

// Inside a DAW a stop loses the user's unsaved session, so a broken invariant only stops debug
// builds; release builds set failed and let the owner restart the bridge.
void stop_in_debug_builds() noexcept {
#ifndef NDEBUG
  std::abort();
#endif
}

}  // namespace

std::string HostedExchangeError::text() const {
  switch (kind) {
    case Kind::epoch_exhausted: return "hosted parameter connection epoch exhausted";
    case Kind::inactive_connection: return "hosted parameter command belongs to an inactive connection";
    case Kind::unknown_parameter: return "daemon sent a command for an unknown hosted parameter";
    case Kind::read_only_parameter: return "daemon sent a command for a read-only hosted parameter";
    case Kind::token_exhausted: return "hosted parameter command token exhausted";
    case Kind::queue_full: return "hosted parameter command queue is full or disconnected";
    case Kind::message_sequence_exhausted: return "hosted plugin message sequence exhausted";
    case Kind::unmatched_confirmation: return "hosted parameter confirmation did not match a pending command";
    case Kind::invalid_snapshot_value: return "hosted parameter snapshot contains an invalid value";
  }
  return {};
}

// The native identifier is added only where the fault concerns one parameter. For exhausted epochs
// the stored identifier is just 0, so naming it would mislead.
std::string HostedSlotFaultReport::text() const {
  const std::string parameter = " (native parameter " + std::to_string(native_id) + ")";
  switch (fault) {
    case HostedSlotFault::none: return "no fault";
    case HostedSlotFault::value_not_finite: return "hosted plugin reported a value that is not finite" + parameter;
    case HostedSlotFault::value_out_of_range:
      return "hosted plugin reported a value outside its native range" + parameter;
    case HostedSlotFault::confirmation_queue_full:
      return "hosted parameter confirmation queue was full; the value was published as a change" + parameter;
    case HostedSlotFault::pending_list_full: return "hosted parameter pending commands exceeded 64" + parameter;
    case HostedSlotFault::generations_exhausted: return "hosted parameter generations exhausted" + parameter;
    case HostedSlotFault::epochs_exhausted: return "hosted parameter connection epoch exhausted";
    case HostedSlotFault::broken_invariant: return "hosted parameter exchange invariant broken" + parameter;
    case HostedSlotFault::unplaceable_report:
      return "hosted plugin reported a value for an unknown parameter or not a number" + parameter;
    case HostedSlotFault::plugin_flush_unavailable: return "hosted plugin has no parameter flush";
  }
  return {};
}

// ---- Slots ------------------------------------------------------------------------------------------

HostedParameterSlots::HostedParameterSlots(std::vector<HostedParameterBinding> bindings,
                                           std::optional<platform::WakeEvent> wake)
    : bindings_(std::move(bindings)), slots_(std::make_unique<Slot[]>(bindings_.size())) {
  // The wake event is optional, so slots can also be built without one.
  if (wake) wake_.emplace(std::move(*wake));
  address_index_.reserve(bindings_.size());
  native_ids_.reserve(bindings_.size());
  for (std::size_t index = 0; index < bindings_.size(); ++index) {
    native_ids_.push_back(bindings_[index].native_id);
    // Relaxed is enough here, since no other thread can reach the object while it is being
    // constructed.
    slots_[index].value.store(bindings_[index].normalized_value, std::memory_order_relaxed);
    address_index_.emplace_back(protocol::ParameterAddress{bindings_[index].instance_id, bindings_[index].parameter_id},
                                index);
  }
  // Bindings must arrive in ascending order of native identifier: back() is taken as the largest,
  // and the search in find_native relies on the order too. With 100 bindings the limit is 4 * 100
  // + 1024 = 1424, so a largest identifier of 1423 gets a direct table of 1424 entries, while 5000
  // leaves the table empty and find_native searches instead.
  if (!native_ids_.empty() && native_ids_.back() < 4 * native_ids_.size() + 1024) {
    slot_by_native_.assign(static_cast<std::size_t>(native_ids_.back()) + 1, kNoSlot);
    // Of two bindings with one identifier the first keeps it, as the binary search finds it.
    for (std::size_t index = native_ids_.size(); index > 0; --index) {
      slot_by_native_[native_ids_[index - 1]] = static_cast<std::uint32_t>(index - 1);
    }
  }
  // Stable, so that of two bindings at one address the first in binding order is found.
  std::stable_sort(address_index_.begin(), address_index_.end(),
                   [](const auto& left, const auto& right) { return left.first < right.first; });
}

std::shared_ptr<HostedParameterSlots> HostedParameterSlots::make(std::vector<HostedParameterBinding> bindings,
                                                                 std::optional<platform::WakeEvent> wake) {
  return std::shared_ptr<HostedParameterSlots>(new HostedParameterSlots(std::move(bindings), std::move(wake)));
}

// Returns a generation and value that belong together without taking a lock. The sequence is odd
// while write is at work and even otherwise, so a pair counts only if the same even number was
// seen before and after reading it. A reader can spin for as long as writes keep landing, but the
// writer never waits for it.
std::pair<std::uint64_t, double> HostedParameterSlots::read(std::size_t slot) const noexcept {
  const Slot& cell = slots_[slot];
  while (true) {
    const std::uint64_t before = cell.sequence.load(std::memory_order_acquire);
    if ((before & 1) != 0) {
      cpu_pause();
      continue;
    }
    // The fields are read with acquire (and written with release) rather than relaxed behind a
    // fence: a field written after the opening increment makes that increment visible to the
    // second sequence load, the same guarantee, which ThreadSanitizer can check. On x86 both are
    // plain moves.
    const std::uint64_t generation = cell.generation.load(std::memory_order_acquire);
    const double value = cell.value.load(std::memory_order_acquire);
    // A changed sequence means a write overlapped the two loads, so the pair may mix an old
    // generation with a new value and is read again.
    if (cell.sequence.load(std::memory_order_acquire) == before) return {generation, value};
    cpu_pause();
  }
}

// The first increment makes the sequence odd and the second makes it even again, for example 6, 7,
// 8, which is what read tests. Writes to one slot must not overlap: a second writer's increment
// would make the number even in the middle of the first one's update.
void HostedParameterSlots::write(std::size_t slot, double value, std::uint64_t generation) noexcept {
  Slot& cell = slots_[slot];
  cell.sequence.fetch_add(1, std::memory_order_seq_cst);
  cell.value.store(value, std::memory_order_release);
  cell.generation.store(generation, std::memory_order_release);
  cell.sequence.fetch_add(1, std::memory_order_seq_cst);
}

// Gives the slot index for a native identifier, from the direct table when the constructor built
// one and otherwise by searching the sorted identifiers.
std::optional<std::size_t> HostedParameterSlots::find_native(std::uint32_t native_id) const noexcept {
  if (!slot_by_native_.empty()) {
    // The size test must come before the lookup, since an identifier above the largest bound one
    // lies past the end of the table.
    if (native_id >= slot_by_native_.size() || slot_by_native_[native_id] == kNoSlot) return std::nullopt;
    return slot_by_native_[native_id];
  }
  // Branch-free halving: the same number of steps for every identifier, and nothing to mispredict.
  const std::uint32_t* first = native_ids_.data();
  std::size_t length = native_ids_.size();
  if (length == 0) return std::nullopt;
  // Looking for 9 in {3, 5, 9}: length 3 gives half 1, and 3 < 9 moves first to 5; length 2 gives
  // half 1, and 5 < 9 moves first to 9; length 1 ends the loop at index 2.
  while (length > 1) {
    const std::size_t half = length / 2;
    first += static_cast<std::size_t>(first[half - 1] < native_id) * half;
    length -= half;
  }
  // The loop always ends on some entry, even for an identifier that is not bound, so the candidate
  // still has to be compared.
  if (*first != native_id) return std::nullopt;
  return static_cast<std::size_t>(first - native_ids_.data());
}

// Binary search over address_index_, which the constructor sorted by address. The second half of
// each entry is the slot index, because sorting separated the entries from binding order.
std::optional<std::size_t> HostedParameterSlots::find_address(const protocol::ParameterAddress& address) const {
  const auto found = std::lower_bound(address_index_.begin(), address_index_.end(), address,
                                      [](const auto& entry, const protocol::ParameterAddress& wanted) {
                                        return entry.first < wanted;
                                      });
  if (found == address_index_.end() || !(found->first == address)) return std::nullopt;
  return found->second;
}

// True between next_epoch and the matching retire_epoch, as long as nothing has failed. next_epoch
// raises the connection epoch before it stores the registered one, so a reader in between briefly
// sees false, not a registration that is ahead of its connection.
bool HostedParameterSlots::registration_current() const noexcept {
  const std::uint64_t registered = registered_epoch_.load();
  return registered != 0 && registered == connection_epoch_.load() && !failed();
}

// Each counter is loaded on its own, so while the exchange is running the numbers may come from
// slightly different moments and need not add up.
HostedSlotCounters HostedParameterSlots::counters() const noexcept {
  return {commands_received_.load(),  commands_in_flight_.load(),  commands_accepted_.load(),
          commands_stale_.load(),     commands_confirmed_.load(),  queue_overflows_.load(),
          changes_published_.load(),  changes_overwritten_.load(), changes_observed_.load(),
          failures_.load(),           reports_dropped_.load(),     reports_clamped_.load(),
          confirmations_published_as_changes_.load()};
}

// Undoes the packing done in fault: the kind sits in the upper 32 bits and the native identifier
// in the lower 32.
HostedSlotFaultReport HostedParameterSlots::last_fault() const noexcept {
  const std::uint64_t packed = last_fault_.load(std::memory_order_relaxed);
  return {static_cast<HostedSlotFault>(packed >> 32), static_cast<std::uint32_t>(packed)};
}

// Records a fault and, if fail is set, marks the whole exchange as failed. Kind and identifier
// share one atomic word so that a reader cannot pair one fault's kind with another's identifier;
// kind 3 for parameter 7 is stored as 0x0000000300000007. A later fault replaces the earlier one.
void HostedParameterSlots::fault(HostedSlotFault kind, std::uint32_t native_id, bool fail) noexcept {
  last_fault_.store((static_cast<std::uint64_t>(kind) << 32) | native_id, std::memory_order_relaxed);
  if (fail) {
    failures_.fetch_add(1);
    // Set after last_fault_, with release order, so that an acquiring reader who sees the failure
    // also sees this fault or a newer one.
    failed_.store(true, std::memory_order_release);
    notify();  // the connector ends its session without waiting out its read
  }
}

// Opens a new connection epoch and registers it. When the exchange fails because another thread
// moved the epoch, current is reloaded with the new number and the limit is tested again before
// the next try.
base::Result<std::uint64_t, HostedExchangeError> HostedParameterSlots::next_epoch() noexcept {
  std::uint64_t current = connection_epoch_.load();
  while (current < kLastConnectionEpoch) {
    if (connection_epoch_.compare_exchange_weak(current, current + 1)) {
      registered_epoch_.store(current + 1);
      return current + 1;
    }
  }
  return std::unexpected(HostedExchangeError{HostedExchangeError::Kind::epoch_exhausted});
}

// Ends the current epoch by moving the number on, which turns its queued commands stale, and
// returns the epoch that was retired. With both epochs at 5, retiring leaves the connection at 6
// and the registration at 5, so registration_current is false; the next next_epoch sets both to 7.
std::uint64_t HostedParameterSlots::retire_epoch() noexcept {
  std::uint64_t current = connection_epoch_.load();
  while (current != kMaxEpoch) {
    if (connection_epoch_.compare_exchange_weak(current, current + 1)) {
      notify();  // the connector leaves the retired epoch at once
      return current;
    }
  }
  // Without a further number the old epoch could not be told from a new one, so the exchange is
  // failed instead.
  fault(HostedSlotFault::epochs_exhausted, 0, true);
  return current;
}

// ---- Connector side ------------------------------------------------------------------------------

HostedParameterExchange::HostedParameterExchange(std::shared_ptr<HostedParameterSlots> slots,
                                                 audio_engine::RealtimeProducer<HostedParameterCommand> commands,
                                                 audio_engine::RealtimeConsumer<HostedParameterConfirmation> confirmations)
    : slots_(std::move(slots)),
      commands_(std::move(commands)),
      confirmations_(std::move(confirmations)),
      delivered_(slots_->size(), 0) {}

// Hands out the slots together with the epoch, so the holder shares ownership of the slots the
// epoch counts in.
base::Result<std::pair<std::shared_ptr<HostedParameterSlots>, std::uint64_t>, HostedExchangeError>
HostedParameterExchange::begin_epoch() {
  auto epoch = slots_->next_epoch();
  if (!epoch) return std::unexpected(epoch.error());
  return std::pair{slots_, *epoch};
}

// Checks a command from the daemon, completes it with its binding's data and queues it for the
// plugin side. The returned token comes back in the confirmation, which lets the caller match the
// two.
base::Result<std::uint64_t, HostedExchangeError> HostedParameterExchange::enqueue(const HostedCommandRequest& command,
                                                                                  std::uint64_t epoch) {
  using Kind = HostedExchangeError::Kind;
  auto& slots = *slots_;
  // Epoch 0 is refused on its own account, because it would otherwise match slots on which no
  // connection has been opened yet.
  if (epoch == 0 || epoch != slots.connection_epoch()) return std::unexpected(HostedExchangeError{Kind::inactive_connection});
  // Counted before the parameter is looked up, so commands for unknown or read-only parameters are
  // included while those of an inactive connection are not.
  slots.commands_received_.fetch_add(1);
  const auto slot = slots.find_address({command.instance_id, command.parameter_id});
  if (!slot) return std::unexpected(HostedExchangeError{Kind::unknown_parameter});
  const auto& binding = slots.bindings_[*slot];
  if (!binding.writable) return std::unexpected(HostedExchangeError{Kind::read_only_parameter});
  HostedParameterCommand queued;
  // A command may carry just a gesture phase, such as a begin or a cancel. Its value fields then
  // stay empty, and flush_commands confirms whatever the slot holds.
  if (command.normalized_value) {
    queued.normalized_value = *command.normalized_value;
    queued.native_value =
        native_parameter_denormalize(binding.native_minimum, binding.native_maximum, *command.normalized_value);
  }
  if (next_token_ == ~std::uint64_t{0}) return std::unexpected(HostedExchangeError{Kind::token_exhausted});
  // The token is spent even if the push below is refused, so the tokens of queued commands rise
  // but may have gaps.
  queued.token = next_token_++;
  queued.epoch = epoch;
  queued.instance_id = command.instance_id.uuid();
  queued.parameter_id = command.parameter_id.uuid();
  queued.native_id = binding.native_id;
  queued.phase = command.phase;
  // Counted before the push, because the plugin side may pop the command and subtract it again
  // before push has even returned.
  slots.commands_in_flight_.fetch_add(1);
  // A true result from push means the queue refused the command, so the count is taken back.
  if (commands_.push(queued)) {
    slots.commands_in_flight_.fetch_sub(1);
    slots.queue_overflows_.fetch_add(1);
    return std::unexpected(HostedExchangeError{Kind::queue_full});
  }
  return queued.token;
}

// Lists the slots whose generation is newer than the one last recorded as delivered. It records
// nothing itself: until the caller passes the changes to apply_generations or mark_observed, the
// next call returns them again. Several changes to one slot between two calls appear as a single
// entry with the latest value.
std::vector<HostedParameterChange> HostedParameterExchange::collect_changes() const {
  const auto& slots = *slots_;
  const std::size_t count = std::min(slots.size(), delivered_.size());
  std::vector<HostedParameterChange> changes;
  for (std::size_t index = 0; index < count; ++index) {
    const auto [generation, value] = slots.read(index);
    if (delivered_[index] < generation && is_normalized(value)) {
      const auto& binding = slots.bindings_[index];
      changes.push_back({binding.instance_id, binding.parameter_id, generation, index, value});
    }
  }
  // Generations come from one counter shared by the slots, so this puts changes to different
  // parameters into the order in which they were published.
  std::stable_sort(changes.begin(), changes.end(),
                   [](const auto& left, const auto& right) { return left.generation < right.generation; });
  return changes;
}

// Reads each slot in binding order, whether or not its value was delivered before. One invalid
// value refuses the whole snapshot, so the caller does not receive a list with a parameter left
// out.
base::Result<std::vector<HostedParameterChange>, HostedExchangeError> HostedParameterExchange::snapshot() const {
  const auto& slots = *slots_;
  std::vector<HostedParameterChange> entries;
  entries.reserve(slots.size());
  for (std::size_t index = 0; index < slots.size(); ++index) {
    const auto [generation, value] = slots.read(index);
    if (!is_normalized(value)) {
      return std::unexpected(HostedExchangeError{HostedExchangeError::Kind::invalid_snapshot_value});
    }
    const auto& binding = slots.bindings_[index];
    entries.push_back({binding.instance_id, binding.parameter_id, generation, index, value});
  }
  return entries;
}

// Notes that a generation of a slot reached the connector. delivered_ is what collect_changes
// compares with, and observed_generation tells publish whether a new value replaces an undelivered
// one. If generation 7 is recorded while the slot already holds 9, then 9 is still newer and is
// collected next time.
bool HostedParameterExchange::record_delivered(std::uint64_t generation, std::uint64_t slot_index) {
  if (slot_index >= delivered_.size()) {
    slots_->fault(HostedSlotFault::broken_invariant, 0, true);
    stop_in_debug_builds();
    return false;
  }
  delivered_[slot_index] = generation;
  slots_->slots_[slot_index].observed_generation.store(generation);
  return true;
}

void HostedParameterExchange::apply_generations(std::span<const HostedParameterChange> changes) {
  for (const auto& change : changes) static_cast<void>(record_delivered(change.generation, change.slot_index));
}

// Does the same recording as apply_generations for a single change, and also counts it as
// observed.
void HostedParameterExchange::mark_observed(std::uint64_t generation, std::uint64_t slot_index) {
  if (record_delivered(generation, slot_index)) slots_->changes_observed_.fetch_add(1);
}

// ---- Plugin side ------------------------------------------------------------------------------------

HostedParameterAudioBridge::HostedParameterAudioBridge(
    std::shared_ptr<HostedParameterSlots> slots, audio_engine::RealtimeConsumer<HostedParameterCommand> commands,
    audio_engine::RealtimeProducer<HostedParameterConfirmation> confirmations)
    : slots_(std::move(slots)), commands_(std::move(commands)), confirmations_(std::move(confirmations)) {}

// Takes the next command of the current connection. Commands left over from a retired epoch are
// counted as stale and skipped, so an empty result means the queue has run dry.
std::optional<HostedParameterCommand> HostedParameterAudioBridge::pop_command() noexcept {
  auto& slots = *slots_;
  while (auto command = commands_.pop()) {
    slots.commands_in_flight_.fetch_sub(1);
    if (command->epoch == slots.connection_epoch()) return command;
    slots.commands_stale_.fetch_add(1);
  }
  return std::nullopt;
}

// Puts a command on the pending list, where it waits for flush_commands to confirm it. The epoch
// is tested again because the connection may have been retired since the command was popped.
void HostedParameterAudioBridge::accept_command(const HostedParameterCommand& command) noexcept {
  auto& slots = *slots_;
  if (command.epoch != slots.connection_epoch()) {
    slots.commands_stale_.fetch_add(1);
    return;
  }
  // The list has a fixed size and cannot grow here. A command without a place would never be
  // confirmed, so this fails the exchange.
  if (pending_count_ == pending_.size()) {
    slots.fault(HostedSlotFault::pending_list_full, command.native_id, true);
    return;
  }
  pending_[pending_count_++] = command;
  slots.commands_accepted_.fetch_add(1);
}

// Writes a value under a fresh generation, which makes it a change that collect_changes reports,
// and wakes the connector. It returns false, with the slot untouched, when generations have run
// out.
bool HostedParameterAudioBridge::publish(std::size_t slot, double value, std::uint32_t native_id) noexcept {
  auto& slots = *slots_;
  const std::uint64_t previous = slots.generation_counter_.fetch_add(1);
  if (previous >= kGenerationLimit) {
    slots.fault(HostedSlotFault::generations_exhausted, native_id, true);
    return false;
  }
  auto& cell = slots.slots_[slot];
  // Only this side writes the generation, so a plain load sees the latest.
  const bool undelivered =
      cell.generation.load(std::memory_order_relaxed) != cell.observed_generation.load(std::memory_order_relaxed);
  slots.write(slot, value, previous + 1);
  slots.changes_published_.fetch_add(1);
  if (undelivered) slots.changes_overwritten_.fetch_add(1);
  slots.notify();
  return true;
}

// Takes a value the plugin reports in native units and decides where it goes. It is bounded and
// normalized first, then given to a pending command of the same parameter if there is one, and
// otherwise published if it differs from the slot.
HostedParameterAudioBridge::Report HostedParameterAudioBridge::report_native(std::uint32_t native_id,
                                                                             double value) noexcept {
  auto& slots = *slots_;
  const auto slot = slots.find_native(native_id);
  if (!slot) return Report::ignored;
  const auto& binding = slots.bindings_[*slot];
  // One bad report costs that report, not the exchange: a value that is not finite is dropped, one
  // outside the range is taken at the nearer end; both are counted and kept as the last fault.
  if (!std::isfinite(value)) {
    slots.reports_dropped_.fetch_add(1);
    slots.fault(HostedSlotFault::value_not_finite, native_id, false);
    return Report::dropped;
  }
  // Remembered separately because a clamped value still takes the normal path below. In a range of
  // 0 to 10 a report of 12 becomes 10, is normalized to 1.0, and the caller gets clamped instead
  // of published.
  bool clamped = false;
  if (value < binding.native_minimum || value > binding.native_maximum) {
    value = std::clamp(value, binding.native_minimum, binding.native_maximum);
    clamped = true;
    slots.reports_clamped_.fetch_add(1);
    slots.fault(HostedSlotFault::value_out_of_range, native_id, false);
  }
  const auto normalized = native_parameter_normalize(binding.native_minimum, binding.native_maximum, value);
  if (!normalized) {
    slots.reports_dropped_.fetch_add(1);
    slots.fault(HostedSlotFault::value_not_finite, native_id, false);
    return Report::dropped;
  }
  // Searched from the newest end, since several commands for one parameter can be pending and the
  // plugin's present value answers the last of them. Earlier ones keep the values they came with.
  for (std::size_t index = pending_count_; index > 0; --index) {
    auto& command = pending_[index - 1];
    if (command.native_id == native_id) {
      // The value travels back as this command's confirmation, not as a change.
      command.normalized_value = *normalized;
      command.native_value = value;
      return clamped ? Report::clamped : Report::pending_updated;
    }
  }
  const auto [generation, current] = slots.read(*slot);
  // Repeating the value already in the slot takes no generation and wakes nobody, so a plugin may
  // report the same value on each tick at little cost.
  if (is_normalized(current) && current == *normalized) return clamped ? Report::clamped : Report::unchanged;
  if (!publish(*slot, *normalized, native_id)) return Report::failed;
  return clamped ? Report::clamped : Report::published;
}

// False only when publishing failed. Unknown parameters and dropped values also give true, as
// neither stops the exchange.
bool HostedParameterAudioBridge::set_native(std::uint32_t native_id, double value) noexcept {
  return report_native(native_id, value) != Report::failed;
}

// Settles the pending commands in the order they were accepted: each value goes into its slot and
// a confirmation goes back under the command's token. It belongs after the plugin's reports, since
// report_native may still change a pending command's value.
void HostedParameterAudioBridge::flush_commands() noexcept {
  auto& slots = *slots_;
  bool confirmed = false;
  for (std::size_t index = 0; index < pending_count_; ++index) {
    const auto& command = pending_[index];
    if (command.epoch != slots.connection_epoch()) {
      slots.commands_stale_.fetch_add(1);
      continue;
    }
    const auto slot = slots.find_native(command.native_id);
    if (!slot) {
      // A queued command always comes from a binding of the same immutable list.
      slots.fault(HostedSlotFault::broken_invariant, command.native_id, true);
      stop_in_debug_builds();
      continue;
    }
    const auto [generation, current] = slots.read(*slot);
    // A command without a value is confirmed with what the slot holds at that point, including
    // what an earlier command in the same list wrote. With the slot at 0.5, a begin, an update to
    // 0.75 and a cancel confirm 0.5, 0.75 and 0.75.
    const double value = command.normalized_value.value_or(current);
    // The generation is written back unchanged, so collect_changes does not report the value a
    // second time as a change next to its confirmation.
    slots.write(*slot, value, generation);
    const HostedParameterConfirmation confirmation{command.instance_id, command.parameter_id, command.token,
                                                   command.epoch, value};
    if (confirmations_.push(confirmation)) {
      // The daemon still learns the value, as an ordinary change; the exchange stays usable.
      slots.queue_overflows_.fetch_add(1);
      slots.fault(HostedSlotFault::confirmation_queue_full, command.native_id, false);
      // Unlike the write above, publish takes a new generation, and that is what makes
      // collect_changes pick the value up.
      if (publish(*slot, value, command.native_id)) slots.confirmations_published_as_changes_.fetch_add(1);
    } else {
      confirmed = true;
    }
  }
  // One wake serves the whole batch. Values that went out as changes were already announced by
  // publish.
  if (confirmed) slots.notify();
}

// ---- Creation -------------------------------------------------------------------------------------------

base::Result<HostedParameterEnds, HostedQueueError> hosted_parameter_ends_new(
    std::vector<HostedParameterBinding> bindings) {
  auto commands = audio_engine::make_realtime_queue<HostedParameterCommand>(kHostedQueueCapacity);
  if (!commands) return std::unexpected(HostedQueueError{commands.error().text()});
  auto confirmations = audio_engine::make_realtime_queue<HostedParameterConfirmation>(kHostedQueueCapacity);
  if (!confirmations) return std::unexpected(HostedQueueError{confirmations.error().text()});
  auto wake = platform::WakeEvent::make();
  if (!wake) return std::unexpected(HostedQueueError{wake.error().text()});
  auto slots = HostedParameterSlots::make(std::move(bindings), std::move(*wake));
  // The queues run in opposite directions: the connector's side gets the producer of the commands
  // and the consumer of the confirmations, and the plugin's side gets the other two ends.
  HostedParameterExchange exchange(slots, std::move(commands->producer), std::move(confirmations->consumer));
  HostedParameterAudioBridge audio(slots, std::move(commands->consumer), std::move(confirmations->producer));
  return HostedParameterEnds{std::move(slots), std::move(exchange), std::move(audio)};
}

}  // namespace brindlex::plugin_host::hosted_bridge
