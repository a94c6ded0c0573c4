// Murmelin.clap as a host sees it: its description, exports, ports, parameters and extension.
#include "brindlex/clap_test_host/test_host.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "brindlex/plugin_host/voice/voice_actions.hpp"
#include "brindlex/voice_actions_abi/murmelin_actions.h"

namespace brindlex::clap_test_host {
namespace {

// SetUp creates the instance by this id, so a bundle that renames it fails there, before a test
// body runs.
constexpr const char* kPluginId = "org.murmelin.plugin.v06";

// Computes a parameter's id from its text name: hash = hash * 31 + byte, wrapping modulo 2^32.
// "ab" gives 97 * 31 + 98 = 3105. The cast to unsigned char keeps bytes above 127 from being
// sign-extended. The plugin must derive its ids the same way, or the lookups by name below miss.
clap_id id_of(std::string_view text) {
  uint32_t hash = 0;
  for (const char c : text) hash = hash * 31u + static_cast<unsigned char>(c);
  return hash;
}

// Lists what the shared object exports by running nm and keeping the last word of each line. If
// the pipe can't be opened or nm prints nothing, the result is empty, which fails the export test
// instead of passing it.
std::vector<std::string> defined_dynamic_symbols(const char* path) {
  std::vector<std::string> symbols;
  const std::string command = std::string("nm -D --defined-only '") + path + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return symbols;
  char line[512];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    // An nm line reads "address type name", so the text after the last space is the name. A line
    // without a space is kept whole.
    const auto space = text.rfind(' ');
    symbols.push_back(space == std::string::npos ? text : text.substr(space + 1));
  }
  pclose(pipe);
  return symbols;
}

// Every test gets a freshly opened bundle and its own instance, so parameter changes and
// activation in one test don't reach the next. A fatal failure in SetUp skips the test body, which
// may therefore use both pointers unchecked.
class MurmelinBundle : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Bundle::open(MURMELIN_BUNDLE);
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    bundle = std::move(*opened);
    auto created = Instance::create(*bundle, kPluginId);
    ASSERT_TRUE(created.has_value()) << created.error().text();
    plugin = std::move(*created);
  }
  // Declared before the instance: members are destroyed in reverse order, so the plugin goes first
  // and the bundle it came from is still open.
  std::unique_ptr<Bundle> bundle;
  std::unique_ptr<Instance> plugin;
};

TEST_F(MurmelinBundle, DescriptorIsExactAndOnlyTheEntryIsExported) {
  const auto descriptors = bundle->descriptors();
  ASSERT_EQ(descriptors.size(), 1u);
  const clap_plugin_descriptor_t& d = *descriptors[0];
  EXPECT_EQ(std::tuple(d.clap_version.major, d.clap_version.minor, d.clap_version.revision), std::tuple(1u, 2u, 7u));
  EXPECT_STREQ(d.id, kPluginId);
  EXPECT_STREQ(d.name, "Murmelin 0.6");
  EXPECT_STREQ(d.vendor, "Murmelin Project");
  EXPECT_STREQ(d.version, "0.6.1");
  EXPECT_STREQ(d.description, "Record a voice and play it as a mapped sampler keyboard");
  EXPECT_STREQ(d.url, "");
  EXPECT_STREQ(d.manual_url, "");
  EXPECT_STREQ(d.support_url, "");
  std::vector<std::string> features;
  // The feature list ends with a null pointer, not a count. The comparison below also checks the
  // order.
  for (const char* const* f = d.features; *f != nullptr; ++f) features.emplace_back(*f);
  EXPECT_EQ(features, (std::vector<std::string>{"audio-effect", "instrument", "sampler", "pitch-shifter", "vocoder"}));
  EXPECT_EQ(defined_dynamic_symbols(MURMELIN_BUNDLE), std::vector<std::string>{"clap_entry"});
}

TEST_F(MurmelinBundle, PortsLeaveTheInactiveCarrierOut) {
  const PortLayout ports = plugin->ports();
  EXPECT_EQ(ports.input_channels, std::vector<uint32_t>{2});
  EXPECT_EQ(ports.input_names, std::vector<std::string>{"Voice Input"});
  EXPECT_EQ(ports.output_channels, std::vector<uint32_t>{2});
  EXPECT_EQ(ports.output_names, std::vector<std::string>{"Output"});
}

TEST_F(MurmelinBundle, FortyTwoParametersAndAttackAtMidRangeReads15Ms) {
  const auto params = plugin->params();
  ASSERT_EQ(params.size(), 42u);
  EXPECT_EQ(params.front().name, "Attack");
  const clap_id attack = id_of("attack_ms");
  EXPECT_EQ(params.front().id, attack);
  // Taken from the reported range, so the test doesn't depend on how the plugin scales the value.
  const double middle = (params.front().min_value + params.front().max_value) / 2;
  const auto text = plugin->param_text(attack, middle);
  ASSERT_TRUE(text.has_value());
  // std::stod stops at the first character that isn't part of the number, so the unit doesn't
  // disturb it and is checked separately.
  EXPECT_NEAR(std::stod(*text), 15.0, 1e-3) << *text;
  EXPECT_TRUE(text->ends_with(" ms")) << *text;
}

TEST_F(MurmelinBundle, ActionsExtensionOnlyUnderItsExactId) {
  const auto* actions = plugin->extension<murmelin_actions_extension>(MURMELIN_ACTIONS_EXTENSION);
  ASSERT_NE(actions, nullptr);
  EXPECT_EQ(actions->struct_version, 1u);
  // Two 32-bit numbers and five 8-byte pointers (the context and four functions) make 8 + 40 = 48,
  // so this holds for 64-bit builds.
  EXPECT_EQ(actions->struct_size, 48u);
  EXPECT_NE(actions->context, nullptr);
  EXPECT_TRUE(actions->get_status && actions->push_audio && actions->perform_action && actions->get_key_map);
  for (const char* other : {"org.murmelin.Actions/1", "org.murmelin.actions/2", "org.murmelin.actions", ""}) {
    EXPECT_EQ(plugin->extension<void>(other), nullptr) << other;
  }
  // Before activation there is no engine: every action is refused, silently.
  murmelin_actions_status status{};
  // The caller states its struct's size before the call. The same size is accepted after
  // activation in the next test, so the refusal here comes from the missing engine.
  status.struct_size = 32;
  EXPECT_EQ(actions->get_status(actions->context, &status), 0u);
  EXPECT_EQ(status.analysis_state, 0u);
}

TEST_F(MurmelinBundle, ActivatedItPlaysAndKeepsItsStateAcrossInstances) {
  // 48000 Hz with blocks of 32 to 512 frames; the 256 frames processed below lie within that.
  // Activation has to come before start_processing, and both before process.
  ASSERT_TRUE(plugin->activate(48000, 32, 512));
  ASSERT_TRUE(plugin->start_processing());
  const auto* actions = plugin->extension<murmelin_actions_extension>(MURMELIN_ACTIONS_EXTENSION);
  ASSERT_NE(actions, nullptr);
  murmelin_actions_status status{};
  status.struct_size = 32;
  EXPECT_EQ(actions->get_status(actions->context, &status), 1u);
  EXPECT_EQ(status.analysis_state, 0u);
  // Brindlex's reader takes the table and reads it.
  EXPECT_TRUE(plugin_host::voice::clap_voice_is_compatible(plugin->plugin()));
  const auto read = plugin_host::voice::clap_voice_read_status(plugin->plugin());
  ASSERT_TRUE(read.has_value()) << read.error().text();
  EXPECT_EQ(read->analysis_state, 0u);
  const auto notes = plugin_host::voice::clap_voice_read_note_map(plugin->plugin());
  ASSERT_TRUE(notes.has_value()) << notes.error().text();
  // Nothing has been recorded yet, so the read succeeds with an empty map; an empty result is not
  // an error.
  EXPECT_TRUE(notes->empty());
  // A voice passes through the monitor into the output.
  const BlockResult block = plugin->process({{std::vector<float>(256, 0.25f), std::vector<float>(256, 0.25f)}}, 256);
  ASSERT_EQ(block.status, CLAP_PROCESS_CONTINUE);
  ASSERT_EQ(block.outputs.size(), 1u);
  // Only the last frame is checked, so a ramp or delay shorter than the block doesn't fail the
  // test. The limit is a fifth of the 0.25 input.
  EXPECT_GT(block.outputs[0][0][255], 0.05f);
  // Gives the saved state a value set by the host, which the second instance must report after
  // loading.
  plugin->flush_params({{id_of("output_gain"), 0.25}});
  auto saved = plugin->save_state();
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(std::string(saved->begin(), saved->begin() + 4), "MLS1");
  plugin->stop_processing();
  plugin->deactivate();

  // The second instance is never activated, so loading a state must work without an engine. The
  // first one stays alive because its parameter is read again for the comparison.
  auto other = Instance::create(*bundle, kPluginId);
  ASSERT_TRUE(other.has_value());
  ASSERT_TRUE((*other)->load_state(*saved));
  EXPECT_DOUBLE_EQ(*(*other)->param_value(id_of("output_gain")), *plugin->param_value(id_of("output_gain")));
  std::vector<uint8_t> foreign = *saved;
  // One byte too many: the state must have its exact length, or the load is refused.
  foreign.push_back(0);
  EXPECT_FALSE((*other)->load_state(foreign));
}

}  // namespace
}  // namespace brindlex::clap_test_host
