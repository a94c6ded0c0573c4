#pragma once
// The processor speaks the plugin kinds' interface as its own: the adapter of a hosted plugin and
// its roles, what it describes and saves, and the results every adapter call returns. Exactly those
// names are the processor's; the kinds themselves (the CLAP, VST3 and separate-process adapters)
// are named as plugin_kinds:: where the processor makes one.

#include "brindlex/plugin_kinds/nested_plugin_adapter.hpp"
#include "brindlex/plugin_kinds/processor_result.hpp"

namespace brindlex::processor {

using plugin_kinds::EditorSize;
using plugin_kinds::HostRequests;
using plugin_kinds::kNestedFormatClap;
using plugin_kinds::kNestedFormatVst3;
using plugin_kinds::NestedAudioRole;
using plugin_kinds::NestedEditorRole;
using plugin_kinds::NestedParameterDescriptor;
using plugin_kinds::NestedParameterRole;
using plugin_kinds::NestedPluginAdapter;
using plugin_kinds::NestedPluginSavedState;
using plugin_kinds::NestedPresetRole;
using plugin_kinds::NestedStateRole;
using plugin_kinds::processorFailure;
using plugin_kinds::ProcessorResult;

}  // namespace brindlex::processor
