/* Compiled as C: the nested CLAP interface stays valid C11, the parameter records and their gesture
   names included, as a C caller sees them. */
#include "brindlex/plugin_host/nested_clap/nested_clap_abi.h"

bool brindlex_nested_clap_abi_checked_as_c(brindlex_nested_param_sender* sender);

bool brindlex_nested_clap_abi_checked_as_c(brindlex_nested_param_sender* sender) {
  const brindlex_hosted_parameter_event event = {0, 0.5f, BRINDLEX_GESTURE_UPDATE};
  return brindlex_nested_clap_param_push(sender, event.position, event.value, event.kind);
}
