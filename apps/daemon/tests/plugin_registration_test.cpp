// A plugin's registration chunks on a live-topology connection: the phase table, its refusal
// texts, the count, byte and time bounds, the identity binding and the completed registration's
// reply.

#include "brindlex/daemon/live_topology/plugin_registration.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "authority_fixture.hpp"
#include "brindlex/plugin_bridge/registration.hpp"

namespace brindlex::daemon {
namespace {

using protocol::MessageType;
using Clock = PluginRegistrationChunks::Clock;

// The test envelopes are sent under this source unless bent, while the registration in their
// payloads names testing::kPluginSource. The identity check looks at the envelope's sender.
const auto kClientSource = protocol::protocol_parse_identity("7a000000-0000-4000-8000-00000000000a").value();

// How a test envelope departs from a bound one.
struct Bend {
  // Swaps the sender and, since message id and origin are derived from it, those too: the envelope
  // agrees with itself but belongs to somebody else.
  bool other_source = false;
  // Keeps the right sender but names as origin the id of message 999 instead of the envelope's own
  // id.
  bool other_origin = false;
};

// One negotiated connection and a plugin whose parameters can be cut into chunks at will.
struct Connection {
  // Members are initialized in declaration order: `accepted` and `plugin` are both built from the
  // session, so it has to stay first.
  LiveTopologySession session = LiveTopologySession::make(8192).value();
  AcceptedClientTransport accepted{kClientSource, session.bootstrap()};
  plugin_bridge::PluginBridgeRegistration plugin;
  std::uint64_t sequence = 0;
  // A clock reading that moves only when a test changes it. start and add receive it as the
  // current time, so the time limit is tested without sleeping.
  Clock::time_point now = Clock::now();

  // The plugin gets `parameters` + 1 entries, because number 0 is the connection parameter:
  // Connection(7) has 8. The ranges given to manifest and snapshot count it too.
  explicit Connection(std::uint32_t parameters)
      : plugin(plugin_bridge::assemble_plugin_registration(
                   {session.session_id(), testing::kPluginSource, "Plugin Host", testing::kPlugin, "Plugin",
                    testing::instance(1), "Instance 1"},
                   entries(parameters))
                   .value()) {
    accepted.negotiated = negotiated();
  }

  // The loop runs up to and including `count`, so a count of 0 still gives the connection
  // parameter. That one has the value 1.0 and the others 0.25.
  static std::vector<plugin_bridge::RegistrationEntry> entries(std::uint32_t count) {
    std::vector<plugin_bridge::RegistrationEntry> list;
    // The connection parameter and `count` more.
    for (std::uint32_t number = 0; number <= count; ++number) {
      list.emplace_back(testing::plugin_parameter(testing::instance(1), number), number == 0 ? 1.0 : 0.25);
    }
    return list;
  }
  // Runs a real negotiation between the session's offer and a matching client offer. The two must
  // overlap in version, codec and limits, or value() fails and no test can start.
  protocol::NegotiatedTransport negotiated() {
    const auto limits = protocol::check_transport_limits(8192, 8192).value();
    auto offer = protocol::transport_offer_new({{1, 5}}, {protocol::WireCodec::Protobuf}, {protocol::Compression::None},
                                               limits)
                     .value();
    return protocol::negotiate_transport(session.local_offer(), offer).value();
  }

  protocol::MessageEnvelope envelope(MessageType type, std::vector<std::uint8_t> payload, Bend bend = {}) {
    // Counted up before use, so the first envelope has number 1. Calls inside a braced list run
    // from left to right, so a list of steps is numbered in the order it is sent.
    ++sequence;
    const auto source = bend.other_source ? testing::id(0x7b) : kClientSource;
    const auto message = protocol::protocol_derive_message_id(session.session_id(), source, sequence);
    const auto origin = bend.other_origin ? protocol::protocol_derive_message_id(session.session_id(), source, 999)
                                          : message;
    // Unless bent, the origin repeats the envelope's own source and message id: the message is the
    // start of its own exchange.
    return {{1, 5}, type, session.session_id(), source, message, sequence, {source, origin}, 7, std::move(payload)};
  }
  protocol::MessageEnvelope setup() {
    return envelope(MessageType::SessionSetup, protocol::protocol_encode_session_setup(plugin.session()));
  }
  // Descriptors or snapshot entries [first, first + count) of the plugin's parameters.
  protocol::MessageEnvelope manifest(std::size_t first, std::size_t count) {
    // Nothing checks the range, so first + count must not exceed the plugin's parameter count.
    const auto& all = plugin.manifest().parameters();
    std::vector<protocol::ParameterDescriptor> part(all.begin() + first, all.begin() + first + count);
    return envelope(MessageType::ParameterManifest,
                    protocol::protocol_encode_parameter_manifest(protocol::parameter_manifest_new({1, 5}, part).value()));
  }
  // Cuts by position like manifest, so the same range in both covers the same parameters.
  protocol::MessageEnvelope snapshot(std::size_t first, std::size_t count) {
    const auto& all = plugin.snapshot().parameters();
    std::vector<protocol::SnapshotParameter> part(all.begin() + first, all.begin() + first + count);
    return envelope(MessageType::StateSnapshot,
                    protocol::protocol_encode_state_snapshot(
                        protocol::state_snapshot_new({1, 5}, session.session_id(), 0, part).value()));
  }

  base::Result<PluginRegistrationChunks, std::string> start(const protocol::MessageEnvelope& first,
                                                            RegistrationLimits limits = {}) {
    return PluginRegistrationChunks::start(first, session.session_id(), accepted, limits, now);
  }
  // Passes the connection's `now` as it is at the call, so a test that moves `now` between two
  // chunks makes time pass for the registration.
  base::Result<PluginRegistrationChunks::Progress, std::string> add(PluginRegistrationChunks& chunks,
                                                                    const protocol::MessageEnvelope& envelope) {
    return chunks.add(envelope, session.session_id(), now);
  }
};

using Progress = PluginRegistrationChunks::Progress;

// Feeds every step after the first setup; returns the first close detail, or "complete" / "more".
std::string run(Connection& connection, PluginRegistrationChunks& chunks,
                const std::vector<protocol::MessageEnvelope>& steps) {
  // Stops at the first refusal or completion and leaves later steps unsent, so a case that is
  // meant to close must not complete earlier.
  for (const auto& step : steps) {
    auto added = connection.add(chunks, step);
    if (!added) return added.error();
    if (*added == Progress::complete) return "complete";
  }
  // Reached when the steps were accepted but the registration still waits for entries.
  return "more";
}

TEST(PluginRegistration, ThePhaseTableCompletesOrClosesWithItsText) {
  // The plugin has the connection parameter and 7 more: M = 8 when all are in the manifests.
  struct Case {
    const char* name;
    // A function and not a ready list, because the envelopes need the session id and sequence of
    // the connection the loop creates for the case.
    std::function<std::vector<protocol::MessageEnvelope>(Connection&)> steps;
    // An empty text marks the identity case, which the loop handles apart from the others.
    std::string expected;
  };
  // Completion compares entry counts: after a manifest of 8, snapshots of 5 + 3 complete and 5 + 4
  // = 9 overshoot; after a manifest of 4, a snapshot of 5 does. The 5 + 4 case repeats entries 0
  // to 3 and is still refused for its count, not for the repetition.
  const std::vector<Case> cases = {
      {"snapshots of 5 and 3 complete on the second",
       [](Connection& c) { return std::vector{c.manifest(0, 8), c.snapshot(0, 5), c.snapshot(5, 3)}; }, "complete"},
      {"one snapshot of all entries completes at once",
       [](Connection& c) { return std::vector{c.manifest(0, 4), c.manifest(4, 4), c.snapshot(0, 8)}; }, "complete"},
      {"further setups are held before the manifest",
       [](Connection& c) { return std::vector{c.setup(), c.setup(), c.manifest(0, 8), c.snapshot(0, 8)}; },
       "complete"},
      {"snapshots of 5 and 4 overshoot",
       [](Connection& c) { return std::vector{c.manifest(0, 8), c.snapshot(0, 5), c.snapshot(0, 4)}; },
       "plugin state.snapshot exceeds its parameter manifest"},
      {"one snapshot beyond the manifest overshoots",
       [](Connection& c) { return std::vector{c.manifest(0, 4), c.snapshot(0, 5)}; },
       "plugin state.snapshot exceeds its parameter manifest"},
      {"a manifest after a snapshot",
       [](Connection& c) { return std::vector{c.manifest(0, 8), c.snapshot(0, 5), c.manifest(0, 1)}; },
       "plugin registration requires state.snapshot chunks after parameter.manifest"},
      {"a snapshot before any manifest", [](Connection& c) { return std::vector{c.snapshot(0, 8)}; },
       "plugin registration requires session.setup chunks followed by parameter.manifest"},
      {"a setup after a manifest", [](Connection& c) { return std::vector{c.manifest(0, 8), c.setup()}; },
       "plugin registration requires parameter.manifest chunks followed by state.snapshot"},
      {"an observation during setup",
       [](Connection& c) { return std::vector{c.envelope(MessageType::ParameterObservation, {})}; },
       "plugin registration requires session.setup chunks followed by parameter.manifest"},
      {"an empty manifest",
       [](Connection& c) {
         // The payload is a well-formed manifest without parameters, so the refusal comes from the
         // rule on empty chunks and not from the decoder.
         return std::vector{c.envelope(MessageType::ParameterManifest,
                                       protocol::protocol_encode_parameter_manifest(
                                           protocol::parameter_manifest_new({1, 5}, {}).value()))};
       },
       "plugin parameter.manifest chunk is empty"},
      {"an empty snapshot",
       [](Connection& c) {
         // A full manifest goes first because a snapshot without one is refused for its phase, and
         // the rule on empty chunks would not be reached.
         return std::vector{c.manifest(0, 8), c.envelope(MessageType::StateSnapshot,
                                                         protocol::protocol_encode_state_snapshot(
                                                             protocol::state_snapshot_new({1, 5}, c.session.session_id(),
                                                                                          0, {})
                                                                 .value()))};
       },
       "plugin state.snapshot chunk is empty"},
      {"another source", [](Connection& c) { return std::vector{c.manifest(0, 8)}; }, ""},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    Connection connection(7);
    // start consumes the first setup, so the case with two further setups sends three in all.
    auto chunks = connection.start(connection.setup()).value();
    auto steps = test.steps(connection);
    if (test.expected.empty()) {
      // The identity variants: the same manifest under another source, then with a foreign origin.
      for (const auto bend : {Bend{true, false}, Bend{false, true}}) {
        // The payload is the one that is accepted elsewhere, so only the identity can cause the
        // refusal. Both variants go to the same chunks object, and the first refusal does not
        // change the second answer.
        auto bent = connection.envelope(MessageType::ParameterManifest, steps[0].payload, bend);
        EXPECT_EQ(connection.add(chunks, bent).error(),
                  "plugin registration identity is not bound to the accepted connection");
      }
      continue;
    }
    EXPECT_EQ(run(connection, chunks, steps), test.expected);
  }
}

TEST(PluginRegistration, UndecodableChunksCloseWithTheDecodersText) {
  Connection connection(2);
  const std::vector<std::uint8_t> garbage = {0xff, 0xff, 0xff};
  // The expected text is fetched from the decoder itself, so the test does not fix its wording,
  // only that it arrives unchanged.
  const auto expected_setup = protocol::protocol_decode_session_setup(garbage).error().text();
  // The first setup is decoded in start, later chunks in add, so both paths are tried.
  EXPECT_EQ(connection.start(connection.envelope(MessageType::SessionSetup, garbage)).error(), expected_setup);

  auto chunks = connection.start(connection.setup()).value();
  const auto expected_manifest = protocol::protocol_decode_parameter_manifest(garbage).error().text();
  EXPECT_EQ(connection.add(chunks, connection.envelope(MessageType::ParameterManifest, garbage)).error(),
            expected_manifest);
}

TEST(PluginRegistration, TheFirstSetupMustNameTheConnectionsSession) {
  Connection connection(2);
  Connection other(2);  // another random session id
  // The envelope is built by `connection` and has the right header; only the session table inside
  // its payload belongs to `other`. The check must therefore look into the payload.
  EXPECT_EQ(connection.start(connection.envelope(MessageType::SessionSetup,
                                                 protocol::protocol_encode_session_setup(other.plugin.session())))
                .error(),
            "plugin session.setup payload session is not bound to the connection");
}

TEST(PluginRegistration, CompletionAnswersOneCanonicalSetupForTheFirstSetupsOrigin) {
  Connection connection(7);
  const auto first = connection.setup();
  auto chunks = connection.start(first).value();
  ASSERT_EQ(run(connection, chunks, {connection.manifest(0, 8), connection.snapshot(0, 5), connection.snapshot(5, 3)}),
            "complete");
  // The reply answers the setup that opened the registration, so the manifest and snapshots that
  // follow must not replace the remembered origin.
  EXPECT_EQ(chunks.first_origin(), (protocol::MessageOrigin{first.source_id, first.message_id}));
  EXPECT_EQ(chunks.client_source_id(), kClientSource);
  auto completed = chunks.complete(connection.session.session_id()).value();
  // The parts, with the snapshot cut 5 + 3, must join into the very registration they were cut
  // from, with nothing lost, doubled or reordered.
  EXPECT_EQ(completed.registration, connection.plugin);
  const auto reply = protocol::protocol_decode_session_setup(completed.reply_payload).value();
  EXPECT_EQ(reply.table().session_id(), connection.session.session_id());
  // The reply has to stay within 2048 bytes, well under the connection's 8192-byte limits.
  EXPECT_LE(completed.reply_payload.size(), 2048U);
  EXPECT_EQ(reply, connection.plugin.session());
}

TEST(PluginRegistration, CompletionRefusesARegistrationTheContractRefuses) {
  // A second setup chunk that names another instance: the contract says no.
  Connection connection(2);
  auto chunks = connection.start(connection.setup()).value();
  // A valid registration in the same session but for instance 2, so its setup passes the session
  // check and clashes only with the first setup's instance.
  auto other = plugin_bridge::assemble_plugin_registration(
                   {connection.session.session_id(), testing::kPluginSource, "Plugin Host", testing::kPlugin, "Plugin",
                    testing::instance(2), "Instance 2"},
                   {{testing::plugin_parameter(testing::instance(2), 0), 1.0},
                    {testing::plugin_parameter(testing::instance(2), 1), 0.25}})
                   .value();
  std::vector steps{connection.envelope(MessageType::SessionSetup, protocol::protocol_encode_session_setup(other.session())),
                    connection.manifest(0, 3), connection.snapshot(0, 3)};
  // Adding chunks judges phase, identity and amounts: 3 manifest entries meet 3 snapshot entries,
  // so this reports completion. Whether the parts fit together is decided only in complete().
  ASSERT_EQ(run(connection, chunks, steps), "complete");
  const auto refused = chunks.complete(connection.session.session_id());
  ASSERT_FALSE(refused.has_value());
  // Validating the same two setups, manifest and snapshot directly gives the expected text, so the
  // test shows that complete() passes on the contract's reason.
  EXPECT_EQ(refused.error(), plugin_bridge::validate_plugin_registration(
                                 {connection.plugin.session(), other.session()}, {connection.plugin.manifest()},
                                 {connection.plugin.snapshot()})
                                 .error()
                                 .text());
}

TEST(PluginRegistration, The65536thManifestChunkIsHeldAndThe65537thCloses) {
  Connection connection(1);
  auto chunks = connection.start(connection.setup()).value();
  // One envelope is sent over and over. Neither its repeated sequence number nor the repeated
  // parameter is refused while chunks are added, so the count alone ends the run.
  const auto one = connection.manifest(0, 1);
  for (std::size_t index = 0; index < 65536; ++index) {
    auto copy = one;
    ASSERT_TRUE(connection.add(chunks, copy).has_value()) << index;
  }
  // With one entry per chunk the entry count equals the number of chunks held, 65536, and the next
  // chunk is one too many.
  EXPECT_EQ(chunks.manifest_entries(), 65536U);
  EXPECT_EQ(connection.add(chunks, one).error(), "plugin parameter.manifest exceeded its bounded chunk count");
}

TEST(PluginRegistration, TheCountBoundHoldsForSetupsAndSnapshotsToo) {
  RegistrationLimits limits;
  limits.chunks_per_kind = 3;
  {
    Connection connection(2);
    auto chunks = connection.start(connection.setup(), limits).value();
    // The setup given to start counts as the first: two more reach the limit of 3, and the last
    // one is the fourth.
    EXPECT_EQ(run(connection, chunks, {connection.setup(), connection.setup(), connection.setup()}),
              "plugin session.setup exceeded its bounded chunk count");
  }
  {
    Connection connection(4);  // 5 parameters with the connection one
    auto chunks = connection.start(connection.setup(), limits).value();
    // Three one-entry snapshots fill the limit and the fourth is refused. The manifest has 5
    // entries, so 4 snapshot entries can neither complete nor overshoot, and only the chunk count
    // can close it.
    EXPECT_EQ(run(connection, chunks,
                  {connection.manifest(0, 5), connection.snapshot(0, 1), connection.snapshot(1, 1),
                   connection.snapshot(2, 1), connection.snapshot(3, 1)}),
              "plugin state.snapshot exceeded its bounded chunk count");
  }
}

TEST(PluginRegistration, WhatOneConnectionMayAccumulateIsBoundedInBytesAndTime) {
  Connection connection(7);
  const auto first = connection.setup();
  const auto manifest = connection.manifest(0, 8);
  RegistrationLimits limits;
  // Exactly the sum of the two payloads, so the manifest still fits and the smallest snapshot
  // after it does not.
  limits.payload_bytes = first.payload.size() + manifest.payload.size();
  limits.time_limit = std::chrono::milliseconds(500);
  {
    auto chunks = connection.start(first, limits).value();
    ASSERT_EQ(connection.add(chunks, manifest).value(), Progress::more);  // exactly at the bound
    EXPECT_EQ(chunks.payload_bytes(), limits.payload_bytes);
    EXPECT_EQ(connection.add(chunks, connection.snapshot(0, 1)).error(),
              "plugin registration exceeded its bounded byte total");
  }
  {
    // One byte less than the first setup, which shows that start applies the bound itself and does
    // not leave it to the first add.
    limits.payload_bytes = first.payload.size() - 1;
    EXPECT_EQ(connection.start(first, limits).error(), "plugin registration exceeded its bounded byte total");
  }
  {
    // Puts the byte bound back to its default so that only the time limit can refuse in this
    // block.
    limits.payload_bytes = RegistrationLimits{}.payload_bytes;
    auto chunks = connection.start(first, limits).value();
    // The deadline is fixed once, from the time given to start; chunks that arrive later do not
    // push it back.
    EXPECT_EQ(chunks.deadline(), connection.now + limits.time_limit);
    connection.now += limits.time_limit;
    // The limit is inclusive: at exactly 500 ms the chunk is taken, and 1 ms later even the
    // snapshot that would complete the registration is refused.
    ASSERT_EQ(connection.add(chunks, manifest).value(), Progress::more);  // at the deadline itself
    connection.now += std::chrono::milliseconds(1);
    EXPECT_EQ(connection.add(chunks, connection.snapshot(0, 8)).error(), "plugin registration exceeded its time limit");
  }
  EXPECT_EQ(RegistrationLimits{}.payload_bytes, std::uint64_t{64} << 20);
  EXPECT_EQ(RegistrationLimits{}.chunks_per_kind, 65536U);
}

TEST(PluginRegistration, WhatTheDecodedChunksHoldIsCountedAndBoundedBeyondTheirWireBytes) {
  Connection connection(63);
  const auto first = connection.setup();
  const auto manifest = connection.manifest(0, 64);
  std::uint64_t setup_held = 0;
  std::uint64_t wire = 0;
  {
    // A first run under the default limits measures what the setup holds and what both chunks
    // weigh on the wire; the bounds below are derived from these figures.
    auto chunks = connection.start(first).value();
    setup_held = chunks.held_bytes();
    ASSERT_EQ(connection.add(chunks, manifest).value(), Progress::more);
    wire = chunks.payload_bytes();
    // Decoding multiplies the bytes: the held total is several times the wire total.
    EXPECT_GT(chunks.held_bytes(), 3 * wire);
  }
  RegistrationLimits limits;
  // Taking the larger of the two keeps the first setup within the bound, so the refusal falls on
  // the manifest.
  limits.held_bytes = std::max(setup_held, 2 * wire);  // above the wire bytes, short of their decoded form
  auto chunks = connection.start(first, limits).value();
  EXPECT_EQ(connection.add(chunks, manifest).error(), "plugin registration exceeded its bounded memory");
  // One byte below what the setup alone holds, so start already refuses.
  limits.held_bytes = setup_held - 1;
  EXPECT_EQ(connection.start(first, limits).error(), "plugin registration exceeded its bounded memory");
  EXPECT_EQ(RegistrationLimits{}.held_bytes, std::uint64_t{64} << 20);
  EXPECT_EQ(RegistrationLimits{}.own_bytes, std::uint64_t{1} << 20);
}

TEST(PluginRegistration, RegistrationsInProgressDrawTogetherFromTheSharedMemoryBeyondTheirOwn) {
  Connection greedy(511);
  Connection ordinary(3);
  // The pool has 48 KiB and a registration has 16 KiB of its own, so one that drains the pool can
  // hold 64 KiB at most.
  auto shared = std::make_shared<RegistrationMemory>(48 * 1024);
  RegistrationLimits limits;
  limits.own_bytes = 16 * 1024;
  limits.shared = shared;

  auto holding = greedy.start(greedy.setup(), limits).value();
  std::string refusal;
  // Up to 32 manifest chunks of 16 entries are offered, and the loop ends at the first refusal,
  // which must come before they run out.
  for (std::size_t first = 0; first < 512 && refusal.empty(); first += 16) {
    auto added = greedy.add(holding, greedy.manifest(first, 16));
    if (!added) refusal = added.error();
  }
  EXPECT_EQ(refusal, "plugin registrations in progress exceeded the daemon's shared memory bound");
  EXPECT_LE(shared->in_use(), shared->capacity());
  // The pool must be nearly used up: more than 32 of its 48 KiB are drawn, so the refusal is due
  // to a lack of room and not to an early stop.
  EXPECT_GT(shared->in_use(), shared->capacity() - 16 * 1024);
  EXPECT_LE(holding.held_bytes(), limits.own_bytes + shared->capacity());

  // Beside it, an ordinary registration completes on its own allowance.
  auto small = ordinary.start(ordinary.setup(), limits).value();
  ASSERT_EQ(ordinary.add(small, ordinary.manifest(0, 4)).value(), Progress::more);
  ASSERT_EQ(ordinary.add(small, ordinary.snapshot(0, 4)).value(), Progress::complete);
  // The greedy registration is still alive and keeps its share, so this completion does not depend
  // on memory it gave back.
  EXPECT_TRUE(small.complete(ordinary.session.session_id()).has_value());

  // What a registration drew is given back when it ends, refused or not.
  const auto drawn = shared->in_use();
  auto moved = std::move(holding);
  // Moving hands the drawn amount to the new object: it is neither counted twice nor given back
  // early.
  EXPECT_EQ(shared->in_use(), drawn);
  { auto ended = std::move(moved); }
  // Zero although `holding`, `moved` and `small` are still in scope: the two moved-from objects
  // must not give anything back a second time, and the ordinary registration owes the pool
  // nothing.
  EXPECT_EQ(shared->in_use(), 0U);
  auto again = greedy.start(greedy.setup(), limits).value();
  // The same connection can start over with the same pool, so an earlier refusal leaves no lasting
  // charge.
  EXPECT_TRUE(greedy.add(again, greedy.manifest(0, 16)).has_value());
}

}  // namespace
}  // namespace brindlex::daemon
