// The hosted bridge's identity document kept with a project, and the DAW binding records other
// programs leave in the runtime folder, as the plugin reads them: any bytes are a document or a
// refusal with its text, a document read writes back to bytes that read to the same document (and
// write the same bytes again); a binding record that cannot be read is stale.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "brindlex/plugin_host/hosted_bridge/daw_binding.hpp"
#include "brindlex/plugin_host/hosted_bridge/identity_document.hpp"
#include "brindlex/test_support/fuzz_seeds.hpp"
#include "brindlex/test_support/temporary_folder.hpp"

namespace {

using namespace brindlex;
using namespace brindlex::plugin_host::hosted_bridge;

void check(bool condition) {
  if (!condition) std::abort();
}

Identity identity_of(std::string_view text) { return protocol::protocol_parse_identity(text).value(); }

// The first byte says which reader the rest goes to: even, the identity document; odd, a binding record.
std::vector<test_support::FuzzSeed> seeds() {
  auto document = hosted_bridge_identity_new().value();
  (void)hosted_bridge_identity_resolve_instance(document, AdapterKind::clap, "com.zamaudio.ZamEQ2", "slot-1");
  (void)hosted_bridge_identity_resolve_instance(document, AdapterKind::vst3, "0123456789ABCDEF", "slot-2");
  const auto runtime = *base::Uuid::parse("12345678-9abc-4def-8123-456789abcdef", base::UuidForms::canonical);
  const std::string record =
      daw_binding_document({identity_of("11111111-2222-4333-8444-555555555555"),
                            identity_of("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"),
                            identity_of("0f1e2d3c-4b5a-4697-8a8b-9c9d0e0f1a2b"), runtime, 31337});
  return {test_support::fuzz_seed_of(std::string(1, '\x00') + hosted_bridge_identity_write(document).value()),
          test_support::fuzz_seed_of(std::string(1, '\x00') +
                                     hosted_bridge_identity_write(hosted_bridge_identity_new().value()).value()),
          test_support::fuzz_seed_of("\x01" + record)};
}

void read_identity_document(std::string_view bytes) {
  auto document = hosted_bridge_identity_parse(bytes);
  if (!document) {
    check(!document.error().text().empty());
    return;
  }
  auto written = hosted_bridge_identity_write(*document);
  check(written.has_value());
  auto again = hosted_bridge_identity_parse(*written);
  check(again.has_value() && *again == *document && hosted_bridge_identity_write(*again).value() == *written);
}

void read_binding_record(std::string_view bytes) {
  static const test_support::TemporaryFolder folder;
  const auto path = folder.path() / "record.json";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  if (!daw_binding_process_id(path)) check(daw_binding_is_stale(path));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  test_support::write_fuzz_seeds("identity-document", seeds());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if ((data[0] & 1) == 0) {
    read_identity_document(rest);
  } else {
    read_binding_record(rest);
  }
  return 0;
}
