// Reads lines of "<type>\t<json>" on standard input and writes, for each, one line with what the
// library makes of the input: "<record-written text>\t<map-written text>" ("-" where the type has no
// such form), "refused", or "unknown type". Peers in other languages check these texts.

#include <iostream>
#include <string>
#include <string_view>

#include "corpus_types.hpp"

int main() {
  using namespace brindlex::remote_relay;
  std::string line;
  while (std::getline(std::cin, line)) {
    const auto tab = line.find('\t');
    const auto type = corpus::types().find(std::string_view(line).substr(0, tab));
    if (tab == std::string::npos || type == corpus::types().end()) {
      std::cout << "unknown type\n";
      continue;
    }
    const auto written = type->second(std::string_view(line).substr(tab + 1));
    if (!written) {
      std::cout << "refused\n";
      continue;
    }
    std::cout << written->record.value_or("-") << '\t' << written->map.value_or("-") << '\n';
  }
  return 0;
}
