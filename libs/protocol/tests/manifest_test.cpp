/*
 * Checks that a parameter manifest has one canonical form: descriptors sorted by address, without
 * duplicates, within fixed limits, and encoded to the same bytes whatever order they arrived in.
 * Manifests are built in memory through parameter_manifest_new or decoded from payloads, and the
 * two paths check version and descriptor count in a different order. Payloads the library would
 * refuse to build are written field by field with the proto3 writer. Names, descriptor round trips
 * and partial encodings of a manifest are covered as well.
 */
#include "brindlex/protocol/manifest.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "brindlex/proto3/reader.hpp"
#include "brindlex/proto3/writer.hpp"
#include "test_support.hpp"

namespace brindlex::protocol {
namespace {

using testing::descriptor;
using testing::numbered;

TEST(ParameterManifest, SortsAndRefusesInOrder) {
  const auto a = numbered(1);
  const auto b = numbered(2);
  const auto p1 = numbered(3, 1);
  const auto p2 = numbered(3, 2);
  // The input order is b/p1, a/p2, a/p1. Sorting goes by the first part of the address and then by
  // the parameter, giving a/p1, a/p2, b/p1.
  const auto sorted = parameter_manifest_new({1, 5}, {descriptor(b, p1), descriptor(a, p2), descriptor(a, p1)}).value();
  ASSERT_EQ(sorted.parameters().size(), 3U);
  EXPECT_EQ(sorted.parameters()[0].address(), (ParameterAddress{a, p1}));
  EXPECT_EQ(sorted.parameters()[1].address(), (ParameterAddress{a, p2}));
  EXPECT_EQ(sorted.parameters()[2].address(), (ParameterAddress{b, p1}));
  EXPECT_EQ(protocol_encode_parameter_manifest(sorted),
            protocol_encode_parameter_manifest(
                parameter_manifest_new({1, 5}, {descriptor(a, p1), descriptor(a, p2), descriptor(b, p1)}).value()));

  // All these descriptors share one address, so the list breaks the duplicate rule too. With
  // version 2.0 the version is reported, with 1.5 the count, and the duplicates in neither case.
  std::vector<ParameterDescriptor> too_many(65537, descriptor(a, p1));
  EXPECT_EQ(parameter_manifest_new({2, 0}, too_many).error().text(), "manifest protocol version 2.0 is unsupported");
  EXPECT_EQ(parameter_manifest_new({1, 6}, {}).error().text(), "manifest protocol version 1.6 is unsupported");
  EXPECT_EQ(parameter_manifest_new({1, 5}, too_many).error().text(),
            "parameter manifest contains 65537 descriptors; maximum is 65536");
  // The duplicates are not neighbours in the input and differ in name; the address alone decides.
  EXPECT_EQ(parameter_manifest_new({1, 5}, {descriptor(a, p1), descriptor(b, p1), descriptor(a, p1, "Other")})
                .error()
                .text(),
            "parameter manifest duplicates " + a.text() + ":" + p1.text());
  for (std::uint16_t minor = 0; minor <= 5; ++minor) {
    EXPECT_TRUE(parameter_manifest_new({1, minor}, {}).has_value()) << minor;
  }
}

TEST(ManifestName, ChecksInOrder) {
  // Blank is checked before NUL and NUL before length: 300 spaces are blank rather than too long,
  // and 300 letters followed by a NUL are reported for the NUL. U+3000, the ideographic space,
  // counts as blank. The NUL is built with an explicit length because a string made from the bare
  // literal would end before it.
  const std::vector<std::tuple<std::string, ManifestNameKind, const char*>> cases = {
      {"   ", ManifestNameKind::Source, "source name cannot be blank"},
      {"\u3000", ManifestNameKind::Plugin, "plugin name cannot be blank"},
      {std::string(300, ' '), ManifestNameKind::Instance, "instance name cannot be blank"},
      {std::string(300, 'x') + std::string("\0", 1), ManifestNameKind::Source, "source name cannot contain NUL"},
      {std::string(257, 'x'), ManifestNameKind::Source, "source name is 257 UTF-8 bytes; maximum is 256"},
      {[] {
         std::string text;
         // The euro sign takes three bytes in UTF-8, so 100 characters make 300 bytes: the limit
         // counts bytes, not characters.
         for (int i = 0; i < 100; ++i) text += "\u20ac";
         return text;
       }(),
       ManifestNameKind::Plugin, "plugin name is 300 UTF-8 bytes; maximum is 256"},
  };
  for (const auto& [name, kind, error] : cases) {
    EXPECT_EQ(manifest_name_validate(name, kind).error().text(), error);
  }
  EXPECT_TRUE(manifest_name_validate(std::string(256, 'x'), ManifestNameKind::Source).has_value());
}

// Writes a manifest payload without any of the checks made when building one, so it can hold
// versions, counts and descriptors that no valid manifest has. Passing no version leaves field 1
// out altogether.
std::vector<std::uint8_t> manifest_payload(std::optional<std::pair<std::uint32_t, std::uint32_t>> version,
                                           const std::vector<std::vector<std::uint8_t>>& descriptors) {
  return proto3::encode([&](auto& sink) {
    if (version) {
      sink.message(1, [&](auto& inner) {
        inner.uint32(1, version->first);
        inner.uint32(2, version->second);
      });
    }
    // An empty descriptor must still be written as a present field of length zero, or the cases
    // that count or reject empty descriptors would have nothing to decode.
    for (const auto& bytes : descriptors) sink.bytes_present(2, bytes);
  });
}

// One descriptor's message bytes, as the encoder writes them.
std::vector<std::uint8_t> descriptor_bytes(const ParameterDescriptor& d) {
  const auto payload = protocol_encode_parameter_manifest(parameter_manifest_new({1, 5}, {d}).value());
  std::vector<std::uint8_t> out;
  const auto read = proto3::read_message(payload, [&](proto3::Field& field) -> proto3::Status {
    // Field 1 holds the version; returning success without reading it lets the reader go on to the
    // descriptor.
    if (field.number() != 2) return {};
    proto3::Bytes bytes;
    auto status = field.read(bytes);
    out.assign(bytes.begin(), bytes.end());
    return status;
  });
  EXPECT_TRUE(read.has_value());
  return out;
}

TEST(ParameterManifestPayload, RoundTripsAndRefusesInOrder) {
  const auto a = numbered(1);
  const auto good = descriptor_bytes(descriptor(a, numbered(2)));
  const auto other = descriptor_bytes(descriptor(a, numbered(3)));
  const std::vector<std::uint8_t> no_native_id;  // an empty descriptor: native_id is checked first
  // Each empty entry takes only two bytes, so the descriptor count passes its limit while the
  // payload stays far below the byte limit.
  std::vector<std::vector<std::uint8_t>> many(65537, testing::bytes_of({}));
  // Exactly the maximum: one unknown field 31 whose four-byte length covers the rest.
  std::vector<std::uint8_t> largest(4194304, 0);
  // Two key bytes and four length bytes come first, leaving 4194298.
  const std::uint32_t rest = 4194304 - 6;
  // The key is 31 * 8 + 2 = 250, too large for one varint byte, so it is split into 0xfa and 0x01.
  largest[0] = 0xfa;
  largest[1] = 0x01;
  // Seven bits go into each length byte, lowest first, with the top bit set on all but the last.
  // 4194298 becomes 0xfa, 0xff, 0xff, 0x01.
  largest[2] = static_cast<std::uint8_t>(0x80 | (rest & 0x7f));
  largest[3] = static_cast<std::uint8_t>(0x80 | ((rest >> 7) & 0x7f));
  largest[4] = static_cast<std::uint8_t>(0x80 | ((rest >> 14) & 0x7f));
  largest[5] = static_cast<std::uint8_t>(rest >> 21);

  struct Case {
    const char* name;
    std::vector<std::uint8_t> payload;
    std::string error;
  };
  // The largest payload holds only an unknown field, so the missing version in its error proves
  // that it passed the size check and was decoded. In the malformed case, field 2 claims five
  // bytes and one follows. The count case also has an unsupported version and descriptors without
  // native_id, yet the count is reported, unlike in parameter_manifest_new, where the version
  // comes first. Descriptor positions in errors count from zero, so the third one is 2.
  const std::vector<Case> cases = {
      {"4194305 bytes", std::vector<std::uint8_t>(4194305, 0), "structured payload is 4194305 bytes; maximum is 4194304"},
      {"4194304 bytes reach the decoder", largest, "negotiated version is required"},
      {"malformed", testing::bytes_of({0x12, 0x05, 0x00}), "malformed protobuf payload: field 2 runs past the end of the input"},
      {"invalid UTF-8 name", manifest_payload(std::pair{1U, 5U}, {testing::bytes_of({0x22, 0x01, 0xff})}),
       "malformed protobuf payload: field 4 is not valid UTF-8"},
      {"missing version", manifest_payload(std::nullopt, {good}), "negotiated version is required"},
      {"major too large", manifest_payload(std::pair{65536U, 0U}, {}), "protocol major version exceeds u16"},
      {"minor 70000", manifest_payload(std::pair{1U, 70000U}, {}), "protocol minor version exceeds u16"},
      {"count before version 2.0", manifest_payload(std::pair{2U, 0U}, many),
       "parameter manifest contains 65537 descriptors; maximum is 65536"},
      {"third descriptor fails", manifest_payload(std::pair{1U, 5U}, {good, other, no_native_id}),
       "parameter descriptor 2 requires field native_id"},
      {"version 2.0", manifest_payload(std::pair{2U, 0U}, {good}), "manifest protocol version 2.0 is unsupported"},
      {"duplicate", manifest_payload(std::pair{1U, 5U}, {good, other, good}),
       "parameter manifest duplicates " + std::string() + a.text() + ":" + numbered(2).text()},
  };
  for (const auto& c : cases) {
    const auto decoded = protocol_decode_parameter_manifest(c.payload);
    ASSERT_FALSE(decoded.has_value()) << c.name;
    EXPECT_EQ(decoded.error().text(), c.error) << c.name;
  }

  const auto empty = parameter_manifest_new({1, 0}, {}).value();
  // Field 1 with length 2 holds only the major version: 0x08 0x01. The minor version 0 is a
  // default and is left out, and no descriptors follow.
  EXPECT_EQ(protocol_encode_parameter_manifest(empty), testing::bytes_of({0x0a, 0x02, 0x08, 0x01}));
  // Descriptor order on the wire does not matter, because decoding sorts as building does.
  EXPECT_EQ(protocol_decode_parameter_manifest(manifest_payload(std::pair{1U, 5U}, {other, good}))->parameters(),
            protocol_decode_parameter_manifest(manifest_payload(std::pair{1U, 5U}, {good, other}))->parameters());
}

TEST(ParameterManifestPayload, EveryDescriptorShapeRoundTrips) {
  const auto a = numbered(1);
  auto rich = testing::continuous_fields(a, numbered(9));
  // Texts, lists and the display flag are filled in so that a field lost in either direction
  // breaks the equality checks below.
  rich.native_id = std::string("cutoff");
  rich.short_name = "Cut";
  rich.module_path = {"Filter", "Main"};
  rich.semantic_path = "filter/cutoff";
  rich.normalized_default = 0.0;
  rich.value_kind = EnumeratedKind{{parameter_choice_new(0.0, "Off").value(), parameter_choice_new(1.0, "On").value()}};
  rich.flags = {true, true, false, true};
  rich.unit = "Hz";
  rich.display_text = true;
  rich.control_hint = ControlHint::unknown("knob-ish");
  rich.semantic_tags = {"tone", "filter"};
  auto stepped = testing::continuous_fields(a, numbered(8));
  stepped.value_kind = SteppedKind{10};
  // 0.3 has no exact binary form, so passing it through single precision would come back as a
  // different number.
  stepped.normalized_default = 0.3;
  auto action = testing::continuous_fields(a, numbered(7));
  action.value_kind = ActionKind{};
  action.normalized_default = -0.0;
  action.flags = {false, true, false, false};
  const auto manifest = parameter_manifest_new({1, 5}, {parameter_descriptor_validate(rich).value(),
                                                        parameter_descriptor_validate(stepped).value(),
                                                        parameter_descriptor_validate(action).value()})
                            .value();
  for (std::size_t index = 0; index < manifest.parameters().size(); ++index) {
    const auto& d = manifest.parameters()[index];
    // The index does not affect the result; it is there so that an error can say which descriptor
    // failed.
    EXPECT_EQ(parameter_descriptor_from_wire(index, parameter_descriptor_to_wire(d)).value(), d);
  }
  const auto bytes = protocol_encode_parameter_manifest(manifest);
  // The size computed in advance must equal what the encoder really writes.
  EXPECT_EQ(bytes.size(), protocol_encoded_parameter_manifest_size(manifest));
  EXPECT_EQ(protocol_decode_parameter_manifest(bytes).value(), manifest);

  // A run is the encoding of the manifest of just those descriptors; it is cut to the manifest.
  const auto& all = manifest.parameters();
  // This helper takes a half-open range, while the run function takes a start and a count, so a
  // run of (1, 1) matches (1, 2) here.
  const auto of = [&](std::size_t first, std::size_t last) {
    return protocol_encode_parameter_manifest(
        parameter_manifest_new({1, 5}, std::vector<ParameterDescriptor>(all.begin() + first, all.begin() + last)).value());
  };
  EXPECT_EQ(protocol_encode_parameter_manifest_run(manifest, 0, 3), bytes);
  EXPECT_EQ(protocol_encode_parameter_manifest_run(manifest, 1, 1), of(1, 2));
  // Five descriptors are asked for from position 1, but only two remain, so the run ends at 3. The
  // next check starts past the end and gives an empty manifest, which still carries its version.
  EXPECT_EQ(protocol_encode_parameter_manifest_run(manifest, 1, 5), of(1, 3));
  EXPECT_EQ(protocol_encode_parameter_manifest_run(manifest, 4, 1), of(3, 3));

  // A stepped descriptor of zero steps cannot be built in memory any more, so none is ever sent.
  auto zero = testing::continuous_fields(a, numbered(6));
  zero.value_kind = SteppedKind{0};
  EXPECT_FALSE(parameter_descriptor_validate(zero).has_value());
}

}  // namespace
}  // namespace brindlex::protocol
