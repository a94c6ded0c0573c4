/*
 * Carries a logged event from the calling thread to standard output as one JSON line. A Logger
 * drops events below its level, stamps the rest with its clock and hands them to its sink. A plain
 * sink formats them on the calling thread; the queued one stores them for its writer thread. That
 * writer swaps the whole queue out under the lock, then formats and writes without it, so slow
 * output does not hold up the threads that log. The queue, the drop count and the wait flags share
 * one mutex. Nothing queued is written until start() has launched the writer.
 */
#include "brindlex/daemon/logging/logging.hpp"

#include <algorithm>
#include <array>

#include "brindlex/json/writer.hpp"
#include "brindlex/platform/process.hpp"
#include "brindlex/platform/signals.hpp"
#include "brindlex/platform/thread_name.hpp"

namespace brindlex::daemon {
namespace {

class StandardOutputSink final : public LineSink {
 public:
  void write_line(std::string_view line) override {
    // Held across the write so that lines from several threads do not mix. The lock belongs to
    // this instance, so two such sinks do not exclude each other.
    std::lock_guard lock(guard_);
    platform::write_standard_output(line);
  }

 private:
  std::mutex guard_;
};

// Lines joined into one write while the writer catches up, so a burst costs few system calls.
constexpr std::size_t kWriteBatchBytes = 64 * 1024;
// After the first line of a burst the writer gathers the rest this long before it writes, so that
// the threads logging them (a command's several lines) wake no one; a queue half full or the
// sink's end cut the wait short.
constexpr auto kGatherTime = std::chrono::milliseconds(20);

// Pads to two places: 7 gives "07". A value above 99 would lose its higher digits.
std::string two_digits(unsigned value) {
  return {static_cast<char>('0' + value / 10 % 10), static_cast<char>('0' + value % 10)};
}

}  // namespace

std::string LoggingError::text() const {
  switch (kind) {
    case Kind::invalid_filter:
      return "invalid log filter `" + filter + "`: " + detail;
    case Kind::install:
      return "failed to install structured logging: " + detail;
  }
  return detail;
}

std::shared_ptr<LineSink> standard_output_sink() { return std::make_shared<StandardOutputSink>(); }

// Starts no thread; start() does that. A capacity of 0 becomes 1, since a queue of size 0 would
// drop every line.
QueuedLineSink::QueuedLineSink(std::shared_ptr<LineSink> output, FullNotice full_notice, std::size_t capacity)
    : output_(std::move(output)), full_notice_(std::move(full_notice)), capacity_(capacity == 0 ? 1 : capacity) {
  pending_.reserve(capacity_);
}

base::Result<std::shared_ptr<QueuedLineSink>, base::SystemError> QueuedLineSink::start(std::shared_ptr<LineSink> output,
                                                                                        FullNotice full_notice,
                                                                                        std::size_t capacity) {
  // The thread gets a raw pointer: a shared one would keep the sink alive from its own writer, and
  // the destructor that stops the writer would never run.
  auto sink = std::make_shared<QueuedLineSink>(std::move(output), std::move(full_notice), capacity);
  // Started before the daemon's signal waiter blocks the termination signals for the threads after
  // it: blocked here too, or Ctrl+C could reach this thread and end the process at once.
  auto writer = platform::start_named_thread("brindlex-log-writer", [raw = sink.get()] {
    (void)platform::block_termination_signals_in_thread();
    raw->run();
  });
  if (!writer) {
    return std::unexpected(writer.error());
  }
  sink->writer_ = std::move(*writer);
  return sink;
}

QueuedLineSink::~QueuedLineSink() {
  {
    const std::lock_guard lock(guard_);
    // Set under the lock, or the writer could test the flag, miss the notification and then sleep
    // with nobody left to wake it.
    stopping_ = true;
  }
  wake_.notify_one();
  // Not joinable when start() failed to create the thread. Otherwise the join keeps the members
  // alive until the writer has emptied the queue.
  if (writer_.joinable()) {
    writer_.join();
  }
}

// Formats on the calling thread, then goes through take_line, which by default ends in write_line.
void LineSink::take_event(LogEvent event) { take_line(format_log_line(event)); }

void QueuedLineSink::take_line(std::string line) { take(Pending(std::in_place_index<0>, std::move(line))); }

void QueuedLineSink::take_event(LogEvent event) { take(Pending(std::in_place_index<1>, std::move(event))); }

void QueuedLineSink::take(Pending pending) {
  bool wake = false;
  {
    const std::lock_guard lock(guard_);
    // The newest entry is the one lost; those already queued keep their place.
    if (pending_.size() >= capacity_) {
      ++dropped_;
      return;
    }
    pending_.push_back(std::move(pending));
    // Only an idle writer, or one gathering while the queue fills, needs the wake-up (a system
    // call); otherwise it finds the line anyway.
    wake = writer_waiting_ || (gathering_ && pending_.size() == high_water());
    // Cleared by the first thread to queue something, so that others logging before the writer
    // runs do not notify it again.
    writer_waiting_ = false;
  }
  if (wake) {
    // Notified after the lock is released, so the woken writer does not run straight into a mutex
    // still held here.
    wake_.notify_one();
  }
}

std::uint64_t QueuedLineSink::dropped() const {
  const std::lock_guard lock(guard_);
  return dropped_;
}

void QueuedLineSink::run() {
  std::vector<Pending> batch;
  batch.reserve(capacity_);
  std::string joined;
  bool noticed = false;
  for (;;) {
    std::uint64_t dropped = 0;
    bool stopping = false;
    {
      std::unique_lock lock(guard_);
      while (pending_.empty() && !stopping_) {
        // Set again on each pass, because a wake-up can be spurious and leave the queue empty.
        writer_waiting_ = true;
        wake_.wait(lock);
      }
      // A queued entry has already cleared this in take(); a stop without one has not.
      writer_waiting_ = false;
      gathering_ = true;
      wake_.wait_for(lock, kGatherTime, [this] { return stopping_ || pending_.size() >= high_water(); });
      gathering_ = false;
      // The queue gets back the emptied batch with its reserved storage, so the two vectors trade
      // places each round and pushing need not allocate under the lock. The drop count and the
      // stop flag are read in the same locked step, so they match this batch.
      batch.swap(pending_);
      dropped = dropped_;
      stopping = stopping_;
    }
    for (Pending& pending : batch) {
      // The event is replaced by its text in the same slot. Formatting finishes before the
      // assignment destroys the event, and afterwards the slot always holds a string.
      if (auto* event = std::get_if<LogEvent>(&pending)) pending = format_log_line(*event);
      const std::string& line = std::get<std::string>(pending);
      // Flushes before the limit would be passed: with 60 KiB joined, a 5 KiB line starts a new
      // write. Lines are never split, so a single line above 64 KiB still goes out whole.
      if (!joined.empty() && joined.size() + line.size() > kWriteBatchBytes) {
        output_->write_line(joined);
        joined.clear();
      }
      joined += line;
    }
    batch.clear();
    if (!joined.empty()) {
      output_->write_line(joined);
      joined.clear();
    }
    // Comes after the batch, whose entries were queued before the drops that followed them. If
    // 4096 entries fill the queue and 3 more arrive, the notice says 3; later drops only raise the
    // count that dropped() returns. It goes straight to the output, so a full queue cannot drop it
    // too.
    if (dropped != 0 && !noticed) {
      noticed = true;
      if (full_notice_) {
        output_->write_line(full_notice_(dropped));
      }
    }
    // Entries may have been queued during the write, so the queue is checked again and another
    // round runs if it is not empty.
    if (stopping) {
      const std::lock_guard lock(guard_);
      if (pending_.empty()) {
        return;
      }
    }
  }
}

// Called directly and not through a Logger, so this warning appears even when the level is
// "error".
std::string log_queue_full_line(std::chrono::system_clock::time_point time, std::uint64_t dropped) {
  return format_log_line(time, LogLevel::warn, kDaemonTarget, "log lines were dropped because the log queue was full",
                         {{"event", "log_queue_full"}, {"dropped_lines", dropped}});
}

std::string rfc3339_utc(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // Rounds down, not towards zero, so that a time before 1970 still gets the right day and a time
  // of day that is not negative.
  const auto micros = floor<microseconds>(time);
  const auto day = floor<days>(micros);
  const year_month_day date{day};
  const hh_mm_ss clock{micros - day};
  std::string text = std::to_string(static_cast<int>(date.year()));
  text += "-" + two_digits(static_cast<unsigned>(date.month())) + "-" + two_digits(static_cast<unsigned>(date.day()));
  text += "T" + two_digits(static_cast<unsigned>(clock.hours().count())) + ":" +
          two_digits(static_cast<unsigned>(clock.minutes().count())) + ":" +
          two_digits(static_cast<unsigned>(clock.seconds().count()));
  // The count has no leading zeros: 42 microseconds gives "42", which the padding turns into
  // ".000042".
  std::string fraction = std::to_string(clock.subseconds().count());
  text += "." + std::string(6 - fraction.size(), '0') + fraction + "Z";
  return text;
}

std::string_view log_level_text(LogLevel level) {
  static constexpr std::array<std::string_view, 5> kNames = {"trace", "debug", "info", "warn", "error"};
  // The names must stay in the enumeration's order, as its value is the index; at() throws for a
  // value outside it.
  return kNames.at(static_cast<std::size_t>(level));
}

// Compares with log_level_text, so both directions use one table. "Info" or an empty name gives no
// level.
std::optional<LogLevel> log_level_named(std::string_view name) {
  for (const LogLevel level : {LogLevel::trace, LogLevel::debug, LogLevel::info, LogLevel::warn, LogLevel::error}) {
    if (name == log_level_text(level)) {
      return level;
    }
  }
  return std::nullopt;
}

std::string_view level_label(LogLevel level) {
  static constexpr std::array<std::string_view, 5> kLabels = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};
  return kLabels.at(static_cast<std::size_t>(level));
}

std::string format_log_line(std::chrono::system_clock::time_point time, LogLevel level, std::string_view target,
                            std::string_view message, std::initializer_list<LogField> fields) {
  return format_log_line(time, level, target, message, std::span<const LogField>(fields.begin(), fields.size()));
}

// The other overloads end here. Keys are written in call order, and each object opened must be
// closed before the next outer key.
std::string format_log_line(std::chrono::system_clock::time_point time, LogLevel level, std::string_view target,
                            std::string_view message, std::span<const LogField> fields) {
  json::Writer writer;
  writer.begin_object();
  writer.key("timestamp");
  writer.string(rfc3339_utc(time));
  writer.key("level");
  writer.string(level_label(level));
  writer.key("fields");
  writer.begin_object();
  writer.key("message");
  writer.lossy_string(message, kMaxLogTextBytes);
  for (const auto& field : fields) {
    writer.key(field.name);
    std::visit(
        [&writer](const auto& value) {
          using Held = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<Held, std::string>) {
            // Texts may come from peers (decoder and WebSocket errors): never trusted to be valid.
            writer.lossy_string(value, kMaxLogTextBytes);
          } else if constexpr (std::is_same_v<Held, bool>) {
            writer.boolean(value);
          } else if constexpr (std::is_same_v<Held, base::Uuid>) {
            const base::Uuid::Text text = value.text();
            writer.string(std::string_view(text.data(), text.size()));
          } else if constexpr (std::is_same_v<Held, LogUuidPair>) {
            const base::Uuid::Text first = value.first.text();
            const base::Uuid::Text second = value.second.text();
            // Room for both texts and the colon: 36 + 1 + 36 = 73 characters, joined on the stack
            // without a temporary string.
            std::array<char, 2 * std::tuple_size_v<base::Uuid::Text> + 1> text{};
            std::copy(first.begin(), first.end(), text.begin());
            text[first.size()] = ':';
            std::copy(second.begin(), second.end(), text.begin() + first.size() + 1);
            writer.string(std::string_view(text.data(), text.size()));
          } else {
            // Only the signed and unsigned 64-bit integers are left here; a new alternative in
            // LogValue needs its own branch above.
            writer.integer(value);
          }
        },
        field.value);
  }
  writer.end_object();
  writer.key("target");
  writer.string(target);
  writer.end_object();
  return writer.take() + "\n";
}

std::string format_log_line(const LogEvent& event) {
  return format_log_line(event.time, event.level, event.target, event.message, event.fields);
}

base::Result<Logger, LoggingError> Logger::make(std::string_view filter, std::shared_ptr<LineSink> sink,
                                                WallClock clock) {
  // The filter is a bare level name in lower case; anything else is not a filter we write.
  const auto level = log_level_named(filter);
  if (!level) {
    return std::unexpected(LoggingError{LoggingError::Kind::invalid_filter, std::string(filter),
                                        "expected one of trace, debug, info, warn or error"});
  }
  return Logger(*level, std::move(sink), std::move(clock));
}

void Logger::log(LogLevel level, std::string_view target, std::string_view message,
                 std::initializer_list<LogField> fields) const {
  log(level, target, message, std::span<const LogField>(fields.begin(), fields.size()));
}

// Copies the message and fields, because a queued event outlives this call. The target and field
// names stay views and must be literals.
void Logger::log(LogLevel level, std::string_view target, std::string_view message,
                 std::span<const LogField> fields) const {
  if (!enabled(level)) {
    return;
  }
  // The clock is read on the logging thread, so the timestamp is when the event was logged, not
  // written. Threads may queue in a slightly different order than their timestamps.
  sink_->take_event(LogEvent{clock_(), level, target, std::string(message), {fields.begin(), fields.end()}});
}

void Logger::log(LogLevel level, std::string_view target, std::string_view message,
                 std::vector<LogField>&& fields) const {
  if (!enabled(level)) {
    return;
  }
  sink_->take_event(LogEvent{clock_(), level, target, std::string(message), std::move(fields)});
}

base::Result<std::shared_ptr<const Logger>, LoggingError> install_daemon_logging(std::string_view level_text) {
  // The filter first: a refused level starts no thread.
  if (auto checked = Logger::make(level_text, std::make_shared<StandardOutputSink>()); !checked) {
    return std::unexpected(checked.error());
  }
  auto queued = QueuedLineSink::start(standard_output_sink(), [](std::uint64_t dropped) {
    return log_queue_full_line(std::chrono::system_clock::now(), dropped);
  });
  if (!queued) {
    return std::unexpected(LoggingError{LoggingError::Kind::install, {}, queued.error().text()});
  }
  // Cannot fail, since the same text passed the check above, so the result is used without a test.
  // The logger now holds the queued sink, whose destructor runs once its last owner is gone.
  auto logger = Logger::make(level_text, std::move(*queued));
  return std::make_shared<const Logger>(std::move(*logger));
}

}  // namespace brindlex::daemon
