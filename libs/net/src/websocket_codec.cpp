#include "brindlex/net/websocket_codec.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <random>

#include "brindlex/base/byte_order.hpp"
#include "brindlex/base/random.hpp"
#include "brindlex/base/text.hpp"

namespace brindlex::net {
namespace {

constexpr std::size_t kMaxControlPayload = 125;
constexpr std::array<std::uint8_t, 4> kNoMask{};
constexpr std::size_t kInPlaceBytes = 4096;

bool is_control(Opcode opcode) { return (static_cast<std::uint8_t>(opcode) & 0x8) != 0; }

bool is_known(std::uint8_t opcode) {
  return opcode <= 0x2 || (opcode >= 0x8 && opcode <= 0xA);
}

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The narrow part of masking, shared by both versions below: eight bytes at a time, then the last
// few. `word` is the key as a little-endian word whose first byte masks `in[0]`.
[[gnu::always_inline]] inline void mask_words(std::uint8_t* out, const std::uint8_t* in, std::size_t size,
                                              std::uint32_t word) {
  const std::uint64_t wide = word | (std::uint64_t{word} << 32);
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t chunk = 0;
    std::memcpy(&chunk, in + i, 8);
    chunk ^= wide;
    std::memcpy(out + i, &chunk, 8);
  }
  for (; i < size; ++i) out[i] = static_cast<std::uint8_t>(in[i] ^ (word >> (8 * (i % 4))));
}

// Masks (or unmasks: the same operation) `size` bytes from `in` into `out`, which may be `in`; the
// key's byte at `phase` comes first. Thirty-two bytes at a time, since the key repeats every four;
// processors with AVX2 get a build of their own. The stores are aligned first: stores that straddle
// cache lines make the pass up to twice as slow, and a frame's payload starts a few bytes into a
// buffer. ThreadSanitizer builds take the default build only: the clones' resolver runs while the
// program is relocated, before the sanitizer's runtime is up, and crashes the program at load.
#if defined(__SANITIZE_THREAD__)
#define BRINDLEX_MASK_CLONES
#else
#define BRINDLEX_MASK_CLONES [[gnu::target_clones("avx2", "default")]]
#endif
BRINDLEX_MASK_CLONES void mask_copy(std::uint8_t* out, const std::uint8_t* in, std::size_t size,
                                                         const std::array<std::uint8_t, 4>& key, std::size_t phase = 0) {
  using Block [[gnu::vector_size(32)]] = std::uint64_t;
  if (size >= 256) {
    const std::size_t head = (32 - reinterpret_cast<std::uintptr_t>(out) % 32) % 32;
    for (std::size_t k = 0; k < head; ++k) out[k] = static_cast<std::uint8_t>(in[k] ^ key[(phase + k) % 4]);
    out += head;
    in += head;
    size -= head;
    phase += head;
  }
  // The key as a word, turned so that its byte at `phase` comes first (the bytes are little-endian),
  // then repeated: every block of 32 or 8 bytes starts at the same point of the key.
  std::uint32_t word = 0;
  std::memcpy(&word, key.data(), sizeof word);
  word = std::rotr(word, static_cast<int>(8 * (phase % 4)));
  const std::uint64_t wide = word | (std::uint64_t{word} << 32);
  std::size_t i = 0;
  if (size >= 32) {
    const Block pattern = {wide, wide, wide, wide};  // built in a register: no store to forward
    for (; i + 128 <= size; i += 128) {
      Block first, second, third, fourth;
      std::memcpy(&first, in + i, 32);
      std::memcpy(&second, in + i + 32, 32);
      std::memcpy(&third, in + i + 64, 32);
      std::memcpy(&fourth, in + i + 96, 32);
      first ^= pattern;
      second ^= pattern;
      third ^= pattern;
      fourth ^= pattern;
      std::memcpy(out + i, &first, 32);
      std::memcpy(out + i + 32, &second, 32);
      std::memcpy(out + i + 64, &third, 32);
      std::memcpy(out + i + 96, &fourth, 32);
    }
    for (; i + 32 <= size; i += 32) {
      Block block;
      std::memcpy(&block, in + i, sizeof block);
      block ^= pattern;
      std::memcpy(out + i, &block, sizeof block);
    }
  }
  mask_words(out + i, in + i, size - i, word);  // `i` is a multiple of 32: the key's phase is the same
}

// Short payloads, as most messages are, are masked here eight bytes at a time: the call to the
// dispatched wide version costs more than its width saves below a few hundred bytes.
constexpr std::size_t kShortMask = 256;
inline void mask_short(std::uint8_t* out, const std::uint8_t* in, std::size_t size, const std::array<std::uint8_t, 4>& key) {
  std::uint32_t word = 0;
  std::memcpy(&word, key.data(), sizeof word);
  mask_words(out, in, size, word);
}

WebSocketError too_large(WebSocketError::Kind kind, std::uint64_t size, std::uint64_t limit) {
  WebSocketError error = WebSocketError::of(kind);
  error.size = size;
  error.limit = limit;
  return error;
}

}  // namespace

// ---- close frames and errors ----------------------------------------------------------------

bool is_valid_close_code(std::uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

std::string describe_close(const std::optional<CloseFrame>& close) {
  if (!close) return "None";
  std::string text = std::to_string(close->code);
  if (!close->reason.empty()) text += " " + close->reason;
  return text;
}

std::uint16_t WebSocketError::close_code() const {
  switch (kind) {
    case Kind::invalid_utf8: return close_code::invalid_payload;
    case Kind::frame_too_large:
    case Kind::message_too_large: return close_code::message_too_big;
    default: return close_code::protocol_error;
  }
}

std::string WebSocketError::text() const {
  switch (kind) {
    case Kind::protocol: return "WebSocket protocol error: " + detail;
    case Kind::invalid_utf8: return "WebSocket text is not valid UTF-8";
    case Kind::frame_too_large:
      return "WebSocket frame of " + std::to_string(size) + " bytes exceeds the limit of " + std::to_string(limit) +
             " bytes";
    case Kind::message_too_large:
      return "WebSocket message of " + std::to_string(size) + " bytes exceeds the limit of " + std::to_string(limit) +
             " bytes";
    case Kind::write_backlog_full:
      return "WebSocket write backlog full: " + std::to_string(size) + " bytes would exceed the limit of " +
             std::to_string(limit) + " bytes";
    case Kind::invalid_send: return "WebSocket send refused: " + detail;
    case Kind::send_after_close: return "WebSocket send after the close frame";
    case Kind::io: return io.text();
    case Kind::connection_closed: return "WebSocket connection closed";
    case Kind::already_closed: return "WebSocket connection already closed";
    case Kind::reset_without_close_handshake:
      return "WebSocket protocol error: connection reset without closing handshake";
  }
  return "WebSocket error";
}

// ---- codec ------------------------------------------------------------------------------------

WebSocketCodec::WebSocketCodec(Role role, CodecSettings settings, MaskKeySource mask_keys)
    : role_(role), settings_(settings), mask_keys_(std::move(mask_keys)) {}

void WebSocketCodec::compact_input() {
  // A buffer handed out and not filled holds nothing.
  input_.resize(input_.size() - input_reserved_);
  input_reserved_ = 0;
  spill_.resize(spill_.size() - spill_reserved_);
  spill_reserved_ = 0;
  (void)merge_spill();
  // Drop what was consumed before growing, so a long connection reuses one buffer.
  if (input_start_ == input_.size()) {
    input_.clear();
    input_start_ = 0;
  } else if (input_start_ > 4096 && input_start_ * 2 > input_.size()) {
    input_.erase_front(input_start_);
    input_start_ = 0;
  }
}

bool WebSocketCodec::merge_spill() {
  if (spill_.size() == 0 || spill_reserved_ != 0 || input_reserved_ != 0) return false;
  if (input_start_ == input_.size()) {
    // The usual case: the frame before it is taken, and its block becomes the input as it is.
    input_ = std::exchange(spill_, {});
    input_start_ = 0;
  } else {
    input_.append({spill_.data(), spill_.size()});
    spill_.clear();
  }
  return true;
}

void WebSocketCodec::receive(std::span<const std::uint8_t> bytes) {
  compact_input();
  input_.append(bytes);
}

std::span<std::uint8_t> WebSocketCodec::receive_buffer(std::size_t at_least) {
  compact_input();
  return reserve_input(at_least);
}

namespace {
constexpr std::size_t kMostAhead = 1u << 20;
}  // namespace

std::span<std::uint8_t> WebSocketCodec::reserve_input(std::size_t at_least) {
  std::size_t room = at_least;
  // With a frame's header in, the rest of the frame is asked for at once (within a bound), so that a
  // large message arrives in few reads; a large frame's rest is asked for exactly, so that the frame
  // ends the buffer and the buffer can become its payload.
  if (auto header = parse_header(); header && *header) {
    const std::uint64_t frame_end = (*header)->header_length + (*header)->length;
    if (frame_end > input_bytes()) {
      const auto rest = static_cast<std::size_t>(std::min<std::uint64_t>(frame_end - input_bytes(), kMostAhead));
      room = (*header)->length >= kInPlaceBytes ? rest : std::max(room, rest);
    }
  }
  const std::size_t start = input_.size();
  input_.resize(start + room);
  input_reserved_ = room;
  return {input_.data() + start, room};
}

WebSocketCodec::ReceiveRoom WebSocketCodec::receive_buffers(std::size_t at_least) {
  compact_input();
  ReceiveRoom room;
  room.rest = reserve_input(at_least);
  auto header = parse_header();
  const bool ends_a_large_frame = header && *header && (*header)->length >= kInPlaceBytes &&
                                  (*header)->header_length + (*header)->length == input_bytes() + input_reserved_;
  if (ends_a_large_frame) {
    // The next frame goes to a block as large as this one (within the read-ahead bound), so that it
    // too can end its block without the block growing.
    spill_.reserve(std::min(std::max(at_least, input_.capacity()), kMostAhead));
    const std::size_t after = std::min(std::max(at_least, spill_.capacity()), kMostAhead);
    spill_.resize(after);
    spill_reserved_ = after;
    room.after = {spill_.data(), after};
  }
  return room;
}

void WebSocketCodec::received(std::size_t count) {
  const std::size_t into_input = std::min(count, input_reserved_);
  input_.resize(input_.size() - input_reserved_ + into_input);
  input_reserved_ = 0;
  const std::size_t into_spill = std::min(count - into_input, spill_reserved_);
  spill_.resize(spill_.size() - spill_reserved_ + into_spill);
  spill_reserved_ = 0;
}

base::Result<std::optional<WebSocketCodec::FrameHeader>, WebSocketError> WebSocketCodec::parse_header() const {
  const std::span<const std::uint8_t> bytes(input_.data() + input_start_, input_bytes());
  if (bytes.size() < 2) return std::nullopt;
  FrameHeader header;
  header.final = (bytes[0] & 0x80) != 0;
  if ((bytes[0] & 0x70) != 0) return std::unexpected(WebSocketError::protocol("reserved bits are set"));
  const std::uint8_t opcode = bytes[0] & 0x0F;
  if (!is_known(opcode)) {
    return std::unexpected(WebSocketError::protocol("unknown opcode " + std::to_string(opcode)));
  }
  header.opcode = static_cast<Opcode>(opcode);
  header.masked = (bytes[1] & 0x80) != 0;
  const std::uint8_t length_code = bytes[1] & 0x7F;
  std::size_t offset = 2;
  if (length_code == 126) {
    if (bytes.size() < 4) return std::nullopt;
    header.length = base::read_be<std::uint16_t>(bytes, 2);
    offset = 4;
  } else if (length_code == 127) {
    if (bytes.size() < 10) return std::nullopt;
    if ((bytes[2] & 0x80) != 0) return std::unexpected(WebSocketError::protocol("frame length has its top bit set"));
    header.length = base::read_be<std::uint64_t>(bytes, 2);
    offset = 10;
  } else {
    header.length = length_code;
  }

  if (is_control(header.opcode)) {
    if (!header.final) return std::unexpected(WebSocketError::protocol("fragmented control frame"));
    if (header.length > kMaxControlPayload) {
      return std::unexpected(WebSocketError::protocol("control frame payload of " + std::to_string(header.length) +
                                                      " bytes exceeds 125 bytes"));
    }
  }
  if (role_ == Role::server && !header.masked && !settings_.accept_unmasked_frames) {
    return std::unexpected(WebSocketError::protocol("unmasked frame from client"));
  }
  if (role_ == Role::client && header.masked) {
    return std::unexpected(WebSocketError::protocol("masked frame from server"));
  }
  if (header.length > settings_.max_frame_bytes) {
    return std::unexpected(too_large(WebSocketError::Kind::frame_too_large, header.length, settings_.max_frame_bytes));
  }
  if (!is_control(header.opcode)) {
    if (header.opcode == Opcode::continuation && !message_kind_) {
      return std::unexpected(WebSocketError::protocol("continuation frame without a message to continue"));
    }
    if (header.opcode != Opcode::continuation && message_kind_) {
      return std::unexpected(WebSocketError::protocol("new data frame while a fragmented message is unfinished"));
    }
    const std::uint64_t message_size = message_.size() + header.length;
    if (message_size > settings_.max_message_bytes) {
      return std::unexpected(too_large(WebSocketError::Kind::message_too_large, message_size,
                                       settings_.max_message_bytes));
    }
  }
  if (header.masked) {
    if (bytes.size() < offset + 4) return std::nullopt;
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), 4, header.mask.begin());
    offset += 4;
  }
  header.header_length = offset;
  return header;
}

base::Result<std::optional<WebSocketEvent>, WebSocketError> WebSocketCodec::next_event() {
  if (read_failure_) return std::unexpected(*read_failure_);
  auto fail = [this](WebSocketError error) -> base::Result<std::optional<WebSocketEvent>, WebSocketError> {
    read_failure_ = error;
    return std::unexpected(std::move(error));
  };
  for (;;) {
    if (close_received()) return std::nullopt;
    auto parsed = parse_header();
    if (!parsed) return fail(std::move(parsed.error()));
    if (!*parsed) {
      if (merge_spill()) continue;
      return std::nullopt;
    }
    const FrameHeader& header = **parsed;
    if (input_bytes() - header.header_length < header.length) {
      if (merge_spill()) continue;
      return std::nullopt;
    }
    const std::span<std::uint8_t> payload(input_.data() + input_start_ + header.header_length,
                                          static_cast<std::size_t>(header.length));
    input_start_ += header.header_length + payload.size();
    // A whole message in one frame is unmasked as it is copied out: one pass over its bytes.
    if (!is_control(header.opcode) && header.final && message_.empty()) {
      if (header.opcode != Opcode::continuation) {
        message_kind_ = header.opcode == Opcode::text ? MessageKind::text : MessageKind::binary;
      }
      WebSocketEvent event;
      event.kind = *message_kind_ == MessageKind::text ? WebSocketEvent::Kind::text : WebSocketEvent::Kind::binary;
      event.payload = take_payload(header, payload);
      message_kind_.reset();
      if (event.kind == WebSocketEvent::Kind::text && !base::is_valid_utf8(event.text())) {
        return fail(WebSocketError::of(WebSocketError::Kind::invalid_utf8));
      }
      return event;
    }
    if (header.masked) mask_copy(payload.data(), payload.data(), payload.size(), header.mask);

    if (is_control(header.opcode)) {
      auto event = handle_control(header, payload);
      if (!event) return fail(std::move(event.error()));
      return event;
    }
    if (header.opcode != Opcode::continuation) {
      message_kind_ = header.opcode == Opcode::text ? MessageKind::text : MessageKind::binary;
    }
    WebSocketEvent event;
    event.kind = *message_kind_ == MessageKind::text ? WebSocketEvent::Kind::text : WebSocketEvent::Kind::binary;
    {
      message_.append(payload);
      if (!header.final) {
        // Text is checked fragment by fragment, so bad bytes fail at once instead of after the
        // whole message was buffered; only a character cut by the fragment boundary may wait.
        if (*message_kind_ == MessageKind::text) {
          const std::string_view unchecked = as_text(std::span(message_).subspan(text_checked_));
          const auto invalid = base::first_invalid_utf8(unchecked);
          if (invalid && !base::is_cut_utf8_character(unchecked.substr(*invalid))) {
            return fail(WebSocketError::of(WebSocketError::Kind::invalid_utf8));
          }
          text_checked_ += invalid.value_or(unchecked.size());
        }
        continue;
      }
      event.payload = std::move(message_);
      message_.clear();
      text_checked_ = 0;
    }
    message_kind_.reset();
    if (event.kind == WebSocketEvent::Kind::text && !base::is_valid_utf8(event.text())) {
      return fail(WebSocketError::of(WebSocketError::Kind::invalid_utf8));
    }
    return event;
  }
}

// A whole message in one frame leaves the input as its payload, unmasked on the way: one pass over
// its bytes.
PayloadBytes WebSocketCodec::take_payload(const FrameHeader& header, std::span<std::uint8_t> payload) {
  const std::array<std::uint8_t, 4>& key = header.masked ? header.mask : kNoMask;
  // A large frame that (nearly) ends the input is unmasked where it lies and the input's block
  // becomes the payload, as long as the payload fills a fair part of the block; the few bytes after
  // it move to a fresh block of the same size.
  const std::size_t after = input_bytes();
  if (payload.size() >= kInPlaceBytes && after <= kInPlaceBytes && input_reserved_ == 0 &&
      payload.size() * 4 >= input_.capacity()) {
    if (header.masked) mask_copy(payload.data(), payload.data(), payload.size(), key);
    const std::size_t capacity = input_.capacity();
    const auto offset = static_cast<std::size_t>(payload.data() - input_.data());
    const std::uint8_t* const rest = input_.data() + input_start_;
    auto released = input_.release();
    PayloadBytes taken = PayloadBytes::adopt(std::move(released.block), released.capacity, released.start + offset,
                                             payload.size());
    input_start_ = 0;
    // Bytes read past the frame into a block of their own (the usual case) make that block the
    // input; the next loop of next_event takes it up.
    if (after != 0 || spill_.size() == 0) {
      input_.reserve(capacity);
      input_.append({rest, after});
    }
    return taken;
  }
  PayloadBytes copy;
  copy.resize_for_overwrite(payload.size());
  if (!header.masked && payload.size() < kInPlaceBytes) {
    if (!payload.empty()) std::memcpy(copy.data(), payload.data(), payload.size());
  } else if (payload.size() < kShortMask) {
    mask_short(copy.data(), payload.data(), payload.size(), key);
  } else {
    // A large unmasked payload is copied the same way: memcpy's string move can be many times
    // slower when the two buffers lie a few bytes apart modulo the page size, as the codec's and
    // a fresh block often do.
    mask_copy(copy.data(), payload.data(), payload.size(), key);
  }
  return copy;
}

base::Result<std::optional<WebSocketEvent>, WebSocketError> WebSocketCodec::handle_control(
    const FrameHeader& header, std::span<std::uint8_t> payload) {
  WebSocketEvent event;
  event.payload = PayloadBytes(payload);
  switch (header.opcode) {
    case Opcode::ping:
      event.kind = WebSocketEvent::Kind::ping;
      if (settings_.answer_pings && state_ == State::open) {
        pong_due_ = true;
        pong_payload_.assign(payload.begin(), payload.end());
      }
      return event;
    case Opcode::pong:
      event.kind = WebSocketEvent::Kind::pong;
      return event;
    default:
      break;
  }
  event.kind = WebSocketEvent::Kind::close;
  if (payload.size() == 1) return std::unexpected(WebSocketError::protocol("close frame with a one-byte payload"));
  if (payload.size() >= 2) {
    const auto code = base::read_be<std::uint16_t>(payload, 0);
    if (!is_valid_close_code(code)) {
      return std::unexpected(WebSocketError::protocol("invalid close code " + std::to_string(code)));
    }
    const std::string_view reason = as_text(payload.subspan(2));
    if (!base::is_valid_utf8(reason)) return std::unexpected(WebSocketError::of(WebSocketError::Kind::invalid_utf8));
    event.close = CloseFrame{code, std::string(reason)};
  }
  event.payload.clear();
  if (state_ == State::open) {
    // Answer with the peer's code, as the standard suggests; the reply is never refused for the
    // backlog, since nothing may follow it.
    materialize_due_pong();
    pong_due_ = false;
    std::uint8_t reply[2];
    std::span<const std::uint8_t> reply_payload;
    if (event.close) {
      base::write_be(reply, 0, event.close->code);
      reply_payload = reply;
    }
    encode_frame(Opcode::close, true, reply_payload);
  }
  state_ = State::closed;
  return event;
}

// ---- output -----------------------------------------------------------------------------------

std::size_t WebSocketCodec::encoded_size(std::size_t payload) const {
  const std::size_t length_bytes = payload < 126 ? 0 : payload <= 0xFFFF ? 2 : 8;
  return 2 + length_bytes + (role_ == Role::client ? 4 : 0) + payload;
}

void WebSocketCodec::refill_mask_keys() {
  constexpr std::size_t kPoolBytes = 16384;
  random_pool_.resize(kPoolBytes);
  if (!base::fill_random(random_pool_)) {
    std::random_device device;
    for (auto& byte : random_pool_) byte = static_cast<std::uint8_t>(device());
  }
  random_used_ = 0;
}

std::array<std::uint8_t, 4> WebSocketCodec::next_mask_key() {
  if (mask_keys_) [[unlikely]] return mask_keys_();
  if (random_used_ + 4 > random_pool_.size()) [[unlikely]] refill_mask_keys();
  std::array<std::uint8_t, 4> key;
  std::memcpy(key.data(), random_pool_.data() + random_used_, key.size());
  random_used_ += 4;
  return key;
}

std::size_t WebSocketCodec::write_header(std::uint8_t* out, Opcode opcode, bool final, std::size_t payload) const {
  std::uint8_t* const start = out;
  *out++ = static_cast<std::uint8_t>((final ? 0x80 : 0x00) | static_cast<std::uint8_t>(opcode));
  const std::uint8_t mask_bit = role_ == Role::client ? 0x80 : 0x00;
  if (payload < 126) {
    *out++ = static_cast<std::uint8_t>(mask_bit | payload);
  } else if (payload <= 0xFFFF) {
    *out++ = mask_bit | 126;
    base::write_be(std::span(out, 2), 0, static_cast<std::uint16_t>(payload));
    out += 2;
  } else {
    *out++ = mask_bit | 127;
    base::write_be(std::span(out, 8), 0, std::uint64_t{payload});
    out += 8;
  }
  return static_cast<std::size_t>(out - start);
}

void WebSocketCodec::encode_frame(Opcode opcode, bool final, std::span<const std::uint8_t> payload) {
  if (output_start_ == output_.size()) {
    output_.clear();
    output_start_ = 0;
  }
  const std::size_t start = output_.size();
  output_.resize(start + encoded_size(payload.size()));
  std::uint8_t* out = output_.data() + start;
  out += write_header(out, opcode, final, payload.size());
  if (role_ == Role::client) {
    // Masked as it is copied: one pass over the payload.
    const auto key = next_mask_key();
    std::copy(key.begin(), key.end(), out);
    mask_copy(out + 4, payload.data(), payload.size(), key);
  } else if (!payload.empty()) {
    std::memcpy(out, payload.data(), payload.size());
  }
}

void WebSocketCodec::materialize_due_pong() {
  if (!pong_due_) return;
  if (state_ != State::open) {
    pong_due_ = false;
    return;
  }
  const std::size_t pending = output_.size() - output_start_;
  if (pending + encoded_size(pong_payload_.size()) > settings_.max_write_backlog) return;  // stays due
  pong_due_ = false;
  encode_frame(Opcode::pong, true, pong_payload_);
}

base::Result<void, WebSocketError> WebSocketCodec::queue_frame(Opcode opcode, bool final,
                                                               std::span<const std::uint8_t> payload) {
  if (close_sent()) return std::unexpected(WebSocketError::of(WebSocketError::Kind::send_after_close));
  materialize_due_pong();
  const std::size_t pending = output_.size() - output_start_;
  const std::size_t size = encoded_size(payload.size());
  if (pending + size > settings_.max_write_backlog) {
    auto error = too_large(WebSocketError::Kind::write_backlog_full, pending + size, settings_.max_write_backlog);
    return std::unexpected(std::move(error));
  }
  encode_frame(opcode, final, payload);
  return {};
}

base::Result<void, WebSocketError> WebSocketCodec::send_message(MessageKind kind, std::span<const std::uint8_t> payload) {
  if (sending_fragments_) {
    return std::unexpected(WebSocketError::invalid_send("a fragmented message is unfinished"));
  }
  if (kind == MessageKind::text && !base::is_valid_utf8(as_text(payload))) {
    return std::unexpected(WebSocketError::invalid_send("text is not valid UTF-8"));
  }
  return queue_frame(kind == MessageKind::text ? Opcode::text : Opcode::binary, true, payload);
}

base::Result<std::optional<WebSocketCodec::FrameHead>, WebSocketError> WebSocketCodec::frame_in_place(
    MessageKind kind, std::span<const std::uint8_t> payload) {
  // A masked frame must be copied anyway, and a small payload is cheaper copied behind its header
  // than gathered by the system from two places: send_message does all the checks then.
  if (role_ == Role::client || payload.size() < kInPlaceBytes) return std::nullopt;
  // The checks of send_message and queue_frame, in their order.
  if (sending_fragments_) {
    return std::unexpected(WebSocketError::invalid_send("a fragmented message is unfinished"));
  }
  if (kind == MessageKind::text && !base::is_valid_utf8(as_text(payload))) {
    return std::unexpected(WebSocketError::invalid_send("text is not valid UTF-8"));
  }
  if (close_sent()) return std::unexpected(WebSocketError::of(WebSocketError::Kind::send_after_close));
  materialize_due_pong();
  // Queued bytes go first.
  if (output_.size() > output_start_ || pong_due_) return std::nullopt;
  const std::size_t size = encoded_size(payload.size());
  if (size > settings_.max_write_backlog) {
    return std::unexpected(too_large(WebSocketError::Kind::write_backlog_full, size, settings_.max_write_backlog));
  }
  FrameHead head;
  head.length = write_header(head.bytes.data(), kind == MessageKind::text ? Opcode::text : Opcode::binary, true,
                             payload.size());
  return head;
}

std::optional<std::size_t> WebSocketCodec::frame_small(MessageKind kind, std::span<const std::uint8_t> payload,
                                                       std::span<std::uint8_t, kSmallFrameBytes> out) {
  // Anything send_message would refuse, and anything that must leave first, takes the usual way.
  const std::size_t size = encoded_size(payload.size());
  if (payload.size() >= kSmallPayloadLimit || sending_fragments_ || close_sent() || has_pending_output() ||
      size > settings_.max_write_backlog || (kind == MessageKind::text && !base::is_valid_utf8(as_text(payload)))) {
    return std::nullopt;
  }
  std::uint8_t* at = out.data();
  at += write_header(at, kind == MessageKind::text ? Opcode::text : Opcode::binary, true, payload.size());
  if (role_ == Role::client) {
    const auto key = next_mask_key();
    std::memcpy(at, key.data(), key.size());
    if (payload.size() < kShortMask) {
      mask_short(at + key.size(), payload.data(), payload.size(), key);
    } else {
      mask_copy(at + key.size(), payload.data(), payload.size(), key);
    }
  } else if (!payload.empty()) {
    std::memcpy(at, payload.data(), payload.size());
  }
  return size;
}

void WebSocketCodec::queue_unwritten(std::span<const std::uint8_t> header_rest,
                                     std::span<const std::uint8_t> payload_rest) {
  if (output_start_ == output_.size()) {
    output_.clear();
    output_start_ = 0;
  }
  output_.append(header_rest);
  output_.append(payload_rest);
}

base::Result<void, WebSocketError> WebSocketCodec::send_text(std::string_view text) {
  return send_message(MessageKind::text, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

base::Result<void, WebSocketError> WebSocketCodec::send_binary(std::span<const std::uint8_t> payload) {
  return send_message(MessageKind::binary, payload);
}

base::Result<void, WebSocketError> WebSocketCodec::send_fragment(MessageKind kind, std::span<const std::uint8_t> payload,
                                                                 bool final) {
  const Opcode opcode = sending_fragments_                ? Opcode::continuation
                        : kind == MessageKind::text ? Opcode::text
                                                    : Opcode::binary;
  if (auto queued = queue_frame(opcode, final, payload); !queued) return queued;
  if (final) {
    sending_fragments_.reset();
  } else if (!sending_fragments_) {
    sending_fragments_ = kind;
  }
  return {};
}

base::Result<void, WebSocketError> WebSocketCodec::send_ping(std::span<const std::uint8_t> payload) {
  if (payload.size() > kMaxControlPayload) {
    return std::unexpected(WebSocketError::invalid_send("ping payload exceeds 125 bytes"));
  }
  return queue_frame(Opcode::ping, true, payload);
}

base::Result<void, WebSocketError> WebSocketCodec::send_pong(std::span<const std::uint8_t> payload) {
  if (payload.size() > kMaxControlPayload) {
    return std::unexpected(WebSocketError::invalid_send("pong payload exceeds 125 bytes"));
  }
  return queue_frame(Opcode::pong, true, payload);
}

base::Result<void, WebSocketError> WebSocketCodec::send_close(const std::optional<CloseFrame>& close) {
  if (close_sent()) return std::unexpected(WebSocketError::of(WebSocketError::Kind::send_after_close));
  std::vector<std::uint8_t> payload;
  if (close) {
    if (!is_valid_close_code(close->code)) {
      return std::unexpected(WebSocketError::invalid_send("close code " + std::to_string(close->code) + " may not be sent"));
    }
    // The peer fails the connection (1007) on a reason that is not UTF-8, so bad bytes go out
    // replaced rather than as they are; replacing first keeps the cut on a character boundary.
    const std::string valid_reason =
        base::is_valid_utf8(close->reason) ? close->reason : base::replace_invalid_utf8(close->reason);
    const std::string_view reason = base::truncate_utf8(valid_reason, kMaxControlPayload - 2);
    base::ByteWriter(payload).be(close->code);
    payload.insert(payload.end(), reason.begin(), reason.end());
  }
  materialize_due_pong();
  pong_due_ = false;
  // Nothing may follow a close frame, so it is never refused for the backlog.
  encode_frame(Opcode::close, true, payload);
  state_ = State::close_sent;
  return {};
}

std::span<const std::uint8_t> WebSocketCodec::pending_output() {
  materialize_due_pong();
  return {output_.data() + output_start_, output_.size() - output_start_};
}

void WebSocketCodec::consume_output(std::size_t count) {
  output_start_ = std::min(output_.size(), output_start_ + count);
  if (output_start_ == output_.size()) {
    output_.clear();
    output_start_ = 0;
  }
}

}  // namespace brindlex::net
