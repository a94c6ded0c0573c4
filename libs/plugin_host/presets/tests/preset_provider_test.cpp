/*
 * Exercises the preset provider, from single request texts up to a live thread that talks to a
 * relay over WebSocket. Most tests build a Provider, which wires a real port and session to a
 * manual clock and a scripted adapter: a request goes in as JSON, the session's wait callback lets
 * the adapter take and answer the job, and the reply comes back decoded. Capture tests call the
 * session's turns themselves and take the inspection job by hand. The thread tests use real time
 * and sockets and find each other through an owner file in a temporary folder. In a Provider, time
 * moves only when a wait times out or a test moves the clock, so deadlines of 30 s are checked
 * without sleeping.
 */
#include "brindlex/plugin_host/presets/preset_provider.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "brindlex/net/tcp.hpp"
#include "brindlex/net/websocket.hpp"
#include "brindlex/plugin_bridge/daemon_owner.hpp"
#include "brindlex/plugin_bridge/rpc_messages.hpp"
#include "brindlex/plugin_host/presets/factory_sources.hpp"
#include "brindlex/plugin_host/presets/plugin_state.hpp"
#include "brindlex/plugin_host/presets/vst3_programs.hpp"
#include "brindlex/test_support/eventually.hpp"
#include "brindlex/test_support/temporary_folder.hpp"
#include "vst3_preset_fixture.hpp"

namespace brindlex::plugin_host::presets {
namespace {

using namespace std::chrono_literals;
using plugin_bridge::PresetResponse;
using Wait = PluginStateReplyReceiver::Wait;

// The port, the start data and the request texts must agree on this identity; a request carrying
// another one is answered with an error instead of being served.
constexpr char kIdentity[] = "0123456789abcdef0123456789abcdef";
constexpr char kCorrelation[] = "123e4567-e89b-42d3-a456-426614174000";
// As an array this includes the terminating zero, which is why the byte vectors built from it stop
// at std::end minus one.
constexpr char kPlugin[] = "org.example.synth";
// Any instant: the port reads no clock of its own.
const base::MonotonicInstant t0 = base::ManualClock().now();

// What the hosting adapter does, run at each of the provider's waits under the test clock: take the
// job at one time, answer it at another (a state-changing success then reconnects at once).
struct ScriptedAdapter {
  // Both times count from `sent_at`, not from the start of the test; an empty value means the step
  // never happens.
  std::optional<std::chrono::milliseconds> take_at = 0ms;
  std::optional<std::chrono::milliseconds> answer_at = 0ms;
  // The default answer is a success without bytes. That is enough for state changes, but an
  // inspection needs exactly one byte, so tests that inspect successfully replace it.
  std::function<PluginStateReply(const PluginStateRequest&)> reply = [](const PluginStateRequest&) {
    return PluginStateReply(std::vector<std::uint8_t>{});
  };
  bool drop_taken = false;  // drops a taken job unanswered
  // Holds variant indices, so tests can tell which kind of job ran last and, by the size, whether
  // a request reached the adapter at all.
  std::vector<std::size_t> kinds;  // of the requests taken
  // A job held between its take and its answer. While it is set no second job is taken; after a
  // timed-out operation it still holds the abandoned job for the test to examine.
  std::optional<PluginStateJob> taken;
  base::MonotonicInstant sent_at{};

  // The three parts run in the order refresh, take, answer. A job can be taken and answered in one
  // step, but the refresh that follows its answer has to wait for the next step, so even an
  // immediate state change costs one poll interval.
  void step(PresetProviderPort& port, base::MonotonicInstant now) {
    // The controls of a state change reconnect one step after it was answered.
    if (port.refreshing()) port.native_preset_load_expire(true, now);
    if (!taken && take_at && now - sent_at >= *take_at) {
      if (auto job = port.native_preset_load_take(now)) {
        kinds.push_back(job->request().index());
        // Marked before the answer is due, so a provider that polls in between sees the job as
        // running and no longer as waiting for pickup.
        native_preset_load_mark_applying(*job);
        // With `drop_taken` the job stays in the local variable and is destroyed at the end of
        // this block, which the waiting side sees as a reply that will not come.
        if (!drop_taken) taken = std::move(job);
      }
    }
    if (taken && answer_at && now - sent_at >= *answer_at) {
      // The answer is computed while the job is still held, because the callback receives a
      // reference to the request inside it.
      PluginStateReply answer = reply(taken->request());
      PluginStateJob job = std::move(*taken);
      // Moving out of an optional leaves it engaged, so it has to be reset or the next step would
      // try to answer an empty job.
      taken.reset();
      port.native_preset_load_finish(std::move(job), std::move(answer), now);
      // A save needs this: its capture is followed by a confirmation, and with `answer_at` at 100
      // ms each of the two would take 100 ms counted from its own start.
      sent_at = now;  // a second job of the same operation starts its own script
    }
  }
};

// Members are destroyed in reverse order, so the session goes first, while the port, clock and
// adapter that its wait callback uses still exist, and the folder goes last. The callback keeps
// `this`, so a Provider must stay where it was built.
struct Provider {
  test_support::TemporaryFolder folder;
  // Built from an empty start: the tests use this port for its channels and shared state, while
  // the session receives the filled start below.
  PresetProviderPort port{PresetProviderStart{}};
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>(t0);
  ScriptedAdapter adapter;
  std::vector<std::string> progress;
  // Makes the progress callback return false, which tells the session that its client has gone.
  bool observer_gone = false;
  std::unique_ptr<PresetProviderSession> session;

  // A VST3's provider has the program slot of its bridge, the class identity its files must carry,
  // and its factory files below `vst3_root`.
  explicit Provider(bool saved_sounds = true, std::optional<std::filesystem::path> vst3_root = std::nullopt) {
    // The presence of a factory root alone decides the format, and with it the start data, the
    // library's format and whether there is a program slot.
    const bool vst3 = vst3_root.has_value();
    PresetProviderStart start{folder.path().string(), kIdentity, static_cast<std::uint8_t>(vst3 ? 1 : 0), kPlugin, "1.0", std::nullopt, saved_sounds};
    auto library = managed_library_open(folder.path() / "preset-library", vst3 ? PluginFormat::Vst3 : PluginFormat::Clap,
                                        std::vector<std::uint8_t>(std::begin(kPlugin), std::end(kPlugin) - 1));
    // Stays null for a CLAP provider, which has no bridge slot to share.
    std::shared_ptr<Vst3ProgramSlot> programs;
    FactoryFolders folders;
    if (vst3) {
      programs = std::make_shared<Vst3ProgramSlot>(kPlugin);
      // The slot has to know the class before the session is built, since the factory files are
      // matched against it.
      EXPECT_TRUE(programs->class_identity()->vst3_class_identity_offer(kClassId));
      folders.more_vst3_roots.push_back(*vst3_root);
    }
    PresetProviderShared shared{port.user_channel(), port.inspection_channel(), port.shared_favorites(),
                                port.current_native(), port.capture(),         programs,
                                port.stop_flag()};
    // Replaces real waiting. The adapter acts first, then the reply is polled with a deadline
    // already past, so the call does not block. Only a timed-out poll advances the clock, by one
    // step; without that the provider would poll forever at the same instant and no deadline would
    // be reached.
    ProviderTime time{clock, [this](PluginStateReplyReceiver& reply, std::chrono::milliseconds step) {
                        adapter.step(port, now());
                        const Wait wait = reply.wait_until(base::MonotonicInstant::min());
                        if (wait == Wait::timed_out) clock->advance(step);
                        return wait;
                      }};
    session = std::make_unique<PresetProviderSession>(std::move(start), std::move(shared), std::move(*library),
                                                      std::move(time), std::move(folders));
  }
  [[nodiscard]] base::MonotonicInstant now() const { return clock->now(); }
  // Advances by the difference, so `at` is an absolute instant and should not lie before the
  // present one.
  void move_to(base::MonotonicInstant at) const { clock->advance(at - clock->now()); }

  // The reply to one request text, decoded.
  PresetResponse request(const std::string& operation, bool correlated = false, std::uint32_t id = 7) {
    // Restarts the adapter's script, so its take and answer times count from this request however
    // far earlier ones moved the clock.
    adapter.sent_at = now();
    // The operation is pasted in as raw JSON and has to be a complete object. The correlation
    // field is left out altogether when not wanted, because its presence decides whether phases
    // are streamed.
    const std::string text = "{\"request_id\":" + std::to_string(id) +
                             (correlated ? std::string(",\"correlation\":\"") + kCorrelation + "\"" : "") +
                             ",\"instance_id\":\"" + kIdentity + "\",\"operation\":" + operation + "}";
    auto reply = session->handle_text(text, [this](std::string_view message) {
      // Only the phase of each message is kept, and phases of successive requests accumulate in
      // the same list.
      progress.emplace_back(plugin_bridge::provider_message_from_json(message).value().find("phase")->if_string()->c_str());
      return !observer_gone;
    });
    // Two layers are checked: the outer one says the text was handled without a connection fault,
    // the inner one that there is a reply to send.
    EXPECT_TRUE(reply && *reply) << text;
    auto value = plugin_bridge::provider_message_from_json(**reply);
    return plugin_bridge::preset_response_from_value(*value).value();
  }

  // Gives success a visible text too, so one string comparison covers both outcomes and a failure
  // prints the real error.
  std::string error_of(const std::string& operation, bool correlated = false) {
    const PresetResponse reply = request(operation, correlated);
    return reply.error.value_or("(none)");
  }

  // Saves a preset through the adapter, which hands over `state` as the plugin's.
  PresetResponse save(const std::string& name, std::vector<std::uint8_t> state = {1, 2, 3}) {
    // The scripted reply stays installed after the save: later requests in the same test get these
    // bytes too until it is replaced. The state is captured by value because it has to outlive
    // this call.
    adapter.reply = [state](const PluginStateRequest&) { return PluginStateReply(state); };
    return request(R"({"kind":"save","name":")" + name + "\"}");
  }
};

TEST(PluginStateOperation, WaitsForThePickupThenTheRunAndStreamsPhases) {
  struct Case {
    const char* name;
    bool correlated;
    std::optional<std::chrono::milliseconds> take_at;
    std::optional<std::chrono::milliseconds> answer_at;
    std::string error;                       // "(none)" for success
    std::vector<std::string> progress;       // to a correlated client
    std::chrono::milliseconds ended_after;   // of the test clock
    PluginStatePhase final_phase;
  };
  // Shared by the three cases that run out of time, whether or not the job had been taken.
  const std::string unconfirmed = "plugin state operation was not confirmed; it will not be replayed";
  // Without a correlation the 3 s pickup limit bounds the whole run, so a job taken at 100 ms
  // still ends at 3000 ms. With one, taking the job starts a new 30 s limit: 100 + 30000 = 30100
  // ms. An answer at 4000 ms needs one more 20 ms step to reconnect, hence 4020. The immediate
  // case reports no "applying" because take and answer fall into one step and the session never
  // sees the state between.
  const std::vector<Case> cases = {
      {"answered at once", true, 0ms, 0ms, "(none)", {"accepted", "refreshing"}, 20ms, PluginStatePhase::applied},
      {"never taken: expired at the pickup deadline", false, std::nullopt, std::nullopt, unconfirmed, {}, 3000ms,
       PluginStatePhase::expired},
      {"uncorrelated, taken, answered after 4 s: bound by the pickup", false, 100ms, 4000ms, unconfirmed, {}, 3000ms,
       PluginStatePhase::applying},
      {"correlated, taken, answered after 4 s", true, 100ms, 4000ms, "(none)", {"accepted", "applying", "refreshing"}, 4020ms,
       PluginStatePhase::applied},
      {"correlated, taken, never answered: 30 s from the take", true, 100ms, std::nullopt, unconfirmed,
       {"accepted", "applying"}, 30100ms, PluginStatePhase::applying},
  };
  for (const auto& c : cases) {
    // A new provider for each case, so clock, progress and leftover jobs start empty.
    Provider provider;
    provider.adapter.take_at = c.take_at;
    provider.adapter.answer_at = c.answer_at;
    // This test calls the session directly and bypasses request(), which would otherwise set the
    // start of the script.
    provider.adapter.sent_at = t0;
    const std::optional<std::string> correlation = c.correlated ? std::optional<std::string>(kCorrelation) : std::nullopt;
    auto outcome = provider.session->plugin_state_operation_run(LoadNative{{1, std::nullopt, "p"}}, 7, correlation,
                                                                [&](std::string_view text) {
                                                                  provider.progress.emplace_back(
                                                                      plugin_bridge::provider_message_from_json(text)
                                                                          .value()
                                                                          .find("phase")
                                                                          ->if_string()
                                                                          ->c_str());
                                                                  return true;
                                                                });
    EXPECT_EQ(outcome ? std::string("(none)") : outcome.error().text(), c.error) << c.name;
    if (!outcome) {
      EXPECT_EQ(outcome.error().kind, PresetOperationError::Kind::unconfirmed) << c.name;
    }
    EXPECT_EQ(provider.progress, c.progress) << c.name;
    // The clock moves in whole poll steps, so a deadline may be noticed up to one step late but
    // must not be noticed early; the two bounds together state that.
    EXPECT_LE(provider.now() - t0, c.ended_after + kJobReplyPoll) << c.name;
    EXPECT_GE(provider.now() - t0, c.ended_after) << c.name;
    // The job left behind: the adapter's phase is never overridden, an untaken one cannot run.
    if (provider.adapter.taken) {
      // A job still held here timed out on the provider's side after it was taken. It must still
      // read as applying, since the plugin may yet finish it.
      EXPECT_EQ(provider.adapter.taken->phase(), c.final_phase) << c.name;
    } else if (c.final_phase == PluginStatePhase::expired) {
      // Expiry has to withdraw the job for good; otherwise the adapter could apply it after the
      // client was told that it was not confirmed.
      EXPECT_FALSE(provider.port.native_preset_load_take(provider.now())) << c.name;
    }
  }
}

TEST(PluginStateOperation, FailsBusyClosedAndDisconnectedWithTheirOwnTexts) {
  {
    Provider provider;
    // Occupies the user lane. The adapter acts only during a wait, so nothing clears the lane
    // before the inspection tries to send its own job and is refused.
    ASSERT_TRUE(provider.port.sender().send(InspectEdits{}, PresetJobSender::Lane::user, t0));
    EXPECT_EQ(provider.error_of(R"({"kind":"inspect"})"), "plugin state service is busy");
  }
  {
    // The adapter takes the job and drops it unanswered (its port went away meanwhile).
    Provider provider;
    provider.adapter.answer_at = std::nullopt;
    // Ends the operation at once through the closed reply, which has its own text, different from
    // the one for a deadline that passed.
    provider.adapter.drop_taken = true;
    EXPECT_EQ(provider.error_of(R"({"kind":"inspect"})"), "plugin state operation expired or was cancelled");
  }
  {
    Provider provider;
    // Keeps the job in the lane, so the test can show that it is withdrawn when the observer
    // fails.
    provider.adapter.take_at = std::nullopt;
    provider.observer_gone = true;
    // Has to be correlated: phases go only to a correlated client, and the lost observer is
    // noticed when a phase message is refused.
    EXPECT_EQ(provider.error_of(R"({"kind":"inspect"})", true), "preset observer disconnected; outcome unknown");
    EXPECT_FALSE(provider.port.native_preset_load_take(provider.now())) << "the job was withdrawn before it was taken";
  }
}

TEST(PresetOperations, InspectAcceptsOnlyOneByteOfZeroOrOne) {
  struct Case {
    std::vector<std::uint8_t> reply;
    std::string outcome;
  };
  // Besides the two valid bytes, the rows cover a value out of range, one byte too many and no
  // byte at all; none of these may be read as "not modified".
  const std::vector<Case> cases = {
      {{0}, "modified false"}, {{1}, "modified true"}, {{2}, "Invalid preset edit status"},
      {{0, 0}, "Invalid preset edit status"}, {{}, "Invalid preset edit status"},
  };
  for (const auto& c : cases) {
    Provider provider;
    provider.adapter.reply = [&](const PluginStateRequest&) { return PluginStateReply(c.reply); };
    const PresetResponse reply = provider.request(R"({"kind":"inspect"})");
    const std::string outcome = reply.error ? *reply.error : std::string("modified ") + (*reply.modified ? "true" : "false");
    EXPECT_EQ(outcome, c.outcome);
    // Exactly one of the two is set, so a client cannot mistake a malformed answer for an unedited
    // preset.
    EXPECT_EQ(reply.modified.has_value(), !reply.error.has_value());
    EXPECT_FALSE(reply.native.has_value());
    EXPECT_TRUE(reply.items.empty());
  }
}

TEST(PresetOperations, SaveAnswersWithThePageOfTheNewPresetEvenWhenTheConfirmationFails) {
  Provider provider;
  // Twenty names from a00 to a19 fill one page of 16 and part of a second, so the next preset
  // falls on a page other than the first.
  for (int index = 0; index < 20; ++index) {
    char name[8];
    std::snprintf(name, sizeof name, "a%02d", index);
    ASSERT_FALSE(provider.save(name).error.has_value());
  }
  // The adapter captures, then refuses the confirmation: the preset is stored all the same.
  std::vector<std::size_t> kinds;
  // Installed after the twenty saves, so `kinds` records the jobs of the next save alone.
  provider.adapter.reply = [&](const PluginStateRequest& request) {
    kinds.push_back(request.index());
    return std::holds_alternative<ConfirmSaved>(request) ? PluginStateReply(std::unexpected(PluginStateFailure::of_adapter("no snapshot")))
                                                         : PluginStateReply(std::vector<std::uint8_t>{7, 7});
  };
  // Sorts after every "a" name and so becomes the last entry. 96 bytes is also the longest name
  // accepted, as the 97-byte request further down shows.
  const std::string name(96, 'z');
  const PresetResponse reply = provider.request(R"({"kind":"save","name":")" + name + "\"}");
  ASSERT_FALSE(reply.error.has_value()) << *reply.error;
  // The numbers are positions in the request variant, 2 for the capture and 1 for the
  // confirmation; reordering its alternatives would break this check.
  EXPECT_EQ(kinds, (std::vector<std::size_t>{2, 1})) << "capture, then confirm";
  EXPECT_EQ(reply.total, 21U);
  // Zero-based, the new preset has index 20, and with 16 to a page 20 / 16 * 16 = 16. That page
  // holds indices 16 to 20, the five items expected next.
  EXPECT_EQ(reply.offset, 16U) << "the page of the 21st preset";
  ASSERT_EQ(reply.items.size(), 5U);
  EXPECT_EQ(reply.items.back().name, name);
  ASSERT_TRUE(reply.last_applied.has_value());
  EXPECT_EQ(reply.last_applied->id, reply.items.back().id);
  // Confirms that the failed confirmation led neither to a rollback nor to a second copy.
  EXPECT_EQ(provider.request(R"({"kind":"list","offset":0})").total, 21U) << "stored once";

  // A 97-byte name fails the request's bounds and is answered by its id.
  const PresetResponse refused = provider.request(R"({"kind":"save","name":")" + std::string(97, 'z') + "\"}");
  // Refused before any job is sent. The request id could still be read, so the client gets an
  // answer it can match.
  EXPECT_EQ(refused.error, "invalid or out-of-bounds preset operation");
  EXPECT_EQ(refused.request_id, 7U);
}

TEST(PresetOperations, LoadAppliesTheSavedStateAndRecordsIt) {
  Provider provider;
  const PresetResponse saved = provider.save("Bass", {4, 5, 6});
  const std::string id = saved.items.at(0).id;
  std::vector<std::uint8_t> applied;
  // Replaces the callback left by save(), which would hand back the saved bytes instead of
  // recording what is applied.
  provider.adapter.reply = [&](const PluginStateRequest& request) {
    if (const auto* state = std::get_if<ApplyState>(&request)) applied = state->state;
    return PluginStateReply(std::vector<std::uint8_t>{});
  };
  // Correlated so that the phases are recorded; the last one is checked below.
  const PresetResponse loaded = provider.request(R"({"kind":"load","preset_id":")" + id + "\"}", true);
  ASSERT_FALSE(loaded.error.has_value()) << *loaded.error;
  EXPECT_EQ(applied, (std::vector<std::uint8_t>{4, 5, 6}));
  EXPECT_EQ(loaded.last_applied->name, "Bass");
  EXPECT_EQ(provider.progress.back(), "refreshing") << "a load is answered once its controls reconnected";
  // For an unknown id the library's own error reaches the client unchanged, so the expected text
  // is obtained by asking the library directly.
  EXPECT_EQ(provider.error_of(R"({"kind":"load","preset_id":")" + std::string(64, 'e') + "\"}"),
            managed_library_load(provider.session->library(), std::string(64, 'e')).error().text());
}

TEST(PresetOperations, FavouritesAreCheckedWhenSetAndClearedWithoutCheck) {
  Provider provider;
  const std::string saved = provider.save("Lead").items.at(0).id;
  // An id of the right form that no preset has, so the refusal comes from the lookup and not from
  // the request's bounds.
  const std::string gone(64, 'd');
  struct Case {
    std::string operation;
    std::string error;  // "(none)" for success
    std::vector<std::string> favourite_ids;
  };
  // The rows share one provider and depend on their order: the third sets the favourite, the
  // fourth clears an unknown id and must leave it alone, and the fifth clears it.
  const std::vector<Case> cases = {
      {R"({"kind":"favorite_set","native":false,"preset_id":")" + gone + R"(","favorite":true})",
       "Saved preset is no longer available", {}},
      {R"({"kind":"favorite_set","native":true,"preset_id":")" + gone + R"(","favorite":true})",
       "Preset is no longer in this synth's catalog", {}},
      {R"({"kind":"favorite_set","native":false,"preset_id":")" + saved + R"(","favorite":true})", "(none)", {saved}},
      {R"({"kind":"favorite_set","native":false,"preset_id":")" + gone + R"(","favorite":false})", "(none)", {saved}},
      {R"({"kind":"favorite_set","native":false,"preset_id":")" + saved + R"(","favorite":false})", "(none)", {}},
  };
  for (const auto& c : cases) {
    const PresetResponse reply = provider.request(c.operation);
    EXPECT_EQ(reply.error.value_or("(none)"), c.error) << c.operation;
    std::vector<std::string> ids;
    for (const auto& entry : reply.items) {
      if (entry.favorite) ids.push_back(entry.id);
    }
    EXPECT_EQ(ids, c.favourite_ids) << c.operation;
  }
  // A favourite that no longer exists is cleared all the same.
  ASSERT_TRUE(provider.port.favorites().preset_favorites_set(false, gone, true));
  // The stale favourite was put straight into the shared set, since a request would have refused
  // it. Clearing skips the existence check, or such an entry could never be removed.
  EXPECT_FALSE(provider.request(R"({"kind":"favorite_set","native":false,"preset_id":")" + gone +
                                R"(","favorite":false})")
                   .error.has_value());
  EXPECT_FALSE(provider.port.favorites().preset_favorites_contains(false, gone));
}

TEST(PresetOperations, NativeLoadAppliesACatalogueEntryArmsItsCaptureAndAnswersWithItsPage) {
  Provider provider;
  const std::vector<std::uint8_t> warm{4, 5, 6};
  // Uses a state other than the default {1, 2, 3} of the second save, so the bytes applied later
  // show which preset was loaded.
  ASSERT_FALSE(provider.save("Warm pad", warm).error.has_value());
  ASSERT_FALSE(provider.save("Bright lead").error.has_value());
  // The refresh brings both saved sounds into the native catalogue; the ids looked up next come
  // from this list.
  const PresetResponse listed = provider.request(R"({"kind":"native_list","offset":0,"query":"","refresh":true})");
  ASSERT_EQ(listed.items.size(), 2U);
  const auto entry = std::ranges::find_if(listed.items, [](const auto& item) { return item.name == "Warm pad"; });
  ASSERT_NE(entry, listed.items.end());

  // An unknown id must fail before a capture is armed, or sound would later be recorded for a
  // preset that was not loaded.
  EXPECT_EQ(provider.error_of(R"({"kind":"native_load","preset_id":")" + std::string(64, 'c') + R"(","query":""})"),
            "Native preset is not in the verified catalog; refresh presets");
  EXPECT_FALSE(provider.session->capture_pending());

  std::vector<std::uint8_t> applied;
  provider.adapter.reply = [&applied](const PluginStateRequest& request) {
    if (const auto* state = std::get_if<ApplyState>(&request)) applied = state->state;
    return PluginStateReply(std::vector<std::uint8_t>{});
  };
  const PresetResponse loaded =
      provider.request(R"({"kind":"native_load","preset_id":")" + entry->id + R"(","query":"pad"})");
  EXPECT_FALSE(loaded.error.has_value()) << *loaded.error;
  // Compares positions in the variant. A saved sound is sent as plain state even though it was
  // chosen through the native list.
  EXPECT_EQ(provider.adapter.kinds.back(), PluginStateRequest(ApplyState{}).index()) << "a saved sound is its state";
  EXPECT_EQ(applied, warm);
  ASSERT_TRUE(loaded.native.has_value());
  ASSERT_TRUE(loaded.last_applied.has_value());
  EXPECT_EQ(loaded.last_applied->id, entry->id);
  // The catalogue holds two sounds, but the answer is paged by the request's query, and "pad"
  // matches one of them.
  EXPECT_EQ(loaded.total, 1U) << "the page of the query's matches";
  ASSERT_EQ(loaded.items.size(), 1U);
  EXPECT_EQ(loaded.items[0].id, entry->id);
  EXPECT_TRUE(provider.session->capture_pending()) << "a saved sound has no file whose change would void a capture";
  // A token of zero means that no capture is requested, so arming has to leave a nonzero one for
  // the audio side to see.
  EXPECT_NE(provider.port.capture()->requested_token(), 0U);

  // A managed load cancels the capture and forgets the native sound.
  const PresetResponse managed = provider.request(R"({"kind":"list","offset":0})");
  (void)provider.request(R"({"kind":"load","preset_id":")" + managed.items[0].id + "\"}");
  EXPECT_FALSE(provider.session->capture_pending());
  const PresetResponse after = provider.request(R"({"kind":"native_list","offset":0,"query":"","refresh":false})");
  // The native list must not go on marking a sound as applied once a managed preset has replaced
  // it.
  EXPECT_FALSE(after.last_applied.has_value());
}

TEST(PresetOperations, NativeLoadOfAFactoryFileAppliesItsBytesAndRefusesAFileThatIsGone) {
  test_support::TemporaryFolder roots;
  // The folder directly below the root is what the listing reports as the preset's folder, checked
  // below as "Bank".
  const auto file = roots.path() / "Bank" / "Soft.vstpreset";
  std::filesystem::create_directories(file.parent_path());
  const std::string bytes = preset_file({{"Comp", "component state"}});
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // provider that scans it exists. Binary mode keeps the bytes equal to those compared later.
  std::ofstream(file, std::ios::binary) << bytes;
  Provider provider(true, roots.path());
  // The factory files are scanned beside the requests.
  PresetResponse listed;
  // Only the first turn asks for a refresh; the later ones look at the result of that scan instead
  // of starting it again. 500 turns of 10 ms give it about 5 s of real time.
  for (int turn = 0; turn < 500; ++turn) {
    listed = provider.request(R"({"kind":"native_list","offset":0,"query":"soft","refresh":)" +
                              std::string(turn == 0 ? "true" : "false") + "}");
    if (!listed.items.empty()) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(listed.items.size(), 1U);
  const std::string id = listed.items[0].id;
  EXPECT_EQ(listed.items[0].metadata->folder, "Bank");

  std::vector<std::uint8_t> applied;
  provider.adapter.reply = [&applied](const PluginStateRequest& request) {
    if (const auto* preset = std::get_if<ApplyVst3Preset>(&request)) applied = preset->file;
    return PluginStateReply(std::vector<std::uint8_t>{});
  };
  // The load uses an empty query although the list was filtered by "soft": the id alone selects
  // the preset.
  const PresetResponse loaded = provider.request(R"({"kind":"native_load","preset_id":")" + id + R"(","query":""})");
  EXPECT_FALSE(loaded.error.has_value()) << *loaded.error;
  EXPECT_EQ(provider.adapter.kinds.back(), PluginStateRequest(ApplyVst3Preset{}).index());
  // The whole file is handed over, container included, and not just the component state inside it.
  EXPECT_EQ(applied, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  EXPECT_EQ(loaded.last_applied->id, id);
  EXPECT_TRUE(provider.session->capture_pending()) << "the file's stamp is known";

  // Remembered so that an unchanged count proves that the load of the missing file sent no job.
  const std::size_t runs = provider.adapter.kinds.size();
  // The catalogue still lists the entry, so the failure comes from the file itself at load time.
  std::filesystem::remove(file);
  EXPECT_EQ(provider.error_of(R"({"kind":"native_load","preset_id":")" + id + R"(","query":""})"),
            "Native preset file is missing; refresh presets");
  EXPECT_EQ(provider.adapter.kinds.size(), runs) << "nothing reached the plugin";
  EXPECT_FALSE(provider.session->capture_pending()) << "the load cancelled the capture first";
}

TEST(PresetOperations, NativeFiltersArePagedByQueryWithTheCatalogueState) {
  Provider provider;
  ASSERT_FALSE(provider.save("Warm pad").error.has_value());
  (void)provider.request(R"({"kind":"native_list","offset":0,"query":"","refresh":true})");
  struct Case {
    const char* operation;
    std::vector<std::string> filters;
    std::uint64_t total;
    std::uint64_t offset;
  };
  // The second row shows that a query is trimmed and compared without regard to case. In the last
  // row offset 5 lies beyond the single filter, so the answer has no filters, keeps the total of 1
  // and moves the offset back to 1.
  const std::vector<Case> cases = {
      {R"({"kind":"native_filters","offset":0,"query":""})", {"Saved sounds"}, 1, 0},
      {R"({"kind":"native_filters","offset":0,"query":"  SAVED "})", {"Saved sounds"}, 1, 0},
      {R"({"kind":"native_filters","offset":0,"query":"bass"})", {}, 0, 0},
      {R"({"kind":"native_filters","offset":5,"query":""})", {}, 1, 1},
  };
  for (const auto& c : cases) {
    const PresetResponse page = provider.request(c.operation);
    EXPECT_FALSE(page.error.has_value()) << c.operation;
    // Has to stop the test on failure, because the next check dereferences the value.
    ASSERT_TRUE(page.native.has_value()) << c.operation;
    EXPECT_EQ(page.native->filters, c.filters) << c.operation;
    EXPECT_EQ(page.total, c.total) << c.operation;
    EXPECT_EQ(page.offset, c.offset) << c.operation;
    EXPECT_TRUE(page.items.empty()) << c.operation;
    EXPECT_FALSE(page.last_applied.has_value()) << c.operation;
    EXPECT_FALSE(page.modified.has_value()) << c.operation;
  }
}

TEST(PresetOperations, WithoutSavedSoundsTheManagedOperationsAreRefused) {
  // Switches saved sounds off in the start data; the library is still opened, so the refusals come
  // from the setting and not from a library that is absent.
  Provider provider(false);
  const std::string refusal = "Saved sounds are unavailable for this instrument or excluded by the host.";
  // Every element is written as a std::string so that the list has one deducible type; the
  // elements live until the loop ends.
  for (const std::string& operation :
       {std::string(R"({"kind":"save","name":"x"})"), R"({"kind":"load","preset_id":")" + std::string(64, 'a') + "\"}",
        std::string(R"({"kind":"favorite_list","native":false,"offset":0,"query":""})")}) {
    EXPECT_EQ(provider.error_of(operation), refusal) << operation;
  }
  // The plain list is not refused but answers with an empty page, so a client can always ask for
  // it.
  const PresetResponse list = provider.request(R"({"kind":"list","offset":0})");
  EXPECT_FALSE(list.error.has_value());
  EXPECT_EQ(list.total, 0U);
  const PresetResponse native = provider.request(R"({"kind":"native_list","offset":0,"query":"","refresh":false})");
  EXPECT_FALSE(native.error.has_value());
  EXPECT_TRUE(native.native.has_value());
}

TEST(PresetRequests, AnswersWhatItCannotServeByIdAndDropsWhatHasNone) {
  Provider provider;
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> error;  // none: no reply
  };
  const std::string other(32, 'f');
  // The first two rows have no readable request id, so no answer could be matched and none is
  // sent. The other three carry id 5 and get an error with it, even when the kind is unknown or
  // the instance is wrong.
  const std::vector<Case> cases = {
      {"not JSON", "{\"request_id\":", std::nullopt},
      {"no id", R"({"instance_id":"x"})", std::nullopt},
      {"unknown kind", std::string(R"({"request_id":5,"instance_id":")") + kIdentity + R"(","operation":{"kind":"x"}})",
       "invalid preset request"},
      {"another instance",
       R"({"request_id":5,"instance_id":")" + other + R"(","operation":{"kind":"list","offset":0}})",
       "preset request names another instance"},
      {"offset out of bounds",
       std::string(R"({"request_id":5,"instance_id":")") + kIdentity + R"(","operation":{"kind":"list","offset":129}})",
       "invalid or out-of-bounds preset operation"},
  };
  for (const auto& c : cases) {
    // The outer result has to be a success in every row: a bad request is not a connection fault.
    // Only the inner optional tells whether there is something to send.
    auto reply = provider.session->handle_text(c.text, [](std::string_view) { return true; });
    ASSERT_TRUE(reply) << c.name;
    ASSERT_EQ(reply->has_value(), c.error.has_value()) << c.name;
    if (!c.error) continue;
    const auto response =
        plugin_bridge::preset_response_from_value(plugin_bridge::provider_message_from_json(**reply).value()).value();
    EXPECT_EQ(response.request_id, 5U) << c.name;
    EXPECT_EQ(response.error, c.error) << c.name;
    // An error concerns one request; the provider still reports itself as available.
    EXPECT_TRUE(response.available) << c.name;
  }
}

TEST(PresetReplies, FailureTextsAreCutAndPagesFitTheMessageLimit) {
  // 300 bytes of text must come back as 256.
  const PresetResponse failure = preset_failure_response(3, std::string(300, 'e'));
  EXPECT_EQ(failure.error->size(), 256U);
  EXPECT_TRUE(failure.available);
  EXPECT_FALSE(failure.last_applied.has_value());

  ProjectPresetFavorites favorites;
  PresetResponse page;
  page.request_id = 1;
  page.available = true;
  page.total = 40;
  for (int index = 0; index < 16; ++index) {
    // Sixteen names of 600 bytes are 9,600 bytes before ids and punctuation, too much for one
    // message. The ids differ only in their last letter, a to f, so they repeat after six items.
    page.items.push_back({std::string(63, 'a') + static_cast<char>('a' + index % 6), std::string(600, 'n'), {}, false});
  }
  ASSERT_TRUE(favorites.preset_favorites_set(false, page.items[0].id, true));
  // Marks the favourites and drops items until the page fits. The item was added with its mark
  // false, so the true value checked below comes from this call.
  preset_reply_finish(page, favorites);
  EXPECT_LT(page.items.size(), 16U);
  EXPECT_TRUE(plugin_bridge::preset_response_to_json(page).has_value());
  // The total counts all matches, not the items sent, and so is not lowered by the cut.
  EXPECT_EQ(page.total, 40U);
  EXPECT_TRUE(page.items[0].favorite);
  // All slashes at the end are removed before the path is added, so one slash separates them
  // whether the endpoint had three or none.
  EXPECT_EQ(preset_provider_url("ws://127.0.0.1:4000///"), "ws://127.0.0.1:4000/preset-provider/v1");
  EXPECT_EQ(preset_provider_url("ws://127.0.0.1:4000"), "ws://127.0.0.1:4000/preset-provider/v1");
}

TEST(PresetCaptureFlow, ACaptureNeverCompletedIsDroppedAfterThirtySeconds) {
  Provider provider;
  // Armed while the clock stands at t0, and no audio is fed, so the time limit alone can end it.
  provider.session->capture_arm(NativePreset{std::string(64, 'a'), "Pad", {0, "/p.fxp", std::nullopt}, {}}, {1, 1});
  EXPECT_TRUE(provider.port.capture()->armed());
  provider.move_to(t0 + 29s);
  provider.session->serve_turn();
  EXPECT_TRUE(provider.session->capture_pending());
  // The limit is inclusive: the capture survives at 29 s and is gone at exactly 30 s.
  provider.move_to(t0 + 30s);
  provider.session->serve_turn();
  EXPECT_FALSE(provider.session->capture_pending());
  EXPECT_EQ(provider.port.capture()->requested_token(), 0U);
}

// Feeds a held 3 kHz tone until the capture of the armed token completes.
void complete_capture(PresetCaptureState& capture) {
  // At 48 kHz a block of 480 frames is 10 ms, so the limit of 400 blocks offers at most 4 s of
  // tone.
  std::vector<float> tone(480);
  // Read once at the start, since completion is recognised by the completed token becoming equal
  // to it.
  const std::uint64_t token = capture.requested_token();
  for (int block = 0; block < 400 && capture.completed_token() != token; ++block) {
    for (std::size_t index = 0; index < tone.size(); ++index) {
      // The block number is part of the phase, so the tone runs on across blocks. One period is
      // 48000 / 3000 = 16 frames and a block holds exactly 30 of them.
      tone[index] = static_cast<float>(0.5 * std::sin(2.0 * 3.14159265358979 * 3000.0 * (block * 480.0 + index) / 48000.0));
    }
    // The same buffer is passed twice, and only the first block carries the 0; all later ones pass
    // nothing there.
    preset_audition_capture_block(capture, 48000, tone, tone, block == 0 ? std::optional<std::uint32_t>(0) : std::nullopt,
                                  std::nullopt);
  }
}

// Polls every 10 ms up to the shared limit, because the index writes its files outside the test's
// own turns.
bool wait_for_file(const std::filesystem::path& path) {
  return test_support::eventually([&] { return std::filesystem::exists(path); }, test_support::kEventuallyLimit, 10ms);
}

TEST(PresetCaptureFlow, ACompletedCaptureIsCheckedForEditsAndAnUnchangedOneIsRecorded) {
  struct Case {
    const char* name;
    std::optional<std::uint8_t> edited;  // none: the inspection is dropped unanswered
    bool recorded;
  };
  // All three captures complete in the same way; only the answer 0 may lead to a record. An edit
  // or a missing answer means the sound may not belong to the preset.
  const std::vector<Case> cases = {{"unchanged", 0, true}, {"edited", 1, false}, {"unanswered", std::nullopt, false}};
  for (const auto& c : cases) {
    Provider provider;
    const auto file = provider.folder.path() / "Pad.fxp";
    // A real file is needed, because the stamp given when arming is read from it.
    std::ofstream(file) << "preset";
    const NativePreset entry{std::string(64, 'a'), "Pad", {0, file.string(), std::nullopt}, {}};
    provider.session->capture_arm(entry, *knowledge_file_stamp(file.string()));
    const std::uint64_t token = provider.port.capture()->requested_token();
    complete_capture(*provider.port.capture());
    ASSERT_EQ(provider.port.capture()->completed_token(), token) << c.name;
    // The first turn notices the completed capture and sends the inspection without waiting for
    // it, so the scripted adapter does not run and the test plays its part.
    provider.session->serve_turn();
    ASSERT_TRUE(provider.session->inspection_in_flight()) << c.name;
    auto job = provider.port.native_preset_load_take(provider.now());
    ASSERT_TRUE(job && std::holds_alternative<InspectEdits>(job->request())) << c.name;
    if (c.edited) {
      provider.port.native_preset_load_finish(std::move(*job), std::vector<std::uint8_t>{*c.edited}, provider.now());
    } else {
      // Destroying the job unanswered closes its reply, which the next turn has to treat as a
      // failed check and not as "unchanged".
      job.reset();
    }
    // The second turn collects the answer. Whatever it was, the capture ends here and the token
    // returns to zero.
    provider.session->serve_turn();
    EXPECT_FALSE(provider.session->capture_pending()) << c.name;
    EXPECT_FALSE(provider.session->inspection_in_flight()) << c.name;
    EXPECT_EQ(provider.port.capture()->requested_token(), 0U) << c.name;
    // The index works through its queue in order: once a later observation is recorded, an earlier
    // one would have been as well.
    const auto records = provider.folder.path() / "preset-index-v2" / "records";
    const NativePreset marker{std::string(64, 'b'), "Marker", {0, file.string(), std::nullopt}, {}};
    // Sent after the capture has been settled, so it stands behind any record of it in the queue.
    // Without this marker a missing file could just mean that the index had not got to it yet.
    ASSERT_TRUE(provider.session->knowledge()->send(KnowledgeObservation{
        KnowledgeItem{marker.id, "", marker.target.location, std::nullopt, 0}, *knowledge_file_stamp(file.string()), 4}));
    ASSERT_TRUE(wait_for_file(records / marker.id)) << c.name;
    // The records are separate files named after the preset id, so the marker cannot be taken for
    // the entry.
    EXPECT_EQ(std::filesystem::exists(records / entry.id), c.recorded) << c.name;
  }
}

TEST(PresetCaptureFlow, ANewSelectionDisarmsAndLoadsCancel) {
  Provider provider;
  // Nothing plays in this test, so the capture stays pending until something cancels it.
  provider.session->capture_arm(NativePreset{std::string(64, 'a'), "Pad", {1, std::nullopt, "p"}, {}}, {0, 0});
  // Reporting a selection made in the plugin resets the requested token. The session learns of it
  // only on its next turn, when its own token is no longer the requested one.
  provider.port.native_preset_publish_current(NativePresetLocation{1, std::nullopt, "unknown"});
  provider.session->serve_turn();
  EXPECT_FALSE(provider.session->capture_pending()) << "the adapter reset the requested token";
  EXPECT_FALSE(provider.port.current_native()->current.has_value()) << "the provider took the report";

  provider.session->capture_arm(NativePreset{std::string(64, 'a'), "Pad", {1, std::nullopt, "p"}, {}}, {0, 0});
  // Nothing is taken, and the id below is not in the empty library, so the load cannot succeed.
  // The capture has to be cancelled all the same.
  provider.adapter.take_at = std::nullopt;
  (void)provider.request(R"({"kind":"load","preset_id":")" + std::string(64, 'e') + "\"}");
  EXPECT_FALSE(provider.session->capture_pending());
  EXPECT_EQ(provider.port.capture()->requested_token(), 0U);
}

}  // namespace
}  // namespace brindlex::plugin_host::presets

namespace brindlex::plugin_host::presets {
namespace {

// The daemon's side of the preset relay, as far as one provider sees it.
struct RelayEnd {
  // Port 0 lets the system choose a free one. The listener is bound from construction, so a
  // provider may connect before accept() is called.
  net::TcpListener listener = net::TcpListener::bind(net::SocketAddress::loopback_v4(0)).value();

  // Writes the owner file that leads the provider here ("/" characters after the port included).
  void publish(const std::filesystem::path& base) const {
    plugin_bridge::OwnerMetadata owner;
    owner.contract = std::string(plugin_bridge::kOwnerContract);
    owner.version = plugin_bridge::kOwnerVersion;
    owner.instance_id = "11111111-2222-4333-8444-555555555555";
    owner.ownership_scope = "os_user";
    owner.profile = "default";
    owner.bind_address = "127.0.0.1";
    owner.port = listener.local_address().value().port();
    // Ends in two slashes on purpose; the path check in the thread test shows that they do not
    // reach the request.
    owner.endpoint = "ws://127.0.0.1:" + std::to_string(owner.port) + "//";
    owner.config_source = "defaults";
    // The temporary stream is closed by the end of the statement, so the provider can read the
    // complete file once publish() has returned.
    std::ofstream(base / "brindlex-daemon-owner.json") << plugin_bridge::owner_metadata_to_json(owner).value();
  }

  // The next provider connection, and the path it asked for.
  std::pair<net::WebSocketConnection, std::string> accept() {
    // The 20 s limits on accepting, reading and writing turn a provider that never connects or
    // answers into a failed test instead of a hanging one.
    listener.set_accept_timeout(std::chrono::seconds(20));
    auto accepted = listener.accept().value();
    accepted.stream.set_read_timeout(std::chrono::seconds(20));
    accepted.stream.set_write_timeout(std::chrono::seconds(20));
    auto socket = net::WebSocketConnection::accept(std::make_unique<net::TcpStream>(std::move(accepted.stream)), {});
    // The path is copied out before the connection is moved into the returned pair.
    std::string path = socket.value().handshake_request()->target;
    return {std::move(*socket), std::move(path)};
  }
};

// Returns faults as text, so a comparison that fails prints what went wrong instead of stopping at
// a missing value.
std::string read_text(net::WebSocketConnection& socket) {
  auto event = socket.read();
  if (!event) return "error: " + event.error().text();
  return event->kind == net::WebSocketEvent::Kind::text ? std::string(event->text()) : "not text";
}

std::string list_request(std::string_view instance, std::uint32_t id) {
  return "{\"request_id\":" + std::to_string(id) + ",\"instance_id\":\"" + std::string(instance) +
         "\",\"operation\":{\"kind\":\"list\",\"offset\":0}}";
}

TEST(PresetProviderThread, SaysHelloAnswersEachRequestAndReconnectsAfterAProtocolFault) {
  test_support::TemporaryFolder base;
  RelayEnd relay;
  relay.publish(base.path());
  PresetProviderPort port{PresetProviderStart{}};
  PresetProviderStart start{base.path().string(), kIdentity, 0, kPlugin, std::nullopt, std::nullopt, true};
  auto library = managed_library_open(base.path() / "preset-library", PluginFormat::Clap,
                                      std::vector<std::uint8_t>(std::begin(kPlugin), std::end(kPlugin) - 1));
  // Default time means that the provider runs on real time here, and the null program slot fits a
  // CLAP plugin. The channels and the stop flag are shared with the local port.
  auto session = std::make_unique<PresetProviderSession>(
      start,
      PresetProviderShared{port.user_channel(), port.inspection_channel(), port.shared_favorites(), port.current_native(),
                           port.capture(), nullptr, port.stop_flag()},
      std::move(*library), ProviderTime{}, FactoryFolders{});
  // The thread owns the session from here on; the test reaches it only through the socket and the
  // stop flag.
  std::thread provider(preset_provider_run, std::move(session), port.stop_flag(), nullptr);

  auto [first, path] = relay.accept();
  EXPECT_EQ(path, "/preset-provider/v1");
  // The greeting comes before any request and again on each new connection, so the relay knows
  // which instance is at the other end.
  EXPECT_EQ(read_text(first), std::string("{\"version\":1,\"instance_id\":\"") + kIdentity + "\"}");
  // A request for another instance is answered by its id and the connection stays.
  ASSERT_TRUE(first.send_text(list_request(std::string(32, 'f'), 1)));
  EXPECT_NE(read_text(first).find("\"request_id\":1,\"available\":true,\"error\":\"preset request names another instance\""),
            std::string::npos);
  ASSERT_TRUE(first.send_text(list_request(kIdentity, 2)));
  // Compares the whole text, so the order of the fields and the explicit nulls are part of what is
  // checked.
  EXPECT_EQ(read_text(first), R"({"request_id":2,"available":true,"error":null,"items":[],"total":0,"offset":0,"last_applied":null})");
  // A message of 8,193 bytes breaks the connection's limit: the provider connects again.
  ASSERT_TRUE(first.send_text(std::string(8193, ' ')));
  // Accepting a second connection is itself the proof that the provider dropped the first one and
  // came back.
  auto [second, again] = relay.accept();
  EXPECT_EQ(read_text(second), std::string("{\"version\":1,\"instance_id\":\"") + kIdentity + "\"}");
  // 8,192 bytes are read and handled: a request padded with white space to the limit.
  std::string padded = list_request(kIdentity, 3);
  // White space after the object is valid JSON, so the message has exactly the largest allowed
  // size and remains an ordinary request.
  padded.append(8192 - padded.size(), ' ');
  ASSERT_TRUE(second.send_text(padded));
  EXPECT_NE(read_text(second).find("\"request_id\":3"), std::string::npos);

  // Has to be set before the join, as the provider would otherwise go on serving and reconnecting
  // and the join would not return.
  port.stop_flag()->store(true);
  provider.join();  // within one 30 ms read
}

TEST(PresetProviderThread, WithoutAnOwnerFileTriesAgainUntilStopped) {
  test_support::TemporaryFolder base;
  PresetProviderPort port{PresetProviderStart{}};
  // The same folder as in the test above would be searched for an owner file, but here it is still
  // empty when the thread starts.
  PresetProviderStart start{base.path().string(), kIdentity, 0, kPlugin, std::nullopt, std::nullopt, true};
  auto library = managed_library_open(base.path() / "preset-library", PluginFormat::Clap,
                                      std::vector<std::uint8_t>(std::begin(kPlugin), std::end(kPlugin) - 1));
  auto session = std::make_unique<PresetProviderSession>(
      start,
      PresetProviderShared{port.user_channel(), port.inspection_channel(), port.shared_favorites(), port.current_native(),
                           port.capture(), nullptr, port.stop_flag()},
      std::move(*library), ProviderTime{}, FactoryFolders{});
  std::thread provider(preset_provider_run, std::move(session), port.stop_flag(), nullptr);
  // The owner file appears only later; the provider finds it on one of its next attempts.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Created after the thread started, so neither the port nor the file existed at the first
  // attempt.
  RelayEnd relay;
  relay.publish(base.path());
  auto [socket, path] = relay.accept();
  EXPECT_EQ(read_text(socket), std::string("{\"version\":1,\"instance_id\":\"") + kIdentity + "\"}");
  port.stop_flag()->store(true);
  provider.join();
}

}  // namespace
}  // namespace brindlex::plugin_host::presets
