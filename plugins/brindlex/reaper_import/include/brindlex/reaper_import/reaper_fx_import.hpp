#pragma once
// The import of a run of REAPER track effects that follow Brindlex in the FX chain into Brindlex
// itself: binding to REAPER, the FX chain window around the editor, the drag onto our hint, the
// checks that the move cannot change the sound, and the transaction (queued while the transport
// runs, staged off the rack, then one cutover inside one REAPER undo step, or everything put
// back). All of it runs on the message thread, which is REAPER's user-interface thread.

#include "brindlex/base/monotonic_clock.hpp"
#include "brindlex/reaper_import/chain_import.hpp"
#include "brindlex/plugin_kinds/processor_result.hpp"
#include "brindlex/reaper_import/chain_window_port.hpp"
#include "brindlex/reaper_import/reaper_api.hpp"

#include <juce_core/juce_core.h>

#include <memory>

namespace brindlex::processor {

inline constexpr const char* kBrindlexClapId = "audio.tovik.brindlex";

// 32 lower-case hex digits of the bytes in memory order.
juce::String guidText(const reaper::Guid& guid);

// One line of the probe log "import-events.txt" in $BRINDLEX_REAPER_FX_PROBE_DIR, CR LF ended,
// while the file is below 262144 bytes; nothing otherwise, and never a failure.
void writeProbeEvent(const juce::String& text);
inline constexpr int64_t kProbeLogLimit = 262144;

struct ReaperFxImportOptions {
  // REAPER's windows; null in this build, where they do not exist.
  std::shared_ptr<reaper::ChainWindowPort> port;
  // The clock of the staging deadline.
  std::shared_ptr<const base::MonotonicClock> clock = base::steady_clock();
};

// Builds the import (the processor's factory uses it with no options); an allocation that fails
// leaves no import.
ProcessorResult<std::unique_ptr<ReaperFxImport>> constructReaperFxImport(ReaperFxImport::HostCallbacks callbacks,
                                                                       ReaperFxImportOptions options);

}  // namespace brindlex::processor
