// Writes a Murmelin state that carries a voice bank, as a user's project would after singing into
// it: Murmelin.clap is loaded by the test host, handed the synthetic sung phrase the voice engine's
// own tests analyse, and saved once its bank is ready. Without a bank Murmelin plays no notes.
//   qtractor_murmelin_bank_state <Murmelin.clap> <output file>
#include "brindlex/clap_test_host/test_host.hpp"
#include "brindlex/voice_actions_abi/murmelin_actions.h"
#include "signals.hpp"

#include <chrono>
#include <cstdio>
#include <fstream>

using namespace brindlex;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: qtractor_murmelin_bank_state <Murmelin.clap> <output file>\n");
    return 2;
  }
  auto bundle = clap_test_host::Bundle::open(argv[1]);
  if (!bundle) {
    std::fprintf(stderr, "cannot open %s: %s\n", argv[1], bundle.error().text().c_str());
    return 1;
  }
  auto plugin = clap_test_host::Instance::create(**bundle, "org.murmelin.plugin.v06");
  if (!plugin) {
    std::fprintf(stderr, "no Murmelin in %s: %s\n", argv[1], plugin.error().text().c_str());
    return 1;
  }
  auto& instance = **plugin;
  const auto* actions = instance.extension<murmelin_actions_extension>(MURMELIN_ACTIONS_EXTENSION);
  if (actions == nullptr || !instance.activate(48000, 32, 512)) {
    std::fprintf(stderr, "Murmelin has no actions or does not activate\n");
    return 1;
  }
  const std::vector<float> phrase = voice_core::testing::phrase({57.0f, 60.0f, 64.0f}, 0.8f, 0.25f, 48000);
  if (actions->push_audio(actions->context, phrase.data(), static_cast<uint32_t>(phrase.size()), 48000) != 1u) {
    std::fprintf(stderr, "Murmelin refused the sung take\n");
    return 1;
  }
  murmelin_actions_status status{};
  status.struct_size = sizeof status;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (;;) {
    instance.pump(std::chrono::milliseconds(10));
    if (actions->get_status(actions->context, &status) != 1u) {
      std::fprintf(stderr, "Murmelin gives no status\n");
      return 1;
    }
    if (status.analysis_state != 2) break;
    if (std::chrono::steady_clock::now() > give_up) {
      std::fprintf(stderr, "Murmelin's analysis did not end\n");
      return 1;
    }
  }
  if (status.analysis_state != 3) {
    std::fprintf(stderr, "Murmelin made no bank (analysis state %u)\n", status.analysis_state);
    return 1;
  }
  const auto saved = instance.save_state();
  if (!saved) {
    std::fprintf(stderr, "Murmelin did not save its state\n");
    return 1;
  }
  std::ofstream out(argv[2], std::ios::binary);
  out.write(reinterpret_cast<const char*>(saved->data()), static_cast<std::streamsize>(saved->size()));
  return out.good() ? 0 : 1;
}
