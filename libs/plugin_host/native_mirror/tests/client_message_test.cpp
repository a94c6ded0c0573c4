/*
 * Checks how a client's JSON text turns into a ClientMessage: which texts decode and to what
 * value, which are refused, and how deeply they may nest. The first three tests feed tables of
 * texts to client_message_from_json and look at the optional it returns. The nesting test also
 * calls json::from_json directly, because there the kind of error matters and not just the
 * refusal. The tests share no state, so a table can grow without touching the others.
 */
#include "brindlex/plugin_host/native_mirror/client_message.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brindlex/json/codec.hpp"

namespace brindlex::plugin_host::native_mirror {
namespace {

// A text that must decode, beside the exact value it must decode to. The text doubles as the label
// of a failed check.
struct Accepted {
  std::string text;
  ClientMessage message;
};

// The tag may come after the members, as in the audio_ack that starts with its generation. In the
// array form the tag comes first and the members follow by position, so ["ack",9] equals an ack
// with sequence 9. The table also holds the top of each counter's range: 4294967295 for an ack,
// 18446744073709551615 for an audio_ack's generation.
TEST(ClientMessageFromJson, ReadsEveryTypeWithItsMembersInAnyOrder) {
  const std::vector<Accepted> cases = {
      {R"({"type":"audio","enabled":true})", AudioMessage{true}},
      {R"({"type":"audio_ack","sequence":4294967296,"generation":1})", AudioAckMessage{4294967296ULL, 1}},
      {R"({"generation":18446744073709551615,"sequence":0,"type":"audio_ack"})",
       AudioAckMessage{0, 18446744073709551615ULL}},
      {R"({"type":"auth","token":""})", AuthMessage{""}},
      {R"({"type":"auth","token":"t\u00e9"})", AuthMessage{"t\xc3\xa9"}},
      {R"({"sequence":7,"type":"ack"})", AckMessage{7}},
      {R"({"type":"ack","sequence":4294967295})", AckMessage{4294967295U}},
      {R"({"type":"capture","enabled":false})", CaptureMessage{false}},
      {R"({"type":"focus","enabled":true})", FocusMessage{true}},
      {R"({"type":"input","revision":7,"event":{"kind":"key","code":13,"down":true}})",
       InputMessage{7, KeyInput{13, true}}},
      // The event is read, not judged: the session refuses a delta of 5000 later.
      {R"({"event":{"delta":5000,"kind":"wheel","x":0,"y":1},"type":"input","revision":1})",
       InputMessage{1, WheelInput{0, 1, 5000}}},
      {R"({"type":"input","revision":0,"event":{"kind":"cancel"}})", InputMessage{0, CancelInput{}}},
      {"{\"type\":\"heartbeat\"}\n", HeartbeatMessage{}},
      {R"({"type":"stop_host"})", StopHostMessage{}},
      {R"({"type":"remote","command":{"action":"invite_viewer"}})", RemoteMessage{InviteViewerCommand{}}},
      {R"({"type":"remote","command":{"action":"invite_controller"}})", RemoteMessage{InviteControllerCommand{}}},
      {R"({"type":"remote","command":{"action":"invite_audio_viewer"}})", RemoteMessage{InviteAudioViewerCommand{}}},
      {R"({"type":"remote","command":{"action":"invite_audio_controller"}})",
       RemoteMessage{InviteAudioControllerCommand{}}},
      {R"({"type":"remote","command":{"action":"takeover"}})", RemoteMessage{TakeoverCommand{}}},
      {R"({"type":"remote","command":{"action":"allow_control"}})", RemoteMessage{AllowControlCommand{}}},
      {R"({"type":"remote","command":{"action":"revoke_all"}})", RemoteMessage{RevokeAllCommand{}}},
      {R"(["ack",9])", AckMessage{9}},
      {R"(["input",3,["pointer","down",0.5,0.5,0]])", InputMessage{3, PointerInput{PointerPhase::down, 0.5, 0.5, 0}}},
      {R"(["remote",["takeover"]])", RemoteMessage{TakeoverCommand{}}},
      {" \r\n\t{\"type\":\"stop_host\"} \r\n\t", StopHostMessage{}},
  };
  for (const auto& item : cases) {
    const auto message = client_message_from_json(item.text);
    // Fatal on purpose, since the next check dereferences the optional.
    ASSERT_TRUE(message.has_value()) << item.text;
    EXPECT_EQ(*message, item.message) << item.text;
    // Compares two optionals, so the second entry point has to accept the text and also yield the
    // same value.
    EXPECT_EQ(mirror_client_message_from_json(item.text), message) << item.text;
  }
}

// Inside the buffered body of a message a nested tag may be the variant's index; "type" may not.
TEST(ClientMessageFromJson, ReadsNestedTagsByIndexInsideTheMessageOnly) {
  // The position in this list is the number used as the tag: pointer 0, wheel 1, key 2, text 3,
  // resize 4, cancel 5. A new kind put in the middle would shift the numbers after it.
  const std::vector<Input> events = {PointerInput{PointerPhase::up, 0, 0, 0}, WheelInput{0, 0, 0}, KeyInput{0, false},
                                     TextInput{""}, ResizeInput{0, 0}, CancelInput{}};
  // Runs parallel to the events above: the members of each kind without braces or tag. Cancel has
  // no members, hence the empty entry.
  const std::vector<std::string> bodies = {R"("phase":"up","x":0,"y":0,"button":0)", R"("x":0,"y":0,"delta":0)",
                                           R"("code":0,"down":false)", R"("text":"")",
                                           R"("width":0,"height":0)", ""};
  for (std::size_t kind = 0; kind < events.size(); ++kind) {
    // Kind 2 gives {"kind":2,"code":0,"down":false}. Kind 5 gives {"kind":5}, with the comma left
    // out because its body is empty.
    const std::string event = "{\"kind\":" + std::to_string(kind) + (bodies[kind].empty() ? "" : ",") + bodies[kind] + "}";
    const auto message = client_message_from_json(R"({"type":"input","revision":2,"event":)" + event + "}");
    ASSERT_TRUE(message.has_value()) << event;
    EXPECT_EQ(*message, ClientMessage(InputMessage{2, events[kind]})) << event;
    // The same event text decoded on its own is refused: its tag is then the outermost one, where
    // an index does not count.
    EXPECT_FALSE(mirror_input_from_json(event).has_value()) << event;
  }
  // Again the list position is the index, from invite_viewer at 0 to revoke_all at 6.
  const std::vector<RemoteCommand> commands = {InviteViewerCommand{}, InviteControllerCommand{},
                                               InviteAudioViewerCommand{}, InviteAudioControllerCommand{},
                                               TakeoverCommand{}, AllowControlCommand{}, RevokeAllCommand{}};
  for (std::size_t action = 0; action < commands.size(); ++action) {
    const auto message =
        client_message_from_json(R"({"type":"remote","command":{"action":)" + std::to_string(action) + "}}");
    ASSERT_TRUE(message.has_value()) << action;
    EXPECT_EQ(*message, ClientMessage(RemoteMessage{commands[action]})) << action;
  }
  // One past the last index (6 for events, 7 for commands), a negative index, and 2.0, which is
  // refused although its value is whole. The last two put the index in the message's own tag, once
  // as an object and once as an array.
  for (const char* text : {R"({"type":"input","revision":2,"event":{"kind":6}})",
                           R"({"type":"input","revision":2,"event":{"kind":-1}})",
                           R"({"type":"input","revision":2,"event":{"kind":2.0,"code":13,"down":true}})",
                           R"({"type":"remote","command":{"action":7}})", R"({"type":3,"sequence":1})",
                           R"([3,1])"}) {
    EXPECT_FALSE(client_message_from_json(text).has_value()) << text;
  }
}

// Refusal is strict in both directions: unknown, repeated and missing members all fail, and so
// does a tag in the wrong case. Numbers are not converted or cut to fit. For example, 4294967296
// is one too many for an ack's sequence and 256 is one too many for a button, while "7" and 7.0 do
// not pass as integers.
TEST(ClientMessageFromJson, RefusesWrongShapesTypesAndWidths) {
  const std::vector<std::string> refused = {
      "",
      "null",
      "true",
      "7",
      R"("heartbeat")",
      "[]",
      R"({})",
      R"({"type":"heartbeat","at":1})",
      R"({"type":"heartbeat","type":"heartbeat"})",
      R"(["heartbeat",1])",
      R"({"type":"stop_host","enabled":true})",
      R"({"type":"Ack","sequence":1})",
      R"({"type":"ack","sequence":4294967296})",
      R"({"type":"ack","sequence":7.0})",
      R"({"type":"ack","sequence":-1})",
      R"({"type":"ack","sequence":"7"})",
      R"({"type":"ack","sequence":1,"sequence":1})",
      R"({"type":"audio_ack","sequence":5})",
      R"({"type":"audio_ack","sequence":18446744073709551616,"generation":0})",
      R"({"type":"audio","enabled":1})",
      R"({"type":"focus","enabled":1})",
      R"({"type":"capture","enabled":null})",
      R"({"type":"auth"})",
      R"({"type":"auth","token":7})",
      R"({"type":"input","event":{"kind":"cancel"}})",
      R"({"type":"input","revision":4294967296,"event":{"kind":"cancel"}})",
      R"({"type":"input","revision":1,"event":{"kind":"cancel","x":0}})",
      R"({"type":"input","revision":1,"event":{"kind":"pointer","phase":"down","x":0,"y":0,"button":256}})",
      R"({"type":"input","revision":1,"event":"cancel"})",
      R"({"type":"remote","command":"takeover"})",
      R"({"type":"remote","command":{"action":"Takeover"}})",
      R"({"type":"remote","command":{"action":"takeover","all":true}})",
      R"({"type":"remote","command":{"action":"takeover","action":"takeover"}})",
      R"({"type":"remote","command":{}})",
      R"({"type":"remote"})",
      R"({"type":"heartbeat"}x)",
      R"({"type":"heartbeat"} {"type":"heartbeat"})",
  };
  for (const auto& text : refused) EXPECT_FALSE(client_message_from_json(text).has_value()) << text;
}

TEST(ClientMessageFromJson, CountsNestingUpTo127Levels) {
  // The message is the first level, the event the second.
  const auto nested_text = [](std::size_t levels) {
    // The levels outside the brackets are the two objects, so 127 levels means 125 nested arrays.
    // The argument must be at least 2, or the unsigned subtraction wraps around.
    return R"({"type":"input","revision":1,"event":{"kind":"text","text":)" + std::string(levels - 2, '[') +
           std::string(levels - 2, ']') + "}}";
  };
  // At the limit the parser gets through, and the text still fails because an array stands where a
  // string belongs. That invalid_type error is the proof that depth was not the obstacle.
  const auto at_limit = json::from_json<ClientMessage>(nested_text(127));
  ASSERT_FALSE(at_limit.has_value());
  EXPECT_EQ(at_limit.error().kind, json::DecodeError::Kind::invalid_type) << at_limit.error().text();
  const auto past_limit = json::from_json<ClientMessage>(nested_text(128));
  ASSERT_FALSE(past_limit.has_value());
  // One level more and the depth itself is reported, ahead of the wrong type.
  EXPECT_EQ(past_limit.error().kind, json::DecodeError::Kind::recursion_limit) << past_limit.error().text();
  EXPECT_FALSE(client_message_from_json(nested_text(128)).has_value());
}

}  // namespace
}  // namespace brindlex::plugin_host::native_mirror
