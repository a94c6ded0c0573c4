// knobcaster's command line, capability line, stop reasons, the local channel and the publication
// state's handling of the controller's messages.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "brindlex/knobcaster/local_channel.hpp"
#include "brindlex/knobcaster/publication.hpp"
#include "brindlex/knobcaster/publisher_main.hpp"
#include "brindlex/remote_relay/controller_line.hpp"
#include "brindlex/test_support/eventually.hpp"

namespace brindlex::knobcaster {
namespace {

using namespace std::chrono_literals;
namespace local = remote_relay::local;

// The mode depends on the whole argument list. An empty list publishes, a single exact
// "--capabilities" prints the capabilities, and the other lists here give usage. The match is
// case-sensitive, and an empty string still counts as an argument, so {""} is not the same as {}.
TEST(PublisherMain, CommandLine) {
  struct Case {
    std::vector<std::string_view> arguments;
    Mode mode;
  };
  for (const auto& c : std::vector<Case>{{{}, Mode::publish},
                                         {{"--capabilities"}, Mode::capabilities},
                                         {{"--capabilities", "extra"}, Mode::usage},
                                         {{"--capabilities", "--capabilities"}, Mode::usage},
                                         {{"--foo"}, Mode::usage},
                                         {{"--Capabilities"}, Mode::usage},
                                         {{""}, Mode::usage}}) {
    // The argument count is printed on failure; it does not separate the three one-argument usage
    // cases, which all show 1.
    EXPECT_EQ(publisher_mode(c.arguments), c.mode) << c.arguments.size();
  }
  // The whole line is compared, with keys in alphabetical order and a closing newline, so a
  // capability added, dropped or renamed has to be changed here too.
  EXPECT_EQ(remote_relay::controller_line_text(capability_line()),
            R"({"audio_opus_v1":true,"audio_window_v1":true,"daw_transport_v1":true,"duplex_tls_v1":true,)"
            R"("media_fanout_v1":true,"media_uplink_v1":true,"midi_bank_collab_v1":true,"midi_bank_v1":true,)"
            R"("midi_clock_v1":true,"midi_fine_v2":true,"midi_multibar_v1":true,"midi_patterns_v1":true,)"
            R"("midi_window_v1":true,"musical_feedback_v1":true,"native_media":true,"preset_index_v2":true,)"
            R"("schema_version":1,"source_liveness_v1":true,"source_updates_v1":true,"track_setup_deadlines_v1":true})"
            "\n");
  EXPECT_EQ(kStoppedText.size(), 76u);
  // A known reason passes through unchanged and other text becomes "startup_or_owner". The match
  // is exact: "ipc_closed " with its trailing space already falls to the general reason.
  for (const auto& [failure, reason] : std::vector<std::pair<std::string_view, std::string_view>>{
           {"ipc_closed", "ipc_closed"},
           {"relay_poll", "relay_poll"},
           {"ipc_unexpected", "ipc_unexpected"},
           {"source_timeout", "source_timeout"},
           {"parameter publication unavailable", "startup_or_owner"},
           {"ipc_closed ", "startup_or_owner"},
           {"", "startup_or_owner"}}) {
    EXPECT_EQ(stop_reason(failure), reason) << failure;
  }
}

TEST(LocalChannel, HoldsSixteenAndClosesOnceEmpty) {
  LocalChannel channel;
  for (int message = 0; message < 16; ++message) ASSERT_TRUE(channel.send(local::SourceAlive{}));
  // Atomic because the main thread reads it while the sender may be writing it.
  std::atomic<bool> seventeenth{false};
  std::thread sender([&] {
    // Stop is sent before the close on the same thread, so once the thread is joined the queue
    // holds Stop and the sending side is closed behind it.
    seventeenth = channel.send(local::Stop{});
    channel.close_sending();
  });
  // Gives the sender time to reach its blocked send. Nothing has been received yet, so the flag
  // must still be false however far the thread has got.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(seventeenth.load()) << "the sender waits while 16 are queued";
  // Each receive frees a place, and the first one is enough to let the waiting send finish. The
  // join has to come after this loop, because with a full channel the sender would never end.
  for (int message = 0; message < 16; ++message) {
    EXPECT_TRUE(std::holds_alternative<remote_relay::Local>(channel.try_receive()));
  }
  sender.join();
  EXPECT_TRUE(seventeenth.load());
  // The channel is already closed for sending here, yet the queued Stop is still delivered. Closed
  // is reported only on the next receive, once nothing is left.
  auto last = channel.receive_until(*base::steady_clock(), Clock::now() + 1s);
  ASSERT_TRUE(std::holds_alternative<remote_relay::Local>(last));
  EXPECT_TRUE(std::holds_alternative<local::Stop>(std::get<remote_relay::Local>(last)));
  EXPECT_TRUE(std::holds_alternative<LocalChannel::Closed>(channel.try_receive()));

  LocalChannel waiting;
  // An open channel with nothing in it gives Empty at the deadline, which a caller can tell apart
  // from Closed.
  EXPECT_TRUE(std::holds_alternative<LocalChannel::Empty>(waiting.receive_until(*base::steady_clock(), Clock::now() + 20ms)));
  waiting.close_receiving();
  EXPECT_FALSE(waiting.send(local::SourceAlive{})) << "the receiver is gone";
}

// The wait for a message ends when the clock the publication reads reaches the deadline, not the
// system's time: a year of a manual clock passes at once, and a message still ends the wait.
TEST(LocalChannel, ReceiveWaitsOnTheGivenClock) {
  const auto clock = std::make_shared<base::ManualClock>();
  constexpr auto kYear = std::chrono::hours(24 * 365);
  LocalChannel channel;
  // The deadline is worked out inside the task, so it lies a year after whatever the manual clock
  // shows when the task gets there, possibly after some advances.
  auto waited = std::async(std::launch::async, [&] { return channel.receive_until(*clock, clock->now() + kYear); });
  // Each poll moves the clock on by one day, so the wait is due after 365 polls counted from the
  // moment the task read the clock.
  const bool ended = test_support::eventually([&] {
    clock->advance(std::chrono::hours(24));
    return waited.wait_for(0s) == std::future_status::ready;
  });
  // The future of std::async blocks in its destructor until the task ends, so a failed ASSERT
  // would hang on leaving the test if the channel stayed open.
  if (!ended) channel.close_sending();  // lets the wait end, so that the test can report
  ASSERT_TRUE(ended) << "the wait kept to the system's time";
  EXPECT_TRUE(std::holds_alternative<LocalChannel::Empty>(waited.get()));

  // The clock stands still from here on, so only the message can end this wait. It does not matter
  // whether the send or the receive comes first.
  auto answered = std::async(std::launch::async, [&] { return channel.receive_until(*clock, clock->now() + kYear); });
  ASSERT_TRUE(channel.send(local::SourceAlive{}));
  EXPECT_TRUE(std::holds_alternative<remote_relay::Local>(answered.get()));
}

// The third id appears as "runtime" and the fourth as "parameter" in the lines the publication
// writes; the fourth equals kParameter, which the waiting tests rely on. The parse results are
// dereferenced unchecked, so the texts must stay canonical UUIDs.
remote_relay::ParameterState state(double value = 0.5) {
  auto id = [](const char* text) { return *base::Uuid::parse(text, base::UuidForms::canonical); };
  return remote_relay::ParameterState::make(id("1b4e28ba-2fa1-41d2-883f-0016d3cca427"),
                                            id("a8098c1a-f86e-41da-bd1a-00112444be1e"),
                                            id("6ba7b811-9dad-41d1-80b4-00c04fd430c8"),
                                            id("6ba7b812-9dad-41d1-80b4-00c04fd430c8"), "Gain", value, true)
      .value();
}

TEST(PublicationState, ControllerMessages) {
  const auto t0 = Clock::now();
  // The time is passed in rather than read, which lets the checks below compare exact instants
  // such as t0 + 1s.
  PublicationState publication(std::make_shared<LocalChannel>(), state(), std::nullopt, std::nullopt, t0);
  EXPECT_EQ(publication.last_source_alive(), t0);
  ASSERT_TRUE(publication.handle_local(local::SourceAlive{}, t0 + 1s));
  EXPECT_EQ(publication.last_source_alive(), t0 + 1s);
  // A message saying the source is absent still counts as a sign of life: availability turns false
  // while the last-alive time moves on to t0 + 2s.
  ASSERT_TRUE(publication.handle_local(local::SourcePresence{false}, t0 + 2s));
  EXPECT_FALSE(publication.source_available());
  EXPECT_EQ(publication.last_source_alive(), t0 + 2s);

  // Single-parameter mode: a catalogue is refused, a batch of a matching revision too.
  const std::string revision(64, 'a');
  EXPECT_FALSE(publication.handle_local(local::Catalogue{{"label", {"00"}}, revision}, t0));
  PublicationState revised(std::make_shared<LocalChannel>(), state(), std::nullopt, revision, t0);
  EXPECT_FALSE(revised.handle_local(local::ValueBatch{{state()}, revision}, t0));
  EXPECT_TRUE(revised.handle_local(local::ValueBatch{{state()}, std::string(64, 'b')}, t0)) << "stale: ignored";
  // This revision is as stale as the one just ignored, yet the batch is refused, so its size
  // counts even when its values would not be used.
  EXPECT_FALSE(revised.handle_local(local::ValueBatch{std::vector<remote_relay::ParameterState>(65, state()),
                                                      std::string(64, 'b')},
                                    t0))
      << "65 values";
  EXPECT_FALSE(revised.handle_local(local::Stop{}, t0)) << "not this operation's message";

  // Publishing a value also moves the last-alive time, just as a message from the controller does.
  publication.set_published_value(1.0, t0 + 3s);
  EXPECT_EQ(publication.published().value(), 1.0);
  EXPECT_EQ(publication.last_source_alive(), t0 + 3s);

  // What a guest reads of the published parameter: only an observation under 500 ms old.
  publication.set_published_value(0.25, Clock::now() - 400ms);
  // live_state reads the clock itself. An age of 400 ms leaves about 100 ms for this and the next
  // two reads before the value grows too old.
  ASSERT_TRUE(publication.live_state());
  EXPECT_EQ(publication.live_state()->value(), 0.25);
  EXPECT_EQ(publication.live_source(publication.published().parameter())->value(), 0.25);
  // Already past the limit, and time spent before the reads only makes it older, so this half does
  // not depend on speed.
  publication.set_published_value(0.25, Clock::now() - 501ms);
  EXPECT_FALSE(publication.live_state());
  EXPECT_FALSE(publication.live_source(publication.published().parameter()));
}

// A publication whose lines are recorded and whose controller is a thread that answers each line.
struct RecordedPublication {
  // Members are initialised in declaration order, so the channel must stay above the state that is
  // built from it.
  std::shared_ptr<LocalChannel> channel = std::make_shared<LocalChannel>();
  std::vector<std::string> lines;
  // The qualified name is needed because this member hides the function state(). The callback
  // captures this, so a RecordedPublication must stay where it was built and not be copied or
  // moved.
  PublicationState state{channel, ::brindlex::knobcaster::state(), std::nullopt, std::nullopt, Clock::now(),
                         [this](const json::Value& line) -> base::Result<void, base::SystemError> {
                           lines.push_back(remote_relay::controller_line_text(line));
                           return {};
                         }};
};

const base::Uuid kParameter = *base::Uuid::parse("6ba7b812-9dad-41d1-80b4-00c04fd430c8", base::UuidForms::canonical);

TEST(PublicationWaits, SetValueReplies) {
  struct Case {
    const char* name;
    std::vector<remote_relay::Local> replies;
    // No value means that set_value is expected to succeed.
    std::optional<std::string> failure;
  };
  // A new publication numbers its first request 1, so replies can be written in advance.
  // Accepted{1, ...} decides the request, Accepted{2, true} names a serial not yet issued and
  // fails it, and SourceAlive and Observe are taken without ending the wait.
  const std::vector<Case> cases{
      {"accepted", {local::Accepted{1, true}}, std::nullopt},
      {"refused", {local::Accepted{1, false}}, "source_not_ready"},
      {"silence", {}, "source_reply_timeout"},
      {"a larger serial", {local::Accepted{2, true}}, "parameter publication unavailable"},
      {"observations of this serial", {local::Observations{1, {}, std::nullopt}}, "parameter publication unavailable"},
      {"other messages first", {local::SourceAlive{}, local::Observe{1.0}, local::Accepted{1, true}}, std::nullopt},
      {"a second start", {local::Start{}}, "parameter publication unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordedPublication publication;
    // The replies are queued before the request, so no second thread is needed; the lists are far
    // below the channel's 16 places.
    for (const auto& reply : c.replies) ASSERT_TRUE(publication.channel->send(reply));
    const auto started = Clock::now();
    auto set = publication.state.set_value(kParameter, 0.25);
    EXPECT_EQ(set ? std::optional<std::string>() : std::optional<std::string>(set.error().text()), c.failure);
    // With no reply the request must last the full kReplyWait, which shows that the failure is a
    // real timeout and not an early return.
    if (c.replies.empty()) {
      EXPECT_GE(Clock::now() - started, kReplyWait);
    }
    // One line is written whatever the outcome: a refusal or a timeout does not send the request
    // again.
    ASSERT_EQ(publication.lines.size(), 1u);
    EXPECT_NE(publication.lines[0].find(R"("parameter":"6ba7b812-9dad-41d1-80b4-00c04fd430c8","runtime":"6ba7b811-9dad-41d1-80b4-00c04fd430c8","serial":1,"type":"set","value":0.25})"),
              std::string::npos)
        << publication.lines[0];
  }
}

TEST(PublicationWaits, LateRepliesStopsAndDeferredLinks) {
  RecordedPublication publication;
  // This waits out the whole reply time and uses up serial 1, which is why the next request
  // expects an answer to serial 2.
  EXPECT_FALSE(publication.state.set_value(kParameter, 0.5)) << "no answer";
  // The answer to serial 1 arrives during the wait for serial 2 and is dropped.
  ASSERT_TRUE(publication.channel->send(local::Accepted{1, true}));
  ASSERT_TRUE(publication.channel->send(local::Accepted{2, true}));
  EXPECT_TRUE(publication.state.set_value(kParameter, 0.5));
  EXPECT_NE(publication.lines.back().find(R"("serial":2)"), std::string::npos);

  // The controller writes while the request waits, as it would; the channel holds 16.
  const auto link = local::LinkStatus{kParameter, kParameter};
  // The links plus the Accepted make 17 messages for 16 places. Sent from this thread before
  // set_value, the last send would block forever; a second thread lets the request drain the
  // channel meanwhile.
  std::thread controller([&] {
    for (std::size_t command = 0; command < kMaxDeferredLinks; ++command) (void)publication.channel->send(link);
    (void)publication.channel->send(local::Accepted{3, true});
  });
  EXPECT_TRUE(publication.state.set_value(kParameter, 0.5)) << "16 link commands wait for the loop";
  controller.join();
  EXPECT_EQ(publication.state.deferred_links().size(), kMaxDeferredLinks);
  // The 16 deferred links have not been taken out, so this one finds the list full. The request
  // then fails as unavailable instead of dropping the link or waiting for a reply.
  ASSERT_TRUE(publication.channel->send(link));
  auto seventeenth = publication.state.set_value(kParameter, 0.5);
  ASSERT_FALSE(seventeenth);
  EXPECT_EQ(seventeenth.error().kind, remote_relay::PublicationError::Kind::unavailable);
  EXPECT_EQ(seventeenth.error().text(), "parameter publication unavailable");

  RecordedPublication stopped;
  // A Stop read during the wait ends the request with a failure, and stop_requested() still
  // reports it afterwards.
  ASSERT_TRUE(stopped.channel->send(local::Stop{}));
  EXPECT_FALSE(stopped.state.set_value(kParameter, 0.5));
  EXPECT_TRUE(stopped.state.stop_requested()) << "the stop is kept for the loop";
}

TEST(PublicationWaits, ReadAndInterest) {
  RecordedPublication publication;
  // The request succeeds without writing a line, whatever the number of ids or their repetition.
  const std::vector<base::Uuid> ids(17, kParameter);
  EXPECT_TRUE(publication.state.read_values(ids)) << "single-parameter mode reads nothing";
  EXPECT_TRUE(publication.lines.empty());

  auto id = [](const char* text) { return *base::Uuid::parse(text, base::UuidForms::canonical); };
  const auto a = id("00000000-0000-4000-8000-000000000001");
  const auto b = id("00000000-0000-4000-8000-000000000002");
  // The list is sorted and its duplicates removed before it is written: {b, a, b} becomes [a, b].
  // The next call, {a, b}, gives the same list and so succeeds without a second line.
  ASSERT_TRUE(publication.state.set_interest(std::vector{b, a, b}));
  ASSERT_TRUE(publication.state.set_interest(std::vector{a, b}));
  ASSERT_EQ(publication.lines.size(), 1u) << "the same list in another order is not written again";
  EXPECT_EQ(publication.lines[0], R"({"parameters":[")" + a.to_string() + R"(",")" + b.to_string() +
                                      R"("],"type":"interest"})" + "\n");
  // These are copies of one id and would shrink to a single entry, so the limit is applied to the
  // list as given, before duplicates are removed.
  EXPECT_FALSE(publication.state.set_interest(std::vector<base::Uuid>(kMaxInterest + 1, a)));
}

}  // namespace
}  // namespace brindlex::knobcaster
