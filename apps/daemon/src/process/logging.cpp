#include "brindlex/daemon/process/logging.hpp"

#include <array>

#include "brindlex/json/writer.hpp"
#include "brindlex/platform/process.hpp"

namespace brindlex::daemon {
namespace {

class StandardOutputSink final : public LineSink {
 public:
  void write_line(std::string_view line) override {
    std::lock_guard lock(guard_);
    platform::write_standard_output(line);
  }

 private:
  std::mutex guard_;
};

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

std::string rfc3339_utc(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto micros = floor<microseconds>(time);
  const auto day = floor<days>(micros);
  const year_month_day date{day};
  const hh_mm_ss clock{micros - day};
  std::string text = std::to_string(static_cast<int>(date.year()));
  text += "-" + two_digits(static_cast<unsigned>(date.month())) + "-" + two_digits(static_cast<unsigned>(date.day()));
  text += "T" + two_digits(static_cast<unsigned>(clock.hours().count())) + ":" +
          two_digits(static_cast<unsigned>(clock.minutes().count())) + ":" +
          two_digits(static_cast<unsigned>(clock.seconds().count()));
  std::string fraction = std::to_string(clock.subseconds().count());
  text += "." + std::string(6 - fraction.size(), '0') + fraction + "Z";
  return text;
}

std::string_view level_label(LogLevel level) {
  static constexpr std::array<std::string_view, 5> kLabels = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};
  return kLabels.at(static_cast<std::size_t>(level));
}

std::string format_log_line(std::chrono::system_clock::time_point time, LogLevel level, std::string_view target,
                            std::string_view message, std::initializer_list<LogField> fields) {
  return format_log_line(time, level, target, message, std::span<const LogField>(fields.begin(), fields.size()));
}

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
          } else {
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

base::Result<Logger, LoggingError> Logger::make(std::string_view filter, std::shared_ptr<LineSink> sink,
                                                WallClock clock) {
  auto level = parse_env_log_level(filter);
  // The filter is a bare level name in lower case; anything else is not a filter we write.
  if (!level || log_level_text(*level) != filter) {
    return std::unexpected(LoggingError{LoggingError::Kind::invalid_filter, std::string(filter),
                                        "expected one of trace, debug, info, warn or error"});
  }
  return Logger(*level, std::move(sink), std::move(clock));
}

void Logger::log(LogLevel level, std::string_view target, std::string_view message,
                 std::initializer_list<LogField> fields) const {
  log(level, target, message, std::span<const LogField>(fields.begin(), fields.size()));
}

void Logger::log(LogLevel level, std::string_view target, std::string_view message,
                 std::span<const LogField> fields) const {
  if (!enabled(level)) {
    return;
  }
  sink_->write_line(format_log_line(clock_(), level, target, message, fields));
}

base::Result<std::shared_ptr<const Logger>, LoggingError> install_daemon_logging(std::string_view level_text) {
  auto logger = Logger::make(level_text, standard_output_sink());
  if (!logger) {
    return std::unexpected(logger.error());
  }
  return std::make_shared<const Logger>(std::move(*logger));
}

}  // namespace brindlex::daemon
