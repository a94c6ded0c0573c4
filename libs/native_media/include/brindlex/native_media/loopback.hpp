#pragma once
// The plugin's loopback media endpoint as its client sees it: its page URL, its raw image header
// and the JSON text messages both connections send.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "brindlex/base/error.hpp"
#include "brindlex/json/value.hpp"
#include "brindlex/native_media/native_media_state.hpp"
#include "brindlex/net/websocket.hpp"
#include "brindlex/remote_relay/editor_frame_encoder.hpp"

namespace brindlex::native_media {

// "http://127.0.0.1:<port>/#<64 lower-case hex digits>" gives "127.0.0.1:<port>" and the token.
struct LoopbackEndpoint {
  std::string address;
  std::string token;  // secret: sent back only in "auth"
};
[[nodiscard]] base::Result<LoopbackEndpoint, NativeMediaError> parse_loopback_page_url(std::string_view url);
// Opens the endpoint's "/media" WebSocket as its page would (the page's origin, no delay), with one
// time-out for the connect and every read and write, and messages of at most `max_message_bytes`.
// Reads offer 128 KiB at a time; sends go straight to the socket (every sender here flushes each
// message at once, which a write buffer would do as well).
[[nodiscard]] base::Result<net::WebSocketConnection, net::ConnectError> connect_loopback_media(
    const LoopbackEndpoint& endpoint, net::Timeout timeout, std::size_t max_message_bytes);

inline constexpr std::size_t kLoopbackReadBufferBytes = 131072;
inline constexpr std::uint32_t kMaxImageWidth = 1600;
inline constexpr std::uint32_t kMaxImageHeight = 1200;
inline constexpr std::size_t kImageHeaderBytes = 24;
inline constexpr std::size_t kMaxImageMessageBytes = kImageHeaderBytes + std::size_t{kMaxImageWidth} * kMaxImageHeight * 4;

struct MirrorFrameHeader {
  std::uint32_t sequence = 0;
  std::uint32_t revision = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
// "QXMF", version 1, non-zero sequence and revision, 1..1600 × 1..1200, and exactly the pixels.
[[nodiscard]] base::Result<MirrorFrameHeader, NativeMediaError> parse_mirror_frame_header(
    std::span<const std::uint8_t> message);

// The image lane's own state across messages: its encoder and geometry counter live as long as the
// worker; the sequence and revision are one session's.
struct ImageIntake {
  remote_relay::EditorFrameEncoder& encoder;
  std::uint32_t& geometry;
  std::uint32_t last_sequence = 0;
  std::uint32_t last_revision = 0;
};
struct AcceptedImage {
  MirrorFrameHeader header;
  std::optional<remote_relay::EditorFrame> frame;  // none: the encoder refused it (counted, not fatal)
};
// Checks one image message (header, growing sequence), moves to a new geometry on a new revision
// and encodes a copy of its pixels. An error ends the session.
[[nodiscard]] base::Result<AcceptedImage, NativeMediaError> accept_image_message(ImageIntake& intake,
                                                                              std::span<const std::uint8_t> message,
                                                                              remote_relay::MediaClock::time_point now);

// Writes the object as compact JSON, members in ascending order, in one text message, and flushes.
[[nodiscard]] base::Result<void, NativeMediaError> send_json_text(net::WebSocketConnection& connection,
                                                               const json::Value& message);
// A text message's single JSON value; nothing for anything else.
[[nodiscard]] std::optional<json::Value> parse_text_message(std::string_view text);

}  // namespace brindlex::native_media
