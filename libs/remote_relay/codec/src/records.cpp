/*
 * Builds parameter records from checked values and reads parameter states and media configurations
 * from nested JSON. Both make functions refuse a value that is not finite before they fill in any
 * field, so a caller gets either a complete record or an error. The codecs for these and the
 * related catalogue and editor types are instantiated at the end.
 */
#include "brindlex/remote_relay/records.hpp"

#include <cmath>
#include <utility>

#include "brindlex/json/rules.hpp"

namespace brindlex::remote_relay {

base::Result<ParameterState, ParameterValueError> ParameterState::make(const base::Uuid& source,
                                                                       const base::Uuid& instance,
                                                                       const base::Uuid& runtime,
                                                                       const base::Uuid& parameter, std::string label,
                                                                       double value, bool writable) {
  // JSON has no number for NaN or infinity, so such a value could not be written out. This is the
  // only check: identifiers and label are taken as given, even when nil or empty.
  if (!std::isfinite(value)) return std::unexpected(ParameterValueError{});
  ParameterState state;
  state.source_ = source;
  state.instance_ = instance;
  state.runtime_ = runtime;
  state.parameter_ = parameter;
  // The label was passed by value, so it can be moved into the record without another copy.
  state.label_ = std::move(label);
  state.value_ = value;
  state.writable_ = writable;
  return state;
}

base::Result<ObservedParameter, ParameterValueError> ObservedParameter::make(const base::Uuid& parameter, double value,
                                                                             bool writable) {
  // The same rule as for ParameterState: 0.0 and negative values pass, NaN and infinity do not.
  if (!std::isfinite(value)) return std::unexpected(ParameterValueError{});
  ObservedParameter observed;
  observed.parameter_ = parameter;
  observed.value_ = value;
  observed.writable_ = writable;
  return observed;
}

// Malformed text comes back as a DecodeError in the result, so callers must test it before using
// the state.
base::Result<ParameterState, json::DecodeError> parameter_state_decode(std::string_view text) {
  return json::from_nested_json<ParameterState>(text, json::kRelayRules);
}

base::Result<NativeMediaConfig, json::DecodeError> native_media_config_decode(std::string_view text) {
  return json::from_nested_json<NativeMediaConfig>(text, json::kRelayRules);
}

}  // namespace brindlex::remote_relay

BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::ParameterState);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::ObservedParameter);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::CataloguePage);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::EditorIdentity);
BRINDLEX_JSON_INSTANTIATE_CODEC(brindlex::remote_relay::NativeMediaConfig);
