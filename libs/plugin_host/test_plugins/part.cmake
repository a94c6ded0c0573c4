# Test-only CLAP plugins that every hosting test reuses: built in-process as a library, and as a
# bundle (brindlex-test-plugins.clap) for the tests that load plugins as a host does.
if(BRINDLEX_BUILD_TESTS)
  set(test_plugins_dir "${CMAKE_CURRENT_LIST_DIR}")
  add_library(brindlex_plugin_host_test_plugins STATIC ${test_plugins_dir}/src/fixture_plugins.cpp
    ${test_plugins_dir}/src/voice_fixture.cpp)
  target_include_directories(brindlex_plugin_host_test_plugins PUBLIC ${test_plugins_dir}/include)
  target_link_libraries(brindlex_plugin_host_test_plugins PUBLIC brindlex::clap_abi)
  brindlex_warnings(brindlex_plugin_host_test_plugins)
  add_library(brindlex::plugin_host_test_plugins ALIAS brindlex_plugin_host_test_plugins)

  add_library(brindlex_test_plugins_bundle MODULE ${test_plugins_dir}/src/bundle_entry.cpp)
  target_link_libraries(brindlex_test_plugins_bundle PRIVATE brindlex::plugin_host_test_plugins)
  set_target_properties(brindlex_test_plugins_bundle PROPERTIES
    PREFIX "" SUFFIX ".clap" OUTPUT_NAME "brindlex-test-plugins")
  brindlex_warnings(brindlex_test_plugins_bundle)
  # GCC marks inline variables (std::ranges' objects, kept in unoptimised builds) as unique symbols,
  # and the loader never unloads a library that has one: the bundle must unload like a plugin does.
  target_compile_options(brindlex_plugin_host_test_plugins PRIVATE $<$<CXX_COMPILER_ID:GNU>:-fno-gnu-unique>)
  target_compile_options(brindlex_test_plugins_bundle PRIVATE $<$<CXX_COMPILER_ID:GNU>:-fno-gnu-unique>)
endif()
