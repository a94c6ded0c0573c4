// The GPU capture shim: inert on Linux with its texts, and the frame service's pacing on a fake
// presenting side, driven by a test clock.
#include "brindlex/plugin_kinds/gpu_capture_shim.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace brindlex::plugin_kinds {
namespace {

constexpr uint64_t kMs = 1'000'000;

TEST(GpuCaptureShim, InertOnLinux) {
  EXPECT_FALSE(installGpuCaptureShim("VST3", "Reason Rack Plugin", "Reason Studios", "14.1.0"));
  EXPECT_FALSE(installGpuCaptureShim("VST3", "ZamComp", "Damien Zammit", "4.3"));
  EXPECT_EQ(gpuCaptureDiagnostics(), "Reason GPU adapter inactive");
}

// A swap chain whose back buffer is filled with one byte value per copy, read back a copy later.
class FakePresenter final : public GpuPresenter {
 public:
  std::optional<BackBuffer> buffer = BackBuffer{64, 32, kGpuFormatBgra, true};
  ReadResult next = ReadResult::done;
  uint8_t drawn = 1;     // the value the editor draws now
  uint8_t staged = 0;    // the value of the last copy
  int copies = 0;

  std::optional<BackBuffer> backBuffer() override { return buffer; }
  bool copyToStaging() override {
    staged = drawn;
    ++copies;
    return true;
  }
  ReadResult readStaging(std::span<uint8_t> pixels) override {
    if (next == ReadResult::done) std::fill(pixels.begin(), pixels.end(), staged);
    return next;
  }
};

TEST(GpuFrameService, PacingTable) {
  GpuFrameService service;
  FakePresenter presenter;
  constexpr uint64_t kWindow = 7;
  // Without a target nothing is copied.
  EXPECT_FALSE(service.present(presenter, kWindow, 0));
  EXPECT_EQ(presenter.copies, 0);
  service.setTarget(kWindow);

  struct Step {
    uint64_t atMs;
    const char* what;  // "present", "other" (a present to another window), "service"
    bool read;         // present: a frame was read back
    int copies;        // copies made so far
    bool redraw;       // service: a redraw is asked for
    int reported;      // service: the value of the frame reported, -1 for none
  };
  const std::vector<Step> steps = {
      {1000, "present", false, 1, false, -1},  // the first copy; nothing to read yet
      {1100, "present", false, 1, false, -1},  // within 200 ms of it: nothing
      {1150, "other", false, 1, false, -1},    // another window's present never counts
      {1150, "service", false, 1, false, -1},  // no frame yet, a copy 150 ms ago: no redraw
      {1200, "present", true, 2, false, -1},   // 200 ms on: the first copy's frame arrives, a new copy
      {1250, "service", false, 2, false, 1},   // handed on once
      {1260, "service", false, 2, false, -1},
      {1501, "service", false, 2, true, -1},   // 301 ms without a copy: a redraw
      {1600, "service", false, 2, false, -1},  // not again within 200 ms of the last redraw
      {1701, "service", false, 2, true, -1},
      {1800, "present", true, 3, false, -1},
      {2801, "service", false, 3, true, -1},   // the frame is 1001 ms old: not handed on
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(std::to_string(step.atMs) + " " + step.what);
    const std::string what = step.what;
    if (what == "present" || what == "other") {
      ++presenter.drawn;
      EXPECT_EQ(service.present(presenter, what == "present" ? kWindow : kWindow + 1, step.atMs * kMs), step.read);
    } else {
      const auto result = service.service(step.atMs * kMs);
      EXPECT_EQ(result.redraw, step.redraw);
      EXPECT_EQ(result.report.has_value(), step.reported >= 0);
      if (result.report && step.reported >= 0) {
        EXPECT_EQ(result.report->window, kWindow);
        EXPECT_EQ(result.report->width, 64U);
        EXPECT_EQ(result.report->height, 32U);
        ASSERT_EQ(result.report->pixels.size(), 64U * 32 * 4);
        // The frame is the one drawn at the earlier copy, 200 ms before it was read.
        EXPECT_EQ(result.report->pixels[0], 2);
        EXPECT_EQ(result.report->ageMs, 50U);
      }
    }
    EXPECT_EQ(presenter.copies, step.copies);
  }
}

TEST(GpuFrameService, BuffersOutsideTheBoundsAndFailedReadsReset) {
  struct Case {
    const char* name;
    GpuPresenter::BackBuffer buffer;
    GpuPresenter::ReadResult read;
    bool frame;  // a frame reaches the buffer at the second present
  };
  const std::vector<Case> cases = {
      {"1600 x 1200 is taken", {1600, 1200, kGpuFormatRgba, true}, GpuPresenter::ReadResult::done, true},
      {"1601 wide is refused", {1601, 10, kGpuFormatBgra, true}, GpuPresenter::ReadResult::done, false},
      {"1201 high is refused", {10, 1201, kGpuFormatBgra, true}, GpuPresenter::ReadResult::done, false},
      {"another format is refused", {10, 10, 10, true}, GpuPresenter::ReadResult::done, false},
      {"multisampled is refused", {10, 10, kGpuFormatBgra, false}, GpuPresenter::ReadResult::done, false},
      {"still drawing waits", {10, 10, kGpuFormatBgra, true}, GpuPresenter::ReadResult::stillDrawing, false},
      {"a failed read resets", {10, 10, kGpuFormatBgra, true}, GpuPresenter::ReadResult::failed, false},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    GpuFrameService service;
    FakePresenter presenter;
    presenter.buffer = item.buffer;
    presenter.next = item.read;
    service.setTarget(1);
    EXPECT_FALSE(service.present(presenter, 1, 1000 * kMs));
    EXPECT_EQ(service.present(presenter, 1, 1300 * kMs), item.frame);
    EXPECT_EQ(service.service(1310 * kMs).report.has_value(), item.frame);
  }
  // A new target forgets the frame in hand.
  GpuFrameService service;
  FakePresenter presenter;
  service.setTarget(1);
  (void)service.present(presenter, 1, 1000 * kMs);
  ASSERT_TRUE(service.present(presenter, 1, 1300 * kMs));
  service.setTarget(2);
  EXPECT_FALSE(service.service(1310 * kMs).report.has_value());
}

}  // namespace
}  // namespace brindlex::plugin_kinds
