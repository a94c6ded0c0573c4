/*
 * Tests how a plugin's registration is built, split into payloads and put together again on the
 * daemon's side. A registration holds a session table, a parameter manifest and a state snapshot.
 * The builders make it, hosted_registration_messages turns it into chunks, and join_on_daemon_side
 * decodes those in order and returns what the joiner assembled, which must equal the registration
 * that went in. On the way libprotobuf parses and rewrites the payloads as a check on our
 * encoding. The display-name tests cover the texts that a hosted registration carries, which have
 * to stay within the builder's limit of 256 bytes.
 */
#include "brindlex/plugin_core/registration.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brindlex/platform/process.hpp"
#include "brindlex/protocol/manifest.hpp"
#include "brindlex/protocol/session.hpp"
#include "brindlex/protocol/state.hpp"
#include "live_topology.pb.h"

namespace brindlex::plugin_core {
namespace {

using namespace protocol;
using plugin_bridge::RegistrationChunk;
using plugin_bridge::RegistrationEntry;
namespace v1 = brindlex::protocol::v1;

// Meant for literals known to be well formed: a failed parse has no value to give, and for the
// constants below that would show during static initialisation, before any test runs.
Identity id(std::string_view text) { return protocol_parse_identity(text).value(); }

const Identity kSession = id("5e551011-0000-4000-8000-000000000001");
const Identity kInstance = id("1a2b3c4d-5e6f-4a0b-8c0d-0e0f10111213");
const Identity kHostedSource = id("a0000000-0000-4000-8000-000000000001");
const Identity kHostedPlugin = id("a0000000-0000-4000-8000-000000000002");
const Identity kHostedInstance = id("a0000000-0000-4000-8000-000000000003");

// Writes the number big-endian into the last four of sixteen bytes, the other twelve being the
// same for every number, so byte order and numeric order agree. For 2000, which is 0x7d0, the last
// four bytes are 00 00 07 d0.
Identity numbered_parameter(std::uint32_t number) {
  std::vector<std::uint8_t> bytes(16, 0xb0);
  for (int index = 0; index < 4; ++index) {
    bytes[12 + static_cast<std::size_t>(index)] = static_cast<std::uint8_t>(number >> (24 - 8 * index));
  }
  return Identity::from_bytes(bytes, IdentityField::parameter_id).value();
}

std::vector<std::uint8_t> as_bytes(const std::string& text) { return {text.begin(), text.end()}; }

// libprotobuf reads each payload of ours, writes the same bytes back, and we read what it wrote.
template <class Theirs>
void expect_oracle_agrees(const std::vector<std::uint8_t>& ours) {
  Theirs theirs;
  // ASSERT_TRUE leaves only this helper, which has to be void for that; after a payload that
  // libprotobuf cannot parse, join_on_daemon_side still goes on to decode it.
  ASSERT_TRUE(theirs.ParseFromArray(ours.data(), static_cast<int>(ours.size())));
  // Comparing bytes is stricter than parsing: fields written out of number order would parse just
  // as well, yet come back in a different sequence.
  EXPECT_EQ(as_bytes(theirs.SerializeAsString()), ours);
}

// Decodes the payloads as the daemon's connection does and hands them to the daemon's joiner.
base::Result<PluginRegistration, PluginBridgeError> join_on_daemon_side(const std::vector<RegistrationChunk>& chunks) {
  plugin_bridge::PluginRegistrationJoiner joiner;
  std::optional<PluginRegistration> joined;
  for (const auto& chunk : chunks) {
    // Checked before each further chunk, so a split that yields more than the joiner needs is
    // caught. It is an EXPECT because the ASSERT macros cannot be used in a function that returns
    // a value.
    EXPECT_FALSE(joined.has_value()) << "payloads after the registration was complete";
    // Starts as a success holding no registration, so a chunk of an unexpected type records its
    // failure and then passes the two checks after the switch.
    plugin_bridge::PluginRegistrationJoiner::Step step = std::optional<PluginRegistration>{};
    switch (chunk.message_type) {
      case MessageType::SessionSetup:
        expect_oracle_agrees<v1::SessionHandleTable>(chunk.payload);
        step = joiner.add_session_setup(protocol_decode_session_setup(chunk.payload).value());
        break;
      case MessageType::ParameterManifest:
        expect_oracle_agrees<v1::ParameterManifest>(chunk.payload);
        step = joiner.add_parameter_manifest(protocol_decode_parameter_manifest(chunk.payload).value());
        break;
      case MessageType::StateSnapshot:
        expect_oracle_agrees<v1::StateSnapshot>(chunk.payload);
        step = joiner.add_state_snapshot(protocol_decode_state_snapshot(chunk.payload).value());
        break;
      default: ADD_FAILURE() << "unexpected payload type";
    }
    // A step has three outcomes: an error, which ends the join at once; success with nothing yet,
    // which asks for more chunks; and success with the whole registration.
    if (!step) return std::unexpected(step.error());
    if (step->has_value()) joined = std::move(**step);
  }
  if (!joined) return std::unexpected(PluginBridgeError::wrong_topology());
  return std::move(*joined);
}

TEST(PluginRegistration, OwnRegistrationFollowsTheContractAndPassesTheDaemonsMatcher) {
  const auto registration = plugin_registration_build(kSession, kInstance, "Brindlex 1a2b3c4d", 0.25).value();
  const auto connection = id("64000000-0000-4000-8000-000000000001");
  const auto gain = id("64000000-0000-4000-8000-000000000002");
  const auto& table = registration.session().table();
  EXPECT_EQ(table.session_id(), kSession);
  EXPECT_EQ(table.epoch(), 1U);
  EXPECT_EQ(table.sources(), (std::vector<SourceHandleAssignment>{{1, id("61000000-0000-4000-8000-000000000001")}}));
  EXPECT_EQ(table.instances(), (std::vector<InstanceHandleAssignment>{{1, 1, kInstance}}));
  // The published contract's order: the connection parameter is handle 1, the gain handle 2.
  EXPECT_EQ(table.parameters(), (std::vector<ParameterHandleAssignment>{{1, 1, connection}, {1, 2, gain}}));
  ASSERT_EQ(registration.manifest().parameters().size(), 2U);
  EXPECT_EQ(registration.manifest().parameters()[0].parameter_id(), connection);
  EXPECT_EQ(registration.manifest().parameters()[1].parameter_id(), gain);
  EXPECT_EQ(registration.session().instance_manifest().front().name(), "Brindlex 1a2b3c4d");
  EXPECT_EQ(registration.snapshot().session_id(), kSession);
  EXPECT_EQ(registration.snapshot().state_revision(), 0U);
  // The gain given to the builder arrives as the second parameter's value, while the connection
  // parameter reads 1.0 without having been passed in.
  EXPECT_EQ(registration.snapshot().parameters(),
            (std::vector<SnapshotParameter>{{kInstance, connection, 1.0, 0, 0}, {kInstance, gain, 0.25, 0, 0}}));

  const auto chunks = hosted_registration_messages(registration).value();
  ASSERT_EQ(chunks.size(), 3U);
  EXPECT_EQ(join_on_daemon_side(chunks).value(), registration);

  // The gain's default travels unchanged; a new session changes only the session.
  const auto at_default = plugin_registration_build(kSession, kInstance, "Brindlex 1a2b3c4d", 10.0 / 11.0).value();
  // Compared without tolerance: 10.0 / 11.0 has no exact binary form, so both sides must hold the
  // same rounded double.
  EXPECT_EQ(at_default.snapshot().parameters()[1].normalized_value,
            at_default.manifest().parameters()[1].fields().normalized_default);
  const auto other_session = id("5e551011-0000-4000-8000-000000000002");
  const auto again = plugin_registration_build(other_session, kInstance, "Brindlex 1a2b3c4d", 0.25).value();
  EXPECT_EQ(again.session().table().session_id(), other_session);
  EXPECT_EQ(again.snapshot().session_id(), other_session);
  EXPECT_EQ(again.manifest(), registration.manifest());
  EXPECT_EQ(again.session().table().parameters(), table.parameters());
  EXPECT_EQ(again.snapshot().parameters(), registration.snapshot().parameters());
}

// Each case in the table breaks one rule and keeps the other input valid, so the error can come
// from that rule alone. The limits themselves, 256 bytes and a gain of 1.0, are accepted at the
// end.
TEST(PluginRegistration, RefusesWhatTheNameRuleAndTheValueRuleRefuse) {
  struct Case {
    const char* name;
    std::string display_name;
    double gain;
    std::string error;
  };
  // The NUL case passes a length of 10: eight letters, the NUL and the x. Built from the bare
  // literal, the string would stop at the NUL and be a valid name.
  const std::vector<Case> cases = {
      {"257 bytes", std::string(257, 'n'), 0.5,
       "invalid plugin bridge contract: instance name is 257 UTF-8 bytes; maximum is 256"},
      {"NUL", std::string("Brindlex\0x", 10), 0.5, "invalid plugin bridge contract: instance name cannot contain NUL"},
      {"blank", " \t", 0.5, "invalid plugin bridge contract: instance name cannot be blank"},
      {"gain above 1", "Brindlex", 1.0000001, "invalid plugin bridge contract: normalized value 1.0000001 is outside [0.0, 1.0]"},
  };
  for (const auto& c : cases) {
    const auto built = plugin_registration_build(kSession, kInstance, c.display_name, c.gain);
    ASSERT_FALSE(built.has_value()) << c.name;
    EXPECT_EQ(built.error().text(), c.error) << c.name;
  }
  EXPECT_TRUE(plugin_registration_build(kSession, kInstance, std::string(256, 'n'), 1.0).has_value());
  // A hosted registration without any parameter entries is refused as a topology error, although
  // its names and identities are well formed.
  EXPECT_EQ(hosted_registration_build({kSession, kHostedSource, "S", kHostedPlugin, "P", kHostedInstance, "I"}, {})
                .error()
                .text(),
            "plugin bridge registration has the wrong bounded topology");
}

TEST(HostedDisplayNames, SourceNamesTheDawProcess) {
  EXPECT_EQ(hosted_source_display_name(HostedPluginKind::vst3, 4312), "Brindlex DAW process 4312 \u00b7 hosted VST3");
  EXPECT_EQ(hosted_source_display_name(HostedPluginKind::clap, 7), "Brindlex DAW process 7 \u00b7 hosted CLAP");
  EXPECT_EQ(hosted_source_display_name(HostedPluginKind::vst2, 1), "Brindlex DAW process 1 \u00b7 hosted VST2");
  EXPECT_EQ(daw_process_id(9876), 9876U);
  EXPECT_EQ(daw_process_id(std::nullopt), platform::current_process_id());
}

// The suffix is kept whole and the plugin name gives way: it is cut to what the suffix leaves of
// 256 bytes, and not in the middle of a UTF-8 character.
TEST(HostedDisplayNames, InstanceNameKeepsWithin256Bytes) {
  const std::string suffix_vst3 = " \u00b7 VST3 \u00b7 instance 0123abcd";
  struct Case {
    const char* name;
    std::string plugin_name;
    HostedPluginKind kind;
    std::string key;
    std::string expected;
  };
  // "é" is two bytes and the budget is odd: a name of 'é' repeated has its cut fall inside a character.
  std::string accented;
  for (int index = 0; index < 150; ++index) accented += "\u00e9";
  // Each middle dot is two bytes, so the suffix has 29 and 256 - 29 = 227. In the accented name,
  // byte 227 is the first half of the 114th character, so the cut backs up to 226 bytes, and the
  // finished name has 255.
  const std::size_t budget = 256 - suffix_vst3.size();  // odd: 227
  // Besides the length, the table fixes the fallback for an empty name, and that a long key is
  // shortened to eight characters while a shorter one stays as it is.
  const std::vector<Case> cases = {
      {"short name", "Delay", HostedPluginKind::vst3, "0123abcd-ef", "Delay" + suffix_vst3},
      {"300 ASCII characters", std::string(300, 'x'), HostedPluginKind::vst3, "0123abcd-ef45-678",
       std::string(227, 'x') + suffix_vst3},
      {"cut before a two-byte character", accented, HostedPluginKind::vst3, "0123abcd",
       accented.substr(0, budget - 1) + suffix_vst3},
      {"empty CLAP name", "", HostedPluginKind::clap, "0123abcdef",
       "Hosted plugin \u00b7 CLAP \u00b7 instance 0123abcd"},
      {"short key", "Synth", HostedPluginKind::vst2, "k1", "Synth \u00b7 VST2 \u00b7 instance k1"},
      // Eight characters, not eight bytes, of a key with four-byte characters.
      {"key of wide characters", "S", HostedPluginKind::clap, "\U0001F3B9\U0001F3B9\U0001F3B9\U0001F3B9\U0001F3B9"
                                                              "\U0001F3B9\U0001F3B9\U0001F3B9\U0001F3B9",
       "S \u00b7 CLAP \u00b7 instance \U0001F3B9\U0001F3B9\U0001F3B9\U0001F3B9\U0001F3B9\U0001F3B9\U0001F3B9"
       "\U0001F3B9"},
  };
  for (const auto& c : cases) {
    const auto name = hosted_instance_display_name(c.plugin_name, c.kind, c.key);
    EXPECT_EQ(name, c.expected) << c.name;
    EXPECT_LE(name.size(), 256U) << c.name;
  }
  EXPECT_EQ(hosted_instance_display_name(std::string(300, 'x'), HostedPluginKind::vst3, "0123abcd-ef45-678").size(),
            256U);
  // The widest suffix still leaves room, and the name stays valid for the registration.
  const auto widest = hosted_instance_display_name(std::string(300, 'y'), HostedPluginKind::vst3,
                                                   "\U0001F3B9\U0001F3B9\U0001F3B9\U0001F3B9\U0001F3B9\U0001F3B9"
                                                   "\U0001F3B9\U0001F3B9");
  // Eight four-byte characters make a key of 32 bytes, so the suffix takes 21 + 32 = 53 bytes and
  // 203 bytes of the name remain.
  EXPECT_EQ(widest.size(), 256U);
  EXPECT_TRUE(hosted_registration_build({kSession, kHostedSource, "S", kHostedPlugin, "P", kHostedInstance, widest},
                                        {{plugin_bridge::gain_parameter_descriptor(kHostedInstance,
                                                                                   numbered_parameter(1))
                                              .value(),
                                          0.5}})
                  .has_value());
}

// One number supplies both the identity and the native id. Validation accepts even the 3000-byte
// name used further down; its size matters only once the registration is turned into payloads.
ParameterDescriptor hosted_descriptor(std::uint32_t index, std::string name) {
  return parameter_descriptor_validate(ParameterDescriptorFields{kHostedInstance,
                                                                 numbered_parameter(index),
                                                                 NativeParameterId{index},
                                                                 std::move(name),
                                                                 std::nullopt,
                                                                 {},
                                                                 std::nullopt,
                                                                 0.0,
                                                                 ContinuousKind{},
                                                                 ParameterFlags{true, true, true, false},
                                                                 std::nullopt,
                                                                 false,
                                                                 ControlHint{},
                                                                 {}})
      .value();
}

plugin_bridge::RegistrationTopology hosted_topology() {
  return {kSession,
          kHostedSource,
          hosted_source_display_name(HostedPluginKind::clap, 4312),
          kHostedPlugin,
          "Big Synth",
          kHostedInstance,
          hosted_instance_display_name("Big Synth", HostedPluginKind::clap, "a0000000-0000")};
}

TEST(HostedRegistration, LargeRegistrationSplitsWithinTheBoundAndJoinsOnTheDaemonSide) {
  std::vector<RegistrationEntry> entries;
  // Handed over in reverse: the manifest orders them, and the handles follow that order.
  for (std::uint32_t index = 2000; index >= 1; --index) {
    // The value follows from the index, which shows whether values moved with their parameters:
    // index 42 gives 0.42, and after ordering it must be at position 41. The unsigned counter ends
    // the loop at 0, before it could wrap.
    entries.emplace_back(hosted_descriptor(index, "Parameter " + std::to_string(index)), (index % 100) / 100.0);
  }
  const auto registration = hosted_registration_build(hosted_topology(), std::move(entries)).value();
  EXPECT_EQ(registration.session().source_manifest().front().name(), "Brindlex DAW process 4312 \u00b7 hosted CLAP");
  EXPECT_EQ(registration.session().plugin_manifest().front().name(), "Big Synth");
  EXPECT_EQ(registration.session().instance_manifest().front().name(), "Big Synth \u00b7 CLAP \u00b7 instance a0000000");
  const auto& assignments = registration.session().table().parameters();
  ASSERT_EQ(assignments.size(), 2000U);
  EXPECT_EQ(assignments.front(), (ParameterHandleAssignment{1, 1, numbered_parameter(1)}));
  EXPECT_EQ(assignments.back(), (ParameterHandleAssignment{1, 2000, numbered_parameter(2000)}));
  EXPECT_EQ(registration.snapshot().parameters()[41].normalized_value, 0.42);

  const auto chunks = hosted_registration_messages(registration).value();
  std::size_t counts[3] = {0, 0, 0};
  MessageType previous = MessageType::SessionSetup;
  for (const auto& chunk : chunks) {
    EXPECT_LE(chunk.payload.size(), 2048U);
    // The code may stay the same or rise from one chunk to the next, so the chunks of one type
    // come in a single run.
    EXPECT_GE(message_type_code(chunk.message_type), message_type_code(previous)) << "payload types out of order";
    previous = chunk.message_type;
    ++counts[chunk.message_type == MessageType::SessionSetup ? 0 : chunk.message_type == MessageType::ParameterManifest ? 1 : 2];
  }
  // All three types must really have been split; otherwise the join below would not show that each
  // can be put back together from several payloads.
  EXPECT_GT(counts[0], 1U);
  EXPECT_GT(counts[1], 1U);
  EXPECT_GT(counts[2], 1U);
  EXPECT_EQ(join_on_daemon_side(chunks).value(), registration);
}

// Payloads are divided between parameters, not within one, so a single descriptor above the
// 2048-byte limit cannot be sent. Building the registration still succeeds; the failure comes when
// it is turned into messages.
TEST(HostedRegistration, OneParameterTooLargeForAPayloadFailsTheSplit) {
  std::vector<RegistrationEntry> entries;
  entries.emplace_back(hosted_descriptor(1, "Small"), 0.5);
  entries.emplace_back(hosted_descriptor(2, std::string(3000, 'w')), 0.5);
  const auto registration = hosted_registration_build(hosted_topology(), std::move(entries)).value();
  // Encodes the large parameter by itself to get the size that the error must name. A match shows
  // that the small one was not counted in the refused payload.
  const auto alone = parameter_manifest_new({1, 5}, {registration.manifest().parameters()[1]}).value();
  EXPECT_EQ(hosted_registration_messages(registration).error().text(),
            "parameter.manifest payload is " + std::to_string(protocol_encode_parameter_manifest(alone).size()) +
                " bytes; negotiated logical maximum is 2048");
}

}  // namespace
}  // namespace brindlex::plugin_core
