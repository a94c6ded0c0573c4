// The client session served to an independent WebSocket client (Node.js with the npm "ws" package)
// over loopback, with a manual clock for every time-out: the test plays the server's part (accept,
// reset, run the session, close 1011 with the reason) and scripts the client line by line.

#include "brindlex/plugin_host/native_mirror/client_session.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <utility>

#include "brindlex/net/tcp.hpp"
#include "brindlex/test_support/eventually.hpp"
#include "brindlex/test_support/spawned_program.hpp"
#include "node_peer.hpp"

namespace brindlex::plugin_host::native_mirror {
namespace {

using namespace std::chrono_literals;
using testing::NodePeer;

// Builds the line the peer prints for a status message, keys in alphabetical order. The detail
// goes in unescaped, so it must not contain quotes or backslashes.
std::string status_line(std::string_view detail) {
  return R"(text {"detail":")" + std::string(detail) + R"(","type":"status"})";
}
// The answer a control connection gives to a message, as the peer prints it.
std::string result_line(bool accepted) {
  return std::string(R"(text {"accepted":)") + (accepted ? "true" : "false") + R"(,"type":"input_result"})";
}
// Writes the lowest byte first, as the frame header does: 1 becomes 01000000 and 800, which is
// 0x320, becomes 20030000.
std::string hex_u32(std::uint32_t value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (int i = 0; i < 4; ++i) {
    const auto byte = static_cast<std::uint8_t>(value >> (8 * i));
    text += kDigits[byte >> 4];
    text += kDigits[byte & 15];
  }
  return text;
}
// "binary <length> <header>" of a frame of this size and these counters.
std::string frame_line(std::uint32_t width, std::uint32_t height, std::uint32_t sequence, std::uint32_t geometry) {
  // The header takes 24 bytes, a four-byte tag and five 32-bit numbers, and each pixel takes four.
  // A 2 by 1 frame is therefore 32 bytes long, a 2 by 2 frame 40.
  const std::size_t length = 24 + std::size_t{width} * height * 4;
  std::string line = "binary " + std::to_string(length) + " 51584d46" + hex_u32(1) + hex_u32(sequence) +
                     hex_u32(geometry) + hex_u32(width) + hex_u32(height);
  // The peer shows 48 bytes: the pixels' first 24 follow the header.
  const std::size_t shown = std::min<std::size_t>(24, length - 24);
  // The tests fill their frames with the byte 7. A 2 by 1 frame shows all its 8 pixel bytes; a 3
  // by 2 frame has exactly the 24 that fit.
  for (std::size_t i = 0; i < shown; ++i) line += "07";
  return line;
}

// Fixed identifiers, so that the audio test can look for their bytes in a packet's header.
json::Value identity_of(bool audio_only) {
  json::Value identity = json::Value::object();
  identity.set("audio_only", audio_only);
  identity.set("instance", "6f1c2a3e-59b4-4c2d-9e8f-0a1b2c3d4e5f");
  identity.set("runtime", "0d9e8f7a-6b5c-4d3e-8f1a-2b3c4d5e6f70");
  return identity;
}

// What sort of connection to serve. Left at its defaults it is a standalone session with its own
// state and no identity.
struct Options {
  std::optional<MirrorSessionKind> kind = std::nullopt;  // nothing: standalone
  // Creates a second state that owns the session's own one; without it owner() has nothing to
  // return.
  bool linked = false;
  // Makes a connection that answers messages with input results and sends no status lines, so
  // open() stops reading after "open".
  bool control = false;
  // Runs before the client is even started, so what it sets is in place when the session sees its
  // first message. The second pointer is null unless the session is linked.
  std::function<void(MirrorState&, MirrorState*)> prepare = nullptr;  // own state, owning state when linked
};

// One served connection: the Node client, the session's thread and its end.
class Served {
 public:
  // Returns early when the client does not connect or the handshake fails. connection_ then stays
  // empty, which ready() reports, and no thread has been started.
  explicit Served(Options options) : options_(std::move(options)) {
    if (options_.linked) owner_ = mirror_state_new().value();
    state_ = mirror_state_new(owner_).value();
    if (options_.prepare) options_.prepare(*state_, owner_.get());
    stop_ = net::StopSignal::make().value();
    // Port 0 lets the system pick a free port, and the real address is read back for the URL.
    // Binding comes before the client is started, so that it has something to connect to.
    auto listener = net::TcpListener::bind(net::SocketAddress::loopback_v4(0)).value();
    const std::string url = "ws://" + listener.local_address().value().to_string() + "/media";
    node_ = std::make_unique<NodePeer>(std::vector<std::string>{
        BRINDLEX_NODE_EXECUTABLE, std::string(BRINDLEX_MIRROR_TEST_DIR) + "/mirror_peer.mjs", url});
    // Keeps a client that never connects from hanging the test.
    listener.set_accept_timeout(20000ms);
    auto accepted = listener.accept();
    if (!accepted) return;
    auto stream = std::make_unique<net::TcpStream>(std::move(accepted->stream));
    // These limits cover the handshake. Once it is done, the read timeout is replaced by the
    // session's own polling interval.
    stream->set_read_timeout(2000ms);
    stream->set_write_timeout(2000ms);
    (void)stream->set_no_delay(true);
    net::CodecSettings settings;
    // Incoming messages are short commands, so 2048 bytes are plenty. The write backlog is sized
    // separately, as it has to hold a whole frame of the largest size, with 1024 bytes to spare.
    settings.max_frame_bytes = 2048;
    settings.max_message_bytes = 2048;
    settings.max_write_backlog = kMirrorMaxFrameBytes + 1024;
    auto connection = net::WebSocketConnection::accept(std::move(stream), settings);
    if (!connection) return;
    connection_.emplace(std::move(*connection));
    // Tests advance the clock while the client stays silent, so a read has to return without data
    // for the session to notice the time.
    connection_->socket().set_read_timeout(kMirrorReadPoll);
    {
      // The reset works on the locked state. The block releases the lock before the session's
      // thread starts.
      auto lock = state_->lock();
      mirror_connection_reset(lock);
    }
    // A plain pointer into this object's optional, and the thread captures this as well. A Served
    // must therefore stay where it was built, which is why open() hands it out in a unique_ptr.
    context_.connection = &*connection_;
    context_.stop = stop_;
    context_.state = state_;
    context_.control = options_.control;
    context_.clock = clock_;
    // Without a kind the context gets neither an identity nor audio ids, which is what makes the
    // session standalone.
    if (options_.kind) {
      context_.identity = MirrorIdentity{identity_of(false), *options_.kind};
      context_.audio_ids = mirror_audio_ids(context_.identity->identity);
    }
    // Plays the server's part after the handshake: runs the session to its end, closes with a code
    // that tells failure from a normal end, then publishes the result. The result comes last, so
    // whoever receives it knows that the connection is already gone.
    thread_ = std::thread([this] {
      auto result = mirror_client_session(context_);
      // A WebSocket close frame has room for 123 bytes of reason after its code, so the text is
      // cut to 100.
      if (!result) {
        (void)connection_->close(net::CloseFrame{1011, result.error().text().substr(0, 100)});
      } else {
        (void)connection_->close();
      }
      connection_.reset();  // the server closes the socket after its close frame
      ended_.set_value(std::move(result));
    });
    ended_future_ = ended_.get_future();
  }
  // The thread uses the members, so it has to finish before they are destroyed. Stopping first is
  // what lets the join return when the session is still running. The joinable check covers a
  // constructor that returned early.
  ~Served() {
    stop_->request_stop();
    if (thread_.joinable()) thread_.join();
  }

  [[nodiscard]] bool ready() const { return connection_.has_value(); }
  // Filled by open(), which has to read this line before the status that follows it.
  std::string first_description;  // the audio description a DAW session's viewer gets first
  NodePeer& node() { return *node_; }
  MirrorState& state() { return *state_; }
  MirrorState& owner() { return *owner_; }
  base::ManualClock& clock() { return *clock_; }
  // The session's end, waited for (20 s as a safety net).
  std::optional<base::Result<void, MirrorClientError>> ended() {
    // Needs a connection that was ready, as the future is taken after the thread starts. It works
    // once: get() empties the future. An empty optional means that the session did not end in
    // time, which differs from a session that ended with an error.
    if (ended_future_.wait_for(20s) != std::future_status::ready) return std::nullopt;
    return ended_future_.get();
  }
  void stop() { stop_->request_stop(); }

 private:
  // Kept whole because the constructor consults it at several points after the client has
  // connected.
  Options options_;
  // Null unless the session is linked.
  std::shared_ptr<MirrorState> owner_;
  std::shared_ptr<MirrorState> state_;
  std::shared_ptr<net::StopSignal> stop_;
  // Time stands still until a test advances it, so the time-outs do not depend on how fast the
  // machine is.
  std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>();
  std::unique_ptr<NodePeer> node_;
  std::optional<net::WebSocketConnection> connection_;
  MirrorClientContext context_;
  // Carries the session's result from its thread to the test.
  std::promise<base::Result<void, MirrorClientError>> ended_;
  std::future<base::Result<void, MirrorClientError>> ended_future_;
  std::thread thread_;
};

// Base of the tests that need the Node client. Skipping in SetUp keeps the test body from running;
// the plain TESTs here need no client and run in any case.
class ClientSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test_support::is_executable(BRINDLEX_NODE_EXECUTABLE)) GTEST_SKIP() << "node is not installed";
  }
};

// Opens a connection and reads the client's first lines: "open", the audio description a DAW
// session sends first, the reset's status.
std::unique_ptr<Served> open(Options options) {
  // Both flags are read before the options are moved into the connection. An audio description
  // comes first just for a session with a kind that is neither linked nor a control connection.
  const bool describes_audio = options.kind && !options.linked && !options.control;
  const bool control = options.control;
  auto served = std::make_unique<Served>(std::move(options));
  EXPECT_TRUE(served->ready());
  // A fatal assertion cannot be used in a function that returns a value, so the failure is
  // recorded above and the caller gets null to assert on.
  if (!served->ready()) return nullptr;
  EXPECT_EQ(served->node().read_line(), "open");
  if (control) return served;
  if (describes_audio) {
    served->first_description = served->node().read_line().value_or("");
    EXPECT_TRUE(served->first_description.starts_with(R"(text {"after":)")) << served->first_description;
  }
  EXPECT_EQ(served->node().read_line(), status_line("Connected \u2014 capture paused"));
  return served;
}

// Checks both ends of a failure: the close line the client sees, then the error the session
// returned. It takes the session's result, so it can be called once per connection, and the error
// must fit the 100 bytes kept for the reason.
void expect_closed_with(Served& served, MirrorClientError::Kind kind, std::string_view error) {
  EXPECT_EQ(served.node().read_line(), "close 1011 " + std::string(error));
  const auto ended = served.ended();
  ASSERT_TRUE(ended.has_value());
  ASSERT_FALSE(*ended);
  EXPECT_EQ(ended->error().kind, kind);
  EXPECT_EQ(ended->error().text(), error);
}

// Each of these is answered with its own status. Reading that answer tells a test that the session
// has handled everything sent before it, which makes it possible to advance the clock without a
// race.
constexpr std::string_view kCaptureOn = R"({"type":"capture","enabled":true})";
constexpr std::string_view kCaptureOff = R"({"type":"capture","enabled":false})";
// Harmless, and answered with a status: an event the session refuses as invalid.
constexpr std::string_view kInvalidWheel =
    R"({"type":"input","revision":0,"event":{"kind":"wheel","x":0,"y":0,"delta":5000}})";

// The texts with a detail reach the browser's close frame and the next hello as they are built here.
TEST(MirrorClientError, TextsCarryTheirDetail) {
  using Kind = MirrorClientError::Kind;
  // The close code is set apart from the detail. With a code, the text holds the code, a space and
  // the detail, so an empty detail leaves the space at the end. With neither, it says "no reason".
  // A failed send shows its detail with no prefix.
  MirrorClientError closed = MirrorClientError::of(Kind::peer_closed, "going away");
  closed.close_code = 1001;
  MirrorClientError closed_empty = MirrorClientError::of(Kind::peer_closed);
  closed_empty.close_code = 1000;
  const std::pair<MirrorClientError, std::string_view> cases[] = {
      {closed, "Mirror peer closed: 1001 going away"},
      {closed_empty, "Mirror peer closed: 1000 "},
      {MirrorClientError::of(Kind::peer_closed), "Mirror peer closed: no reason"},
      {MirrorClientError::of(Kind::receive_failed, "connection reset"), "Mirror receive failed: connection reset"},
      {MirrorClientError::of(Kind::send_failed, "broken pipe"), "broken pipe"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.text(), text);
}

TEST_F(ClientSessionTest, EveryMessageCountsAsAHeartbeatAndTwoSecondsOfSilenceEndIt) {
  auto served = open({});
  ASSERT_TRUE(served);
  // Both steps of 1900 ms stay under the limit while together they exceed it, so the session
  // survives just because the capture message in between restarted the count. Reading each answer
  // before the next advance fixes the moment at which the message was counted.
  served->clock().advance(1900ms);
  served->node().send(kCaptureOn);
  EXPECT_EQ(served->node().read_line(), status_line("Starting capture"));
  served->clock().advance(1900ms);
  served->node().send(kCaptureOff);
  EXPECT_EQ(served->node().read_line(), status_line("Capture paused"));
  served->clock().advance(2000ms);
  served->node().send(kCaptureOn);
  EXPECT_EQ(served->node().read_line(), status_line("Starting capture")) << "2 s exactly is not yet too long";
  // One millisecond past the limit, with nothing sent since the last answer.
  served->clock().advance(2001ms);
  expect_closed_with(*served, MirrorClientError::Kind::heartbeat_timed_out, "Mirror client heartbeat timed out");
}

TEST_F(ClientSessionTest, AFrameLeftUnacknowledgedForTwoSecondsEndsIt) {
  auto served = open({});
  ASSERT_TRUE(served);
  MirrorCaptureTiming timing = mirror_capture_timing(67ms, base::MonotonicInstant{});
  served->node().send(kCaptureOn);
  EXPECT_EQ(served->node().read_line(), status_line("Starting capture"));
  // Two pixels of four bytes each, matching the 2 by 1 size.
  ASSERT_TRUE(mirror_publish_frame(served->state(), timing, 2, 1, std::vector<std::uint8_t>(8, 7)));
  EXPECT_EQ(served->node().read_line(), status_line("Live native editor"));
  EXPECT_EQ(served->node().read_line(), frame_line(2, 1, 1, 1));
  // The refused wheel event at 1500 ms restarts the heartbeat but does not acknowledge the frame.
  // After another 501 ms the frame is 2001 ms old and the last message 501 ms, so the image
  // time-out is the one that fires.
  served->clock().advance(1500ms);
  served->node().send(kInvalidWheel);
  EXPECT_EQ(served->node().read_line(), status_line("Input stopped: Invalid native input event"));
  served->clock().advance(501ms);
  expect_closed_with(*served, MirrorClientError::Kind::image_ack_timed_out, "Mirror image acknowledgement timed out");
}

TEST_F(ClientSessionTest, TheRateWindowTakes240Messages) {
  struct Case {
    std::chrono::milliseconds before_the_next;
    bool passes;
  };
  // Each case needs a new connection, as going over the rate ends the session.
  for (const Case item : {Case{0ms, false}, Case{999ms, false}, Case{1000ms, true}}) {
    auto served = open({});
    ASSERT_TRUE(served);
    // The clock does not move while these are sent, so the 239 heartbeats and the capture message
    // fall into the same window and fill it.
    served->node().write_line("repeat 239 {\"type\":\"heartbeat\"}");
    served->node().send(kCaptureOn);
    EXPECT_EQ(served->node().read_line(), status_line("Starting capture")) << "the 240th message passes";
    // The message after this is the 241st. At 0 and 999 ms it still belongs to the full window; at
    // 1000 ms a new one has begun.
    served->clock().advance(item.before_the_next);
    served->node().send(kCaptureOff);
    if (item.passes) {
      EXPECT_EQ(served->node().read_line(), status_line("Capture paused")) << "a new window";
      served->stop();
      // 1005 is what a WebSocket client reports when the close frame carried no code.
      EXPECT_EQ(served->node().read_line(), "close 1005 ") << "a normal end closes without a code";
    } else {
      expect_closed_with(*served, MirrorClientError::Kind::input_rate_exceeded, "Input rate exceeded");
    }
  }
}

TEST_F(ClientSessionTest, AViewerGetsOwnerStatusStatusAndOneUnacknowledgedFrameAtATime) {
  auto served = open({.kind = MirrorSessionKind::daw_input});
  ASSERT_TRUE(served);
  EXPECT_EQ(served->first_description,
            R"(text {"after":0,"available":false,"channels":2,"codec":"pcm_s16le","enabled":false,"generation":0,)"
            R"("sample_rate":48000,"type":"audio_description"})");
  json::Value focus = json::Value::object();
  focus.set("type", "host_focus");
  focus.set("sample", 1);
  // An owner's status is passed to the viewer as it stands, beside the session's own status
  // messages.
  mirror_set_owner_status(served->state(), focus);
  EXPECT_EQ(served->node().read_line(), R"(text {"sample":1,"type":"host_focus"})");

  MirrorCaptureTiming timing = mirror_capture_timing(100ms, base::MonotonicInstant{});
  // An assertion in a lambda leaves just the lambda, so the reads that follow still run after a
  // failed publish.
  const auto publish = [&](std::uint32_t width, std::uint32_t height) {
    ASSERT_TRUE(mirror_publish_frame(served->state(), timing, width, height,
                                     std::vector<std::uint8_t>(std::size_t{width} * height * 4, 7)));
  };
  publish(2, 2);  // before capture is requested: never sent
  EXPECT_EQ(served->node().read_line(), status_line("Live native editor"));
  served->node().send(kCaptureOn);
  EXPECT_EQ(served->node().read_line(), status_line("Starting capture"));
  // Frame 1 went by before capture was on, so this one carries sequence 2. The size has not
  // changed, and the geometry counter stays at 1.
  publish(2, 2);
  EXPECT_EQ(served->node().read_line(), status_line("Live native editor"));
  EXPECT_EQ(served->node().read_line(), frame_line(2, 2, 2, 1));
  // Frames 3 and 4 are published while 2 is unacknowledged. Neither brings a new status line,
  // since the text is already "Live native editor".
  publish(2, 2);
  publish(2, 2);
  // Serves as a marker: the status overtakes the waiting frames, so reading it next shows that
  // none of them was sent.
  focus.set("sample", 2);
  mirror_set_owner_status(served->state(), focus);
  EXPECT_EQ(served->node().read_line(), R"(text {"sample":2,"type":"host_focus"})")
      << "no frame while the last one waits for its acknowledgement";
  served->node().send(R"({"type":"ack","sequence":2})");
  EXPECT_EQ(served->node().read_line(), frame_line(2, 2, 4, 1)) << "only the latest frame follows";
  // Published while frame 4 is still unacknowledged, so it goes out after the next ack. The new
  // width raises the geometry counter to 2.
  publish(3, 2);
  served->node().send(R"({"type":"ack","sequence":4})");
  EXPECT_EQ(served->node().read_line(), frame_line(3, 2, 5, 2));
  // Frame 4 is already acknowledged and 5 is the one outstanding, so a repeated ack counts as a
  // message out of turn and ends the session.
  served->node().send(R"({"type":"ack","sequence":4})");
  expect_closed_with(*served, MirrorClientError::Kind::unexpected_message, "Unexpected mirror message");
}

// Each case: the session's kind and setup, the messages sent, the status lines that follow.
TEST_F(ClientSessionTest, ViewerTableRefusalsKeepTheConnection) {
  const std::string read_only =
      "Read-only DAW mirror: native input, invitations and host shutdown are unavailable. Use generated parameter "
      "controls; audio requires separate approval.";
  const std::string no_owner_commands = "DAW mirror cannot create invitations or stop its host";
  // The message at each position is answered by the status at the same position, so both lists
  // must have the same length.
  struct Case {
    const char* name;
    Options options;
    std::vector<std::string> sent;
    std::vector<std::string> statuses;
  };
  const std::string pointer_down =
      R"({"type":"input","revision":0,"event":{"kind":"pointer","phase":"down","x":0.5,"y":0.5,"button":0}})";
  // Where a refusal is expected twice, a capture message goes between the two. It shows that the
  // connection still works, and it changes the status, so that the second refusal appears as a
  // line of its own.
  const std::vector<Case> cases = {
      {"read-only focus and input",
       {.kind = MirrorSessionKind::daw_read_only},
       {R"({"type":"focus","enabled":true})", std::string(kCaptureOn), pointer_down},
       {read_only, "Starting capture", read_only}},
      {"DAW owner commands",
       {.kind = MirrorSessionKind::daw_input},
       {R"({"type":"stop_host"})", std::string(kCaptureOn), R"({"type":"remote","command":{"action":"takeover"}})"},
       {no_owner_commands, "Starting capture", no_owner_commands}},
      {"another listener controls",
       {.kind = MirrorSessionKind::daw_input,
        .prepare = [](MirrorState& own, MirrorState*) { own.lock()->controller = base::Uuid::random_v4().value(); }},
       {R"({"type":"focus","enabled":true})", std::string(kCaptureOff), pointer_down},
       {"Another approved listener currently controls this editor", "Capture paused",
        "Another approved listener currently controls this editor"}},
      {"observer audio",
       {.kind = MirrorSessionKind::daw_input, .linked = true},
       {R"({"type":"audio","enabled":true})"},
       {"Image observer cannot enable audio; use the separately approved audio endpoint"}},
      {"standalone stop",
       {},
       {std::string(kCaptureOn), R"({"type":"stop_host"})"},
       {"Starting capture", "Stopping standalone host"}},
  };
  for (const Case& item : cases) {
    auto served = open(item.options);
    ASSERT_TRUE(served) << item.name;
    for (std::size_t i = 0; i < item.sent.size(); ++i) {
      served->node().send(item.sent[i]);
      EXPECT_EQ(served->node().read_line(), status_line(item.statuses[i])) << item.name << " message " << i;
    }
    served->stop();
    EXPECT_EQ(served->node().read_line(), "close 1005 ") << item.name;
    // The further checks are tied to a case by its name, which must match the table's text. They
    // run after the close line, when the session has stopped handling messages.
    if (std::string_view(item.name) == "standalone stop") {
      auto lock = served->state().lock();
      // The request to stop the host outlives the connection, while the capture that was switched
      // on earlier is no longer requested.
      EXPECT_TRUE(lock->stop_host_requested);
      EXPECT_FALSE(lock->capture_requested);
    }
    if (std::string_view(item.name) == "read-only focus and input") {
      auto lock = served->state().lock();
      // Refused focus and pointer events must leave no trace in the state, beyond the message the
      // viewer saw.
      EXPECT_FALSE(lock->input_enabled);
      EXPECT_TRUE(lock->input_queue.empty());
    }
  }
}

TEST_F(ClientSessionTest, StandaloneOwnerCommandsQueueUpToSixteen) {
  auto served = open({});
  ASSERT_TRUE(served);
  served->node().write_line(R"(repeat 16 {"type":"remote","command":{"action":"revoke_all"}})");
  // Owner commands bring no status of their own here. The answer to this message shows that the
  // sixteen before it have been handled.
  served->node().send(kCaptureOn);
  EXPECT_EQ(served->node().read_line(), status_line("Starting capture"));
  // Commands are queued as their index, and revoke_all is 6. Nothing in this test takes them out,
  // so the queue stays full.
  EXPECT_EQ(served->state().lock()->owner_commands, std::deque<std::uint8_t>(16, 6));
  // The seventeenth command does not fit. Unlike the refusals in the viewer table, this ends the
  // session.
  served->node().send(R"({"type":"remote","command":{"action":"takeover"}})");
  expect_closed_with(*served, MirrorClientError::Kind::owner_queue_full, "Owner command queue full");
}

// A control connection acts on the owner's state, so the setup and the final checks look there and
// not at the session's own state.
TEST_F(ClientSessionTest, AControlConnectionOnlyDrivesInput) {
  auto served = open({.kind = MirrorSessionKind::daw_input,
                      .linked = true,
                      .control = true,
                      .prepare = [](MirrorState&, MirrorState* owner) {
                        auto lock = owner->lock();
                        // 28 bytes make the smallest frame: the 24-byte header and one pixel of
                        // four bytes.
                        lock->latest_frame = std::make_shared<const MirrorFrameBytes>(std::vector<std::uint8_t>(28, 0));
                        // The input events below name the same number as their revision.
                        lock->geometry_generation = 4;
                      }});
  ASSERT_TRUE(served);
  const std::string pointer =
      R"({"type":"input","revision":4,"event":{"kind":"pointer","phase":"down","x":0.25,"y":1,"button":2}})";
  // The order matters, as each step starts from what the previous ones left. Focus is refused
  // until capture is on, and pointer input until focus has been granted. A cancel keeps control,
  // so the pointer after it is accepted. The refused auth message drops control, so the same
  // pointer then fails until focus is asked for again.
  const struct {
    std::string sent;
    bool accepted;
  } steps[] = {
      {R"({"type":"heartbeat"})", true},
      {pointer, false},  // no control yet
      {R"({"type":"focus","enabled":true})", false},  // not requesting capture
      {std::string(kCaptureOn), true},
      {R"({"type":"focus","enabled":true})", true},
      {pointer, true},
      {R"({"type":"input","revision":4,"event":{"kind":"cancel"}})", true},
      {pointer, true},
      {R"({"type":"auth","token":"x"})", false},  // refusals also give up control
      {pointer, false},
      {R"({"type":"focus","enabled":true})", true},
      {R"({"type":"input","revision":4,"event":{"kind":"resize","width":800,"height":600}})", false},
      {R"({"type":"focus","enabled":false})", true},
  };
  for (const auto& step : steps) {
    served->node().send(step.sent);
    EXPECT_EQ(served->node().read_line(), result_line(step.accepted)) << step.sent;
  }
  {
    // The last step gave up focus, so the owner's state must name no controller and accept no
    // input.
    auto lock = served->owner().lock();
    EXPECT_FALSE(lock->controller.has_value());
    EXPECT_FALSE(lock->input_enabled);
  }
  served->stop();
  EXPECT_EQ(served->node().read_line(), "close 1005 ") << "nothing but input results reached the client";
}

TEST_F(ClientSessionTest, UnacknowledgedAudioSwitchesAudioOffAfterTwoSeconds) {
  // The capture lives outside the session, which gets just a reader. It has to be stopped by hand
  // at the end.
  auto capture = outbound::outbound_audio_start_capture(48000).value();
  const outbound::OutboundCaptureReader reader = capture.owner.reader();
  // A joining thread: an assertion that returns early must end the test as a failure, not in
  // std::terminate for a thread still joinable.
  std::jthread producer([&](const std::stop_token& pushing) {
    // 480 samples are 10 ms at 48000 Hz, matching the pause between pushes. The same block feeds
    // both channels.
    std::vector<float> silence(480, 0.25F);
    while (!pushing.stop_requested()) {
      capture.writer.push_block(silence.data(), silence.size(), silence.data(), silence.size());
      std::this_thread::sleep_for(10ms);
    }
  });
  {
    // The inner scope ends the session before the producer and the capture that feed it are
    // stopped.
    auto served = open({.kind = MirrorSessionKind::daw_read_only,
                        .prepare = [&](MirrorState& own, MirrorState*) { mirror_set_audio_source(own, reader); }});
    ASSERT_TRUE(served);
    served->node().send(R"({"type":"audio","enabled":true})");
    const auto description = served->node().read_line();
    ASSERT_TRUE(description);
    EXPECT_TRUE(description->starts_with(R"(text {"after":)"));
    EXPECT_NE(description->find(R"("available":true,"channels":2,"codec":"pcm_s16le","enabled":true,"generation":2,)"),
              std::string::npos)
        << *description;
    // The first packet is never acknowledged. Its age is what the rest of the test measures.
    const auto packet = served->node().read_line();
    ASSERT_TRUE(packet);
    // "QXA4", version 1, then the identity's instance and runtime.
    EXPECT_NE(packet->find(" 51584134010000006f1c2a3e59b44c2d9e8f0a1b2c3d4e5f0d9e8f7a6b5c4d3e8f1a2b3c4d5e6f70"),
              std::string::npos)
        << *packet;
    served->clock().advance(1000ms);
    // A message the session answers, so that the next advance comes after the session saw it.
    served->node().send(R"({"type":"focus","enabled":true})");
    std::optional<std::string> answer;
    // Audio packets keep arriving in between, so lines are skipped until the refusal shows up. A
    // missing line ends the loop, and the assertion after it reports that.
    do {
      answer = served->node().read_line();
    } while (answer && answer->find("Read-only DAW mirror") == std::string::npos);
    ASSERT_TRUE(answer);
    // The packet is now 2001 ms old, but the focus message is just 1001 ms old. The heartbeat
    // therefore holds, and it is the audio limit that runs out.
    served->clock().advance(1001ms);
    std::optional<std::string> line;
    do {
      line = served->node().read_line();
    } while (line && !line->starts_with(R"(text {"after")"));
    ASSERT_TRUE(line);
    // The session goes on and sends a new description with audio off, its generation one higher
    // than when audio was switched on.
    EXPECT_NE(line->find(R"("enabled":false,"generation":3,)"), std::string::npos) << *line;
    EXPECT_FALSE(reader.state().enabled.load()) << "the capture is switched off";
  }
  // The producer writes into the capture, so it is stopped and joined before the capture is.
  producer.request_stop();
  producer.join();
  outbound::outbound_capture_stop(capture.owner);
}

TEST(MirrorAudioRead, AStallGivesUpTheOlderWindowsAndKeepsPacketsWithinTheBound) {
  auto capture = outbound::outbound_audio_start_capture(48000).value();
  const outbound::OutboundCaptureReader reader = capture.owner.reader();
  // No session runs here to switch audio on, so the test does it itself.
  outbound::outbound_audio_set_active(reader, true);
  const auto ids = mirror_audio_ids(identity_of(true)).value();
  // 300 ms of audio that no reader took: fifteen windows of 960 frames. Each block waits for the
  // worker to turn what came before into windows, as a steady stream would.
  std::vector<float> block(512, 0.5F);
  std::uint64_t pushed = 0;
  (void)test_support::eventually(
      [&] {
        // Fifteen windows of 960 need 14400 frames and the 32 held back. The 29th block brings the
        // total to 14848, which is enough for fifteen windows but short of a sixteenth.
        if (reader.state().last_sequence.load() >= 15) return true;
        capture.writer.push_block(block.data(), block.size(), block.data(), block.size());
        // Counted before the wait below, which works out how many windows are due. After one block
        // (512 - 32) / 960 is 0 and there is nothing to wait for; after two, (1024 - 32) / 960 is
        // 1.
        pushed += block.size();
        // The resampler holds back 32 frames of look-ahead.
        (void)test_support::eventually([&] { return reader.state().last_sequence.load() >= (pushed - 32) / 960; }, 20s, 100us);
        return false;
      },
      20s, 0us);
  ASSERT_EQ(reader.state().last_sequence.load(), 15U);
  // The counter moves before the window joins the list: wait for the list too.
  std::chrono::steady_clock::time_point produced;
  (void)test_support::eventually(
      [&] {
        // The worker adds to this list from its own thread, so the list is read under its lock.
        const std::scoped_lock hold(reader.state().packets_lock);
        // Read as of the oldest window that should go out, so that however slowly this machine made
        // them, the five count as fresh.
        for (const auto& packet : reader.state().packets) {
          // The newest five of fifteen windows are 11 to 15, so 11 is the oldest that should go
          // out.
          if (packet.sequence == 11) produced = packet.produced_at;
        }
        return !reader.state().packets.empty() && reader.state().packets.back().sequence == 15;
      },
      20s, 100us);
  // Starting from zero means that no window has been taken yet; the read moves it forward.
  std::uint64_t cursor = 0;
  auto chunk = mirror_audio_read(reader, cursor, ids, produced);
  ASSERT_TRUE(chunk);
  // Five windows of 960 frames are 4800 frames, and two channels make 9600 samples.
  EXPECT_EQ(chunk->samples.size(), 4800U * 2) << "five windows, the page's bound";
  EXPECT_EQ(cursor, reader.state().last_sequence.load()) << "the newest five";
  // The cursor stands at 15, so the chunk starts at frame 9600. The position counts the ten
  // windows that were given up, which shows the listener how much is missing.
  EXPECT_EQ(chunk->start_frame, (cursor - 5) * 960);
  // With the cursor at the newest window, a second read finds nothing and does not repeat the old
  // audio.
  EXPECT_FALSE(mirror_audio_read(reader, cursor, ids, produced)) << "nothing newer yet";
  outbound::outbound_capture_stop(capture.owner);
}

}  // namespace
}  // namespace brindlex::plugin_host::native_mirror
