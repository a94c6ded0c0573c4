#pragma once
// How the fake synth shows a normalized value of each of its eight parameters.

#include <cstdint>
#include <string>

#include "brindlex/base/error.hpp"
#include "brindlex/fake_source/model.hpp"
#include "brindlex/protocol/descriptor.hpp"

namespace brindlex::fake_source {

// Keys on the descriptor's semantic path ("fake/" and a key); a pure function.
base::Result<std::string, FakeSourceError> fake_display_text(const protocol::ParameterDescriptor& descriptor,
                                                             double value);
// "1 voice", otherwise the count and " voices".
std::string fake_voice_count_text(std::uint32_t count);

}  // namespace brindlex::fake_source
