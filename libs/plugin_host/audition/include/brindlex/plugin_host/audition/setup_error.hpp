#pragma once
// Why the private audition, or a part of it, could not be set up: the caller's refusals, and the
// system's failures, whose own text is kept.

#include <cstdint>
#include <string>

namespace brindlex::plugin_host::audition {

inline constexpr char kAuditionSlotTaken[] =
    "One private audition is already open in this host. End it before creating another synth copy.";
inline constexpr char kInvalidSourceBounds[] = "Invalid audition source/state bounds";
inline constexpr char kGuestQueueFull[] = "Capture request queue is full; retry the audition request";

struct AuditionSetupError {
  enum class Kind : std::uint8_t {
    slot_taken,        // another private audition is open in this host
    invalid_source,    // the source's bundle path, plugin id or state is out of bounds
    guest_queue_full,  // the guest's capture request found the command queue full
    no_token,          // no random token: the system's text in `detail`
    ingress,           // the DAW's ingress queue: its text in `detail`
    capture,           // the outbound capture: its text in `detail`
    listener,          // the loopback listener: the system's text in `detail`
    thread,            // a thread could not start: the system's text in `detail`
  };
  Kind kind = Kind::thread;
  std::string detail;

  [[nodiscard]] std::string text() const;
};

}  // namespace brindlex::plugin_host::audition
