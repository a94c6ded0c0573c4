// Murmelin.clap's editor opened through clap.gui inside a host's X11 window on a private Xvfb,
// captured with XGetImage and driven with XTest pointer and key events, with the real engine
// behind it: the painted page against golden crops, the keyboard focus surviving a click on Panic,
// the computer keys across octave changes from the keyboard and from host automation, the host's
// notes lighting the keys, a computer key played from the next block's start, the meters
// fed by the voice input, a voice WAV imported through the on-screen file chooser until the keys
// take their colours, "Start fresh?" answered on screen, the bank saved, loaded and exported
// through the menu's choosers, a WAV dropped on the page, and a take recorded and built.
#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_graphics/juce_graphics.h>

#include "brindlex/clap_test_host/test_host.hpp"
#include "brindlex/test_support/temporary_folder.hpp"
#include "brindlex/voice_actions_abi/murmelin_actions.h"
#include "signals.hpp"

#include <gtest/gtest.h>
// After GoogleTest and JUCE: Xlib's macros would rename parts of them.
#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "test_display.hpp"

namespace brindlex::clap_test_host {
namespace {

struct Rgb {
  int r, g, b;
};
Rgb rgb(unsigned long pixel) {
  return {static_cast<int>((pixel >> 16) & 0xff), static_cast<int>((pixel >> 8) & 0xff), static_cast<int>(pixel & 0xff)};
}
// Within a small tolerance per channel (antialiasing and rounding of blended colours).
bool near(unsigned long pixel, unsigned long expected, int tolerance = 3) {
  const Rgb a = rgb(pixel);
  const Rgb b = rgb(expected);
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}
unsigned long rgb_of(juce::Colour c) { return c.getARGB() & 0xffffffu; }

// The keyboard spans x 28..932 from y 450, 170 px high, 29 white keys from two octaves below the
// computer keys' octave.
constexpr int kKeysX = 28;
constexpr int kKeysY = 450;
constexpr double kKeyWidth = 904.0 / 29.0;
constexpr int kWhiteY = kKeysY + 130;  // below the black keys
constexpr int kBlackY = kKeysY + 60;   // half way down a black key
constexpr bool black_key(int note) {
  const int pitch = note % 12;
  return pitch == 1 || pitch == 3 || pitch == 6 || pitch == 8 || pitch == 10;
}
int white_index(int note, int lowest) {
  static constexpr std::array<int, 12> kWhiteOfPitch{0, 0, 1, 1, 2, 3, 3, 4, 4, 5, 5, 6};
  return (note / 12 - lowest / 12) * 7 + kWhiteOfPitch[static_cast<std::size_t>(note % 12)];
}
// The centre of a white key, and the left edge and width of a black key, as JUCE places them.
int white_centre_x(int note, int lowest) { return kKeysX + static_cast<int>((white_index(note, lowest) + 0.5) * kKeyWidth); }
double black_left(int note, int lowest) {
  static constexpr std::array<double, 12> kPosition{0, 1 - 0.7 * 0.6, 0, 2 - 0.7 * 0.4, 0, 0, 4 - 0.7 * 0.7, 0, 5 - 0.7 * 0.5, 0, 6 - 0.7 * 0.3, 0};
  return kKeysX + ((note / 12 - lowest / 12) * 7 + kPosition[static_cast<std::size_t>(note % 12)]) * kKeyWidth;
}
int key_centre_x(int note, int lowest) {
  return black_key(note) ? static_cast<int>(black_left(note, lowest) + 0.35 * kKeyWidth) : white_centre_x(note, lowest);
}
// The notice line.
constexpr int kNoticeX = 28, kNoticeY = 334, kNoticeW = 904, kNoticeH = 25;
constexpr int kC4X = 28 + static_cast<int>(14.5 * 904.0 / 29.0);
constexpr int kC4Y = kWhiteY;
constexpr unsigned long kPlainWhite = 0xE8EDF7;
constexpr unsigned long kPlainBlack = 0x171B25;
// 55 % of the way from the plain white key to the accent 7C63FF.
constexpr unsigned long kPressedWhite = 0xACA1FB;
constexpr unsigned long kPressedBlack = 0x6B56DD;

// The CLAP parameter id the wrapper gives a JUCE parameter id.
clap_id id_of(std::string_view text) {
  uint32_t hash = 0;
  for (const char c : text) hash = hash * 31u + static_cast<unsigned char>(c);
  return hash;
}

// A region of the screen, 0xRRGGBB per pixel.
struct Crop {
  int width = 0;
  int height = 0;
  std::vector<unsigned long> pixels;
};

// Golden crops live beside this test; MURMELIN_WRITE_GOLDEN=1 writes them anew from the screen.
std::filesystem::path golden_path(std::string_view name) { return std::filesystem::path(MURMELIN_GOLDEN_DIR) / name; }

std::optional<Crop> read_png(const std::filesystem::path& path) {
  const juce::Image image = juce::PNGImageFormat::loadFrom(juce::File(path.string()));
  if (!image.isValid()) return std::nullopt;
  Crop crop{image.getWidth(), image.getHeight(), {}};
  for (int y = 0; y < image.getHeight(); ++y) {
    for (int x = 0; x < image.getWidth(); ++x) crop.pixels.push_back(rgb_of(image.getPixelAt(x, y)));
  }
  return crop;
}
void write_png(const Crop& crop, const std::filesystem::path& path) {
  juce::Image image(juce::Image::RGB, crop.width, crop.height, false);
  for (int y = 0; y < crop.height; ++y) {
    for (int x = 0; x < crop.width; ++x) image.setPixelAt(x, y, juce::Colour(static_cast<juce::uint32>(0xFF000000u | crop.pixels[static_cast<std::size_t>(y * crop.width + x)])));
  }
  std::filesystem::remove(path);
  juce::FileOutputStream out(juce::File(path.string()));
  ASSERT_TRUE(out.openedOk() && juce::PNGImageFormat().writeImageToStream(image, out)) << path;
}
// How far the crop is from the golden one: the pixels off by more than `tolerance` in a channel.
// Fonts render the same on the same system; a handful of pixels may differ by more in their
// antialiasing, a wrong text, colour or layout by thousands.
int pixels_off(const Crop& crop, const Crop& golden, int tolerance = 10) {
  if (crop.width != golden.width || crop.height != golden.height) return crop.width * crop.height + 1;
  int off = 0;
  for (std::size_t i = 0; i < crop.pixels.size(); ++i) off += near(crop.pixels[i], golden.pixels[i], tolerance) ? 0 : 1;
  return off;
}
constexpr int kPixelsAllowedOff = 12;

// Writes a mono 16-bit WAV.
void write_wav(const std::filesystem::path& path, const std::vector<float>& samples, double rate) {
  juce::WavAudioFormat wav;
  auto stream = std::make_unique<juce::FileOutputStream>(juce::File(path.string()));
  ASSERT_TRUE(stream->openedOk());
  std::unique_ptr<juce::AudioFormatWriter> writer(wav.createWriterFor(stream.get(), rate, 1, 16, {}, 0));
  ASSERT_NE(writer, nullptr);
  (void)stream.release();
  const float* channels[] = {samples.data()};
  ASSERT_TRUE(writer->writeFromFloatArrays(channels, 1, static_cast<int>(samples.size())));
}

class MurmelinWindow : public ::testing::Test {
 protected:
  // A laptop's screen: 1280 x 900.
  MurmelinWindow() : host_window((test_display(1280, 900), std::make_unique<HostWindow>(960, 700))) {}
  void SetUp() override {
    ASSERT_NE(host.display, nullptr) << "no X display";
    // The pointer away from every control, so that no hover shows.
    XTestFakeMotionEvent(host.display, DefaultScreen(host.display), 959, 699, CurrentTime);
    XSync(host.display, False);
    auto opened = Bundle::open(MURMELIN_BUNDLE);
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    bundle = std::move(*opened);
    auto created = Instance::create(*bundle, "org.murmelin.plugin.v06", HostOptions{.timer_support = true, .posix_fd_support = false});
    ASSERT_TRUE(created.has_value()) << created.error().text();
    plugin = std::move(*created);
    gui = plugin->extension<clap_plugin_gui_t>(CLAP_EXT_GUI);
    ASSERT_NE(gui, nullptr) << "the bundle offers no editor";
    openEditor();
  }
  // Creates the editor inside the host's window and waits until it painted.
  void openEditor() {
    const clap_plugin_t* p = &plugin->plugin();
    ASSERT_TRUE(gui->create(p, CLAP_WINDOW_API_X11, false));
    editor_open = true;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    ASSERT_TRUE(gui->get_size(p, &width, &height));
    EXPECT_EQ(width, 960u);
    EXPECT_EQ(height, 700u);
    clap_window_t window{};
    window.api = CLAP_WINDOW_API_X11;
    window.x11 = host.window;
    ASSERT_TRUE(gui->set_parent(p, &window));
    ASSERT_TRUE(gui->show(p));
    child = 0;
    for (int attempt = 0; attempt < 200 && child == 0; ++attempt) {
      plugin->pump(std::chrono::milliseconds(50));
      child = host.viewable_child();
    }
    ASSERT_NE(child, 0u) << "the editor's window is not shown inside the host's";
    ASSERT_TRUE(waitForPixel(5, 5, 0x11141D)) << "the editor never painted its background";
  }
  void closeEditor() {
    gui->destroy(&plugin->plugin());
    editor_open = false;
  }
  void TearDown() override {
    if (plugin && plugin->is_active()) {
      plugin->stop_processing();
      plugin->deactivate();
    }
    if (gui != nullptr && plugin && editor_open) gui->destroy(&plugin->plugin());
    if (plugin) plugin->pump(std::chrono::milliseconds(100));
    plugin.reset();
  }

  // The engine runs once the plugin is active.
  void activate() {
    ASSERT_TRUE(plugin->activate(48000, 32, 512));
    ASSERT_TRUE(plugin->start_processing());
    actions = plugin->extension<murmelin_actions_extension>(MURMELIN_ACTIONS_EXTENSION);
    ASSERT_NE(actions, nullptr);
  }
  murmelin_actions_status engine_status() {
    murmelin_actions_status status{};
    status.struct_size = sizeof status;
    EXPECT_EQ(actions->get_status(actions->context, &status), 1u);
    return status;
  }
  std::vector<murmelin_actions_key> key_map() {
    std::vector<murmelin_actions_key> keys(128);
    const std::uint32_t count = actions->get_key_map(actions->context, keys.data(), 128);
    EXPECT_NE(count, MURMELIN_ACTIONS_KEY_MAP_FAILED);
    keys.resize(count == MURMELIN_ACTIONS_KEY_MAP_FAILED ? 0 : count);
    return keys;
  }
  // One block of the voice input (both channels), on the host's audio thread.
  void feed(const std::vector<float>& voice, std::size_t from, std::uint32_t frames, const std::vector<ParamChange>& changes = {}) {
    std::vector<float> block(frames, 0.0f);
    for (std::size_t i = 0; i < frames && from + i < voice.size(); ++i) block[i] = voice[from + i];
    const BlockResult result = plugin->process({{block, block}}, frames, changes);
    ASSERT_EQ(result.status, CLAP_PROCESS_CONTINUE);
  }

  // Pumps the plugin's loop in `slice`s until `done` holds, for at most `seconds`.
  template <typename Done>
  bool pumpUntil(Done done, int seconds = 10, std::chrono::milliseconds slice = std::chrono::milliseconds(50)) {
    for (long attempt = 0; attempt < seconds * 1000L / slice.count(); ++attempt) {
      if (done()) return true;
      plugin->pump(slice);
    }
    return done();
  }
  bool waitForPixel(int x, int y, unsigned long colour, int seconds = 10) {
    return pumpUntil([&] { return near(host.pixel_at(child, x, y), colour); }, seconds);
  }

  Crop capture(int x, int y, int width, int height) const {
    Crop crop{width, height, {}};
    XImage* image = XGetImage(host.display, child, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height), AllPlanes, ZPixmap);
    if (image == nullptr) return crop;
    for (int row = 0; row < height; ++row) {
      for (int column = 0; column < width; ++column) crop.pixels.push_back(XGetPixel(image, column, row) & 0xffffff);
    }
    XDestroyImage(image);
    return crop;
  }
  // Compares a region with its golden crop (or writes the crop as the golden one).
  void expectGolden(std::string_view name, int x, int y, int width, int height) {
    const Crop crop = capture(x, y, width, height);
    if (const char* write = std::getenv("MURMELIN_WRITE_GOLDEN"); write != nullptr && std::string_view(write) == "1") {
      write_png(crop, golden_path(name));
      return;
    }
    const auto golden = read_png(golden_path(name));
    ASSERT_TRUE(golden.has_value()) << "no golden crop " << name;
    EXPECT_LE(pixels_off(crop, *golden), kPixelsAllowedOff) << name;
  }
  // Waits until the region matches its golden crop; false after `seconds`.
  bool waitForGolden(std::string_view name, int x, int y, int width, int height, int seconds = 10) {
    const auto golden = read_png(golden_path(name));
    if (!golden) return false;
    return pumpUntil([&] { return pixels_off(capture(x, y, width, height), *golden) <= kPixelsAllowedOff; }, seconds);
  }

  // Answers JUCE's file chooser titled `title` with `path`, typed over its file name box: Return
  // takes the folder and keeps the name, a second Return opens the file; a folder is chosen with
  // the dialog's confirm button instead (Return only enters it). True once the dialog closed.
  // Empty once the dialog closed, else what went wrong.
  std::string answerChooser(std::string_view title, const std::filesystem::path& path, bool folder = false) {
    const Window chooser = waitForTopLevel(title);
    if (chooser == 0) return "no dialog on screen";
    const Geometry at = geometry(chooser);
    click(at.x + at.width / 2, at.y + at.height - 63);  // the file name box
    // Keys go where the X server's focus is: wait until the dialog holds it.
    const bool focused = pumpUntil([&] {
      Window focus = 0;
      int revert = 0;
      XGetInputFocus(host.display, &focus, &revert);
      return focus == chooser;
    });
    if (!focused) return "the dialog never took the focus";
    key(XK_Control_L, true);  // over the name the dialog proposes
    tap(XK_a);
    key(XK_Control_L, false);
    type(path.string());
    tap(XK_Return);
    plugin->pump(std::chrono::milliseconds(100));
    if (folder) {
      click(at.x + at.width - 57, at.y + at.height - 24);
    } else {
      tap(XK_Return);
    }
    return pumpUntil([&] { return topLevel(title) == 0; }) ? "" : "the dialog stayed open";
  }
  // Picks item 1..4 of the Instrument menu (the fourth below a separator).
  void instrumentMenuItem(int item) {
    click(872, 50);
    const Window menu = waitForTopLevel("");
    ASSERT_NE(menu, 0u) << "no menu";
    // Items 22 px high inside a 2 px border, a separator of 10 px before the fourth. A menu takes
    // no click in its first moments, and picks the item the pointer rests on.
    const Geometry m = geometry(menu);
    const int y = m.y + 2 + 22 * (item - 1) + 11 + (item == 4 ? 10 : 0);
    // On a loaded machine a menu can still be ignoring clicks after that moment (seen for over
    // 15 s with two whole test runs side by side); a click it did not take leaves it open on the
    // same item, so the click is given again, each time after a longer rest.
    bool taken = false;
    for (int attempt = 0; attempt < 8 && !taken; ++attempt) {
      XTestFakeMotionEvent(host.display, DefaultScreen(host.display), m.x + m.width / 2, y, CurrentTime);
      XSync(host.display, False);
      plugin->pump(std::chrono::milliseconds(400 * (attempt + 1)));
      click(m.x + m.width / 2, y);
      taken = pumpUntil([&] { return topLevel("") == 0; }, 5);
    }
    EXPECT_TRUE(taken) << "the menu did not take the click on item " << item;
  }
  // Imports a synthetic sung phrase through the Import Audio chooser.
  void importVoice(const std::filesystem::path& wav, std::vector<float> notes = {48.0f, 55.0f, 60.0f, 64.0f, 67.0f, 72.0f}) {
    write_wav(wav, voice_core::testing::phrase(notes, 1.6f, 0.3f, 48000), 48000);
    click(278, 129);  // Import Audio
    ASSERT_EQ(answerChooser("Import voice audio and map it automatically", wav), "");
  }

  // Waits until the notice line matches its golden crop; when writing the golden crops, waits
  // until `ready` holds and writes it.
  template <typename Ready>
  bool waitForNotice(std::string_view name, Ready ready, int seconds = 10) {
    if (const char* write = std::getenv("MURMELIN_WRITE_GOLDEN"); write != nullptr && std::string_view(write) == "1") {
      if (!pumpUntil(ready, seconds)) return false;
      plugin->pump(std::chrono::milliseconds(300));
      write_png(capture(kNoticeX, kNoticeY, kNoticeW, kNoticeH), golden_path(name));
      return true;
    }
    return waitForGolden(name, kNoticeX, kNoticeY, kNoticeW, kNoticeH, seconds);
  }
  // A top-level window of the display (the editor's dialogs and menus), found by its title or, with
  // an empty title, any shown one that is not the host's.
  Window topLevel(std::string_view title) const {
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    XSync(host.display, False);
    if (XQueryTree(host.display, DefaultRootWindow(host.display), &root, &parent, &children, &count) == 0) return 0;
    Window found = 0;
    for (unsigned int i = 0; i < count && found == 0; ++i) {
      XWindowAttributes attributes{};
      if (children[i] == host.window || XGetWindowAttributes(host.display, children[i], &attributes) == 0 ||
          attributes.map_state != IsViewable) {
        continue;
      }
      XTextProperty name{};
      std::string text;
      if (XGetWMName(host.display, children[i], &name) != 0 && name.value != nullptr) {
        text.assign(reinterpret_cast<const char*>(name.value), name.nitems);
        XFree(name.value);
      }
      if (title.empty() ? attributes.override_redirect != 0 : text == title) found = children[i];
    }
    if (children != nullptr) XFree(children);
    return found;
  }
  Window waitForTopLevel(std::string_view title) {
    Window found = 0;
    pumpUntil([&] { return (found = topLevel(title)) != 0; });
    return found;
  }
  struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
  };
  Geometry geometry(Window window) const {
    XWindowAttributes attributes{};
    XGetWindowAttributes(host.display, window, &attributes);
    return {attributes.x, attributes.y, attributes.width, attributes.height};
  }

  // Pointer events at screen positions (the host's window sits at the origin).
  void click(int x, int y) {
    XTestFakeMotionEvent(host.display, DefaultScreen(host.display), x, y, CurrentTime);
    XTestFakeButtonEvent(host.display, 1, True, CurrentTime);
    XTestFakeButtonEvent(host.display, 1, False, CurrentTime);
    XSync(host.display, False);
  }
  void button(int x, int y, bool down) {
    XTestFakeMotionEvent(host.display, DefaultScreen(host.display), x, y, CurrentTime);
    XTestFakeButtonEvent(host.display, 1, down ? True : False, CurrentTime);
    XSync(host.display, False);
  }
  // To the editor's corner, where no control is; the editor takes the motion in the pump.
  void movePointerAway() {
    XTestFakeMotionEvent(host.display, DefaultScreen(host.display), 959, 699, CurrentTime);
    XSync(host.display, False);
    plugin->pump(std::chrono::milliseconds(200));
  }
  void key(KeySym symbol, bool down) {
    XTestFakeKeyEvent(host.display, XKeysymToKeycode(host.display, symbol), down ? True : False, CurrentTime);
    XSync(host.display, False);
  }
  void tap(KeySym symbol) {
    key(symbol, true);
    key(symbol, false);
  }
  // Types plain ASCII text, with Shift where the key map needs it.
  void type(std::string_view text) {
    for (const char c : text) {
      KeySym symbol = 0;
      switch (c) {
        case '/': symbol = XK_slash; break;
        case '.': symbol = XK_period; break;
        case '-': symbol = XK_minus; break;
        case '_': symbol = XK_underscore; break;
        default: symbol = static_cast<KeySym>(static_cast<unsigned char>(c)); break;
      }
      const KeyCode code = XKeysymToKeycode(host.display, symbol);
      const bool shifted = XkbKeycodeToKeysym(host.display, code, 0, 0) != symbol;
      if (shifted) key(XK_Shift_L, true);
      XTestFakeKeyEvent(host.display, code, True, CurrentTime);
      XTestFakeKeyEvent(host.display, code, False, CurrentTime);
      if (shifted) key(XK_Shift_L, false);
      XSync(host.display, False);
      plugin->pump(std::chrono::milliseconds(5));
    }
  }

  // Made once the private display runs.
  std::unique_ptr<HostWindow> host_window;
  HostWindow& host = *host_window;
  std::unique_ptr<Bundle> bundle;
  std::unique_ptr<Instance> plugin;
  const clap_plugin_gui_t* gui = nullptr;
  const murmelin_actions_extension* actions = nullptr;
  Window child = 0;
  bool editor_open = false;
};

TEST_F(MurmelinWindow, PaintsItsPageAndKeepsTheComputerKeysAfterPanic) {
  // Card, unison panel and the input meter's track, where no component covers them.
  EXPECT_TRUE(near(host.pixel_at(child, 20, 400), 0x1A1F2C));
  EXPECT_TRUE(near(host.pixel_at(child, 48, 443), 0x202637));
  EXPECT_TRUE(near(host.pixel_at(child, 28 + 60, 180 + 4), 0x343D52)) << "silent input: an empty track";
  EXPECT_TRUE(near(host.pixel_at(child, kC4X, kC4Y), kPlainWhite)) << "an unmapped white key";
  EXPECT_TRUE(near(host.pixel_at(child, key_centre_x(61, 36), kBlackY), kPlainBlack)) << "an unmapped black key";
  // The heading, buttons and caption of the header, and the plain keyboard at octave 4.
  expectGolden("header.png", 28, 28, 904, 45);
  expectGolden("keyboard.png", kKeysX, kKeysY, 904, 170);

  click(793, 129);  // Panic
  plugin->pump(std::chrono::milliseconds(200));
  key(XK_c, true);
  EXPECT_TRUE(waitForPixel(kC4X, kC4Y, kPressedWhite)) << "the computer key C did not press C4 after Panic; pixel "
                                                       << std::hex << host.pixel_at(child, kC4X, kC4Y);
  key(XK_c, false);
  EXPECT_TRUE(waitForPixel(kC4X, kC4Y, kPlainWhite)) << "C4 stayed down";

  // A black key held with the mouse.
  button(key_centre_x(61, 36), kBlackY, true);
  EXPECT_TRUE(waitForPixel(key_centre_x(61, 36), kBlackY, kPressedBlack)) << std::hex << host.pixel_at(child, key_centre_x(61, 36), kBlackY);
  button(key_centre_x(61, 36), kBlackY, false);
  movePointerAway();
  EXPECT_TRUE(waitForPixel(key_centre_x(61, 36), kBlackY, kPlainBlack));
}

// The Advanced page on a 900-pixel screen: the editor stays within it, with room for the host's
// title bar, paints down to its bottom edge, and the page's lower controls scroll into view.
TEST_F(MurmelinWindow, TheAdvancedPageFitsANineHundredPixelScreen) {
  ASSERT_EQ(DisplayHeight(host.display, DefaultScreen(host.display)), 900);
  XResizeWindow(host.display, host.window, 960, 900);
  XSync(host.display, False);
  click(883, 129);  // Advanced
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  ASSERT_TRUE(pumpUntil([&] { return gui->get_size(&plugin->plugin(), &width, &height) && height != 700; }))
      << "the editor did not change to its Advanced page";
  EXPECT_LE(height, 860u) << "taller than a 900-pixel screen leaves room for";
  ASSERT_TRUE(pumpUntil([&] { return geometry(child).height == static_cast<int>(height); }));
  const Geometry shown = geometry(child);
  EXPECT_LE(shown.y + shown.height, 900);
  movePointerAway();
  // The card's edge and the background under the bottom margin, where no control is.
  EXPECT_TRUE(waitForPixel(5, static_cast<int>(height) - 5, 0x11141D))
      << "the bottom edge is not painted; pixel " << std::hex << host.pixel_at(child, 5, static_cast<int>(height) - 5);

  // The page's viewport scrolls: the wheel over it moves what it shows.
  const int view_x = 480;
  const int view_y = static_cast<int>(height) - 120;
  const Crop before = capture(28, view_y - 60, 904, 120);
  XTestFakeMotionEvent(host.display, DefaultScreen(host.display), view_x, view_y, CurrentTime);
  for (int notch = 0; notch < 6; ++notch) {
    XTestFakeButtonEvent(host.display, 5, True, CurrentTime);
    XTestFakeButtonEvent(host.display, 5, False, CurrentTime);
  }
  XSync(host.display, False);
  EXPECT_TRUE(pumpUntil([&] { return pixels_off(capture(28, view_y - 60, 904, 120), before) > 100; }))
      << "the Advanced page did not scroll";
}

TEST_F(MurmelinWindow, HoldingCAcrossAnOctaveChangeMovesTheNote) {
  // At octave 5 the keyboard shows C3..C7, so C5 sits where C4 sat and C4 one octave to the left.
  constexpr int kC4AtOctave5X = 28 + static_cast<int>(7.5 * 904.0 / 29.0);
  click(100, 20);  // the heading: focus back to the keyboard
  plugin->pump(std::chrono::milliseconds(200));
  key(XK_c, true);
  ASSERT_TRUE(waitForPixel(kC4X, kC4Y, kPressedWhite)) << "C4 not pressed";
  key(XK_bracketright, true);
  key(XK_bracketright, false);
  double octave = 0;
  for (int attempt = 0; attempt < 100 && octave != 5.0 / 8.0; ++attempt) {
    plugin->pump(std::chrono::milliseconds(20));
    const auto value = plugin->param_value(id_of("computer_keyboard_octave"));
    ASSERT_TRUE(value.has_value());
    octave = *value;
  }
  EXPECT_EQ(octave, 5.0 / 8.0) << "\"]\" did not raise the octave to 5 of 0..8 (normalised by the wrapper)";
  EXPECT_TRUE(waitForPixel(kC4X, kC4Y, kPressedWhite)) << "C5 is not held after the change";
  EXPECT_TRUE(waitForPixel(kC4AtOctave5X, kC4Y, kPlainWhite)) << "C4 was not released";
  key(XK_c, false);
  EXPECT_TRUE(waitForPixel(kC4X, kC4Y, kPlainWhite)) << "C5 stayed down";
}

// The host moves the octave from its audio thread; the editor follows through its async update.
TEST_F(MurmelinWindow, HostAutomationOfTheOctaveMovesTheComputerKeys) {
  activate();
  struct Case {
    double normalised;
    int lowest_shown;
    int c_plays;
  };
  for (const Case& c : {Case{0.0, 0, 12}, Case{1.0, 72, 108}}) {
    SCOPED_TRACE(c.c_plays);
    feed({}, 0, 256, {{id_of("computer_keyboard_octave"), c.normalised}});
    // The lowest key shown is a C at the keyboard's left edge: with C pressed, the pressed key sits
    // where this note falls among the shown white keys.
    const int x = white_centre_x(c.c_plays, c.lowest_shown);
    click(100, 20);
    // The key is held until the keyboard has had a second to repaint it (an unoptimised build on a
    // loaded machine takes longer than a few tens of milliseconds), and pressed again while the
    // first press may have come before the editor took the keyboard's focus.
    ASSERT_TRUE(pumpUntil(
        [&] {
          key(XK_c, true);
          const bool pressed = waitForPixel(x, kC4Y, kPressedWhite, 1);
          key(XK_c, false);
          return pressed;
        },
        2))
        << "C does not press note " << c.c_plays;
    EXPECT_TRUE(waitForPixel(x, kC4Y, kPlainWhite));
  }
}

// Notes the host plays light their keys within a few of the editor's ticks and go out with their
// releases; a click on a key the host holds, let go, leaves it lit.
TEST_F(MurmelinWindow, TheHostsNotesLightTheKeys) {
  activate();
  const int c_sharp_x = key_centre_x(61, 36);
  const auto block = [&](const std::vector<NoteEvent>& notes) {
    std::vector<float> silence(256, 0.0f);
    ASSERT_EQ(plugin->process({{silence, silence}}, 256, {}, notes).status, CLAP_PROCESS_CONTINUE);
  };
  block({NoteEvent{60, 0.8, true, 10}, NoteEvent{61, 0.6, true, 20}});
  EXPECT_TRUE(waitForPixel(kC4X, kC4Y, kPressedWhite)) << "C4 not lit; pixel " << std::hex << host.pixel_at(child, kC4X, kC4Y);
  EXPECT_TRUE(waitForPixel(c_sharp_x, kBlackY, kPressedBlack)) << "C#4 not lit; pixel " << std::hex << host.pixel_at(child, c_sharp_x, kBlackY);

  button(kC4X, kC4Y, true);
  button(kC4X, kC4Y, false);
  movePointerAway();
  block({});
  plugin->pump(std::chrono::milliseconds(200));
  EXPECT_TRUE(near(host.pixel_at(child, kC4X, kC4Y), kPressedWhite)) << "the click's release put out the host's C4";

  block({NoteEvent{60, 0.0, false, 100}});
  EXPECT_TRUE(waitForPixel(kC4X, kC4Y, kPlainWhite)) << "C4 stayed lit after its release";
  EXPECT_TRUE(near(host.pixel_at(child, c_sharp_x, kBlackY), kPressedBlack)) << "C#4 went out with C4";
  block({NoteEvent{61, 0.0, false, 0}});
  EXPECT_TRUE(waitForPixel(c_sharp_x, kBlackY, kPlainBlack)) << "C#4 stayed lit after its release";
}

// A computer key pressed between two blocks reaches the engine at the next block's start: its
// sound begins where that of the host's C4 at the first sample does, and the host's C4 half a
// block in sounds half a block later, so a key placed anywhere else would show. Where notes played
// within one block land is the processor's to test, on a clock of the test's.
TEST_F(MurmelinWindow, AComputerKeyPlaysFromTheStartOfTheNextBlock) {
  activate();
  // One sung C4 and no fill: only the Cs are mapped, the other keys stay silent.
  feed({}, 0, 256, {{id_of("fill_range"), 0.0}});
  const test_support::TemporaryFolder folder("murmelin-offset");
  importVoice(folder.path() / "voice.wav", {60.0f});
  ASSERT_TRUE(pumpUntil([&] { return engine_status().analysis_state == 3 && engine_status().mapped_note_count > 0; }, 120));
  constexpr int kBlock = 512;
  // Blocks, the first with `notes`, until one sounds: where its sound begins, counted from the
  // first block's start. The sung note rises through -60 dBFS within a few milliseconds of its
  // start; a note held after its take has faded still leaves traces near -120 dBFS, far below that.
  const auto sound_begins = [&](const std::vector<NoteEvent>& notes) {
    std::vector<float> silence(kBlock, 0.0f);
    for (int block = 0; block < 40; ++block) {
      const BlockResult result = plugin->process({{silence, silence}}, kBlock, {}, block == 0 ? notes : std::vector<NoteEvent>{});
      EXPECT_EQ(result.status, CLAP_PROCESS_CONTINUE);
      if (result.outputs.empty() || result.outputs[0].empty()) return -1;
      const std::vector<float>& out = result.outputs[0][0];
      const auto loud = std::ranges::find_if(out, [](float v) { return std::fabs(v) > 1e-3f; });
      if (loud != out.end()) return block * kBlock + static_cast<int>(loud - out.begin());
    }
    return -1;
  };
  // Blocks, the first with `notes`, until the release has died away.
  const auto silent_again = [&](const std::vector<NoteEvent>& notes = {}) {
    std::vector<float> silence(kBlock, 0.0f);
    for (int block = 0; block < 2000; ++block) {
      const BlockResult result = plugin->process({{silence, silence}}, kBlock, {}, block == 0 ? notes : std::vector<NoteEvent>{});
      if (result.outputs.empty() || result.outputs[0].empty()) return false;
      if (std::ranges::all_of(result.outputs[0][0], [](float v) { return std::fabs(v) <= 1e-6f; })) return true;
    }
    return false;
  };
  const auto seen = [&](auto done, int seconds = 10) { return pumpUntil(done, seconds, std::chrono::milliseconds(5)); };
  const auto c4 = [&] { return host.pixel_at(child, kC4X, kC4Y); };

  ASSERT_TRUE(silent_again()) << "sound before any key";
  click(100, 20);  // the heading: focus back to the keyboard
  // C4 at rest, in the colour of a sung key (green, or orange when worth another take).
  const auto sung = [](juce::uint32 c) { return rgb_of(juce::Colour(c).withMultipliedSaturation(0.72f)); };
  ASSERT_TRUE(seen([&] { return near(c4(), sung(0xFF55D6B4u)) || near(c4(), sung(0xFFFFAD66u)); })) << "C4 not drawn sung: " << std::hex << c4();
  const unsigned long c4_at_rest = c4();
  const auto c_up = [&] { return near(c4(), c4_at_rest); };
  const auto c_down = [&] { return !c_up(); };
  // The first press after a click can reach the window before the keyboard holds its focus: a
  // press not drawn is let go, seen let go, and made again. Drawn, it is in the processor's hands.
  const auto first_press = [&] {
    for (int attempt = 0; attempt < 5; ++attempt) {
      key(XK_c, true);
      if (seen(c_down, 2)) return true;
      key(XK_c, false);
      if (!seen(c_up)) return false;
    }
    return false;
  };
  ASSERT_TRUE(first_press()) << "C does not press C4";
  const int from_keys = sound_begins({});
  ASSERT_GE(from_keys, 0) << "C4 never sounded from the computer keys";
  key(XK_c, false);
  ASSERT_TRUE(seen(c_up) && silent_again()) << "C4's release never died away";

  // The host's C4 at the velocity of the computer keys, at the first sample and half a block in.
  constexpr double kKeysVelocity = 0.82;
  const auto host_c4 = [&](std::uint32_t offset) {
    const int begins = sound_begins({NoteEvent{60, kKeysVelocity, true, offset}});
    EXPECT_TRUE(silent_again({NoteEvent{60, 0.0, false, 0}})) << "the host's C4 never died away";
    return begins;
  };
  const int at_start = host_c4(0);
  ASSERT_GE(at_start, 0) << "the host's C4 never sounded";
  const int half_way = host_c4(kBlock / 2);
  EXPECT_NEAR(half_way - at_start, kBlock / 2, 2) << "the sound's start does not follow its note";
  EXPECT_NEAR(from_keys, at_start, 2) << "the computer key did not play from the block's start";
}

// The input meter follows the voice input: -20 dBFS fills two thirds of the track.
TEST_F(MurmelinWindow, TheInputMeterShowsTheVoiceLevel) {
  activate();
  const std::vector<float> tone = voice_core::testing::sine(220.0f, voice_core::testing::amplitude_of_db(-20.0f), 48000, 48000);
  std::size_t at = 0;
  const bool shown = pumpUntil([&] {
    feed(tone, at % 47000, 512);
    at += 512;
    return near(host.pixel_at(child, 28 + 60, 184), 0x55D6B4) && near(host.pixel_at(child, 28 + 120, 184), 0x343D52);
  });
  EXPECT_TRUE(shown) << "bar at 60 px: " << std::hex << host.pixel_at(child, 88, 184) << ", track at 120 px: " << host.pixel_at(child, 148, 184);
  // The output meter beside it shows the monitored voice too.
  EXPECT_TRUE(near(host.pixel_at(child, 28 + 132 + 14 + 20, 184), 0x55D6B4)) << std::hex << host.pixel_at(child, 194, 184);
}


// A voice WAV imported through the on-screen chooser, analysed by the real engine: the notices, the
// keys' colours by the bank's key map and their loop dots, then "Start fresh?" answered on screen.
TEST_F(MurmelinWindow, AVoiceImportedThroughTheChooserColoursTheKeys) {
  activate();
  const test_support::TemporaryFolder folder("murmelin-import");
  const Crop before = capture(kNoticeX, kNoticeY, kNoticeW, kNoticeH);
  importVoice(folder.path() / "voice.wav");

  EXPECT_TRUE(waitForNotice("notice_analyzing.png", [&] { return pixels_off(capture(kNoticeX, kNoticeY, kNoticeW, kNoticeH), before) > 0; }))
      << "no \"Analyzing imported audio...\"";
  EXPECT_TRUE(waitForNotice("notice_imported.png", [&] { return engine_status().analysis_state == 3; }, 120))
      << "no \"Audio imported. Instrument ready.\"";
  movePointerAway();
  const murmelin_actions_status status = engine_status();
  ASSERT_EQ(status.analysis_state, 3u);
  ASSERT_GT(status.mapped_note_count, 0u);

  // Each shown key in its category's colour: a recorded key green, a generated one blue, either
  // orange when worth another take; unmapped keys plain.
  std::array<std::optional<murmelin_actions_key>, 128> mapped{};
  for (const murmelin_actions_key& k : key_map()) mapped[k.note] = k;
  const auto white = [](juce::uint32 c) { return rgb_of(juce::Colour(c).withMultipliedSaturation(0.72f)); };
  const auto black = [](juce::uint32 c) { return rgb_of(juce::Colour(c).darker(0.42f)); };
  constexpr juce::uint32 kGreen = 0xFF55D6B4u, kBlue = 0xFF7394FFu, kOrange = 0xFFFFAD66u;
  // The pointer has just left the keyboard: on a loaded machine the key it was over can still be
  // drawn hovered for a while.
  const auto painted = [&](int note) {
    const unsigned long pixel = host.pixel_at(child, key_centre_x(note, 36), black_key(note) ? kBlackY : kWhiteY);
    const auto& key = mapped[static_cast<std::size_t>(note)];
    if (!key) return near(pixel, black_key(note) ? kPlainBlack : kPlainWhite);
    const auto paint = black_key(note) ? black : white;
    return near(pixel, paint(key->source_note == note ? kGreen : kBlue)) || near(pixel, paint(kOrange));
  };
  (void)pumpUntil([&] {
    for (int note = 36; note <= 84; ++note) {
      if (!painted(note)) return false;
    }
    return true;
  });
  int coloured = 0;
  int dots = 0;
  for (int note = 36; note <= 84; ++note) {
    SCOPED_TRACE(note);
    const int x = key_centre_x(note, 36);
    const unsigned long pixel = host.pixel_at(child, x, black_key(note) ? kBlackY : kWhiteY);
    const auto& key = mapped[static_cast<std::size_t>(note)];
    EXPECT_TRUE(painted(note)) << (!key ? "unmapped " : key->source_note == note ? "recorded " : "generated ") << std::hex << pixel;
    if (!key) continue;
    ++coloured;
    if (note % 12 == 0 || note % 12 == 2 || note % 12 == 7 || note % 12 == 9) {
      // The dot, 4 px across, 5 px below the top of a white key whose middle no black key covers:
      // somewhere in this square it is solid, or the whole square is the key's colour.
      const Crop around = capture(x - 2, kKeysY + 5, 4, 4);
      const bool dot = std::ranges::any_of(around.pixels, [](unsigned long p) { return near(p, 0x243046); });
      EXPECT_TRUE(dot || std::ranges::all_of(around.pixels, [&](unsigned long p) { return near(p, pixel); }))
          << "neither a loop dot nor the key's colour";
      dots += dot ? 1 : 0;
    }
  }
  EXPECT_GT(coloured, 10);
  EXPECT_GT(dots, 0) << "no key shows a loop";

  // Instrument..., then "Start fresh..." below the separator: Cancel keeps the bank.
  for (const bool clear : {false, true}) {
    SCOPED_TRACE(clear ? "Clear Bank" : "Cancel");
    instrumentMenuItem(4);
    const Window question = waitForTopLevel("Start fresh?");
    ASSERT_NE(question, 0u) << "no \"Start fresh?\" on screen";
    // Its two buttons side by side, centred 38 px above its bottom edge.
    const Geometry q = geometry(question);
    click(q.x + q.width / 2 + (clear ? -52 : 65), q.y + q.height - 38);
    ASSERT_TRUE(pumpUntil([&] { return topLevel("Start fresh?") == 0; })) << "the question stayed open";
    movePointerAway();
    if (!clear) {
      EXPECT_EQ(engine_status().mapped_note_count, status.mapped_note_count) << "Cancel cleared the bank";
      EXPECT_FALSE(near(host.pixel_at(child, kC4X, kC4Y), kPlainWhite)) << "C4 lost its colour";
    } else {
      EXPECT_TRUE(pumpUntil([&] { return engine_status().mapped_note_count == 0; })) << "Clear Bank kept the bank";
      EXPECT_TRUE(waitForPixel(kC4X, kC4Y, kPlainWhite)) << "C4 kept its colour";
    }
  }
}

// Record, a sung phrase on the voice input, then Stop & Build: the take is analysed and announced.
TEST_F(MurmelinWindow, ARecordedTakeIsBuiltAndAnnounced) {
  activate();
  const std::vector<float> phrase = voice_core::testing::phrase({55.0f, 60.0f, 64.0f}, 1.2f, 0.3f, 48000);
  click(118, 129);  // Record Voice
  ASSERT_TRUE(pumpUntil([&] { return engine_status().analysis_state == 1; })) << "Record did not start a take";
  for (std::size_t at = 0; at < phrase.size(); at += 512) {
    feed(phrase, at, 512);
    if (at % (512 * 16) == 0) plugin->pump(std::chrono::milliseconds(1));
  }
  click(118, 129);  // Stop & Build
  EXPECT_TRUE(waitForNotice("notice_take_added.png", [&] { return engine_status().analysis_state == 3; }, 120))
      << "no \"Take added - N new note regions. Ready to play.\"";
  EXPECT_GT(engine_status().mapped_note_count, 0u);
}

// The bank saved, cleared, loaded and exported through the on-screen choosers of the Instrument
// menu.
TEST_F(MurmelinWindow, TheMenusChoosersSaveLoadAndExportTheBank) {
  activate();
  // Import Audio as the idle editor draws it: enabled only while nothing is analysed or recorded.
  const auto import_button = [&] { return capture(278 - 40, 129 - 9, 80, 18); };
  const Crop idle_import = import_button();
  const test_support::TemporaryFolder folder("murmelin-files");
  importVoice(folder.path() / "voice.wav");
  ASSERT_TRUE(pumpUntil([&] { return engine_status().analysis_state == 3 && engine_status().mapped_note_count > 0; }, 120));
  const std::uint32_t mapped = engine_status().mapped_note_count;
  // The menu offers saving and exporting once the editor's status cycle has seen the bank (C4,
  // sung, turns green) and seen the analysis end (Import Audio drawn enabled again): the keys can
  // show a bank the editor still counts as busy.
  const auto bank_on_screen = [&] {
    return pumpUntil([&] {
      return !near(host.pixel_at(child, kC4X, kC4Y), kPlainWhite) && pixels_off(import_button(), idle_import) <= kPixelsAllowedOff;
    });
  };
  ASSERT_TRUE(bank_on_screen());

  const std::filesystem::path saved = folder.path() / "kept.mmz";
  instrumentMenuItem(2);
  ASSERT_EQ(answerChooser("Save self-contained instrument", saved), "");
  EXPECT_TRUE(pumpUntil([&] { return std::filesystem::exists(saved) && std::filesystem::file_size(saved) > 0; })) << "nothing saved";

  instrumentMenuItem(4);
  const Window question = waitForTopLevel("Start fresh?");
  ASSERT_NE(question, 0u);
  const Geometry q = geometry(question);
  click(q.x + q.width / 2 - 52, q.y + q.height - 38);  // Clear Bank
  ASSERT_TRUE(pumpUntil([&] { return engine_status().mapped_note_count == 0; }));
  ASSERT_TRUE(waitForPixel(kC4X, kC4Y, kPlainWhite));

  instrumentMenuItem(1);
  ASSERT_EQ(answerChooser("Load Murmelin instrument", saved), "");
  EXPECT_TRUE(pumpUntil([&] { return engine_status().analysis_state == 3 && engine_status().mapped_note_count == mapped; }))
      << "the saved bank did not come back";
  ASSERT_TRUE(bank_on_screen());

  const std::filesystem::path exported = folder.path() / "export";
  std::filesystem::create_directory(exported);
  instrumentMenuItem(3);
  ASSERT_EQ(answerChooser("Choose where to export processed WAV samples and SFZ", exported, true), "");
  const auto has_sfz = [&] {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(exported)) {
      if (entry.path().extension() == ".sfz") return true;
    }
    return false;
  };
  EXPECT_TRUE(pumpUntil(has_sfz)) << "no SFZ in the chosen folder";
}

// A WAV dragged from another X client onto the editor (the XDND protocol, with this test as the
// drag source): the page shows its drop outline while the file hovers, and the drop imports it.
TEST_F(MurmelinWindow, AWavDroppedOnThePageIsImported) {
  activate();
  const test_support::TemporaryFolder folder("murmelin-drop");
  const std::filesystem::path wav = folder.path() / "dropped.wav";
  write_wav(wav, voice_core::testing::phrase({55.0f, 60.0f, 64.0f}, 1.6f, 0.3f, 48000), 48000);
  Display* d = host.display;
  const auto atom = [&](const char* name) { return XInternAtom(d, name, False); };
  const Atom selection = atom("XdndSelection");
  const Atom uri_list = atom("text/uri-list");
  ASSERT_TRUE(XSetSelectionOwner(d, selection, host.window, CurrentTime));
  const auto send = [&](const char* type, long l1, long l2, long l3, long l4) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = child;
    event.xclient.message_type = atom(type);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(host.window);
    event.xclient.data.l[1] = l1;
    event.xclient.data.l[2] = l2;
    event.xclient.data.l[3] = l3;
    event.xclient.data.l[4] = l4;
    XSendEvent(d, child, False, NoEventMask, &event);
    XSync(d, False);
  };
  // Answers the editor's requests for the dragged data and notes its replies.
  bool accepted = false;
  bool served = false;
  bool finished = false;
  const auto serve = [&] {
    while (XPending(d) > 0) {
      XEvent event{};
      XNextEvent(d, &event);
      if (event.type == SelectionRequest) {
        const XSelectionRequestEvent& request = event.xselectionrequest;
        const std::string uri = "file://" + wav.string() + "\r\n";
        XChangeProperty(d, request.requestor, request.property, request.target, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(uri.data()), static_cast<int>(uri.size()));
        XEvent reply{};
        reply.xselection.type = SelectionNotify;
        reply.xselection.requestor = request.requestor;
        reply.xselection.selection = request.selection;
        reply.xselection.target = request.target;
        reply.xselection.property = request.property;
        reply.xselection.time = request.time;
        XSendEvent(d, request.requestor, False, NoEventMask, &reply);
        XSync(d, False);
        served = true;
      } else if (event.type == ClientMessage && event.xclient.message_type == atom("XdndStatus")) {
        accepted = (event.xclient.data.l[1] & 1) != 0;
      } else if (event.type == ClientMessage && event.xclient.message_type == atom("XdndFinished")) {
        finished = true;
      }
    }
  };
  constexpr unsigned long kDropOutline = 0x4EC3A5;  // E655D6B4 over the page's 11141D
  // The editor asks for the data at the first position and shows the drag at the next one, as
  // the pointer moves on.
  send("XdndEnter", 3L << 24, static_cast<long>(uri_list), 0, 0);
  send("XdndPosition", 0, (480L << 16) | 300L, CurrentTime, static_cast<long>(atom("XdndActionCopy")));
  ASSERT_TRUE(pumpUntil([&] {
    serve();
    return accepted && served;
  })) << "the drag was not accepted, or its data never asked for";
  send("XdndPosition", 0, (481L << 16) | 301L, CurrentTime, static_cast<long>(atom("XdndActionCopy")));
  EXPECT_TRUE(pumpUntil([&] {
    serve();
    return near(host.pixel_at(child, 6, 300), kDropOutline);
  })) << "no drop outline; pixel " << std::hex << host.pixel_at(child, 6, 300);
  send("XdndDrop", 0, CurrentTime, 0, 0);
  EXPECT_TRUE(pumpUntil([&] {
    serve();
    return finished;
  })) << "the drop was never finished";
  EXPECT_TRUE(waitForPixel(6, 300, 0x11141D)) << "the outline stayed";
  EXPECT_TRUE(pumpUntil([&] { return engine_status().analysis_state == 3 && engine_status().mapped_note_count > 0; }, 120))
      << "the dropped WAV was not imported";
  EXPECT_TRUE(waitForNotice("notice_imported.png", [] { return true; })) << "no \"Audio imported. Instrument ready.\"";
}

// The editor closed while the file chooser, the menu or its first focus call waits on it: the
// chooser and the menu go with it, and what arrives afterwards (the menu's answer among it) touches
// nothing of it (which an AddressSanitizer build of the bundle would report).
TEST_F(MurmelinWindow, ClosingWithACallbackPendingTouchesNothingFreed) {
  constexpr std::string_view kChooser = "Import voice audio and map it automatically";
  click(278, 129);  // Import Audio
  ASSERT_NE(waitForTopLevel(kChooser), 0u) << "no file chooser on screen";
  closeEditor();
  EXPECT_TRUE(pumpUntil([&] { return topLevel(kChooser) == 0; })) << "the chooser outlived the editor";
  plugin->pump(std::chrono::milliseconds(200));

  openEditor();
  click(872, 50);  // Instrument...
  ASSERT_NE(waitForTopLevel(""), 0u) << "no menu";
  closeEditor();
  EXPECT_TRUE(pumpUntil([&] { return topLevel("") == 0; })) << "the menu outlived the editor";
  plugin->pump(std::chrono::milliseconds(200));

  // Made and closed at once: its posted focus call is still queued.
  const clap_plugin_t* p = &plugin->plugin();
  ASSERT_TRUE(gui->create(p, CLAP_WINDOW_API_X11, false));
  clap_window_t window{};
  window.api = CLAP_WINDOW_API_X11;
  window.x11 = host.window;
  ASSERT_TRUE(gui->set_parent(p, &window));
  ASSERT_TRUE(gui->show(p));
  gui->destroy(p);
  plugin->pump(std::chrono::milliseconds(300));

  // And the plugin still opens a working editor.
  openEditor();
  EXPECT_TRUE(near(host.pixel_at(child, kC4X, kC4Y), kPlainWhite));
}

}  // namespace
}  // namespace brindlex::clap_test_host
