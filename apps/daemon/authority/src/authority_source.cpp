/*
 * Gives the daemon two kinds of command source behind one AuthoritySource interface, each built by
 * a factory function that hands ownership to the caller. One settles a command inside carry, using
 * the command's own value or the stored one; the other pushes it to a plugin's target and reports
 * it as queued. Both take the authority state as const and report the outcome in the returned
 * SourceDelivery.
 */
#include "brindlex/daemon/authority/authority_source.hpp"

#include <utility>

#include "brindlex/fake_source/display_text.hpp"

namespace brindlex::daemon {
namespace {

class FakeSynthSource final : public AuthoritySource {
 public:
  explicit FakeSynthSource(const Identity& source_id) : source_id_(source_id) {}

  [[nodiscard]] const Identity& source_id() const override { return source_id_; }
  [[nodiscard]] std::string_view name() const override { return "fake-source"; }
  [[nodiscard]] std::string_view answered_text() const override {
    return "parameter command reconciled through the authoritative fake synth";
  }
  // Carrying a command here needs no plugin instance, so the state has no say.
  [[nodiscard]] bool reachable(const AuthorityState& /*state*/) const override { return true; }

  SourceDelivery carry(const AuthorityState& state, const QueuedPluginCommand& command) override {
    // A gesture phase without a value echoes the value the store holds.
    std::optional<double> value = command.command.normalized_value;
    if (!value) {
      value = state_core::state_store_durable_value(
          state.store, ParameterAddress{command.command.instance_id, command.command.parameter_id});
    }
    // Still empty means neither the command nor the store gave a value, and the dereference below
    // needs one. A command with 0.25 is answered with 0.25 whatever is stored; one without a
    // value, over a stored 0.6, is answered with 0.6.
    if (!value) return SourceDelivery{SourceDelivery::Kind::refused, false, 0.0, "parameter command target has no durable value"};
    return SourceDelivery{SourceDelivery::Kind::answered, true, *value, {}};
  }

  [[nodiscard]] base::Result<std::optional<std::string>, SourceError> display_text(
      const protocol::ParameterDescriptor& descriptor, double value) const override {
    auto text = fake_source::fake_display_text(descriptor, value);
    // A formatting failure travels as an error, distinct from a success that holds no text.
    if (!text) return std::unexpected(SourceError{text.error().text()});
    return std::optional<std::string>(std::move(*text));
  }

 private:
  Identity source_id_;
};

class PluginInstanceSource final : public AuthoritySource {
 public:
  PluginInstanceSource(const Identity& source_id, const Identity& instance_id, std::optional<PluginCommandTarget> commands)
      : source_id_(source_id), instance_id_(instance_id), commands_(std::move(commands)) {}

  [[nodiscard]] const Identity& source_id() const override { return source_id_; }
  [[nodiscard]] std::string_view name() const override { return "plugin-source"; }
  // Its commands are answered by a later observation, never at once.
  [[nodiscard]] std::string_view answered_text() const override {
    return "parameter command reconciled through its source's immediate answer";
  }
  [[nodiscard]] bool reachable(const AuthorityState& state) const override {
    // Depends on the instance being listed in the state passed in, not on whether a command target
    // exists.
    return state.available_instances.contains(instance_id_);
  }

  SourceDelivery carry(const AuthorityState& /*state*/, const QueuedPluginCommand& command) override {
    // Without a target the push is skipped and delivered is false. The kind stays queued even
    // then, so only this flag tells a failed push from a successful one; the 0.0 is filler.
    const bool delivered = commands_ && push_plugin_command(*commands_, command);
    return SourceDelivery{SourceDelivery::Kind::queued, delivered, 0.0, {}};
  }

  // A plugin's texts come from the plugin itself: the worker passes the request on to its
  // connection (AuthorityWorker::forward_display_text) and the answer comes back later.
  [[nodiscard]] base::Result<std::optional<std::string>, SourceError> display_text(
      const protocol::ParameterDescriptor& /*descriptor*/, double /*value*/) const override {
    // An empty optional inside a success means no text yet, not a failure.
    return std::optional<std::string>{};
  }

 private:
  Identity source_id_;
  Identity instance_id_;
  // May be empty, in which case carry delivers nothing.
  std::optional<PluginCommandTarget> commands_;
};

}  // namespace

std::unique_ptr<AuthoritySource> fake_synth_source(const Identity& source_id) {
  return std::make_unique<FakeSynthSource>(source_id);
}

std::unique_ptr<AuthoritySource> plugin_instance_source(const Identity& source_id, const Identity& instance_id,
                                                        std::optional<PluginCommandTarget> commands) {
  return std::make_unique<PluginInstanceSource>(source_id, instance_id, std::move(commands));
}

}  // namespace brindlex::daemon
