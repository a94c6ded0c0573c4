// One JUCE for the whole run. A benchmark that set JUCE up and shut it down again (the editor's do)
// would take the timer thread with it while the shared bank's processor still has a timer there,
// and the bank, a static, would then stop that timer at exit on a thread already deleted. So JUCE
// is set up here before the first benchmark, the bank is let go after the last, and only then is
// JUCE shut down.
#include <benchmark/benchmark.h>

#include <juce_events/juce_events.h>

#include "bank.hpp"

int main(int argc, char** argv) {
  const juce::ScopedJuceInitialiser_GUI juce;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  brindlex::murmelin::release_bank();
  return 0;
}
