#pragma once
// Structured logging: one JSON object per event and line, keys "timestamp", "level", "fields"
// (the event's fields in order, `message` first) and "target", filtered by a level. Safe from any
// number of threads: each event is formatted apart and written as one whole line.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "brindlex/base/error.hpp"
#include "brindlex/base/uuid.hpp"

namespace brindlex::daemon {

enum class LogLevel : std::uint8_t { trace, debug, info, warn, error };

// "trace", "debug", "info", "warn" or "error".
std::string_view log_level_text(LogLevel level);
// The level of exactly that name, lower case.
std::optional<LogLevel> log_level_named(std::string_view name);

inline constexpr std::string_view kDaemonTarget = "brindlex_daemon";
inline constexpr std::string_view kTransportTarget = "brindlex_daemon::transport";
inline constexpr std::string_view kAuthorityTarget = "brindlex_daemon::authority";

// Texts are cut to this many bytes (at a character boundary) so that a peer cannot make one
// line arbitrarily long.
inline constexpr std::size_t kMaxLogTextBytes = 4096;

// Two UUIDs kept as their bytes and written as one text, "<first>:<second>" (a parameter's
// address: its instance and its parameter).
struct LogUuidPair {
  base::Uuid first;
  base::Uuid second;
};

// A UUID is kept as its bytes and written as its lower-case hyphenated text.
using LogValue = std::variant<std::string, std::uint64_t, std::int64_t, bool, base::Uuid, LogUuidPair>;

// A field's name, like a target, is one of the program's fixed texts (a literal): it is kept by
// view until the line is written, which may be on another thread after the logging call returned.
struct LogField {
  std::string_view name;
  LogValue value;

  LogField(std::string_view field_name, const base::Uuid& uuid) : name(field_name), value(uuid) {}
  LogField(std::string_view field_name, const LogUuidPair& pair) : name(field_name), value(pair) {}

  LogField(std::string_view field_name, std::string_view text) : name(field_name), value(std::string(text)) {}
  LogField(std::string_view field_name, const char* text) : name(field_name), value(std::string(text)) {}
  LogField(std::string_view field_name, std::string text) : name(field_name), value(std::move(text)) {}
  LogField(std::string_view field_name, bool flag) : name(field_name), value(flag) {}
  template <class Integer>
    requires(std::is_integral_v<Integer> && !std::is_same_v<Integer, bool>)
  LogField(std::string_view field_name, Integer number) : name(field_name) {
    if constexpr (std::is_signed_v<Integer>) {
      value = static_cast<std::int64_t>(number);
    } else {
      value = static_cast<std::uint64_t>(number);
    }
  }
};

struct LoggingError {
  enum class Kind : std::uint8_t { invalid_filter, install };
  Kind kind;
  std::string filter;  // invalid_filter: the rejected text
  std::string detail;

  [[nodiscard]] std::string text() const;
};

// One event as it was logged, before it is formatted: its message and values are its own, its
// target and field names are fixed texts.
struct LogEvent {
  std::chrono::system_clock::time_point time;
  LogLevel level;
  std::string_view target;
  std::string message;
  std::vector<LogField> fields;
};

// Where finished lines go. write_line gets one line with its line feed and writes it whole.
class LineSink {
 public:
  virtual ~LineSink() = default;
  virtual void write_line(std::string_view line) = 0;
  // The same for a line the caller no longer needs: a sink that keeps lines takes it without a copy.
  virtual void take_line(std::string line) { write_line(line); }
  // An event to write as its line (format_log_line). This sink formats it at once; a queued sink
  // formats it on its writer thread, so that the thread that logged it does not.
  virtual void take_event(LogEvent event);
};

// Standard output, one write per line under a lock.
std::shared_ptr<LineSink> standard_output_sink();

// Lines handed to one writer thread through a bounded queue, so that a thread that logs (a
// command's, on its way to its acknowledgement) never waits on the output. A full queue drops the
// line and counts it; the first drop is said once, in the line `full_notice` makes of the count so
// far, written as soon as the writer has room. A burst's lines are written together, at most about
// 20 ms after its first. Destruction writes every queued line first.
class QueuedLineSink final : public LineSink {
 public:
  static constexpr std::size_t kDefaultCapacity = 4096;
  using FullNotice = std::function<std::string(std::uint64_t dropped)>;

  static base::Result<std::shared_ptr<QueuedLineSink>, base::SystemError> start(std::shared_ptr<LineSink> output,
                                                                                 FullNotice full_notice,
                                                                                 std::size_t capacity = kDefaultCapacity);
  QueuedLineSink(std::shared_ptr<LineSink> output, FullNotice full_notice, std::size_t capacity);
  QueuedLineSink(const QueuedLineSink&) = delete;
  QueuedLineSink& operator=(const QueuedLineSink&) = delete;
  ~QueuedLineSink() override;

  void write_line(std::string_view line) override { take_line(std::string(line)); }
  void take_line(std::string line) override;
  // Queued as it is, in order with the lines, and formatted by the writer.
  void take_event(LogEvent event) override;
  // Lines dropped because the queue was full, since the start.
  [[nodiscard]] std::uint64_t dropped() const;

 private:
  // A line already formatted, or an event the writer formats.
  using Pending = std::variant<std::string, LogEvent>;

  void run();
  void take(Pending pending);
  [[nodiscard]] std::size_t high_water() const { return (capacity_ + 1) / 2; }

  const std::shared_ptr<LineSink> output_;
  const FullNotice full_notice_;
  const std::size_t capacity_;
  mutable std::mutex guard_;
  std::condition_variable wake_;
  std::vector<Pending> pending_;
  std::uint64_t dropped_ = 0;
  bool writer_waiting_ = false;  // idle, waiting for a first line
  bool gathering_ = false;       // waiting for the rest of a burst
  bool stopping_ = false;
  std::jthread writer_;
};

// The warning a daemon's QueuedLineSink writes once when its queue first overflows.
std::string log_queue_full_line(std::chrono::system_clock::time_point time, std::uint64_t dropped);

using WallClock = std::function<std::chrono::system_clock::time_point()>;

// "2026-01-02T03:04:05.123456Z"
std::string rfc3339_utc(std::chrono::system_clock::time_point time);
// "TRACE", "DEBUG", "INFO", "WARN" or "ERROR".
std::string_view level_label(LogLevel level);

// One formatted line (with its line feed), texts made valid UTF-8 and cut to kMaxLogTextBytes.
std::string format_log_line(std::chrono::system_clock::time_point time, LogLevel level, std::string_view target,
                            std::string_view message, std::initializer_list<LogField> fields);
// The same for fields gathered at run time.
std::string format_log_line(std::chrono::system_clock::time_point time, LogLevel level, std::string_view target,
                            std::string_view message, std::span<const LogField> fields);
// The same for an event.
std::string format_log_line(const LogEvent& event);

class Logger {
 public:
  // `filter` is a bare level name, which applies to every target.
  static base::Result<Logger, LoggingError> make(std::string_view filter, std::shared_ptr<LineSink> sink,
                                                 WallClock clock = std::chrono::system_clock::now);

  [[nodiscard]] bool enabled(LogLevel level) const { return level >= minimum_; }
  // Drops the event before formatting it when it is below the level.
  void log(LogLevel level, std::string_view target, std::string_view message,
           std::initializer_list<LogField> fields = {}) const;
  void log(LogLevel level, std::string_view target, std::string_view message, std::span<const LogField> fields) const;
  // The same for fields the caller no longer needs: they are moved into the event.
  void log(LogLevel level, std::string_view target, std::string_view message, std::vector<LogField>&& fields) const;

  void info(std::string_view target, std::string_view message, std::initializer_list<LogField> fields = {}) const {
    log(LogLevel::info, target, message, fields);
  }
  void warn(std::string_view target, std::string_view message, std::initializer_list<LogField> fields = {}) const {
    log(LogLevel::warn, target, message, fields);
  }

 private:
  Logger(LogLevel minimum, std::shared_ptr<LineSink> sink, WallClock clock)
      : minimum_(minimum), sink_(std::move(sink)), clock_(std::move(clock)) {}
  LogLevel minimum_;
  std::shared_ptr<LineSink> sink_;
  WallClock clock_;
};

// The daemon's logger: JSON lines on standard output at the given level, written by a QueuedLineSink.
base::Result<std::shared_ptr<const Logger>, LoggingError> install_daemon_logging(std::string_view level_text);

}  // namespace brindlex::daemon
