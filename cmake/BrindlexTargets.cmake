# Helpers that give every target of ours the same warnings, layout and test labels.
include_guard(GLOBAL)

set(BRINDLEX_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
    -Wcast-align -Woverloaded-virtual -Wimplicit-fallthrough -Werror)

function(brindlex_warnings target)
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${BRINDLEX_WARNINGS}>
                                           $<$<COMPILE_LANGUAGE:C>:-Wall -Wextra -Werror>)
endfunction()

# brindlex_library(<name> SOURCES ... [DEPENDS ...] [PRIVATE_DEPENDS ...])
# Creates brindlex_<name> with alias brindlex::<name>; include/ is the public contract.
function(brindlex_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPENDS;PRIVATE_DEPENDS" ${ARGN})
  if(ARG_SOURCES)
    add_library(brindlex_${name} STATIC ${ARG_SOURCES})
    target_include_directories(brindlex_${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                               PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(brindlex_${name} PUBLIC ${ARG_DEPENDS} PRIVATE ${ARG_PRIVATE_DEPENDS})
    brindlex_warnings(brindlex_${name})
  else()
    add_library(brindlex_${name} INTERFACE)
    target_include_directories(brindlex_${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(brindlex_${name} INTERFACE ${ARG_DEPENDS})
  endif()
  add_library(brindlex::${name} ALIAS brindlex_${name})
endfunction()

# brindlex_test(<name> SOURCES ... [DEPENDS ...] [LABELS unit|e2e|gui] [TIMEOUT s] [ENVIRONMENT ...])
# One GoogleTest executable registered as one CTest test (fast to list, clear output on failure).
function(brindlex_test name)
  if(NOT BRINDLEX_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPENDS;LABELS;ENVIRONMENT" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPENDS} GTest::gtest GTest::gmock GTest::gtest_main)
  brindlex_warnings(${name})
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
  set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT})
  if(ARG_ENVIRONMENT)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${ARG_ENVIRONMENT}")
  endif()
  brindlex_private_home(${name})
endfunction()

# brindlex_private_home(<test>...): the test runs with a home and a runtime folder of its own,
# <build>/test-homes/<test>/, emptied at the start of every ctest run, so that a suite installed
# for this user (scripts/run installs one), the user's preferences and runtime folders change no
# result. The variables that would lead a program to the user's own folders, daemon, helpers or bus
# are taken away. Every test of the tree gets this: brindlex_check_private_homes() refuses one
# without.
set(BRINDLEX_TEST_HOMES "${CMAKE_BINARY_DIR}/test-homes")
function(brindlex_private_home)
  foreach(test IN LISTS ARGN)
    set(base "${BRINDLEX_TEST_HOMES}/${test}")
    set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT "HOME=${base}/home" "XDG_RUNTIME_DIR=${base}/runtime")
    # The XDG folders below the home follow it, also for a test that gives its children a home of
    # their own.
    set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT_MODIFICATION
      "XDG_DATA_HOME=unset:"
      "XDG_CONFIG_HOME=unset:"
      "XDG_CACHE_HOME=unset:"
      "XDG_STATE_HOME=unset:"
      "BRINDLEX_RUNTIME_DIR=unset:"
      "BRINDLEX_DAEMON_PORT=unset:"
      "BRINDLEX_NATIVE_HOST_EXECUTABLE=unset:"
      "BRINDLEX_PRESET_WORKER=unset:"
      "CLAP_PATH=unset:"
      "VST3_PATH=unset:"
      "DBUS_SESSION_BUS_ADDRESS=unset:")
    set_property(GLOBAL APPEND PROPERTY BRINDLEX_PRIVATE_HOME_TESTS ${test})
  endforeach()
endfunction()

function(brindlex_tests_below directory result)
  get_property(tests DIRECTORY "${directory}" PROPERTY TESTS)
  get_property(children DIRECTORY "${directory}" PROPERTY SUBDIRECTORIES)
  foreach(child IN LISTS children)
    brindlex_tests_below("${child}" below)
    list(APPEND tests ${below})
  endforeach()
  set(${result} ${tests} PARENT_SCOPE)
endfunction()

# Called once, after every test is registered: refuses a test without a private home, and has
# every ctest run start from empty homes (cmake/BrindlexTestHomes.cmake makes them).
function(brindlex_check_private_homes)
  if(NOT BRINDLEX_BUILD_TESTS)
    return()
  endif()
  brindlex_tests_below("${CMAKE_SOURCE_DIR}" tests)
  get_property(homed GLOBAL PROPERTY BRINDLEX_PRIVATE_HOME_TESTS)
  foreach(test IN LISTS tests)
    if(NOT test IN_LIST homed)
      message(FATAL_ERROR "test ${test} would run in this user's home: register it with brindlex_test, "
                          "or call brindlex_private_home(${test}) after add_test")
    endif()
  endforeach()
  list(JOIN homed "\n" listed)
  file(WRITE "${CMAKE_BINARY_DIR}/test-homes.list" "${listed}\n")
  set(list_file "${CMAKE_BINARY_DIR}/test-homes.list")
  set(script "${CMAKE_SOURCE_DIR}/cmake/BrindlexTestHomes.cmake")
  file(CONFIGURE OUTPUT "${CMAKE_BINARY_DIR}/CTestCustom.cmake" @ONLY CONTENT [=[
set(CTEST_CUSTOM_PRE_TEST "\"@CMAKE_COMMAND@\" \"-DHOMES=@BRINDLEX_TEST_HOMES@\" \"-DLIST=@list_file@\" -P \"@script@\"")
]=])
endfunction()

# brindlex_benchmark(<name> SOURCES ... [DEPENDS ...] [OWN_MAIN]): a Google Benchmark program, never
# run by CTest. Each one joins the target `benchmarks` and leaves its path in benchmarks/<name>.path
# of the build folder, which is how scripts/bench finds every benchmark of the tree.
if(BRINDLEX_BUILD_BENCHMARKS AND NOT TARGET benchmarks)
  add_custom_target(benchmarks)
endif()
function(brindlex_benchmark name)
  if(NOT BRINDLEX_BUILD_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(ARG "OWN_MAIN" "" "SOURCES;DEPENDS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPENDS} benchmark::benchmark)
  if(NOT ARG_OWN_MAIN)
    target_link_libraries(${name} PRIVATE benchmark::benchmark_main)
  endif()
  brindlex_warnings(${name})
  add_dependencies(benchmarks ${name})
  file(GENERATE OUTPUT "${CMAKE_BINARY_DIR}/benchmarks/${name}.path" CONTENT "$<TARGET_FILE:${name}>")
endfunction()

# brindlex_fuzzer(<name> SOURCES ... [DEPENDS ...]): a libFuzzer target, built only with BRINDLEX_FUZZ
# and clang. The libraries it links are instrumented too, because BRINDLEX_FUZZ adds the coverage
# flags globally (see below).
function(brindlex_fuzzer name)
  if(NOT BRINDLEX_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPENDS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPENDS})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  brindlex_warnings(${name})
endfunction()

if(BRINDLEX_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "BRINDLEX_FUZZ needs clang: use the 'fuzz' preset")
  endif()
  if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
    message(FATAL_ERROR "BRINDLEX_FUZZ needs clang 16 or newer for std::expected: use the 'fuzz' preset")
  endif()
  # libstdc++ 12 offers <expected> only when __cpp_concepts says 202002; clang 16 implements what
  # that header needs (conditionally trivial special members) but still announces 201907.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L> -Wno-macro-redefined)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=address,undefined)
endif()
