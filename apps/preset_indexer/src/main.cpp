/*
 * Hands the arguments after the program's name to indexer_main and returns its status; an argc of
 * zero gives an empty list.
 */
#include <string>
#include <vector>

#include "brindlex/preset_indexer/indexer.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  return brindlex::preset_indexer::indexer_main(arguments);
}
