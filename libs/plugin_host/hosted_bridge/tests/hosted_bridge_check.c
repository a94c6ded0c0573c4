/* Compiled as C: the hosted bridge's interface stays valid C11, its command's gesture phase included. */
#include "brindlex/plugin_host/hosted_bridge/hosted_bridge.h"

int brindlex_hosted_bridge_checked_as_c(const BrindlexHostedBridgeCommand* command);

int brindlex_hosted_bridge_checked_as_c(const BrindlexHostedBridgeCommand* command) {
  return command->kind == BRINDLEX_GESTURE_CANCEL && (command->flags & BRINDLEX_HOSTED_COMMAND_HAS_VALUE) == 0;
}
