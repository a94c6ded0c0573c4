// The provider's connection to the daemon's preset relay, and its start and stop with the port.
#include <filesystem>
#include <thread>
#include <vector>

#include "brindlex/base/hex.hpp"
#include "brindlex/daemon_discovery/discovery.hpp"
#include "brindlex/net/websocket.hpp"
#include "brindlex/platform/poll.hpp"
#include "brindlex/base/monotonic_clock.hpp"
#include "brindlex/platform/private_files.hpp"
#include "brindlex/platform/thread_set.hpp"
#include "brindlex/plugin_host/presets/preset_provider.hpp"

namespace brindlex::plugin_host::presets {
namespace {

constexpr std::chrono::milliseconds kConnectTimeout{500};
constexpr std::chrono::milliseconds kReadPoll{30};
constexpr std::chrono::milliseconds kPause{50};
constexpr int kPauses = 10;
constexpr std::size_t kMessageBytes = 8192;

bool stopped(const std::atomic<bool>& stop) { return stop.load(std::memory_order_acquire); }

// Every provider thread this library started. A dropped port does not wait for its thread, but the
// library's code must not be unloaded (a host unloading the plugin) or the process end under a
// thread that still runs it: unloading stops them all and waits, which takes at most one of their
// waits since the stop signal ends connects and reads at once.
platform::ThreadSet& provider_threads() {
  static platform::ThreadSet threads;
  return threads;
}

// One connection, from the owner file to the first failure or the stop.
void serve_connection(PresetProviderSession& session, const std::atomic<bool>& stop,
                      const std::shared_ptr<const net::StopSignal>& stop_signal) {
  const std::filesystem::path base(
      std::u8string(session.start_values().base_folder.begin(), session.start_values().base_folder.end()));
  auto endpoint = daemon_discovery::daemon_owner_locate_private(base);
  if (!endpoint) return;
  net::ConnectOptions options;
  options.connect_timeout = kConnectTimeout;
  options.io_timeout = kConnectTimeout;
  options.stop = stop_signal;
  net::CodecSettings settings;
  settings.max_frame_bytes = kMessageBytes;
  settings.max_message_bytes = kMessageBytes;
  auto connection = net::connect_websocket(preset_provider_url(*endpoint), options, settings);
  if (!connection) return;
  net::WebSocketConnection& socket = *connection;
  socket.socket().set_read_timeout(kReadPoll);
  if (!socket.send_text(session.hello())) return;
  const ProgressSink progress = [&](std::string_view text) { return socket.send_text(text).has_value(); };
  while (!stopped(stop)) {
    session.serve_turn();
    auto event = socket.read();
    if (!event) {
      if (event.error().is_timeout()) continue;
      return;  // closed or malformed
    }
    switch (event->kind) {
      case net::WebSocketEvent::Kind::text: {
        auto reply = session.handle_text(event->text(), progress);
        if (!reply) return;  // a reply that cannot be written within the limit
        if (*reply && !socket.send_text(**reply)) return;
        break;
      }
      case net::WebSocketEvent::Kind::ping:
        if (!socket.flush()) return;  // the queued pong
        break;
      case net::WebSocketEvent::Kind::pong:
        break;
      case net::WebSocketEvent::Kind::binary:
      case net::WebSocketEvent::Kind::close:
        return;
    }
  }
  (void)socket.close();
}

}  // namespace

void preset_provider_run(std::unique_ptr<PresetProviderSession> session, std::shared_ptr<std::atomic<bool>> stop,
                         std::shared_ptr<const net::StopSignal> stop_signal) {
  while (!stopped(*stop)) {
    serve_connection(*session, *stop, stop_signal);
    // The pause before the next connection; the stop ends it at once (without a signal, within one
    // of its steps).
    for (int pause = 0; pause < kPauses && !stopped(*stop); ++pause) {
      if (stop_signal) {
        (void)stop_signal->wake_event().wait(kPause * kPauses);
        break;
      }
      base::steady_clock()->sleep_for(kPause);  // nothing else to wait on: the flag is read each step
    }
  }
}

// ---- the port's start and stop ----

PresetProviderPort& PresetProviderPort::operator=(PresetProviderPort&& other) noexcept {
  if (this != &other) {
    stop();
    start_ = std::move(other.start_);
    user_ = std::move(other.user_);
    inspection_ = std::move(other.inspection_);
    pending_ = std::move(other.pending_);
    pending_from_inspection_ = other.pending_from_inspection_;
    refreshing_ = std::move(other.refreshing_);
    refreshing_since_ = other.refreshing_since_;
    favorites_ = std::move(other.favorites_);
    current_native_ = std::move(other.current_native_);
    capture_ = std::move(other.capture_);
    programs_ = std::move(other.programs_);
    stop_ = std::move(other.stop_);
    on_stop_ = std::move(other.on_stop_);
  }
  return *this;
}

PresetProviderPort::~PresetProviderPort() { stop(); }

void PresetProviderPort::stop() {
  if (stop_) stop_->store(true, std::memory_order_release);
  if (on_stop_) std::exchange(on_stop_, nullptr)();
}

std::string PresetProviderError::text() const {
  switch (kind) {
    case Kind::invalid_identity:
      return "invalid preset instance identity";
    case Kind::library:
    case Kind::thread:
      return detail;
  }
  return detail;
}

base::Result<PresetProviderPort, PresetProviderError> preset_provider_start(PresetProviderStart start) {
  if (!base::is_hex_text(start.instance_identity, 32)) {
    return std::unexpected(PresetProviderError{PresetProviderError::Kind::invalid_identity});
  }
  const std::filesystem::path base(std::u8string(start.base_folder.begin(), start.base_folder.end()));
  if (auto folder = platform::ensure_private_folder(base / "preset-library"); !folder) {
    return std::unexpected(PresetProviderError{PresetProviderError::Kind::library,
                                               "preset library folder is unusable: " + folder.error().text()});
  }
  const std::vector<std::uint8_t> plugin_id(start.native_plugin_id.begin(), start.native_plugin_id.end());
  auto library = managed_library_open(base / "preset-library", static_cast<PluginFormat>(start.plugin_format), plugin_id);
  if (!library) return std::unexpected(PresetProviderError{PresetProviderError::Kind::library, library.error().text()});

  const bool programs = start.plugin_format == 1 && !start.catalog_worker;
  PresetProviderPort port(start);
  if (programs) port.programs_ = std::make_shared<Vst3ProgramSlot>(start.native_plugin_id);
  PresetProviderShared shared{port.user_,    port.inspection_, port.favorites_, port.current_native_,
                              port.capture_, port.programs_,   port.stop_};
  std::shared_ptr<net::StopSignal> signal;
  if (auto made = net::StopSignal::make()) signal = std::move(*made);  // without one, waits end by their time-outs
  ProviderTime time{start.clock, {}};
  auto session =
      std::make_unique<PresetProviderSession>(std::move(start), std::move(shared), std::move(*library), std::move(time));
  platform::ThreadSet& threads = provider_threads();  // made before the first thread, so it outlives them
  auto started = threads.start(
      "brindlex-presets", [session = std::move(session), stop = port.stop_, signal](std::stop_token unload) mutable {
        // The library's unload stops a provider whose port is still held.
        const std::stop_callback on_unload(unload, [stop, signal] {
          stop->store(true, std::memory_order_release);
          if (signal) signal->request_stop();
        });
        preset_provider_run(std::move(session), stop, signal);
      });
  if (!started) {
    port.stop_.reset();  // nothing runs that could watch it
    return std::unexpected(PresetProviderError{PresetProviderError::Kind::thread, started.error().text()});
  }
  if (signal) port.set_on_stop([signal] { signal->request_stop(); });
  return port;
}

void preset_providers_join_all() { provider_threads().join_all(); }

base::Result<PresetProviderPort, PresetProviderError> preset_provider_start_for_bridge(
    std::string base_folder, std::string instance_identity, std::string native_plugin_id,
    std::optional<std::string> plugin_version) {
  return preset_provider_start(PresetProviderStart{std::move(base_folder), std::move(instance_identity), 1,
                                                   std::move(native_plugin_id), std::move(plugin_version), std::nullopt,
                                                   true});
}

}  // namespace brindlex::plugin_host::presets
