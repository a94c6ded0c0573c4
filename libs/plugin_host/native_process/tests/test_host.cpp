// A small stand-in for brindlex-native-host over the real pipes and mapping, for the two-process
// tests and the benchmarks: `test_host <command-fd> <reply-fd> <mapping-fd>`.
//   load            replies "stage" and "reply"
//   activate        steps the configuration generation, runs: processes blocks as output = 2 x input
//   deactivate      stops processing
//   pause, resume   holds the audio worker still, or lets it go on
//   drain           moves every change of queue A (its epoch: the header's) into queue B
//   images <n>      publishes n images, each pixel of image k the byte k mod 251
//   capture         replies "captured" with the state of its "load"
// Every command is answered with a "reply" carrying its request; the host ends with its command pipe.
// `test_host futex <block-fd>`, the benchmarks' baseline: over a 4096-byte block, answers each new
// value of word 0 by storing it in word 1 and waking word 1, until word 0 holds 0xFFFFFFFF.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

#include "brindlex/platform/futex.hpp"
#include "brindlex/platform/shared_memory.hpp"
#include "brindlex/plugin_host/native_process/audio_mapping.hpp"
#include "brindlex/plugin_host/native_process/messages.hpp"
#include "brindlex/plugin_host/native_process/pipe_protocol.hpp"

using namespace brindlex;
using namespace brindlex::plugin_host::native_process;

namespace {

int futex_echo(int block_descriptor) {
  auto block = platform::SharedMemory::open(platform::Descriptor(block_descriptor), 4096);
  if (!block) return 2;
  auto* words = reinterpret_cast<std::uint32_t*>(block->bytes().data());
  std::uint32_t last = 0;
  for (;;) {
    const std::uint32_t now = std::atomic_ref<std::uint32_t>(words[0]).load();
    if (now == last) {
      (void)platform::futex_wait(words[0], last, std::chrono::milliseconds(1000));
      continue;
    }
    if (now == 0xFFFFFFFFU) return 0;
    last = now;
    std::atomic_ref<std::uint32_t>(words[1]).store(now);
    (void)platform::futex_wake(words[1]);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "futex") return futex_echo(std::atoi(argv[2]));
  if (argc != 4) return 2;
  const platform::Descriptor commands(std::atoi(argv[1]));
  const platform::Descriptor replies(std::atoi(argv[2]));
  auto memory = platform::SharedMemory::open(platform::Descriptor(std::atoi(argv[3])), kMappingBytes);
  if (!memory) return 2;
  auto mapping = NativeAudioMapping::over(memory->bytes());
  if (!mapping || !mapping->header_is_valid()) return 2;

  std::atomic<bool> stop{false};
  std::atomic<bool> paused{false};
  std::atomic<bool> holding{false};
  std::jthread worker([&] {
    while (!stop.load()) {
      holding.store(paused.load());
      if (!mapping->processing_enabled() || holding.load()) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        continue;
      }
      auto block = take_submitted_block(*mapping);
      if (!block) {
        std::this_thread::yield();
        continue;
      }
      if (block->valid) {
        for (std::uint32_t channel = 0; channel < block->outputs; ++channel) {
          for (float& sample : block->channels[channel]) sample *= 2.0f;
        }
      }
      finish_block(*mapping, *block);
    }
  });

  PipeReceiver receiver;
  json::Value loaded_state;
  ImagePublisher publisher;
  for (;;) {
    auto message = receiver.read(commands);
    if (!message) break;  // the owner is gone, or spoke nonsense
    if (!*message) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      continue;
    }
    const json::Value& command = **message;
    const std::string_view action = command_action(command);
    const std::int64_t request = request_of(command).value_or(0);
    if (action == "load") {
      if (const auto* state = command.find("state")) loaded_state = *state;
      (void)write_message(replies, stage_message("instrument creation"));
      mapping->set_host_state(HostState::loaded);
    } else if (action == "activate") {
      mapping->set_processing_enabled(false);
      mapping->step_configuration_generation();
      mapping->set_host_state(HostState::running);
      mapping->set_processing_enabled(true);
    } else if (action == "deactivate") {
      mapping->set_processing_enabled(false);
      mapping->set_host_state(HostState::loaded);
    } else if (action == "pause" || action == "resume") {
      paused.store(action == "pause");
      // Answered once the worker has seen it, so that no block slips through after the reply.
      while (paused.load() && !holding.load()) std::this_thread::yield();
    } else if (action == "drain") {
      ParameterQueueReader reader;
      const std::uint32_t epoch = mapping->parameter_epoch();
      while (auto change = parameter_queue_pop(mapping->queue_a(), reader, epoch)) {
        (void)parameter_queue_push(mapping->queue_b(), change->position, change->value, change->kind, epoch);
      }
    } else if (action == "images") {
      const auto* count = command.find("count");
      const std::uint64_t wanted = count != nullptr && count->if_unsigned() != nullptr ? *count->if_unsigned() : 0;
      for (std::uint64_t published = 0; published < wanted;) {
        const std::uint8_t fill = static_cast<std::uint8_t>((publisher.sequence + 1) % 251);
        const bool done = publish_image(*mapping, publisher, [&](std::span<std::uint8_t> pixels) {
          const std::uint32_t side = 64 + static_cast<std::uint32_t>(published % 2) * 32;
          std::memset(pixels.data(), fill, std::size_t{side} * side * 4);
          return FilledImage{side, side, std::size_t{side} * side * 4};
        });
        if (done) {
          ++published;
        } else {
          std::this_thread::yield();
        }
      }
    } else if (action == "capture") {
      (void)write_message(replies, captured_message(request, loaded_state, ""));
      continue;
    }
    (void)write_message(replies, reply_message(request));
  }
  stop.store(true);
  return 0;
}
