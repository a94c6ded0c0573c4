#include "text_copy.hpp"

#include "brindlex/base/text.hpp"

#include <cstring>
#include <string_view>

namespace brindlex::clap_juce {

void copy_text(char* destination, size_t capacity, const juce::String& text) {
  if (capacity == 0) return;
  const std::string_view cut = brindlex::base::truncate_utf8(text.toRawUTF8(), capacity - 1);
  std::memcpy(destination, cut.data(), cut.size());
  destination[cut.size()] = '\0';
}

}  // namespace brindlex::clap_juce
