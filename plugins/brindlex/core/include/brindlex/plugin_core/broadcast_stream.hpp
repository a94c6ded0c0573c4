#pragma once
// The C++ side of the broadcast stage: what the stream's listeners reach.

#include <optional>

#include "brindlex/plugin_core/broadcast.h"
#include "brindlex/plugin_host/outbound/audio_capture.hpp"

namespace brindlex::plugin_core {

// A handle on the running stream's capture; nothing while no stream runs. Call it where configure
// may be called (never beside configure or free on another thread).
[[nodiscard]] std::optional<plugin_host::outbound::OutboundCaptureReader> broadcast_stream_reader(
    const BrindlexBroadcastStage* stage);

}  // namespace brindlex::plugin_core
