#pragma once
// The editor relayed as a picture: each RGBA image of the hosted editor becomes a grid of 128 × 128
// PNG tiles, each with a version number, so that a guest holding an older state needs only the tiles
// changed since. Tiles are immutable and shared between successive frames; a delta cut for a guest
// owns copies of its PNG bytes. The encoder belongs to one thread.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "brindlex/base/error.hpp"
#include "brindlex/base/monotonic_clock.hpp"
#include "brindlex/remote_relay/media_records.hpp"

namespace brindlex::remote_relay {

using MediaClock = std::chrono::steady_clock;

struct EditorImage {
  std::vector<std::uint8_t> pixels;  // RGBA, rows top to bottom, stride width × 4
  MediaClock::time_point received;
  std::uint64_t reserved = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t geometry = 0;  // 0: no geometry yet, refused
  std::uint32_t extra_a = 0;   // carried into the frame's reserved values
  std::uint32_t extra_b = 0;
};

struct EditorTile {
  std::vector<std::uint8_t> png;
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct VersionedTile {
  std::uint32_t version = 0;
  std::shared_ptr<const EditorTile> tile;
};

struct EditorFrame {
  std::uint64_t reserved = 0;
  std::uint32_t sequence = 0;  // the highest version handed out for it
  std::uint32_t geometry = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t source_width = 0;
  std::uint32_t source_height = 0;
  std::uint32_t encode_time = 0;  // microseconds
  std::uint32_t reserved_values[4] = {0, 0, 0, 0};
  std::vector<VersionedTile> tiles;                          // one per grid cell, row by row
  std::vector<std::shared_ptr<const EditorTile>> blank_tiles;  // transparent, same grid
  MediaClock::time_point capture_time;
  std::uint32_t base = 0;  // the sequence at which the current key frame started
};

struct PngEncodeError {
  [[nodiscard]] std::string text() const { return "compressed frame exceeds bound"; }
};
enum class PngSpeed : std::uint8_t { standard, fastest };
inline constexpr std::size_t kMaxPngBytes = 262144;
// 8-bit RGBA, not interlaced; standard: default compression, adaptive filters; fastest: the quickest
// compression, no filter. The output may not grow beyond kMaxPngBytes.
base::Result<std::vector<std::uint8_t>, PngEncodeError> png_encode_rgba(std::span<const std::uint8_t> pixels,
                                                                        std::uint32_t width, std::uint32_t height,
                                                                        PngSpeed speed = PngSpeed::standard);

class EditorFrameEncoder {
 public:
  EditorFrameEncoder() = default;
  // An encoder that times its encodings on `clock`, its owner's.
  explicit EditorFrameEncoder(std::shared_ptr<const base::MonotonicClock> clock) : clock_(std::move(clock)) {}
  // An encoder whose last version handed out is `counter` (numbering resumed, or tests near its end).
  static EditorFrameEncoder starting_at(std::uint32_t counter);

  // None when the image is refused (size, geometry, pixel count) or encoding fails; nothing of the
  // encoder changes then, except the capture time of an unchanged image.
  std::optional<EditorFrame> encode(const EditorImage& image, std::uint32_t max_width) {
    return encode_image(image, max_width, nullptr);
  }
  // The same; a re-encoded image's pixels become the encoder's previous pixels instead of a copy.
  std::optional<EditorFrame> encode(EditorImage&& image, std::uint32_t max_width) {
    return encode_image(image, max_width, &image.pixels);
  }

 private:
  // `own_pixels`: the image's pixels, when the caller lets them go.
  std::optional<EditorFrame> encode_image(const EditorImage& image, std::uint32_t max_width,
                                          std::vector<std::uint8_t>* own_pixels);
  // `spare`: a buffer equal to `pixels` that may be taken over, or nullptr.
  std::optional<EditorFrame> encode_fresh(const std::vector<std::uint8_t>& pixels, std::vector<std::uint8_t>* spare,
                                          const EditorImage& image, std::uint32_t frame_width,
                                          std::uint32_t frame_height, MediaClock::time_point started, bool key);

  std::vector<std::uint8_t> previous_pixels_;
  std::optional<EditorFrame> last_frame_;
  std::optional<MediaClock::time_point> last_refresh_;
  std::uint32_t counter_ = 0;
  std::shared_ptr<const base::MonotonicClock> clock_ = base::steady_clock();
};

inline std::optional<EditorFrame> encode_editor_frame(EditorFrameEncoder& encoder, const EditorImage& image,
                                                      std::uint32_t max_width) {
  return encoder.encode(image, max_width);
}
inline std::optional<EditorFrame> encode_editor_frame(EditorFrameEncoder& encoder, EditorImage&& image,
                                                      std::uint32_t max_width) {
  return encoder.encode(std::move(image), max_width);
}

// The delta for a guest that acknowledged `acknowledged` (0: nothing): the tiles newer than it, oldest
// first, at most 256 KiB of tile records; the blank layout first for a guest that starts from nothing
// on a larger frame. None when the guest already holds the frame's sequence: nothing new is ready.
std::optional<FrameDelta> select_frame_delta(const EditorFrame& frame, std::uint32_t acknowledged,
                                             MediaClock::time_point now);

}  // namespace brindlex::remote_relay
