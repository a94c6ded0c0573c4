#pragma once
// A sans-I/O WebSocket codec (RFC 6455) for either end of a connection.
//
// Feed it the bytes that arrived and take whole messages, control frames and protocol errors out;
// queue messages and take the encoded bytes to write. It never touches a socket, so a read that
// timed out in the middle of a frame simply resumes with the next bytes. No extension is negotiated,
// so the reserved bits must be clear.
//
// Limits are checked as soon as a frame header arrives, before its payload is buffered: a frame
// above `max_frame_bytes`, or a message that would grow above `max_message_bytes`, is refused at once.
// The write backlog (encoded bytes not yet taken by the writer) is bounded by `max_write_backlog`.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brindlex/base/error.hpp"
#include "brindlex/net/net_error.hpp"
#include "brindlex/net/payload_bytes.hpp"

namespace brindlex::net {

enum class Role : std::uint8_t { server, client };

enum class Opcode : std::uint8_t {
  continuation = 0x0,
  text = 0x1,
  binary = 0x2,
  close = 0x8,
  ping = 0x9,
  pong = 0xA,
};

enum class MessageKind : std::uint8_t { text, binary };

namespace close_code {
inline constexpr std::uint16_t normal = 1000;
inline constexpr std::uint16_t going_away = 1001;
inline constexpr std::uint16_t protocol_error = 1002;
inline constexpr std::uint16_t unsupported_data = 1003;
inline constexpr std::uint16_t invalid_payload = 1007;
inline constexpr std::uint16_t policy_violation = 1008;
inline constexpr std::uint16_t message_too_big = 1009;
inline constexpr std::uint16_t internal_error = 1011;
inline constexpr std::uint16_t service_restart = 1012;
}  // namespace close_code

// A close frame's status code and reason. A close without a code is an empty std::optional.
struct CloseFrame {
  std::uint16_t code = close_code::normal;
  std::string reason;

  friend bool operator==(const CloseFrame&, const CloseFrame&) = default;
};

// "None" for a close without a code, else "<code>" or "<code> <reason>".
std::string describe_close(const std::optional<CloseFrame>& close);

// Codes a peer may put on the wire: 1000-1003, 1007-1014, 3000-4999.
bool is_valid_close_code(std::uint16_t code);

// One thing read from the peer: a whole data message or one control frame.
struct WebSocketEvent {
  enum class Kind : std::uint8_t { text, binary, ping, pong, close };
  Kind kind = Kind::binary;
  PayloadBytes payload;               // the message, or the ping or pong payload
  std::optional<CloseFrame> close;    // close only: absent when the peer sent no code

  [[nodiscard]] std::string_view text() const {
    return {reinterpret_cast<const char*>(payload.data()), payload.size()};
  }
  [[nodiscard]] bool is_data() const { return kind == Kind::text || kind == Kind::binary; }
};

struct WebSocketError {
  enum class Kind : std::uint8_t {
    protocol,           // the peer broke the framing rules (detail says which)
    invalid_utf8,       // a text message or close reason is not UTF-8
    frame_too_large,    // size and limit say by how much
    message_too_large,  // size and limit say by how much
    write_backlog_full, // the frame was not queued
    invalid_send,       // this end asked for something the protocol forbids (detail says what)
    send_after_close,   // a frame after our close frame
    io,                 // the stream failed: see `io`
    connection_closed,  // the close handshake is complete; the connection is over
    already_closed,     // the connection was used after it reported connection_closed
    reset_without_close_handshake,  // the peer ended the stream without a close frame
  };
  Kind kind = Kind::protocol;
  std::string detail;
  std::uint64_t size = 0;
  std::uint64_t limit = 0;
  NetError io;

  static WebSocketError of(Kind kind, std::string detail = {}) {
    WebSocketError error;
    error.kind = kind;
    error.detail = std::move(detail);
    return error;
  }
  static WebSocketError protocol(std::string detail) { return of(Kind::protocol, std::move(detail)); }
  static WebSocketError invalid_send(std::string detail) { return of(Kind::invalid_send, std::move(detail)); }
  static WebSocketError from_io(NetError error) {
    WebSocketError made = of(Kind::io);
    made.io = std::move(error);
    return made;
  }

  // A poll tick that found nothing: would_block or timed_out of the stream.
  [[nodiscard]] bool is_timeout() const { return kind == Kind::io && io.is_timeout(); }
  [[nodiscard]] bool is_capacity() const { return kind == Kind::frame_too_large || kind == Kind::message_too_large; }
  // The close code that answers this error when the connection is still open: 1002, 1007 or 1009.
  [[nodiscard]] std::uint16_t close_code() const;
  [[nodiscard]] std::string text() const;
};

struct CodecSettings {
  std::size_t max_frame_bytes = 16u << 20;
  std::size_t max_message_bytes = 64u << 20;
  std::size_t max_write_backlog = std::numeric_limits<std::size_t>::max();
  // The standard makes clients mask every frame; a server refuses unmasked ones unless this is set.
  bool accept_unmasked_frames = false;
  // Queue a pong for each ping by itself (the ping is reported all the same). Only the latest
  // unanswered ping is answered, so a ping flood cannot grow the backlog.
  bool answer_pings = true;
  // A connection's reads offer the stream this much room when no frame's length says more (a
  // frame's rest is asked for at once, up to 1 MiB ahead).
  std::size_t read_buffer_bytes = 65536;
};

// Masking keys for the client role; the default draws them from the operating system's random source.
using MaskKeySource = std::function<std::array<std::uint8_t, 4>()>;

namespace detail {

// The codec's input and output bytes: grows without zeroing what it adds (the bytes are written
// right after) and moves bytes with memcpy, as a vector with a custom allocator cannot.
class ByteBuffer {
 public:
  [[nodiscard]] std::uint8_t* data() { return bytes_.get() + start_; }
  [[nodiscard]] const std::uint8_t* data() const { return bytes_.get() + start_; }
  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] std::size_t capacity() const { return capacity_; }
  void clear() { size_ = 0; }
  // Growing leaves the new bytes unwritten.
  void resize(std::size_t size) {
    if (size > capacity_) grow(std::max(size, capacity_ * 2));
    size_ = size;
  }
  void reserve(std::size_t capacity) {
    if (capacity > capacity_) grow(capacity);
  }
  void append(std::span<const std::uint8_t> bytes) {
    const std::size_t start = size_;
    resize(size_ + bytes.size());
    if (!bytes.empty()) std::memcpy(data() + start, bytes.data(), bytes.size());
  }
  void erase_front(std::size_t count) {
    if (count < size_) std::memmove(data(), data() + count, size_ - count);
    size_ = count < size_ ? size_ - count : 0;
  }
  // Gives the block away (a message's payload takes it over) with where the bytes start in it; the
  // buffer is left empty.
  struct Released {
    std::unique_ptr<std::uint8_t[]> block;
    std::size_t start = 0;
    std::size_t capacity = 0;
  };
  Released release() {
    Released released{std::move(bytes_), start_, capacity_ + kPage};
    start_ = 0;
    size_ = 0;
    capacity_ = 0;
    return released;
  }

 private:
  void grow(std::size_t capacity) {
    auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(capacity + kPage);
    const std::size_t at = reinterpret_cast<std::uintptr_t>(grown.get()) % kPage;
    const std::size_t start = (kStartInPage + kPage - at) % kPage;
    if (size_ != 0) std::memcpy(grown.get() + start, data(), size_);
    bytes_ = std::move(grown);
    start_ = start;
    capacity_ = capacity;
  }

  // The bytes start half a page into the block. The kernel's copy between socket buffers and user
  // memory is many times slower when the destination lies a few bytes (up to 31) past the source
  // modulo the page size; socket buffers are made of pages, and on loopback buffers that started at
  // or just before a page boundary, as large allocations tend to, met that case often, while
  // buffers half a page in did not.
  static constexpr std::size_t kPage = 4096;
  static constexpr std::size_t kStartInPage = 2048;

  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t start_ = 0;  // where the bytes start in the block
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace detail

class WebSocketCodec {
 public:
  enum class State : std::uint8_t {
    open,
    close_sent,  // our close is queued; waiting for the peer's
    closed,      // both close frames exchanged (or our reply to the peer's close queued)
  };

  WebSocketCodec(Role role, CodecSettings settings, MaskKeySource mask_keys = {});

  [[nodiscard]] Role role() const { return role_; }
  [[nodiscard]] const CodecSettings& settings() const { return settings_; }
  // New limits apply from the next frame header on.
  void set_settings(const CodecSettings& settings) { settings_ = settings; }
  [[nodiscard]] State state() const { return state_; }
  [[nodiscard]] bool close_received() const { return state_ == State::closed; }
  [[nodiscard]] bool close_sent() const { return state_ != State::open; }

  // ---- input ----
  void receive(std::span<const std::uint8_t> bytes);
  // The same without a copy: room to read into, then received(n) for the n bytes that were put
  // there. The room holds at least `at_least` bytes, except in the middle of a frame of 4 KiB or
  // more: then it is the rest of that frame (up to 1 MiB at a time), so that no read goes past the
  // frame's end and its buffer can become the message's payload without a copy.
  std::span<std::uint8_t> receive_buffer(std::size_t at_least);
  // Room for a scattering read: in the middle of a large frame, `rest` is the rest of that frame
  // (as receive_buffer gives it) and `after` room for what follows, in a block of its own that
  // becomes the input once the frame is taken, so that one read can end the frame and start the
  // next without either being copied. Otherwise `rest` is receive_buffer's room and `after` empty.
  // received(n) counts the bytes into `rest` first.
  struct ReceiveRoom {
    std::span<std::uint8_t> rest;
    std::span<std::uint8_t> after;
  };
  ReceiveRoom receive_buffers(std::size_t at_least);
  void received(std::size_t count);
  [[nodiscard]] std::size_t buffered_input() const { return input_bytes() + spill_.size() - spill_reserved_; }

  // The next event from the bytes received so far, or nothing until more arrive. After the peer's
  // close frame nothing more is read. An error leaves the codec unusable for reading.
  base::Result<std::optional<WebSocketEvent>, WebSocketError> next_event();

  // ---- output ----
  base::Result<void, WebSocketError> send_message(MessageKind kind, std::span<const std::uint8_t> payload);
  base::Result<void, WebSocketError> send_text(std::string_view text);
  base::Result<void, WebSocketError> send_binary(std::span<const std::uint8_t> payload);
  // One frame of a fragmented message: the kind counts for the first fragment only.
  base::Result<void, WebSocketError> send_fragment(MessageKind kind, std::span<const std::uint8_t> payload, bool final);
  base::Result<void, WebSocketError> send_ping(std::span<const std::uint8_t> payload);
  base::Result<void, WebSocketError> send_pong(std::span<const std::uint8_t> payload);
  // A reason longer than a control frame allows is cut at a character boundary; bytes that are
  // not UTF-8 are sent as U+FFFD.
  base::Result<void, WebSocketError> send_close(const std::optional<CloseFrame>& close);

  // A data message framed for writing in place, without copying its payload: the header comes
  // back and the caller writes it, then the payload, itself. Only for payloads of 4 KiB or more in
  // frames without a mask (the server's) when nothing else waits to be written; otherwise nothing
  // comes back and the caller sends the message as usual. Refuses what send_message refuses, with
  // the same errors.
  struct FrameHead {
    std::array<std::uint8_t, 10> bytes{};
    std::size_t length = 0;
    [[nodiscard]] std::span<const std::uint8_t> view() const { return {bytes.data(), length}; }
  };
  base::Result<std::optional<FrameHead>, WebSocketError> frame_in_place(MessageKind kind,
                                                                       std::span<const std::uint8_t> payload);
  // A data message of less than 4 KiB framed whole into `out`: its header, a client's masking key,
  // then the payload (masked for a client), for the caller to write at once instead of queueing it.
  // Only when the message would be the first thing to write and send_message would take it;
  // otherwise nothing comes back, nothing has changed, and the caller sends the message as usual,
  // which also gives any refusal its error.
  static constexpr std::size_t kSmallPayloadLimit = 4096;  // payloads below it
  static constexpr std::size_t kSmallFrameBytes = 4 + 4 + kSmallPayloadLimit - 1;
  std::optional<std::size_t> frame_small(MessageKind kind, std::span<const std::uint8_t> payload,
                                         std::span<std::uint8_t, kSmallFrameBytes> out);
  // What the stream did not take of a frame written in place (the rest of its header, then the rest
  // of its payload) joins the pending output.
  void queue_unwritten(std::span<const std::uint8_t> header_rest, std::span<const std::uint8_t> payload_rest);

  // Encoded bytes waiting to be written; consume_output(n) after n of them were written.
  std::span<const std::uint8_t> pending_output();
  void consume_output(std::size_t count);
  [[nodiscard]] bool has_pending_output() const { return output_.size() > output_start_ || pong_due_; }

 private:
  struct FrameHeader {
    bool final = false;
    Opcode opcode = Opcode::binary;
    bool masked = false;
    std::array<std::uint8_t, 4> mask{};
    std::uint64_t length = 0;
    std::size_t header_length = 0;
  };

  base::Result<std::optional<FrameHeader>, WebSocketError> parse_header() const;
  [[nodiscard]] std::size_t input_bytes() const { return input_.size() - input_start_ - input_reserved_; }
  void compact_input();
  std::span<std::uint8_t> reserve_input(std::size_t at_least);
  // Puts the bytes read past a large frame behind the input; false when there were none.
  bool merge_spill();
  PayloadBytes take_payload(const FrameHeader& header, std::span<std::uint8_t> payload);
  base::Result<std::optional<WebSocketEvent>, WebSocketError> handle_control(const FrameHeader& header,
                                                                             std::span<std::uint8_t> payload);
  base::Result<void, WebSocketError> queue_frame(Opcode opcode, bool final, std::span<const std::uint8_t> payload);
  [[nodiscard]] std::size_t encoded_size(std::size_t payload) const;
  void encode_frame(Opcode opcode, bool final, std::span<const std::uint8_t> payload);
  // The header bytes of a frame, the mask key excluded; returns their count. Inline (defined in the
  // codec's source, its only user) with next_mask_key, as a small message's frame is built with them.
  inline std::size_t write_header(std::uint8_t* out, Opcode opcode, bool final, std::size_t payload) const;
  void materialize_due_pong();
  inline std::array<std::uint8_t, 4> next_mask_key();
  [[gnu::noinline]] void refill_mask_keys();

  Role role_;
  CodecSettings settings_;
  MaskKeySource mask_keys_;
  State state_ = State::open;
  std::optional<WebSocketError> read_failure_;

  detail::ByteBuffer input_;
  std::size_t input_start_ = 0;
  std::size_t input_reserved_ = 0;  // bytes of input_ handed out by receive_buffer, not yet received
  detail::ByteBuffer spill_;        // bytes read past the large frame that ends input_
  std::size_t spill_reserved_ = 0;  // bytes of spill_ handed out by receive_buffers, not yet received
  PayloadBytes message_;
  std::optional<MessageKind> message_kind_;  // a fragmented message is being received
  std::size_t text_checked_ = 0;             // bytes of message_ known to be valid UTF-8

  detail::ByteBuffer output_;
  std::size_t output_start_ = 0;
  std::optional<MessageKind> sending_fragments_;
  bool pong_due_ = false;
  std::vector<std::uint8_t> pong_payload_;

  // Masking keys drawn 4096 at a time: each draw from the generator has a fixed cost that small
  // messages would otherwise feel. Allocated by the first masked frame, so a server holds none.
  std::vector<std::uint8_t> random_pool_;
  std::size_t random_used_ = 0;
};

}  // namespace brindlex::net
