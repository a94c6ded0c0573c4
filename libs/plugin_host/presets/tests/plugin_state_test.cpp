/*
 * Pins the binary document that holds a plugin's state: a 64-byte header with lengths and a
 * SHA-256 of the payload, then ID, version and payload back to back. plugin_state_new checks the
 * parts, plugin_state_encode writes them, and plugin_state_decode must return the same parts or a
 * specific error text. The decoder's refusals start from one valid document and spoil it; where
 * faults coincide, the expected text fixes which check comes first.
 */
#include "brindlex/plugin_host/presets/plugin_state.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brindlex/base/hex.hpp"

namespace brindlex::plugin_host::presets {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::string error_text(const base::Result<PluginState, PluginStateError>& result) {
  return result ? std::string("ok") : result.error().text();
}

// Uses EXPECT because a failing ASSERT returns without a value and so fits only functions
// returning void. The document is 64 + 17 + 5 + 6 = 92 bytes long.
Bytes valid_document() {
  auto state = plugin_state_new(PluginFormat::Clap, bytes("org.example.synth"), bytes("1.2.3"), bytes("opaque"));
  EXPECT_TRUE(state.has_value());
  auto document = plugin_state_encode(*state);
  EXPECT_TRUE(document.has_value());
  return *document;
}

TEST(PluginState, EncodesTheExactDocument) {
  auto state = plugin_state_new(PluginFormat::Vst3, bytes("id"), bytes("v1"), bytes("abc"));
  ASSERT_TRUE(state.has_value());
  auto document = plugin_state_encode(*state);
  ASSERT_TRUE(document.has_value());
  const std::string header =
      "5158535441544500"      // "QXSTATE" and NUL
      "01000000"              // schema version 1
      "02"                    // format tag: VST3
      "01"                    // flags: version present
      "0000"                  // reserved
      "02000000"              // ID length
      "02000000"              // version length
      "0300000000000000"      // payload length
      "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";  // SHA-256("abc")
  // The adjacent literals join before the +: id is 69 64, v1 is 76 31 and abc is 61 62 63, with no
  // padding or separator between them.
  EXPECT_EQ(base::hex_encode(*document), header + "6964" "7631" "616263");

  // Without a version: flags 0 and version length 0; an empty payload carries the digest of
  // nothing.
  auto bare = plugin_state_new(PluginFormat::Clap, bytes("x"), std::nullopt, {});
  ASSERT_TRUE(bare.has_value());
  auto bare_document = plugin_state_encode(*bare);
  ASSERT_TRUE(bare_document.has_value());
  // The first row is the 32 bytes up to and including the payload length, the second is the
  // digest, and 78 is the ID x, which ends the document.
  EXPECT_EQ(base::hex_encode(*bare_document),
            "5158535441544500010000000100000001000000000000000000000000000000"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"
            "78");
}

TEST(PluginState, DecodesWhatItEncodesIntoTheSameBytes) {
  for (PluginFormat format : {PluginFormat::Clap, PluginFormat::Vst3, PluginFormat::Vst2}) {
    for (const auto& version : {std::optional<Bytes>{}, std::optional<Bytes>{bytes("2.0")}}) {
      auto state = plugin_state_new(format, bytes("com.vendor.plugin"), version, bytes("payload bytes"));
      ASSERT_TRUE(state.has_value());
      auto document = plugin_state_encode(*state);
      ASSERT_TRUE(document.has_value());
      auto decoded = plugin_state_decode(*document);
      ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
      EXPECT_EQ(decoded->format(), format);
      EXPECT_EQ(decoded->native_plugin_id(), bytes("com.vendor.plugin"));
      EXPECT_EQ(decoded->plugin_version(), version);
      EXPECT_EQ(decoded->payload(), bytes("payload bytes"));
      auto again = plugin_state_encode(*decoded);
      ASSERT_TRUE(again.has_value());
      EXPECT_EQ(*again, *document);
    }
  }
}

TEST(PluginState, ConstructorChecksIdThenVersionThenPayload) {
  struct Case {
    std::size_t id_length;
    std::optional<std::size_t> version_length;
    std::size_t payload_length;
    std::string text;
  };
  // Where a row has several faults the earliest part wins: the first has an empty ID, an empty
  // version and an oversized payload, and reports the ID. The last row has each part at its
  // maximum and must pass.
  const Case cases[] = {
      {0, 0, 8388609, "native plugin ID cannot be empty"},
      {16385, std::nullopt, 0, "native plugin ID is 16385 bytes; maximum is 16384"},
      {16384, 0, 8388609, "present plugin version cannot be empty"},
      {1, 4097, 0, "plugin version is 4097 bytes; maximum is 4096"},
      {1, 4096, 8388609, "opaque plugin state is 8388609 bytes; maximum is 8388608"},
      {16384, 4096, 8388608, "ok"},
  };
  for (const Case& test : cases) {
    std::optional<Bytes> version;
    if (test.version_length) {
      // A length of 0 gives a version that is present but empty, which is refused, unlike nullopt.
      version = Bytes(*test.version_length, 'v');
    }
    auto state = plugin_state_new(PluginFormat::Clap, Bytes(test.id_length, 'i'), version,
                                  Bytes(test.payload_length, 'p'));
    EXPECT_EQ(error_text(state), test.text) << test.id_length;
    // Only the row of maxima gets here: 64 + 16384 + 4096 + 8388608 = 8409152, which ties the
    // document limit to the limits of its parts.
    if (state) {
      auto document = plugin_state_encode(*state);
      ASSERT_TRUE(document.has_value());
      EXPECT_EQ(document->size(), kMaximumPluginStateDocumentBytes);
      EXPECT_EQ(error_text(plugin_state_decode(*document)), "ok");
    }
  }
}

// Writes the low byte first, as the header stores it: 16385 is 0x4001 and becomes 01 40 00 00. The
// document must already reach past offset + 3, as nothing is resized.
void put_u32(Bytes& document, std::size_t offset, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    document[offset + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
  }
}

TEST(PluginState, DecodeRefusesEachFaultWithItsText) {
  const Bytes valid = valid_document();  // ID 17 bytes, version 5, payload 6
  struct Case {
    std::string name;
    std::function<void(Bytes&)> edit;
    std::string text;
  };
  // Offsets follow the header: schema 8, format 12, flags 13, reserved 14 and 15, lengths 16, 20
  // and 24, digest 32 to 63. Changed lengths also stop matching the document's size, yet the
  // expected text names the bad field, so limits and the version flag are checked before the size.
  // The payload length has eight bytes; writing four is enough because the upper ones are already
  // zero.
  const Case cases[] = {
      {"too long before the magic", [](Bytes& d) { d.assign(8409153, 0); },
       "plugin state document is 8409153 bytes; maximum is 8409152"},
      {"shorter than the header", [](Bytes& d) { d.resize(63); }, "plugin state document is truncated"},
      {"magic", [](Bytes& d) { d[6] = 'F'; }, "plugin state document magic is invalid"},
      {"magic's zero byte", [](Bytes& d) { d[7] = 1; }, "plugin state document magic is invalid"},
      {"schema 2", [](Bytes& d) { d[8] = 2; }, "unsupported plugin state schema version 2"},
      {"tag 0", [](Bytes& d) { d[12] = 0; }, "unsupported plugin state format tag 0"},
      {"tag 4", [](Bytes& d) { d[12] = 4; }, "unsupported plugin state format tag 4"},
      {"flags 2", [](Bytes& d) { d[13] = 2; }, "plugin state header flags or reserved bytes are invalid"},
      {"reserved byte 15", [](Bytes& d) { d[15] = 1; },
       "plugin state header flags or reserved bytes are invalid"},
      {"ID length 0", [](Bytes& d) { put_u32(d, 16, 0); }, "native plugin ID cannot be empty"},
      {"ID length 16385", [](Bytes& d) { put_u32(d, 16, 16385); },
       "native plugin ID is 16385 bytes; maximum is 16384"},
      {"version length 4097", [](Bytes& d) { put_u32(d, 20, 4097); },
       "plugin version is 4097 bytes; maximum is 4096"},
      {"payload length", [](Bytes& d) { put_u32(d, 24, 8388609); },
       "opaque plugin state is 8388609 bytes; maximum is 8388608"},
      {"flags 1, version length 0", [](Bytes& d) { put_u32(d, 20, 0); },
       "plugin state version flag and length disagree"},
      {"flags 0, version length 5", [](Bytes& d) { d[13] = 0; },
       "plugin state version flag and length disagree"},
      {"one byte short", [](Bytes& d) { d.pop_back(); }, "plugin state document is truncated"},
      {"one byte more", [](Bytes& d) { d.push_back(0); }, "plugin state document contains trailing bytes"},
      {"payload byte changed", [](Bytes& d) { d.back() ^= 1; }, "plugin state payload SHA-256 does not match"},
      {"digest byte changed", [](Bytes& d) { d[40] ^= 1; }, "plugin state payload SHA-256 does not match"},
  };
  for (const Case& test : cases) {
    Bytes document = valid;
    test.edit(document);
    EXPECT_EQ(error_text(plugin_state_decode(document)), test.text) << test.name;
  }
}

TEST(PluginState, SixtyFourByteDocumentsFailOnTheirIdLength) {
  Bytes header = valid_document();
  header.resize(64);
  // Version length, version flag and payload length (6, all in the byte at 24) are cleared, so the
  // ID is the only part the header still announces.
  put_u32(header, 20, 0);
  header[13] = 0;
  header[24] = 0;
  // With ID length 0 the announced size is exactly 64, so the empty ID and not the size must be
  // the reason. Length 1 calls for 65 bytes and gives truncated. The digest is still that of the
  // old payload, but both errors come before it matters.
  put_u32(header, 16, 0);
  EXPECT_EQ(error_text(plugin_state_decode(header)), "native plugin ID cannot be empty");
  put_u32(header, 16, 1);
  EXPECT_EQ(error_text(plugin_state_decode(header)), "plugin state document is truncated");
}

}  // namespace
}  // namespace brindlex::plugin_host::presets
