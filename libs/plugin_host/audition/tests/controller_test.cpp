// The audition controller on its own thread with the fixture's sine instrument as the private copy:
// start-up, the page commands and their refusals, drafts with the recovery sound, proposals, the
// playback hand-over while the DAW's audio thread feeds blocks, and the test phrase's pitches.
#include "brindlex/plugin_host/audition/controller.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <set>
#include <string>
#include <thread>

#include "brindlex/plugin_host/audition/draft_store.hpp"
#include "brindlex/plugin_host/nested_clap/instance.hpp"
#include "brindlex/plugin_host/test_plugins/fixture_script.hpp"
#include "brindlex/test_support/eventually.hpp"
#include "brindlex/test_support/temporary_folder.hpp"
#include "dominant_frequency.hpp"

namespace brindlex::plugin_host::audition {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kNet = 20s;  // a safety net only: every wait ends on its event

// Folds success and refusal into one string, so that a table row can expect either with a plain
// comparison.
std::string outcome(const AuditionReply& reply) {
  return reply ? json::value_to_json(*reply) : "refused: " + reply.error().text();
}

// ---- the shared records alone ---------------------------------------------------------------

AuditionCommandRequest request_of(AuditionCommand command, bool owner, std::string token, Clock::time_point deadline) {
  // The receiver dies with the temporary channel, so a reply sent here would be dropped. That is
  // fine for admission, which returns its verdict and does not use the sender.
  return AuditionCommandRequest{audition_reply_channel().sender, std::move(token), std::move(command), deadline, owner};
}

// Runs admission against one shared record, with now passed in, so the deadline rows do not depend
// on how fast the test runs: now - 1ns is late and now + 1s is in time.
TEST(AuditionAdmission, DeadlineThenGuestTokenThenPendingProposal) {
  AuditionSessionShared shared;
  const Clock::time_point now = Clock::now();
  const std::string token(64, 'a');
  struct Case {
    std::string name;
    AuditionCommand command;
    bool owner;
    std::string token;
    Clock::time_point deadline;
    bool proposal_pending;
    // What the session holds as its guest token, as opposed to the token the request brings.
    std::string stored_token;
    std::optional<AuditionRefusal> refusal;
  };
  const AuditionRefusal expired = AuditionRefusal{AuditionRefusal::Kind::request_refused, {}};
  const AuditionRefusal pending = AuditionRefusal{AuditionRefusal::Kind::proposal_pending, {}};
  EXPECT_EQ(expired.text(), "Request expired or permission revoked");
  EXPECT_EQ(pending.text(), "Sound proposed to host. Cancel the proposal before further edits.");
  // The rows with a proposal pending cover both sides: parameter, load, propose and test phrase
  // are refused; capture, playback, save, parameters and cancel go through. The last row is late,
  // has a wrong token and meets a proposal at once, and must report the expiry rather than the
  // proposal.
  const Case cases[] = {
      {"owner in time", ListCommand{}, true, "", now + 1s, false, token, std::nullopt},
      {"owner past its deadline", ListCommand{}, true, "", now - 1ns, false, token, expired},
      {"guest with the token", ListCommand{}, false, token, now + 1s, false, token, std::nullopt},
      {"guest past its deadline", ListCommand{}, false, token, now - 1ns, false, token, expired},
      {"guest with an old token", ListCommand{}, false, std::string(64, 'b'), now + 1s, false, token, expired},
      {"guest with a prefix of the token", ListCommand{}, false, token.substr(0, 63), now + 1s, false, token, expired},
      {"guest before any link", ListCommand{}, false, "", now + 1s, false, "", expired},
      {"owner skips the token", ListCommand{}, true, "wrong", now + 1s, false, token, std::nullopt},
      {"parameter while proposed", ParameterCommand{0, 0.5F}, true, "", now + 1s, true, token, pending},
      {"load while proposed", LoadCommand{"x"}, true, "", now + 1s, true, token, pending},
      {"propose while proposed", ProposeCommand{}, true, "", now + 1s, true, token, pending},
      {"test phrase while proposed", TestPhraseCommand{}, true, "", now + 1s, true, token, pending},
      {"capture while proposed", CaptureCommand{true}, true, "", now + 1s, true, token, std::nullopt},
      {"playback while proposed", PlaybackCommand{"loop"}, true, "", now + 1s, true, token, std::nullopt},
      {"save while proposed", SaveCommand{"x"}, true, "", now + 1s, true, token, std::nullopt},
      {"parameters while proposed", ParametersCommand{0, ""}, true, "", now + 1s, true, token, std::nullopt},
      {"cancel while proposed", CancelProposalCommand{}, true, "", now + 1s, true, token, std::nullopt},
      {"expired beats proposed", ParameterCommand{0, 0.5F}, false, "old", now - 1ns, true, token, expired},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // Written without the locks, since no other thread knows this record. Both fields are set for
    // every row, so nothing carries over from the row before.
    shared.guest_token = test.stored_token;
    shared.proposal.state = test.proposal_pending ? std::optional<std::vector<std::uint8_t>>(std::vector<std::uint8_t>{1}) : std::nullopt;
    EXPECT_EQ(audition_command_admit(request_of(test.command, test.owner, test.token, test.deadline), shared, now),
              test.refusal);
  }
}

TEST(AuditionProposal, TheProcessorReadsAndAnswersOnlyThePendingId) {
  AuditionSessionShared shared;
  // Members print in key order, not in the order they were set: the constructor sets state first,
  // yet detail leads.
  EXPECT_EQ(audition_status_json(shared), R"({"detail":"Creating a separate copy of your synth","state":"loading"})");
  EXPECT_EQ(audition_pending_proposal(shared), 0U);
  // Stored directly instead of through audition_propose, so the status has no proposal member
  // until the answer below writes false.
  shared.proposal = PendingProposal{std::vector<std::uint8_t>{1, 2, 3}, 4};
  EXPECT_EQ(audition_pending_proposal(shared), 4U);
  EXPECT_EQ(audition_proposed_state(shared, 3), std::nullopt);
  EXPECT_EQ(audition_proposed_state(shared, 4), (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(audition_proposed_state(shared, 4), (std::vector<std::uint8_t>{1, 2, 3})) << "it stays pending";
  audition_answer_proposal(shared, 3, "Declined");
  EXPECT_EQ(audition_pending_proposal(shared), 4U) << "a stale id changes nothing";
  // No text stands for an applied sound, which selects the host-applied message.
  audition_answer_proposal(shared, 4, std::nullopt);
  EXPECT_EQ(audition_pending_proposal(shared), 0U);
  EXPECT_EQ(audition_status_json(shared),
            R"({"detail":"Host applied the audition sound. Your draft is retained.","proposal":false,"state":"loading"})");
  // The stored id is still 4, but the state is gone, and that alone makes the answer stale.
  audition_answer_proposal(shared, 4, "Declined");
  EXPECT_EQ(audition_status_json(shared),
            R"({"detail":"Host applied the audition sound. Your draft is retained.","proposal":false,"state":"loading"})")
      << "a second answer changes nothing";
}

// Slots are positions in the full list, not in the filtered page, because a later parameter
// command addresses the full list.
TEST(AuditionParameters, PagesFilterWithoutCaseAndKeepSlots) {
  // Varies just the name and the step count, the two entry fields that the expected pages show.
  auto entry = [](std::string name, std::uint32_t steps) {
    return nested_clap::NestedParameterEntry{std::move(name), 0, 1, 0, 0, 1, steps, std::nullopt};
  };
  const std::vector<nested_clap::NestedParameterEntry> entries{entry("Cutoff", 0), entry("Resonance", 0),
                                                               entry("CUTOFF ENV", 8), entry("Äther", 3)};
  // The NaN in slot 2 must come out as null, as JSON has no NaN.
  const std::vector<float> values{0.5F, 0.25F, std::nanf(""), 1.0F};
  // Holds a value for slot 0 alone, so "Resonance" in slot 1 has none and must print null instead
  // of reading past the end.
  const std::vector<float> short_values{0.5F};
  struct Case {
    std::string name;
    std::uint64_t offset;
    std::string query;
    std::span<const float> values;
    std::string page;
  };
  // The query "cutoff" matches slots 0 and 2. Offset 1 skips the first match and leaves slot 2,
  // and offset 5 leaves nothing, but total stays 2 because it counts matches before the offset.
  // Both bounds are inclusive: offset 16384 and a 128-byte query still give a page, one more of
  // either is refused.
  const Case cases[] = {
      {"all", 0, "", values,
       R"({"items":[{"name":"Cutoff","slot":0,"steps":0,"value":0.5},{"name":"Resonance","slot":1,"steps":0,"value":0.25},)"
       R"({"name":"CUTOFF ENV","slot":2,"steps":8,"value":null},{"name":"Äther","slot":3,"steps":3,"value":1.0}],"total":4})"},
      {"case-blind match keeps the full list's slots", 0, "cUtOfF", values,
       R"({"items":[{"name":"Cutoff","slot":0,"steps":0,"value":0.5},{"name":"CUTOFF ENV","slot":2,"steps":8,"value":null}],"total":2})"},
      {"offset into the matches", 1, "cutoff", values,
       R"({"items":[{"name":"CUTOFF ENV","slot":2,"steps":8,"value":null}],"total":2})"},
      {"offset past the matches", 5, "cutoff", values, R"({"items":[],"total":2})"},
      {"non-ASCII lower-casing", 0, "ÄTH", values, R"({"items":[{"name":"Äther","slot":3,"steps":3,"value":1.0}],"total":1})"},
      {"offset 16384 and a 128-byte query", 16384, std::string(128, 'q'), values, R"({"items":[],"total":0})"},
      {"values shorter than the list", 0, "res", short_values,
       R"({"items":[{"name":"Resonance","slot":1,"steps":0,"value":null}],"total":1})"},
      {"offset 16385", 16385, "", values, "refused: Invalid parameter page"},
      {"a 129-byte query", 0, std::string(129, 'q'), values, "refused: Invalid parameter page"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(outcome(audition_parameters_page(entries, test.values, test.offset, test.query)), test.page);
  }
  // More matches than a page holds: the items stop at the page size while total still reports all
  // 100.
  std::vector<nested_clap::NestedParameterEntry> many(100, entry("P", 0));
  const auto page = audition_parameters_page(many, {}, 0, "");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->find("items")->if_array()->size(), kParameterPageItems);
  EXPECT_EQ(json::value_to_json(*page->find("total")), "100");

  // A single-precision 0.1 widened, not rounded to its shortest double text.
  const nested_clap::NestedParameterEntry tenth = entry("Tenth", 2);
  // Offset 1 skips the reference to slot 7 and leaves slot 8, whose value is looked up by slot.
  // That is why nine values are needed below.
  const std::vector<AuditionParameterRef> kept{{7, &tenth}, {8, &tenth}};
  const std::vector<float> current(9, 0.1F);
  json::Value::Array items;
  audition_parameter_list_to_json(kept, 1, 48, current, items);
  ASSERT_EQ(items.size(), 1U);
  EXPECT_EQ(json::value_to_json(items[0]), R"({"name":"Tenth","slot":8,"steps":2,"value":0.10000000149011612})");
}

// Notes start on beats 0, 1, 2 and 3 and each ends 0.75 later. Four beats at tempo 120 last 2
// seconds, which the pitch test at the end relies on.
TEST(AuditionTestPhrase, FourNotesOfThreeQuartersOfABeat) {
  const Phrase phrase = audition_test_phrase();
  EXPECT_TRUE(phrase_validate(phrase).has_value());
  EXPECT_EQ(phrase.length, 4.0);
  EXPECT_EQ(phrase.tempo, 120.0);
  EXPECT_TRUE(phrase.tempos.empty());
  // Note-ons (0x90) for keys 60, 64, 67 and 72 with velocity 90, each followed by its note-off
  // (0x80), in order of time.
  const std::vector<PhraseEvent> expected{
      {0, 3, {0x90, 60, 90}}, {0.75, 3, {0x80, 60, 0}}, {1, 3, {0x90, 64, 90}}, {1.75, 3, {0x80, 64, 0}},
      {2, 3, {0x90, 67, 90}}, {2.75, 3, {0x80, 67, 0}}, {3, 3, {0x90, 72, 90}}, {3.75, 3, {0x80, 72, 0}}};
  EXPECT_EQ(phrase.events, expected);
}

// ---- the controller with the fixture instrument ---------------------------------------------

// The live synth's state the audition starts from: the fixture instrument's own.
std::vector<std::uint8_t> instrument_state() {
  // A separate short-lived instance, gone when this function returns, so the controller's private
  // copy shares just the saved bytes with it.
  auto live = nested_clap::NestedClapInstance::nested_clap_instance_create(
      {BRINDLEX_TEST_PLUGINS_BUNDLE, "live", std::string(test_plugins::kInstrumentId), false, std::nullopt}, false);
  EXPECT_TRUE(live.has_value());
  auto state = (*live)->nested_clap_state_save();
  EXPECT_TRUE(state.has_value());
  return state ? *state : std::vector<std::uint8_t>{};
}

// Runs the real controller thread with no HTTP server and no process-wide slot. The test thread
// plays the page by queueing commands and waiting for replies, and plays the plugin's host by
// answering proposals directly on the shared state.
class Audition : public ::testing::Test {
 protected:
  // A failed ASSERT in here leaves this function but not the test body, so tests that need a
  // running controller check ready() right after it.
  void start(std::string bundle = BRINDLEX_TEST_PLUGINS_BUNDLE, std::string plugin_id = test_plugins::kInstrumentId) {
    auto ingress = audition_ingress_new();
    ASSERT_TRUE(ingress.has_value());
    recorder_.emplace(std::move(ingress->recorder));
    auto capture = outbound::outbound_audio_start_capture(kRenderRate);
    ASSERT_TRUE(capture.has_value());
    // The shared record is filled before the thread starts, so these writes need no lock.
    shared_->ingress = ingress->controller.state;
    shared_->guest_token = guest_token_;
    shared_->capture.emplace(std::move(capture->owner));
    // Taken before the thread exists, so the time measured from it cannot come out shorter than
    // the controller's own wait.
    started_at_ = Clock::now();
    auto thread = audition_controller_start(AuditionControllerStart{
        AuditionSource{std::move(bundle), std::move(plugin_id), instrument_state(), library_.path()},
        std::move(ingress->controller), std::move(capture->writer), commands_, shared_});
    ASSERT_TRUE(thread.has_value()) << thread.error().text();
    thread_ = std::move(*thread);
  }
  void TearDown() override {
    // Must come before the join, which otherwise waits for a controller that has no reason to end.
    shared_->stopped = true;
    // Not joinable when start() failed early or when the test has already joined the thread
    // itself.
    if (thread_.joinable()) thread_.join();
  }

  std::string status() { return audition_status_json(*shared_); }
  // The returned pointer points into parsed, so the caller owns that value and must keep it alive
  // and unchanged while using the member.
  const json::Value* status_member(json::Value& parsed, std::string_view key) {
    parsed = *json::parse_value(status());
    return parsed.find(key);
  }
  // Waits for the status to hold the member's JSON text.
  bool wait_status(std::string_view key, std::string_view text) {
    // Compares JSON text, so a string has to be given with its quotes, while true or 8 go without.
    if (test_support::eventually(
            [&] {
              json::Value parsed;
              const json::Value* member = status_member(parsed, key);
              return member && json::value_to_json(*member) == text;
            },
            kNet, 2ms)) {
      return true;
    }
    // Records the failure with the last status and returns false, leaving it to the caller whether
    // to go on.
    ADD_FAILURE() << "status never had " << key << " = " << text << ": " << status();
    return false;
  }
  std::string detail() {
    json::Value parsed;
    const json::Value* member = status_member(parsed, "detail");
    return member && member->if_string() ? *member->if_string() : "";
  }

  // An owner sends an empty token and a guest the fixture's token, unless one is given. The
  // default deadline is worked out anew on each call, so late commands in a long test do not
  // expire.
  std::string send(AuditionCommand command, bool owner = true, std::optional<std::string> token = std::nullopt,
                   Clock::time_point deadline = Clock::now() + kNet) {
    auto [sender, receiver] = audition_reply_channel();
    EXPECT_TRUE(commands_->try_push(
        AuditionCommandRequest{sender, token.value_or(owner ? "" : guest_token_), std::move(command), deadline, owner}));
    // The receiver has to stay alive until here, since a reply to a destroyed receiver is dropped.
    // Waiting for it also means that one command is finished before the next is sent.
    const auto reply = receiver.wait_for(kNet);
    EXPECT_TRUE(reply.has_value()) << "no reply";
    return reply ? outcome(*reply) : "no reply";
  }
  bool ready() { return wait_status("state", R"("ready")"); }

  // The private copy's audio as the page would hear it, left channel.
  std::vector<float> listen_for(std::size_t samples) {
    outbound::outbound_audio_set_active(shared_->capture->reader(), true);
    shared_->renderer->listening = true;
    std::vector<float> left;
    // Moves on with each chunk read, so the next read continues after it and no samples are added
    // twice.
    std::uint64_t cursor = 0;
    (void)test_support::eventually(
        [&] {
          shared_->renderer->keep_alive();
          if (auto chunk = outbound::outbound_audio_read_after(shared_->capture->reader(), cursor, {}, {})) {
            cursor = chunk->cursor;
            // Samples are interleaved left and right, so a step of 2 keeps the left channel.
            // Dividing by 32767 makes full scale 1.0.
            for (std::size_t i = 0; i < chunk->samples.size(); i += 2) left.push_back(chunk->samples[i] / 32767.0F);
          }
          return left.size() >= samples;
        },
        kNet, 5ms);
    // May be longer than asked, because whole chunks are added, or shorter if the wait ran out, so
    // the caller checks the size.
    return left;
  }

  // 64 characters, and unlike the made-up old tokens in the tests, so a guest is admitted without
  // a link being issued.
  const std::string guest_token_ = std::string(32, '1') + std::string(32, 'f');
  test_support::TemporaryFolder library_{"brindlex-audition"};
  std::shared_ptr<AuditionSessionShared> shared_ = std::make_shared<AuditionSessionShared>();
  std::shared_ptr<AuditionCommandQueue> commands_ = std::make_shared<AuditionCommandQueue>();
  std::optional<AuditionRecorder> recorder_;
  Clock::time_point started_at_;
  // Declared last and so destroyed first: the jthread joins before the queue, the shared record
  // and the library folder it works with go away.
  std::jthread thread_;
};

TEST_F(Audition, AnEffectFailsStartUpWithAStatusOfTwoMembers) {
  // The path lies outside the test bundle, so this test needs that effect installed. The empty
  // plugin id would be refused by audition_private_source_create, but the fixture starts the
  // controller directly.
  start("/usr/lib/clap/ZamComp.clap", "");
  // The controller ends by itself after a failed start-up, so after the join the status can be
  // read once without polling.
  thread_.join();
  // Just detail and state: the playback members of a ready status are missing, because start-up
  // failed before any were published.
  EXPECT_EQ(status(), R"({"detail":"Private MIDI audition requires a synth with a note input. Effects need )"
                      R"(audio-input capture, which is not supported here.","state":"failed"})");
}

TEST_F(Audition, TheInstrumentIsReadyAboutASecondAfterStartUp) {
  start();
  // Before the first publication: still loading, with the ready text.
  (void)test_support::eventually([&] { return detail() == kDraftReady; }, kNet);
  // Read in the gap where the detail already says ready but the first publication is still to
  // come, so state must still be loading.
  const std::string early = status();
  EXPECT_EQ(early, R"({"detail":"Private draft ready. Capture a MIDI phrase, then choose Loop phrase and Listen privately.",)"
                   R"("state":"loading"})");
  ASSERT_TRUE(ready());
  // The bound sits a little below the real wait, so that rounding or timing does not fail the
  // test.
  EXPECT_GE(Clock::now() - started_at_, 1s) << "the first publication waits about 1.1 s";
  json::Value parsed;
  // This call also fills parsed with the whole status, and the loop below walks its members.
  EXPECT_EQ(json::value_to_json(*status_member(parsed, "plugin")), R"("Fixture Instrument")");
  // The exact set of members is pinned, in key order, so adding or renaming one in the published
  // status needs a change here too.
  std::vector<std::string> keys;
  for (const auto& member : *parsed.if_object()) keys.push_back(member.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"audio", "capturing", "detail", "fault", "late_blocks", "listening", "midi_drops",
                                            "mode", "phrase_events", "plugin", "process_failures", "proposal",
                                            "rendered_frames", "source_attached", "state"}));
}

// The rows run in order against one controller and build on each other. Looping must be tried
// before the test phrase supplies a phrase, and stopping the capture must follow the row that
// starts it.
TEST_F(Audition, CommandsAnswerWithTheirRepliesAndRefusals) {
  start();
  ASSERT_TRUE(ready());
  const std::string refused = "refused: ";
  struct Case {
    std::string name;
    AuditionCommand command;
    bool owner;
    std::optional<std::string> token;
    std::string reply;
    std::string detail_after;  // empty: unchanged
  };
  const std::string old_token(64, 'a');
  // The fixture instrument has one parameter, so slot 1 is the first out of range. Mode names are
  // case-sensitive: "Loop" is unknown, whereas "loop" is known and refused for want of a phrase.
  // The guest is turned away even when disabling capture, since no row grants the capture
  // permission.
  const Case cases[] = {
      {"parameters at the bounds", ParametersCommand{16384, std::string(128, 'x')}, true, std::nullopt,
       R"({"items":[],"total":0})", ""},
      {"parameters past the offset bound", ParametersCommand{16385, ""}, true, std::nullopt, refused + kInvalidParameterPage, ""},
      {"parameter above 1", ParameterCommand{0, 1.5F}, true, std::nullopt, refused + kInvalidDraftParameter, ""},
      {"parameter NaN", ParameterCommand{0, std::nanf("")}, true, std::nullopt, refused + kInvalidDraftParameter, ""},
      {"parameter at the count", ParameterCommand{1, 0.5F}, true, std::nullopt, refused + kInvalidDraftParameter, ""},
      {"parameter", ParameterCommand{0, 0.5F}, true, std::nullopt, R"({"queued":true})", ""},
      {"Loop", PlaybackCommand{"Loop"}, true, std::nullopt, refused + kUnknownPlaybackChoice, ""},
      {"loop without a phrase", PlaybackCommand{"loop"}, true, std::nullopt, refused + kInvalidPhrase, ""},
      {"guest enabling capture", CaptureCommand{true}, false, std::nullopt,
       refused + "Only the host can enable DAW MIDI capture", ""},
      {"guest disabling capture", CaptureCommand{false}, false, std::nullopt,
       refused + "Only the host can enable DAW MIDI capture", ""},
      {"guest following", PlaybackCommand{"follow"}, false, std::nullopt,
       refused + "The host has not permitted access to incoming DAW MIDI", ""},
      {"guest with an old token", ListCommand{}, false, old_token, refused + kRequestRefused, ""},
      {"guest listing", ListCommand{}, false, std::nullopt, R"({"items":[]})", ""},
      {"owner following", PlaybackCommand{"follow"}, true, std::nullopt, R"({"mode":"follow"})",
       "Following incoming DAW MIDI privately. Live patch edits are not copied."},
      {"owner capturing", CaptureCommand{true}, true, std::nullopt, R"({"capturing":true})",
       "Capturing the last 32 beats. Keep the phrase when ready."},
      {"stop capturing without notes", CaptureCommand{false}, true, std::nullopt, refused + kInvalidPhrase, ""},
      {"test phrase", TestPhraseCommand{}, true, std::nullopt, R"({"mode":"loop","test_phrase":true})", ""},
      {"stopped", PlaybackCommand{"stopped"}, true, std::nullopt, R"({"mode":"stopped"})",
       "Private notes stopped. Draft retained."},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // Taken before each command, because an empty detail_after demands that the text stays exactly
    // as the previous row left it, also after a refusal.
    const std::string before = detail();
    EXPECT_EQ(send(test.command, test.owner, test.token), test.reply);
    EXPECT_EQ(detail(), test.detail_after.empty() ? before : test.detail_after);
  }
  // Kept out of the table because its rows have no deadline column.
  EXPECT_EQ(send(ListCommand{}, true, std::nullopt, Clock::now() - 1ms), refused + kRequestRefused) << "a past deadline";
  // The mode reaches the status through a later publication, not with the reply, so it has to be
  // waited for.
  ASSERT_TRUE(wait_status("mode", R"("stopped")"));
  // Eight events are the four note-ons and four note-offs of the test phrase; stopping playback
  // does not discard them.
  EXPECT_TRUE(wait_status("phrase_events", "8")) << "the test phrase stays the current phrase";
}

// Ids go up even after a cancelled proposal, so a late answer to the first cannot settle the
// second.
TEST_F(Audition, ProposalsTakeIdsInTurnAndLockTheEdits) {
  start();
  ASSERT_TRUE(ready());
  EXPECT_EQ(send(ProposeCommand{}), R"({"proposed":true})");
  EXPECT_EQ(detail(), "Sound proposed. Awaiting Review audition in the original Brindlex instance.");
  EXPECT_EQ(audition_pending_proposal(*shared_), 1U);
  const auto proposed = audition_proposed_state(*shared_, 1);
  ASSERT_TRUE(proposed.has_value());
  EXPECT_FALSE(proposed->empty());
  const std::string pending = std::string("refused: ") + kProposalPending;
  EXPECT_EQ(send(ParameterCommand{0, 0.5F}), pending);
  EXPECT_EQ(send(ProposeCommand{}), pending);
  // Reading stays allowed while a proposal is pending. The value is the single-precision 0.8
  // widened to double, which also shows that the refused change to 0.5 did not get through.
  EXPECT_EQ(send(ParametersCommand{0, ""}), R"({"items":[{"name":"Volume","slot":0,"steps":0,"value":0.800000011920929}],"total":1})");
  EXPECT_TRUE(wait_status("proposal", "true"));
  // Cancelling lifts the lock on edits, which the next proposal proves by being accepted.
  EXPECT_EQ(send(CancelProposalCommand{}), R"({"cancelled":true})");
  EXPECT_EQ(detail(), "Proposal cancelled. Live sound unchanged; draft retained.");
  EXPECT_EQ(send(ProposeCommand{}), R"({"proposed":true})");
  EXPECT_EQ(audition_pending_proposal(*shared_), 2U);
  // Id 1 is no longer readable although a proposal is pending, as the id must match too.
  EXPECT_EQ(audition_proposed_state(*shared_, 1), std::nullopt);
  // Called from the test thread in place of the processor. It writes the status before returning,
  // so the detail can be checked at once.
  audition_answer_proposal(*shared_, 2, std::nullopt);
  EXPECT_EQ(detail(), kHostApplied);
  EXPECT_TRUE(wait_status("proposal", "false"));
  audition_answer_proposal(*shared_, 2, "Declined");
  EXPECT_EQ(detail(), kHostApplied) << "a second answer changes nothing";
  EXPECT_EQ(send(CancelProposalCommand{}), R"({"cancelled":true})") << "also when nothing is pending";
}

// Loading a draft has a fallback: if the plugin refuses the draft, the previous sound is loaded
// back. If that is refused as well, the sound is kept in memory and playback stays off until a
// load succeeds.
TEST_F(Audition, ARejectedDraftPlaysThePreviousSoundAndTwoRejectionsKeepARecoverySound) {
  start();
  ASSERT_TRUE(ready());
  // Drafts saved by the store beside the controller: one the plugin refuses once, one refused twice
  // (the draft and then the backup).
  auto store = draft_store_open(library_.path(), test_plugins::kInstrumentId);
  ASSERT_TRUE(store.has_value());
  auto bytes = [](std::string_view text) { return std::vector<std::uint8_t>(text.begin(), text.end()); };
  // Saved straight through the store, since the page can save just the current sound and not a
  // state the plugin will refuse.
  const auto once = draft_store_save(*store, "Once", std::nullopt, bytes("REFUSE1"), std::nullopt);
  const auto twice = draft_store_save(*store, "Twice", std::nullopt, bytes("REFUSE2"), std::nullopt);
  ASSERT_TRUE(once.has_value() && twice.has_value());

  // Saves the sound as it is before the failing loads, to be compared with the kept sound later
  // and loaded again at the end.
  const std::string saved = send(SaveCommand{"Good"});
  ASSERT_TRUE(saved.starts_with(R"({"saved":")")) << saved;
  // The reply opens with 10 characters, {"saved":", and the 32-character id follows.
  const std::string good_id = saved.substr(10, 32);
  EXPECT_EQ(detail(), "Draft sound and phrase saved separately from the live synth.");

  // The nested host's own text for a state the plugin refuses.
  const std::string rejected = "Preset load failed; current sound may have changed. plugin rejected clap.state load";
  const std::string before = detail();
  // REFUSE1 uses up its single refusal on the draft itself, so loading the previous sound back
  // works.
  EXPECT_EQ(send(LoadCommand{*once}), "refused: " + rejected);
  EXPECT_EQ(detail(), before) << "a refused draft leaves the detail";
  ASSERT_TRUE(wait_status("state", R"("ready")")) << "the previous sound plays again";

  // REFUSE2 refuses the draft and then the backup too, so no playable sound is left in the plugin.
  const std::string lost = send(LoadCommand{*twice});
  EXPECT_EQ(lost, "refused: Draft load and recovery failed: " + rejected +
                      ". Previous sound retained in memory; Save draft can preserve it. Playback disabled.");
  ASSERT_TRUE(wait_status("state", R"("audio_unavailable")"));
  // Playback, edits and proposals each give their own refusal in this condition, so the three
  // texts are checked separately.
  EXPECT_EQ(send(PlaybackCommand{"stopped"}), std::string("refused: ") + kRecoveryHeld);
  EXPECT_EQ(send(ParameterCommand{0, 0.5F}), std::string("refused: ") + kDraftAudioUnavailable);
  EXPECT_EQ(send(ProposeCommand{}), std::string("refused: ") + kRecoveryBeforePropose);
  // Saving still works and writes the sound held in memory, as the plugin no longer has it.
  const std::string kept = send(SaveCommand{"Kept"});
  ASSERT_TRUE(kept.starts_with(R"({"saved":")")) << kept;
  auto kept_draft = draft_store_load(*store, kept.substr(10, 32));
  auto good_draft = draft_store_load(*store, good_id);
  ASSERT_TRUE(kept_draft.has_value() && good_draft.has_value());
  // Both drafts are read back through the store and compared by state, because the two saves have
  // different ids.
  EXPECT_EQ(kept_draft->state, good_draft->state) << "the kept sound is the one before the failed loads";
  EXPECT_TRUE(wait_status("state", R"("audio_unavailable")")) << "saving the kept sound does not restart playback";

  // A load that succeeds ends the recovery condition and playback returns.
  EXPECT_EQ(send(LoadCommand{good_id}), R"({"loaded":")" + good_id + R"("})");
  EXPECT_EQ(detail(), "Saved draft loaded into the private audition. Live sound unchanged.");
  EXPECT_TRUE(wait_status("state", R"("ready")"));
  // Just the nine characters of the prefix are compared, so the wording of this error is left
  // open. The sound loaded before must go on playing.
  EXPECT_EQ(send(LoadCommand{std::string(32, '0')}).substr(0, 9), "refused: ") << "an unknown id";
  EXPECT_TRUE(wait_status("state", R"("ready")"));
}

// The DAW's audio thread feeds blocks while playback flips between following and stopped: the
// processor and the writer change hands every time, and ThreadSanitizer builds check the hand-over.
TEST_F(Audition, PlaybackFlipsWhileTheAudioThreadFeedsBlocks) {
  start();
  ASSERT_TRUE(ready());
  // Capture is on during the flips too, so the fed blocks have a use even while playback is
  // stopped.
  ASSERT_EQ(send(CaptureCommand{true}), R"({"capturing":true})");
  std::atomic<bool> feeding{true};
  // Counts the blocks, to prove at the end that the audio thread really ran beside the flips.
  std::atomic<std::uint64_t> fed{0};
  std::thread audio([&] {
    BlockTransport transport;
    transport.valid = 1;
    transport.playing = 1;
    const BlockMidiEvent note{10, 3, {0x90, 60, 100}, 0};
    while (feeding.load()) {
      audition_recorder_feed(*recorder_, 48000.0, 480, transport, std::span<const BlockMidiEvent>(&note, 1));
      // A block of 480 frames at 48000 Hz lasts 0.01 s, which is 0.02 quarter notes at tempo 120,
      // so both positions advance in step.
      transport.position_quarter_notes += 0.02;
      transport.time_seconds += 0.01;
      fed.fetch_add(1);
      // Blocks come up to ten times faster than real time, which gives the hand-over more chances
      // to collide.
      std::this_thread::sleep_for(1ms);
    }
  });
  bool all_ok = true;
  // Ends at the first wrong reply, so a broken controller gives one message and not a thousand. It
  // uses EXPECT because an early return would destroy the audio thread while joinable and end the
  // process.
  for (int flip = 0; flip < 1000 && all_ok; ++flip) {
    const std::string reply = send(PlaybackCommand{flip % 2 == 0 ? "follow" : "stopped"});
    all_ok = reply == (flip % 2 == 0 ? R"({"mode":"follow"})" : R"({"mode":"stopped"})");
    EXPECT_TRUE(all_ok) << "flip " << flip << ": " << reply;
  }
  // The thread uses locals of this test by reference, so it has to be stopped and joined before
  // they go out of scope.
  feeding = false;
  audio.join();
  EXPECT_GT(fed.load(), 0U);
  EXPECT_TRUE(wait_status("state", R"("ready")"));
}

TEST_F(Audition, TheTestPhrasePlaysItsFourPitches) {
  start();
  ASSERT_TRUE(ready());
  ASSERT_EQ(send(TestPhraseCommand{}), R"({"mode":"loop","test_phrase":true})");
  // Two passes of the 2-second phrase.
  const std::vector<float> left = listen_for(4 * 48'000);
  ASSERT_GE(left.size(), 4U * 48'000U);
  constexpr int kWindow = 8192;  // 5.9 Hz a bin
  std::set<long> heard;
  // Windows overlap by half. A note sounds for 0.375 s, or 18000 samples, so at least two windows
  // starting 4096 apart fall wholly inside it and are not blurred by its neighbours.
  for (std::size_t start = 0; start + kWindow <= left.size(); start += kWindow / 2) {
    const std::vector<float> stretch(left.begin() + static_cast<std::ptrdiff_t>(start),
                                     left.begin() + static_cast<std::ptrdiff_t>(start + kWindow));
    // Skips windows that are nearly silent, such as those in the gaps, where a dominant frequency
    // would mean nothing. The set merges repeats of the same rounded pitch.
    if (std::ranges::max(stretch) > 0.05F) heard.insert(std::lround(dominant_frequency(stretch)));
  }
  // The pitches of keys 60, 64, 67 and 72. Windows across two notes may add other values, so the
  // test asks that each pitch be present and not that nothing else is. The tolerance of 6 Hz is
  // just over one bin, far less than the 62 Hz or more between neighbouring notes.
  for (const double pitch : {261.6, 329.6, 392.0, 523.3}) {
    EXPECT_TRUE(std::ranges::any_of(heard, [&](long heard_hz) { return std::abs(heard_hz - pitch) < 6.0; }))
        << pitch << " Hz";
  }
}

}  // namespace
}  // namespace brindlex::plugin_host::audition
