/*
 * Tests the binary media records for PCM audio, audio windows, editor frames and frame deltas, and
 * the messages that carry them. Helpers build acceptable records, and the tests then alter fields
 * or bytes to step past the bounds. Limits are enforced both when a record is written and when it
 * is read, so damaged bytes are made by patching an encoded record, since the encoder would refuse
 * to produce them. The framing test puts records behind two 16-byte ids and reads them back with
 * the ids, as the publisher's message, and without them, as the guest's.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "brindlex/remote_relay/guest_reply.hpp"
#include "brindlex/remote_relay/media_records.hpp"
#include "test_values.hpp"

namespace brindlex::remote_relay {
namespace {

using namespace test_values;
using Bytes = std::vector<std::uint8_t>;

PcmAudioRecord audio(std::size_t samples = 1920, std::uint32_t age = 1000) {
  PcmAudioRecord record{kRequest, kOther, 7, 48000, age, {}};
  // The index is unsigned, so the subtraction wraps and the cast keeps the low 16 bits. Samples
  // start at -9000 and -8969, and sample 9,599 is 288,569 cut down to 26,425, which gives positive
  // and negative values to round-trip.
  for (std::size_t index = 0; index < samples; ++index) record.samples.push_back(static_cast<std::int16_t>(index * 31 - 9000));
  return record;
}

// The audio part has no samples because the packets carry the sound; it still supplies the
// instance, runtime, sequence and age.
AudioWindowRecord opus_window(std::size_t packets = 3, std::size_t bytes = 100) {
  AudioWindowRecord record{kOther, 4, 9, audio(0), std::vector<Bytes>(packets, Bytes(bytes, 0x5a)), true};
  return record;
}

// Writes the low byte first, the byte order of the record fields patched below. The caller must
// leave four bytes from the offset on, as nothing is checked here.
void put_u32(Bytes& bytes, std::size_t offset, std::uint32_t value) {
  for (int index = 0; index < 4; ++index) bytes[offset + static_cast<std::size_t>(index)] = static_cast<std::uint8_t>(value >> (8 * index));
}

TEST(PcmAudioRecord, BoundsAndRoundTrip) {
  // Each pair is low byte first and signed: FF 7F is 32,767 and 00 80 is -32,768. An odd last byte
  // is dropped, so 5 bytes give 2 samples and 1 byte gives none.
  EXPECT_EQ(decode_pcm16_samples(Bytes{0x01, 0x00, 0xFF, 0x7F, 0x00, 0x80, 0xFF, 0xFF}, 8),
            (std::vector<std::int16_t>{1, 32767, -32768, -1}));
  EXPECT_EQ(decode_pcm16_samples(Bytes{1, 0, 2, 0, 3}, 5).size(), 2U);
  EXPECT_TRUE(decode_pcm16_samples(Bytes{1}, 1).empty());
  EXPECT_TRUE(decode_pcm16_samples(Bytes{}, 0).empty());

  const auto smallest = pcm_audio_record_encode(audio(2)).value();
  const auto largest = pcm_audio_record_encode(audio(9600)).value();
  // A record is a 76-byte header plus 2 bytes a sample: 76 + 4 = 80 here, and 76 + 19,200 = 19,276
  // for the largest.
  EXPECT_EQ(smallest.size(), 80U);
  EXPECT_EQ(largest.size(), 19276U);
  EXPECT_EQ(std::string(largest.begin(), largest.begin() + 4), "QXA4");
  EXPECT_EQ(pcm_audio_record_decode(smallest).value(), audio(2));
  EXPECT_EQ(pcm_audio_record_decode(largest).value(), audio(9600));

  Bytes short_by_one(smallest.begin(), smallest.end() - 1);
  Bytes too_long = largest;
  too_long.insert(too_long.end(), 4, 0);
  // Four more bytes are one more stereo frame, and the frame count is raised to 4,801 to agree
  // with them, so the record is refused for its size and not for a mismatch. The mismatch has its
  // own case below, 4,799 frames declared over the bytes of 4,800.
  put_u32(too_long, 64, 4801);
  Bytes other_rate = smallest;
  put_u32(other_rate, 56, 44100);
  Bytes mono = smallest;
  put_u32(mono, 60, 1);
  Bytes reserved = smallest;
  put_u32(reserved, 72, 1);
  Bytes mismatched = largest;
  put_u32(mismatched, 64, 4799);
  Bytes old_age = smallest;
  put_u32(old_age, 68, 200001);
  Bytes age_at_bound = smallest;
  put_u32(age_at_bound, 68, 200000);
  for (const auto& [name, bytes, accepted] : std::vector<std::tuple<const char*, Bytes, bool>>{
           {"79 bytes", short_by_one, false},
           {"19,280 bytes", too_long, false},
           {"44,100 Hz", other_rate, false},
           {"one channel", mono, false},
           {"reserved not 0", reserved, false},
           {"length not the frames'", mismatched, false},
           {"age 200,001", old_age, false},
           {"age 200,000", age_at_bound, true},
       }) {
    EXPECT_EQ(pcm_audio_record_decode(bytes).has_value(), accepted) << name;
  }

  // The writer holds the same limits as the reader. Samples must come in left and right pairs, so
  // 3 is refused though it is within range, and 9,602 is the first even count past the limit.
  for (const auto& [name, record] : std::vector<std::pair<const char*, PcmAudioRecord>>{
           {"no samples", audio(0)},
           {"odd samples", audio(3)},
           {"9,602 samples", audio(9602)},
           {"age 200,001", audio(2, 200001)},
           {"nil instance", [] { auto r = audio(2); r.instance = {}; return r; }()},
           {"nil runtime", [] { auto r = audio(2); r.runtime = {}; return r; }()},
           {"sequence 0", [] { auto r = audio(2); r.sequence = 0; return r; }()},
       }) {
    EXPECT_FALSE(pcm_audio_record_encode(record).has_value()) << name;
  }
  EXPECT_TRUE(pcm_audio_record_encode(audio(2, 200000)).has_value());
}

TEST(AudioWindowRecord, OpusAndPcmWindows) {
  const auto opus = audio_window_record_encode(opus_window()).value();
  // The size is 104 bytes of header plus 2 length bytes and the data for each packet: 104 + 3 *
  // 102 = 410. The two sizes below follow as 104 + 3 = 107 and 104 + 5 * 1,277 = 6,489.
  EXPECT_EQ(opus.size(), 410U);
  EXPECT_EQ(std::string(opus.begin(), opus.begin() + 4), "QXA6");
  // The frame count is 960 for each packet, so 3 packets give 2,880. It is stored as 0x40 then
  // 0x0B, and 64 + 11 * 256 = 2,880.
  EXPECT_EQ(opus[88] | opus[89] << 8, 2880);
  EXPECT_EQ(audio_window_record_decode(opus).value(), opus_window()) << "every carried field, reserved too";
  EXPECT_EQ(audio_window_record_encode(opus_window(1, 1))->size(), 107U);
  EXPECT_EQ(audio_window_record_encode(opus_window(5, 1275))->size(), 6489U);

  AudioWindowRecord pcm{kOther, 4, 9, audio(9600), std::nullopt, false};
  const auto pcm_bytes = audio_window_record_encode(pcm).value();
  // A PCM window is 32 bytes followed by a whole PCM record, 32 + 19,276, and the smallest is 32 +
  // 80 = 112.
  EXPECT_EQ(pcm_bytes.size(), 19308U);
  EXPECT_EQ(audio_window_record_decode(pcm_bytes).value(), pcm);
  pcm.audio = audio(2);
  const auto smallest = audio_window_record_encode(pcm).value();
  EXPECT_EQ(smallest.size(), 112U);

  const auto changed = [](Bytes bytes, std::size_t offset, std::uint32_t value) {
    put_u32(bytes, offset, value);
    return bytes;
  };
  Bytes trailing = opus;
  trailing.push_back(0);
  Bytes zero_length = opus;
  // The first packet's length takes the two bytes after the 104-byte header. Only those are
  // cleared, as put_u32 would also overwrite the two bytes after them.
  zero_length[104] = 0;
  zero_length[105] = 0;
  Bytes pcm_plus_one = pcm_bytes;
  pcm_plus_one.push_back(0);
  // Offsets are from the start of the window. The PCM record inside begins at 32, so its reserved
  // word at 72 is found at 104, and the inner record's own rules must hold as well.
  for (const auto& [name, bytes] : std::vector<std::pair<const char*, Bytes>>{
           {"frames 1,920 for 3 packets", changed(opus, 88, 1920)},
           {"reset 2", changed(opus, 96, 2)},
           {"a byte after the last packet", trailing},
           {"packet length 0", zero_length},
           {"6 packets", changed(opus, 100, 6)},
           {"age 200,001", changed(opus, 92, 200001)},
           {"epoch 0", changed(opus, 24, 0)},
           {"QXA5 of 111 bytes", Bytes(smallest.begin(), smallest.end() - 1)},
           {"QXA5 of 19,309 bytes", pcm_plus_one},
           {"QXA5 holding a QXA4 with reserved set", changed(smallest, 32 + 72, 1)},
           {"QXA5 epoch 0", changed(smallest, 24, 0)},
           {"another tag", changed(opus, 0, 0x37415851)},
       }) {
    EXPECT_FALSE(audio_window_record_decode(bytes).has_value()) << name;
  }
  EXPECT_TRUE(audio_window_record_decode(changed(opus, 92, 200000)).has_value());

  auto oversized = opus_window(1, 1276);
  auto none = opus_window(0);
  auto six = opus_window(6, 10);
  auto nil_stream = opus_window();
  nil_stream.stream = {};
  auto old = opus_window();
  old.audio.age = 200001;
  for (const auto& record : {oversized, none, six, nil_stream, old}) {
    EXPECT_FALSE(audio_window_record_encode(record).has_value());
  }
}

// Only the first two and last two bytes imitate a JPEG; the filler is not an image. A size below 4
// would make the two markers overlap, and below 2 the index would wrap.
Bytes jpeg(std::size_t size) {
  Bytes bytes(size, 0x11);
  bytes[0] = 0xFF;
  bytes[1] = 0xD8;
  bytes[size - 2] = 0xFF;
  bytes[size - 1] = 0xD9;
  return bytes;
}

TEST(EditorFrameRecord, BoundsAndRoundTrip) {
  // The record is 40 bytes plus the JPEG, so the 4-byte one, nothing but its two markers, gives
  // 44. The long constant needs more than 32 bits and would not read back equal if it were cut
  // short.
  const EditorFrameRecord frame{3, 2, 800, 600, 1600, 1200, 0x0102030405060708, jpeg(4)};
  const auto bytes = editor_frame_record_encode(frame).value();
  EXPECT_EQ(bytes.size(), 44U) << "the shortest record that can be read";
  EXPECT_EQ(editor_frame_record_decode(bytes).value(), frame);
  auto largest = frame;
  largest.jpeg = jpeg(262144);
  EXPECT_EQ(editor_frame_record_decode(editor_frame_record_encode(largest).value()).value(), largest);

  // Turning the closing FF D9 into FF D8 leaves the length and the header alone, so the refusal
  // shows that the reader looks at how the JPEG ends.
  auto ends_with_start = bytes;
  ends_with_start.back() = 0xD8;
  EXPECT_FALSE(editor_frame_record_decode(ends_with_start).has_value());
  for (const auto& [name, change] : std::vector<std::pair<const char*, void (*)(EditorFrameRecord&)>>{
           {"editor width 1,601", [](EditorFrameRecord& f) { f.editor_width = 1601; }},
           {"editor narrower than the image", [](EditorFrameRecord& f) { f.editor_width = 799; }},
           {"sequence 0", [](EditorFrameRecord& f) { f.sequence = 0; }},
           {"height 1,201", [](EditorFrameRecord& f) { f.height = 1201; }},
           {"1 byte of JPEG", [](EditorFrameRecord& f) { f.jpeg = {0xFF}; }},
           {"262,145 bytes of JPEG", [](EditorFrameRecord& f) { f.jpeg = jpeg(262145); }},
       }) {
    auto changed = frame;
    change(changed);
    EXPECT_FALSE(editor_frame_record_encode(changed).has_value()) << name;
  }
}

// The smallest PNG header a tile check looks at: signature, IHDR of the tile's size, 8-bit RGBA.
Bytes png(std::uint32_t width, std::uint32_t height, std::uint8_t colour_type = 6) {
  Bytes bytes = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  for (std::uint32_t value : {width, height}) {
    // PNG stores its sizes high byte first, the opposite of put_u32. The IHDR checksum is left at
    // zero and such tiles are still accepted, so the tile check does not verify it.
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<std::uint8_t>(value >> shift));
  }
  for (std::uint8_t field : {std::uint8_t{8}, colour_type, std::uint8_t{0}, std::uint8_t{0}, std::uint8_t{0}}) bytes.push_back(field);
  bytes.resize(45, 0);  // a CRC and the rest of a small file
  return bytes;
}

FrameDelta full_frame(std::uint32_t width, std::uint32_t height) {
  FrameDelta delta;
  delta.sequence = 131;
  delta.geometry = 1;
  delta.width = width;
  delta.height = height;
  delta.source_width = width;
  delta.source_height = height;
  // Tiles lie on a grid of 128, row by row, and are cut off at the right and bottom edges. For
  // 1600 by 1200 that is 13 columns, the last 64 wide, and 10 rows, the last 48 high, hence 130
  // tiles.
  for (std::uint32_t y = 0; y < height; y += 128) {
    for (std::uint32_t x = 0; x < width; x += 128) {
      const std::uint32_t w = std::min(width - x, 128U);
      const std::uint32_t h = std::min(height - y, 128U);
      delta.tiles.push_back(FrameTile{png(w, h), x, y, w, h});
    }
  }
  return delta;
}

TEST(FrameDelta, ValidityAndRecordBounds) {
  const auto full = full_frame(1600, 1200);
  ASSERT_EQ(full.tiles.size(), 130U);
  EXPECT_TRUE(frame_delta_is_valid(full));
  const auto bytes = encode_frame_delta(full).value();
  EXPECT_EQ(decode_frame_delta(bytes).value(), full);

  auto partial = full;
  partial.base = 5;
  partial.tiles.resize(3);
  EXPECT_TRUE(frame_delta_is_valid(partial)) << "a delta on a base holds only its tiles";
  // No tiles at all is valid on a base, whereas a full frame must cover the whole picture.
  auto empty = partial;
  empty.tiles.clear();
  EXPECT_TRUE(frame_delta_is_valid(empty));

  const auto with = [&](auto change) {
    auto delta = full;
    change(delta);
    return delta;
  };
  // Cases about tile placement set a base first. Without one they would be refused as incomplete
  // full frames, and the rule under test would not be reached.
  for (const auto& [name, delta] : std::vector<std::pair<const char*, FrameDelta>>{
           {"base equal to the sequence", with([](FrameDelta& d) { d.base = d.sequence; })},
           {"two tiles at one place", with([](FrameDelta& d) { d.base = 1; d.tiles[1] = d.tiles[0]; })},
           {"a tile at x = 64", with([](FrameDelta& d) { d.base = 1; d.tiles.resize(1); d.tiles[0].x = 64; })},
           {"a grayscale tile", with([](FrameDelta& d) { d.tiles[0].png = png(128, 128, 0); })},
           {"a PNG of another size", with([](FrameDelta& d) { d.tiles[0].png = png(64, 128); })},
           {"a full frame missing a tile", with([](FrameDelta& d) { d.tiles.pop_back(); })},
           {"an empty full frame", with([](FrameDelta& d) { d.tiles.clear(); })},
           {"geometry 0", with([](FrameDelta& d) { d.geometry = 0; })},
           {"source narrower", with([](FrameDelta& d) { d.source_width = 1599; })},
           {"more than 256 KiB of tiles", with([](FrameDelta& d) { d.tiles[0].png.resize(262144 - 20 * 130 - 45 * 129 + 1); })},
       }) {
    EXPECT_FALSE(frame_delta_is_valid(delta)) << name;
    EXPECT_FALSE(encode_frame_delta(delta).has_value()) << name;
  }
  // The budget counts 20 bytes for each tile besides its PNG, but not the 64-byte record header.
  // With 130 tiles, 129 of them holding 45 bytes, the first may hold 262,144 - 2,600 - 5,805 =
  // 253,739 bytes; the refused case above has one more.
  EXPECT_TRUE(frame_delta_is_valid(with([](FrameDelta& d) { d.tiles[0].png.resize(262144 - 20 * 130 - 45 * 129); })))
      << "exactly 256 KiB";

  const auto header_only = encode_frame_delta(empty).value();
  EXPECT_EQ(header_only.size(), 64U);
  Bytes short_header(header_only.begin(), header_only.end() - 1);
  Bytes version_two = header_only;
  put_u32(version_two, 4, 2);
  Bytes many_tiles = bytes;
  put_u32(many_tiles, 44, 131);
  Bytes trailing = bytes;
  trailing.push_back(0);
  // One byte over the largest record, 64 + 262,144 = 262,208. The start is copied from a good
  // record so that its header is acceptable.
  Bytes oversized(262209, 0);
  std::copy(bytes.begin(), bytes.end(), oversized.begin());
  for (const auto& [name, record] : std::vector<std::pair<const char*, Bytes>>{
           {"63 bytes", short_header}, {"262,209 bytes", oversized}, {"version 2", version_two},
           {"131 tiles", many_tiles},  {"a trailing byte", trailing},
       }) {
    EXPECT_FALSE(decode_frame_delta(record).has_value()) << name;
  }
}

TEST(MediaMessages, FramingAndDispatch) {
  namespace gr = guest_reply;
  const GuestReply update = gr::Update{full_frame(1600, 1200)};
  auto message = publisher_reply_encode(kRequest, kOther, update).value();
  EXPECT_EQ(message.kind, MessageKind::binary);
  // The message is the first id in 16 bytes, the second in the next 16, then the record, whose tag
  // is therefore at 32.
  EXPECT_EQ(message.payload.substr(0, 16), std::string(kRequest.bytes().begin(), kRequest.bytes().end()));
  EXPECT_EQ(message.payload.substr(32, 4), "QXD4");
  const auto back = publisher_message_decode(MessageKind::binary, message.payload).value();
  EXPECT_EQ(back, (FromPublisher{from_publisher::Reply{kRequest, kOther, update}}));

  // A reply at the largest size: a QXD4 record of 262,208 bytes.
  auto largest = full_frame(128, 128);
  // A single tile can use the whole budget: 20 + 262,124 = 262,144. The header and the two ids
  // bring the message to 262,240 bytes.
  largest.tiles[0].png.resize(262144 - 20);
  message = publisher_reply_encode(kRequest, kOther, gr::Update{largest}).value();
  EXPECT_EQ(message.payload.size(), 262240U);
  EXPECT_TRUE(publisher_message_decode(MessageKind::binary, message.payload).has_value());

  const GuestReply pcm = gr::Audio{audio(9600)};
  message = publisher_reply_encode(kRequest, {}, pcm).value();
  EXPECT_EQ(message.payload.size(), 32U + 19276U);
  // Cutting off the 32 bytes of ids leaves exactly what the guest's reader takes, so the record
  // needs no second encoding for the guest.
  EXPECT_EQ(guest_reply_message_decode(MessageKind::binary, message.payload.substr(32)).value(), pcm);
  const GuestReply window = gr::AudioWindow{opus_window()};
  EXPECT_EQ(guest_reply_message_decode(MessageKind::binary, publisher_reply_encode(kRequest, {}, window)->payload.substr(32)).value(),
            window);
  const GuestReply frame = gr::Frame{EditorFrameRecord{3, 2, 800, 600, 1600, 1200, 1, jpeg(64)}};
  EXPECT_EQ(guest_reply_message_decode(MessageKind::binary, publisher_reply_encode(kRequest, {}, frame)->payload.substr(32)).value(),
            frame);

  // JSON replies go as text; a 75-byte binary reply and an unknown tag are refused.
  message = publisher_reply_encode(kRequest, kOther, gr::Ok{}).value();
  EXPECT_EQ(message.kind, MessageKind::text);
  EXPECT_TRUE(publisher_message_decode(MessageKind::text, message.payload).has_value());
  // The shortest record is 44 bytes, so with the ids no binary reply can be under 76.
  const std::string seventy_five(75, 'Q');
  EXPECT_FALSE(publisher_message_decode(MessageKind::binary, seventy_five).has_value());
  std::string unknown = std::string(32, '\0') + "QXZ9" + std::string(60, '\0');
  EXPECT_FALSE(publisher_message_decode(MessageKind::binary, unknown).has_value());
  EXPECT_FALSE(guest_reply_message_decode(MessageKind::binary, "QXA").has_value());
  EXPECT_FALSE(publisher_message_decode(MessageKind::text, R"({"type":"ping"})").has_value());
  // The message is 13 bytes, so the padding makes 32,769. The next line accepts a trailing space,
  // which shows that the length is what is refused here.
  EXPECT_FALSE(guest_reply_message_decode(MessageKind::text, R"({"type":"ok"})" + std::string(32769 - 13, ' ')).has_value());
  EXPECT_TRUE(guest_reply_message_decode(MessageKind::text, R"({"type":"ok"} )").has_value());
  EXPECT_FALSE(publisher_reply_encode(kRequest, {}, gr::Audio{audio(3)}).has_value()) << "a record that cannot be written";
  // The uplink reads its queued binary replies back too.
  EXPECT_TRUE(media_uplink_read_back(MessageKind::binary, publisher_reply_encode(kRequest, {}, window)->payload).has_value());
}

TEST(EditorIdentity, Validity) {
  // Each copy below breaks one rule: the process id may not be 0, a nil instance is refused, and
  // the label may have 512 bytes but not 513, and no control character such as U+0085.
  const EditorIdentity valid{"Synth", kRequest, kOther, kRequest, 42, false};
  EXPECT_TRUE(editor_identity_is_valid(valid));
  auto no_process = valid;
  no_process.process_id = 0;
  auto long_label = valid;
  long_label.label = std::string(513, 'l');
  auto longest = valid;
  longest.label = std::string(512, 'l');
  auto control = valid;
  control.label = "Syn\u0085th";
  auto nil = valid;
  nil.instance = {};
  EXPECT_FALSE(editor_identity_is_valid(no_process));
  EXPECT_FALSE(editor_identity_is_valid(long_label));
  EXPECT_TRUE(editor_identity_is_valid(longest));
  EXPECT_FALSE(editor_identity_is_valid(control));
  EXPECT_FALSE(editor_identity_is_valid(nil));
}

}  // namespace
}  // namespace brindlex::remote_relay
