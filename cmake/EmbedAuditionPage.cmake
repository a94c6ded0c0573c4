# Turns the private audition's page and script into a C++ source, so that the library serves them
# from its own data and reads no file at run time.
#
#   cmake -DHTML=<index.html> -DSCRIPT=<app.js> -DOUTPUT=<file.cpp> -P EmbedAuditionPage.cmake
#
# The generated file defines audition_page_html() and audition_page_script().
file(READ "${HTML}" html)
file(READ "${SCRIPT}" script)
foreach(text IN ITEMS "${html}" "${script}")
  if(text MATCHES "\\)page\"")
    message(FATAL_ERROR "the page's files may not contain the literal's end marker")
  endif()
endforeach()

set(content "// Generated at build time from the audition page's files; do not edit.\n")
string(APPEND content "#include <string_view>\n\n")
string(APPEND content "#include \"brindlex/plugin_host/audition/http_server.hpp\"\n\n")
string(APPEND content "namespace brindlex::plugin_host::audition {\n\n")
string(APPEND content "std::string_view audition_page_html() {\n  return R\"page(${html})page\";\n}\n\n")
string(APPEND content "std::string_view audition_page_script() {\n  return R\"page(${script})page\";\n}\n\n")
string(APPEND content "}  // namespace brindlex::plugin_host::audition\n")

# Rewritten only when it changed.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" previous)
  if(previous STREQUAL content)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${content}")
