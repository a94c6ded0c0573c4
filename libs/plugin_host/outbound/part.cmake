# Outbound audio: the capture of the processed output for the outbound path.
set(outbound_dir "${CMAKE_CURRENT_LIST_DIR}")
list(APPEND plugin_host_sources ${outbound_dir}/src/audio_capture.cpp ${outbound_dir}/src/voice_instrument_server.cpp)
list(APPEND plugin_host_include_dirs ${outbound_dir}/include)
list(APPEND plugin_host_depends brindlex::audio_engine brindlex::base brindlex::json brindlex::net brindlex::platform)

brindlex_test(plugin_host_outbound_tests
  SOURCES ${outbound_dir}/tests/audio_capture_test.cpp
  DEPENDS brindlex::plugin_host
  LABELS unit tsan)

brindlex_test(plugin_host_voice_instrument_tests
  SOURCES ${outbound_dir}/tests/voice_instrument_server_test.cpp
  DEPENDS brindlex::plugin_host brindlex::test_support)

# Against an independent client: Node.js with the npm "ws" package.
find_program(BRINDLEX_NODE node nodejs)
brindlex_test(plugin_host_voice_interop_tests
  SOURCES ${outbound_dir}/tests/interop/voice_client_test.cpp
  DEPENDS brindlex::plugin_host brindlex::test_support
  LABELS e2e
  TIMEOUT 60)
if(TARGET plugin_host_voice_interop_tests)
  target_compile_definitions(plugin_host_voice_interop_tests PRIVATE
    BRINDLEX_NODE_EXECUTABLE="$<$<BOOL:${BRINDLEX_NODE}>:${BRINDLEX_NODE}>"
    BRINDLEX_VOICE_INTEROP_DIR="${outbound_dir}/tests/interop"
    BRINDLEX_NODE_MODULES="${PROJECT_SOURCE_DIR}/node_modules")
endif()
