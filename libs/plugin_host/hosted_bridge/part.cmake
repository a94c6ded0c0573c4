# hosted_bridge/: identities, manifests and parameter exchange of the plugins Brindlex hosts.
set(hosted_bridge_dir "${CMAKE_CURRENT_LIST_DIR}")
list(APPEND plugin_host_sources
  ${hosted_bridge_dir}/src/bridge_context.cpp
  ${hosted_bridge_dir}/src/bridge_runtime.cpp
  ${hosted_bridge_dir}/src/daw_binding.cpp
  ${hosted_bridge_dir}/src/hosted_manifest.cpp
  ${hosted_bridge_dir}/src/identity_document.cpp
  ${hosted_bridge_dir}/src/identity_registry.cpp
  ${hosted_bridge_dir}/src/native_range.cpp
  ${hosted_bridge_dir}/src/parameter_slots.cpp
  ${hosted_bridge_dir}/src/preview_capture.cpp
  ${hosted_bridge_dir}/src/voice_note_queue.cpp)
list(APPEND plugin_host_include_dirs ${hosted_bridge_dir}/include)
list(APPEND plugin_host_depends brindlex::audio_engine brindlex::base brindlex::json brindlex::net brindlex::platform
     brindlex::plugin_bridge brindlex::protocol)

brindlex_test(plugin_host_hosted_bridge_tests
  SOURCES
    ${hosted_bridge_dir}/tests/bridge_context_test.cpp
    ${hosted_bridge_dir}/tests/bridge_runtime_test.cpp
    ${hosted_bridge_dir}/tests/daw_binding_test.cpp
    ${hosted_bridge_dir}/tests/hosted_manifest_test.cpp
    ${hosted_bridge_dir}/tests/identity_document_test.cpp
    ${hosted_bridge_dir}/tests/parameter_slots_test.cpp
    ${hosted_bridge_dir}/tests/preview_capture_test.cpp
    ${hosted_bridge_dir}/tests/voice_note_queue_test.cpp
  DEPENDS brindlex::plugin_host brindlex::test_support)
# Its own program: it replaces the allocation and mutex functions to count them.
brindlex_test(plugin_host_hosted_bridge_realtime_tests
  SOURCES ${hosted_bridge_dir}/tests/realtime_test.cpp
  DEPENDS brindlex::plugin_host brindlex::test_support brindlex::clap_test_lock_counter)
brindlex_test(plugin_host_hosted_bridge_stress_tests
  SOURCES ${hosted_bridge_dir}/tests/slots_stress_test.cpp
  DEPENDS brindlex::plugin_host
  LABELS unit tsan)

brindlex_benchmark(plugin_host_hosted_bridge_manifest_benchmark
  SOURCES ${hosted_bridge_dir}/bench/manifest_benchmark.cpp
  DEPENDS brindlex::plugin_host)
brindlex_benchmark(plugin_host_hosted_bridge_slots_benchmark
  SOURCES ${hosted_bridge_dir}/bench/slots_benchmark.cpp
  DEPENDS brindlex::plugin_host)
