# hosted_bridge/: identities, manifests and parameter exchange of the plugins Brindlex hosts.
list(APPEND plugin_host_sources
  src/hosted_bridge/identity_document.cpp
  src/hosted_bridge/identity_registry.cpp)
list(APPEND plugin_host_depends brindlex::base brindlex::json brindlex::protocol brindlex::plugin_bridge)

brindlex_test(plugin_host_hosted_bridge_tests
  SOURCES
    tests/hosted_bridge/identity_document_test.cpp
  DEPENDS brindlex::plugin_host)
