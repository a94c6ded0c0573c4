/*
 * FakeDaemon accepts connections on a thread of its own and takes them one after another through
 * the opening that its Script describes. The resulting FakeSession goes into a queue, from which
 * next_session hands it to the test, and from then on the test's thread sends and reads through
 * it. A FakeSession has no lock, which works because the daemon's thread lets go of it when it is
 * queued. AttemptLog sits on the other side and collects how the link's own attempts ended.
 */
#pragma once
// A scripted daemon for the link's tests: a real loopback WebSocket server that speaks the opening
// as the daemon does (hello, transport.offer, transport.accept, registration acknowledgement), or
// breaks it as a script says, and then lets a test send commands and read observations.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "brindlex/net/websocket.hpp"
#include "brindlex/plugin_bridge/daemon_owner.hpp"
#include "brindlex/plugin_bridge/registration.hpp"
#include "brindlex/plugin_core/link_thread.hpp"
#include "brindlex/protocol/frame.hpp"
#include "brindlex/protocol/manifest.hpp"
#include "brindlex/protocol/parameter_messages.hpp"
#include "brindlex/protocol/session.hpp"
#include "brindlex/protocol/state.hpp"
#include "brindlex/protocol/transport.hpp"
#include "brindlex/test_support/eventually.hpp"

namespace brindlex::plugin_core::testing {

using namespace std::chrono_literals;
using protocol::Identity;
using protocol::MessageEnvelope;
using protocol::MessageType;

// Builds 28 bytes: a fixed start of eight, the two limits in big-endian order, and filler of 0xee
// for the last twelve. A limit of 8192 is written as 00 00 20 00.
inline std::vector<std::uint8_t> hello_bytes(std::uint32_t frame, std::uint32_t message) {
  std::vector<std::uint8_t> hello = {'Q', 'X', 'W', 'S', 1, 0, 0, 28};
  for (const std::uint32_t value : {frame, message}) {
    for (int shift = 24; shift >= 0; shift -= 8) hello.push_back(static_cast<std::uint8_t>(value >> shift));
  }
  hello.resize(28, 0xee);
  return hello;
}

// Uses one limit for both frame and message. The value() calls throw on a combination that the
// protocol refuses, so a wrong test setup shows at once.
inline protocol::NegotiatedTransport transport_of(std::uint16_t minor, std::uint32_t limit = 8192) {
  return protocol::negotiated_transport_new({1, minor}, protocol::WireCodec::Protobuf, protocol::Compression::None,
                                            protocol::check_transport_limits(limit, limit).value())
      .value();
}

// What the daemon answers once the registration is complete. The two closing answers share the
// code 4003 and differ only in their reason text, so a link has to read the reason to tell them
// apart.
enum class Acknowledgement : std::uint8_t { echo, different, protocol_error, close_duplicate, close_other, two_plugins };

// The defaults describe an opening that succeeds; a test changes the one field whose effect it
// wants to see.
struct Script {
  std::vector<std::uint8_t> hello = hello_bytes(8192, 8192);
  bool name_a_subprotocol = false;
  bool offer_first = true;  // false: the first message after the hello is a transport.accept
  std::optional<protocol::NegotiatedTransport> accept;  // what transport.accept says; the negotiated one when empty
  Acknowledgement acknowledgement = Acknowledgement::echo;
};

// One connection, after the opening that its script asked for.
class FakeSession {
 public:
  FakeSession(net::WebSocketConnection connection, protocol::NegotiatedTransport transport, Identity session_id)
      : connection_(std::move(connection)), transport_(transport), session_id_(session_id) {}

  const Identity& session_id() const { return session_id_; }
  const std::vector<MessageEnvelope>& registration() const { return registration_; }
  std::vector<MessageEnvelope>& registration() { return registration_; }
  net::WebSocketConnection& connection() { return connection_; }

  // Sends one message of the daemon; its origin is returned.
  protocol::MessageOrigin send(MessageType type, std::vector<std::uint8_t> payload) {
    // The message id is derived from the session, the source and the current sequence number, so
    // the number may only move on after the envelope is built. The origin repeats the message's
    // own source and id, which marks it as the start of its own chain.
    const auto message_id = protocol::protocol_derive_message_id(session_id_, daemon_source(), sequence_);
    const MessageEnvelope envelope{transport_.version(), type, session_id_, daemon_source(), message_id, sequence_,
                                   {daemon_source(), message_id}, 0, std::move(payload)};
    ++sequence_;
    // Encoding errors throw, since they would be a mistake in the test. The results of sending are
    // ignored because the link may already have gone, which a later read then reports.
    const auto frame = protocol::protocol_encode_frame(envelope, transport_).value();
    (void)connection_.send_binary(frame);
    (void)connection_.flush();
    return envelope.origin;
  }

  protocol::MessageOrigin send_command(const Identity& instance, const Identity& parameter,
                                       GesturePhase phase, std::optional<double> value) {
    // A new gesture identity is derived for each call, so commands sent one after another do not
    // belong to one gesture, whatever their phases say.
    const protocol::ParameterCommand command{instance, parameter, gesture(), phase, value, 0};
    return send(MessageType::ParameterCommand, protocol::protocol_encode_parameter_command(command));
  }

  // The next binary message from the link within `timeout`, decoded; nothing on a time-out or once
  // the link has gone.
  std::optional<MessageEnvelope> read(std::chrono::milliseconds timeout) {
    // Bounds a single read on the socket, while the polling below bounds the whole search when
    // messages that do not count keep arriving.
    connection_.socket().set_read_timeout(timeout);
    std::optional<MessageEnvelope> found;
    // Each look is a read, which waits up to the time-out by itself.
    (void)test_support::eventually(
        [&] {
          auto event = connection_.read();
          if (!event) {
            // A time-out only means that nothing came, so the session stays open. Any other error
            // means that the link is gone, and wait_closed relies on that difference.
            if (!event.error().is_timeout()) closed_ = true;
            return true;
          }
          if (event->kind == net::WebSocketEvent::Kind::close) {
            close_received_ = event->close;
            closed_ = true;
            (void)connection_.flush();
            return true;
          }
          // Other kinds of event and frames that cannot be decoded are skipped and the search goes
          // on, so a test does not learn of them from here.
          if (event->kind != net::WebSocketEvent::Kind::binary) return false;
          auto envelope = protocol::protocol_decode_frame(event->payload, transport_);
          if (!envelope) return false;
          found = std::move(*envelope);
          return true;
        },
        timeout, 0ms);
    return found;
  }

  // Reads until the link closes or goes; true when it did within `timeout`.
  bool wait_closed(std::chrono::milliseconds timeout) {
    return test_support::eventually(
        [&] {
          // Messages that arrive during the wait are read and dropped, so a test has to read the
          // ones it needs first. The short slices let the outer time-out take effect soon.
          if (!closed_) (void)read(20ms);
          return closed_;
        },
        timeout, 0ms);
  }
  // Whether the link's close frame carried no code (the link's stop), once closed.
  const std::optional<net::CloseFrame>& close_received() const { return close_received_; }

  static Identity daemon_source() { return protocol::protocol_parse_identity("d0000000-0000-4000-8000-00000000000d").value(); }

 private:
  // The offset of 1000000 keeps gesture identities apart from message ids, which come from the
  // same derivation: at sequence 2 the message uses 2 and the gesture 1000002.
  Identity gesture() { return protocol::protocol_derive_message_id(session_id_, daemon_source(), 1000000 + sequence_); }

  net::WebSocketConnection connection_;
  protocol::NegotiatedTransport transport_;
  Identity session_id_;
  std::uint64_t sequence_ = 2;
  // The messages of the link's registration in order of arrival, kept still encoded so that a test
  // can decode them itself.
  std::vector<MessageEnvelope> registration_;
  bool closed_ = false;
  std::optional<net::CloseFrame> close_received_;
};

// The acknowledgement of a registration that names a second plugin (and an instance of it).
inline std::vector<std::uint8_t> with_two_plugins(const std::vector<std::uint8_t>& setup_payload) {
  // Extends the link's own setup instead of inventing one, so the first plugin, session and epoch
  // still match and the added plugin is the only difference.
  const auto setup = protocol::protocol_decode_session_setup(setup_payload).value();
  const auto& table = setup.table();
  const auto second_plugin = protocol::protocol_parse_identity("e0000000-0000-4000-8000-000000000002").value();
  const auto second_instance = protocol::protocol_parse_identity("e0000000-0000-4000-8000-000000000003").value();
  // The handle table and the manifests must grow together, because session_manifest_validate takes
  // both. The new instance gets handle 2 and belongs to the first source.
  auto instances = table.instances();
  instances.push_back({table.sources().front().handle, 2, second_instance});
  auto extended = protocol::session_handle_table_new(table.protocol_version(), table.session_id(), table.epoch(),
                                                     table.sources(), instances, table.parameters())
                      .value();
  auto plugins = setup.plugin_manifest();
  plugins.push_back(protocol::plugin_manifest_entry_new(second_plugin, "Second").value());
  auto instance_entries = setup.instance_manifest();
  instance_entries.push_back(protocol::plugin_instance_manifest_entry_new(
                                 second_instance, setup.source_manifest().front().source_id(), second_plugin, "Second")
                                 .value());
  // The result passes validation, so it reaches the link as a well-formed setup and can only be
  // refused for what it says.
  return protocol::protocol_encode_session_setup(
      protocol::session_manifest_validate(std::move(extended), setup.source_manifest(), plugins, instance_entries)
          .value());
}

class FakeDaemon {
 public:
  // Port 0 lets the system choose a free port, so several fake daemons can run side by side. The
  // real number is read back before the thread starts, and value() throws if the listener cannot
  // be set up.
  explicit FakeDaemon(Script script = {})
      : script_(std::move(script)),
        listener_(net::TcpListener::bind(net::SocketAddress::loopback_v4(0)).value()),
        stop_(net::StopSignal::make().value()) {
    listener_.set_stop_signal(stop_);
    port_ = listener_.local_address().value().port();
    thread_ = std::jthread([this] { accept_loop(); });
  }
  // The loop looks at the stop request between connections, so the join can wait for an opening
  // that is still under way. The thread uses the members, which is why it must end before they go.
  ~FakeDaemon() {
    stop_->request_stop();
    thread_.join();
  }
  FakeDaemon(const FakeDaemon&) = delete;
  FakeDaemon& operator=(const FakeDaemon&) = delete;

  std::uint16_t port() const { return port_; }
  // Gives the endpoint as text and already parsed, the same pair that discovery would deliver, so
  // a test can skip the owner file.
  LinkTarget target() const {
    return {"ws://127.0.0.1:" + std::to_string(port_) + "/", {LoopbackEndpoint::Host::ipv4, port_}};
  }
  // Writes the owner file that names this daemon into `runtime_directory`, as a daemon announces
  // itself, so that whatever discovers the daemon there connects here.
  void announce_in(const std::filesystem::path& runtime_directory) const {
    plugin_bridge::OwnerMetadata owner;
    owner.contract = std::string(plugin_bridge::kOwnerContract);
    owner.version = plugin_bridge::kOwnerVersion;
    owner.endpoint = target().endpoint_text;
    std::ofstream(runtime_directory / "brindlex-daemon-owner.json") << plugin_bridge::owner_metadata_to_json(owner).value();
  }

  // The next connection whose opening ran to the end of its script, within `timeout`.
  std::shared_ptr<FakeSession> next_session(std::chrono::milliseconds timeout = 3000ms) {
    // Sessions come out in the order in which their openings ended, and each is handed out once.
    // After the time-out the result is null, so callers must check it before use.
    std::unique_lock lock(mutex_);
    if (!ready_.wait_for(lock, timeout, [&] { return !sessions_.empty(); })) return nullptr;
    auto session = sessions_.front();
    sessions_.pop_front();
    return session;
  }
  // Whether some opening request named an Origin or a subprotocol, or a path other than "/".
  bool saw_unexpected_request() const { return unexpected_request_.load(); }
  // Counts accepted TCP connections, including those whose WebSocket upgrade then failed, so it
  // can be higher than the number of sessions.
  int connections() const {
    const std::lock_guard lock(mutex_);
    return connections_;
  }

 private:
  void accept_loop() {
    std::uint64_t session_number = 0;
    while (!stop_->stop_requested()) {
      // The short time-out brings the loop back to its stop check, and a time-out is treated like
      // any other failed accept.
      listener_.set_accept_timeout(50ms);
      auto accepted = listener_.accept();
      if (!accepted) continue;
      {
        const std::lock_guard lock(mutex_);
        ++connections_;
      }
      // Runs on the accepting thread and without the lock, so a second link waits until this
      // opening is over while tests can still query the daemon.
      auto session = serve_opening(std::move(accepted->stream), ++session_number);
      if (session) {
        const std::lock_guard lock(mutex_);
        sessions_.push_back(std::move(session));
        ready_.notify_all();
      }
    }
  }

  // Returns null only when the upgrade fails. An opening that breaks off later still gives its
  // session, so a test can look at how the link closed it.
  std::shared_ptr<FakeSession> serve_opening(net::TcpStream stream, std::uint64_t number) {
    stream.set_read_timeout(2000ms);
    stream.set_write_timeout(2000ms);
    // An unexpected request is only noted and still accepted, so the test goes on and can ask for
    // the flag at the end.
    const net::UpgradeHook hook = [this](const net::HttpRequestHead& request, net::HttpResponseHead prepared) {
      if (request.headers.count("Origin") != 0 || request.headers.count("Sec-WebSocket-Protocol") != 0 ||
          request.target != "/") {
        unexpected_request_.store(true);
      }
      // Names a subprotocol whether or not the link asked for one, which lets a test see how the
      // link takes an answer it did not request.
      if (script_.name_a_subprotocol) prepared.headers.add("Sec-WebSocket-Protocol", "brindlex");
      return net::UpgradeAnswer::accept(std::move(prepared));
    };
    auto accepted = net::WebSocketConnection::accept(std::make_unique<net::TcpStream>(std::move(stream)), {}, hook);
    if (!accepted) return nullptr;
    auto connection = std::move(*accepted);
    // The identity is fifteen equal bytes and the connection's number in the last one, so
    // successive sessions differ. The number is cut to eight bits, so identities repeat after 256
    // connections.
    std::vector<std::uint8_t> session_bytes(16, 0x5e);
    session_bytes[15] = static_cast<std::uint8_t>(number);
    const auto session_id = Identity::from_bytes(session_bytes, protocol::IdentityField::session_id).value();
    const auto hello_limits = protocol::check_transport_limits(8192, 8192).value();
    // The offers travel in the provisional transport because nothing is agreed yet. From the
    // accept on, both directions use the negotiated one, here version 1.5, the higher of the two
    // offered.
    const auto provisional = protocol::provisional_transport(hello_limits);
    const auto negotiated = transport_of(5);

    (void)connection.send_binary(script_.hello);
    auto session = std::make_shared<FakeSession>(std::move(connection), provisional, session_id);
    const auto offer = protocol::transport_offer_new({{1, 4}, {1, 5}}, {protocol::WireCodec::Protobuf},
                                                     {protocol::Compression::None}, hello_limits)
                           .value();
    if (script_.offer_first) {
      session->send(MessageType::TransportOffer, protocol::protocol_encode_transport_offer(offer));
    } else {
      session->send(MessageType::TransportAccept, protocol::protocol_encode_transport_accept(negotiated));
    }
    // Without an offer from the link the opening ends here. This is the expected path when the
    // script sent a bad hello or put the accept first.
    auto link_offer = session->read(2000ms);
    if (!link_offer || link_offer->message_type != MessageType::TransportOffer) return session;
    // A session keeps one transport for its whole life, so the change to the negotiated one needs
    // a new object. The connection moves over, and the old session must not be used again.
    auto served = std::make_shared<FakeSession>(std::move(session->connection()), negotiated, session_id);
    // A scripted accept changes only what the message says; the frame itself is still encoded in
    // the negotiated transport.
    served->send(MessageType::TransportAccept,
                 protocol::protocol_encode_transport_accept(script_.accept.value_or(negotiated)));
    // The registration, in as many payloads as it takes, joined as the daemon joins it.
    plugin_bridge::PluginRegistrationJoiner joiner;
    for (bool complete = false; !complete;) {
      auto message = served->read(2000ms);
      if (!message) return served;
      // Starts as a success without a registration, so a message of another type is recorded and
      // the loop reads on.
      plugin_bridge::PluginRegistrationJoiner::Step step = std::optional<plugin_bridge::PluginBridgeRegistration>{};
      if (message->message_type == MessageType::SessionSetup) {
        step = joiner.add_session_setup(protocol::protocol_decode_session_setup(message->payload).value());
      } else if (message->message_type == MessageType::ParameterManifest) {
        step = joiner.add_parameter_manifest(protocol::protocol_decode_parameter_manifest(message->payload).value());
      } else if (message->message_type == MessageType::StateSnapshot) {
        step = joiner.add_state_snapshot(protocol::protocol_decode_state_snapshot(message->payload).value());
      }
      // Stored before the joiner's verdict is checked, so a refused message is also there for the
      // test. It is moved, so the payload has to be decoded before this step.
      served->registration().push_back(std::move(*message));
      if (!step) return served;
      complete = step->has_value();
    }
    // The first message is taken as the session setup to acknowledge. This is a reference into the
    // stored registration, so that list must not change until the answer is sent.
    const auto& setup = served->registration().front().payload;
    switch (script_.acknowledgement) {
      case Acknowledgement::echo: served->send(MessageType::SessionSetup, setup); break;
      // Rebuilds the link's setup with epoch 2 and keeps sources, instances and parameters, so the
      // acknowledgement is valid in itself but need not equal what was sent.
      case Acknowledgement::different: {
        auto changed = protocol::protocol_decode_session_setup(setup).value();
        auto table = protocol::session_handle_table_new(changed.table().protocol_version(),
                                                        changed.table().session_id(), 2, changed.table().sources(),
                                                        changed.table().instances(), changed.table().parameters())
                         .value();
        auto different = protocol::session_manifest_validate(std::move(table), changed.source_manifest(),
                                                             changed.plugin_manifest(), changed.instance_manifest())
                             .value();
        served->send(MessageType::SessionSetup, protocol::protocol_encode_session_setup(different));
        break;
      }
      case Acknowledgement::protocol_error: served->send(MessageType::ProtocolError, {}); break;
      case Acknowledgement::two_plugins: served->send(MessageType::SessionSetup, with_two_plugins(setup)); break;
      case Acknowledgement::close_duplicate:
        (void)served->connection().close(net::CloseFrame{4003, "duplicate_plugin_instance"});
        break;
      case Acknowledgement::close_other: (void)served->connection().close(net::CloseFrame{4003, "other"}); break;
    }
    return served;
  }

  Script script_;
  net::TcpListener listener_;
  std::shared_ptr<net::StopSignal> stop_;
  std::uint16_t port_ = 0;
  // Guards the session queue and the connection count, which the daemon's thread writes and the
  // tests read. It is mutable so that connections() can stay const.
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::shared_ptr<FakeSession>> sessions_;
  int connections_ = 0;
  // Atomic because the upgrade hook sets it without holding the lock.
  std::atomic<bool> unexpected_request_{false};
  // Declared last, so the members that the loop uses are constructed before it and destroyed after
  // it.
  std::jthread thread_;
};

// Records how each attempt of a link ended.
class AttemptLog {
 public:
  // Written to be called from the link's thread while a test waits, so the lists change under the
  // lock and the waiting side is woken afterwards.
  void add(std::string_view fault) {
    const std::lock_guard lock(mutex_);
    faults_.emplace_back(fault);
    times_.push_back(std::chrono::steady_clock::now());
    changed_.notify_all();
  }
  // Waits for the `count`-th attempt to end; its fault text (empty: no fault).
  std::optional<std::string> wait(std::size_t count, std::chrono::milliseconds timeout = 4000ms) {
    // Entries stay in the log, so the same attempt can be asked for again and an earlier one is
    // found at once. Counting starts at 1, and a count of 0 is not allowed because the index below
    // would wrap.
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return faults_.size() >= count; })) return std::nullopt;
    return faults_[count - 1];
  }
  std::size_t size() const {
    const std::lock_guard lock(mutex_);
    return faults_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> faults_;
  std::vector<std::chrono::steady_clock::time_point> times_;
};

}  // namespace brindlex::plugin_core::testing
