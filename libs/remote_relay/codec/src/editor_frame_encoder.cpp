/*
 * Turns editor images into tiled PNG frames and picks, for one guest, the tiles that guest still
 * lacks. encode_image checks and scales the image, compares it with the previous one, and either
 * hands back the last frame or lets encode_fresh encode the cells that changed. Tiles and frames
 * draw their numbers from one rising counter, and that shared numbering is what lets
 * select_frame_delta work from a single acknowledged number. The encoder keeps the last frame, its
 * pixels and the counter together, so images must be passed in one at a time and in order.
 */
#include "brindlex/remote_relay/editor_frame_encoder.hpp"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <limits>
#include <map>
#include <utility>

namespace brindlex::remote_relay {

namespace {

// The highest version number; saturated_microseconds also uses it as its cap, since both values
// are 32 bits wide.
constexpr std::uint32_t kLastVersion = std::numeric_limits<std::uint32_t>::max();
// A PNG of this size plus the 20 bytes of kTileRecordOverhead comes to 262144 bytes.
constexpr std::size_t kMaxTilePngBytes = 262124;
// Bounds the sum over a whole frame, with kTileRecordOverhead counted once for each tile.
constexpr std::size_t kMaxFrameTileBytes = 8388608;
constexpr std::size_t kTileRecordOverhead = 20;
constexpr auto kRefreshInterval = std::chrono::milliseconds(500);

// The PNG grows in a buffer that refuses to pass the bound; libpng's own error path (a long jump
// back into png_encode_rgba) ends the write.
struct BoundedOutput {
  std::vector<std::uint8_t> bytes;
  bool exceeded = false;
};

// The size is tested before the bytes are added, so the buffer never grows past kMaxPngBytes; a
// PNG of exactly that size still passes. png_error does not return, so the insert below is not
// reached once the bound would be broken.
void write_bounded(png_structp png, png_bytep data, png_size_t length) {
  auto* output = static_cast<BoundedOutput*>(png_get_io_ptr(png));
  if (output->bytes.size() + length > kMaxPngBytes) {
    output->exceeded = true;
    png_error(png, "bound");
  }
  output->bytes.insert(output->bytes.end(), data, data + length);
}

void flush_nothing(png_structp) {}
void quiet_warning(png_structp, png_const_charp) {}
// Nothing is printed: the failure is the caller's to report.
[[noreturn]] void quiet_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }

// Plain C state only between setjmp and the jump: nothing with a destructor lives in this frame.
bool write_png(BoundedOutput& output, const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height,
               PngSpeed speed) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, quiet_error, quiet_warning);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  // Both pointers are set before setjmp and not changed after it, so their values still hold when
  // quiet_error jumps back here. The same branch frees the write struct when the info struct could
  // not be made.
  if (info == nullptr || setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, &output, write_bounded, flush_nothing);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  // The fastest setting skips the filter choice for each row and uses the lowest effort in zlib.
  // encode_fresh uses it for blank tiles, whose bytes are all zero, and the standard setting for
  // real pixels.
  if (speed == PngSpeed::fastest) {
    png_set_compression_level(png, Z_BEST_SPEED);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
  } else {
    png_set_compression_level(png, Z_DEFAULT_COMPRESSION);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  }
  png_write_info(png, info);
  for (std::uint32_t row = 0; row < height; ++row) {
    // The offset is widened to size_t before it is multiplied, so it does not wrap at 32 bits.
    png_write_row(png, pixels + static_cast<std::size_t>(row) * width * 4);
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

// Clamps instead of wrapping: a negative time, as when the capture time lies after now, gives 0,
// and anything above 4294967295 microseconds, about 71 minutes, gives that maximum.
std::uint32_t saturated_microseconds(MediaClock::duration elapsed) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
  if (micros <= 0) return 0;
  return static_cast<std::uint32_t>(std::min<long long>(micros, kLastVersion));
}

// A linear (triangle) filter, for a frame narrower than the image.
std::vector<std::uint8_t> resized(const EditorImage& image, std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(width) * height * 4);
  const double scale_x = static_cast<double>(image.width) / width;
  const double scale_y = static_cast<double>(image.height) / height;
  for (std::uint32_t y = 0; y < height; ++y) {
    // Pixel centres are mapped, not corners, hence the two halves. From 4 rows to 2 the scale is
    // 2, so row 0 reads at 0.5 and row 1 at 2.5, each an even mix of two source rows. The clamp
    // keeps the position inside the image at both edges.
    const double source_y = std::clamp((y + 0.5) * scale_y - 0.5, 0.0, image.height - 1.0);
    const auto y0 = static_cast<std::uint32_t>(source_y);
    // On the last source row there is no next one, so the row is blended with itself.
    const std::uint32_t y1 = std::min(y0 + 1, image.height - 1);
    const double fy = source_y - y0;
    for (std::uint32_t x = 0; x < width; ++x) {
      const double source_x = std::clamp((x + 0.5) * scale_x - 0.5, 0.0, image.width - 1.0);
      const auto x0 = static_cast<std::uint32_t>(source_x);
      const std::uint32_t x1 = std::min(x0 + 1, image.width - 1);
      const double fx = source_x - x0;
      for (int channel = 0; channel < 4; ++channel) {
        const auto at = [&](std::uint32_t px, std::uint32_t py) {
          return static_cast<double>(image.pixels[(static_cast<std::size_t>(py) * image.width + px) * 4 + channel]);
        };
        // Blends along x in both rows, then along y. The weights sum to 1, so the result stays
        // within 0 to 255 and fits the byte after rounding.
        const double value = (at(x0, y0) * (1 - fx) + at(x1, y0) * fx) * (1 - fy) + (at(x0, y1) * (1 - fx) + at(x1, y1) * fx) * fy;
        out[(static_cast<std::size_t>(y) * width + x) * 4 + channel] = static_cast<std::uint8_t>(std::lround(value));
      }
    }
  }
  return out;
}

// A rectangle of the frame in pixels, measured from the top left.
struct Cell {
  std::uint32_t x;
  std::uint32_t y;
  std::uint32_t width;
  std::uint32_t height;
};

// Cuts the frame into cells, row by row from the top left. Edge cells take what is left: with a
// tile size of 256, a width of 600 would give 256, 256 and 88. The same frame size always gives
// the same order, and encode_fresh relies on this when it matches a cell to the last frame's tile
// by index.
std::vector<Cell> grid(std::uint32_t width, std::uint32_t height) {
  std::vector<Cell> cells;
  for (std::uint32_t y = 0; y < height; y += kEditorTileSize) {
    for (std::uint32_t x = 0; x < width; x += kEditorTileSize) {
      cells.push_back({x, y, std::min(width - x, kEditorTileSize), std::min(height - y, kEditorTileSize)});
    }
  }
  return cells;
}

// Both buffers must hold frames of the same size, since one offset serves both. encode_image
// ensures this by asking for a key frame, which skips this test, whenever the size differs.
bool cell_unchanged(const std::vector<std::uint8_t>& now, const std::vector<std::uint8_t>& before, std::uint32_t width,
                    const Cell& cell) {
  for (std::uint32_t row = cell.y; row < cell.y + cell.height; ++row) {
    const std::size_t offset = (static_cast<std::size_t>(row) * width + cell.x) * 4;
    if (std::memcmp(now.data() + offset, before.data() + offset, static_cast<std::size_t>(cell.width) * 4) != 0) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Refuses an empty image or a pixel count that does not match the size, so write_png can walk the
// rows without checks of its own. The output buffer lives in this frame rather than in
// write_png's, so libpng's jump does not skip its destructor.
base::Result<std::vector<std::uint8_t>, PngEncodeError> png_encode_rgba(std::span<const std::uint8_t> pixels,
                                                                        std::uint32_t width, std::uint32_t height,
                                                                        PngSpeed speed) {
  if (width == 0 || height == 0 || pixels.size() != static_cast<std::size_t>(width) * height * 4) {
    return std::unexpected(PngEncodeError{});
  }
  BoundedOutput output;
  // Only a first guess at the size, half the raw pixels plus 1024 bytes: a 64 by 64 tile has 16384
  // raw bytes and reserves 9216.
  output.bytes.reserve(std::min<std::size_t>(kMaxPngBytes, pixels.size() / 2 + 1024));
  if (!write_png(output, pixels.data(), width, height, speed)) return std::unexpected(PngEncodeError{});
  return std::move(output.bytes);
}

EditorFrameEncoder EditorFrameEncoder::starting_at(std::uint32_t counter) {
  EditorFrameEncoder encoder;
  encoder.counter_ = counter;
  return encoder;
}

// Returns nothing for an image outside the limits, with geometry 0 or with a wrong pixel count. If
// own_pixels is given it must hold the same pixels as the image: when no scaling is needed, a
// fresh frame moves them out to become the next comparison base, which saves a copy.
std::optional<EditorFrame> EditorFrameEncoder::encode_image(const EditorImage& image, std::uint32_t max_width,
                                                            std::vector<std::uint8_t>* own_pixels) {
  if (image.width < 1 || image.width > kMaxEditorWidth || image.height < 1 || image.height > kMaxEditorHeight ||
      max_width < 1 || max_width > kMaxEditorWidth || image.geometry == 0 ||
      image.pixels.size() != static_cast<std::size_t>(image.width) * image.height * 4) {
    return std::nullopt;
  }
  const auto started = clock_->now();
  const std::uint32_t frame_width = std::min(image.width, max_width);
  // Keeps the aspect ratio, rounding down: 1000 by 500 at a width of 300 gives a height of 150.
  // The product is taken in 64 bits, and a very flat image still gets one row.
  const std::uint32_t frame_height =
      std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::uint64_t{image.height} * frame_width / image.width));
  std::vector<std::uint8_t> scaled;
  if (frame_width < image.width) scaled = resized(image, frame_width, frame_height);
  // scaled is empty exactly when the image already fits, because a resized frame has at least one
  // pixel. The previous pixels are therefore kept at frame size, not at source size.
  const std::vector<std::uint8_t>& pixels = scaled.empty() ? image.pixels : scaled;
  std::vector<std::uint8_t>* spare = scaled.empty() ? own_pixels : &scaled;

  bool key = true;
  if (last_frame_ && last_frame_->geometry == image.geometry && last_frame_->width == frame_width &&
      last_frame_->height == frame_height) {
    // A change in reserved alone goes on to encode_fresh without a key frame: no tile is encoded
    // again, but the frame gets a new sequence.
    if (pixels == previous_pixels_ && image.reserved == last_frame_->reserved) {
      last_frame_->capture_time = image.received;
      // While the picture stands still, the sequence moves at most once in this interval. A guest
      // that holds the old sequence then gets a delta without tiles, which still brings it a
      // current age.
      if (!last_refresh_ || image.received - *last_refresh_ >= kRefreshInterval) {
        if (counter_ == kLastVersion) {
          // Numbering starts again with a key frame; a guest's old acknowledgement then lies outside
          // the new frame's range and gets a full frame.
          counter_ = 0;
          return encode_fresh(pixels, spare, image, frame_width, frame_height, started, true);
        }
        ++counter_;
        last_frame_->sequence = counter_;
        last_refresh_ = image.received;
      }
      return last_frame_;
    }
    key = false;
  }
  // Every version this frame may hand out must exist: otherwise numbering starts again (as above).
  const std::size_t cells = grid(frame_width, frame_height).size();
  // A frame uses up to one number for itself and one for each cell. With 4 cells, a counter of
  // 4294967290 can still go on, while 4294967291 starts again.
  if (counter_ > kLastVersion - (cells + 1)) {
    counter_ = 0;
    key = true;
  }
  return encode_fresh(pixels, spare, image, frame_width, frame_height, started, key);
}

// Numbers the frame and its tiles from the counter. With the counter at 10, a key frame of 4 cells
// has base 11, tiles 12 to 15 and sequence 15; if one cell then changes, that tile gets 17, the
// sequence becomes 17 and the base stays 11. Number 11 belongs to the blank picture. The members
// are written only after the encoding has succeeded, so a failure here leaves the last frame and
// its pixels matched.
std::optional<EditorFrame> EditorFrameEncoder::encode_fresh(const std::vector<std::uint8_t>& pixels,
                                                            std::vector<std::uint8_t>* spare, const EditorImage& image,
                                                            std::uint32_t frame_width, std::uint32_t frame_height,
                                                            MediaClock::time_point started, bool key) {
  const auto cells = grid(frame_width, frame_height);
  EditorFrame frame;
  frame.reserved = image.reserved;
  frame.geometry = image.geometry;
  frame.width = frame_width;
  frame.height = frame_height;
  frame.source_width = image.width;
  frame.source_height = image.height;
  frame.reserved_values[0] = image.extra_a;
  frame.reserved_values[1] = image.extra_b;
  frame.capture_time = image.received;
  frame.base = key ? counter_ + 1 : last_frame_->base;
  frame.tiles.reserve(cells.size());

  // Starts one past the counter even if no cell turns out to have changed, so the sequence always
  // differs from that of the frame before.
  std::uint32_t running = counter_ + 1;
  std::size_t total = 0;
  std::vector<std::uint8_t> cell_pixels;
  for (std::size_t index = 0; index < cells.size(); ++index) {
    const Cell& cell = cells[index];
    if (!key && cell_unchanged(pixels, previous_pixels_, frame_width, cell)) {
      // The old version goes with the tile, so a guest that already acknowledged it is not sent it
      // again.
      frame.tiles.push_back(last_frame_->tiles[index]);
    } else {
      ++running;
      cell_pixels.resize(static_cast<std::size_t>(cell.width) * cell.height * 4);
      for (std::uint32_t row = 0; row < cell.height; ++row) {
        // Copies the cell row by row into a tight buffer, because its rows lie a whole frame width
        // apart in the source.
        std::memcpy(cell_pixels.data() + static_cast<std::size_t>(row) * cell.width * 4,
                    pixels.data() + (static_cast<std::size_t>(cell.y + row) * frame_width + cell.x) * 4,
                    static_cast<std::size_t>(cell.width) * 4);
      }
      auto png = png_encode_rgba(cell_pixels, cell.width, cell.height, PngSpeed::standard);
      if (!png) return std::nullopt;
      frame.tiles.push_back(
          {running, std::make_shared<const EditorTile>(EditorTile{std::move(*png), cell.x, cell.y, cell.width, cell.height})});
    }
    const std::size_t size = frame.tiles.back().tile->png.size();
    total += size + kTileRecordOverhead;
    // Carried tiles count towards the total as well, so the limit holds for the whole frame and
    // not just for what changed.
    if (size > kMaxTilePngBytes || total > kMaxFrameTileBytes) return std::nullopt;
  }

  if (key) {
    // Cells of one size have the same transparent PNG: it is encoded once a size.
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::vector<std::uint8_t>> blanks;
    frame.blank_tiles.reserve(cells.size());
    for (const Cell& cell : cells) {
      auto& png = blanks[{cell.width, cell.height}];
      // An empty entry means this size is not encoded yet. There are at most four sizes: the full
      // cell, the right edge, the bottom edge and the corner.
      if (png.empty()) {
        const std::vector<std::uint8_t> clear(static_cast<std::size_t>(cell.width) * cell.height * 4, 0);
        auto encoded = png_encode_rgba(clear, cell.width, cell.height, PngSpeed::fastest);
        if (!encoded) return std::nullopt;
        png = std::move(*encoded);
      }
      frame.blank_tiles.push_back(std::make_shared<const EditorTile>(EditorTile{png, cell.x, cell.y, cell.width, cell.height}));
    }
  } else {
    // Without a key frame the size is the same, so the grid and its blank tiles are too.
    frame.blank_tiles = last_frame_->blank_tiles;
  }

  frame.sequence = running;
  // The start time was taken in encode_image, so scaling and comparing are included.
  frame.encode_time = saturated_microseconds(clock_->now() - started);
  counter_ = running;
  last_refresh_ = image.received;
  // `pixels` is not read after this: a spare equal to it is taken over rather than copied.
  if (spare != nullptr) {
    previous_pixels_ = std::move(*spare);
  } else {
    previous_pixels_ = pixels;
  }
  last_frame_ = frame;
  return frame;
}

// Sends the tiles newer than the acknowledged version. With base 11 and tiles 12 to 15, a guest at
// 13 gets 14 and 15. A number outside the frame's range counts as 0, which no frame of the encoder
// uses as a version, so that guest is treated as holding nothing.
std::optional<FrameDelta> select_frame_delta(const EditorFrame& frame, std::uint32_t acknowledged,
                                             MediaClock::time_point now) {
  const std::uint32_t base =
      frame.base <= acknowledged && acknowledged <= frame.sequence ? acknowledged : 0;
  // The guest holds the frame already.
  if (base == frame.sequence) return std::nullopt;
  FrameDelta delta;
  delta.geometry = frame.geometry;
  delta.width = frame.width;
  delta.height = frame.height;
  delta.source_width = frame.source_width;
  delta.source_height = frame.source_height;
  delta.base = base;
  delta.encode_time = frame.encode_time;
  delta.age = saturated_microseconds(now - frame.capture_time);

  std::vector<const VersionedTile*> candidates;
  std::size_t total = 0;
  for (const auto& tile : frame.tiles) {
    if (tile.version > base) {
      candidates.push_back(&tile);
      total += tile.tile->png.size() + kTileRecordOverhead;
    }
  }
  const auto copy = [](const EditorTile& tile) { return FrameTile{tile.png, tile.x, tile.y, tile.width, tile.height}; };
  // A guest with nothing whose tiles do not fit in one delta first gets the blank picture,
  // numbered frame.base. Every real tile has a higher version, so once the guest acknowledges that
  // number, all of them follow in later deltas.
  if (total > kMaxFrameDeltaTileBytes && base == 0) {
    for (const auto& blank : frame.blank_tiles) delta.tiles.push_back(copy(*blank));
    delta.sequence = frame.base;
    return delta;
  }
  // Oldest version first, so that a delta cut short can be described by one number: everything up
  // to it has been sent.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const VersionedTile* left, const VersionedTile* right) { return left->version < right->version; });
  std::size_t taken_bytes = 0;
  std::size_t taken = 0;
  for (const VersionedTile* candidate : candidates) {
    const std::size_t size = candidate->tile->png.size() + kTileRecordOverhead;
    // The first tile is taken even if it alone is over the bound; otherwise the guest would never
    // get past it.
    if (taken > 0 && taken_bytes + size > kMaxFrameDeltaTileBytes) break;
    taken_bytes += size;
    ++taken;
    delta.tiles.push_back(copy(*candidate->tile));
  }
  if (taken == candidates.size()) {
    delta.sequence = frame.sequence;
    delta.reserved = frame.reserved;
  } else {
    // The guest acknowledges the last version it was given, and the next call goes on from there.
    // Only a complete delta carries the frame's own sequence and its reserved value.
    delta.sequence = candidates[taken - 1]->version;
  }
  return delta;
}

}  // namespace brindlex::remote_relay
