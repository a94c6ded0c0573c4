/*
 * Turns the preset and audition RPC messages into JSON text and back, using one set of JSON rules
 * for both directions. Writers go through bounded_json, which refuses text over the byte limit of
 * its message family. Provider messages are read in two steps: parse to a generic value, ask
 * is_preset_progress which kind it is, then decode that same value as progress or response.
 */
#include "brindlex/plugin_bridge/rpc_messages.hpp"

#include "brindlex/base/text.hpp"

namespace brindlex::plugin_bridge {
namespace {

// Callers pass the kind and limit that belong together, so the error names the right message
// family. Text exactly as long as the limit passes; a longer one is dropped and its size goes into
// the error.
template <class T>
base::Result<std::string, RpcEncodeError> bounded_json(const T& message, RpcEncodeError::Kind kind, std::size_t limit) {
  // The limit holds for the finished text: defaults written out and array forms turned into objects
  // can make it longer than what was read.
  std::string text = json::to_json(message, json::kPluginRules);
  if (text.size() > limit) return std::unexpected(RpcEncodeError{kind, text.size()});
  return text;
}

}  // namespace

std::string RpcEncodeError::text() const {
  switch (kind) {
    case Kind::preset_too_large: return "preset RPC exceeds its byte limit";
    case Kind::audition_too_large: return "audition RPC exceeds its byte limit";
  }
  // Reached only if kind holds a value outside the enum; the result is then an empty string.
  return {};
}

base::Result<PresetProviderHello, json::DecodeError> provider_hello_from_json(std::string_view text) {
  return json::from_json<PresetProviderHello>(text, json::kPluginRules);
}

base::Result<PresetRequest, json::DecodeError> preset_request_from_json(std::string_view text) {
  return json::from_json<PresetRequest>(text, json::kPluginRules);
}

base::Result<std::string, RpcEncodeError> preset_request_to_json(const PresetRequest& request) {
  return bounded_json(request, RpcEncodeError::Kind::preset_too_large, kPresetRpcMaxBytes);
}

// Progress and response share one channel, so the text is parsed without choosing a type. If a key
// is repeated, its last value counts, both for the choice and for the later decoding.
base::Result<json::Value, json::DecodeError> provider_message_from_json(std::string_view text) {
  return json::parse_value(text, json::kPluginRules, json::RepeatedKeys::keep_last);
}

bool is_preset_progress(const json::Value& message) {
  // The object test comes first, so arrays and plain values are not searched. The presence of
  // phase decides, not its value; a wrong value is left for preset_progress_from_value to report.
  return message.if_object() != nullptr && message.find("phase") != nullptr;
}

base::Result<PresetProgress, json::DecodeError> preset_progress_from_value(const json::Value& message) {
  return json::from_value<PresetProgress>(message, json::kPluginRules);
}

// Meant for values that is_preset_progress turned down, which includes those that are not objects
// at all.
base::Result<PresetResponse, json::DecodeError> preset_response_from_value(const json::Value& message) {
  return json::from_value<PresetResponse>(message, json::kPluginRules);
}

base::Result<std::string, RpcEncodeError> preset_progress_to_json(const PresetProgress& progress) {
  return bounded_json(progress, RpcEncodeError::Kind::preset_too_large, kPresetRpcMaxBytes);
}

base::Result<std::string, RpcEncodeError> preset_response_to_json(const PresetResponse& response) {
  return bounded_json(response, RpcEncodeError::Kind::preset_too_large, kPresetRpcMaxBytes);
}

base::Result<AuditionRequest, json::DecodeError> audition_request_from_json(std::string_view text) {
  return json::from_json<AuditionRequest>(text, json::kPluginRules);
}

base::Result<std::string, RpcEncodeError> audition_request_to_json(const AuditionRequest& request) {
  return bounded_json(request, RpcEncodeError::Kind::audition_too_large, kAuditionRpcMaxBytes);
}

base::Result<AuditionResponse, json::DecodeError> audition_response_from_json(std::string_view text) {
  return json::from_json<AuditionResponse>(text, json::kPluginRules);
}

base::Result<std::string, RpcEncodeError> audition_response_to_json(const AuditionResponse& response) {
  return bounded_json(response, RpcEncodeError::Kind::audition_too_large, kAuditionRpcMaxBytes);
}

// Builds a reply for a request that could not be served, under the request's own id so that the
// two can be matched. The reason is shortened first, so a long text does not go out whole.
AuditionResponse audition_response_unavailable(std::uint32_t request_id, std::string_view text) {
  AuditionResponse response;
  response.request_id = request_id;
  response.state = "unavailable";
  response.error = base::first_characters(text, kReplyErrorCharacters);
  return response;
}


}  // namespace brindlex::plugin_bridge
