// One private editor capture of a 1600 x 1200 editor on a private Xvfb, through the mirror's
// capture (checks, popup collection, the Composite read, the RGBA conversion), beside a bare
// shared-memory GetImage of the same window shown on the screen in the same run; and the capture
// with two of the editor's popups composited over it. Goal: the capture within 1.5 x the bare read.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <vector>

#include "brindlex/platform/private_display.hpp"
#include "brindlex/platform/x11_window_tree.hpp"
#include "brindlex/plugin_host/native_mirror/capture.hpp"
// Xlib last: its macros would rename parts of the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

namespace mirror = brindlex::plugin_host::native_mirror;
namespace platform = brindlex::platform;

constexpr unsigned kWidth = 1600;
constexpr unsigned kHeight = 1200;

// The display, an editor filling it (background parent, container, the plugin's drawable painted
// in stripes) and two popups of the editor, made once for every benchmark.
struct Scene {
  Scene() {
    platform::PrivateDisplayOptions options;
    options.width = kWidth;
    options.height = kHeight;
    auto started = platform::PrivateDisplay::start(options);
    if (!started) {
      error = started.error().text();
      return;
    }
    server.emplace(std::move(*started));
    ::setenv("DISPLAY", server->name().c_str(), 1);
    ::setenv("XAUTHORITY", server->authority_file().c_str(), 1);
    // The trees first, so that they hold the windows' images from the start.
    auto opened = mirror::open_display_window_tree();
    auto bare_tree = platform::X11WindowTree::open_default();
    display = XOpenDisplay(nullptr);
    if (!opened || !bare_tree || display == nullptr) {
      error = "cannot reach the private display";
      return;
    }
    tree = std::move(*opened);
    bare.emplace(std::move(*bare_tree));
    const Window root = DefaultRootWindow(display);
    XSetWindowAttributes values{};
    values.override_redirect = True;
    background = XCreateWindow(display, root, 0, 0, kWidth, kHeight, 0, CopyFromParent, InputOutput, CopyFromParent,
                               CWOverrideRedirect, &values);
    container = XCreateSimpleWindow(display, background, 0, 0, kWidth, kHeight, 0, 0, 0);
    drawable = XCreateSimpleWindow(display, container, 0, 0, kWidth, kHeight, 0, 0, 0x203040);
    for (const Window window : {drawable, container, background}) XMapWindow(display, window);
    GC gc = XCreateGC(display, drawable, 0, nullptr);
    for (unsigned stripe = 0; stripe < 64; ++stripe) {
      XSetForeground(display, gc, 0x10000ul * (stripe * 4) + 0x100ul * (255 - stripe * 3) + stripe);
      XFillRectangle(display, drawable, gc, static_cast<int>(stripe * kWidth / 64), 0, kWidth / 64 + 1, kHeight);
    }
    XFreeGC(display, gc);
    XSync(display, False);
  }
  ~Scene() {
    tree.reset();
    bare.reset();
    if (display != nullptr) XCloseDisplay(display);
  }
  void show_popups(bool shown) {
    if (shown && popups.empty()) {
      for (const int offset : {200, 320}) {
        XSetWindowAttributes values{};
        values.override_redirect = True;
        values.background_pixel = 0xEEEEEEul - static_cast<unsigned long>(offset);
        const Window popup = XCreateWindow(display, DefaultRootWindow(display), offset, offset, 240, 320, 0, CopyFromParent,
                                           InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &values);
        XSetTransientForHint(display, popup, background);
        XMapRaised(display, popup);
        popups.push_back(popup);
      }
    } else if (!shown) {
      for (const Window popup : popups) XDestroyWindow(display, popup);
      popups.clear();
    }
    XSync(display, False);
  }

  std::string error;
  std::optional<platform::PrivateDisplay> server;
  std::unique_ptr<mirror::WindowTree> tree;
  std::optional<platform::X11WindowTree> bare;
  Display* display = nullptr;
  Window background = 0, container = 0, drawable = 0;
  std::vector<Window> popups;
};

Scene& scene() {
  static Scene made;
  return made;
}

void BareShmGetImage(benchmark::State& state) {
  Scene& shown = scene();
  if (!shown.error.empty()) {
    state.SkipWithError(shown.error.c_str());
    return;
  }
  shown.show_popups(false);
  std::vector<std::uint8_t> pixels(std::size_t{kWidth} * kHeight * 4);
  for (auto _ : state) {
    auto read = shown.bare->read_shown_pixels(shown.drawable, kWidth, kHeight, pixels);
    if (!read) {
      state.SkipWithError(read.error().text().c_str());
      return;
    }
    benchmark::DoNotOptimize(pixels.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kWidth * kHeight * 4);
}

// The Composite read alone, the part of the capture that the server does.
void CompositeRead(benchmark::State& state) {
  Scene& shown = scene();
  if (!shown.error.empty()) {
    state.SkipWithError(shown.error.c_str());
    return;
  }
  shown.show_popups(false);
  std::vector<std::uint8_t> pixels(std::size_t{kWidth} * kHeight * 4);
  for (auto _ : state) {
    if (!shown.tree->read_pixels(shown.drawable, kWidth, kHeight, pixels)) {
      state.SkipWithError("read failed");
      return;
    }
    benchmark::DoNotOptimize(pixels.data());
  }
}

void MirrorCapture(benchmark::State& state, bool with_popups) {
  Scene& shown = scene();
  if (!shown.error.empty()) {
    state.SkipWithError(shown.error.c_str());
    return;
  }
  shown.show_popups(with_popups);
  mirror::MirrorCaptureOptions options;
  options.mirror_desktop = true;
  options.retained_windows = [&shown] { return std::vector<mirror::WindowId>{shown.background}; };
  mirror::PopupOwnerMemo memo;
  options.memo = &memo;
  mirror::MirrorCaptureState capture(*shown.tree, shown.container, std::move(options));
  for (auto _ : state) {
    auto captured = mirror::mirror_capture_editor_window(capture, nullptr, false);
    if (!captured) {
      state.SkipWithError(captured.error().text().c_str());
      return;
    }
    benchmark::DoNotOptimize(captured->rgba.data());
  }
  state.counters["popups"] = static_cast<double>(capture.tracked_popups().size());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kWidth * kHeight * 4);
}

// The two side by side within each iteration, so that the machine's changing load falls on both
// alike: the time is the capture's, the counters give the bare read's mean and the ratio.
void CaptureBesideBareRead(benchmark::State& state) {
  Scene& shown = scene();
  if (!shown.error.empty()) {
    state.SkipWithError(shown.error.c_str());
    return;
  }
  shown.show_popups(false);
  mirror::MirrorCaptureOptions options;
  options.mirror_desktop = true;
  options.retained_windows = [&shown] { return std::vector<mirror::WindowId>{shown.background}; };
  mirror::PopupOwnerMemo memo;
  options.memo = &memo;
  mirror::MirrorCaptureState capture(*shown.tree, shown.container, std::move(options));
  std::vector<std::uint8_t> pixels(std::size_t{kWidth} * kHeight * 4);
  double bare_seconds = 0;
  double capture_seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto read = shown.bare->read_shown_pixels(shown.drawable, kWidth, kHeight, pixels);
    const auto between = std::chrono::steady_clock::now();
    auto captured = mirror::mirror_capture_editor_window(capture, nullptr, false);
    const auto end = std::chrono::steady_clock::now();
    if (!read || !captured) {
      state.SkipWithError(!read ? read.error().text().c_str() : captured.error().text().c_str());
      return;
    }
    benchmark::DoNotOptimize(pixels.data());
    benchmark::DoNotOptimize(captured->rgba.data());
    bare_seconds += std::chrono::duration<double>(between - start).count();
    capture_seconds += std::chrono::duration<double>(end - between).count();
    state.SetIterationTime(std::chrono::duration<double>(end - between).count());
  }
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["bare_ms"] = bare_seconds / iterations * 1000.0;
  state.counters["ratio"] = bare_seconds > 0 ? capture_seconds / bare_seconds : 0.0;
}

BENCHMARK(CaptureBesideBareRead)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BareShmGetImage)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(CompositeRead)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(MirrorCapture, editor, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(MirrorCapture, editor_and_two_popups, true)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
