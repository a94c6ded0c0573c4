/*
 * Runs one client's session at a time on the connection thread and passes its work to the owner
 * through a slot that holds a single request. A session goes from handshake to token to a loop in
 * which a message is decoded, placed in the slot by forward, picked up by the owner with
 * take_request and answered through the reply slot. Malformed messages end the session, while
 * owner failures are sent back and leave it open. The slot is shared between the two threads under
 * its lock. Starting publishes the discovery file before accepting begins; stopping joins the
 * threads before the slot is closed.
 */
#include "brindlex/plugin_host/voice/voice_instrument_server.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <span>
#include <string_view>

#include "brindlex/base/byte_order.hpp"
#include "brindlex/base/digest.hpp"
#include "brindlex/base/hex.hpp"
#include "brindlex/net/loopback_server.hpp"
#include "brindlex/net/websocket.hpp"
#include "brindlex/platform/path_text.hpp"
#include "brindlex/platform/private_files.hpp"
#include "brindlex/platform/process.hpp"

namespace brindlex::plugin_host::voice {

namespace {

// Bytes allowed in a text message once the client is authenticated; takes come as binary and are
// bounded by kVoiceMessageLimit.
constexpr std::size_t kRequestLimit = 256;
// Four bytes of tag and four of sample rate.
constexpr std::uint32_t kEnvelopeHead = 8;
// Also sets how often an idle session wakes to look at its deadlines, about ten times a second.
constexpr std::chrono::milliseconds kReadTimeout{100};
constexpr std::chrono::milliseconds kWriteTimeout{500};
constexpr std::chrono::seconds kAuthenticationWindow{2};
// Longer than kVoiceRequestDeadline, so an answer given right at the 750 ms deadline still has 250
// ms to arrive.
constexpr std::chrono::seconds kReplyWait{1};

// Why a connection ended. Nobody hears it (the client only sees the end); kept for reading code.
struct Ended {
  const char* reason;
};

// Only the pointer is copied out of the refusal, so a reason must outlive it; the readers below
// use string literals.
std::variant<VoiceOperation, Ended> as_operation(base::Result<VoiceOperation, VoiceMessageRefusal> read) {
  if (!read) return Ended{read.error().reason};
  return std::move(*read);
}

// Offers one operation to the owner and waits for its answer.
VoiceReply forward(VoiceOwnerChannel& owner, VoiceOperation operation, const base::MonotonicClock& clock) {
  auto [reply, receiver] = base::make_reply_slot<VoiceReply>();
  {
    // The lock covers only the hand-over. Held during the wait below, it would block take_request,
    // and the owner could never pick the request up.
    const std::scoped_lock hold(owner.lock);
    // A full slot and a stopped server give the same answer, and the operation is dropped rather
    // than queued.
    if (owner.pending || owner.owner_gone) {
      return std::unexpected(std::string("Voice owner busy"));
    }
    owner.pending.emplace(VoiceOwnerRequest{std::move(operation), std::move(reply), clock.now() + kVoiceRequestDeadline});
  }
  std::optional<VoiceReply> answer = receiver.wait_for(kReplyWait);
  // No answer within kReplyWait ends here, and the client gets an error text instead of a closed
  // connection.
  if (!answer) {
    return std::unexpected(std::string("Voice owner unavailable"));
  }
  return std::move(*answer);
}

// A failed request reads, for example, {"error":"Voice owner busy","ok":false}.
std::string answer_text(const VoiceReply& reply) {
  json::Value answer = json::Value::object();
  if (reply) {
    answer.set("ok", true);
    answer.set("value", *reply);
  } else {
    answer.set("error", reply.error());
    answer.set("ok", false);
  }
  return json::value_to_json(answer);  // keys ascending: error, ok, value
}

// One answer serves both an unknown path and a request that names an origin, so the client cannot
// tell which rule turned it away.
net::HttpResponse refusal() {
  net::HttpResponse response;
  response.head.status = 403;
  response.head.reason = "Forbidden";
  response.body = "Local instrument clients only";
  response.head.headers.add("Content-Type", "text/plain; charset=utf-8");
  response.head.headers.add("Content-Length", std::to_string(response.body.size()));
  return response;
}

Ended serve_connection(net::LoopbackConnection& client, const std::string& token, VoiceOwnerChannel& owner,
                       const base::MonotonicClock& clock) {
  net::CodecSettings codec;
  // Frame and message get the same limit, so the largest take, 8 + 384,000 * 4 = 1,536,008 bytes,
  // may come in a single frame.
  codec.max_frame_bytes = kVoiceMessageLimit;
  codec.max_message_bytes = kVoiceMessageLimit;
  // The answer to the handshake is bounded too, so a silent client cannot hold the service.
  client.stream().set_deadline_after(kAuthenticationWindow);
  auto upgraded = client.upgrade(codec);
  if (!upgraded) {
    return Ended{"Voice handshake rejected"};
  }
  net::WebSocketConnection& connection = *upgraded;
  // The handshake deadline is lifted, since it would otherwise cut the session off two seconds in.
  // The token gets its own window, counted from here on the owner's clock.
  connection.socket().set_deadline(std::nullopt);
  const base::MonotonicInstant authentication_deadline = clock.now() + kAuthenticationWindow;
  bool authenticated = false;
  base::MonotonicInstant last_message = clock.now();
  while (!client.stop()->stop_requested()) {
    auto event = connection.read();
    if (!event) {
      // A read timeout is the normal idle case, not a failure. Both time limits are tested only
      // here, so they take effect up to one read timeout late.
      if (event.error().is_timeout()) {
        if (!authenticated && clock.now() >= authentication_deadline) {
          return Ended{"Voice authentication expired"};
        }
        // Clients are served one at a time: a silent one must not keep the others out for good.
        if (authenticated && clock.now() - last_message >= kVoiceIdleLimit) {
          return Ended{"Voice connection idle"};
        }
        continue;
      }
      return Ended{"read"};
    }
    // Pings and pongs count as activity too, so a client can stay connected without sending
    // requests.
    last_message = clock.now();
    // The first event decides: anything but a text with the right token, even a ping, ends the
    // session without a reply.
    if (!authenticated) {
      if (event->kind != net::WebSocketEvent::Kind::text) {
        return Ended{"Voice authentication required"};
      }
      const auto offered = voice_auth_from_json(event->text());
      if (!offered) {
        return Ended{"Voice authentication required"};
      }
      // In constant time, so the answer's timing tells nothing of how much of a guess was right.
      if (!base::constant_time_equal(offered->token, token)) {
        return Ended{"Voice authentication rejected"};
      }
      if (!connection.send_text(R"({"ok":true,"version":1})")) {
        return Ended{"write"};
      }
      authenticated = true;
      continue;
    }
    // This value stands if the event is of a kind the switch does not handle, and then ends the
    // session.
    std::variant<VoiceOperation, Ended> operation = Ended{"Invalid voice message"};
    switch (event->kind) {
      case net::WebSocketEvent::Kind::ping:
      case net::WebSocketEvent::Kind::pong:
        continue;
      case net::WebSocketEvent::Kind::close:
        return Ended{"closed"};
      case net::WebSocketEvent::Kind::text:
        // Checked before decoding, so an oversized text never reaches the JSON reader.
        if (event->payload.size() > kRequestLimit) {
          return Ended{"Invalid voice message"};
        }
        operation = as_operation(voice_request_read(event->text()));
        break;
      case net::WebSocketEvent::Kind::binary:
        operation = as_operation(voice_take_read(event->payload.view()));
        break;
    }
    if (auto* ended = std::get_if<Ended>(&operation)) {
      return *ended;
    }
    // Blocks this thread until the owner answers or the wait runs out, so a client's requests are
    // handled strictly in order.
    const VoiceReply reply = forward(owner, std::move(std::get<VoiceOperation>(operation)), clock);
    if (!connection.send_text(answer_text(reply))) {
      return Ended{"write"};
    }
  }
  return Ended{"stopped"};
}

}  // namespace

base::Result<VoiceOperation, VoiceMessageRefusal> voice_request_read(std::string_view text) {
  auto request = voice_request_from_json(text);
  if (!request) return std::unexpected(VoiceMessageRefusal{"Invalid voice operation"});
  if (const auto* note = std::get_if<VoiceNoteRequest>(&*request)) {
    // The decoded members are bytes, so 128 to 255 get this far: a note of 200 decodes but is
    // refused here.
    if (note->note >= 128 || note->velocity >= 128) return std::unexpected(VoiceMessageRefusal{"Invalid voice note"});
    return VoiceNoteOperation{note->note, note->velocity};
  }
  if (std::holds_alternative<VoiceReleaseRequest>(*request)) return VoiceReleaseOperation{};
  return VoiceStatusOperation{};
}

base::Result<VoiceOperation, VoiceMessageRefusal> voice_take_read(std::span<const std::uint8_t> message) {
  const std::size_t length = message.size();
  // The length test must come first: it keeps the subtraction from wrapping and memcmp from
  // reading past a short message. As the head is 8 bytes, a length divisible by 4 means whole
  // samples.
  if (length < kEnvelopeHead || length - kEnvelopeHead > kVoiceMessageLimit - kEnvelopeHead ||
      std::memcmp(message.data(), "QXV1", 4) != 0 || length % 4 != 0) {
    return std::unexpected(VoiceMessageRefusal{"Invalid voice PCM envelope"});
  }
  const std::uint32_t rate = base::read_le<std::uint32_t>(message, 4);
  const std::size_t count = (length - kEnvelopeHead) / 4;
  // At 48 kHz this allows 7,200 to 384,000 samples, at 8 kHz 1,200 to 64,000. A head without
  // samples fails the lower bound.
  if (rate < 8000 || rate > 48000 || count > std::size_t{8} * rate || count < std::size_t{rate} * 15 / 100) {
    return std::unexpected(VoiceMessageRefusal{"Voice take must be 0.15–8 seconds at 8–48 kHz"});
  }
  VoiceTakeOperation take{std::vector<float>(count), rate};
  for (std::size_t i = 0; i < count; ++i) {
    const float sample = std::bit_cast<float>(base::read_le<std::uint32_t>(message, kEnvelopeHead + 4 * i));
    // NaN compares false with everything, so the magnitude test alone would let it through.
    if (!std::isfinite(sample) || std::fabs(sample) > 1.0F) {
      return std::unexpected(VoiceMessageRefusal{"Invalid voice samples"});
    }
    take.samples[i] = sample;
  }
  return take;
}

// The order matters. Once the threads are joined nobody can fill the slot again, so the request
// dropped under the lock is the last one, and its reply sender goes with it. Clearing requests_ at
// the end makes take_request return none.
void voice_instrument_server_stop(VoiceInstrumentServer& server) {
  if (!server.server_ || !server.requests_) {
    return;  // moved from, or stopped before
  }
  server.server_->stop();  // joins
  server.server_.reset();
  (void)platform::remove_file_if_present(server.discovery_);
  {
    const std::scoped_lock hold(server.requests_->lock);
    server.requests_->owner_gone = true;
    server.requests_->pending.reset();
  }
  server.requests_.reset();
}

VoiceInstrumentServer::VoiceInstrumentServer() = default;
// Moving leaves both pointers of the source null, so its destructor stops nothing and the
// discovery file stays.
VoiceInstrumentServer::VoiceInstrumentServer(VoiceInstrumentServer&&) noexcept = default;
VoiceInstrumentServer& VoiceInstrumentServer::operator=(VoiceInstrumentServer&&) noexcept = default;
VoiceInstrumentServer::~VoiceInstrumentServer() { voice_instrument_server_stop(*this); }

// Emptying the slot and taking the request are one step under the lock, after which forward may
// place the next. The lock does not guard requests_ itself, so callers must not run this at the
// same time as a stop.
std::optional<VoiceOwnerRequest> VoiceInstrumentServer::take_request() {
  if (!requests_) {
    return std::nullopt;
  }
  const std::scoped_lock hold(requests_->lock);
  return std::exchange(requests_->pending, std::nullopt);
}

// Both release_held_keys and clock must be non-null, as the connection code dereferences them
// unchecked. The listener is bound before the file is written, because the file has to name the
// port the system picked.
base::Result<VoiceInstrumentServer, VoiceServerError> voice_instrument_server_start(
    const std::filesystem::path& runtime_directory, const base::Uuid& source_id, const base::Uuid& instance_id,
    std::uint32_t owner_pid, std::shared_ptr<std::atomic<bool>> release_held_keys,
    std::shared_ptr<const base::MonotonicClock> clock) {
  auto refuse = [](std::string text) { return std::unexpected(VoiceServerError{std::move(text)}); };
  const std::filesystem::path folder = runtime_directory / kVoiceInstrumentFolder;
  if (auto made = platform::ensure_private_folder(folder); !made) {
    return refuse(made.error().text());
  }
  auto listener = net::TcpListener::bind(net::SocketAddress::loopback_v4(0));
  if (!listener) {
    return refuse(listener.error().text());
  }
  auto local = listener->local_address();
  if (!local) {
    return refuse(local.error().text());
  }
  auto first = base::Uuid::random_v4();
  auto second = base::Uuid::random_v4();
  auto name = base::Uuid::random_v4();
  if (!first || !second || !name) {
    return refuse(!first ? first.error().text() : !second ? second.error().text() : name.error().text());
  }
  // Two 16-byte UUIDs in hex make a token of 64 characters.
  std::string token = base::hex_encode(first->bytes()) + base::hex_encode(second->bytes());
  json::Value discovery = json::Value::object();
  discovery.set("endpoint", "ws://" + local->to_string() + kVoicePath);
  discovery.set("instance", instance_id.to_string());
  discovery.set("owner_pid", owner_pid);
  discovery.set("source", source_id.to_string());
  discovery.set("token", token);
  discovery.set("version", 1);
  discovery.set("worker_pid", platform::current_process_id());
  // The random part gives each start its own file name, even for the same instance.
  const std::filesystem::path file = folder / (base::hex_encode(instance_id.bytes()) + "-" + base::hex_encode(name->bytes()) + ".json");
  // Owner-only, created new: a planted file or link there is refused, never written through.
  if (auto written = platform::create_private_file(file, json::value_to_json(discovery, json::kPluginRules,
                                                                             json::KeyOrder::as_stored));
      !written) {
    return refuse(written.error().text());
  }

  VoiceInstrumentServer server;
  server.requests_ = std::make_shared<VoiceOwnerChannel>();
  server.discovery_ = file;
  net::LoopbackServerOptions options;
  options.accept_thread_name = "voice-instrument";
  options.worker_name = [](std::uint64_t) { return std::string("voice-client"); };
  // One client at a time; the next waits on the listener until this one ends.
  options.max_workers = 1;
  options.at_ceiling = net::AtCeiling::wait;
  options.head_time = kAuthenticationWindow;
  options.read_timeout = kReadTimeout;
  options.write_timeout = kWriteTimeout;
  options.no_delay = false;
  const std::string refused = net::serialize(refusal());
  options.refusals.no_route = refused;
  options.refusals.origin = refused;
  net::LoopbackRoute route;
  route.path = kVoicePath;
  // Only a local program may drive the instrument: a page always names its origin.
  route.admission.origin = net::OriginRule::absent;
  // The handler owns shared copies and never refers to the local server object, which is moved out
  // on return. The release flag is copied here because the event callback below takes the
  // original.
  route.handler = [token = std::move(token), owner = server.requests_, release = release_held_keys,
                   clock = std::move(clock)](net::LoopbackConnection& connection) {
    (void)serve_connection(connection, token, *owner, *clock);
    // Notes that client held must not ring on.
    release->store(true, std::memory_order_release);
  };
  // A connection the server ends before its handshake ends as every other one does: held notes go.
  options.on_event = [release = std::move(release_held_keys)](const net::LoopbackEvent& event) {
    using Kind = net::LoopbackEvent::Kind;
    // Only connections that never reach the handler are covered here; the handler raises the flag
    // for the others.
    if (event.kind == Kind::refused || event.kind == Kind::head_dropped) release->store(true, std::memory_order_release);
  };
  auto started = net::LoopbackServer::start_on(std::move(*listener), std::move(options), {std::move(route)});
  // The file is removed by hand because server_ is still null, which makes the destructor's stop
  // return early.
  if (!started) {
    (void)platform::remove_file_if_present(file);
    return refuse(started.error().text());
  }
  server.server_ = std::move(*started);
  return server;
}

}  // namespace brindlex::plugin_host::voice
