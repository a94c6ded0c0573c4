/*
 * Passes a JUCE string's UTF-8 bytes to the shared cut-and-copy routine and ignores its result.
 */
#include "text_copy.hpp"

#include "brindlex/c_abi/text_out.hpp"

namespace brindlex::clap_juce {

void copy_text(char* destination, size_t capacity, const juce::String& text) {
  static_cast<void>(c_abi::copy_cut_text(text.toRawUTF8(), destination, capacity));
}

}  // namespace brindlex::clap_juce
