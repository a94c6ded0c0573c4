# Turns the private audition's page and script into a C++ source, so that the library serves them
# from its own data and reads no file at run time.
#
#   cmake -DHTML=<index.html> -DSCRIPT=<app.js> -DOUTPUT=<file.cpp> -P EmbedAuditionPage.cmake
#
# The generated file defines audition_page_html() and audition_page_script().
include("${CMAKE_CURRENT_LIST_DIR}/EmbedText.cmake")

file(READ "${HTML}" html)
file(READ "${SCRIPT}" script)
brindlex_raw_literal(html_literal "${html}" page "${HTML}")
brindlex_raw_literal(script_literal "${script}" page "${SCRIPT}")

set(content "// Generated at build time from the audition page's files; do not edit.\n")
string(APPEND content "#include <string_view>\n\n")
string(APPEND content "#include \"brindlex/plugin_host/audition/http_server.hpp\"\n\n")
string(APPEND content "namespace brindlex::plugin_host::audition {\n\n")
string(APPEND content "std::string_view audition_page_html() {\n  return ${html_literal};\n}\n\n")
string(APPEND content "std::string_view audition_page_script() {\n  return ${script_literal};\n}\n\n")
string(APPEND content "}  // namespace brindlex::plugin_host::audition\n")

brindlex_write_if_changed("${OUTPUT}" "${content}")
