#pragma once
// How the last block went. The numbers are the ones the editor's status line shows and the ones
// the output stage answers with, so they never change.

#include <cstdint>

namespace brindlex::processor {

enum class ProcessStatus : uint32_t {
  ok = 0,
  refused = 1,        // the output stage refused its input or its configuration
  not_running = 2,    // nothing prepared or activated to process the block with
  too_large = 3,      // more channels or samples than were prepared
  hosted_failed = 4,  // the nested plugin or an insert failed its block
};

// real-time: an output-stage status (0 to 3) as a block status; anything else is a refusal.
constexpr ProcessStatus processStatusFromStage(int32_t status) noexcept {
  return status >= 0 && status <= 3 ? static_cast<ProcessStatus>(status) : ProcessStatus::refused;
}

constexpr uint32_t processStatusNumber(ProcessStatus status) noexcept { return static_cast<uint32_t>(status); }

}  // namespace brindlex::processor
