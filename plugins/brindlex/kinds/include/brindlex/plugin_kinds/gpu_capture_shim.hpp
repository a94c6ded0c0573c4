#pragma once
// The compatibility shim for the one known editor that draws only through GPU swap chains: its
// frames are taken from the swap chain's presents instead of from the window. Linux has no DXGI
// to hook, so the shim never installs here and reports itself inactive; the frame service that
// paces the copies (at most one per 200 ms, a redraw asked for after 300 ms without one, frames of
// at most 1600 x 1200 handed on while at most 1000 ms old) is built on a presenter interface, so
// that its rules hold for any presenting side.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brindlex::plugin_kinds {

// Whether the shim is active for the hosted VST3 plugin described; false on Linux (no DXGI).
bool installGpuCaptureShim(std::string_view format, std::string_view name, std::string_view manufacturer,
                           std::string_view version);
// "Reason GPU adapter inactive" until the shim is installed, which never happens on Linux.
std::string gpuCaptureDiagnostics();

// The presenting side of one swap chain.
class GpuPresenter {
 public:
  virtual ~GpuPresenter() = default;
  struct BackBuffer {
    uint32_t width = 0, height = 0;
    uint32_t format = 0;  // 87 B8G8R8A8, 28 R8G8B8A8
    bool singleSampled = true;
  };
  virtual std::optional<BackBuffer> backBuffer() = 0;
  // Starts copying the back buffer into the staging copy; false when that cannot be set up.
  virtual bool copyToStaging() = 0;
  enum class ReadResult : uint8_t { done, stillDrawing, failed };
  // Reads the staging copy as RGBA (fourth byte 255) into `pixels`, sized for the back buffer.
  virtual ReadResult readStaging(std::span<uint8_t> pixels) = 0;
};

inline constexpr uint32_t kGpuFormatBgra = 87;
inline constexpr uint32_t kGpuFormatRgba = 28;

class GpuFrameService {
 public:
  static constexpr uint64_t kCopyIntervalNs = 200'000'000;
  static constexpr uint64_t kRedrawAfterNs = 300'000'000;
  static constexpr uint64_t kRedrawIntervalNs = 200'000'000;
  static constexpr uint64_t kMaxFrameAgeNs = 1'000'000'000;

  // The editor window whose presents count; 0 for none. Forgets everything captured.
  void setTarget(uint64_t window);
  // A present to `window` at `now`: copies at most once per 200 ms, the frame of a copy reaching
  // the buffer at the first present after it. True when a frame was read back.
  bool present(GpuPresenter& presenter, uint64_t window, uint64_t nowNs);

  struct Report {
    uint64_t window = 0;
    uint32_t width = 0, height = 0;
    std::span<const uint8_t> pixels;
    uint64_t ageMs = 0;
  };
  struct Service {
    bool redraw = false;            // ask the editor to present again
    std::optional<Report> report;   // a new frame to hand on
  };
  Service service(uint64_t nowNs);

  [[nodiscard]] uint64_t framesRead() const { return framesRead_; }

 private:
  void reset();

  uint64_t target_ = 0;
  bool stagingReady_ = false;
  uint32_t width_ = 0, height_ = 0, format_ = 0;
  bool copyPending_ = false;
  bool frameReady_ = false;
  std::optional<uint64_t> lastCopyNs_;
  uint64_t frameNs_ = 0;
  std::optional<uint64_t> lastRedrawNs_;
  uint64_t frameWindow_ = 0;
  uint64_t framesRead_ = 0;
  uint64_t framesAtReport_ = 0;
  std::vector<uint8_t> frame_;
};

}  // namespace brindlex::plugin_kinds
