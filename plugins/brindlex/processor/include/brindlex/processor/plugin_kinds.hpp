#pragma once
// The processor speaks the plugin kinds' vocabulary as its own: the adapter interface of a hosted
// plugin, its saved state, the block's transport and the results every adapter call returns.

namespace brindlex::plugin_kinds {}

namespace brindlex::processor {
using namespace plugin_kinds;
}  // namespace brindlex::processor
