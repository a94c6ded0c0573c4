# Turns the public web root certificates of Debian's ca-certificates package into a C++ source, so
# that the program carries its own trust anchors and never reads the system's store at run time.
#
#   cmake -DROOTS_DIR=<folder of .crt files> -DOUTPUT=<file.cpp> -P EmbedPublicRoots.cmake
#
# The certificates are concatenated in file-name order; the generated file defines
# brindlex::net::detail::public_root_certificates_pem() and public_root_certificate_count().
file(GLOB certificates "${ROOTS_DIR}/*.crt")
list(SORT certificates)
list(LENGTH certificates count)
if(count EQUAL 0)
  message(FATAL_ERROR "no root certificates in ${ROOTS_DIR}: install the ca-certificates package")
endif()

set(pem "")
foreach(certificate IN LISTS certificates)
  file(READ "${certificate}" text)
  if(NOT text MATCHES "-----BEGIN CERTIFICATE-----")
    message(FATAL_ERROR "${certificate} holds no PEM certificate")
  endif()
  string(APPEND pem "${text}")
  if(NOT pem MATCHES "\n$")
    string(APPEND pem "\n")
  endif()
endforeach()
if(pem MATCHES "\\)pem\"")
  message(FATAL_ERROR "the root certificates contain the literal's closing delimiter")
endif()

# One raw literal per certificate keeps each below every compiler's limit on a single literal.
string(REPLACE "-----END CERTIFICATE-----\n" "-----END CERTIFICATE-----\n)pem\"\nR\"pem(" pieces "${pem}")
set(content "// Generated at build time from the ca-certificates package; do not edit.\n")
string(APPEND content "#include <cstddef>\n#include <string_view>\n\n")
string(APPEND content "namespace brindlex::net::detail {\n\n")
string(APPEND content "namespace {\nconstexpr char kPem[] =\nR\"pem(${pieces})pem\";\n}  // namespace\n\n")
string(APPEND content "std::string_view public_root_certificates_pem() { return {kPem, sizeof kPem - 1}; }\n")
string(APPEND content "std::size_t public_root_certificate_count() { return ${count}; }\n\n")
string(APPEND content "}  // namespace brindlex::net::detail\n")

# Rewritten only when it changed, so that an unchanged package rebuilds nothing.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" previous)
  if(previous STREQUAL content)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${content}")
