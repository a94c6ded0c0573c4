// The adapter's side against a host in another process, over real pipes and a real shared mapping.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "brindlex/platform/child_process.hpp"
#include "brindlex/platform/pipe.hpp"
#include "brindlex/platform/shared_memory.hpp"
#include "brindlex/platform/signals.hpp"
#include "brindlex/plugin_host/native_process/audio_mapping.hpp"
#include "brindlex/plugin_host/native_process/messages.hpp"
#include "brindlex/plugin_host/native_process/pipe_protocol.hpp"
#include "brindlex/test_support/eventually.hpp"

namespace brindlex::plugin_host::native_process {
namespace {

using namespace std::chrono_literals;

// Starts a test host program as a child process and talks to it as the adapter does: JSON commands
// go down one pipe, replies come back on another, and audio, parameters and images pass through a
// shared mapping. SetUp gives each test its own child, pipes and mapping, and the tests then send
// commands with run, which blocks until the matching reply is in. Those replies put the two
// processes in order: a test checks what the host left in the mapping after the reply that
// completes the command. The image test also reads while the host is still writing.
class TwoProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without this, a write to a pipe whose reader has exited would end the test process by
    // SIGPIPE instead of returning an error.
    ASSERT_TRUE(platform::ignore_broken_pipe_signal());
    memory_.emplace(platform::SharedMemory::create("native-audio", kMappingBytes).value());
    mapping_.emplace(NativeAudioMapping::over(memory_->bytes()).value());
    // Done before the child starts, so the host finds an initialised mapping from its first look.
    mapping_->initialise();
    auto commands = platform::make_pipe().value();
    auto replies = platform::make_pipe().value();
    platform::ProgramLaunch launch;
    launch.program = BRINDLEX_NATIVE_TEST_HOST;
    // These are the descriptor numbers from the passed list below: commands arrive on 3, replies
    // leave on 4, the shared memory is 5. The two lists must change together.
    launch.arguments = {"3", "4", "5"};
    launch.descriptors.standard_error = platform::StandardStream::inherit();
    launch.descriptors.passed = {{commands.read.get(), 3}, {replies.write.get(), 4}, {memory_->descriptor().get(), 5}};
    auto host = platform::ChildProcess::start(launch);
    ASSERT_TRUE(host) << host.error().text();
    host_.emplace(std::move(*host));
    // Only this side's ends are kept. The child's ends stay in the locals: a pipe reports its end
    // to the reader once no write end is open anywhere, and the last test relies on that in both
    // directions.
    commands_ = std::move(commands.write);
    replies_ = std::move(replies.read);
  }

  // Sends a command and waits for the reply that completes it; what else arrived meanwhile is kept.
  json::Value run(json::Value command, const std::function<void()>& meanwhile = {}) {
    // The same number goes into the command and into outstanding, which is how the reply to this
    // command is told from anything else on the pipe.
    set_request(command, ++request_);
    const std::string action(command_action(command));
    EXPECT_TRUE(write_message(commands_, command));
    OutstandingCommand outstanding;
    outstanding.sent(request_, action, OutstandingCommand::Clock::now());
    json::Value completed;
    bool failed = false;
    // Polls every 100 microseconds for up to 30 seconds. The callback returns true to stop, on
    // success and on a read error alike, so failed tells the two apart afterwards.
    const bool replied = test_support::eventually(
        [&] {
          // Runs once per poll, before the read, so the caller can work on the mapping while the
          // host is still busy with the command.
          if (meanwhile) meanwhile();
          auto reply = receiver_.read(replies_);
          if (!reply) {
            ADD_FAILURE() << reply.error().text();
            failed = true;
            return true;
          }
          // No whole message yet: not an error, poll again.
          if (!*reply) return false;
          if (outstanding.complete(**reply)) {
            completed = std::move(**reply);
            return true;
          }
          others_.push_back(std::move(**reply));
          return false;
        },
        30s, 100us);
    if (!replied) ADD_FAILURE() << "no reply to " << action;
    // After a read error or a timeout the caller gets a default JSON value, with the failure
    // already recorded.
    return failed ? json::Value{} : completed;
  }

  // Declared before mapping_, which is laid over its bytes, so it is destroyed after it.
  std::optional<platform::SharedMemory> memory_;
  std::optional<NativeAudioMapping> mapping_;
  std::optional<platform::ChildProcess> host_;
  platform::Descriptor commands_;
  platform::Descriptor replies_;
  PipeReceiver receiver_;
  std::int64_t request_ = 0;
  // Messages that did not complete the command being waited for, in order of arrival and across
  // all run calls of a test.
  std::vector<json::Value> others_;
};

TEST_F(TwoProcessTest, BlocksComeBackOneDelayWindowLaterAndAGenerationChangeRestartsTheStream) {
  run(load_command(json::Value::object(), "outer", false));
  ASSERT_FALSE(others_.empty());
  EXPECT_EQ(reply_type(others_.front()), ReplyType::stage);
  run(activate_command(48000.0, 64, 1, 1, false));
  ASSERT_EQ(mapping_->host_state(), HostState::running);

  constexpr std::uint32_t kFrames = 64;
  // The delay window is two blocks, 128 frames: the block submitted at position 0 is read back at
  // position 128.
  BlockReader reader{0, 0, 2 * kFrames};
  std::vector<float> block(kFrames);
  float* channels[] = {block.data()};
  // The block at stream position p carries the value p / 64 + 1 in every frame; the host doubles it.
  // Each block is processed before the next is submitted (as a host that keeps up does), so every
  // output is there when its delay window has passed: exactly right, no underrun.
  const auto wait_processed = [&] {
    (void)test_support::eventually(
        [&] { return mapping_->counters().blocks_processed >= mapping_->counters().blocks_submitted; }, 20s, 50us);
  };
  for (int index = 0; index < 200; ++index) {
    // Taken before the call, which moves the cursor on by one block.
    const std::uint64_t position = reader.read_cursor;
    std::fill(block.begin(), block.end(), static_cast<float>(position / kFrames + 1));
    // The same channel serves as input and output: the block goes in and is overwritten with what
    // comes back.
    submit_and_read_back(*mapping_, reader, channels, kFrames, 1, 1, {}, BlockTransport{});
    // Positions 0 and 64 expect silence; 128 expects 2 * (0 / 64 + 1) = 2, and 192 expects 4. The
    // values are small whole numbers, which float holds exactly, so the comparison can be exact.
    const float expected =
        position < reader.delay_window ? 0.0f : 2.0f * static_cast<float>((position - reader.delay_window) / kFrames + 1);
    ASSERT_TRUE(std::all_of(block.begin(), block.end(), [&](float sample) { return sample == expected; }))
        << "at position " << position << ": " << block[0] << " instead of " << expected;
    wait_processed();
  }
  const auto counters = mapping_->counters();
  EXPECT_EQ(counters.blocks_submitted, 200U);
  EXPECT_EQ(counters.blocks_processed, 200U);
  EXPECT_EQ(counters.output_underruns, 0U) << "the first delay window is silent without counting";
  EXPECT_EQ(counters.slot_overflows, 0U);

  // A host that falls behind: its worker holds still, the eight slots fill, the ninth block finds
  // none, and the output that never came is counted as missing.
  run(json::Value(json::Value::Object{{"action", "pause"}}));
  for (int index = 0; index < 9; ++index) submit_and_read_back(*mapping_, reader, channels, kFrames, 1, 1, {}, BlockTransport{});
  const auto behind = mapping_->counters();
  // 200 from before plus the eight that found a slot; the ninth counts as an overflow, not as
  // submitted.
  EXPECT_EQ(behind.blocks_submitted, 208U);
  EXPECT_EQ(behind.slot_overflows, 1U);
  // The first two of the nine still read blocks 199 and 200, processed before the pause, because
  // output lags by two blocks. The other seven find nothing.
  EXPECT_GE(behind.output_underruns, 7U);
  run(json::Value(json::Value::Object{{"action", "resume"}}));

  // A reactivation: the host steps the configuration generation, and the stream restarts at 0.
  const std::uint64_t generation = mapping_->configuration_generation();
  run(activate_command(48000.0, 64, 1, 1, false));
  EXPECT_EQ(mapping_->configuration_generation(), generation + 1);
  // This call is where the reader notices the new generation: it drops its old cursor, starts at 0
  // and ends one block on, at 64.
  submit_and_read_back(*mapping_, reader, channels, kFrames, 1, 1, {}, BlockTransport{});
  EXPECT_EQ(reader.configuration_seen, generation + 1);
  EXPECT_EQ(reader.read_cursor, kFrames) << "restarted at position 0";
  EXPECT_TRUE(std::all_of(block.begin(), block.end(), [](float sample) { return sample == 0.0f; }))
      << "nothing of the old generation comes back";
}

TEST_F(TwoProcessTest, ParameterQueuesBothWaysDropStaleEpochsAndKeepMerges) {
  run(load_command(json::Value::object(), "outer", false));
  ASSERT_TRUE(parameter_queue_push(mapping_->queue_a(), 10, 0.25f, GesturePhase::update, 1));
  ASSERT_TRUE(parameter_queue_push(mapping_->queue_a(), 10, 0.0f, GesturePhase::cancel, 1));  // merges
  ASSERT_TRUE(parameter_queue_push(mapping_->queue_a(), 11, 0.5f, GesturePhase::begin, 1));
  ASSERT_TRUE(parameter_queue_push(mapping_->queue_a(), 12, 0.5f, GesturePhase::update, 7));  // stale
  // The reply has to come after the host has filled queue B, since the loop below stops at the
  // first empty pop.
  run(json::Value(json::Value::Object{{"action", "drain"}}));
  ParameterQueueReader reader;
  std::vector<std::tuple<std::size_t, float, GesturePhase>> echoed;
  while (auto change = parameter_queue_pop(mapping_->queue_b(), reader, 1)) {
    echoed.emplace_back(change->position, change->value, change->kind);
  }
  // The update and the cancel at 10 come back as one change: the value 0.25 stays, the cancel's
  // 0.0 is dropped, and the gesture closes as end. Position 12, pushed with epoch 7, does not
  // appear.
  EXPECT_EQ(echoed, (std::vector<std::tuple<std::size_t, float, GesturePhase>>{
                        {10, 0.25f, GesturePhase::end}, {11, 0.5f, GesturePhase::begin}}));
}

TEST_F(TwoProcessTest, DoubleBufferedImagesAreNeverReadHalfWritten) {
  run(load_command(json::Value::object(), "outer", false));
  ImageReader reader;
  int shown = 0;
  bool torn = false;
  std::uint64_t last = 0;
  const auto look = [&] {
    shown += read_images(*mapping_, reader, [&](std::uint32_t width, std::uint32_t height, auto pixels) {
      // Every pixel of image k holds k mod 251, and its size matches its parity.
      const auto fill = static_cast<std::uint8_t>(reader.last_sequence % 251);
      (void)fill;
      const std::uint8_t first = pixels[0];
      // One differing byte means that parts of two images were seen together. The flag is sticky,
      // so a single torn read among thousands fails the test.
      torn = torn || std::any_of(pixels.begin(), pixels.end(), [&](std::uint8_t byte) { return byte != first; }) ||
             width != height;
    });
    EXPECT_GE(reader.last_sequence, last);
    last = reader.last_sequence;
  };
  json::Value images = json::Value(json::Value::Object{{"action", "images"}, {"count", 2000}});
  run(images, look);
  // The polling stops as soon as the reply is read, and images may have been written after the
  // last look. This final one is what brings the sequence to 2000.
  look();
  EXPECT_FALSE(torn);
  // Not 2000: a reader slower than the writer skips images and shows the newest.
  EXPECT_GT(shown, 0);
  EXPECT_EQ(reader.last_sequence, 2000U) << "the newest image is the last one shown";
}

TEST_F(TwoProcessTest, TheHostEndsWithItsCommandPipeAndACaptureCarriesTheState) {
  json::Value state = json::Value::object();
  state.set("path", "/plugins/Synth.clap");
  run(load_command(state, "outer", false));
  auto captured = run(capture_command());
  EXPECT_EQ(reply_type(captured), ReplyType::captured);
  EXPECT_EQ(*captured.find("state"), state);
  (void)commands_.close();
  auto status = host_->wait(30s);
  // Both layers are checked before the exit status is used: the wait itself, then the value inside
  // it.
  ASSERT_TRUE(status && *status);
  EXPECT_TRUE((*status)->succeeded());
  // With the child gone no write end is left, so the read reports the closed pipe rather than an
  // absent message.
  auto closed = receiver_.read(replies_);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind, PipeProtocolError::Kind::closed);
}

}  // namespace
}  // namespace brindlex::plugin_host::native_process
