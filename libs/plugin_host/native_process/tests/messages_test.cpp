/*
 * Checks the messages exchanged by adapter and host: their exact JSON text, their reading into
 * structs, and the matching of replies to the command in flight. Builders such as load_command
 * make a JSON value, set_request and set_input_epoch add members to it afterwards, and
 * read_command or read_reply turns it into a struct whose members may be none. OutstandingCommand
 * holds the number of the request that was sent and is completed by a message that carries the
 * same number.
 */
#include "brindlex/plugin_host/native_process/messages.hpp"

#include <gtest/gtest.h>

#include "brindlex/plugin_host/native_process/pipe_protocol.hpp"

namespace brindlex::plugin_host::native_process {
namespace {

// as_stored writes members in the order they were set, so comparing these texts fails on a changed
// order as well as on a changed value.
std::string text_of(const json::Value& message) {
  return json::value_to_json(message, json::kPluginRules, json::KeyOrder::as_stored);
}

TEST(NativeMessages, MembersStandInTheProtocolsOrder) {
  // The expected load text is put together with this value, so the test holds no fingerprint that
  // would have to follow the build.
  const std::string fingerprint(build_fingerprint());
  auto load = load_command(json::Value::object(), "outer-id", true);
  set_request(load, 1);
  auto input = input_command({2, 0.25, 0.5, 0, 7, 1000});
  // The order of these two calls shows in the text: input_epoch is set first and so stands before
  // request.
  set_input_epoch(input, 3);
  set_request(input, 9);
  auto replaced = input;
  // Setting a request again replaces the number where it stands. The text must hold one request
  // member, now 10, and not a second one behind the first.
  set_request(replaced, 10);
  struct Case {
    json::Value message;
    std::string text;
  };
  // Some forms are easy to break here: a whole rate keeps its ".0", an event travels as a text
  // with its quotes escaped and not as a nested object, the largest id is written unsigned and not
  // as -1, and a missing value is written as null and not left out. The last case has neither
  // epoch nor request, because the builder alone adds neither.
  const Case cases[] = {
      {load, "{\"action\":\"load\",\"state\":{},\"outer\":\"outer-id\",\"fork\":true,\"abi\":2,\"fingerprint\":\"" +
                 fingerprint + "\",\"request\":1}"},
      {activate_command(48000.0, 512, 2, 2, false),
       "{\"action\":\"activate\",\"rate\":48000.0,\"maximum\":512,\"inputs\":2,\"outputs\":2,\"offline\":false}"},
      {input, "{\"action\":\"input\",\"phase\":2,\"x\":0.25,\"y\":0.5,\"button\":0,\"geometry\":7,\"expires\":1000,"
              "\"input_epoch\":3,\"request\":9}"},
      {replaced, "{\"action\":\"input\",\"phase\":2,\"x\":0.25,\"y\":0.5,\"button\":0,\"geometry\":7,\"expires\":1000,"
                 "\"input_epoch\":3,\"request\":10}"},
      {event_command("{\"kind\":\"text\",\"text\":\"a\"}", 2, 5),
       "{\"action\":\"event\",\"event\":\"{\\\"kind\\\":\\\"text\\\",\\\"text\\\":\\\"a\\\"}\",\"geometry\":2,\"expires\":5}"},
      {captured_message(4, nullptr, kCapturedTooLarge),
       "{\"type\":\"captured\",\"request\":4,\"state\":null,\"error\":\"" + std::string(kCapturedTooLarge) + "\"}"},
      {metadata_message(json::Value::object(), "canon", "source", {{7, 0.5, 0.25, 0, "Gain", "dB"}}, 1),
       "{\"type\":\"metadata\",\"state\":{},\"canonical\":\"canon\",\"source\":\"source\",\"parameters\":[{\"id\":7,"
       "\"default\":0.5,\"value\":0.25,\"steps\":0,\"name\":\"Gain\",\"unit\":\"dB\"}],\"epoch\":1}"},
      {project_dirty_message(), "{\"type\":\"project_dirty\"}"},
      {deactivate_command(), "{\"action\":\"deactivate\"}"},
      {capture_command(), "{\"action\":\"capture\"}"},
      {view_command(true), "{\"action\":\"view\",\"visible\":true}"},
      {focus_command(false), "{\"action\":\"focus\",\"focused\":false}"},
      {parameter_text_command(4294967295U, 0.5), "{\"action\":\"parameter_text\",\"id\":4294967295,\"value\":0.5}"},
      {parameter_text_message(6, "9.0 dB"), "{\"type\":\"parameter_text\",\"request\":6,\"text\":\"9.0 dB\"}"},
      {parameter_value_command(4294967295U, "9 dB"), "{\"action\":\"parameter_value\",\"id\":4294967295,\"text\":\"9 dB\"}"},
      {parameter_value_message(6, 0.3), "{\"type\":\"parameter_value\",\"request\":6,\"value\":0.3}"},
      {parameter_value_message(6, std::nullopt), "{\"type\":\"parameter_value\",\"request\":6,\"value\":null}"},
      {input_command({5, 1.0, 0.0, -1200, 3, 9}),
       "{\"action\":\"input\",\"phase\":5,\"x\":1.0,\"y\":0.0,\"button\":-1200,\"geometry\":3,\"expires\":9}"},
  };
  for (const auto& test : cases) EXPECT_EQ(text_of(test.message), test.text);
}

// The host reads each command through the declaration the adapter writes it with.
TEST(NativeMessages, TheHostReadsBackWhatTheAdapterWrote) {
  // The eight numbers all differ, so two members swapped between writer and reader would be
  // noticed.
  auto input = input_command({3, 0.25, 0.75, 2, 11, 5000});
  set_input_epoch(input, 4);
  set_request(input, 8);
  const auto read = read_command<InputCommand>(input);
  EXPECT_EQ(read.phase, 3);
  EXPECT_EQ(read.x, 0.25);
  EXPECT_EQ(read.y, 0.75);
  EXPECT_EQ(read.button, 2);
  EXPECT_EQ(read.geometry, 11);
  EXPECT_EQ(read.expires, 5000);
  EXPECT_EQ(read.input_epoch, 4);
  EXPECT_EQ(read.request, 8);
  const auto load = read_command<LoadCommand>(load_command(json::Value::object(), "outer", true));
  EXPECT_EQ(load.state, json::Value::object());
  EXPECT_EQ(load.outer, "outer");
  EXPECT_EQ(load.fork, true);
  // The caller passes neither abi nor fingerprint; load_command adds both itself.
  EXPECT_EQ(load.abi, kAbiGeneration);
  EXPECT_EQ(load.fingerprint, std::string(build_fingerprint()));
  EXPECT_EQ(load.request, std::nullopt) << "the queue adds it";

  // A parameter's text, both ways: the plugin's id is unsigned 32-bit, the text any UTF-8.
  auto question = parameter_text_command(4294967295U, 0.125);
  set_request(question, 12);
  const auto asked = read_command<ParameterTextCommand>(question);
  EXPECT_EQ(asked.id, 4294967295);
  EXPECT_EQ(asked.value, 0.125);
  EXPECT_EQ(asked.request, 12);
  // The literal is split because a hex escape takes in as many hex digits as follow, and the 3 of
  // "3 dB" would become part of it. The three bytes are the UTF-8 form of the minus sign U+2212.
  const auto answer = read_reply<ParameterTextMessage>(parameter_text_message(12, "\xe2\x88\x92" "3 dB"));
  EXPECT_EQ(answer.request, 12);
  EXPECT_EQ(answer.text, "\xe2\x88\x92" "3 dB");
  // A reply is read even without a request, and a number where a text belongs gives none rather
  // than a converted text.
  EXPECT_EQ(read_reply<ParameterTextMessage>(json::Value(json::Value::Object{{"type", "parameter_text"}, {"text", 3}})).text,
            std::nullopt);
  // And the value of a typed text.
  auto typed = parameter_value_command(4294967295U, "\xe2\x88\x92" "3 dB");
  set_request(typed, 13);
  const auto typed_read = read_command<ParameterValueCommand>(typed);
  EXPECT_EQ(typed_read.id, 4294967295);
  EXPECT_EQ(typed_read.text, "\xe2\x88\x92" "3 dB");
  EXPECT_EQ(typed_read.request, 13);
  EXPECT_EQ(read_reply<ParameterValueMessage>(parameter_value_message(13, 0.125)).value, 0.125);
  EXPECT_EQ(read_reply<ParameterValueMessage>(parameter_value_message(13, std::nullopt)).value, std::nullopt);
}

// A member of another kind is none, and a whole number may be written as any number.
TEST(NativeMessages, TheHostTakesMistypedMembersAsNone) {
  // The reader checks kinds, not sense: -2 inputs or outputs come through as they are, so whoever
  // uses the struct has to check the range. A boolean is not taken for a number, nor 1 for true.
  // The request is 2^63, one more than a signed 64-bit number can hold, and the unknown member is
  // passed over.
  const auto activate = read_command<ActivateCommand>(json::Value(json::Value::Object{
      {"action", "activate"}, {"rate", "fast"}, {"maximum", 512.9}, {"inputs", true}, {"outputs", -2},
      {"offline", 1}, {"request", std::uint64_t{1} << 63}, {"later", json::Value::array()}}));
  EXPECT_EQ(activate.rate, std::nullopt);
  EXPECT_EQ(activate.maximum, 512) << "taken whole";
  EXPECT_EQ(activate.inputs, std::nullopt);
  EXPECT_EQ(activate.outputs, -2);
  EXPECT_EQ(activate.offline, std::nullopt);
  EXPECT_EQ(activate.request, std::nullopt) << "beyond a 64-bit signed number";
  EXPECT_EQ(read_command<ActivateCommand>(json::Value(json::Value::Object{{"rate", 48000}})).rate, 48000.0);
  // 1e19 lies above the signed 64-bit limit of about 9.22e18. Converting such a double to an
  // integer is undefined in C++, so it has to be turned down before the cast.
  EXPECT_EQ(read_command<EventCommand>(json::Value(json::Value::Object{{"event", 5}, {"expires", 1e19}})).expires,
            std::nullopt);
  // A message that is no object reads as a struct with no members set, not as an error.
  EXPECT_EQ(read_command<ViewCommand>(json::Value("not an object")).visible, std::nullopt);
  EXPECT_EQ(read_command<LoadCommand>(json::Value(json::Value::Object{{"state", nullptr}})).state, std::nullopt);
}

TEST(NativeMessages, OnlyTheMatchingReplyOrCaptureCompletesTheCommandInFlight) {
  OutstandingCommand command;
  // The time is passed in by the caller, so the deadline can be tested below without waiting.
  const auto now = OutstandingCommand::Clock::now();
  EXPECT_FALSE(command.complete(reply_message(1))) << "nothing in flight";
  command.sent(5, "capture", now);
  EXPECT_FALSE(command.complete(reply_message(4)));
  // Neither a failure nor a stage report completes the command: it stays in flight, and a caller
  // has to deal with a failed message separately.
  EXPECT_FALSE(command.complete(failed_message("it broke")));
  EXPECT_FALSE(command.complete(stage_message("instrument creation")));
  EXPECT_TRUE(command.in_flight());
  // The limit itself is still in time: with 30 seconds allowed, a command is not overdue at 30 and
  // is overdue at 31.
  EXPECT_FALSE(command.overdue(now + std::chrono::seconds(30), std::chrono::seconds(30)));
  EXPECT_TRUE(command.overdue(now + std::chrono::seconds(31), std::chrono::seconds(30)));
  // The capture carries a null state and completes the command all the same. Completion means that
  // the answer came, not that it holds a result.
  EXPECT_TRUE(command.complete(captured_message(5, nullptr, "")));
  EXPECT_FALSE(command.in_flight());
  command.sent(6, "parameter_text", now);
  // An answer to request 5 that comes late must not be taken for the answer to 6, although its
  // type fits.
  EXPECT_FALSE(command.complete(parameter_text_message(5, "late")));
  EXPECT_TRUE(command.complete(parameter_text_message(6, "9.0 dB")));
  command.sent(7, "parameter_value", now);
  EXPECT_FALSE(command.complete(parameter_value_message(6, 0.5)));
  EXPECT_TRUE(command.complete(parameter_value_message(7, std::nullopt)));

  EXPECT_EQ(reply_type(image_health_message("")), ReplyType::image_health);
  EXPECT_EQ(reply_type(parameter_text_message(1, "")), ReplyType::parameter_text);
  // An unknown type is sorted as other, so a message of a later kind can be told apart without
  // being an error.
  EXPECT_EQ(reply_type(json::Value(json::Value::Object{{"type", "later"}})), ReplyType::other);
  EXPECT_EQ(request_of(json::Value(json::Value::Object{{"request", "5"}})), std::nullopt) << "a text is no request";
}

TEST(NativeMessages, TheReceiptNamesTheGenerationAndTheBuild) {
  const std::string fingerprint(build_fingerprint());
  ASSERT_EQ(fingerprint.size(), 64U);
  EXPECT_EQ(fingerprint.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The generation is spelled out here and in the load text above, so both must be changed
  // together with kAbiGeneration.
  EXPECT_EQ(std::string(build_receipt()), "Brindlex.NativeABI2:" + fingerprint);
}

}  // namespace
}  // namespace brindlex::plugin_host::native_process
