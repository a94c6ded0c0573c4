// Brindlex.clap as a CLAP host sees it: loaded by our headless test host, driven through its whole
// life, alone and as two instances in one process.
#include "brindlex/clap_test_host/realtime_renderer.hpp"
#include "brindlex/clap_test_host/test_host.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <numbers>
#include <string>

#include "../../core/tests/fake_daemon.hpp"
#include "brindlex/plugin_bridge/registration.hpp"
#include "brindlex/plugin_host/native_process/pipe_protocol.hpp"
#include "brindlex/test_support/eventually.hpp"
#include "brindlex/test_support/project_document.hpp"
#include "brindlex/test_support/private_runtime_directory.hpp"
#include "brindlex/test_support/temporary_folder.hpp"
#include "brindlex/test_support/threads.hpp"

// Whatever looks for the daemon here finds this program's own runtime directory, never the user's.
BRINDLEX_TEST_SUPPORT_PRIVATE_RUNTIME_DIRECTORY();

namespace brindlex::clap_test_host {
namespace {

constexpr double kRate = 48000;
constexpr uint32_t kFrames = 256;

// The CLAP id of a parameter is the 32-bit hash h = 31 h + c of its ID text.
clap_id id_of(std::string_view text) {
  uint32_t hash = 0;
  for (const char c : text) hash = hash * 31u + static_cast<unsigned char>(c);
  return hash;
}

double normalized_gain(double db) { return (db + 60.0) / 66.0; }

// The ID text Brindlex gives a hosted plugin's parameter: "hosted_", the FNV-1a 64 hash of the
// plugin's id, "_", the parameter's own id, both in lowercase hex.
std::string hosted_id_text(std::string_view plugin_id, clap_id parameter) {
  uint64_t hash = 0xcbf29ce484222325ull;
  for (const char c : plugin_id) hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
  char text[64];
  std::snprintf(text, sizeof text, "hosted_%016llx_%08x", static_cast<unsigned long long>(hash), parameter);
  return text;
}

BlockAudio stereo_sine(uint32_t block, float amplitude = 0.5f) {
  PortAudio port(2, std::vector<float>(kFrames));
  for (uint32_t frame = 0; frame < kFrames; ++frame) {
    const double t = static_cast<double>(block * kFrames + frame) / kRate;
    port[0][frame] = amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * 440 * t));
    port[1][frame] = amplitude * static_cast<float>(std::cos(2 * std::numbers::pi * 220 * t));
  }
  return {port};
}

BlockAudio stereo_silence() { return {PortAudio(2, std::vector<float>(kFrames, 0.0f))}; }

// Largest |output / input| over the block, where the input is not tiny.
double measured_gain(const BlockAudio& input, const BlockResult& result) {
  double gain = 0;
  for (size_t channel = 0; channel < 2; ++channel) {
    for (uint32_t frame = 0; frame < kFrames; ++frame) {
      const double in = input[0][channel][frame];
      if (std::abs(in) > 0.05) gain = std::max(gain, std::abs(result.outputs[0][channel][frame] / in));
    }
  }
  return gain;
}

std::string saved_identity(const std::vector<uint8_t>& state) {
  const std::string text(state.begin(), state.end());
  const std::string key = "brindlexInstanceId=\"";
  const auto start = text.find(key);
  if (start == std::string::npos) return {};
  const auto end = text.find('"', start + key.size());
  return text.substr(start + key.size(), end - start - key.size());
}

// The same project marked as saved by the first schema, which a load upgrades: the host must then
// offer to save it. Empty when the project carries no one-digit marker.
std::vector<uint8_t> as_first_schema(std::vector<uint8_t> state) {
  const std::string text(state.begin(), state.end());
  const std::string key = "brindlexProjectStateSchema=\"";
  const auto at = text.find(key);
  if (at == std::string::npos || at + key.size() + 1 >= text.size() || text[at + key.size() + 1] != '"') return {};
  state[at + key.size()] = '1';
  return state;
}

// Whether the MIDI station that guests play on the hosted synth has opened: its admission thread runs.
bool station_open() {
  const auto threads = test_support::process_threads();
  return std::any_of(threads.begin(), threads.end(), [](const test_support::ProcessThread& thread) {
    return std::string_view("brindlex-audition-admission").starts_with(thread.name) && thread.name.size() >= 14;
  });
}

class BrindlexClap : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Bundle::open(BRINDLEX_CLAP_BUNDLE);
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    bundle = std::move(*opened);
  }
  // The fixture keeps the instance, so that TearDown can check it.
  Instance* create(HostOptions options = {}) {
    auto instance = Instance::create(*bundle, "audio.tovik.brindlex", options);
    EXPECT_TRUE(instance.has_value()) << instance.error().text();
    if (!instance.has_value()) return nullptr;
    created.push_back(std::move(*instance));
    return created.back().get();
  }
  // Every call these tests make is on the thread it belongs on.
  void TearDown() override {
    for (const auto& instance : created) {
      EXPECT_EQ(instance->requests().host_misbehaving, 0);
      EXPECT_EQ(instance->requests().off_main_thread, 0);
    }
    created.clear();
  }
  // A project of a plain Brindlex that nests ZamEQ2 (which keeps no clap.state of its own), and the
  // hosted id of ZamEQ2's master gain in it.
  void nest_zam_eq2(std::vector<uint8_t>& project, clap_id& master) {
    const char* kBundle = "/usr/lib/clap/ZamEQ2.clap";
    auto zam = Bundle::open(kBundle);
    ASSERT_TRUE(zam.has_value()) << zam.error().text();
    master = id_of(hosted_id_text((*zam)->descriptors()[0]->id, 10));
    auto plain = create();
    ASSERT_NE(plain, nullptr);
    project = test_support::with_root_attributes(plain->save_state().value_or(std::vector<uint8_t>{}),
                                                 std::string("brindlexNestedFormat=\"clap\" brindlexNestedBundle=\"") + kBundle + "\"");
  }
  std::vector<std::unique_ptr<Instance>> created;
  std::unique_ptr<Bundle> bundle;
};

TEST_F(BrindlexClap, DescribesOnePluginWithItsPortsAndParameters) {
  const auto descriptors = bundle->descriptors();
  ASSERT_EQ(descriptors.size(), 1u);
  EXPECT_STREQ(descriptors[0]->id, "audio.tovik.brindlex");
  EXPECT_STREQ(descriptors[0]->name, "Brindlex");
  // Only the entry is exported: two JUCE-based bundles in one host must not bind each other's code.
  EXPECT_NE(bundle->exported("clap_entry"), nullptr);
  // And the native host protocol's receipt, the same text as this build's.
  using Receipt = const char* (*)();
  const auto receipt = reinterpret_cast<Receipt>(bundle->exported("brindlex_native_build_receipt"));
  ASSERT_NE(receipt, nullptr);
  EXPECT_STREQ(receipt(), plugin_host::native_process::build_receipt());
  EXPECT_EQ(std::string(receipt()).rfind("Brindlex.NativeABI2:", 0), 0U);
  EXPECT_EQ(bundle->exported("createPluginFilter"), nullptr);
  EXPECT_EQ(bundle->exported("_ZN4juce6StringD1Ev"), nullptr);
  EXPECT_EQ(Instance::create(*bundle, "org.other.plugin").error().kind, HostError::Kind::kCreateFailed);

  auto plugin = create();
  ASSERT_NE(plugin, nullptr);
  const PortLayout ports = plugin->ports();
  EXPECT_EQ(ports.input_channels, std::vector<uint32_t>{2});
  EXPECT_EQ(ports.output_channels, std::vector<uint32_t>{2});
  EXPECT_EQ(ports.input_names, std::vector<std::string>{"Input"}) << "the sidechain is disabled until asked for";
  EXPECT_EQ(ports.output_names, std::vector<std::string>{"Output"});
  const auto* note_ports = plugin->extension<clap_plugin_note_ports_t>(CLAP_EXT_NOTE_PORTS);
  ASSERT_NE(note_ports, nullptr);
  EXPECT_EQ(note_ports->count(&plugin->plugin(), true), 1u);
  EXPECT_EQ(note_ports->count(&plugin->plugin(), false), 0u);

  const auto params = plugin->params();
  ASSERT_EQ(params.size(), 3u);
  const struct {
    const char* id;
    const char* name;
    double default_value;
    const char* default_text;
  } expected[] = {
      {"gain", "Gain", normalized_gain(0), "0.00 dB"},
      {"dry", "Dry", 0.0, "0.0 %"},
      {"wet", "Wet", 1.0, "100.0 %"},
  };
  for (size_t index = 0; index < params.size(); ++index) {
    SCOPED_TRACE(expected[index].id);
    EXPECT_EQ(params[index].id, id_of(expected[index].id));
    EXPECT_EQ(params[index].name, expected[index].name);
    EXPECT_NEAR(params[index].default_value, expected[index].default_value, 1e-6);
    EXPECT_NE(params[index].flags & CLAP_PARAM_IS_AUTOMATABLE, 0u);
    EXPECT_EQ(plugin->param_text(params[index].id, params[index].default_value).value_or(""), expected[index].default_text);
  }
  EXPECT_EQ(plugin->param_text(id_of("gain"), normalized_gain(-20)).value_or(""), "-20.00 dB");
  EXPECT_FALSE(plugin->param_value(12345).has_value());
}

// Brindlex hosts a zam-plugins CLAP effect named by the project: the effect is loaded (its own id
// comes back in the saved project), audio goes through it, and the project carries it on.
TEST_F(BrindlexClap, HostsAZamCLAPEffectNamedByTheProject) {
  auto plain = create();
  ASSERT_NE(plain, nullptr);
  const auto empty = plain->save_state();
  ASSERT_TRUE(empty.has_value());
  const auto project = test_support::with_root_attributes(
      *empty, "brindlexNestedFormat=\"clap\" brindlexNestedBundle=\"/usr/lib/clap/ZamTube.clap\"");
  ASSERT_FALSE(project.empty());

  auto host = create();
  ASSERT_NE(host, nullptr);
  ASSERT_TRUE(host->load_state(project));
  ASSERT_TRUE(host->activate(kRate, 32, 512));
  ASSERT_TRUE(host->start_processing());
  double difference = 0;
  double energy = 0;
  for (uint32_t block = 0; block < 8; ++block) {
    const auto input = stereo_sine(block);
    const auto result = host->process(input, kFrames);
    ASSERT_EQ(result.status, CLAP_PROCESS_CONTINUE);
    for (size_t channel = 0; channel < 2; ++channel) {
      for (uint32_t frame = 0; frame < kFrames; ++frame) {
        const float out = result.outputs[0][channel][frame];
        ASSERT_TRUE(std::isfinite(out));
        difference = std::max(difference, static_cast<double>(std::abs(out - input[0][channel][frame])));
        energy += static_cast<double>(out) * out;
      }
    }
  }
  EXPECT_GT(energy, 1.0) << "audio came through";
  EXPECT_GT(difference, 1e-3) << "the tube saturation shaped it; Brindlex alone passes audio unchanged";
  host->stop_processing();
  host->deactivate();

  const auto saved = host->save_state();
  ASSERT_TRUE(saved.has_value());
  const std::string text(saved->begin(), saved->end());
  EXPECT_NE(text.find("brindlexNestedBundle=\"/usr/lib/clap/ZamTube.clap\""), std::string::npos);
  const auto id = text.find("brindlexNestedPluginId=\"");
  ASSERT_NE(id, std::string::npos) << "the hosted plugin's own id is saved";
  EXPECT_NE(text.find("ZamTube", id), std::string::npos);
}

double max_difference(const BlockResult& first, const BlockResult& second) {
  double difference = 0;
  for (size_t channel = 0; channel < 2; ++channel) {
    for (uint32_t frame = 0; frame < kFrames; ++frame) {
      difference = std::max(difference, static_cast<double>(std::abs(first.outputs[0][channel][frame] - second.outputs[0][channel][frame])));
    }
  }
  return difference;
}

// The DAW sees a hosted zam-plugins effect's parameters as Brindlex's own, under ids it can keep,
// reads their values through Brindlex, and its automation reaches the effect in the block it
// comes with.
TEST_F(BrindlexClap, PublishesAHostedEffectsParametersAndTheirAutomationReachesItInItsBlock) {
  const char* kBundle = "/usr/lib/clap/ZamCompX2.clap";
  // The effect on its own, as the reference.
  std::string plugin_id;
  std::vector<ParamInfo> own_params;
  std::vector<double> own_values;
  {
    auto zam = Bundle::open(kBundle);
    ASSERT_TRUE(zam.has_value()) << zam.error().text();
    ASSERT_EQ((*zam)->descriptors().size(), 1u);
    plugin_id = (*zam)->descriptors()[0]->id;
    auto alone = Instance::create(**zam, plugin_id);
    ASSERT_TRUE(alone.has_value()) << alone.error().text();
    own_params = (*alone)->params();
    for (const auto& param : own_params) own_values.push_back((*alone)->param_value(param.id).value_or(-1));
  }
  ASSERT_FALSE(own_params.empty());

  auto plain = create();
  ASSERT_NE(plain, nullptr);
  const auto project = test_support::with_root_attributes(plain->save_state().value_or(std::vector<uint8_t>{}),
                                            std::string("brindlexNestedFormat=\"clap\" brindlexNestedBundle=\"") + kBundle + "\"");
  ASSERT_FALSE(project.empty());
  auto automated = create();
  auto reference = create();
  ASSERT_NE(automated, nullptr);
  ASSERT_NE(reference, nullptr);
  for (auto* brindlex : {automated, reference}) {
    const int rescans = brindlex->requests().params_rescan;
    ASSERT_TRUE(brindlex->load_state(project));
    EXPECT_EQ(brindlex->requests().params_rescan, rescans) << "told once the host's load is over";
    brindlex->pump(std::chrono::milliseconds(30));
    EXPECT_GT(brindlex->requests().params_rescan, rescans);
    EXPECT_NE(brindlex->requests().params_rescan_flags & CLAP_PARAM_RESCAN_ALL, 0u) << "the host rereads the whole list";
  }

  // Every parameter the DAW may automate, in the effect's order; its read-only meters are not.
  const auto params = automated->params();
  clap_id makeup = CLAP_INVALID_ID;
  size_t next = 3;
  for (size_t index = 0; index < own_params.size(); ++index) {
    const ParamInfo& own = own_params[index];
    SCOPED_TRACE(own.name);
    if ((own.flags & (CLAP_PARAM_IS_READONLY | CLAP_PARAM_IS_HIDDEN)) != 0) continue;
    ASSERT_LT(next, params.size());
    const ParamInfo& hosted = params[next++];
    EXPECT_EQ(hosted.id, id_of(hosted_id_text(plugin_id, own.id)));
    EXPECT_EQ(hosted.name, own.name);
    EXPECT_NE(hosted.flags & CLAP_PARAM_IS_AUTOMATABLE, 0u);
    const double span = own.max_value - own.min_value;
    EXPECT_NEAR(automated->param_value(hosted.id).value_or(-1), (own_values[index] - own.min_value) / span, 1e-5);
    if (own.name.find("akeup") != std::string::npos) makeup = hosted.id;
  }
  EXPECT_EQ(next, params.size());
  ASSERT_NE(makeup, CLAP_INVALID_ID) << "ZamCompX2 has a makeup gain";

  for (auto* brindlex : {automated, reference}) {
    ASSERT_TRUE(brindlex->activate(kRate, 32, 512));
    ASSERT_TRUE(brindlex->start_processing());
  }
  for (uint32_t block = 0; block < 4; ++block) {
    const auto input = stereo_sine(block);
    EXPECT_EQ(max_difference(automated->process(input, kFrames), reference->process(input, kFrames)), 0.0);
  }
  const auto input = stereo_sine(4);
  const auto moved = automated->process(input, kFrames, {{makeup, 1.0}});
  const auto unmoved = reference->process(input, kFrames);
  EXPECT_GT(max_difference(moved, unmoved), 1e-3) << "the makeup gain changed this very block";
  EXPECT_NEAR(automated->param_value(makeup).value_or(-1), 1.0, 1e-6) << "the DAW reads the value back through Brindlex";
  for (auto* brindlex : {automated, reference}) {
    brindlex->stop_processing();
    brindlex->deactivate();
  }

  // A project without the effect takes its parameters away: the host forgets each of their ids.
  const size_t cleared = automated->cleared_param_ids().size();
  ASSERT_TRUE(automated->load_state(plain->save_state().value_or(std::vector<uint8_t>{})));
  automated->pump(std::chrono::milliseconds(30));
  EXPECT_EQ(automated->params().size(), 3u);
  const auto forgotten = automated->cleared_param_ids();
  EXPECT_EQ(forgotten.size() - cleared, params.size() - 3);
  EXPECT_NE(std::find(forgotten.begin(), forgotten.end(), makeup), forgotten.end());
}

bool bit_identical(const BlockResult& first, const BlockResult& second) {
  for (size_t channel = 0; channel < 2; ++channel) {
    if (std::memcmp(first.outputs[0][channel].data(), second.outputs[0][channel].data(), kFrames * sizeof(float)) != 0) return false;
  }
  return true;
}

float peak(const BlockResult& result) {
  float largest = 0;
  for (const auto& channel : result.outputs[0]) {
    for (const float sample : channel) largest = std::max(largest, std::abs(sample));
  }
  return largest;
}

// An instrument hosted by Brindlex plays the DAW's notes; its state, changed through the DAW's
// automation, is saved into the project and comes back in a new Brindlex, which then sounds
// exactly like the one it was saved from.
TEST_F(BrindlexClap, HostsAnInstrumentWhoseStateComesBackBitIdenticalInANewInstance) {
  const std::string instrument = "org.brindlex.test.instrument";
  auto plain = create();
  ASSERT_NE(plain, nullptr);
  const auto project = test_support::with_root_attributes(plain->save_state().value_or(std::vector<uint8_t>{}),
                                            std::string("brindlexNestedFormat=\"clap\" brindlexNestedBundle=\"") +
                                                BRINDLEX_TEST_PLUGINS_BUNDLE + "\" brindlexNestedPluginId=\"" + instrument + "\"");
  ASSERT_FALSE(project.empty());
  const clap_id volume = id_of(hosted_id_text(instrument, 1));
  const auto start = [](Instance& brindlex) {
    ASSERT_TRUE(brindlex.activate(kRate, 32, 512));
    ASSERT_TRUE(brindlex.start_processing());
  };

  auto original = create();
  ASSERT_NE(original, nullptr);
  ASSERT_TRUE(original->load_state(project));
  EXPECT_NEAR(original->param_value(volume).value_or(-1), 0.8, 1e-6) << "the instrument's own volume, through Brindlex";
  start(*original);
  // No note has played yet, so the oscillator still stands where a new instance's does.
  ASSERT_EQ(original->process(stereo_silence(), kFrames, {{volume, 0.25}}).status, CLAP_PROCESS_CONTINUE);
  const auto saved = original->save_state();
  ASSERT_TRUE(saved.has_value()) << saved.error().text();
  const std::string text(saved->begin(), saved->end());
  EXPECT_NE(text.find("brindlexNestedOpaqueState=\""), std::string::npos) << "the instrument's own state is in the project";

  auto restored = create();
  auto untouched = create();
  ASSERT_NE(restored, nullptr);
  ASSERT_NE(untouched, nullptr);
  ASSERT_TRUE(restored->load_state(*saved));
  ASSERT_TRUE(untouched->load_state(project));
  EXPECT_NEAR(restored->param_value(volume).value_or(-1), 0.25, 1e-6);
  start(*restored);
  start(*untouched);

  float loudest = 0;
  for (uint32_t block = 0; block < 8; ++block) {
    SCOPED_TRACE(block);
    std::vector<NoteEvent> notes;
    if (block == 0) notes.push_back({69, 0.9, true, 16});
    if (block == 5) notes.push_back({69, 0.0, false, 100});
    const auto played = original->process(stereo_silence(), kFrames, {}, notes);
    const auto replayed = restored->process(stereo_silence(), kFrames, {}, notes);
    const auto plain_volume = untouched->process(stereo_silence(), kFrames, {}, notes);
    EXPECT_TRUE(bit_identical(played, replayed));
    loudest = std::max(loudest, peak(played));
    if (block > 0 && block < 5) {
      EXPECT_GT(peak(plain_volume), 0.7f) << "an instance without the change plays at its own volume";
    }
    if (block > 5) {
      EXPECT_EQ(peak(played), 0.0f) << "the note ended";
    }
  }
  EXPECT_GT(loudest, 0.2f) << "the notes sounded";
  EXPECT_LE(loudest, 0.2501f) << "at the volume the DAW set";
  for (auto* brindlex : {original, restored, untouched}) {
    brindlex->stop_processing();
    brindlex->deactivate();
  }
}

TEST_F(BrindlexClap, GainStageIsAudibleAndStateRoundTrips) {
  auto plugin = create();
  ASSERT_NE(plugin, nullptr);
  ASSERT_TRUE(plugin->activate(kRate, 32, 512));
  ASSERT_TRUE(plugin->start_processing());

  // At 0 dB with dry 0 % and wet 100 % the input passes unchanged.
  uint32_t block = 0;
  auto input = stereo_sine(block);
  auto result = plugin->process(input, kFrames);
  ASSERT_EQ(result.status, CLAP_PROCESS_CONTINUE);
  for (size_t channel = 0; channel < 2; ++channel) {
    for (uint32_t frame = 0; frame < kFrames; ++frame) {
      ASSERT_FLOAT_EQ(result.outputs[0][channel][frame], input[0][channel][frame]);
    }
  }

  // A gain change arrives with a block and moves the output smoothly to -20 dB.
  const clap_id gain = id_of("gain");
  input = stereo_sine(++block);
  result = plugin->process(input, kFrames, {{gain, normalized_gain(-20)}});
  const double first = measured_gain(input, result);
  EXPECT_LT(first, 0.999);
  EXPECT_GT(first, 0.1);
  for (int settle = 0; settle < 16; ++settle) plugin->process(stereo_sine(++block), kFrames);
  input = stereo_sine(++block);
  result = plugin->process(input, kFrames);
  EXPECT_NEAR(measured_gain(input, result), 0.1, 1e-3);
  EXPECT_NEAR(plugin->param_value(gain).value_or(-1), normalized_gain(-20), 1e-6);

  const auto silent = plugin->process(stereo_silence(), kFrames);
  for (const auto& channel : silent.outputs[0]) {
    EXPECT_TRUE(std::all_of(channel.begin(), channel.end(), [](float sample) { return sample == 0.0f; }));
  }

  plugin->stop_processing();
  plugin->deactivate();

  const auto saved = plugin->save_state();
  ASSERT_TRUE(saved.has_value()) << saved.error().text();
  plugin->flush_params({{gain, normalized_gain(3)}, {id_of("dry"), 0.5}});
  EXPECT_NEAR(plugin->param_value(gain).value_or(-1), normalized_gain(3), 1e-6);
  ASSERT_TRUE(plugin->load_state(*saved));
  EXPECT_NEAR(plugin->param_value(gain).value_or(-1), normalized_gain(-20), 1e-6);
  EXPECT_NEAR(plugin->param_value(id_of("dry")).value_or(-1), 0.0, 1e-6);
  EXPECT_NEAR(plugin->param_value(id_of("wet")).value_or(-1), 1.0, 1e-6);
  // A state that is not ours is refused and changes nothing.
  EXPECT_FALSE(plugin->load_state(std::vector<uint8_t>{1, 2, 3}));
  EXPECT_NEAR(plugin->param_value(gain).value_or(-1), normalized_gain(-20), 1e-6);

  // Processing again after the restore uses the restored gain.
  ASSERT_TRUE(plugin->activate(kRate, 32, 512));
  ASSERT_TRUE(plugin->start_processing());
  input = stereo_sine(++block);
  result = plugin->process(input, kFrames);
  EXPECT_NEAR(measured_gain(input, result), 0.1, 1e-3);
}

TEST_F(BrindlexClap, TwoInstancesInOneProcessStayApart) {
  auto first = create();
  auto second = create();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  for (auto* plugin : {first, second}) {
    ASSERT_TRUE(plugin->activate(kRate, 32, 512));
    ASSERT_TRUE(plugin->start_processing());
  }
  const clap_id gain = id_of("gain");
  first->process(stereo_sine(0), kFrames, {{gain, normalized_gain(-6)}});
  second->process(stereo_sine(0), kFrames, {{gain, normalized_gain(-40)}});
  for (uint32_t block = 1; block < 16; ++block) {
    first->process(stereo_sine(block), kFrames);
    second->process(stereo_sine(block), kFrames);
  }
  const auto input = stereo_sine(16);
  EXPECT_NEAR(measured_gain(input, first->process(input, kFrames)), std::pow(10.0, -6.0 / 20), 1e-3);
  EXPECT_NEAR(measured_gain(input, second->process(input, kFrames)), 0.01, 1e-4);

  for (auto* plugin : {first, second}) {
    plugin->stop_processing();
    plugin->deactivate();
  }
  const auto first_state = first->save_state();
  const auto second_state = second->save_state();
  ASSERT_TRUE(first_state.has_value() && second_state.has_value());
  const std::string first_id = saved_identity(*first_state);
  ASSERT_EQ(first_id.size(), 36u);
  EXPECT_NE(saved_identity(*second_state), first_id);

  // A copy of the first instance's state (a duplicated track) gets an identity of its own but
  // keeps the values; the host hears of the new identity as an edit to save, once the load is over.
  const int dirtyBefore = second->requests().state_dirty;
  ASSERT_TRUE(second->load_state(*first_state));
  EXPECT_EQ(second->requests().state_dirty, dirtyBefore) << "not from inside the host's load";
  second->pump(std::chrono::milliseconds(30));
  EXPECT_EQ(second->requests().state_dirty, dirtyBefore + 1);
  EXPECT_NEAR(second->param_value(gain).value_or(-1), normalized_gain(-6), 1e-6);
  const auto copied = second->save_state();
  ASSERT_TRUE(copied.has_value());
  EXPECT_EQ(saved_identity(*copied).size(), 36u);
  EXPECT_NE(saved_identity(*copied), first_id);
  // The first instance keeps its own identity.
  EXPECT_EQ(saved_identity(first->save_state().value()), first_id);
  // The copy saved with its identity reopens with it, and is not edited by that.
  ASSERT_TRUE(second->load_state(*copied));
  second->pump(std::chrono::milliseconds(30));
  EXPECT_EQ(second->requests().state_dirty, dirtyBefore + 1);
  EXPECT_EQ(saved_identity(second->save_state().value()), saved_identity(*copied));
}

TEST_F(BrindlexClap, AStateThatCannotBeReadIsRefusedAndChangesNothing) {
  auto plugin = create();
  ASSERT_NE(plugin, nullptr);
  const clap_id gain = id_of("gain");
  plugin->flush_params({{gain, normalized_gain(-12)}});
  const auto saved = plugin->save_state();
  ASSERT_TRUE(saved.has_value());
  ASSERT_TRUE(plugin->load_state(*saved)) << "its own state is read";
  plugin->flush_params({{gain, normalized_gain(-30)}});

  // The same binary wrapping around a document of another processor.
  std::string foreign(saved->begin(), saved->end());
  const auto tag = foreign.find("<PARAMETERS");
  ASSERT_NE(tag, std::string::npos);
  foreign.replace(tag, 11, "<OTHERSTATE");
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"empty", {}},
      {"garbage", {'a', 'b', 'c', 0, 1, 2, 3, 4, 5, 6, 7}},
      {"truncated", std::vector<uint8_t>(saved->begin(), saved->begin() + static_cast<long>(saved->size() / 2))},
      {"cut by one byte", std::vector<uint8_t>(saved->begin(), saved->end() - 1)},
      {"cut by ten bytes", std::vector<uint8_t>(saved->begin(), saved->end() - 10)},
      {"foreign", std::vector<uint8_t>(foreign.begin(), foreign.end())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(plugin->load_state(c.bytes));
    EXPECT_NEAR(plugin->param_value(gain).value_or(-1), normalized_gain(-30), 1e-6);
  }
}

// A project that is opened must not look edited: the values a state brings reach the host as a
// rescan of values, not as the plugin's parameter changes, and nothing asks for a flush.
TEST_F(BrindlexClap, LoadingAStateIsNotReportedAsAnEdit) {
  auto plugin = create();
  ASSERT_NE(plugin, nullptr);
  const clap_id gain = id_of("gain");
  plugin->flush_params({{gain, normalized_gain(-12)}, {id_of("dry"), 0.25}});
  const auto saved = plugin->save_state();
  ASSERT_TRUE(saved.has_value());
  plugin->flush_params({{gain, normalized_gain(-30)}, {id_of("dry"), 0.75}});
  plugin->pump(std::chrono::milliseconds(30));
  const HostRequests before = plugin->requests();

  ASSERT_TRUE(plugin->load_state(*saved));
  plugin->pump(std::chrono::milliseconds(30));
  const HostRequests after = plugin->requests();
  EXPECT_NEAR(plugin->param_value(gain).value_or(-1), normalized_gain(-12), 1e-6);
  EXPECT_EQ(after.params_flush, before.params_flush);
  EXPECT_EQ(after.state_dirty, before.state_dirty);
  EXPECT_TRUE(plugin->flush_params({}).empty()) << "no parameter change goes out";
  EXPECT_EQ(after.params_rescan, before.params_rescan + 1);
  EXPECT_NE(after.params_rescan_flags & CLAP_PARAM_RESCAN_VALUES, 0u);
}

// A DAW that restarts the plugin from inside its restart request and loads the state again from
// inside a rescan: opening a project that nests a plugin asks once for the restart and never from
// inside one of the host's calls (the strict host checks that), the whole list is rescanned only
// once the host leaves the plugin inactive, and the opened project does not look edited.
TEST_F(BrindlexClap, AHostThatAnswersAtOnceOpensANestingProjectWithoutRecursion) {
  auto plain = create();
  ASSERT_NE(plain, nullptr);
  const auto project = test_support::with_root_attributes(
      plain->save_state().value_or(std::vector<uint8_t>{}),
      "brindlexNestedFormat=\"clap\" brindlexNestedBundle=\"/usr/lib/clap/ZamEQ2.clap\"");
  ASSERT_FALSE(project.empty());
  // The instance that saved it is gone, as when a DAW opens a project, and so is each host before
  // the next: the project's identity is taken as it is, which is no edit.
  created.clear();
  for (const bool strict : {false, true}) {
    SCOPED_TRACE(strict ? "strict" : "restart at once");
    HostOptions options;
    options.restart_at_once = !strict;
    options.strict = strict;
    auto host = create(options);
    ASSERT_NE(host, nullptr);
    ASSERT_TRUE(host->activate(kRate, 32, 512));
    host->pump(std::chrono::milliseconds(30));
    const HostRequests before = host->requests();
    ASSERT_TRUE(host->load_state(project));
    host->pump(std::chrono::milliseconds(200));
    const HostRequests opened = host->requests();
    EXPECT_EQ(opened.restart, before.restart + 1);
    // Active again at once: what may be told while active, not the whole list.
    EXPECT_EQ(opened.params_rescan, before.params_rescan + 1);
    EXPECT_EQ(opened.params_rescan_flags & CLAP_PARAM_RESCAN_ALL, 0u);
    EXPECT_EQ(opened.refused_answers, 0);
    EXPECT_LE(opened.deepest_answer, 1) << "the restart, and nothing inside it";
    EXPECT_EQ(opened.state_dirty, before.state_dirty) << "an opened project is not edited";
    EXPECT_TRUE(host->is_active());
    EXPECT_GT(host->params().size(), 3u) << "the nested plugin's parameters are offered";

    // Opening it again keeps the list: the values are read again, and nothing restarts.
    ASSERT_TRUE(host->load_state(project));
    host->pump(std::chrono::milliseconds(200));
    const HostRequests reopened = host->requests();
    EXPECT_EQ(reopened.restart, opened.restart);
    EXPECT_EQ(reopened.params_rescan, opened.params_rescan + 1);
    EXPECT_EQ(reopened.refused_answers, 0);
    EXPECT_EQ(reopened.state_dirty, opened.state_dirty);
    // Left inactive, the host hears of the whole list, and (acting at once) loads the state again.
    host->deactivate();
    host->pump(std::chrono::milliseconds(200));
    const HostRequests deactivated = host->requests();
    EXPECT_NE(deactivated.params_rescan_flags & CLAP_PARAM_RESCAN_ALL, 0u);
    EXPECT_EQ(deactivated.restart, opened.restart);
    EXPECT_EQ(deactivated.refused_answers, 0);
    EXPECT_EQ(deactivated.reentered, 0);
    for (const auto& reentry : host->reentries()) ADD_FAILURE() << reentry;
    EXPECT_EQ(deactivated.host_misbehaving, 0);
    EXPECT_EQ(deactivated.off_main_thread, 0);
    created.clear();
  }
}

// A DAW that opens a project while it plays, the plugin active and processing: a host that
// restarts the plugin at once (with its processing stopped meanwhile), and qtractor, which would
// leave it switched off after a restart and so is never asked for one (the list is rebuilt while
// it plays). Either way the nested ZamEQ2's +12 dB is heard from the blocks that follow, its
// parameters are offered, and the strict host finds nothing wrong.
TEST_F(BrindlexClap, AProjectOpenedWhilePlayingIsHeardThroughItsNestedPlugin) {
  std::vector<uint8_t> project;
  clap_id master = 0;
  ASSERT_NO_FATAL_FAILURE(nest_zam_eq2(project, master));
  std::vector<uint8_t> loud;
  {
    auto maker = create();
    ASSERT_NE(maker, nullptr);
    ASSERT_TRUE(maker->load_state(project));
    maker->flush_params({{master, 1.0}});
    loud = maker->save_state().value_or(std::vector<uint8_t>{});
  }
  ASSERT_FALSE(loud.empty());
  created.clear();
  struct Case {
    const char* host_name;
    int restarts;
  };
  for (const Case& c : {Case{"brindlex test host", 1}, Case{"qtractorClapPlugin", 0}}) {
    SCOPED_TRACE(c.host_name);
    HostOptions options;
    options.strict = true;
    options.name = c.host_name;
    auto host = create(options);
    ASSERT_NE(host, nullptr);
    RenderSettings settings;
    settings.frames = kFrames;
    auto renderer = RealtimeRenderer::start({host}, settings);
    ASSERT_TRUE(renderer.has_value()) << renderer.error().text();
    const auto level_after = [&](uint64_t blocks) {
      const uint64_t from = (*renderer)->blocks();
      for (int wait = 0; wait < 2000 && (*renderer)->level(0).block < from + blocks; ++wait) host->pump(std::chrono::milliseconds(5));
      const RenderLevel level = (*renderer)->level(0);
      return level.block >= from + blocks && level.input_rms > 0 ? level.output_rms / level.input_rms : -1.0;
    };
    EXPECT_NEAR(level_after(8), 1.0, 0.05) << "plain Brindlex passes its input";
    ASSERT_TRUE(host->load_state(loud));
    const double ratio = level_after(200);
    EXPECT_GT(ratio, 3.5) << "+12 dB is a gain of 3.98";
    EXPECT_LT(ratio, 4.5);
    EXPECT_TRUE(host->is_active());
    const HostRequests opened = host->requests();
    EXPECT_EQ(opened.restart, c.restarts);
    EXPECT_EQ(opened.params_rescan_flags & CLAP_PARAM_RESCAN_ALL, 0u) << "not while active";
    EXPECT_NE(opened.params_rescan_flags & CLAP_PARAM_RESCAN_INFO, 0u);
    const auto params = host->params();
    EXPECT_TRUE(std::any_of(params.begin(), params.end(), [&](const ParamInfo& info) { return info.id == master; }));
    EXPECT_EQ(opened.reentered, 0);
    for (const auto& fault : host->reentries()) ADD_FAILURE() << fault;
    renderer->reset();
    created.clear();
  }
}

// zam-plugins' CLAP builds have no clap.state: a setting made inside Brindlex is kept as the
// hosted plugin's parameter values in the project, and a reopened project sounds as it was left.
TEST_F(BrindlexClap, AHostedPluginWithoutItsOwnStateKeepsItsSettingsInTheProject) {
  std::vector<uint8_t> project;
  clap_id master = 0;  // ZamEQ2's "Master Gain", -12 to +12 dB
  ASSERT_NO_FATAL_FAILURE(nest_zam_eq2(project, master));
  // The level of the last of 40 blocks against its input's (an equaliser shifts the phase, so
  // sample ratios would not do).
  const auto settled_gain = [&](Instance& host, const std::vector<ParamChange>& changes) {
    double in = 0;
    double out = 0;
    for (uint32_t block = 0; block < 40; ++block) {
      const auto input = stereo_sine(block, 0.25f);
      const auto result = host.process(input, kFrames, block == 0 ? changes : std::vector<ParamChange>{});
      in = out = 0;
      for (size_t channel = 0; channel < 2; ++channel) {
        for (uint32_t frame = 0; frame < kFrames; ++frame) {
          in += input[0][channel][frame] * input[0][channel][frame];
          out += result.outputs[0][channel][frame] * result.outputs[0][channel][frame];
        }
      }
    }
    return std::sqrt(out / in);
  };
  auto edited = create();
  ASSERT_NE(edited, nullptr);
  ASSERT_TRUE(edited->load_state(project));
  ASSERT_TRUE(edited->activate(kRate, 32, 512));
  ASSERT_TRUE(edited->start_processing());
  const double at_defaults = settled_gain(*edited, {});
  const double louder = settled_gain(*edited, {{master, 1.0}});
  EXPECT_NEAR(louder / at_defaults, std::pow(10.0, 12.0 / 20), 0.05) << "+12 dB is heard";
  edited->stop_processing();
  edited->deactivate();
  const auto saved = edited->save_state();
  ASSERT_TRUE(saved.has_value());
  EXPECT_NE(*saved, project);

  auto reopened = create();
  ASSERT_NE(reopened, nullptr);
  ASSERT_TRUE(reopened->load_state(*saved));
  EXPECT_NEAR(reopened->param_value(master).value_or(-1), 1.0, 1e-6);
  ASSERT_TRUE(reopened->activate(kRate, 32, 512));
  ASSERT_TRUE(reopened->start_processing());
  EXPECT_NEAR(settled_gain(*reopened, {}), louder, 1e-3) << "the reopened project sounds as it was left";
  reopened->stop_processing();
  reopened->deactivate();
}

// A value the DAW sets while Brindlex is inactive (before its first activation, or with the
// transport stopped after one) reaches the hosted plugin at once: the project saved next holds it,
// with no block run in between.
TEST_F(BrindlexClap, AHostedValueSetWhileInactiveIsInTheNextSave) {
  std::vector<uint8_t> project;
  clap_id master = 0;  // ZamEQ2's "Master Gain", -12 to +12 dB
  ASSERT_NO_FATAL_FAILURE(nest_zam_eq2(project, master));
  const auto saved_master = [&](const std::vector<uint8_t>& state) {
    auto reopened = create();
    if (reopened == nullptr || !reopened->load_state(state)) return -1.0;
    return reopened->param_value(master).value_or(-1);
  };
  struct Case {
    const char* name;
    bool ran_before;
  };
  for (const Case& c : {Case{"never activated", false}, Case{"deactivated after playing", true}}) {
    SCOPED_TRACE(c.name);
    auto host = create();
    ASSERT_NE(host, nullptr);
    ASSERT_TRUE(host->load_state(project));
    host->pump(std::chrono::milliseconds(30));
    if (c.ran_before) {
      ASSERT_TRUE(host->activate(kRate, 32, 512));
      ASSERT_TRUE(host->start_processing());
      for (uint32_t block = 0; block < 4; ++block) host->process(stereo_sine(block), kFrames);
      host->stop_processing();
      host->deactivate();
    }
    const double before = saved_master(host->save_state().value_or(std::vector<uint8_t>{}));
    ASSERT_GE(before, 0.0);
    EXPECT_LT(before, 0.9) << "the master starts below +12 dB";
    host->flush_params({{master, 1.0}});
    EXPECT_NEAR(host->param_value(master).value_or(-1), 1.0, 1e-6);
    const auto saved = host->save_state();
    ASSERT_TRUE(saved.has_value());
    EXPECT_NEAR(saved_master(*saved), 1.0, 1e-6) << "the hosted plugin holds +12 dB in the project saved before any block";
  }
}

// A bounce is no edit and serves no guest: while the host renders offline, a project opened for the
// render whose first-schema document is saved back does not look edited, and the hosted synth's MIDI
// station (which resets the synth's engine as it opens and plays guests' patterns) stays shut. Both
// follow once the host renders in real time again, and the strict host finds no mark_dirty in the
// render.
TEST_F(BrindlexClap, AnOfflineRenderNeitherLooksEditedNorOpensTheStationUntilItEnds) {
  std::vector<uint8_t> project;
  clap_id master = 0;
  ASSERT_NO_FATAL_FAILURE(nest_zam_eq2(project, master));
  project = as_first_schema(project);
  ASSERT_FALSE(project.empty());
  created.clear();
  ASSERT_FALSE(station_open());
  HostOptions options;
  options.strict = true;
  auto host = create(options);
  ASSERT_NE(host, nullptr);
  ASSERT_TRUE(host->set_render_offline(true));
  ASSERT_TRUE(host->activate(kRate, 32, 512));
  ASSERT_TRUE(host->load_state(project));
  const int dirty = host->requests().state_dirty;
  host->pump(std::chrono::milliseconds(400));
  EXPECT_EQ(host->requests().state_dirty, dirty) << "not while rendering offline";
  EXPECT_FALSE(station_open()) << "not while rendering offline";

  ASSERT_TRUE(host->set_render_offline(false));
  EXPECT_TRUE(test_support::eventually(
      [&] {
        host->pump(std::chrono::milliseconds(10));
        return station_open() && host->requests().state_dirty > dirty;
      },
      std::chrono::seconds(20), std::chrono::milliseconds(0)));
  EXPECT_TRUE(station_open()) << "the station opens for the hosted synth after the render";
  EXPECT_EQ(host->requests().state_dirty, dirty + 1) << "the upgraded project is told once";
  for (const auto& fault : host->reentries()) ADD_FAILURE() << fault;
}

// The daemon's commands on the gain wait for the end of an offline render, so a bounce is rendered
// with the gain it began with; then the waiting command moves it.
TEST_F(BrindlexClap, TheDaemonsGainCommandsWaitForTheEndOfAnOfflineRender) {
  plugin_core::testing::FakeDaemon daemon;
  const test_support::TemporaryFolder runtime("brindlex-clap-offline-daemon");
  daemon.announce_in(runtime.path());
  const test_support::ScopedRuntimeDirectory scoped(runtime.path().string());
  HostOptions options;
  options.strict = true;
  auto host = create(options);
  ASSERT_NE(host, nullptr);
  std::shared_ptr<plugin_core::testing::FakeSession> session;
  ASSERT_TRUE(test_support::eventually(
      [&] {
        host->pump(std::chrono::milliseconds(10));
        session = daemon.next_session(std::chrono::milliseconds(10));
        return session != nullptr;
      },
      std::chrono::seconds(10), std::chrono::milliseconds(0)));
  const auto instance = protocol::protocol_parse_identity(saved_identity(host->save_state().value_or(std::vector<uint8_t>{})));
  ASSERT_TRUE(instance.has_value());
  const auto gain_id = plugin_bridge::gain_parameter_id().value();
  const clap_id gain = id_of("gain");
  const auto gain_reaches = [&](double value) {
    return test_support::eventually(
        [&] {
          host->pump(std::chrono::milliseconds(10));
          return std::abs(host->param_value(gain).value_or(-1) - value) < 1e-6;
        },
        std::chrono::seconds(10), std::chrono::milliseconds(0));
  };
  static_cast<void>(session->send_command(*instance, gain_id, GesturePhase::update, 0.25));
  ASSERT_TRUE(gain_reaches(0.25)) << "the link serves the daemon's commands";

  ASSERT_TRUE(host->set_render_offline(true));
  static_cast<void>(session->send_command(*instance, gain_id, GesturePhase::update, 0.5));
  host->pump(std::chrono::milliseconds(400));
  EXPECT_NEAR(host->param_value(gain).value_or(-1), 0.25, 1e-6) << "not while rendering offline";
  ASSERT_TRUE(host->set_render_offline(false));
  EXPECT_TRUE(gain_reaches(0.5)) << "the waiting command after the render";
  for (const auto& fault : host->reentries()) ADD_FAILURE() << fault;
}

// A broadcast that cannot start (its mirror session's folder is taken by a file) is told in the
// host's log once, however often the host activates the plugin again, and once more after a
// broadcast that started failed again.
TEST_F(BrindlexClap, ABroadcastThatCannotStartIsToldOncePerFailure) {
  const test_support::TemporaryFolder blocked("brindlex-clap-broadcast-blocked");
  std::ofstream(blocked.path() / "daw-audio") << "not a folder";
  const test_support::TemporaryFolder working("brindlex-clap-broadcast-working");
  auto host = create();
  ASSERT_NE(host, nullptr);
  const auto told = [&] {
    int count = 0;
    for (const auto& [severity, message] : host->log_messages()) {
      if (severity == CLAP_LOG_ERROR && message.rfind("Brindlex broadcast could not start: ", 0) == 0) ++count;
    }
    return count;
  };
  const auto activate_in = [&](const test_support::TemporaryFolder& runtime) {
    const test_support::ScopedRuntimeDirectory scoped(runtime.path().string());
    host->deactivate();
    return host->activate(kRate, 32, 512);
  };
  struct Step {
    const test_support::TemporaryFolder& runtime;
    int told;
  };
  const Step steps[] = {{blocked, 1}, {blocked, 1}, {working, 1}, {blocked, 2}};
  for (size_t step = 0; step < std::size(steps); ++step) {
    SCOPED_TRACE(step);
    ASSERT_TRUE(activate_in(steps[step].runtime));
    EXPECT_EQ(told(), steps[step].told);
  }
}

// A project whose hosted plugin cannot be loaded is still the project: the load succeeds, and the
// host's log says what is missing.
TEST_F(BrindlexClap, AHostedPluginThatCannotBeLoadedIsToldToTheHostsLog) {
  auto plain = create();
  ASSERT_NE(plain, nullptr);
  const auto project = test_support::with_root_attributes(
      plain->save_state().value_or(std::vector<uint8_t>{}),
      "brindlexNestedFormat=\"clap\" brindlexNestedBundle=\"/usr/lib/clap/NoSuchPlugin.clap\"");
  auto host = create();
  ASSERT_NE(host, nullptr);
  ASSERT_TRUE(host->load_state(project));
  const auto logged = host->log_messages();
  const auto error = std::find_if(logged.begin(), logged.end(), [](const auto& entry) {
    return entry.first == CLAP_LOG_ERROR && entry.second.find("/usr/lib/clap/NoSuchPlugin.clap") != std::string::npos;
  });
  ASSERT_NE(error, logged.end());
  EXPECT_EQ(error->second.rfind("Brindlex could not load its hosted plugin /usr/lib/clap/NoSuchPlugin.clap: ", 0), 0U) << error->second;
}

// A hosted parameter's text through Brindlex is its plugin's own text for its own value, and a text
// the plugin reads comes back as the normalized value.
TEST_F(BrindlexClap, AHostedParameterShowsItsPluginsOwnText) {
  const char* kBundle = "/usr/lib/clap/ZamCompX2.clap";
  auto zam = Bundle::open(kBundle);
  ASSERT_TRUE(zam.has_value()) << zam.error().text();
  const std::string plugin_id = (*zam)->descriptors()[0]->id;
  auto alone = Instance::create(**zam, plugin_id);
  ASSERT_TRUE(alone.has_value());
  const auto own = (*alone)->param_text(5, 12.0);  // "Makeup", 0 to 30 dB
  ASSERT_TRUE(own.has_value());
  auto plain = create();
  ASSERT_NE(plain, nullptr);
  const auto project = test_support::with_root_attributes(plain->save_state().value_or(std::vector<uint8_t>{}),
                                                          std::string("brindlexNestedFormat=\"clap\" brindlexNestedBundle=\"") + kBundle + "\"");
  auto host = create();
  ASSERT_NE(host, nullptr);
  ASSERT_TRUE(host->load_state(project));
  const clap_id makeup = id_of(hosted_id_text(plugin_id, 5));
  EXPECT_EQ(host->param_text(makeup, 0.4).value_or(""), *own);
  const auto* params = host->extension<clap_plugin_params_t>(CLAP_EXT_PARAMS);
  ASSERT_NE(params, nullptr);
  double value = -1;
  ASSERT_TRUE(params->text_to_value(&host->plugin(), makeup, own->c_str(), &value));
  EXPECT_NEAR(value, 0.4, 1e-6);
}

TEST_F(BrindlexClap, TextToValueRefusesTextItCannotRead) {
  auto plugin = create();
  ASSERT_NE(plugin, nullptr);
  const auto* params = plugin->extension<clap_plugin_params_t>(CLAP_EXT_PARAMS);
  ASSERT_NE(params, nullptr);
  const struct {
    const char* id;
    const char* text;
    bool read;
    double value;
  } cases[] = {
      {"gain", "-20", true, normalized_gain(-20)},
      {"gain", "-20 dB", true, normalized_gain(-20)},
      {"gain", " 3dB ", true, normalized_gain(3)},
      {"gain", "100", true, 1.0},  // clamped to the range
      {"wet", "50 %", true, 0.5},
      {"gain", "abc", false, 0},
      {"gain", "", false, 0},
      {"gain", "dB", false, 0},
      {"wet", "12 apples", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.id) + " '" + c.text + "'");
    double value = -1;
    EXPECT_EQ(params->text_to_value(&plugin->plugin(), id_of(c.id), c.text, &value), c.read);
    if (c.read) {
      EXPECT_NEAR(value, c.value, 1e-6);
    }
  }
}

}  // namespace
}  // namespace brindlex::clap_test_host
