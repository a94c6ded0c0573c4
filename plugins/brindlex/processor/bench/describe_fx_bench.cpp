// Describing one REAPER VST3 effect with an 8 MiB state, on the calling (user-interface) thread,
// beside a bare OpenSSL base-64 decode of the same chunk text in the same run. The description
// reads the effect's type, identity and name, finds its class through JUCE's scan of the bundle,
// reads the 11 MB chunk text into a zeroed buffer and converts it; the goal is at most three times
// the bare decode.
#include "brindlex/reaper_import/fx_translation.hpp"
#include "brindlex/reaper_import/import_state.hpp"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "../tests/fake_reaper.hpp"
#include "brindlex/plugin_kinds/testing/vst3_class_ids.hpp"
#include "brindlex/test_support/benchmark_pairs.hpp"

namespace brindlex::processor {
namespace {

// Two records of exactly 8 MiB together, with bytes that are not all alike.
std::string chunkText() {
  const size_t controller = 64;
  const size_t component = kReaperStateByteLimit - 16 - controller;
  std::vector<uint8_t> bytes;
  bytes.reserve(kReaperStateByteLimit);
  const auto record = [&](uint32_t kind, size_t length) {
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<uint8_t>(length >> shift));
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<uint8_t>(kind >> shift));
    uint32_t value = 0x9e3779b9u + kind;
    for (size_t index = 0; index < length; ++index) {
      value = value * 1664525u + 1013904223u;
      bytes.push_back(static_cast<uint8_t>(value >> 24));
    }
  };
  record(1, component);
  record(0, controller);
  std::string text(4 * ((bytes.size() + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(), static_cast<int>(bytes.size()));
  return text;
}

void BM_DescribeVst3FxWith8MiBState(benchmark::State& state) {
  test_support::pin_current_thread(0);
  juce::ScopedJuceInitialiser_GUI juce;
  const juce::File bundle("/usr/lib/vst3/ZamCompX2.vst3");
  const auto ids = plugin_kinds::audioClassIdsOf(bundle);
  if (ids.size() != 1) {
    state.SkipWithError("no ZamCompX2 VST3 bundle");
    return;
  }
  const std::string text = chunkText();
  fake::state() = fake::Reaper{};
  fake::Fx brindlex;
  brindlex.guid = fake::guidOf(0);
  brindlex.config = {{"fx_type", "CLAP"}, {"fx_ident", kBrindlexClapId}, {"fx_name", "Brindlex"}};
  fake::Fx effect;
  effect.guid = fake::guidOf(1);
  effect.config = {{"fx_type", "VST3"},
                   {"fx_ident", bundle.getFullPathName().toStdString() + "<5653545A{" + ids[0].toStdString() + "}"},
                   {"fx_name", "Comp"},
                   {"vst_chunk", text}};
  fake::state().fx = {brindlex, effect};
  // The chain window around the editor, so that the import attaches as it does in REAPER.
  auto windows = std::make_shared<fake::ChainWindows>();
  fake::Window* main = windows->make(nullptr, {0, 0, 1600, 1000});
  fake::pluginInfo().mainWindow = main;
  fake::Window* chain = windows->make(main, {100, 100, 900, 600});
  windows->make(chain, {10, 10, 300, 490}, true)->selected.assign(2, false);
  fake::Window* editor = windows->make(windows->make(chain, {320, 10, 790, 450}), {0, 0, 400, 300});
  ReaperFxImportOptions options;
  options.port = windows;
  auto made = constructReaperFxImport({}, options);
  if (!made || !(*made)->attach(&fake::host(), editor)) {
    state.SkipWithError("the import did not attach");
    return;
  }
  const ReaperImportState& impl = static_cast<ReaperChainImport&>(**made).state();
  std::vector<unsigned char> decoded(text.size());
  bool described = true;
  test_support::compare(
      state, [&] { described = impl.describeFx(1).has_value() && described; },
      [&] {
        benchmark::DoNotOptimize(EVP_DecodeBlock(decoded.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                                 static_cast<int>(text.size())));
      },
      1);
  if (!described) state.SkipWithError("the effect was not described");
}
BENCHMARK(BM_DescribeVst3FxWith8MiBState)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);

}  // namespace
}  // namespace brindlex::processor
