#pragma once
// What a local voice instrument client sends in text: its authentication first, then requests
// tagged by "kind". Declared once, so reading and writing agree.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "brindlex/base/error.hpp"
#include "brindlex/json/codec.hpp"
#include "brindlex/json/error.hpp"

namespace brindlex::plugin_host::voice {

// {"token": <string>} and nothing else (or the array of the token alone).
struct VoiceAuth {
  std::string token;
  friend bool operator==(const VoiceAuth&, const VoiceAuth&) = default;
};
inline auto json_description(json::TypeTag<VoiceAuth> /*tag*/) {
  // A wrong token is never quoted back in an error.
  return json::record<VoiceAuth>("Auth", json::UnknownKeys::refuse, json::field("token", &VoiceAuth::token))
      .without_echo();
}

// "status" and "release" ignore any other member; "note" carries exactly its two bytes (0..255 as
// read; the service refuses 128 and above).
struct VoiceStatusRequest {
  friend bool operator==(const VoiceStatusRequest&, const VoiceStatusRequest&) = default;
};
struct VoiceNoteRequest {
  std::uint8_t note = 0;
  std::uint8_t velocity = 0;
  friend bool operator==(const VoiceNoteRequest&, const VoiceNoteRequest&) = default;
};
struct VoiceReleaseRequest {
  friend bool operator==(const VoiceReleaseRequest&, const VoiceReleaseRequest&) = default;
};
using VoiceRequest = std::variant<VoiceStatusRequest, VoiceNoteRequest, VoiceReleaseRequest>;

inline auto json_description(json::TypeTag<VoiceStatusRequest> /*tag*/) {
  return json::record<VoiceStatusRequest>("Status", json::UnknownKeys::skip);
}
inline auto json_description(json::TypeTag<VoiceNoteRequest> /*tag*/) {
  return json::record<VoiceNoteRequest>("Note", json::UnknownKeys::refuse, json::field("note", &VoiceNoteRequest::note),
                                        json::field("velocity", &VoiceNoteRequest::velocity));
}
inline auto json_description(json::TypeTag<VoiceReleaseRequest> /*tag*/) {
  return json::record<VoiceReleaseRequest>("Release", json::UnknownKeys::skip);
}
inline auto json_description(json::TypeTag<VoiceRequest> /*tag*/) {
  return json::tagged<VoiceRequest>("Request", "kind", json::unit_variant<VoiceStatusRequest>("status"),
                                    json::variant<VoiceNoteRequest>("note"),
                                    json::unit_variant<VoiceReleaseRequest>("release"));
}

[[nodiscard]] inline base::Result<VoiceAuth, json::DecodeError> voice_auth_from_json(std::string_view text) {
  return json::from_json<VoiceAuth>(text);
}
[[nodiscard]] inline base::Result<VoiceRequest, json::DecodeError> voice_request_from_json(std::string_view text) {
  return json::from_json<VoiceRequest>(text);
}

}  // namespace brindlex::plugin_host::voice
