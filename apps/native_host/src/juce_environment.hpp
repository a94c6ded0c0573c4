#pragma once
// The program's side of brindlex-native-host: JUCE's GUI support and event loop, and the hosted
// plugin as one of the processor's adapter kinds (CLAP or VST3).

#include <memory>

#include "brindlex/native_host/hosted_instrument.hpp"

namespace juce {
class ScopedJuceInitialiser_GUI;
}

namespace brindlex::native_host {

class JuceHostEnvironment final : public HostEnvironment {
 public:
  JuceHostEnvironment();
  ~JuceHostEnvironment() override;
  void start_gui() override;
  void stop_gui() override;
  std::unique_ptr<HostedInstrument> create(const native_process::NativeInstrumentState& state, const std::string& outer,
                                           bool fork, std::string& error, const StageReporter& stage) override;
  void dispatch_events(int limit) override;

 private:
  std::unique_ptr<juce::ScopedJuceInitialiser_GUI> gui_;
};

}  // namespace brindlex::native_host
