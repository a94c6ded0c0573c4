#pragma once
// The authority as the transport sees it: starting and stopping the "brindlex-authority" thread,
// the requests a connection thread sends, the links it holds afterwards and the queues it drains.
// Everything a connection thread may call is in this header; the worker's own side is in
// authority_worker.hpp.
//
// Connection threads: attach a client (authority_attach_client), activate its baseline once the
// recovery frames are written, submit commands and display-text requests, and drain
// ClientLink::poll_delivery before every read; a plugin connection registers
// (authority_register_plugin_source), submits observations and drains PluginConnector::poll_command.
// Pass a WakeEventWaker (delivery.hpp) at attach or registration and poll its event's descriptor
// beside the socket: it becomes readable whenever something is queued for the connection or one of
// its flags is raised; clear it before draining.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "brindlex/base/error.hpp"
#include "brindlex/base/reply_slot.hpp"
#include "brindlex/daemon/authority/bounded_channel.hpp"
#include "brindlex/daemon/authority/authority_clock.hpp"
#include "brindlex/daemon/authority/authority_state.hpp"
#include "brindlex/daemon/authority/delivery.hpp"
#include "brindlex/daemon/logging/logging.hpp"
#include "brindlex/protocol/frame.hpp"
#include "brindlex/protocol/parameter_messages.hpp"
#include "brindlex/protocol/resume.hpp"

namespace brindlex::daemon {

using base::make_reply_slot;
using base::ReplyReceiver;
using base::ReplySender;

inline constexpr std::size_t kAuthorityRequestCapacity = 256;
inline constexpr std::chrono::milliseconds kObservationRetryWindow{250};
inline constexpr std::chrono::milliseconds kObservationRetryInterval{1};
inline constexpr std::chrono::milliseconds kAuthorityReceiveTimeout{50};
inline constexpr std::chrono::seconds kReconnectGrace{2};
inline constexpr std::size_t kPluginConnectionCeiling = 32;
inline constexpr std::size_t kRuntimeSessionLimit = 256;
inline constexpr std::string_view kAuthorityThreadName = "brindlex-authority";
// How long a page's display-text request waits for the plugin's answer: a plugin formats a text on
// its message thread, which a busy editor can hold up; past this the page keeps its own text.
inline constexpr std::chrono::milliseconds kDefaultDisplayTextAnswerTimeout{2000};
// Requests passed on to one plugin connection and not yet answered.
inline constexpr std::size_t kPendingDisplayTextLimit = 64;

struct AuthorityError {
  enum class Kind : std::uint8_t {
    fake_source_construction,
    worker_start,
    queue_full,
    worker_stopped,
    delivery_queue_broken,
    delivery_failed,
    request_timed_out,
    request_failed,
    duplicate_live_connector,
    worker_ended_by_exception,
  };
  Kind kind;
  std::string detail{};                // the carried text
  std::optional<Identity> instance_id{};  // duplicate_live_connector

  [[nodiscard]] std::string text() const;
  static AuthorityError of(Kind kind, std::string detail = {}) { return AuthorityError{kind, std::move(detail), {}}; }
};

// What an attach answers: the plan, the client's baseline and, when resuming by deltas, the deltas.
struct RecoveryBaseline {
  protocol::StateResumePlan plan;
  SessionBaseline baseline;
  std::vector<protocol::StateDelta> retained_deltas;
};

using AttachReply = base::Result<RecoveryBaseline, std::string>;
using ActivationReply = base::Result<void, std::string>;
using RegistrationReply = base::Result<void, AuthorityError>;

struct AttachClientRequest {
  protocol::StateResumeRequest resume;
  ReplySender<AttachReply> reply;
  ClientDeliveryTarget deliveries;  // queues, alive and delivery_overflowed
  SharedFlag topology_changed;
  SharedCounters counters;
  std::uint64_t connection_id = 0;
  Identity session_id;
  Identity client_source_id;
  std::uint32_t payload_limit = 0;
  bool subprotocol_negotiated = false;
};
struct ActivateClientBaselineRequest {
  ReplySender<ActivationReply> reply;
  std::uint64_t connection_id = 0;
};
struct ClientParameterCommandRequest {
  protocol::ParameterCommand command;
  std::uint64_t connection_id = 0;
  protocol::EnvelopeHeader envelope;
};
struct ClientDisplayTextRequest {
  protocol::DisplayTextRequest request;
  std::uint64_t connection_id = 0;
  protocol::EnvelopeHeader envelope;
};
struct RegisterPluginSourceRequest {
  ReplySender<RegistrationReply> reply;
  std::unique_ptr<PluginRegistration> registration;
  PluginCommandTarget command_queue;  // queue, alive and command_queue_overflowed
  std::uint64_t connection_id = 0;
  Identity session_id;
  Identity client_source_id;
};
struct PluginObservationRequest {
  protocol::ParameterObservation observation;
  std::uint64_t connection_id = 0;
  protocol::EnvelopeHeader envelope;
};
// A plugin's answer to a display-text request the authority passed on to it.
struct PluginDisplayTextResponseRequest {
  protocol::DisplayTextResponse response;
  std::uint64_t connection_id = 0;
  protocol::EnvelopeHeader envelope;
};
struct PluginConnectorClosedRequest {
  Identity instance_id;
  std::uint64_t connection_id = 0;
};
struct ClientLinkClosedRequest {
  std::uint64_t connection_id = 0;
};
struct ShutdownRequest {};

using AuthorityRequest =
    std::variant<AttachClientRequest, ActivateClientBaselineRequest, ClientParameterCommandRequest,
                 ClientDisplayTextRequest, RegisterPluginSourceRequest, PluginObservationRequest,
                 PluginDisplayTextResponseRequest, PluginConnectorClosedRequest, ClientLinkClosedRequest, ShutdownRequest>;
using RequestSender = ChannelSender<AuthorityRequest>;
using RequestReceiver = ChannelReceiver<AuthorityRequest>;

// What the worker and every connection share besides the queues.
struct AuthorityContext {
  SharedCounters counters;
  std::shared_ptr<const base::MonotonicClock> clock;
};

// What each connection thread gets from the accept loop; copies share the channel and counters.
class AuthorityClient {
 public:
  AuthorityClient(RequestSender requests, AuthorityContext context)
      : requests_(std::move(requests)), context_(std::move(context)) {}
  [[nodiscard]] RequestSender& requests() { return requests_; }
  [[nodiscard]] const AuthorityContext& context() const { return context_; }

 private:
  RequestSender requests_;
  AuthorityContext context_;
};

// A client connection after a successful attach. Dropping it tells the worker the client is gone.
class ClientLink {
 public:
  ClientLink(RequestSender requests, AuthorityContext context, ClientDeliveryTarget deliveries,
             SharedFlag topology_changed, std::uint64_t connection_id);
  ClientLink(ClientLink&& other) noexcept;
  ClientLink& operator=(ClientLink&&) = delete;
  ClientLink(const ClientLink&) = delete;
  ClientLink& operator=(const ClientLink&) = delete;
  ~ClientLink();

  [[nodiscard]] std::uint64_t connection_id() const { return connection_id_; }
  [[nodiscard]] bool activated() const { return activated_; }
  [[nodiscard]] bool delivery_overflowed() const { return deliveries_.delivery_overflowed->load(); }
  [[nodiscard]] bool topology_changed() const { return topology_changed_->load(); }
  [[nodiscard]] bool taken_over() const { return deliveries_.taken_over->load(); }
  [[nodiscard]] const std::shared_ptr<ClientDeliveryQueues>& queues() const { return deliveries_.queues; }

  // The next due delivery, nothing (none due, or not activated yet), or worker_stopped,
  // delivery_queue_broken or delivery_failed.
  base::Result<std::optional<ClientDelivery>, AuthorityError> poll_delivery();
  // How long until the waiting run of intermediate deltas may leave (zero when it may leave now);
  // nothing when no run waits or the link is not activated.
  [[nodiscard]] std::optional<std::chrono::nanoseconds> until_pending_run();

 private:
  friend base::Result<void, AuthorityError> authority_activate_client_baseline(ClientLink&, std::chrono::nanoseconds);
  friend base::Result<void, AuthorityError> authority_submit_parameter_command(ClientLink&,
                                                                               const protocol::EnvelopeHeader&,
                                                                               const protocol::ParameterCommand&);
  friend base::Result<void, AuthorityError> authority_submit_display_text_request(
      ClientLink&, const protocol::EnvelopeHeader&, const protocol::DisplayTextRequest&);
  std::optional<RequestSender> requests_;
  AuthorityContext context_;
  ClientDeliveryTarget deliveries_;
  SharedFlag topology_changed_;
  std::uint64_t connection_id_;
  bool attached_ = true;
  bool activated_ = false;
};

// A plugin connection after a successful registration. Dropping it tells the worker it is gone.
class PluginConnector {
 public:
  PluginConnector(RequestSender requests, AuthorityContext context, PluginCommandTarget commands,
                  std::uint64_t connection_id, const Identity& instance_id);
  PluginConnector(PluginConnector&& other) noexcept;
  PluginConnector& operator=(PluginConnector&&) = delete;
  PluginConnector(const PluginConnector&) = delete;
  PluginConnector& operator=(const PluginConnector&) = delete;
  ~PluginConnector();

  [[nodiscard]] std::uint64_t connection_id() const { return connection_id_; }
  [[nodiscard]] const Identity& instance_id() const { return instance_id_; }
  [[nodiscard]] bool command_queue_overflowed() const { return commands_.command_queue_overflowed->load(); }
  // Close detail: "plugin observation identity is not bound to the connection".
  [[nodiscard]] bool observation_unbound() const { return commands_.observation_unbound->load(); }
  [[nodiscard]] const std::shared_ptr<PluginCommandQueue>& queue() const { return commands_.queue; }

  base::Result<std::optional<QueuedPluginCommand>, AuthorityError> poll_command();
  // The next display-text request for the plugin to answer.
  base::Result<std::optional<ForwardedDisplayTextRequest>, AuthorityError> poll_text_request();

 private:
  friend base::Result<void, AuthorityError> authority_submit_plugin_observation(PluginConnector&,
                                                                                const protocol::EnvelopeHeader&,
                                                                                const protocol::ParameterObservation&);
  friend base::Result<void, AuthorityError> authority_submit_plugin_display_text(
      PluginConnector&, const protocol::EnvelopeHeader&, const protocol::DisplayTextResponse&);
  std::optional<RequestSender> requests_;
  AuthorityContext context_;
  PluginCommandTarget commands_;
  std::uint64_t connection_id_;
  Identity instance_id_;
  bool registered_ = true;
};

class AuthorityWorker;

// Held by the accept thread. Dropping it stops a still running worker.
class AuthorityHandle {
 public:
  AuthorityHandle(RequestSender requests, AuthorityContext context, std::jthread worker,
                  std::shared_ptr<std::atomic<bool>> ended_by_exception);
  AuthorityHandle(AuthorityHandle&& other) noexcept;
  AuthorityHandle& operator=(AuthorityHandle&&) = delete;
  AuthorityHandle(const AuthorityHandle&) = delete;
  AuthorityHandle& operator=(const AuthorityHandle&) = delete;
  ~AuthorityHandle();

  [[nodiscard]] AuthorityClient client() const { return AuthorityClient(*requests_, context_); }
  [[nodiscard]] const SharedCounters& counters() const { return context_.counters; }

 private:
  friend base::Result<void, AuthorityError> authority_stop(AuthorityHandle&);
  std::optional<RequestSender> requests_;
  AuthorityContext context_;
  std::optional<std::jthread> worker_;
  std::shared_ptr<std::atomic<bool>> ended_by_exception_;
};

struct AuthorityOptions {
  std::shared_ptr<const Logger> logger;  // none: events are not written
  std::shared_ptr<const base::MonotonicClock> clock = base::steady_clock();
  // Builds the authority's initial state; the fake synth unless a test gives another.
  std::function<base::Result<AuthorityState, SourceError>()> build_state = build_authority_state;
  std::chrono::milliseconds command_echo_timeout = kDefaultCommandEchoTimeout;
  std::chrono::milliseconds display_text_timeout = kDefaultDisplayTextAnswerTimeout;
};

base::Result<AuthorityHandle, AuthorityError> start_authority_worker(const Identity& correlation_id,
                                                                     SharedCounters counters,
                                                                     AuthorityOptions options = {});
// Sends the stop request, joins the thread and reports a worker that ended by an exception.
base::Result<void, AuthorityError> authority_stop(AuthorityHandle& handle);

base::Result<std::pair<ClientLink, RecoveryBaseline>, AuthorityError> authority_attach_client(
    AuthorityClient& client, std::uint64_t connection_id, const Identity& session_id, const Identity& client_source_id,
    std::uint32_t payload_limit, const protocol::StateResumeRequest& resume, std::chrono::nanoseconds timeout,
    bool subprotocol_negotiated, std::shared_ptr<DeliveryWaker> waker = {});
base::Result<void, AuthorityError> authority_activate_client_baseline(ClientLink& link, std::chrono::nanoseconds timeout);
base::Result<void, AuthorityError> authority_submit_parameter_command(ClientLink& link,
                                                                      const protocol::EnvelopeHeader& envelope,
                                                                      const protocol::ParameterCommand& command);
base::Result<void, AuthorityError> authority_submit_display_text_request(ClientLink& link,
                                                                         const protocol::EnvelopeHeader& envelope,
                                                                         const protocol::DisplayTextRequest& request);
base::Result<PluginConnector, AuthorityError> authority_register_plugin_source(
    AuthorityClient& client, std::uint64_t connection_id, const Identity& session_id, const Identity& client_source_id,
    PluginRegistration registration, std::chrono::nanoseconds timeout, std::shared_ptr<DeliveryWaker> waker = {});
// Retried every 1 ms for up to 250 ms on a full channel while the connector lives.
base::Result<void, AuthorityError> authority_submit_plugin_observation(PluginConnector& connector,
                                                                       const protocol::EnvelopeHeader& envelope,
                                                                       const protocol::ParameterObservation& observation);
// The plugin's answer to a display-text request, retried as an observation is.
base::Result<void, AuthorityError> authority_submit_plugin_display_text(PluginConnector& connector,
                                                                        const protocol::EnvelopeHeader& envelope,
                                                                        const protocol::DisplayTextResponse& response);

}  // namespace brindlex::daemon
