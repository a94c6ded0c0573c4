#pragma once
// What the instance's files share: the error helper and building a plugin's parameter model aside,
// before anything is committed (at creation and at a metadata refresh).

#include <string>
#include <utility>

#include "brindlex/plugin_host/nested_clap/instance.hpp"

namespace brindlex::plugin_host::nested_clap::instance_steps {

inline std::unexpected<NestedClapError> fail(NestedClapError::Kind kind, std::string message) {
  return std::unexpected(NestedClapError{kind, std::move(message)});
}

// A plugin's parameter model, and the params extension its flush calls when it has parameters.
struct BuiltParameters {
  NestedClapParameterModel model;
  const clap_plugin_params_t* params_for_flush = nullptr;
};

base::Result<BuiltParameters, NestedClapError> build_parameters(const clap_plugin_t& clap);

}  // namespace brindlex::plugin_host::nested_clap::instance_steps
