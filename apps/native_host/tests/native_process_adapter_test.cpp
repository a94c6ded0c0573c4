// The processor's separate-process kind against the real brindlex-native-host hosting zam-plugins:
// Brindlex moved to "Shared" plays what "Direct" played, two maximum blocks later; the project
// restores in "Shared" and changes back to "Direct"; the host and everything it started go with the
// adapter, and a host killed from outside is reported at once; none of them leaves anything in the
// temporary folder (above all no private display's folder with its cookie).
#include <gtest/gtest.h>

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "brindlex/processor/brindlex_processor.hpp"
#include "brindlex/plugin_kinds/native_process_adapter.hpp"
#include "brindlex/plugin_host/native_process/host_owner.hpp"
#include "brindlex/test_support/child_process.hpp"
#include "brindlex/test_support/eventually.hpp"
#include "brindlex/test_support/private_runtime_directory.hpp"
#include "brindlex/test_support/spawned_program.hpp"
#include "brindlex/test_support/temporary_folder.hpp"
#include <sstream>

BRINDLEX_TEST_SUPPORT_PRIVATE_RUNTIME_DIRECTORY();

namespace brindlex::processor {
namespace {

using namespace std::chrono_literals;
namespace np = plugin_host::native_process;

constexpr int kFrames = 256;
constexpr int kBlocks = 40;
const juce::String kOuter = "0123456789abcdef0123456789abcdef";

// The processes whose parent is `pid` (the host's private display server among them).
std::vector<std::uint32_t> children_of(std::uint32_t pid) {
  std::vector<std::uint32_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream status(entry.path() / "stat");
    std::string text;
    if (!std::getline(status, text)) continue;
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    std::uint32_t parent = 0;
    rest >> state >> parent;
    if (parent == pid) found.push_back(static_cast<std::uint32_t>(std::stoul(name)));
  }
  return found;
}

std::vector<float> noise(int seed) {
  juce::Random random(seed);
  std::vector<float> samples(2 * kFrames);
  for (float& sample : samples) sample = random.nextFloat() * 0.5f - 0.25f;
  return samples;
}

class NativeProcessKind : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(setenv("BRINDLEX_NATIVE_HOST_EXECUTABLE", BRINDLEX_NATIVE_HOST, 1), 0);
    if (const char* was = std::getenv("TMPDIR"); was != nullptr) saved_tmpdir_ = was;
    ASSERT_EQ(setenv("TMPDIR", tmp_.path().c_str(), 1), 0);
  }
  void TearDown() override {
    unsetenv("BRINDLEX_NATIVE_HOST_EXECUTABLE");
    if (saved_tmpdir_) {
      setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }

  // What the hosts left in this test's temporary folder once every adapter is gone: nothing, at
  // the latest once a supervisor still starting a host that is no longer wanted has given up.
  std::vector<std::string> left_in_tmp() const {
    std::vector<std::string> left;
    (void)test_support::eventually(
        [&] {
          left.clear();
          for (const auto& entry : std::filesystem::directory_iterator(tmp_.path())) left.push_back(entry.path().filename().string());
          return left.empty();
        },
        20s, 10ms);
    return left;
  }

  // Runs Brindlex's message-thread tick until `done` holds; false after the limit.
  static bool pump_until(BrindlexAudioProcessor& processor, const std::function<bool()>& done,
                         std::chrono::milliseconds limit = 60s) {
    return test_support::eventually(
        [&] {
          if (done()) return true;
          processor.timerCallback();
          return false;
        },
        limit, 2ms);
  }

  static plugin_kinds::NativeProcessAdapter* native_of(BrindlexAudioProcessor& processor) {
    return dynamic_cast<plugin_kinds::NativeProcessAdapter*>(processor.nestedParameters());
  }

  // Each block of noise through the processor; with a hosted kind, the host is given time to
  // finish each block before the next is submitted, as a real-time host's schedule would.
  static std::vector<float> run(BrindlexAudioProcessor& processor) {
    std::vector<float> output;
    for (int block = 0; block < kBlocks; ++block) {
      std::vector<float> samples = noise(block + 1);
      float* channels[] = {samples.data(), samples.data() + kFrames};
      juce::AudioBuffer<float> buffer(channels, 2, kFrames);
      juce::MidiBuffer midi;
      processor.processBlock(buffer, midi);
      output.insert(output.end(), samples.begin(), samples.begin() + kFrames);  // the left channel
      if (plugin_kinds::NativeProcessAdapter* native = native_of(processor)) {
        const auto& mapping = native->mapping();
        (void)test_support::eventually(
            [&] { return mapping.counters().blocks_processed >= mapping.counters().blocks_submitted; }, 20s, 50us);
      }
    }
    return output;
  }

  // Brindlex with `bundle` loaded "Direct", prepared, its host requests served.
  static void load(BrindlexAudioProcessor& processor, std::uint32_t format, const juce::String& bundle) {
    processor.prepareToPlay(48000, kFrames);
    const auto loaded = format == kNestedFormatVst3 ? processor.facets().hosted.loadNestedVst3Plugin(bundle, false)
                                                    : processor.facets().hosted.loadNestedClapPlugin(bundle, false);
    ASSERT_TRUE(loaded) << loaded.error().text();
    ASSERT_TRUE(pump_until(processor, [&] { return processor.isNestedPluginRunning(); }));
  }

  void shared_mode_plays_direct_later(std::uint32_t format, const juce::String& bundle) {
    std::vector<float> direct;
    {
      BrindlexAudioProcessor processor;
      load(processor, format, bundle);
      direct = run(processor);
    }
    ASSERT_TRUE(std::any_of(direct.begin(), direct.end(), [](float s) { return s != 0.0f; }));

    BrindlexAudioProcessor processor;
    load(processor, format, bundle);
    const int directLatency = processor.getLatencySamples();
    const auto changed = processor.facets().mode.requestEditorModeChange(true, {});
    ASSERT_TRUE(changed) << changed.error().text();
    ASSERT_TRUE(pump_until(processor, [&] { return !processor.isModeChangePending(); })) << processor.facets().hosted.hostedAudioStatusText();
    ASSERT_TRUE(processor.facets().hosted.usesPrivateEditor());
    plugin_kinds::NativeProcessAdapter* native = native_of(processor);
    ASSERT_NE(native, nullptr) << processor.facets().hosted.hostedAudioStatusText();
    ASSERT_TRUE(native->canProcess()) << native->lastError();
    EXPECT_NE(native->hostProcessId(), 0U);
    EXPECT_EQ(native->latencySamples(), native->mapping().latency() + 2 * kFrames);
    EXPECT_EQ(processor.getLatencySamples(), directLatency + 2 * kFrames);

    const std::vector<float> shared = run(processor);
    ASSERT_EQ(shared.size(), direct.size());
    constexpr std::size_t kDelay = 2 * kFrames;
    EXPECT_TRUE(std::all_of(shared.begin(), shared.begin() + kDelay, [](float s) { return s == 0.0f; }));
    for (std::size_t index = kDelay; index < shared.size(); ++index) {
      ASSERT_EQ(shared[index], direct[index - kDelay]) << "sample " << index;
    }
    EXPECT_EQ(native->mapping().counters().output_underruns, 0U);

    // The project keeps the mode: a new Brindlex restores it in "Shared".
    juce::MemoryBlock project;
    processor.getStateInformation(project);
    BrindlexAudioProcessor restored;
    restored.prepareToPlay(48000, kFrames);
    restored.setStateInformation(project.getData(), static_cast<int>(project.getSize()));
    ASSERT_TRUE(pump_until(restored, [&] { return native_of(restored) != nullptr && native_of(restored)->isReady(); }))
        << restored.facets().hosted.hostedAudioStatusText();
    EXPECT_TRUE(restored.facets().hosted.usesPrivateEditor());
    EXPECT_NE(native_of(restored)->hostProcessId(), 0U);
    EXPECT_NE(native_of(restored)->hostProcessId(), native->hostProcessId());

    // Back to "Direct": the host goes.
    const std::uint32_t host = native_of(restored)->hostProcessId();
    ASSERT_TRUE(pump_until(restored, [&] { return restored.isNestedPluginRunning(); }));
    const auto direct_again = restored.facets().mode.requestEditorModeChange(false, {});
    ASSERT_TRUE(direct_again) << direct_again.error().text();
    ASSERT_TRUE(pump_until(restored, [&] { return !restored.isModeChangePending(); })) << restored.facets().hosted.hostedAudioStatusText();
    EXPECT_FALSE(restored.facets().hosted.usesPrivateEditor());
    EXPECT_EQ(native_of(restored), nullptr);
    EXPECT_TRUE(test_support::process_ended(host));
  }

  test_support::TemporaryFolder tmp_{"adapter-tmp"};
  std::optional<std::string> saved_tmpdir_;
  juce::ScopedJuceInitialiser_GUI juce_;
};

TEST_F(NativeProcessKind, ClapInSharedModePlaysDirectOutputTwoBlocksLater) {
  shared_mode_plays_direct_later(kNestedFormatClap, "/usr/lib/clap/ZamComp.clap");
  EXPECT_EQ(left_in_tmp(), std::vector<std::string>{});
}

TEST_F(NativeProcessKind, Vst3InSharedModePlaysDirectOutputTwoBlocksLater) {
  shared_mode_plays_direct_later(kNestedFormatVst3, "/usr/lib/vst3/ZamComp.vst3");
  EXPECT_EQ(left_in_tmp(), std::vector<std::string>{});
}

// The project's preset favourites go with the plugin into "Shared" and come back "Direct": each
// kind is made from the capture of the one before, and the next save writes them.
TEST_F(NativeProcessKind, PresetFavouritesSurviveSharedAndBackDirect) {
  const std::string favourites = R"({"native":[")" + std::string(64, 'c') + R"("],"managed":[]})";
  NestedPluginSavedState record;
  record.format = kNestedFormatClap;
  record.bundlePath = BRINDLEX_TEST_PLUGINS_BUNDLE;
  record.pluginId = "org.brindlex.test.effect";
  record.presetFavorites = juce::MemoryBlock(favourites.data(), favourites.size());
  BrindlexAudioProcessor processor;
  processor.prepareToPlay(48000, kFrames);
  const auto loaded = processor.loadNestedPlugin(record, false);
  ASSERT_TRUE(loaded) << loaded.error().text();
  ASSERT_TRUE(pump_until(processor, [&] { return processor.isNestedPluginRunning(); }));
  for (const bool shared : {true, false}) {
    SCOPED_TRACE(shared ? "Shared" : "Direct");
    const auto changed = processor.facets().mode.requestEditorModeChange(shared, {});
    ASSERT_TRUE(changed) << changed.error().text();
    ASSERT_TRUE(pump_until(processor, [&] { return !processor.isModeChangePending(); })) << processor.facets().hosted.hostedAudioStatusText();
    ASSERT_EQ(native_of(processor) != nullptr, shared) << processor.facets().hosted.hostedAudioStatusText();
    EXPECT_EQ(processor.nestedSavedState().presetFavorites.toString().toStdString(), favourites);
  }
}

// A value typed in the DAW for a parameter of the plugin in "Shared" is the plugin's own reading of
// the text, asked over the host's pipe, as "Direct" reads it in the process: ZamCompX2's Makeup
// spans 0 to 30 dB, so "9" is 9 dB, not the top of the range.
TEST_F(NativeProcessKind, ATypedValueIsThePluginsOwnReadingInSharedModeAsInDirect) {
  BrindlexAudioProcessor processor;
  load(processor, kNestedFormatVst3, "/usr/lib/vst3/ZamCompX2.vst3");
  const auto makeup = [&]() -> juce::AudioProcessorParameter* {
    const auto& parameters = processor.nestedParameters()->parameters();
    for (std::size_t position = 0; position < parameters.size(); ++position) {
      if (parameters[position].name == "Makeup") return processor.hostedParameterForDescriptor(position);
    }
    return nullptr;
  };
  const std::vector<juce::String> texts{"9", "9 dB", "22.5", "0"};
  std::vector<float> direct;
  ASSERT_NE(makeup(), nullptr);
  for (const auto& text : texts) direct.push_back(makeup()->getValueForText(text));
  EXPECT_NEAR(direct[0], 0.3f, 1e-4f) << "read by the plugin in the process";

  const auto changed = processor.facets().mode.requestEditorModeChange(true, {});
  ASSERT_TRUE(changed) << changed.error().text();
  ASSERT_TRUE(pump_until(processor, [&] { return !processor.isModeChangePending(); })) << processor.facets().hosted.hostedAudioStatusText();
  ASSERT_NE(native_of(processor), nullptr) << processor.facets().hosted.hostedAudioStatusText();
  ASSERT_NE(makeup(), nullptr);
  for (std::size_t index = 0; index < texts.size(); ++index) {
    EXPECT_NEAR(makeup()->getValueForText(texts[index]), direct[index], 1e-4f) << texts[index];
  }
}

// Started straight from a record, as a project in "Shared" restores it.
std::unique_ptr<plugin_kinds::NativeProcessAdapter> started(juce::String& error) {
  NestedPluginSavedState record;
  record.format = kNestedFormatClap;
  record.bundlePath = "/usr/lib/clap/ZamComp.clap";
  record.privateEditor = true;
  auto made = plugin_kinds::NativeProcessAdapter::create(record, kOuter, false);
  if (made) return std::move(*made);
  error = made.error().message;
  return nullptr;
}

// The adapter serves its host between looks, as the processor's timer would.
bool poll_until(plugin_kinds::NativeProcessAdapter& adapter, const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
  return test_support::eventually(
      [&] {
        if (done()) return true;
        HostRequests requests;
        (void)adapter.pollHostRequests(requests);
        return false;
      },
      limit);
}

// Brindlex with ZamGate in "Shared", its editor shown, and the DAW-side parameter of its Attack
// knob; the knob's centre is at (50, 66) of its 644 x 107 editor, whose knobs follow a drag at a
// 200th of their range per pixel.
struct SharedZamGate {
  plugin_kinds::NativeProcessAdapter* native = nullptr;
  juce::AudioProcessorParameter* attack = nullptr;
  float before = 0;
};
constexpr double kAttackX = 50.0, kAttackY = 66.0, kEditorWidth = 644.0, kEditorHeight = 107.0;

// Blocks keep going, as on a track: the plugin hands its editor's changes on while it processes.
void play_one_block(BrindlexAudioProcessor& processor) {
  std::vector<float> samples = noise(1);
  float* channels[] = {samples.data(), samples.data() + kFrames};
  juce::AudioBuffer<float> buffer(channels, 2, kFrames);
  juce::MidiBuffer midi;
  processor.processBlock(buffer, midi);
  processor.timerCallback();
}

// Knobcaster's part played by a Node "ws" client: it reads the editor's session descriptor, takes
// control on its control link and drags ZamGate's Attack knob up by 40 of its editor's 107 pixels;
// the knob follows, the parameter reaches Brindlex, and the client's frames show the knob moved. The
// CLAP build's editor is the nested instance's, the VST3 build's the hosted bridge's private one.
class RemoteDrag : public NativeProcessKind, public ::testing::WithParamInterface<std::uint32_t> {
 protected:
  SharedZamGate shared_zam_gate(BrindlexAudioProcessor& processor, std::uint32_t format) {
    SharedZamGate made;
    load(processor, format, format == kNestedFormatVst3 ? "/usr/lib/vst3/ZamGate.vst3" : "/usr/lib/clap/ZamGate.clap");
    const auto changed = processor.facets().mode.requestEditorModeChange(true, {});
    EXPECT_TRUE(changed) << changed.error().text();
    EXPECT_TRUE(pump_until(processor, [&] { return !processor.isModeChangePending(); })) << processor.facets().hosted.hostedAudioStatusText();
    made.native = native_of(processor);
    if (made.native == nullptr) {
      ADD_FAILURE() << processor.facets().hosted.hostedAudioStatusText();
      return made;
    }
    std::size_t position = 0;
    while (position < made.native->parameters().size() && made.native->parameters()[position].name != "Attack") ++position;
    if (position == made.native->parameters().size()) {
      ADD_FAILURE() << "no Attack parameter";
      return made;
    }
    made.attack = processor.hostedParameterForDescriptor(position);
    if (made.attack != nullptr) made.before = made.attack->getValue();
    return made;
  }
};

TEST_P(RemoteDrag, ARemoteClientTakesControlOfASharedEditorAndDragsAKnob) {
  test_support::TemporaryFolder runtime{"mirror-drag"};
  test_support::ScopedRuntimeDirectory scoped(runtime.path().string());
  BrindlexAudioProcessor processor;
  const SharedZamGate gate = shared_zam_gate(processor, GetParam());
  ASSERT_NE(gate.attack, nullptr);
  gate.native->setEditorVisible(true);  // Brindlex shows the editor

  const auto folder = runtime.path() / "daw-mirrors";
  std::filesystem::path descriptor;
  ASSERT_TRUE(pump_until(processor, [&] {
    std::error_code error;
    for (const auto& item : std::filesystem::directory_iterator(folder, error)) descriptor = item.path();
    return !descriptor.empty();
  })) << "the shared editor's session wrote its descriptor";

  test_support::SpawnedProgram client({BRINDLEX_NODE_EXECUTABLE, BRINDLEX_NATIVE_HOST_TEST_DIR "/mirror_drag.mjs",
                                       descriptor.string(), std::to_string(kAttackX / (kEditorWidth - 1)),
                                       std::to_string(kAttackY / (kEditorHeight - 1)),
                                       std::to_string(40.0 / (kEditorHeight - 1))});
  ASSERT_TRUE(client.started());
  std::vector<std::string> lines;
  // The client sees the knob change at its first redrawn frame, which can come before the drag's last
  // move has reached the plugin: wait for the whole drag.
  const auto arrived = [&] { return std::abs(gate.attack->getValue() - gate.before - 40.0f / 200.0f) < 1.5f / 200.0f; };
  std::string failed;  // an error the client reported
  // Each look plays a block and reads for 5 ms.
  (void)test_support::eventually(
      [&] {
        play_one_block(processor);
        if (auto line = client.read_line(5ms)) {
          lines.push_back(*line);
          if (line->starts_with("error")) failed = *line;
        }
        return !failed.empty() || (std::find(lines.begin(), lines.end(), "changed") != lines.end() && arrived());
      },
      60s, 0ms);
  ASSERT_EQ(failed, "");
  const std::vector<std::string> expected{"frame 644 107 1", "control", "dragged", "changed"};
  EXPECT_EQ(lines, expected) << "the host says: " << gate.native->diagnosticsText();
  EXPECT_NEAR(gate.attack->getValue() - gate.before, 40.0f / 200.0f, 1.5f / 200.0f) << "a 200th of the range per pixel";
}

// Brindlex's own view of the shared editor (the image the host publishes, input sent back as
// pointer commands): a drag on the view reaches the same knob, through the host's queue of input
// for the private editor.
TEST_P(RemoteDrag, ADragOnBrindlexsViewOfTheSharedEditorMovesTheKnob) {
  test_support::TemporaryFolder runtime{"view-drag"};
  test_support::ScopedRuntimeDirectory scoped(runtime.path().string());
  BrindlexAudioProcessor processor;
  const SharedZamGate gate = shared_zam_gate(processor, GetParam());
  ASSERT_NE(gate.attack, nullptr);
  EditorSize size;
  ASSERT_TRUE(gate.native->createEditor(nullptr, 1.0, size));
  juce::Component* view = gate.native->editorComponent();
  ASSERT_NE(view, nullptr);
  gate.native->setEditorVisible(true);
  // The view's timer copies the host's image in; the pointer goes only once an image is shown.
  juce::Image shown;
  ASSERT_TRUE(pump_until(processor, [&] {
    play_one_block(processor);
    return gate.native->copyHostImage(shown) && shown.isValid();
  })) << gate.native->diagnosticsText();

  // The view shows the editor's image stretched over its own size: a point of the editor is the same
  // fraction of the view.
  const juce::ModifierKeys left(juce::ModifierKeys::leftButtonModifier);
  const auto at = [&](double y) {
    const juce::Point<float> point(static_cast<float>(kAttackX / (kEditorWidth - 1) * (view->getWidth() - 1)),
                                   static_cast<float>(y / (kEditorHeight - 1) * (view->getHeight() - 1)));
    return juce::MouseEvent(juce::Desktop::getInstance().getMainMouseSource(), point, left, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, view,
                            view, juce::Time::getCurrentTime(), point, juce::Time::getCurrentTime(), 1, false);
  };
  view->mouseDown(at(kAttackY));
  for (int step = 1; step <= 4; ++step) {
    play_one_block(processor);
    std::this_thread::sleep_for(40ms);
    view->mouseDrag(at(kAttackY - 10.0 * step));
  }
  play_one_block(processor);
  view->mouseUp(at(kAttackY - 40.0));
  // The whole drag arrives: the knob ends a fifth of its range on.
  (void)pump_until(processor, [&] {
    play_one_block(processor);
    return std::abs(gate.attack->getValue() - gate.before - 40.0f / 200.0f) < 1.5f / 200.0f;
  }, 20s);
  EXPECT_NEAR(gate.attack->getValue() - gate.before, 40.0f / 200.0f, 1.5f / 200.0f) << "a 200th of the range per pixel";
  gate.native->closeEditor();
}

INSTANTIATE_TEST_SUITE_P(ZamGate, RemoteDrag, ::testing::Values(kNestedFormatClap, kNestedFormatVst3),
                         [](const ::testing::TestParamInfo<std::uint32_t>& param) {
                           return std::string(param.param == kNestedFormatVst3 ? "Vst3" : "Clap");
                         });

TEST_F(NativeProcessKind, DestroyingTheAdapterLeavesNoProcessBehind) {
  juce::String error;
  auto adapter = started(error);
  ASSERT_NE(adapter, nullptr) << error;
  ASSERT_TRUE(poll_until(*adapter, [&] { return adapter->isReady(); })) << adapter->lastError();
  EXPECT_FALSE(adapter->parameters().empty());
  EXPECT_FALSE(adapter->pluginIdentity().isEmpty());
  const auto fresh = adapter->captureFreshState();
  ASSERT_TRUE(fresh) << fresh.error().text();
  EXPECT_GT(fresh->opaqueState.getSize(), 0U);
  EXPECT_TRUE(fresh->privateEditor);

  const std::uint32_t host = adapter->hostProcessId();
  ASSERT_NE(host, 0U);
  std::vector<std::uint32_t> started_by_host;
  ASSERT_TRUE(poll_until(*adapter, [&] { return !(started_by_host = children_of(host)).empty(); }))
      << "the host's private display";
  adapter.reset();
  EXPECT_TRUE(test_support::process_ended(host));
  for (const std::uint32_t child : started_by_host) {
    EXPECT_TRUE(test_support::eventually([&] { return test_support::process_ended(child); }, 20s, 5ms)) << child;
  }
  EXPECT_EQ(left_in_tmp(), std::vector<std::string>{});
}

// An audio configuration the mapping cannot carry is refused before anything reaches the host.
TEST_F(NativeProcessKind, AnAudioConfigurationTheMappingCannotCarryIsRefused) {
  juce::String error;
  auto adapter = started(error);
  ASSERT_NE(adapter, nullptr) << error;
  ASSERT_TRUE(poll_until(*adapter, [&] { return adapter->isReady(); })) << adapter->lastError();
  struct Case {
    double rate;
    int maximum, inputs, outputs;
  };
  const Case cases[] = {{48000.0, 0, 2, 2},  {48000.0, 4097, 2, 2}, {48000.0, 512, 65, 2},
                        {48000.0, 512, 2, 0}, {48000.0, 512, 2, 65}, {0.0, 512, 2, 2}};
  for (const Case& test : cases) {
    EXPECT_FALSE(adapter->activate(test.rate, test.maximum, test.inputs, test.outputs, false))
        << test.rate << " " << test.maximum << " " << test.inputs << " " << test.outputs;
    EXPECT_EQ(adapter->lastError(), "Unsupported native worker audio configuration.");
    EXPECT_FALSE(adapter->isReady());
  }
}

TEST_F(NativeProcessKind, DestroyedWhileTheHostIsStillStarting) {
  juce::String error;
  auto adapter = started(error);
  ASSERT_NE(adapter, nullptr) << error;
  // Whatever the supervisor got to, nothing it started survives the adapter.
  std::this_thread::sleep_for(30ms);
  const std::uint32_t host = adapter->hostProcessId();
  adapter.reset();
  if (host != 0) {
    EXPECT_TRUE(test_support::process_ended(host));
  }
  EXPECT_EQ(left_in_tmp(), std::vector<std::string>{});
}

TEST_F(NativeProcessKind, AHostKilledFromOutsideIsReportedAtOnce) {
  juce::String error;
  auto adapter = started(error);
  ASSERT_NE(adapter, nullptr) << error;
  ASSERT_TRUE(poll_until(*adapter, [&] { return adapter->isReady(); })) << adapter->lastError();
  ASSERT_TRUE(adapter->activate(48000, kFrames, 2, 2, false));
  ASSERT_TRUE(poll_until(*adapter, [&] { return adapter->canProcess(); }));
  const std::uint32_t host = adapter->hostProcessId();
  ASSERT_TRUE(test_support::kill_process(host));
  const auto killed_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(poll_until(*adapter, [&] { return adapter->lastError().isNotEmpty(); }));
  const auto took = std::chrono::steady_clock::now() - killed_at;
  EXPECT_EQ(adapter->lastError(), "This instrument's native host exited. Other tracks are unaffected.");
  EXPECT_FALSE(adapter->isReady());
  EXPECT_FALSE(adapter->canProcess());
  std::printf("host death reported after %.1f ms\n", std::chrono::duration<double, std::milli>(took).count());
  // A net far below the 30 s a silent host is given: the death is seen as its pipe closes, which a
  // loaded machine can hold back by seconds while it takes down a large (sanitized) process.
  EXPECT_LT(took, 10s);
  ASSERT_TRUE(poll_until(*adapter, [&] { return adapter->hostProcessId() == 0; }));
  EXPECT_TRUE(test_support::process_ended(host));
  const auto fresh = adapter->captureFreshState();
  ASSERT_FALSE(fresh);
  EXPECT_EQ(fresh.error().message, "Native host is unavailable for a fresh state capture.");
  // The killed host could not take its display down: its supervisor took what it left.
  EXPECT_EQ(left_in_tmp(), std::vector<std::string>{});
}

TEST_F(NativeProcessKind, RefusedBeforeAnythingStarts) {
  NestedPluginSavedState record;
  record.format = kNestedFormatClap;
  record.privateEditor = true;  // no bundle path: the record cannot travel
  const auto untravelled = plugin_kinds::NativeProcessAdapter::create(record, kOuter, false);
  ASSERT_FALSE(untravelled);
  EXPECT_EQ(untravelled.error().message,
            "The rack snapshot exceeds the bounded native transfer size. The original instrument was not replaced.");
  record.bundlePath = "/usr/lib/clap/ZamComp.clap";
  ASSERT_EQ(setenv("BRINDLEX_NATIVE_HOST_EXECUTABLE", "/nonexistent/brindlex-native-host", 1), 0);
  const auto uninstalled = plugin_kinds::NativeProcessAdapter::create(record, kOuter, false);
  ASSERT_FALSE(uninstalled);
  EXPECT_EQ(uninstalled.error().message,
            "The matching isolated native host is not installed. Brindlex looked for it at /nonexistent/brindlex-native-host "
            "(named by BRINDLEX_NATIVE_HOST_EXECUTABLE).");
}

}  // namespace
}  // namespace brindlex::processor
