#pragma once
// A mirror session makes one hosted editor (or, for the broadcast, one instance's output audio)
// reachable by local clients: it binds one or two loopback listeners, owns the shared state and the
// listener threads, and writes a session descriptor, a small JSON file in the runtime folder that
// tells other programs (knobcaster) where to connect and with which token. The descriptor exists
// exactly as long as the session: owner-only, created new, held under a shared lock, removed when
// the session ends (a killed process's leftover is told apart by its lock).
//
// Kinds: a read-only DAW mirror ("daw-audio" or "daw-mirrors": image and separately approved
// audio, no input), a DAW mirror with opt-in input (only from a thread on the private mirror
// desktop), and a standalone one (no identity; none of the starters here makes one).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "brindlex/base/error.hpp"
#include "brindlex/base/uuid.hpp"
#include "brindlex/json/value.hpp"
#include "brindlex/net/stop_signal.hpp"
#include "brindlex/platform/live_session_file.hpp"
#include "brindlex/plugin_host/editor/mirror_session.hpp"
#include "brindlex/plugin_host/native_mirror/client_session.hpp"
#include "brindlex/plugin_host/native_mirror/mirror_server.hpp"
#include "brindlex/plugin_host/native_mirror/mirror_state.hpp"

namespace brindlex::plugin_host::native_mirror {

inline constexpr std::size_t kMirrorLabelCharacters = 200;

inline constexpr std::string_view kSessionFileFailure = "Could not create private mirror session file: ";
inline constexpr std::string_view kDawInputNeedsOwner = "DAW image input requires a private editor owner";

// Why no session was started.
struct MirrorSessionError {
  enum class Kind : std::uint8_t {
    session_file_refused,  // the descriptor was not made: kSessionFileFailure, then the reason in `detail`
    needs_owner,           // kDawInputNeedsOwner
    folder_refused,        // the runtime folder could not be made private: its error in `detail`
    random_unavailable,    // no random id or token: its error in `detail`
    listener_refused,      // no loopback listener: its error in `detail`
    stop_signal_refused,   // no stop signal: its error in `detail`
    thread_refused,        // a listener thread did not start: its error in `detail`
  };
  Kind kind = Kind::session_file_refused;
  std::string detail;

  static MirrorSessionError of(Kind kind, std::string detail = {}) { return {kind, std::move(detail)}; }
  [[nodiscard]] std::string text() const;
  friend bool operator==(const MirrorSessionError&, const MirrorSessionError&) = default;
};

// The owner-only session file: created new in a private folder, never through a file or link that
// is already there; session_file_refused otherwise.
[[nodiscard]] base::Result<platform::LiveSessionFile, MirrorSessionError> private_session_file_create(
    const std::filesystem::path& path, std::string_view content);

// What a DAW starter passes: the identity object, and whether the session takes opt-in input.
struct MirrorSessionIdentity {
  json::Value identity;
  bool input = false;  // false: read-only DAW mirror
};

// The clock of every deadline and of the capture's pace (the steady clock when none is given), and
// for tests the pages served (the built-in ones by default).
struct MirrorSessionOptions {
  std::shared_ptr<const base::MonotonicClock> clock;
  std::optional<std::span<const MirrorResource>> resources;
};

class MirrorSession {
 public:
  MirrorSession(const MirrorSession&) = delete;
  MirrorSession& operator=(const MirrorSession&) = delete;
  // Stops the session (mirror_session_stop).
  ~MirrorSession();

  [[nodiscard]] MirrorSessionKind kind() const { return kind_; }
  [[nodiscard]] const std::string& label() const { return label_; }  // cut to 200 characters
  [[nodiscard]] const std::filesystem::path& descriptor_path() const { return descriptor_.path(); }
  [[nodiscard]] const std::string& descriptor_text() const { return descriptor_.content(); }
  [[nodiscard]] const std::shared_ptr<MirrorState>& state() const { return state_; }
  // Used by the one thread that captures the editor.
  [[nodiscard]] MirrorCaptureTiming& capture_timing() { return timing_; }
  // What the session's deadlines and the capture's pace are kept on (MirrorSessionOptions::clock).
  [[nodiscard]] const base::MonotonicClock& clock() const { return *clock_; }

 private:
  friend base::Result<std::unique_ptr<MirrorSession>, MirrorSessionError> mirror_session_start(
      const std::filesystem::path& descriptor_path, std::string_view label, std::optional<MirrorSessionIdentity> identity,
      const MirrorSessionOptions& options);
  friend void mirror_session_stop(MirrorSession& session);
  MirrorSession(MirrorSessionKind kind, std::string label, platform::LiveSessionFile descriptor,
                std::shared_ptr<MirrorState> state, std::shared_ptr<net::StopSignal> stop,
                std::shared_ptr<const base::MonotonicClock> clock, MirrorCaptureTiming timing)
      : kind_(kind),
        label_(std::move(label)),
        descriptor_(std::move(descriptor)),
        state_(std::move(state)),
        stop_(std::move(stop)),
        clock_(std::move(clock)),
        timing_(timing) {}

  MirrorSessionKind kind_;
  std::string label_;
  platform::LiveSessionFile descriptor_;
  std::shared_ptr<MirrorState> state_;
  std::shared_ptr<net::StopSignal> stop_;
  std::shared_ptr<const base::MonotonicClock> clock_;
  MirrorCaptureTiming timing_;
  std::jthread media_thread_;
  std::jthread observer_thread_;
  bool stopped_ = false;
};

// Absent identity: a standalone session. The folder of `descriptor_path` must be private.
[[nodiscard]] base::Result<std::unique_ptr<MirrorSession>, MirrorSessionError> mirror_session_start(
    const std::filesystem::path& descriptor_path, std::string_view label, std::optional<MirrorSessionIdentity> identity,
    const MirrorSessionOptions& options = {});

// "daw-audio", label "Brindlex broadcast <instance>", identity with "audio_only": true; read-only.
[[nodiscard]] base::Result<std::unique_ptr<MirrorSession>, MirrorSessionError> mirror_start_daw_audio_session(
    const std::filesystem::path& runtime_directory, const base::Uuid& source, const base::Uuid& instance,
    const MirrorSessionOptions& options = {});
// "daw-mirrors", read-only.
[[nodiscard]] base::Result<std::unique_ptr<MirrorSession>, MirrorSessionError> mirror_start_container_session(
    const std::filesystem::path& runtime_directory, std::string_view label, const base::Uuid& source,
    const base::Uuid& instance, std::string_view container_instance, const MirrorSessionOptions& options = {});
// "daw-mirrors" with opt-in input: only from a thread on the private mirror desktop, else
// needs_owner and nothing is made.
[[nodiscard]] base::Result<std::unique_ptr<MirrorSession>, MirrorSessionError> mirror_start_daw_mirror_session(
    const std::filesystem::path& runtime_directory, std::string_view label, const base::Uuid& source,
    const base::Uuid& instance, std::string_view container_instance, const MirrorSessionOptions& options = {});

// Sets the stop flag, joins the listeners, removes the descriptor when it is still ours. Once.
void mirror_session_stop(MirrorSession& session);

// ---- the capture side's operations on a session ------------------------------------------------------

[[nodiscard]] MirrorPendingWork mirror_take_pending_work(MirrorSession& session, base::MonotonicInstant now);
[[nodiscard]] MirrorCaptureWanted mirror_capture_wanted(MirrorSession& session);
[[nodiscard]] std::uint32_t mirror_geometry_generation(MirrorSession& session);
[[nodiscard]] base::Result<void, MirrorPublishError> mirror_publish_frame(MirrorSession& session, std::uint32_t width,
                                                                   std::uint32_t height,
                                                                   std::span<const std::uint8_t> pixels);
[[nodiscard]] bool mirror_capture_retry_take(MirrorSession& session, base::MonotonicInstant now);
void mirror_set_audio_source(MirrorSession& session, std::optional<outbound::OutboundCaptureReader> source);

// The nested CLAP host's view of a session: what it asks of its editor's mirror each service tick.
class NestedMirrorSessionAdapter final : public editor::NestedMirrorSession {
 public:
  explicit NestedMirrorSessionAdapter(std::unique_ptr<MirrorSession> session) : session_(std::move(session)) {}
  [[nodiscard]] editor::MirrorPendingWork mirror_take_pending_work() override;
  [[nodiscard]] editor::MirrorCaptureWanted mirror_capture_wanted() override;
  [[nodiscard]] base::Result<void, editor::MirrorPublishRefusal> mirror_publish_frame(
      std::uint32_t width, std::uint32_t height, std::span<const std::uint32_t> pixels) override;
  void mirror_capture_failed(std::string message) override;
  [[nodiscard]] bool mirror_capture_retry_take() override;

  [[nodiscard]] MirrorSession& session() { return *session_; }

 private:
  std::unique_ptr<MirrorSession> session_;
};

}  // namespace brindlex::plugin_host::native_mirror
