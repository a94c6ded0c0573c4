#pragma once
// A source whose parameters the authority keeps: what it registered stands in the AuthorityState;
// this is how an admitted command reaches it and how its answer comes back. The deterministic fake
// synth answers at once, inside the authority; a plugin instance registered over live-topology
// takes the command through its connection's queue and answers later with an observation. Another
// kind of source (a hosted plugin in a separate process, a remote publication) is another class.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "brindlex/base/error.hpp"
#include "brindlex/daemon/authority/authority_state.hpp"
#include "brindlex/daemon/authority/delivery.hpp"

namespace brindlex::daemon {

// What became of a command handed to a source.
struct SourceDelivery {
  enum class Kind : std::uint8_t {
    queued,    // on its way; the source's observation settles it later
    answered,  // the source took `value` at once: its echo is reconciled now
    refused,   // it cannot be carried out; `text` goes back to the browser
  };
  Kind kind = Kind::queued;
  bool delivered = false;  // queued: the command reached a live queue
  double value = 0.0;      // answered
  std::string text;        // refused
};

class AuthoritySource {
 public:
  virtual ~AuthoritySource() = default;
  // The source id its observations carry.
  [[nodiscard]] virtual const Identity& source_id() const = 0;
  // The noun its faults are logged and reported under.
  [[nodiscard]] virtual std::string_view name() const = 0;
  // The message of the completed event when it answered a command at once.
  [[nodiscard]] virtual std::string_view answered_text() const = 0;
  // False while a command cannot reach it: the command is answered "rejected_unavailable".
  [[nodiscard]] virtual bool reachable(const AuthorityState& state) const = 0;
  virtual SourceDelivery carry(const AuthorityState& state, const QueuedPluginCommand& command) = 0;
  // Its own text for a value that the descriptor's domain accepts; nothing where it has no formatter.
  [[nodiscard]] virtual base::Result<std::optional<std::string>, SourceError> display_text(
      const protocol::ParameterDescriptor& descriptor, double value) const = 0;
};

// The daemon's deterministic fake synth: it takes every command at once.
std::unique_ptr<AuthoritySource> fake_synth_source(const Identity& source_id);

// A plugin instance registered over live-topology; without commands it has no live connection.
std::unique_ptr<AuthoritySource> plugin_instance_source(const Identity& source_id, const Identity& instance_id,
                                                        std::optional<PluginCommandTarget> commands);

}  // namespace brindlex::daemon
