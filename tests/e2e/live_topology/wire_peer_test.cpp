// The test peers' .proto description against our own encoders and decoders: frames our C++ side
// writes are read field by field with protobufjs, and frames protobufjs writes are read by our
// decoders. A field number or type that drifted on either side shows here before a peer meets
// the daemon.

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "brindlex/daemon/live_topology/live_topology_session.hpp"
#include "brindlex/plugin_bridge/registration.hpp"
#include "brindlex/protocol/frame.hpp"
#include "brindlex/protocol/parameter_messages.hpp"
#include "brindlex/protocol/protocol_error.hpp"
#include "brindlex/protocol/resume.hpp"
#include "brindlex/protocol/session.hpp"
#include "brindlex/protocol/state.hpp"
#include "brindlex/test_support/spawned_program.hpp"
#include "brindlex/test_support/temporary_folder.hpp"

namespace brindlex {
namespace {

using nlohmann::json;
using protocol::Identity;
using protocol::MessageType;
using namespace std::chrono_literals;

// Writes each byte as two lowercase digits, high half first: 0x5a becomes "5a", and no bytes
// become an empty string. Samples carry identities, payloads and whole frames as this text,
// because JSON has no type for raw bytes.
std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const auto byte : bytes) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 15];
  }
  return text;
}
std::string hex(const Identity& identity) { return hex(identity.bytes()); }
// The inverse of hex: "0a05" gives the bytes 10 and 5. The loop needs both digits of a pair, so a
// last lone digit is dropped ("0a0" gives just 10), and an empty text gives no bytes. std::stoi
// throws when a pair does not begin with a number.
std::vector<std::uint8_t> unhex(const std::string& text) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t index = 0; index + 1 < text.size(); index += 2) {
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(index, 2), nullptr, 16)));
  }
  return bytes;
}
// Takes the parsed value without looking at an error, so it suits the fixed identities written in
// these tests and not text that may fail to parse.
Identity identity(std::string_view text) { return protocol::protocol_parse_identity(text).value(); }

// A version as the nested message the script compares: {1, 5} becomes major 1 and minor 5.
json version(protocol::ProtocolVersion v) { return {{"major", v.major}, {"minor", v.minor}}; }

// Holds one daemon-side session and the transport agreed for it. The first test sends frames from
// this session to the node script; the second feeds the script's frames back to the same kind of
// session and decoders.
class WirePeer : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without Node the test is skipped, but Node without its packages is a failure below. Either
    // way SetUp ends early and the test body does not run.
    if (!test_support::is_executable(BRINDLEX_NODE_EXECUTABLE)) GTEST_SKIP() << "Node.js is not installed";
    ASSERT_TRUE(std::filesystem::exists(std::filesystem::path(BRINDLEX_NODE_MODULES) / "protobufjs"))
        << "the npm packages are missing: run scripts/install-deps";
    // The same 8192 the session is made with, so neither side's limit is the narrower one.
    const auto limits = protocol::check_transport_limits(8192, 8192).value();
    const auto offer = protocol::transport_offer_new({{1, 5}}, {protocol::WireCodec::Protobuf},
                                                     {protocol::Compression::None}, limits)
                           .value();
    // Replaces the bootstrap transport the member starts with. Every frame except an offer is
    // encoded and decoded with this result, so it has to be in place before frame() or sample() is
    // called.
    negotiated_ = protocol::negotiate_transport(session_.local_offer(), offer).value();
  }

  // The node script's whole output and exit status.
  std::pair<std::string, int> node(std::vector<std::string> arguments) {
    // The program and script go in front of the caller's words: {"read", file} runs as node,
    // script, read, file.
    arguments.insert(arguments.begin(), {BRINDLEX_NODE_EXECUTABLE, BRINDLEX_WIRE_CHECK_SCRIPT});
    test_support::SpawnedProgram program(arguments);
    EXPECT_TRUE(program.started());
    // Lines are gathered until read_line has no more to give, and the exit status is asked for
    // after that. The 30 seconds apply to each line and again to the exit, not to the run as a
    // whole. Each line gets its newline back.
    std::string output;
    while (auto line = program.read_line(30000ms)) output += *line + "\n";
    return {output, program.wait(30000ms)};
  }

  // Builds one entry for the script: the frame's bytes, the envelope as our own decoder reads it,
  // and the message fields the caller expects. The script can then hold its own reading of the
  // same bytes against both.
  json sample(std::string name, const daemon::ApplicationFrame& frame, json message) {
    // An offer travels before anything is agreed, so it is read with the bootstrap transport; all
    // other types use the negotiated one.
    const auto envelope = protocol::protocol_decode_frame(frame.bytes, frame.message_type == MessageType::TransportOffer
                                                                           ? session_.bootstrap()
                                                                           : negotiated_)
                              .value();
    // The sequence goes as decimal text, as do the revisions in the samples below: a JavaScript
    // number holds whole numbers exactly only up to 2^53, which a 64-bit count can pass.
    return {{"name", std::move(name)},
            {"frame", hex(frame.bytes)},
            {"envelope",
             {{"protocol_major", envelope.version.major},
              {"protocol_minor", envelope.version.minor},
              {"session_id", hex(envelope.session_id)},
              {"source_id", hex(envelope.source_id)},
              {"message_id", hex(envelope.message_id)},
              {"sequence", std::to_string(envelope.sequence)},
              {"origin", {{"source_id", hex(envelope.origin.source_id)}, {"message_id", hex(envelope.origin.message_id)}}},
              {"message_type", static_cast<int>(envelope.message_type)},
              {"payload", hex(envelope.payload)}}},
            {"message", std::move(message)}};
  }

  // Wraps a payload in an envelope of this session. Messages that answer or relay a browser's
  // command pass its origin; the others leave it unset.
  daemon::ApplicationFrame frame(MessageType type, std::vector<std::uint8_t> payload,
                                 std::optional<protocol::MessageOrigin> origin = std::nullopt) {
    return session_.encode_application_frame(type, std::move(payload), negotiated_, origin).value();
  }

  // Must stay declared before negotiated_, whose initializer calls bootstrap() on it: members are
  // initialized in the order of their declaration.
  daemon::LiveTopologySession session_ = daemon::LiveTopologySession::make(8192).value();
  protocol::NegotiatedTransport negotiated_ = session_.bootstrap();
};

// Each block encodes one message with our C++ side and writes down beside it the fields a reader
// should find. All samples then go to the script in one file, so a single node run checks them
// together.
TEST_F(WirePeer, FramesOurEncodersWriteReadFieldByFieldInProtobufjs) {
  const auto instance = identity("73000000-0000-4000-8000-000000000001");
  // The source of the setup and snapshot samples, and of the parameter identity that the later
  // messages name.
  const auto registration =
      plugin_bridge::build_plugin_bridge_registration(session_.session_id(), instance, "Instance 1", 0.375).value();
  json samples = json::array();

  // The session encodes its own offer, so this sample does not pass through frame(), which would
  // use the negotiated transport.
  const auto offer = session_.encode_server_transport_offer().value();
  json versions = json::array();
  for (const auto v : session_.local_offer().versions()) versions.push_back(version(v));
  // Versions and limits are taken from the session's offer, but the codec and compression numbers
  // are written out. Taking them from the C++ enums would let a renumbering on our side go
  // unnoticed.
  samples.push_back(sample("transport.offer", offer,
                           {{"versions", versions},
                            {"codecs", {1}},
                            {"compressions", {0}},
                            {"max_frame_bytes", session_.local_offer().limits().max_frame_bytes()},
                            {"max_decompressed_bytes", session_.local_offer().limits().max_decompressed_bytes()}}));

  const auto& table = registration.session().table();
  json sources = json::array(), instances = json::array(), parameters = json::array();
  for (const auto& s : table.sources()) sources.push_back({{"source_id", hex(s.source_id)}, {"handle", s.handle}});
  for (const auto& i : table.instances()) {
    instances.push_back({{"instance_id", hex(i.instance_id)}, {"source_handle", i.source_handle}, {"handle", i.handle}});
  }
  for (const auto& p : table.parameters()) {
    parameters.push_back(
        {{"instance_handle", p.instance_handle}, {"parameter_id", hex(p.parameter_id)}, {"handle", p.handle}});
  }
  // The expected message lists this one entry, so the sample holds as long as the registration
  // describes a single instance.
  const auto& entry = registration.session().instance_manifest().at(0);
  // The additional braces around the manifest entry matter: nlohmann turns a list of string-led
  // pairs into an object, and the outer list makes that an array of one object, as a repeated
  // field is read. The same holds for the delta's changes.
  samples.push_back(sample("session.setup",
                           frame(MessageType::SessionSetup, protocol::protocol_encode_session_setup(registration.session())),
                           {{"protocol_version", version(table.protocol_version())},
                            {"session_id", hex(table.session_id())},
                            {"epoch", table.epoch()},
                            {"sources", sources},
                            {"instances", instances},
                            {"parameters", parameters},
                            {"instance_manifest",
                             {{{"instance_id", hex(entry.instance_id())},
                               {"source_id", hex(entry.source_id())},
                               {"plugin_id", hex(entry.plugin_id())},
                               {"name", entry.name()}}}}}));

  json entries = json::array();
  for (const auto& p : registration.snapshot().parameters()) {
    entries.push_back({{"instance_id", hex(p.instance_id)},
                       {"parameter_id", hex(p.parameter_id)},
                       {"normalized_value", p.normalized_value},
                       {"parameter_revision", std::to_string(p.parameter_revision)},
                       {"state_revision", std::to_string(p.state_revision)}});
  }
  samples.push_back(sample("state.snapshot",
                           frame(MessageType::StateSnapshot, protocol::protocol_encode_state_snapshot(registration.snapshot())),
                           {{"session_id", hex(session_.session_id())},
                            {"state_revision", std::to_string(registration.snapshot().state_revision())},
                            {"parameters", entries}}));

  // Relies on the snapshot having at least one parameter. The delta, acknowledgement and command
  // samples all name it.
  const auto parameter = registration.snapshot().parameters().back().parameter_id;
  // Both revisions move by one step, the state from 41 to 42 and the parameter from 6 to 7.
  // Distinct numbers make swapped fields visible, and 0.8125 (13/16) is exact in binary, so it can
  // be compared without a tolerance.
  const auto delta =
      protocol::state_delta_new({1, 5}, session_.session_id(), 41, 42, {{instance, parameter, 0.8125, 6, 7}}).value();
  // The change above is given no change revision, so the reader is expected to report 0 for it.
  samples.push_back(sample("state.delta", frame(MessageType::StateDelta, protocol::protocol_encode_state_delta(delta)),
                           {{"protocol_version", version({1, 5})},
                            {"base_revision", "41"},
                            {"state_revision", "42"},
                            {"changes",
                             {{{"instance_id", hex(instance)},
                               {"parameter_id", hex(parameter)},
                               {"normalized_value", 0.8125},
                               {"previous_parameter_revision", "6"},
                               {"parameter_revision", "7"},
                               {"change_revision", "0"}}}}}));

  const auto gesture = identity("75000000-0000-4000-8000-000000000003");
  const auto acknowledgement = protocol::parameter_acknowledgement_new(instance, parameter, gesture,
                                                                       GesturePhase::end,
                                                                       protocol::AcknowledgementStatus::applied, 0.5,
                                                                       0.5, 6, 7, 42)
                                   .value();
  // Source and message identity differ in their last byte, b1 and b2, so an origin with its two
  // fields exchanged does not compare equal.
  const protocol::MessageOrigin browser{identity("7a000000-0000-4000-8000-0000000000b1"),
                                        identity("7a000000-0000-4000-8000-0000000000b2")};
  // Phase 3 stands for end and status 2 for applied. They are literals for the same reason as the
  // offer's codec number: the wire values must not follow a changed enum.
  samples.push_back(sample("parameter.acknowledgement",
                           frame(MessageType::ParameterAcknowledgement,
                                 protocol::protocol_encode_parameter_acknowledgement(acknowledgement), browser),
                           {{"instance_id", hex(instance)},
                            {"parameter_id", hex(parameter)},
                            {"gesture_id", hex(gesture)},
                            {"phase", 3},
                            {"status", 2},
                            {"requested_value", 0.5},
                            {"authoritative_value", 0.5},
                            {"expected_revision", "6"},
                            {"parameter_revision", "7"},
                            {"state_revision", "42"}}));

  const auto error = protocol::protocol_error_new(protocol::ProtocolErrorCode::message_refused,
                                                  "parameter.command payload is invalid", browser.message_id, false, {})
                         .value();
  // The related message is the one the origin also names, but it sits in the payload, while the
  // origin belongs to the envelope; the two are checked separately.
  samples.push_back(sample("protocol.error",
                           frame(MessageType::ProtocolError, protocol::protocol_encode_protocol_error(error), browser),
                           {{"code", 10},
                            {"message", "parameter.command payload is invalid"},
                            {"related_message_id", hex(browser.message_id)},
                            {"last_heading", false}}));

  // The value 0.0 is what a proto3 field without presence leaves off the wire. The reader must
  // still report it, since a command can also come with no value at all.
  const protocol::ParameterCommand command{instance, parameter, gesture, GesturePhase::update, 0.0, 12};
  samples.push_back(sample("parameter.command",
                           frame(MessageType::ParameterCommand, protocol::protocol_encode_parameter_command(command), browser),
                           {{"instance_id", hex(instance)},
                            {"parameter_id", hex(parameter)},
                            {"gesture_id", hex(gesture)},
                            {"phase", 2},
                            {"normalized_value", 0.0},
                            {"expected_revision", "12"}}));

  // Lives to the end of the test, so the file is still there while the script reads it.
  test_support::TemporaryFolder folder;
  const auto file = folder.path() / "frames.json";
  test_support::write_file_content(file, samples.dump());
  const auto [output, status] = node({"read", file.string()});
  EXPECT_EQ(status, 0) << output;
  // The count is checked as well as the exit status: seven samples must yield "7 frames read, 0
  // faults", so a script that passed over some of them does not succeed.
  EXPECT_NE(output.find(std::to_string(samples.size()) + " frames read, 0 faults"), std::string::npos) << output;
}

TEST_F(WirePeer, FramesProtobufjsWritesPassOurDecodersWithTheirValues) {
  // The script is given this session's identity because its frames must belong to the session: the
  // checks below compare it and derive every message identity from it.
  const auto [output, status] = node({"write", session_.session_id().text()});
  // Stops here on failure, as the output would then not be the JSON document parsed next.
  ASSERT_EQ(status, 0) << output;
  const auto written = json::parse(output);
  const auto source = Identity::from_bytes(unhex(written["source_id"]), protocol::IdentityField::source_id).value();
  // Keyed by name, and emplace keeps the first of two equal names. A duplicate therefore leaves
  // the map short, which the size check after the loop reports.
  std::map<std::string, protocol::MessageEnvelope> frames;
  for (const auto& entry : written["samples"]) {
    const std::string name = entry["name"];
    SCOPED_TRACE(name);
    const auto bytes = unhex(entry["frame"]);
    const auto decoded = protocol::protocol_decode_frame(bytes, name == "transport.offer" ? session_.bootstrap() : negotiated_);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
    EXPECT_EQ(decoded->session_id, session_.session_id());
    EXPECT_EQ(decoded->source_id, source);
    // These frames answer nothing, so each names itself as its origin: its own source and its own
    // message identity.
    EXPECT_EQ(decoded->origin, (protocol::MessageOrigin{source, decoded->message_id}));
    // Derived afresh from session, source and sequence, so the script's derivation has to agree
    // with ours byte for byte.
    EXPECT_EQ(decoded->message_id, protocol::protocol_derive_message_id(session_.session_id(), source, decoded->sequence));
    frames.emplace(name, *decoded);
  }
  ASSERT_EQ(frames.size(), 6U);

  // The offer is the one the daemon's own check accepts.
  const auto accepted = session_.accept_client_transport_offer(unhex(written["samples"][0]["frame"]));
  ASSERT_TRUE(accepted.has_value()) << accepted.error().text();
  EXPECT_EQ(accepted->client_source_id, source);

  // at() throws when the name is absent, so a sample renamed in the script ends the test here.
  const auto resume = protocol::protocol_decode_state_resume(frames.at("state.resume").payload).value();
  ASSERT_TRUE(resume.lineage.has_value());  // the revision is present although 0
  EXPECT_EQ(resume.lineage->source_id, source);
  EXPECT_EQ(resume.lineage->previous_session_id, identity("75000000-0000-4000-8000-000000000003"));
  EXPECT_EQ(resume.lineage->state_revision, 0U);

  // Repeats the identities the script writes into its payloads; a change on one side needs the
  // same change on the other.
  const auto instance = identity("73000000-0000-4000-8000-000000000001");
  const auto parameter = identity("74000000-0000-4000-8000-000000000002");
  const auto gesture = identity("75000000-0000-4000-8000-000000000003");
  // A cancel without a value must decode to nullopt, while the begin command after it carries an
  // explicit 0.0. Together they show that an absent value and a zero one stay apart.
  EXPECT_EQ(protocol::protocol_decode_parameter_command(frames.at("parameter.command").payload).value(),
            (protocol::ParameterCommand{instance, parameter, gesture, GesturePhase::cancel, std::nullopt, 9}));
  EXPECT_EQ(protocol::protocol_decode_parameter_command(frames.at("parameter.command.value").payload).value(),
            (protocol::ParameterCommand{instance, parameter, gesture, GesturePhase::begin, 0.0, 0}));
  EXPECT_EQ(protocol::protocol_decode_parameter_observation(frames.at("parameter.observation").payload).value(),
            (protocol::ParameterObservation{instance, parameter, 0.625, protocol::ObservationCause::command_echo}));
  const auto request = protocol::protocol_decode_display_text_request(frames.at("parameter.display_text.request").payload);
  ASSERT_TRUE(request.has_value()) << request.error().text();
  EXPECT_EQ(request->normalized_value, 0.25);
}

}  // namespace
}  // namespace brindlex
