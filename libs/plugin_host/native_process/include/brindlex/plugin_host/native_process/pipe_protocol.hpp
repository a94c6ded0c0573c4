#pragma once
// The framing of the two pipes between the plugin's out-of-process adapter and brindlex-native-host:
// each message is a little-endian u32 length, 1 to 29,360,128, then that many bytes of one JSON
// object on one line. One receive buffer per pipe, owned by the one thread that reads the pipe.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brindlex/base/error.hpp"
#include "brindlex/json/value.hpp"
#include "brindlex/platform/descriptor.hpp"

namespace brindlex::plugin_host::native_process {

inline constexpr std::size_t kMaxPayloadBytes = 29'360'128;
inline constexpr std::size_t kMaxBufferedBytes = kMaxPayloadBytes + 4;
inline constexpr std::size_t kWriteChunkBytes = 65'536;
// The generation of this protocol, sent as "abi".
inline constexpr int kAbiGeneration = 2;

// The 64 lower-case hexadecimal digits fixed for this build; the plugin and the host of one build
// carry the same.
std::string_view build_fingerprint();
// "Brindlex.NativeABI2:" followed by the fingerprint, for brindlex_native_build_receipt.
const char* build_receipt();

struct PipeProtocolError {
  enum class Kind : std::uint8_t {
    pipe,         // the system refused a read or write
    closed,       // the other end is gone
    bad_length,   // a length of 0 or above the limit
    bad_json,     // a payload that is not JSON
    not_object,   // JSON whose top level is no object
    too_long,     // a message to send that is longer than the limit
  };
  Kind kind = Kind::pipe;
  std::string detail;

  [[nodiscard]] std::string text() const;
};

// The length prefix and the payload of one message, the payload written on one line with the
// members in the order they are stored.
base::Result<std::string, PipeProtocolError> frame_message(const json::Value& message);

// The receive buffer of one pipe and the reader over it.
class PipeReceiver {
 public:
  // Takes what the pipe holds now (never more than the buffer has room for, so a stream of legal
  // messages never overflows it), without waiting, then at most one complete message out of the
  // buffer. Nothing: no complete message yet. An error leaves the pipe broken for good.
  base::Result<std::optional<json::Value>, PipeProtocolError> read(const platform::Descriptor& pipe);

  // Bytes that arrived some other way: takes as many as there is room for, and says how many.
  std::size_t feed(std::span<const std::uint8_t> bytes);
  // One complete message out of the buffer, if there is one; later bytes stay for the next call.
  base::Result<std::optional<json::Value>, PipeProtocolError> next();

  [[nodiscard]] std::size_t buffered() const { return buffer_.size(); }

 private:
  std::string buffer_;
};

// Sends one message, waiting as long as the pipe needs to take all of it: the length with one
// write, the payload in chunks of at most 64 KiB.
base::Result<void, PipeProtocolError> write_message(const platform::Descriptor& pipe, const json::Value& message);

// Sends messages without ever waiting, for a writer that must watch its peer between writes: a
// message is queued whole, and each pump writes what the pipe takes now.
class PipeSender {
 public:
  [[nodiscard]] bool idle() const { return sent_ == prefix_.size() + pending_.size(); }
  // Queues one message; refused while the previous one is still going out, and when too long.
  base::Result<void, PipeProtocolError> queue(const json::Value& message);
  // Writes what the pipe takes now: true once the queued message is out whole.
  base::Result<bool, PipeProtocolError> pump(const platform::Descriptor& pipe);

 private:
  // The queued message's length prefix and text; sent_ counts the bytes of both written so far.
  std::array<std::uint8_t, 4> prefix_{};
  std::string pending_;
  std::size_t sent_ = 4;
};

}  // namespace brindlex::plugin_host::native_process
