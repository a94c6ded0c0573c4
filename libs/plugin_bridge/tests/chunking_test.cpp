/*
 * Checks that a plugin registration can be cut into encoded messages no larger than a given byte
 * bound and put together again without loss. A registration goes through
 * chunk_plugin_registration, decode sorts the resulting payloads by message type into
 * RegistrationParts, and validate builds a registration from those parts to compare with the
 * source. The tests move the bound around sizes measured with the real encoders, so the limits
 * follow the encoding instead of being fixed numbers. Refusals are compared by their full text,
 * including the byte count they report.
 */
#include "brindlex/base/error.hpp"
#include "brindlex/plugin_bridge/chunking.hpp"

#include <gtest/gtest.h>

#include <type_traits>
#include <vector>

#include "registration_support.hpp"

namespace brindlex::plugin_bridge {
namespace {

using namespace testing;

// Decodes the chunks as the daemon does; each decoded chunk must encode to its own bytes again.
RegistrationParts decode(const std::vector<RegistrationChunk>& chunks) {
  // Order is kept within a kind, but how the kinds were interleaved is lost here; a test that
  // cares about that order has to look at the chunks themselves, as types_of does.
  RegistrationParts decoded;
  for (const auto& chunk : chunks) {
    // A type outside these three records a failure and the loop goes on, so the returned parts
    // then lack that chunk.
    switch (chunk.message_type) {
      case MessageType::SessionSetup:
        decoded.setups.push_back(protocol_decode_session_setup(chunk.payload).value());
        EXPECT_EQ(protocol_encode_session_setup(decoded.setups.back()), chunk.payload);
        break;
      case MessageType::ParameterManifest:
        decoded.manifests.push_back(protocol_decode_parameter_manifest(chunk.payload).value());
        EXPECT_EQ(protocol_encode_parameter_manifest(decoded.manifests.back()), chunk.payload);
        break;
      case MessageType::StateSnapshot:
        decoded.snapshots.push_back(protocol_decode_state_snapshot(chunk.payload).value());
        EXPECT_EQ(protocol_encode_state_snapshot(decoded.snapshots.back()), chunk.payload);
        break;
      default: ADD_FAILURE() << "unexpected chunk type";
    }
  }
  return decoded;
}

// Goes through the encoded bytes only, so a match with the source shows that the payloads carry
// the whole registration.
base::Result<PluginBridgeRegistration, PluginBridgeError> join(const std::vector<RegistrationChunk>& chunks) {
  return validate(decode(chunks));
}

// The items of every chunk of one kind, in chunk order.
template <class Chunk, class Items>
auto concatenated(const std::vector<Chunk>& chunks, Items items) {
  // The call on front() is an unevaluated operand that only supplies the type, so an empty list of
  // chunks is fine and gives an empty result. The reference is stripped because the result must
  // own its items.
  std::remove_cvref_t<decltype(items(chunks.front()))> all;
  // Calls items twice per chunk, so it must return a reference to one stored container. The
  // callers' lambdas say `-> auto&` for this: returning by value would take begin and end from two
  // different temporaries.
  for (const auto& chunk : chunks) all.insert(all.end(), items(chunk).begin(), items(chunk).end());
  return all;
}

std::vector<MessageType> types_of(const std::vector<RegistrationChunk>& chunks) {
  std::vector<MessageType> types;
  for (const auto& chunk : chunks) types.push_back(chunk.message_type);
  return types;
}

TEST(RegistrationChunking, SmallRegistrationTravelsWhole) {
  const auto registration = build_plugin_bridge_registration(kSession, kInstance, "Brindlex", 0.5).value();
  const auto chunks = chunk_plugin_registration(registration, 2048).value();
  EXPECT_EQ(types_of(chunks),
            (std::vector<MessageType>{MessageType::SessionSetup, MessageType::ParameterManifest, MessageType::StateSnapshot}));
  // These codes rise in the order the kinds are sent (4, 100, 110), which the sorting check on
  // large registrations relies on.
  EXPECT_EQ(message_type_code(chunks[0].message_type), 4U);
  EXPECT_EQ(message_type_code(chunks[1].message_type), 100U);
  EXPECT_EQ(message_type_code(chunks[2].message_type), 110U);
  EXPECT_EQ(chunks[0].payload, protocol_encode_session_setup(registration.session()));
  EXPECT_EQ(chunks[1].payload, protocol_encode_parameter_manifest(registration.manifest()));
  EXPECT_EQ(chunks[2].payload, protocol_encode_state_snapshot(registration.snapshot()));
  EXPECT_EQ(join(chunks).value(), registration);

  // With a bound of 0 the session setup is the kind reported, and the size in the text is that of
  // the whole encoded session.
  const auto whole = protocol_encode_session_setup(registration.session()).size();
  EXPECT_EQ(chunk_plugin_registration(registration, 0).error().text(),
            "session.setup payload is " + std::to_string(whole) + " bytes; negotiated logical maximum is 0");
}

TEST(RegistrationChunking, LargeRegistrationRoundTripsWithinTheBound) {
  for (const std::uint32_t count : {100U, 65536U}) {
    const auto registration = hosted_registration(count);
    const auto chunks = chunk_plugin_registration(registration, 2048).value();
    std::size_t setups = 0;
    for (const auto& chunk : chunks) {
      EXPECT_LE(chunk.payload.size(), 2048U);
      if (chunk.message_type == MessageType::SessionSetup) ++setups;
    }
    // At 2048 bytes even 100 parameters must need more than one session setup, so the checks below
    // run on a kind that really was split.
    EXPECT_GT(setups, 1U) << count;
    // Types come in phase order, and joining gives the registration back.
    const auto types = types_of(chunks);
    // The comparison is strict, so repeated kinds pass: codes 4, 4, 100, 110 are sorted, while 4,
    // 100, 4 is not.
    EXPECT_TRUE(std::is_sorted(types.begin(), types.end(), [](MessageType l, MessageType r) {
      return message_type_code(l) < message_type_code(r);
    }));
    // Every item is in exactly one chunk of its kind, in the registration's order.
    auto decoded = decode(chunks);
    EXPECT_EQ(concatenated(decoded.setups, [](const SessionSetup& s) -> auto& { return s.table().parameters(); }),
              registration.session().table().parameters());
    EXPECT_EQ(concatenated(decoded.manifests, [](const ParameterManifest& m) -> auto& { return m.parameters(); }),
              registration.manifest().parameters());
    EXPECT_EQ(concatenated(decoded.snapshots, [](const StateSnapshot& s) -> auto& { return s.parameters(); }),
              registration.snapshot().parameters());
    // Moves the parts away, so it has to stay after the three comparisons that read them.
    EXPECT_EQ(validate(std::move(decoded)).value(), registration) << count;
  }
}

TEST(RegistrationChunking, BoundAtTheWholeSizeKeepsOneChunk) {
  const auto registration = hosted_registration(40);
  const std::uint64_t whole = protocol_encode_session_setup(registration.session()).size();
  // 100000 bytes above the session setup's size leaves room for the other two kinds as well, hence
  // three chunks.
  const std::uint64_t generous = whole + 100000;
  const auto exact = chunk_plugin_registration(registration, std::max<std::uint64_t>(whole, generous)).value();
  EXPECT_EQ(exact.size(), 3U);
  // With the bound at exactly the session setup's size it stays whole; one byte less splits it.
  const auto at_size = chunk_plugin_registration(registration, whole);
  // Stops the test before the result is dereferenced. The checks below look at the first two
  // chunks only: a first payload of full size followed by a manifest shows that the setup was not
  // split, whatever number of chunks the other kinds take.
  ASSERT_TRUE(at_size.has_value()) << at_size.error().text();
  EXPECT_EQ(at_size->front().payload.size(), whole);
  EXPECT_EQ(at_size->at(1).message_type, MessageType::ParameterManifest);
  const auto split = chunk_plugin_registration(registration, whole - 1).value();
  EXPECT_EQ(split.at(1).message_type, MessageType::SessionSetup);
  EXPECT_EQ(join(split).value(), registration);
}

TEST(RegistrationChunking, ItemTooLargeAloneIsNamed) {
  auto entries = hosted_entries(5);
  auto fields = entries[2].first.fields();
  // A 3000-byte name is over the 2048 bound by itself, so no way of dividing the manifest can make
  // this item fit.
  fields.name = std::string(3000, 'n');
  entries[2].first = parameter_descriptor_validate(fields).value();
  const auto registration =
      assemble_plugin_registration(hosted_topology("Hosted synth"), std::move(entries)).value();
  // Encodes a manifest holding just the long item, since the size reported is that of the smallest
  // chunk that could carry it, not that of the full five-item manifest.
  const auto alone = parameter_manifest_new({1, 5}, {registration.manifest().parameters()[2]}).value();
  const auto size = protocol_encode_parameter_manifest(alone).size();
  EXPECT_EQ(chunk_plugin_registration(registration, 2048).error().text(),
            "parameter.manifest payload is " + std::to_string(size) + " bytes; negotiated logical maximum is 2048");

  const auto small = hosted_registration(3);
  // The same rule for session setups: the bound is one byte under a session holding only the first
  // of three assignments, and the error gives that one-assignment size.
  const auto session_alone = session_table_with_parameters(small.session(), {small.session().table().parameters()[0]});
  const auto one_assignment = protocol_encode_session_setup(session_alone.value()).size();
  EXPECT_EQ(chunk_plugin_registration(small, one_assignment - 1).error().text(),
            "session.setup payload is " + std::to_string(one_assignment) +
                " bytes; negotiated logical maximum is " + std::to_string(one_assignment - 1));
}

}  // namespace
}  // namespace brindlex::plugin_bridge
