/*
 * Checks how voice requests, recorded takes and authentication messages are decoded, and which
 * refusal text a bad input gets. The JSON decoder settles shape and byte range, while the read
 * function also applies the limits of a note, so the tests run both and compare where each one
 * refuses. Takes are binary and come from a local helper that can spoil one property at a time.
 */
#include "brindlex/plugin_host/voice/voice_messages.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>
#include <string>

#include "brindlex/plugin_host/voice/voice_instrument_server.hpp"

namespace brindlex::plugin_host::voice {
namespace {

TEST(VoiceMessages, RequestsDecodeByTheirKind) {
  struct Case {
    const char* text;
    std::optional<VoiceRequest> decoded;  // nothing: decoding fails
  };
  // Extra members are ignored for status and release but refused for note. The array form gives
  // the kind first, then note and velocity by position. Numbers must be written as integers that
  // fit a byte: 255 decodes, while 256, -1, 60.0 and 6e1 do not, so a decoded note can still be
  // above 127.
  const Case cases[] = {
      {R"({"kind":"status"})", VoiceStatusRequest{}},
      {R"({"kind":"status","extra":1})", VoiceStatusRequest{}},
      {R"({"extra":[1,2],"kind":"release"})", VoiceReleaseRequest{}},
      {R"({"kind":"release","note":5})", VoiceReleaseRequest{}},
      {R"({"kind":"note","note":60,"velocity":100})", VoiceNoteRequest{60, 100}},
      {R"({"velocity":0,"note":127,"kind":"note"})", VoiceNoteRequest{127, 0}},
      {R"({"kind":"note","note":255,"velocity":255})", VoiceNoteRequest{255, 255}},
      {R"(["note",60,100])", VoiceNoteRequest{60, 100}},
      {R"(["status"])", VoiceStatusRequest{}},
      {R"({"kind":"note","note":60,"velocity":100,"channel":1})", std::nullopt},
      {R"({"kind":"note","note":60})", std::nullopt},
      {R"({"kind":"note","note":60.0,"velocity":100})", std::nullopt},
      {R"({"kind":"note","note":6e1,"velocity":100})", std::nullopt},
      {R"({"kind":"note","note":256,"velocity":1})", std::nullopt},
      {R"({"kind":"note","note":-1,"velocity":1})", std::nullopt},
      {R"({"kind":"note","note":60,"note":61,"velocity":1})", std::nullopt},
      {R"({"kind":"Note","note":60,"velocity":100})", std::nullopt},
      {R"({"kind":"sing"})", std::nullopt},
      {R"({"kind":"status","kind":"status"})", std::nullopt},
      {R"({"note":60,"velocity":100})", std::nullopt},
      {R"({"kind":"status"} x)", std::nullopt},
      {R"("status")", std::nullopt},
  };
  for (const Case& c : cases) {
    auto decoded = voice_request_from_json(c.text);
    EXPECT_EQ(decoded.has_value(), c.decoded.has_value()) << c.text;
    // A mismatch is already reported above; the guard keeps it from dereferencing an empty
    // optional, so the remaining cases still run.
    if (decoded && c.decoded) {
      EXPECT_EQ(*decoded, *c.decoded) << c.text;
    }
  }
}

TEST(VoiceMessages, TheServiceRefusesNotesOfAHalfByteAndMore) {
  struct Case {
    const char* text;
    const char* refusal;  // null: taken
  };
  // The two texts show which step refused. 128 fits a byte, so it decodes and is then refused as a
  // note; 256 fails in decoding and is refused as an operation.
  for (const Case& c : {Case{R"({"kind":"note","note":128,"velocity":1})", "Invalid voice note"},
                        Case{R"({"kind":"note","note":1,"velocity":128})", "Invalid voice note"},
                        Case{R"({"kind":"note","note":127,"velocity":0})", nullptr},
                        Case{R"({"kind":"note","note":256,"velocity":1})", "Invalid voice operation"},
                        Case{R"({"kind":"status","extra":1})", nullptr}}) {
    auto read = voice_request_read(c.text);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(read.has_value()) << c.text;
    } else {
      ASSERT_FALSE(read.has_value()) << c.text;
      EXPECT_EQ(read.error().text(), c.refusal) << c.text;
    }
  }
  auto note = voice_request_read(R"(["note",127,0])");
  ASSERT_TRUE(note.has_value());
  EXPECT_EQ(std::get<VoiceNoteOperation>(*note).note, 127);
}

// The size is 8 + 4 * samples + extra_bytes: four magic bytes, the rate, then each sample's float
// bits, low byte first. A rate of 8000 (0x1F40) is stored as 40 1F 00 00. The default 0.5 is
// within full scale, so cases about size or rate are not refused for their samples.
std::vector<std::uint8_t> envelope(std::uint32_t rate, std::size_t samples, float value = 0.5F, std::size_t extra_bytes = 0) {
  std::vector<std::uint8_t> bytes = {'Q', 'X', 'V', '1'};
  for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<std::uint8_t>(rate >> shift));
  const auto bits = std::bit_cast<std::uint32_t>(value);
  for (std::size_t i = 0; i < samples; ++i) {
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<std::uint8_t>(bits >> shift));
  }
  bytes.resize(bytes.size() + extra_bytes, 0);
  return bytes;
}

TEST(VoiceMessages, TakeEnvelopesAreCheckedInTheirOrder) {
  constexpr const char* kEnvelope = "Invalid voice PCM envelope";
  constexpr const char* kLength = "Voice take must be 0.15–8 seconds at 8–48 kHz";  // en dashes
  constexpr const char* kSamples = "Invalid voice samples";
  auto bad_magic = envelope(8000, 1200);
  bad_magic[3] = '2';
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* refusal;  // null: taken
  };
  // The shortest take is 0.15 * 8000 = 1200 samples, the largest 8 * 48000 = 384000 samples, or
  // 1,536,008 bytes. One sample more is also too long, yet gets the envelope text, so the size cap
  // is checked before the duration. At 8 kHz, 64001 samples stay far below that cap and reach the
  // duration check. The 7,999 and 48,001 Hz takes last just over 0.15 s, which leaves the rate as
  // their only fault.
  const Case cases[] = {
      {"the head alone", envelope(8000, 0), kLength},
      {"shorter than the head", std::vector<std::uint8_t>{'Q', 'X', 'V'}, kEnvelope},
      {"a length off the sample grid", envelope(8000, 1200, 0.5F, 2), kEnvelope},
      {"another magic", bad_magic, kEnvelope},
      {"0.15 s at 8 kHz", envelope(8000, 1200), nullptr},
      {"a sample short of 0.15 s", envelope(8000, 1199), kLength},
      {"8 s at 48 kHz, 1,536,008 bytes", envelope(48000, 384000), nullptr},
      {"1,536,009 bytes", envelope(48000, 384000, 0.5F, 1), kEnvelope},
      {"1,536,012 bytes", envelope(48000, 384001), kEnvelope},
      {"8 s and a sample at 8 kHz", envelope(8000, 64001), kLength},
      {"7,999 Hz", envelope(7999, 1200), kLength},
      {"48,001 Hz", envelope(48001, 7201), kLength},
      {"full scale", envelope(8000, 1200, 1.0F), nullptr},
      {"negative full scale", envelope(8000, 1200, -1.0F), nullptr},
      {"just over full scale", envelope(8000, 1200, 1.0000001F), kSamples},
      {"NaN", envelope(8000, 1200, std::numeric_limits<float>::quiet_NaN()), kSamples},
      {"infinity", envelope(8000, 1200, -std::numeric_limits<float>::infinity()), kSamples},
  };
  for (const Case& c : cases) {
    auto read = voice_take_read(c.bytes);
    if (c.refusal == nullptr) {
      ASSERT_TRUE(read.has_value()) << c.name;
      EXPECT_EQ(std::get<VoiceTakeOperation>(*read).samples.size(), (c.bytes.size() - 8) / 4) << c.name;
    } else {
      ASSERT_FALSE(read.has_value()) << c.name;
      EXPECT_EQ(read.error().text(), c.refusal) << c.name;
    }
  }
}

TEST(VoiceMessages, AuthenticationIsTheTokenAlone) {
  // A failed decode falls back to "none", so it shows up as a plain mismatch instead of an access
  // to a missing value.
  EXPECT_EQ(voice_auth_from_json(R"({"token":"abc"})").value_or(VoiceAuth{"none"}).token, "abc");
  EXPECT_EQ(voice_auth_from_json(R"(["abc"])").value_or(VoiceAuth{"none"}).token, "abc");
  for (const char* refused : {R"({"token":"abc","more":1})", R"({})", R"({"token":"a","token":"a"})", R"({"token":1})",
                              R"({"Token":"abc"})", R"(["abc","def"])"}) {
    EXPECT_FALSE(voice_auth_from_json(refused).has_value()) << refused;
  }
  // The token has the wrong type here, an error whose description could easily repeat the
  // offending value.
  auto wrong = voice_auth_from_json(R"({"token":12345678})");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().text().find("12345678"), std::string::npos) << "a misplaced secret is never quoted";
}

}  // namespace
}  // namespace brindlex::plugin_host::voice
