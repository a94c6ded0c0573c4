#pragma once
// What a mirror page sends over its WebSocket: one ClientMessage per text message. The plugin only
// reads these; what it sends to the page shares nothing with them.
//
// JSON form: one object holding "type" (a string naming the variant exactly) and exactly the
// variant's members, in any order; also the array form. Inside a message, the nested "event" (an
// Input, input.hpp) and "command" (a RemoteCommand) may also name their variant by its index, as
// every tagged value read from a buffered body may; "type" itself must be a string.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "brindlex/base/error.hpp"
#include "brindlex/json/record.hpp"
#include "brindlex/plugin_host/native_mirror/input.hpp"

namespace brindlex::plugin_host::native_mirror {

// ---- sharing commands: no members, and their objects refuse any key besides "action" ---------------

struct InviteViewerCommand {
  friend bool operator==(const InviteViewerCommand&, const InviteViewerCommand&) = default;
};
struct InviteControllerCommand {
  friend bool operator==(const InviteControllerCommand&, const InviteControllerCommand&) = default;
};
struct InviteAudioViewerCommand {
  friend bool operator==(const InviteAudioViewerCommand&, const InviteAudioViewerCommand&) = default;
};
struct InviteAudioControllerCommand {
  friend bool operator==(const InviteAudioControllerCommand&, const InviteAudioControllerCommand&) = default;
};
struct TakeoverCommand {
  friend bool operator==(const TakeoverCommand&, const TakeoverCommand&) = default;
};
struct AllowControlCommand {
  friend bool operator==(const AllowControlCommand&, const AllowControlCommand&) = default;
};
struct RevokeAllCommand {
  friend bool operator==(const RevokeAllCommand&, const RevokeAllCommand&) = default;
};

// In this order: the index form of "action" counts from invite_viewer 0 to revoke_all 6.
using RemoteCommand = std::variant<InviteViewerCommand, InviteControllerCommand, InviteAudioViewerCommand,
                                   InviteAudioControllerCommand, TakeoverCommand, AllowControlCommand,
                                   RevokeAllCommand>;

// ---- client messages --------------------------------------------------------------------------------

struct AudioMessage {
  bool enabled = false;  // stream the output audio to this client
  friend bool operator==(const AudioMessage&, const AudioMessage&) = default;
};
struct AudioAckMessage {
  std::uint64_t sequence = 0;
  std::uint64_t generation = 0;  // the audio generation the server announced
  friend bool operator==(const AudioAckMessage&, const AudioAckMessage&) = default;
};
// The first message of a connection. The token is not judged here.
struct AuthMessage {
  std::string token;
  friend bool operator==(const AuthMessage&, const AuthMessage&) = default;
};
struct AckMessage {
  std::uint32_t sequence = 0;  // the frame sequence acknowledged
  friend bool operator==(const AckMessage&, const AckMessage&) = default;
};
struct CaptureMessage {
  bool enabled = false;
  friend bool operator==(const CaptureMessage&, const CaptureMessage&) = default;
};
struct FocusMessage {
  bool enabled = false;  // take (true) or give back (false) input control
  friend bool operator==(const FocusMessage&, const FocusMessage&) = default;
};
// The event is read but not judged: one that fails native_input_event_is_valid still makes a
// valid message, and the session decides.
struct InputMessage {
  std::uint32_t revision = 0;  // the geometry generation of the last frame the page drew
  Input event;
  friend bool operator==(const InputMessage&, const InputMessage&) = default;
};
struct HeartbeatMessage {
  friend bool operator==(const HeartbeatMessage&, const HeartbeatMessage&) = default;
};
struct StopHostMessage {
  friend bool operator==(const StopHostMessage&, const StopHostMessage&) = default;
};
struct RemoteMessage {
  RemoteCommand command;
  friend bool operator==(const RemoteMessage&, const RemoteMessage&) = default;
};

using ClientMessage = std::variant<AudioMessage, AudioAckMessage, AuthMessage, AckMessage, CaptureMessage, FocusMessage,
                                   InputMessage, HeartbeatMessage, StopHostMessage, RemoteMessage>;

// A refused message; no text, as the connection reader answers with its own ("Invalid mirror message").
struct ClientMessageRejected {
  friend bool operator==(const ClientMessageRejected&, const ClientMessageRejected&) = default;
};

// The payload of one WebSocket text message: one JSON value, whitespace only around it, at most 127
// levels deep. Any fault anywhere rejects the whole message.
[[nodiscard]] base::Result<ClientMessage, ClientMessageRejected> client_message_from_json(std::string_view text);
// The same decoder under the name the mirror's message codecs give it.
[[nodiscard]] base::Result<ClientMessage, ClientMessageRejected> mirror_client_message_from_json(std::string_view text);

// ---- JSON declarations ------------------------------------------------------------------------------

template <class Command>
auto remote_command_record(std::string_view name) {
  return json::record<Command>(name, json::UnknownKeys::refuse);
}
inline auto json_description(json::TypeTag<InviteViewerCommand> /*tag*/) {
  return remote_command_record<InviteViewerCommand>("InviteViewer");
}
inline auto json_description(json::TypeTag<InviteControllerCommand> /*tag*/) {
  return remote_command_record<InviteControllerCommand>("InviteController");
}
inline auto json_description(json::TypeTag<InviteAudioViewerCommand> /*tag*/) {
  return remote_command_record<InviteAudioViewerCommand>("InviteAudioViewer");
}
inline auto json_description(json::TypeTag<InviteAudioControllerCommand> /*tag*/) {
  return remote_command_record<InviteAudioControllerCommand>("InviteAudioController");
}
inline auto json_description(json::TypeTag<TakeoverCommand> /*tag*/) {
  return remote_command_record<TakeoverCommand>("Takeover");
}
inline auto json_description(json::TypeTag<AllowControlCommand> /*tag*/) {
  return remote_command_record<AllowControlCommand>("AllowControl");
}
inline auto json_description(json::TypeTag<RevokeAllCommand> /*tag*/) {
  return remote_command_record<RevokeAllCommand>("RevokeAll");
}
inline auto json_description(json::TypeTag<RemoteCommand> /*tag*/) {
  return json::tagged<RemoteCommand>(
      "RemoteCommand", "action", json::variant<InviteViewerCommand>("invite_viewer"),
      json::variant<InviteControllerCommand>("invite_controller"),
      json::variant<InviteAudioViewerCommand>("invite_audio_viewer"),
      json::variant<InviteAudioControllerCommand>("invite_audio_controller"),
      json::variant<TakeoverCommand>("takeover"), json::variant<AllowControlCommand>("allow_control"),
      json::variant<RevokeAllCommand>("revoke_all"));
}

inline auto json_description(json::TypeTag<AudioMessage> /*tag*/) {
  return json::record<AudioMessage>("Audio", json::UnknownKeys::refuse, json::field("enabled", &AudioMessage::enabled));
}
inline auto json_description(json::TypeTag<AudioAckMessage> /*tag*/) {
  return json::record<AudioAckMessage>("AudioAck", json::UnknownKeys::refuse,
                                       json::field("sequence", &AudioAckMessage::sequence),
                                       json::field("generation", &AudioAckMessage::generation));
}
inline auto json_description(json::TypeTag<AuthMessage> /*tag*/) {
  return json::record<AuthMessage>("Auth", json::UnknownKeys::refuse, json::field("token", &AuthMessage::token));
}
inline auto json_description(json::TypeTag<AckMessage> /*tag*/) {
  return json::record<AckMessage>("Ack", json::UnknownKeys::refuse, json::field("sequence", &AckMessage::sequence));
}
inline auto json_description(json::TypeTag<CaptureMessage> /*tag*/) {
  return json::record<CaptureMessage>("Capture", json::UnknownKeys::refuse,
                                      json::field("enabled", &CaptureMessage::enabled));
}
inline auto json_description(json::TypeTag<FocusMessage> /*tag*/) {
  return json::record<FocusMessage>("Focus", json::UnknownKeys::refuse, json::field("enabled", &FocusMessage::enabled));
}
inline auto json_description(json::TypeTag<InputMessage> /*tag*/) {
  return json::record<InputMessage>("Input", json::UnknownKeys::refuse,
                                    json::field("revision", &InputMessage::revision),
                                    json::field("event", &InputMessage::event));
}
inline auto json_description(json::TypeTag<HeartbeatMessage> /*tag*/) {
  return json::record<HeartbeatMessage>("Heartbeat", json::UnknownKeys::refuse);
}
inline auto json_description(json::TypeTag<StopHostMessage> /*tag*/) {
  return json::record<StopHostMessage>("StopHost", json::UnknownKeys::refuse);
}
inline auto json_description(json::TypeTag<RemoteMessage> /*tag*/) {
  return json::record<RemoteMessage>("Remote", json::UnknownKeys::refuse,
                                     json::field("command", &RemoteMessage::command));
}
inline auto json_description(json::TypeTag<ClientMessage> /*tag*/) {
  return json::tagged<ClientMessage>(
      "ClientMessage", "type", json::variant<AudioMessage>("audio"), json::variant<AudioAckMessage>("audio_ack"),
      json::variant<AuthMessage>("auth"), json::variant<AckMessage>("ack"), json::variant<CaptureMessage>("capture"),
      json::variant<FocusMessage>("focus"), json::variant<InputMessage>("input"),
      json::variant<HeartbeatMessage>("heartbeat"), json::variant<StopHostMessage>("stop_host"),
      json::variant<RemoteMessage>("remote"));
}

}  // namespace brindlex::plugin_host::native_mirror
