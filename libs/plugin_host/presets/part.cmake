# presets/: what the hosted instances need of the preset service: project favourites, plugin state
# jobs handed from the provider to the hosting adapter, and native preset locations.
set(presets_dir "${CMAKE_CURRENT_LIST_DIR}")
list(APPEND plugin_host_sources
  ${presets_dir}/src/favorites.cpp
  ${presets_dir}/src/native_preset_location.cpp
  ${presets_dir}/src/state_jobs.cpp)
list(APPEND plugin_host_include_dirs ${presets_dir}/include)
list(APPEND plugin_host_depends brindlex::base brindlex::json brindlex::platform)

brindlex_test(plugin_host_presets_tests
  SOURCES
    ${presets_dir}/tests/favorites_test.cpp
    ${presets_dir}/tests/state_jobs_test.cpp
  DEPENDS brindlex::plugin_host brindlex::test_support)
