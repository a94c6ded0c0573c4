#include "brindlex/plugin_host/nested_clap/parameter_mailbox.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "brindlex/plugin_host/hosted_bridge/native_range.hpp"

namespace brindlex::plugin_host::nested_clap {
namespace {

// How often a writer re-reads a slot that another writer holds before it gives up. A holder needs
// a handful of stores, so this only runs out when the holder was preempted mid-write.
constexpr int kSlotClaimAttempts = 4096;

bool valid_value(float value) { return std::isfinite(value) && value >= 0.0F && value <= 1.0F; }

}  // namespace

MailboxReader::MailboxReader(std::uint64_t parameter_count) : last_seen_(parameter_count, 0) {}

ProcessorMailboxReader::ProcessorMailboxReader(std::uint64_t parameter_count)
    : reader_(parameter_count), touched_(parameter_count, 0) {}

ParameterMailbox::Half::Half(std::uint64_t parameter_count)
    : slots(std::make_unique<MailboxSlot[]>(parameter_count)),
      dirty(std::make_unique<std::atomic<std::uint64_t>[]>((parameter_count + 63) / 64)),
      word_count((parameter_count + 63) / 64) {}

std::shared_ptr<ParameterMailbox> ParameterMailbox::make(std::span<const MailboxParameter> parameters) {
  return std::make_shared<ParameterMailbox>(
      Construction{}, parameters.first(std::min<std::size_t>(parameters.size(), kMaximumMailboxParameters)));
}

ParameterMailbox::ParameterMailbox(Construction /*unused*/, std::span<const MailboxParameter> parameters)
    : parameters_(parameters.begin(), parameters.end()),
      to_plugin_(parameters.size()),
      from_plugin_(parameters.size()) {
  index_.reserve(parameters_.size());
  for (std::uint64_t position = 0; position < parameters_.size(); ++position) {
    const auto value = static_cast<float>(parameters_[position].normalized_value);
    to_plugin_.slots[position].value_.store(value, std::memory_order_relaxed);
    from_plugin_.slots[position].value_.store(value, std::memory_order_relaxed);
    index_.push_back(IndexEntry{parameters_[position].native_id, position});
  }
  std::ranges::sort(index_, {}, &IndexEntry::native_id);
}

std::optional<std::uint64_t> ParameterMailbox::position_of(std::uint32_t native_id) const noexcept {
  const auto found = std::ranges::lower_bound(index_, native_id, {}, &IndexEntry::native_id);
  if (found == index_.end() || found->native_id != native_id) {
    return std::nullopt;
  }
  return found->position;
}

std::optional<std::uint64_t> ParameterMailbox::write_slot(Half& half, std::uint64_t position, float value,
                                                        GesturePhase kind) noexcept {
  // The change number is taken before the slot, so concurrent writers are ordered by it.
  std::uint64_t change = half.change_counter.load(std::memory_order_relaxed);
  do {
    if (change >= std::numeric_limits<std::uint64_t>::max() - 1) {
      return std::nullopt;  // exhausted: the next number would be the largest value or wrap
    }
  } while (!half.change_counter.compare_exchange_weak(change, change + 1, std::memory_order_relaxed));
  ++change;

  MailboxSlot& slot = half.slots[position];
  std::uint64_t sequence = slot.sequence_.load(std::memory_order_relaxed);
  for (int attempt = 0;; ++attempt) {
    if ((sequence & 1U) != 0) {
      // Another writer holds the slot. Dropping out here would keep its value even when ours is the
      // newer one, so wait briefly for it to finish and then compare change numbers.
      if (attempt >= kSlotClaimAttempts) {
        return std::nullopt;
      }
      sequence = slot.sequence_.load(std::memory_order_relaxed);
      continue;
    }
    if (slot.sequence_.compare_exchange_weak(sequence, sequence | 1U, std::memory_order_acquire,
                                             std::memory_order_relaxed)) {
      break;
    }
  }
  if (slot.change_.load(std::memory_order_relaxed) > change) {
    // A writer that took its number after us got here first: its value is the newer one and stays.
    slot.sequence_.store(sequence, std::memory_order_release);
    return change;
  }
  // Release stores publish the odd sequence before the new content (no fences: they are cheaper
  // to reason about and ThreadSanitizer understands these).
  slot.value_.store(value, std::memory_order_release);
  slot.kind_.store(kind, std::memory_order_release);
  slot.change_.store(change, std::memory_order_release);
  slot.sequence_.store(sequence + 2, std::memory_order_release);
  half.dirty[position / 64].fetch_or(std::uint64_t{1} << (position % 64), std::memory_order_release);
  half.published.fetch_add(1, std::memory_order_release);
  return change;
}

bool ParameterMailbox::param_mailbox_write(std::uint64_t position, float value, GesturePhase kind) noexcept {
  return param_mailbox_write_numbered(position, value, kind).has_value();
}

std::optional<std::uint64_t> ParameterMailbox::param_mailbox_write_numbered(std::uint64_t position, float value,
                                                                            GesturePhase kind) noexcept {
  if (position >= parameter_count() || !protocol::protocol_check_normalized_value(static_cast<double>(value))) {
    return std::nullopt;
  }
  return write_slot(to_plugin_, position, value, kind);
}

bool ParameterMailbox::next_event(Half& half, MailboxReader& reader, std::uint64_t& words_taken,
                                  HostedParameterEvent& event) noexcept {
  for (;;) {
    while (reader.pending_bits_ != 0) {
      const auto bit = static_cast<std::uint64_t>(std::countr_zero(reader.pending_bits_));
      reader.pending_bits_ &= reader.pending_bits_ - 1;
      const std::uint64_t position = 64 * reader.current_word_ + bit;
      if (position >= parameter_count()) {
        continue;
      }
      const auto reading = half.slots[position].read();
      if (!reading || reading->change <= reader.last_seen_[position] || !valid_value(reading->value) ||
          !gesture_phase_known(reading->kind)) {
        continue;
      }
      reader.last_seen_[position] = reading->change;
      event = HostedParameterEvent{static_cast<std::uint32_t>(position), reading->value, reading->kind};
      return true;
    }
    if (words_taken >= half.word_count) {
      return false;
    }
    reader.current_word_ = reader.cursor_;
    reader.cursor_ = reader.cursor_ + 1 == half.word_count ? 0 : reader.cursor_ + 1;
    // A plain look before the exchange: the exchange is a locked instruction even on a clean word,
    // and a pass over 16,384 parameters visits 256 words. A bit set after the look is taken by the
    // next pass, as it would be after an exchange that came first.
    auto& word = half.dirty[reader.current_word_];
    reader.pending_bits_ = word.load(std::memory_order_relaxed) == 0 ? 0 : word.exchange(0, std::memory_order_acquire);
    ++words_taken;
  }
}

bool ParameterMailbox::param_mailbox_drain(MailboxReader& reader, HostedParameterEvent& event) noexcept {
  std::uint64_t words_taken = 0;  // one pass per call
  return next_event(from_plugin_, reader, words_taken, event);
}

std::optional<PluginParameterChange> ParameterMailbox::param_mailbox_drain_next(
    ProcessorMailboxReader& reader) noexcept {
  if (!reader.pass_started_) {
    reader.pass_started_ = true;
    // Every write counted here set its bit before it was counted, so a pass that begins after this
    // load takes it.
    reader.pass_published_ = to_plugin_.published.load(std::memory_order_acquire);
    if (reader.pass_published_ == reader.published_seen_ && reader.reader_.pending_bits_ == 0) {
      reader.words_taken_in_block_ = to_plugin_.word_count;
      return std::nullopt;
    }
  }
  HostedParameterEvent event;
  if (!next_event(to_plugin_, reader.reader_, reader.words_taken_in_block_, event)) {
    // The pass is complete.
    reader.published_seen_ = reader.pass_published_;
    return std::nullopt;
  }
  const MailboxParameter& parameter = parameters_[event.position];
  if (reader.touched_count_ < reader.touched_.size()) {
    reader.touched_[reader.touched_count_++] = parameter.native_id;
  }
  return PluginParameterChange{
      hosted_bridge::native_parameter_denormalize(parameter.minimum, parameter.maximum, static_cast<double>(event.value)),
      parameter.native_id, event.kind};
}

bool ParameterMailbox::param_mailbox_set_native(const ProcessorMailboxReader& reader, std::uint32_t native_id,
                                                std::optional<double> plain_value, GesturePhase kind) noexcept {
  if (std::ranges::find(reader.touched(), native_id) != reader.touched().end()) {
    return true;  // the host just sent this value to the plugin: no echo
  }
  return param_mailbox_report_applied(native_id, plain_value, kind);
}

bool ParameterMailbox::param_mailbox_report_applied(std::uint32_t native_id, std::optional<double> plain_value,
                                                    GesturePhase kind) noexcept {
  const auto position = position_of(native_id);
  if (!position) {
    return true;
  }
  const MailboxParameter& parameter = parameters_[*position];
  const auto current = from_plugin_.slots[*position].read();
  const bool current_valid = current && valid_value(current->value);
  double normalized = 0.0;
  if (plain_value) {
    const auto converted = hosted_bridge::native_parameter_normalize(parameter.minimum, parameter.maximum, *plain_value);
    if (!converted) {
      return false;
    }
    normalized = *converted;
    if (kind == GesturePhase::update && current_valid && static_cast<double>(current->value) == normalized) {
      return true;
    }
  } else if (current_valid) {
    normalized = static_cast<double>(current->value);
  }
  return write_slot(from_plugin_, *position, static_cast<float>(normalized), kind).has_value();
}

}  // namespace brindlex::plugin_host::nested_clap
