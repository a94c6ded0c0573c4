// Brindlex's editor window in this process on a private X server: its tick, the hosted editor
// area in both modes (a test plugin's component for Shared; the fixture plugin's editor and real
// zam-plugins editors for Direct), the rack chips driven by XTest pointer events, and closing.
#include "brindlex/plugin_editor/brindlex_editor.hpp"
#include "brindlex/processor/brindlex_processor.hpp"
#include "brindlex/plugin_kinds/clap_adapter.hpp"
#include "brindlex/processor/plugin_kinds.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <iterator>
#include <fstream>
#include <filesystem>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "brindlex/platform/x11_connection.hpp"
#include "brindlex/plugin_host/test_plugins/fixture_gui.hpp"
#include "brindlex/plugin_host/test_plugins/fixture_script.hpp"
#include "brindlex/test_support/private_runtime_directory.hpp"
#include "brindlex/test_support/temporary_folder.hpp"
// After GoogleTest: Xlib's macros would rename parts of it.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include "juce_window_test.hpp"
#include "brindlex/plugin_kinds/testing/result_text.hpp"

// Whatever looks for the daemon here finds this program's own runtime directory, never the user's.
BRINDLEX_TEST_SUPPORT_PRIVATE_RUNTIME_DIRECTORY();

namespace brindlex::processor {
namespace {

using plugin_editor::BrindlexAudioProcessorEditor;
namespace editor_layout = plugin_editor::editor_layout;

// ---- a plugin of the test's own, whose editor is a component ----------------------------------

struct PaintedWorld {
  int editorWidth = 700;
  int editorHeight = 500;
  bool resizable = false;
  bool sharedCanProcess = true;
  int resizes = 0;
};

class PaintedEditor final : public juce::Component {
 public:
  void paint(juce::Graphics& g) override { g.fillAll(juce::Colour(0x30, 0xa0, 0x50)); }
};

class PaintedPlugin final : public NestedPluginAdapter,
                            public NestedAudioRole,
                            public NestedParameterRole,
                            public NestedStateRole,
                            public NestedEditorRole {
 public:
  PaintedPlugin(const NestedPluginSavedState& record, PaintedWorld& world) : saved(record), world_(world) {
    saved.pluginId = "org.test.painted";
    saved.pluginName = "Painted";
    if (saved.bridgeIdentities.getSize() == 0) saved.bridgeIdentities = juce::MemoryBlock("ids", 3);
    list = {{1, 0.5f, 0.5f, 0, "Drive", ""}};
  }
  ~PaintedPlugin() override { closeEditor(); }
  int kind() const override { return kNestedFormatClap; }
  juce::String pluginIdentity() const override { return saved.pluginId; }
  juce::String instanceIdentity() const override { return "instance-1"; }
  juce::String lastError() const override { return {}; }
  bool pollHostRequests(HostRequests&) override { return true; }
  const NestedPluginSavedState& savedState() const override { return saved; }
  NestedPluginSavedState& captureSavedState(NestedPluginSavedState& record) override { return record = saved; }
  NestedAudioRole* audio() override { return this; }
  NestedParameterRole* parameterRole() override { return this; }
  NestedStateRole* stateRole() override { return this; }
  NestedEditorRole* editor() override { return this; }

  bool activate(double, int, int, int, bool) override { return true; }
  void deactivate() override {}
  bool canProcess() const override { return !saved.privateEditor || world_.sharedCanProcess; }
  bool process(juce::AudioBuffer<float>&, juce::MidiBuffer&, juce::AudioPlayHead*) override { return true; }
  void reset() override {}
  int latencySamples() const override { return 0; }
  uint32_t tailSamples() const override { return 0; }
  const std::vector<NestedParameterDescriptor>& parameters() const override { return list; }
  bool pushParameterChange(int, float, GesturePhase) override { return true; }
  bool popParameterEvent(HostedParameterEvent&) override { return false; }
  ProcessorResult<NestedPluginSavedState> captureFreshState() override {
    NestedPluginSavedState record = saved;
    record.opaqueState = juce::MemoryBlock("0.5", 3);
    return record;
  }
  bool takeProjectDirty() override { return false; }

  bool createEditor(void*, double, EditorSize& size) override {
    if (component != nullptr) return false;
    component = std::make_unique<PaintedEditor>();
    component->setSize(world_.editorWidth, world_.editorHeight);
    size = EditorSize{world_.editorWidth, world_.editorHeight, world_.resizable};
    return true;
  }
  bool resizeEditor(int width, int height, EditorSize& size) override {
    if (component == nullptr || !world_.resizable) return false;
    ++world_.resizes;
    component->setSize(std::max(1, width), std::max(1, height));
    size = EditorSize{component->getWidth(), component->getHeight(), true};
    return true;
  }
  void setEditorVisible(bool) override {}
  void closeEditor() override { component.reset(); }
  juce::Component* editorComponent() override { return component.get(); }
  bool sendEditorInput(const juce::String&) override { return false; }
  bool usesPrivateEditor() const override { return saved.privateEditor; }

  NestedPluginSavedState saved;
  std::vector<NestedParameterDescriptor> list;
  std::unique_ptr<PaintedEditor> component;

 private:
  PaintedWorld& world_;
};

// ---- the fixture: one X server and JUCE for the suite ------------------------------------------

class EditorWindow : public JuceWindowTest {
 protected:
  static void SetUpTestSuite() {
    JuceWindowTest::SetUpTestSuite();
    keep_top_level_images();
  }
  juce::Component* nudgeTarget() override { return editor.get(); }
  void TearDown() override {
    unsetenv("BRINDLEX_FIXTURE_GUI");
    editor.reset();
    processor.reset();
    pump(50);
  }

  void make_processor() {
    processor = std::make_unique<BrindlexAudioProcessor>();
    processor->setNestedAdapterFactory(
        [this](const NestedPluginSavedState& record, const juce::String& identity) -> ProcessorResult<std::unique_ptr<NestedPluginAdapter>> {
          if (record.bundlePath.endsWith("Painted.clap")) return std::make_unique<PaintedPlugin>(record, world);
          return plugin_kinds::makeNestedAdapter(record, identity);
        });
  }
  BrindlexAudioProcessorEditor& make_editor() {
    editor.reset(dynamic_cast<BrindlexAudioProcessorEditor*>(processor->createEditor()));
    return *editor;
  }
  // On the screen at the top-left corner, painted once.
  void show_editor() {
    editor->setTopLeftPosition(0, 0);
    editor->addToDesktop(0);
    editor->setVisible(true);
    ASSERT_TRUE(pump_until([&] { return editor->paintCount() > 0; }));
  }
  // The hosted editor is open and the server has given the window the size it grew to, so that
  // the pointer finds the controls where the toolkit has put them.
  void settle() {
    ASSERT_TRUE(pump_until([&] { return editor->isHostedEditorOpen(); })) << editor->hostedStatus().getText().toStdString();
    ASSERT_TRUE(pump_until([&] {
      const auto found = attributes(reinterpret_cast<uintptr_t>(editor->getWindowHandle()));
      return found.has_value() && found->width == editor->getWidth() && found->height == editor->getHeight() && found->map_state == IsViewable;
    }));
    pump(100);
  }
  void load(const juce::String& bundle, bool shared = false) {
    juce::String error;
    ASSERT_TRUE(into(processor->facets().hosted.loadNestedClapPlugin(bundle, shared), error)) << error;
  }

  static platform::WindowImage capture(uint64_t window) {
    auto connection = platform::X11Connection::open_default();
    if (!connection) return {};
    return connection->capture(window).value_or(platform::WindowImage{});
  }
  static std::optional<XWindowAttributes> attributes(uint64_t window) {
    XSync(display_, False);
    XWindowAttributes result{};
    if (XGetWindowAttributes(display_, static_cast<Window>(window), &result) == 0) return std::nullopt;
    return result;
  }
  static std::set<Window> windows_below(Window window) {
    std::set<Window> found;
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display_, window, &root, &parent, &children, &count) == 0) return found;
    for (unsigned int index = 0; index < count; ++index) {
      found.insert(children[index]);
      found.merge(windows_below(children[index]));
    }
    if (children != nullptr) XFree(children);
    return found;
  }

  PaintedWorld world;
  std::unique_ptr<BrindlexAudioProcessor> processor;
  std::unique_ptr<BrindlexAudioProcessorEditor> editor;
};

// The audition button opens a private audition of the synth and shows its owner page in the
// desktop's browser: here Chromium, as xdg-open, which prints the page as it stands once its script
// has run. The owner's controls are offered only to the owner's token.
TEST_F(EditorWindow, TheAuditionButtonOpensTheOwnersPageInTheBrowser) {
  test_support::TemporaryFolder folder{"editor-audition"};
  const std::filesystem::path bin = folder.path() / "bin";
  const std::filesystem::path page = folder.path() / "page.html";
  std::filesystem::create_directories(bin);
  std::filesystem::create_directories(folder.path() / "library");
  {
    std::ofstream script(bin / "xdg-open");
    // The page's script may not have reached the session when one load's budget ends (its budget is
    // of virtual time); the page is loaded again, for a few seconds at most, until it has.
    script << "#!/bin/sh\n"
           << "for attempt in 1 2 3 4 5 6 7 8 9 10; do\n"
           << "  '" << BRINDLEX_CHROMIUM_EXECUTABLE << "' --headless --no-sandbox --disable-gpu --no-first-run "
           << "--user-data-dir='" << (folder.path() / "profile").string() << "' --virtual-time-budget=15000 --dump-dom \"$1\" > '"
           << page.string() << ".part' 2>/dev/null\n"
           << "  grep -q ' · ready · ' '" << page.string() << ".part' && break\n"
           << "  sleep 1\n"
           << "done\n"
           << "mv '" << page.string() << ".part' '" << page.string() << "'\n";
  }
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  const std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  ASSERT_EQ(setenv("PATH", (bin.string() + ":" + path).c_str(), 1), 0);
  ASSERT_EQ(setenv("BRINDLEX_AUDITION_DIRECTORY", (folder.path() / "library").c_str(), 1), 0);
  make_processor();
  NestedPluginSavedState record;
  record.format = kNestedFormatClap;
  record.bundlePath = BRINDLEX_TEST_PLUGINS_BUNDLE;
  record.pluginId = plugin_host::test_plugins::kInstrumentId;
  juce::String error;
  ASSERT_TRUE(into(processor->loadNestedPlugin(record, false), error)) << error;
  make_editor();
  show_editor();
  click(editor->auditionButtonForTest());
  const auto shown = [&] {
    std::ifstream file(page);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  };
  EXPECT_TRUE(pump_until([&] { return std::filesystem::exists(page); }, 120000)) << "the browser was not opened";
  const std::string dom = shown();
  EXPECT_NE(dom.find(" · ready · Host private session"), std::string::npos) << dom;
  EXPECT_NE(dom.find(R"(<button id="invite" data-owner="">)"), std::string::npos) << "the owner's controls: " << dom;
  processor->closePrivateAudition();
  ASSERT_EQ(setenv("PATH", path.c_str(), 1), 0);
  unsetenv("BRINDLEX_AUDITION_DIRECTORY");
}

// The log lines written while it is installed.
class CapturedLog final : public juce::Logger {
 public:
  CapturedLog() { juce::Logger::setCurrentLogger(this); }
  ~CapturedLog() override { juce::Logger::setCurrentLogger(nullptr); }
  void logMessage(const juce::String& message) override { lines.add(message); }
  juce::StringArray lines;
};

// ---- the tick ------------------------------------------------------------------------------------

TEST_F(EditorWindow, TheTickRefreshesSharingEveryFifthTickLogsEachDiagnosticOnceAndWaitsOutAModeChange) {
  make_processor();
  processor->prepareToPlay(48000, 128);
  load("/plugins/Painted.clap");
  std::vector<int> readAt;
  int tick = 0;
  processor->setShareStatusSource([&] {
    readAt.push_back(tick);
    return juce::JSON::parse(R"({"phase":"running","onlineNames":["Ana","",3,"Bo"]})");
  });
  BrindlexAudioProcessorEditor& window = make_editor();
  window.stopTimer();
  for (tick = 0; tick <= 10; ++tick) window.timerCallback();
  EXPECT_EQ(readAt, (std::vector<int>{0, 5, 10}));
  EXPECT_TRUE(window.shareStatusLine().isVisible());
  EXPECT_EQ(window.shareStatusLine().getText(), "Online: Ana, Bo");
  EXPECT_EQ(window.shareButtonForTest().getButtonText(), "Share (2)");
  EXPECT_EQ(window.shareButtonForTest().getTooltip(), "Guests online: Ana, Bo");
  processor->setShareStatusSource([] { return juce::JSON::parse(R"({"phase":"running","onlineNames":[]})"); });
  for (int more = 0; more < 5; ++more) window.timerCallback();
  EXPECT_FALSE(window.shareStatusLine().isVisible());
  EXPECT_EQ(window.shareButtonForTest().getButtonText(), "Share...");

  // A diagnostic that stays is logged once; another is logged again.
  {
    CapturedLog log;
    processor->setImportNotice("first");
    window.timerCallback();
    window.timerCallback();
    EXPECT_EQ(window.hostedStatus().getText(), "Audio: Import: first");
    EXPECT_EQ(window.hostedStatus().findColour(juce::Label::textColourId), juce::Colour(245, 104, 104));
    processor->setImportNotice("second");
    window.timerCallback();
    processor->setImportNotice("first");
    window.timerCallback();
    EXPECT_EQ(log.lines, juce::StringArray({"Brindlex hosted-plugin diagnostic: Import: first", "Brindlex hosted-plugin diagnostic: Import: second",
                                            "Brindlex hosted-plugin diagnostic: Import: first"}));
    processor->setImportNotice({});
  }

  // A mode change that waits for its plugin: the lines keep their values, and the status says so.
  world.sharedCanProcess = false;
  processor->setModeAdapterFactory([this](const NestedPluginSavedState& record, const juce::String&) {
    return std::make_unique<PaintedPlugin>(record, world);
  });
  window.timerCallback();
  const juce::String bridge = window.bridgeStatusLine().getText();
  juce::String message;
  ASSERT_TRUE(into(processor->facets().mode.requestEditorModeChange(true, {}), message)) << message;
  ASSERT_TRUE(processor->facets().mode.isInstrumentChanging());
  window.timerCallback();
  EXPECT_EQ(window.hostedStatus().getText(), "Restoring instrument; sharing stays connected...");
  EXPECT_EQ(window.editorModeButtonForTest().getButtonText(), "Switching mode...");
  EXPECT_FALSE(window.loadButtonForTest().isEnabled());
  EXPECT_FALSE(window.unloadButtonForTest().isEnabled());
  EXPECT_EQ(window.bridgeStatusLine().getText(), bridge);
}

// No daemon answers (this program's runtime folder names none): the bridge line keeps the link's
// word for its state, turns the problem's colour, and its tooltip says what to start and where the
// install put it.
TEST_F(EditorWindow, TheBridgeLineSaysWhenTheDaemonIsNotRunning) {
  make_processor();
  BrindlexAudioProcessorEditor& window = make_editor();
  juce::Label& line = window.bridgeStatusLine();
  ASSERT_TRUE(pump_until([&] { return line.getTooltip().isNotEmpty(); }, 20000)) << line.getText();
  const juce::String home = juce::String::fromUTF8(std::getenv("HOME"));
  EXPECT_EQ(line.getTooltip(), "brindlex-daemon is not running: start " + home +
                                   "/.local/bin/brindlex-daemon (scripts/run --daw starts it and serves the page). "
                                   "Brindlex connects to it by itself.");
  EXPECT_TRUE(line.getText() == "Bridge: retrying" || line.getText() == "Bridge: connecting") << line.getText();
  EXPECT_EQ(line.findColour(juce::Label::textColourId), juce::Colour(245, 104, 104));
}

TEST_F(EditorWindow, TheLayoutFollowsTheWidth) {
  make_processor();
  BrindlexAudioProcessorEditor& window = make_editor();
  EXPECT_EQ(window.getWidth(), 480);
  EXPECT_EQ(window.getHeight(), 390);
  // One chip, a 42-pixel rack whose status strip is the bottom 18 pixels.
  EXPECT_TRUE(window.chip(0).isVisible());
  EXPECT_FALSE(window.chip(1).isVisible());
  EXPECT_EQ(window.chip(0).getButtonText(), "+ Effect...");
  EXPECT_EQ(window.chip(0).getTooltip(), "Add the next stereo effect.");
  EXPECT_FALSE(window.chipMenuButton(0).isVisible());
  EXPECT_EQ(window.chip(0).getY(), 390 - 16 - 42 + 1);
  EXPECT_EQ(window.bridgeStatusLine().getBounds(), juce::Rectangle<int>(16, 390 - 16 - 18, 224, 18));
  // Chip cells: the synth column, then the width in columns.
  const struct {
    int width;
    int cellWidth;
  } widths[] = {{480, (448 - 56) / 2}, {581, (549 - 56) / 2}, {582, (550 - 56) / 3}, {751, (719 - 56) / 3}, {752, (720 - 56) / 4}};
  for (const auto& row : widths) {
    window.setSize(row.width, 390);
    EXPECT_EQ(window.chip(0).getWidth() + window.chipMenuButton(0).getWidth(), row.cellWidth - 2) << row.width;
  }
}

// ---- Shared mode: the adapter's component in the viewport --------------------------------------

TEST_F(EditorWindow, SharedModeShowsTheAdaptersComponentInTheViewport) {
  make_processor();
  load("/plugins/Painted.clap", true);
  make_editor();
  show_editor();
  ASSERT_TRUE(pump_until([&] { return editor->isHostedEditorOpen(); })) << editor->hostedStatus().getText().toStdString();
  auto* plugin = dynamic_cast<PaintedPlugin*>(processor->facets().hosted.primaryAdapter());
  ASSERT_NE(plugin, nullptr);
  EXPECT_TRUE(editor->hostedView().isVisible());
  EXPECT_EQ(editor->hostedView().getViewedComponent(), plugin->component.get());
  EXPECT_EQ(editor->viewportWindowId(), 0u) << "no child windows in Shared mode";
  EXPECT_EQ(editor->editorModeButtonForTest().getButtonText(), "Current mode: Shared");
  // The window grew to show the 700 x 500 editor whole.
  EXPECT_EQ(editor->getWidth(), 732);
  EXPECT_EQ(editor->getHeight(), 500 + 174 + 24);
  EXPECT_EQ(editor->hostedView().getBounds(), editor_layout::hostedEditorArea(732, 698, 0));
  EXPECT_FALSE(editor->isResizable()) << "a fixed hosted editor fixes the window";
  editor->closeHostedEditor();
  EXPECT_EQ(plugin->component, nullptr);
  EXPECT_FALSE(editor->hostedView().isVisible());
  EXPECT_EQ(editor->getWidth(), 732) << "closing keeps the size";
}

// ---- Direct mode: the fixture plugin's editor in the child windows ------------------------------

TEST_F(EditorWindow, AFixedFixtureEditorLargerThanTheAreaScrollsInsideTheChildWindows) {
  setenv("BRINDLEX_FIXTURE_GUI", "2400x1800", 1);
  make_processor();
  load(BRINDLEX_TEST_PLUGINS_BUNDLE);
  make_editor();
  show_editor();
  settle();
  ASSERT_NE(editor->viewportWindowId(), 0u);
  ASSERT_NE(editor->nestedEditorWindowId(), 0u);
  EXPECT_EQ(editor->hostedEditorSize(), juce::Rectangle<int>(2400, 1800));
  // The window is as large as the display lets it be, and still too small: both bars, 14 pixels.
  EXPECT_LE(editor->getWidth(), 1800);
  ASSERT_TRUE(editor->horizontalBar().isVisible());
  ASSERT_TRUE(editor->verticalBar().isVisible());
  EXPECT_EQ(editor->horizontalBar().getHeight(), 14);
  EXPECT_EQ(editor->verticalBar().getWidth(), 14);
  const auto view = attributes(editor->viewportWindowId());
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->width, editor->horizontalBar().getWidth());

  // Dragging the horizontal bar's thumb to the right moves the inner window left.
  juce::ScrollBar& bar = editor->horizontalBar();
  drag(bar, {20, 7}, bar, {220, 7});
  ASSERT_TRUE(pump_until([&] { return editor->scrollOffset().x > 0; }));
  const int offset = editor->scrollOffset().x;
  EXPECT_EQ(editor->scrollOffset().y, 0);
  const auto inner = attributes(editor->nestedEditorWindowId());
  ASSERT_TRUE(inner.has_value());
  EXPECT_EQ(inner->x, -offset);
  EXPECT_EQ(inner->y, 0);
  // What shows at the view's corner is the pattern at the offset.
  using plugin_host::test_plugins::fixture_gui_pattern;
  ASSERT_TRUE(pump_until([&] {
    const auto image = capture(editor->viewportWindowId());
    return !image.pixels.empty() && image.pixels[0] == fixture_gui_pattern(static_cast<uint32_t>(offset), 0);
  }));
  const auto image = capture(editor->viewportWindowId());
  ASSERT_GT(image.width, 10u);
  EXPECT_EQ(image.pixels[5 * image.width + 10], fixture_gui_pattern(static_cast<uint32_t>(offset + 10), 5));
}

TEST_F(EditorWindow, AResizableFixtureEditorFollowsTheWindow) {
  setenv("BRINDLEX_FIXTURE_GUI", "400x300r", 1);
  make_processor();
  load(BRINDLEX_TEST_PLUGINS_BUNDLE);
  make_editor();
  show_editor();
  ASSERT_TRUE(pump_until([&] { return editor->isHostedEditorOpen(); })) << editor->hostedStatus().getText().toStdString();
  EXPECT_TRUE(editor->isResizable());
  EXPECT_FALSE(editor->horizontalBar().isVisible());
  const juce::Rectangle<int> area = editor_layout::hostedEditorArea(editor->getWidth(), editor->getHeight(), 0);
  EXPECT_EQ(editor->hostedEditorSize(), juce::Rectangle<int>(area.getWidth(), area.getHeight()));
  editor->setSize(editor->getWidth() + 100, editor->getHeight());
  EXPECT_EQ(editor->hostedEditorSize().getWidth(), area.getWidth() + 100);
  const auto inner = attributes(editor->nestedEditorWindowId());
  ASSERT_TRUE(inner.has_value());
  EXPECT_EQ(inner->width, area.getWidth() + 100);
}

// ---- the rack, driven with the pointer ------------------------------------------------------------

TEST_F(EditorWindow, ChipsReorderByDragOpenByClickAndRemovalReturnsToTheSynth) {
  make_processor();
  processor->prepareToPlay(48000, 128);
  load("/usr/lib/clap/ZamEQ2.clap");
  auto bundles = juce::File("/usr/lib/vst3").findChildFiles(juce::File::findDirectories, false, "Za*.vst3");
  bundles.sort();
  for (const auto& bundle : bundles) {
    juce::String error;
    if (processor->facets().rack.insertCount() < 5) (void)into(processor->facets().rack.add(bundle.getFullPathName()), error);
  }
  ASSERT_EQ(processor->facets().rack.insertCount(), 5);
  std::vector<juce::String> keys;
  for (int position = 0; position < 5; ++position) keys.push_back(processor->facets().rack.insertKeyAt(position));
  make_editor();
  show_editor();
  settle();
  ASSERT_TRUE(editor->chip(4).isVisible());
  EXPECT_TRUE(editor->chip(5).isVisible()) << "the add chip";
  EXPECT_EQ(editor->chip(1).getButtonText(), "2. " + processor->insertRack().find(keys[1])->saved.pluginName);

  // Chip 1 dropped onto chip 4: 0, 2, 3, 4, 1.
  BrindlexAudioProcessorEditor::RackChip& source = editor->chip(1);
  drag(source, source.getLocalBounds().getCentre(), editor->chip(4), editor->chip(4).getLocalBounds().getCentre());
  std::vector<juce::String> order;
  for (int position = 0; position < 5; ++position) order.push_back(processor->facets().rack.insertKeyAt(position));
  EXPECT_EQ(order, (std::vector<juce::String>{keys[0], keys[2], keys[3], keys[4], keys[1]}));
  EXPECT_TRUE(editor->selectedInsert().isEmpty()) << "a drag opens nothing";

  // A click without movement shows that insert's editor: a VST3 component, in the inner window.
  click(editor->chip(2));
  EXPECT_EQ(editor->selectedInsert(), keys[3]);
  settle();
  EXPECT_TRUE(editor->chip(2).getToggleState());
  EXPECT_EQ(editor->editorModeButtonForTest().getButtonText(), "FX editor: local");
  ASSERT_NE(editor->nestedEditorWindowId(), 0u);
  EXPECT_TRUE(pump_until([&] { return !windows_below(static_cast<Window>(editor->nestedEditorWindowId())).empty(); }))
      << "the VST3 editor's window sits in the inner window";

  // "Remove effect" on the shown insert: the synth's editor first, then the insert goes.
  juce::StringArray items;
  std::function<void(int)> answer;
  editor->setMenuSeam([&](const juce::PopupMenu& menu, juce::Component&, std::function<void(int)> done) {
    for (juce::PopupMenu::MenuItemIterator it(menu); it.next();) {
      const auto& item = it.getItem();
      if (!item.isSeparator) items.add(juce::String(item.itemID) + " " + item.text + (item.isEnabled ? "" : " (off)"));
    }
    answer = std::move(done);
  });
  // The options button is pressed programmatically: the pointer's part is the chips'.
  editor->chipMenuButton(2).triggerClick();
  ASSERT_TRUE(pump_until([&] { return answer != nullptr; }));
  EXPECT_EQ(items, juce::StringArray({"1 Bypass effect", "2 Move earlier", "4 Move later", "3 Remove effect"}));
  answer(3);
  EXPECT_TRUE(editor->selectedInsert().isEmpty());
  EXPECT_EQ(processor->facets().rack.insertCount(), 4);
  EXPECT_EQ(processor->insertRack().find(keys[3]), nullptr);
  EXPECT_TRUE(editor->synthButtonForTest().getToggleState());
  settle();
  EXPECT_EQ(editor->currentEditorAdapter(), processor->facets().hosted.primaryAdapter());

  // The first effect cannot move earlier, the last not later.
  items.clear();
  answer = nullptr;
  editor->chipMenuButton(0).triggerClick();
  ASSERT_TRUE(pump_until([&] { return answer != nullptr; }));
  EXPECT_EQ(items[1], "2 Move earlier (off)");
  answer(0);
  items.clear();
  answer = nullptr;
  editor->chipMenuButton(3).triggerClick();
  ASSERT_TRUE(pump_until([&] { return answer != nullptr; }));
  EXPECT_EQ(items[2], "4 Move later (off)");
  answer(0);

  // This build cannot move a plugin into the Shared mode: the mode stays, and a box says why.
  click(editor->editorModeButtonForTest());
  const auto boxTitled = [](const juce::String& title) {
    for (int index = 0; index < juce::TopLevelWindow::getNumTopLevelWindows(); ++index) {
      if (juce::TopLevelWindow::getTopLevelWindow(index)->getName() == title) return true;
    }
    return false;
  };
  EXPECT_TRUE(pump_until([&] { return boxTitled("Editor mode unchanged"); }));
  EXPECT_FALSE(processor->facets().hosted.usesPrivateEditor());
  EXPECT_EQ(editor->editorModeButtonForTest().getButtonText(), "Current mode: Direct");
  for (int index = juce::TopLevelWindow::getNumTopLevelWindows() - 1; index >= 0; --index) {
    if (auto* box = dynamic_cast<juce::AlertWindow*>(juce::TopLevelWindow::getTopLevelWindow(index))) box->exitModalState(0);
  }
  pump(100);
}

// ---- the chooser ------------------------------------------------------------------------------------

TEST_F(EditorWindow, TheAddChipOpensTheChooserInTheClapFolderAndShowsTheNewEffect) {
  make_processor();
  processor->prepareToPlay(48000, 128);
  load("/usr/lib/clap/ZamEQ2.clap");
  make_editor();
  show_editor();
  settle();
  juce::String title, pattern;
  juce::File initial;
  std::function<void(const juce::File&)> answer;
  editor->setFileChooserSeam([&](const juce::String& t, const juce::File& i, const juce::String& p, std::function<void(const juce::File&)> done) {
    title = t;
    initial = i;
    pattern = p;
    answer = std::move(done);
  });
  click(editor->chip(0));
  ASSERT_TRUE(answer != nullptr);
  EXPECT_EQ(title, "Insert a stereo CLAP or VST3 audio effect");
  EXPECT_EQ(initial.getFullPathName(), "/usr/lib/clap");
  EXPECT_EQ(pattern, "*.clap;*.vst3");
  answer(juce::File("/usr/lib/vst3/ZamCompX2.vst3"));
  ASSERT_TRUE(pump_until([&] { return processor->facets().rack.insertCount() == 1; }));
  EXPECT_EQ(editor->selectedInsert(), processor->facets().rack.insertKeyAt(0));
  EXPECT_TRUE(editor->chip(0).getToggleState());
  EXPECT_EQ(editor->chip(0).getButtonText(), "1. ZamCompX2");
  settle();

  // A choice that comes back after the rack changed is dropped.
  answer = nullptr;
  click(editor->chip(1));
  ASSERT_TRUE(answer != nullptr);
  processor->facets().rack.remove(processor->facets().rack.insertKeyAt(0));
  answer(juce::File("/usr/lib/vst3/ZamCompX2.vst3"));
  pump(300);
  EXPECT_EQ(processor->facets().rack.insertCount(), 0);
  // The shown effect went: the synth's editor comes back, and the window grows around it.
  ASSERT_TRUE(pump_until([&] { return editor->selectedInsert().isEmpty(); }));
  settle();
  // Cancelled (a missing item): nothing happens. This time the chip is held a while before it is let
  // go, without moving, as a slow hand does: still a click.
  answer = nullptr;
  pointer_to(editor->chip(0), editor->chip(0).getLocalBounds().getCentre());
  button(true);
  pump(500);
  button(false);
  ASSERT_TRUE(answer != nullptr) << "a long press is a click";
  answer(juce::File("/nonexistent/None.clap"));
  pump(200);
  EXPECT_EQ(processor->facets().rack.insertCount(), 0);
}

// ---- the look of a VST3 editor in Direct mode ------------------------------------------------------

// The share of pixels of two pictures' regions whose channels differ by at most the tolerance.
double agreement(const platform::WindowImage& a, juce::Rectangle<int> inA, const platform::WindowImage& b, juce::Point<int> inB,
                 int tolerance) {
  int same = 0;
  int total = 0;
  for (int y = 0; y < inA.getHeight(); ++y) {
    for (int x = 0; x < inA.getWidth(); ++x) {
      const int ax = inA.getX() + x, ay = inA.getY() + y, bx = inB.x + x, by = inB.y + y;
      if (ax >= static_cast<int>(a.width) || ay >= static_cast<int>(a.height) || bx >= static_cast<int>(b.width) ||
          by >= static_cast<int>(b.height)) {
        ++total;
        continue;
      }
      const uint32_t pa = a.pixels[static_cast<size_t>(ay) * a.width + static_cast<size_t>(ax)];
      const uint32_t pb = b.pixels[static_cast<size_t>(by) * b.width + static_cast<size_t>(bx)];
      bool close = true;
      for (int shift : {0, 8, 16}) close = close && std::abs(static_cast<int>((pa >> shift) & 0xff) - static_cast<int>((pb >> shift) & 0xff)) <= tolerance;
      same += close ? 1 : 0;
      ++total;
    }
  }
  return total > 0 ? static_cast<double>(same) / total : 0.0;
}

TEST_F(EditorWindow, AVst3EditorInDirectModeLooksAsItDoesAlone) {
  const juce::String bundle = "/usr/lib/vst3/ZamCompX2.vst3";
  // The editor alone, in a window of its own.
  juce::VST3PluginFormat format;
  juce::OwnedArray<juce::PluginDescription> found;
  format.findAllTypesForFile(found, bundle);
  ASSERT_FALSE(found.isEmpty());
  juce::String formatError;
  auto alone = format.createInstanceFromDescription(*found[0], 48000.0, 512, formatError);
  ASSERT_NE(alone, nullptr) << formatError;
  std::unique_ptr<juce::AudioProcessorEditor> aloneEditor(alone->createEditorIfNeeded());
  ASSERT_NE(aloneEditor, nullptr);
  aloneEditor->setTopLeftPosition(0, 0);
  aloneEditor->addToDesktop(0);
  aloneEditor->setVisible(true);
  // Painted once it shows a picture and the picture has stopped changing: a loaded machine can take
  // seconds to paint it all.
  platform::WindowImage aloneImage;
  const auto painted = [&] {
    const auto earlier = capture(reinterpret_cast<uintptr_t>(aloneEditor->getWindowHandle()));
    pump(200);
    aloneImage = capture(reinterpret_cast<uintptr_t>(aloneEditor->getWindowHandle()));
    const std::set<uint32_t> colours(aloneImage.pixels.begin(), aloneImage.pixels.end());
    return aloneImage.width > 50u && colours.size() > 20u && aloneImage.pixels == earlier.pixels;
  };
  pump_until(painted);
  ASSERT_GT(aloneImage.width, 50u);
  std::set<uint32_t> colours(aloneImage.pixels.begin(), aloneImage.pixels.end());
  ASSERT_GT(colours.size(), 20u) << "the editor painted something to compare";

  make_processor();
  juce::String error;
  ASSERT_TRUE(into(processor->facets().hosted.loadNestedVst3Plugin(bundle, false), error)) << error;
  make_editor();
  show_editor();
  ASSERT_TRUE(pump_until([&] { return editor->isHostedEditorOpen(); })) << editor->hostedStatus().getText().toStdString();
  ASSERT_NE(editor->nestedEditorWindowId(), 0u);
  EXPECT_EQ(editor->hostedEditorSize(), juce::Rectangle<int>(static_cast<int>(aloneImage.width), static_cast<int>(aloneImage.height)));
  // The hosted editor paints in its own time too: its look is compared once it has come to agree, or
  // when the net runs out.
  platform::WindowImage hosted;
  const auto alike = [&] {
    hosted = capture(editor->nestedEditorWindowId());
    return hosted.width == aloneImage.width &&
           agreement(hosted, {0, 0, static_cast<int>(hosted.width), static_cast<int>(hosted.height)}, aloneImage, {0, 0}, 24) >= 0.97;
  };
  pump_until(alike);
  ASSERT_EQ(hosted.width, aloneImage.width);
  EXPECT_GE(agreement(hosted, {0, 0, static_cast<int>(hosted.width), static_cast<int>(hosted.height)}, aloneImage, {0, 0}, 24), 0.97);
  // And a region of the scene that is not the editor differs from it: the comparison can fail.
  const auto whole = capture(reinterpret_cast<uintptr_t>(editor->getWindowHandle()));
  EXPECT_LT(agreement(whole, {0, 0, 100, 100}, aloneImage, {0, 0}, 24), 0.5);
  aloneEditor.reset();
}

// ---- closing ------------------------------------------------------------------------------------

TEST_F(EditorWindow, ClosingTheEditorLeavesNoWindowBehind) {
  pump(100);
  XSync(display_, False);
  const std::set<Window> before = windows_below(DefaultRootWindow(display_));
  setenv("BRINDLEX_FIXTURE_GUI", "300x200", 1);
  make_processor();
  load(BRINDLEX_TEST_PLUGINS_BUNDLE);
  make_editor();
  show_editor();
  ASSERT_TRUE(pump_until([&] { return editor->isHostedEditorOpen(); }));
  const uint64_t viewport = editor->viewportWindowId();
  ASSERT_NE(viewport, 0u);
  processor->editorBeingDeleted(editor.get());
  editor.reset();
  XSync(display_, False);
  EXPECT_FALSE(attributes(viewport).has_value()) << "the child windows go with the editor at once";
  // The toolkit may keep helper windows of its own (never shown); nothing made since is still shown.
  const auto shown_since = [&] {
    XSync(display_, False);
    int shown = 0;
    for (const Window window : windows_below(DefaultRootWindow(display_))) {
      if (before.contains(window)) continue;
      const auto found = attributes(window);
      if (found.has_value() && found->map_state != IsUnmapped) ++shown;
    }
    return shown;
  };
  EXPECT_TRUE(pump_until([&] { return shown_since() == 0; })) << shown_since() << " windows left";
}

}  // namespace
}  // namespace brindlex::processor
