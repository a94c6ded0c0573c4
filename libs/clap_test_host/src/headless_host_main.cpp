// brindlex-headless-host: a DAW without a screen. It loads one CLAP bundle, makes instances of its
// plugin, renders them in real time (blocks of 256 frames at 48 kHz on a timer, on an audio thread
// of its own) and serves their main-thread entries (timers, descriptors, callbacks) as a DAW does,
// waking on each. A test drives it with one command a line on standard input; each command is
// answered by its data lines, if any, then one "ok ..." or "error <text>" line; "help" lists the
// commands (kCommands below). Lines beginning with "event" may come at any time:
//
//   event value <instance> <id> <value> <block> <block end ns>   a value the plugin reported from a block;
//                               the time is the steady clock's, as CLOCK_MONOTONIC
//   event delivered <instance> <id> <value> <block> <block end ns>   a "set" change, once the block that
//                               carried it to the plugin has returned (the same clock)
//   event question <button answered> | <title> | <message>   a question asked through host-questions
//
// Usage: brindlex-headless-host [--restart-at-once | --strict] <bundle.clap> [plugin id]
//   --restart-at-once   acts on a plugin's restart request and parameter rescan from inside the
//                       call, as some DAWs do (see HostOptions::restart_at_once)
//   --strict            acts at once as well, and fails the run when the plugin tells this host
//                       anything from inside a call the host is making into it, rescans its whole
//                       parameter list while active, does not activate again after a restart, or
//                       marks its state dirty while rendering offline
//                       (see HostOptions::strict): each such fault is reported at once as
//                       "event reentered <instance> <notice> inside <entry>" (or the fault's
//                       text), and the host then exits with status 3 (at quit, or when its input
//                       ends)
#include "brindlex/clap_test_host/realtime_renderer.hpp"
#include "brindlex/clap_test_host/state_file.hpp"
#include "brindlex/platform/x11_child_window.hpp"
#include "brindlex/platform/x11_fake_input.hpp"
#include "brindlex/platform/x11_window_tree.hpp"
#include "brindlex/clap_test_host/test_host.hpp"
#include "headless_questions.hpp"
#include "process_threads.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace brindlex::clap_test_host;
using Clock = std::chrono::steady_clock;

void say(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// In a sanitizer build the leak check runs here, once, instead of at exit: once the bundle is
// unmapped, whatever its static data still points to looks leaked and its stacks cannot be named.
// Leaks of the instances that just went are still found, with their stacks.
void check_leaks_before_unmapping() {
#if defined(__SANITIZE_ADDRESS__)
  __lsan_do_leak_check();
#endif
}

// Wakes the main thread; a full pipe already says there is news.
void nudge(int wake) {
  const char byte = 1;
  static_cast<void>(write(wake, &byte, 1));
}

std::string number(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.9g", value);
  return text;
}

// Every command, as "help" lists it: how it is written, what it answers, what it does.
struct CommandHelp {
  const char* usage;
  const char* answer;
  const char* does;
};
constexpr CommandHelp kCommands[] = {
    {"help", "command <usage> | <answer> | <what it does> ... ok <count>", "lists these commands"},
    {"create", "ok <instance>", "a new instance (not rendering yet)"},
    {"load <instance> <file>", "ok", "restores a saved state from the file"},
    {"save <instance> <file>", "ok <bytes>", "writes the instance's state to the file"},
    {"start", "ok <instances>", "renders every instance"},
    {"stop", "ok", "stops rendering (and deactivates)"},
    {"transport stopped|playing", "ok",
     "a DAW's transport: stopped, no block is rendered (every instance stays active and processing), and a plugin's "
     "parameters are flushed on the audio thread when it asks (params.request_flush) or a \"set\" waits for it; "
     "playing, the blocks follow on"},
    {"params <instance>", "param <id> <min> <max> <default> <value> <name> ... ok <count>", "the instance's parameters"},
    {"get <instance> <id>", "ok <value> <text>", "a parameter's value and the plugin's text for it"},
    {"set <instance> <id> <value>", "ok", "automation: the change goes with the next block"},
    {"note <instance> <key> <velocity> on|off", "ok", "a note on port 0, channel 0, at the next block's start"},
    {"level <instance>", "ok <block> <input rms> <output rms>", "of the last block rendered"},
    {"render <instance> offline|realtime", "ok",
     "the render mode, told through the plugin's clap.render (a bounce, rendered here at the same pace); with "
     "--strict, a plugin that marks its state dirty while offline is reported as a fault"},
    {"log <instance>", "log <severity> <message> ... ok <count>",
     "what the plugin wrote to the host's log (clap.log), oldest first"},
    {"requests <instance>", "ok <name>=<count> ...",
     "what the plugin asked of its host so far, and its reports of a misbehaving host (calls on the wrong thread); "
     "while rendering, also the flushes made with the transport stopped"},
    {"answer yes|no ...", "ok",
     "answers for the plugin's next questions to the user (the host-questions extension), in order; none left: none is "
     "asked"},
    {"unload", "thread <id> <name> ... ok <before> <after> mapped|unmapped",
     "stops rendering, destroys every instance and closes the bundle: the threads besides the main one before the "
     "instances went and after the bundle closed (those still running listed), and whether the library stayed mapped"},
    {"gui <instance> open", "ok <width> <height>",
     "shows the plugin's editor (clap.gui, embedded X11) in a top-level window of this host on DISPLAY, as a DAW opens "
     "a track's plugin window"},
    {"gui <instance> close", "ok", "hides and destroys the editor, then its window"},
    {"mode <instance>", "ok Shared|Direct",
     "Brindlex only: presses the editor-mode control of its editor (opened for the press when closed) with the "
     "pointer, as a user does, and answers once Brindlex's log tells how the change ended; \"error <text>\" with the "
     "text of a change Brindlex refused"},
    {"quit", "ok", "ends the host (the end of standard input does the same)"},
};

// Whether "help" lists the command: the first word of one of its usages.
bool listed(std::string_view command) {
  return std::any_of(std::begin(kCommands), std::end(kCommands), [&](const CommandHelp& entry) {
    const std::string_view usage = entry.usage;
    return usage.substr(0, usage.find(' ')) == command;
  });
}

class Host {
 public:
  Host(std::unique_ptr<Bundle> bundle, std::string plugin_id, HostOptions options)
      : bundle_(std::move(bundle)), plugin_id_(std::move(plugin_id)), options_(std::move(options)) {
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
    options_.extensions.emplace_back(BRINDLEX_HOST_QUESTIONS_EXTENSION, questions_.table());
  }
  ~Host() {
    renderer_.reset();
    close_editors();
    instances_.clear();
    for (const int fd : wake_) {
      if (fd >= 0) close(fd);
    }
  }

  // The main thread's life: stdin, the wake-up pipe, every plugin's descriptors, and the timers.
  int run() {
    std::string pending;
    bool input_open = true;
    while ((input_open || press_) && !quit_) {
      auto next = Clock::now() + std::chrono::milliseconds(250);
      for (auto& instance : instances_) next = instance->serve_main_thread(next);
      follow_editor_sizes();
      settle_press();
      std::vector<pollfd> watched{{input_open ? STDIN_FILENO : -1, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      std::vector<std::pair<Instance*, size_t>> owners;
      for (auto& instance : instances_) {
        for (const auto& item : instance->watched_descriptors()) {
          owners.emplace_back(instance.get(), watched.size());
          watched.push_back({item.fd, item.poll_events, 0});
        }
      }
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
      const int timeout = static_cast<int>(std::clamp<long>(wait + (wait >= 0 ? 1 : 0), 0, 250));
      if (poll(watched.data(), watched.size(), timeout) < 0) continue;
      for (const auto& [instance, index] : owners) instance->on_descriptor_ready(watched[index].fd, watched[index].revents);
      report_reentries();
      if (watched[1].revents != 0) {
        // A plugin that asked for its callback gets it before this host reports what it rendered,
        // as a DAW serves it at once; the reports are the test's, not the plugin's, business.
        for (auto& instance : instances_) static_cast<void>(instance->serve_main_thread(Clock::now()));
        report_values();
      }
      if (watched[0].revents != 0) {
        char buffer[4096];
        const ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
        if (got <= 0) {
          input_open = false;
        } else {
          pending.append(buffer, static_cast<size_t>(got));
        }
      }
      // A command waiting for its outcome holds back the next, so answers keep their order.
      for (auto end = pending.find('\n'); end != std::string::npos && !quit_ && !press_; end = pending.find('\n')) {
        const std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        handle(line);
        report_reentries();
      }
    }
    renderer_.reset();
    close_editors();
    for (auto& instance : instances_) instance->destroy_plugin();
    report_reentries();
    const bool reentered = reentries_told_ > 0;
    instances_.clear();
    if (reentered) {
      std::fprintf(stderr, "brindlex-headless-host: the plugin called this host from inside this host's calls %d times\n",
                   reentries_told_);
      return 3;
    }
    return 0;
  }

 private:
  // Strict mode's findings, each told once, as they come.
  void report_reentries() {
    if (!options_.strict) return;
    for (size_t index = 0; index < instances_.size(); ++index) {
      const auto found = instances_[index]->reentries();
      auto& told = reentries_seen_[instances_[index].get()];
      for (; told < found.size(); ++told) {
        say("event reentered " + std::to_string(index) + " " + found[told]);
        ++reentries_told_;
      }
    }
  }

  void report_values() {
    char drain[256];
    while (read(wake_[0], drain, sizeof drain) > 0) {
    }
    if (renderer_ == nullptr) return;
    for (size_t index = 0; index < renderer_->instance_count(); ++index) {
      for (const auto& value : renderer_->take_reported(index)) {
        const char* kind = value.delivered ? "event delivered " : "event value ";
        say(kind + std::to_string(index) + " " + std::to_string(value.id) + " " + number(value.value) + " " +
            std::to_string(value.block) + " " + std::to_string(value.block_end_ns));
      }
    }
  }

  // The plugin's editor, embedded in a shown top-level window of ours.
  struct OpenEditor {
    const clap_plugin_gui_t* gui;
    brindlex::platform::X11ChildWindow window;
    uint32_t width = 0;
    uint32_t height = 0;
  };

  // An editor that resized itself (it asked through clap.gui's request_resize) gets a window of its
  // new size, as a DAW's window follows its plugin.
  void follow_editor_sizes() {
    for (auto& [instance, editor] : editors_) {
      uint32_t width = 0;
      uint32_t height = 0;
      const Instance::PluginCall call(*instance, "gui.get_size");
      if (!editor.gui->get_size(&instance->plugin(), &width, &height) || width == 0 || height == 0) continue;
      if (width == editor.width && height == editor.height) continue;
      if (editor.window.place(0, 0, width, height)) {
        editor.width = width;
        editor.height = height;
      }
    }
  }

  std::string open_editor(Instance& instance) {
    if (editors_.count(&instance) != 0) return "error the editor is already open";
    const clap_plugin_t* plugin = &instance.plugin();
    const auto* gui = instance.extension<clap_plugin_gui_t>(CLAP_EXT_GUI);
    const Instance::PluginCall call(instance, "gui");
    if (gui == nullptr || gui->is_api_supported == nullptr || gui->create == nullptr || gui->get_size == nullptr ||
        gui->set_parent == nullptr || gui->show == nullptr || gui->destroy == nullptr ||
        !gui->is_api_supported(plugin, CLAP_WINDOW_API_X11, false)) {
      return "error the plugin has no embedded X11 editor";
    }
    auto connection = brindlex::platform::X11Connection::open_default();
    if (!connection) return "error " + connection.error().text();
    auto window = brindlex::platform::X11ChildWindow::create(connection->root_window(), "brindlex-headless-host editor");
    if (!window) return "error " + window.error().text();
    if (!gui->create(plugin, CLAP_WINDOW_API_X11, false)) return "error the plugin refused to create its editor";
    uint32_t width = 0;
    uint32_t height = 0;
    const auto refused = [&](const std::string& what) {
      gui->destroy(plugin);
      return "error " + what;
    };
    if (!gui->get_size(plugin, &width, &height)) return refused("the plugin gave no editor size");
    if (auto placed = window->place(0, 0, width, height); !placed) return refused(placed.error().text());
    clap_window_t parent{};
    parent.api = CLAP_WINDOW_API_X11;
    parent.x11 = window->id();
    if (!gui->set_parent(plugin, &parent)) return refused("the plugin refused the editor's window");
    if (!gui->show(plugin)) return refused("the plugin refused to show its editor");
    editors_.emplace(&instance, OpenEditor{gui, std::move(*window), width, height});
    return "ok " + std::to_string(width) + " " + std::to_string(height);
  }

  // A press of Brindlex's editor-mode control, made once the editor's window shows (an editor
  // opened for it maps its window only when its toolkit gets to it), then answered once Brindlex's
  // log tells how the change ended.
  void press_mode_control(Instance& instance) {
    bool opened_here = false;
    if (editors_.count(&instance) == 0) {
      const std::string opened = open_editor(instance);
      if (opened.rfind("ok", 0) != 0) return say(opened);
      opened_here = true;
    }
    // A change may wait for its plugin to come up (Brindlex gives it 35 s) before it ends.
    press_ = PendingPress{&instance, 0, Clock::now() + std::chrono::seconds(45), opened_here, false};
  }

  // The control is right-aligned in the header of the editor's window, 188 pixels from its right
  // edge, 22 from the top, 172 by 28. The pointer goes where that window stands on the screen now,
  // whatever moved it. Empty when pressed or when the window does not show yet; else the failure.
  std::optional<std::string> press_at_editor(const OpenEditor& editor) {
    auto tree = brindlex::platform::X11WindowTree::open_default(4096);
    if (!tree) return tree.error().text();
    const auto inside = tree->top_child(editor.window.id());
    const auto shown = inside != 0 && tree->viewable(inside) ? tree->rectangle(inside) : std::nullopt;
    if (!shown || shown->width < 188 || shown->height < 50) return std::nullopt;
    // An editor that has just mapped may still resize to its plugin's editor or lay out its
    // controls: the press waits until the window has stood still for a second.
    if (press_->seen != shown) {
      press_->seen = shown;
      press_->seen_since = Clock::now();
    }
    if (Clock::now() - press_->seen_since < std::chrono::seconds(1)) return std::nullopt;
    auto input = brindlex::platform::X11FakeInput::open_default();
    if (!input) return input.error().text();
    const int32_t x = shown->x + shown->width - 188 + 86;
    const int32_t y = shown->y + 22 + 14;
    for (auto step : {input->move_pointer(x, y), input->button(1, true), input->button(1, false), input->flush()}) {
      if (!step) return step.error().text();
    }
    return std::string();
  }

  void settle_press() {
    if (!press_) return;
    Instance& instance = *press_->instance;
    std::string answer;
    if (!press_->pressed) {
      press_->logged_before = instance.log_messages().size();
      if (const auto failed = press_at_editor(editors_.at(&instance)); failed && !failed->empty()) {
        answer = "error " + *failed;
      } else if (failed) {
        press_->pressed = true;
      }
    }
    const auto logged = instance.log_messages();
    for (size_t index = press_->logged_before; press_->pressed && index < logged.size() && answer.empty(); ++index) {
      const std::string& text = logged[index].second;
      static constexpr std::string_view kNow = "Brindlex's editor mode is now ";
      if (text.rfind(kNow, 0) == 0) {
        answer = "ok " + text.substr(kNow.size(), text.find_last_not_of('.') + 1 - kNow.size());
      } else if (text.rfind("Brindlex could not change to ", 0) == 0) {
        answer = "error " + text;
      }
    }
    if (answer.empty() && Clock::now() < press_->deadline) return;
    if (answer.empty()) {
      answer = press_->pressed ? "error Brindlex told no outcome of the press of its editor-mode control"
                               : "error the editor's window never showed";
    }
    if (press_->close_after) close_editor(instance);
    press_.reset();
    std::replace(answer.begin(), answer.end(), '\n', ' ');
    say(answer);
  }

  // The editor goes while its window still exists.
  void close_editor(Instance& instance) {
    const auto found = editors_.find(&instance);
    if (found == editors_.end()) return;
    const clap_plugin_t* plugin = &instance.plugin();
    const Instance::PluginCall call(instance, "gui");
    if (found->second.gui->hide != nullptr) found->second.gui->hide(plugin);
    found->second.gui->destroy(plugin);
    editors_.erase(found);
  }
  void close_editors() {
    for (auto& instance : instances_) close_editor(*instance);
  }

  Instance* instance_at(std::istringstream& words) {
    size_t index = 0;
    if (!(words >> index) || index >= instances_.size()) return nullptr;
    return instances_[index].get();
  }
  size_t index_of(const Instance* instance) const {
    for (size_t index = 0; index < instances_.size(); ++index) {
      if (instances_[index].get() == instance) return index;
    }
    return 0;
  }

  void handle(const std::string& line) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    if (command.empty()) return;
    if (!listed(command)) return say("error unknown command " + command + "; help lists the commands");
    if (handle_host_command(command, words)) return;
    Instance* instance = instance_at(words);
    if (instance == nullptr) return say("error no such instance");
    handle_instance_command(command, words, instance);
  }

  // Says `text` as the answer to a command that was handled.
  static bool answered(const std::string& text) {
    say(text);
    return true;
  }

  // The commands about the host and the bundle, not one instance; false for any other.
  bool handle_host_command(const std::string& command, std::istringstream& words) {
    if (command == "quit") {
      quit_ = true;
      return answered("ok");
    }
    if (command == "help") {
      for (const CommandHelp& entry : kCommands) {
        say(std::string("command ") + entry.usage + " | " + entry.answer + " | " + entry.does);
      }
      return answered("ok " + std::to_string(std::size(kCommands)));
    }
    if (command == "answer") {
      for (std::string answer; words >> answer;) {
        if (answer != "yes" && answer != "no") return answered("error answers are yes or no");
        questions_.queue(answer == "yes");
      }
      return answered("ok");
    }
    if (command == "unload") return unload_bundle();
    if (command == "create") {
      if (renderer_ != nullptr) return answered("error stop rendering first");
      if (bundle_ == nullptr) return answered("error the bundle is unloaded");
      auto instance = Instance::create(*bundle_, plugin_id_, options_);
      if (!instance) return answered("error " + instance.error().text());
      const int wake = wake_[1];
      (*instance)->set_callback_request_hook([wake] { nudge(wake); });
      instances_.push_back(std::move(*instance));
      return answered("ok " + std::to_string(instances_.size() - 1));
    }
    if (command == "start") {
      if (renderer_ != nullptr) return answered("error already rendering");
      std::vector<Instance*> all;
      for (auto& instance : instances_) all.push_back(instance.get());
      const int wake = wake_[1];
      auto renderer = RealtimeRenderer::start(all, RenderSettings{}, [wake] { nudge(wake); });
      if (!renderer) return answered("error " + renderer.error().text());
      renderer_ = std::move(*renderer);
      return answered("ok " + std::to_string(all.size()));
    }
    if (command == "stop") {
      report_values();
      renderer_.reset();
      return answered("ok");
    }
    if (command == "transport") {
      std::string state;
      words >> state;
      if (state != "stopped" && state != "playing") return answered("error the transport is stopped or playing");
      if (renderer_ == nullptr) return answered("error not rendering");
      renderer_->set_playing(state == "playing");
      return answered("ok");
    }
    return false;
  }

  bool unload_bundle() {
    if (bundle_ == nullptr) return answered("error already unloaded");
    renderer_.reset();
    const size_t before = threads_besides_main().size();
    close_editors();
    for (auto& instance : instances_) instance->destroy_plugin();
    report_reentries();
    reentries_seen_.clear();
    instances_.clear();
    const std::filesystem::path library = bundle_->path();
    check_leaks_before_unmapping();
    bundle_.reset();
    // A joined thread stays listed for a moment, until the kernel has reaped it.
    auto threads = threads_besides_main();
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
         !threads.empty() && std::chrono::steady_clock::now() < deadline; threads = threads_besides_main()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (const auto& thread : threads) say("thread " + thread.id + " " + thread.name);
    return answered("ok " + std::to_string(before) + " " + std::to_string(threads.size()) +
                    (library_mapped(library) ? " mapped" : " unmapped"));
  }

  void handle_instance_command(const std::string& command, std::istringstream& words, Instance* instance) {
    if (command == "gui") {
      std::string action;
      words >> action;
      if (action == "open") return say(open_editor(*instance));
      if (action == "close") {
        if (editors_.count(instance) == 0) return say("error the editor is not open");
        close_editor(*instance);
        return say("ok");
      }
      return say("error gui takes open or close");
    }
    if (command == "mode") return press_mode_control(*instance);
    if (command == "render") {
      std::string mode;
      words >> mode;
      if (mode != "offline" && mode != "realtime") return say("error render takes offline or realtime");
      return say(instance->set_render_offline(mode == "offline") ? "ok" : "error the plugin refused the render mode");
    }
    if (command == "load" || command == "save") {
      std::string file;
      std::getline(words >> std::ws, file);
      if (file.empty()) return say("error no file named");
      if (command == "load") {
        std::ifstream in(file, std::ios::binary);
        const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        if (!in.good() && !in.eof()) return say("error cannot read " + file);
        return say(instance->load_state(bytes) ? "ok" : "error the plugin refused the state");
      }
      auto bytes = instance->save_state();
      if (!bytes) return say("error " + bytes.error().text());
      // The file is whole before the answer lets the caller read it, and a failed save keeps the old one.
      if (auto written = write_state_file(file, *bytes); !written) return say("error " + written.error());
      return say("ok " + std::to_string(bytes->size()));
    }
    if (command == "params") {
      const auto params = instance->params();
      for (const auto& param : params) {
        const auto value = instance->param_value(param.id);
        say("param " + std::to_string(param.id) + " " + number(param.min_value) + " " + number(param.max_value) + " " +
            number(param.default_value) + " " + (value ? number(*value) : std::string("nan")) + " " + param.name);
      }
      return say("ok " + std::to_string(params.size()));
    }
    clap_id id = 0;
    if (command == "get" || command == "set") {
      if (!(words >> id)) return say("error no parameter id");
    }
    if (command == "get") {
      const auto value = instance->param_value(id);
      if (!value) return say("error " + value.error().text());
      const auto text = instance->param_text(id, *value);
      return say("ok " + number(*value) + " " + text.value_or(""));
    }
    if (command == "set") {
      double value = 0;
      if (!(words >> value)) return say("error no value");
      if (renderer_ == nullptr) {
        static_cast<void>(instance->flush_params({{id, value}}));
        return say("ok");
      }
      return say(renderer_->queue_change(index_of(instance), {id, value}) ? "ok" : "error the change queue is full");
    }
    if (command == "note") {
      int key = -1;
      double velocity = -1;
      std::string edge;
      if (!(words >> key >> velocity >> edge) || key < 0 || key > 127 || velocity < 0 || velocity > 1 ||
          (edge != "on" && edge != "off")) {
        return say("error a note is <key 0-127> <velocity 0-1> on|off");
      }
      if (renderer_ == nullptr) return say("error not rendering");
      const NoteEvent note{static_cast<int16_t>(key), velocity, edge == "on"};
      return say(renderer_->queue_note(index_of(instance), note) ? "ok" : "error the note queue is full");
    }
    if (command == "requests") {
      const HostRequests asked = instance->requests();
      return say("ok restart=" + std::to_string(asked.restart) + " process=" + std::to_string(asked.process) +
                 " params_rescan=" + std::to_string(asked.params_rescan) + " params_flush=" +
                 std::to_string(asked.params_flush) + " state_dirty=" + std::to_string(asked.state_dirty) +
                 " latency_changed=" + std::to_string(asked.latency_changed) + " host_misbehaving=" +
                 std::to_string(asked.host_misbehaving) + " off_main_thread=" + std::to_string(asked.off_main_thread) +
                 " deepest_answer=" + std::to_string(asked.deepest_answer) + " refused_answers=" +
                 std::to_string(asked.refused_answers) + " reentered=" + std::to_string(asked.reentered) +
                 (renderer_ != nullptr ? " flushes=" + std::to_string(renderer_->flushes(index_of(instance))) : ""));
    }
    if (command == "log") {
      // Line breaks inside a message would read as lines of their own.
      const auto logged = instance->log_messages();
      for (const auto& [severity, message] : logged) {
        std::string text = message;
        std::replace(text.begin(), text.end(), '\n', ' ');
        say("log " + std::to_string(static_cast<int>(severity)) + " " + text);
      }
      return say("ok " + std::to_string(logged.size()));
    }
    if (command == "level") {
      if (renderer_ == nullptr) return say("error not rendering");
      const auto level = renderer_->level(index_of(instance));
      return say("ok " + std::to_string(level.block) + " " + number(level.input_rms) + " " + number(level.output_rms));
    }
    say("error unknown command " + command + "; help lists the commands");  // listed, but not handled here
  }

  std::unique_ptr<Bundle> bundle_;
  std::string plugin_id_;
  HostOptions options_;
  std::vector<std::unique_ptr<Instance>> instances_;
  std::map<Instance*, OpenEditor> editors_;
  struct PendingPress {
    Instance* instance;
    size_t logged_before;
    Clock::time_point deadline;
    bool close_after;
    bool pressed;
    // Where the editor's window was last seen, and since when it has stood there.
    std::optional<brindlex::platform::X11Rectangle> seen = std::nullopt;
    Clock::time_point seen_since = {};
  };
  std::optional<PendingPress> press_;
  std::unique_ptr<RealtimeRenderer> renderer_;
  int wake_[2] = {-1, -1};
  bool quit_ = false;
  std::map<const Instance*, size_t> reentries_seen_;
  int reentries_told_ = 0;
  ScriptedQuestions questions_{[](const std::string& asked) { say("event question " + asked); }};
};

}  // namespace

int main(int argc, char** argv) {
  HostOptions options;
  if (argc > 1 && std::string_view(argv[1]) == "--restart-at-once") {
    options.restart_at_once = true;
    --argc;
    ++argv;
  } else if (argc > 1 && std::string_view(argv[1]) == "--strict") {
    options.strict = true;
    --argc;
    ++argv;
  }
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: brindlex-headless-host [--restart-at-once | --strict] <bundle.clap> [plugin id]\n");
    return 2;
  }
  auto bundle = Bundle::open(argv[1]);
  if (!bundle) {
    std::fprintf(stderr, "brindlex-headless-host: %s\n", bundle.error().text().c_str());
    return 1;
  }
  std::string plugin_id = argc == 3 ? argv[2] : std::string();
  if (plugin_id.empty()) {
    const auto descriptors = (*bundle)->descriptors();
    if (descriptors.empty() || descriptors.front()->id == nullptr) {
      std::fprintf(stderr, "brindlex-headless-host: the bundle offers no plugin\n");
      return 1;
    }
    plugin_id = descriptors.front()->id;
  }
  Host host(std::move(*bundle), plugin_id, options);
  return host.run();
}
