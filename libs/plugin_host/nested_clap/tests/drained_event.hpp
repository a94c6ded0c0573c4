#pragma once
// The from-plugin drain as the tests read it: the next event, or none.

#include <optional>

#include "brindlex/plugin_host/nested_clap/parameter_mailbox.hpp"

namespace brindlex::plugin_host::nested_clap {

inline std::optional<HostedParameterEvent> drained_event(ParameterMailbox& mailbox, MailboxReader& reader) {
  HostedParameterEvent event;
  if (!mailbox.param_mailbox_drain(reader, event)) {
    return std::nullopt;
  }
  return event;
}

}  // namespace brindlex::plugin_host::nested_clap
