/*
 * Checks how a command's life in the feedback ledger is settled against a real state store. A
 * command enters through feedback_admit_command and is forwarded, rejected or replayed; a
 * forwarded one stays pending until feedback_reconcile_observation or feedback_terminate_pending
 * settles it. The ledger remembers messages, origins, sequences and pending commands, while the
 * store holds values and revisions, which after set-up change here through reconciliation. Order
 * matters inside a test: a source's new messages need rising sequences, and an echo needs an
 * admitted command to settle. Most tables build a fresh store and ledger per row, so a row cannot
 * lean on the one before it.
 */
#include "brindlex/state_core/feedback.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "store_fixture.hpp"

namespace brindlex::state_core {
namespace {

using namespace testing;
using protocol::MessageType;
using protocol::ObservationCause;
using Status = AcknowledgementStatus;

// Where the instant of an admission does not matter, commands are admitted at one instant.
base::Result<CommandAdmission, AuthoritativeParameterUpdateError> feedback_admit_command(
    FeedbackLedger& ledger, const StateStore& store, const EnvelopeHeader& envelope, const CommandContent& command) {
  // The qualified name is needed: unqualified, the call could not be told apart at a glance from
  // this four-argument overload. Tests that care about time pass the instant as a fifth argument
  // and reach the library function directly.
  return state_core::feedback_admit_command(ledger, store, envelope, command, FeedbackInstant{});
}

// The sources, the gesture and the messages use different first arguments to id. In tests that mix
// both kinds of message, commands take low message numbers and observations start at 50, so an
// observation is not mistaken for a repeat of a command message.
const Identity kClientA = id(0x60);
const Identity kClientB = id(0x61);
const Identity kGesture = id(0x80);
Identity message(std::uint32_t number) { return id(0x70, number); }

// Without an explicit origin a message is its own origin, made of its source and message ID. A
// retry or an echo passes the origin of the first command instead, which is how the ledger
// connects it to that command although its own message ID is new.
EnvelopeHeader envelope(const Identity& source, std::uint64_t sequence, const Identity& message_id,
                        std::optional<Origin> origin = std::nullopt,
                        MessageType type = MessageType::ParameterCommand, const Identity& session = kSession) {
  return EnvelopeHeader{sequence, session, source, message_id, origin.value_or(Origin{source, message_id}),
                        0,        {1, 5},  type};
}
// Observations come from kSource, the owner of the instance, with a sequence of its own. Its
// numbering is separate from that of the clients, so observation 1 may follow client message 5.
EnvelopeHeader observed(std::uint64_t sequence, const Identity& message_id, std::optional<Origin> origin = std::nullopt) {
  return envelope(kSource, sequence, message_id, origin, MessageType::ParameterObservation);
}

// The expected argument is the parameter revision the client believes to be current. Registration
// leaves revisions at 0, so 0 is right until a change has been applied and a number such as 7 or 9
// is a simple way to force a revision rejection.
CommandContent command(std::uint32_t number, std::optional<double> value, std::uint64_t expected,
                       GesturePhase phase = GesturePhase::begin) {
  return CommandContent{kInstance, parameter_id(number), kGesture, phase, value, expected};
}
// A value here is what the plugin or host reports, not a request: the cause decides whether it is
// matched to a command or treated as a fresh change.
ObservationContent observation(std::uint32_t number, double value, ObservationCause cause) {
  return ObservationContent{kInstance, parameter_id(number), value, cause};
}

// Parameters 1 and 2 continuous at 0.5, 3 stepped by 4, 4 an action, 5 read-only.
StateStore feedback_store() {
  // The tests depend on these starting values. A report of 0.5 for parameter 1 is no change, and
  // parameter 3 must still hold 0.25 after a refused echo. Registration does not advance the
  // store, so each test starts at state revision 0.
  StateStore store = store_with_parameters(2);
  (void)state_store_register_parameter(store, stepped(3, 4), 0.25).value();
  (void)state_store_register_parameter(store, action(4), std::nullopt).value();
  auto read_only = fields(kInstance, 5);
  // These flags do not stop the registration or the initial value. They make the store's parameter
  // refuse commands, which the read-only row below sees as rejected_unavailable.
  read_only.flags = protocol::ParameterFlags{true, false, false, false};
  (void)state_store_register_parameter(store, descriptor(std::move(read_only)), 0.5).value();
  return store;
}

// A rejection is still a successful result that carries an acknowledgement. The Result is an error
// when no acknowledgement can be given at all, which ErrorsNameTheirCase covers.
TEST(FeedbackAdmission, ChoosesTheStatusInItsOrder) {
  struct Case {
    const char* name;
    CommandContent command;
    std::uint64_t pending_limit;
    Status status;
  };
  // Most rows have one reason for their status, but the stale row has two: it expects revision 7
  // where the parameter is at 0, and its 0.3 is off the grid of parameter 3. It must come out as
  // rejected_revision, which pins the revision check before the value check. Moving either check
  // would show up here.
  const std::vector<Case> cases = {
      {"admitted", command(1, 0.75, 0), 1024, Status::forwarded},
      {"cancel without a value is admitted", command(1, std::nullopt, 0, GesturePhase::cancel), 1024,
       Status::forwarded},
      {"stale revision wins over an invalid value", command(3, 0.3, 7), 1024, Status::rejected_revision},
      {"read-only", command(5, 0.75, 0), 1024, Status::rejected_unavailable},
      {"off the grid", command(3, 0.3, 0), 1024, Status::rejected_invalid_value},
      {"above 1", command(1, 1.5, 0), 1024, Status::rejected_invalid_value},
      {"busy with this client's pending command", command(2, 0.25, 0), 1024, Status::rejected_busy},
      {"pending limit reached", command(1, 0.75, 0), 1, Status::rejected_unavailable},
  };
  for (const Case& c : cases) {
    StateStore store = feedback_store();
    // Just the pending limit differs between rows. With a limit of 1 the set-up command below
    // takes the whole allowance, so the next command is rejected as unavailable although parameter
    // 1 itself is free.
    FeedbackLedger ledger(kSession, FeedbackLimits{c.pending_limit, 4096, 8192, 256});
    // One command is pending on parameter 2 in every case.
    ASSERT_EQ(feedback_admit_command(ledger, store, envelope(kClientA, 1, message(1)), command(2, 0.75, 0))
                  .value()
                  .disposition,
              AdmissionDisposition::forwarded);
    // Sequence 2 and a new message ID make this a fresh command from the same client, so its
    // status comes from the checks under test and not from the repeat or sequence rules.
    const auto admission = feedback_admit_command(ledger, store, envelope(kClientA, 2, message(2)), c.command);
    ASSERT_TRUE(admission.has_value()) << c.name << ": " << admission.error().text();
    EXPECT_EQ(admission->acknowledgement.status, c.status) << c.name;
    EXPECT_EQ(admission->acknowledgement.expected_revision, c.command.expected_revision) << c.name;
    EXPECT_EQ(admission->acknowledgement.actual_revision, 0U) << c.name;
    // The requested value is returned as it was sent, including the missing value of the cancel
    // row and the 1.5 that was refused.
    EXPECT_EQ(admission->acknowledgement.requested_value, c.command.normalized_value) << c.name;
    const Origin origin{kClientA, message(2)};
    // A rejected origin is remembered as well, so a later retry can be answered with the same
    // rejection instead of being judged anew.
    EXPECT_TRUE(feedback_origin_known(ledger, origin)) << c.name;
    if (c.status == Status::forwarded) {
      EXPECT_EQ(admission->disposition, AdmissionDisposition::forwarded) << c.name;
      // What goes to the plugin must carry the origin, because the echo is matched to the pending
      // command by that origin. In the first row this is client A with message 2 and value 0.75.
      EXPECT_EQ(admission->forward, (QueuedPluginCommand{c.command, origin})) << c.name;
      EXPECT_EQ(feedback_pending_origin_for(ledger, address(1)), origin) << c.name;
      EXPECT_TRUE(feedback_acknowledgement_message(admission->acknowledgement).has_value()) << c.name;
    } else {
      EXPECT_EQ(admission->disposition, AdmissionDisposition::rejected) << c.name;
      EXPECT_FALSE(admission->forward.has_value()) << c.name;
      // The one that remains is the set-up command on parameter 2; a rejected command does not
      // take up a pending slot.
      EXPECT_EQ(ledger.pending_count(), 1U) << c.name;
    }
    EXPECT_EQ(store.state_revision(), 0U) << c.name;  // admission never changes state
  }
}

// The commands forwarded before a time are the ones a plugin has left without an echo that long;
// settled, their parameter takes commands again.
TEST(FeedbackAdmission, PendingCommandsAreListedByWhenTheyWereForwarded) {
  StateStore store = feedback_store();
  FeedbackLedger ledger(kSession);
  const FeedbackInstant start{};
  using std::chrono::seconds;
  // The two commands go to different parameters, since a second one on parameter 1 would be busy.
  // They are forwarded at 1 and 3 seconds, so a cut at 2 seconds separates them.
  ASSERT_EQ(feedback_admit_command(ledger, store, envelope(kClientA, 1, message(1)), command(1, 0.75, 0), start + seconds(1))
                ->disposition,
            AdmissionDisposition::forwarded);
  ASSERT_EQ(feedback_admit_command(ledger, store, envelope(kClientA, 2, message(2)), command(2, 0.75, 0), start + seconds(3))
                ->disposition,
            AdmissionDisposition::forwarded);
  // The bound is exclusive: a command forwarded at exactly 1 second is not older than 1 second. A
  // caller that computes the cut as now minus a timeout therefore gets commands that have waited
  // longer than the timeout.
  EXPECT_TRUE(feedback_pending_forwarded_before(ledger, start + seconds(1)).empty()) << "not strictly before";
  EXPECT_EQ(feedback_pending_forwarded_before(ledger, start + seconds(2)), (std::vector<Origin>{{kClientA, message(1)}}));
  EXPECT_EQ(feedback_pending_forwarded_before(ledger, start + seconds(4)).size(), 2U);

  // Age alone frees nothing. Four seconds after it was forwarded the first command still holds
  // parameter 1, until something settles it.
  EXPECT_EQ(feedback_admit_command(ledger, store, envelope(kClientA, 3, message(3)), command(1, 0.5, 0), start + seconds(5))
                ->acknowledgement.status,
            Status::rejected_busy);
  const auto settled = feedback_terminate_pending(ledger, store, {kClientA, message(1)}, Status::rejected_unavailable);
  // There are two layers to check: the outer Result says whether the call was allowed, and the
  // inner optional whether a pending command with that origin was found.
  ASSERT_TRUE(settled.has_value() && settled->has_value());
  EXPECT_EQ((*settled)->status, Status::rejected_unavailable);
  EXPECT_EQ(feedback_pending_forwarded_before(ledger, start + seconds(4)), (std::vector<Origin>{{kClientA, message(2)}}));
  EXPECT_EQ(feedback_admit_command(ledger, store, envelope(kClientA, 4, message(4)), command(1, 0.5, 0), start + seconds(6))
                ->disposition,
            AdmissionDisposition::forwarded);
}

// These inputs give an error and no acknowledgement, because the command cannot be tied to this
// session or to a parameter with a scalar value. Contrast the read-only parameter, which exists
// and has a value and so gets a proper rejection.
TEST(FeedbackAdmission, ErrorsNameTheirCase) {
  struct Case {
    const char* name;
    EnvelopeHeader envelope;
    CommandContent command;
    std::string error;
  };
  // Each row is correct except for the one thing its name states. The action row sends a cancel
  // without a value, so the error comes from the parameter having no scalar state and not from a
  // value that does not fit.
  const std::vector<Case> cases = {
      {"another session", envelope(kClientA, 1, message(1), std::nullopt, MessageType::ParameterCommand, id(0x02)),
       command(1, 0.75, 0), "feedback session " + id(0x02).text() + " does not match " + kSession.text()},
      {"not a command", envelope(kClientA, 1, message(1), std::nullopt, MessageType::ParameterObservation),
       command(1, 0.75, 0), "expected parameter.command, received parameter.observation"},
      {"unknown parameter", envelope(kClientA, 1, message(1)), command(9, 0.75, 0),
       "unknown feedback parameter " + address(9).text()},
      {"action parameter", envelope(kClientA, 1, message(1)), command(4, std::nullopt, 0, GesturePhase::cancel),
       "feedback parameter " + address(4).text() + " has no durable scalar value"},
  };
  for (const Case& c : cases) {
    StateStore store = feedback_store();
    FeedbackLedger ledger(kSession);
    const auto admission = feedback_admit_command(ledger, store, c.envelope, c.command);
    ASSERT_FALSE(admission.has_value()) << c.name;
    EXPECT_EQ(admission.error().text(), c.error) << c.name;
    EXPECT_EQ(ledger.message_count(), 0U) << c.name;  // nothing recorded
  }
}

TEST(FeedbackAdmission, RepeatsAndRetriesReplayTheFirstAcknowledgement) {
  StateStore store = feedback_store();
  FeedbackLedger ledger(kSession);
  // Starting at sequence 5 shows that a source need not begin at 1; it sets the high-water mark
  // the later steps are measured against.
  const auto first = feedback_admit_command(ledger, store, envelope(kClientA, 5, message(1)), command(1, 0.75, 0));
  ASSERT_TRUE(first.has_value());

  // The same message again: replayed, not forwarded, not recorded again.
  const auto repeated = feedback_admit_command(ledger, store, envelope(kClientA, 5, message(1)), command(1, 0.75, 0));
  // A repeat has the same sequence as the first message, 5, which does not rise above the mark. It
  // must therefore be recognised by its message ID before the sequence rule is applied, or a plain
  // resend would fail.
  ASSERT_TRUE(repeated.has_value());
  EXPECT_EQ(repeated->disposition, AdmissionDisposition::replayed);
  EXPECT_EQ(repeated->acknowledgement, first->acknowledgement);
  EXPECT_FALSE(repeated->forward.has_value());
  EXPECT_EQ(ledger.message_count(), 1U);

  // A retry of the same origin under a new message id and a higher sequence: replayed and recorded.
  const Origin origin{kClientA, message(1)};
  // The new message has its own ID and sequence 6, but names message 1 as its origin. The ledger
  // finds the settled or pending outcome through the origin, so the plugin does not receive the
  // command twice.
  const auto retried =
      feedback_admit_command(ledger, store, envelope(kClientA, 6, message(2), origin), command(1, 0.75, 0));
  ASSERT_TRUE(retried.has_value());
  EXPECT_EQ(retried->disposition, AdmissionDisposition::replayed);
  EXPECT_EQ(retried->acknowledgement, first->acknowledgement);
  EXPECT_EQ(ledger.message_count(), 2U);
  // The replay answers with the stored acknowledgement and leaves the original command pending, as
  // it still waits for its echo.
  EXPECT_EQ(ledger.pending_count(), 1U);

  struct Case {
    const char* name;
    EnvelopeHeader envelope;
    CommandContent command;
    std::string error;
  };
  // The rows share the ledger above, where the high-water mark is 6. Sequence 9 would pass the
  // sequence rule, yet the error names the message ID, so content is compared first. The last row
  // still reports high-water 6 after the first row tried 7, which shows that a refused message
  // does not move the mark.
  const std::vector<Case> cases = {
      {"retry with another value", envelope(kClientA, 7, message(3), origin), command(1, 0.5, 0),
       "origin " + origin.text() + " was reused with different content"},
      {"message id with another content", envelope(kClientA, 5, message(1)), command(1, 0.5, 0),
       "message ID " + message(1).text() + " was reused with different content"},
      {"message id with another sequence", envelope(kClientA, 9, message(1)), command(1, 0.75, 0),
       "message ID " + message(1).text() + " was reused with different content"},
      {"sequence not above the high-water mark", envelope(kClientA, 6, message(4)), command(2, 0.75, 0),
       "source " + kClientA.text() + " sequence 6 does not follow high-water 6"},
  };
  for (const Case& c : cases) {
    const auto result = feedback_admit_command(ledger, store, c.envelope, c.command);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().text(), c.error) << c.name;
  }
  // Still the first command and its retry: none of the four refusals added a message.
  EXPECT_EQ(ledger.message_count(), 2U);
}

TEST(FeedbackAdmission, ARepeatBeyondSettledRetentionIsRefused) {
  StateStore store = feedback_store();
  // The second limit is how many settled acknowledgements are kept, here one. Both commands below
  // expect revision 9 where the parameters are at 0, so they are rejected and settled at once, and
  // the second pushes out the first.
  FeedbackLedger ledger(kSession, FeedbackLimits{1024, 1, 8192, 256});
  ASSERT_EQ(feedback_admit_command(ledger, store, envelope(kClientA, 1, message(1)), command(1, 0.75, 9))
                ->disposition,
            AdmissionDisposition::rejected);
  ASSERT_TRUE(feedback_admit_command(ledger, store, envelope(kClientA, 2, message(2)), command(2, 0.75, 9)));
  EXPECT_EQ(ledger.settled_count(), 1U);
  // The ledger still knows this message but no longer has its answer. It must report that rather
  // than admit the command again, since a repeat taken as new could reach the plugin a second
  // time.
  const auto beyond = feedback_admit_command(ledger, store, envelope(kClientA, 1, message(1)), command(1, 0.75, 9));
  ASSERT_FALSE(beyond.has_value());
  EXPECT_EQ(beyond.error().text(),
            "duplicate origin " + (Origin{kClientA, message(1)}).text() + " is outside acknowledgement retention");
}

TEST(FeedbackAdmission, SourcesHaveHighWaterMarksUpToTheSourceLimit) {
  StateStore store = feedback_store();
  FeedbackLedger ledger(kSession);
  // The first message of a source passes with any sequence.
  ASSERT_TRUE(feedback_admit_command(ledger, store, envelope(id(0x90, 0), 1000, message(1000)), command(1, 0.5, 9)));
  // Sources 1 to 255 join source 0 and fill the limit of 256 exactly. The expected revision 9
  // makes each command a rejection, so parameter 1 does not become busy, and the count shows that
  // a rejected command registers its source too.
  for (std::uint32_t source = 1; source < 256; ++source) {
    ASSERT_TRUE(
        feedback_admit_command(ledger, store, envelope(id(0x90, source), 1, message(source)), command(1, 0.5, 9)));
  }
  EXPECT_EQ(ledger.source_count(), 256U);
  // The 257th source is turned away with an error, not an acknowledgement. No known source is
  // dropped to make room, as that would lose its high-water mark; source 0 goes on below with 1001
  // after 1000.
  const auto refused =
      feedback_admit_command(ledger, store, envelope(id(0x90, 256), 1, message(256)), command(1, 0.5, 9));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "feedback source limit 256 reached");
  EXPECT_TRUE(
      feedback_admit_command(ledger, store, envelope(id(0x90, 0), 1001, message(1001)), command(1, 0.5, 9)));
}

TEST(FeedbackEcho, AppliesThePendingCommandAndIgnoresALateRepeat) {
  StateStore store = feedback_store();
  FeedbackLedger ledger(kSession);
  // Admission leaves the store at revision 0 with value 0.5. The change to 0.75 happens when the
  // echo arrives.
  ASSERT_TRUE(feedback_admit_command(ledger, store, envelope(kClientA, 1, message(1)), command(1, 0.75, 0)));
  const Origin origin{kClientA, message(1)};

  const auto echo = feedback_reconcile_observation(ledger, store, observed(1, message(50), origin),
                                                   observation(1, 0.75, ObservationCause::command_echo));
  ASSERT_TRUE(echo.has_value()) << echo.error().text();
  EXPECT_EQ(echo->disposition, ReconciliationDisposition::command_applied);
  ASSERT_EQ(echo->acknowledgements.size(), 1U);
  EXPECT_EQ(echo->acknowledgements[0].status, Status::applied);
  // The expected revision is what the command was sent with, and the actual one is the revision
  // after the change: 0 became 1. A client can use the pair to move on to its next command.
  EXPECT_EQ(echo->acknowledgements[0].expected_revision, 0U);
  EXPECT_EQ(echo->acknowledgements[0].actual_revision, 1U);
  EXPECT_EQ(echo->acknowledgements[0].state_revision, 1U);
  EXPECT_EQ(echo->acknowledgements[0].origin, origin);
  ASSERT_TRUE(echo->update.has_value());
  EXPECT_EQ(echo->update->cause, ObservationCause::command_echo);
  EXPECT_EQ(echo->update->authoritative_value, 0.75);
  EXPECT_EQ(store.state_revision(), 1U);
  EXPECT_EQ(ledger.pending_count(), 0U);

  // The same observation message again is a duplicate; a second echo of the origin comes too late.
  EXPECT_EQ(feedback_reconcile_observation(ledger, store, observed(1, message(50), origin),
                                           observation(1, 0.75, ObservationCause::command_echo))
                ->disposition,
            ReconciliationDisposition::duplicate);
  // New message, new sequence, same origin: not a duplicate message, but its command is already
  // settled. Its value 0.5 must not be applied, or a delayed echo would undo a newer state, so the
  // durable value stays 0.75 and no update is produced.
  const auto late = feedback_reconcile_observation(ledger, store, observed(2, message(51), origin),
                                                   observation(1, 0.5, ObservationCause::command_echo));
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(late->disposition, ReconciliationDisposition::late_echo_ignored);
  EXPECT_TRUE(late->acknowledgements.empty());
  EXPECT_FALSE(late->update.has_value());
  EXPECT_EQ(state_store_durable_value(store, address(1)), 0.75);

  // An echo that names the settled origin for another parameter reuses it.
  const auto reused = feedback_reconcile_observation(ledger, store, observed(3, message(52), origin),
                                                     observation(2, 0.5, ObservationCause::command_echo));
  ASSERT_FALSE(reused.has_value());
  EXPECT_EQ(reused.error().text(), "origin " + origin.text() + " was reused with different content");
}

TEST(FeedbackEcho, SettlesEachClientsCommandAgainstTheFirstApplied) {
  struct Case {
    const char* name;
    double second_value;
    Status status;
    std::uint64_t actual;
  };
  // With 0.25 the second client loses, since its value differs from the current 0.75. With 0.75
  // the state already is what it asked for, so it gets applied at revision 1 without a further
  // revision.
  const std::vector<Case> cases = {
      {"another value is stale", 0.25, Status::rejected_revision, 1},
      {"the same value counts as applied", 0.75, Status::applied, 1},
  };
  for (const Case& c : cases) {
    StateStore store = feedback_store();
    FeedbackLedger first(kSession);
    FeedbackLedger second(kSession);
    ASSERT_EQ(feedback_admit_command(first, store, envelope(kClientA, 1, message(1)), command(1, 0.75, 0))
                  ->disposition,
              AdmissionDisposition::forwarded);
    // Another client's command on the same parameter is admitted on its own ledger.
    ASSERT_EQ(feedback_admit_command(second, store, envelope(kClientB, 1, message(2)), command(1, c.second_value, 0))
                  ->disposition,
              AdmissionDisposition::forwarded);
    ASSERT_TRUE(feedback_reconcile_observation(first, store, observed(1, message(50), Origin{kClientA, message(1)}),
                                               observation(1, 0.75, ObservationCause::command_echo)));
    // Sequence 2 is the first observation the second ledger sees, and a first message passes with
    // any sequence.
    const auto echo =
        feedback_reconcile_observation(second, store, observed(2, message(51), Origin{kClientB, message(2)}),
                                       observation(1, c.second_value, ObservationCause::command_echo));
    ASSERT_TRUE(echo.has_value()) << c.name << ": " << echo.error().text();
    ASSERT_EQ(echo->acknowledgements.size(), 1U) << c.name;
    EXPECT_EQ(echo->acknowledgements[0].status, c.status) << c.name;
    EXPECT_EQ(echo->acknowledgements[0].expected_revision, 0U) << c.name;
    EXPECT_EQ(echo->acknowledgements[0].actual_revision, c.actual) << c.name;
    EXPECT_EQ(store.state_revision(), 1U) << c.name;  // the second echo changed nothing
    // An update comes with both outcomes, but it names a cause just when the command counted as
    // applied. Without a cause it tells the client the current value and does not announce a
    // change.
    EXPECT_EQ(echo->update->cause.has_value(), c.status == Status::applied) << c.name;
    EXPECT_TRUE(feedback_acknowledgement_message(echo->acknowledgements[0]).has_value()) << c.name;
  }
}

TEST(FeedbackEcho, AnEchoTheDescriptorRefusesSettlesAsInvalid) {
  StateStore store = feedback_store();
  FeedbackLedger ledger(kSession);
  // The command itself is valid: 0.5 is on the grid of parameter 3. The bad value 0.3 comes from
  // the plugin's echo below.
  ASSERT_TRUE(feedback_admit_command(ledger, store, envelope(kClientA, 1, message(1)), command(3, 0.5, 0)));
  const auto echo = feedback_reconcile_observation(ledger, store, observed(1, message(50), Origin{kClientA, message(1)}),
                                                   observation(3, 0.3, ObservationCause::command_echo));
  ASSERT_TRUE(echo.has_value());
  // The same 0.3 in a host observation is an error, but here a command is waiting. It has to be
  // settled with a rejection, or it would keep parameter 3 busy.
  EXPECT_EQ(echo->disposition, ReconciliationDisposition::command_rejected);
  EXPECT_EQ(echo->acknowledgements.at(0).status, Status::rejected_invalid_value);
  EXPECT_FALSE(echo->update->cause.has_value());
  EXPECT_EQ(state_store_durable_value(store, address(3)), 0.25);
}

TEST(FeedbackHost, AHostChangeSupersedesThePendingCommandEvenWithoutAChange) {
  StateStore store = feedback_store();
  FeedbackLedger ledger(kSession);
  ASSERT_TRUE(feedback_admit_command(ledger, store, envelope(kClientA, 1, message(1)), command(1, 0.75, 0)));
  const Origin command_origin{kClientA, message(1)};

  // The observation has no borrowed origin and reports 0.5, which parameter 1 already holds. It
  // still wins over the pending 0.75, because the host has spoken after the command was sent; the
  // decision does not depend on a change of value.
  const auto host = feedback_reconcile_observation(ledger, store, observed(1, message(50)),
                                                   observation(1, 0.5, ObservationCause::host_automation));
  ASSERT_TRUE(host.has_value()) << host.error().text();
  EXPECT_EQ(host->disposition, ReconciliationDisposition::host_applied);
  EXPECT_EQ(store.state_revision(), 0U);  // the value was current: no revision advanced
  ASSERT_EQ(host->acknowledgements.size(), 1U);
  EXPECT_EQ(host->acknowledgements[0].status, Status::superseded_by_host);
  // The acknowledgement keeps the client's origin, so the client can tell which command was
  // overruled, while the reconciliation as a whole has the origin of the host's message.
  EXPECT_EQ(host->acknowledgements[0].origin, command_origin);
  EXPECT_EQ(host->update->cause, ObservationCause::host_automation);
  EXPECT_EQ(host->origin, (Origin{kSource, message(50)}));
  EXPECT_EQ(ledger.pending_count(), 0U);

  // The superseded command's echo arrives afterwards and changes nothing.
  const auto late = feedback_reconcile_observation(ledger, store, observed(2, message(51), command_origin),
                                                   observation(1, 0.75, ObservationCause::command_echo));
  // Superseding settled the origin, so the 0.75 that the client asked for counts as late and the
  // host's 0.5 stands.
  EXPECT_EQ(late->disposition, ReconciliationDisposition::late_echo_ignored);
  EXPECT_EQ(state_store_durable_value(store, address(1)), 0.5);

  // Nothing is pending now, so there is nobody to acknowledge, and 0.25 differs from 0.5, so both
  // the parameter and the store go from revision 0 to 1.
  const auto changed = feedback_reconcile_observation(ledger, store, observed(3, message(52)),
                                                      observation(1, 0.25, ObservationCause::plugin_editor));
  ASSERT_TRUE(changed.has_value());
  EXPECT_TRUE(changed->acknowledgements.empty());
  EXPECT_EQ(changed->update->parameter_revision, 1U);
  EXPECT_EQ(changed->update->state_revision, 1U);
  EXPECT_EQ(store.state_revision(), 1U);
}

TEST(FeedbackHost, ObservationErrorsNameTheirCase) {
  struct Case {
    const char* name;
    EnvelopeHeader envelope;
    ObservationContent observation;
    std::string error;
  };
  // The first row works because envelope defaults to the command type. The borrowed origin is
  // refused for a plugin_editor change, while a command_echo needs just such an origin. The 0.3
  // row fails outright, as there is no command that a rejection could be sent to.
  const std::vector<Case> cases = {
      {"not an observation", envelope(kSource, 1, message(50)), observation(1, 0.5, ObservationCause::host_other),
       "expected parameter.observation, received parameter.command"},
      {"from a source that does not own the instance",
       envelope(kClientA, 1, message(50), std::nullopt, MessageType::ParameterObservation),
       observation(1, 0.5, ObservationCause::host_other),
       "observation source " + kClientA.text() + " does not own the instance; expected " + kSource.text()},
      {"a fresh observation with a borrowed origin", observed(1, message(50), Origin{kClientA, message(1)}),
       observation(1, 0.5, ObservationCause::plugin_editor),
       "fresh host observation illegally reused origin " + (Origin{kClientA, message(1)}).text()},
      {"unknown instance", observed(1, message(50)),
       ObservationContent{kOtherInstance, parameter_id(1), 0.5, ObservationCause::host_other},
       "unknown feedback parameter " + address(1, kOtherInstance).text()},
      {"a value the descriptor refuses", observed(1, message(50)), observation(3, 0.3, ObservationCause::host_other),
       "value is invalid for parameter kind at " + address(3).text()},
  };
  for (const Case& c : cases) {
    StateStore store = feedback_store();
    FeedbackLedger ledger(kSession);
    const auto result = feedback_reconcile_observation(ledger, store, c.envelope, c.observation);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().text(), c.error) << c.name;
    // A refused observation is not recorded as a message.
    EXPECT_EQ(ledger.message_count(), 0U) << c.name;
  }
}

TEST(FeedbackTermination, SettlesOnlyWithTheThreeTerminalStatuses) {
  StateStore store = feedback_store();
  FeedbackLedger ledger(kSession);
  ASSERT_TRUE(feedback_admit_command(ledger, store, envelope(kClientA, 1, message(1)), command(1, 0.75, 0)));
  const Origin origin{kClientA, message(1)};

  // An applied status claims a change in the store, and termination makes none, so it is refused
  // as an error.
  const auto refused = feedback_terminate_pending(ledger, store, origin, Status::applied);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "applied cannot terminate a pending source command");
  // An origin with nothing pending is no error but an empty result, so a caller may terminate a
  // command that was settled in the meantime.
  EXPECT_EQ(feedback_terminate_pending(ledger, store, Origin{kClientA, message(9)}, Status::rejected_unavailable)
                .value(),
            std::nullopt);
  // Neither of the two calls above touched the waiting command.
  EXPECT_EQ(feedback_pending_origins(ledger), std::vector<Origin>{origin});

  const auto terminated = feedback_terminate_pending(ledger, store, origin, Status::rejected_unavailable).value();
  ASSERT_TRUE(terminated.has_value());
  EXPECT_EQ(terminated->status, Status::rejected_unavailable);
  // The value is the store's current 0.5, not the requested 0.75, so the client can go back to
  // what is true.
  EXPECT_EQ(terminated->authoritative_value, 0.5);
  EXPECT_TRUE(feedback_pending_commands(ledger).empty());
  EXPECT_EQ(feedback_pending_origin_for(ledger, address(1)), std::nullopt);
  // Settled, so a retry replays the termination.
  const auto retry =
      feedback_admit_command(ledger, store, envelope(kClientA, 2, message(2), origin), command(1, 0.75, 0));
  // The retry has a fresh message ID and sequence but the old origin. It is not forwarded again
  // although parameter 1 is free by now.
  EXPECT_EQ(retry->disposition, AdmissionDisposition::replayed);
  EXPECT_EQ(retry->acknowledgement.status, Status::rejected_unavailable);
}

}  // namespace
}  // namespace brindlex::state_core
