// The owner record's queue rules, the host's location, the metadata checks and the supervisor's
// failure texts, driven pass by pass with a test clock against a host that the test plays itself
// over real pipes, with a real child process standing in for the host's life.
#include "brindlex/plugin_host/native_process/host_owner.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <thread>
#include <tuple>

#include "brindlex/platform/pipe.hpp"
#include "brindlex/platform/signals.hpp"
#include "brindlex/plugin_host/native_process/host_metadata.hpp"
#include "brindlex/plugin_host/native_process/instrument_state.hpp"
#include "brindlex/plugin_host/native_process/messages.hpp"
#include "brindlex/test_support/resource_limits.hpp"
#include "brindlex/test_support/child_process.hpp"
#include "brindlex/test_support/eventually.hpp"
#include "brindlex/test_support/temporary_folder.hpp"

namespace brindlex::plugin_host::native_process {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Returns -1 both for a missing key and for a value that is not an integer. The unsigned form is
// tried first and then the signed one, so a number is found however the message holds it. Requests
// and epochs compared below are not negative, so -1 fails such a comparison.
std::int64_t integer(const json::Value& message, std::string_view key) {
  const json::Value* member = message.find(key);
  if (member == nullptr) return -1;
  if (const auto* value = member->if_unsigned()) return static_cast<std::int64_t>(*value);
  if (const auto* value = member->if_signed()) return *value;
  return -1;
}

// Declared early because the queue tests use it, while its body needs the whole set-up of pipes,
// child and supervisor and stands at the end.
std::vector<json::Value> drain(HostOwner& owner);

// The position is the same every time, so two inputs differ in nothing but their phase. As the
// cases below use them, 1 is a press, 2 a move and 0 a release.
PointerInput pointer(int phase) {
  PointerInput input;
  input.phase = phase;
  input.x = 0.5;
  input.y = 0.25;
  return input;
}

TEST(HostOwnerQueue, FirstCommandIsRequestOneAndAFullQueueRefusesAllButInput) {
  auto owner = HostOwner::create().value();
  ASSERT_TRUE(owner->queue_command(load_command(json::Value::object(), "outer", false)));
  // Starts at 1 because the load already takes one place: 1 + 31 = 32. Equal activates are not
  // merged, or the queue would not fill here.
  for (int index = 1; index < 32; ++index) ASSERT_TRUE(owner->queue_command(activate_command(48000, 64, 2, 2, false)));
  EXPECT_EQ(owner->queued(), 32U);
  EXPECT_FALSE(owner->queue_command(activate_command(48000, 64, 2, 2, false)));
  // Read after the refused activate, so that the single step checked below can come from the
  // refused input alone.
  const std::uint64_t epoch = owner->mapping().input_epoch();
  // Input meeting a full queue steps the epoch and is not sent; nothing else is dropped.
  EXPECT_FALSE(owner->queue_command(input_command(pointer(2))));
  EXPECT_EQ(owner->mapping().input_epoch(), epoch + 1);
  EXPECT_EQ(owner->queued(), 32U);
}

// Each case starts from an owner holding "view", then queues the commands in order; what is left
// in the queue (action and phase), and how often the input epoch moved.
TEST(HostOwnerQueue, CoalescingAndEpochRules) {
  // `commands` and `accepted` go together by index. `left` lists actions in queue order, with the
  // phase added after a colon for input, as in "input:2".
  struct Case {
    const char* name;
    std::vector<json::Value> commands;
    std::vector<bool> accepted;
    std::vector<std::string> left;
    std::uint64_t epoch_steps;
  };
  // In the release case the event goes along with the press, so it counts as queued input, while
  // view and focus stay. The release itself is accepted although it is not queued: its effect is
  // the one step of the epoch.
  const std::vector<Case> cases = {
      {"moves collapse into one",
       {input_command(pointer(2)), input_command(pointer(2)), input_command(pointer(2))},
       {true, true, true},
       {"view", "input:2"},
       0},
      {"focus collapses into one",
       {focus_command(true), focus_command(false), focus_command(true)},
       {true, true, true},
       {"view", "focus"},
       0},
      {"a move after a press is queued",
       {input_command(pointer(1)), input_command(pointer(2)), input_command(pointer(2))},
       {true, true, true},
       {"view", "input:1", "input:2"},
       0},
      {"a release clears queued input, keeps the rest in order and is not sent",
       {input_command(pointer(1)), focus_command(true), event_command("{}", 1, 2), input_command(pointer(0))},
       {true, true, true, true},
       {"view", "focus"},
       1},
      {"focus does not replace a move",
       {input_command(pointer(2)), focus_command(true)},
       {true, true},
       {"view", "input:2", "focus"},
       0},
  };
  // A new owner for each case, so that queue, request numbers and epoch do not carry over from the
  // case before.
  for (const auto& item : cases) {
    auto owner = HostOwner::create().value();
    ASSERT_TRUE(owner->queue_command(view_command(true)));
    // Any input left in the queue is expected to carry this starting epoch. That holds because the
    // one case that steps the epoch leaves no input behind.
    const std::uint64_t epoch = owner->mapping().input_epoch();
    for (std::size_t index = 0; index < item.commands.size(); ++index) {
      EXPECT_EQ(owner->queue_command(item.commands[index]), item.accepted[index]) << item.name << " " << index;
    }
    std::vector<std::string> left;
    // Starting from 0 also demands that the first request is at least 1, and rejects the -1 that
    // `integer` gives for a missing member.
    std::int64_t last_request = 0;
    // The queue has no accessor for its content here, so it is read by letting a supervisor send
    // it to the end.
    for (const auto& command : drain(*owner)) {
      std::string text(command_action(command));
      if (text == "input") text += ":" + std::to_string(integer(command, "phase"));
      left.push_back(text);
      // Requests rise along the queue; a replacing command took a new one.
      EXPECT_GT(integer(command, "request"), last_request) << item.name;
      last_request = integer(command, "request");
      if (text.starts_with("input")) {
        EXPECT_EQ(integer(command, "input_epoch"), static_cast<std::int64_t>(epoch)) << item.name;
      }
    }
    EXPECT_EQ(left, item.left) << item.name;
    // Compared as a difference, so the test does not depend on the value at which a new mapping
    // starts its epoch.
    EXPECT_EQ(owner->mapping().input_epoch() - epoch, item.epoch_steps) << item.name;
  }
}

TEST(HostOwnerQueue, ClosedRefusesEverything) {
  auto owner = HostOwner::create().value();
  owner->close();
  EXPECT_FALSE(owner->queue_command(view_command(true)));
  // `queued` tells a capture that was refused from one that was queued and got no answer within
  // its limit; no host exists here to answer.
  EXPECT_FALSE(owner->capture(10ms).queued);
  EXPECT_FALSE(owner->mapping().processing_enabled());
}

TEST(NativeHostExecutable, OverrideFirstThenTheSuiteFolder) {
  using Environment = std::map<std::string, std::string>;
  // The environment is a plain map handed in through a lookup function, so the variables of the
  // process running the test play no part.
  struct Case {
    Environment environment;
    std::optional<std::string> path;  // nothing: refused
  };
  // An override that is set but empty counts as not set: the second case goes on to XDG_DATA_HOME,
  // and the fourth has nothing left to go on to and is refused. With HOME alone, .local/share is
  // put in between.
  const std::vector<Case> cases = {
      {{{"BRINDLEX_NATIVE_HOST_EXECUTABLE", "/opt/host"}}, "/opt/host"},  // no local folder needed
      {{{"BRINDLEX_NATIVE_HOST_EXECUTABLE", ""}, {"XDG_DATA_HOME", "/data"}}, "/data/Brindlex/sharing/brindlex-native-host"},
      {{{"HOME", "/home/u"}}, "/home/u/.local/share/Brindlex/sharing/brindlex-native-host"},
      {{{"BRINDLEX_NATIVE_HOST_EXECUTABLE", ""}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& item : cases) {
    // An absent variable gives nullopt and an empty one gives an empty string, so the code under
    // test sees the difference and has to treat both as no override.
    auto found = native_host_executable([&](std::string_view name) -> std::optional<std::string> {
      auto at = item.environment.find(std::string(name));
      if (at == item.environment.end()) return std::nullopt;
      return at->second;
    });
    if (item.path) {
      ASSERT_TRUE(found) << *item.path;
      EXPECT_EQ(found->string(), *item.path);
    } else {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error().kind, NativeHostError::Kind::runtime_unavailable);
      // The kind is what code can branch on and the text is what is shown; both are checked so
      // that they cannot drift apart.
      EXPECT_EQ(found.error().text(), kRuntimeUnavailable);
    }
  }
}

// Where nothing is installed, the text names the path looked at, and the variable that named it.
TEST(NativeHostExecutable, AMissingHostIsToldWithThePathLookedAt) {
  test_support::TemporaryFolder folder("host-installed");
  // The same layout below the data folder as in the test above. The file is not created yet, so
  // the first lookup must fail.
  const auto installed = folder.path() / "Brindlex" / "sharing" / "brindlex-native-host";
  std::map<std::string, std::string> environment{{"XDG_DATA_HOME", folder.path().string()}};
  // Holds `environment` by reference, so the override added further down is seen without making a
  // new lookup.
  const auto lookup = [&](std::string_view name) -> std::optional<std::string> {
    auto at = environment.find(std::string(name));
    if (at == environment.end()) return std::nullopt;
    return at->second;
  };
  auto missing = installed_native_host(lookup);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, NativeHostError::Kind::host_not_installed);
  EXPECT_EQ(missing.error().text(), std::string(kHostNotInstalled) + " Brindlex looked for it at " + installed.string() + ".");
  // Once the folders and the file exist, the same lookup succeeds. The test sets no execute
  // permission on the file before asking.
  std::filesystem::create_directories(installed.parent_path());
  test_support::write_file_content(installed, "#!/bin/sh\n");
  EXPECT_EQ(installed_native_host(lookup).value_or(""), installed);
  // The override names a path where nothing is, while the usual place is now filled. The refusal
  // shows that a wrong override is reported and not replaced by the installed host.
  environment["BRINDLEX_NATIVE_HOST_EXECUTABLE"] = (folder.path() / "moved").string();
  auto named = installed_native_host(lookup);
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error().text(), std::string(kHostNotInstalled) + " Brindlex looked for it at " + (folder.path() / "moved").string() +
                               " (named by BRINDLEX_NATIVE_HOST_EXECUTABLE).");
}

// A program that prints a capability line and, if it is ever started to host, leaves a mark.
TEST(NativeHostExecutable, CapabilityLineOfAnotherBuildIsRefused) {
  test_support::TemporaryFolder folder("host-capabilities");
  // With any first argument other than --capabilities, the script touches a file named after
  // itself plus ".hosted". That file is the evidence, looked for at the end, of whether a foreign
  // build was started to host.
  const auto write_program = [&](const std::string& name, const std::string& fingerprint, int abi) {
    const auto path = folder.path() / name;
    test_support::write_file_content(
        path, "#!/bin/sh\n[ \"$1\" = --capabilities ] || touch \"$0.hosted\"\n"
              "echo '{\"schema_version\":1,\"native_process_abi\":" + std::to_string(abi) + ",\"fingerprint\":\"" +
                  fingerprint + "\",\"private_input\":true,\"correlated_commands\":true,\"audio_mapping_bytes\":24040704}'\n");
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
  };
  const std::string ours(build_fingerprint());
  // Changes just the first character, to '1' if it was '0' and to '0' otherwise. The result has
  // the same length and is sure to differ, whatever the fingerprint of this build is.
  std::string other = ours;
  other[0] = other[0] == '0' ? '1' : '0';
  EXPECT_TRUE(check_host_capabilities(write_program("same", ours, 2), 10s));
  // The "abi" program carries our own fingerprint, so its refusal can come from the protocol
  // number alone. The missing program cannot be started at all, which is a system error and not a
  // wrong answer.
  const std::vector<std::pair<std::filesystem::path, NativeHostError::Kind>> refused = {
      {write_program("other", other, 2), NativeHostError::Kind::other_build},
      {write_program("abi", ours, 3), NativeHostError::Kind::other_protocol},
      {folder.path() / "missing", NativeHostError::Kind::system},
  };
  for (const auto& [program, kind] : refused) {
    auto checked = check_host_capabilities(program, 10s);
    ASSERT_FALSE(checked) << program;
    EXPECT_EQ(checked.error().kind, kind) << program << ": " << checked.error().text();
  }
  // `exec` puts the sleep in the shell's place, so ending the one process that was started ends
  // the sleep too. It prints nothing and outlives the 50 ms limit by far.
  const auto silent = folder.path() / "silent";
  test_support::write_file_content(silent, "#!/bin/sh\nexec sleep 60\n");
  std::filesystem::permissions(silent, std::filesystem::perms::owner_all);
  auto late = check_host_capabilities(silent, 50ms);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, NativeHostError::Kind::capability_line_late) << late.error().text();

  // The supervisor asks first and never hands the state to the foreign build.
  auto owner = HostOwner::create().value();
  // This load holds the state that must not reach the other program. Queued before the run, it
  // would be the first command sent if a host were started.
  ASSERT_TRUE(owner->queue_command(load_command(json::Value::object(), "outer", false)));
  // Can be called on the test's own thread because the refused capability check makes it return
  // without supervising a host.
  HostSupervisor::run(owner, folder.path() / "other");
  EXPECT_EQ(owner->error_text(), kHostNotStarted);
  EXPECT_EQ(owner->mapping().host_state(), HostState::failed);
  // The error text alone would not show that hosting was not attempted; the absence of the mark
  // does.
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "other.hosted"));
}

// The supervising thread keeps its limits on the owner's clock: a command the host never answers
// is given up once that clock has moved past the 30 s, not after 30 s of waiting.
TEST(HostSupervisorClock, TheSupervisingThreadPassesOnTheOwnersClock) {
  test_support::TemporaryFolder folder("host-clock");
  const auto program = folder.path() / "host";
  // One script plays both parts: asked for its capabilities it answers and exits, started to host
  // it reads descriptor 3, where the commands arrive, and throws them away. The command is
  // therefore delivered but gets no reply.
  test_support::write_file_content(
      program, "#!/bin/sh\nif [ \"$1\" = --capabilities ]; then echo '{\"schema_version\":1,\"native_process_abi\":2,"
               "\"fingerprint\":\"" + std::string(build_fingerprint()) +
               "\",\"private_input\":true,\"correlated_commands\":true,\"audio_mapping_bytes\":24040704}'; exit 0; fi\n"
               "exec cat <&3 >/dev/null\n");
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  // Time on this clock moves only through `advance`, so the 30 s limit is crossed without waiting
  // for it.
  auto clock = std::make_shared<base::ManualClock>();
  auto owner = HostOwner::create(clock).value();
  ASSERT_TRUE(owner->queue_command(view_command(true)));
  // `run` stays in its loop for the host's life, so it needs a thread of its own while the test
  // moves the clock.
  std::thread supervising([&] { HostSupervisor::run(owner, program); });
  // Taken from the queue, the command is in flight as of the pass that took it.
  ASSERT_TRUE(test_support::eventually([&] { return owner->host_process_id() != 0 && owner->queued() == 0; }));
  // Advancing before the command was taken would start its time at the later reading, and the
  // extra millisecond below would not reach the limit. This is why the empty queue is waited for
  // first.
  clock->advance(HostSupervisor::kCommandLimit);
  EXPECT_TRUE(owner->error_text().empty()) << "exactly the limit is not over it";
  // The limit itself is still allowed, so this one millisecond is what takes the command over it.
  clock->advance(1ms);
  EXPECT_TRUE(test_support::eventually([&] { return !owner->error_text().empty(); }));
  EXPECT_EQ(owner->error_text(), stopped_responding_text("view"));
  // Comes before the join: the owner is closed and the host's end waited for, so `run` has nothing
  // left to stay for.
  owner->close_and_end_host(HostSupervisor::kEndWait);
  supervising.join();
  EXPECT_EQ(owner->host_process_id(), 0U);
}

// Starts from one metadata message that is accepted and then spoils one thing at a time. The
// second half compares parameter lists as they stood before and after a restore.
TEST(HostMetadata, ChecksAndTheRestoredLayoutText) {
  NativeInstrumentState state;
  state.bundle_path = "/plugins/a.clap";
  state.plugin_id = "a";
  // Encoded before `plugin_state` is filled, so `encoded` names the plugin without its data, while
  // `with_data` below carries three bytes. Metadata is accepted with the first and refused with
  // the second.
  const json::Value encoded = native_state_to_var(state).value();
  state.plugin_state = {1, 2, 3};
  const json::Value with_data = native_state_to_var(state).value();
  std::vector<ParameterInfo> twelve;
  // Ids run from 10 to 21, so slot n holds id n + 10. The "slot 3 id 13" in the refusal text below
  // comes from this.
  for (std::uint32_t id = 0; id < 12; ++id) twelve.push_back({id + 10, 0.5, 0.5, 0, "p" + std::to_string(id), ""});

  auto accepted = read_host_metadata(metadata_message(encoded, "canon", "source", twelve, 3));
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->parameters.size(), 12U);
  EXPECT_EQ(accepted->epoch, 3);
  EXPECT_EQ(accepted->canonical, "canon");

  // The array is copied out, changed and set back. Entry 4 gets a string where a number belongs,
  // and this one bad entry is enough to refuse the whole list rather than drop a single control.
  json::Value bad_entry = metadata_message(encoded, "canon", "source", twelve, 3);
  json::Value::Array list = *bad_entry.find("parameters")->if_array();
  list[4].set("id", "seven");
  bad_entry.set("parameters", json::Value(list));
  using Kind = HostMetadataError::Kind;
  // Each message differs from the accepted one in a single point, so each refusal has one possible
  // cause. Either empty routing text, the canonical or the source one, leads to the same kind.
  const std::vector<std::tuple<json::Value, Kind, std::string_view>> refused = {
      {metadata_message(with_data, "canon", "source", twelve, 3), Kind::metadata_invalid, kMetadataInvalid},
      {metadata_message(encoded, "", "source", twelve, 3), Kind::routing_identity_missing, kRoutingIdentityMissing},
      {metadata_message(encoded, "canon", "", twelve, 3), Kind::routing_identity_missing, kRoutingIdentityMissing},
      {bad_entry, Kind::manifest_incomplete, kManifestIncomplete},
  };
  for (const auto& [reply, kind, text] : refused) {
    auto read = read_host_metadata(reply);
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error().kind, kind) << text;
    EXPECT_EQ(read.error().text(), text);
  }

  auto thirteen = twelve;
  // Inserted at index 3, the new control pushes the old slot 3 and all that follow back by one.
  // Every slot from 3 on now differs, but the text names the first: id 13 -> 99, steps 0 -> 4,
  // with 12 -> 13 controls.
  thirteen.insert(thirteen.begin() + 3, ParameterInfo{99, 0, 0, 4, "new", ""});
  thirteen[3].steps = 4;
  EXPECT_EQ(restored_layout_refusal(twelve, thirteen),
            "Restored instrument changed its control layout (12 -> 13 controls, slot 3 id 13 -> 99, steps 0 -> 4). "
            "Its saved state is retained.");
  // A new name alone does not refuse a restore, yet it does count as a changed layout. The two
  // functions answer different questions and are not interchangeable.
  auto renamed = twelve;
  renamed[5].name = "renamed";
  EXPECT_EQ(restored_layout_refusal(twelve, renamed), std::nullopt);
  EXPECT_TRUE(parameter_layout_changed(twelve, renamed));
  EXPECT_FALSE(parameter_layout_changed(twelve, twelve));
  // With no earlier list there is nothing to compare against, so the restore is not refused,
  // whatever the new list holds.
  EXPECT_EQ(restored_layout_refusal({}, thirteen), std::nullopt);
  // Dropping the last control leaves the 11 remaining slots equal. The refusal then gives the
  // counts alone, since no slot can be named.
  auto shorter = twelve;
  shorter.pop_back();
  EXPECT_EQ(restored_layout_refusal(twelve, shorter),
            "Restored instrument changed its control layout (12 -> 11 controls). Its saved state is retained.");
}

// The owner's record cannot be made without its mapping, and says which step failed: no
// descriptor left for the shared block, or no address space left to map it.
TEST(HostOwner, WithoutItsMappingTheOwnerSaysWhy) {
  struct Case {
    const char* name;
    // Runs inside the child, because it uses up or limits resources of the whole process and would
    // spoil the tests that follow.
    std::function<bool()> limit;
    std::string_view text;
  };
  // A quarter of the mapping's size still leaves some room to work in but cannot hold the mapping.
  // The shared block is then allocated and the later step, opening it, fails, which gives the
  // second text.
  const Case cases[] = {
      {"no descriptor left", [] { return test_support::leave_no_descriptor_free(); }, kMappingNotAllocated},
      {"no address space left", [] { return test_support::limit_address_space_growth(kMappingBytes / 4); },
       kMappingNotOpened},
  };
  for (const Case& test : cases) {
    const auto outcome = test_support::run_in_child([&] {
      // Status 2 means that the limit could not be set. It fails the status check below, so it is
      // not mistaken for an answer from the owner.
      if (!test.limit()) return 2;
      auto owner = HostOwner::create();
      // The child's memory is not shared with the test, so the outcome travels back as text on
      // standard output. "created" matches neither expected text.
      platform::write_standard_output(owner ? std::string("created") : owner.error().text());
      return 0;
    });
    EXPECT_EQ(outcome.status, 0) << test.name << ": " << outcome.standard_error;
    EXPECT_EQ(outcome.standard_output, test.text) << test.name;
  }
}

// The host's side as the test plays it, and a child process whose life stands for the host's.
class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Some tests close the reading end of the command pipe. Without this, the next write would
    // raise SIGPIPE and kill the test process instead of returning an error.
    ASSERT_TRUE(platform::ignore_broken_pipe_signal());
    owner_ = HostOwner::create().value();
    auto commands = platform::make_pipe().value();
    auto replies = platform::make_pipe().value();
    auto life = platform::make_pipe().value();
    platform::ChildDescriptors descriptors;
    descriptors.standard_input = platform::StandardStream::from(life.read);
    // The child does nothing but read its standard input until the end. Closing the test's writing
    // end of the life pipe therefore ends it, which is how a test makes the host die.
    auto child = platform::ChildProcess::start_function(descriptors, [] {
      platform::Descriptor in(0);
      std::uint8_t byte = 0;
      while (true) {
        auto count = platform::read_some(in, std::span(&byte, 1), std::nullopt);
        if (!count || *count == 0) break;
      }
      (void)in.release();
      return 0;
    });
    ASSERT_TRUE(child);
    // A pass must return even when the pipe is full. With a blocking descriptor, a large command
    // to a host that does not read would hold the pass for good.
    ASSERT_TRUE(platform::set_non_blocking(commands.write, true));
    platform::Supervision supervision;
    supervision.input = std::move(commands.write);
    // No grace: the stand-in never reads its commands, so their end would not end it.
    HostLink link;
    link.host.emplace(platform::SupervisedChild::supervise(std::move(*child), std::move(supervision)).value());
    link.replies = std::move(replies.read);
    host_commands_ = std::move(commands.read);
    host_replies_ = std::move(replies.write);
    life_ = std::move(life.write);
    // Read before the link is moved into the supervisor in the next line; afterwards it no longer
    // holds the host.
    pid_ = link.host->id();
    supervisor_.emplace(owner_, std::move(link));
  }

  // Passes at `at` until `done` holds or the supervisor ends.
  bool pass_until(Clock::time_point at, const std::function<bool()>& done) {
    // `done` may take what it finds: its last answer is the one returned.
    bool held = false;
    (void)test_support::eventually(
        [&] {
          // The pass comes first and `done` is asked even when that pass ended the supervisor, so
          // a result brought about by the last pass still counts.
          const bool running = supervisor_->pass(at);
          held = done();
          return held || !running;
        },
        20s, 200us);
    return held;
  }
  // The next command the host receives.
  json::Value receive() {
    // Passing and reading take turns on one thread: the pass writes the command and the read
    // collects it, perhaps in pieces. The passes use the fixed `now_`, so however long this takes,
    // no limit of the supervisor runs out.
    json::Value command;
    bool received = false;
    (void)test_support::eventually(
        [&] {
          supervisor_->pass(now_);
          auto message = receiver_.read(host_commands_);
          // A broken pipe or message ends the wait at once and is reported as a failure below. An
          // empty result just means that no whole message has arrived yet.
          if (!message) return true;
          if (!*message) return false;
          command = std::move(**message);
          received = true;
          return true;
        },
        20s, 200us);
    if (!received) ADD_FAILURE() << "no command reached the host";
    return command;
  }
  void reply(const json::Value& message) { ASSERT_TRUE(write_message(host_replies_, message)); }
  // Asks for three things: an error text appears, it is the expected one, and a further pass says
  // that the supervisor has ended. An error that leaves the supervisor running does not satisfy
  // it.
  bool ends_with(Clock::time_point at, std::string_view text) {
    const bool ended = pass_until(at, [&] { return !owner_->error_text().empty(); });
    return ended && owner_->error_text() == text && !supervisor_->pass(at);
  }

  std::shared_ptr<HostOwner> owner_;
  std::optional<HostSupervisor> supervisor_;
  // Emptying one of these closes the test's end and produces one kind of failure: `host_commands_`
  // a failed delivery, `host_replies_` a lost protocol, `life_` the death of the host.
  platform::Descriptor host_commands_, host_replies_, life_;
  PipeReceiver receiver_;
  platform::ProcessId pid_ = 0;
  // Fixed once for each test. Time passes where a test hands in a later value such as `now_ +
  // 31s`, not by waiting.
  Clock::time_point now_ = Clock::now();
};

TEST_F(SupervisorTest, CommandsGoOutInOrderOneAtATimeAndRepliesAreKept) {
  ASSERT_TRUE(owner_->queue_command(load_command(json::Value::object(), "outer", false)));
  ASSERT_TRUE(owner_->queue_command(activate_command(48000, 64, 0, 2, false)));
  EXPECT_EQ(owner_->host_process_id(), pid_);
  const json::Value load = receive();
  EXPECT_EQ(command_action(load), "load");
  EXPECT_EQ(integer(load, "request"), 1);
  // The activate waits until the load is answered.
  for (int index = 0; index < 20; ++index) supervisor_->pass(now_);
  // The read succeeds but holds no message, which shows that the pipe is intact and that the
  // second command was held back.
  auto early = receiver_.read(host_commands_);
  ASSERT_TRUE(early);
  EXPECT_FALSE(*early);
  // Stage, health and project messages do not answer a command, so the activate is still held
  // after them. The reply naming request 1 is what lets it go.
  reply(stage_message(std::string(100, 's')));
  reply(image_health_message("health"));
  reply(project_dirty_message());
  reply(reply_message(1));
  EXPECT_EQ(command_action(receive()), "activate");
  // The stage text of 100 characters was cut to 80.
  EXPECT_EQ(owner_->stage_text(), std::string(80, 's'));
  EXPECT_EQ(owner_->health_text(), "health");
  // Taking the mark also clears it, so one message is reported once and the second call finds
  // nothing.
  EXPECT_TRUE(owner_->take_project_dirty());
  EXPECT_FALSE(owner_->take_project_dirty());
  reply(metadata_message(json::Value::object(), "c", "s", {}, 1));
  ASSERT_TRUE(pass_until(now_, [&] { return owner_->queued() == 0 && owner_->health_text() == "health"; }));
  // The condition takes the metadata away as it looks, so it can hold once only. `pass_until`
  // keeps that answer instead of asking again.
  EXPECT_TRUE(pass_until(now_, [&] { return owner_->take_metadata().has_value(); }));
  EXPECT_TRUE(owner_->error_text().empty());
}

TEST_F(SupervisorTest, FreshCaptureWaitsForItsOwnReply) {
  // `capture` blocks until its reply arrives, so it gets its own thread while this one plays both
  // supervisor and host.
  std::thread capturer([&] {
    auto outcome = owner_->capture(20s);
    EXPECT_TRUE(outcome.queued);
    ASSERT_TRUE(outcome.captured);
    EXPECT_EQ(text_member(*outcome.captured, "error"), "fine");
  });
  const json::Value capture = receive();
  EXPECT_EQ(command_action(capture), "capture");
  // The wrong reply goes first, so a capture that accepted any reply would end with "other" and
  // fail the check for "fine".
  reply(captured_message(integer(capture, "request") + 5, json::Value(), "other"));  // not ours
  reply(captured_message(integer(capture, "request"), json::Value(), "fine"));
  pass_until(now_, [&] { return owner_->queued() == 0; });
  // The queue is empty as soon as the command is taken, so the wait above can end before the
  // replies are read. These further passes bring them to the waiting thread; without them the join
  // could last until the capture's 20 s ran out.
  for (int index = 0; index < 50; ++index) supervisor_->pass(now_);
  capturer.join();
}

// A parameter's text: the asker gets its own answer; a question the host leaves unanswered gives
// nothing in time, keeps later askers from waiting on the same busy host, and its late answer is
// dropped but still completes the command, so that the next question and command go out.
TEST_F(SupervisorTest, AParameterTextIsTheHostsAnswerInTimeOrNothing) {
  {
    std::optional<std::string> answer;
    // Passes must go on until the asker has its answer, and this flag says when. `answer` itself
    // is not atomic, so it is read after the join.
    std::atomic<bool> done = false;
    std::thread asker([&] {
      answer = owner_->parameter_text(7, 0.25, 20s);
      done = true;
    });
    const json::Value question = receive();
    EXPECT_EQ(command_action(question), "parameter_text");
    EXPECT_EQ(integer(question, "id"), 7);
    EXPECT_EQ(read_command<ParameterTextCommand>(question).value, 0.25);
    // A reply with the next request number must not be handed to the asker, even though it arrives
    // first and is otherwise well formed.
    reply(parameter_text_message(integer(question, "request") + 1, "not ours"));
    reply(parameter_text_message(integer(question, "request"), "9.0 dB"));
    EXPECT_TRUE(pass_until(now_, [&] { return done.load(); }));
    asker.join();
    EXPECT_EQ(answer, "9.0 dB");
  }
  // Starts with a text, so that nullopt afterwards shows that the call really returned nothing.
  std::optional<std::string> late = "unset";
  std::thread slow([&] { late = owner_->parameter_text(7, 0.5, 50ms); });
  const json::Value unanswered = receive();
  // No passes are needed here: the asker leaves by its own 50 ms limit. The command stays in
  // flight, since the host has not answered it.
  slow.join();
  EXPECT_EQ(late, std::nullopt) << "no answer within the limit";
  const auto asked = Clock::now();
  // Asked on this thread, where nobody runs the supervisor meanwhile, so it can return early only
  // by refusing. The 10 s bound lies well below the 20 s that a real wait would take.
  EXPECT_EQ(owner_->parameter_text(7, 0.75, 20s), std::nullopt);
  EXPECT_LT(Clock::now() - asked, 10s) << "at once while the host is still busy";
  // Queued behind the unanswered question, it cannot go out until the late answer below arrives
  // and frees the host.
  ASSERT_TRUE(owner_->queue_command(deactivate_command()));
  reply(parameter_text_message(integer(unanswered, "request"), "late"));
  const json::Value deactivate = receive();
  EXPECT_EQ(command_action(deactivate), "deactivate") << "the late answer completed its question";
  // Completes the deactivate. Otherwise the host would still count as busy and the next question
  // would be turned away like the one above.
  reply(reply_message(integer(deactivate, "request")));

  std::optional<std::string> empty = "unset";
  std::atomic<bool> done = false;
  std::thread asker([&] {
    empty = owner_->parameter_text(7, 0.5, 20s);
    done = true;
  });
  const json::Value question = receive();
  EXPECT_EQ(command_action(question), "parameter_text") << "the next question goes out";
  // An empty answer arrives in time and from the right request, yet it is passed on as nothing,
  // the same as no answer.
  reply(parameter_text_message(integer(question, "request"), ""));
  EXPECT_TRUE(pass_until(now_, [&] { return done.load(); }));
  asker.join();
  EXPECT_EQ(empty, std::nullopt) << "the plugin has no text of its own";
}

// A typed text's value takes the same road: the answer in time, clamped to 0..1, or nothing where
// the plugin reads none; the text's own question waits while it is out.
TEST_F(SupervisorTest, ATypedTextsValueIsTheHostsAnswerInTimeOrNothing) {
  // `answered` is what the host sends back and `value` what the asker should get. They differ
  // where the answer lies outside 0..1: 3.3 becomes 1.0.
  struct Case {
    const char* text;
    std::optional<double> answered;
    std::optional<double> value;
  };
  for (const Case& test : {Case{"9 dB", 0.3, 0.3}, Case{"loud", std::nullopt, std::nullopt}, Case{"99 dB", 3.3, 1.0}}) {
    // Starts outside 0..1, so a value left untouched cannot pass for a clamped answer or for
    // nothing.
    std::optional<double> value = -1.0;
    std::atomic<bool> done = false;
    std::thread asker([&] {
      value = owner_->parameter_value(7, test.text, 20s);
      done = true;
    });
    const json::Value question = receive();
    EXPECT_EQ(command_action(question), "parameter_value");
    EXPECT_EQ(integer(question, "id"), 7);
    EXPECT_EQ(read_command<ParameterValueCommand>(question).text, test.text);
    // A text question and a value question share the one place. It is asked here without any
    // passes running, so it has to be turned away at once and not after its 20 s.
    EXPECT_EQ(owner_->parameter_text(7, 0.5, 20s), std::nullopt) << "one question out at a time";
    reply(parameter_value_message(integer(question, "request"), test.answered));
    EXPECT_TRUE(pass_until(now_, [&] { return done.load(); }));
    asker.join();
    EXPECT_EQ(value, test.value) << test.text;
  }
}

TEST_F(SupervisorTest, HostFailedMessageIsKeptAndTheHostLeftRunning) {
  ASSERT_TRUE(owner_->queue_command(activate_command(48000, 64, 0, 2, false)));
  receive();
  // The message carries no request number and does not complete the activate, whose time keeps
  // running. That is why the supervisor still runs at 29 s and gives up at 31 s.
  reply(failed_message("The plugin refused."));
  ASSERT_TRUE(pass_until(now_, [&] { return !owner_->error_text().empty(); }));
  EXPECT_EQ(owner_->error_text(), "The plugin refused.");
  EXPECT_EQ(owner_->mapping().host_state(), HostState::failed);
  EXPECT_TRUE(supervisor_->pass(now_ + 29s));
  // An error text is already there when this begins. It still works because `pass_until` makes its
  // pass before looking, and that pass replaces the plugin's text with the timeout's.
  EXPECT_TRUE(ends_with(now_ + 31s, stopped_responding_text("activate")));
}

TEST_F(SupervisorTest, LoadThatStallsNamesTheStage) {
  ASSERT_TRUE(owner_->queue_command(load_command(json::Value::object(), "outer", false)));
  receive();
  reply(stage_message("instrument creation"));
  ASSERT_TRUE(pass_until(now_, [&] { return owner_->stage_text() == "instrument creation"; }));
  // Exactly 30 s is still within the limit; the extra millisecond in the next check is what ends
  // it. The text then names the stage last reported, not the load command.
  EXPECT_TRUE(supervisor_->pass(now_ + 30s));
  EXPECT_TRUE(ends_with(now_ + 30s + 1ms, "This instrument stopped responding during instrument creation; its last "
                                          "operation has an unknown outcome."));
  // The end step took the host with it.
  EXPECT_EQ(owner_->host_process_id(), 0U);
}

TEST_F(SupervisorTest, BusyForMoreThanThirtySeconds) {
  // Set directly in the shared mapping, which is where a host would show its state. No command is
  // in flight, so the timer tested here is the one for the busy state.
  owner_->mapping().set_host_state(HostState::busy);
  EXPECT_TRUE(supervisor_->pass(now_));
  EXPECT_TRUE(supervisor_->pass(now_ + 30s));
  owner_->mapping().set_host_state(HostState::running);
  // This pass is needed for the change to be noticed. Without it the supervisor would see busy at
  // 0 s and again at 40 s, and count both as one stretch over the limit.
  EXPECT_TRUE(supervisor_->pass(now_ + 31s));
  owner_->mapping().set_host_state(HostState::busy);
  EXPECT_TRUE(supervisor_->pass(now_ + 40s));  // the timer restarts with the state
  // Busy was seen again at 40 s, so 70 s is exactly 30 s later and still allowed.
  EXPECT_TRUE(supervisor_->pass(now_ + 70s));
  EXPECT_TRUE(ends_with(now_ + 70s + 1ms, kPresetStalled));
  // Ending the supervisor also switches audio processing off in the mapping.
  EXPECT_FALSE(owner_->mapping().processing_enabled());
}

TEST_F(SupervisorTest, ProtocolErrorsDisconnect) {
  // Written as raw bytes because `write_message` would not produce it: four zero bytes announce a
  // message of length 0, which the receiver takes as a broken protocol rather than skipping it.
  const std::uint8_t zero_length[4] = {0, 0, 0, 0};
  ASSERT_TRUE(platform::write_all(host_replies_, zero_length, 1s));
  EXPECT_TRUE(ends_with(now_, kProtocolDisconnected));
}

TEST_F(SupervisorTest, ReplyPipeClosedByALiveHostDisconnects) {
  // The child is still alive, so the loss of the replies alone has to end the supervisor, with the
  // protocol's text and not the one for a host that exited.
  host_replies_ = platform::Descriptor();
  EXPECT_TRUE(ends_with(now_, kProtocolDisconnected));
}

TEST_F(SupervisorTest, CommandThatCannotBeDeliveredIsNotReplayed) {
  // Closed before the command is queued, so the first attempt to write it fails. The supervisor
  // then ends instead of trying the command a second time.
  host_commands_ = platform::Descriptor();
  ASSERT_TRUE(owner_->queue_command(view_command(true)));
  EXPECT_TRUE(ends_with(now_, kDeliveryFailed));
}

TEST_F(SupervisorTest, HostThatEndsIsReportedAtOnce) {
  life_ = platform::Descriptor();  // the stand-in ends
  EXPECT_TRUE(ends_with(now_, kHostExited));
}

// A command of several megabytes to a host that does not read: every pass returns at once, the
// write goes on across passes, and the host's death and the 30 s timer are still seen meanwhile.
TEST_F(SupervisorTest, LargeCommandIsWrittenAcrossPassesWithoutBlocking) {
  json::Value big = view_command(true);
  // Four million bytes are far more than a pipe holds by default, so the write cannot finish while
  // nobody reads and stays pending from pass to pass.
  big.set("padding", std::string(4'000'000, 'x'));
  ASSERT_TRUE(owner_->queue_command(big));
  const auto started = Clock::now();
  // All passes use the same time, so none of them can reach a limit. What is tested is that each
  // returns and reports the supervisor as still running.
  for (int index = 0; index < 100; ++index) ASSERT_TRUE(supervisor_->pass(now_));
  EXPECT_LT(Clock::now() - started, 10s);  // a net against a blocking write, which would never return
  // The command leaves the queue when its writing starts, not when it is finished. Its 30 s count
  // from then, as the next two checks show.
  EXPECT_EQ(owner_->queued(), 0U);
  EXPECT_TRUE(supervisor_->pass(now_ + 29s));
  EXPECT_TRUE(ends_with(now_ + 31s, stopped_responding_text("view")));
}

TEST_F(SupervisorTest, HostDeathIsSeenWhileALargeWriteIsPending) {
  json::Value big = view_command(true);
  big.set("padding", std::string(4'000'000, 'x'));
  ASSERT_TRUE(owner_->queue_command(big));
  // These passes start the write and leave it half done, so the death below falls in the middle of
  // it.
  for (int index = 0; index < 10; ++index) ASSERT_TRUE(supervisor_->pass(now_));
  life_ = platform::Descriptor();
  EXPECT_TRUE(ends_with(now_, kHostExited));
}

TEST_F(SupervisorTest, ClosingEndsTheHostWithinAPass) {
  // Closing waits for the host to be gone, and the passes on the other thread are what end it.
  // Called on the same thread it would wait out its whole limit.
  std::thread closer([&] { owner_->close_and_end_host(HostSupervisor::kEndWait); });
  pass_until(now_, [&] { return owner_->host_process_id() == 0; });
  closer.join();
  EXPECT_EQ(owner_->host_process_id(), 0U);
  // An end that was asked for is not a failure, so no text is left behind.
  EXPECT_TRUE(owner_->error_text().empty());
  EXPECT_FALSE(supervisor_->pass(now_));
}

// A host that will not end is asked to terminate as soon as the adapter closes, is given two
// seconds, and is then killed; the temporary folder it was given goes with it.
TEST(HostSupervisorEnd, AHostIsAskedToTerminateAtOnceAndKilledAfterItsGrace) {
  // The timings below are measured against these values, so they are pinned down first. An input
  // grace of 0 means that the host gets no time to end by itself when its commands end.
  EXPECT_EQ(kHostEndSequence.input_grace, 0ms);
  EXPECT_EQ(kHostEndSequence.terminate_grace, 2000ms);
  EXPECT_EQ(kHostEndSequence.kill_wait, 2000ms);
  test_support::TemporaryFolder folder("host-end");
  const auto program = folder.path() / "host";
  // The script sleeps in the background and waits for that sleep. A shell runs a trap at once when
  // `wait` is interrupted, whereas with a sleep in the foreground it would hold the trap back
  // until the sleep was over.
  const auto said = folder.path() / "said";
  // It says where its temporary folder is, then notes each request to terminate and goes on.
  test_support::write_file_content(program, "#!/bin/sh\ntrap 'echo term >> \"" + said.string() +
                                                "\"' TERM\necho \"$TMPDIR\" >> '" + said.string() +
                                                "'\nwhile :; do sleep 60 & wait $!; done\n");
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  auto owner = HostOwner::create().value();
  // Launched directly rather than through `run`, as this script has no answer to the question
  // about capabilities.
  auto link = HostSupervisor::launch(*owner, program);
  ASSERT_TRUE(link) << link.error().text();
  std::string first_line;
  // The path counts as read once its line break is there, so a line written in part is not taken
  // for the whole path.
  ASSERT_TRUE(test_support::eventually([&] {
    const std::string content = test_support::file_content(said);
    first_line = content.substr(0, content.find('\n'));
    return content.find('\n') != std::string::npos;
  }));
  const std::filesystem::path scratch = first_line;
  ASSERT_TRUE(std::filesystem::is_directory(scratch)) << scratch;
  HostSupervisor supervisor(owner, std::move(*link));
  const auto closed_at = Clock::now();
  // One thread closes and waits, another makes the passes. These passes use the real clock,
  // because the two seconds of grace are really to go by here.
  std::thread closer([&] { owner->close_and_end_host(HostSupervisor::kEndWait); });
  std::thread passer([&] { (void)test_support::eventually([&] { return !supervisor.pass(Clock::now()); }, 20s, 200us); });
  EXPECT_TRUE(test_support::eventually(
      [&] { return test_support::file_content(said).find("term") != std::string::npos; }, kHostEndSequence.terminate_grace))
      << "asked to terminate at once, not after a grace for its commands' end";
  passer.join();
  closer.join();
  // The lower bound is 1500 ms: the 2000 ms of grace less some slack. A host killed straight after
  // the request to terminate would fall below it.
  EXPECT_GE(Clock::now() - closed_at, kHostEndSequence.terminate_grace - 500ms) << "killed only once its grace was out";
  EXPECT_EQ(owner->host_process_id(), 0U);
  EXPECT_FALSE(std::filesystem::exists(scratch)) << "its folder went with it";
}

// An adapter destroyed while its host program is still being asked what it is: the question ends
// with it (not after the 10 s the answer may take) and no host is started.
TEST(HostSupervisorEnd, AnAdapterGoneWhileItsHostStartsEndsTheStartAndStartsNoHost) {
  test_support::TemporaryFolder folder("host-starting");
  const auto program = folder.path() / "host";
  // The script writes its process id to a ".part" file and then renames it. The file appears under
  // this name complete, so its existence is enough to wait for.
  const auto asked = folder.path() / "asked";
  const auto hosted = folder.path() / "hosted";
  // It never answers the question; started to host, it leaves a mark.
  test_support::write_file_content(program, "#!/bin/sh\n[ \"$1\" = --capabilities ] || touch '" + hosted.string() +
                                                "'\necho $$ > '" + asked.string() + "'.part && mv '" + asked.string() +
                                                "'.part '" + asked.string() + "'\nexec sleep 60\n");
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  auto owner = HostOwner::create().value();
  std::atomic<bool> returned{false};
  // `run` is stuck in its question to the program, so it needs its own thread, and `returned` lets
  // the test see it come back within a limit before joining.
  std::thread supervising([&] {
    HostSupervisor::run(owner, program);
    returned.store(true);
  });
  ASSERT_TRUE(test_support::eventually([&] { return std::filesystem::exists(asked); }));
  const std::string asking = test_support::file_content(asked).substr(0, test_support::file_content(asked).find('\n'));
  owner->close_and_end_host(HostSupervisor::kEndWait);
  // Five seconds lie below the 10 s that the question may take, so a run that merely waited out
  // its question would fail here.
  EXPECT_TRUE(test_support::eventually([&] { return returned.load(); }, 5s)) << "the question outlived the adapter";
  supervising.join();
  EXPECT_FALSE(std::filesystem::exists(hosted)) << "a host was started for an adapter already gone";
  // `exec` keeps the process id, so the number written by the shell is also that of the sleep. On
  // Linux a missing /proc entry means that the process has ended and been collected as well.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + asking)) << "the program asked is gone";
  EXPECT_EQ(owner->host_process_id(), 0U);
}

// A DAW killed with its host (a qtractor run ended by force) leaves no host folder behind in the
// temporary folder: nobody of the DAW is left to remove it, and it goes all the same.
TEST(HostSupervisorEnd, TheHostsFolderGoesWhenItsOwnerIsKilledWithIt) {
  test_support::TemporaryFolder folder("host-orphan");
  const auto program = folder.path() / "host";
  const auto said = folder.path() / "tmpdir";
  // It says where its temporary folder is, then reads its commands until they end.
  test_support::write_file_content(program, "#!/bin/sh\nprintf %s \"$TMPDIR\" > '" + said.string() +
                                                "'.part && mv '" + said.string() + "'.part '" + said.string() +
                                                "'\nexec cat <&3 >/dev/null\n");
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  // The child gets a copy of this process's buffers. Output still waiting in them could otherwise
  // be written twice, once by each process.
  std::fflush(nullptr);
  // A separate process plays the DAW, so that it can be killed without ending the test. Each
  // failed step returns its own status, 1 to 3.
  auto daw = platform::ChildProcess::start_function({}, [&] {
    auto owner = HostOwner::create();
    if (!owner) return 1;
    auto link = HostSupervisor::launch(**owner, program);
    if (!link) return 2;
    // The child holds both ends of this pipe and writes nothing, so the read below neither gets
    // data nor sees an end. It keeps the process, and with it the owner and the link, alive until
    // the kill.
    auto never = platform::make_pipe();
    if (!never) return 3;
    std::uint8_t byte = 0;
    (void)platform::read_some(never->read, std::span(&byte, 1), std::nullopt);
    return 0;
  });
  ASSERT_TRUE(daw) << daw.error().text();
  ASSERT_TRUE(test_support::eventually([&] { return std::filesystem::exists(said); }));
  const std::filesystem::path scratch = test_support::file_content(said);
  // `rfind` from position 0 can match only at the very start, so this checks that the folder's
  // name begins with the prefix.
  EXPECT_EQ(scratch.filename().string().rfind("brindlex-native-host-", 0), 0U) << scratch;
  EXPECT_TRUE(std::filesystem::is_directory(scratch));
  // SIGKILL cannot be caught and no destructors run, so the owner's own cleaning up cannot be what
  // removes the folder.
  ASSERT_TRUE(daw->signal(platform::ProcessSignal::kill));
  // An error and a wait that ran out both become an empty value here, so the check passes only
  // when the child was seen to end.
  ASSERT_TRUE(daw->wait(20s).value_or(std::nullopt));
  EXPECT_TRUE(test_support::eventually([&] { return !std::filesystem::exists(scratch); })) << scratch;
}

// Plays the host for an owner that has none: it reads each command, answers it and collects it,
// until the queue is empty. The owner is changed by this, as its queue is used up.
std::vector<json::Value> drain(HostOwner& owner) {
  // The queue as the supervisor would send it: a pass against a host that takes everything.
  std::vector<json::Value> taken;
  auto commands = platform::make_pipe().value();
  auto replies = platform::make_pipe().value();
  EXPECT_TRUE(platform::set_non_blocking(commands.write, true));
  platform::Supervision supervision;
  supervision.input = std::move(commands.write);
  HostLink link;
  // The supervisor needs a living process to watch. The idle child takes no part in the exchange;
  // the loop below reads the commands and writes the replies.
  link.host.emplace(
      platform::SupervisedChild::supervise(test_support::start_idle_child().value(), std::move(supervision)).value());
  link.replies = std::move(replies.read);
  // An aliasing pointer built on an empty one: it points to the owner but counts no references and
  // deletes nothing. The caller's owner must therefore outlive the supervisor made below.
  std::shared_ptr<HostOwner> shared(std::shared_ptr<HostOwner>(), &owner);  // not owned
  HostSupervisor supervisor(shared, std::move(link));
  PipeReceiver receiver;
  while (true) {
    // Taken before the pass, because the pass may remove the last command and leave its message
    // still to be read. Only when the queue was already empty beforehand and no message came is
    // there nothing more to expect.
    const std::size_t before = owner.queued();
    supervisor.pass(Clock::now());
    auto message = receiver.read(commands.read);
    if (!message || !*message) {
      if (before == 0) break;
      continue;
    }
    taken.push_back(**message);
    // Without this reply the supervisor would hold back the next command, since it sends one at a
    // time, and the loop would go round without end.
    EXPECT_TRUE(write_message(replies.write, reply_message(integer(**message, "request"))));
  }
  return taken;
}

}  // namespace
}  // namespace brindlex::plugin_host::native_process
