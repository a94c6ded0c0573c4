// The parameter and catalogue arms: the published parameter, the catalogue's pages and values,
// value changes and the value subscription.
#include <algorithm>
#include <cmath>
#include <vector>

#include "guest_arms.hpp"

namespace brindlex::remote_relay::arms {

namespace {

const sa::SourceIdentity& session_identity(ArmContext& context) {
  return context.publisher.connection.session.identity();
}

// The runtime is passed separately so that set_source_parameter can hold the catalogue to the
// runtime the guest named, while the other arms pass the session's own.
bool catalogue_names(const ParameterCatalogue& catalogue, const sa::SourceIdentity& identity,
                     const base::Uuid& runtime) {
  const auto& held = catalogue.identity();
  return held.source == identity.source && held.instance == identity.instance && held.runtime == runtime;
}

// Both ends are allowed, so 0.0 and 1.0 pass while 1.01, NaN and the infinities do not.
bool value_in_range(double value) { return std::isfinite(value) && value >= 0.0 && value <= 1.0; }

// Rebuilds a state with another writable flag, so that a guest sees what it may write itself and
// not just what the source allows.
ParameterState with_writable(const ParameterState& state, bool writable) {
  // The state's value is finite, so it can always be made again.
  return *ParameterState::make(state.source(), state.instance(), state.runtime(), state.parameter(), state.label(),
                               state.value(), writable);
}

// The published parameter's fresh, valid state of the session's source.
std::optional<ParameterState> checked_live_state(ArmContext& context) {
  // Checked first, so the publication is not asked on behalf of a guest that may not read.
  if (!permitted(context, sa::Permission::parameters_read)) return std::nullopt;
  auto state = context.publication.live_state();
  const auto& identity = session_identity(context);
  // A state left over from another source, instance or runtime is treated like a missing one, and
  // both callers answer it with a refusal.
  if (!state || !parameter_state_is_valid(*state) || state->source() != identity.source ||
      state->instance() != identity.instance || state->runtime() != identity.runtime) {
    return std::nullopt;
  }
  return state;
}

bool readable(const protocol::ParameterDescriptor& descriptor) { return descriptor.flags().readable; }

}  // namespace

ArmResult parameter_state(ArmContext& context) {
  auto state = checked_live_state(context);
  if (!state) return refused();
  // Both must hold: for a writable parameter, a guest without parameters_write gets the value with
  // writable set to false.
  const bool writable = state->writable() && permitted(context, sa::Permission::parameters_write);
  return GuestReply{guest_reply::ParameterState{with_writable(*state, writable)}};
}

ArmResult set_parameter(ArmContext& context, const guest_request::SetParameter& request) {
  auto state = checked_live_state(context);
  if (!state) return refused();
  // These checks come before admission, so a request with a wrong runtime, value or parameter is
  // refused without its sequence being committed.
  if (request.runtime != session_identity(context).runtime || !value_in_range(request.value) ||
      request.parameter != state->parameter() || !state->writable()) {
    return refused();
  }
  // Write permission is not tested earlier in this arm; it is handed to the admission step here.
  auto permit = relay_admit_input(context.publisher, context.record, request.sequence, sa::Permission::parameters_write,
                                  publisher_session_now(context.publisher));
  if (!permit) return std::unexpected(std::move(permit.error()));
  // The sequence is committed before the value is set, so it stays committed even if set_value
  // then fails.
  if (auto committed = commit_input(context, *permit); !committed) return std::unexpected(std::move(committed.error()));
  if (auto set = context.publication.set_value(request.parameter, request.value); !set) {
    return std::unexpected(std::move(set.error()));
  }
  return GuestReply{guest_reply::Ok{}};
}

// Replaces the peer's value subscription as a whole. All checks run before the record changes, so
// a refused request leaves the earlier subscription in force.
ArmResult subscribe_values(ArmContext& context, const guest_request::SubscribeValues& request) {
  if (!context.record.control || !permitted(context, sa::Permission::parameters_read)) return refused();
  const auto* catalogue = context.publication.catalogue();
  if (catalogue == nullptr || request.parameters.size() > ValueSubscription::kMaxParameters) return refused();
  // The copy is sorted to bring duplicates next to each other; the guest's own order is kept for
  // the subscription that is stored.
  std::vector<base::Uuid> sorted = request.parameters;
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) return refused();
  // The ids are looked up only if the guest names the current revision. Under another revision
  // they are accepted without a lookup.
  if (request.revision == catalogue->revision()) {
    for (const auto& id : request.parameters) {
      const auto* descriptor = catalogue_find_parameter(*catalogue, id);
      if (descriptor == nullptr || !readable(*descriptor)) return refused();
    }
  }
  // The local side's interest list holds at most 1,024 ids: a union past it would end the publication.
  for (const auto& [id, other] : context.publisher.peers) {
    // The peer's own earlier list is left out because the new one is about to replace it.
    if (id == context.peer || !other.values) continue;
    sorted.insert(sorted.end(), other.values->parameters.begin(), other.values->parameters.end());
  }
  // std::unique drops only neighbouring duplicates, so the joined list must be sorted again. If
  // other peers hold 1,000 different ids and this one asks for 30, sharing 10 gives 1,020 and
  // passes, while sharing none gives 1,030 and is refused.
  std::sort(sorted.begin(), sorted.end());
  if (std::unique(sorted.begin(), sorted.end()) - sorted.begin() > static_cast<std::ptrdiff_t>(kMaxValueInterest)) {
    return refused();
  }
  const auto now = publisher_now(context.publisher);
  context.record.values = ValueSubscription{request.parameters, {}, now, now - std::chrono::seconds(1)};
  return GuestReply{guest_reply::Ok{}};
}

// Asks for no read permission, so a peer that has lost it can still end its subscription. Doing so
// twice also gives Ok.
ArmResult unsubscribe_values(ArmContext& context) {
  if (!context.record.control) return refused();
  context.record.values.reset();
  return GuestReply{guest_reply::Ok{}};
}

ArmResult source_catalogue(ArmContext& context, const guest_request::SourceCatalogue& request) {
  if (!permitted(context, sa::Permission::parameters_read)) return refused();
  const auto* catalogue = context.publication.catalogue();
  if (catalogue == nullptr) return GuestReply{guest_reply::SourceUnavailable{}};
  const auto& identity = session_identity(context);
  if (!catalogue_names(*catalogue, identity, identity.runtime)) return refused();
  // The revision is optional, so a guest can begin without knowing it. If it names an old one, it
  // gets the current revision instead of a page from a different catalogue.
  if (request.revision && *request.revision != catalogue->revision()) {
    return GuestReply{guest_reply::CatalogueChanged{catalogue->revision()}};
  }
  auto page = catalogue_page(*catalogue, request.revision, request.cursor);
  if (!page) return refused();
  return GuestReply{guest_reply::SourceCatalogue{std::move(*page)}};
}

// Works in two passes around a read that may wait: the first collects the page's readable ids, the
// second builds the reply from the catalogue and live states as they are afterwards.
ArmResult source_values(ArmContext& context, const guest_request::SourceValues& request) {
  if (!permitted(context, sa::Permission::parameters_read)) return refused();
  const auto& identity = session_identity(context);
  const auto* catalogue = context.publication.catalogue();
  if (catalogue == nullptr || !catalogue_names(*catalogue, identity, identity.runtime)) return refused();
  if (request.revision != catalogue->revision()) return GuestReply{guest_reply::CatalogueChanged{catalogue->revision()}};
  if (!context.publication.source_available()) return GuestReply{guest_reply::SourceUnavailable{}};
  // Holds copies of the ids, and the entries go out of scope before the read, so nothing taken
  // from the earlier catalogue is used after the wait.
  std::vector<base::Uuid> wanted;
  {
    auto entries = catalogue_page_entries(*catalogue, request.revision, request.cursor);
    if (!entries) return refused();
    for (const auto& descriptor : *entries) {
      if (readable(descriptor)) wanted.push_back(descriptor.parameter_id().uuid());
    }
  }
  if (auto read = context.publication.read_values(wanted); !read) return std::unexpected(std::move(read.error()));

  // The wait may have brought another catalogue.
  catalogue = context.publication.catalogue();
  if (catalogue == nullptr) return refused();
  if (catalogue->revision() != request.revision) return GuestReply{guest_reply::CatalogueChanged{catalogue->revision()}};
  if (!catalogue_names(*catalogue, identity, identity.runtime)) return refused();
  // Asked after the wait, so the writable flags follow the guest's rights at the time of the
  // reply.
  const bool may_write = permitted(context, sa::Permission::parameters_write);
  auto entries = catalogue_page_entries(*catalogue, request.revision, request.cursor);
  if (!entries) return refused();
  std::vector<ParameterState> values;
  for (const auto& descriptor : *entries) {
    if (!readable(descriptor)) continue;
    const auto& parameter = descriptor.parameter_id().uuid();
    auto state = context.publication.live_source(parameter);
    // A parameter without a live state is left out, so the reply can be shorter than the page. A
    // state that does not fit its descriptor refuses the whole page.
    if (!state) continue;
    if (!catalogue_parameter_readable(*catalogue, *state) || state->parameter() != parameter) return refused();
    values.push_back(with_writable(*state, state->writable() && may_write && descriptor.flags().writable));
  }
  return GuestReply{guest_reply::SourceValues{request.revision, request.cursor, std::move(values)}};
}

ArmResult set_source_parameter(ArmContext& context, const guest_request::SetSourceParameter& request) {
  if (!permitted(context, sa::Permission::parameters_read)) return refused();
  const auto* catalogue = context.publication.catalogue();
  if (catalogue == nullptr) return refused();
  if (request.revision != catalogue->revision()) return GuestReply{guest_reply::CatalogueChanged{catalogue->revision()}};
  if (!context.publication.source_available()) return GuestReply{guest_reply::SourceUnavailable{}};
  const auto& identity = session_identity(context);
  if (!catalogue_names(*catalogue, identity, identity.runtime) || request.runtime != identity.runtime ||
      !value_in_range(request.value)) {
    return refused();
  }
  const auto* descriptor = catalogue_find_parameter(*catalogue, request.parameter);
  // Writing also needs the readable flag, because the arm reads the parameter's current state
  // before it sets a value.
  if (descriptor == nullptr || !descriptor->flags().readable || !descriptor->flags().writable) return refused();
  const base::Uuid parameter = request.parameter;
  const std::array<base::Uuid, 1> one{parameter};
  if (auto read = context.publication.read_values(one); !read) return std::unexpected(std::move(read.error()));

  // The catalogue is fetched and checked again after the read, and the earlier descriptor is not
  // used past this point.
  catalogue = context.publication.catalogue();
  if (catalogue == nullptr) return refused();
  if (catalogue->revision() != request.revision) return GuestReply{guest_reply::CatalogueChanged{catalogue->revision()}};
  if (!catalogue_names(*catalogue, identity, request.runtime)) return refused();
  auto state = context.publication.live_source(parameter);
  // The read succeeded but left no state, which is reported as an unavailable source and not as a
  // refusal.
  if (!state) return GuestReply{guest_reply::SourceUnavailable{}};
  if (state->parameter() != parameter || !state->writable() || !catalogue_parameter_readable(*catalogue, *state)) {
    return refused();
  }
  // Admission waits until the read and all checks are done, so it uses a current clock reading,
  // and a request that fails above leaves its sequence uncommitted.
  auto permit = relay_admit_input(context.publisher, context.record, request.sequence, sa::Permission::parameters_write,
                                  publisher_session_now(context.publisher));
  if (!permit) return std::unexpected(std::move(permit.error()));
  if (auto committed = commit_input(context, *permit); !committed) return std::unexpected(std::move(committed.error()));
  if (auto set = context.publication.set_value(parameter, request.value); !set) {
    return std::unexpected(std::move(set.error()));
  }
  return GuestReply{guest_reply::Ok{}};
}

}  // namespace brindlex::remote_relay::arms
