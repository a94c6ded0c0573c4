// The audition's loopback HTTP server over raw sockets: exact answers, the header checks, callers
// by bearer token, the size bounds, the connection bound, the guest's lock-out and the listening
// flags of owner and guest. A queue nobody drains stands in for the controller.
#include "brindlex/plugin_host/audition/http_server.hpp"

#include <gtest/gtest.h>

#include <barrier>
#include <chrono>
#include <thread>

#include "brindlex/test_support/eventually.hpp"
#include "http_client.hpp"

namespace brindlex::plugin_host::audition {
namespace {

using namespace std::chrono_literals;

// A UUID without hyphens is 32 hex digits, so two of them make the 64 characters checked here.
TEST(AuditionHttpHead, TokensAreTwoRandomUuidsInHex) {
  auto first = audition_make_token();
  auto second = audition_make_token();
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_NE(*first, *second);
  ASSERT_EQ(first->size(), 64U);
  EXPECT_EQ(first->find_first_not_of("0123456789abcdef"), std::string::npos);
  // The version digit follows the first 8 + 4 digits of a UUID, at index 12; in the second half
  // that is 32 + 12 = 44.
  EXPECT_EQ((*first)[12], '4');
  EXPECT_EQ((*first)[44], '4') << "both halves are version 4";
}

// Builds the complete expected head, up to and including the blank line. Answers are compared as
// whole strings, so the order and spelling of the headers count too, and a header added to the
// server's answers must be added here at the same place. The status text is "Response" whatever
// the code.
std::string head_of(int status, std::string_view type, std::size_t length) {
  return "HTTP/1.1 " + std::to_string(status) + " Response\r\nContent-Type: " + std::string(type) +
         "\r\nContent-Length: " + std::to_string(length) +
         "\r\nCache-Control: no-store\r\nConnection: close\r\nX-Content-Type-Options: nosniff\r\nReferrer-Policy: "
         "no-referrer\r\nContent-Security-Policy: default-src 'self'; script-src 'self'; style-src 'self' "
         "'unsafe-inline'; connect-src 'self'; frame-ancestors 'none'; base-uri 'none'\r\n\r\n";
}

// Starts a real server for each test and talks to it over sockets. The tests reach into shared_
// and commands_ directly, since the server was given the same objects, and so can check the state
// behind an answer as well as its bytes.
class AuditionServer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto capture = outbound::outbound_audio_start_capture(48'000);
    ASSERT_TRUE(capture.has_value());
    shared_->capture.emplace(std::move(capture->owner));
    shared_->ingress = std::make_shared<AuditionIngressState>();
    // GoogleTest calls SetUp once the whole object is built, so this virtual call reaches a
    // derived fixture's override; from the base constructor it would not.
    auto started = audition_http_server_start(shared_, commands_, socket_timeout());
    ASSERT_TRUE(started.has_value()) << started.error().text();
    server_ = std::move(*started);
    // The owner's token is the fragment of the page URL, the part after '#'.
    owner_ = server_->page_url().substr(server_->page_url().find('#') + 1);
  }

  [[nodiscard]] virtual std::chrono::milliseconds socket_timeout() const { return kAuditionSocketTimeout; }
  platform::Descriptor connect() { return testing::http_connect(port()); }
  static void send_all(const platform::Descriptor& socket, std::string_view bytes) { testing::http_send(socket, bytes); }
  static std::string read_all(const platform::Descriptor& socket) { return testing::http_read_all(socket); }
  std::string exchange(std::string_view request) { return testing::http_exchange(port(), request); }
  std::uint16_t port() const { return static_cast<std::uint16_t>(std::stoi(server_->address().substr(10))); }
  std::string host() const { return "Host: " + server_->address() + "\r\n"; }
  std::string origin() const { return "Origin: http://" + server_->address() + "\r\n"; }
  static std::string bearer(std::string_view token) { return "Authorization: Bearer " + std::string(token) + "\r\n"; }
  // Sends the server's own Origin, without which a POST is refused, and takes Content-Length from
  // the body. Tests of a missing or wrong header therefore write their request by hand.
  std::string post(std::string_view target, std::string_view token, std::string_view body) {
    return "POST " + std::string(target) + " HTTP/1.1\r\n" + host() + origin() + bearer(token) +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
  }
  // The final CRLF is the blank line that ends the head, so a further header can be inserted two
  // characters before the end.
  std::string get(std::string_view target, std::string_view token) {
    return "GET " + std::string(target) + " HTTP/1.1\r\n" + host() + bearer(token) + "\r\n";
  }
  static std::string body_of(const std::string& answer) { return answer.substr(answer.find("\r\n\r\n") + 4); }
  // Needs an answer of at least nine characters: substr throws on a shorter one, such as the empty
  // answer of a refused connection.
  static std::string status_of(const std::string& answer) { return answer.substr(9, 3); }
  // Asks for an invitation as the owner and cuts the guest's 64-character token out of the link,
  // right after its '#'. Calling it has a side effect the tests rely on: the guest invited before
  // loses access.
  std::string invite() {
    const std::string body = body_of(exchange(post("/invite", owner_, "{}")));
    return body.substr(body.find('#') + 1, 64);
  }

  std::shared_ptr<AuditionSessionShared> shared_ = std::make_shared<AuditionSessionShared>();
  std::shared_ptr<AuditionCommandQueue> commands_ = std::make_shared<AuditionCommandQueue>();
  std::unique_ptr<AuditionHttpServer> server_;
  std::string owner_;
};

TEST_F(AuditionServer, AnswersWithExactBytes) {
  const std::string guest = invite();
  // The lengths in these heads are written out, not computed: "Origin rejected" is 15 bytes. A
  // changed message needs its number changed with it.
  const std::string origin_rejected = head_of(403, "text/plain", 15) + "Origin rejected";
  const std::string mutation = head_of(403, "text/plain", 28) + "Origin required for mutation";
  const std::string permission = head_of(403, "application/json", 57) + kPermissionError;
  const std::string too_large = head_of(413, "text/plain", 17) + "Request too large";
  struct Case {
    std::string name;
    std::string request;
    std::string answer;
  };
  const std::string request_line = "GET / HTTP/1.1\r\n";
  // The page's length comes from the page itself, so editing the page does not break these rows.
  const std::string page_answer =
      head_of(200, "text/html; charset=utf-8", audition_page_html().size()) + std::string(audition_page_html());
  // Which refusal comes back shows how far a request got. Wrong or doubled headers give "Origin
  // rejected"; a bad token gives the permission error. "/status?x=1" is not taken for "/status"
  // and ends at the mutation check, while a POST to an unknown target gets 404. The 8,193 row
  // sends no body, so the declared length alone is refused; 8,192 spaces pass the size check and
  // fail as a command. In the last row the request line takes 16 bytes and "X-Fill: " 8, hence the
  // 24 taken off 16,385.
  const Case cases[] = {
      // A head is read as it comes: the first line's first two words, the lines with a colon.
      {"two spaces after the method", "GET  / HTTP/1.1\r\n" + host() + "\r\n", page_answer},
      {"no version", "GET /\r\n" + host() + "\r\n", page_answer},
      {"a line without a colon", request_line + host() + "no colon here\r\n\r\n", page_answer},
      {"a space before a header's colon", request_line + host() + "X-Name : v\r\n\r\n", page_answer},
      {"a control character in a value", request_line + host() + "X-Note: a\x01b\r\n\r\n", page_answer},
      {"a Host named with a space before its colon", request_line + "Host : " + server_->address() + "\r\n\r\n",
       origin_rejected},
      {"invalid UTF-8 in the target", "GET /status\xff HTTP/1.1\r\n" + host() + bearer(owner_) + "\r\n", mutation},
      {"two Host headers", request_line + host() + host() + "\r\n", origin_rejected},
      {"Host naming localhost", request_line + "Host: localhost:" + std::to_string(port()) + "\r\n\r\n", origin_rejected},
      {"no Host", request_line + "\r\n", origin_rejected},
      {"Transfer-Encoding", request_line + host() + "Transfer-Encoding: chunked\r\n\r\n", origin_rejected},
      {"a foreign Origin", request_line + host() + "Origin: http://evil.example\r\n\r\n", origin_rejected},
      {"two Authorization headers", get("/status", owner_) + "", origin_rejected},
      {"status without a token", "GET /status HTTP/1.1\r\n" + host() + "\r\n", permission},
      {"lower-case bearer", "GET /status HTTP/1.1\r\n" + host() + "Authorization: bearer " + owner_ + "\r\n\r\n", permission},
      {"status with a query", get("/status?x=1", owner_), mutation},
      {"another method", "PUT /command HTTP/1.1\r\n" + host() + origin() + bearer(owner_) + "\r\n", mutation},
      {"POST without Origin", "POST /listen HTTP/1.1\r\n" + host() + bearer(owner_) + "Content-Length: 2\r\n\r\n{}", mutation},
      {"POST without Content-Length", "POST /listen HTTP/1.1\r\n" + host() + origin() + bearer(owner_) + "\r\n", too_large},
      {"Content-Length not a number", "POST /listen HTTP/1.1\r\n" + host() + origin() + bearer(owner_) +
                                          "Content-Length: 2x\r\n\r\n", too_large},
      {"8,193 bytes", "POST /command HTTP/1.1\r\n" + host() + origin() + bearer(owner_) + "Content-Length: 8193\r\n\r\n",
       too_large},
      {"8,192 bytes", post("/command", owner_, std::string(8192, ' ')),
       head_of(409, "application/json", 36) + R"({"error":"Invalid audition command"})"},
      {"a command by its record name", post("/command", owner_, R"({"kind":"List"})"),
       head_of(409, "application/json", 36) + R"({"error":"Invalid audition command"})"},
      {"a guest's stop", post("/stop", guest, "{}"), head_of(404, "text/plain", 17) + "Unknown operation"},
      {"an unknown operation", post("/nothing", owner_, "{}"), head_of(404, "text/plain", 17) + "Unknown operation"},
      // Exactly one byte over, and never ended: the server has read all of it when it answers.
      {"a head over 16,384 bytes", "GET / HTTP/1.1\r\nX-Fill: " + std::string(16'385 - 24, 'a'), too_large},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    std::string request = test.request;
    // Puts a second Authorization line before the blank line that ends the head. Appended at the
    // very end it would lie outside the head and the case would test nothing.
    if (test.name == "two Authorization headers") request.insert(request.size() - 2, bearer(owner_));
    EXPECT_EQ(exchange(request), test.answer);
  }
  const std::string page = exchange(request_line + host() + "\r\n");
  EXPECT_EQ(page, head_of(200, "text/html; charset=utf-8", audition_page_html().size()) + std::string(audition_page_html()));
  EXPECT_NE(page.find(R"(<script src="/app.js"></script>)"), std::string::npos) << "the script is never inline";
  // The script is fetched without a token, as a browser does for a script tag.
  const std::string script = exchange("GET /app.js HTTP/1.1\r\n" + host() + "\r\n");
  // Compares the head alone, with the length the script should have; the body is not checked.
  EXPECT_EQ(script.substr(0, script.find("\r\n\r\n") + 4),
            head_of(200, "text/javascript; charset=utf-8", audition_page_script().size()));
}

TEST_F(AuditionServer, StatusTellsTheCallerApartAndStopEndsMediaAndCommands) {
  const std::string guest = invite();
  // Nothing drains the queue or moves the session on, so the state stays "loading". The two
  // answers differ in "owner" and "can_capture" alone.
  EXPECT_EQ(body_of(exchange(get("/status", owner_))),
            R"({"can_capture":true,"detail":"Creating a separate copy of your synth","owner":true,"state":"loading","stopped":false})");
  EXPECT_EQ(body_of(exchange(get("/status", guest))),
            R"({"can_capture":false,"detail":"Creating a separate copy of your synth","owner":false,"state":"loading","stopped":false})");
  EXPECT_EQ(exchange(get("/audio?after=0", owner_)), head_of(204, "application/octet-stream", 0)) << "not listening";
  EXPECT_EQ(body_of(exchange(post("/stop", owner_, "{}"))), R"({"stopped":true})");
  EXPECT_TRUE(shared_->stopped.load());
  EXPECT_EQ(status_of(exchange(get("/status", guest))), "403") << "the guest is gone with the stop";
  // After the stop even an "after" that is not a number gets the empty 204 instead of an error.
  EXPECT_EQ(exchange(get("/audio?after=abc", owner_)), head_of(204, "application/octet-stream", 0));
  EXPECT_EQ(exchange(get("/media-audio?after=5", owner_)), head_of(204, "application/octet-stream", 0));
  const std::string stopped = std::string(R"({"error":")") + kStoppedMessage + R"("})";
  EXPECT_EQ(exchange(post("/listen", owner_, R"({"enabled":true})")), head_of(409, "application/json", stopped.size()) + stopped);
  // Inviting still works on a stopped session, which is how the next line gets a guest whose token
  // is valid.
  const std::string second_guest = invite();
  // Before the stop the same request from a guest is an "Unknown operation"; now the stopped error
  // comes first.
  EXPECT_EQ(body_of(exchange(post("/stop", second_guest, "{}"))), stopped) << "a guest's stop once stopped";
  EXPECT_EQ(body_of(exchange(get("/status", owner_))).find(R"("stopped":true)") != std::string::npos, true);
}

TEST_F(AuditionServer, AnInvitationLocksTheOldGuestOut) {
  const std::string first = invite();
  // Shows the first token working before the second invitation, so that the 403 below can only
  // come from losing its place.
  EXPECT_EQ(status_of(exchange(get("/status", first))), "200");
  const std::string second = invite();
  EXPECT_NE(first, second);
  EXPECT_EQ(second.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(status_of(exchange(get("/status", first))), "403");
  EXPECT_EQ(status_of(exchange(get("/status", second))), "200");
  // Revoking shuts the guest out without a successor being invited.
  EXPECT_EQ(body_of(exchange(post("/revoke", owner_, "{}"))), R"({"revoked":true})");
  EXPECT_EQ(status_of(exchange(get("/status", second))), "403");
}

TEST_F(AuditionServer, OwnerAndGuestEachHaveTheirListeningFlag) {
  const std::string guest = invite();
  struct Step {
    std::string who;
    std::string body;
    std::string answer;
    // Expected state of the shared renderer after the step: on while at least one of the two flags
    // is on. The answer, by contrast, tells the caller its own flag.
    bool renderer_listening;
  };
  // Steps build on one another. The guest's off in step three leaves the renderer on because the
  // owner's flag is still set; the owner's unreadable body in step five counts as off and, with
  // the guest off too, silences it. A value that is not a boolean, such as "yes", also counts as
  // off.
  const Step steps[] = {
      {"owner", R"({"enabled":true})", R"({"listening":true})", true},
      {"guest", R"({"enabled":true})", R"({"listening":true})", true},
      {"guest", R"({"enabled":false})", R"({"listening":false})", true},  // the guest's tab closed
      {"guest", R"({"enabled":"yes"})", R"({"listening":false})", true},
      {"owner", R"(not json)", R"({"listening":false})", false},
      {"guest", R"({"enabled":true})", R"({"listening":true})", true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.who + " " + step.body);
    EXPECT_EQ(body_of(exchange(post("/listen", step.who == "owner" ? owner_ : guest, step.body))), step.answer);
    EXPECT_EQ(shared_->renderer->listening.load(), step.renderer_listening);
  }
  (void)invite();  // a new guest: the old guest's flag goes, the owner's stays
  // After the last step the guest's flag was the one still on, so clearing it silences the
  // renderer.
  EXPECT_FALSE(shared_->renderer->listening.load());
  EXPECT_EQ(body_of(exchange(post("/listen", owner_, R"({"enabled":true})"))), R"({"listening":true})");
  (void)invite();
  EXPECT_TRUE(shared_->renderer->listening.load()) << "an invitation clears only the guest's flag";
}

// Connections that stay silent for as long as the test needs them: with the usual time-out a slow
// machine may give a held slot back before the ninth connection arrives.
class AuditionServerHoldingConnections : public AuditionServer {
 protected:
  // Long enough that the held connections outlast the test's checks.
  [[nodiscard]] std::chrono::milliseconds socket_timeout() const override { return std::chrono::minutes(2); }
};

// An owner switching on while the guest switches off must leave the renderer playing, whichever
// of the two finishes first.
TEST(AuditionListening, TwoCallersSwitchingAtOnceLeaveTheRendererAsTheirFlagsSay) {
  AuditionSessionShared shared;
  // Both threads meet three times a round: to start the two calls together, once both have
  // returned, and once the result has been read. The two loops must keep the same number of
  // meetings, or one thread waits for ever.
  std::barrier rounds(2);
  constexpr int kRounds = 20000;
  // Plain int, since the main thread alone touches it.
  int wrong = 0;
  // Declared after the state and the barrier it uses, so it is joined before they are destroyed.
  std::jthread guest([&] {
    for (int round = 0; round < kRounds; ++round) {
      rounds.arrive_and_wait();
      audition_set_listening(shared, false, false);
      rounds.arrive_and_wait();
      rounds.arrive_and_wait();
    }
  });
  for (int round = 0; round < kRounds; ++round) {
    // Each round starts from both flags off and then the guest's on, so the guest's switch-off is
    // a real change racing with the owner's switch-on.
    audition_listening_off(shared);
    audition_set_listening(shared, false, true);
    rounds.arrive_and_wait();
    audition_set_listening(shared, true, true);
    rounds.arrive_and_wait();
    // Both calls have returned by now: the guest's flag is off and the owner's is on, so the
    // renderer must be on in either order.
    if (!shared.renderer->listening.load()) ++wrong;
    rounds.arrive_and_wait();
  }
  EXPECT_EQ(wrong, 0) << "rounds in which the owner listened to silence";
}

TEST_F(AuditionServerHoldingConnections, ANinthQueuedCommandIsBusyAndANinthConnectionGetsNoAnswer) {
  // Fills the command queue. Nobody takes these out, so the queue is still full when the command
  // at the end arrives.
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(commands_->try_push(AuditionCommandRequest{audition_reply_channel().sender, "", ListCommand{},
                                                           std::chrono::steady_clock::now(), true}));
  }
  // Eight connections whose heads never end keep their places; the ninth is closed unanswered. First,
  // while no answered request's worker still counts against the ceiling (one does until its thread
  // has ended, a moment after its answer: on a loaded machine the eighth held connection was the
  // one refused).
  std::vector<platform::Descriptor> held;
  for (int i = 0; i < 8; ++i) {
    held.push_back(connect());
    send_all(held.back(), "GET / HTTP/1.1\r\n");
  }
  platform::Descriptor ninth = connect();
  // A complete, valid request, so that the empty answer can only come from the connection limit
  // and not from the request.
  send_all(ninth, "GET / HTTP/1.1\r\n" + host() + "\r\n");
  // A server that kept the connection open in silence would give "<time-out>" here, not an empty
  // string.
  EXPECT_EQ(read_all(ninth), "");
  held.clear();

  // Once the server has let the held ones go (closed here, unanswered there), a command is answered
  // busy.
  const std::string busy = std::string(R"({"error":")") + kAuditionBusy + R"("})";
  std::string answer;
  (void)test_support::eventually([&] {
    // While the old connections still count, this one is closed unanswered and gives an empty
    // string, so the request is repeated. Repeating is harmless: a command refused as busy takes
    // no place in the queue.
    answer = exchange(post("/command", owner_, R"({"kind":"list"})"));
    return !answer.empty();
  });
  // Decides the test; if the retries ran out, the answer is still empty and fails here.
  EXPECT_EQ(answer, head_of(409, "application/json", busy.size()) + busy);
}

}  // namespace
}  // namespace brindlex::plugin_host::audition
