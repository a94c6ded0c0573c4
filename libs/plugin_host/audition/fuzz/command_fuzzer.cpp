// Whatever a page posts to the audition's command route: a command or a decode error, never a
// fault; a command decoded twice from the same bytes is the same command.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "brindlex/plugin_host/audition/command.hpp"
#include "brindlex/test_support/fuzz_seeds.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using brindlex::test_support::fuzz_seed_of;
  brindlex::test_support::write_fuzz_seeds(
      "audition-command", {fuzz_seed_of(R"({"kind":"parameters","offset":48,"query":""})"),
                           fuzz_seed_of(R"({"kind":"parameter","slot":3,"value":0.5})"), fuzz_seed_of(R"(["save","x"])"),
                           fuzz_seed_of(R"({"kind":"list","extra":1})")});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto first = brindlex::plugin_host::audition::audition_command_from_json(text);
  auto second = brindlex::plugin_host::audition::audition_command_from_json(text);
  check(first.has_value() == second.has_value());
  if (first) check(*first == *second);
  if (!first) check(!first.error().text().empty());
  return 0;
}
