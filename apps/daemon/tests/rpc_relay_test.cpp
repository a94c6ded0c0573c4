/*
 * Runs preset and audition relay sessions on threads of their own and plays the browsers and
 * providers at the other end of their connections. A provider's hello enters it in its service's
 * registry; a browser's request becomes a job for the provider of its instance, and the browser
 * gets either the provider's answer or a reply made by the relay. The sessions of a test share the
 * fixture's registries, stop signal and timings. A provider must be registered before a browser
 * asks for it, and tests of the queue also wait until the first job has reached the provider.
 */
#include "brindlex/daemon/relay/rpc_relay.hpp"
#include "brindlex/test_support/eventually.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <map>
#include <random>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "memory_connection.hpp"

namespace brindlex::daemon {

// GoogleTest finds this printer by argument-dependent lookup, which does not look into the unnamed
// namespace below, so it stands outside. The `logged` flag is not printed: two outcomes that
// differ only in it look the same in a failure message.
void PrintTo(const RelayOutcome& outcome, std::ostream* out) {
  *out << (outcome.normal ? "clean" : "fault: " + outcome.error);
}

namespace {

using testing::Peer;
using namespace std::chrono_literals;
namespace bridge = plugin_bridge;

const std::string kCorrelation = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
const std::string kTicket(64, 'c');

// Thirty zeros and the low byte of the index as two lower-case hex digits, 32 characters in all:
// 40 is 0x28 and ends in "28". Indexes that differ by 256 give the same id.
std::string instance(int index) {
  static const char* kHex = "0123456789abcdef";
  std::string id(30, '0');
  id += kHex[(index >> 4) & 15];
  id += kHex[index & 15];
  return id;
}

std::string hello(const std::string& id, int version = 1) {
  return R"({"version":)" + std::to_string(version) + R"(,"instance_id":")" + id + R"("})";
}

// The key order matters. The relay parses a request and writes it anew for the provider, and tests
// compare what arrives with this string character by character, so it must stay in the relay's
// written order, with the correlation first when there is one.
std::string list_request(std::uint32_t request_id, const std::string& id, bool correlated = false) {
  return std::string("{") + (correlated ? R"("correlation":")" + kCorrelation + R"(",)" : "") + R"("request_id":)" +
         std::to_string(request_id) + R"(,"instance_id":")" + id + R"(","operation":{"kind":"list","offset":0}})";
}

std::string page(std::uint32_t request_id) {
  return R"({"request_id":)" + std::to_string(request_id) + R"(,"available":true,"items":[],"total":0,"offset":0})";
}

// What the browser receives after a provider has sent page(): the relay writes the answer anew and
// spells out the absent `error` and `last_applied` as null.
std::string page_written(std::uint32_t request_id) {
  return R"({"request_id":)" + std::to_string(request_id) +
         R"(,"available":true,"error":null,"items":[],"total":0,"offset":0,"last_applied":null})";
}

std::string progress(std::uint32_t request_id, std::string_view phase, const std::string& correlation = kCorrelation) {
  return R"({"request_id":)" + std::to_string(request_id) + R"(,"correlation":")" + correlation + R"(","phase":")" +
         std::string(phase) + R"("})";
}

// A reply made by the relay itself. `available` tells the cases apart as well as the text does: it
// is true when the provider is merely busy, and false when there is none or the operation was not
// confirmed.
std::string relay_reply(std::uint32_t request_id, bool available, std::string_view error) {
  return R"({"request_id":)" + std::to_string(request_id) + R"(,"available":)" + (available ? "true" : "false") +
         R"(,"error":")" + std::string(error) + R"(","items":[],"total":0,"offset":0,"last_applied":null})";
}

const std::string_view kNoProvider = "This host has not registered a managed preset service. Use its native browser.";
const std::string_view kBusy = "Preset provider is busy; no operation queued.";
const std::string_view kNotConfirmed =
    "Preset operation was not confirmed. Check the plugin before trying again; it will not be replayed.";

std::string audition_request(std::uint32_t request_id, const std::string& id) {
  return R"({"request_id":)" + std::to_string(request_id) + R"(,"instance_id":")" + id + R"(","ticket":")" + kTicket +
         R"(","operation":{"kind":"status"}})";
}

std::string audition_unavailable(std::uint32_t request_id, std::string_view error) {
  return R"({"request_id":)" + std::to_string(request_id) + R"(,"state":"unavailable","error":")" + std::string(error) +
         R"(","invitation":null})";
}

// Short limits whose relations matter more than their sizes. A job must be picked up within 400
// ms, before the 600 ms in which an uncorrelated one must be answered, so a provider can be late
// for the queued job and still in time for its own. A correlated answer is due at 1400 ms, ahead
// of the browser's 1500 ms.
RelayTimings fast_timings() {
  RelayTimings timings;
  timings.hello = 300ms;
  timings.next_request = 3000ms;
  timings.preset_pickup = 400ms;
  timings.audition_pickup = 600ms;
  timings.preset_outcome_correlated = 1500ms;
  timings.outcome = 600ms;
  timings.preset_answer_correlated = 1400ms;
  timings.preset_answer = 600ms;
  timings.reply_poll = 10ms;
  return timings;
}

// One relay session and the test's end of its connection. The destructor would suppress the
// implicit moves, so they are declared; returning sessions and keeping them in vectors needs them.
// `outcome` is declared after `peer` and so destroyed before it: the future of std::async waits
// for its thread, which thus ends while the peer still exists.
struct Session {
  Session() = default;
  Session(Session&&) = default;
  Session& operator=(Session&&) = default;
  // A session still running at the end of a test is closed by its peer, so that it ends by itself.
  ~Session() {
    // Without the close, the future's destructor could wait until some deadline ended the session.
    // A session that was moved from, or whose outcome was already taken, has no valid future and
    // is passed over.
    if (outcome.valid() && running()) peer.close();
  }

  Peer peer;
  std::future<RelayOutcome> outcome;

  // A future gives its value once, so the outcome is kept in `ended` and later calls return it
  // again. Running out of time gives a fault of its own that is not kept, so a later call may wait
  // anew.
  RelayOutcome result(std::chrono::milliseconds within = 5000ms) {
    if (!ended) {
      if (outcome.wait_for(within) != std::future_status::ready) return RelayOutcome::fault("session still running");
      ended = outcome.get();
    }
    return *ended;
  }
  // `ended` is looked at first because the future is no longer valid once its value has been
  // taken, and waiting on it then would be undefined. The session must have been started.
  bool running() { return !ended && outcome.wait_for(0ms) != std::future_status::ready; }
  std::optional<RelayOutcome> ended;
};

// Sessions use the fixture's members from their own threads, so keep them as locals of the test
// body: they are then destroyed, and their threads finished, before the registries and timings go.
class Relay : public ::testing::Test {
 protected:
  ~Relay() override { stop->request_stop(); }

  // One relay function serves both sides, and `provider` chooses which. The connection is taken
  // from the peer while the lambda is made, before the session is moved to the caller. The async
  // policy is needed: a deferred call would not run until someone asked for its value.
  Session preset(bool provider) {
    Session session;
    session.outcome = std::async(std::launch::async, [this, connection = session.peer.connection(), provider]() mutable {
      return relay_preset_rpc(presets, std::move(connection), provider, *stop, timings);
    });
    return session;
  }
  Session audition(bool provider) {
    Session session;
    session.outcome = std::async(std::launch::async, [this, connection = session.peer.connection(), provider]() mutable {
      return relay_audition_rpc(auditions, std::move(connection), provider, *stop, timings);
    });
    return session;
  }

  // A hello is handled on the session's thread, so registration comes some time after the send.
  // This polls every 5 ms for exactly `count`; use a number at which the registry comes to rest,
  // since one it only passes through may be missed.
  template <class Registry>
  static bool wait_for_providers(Registry& registry, std::size_t count) {
    return test_support::eventually([&] { return registry.provider_count() == count; }, test_support::kEventuallyLimit, 5ms);
  }

  // Returns once the hello is sent, not once it is admitted. Call wait_for_providers() before a
  // browser asks, or the browser may be told that there is no provider.
  Session preset_provider(const std::string& id) {
    Session session = preset(true);
    session.peer.send(hello(id));
    return session;
  }

  PresetRegistry presets;
  AuditionRegistry auditions;
  std::shared_ptr<net::StopSignal> stop = net::StopSignal::make().value();
  // Session threads read this as they start, so a test changes it before it starts its first
  // session.
  RelayTimings timings = fast_timings();
};

// ---- registration and admission ----

TEST_F(Relay, ProviderHellosThatAreRefusedOnBothServices) {
  struct Case {
    std::string hello;  // empty: the provider closes first; "binary": a binary message
    std::string expected;
  };
  // The identity cases vary one thing each: upper case at the right length, then one character too
  // few and one too many. The last hello is one byte over 8192. Column 50 in the missing-field
  // message is the closing brace: 16 characters up to the id, 32 of id, its quote and the brace.
  const Case cases[] = {
      {hello(instance(1), 2), "unsupported preset service version"},
      {hello(std::string(32, 'A')), "invalid preset instance identity"},
      {hello(std::string(31, 'a')), "invalid preset instance identity"},
      {hello(std::string(33, 'a')), "invalid preset instance identity"},
      {R"({"version":1,"instance_id":")" + instance(1) + R"(","x":1})",
       "unknown field `x`, expected `version` or `instance_id` at line 1 column 66"},
      {R"({"instance_id":")" + instance(1) + R"("})", "missing field `version` at line 1 column 50"},
      {"", "missing preset provider hello"},
      {"binary", "preset service accepts bounded JSON metadata only"},
      {std::string(8193, ' '), "preset service accepts bounded JSON metadata only"},
  };
  // The audition service refuses a hello in the same words, "preset" included, so both services
  // share one table.
  for (const bool on_audition : {false, true}) {
    for (const auto& test : cases) {
      Session session = on_audition ? audition(true) : preset(true);
      if (test.hello.empty()) {
        session.peer.close();
      } else if (test.hello == "binary") {
        session.peer.send_binary();
      } else {
        session.peer.send(test.hello);
      }
      EXPECT_EQ(session.result(), RelayOutcome::fault(test.expected)) << test.hello.substr(0, 80) << on_audition;
      // Only the oversized hello closes with too_big. The binary message has the same error text
      // but counts as a protocol fault.
      EXPECT_EQ(session.peer.close_code(),
                test.hello.size() > 8192 ? relay_close::too_big : relay_close::protocol_fault);
      EXPECT_TRUE(session.peer.sent_nothing());
    }
  }
  EXPECT_EQ(presets.provider_count() + auditions.provider_count(), 0u);
}

TEST_F(Relay, ASilentProviderIsDroppedAfterTheHelloDeadlineThoughItsPingsAreAnswered) {
  Session session = preset(true);
  const auto started = RelayClock::now();
  // The five rounds sleep 200 ms in all, so the pings fall within the 300 ms given for the hello.
  // Answering them does not stand in for a hello, and the session still ends by timeout.
  for (int i = 0; i < 5; ++i) {
    session.peer.ping("p" + std::to_string(i));
    auto pong = session.peer.next();
    ASSERT_TRUE(pong.has_value());
    EXPECT_EQ(pong->kind, RelayMessage::Kind::pong);
    EXPECT_EQ(pong->payload, "p" + std::to_string(i));
    std::this_thread::sleep_for(40ms);
  }
  EXPECT_EQ(session.result(), RelayOutcome::fault("preset service timed out"));
  const auto elapsed = RelayClock::now() - started;
  EXPECT_GE(elapsed, timings.hello);
  EXPECT_LT(elapsed, timings.hello + 400ms);
}

// The limit and the duplicate rule refuse with the same text, so the test arranges the registry to
// meet them one at a time: first a new instance when 32 are registered, then a known instance when
// there is room.
TEST_F(Relay, ThirtyTwoProvidersAServiceAndOneAnInstance) {
  std::vector<Session> providers;
  for (int i = 0; i < 32; ++i) providers.push_back(preset_provider(instance(i)));
  ASSERT_TRUE(wait_for_providers(presets, 32));
  Session excess = preset_provider(instance(40));
  EXPECT_EQ(excess.result(), RelayOutcome::fault("duplicate or excess preset provider"));
  // The audition service keeps its own registry.
  Session other_service = audition(true);
  other_service.peer.send(hello(instance(40)));
  ASSERT_TRUE(wait_for_providers(auditions, 1));

  providers[0].peer.close();
  EXPECT_EQ(providers[0].result(), RelayOutcome::clean());
  EXPECT_EQ(providers[0].peer.close_code(), relay_close::normal);
  // With 31 registered there is a free place, so the refusal of instance 1 below can only come
  // from its being registered already. Without this wait the limit might be what refuses it.
  ASSERT_TRUE(wait_for_providers(presets, 31));
  Session duplicate = preset_provider(instance(1));
  EXPECT_EQ(duplicate.result(), RelayOutcome::fault("duplicate or excess preset provider"));
  Session replacement = preset_provider(instance(0));
  ASSERT_TRUE(wait_for_providers(presets, 32));
  EXPECT_TRUE(replacement.running());
}

TEST_F(Relay, FourBrowserSessionsAServiceTheFifthIsRefused) {
  std::vector<Session> browsers;
  // A browser session is counted on its own thread, after it has started. The wait below lets all
  // four be counted first; otherwise the fifth could take a place and one of these be refused.
  for (int i = 0; i < 4; ++i) browsers.push_back(preset(false));
  (void)test_support::eventually([&] { return presets.browser_sessions.load() == 4; }, test_support::kEventuallyLimit, 5ms);
  Session fifth = preset(false);
  EXPECT_EQ(fifth.result(), RelayOutcome::fault("preset browser service is busy"));
  Session other_service = audition(false);
  other_service.peer.send(audition_request(1, instance(1)));
  EXPECT_EQ(other_service.peer.next_text(), audition_unavailable(1, "This host has not registered participant audition support."));
  browsers[0].peer.close();
  EXPECT_EQ(browsers[0].result(), RelayOutcome::clean());
  // The first session's result has been seen, so its place is free again. A reply to a request,
  // even one saying that there is no provider, shows that this session was admitted.
  Session admitted = preset(false);
  admitted.peer.send(list_request(2, instance(1)));
  EXPECT_EQ(admitted.peer.next_text(), relay_reply(2, false, kNoProvider));
}

// ---- the preset relay ----

TEST_F(Relay, PresetRequestAnsweredWithItsProgressInOrder) {
  Session provider = preset_provider(instance(1));
  ASSERT_TRUE(wait_for_providers(presets, 1));
  Session browser = preset(false);
  // No provider for this instance: the relay answers, and the session goes on.
  browser.peer.send(list_request(6, instance(2)));
  EXPECT_EQ(browser.peer.next_text(), relay_reply(6, false, kNoProvider));

  // The keys are deliberately out of order, in the operation too, to show that the relay does not
  // pass the browser's text on but writes the request anew in its own order.
  browser.peer.send(R"({"operation":{"offset":40,"kind":"list"},"instance_id":")" + instance(1) +
                    R"(","request_id":7,"correlation":")" + kCorrelation + R"("})");
  // The provider receives the request in its written form.
  EXPECT_EQ(provider.peer.next_text(), R"({"correlation":")" + kCorrelation + R"(","request_id":7,"instance_id":")" +
                                           instance(1) + R"(","operation":{"kind":"list","offset":40}})");
  provider.peer.send(progress(7, "accepted"));
  provider.peer.send(progress(7, "applying"));
  // A provider may answer with an array in place of an object. From the third element on, the
  // values are request id, available, error, items, total, offset and last applied; each item is
  // likewise an array of id and name. The browser receives the form with keys.
  provider.peer.send(R"([null,null,7,true,null,[["9999999999999999999999999999999999999999999999999999999999999999","Init"]],1,0,null])");
  EXPECT_EQ(browser.peer.next_text(), progress(7, "accepted"));
  EXPECT_EQ(browser.peer.next_text(), progress(7, "applying"));
  EXPECT_EQ(browser.peer.next_text(),
            R"({"request_id":7,"available":true,"error":null,"items":[{"id":"9999999999999999999999999999999999999999999999999999999999999999","name":"Init"}],"total":1,"offset":0,"last_applied":null})");
  browser.peer.close();
  EXPECT_EQ(browser.result(), RelayOutcome::clean());
  // A browser that leaves ends only its own session; the provider stays registered for others.
  EXPECT_TRUE(provider.running());
}

// The steps are ordered by what the provider has seen. Request 1 must have reached it before
// request 2 is sent, so that one is in progress and the other fills the queue. Only then is the
// third sure to find no room.
TEST_F(Relay, OneInProgressOneQueuedTheThirdIsBusy) {
  Session provider = preset_provider(instance(1));
  ASSERT_TRUE(wait_for_providers(presets, 1));
  Session first = preset(false);
  Session second = preset(false);
  Session third = preset(false);
  first.peer.send(list_request(1, instance(1)));
  ASSERT_EQ(provider.peer.next_text(), list_request(1, instance(1)));
  second.peer.send(list_request(2, instance(1)));
  // Each job wakes the provider's session once, so a second wake-up shows that the second job has
  // been queued without its having been sent.
  ASSERT_TRUE(provider.peer.wait_for_wakes(2)) << "the second job is queued";
  third.peer.send(list_request(3, instance(1)));
  EXPECT_EQ(third.peer.next_text(), relay_reply(3, true, kBusy));
  provider.peer.send(page(1));
  EXPECT_EQ(first.peer.next_text(), page_written(1));
  EXPECT_EQ(provider.peer.next_text(), list_request(2, instance(1)));
  provider.peer.send(page(2));
  EXPECT_EQ(second.peer.next_text(), page_written(2));
}

// The provider's reads end only by a message or a wake-up here: a job that waited for the next poll
// would not arrive within the test's time.
TEST_F(Relay, AJobReachesAnIdleProviderAtOnceOnBothServices) {
  for (const bool on_audition : {false, true}) {
    Session provider = on_audition ? audition(true) : preset(true);
    // Set before the hello, so that the session's wait for its first job is already one without
    // polling.
    provider.peer.read_without_poll();
    provider.peer.send(hello(instance(1)));
    ASSERT_TRUE(on_audition ? wait_for_providers(auditions, 1) : wait_for_providers(presets, 1));
    Session browser = on_audition ? audition(false) : preset(false);
    const std::string request = on_audition ? audition_request(1, instance(1)) : list_request(1, instance(1));
    browser.peer.send(request);
    EXPECT_EQ(provider.peer.next_text(), request) << on_audition;
    provider.peer.send(on_audition ? std::string(R"({"request_id":1,"state":"playing"})") : page(1));
    EXPECT_EQ(browser.peer.next_text(), on_audition ? std::string(R"({"request_id":1,"state":"playing","error":null,"invitation":null})")
                                                    : page_written(1))
        << on_audition;
    browser.peer.close();
    EXPECT_EQ(browser.result(), RelayOutcome::clean());
    provider.peer.close();
    EXPECT_EQ(provider.result(), RelayOutcome::clean());
  }
}

// Each fault of a provider during a job: what ends its session, and the browser's not-confirmed reply.
TEST_F(Relay, ProviderFaultsDuringAJobEndItAndTheBrowserIsToldNotConfirmed) {
  struct Case {
    const char* name;
    bool correlated;
    std::vector<std::string> answers;  // what the provider sends; empty: silence
    std::string ends_with;
  };
  // The request always has id 5, so 4 and 6 are ids of other requests. Progress is refused unless
  // the request carried a correlation and the progress repeats it along with the id, and the phase
  // is a known one.
  const Case cases[] = {
      {"silent", false, {}, "preset service timed out"},
      {"silent with correlation", true, {}, "preset service timed out"},
      {"another correlation", true, {progress(5, "applying", "00000000-0000-0000-0000-000000000000")},
       "preset progress correlation mismatch"},
      {"progress without correlation", false, {progress(5, "applying")}, "preset progress correlation mismatch"},
      {"unknown phase", true, {progress(5, "done")}, "preset progress correlation mismatch"},
      {"progress of another request", true, {progress(4, "applying")}, "preset progress correlation mismatch"},
      {"bad progress", true, {R"({"request_id":5,"phase":1})"}, "invalid preset progress"},
      {"bad result", false, {R"({"request_id":5,"status":1})"}, "invalid preset result"},
      {"out of bounds", false, {R"({"request_id":5,"available":true,"items":[],"total":129,"offset":0})"},
       "invalid preset response bounds"},
      {"another request id", false, {page(6)}, "preset response correlation mismatch"},
      {"not JSON", false, {"{"}, "EOF while parsing an object at line 1 column 1"},
      {"closed", false, {"close"}, "preset provider disconnected"},
  };
  for (const auto& test : cases) {
    Session provider = preset_provider(instance(1));
    ASSERT_TRUE(wait_for_providers(presets, 1)) << test.name;
    Session browser = preset(false);
    browser.peer.send(list_request(5, instance(1), test.correlated));
    // The job must have reached the provider before any answer is sent. A message from a provider
    // without a job ends its session too, but as unsolicited, and the expected texts would not
    // match.
    ASSERT_FALSE(provider.peer.next_text().empty()) << test.name;
    for (const auto& answer : test.answers) {
      if (answer == "close") {
        provider.peer.close();
      } else {
        provider.peer.send(answer);
      }
    }
    // The silent cases take the real answer limits, 600 ms and 1400 ms with a correlation, well
    // within the five seconds that result() waits.
    EXPECT_EQ(provider.result(), RelayOutcome::fault(test.ends_with)) << test.name;
    // The request had already been handed over and may have taken effect, so the browser is not
    // told that there is no provider. Its session survives the provider's fault.
    EXPECT_EQ(browser.peer.next_text(), relay_reply(5, false, kNotConfirmed)) << test.name;
    // The registry has let the provider go by the time its session's result is known, which lets
    // the next case register the same instance.
    EXPECT_EQ(presets.provider_count(), 0u) << test.name;
    browser.peer.close();
    EXPECT_EQ(browser.result(), RelayOutcome::clean());
  }
}

TEST_F(Relay, AnUnsolicitedProviderMessageEndsItsSession) {
  Session provider = preset_provider(instance(1));
  ASSERT_TRUE(wait_for_providers(presets, 1));
  // The page is well formed; it is a fault only because no job is in progress.
  provider.peer.send(page(1));
  EXPECT_EQ(provider.result(), RelayOutcome::fault("unsolicited preset provider message"));
  EXPECT_EQ(provider.peer.close_code(), relay_close::protocol_fault);
  EXPECT_EQ(presets.provider_count(), 0u);
}

TEST_F(Relay, BrowserFaultsCloseTheConnectionWithoutAReply) {
  struct Case {
    std::string sent;
    std::string expected;
    std::uint16_t code;
  };
  // A request that cannot be read or breaks the bounds ends the session without a reply, unlike a
  // valid request for an instance without a provider, which is answered and leaves the session
  // open.
  const Case cases[] = {
      {"[", "EOF while parsing a list at line 1 column 1", relay_close::protocol_fault},
      {R"({"request_id":1,"instance_id":")" + instance(1) + R"(","operation":{"kind":"save","name":" "}})",
       "invalid or out-of-bounds preset operation", relay_close::protocol_fault},
      {list_request(1, "x"), "invalid preset instance identity", relay_close::protocol_fault},
      {std::string(8193, ' '), "preset service accepts bounded JSON metadata only", relay_close::too_big},
      {"too big", "preset service accepts bounded JSON metadata only", relay_close::too_big},
      {"binary", "preset service accepts bounded JSON metadata only", relay_close::protocol_fault},
  };
  for (const auto& test : cases) {
    Session browser = preset(false);
    if (test.sent == "too big") {
      // Here the connection itself reports the oversized message on reading. The outcome carries
      // the relay's own text, not the one given here, and the close code is that of an oversized
      // message which the relay measured.
      browser.peer.fail(RelayIoError{RelayIoError::Kind::too_big, "WebSocket message of 9000 bytes exceeds the limit"});
    } else if (test.sent == "binary") {
      browser.peer.send_binary();
    } else {
      browser.peer.send(test.sent);
    }
    EXPECT_EQ(browser.result(), RelayOutcome::fault(test.expected)) << test.sent.substr(0, 60);
    EXPECT_EQ(browser.peer.close_code(), test.code) << test.sent.substr(0, 60);
    EXPECT_TRUE(browser.peer.sent_nothing());
  }
  // Each faulty session must give its place back. Six cases run against a limit of four, so places
  // that were kept would have the later ones refused as busy.
  EXPECT_EQ(presets.browser_sessions.load(), 0u);
}

TEST_F(Relay, ABrowserWithoutARequestIsDroppedAfterItsDeadline) {
  // Set before the session starts, since its thread reads the timings then.
  timings.next_request = 200ms;
  Session browser = preset(false);
  EXPECT_EQ(browser.result(), RelayOutcome::fault("preset service timed out"));
}

// ---- the mends ----

TEST_F(Relay, AnAnswerThatGrowsPastTheLimitWhenWrittenIsNotConfirmed) {
  Session provider = preset_provider(instance(1));
  ASSERT_TRUE(wait_for_providers(presets, 1));
  Session browser = preset(false);
  browser.peer.send(list_request(5, instance(1)));
  ASSERT_FALSE(provider.peer.next_text().empty());
  // Ten entries in array form with full metadata: within the limit and the bounds as sent, beyond
  // the limit once the keys are written out.
  std::string items;
  // Each entry takes 777 bytes: 64 of id, 96 of name, 407 of tags, twice 96 of other text and 18
  // of punctuation. Ten with their commas make 7779, and the 36 bytes around them bring the answer
  // to 7815, only 377 below 8192. The keys of ten entries take more than that.
  for (int i = 0; i < 10; ++i) {
    std::string tags;
    // Tags differ in their last letter and ids in their last digit, so no two in the answer are
    // equal.
    for (int t = 0; t < 8; ++t) tags += std::string(t ? "," : "") + "\"" + std::string(47, 'a') + char('a' + t) + "\"";
    items += std::string(i ? "," : "") + R"([")" + std::string(63, 'a') + char('0' + i) + R"(",")" + std::string(96, 'n') +
             R"(",[[)" + tags + R"(],")" + std::string(96, 'c') + R"(",")" + std::string(96, 'f') + R"("]])";
  }
  const std::string answer = R"([null,null,5,true,null,[)" + items + R"(],10,0,null])";
  // These two checks guard the test itself: the answer as sent is within the size and the bounds,
  // so the refusal below can only come from its written form.
  ASSERT_LE(answer.size(), bridge::kPresetRpcMaxBytes);
  ASSERT_TRUE(bridge::preset_response_validate_bounds(*bridge::preset_response_from_value(*bridge::provider_message_from_json(answer))));
  provider.peer.send(answer);
  EXPECT_EQ(browser.peer.next_text(), relay_reply(5, false, kNotConfirmed));
  EXPECT_EQ(provider.result(), RelayOutcome::fault("invalid preset response bounds"));
  EXPECT_TRUE(browser.running());
}

TEST_F(Relay, ProgressNeverTakesTheSlotOfTheFinalResponse) {
  Session provider = preset_provider(instance(1));
  ASSERT_TRUE(wait_for_providers(presets, 1));
  Session browser = preset(false);
  browser.peer.send(list_request(5, instance(1), true));
  ASSERT_FALSE(provider.peer.next_text().empty());
  // The browser reads nothing for a while: the relay's first send waits, the reply queue fills.
  browser.peer.hold_sends(true);
  // Twice what the queue keeps, so some must be dropped. The page then arrives at a queue already
  // full of progress, and would be lost if progress could take the last place.
  for (int i = 0; i < 30; ++i) provider.peer.send(progress(5, "applying"));
  provider.peer.send(page(5));
  // Gives the provider's session time to read everything while the browser's side is still held.
  // Released earlier, the browser could empty the queue meanwhile and more progress would get
  // through.
  std::this_thread::sleep_for(300ms);
  browser.peer.hold_sends(false);
  int progress_count = 0;
  std::string last;
  while ((last = browser.peer.next_text(1000ms)) == progress(5, "applying")) ++progress_count;
  EXPECT_EQ(last, page_written(5));
  // Fifteen in the queue, and one more when the relay had taken the first into its waiting send
  // before the others came; the rest were dropped.
  EXPECT_GE(progress_count, 15);
  EXPECT_LE(progress_count, 16);
  EXPECT_TRUE(provider.running());
}

TEST_F(Relay, AJobPastItsPickupDeadlineIsNeverSent) {
  // The clock moves only when the test moves it, so the deadlines are met or missed exactly. It
  // has to be in the timings before the first session starts.
  auto clock = std::make_shared<base::ManualClock>();
  timings.clock = clock;
  Session provider = preset_provider(instance(1));
  ASSERT_TRUE(wait_for_providers(presets, 1));
  Session first = preset(false);
  Session second = preset(false);
  first.peer.send(list_request(1, instance(1)));
  ASSERT_EQ(provider.peer.next_text(), list_request(1, instance(1)));
  second.peer.send(list_request(2, instance(1)));
  ASSERT_TRUE(provider.peer.wait_for_wakes(2)) << "the second job is queued";
  // The provider answers in time for its own job, but after the queued one's pickup deadline.
  clock->advance(timings.preset_pickup + 50ms);
  // At 450 ms the queued job is past its 400 ms for pickup, while the first is still within its
  // 600 ms for an answer. The same step of the clock thus expires one job and leaves the other
  // good.
  provider.peer.send(page(1));
  EXPECT_EQ(first.peer.next_text(), page_written(1));
  EXPECT_EQ(second.peer.next_text(), relay_reply(2, false, kNotConfirmed));
  // The expired job must not reach the provider after its browser was told that it was not
  // confirmed; a late send could carry out an operation the user has since tried again.
  EXPECT_EQ(provider.peer.next_text(300ms), "");
  EXPECT_TRUE(provider.running());
}

TEST_F(Relay, AQueuedJobIsAnsweredAtOnceWhenItsProviderGoes) {
  Session provider = preset_provider(instance(1));
  ASSERT_TRUE(wait_for_providers(presets, 1));
  Session first = preset(false);
  Session second = preset(false);
  // Both requests carry a correlation for the sake of the longer outcome limit, so that a prompt
  // reply cannot be that limit running out.
  first.peer.send(list_request(1, instance(1), true));
  ASSERT_FALSE(provider.peer.next_text().empty());
  second.peer.send(list_request(2, instance(1), true));
  ASSERT_TRUE(provider.peer.wait_for_wakes(2)) << "the second job is queued";
  const auto gone = RelayClock::now();
  provider.peer.close();
  EXPECT_EQ(second.peer.next_text(), relay_reply(2, false, kNotConfirmed));
  EXPECT_EQ(first.peer.next_text(), relay_reply(1, false, kNotConfirmed));
  // Far sooner than the 1.5 s outcome deadline of a correlated request.
  EXPECT_LT(RelayClock::now() - gone, 500ms);
}

// The sessions stand for four kinds of wait: a browser waiting for an answer, a browser without a
// request, a provider with a job, and a provider that has not said hello. A stop ends each without
// a fault, with a close code of its own.
TEST_F(Relay, AStopDuringAWaitEndsSessionsNormallyWithTheShutdownCode) {
  Session provider = preset_provider(instance(1));
  ASSERT_TRUE(wait_for_providers(presets, 1));
  Session browser = preset(false);
  Session idle_browser = preset(false);
  Session waiting_provider = preset(true);  // no hello yet
  browser.peer.send(list_request(5, instance(1), true));
  ASSERT_FALSE(provider.peer.next_text().empty());
  stop->request_stop();
  // The browser with a job in progress still gets its reply before the connection closes, so it
  // learns that the outcome is unknown.
  EXPECT_EQ(browser.peer.next_text(), relay_reply(5, false, kNotConfirmed));
  for (Session* session : {&browser, &idle_browser, &provider, &waiting_provider}) {
    EXPECT_EQ(session->result(), RelayOutcome::clean());
    EXPECT_EQ(session->peer.close_code(), relay_close::shutdown);
  }
}

// A provider is bound to a registration of its instance from the same peer process.
class RegistrationsGate final : public ProviderGate {
 public:
  // Refuses with nullopt, or returns a check that can be asked later whether the same registration
  // still stands. Session threads call this while the test changes the map, hence the mutex.
  std::optional<std::function<bool()>> admit(const std::string& instance_id, const PeerProcess& peer) override {
    std::lock_guard lock(mutex_);
    auto found = registered_.find(instance_id);
    if (found == registered_.end() || found->second != peer) return std::nullopt;
    // The instance and peer are copied, since the references end with this call, and the map is
    // searched each time because the entry may have gone. The check holds a bare pointer to the
    // gate, which must outlive it; the tests create the gate before their sessions and so destroy
    // it after them.
    return [this, instance_id, peer] {
      std::lock_guard still_lock(mutex_);
      auto still = registered_.find(instance_id);
      return still != registered_.end() && still->second == peer;
    };
  }
  // Registering an instance again for another peer replaces the entry, which turns checks given
  // out for the former peer false.
  void registered(const std::string& instance_id, PeerProcess peer) {
    std::lock_guard lock(mutex_);
    registered_[instance_id] = peer;
  }
  void gone(const std::string& instance_id) {
    std::lock_guard lock(mutex_);
    registered_.erase(instance_id);
  }

 private:
  std::mutex mutex_;
  std::map<std::string, PeerProcess> registered_;
};

// Goes through a gated provider's life: refused for the wrong process and for an unregistered
// instance, admitted when both match, and ended when the registration goes.
TEST_F(Relay, AGatedProviderMustMatchALiveRegistrationAndGoesWithIt) {
  auto gate = std::make_shared<RegistrationsGate>();
  presets.set_gate(gate);
  const PeerProcess plugin{1000, 4242};
  gate->registered(instance(1), plugin);

  Session stranger = preset(true);
  // The peer is set before the hello because the hello is what has it compared. This one has the
  // right user but another process, which is enough for a refusal.
  stranger.peer.set_peer(PeerProcess{1000, 999});
  stranger.peer.send(hello(instance(1)));
  EXPECT_EQ(stranger.result(), RelayOutcome::fault("provider is not registered for its instance"));
  Session unregistered = preset(true);
  unregistered.peer.set_peer(plugin);
  unregistered.peer.send(hello(instance(2)));
  EXPECT_EQ(unregistered.result(), RelayOutcome::fault("provider is not registered for its instance"));
  // The same refusal again is counted, not logged, until the provider's state changes.
  for (int repeat = 0; repeat < 3; ++repeat) {
    Session again = preset(true);
    again.peer.set_peer(PeerProcess{1000, 999});
    again.peer.send(hello(instance(1)));
    auto quiet = RelayOutcome::fault("provider is not registered for its instance");
    // The stranger's first refusal was logged, and these three repeat it. The refusal for instance
    // 2 in between does not end the run for instance 1, and the count of three shows up in the
    // next refusal that is logged.
    quiet.logged = false;
    EXPECT_EQ(again.result(), quiet) << repeat;
  }

  Session provider = preset(true);
  provider.peer.set_peer(plugin);
  provider.peer.send(hello(instance(1)));
  ASSERT_TRUE(wait_for_providers(presets, 1));
  // Admitted, the run is over: the next refusal is logged with the count of those left out.
  Session second = preset(true);
  second.peer.set_peer(plugin);
  second.peer.send(hello(instance(1)));
  EXPECT_EQ(second.result(),
            RelayOutcome::fault("duplicate or excess preset provider (3 repeated refusals of this provider not logged)"));
  Session browser = preset(false);
  browser.peer.send(list_request(1, instance(1)));
  EXPECT_EQ(provider.peer.next_text(), list_request(1, instance(1)));
  provider.peer.send(page(1));
  EXPECT_EQ(browser.peer.next_text(), page_written(1));

  // The provider sends nothing and has no job; its idle session must notice by itself that the
  // registration ended.
  gate->gone(instance(1));
  EXPECT_EQ(provider.result(), RelayOutcome::fault("provider's instance registration ended"));
  EXPECT_EQ(presets.provider_count(), 0u);
  browser.peer.send(list_request(2, instance(1)));
  EXPECT_EQ(browser.peer.next_text(), relay_reply(2, false, kNoProvider));
}

// A plugin that registers anew ends its provider's registration while a browser's job may wait in
// the queue: that job was never sent, so its browser is told there is no provider (and may ask
// again) rather than that the operation was not confirmed. The job in progress is still answered.
TEST_F(Relay, AJobWaitingWhenItsProvidersRegistrationEndsIsAnsweredAsWithoutAProvider) {
  // `request` builds the text for ids 1 and 2. `answer` and `relayed` belong to the first, which
  // is in progress when the registration ends, and `without_provider` is the reply to the second,
  // still in the queue.
  struct Case {
    bool audition;
    std::function<std::string(std::uint32_t)> request;
    std::string answer;
    std::string relayed;
    std::string without_provider;
  };
  const Case cases[] = {
      {false, [](std::uint32_t id) { return list_request(id, instance(1), true); }, page(1), page_written(1),
       relay_reply(2, false, kNoProvider)},
      {true, [](std::uint32_t id) { return audition_request(id, instance(1)); }, R"({"state":"ready","request_id":1})",
       R"({"request_id":1,"state":"ready","error":null,"invitation":null})",
       audition_unavailable(2, kAuditionWithoutProvider)},
  };
  timings.clock = std::make_shared<base::ManualClock>();  // no deadline passes on a slow machine
  for (const Case& test : cases) {
    auto gate = std::make_shared<RegistrationsGate>();
    // Each case brings a gate of its own, set before its sessions start, so no registration is
    // carried over from the case before.
    presets.set_gate(gate);
    auditions.set_gate(gate);
    const PeerProcess plugin{1000, 4242};
    gate->registered(instance(1), plugin);
    Session provider = test.audition ? audition(true) : preset(true);
    provider.peer.set_peer(plugin);
    provider.peer.send(hello(instance(1)));
    ASSERT_TRUE(test.audition ? wait_for_providers(auditions, 1) : wait_for_providers(presets, 1));
    Session first = test.audition ? audition(false) : preset(false);
    Session second = test.audition ? audition(false) : preset(false);
    first.peer.send(test.request(1));
    ASSERT_EQ(provider.peer.next_text(), test.request(1)) << test.audition;
    second.peer.send(test.request(2));
    ASSERT_TRUE(provider.peer.wait_for_wakes(2)) << "the second job is queued";

    // The registration ends before the answer is sent, so the provider's session finishes its job
    // with the registration already gone. Sent the other way round, the queued job might be handed
    // over first.
    gate->gone(instance(1));
    provider.peer.send(test.answer);
    EXPECT_EQ(first.peer.next_text(), test.relayed) << test.audition;
    EXPECT_EQ(provider.result(), RelayOutcome::fault("provider's instance registration ended")) << test.audition;
    // When a provider disconnects, a queued job is answered as not confirmed instead. Here the
    // browser may simply ask again.
    EXPECT_EQ(second.peer.next_text(), test.without_provider) << test.audition;
    EXPECT_EQ(provider.peer.next_text(300ms), "") << "the waiting job is never sent";
  }
}

// ---- the audition relay ----

TEST_F(Relay, AuditionRequestsAndTheRelaysOwnReplies) {
  Session provider = audition(true);
  provider.peer.send(hello(instance(1)));
  ASSERT_TRUE(wait_for_providers(auditions, 1));
  Session first = audition(false);
  Session second = audition(false);
  Session third = audition(false);

  first.peer.send(audition_request(1, instance(2)));
  EXPECT_EQ(first.peer.next_text(), audition_unavailable(1, "This host has not registered participant audition support."));
  // A request of 20000 bytes fits the audition service.
  const std::string padded = R"({"request_id":2,"instance_id":")" + instance(1) + R"(","ticket":")" + kTicket +
                             R"(","operation":{"kind":"status","pad":")" + std::string(20000, 'x') + R"("}})";
  // Far beyond the 8192 bytes of the preset service. The provider receives the short form, because
  // the unknown `pad` member is not written out again.
  first.peer.send(padded);
  EXPECT_EQ(provider.peer.next_text(), audition_request(2, instance(1)));
  second.peer.send(audition_request(3, instance(1)));
  ASSERT_TRUE(provider.peer.wait_for_wakes(2)) << "the second job is queued";
  third.peer.send(audition_request(4, instance(1)));
  EXPECT_EQ(third.peer.next_text(), audition_unavailable(4, kAuditionBusy));
  provider.peer.send(R"({"state":"ready","request_id":2})");
  EXPECT_EQ(first.peer.next_text(), R"({"request_id":2,"state":"ready","error":null,"invitation":null})");
  // The queued request reaches the provider, whose answer names another request.
  EXPECT_EQ(provider.peer.next_text(), audition_request(3, instance(1)));
  // The id 9 matches no request. The provider's session ends, and the browser whose request 3 had
  // been delivered is told that it was not confirmed.
  provider.peer.send(R"({"state":"ready","request_id":9})");
  EXPECT_EQ(provider.result(), RelayOutcome::fault("audition response correlation mismatch"));
  EXPECT_EQ(second.peer.next_text(), audition_unavailable(3, kAuditionNotConfirmed));
}

TEST_F(Relay, AnAuditionAnswerIsDueByThePickupDeadlineWhateverTheQueueTook) {
  auto clock = std::make_shared<base::ManualClock>();
  timings.clock = clock;
  Session provider = audition(true);
  provider.peer.send(hello(instance(1)));
  ASSERT_TRUE(wait_for_providers(auditions, 1));
  Session first = audition(false);
  Session second = audition(false);
  first.peer.send(audition_request(1, instance(1)));
  ASSERT_FALSE(provider.peer.next_text().empty());
  // Its 600 ms start here, at 0 on the manual clock. It is picked up at 200 and must be answered
  // by 600; at 650 it is late, whereas a limit counted from pickup would have run to 800.
  second.peer.send(audition_request(2, instance(1)));
  ASSERT_TRUE(provider.peer.wait_for_wakes(2)) << "the second job is queued";
  // The second job waits in the queue for a third of its 600 ms.
  clock->advance(200ms);
  provider.peer.send(R"({"request_id":1,"state":"playing"})");
  EXPECT_EQ(first.peer.next_text(), R"({"request_id":1,"state":"playing","error":null,"invitation":null})");
  ASSERT_EQ(provider.peer.next_text(), audition_request(2, instance(1)));
  // An answer 450 ms after pickup would have fitted a fresh deadline, not this one.
  clock->advance(450ms);
  // The late answer is sent only after the close has been seen. Otherwise the session might read
  // the answer before it looked at the clock.
  ASSERT_TRUE(provider.peer.close_code().has_value()) << "the relay saw the deadline pass";
  provider.peer.send(R"({"request_id":2,"state":"playing"})");
  EXPECT_EQ(provider.result(), RelayOutcome::fault("preset service timed out"));
  EXPECT_EQ(second.peer.next_text(), audition_unavailable(2, kAuditionNotConfirmed));
}

TEST_F(Relay, AuditionProviderFaults) {
  // The four answers fail at different stages: an unknown state, a clock with invalid values, a
  // missing field, and no answer at all. Column 16 is the closing brace of the short object.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"request_id":1,"state":"done"})", "Invalid audition response"},
      {R"({"request_id":1,"state":"ready","clock":{"generation":1,"block":0,"step_q":0,"start_q":0,"end_q":128,"bpm":120,"repeat":true,"age_ms":0}})",
       "Invalid pattern clock"},
      {R"({"request_id":1})", "missing field `state` at line 1 column 16"},
      {"close", "audition provider disconnected"},
  };
  for (const auto& [answer, expected] : cases) {
    Session provider = audition(true);
    provider.peer.send(hello(instance(1)));
    ASSERT_TRUE(wait_for_providers(auditions, 1));
    Session browser = audition(false);
    browser.peer.send(audition_request(1, instance(1)));
    ASSERT_FALSE(provider.peer.next_text().empty());
    if (answer == "close") {
      provider.peer.close();
    } else {
      provider.peer.send(answer);
    }
    EXPECT_EQ(provider.result(), RelayOutcome::fault(expected));
    EXPECT_EQ(browser.peer.next_text(), audition_unavailable(1, kAuditionNotConfirmed));
  }
}

// ---- many peers at once ----

TEST_F(Relay, StressSixteenProvidersSixtyFourBrowsersHoldTheInvariants) {
  // Instances 0 to 15 have providers. Three requests in four go to instance 0 or 1; the rest are
  // spread over 0 to 16, so about one in 68 asks for instance 16, which has none.
  constexpr int kProviders = 16;
  constexpr int kBrowsers = 64;
  const auto started = RelayClock::now();

  // Guards the two maps and the list of faults; the counters are atomic and need no lock.
  std::mutex mutex;
  std::map<std::uint32_t, RelayClock::time_point> sent_at;      // by request id
  // Threads gather their findings here, and the test judges them once, after the threads have
  // ended.
  std::vector<std::string> faults;
  std::map<int, std::vector<RelayClock::time_point>> gone_at;   // provider index: its departures
  std::atomic<std::uint32_t> next_request_id{1};
  std::atomic<int> answered{0};
  std::atomic<int> released_at_once{0};
  // Two seconds at least; on a loaded machine longer, up to eight, until the run has seen both a
  // provider leave with a job and enough answers.
  const auto running = [&] {
    const auto now = RelayClock::now();
    return now < started + 2000ms ||
           (now < started + 8000ms && (released_at_once.load() == 0 || answered.load() <= 10));
  };
  const auto fault = [&](std::string text) {
    std::lock_guard lock(mutex);
    faults.push_back(std::move(text));
  };

  // Declared after everything the threads use, so that on leaving the test they are joined before
  // any of it is destroyed.
  std::vector<std::jthread> threads;
  for (int p = 0; p < kProviders; ++p) {
    threads.emplace_back([&, p] {
      // A fixed seed for each thread repeats its series of choices from run to run, though not the
      // way the threads interleave.
      std::mt19937 random(static_cast<unsigned>(p));
      while (running()) {
        Session provider = preset_provider(instance(p));
        while (running() && provider.running()) {
          // The short wait lets an idle provider look again whether the run is over.
          const std::string request = provider.peer.next_text(50ms);
          if (request.empty()) continue;
          const auto received = RelayClock::now();
          auto decoded = bridge::preset_request_from_json(request);
          if (!decoded) {
            fault("provider received " + request);
            break;
          }
          {
            std::lock_guard lock(mutex);
            // The job was built after the browser sent it, so this bounds the relay's pickup check.
            if (received - sent_at[decoded->request_id] > timings.preset_pickup + 50ms) {
              fault("request " + std::to_string(decoded->request_id) + " sent after its pickup deadline");
            }
          }
          // Of twenty values, 0 leaves, 1 stays silent, and 2 to 4 answer after 550 ms. That is
          // within the 600 ms limit of an uncorrelated answer but beyond the 400 ms for pickup, so
          // a job queued behind it expires. The other fifteen answer at once.
          const int choice = static_cast<int>(random() % 20);
          if (choice == 0) {  // goes away with the job
            std::lock_guard lock(mutex);
            // Noted before the close, so that no reply caused by the departure can seem to come
            // before it.
            gone_at[p].push_back(RelayClock::now());
            provider.peer.close();
            break;
          }
          if (choice == 1) continue;  // stays silent: the relay drops it at the answer deadline
          // Slow but in time: a job queued behind this one passes its pickup deadline meanwhile.
          if (choice <= 4) std::this_thread::sleep_for(timings.preset_pickup + 150ms);
          // Progress is sent only for a request with a correlation; for any other it would be a
          // fault and end this session.
          if (decoded->correlation) provider.peer.send(progress(decoded->request_id, "applying", *decoded->correlation));
          provider.peer.send(page(decoded->request_id));
        }
        provider.peer.close();
        // Waits until the session has ended and given up its place. The loop registers the same
        // instance next, and a hello that came too early would be refused as a duplicate.
        static_cast<void>(provider.result());
      }
    });
  }
  for (int b = 0; b < kBrowsers; ++b) {
    threads.emplace_back([&, b] {
      std::mt19937 random(static_cast<unsigned>(1000 + b));
      while (running()) {
        Session browser = preset(false);
        for (int r = 0; r < 3 && running(); ++r) {
          // The counter is shared by all browser threads, so an id names one request in the whole
          // run and can serve as a key.
          const std::uint32_t id = next_request_id++;
          // Most requests go to two busy providers, so that jobs queue behind each other; the
          // index kProviders has no provider.
          const int target = static_cast<int>(random() % 4 != 0 ? random() % 2 : random() % (kProviders + 1));
          const bool correlated = random() % 2 == 0;
          {
            std::lock_guard lock(mutex);
            // Noted before the request is sent, so that the provider's thread finds the time when
            // the request arrives.
            sent_at[id] = RelayClock::now();
          }
          browser.peer.send(list_request(id, instance(target), correlated));
          std::string reply;
          // Each read below waits up to 2500 ms, longer than the 1500 ms after which a correlated
          // request is given up. An empty reply therefore means that the session was refused or
          // that a reply is missing.
          int progress_seen = 0;
          while ((reply = browser.peer.next_text(2500ms)) == progress(id, "applying")) ++progress_seen;
          if (reply.empty()) {
            // Refused at admission (four browsers already), or a reply that never came.
            if (!browser.running() && browser.result() == RelayOutcome::fault("preset browser service is busy")) break;
            fault("no final reply to request " + std::to_string(id));
            break;
          }
          if (progress_seen > 0 && !correlated) fault("progress for an uncorrelated request");
          const auto replied = RelayClock::now();
          // Four final replies are legitimate: the page, not confirmed, busy, and no provider. Any
          // other text is recorded as a fault.
          if (reply == page_written(id)) {
            ++answered;
          } else if (reply == relay_reply(id, false, kNotConfirmed)) {
            std::lock_guard lock(mutex);
            for (const auto departure : gone_at[target]) {
              if (departure > sent_at[id] && departure < replied) {
                if (replied - departure < 300ms) {
                  ++released_at_once;
                } else {
                  fault("request " + std::to_string(id) + " answered long after its provider went");
                }
              }
            }
          } else if (reply != relay_reply(id, true, kBusy) && reply != relay_reply(id, false, kNoProvider)) {
            fault("request " + std::to_string(id) + " got " + reply);
          }
        }
        browser.peer.close();
        static_cast<void>(browser.result());
        // A pause of 0 to 19 ms keeps the browsers from coming back in step; 64 of them compete
        // for four places.
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 20));
      }
    });
  }
  // Destroying the threads joins them, so the checks below can read the shared state without the
  // lock.
  threads.clear();
  EXPECT_TRUE(faults.empty()) << faults.size() << " faults, the first: " << (faults.empty() ? "" : faults.front());
  // Without these two minimums the test would pass on a run in which hardly anything was answered,
  // or no provider ever left with a job.
  EXPECT_GT(answered.load(), 10);
  EXPECT_GT(released_at_once.load(), 0);
}

}  // namespace
}  // namespace brindlex::daemon
