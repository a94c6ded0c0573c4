/*
 * Builds the message for a refused queue capacity from the allowed range and the capacity given.
 */
#include "brindlex/audio_engine/realtime_queue.hpp"

namespace brindlex::audio_engine {

std::string RealtimeQueueError::text() const {
  return "real-time queue capacity must be between 1 and " +
         std::to_string(kRealtimeQueueMaximumCapacity) + "; got " + std::to_string(capacity);
}

}  // namespace brindlex::audio_engine
