#pragma once
// The processor's failure value, for the files the processor is written in.

#include <utility>

#include "brindlex/plugin_host/nested_clap/nested_plugin.hpp"

namespace brindlex::plugin_host::nested_clap {
// Local to each file that includes it, as when one file held the whole processor: the block's
// code calls a function of its own file, with nothing between.
namespace {

// Out of line and apart from the hot code: a block's failures are rare, and building their text
// inline would spread a block's instructions over more cache lines.
[[gnu::cold, gnu::noinline]] std::unexpected<NestedClapError> fail(NestedClapError::Kind kind, const char* message) {
  return std::unexpected(NestedClapError{kind, message});
}

}  // namespace
}  // namespace brindlex::plugin_host::nested_clap
