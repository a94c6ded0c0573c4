/*
 * Pins down the audition messages: which requests, invitation links, responses and note previews
 * are valid, which error text each fault gives, and how the JSON is read and written. Most tests
 * are tables that start from a valid object, change a few members and compare the result with "ok"
 * or the exact text. Rows with several faults at once fix the order of the checks. Two further
 * tests make sure that error texts do not repeat a ticket or token.
 */
#include "brindlex/plugin_bridge/audition.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace brindlex::plugin_bridge {
namespace {

// Instance ids have 32 characters and tickets 64, both in lowercase; the tests derive bad values
// from these by changing the case or the length.
const std::string kInstance(32, 'a');
const std::string kTicket(64, 'c');
const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// One note with pitch 60 that starts at 0 and lasts 1. The overlap case further down adds a second
// note against it.
MidiPattern playable_pattern() {
  return MidiPattern{std::string(kMidiPatternSchemaV2), 120, 16, {PatternNote{60, 0, 1, 100, 1}}, {}, std::nullopt};
}
// Stays valid apart from having no notes, so a refusal in the tables comes from the missing notes
// and not from the other members.
MidiPattern empty_pattern() {
  MidiPattern pattern = playable_pattern();
  pattern.notes.clear();
  return pattern;
}

// Folds the result into one string, so a table can hold successes and error texts in the same
// column. The defaults for instance and ticket are valid, which leaves the operation as the only
// possible fault.
std::string request_check(AuditionOperation operation, std::string instance = kInstance, std::string ticket = kTicket) {
  auto result = audition_request_validate(AuditionRequest{1, std::move(instance), std::move(ticket), std::move(operation)});
  return result ? "ok" : result.error().text();
}

TEST(AuditionRequestValidate, EachOperationWithItsText) {
  struct Case {
    const char* name;
    AuditionOperation operation;
    const char* expected;
  };
  const PlaybackWindow loop{4, 8, true};
  // Differs from loop only in its start, 4.0625 instead of 4, and that alone makes it unusable.
  const PlaybackWindow bad_window{4.0625, 8, true};
  // Labels are tested on both sides of the limit, 64 and 65 bytes. The rows with the action
  // "dance" hold two faults and expect the window text, so the window is judged before the action
  // name. An empty pattern may be sent as an update but not played.
  const Case cases[] = {
      {"label of 64 bytes", ParticipantRequest{std::string(64, 'n'), false}, "ok"},
      {"label of 65 bytes", ParticipantRequest{std::string(65, 'n'), true}, "Invalid participant label"},
      {"label of spaces", ParticipantRequest{"   ", false}, "Invalid participant label"},
      {"label with DEL", ParticipantRequest{"a\x7f", false}, "Invalid participant label"},
      {"replay play", AuditionReplay{"daw_transport"}, "ok"},
      {"replay pause", AuditionReplay{"pause"}, "Unknown replay action"},
      {"record keepalive", AuditionRecord{"keepalive"}, "ok"},
      {"record stop", AuditionRecord{"stop"}, "Invalid MIDI recording action"},
      {"stop alone", AuditionPattern{"stop", std::nullopt, std::nullopt}, "ok"},
      {"stop with a pattern", AuditionPattern{"stop", playable_pattern(), std::nullopt}, "Invalid MIDI pattern operation"},
      {"play alone", AuditionPattern{"play", std::nullopt, std::nullopt}, "Invalid MIDI pattern operation"},
      {"window without a pattern", AuditionPattern{"play", std::nullopt, loop}, "Invalid playback window"},
      {"window without a pattern, odd action", AuditionPattern{"dance", std::nullopt, loop}, "Invalid playback window"},
      {"window that does not fit, odd action", AuditionPattern{"dance", playable_pattern(), bad_window},
       "Invalid playback window"},
      {"play in a window", AuditionPattern{"play", playable_pattern(), loop}, "ok"},
      {"update of an empty pattern", AuditionPattern{"update", empty_pattern(), std::nullopt}, "ok"},
      {"play of an empty pattern", AuditionPattern{"play", empty_pattern(), std::nullopt}, "Empty MIDI pattern cannot play"},
      {"play_pattern_only of an empty pattern", AuditionPattern{"play_pattern_only", empty_pattern(), std::nullopt},
       "Empty MIDI pattern cannot play"},
      {"update of a bad pattern",
       AuditionPattern{"update", MidiPattern{"x", 120, 16, {}, {}, std::nullopt}, std::nullopt}, "Invalid MIDI pattern"},
      {"status", AuditionStatus{}, "ok"},
      {"cancel", AuditionCancel{}, "ok"},
      {"listen", AuditionListen{}, "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(request_check(c.operation), c.expected) << c.name;
  // Both instance and ticket are wrong here, and the instance text is expected, so the instance is
  // checked first. Its length of 32 is right; the capital letters are what is refused.
  EXPECT_EQ(request_check(AuditionStatus{}, std::string(32, 'A'), "bad"), "invalid preset instance identity");
  EXPECT_EQ(request_check(AuditionStatus{}, kInstance, std::string(64, 'C')), "Invalid audition request capability");
  // One character short, where the line above has the right length in the wrong case; both give
  // the same text.
  EXPECT_EQ(request_check(AuditionStatus{}, kInstance, std::string(63, 'c')), "Invalid audition request capability");
}

TEST(AuditionRequestValidate, ErrorTextsNeverCarryTheTicket) {
  // The length of 64 is right and only the final X is invalid, so the validator has to read the
  // whole ticket before refusing it.
  const std::string secret = std::string(63, 'c') + "X";
  auto result = audition_request_validate(AuditionRequest{1, kInstance, secret, AuditionStatus{}});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text().find(secret), std::string::npos);
  EXPECT_TRUE(audition_ticket_matches(kTicket, kTicket));
  // The tickets differ in the last of 64 characters only, so a comparison that stops early would
  // wrongly accept them. The next line tries a plain prefix, which must not match either.
  EXPECT_FALSE(audition_ticket_matches(kTicket, std::string(63, 'c') + "d"));
  EXPECT_FALSE(audition_ticket_matches(kTicket, std::string(63, 'c')));
}

TEST(InvitationLink, LoopbackOriginPortAndToken) {
  struct Case {
    std::string link;
    bool valid;
  };
  const Case cases[] = {
      {"http://127.0.0.1:52144/listen/#" + kToken, true},
      {"http://127.0.0.1:52144/#" + kToken, true},
      {"http://127.0.0.1:08080/listen/#" + kToken, true},
      {"http://127.0.0.1:65535/#" + kToken, true},
      {"http://127.0.0.1:1/#" + kToken, true},
      {"http://127.0.0.1:+8080/listen/#" + kToken, false},  // browsers refuse a signed port
      {"http://127.0.0.1:+/#" + kToken, false},
      {"http://127.0.0.1:-1/#" + kToken, false},
      {"http://127.0.0.1:0/listen/#" + kToken, false},
      {"http://127.0.0.1:65536/listen/#" + kToken, false},
      {"http://127.0.0.1:/listen/#" + kToken, false},
      {"http://127.0.0.2:52144/listen/#" + kToken, false},
      {"http://localhost:52144/listen/#" + kToken, false},
      {"https://127.0.0.1:52144/listen/#" + kToken, false},
      {"http://127.0.0.1:52144/listen/#" + kToken.substr(0, 63), false},
      {"http://127.0.0.1:52144/listen/#" + kToken.substr(0, 63) + "A", false},
      {"http://127.0.0.1:52144/listen/#" + kToken + "0", false},
      {"http://127.0.0.1:52144/other/#" + kToken, false},
      {"http://127.0.0.1:52144/listen" + kToken, false},
  };
  for (const auto& c : cases) EXPECT_EQ(invitation_link_is_valid(c.link), c.valid) << c.link;
}

std::string response_check(const AuditionResponse& response) {
  auto result = audition_response_validate(response);
  return result ? "ok" : result.error().text();
}

// The other members keep their defaults, so a case adds just what it is about.
AuditionResponse response_in(std::string state) {
  AuditionResponse response;
  response.request_id = 1;
  response.state = std::move(state);
  return response;
}

// Leaves room on the tested relations: 2 live notes against 3 received, and 1 phrase note against
// 4 captured. A case can therefore break one rule without touching the others.
NotePreview valid_preview() { return NotePreview{std::nullopt, std::nullopt, 3, 4, {60, 64}, {60}, true, true, 10}; }

TEST(AuditionResponseValidate, StepsInOrderWithTheirTexts) {
  // Valid while playing with its age of 5 ms, as its own row shows; the other rows change the age,
  // the state or what accompanies it.
  const PlaybackClock clock{1, 9, 0, 0, 512, 120, true, 5};
  using R = AuditionResponse;
  struct Case {
    const char* name;
    const char* state;
    std::function<void(R&)> change;
    const char* expected;
  };
  // An invitation passes in ready but not in empty or playing, even with a valid link. Errors are
  // measured in bytes, with 1024 as the last accepted size.
  const Case cases[] = {
      {"empty without invitation", "empty", [](R&) {}, "ok"},
      {"state with a capital", "Ready", [](R&) {}, "Invalid audition response"},
      {"invitation on ready", "ready", [](R& r) { r.invitation = "http://127.0.0.1:52144/listen/#" + kToken; }, "ok"},
      {"invitation on empty", "empty", [](R& r) { r.invitation = "http://127.0.0.1:52144/listen/#" + kToken; },
       "Invalid audition response"},
      {"invitation on playing", "playing", [](R& r) { r.invitation = "http://127.0.0.1:52144/#" + kToken; },
       "Invalid audition response"},
      {"signed port", "ready", [](R& r) { r.invitation = "http://127.0.0.1:+8080/#" + kToken; },
       "Invalid audition response"},
      {"error of 1024 bytes", "declined", [](R& r) { r.error = std::string(1024, 'e'); }, "ok"},
      {"error of 1025 bytes", "declined", [](R& r) { r.error = std::string(1025, 'e'); }, "Invalid audition response"},
      {"clock while playing", "playing", [clock](R& r) { r.clock = clock; }, "ok"},
      {"stale clock", "playing",
       [clock](R& r) {
         r.clock = clock;
         // The age is the sole change from the accepted clock, so the refusal must come from the
         // 2000 ms.
         r.clock->age_ms = 2000;
       },
       "Invalid pattern clock"},
      {"clock while ready", "ready",
       [clock](R& r) {
         r.clock = clock;
         // An empty pattern is fine in ready, as a row below shows, so the refusal is due to the
         // clock.
         r.pattern = empty_pattern();
       },
       "Invalid pattern clock"},
      {"clock and pattern while playing", "playing",
       [clock](R& r) {
         r.clock = clock;
         // The clock is allowed while playing, so the check moves on to the pattern, which is not.
         r.pattern = empty_pattern();
       },
       "Recording is not ready"},
      {"pattern while playing", "playing", [](R& r) { r.pattern = playable_pattern(); }, "Recording is not ready"},
      {"empty pattern while ready", "ready", [](R& r) { r.pattern = empty_pattern(); }, "ok"},
      {"overlapping pattern", "ready",
       [](R& r) {
         r.pattern = playable_pattern();
         // Same pitch, starting at 0.5 while the first note still lasts until 1.
         r.pattern->notes.push_back(PatternNote{60, 0.5, 1, 100, 1});
       },
       "Overlapping MIDI pattern notes"},
      {"note preview first", "nonsense",
       [clock](R& r) {
         r.notes = valid_preview();
         // The response now has three faults: an unknown state, a live note above 127 and a clock
         // outside playing. The note text is expected, so notes are checked before the rest. Three
         // live notes still fit the 3 received, which leaves 128 as the fault within the preview.
         r.notes->live.push_back(128);
         r.clock = clock;
       },
       "Invalid musical note preview"},
  };
  for (const auto& c : cases) {
    // Each case gets a new response, so changes do not carry over to the next one.
    auto response = response_in(c.state);
    c.change(response);
    EXPECT_EQ(response_check(response), c.expected) << c.name;
  }
}

TEST(NotePreviewValidate, BoundsAndMeasurement) {
  struct Case {
    const char* name;
    std::function<void(NotePreview&)> change;
    const char* expected;
  };
  // The rows for counts and age each break one limit and share one text, so the case name printed
  // on failure is what tells them apart.
  const Case cases[] = {
      {"valid", [](NotePreview&) {}, "ok"},
      {"phrase longer than captured",
       [](NotePreview& p) {
         p.captured = 3;
         // Four phrase notes against three captured; the notes themselves are within range.
         p.phrase = {1, 2, 3, 4};
       },
       "Invalid musical note preview"},
      {"live note 128", [](NotePreview& p) { p.live = {128}; }, "Invalid musical note preview"},
      {"nine live notes",
       [](NotePreview& p) {
         // Raised from 3 so that nine live notes do not exceed the received count; the row then
         // tests the cap on live notes itself.
         p.received = 100;
         p.live.assign(9, 60);
       },
       "Invalid musical note preview"},
      {"live longer than received", [](NotePreview& p) { p.received = 1; }, "Invalid musical note preview"},
      {"received too large", [](NotePreview& p) { p.received = 268435455; }, "Invalid musical note preview"},
      {"captured too large", [](NotePreview& p) { p.captured = 16385; }, "Invalid musical note preview"},
      {"age 60001", [](NotePreview& p) { p.age_ms = 60001; }, "Invalid musical note preview"},
      {"music without frames comes first",
       [](NotePreview& p) {
         p.music = MusicSample{};
         // The live note 200 is invalid too, but the measurement text is expected, so music is
         // checked before the notes.
         p.live = {200};
       },
       "Invalid track measurement"},
      {"peak above full scale",
       [](NotePreview& p) {
         p.music = MusicSample{};
         // One frame is enough to pass the check for missing frames, which leaves the peak as the
         // fault.
         p.music->frames = 1;
         p.music->peak_ppm = 8000001;
       },
       "Invalid track measurement"},
      {"valid music",
       [](NotePreview& p) {
         p.music = MusicSample{};
         p.music->frames = 1;
         // 8000000 is accepted here for rms, while the row above refuses a peak of 8000001.
         p.music->rms_ppm = 8000000;
       },
       "ok"},
  };
  for (const auto& c : cases) {
    NotePreview preview = valid_preview();
    c.change(preview);
    auto result = note_preview_validate(preview);
    EXPECT_EQ(result ? std::string("ok") : result.error().text(), c.expected) << c.name;
  }
}

TEST(AuditionJson, RequestFormsAndWriting) {
  // Requests can also be arrays, with members in declaration order and the operation's kind as its
  // first element. The window is missing at the end and is read as absent.
  auto positional = json::from_json<AuditionRequest>(R"([7,"i","t",["pattern","stop",null]])");
  ASSERT_TRUE(positional.has_value());
  EXPECT_EQ(positional->operation, AuditionOperation(AuditionPattern{"stop", std::nullopt, std::nullopt}));
  // An absent pattern is written as null, while an absent window is left out.
  EXPECT_EQ(json::to_json(*positional),
            R"({"request_id":7,"instance_id":"i","ticket":"t","operation":{"kind":"pattern","action":"stop","pattern":null}})");
  // The members arrive in mixed order and without a pattern. The output has the fixed order,
  // writes the pattern as null and turns the integers 0 and 4 into 0.0 and 4.0.
  auto window = json::from_json<AuditionRequest>(
      R"({"operation":{"window":{"start":0,"end":4,"repeat":true},"action":"play","kind":"pattern"},"ticket":"t","instance_id":"i","request_id":1})");
  ASSERT_TRUE(window.has_value());
  EXPECT_EQ(json::to_json(*window),
            R"({"request_id":1,"instance_id":"i","ticket":"t","operation":{"kind":"pattern","action":"play","pattern":null,)"
            R"("window":{"start":0.0,"end":4.0,"repeat":true}}})");
  // The unknown member x is ignored for status, which has no members of its own, but the list
  // below shows replay refusing one.
  auto status = json::from_json<AuditionRequest>(R"({"request_id":1,"instance_id":"i","ticket":"t","operation":{"kind":"status","x":[1]}})");
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(json::to_json(status->operation), R"({"kind":"status"})");
  // The list also covers a boolean given as a string, a numeric kind, a surplus array element and
  // the request id 4294967296, which is 2^32 and so one more than a u32 can hold.
  for (const char* refused : {R"({"request_id":1,"instance_id":"i","ticket":"t","operation":{"kind":"replay","action":"play","x":1}})",
                              R"({"request_id":1,"instance_id":"i","ticket":"t","operation":{"kind":"request","name":"n","capture":"true"}})",
                              R"({"request_id":1,"instance_id":"i","ticket":"t","operation":{"kind":3}})",
                              R"([7,"i","t",["status",1]])", R"({"request_id":4294967296,"instance_id":"i","ticket":"t","operation":["status"]})"}) {
    EXPECT_FALSE(json::from_json<AuditionRequest>(refused).has_value()) << refused;
  }
  EXPECT_EQ(json::from_json<AuditionRequest>(R"({"request_id":1,"instance_id":"i","ticket":"t","operation":{"kind":"listn"}})")
                .error()
                .message,
            // The refused name is not quoted: it could be a misplaced ticket.
            "unknown variant, expected one of `request`, `status`, `cancel`, `replay`, `pattern`, `record`, `listen`");
  // The kind is not counted: after "pattern" no elements remain, hence length 0 out of the 3 for
  // action, pattern and window.
  EXPECT_EQ(json::from_json<AuditionRequest>(R"({"request_id":1,"instance_id":"i","ticket":"t","operation":["pattern"]})")
                .error()
                .message,
            "invalid length 0, expected struct variant Operation::Pattern with 3 elements");
}

TEST(AuditionJson, DecodeErrorsNeverQuoteATicketOrToken) {
  const std::string link = "http://127.0.0.1:52144/listen/#" + kToken;
  // Puts the ticket where a decoder may be tempted to quote what it found: as the whole text, in
  // place of a number, boolean, object or kind, and as an unknown key.
  const std::string request_cases[] = {
      "\"" + kTicket + "\"",
      R"({"request_id":")" + kTicket + R"(","instance_id":"i","ticket":"t","operation":["status"]})",
      R"([")" + kTicket + R"(","i",["status"]])",
      R"({"request_id":1,"instance_id":"i","ticket":"t","operation":")" + kTicket + R"("})",
      R"({"request_id":1,"instance_id":"i","ticket":"t","operation":{"kind":")" + kTicket + R"("}})",
      R"({"request_id":1,"instance_id":"i","ticket":"t","operation":{"kind":"request","name":"n","capture":")" + kTicket + R"("}})",
      R"({"request_id":1,"instance_id":"i","ticket":"t","operation":{"kind":"pattern","action":"play","pattern":{"schema":")" +
          kTicket + R"(","bpm":")" + kTicket + R"(","steps":16,"notes":[]}}})",
      R"({"request_id":1,")" + kTicket + R"(":"t"})",
  };
  for (const auto& text : request_cases) {
    auto decoded = json::from_json<AuditionRequest>(text);
    ASSERT_FALSE(decoded.has_value()) << text;
    EXPECT_EQ(decoded.error().text().find(kTicket), std::string::npos) << decoded.error().text();
  }
  // The column is that of the closing quote: 15 characters up to and including the opening quote,
  // 64 of ticket, then the quote as number 80. The message names the type found, not its content.
  EXPECT_EQ(json::from_json<AuditionRequest>(request_cases[1]).error().text(),
            "invalid type: string, expected u32 at line 1 column 80");
  // The search is for the token alone, so an error that quoted just that part of the link would
  // fail as well.
  const std::string response_cases[] = {
      R"({"request_id":")" + link + R"(","state":"ready"})",
      R"({"request_id":7,"state":"ready","notes":{"received":")" + link + R"("}})",
      R"({"request_id":7,"state":"ready",")" + link + R"(":null})",
  };
  for (const auto& text : response_cases) {
    auto decoded = json::from_json<AuditionResponse>(text);
    ASSERT_FALSE(decoded.has_value()) << text;
    EXPECT_EQ(decoded.error().text().find(kToken), std::string::npos) << decoded.error().text();
  }
}

TEST(AuditionJson, ResponseFormsAndWriting) {
  auto minimal = json::from_json<AuditionResponse>(R"({"request_id":7,"state":"ready"})");
  ASSERT_TRUE(minimal.has_value());
  EXPECT_EQ(json::to_json(*minimal), R"({"request_id":7,"state":"ready","error":null,"invitation":null})");
  // Six elements are enough because the last two may be missing. Five are refused, since the
  // invitation needs its place even when null, and nine are too many.
  EXPECT_EQ(json::from_json<AuditionResponse>(R"([null,7,null,"ready",null,null])"), minimal);
  EXPECT_FALSE(json::from_json<AuditionResponse>(R"([null,7,null,"ready",null])").has_value());
  EXPECT_FALSE(json::from_json<AuditionResponse>(R"([null,7,null,"ready",null,null,null,null,null])").has_value());
  // The reported length is 1, not 0, because the clock at position 0 may be missing; request_id at
  // position 1 is the first element that has to be there.
  EXPECT_EQ(json::from_json<AuditionResponse>("[]").error().message,
            "invalid length 1, expected struct Response with 8 elements");
  // The same counting applies here: two optional members lead the preview, so the first required
  // one is at position 2.
  EXPECT_EQ(json::from_json<AuditionResponse>(R"({"request_id":7,"state":"ready","notes":[]})").error().message,
            "invalid length 2, expected struct NotePreview with 9 elements");
  // Fills the optional parts except the pattern to fix their order in the text. Only decoding is
  // tested, not validation.
  AuditionResponse full = *minimal;
  full.state = "playing";
  full.clock = PlaybackClock{3, 120, 0, 0, 512, 120, true, 5};
  full.monitor = AuditionMonitor{true, false};
  full.notes = NotePreview{std::nullopt, std::nullopt, 1, 0, {}, {}, false, true, 0};
  const std::string text = json::to_json(full);
  // The absent pattern and the preview's two empty leading members are left out, whereas error and
  // invitation appear as null.
  EXPECT_EQ(text,
            R"({"clock":{"generation":3,"block":120,"step_q":0,"start_q":0,"end_q":512,"bpm":120,"repeat":true,"age_ms":5},)"
            R"("request_id":7,"monitor":{"host_hears":true,"pattern_only":false},"state":"playing","error":null,)"
            R"("invitation":null,"notes":{"received":1,"captured":0,"live":[],"phrase":[],"capturing":false,"fresh":true,"age_ms":0}})");
  // Reading the text back must give an equal response, so leaving out absent members loses
  // nothing.
  EXPECT_EQ(json::from_json<AuditionResponse>(text), full);
  EXPECT_FALSE(json::from_json<AuditionResponse>(R"({"request_id":7,"state":"ready","monitor":{"host_hears":true,"pattern_only":false,"x":1}})")
                   .has_value());
}

}  // namespace
}  // namespace brindlex::plugin_bridge
