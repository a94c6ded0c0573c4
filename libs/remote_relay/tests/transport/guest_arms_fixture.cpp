// The scripted sides' and the fixture's code, compiled once for the dispatcher arm and push tests.
#include "guest_arms_fixture.hpp"

namespace brindlex::remote_relay::guest_arms {

// The destructors are defined here, out of line, while the classes' other virtual functions are
// inline in the header.
ScriptedMedia::~ScriptedMedia() = default;
ScriptedSide::~ScriptedSide() = default;

// The word comes from the "type" of the reply's own JSON, so Denied gives "denied". A reply that
// can't be written as JSON gives "binary".
std::string kind_of(const GuestReply& reply) {
  // Taken before the general path, which would keep the type and lose the reason.
  if (const auto* unavailable = std::get_if<guest_reply::InputUnavailable>(&reply)) {
    return "input_unavailable " + unavailable->reason;
  }
  std::string text;
  if (!guest_reply_encode(reply, text)) return "binary";
  auto parsed = json::parse_value(text);
  return parsed ? NodeRelay::text_of(*parsed, "type") : "unreadable";
}

// A grant "x" is passed on as the two arguments "--grant" and "x=1", after the caller's options.
// The function returns void because a failing ASSERT_ macro returns from the function it stands
// in.
void GuestArms::open(const std::vector<std::string>& grants, std::vector<std::string> options) {
  for (const auto& grant : grants) options.insert(options.end(), {"--grant", grant + "=1"});
  relay_.emplace(true, options);
  ASSERT_TRUE(relay_->started());
  auto connection =
      connect_relay(relay_->url("/sessions/" + kRelaySession.to_string() + "/publisher"), "relay-secret", kIdentity,
                    clock_);
  ASSERT_TRUE(connection) << connection.error().text();
  auto made = relay_publisher_new(std::move(*connection));
  ASSERT_TRUE(made);
  publisher_.emplace(std::move(*made));
  side_.media = &media_;
  // Both greeting messages are taken off here; a pong left behind would end the first received()
  // too early.
  ASSERT_FALSE(relay_->next_of("text", 0).is_null());  // the token
  ASSERT_FALSE(relay_->next_of("text", 0).is_null());  // the pong of the greeting
}

// The member gets the number 5000 + number, so peer 1 belongs to member 5001 and two peers don't
// share a member. The reference points into the publisher's peers.
RelayPeer& GuestArms::service(std::uint32_t number, std::uint16_t permissions, bool control,
                              std::uint64_t lifetime_ms) {
  const ServiceGrant grant{kRelaySession, numbered(5000 + number), kIdentity.source, kIdentity.instance,
                           kIdentity.runtime, permissions, lifetime_ms};
  EXPECT_TRUE(relay_service_join(*publisher_, numbered(number), grant, control)) << number;
  return publisher_->peers.at(numbered(number));
}

// Goes the way of a real guest: the session's owner issues an invitation on the publisher's
// session time, and its token is handed to the dispatcher in a Join.
RelayPeer& GuestArms::guest(std::uint32_t number) {
  auto& connection = publisher_->connection;
  auto issued = sa::session_create_invitation(connection.session, connection.owner_secret,
                                              sa::InvitationRole::controller, true, sa::Duration::from_seconds(300),
                                              sa::Duration::from_seconds(1800), publisher_session_now(*publisher_));
  EXPECT_TRUE(issued);
  EXPECT_EQ(ask(number, guest_request::Join{connection.session.id(), issued->token}), "joined");
  return publisher_->peers.at(numbered(number));
}

// An error of the dispatcher becomes the reply a guest would get for it, so refusals and answers
// are compared alike.
std::string GuestArms::ask(std::uint32_t peer, const GuestRequest& request) {
  auto served = dispatch_guest_request(*publisher_, numbered(peer), request, side_);
  return kind_of(served ? *served : guest_error_reply(served.error()));
}

GuestReply GuestArms::reply(std::uint32_t peer, const GuestRequest& request) {
  auto served = dispatch_guest_request(*publisher_, numbered(peer), request, side_);
  return served ? std::move(*served) : guest_error_reply(served.error());
}

// The marker goes out last on the same socket, so what the publisher sent earlier arrives before
// it. relay_socket_send returns something that tests true on failure, hence EXPECT_FALSE.
std::vector<std::string> RelayPushes::received() {
  auto marker = encode_relay_text(from_publisher::Pong{});
  EXPECT_FALSE(relay_socket_send(publisher_->connection.socket, *marker));
  std::vector<std::string> seen;
  for (;;) {
    const auto event = relay_->next(10s);
    if (event.is_null()) {
      ADD_FAILURE() << "no marker";
      return seen;
    }
    const auto kind = NodeRelay::text_of(event, "event");
    // Starts as an error because a Result needs one state or the other; both branches that go on
    // replace it.
    base::Result<FromPublisher, RelayError> message = std::unexpected(RelayError{});
    if (kind == "text") {
      message = publisher_message_decode(MessageKind::text, NodeRelay::text_of(event, "text"));
    } else if (kind == "binary") {
      const auto bytes = base::hex_decode(NodeRelay::text_of(event, "hex")).value_or(std::vector<std::uint8_t>{});
      message = publisher_message_decode(MessageKind::binary, std::string(bytes.begin(), bytes.end()));
    } else {
      // Events other than messages carry nothing to decode.
      continue;
    }
    if (!message) {
      ADD_FAILURE() << "an unreadable message";
      continue;
    }
    // The first pong ends the call, whoever caused it, so a pong sent ahead of the marker would
    // leave later messages for the next call.
    if (std::holds_alternative<from_publisher::Pong>(*message)) return seen;
    if (const auto* drop = std::get_if<from_publisher::DropPeer>(&*message)) {
      seen.push_back("drop " + name_of(drop->peer));
      continue;
    }
    const auto& reply = std::get<from_publisher::Reply>(*message);
    // Keeps the whole reply for tests that need more than its name; drops go into seen only.
    replies.push_back(reply.reply);
    seen.push_back(name_of(reply.peer) + " " + reply_name(reply.reply));
  }
}

}  // namespace brindlex::remote_relay::guest_arms
