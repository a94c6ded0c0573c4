#pragma once
// What the relay publisher asks of the rest of the program. The library cannot reach knobcaster's
// publication state or the native media state, so it declares the operations it calls; knobcaster's
// PublicationState and the native media implement them (tests use scripted fakes).
//
// Failures are PublicationError values whose kinds decide the guest's reply (guest_error_reply).

#include <cstdint>
#include <optional>
#include <string>
#include <span>
#include <utility>

#include "brindlex/base/error.hpp"
#include "brindlex/base/uuid.hpp"
#include "brindlex/remote_relay/catalogue.hpp"
#include "brindlex/remote_relay/guest_reply.hpp"
#include "brindlex/remote_relay/guest_request.hpp"
#include "brindlex/remote_relay/native_event.hpp"
#include "brindlex/session_access/session.hpp"

namespace brindlex::remote_relay {

// Why the publication's local side did not do what the publisher asked of it.
struct PublicationError {
  enum class Kind : std::uint8_t {
    source_not_ready,      // "source_not_ready": the controller refused the request
    source_reply_timeout,  // "source_reply_timeout": no reply within the wait
    catalogue_changed,     // "catalogue_changed": the values came for another catalogue
    unavailable,           // "parameter publication unavailable"
    write_failed,          // the line to the controller was not written: the system's error in `system`
    ended,                 // the publication ended during the wait: its stop reason in `detail`
    native_media,          // the native media refused: its text in `detail`
  };
  Kind kind = Kind::unavailable;
  base::SystemError system;
  std::string detail;

  static PublicationError of(Kind kind) { return {kind, {}, {}}; }
  static PublicationError of_write(int code) { return {Kind::write_failed, {"write", code}, {}}; }
  static PublicationError with_detail(Kind kind, std::string detail) { return {kind, {}, std::move(detail)}; }

  // The kind's own text; "write: <system text> (os error N)"; the detail.
  [[nodiscard]] std::string text() const;
};

// The native media state of one publication (editor images, audio, owned editor input).
class NativeMediaPort {
 public:
  virtual ~NativeMediaPort() = default;
  [[nodiscard]] virtual std::optional<EditorIdentity> identity() const = 0;
  virtual void set_audio_enabled(bool on) = 0;
  virtual void set_image_enabled(bool on) = 0;
  virtual void cancel_input() = 0;
  virtual base::Result<void, PublicationError> forward_input(const NativeEvent& event, std::uint32_t generation) = 0;
  [[nodiscard]] virtual std::uint32_t generation() const = 0;
  [[nodiscard]] virtual std::uint64_t audio_position() const = 0;
  virtual std::optional<PcmAudioRecord> audio_after(std::uint64_t cursor) = 0;
  virtual std::optional<FrameDelta> next_frame(std::uint32_t base, std::uint32_t max_width) = 0;
};

// A controller that may still control MIDI work: its peer and whether it may write.
struct MidiController {
  base::Uuid peer;
  bool may_control = false;
};

// The publication: the local controller's source, its requests and the MIDI relay.
class PublicationPort {
 public:
  virtual ~PublicationPort() = default;

  // The local source is alive and has sent its state.
  [[nodiscard]] virtual bool source_available() const = 0;
  // The catalogue held names this source, instance and runtime.
  [[nodiscard]] virtual bool catalogue_matches(const session_access::SourceIdentity& identity) const = 0;
  // The "cancel" line: the local side drops pending input.
  virtual void send_cancel() = 0;

  // The catalogue held, or nullptr for a publication of one parameter.
  [[nodiscard]] virtual const ParameterCatalogue* catalogue() const = 0;
  // The published parameter while its last observation is under 500 ms old.
  [[nodiscard]] virtual std::optional<ParameterState> live_state() const = 0;
  // A parameter's fresh state (observed under 500 ms ago, the source available), or none.
  [[nodiscard]] virtual std::optional<ParameterState> live_source(const base::Uuid& parameter) const = 0;
  // The "read" request: fresh values of at most 16 catalogue parameters, waited for up to 500 ms.
  virtual base::Result<void, PublicationError> read_values(std::span<const base::Uuid> parameters) = 0;
  // The "set" request, waited for up to 500 ms.
  virtual base::Result<void, PublicationError> set_value(const base::Uuid& parameter, double value) = 0;
  // The "interest" line when the list (at most 1,024 ids) differs from the last one.
  virtual base::Result<void, PublicationError> set_interest(std::span<const base::Uuid> parameters) = 0;

  // The MIDI relay: playback owners not among `may_write` get "midi_cancel"; bank requests of
  // peers that are not controllers able to act on them get "midi_bank_cancel".
  virtual void drop_midi_peers(std::span<const base::Uuid> may_write) = 0;
  virtual void cancel_midi_bank_requests(std::span<const MidiController> controllers) = 0;
  // A MIDI pattern command forwarded to the local side, and the peer's playback clock while playing.
  virtual base::Result<MidiPlaybackState, PublicationError> forward_midi_pattern(const base::Uuid& peer,
                                                                            const MidiCommand& command) = 0;
  virtual std::optional<plugin_bridge::PlaybackClock> midi_playback_clock(const base::Uuid& peer,
                                                                         const base::Uuid& playback) = 0;
  virtual base::Result<MidiBankReply, PublicationError> forward_midi_bank(const base::Uuid& peer,
                                                                      const MidiBankCommand& command) = 0;
  // The reply of `forward_midi_bank` for (peer, request) passed every check and goes to the guest:
  // an answer that is handed out once may now leave.
  virtual void midi_bank_answered(const base::Uuid& peer, const base::Uuid& request) = 0;

  // Native media when the start input configured it; nullptr otherwise.
  virtual NativeMediaPort* native_media() = 0;
};

}  // namespace brindlex::remote_relay
