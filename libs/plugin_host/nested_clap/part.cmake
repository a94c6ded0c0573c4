# Nested CLAP hosting: the host that loads CLAP plugins from their bundles and runs them inside
# Brindlex.
set(nested_clap_dir "${CMAKE_CURRENT_LIST_DIR}")
list(APPEND plugin_host_sources
  ${nested_clap_dir}/src/bundle_scan.cpp
  ${nested_clap_dir}/src/clap_state.cpp
  ${nested_clap_dir}/src/editor.cpp
  ${nested_clap_dir}/src/host.cpp
  ${nested_clap_dir}/src/hosted_parameters.cpp
  ${nested_clap_dir}/src/inactive_flush.cpp
  ${nested_clap_dir}/src/instance.cpp
  ${nested_clap_dir}/src/main_thread_service.cpp
  ${nested_clap_dir}/src/managed_preset.cpp
  ${nested_clap_dir}/src/menu_search.cpp
  ${nested_clap_dir}/src/nested_clap_abi.cpp
  ${nested_clap_dir}/src/nested_plugin.cpp
  ${nested_clap_dir}/src/parameter_mailbox.cpp
  ${nested_clap_dir}/src/parameter_model.cpp
  ${nested_clap_dir}/src/plugin_state.cpp
  ${nested_clap_dir}/src/ports.cpp
  ${nested_clap_dir}/src/preset_query.cpp
  ${nested_clap_dir}/src/preset_service.cpp
  ${nested_clap_dir}/src/preset_worker.cpp
  ${nested_clap_dir}/src/private_session_file.cpp
  ${nested_clap_dir}/src/processor.cpp
  ${nested_clap_dir}/src/voice_actions.cpp)
list(APPEND plugin_host_include_dirs ${nested_clap_dir}/include)
find_package(ICU REQUIRED COMPONENTS uc)
list(APPEND plugin_host_private_depends ICU::uc)
list(APPEND plugin_host_depends brindlex::audio_engine brindlex::base brindlex::clap_abi brindlex::clap_thread_check
  brindlex::json brindlex::platform brindlex::platform_x11 brindlex::protocol)

brindlex_test(plugin_host_nested_clap_tests
  SOURCES
    ${nested_clap_dir}/tests/bundle_instance_test.cpp
    ${nested_clap_dir}/tests/bundle_scan_test.cpp
    ${nested_clap_dir}/tests/clap_state_test.cpp
    ${nested_clap_dir}/tests/host_test.cpp
    ${nested_clap_dir}/tests/inactive_flush_test.cpp
    ${nested_clap_dir}/tests/hosted_bridge_steps_test.cpp
    ${nested_clap_dir}/tests/instance_test.cpp
    ${nested_clap_dir}/tests/main_thread_service_test.cpp
    ${nested_clap_dir}/tests/managed_preset_test.cpp
    ${nested_clap_dir}/tests/menu_search_test.cpp
    ${nested_clap_dir}/tests/nested_clap_abi_test.cpp
    ${nested_clap_dir}/tests/parameter_mailbox_test.cpp
    ${nested_clap_dir}/tests/parameter_model_test.cpp
    ${nested_clap_dir}/tests/plugin_state_test.cpp
    ${nested_clap_dir}/tests/ports_test.cpp
    ${nested_clap_dir}/tests/preset_load_test.cpp
    ${nested_clap_dir}/tests/preset_query_test.cpp
    ${nested_clap_dir}/tests/preset_service_test.cpp
    ${nested_clap_dir}/tests/preset_worker_test.cpp
    ${nested_clap_dir}/tests/private_session_file_test.cpp
    ${nested_clap_dir}/tests/processor_test.cpp
    ${nested_clap_dir}/tests/refresh_test.cpp
    ${nested_clap_dir}/tests/voice_actions_test.cpp
    ${nested_clap_dir}/tests/voice_service_test.cpp
  DEPENDS brindlex::plugin_host brindlex::plugin_host_test_plugins brindlex::clap_test_host
          brindlex::test_support
  LABELS unit tsan
  # The system's zam-plugins bundles leak (seen in sanitizer builds): not a fault of this code.
  ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0")
if(TARGET plugin_host_nested_clap_tests)
  target_compile_definitions(plugin_host_nested_clap_tests PRIVATE
    BRINDLEX_TEST_PLUGINS_BUNDLE="$<TARGET_FILE:brindlex_test_plugins_bundle>")
  add_dependencies(plugin_host_nested_clap_tests brindlex_test_plugins_bundle)
endif()

brindlex_benchmark(plugin_host_nested_clap_bench
  SOURCES ${nested_clap_dir}/bench/parameter_mailbox_bench.cpp
  DEPENDS brindlex::plugin_host)
if(BRINDLEX_BUILD_TESTS)
  brindlex_benchmark(plugin_host_nested_processing_bench
    SOURCES ${nested_clap_dir}/bench/nested_processing_bench.cpp
    DEPENDS brindlex::plugin_host brindlex::plugin_host_test_plugins)
endif()

# Its own program: it replaces operator new and interposes the mutex lock to count them.
brindlex_test(plugin_host_nested_clap_realtime_tests
  SOURCES ${nested_clap_dir}/tests/realtime_test.cpp
  DEPENDS brindlex::plugin_host brindlex::plugin_host_test_plugins brindlex::test_support brindlex::clap_test_lock_counter)
if(TARGET plugin_host_nested_clap_realtime_tests)
  set_target_properties(plugin_host_nested_clap_realtime_tests PROPERTIES ENABLE_EXPORTS ON)
endif()

find_package(X11 REQUIRED)
brindlex_test(plugin_host_nested_clap_gui_tests
  SOURCES ${nested_clap_dir}/tests/editor_gui_test.cpp
  DEPENDS brindlex::plugin_host brindlex::test_support X11::X11
  LABELS gui TIMEOUT 180
  # The zam-plugins bundles keep allocations in their own static data and are unloaded after each
  # editor: the leak checker then sees those blocks as lost. Not a fault of this code.
  ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0")
