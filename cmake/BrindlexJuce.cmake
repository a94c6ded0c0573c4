# JUCE as one static library that every JUCE-based target of ours links (brindlex::juce). The audio
# formats module reads WAV, AIFF, FLAC and Ogg Vorbis, the last two through the system's libFLAC and
# libvorbis instead of JUCE's bundled copies. The audio utilities module
# (for its on-screen keyboard) brings the audio devices module, and with it ALSA, along.
# JUCE's module sources compile here, without our warnings; consumers see its headers as system
# headers, so our warnings apply only to our own code.
include_guard(GLOBAL)

# The modules compile from Debian's sources without JUCE's own CMake package: the package globs every
# module folder with CONFIGURE_DEPENDS, which makes each build, even one with nothing to do, re-check
# those folders. The modules' sources, definitions and system libraries are named here instead, as the
# package would give them (a module's header lists what it needs).
find_path(JUCE_MODULES_DIR juce_core/juce_core.h PATHS /usr/share/juce/modules NO_DEFAULT_PATH REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(BRINDLEX_JUCE_FREETYPE REQUIRED freetype2)
pkg_check_modules(BRINDLEX_JUCE_ALSA REQUIRED alsa)
find_package(ZLIB REQUIRED)
# Debian's JUCE decodes images with the system's libraries instead of its bundled copies.
find_package(PNG REQUIRED)
find_package(JPEG REQUIRED)
pkg_check_modules(BRINDLEX_JUCE_CODECS REQUIRED flac vorbisenc vorbisfile vorbis ogg)

set(brindlex_juce_modules
  juce_core juce_events juce_data_structures juce_graphics juce_gui_basics juce_gui_extra juce_audio_basics
  juce_audio_formats juce_audio_processors juce_audio_devices juce_audio_utils)
set(brindlex_juce_sources)
set(brindlex_juce_available)
foreach(module IN LISTS brindlex_juce_modules)
  list(APPEND brindlex_juce_sources "${JUCE_MODULES_DIR}/${module}/${module}.cpp")
  list(APPEND brindlex_juce_available "JUCE_MODULE_AVAILABLE_${module}=1")
endforeach()
list(APPEND brindlex_juce_sources
  "${JUCE_MODULES_DIR}/juce_audio_processors/juce_audio_processors_ara.cpp"
  "${JUCE_MODULES_DIR}/juce_audio_processors/juce_audio_processors_lv2_libs.cpp")
# The plugin formats' interface headers, as juce_audio_processors expects them on the include path.
set(brindlex_juce_format_sdks "${JUCE_MODULES_DIR}/juce_audio_processors/format_types")
set(brindlex_juce_lv2 "${brindlex_juce_format_sdks}/LV2_SDK")

add_library(brindlex_juce STATIC ${brindlex_juce_sources})
target_include_directories(brindlex_juce PRIVATE
  "${JUCE_MODULES_DIR}" ${BRINDLEX_JUCE_FREETYPE_INCLUDE_DIRS} "${brindlex_juce_format_sdks}/VST3_SDK"
  "${brindlex_juce_lv2}" "${brindlex_juce_lv2}/lv2" "${brindlex_juce_lv2}/serd" "${brindlex_juce_lv2}/sord"
  "${brindlex_juce_lv2}/sord/src" "${brindlex_juce_lv2}/sratom" "${brindlex_juce_lv2}/lilv"
  "${brindlex_juce_lv2}/lilv/src")
target_compile_definitions(brindlex_juce PRIVATE ${brindlex_juce_available} LINUX=1
  JUCE_INCLUDE_FLAC_CODE=0 JUCE_INCLUDE_OGGVORBIS_CODE=0
  $<IF:$<CONFIG:Debug>,DEBUG=1;_DEBUG=1,NDEBUG=1;_NDEBUG=1>)
target_link_libraries(brindlex_juce PUBLIC ${BRINDLEX_JUCE_FREETYPE_LINK_LIBRARIES} ${BRINDLEX_JUCE_ALSA_LINK_LIBRARIES}
  ZLIB::ZLIB rt ${CMAKE_DL_LIBS} Threads::Threads)
target_link_libraries(brindlex_juce PUBLIC PNG::PNG JPEG::JPEG ${BRINDLEX_JUCE_CODECS_LINK_LIBRARIES})
target_compile_definitions(brindlex_juce PUBLIC
  JUCE_GLOBAL_MODULE_SETTINGS_INCLUDED=1
  JUCE_STANDALONE_APPLICATION=0
  JUCE_DISPLAY_SPLASH_SCREEN=0
  JUCE_REPORT_APP_USAGE=0
  JUCE_WEB_BROWSER=0
  JUCE_USE_CURL=0
  JUCE_USE_FLAC=1
  JUCE_USE_OGGVORBIS=1
  JUCE_PLUGINHOST_VST3=1
  JUCE_PLUGINHOST_LADSPA=0
  JUCE_PLUGINHOST_LV2=0
  JUCE_MODAL_LOOPS_PERMITTED=0)
target_compile_definitions(brindlex_juce INTERFACE $<TARGET_PROPERTY:brindlex_juce,COMPILE_DEFINITIONS>)
target_include_directories(brindlex_juce SYSTEM INTERFACE $<TARGET_PROPERTY:brindlex_juce,INCLUDE_DIRECTORIES>)
set_target_properties(brindlex_juce PROPERTIES POSITION_INDEPENDENT_CODE ON)
# Hosted VST3 plugins need only the interfaces' binary layout, not C++ objects with our type
# information (zam-plugins builds its interfaces in C), so the dynamic-type check would stop every
# call JUCE makes into them.
target_compile_options(brindlex_juce PRIVATE -fno-sanitize=vptr)
# In the optimised build JUCE's modules keep line tables only: a backtrace through them still names
# file and line, and each module, one whole source file of its own, stays a modest object.
target_compile_options(brindlex_juce PRIVATE $<$<CONFIG:RelWithDebInfo>:-g1>)
add_library(brindlex::juce ALIAS brindlex_juce)

# brindlex_clap_bundle(<target> OUTPUT_NAME <name> SOURCES ... DEPENDS ... [EXPORTS <C symbol>...]): a
# CLAP bundle <name>.clap in the target's build folder that exports clap_entry (and the C symbols
# named) and nothing else, so that two bundles built on JUCE never bind each other's symbols inside
# one host process.
function(brindlex_clap_bundle target)
  cmake_parse_arguments(ARG "" "OUTPUT_NAME" "SOURCES;DEPENDS;EXPORTS" ${ARGN})
  add_library(${target} MODULE ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_DEPENDS})
  set(exports "${CMAKE_CURRENT_BINARY_DIR}/${target}_exports.map")
  set(globals "clap_entry;")
  foreach(symbol IN LISTS ARG_EXPORTS)
    string(APPEND globals " ${symbol};")
  endforeach()
  # Written only when it changes: a fresh map at every configure would relink the bundle each time.
  file(CONFIGURE OUTPUT "${exports}" CONTENT "{\n  global: ${globals}\n  local: *;\n};\n" @ONLY)
  target_link_options(${target} PRIVATE "LINKER:--version-script=${exports}" "LINKER:--require-defined=clap_entry"
                      "LINKER:--no-undefined" "LINKER:-Bsymbolic")
  set_target_properties(${target} PROPERTIES PREFIX "" SUFFIX ".clap" OUTPUT_NAME "${ARG_OUTPUT_NAME}"
                        LINK_DEPENDS "${exports}")
  brindlex_warnings(${target})
endfunction()
