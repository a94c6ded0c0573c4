#pragma once
// The latest-value mailbox between the threads that set a nested plugin's parameters and the audio
// thread that hands them to the plugin, and back. One sequence-locked slot per parameter and a dirty
// bitmap per half: values travel to the plugin, parameter events travel back from it. Writers never
// block and never allocate; each half has exactly one reader, whose reader state is private to it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "brindlex/c_abi/parameter_records.h"

namespace brindlex::plugin_host::nested_clap {

inline constexpr std::uint64_t kMaximumMailboxParameters = 16384;

// What the mailbox takes from the parameter model for one parameter.
struct MailboxParameter {
  double minimum = 0.0;
  double maximum = 1.0;
  std::uint32_t native_id = 0;
  double normalized_value = 0.0;  // its current value, both slots start with it
};

class MailboxSlot {
 public:
  struct Reading {
    std::uint64_t change = 0;
    float value = 0.0F;
    GesturePhase kind{};  // none named before the first write
  };
  // The slot's content when it was read consistently (no writer held it or wrote in between).
  [[nodiscard]] std::optional<Reading> read() const noexcept {  // real-time
    const std::uint64_t before = sequence_.load(std::memory_order_acquire);
    if ((before & 1U) != 0) {
      return std::nullopt;
    }
    // Acquire loads keep the second sequence read after them; a value from a write that began
    // after the first read carries that writer's odd sequence with it.
    Reading reading{change_.load(std::memory_order_acquire), value_.load(std::memory_order_acquire),
                    kind_.load(std::memory_order_acquire)};
    if (sequence_.load(std::memory_order_relaxed) != before) {
      return std::nullopt;
    }
    return reading;
  }

 private:
  friend class ParameterMailbox;
  std::atomic<std::uint64_t> sequence_{0};  // odd while a writer holds the slot
  std::atomic<std::uint64_t> change_{0};
  std::atomic<float> value_{0.0F};
  std::atomic<GesturePhase> kind_{};
};

// The private state of the one reader of one half.
class MailboxReader {
 public:
  explicit MailboxReader(std::uint64_t parameter_count);

 private:
  friend class ParameterMailbox;
  std::vector<std::uint64_t> last_seen_;
  std::uint64_t cursor_ = 0;
  std::uint64_t current_word_ = 0;
  std::uint64_t pending_bits_ = 0;
};

// The audio thread's reader of the to-plugin half: one pass over the bitmap per block, and the
// list of parameters delivered to the plugin in this block, whose echoes are not sent back.
class ProcessorMailboxReader {
 public:
  explicit ProcessorMailboxReader(std::uint64_t parameter_count);
  // Called at the start of every block.
  void begin_block() noexcept { words_taken_in_block_ = 0, touched_count_ = 0, pass_started_ = false; }  // real-time
  [[nodiscard]] std::span<const std::uint32_t> touched() const noexcept {
    return {touched_.data(), touched_count_};
  }

 private:
  friend class ParameterMailbox;
  MailboxReader reader_;
  std::uint64_t words_taken_in_block_ = 0;
  std::vector<std::uint32_t> touched_;  // capacity: the parameter count
  std::uint64_t touched_count_ = 0;
  // The writes published when the last complete pass began: while none follow, the bitmap is
  // clean and a block skips its pass (a plugin with 16,384 parameters has 256 words to take).
  std::uint64_t published_seen_ = 0;
  std::uint64_t pass_published_ = 0;
  bool pass_started_ = false;
};

// A change on its way to the plugin. Not a HostedParameterEvent: the audio thread hands the plugin
// its own id and its own range, so the drain looks them up once here.
struct PluginParameterChange {
  double plain_value = 0.0;
  std::uint32_t native_id = 0;
  GesturePhase kind = GesturePhase::update;
};

class ParameterMailbox {
 public:
  // Shared by the instance, its processor and the C ABI's handles. Takes at most the first 16384
  // parameters.
  [[nodiscard]] static std::shared_ptr<ParameterMailbox> make(std::span<const MailboxParameter> parameters);
  struct Construction {  // only make() can name it
   private:
    friend class ParameterMailbox;
    Construction() = default;
  };
  ParameterMailbox(Construction, std::span<const MailboxParameter> parameters);
  ParameterMailbox(const ParameterMailbox&) = delete;
  ParameterMailbox& operator=(const ParameterMailbox&) = delete;

  [[nodiscard]] std::uint64_t parameter_count() const noexcept { return parameters_.size(); }
  [[nodiscard]] MailboxReader make_reader() const { return MailboxReader(parameter_count()); }
  [[nodiscard]] ProcessorMailboxReader make_processor_reader() const {
    return ProcessorMailboxReader(parameter_count());
  }

  // A consistent reading of one slot of each half (none while a writer holds it), for diagnostics.
  [[nodiscard]] std::optional<MailboxSlot::Reading> to_plugin_slot(std::uint64_t position) const noexcept {
    return to_plugin_.slots[position].read();
  }
  [[nodiscard]] std::optional<MailboxSlot::Reading> from_plugin_slot(std::uint64_t position) const noexcept {
    return from_plugin_.slots[position].read();
  }

  // To-plugin half, any thread: false, changing nothing, for a position out of range, a value that
  // is not finite or outside [0, 1], an exhausted change counter, or a slot that another writer
  // kept too long.
  [[nodiscard]] bool param_mailbox_write(std::uint64_t position, float value,
                                         GesturePhase kind) noexcept;  // real-time
  // The same, giving the change number an accepted write took: writers that meet are ordered by
  // it, so the slot ends with the value of the highest number accepted.
  [[nodiscard]] std::optional<std::uint64_t> param_mailbox_write_numbered(std::uint64_t position, float value,
                                                                          GesturePhase kind) noexcept;  // real-time
  // To-plugin half, audio thread: true when nothing was written since the reader's last complete
  // pass, so that a block has nothing to drain.
  [[nodiscard]] bool to_plugin_quiet(const ProcessorMailboxReader& reader) const noexcept {  // real-time
    return reader.reader_.pending_bits_ == 0 &&
           to_plugin_.published.load(std::memory_order_acquire) == reader.published_seen_;
  }
  // To-plugin half, audio thread: the next change, in the native range.
  [[nodiscard]] std::optional<PluginParameterChange> param_mailbox_drain_next(
      ProcessorMailboxReader& reader) noexcept;  // real-time

  // From-plugin half, written by the holder of the plugin (audio thread while active). A plain
  // value outside the parameter's range is refused with false; unknown ids, echoes of this block's
  // own changes and unchanged values (an update) are accepted without an event.
  [[nodiscard]] bool param_mailbox_set_native(const ProcessorMailboxReader& reader, std::uint32_t native_id,
                                              std::optional<double> plain_value,
                                              GesturePhase kind) noexcept;  // real-time
  // From-plugin half, the same without the echo rule: a value the host side itself applied after
  // this block's host changes (a plugin that does not report it leaves the host side to do so).
  [[nodiscard]] bool param_mailbox_report_applied(std::uint32_t native_id, std::optional<double> plain_value,
                                                  GesturePhase kind) noexcept;  // real-time
  // From-plugin half, message thread: the next changed parameter, written to event; false when
  // none changed, and event is left as it was. Written in place rather than returned as an
  // optional: that optional comes back packed in two registers, which the compiler builds and
  // reads through the stack, two stalled loads a change.
  [[nodiscard]] bool param_mailbox_drain(MailboxReader& reader, HostedParameterEvent& event) noexcept;

 private:
  struct Half {
    explicit Half(std::uint64_t parameter_count);
    std::unique_ptr<MailboxSlot[]> slots;
    std::unique_ptr<std::atomic<std::uint64_t>[]> dirty;
    std::uint64_t word_count;
    std::atomic<std::uint64_t> change_counter{0};
    std::atomic<std::uint64_t> published{0};  // raised after each write's dirty bit is set
  };
  struct IndexEntry {
    std::uint32_t native_id;
    std::uint64_t position;
  };

  // The change number taken, or none when the write was refused.
  std::optional<std::uint64_t> write_slot(Half& half, std::uint64_t position, float value, GesturePhase kind) noexcept;
  // The next change of one pass, written to event as the drain does; false when the pass is done.
  bool next_event(Half& half, MailboxReader& reader, std::uint64_t& words_taken,
                  HostedParameterEvent& event) noexcept;
  std::optional<std::uint64_t> position_of(std::uint32_t native_id) const noexcept;

  std::vector<MailboxParameter> parameters_;
  std::vector<IndexEntry> index_;  // ascending by native id
  Half to_plugin_;
  Half from_plugin_;
};

}  // namespace brindlex::plugin_host::nested_clap
