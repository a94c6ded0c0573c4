#pragma once
// The preset and audition services' messages as the daemon's relay and the plugin's providers read
// and write them: one entry point per message, each bounded by its service's byte limit.
//
// Browser requests and audition replies are read straight from their text, so a repeated key is
// refused there. Preset provider messages are first read as a generic value (a repeated key keeps
// its last value) and then told apart by their shape: an object holding "phase" is a progress
// report, anything else a response.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "brindlex/base/error.hpp"
#include "brindlex/json/codec.hpp"
#include "brindlex/plugin_bridge/audition.hpp"
#include "brindlex/plugin_bridge/presets.hpp"

namespace brindlex::plugin_bridge {

inline constexpr std::size_t kPresetRpcMaxBytes = 8192;
inline constexpr std::size_t kAuditionRpcMaxBytes = 32768;
inline constexpr std::size_t kProviderHelloMaxBytes = 8192;
inline constexpr std::uint32_t kProviderServiceVersion = 1;
// Error texts that reach a browser are cut to this many characters.
inline constexpr std::size_t kReplyErrorCharacters = 256;

// The first message of every provider connection, on both services.
struct PresetProviderHello {
  std::uint32_t version = 0;
  std::string instance_id;
  friend bool operator==(const PresetProviderHello&, const PresetProviderHello&) = default;
};

inline auto json_description(json::TypeTag<PresetProviderHello>) {
  using json::field;
  return json::record<PresetProviderHello>("PresetProviderHello", json::UnknownKeys::refuse,
                                           field("version", &PresetProviderHello::version),
                                           field("instance_id", &PresetProviderHello::instance_id));
}

struct RpcEncodeError {
  enum class Kind : std::uint8_t {
    preset_too_large,    // "preset RPC exceeds its byte limit"
    audition_too_large,  // "audition RPC exceeds its byte limit"
  };
  Kind kind = Kind::preset_too_large;
  std::size_t size = 0;  // of the refused text
  [[nodiscard]] std::string text() const;
  friend bool operator==(const RpcEncodeError&, const RpcEncodeError&) = default;
};

base::Result<PresetProviderHello, json::DecodeError> provider_hello_from_json(std::string_view text);

// ---- preset service ----

base::Result<PresetRequest, json::DecodeError> preset_request_from_json(std::string_view text);
base::Result<std::string, RpcEncodeError> preset_request_to_json(const PresetRequest& request);

base::Result<json::Value, json::DecodeError> provider_message_from_json(std::string_view text);
// An object holding the key "phase".
bool is_preset_progress(const json::Value& message);
base::Result<PresetProgress, json::DecodeError> preset_progress_from_value(const json::Value& message);
base::Result<PresetResponse, json::DecodeError> preset_response_from_value(const json::Value& message);
base::Result<std::string, RpcEncodeError> preset_progress_to_json(const PresetProgress& progress);
base::Result<std::string, RpcEncodeError> preset_response_to_json(const PresetResponse& response);

// ---- audition service ----

// Decode errors name the kind of a refused value, never the value: a ticket or an invitation token
// in the wrong place must not reach a log.
base::Result<AuditionRequest, json::DecodeError> audition_request_from_json(std::string_view text);
base::Result<std::string, RpcEncodeError> audition_request_to_json(const AuditionRequest& request);
base::Result<AuditionResponse, json::DecodeError> audition_response_from_json(std::string_view text);
base::Result<std::string, RpcEncodeError> audition_response_to_json(const AuditionResponse& response);

// State "unavailable" with the text's first 256 characters as the error, nothing else set.
AuditionResponse audition_response_unavailable(std::uint32_t request_id, std::string_view text);

}  // namespace brindlex::plugin_bridge
