#pragma once
// Opening a nested instance with its owner's hosted-bridge services: the same rules as
// brindlex_nested_clap_open, plus a running hosted bridge for an instance that has parameters and a
// runtime directory (the given one, else the one the services find; an insert never has one).
// Without services (null) no bridge is started.

#include <cstdint>

#include "brindlex/plugin_host/nested_clap/hosted_parameters.hpp"
#include "brindlex/plugin_host/nested_clap/nested_clap_abi.h"

int32_t brindlex_nested_clap_open_with(const brindlex::plugin_host::nested_clap::NestedBridgeServices* services,
                                       const char* bundle_path, const char* plugin_id, const char* instance_key,
                                       const char* runtime_directory, const uint8_t* identity_document,
                                       uint64_t identity_length, brindlex_nested_clap_context** context_out,
                                       char* error_buffer, uint64_t error_capacity, uint32_t mode) noexcept;
