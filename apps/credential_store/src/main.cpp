// brindlex-credential-store: see credential_store.hpp. The watchdog ends a run that a locked
// keyring keeps waiting (an unlock prompt no one answers) with the failure line; there is never a
// fallback to another store.

#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "brindlex/credential_store/credential_store.hpp"
#include "brindlex/platform/poll.hpp"
#include "brindlex/platform/process.hpp"
#include "brindlex/platform/signals.hpp"

namespace {

using namespace brindlex;

class ProcessStreams final : public credential_store::StandardStreams {
 public:
  std::optional<std::size_t> read_input(std::span<char> into) override {
    auto count = platform::read_standard_input(into);
    if (!count) return std::nullopt;
    return *count;
  }
  bool write_output(std::string_view reply) override { return platform::write_standard_output_checked(reply).has_value(); }
  void write_error(std::string_view line) override { platform::write_standard_error(line); }
};

constexpr auto kWatchdogLimit = std::chrono::seconds(10);

}  // namespace

int main(int argc, char**) {
  // Nothing of the credential may reach a core file.
  if (!platform::disable_core_dumps() || !platform::ensure_standard_streams_open() ||
      !platform::ignore_broken_pipe_signal()) {
    platform::write_standard_error(credential_store::kFailureLine);
    return credential_store::kFailureStatus;
  }
  // Detached: it may have to end the process while the main thread waits inside the vault. A run
  // that is over stands it down.
  auto finished = std::make_shared<std::optional<platform::WakeEvent>>();
  if (auto made = platform::WakeEvent::make()) finished->emplace(std::move(*made));
  std::thread([finished] {
    if (platform::wait_for_wake(*finished, kWatchdogLimit)) return;
    platform::write_standard_error(credential_store::kFailureLine);
    platform::exit_immediately(credential_store::kFailureStatus);
  }).detach();
  ProcessStreams streams;
  credential_store::PlatformDeviceVault vault;
  credential_store::SecretWorkspace workspace;
  const int status = credential_store::credential_store_run(argc, streams, vault, workspace);
  if (*finished) (*finished)->signal();
  return status;
}
