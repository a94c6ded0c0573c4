/*
 * Drives the preset channel of a hosted bridge from both ends and checks that they agree. One end
 * sends jobs through the service's sender and holds a reply receiver and a shared phase. The other
 * end calls the C entries in the order a plugin would: poll the state, read the payload or program
 * target, mark progress, finish. A successful load is answered only once the controls have
 * registered again through `begin_epoch`, whereas a failure is answered at once. Further tests
 * cover program tables, favourites and the capture handle, which the service and the bridge
 * context share, and the answers given when the context, service or channel is absent.
 */
#include "brindlex/plugin_host/presets/hosted_preset_channel.hpp"

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <string>
#include <vector>

#include "bridge_fixture.hpp"
#include "brindlex/c_abi/owned_bytes.h"
#include "brindlex/plugin_host/presets/hosted_bridge_presets.h"
#include "brindlex/plugin_host/presets/vst3_programs.hpp"

namespace brindlex::plugin_host::hosted_bridge {
namespace {

using namespace testing;
using presets::PluginStatePhase;
using presets::PluginStateReply;
using presets::PresetJobSender;

// Exactly 32 hexadecimal digits, the length a program table's class must have. The table test
// refuses the same text with 31 or 33 digits.
constexpr const char* kClassId = "0123456789ABCDEF0123456789ABCDEF";
// A favourite id of 64 lower-case hexadecimal digits. An id of another form makes a restore return
// 1.
constexpr const char* kFavourite = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// A context opened with its preset channel, as the plugin's core opens it.
struct ChannelFixture : BridgeFixture {
  // The starter has to be in place before `open` runs; a context opened without it has no
  // favourites store and no capture handle.
  ChannelFixture() { preset_channel = presets::hosted_preset_channel_start; }
};

// The bytes, and the handle freed.
std::vector<std::uint8_t> take_bytes(brindlex_owned_bytes* owned) {
  // A null handle becomes an empty vector, so a job without a payload compares equal to an empty
  // expected payload.
  if (owned == nullptr) return {};
  // The buffer takes its size from the handle before the copy. The handle is freed below, so the
  // caller must not use it after this call.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(brindlex_bytes_len(owned)));
  EXPECT_EQ(brindlex_bytes_copy(owned, bytes.data(), bytes.size()), 0);
  brindlex_bytes_free(owned);
  return bytes;
}

// Members are destroyed in reverse order, so `bridge` goes before the `fixture` that opened it.
// `service` is a plain pointer got from the bridge; the fixture never frees it.
struct Presets : ::testing::Test {
  void SetUp() override {
    // Parameter 5 has the stepped grid on which the read-back tests expect one third; parameter 3
    // serves for the plain values.
    auto opened = fixture.open({parameter(3), parameter(5, 0.0F, 4)});
    ASSERT_EQ(opened.status, 0) << opened.error;
    bridge.reset(opened.bridge);
    service = presets::hosted_preset_service(bridge.get());
    ASSERT_NE(service, nullptr);
  }
  // Queues the request in the user lane, stamped with the service's own clock. The job reaches the
  // plugin side only when a test next polls `brindlex_hosted_bridge_preset_state`.
  PresetJobSender::Sent send(presets::PluginStateRequest request) {
    auto sent = service->sender().send(std::move(request), PresetJobSender::Lane::user, service->clock().now());
    EXPECT_TRUE(sent.has_value());
    return std::move(*sent);
  }
  // Two layers are unwrapped here: the outer value says whether an answer arrived within five
  // seconds, the inner one whether the job succeeded. Without an answer the test fails, and the
  // caller still gets a failed reply to work with.
  static PluginStateReply reply_of(PresetJobSender::Sent& sent) {
    auto reply = sent.reply.wait_for(std::chrono::seconds(5));
    EXPECT_TRUE(reply.has_value()) << "the job was closed unanswered";
    return reply.value_or(std::unexpected(presets::PluginStateFailure::of_adapter("no reply")));
  }
  // The phase is stored as an integer shared with the bridge, so this reads what the C entries
  // last wrote there.
  static PluginStatePhase phase_of(const PresetJobSender::Sent& sent) {
    return static_cast<PluginStatePhase>(sent.phase->load());
  }
  // A negative `total` means the number of names given; a larger one lets a test announce more
  // programs than it passes. `metadata`, when given, needs one entry per name, because only the
  // name count is handed over.
  int publish(const std::vector<const char*>& names, const char* class_id = kClassId,
              const std::vector<const char*>* metadata = nullptr, int total = -1) {
    return brindlex_hosted_bridge_publish_programs(bridge.get(), class_id, names.data(),
                                                   metadata ? metadata->data() : nullptr, names.size(),
                                                   total < 0 ? static_cast<int>(names.size()) : total);
  }
  // Shared ownership keeps a fetched table usable after another is published. Call this again to
  // see the newer one.
  std::shared_ptr<const presets::Vst3ProgramCatalogue> catalogue() const {
    return service->programs()->vst3_program_catalogue();
  }

  ChannelFixture fixture;
  BridgePtr bridge;
  presets::PresetProviderPort* service = nullptr;
};

// Two degrees of absence are checked: a live context whose service did not start, then a null
// context. The finish tells them apart, with 2 for nothing pending and 1 for no context.
TEST(HostedBridgePresets, WithoutAPresetServiceNothingIsEverPending) {
  ChannelFixture fixture;
  // The service keeps its library in the runtime folder; a file in its place keeps it from starting.
  std::ofstream(fixture.runtime.path() / "preset-library") << "not a folder";
  // The blocking file must exist by now, since the channel starts during `open`. The temporary
  // stream above has already closed it.
  auto opened = fixture.open({parameter(3)});
  ASSERT_EQ(opened.status, 0) << "the bridge works without presets";
  const BridgePtr bridge(opened.bridge);
  EXPECT_EQ(presets::hosted_preset_service(bridge.get()), nullptr);
  // The project's favourites are still kept and saved back, and the capture handle still opens.
  const std::string favourites = std::string(R"({"native":[")") + kFavourite + R"("],"managed":[]})";
  EXPECT_EQ(brindlex_hosted_bridge_restore_favorites(bridge.get(), reinterpret_cast<const std::uint8_t*>(favourites.data()),
                                                     favourites.size()),
            0);
  // The text comes back byte for byte because the document was already compact, with its native
  // list first.
  const std::vector<std::uint8_t> saved = take_bytes(brindlex_hosted_bridge_save_favorites(bridge.get()));
  EXPECT_EQ(std::string(saved.begin(), saved.end()), favourites);
  BrindlexHostedCapture* capture = brindlex_hosted_bridge_capture_open(bridge.get());
  EXPECT_NE(capture, nullptr);
  EXPECT_EQ(brindlex_hosted_bridge_capture_armed(capture), 0);
  brindlex_hosted_bridge_capture_free(capture);
  // With no service, each poll gives its idle answer: state 0, no payload, program target -1.
  EXPECT_EQ(brindlex_hosted_bridge_preset_state(bridge.get()), 0);
  EXPECT_EQ(brindlex_hosted_bridge_preset_payload(bridge.get()), nullptr);
  EXPECT_EQ(brindlex_hosted_bridge_program_target(bridge.get()), -1);
  EXPECT_EQ(brindlex_hosted_bridge_preset_finish(bridge.get(), nullptr, 0, nullptr), 2);
  const std::array<const char*, 1> names{"One"};
  EXPECT_EQ(brindlex_hosted_bridge_publish_programs(bridge.get(), nullptr, names.data(), nullptr, 1, 1), 1);
  brindlex_hosted_bridge_publish_program(bridge.get(), 0);

  EXPECT_EQ(brindlex_hosted_bridge_preset_state(nullptr), 0);
  EXPECT_EQ(brindlex_hosted_bridge_preset_finish(nullptr, nullptr, 0, nullptr), 1);
  EXPECT_EQ(brindlex_hosted_bridge_readback_parameter(nullptr, 3, 0.5F), 1);
  EXPECT_EQ(brindlex_hosted_bridge_registration_current(nullptr), 0);
  EXPECT_EQ(brindlex_hosted_bridge_program_target(nullptr), -1);
  EXPECT_EQ(brindlex_hosted_bridge_publish_programs(nullptr, nullptr, names.data(), nullptr, 1, 1), 1);
}

// Kinds 6 and 7 are missing from the table because they are later phases of a native load, not
// requests of their own. Each job ends in a failure, so even the loads finish without a new
// registration and the next turn starts with nothing pending.
TEST_F(Presets, EachRequestIsReportedUnderItsKindAndAnsweredByTheFinish) {
  const struct {
    presets::PluginStateRequest request;
    int kind;
    std::vector<std::uint8_t> payload;  // what the payload entry hands over
  } cases[] = {
      {presets::CaptureState{}, 1, {}},
      {presets::ApplyState{{1, 2, 3}}, 2, {1, 2, 3}},
      {presets::InspectEdits{}, 3, {}},
      {presets::ConfirmSaved{}, 4, {}},
      {presets::LoadNative{{1, std::nullopt, "vst3-program:none:0"}}, 5, {}},
      {presets::ApplyVst3Preset{{'V', 'S', 'T', '3'}}, 8, {'V', 'S', 'T', '3'}},
      {presets::ApplyVendorPreset{"<preset/>"}, 9, {'<', 'p', 'r', 'e', 's', 'e', 't', '/', '>'}},
  };
  for (const auto& entry : cases) {
    auto sent = send(entry.request);
    EXPECT_EQ(brindlex_hosted_bridge_preset_state(bridge.get()), entry.kind);
    EXPECT_EQ(brindlex_hosted_bridge_preset_state(bridge.get()), entry.kind) << "it stays pending until finished";
    // Polling is what moves the job from queued to dispatched; the second poll reports the same
    // job and does not take another.
    EXPECT_EQ(phase_of(sent), PluginStatePhase::dispatched);
    brindlex_hosted_bridge_preset_mark(bridge.get(), 7);
    EXPECT_EQ(phase_of(sent), PluginStatePhase::dispatched) << "another phase is nothing";
    brindlex_hosted_bridge_preset_mark(bridge.get(), BRINDLEX_HOSTED_PRESET_APPLYING);
    EXPECT_EQ(phase_of(sent), PluginStatePhase::applying);
    brindlex_owned_bytes* payload = brindlex_hosted_bridge_preset_payload(bridge.get());
    // Kinds without data hand over a null handle, not an empty one.
    EXPECT_EQ(payload != nullptr, !entry.payload.empty()) << entry.kind;
    EXPECT_EQ(take_bytes(payload), entry.payload);
    // A failure is answered at once, whatever the kind.
    ASSERT_EQ(brindlex_hosted_bridge_preset_finish(bridge.get(), nullptr, 0, "refused"), 0);
    const PluginStateReply reply = reply_of(sent);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().text(), "refused");
    EXPECT_EQ(phase_of(sent), PluginStatePhase::failed);
    EXPECT_EQ(brindlex_hosted_bridge_preset_finish(bridge.get(), nullptr, 0, nullptr), 2) << "finished twice";
    EXPECT_EQ(brindlex_hosted_bridge_preset_state(bridge.get()), 0);
  }
}

// Covers both limits of a finish: the size of the result and the length of the failure text.
TEST_F(Presets, AFinishCarriesAtMostTheBoundAndCutsItsFailureText) {
  const std::vector<std::uint8_t> largest(BRINDLEX_HOSTED_PRESET_RESULT_LIMIT, 7);
  const std::string long_text = std::string(300, 'x');
  // The cut counts characters, not bytes. One é, 254 y and the bad byte make 256 characters, so
  // the zz falls away. The bad byte becomes the three-byte replacement character, which leaves 2 +
  // 254 + 3 = 259 bytes.
  const std::string cut_text = "\xC3\xA9" + std::string(254, 'y') + "\xFF" + "zz";  // é, 254 y, a bad byte, zz
  using Failure = presets::PluginStateFailure;
  const Failure refused = Failure{Failure::Kind::result_refused, {}};
  EXPECT_EQ(refused.text(), "opaque preset state exceeds its bound or has invalid storage");
  // The limit itself is accepted and one byte more is refused. Null storage is valid only with
  // length 0, where it means an empty result. When a failure text is given, it decides the reply
  // even if bytes come with it.
  const struct {
    const std::uint8_t* bytes;
    std::size_t length;
    const char* failure;
    PluginStateReply expected;
  } cases[] = {
      {largest.data(), largest.size(), nullptr, largest},
      {largest.data(), largest.size() + 1, nullptr, std::unexpected(refused)},
      {nullptr, 4, nullptr, std::unexpected(refused)},
      {nullptr, 0, nullptr, std::vector<std::uint8_t>{}},
      {largest.data(), 3, long_text.c_str(), std::unexpected(Failure::of_adapter(std::string(256, 'x')))},
      {nullptr, 0, cut_text.c_str(),
       std::unexpected(Failure::of_adapter("\xC3\xA9" + std::string(254, 'y') + "\xEF\xBF\xBD"))},
  };
  for (const auto& entry : cases) {
    auto sent = send(presets::CaptureState{});
    ASSERT_EQ(brindlex_hosted_bridge_preset_state(bridge.get()), BRINDLEX_HOSTED_PRESET_CAPTURE);
    // The finish returns 0 for a refused result too: the job is over, and the refusal travels in
    // the reply.
    ASSERT_EQ(brindlex_hosted_bridge_preset_finish(bridge.get(), entry.bytes, entry.length, entry.failure), 0);
    const PluginStateReply reply = reply_of(sent);
    ASSERT_EQ(reply.has_value(), entry.expected.has_value()) << entry.length;
    if (reply) {
      EXPECT_EQ(reply->size(), entry.expected->size());
      // Compared inside `EXPECT_TRUE` so that a mismatch does not print the whole buffer; the size
      // check above gives the readable hint.
      EXPECT_TRUE(*reply == *entry.expected);
    } else {
      EXPECT_EQ(reply.error(), entry.expected.error());
    }
  }
}

// A successful load has two ends: the plugin's finish, then the next registration. The reply is
// held back between them, so the sender does not see success while the controls are still those of
// the old epoch.
TEST_F(Presets, ALoadRetiresTheEpochAndIsAnsweredOnceTheControlsRegisterAgain) {
  auto& exchange = fixture.connector.exchange();
  // `begin_epoch` plays the part of the controls registering. It makes the registration current
  // first, so that the drop to 0 below can be put down to the load.
  ASSERT_TRUE(exchange.begin_epoch().has_value());
  EXPECT_EQ(brindlex_hosted_bridge_registration_current(bridge.get()), 1);

  auto sent = send(presets::ApplyState{{9, 9}});
  ASSERT_EQ(brindlex_hosted_bridge_preset_state(bridge.get()), BRINDLEX_HOSTED_PRESET_APPLY_STATE);
  brindlex_bytes_free(brindlex_hosted_bridge_preset_payload(bridge.get()));
  EXPECT_EQ(brindlex_hosted_bridge_registration_current(bridge.get()), 0) << "queued commands are stale now";
  brindlex_hosted_bridge_preset_mark(bridge.get(), BRINDLEX_HOSTED_PRESET_REFRESHING);
  EXPECT_EQ(phase_of(sent), PluginStatePhase::refreshing);

  // Read back while the plugin is inactive (the audio handle home): values are snapped to their steps.
  EXPECT_EQ(brindlex_hosted_bridge_readback_parameter(bridge.get(), 5, 1.0F / 3.0F), 0);
  (void)exchange.collect_changes();
  // The finish is accepted and the state returns to 0, yet this does not settle the load: the
  // reply stays open until the next epoch begins.
  ASSERT_EQ(brindlex_hosted_bridge_preset_finish(bridge.get(), nullptr, 0, nullptr), 0);
  EXPECT_EQ(brindlex_hosted_bridge_preset_state(bridge.get()), 0);
  // A deadline of now makes this a check that does not wait.
  EXPECT_EQ(sent.reply.wait_until(std::chrono::steady_clock::now()), base::ReplyReceiver<PluginStateReply>::Wait::timed_out)
      << "a load waits for its controls";
  // Another job queued meanwhile waits behind the refresh.
  auto next = send(presets::InspectEdits{});
  EXPECT_EQ(brindlex_hosted_bridge_preset_state(bridge.get()), 0);

  ASSERT_TRUE(exchange.begin_epoch().has_value());
  // One poll does two things here: it notices the new epoch and answers the finished load, then
  // dispatches the job that was queued behind it.
  EXPECT_EQ(brindlex_hosted_bridge_preset_state(bridge.get()), BRINDLEX_HOSTED_PRESET_COMPARE)
      << "the registration settles the load, then the next job is taken";
  const PluginStateReply reply = reply_of(sent);
  EXPECT_TRUE(reply.has_value());
  EXPECT_EQ(phase_of(sent), PluginStatePhase::applied);
  const std::uint8_t differs = 1;
  ASSERT_EQ(brindlex_hosted_bridge_preset_finish(bridge.get(), &differs, 1, nullptr), 0);
  // A compare job needs no new registration, so its reply, the single byte handed to the finish,
  // is there at once.
  EXPECT_EQ(reply_of(next).value_or(std::vector<std::uint8_t>{}), std::vector<std::uint8_t>{1});
}

TEST_F(Presets, ReadbackIsRefusedWhileTheAudioHandleIsOutOrTheValueIsInvalid) {
  auto& exchange = fixture.connector.exchange();
  ASSERT_TRUE(exchange.begin_epoch().has_value());
  (void)exchange.collect_changes();
  // The changes were drained just before, so the single change collected next must come from this
  // read-back.
  EXPECT_EQ(brindlex_hosted_bridge_readback_parameter(bridge.get(), 5, 1.0F / 3.0F), 0);
  const auto changes = exchange.collect_changes();
  ASSERT_EQ(changes.size(), 1U);
  // Widening the float third to double gives about 0.33333334, which is not equal to 1.0 / 3.0.
  // Exact equality therefore shows that the value was snapped to the grid and not merely
  // converted.
  EXPECT_EQ(changes[0].value, 1.0 / 3.0) << "the single-precision third is the grid's exact third";
  EXPECT_EQ(brindlex_hosted_bridge_readback_parameter(bridge.get(), 3, 2.0F), 4);
  BrindlexHostedAudioBridge* audio = nullptr;
  ASSERT_EQ(brindlex_hosted_bridge_take_audio(bridge.get(), &audio), 0);
  // 0.5 is a valid value, so only the audio handle being out can cause this refusal. It shares
  // status 4 with the invalid value above.
  EXPECT_EQ(brindlex_hosted_bridge_readback_parameter(bridge.get(), 3, 0.5F), 4);
  EXPECT_EQ(brindlex_hosted_bridge_release_audio(bridge.get(), audio), 0);
}

// A native load is reported as 5, then 6, then 7, and stays at 7 until finished. The phase moves
// on between polls here, where the target is found; for the stale program below, whose target is
// -1, it stays at 5.
TEST_F(Presets, AProgramChangeMovesThroughItsThreePhases) {
  auto& exchange = fixture.connector.exchange();
  ASSERT_TRUE(exchange.begin_epoch().has_value());
  ASSERT_EQ(publish({"Init", "Bright", "Dark"}), 0);
  const auto table = catalogue();
  ASSERT_EQ(table->entries.size(), 3U);

  // Entry 2 is "Dark", so the target read back in every phase is index 2.
  auto sent = send(presets::LoadNative{table->entries[2].target});
  EXPECT_EQ(brindlex_hosted_bridge_preset_state(bridge.get()), 5);
  EXPECT_EQ(brindlex_hosted_bridge_program_target(bridge.get()), 2);
  EXPECT_EQ(brindlex_hosted_bridge_registration_current(bridge.get()), 0) << "the first step retires the epoch";
  // Registering between the first and second phase shows that phase 6 leaves the new epoch alone.
  // It also means a registration is already in force at the finish, so no further `begin_epoch` is
  // needed.
  ASSERT_TRUE(exchange.begin_epoch().has_value());
  EXPECT_EQ(brindlex_hosted_bridge_preset_state(bridge.get()), 6);
  EXPECT_EQ(brindlex_hosted_bridge_program_target(bridge.get()), 2);
  EXPECT_EQ(brindlex_hosted_bridge_registration_current(bridge.get()), 1) << "only the first step retires it";
  for (int step = 0; step < 2; ++step) {
    EXPECT_EQ(brindlex_hosted_bridge_preset_state(bridge.get()), 7);
    EXPECT_EQ(brindlex_hosted_bridge_program_target(bridge.get()), 2);
  }
  ASSERT_EQ(brindlex_hosted_bridge_preset_finish(bridge.get(), nullptr, 0, nullptr), 0);
  EXPECT_EQ(brindlex_hosted_bridge_preset_state(bridge.get()), 0) << "the registration in force completes it";
  EXPECT_TRUE(reply_of(sent).has_value());

  // A program the table no longer has gives -1, and the phase stays.
  auto stale = send(presets::LoadNative{table->entries[1].target});
  ASSERT_EQ(publish({"Only"}), 0);
  EXPECT_EQ(brindlex_hosted_bridge_preset_state(bridge.get()), 5);
  EXPECT_EQ(brindlex_hosted_bridge_program_target(bridge.get()), -1);
  EXPECT_EQ(brindlex_hosted_bridge_preset_state(bridge.get()), 5);
  // The job stays pending after a target of -1, so the plugin side has to end it with a failure of
  // its own.
  ASSERT_EQ(brindlex_hosted_bridge_preset_finish(bridge.get(), nullptr, 0, "The program bank changed."), 0);
  EXPECT_FALSE(reply_of(stale).has_value());

  // A job the provider gave up on meanwhile is dropped at the next poll; its late finish finds nothing.
  auto expired = send(presets::LoadNative{catalogue()->entries[0].target});
  EXPECT_EQ(brindlex_hosted_bridge_preset_state(bridge.get()), 5);
  // Writes the shared phase directly, standing in for a provider that stopped waiting. The target
  // entry gives -1 straight away, and the next poll drops the job.
  expired.phase->store(static_cast<std::uint8_t>(PluginStatePhase::expired));
  EXPECT_EQ(brindlex_hosted_bridge_program_target(bridge.get()), -1);
  EXPECT_EQ(brindlex_hosted_bridge_preset_state(bridge.get()), 0);
  EXPECT_EQ(brindlex_hosted_bridge_preset_finish(bridge.get(), nullptr, 0, nullptr), 2);
}

// Status 0 means the table was taken and 1 that it was refused. A refused table changes nothing,
// so the cases can run one after another on the same context.
TEST_F(Presets, AProgramTableIsCheckedBeforeTheServiceTakesIt) {
  const std::string overlong(1025, 'n');
  const std::string longest(1024, 'n');
  const std::vector<const char*> two{"A", "B"};
  // The class is compared without regard to case, and a null class is accepted. The total must
  // match the number of names unless it is above 1024. Name length is counted in bytes: 1024 pass,
  // 1025 do not.
  const struct {
    const char* what;
    std::vector<const char*> names;
    const char* class_id;
    int total;
    int status;
  } cases[] = {
      {"the class in lower case", two, "0123456789abcdef0123456789abcdef", 2, 0},
      {"31 digits", two, "0123456789ABCDEF0123456789ABCDE", 2, 1},
      {"33 digits", two, "0123456789ABCDEF0123456789ABCDEF0", 2, 1},
      {"not hexadecimal", two, "0123456789ABCDEF0123456789ABCDEG", 2, 1},
      {"another class", two, "FEDCBA9876543210FEDCBA9876543210", 2, 1},
      {"no class", two, nullptr, 2, 0},
      {"a count below the total", two, nullptr, 3, 1},
      {"a name of 1024 bytes", {longest.c_str()}, nullptr, 1, 0},
      {"a name of 1025 bytes", {overlong.c_str()}, nullptr, 1, 1},
      {"a name that is not UTF-8", {"\xC3("}, nullptr, 1, 1},
      {"a missing name", {"A", nullptr}, nullptr, 2, 1},
      {"an empty table", {}, nullptr, 0, 0},
  };
  // This must come before the cases: "another class" is refused because a class is already set.
  ASSERT_EQ(publish(two, kClassId), 0) << "the first table sets the class";
  for (const auto& entry : cases) {
    EXPECT_EQ(publish(entry.names, entry.class_id, nullptr, entry.total), entry.status) << entry.what;
  }

  // Above 1024 programs the table holds the first 1024.
  std::vector<std::string> many(1024, "P");
  // These pointers refer to the strings in `many`, which must stay unchanged while they are in
  // use.
  std::vector<const char*> pointers;
  for (const auto& name : many) pointers.push_back(name.c_str());
  // For a total of 2000 exactly 1024 names are expected. The catalogue keeps the full count and is
  // marked partial; with one name fewer, 1023, the same total is refused below.
  EXPECT_EQ(publish(pointers, nullptr, nullptr, 2000), 0);
  EXPECT_EQ(catalogue()->program_count, 2000U);
  EXPECT_TRUE(catalogue()->partial);
  pointers.pop_back();
  EXPECT_EQ(publish(pointers, nullptr, nullptr, 2000), 1);
  EXPECT_EQ(brindlex_hosted_bridge_publish_programs(bridge.get(), nullptr, nullptr, nullptr, 1, 1), 1) << "no names";

  // Metadata: one entry per name, split at every bar with empty fields kept.
  const std::vector<const char*> metadata{"a||b", ""};
  // "a||b" gives three fields with an empty one in the middle, and an empty text gives one empty
  // field, not none.
  ASSERT_EQ(publish(two, nullptr, &metadata), 0);
  EXPECT_EQ(catalogue()->metadata,
            (std::vector<std::vector<std::string>>{{"a", "", "b"}, {""}}));
  const std::string overlong_metadata(4097, 'm');
  const std::vector<const char*> refused{"a", overlong_metadata.c_str()};
  EXPECT_EQ(publish(two, nullptr, &refused), 1);
  const std::vector<const char*> missing{"a", nullptr};
  EXPECT_EQ(publish(two, nullptr, &missing), 1);
  EXPECT_EQ(catalogue()->metadata.size(), 2U) << "a refused table leaves the last one";
}

// Indexes 0 and 1 exist in the two-program table; 5 and -1 do not, and clear the current location.
TEST_F(Presets, TheCurrentProgramIsTheSoundTheServiceSeesAndDisarmsACapture) {
  ASSERT_EQ(publish({"Init", "Bright"}), 0);
  const auto table = catalogue();
  const struct {
    int program;
    std::optional<presets::NativePresetLocation> current;
  } cases[] = {{1, table->entries[1].target}, {0, table->entries[0].target}, {5, std::nullopt}, {-1, std::nullopt}};
  for (const auto& entry : cases) {
    // A marker location is set first, so that an empty result proves the call cleared it. The
    // capture is armed anew each turn because every publish disarms it.
    service->current_native()->current = presets::NativePresetLocation{9, std::nullopt, "before"};
    ASSERT_NE(service->capture()->arm(), 0U);
    brindlex_hosted_bridge_publish_program(bridge.get(), entry.program);
    EXPECT_EQ(service->current_native()->current, entry.current) << entry.program;
    EXPECT_FALSE(service->capture()->armed()) << entry.program;
  }
}

// Changes are made on one side and observed on the other, which works only if both use the same
// capture and the same favourites store.
TEST_F(Presets, TheContextSharesTheServicesFavouritesAndCapture) {
  BrindlexHostedCapture* capture = brindlex_hosted_bridge_capture_open(bridge.get());
  ASSERT_NE(capture, nullptr);
  ASSERT_NE(service->capture()->arm(), 0U);
  EXPECT_EQ(brindlex_hosted_bridge_capture_armed(capture), 1) << "the handle is on the service's capture";
  brindlex_hosted_bridge_capture_cancel(capture);
  EXPECT_FALSE(service->capture()->armed());
  brindlex_hosted_bridge_capture_free(capture);
  EXPECT_EQ(brindlex_hosted_bridge_take_dirty(bridge.get()), 0);
  ASSERT_TRUE(service->favorites().preset_favorites_set(true, kFavourite, true).has_value());
  // Reading the dirty mark also clears it, so one edit is reported once: 1, then 0.
  EXPECT_EQ(brindlex_hosted_bridge_take_dirty(bridge.get()), 1);
  EXPECT_EQ(brindlex_hosted_bridge_take_dirty(bridge.get()), 0);
  const std::vector<std::uint8_t> saved = take_bytes(brindlex_hosted_bridge_save_favorites(bridge.get()));
  EXPECT_NE(std::string(saved.begin(), saved.end()).find(kFavourite), std::string::npos);
}

// Restore and save are checked as a pair: a valid document comes back in normal form, an invalid
// one comes back exactly as it was given.
TEST(HostedBridgePresets, FavoritesTravelThroughTheStore) {
  ChannelFixture fixture;
  auto opened = fixture.open(parameters(1));
  ASSERT_EQ(opened.status, 0);
  const BridgePtr bridge(opened.bridge);
  const auto saved = [&] {
    brindlex_owned_bytes* favorites = brindlex_hosted_bridge_save_favorites(bridge.get());
    std::string text(static_cast<std::size_t>(brindlex_bytes_len(favorites)), '\0');
    EXPECT_EQ(brindlex_bytes_copy(favorites, reinterpret_cast<std::uint8_t*>(text.data()), text.size()), 0);
    brindlex_bytes_free(favorites);
    return text;
  };
  // The length is passed along, so the view needs no terminating zero.
  const auto restore = [&](std::string_view document) {
    return brindlex_hosted_bridge_restore_favorites(bridge.get(), reinterpret_cast<const std::uint8_t*>(document.data()),
                                                    document.size());
  };
  const std::string id(64, 'a');
  EXPECT_EQ(restore(R"({ "managed":[], "native":[")" + id + R"("] })"), 0);
  // The input had spaces and its managed list first; the saved text is compact with the native
  // list first.
  EXPECT_EQ(saved(), R"({"native":[")" + id + R"("],"managed":[]})");
  EXPECT_EQ(brindlex_hosted_bridge_take_dirty(bridge.get()), 0) << "restoring is not an edit";
  const std::string corrupted = R"({"native":["NOT AN ID"],"managed":[]})";
  // Status 1 reports the bad id, but the document still replaces the stored one, as the next save
  // shows.
  EXPECT_EQ(restore(corrupted), 1);
  EXPECT_EQ(saved(), corrupted) << "kept as it came";
  // Null with length 0 is an empty document: it succeeds and clears both lists, including the
  // invalid text kept before. Null with a length of 2 is refused further down.
  EXPECT_EQ(brindlex_hosted_bridge_restore_favorites(bridge.get(), nullptr, 0), 0);
  EXPECT_EQ(saved(), R"({"native":[],"managed":[]})");
  EXPECT_EQ(restore(std::string(40961, ' ')), 1);
  EXPECT_EQ(brindlex_hosted_bridge_save_favorites(nullptr), nullptr);
  EXPECT_EQ(brindlex_hosted_bridge_restore_favorites(bridge.get(), nullptr, 2), 1);
  EXPECT_EQ(brindlex_hosted_bridge_restore_favorites(nullptr, nullptr, 0), 1);
  EXPECT_EQ(brindlex_hosted_bridge_take_dirty(nullptr), 0);
}

// Without the channel there is no store: nothing is saved, and a restore has nowhere to go.
TEST(HostedBridgePresets, AContextWithoutAChannelKeepsNoFavouritesAndNoCapture) {
  // The plain `BridgeFixture` is used on purpose, since `ChannelFixture` would set the starter.
  BridgeFixture fixture;
  auto opened = fixture.open(parameters(1));
  ASSERT_EQ(opened.status, 0);
  const BridgePtr bridge(opened.bridge);
  EXPECT_EQ(brindlex_hosted_bridge_save_favorites(bridge.get()), nullptr);
  const std::string document = R"({"native":[],"managed":[]})";
  EXPECT_EQ(brindlex_hosted_bridge_restore_favorites(bridge.get(), reinterpret_cast<const std::uint8_t*>(document.data()),
                                                     document.size()),
            BRINDLEX_STATUS_WRONG_STATE);
  EXPECT_EQ(brindlex_hosted_bridge_take_dirty(bridge.get()), 0);
  EXPECT_EQ(brindlex_hosted_bridge_capture_open(bridge.get()), nullptr);
}

}  // namespace
}  // namespace brindlex::plugin_host::hosted_bridge
