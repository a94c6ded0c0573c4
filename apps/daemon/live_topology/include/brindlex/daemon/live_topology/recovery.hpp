#pragma once
// A resuming client's recovery baseline: its frames in the one order the connection's recovery
// barrier accepts (setup chunks, manifest chunks, capabilities, the resume plan, then the state
// frames of the plan's mode), and the barrier that holds live deltas back until it is complete.

#include <cstdint>
#include <vector>

#include "brindlex/base/error.hpp"
#include "brindlex/daemon/authority/authority.hpp"
#include "brindlex/daemon/live_topology/live_topology_session.hpp"

namespace brindlex::daemon {

struct RecoveryBarrier {
  enum class Mode : std::uint8_t { unconfigured = 0, snapshot = 1, deltas = 2 };
  std::uint64_t phase = 0;  // 0 to 4 through the baseline order
  std::uint32_t expected_count = 0;
  std::uint32_t sent_count = 0;
  Mode mode = Mode::unconfigured;
  bool manifest_seen = false;

  [[nodiscard]] bool complete() const {
    return mode != Mode::unconfigured && phase == 4 && sent_count == expected_count;
  }
};

// Once per connection, before the first recovery frame is sent.
base::Result<void, LiveTopologyError> configure_recovery_barrier(RecoveryBarrier& barrier,
                                                                 protocol::StateResumeMode mode,
                                                                 std::uint32_t recovery_frame_count);
// After each recovery frame was sent, in sending order.
base::Result<void, LiveTopologyError> check_recovery_barrier(RecoveryBarrier& barrier, protocol::MessageType type);

struct RecoveryFrames {
  std::vector<ApplicationFrame> frames;
  std::uint32_t recovery_frame_count = 0;  // the state frames among them
};

base::Result<RecoveryFrames, LiveTopologyError> encode_recovery_baseline(LiveTopologySession& session,
                                                                         const AcceptedClientTransport& accepted,
                                                                         const RecoveryBaseline& recovery);

}  // namespace brindlex::daemon
