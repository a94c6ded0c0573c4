// The editor's two recurring costs against the 33 ms period of its timer: one full paint of the
// 960 x 700 page into an image (beside filling that image, and beside JUCE's stock keyboard painted
// at the same width), and one status tick that refreshes a 128-key bank (beside its two status
// reads alone). `period_share` is ours as a share of the 33 ms period.
#include <benchmark/benchmark.h>

#include <juce_audio_utils/juce_audio_utils.h>

#include <vector>

#include "brindlex/murmelin/editor/murmelin_editor.hpp"
#include "brindlex/murmelin/murmelin_processor.hpp"
#include "brindlex/test_support/benchmark_pairs.hpp"

namespace {

using brindlex::murmelin::MurmelinFileError;
using brindlex::murmelin::MurmelinProcessor;
using brindlex::murmelin::editor::MurmelinEditor;

// The engine's answers, fixed: a full 128-key bank, each key with three takes.
class BankBackend final : public brindlex::murmelin::editor::EditorBackend {
 public:
  explicit BankBackend(MurmelinProcessor& processor) : processor_(processor) {
    status.state = 3;
    status.detected_note = 60;
    status.pitch_confidence = 0.8f;
    status.input_level_db = -20.0f;
    status.mapped_key_count = 128;
    status.region_count = 40;
    for (int note = 0; note < 128; ++note) {
      KeySummary k{};
      k.key = static_cast<std::uint8_t>(note);
      k.take_count = 3;
      k.enabled_count = 2;
      k.has_recorded = note % 3 == 0 ? 1 : 0;
      k.low_quality = note % 7 == 0 ? 1 : 0;
      k.has_loop = note % 2;
      k.best_score = 0.5f;
      keys.push_back(k);
    }
  }
  MurmelinStatus getStatus() override {
    benchmark::DoNotOptimize(status);
    return status;
  }
  std::vector<KeySummary> getKeyMap() override { return keys; }
  std::vector<MurmelinKeyTake> getKeyTakes(int) override { return {}; }
  bool previewTake(int, int) override { return true; }
  bool setTakeEnabled(int, int, bool) override { return true; }
  bool startCapture() override { return true; }
  bool stopCapture() override { return true; }
  bool discardTake() override { return true; }
  bool rebuildMapping() override { return true; }
  bool resetBank() override { return true; }
  bool panic() override { return true; }
  juce::String getInstrumentName() const override { return "Bench Voice"; }
  std::expected<void, MurmelinFileError> saveInstrumentFile(const juce::File&, const juce::String&) override { return {}; }
  std::expected<void, MurmelinFileError> loadInstrumentFile(const juce::File&) override { return {}; }
  std::expected<void, MurmelinFileError> exportWavSfz(const juce::File&, const juce::String&) override { return {}; }
  std::expected<void, MurmelinFileError> importAudioFile(const juce::File&) override { return {}; }
  juce::AudioProcessorValueTreeState& parameterTree() noexcept override { return processor_.parameterTree(); }
  juce::MidiKeyboardState& keyboardState() noexcept override { return processor_.keyboardState(); }
  const brindlex::murmelin::HostNotes& hostNotes() const noexcept override { return processor_.hostNotes(); }
  brindlex::murmelin::Meters& meters() noexcept override { return meters_; }
  brindlex::murmelin::MidiLearn& midiLearn() noexcept override { return learn_; }

  MurmelinStatus status{};
  std::vector<KeySummary> keys;

 private:
  MurmelinProcessor& processor_;
  brindlex::murmelin::Meters meters_;
  brindlex::murmelin::MidiLearn learn_;
};

void reportShare(benchmark::State& state) {
  if (state.counters.contains("ours_ns")) state.counters["period_share"] = state.counters["ours_ns"] / 33.0e6;
}

// Argument 0: the baseline fills the image; 1: it paints JUCE's stock keyboard at the same width.
void BM_EditorPaint(benchmark::State& state) {
  brindlex::test_support::pin_current_thread(0);
  const juce::ScopedJuceInitialiser_GUI juce;
  MurmelinProcessor processor;
  BankBackend backend(processor);
  MurmelinEditor editor(processor, backend);
  editor.timerCallback();
  juce::Image image(juce::Image::ARGB, MurmelinEditor::kWidth, MurmelinEditor::kSimpleHeight, false);
  juce::MidiKeyboardComponent stock(processor.keyboardState(), juce::MidiKeyboardComponent::horizontalKeyboard);
  stock.setBounds(editor.keyboard.getBounds());
  stock.setKeyWidth(editor.keyboard.getKeyWidth());
  stock.setLowestVisibleKey(editor.keyboard.getLowestVisibleKey());
  const bool keyboard_baseline = state.range(0) == 1;
  brindlex::test_support::compare(
      state,
      [&] {
        juce::Graphics g(image);
        editor.paintEntireComponent(g, false);
      },
      [&] {
        juce::Graphics g(image);
        if (keyboard_baseline) {
          stock.paintEntireComponent(g, false);
        } else {
          g.fillAll(juce::Colour(0xFF11141Du));
        }
      });
  reportShare(state);
}
BENCHMARK(BM_EditorPaint)->ArgName("stock_keyboard_baseline")->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

// One tick with a new bank generation each time (the key map fetched, the keyboard, the review
// box, the summary and the coaching rebuilt), beside the tick's two status reads.
void BM_StatusTickWithBankRefresh(benchmark::State& state) {
  brindlex::test_support::pin_current_thread(0);
  const juce::ScopedJuceInitialiser_GUI juce;
  MurmelinProcessor processor;
  BankBackend backend(processor);
  MurmelinEditor editor(processor, backend);
  brindlex::test_support::compare(
      state,
      [&] {
        backend.status.bank_generation += 1;
        editor.timerCallback();
      },
      [&] {
        benchmark::DoNotOptimize(backend.getStatus());
        benchmark::DoNotOptimize(backend.getStatus());
      });
  reportShare(state);
}
BENCHMARK(BM_StatusTickWithBankRefresh)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
