#pragma once
// The voice instrument service: a WebSocket server on the loopback interface through which a local
// instrument client (never a web page) asks the hosted voice instrument for its status, plays and
// releases notes and hands over a recorded take. Where it listens, and a fresh token, are in a
// discovery file only the user can read. It does no instrument work itself: each request goes,
// with a deadline, to the owner (the nested host's main-thread service), whose answer goes back.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "brindlex/base/error.hpp"
#include "brindlex/base/monotonic_clock.hpp"
#include "brindlex/base/reply_slot.hpp"
#include "brindlex/base/uuid.hpp"
#include "brindlex/json/value.hpp"
#include "brindlex/plugin_host/voice/voice_messages.hpp"

namespace brindlex::net {
class LoopbackServer;
}

namespace brindlex::plugin_host::voice {

inline constexpr char kVoiceInstrumentFolder[] = "voice-instruments";
inline constexpr char kVoicePath[] = "/voice/v1";
// The envelope head and eight seconds at 48 kHz.
inline constexpr std::size_t kVoiceMessageLimit = 1536008;
inline constexpr std::chrono::milliseconds kVoiceRequestDeadline{750};
inline constexpr std::chrono::milliseconds kVoiceIdleLimit{30'000};

struct VoiceStatusOperation {};
struct VoiceNoteOperation {
  std::uint8_t note = 0;
  std::uint8_t velocity = 0;
};
struct VoiceReleaseOperation {};
struct VoiceTakeOperation {
  std::vector<float> samples;
  std::uint32_t sample_rate = 0;
};
using VoiceOperation = std::variant<VoiceStatusOperation, VoiceNoteOperation, VoiceReleaseOperation, VoiceTakeOperation>;

// The owner's answer: a JSON value, or an error text for the client.
using VoiceReply = base::Result<json::Value, std::string>;

// The owner's end of one request's reply. Dropping it unanswered tells the client that the owner
// is unavailable.
using VoiceReplySender = base::ReplySender<VoiceReply>;

struct VoiceOwnerRequest {
  VoiceOperation operation;
  VoiceReplySender reply;
  base::MonotonicInstant deadline;  // on the server's clock, which the owner reads too
};

// Why a client's message ends its connection, in the words the server keeps for it ("Invalid voice
// operation", "Invalid voice note", "Invalid voice PCM envelope", ...).
struct VoiceMessageRefusal {
  const char* reason = "";
  [[nodiscard]] std::string text() const { return reason; }
};
// A client's text message, a VoiceRequest, as the service takes it: a text that does not decode is
// "Invalid voice operation", a note or velocity of 128 or more "Invalid voice note".
[[nodiscard]] base::Result<VoiceOperation, VoiceMessageRefusal> voice_request_read(std::string_view text);
// A client's binary message: "QXV1", the sample rate, then little-endian float samples.
[[nodiscard]] base::Result<VoiceOperation, VoiceMessageRefusal> voice_take_read(std::span<const std::uint8_t> message);

struct VoiceServerError {
  std::string detail;
  [[nodiscard]] std::string text() const { return detail; }
};

// The request channel between the server thread and the owner: one request at a time.
struct VoiceOwnerChannel {
  std::mutex lock;
  std::optional<VoiceOwnerRequest> pending;
  bool owner_gone = false;
};

class VoiceInstrumentServer {
 public:
  VoiceInstrumentServer(VoiceInstrumentServer&&) noexcept;
  VoiceInstrumentServer& operator=(VoiceInstrumentServer&&) noexcept;
  VoiceInstrumentServer(const VoiceInstrumentServer&) = delete;
  VoiceInstrumentServer& operator=(const VoiceInstrumentServer&) = delete;
  // voice_instrument_server_stop, unless it ran before.
  ~VoiceInstrumentServer();

  // The pending request, without waiting; none once the server is stopped.
  [[nodiscard]] std::optional<VoiceOwnerRequest> take_request();
  [[nodiscard]] const std::filesystem::path& discovery_file() const { return discovery_; }

 private:
  friend void voice_instrument_server_stop(VoiceInstrumentServer& server);
  friend base::Result<VoiceInstrumentServer, VoiceServerError> voice_instrument_server_start(
      const std::filesystem::path&, const base::Uuid&, const base::Uuid&, std::uint32_t,
      std::shared_ptr<std::atomic<bool>>, std::shared_ptr<const base::MonotonicClock>);
  VoiceInstrumentServer();
  std::shared_ptr<VoiceOwnerChannel> requests_;
  std::filesystem::path discovery_;
  std::unique_ptr<net::LoopbackServer> server_;
};

// Creates "voice-instruments" under the runtime folder (owner-only), listens on 127.0.0.1 at a port
// of the system's choosing, writes the discovery file and starts the loopback server: its accept
// thread "voice-instrument" and, one client at a time, the connection's thread "voice-client".
// `release_held_keys` is raised whenever a client's connection ends, so its held notes stop. An
// authenticated client that sends nothing for kVoiceIdleLimit is disconnected, so that the next one
// waiting is served. `owner_pid` is the process the discovery file names as the owner: the DAW's,
// also when this code runs inside brindlex-native-host on its behalf. The requests' deadlines, the
// authentication window and the idle limit are kept on `clock`, the owner's.
[[nodiscard]] base::Result<VoiceInstrumentServer, VoiceServerError> voice_instrument_server_start(
    const std::filesystem::path& runtime_directory, const base::Uuid& source_id, const base::Uuid& instance_id,
    std::uint32_t owner_pid, std::shared_ptr<std::atomic<bool>> release_held_keys,
    std::shared_ptr<const base::MonotonicClock> clock = base::steady_clock());

// Stops the server and waits for its threads (an open connection's waits end at once on the stop),
// removes the discovery file (a failure is ignored) and drops any
// request still pending. Only then does the request channel close. A second stop does nothing.
void voice_instrument_server_stop(VoiceInstrumentServer& server);

}  // namespace brindlex::plugin_host::voice
