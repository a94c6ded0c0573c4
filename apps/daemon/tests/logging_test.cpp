#include "brindlex/daemon/logging/logging.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <sstream>
#include <thread>

#include "test_support.hpp"

namespace brindlex::daemon {
namespace {

using Json = nlohmann::ordered_json;
using testing::CapturingSink;
using testing::run_in_child;

std::chrono::system_clock::time_point fixed_time() {
  using namespace std::chrono;
  return sys_days{year{2026} / 3 / 4} + hours{5} + minutes{6} + seconds{7} + microseconds{89};
}

std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) {
    keys.push_back(key);
  }
  return keys;
}

TEST(StructuredLogging, WritesOneJsonObjectPerLineInTheFixedKeyOrder) {
  const std::string line =
      format_log_line(fixed_time(), LogLevel::info, kDaemonTarget, "graceful shutdown requested",
                      {{"correlation_id", "abc"}, {"event", "shutdown_requested"}, {"reason", "os_signal"},
                       {"shutdown_budget_ms", 5000U}, {"negative", -3}, {"flag", true}});
  EXPECT_EQ(line,
            R"({"timestamp":"2026-03-04T05:06:07.000089Z","level":"INFO","fields":{"message":"graceful shutdown )"
            R"(requested","correlation_id":"abc","event":"shutdown_requested","reason":"os_signal",)"
            R"("shutdown_budget_ms":5000,"negative":-3,"flag":true},"target":"brindlex_daemon"})"
            "\n");
  const auto parsed = Json::parse(line);
  EXPECT_EQ(keys_of(parsed), (std::vector<std::string>{"timestamp", "level", "fields", "target"}));
}

// A UUID and a pair of them (a parameter's address) are kept as bytes and written as their texts.
TEST(StructuredLogging, UuidsAndUuidPairsAreWrittenAsTheirTexts) {
  const base::Uuid first = *base::Uuid::parse("6ba7b810-9dad-41d1-80b4-00c04fd430c8", base::UuidForms::canonical);
  const base::Uuid second = *base::Uuid::parse("00000000-0000-4000-8000-0000000000ff", base::UuidForms::canonical);
  const std::string line = format_log_line(fixed_time(), LogLevel::info, kAuthorityTarget, "m",
                                           {{"instance_id", first}, {"parameter", LogUuidPair{first, second}}});
  EXPECT_EQ(Json::parse(line)["fields"]["instance_id"], "6ba7b810-9dad-41d1-80b4-00c04fd430c8");
  EXPECT_EQ(Json::parse(line)["fields"]["parameter"],
            "6ba7b810-9dad-41d1-80b4-00c04fd430c8:00000000-0000-4000-8000-0000000000ff");
}

TEST(StructuredLogging, TextsFromPeersAlwaysGiveValidJson) {
  const std::string peer_text = std::string("bad \xC3 utf8 \"quoted\" \x01\n") + std::string(5000, 'x') + "\xE2\x82\xAC";
  const std::string line = format_log_line(fixed_time(), LogLevel::warn, kTransportTarget, "peer said",
                                           {{"detail", peer_text}});
  const auto parsed = Json::parse(line);  // throws on invalid JSON or UTF-8
  const std::string detail = parsed["fields"]["detail"];
  EXPECT_TRUE(detail.starts_with("bad \xEF\xBF\xBD utf8 \"quoted\" \x01\n"));
  EXPECT_LE(detail.size(), kMaxLogTextBytes);
  EXPECT_EQ(parsed["target"], "brindlex_daemon::transport");
  EXPECT_EQ(line.find('\n'), line.size() - 1);  // the text's line feed is escaped
}

TEST(StructuredLogging, TheLevelFilterDropsWhatIsBelowIt) {
  struct Case {
    const char* filter;
    std::vector<std::string> kept;
  };
  const Case cases[] = {
      {"trace", {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"}},
      {"info", {"INFO", "WARN", "ERROR"}},
      {"warn", {"WARN", "ERROR"}},
      {"error", {"ERROR"}},
  };
  for (const auto& test : cases) {
    auto sink = std::make_shared<CapturingSink>();
    const auto logger = Logger::make(test.filter, sink, fixed_time);
    ASSERT_TRUE(logger.has_value());
    for (const auto level : {LogLevel::trace, LogLevel::debug, LogLevel::info, LogLevel::warn, LogLevel::error}) {
      logger->log(level, kAuthorityTarget, "m", {{"event", "e"}});
    }
    std::vector<std::string> kept;
    for (const auto& line : sink->lines()) {
      kept.push_back(Json::parse(line)["level"]);
    }
    EXPECT_EQ(kept, test.kept) << test.filter;
  }
  const auto refused = Logger::make("verbose", std::make_shared<CapturingSink>());
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().text().starts_with("invalid log filter `verbose`: "));
}

TEST(StructuredLogging, ConcurrentWritersOnStandardOutputNeverInterleaveLines) {
  // Lines longer than a pipe's atomic write size, from many threads at once, into a real pipe.
  constexpr int kThreads = 8;
  constexpr int kLinesEach = 100;
  // A small pipe makes every line's write wait part-way, where unguarded writers would interleave.
  const auto outcome = run_in_child(
      [] {
        auto logger = install_daemon_logging("info");
        std::vector<std::jthread> writers;
        for (int thread = 0; thread < kThreads; ++thread) {
          writers.emplace_back([&logger, thread] {
            for (int line = 0; line < kLinesEach; ++line) {
              (*logger)->info(kDaemonTarget, "concurrent",
                              {{"thread", thread}, {"a", std::string(3000, 'a')}, {"b", std::string(3000, 'b')}});
            }
          });
        }
        writers.clear();  // joins them
        return 0;
      },
      {.output_pipe_bytes = 4096});
  ASSERT_EQ(outcome.status, 0);
  const std::string& text = outcome.standard_output;

  std::istringstream lines(text);
  std::string line;
  int seen = 0;
  while (std::getline(lines, line)) {
    const auto parsed = Json::parse(line);
    EXPECT_EQ(parsed["fields"]["a"].get<std::string>().size(), 3000U);
    ++seen;
  }
  EXPECT_EQ(seen, kThreads * kLinesEach);
}

// An output that holds the writer inside its write until the test opens the gate, so that the queue
// behind it can be filled while it is busy.
class GatedSink final : public LineSink {
 public:
  void write_line(std::string_view text) override {
    std::unique_lock lock(guard_);
    ++writes_entered_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
    for (std::size_t start = 0; start < text.size();) {
      const std::size_t end = text.find('\n', start);
      lines_.emplace_back(text.substr(start, end - start));
      start = end + 1;
    }
  }
  void close() {
    const std::lock_guard lock(guard_);
    open_ = false;
  }
  void open() {
    const std::lock_guard lock(guard_);
    open_ = true;
    changed_.notify_all();
  }
  // Waits (up to a generous limit) until the writer has entered `count` writes.
  bool wait_for_writes(int count) {
    std::unique_lock lock(guard_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return writes_entered_ >= count; });
  }
  std::vector<std::string> lines() {
    const std::lock_guard lock(guard_);
    return lines_;
  }

 private:
  std::mutex guard_;
  std::condition_variable changed_;
  bool open_ = false;
  int writes_entered_ = 0;
  std::vector<std::string> lines_;
};

TEST(StructuredLogging, TheQueueDropsWhenFullCountsItSaysSoOnceAndWritesTheRestAtItsEnd) {
  auto gated = std::make_shared<GatedSink>();
  std::vector<std::uint64_t> notices;
  {
    auto queue = QueuedLineSink::start(
        gated,
        [&notices](std::uint64_t dropped) {
          notices.push_back(dropped);
          return "notice " + std::to_string(dropped) + "\n";
        },
        2);
    ASSERT_TRUE(queue.has_value());
    QueuedLineSink& sink = **queue;
    sink.take_line("first\n");
    ASSERT_TRUE(gated->wait_for_writes(1));  // the writer holds "first" in its write
    for (const char* line : {"second\n", "third\n", "lost 1\n", "lost 2\n", "lost 3\n"}) sink.take_line(line);
    EXPECT_EQ(sink.dropped(), 3U);
    gated->open();
    ASSERT_TRUE(gated->wait_for_writes(3));  // first; second and third; the notice
    // A second overflow is counted, but not said again.
    gated->close();
    sink.take_line("fourth\n");
    ASSERT_TRUE(gated->wait_for_writes(4));
    for (const char* line : {"fifth\n", "sixth\n", "lost 4\n"}) sink.take_line(line);
    EXPECT_EQ(sink.dropped(), 4U);
    gated->open();
    // The sink's end writes what is still queued.
  }
  EXPECT_EQ(gated->lines(), (std::vector<std::string>{"first", "second", "third", "notice 3", "fourth", "fifth", "sixth"}));
  EXPECT_EQ(notices, (std::vector<std::uint64_t>{3}));
  const auto notice = Json::parse(log_queue_full_line(fixed_time(), 3));
  EXPECT_EQ(notice["level"], "WARN");
  EXPECT_EQ(notice["fields"]["event"], "log_queue_full");
  EXPECT_EQ(notice["fields"]["dropped_lines"], 3);
  EXPECT_EQ(notice["target"], "brindlex_daemon");
}

// The queue's writer formats what the logging threads hand it, after they returned: the event keeps
// its own message and values, and comes out in its place among lines queued already formatted.
TEST(StructuredLogging, QueuedEventsAreWrittenAsTheirLinesInTheOrderTaken) {
  auto gated = std::make_shared<GatedSink>();
  const base::Uuid id = *base::Uuid::parse("6ba7b810-9dad-41d1-80b4-00c04fd430c8", base::UuidForms::canonical);
  const std::string peer_text = "bad \xC3 utf8";
  {
    auto queue = QueuedLineSink::start(gated, {}, 16);
    ASSERT_TRUE(queue.has_value());
    const auto logger = Logger::make("info", *queue, fixed_time);
    ASSERT_TRUE(logger.has_value());
    (*queue)->take_line("first\n");
    ASSERT_TRUE(gated->wait_for_writes(1));  // the writer holds "first" in its write
    std::string message = "command applied";
    logger->log(LogLevel::info, kAuthorityTarget, message, {{"message_id", id}, {"detail", peer_text}, {"count", 3U}});
    message.assign(message.size(), '#');  // the caller's text is gone before the line is written
    logger->log(LogLevel::debug, kAuthorityTarget, "below the level", {{"event", "dropped"}});
    (*queue)->take_line("plain\n");
    logger->log(LogLevel::warn, kAuthorityTarget, "last", std::vector<LogField>{{"event", "moved"}});
    gated->open();
  }
  const auto line_of = [](std::string_view message, LogLevel level, std::initializer_list<LogField> fields) {
    std::string line = format_log_line(fixed_time(), level, kAuthorityTarget, message, fields);
    line.pop_back();  // the gated sink keeps lines without their line feeds
    return line;
  };
  EXPECT_EQ(gated->lines(),
            (std::vector<std::string>{
                "first",
                line_of("command applied", LogLevel::info,
                        {{"message_id", std::string("6ba7b810-9dad-41d1-80b4-00c04fd430c8")},
                         {"detail", peer_text},
                         {"count", 3U}}),
                "plain",
                line_of("last", LogLevel::warn, {{"event", "moved"}}),
            }));
  EXPECT_EQ(Json::parse(gated->lines()[1])["fields"]["detail"], "bad \xEF\xBF\xBD utf8");
}

TEST(StructuredLogging, TimestampsAreRfc3339InUtc) {
  using namespace std::chrono;
  EXPECT_EQ(rfc3339_utc(fixed_time()), "2026-03-04T05:06:07.000089Z");
  EXPECT_EQ(rfc3339_utc(sys_days{year{1999} / 12 / 31} + hours{23} + minutes{59} + seconds{59} + microseconds{999999}),
            "1999-12-31T23:59:59.999999Z");
}

}  // namespace
}  // namespace brindlex::daemon
