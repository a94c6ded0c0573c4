/*
 * Checks the framing that carries JSON objects over a pipe, a four-byte length followed by that
 * many bytes of text. PipeReceiver is driven with bytes in memory through feed and next, or from a
 * real pipe through read. On the sending side, write_message puts out a whole message in one call,
 * while PipeSender sends what fits and goes on at the next pump. A receiver answers with an error,
 * with success but no message yet, or with a message, so the tests check the result before they
 * look inside it.
 */
#include "brindlex/plugin_host/native_process/pipe_protocol.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "brindlex/platform/pipe.hpp"
#include "brindlex/platform/signals.hpp"
#include "brindlex/test_support/eventually.hpp"

namespace brindlex::plugin_host::native_process {
namespace {

using namespace std::chrono_literals;

// The low byte goes first: 29,360,129 is 0x01C00001 and becomes 01 00 C0 01.
std::vector<std::uint8_t> length_prefix(std::uint32_t length) {
  return {static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
          static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 24)};
}

// The length counts the payload without its own four bytes, so "42" becomes 02 00 00 00 34 32.
std::vector<std::uint8_t> framed(std::string_view payload) {
  auto bytes = length_prefix(static_cast<std::uint32_t>(payload.size()));
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  return bytes;
}

// An object whose one-line JSON text is exactly `length` bytes.
json::Value object_of_length(std::size_t length) {
  json::Value message = json::Value::object();
  // The length must be at least 8, or the unsigned subtraction wraps round. An 'x' needs no
  // escape, so each one adds exactly one byte to the JSON text.
  message.set("a", std::string(length - 8, 'x'));  // {"a":"..."} is 8 bytes around the text
  return message;
}

TEST(PipeFraming, IncompleteInputYieldsNothingAndKeepsEveryByte) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  auto partial = framed("{\"type\":\"reply\"}");
  // The payload has 16 bytes and the frame 20. The 17 that remain are the whole length and 13
  // bytes of text, so the receiver knows how much is still to come.
  partial.resize(partial.size() - 3);
  const Case cases[] = {{"three bytes", {0x10, 0x00, 0x00}}, {"a partial payload", partial}, {"nothing", {}}};
  for (const auto& test : cases) {
    PipeReceiver receiver;
    EXPECT_EQ(receiver.feed(test.bytes), test.bytes.size());
    auto message = receiver.next();
    ASSERT_TRUE(message) << test.name;
    EXPECT_FALSE(message->has_value()) << test.name;
    // The length bytes are still counted as buffered: nothing is taken off until the whole frame
    // is there.
    EXPECT_EQ(receiver.buffered(), test.bytes.size()) << test.name;
  }
}

TEST(PipeFraming, BadLengthsAndPayloadsAreProtocolErrors) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    PipeProtocolError::Kind kind;
  };
  // The first two cases hold only a length, so the error has to come before any payload is
  // awaited. 29,360,129 is one more than 28 MiB. Valid JSON of another kind is told apart from
  // text that does not parse, and nesting 200 deep counts as the latter.
  const Case cases[] = {
      {"length 0, before any payload", length_prefix(0), PipeProtocolError::Kind::bad_length},
      {"length 29,360,129, before any payload", length_prefix(29'360'129), PipeProtocolError::Kind::bad_length},
      {"an array", framed("[1,2]"), PipeProtocolError::Kind::not_object},
      {"a number", framed("42"), PipeProtocolError::Kind::not_object},
      {"no JSON", framed("{\"a\":"), PipeProtocolError::Kind::bad_json},
      {"deeper than 127", framed(std::string(200, '[') + std::string(200, ']')), PipeProtocolError::Kind::bad_json},
  };
  for (const auto& test : cases) {
    PipeReceiver receiver;
    (void)receiver.feed(test.bytes);
    auto message = receiver.next();
    ASSERT_FALSE(message) << test.name;
    EXPECT_EQ(message.error().kind, test.kind) << test.name << ": " << message.error().text();
  }
}

TEST(PipeFraming, MessagesComeOutOneAtATimeInOrder) {
  PipeReceiver receiver;
  auto bytes = framed("{\"type\":\"stage\",\"name\":\"one\"}");
  const auto second = framed("{\"type\":\"reply\",\"request\":7}");
  bytes.insert(bytes.end(), second.begin(), second.end());
  (void)receiver.feed(bytes);
  auto first_message = receiver.next();
  ASSERT_TRUE(first_message && first_message->has_value());
  EXPECT_EQ(json::value_to_json(**first_message, json::kPluginRules, json::KeyOrder::as_stored),
            "{\"type\":\"stage\",\"name\":\"one\"}");
  // Taking the first message removes its own frame and no more; the second stays whole in the
  // buffer.
  EXPECT_EQ(receiver.buffered(), second.size());
  auto second_message = receiver.next();
  ASSERT_TRUE(second_message && second_message->has_value());
  EXPECT_EQ(*(*second_message)->find("request"), json::Value(7));
  EXPECT_EQ(receiver.buffered(), 0U);
}

TEST(PipeFraming, TheWriterTakesTheLargestMessageAndRefusesOneByteMore) {
  auto largest = frame_message(object_of_length(kMaxPayloadBytes));
  ASSERT_TRUE(largest);
  // The bound is on the payload alone, so the largest frame is four bytes longer.
  EXPECT_EQ(largest->size(), kMaxPayloadBytes + 4);
  auto too_long = frame_message(object_of_length(kMaxPayloadBytes + 1));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().kind, PipeProtocolError::Kind::too_long);
}

TEST(PipeFraming, ALargestMessageFollowedAtOnceByAnotherReadsBoth) {
  auto pipe = platform::make_pipe();
  ASSERT_TRUE(pipe);
  // The largest message is far more than a pipe holds. Written on the reading thread, it would
  // wait for a reader that never gets its turn.
  std::jthread writer([&] {
    EXPECT_TRUE(write_message(pipe->write, object_of_length(kMaxPayloadBytes)));
    EXPECT_TRUE(write_message(pipe->write, json::Value(json::Value::Object{{"type", "reply"}})));
    (void)pipe->write.close();
  });
  PipeReceiver receiver;
  std::vector<std::size_t> lengths;
  std::string failed;  // a read that failed, or a buffer past its bound
  (void)test_support::eventually(
      [&] {
        auto message = receiver.read(pipe->read);
        if (!message) failed = message.error().text();
        else if (receiver.buffered() > kMaxBufferedBytes) failed = "buffered " + std::to_string(receiver.buffered()) + " bytes";
        // Returning true ends the polling at once, with the cause kept in failed. It must also
        // come before the next line, which looks inside a result that is valid only on success.
        if (!failed.empty()) return true;
        if (*message) lengths.push_back(json::value_to_json(**message, json::kPluginRules, json::KeyOrder::as_stored).size());
        return lengths.size() >= 2;
      },
      60s, 100us);
  ASSERT_EQ(failed, "");
  ASSERT_EQ(lengths.size(), 2U);
  EXPECT_EQ(lengths[0], kMaxPayloadBytes);
  EXPECT_EQ(lengths[1], std::string("{\"type\":\"reply\"}").size());
  // Once the writer has been joined, its end of the pipe is surely closed. Without that, the read
  // below could find the pipe merely empty and give no error.
  writer.join();
  auto closed = receiver.read(pipe->read);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind, PipeProtocolError::Kind::closed) << "the writer is gone";
}

// The writer sends long texts from where the message holds them: the bytes on the pipe are still
// exactly the framed text.
TEST(PipeFraming, TheWriterSendsTheFramedTextByteForByte) {
  std::string escaped(70'000, 'e');
  // The newline is written as two characters, so this long text cannot go out just as the message
  // holds it. The other two long texts need no escapes.
  escaped[69'000] = '\n';
  const json::Value message(json::Value::Object{
      {"type", "captured"},
      {"request", 4},
      {"state", json::Value::Object{{"state", std::string(100'000, 'A')}, {"name", "q\" \xc3\xa9"}}},
      {"error", escaped},
      {"tail", std::string(65'536, 'z')}});
  const auto expected = frame_message(message);
  ASSERT_TRUE(expected);
  auto pipe = platform::make_pipe();
  ASSERT_TRUE(pipe);
  std::jthread writer([&] {
    EXPECT_TRUE(write_message(pipe->write, message));
    (void)pipe->write.close();
  });
  std::string sent;
  std::vector<std::uint8_t> chunk(1 << 16);
  for (;;) {
    auto count = platform::read_some(pipe->read, chunk, 10s);
    ASSERT_TRUE(count) << count.error().text();
    // A count of 0 is the end of the pipe, reached after the writer has closed its end; a failed
    // read is caught by the line above.
    if (*count == 0) break;
    sent.append(reinterpret_cast<const char*>(chunk.data()), *count);
  }
  EXPECT_EQ(sent.size(), expected->size());
  // Compared inside EXPECT_TRUE, as EXPECT_EQ would print both texts, each over 235,000 bytes, on
  // a mismatch.
  EXPECT_TRUE(sent == *expected);
}

TEST(PipeSender, NeverWaitsAndResumesWhereThePipeFilledUp) {
  // By default, writing to a pipe without a reader ends the process with SIGPIPE. With the signal
  // ignored, the write returns an error, which the last part of this test expects.
  ASSERT_TRUE(platform::ignore_broken_pipe_signal());
  auto pipe = platform::make_pipe();
  ASSERT_TRUE(pipe);
  PipeSender sender;
  const json::Value message = object_of_length(1'000'000);  // more than the pipe holds
  ASSERT_TRUE(sender.queue(message));
  EXPECT_FALSE(sender.queue(message)) << "one message at a time";
  auto first = sender.pump(pipe->write);
  ASSERT_TRUE(first);
  EXPECT_FALSE(*first) << "the pipe is full: the rest waits for the next pump";
  PipeReceiver receiver;
  std::optional<json::Value> received;
  std::string failed;  // a pump or read that failed
  (void)test_support::eventually(
      [&] {
        // Sending and receiving take turns on one thread. This works only because the pump returns
        // when the pipe is full: each read makes room for the next pump.
        if (!sender.pump(pipe->write)) {
          failed = "the pump failed";
          return true;
        }
        auto read = receiver.read(pipe->read);
        if (!read) {
          failed = read.error().text();
          return true;
        }
        if (*read) received = std::move(**read);
        return received.has_value();
      },
      60s, 0us);
  ASSERT_EQ(failed, "");
  ASSERT_TRUE(received);
  EXPECT_EQ(*received, message);
  EXPECT_TRUE(sender.idle());

  (void)pipe->read.close();
  // The sender takes a message again once the one before is fully sent. With the read end closed,
  // the pump must report closed and not a full pipe, which would look like a reason to try again.
  ASSERT_TRUE(sender.queue(message));
  auto broken = sender.pump(pipe->write);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, PipeProtocolError::Kind::closed);
}

}  // namespace
}  // namespace brindlex::plugin_host::native_process
