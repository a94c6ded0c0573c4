// knobcaster as a black box: a controller on its standard input and output, and the npm "ws" relay.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "brindlex/json/value.hpp"
#include "brindlex/json/writer.hpp"
#include "brindlex/net_testing/certificates.hpp"
#include "brindlex/platform/child_process.hpp"
#include "brindlex/platform/pipe.hpp"
#include "brindlex/platform/signals.hpp"
#include "catalogue_fixture.hpp"
#include "brindlex/test_support/eventually.hpp"
#include "brindlex/test_support/spawned_program.hpp"
#include "brindlex/test_support/temporary_folder.hpp"

namespace brindlex {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The whole error output of a publication that ends for a reason other than a requested stop.
// Tests compare it with all that was written there, newline included, so one extra diagnostic line
// would fail them.
constexpr std::string_view kStopped = "Parameter publication stopped; grants and queued input are no longer valid.\n";

// Reads one descriptor into lines.
class LineReader {
 public:
  explicit LineReader(platform::Descriptor descriptor) : descriptor_(std::move(descriptor)) {}
  std::optional<std::string> line(std::chrono::milliseconds timeout) {
    // The deadline is fixed once for the whole call, so a stream that trickles in small pieces
    // cannot stretch the wait beyond the timeout.
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      // The buffer is searched before the clock is looked at, so a line that already arrived with
      // an earlier chunk is returned even when no time is left.
      if (const auto end = buffered_.find('\n'); end != std::string::npos) {
        std::string text = buffered_.substr(0, end);
        // Erasing up to end + 1 drops the newline as well; the caller gets the line without it,
        // and later lines stay buffered for the next call.
        buffered_.erase(0, end + 1);
        return text;
      }
      // A timeout, a failed read and the end of the stream all give nullopt. An unfinished line
      // stays in the buffer, where a later line() or rest() still finds it.
      if (!fill(deadline)) return std::nullopt;
    }
  }
  // Everything until the end of the stream.
  std::string rest(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (fill(deadline)) {
    }
    // Reached at the end of the stream, on a failed read or at the deadline, and returns what has
    // come so far in each case. The exchange leaves the buffer empty, so nothing is handed out
    // twice.
    return std::exchange(buffered_, {});
  }

 private:
  bool fill(Clock::time_point deadline) {
    // The cast truncates towards zero, so less than one millisecond left counts as none and the
    // read is not started with a zero timeout.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    std::uint8_t chunk[65536];
    auto count = platform::read_some(descriptor_, chunk, left);
    if (!count || *count == 0) return false;
    // One read may bring several lines or part of one, which is why bytes are collected here and
    // cut into lines only in line().
    buffered_.append(reinterpret_cast<const char*>(chunk), *count);
    return true;
  }
  platform::Descriptor descriptor_;
  std::string buffered_;
};

// One run of the program, with a pipe on each of its three standard streams. Tests play the
// controller through write(), read its answers line by line, then look at the exit code and what
// remains on the streams.
class Knobcaster {
 public:
  // `environment`, when given, is the program's whole environment.
  explicit Knobcaster(std::vector<std::string> arguments = {}, const char* program = BRINDLEX_KNOBCASTER,
                      std::optional<std::vector<std::string>> environment = std::nullopt) {
    // The program may stop before it has read all a test writes (a refused line, a stop): that
    // write must fail, not end the test with SIGPIPE.
    (void)platform::ignore_broken_pipe_signal();
    auto input = platform::make_pipe();
    auto output = platform::make_pipe();
    auto error = platform::make_pipe();
    platform::ProgramLaunch launch;
    launch.program = program;
    launch.arguments = std::move(arguments);
    launch.environment = std::move(environment);
    launch.descriptors.standard_input = platform::StandardStream::from(input->read);
    launch.descriptors.standard_output = platform::StandardStream::from(output->write);
    launch.descriptors.standard_error = platform::StandardStream::from(error->write);
    child_.emplace(platform::ChildProcess::start(launch).value());
    // Only the test's own three ends are kept. The child's ends stay in the local pipes and go
    // away with them when the constructor returns, so rest() can meet the end of the stream once
    // the child has exited.
    input_ = std::move(input->write);
    output_.emplace(std::move(output->read));
    error_.emplace(std::move(error->read));
  }
  void write(std::string_view text) {
    (void)platform::write_all(input_, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, 10000ms);
  }
  // Assigning an empty descriptor closes the write end, which the program sees as the end of its
  // input. Without this call the input stays open for as long as the object lives.
  void close_input() { input_ = platform::Descriptor(); }
  std::optional<std::string> line(std::chrono::milliseconds timeout = 10s) { return output_->line(timeout); }
  std::string rest_of_output() { return output_->rest(10s); }
  std::string error_text() { return error_->rest(10s); }
  // Gives -1, which no test expects, when the wait fails or the program is still running after 20
  // s. Nothing drains the pipes meanwhile, so output the test has not read yet must fit in them
  // for the program to finish.
  int exit_code() {
    auto status = child_->wait(20000ms);
    return status && *status ? (*status)->shell_status() : -1;
  }

 private:
  // Optional because the child can be started only after the pipes and the launch have been
  // prepared in the constructor body; the two readers are optional for the same reason.
  std::optional<platform::ChildProcess> child_;
  platform::Descriptor input_;
  std::optional<LineReader> output_;
  std::optional<LineReader> error_;
};

// `media`, when given, is the JSON text of the start's native media member.
std::string start_line(const std::string& endpoint, const std::string& label = "Gain", const std::string& value = "0.5",
                       const std::optional<std::string>& media = std::nullopt) {
  // The value goes in as raw JSON text, so "1.5" becomes a number. Endpoint and label are placed
  // between quotes without escaping and must not need any. Media, when given, follows the closed
  // state object, and the final newline ends the message.
  return R"({"type":"start","endpoint":")" + endpoint + R"(","secret":"relay-secret","state":{"label":")" + label +
         R"(","source":"1b4e28ba-2fa1-41d2-883f-0016d3cca427","instance":"a8098c1a-f86e-41da-bd1a-00112444be1e",)"
         R"("runtime":"6ba7b811-9dad-41d1-80b4-00c04fd430c8","parameter":"6ba7b812-9dad-41d1-80b4-00c04fd430c8",)"
         R"("value":)" + value + R"(,"writable":true})" + (media ? R"(,"media":)" + *media : std::string()) + "}\n";
}

// The path goes through the JSON writer because a folder name may need escaping. For example,
// "run/brindlex" and 4242 give {"runtime_directory":"run/brindlex","process_id":4242}.
std::string media_member(const std::string& runtime_directory, std::uint32_t process_id) {
  std::string text = R"({"runtime_directory":)";
  json::append_string(text, runtime_directory);
  return text + R"(,"process_id":)" + std::to_string(process_id) + "}";
}

// Compared as text rather than parsed, so the order of the members counts: the expected lines in
// these tests have their keys in alphabetical order.
const std::string kStoppedStartup = R"({"reason":"startup_or_owner","type":"stopped"})";

TEST(KnobcasterProgram, CommandLine) {
  {
    Knobcaster program({"--capabilities"});  // its standard input stays open and unread
    const auto line = program.line();
    ASSERT_TRUE(line);
    // The first 22 characters are exactly the opening brace, the first member and its comma. The
    // members after it may change without touching this test.
    EXPECT_EQ(line->substr(0, 22), R"({"audio_opus_v1":true,)");
    EXPECT_EQ(program.exit_code(), 0);
    EXPECT_EQ(program.rest_of_output(), "");
  }
  // An extra argument, an unknown one and a repeated one all end with code 2 and no text on either
  // stream, unlike a failed publication, which ends with code 1 and a "stopped" line.
  for (const auto& arguments : std::vector<std::vector<std::string>>{
           {"--capabilities", "extra"}, {"--foo"}, {"--capabilities", "--capabilities"}}) {
    Knobcaster program(arguments);
    EXPECT_EQ(program.exit_code(), 2);
    EXPECT_EQ(program.rest_of_output(), "");
    EXPECT_EQ(program.error_text(), "");
  }
}

// Whatever prevents the publication from starting, the controller sees one and the same ending: a
// single "stopped" line, exit code 1 and the fixed error text.
TEST(KnobcasterProgram, StartupFailures) {
  struct Case {
    const char* name;
    std::string input;
    bool close;
  };
  const std::vector<Case> cases{
      {"stdin closed at once", "", true},
      {"3 s of silence", "", false},
      {"a first source_alive", "{\"type\":\"source_alive\"}\n", false},
      {"a 513-byte label", start_line("ws://127.0.0.1:1/publisher", std::string(513, 'l')), false},
      {"value 1.5", start_line("ws://127.0.0.1:1/publisher", "Gain", "1.5"), false},
      {"no relay", start_line("ws://127.0.0.1:1/publisher"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Knobcaster program;
    // The first two cases write nothing here, so they differ only in whether the input is then
    // closed.
    program.write(c.input);
    // In the other cases the input stays open, so the stop comes from the content or the silence
    // and not from the end of the input.
    if (c.close) program.close_input();
    // The default wait of 10 s leaves ample room for the case that must first sit through its 3 s
    // of silence.
    EXPECT_EQ(program.line(), kStoppedStartup);
    EXPECT_EQ(program.exit_code(), 1);
    EXPECT_EQ(program.error_text(), kStopped);
  }
}

// The relay's certificate, issued for 127.0.0.1 by a root of the test's own, as files.
struct RelayCertificates {
  // Declared before the three paths because their initialisers use it; members are initialised in
  // the order of declaration.
  test_support::TemporaryFolder folder{"knobcaster-relay-tls"};
  std::string root_file = (folder.path() / "root.pem").string();
  std::string certificate_file = (folder.path() / "relay.pem").string();
  std::string key_file = (folder.path() / "relay.key").string();

  // A function-local static, so the certificates are made once, at the first use of wss, and
  // shared by the later runs. The folder must outlive every relay and program that reads files
  // from it, and a static does.
  static const RelayCertificates& get() {
    static const RelayCertificates made;
    return made;
  }

 private:
  RelayCertificates() {
    auto authority = net_testing::TestAuthority::make("knobcaster test root");
    if (!authority) return;
    net_testing::CertificateRequest request;
    request.ip_addresses = {"127.0.0.1"};
    auto issued = authority->issue(request);
    if (!issued) return;
    // Each temporary stream is flushed and closed at the end of its statement, so the files are
    // complete before a relay is launched with their paths.
    std::ofstream(root_file) << authority->root_pem();
    std::ofstream(certificate_file) << issued->certificate_pem;
    std::ofstream(key_file) << issued->private_key_pem;
  }
};

enum class Transport { ws, wss };

// The npm "ws" relay on loopback, over plain ws or TLS, scripted through its standard input.
class Relay {
 public:
  // Starts the relay and does not return until it has announced its port or 20 s have passed, so
  // url() can be used straight after construction.
  explicit Relay(Transport transport = Transport::ws) : transport_(transport) {
    auto input = platform::make_pipe();
    auto output = platform::make_pipe();
    platform::ProgramLaunch launch;
    launch.program = BRINDLEX_NODE_EXECUTABLE;
    launch.arguments = {BRINDLEX_RELAY_FIXTURE};
    if (transport == Transport::wss) {
      const auto& certificates = RelayCertificates::get();
      launch.arguments.insert(launch.arguments.end(),
                              {"--cert", certificates.certificate_file, "--key", certificates.key_file});
    }
    launch.descriptors.standard_input = platform::StandardStream::from(input->read);
    launch.descriptors.standard_output = platform::StandardStream::from(output->write);
    // The relay's error output goes to that of the test run, where a script error can be read; its
    // standard output is reserved for events.
    launch.descriptors.standard_error = platform::StandardStream::inherit();
    child_.emplace(platform::ChildProcess::start(launch).value());
    input_ = std::move(input->write);
    events_.emplace(std::move(output->read));
    const auto line = events_->line(20s);
    // No port is passed to the relay; it reports its own in the first line. "PORT 40123" gives
    // 40123, as the prefix is five characters long. Without such a line port_ stays 0.
    if (line && line->starts_with("PORT ")) port_ = std::stoi(line->substr(5));
  }
  [[nodiscard]] std::string url(std::string_view path = "/publisher") const {
    return (transport_ == Transport::wss ? "wss" : "ws") + std::string("://127.0.0.1:") + std::to_string(port_) +
           std::string(path);
  }
  // knobcaster for this relay: over TLS, the test build that trusts the test's root.
  [[nodiscard]] Knobcaster program() const {
    if (transport_ == Transport::ws) return Knobcaster();
    // The one variable listed here is the program's whole environment, so nothing set on the
    // machine running the tests can influence the TLS run.
    return Knobcaster({}, BRINDLEX_KNOBCASTER_TEST_TRUST,
                      std::vector<std::string>{"BRINDLEX_RELAY_TEST_ROOT_FILE=" + RelayCertificates::get().root_file});
  }
  // The text is itself JSON and travels as a string inside another JSON object, so it has to be
  // escaped: {"type":"x"} is sent as "{\"type\":\"x\"}". The connection number is fixed at 0, as
  // each relay here serves one program.
  void send(std::string_view text) {
    std::string line = R"({"conn":0,"text":)";
    json::append_string(line, text);
    line += "}\n";
    (void)platform::write_all(input_, {reinterpret_cast<const std::uint8_t*>(line.data()), line.size()}, 5000ms);
  }
  // The next event of this kind, or a null value.
  json::Value next(std::string_view kind, std::chrono::milliseconds timeout = 20s) {
    json::Value found;
    // Each look reads for a while of its own, never past the limit by much.
    const auto look = std::min(timeout, std::chrono::milliseconds(100));
    (void)test_support::eventually(
        [&] {
          auto line = events_->line(look);
          if (!line) return false;
          auto event = json::parse_value(*line);
          if (!event) return false;
          const auto* name = event->find("event");
          // Events of another kind are read and dropped, not kept for later. Calls must therefore
          // follow the order in which the events arrive: after waiting for "close", an earlier
          // "text" can no longer be found.
          if (!name || !name->if_string() || *name->if_string() != kind) return false;
          found = std::move(*event);
          return true;
        },
        timeout, 0ms);
    return found;
  }
  // The close code of the publisher's connection, or -1.
  int close_code() {
    // Any events still unread before the close are discarded by this wait, so it belongs at the
    // end of a test.
    const auto closed = next("close");
    const auto* code = closed.find("code");
    return code && code->if_unsigned() ? static_cast<int>(*code->if_unsigned()) : -1;
  }

 private:
  std::optional<platform::ChildProcess> child_;
  platform::Descriptor input_;
  Transport transport_;
  std::optional<LineReader> events_;
  int port_ = 0;
};

class KnobcasterPublication : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running. The command line and startup tests do
    // not use this fixture, because they need no relay and can run without Node.js.
    if (std::string_view(BRINDLEX_NODE_EXECUTABLE).empty()) GTEST_SKIP() << "Node.js is not installed";
  }
  // Starts a publication and checks its "ready" line.
  void start(Knobcaster& program, Relay& relay, const std::optional<std::string>& media = std::nullopt) {
    // Tests that loop over cases reuse the fixture, so the previous publication's session and
    // tokens are cleared first and cannot be mistaken for the new ones.
    ready_ = {};
    program.write(start_line(relay.url(), "Gain", "0.5", media));
    const auto ready = program.line();
    ASSERT_TRUE(ready);
    auto value = json::parse_value(*ready);
    ASSERT_TRUE(value);
    std::vector<std::string> keys;
    for (const auto& member : *value->if_object()) keys.push_back(member.key);
    // Comparing the complete list of keys, in order, makes both a missing and an added member
    // fail. A change to the "ready" line has to be reflected here.
    EXPECT_EQ(keys, (std::vector<std::string>{"catalogue", "invitations", "native_media", "session", "share_links",
                                              "source_liveness_v1", "source_updates_v1", "type"}));
    const auto& invitations = *value->find("invitations")->if_array();
    ASSERT_EQ(invitations.size(), 2u);
    EXPECT_EQ(*invitations[0].find("role")->if_string(), "viewer");
    EXPECT_EQ(*invitations[1].find("role")->if_string(), "controller");
    // Each token must be 64 lowercase hexadecimal digits; an uppercase digit would fail the second
    // check.
    for (const auto& invitation : invitations) {
      const auto& token = *invitation.find("token")->if_string();
      EXPECT_EQ(token.size(), 64u);
      EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    }
    EXPECT_EQ(*value->find("type")->if_string(), "ready");
    EXPECT_EQ(*value->find("catalogue")->if_bool(), false);
    EXPECT_EQ(*value->find("native_media")->if_bool(), media.has_value());
    // Moved last, because the invitations and tokens looked at above are references into this
    // value.
    ready_ = std::move(*value);
  }
  // Index 0 is the viewer's invitation and 1 the controller's, the order that start() has checked.
  // It needs a start() that succeeded, since ready_ is null before.
  [[nodiscard]] std::string token(std::size_t index) const {
    return *(*ready_.find("invitations")->if_array())[index].find("token")->if_string();
  }
  [[nodiscard]] std::string session() const { return *ready_.find("session")->if_string(); }
  // The reply the relay receives for `request` from `peer`: its "reply" object's type.
  std::string ask(Relay& relay, Knobcaster& program, const std::string& peer, const std::string& body) {
    // Sent ahead of every request so that the program does not end with "source_timeout" while the
    // test waits for the relay.
    program.write("{\"type\":\"source_alive\"}\n");
    relay.send(R"({"type":"request","peer":")" + peer + R"(","serial":"6ba7b816-9dad-41d1-80b4-00c04fd430c8","request":)" +
               body + "}");
    // Takes the very next text and does not search for a reply. Texts sent earlier must have been
    // consumed by the test, otherwise one of them is taken instead and the result is an empty
    // string.
    const auto text = relay.next("text");
    const auto* payload = text.find("text");
    if (payload == nullptr || payload->if_string() == nullptr) return {};
    auto message = json::parse_value(*payload->if_string());
    if (!message || message->find("reply") == nullptr) return {};
    return *message->find("reply")->find("type")->if_string();
  }

  json::Value ready_;
};

// The runs that show the relay connection's part, over plain ws and over TLS.
class KnobcasterOverEitherTransport : public KnobcasterPublication, public ::testing::WithParamInterface<Transport> {};

TEST_P(KnobcasterOverEitherTransport, SilentControllerTimesOut) {
  Relay relay(GetParam());
  Knobcaster program = relay.program();
  start(program, relay);
  // Taken after "ready" has been read, so the measured silence can only be shorter than the
  // program's own. The check below is a lower bound for that reason.
  const auto ready_at = Clock::now();
  // The cancel comes before the "stopped" line, so the controller is told to drop pending input
  // before it learns the reason.
  EXPECT_EQ(program.line(), R"({"type":"cancel"})");
  EXPECT_EQ(program.line(), R"({"reason":"source_timeout","type":"stopped"})");
  EXPECT_GE(Clock::now() - ready_at, 1500ms);
  EXPECT_EQ(program.exit_code(), 1);
  EXPECT_EQ(program.error_text(), kStopped);
  // WebSocket reserves 1005 for reporting that a close frame carried no status; it is never sent
  // as a code itself.
  EXPECT_EQ(relay.close_code(), 1005) << "a close without status code";
}

TEST_F(KnobcasterPublication, StopAndUnexpectedMessages) {
  struct Case {
    const char* name;
    std::string after_start;
    std::optional<std::string> reason;  // nothing: "stop"
  };
  const std::vector<Case> cases{
      {"stop", "{\"type\":\"source_alive\"}\n{\"type\":\"stop\"}\n", std::nullopt},
      {"observe 1.5", "{\"type\":\"observe\",\"value\":1.5}\n", "ipc_unexpected"},
      {"accepted before any request", "{\"type\":\"accepted\",\"serial\":1,\"accepted\":true}\n", "ipc_unexpected"},
      {"an empty line", "\n", "ipc_closed"},
      {"a value_batch of 32,769 bytes", "", "ipc_closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Relay relay;
    Knobcaster program;
    start(program, relay);
    std::string input = c.after_start;
    // An empty text marks the case whose input is too long for the table and is built here.
    if (input.empty()) {
      // A value_batch of a revision this publication does not hold is read and ignored; one byte more
      // than 32,768 ends the reader.
      const std::string head = R"({"type":"value_batch","values":[],"revision":")";
      // The 3 stands for the closing quote, the brace and the newline, so the size includes the
      // line ending. With a head of 46 bytes, a line of 32,768 bytes gets 32,719 filler
      // characters.
      auto batch = [&](std::size_t bytes) { return head + std::string(bytes - head.size() - 3, 'a') + "\"}\n"; };
      input = "{\"type\":\"source_alive\"}\n" + batch(32768) + "{\"type\":\"source_alive\"}\n" + batch(32769);
    }
    program.write(input);
    EXPECT_EQ(program.line(), R"({"type":"cancel"})");
    if (c.reason) {
      EXPECT_EQ(program.line(), R"({"reason":")" + *c.reason + R"(","type":"stopped"})");
      EXPECT_EQ(program.exit_code(), 1);
      EXPECT_EQ(program.error_text(), kStopped);
    } else {
      // A requested stop ends with the cancel alone: no "stopped" line, code 0 and nothing on the
      // error output.
      EXPECT_EQ(program.exit_code(), 0);
      EXPECT_EQ(program.rest_of_output(), "");
      EXPECT_EQ(program.error_text(), "");
    }
  }
}

TEST_F(KnobcasterPublication, LongCatalogueLinesAndASilentRelay) {
  // A "catalogue" line may hold 4,300,000 bytes: this one is read, and refused by the publication
  // (single-parameter mode); one byte more ends the reader first.
  for (const bool over : {false, true}) {
    SCOPED_TRACE(over ? "4,300,001 bytes" : "4,300,000 bytes");
    Relay relay;
    Knobcaster program;
    start(program, relay);
    const std::string head = R"({"type":"catalogue","catalogue":{"label":"L","chunks":[")";
    const std::string tail = R"("]},"revision":")" + std::string(64, 'a') + "\"}\n";
    const std::size_t size = 4300000 + (over ? 1 : 0);
    // The filler makes the line exactly as long as wanted, newline included. Such a line is far
    // larger than a pipe usually holds, so the write advances only as the program reads, and it
    // may fail once an over-long line has ended the reader.
    program.write(head + std::string(size - head.size() - tail.size(), 'a') + tail);
    EXPECT_EQ(program.line(), R"({"type":"cancel"})");
    // The reason tells how far the line got: "ipc_closed" comes from the reader giving up, the
    // startup reason from a publication that received the line and refused it.
    EXPECT_EQ(program.line(), over ? R"({"reason":"ipc_closed","type":"stopped"})" : kStoppedStartup);
    EXPECT_EQ(program.exit_code(), 1);
  }
  // The relay pings only at its greeting: a controller alive every second does not keep it.
  Relay relay;
  Knobcaster program;
  start(program, relay);
  const auto ready_at = Clock::now();
  std::optional<std::string> stopped;
  // Each look waits up to a second for a line.
  (void)test_support::eventually(
      [&] {
        // Repeated before each look of at most a second, which keeps the controller's silence
        // below the limit, so that the relay's silence is the only cause left for the stop.
        program.write("{\"type\":\"source_alive\"}\n");
        auto line = program.line(1000ms);
        // The cancel that precedes the stop is read here too and passed over; only the line with
        // the reason ends the loop.
        if (line && line->find("stopped") != std::string::npos) stopped = line;
        return stopped.has_value();
      },
      30s, 0ms);
  EXPECT_EQ(stopped, R"({"reason":"relay_poll","type":"stopped"})");
  EXPECT_GE(Clock::now() - ready_at, 9s);
  EXPECT_EQ(program.exit_code(), 1);
}

TEST_P(KnobcasterOverEitherTransport, GuestsThroughTheRelay) {
  Relay relay(GetParam());
  Knobcaster program = relay.program();
  start(program, relay);
  // Both texts have to be taken off first, because ask() treats the next text as the answer to its
  // request.
  ASSERT_FALSE(relay.next("text").is_null());  // the token
  ASSERT_FALSE(relay.next("text").is_null());  // the pong of the greeting
  auto join = [&](std::size_t invitation) {
    return R"({"type":"join","session":")" + session() + R"(","token":")" + token(invitation) + "\"}";
  };
  const std::string viewer = "6ba7b817-9dad-41d1-80b4-00c04fd430c8";
  const std::string second = "6ba7b818-9dad-41d1-80b4-00c04fd430c8";
  const std::string controller = "6ba7b819-9dad-41d1-80b4-00c04fd430c8";
  // The order matters: the viewer's invitation must have been used by the first guest before the
  // second guest can be denied it, and that first guest must be a member before its request for
  // control says anything about its role.
  EXPECT_EQ(ask(relay, program, viewer, join(0)), "joined");
  EXPECT_EQ(ask(relay, program, second, join(0)), "denied") << "an invitation admits one member";
  EXPECT_EQ(ask(relay, program, viewer, R"({"type":"acquire"})"), "denied") << "a viewer may not control";
  EXPECT_EQ(ask(relay, program, controller, join(1)), "joined");
  EXPECT_EQ(ask(relay, program, controller, R"({"type":"acquire"})"), "ok");
  program.write("{\"type\":\"stop\"}\n");
  EXPECT_EQ(program.exit_code(), 0);
}

INSTANTIATE_TEST_SUITE_P(Relay, KnobcasterOverEitherTransport, ::testing::Values(Transport::ws, Transport::wss),
                         [](const ::testing::TestParamInfo<Transport>& transport) {
                           // Becomes the last part of the test's name, as in
                           // Relay/KnobcasterOverEitherTransport.GuestsThroughTheRelay/wss.
                           return transport.param == Transport::wss ? "wss" : "ws";
                         });

TEST_F(KnobcasterPublication, ShareLinks) {
  Relay relay;
  Knobcaster program;
  start(program, relay);
  const std::string request = "6ba7b815-9dad-41d1-80b4-00c04fd430c8";
  // 604,801 is one second more than seven days (7 * 86,400 = 604,800). The refusal is an ordinary
  // reply that repeats the request's id, and the publication goes on. The newline is a literal of
  // its own because a raw string would keep the backslash.
  program.write(R"({"type":"link_create","request":")" + request + R"(","lifetime_seconds":604801,"write":false})" "\n");
  EXPECT_EQ(program.line(), R"({"error":"share_link_denied","request":")" + request + R"(","type":"link_reply"})");

  program.write(R"({"type":"link_create","request":")" + request + R"(","lifetime_seconds":3600,"max_uses":3,"write":true})" "\n");
  const auto created = program.line();
  ASSERT_TRUE(created);
  auto reply = json::parse_value(*created);
  ASSERT_TRUE(reply);
  const auto* result = reply->find("result");
  ASSERT_NE(result, nullptr) << *created;
  EXPECT_LE(*result->find("remaining_seconds")->if_unsigned(), 1800u) << "the session's own lifetime bounds the link";
  // The request named no member limit, and the reply says so with an explicit null instead of
  // leaving the member out.
  EXPECT_TRUE(result->find("max_members")->is_null());
  EXPECT_EQ(*result->find("max_uses")->if_unsigned(), 3u);
  EXPECT_EQ(*result->find("write")->if_bool(), true);
  EXPECT_EQ(result->find("token")->if_string()->size(), 64u);
  // The link is handed back unchanged to ask for its status and to revoke it.
  const std::string link = *result->find("link")->if_string();

  program.write(R"({"type":"link_status","request":")" + request + R"(","link":")" + link + "\"}\n");
  const auto status = program.line();
  ASSERT_TRUE(status);
  // The search text spans two neighbouring members, so it relies on their order in the reply. The
  // count is 0 because no guest has used the link.
  EXPECT_NE(status->find(R"("admitted_members":0,"link":")" + link), std::string::npos) << *status;
  program.write(R"({"type":"link_revoke","request":")" + request + R"(","link":")" + link + "\"}\n");
  EXPECT_EQ(program.line(), R"({"request":")" + request + R"(","result":{"link":")" + link +
                                R"(","revoked":true},"type":"link_reply"})");
  program.write("{\"type\":\"stop\"}\n");
  EXPECT_EQ(program.line(), R"({"type":"cancel"})");
  EXPECT_EQ(program.exit_code(), 0);
}

TEST_F(KnobcasterPublication, NativeMediaStatusWithAnEmptyRuntimeFolder) {
  // No mirror or binding records in the folder and no guest watching: both lanes stay idle, and the
  // health is still reported about once a second.
  test_support::TemporaryFolder runtime("knobcaster-media");
  ASSERT_FALSE(runtime.path().empty());
  Relay relay;
  Knobcaster program;
  start(program, relay, media_member(runtime.path().string(), 4242));
  const auto ready_at = Clock::now();
  // Both lanes are expected to be identical, so one text serves for audio and video.
  const std::string lane = R"({"attempts":0,"encoded":0,"phase":"idle","received":0,"rejected":0})";
  const std::string expected = R"({"health":{"audio":)" + lane + R"(,"input":"idle","video":)" + lane +
                               R"(},"type":"media_status"})";
  std::vector<Clock::duration> seen;
  // Each look waits up to 300 ms for a line.
  (void)test_support::eventually(
      [&] {
        program.write("{\"type\":\"source_alive\"}\n");
        if (auto line = program.line(300ms)) {
          EXPECT_EQ(*line, expected);
          seen.push_back(Clock::now() - ready_at);
        }
        return seen.size() >= 2;
      },
      15s, 0ms);
  ASSERT_EQ(seen.size(), 2u);
  // The bound is below a full second because ready_at is taken only after the test has read
  // "ready", somewhat later than the program sent it, which makes the first wait look shorter.
  EXPECT_GE(seen[0], 800ms) << "the first status comes about a second after ready";
  EXPECT_GE(seen[1] - seen[0], 900ms);
  program.write("{\"type\":\"stop\"}\n");
  EXPECT_EQ(program.line(), R"({"type":"cancel"})");
  EXPECT_EQ(program.exit_code(), 0);
  EXPECT_EQ(program.error_text(), "");
}

TEST_F(KnobcasterPublication, RefusedNativeMediaEndsTheStartup) {
  test_support::TemporaryFolder runtime("knobcaster-media");
  ASSERT_FALSE(runtime.path().empty());
  // Each case spoils one member and keeps the other usable: first a relative folder, then a
  // process id of 0.
  for (const auto& media : {media_member("run/brindlex", 4242), media_member(runtime.path().string(), 0)}) {
    SCOPED_TRACE(media);
    Relay relay;
    Knobcaster program;
    // Written directly instead of through start(), which would insist on a "ready" line.
    program.write(start_line(relay.url(), "Gain", "0.5", media));
    EXPECT_EQ(program.line(), kStoppedStartup);
    EXPECT_EQ(program.exit_code(), 1);
    EXPECT_EQ(program.error_text(), kStopped);
    EXPECT_EQ(relay.close_code(), 1005) << "the relay connection made before is released";
  }
}

// A catalogue publication served to a service guest through the relay: pages under one revision, a
// value subscription fed by the controller's value batches, and a change that reads, then sets.
TEST_F(KnobcasterPublication, CatalogueGuestThroughTheRelay) {
  namespace fixture = remote_relay::catalogue_fixture;
  const std::string relay_session = "6ba7b820-9dad-41d1-80b4-00c04fd430c8";
  // The controller's own name for the catalogue. Guests never use it: their requests and updates
  // carry the revision found in the first page, and mixing up the two would break the exchanges
  // below.
  const std::string revision(64, 'a');
  const auto& identity = fixture::kIdentity;
  auto parameter = [](std::uint32_t number) { return fixture::id(0xde, number).uuid().to_string(); };
  auto state = [&](std::uint32_t number, const std::string& value) {
    return R"({"label":"Gain","source":")" + identity.source.to_string() + R"(","instance":")" +
           identity.instance.to_string() + R"(","runtime":")" + identity.runtime.to_string() + R"(","parameter":")" +
           parameter(number) + R"(","value":)" + value + R"(,"writable":true})";
  };
  Relay relay;
  Knobcaster program;
  program.write(R"({"type":"start","endpoint":")" + relay.url("/sessions/" + relay_session + "/publisher") +
                R"(","secret":"relay-secret","state":)" + state(1, "0.5") +
                R"(,"catalogue":{"label":"Strip","chunks":[")" + fixture::chunk(fixture::descriptors(17, 4)) +
                R"(",")" + fixture::chunk(fixture::descriptors(1, 16)) + R"("]},"catalogue_revision":")" + revision +
                "\"}\n");
  const auto ready = program.line();
  ASSERT_TRUE(ready && ready->find(R"("catalogue":true)") != std::string::npos) << ready.value_or("no line");
  ASSERT_FALSE(relay.next("text").is_null());  // the token
  ASSERT_FALSE(relay.next("text").is_null());  // the pong of the greeting

  const std::string peer = "6ba7b821-9dad-41d1-80b4-00c04fd430c8";
  // Sent with the join and again with every request, always for the same session, member and
  // source identity.
  const std::string grant = R"({"session":")" + relay_session +
                            R"(","member":"6ba7b822-9dad-41d1-80b4-00c04fd430c8","source":")" +
                            identity.source.to_string() + R"(","instance":")" + identity.instance.to_string() +
                            R"(","runtime":")" + identity.runtime.to_string() +
                            R"(","permissions":3,"lifetime_ms":2000})";
  // Unlike ask(), this passes over texts that hold no reply and returns the whole reply object, or
  // a null value when no further text comes. It sends no source_alive; request() does that.
  auto reply = [&]() -> json::Value {
    for (;;) {
      const auto text = relay.next("text");
      if (text.is_null()) return {};
      auto message = json::parse_value(*text.find("text")->if_string());
      if (message && message->find("reply") != nullptr) return std::move(*message->find("reply"));
    }
  };
  auto request = [&](const std::string& body) {
    program.write("{\"type\":\"source_alive\"}\n");
    relay.send(R"({"type":"request","peer":")" + peer +
               R"(","serial":"6ba7b823-9dad-41d1-80b4-00c04fd430c8","request":)" + body + R"(,"grant":)" + grant + "}");
  };
  auto type_of = [](const json::Value& value) {
    const auto* type = value.find("type");
    return type && type->if_string() ? *type->if_string() : std::string();
  };
  relay.send(R"({"type":"service_join","peer":")" + peer +
             R"(","serial":"6ba7b824-9dad-41d1-80b4-00c04fd430c8","grant":)" + grant + R"(,"control":true})");
  ASSERT_EQ(type_of(reply()), "ok");

  request(R"({"type":"source_catalogue","cursor":0})");
  const auto first = reply();
  ASSERT_EQ(type_of(first), "source_catalogue");
  const auto& page = *first.find("page");
  const std::string page_revision = *page.find("revision")->if_string();
  // The 20 descriptors come as a page of 16 and a page of 4, and "next" is the cursor to send for
  // the second one.
  EXPECT_EQ(*page.find("next")->if_unsigned(), 16u);
  EXPECT_EQ(*page.find("total")->if_unsigned(), 20u);
  request(R"({"type":"source_catalogue","revision":")" + page_revision + R"(","cursor":16})");
  const auto second = reply();
  ASSERT_EQ(type_of(second), "source_catalogue");
  EXPECT_EQ(*second.find("page")->find("revision")->if_string(), page_revision) << "one revision";
  EXPECT_TRUE(second.find("page")->find("next")->is_null()) << "the last page";

  request(R"({"type":"subscribe_values","revision":")" + page_revision + R"(","parameters":[")" + parameter(2) +
          R"(",")" + parameter(1) + R"("]})");
  EXPECT_EQ(type_of(reply()), "ok");
  std::vector<std::string> sorted{parameter(1), parameter(2)};
  // The guest asked for parameter 2 before parameter 1, but the "interest" line lists them sorted
  // by their text, so the expected ids are sorted the same way.
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(program.line(), R"({"parameters":[")" + sorted[0] + R"(",")" + sorted[1] + R"("],"type":"interest"})");
  program.write(R"({"type":"value_batch","values":[)" + state(2, "0.25") + R"(],"revision":")" + revision + "\"}\n");
  json::Value update;
  // An update may arrive before the batch has taken effect and hold no values, so up to five are
  // read until one does. Each of them must still be a "source_update".
  for (int attempt = 0; attempt < 5 && (update.is_null() || update.find("values")->if_array()->empty()); ++attempt) {
    update = reply();
    ASSERT_EQ(type_of(update), "source_update");
  }
  EXPECT_EQ(*update.find("revision")->if_string(), page_revision) << "the catalogue's own revision";
  ASSERT_EQ(update.find("values")->if_array()->size(), 1u);
  EXPECT_EQ((*update.find("values")->if_array())[0].find("value")->as_double(), 0.25);

  request(R"({"type":"acquire"})");
  json::Value acquired;
  // The value subscription is still active, so updates can arrive between the request and its
  // answer and are skipped. A missing reply has an empty type and ends the loop as well.
  do {
    acquired = reply();
  } while (type_of(acquired) == "source_update");
  EXPECT_EQ(type_of(acquired), "ok");
  EXPECT_EQ(program.line(), R"({"type":"cancel"})") << "the owner lease changed: pending input is dropped";
  request(R"({"type":"set_source_parameter","revision":")" + page_revision + R"(","sequence":1,"runtime":")" +
          identity.runtime.to_string() + R"(","parameter":")" + parameter(1) + R"(","value":0.75})");
  // A change is not passed on at once: the program first asks the controller for the current state
  // under serial 1. The "observations" must quote that serial, and only then does the "set" follow
  // with serial 2.
  EXPECT_EQ(program.line(), R"({"parameters":[")" + parameter(1) + R"("],"runtime":")" + identity.runtime.to_string() +
                                R"(","serial":1,"type":"read"})");
  program.write(R"({"type":"observations","serial":1,"values":[)" + state(1, "0.5") + R"(],"revision":")" + revision +
                "\"}\n");
  const auto set = program.line();
  ASSERT_TRUE(set);
  auto set_line = json::parse_value(*set);
  ASSERT_TRUE(set_line);
  EXPECT_EQ(type_of(*set_line), "set");
  EXPECT_EQ(*set_line->find("parameter")->if_string(), parameter(1));
  EXPECT_EQ(set_line->find("value")->as_double(), 0.75);
  EXPECT_EQ(*set_line->find("serial")->if_unsigned(), 2u);
  // The guest's answer depends on this confirmation, which has to name serial 2, that of the "set"
  // line and not of the read before it.
  program.write("{\"type\":\"accepted\",\"serial\":2,\"accepted\":true}\n");
  json::Value answer;
  do {
    answer = reply();
  } while (type_of(answer) == "source_update");
  EXPECT_EQ(type_of(answer), "ok");
  program.write("{\"type\":\"stop\"}\n");
  EXPECT_EQ(program.exit_code(), 0);
}

}  // namespace
}  // namespace brindlex
