/*
 * Translates the parameters read from a nested CLAP plugin into what the hosted bridge registers.
 * nested_hosted_manifest_build runs nested_hosted_registration on each parameter in order, gathers
 * the results into one validated set and builds the manifest under the identities it was given. A
 * registration joins a validated descriptor with the plugin's own range, default and current
 * value. The first failure ends the whole build, so a caller gets a complete manifest or an error,
 * not a partial one.
 */
#include "brindlex/plugin_host/nested_clap/hosted_parameters.hpp"

#include <utility>
#include <vector>

#include "brindlex/plugin_host/hosted_bridge/native_range.hpp"
#include "brindlex/protocol/descriptor.hpp"

namespace brindlex::plugin_host::nested_clap {
namespace {

using Kind = NestedClapError::Kind;

// Lets a function return the error directly whatever its success type is, because std::unexpected
// converts to each Result that carries a NestedClapError.
std::unexpected<NestedClapError> fail(Kind kind, std::string message) {
  return std::unexpected(NestedClapError{kind, std::move(message)});
}

// Step counts and choices go through the protocol's own constructors, so one they refuse becomes a
// bridge error here, before a descriptor is assembled. One refused choice fails the whole
// enumerated parameter.
base::Result<protocol::ParameterValueKind, NestedClapError> value_kind_of(const NestedClapParameter& parameter) {
  switch (parameter.value_kind) {
    case ParameterValueKind::continuous: return protocol::ContinuousKind{};
    case ParameterValueKind::stepped: {
      auto stepped = protocol::parameter_value_kind_stepped(parameter.step_count);
      if (!stepped) return fail(Kind::bridge, stepped.error().text());
      return std::move(*stepped);
    }
    case ParameterValueKind::enumerated: {
      protocol::EnumeratedKind kind;
      kind.choices.reserve(parameter.choices.size());
      for (const ParameterChoice& choice : parameter.choices) {
        auto made = protocol::parameter_choice_new(choice.normalized_value, choice.label);
        if (!made) return fail(Kind::bridge, made.error().text());
        kind.choices.push_back(std::move(*made));
      }
      return protocol::ParameterValueKind(std::move(kind));
    }
  }
  // Reached when the stored value matches none of the enumerators; such a parameter is treated as
  // continuous.
  return protocol::ContinuousKind{};
}

protocol::ControlHint hint_of(ParameterControlHint hint) {
  switch (hint) {
    case ParameterControlHint::automatic: return {};
    case ParameterControlHint::toggle: return protocol::ControlHint{protocol::ControlHint::Kind::toggle, {}};
    case ParameterControlHint::selector: return protocol::ControlHint{protocol::ControlHint::Kind::selector, {}};
  }
  return {};
}

}  // namespace

base::Result<hosted_bridge::HostedParameterRegistration, NestedClapError> nested_hosted_registration(
    hosted_bridge::HostedBridgeIdentityDocument& document, const hosted_bridge::ResolvedHostedInstance& identities,
    const NestedClapParameter& parameter, std::uint32_t position) {
  const protocol::NativeParameterId native_id{std::uint32_t{parameter.native_id}};
  // The id is resolved from the plugin id and native id through the document's registry, not from
  // the position in the list. Position is passed on separately and plays no part in this lookup.
  auto parameter_id = hosted_bridge::hosted_parameter_id_resolve(document.registry, identities.plugin_id, native_id);
  if (!parameter_id) return fail(Kind::bridge, parameter_id.error().text());
  auto kind = value_kind_of(parameter);
  if (!kind) return std::unexpected(kind.error());
  // The model pairs both texts or neither; with both the plugin formats its own values.
  const bool formatted = parameter.default_text.has_value() && parameter.current_text.has_value();
  // kind is moved from here and must not be read afterwards. display_text follows formatted, so
  // the descriptor promises plugin text exactly when both display samples are filled in below.
  protocol::ParameterDescriptorFields fields{
      .instance_id = identities.instance_id,
      .parameter_id = *parameter_id,
      .native_id = native_id,
      .name = parameter.name,
      .short_name = std::nullopt,
      .module_path = parameter.module_path,
      .semantic_path = std::nullopt,
      .normalized_default = parameter.normalized_default,
      .value_kind = std::move(*kind),
      .flags = {.readable = true,
                .writable = parameter.writable,
                .automatable = parameter.automatable,
                .hidden = parameter.hidden},
      .unit = std::nullopt,
      .display_text = formatted,
      .control_hint = hint_of(parameter.control_hint),
      .semantic_tags = parameter.semantic_tags,
      // A CLAP parameter's values are its own (Hz, dB, …), linear in the normalized ones: a page
      // shows them so where the plugin's text for a value is not at hand. A bad range is the scalar
      // validation's to report.
      .native_range = hosted_bridge::native_parameter_range_check(parameter.minimum, parameter.maximum)
                          ? std::optional(protocol::NativeValueRange{parameter.minimum, parameter.maximum})
                          : std::nullopt};
  auto descriptor = protocol::parameter_descriptor_validate(std::move(fields));
  if (!descriptor) return fail(Kind::bridge, descriptor.error().text());
  // The two empty slots are the display samples, which stay empty unless both texts exist. Native
  // and normalized numbers travel side by side: minimum, maximum, default and current in the
  // plugin's units, then the current value in normalized form.
  hosted_bridge::HostedParameterRegistration registration{std::move(*descriptor),
                                                          std::nullopt,
                                                          std::nullopt,
                                                          parameter.minimum,
                                                          parameter.maximum,
                                                          parameter.native_default,
                                                          parameter.native_current,
                                                          parameter.normalized_current,
                                                          position};
  if (formatted) {
    // Both texts are checked before either sample is stored. Dereferencing them is allowed because
    // formatted is true only when both optionals hold a value.
    for (const std::string* text : {&*parameter.default_text, &*parameter.current_text}) {
      if (auto valid = protocol::parameter_display_text_validate(*text); !valid) return fail(Kind::bridge, valid.error().text());
    }
    // Each sample pairs a text with the normalized value it describes, so the default text goes
    // with normalized_default and the current text with normalized_current. Swapping them would
    // label a value with the wrong text.
    registration.default_display = hosted_bridge::HostedDisplaySample{*parameter.default_text, identities.instance_id,
                                                                      *parameter_id, parameter.normalized_default};
    registration.current_display = hosted_bridge::HostedDisplaySample{*parameter.current_text, identities.instance_id,
                                                                      *parameter_id, parameter.normalized_current};
  }
  // Runs last, on the finished registration, so that it sees the display samples as well as the
  // numbers. A range that was refused above just left native_range empty; this is where it can
  // turn into an error.
  if (auto valid = hosted_bridge::hosted_scalar_parameter_validate(registration); !valid) {
    return fail(Kind::bridge, valid.error().text());
  }
  return registration;
}

base::Result<hosted_bridge::HostedBridgeManifest, NestedClapError> nested_hosted_manifest_build(
    hosted_bridge::HostedBridgeIdentityDocument& document, const hosted_bridge::ResolvedHostedInstance& identities,
    std::span<const NestedClapParameter> parameters, std::string source_name, std::string plugin_name,
    std::string instance_name) {
  std::vector<hosted_bridge::HostedParameterRegistration> registrations;
  registrations.reserve(parameters.size());
  // Position is the index in the span, counted from 0, so the caller's order of parameters is
  // carried into the registrations.
  for (std::size_t position = 0; position < parameters.size(); ++position) {
    auto registration =
        nested_hosted_registration(document, identities, parameters[position], static_cast<std::uint32_t>(position));
    if (!registration) return std::unexpected(registration.error());
    registrations.push_back(std::move(*registration));
  }
  // Checks the registrations as a set, after each has passed alone, and ties them to the instance
  // id that their descriptors also carry. An empty span reaches this call too, with no
  // registrations.
  auto set = hosted_bridge::hosted_parameter_registrations_new(identities.instance_id, std::move(registrations));
  if (!set) return fail(Kind::bridge, set.error().text());
  const hosted_bridge::HostedTopology topology{identities.source_id, identities.plugin_id, identities.instance_id};
  // The names and the set are moved in, so nothing below may use them again.
  auto manifest = hosted_bridge::hosted_manifest_build(topology, std::move(source_name), std::move(plugin_name),
                                                       std::move(instance_name), std::move(*set));
  if (!manifest) return fail(Kind::bridge, manifest.error().text());
  return std::move(*manifest);
}

}  // namespace brindlex::plugin_host::nested_clap
