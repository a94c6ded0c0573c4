#pragma once
// Owners of the core library's C handles, each freed by its own function.

#include "brindlex/plugin_core/broadcast.h"
#include "brindlex/plugin_core/daemon_link.h"

#include <memory>

namespace brindlex::processor {

struct BroadcastStageFree {
  void operator()(BrindlexBroadcastStage* stage) const noexcept { brindlex_broadcast_free(stage); }
};
using BroadcastStageHandle = std::unique_ptr<BrindlexBroadcastStage, BroadcastStageFree>;

struct DaemonLinkFree {
  void operator()(BrindlexDaemonLink* link) const noexcept { brindlex_daemon_link_free(link); }
};
using DaemonLinkHandle = std::unique_ptr<BrindlexDaemonLink, DaemonLinkFree>;

}  // namespace brindlex::processor
