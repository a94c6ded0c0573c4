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
