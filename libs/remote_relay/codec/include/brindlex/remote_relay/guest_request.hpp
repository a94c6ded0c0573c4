/*
 * Turns the JSON text of one guest request into a typed value that the publisher can dispatch on.
 * Each kind of request is a plain struct, GuestRequest holds exactly one of them, and the
 * json_description overloads tell the codec how to read each struct and how the "type" tag picks
 * among them. Text enters through guest_request_decode, which gives a GuestRequest or a
 * DecodeError; guest_busy_reply then needs only that value. Nothing here keeps state. A new
 * request needs its struct, a place in the variant, a description, a tag at the same place in the
 * tagged list, and a codec line at the end.
 */
#pragma once
// One request that an invited guest sends to the published plugin, carried by the relay inside a
// "request" message. Only read, and only as a value nested in that message (so the tag may be an
// index); every range test comes after reading, in the relay publisher.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "brindlex/base/error.hpp"
#include "brindlex/base/uuid.hpp"
#include "brindlex/json/codec.hpp"
#include "brindlex/remote_relay/guest_reply.hpp"
#include "brindlex/remote_relay/midi_bank.hpp"
#include "brindlex/remote_relay/midi_playback.hpp"
#include "brindlex/remote_relay/native_event.hpp"

namespace brindlex::remote_relay {

namespace guest_request {

// Has the same outline as MidiBank, but the two command members are of different types, so the tag
// alone decides how "command" is read.
struct MidiPattern {
  base::Uuid runtime;
  MidiCommand command;
  friend bool operator==(const MidiPattern&, const MidiPattern&) = default;
};
struct MidiBank {
  base::Uuid runtime;
  MidiBankCommand command;
  friend bool operator==(const MidiBank&, const MidiBank&) = default;
};
// Equality compares parameters element by element, so the same ids in another order, or with one
// repeated, make a different request. The type itself sets no limit on the list: an empty one and
// one with duplicates can both be held.
struct SubscribeValues {
  base::Uuid revision;
  std::vector<base::Uuid> parameters;
  friend bool operator==(const SubscribeValues&, const SubscribeValues&) = default;
};
// Carries neither a revision nor ids, so it cannot name a part of what SubscribeValues listed.
struct UnsubscribeValues {
  friend bool operator==(const UnsubscribeValues&, const UnsubscribeValues&) = default;
};
// Differs from SourceValues in that the revision may be absent. Two requests without a revision
// compare equal, and one without never equals one with, whatever the id.
struct SourceCatalogue {
  std::optional<base::Uuid> revision;  // none asks for the current catalogue without comparison
  std::uint32_t cursor = 0;
  friend bool operator==(const SourceCatalogue&, const SourceCatalogue&) = default;
};
struct SourceValues {
  base::Uuid revision;
  std::uint32_t cursor = 0;
  friend bool operator==(const SourceValues&, const SourceValues&) = default;
};
// SetParameter with a revision in front; the other four members are the same in type and order.
// Keep the two in step when either changes. The initialisers give a value built in code a defined
// start; they are not fallbacks for reading, since the description marks no field as defaulted.
struct SetSourceParameter {
  base::Uuid revision;
  std::uint64_t sequence = 0;
  base::Uuid runtime;
  base::Uuid parameter;
  double value = 0.0;
  friend bool operator==(const SetSourceParameter&, const SetSourceParameter&) = default;
};
// Unlike Resume, this names no session: the token is all the request holds. It is kept out of
// errors in the same way as the tokens of Join and Resume.
struct ServiceResume {
  std::string token;
  friend bool operator==(const ServiceResume&, const ServiceResume&) = default;
};
// Not the ParameterState that the control channel's messages carry in Start and ValueBatch. Inside
// this namespace the bare name means this empty request, so code here that wants the other must
// qualify it.
struct ParameterState {
  friend bool operator==(const ParameterState&, const ParameterState&) = default;
};
// Equality follows the rules for double: 0.0 equals -0.0, and a NaN stored by code would make the
// request unequal even to its own copy.
struct SetParameter {
  std::uint64_t sequence = 0;
  base::Uuid runtime;
  base::Uuid parameter;
  double value = 0.0;
  friend bool operator==(const SetParameter&, const SetParameter&) = default;
};
struct Join {
  base::Uuid session;
  std::string token;  // an invitation token: never quoted in an error
  friend bool operator==(const Join&, const Join&) = default;
};
struct Resume {
  base::Uuid session;
  std::string token;  // a resume token: never quoted in an error
  friend bool operator==(const Resume&, const Resume&) = default;
};
// Having no members, any two of these compare equal. What sets this apart from Release, View and
// the other empty requests is the alternative that the variant holds.
struct Acquire {
  friend bool operator==(const Acquire&, const Acquire&) = default;
};
struct Release {
  friend bool operator==(const Release&, const Release&) = default;
};
struct Input {
  std::uint64_t sequence = 0;
  double x = 0.0;
  double y = 0.0;
  friend bool operator==(const Input&, const Input&) = default;
};
struct View {
  friend bool operator==(const View&, const View&) = default;
};
struct Listen {
  friend bool operator==(const Listen&, const Listen&) = default;
};
struct SubscribeAudio {
  friend bool operator==(const SubscribeAudio&, const SubscribeAudio&) = default;
};
// Identical in shape to SubscribeOpusWindow, yet it must stay a separate type: the variant and the
// tagged list tell the two apart by type, as 18 and 19.
struct SubscribeAudioWindow {
  base::Uuid stream;
  friend bool operator==(const SubscribeAudioWindow&, const SubscribeAudioWindow&) = default;
};
struct SubscribeOpusWindow {
  base::Uuid stream;
  friend bool operator==(const SubscribeOpusWindow&, const SubscribeOpusWindow&) = default;
};
// Names no stream, though two of the three audio subscriptions do, so the request alone cannot say
// which subscription is meant.
struct UnsubscribeAudio {
  friend bool operator==(const UnsubscribeAudio&, const UnsubscribeAudio&) = default;
};
struct AudioAck {
  std::uint64_t sequence = 0;
  friend bool operator==(const AudioAck&, const AudioAck&) = default;
};
// Holds a stream and an epoch beside the sequence, where AudioAck has the sequence alone. The
// epoch is 32 bits and the sequence 64; code that copies them must not narrow the second to the
// width of the first.
struct AudioWindowAck {
  base::Uuid stream;
  std::uint32_t epoch = 0;
  std::uint64_t sequence = 0;
  bool reset = false;
  friend bool operator==(const AudioWindowAck&, const AudioWindowAck&) = default;
};
struct Heartbeat {
  friend bool operator==(const Heartbeat&, const Heartbeat&) = default;
};
struct Describe {
  friend bool operator==(const Describe&, const Describe&) = default;
};
// The type bounds max_width only to 0 to 4294967295. Zero and very large widths can therefore be
// held here, and code that sizes anything from this member depends on the later range test.
struct EditorFrame {
  std::uint32_t after = 0;
  std::uint32_t max_width = 0;
  friend bool operator==(const EditorFrame&, const EditorFrame&) = default;
};
struct Subscribe {
  std::uint32_t max_width = 0;
  friend bool operator==(const Subscribe&, const Subscribe&) = default;
};
// One request serves both directions through its flag, where Acquire and Release are a pair. The
// false here is only the C++ initialiser; a sender has to state the flag.
struct PauseEditor {
  bool paused = false;
  friend bool operator==(const PauseEditor&, const PauseEditor&) = default;
};
struct FrameAck {
  std::uint32_t sequence = 0;  // an editor frame's number: 32 bits, where every other sequence has 64
  std::uint32_t geometry = 0;
  std::uint32_t max_width = 0;
  friend bool operator==(const FrameAck&, const FrameAck&) = default;
};
// Two different counters meet here. sequence is 64 bits, like those of the other inputs, while
// frame has the 32-bit width of FrameAck::sequence, the editor frame's number. Exchanging them
// would compile and could silently cut off the upper half of the sequence.
struct NativeInput {
  std::uint64_t sequence = 0;
  std::uint32_t geometry = 0;
  std::uint32_t frame = 0;
  NativeEvent event;
  friend bool operator==(const NativeInput&, const NativeInput&) = default;
};

}  // namespace guest_request

// Tagged by "type"; the alternatives stand in the order that a numeric tag counts (0 to 29).
using GuestRequest =
    std::variant<guest_request::MidiPattern, guest_request::MidiBank, guest_request::SubscribeValues,
                 guest_request::UnsubscribeValues, guest_request::SourceCatalogue, guest_request::SourceValues,
                 guest_request::SetSourceParameter, guest_request::ServiceResume, guest_request::ParameterState,
                 guest_request::SetParameter, guest_request::Join, guest_request::Resume, guest_request::Acquire,
                 guest_request::Release, guest_request::Input, guest_request::View, guest_request::Listen,
                 guest_request::SubscribeAudio, guest_request::SubscribeAudioWindow,
                 guest_request::SubscribeOpusWindow, guest_request::UnsubscribeAudio, guest_request::AudioAck,
                 guest_request::AudioWindowAck, guest_request::Heartbeat, guest_request::Describe,
                 guest_request::EditorFrame, guest_request::Subscribe, guest_request::PauseEditor,
                 guest_request::FrameAck, guest_request::NativeInput>;

// Reads the request as the value of a relay "request" message's `request` member.
base::Result<GuestRequest, json::DecodeError> guest_request_decode(std::string_view text);

// The reply given in place of serving a request while the publisher is pressed, decided from the
// request alone; none where the request must be served or dropped instead.
std::optional<GuestReply> guest_busy_reply(const GuestRequest& request);

// ---- JSON form: every variant refuses unknown members; ten have no fields and admit none ----------

namespace guest_request {

// Defines one overload per empty struct; #Type turns the argument into the record's name, so View
// yields the name "View". The macro has to be used inside this namespace, with the bare type name,
// for the overload to be found through the struct's own namespace. With no fields listed and
// unknown keys refused, a member beside the tag makes the reading fail. The expansion is a whole
// function definition, so its uses take no semicolon.
#define BRINDLEX_EMPTY_REQUEST(Type) \
  inline auto json_description(json::TypeTag<Type>) { return json::record<Type>(#Type, json::UnknownKeys::refuse); }
BRINDLEX_EMPTY_REQUEST(UnsubscribeValues)
BRINDLEX_EMPTY_REQUEST(ParameterState)
BRINDLEX_EMPTY_REQUEST(Acquire)
BRINDLEX_EMPTY_REQUEST(Release)
BRINDLEX_EMPTY_REQUEST(View)
BRINDLEX_EMPTY_REQUEST(Listen)
BRINDLEX_EMPTY_REQUEST(SubscribeAudio)
BRINDLEX_EMPTY_REQUEST(UnsubscribeAudio)
BRINDLEX_EMPTY_REQUEST(Heartbeat)
BRINDLEX_EMPTY_REQUEST(Describe)
#undef BRINDLEX_EMPTY_REQUEST

inline auto json_description(json::TypeTag<MidiPattern>) {
  using json::field;
  // The quoted names are what the sender writes, and the member pointers say where each value
  // goes, so a C++ member can be renamed without changing the format. The order of the fields does
  // matter: a record may also come as an array, whose elements are matched by position. The same
  // holds for every description below.
  return json::record<MidiPattern>("MidiPattern", json::UnknownKeys::refuse, field("runtime", &MidiPattern::runtime),
                                   field("command", &MidiPattern::command));
}
inline auto json_description(json::TypeTag<MidiBank>) {
  using json::field;
  return json::record<MidiBank>("MidiBank", json::UnknownKeys::refuse, field("runtime", &MidiBank::runtime),
                                field("command", &MidiBank::command));
}
inline auto json_description(json::TypeTag<SubscribeValues>) {
  using json::field;
  // The list is read as it stands. Neither its length nor a repeated id is tested by this
  // description.
  return json::record<SubscribeValues>("SubscribeValues", json::UnknownKeys::refuse,
                                       field("revision", &SubscribeValues::revision),
                                       field("parameters", &SubscribeValues::parameters));
}
inline auto json_description(json::TypeTag<SourceCatalogue>) {
  using json::field;
  // `revision` has no default: in the array form its element must stand, null for none.
  return json::record<SourceCatalogue>("SourceCatalogue", json::UnknownKeys::refuse,
                                       field("revision", &SourceCatalogue::revision),
                                       field("cursor", &SourceCatalogue::cursor));
}
inline auto json_description(json::TypeTag<SourceValues>) {
  using json::field;
  // Here the revision is a plain Uuid, so null cannot stand for it as it can in SourceCatalogue.
  return json::record<SourceValues>("SourceValues", json::UnknownKeys::refuse, field("revision", &SourceValues::revision),
                                    field("cursor", &SourceValues::cursor));
}
inline auto json_description(json::TypeTag<SetSourceParameter>) {
  using json::field;
  // In the array form the elements are revision, sequence, runtime, parameter, value. The sequence
  // is thus second here but first in SetParameter, and an array written for one does not fit the
  // other.
  return json::record<SetSourceParameter>(
      "SetSourceParameter", json::UnknownKeys::refuse, field("revision", &SetSourceParameter::revision),
      field("sequence", &SetSourceParameter::sequence), field("runtime", &SetSourceParameter::runtime),
      field("parameter", &SetSourceParameter::parameter), field("value", &SetSourceParameter::value));
}
inline auto json_description(json::TypeTag<ServiceResume>) {
  // without_echo() keeps the token's text out of a decoding error. A field that holds a secret
  // needs this mark of its own, as it is set per field and not for the record.
  return json::record<ServiceResume>("ServiceResume", json::UnknownKeys::refuse,
                                     json::field("token", &ServiceResume::token).without_echo());
}
inline auto json_description(json::TypeTag<SetParameter>) {
  using json::field;
  return json::record<SetParameter>("SetParameter", json::UnknownKeys::refuse, field("sequence", &SetParameter::sequence),
                                    field("runtime", &SetParameter::runtime),
                                    field("parameter", &SetParameter::parameter), field("value", &SetParameter::value));
}
inline auto json_description(json::TypeTag<Join>) {
  using json::field;
  // Only the token is marked; the session is an identifier and is described like any other field.
  // Dropping the mark would let an invitation token reach whatever records or shows the error.
  return json::record<Join>("Join", json::UnknownKeys::refuse, field("session", &Join::session),
                            field("token", &Join::token).without_echo());
}
inline auto json_description(json::TypeTag<Resume>) {
  using json::field;
  // The fields match those of Join in name, type and order, so a body meant for one also reads as
  // the other. The tag is the only thing that separates them.
  return json::record<Resume>("Resume", json::UnknownKeys::refuse, field("session", &Resume::session),
                              field("token", &Resume::token).without_echo());
}
inline auto json_description(json::TypeTag<Input>) {
  using json::field;
  return json::record<Input>("Input", json::UnknownKeys::refuse, field("sequence", &Input::sequence),
                             field("x", &Input::x), field("y", &Input::y));
}
inline auto json_description(json::TypeTag<SubscribeAudioWindow>) {
  return json::record<SubscribeAudioWindow>("SubscribeAudioWindow", json::UnknownKeys::refuse,
                                            json::field("stream", &SubscribeAudioWindow::stream));
}
inline auto json_description(json::TypeTag<SubscribeOpusWindow>) {
  return json::record<SubscribeOpusWindow>("SubscribeOpusWindow", json::UnknownKeys::refuse,
                                           json::field("stream", &SubscribeOpusWindow::stream));
}
inline auto json_description(json::TypeTag<AudioAck>) {
  return json::record<AudioAck>("AudioAck", json::UnknownKeys::refuse, json::field("sequence", &AudioAck::sequence));
}
inline auto json_description(json::TypeTag<AudioWindowAck>) {
  using json::field;
  // The array order is stream, epoch, sequence, reset. epoch and sequence are neighbours and both
  // unsigned numbers, so swapping these two lines would still read small values without an error,
  // each into the wrong member.
  return json::record<AudioWindowAck>("AudioWindowAck", json::UnknownKeys::refuse,
                                      field("stream", &AudioWindowAck::stream), field("epoch", &AudioWindowAck::epoch),
                                      field("sequence", &AudioWindowAck::sequence),
                                      field("reset", &AudioWindowAck::reset));
}
inline auto json_description(json::TypeTag<EditorFrame>) {
  using json::field;
  return json::record<EditorFrame>("EditorFrame", json::UnknownKeys::refuse, field("after", &EditorFrame::after),
                                   field("max_width", &EditorFrame::max_width));
}
inline auto json_description(json::TypeTag<Subscribe>) {
  return json::record<Subscribe>("Subscribe", json::UnknownKeys::refuse, json::field("max_width", &Subscribe::max_width));
}
inline auto json_description(json::TypeTag<PauseEditor>) {
  return json::record<PauseEditor>("PauseEditor", json::UnknownKeys::refuse, json::field("paused", &PauseEditor::paused));
}
inline auto json_description(json::TypeTag<FrameAck>) {
  using json::field;
  // max_width is third here, second in EditorFrame and first in Subscribe, so positions cannot be
  // carried over from one description to another.
  return json::record<FrameAck>("FrameAck", json::UnknownKeys::refuse, field("sequence", &FrameAck::sequence),
                                field("geometry", &FrameAck::geometry), field("max_width", &FrameAck::max_width));
}
inline auto json_description(json::TypeTag<NativeInput>) {
  using json::field;
  // The event is a nested value with a JSON form of its own; refusing unknown members here covers
  // only the four members of this record.
  return json::record<NativeInput>("NativeInput", json::UnknownKeys::refuse, field("sequence", &NativeInput::sequence),
                                   field("geometry", &NativeInput::geometry), field("frame", &NativeInput::frame),
                                   field("event", &NativeInput::event));
}

// Found by argument-dependent lookup through the alternatives' namespace.
inline auto json_description(json::TypeTag<GuestRequest>) {
  using json::variant;
  // This list must keep the order of the GuestRequest variant, because a tag may be the name or
  // its index: "join" and 10 both choose Join. Add new kinds at the end. If one were put in before
  // "join", Join would move to 11, the number a sender still uses for Resume, and as both have the
  // same fields the request would be read as a Join without any error.
  return json::tagged<GuestRequest>(
      "GuestRequest", "type", variant<MidiPattern>("midi_pattern"), variant<MidiBank>("midi_bank"),
      variant<SubscribeValues>("subscribe_values"), variant<UnsubscribeValues>("unsubscribe_values"),
      variant<SourceCatalogue>("source_catalogue"), variant<SourceValues>("source_values"),
      variant<SetSourceParameter>("set_source_parameter"), variant<ServiceResume>("service_resume"),
      variant<ParameterState>("parameter_state"), variant<SetParameter>("set_parameter"), variant<Join>("join"),
      variant<Resume>("resume"), variant<Acquire>("acquire"), variant<Release>("release"), variant<Input>("input"),
      variant<View>("view"), variant<Listen>("listen"), variant<SubscribeAudio>("subscribe_audio"),
      variant<SubscribeAudioWindow>("subscribe_audio_window"), variant<SubscribeOpusWindow>("subscribe_opus_window"),
      variant<UnsubscribeAudio>("unsubscribe_audio"), variant<AudioAck>("audio_ack"),
      variant<AudioWindowAck>("audio_window_ack"), variant<Heartbeat>("heartbeat"), variant<Describe>("describe"),
      variant<EditorFrame>("editor_frame"), variant<Subscribe>("subscribe"), variant<PauseEditor>("pause_editor"),
      variant<FrameAck>("frame_ack"), variant<NativeInput>("native_input"));
}

}  // namespace guest_request

}  // namespace brindlex::remote_relay

// Compiled once, in src/json_codecs/.
BRINDLEX_JSON_EXTERN_CODEC(brindlex::remote_relay::guest_request::UnsubscribeValues);
BRINDLEX_JSON_EXTERN_CODEC(brindlex::remote_relay::guest_request::ParameterState);
BRINDLEX_JSON_EXTERN_CODEC(brindlex::remote_relay::guest_request::Acquire);
BRINDLEX_JSON_EXTERN_CODEC(brindlex::remote_relay::guest_request::Release);
BRINDLEX_JSON_EXTERN_CODEC(brindlex::remote_relay::guest_request::View);
BRINDLEX_JSON_EXTERN_CODEC(brindlex::remote_relay::guest_request::Listen);
BRINDLEX_JSON_EXTERN_CODEC(brindlex::remote_relay::guest_request::SubscribeAudio);
BRINDLEX_JSON_EXTERN_CODEC(brindlex::remote_relay::guest_request::UnsubscribeAudio);
BRINDLEX_JSON_EXTERN_CODEC(brindlex::remote_relay::guest_request::Heartbeat);
BRINDLEX_JSON_EXTERN_CODEC(brindlex::remote_relay::guest_request::Describe);
// The requests with fields start here, after the ten empty ones. The order of these lines has no
// bearing on numeric tags. They stand outside the namespaces, hence the full names.
BRINDLEX_JSON_EXTERN_CODEC(brindlex::remote_relay::guest_request::MidiPattern);
BRINDLEX_JSON_EXTERN_CODEC(brindlex::remote_relay::guest_request::MidiBank);
BRINDLEX_JSON_EXTERN_CODEC(brindlex::remote_relay::guest_request::SubscribeValues);
BRINDLEX_JSON_EXTERN_CODEC(brindlex::remote_relay::guest_request::SourceCatalogue);
BRINDLEX_JSON_EXTERN_CODEC(brindlex::remote_relay::guest_request::SourceValues);
BRINDLEX_JSON_EXTERN_CODEC(brindlex::remote_relay::guest_request::SetSourceParameter);
BRINDLEX_JSON_EXTERN_CODEC(brindlex::remote_relay::guest_request::ServiceResume);
BRINDLEX_JSON_EXTERN_CODEC(brindlex::remote_relay::guest_request::SetParameter);
BRINDLEX_JSON_EXTERN_CODEC(brindlex::remote_relay::guest_request::Join);
BRINDLEX_JSON_EXTERN_CODEC(brindlex::remote_relay::guest_request::Resume);
BRINDLEX_JSON_EXTERN_CODEC(brindlex::remote_relay::guest_request::Input);
BRINDLEX_JSON_EXTERN_CODEC(brindlex::remote_relay::guest_request::SubscribeAudioWindow);
BRINDLEX_JSON_EXTERN_CODEC(brindlex::remote_relay::guest_request::SubscribeOpusWindow);
BRINDLEX_JSON_EXTERN_CODEC(brindlex::remote_relay::guest_request::AudioAck);
BRINDLEX_JSON_EXTERN_CODEC(brindlex::remote_relay::guest_request::AudioWindowAck);
BRINDLEX_JSON_EXTERN_CODEC(brindlex::remote_relay::guest_request::EditorFrame);
BRINDLEX_JSON_EXTERN_CODEC(brindlex::remote_relay::guest_request::Subscribe);
BRINDLEX_JSON_EXTERN_CODEC(brindlex::remote_relay::guest_request::PauseEditor);
BRINDLEX_JSON_EXTERN_CODEC(brindlex::remote_relay::guest_request::FrameAck);
BRINDLEX_JSON_EXTERN_CODEC(brindlex::remote_relay::guest_request::NativeInput);
// The variant has a line of its own besides those of its 30 alternatives, so a new request adds a
// line above and leaves this one as it is.
BRINDLEX_JSON_EXTERN_CODEC(brindlex::remote_relay::GuestRequest);
