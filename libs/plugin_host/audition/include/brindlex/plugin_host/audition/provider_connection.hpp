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
// Why the daemon was not found; its text is the finder's own.
struct ProviderLocateError {
  enum class Kind : std::uint8_t {
    not_found,         // no daemon of our user is announced
    endpoint_refused,  // its endpoint is no loopback endpoint
    address_refused,   // its address cannot be made
  };
  Kind kind = Kind::not_found;
  std::string detail;

  [[nodiscard]] std::string text() const { return detail; }
};
using ProviderLocate = std::function<base::Result<ProviderTarget, ProviderLocateError>()>;

// The endpoint with every trailing "/" removed, then the provider path.
[[nodiscard]] std::string audition_provider_url(std::string_view endpoint);

struct ProviderSettings {
  std::filesystem::path runtime_directory;
  std::string instance_identity;  // 32 digits or lower-case letters a to f
  std::optional<std::string> track_audio_identity;
  ProviderLocate locate;
  std::uint64_t process_id = 0;  // whose track audio documents count
};

// Why the provider did not start; text() is "invalid preset instance identity" or the system's text.
struct ProviderStartError {
  enum class Kind : std::uint8_t {
    invalid_identity,  // the instance identity is of another form
    system,            // no stop signal or no thread: the system's text in `detail`
  };
  Kind kind = Kind::system;
  std::string detail;

  [[nodiscard]] std::string text() const;
};

class MidiStationProvider {
 public:
  // Refuses an instance identity of another form, or a thread that could not start.
  [[nodiscard]] static base::Result<std::unique_ptr<MidiStationProvider>, ProviderStartError> start(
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
