/*
 * Checks how an editor image becomes numbered PNG tiles and how a guest catches up with them.
 * EditorFrameEncoder keeps its state between calls: it re-encodes tiles that changed, gives them
 * new versions and starts again with a key frame when the geometry changes or the numbers run out.
 * select_frame_delta then picks what to send from the sequence a guest holds, and the tests play
 * the guest by decoding those tiles onto a canvas. Image times are offsets from a fixed kStart, so
 * no test waits on a real clock.
 */
#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <random>
#include <vector>

#include "brindlex/remote_relay/editor_frame_encoder.hpp"

namespace brindlex::remote_relay {
namespace {

using namespace std::chrono_literals;
const MediaClock::time_point kStart{std::chrono::seconds(1000)};

// A smooth picture that compresses like an editor's.
EditorImage picture(std::uint32_t width, std::uint32_t height, std::uint32_t geometry = 1,
                    MediaClock::time_point received = kStart) {
  EditorImage image{{}, received, 0, width, height, geometry, 0, 0};
  // The cast comes first so that the product is computed in size_t. Pixels are four bytes each, in
  // rows without padding.
  image.pixels.resize(static_cast<std::size_t>(width) * height * 4);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      auto* pixel = &image.pixels[(static_cast<std::size_t>(y) * width + x) * 4];
      // The divisors make flat runs and keep the largest image in byte range: at x 1599 and y 1199
      // the three values are 228, 239 and 254, so none wraps.
      pixel[0] = static_cast<std::uint8_t>(x / 7);
      pixel[1] = static_cast<std::uint8_t>(y / 5);
      pixel[2] = static_cast<std::uint8_t>((x + y) / 11);
      // Opaque everywhere, so no picture pixel can equal the all-zero pixels of a blank tile.
      pixel[3] = 255;
    }
  }
  return image;
}

// Noise: each tile's PNG is about as large as its pixels.
EditorImage noise(std::uint32_t width, std::uint32_t height, unsigned seed = 1) {
  auto image = picture(width, height);
  // std::mt19937 gives the same numbers for the same seed, so a second call with equal arguments
  // returns an equal image. StopsAtTheBound compares against such a second copy.
  std::mt19937 random(seed);
  for (auto& byte : image.pixels) byte = static_cast<std::uint8_t>(random());
  return image;
}

std::vector<std::uint8_t> decode_png(const std::vector<std::uint8_t>& png, std::uint32_t& width, std::uint32_t& height) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return {};
  // Set between the two calls because libpng converts to this format while finishing the read. The
  // buffer size below depends on it as well.
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
  // Any failure returns no pixels and leaves width and height as the caller set them. apply()
  // starts them at 0, so its size checks then fail.
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return {};
  width = image.width;
  height = image.height;
  return pixels;
}

// What a guest holds after applying a delta: tiles drawn over the canvas (a full frame starts anew).
void apply(std::vector<std::uint8_t>& canvas, std::uint32_t canvas_width, const FrameDelta& delta) {
  // Base 0 marks a full frame. Clearing first means that pixels left over from an earlier picture
  // cannot hide a missing tile.
  if (delta.base == 0) std::fill(canvas.begin(), canvas.end(), 0);
  for (const auto& tile : delta.tiles) {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    const auto pixels = decode_png(tile.png, width, height);
    // A failed ASSERT leaves only this helper, not the calling test, but it does so before the
    // copy below would use a wrong size.
    ASSERT_EQ(width, tile.width);
    ASSERT_EQ(height, tile.height);
    for (std::uint32_t row = 0; row < height; ++row) {
      // The target offset is row, then column, then four bytes a pixel: tile (128, 0) on an
      // 800-wide canvas starts its second row at (1 * 800 + 128) * 4 = 3,712.
      std::copy_n(pixels.begin() + static_cast<std::ptrdiff_t>(row * width * 4), width * 4,
                  canvas.begin() + static_cast<std::ptrdiff_t>(((tile.y + row) * canvas_width + tile.x) * 4));
    }
  }
}

TEST(EditorFrameEncoder, TilingOfTheLargestImage) {
  EditorFrameEncoder encoder;
  const auto frame = encoder.encode(picture(1600, 1200), 1600).value();
  // Tiles are 128 pixels square: 1600 / 128 rounds up to 13 columns and 1200 / 128 to 10 rows, so
  // 130 tiles. The blank layout takes number 1 and the tiles 2 to 131.
  ASSERT_EQ(frame.tiles.size(), 130U);
  EXPECT_EQ(frame.blank_tiles.size(), 130U);
  EXPECT_EQ(frame.base, 1U);
  EXPECT_EQ(frame.sequence, 131U);
  for (std::size_t index = 0; index < frame.tiles.size(); ++index) EXPECT_EQ(frame.tiles[index].version, index + 2);
  // Edge tiles are cut to the image and not padded: 1600 - 1536 = 64 wide and 1200 - 1152 = 48
  // high.
  const auto& last = *frame.tiles.back().tile;
  EXPECT_EQ(last.x, 1536U);
  EXPECT_EQ(last.y, 1152U);
  EXPECT_EQ(last.width, 64U);
  EXPECT_EQ(last.height, 48U);
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  EXPECT_EQ(decode_png(frame.blank_tiles.back()->png, width, height), std::vector<std::uint8_t>(64 * 48 * 4, 0));

  // One changed pixel re-encodes one tile, to counter + 2; the base stays.
  auto changed = picture(1600, 1200, 1, kStart + 10ms);
  // Column 300 / 128 = 2 and row 700 / 128 = 5 give index 5 * 13 + 2 = 67. The XOR guarantees a
  // different byte whatever the picture holds there.
  changed.pixels[(700 * 1600 + 300) * 4] ^= 0xFF;  // tile (2, 5), index 67
  const auto delta_frame = encoder.encode(changed, 1600).value();
  EXPECT_EQ(delta_frame.sequence, 133U);
  EXPECT_EQ(delta_frame.base, 1U);
  for (std::size_t index = 0; index < 130; ++index) {
    EXPECT_EQ(delta_frame.tiles[index].version, index == 67 ? 133U : index + 2) << index;
    EXPECT_EQ(delta_frame.tiles[index].tile == frame.tiles[index].tile, index != 67) << "unchanged tiles are shared";
  }
  EXPECT_EQ(delta_frame.blank_tiles, frame.blank_tiles);

  const auto one = EditorFrameEncoder().encode(picture(1, 1), 1600).value();
  ASSERT_EQ(one.tiles.size(), 1U);
  EXPECT_EQ(one.tiles[0].tile->width, 1U);
  EXPECT_EQ(one.tiles[0].tile->height, 1U);
}

TEST(EditorFrameEncoder, RefusalsUnchangedImagesAndGeometry) {
  EditorFrameEncoder encoder;
  auto short_pixels = picture(10, 10);
  short_pixels.pixels.pop_back();
  // One reason for each refusal: width over 1600, height over 1200, geometry 0, a pixel buffer one
  // byte short, and a target width of 0.
  EXPECT_FALSE(encoder.encode(picture(1601, 10), 1600).has_value());
  EXPECT_FALSE(encoder.encode(picture(10, 1201), 1600).has_value());
  EXPECT_FALSE(encoder.encode(picture(10, 10, 0), 1600).has_value());
  EXPECT_FALSE(encoder.encode(short_pixels, 1600).has_value());
  EXPECT_FALSE(encoder.encode(picture(10, 10), 0).has_value());

  const auto first = encoder.encode(picture(300, 200), 1600).value();
  EXPECT_EQ(first.sequence, 7U) << "six tiles after the refusals, which numbered nothing";
  // An unchanged image 499 ms later keeps its sequence and its tiles. Only the capture time moves,
  // so a guest that is up to date has nothing to fetch.
  const auto soon = encoder.encode(picture(300, 200, 1, kStart + 499ms), 1600).value();
  EXPECT_EQ(soon.sequence, first.sequence);
  EXPECT_EQ(soon.capture_time, kStart + 499ms);
  EXPECT_EQ(soon.tiles[0].tile, first.tiles[0].tile);
  const auto later = encoder.encode(picture(300, 200, 1, kStart + 999ms), 1600).value();
  EXPECT_EQ(later.sequence, first.sequence + 1) << "500 ms after the last encoding only the sequence moves";
  EXPECT_EQ(later.tiles[3].version, first.tiles[3].version);

  // Size and pixels are the same as before, but the new geometry number alone forces new blank and
  // picture tiles. The base moves past every sequence given out so far, so guests that hold one of
  // those need a full frame.
  const auto regeometry = encoder.encode(picture(300, 200, 2, kStart + 1s), 1600).value();
  EXPECT_EQ(regeometry.base, later.sequence + 1) << "a key frame";
  EXPECT_NE(regeometry.blank_tiles[0], first.blank_tiles[0]);
  EXPECT_NE(regeometry.tiles[0].tile, first.tiles[0].tile);

  // An image wider than the requested width is scaled with its proportions kept, 400 x 200 to 200
  // x 100, and source_width still tells the original width.
  const auto narrow = EditorFrameEncoder().encode(picture(400, 200), 200).value();
  EXPECT_EQ(narrow.width, 200U);
  EXPECT_EQ(narrow.height, 100U);
  EXPECT_EQ(narrow.source_width, 400U);
}

TEST(EditorFrameEncoder, NumberingStartsAgainBeforeItRunsOut) {
  // Starts ten below the largest 32-bit number. The first frame uses seven numbers, one for the
  // base and six for its tiles, which leaves three.
  auto encoder = EditorFrameEncoder::starting_at(4294967295U - 10);
  const auto frame = encoder.encode(picture(300, 200), 1600).value();  // six tiles fit
  EXPECT_EQ(frame.sequence, 4294967295U - 10 + 7);
  auto changed = picture(300, 200, 1, kStart + 10ms);
  // Flips a bit in the first byte of every pixel, so all six tiles change and need more than the
  // three numbers left.
  for (std::size_t index = 0; index < changed.pixels.size(); index += 4) changed.pixels[index] ^= 0x10;
  const auto restarted = encoder.encode(changed, 1600).value();
  EXPECT_EQ(restarted.base, 1U) << "a key frame with fresh numbers";
  EXPECT_EQ(restarted.sequence, 7U);
  // A guest of the old numbering is outside the new range and gets a full frame.
  EXPECT_EQ(select_frame_delta(restarted, frame.sequence, kStart)->base, 0U);
}

TEST(FrameDeltaSelection, StepsReproduceTheSource) {
  EditorFrameEncoder encoder;
  auto image = picture(800, 600);
  // Noise in the lower half: more than 256 KiB of tiles in all.
  std::mt19937 random(3);
  // Half the bytes are the rows from 300 down. Noise hardly compresses, so these 960,000 bytes
  // cannot go out in one delta.
  for (std::size_t index = image.pixels.size() / 2; index < image.pixels.size(); ++index) {
    image.pixels[index] = static_cast<std::uint8_t>(random());
  }
  const auto frame = encoder.encode(image, 1600).value();

  // A guest that holds 0 has nothing yet. Since the picture is too large to send whole, it first
  // gets blank tiles that fix the layout and raise its sequence to the base.
  const auto first = select_frame_delta(frame, 0, kStart + 5ms).value();
  EXPECT_EQ(first.base, 0U);
  EXPECT_EQ(first.sequence, frame.base) << "the blank layout first";
  EXPECT_EQ(first.tiles.size(), frame.tiles.size());
  // The age counts microseconds from the capture time, so 5 ms gives 5,000.
  EXPECT_EQ(first.age, 5000U);
  EXPECT_TRUE(frame_delta_is_valid(first));

  // Filled with 0x77 so that the check for zeros below proves the canvas was cleared and covered.
  std::vector<std::uint8_t> canvas(800 * 600 * 4, 0x77);
  apply(canvas, 800, first);
  EXPECT_EQ(canvas, std::vector<std::uint8_t>(800 * 600 * 4, 0));
  std::uint32_t held = first.sequence;
  int steps = 0;
  std::uint32_t last_version = 0;
  // Each round asks again with the sequence just received, as a guest would. The loop ends when
  // the guest holds the frame's own sequence and nothing is left to select.
  while (auto delta = select_frame_delta(frame, held, kStart)) {
    ASSERT_TRUE(frame_delta_is_valid(*delta));
    // Goes through the encoded record and back, so the pixels compared at the end have also passed
    // the wire form.
    const auto record = encode_frame_delta(*delta).value();
    EXPECT_LE(record.size(), 64U + kMaxFrameDeltaTileBytes);
    const auto read = decode_frame_delta(record).value();
    apply(canvas, 800, read);
    held = read.sequence;
    ++steps;
    // Stops a selection that makes no progress from looping for ever.
    ASSERT_LT(steps, 100);
    EXPECT_GT(held, last_version) << "oldest first, each step further";
    last_version = held;
  }
  EXPECT_GT(steps, 2);
  EXPECT_EQ(held, frame.sequence);
  EXPECT_EQ(canvas, image.pixels) << "composed, the deltas are the source, pixel-exact";

  // A guest that holds the frame gets nothing; one outside the range gets a full frame.
  EXPECT_FALSE(select_frame_delta(frame, frame.sequence, kStart).has_value());
  EXPECT_EQ(select_frame_delta(frame, frame.sequence + 1, kStart)->base, 0U);

  // A small frame goes whole at once.
  const auto small = EditorFrameEncoder().encode(picture(300, 200), 1600).value();
  // Six well-compressed tiles fit into one delta, so the blank step is skipped and the guest
  // reaches the frame's sequence at once.
  const auto whole = select_frame_delta(small, 0, kStart).value();
  EXPECT_EQ(whole.sequence, small.sequence);
  EXPECT_EQ(whole.tiles.size(), 6U);
  std::vector<std::uint8_t> small_canvas(300 * 200 * 4);
  apply(small_canvas, 300, whole);
  EXPECT_EQ(small_canvas, picture(300, 200).pixels);
}

TEST(PngEncoder, StopsAtTheBound) {
  // Noise keeps the PNG about as large as its pixels, so the image size decides: 300 x 300 is
  // 360,000 bytes and is refused, 200 x 200 is 160,000 and fits.
  const auto big = noise(300, 300);
  const auto refused = png_encode_rgba(big.pixels, 300, 300);
  // ASSERT, because error() on the next line may only be read when the call was refused.
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "compressed frame exceeds bound");
  const auto fits = png_encode_rgba(noise(200, 200).pixels, 200, 200).value();
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  EXPECT_EQ(decode_png(fits, width, height), noise(200, 200).pixels);
}

}  // namespace
}  // namespace brindlex::remote_relay
