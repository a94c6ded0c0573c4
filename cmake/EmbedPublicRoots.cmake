# Turns the public web root certificates of Debian's ca-certificates package into a C++ source, so
# that the program carries its own trust anchors and never reads the system's store at run time.
#
#   cmake -DROOTS_DIR=<folder of .crt files> -DOUTPUT=<file.cpp> -P EmbedPublicRoots.cmake
#
# The certificates keep their file-name order, one PEM text each; the generated file defines
# brindlex::net::detail::public_root_certificates().
include("${CMAKE_CURRENT_LIST_DIR}/EmbedText.cmake")

file(GLOB certificates "${ROOTS_DIR}/*.crt")
list(SORT certificates)
list(LENGTH certificates count)
if(count EQUAL 0)
  message(FATAL_ERROR "no root certificates in ${ROOTS_DIR}: install the ca-certificates package")
endif()

# One literal per certificate keeps each below every compiler's limit on a single literal.
set(entries "")
foreach(certificate IN LISTS certificates)
  file(READ "${certificate}" text)
  if(NOT text MATCHES "^-----BEGIN CERTIFICATE-----" OR text MATCHES "\\)pem\"")
    message(FATAL_ERROR "${certificate} is not one PEM certificate")
  endif()
  get_filename_component(name "${certificate}" NAME)
  string(APPEND entries "    // ${name}\n    R\"pem(${text})pem\",\n")
endforeach()

set(content "// Generated at build time from the ca-certificates package; do not edit.\n")
string(APPEND content "#include <span>\n#include <string_view>\n\n")
string(APPEND content "namespace brindlex::net::detail {\n\n")
string(APPEND content "namespace {\nconstexpr std::string_view kRoots[] = {\n${entries}};\n}  // namespace\n\n")
string(APPEND content "std::span<const std::string_view> public_root_certificates() { return kRoots; }\n\n")
string(APPEND content "}  // namespace brindlex::net::detail\n")

brindlex_write_if_changed("${OUTPUT}" "${content}")
