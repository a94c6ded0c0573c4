// Editor hosting on a private X server: every zam-plugins editor and a scripted test editor open
// in a host window, resize within their bounds, hide, show, run on the host's timers and close.
#include "brindlex/plugin_host/editor/editor.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "brindlex/platform/shared_library.hpp"
#include "brindlex/plugin_host/nested_clap/host.hpp"
#include "brindlex/plugin_host/nested_clap/main_thread_service.hpp"
#include "brindlex/plugin_host/nested_clap/nested_clap_abi.h"
// After GoogleTest: Xlib's macros would rename parts of it.
#include <X11/Xlib.h>

#include "brindlex/test_support/connected_display.hpp"

namespace brindlex::plugin_host::nested_clap {
namespace {

// The shared base supplies host_, display_, children_of and attributes, which the tests use to
// look at the real X window tree and not just at what the editor reports.
class EditorGuiTest : public test_support::HostWindowTest {
 protected:
  EditorGuiTest() : HostWindowTest(1200, 900) {}
};

// ---- a scripted editor ---------------------------------------------------------------------

struct ScriptedGui {
  // Settings the test may change at any time, together with a record of the calls made. The
  // plugin's functions read the sizes and the accept flags when they are called, so a change after
  // opening takes effect at once.
  std::uint32_t width = 400;
  std::uint32_t height = 300;
  bool resizable = true;
  bool with_set_scale = true;
  bool accept_show = true;
  bool accept_hide = true;
  // Names of clap.gui functions to leave null. They are read when the extension is queried, so
  // they must be set before the editor is opened.
  std::set<std::string> omitted;
  int creates = 0, destroys = 0, shows = 0, hides = 0;
  // The last scale handed to set_scale; it stays 0.0 if that function was not called.
  double scale = 0.0;
  clap_xwnd parent = 0;
};

// A plugin made of C function pointers that offers clap.gui and nothing else. plugin_data holds
// the address of this object, so the object has to stay where it was built for as long as an
// editor uses it. Fields such as init and destroy stay null, which is enough for the editor calls
// made here.
class ScriptedPlugin {
 public:
  ScriptedPlugin() {
    plugin_.plugin_data = this;
    plugin_.get_extension = [](const clap_plugin_t* p, const char* id) -> const void* {
      auto* self = static_cast<ScriptedPlugin*>(p->plugin_data);
      // The id is compared as text, since the caller's string need not have the same address as
      // the constant.
      if (std::string_view(id) != CLAP_EXT_GUI) return nullptr;
      // The function table is rebuilt on every query, so that omissions a test sets after
      // construction are seen when the editor opens.
      self->refresh();
      return &self->gui_;
    };
  }
  const clap_plugin_t& plugin() const { return plugin_; }
  ScriptedGui script;

 private:
  // The functions in the table capture nothing and find their script through the plugin pointer
  // they are given.
  static ScriptedGui& of(const clap_plugin_t* p) { return static_cast<ScriptedPlugin*>(p->plugin_data)->script; }
  // Gives null for a function the script leaves out. The + before each lambda below turns it into
  // a plain function pointer, a type that can also hold nullptr.
  template <class F>
  F entry(const char* name, F function) const {
    return script.omitted.contains(name) ? nullptr : function;
  }
  void refresh() {
    // Accepts embedded X11 windows and refuses floating ones, so an editor that asked for anything
    // else would not open.
    gui_.is_api_supported = entry("is_api_supported", +[](const clap_plugin_t*, const char* api, bool floating) {
      return !floating && std::string_view(api) == CLAP_WINDOW_API_X11;
    });
    // Counts the call and returns true in one expression, as the incremented count is above 0.
    gui_.create = entry("create", +[](const clap_plugin_t* p, const char*, bool) { return ++of(p).creates > 0; });
    gui_.destroy = entry("destroy", +[](const clap_plugin_t* p) { ++of(p).destroys; });
    // Has its own switch because an editor without set_scale still opens, whereas the omissions
    // tried below make opening or closing fail.
    gui_.set_scale = script.with_set_scale ? +[](const clap_plugin_t* p, double scale) {
      of(p).scale = scale;
      return true;
    } : nullptr;
    gui_.get_size = entry("get_size", +[](const clap_plugin_t* p, std::uint32_t* w, std::uint32_t* h) {
      *w = of(p).width;
      *h = of(p).height;
      return true;
    });
    gui_.can_resize = entry("can_resize", +[](const clap_plugin_t* p) { return of(p).resizable; });
    gui_.adjust_size = entry("adjust_size", +[](const clap_plugin_t* p, std::uint32_t* w, std::uint32_t* h) {
      // A fixed-size editor refuses here, which surfaces as "plugin rejected GUI size adjustment".
      if (!of(p).resizable) return false;
      *w = std::max<std::uint32_t>(*w, 100);  // the editor's own minimum
      *h = std::max<std::uint32_t>(*h, 80);
      return true;
    });
    // The size is stored before the answer is given, so the script shows the requested size even
    // when the editor refuses it.
    gui_.set_size = entry("set_size", +[](const clap_plugin_t* p, std::uint32_t w, std::uint32_t h) {
      of(p).width = w;
      of(p).height = h;
      return of(p).resizable;
    });
    // Kept so that a test can check that the parent handed over is the container and not the host
    // window itself.
    gui_.set_parent = entry("set_parent", +[](const clap_plugin_t* p, const clap_window_t* window) {
      of(p).parent = window->x11;
      return true;
    });
    // Counted before the answer, so refused calls show up in the count too.
    gui_.show = entry("show", +[](const clap_plugin_t* p) {
      ++of(p).shows;
      return of(p).accept_show;
    });
    gui_.hide = entry("hide", +[](const clap_plugin_t* p) {
      ++of(p).hides;
      return of(p).accept_hide;
    });
  }
  clap_plugin_t plugin_{};
  // Lives inside the object, so the pointer given out by get_extension stays valid for as long as
  // the object does.
  clap_plugin_gui_t gui_{};
};

// Walks one editor through its whole life. The order matters: each step starts from the state the
// step before it left behind, and the last calls check that a closed editor refuses to work.
TEST_F(EditorGuiTest, TheScriptedEditorOpensResizesShowsHidesAndCloses) {
  ScriptedPlugin fixture;
  editor::NestedClapEditor editor;
  auto opened = editor::nested_clap_editor_open(editor, fixture.plugin(), host_, 1.5);
  ASSERT_TRUE(opened.has_value()) << opened.error().text();
  EXPECT_EQ(opened->size, (editor::EditorSize{400, 300}));
  EXPECT_TRUE(opened->resizable);
  EXPECT_EQ(fixture.script.scale, 1.5);
  EXPECT_EQ(fixture.script.parent, editor.window->container());
  // The host window must have exactly one child, the container; the plugin's window belongs inside
  // that one.
  EXPECT_EQ(children_of(host_), std::vector<Window>{static_cast<Window>(editor.window->container())});
  EXPECT_EQ(attributes(editor.window->container())->width, 400);
  // IsViewable means that the container and all of its ancestors are mapped, which is stricter
  // than being mapped itself.
  EXPECT_EQ(attributes(editor.window->container())->map_state, IsViewable);

  // The script raises 20 to its minimum width of 100 and leaves 500 as it is, since that is above
  // 80. The result and the container must both follow the adjusted size, not the requested one.
  auto resized = editor::nested_clap_editor_resize(editor, 20, 500);
  ASSERT_TRUE(resized.has_value()) << resized.error().text();
  EXPECT_EQ(*resized, (editor::EditorSize{100, 500})) << "the plugin's adjustment holds";
  EXPECT_EQ(attributes(editor.window->container())->width, 100);
  EXPECT_EQ(attributes(editor.window->container())->height, 500);

  // Opening has already shown the editor once, which is where the count of 1 comes from.
  ASSERT_TRUE(editor::nested_clap_editor_set_visible(editor, true).has_value());
  EXPECT_EQ(fixture.script.shows, 1) << "already visible: show is not called again";
  ASSERT_TRUE(editor::nested_clap_editor_set_visible(editor, false).has_value());
  // The second hide finds the editor hidden already and does not reach the plugin, so the count
  // stays at 1.
  ASSERT_TRUE(editor::nested_clap_editor_set_visible(editor, false).has_value());
  EXPECT_EQ(fixture.script.hides, 1);
  // The editor is hidden at this point. A refused show leaves it hidden and adds one to
  // refused_visibility_changes, and the caller still gets success.
  fixture.script.accept_show = false;
  ASSERT_TRUE(editor::nested_clap_editor_set_visible(editor, true).has_value()) << "a refusal is not an error";
  EXPECT_FALSE(editor.visible);
  EXPECT_EQ(editor.refused_visibility_changes, 1u);

  // A valid parent does not help: an editor that is open and not private refuses a second open
  // until it is destroyed.
  auto again = editor::nested_clap_editor_open(editor, fixture.plugin(), host_, 1.0);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text(), "nested CLAP editor is already open or has no parent");

  ASSERT_TRUE(editor::nested_clap_editor_destroy(editor).has_value());
  EXPECT_EQ(fixture.script.destroys, 1);
  EXPECT_FALSE(editor.window.has_value());
  EXPECT_TRUE(children_of(host_).empty());
  // Both resize and set_visible report an error after the destroy, so callers can't mistake a
  // closed editor for one that merely refused.
  auto closed = editor::nested_clap_editor_resize(editor, 100, 100);
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().text(), "nested CLAP editor is not open");
  ASSERT_FALSE(editor::nested_clap_editor_set_visible(editor, true).has_value());
}

// Covers the limits on scale and size, and that every failed open undoes what it had done so far.
// A failure after create must be matched by one destroy, and no container may stay in the host
// window.
TEST_F(EditorGuiTest, OpenRefusesBadScalesAndSizesAndLeavesNothingBehind) {
  struct OpenCase {
    const char* label;
    double scale;
    std::uint32_t width, height;
    bool with_set_scale;
    std::string error;  // empty: opens
    // Tells whether the failure comes before or after the plugin's create, and so how many creates
    // and destroys to expect.
    bool gui_created;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Scales are checked in two stages. Zero, negative and non-finite ones are refused before the
  // GUI exists; 0.2 and 8.5 pass that stage and fail only where set_scale would be used, which is
  // why 0.2 opens when the plugin has no set_scale. For sizes, 8192 x 4096 is accepted and one
  // more row is refused.
  const OpenCase cases[] = {
      {"scale 0", 0.0, 400, 300, true, "nested editor scale must be finite and positive", false},
      {"negative scale", -1.0, 400, 300, true, "nested editor scale must be finite and positive", false},
      {"NaN scale", nan, 400, 300, true, "nested editor scale must be finite and positive", false},
      {"infinite scale", inf, 400, 300, true, "nested editor scale must be finite and positive", false},
      {"scale 0.2 with set_scale", 0.2, 400, 300, true, "host computed an invalid GUI scale", true},
      {"scale 8.5 with set_scale", 8.5, 400, 300, true, "host computed an invalid GUI scale", true},
      {"scale 0.2 without set_scale", 0.2, 400, 300, false, "", true},
      {"8192 x 4096", 1.0, 8192, 4096, true, "", true},
      {"8192 x 4097", 1.0, 8192, 4097, true, "editor size 8192x4097 exceeds the bounded native-editor contract", true},
      {"zero width", 1.0, 0, 300, true, "editor size 0x300 exceeds the bounded native-editor contract", true},
  };
  for (const OpenCase& c : cases) {
    ScriptedPlugin fixture;
    fixture.script.width = c.width;
    fixture.script.height = c.height;
    fixture.script.with_set_scale = c.with_set_scale;
    editor::NestedClapEditor editor;
    auto opened = editor::nested_clap_editor_open(editor, fixture.plugin(), host_, c.scale);
    // This comes before the branch so that it holds for opens that succeed as well as for those
    // that fail.
    EXPECT_EQ(fixture.script.creates, c.gui_created ? 1 : 0) << c.label;
    if (c.error.empty()) {
      ASSERT_TRUE(opened.has_value()) << c.label << ": " << opened.error().text();
      EXPECT_EQ(opened->size, (editor::EditorSize{c.width, c.height})) << c.label;
      ASSERT_TRUE(editor::nested_clap_editor_destroy(editor).has_value());
    } else {
      ASSERT_FALSE(opened.has_value()) << c.label;
      EXPECT_EQ(opened.error().text(), c.error) << c.label;
      EXPECT_EQ(fixture.script.destroys, c.gui_created ? 1 : 0) << c.label << ": a created GUI is destroyed";
      EXPECT_FALSE(editor.window.has_value()) << c.label;
    }
    EXPECT_TRUE(children_of(host_).empty()) << c.label << ": no container left behind";
  }
}

// Each missing function has its own text, so a failed open names what the plugin lacks. The blocks
// after the loop take the cases that differ: a refused show, a missing destroy, no clap.gui at all
// and no parent.
TEST_F(EditorGuiTest, MissingOrRefusingGuiFunctionsGiveTheirTexts) {
  struct MissingCase {
    const char* function;
    std::string error;
  };
  // These six are needed in order to open. Destroy is not among them, as its absence shows only
  // when the editor closes.
  for (const MissingCase& c : {MissingCase{"is_api_supported", "clap.gui omitted is_api_supported"},
                               MissingCase{"create", "clap.gui omitted create"},
                               MissingCase{"get_size", "clap.gui omitted get_size"},
                               MissingCase{"can_resize", "clap.gui omitted can_resize"},
                               MissingCase{"set_parent", "clap.gui omitted set_parent"},
                               MissingCase{"show", "clap.gui omitted show"}}) {
    ScriptedPlugin fixture;
    fixture.script.omitted.insert(c.function);
    editor::NestedClapEditor editor;
    auto opened = editor::nested_clap_editor_open(editor, fixture.plugin(), host_, 1.0);
    ASSERT_FALSE(opened.has_value()) << c.function;
    EXPECT_EQ(opened.error().text(), c.error);
    EXPECT_TRUE(children_of(host_).empty()) << c.function;
  }
  {
    ScriptedPlugin fixture;
    // While opening, a refused show is an error and the GUI is destroyed again. On an editor that
    // is already open, the same refusal is only counted.
    fixture.script.accept_show = false;
    editor::NestedClapEditor editor;
    auto opened = editor::nested_clap_editor_open(editor, fixture.plugin(), host_, 1.0);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().text(), "plugin rejected GUI show");
    EXPECT_EQ(fixture.script.destroys, 1);
  }
  {
    ScriptedPlugin fixture;
    fixture.script.resizable = false;
    fixture.script.omitted.insert("destroy");  // only the closing needs it
    editor::NestedClapEditor editor;
    // Opening succeeds with destroy missing and with a fixed size; the two faults appear later, in
    // the resize and in the closing.
    ASSERT_TRUE(editor::nested_clap_editor_open(editor, fixture.plugin(), host_, 1.0).has_value());
    auto resized = editor::nested_clap_editor_resize(editor, 500, 500);
    ASSERT_FALSE(resized.has_value());
    EXPECT_EQ(resized.error().text(), "plugin rejected GUI size adjustment");
    // The error is reported after the clean-up and not in place of it: the window is gone although
    // the plugin could not be told.
    auto destroyed = editor::nested_clap_editor_destroy(editor);
    ASSERT_FALSE(destroyed.has_value());
    EXPECT_EQ(destroyed.error().text(), "clap.gui omitted destroy");
    EXPECT_FALSE(editor.window.has_value()) << "the windows go in any case";
    EXPECT_TRUE(children_of(host_).empty());
  }
  {
    clap_plugin_t without_gui{};
    without_gui.get_extension = [](const clap_plugin_t*, const char*) -> const void* { return nullptr; };
    editor::NestedClapEditor editor;
    auto opened = editor::nested_clap_editor_open(editor, without_gui, host_, 1.0);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().text(), "nested CLAP plugin does not expose clap.gui");
  }
  {
    ScriptedPlugin fixture;
    editor::NestedClapEditor editor;
    // Shares its text with the case of an editor that is already open, so the message alone does
    // not tell the two apart.
    auto opened = editor::nested_clap_editor_open(editor, fixture.plugin(), std::nullopt, 1.0);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().text(), "nested CLAP editor is already open or has no parent");
  }
}

// A private editor can open with no parent, in a detached window, and a later open with a parent
// moves it. The plugin must not notice the move, which is why the count of creates stays at 1.
TEST_F(EditorGuiTest, APrivateEditorOpensWithoutParentAndMovesToAHostWindowKeepingItsGui) {
  ScriptedPlugin fixture;
  // Declared before the editor so that it is destroyed after it; the editor keeps a pointer to
  // this table.
  platform::EditorWindowTable table;
  editor::NestedClapEditor editor(true, &table);
  auto capture_before = editor::nested_clap_editor_background_image(editor);
  ASSERT_FALSE(capture_before.has_value());
  EXPECT_EQ(capture_before.error().text(), "Background editor has not been created");

  auto opened = editor::nested_clap_editor_open(editor, fixture.plugin(), std::nullopt, 1.0);
  ASSERT_TRUE(opened.has_value()) << opened.error().text();
  EXPECT_TRUE(editor.window->detached());
  // One entry is taken while the private editor is open and given back by the destroy further
  // down.
  EXPECT_EQ(table.in_use(), 1u);
  EXPECT_TRUE(children_of(host_).empty());

  // The same call as before, now with a parent. On a detached private editor it attaches and does
  // not fail as already open.
  auto attached = editor::nested_clap_editor_open(editor, fixture.plugin(), host_, 1.0);
  ASSERT_TRUE(attached.has_value()) << attached.error().text();
  EXPECT_EQ(attached->size, opened->size);
  EXPECT_EQ(fixture.script.creates, 1) << "the GUI is not recreated";
  EXPECT_EQ(children_of(host_).size(), 1u);
  // The image has the editor's own size of 400 x 300, not the size of the host window around it.
  auto image = editor::nested_clap_editor_background_image(editor);
  ASSERT_TRUE(image.has_value()) << image.error().text();
  EXPECT_EQ(image->width, 400u);
  EXPECT_EQ(image->height, 300u);

  // Once attached, a private editor refuses another open just as a direct one does.
  auto third = editor::nested_clap_editor_open(editor, fixture.plugin(), host_, 1.0);
  ASSERT_FALSE(third.has_value()) << "attached already";
  ASSERT_TRUE(editor::nested_clap_editor_destroy(editor).has_value());
  EXPECT_EQ(table.in_use(), 0u);

  // Made without the private flag, so capture is refused although the editor is open. It uses the
  // same plugin again, which also shows that a GUI can be created anew after its destroy.
  editor::NestedClapEditor shown_in_daw;
  ASSERT_TRUE(editor::nested_clap_editor_open(shown_in_daw, fixture.plugin(), host_, 1.0).has_value());
  auto refused = editor::nested_clap_editor_background_image(shown_in_daw);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "Background editor capture has not been enabled");
  ASSERT_TRUE(editor::nested_clap_editor_destroy(shown_in_daw).has_value());
}

// ---- zam-plugins ---------------------------------------------------------------------------

// One plugin of a bundle, created with the nested host and destroyed with its owner.
class LoadedPlugin {
 public:
  // Goes through the CLAP start-up in order: library, entry symbol, entry init, factory, first
  // plugin, plugin init. On failure it returns null and puts the reason in error; on success error
  // is left untouched. The object exists from the moment the symbol is found, so an early return
  // lets its destructor undo just the steps that were reached.
  static std::unique_ptr<LoadedPlugin> load(const std::filesystem::path& bundle, std::string& error) {
    auto library = platform::SharedLibrary::open(bundle);
    if (!library) {
      error = library.error().text();
      return nullptr;
    }
    auto symbol = library->symbol("clap_entry");
    if (!symbol) {
      error = symbol.error().text();
      return nullptr;
    }
    // Uses new because the constructor is private, which std::make_unique can't reach.
    auto loaded = std::unique_ptr<LoadedPlugin>(new LoadedPlugin(std::move(*library)));
    loaded->entry_ = static_cast<const clap_plugin_entry_t*>(*symbol);
    if (!loaded->entry_->init(bundle.c_str())) {
      error = "entry init failed";
      return nullptr;
    }
    // Set only once init has succeeded, so that the destructor does not call deinit on an entry
    // that was not initialised.
    loaded->initialised_ = true;
    const auto* factory = static_cast<const clap_plugin_factory_t*>(loaded->entry_->get_factory(CLAP_PLUGIN_FACTORY_ID));
    if (factory == nullptr || factory->get_plugin_count(factory) == 0) {
      error = "no plugin factory";
      return nullptr;
    }
    // Just the first plugin of the bundle is used, even if the factory offers more.
    const clap_plugin_descriptor_t* descriptor = factory->get_plugin_descriptor(factory, 0);
    loaded->plugin_ = factory->create_plugin(factory, loaded->host_.clap_host(), descriptor->id);
    // The pointer is stored before init runs, so a plugin whose init fails is still destroyed by
    // the destructor.
    if (loaded->plugin_ == nullptr || !loaded->plugin_->init(loaded->plugin_)) {
      error = "plugin creation failed";
      return nullptr;
    }
    return loaded;
  }
  // The plugin has to go before its entry is shut down. The members are destroyed after this body,
  // so the host and the library are still there during both calls.
  ~LoadedPlugin() {
    if (plugin_ != nullptr) plugin_->destroy(plugin_);
    if (initialised_) entry_->deinit();
  }
  // Valid only for an object that load returned, because plugin_ is null until the factory has
  // created the plugin.
  const clap_plugin_t& plugin() const { return *plugin_; }
  NestedHostShared& shared() { return *shared_; }

  // The host timers that are due, fired as the main-thread service fires them.
  int run_timers_for(std::chrono::milliseconds duration) {
    const auto* timers =
        static_cast<const clap_plugin_timer_support_t*>(plugin_->get_extension(plugin_, CLAP_EXT_TIMER_SUPPORT));
    int fired = 0;
    // Passes 5 ms apart: at least `duration` of timers, more on a loaded machine.
    constexpr std::chrono::milliseconds kPass{5};
    // The number of passes is fixed beforehand: 150 ms gives 30 and 20 ms gives 4, while anything
    // under 5 ms gives none.
    for (auto passes = duration / kPass; passes > 0; --passes) {
      for (clap_id id : shared_->nested_host_due_timers(std::chrono::steady_clock::now())) {
        if (timers != nullptr && timers->on_timer != nullptr) {
          timers->on_timer(plugin_, id);
          ++fired;
        }
      }
      std::this_thread::sleep_for(kPass);
    }
    return fired;
  }

 private:
  explicit LoadedPlugin(platform::SharedLibrary library) : library_(std::move(library)) {}
  // The first member, so it is destroyed last and the plugin's code stays loaded while the host is
  // torn down.
  platform::SharedLibrary library_;
  // Must come before host_, which is built from it. It records the creating thread, so load
  // belongs on the thread that also runs the timers.
  std::shared_ptr<NestedHostShared> shared_ = std::make_shared<NestedHostShared>(std::this_thread::get_id());
  NestedClapHost host_{shared_};
  const clap_plugin_entry_t* entry_ = nullptr;
  bool initialised_ = false;
  const clap_plugin_t* plugin_ = nullptr;
};

// Takes the .clap entries whose names begin with "Za". The error_code form does not throw when the
// directory can't be opened; the list is then empty and the caller's check on the count fails with
// a clear message.
std::vector<std::filesystem::path> zam_bundles() {
  std::vector<std::filesystem::path> bundles;
  std::error_code error;
  for (const auto& item : std::filesystem::directory_iterator("/usr/lib/clap", error)) {
    if (item.path().extension() == ".clap" && item.path().filename().string().starts_with("Za")) bundles.push_back(item.path());
  }
  // Directory order is unspecified, so sorting keeps the order of the runs stable.
  std::sort(bundles.begin(), bundles.end());
  return bundles;
}

// Distinct colours in an image: a blank or single-colour editor has one or two.
std::size_t distinct_colours(const platform::WindowImage& image) {
  // Pixels are compared as whole 32-bit values, so two that differ in a single bit count as two
  // colours.
  return std::set<std::uint32_t>(image.pixels.begin(), image.pixels.end()).size();
}

// Takes each installed bundle through open, timers, resize, hide, show and close in the same host
// window. Each editor must leave that window empty, because the next round expects to find exactly
// one child.
TEST_F(EditorGuiTest, EveryZamPluginsEditorRunsInAHostWindow) {
  const auto bundles = zam_bundles();
  ASSERT_GE(bundles.size(), 17u) << "the zam-plugins bundles are installed for these tests";
  // Set when ZamComp has been captured and checked at the end, so the image check can't be skipped
  // silently if that bundle is absent.
  bool screenshot_checked = false;
  for (const auto& bundle : bundles) {
    SCOPED_TRACE(bundle.filename().string());
    std::string error;
    auto loaded = LoadedPlugin::load(bundle, error);
    ASSERT_NE(loaded, nullptr) << error;
    editor::NestedClapEditor editor;
    auto opened = editor::nested_clap_editor_open(editor, loaded->plugin(), host_, 1.0);
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    EXPECT_TRUE(platform::editor_size_within_bounds(opened->size.width, opened->size.height));
    EXPECT_EQ(children_of(host_).size(), 1u);
    EXPECT_EQ(attributes(editor.window->container())->width, static_cast<int>(opened->size.width));
    EXPECT_EQ(attributes(editor.window->container())->height, static_cast<int>(opened->size.height));
    EXPECT_FALSE(children_of(static_cast<Window>(editor.window->container())).empty()) << "the plugin's window is inside";

    EXPECT_GT(loaded->shared().timer_count(), 0u) << "the editor runs on host timers";
    // 150 ms is 30 passes, and at least one of the editor's timers must come due in that time.
    EXPECT_GT(loaded->run_timers_for(std::chrono::milliseconds(150)), 0);

    if (opened->resizable) {
      auto resized = editor::nested_clap_editor_resize(editor, opened->size.width + 40, opened->size.height + 30);
      ASSERT_TRUE(resized.has_value()) << resized.error().text();
      EXPECT_TRUE(platform::editor_size_within_bounds(resized->width, resized->height));
      EXPECT_EQ(attributes(editor.window->container())->width, static_cast<int>(resized->width));
    } else {
      // An editor that calls itself fixed may still accept the resize. Either the container
      // follows the new size, or the refusal carries the known text.
      auto resized = editor::nested_clap_editor_resize(editor, opened->size.width + 40, opened->size.height + 30);
      if (resized) {
        EXPECT_EQ(attributes(editor.window->container())->width, static_cast<int>(resized->width));
      } else {
        EXPECT_EQ(resized.error().text(), "plugin rejected GUI size adjustment");
      }
    }

    ASSERT_TRUE(editor::nested_clap_editor_set_visible(editor, false).has_value());
    EXPECT_FALSE(editor.visible) << "the plugin accepted hide";
    (void)loaded->run_timers_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(editor::nested_clap_editor_set_visible(editor, true).has_value());
    EXPECT_TRUE(editor.visible);

    if (!screenshot_checked && bundle.filename() == "ZamComp.clap") {
      // Painting happens on the host's timers; give it a few rounds.
      std::size_t colours = 0;
      // Stops as soon as 16 colours are seen and gives up after 40 rounds of 50 ms, which is about
      // two seconds of timers.
      for (int round = 0; round < 40 && colours < 16; ++round) {
        (void)loaded->run_timers_for(std::chrono::milliseconds(50));
        // Captures over a connection of its own, so what is read is what the X server holds for
        // the window, not anything the editor keeps.
        auto connection = platform::X11Connection::open_default();
        ASSERT_TRUE(connection.has_value());
        auto image = connection->capture(editor.window->container());
        ASSERT_TRUE(image.has_value()) << image.error().text();
        colours = distinct_colours(*image);
      }
      EXPECT_GE(colours, 16u) << "the editor's image is blank";
      screenshot_checked = true;
    }

    ASSERT_TRUE(editor::nested_clap_editor_destroy(editor).has_value());
    EXPECT_TRUE(children_of(host_).empty());
  }
  EXPECT_TRUE(screenshot_checked);
}

// ---- the editor through the instance's C interface -------------------------------------------

constexpr char kZamComp[] = "/usr/lib/clap/ZamComp.clap";

// Owns one context of the C interface for the length of a test. The members have initial values
// because the constructor body hands their addresses to the open call. Copying is deleted, since
// two owners would free the same context.
struct OpenedContext {
  OpenedContext() {
    status = brindlex_nested_clap_open(kZamComp, nullptr, "editor-abi", nullptr, nullptr, 0, &context, error,
                                       sizeof(error), 0);
  }
  ~OpenedContext() { brindlex_nested_clap_free(context); }
  OpenedContext(const OpenedContext&) = delete;
  OpenedContext& operator=(const OpenedContext&) = delete;
  brindlex_nested_clap_context* context = nullptr;
  int32_t status = -1;
  char error[2048] = {};
};

// An X window id is an integer, while the C interface takes a pointer. Going through uintptr_t
// keeps the value and avoids a cast between different widths.
void* window_handle(Window window) { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(window)); }

std::string last_error_of(const brindlex_nested_clap_context* context) {
  // Starts zeroed, so the result is an empty string if nothing is written to it.
  char text[256] = {};
  brindlex_nested_clap_last_error(context, text, sizeof(text));
  return text;
}

// In the calls below 0 means success, 1 an argument refused as such, and 4 a well-formed request
// that the editor could not carry out. A null size or context gives 1, while a missing parent or a
// scale of 0 gives 4.
TEST_F(EditorGuiTest, TheCInterfaceOpensSizesShowsAndClosesADirectEditor) {
  OpenedContext opened;
  ASSERT_EQ(opened.status, 0) << opened.error;
  brindlex_nested_editor_size size{};
  EXPECT_EQ(brindlex_nested_clap_editor_open(opened.context, window_handle(host_), 1.0, nullptr), 1);
  EXPECT_EQ(brindlex_nested_clap_editor_open(nullptr, window_handle(host_), 1.0, &size), 1);
  EXPECT_EQ(brindlex_nested_clap_editor_open(opened.context, nullptr, 1.0, &size), 4) << "a direct editor needs a parent";
  EXPECT_EQ(brindlex_nested_clap_editor_open(opened.context, window_handle(host_), 0.0, &size), 4);
  EXPECT_TRUE(children_of(host_).empty()) << "failed opens leave nothing";
  ASSERT_EQ(brindlex_nested_clap_editor_open(opened.context, window_handle(host_), 1.0, &size), 0);
  // Width is packed in the low 32 bits and height in the high 32. A size of 400 x 300 would arrive
  // as 300 * 4294967296 + 400.
  const auto width = static_cast<std::uint32_t>(size.size & 0xFFFFFFFFU);
  const auto height = static_cast<std::uint32_t>(size.size >> 32);
  ASSERT_EQ(children_of(host_).size(), 1u);
  const Window container = children_of(host_).front();
  EXPECT_EQ(attributes(container)->width, static_cast<int>(width));
  EXPECT_EQ(attributes(container)->height, static_cast<int>(height));
  EXPECT_EQ(brindlex_nested_clap_editor_open(opened.context, window_handle(host_), 1.0, &size), 4) << "already open";

  struct Bad {
    std::uint32_t width, height;
  };
  // Each pair breaks one bound by the smallest step: a zero side, a width over 8192, or a height
  // over 4096 at full width. They give 1 and not 4 because the numbers are refused as arguments.
  for (const Bad bad : {Bad{0, 10}, Bad{8193, 1}, Bad{8192, 4097}, Bad{10, 0}}) {
    EXPECT_EQ(brindlex_nested_clap_editor_resize(opened.context, bad.width, bad.height, &size), 1)
        << bad.width << "x" << bad.height;
  }
  const int32_t resized = brindlex_nested_clap_editor_resize(opened.context, width + 40, height + 30, &size);
  // An editor that reports itself resizable must succeed. One that does not may either succeed, in
  // which case the container is checked, or answer 4.
  if (size.resizable != 0 || resized == 0) {
    ASSERT_EQ(resized, 0);
    EXPECT_EQ(attributes(container)->width, static_cast<int>(size.size & 0xFFFFFFFFU));
  } else {
    EXPECT_EQ(resized, 4) << "this editor does not resize";
  }
  EXPECT_EQ(brindlex_nested_clap_editor_show(opened.context, 0), 0);
  EXPECT_EQ(brindlex_nested_clap_editor_show(opened.context, 1), 0);

  // Remote input belongs to a shared editor only.
  EXPECT_EQ(brindlex_nested_clap_editor_pointer(opened.context, 6, 0.5, 0.5, 0), 1);
  EXPECT_EQ(brindlex_nested_clap_editor_pointer(opened.context, 1, 0.5, 0.5, 256), 1);
  EXPECT_EQ(brindlex_nested_clap_editor_pointer(opened.context, 1, 0.5, 0.5, 0), 4);
  EXPECT_EQ(last_error_of(opened.context), "Invalid editor input");
  const brindlex_nested_editor_message wheel{static_cast<std::uint64_t>(host_), 0x20A, 0, 0};
  EXPECT_FALSE(brindlex_nested_clap_editor_owns_message(opened.context, &wheel)) << "a direct editor's own pointer";
  const std::string input = R"({"kind":"cancel"})";
  EXPECT_FALSE(brindlex_nested_clap_editor_input(opened.context, reinterpret_cast<const uint8_t*>(input.data()),
                                                 input.size()));
  std::vector<uint8_t> image(64 * 1024 * 1024);
  int32_t image_width = 0;
  int32_t image_height = 0;
  // 0 is the failure answer here: a direct editor has no capture enabled, however large the buffer
  // is.
  EXPECT_EQ(brindlex_nested_clap_editor_image(opened.context, image.data(), image.size(), &image_width, &image_height), 0U);

  EXPECT_EQ(brindlex_nested_clap_editor_close(opened.context), 0);
  EXPECT_TRUE(children_of(host_).empty());
  // The context outlives its editor, so a show after closing is answered with 4 and not with a
  // bad-argument code.
  EXPECT_EQ(brindlex_nested_clap_editor_show(opened.context, 1), 4) << "not open";
  EXPECT_EQ(brindlex_nested_clap_editor_close(nullptr), 1);
}

// Closing a private editor detaches it from the host window, and it can be attached again
// afterwards. This matters when a host destroys its window, as a window still inside it would be
// destroyed too.
TEST_F(EditorGuiTest, APrivateEditorThroughTheCInterfaceSurvivesClosingAndReattaches) {
  OpenedContext opened;
  ASSERT_EQ(opened.status, 0) << opened.error;
  // The switch takes 0 or 1; 2 is refused as an argument.
  EXPECT_EQ(brindlex_nested_clap_editor_private(opened.context, 2), 1);
  ASSERT_EQ(brindlex_nested_clap_editor_private(opened.context, 1), 0);
  brindlex_nested_editor_size size{};
  ASSERT_EQ(brindlex_nested_clap_editor_open(opened.context, nullptr, 1.0, &size), 0) << "no parent needed";
  EXPECT_TRUE(children_of(host_).empty());
  // A second open succeeds here because the editor is private and detached; a direct editor
  // answers 4 to the same call.
  ASSERT_EQ(brindlex_nested_clap_editor_open(opened.context, window_handle(host_), 1.0, &size), 0);
  ASSERT_EQ(children_of(host_).size(), 1u) << "moved into the host window";
  ASSERT_EQ(brindlex_nested_clap_editor_close(opened.context), 0);
  EXPECT_TRUE(children_of(host_).empty()) << "detached before the host window goes";
  ASSERT_EQ(brindlex_nested_clap_editor_open(opened.context, window_handle(host_), 1.0, &size), 0);
  EXPECT_EQ(children_of(host_).size(), 1u) << "the same editor, attached again";
  // Private mode can be switched off while the editor is attached, and the close that follows
  // still leaves the host window empty.
  ASSERT_EQ(brindlex_nested_clap_editor_private(opened.context, 0), 0);
  ASSERT_EQ(brindlex_nested_clap_editor_close(opened.context), 0);
  EXPECT_TRUE(children_of(host_).empty());
}

// The plugin's request returns at once and the container changes only in the next service call.
// The test must therefore run the service before it looks at the window.
TEST_F(EditorGuiTest, APluginsResizeRequestResizesTheContainerOnTheNextServiceCall) {
  auto created = NestedClapInstance::nested_clap_instance_create(
      NestedClapLoadRequest{kZamComp, "editor-service", std::nullopt, false, std::nullopt}, false);
  ASSERT_TRUE(created.has_value()) << created.error().text();
  // Two steps: the first * takes the owning pointer out of the result, the second the instance it
  // points to.
  NestedClapInstance& instance = **created;
  auto opened = editor::nested_clap_editor_open(instance.editor(), instance.plugin(), host_, 1.0);
  ASSERT_TRUE(opened.has_value()) << opened.error().text();
  // Asks through the host's own clap.gui extension, the same way a plugin reaches it.
  const auto* gui = static_cast<const clap_host_gui_t*>(instance.clap_host()->get_extension(instance.clap_host(), CLAP_EXT_GUI));
  ASSERT_NE(gui, nullptr);
  const std::uint32_t width = opened->size.width + 24;
  const std::uint32_t height = opened->size.height + 16;
  ASSERT_TRUE(gui->request_resize(instance.clap_host(), width, height));
  auto served = nested_clap_main_thread_service(instance);
  ASSERT_TRUE(served.has_value()) << served.error().text();
  EXPECT_TRUE(served->resize_requested);
  EXPECT_EQ(instance.editor().size, (editor::EditorSize{width, height}));
  EXPECT_EQ(attributes(instance.editor().window->container())->width, static_cast<int>(width));
  EXPECT_EQ(attributes(instance.editor().window->container())->height, static_cast<int>(height));
  // Out of bounds: refused at once and never acted on.
  EXPECT_FALSE(gui->request_resize(instance.clap_host(), 8192, 4097));
  // The service runs again to show that the refused request left nothing pending; the earlier size
  // has to stand.
  served = nested_clap_main_thread_service(instance);
  ASSERT_TRUE(served.has_value());
  EXPECT_FALSE(served->resize_requested);
  EXPECT_EQ(instance.editor().size, (editor::EditorSize{width, height}));
}

// ---- the mirror's background editor ----------------------------------------------------------

// A mirror session as the service sees it: scripted wants and results, recorded frames and failures.
struct FakeMirrorSession : editor::NestedMirrorSession {
  // Kept outside the session because the instance takes ownership of the session. The test goes on
  // scripting and reading it through this object, which the session refers to and does not copy.
  struct Log {
    editor::MirrorPendingWork next_work;
    editor::MirrorCaptureWanted wanted = editor::MirrorCaptureWanted::wanted;
    // While this is set, publishing is refused and no frame is recorded.
    std::optional<editor::MirrorPublishRefusal> publish_refusal;
    int retries_left = 0;
    std::vector<editor::EditorSize> frames;
    std::vector<std::string> failures;
  };
  explicit FakeMirrorSession(Log& log) : log_(log) {}
  // Hands over the pending work once and leaves an empty one behind. A test therefore has to set
  // frame_requested again before each service call that should capture.
  editor::MirrorPendingWork mirror_take_pending_work() override { return std::exchange(log_.next_work, editor::MirrorPendingWork{}); }
  editor::MirrorCaptureWanted mirror_capture_wanted() override { return log_.wanted; }
  base::Result<void, editor::MirrorPublishRefusal> mirror_publish_frame(std::uint32_t width, std::uint32_t height,
                                                                        std::span<const std::uint32_t> pixels) override {
    if (log_.publish_refusal) return std::unexpected(*log_.publish_refusal);
    // Widened to size_t before multiplying, so the product is not computed in 32 bits.
    EXPECT_EQ(pixels.size(), std::size_t{width} * height);
    log_.frames.push_back(editor::EditorSize{width, height});
    return {};
  }
  void mirror_capture_failed(std::string message) override { log_.failures.push_back(std::move(message)); }
  // Compares first and then takes one off. With 1 left the first call grants a retry and the
  // second does not, leaving the counter at -1.
  bool mirror_capture_retry_take() override { return log_.retries_left-- > 0; }
  Log& log_;
};

// One instance goes through all the states of a mirrored editor: not asked for, detached,
// attached, hidden, refused, no longer wanted, and wanted again. The frame count carries over from
// step to step, so inserting a capture shifts the later expectations.
TEST_F(EditorGuiTest, AMirrorViewerGetsABackgroundEditorWhileItWantsFrames) {
  auto created = NestedClapInstance::nested_clap_instance_create(
      NestedClapLoadRequest{kZamComp, "mirror-service", std::nullopt, false, std::nullopt}, false);
  ASSERT_TRUE(created.has_value()) << created.error().text();
  NestedClapInstance& instance = **created;
  FakeMirrorSession::Log log;
  instance.mirror().attach(std::make_unique<FakeMirrorSession>(log));

  // Wanting frames is not enough to open an editor; a frame has to be requested first.
  ASSERT_TRUE(nested_clap_main_thread_service(instance).has_value());
  EXPECT_FALSE(instance.editor().window.has_value()) << "no frame asked for, no editor";
  log.next_work.frame_requested = true;
  ASSERT_TRUE(nested_clap_main_thread_service(instance).has_value());
  ASSERT_TRUE(instance.editor().window.has_value()) << "opened without a parent for the viewer";
  EXPECT_TRUE(instance.editor().window->detached());
  // Far off the screen, the detached editor is read from the image the server keeps of it.
  ASSERT_EQ(log.frames.size(), 1u) << (log.failures.empty() ? "" : log.failures.front());
  EXPECT_EQ(log.frames[0], instance.editor().size);
  EXPECT_TRUE(log.failures.empty());
  // Shown in a host window, the same editor is captured for the viewer.
  ASSERT_TRUE(editor::nested_clap_editor_open(instance.editor(), instance.plugin(), host_, 1.0).has_value());
  log.next_work.frame_requested = true;
  ASSERT_TRUE(nested_clap_main_thread_service(instance).has_value());
  ASSERT_EQ(log.frames.size(), 2u) << (log.failures.empty() ? "" : log.failures.front());
  EXPECT_EQ(log.frames[1], instance.editor().size);
  EXPECT_TRUE(log.failures.empty());
  // While the host window is hidden nothing of the editor shows: no frame, and the viewer is told
  // why; once it shows, the next frame asked for comes.
  XUnmapWindow(display_, host_);
  // Waits until the server has handled the unmap, so that the service call below sees the window
  // as hidden.
  XSync(display_, False);
  log.next_work.frame_requested = true;
  ASSERT_TRUE(nested_clap_main_thread_service(instance).has_value());
  EXPECT_EQ(log.frames.size(), 2u);
  EXPECT_EQ(log.failures,
            std::vector<std::string>{"DAW editor capture failed: Editor is hidden, minimized or no longer attached"});
  log.failures.clear();
  XMapWindow(display_, host_);
  XSync(display_, False);
  log.next_work.frame_requested = true;
  ASSERT_TRUE(nested_clap_main_thread_service(instance).has_value());
  EXPECT_EQ(log.frames.size(), 3u);

  // A frame over the UI budget is retried while retries are granted, then reported.
  log.publish_refusal = editor::MirrorPublishRefusal{editor::MirrorPublishRefusal::Kind::over_budget,
                                                     "Native capture exceeded the UI budget"};
  // The first frame over budget spends this retry and reports nothing. The second finds 0 left, so
  // its failure reaches the viewer.
  log.retries_left = 1;
  log.next_work.frame_requested = true;
  ASSERT_TRUE(nested_clap_main_thread_service(instance).has_value());
  EXPECT_TRUE(log.failures.empty());
  log.next_work.frame_requested = true;
  ASSERT_TRUE(nested_clap_main_thread_service(instance).has_value());
  EXPECT_EQ(log.failures, std::vector<std::string>{"DAW editor capture failed: Native capture exceeded the UI budget"});
  // A refused frame is reported at once, retries left or not.
  log.failures.clear();
  log.publish_refusal = editor::MirrorPublishRefusal{editor::MirrorPublishRefusal::Kind::refused,
                                                     "Capture dimensions exceed the local mirror bound"};
  // Set again because the failed attempt above took the counter below 0. It must still be 1
  // afterwards, which shows that a plain refusal does not ask for a retry.
  log.retries_left = 1;
  log.next_work.frame_requested = true;
  ASSERT_TRUE(nested_clap_main_thread_service(instance).has_value());
  EXPECT_EQ(log.failures,
            std::vector<std::string>{"DAW editor capture failed: Capture dimensions exceed the local mirror bound"});
  EXPECT_EQ(log.retries_left, 1) << "no retry is spent on a refused frame";
  // From here on, frames are accepted and counted again.
  log.publish_refusal.reset();

  // Nobody wants frames any more: the editor opened for them stays where the host window shows it,
  // and goes as the user's own when that window closes it.
  log.wanted = editor::MirrorCaptureWanted::busy;
  ASSERT_TRUE(nested_clap_main_thread_service(instance).has_value());
  EXPECT_TRUE(instance.editor().window.has_value()) << "a busy session is not a no";
  log.wanted = editor::MirrorCaptureWanted::not_wanted;
  ASSERT_TRUE(nested_clap_main_thread_service(instance).has_value());
  ASSERT_TRUE(instance.editor().window.has_value()) << "shown in a host window, kept there";
  EXPECT_EQ(children_of(host_).size(), 1u);
  // The service has turned the viewer's editor into an ordinary one, as nobody captures it any
  // more while the host window still shows it.
  EXPECT_FALSE(instance.editor().private_editor);

  // Wanted again with no host window: a background editor again, which goes with the viewer.
  ASSERT_TRUE(editor::nested_clap_editor_destroy(instance.editor()).has_value());
  log.wanted = editor::MirrorCaptureWanted::wanted;
  log.next_work.frame_requested = true;
  ASSERT_TRUE(nested_clap_main_thread_service(instance).has_value());
  ASSERT_TRUE(instance.editor().window.has_value());
  EXPECT_TRUE(instance.editor().window->detached());
  // Three frames were accepted before the refusals, and this is the fourth; refused frames are not
  // in the list.
  EXPECT_EQ(log.frames.size(), 4u);
  log.wanted = editor::MirrorCaptureWanted::not_wanted;
  ASSERT_TRUE(nested_clap_main_thread_service(instance).has_value());
  EXPECT_FALSE(instance.editor().window.has_value()) << "opened for the viewer, closed with it";
  EXPECT_FALSE(instance.editor().private_editor);
  EXPECT_TRUE(children_of(host_).empty());
}

// The counterpart to the test above. The editor is open before the mirror asks for anything, so
// the service uses it for capture but does not own its lifetime.
TEST_F(EditorGuiTest, AnEditorTheUserOpenedStaysWhenTheMirrorStopsWanting) {
  auto created = NestedClapInstance::nested_clap_instance_create(
      NestedClapLoadRequest{kZamComp, "mirror-kept", std::nullopt, false, std::nullopt}, false);
  ASSERT_TRUE(created.has_value()) << created.error().text();
  NestedClapInstance& instance = **created;
  // Set before opening so that capture is enabled even though the editor goes straight into a host
  // window.
  instance.editor().private_editor = true;
  ASSERT_TRUE(editor::nested_clap_editor_open(instance.editor(), instance.plugin(), host_, 1.0).has_value());
  FakeMirrorSession::Log log;
  instance.mirror().attach(std::make_unique<FakeMirrorSession>(log));
  log.next_work.frame_requested = true;
  ASSERT_TRUE(nested_clap_main_thread_service(instance).has_value());
  EXPECT_EQ(log.frames.size(), 1u);
  // The same change closed the detached editor in the test above; here it must leave the window
  // alone.
  log.wanted = editor::MirrorCaptureWanted::not_wanted;
  ASSERT_TRUE(nested_clap_main_thread_service(instance).has_value());
  EXPECT_TRUE(instance.editor().window.has_value()) << "not opened for the mirror, not closed by it";
  EXPECT_EQ(children_of(host_).size(), 1u);
}

}  // namespace
}  // namespace brindlex::plugin_host::nested_clap
