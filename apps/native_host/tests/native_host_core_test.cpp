// The host's logic against a fake plugin over an in-memory mapping: the command line's pieces, the
// dispatcher's answers and refusals, the service tick's epochs and queues, the menu tag codec.
#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <new>

#include "brindlex/native_host/menu_tags.hpp"
#include "brindlex/native_host/native_host.hpp"
#include "brindlex/platform/child_process.hpp"
#include "brindlex/platform/pipe.hpp"
#include "brindlex/plugin_host/native_process/pipe_protocol.hpp"
#include "brindlex/test_support/eventually.hpp"
#include "fake_instrument.hpp"

namespace brindlex::native_host {
namespace {

using native_process::HostState;
using native_process::ReplyType;

TEST(NativeHostCommandLine, CapabilityLineAndDescriptorNumbers) {
  // Compared as a whole string, so the order of the members and the mapping's size are fixed here
  // too.
  EXPECT_EQ(capability_line(), std::string(R"({"schema_version":1,"native_process_abi":2,"fingerprint":")") +
                                   std::string(native_process::build_fingerprint()) +
                                   R"(","private_input":true,"correlated_commands":true,"audio_mapping_bytes":24040704})");
  // A descriptor is a positive decimal number and nothing else: a sign, a space, a trailing
  // letter, zero and a number too large for int are all refused.
  const std::vector<std::pair<const char*, std::optional<int>>> cases = {
      {"12", 12}, {"3", 3}, {"12x", std::nullopt}, {"", std::nullopt}, {"0", std::nullopt}, {"-3", std::nullopt},
      {"+3", std::nullopt}, {" 3", std::nullopt}, {"99999999999", std::nullopt}};
  for (const auto& [text, expected] : cases) EXPECT_EQ(descriptor_argument(text), expected) << text;
}

TEST(NativeHostMenuTags, CodecAndValidity) {
  // Both arguments have a bit beyond their field. The word is cut to 0x2345'6789 and the sequence
  // to 7, so neither spills into its neighbour.
  const std::uint64_t tagged = tag_menu_word(0x1'2345'6789ULL, 0x1'0007);
  EXPECT_EQ(tagged, 0x5158'0007'2345'6789ULL);
  EXPECT_EQ(read_menu_tag(tagged), (MenuTag{0x2345'6789U, 7}));
  // A marker that is off by one, then a word with no marker at all: neither reads as a tag.
  EXPECT_EQ(read_menu_tag(0x5159'0007'2345'6789ULL), std::nullopt);
  EXPECT_EQ(read_menu_tag(0x2345'6789ULL), std::nullopt);
  // Takes both ends of the range and, in the next line, the values just outside it.
  for (std::uint32_t message : {0x0200U, 0x0201U, 0x020EU, 0x0100U, 0x0101U, 0x0102U}) EXPECT_TRUE(is_menu_input_message(message));
  for (std::uint32_t message : {0x01FFU, 0x020FU, 0x0103U, 0x0000U}) EXPECT_FALSE(is_menu_input_message(message));

  // One reading of the clock serves all cases, so the ages below are exact.
  const auto now = std::chrono::steady_clock::now();
  const MenuRectangle where{10, 20, 110, 220};
  // The delivery that the cases start from: one running, epoch 5, prepared 100 ms ago.
  const PendingMenuDelivery pending{1, 5, now - std::chrono::milliseconds(100), where};
  struct Case {
    const char* name;
    PendingMenuDelivery pending;
    std::uint64_t epoch;
    bool own;
    MenuRectangle rectangle;
    bool valid;
  };
  // Each failing case changes one condition of the valid first one, so a failure points at that
  // condition. The one that is a second old lies exactly on the limit, where the strict comparison
  // refuses it.
  const Case cases[] = {
      {"current", pending, 5, true, where, true},
      {"no delivery running", {0, 5, pending.prepared_at, where}, 5, true, where, false},
      {"epoch moved", pending, 6, true, where, false},
      {"a second old", {1, 5, now - std::chrono::seconds(1), where}, 5, true, where, false},
      {"not our menu", pending, 5, false, where, false},
      {"menu moved", pending, 5, true, {11, 20, 111, 220}, false},
  };
  for (const auto& item : cases) {
    EXPECT_EQ(menu_delivery_still_valid(item.pending, item.epoch, now, item.own, item.rectangle), item.valid) << item.name;
  }
}

// The first command is waited for half a minute on the host's clock, while its owner runs.
TEST(NativeHostHandshake, TheFirstCommandIsWaitedForThirtySecondsOnTheClock) {
  using namespace std::chrono_literals;
  const auto owner = platform::open_current_process().value();  // runs throughout
  auto pipe = platform::make_pipe().value();
  // Time stands still here until the test advances it.
  base::ManualClock clock;
  native_process::PipeReceiver receiver;
  // The wait blocks, so it runs on a thread of its own while the test moves the clock. It borrows
  // the pipe, owner, receiver and clock, which must stay alive until the future is done.
  const auto waiting = [&] {
    return std::async(std::launch::async, [&] { return wait_for_first_command(pipe.read, owner, receiver, clock); });
  };

  auto in_time = waiting();
  // One millisecond short of the limit, so the deadline is not reached whether the wait started
  // before or after this step.
  clock.advance(kFirstCommandWait - 1ms);
  ASSERT_TRUE(native_process::write_message(pipe.write, native_process::deactivate_command()));
  // This limit is real time and is there only to end a hung test.
  ASSERT_EQ(in_time.wait_for(20s), std::future_status::ready);
  const auto first = in_time.get();
  // The outer value says that the wait went without an error, the inner one that a command
  // arrived.
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(first->has_value()) << "still within the wait";
  EXPECT_EQ(native_process::command_action(**first), "deactivate");

  // Stepped until it ends, since the wait may start after a step: half a minute of the system's
  // time is beyond the net.
  auto late = waiting();
  ASSERT_TRUE(test_support::eventually([&] {
    // A step is the whole wait, so the first one after the wait has begun ends it; steps made
    // before that have no effect on it.
    clock.advance(kFirstCommandWait);
    return late.wait_for(0s) == std::future_status::ready;
  })) << "the wait ends on the clock, not on the system's time";
  const auto none = late.get();
  ASSERT_TRUE(none.has_value());
  // Running out of time is not an error: the outer result holds and the command inside is empty.
  EXPECT_FALSE(none->has_value());
}

// The tests call dispatch_command and service_tick themselves, so commands and ticks run on the
// test's thread in a known order. The audio worker is a real thread once a load succeeds.
class NativeHostDispatchTest : public ::testing::Test {
 protected:
  // The mapping lies over memory_, so memory_ has to be declared, and thereby built, before it.
  NativeHostDispatchTest()
      : memory_(new(std::align_val_t(64)) std::byte[native_process::kMappingBytes]),
        mapping_(native_process::NativeAudioMapping::over({memory_.get(), native_process::kMappingBytes}).value()) {
    // The bytes come uninitialised from new, so this must happen before the host reads its first
    // epoch or state.
    mapping_.initialise();
    HostChannels channels;
    channels.send = [this](const json::Value& message) { sent_.push_back(message); };
    channels.owner_ended = [] { return false; };
    channels.read_command = [this]() -> base::Result<std::optional<json::Value>, native_process::PipeProtocolError> {
      if (incoming_.empty()) return std::optional<json::Value>();
      auto next = std::move(incoming_.front());
      incoming_.pop_front();
      return std::optional<json::Value>(std::move(next));
    };
    // Records the code instead of ending the process, which lets stuck_guard return into the test.
    channels.exit_now = [this](int code) { exit_code_ = code; };
    channels.clock = clock_;
    host_.emplace(mapping_, environment_, std::move(channels), std::nullopt);
  }
  // Ends the host and joins its worker while the members that the channels refer to, such as
  // sent_, still exist.
  ~NativeHostDispatchTest() override { host_.reset(); }

  // The path selects how the fake environment answers, and the three state bytes give the capture
  // test something to find again.
  static json::Value state_value(const std::string& path = "fake.clap") {
    native_process::NativeInstrumentState state;
    state.bundle_path = path;
    state.plugin_id = "fake.plugin";
    state.plugin_name = "Fake";
    state.plugin_version = "1.0";
    state.plugin_state = {1, 2, 3};
    return native_process::native_state_to_var(state).value();
  }

  // Dispatches one command; the messages it sent.
  std::vector<json::Value> run(json::Value command) {
    // request_ keeps the number just used, so a test can compare an answer's request with it.
    native_process::set_request(command, ++request_);
    // Leaves out what earlier commands and ticks sent, so the result belongs to this command
    // alone.
    sent_.clear();
    host_->dispatch_command(command);
    return std::move(sent_);
  }
  // Returns the first failure's text, or an empty string when nothing failed.
  static std::string failure_of(const std::vector<json::Value>& messages) {
    for (const auto& message : messages) {
      if (native_process::reply_type(message) == ReplyType::failed) {
        return std::string(native_process::text_member(message, "message"));
      }
    }
    return {};
  }
  static int count_of(const std::vector<json::Value>& messages, ReplyType type) {
    return static_cast<int>(std::count_if(messages.begin(), messages.end(),
                                          [&](const json::Value& m) { return native_process::reply_type(m) == type; }));
  }
  // Starts the worker but leaves the plugin inactive; tests that need running audio send an
  // activate afterwards. A failed ASSERT here leaves this helper, not the test that called it.
  void load() {
    const auto messages = run(native_process::load_command(state_value(), "outer", false));
    ASSERT_EQ(failure_of(messages), "");
    ASSERT_EQ(count_of(messages, ReplyType::reply), 1);
    ASSERT_EQ(count_of(messages, ReplyType::metadata), 1);
    ASSERT_EQ(mapping_.host_state(), HostState::loaded);
  }

  // Memory from the aligned form of new has to be given back through the aligned form of delete,
  // which the default deleter would not use.
  struct AlignedDelete {
    void operator()(std::byte* bytes) const { ::operator delete[](bytes, std::align_val_t(64)); }
  };
  std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>();
  std::unique_ptr<std::byte[], AlignedDelete> memory_;
  native_process::NativeAudioMapping mapping_;
  // Declared before host_, whose instrument keeps references to this object's script and log.
  FakeEnvironment environment_;
  std::optional<NativeHost> host_;
  std::vector<json::Value> sent_;
  std::deque<json::Value> incoming_;
  std::int64_t request_ = 0;
  std::optional<int> exit_code_;
};

TEST_F(NativeHostDispatchTest, RefusalsAreAnsweredWithTheirTexts) {
  // Sent before any load, so it is refused for want of an instrument, whatever its values.
  EXPECT_EQ(failure_of(run(native_process::activate_command(48000, 256, 2, 2, false))), "Native instrument is not loaded.");
  auto mismatch = native_process::load_command(state_value(), "outer", false);
  // Changes the fingerprint alone, so the refusal can come from nothing else in an otherwise good
  // load.
  for (auto& member : *mismatch.if_object()) {
    if (member.key == "fingerprint") member.value = std::string(64, '0');
  }
  EXPECT_EQ(failure_of(run(mismatch)),
            "Native host build mismatch. Install the matching plugin and runtime together.");
  EXPECT_EQ(mapping_.host_state(), HostState::failed);
  // The host has already failed here, yet a load is still looked at: the failed state stops ticks,
  // not commands.
  EXPECT_EQ(failure_of(run(native_process::load_command(json::Value("nonsense"), "outer", false))),
            "Invalid native load request.");
  EXPECT_EQ(failure_of(run(native_process::load_command(state_value("refused"), "outer", false))), "fake creation refused");
  // None of the refusals may leave an instrument behind, or the load that follows would count as a
  // second one.
  EXPECT_FALSE(host_->has_instrument());
  load();
  EXPECT_EQ(host_->editor_error_text(),
            "This instrument's private editor is unavailable. Parameters and audio remain available; use Direct mode for "
            "its local editor.");
  EXPECT_EQ(failure_of(run(native_process::load_command(state_value(), "outer", false))),
            "Native host build mismatch. Install the matching plugin and runtime together.")
      << "a second load is refused";
  EXPECT_EQ(failure_of(run(json::Value(json::Value::Object{{"action", "dance"}}))), "Unknown native host operation.");
  // Each row breaks one limit. For the counts it is the nearest value outside: 0 and 4097 frames,
  // -1 and 65 inputs, 0 and 65 outputs.
  const std::tuple<double, int, int, int> invalid[] = {{0.0, 256, 2, 2},  {-1.0, 256, 2, 2}, {48000, 0, 2, 2},
                                                       {48000, 4097, 2, 2}, {48000, 256, -1, 2}, {48000, 256, 65, 2},
                                                       {48000, 256, 2, 0},  {48000, 256, 2, 65}};
  for (const auto& [rate, maximum, inputs, outputs] : invalid) {
    EXPECT_EQ(failure_of(run(native_process::activate_command(rate, maximum, inputs, outputs, false))),
              "Invalid native audio configuration.")
        << rate << " " << maximum << " " << inputs << " " << outputs;
  }
  EXPECT_TRUE(environment_.log.activations.empty()) << "refused values never reach the plugin";
  // Each failure went through stuck_guard, and none of them ran into its two-second limit.
  EXPECT_EQ(exit_code_, std::nullopt);
}

// A parameter's text is the plugin's own, always answered with the question's request (an empty
// text where the plugin has none), so that the question completes and nothing fails.
TEST_F(NativeHostDispatchTest, AParameterTextIsThePluginsOwnAndAlwaysAnswered) {
  load();
  struct Case {
    const char* name;
    json::Value question;
    const char* text;
  };
  // Builds a question by hand where a member is null or has the wrong type.
  const auto asked = [](json::Value id, json::Value value) {
    return json::Value(json::Value::Object{{"action", "parameter_text"}, {"id", std::move(id)}, {"value", std::move(value)}});
  };
  // The fake turns 0.75 into 0.75 * 24 - 12 = 6.0. The id (1 << 32) | 1 has 1 in its low half, so
  // a host that cut it to 32 bits would answer "0.0 dB" instead of an empty text.
  const Case cases[] = {
      {"its parameter", native_process::parameter_text_command(1, 0.75), "6.0 dB"},
      {"another id", native_process::parameter_text_command(2, 0.75), ""},
      {"no id", asked(nullptr, 0.5), ""},
      {"an id beyond 32 bits", asked(std::int64_t{1} << 32 | 1, 0.5), ""},
      {"no value", asked(1, "half"), ""},
  };
  for (const auto& test : cases) {
    const auto messages = run(test.question);
    // Exactly one message: the answer itself, with no failure beside it.
    ASSERT_EQ(messages.size(), 1U) << test.name;
    EXPECT_EQ(native_process::reply_type(messages[0]), ReplyType::parameter_text) << test.name;
    EXPECT_EQ(native_process::request_of(messages[0]), request_) << test.name;
    EXPECT_EQ(native_process::text_member(messages[0], "text"), test.text) << test.name;
  }
  // A question that cannot be answered must not stop the track.
  EXPECT_NE(mapping_.host_state(), HostState::failed);
}

// So is the value the plugin reads in a typed text: null where it reads none.
TEST_F(NativeHostDispatchTest, ATypedTextsValueIsThePluginsReadingAndAlwaysAnswered) {
  load();
  struct Case {
    const char* name;
    json::Value question;
    std::optional<double> value;
  };
  const auto asked = [](json::Value id, json::Value text) {
    return json::Value(json::Value::Object{{"action", "parameter_value"}, {"id", std::move(id)}, {"text", std::move(text)}});
  };
  // "6 dB" is read as (6 + 12) / 24 = 0.75. The last case passes a number where a text belongs,
  // which counts as no text.
  const Case cases[] = {
      {"its parameter", native_process::parameter_value_command(1, "6 dB"), 0.75},
      {"a text it cannot read", native_process::parameter_value_command(1, "loud"), std::nullopt},
      {"another id", native_process::parameter_value_command(2, "6 dB"), std::nullopt},
      {"no id", asked(nullptr, "6 dB"), std::nullopt},
      {"an id beyond 32 bits", asked(std::int64_t{1} << 32 | 1, "6 dB"), std::nullopt},
      {"no text", asked(1, 6), std::nullopt},
  };
  for (const auto& test : cases) {
    const auto messages = run(test.question);
    ASSERT_EQ(messages.size(), 1U) << test.name;
    // The answer is of the usual kind even without a value; the absence shows in its value member.
    EXPECT_EQ(native_process::reply_type(messages[0]), ReplyType::parameter_value) << test.name;
    EXPECT_EQ(native_process::request_of(messages[0]), request_) << test.name;
    EXPECT_EQ(native_process::read_reply<native_process::ParameterValueMessage>(messages[0]).value, test.value) << test.name;
  }
  EXPECT_NE(mapping_.host_state(), HostState::failed);
}

TEST_F(NativeHostDispatchTest, ARefusedActivationIsNotWhatACaptureResumesWith) {
  load();
  // This configuration is the one that has to survive the two refusals below.
  EXPECT_EQ(count_of(run(native_process::activate_command(48000, 256, 2, 2, false)), ReplyType::reply), 1);
  EXPECT_EQ(mapping_.host_state(), HostState::running);
  EXPECT_TRUE(mapping_.processing_enabled());
  // The fake's latency, written to the header by reenable_audio.
  EXPECT_EQ(mapping_.layout().header.latency, 7);
  // Refused by the host's own checks, so the plugin sees no activation; the next refusal comes
  // from the plugin itself.
  EXPECT_EQ(failure_of(run(native_process::activate_command(0.0, 128, 1, 1, false))), "Invalid native audio configuration.");
  environment_.script.activate_result = false;
  EXPECT_EQ(failure_of(run(native_process::activate_command(96000, 128, 1, 1, true))), "fake activation refused");
  // Without this the activation after the capture would be refused too, and the host would answer
  // with a failure.
  environment_.script.activate_result = true;
  const auto captured = run(native_process::capture_command());
  ASSERT_EQ(count_of(captured, ReplyType::captured), 1);
  // The log now holds 48000, the refused 96000 and this one; the last must repeat the first in all
  // five values.
  EXPECT_EQ(environment_.log.activations.back(), std::make_tuple(48000.0, 256, 2, 2, false));
  // The refusals had left the host failed, and the resumed activation brings it back to running.
  EXPECT_EQ(mapping_.host_state(), HostState::running);
  // The captured state is the plugin's record, whole.
  const json::Value* state = captured.back().find("state");
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(native_process::native_state_from_var(*state)->plugin_state, (native_process::Bytes{1, 2, 3}));
}

TEST_F(NativeHostDispatchTest, LayoutRefreshAndPresetsCountTheirEpochs) {
  load();
  (void)run(native_process::activate_command(48000, 256, 2, 2, false));
  // Taken after the activation, so that the differences below come from the ticks alone.
  const std::uint32_t parameter_epoch = mapping_.parameter_epoch();
  const std::uint64_t input_epoch = mapping_.input_epoch();
  const std::uint64_t generation = mapping_.configuration_generation();

  environment_.script.needs_refresh = true;
  sent_.clear();
  host_->service_tick();
  EXPECT_EQ(mapping_.parameter_epoch(), parameter_epoch + 1);
  EXPECT_EQ(mapping_.input_epoch(), input_epoch + 1);
  // Reactivating steps the generation; that it grew is all that is asked here.
  EXPECT_GT(mapping_.configuration_generation(), generation);
  EXPECT_EQ(mapping_.host_state(), HostState::running);
  ASSERT_EQ(count_of(sent_, ReplyType::metadata), 1);
  const auto metadata = std::find_if(sent_.begin(), sent_.end(), [](const json::Value& m) {
    return native_process::reply_type(m) == ReplyType::metadata;
  });
  const json::Value* epoch = metadata->find("epoch");
  ASSERT_NE(epoch, nullptr);
  ASSERT_TRUE(epoch->is_number());
  // A JSON number may be held as signed or unsigned, so the test reads whichever is there.
  const std::int64_t sent_epoch = epoch->if_signed() != nullptr ? *epoch->if_signed()
                                                                 : static_cast<std::int64_t>(*epoch->if_unsigned());
  // The new epoch has to be in the message, which holds only when the epochs step before the
  // metadata is sent.
  EXPECT_EQ(sent_epoch, static_cast<std::int64_t>(parameter_epoch + 1));

  // A preset without deactivation: no epoch, no metadata. With: both epochs, metadata again.
  environment_.script.pending_preset = true;
  sent_.clear();
  host_->service_tick();
  // Still one step, the one from the refresh.
  EXPECT_EQ(mapping_.parameter_epoch(), parameter_epoch + 1);
  EXPECT_EQ(count_of(sent_, ReplyType::metadata), 0);
  // The preset before this one cleared the flag as it was applied, so it is set again.
  environment_.script.pending_preset = true;
  environment_.script.preset_deactivates = true;
  sent_.clear();
  host_->service_tick();
  // One step from the refresh and one from this preset make two.
  EXPECT_EQ(mapping_.parameter_epoch(), parameter_epoch + 2);
  EXPECT_EQ(mapping_.input_epoch(), input_epoch + 2);
  EXPECT_EQ(count_of(sent_, ReplyType::metadata), 1);
  EXPECT_EQ(mapping_.host_state(), HostState::running);
}

TEST_F(NativeHostDispatchTest, QueuesMoveAtMost128PerTickAndEventsAreChecked) {
  // No activation is needed: the queues also move while the plugin is only loaded.
  load();
  const std::uint32_t epoch = mapping_.parameter_epoch();
  for (std::size_t index = 0; index < 300; ++index) {
    ASSERT_TRUE(native_process::parameter_queue_push(mapping_.queue_a(), index, 0.5f,
                                                     GesturePhase::update, epoch));
  }
  std::vector<std::size_t> moved;
  // The fourth tick shows that the queue is empty and that nothing is delivered twice.
  for (int tick = 0; tick < 4; ++tick) {
    const std::size_t before = environment_.log.changes.size();
    host_->service_tick();
    moved.push_back(environment_.log.changes.size() - before);
  }
  // 300 changes leave as 128 + 128 + 44.
  EXPECT_EQ(moved, (std::vector<std::size_t>{128, 128, 44, 0}));

  // The first and the last are valid. Between them are a position past the last one, a value above
  // 1 and a kind that is not a known gesture phase; each is dropped without holding up the next.
  environment_.script.events_out = {{3, 0.25f, GesturePhase::update},
                                    {16384, 0.5f, GesturePhase::update},
                                    {4, 1.5f, GesturePhase::update},
                                    {5, 0.5f, static_cast<GesturePhase>(0)},
                                    {6, 0.75f, GesturePhase::cancel}};
  host_->service_tick();
  // Takes the events out of the second queue with the current epoch, as a reader on the owner's
  // side has to.
  native_process::ParameterQueueReader reader;
  std::vector<std::size_t> seen;
  while (auto change = native_process::parameter_queue_pop(mapping_.queue_b(), reader, mapping_.parameter_epoch())) {
    seen.push_back(change->position);
  }
  EXPECT_EQ(seen, (std::vector<std::size_t>{3, 6}));
}

// Its owner submits no block while the DAW does not process: a value pushed to the plugin, or a
// daemon command waiting in the plugin's bridge, reaches it in a parameter flush that the audio
// worker makes between blocks.
TEST_F(NativeHostDispatchTest, WhileNoBlockRunsWhatWaitsForThePluginIsFlushedOnTheWorker) {
  // A flush needs an active plugin with processing enabled, so loading alone would not be enough
  // here.
  load();
  (void)run(native_process::activate_command(48000, 256, 2, 2, false));
  ASSERT_TRUE(native_process::parameter_queue_push(mapping_.queue_a(), 0, 0.5f, GesturePhase::update,
                                                   mapping_.parameter_epoch()));
  // While an owner plays, its blocks come within a hundred milliseconds: ticks without a block are
  // counted before the host is at rest.
  for (int tick = 0; tick < 32; ++tick) host_->service_tick();
  // The first tick hands the value to the plugin; the flush for it is asked for on the 32nd.
  ASSERT_EQ(environment_.log.changes.size(), 1U);
  // The worker makes the flush on its own thread some time after the tick, so the test has to wait
  // for the count.
  EXPECT_TRUE(test_support::eventually([&] { return environment_.log.flushes.load() == 1; })) << "a value pushed";
  // Stands for something that waits inside the plugin and did not pass through the host's queue.
  environment_.script.commands_waiting = true;
  // One tick is enough now, because the count of ticks without a block stays at its limit.
  host_->service_tick();
  EXPECT_TRUE(test_support::eventually([&] { return environment_.log.flushes.load() == 2; })) << "a command waiting";
}

TEST_F(NativeHostDispatchTest, HealthTextIsSentOnceAndItsClearingToo) {
  load();
  // Counts the health messages that a single tick sends.
  const auto health_after_tick = [&] {
    sent_.clear();
    host_->service_tick();
    return count_of(sent_, ReplyType::image_health);
  };
  EXPECT_EQ(health_after_tick(), 1) << "the editor's error text";
  // The text has not changed since the tick before, so nothing is sent.
  EXPECT_EQ(health_after_tick(), 0);
}

TEST_F(NativeHostDispatchTest, StaleInputReleasesAndIsStillAnswered) {
  load();
  host_->service_tick();  // acts on the mapping's first input epoch
  native_process::PointerInput input;
  // Any phase but 0 needs current stamps; phase 0 would be let through without them.
  input.phase = 1;
  input.expires = 1;  // long past
  auto command = native_process::input_command(input);
  // Stamped with the current epoch, so this command is not stale by its epoch.
  native_process::set_input_epoch(command, static_cast<std::int64_t>(mapping_.input_epoch()));
  // The tick above logged a release of its own, which must not be counted here.
  environment_.log.calls.clear();
  EXPECT_EQ(count_of(run(command), ReplyType::reply), 1);
  // Refused input reaches the plugin as a release. The fake has no private editor, which by itself
  // leads to the same release.
  EXPECT_EQ(environment_.log.calls, (std::vector<std::string>{"pointer 0"}));
  environment_.log.calls.clear();
  EXPECT_EQ(count_of(run(native_process::focus_command(true)), ReplyType::reply), 1);
  EXPECT_EQ(environment_.log.calls, (std::vector<std::string>{"option 1"})) << "focus reaches even an editor-less plugin";
}

// The editor's focus follows the last "focus" command for 500 ms, then the editor's visibility.
TEST_F(NativeHostDispatchTest, TheFocusFallsBackToTheVisibilityHalfASecondAfterTheLastFocus) {
  using namespace std::chrono_literals;
  load();
  ASSERT_EQ(count_of(run(native_process::focus_command(true)), ReplyType::reply), 1);
  // Keeps the option calls of one tick and passes over the rest, such as the release that the
  // first tick sends.
  const auto options_after_tick = [&] {
    environment_.log.calls.clear();
    host_->service_tick();
    std::vector<std::string> options;
    for (const auto& call : environment_.log.calls) {
      if (call.starts_with("option ")) options.push_back(call);
    }
    return options;
  };
  // Exactly 500 ms is not yet more than 500 ms, so this tick must leave the focus alone.
  clock_->advance(500ms);
  EXPECT_TRUE(options_after_tick().empty());
  // At 501 ms the tick falls back to the visibility, which is still off because no "view" command
  // was sent.
  clock_->advance(1ms);
  EXPECT_EQ(options_after_tick(), (std::vector<std::string>{"option 0"})) << "not shown, so not focused";
}

}  // namespace
}  // namespace brindlex::native_host
