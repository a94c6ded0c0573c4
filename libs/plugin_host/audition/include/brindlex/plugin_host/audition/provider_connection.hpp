#pragma once
// The MIDI station's link to the daemon: one thread, "brindlex-audition-admission", that finds the
// daemon, connects to its audition provider endpoint, says hello for the instance, answers every
// request addressed to it and reconnects whenever the link fails, until the station is freed.
// Finding the daemon is the caller's (the core library's one discovery); this side connects.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "brindlex/base/error.hpp"
#include "brindlex/net/socket_address.hpp"
#include "brindlex/net/stop_signal.hpp"
#include "brindlex/net/tcp.hpp"
#include "brindlex/plugin_host/audition/midi_station_state.hpp"

namespace brindlex::plugin_host::audition {

inline constexpr char kAuditionProviderPath[] = "/auditions/provider/v1";
inline constexpr auto kProviderSocketTimeout = std::chrono::milliseconds(300);
// Texts over the message limit are read and dropped up to this size; beyond it the link goes.
inline constexpr std::size_t kProviderDiscardLimit = std::size_t{1} << 20;

// Where the daemon listens: its endpoint text as the owner file gives it, the checked loopback
// address, and a check of the connected socket (that our own user serves it), when there is one.
struct ProviderTarget {
  std::string endpoint;
  net::SocketAddress address;
  std::function<bool(const net::TcpStream&)> peer_is_ours;
};
using ProviderLocate = std::function<base::Result<ProviderTarget, std::string>()>;

// The endpoint with every trailing "/" removed, then the provider path.
[[nodiscard]] std::string audition_provider_url(std::string_view endpoint);

struct ProviderSettings {
  std::filesystem::path runtime_directory;
  std::string instance_identity;  // 32 digits or lower-case letters a to f
  std::optional<std::string> track_audio_identity;
  ProviderLocate locate;
  std::uint64_t process_id = 0;  // whose track audio documents count
};

class MidiStationProvider {
 public:
  // Refuses an instance identity of another form ("invalid preset instance identity"), or gives the
  // text of a thread that could not start.
  [[nodiscard]] static base::Result<std::unique_ptr<MidiStationProvider>, std::string> start(
      ProviderSettings settings, std::shared_ptr<MidiStation> station);
  MidiStationProvider(const MidiStationProvider&) = delete;
  MidiStationProvider& operator=(const MidiStationProvider&) = delete;
  // Sets the stop flag and joins the thread.
  ~MidiStationProvider();

 private:
  MidiStationProvider() = default;
  std::shared_ptr<net::StopSignal> stop_;
  std::jthread thread_;
};

}  // namespace brindlex::plugin_host::audition
