#pragma once
#include <juce_core/juce_core.h>

#include <cstddef>

namespace brindlex::clap_juce {
// Copies a text into a host's fixed buffer by the C edge's one text-out rule (c_abi/text_out.hpp):
// cut on a character boundary so that the host never sees half a UTF-8 sequence.
void copy_text(char* destination, size_t capacity, const juce::String& text);
}  // namespace brindlex::clap_juce
