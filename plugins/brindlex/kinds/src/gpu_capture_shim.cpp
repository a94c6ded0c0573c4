/*
 * Copies a plugin window's rendered frames to memory at a limited rate. present() copies the back
 * buffer to a staging surface and reads that copy on a later call, while service() hands out each
 * finished frame at most once and asks for a redraw when copies stop coming. setTarget() must name
 * a nonzero window first, because with target zero neither does anything.
 */
#include "brindlex/plugin_kinds/gpu_capture_shim.hpp"

namespace brindlex::plugin_kinds {

bool installGpuCaptureShim(std::string_view, std::string_view, std::string_view, std::string_view) {
  // The shim patches a Windows module's DXGI imports; no Linux plugin presents through DXGI.
  return false;
}

std::string gpuCaptureDiagnostics() { return "Reason GPU adapter inactive"; }

void GpuFrameService::reset() {
  stagingReady_ = false;
  copyPending_ = false;
  frameReady_ = false;
  width_ = height_ = format_ = 0;
  frameWindow_ = 0;
  frame_.clear();
}

void GpuFrameService::setTarget(uint64_t window) {
  target_ = window;
  reset();
  framesAtReport_ = framesRead_;
}

bool GpuFrameService::present(GpuPresenter& presenter, uint64_t window, uint64_t nowNs) {
  if (target_ == 0 || window != target_) return false;
  // reset() leaves lastCopyNs_ alone, so the copy rate stays limited even when the size, format or
  // target changes.
  if (lastCopyNs_ && nowNs - *lastCopyNs_ < kCopyIntervalNs) return false;
  const auto buffer = presenter.backBuffer();
  if (!buffer || buffer->width < 1 || buffer->width > 1600 || buffer->height < 1 || buffer->height > 1200 ||
      !buffer->singleSampled || (buffer->format != kGpuFormatBgra && buffer->format != kGpuFormatRgba)) {
    reset();
    return false;
  }
  if (!stagingReady_ || buffer->width != width_ || buffer->height != height_ || buffer->format != format_) {
    reset();
    width_ = buffer->width;
    height_ = buffer->height;
    format_ = buffer->format;
    frame_.assign(size_t{width_} * height_ * 4, 0);
    stagingReady_ = true;
  }
  bool read = false;
  // The earlier copy is read before a new one overwrites it. stillDrawing leaves copyPending_ and
  // lastCopyNs_ as they were, so the next present tries again.
  if (copyPending_) {
    switch (presenter.readStaging(frame_)) {
      case GpuPresenter::ReadResult::stillDrawing:
        return false;  // left for a later present
      case GpuPresenter::ReadResult::failed:
        reset();
        return false;
      case GpuPresenter::ReadResult::done:
        ++framesRead_;
        frameWindow_ = window;
        frameNs_ = nowNs;
        frameReady_ = true;
        read = true;
        break;
    }
  }
  if (!presenter.copyToStaging()) {
    reset();
    return read;
  }
  copyPending_ = true;
  lastCopyNs_ = nowNs;
  return read;
}

GpuFrameService::Service GpuFrameService::service(uint64_t nowNs) {
  Service result;
  if (target_ != 0 && (!lastCopyNs_ || nowNs - *lastCopyNs_ > kRedrawAfterNs) &&
      (!lastRedrawNs_ || nowNs - *lastRedrawNs_ >= kRedrawIntervalNs)) {
    result.redraw = true;
    lastRedrawNs_ = nowNs;
  }
  // framesRead_ must have moved since the last report. The age goes out in whole milliseconds:
  // 25,900,000 ns becomes 25.
  if (frameReady_ && framesRead_ != framesAtReport_ && nowNs - frameNs_ <= kMaxFrameAgeNs) {
    result.report = Report{frameWindow_, width_, height_, frame_, (nowNs - frameNs_) / 1'000'000};
    framesAtReport_ = framesRead_;
  }
  return result;
}

}  // namespace brindlex::plugin_kinds
