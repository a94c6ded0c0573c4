# hosted_bridge/: identities, manifests and parameter exchange of the plugins Brindlex hosts.
list(APPEND plugin_host_sources
  src/hosted_bridge/hosted_manifest.cpp
  src/hosted_bridge/identity_document.cpp
  src/hosted_bridge/identity_registry.cpp
  src/hosted_bridge/native_range.cpp)
list(APPEND plugin_host_depends brindlex::base brindlex::json brindlex::protocol brindlex::plugin_bridge)

brindlex_test(plugin_host_hosted_bridge_tests
  SOURCES
    tests/hosted_bridge/hosted_manifest_test.cpp
    tests/hosted_bridge/identity_document_test.cpp
  DEPENDS brindlex::plugin_host)
if(TARGET plugin_host_hosted_bridge_tests)
  target_include_directories(plugin_host_hosted_bridge_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
endif()

brindlex_benchmark(plugin_host_hosted_bridge_manifest_benchmark
  SOURCES bench/hosted_bridge/manifest_benchmark.cpp
  DEPENDS brindlex::plugin_host)
