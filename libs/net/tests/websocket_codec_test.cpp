/*
 * Exercises WebSocketCodec through its public calls: bytes go in by receive or the receive
 * buffers, events come out of next_event, and outgoing frames are taken from pending_output and
 * released with consume_output. Expected wire bytes come from hex literals or from frame(), which
 * builds frames without using the codec, so an encoder and a decoder that share a mistake cannot
 * hide it from each other. run() and render() reduce a decoding session to a list of strings plus
 * an optional error, which lets one table cover both accepted and refused input. The remaining
 * tests look at what strings cannot show: masking at many lengths, payload memory, framing without
 * the output queue, backlog limits and the close handshake. Codecs carry state from frame to frame
 * and stay failed or closed, so each scenario builds its own.
 */
#include "brindlex/net/websocket_codec.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brindlex/base/hex.hpp"

namespace brindlex::net {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Kind = WebSocketError::Kind;

// Spaces are dropped before decoding, so literals can be grouped by header, key and payload. The
// digits must form whole bytes, because value() is taken without a check.
Bytes hex(std::string_view text) {
  std::string digits;
  for (char c : text) {
    if (c != ' ') digits += c;
  }
  return base::hex_decode(digits).value();
}

// The left side is taken by value and extended, so a chain such as frame(...) + frame(...) +
// frame(...) keeps growing one vector instead of copying the whole sequence at each step.
Bytes operator+(Bytes left, const Bytes& right) {
  left.insert(left.end(), right.begin(), right.end());
  return left;
}

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// An independent frame writer for the tests: header, optional mask, payload.
Bytes frame(std::uint8_t first_byte, const Bytes& payload, bool masked, std::optional<std::uint64_t> length = {}) {
  // Header size and form follow from this number, while the loop at the end copies the payload
  // itself.
  const std::uint64_t size = length.value_or(payload.size());
  Bytes out{first_byte};
  const std::uint8_t mask_bit = masked ? 0x80 : 0x00;
  // Sizes up to 125 fit in the seven bits beside the mask bit; 126 and 127 are taken as markers
  // for the longer forms. A masked payload of 100 bytes gives 0x80 | 100 = 0xe4.
  if (size < 126) {
    out.push_back(static_cast<std::uint8_t>(mask_bit | size));
  } else if (size <= 0xFFFF) {
    out.push_back(mask_bit | 126);
    // High byte first: a size of 256 is written as 01 00 after the marker 126.
    out.push_back(static_cast<std::uint8_t>(size >> 8));
    out.push_back(static_cast<std::uint8_t>(size));
  } else {
    out.push_back(mask_bit | 127);
    // Eight bytes, highest first: shifts of 56 down to 0 turn 65536 into 00 00 00 00 00 01 00 00.
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(size >> shift));
  }
  // The fixed key makes frames reproducible. The test of small messages hands the same four bytes
  // to its codecs and compares whole frames, so the two must change together.
  const std::uint8_t key[4] = {0x11, 0x22, 0x33, 0x44};
  if (masked) out.insert(out.end(), key, key + 4);
  // The key repeats every four payload bytes, counted from the payload's start and not from the
  // frame's. The header and the key itself stay unmasked.
  for (std::size_t i = 0; i < payload.size(); ++i) out.push_back(masked ? payload[i] ^ key[i % 4] : payload[i]);
  return out;
}

// Gives each event a printable form, so whole sequences compare with one EXPECT_EQ and a mismatch
// is readable. Binary payloads show just their size; tests that care about binary content compare
// the payload itself.
std::string render(const WebSocketEvent& event) {
  switch (event.kind) {
    case WebSocketEvent::Kind::text: return "text:" + std::string(event.text());
    case WebSocketEvent::Kind::binary: return "binary:" + std::to_string(event.payload.size());
    case WebSocketEvent::Kind::ping: return "ping:" + std::string(event.text());
    case WebSocketEvent::Kind::pong: return "pong:" + std::string(event.text());
    case WebSocketEvent::Kind::close: return "close:" + describe_close(event.close);
  }
  // Reached only by a kind outside the cases above. The switch has no default, so a compiler that
  // warns about unhandled enumerators can point here when a kind is added.
  return "?";
}

// What a decoding session produced. Events read before a failure stay in the list, so a test can
// check both; an empty error means that no call of next_event failed.
struct Outcome {
  std::vector<std::string> events;
  std::optional<WebSocketError> error;
};

// Feeds the bytes in pieces of `step` bytes (0: all at once) and collects events until an error.
Outcome run(WebSocketCodec& codec, const Bytes& input, std::size_t step) {
  Outcome outcome;
  std::size_t offset = 0;
  // Stops at the first error, leaving later pieces unfed. Empty input never enters the loop, so
  // next_event is not called for it.
  while (offset < input.size() && !outcome.error) {
    // The last piece may be shorter: 11 bytes with a step of 3 go in as 3, 3, 3 and 2. With step 0
    // the first piece is the whole input and the loop ends after it.
    const std::size_t count = step == 0 ? input.size() : std::min(step, input.size() - offset);
    codec.receive({input.data() + offset, count});
    offset += count;
    // One piece can complete several frames or none, so events are drained until the codec asks
    // for more before the next piece goes in.
    for (;;) {
      auto event = codec.next_event();
      // The result has two layers: the outer one is empty on an error, the inner one when no
      // complete event is available yet. The outer layer has to be tested first.
      if (!event) {
        outcome.error = event.error();
        break;
      }
      if (!*event) break;
      outcome.events.push_back(render(**event));
    }
  }
  return outcome;
}

// One socket read into the codec's receive room: the next `count` bytes of the wire fill its first
// buffer, then its second, and the codec is told they arrived.
void read_into(WebSocketCodec& codec, const WebSocketCodec::ReceiveRoom& room, const Bytes& wire, std::size_t& fed,
               std::size_t count) {
  // The first buffer is filled before the second gets a byte. The caller must keep count within
  // both the combined room and the bytes left on the wire, since neither copy checks its bounds.
  const std::size_t into_rest = std::min(count, room.rest.size());
  std::copy_n(wire.begin() + static_cast<std::ptrdiff_t>(fed), into_rest, room.rest.begin());
  std::copy_n(wire.begin() + static_cast<std::ptrdiff_t>(fed + into_rest), count - into_rest, room.after.begin());
  // The codec is given one total for both buffers, which is why they may not be filled with a gap
  // between them.
  codec.received(count);
  // Moves the caller's position, so anything worked out from the old value of fed has to be
  // computed before this call.
  fed += count;
}

// Sets the two size limits and leaves the other settings at their defaults. The frame limit bounds
// one frame, the message limit the sum of a message's fragments.
CodecSettings limits(std::size_t frame, std::size_t message) {
  CodecSettings settings;
  settings.max_frame_bytes = frame;
  settings.max_message_bytes = message;
  return settings;
}

// One row of the decoding table. The role is that of the codec that reads, so rows for a server
// normally carry masked frames and rows for a client unmasked ones. Events are those expected
// before the error, if there is one.
struct DecodeCase {
  const char* name;
  Role role;
  CodecSettings settings;
  Bytes input;
  std::vector<std::string> events;
  std::optional<Kind> error;
  std::string error_text;  // checked when not empty
};

std::vector<DecodeCase> decode_cases() {
  // Named values for the last argument of frame(), so each row shows at a glance which side wrote
  // the bytes.
  const bool masked = true;
  const bool plain = false;
  const CodecSettings defaults;
  // Lets a server take frames without a mask; the same bytes appear in one row with the defaults,
  // where they are refused, and in one with this setting.
  CodecSettings unmasked_allowed;
  unmasked_allowed.accept_unmasked_frames = true;
  // In the first byte of a frame, 0x80 marks the final fragment, 0x70 holds the reserved bits and
  // the low four bits are the opcode: 0x01 starts an unfinished text, 0x00 continues it, 0x80 ends
  // it and 0xc1 sets a reserved bit. In the header-only row "82 fe 00c8", fe is the mask bit plus
  // the marker 126, and 00c8 is 200, above the limit of 100. Close payloads start with a two-byte
  // code, so 03e8 is 1000 and 03ed is 1005.
  return {
      // Frames of the standard's own examples.
      {"masked text", Role::server, defaults, hex("81 85 37fa213d 7f9f4d5158"), {"text:Hello"}, {}, {}},
      {"unmasked text", Role::client, defaults, hex("81 05 48656c6c6f"), {"text:Hello"}, {}, {}},
      {"unmasked fragments", Role::client, defaults, hex("01 03 48656c 80 02 6c6f"), {"text:Hello"}, {}, {}},
      {"masked pong", Role::server, defaults, hex("8a 85 37fa213d 7f9f4d5158"), {"pong:Hello"}, {}, {}},
      {"unmasked ping", Role::client, defaults, hex("89 05 48656c6c6f"), {"ping:Hello"}, {}, {}},
      // Length forms and limits.
      {"16-bit length", Role::server, defaults, frame(0x82, Bytes(256, 7), masked), {"binary:256"}, {}, {}},
      {"64-bit length", Role::client, limits(70000, 70000), frame(0x82, Bytes(65536, 7), plain), {"binary:65536"}, {}, {}},
      {"frame at the limit", Role::server, limits(100, 100), frame(0x82, Bytes(100, 1), masked), {"binary:100"}, {}, {}},
      // Only the header arrives: the limit is enforced before any payload is buffered.
      {"frame above the limit", Role::server, limits(100, 1000), hex("82 fe 00c8"), {}, Kind::frame_too_large,
       "WebSocket frame of 200 bytes exceeds the limit of 100 bytes"},
      {"message above the limit", Role::server, limits(100, 100),
       frame(0x02, Bytes(60, 1), masked) + frame(0x80, Bytes(60, 1), masked), {}, Kind::message_too_large,
       "WebSocket message of 120 bytes exceeds the limit of 100 bytes"},
      {"message at the limit", Role::server, limits(100, 100),
       frame(0x02, Bytes(40, 1), masked) + frame(0x80, Bytes(60, 1), masked), {"binary:100"}, {}, {}},
      // Fragmentation with control frames between the fragments.
      {"ping between fragments", Role::server, defaults,
       frame(0x01, bytes_of("Hel"), masked) + frame(0x89, bytes_of("p"), masked) + frame(0x00, bytes_of("l"), masked) +
           frame(0x8a, bytes_of("q"), masked) + frame(0x80, bytes_of("o"), masked),
       {"ping:p", "pong:q", "text:Hello"}, {}, {}},
      {"character split across fragments", Role::server, defaults,
       frame(0x01, hex("c3"), masked) + frame(0x80, hex("a9"), masked), {"text:\xc3\xa9"}, {}, {}},
      {"empty messages", Role::client, defaults, hex("81 00 82 00 89 00"), {"text:", "binary:0", "ping:"}, {}, {}},
      // UTF-8.
      {"bad UTF-8 text", Role::server, defaults, frame(0x81, hex("c328"), masked), {}, Kind::invalid_utf8, {}},
      {"surrogate in text", Role::client, defaults, frame(0x81, hex("eda080"), plain), {}, Kind::invalid_utf8, {}},
      {"truncated character at message end", Role::server, defaults,
       frame(0x01, bytes_of("a"), masked) + frame(0x80, hex("e282"), masked), {}, Kind::invalid_utf8, {}},
      {"character cut by every fragment boundary", Role::client, defaults,
       frame(0x01, hex("f0"), plain) + frame(0x00, hex("9f"), plain) + frame(0x00, hex("98"), plain) +
           frame(0x80, hex("80"), plain),
       {"text:\xf0\x9f\x98\x80"}, {}, {}},
      // The first fragment is refused before the message ends (no final frame follows).
      {"bad UTF-8 in a first fragment", Role::server, defaults, frame(0x01, hex("41ff"), masked), {}, Kind::invalid_utf8,
       {}},
      {"surrogate lead in a first fragment", Role::server, defaults, frame(0x01, hex("eda0"), masked), {},
       Kind::invalid_utf8, {}},
      {"binary is not checked", Role::server, defaults, frame(0x82, hex("c328"), masked), {"binary:2"}, {}, {}},
      // Masking rules.
      {"unmasked client frame", Role::server, defaults, hex("81 05 48656c6c6f"), {}, Kind::protocol,
       "WebSocket protocol error: unmasked frame from client"},
      {"unmasked client frame allowed", Role::server, unmasked_allowed, hex("81 05 48656c6c6f"), {"text:Hello"}, {}, {}},
      {"masked server frame", Role::client, defaults, hex("81 85 37fa213d 7f9f4d5158"), {}, Kind::protocol,
       "WebSocket protocol error: masked frame from server"},
      // Close frames.
      {"close with code and reason", Role::server, defaults, frame(0x88, hex("03e8") + bytes_of("bye"), masked),
       {"close:1000 bye"}, {}, {}},
      {"close without code", Role::client, defaults, hex("88 00"), {"close:None"}, {}, {}},
      {"close with private code", Role::client, defaults, frame(0x88, hex("0fa1"), plain), {"close:4001"}, {}, {}},
      {"nothing is read after close", Role::client, defaults, hex("88 00 81 01 41"), {"close:None"}, {}, {}},
      {"close with one byte", Role::server, defaults, frame(0x88, hex("03"), masked), {}, Kind::protocol, {}},
      {"close code 1005", Role::server, defaults, frame(0x88, hex("03ed"), masked), {}, Kind::protocol,
       "WebSocket protocol error: invalid close code 1005"},
      {"close code 999", Role::client, defaults, frame(0x88, hex("03e7"), plain), {}, Kind::protocol, {}},
      {"close code 5000", Role::client, defaults, frame(0x88, hex("1388"), plain), {}, Kind::protocol, {}},
      {"close reason bad UTF-8", Role::server, defaults, frame(0x88, hex("03e8 ff"), masked), {}, Kind::invalid_utf8, {}},
      // Framing violations.
      {"control frame too long", Role::server, defaults, frame(0x89, Bytes(126, 1), masked), {}, Kind::protocol,
       "WebSocket protocol error: control frame payload of 126 bytes exceeds 125 bytes"},
      {"fragmented ping", Role::client, defaults, frame(0x09, bytes_of("x"), plain), {}, Kind::protocol,
       "WebSocket protocol error: fragmented control frame"},
      {"fragmented close", Role::server, defaults, frame(0x08, {}, masked), {}, Kind::protocol, {}},
      {"reserved bit", Role::server, defaults, frame(0xc1, bytes_of("x"), masked), {}, Kind::protocol,
       "WebSocket protocol error: reserved bits are set"},
      {"unknown data opcode", Role::client, defaults, frame(0x83, {}, plain), {}, Kind::protocol,
       "WebSocket protocol error: unknown opcode 3"},
      {"unknown control opcode", Role::client, defaults, frame(0x8b, {}, plain), {}, Kind::protocol, {}},
      {"continuation without start", Role::server, defaults, frame(0x80, bytes_of("x"), masked), {}, Kind::protocol,
       "WebSocket protocol error: continuation frame without a message to continue"},
      {"new message inside a fragmented one", Role::server, defaults,
       frame(0x01, bytes_of("a"), masked) + frame(0x81, bytes_of("b"), masked), {}, Kind::protocol,
       "WebSocket protocol error: new data frame while a fragmented message is unfinished"},
      {"length with its top bit set", Role::client, defaults, hex("82 7f 8000000000000000"), {}, Kind::protocol, {}},
      {"events before an error are kept", Role::client, defaults, hex("81 01 41 c1 00"), {"text:A"}, Kind::protocol, {}},
  };
}

// Runs each row with several ways of cutting the input, since the result must not depend on where
// reads happen to end.
TEST(WebSocketCodec, DecodesByteSequencesWholeAndByteByByte) {
  for (const auto& c : decode_cases()) {
    // Step 0 feeds everything at once, 1 cuts between all bytes, and 3 makes cuts that fall inside
    // fields: "81 85 37fa213d" is split after the first key byte.
    for (const std::size_t step : {std::size_t{0}, std::size_t{1}, std::size_t{3}}) {
      // A new codec for each run, because an error or a close from the previous one would carry
      // over.
      WebSocketCodec codec(c.role, c.settings);
      const auto outcome = run(codec, c.input, step);
      EXPECT_EQ(outcome.events, c.events) << c.name << ", step " << step;
      // Has to be an ASSERT: the checks below dereference both optionals, which is valid only when
      // they agree and the row expects an error.
      ASSERT_EQ(outcome.error.has_value(), c.error.has_value())
          << c.name << ", step " << step << (outcome.error ? ": " + outcome.error->text() : "");
      if (!c.error) continue;
      EXPECT_EQ(outcome.error->kind, *c.error) << c.name;
      if (!c.error_text.empty()) {
        EXPECT_EQ(outcome.error->text(), c.error_text) << c.name;
      }
      // The codec stays failed: the same error again, even with valid bytes after it.
      codec.receive(hex("81 00"));
      EXPECT_EQ(codec.next_event().error().kind, *c.error) << c.name;
    }
  }
}

// Each kind of receive error maps to the code for the close frame that reports it. Frame and
// message limits share one code, although they are separate kinds.
TEST(WebSocketCodec, ErrorsSuggestTheirCloseCodes) {
  EXPECT_EQ(WebSocketError::protocol("x").close_code(), close_code::protocol_error);
  EXPECT_EQ(WebSocketError::of(Kind::invalid_utf8).close_code(), close_code::invalid_payload);
  EXPECT_EQ(WebSocketError::of(Kind::message_too_large).close_code(), close_code::message_too_big);
  EXPECT_EQ(WebSocketError::of(Kind::frame_too_large).close_code(), close_code::message_too_big);
}

// The sizes lie on both sides of each change of form: 125 is the last in the short form, 126 and
// 65535 are the ends of the 16-bit form, and 65536 is the first that needs 64 bits.
TEST(WebSocketCodec, EncodesHeadersOfEveryLengthForm) {
  const struct {
    std::size_t size;
    Bytes header;
  } cases[] = {
      {0, hex("82 00")},
      {125, hex("82 7d")},
      {126, hex("82 7e 007e")},
      {65535, hex("82 7e ffff")},
      {65536, hex("82 7f 0000000000010000")},
  };
  for (const auto& c : cases) {
    WebSocketCodec server(Role::server, {});
    ASSERT_TRUE(server.send_binary(Bytes(c.size, 9)));
    const auto out = server.pending_output();
    // The exact total also shows that a server adds no masking key between header and payload.
    ASSERT_EQ(out.size(), c.header.size() + c.size);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(c.header.size())), c.header) << c.size;
  }
  // The client masks with its key: the standard's example frame, byte for byte.
  WebSocketCodec client(Role::client, {}, [] { return std::array<std::uint8_t, 4>{0x37, 0xfa, 0x21, 0x3d}; });
  // The third constructor argument supplies the masking key, which makes the client's otherwise
  // unpredictable output comparable with a literal.
  ASSERT_TRUE(client.send_text("Hello"));
  const auto out = client.pending_output();
  EXPECT_EQ(Bytes(out.begin(), out.end()), hex("81 85 37fa213d 7f9f4d5158"));
}

// What one role writes, the other reads back, for every kind of frame.
TEST(WebSocketCodec, EachRoleReadsWhatTheOtherWrites) {
  for (const Role writer_role : {Role::client, Role::server}) {
    // Both directions are needed because only the client masks, so each pass covers a different
    // pair of encoder and decoder paths.
    const Role reader_role = writer_role == Role::client ? Role::server : Role::client;
    WebSocketCodec writer(writer_role, {});
    WebSocketCodec reader(reader_role, {});
    ASSERT_TRUE(writer.send_text("héllo"));
    ASSERT_TRUE(writer.send_binary(Bytes(70000, 0xAB)));
    // Opens a fragmented message of 10 + 5 + 1 = 16 bytes, which the reader must report once, as
    // "binary:16", when the final fragment arrives.
    ASSERT_TRUE(writer.send_fragment(MessageKind::binary, Bytes(10, 1), false));
    // Control frames may go between fragments. The reader therefore reports this ping before the
    // binary message that started earlier.
    ASSERT_TRUE(writer.send_ping(bytes_of("are you there")));
    // A new data message is refused while fragments are open. The refusal must queue nothing, or
    // the reader would see an extra frame.
    EXPECT_EQ(writer.send_text("x").error().kind, Kind::invalid_send) << "a fragmented message is unfinished";
    ASSERT_TRUE(writer.send_fragment(MessageKind::binary, Bytes(5, 2), false));
    ASSERT_TRUE(writer.send_fragment(MessageKind::binary, Bytes(1, 3), true));
    ASSERT_TRUE(writer.send_pong(bytes_of("yes")));
    // The close comes last because data sent after it is refused, as the "late" text shows.
    ASSERT_TRUE(writer.send_close(CloseFrame{close_code::going_away, "server_shutdown"}));
    EXPECT_EQ(writer.state(), WebSocketCodec::State::close_sent);
    EXPECT_EQ(writer.send_text("late").error().kind, Kind::send_after_close);

    const auto out = writer.pending_output();
    // Copied before consume_output, so the bytes stay valid whatever the codec then does with its
    // output.
    const Bytes wire(out.begin(), out.end());
    writer.consume_output(wire.size());
    EXPECT_FALSE(writer.has_pending_output());
    const auto outcome = run(reader, wire, 0);
    ASSERT_FALSE(outcome.error) << outcome.error->text();
    const std::vector<std::string> expected = {"text:héllo", "binary:70000", "ping:are you there", "binary:16",
                                               "pong:yes", "close:1001 server_shutdown"};
    EXPECT_EQ(outcome.events, expected);

    // The reader answered the close with the same code and the ping with a pong, in order.
    EXPECT_EQ(reader.state(), WebSocketCodec::State::closed);
    const auto reply = reader.pending_output();
    // Hands the reader's replies back to the writer, which completes the close handshake:
    // close_sent becomes closed once the answer is read.
    writer.receive(reply);
    auto pong = writer.next_event();
    ASSERT_TRUE(pong && *pong);
    EXPECT_EQ(render(**pong), "pong:are you there");
    auto close = writer.next_event();
    ASSERT_TRUE(close && *close);
    // The answer repeats the code but not the reason "server_shutdown".
    EXPECT_EQ(render(**close), "close:1001");
    EXPECT_EQ(writer.state(), WebSocketCodec::State::closed);
    EXPECT_FALSE(writer.has_pending_output()) << "a close that answers ours is not answered again";
  }
}

// Works in two passes: the client's frames are first checked byte by byte against a plain XOR,
// then joined into one wire and read back by a server in random pieces.
TEST(WebSocketCodec, MasksAsAByteAtATimeReferenceDoesAtEveryLengthAndOffset) {
  // Payloads of every small length and a few large ones, masked with random keys: the wire bytes
  // must be the payload masked byte by byte, and a server fed the frames back to back in random
  // pieces (read into its own buffer, so each payload starts at another offset) must get them back.
  std::mt19937_64 random(6455);
  std::vector<std::array<std::uint8_t, 4>> keys;
  // Records each key it hands out. The checks below use keys[index] for frame number index, so
  // they rely on one key being drawn per message.
  WebSocketCodec client(Role::client, {}, [&] {
    std::array<std::uint8_t, 4> key{};
    for (auto& byte : key) byte = static_cast<std::uint8_t>(random());
    keys.push_back(key);
    return key;
  });
  std::vector<Bytes> payloads;
  // Creates zero-filled payloads of the given length; the random content is written further down,
  // once all lengths are in place.
  for (std::size_t length = 0; length <= 200; ++length) payloads.emplace_back(length);
  // From 256 bytes on, the masking loop first aligns its stores: every phase of the key meets it.
  for (std::size_t length = 256; length <= 300; ++length) payloads.emplace_back(length);
  // 65535 is the longest payload with a 16-bit length, and 65543 needs 64 bits and leaves three
  // bytes after the last whole group of four.
  for (const std::size_t length : {std::size_t{4095}, std::size_t{4096}, std::size_t{65535}, std::size_t{65536 + 7}}) {
    payloads.emplace_back(length);
  }
  for (auto& payload : payloads) {
    for (auto& byte : payload) byte = static_cast<std::uint8_t>(random());
  }

  Bytes wire;
  for (std::size_t index = 0; index < payloads.size(); ++index) {
    ASSERT_TRUE(client.send_binary(payloads[index]));
    const auto out = client.pending_output();
    const Bytes frame_bytes(out.begin(), out.end());
    client.consume_output(frame_bytes.size());
    const std::size_t length = payloads[index].size();
    // Two fixed bytes plus the extended length: 2 in total below 126, 4 up to 65535 and 10 above.
    // The key follows right after them.
    const std::size_t header = 2 + (length < 126 ? 0 : length <= 0xFFFF ? 2 : 8);
    ASSERT_EQ(frame_bytes.size(), header + 4 + length);
    ASSERT_TRUE(std::equal(keys[index].begin(), keys[index].end(), frame_bytes.begin() + static_cast<std::ptrdiff_t>(header)));
    for (std::size_t i = 0; i < length; ++i) {
      ASSERT_EQ(frame_bytes[header + 4 + i], payloads[index][i] ^ keys[index][i % 4]) << length << " at " << i;
    }
    wire.insert(wire.end(), frame_bytes.begin(), frame_bytes.end());
  }

  WebSocketCodec server(Role::server, {});
  std::size_t fed = 0;
  std::size_t next = 0;
  // Runs until all messages are back, not until all bytes are fed, because the last read may
  // complete several of them.
  while (next < payloads.size()) {
    if (fed < wire.size()) {
      // One buffer or two (the rest of a large frame and what follows it), filled in random amounts.
      const std::size_t at_least = 1 + random() % 300;
      const bool scattered = random() % 2 == 0;
      // receive_buffer gives a single buffer, which is wrapped as a room with an empty second part
      // so that read_into serves both calls.
      const auto room = scattered ? server.receive_buffers(at_least) : WebSocketCodec::ReceiveRoom{server.receive_buffer(at_least), {}};
      const std::size_t count =
          std::min<std::size_t>({room.rest.size() + room.after.size(), wire.size() - fed, 1 + random() % 70000});
      read_into(server, room, wire, fed, count);
    }
    while (true) {
      auto event = server.next_event();
      ASSERT_TRUE(event) << event.error().text();
      if (!*event) break;
      // Guards the index below: a surplus message must fail here and not read past the end of
      // payloads.
      ASSERT_LT(next, payloads.size());
      EXPECT_EQ((*event)->payload, payloads[next]) << "message " << next;
      ++next;
    }
    // Also keeps the loop finite. With nothing left to feed and messages still missing, no later
    // round could make progress.
    ASSERT_TRUE(fed < wire.size() || next == payloads.size()) << "all bytes fed, messages missing";
  }
}

TEST(WebSocketCodec, LargeFramesReadIntoTheirBuffersBecomeThePayloadsWithoutACopy) {
  // Two 64 KiB masked frames and a small one, read through receive_buffers as a socket would fill
  // them: each large message's bytes are the ones that were read, unmasked where they lay (the read
  // that ends the first frame puts the start of the second in a block of its own), and the small
  // frame after them still arrives whole.
  std::mt19937_64 random(17);
  Bytes first(65536);
  Bytes second(65536);
  for (auto& byte : first) byte = static_cast<std::uint8_t>(random());
  for (auto& byte : second) byte = static_cast<std::uint8_t>(random());
  const Bytes wire = frame(0x82, first, true) + frame(0x82, second, true) + frame(0x81, bytes_of("after"), true);
  // Two bytes, the 64-bit length and the key make 14, so the first frame ends at 65550 and the
  // second at 131100.
  const std::size_t header = 2 + 8 + 4;
  const std::array<std::size_t, 2> ends{header + first.size(), 2 * (header + first.size())};

  WebSocketCodec server(Role::server, {});
  std::size_t fed = 0;
  std::array<const std::uint8_t*, 2> ends_in_buffers{};  // where the read that ended each frame put its end
  std::vector<WebSocketEvent> events;
  while (fed < wire.size()) {
    const auto room = server.receive_buffers(4096);
    // An empty first buffer would break the expectation that a read continues the current frame
    // there, and with no room at all the loop could not advance.
    ASSERT_FALSE(room.rest.empty());
    const std::size_t count = std::min({room.rest.size() + room.after.size(), wire.size() - fed, std::size_t{50000}});
    const std::size_t into_rest = std::min(count, room.rest.size());
    // Notes the address just past each frame's last byte before the read happens. With fed at
    // 65000 and 550 bytes going into the first buffer, the end at 65550 lies at rest.data() + 550.
    // The comparisons are open below and closed above, so an end that falls exactly between two
    // buffers or two reads is counted once, with the bytes before it.
    for (std::size_t frame_index = 0; frame_index < 2; ++frame_index) {
      const std::size_t end = ends[frame_index];
      if (fed < end && end <= fed + into_rest) ends_in_buffers[frame_index] = room.rest.data() + (end - fed);
      if (fed + into_rest < end && end <= fed + count) {
        ends_in_buffers[frame_index] = room.after.data() + (end - fed - into_rest);
      }
    }
    if (fed < ends[0]) {
      // While the first frame is incomplete, the first buffer may reach past its end only as far
      // as the 4096 bytes asked for require.
      EXPECT_LE(fed + room.rest.size(), std::max(ends[0], fed + std::size_t{4096}))
          << "a read in the middle of the first frame ends its first buffer at the frame's end";
    }
    read_into(server, room, wire, fed, count);
    while (true) {
      auto event = server.next_event();
      ASSERT_TRUE(event) << event.error().text();
      if (!*event) break;
      // Moved, not copied: the address checks after the loop need the payload to keep the storage
      // the codec gave it.
      events.push_back(std::move(**event));
    }
  }
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].payload, first);
  EXPECT_EQ(events[1].payload, second);
  // Equal end addresses show that the payload lies in the memory the read filled. Comparing
  // contents alone would also pass for a copy.
  EXPECT_EQ(events[0].payload.data() + events[0].payload.size(), ends_in_buffers[0]);
  EXPECT_EQ(events[1].payload.data() + events[1].payload.size(), ends_in_buffers[1]);
  EXPECT_EQ(render(events[2]), "text:after");

  // The payload is an ordinary value: copies are equal and independent of the original.
  PayloadBytes copy = events[0].payload;
  // XOR with 0xFF changes the byte whatever its value, so the copy is certain to differ. The
  // original must still equal first afterwards.
  copy[0] = static_cast<std::uint8_t>(copy[0] ^ 0xFF);
  EXPECT_NE(copy, events[0].payload);
  EXPECT_EQ(events[0].payload, first);
  EXPECT_EQ(copy.to_vector().size(), first.size());
}

TEST(WebSocketCodec, FramesInPlaceAsItWouldQueue) {
  // A server's message framed in place: its header followed by the payload are the bytes that
  // sending it would queue, and the refusals are the same.
  const Bytes payload = bytes_of("h\xc3\xa9llo") + Bytes(5000, 9);
  for (const MessageKind kind : {MessageKind::text, MessageKind::binary}) {
    WebSocketCodec queued(Role::server, {});
    ASSERT_TRUE(queued.send_message(kind, payload));
    const auto expected = queued.pending_output();
    WebSocketCodec in_place(Role::server, {});
    // Again two layers: an error when the message is refused, an empty inner value when the caller
    // should send it in the usual way, and otherwise the header to write ahead of the payload.
    auto head = in_place.frame_in_place(kind, payload);
    ASSERT_TRUE(head && *head);
    EXPECT_EQ((*head)->view().size() + payload.size(), expected.size());
    EXPECT_EQ(Bytes((*head)->view().begin(), (*head)->view().end()) + payload, Bytes(expected.begin(), expected.end()));
    // The caller now owns the job of writing header and payload; nothing waits in the codec until
    // unwritten bytes are given back.
    EXPECT_FALSE(in_place.has_pending_output());

    // What the stream did not take goes out with the next flush, in order.
    in_place.queue_unwritten((*head)->view().subspan(1), payload);
    const auto rest = in_place.pending_output();
    EXPECT_EQ(Bytes(rest.begin(), rest.end()), Bytes(expected.begin() + 1, expected.end()));
  }

  WebSocketCodec small_payload(Role::server, {});
  auto below = small_payload.frame_in_place(MessageKind::binary, Bytes(4095, 1));
  ASSERT_TRUE(below);
  EXPECT_FALSE(*below) << "a small payload is copied behind its header";

  WebSocketCodec client(Role::client, {});
  // Masking changes the payload bytes, so a client cannot send the caller's memory as it stands.
  auto masked = client.frame_in_place(MessageKind::binary, payload);
  ASSERT_TRUE(masked);
  EXPECT_FALSE(*masked) << "a masked frame is copied as usual";

  WebSocketCodec busy(Role::server, {});
  // The ping is already waiting, and a frame written directly to the stream would overtake it.
  ASSERT_TRUE(busy.send_ping(bytes_of("p")));
  auto behind = busy.frame_in_place(MessageKind::binary, payload);
  ASSERT_TRUE(behind);
  EXPECT_FALSE(*behind) << "queued bytes go first";

  CodecSettings small;
  small.max_write_backlog = 100;
  // Returns the error text of a refused attempt, for comparison with the text from the normal
  // send. The "<framed>" marker makes the comparison fail if the codec accepts the message.
  const auto refusal = [&](WebSocketCodec& codec, MessageKind kind, const Bytes& bytes) {
    auto in_place = codec.frame_in_place(kind, bytes);
    EXPECT_FALSE(in_place.has_value());
    return in_place ? std::string("<framed>") : in_place.error().text();
  };
  WebSocketCodec limited(Role::server, small);
  // A second codec with the same limit takes the normal send, so both texts describe a message of
  // 5006 bytes meeting an empty backlog.
  WebSocketCodec limited_queue(Role::server, small);
  EXPECT_EQ(refusal(limited, MessageKind::binary, payload), limited_queue.send_binary(payload).error().text());
  WebSocketCodec text(Role::server, {});
  const Bytes bad_text = Bytes(5000, 'a') + hex("c328");
  // Both calls go to the same codec: refusing bad text in place must leave it able to give the
  // same refusal again.
  EXPECT_EQ(refusal(text, MessageKind::text, bad_text), text.send_message(MessageKind::text, bad_text).error().text());
  WebSocketCodec fragments(Role::server, {});
  ASSERT_TRUE(fragments.send_fragment(MessageKind::binary, payload, false));
  EXPECT_EQ(refusal(fragments, MessageKind::binary, payload), fragments.send_binary(payload).error().text());
  WebSocketCodec closed(Role::server, {});
  ASSERT_TRUE(closed.send_close(std::nullopt));
  EXPECT_EQ(refusal(closed, MessageKind::binary, payload), closed.send_binary(payload).error().text());
}

TEST(WebSocketCodec, FramesSmallMessagesWholeOrLeavesThemToTheQueue) {
  // A small message framed whole: the bytes an independent writer makes, masked with the key the
  // client draws; header sizes change at 126 bytes and the limit is just below 4 KiB.
  const auto fixed_key = [] { return std::array<std::uint8_t, 4>{0x11, 0x22, 0x33, 0x44}; };
  // Shared by all calls below, so bytes of earlier frames may remain in it. Just the first *length
  // bytes belong to the current one.
  std::array<std::uint8_t, WebSocketCodec::kSmallFrameBytes> out{};
  for (const Role role : {Role::server, Role::client}) {
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{125}, std::size_t{126},
                                   WebSocketCodec::kSmallPayloadLimit - 1}) {
      for (const MessageKind kind : {MessageKind::text, MessageKind::binary}) {
        WebSocketCodec codec(role, {}, fixed_key);
        const Bytes payload(size, 'a');
        const auto length = codec.frame_small(kind, payload, out);
        ASSERT_TRUE(length) << size;
        const std::uint8_t first_byte = kind == MessageKind::text ? 0x81 : 0x82;
        EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(*length)),
                  frame(first_byte, payload, role == Role::client))
            << size;
        // The frame exists in out alone; if it were queued as well, the peer would get it twice.
        EXPECT_FALSE(codec.has_pending_output());
      }
    }
  }

  // Whatever must wait, or would be refused, is left alone: nothing is queued, no key is drawn,
  // and sending it as usual behaves as it would have.
  int keys_drawn = 0;
  // Counts the draws and returns a constant key, so that two client codecs sending the same frames
  // produce equal bytes.
  const auto counting_key = [&] {
    ++keys_drawn;
    return std::array<std::uint8_t, 4>{1, 2, 3, 4};
  };
  const Bytes payload(100, 7);
  // A ping as a client sends it: 0x81 is the mask bit plus a length of 1, then come the key and
  // 'p' XOR the key's first byte.
  const Bytes masked_ping = {0x89, 0x81, 0x01, 0x02, 0x03, 0x04, 'p' ^ 0x01};
  const Bytes plain_ping = {0x89, 0x01, 'p'};
  CodecSettings tight;
  // The 100-byte payload needs at least two more bytes for its header, so it does not fit in this
  // backlog.
  tight.max_write_backlog = 100;
  // Each row has one reason why the message cannot be framed at once. Its before function brings a
  // new codec into that state and is applied to both codecs of a pair, so it must act the same
  // each time.
  const struct {
    const char* name;
    CodecSettings settings;
    std::function<void(WebSocketCodec&)> before;
    MessageKind kind;
    Bytes payload;
  } cases[] = {
      {"large payload", {}, [](WebSocketCodec&) {}, MessageKind::binary, Bytes(WebSocketCodec::kSmallPayloadLimit, 1)},
      {"queued bytes", {}, [](WebSocketCodec& c) { ASSERT_TRUE(c.send_ping(bytes_of("p"))); }, MessageKind::binary,
       payload},
      {"pong due", {}, [&](WebSocketCodec& c) {
         c.receive(c.role() == Role::server ? masked_ping : plain_ping);
         ASSERT_EQ(render(c.next_event().value().value()), "ping:p");
       },
       MessageKind::binary, payload},
      {"unfinished fragments", {},
       [](WebSocketCodec& c) {
         ASSERT_TRUE(c.send_fragment(MessageKind::binary, bytes_of("f"), false));
         // Empties the output so that the open fragment, and not queued bytes, is what stands in
         // the way.
         c.consume_output(c.pending_output().size());
       },
       MessageKind::binary, payload},
      {"close sent", {},
       [](WebSocketCodec& c) {
         ASSERT_TRUE(c.send_close(std::nullopt));
         // Leaves the sent close as the sole obstacle, with no bytes waiting.
         c.consume_output(c.pending_output().size());
       },
       MessageKind::binary, payload},
      {"backlog limit", tight, [](WebSocketCodec&) {}, MessageKind::binary, payload},
      {"text not UTF-8", {}, [](WebSocketCodec&) {}, MessageKind::text, hex("61 c3 28")},
  };
  for (const auto& c : cases) {
    for (const Role role : {Role::server, Role::client}) {
      WebSocketCodec codec(role, c.settings, counting_key);
      // Gets the same setup and the same send but no frame_small attempt, so a difference between
      // the two codecs would be a side effect of that attempt.
      WebSocketCodec reference(role, c.settings, counting_key);
      c.before(codec);
      c.before(reference);
      const bool pending = codec.has_pending_output();
      // Reset after the setup, because a client's own ping, fragment or close may already have
      // drawn keys.
      keys_drawn = 0;
      EXPECT_FALSE(codec.frame_small(c.kind, c.payload, out)) << c.name;
      // Checked ahead of send_message, which may draw a key for a client.
      EXPECT_EQ(keys_drawn, 0) << c.name;
      EXPECT_EQ(codec.has_pending_output(), pending) << c.name;
      const auto sent = codec.send_message(c.kind, c.payload);
      const auto expected = reference.send_message(c.kind, c.payload);
      ASSERT_EQ(sent.has_value(), expected.has_value()) << c.name;
      if (!sent) {
        EXPECT_EQ(sent.error().text(), expected.error().text()) << c.name;
      }
      const auto wire = codec.pending_output();
      const auto expected_wire = reference.pending_output();
      EXPECT_EQ(Bytes(wire.begin(), wire.end()), Bytes(expected_wire.begin(), expected_wire.end())) << c.name;
    }
  }
}

// Holds back one pong at most, so a peer that sends many pings cannot make the output grow with
// them.
TEST(WebSocketCodec, AnswersOnlyTheLatestPingAndOnlyWhenAsked) {
  for (const bool answer : {true, false}) {
    CodecSettings settings;
    settings.answer_pings = answer;
    WebSocketCodec server(Role::server, settings);
    // All 26 pings arrive before an event is read, so each later one can replace the pong that is
    // due.
    for (char c = 'a'; c <= 'z'; ++c) server.receive(frame(0x89, Bytes{static_cast<std::uint8_t>(c)}, true));
    int pings = 0;
    while (auto event = server.next_event().value()) pings += event->kind == WebSocketEvent::Kind::ping;
    EXPECT_EQ(pings, 26) << "every ping is reported";
    const auto out = server.pending_output();
    // The pong carries 7a, which is 'z', the payload of the last ping. With answer_pings off the
    // pings are still reported but nothing is queued.
    EXPECT_EQ(Bytes(out.begin(), out.end()), answer ? hex("8a 01 7a") : Bytes{});
  }
}

// The limit counts encoded bytes, header included, that have not been consumed yet. A frame that
// reaches the limit exactly is accepted.
TEST(WebSocketCodec, BoundsTheWriteBacklog) {
  CodecSettings settings;
  settings.max_write_backlog = 20;
  WebSocketCodec server(Role::server, settings);
  ASSERT_TRUE(server.send_binary(Bytes(10, 1)));  // 12 bytes encoded
  // 12 bytes are pending and the new frame needs another 12, which gives the 24 in the error text.
  const auto refused = server.send_binary(Bytes(10, 1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::write_backlog_full);
  EXPECT_EQ(refused.error().text(), "WebSocket write backlog full: 24 bytes would exceed the limit of 20 bytes");
  EXPECT_EQ(server.pending_output().size(), 12u) << "a refused frame leaves nothing behind";
  server.consume_output(3);  // 9 pending + 12 > 20
  EXPECT_FALSE(server.send_binary(Bytes(10, 1)));
  server.consume_output(1);  // 8 pending + 12 = 20
  EXPECT_TRUE(server.send_binary(Bytes(10, 1)));
  // A close is never refused: nothing may follow it.
  EXPECT_TRUE(server.send_close(CloseFrame{close_code::normal, ""}));
}

TEST(WebSocketCodec, ClosesWithTheCallersCodeAndACutReason) {
  WebSocketCodec server(Role::server, {});
  // A code that may not appear on the wire is refused before anything changes: the valid close
  // further down still succeeds on the same codec.
  EXPECT_EQ(server.send_close(CloseFrame{1005, ""}).error().kind, Kind::invalid_send);
  std::string reason(60, 'x');
  for (int i = 0; i < 40; ++i) reason += "é";  // 140 bytes
  ASSERT_TRUE(server.send_close(CloseFrame{4002, reason}));
  const auto out = server.pending_output();
  // A control frame holds 125 bytes, of which the code takes 2. After 60 x's, 63 bytes remain for
  // the two-byte characters; 31 of them fit and make 122 bytes, so the frame is 2 + 2 + 122 = 126
  // bytes long.
  ASSERT_EQ(out.size(), 2u + 125u - 1u) << "cut to 123 bytes at a character boundary";
  WebSocketCodec client(Role::client, {});
  client.receive(out);
  const auto event = client.next_event().value();
  ASSERT_TRUE(event && event->close);
  EXPECT_EQ(event->close->code, 4002);
  EXPECT_EQ(event->close->reason, reason.substr(0, 122));
}

// The reason is repaired, not refused. A real client codec reads the result, and as it rejects a
// reason that is not valid UTF-8, a successful event is part of the proof.
TEST(WebSocketCodec, SendsOnlyCloseReasonsThePeerAccepts) {
  const std::string long_reason = std::string(121, 'x') + "\xff\xfe";  // cut inside the second U+FFFD
  // Each invalid byte becomes one U+FFFD, three bytes long, and valid neighbours such as '(' stay.
  // After 121 x's just 2 of the 123 bytes are left, too few for a replacement character, so the
  // last row receives the x's alone.
  const struct {
    std::string reason;
    std::string received;
  } cases[] = {
      {"bye", "bye"},
      {"\xff", "\xef\xbf\xbd"},
      {"a\xc3(b", "a\xef\xbf\xbd(b"},
      {"cut \xe2\x82", "cut \xef\xbf\xbd\xef\xbf\xbd"},
      {long_reason, std::string(121, 'x')},
  };
  for (const auto& c : cases) {
    WebSocketCodec server(Role::server, {});
    ASSERT_TRUE(server.send_close(CloseFrame{close_code::internal_error, c.reason}));
    WebSocketCodec client(Role::client, {});
    client.receive(server.pending_output());
    const auto event = client.next_event();
    ASSERT_TRUE(event) << event.error().text();
    ASSERT_TRUE(*event && (*event)->close);
    EXPECT_EQ((*event)->close->reason, c.received);
  }
}

// The same 9000-byte frame is refused under a limit of 8192 and accepted once set_settings has
// raised it before the frame arrives. Both limits are raised because a message in a single frame
// has to pass both.
TEST(WebSocketCodec, NewLimitsApplyToTheNextFrame) {
  WebSocketCodec server(Role::server, limits(8192, 8192));
  server.receive(frame(0x82, Bytes(9000, 1), true));
  EXPECT_EQ(server.next_event().error().kind, Kind::frame_too_large);
  WebSocketCodec wider(Role::server, limits(8192, 8192));
  wider.set_settings(limits(32768, 32768));
  wider.receive(frame(0x82, Bytes(9000, 1), true));
  EXPECT_EQ(render(*wider.next_event().value()), "binary:9000");
}

}  // namespace
}  // namespace brindlex::net
