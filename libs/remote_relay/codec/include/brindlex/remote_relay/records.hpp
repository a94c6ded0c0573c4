#pragma once
// The parameter, catalogue, editor and media records that the relay's messages carry. None is
// checked beyond its kinds, except that a parameter's value is always finite: a value written as null
// would be refused by every reader, so such a state cannot be made.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "brindlex/base/error.hpp"
#include "brindlex/base/uuid.hpp"
#include "brindlex/json/codec.hpp"

namespace brindlex::remote_relay {

struct ParameterValueError {
  [[nodiscard]] std::string text() const { return "the parameter value is not finite"; }
  friend bool operator==(const ParameterValueError&, const ParameterValueError&) = default;
};

// The full state of one published parameter.
class ParameterState {
 public:
  ParameterState() = default;
  static base::Result<ParameterState, ParameterValueError> make(const base::Uuid& source, const base::Uuid& instance,
                                                                const base::Uuid& runtime, const base::Uuid& parameter,
                                                                std::string label, double value, bool writable);

  [[nodiscard]] const base::Uuid& source() const { return source_; }
  [[nodiscard]] const base::Uuid& instance() const { return instance_; }
  [[nodiscard]] const base::Uuid& runtime() const { return runtime_; }
  [[nodiscard]] const base::Uuid& parameter() const { return parameter_; }
  [[nodiscard]] const std::string& label() const { return label_; }
  [[nodiscard]] double value() const { return value_; }
  [[nodiscard]] bool writable() const { return writable_; }

  friend bool operator==(const ParameterState&, const ParameterState&) = default;
  friend auto json_description(json::TypeTag<ParameterState>);

 private:
  base::Uuid source_;
  base::Uuid instance_;
  base::Uuid runtime_;
  base::Uuid parameter_;
  std::string label_;
  double value_ = 0.0;
  bool writable_ = false;
};

// One parameter's value inside a source update, without what the update names once for all.
class ObservedParameter {
 public:
  ObservedParameter() = default;
  static base::Result<ObservedParameter, ParameterValueError> make(const base::Uuid& parameter, double value,
                                                                   bool writable);

  [[nodiscard]] const base::Uuid& parameter() const { return parameter_; }
  [[nodiscard]] double value() const { return value_; }
  [[nodiscard]] bool writable() const { return writable_; }

  friend bool operator==(const ObservedParameter&, const ObservedParameter&) = default;
  friend auto json_description(json::TypeTag<ObservedParameter>);

 private:
  base::Uuid parameter_;
  double value_ = 0.0;
  bool writable_ = false;
};

// One page of the parameter catalogue. `manifest` is the lower-case hexadecimal text of one encoded
// parameter manifest holding the page's descriptors; `next` is none on the last page.
struct CataloguePage {
  base::Uuid source;
  base::Uuid instance;
  base::Uuid runtime;
  base::Uuid revision;
  std::string label;
  std::uint32_t total = 0;
  std::uint32_t cursor = 0;
  std::optional<std::uint32_t> next;
  std::string manifest;
  friend bool operator==(const CataloguePage&, const CataloguePage&) = default;
};

// The hosted editor that the media relay serves.
struct EditorIdentity {
  std::string label;
  base::Uuid source;
  base::Uuid instance;
  base::Uuid runtime;
  std::uint32_t process_id = 0;
  bool standalone = false;
  friend bool operator==(const EditorIdentity&, const EditorIdentity&) = default;
};

// Where the plugin keeps its runtime records and which host process the media relay serves. Read
// only; it is never written.
struct NativeMediaConfig {
  std::string runtime_directory;  // as given; it becomes a path only where the system is reached
  std::uint32_t process_id = 0;
  friend bool operator==(const NativeMediaConfig&, const NativeMediaConfig&) = default;
};

// Readers of one record given alone, as a value nested in a message.
base::Result<ParameterState, json::DecodeError> parameter_state_decode(std::string_view text);
base::Result<NativeMediaConfig, json::DecodeError> native_media_config_decode(std::string_view text);

// ---- JSON form: every field written always, unknown members refused -------------------------------

inline auto json_description(json::TypeTag<ParameterState>) {
  using json::field;
  return json::record<ParameterState>(
      "ParameterState", json::UnknownKeys::refuse, field("source", &ParameterState::source_),
      field("instance", &ParameterState::instance_), field("runtime", &ParameterState::runtime_),
      field("parameter", &ParameterState::parameter_), field("label", &ParameterState::label_),
      field("value", &ParameterState::value_), field("writable", &ParameterState::writable_));
}

inline auto json_description(json::TypeTag<ObservedParameter>) {
  using json::field;
  return json::record<ObservedParameter>("ObservedParameter", json::UnknownKeys::refuse,
                                         field("parameter", &ObservedParameter::parameter_),
                                         field("value", &ObservedParameter::value_),
                                         field("writable", &ObservedParameter::writable_));
}

inline auto json_description(json::TypeTag<CataloguePage>) {
  using json::field;
  // `next` has no default: its element must stand in the array form, and it is written as null.
  return json::record<CataloguePage>(
      "CataloguePage", json::UnknownKeys::refuse, field("source", &CataloguePage::source),
      field("instance", &CataloguePage::instance), field("runtime", &CataloguePage::runtime),
      field("revision", &CataloguePage::revision), field("label", &CataloguePage::label),
      field("total", &CataloguePage::total), field("cursor", &CataloguePage::cursor),
      field("next", &CataloguePage::next), field("manifest", &CataloguePage::manifest));
}

inline auto json_description(json::TypeTag<EditorIdentity>) {
  using json::field;
  return json::record<EditorIdentity>("EditorIdentity", json::UnknownKeys::refuse, field("label", &EditorIdentity::label),
                                      field("source", &EditorIdentity::source),
                                      field("instance", &EditorIdentity::instance),
                                      field("runtime", &EditorIdentity::runtime),
                                      field("process_id", &EditorIdentity::process_id),
                                      field("standalone", &EditorIdentity::standalone));
}

inline auto json_description(json::TypeTag<NativeMediaConfig>) {
  using json::field;
  return json::record<NativeMediaConfig>("NativeMediaConfig", json::UnknownKeys::refuse,
                                         field("runtime_directory", &NativeMediaConfig::runtime_directory),
                                         field("process_id", &NativeMediaConfig::process_id));
}

}  // namespace brindlex::remote_relay

// Compiled once, in records.cpp.
BRINDLEX_JSON_EXTERN_CODEC(brindlex::remote_relay::ParameterState);
BRINDLEX_JSON_EXTERN_CODEC(brindlex::remote_relay::ObservedParameter);
BRINDLEX_JSON_EXTERN_CODEC(brindlex::remote_relay::CataloguePage);
BRINDLEX_JSON_EXTERN_CODEC(brindlex::remote_relay::EditorIdentity);
BRINDLEX_JSON_EXTERN_CODEC(brindlex::remote_relay::NativeMediaConfig);
