// The publisher loop's own records: the fan-out audio reset, the frame history and the request budgets.
#include <gtest/gtest.h>

#include <cerrno>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "brindlex/remote_relay/guest_dispatch.hpp"
#include "brindlex/remote_relay/relay_publisher.hpp"
#include "brindlex/remote_relay/relay_transport.hpp"

namespace brindlex::remote_relay {
namespace {

using namespace std::chrono_literals;

TEST(FanoutAudio, ResetRaisesTheEpochAndClearsCursorsAndDemand) {
  FanoutAudioState state;
  // Remembered so that the check after the reset can show that the stream keeps its identity while
  // the epoch moves on.
  state.stream = *base::Uuid::random_v4();
  const auto stream = state.stream;
  // The same non-zero value everywhere lets the single sum below check all four cursors at once.
  state.common_cursor = state.opus_cursor = state.pcm_cursor = state.legacy_cursor = 9;
  state.audio_opus = state.audio_pcm = state.audio_legacy = true;
  fanout_audio_reset(state);
  EXPECT_EQ(state.epoch, 2u);
  EXPECT_EQ(state.common_cursor + state.opus_cursor + state.pcm_cursor + state.legacy_cursor, 0u);
  EXPECT_FALSE(state.audio_opus || state.audio_pcm || state.audio_legacy);
  EXPECT_EQ(state.stream, stream);
  // At 4294967295 another increment would wrap to 0 and make a new epoch look older than the last,
  // so the reset has to stay at the maximum while still doing its other work.
  state.epoch = std::numeric_limits<std::uint32_t>::max();
  fanout_audio_reset(state);
  EXPECT_EQ(state.epoch, std::numeric_limits<std::uint32_t>::max()) << "held at the largest epoch";
}

TEST(FrameHistory, RecordRefreshAndFirstSent) {
  // Placed 1000 seconds after the clock's zero, which leaves room for the reset to set a time one
  // second earlier.
  const auto t0 = base::MonotonicInstant{} + 1000s;
  FrameHistory history;
  frame_history_reset(history, t0);
  EXPECT_EQ(history.current, (FrameName{0, 0}));
  EXPECT_EQ(history.last_frame_time, t0 - 1s);
  // {0, 0} is the placeholder for "no frame yet": it is the current name after a reset, but it has
  // no sending time.
  EXPECT_FALSE(frame_history_first_sent(history, {0, 0}));

  // {3, 1} is recorded with false, as a full frame, and {3, 2} with true. The repeat of {3, 2}
  // moves last_frame_time on to 20 ms, but its first sending time stays at 10 ms.
  frame_history_record(history, {3, 1}, false, t0);
  frame_history_record(history, {3, 2}, true, t0 + 10ms);
  frame_history_record(history, {3, 2}, true, t0 + 20ms);
  EXPECT_EQ(history.current, (FrameName{3, 2}));
  EXPECT_EQ(history.last_frame_time, t0 + 20ms);
  EXPECT_EQ(frame_history_first_sent(history, {3, 2}), t0 + 10ms);
  EXPECT_EQ(frame_history_first_sent(history, {3, 1}), t0);
  EXPECT_FALSE(frame_history_first_sent(history, {4, 1}));

  // Unlike another record, a refresh replaces the first sending time of the named frame, here from
  // 10 ms to 30 ms.
  frame_history_refresh(history, {3, 2}, t0 + 30ms);
  EXPECT_EQ(frame_history_first_sent(history, {3, 2}), t0 + 30ms);
  EXPECT_EQ(frame_history_first_sent(history, {3, 1}), t0) << "others keep their times";

  // The ring forgets after 64 frames; the last full frame is kept apart.
  for (std::uint32_t sequence = 10; sequence < 10 + FrameHistory::kRing; ++sequence) {
    // Sequences 10 to 73, none of them full, are enough to overwrite each older slot of the ring.
    frame_history_record(history, {3, sequence}, true, t0 + 1s);
  }
  EXPECT_FALSE(frame_history_first_sent(history, {3, 2}));
  EXPECT_EQ(frame_history_first_sent(history, {3, 1}), t0);
  // The repeated record of {3, 2} took a slot too, so three slots were used before the loop: 3 +
  // 64 = 67, which wraps to 3 in a ring of 64.
  EXPECT_EQ(history.next_index, 3u);

  // A reset must empty both stores: {3, 1} was held as the last full frame and {3, 20} in the
  // ring.
  frame_history_reset(history, t0 + 2s);
  EXPECT_FALSE(frame_history_first_sent(history, {3, 1}));
  EXPECT_FALSE(frame_history_first_sent(history, {3, 20}));
  EXPECT_EQ(history.next_index, 0u);
}

// The budget depends on the request's type, so default-made requests are enough. Input, MIDI and
// parameter changes get 200 ms; the view, heartbeat, join and audio acknowledgement requests get a
// full second.
TEST(RequestBudget, ByKind) {
  EXPECT_EQ(relay_request_budget(guest_request::NativeInput{}), 200ms);
  EXPECT_EQ(relay_request_budget(guest_request::Input{}), 200ms);
  EXPECT_EQ(relay_request_budget(guest_request::MidiBank{}), 200ms);
  EXPECT_EQ(relay_request_budget(guest_request::MidiPattern{}), 200ms);
  EXPECT_EQ(relay_request_budget(guest_request::SetSourceParameter{}), 200ms);
  EXPECT_EQ(relay_request_budget(guest_request::SetParameter{}), 200ms);
  EXPECT_EQ(relay_request_budget(guest_request::View{}), 1000ms);
  EXPECT_EQ(relay_request_budget(guest_request::Heartbeat{}), 1000ms);
  EXPECT_EQ(relay_request_budget(guest_request::Join{}), 1000ms);
  EXPECT_EQ(relay_request_budget(guest_request::AudioAck{}), 1000ms);
}

// Checks which of three answers a guest gets for a publisher error. Contention for control gives
// input_unavailable and passing conditions such as time-outs or EAGAIN give source_unavailable,
// while refusals and ended links give denied. Neighbouring rows show where the line runs: a write
// failing with EAGAIN may be tried again, but EPIPE may not; not_connected counts as passing, but
// connection_reset does not.
TEST(GuestErrorReply, SessionErrorsAndKinds) {
  using session_access::SessionAccessError;
  using Publication = PublicationError::Kind;
  struct Case {
    PublisherError error;
    const char* reply;
  };
  const std::vector<Case> cases{
      {session_refusal(SessionAccessError::busy), "input_unavailable"},
      {session_refusal(SessionAccessError::owner_active), "input_unavailable"},
      {session_refusal(SessionAccessError::stale_lease), "input_unavailable"},
      {session_refusal(SessionAccessError::permission_denied), "denied"},
      {session_refusal(SessionAccessError::unauthorized), "denied"},
      {PublicationError::of(Publication::source_not_ready), "source_unavailable"},
      {PublicationError::of(Publication::source_reply_timeout), "source_unavailable"},
      {PublicationError::of(Publication::catalogue_changed), "source_unavailable"},
      {PublicationError::of(Publication::unavailable), "denied"},
      {PublicationError::of_write(EAGAIN), "source_unavailable"},
      {PublicationError::of_write(EPIPE), "denied"},
      {PublicationError::with_detail(Publication::ended, "ipc_closed"), "denied"},
      {PublicationError::with_detail(Publication::native_media, "native media unavailable"), "denied"},
      {RelayLinkError(net::NetError::of(net::IoErrorKind::timed_out, "read")), "source_unavailable"},
      {RelayLinkError(net::NetError::of(net::IoErrorKind::would_block, "read")), "source_unavailable"},
      {RelayLinkError(net::NetError::of(net::IoErrorKind::not_connected, "read")), "source_unavailable"},
      {RelayLinkError(net::NetError::of(net::IoErrorKind::connection_reset, "read")), "denied"},
      {relay_request_rejected(), "denied"},
  };
  for (const auto& c : cases) {
    const auto reply = guest_error_reply(c.error);
    std::string text;
    ASSERT_TRUE(guest_reply_encode(reply, text));
    // The answer is checked in its encoded form, and the quotes around the word make it match a
    // whole JSON string instead of part of a longer one.
    EXPECT_NE(text.find(std::string("\"") + c.reply + "\""), std::string::npos) << c.error.text() << " gave " << text;
    if (std::string_view(c.reply) == "input_unavailable") {
      // The guest sees one reason for busy, owner_active and stale_lease alike, so it cannot tell
      // which of them occurred.
      EXPECT_EQ(std::get<guest_reply::InputUnavailable>(reply).reason, "control_busy");
    }
  }
}

}  // namespace
// The texts the kinds stand for are the ones the logs and the controller's lines have always shown.
TEST(PublisherError, Texts) {
  using Publication = PublicationError::Kind;
  // System errors carry the system's message and number, so the expected texts hold Linux's
  // values: 11 for EAGAIN and 32 for EPIPE. An error made with a detail shows the detail alone,
  // without its kind.
  const std::vector<std::pair<PublisherError, std::string>> cases{
      {relay_request_rejected(), "relay request rejected"},
      {RelayLinkError(net::NetError::of(net::IoErrorKind::timed_out, "read")), "read timed out"},
      {RelayLinkError::of_system({"start thread", EAGAIN}), "start thread: Resource temporarily unavailable (os error 11)"},
      {session_refusal(session_access::SessionAccessError::busy), "session: Busy"},
      {PublicationError::of(Publication::source_not_ready), "source_not_ready"},
      {PublicationError::of(Publication::source_reply_timeout), "source_reply_timeout"},
      {PublicationError::of(Publication::catalogue_changed), "catalogue_changed"},
      {PublicationError::of(Publication::unavailable), "parameter publication unavailable"},
      {PublicationError::of_write(EPIPE), "write: Broken pipe (os error 32)"},
      {PublicationError::with_detail(Publication::ended, "ipc_unexpected"), "ipc_unexpected"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.text(), text);
}

}  // namespace brindlex::remote_relay
