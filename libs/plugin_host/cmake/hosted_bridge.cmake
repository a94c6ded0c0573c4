# hosted_bridge/: identities, manifests and parameter exchange of the plugins Brindlex hosts.
list(APPEND plugin_host_sources
  src/hosted_bridge/bridge_runtime.cpp
  src/hosted_bridge/hosted_manifest.cpp
  src/hosted_bridge/identity_document.cpp
  src/hosted_bridge/identity_registry.cpp
  src/hosted_bridge/native_range.cpp
  src/hosted_bridge/parameter_slots.cpp
  src/hosted_bridge/voice_note_queue.cpp)
list(APPEND plugin_host_depends brindlex::audio_engine brindlex::base brindlex::json brindlex::net brindlex::platform
     brindlex::plugin_bridge brindlex::protocol)

brindlex_test(plugin_host_hosted_bridge_tests
  SOURCES
    tests/hosted_bridge/bridge_runtime_test.cpp
    tests/hosted_bridge/hosted_manifest_test.cpp
    tests/hosted_bridge/identity_document_test.cpp
    tests/hosted_bridge/parameter_slots_test.cpp
    tests/hosted_bridge/voice_note_queue_test.cpp
  DEPENDS brindlex::plugin_host)
if(TARGET plugin_host_hosted_bridge_tests)
  target_include_directories(plugin_host_hosted_bridge_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
endif()

brindlex_benchmark(plugin_host_hosted_bridge_manifest_benchmark
  SOURCES bench/hosted_bridge/manifest_benchmark.cpp
  DEPENDS brindlex::plugin_host)

# Its own program: it replaces the allocation functions and wraps the mutex lock to count them.
brindlex_test(plugin_host_hosted_bridge_realtime_tests
  SOURCES tests/hosted_bridge/realtime_test.cpp
  DEPENDS brindlex::plugin_host brindlex::test_support)
brindlex_test(plugin_host_hosted_bridge_stress_tests
  SOURCES tests/hosted_bridge/slots_stress_test.cpp
  DEPENDS brindlex::plugin_host
  LABELS unit tsan)
foreach(test_program plugin_host_hosted_bridge_realtime_tests plugin_host_hosted_bridge_stress_tests)
  if(TARGET ${test_program})
    target_include_directories(${test_program} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  endif()
endforeach()

brindlex_benchmark(plugin_host_hosted_bridge_slots_benchmark
  SOURCES bench/hosted_bridge/slots_benchmark.cpp
  DEPENDS brindlex::plugin_host)
