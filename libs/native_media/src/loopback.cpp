/*
 * Turns a loopback page URL into an address and token, opens the WebSocket there, and exchanges
 * JSON text over it. Both the media lanes and the owned editor connect and send through these
 * functions. For the image lane it also checks binary frame messages and passes their pixels to
 * the encoder, with the sequence, revision and geometry kept in the caller's ImageIntake between
 * messages. Most failures are reduced to the same unavailable error, while a failed connect
 * returns its own error for the caller to sort.
 */
#include "brindlex/native_media/loopback.hpp"

#include <charconv>
#include <cstring>
#include <limits>

#include "brindlex/base/byte_order.hpp"
#include "brindlex/json/rules.hpp"
#include "brindlex/native_media/native_media_state.hpp"

namespace brindlex::native_media {
namespace {

std::uint32_t u32_at(std::span<const std::uint8_t> bytes, std::size_t offset) {
  return base::read_le<std::uint32_t>(bytes, offset);
}

}  // namespace

// Accepts one exact shape: the loopback prefix, a port, "/#" and the token. Anything else is
// refused, so a record cannot direct the plugin to another host.
base::Result<LoopbackEndpoint, NativeMediaError> parse_loopback_page_url(std::string_view url) {
  constexpr std::string_view kPrefix = "http://127.0.0.1:";
  if (!url.starts_with(kPrefix)) return std::unexpected(native_media_unavailable());
  const std::string_view rest = url.substr(kPrefix.size());
  const std::size_t mark = rest.find("/#");
  if (mark == std::string_view::npos) return std::unexpected(native_media_unavailable());
  const std::string_view port_text = rest.substr(0, mark);
  const std::string_view token = rest.substr(mark + 2);
  std::uint32_t port = 0;
  const auto* end = port_text.data() + port_text.size();
  const auto parsed = std::from_chars(port_text.data(), end, port);
  // Printing the number again catches forms that from_chars lets through: "08123" parses as 8123
  // but does not match its own text.
  if (port_text.empty() || parsed.ec != std::errc{} || parsed.ptr != end || port == 0 || port > 65535 ||
      std::to_string(port) != port_text) {
    return std::unexpected(native_media_unavailable());
  }
  // The token must be exactly 64 lowercase hex digits; uppercase ones are refused.
  if (token.size() != 64) return std::unexpected(native_media_unavailable());
  for (const char c : token) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::unexpected(native_media_unavailable());
  }
  return LoopbackEndpoint{"127.0.0.1:" + std::to_string(port), std::string(token)};
}

base::Result<MirrorFrameHeader, NativeMediaError> parse_mirror_frame_header(std::span<const std::uint8_t> message) {
  // The size test comes first because the comparison and the reads after it need the full header
  // to be there.
  if (message.size() < kImageHeaderBytes || std::memcmp(message.data(), "QXMF", 4) != 0 || u32_at(message, 4) != 1) {
    return std::unexpected(native_media_unavailable());
  }
  const MirrorFrameHeader header{u32_at(message, 8), u32_at(message, 12), u32_at(message, 16), u32_at(message, 20)};
  // The pixels must fill the message exactly, at 4 bytes each: 640 by 480 needs 1228800 bytes
  // after the header. Widening to size_t before multiplying keeps the product out of 32-bit
  // arithmetic.
  if (header.sequence == 0 || header.revision == 0 || header.width < 1 || header.width > kMaxImageWidth ||
      header.height < 1 || header.height > kMaxImageHeight ||
      message.size() != kImageHeaderBytes + std::size_t{header.width} * header.height * 4) {
    return std::unexpected(native_media_unavailable());
  }
  return header;
}

base::Result<AcceptedImage, NativeMediaError> accept_image_message(ImageIntake& intake,
                                                                std::span<const std::uint8_t> message,
                                                                remote_relay::MediaClock::time_point now) {
  auto header = parse_mirror_frame_header(message);
  // Sequences must rise but may skip, so a repeated or late frame is refused.
  if (!header || header->sequence <= intake.last_sequence) return std::unexpected(native_media_unavailable());
  // Advanced before encoding, so a frame the encoder turns down has still used up its sequence.
  intake.last_sequence = header->sequence;
  // A changed revision means a new geometry: revisions 3, 3, 4 raise the number at the 4 but not
  // at the second 3.
  if (header->revision != intake.last_revision) {
    if (intake.geometry == std::numeric_limits<std::uint32_t>::max()) return std::unexpected(native_media_unavailable());
    ++intake.geometry;
    intake.last_revision = header->revision;
  }
  remote_relay::EditorImage image;
  image.pixels.assign(message.begin() + kImageHeaderBytes, message.end());
  image.received = now;
  image.width = header->width;
  image.height = header->height;
  image.geometry = intake.geometry;
  // The header is returned even when the encoder gives no frame, because the caller needs its
  // sequence for the ack.
  return AcceptedImage{*header, remote_relay::encode_editor_frame(intake.encoder, std::move(image), kMaxImageWidth)};
}

base::Result<void, NativeMediaError> send_json_text(net::WebSocketConnection& connection, const json::Value& message) {
  const std::string text = json::value_to_json(message);
  // Flushed at once, since the callers go on to wait for the peer's answer or next message.
  if (!connection.send_text(text) || !connection.flush()) return std::unexpected(native_media_unavailable());
  return {};
}

std::optional<json::Value> parse_text_message(std::string_view text) {
  auto value = json::parse_value(text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// One timeout serves both the connect and later I/O. The message limit differs by caller:
// image-sized for the lanes, smaller needs for the owned editor.
base::Result<net::WebSocketConnection, net::ConnectError> connect_loopback_media(const LoopbackEndpoint& endpoint,
                                                                           net::Timeout timeout,
                                                                           std::size_t max_message_bytes) {
  net::ConnectOptions options;
  options.connect_timeout = timeout;
  options.io_timeout = timeout;
  // Stops the socket from holding back small writes such as acks and heartbeats.
  options.no_delay = true;
  options.extra_headers.add("origin", "http://" + endpoint.address);
  net::CodecSettings settings;
  settings.max_frame_bytes = max_message_bytes;
  settings.max_message_bytes = max_message_bytes;
  settings.read_buffer_bytes = kLoopbackReadBufferBytes;
  return net::connect_websocket("ws://" + endpoint.address + "/media", options, settings);
}

}  // namespace brindlex::native_media
