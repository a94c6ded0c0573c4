# hosted_bridge/: identities, manifests and parameter exchange of the plugins Brindlex hosts.
set(hosted_bridge_dir "${CMAKE_CURRENT_LIST_DIR}")
list(APPEND plugin_host_sources
  ${hosted_bridge_dir}/src/hosted_manifest.cpp
  ${hosted_bridge_dir}/src/identity_document.cpp
  ${hosted_bridge_dir}/src/identity_registry.cpp
  ${hosted_bridge_dir}/src/native_range.cpp)
list(APPEND plugin_host_include_dirs ${hosted_bridge_dir}/include)
list(APPEND plugin_host_depends brindlex::base brindlex::json brindlex::protocol brindlex::plugin_bridge)

brindlex_test(plugin_host_hosted_bridge_tests
  SOURCES
    ${hosted_bridge_dir}/tests/hosted_manifest_test.cpp
    ${hosted_bridge_dir}/tests/identity_document_test.cpp
  DEPENDS brindlex::plugin_host)

brindlex_benchmark(plugin_host_hosted_bridge_manifest_benchmark
  SOURCES ${hosted_bridge_dir}/bench/manifest_benchmark.cpp
  DEPENDS brindlex::plugin_host)
