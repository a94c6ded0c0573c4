// Builds a catalogue for peers in other languages to check: the identity's three ids are the
// arguments, each line of standard input one CatalogueStart object; for each line it writes every
// page as its JSON text, one a line, then "end", or only "refused".

#include <iostream>
#include <string>
#include <vector>

#include "brindlex/base/uuid.hpp"
#include "brindlex/json/codec.hpp"
#include "brindlex/json/rules.hpp"
#include "brindlex/remote_relay/catalogue.hpp"
#include "brindlex/remote_relay/local.hpp"

int main(int argc, char** argv) {
  using namespace brindlex;
  using namespace brindlex::remote_relay;
  if (argc != 4) {
    std::cerr << "usage: remote_relay_catalogue_echo <source> <instance> <runtime>\n";
    return 2;
  }
  std::vector<base::Uuid> ids;
  for (int index = 1; index < 4; ++index) {
    auto id = base::Uuid::parse(argv[index], base::UuidForms::canonical);
    if (!id) {
      std::cerr << "remote_relay_catalogue_echo: not an id: " << argv[index] << '\n';
      return 2;
    }
    ids.push_back(*id);
  }
  const CatalogueIdentity identity{ids[0], ids[1], ids[2]};
  std::string line;
  while (std::getline(std::cin, line)) {
    auto start = json::from_json<CatalogueStart>(line, json::kRelayRules);
    if (!start) {
      std::cout << "refused\n";
      continue;
    }
    auto catalogue = catalogue_from_chunks(identity, std::move(start->label), start->chunks);
    if (!catalogue) {
      std::cout << "refused\n";
      continue;
    }
    for (const auto& page : catalogue->pages()) std::cout << json::to_json(page, json::kRelayRules) << '\n';
    std::cout << "end\n";
  }
  return 0;
}
