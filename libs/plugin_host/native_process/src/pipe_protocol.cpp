/*
 * Carries JSON messages over a pipe as frames, each a four-byte little-endian length followed by
 * that many bytes of text. `write_message` sends a whole frame in one call, while `PipeSender`
 * takes one message through `queue` and sends it bit by bit with repeated calls to `pump`.
 * `PipeReceiver` gathers bytes in `buffer_`, by `feed` or from the pipe by `read`, and `next` cuts
 * one message off the front. A length of zero or above `kMaxPayloadBytes` is refused on both
 * sides.
 */
#include "brindlex/plugin_host/native_process/pipe_protocol.hpp"

#include <algorithm>
#include <array>
#include <chrono>

#include "brindlex/base/byte_order.hpp"
#include "brindlex/json/rules.hpp"
#include "brindlex/platform/pipe.hpp"
#include "brindlex/platform/poll.hpp"

namespace brindlex::plugin_host::native_process {
namespace {

// A closed pipe keeps a kind of its own, so that callers can tell the other end going away from a
// real failure.
PipeProtocolError from_pipe(const platform::PipeError& error) {
  if (error.kind == platform::PipeError::Kind::closed) return {PipeProtocolError::Kind::closed, error.text()};
  return {PipeProtocolError::Kind::pipe, error.text()};
}

// Only a view: the text must stay alive and unchanged while the span is in use.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Guards outgoing messages. Incoming lengths are checked in `next`, which reports them as
// `bad_length`.
base::Result<void, PipeProtocolError> check_payload_length(std::size_t length) {
  if (length == 0 || length > kMaxPayloadBytes) {
    return std::unexpected(PipeProtocolError{PipeProtocolError::Kind::too_long, std::to_string(length)});
  }
  return {};
}

// The message's JSON text, refused when it is empty or longer than a frame may be.
base::Result<std::string, PipeProtocolError> payload_of(const json::Value& message) {
  std::string payload = json::value_to_json(message, json::kPluginRules, json::KeyOrder::as_stored);
  if (auto length = check_payload_length(payload.size()); !length) return std::unexpected(length.error());
  return payload;
}

// A payload is never longer than kMaxPayloadBytes, so its length fits the u32.
std::array<std::uint8_t, 4> length_prefix(std::size_t length) {
  std::array<std::uint8_t, 4> prefix{};
  // A length of 300 is sent as the bytes 2C 01 00 00.
  base::write_le(prefix, 0, static_cast<std::uint32_t>(length));
  return prefix;
}

}  // namespace

std::string PipeProtocolError::text() const {
  switch (kind) {
    case Kind::pipe: return "native pipe failed: " + detail;
    case Kind::closed: return "native pipe closed";
    case Kind::bad_length: return "native message length " + detail + " is out of range";
    case Kind::bad_json: return "native message is not JSON: " + detail;
    case Kind::not_object: return "native message is not a JSON object";
    case Kind::too_long: return "native message of " + detail + " bytes is too long";
  }
  // Reached only if `kind` holds a value outside its enumerators. A new kind needs a case above to
  // get a text of its own.
  return "native pipe failed";
}

base::Result<std::string, PipeProtocolError> frame_message(const json::Value& message) {
  auto payload = payload_of(message);
  if (!payload) return std::unexpected(payload.error());
  const auto prefix = length_prefix(payload->size());
  std::string framed;
  framed.reserve(prefix.size() + payload->size());
  framed.append(reinterpret_cast<const char*>(prefix.data()), prefix.size());
  framed += *payload;
  return framed;
}

// May take fewer bytes than offered. The caller has to keep the rest, make room by calling `next`,
// and then offer it again.
std::size_t PipeReceiver::feed(std::span<const std::uint8_t> bytes) {
  const std::size_t taken = std::min(bytes.size(), kMaxBufferedBytes - buffer_.size());
  buffer_.append(reinterpret_cast<const char*>(bytes.data()), taken);
  return taken;
}

base::Result<std::optional<json::Value>, PipeProtocolError> PipeReceiver::next() {
  // An empty optional means that more bytes are needed, not that something failed.
  if (buffer_.size() < 4) return std::optional<json::Value>{};
  const std::uint32_t length = base::read_le<std::uint32_t>(bytes_of(buffer_), 0);
  // Known to be wrong before the payload arrives.
  if (length == 0 || length > kMaxPayloadBytes) {
    return std::unexpected(PipeProtocolError{PipeProtocolError::Kind::bad_length, std::to_string(length)});
  }
  // The text {"a":1} has 7 bytes, so its frame needs 11; with 10 in the buffer this still returns
  // none.
  if (buffer_.size() < std::size_t{length} + 4) return std::optional<json::Value>{};
  // The payload is a view into `buffer_`, so the frame may be erased only after the parsing is
  // done.
  const std::string_view payload = std::string_view(buffer_).substr(4, length);
  auto parsed = json::parse_value(payload, json::kPluginRules, json::RepeatedKeys::keep_last);
  if (!parsed) return std::unexpected(PipeProtocolError{PipeProtocolError::Kind::bad_json, parsed.error().text()});
  if (parsed->kind() != json::Value::Kind::object) {
    return std::unexpected(PipeProtocolError{PipeProtocolError::Kind::not_object, {}});
  }
  // The error returns above leave the frame in place, so calling again after an error meets the
  // same frame. After a success, further complete frames may remain, and `next` can be called
  // until it gives none.
  buffer_.erase(0, std::size_t{length} + 4);
  return std::optional<json::Value>(std::move(*parsed));
}

// Returns at most one message, although the bytes read may hold several. A closed pipe is reported
// before the buffer is looked at, so messages already gathered should be fetched with `next`
// first.
base::Result<std::optional<json::Value>, PipeProtocolError> PipeReceiver::read(const platform::Descriptor& pipe) {
  auto waiting = platform::bytes_available(pipe);
  if (!waiting) return std::unexpected(PipeProtocolError{PipeProtocolError::Kind::pipe, waiting.error().text()});
  const std::size_t room = kMaxBufferedBytes - buffer_.size();
  if (*waiting == 0) {
    // Nothing waiting: either nothing was sent, or every writer is gone, which only a read shows.
    auto ready = platform::wait_ready(pipe, platform::Interest::readable, std::chrono::milliseconds(0), nullptr);
    if (!ready) return std::unexpected(PipeProtocolError{PipeProtocolError::Kind::pipe, ready.error().text()});
    if (*ready == platform::WaitOutcome::ready) {
      std::uint8_t probe[1];
      auto count = platform::read_some(pipe, probe, std::chrono::milliseconds(0));
      if (!count) {
        // A timeout only means that no byte was there after all, so control goes on to `next`.
        if (count.error().kind != platform::PipeError::Kind::timed_out) return std::unexpected(from_pipe(count.error()));
      } else if (*count == 0) {
        return std::unexpected(PipeProtocolError{PipeProtocolError::Kind::closed, {}});
      } else {
        // The probe took a real byte of the stream; dropping it would shift every frame after it.
        buffer_.push_back(static_cast<char>(probe[0]));
      }
    }
  } else if (room > 0) {
    // With a full buffer this branch is not entered: the bytes wait in the pipe until `next` frees
    // room.
    const std::size_t wanted = std::min(*waiting, room);
    const std::size_t old_size = buffer_.size();
    // Once a frame's length is known its whole room is taken at once, so that a large message is
    // not moved again each time the buffer grows.
    if (old_size >= 4) {
      const std::uint32_t length = base::read_le<std::uint32_t>(bytes_of(buffer_), 0);
      // An impossible length reserves nothing; the call to `next` at the end reports it.
      if (length <= kMaxPayloadBytes) buffer_.reserve(std::min(kMaxBufferedBytes, std::size_t{length} + 4));
    }
    // Straight into the buffer's room, which is not cleared first: the read overwrites it.
    base::Result<std::size_t, platform::PipeError> count = 0;
    buffer_.resize_and_overwrite(old_size + wanted, [&](char* data, std::size_t) {
      count = platform::read_some(pipe, {reinterpret_cast<std::uint8_t*>(data) + old_size, wanted},
                                  std::chrono::milliseconds(0));
      // The returned value becomes the new size of the buffer. After a failed read that is
      // `old_size`, so the bytes gathered earlier stay as they were.
      return old_size + (count ? *count : 0);
    });
    if (!count) return std::unexpected(from_pipe(count.error()));
    // At least one byte was asked for, so a count of zero means the end of the stream.
    if (*count == 0) return std::unexpected(PipeProtocolError{PipeProtocolError::Kind::closed, {}});
  }
  return next();
}

base::Result<void, PipeProtocolError> write_message(const platform::Descriptor& pipe, const json::Value& message) {
  // The prefix, then the text: the writer's own bytes and, between them, the message's long
  // strings (a state's block text) straight from where the message holds them, never copied.
  json::Writer writer(json::kPluginRules);
  // The pieces may point into `message`, which therefore must not change until the last of them is
  // written.
  writer.keep_long_strings_in_place(kWriteChunkBytes);
  json::write_value(writer, message, json::KeyOrder::as_stored);
  // Checked before the first byte goes out, so a refused message leaves the pipe untouched.
  if (auto length = check_payload_length(writer.size()); !length) return std::unexpected(length.error());
  const auto prefix = length_prefix(writer.size());
  if (auto length = platform::write_all(pipe, prefix, std::nullopt); !length) {
    return std::unexpected(from_pipe(length.error()));
  }
  for (const std::string_view piece : writer.pieces()) {
    const auto bytes = bytes_of(piece);
    for (std::size_t offset = 0; offset < bytes.size(); offset += kWriteChunkBytes) {
      const auto chunk = bytes.subspan(offset, std::min(kWriteChunkBytes, bytes.size() - offset));
      // A failure here can leave part of a frame in the pipe. The other end would take whatever
      // follows as the rest of that payload, so no further message can be sent on it.
      if (auto written = platform::write_all(pipe, chunk, std::nullopt); !written) {
        return std::unexpected(from_pipe(written.error()));
      }
    }
  }
  return {};
}

base::Result<void, PipeProtocolError> PipeSender::queue(const json::Value& message) {
  // Replacing a message that is half sent would break its frame, so the caller must pump until
  // done before queueing the next.
  if (!idle()) return std::unexpected(PipeProtocolError{PipeProtocolError::Kind::pipe, "a message is still going out"});
  auto payload = payload_of(message);
  if (!payload) return std::unexpected(payload.error());
  // The prefix apart from the text, so that a large message is not copied once more behind it.
  prefix_ = length_prefix(payload->size());
  pending_ = std::move(*payload);
  // `sent_` counts prefix and payload together: 0 to 3 is still within the prefix, and 4 is the
  // first byte of the text.
  sent_ = 0;
  return {};
}

// Returns true once everything is out and false when the pipe takes nothing more for now; the
// caller then calls again later and sending resumes at `sent_`.
base::Result<bool, PipeProtocolError> PipeSender::pump(const platform::Descriptor& pipe) {
  while (!idle()) {
    if (sent_ < prefix_.size()) {
      // Even the four prefix bytes may go out in parts: after two of them, the next turn sends the
      // other two.
      auto written = platform::write_some(pipe, std::span<const std::uint8_t>(prefix_).subspan(sent_));
      if (!written) return std::unexpected(from_pipe(written.error()));
      if (*written == 0) return false;
      sent_ += *written;
      continue;
    }
    // With `sent_` at 104 the payload resumes at its byte 100.
    const auto rest = bytes_of(pending_).subspan(sent_ - prefix_.size());
    auto written = platform::write_some(pipe, rest.first(std::min(kWriteChunkBytes, rest.size())));
    if (!written) return std::unexpected(from_pipe(written.error()));
    if (*written == 0) return false;
    sent_ += *written;
  }
  pending_.clear();
  // With the payload cleared, `sent_` equal to the prefix size again means that nothing is left to
  // send.
  sent_ = prefix_.size();
  return true;
}

}  // namespace brindlex::plugin_host::native_process
