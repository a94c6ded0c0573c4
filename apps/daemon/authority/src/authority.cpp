/*
 * Connects the threads that serve clients and plugins with the authority's one worker thread.
 * Calls become requests offered on a bounded channel; where the caller needs an answer, it waits
 * for it on a reply slot, with a timeout. Later results come back through the queues and flags
 * that a link or connector shares with the worker, and the connection polls them. A link or
 * connector tells the worker when it is destroyed, and the handle stops and joins the thread, so a
 * moved-from object must do neither.
 */
#include "brindlex/daemon/authority/authority.hpp"

#include <utility>

#include "brindlex/daemon/authority/authority_worker.hpp"
#include "brindlex/platform/thread_name.hpp"

namespace brindlex::daemon {
namespace {

using Kind = AuthorityError::Kind;

std::unexpected<AuthorityError> failure(Kind kind, std::string detail = {}) {
  return std::unexpected(AuthorityError::of(kind, std::move(detail)));
}

// Meant only for an offer that was not accepted: anything other than full is reported as a stopped
// worker, so callers test for accepted first.
std::unexpected<AuthorityError> send_failure(Offer result) {
  return failure(result == Offer::full ? Kind::queue_full : Kind::worker_stopped);
}

}  // namespace

std::string AuthorityError::text() const {
  // There is no default case, so a compiler that checks enum switches can point out a kind added
  // without a text. The kinds whose texts end in a colon rely on detail being filled in.
  switch (kind) {
    case Kind::fake_source_construction:
      return "could not construct the authoritative fake source: " + detail;
    case Kind::worker_start:
      return "could not start the authoritative state worker: " + detail;
    case Kind::queue_full:
      return "authoritative state worker queue is full";
    case Kind::worker_stopped:
      return "authoritative state worker stopped";
    case Kind::delivery_queue_broken:
      return "authoritative client delivery queue lock was poisoned";
    case Kind::delivery_failed:
      return "authoritative client delivery failed: " + detail;
    case Kind::request_timed_out:
      return "authoritative state request timed out";
    case Kind::request_failed:
      return "authoritative state request failed: " + detail;
    case Kind::duplicate_live_connector:
      // The id is optional, so it is tested before use; without one the sentence is still built,
      // with nothing in its place.
      return "plugin instance " + (instance_id ? instance_id->text() : std::string()) + " already has a live connector";
    case Kind::worker_ended_by_exception:
      return "authoritative state worker panicked";
  }
  return {};
}

ClientLink::ClientLink(RequestSender requests, AuthorityContext context, ClientDeliveryTarget deliveries,
                       SharedFlag topology_changed, std::uint64_t connection_id)
    : requests_(std::move(requests)), context_(std::move(context)), deliveries_(std::move(deliveries)),
      topology_changed_(std::move(topology_changed)), connection_id_(connection_id) {}

// Emptying requests_ is what marks the other link as moved from; moving the optional alone would
// leave it engaged. The queues and flags are only copied, so both objects point at the same alive
// flag, and without the mark the old link's destructor would clear it under the new one.
ClientLink::ClientLink(ClientLink&& other) noexcept
    : requests_(std::exchange(other.requests_, std::nullopt)), context_(other.context_),
      deliveries_(other.deliveries_), topology_changed_(other.topology_changed_), connection_id_(other.connection_id_),
      attached_(std::exchange(other.attached_, false)), activated_(other.activated_) {}

ClientLink::~ClientLink() {
  if (!requests_) return;  // moved from
  // Cleared before the close request is offered, so the worker can learn of the end from the flag
  // even when the channel has no room. The destructor makes a single offer and does not retry it.
  deliveries_.alive->store(false);
  if (attached_) {
    // One offer; when it is lost the worker still finds the cleared flag within a turn.
    (void)requests_->try_send(ClientLinkClosedRequest{connection_id_});
    attached_ = false;
  }
}

// Gives the connection the longest time it may sleep before a paced run must go out. With a run
// due at 142 ms and the clock at 100 ms the result is 42 ms; at 150 ms it is zero and not minus 8,
// so a late run is polled at once. Before activation there is nothing to wait for.
std::optional<std::chrono::nanoseconds> ClientLink::until_pending_run() {
  if (!activated_) return std::nullopt;
  const auto due = deliveries_.queues->pending_run_due();
  if (!due) return std::nullopt;
  return std::max(std::chrono::nanoseconds::zero(), std::chrono::nanoseconds(*due - context_.clock->now()));
}

// Passes the link's own activated_ along, so the queues know whether the baseline has been
// confirmed, and turns the queue's failure into the authority's error. An empty optional in a
// successful result means that nothing is due now.
base::Result<std::optional<ClientDelivery>, AuthorityError> ClientLink::poll_delivery() {
  auto polled = poll_client_deliveries(*deliveries_.queues, activated_, *deliveries_.alive, context_.clock->now());
  if (polled) return std::move(*polled);
  switch (polled.error().kind) {
    case DeliveryPollError::worker_stopped:
      return failure(Kind::worker_stopped);
    case DeliveryPollError::queue_broken:
      return failure(Kind::delivery_queue_broken);
    case DeliveryPollError::delivery_failed:
      return failure(Kind::delivery_failed, polled.error().detail);
  }
  // Reached only if the kind holds a value outside the enumerators; it keeps a result on that path
  // too.
  return failure(Kind::delivery_failed);
}

PluginConnector::PluginConnector(RequestSender requests, AuthorityContext context, PluginCommandTarget commands,
                                 std::uint64_t connection_id, const Identity& instance_id)
    : requests_(std::move(requests)), context_(std::move(context)), commands_(std::move(commands)),
      connection_id_(connection_id), instance_id_(instance_id) {}

// As with ClientLink, the emptied requests_ marks the old object, whose destructor then leaves the
// shared alive flag and the command queue alone.
PluginConnector::PluginConnector(PluginConnector&& other) noexcept
    : requests_(std::exchange(other.requests_, std::nullopt)), context_(other.context_), commands_(other.commands_),
      connection_id_(other.connection_id_), instance_id_(other.instance_id_),
      registered_(std::exchange(other.registered_, false)) {}

PluginConnector::~PluginConnector() {
  if (!requests_) return;  // moved from
  // The flag falls before the queue is emptied. In the other order a command could be queued after
  // the clearing while the connection still counts as alive.
  commands_.alive->store(false);
  commands_.queue->clear();
  // Only a registered connector has something for the worker to release, and the exchange in the
  // move constructor keeps this mark with one object.
  if (registered_) {
    (void)requests_->try_send(PluginConnectorClosedRequest{instance_id_, connection_id_});
    registered_ = false;
  }
}

base::Result<std::optional<QueuedPluginCommand>, AuthorityError> PluginConnector::poll_command() {
  auto polled = poll_plugin_commands(*commands_.queue, *commands_.alive);
  if (polled) return std::move(*polled);
  return failure(polled.error() == DeliveryPollError::worker_stopped ? Kind::worker_stopped
                                                                      : Kind::delivery_queue_broken);
}

// Display-text requests wait in a deque of their own beside the commands, so the connection must
// poll both; neither poll returns the other's items.
base::Result<std::optional<ForwardedDisplayTextRequest>, AuthorityError> PluginConnector::poll_text_request() {
  auto polled = poll_plugin_text_requests(*commands_.queue, *commands_.alive);
  if (polled) return std::move(*polled);
  return failure(polled.error() == DeliveryPollError::worker_stopped ? Kind::worker_stopped
                                                                      : Kind::delivery_queue_broken);
}

AuthorityHandle::AuthorityHandle(RequestSender requests, AuthorityContext context, std::jthread worker,
                                 std::shared_ptr<std::atomic<bool>> ended_by_exception)
    : requests_(std::move(requests)), context_(std::move(context)), worker_(std::move(worker)),
      ended_by_exception_(std::move(ended_by_exception)) {}

// The thread is exchanged out as well, so that exactly one handle can join it; a moved-from handle
// has neither a sender nor a worker.
AuthorityHandle::AuthorityHandle(AuthorityHandle&& other) noexcept
    : requests_(std::exchange(other.requests_, std::nullopt)), context_(other.context_),
      worker_(std::exchange(other.worker_, std::nullopt)), ended_by_exception_(other.ended_by_exception_) {}

AuthorityHandle::~AuthorityHandle() {
  if (!requests_) return;  // moved from
  (void)requests_->send(ShutdownRequest{});  // a stopped worker needs no request: ignored
  // The request has to go out before the join, because an explicit join does not ask a jthread to
  // stop and would wait for a worker that was never told. After authority_stop the worker is
  // already gone, and this step is skipped.
  if (worker_ && worker_->joinable()) worker_->join();
  worker_.reset();
}

// Builds the state on the caller's thread, then the channel, the worker and last the thread. A
// state that cannot be built is therefore reported before any thread exists.
base::Result<AuthorityHandle, AuthorityError> start_authority_worker(const Identity& correlation_id,
                                                                     SharedCounters counters,
                                                                     AuthorityOptions options) {
  auto state = options.build_state();
  if (!state) return failure(Kind::fake_source_construction, state.error().text());
  auto [sender, receiver] = make_channel<AuthorityRequest>(kAuthorityRequestCapacity);
  AuthorityContext context{std::move(counters), options.clock};
  // Shared by the thread and the handle, because the worker object is destroyed before the handle
  // reads how it ended.
  auto ended_by_exception = std::make_shared<std::atomic<bool>>(false);
  auto worker = std::make_unique<AuthorityWorker>(std::move(*state), std::move(receiver), correlation_id, context,
                                                  options.logger, options.command_echo_timeout,
                                                  options.display_text_timeout);
  auto thread = platform::start_named_thread(
      std::string(kAuthorityThreadName), [body = std::move(worker), ended_by_exception]() mutable {
        // An exception is the worker's panic: it ends the thread, and authority_stop reports it.
        try {
          // An exception that left a thread's function would end the whole process through
          // std::terminate, so it is caught here and turned into a flag.
          body->run();
        } catch (...) {
          // Set before the worker is destroyed, so whoever finds the channel closed after a panic
          // can already read the cause.
          ended_by_exception->store(true);
        }
        // Destroys the worker, and with it the receiving end of the channel, on the worker's own
        // thread before that thread ends.
        body.reset();
      });
  if (!thread) return failure(Kind::worker_start, thread.error().text());
  return AuthorityHandle(std::move(sender), std::move(context), std::move(*thread), std::move(ended_by_exception));
}

// Needs a handle that has not been moved from, since the sender is used unchecked. The order is
// request, join, then judgement: only after the join is the exception flag final. Destroying the
// handle afterwards offers another shutdown request, whose result is ignored.
base::Result<void, AuthorityError> authority_stop(AuthorityHandle& handle) {
  const Offer sent = handle.requests_->send(ShutdownRequest{});
  if (handle.worker_ && handle.worker_->joinable()) handle.worker_->join();
  handle.worker_.reset();
  // A worker that ended by an exception has dropped its receiver, so the request could not be
  // sent either; the panic is what the caller must hear about.
  if (handle.ended_by_exception_->load()) return failure(Kind::worker_ended_by_exception);
  // Without a panic, a request that was not accepted means the worker had already stopped for some
  // other reason.
  if (sent != Offer::accepted) return failure(Kind::worker_stopped);
  return {};
}

base::Result<std::pair<ClientLink, RecoveryBaseline>, AuthorityError> authority_attach_client(
    AuthorityClient& client, std::uint64_t connection_id, const Identity& session_id, const Identity& client_source_id,
    std::uint32_t payload_limit, const protocol::StateResumeRequest& resume, std::chrono::nanoseconds timeout,
    bool subprotocol_negotiated, std::shared_ptr<DeliveryWaker> waker) {
  const AuthorityContext& context = client.context();
  // The queues are bounded by the smaller of the client's limit and the authority's own, so a
  // client that announces more gains nothing here. The request below still carries the client's
  // limit as announced.
  ClientDeliveryTarget deliveries{
      std::make_shared<ClientDeliveryQueues>(context.counters, std::min<std::uint64_t>(payload_limit, kRequiredPayloadLimit),
                                             context.clock->now(), std::move(waker)),
      make_flag(true), make_flag(false), kAwaitingActivation};
  SharedFlag topology_changed = make_flag(false);
  auto [reply, receiver] = make_reply_slot<AttachReply>();
  // Deliveries and the topology flag are copied into the request while the originals stay here for
  // the link. Both sides then hold the same queues and flags through shared pointers.
  const Offer sent = client.requests().try_send(AttachClientRequest{resume, std::move(reply), deliveries,
                                                                         topology_changed, context.counters,
                                                                         connection_id, session_id, client_source_id,
                                                                         payload_limit, subprotocol_negotiated});
  if (sent != Offer::accepted) return send_failure(sent);
  auto answer = receiver.wait_for(timeout);
  if (!answer) {
    deliveries.alive->store(false);  // the worker sweeps an entry it made meanwhile
    return failure(Kind::request_timed_out);
  }
  // The answer has two layers: an empty one was the timeout above, while an error inside it is the
  // worker's refusal with its reason.
  if (!*answer) return failure(Kind::request_failed, answer->error());
  return std::pair{ClientLink(client.requests(), context, std::move(deliveries), std::move(topology_changed),
                              connection_id),
                   std::move(**answer)};
}

base::Result<void, AuthorityError> authority_activate_client_baseline(ClientLink& link,
                                                                      std::chrono::nanoseconds timeout) {
  auto [reply, receiver] = make_reply_slot<ActivationReply>();
  const Offer sent = link.requests_->try_send(ActivateClientBaselineRequest{std::move(reply), link.connection_id_});
  if (sent != Offer::accepted) return send_failure(sent);
  auto answer = receiver.wait_for(timeout);
  if (!answer) {
    // The request may still be in the channel. With the flag down the worker refuses the
    // activation when it gets there, so a client told of a timeout is not activated later.
    link.deliveries_.alive->store(false);
    return failure(Kind::request_timed_out);
  }
  if (!*answer) return failure(Kind::request_failed, answer->error());
  // Set only after the worker has confirmed. Until then poll_delivery passes false to the queues
  // and until_pending_run reports nothing.
  link.activated_ = true;
  return {};
}

// Success means only that the command entered the channel. The verdict arrives later through
// poll_delivery, as an acknowledgement or a protocol error. A full channel is reported at once,
// without another try.
base::Result<void, AuthorityError> authority_submit_parameter_command(ClientLink& link,
                                                                      const protocol::EnvelopeHeader& envelope,
                                                                      const protocol::ParameterCommand& command) {
  const Offer sent = link.requests_->try_send(ClientParameterCommandRequest{command, link.connection_id_, envelope});
  if (sent != Offer::accepted) return send_failure(sent);
  return {};
}

// Works like the parameter command: one offer, and whatever answer comes is read through
// poll_delivery.
base::Result<void, AuthorityError> authority_submit_display_text_request(ClientLink& link,
                                                                         const protocol::EnvelopeHeader& envelope,
                                                                         const protocol::DisplayTextRequest& request) {
  const Offer sent = link.requests_->try_send(ClientDisplayTextRequest{request, link.connection_id_, envelope});
  if (sent != Offer::accepted) return send_failure(sent);
  return {};
}

base::Result<PluginConnector, AuthorityError> authority_register_plugin_source(
    AuthorityClient& client, std::uint64_t connection_id, const Identity& session_id, const Identity& client_source_id,
    PluginRegistration registration, std::chrono::nanoseconds timeout, std::shared_ptr<DeliveryWaker> waker) {
  // Read first, because the registration is moved into the request below and the connector still
  // needs the id for its close request.
  const Identity instance_id = plugin_bridge::registration_instance_id(registration);
  PluginCommandTarget commands{std::make_shared<PluginCommandQueue>(std::move(waker)), make_flag(true), make_flag(false),
                               make_flag(false)};
  auto [reply, receiver] = make_reply_slot<RegistrationReply>();
  const Offer sent = client.requests().try_send(RegisterPluginSourceRequest{
      std::move(reply), std::make_unique<PluginRegistration>(std::move(registration)), commands, connection_id,
      session_id, client_source_id});
  if (sent != Offer::accepted) return send_failure(sent);
  auto answer = receiver.wait_for(timeout);
  if (!answer) {
    commands.alive->store(false);  // the disconnect sweep unregisters what the worker did meanwhile
    return failure(Kind::request_timed_out);
  }
  // The reply already carries an AuthorityError, so it goes through unchanged; wrapping it would
  // lose the duplicate_live_connector kind and its instance id.
  if (!*answer) return std::unexpected(answer->error());
  return PluginConnector(client.requests(), client.context(), std::move(commands), connection_id, instance_id);
}

namespace {

// A plugin's report is offered again every 1 ms for up to 250 ms while the channel is full, and at
// once when room frees before the next 1 ms is up.
template <class Request>
base::Result<void, AuthorityError> submit_from_plugin(const base::MonotonicClock& clock, const std::atomic<bool>& alive,
                                                      RequestSender& requests, const Request& request) {
  // Fixed once, so repeated offers cannot stretch the window.
  const base::MonotonicInstant deadline = clock.now() + kObservationRetryWindow;
  while (true) {
    // Checked on each turn, so a connection given up during the wait ends the retries at the next
    // turn and not at the deadline.
    if (!alive.load()) return failure(Kind::worker_stopped);
    const Offer sent = requests.try_send(request);
    if (sent == Offer::accepted) return {};
    if (sent == Offer::closed) return failure(Kind::worker_stopped);
    const base::MonotonicInstant now = clock.now();
    // Tested only after a failed offer, so at least one offer is made while the connection is
    // alive. With a window from 0 to 250 ms, a failure at 249.5 ms waits until at most 250.5 ms,
    // offers once more, and then reports a full queue.
    if (now >= deadline) return failure(Kind::queue_full);
    requests.wait_for_room_until(clock, now + kObservationRetryInterval);
  }
}

}  // namespace

// Unlike a client's command this may hold the calling thread while the channel is full, so it
// belongs on the plugin connection's own thread. Success means that the worker will see the
// observation, not that it was accepted.
base::Result<void, AuthorityError> authority_submit_plugin_observation(PluginConnector& connector,
                                                                       const protocol::EnvelopeHeader& envelope,
                                                                       const protocol::ParameterObservation& observation) {
  return submit_from_plugin(*connector.context_.clock, *connector.commands_.alive, *connector.requests_,
                            PluginObservationRequest{observation, connector.connection_id_, envelope});
}

base::Result<void, AuthorityError> authority_submit_plugin_display_text(PluginConnector& connector,
                                                                        const protocol::EnvelopeHeader& envelope,
                                                                        const protocol::DisplayTextResponse& response) {
  return submit_from_plugin(*connector.context_.clock, *connector.commands_.alive, *connector.requests_,
                            PluginDisplayTextResponseRequest{response, connector.connection_id_, envelope});
}

}  // namespace brindlex::daemon
