// brindlex-native-host: see brindlex/native_host/native_host.hpp.
#include "brindlex/native_host/native_host.hpp"
#include "brindlex/plugin_host/native_process/pipe_protocol.hpp"
#include "juce_environment.hpp"

// The build receipt, as Brindlex.clap exports it, so that a peer can tell the two belong together.
extern "C" __attribute__((visibility("default"))) const char* brindlex_native_build_receipt() {
  return brindlex::plugin_host::native_process::build_receipt();
}

int main(int argc, char** argv) {
  brindlex::native_host::JuceHostEnvironment environment;
  return brindlex::native_host::native_host_entry(argc, argv, environment, brindlex::base::steady_clock());
}
