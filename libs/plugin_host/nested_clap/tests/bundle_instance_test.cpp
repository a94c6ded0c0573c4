// Bundles loaded as a host loads them: zam-plugins and our fixture bundle, created, activated and
// run through the nested host, against the same plugins in the project's reference test host.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "brindlex/clap_test_host/test_host.hpp"
#include "brindlex/plugin_host/nested_clap/processor.hpp"
#include "brindlex/test_support/temporary_folder.hpp"

namespace brindlex::plugin_host::nested_clap {
namespace {

namespace fs = std::filesystem;

// Both renders use the same block size and count, because whole channels are compared afterwards:
// 8 blocks of 256 frames give 2048 samples per channel. kFrames is also the largest block
// announced at activation.
constexpr std::uint32_t kFrames = 256;
constexpr int kBlocks = 8;

// The value depends on nothing but channel and frame, so both hosts can be fed equal input without
// sharing a buffer. The channel changes the sine's frequency and shifts the integer pattern, which
// makes swapped channels show up. At channel 1, frame 0 the sine is 0 and 104729 % 97 is 66,
// giving about 0.068. The sum stays below 0.5 in magnitude.
float test_signal(std::size_t channel, std::size_t frame) {
  return 0.4F * static_cast<float>(std::sin(0.013 * static_cast<double>(frame) * static_cast<double>(channel + 1))) +
         0.1F * static_cast<float>((frame * 7919 + channel * 104729) % 97) / 97.0F;
}

// Channel counts of the main port in each direction. A count stays 0 when that direction has no
// main port.
struct MainPorts {
  std::uint32_t inputs = 0;
  std::uint32_t outputs = 0;
};

// Takes the first port in each direction that is not marked not_main. Later main ports of the same
// direction are ignored, even when the first one has zero channels, because separate flags record
// the find rather than the count.
MainPorts main_ports(const std::vector<NestedAudioPort>& ports) {
  MainPorts main;
  bool input_found = false;
  bool output_found = false;
  for (const NestedAudioPort& port : ports) {
    // A reference to the flag of this port's direction, so the test and the assignment below serve
    // inputs and outputs alike.
    bool& found = port.direction == PortDirection::input ? input_found : output_found;
    if (!found && !port.not_main) {
      (port.direction == PortDirection::input ? main.inputs : main.outputs) = port.channel_count;
      found = true;
    }
  }
  return main;
}

using Render = std::vector<std::vector<float>>;  // main output channels over all blocks

// The reference: the project's headless test host, a host this code does not share.
Render reference_render(const fs::path& path, const std::string& plugin_id) {
  Render rendered;
  // Declared before the instance, so on return the instance is destroyed first and the bundle it
  // came from afterwards.
  auto bundle = clap_test_host::Bundle::open(path);
  EXPECT_TRUE(bundle.has_value());
  auto reference = clap_test_host::Instance::create(**bundle, plugin_id);
  EXPECT_TRUE(reference.has_value());
  const clap_test_host::PortLayout layout = (*reference)->ports();
  // Rate and frame limits match the NestedActivation in nested_render. A different rate could
  // change the plugin's output and make the comparison meaningless.
  EXPECT_TRUE((*reference)->activate(48000.0, 1, kFrames));
  // CLAP allows process calls only between start_processing and stop_processing on an activated
  // plugin, so the two calls after the loop undo these two in reverse order.
  EXPECT_TRUE((*reference)->start_processing());
  for (int block = 0; block < kBlocks; ++block) {
    clap_test_host::BlockAudio inputs;
    for (std::uint32_t channels : layout.input_channels) {
      clap_test_host::PortAudio port(channels, std::vector<float>(kFrames));
      for (std::uint32_t c = 0; c < channels; ++c) {
        for (std::uint32_t f = 0; f < kFrames; ++f) {
          // The frame number runs on over the whole render (block 2, f 5 is frame 517), so the
          // signal has no jump at block edges. The channel index restarts at 0 for each port, so a
          // second input port gets the same samples as the first.
          port[c][f] = test_signal(c, block * kFrames + f);
        }
      }
      inputs.push_back(port);
    }
    const clap_test_host::BlockResult result = (*reference)->process(inputs, kFrames);
    EXPECT_NE(result.status, CLAP_PROCESS_ERROR);
    // Only the first output port is kept, to be compared with the main output from the nested
    // host.
    const clap_test_host::PortAudio& main = result.outputs.front();
    // Sets the channel count in the first block. In later blocks with the same count it changes
    // nothing, and the samples gathered so far stay in place.
    rendered.resize(main.size());
    for (std::size_t c = 0; c < main.size(); ++c) {
      rendered[c].insert(rendered[c].end(), main[c].begin(), main[c].end());
    }
  }
  (*reference)->stop_processing();
  (*reference)->deactivate();
  return rendered;
}

// The id travels with the samples so that the reference host can open the very plugin the nested
// host picked.
struct NestedRender {
  std::string plugin_id;
  Render rendered;
};

// Loads the bundle, activates it with its own main channel counts, runs the blocks and
// deactivates. On a failed load or activation it returns with rendered empty, which the caller
// must check. The instance is local, so it is released before the reference host opens the same
// path.
NestedRender nested_render(const fs::path& path) {
  NestedRender result;
  // No plugin id is requested here, so the choice is left to the nested host and read back through
  // plugin_id().
  auto created = NestedClapInstance::nested_clap_instance_create(
      NestedClapLoadRequest{path.string(), "zam", std::nullopt, false, std::nullopt}, false);
  // A function that returns a value cannot use ASSERT, so the failure is recorded here and the
  // early return below ends the run. The streamed text is evaluated only when the check fails, so
  // error() is not called on a success.
  EXPECT_TRUE(created.has_value()) << created.error().text();
  if (!created) {
    return result;
  }
  NestedClapInstance& instance = **created;
  result.plugin_id = instance.plugin_id();
  const MainPorts ports = main_ports(instance.audio_ports());
  auto processor = nested_clap_activate(instance, NestedActivation{48000.0, 1, kFrames, ports.inputs, ports.outputs, false});
  EXPECT_TRUE(processor.has_value()) << processor.error().text();
  if (!processor) {
    return result;
  }
  // One empty vector per main output channel. With no main output the result stays empty, which
  // the caller treats as a failure.
  result.rendered.resize(ports.outputs);
  for (int block = 0; block < kBlocks; ++block) {
    // Fresh zeroed buffers for each block, so an output channel left unwritten reads as silence
    // instead of repeating the previous block.
    std::vector<std::vector<float>> in(ports.inputs, std::vector<float>(kFrames));
    std::vector<std::vector<float>> out(ports.outputs, std::vector<float>(kFrames));
    // These hold pointers into the buffers above, which must not be resized before the process
    // call returns.
    std::vector<InputChannel> in_channels;
    std::vector<OutputChannel> out_channels;
    for (std::uint32_t c = 0; c < ports.inputs; ++c) {
      for (std::uint32_t f = 0; f < kFrames; ++f) {
        in[c][f] = test_signal(c, block * kFrames + f);
      }
      in_channels.push_back({in[c].data(), kFrames});
    }
    for (auto& channel : out) {
      out_channels.push_back({channel.data(), kFrames});
    }
    auto status = (*processor)->nested_clap_process_block(in_channels, out_channels, {}, BlockTransport{});
    EXPECT_TRUE(status.has_value()) << status.error().text();
    for (std::uint32_t c = 0; c < ports.outputs; ++c) {
      result.rendered[c].insert(result.rendered[c].end(), out[c].begin(), out[c].end());
    }
  }
  // The processor is given up by move, so this function cannot run another block after
  // deactivation.
  EXPECT_TRUE(nested_clap_deactivate(instance, std::move(*processor)).has_value());
  return result;
}

TEST(NestedBundles, EveryZamPluginRunsBitIdenticalToTheReferenceHost) {
  const auto bundles = clap_test_host::find_bundles(clap_test_host::system_clap_folders());
  // Without a minimum, a machine with no bundles installed would skip the loop and pass.
  ASSERT_GE(bundles.size(), 17U);
  for (const fs::path& path : bundles) {
    SCOPED_TRACE(path.string());
    // One after the other, never both loaded at once: each host inits and deinits the entry.
    const NestedRender nested = nested_render(path);
    // Stops at a failed load or activation, before an id that may be empty is passed to the
    // reference host.
    ASSERT_FALSE(nested.rendered.empty());
    const Render expected = reference_render(path, nested.plugin_id);
    // Compares channel count, length and samples with no tolerance. A NaN on either side makes the
    // renders unequal.
    EXPECT_TRUE(nested.rendered == expected);
  }
}

// The parameter list, read through the nested host, against the filter applied to clap.params as
// the reference host reads it: automatable and not read-only, in order; steps from the range.
TEST(NestedBundles, EveryZamParameterListIsTheAutomatableFilterOfItsParams) {
  const auto bundles = clap_test_host::find_bundles(clap_test_host::system_clap_folders());
  ASSERT_GE(bundles.size(), 17U);
  std::size_t compared = 0;
  for (const fs::path& path : bundles) {
    SCOPED_TRACE(path.string());
    // Declared outside the block so they outlive the nested instance, which is gone by the time
    // the reference host opens the same bundle.
    std::vector<NestedParameterEntry> listed;
    std::string plugin_id;
    {
      auto created = NestedClapInstance::nested_clap_instance_create(
          NestedClapLoadRequest{path.string(), "zam", std::nullopt, false, std::nullopt}, false);
      ASSERT_TRUE(created.has_value()) << created.error().text();
      listed = (*created)->exposed_parameters();
      plugin_id = (*created)->plugin_id();
    }
    auto bundle = clap_test_host::Bundle::open(path);
    ASSERT_TRUE(bundle.has_value());
    auto reference = clap_test_host::Instance::create(**bundle, plugin_id);
    ASSERT_TRUE(reference.has_value());
    std::vector<NestedParameterEntry> expected;
    for (const clap_test_host::ParamInfo& info : (*reference)->params()) {
      if ((info.flags & CLAP_PARAM_IS_AUTOMATABLE) == 0 || (info.flags & CLAP_PARAM_IS_READONLY) != 0) {
        continue;
      }
      const double span = info.max_value - info.min_value;
      auto current = (*reference)->param_value(info.id);
      ASSERT_TRUE(current.has_value());
      // A stepped range of 0 to 3 gives 3 steps, one less than its number of values. Continuous
      // parameters are listed with 0.
      const auto steps = (info.flags & CLAP_PARAM_IS_STEPPED) != 0 ? static_cast<std::uint32_t>(std::lround(span)) : 0U;
      // Default and current value are mapped to the 0 to 1 range: with a range of -60 to 0, a
      // value of -15 becomes 45 / 60 = 0.75. The current value is clamped first, so one outside
      // the range lands on 0 or 1.
      expected.push_back(NestedParameterEntry{info.name, info.min_value, info.max_value,
                                              (info.default_value - info.min_value) / span,
                                              (std::clamp(*current, info.min_value, info.max_value) - info.min_value) / span,
                                              info.id, steps,
                                              info.module.empty() ? std::nullopt : std::optional(info.module)});
    }
    EXPECT_EQ(listed, expected);
    compared += expected.size();
  }
  EXPECT_GT(compared, 100U);  // a few plugins have none; together they have many
}

// The fixture bundle writes a line to the log at each teardown step. Dropping the instance first
// and the processor second shows that the last holder triggers the teardown and that its steps
// come in the right order.
TEST(NestedBundles, TeardownDestroysThePluginThenDeinitsThenUnloads) {
  test_support::TemporaryFolder folder;
  const fs::path log = folder.path() / "teardown.log";
  ASSERT_EQ(setenv("BRINDLEX_FIXTURE_LOG", log.c_str(), 1), 0);
  {
    auto created = NestedClapInstance::nested_clap_instance_create(
        NestedClapLoadRequest{BRINDLEX_TEST_PLUGINS_BUNDLE, "fixture", std::string("org.brindlex.test.effect"), false, std::nullopt},
        false);
    ASSERT_TRUE(created.has_value()) << created.error().text();
    EXPECT_EQ((*created)->bundle_path(), fs::canonical(BRINDLEX_TEST_PLUGINS_BUNDLE).string());
    // The default activation is enough, since no audio is run and just the ownership matters.
    auto processor = nested_clap_activate(**created, NestedActivation{});
    ASSERT_TRUE(processor.has_value());
    created->reset();  // the processor still holds the plugin
    // Still empty, so releasing the instance alone destroyed nothing. The processor goes at the
    // closing brace below, and the three lines are written then.
    EXPECT_EQ(test_support::file_content(log), "");
  }
  // Unset after the block has ended, because the last log lines are written while the block is
  // being left.
  unsetenv("BRINDLEX_FIXTURE_LOG");
  EXPECT_EQ(test_support::file_content(log), "plugin destroyed\nentry deinit\nlibrary unloaded\n");
}

TEST(NestedBundles, CreationReportsScanAndLoadFailures) {
  test_support::TemporaryFolder folder;
  // The literal is split because E is a hex digit and would otherwise be read as part of the \x7f
  // escape. The signature is right, so the file gets past the scan and fails in the library
  // loader.
  test_support::write_file_content(folder.path() / "fake.clap", "\x7f" "ELF not really a library");
  struct Case {
    std::string path;
    std::string key;
    std::string text;
  };
  // The first case has both an empty key and a missing path and expects the key's text, so the key
  // must be checked before the path is touched.
  const Case cases[] = {
      {"/nonexistent/x.clap", "", "nested CLAP instance key must contain 1..=512 bytes"},
      {"/nonexistent/x.clap", "key", "could not inspect bundle: No such file or directory"},
      {folder.path().string(), "key", "expected a ELF .clap file"},
  };
  for (const Case& test : cases) {
    auto created = NestedClapInstance::nested_clap_instance_create(NestedClapLoadRequest{test.path, test.key, {}, false, {}}, false);
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error().text(), test.text);
  }
  auto fake = NestedClapInstance::nested_clap_instance_create(
      NestedClapLoadRequest{(folder.path() / "fake.clap").string(), "key", {}, false, {}}, false);
  ASSERT_FALSE(fake.has_value());
  // Only the start of the text is fixed; the reason that follows is left open.
  EXPECT_TRUE(fake.error().text().starts_with("could not load nested CLAP library: ")) << fake.error().text();
}

}  // namespace
}  // namespace brindlex::plugin_host::nested_clap

namespace brindlex::plugin_host::nested_clap {
namespace {

// Off the mirror desktop (inside Brindlex): the editor gets a read-only container session whose
// descriptor lives as long as the instance, no staged copy, and no remote input.
TEST(NestedBundles, OffTheMirrorDesktopTheSessionIsReadOnlyAndInputIsRefused) {
  test_support::TemporaryFolder runtime;
  // Kept outside the block, so the descriptor's path is still known after the instance is gone.
  std::vector<fs::path> descriptors;
  {
    auto created = NestedClapInstance::nested_clap_instance_create(
        NestedClapLoadRequest{"/usr/lib/clap/ZamGate.clap", "k", std::nullopt, true, std::nullopt, runtime.path().string()},
        false);
    ASSERT_TRUE(created.has_value()) << created.error().text();
    NestedClapInstance& instance = **created;
    for (const auto& item : fs::directory_iterator(runtime.path() / "daw-mirrors")) descriptors.push_back(item.path());
    // Must stop the test on failure, since the lines below read the first element.
    ASSERT_EQ(descriptors.size(), 1u);
    EXPECT_NE(test_support::file_content(descriptors[0]).find(R"("read_only":true)"), std::string::npos);
    EXPECT_FALSE(fs::exists(runtime.path() / "private-editor-modules"));
    EXPECT_NE(instance.mirror().session(), nullptr);
    EXPECT_EQ(instance.mirror().desktop_session(), nullptr);
    // Even with this flag set, the press below must be refused.
    instance.editor().private_editor = true;
    const native_mirror::PointerInput press{native_mirror::PointerPhase::down, 0.5, 0.5, 0};
    EXPECT_EQ(instance.mirror().forward_input(instance.editor(), instance.plugin(), press, 0).error(), kNeedsPrivateHosting);
    EXPECT_TRUE(instance.mirror().forward_input(instance.editor(), instance.plugin(), native_mirror::CancelInput{}, 1))
        << "a cancel always succeeds";
    EXPECT_FALSE(instance.editor().window.has_value()) << "nothing was opened for it";
  }
  EXPECT_FALSE(fs::exists(descriptors[0]));
}

}  // namespace
}  // namespace brindlex::plugin_host::nested_clap
