# Every preset compiles through ccache when it is installed (scripts/install-deps installs it), so a
# second build, another preset's build of the same flags or a fresh clone in another folder reuses
# what was compiled before. Paths under the source folder are rewritten relative to it and the
# working folder is left out of the hash, so two clones share one cache. BRINDLEX_CCACHE=OFF leaves
# it out.
option(BRINDLEX_CCACHE "Compile through ccache when it is installed" ON)
if(NOT BRINDLEX_CCACHE OR CMAKE_C_COMPILER_LAUNCHER OR CMAKE_CXX_COMPILER_LAUNCHER)
  return()
endif()
find_program(BRINDLEX_CCACHE_PROGRAM ccache)
if(NOT BRINDLEX_CCACHE_PROGRAM)
  message(STATUS "ccache not found: compiling without a compiler cache")
  return()
endif()
# The user's cache folder (ccache's own default) unless CCACHE_DIR says otherwise; large enough for
# the default, sanitizer and fuzz trees together.
set(brindlex_ccache_settings CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_NOHASHDIR=1 CCACHE_SLOPPINESS=pch_defines,time_macros)
if(NOT DEFINED ENV{CCACHE_MAXSIZE})
  list(APPEND brindlex_ccache_settings CCACHE_MAXSIZE=25G)
endif()
set(CMAKE_C_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env ${brindlex_ccache_settings} ${BRINDLEX_CCACHE_PROGRAM})
set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_C_COMPILER_LAUNCHER})
# Debug information names files relative to the source folder, so that an object made in one clone
# reads the same in another.
add_compile_options("-fdebug-prefix-map=${CMAKE_SOURCE_DIR}=.")
