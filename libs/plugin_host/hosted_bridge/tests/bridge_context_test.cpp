/*
 * Tests the hosted bridge through its C entry points, with a fixture standing in for the services
 * around it and giving access to the connector's side. Most tests open a bridge, act on it as an
 * adapter would, and then look at the manifest or the exchange to see what arrived. The audio
 * handle tests follow the order the entry points expect: take the handle, begin a tick, fetch
 * commands, observe values, commit, and release the handle. Two further groups work below that
 * level, on the text helpers and on HostedBridgeBinding.
 */
#include "brindlex/plugin_host/hosted_bridge/bridge_context.hpp"

#include "brindlex/plugin_host/hosted_bridge/bridge_binding.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "brindlex/c_abi/entry_thread.hpp"
#include "bridge_fixture.hpp"

// Defined on the C side, so that the command struct is also read by code built as C.
extern "C" int brindlex_hosted_bridge_checked_as_c(const BrindlexHostedBridgeCommand* command);

namespace brindlex::plugin_host::hosted_bridge {
namespace {

using namespace testing;  // NOLINT: the fixture's helpers

// Calls an entry that copies text into a caller's buffer and returns both the text and the
// reported length. The buffer starts full of 'x', so an empty result shows that the entry itself
// wrote the terminator. The capacity must be at least 1, since the result is read up to its NUL.
std::string copied_text(std::size_t (*entry)(const BrindlexHostedBridge*, char*, size_t),
                        const BrindlexHostedBridge* bridge, std::size_t capacity, std::size_t& length) {
  std::vector<char> buffer(capacity, 'x');
  length = entry(bridge, buffer.data(), buffer.size());
  return buffer.data();
}

TEST(HostedBridgeContext, OpenRefusesBadCountsAndArguments) {
  BridgeFixture fixture;
  // Tries both sides of the limit: 0 and 16385 parameters are refused with status 1, and 16384 is
  // the largest count accepted.
  for (const auto& [count, status] : std::vector<std::pair<std::size_t, int>>{{0, 1}, {16385, 1}, {16384, 0}}) {
    SCOPED_TRACE(count);
    auto opened = fixture.open(parameters(count));
    const BridgePtr owned(opened.bridge);
    EXPECT_EQ(opened.status, status);
    EXPECT_EQ(opened.bridge != nullptr, status == 0);
    EXPECT_EQ(opened.error, status == 0 ? "" : "Invalid bridge arguments or parameter count (" + std::to_string(count) +
                                                   "; limit 16384)");
  }

  const auto one = parameters(1);
  const std::string directory = fixture.runtime.path().string();
  BrindlexHostedBridge* out = nullptr;
  std::array<char, 1024> text{};
  const auto last_error = [&] { return std::string(text.data()); };
  // Opens with one parameter and lets each call below spoil a single argument, so a refusal can be
  // traced to that argument.
  auto open = [&](const char* native, const char* name, const char* key, const std::uint8_t* document,
                  std::size_t length, const BrindlexHostedParameterDescriptor* list, BrindlexHostedBridge** target) {
    return brindlex_hosted_bridge_open_with(fixture.services(), 1, native, name, key, directory.c_str(), document,
                                            length, list, 1, target, text.data(), text.size());
  };
  const std::uint8_t byte = '{';
  EXPECT_EQ(open(nullptr, "Plugin", kContainerKey, nullptr, 0, one.data(), &out), 1);
  EXPECT_EQ(open("vst3:1", nullptr, kContainerKey, nullptr, 0, one.data(), &out), 1);
  EXPECT_EQ(open("vst3:1", "Plugin", nullptr, nullptr, 0, one.data(), &out), 1);
  // No document is expressed as a null pointer with length 0. A null pointer that claims one byte
  // contradicts itself and is refused.
  EXPECT_EQ(open("vst3:1", "Plugin", kContainerKey, nullptr, 1, one.data(), &out), 1);
  EXPECT_EQ(open("vst3:1", "Plugin", kContainerKey, nullptr, 0, nullptr, &out), 1);
  EXPECT_EQ(open("vst3:1", "Plugin", kContainerKey, nullptr, 0, one.data(), nullptr), 1);
  // This text comes from the call just above, which shows that the error buffer is filled even
  // when there is no place to return a bridge.
  EXPECT_EQ(last_error(), "Invalid bridge arguments or parameter count (1; limit 16384)");
  // A lone opening brace is a valid argument but not a complete document, so the status changes
  // from 1 to 4 and the text names the identity document.
  EXPECT_EQ(open("vst3:1", "Plugin", kContainerKey, &byte, 1, one.data(), &out), 4);
  EXPECT_EQ(out, nullptr);
  EXPECT_TRUE(last_error().starts_with("invalid hosted bridge identity document: ")) << last_error();

  auto generic = fixture.open(one, kContainerKey, {}, 0);
  EXPECT_EQ(generic.status, 4);
  EXPECT_EQ(generic.bridge, nullptr);
  EXPECT_EQ(generic.error, "generic hosted bridge only accepts the VST3 adapter");
  // Nothing failed leaves a record behind.
  EXPECT_FALSE(std::filesystem::exists(fixture.bindings()) && !std::filesystem::is_empty(fixture.bindings()));
}

TEST(HostedBridgeContext, OpenReadsEveryTextByTheTextRule) {
  BridgeFixture fixture;
  const std::string directory = fixture.runtime.path().string();
  // One row per faulty text or value. The other fields of a row are good, so the expected message
  // can only come from the field its name points at.
  struct Case {
    const char* name;
    const char* native;
    const char* plugin;
    const char* key;
    const char* runtime;
    BrindlexHostedParameterDescriptor descriptor;
    std::string error;
  };
  // The stepped row declares 4 values, which lie at 0, 1/3, 2/3 and 1, so 0.5 is off the grid. A
  // null runtime directory is not a bad argument but asks for the default one, which cannot be
  // found here.
  const std::vector<Case> cases{
      {"native id not UTF-8", "vst3:\xff", "Plugin", "key", directory.c_str(), parameter(7),
       "native plugin ID is not UTF-8"},
      {"empty plugin name", "vst3:1", "", "key", directory.c_str(), parameter(7),
       "plugin name must contain 1..=1048576 bytes"},
      {"cut character in the key", "vst3:1", "Plugin", "k\xc3", directory.c_str(), parameter(7),
       "instance key is not UTF-8"},
      {"empty runtime directory", "vst3:1", "Plugin", "key", "", parameter(7),
       "runtime directory must contain 1..=1048576 bytes"},
      {"no runtime directory to be found", "vst3:1", "Plugin", "key", nullptr, parameter(7),
       "Brindlex runtime directory is unavailable"},
      {"relative runtime directory", "vst3:1", "Plugin", "key", "run", parameter(7),
       "hosted bridge runtime directory must be absolute"},
      {"empty unit", "vst3:1", "Plugin", "key", directory.c_str(), parameter(7, 0.5F, 0, ""),
       "parameter 0 (native 7): parameter unit must contain 1..=1048576 bytes"},
      {"value outside 0..1", "vst3:1", "Plugin", "key", directory.c_str(), parameter(7, 1.5F),
       "parameter 0 (native 7): normalized value 1.5 is outside [0.0, 1.0]"},
      {"stepped value off its grid", "vst3:1", "Plugin", "key", directory.c_str(), parameter(7, 0.5F, 4),
       "parameter 0 (native 7): current value is not legal for the canonical parameter kind; current=0.5, declared "
       "value count=4"},
      {"value not finite", "vst3:1", "Plugin", "key", directory.c_str(),
       parameter(7, std::numeric_limits<float>::quiet_NaN()), "parameter 0 (native 7): normalized value must be finite"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BrindlexHostedBridge* out = nullptr;
    std::array<char, 1024> text{};
    // The rows share status 4, so the text alone tells the caller which input was wrong.
    EXPECT_EQ(brindlex_hosted_bridge_open_with(fixture.services(), 1, c.native, c.plugin, c.key, c.runtime, nullptr, 0,
                                               &c.descriptor, 1, &out, text.data(), text.size()),
              4);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(std::string(text.data()), c.error);
  }
}

TEST(HostedBridgeContext, TextScansAreBoundedBeforeTheUtf8Check) {
  // No NUL within the limit: the scan stops one byte past it and never reads further.
  const std::array<char, 5> unterminated{'a', 'b', 'c', 'd', 'e'};
  // Five bytes without a terminator against a limit of 4: reading on to look for the NUL would
  // leave the array.
  EXPECT_EQ(read_bridge_text(unterminated.data(), "label", 4).error(), "label must contain 1..=4 bytes");
  // The limit counts the text without its terminator, so four characters plus the NUL still fit.
  const std::array<char, 5> exact{'a', 'b', 'c', 'd', '\0'};
  EXPECT_EQ(read_bridge_text(exact.data(), "label", 4).value(), "abcd");
  // Too long is reported as too long, even when the bytes are not UTF-8.
  const std::array<char, 6> long_invalid{'\xff', '\xff', '\xff', '\xff', '\xff', '\0'};
  EXPECT_EQ(read_bridge_text(long_invalid.data(), "label", 4).error(), "label must contain 1..=4 bytes");
  EXPECT_EQ(read_bridge_text(nullptr, "label").error(), "label is null");

  // The same boundary again at the default limit, where one byte more turns a good name into a
  // refused one.
  const std::string largest(kMaxBridgeTextBytes, 'a');
  const std::string too_large(kMaxBridgeTextBytes + 1, 'a');
  EXPECT_EQ(read_bridge_text(largest.c_str(), "plugin name").value().size(), kMaxBridgeTextBytes);
  EXPECT_EQ(read_bridge_text(too_large.c_str(), "plugin name").error(), "plugin name must contain 1..=1048576 bytes");
}

// A plugin that gives its own texts for its two values is the source of its texts: the daemon's
// requests reach the context's thread (where the plugin may format) and the answers come back to
// the connector. Texts the display rules refuse, or only one of the two, leave the parameter
// without them and published all the same.
TEST(HostedBridgeContext, ThePluginsOwnTextsAreAskedOfItOnTheContextsThread) {
  BridgeFixture fixture;
  auto list = parameters(3);
  // The three parameters cover the three outcomes: a complete pair of texts, a pair spoilt by a
  // leading space, and a default text without a value text.
  list[0].default_text = "0.0 dB";
  list[0].value_text = "-6.0 dB";
  list[1].default_text = " padded";
  list[1].value_text = "x";
  list[2].default_text = "on";
  auto opened = fixture.open(list);
  ASSERT_EQ(opened.status, BRINDLEX_STATUS_OK) << opened.error;
  BridgePtr bridge(opened.bridge);
  const auto manifest = fixture.connector.manifest();
  ASSERT_EQ(manifest.descriptors().size(), 3U);
  // Only the first parameter is marked as having display text, yet all three were published, as
  // the count above shows.
  EXPECT_TRUE(manifest.descriptors()[0].descriptor.fields().display_text);
  EXPECT_FALSE(manifest.descriptors()[1].descriptor.fields().display_text);
  EXPECT_FALSE(manifest.descriptors()[2].descriptor.fields().display_text);

  HostedTextRequests& texts = fixture.connector.texts();
  BrindlexHostedTextRequest request{};
  // With nothing asked, the call returns 0 at once and does not wait for a request.
  EXPECT_EQ(brindlex_hosted_bridge_next_text_request(bridge.get(), &request), 0);
  const auto asked = texts.ask(1, 0.25);
  ASSERT_TRUE(asked.has_value());
  ASSERT_EQ(brindlex_hosted_bridge_next_text_request(bridge.get(), &request), 1);
  EXPECT_EQ(request.token, *asked);
  EXPECT_EQ(request.native_id, 1U);
  EXPECT_EQ(request.value, 0.25);
  EXPECT_EQ(brindlex_hosted_bridge_next_text_request(bridge.get(), &request), 0) << "taken once";
  EXPECT_FALSE(texts.take_answer().has_value()) << "nothing before the owner answers";
  EXPECT_EQ(brindlex_hosted_bridge_answer_text(bridge.get(), request.token, "-12.0 dB"), BRINDLEX_STATUS_OK);
  // The token has already been answered, so this call reports success but changes nothing, which
  // the last check on take_answer confirms.
  EXPECT_EQ(brindlex_hosted_bridge_answer_text(bridge.get(), request.token, "again"), BRINDLEX_STATUS_OK);
  const auto answer = texts.take_answer();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->token, *asked);
  EXPECT_EQ(answer->text, std::optional<std::string>("-12.0 dB"));
  EXPECT_FALSE(texts.take_answer().has_value()) << "a second answer to one request is ignored";

  // The plugin formats none for a value: the connector hears so.
  ASSERT_TRUE(texts.ask(1, 0.5).has_value());
  ASSERT_EQ(brindlex_hosted_bridge_next_text_request(bridge.get(), &request), 1);
  // A null text is a proper answer, not an error: it reaches the connector as an answer whose text
  // is empty of any value.
  EXPECT_EQ(brindlex_hosted_bridge_answer_text(bridge.get(), request.token, nullptr), BRINDLEX_STATUS_OK);
  EXPECT_EQ(texts.take_answer()->text, std::nullopt);
  // The text is checked even though this token was answered above. Had the token been looked at
  // alone, the call would have been ignored with an OK status.
  EXPECT_EQ(brindlex_hosted_bridge_answer_text(bridge.get(), request.token, "\xff"), BRINDLEX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(brindlex_hosted_bridge_answer_text(nullptr, request.token, "x"), BRINDLEX_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(brindlex_hosted_bridge_next_text_request(nullptr, &request), 0);

  // An owner that answers nothing is asked at most so often.
  for (std::size_t count = 0; count < HostedTextRequests::kLimit; ++count) ASSERT_TRUE(texts.ask(1, 0.5).has_value());
  EXPECT_FALSE(texts.ask(1, 0.5).has_value());
}

TEST(HostedBridgeContext, IdentitiesSurviveASaveAndAReopen) {
  BridgeFixture fixture;
  auto first = fixture.open(parameters(2));
  ASSERT_EQ(first.status, 0) << first.error;
  BridgePtr bridge(first.bridge);

  std::size_t length = 0;
  // The identity has 32 characters and needs a 33rd byte for the terminator. A buffer one byte
  // short yields an empty text and length 0, not a shortened identity that could be mistaken for a
  // real one.
  EXPECT_EQ(copied_text(brindlex_hosted_bridge_plugin_identity, bridge.get(), 32, length), "");
  EXPECT_EQ(length, 0U);
  const std::string plugin = copied_text(brindlex_hosted_bridge_plugin_identity, bridge.get(), 33, length);
  EXPECT_EQ(length, 32U);
  EXPECT_EQ(plugin.size(), 32U);
  EXPECT_EQ(plugin.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The instance identity keeps its four dashes, so it is 36 characters long and needs 37 bytes.
  EXPECT_EQ(copied_text(brindlex_hosted_bridge_instance_identity, bridge.get(), 36, length), "");
  EXPECT_EQ(length, 0U);
  const std::string source = copied_text(brindlex_hosted_bridge_instance_identity, bridge.get(), 37, length);
  EXPECT_EQ(length, 36U);
  EXPECT_TRUE(protocol::protocol_parse_identity(source).has_value());
  EXPECT_EQ(copied_text(brindlex_hosted_bridge_plugin_identity, nullptr, 64, length), "");
  EXPECT_EQ(length, 0U);

  const auto manifest = fixture.connector.manifest();
  EXPECT_EQ(manifest.topology().source_id.text(), source);
  std::string instance = manifest.topology().instance_id.text();
  // Without its dashes the topology's instance identity is the 32-character plugin identity, so
  // both entry points describe the same manifest.
  std::erase(instance, '-');
  EXPECT_EQ(instance, plugin);

  brindlex_owned_bytes* saved = brindlex_hosted_bridge_save_identities(bridge.get());
  ASSERT_NE(saved, nullptr);
  std::string document(brindlex_bytes_len(saved), '\0');
  // A destination one byte too small is refused with status 3, and the call after it, with the
  // exact size, succeeds.
  EXPECT_EQ(brindlex_bytes_copy(saved, reinterpret_cast<std::uint8_t*>(document.data()), document.size() - 1), 3);
  EXPECT_EQ(brindlex_bytes_copy(saved, reinterpret_cast<std::uint8_t*>(document.data()), document.size()), 0);
  brindlex_bytes_free(saved);
  // The first bridge is closed before the second one opens, as when a project is saved, closed and
  // loaded again.
  bridge.reset();

  BridgeFixture again;
  // Opened with the same parameters and container key plus the saved document. The identities
  // compared below must therefore match those read from the first bridge.
  auto second = again.open(parameters(2), kContainerKey, document);
  ASSERT_EQ(second.status, 0) << second.error;
  const BridgePtr reopened(second.bridge);
  EXPECT_EQ(copied_text(brindlex_hosted_bridge_plugin_identity, reopened.get(), 33, length), plugin);
  EXPECT_EQ(copied_text(brindlex_hosted_bridge_instance_identity, reopened.get(), 37, length), source);
  const auto reopened_manifest = again.connector.manifest();
  EXPECT_EQ(reopened_manifest.topology(), manifest.topology());
  EXPECT_EQ(reopened_manifest.bindings()[1].parameter_id, manifest.bindings()[1].parameter_id);
}

// A declared count of 4 means the grid 0, 1/3, 2/3, 1. Values arrive as floats, and a float third
// widened to double is not the double 1.0 / 3.0, so values on the grid have to be replaced by the
// exact grid point.
TEST(HostedBridgeContext, StepSnapping) {
  const float third = 1.0F / 3.0F;
  struct Case {
    std::uint32_t steps;
    float value;
    double snapped;
  };
  // The row with 7 steps has a grid of sixths. In the last row 0.5 lies between two points of a
  // grid of 999999 intervals, close to both but equal to neither, so it has to stay 0.5.
  const std::vector<Case> cases{
      {4, third, 1.0 / 3.0},                      // the single-precision grid point becomes the exact one
      {4, 0.3F, static_cast<double>(0.3F)},       // off the grid: only widened
      {4, 2.0F / 3.0F, 2.0 / 3.0},
      {4, 1.0F, 1.0},
      {0, third, static_cast<double>(third)},     // continuous
      {1, third, static_cast<double>(third)},
      {4, 1.5F, 1.5},                             // outside 0..1: passed on for the checks to refuse
      {7, 1.0F / 6.0F, 1.0 / 6.0},
      {1000000, 0.5F, 0.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.steps) + " steps, " + std::to_string(c.value));
    EXPECT_EQ(snap_to_steps(c.steps, c.value), c.snapped);
  }
  // NaN needs its own check, because it compares unequal even to itself and could not be a row in
  // the table.
  EXPECT_TRUE(std::isnan(snap_to_steps(4, std::numeric_limits<float>::quiet_NaN())));
  EXPECT_EQ(snap_default_to_steps(4, third), 1.0 / 3.0);
  EXPECT_EQ(snap_default_to_steps(4, 0.3F), static_cast<double>(0.3F));

  // Registered and observed as the exact grid point, and an off-grid value stays as it was.
  BridgeFixture fixture;
  auto opened = fixture.open({parameter(9, third, 4)});
  ASSERT_EQ(opened.status, 0) << opened.error;
  const BridgePtr bridge(opened.bridge);
  const auto manifest = fixture.connector.manifest();
  EXPECT_EQ(manifest.descriptors()[0].current_value, 1.0 / 3.0);
  EXPECT_EQ(manifest.bindings()[0].normalized_value, 1.0 / 3.0);

  auto& exchange = fixture.connector.exchange();
  BrindlexHostedAudioBridge* audio = nullptr;
  ASSERT_EQ(brindlex_hosted_bridge_take_audio(bridge.get(), &audio), 0);
  // Each value differs from the one before, since the slot does not publish a repeated value and
  // the expected single change would then be missing.
  for (const auto& [value, published] : std::vector<std::pair<float, double>>{
           {0.0F, 0.0}, {third, 1.0 / 3.0}, {0.3F, static_cast<double>(0.3F)}}) {
    ASSERT_EQ(brindlex_hosted_bridge_tick_observe(audio, 9, value), 1);
    const auto changes = exchange.collect_changes();
    ASSERT_EQ(changes.size(), 1U);
    EXPECT_EQ(changes[0].value, published);
    // Recording the change as delivered keeps it out of the next round's list, which must hold one
    // entry.
    exchange.apply_generations(changes);
  }
  EXPECT_EQ(brindlex_hosted_bridge_release_audio(bridge.get(), audio), 0);
}

TEST(HostedBridgeContext, TheAudioHandleIsLentOnce) {
  BridgeFixture fixture;
  BridgeFixture other_fixture;
  auto opened = fixture.open(parameters(1));
  auto other = other_fixture.open(parameters(1));
  ASSERT_EQ(opened.status, 0);
  ASSERT_EQ(other.status, 0);
  const BridgePtr bridge(opened.bridge);
  const BridgePtr other_bridge(other.bridge);

  BrindlexHostedAudioBridge* audio = nullptr;
  // Starts as a pointer that is not null, so the check below proves that a refused call clears the
  // output instead of leaving it alone.
  BrindlexHostedAudioBridge* second = reinterpret_cast<BrindlexHostedAudioBridge*>(&fixture);
  EXPECT_EQ(brindlex_hosted_bridge_take_audio(nullptr, &audio), 1);
  EXPECT_EQ(brindlex_hosted_bridge_take_audio(bridge.get(), nullptr), 1);
  ASSERT_EQ(brindlex_hosted_bridge_take_audio(bridge.get(), &audio), 0);
  EXPECT_EQ(brindlex_hosted_bridge_take_audio(bridge.get(), &second), 2);
  EXPECT_EQ(second, nullptr);
  // While it is out the metadata cannot change.
  const auto changed = parameters(2);
  // The list itself is valid, so the refusal can only be due to the audio handle being out.
  EXPECT_EQ(brindlex_hosted_bridge_register_parameters(bridge.get(), changed.data(), changed.size()), 4);
  EXPECT_EQ(context_error(bridge.get()), "metadata refresh requires the same inactive native owner");

  // A bridge that holds its own refuses another one; the handle is freed all the same.
  EXPECT_EQ(brindlex_hosted_bridge_release_audio(other_bridge.get(), audio), 2);
  EXPECT_EQ(brindlex_hosted_bridge_release_audio(bridge.get(), nullptr), 1);
  // With a null handle, begin and commit return status 1, while observe and next_command return 0
  // because they answer whether something was taken, not a status.
  EXPECT_EQ(brindlex_hosted_bridge_tick_begin(nullptr), 1);
  EXPECT_EQ(brindlex_hosted_bridge_tick_commit(nullptr), 1);
  EXPECT_EQ(brindlex_hosted_bridge_tick_observe(nullptr, 1, 0.5F), 0);
  BrindlexHostedBridgeCommand command{};
  EXPECT_EQ(brindlex_hosted_bridge_tick_next_command(nullptr, &command), 0);
}

TEST(HostedBridgeContext, TheTickDeliversCommandsAndReportsAFailedExchange) {
  BridgeFixture fixture;
  // Two parameters are opened, with commands sent to 5 and the later observation made on 3, so
  // confirmations and changes can be told apart.
  auto opened = fixture.open({parameter(3), parameter(5)});
  ASSERT_EQ(opened.status, 0);
  const BridgePtr bridge(opened.bridge);
  auto& exchange = fixture.connector.exchange();
  const auto bindings = fixture.connector.manifest().bindings();
  const auto epoch = exchange.begin_epoch();
  ASSERT_TRUE(epoch.has_value());
  BrindlexHostedAudioBridge* audio = nullptr;
  ASSERT_EQ(brindlex_hosted_bridge_take_audio(bridge.get(), &audio), 0);

  // Addresses the second binding, native parameter 5. A missing value makes a command that carries
  // only its phase.
  auto command_for = [&](std::optional<double> value, GesturePhase phase) {
    return HostedCommandRequest{value, bindings[1].instance_id, bindings[1].parameter_id, phase};
  };
  ASSERT_TRUE(exchange.enqueue(command_for(std::nullopt, GesturePhase::begin), epoch->second).has_value());
  ASSERT_TRUE(exchange.enqueue(command_for(0.75, GesturePhase::update), epoch->second).has_value());
  ASSERT_TRUE(exchange.enqueue(command_for(std::nullopt, GesturePhase::cancel), epoch->second).has_value());
  ASSERT_EQ(brindlex_hosted_bridge_tick_begin(audio), 0);
  std::vector<std::array<std::uint32_t, 3>> delivered;  // native id, kind, flags
  std::vector<float> values;
  BrindlexHostedBridgeCommand command{};
  while (brindlex_hosted_bridge_tick_next_command(audio, &command) == 1) {
    delivered.push_back({command.native_id, gesture_phase_number(command.kind), command.flags});
    values.push_back(command.value);
  }
  // The flag is 1 just for the update, the one command with a value. The begin and the cancel
  // deliver 0.0 as their value, so an adapter has to look at the flag before using it.
  EXPECT_EQ(delivered, (std::vector<std::array<std::uint32_t, 3>>{{5, 1, 0}, {5, 2, 1}, {5, 4, 0}}));
  EXPECT_EQ(brindlex_hosted_bridge_checked_as_c(&command), 1) << "C reads the last one as a cancel without a value";
  EXPECT_EQ(values, (std::vector<float>{0.0F, 0.75F, 0.0F}));
  EXPECT_EQ(brindlex_hosted_bridge_tick_commit(audio), 0);
  std::vector<double> confirmed;
  while (auto confirmation = exchange.take_confirmation()) confirmed.push_back(confirmation->value);
  // The begin has no value and confirms the slot's 0.5. The update then stores 0.75, and the
  // cancel, again without a value, confirms that.
  EXPECT_EQ(confirmed, (std::vector<double>{0.5, 0.75, 0.75}));

  // A full confirmation queue does not fail the exchange (the values go out as changes): the tick
  // goes on with status 0.
  for (int tick = 0; tick < 2; ++tick) {
    for (std::size_t i = 0; i < kHostedQueueCapacity; ++i) {
      ASSERT_TRUE(exchange.enqueue(command_for(0.25, GesturePhase::update), epoch->second).has_value());
    }
    ASSERT_EQ(brindlex_hosted_bridge_tick_begin(audio), 0);
    while (brindlex_hosted_bridge_tick_next_command(audio, &command) == 1) {
    }
    EXPECT_EQ(brindlex_hosted_bridge_tick_commit(audio), 0);
  }
  // More than 64 commands taken in one tick overflow its pending list, which fails the exchange:
  // every later commit says so while the adapter keeps ticking.
  ASSERT_EQ(brindlex_hosted_bridge_tick_begin(audio), 0);
  int taken = 0;
  // Two rounds inside one tick are needed because the queue holds only 64 commands at a time.
  // Emptying it after the first round makes room for the second, while the pending list keeps
  // filling.
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < kHostedQueueCapacity; ++i) {
      ASSERT_TRUE(exchange.enqueue(command_for(0.25, GesturePhase::update), epoch->second).has_value());
    }
    while (brindlex_hosted_bridge_tick_next_command(audio, &command) == 1) ++taken;
  }
  // Two rounds of 64. The commands beyond the 64th still reach the adapter, although there is no
  // place left for them on the pending list.
  EXPECT_EQ(taken, 128);
  const int status = brindlex_hosted_bridge_tick_commit(audio);
  EXPECT_EQ(status, 4);
  EXPECT_EQ(brindlex_hosted_bridge_tick_begin(audio), 0);
  // This tick took no commands, so its status 4 reports the earlier failure and not a new one.
  EXPECT_EQ(brindlex_hosted_bridge_tick_commit(audio), 4);

  // Recovery starts the bridge again while the handle is out: the handle gets fresh slots, a new
  // connector registers, and commands flow again.
  EXPECT_EQ(brindlex_hosted_bridge_recover(nullptr, audio), 0);
  // Returns 1 for a bridge that was started again. The calls before and after it give 0, one for
  // want of a bridge and one for want of a failure.
  ASSERT_EQ(brindlex_hosted_bridge_recover(bridge.get(), audio), 1);
  EXPECT_EQ(brindlex_hosted_bridge_recover(bridge.get(), audio), 0) << "nothing failed any more";
  // The exchange is fetched again because the old reference belongs to the slots that failed, and
  // a new epoch must be opened before a command is accepted.
  auto& fresh = fixture.connector.exchange();
  const auto fresh_epoch = fresh.begin_epoch();
  ASSERT_TRUE(fresh_epoch.has_value());
  // The command still uses the bindings read before the failure, so its success also shows that
  // the parameter's addresses survived the recovery.
  ASSERT_TRUE(fresh.enqueue(command_for(0.5, GesturePhase::update), fresh_epoch->second).has_value());
  ASSERT_EQ(brindlex_hosted_bridge_tick_begin(audio), 0);
  ASSERT_EQ(brindlex_hosted_bridge_tick_next_command(audio, &command), 1);
  EXPECT_EQ(command.value, 0.5F);
  // Parameter 3 has no pending command, so this value goes out as a change, while parameter 5 gets
  // a confirmation. That is why exactly one change is expected below.
  EXPECT_EQ(brindlex_hosted_bridge_tick_observe(audio, 3, 0.125F), 1);
  EXPECT_EQ(brindlex_hosted_bridge_tick_commit(audio), 0);
  ASSERT_TRUE(fresh.take_confirmation().has_value());
  const auto changes = fresh.collect_changes();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].value, 0.125);
  EXPECT_EQ(brindlex_hosted_bridge_release_audio(bridge.get(), audio), 0);
}

TEST(HostedBridgeContext, RegisteringParametersAgain) {
  BridgeFixture fixture;
  auto opened = fixture.open({parameter(3)});
  ASSERT_EQ(opened.status, 0);
  const BridgePtr bridge(opened.bridge);
  const auto one = parameters(1);
  EXPECT_EQ(brindlex_hosted_bridge_register_parameters(nullptr, one.data(), 1), 1);
  EXPECT_EQ(brindlex_hosted_bridge_register_parameters(bridge.get(), one.data(), 0), 1);
  EXPECT_EQ(context_error(bridge.get()), "Invalid refresh arguments or parameter count (0; limit 16384)");
  EXPECT_EQ(brindlex_hosted_bridge_register_parameters(bridge.get(), nullptr, 1), 1);
  // The fault sits in the second entry, and the message must name its position in the list, 1, as
  // well as its native identifier, 4.
  const auto bad = std::vector{parameter(3), parameter(4, 0.5F, 0, "")};
  EXPECT_EQ(brindlex_hosted_bridge_register_parameters(bridge.get(), bad.data(), bad.size()), 4);
  EXPECT_EQ(context_error(bridge.get()), "parameter 1 (native 4): parameter unit must contain 1..=1048576 bytes");
  // The context keeps its own text, whichever thread asks; debug builds also say that the text
  // was read off the thread that writes it.
  std::string elsewhere;
  ::testing::internal::CaptureStderr();
  // Joined before anything is compared, so both the copied text and the captured output are
  // complete.
  std::thread([&] { elsewhere = context_error(bridge.get()); }).join();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            c_abi::kEntryThreadChecks
                ? "brindlex: brindlex_hosted_bridge_last_error called off the hosted bridge context's thread\n"
                : "");
  EXPECT_EQ(elsewhere, "parameter 1 (native 4): parameter unit must contain 1..=1048576 bytes");

  // The refused list left the old step table; the accepted one brings its own.
  const float third = 1.0F / 3.0F;
  // Sends one value through a short-lived audio handle and returns what the connector sees, or
  // -1.0, which no normalized value can be, if nothing was published. The handle goes back each
  // time because a registration is refused while it is out.
  auto observed = [&](float value) {
    BrindlexHostedAudioBridge* audio = nullptr;
    EXPECT_EQ(brindlex_hosted_bridge_take_audio(bridge.get(), &audio), 0);
    auto& exchange = fixture.connector.exchange();
    EXPECT_EQ(brindlex_hosted_bridge_tick_observe(audio, 3, value), 1);
    const auto changes = exchange.collect_changes();
    exchange.apply_generations(changes);
    EXPECT_EQ(brindlex_hosted_bridge_release_audio(bridge.get(), audio), 0);
    return changes.empty() ? -1.0 : changes.back().value;
  };
  // The parameter was opened without steps, so the float third is merely widened and stays
  // different from 1.0 / 3.0.
  EXPECT_EQ(observed(third), static_cast<double>(third));
  const auto stepped = std::vector{parameter(3, third, 4)};
  ASSERT_EQ(brindlex_hosted_bridge_register_parameters(bridge.get(), stepped.data(), 1), 0) << context_error(bridge.get());
  EXPECT_EQ(context_error(bridge.get()), "") << "a success empties the context's text";
  // Moving to 0.0 first makes the third that follows a real change. Had the slot already held that
  // value, nothing would be published and observed would return -1.0.
  EXPECT_EQ(observed(0.0F), 0.0);
  EXPECT_EQ(observed(third), 1.0 / 3.0);
}

// The binding every hosted kind holds: a republish keeps the draft document only when the bridge
// took the manifest, and the DAW binding record lives no longer than the bridge.
TEST(HostedBridgeBinding, ARepublishKeepsItsDraftOnlyWhenTheBridgeTookIt) {
  BridgeFixture fixture;
  auto binding = HostedBridgeBinding::resolve(std::nullopt, AdapterKind::vst3, "vst3:4f3e2d1c", kContainerKey);
  ASSERT_TRUE(binding.has_value()) << binding.error().text();
  const auto services = fixture.services();
  const auto document_text = [&] { return hosted_bridge_identity_document_to_json(binding->document()); };
  // Builds a manifest and, while doing so, writes the identities of new parameters into the
  // document it is given. Which document is passed therefore decides whether the binding's own
  // copy or just a draft changes.
  const auto manifest_for = [&](HostedBridgeIdentityDocument& document, const ResolvedHostedInstance& identities,
                                std::vector<BrindlexHostedParameterDescriptor> list) {
    auto manifest = hosted_bridge_build_registration(document, identities, "Plugin", kContainerKey, services, list);
    EXPECT_TRUE(manifest.has_value()) << manifest.error();
    return std::move(*manifest);
  };

  // A copy of the document serves as the draft, so that whatever is added to it can be dropped
  // without touching the binding.
  auto early = binding->document();
  const std::string before = document_text();
  // The binding has not been started, so there is no bridge to take the manifest, and the document
  // must read as it did before.
  auto refused = binding->republish(early, manifest_for(early, binding->identities(), {parameter(1)}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "hosted bridge is not running");
  EXPECT_EQ(document_text(), before);

  // Passes the binding's own document, not a copy, so the identity of the first parameter is kept
  // in it directly.
  auto first = manifest_for(binding->document(), binding->identities(), {parameter(1)});
  ASSERT_TRUE(binding->start(fixture.runtime.path(), std::move(first), services.start_wait, services.connector));
  ASSERT_NE(binding->runtime(), nullptr);
  const std::string started = document_text();
  EXPECT_NE(started, before) << "the first manifest bound its parameter's identity into the document";

  // Another instance's topology: the bridge refuses it, and the draft's new identity is dropped.
  auto other = HostedBridgeBinding::resolve(std::nullopt, AdapterKind::vst3, "vst3:other", kContainerKey);
  ASSERT_TRUE(other.has_value());
  auto foreign_draft = binding->document();
  auto foreign = manifest_for(other->document(), other->identities(), {parameter(1), parameter(2)});
  // Called only for its effect on the draft, which now holds an identity for parameter 2. Without
  // it the draft would equal the document, and the comparison below could not show that the draft
  // was dropped.
  static_cast<void>(manifest_for(foreign_draft, binding->identities(), {parameter(1), parameter(2)}));
  EXPECT_FALSE(binding->republish(std::move(foreign_draft), std::move(foreign)).has_value());
  EXPECT_EQ(document_text(), started);

  auto draft = binding->document();
  auto grown = manifest_for(draft, binding->identities(), {parameter(1), parameter(2)});
  // This time the manifest has the topology the bridge is running with, so the draft replaces the
  // document and parameter 2 stays bound.
  ASSERT_TRUE(binding->republish(std::move(draft), std::move(grown)));
  EXPECT_NE(document_text(), started);
  EXPECT_EQ(binding->runtime()->manifest().bindings().size(), 2U);

  ASSERT_TRUE(binding->announce(*protocol::protocol_parse_identity(kContainerKey), kTestProcessId));
  // Announcing leaves one record in the bindings directory, and the same count after stop shows
  // that the record was removed.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(fixture.bindings()), {}), 1);
  binding->stop();
  EXPECT_EQ(binding->runtime(), nullptr);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(fixture.bindings()), {}), 0);
}

TEST(HostedBridgeContext, AnOpensFailureTextIsCutOnACharacterBoundaryIntoTheCallersBuffer) {
  // The literal is split because a hexadecimal escape takes in as many hexadecimal digits as
  // follow, and the letters c and d are such digits.
  const std::string text = "ab\xc3\xa9" "cd";
  struct Case {
    std::size_t capacity;
    std::string copied;
  };
  // One byte of the capacity goes to the terminator. A capacity of 4 leaves room for 3 bytes,
  // which would cut the two-byte character in half, so just "ab" is copied; 5 leaves room for the
  // whole character.
  for (const auto& c : std::vector<Case>{{4, "ab"}, {5, "ab\xc3\xa9"}, {1, ""}, {64, text}, {3, "ab"}}) {
    SCOPED_TRACE(c.capacity);
    std::vector<char> buffer(c.capacity, 'x');
    EXPECT_EQ(copy_cut_text(text, buffer.data(), buffer.size()), c.copied.size());
    EXPECT_EQ(std::string(buffer.data()), c.copied);
  }
  std::array<char, 4> buffer{};
  // Without a buffer, or with one of no size, there is not even room for a terminator, so nothing
  // is written and 0 is returned.
  EXPECT_EQ(copy_cut_text(text, nullptr, 4), 0U);
  EXPECT_EQ(copy_cut_text(text, buffer.data(), 0), 0U);

  // A failed open cuts its text into the caller's buffer; a successful one empties the buffer.
  BridgeFixture fixture;
  EXPECT_EQ(fixture.open({}).error, "Invalid bridge arguments or parameter count (0; limit 16384)");
  const auto list = parameters(1);
  const std::string directory = fixture.runtime.path().string();
  // Ten bytes hold nine characters and the terminator, which is where "Invalid b" below comes
  // from.
  std::array<char, 10> short_buffer{};
  BrindlexHostedBridge* out = nullptr;
  EXPECT_EQ(brindlex_hosted_bridge_open_with(fixture.services(), 1, "vst3:1", "Plugin", kContainerKey, directory.c_str(),
                                             nullptr, 0, list.data(), 0, &out, short_buffer.data(), short_buffer.size()),
            1);
  EXPECT_EQ(std::string(short_buffer.data()), "Invalid b");
  EXPECT_EQ(brindlex_hosted_bridge_open_with(fixture.services(), 1, "vst3:1", "Plugin", kContainerKey, directory.c_str(),
                                             nullptr, 0, list.data(), 0, &out, nullptr, 0),
            1)
      << "no buffer: the status alone";
  // The empty error text here belongs to a successful open, so a caller can test the buffer
  // without being misled by an older message.
  auto opened = fixture.open(parameters(1));
  const BridgePtr bridge(opened.bridge);
  EXPECT_EQ(opened.status, 0);
  EXPECT_EQ(opened.error, "");
}

}  // namespace
}  // namespace brindlex::plugin_host::hosted_bridge
