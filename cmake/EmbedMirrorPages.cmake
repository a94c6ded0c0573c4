# Turns the mirror's four page files into a C++ source, so that the server carries them and reads
# nothing at run time.
#
#   cmake -DPAGES_DIR=<the pages folder> -DOUTPUT=<file.cpp> -P EmbedMirrorPages.cmake
include("${CMAKE_CURRENT_LIST_DIR}/EmbedText.cmake")

set(pages "mirror.html;mirror.js;listen.html;listen.js")
set(names "kMirrorPage;kMirrorScript;kListenPage;kListenScript")
set(content "// Generated at build time from the mirror's pages folder; do not edit.\n")
string(APPEND content "#include \"brindlex/plugin_host/native_mirror/mirror_pages.hpp\"\n\n")
string(APPEND content "namespace brindlex::plugin_host::native_mirror {\n\nnamespace {\n")
foreach(index RANGE 3)
  list(GET pages ${index} page)
  list(GET names ${index} name)
  file(READ "${PAGES_DIR}/${page}" text)
  brindlex_raw_literal(literal "${text}" brindlex_page "${page}")
  string(APPEND content "constexpr std::string_view ${name} = ${literal};\n")
endforeach()
string(APPEND content "
constexpr MirrorResource kPages[] = {
    {\"GET / HTTP/1.1\", \"text/html; charset=utf-8\", kMirrorPage},
    {\"GET /mirror.js HTTP/1.1\", \"text/javascript; charset=utf-8\", kMirrorScript},
    {\"GET /listen/ HTTP/1.1\", \"text/html; charset=utf-8\", kListenPage},
    {\"GET /listen.js HTTP/1.1\", \"text/javascript; charset=utf-8\", kListenScript},
};

}  // namespace

std::span<const MirrorResource> mirror_pages() { return kPages; }

}  // namespace brindlex::plugin_host::native_mirror
")
brindlex_write_if_changed("${OUTPUT}" "${content}")
