#pragma once
// Brindlex's saved project with attributes added to its root, as a test makes a project that names
// a nested plugin. The document is JUCE's binary XML: a magic word, the text's size, the text and a
// NUL.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace brindlex::test_support {

// Empty when `state` is no such document.
inline std::vector<std::uint8_t> with_root_attributes(const std::vector<std::uint8_t>& state,
                                                      const std::string& attributes) {
  if (state.size() < 9) return {};
  std::string text(state.begin() + 8, state.end());
  while (!text.empty() && text.back() == '\0') text.pop_back();
  const auto root = text.find("<PARAMETERS");
  if (root == std::string::npos) return {};
  text.insert(root + std::strlen("<PARAMETERS"), " " + attributes);
  std::vector<std::uint8_t> bytes(state.begin(), state.begin() + 4);
  // JUCE's length leaves the NUL out.
  const auto size = static_cast<std::uint32_t>(text.size());
  for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<std::uint8_t>(size >> shift));
  bytes.insert(bytes.end(), text.begin(), text.end());
  bytes.push_back(0);
  return bytes;
}

}  // namespace brindlex::test_support
