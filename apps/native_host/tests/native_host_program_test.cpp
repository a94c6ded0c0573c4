// brindlex-native-host as its owner sees it: started with real pipes, a sealed memfd mapping and a
// pidfd, its exit codes, its private display, and the output of zam-plugins CLAP and VST3 plugins
// beside the same plugin run in this process.
#include <gtest/gtest.h>

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "brindlex/native_host/native_host.hpp"
#include "brindlex/platform/child_process.hpp"
#include "brindlex/platform/pipe.hpp"
#include "brindlex/platform/shared_memory.hpp"
#include "brindlex/platform/signals.hpp"
#include "brindlex/plugin_host/native_process/audio_mapping.hpp"
#include "brindlex/plugin_host/native_process/instrument_state.hpp"
#include "brindlex/plugin_host/native_process/messages.hpp"
#include "brindlex/plugin_host/native_process/pipe_protocol.hpp"
#include "brindlex/plugin_kinds/clap_adapter.hpp"
#include "brindlex/plugin_kinds/vst3_adapter.hpp"
#include "brindlex/test_support/child_process.hpp"
#include "brindlex/test_support/eventually.hpp"
#include "brindlex/test_support/temporary_folder.hpp"

namespace brindlex::native_host {
namespace {

using namespace std::chrono_literals;
namespace np = plugin_host::native_process;

// Frames per block on both sides of the comparison. A stereo block is one vector of 2 * 256 = 512
// floats, the first channel at 0 to 255 and the second at 256 to 511.
constexpr int kFrames = 256;
const std::string kOuter = "0123456789abcdef0123456789abcdef";

// Takes this process's environment from procfs, where entries end in a NUL byte, and drops each
// one whose name also occurs in `extra` before appending `extra`. With "PATH=/nonexistent" in
// `extra`, an inherited "PATH=/usr/bin" is left out, so the child never sees two values for PATH
// from the two sources.
std::vector<std::string> environment_with(const std::vector<std::string>& extra) {
  std::vector<std::string> environment;
  std::ifstream ours("/proc/self/environ");
  for (std::string text; std::getline(ours, text, '\0');) {
    bool replaced = false;
    for (const auto& item : extra) replaced = replaced || text.substr(0, text.find('=')) == item.substr(0, item.find('='));
    if (!replaced) environment.push_back(text);
  }
  environment.insert(environment.end(), extra.begin(), extra.end());
  return environment;
}

// Gives -1 both when the wait itself fails and when there is no status within the limit, so a
// comparison with an expected code such as 0, 2 or 3 fails in either case.
int exit_code_of(platform::ChildProcess& process, std::chrono::milliseconds limit = 60s) {
  auto status = process.wait(limit);
  if (!status || !*status) return -1;
  return (*status)->shell_status();
}

// One host started as the adapter starts it; everything the adapter holds of it.
struct StartedHost {
  std::optional<platform::ChildProcess> process;
  // The test's ends of the two pipes: the write end for commands, the read end for replies.
  // Replacing `commands` with an empty descriptor is how the tests close the command pipe.
  platform::Descriptor commands, replies;
  std::optional<platform::SharedMemory> memory;
  // Empty when the memory was made with a size other than kMappingBytes. It is built over the
  // bytes of `memory` and declared after it, so it is destroyed first.
  std::optional<np::NativeAudioMapping> mapping;
  // Kept for the whole life of the host and not made anew in each run(), so successive commands go
  // on reading the same reply stream through one receiver.
  np::PipeReceiver receiver;
  // Number of the last request sent. run() raises it before use, so the first command carries 1; a
  // command written without run() must raise it too if it is to have a number of its own.
  std::int64_t request = 0;
  // Messages that arrived while run() waited but did not complete its command, in order of
  // arrival. compare() finds the plugin's metadata here after the load.
  std::vector<json::Value> others;

  // Sends a command; the message that completes it.
  json::Value run(json::Value command) {
    np::set_request(command, ++request);
    const std::string action(np::command_action(command));
    // A non-fatal check, because the ASSERT macros return without a value and cannot be used in a
    // function that returns one.
    EXPECT_TRUE(np::write_message(commands, command));
    np::OutstandingCommand outstanding;
    outstanding.sent(request, action, np::OutstandingCommand::Clock::now());
    json::Value answer;
    const bool answered = test_support::eventually(
        [&] {
          auto reply = receiver.read(replies);
          // Returning true only ends the polling. A broken reply stream is recorded as a failure
          // and stops the wait at once instead of using up the 60 seconds; the caller then gets an
          // empty answer.
          if (!reply) {
            ADD_FAILURE() << action << ": " << reply.error().text();
            return true;
          }
          if (!*reply) return false;
          // Looked at before the outstanding command is asked, so a failed reply ends the wait
          // whether or not it would count as the completion. The caller still receives the
          // message.
          if (np::reply_type(**reply) == np::ReplyType::failed) {
            ADD_FAILURE() << action << " failed: " << np::text_member(**reply, "message");
            answer = std::move(**reply);
            return true;
          }
          if (outstanding.complete(**reply)) {
            answer = std::move(**reply);
            return true;
          }
          others.push_back(std::move(**reply));
          return false;
        },
        60s, 200us);
    // Reached only on a timeout, since a read error and a failed reply both end the polling with
    // true and have added their own failure.
    if (!answered) ADD_FAILURE() << "no answer to " << action;
    return answer;
  }
};

struct LaunchOptions;
LaunchOptions with(const std::function<void(LaunchOptions&)>& set);
struct LaunchOptions {
  std::size_t mapping_bytes = np::kMappingBytes;
  bool initialise = true;
  // Borrowed, not owned: the descriptor pointed to must stay open until launch() has started the
  // host.
  const platform::Descriptor* owner = nullptr;  // this process when none
  std::vector<std::string> arguments;           // replaces the four descriptor numbers when set
  std::vector<std::string> environment;
  // Passes the shared memory's descriptor as number 3 as well as 5, so the host finds something
  // other than a pipe where its commands should come from.
  bool command_is_file = false;
};

// Starts from the defaults and lets the lambda change them, so a case states only how it differs
// from an ordinary start.
LaunchOptions with(const std::function<void(LaunchOptions&)>& set) {
  LaunchOptions options;
  set(options);
  return options;
}

class NativeHostProgram : public ::testing::Test {
 protected:
  // Several hosts here end early by design. Without this, writing a command to one that has gone
  // would raise SIGPIPE and end the whole test program instead of returning an error.
  static void SetUpTestSuite() { ASSERT_TRUE(platform::ignore_broken_pipe_signal()); }

  // Prepares the memory and its header before the process starts, since the host may look at them
  // as soon as it runs. Then it passes the child's ends of the pipes and keeps the other two. A
  // failed start is reported and leaves `process` empty, so callers that go on must check it.
  StartedHost launch(const LaunchOptions& options = {}) {
    StartedHost host;
    host.memory.emplace(platform::SharedMemory::create("native-audio", options.mapping_bytes).value());
    if (options.mapping_bytes == np::kMappingBytes) {
      host.mapping.emplace(np::NativeAudioMapping::over(host.memory->bytes()).value());
      if (options.initialise) host.mapping->initialise();
    }
    auto commands = platform::make_pipe().value();
    auto replies = platform::make_pipe().value();
    auto self = platform::open_current_process().value();
    // `self` is a local of launch() so that the descriptor referred to here is still open when the
    // process is started below.
    const platform::Descriptor& owner = options.owner != nullptr ? *options.owner : self;
    platform::ProgramLaunch launch;
    launch.program = BRINDLEX_NATIVE_HOST;
    launch.arguments = {"--owned-native", "3", "4", "5", "6"};
    // An empty list means the usual arguments, so a start with no arguments at all cannot be asked
    // for this way.
    if (!options.arguments.empty()) launch.arguments = options.arguments;
    // The two folders keep the host's runtime and temporary files inside this test's own
    // directories; display_folders() relies on TMPDIR pointing at `tmp_`.
    launch.environment = environment_with(
        [&] {
          std::vector<std::string> extra = {"BRINDLEX_RUNTIME_DIR=" + runtime_.path().string(),
                                            "TMPDIR=" + tmp_.path().string()};
          extra.insert(extra.end(), options.environment.begin(), options.environment.end());
          return extra;
        }());
    launch.descriptors.standard_error = platform::StandardStream::inherit();
    // Pairs of our descriptor and its number in the child. The numbers must agree with the default
    // arguments above: 3 commands, 4 replies, 5 mapping, 6 owner.
    launch.descriptors.passed = {{options.command_is_file ? host.memory->descriptor().get() : commands.read.get(), 3},
                                 {replies.write.get(), 4},
                                 {host.memory->descriptor().get(), 5},
                                 {owner.get(), 6}};
    auto process = platform::ChildProcess::start(launch);
    EXPECT_TRUE(process) << process.error().text();
    if (process) host.process.emplace(std::move(*process));
    // Only the ends the test needs move out. The child's ends stay in the locals and go when
    // launch() returns; a write end of the reply pipe kept here would hide the host's end of
    // stream from the reader.
    host.commands = std::move(commands.write);
    host.replies = std::move(replies.read);
    return host;
  }

  // `format` is the number used in the load command: the CLAP tests pass 0 and the VST3 test
  // passes 1. The plugin's name and version are left empty, and so is its id unless a bundle needs
  // one picked out.
  static json::Value state_for(std::uint32_t format, const std::string& path, const std::string& id = {}) {
    np::NativeInstrumentState state;
    state.format = format;
    state.bundle_path = path;
    state.plugin_id = id;
    state.plugin_name = "";
    state.plugin_version = "";
    return np::native_state_to_var(state).value();
  }

  // The private displays' folders in the hosts' temporary folder.
  std::vector<std::string> display_folders() const {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(tmp_.path())) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("brindlex-display-")) found.push_back(name);
    }
    return found;
  }

  test_support::TemporaryFolder runtime_{"native-host-runtime"};
  test_support::TemporaryFolder tmp_{"native-host-tmp"};
};

TEST_F(NativeHostProgram, CapabilityLineByteForByte) {
  auto out = platform::make_pipe().value();
  platform::ProgramLaunch launch;
  launch.program = BRINDLEX_NATIVE_HOST;
  launch.arguments = {"--capabilities"};
  launch.descriptors.standard_output = platform::StandardStream::from(out.write);
  auto process = platform::ChildProcess::start(launch).value();
  // The child has its own copy by now. Dropping ours leaves the child as the last writer, so a
  // child that printed nothing gives end of stream rather than a ten-second wait.
  out.write = platform::Descriptor();
  // Waiting before reading works because the line is short enough for the pipe's buffer; output
  // larger than that would block the child before it could exit.
  EXPECT_EQ(exit_code_of(process), 0);
  std::string text(4096, '\0');
  auto read = platform::read_some(out.read, std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()), 10s);
  ASSERT_TRUE(read);
  text.resize(*read);
  EXPECT_EQ(text, capability_line() + "\n");
  // The comparison above takes both sides from capability_line(), so it cannot notice a change in
  // the figure itself. This literal can, and the closing brace also pins the member as the last
  // one.
  EXPECT_NE(text.find("\"audio_mapping_bytes\":24040704}"), std::string::npos);
}

TEST_F(NativeHostProgram, RefusalsBeforeHostingEndWithTwo) {
  // Its read end stands in for the owner's pidfd in one case. The options hold a pointer to it, so
  // it has to outlive the loop over the cases.
  auto not_a_process = platform::make_pipe().value();
  struct Case {
    const char* name;
    LaunchOptions options;
  };
  std::vector<Case> cases;
  cases.push_back({"capabilities with more", with([&](LaunchOptions& o) { o.arguments = {"--capabilities", "1"}; })});
  cases.push_back({"six with capabilities", with([&](LaunchOptions& o) { o.arguments = {"--capabilities", "3", "4", "5", "6"}; })});
  cases.push_back({"five arguments", with([&](LaunchOptions& o) { o.arguments = {"--owned-native", "3", "4", "5"}; })});
  cases.push_back({"12x as a descriptor", with([&](LaunchOptions& o) { o.arguments = {"--owned-native", "3", "4", "5", "6x"}; })});
  cases.push_back({"a closed descriptor", with([&](LaunchOptions& o) { o.arguments = {"--owned-native", "3", "4", "5", "9"}; })});
  cases.push_back({"a file for the command pipe", with([&](LaunchOptions& o) { o.command_is_file = true; })});
  cases.push_back({"a pipe for the owner", with([&](LaunchOptions& o) { o.owner = &not_a_process.read; })});
  cases.push_back({"a short mapping", with([&](LaunchOptions& o) { o.mapping_bytes = 4096; })});
  cases.push_back({"a mapping without its header", with([&](LaunchOptions& o) { o.initialise = false; })});
  for (auto& item : cases) {
    auto host = launch(item.options);
    ASSERT_TRUE(host.process) << item.name;
    EXPECT_EQ(exit_code_of(*host.process), 2) << item.name;
  }

  // First messages that fail the handshake, and a command pipe closed while waiting.
  auto activate_first = launch();
  // A well-formed command, but not the load that has to come first.
  ASSERT_TRUE(np::write_message(activate_first.commands, np::activate_command(48000, 256, 2, 2, false)));
  EXPECT_EQ(exit_code_of(*activate_first.process), 2);
  auto foreign_build = launch();
  auto foreign = np::load_command(state_for(0, "/usr/lib/clap/ZamComp.clap"), kOuter, false);
  // Alters just the fingerprint of an otherwise ordinary load command, so the refusal can be put
  // down to that member alone.
  for (auto& member : *foreign.if_object()) {
    if (member.key == "fingerprint") member.value = std::string(64, 'f');
  }
  ASSERT_TRUE(np::write_message(foreign_build.commands, foreign));
  EXPECT_EQ(exit_code_of(*foreign_build.process), 2);
  auto closed = launch();
  // End of stream before a load counts as a refusal and gives 2; the later tests close the same
  // pipe after a successful load and expect 0.
  closed.commands = platform::Descriptor();
  EXPECT_EQ(exit_code_of(*closed.process), 2);
  EXPECT_TRUE(closed.others.empty());

  // The owner ending during the wait ends it at once.
  platform::ProgramLaunch sleeper;
  sleeper.program = platform::find_program("sleep").value();
  sleeper.arguments = {"60"};
  auto owner = platform::ChildProcess::start(sleeper).value();
  auto orphan = launch(with([&](LaunchOptions& o) { o.owner = &owner.exit_descriptor(); }));
  // Gives the host time to reach its wait for the first message, so that the owner's end is
  // noticed during the wait and not at startup. Its command pipe stays open throughout, which
  // leaves the owner as the only reason to stop.
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(owner.signal(platform::ProcessSignal::kill));
  const auto killed_at = std::chrono::steady_clock::now();
  EXPECT_EQ(exit_code_of(*orphan.process), 2);
  EXPECT_LT(std::chrono::steady_clock::now() - killed_at, 20s) << "the wait stops when the owner goes";
}

TEST_F(NativeHostProgram, WithoutItsPrivateDisplayTheHostEndsWithThree) {
  auto host = launch(with([&](LaunchOptions& o) { o.environment = {"PATH=/nonexistent"}; }));
  // Written directly instead of through run(), which would record the missing answer as a failure;
  // here the host is expected to exit instead of answering.
  ASSERT_TRUE(np::write_message(host.commands, np::load_command(state_for(0, "/usr/lib/clap/ZamComp.clap"), kOuter, false)));
  EXPECT_EQ(exit_code_of(*host.process), 3);
}

// With the timing switch on, the host's figures join its process's timing file, every two seconds:
// its service tick as "worker-tick", the plugin's servicing of its own requests as "vendor-service".
TEST_F(NativeHostProgram, TheServiceTickIsTimedWhenAsked) {
  test_support::TemporaryFolder timing("native-host-timing");
  auto host = launch(with([&](LaunchOptions& o) { o.environment = {"BRINDLEX_UI_TIMING_DIR=" + timing.path().string()}; }));
  host.run(np::load_command(state_for(0, "/usr/lib/clap/ZamComp.clap"), kOuter, false));
  const auto file = timing.path() / ("ui-" + std::to_string(host.process->id()) + ".tsv");
  // A set, because the figures are written repeatedly: its size counts distinct names, not lines.
  // The exact comparison below also fails if a name beyond these two turns up.
  std::set<std::string> named;
  (void)test_support::eventually(
      [&] {
        std::istringstream lines(test_support::file_content(file));
        for (std::string line; std::getline(lines, line);) named.insert(line.substr(0, line.find('\t')));
        return named.size() >= 2;
      },
      30s, 50ms);
  EXPECT_EQ(named, (std::set<std::string>{"vendor-service", "worker-tick"}));
  host.commands = platform::Descriptor();
  EXPECT_EQ(exit_code_of(*host.process), 0);
}

// The Xvfb child of a process, with its command line.
struct DisplayServer {
  int pid = 0;
  std::vector<std::string> arguments;
};
// Finds a direct child only, by scanning the numeric entries of /proc. A process that ends during
// the scan gives an empty stat line and is passed over.
std::optional<DisplayServer> display_server_of(int parent) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // The command name stands in parentheses and may itself contain spaces or brackets, so the
    // fields are counted from the last one. In "812 (Xvfb) S 790 ..." the text two characters
    // further on is "S 790 ...", which gives the state and then the parent 790.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid != parent || line.find("(Xvfb)") == std::string::npos) continue;
    DisplayServer server{std::stoi(name), {}};
    std::ifstream cmdline(entry.path() / "cmdline");
    for (std::string argument; std::getline(cmdline, argument, '\0');) server.arguments.push_back(argument);
    return server;
  }
  return std::nullopt;
}

class NativeHostWithPlugins : public NativeHostProgram {
 protected:
  juce::ScopedJuceInitialiser_GUI juce_;

  // The seed fixes the samples, so both runs get identical input for the same block number.
  // nextFloat() is at least 0 and below 1, which gives values from -0.25 up to but not including
  // 0.25.
  static std::vector<float> noise(int seed) {
    juce::Random random(seed);
    std::vector<float> samples(2 * kFrames);
    for (float& sample : samples) sample = random.nextFloat() * 0.5f - 0.25f;
    return samples;
  }

  // Holds the next block back until the host has finished those submitted, so the hosted run does
  // not depend on how fast the machine is. A timeout is not reported here; it has to show in the
  // output or the underrun count.
  static void wait_processed(np::NativeAudioMapping mapping) {
    (void)test_support::eventually(
        [&] { return mapping.counters().blocks_processed >= mapping.counters().blocks_submitted; }, 20s, 50us);
  }

  // One bit per parameter, set while a change is waiting. Index 70 is bit 6 of word 1. The load is
  // atomic because the host changes the same word from another process.
  static bool queue_entry_taken(np::NativeParameterQueue& queue, std::size_t index) {
    return (std::atomic_ref<std::uint64_t>(queue.bitmap[index / 64]).load() & (1ULL << (index % 64))) == 0;
  }

  // Runs `blocks` blocks of noise through the hosted plugin; at block `change_at` parameter
  // `parameter` is set to `value` first. Returns each block's output as read back.
  std::vector<std::vector<float>> run_hosted(StartedHost& host, int blocks, int change_at, std::size_t parameter,
                                             float value) {
    np::BlockReader reader{0, 0, 2 * kFrames};
    std::vector<std::vector<float>> outputs;
    for (int block = 0; block < blocks; ++block) {
      if (block == change_at) {
        EXPECT_TRUE(np::parameter_queue_push(host.mapping->queue_a(), parameter, value, GesturePhase::update,
                                             host.mapping->parameter_epoch()));
        // The block must not be submitted while the change is still queued, or the plugin could
        // process it with the old value and the outputs would part from block `change_at` on.
        EXPECT_TRUE(test_support::eventually([&] { return queue_entry_taken(host.mapping->layout().queue_a, parameter); }, 20s));
        std::this_thread::sleep_for(20ms);  // the tick hands it to the plugin right after taking it
      }
      std::vector<float> samples = noise(block + 1);
      float* channels[] = {samples.data(), samples.data() + kFrames};
      // Works in place: the noise goes in, and the vector then holds what was read back, which
      // belongs to an earlier block.
      np::submit_and_read_back(*host.mapping, reader, channels, kFrames, 2, 2, {}, BlockTransport{});
      outputs.push_back(samples);
      wait_processed(*host.mapping);
    }
    return outputs;
  }

  // The reference run, with the same seeds as run_hosted(). A negative `change_at` matches no
  // block and so leaves the parameter alone. Activating and deactivating inside lets one adapter
  // be run twice.
  static std::vector<std::vector<float>> run_in_process(plugin_kinds::NestedPluginAdapter& adapter, int blocks, int change_at,
                                                        std::size_t parameter, float value) {
    auto* audio = adapter.audio();
    EXPECT_TRUE(audio->activate(48000.0, kFrames, 2, 2, false)) << adapter.lastError();
    std::vector<std::vector<float>> outputs;
    for (int block = 0; block < blocks; ++block) {
      if (block == change_at) {
        EXPECT_TRUE(adapter.parameterRole()->pushParameterChange(static_cast<int>(parameter), value, GesturePhase::update));
      }
      std::vector<float> samples = noise(block + 1);
      float* channels[] = {samples.data(), samples.data() + kFrames};
      // The buffer refers to `samples` without copying, so the plugin's output is written straight
      // into the vector stored below.
      juce::AudioBuffer<float> buffer(channels, 2, kFrames);
      juce::MidiBuffer midi;
      EXPECT_TRUE(audio->process(buffer, midi, nullptr));
      outputs.push_back(samples);
    }
    audio->deactivate();
    return outputs;
  }

  // The hosted output equals the in-process output one delay window (two blocks) later, with a
  // parameter change from queue A at the same block on both sides; capture reloads identically.
  void compare(std::uint32_t format, const std::string& bundle, std::unique_ptr<plugin_kinds::NestedPluginAdapter> local) {
    ASSERT_NE(local, nullptr);
    constexpr int kBlocks = 40;
    constexpr int kChangeAt = 12;
    const auto& parameters = local->parameterRole()->parameters();
    ASSERT_FALSE(parameters.empty());
    // The compressor's makeup gain changes the sound of any input.
    std::size_t parameter = parameters.size();
    for (std::size_t index = 0; index < parameters.size(); ++index) {
      if (parameters[index].name.containsIgnoreCase("makeup")) {
        parameter = index;
        break;
      }
    }
    ASSERT_LT(parameter, parameters.size());
    // Picks the value away from the default, at least 0.4 from it: a default of 0.5 gives 0.9, one
    // of 0.7 gives 0.1.
    const float value = parameters[parameter].defaultValue > 0.5f ? 0.1f : 0.9f;
    // Unchanged first: the change stays with the local plugin.
    const auto unchanged = run_in_process(*local, kBlocks, -1, parameter, value);
    const auto expected = run_in_process(*local, kBlocks, kChangeAt, parameter, value);
    // Compares the last block, 27 blocks after the one where the change is made, so a gain that
    // glides to its new value has had time to move.
    ASSERT_NE(expected.back(), unchanged.back()) << "the parameter moved must change the sound";

    auto host = launch();
    host.run(np::load_command(state_for(format, bundle), kOuter, false));
    ASSERT_EQ(host.mapping->host_state(), np::HostState::loaded);
    const auto metadata = std::find_if(host.others.begin(), host.others.end(), [](const json::Value& m) {
      return np::reply_type(m) == np::ReplyType::metadata;
    });
    ASSERT_NE(metadata, host.others.end());
    // The parameter is addressed by its index on both sides, so the host must list as many
    // parameters as the local plugin.
    ASSERT_EQ(metadata->find("parameters")->if_array()->size(), parameters.size());
    host.run(np::activate_command(48000.0, kFrames, 2, 2, false));
    ASSERT_EQ(host.mapping->host_state(), np::HostState::running);
    const auto hosted = run_hosted(host, kBlocks, kChangeAt, parameter, value);
    for (int block = 0; block < 2; ++block) {
      EXPECT_TRUE(std::all_of(hosted[block].begin(), hosted[block].end(), [](float s) { return s == 0.0f; }));
    }
    // hosted[14] is compared with expected[12], the first block after the change. The comparison
    // is exact, sample for sample, and the last two expected blocks never come out of the hosted
    // run.
    for (int block = 2; block < kBlocks; ++block) {
      ASSERT_EQ(hosted[block], expected[block - 2]) << "block " << block;
    }
    EXPECT_EQ(host.mapping->counters().output_underruns, 0U);

    const json::Value captured = host.run(np::capture_command());
    ASSERT_EQ(np::reply_type(captured), np::ReplyType::captured);
    EXPECT_EQ(np::text_member(captured, "error"), "");
    const auto state = np::native_state_from_var(*captured.find("state"));
    ASSERT_TRUE(state);
    EXPECT_FALSE(state->plugin_state.empty());
    EXPECT_EQ(host.mapping->host_state(), np::HostState::running) << "capture resumes the audio";

    auto again = launch();
    // Loads the state exactly as the first host sent it and captures again without activating, so
    // nothing but the reload can alter the plugin's bytes.
    again.run(np::load_command(*captured.find("state"), kOuter, false));
    const json::Value recaptured = again.run(np::capture_command());
    const auto restate = np::native_state_from_var(*recaptured.find("state"));
    ASSERT_TRUE(restate);
    EXPECT_EQ(restate->plugin_state, state->plugin_state);
    EXPECT_EQ(restate->bundle_path, state->bundle_path);

    // The command pipe closing ends the host with 0.
    host.commands = platform::Descriptor();
    EXPECT_EQ(exit_code_of(*host.process), 0);
  }
};

TEST_F(NativeHostWithPlugins, ClapOutputEqualsInProcessOutputOneDelayWindowLater) {
  const std::string bundle = "/usr/lib/clap/ZamComp.clap";
  plugin_kinds::NestedPluginSavedState record;
  record.format = plugin_kinds::kNestedFormatClap;
  record.bundlePath = bundle;
  auto local = plugin_kinds::CoreClapNestedAdapter::create(record, kOuter, false, false);
  ASSERT_TRUE(local) << local.error().text();
  compare(0, bundle, std::move(*local));
}

TEST_F(NativeHostWithPlugins, Vst3OutputEqualsInProcessOutputOneDelayWindowLater) {
  const std::string bundle = "/usr/lib/vst3/ZamComp.vst3";
  plugin_kinds::NestedPluginSavedState record;
  record.format = plugin_kinds::kNestedFormatVst3;
  record.bundlePath = bundle;
  auto local = plugin_kinds::JuceVst3NestedAdapter::create(record, kOuter, false, {}, false);
  ASSERT_TRUE(local) << local.error().text();
  compare(1, bundle, std::move(*local));
}

// The host ends its display when its owner goes or its commands end, and exits 0; a killed host
// cannot, and leaves the display's folder for its supervisor to remove.
TEST_F(NativeHostWithPlugins, PrivateDisplayIsOwnerOnlyAndGoesWithTheHost) {
  enum class End { owner_gone, commands_ended, killed };
  for (const End end : {End::owner_gone, End::commands_ended, End::killed}) {
    const char* how = end == End::owner_gone ? "owner gone" : end == End::commands_ended ? "commands ended" : "killed host";
    platform::ProgramLaunch sleeper;
    sleeper.program = platform::find_program("sleep").value();
    sleeper.arguments = {"60"};
    // A separate process plays the owner, so its end can be brought about while the test itself
    // keeps running.
    auto owner = platform::ChildProcess::start(sleeper).value();
    auto host = launch(with([&](LaunchOptions& o) { o.owner = &owner.exit_descriptor(); }));
    host.run(np::load_command(state_for(0, "/usr/lib/clap/ZamComp.clap"), kOuter, false));
    const auto server = display_server_of(static_cast<int>(host.process->id()));
    ASSERT_TRUE(server) << "an Xvfb child while the host runs";
    const auto& arguments = server->arguments;
    // The argument that follows a flag, or an empty string when the flag is absent or comes last.
    // For "-screen 0 1920x1080x24" it gives "0", which is why the size is looked for separately.
    const auto after = [&](const std::string& flag) -> std::string {
      const auto found = std::find(arguments.begin(), arguments.end(), flag);
      return found != arguments.end() && found + 1 != arguments.end() ? *(found + 1) : std::string();
    };
    EXPECT_EQ(after("-nolisten"), "tcp");
    EXPECT_EQ(after("-screen"), "0");
    EXPECT_NE(std::find(arguments.begin(), arguments.end(), "1920x1080x24"), arguments.end());
    const std::filesystem::path authority = after("-auth");
    ASSERT_FALSE(authority.empty());
    EXPECT_EQ(authority.parent_path().parent_path(), tmp_.path()) << "in the host's temporary folder";
    // An exact match, not just a check for the bits wanted: mode 0600 passes, while 0640 or 0700
    // fails.
    EXPECT_EQ(std::filesystem::status(authority).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    if (end == End::killed) {
      ASSERT_TRUE(host.process->signal(platform::ProcessSignal::kill));
      (void)exit_code_of(*host.process);
      // What the supervisor does after a kill.
      std::filesystem::remove_all(authority.parent_path());
    } else {
      if (end == End::owner_gone) {
        ASSERT_TRUE(owner.signal(platform::ProcessSignal::kill));
      } else {
        host.commands = platform::Descriptor();
      }
      EXPECT_EQ(exit_code_of(*host.process), 0) << how << " after a successful start";
      EXPECT_FALSE(std::filesystem::exists(authority)) << how;
      EXPECT_EQ(display_folders(), std::vector<std::string>{}) << how;
    }
    // Checked for the killed host too: the display server must not outlive it, even though its
    // folder does.
    EXPECT_TRUE(test_support::eventually([&] { return test_support::process_ended(server->pid); }, 20s, 10ms)) << how;
    (void)owner.signal(platform::ProcessSignal::kill);
  }
}

// The private editor of a zam-plugins CLAP plugin, on the host's private display: once shown, its
// captured image (each capture within the UI budget, or it fails) reaches the mapping, painted.
TEST_F(NativeHostWithPlugins, ThePrivateEditorsCapturedImageIsPublished) {
  auto host = launch();
  host.run(np::load_command(state_for(0, "/usr/lib/clap/ZamComp.clap"), kOuter, false));
  host.run(np::view_command(true));
  np::ImageReader reader;
  std::uint32_t width = 0, height = 0;
  std::size_t colours = 0;
  int shown = 0;
  (void)test_support::eventually([&] {
    // Adds up the images handed over across the polls, while the size and colour count are those
    // of the latest one.
    shown += np::read_images(*host.mapping, reader, [&](std::uint32_t w, std::uint32_t h, std::span<const std::uint8_t> rgba) {
      width = w;
      height = h;
      std::set<std::uint32_t> seen;
      bool opaque = true;
      for (std::size_t at = 0; at + 3 < rgba.size(); at += 4) {
        // Packs a pixel's red, green and blue into one number, so (255, 128, 0) becomes 0xFF8000
        // and the set's size is the number of distinct colours. Alpha is left out and checked by
        // itself.
        seen.insert(std::uint32_t{rgba[at]} << 16 | std::uint32_t{rgba[at + 1]} << 8 | rgba[at + 2]);
        opaque = opaque && rgba[at + 3] == 255;
      }
      EXPECT_TRUE(opaque);
      EXPECT_EQ(rgba.size(), std::size_t{w} * h * 4);
      colours = seen.size();
    });
    // An early image may still be blank or plain, so polling goes on until one has at least 16
    // colours rather than stopping at the first.
    return colours >= 16;
  }, 30s, 10ms);
  EXPECT_GT(shown, 0) << "no image was published";
  EXPECT_GE(colours, 16u) << "the published editor image is blank";
  EXPECT_GT(width, 100u);
  EXPECT_LE(width, 1600u);
  EXPECT_GT(height, 100u);
  EXPECT_LE(height, 1200u);
  host.commands = platform::Descriptor();
  EXPECT_EQ(exit_code_of(*host.process), 0);
}

// A hosted CLAP plugin that registers a descriptor of its own hears of it from the host's loop.
TEST_F(NativeHostWithPlugins, APluginsRegisteredPipeIsServedFromTheHostsLoop) {
  const std::filesystem::path log = runtime_.path() / "fixture.log";
  auto host = launch(with([&](LaunchOptions& o) {
    o.environment = {"BRINDLEX_FIXTURE_OWN_PIPE=1", "BRINDLEX_FIXTURE_LOG=" + log.string()};
  }));
  host.run(np::load_command(state_for(0, BRINDLEX_TEST_PLUGINS_BUNDLE, "org.brindlex.test.effect"), kOuter, false));
  // Opens the file afresh on each poll to see what was added since. While the file does not exist
  // yet the result is an empty string, and the polling goes on.
  const auto read_log = [&] {
    std::ifstream file(log);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  };
  EXPECT_TRUE(test_support::eventually([&] { return read_log().contains("posix fd readable"); }, 20s, 5ms)) << read_log();
  host.commands = platform::Descriptor();
  EXPECT_EQ(exit_code_of(*host.process), 0);
}

TEST_F(NativeHostWithPlugins, APluginStuckInProcessEndsTheHostWithThree) {
  auto host = launch(with([&](LaunchOptions& o) { o.environment = {"BRINDLEX_FIXTURE_HANG_IN_PROCESS=1"}; }));
  host.run(np::load_command(state_for(0, BRINDLEX_TEST_PLUGINS_BUNDLE, "org.brindlex.test.effect"), kOuter, false));
  host.run(np::activate_command(48000.0, kFrames, 2, 2, false));
  np::BlockReader reader{0, 0, 2 * kFrames};
  std::vector<float> samples(2 * kFrames);
  float* channels[] = {samples.data(), samples.data() + kFrames};
  np::submit_and_read_back(*host.mapping, reader, channels, kFrames, 2, 2, {}, BlockTransport{});
  // The worker holds the block for good; the next command that needs the worker still gives up.
  auto command = np::deactivate_command();
  np::set_request(command, ++host.request);
  // Lets the worker pick up the block and get stuck in it before the deactivate arrives; sent too
  // soon, the command might find the worker still idle.
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(np::write_message(host.commands, command));
  const auto sent_at = std::chrono::steady_clock::now();
  EXPECT_EQ(exit_code_of(*host.process), 3);
  // The lower bound shows that the host waited for its worker before giving up, and did not end
  // for some other reason as soon as the command came.
  EXPECT_GE(std::chrono::steady_clock::now() - sent_at, 2s);
  // Still readable after the exit, because the test holds its own mapping of the shared memory;
  // the state is the last one the host left there.
  EXPECT_EQ(host.mapping->host_state(), np::HostState::failed);
}

}  // namespace
}  // namespace brindlex::native_host
