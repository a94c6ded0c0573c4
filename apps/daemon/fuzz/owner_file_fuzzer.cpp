// The owner file as a second daemon reads it: any file is found, absent or unreadable with a
// reason, a record found writes back to the same record, and what the daemon prints about it holds
// no control character that could drive a terminal.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "brindlex/daemon/process/ownership.hpp"
#include "brindlex/plugin_bridge/daemon_owner.hpp"
#include "brindlex/plugin_bridge/testing/sample_owner_metadata.hpp"
#include "brindlex/test_support/fuzz_seeds.hpp"
#include "brindlex/test_support/temporary_folder.hpp"

namespace {

using namespace brindlex;

void check(bool condition) {
  if (!condition) std::abort();
}

// No C0 control but the message's own line feeds, no DEL, no C1 control (U+0080 to U+009F).
bool printable(const std::string& text) {
  for (std::size_t at = 0; at < text.size(); ++at) {
    const auto c = static_cast<unsigned char>(text[at]);
    if ((c < 0x20 && c != '\n') || c == 0x7f) return false;
    if (c == 0xc2 && at + 1 < text.size() && static_cast<unsigned char>(text[at + 1]) < 0xa0) return false;
  }
  return true;
}

// The record a daemon writes, as object and as array, and with its capabilities left out.
std::vector<test_support::FuzzSeed> seeds() {
  const plugin_bridge::OwnerMetadata record = plugin_bridge::testing::sample_owner_metadata("ws://127.0.0.1:19840/");
  std::vector<test_support::FuzzSeed> list = {test_support::fuzz_seed_of(plugin_bridge::owner_metadata_to_json(record).value())};
  list.push_back(test_support::fuzz_seed_of(
      R"(["brindlex.daemon.owner",1,"id",7,"user","default","127.0.0.1",19840,"ws://127.0.0.1:19840/","src",5])"));
  list.push_back(test_support::fuzz_seed_of(R"({"contract":"brindlex.daemon.owner","version":1,"pid":1,"port":1,"endpoint":"ws://\u001b[2J"})"));
  return list;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  test_support::write_fuzz_seeds("owner-file", seeds());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const test_support::TemporaryFolder folder;
  const auto owner = folder.path() / plugin_bridge::kOwnerFileName;
  {
    std::ofstream out(owner, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const auto lookup = daemon::read_owner_metadata_once(owner);
  switch (lookup.kind) {
    case daemon::OwnerLookup::Kind::absent:
      std::abort();  // the file is there
    case daemon::OwnerLookup::Kind::unreadable:
      check(!lookup.reason.empty());
      break;
    case daemon::OwnerLookup::Kind::found: {
      check(size <= plugin_bridge::kOwnerMetadataMaxBytes);
      if (auto written = plugin_bridge::owner_metadata_to_json(lookup.metadata)) {
        check(plugin_bridge::owner_metadata_from_json(*written) == lookup.metadata);
      }
      break;
    }
  }
  check(printable(daemon::another_daemon_text(lookup, folder.path() / "brindlex-daemon.lock", owner)));
  return 0;
}
