/*
 * Turns a setup error into its message: fixed text for the slot, source bounds and guest queue,
 * and the failing step's own detail for the other kinds.
 */
#include "brindlex/plugin_host/audition/setup_error.hpp"

namespace brindlex::plugin_host::audition {

std::string AuditionSetupError::text() const {
  switch (kind) {
    case Kind::slot_taken: return kAuditionSlotTaken;
    case Kind::invalid_source: return kInvalidSourceBounds;
    case Kind::guest_queue_full: return kGuestQueueFull;
    case Kind::no_token:
    case Kind::ingress:
    case Kind::capture:
    case Kind::listener:
    case Kind::thread: return detail;
  }
  return detail;
}

}  // namespace brindlex::plugin_host::audition
