// The audition session: the process's one slot, the source's bounds, closing (also while the
// controller still starts), the live source's retirement and guest links, with the fixture's sine
// instrument as the private copy and the real server on loopback.
#include "brindlex/plugin_host/audition/session.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "brindlex/plugin_host/nested_clap/instance.hpp"
#include "brindlex/plugin_host/test_plugins/fixture_script.hpp"
#include "brindlex/test_support/eventually.hpp"
#include "brindlex/test_support/temporary_folder.hpp"
#include "http_client.hpp"

namespace brindlex::plugin_host::audition {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
constexpr auto kNet = 20s;  // a safety net only

// Loads the fixture instrument from the test bundle and saves its state, so that the sessions
// start from bytes the plugin itself produced. If the save fails, the expectation records it and
// one byte is returned, because an empty state would be refused by the source bounds and bring a
// second, misleading failure.
std::vector<std::uint8_t> instrument_state() {
  auto live = nested_clap::NestedClapInstance::nested_clap_instance_create(
      {BRINDLEX_TEST_PLUGINS_BUNDLE, "live", std::string(test_plugins::kInstrumentId), false, std::nullopt}, false);
  EXPECT_TRUE(live.has_value());
  auto state = (*live)->nested_clap_state_save();
  EXPECT_TRUE(state.has_value());
  return state ? *state : std::vector<std::uint8_t>{1};
}

class Session : public ::testing::Test {
 protected:
  // With no argument this gives a source that passes the bounds, so a test can spoil one member
  // and know what caused the refusal. The state is copied from the fixture, which keeps its own
  // for the next call.
  AuditionSource source(std::string bundle = BRINDLEX_TEST_PLUGINS_BUNDLE) {
    return AuditionSource{std::move(bundle), test_plugins::kInstrumentId, state_, library_.path()};
  }
  std::string status_of(const AuditionSession& session) { return audition_status_json(session.shared()); }
  // Polls the status every 2 ms until the text appears. On a timeout it records the status as it
  // stands then and returns false, which callers wrap in ASSERT_TRUE so that later steps do not
  // run on a session in the wrong state.
  bool wait_for_text(const AuditionSession& session, std::string_view text) {
    if (test_support::eventually([&] { return status_of(session).find(text) != std::string::npos; }, kNet, 2ms)) return true;
    ADD_FAILURE() << "never saw " << text << " in " << status_of(session);
    return false;
  }
  // Sends a command through the session's queue and blocks for the reply. The three outcomes
  // become one string: the reply as JSON, "refused: " with the error text, or "no reply" after the
  // wait runs out, so that a test can compare any of them with a single literal.
  std::string command(AuditionSession& session, AuditionCommand command) {
    auto [sender, receiver] = audition_reply_channel();
    // EXPECT and not ASSERT, since the fatal form can be used only in functions that return void.
    EXPECT_TRUE(session.commands().try_push(AuditionCommandRequest{sender, "", std::move(command), Clock::now() + kNet, true}));
    const auto reply = receiver.wait_for(kNet);
    if (!reply) return "no reply";
    return *reply ? json::value_to_json(**reply) : "refused: " + reply->error().text();
  }
  // Takes a whole link or just "#" and a token: what follows the '#' is the token, and it is
  // passed to the request apart from the path. The result is the HTTP status code as text, such as
  // "403".
  std::string guest_status(const AuditionSession& session, std::string_view link) {
    const std::string token(link.substr(link.find('#') + 1));
    return testing::status_code_of(testing::http_exchange(
        testing::port_of(session.server_address()), testing::http_get(session.server_address(), "/status", token)));
  }

  // The folder and the state belong to the fixture, so they outlive the sessions, which are locals
  // of the test bodies.
  test_support::TemporaryFolder library_{"brindlex-audition-session"};
  const std::vector<std::uint8_t> state_ = instrument_state();
};

TEST_F(Session, OneAuditionAtATimeAndTheSourceBounds) {
  struct Case {
    std::string name;
    AuditionSource source;
  };
  AuditionSource relative = source("plugins/fixture.clap");
  AuditionSource no_id = source();
  no_id.plugin_id.clear();
  AuditionSource long_id = source();
  // 16,385 is 16 × 1,024 + 1, one byte more than 16 KiB.
  long_id.plugin_id.assign(16'385, 'x');
  AuditionSource no_state = source();
  no_state.state.clear();
  AuditionSource big_state = source();
  // 8,388,609 is 8 × 1,024 × 1,024 + 1, one byte more than 8 MiB.
  big_state.state.assign(8'388'609, 1);
  const Case cases[] = {{"relative bundle path", relative}, {"empty plugin id", no_id}, {"16,385-byte plugin id", long_id},
                        {"empty state", no_state},          {"8,388,609-byte state", big_state}};
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    auto refused = audition_private_source_create(test.source);
    // Fatal, because the next lines read error(), which a successful result does not have.
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, AuditionSetupError::Kind::invalid_source);
    EXPECT_EQ(refused.error().text(), kInvalidSourceBounds);
  }
  auto first = audition_private_source_create(source());
  ASSERT_TRUE(first.has_value()) << first.error().text() << ": every refusal above gave the slot back";
  EXPECT_TRUE(first->session->page_url().starts_with("http://127.0.0.1:"));
  // The source is the same valid one as before, so the refusal can come only from the slot that
  // the first session still holds.
  auto second = audition_private_source_create(source());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind, AuditionSetupError::Kind::slot_taken);
  EXPECT_EQ(second.error().text(), kAuditionSlotTaken);
  EXPECT_TRUE(audition_is_alive(*first->session)) << "the first audition is untouched";
  // Closing takes ownership of the session. The next creation follows without any wait or retry,
  // so the slot has to be free by the time this call returns.
  audition_close(std::move(first->session));
  auto third = audition_private_source_create(source());
  ASSERT_TRUE(third.has_value()) << third.error().text();
}

// Nothing here waits for the ready state before closing, unlike the tests below. Adding such a
// wait would lose the overlap of start-up and close that this test is about.
TEST_F(Session, CloseDuringStartUpWaitsForIt) {
  auto created = audition_private_source_create(source());
  ASSERT_TRUE(created.has_value()) << created.error().text();
  // Taken before the session is moved away. This handle keeps the shared state alive, so that the
  // final status and the stop flag can be read after the close.
  const std::shared_ptr<AuditionSessionShared> shared = created->session->shared_handle();
  audition_close(std::move(created->session));
  // The start-up ran to its end (its ready text) before the loop saw the stop.
  EXPECT_NE(audition_status_json(*shared).find(kDraftReady), std::string::npos) << audition_status_json(*shared);
  EXPECT_TRUE(shared->stopped.load());
}

// A review that answers the moment a proposal appears, before the controller has replied: the
// status ends saying it was applied, never "awaiting review" for a proposal that is gone.
TEST_F(Session, AReviewThatAnswersAtOnceIsWhatTheStatusSays) {
  auto created = audition_private_source_create(source());
  ASSERT_TRUE(created.has_value()) << created.error().text();
  AuditionSession& session = *created->session;
  ASSERT_TRUE(wait_for_text(session, R"("state":"ready")"));
  // Written by the reviewer thread and read by this one, hence atomic. It is declared before the
  // thread, as the session is, so that the thread is joined before either of them is destroyed.
  std::atomic<int> answered{0};
  // A jthread, so that a failed round still ends it.
  const std::jthread reviewer([&](const std::stop_token& stop) {
    // Spins without sleeping so that the answer lands as early as it can, possibly ahead of the
    // controller's own reply. An id of 0 means that no proposal is pending.
    while (!stop.stop_requested()) {
      if (const std::uint64_t id = audition_pending_proposal(session.shared()); id != 0) {
        audition_answer_proposal(session.shared(), id, std::nullopt);
        // Counted after the answer call has returned, so a count that reaches the round number
        // means that this round's answer is already in the status.
        ++answered;
      }
    }
  });
  // The order of answer and reply is a race that differs from run to run, so one round would prove
  // little.
  for (int round = 1; round <= 40; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(command(session, ProposeCommand{}), R"({"proposed":true})");
    (void)test_support::eventually([&] { return answered.load() >= round; }, kNet, 0us);
    // Equality checks two things: the wait above did not time out, and the proposal was answered
    // once. A second answer in round 1 would make the count 2.
    ASSERT_EQ(answered.load(), round);
    const std::string status = status_of(session);
    EXPECT_NE(status.find(kHostApplied), std::string::npos) << status;
    // The expectation above does not end the loop, so this stops at the first bad round and does
    // not repeat the same failure up to 40 times.
    if (status.find(kHostApplied) == std::string::npos) break;
  }
}

TEST_F(Session, GuestLinksReplaceTheGuestAndDropTheProposal) {
  auto created = audition_private_source_create(source());
  ASSERT_TRUE(created.has_value()) << created.error().text();
  AuditionSession& session = *created->session;
  ASSERT_TRUE(wait_for_text(session, R"("state":"ready")"));
  EXPECT_FALSE(audition_has_guest(session));
  // No reviewer runs in this test, so the proposal stays pending until the guest link drops it.
  ASSERT_EQ(command(session, ProposeCommand{}), R"({"proposed":true})");
  auto first = audition_issue_guest_link(session, false);
  ASSERT_TRUE(first.has_value()) << first.error().text();
  EXPECT_EQ(audition_pending_proposal(session.shared()), 0U) << "a new guest drops the proposal";
  EXPECT_TRUE(audition_has_guest(session));
  auto second = audition_issue_guest_link(session, true);
  ASSERT_TRUE(second.has_value()) << second.error().text();
  EXPECT_NE(*first, *second);
  // Both links lead to the page the owner uses. Up to the '#' they are equal, and the difference
  // lies in the token after it.
  EXPECT_EQ(second->substr(0, second->find('#')), session.page_url().substr(0, session.page_url().find('#')));
  // Issuing the second link revokes the first: its token is now refused with 403, while the newer
  // one gets 200.
  EXPECT_EQ(guest_status(session, *first), "403");
  EXPECT_EQ(guest_status(session, *second), "200");
  // The link with DAW MIDI queued a capture the controller ran for nobody.
  EXPECT_TRUE(wait_for_text(session, "Capturing the last 32 beats. Keep the phrase when ready."));
  EXPECT_TRUE(wait_for_text(session, R"("capturing":true)"));

  audition_source_retired(session);
  // The commands below depend on the controller having seen the retirement, so the test waits for
  // the status to show it before sending them.
  EXPECT_TRUE(wait_for_text(session, R"("source_attached":false)"));
  EXPECT_NE(status_of(session).find(kSourceRetiredDetail), std::string::npos);
  EXPECT_EQ(command(session, CaptureCommand{true}), "refused: The original DAW source was replaced; capture unavailable");
  EXPECT_EQ(command(session, PlaybackCommand{"follow"}), "refused: The original DAW source was replaced; Follow DAW unavailable");
  // "refused: " is nine characters long. Looping needs no DAW source, so this refusal has another
  // cause than the two above, and its wording is left open.
  EXPECT_EQ(command(session, PlaybackCommand{"loop"}).substr(0, 9), "refused: ") << "no phrase was captured";
}

// The private copy's PCM through the media routes: the cursor first (and the stream position for
// /media-audio), then whole stereo frames of 16-bit samples.
TEST_F(Session, MediaRoutesCarryThePrivateCopysAudio) {
  auto created = audition_private_source_create(source());
  ASSERT_TRUE(created.has_value()) << created.error().text();
  AuditionSession& session = *created->session;
  ASSERT_TRUE(wait_for_text(session, R"("state":"ready")"));
  ASSERT_EQ(command(session, TestPhraseCommand{}), R"({"mode":"loop","test_phrase":true})");
  const std::string& address = session.server_address();
  const std::uint16_t port = testing::port_of(address);
  const std::string owner = session.page_url().substr(session.page_url().find('#') + 1);
  // Written out by hand because this request is a POST with a body. Content-Length must match that
  // body: {"enabled":true} is 16 bytes, so a change to the JSON needs a new number here.
  const std::string listen = "POST /listen HTTP/1.1\r\nHost: " + address + "\r\nOrigin: http://" + address +
                             "\r\nAuthorization: Bearer " + owner + "\r\nContent-Length: 16\r\n\r\n{\"enabled\":true}";
  ASSERT_NE(testing::http_exchange(port, listen).find(R"({"listening":true})"), std::string::npos);
  auto body_of = [](const std::string& answer) { return answer.substr(answer.find("\r\n\r\n") + 4); };
  for (const std::string route : {"/audio?after=0", "/media-audio?after=+0"}) {
    SCOPED_TRACE(route);
    // The cursor takes 8 bytes. The stream position on /media-audio takes 8 more, so its samples
    // begin at byte 16.
    const std::size_t prefix = route.starts_with("/media") ? 16 : 8;
    std::string body;
    std::string status;
    (void)test_support::eventually(
        [&] {
          const std::string answer = testing::http_exchange(port, testing::http_get(address, route, owner));
          status = testing::status_code_of(answer);
          if (status == "200") body = body_of(answer);
          // 204 is the one status that keeps the polling going. A refusal such as 403 ends it at
          // once and fails the assertion below without using up the 20 seconds.
          return status != "204";
        },
        kNet, 20ms);
    ASSERT_EQ(status, "200") << "nothing but 204 (no audio yet) before the audio";
    ASSERT_GT(body.size(), prefix);
    // A packet is 960 frames of two channels with two bytes per sample, so 960 × 4 = 3,840 bytes.
    EXPECT_EQ((body.size() - prefix) % (960 * 4), 0U) << "whole 960-frame packets";
    std::uint64_t cursor = 0;
    // The cursor is little-endian, so the loop starts at byte 7, the highest. With bytes 01 02 and
    // then six zeros, it reaches 2 at byte 1 and 2 × 256 + 1 = 513 at byte 0.
    for (int byte = 7; byte >= 0; --byte) cursor = cursor << 8 | static_cast<std::uint8_t>(body[static_cast<std::size_t>(byte)]);
    EXPECT_GT(cursor, 0U);
    int loudest = 0;
    for (std::size_t at = prefix; at + 1 < body.size(); at += 2) {
      // The low byte comes first. Both go through uint8_t because a plain char may be negative and
      // would spread its sign over the upper bits. Bytes 18 FC give 0xFC18, which is -1000 as a
      // 16-bit sample and counts as 1000 below.
      const auto sample = static_cast<std::int16_t>(static_cast<std::uint8_t>(body[at]) | static_cast<std::uint8_t>(body[at + 1]) << 8);
      loudest = std::max(loudest, std::abs(int{sample}));
    }
    EXPECT_GT(loudest, 1000) << "the test phrase sounds";
  }
}

TEST_F(Session, AFullQueueFailsTheGuestLinkButItsTokenWorks) {
  // A private copy that cannot load: the controller ends at once and nothing drains the queue.
  auto created = audition_private_source_create(source("/nonexistent/copy.clap"));
  // The bounds accept this path because it is absolute, so creation succeeds. The load fails
  // later, in the controller, and shows up as the "failed" state.
  ASSERT_TRUE(created.has_value()) << created.error().text();
  AuditionSession& session = *created->session;
  ASSERT_TRUE(wait_for_text(session, R"("state":"failed")"));
  EXPECT_FALSE(audition_is_alive(session));
  // These eight requests fill the queue. They are accepted although the controller has ended, and
  // they stay there, which leaves no room for the capture that a link with DAW MIDI queues.
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(session.commands().try_push(
        AuditionCommandRequest{audition_reply_channel().sender, "", ListCommand{}, Clock::now(), true}));
  }
  auto link = audition_issue_guest_link(session, true);
  ASSERT_FALSE(link.has_value());
  EXPECT_EQ(link.error().kind, AuditionSetupError::Kind::guest_queue_full);
  EXPECT_EQ(link.error().text(), kGuestQueueFull);
  std::string token;
  {
    // The failed call returned no link, so the token is read from the shared state under its lock.
    // The inner block releases the lock before the HTTP request, which has the server check that
    // same token.
    const std::scoped_lock hold(session.shared().guest_token_lock);
    token = session.shared().guest_token;
  }
  EXPECT_EQ(token.size(), 64U);
  EXPECT_EQ(guest_status(session, "#" + token), "200") << "the new token already works";
}

}  // namespace
}  // namespace brindlex::plugin_host::audition
