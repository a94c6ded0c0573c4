#pragma once
// The one way in from the C side: every extern "C" entry of ours (the plugin's core, the voice
// engine, the CLAP wrapper's trampolines) runs its body through guarded_entry, so that whatever the
// body throws (an allocation that fails, a library that throws) becomes the entry's failure value
// instead of crossing into a caller that cannot catch it. An interface that first finds its object
// or checks its thread does that around this guard, never with a try of its own.

#include <utility>

#include "brindlex/c_abi/status.h"

namespace brindlex::c_abi {

template <typename Result, typename Body>
[[nodiscard]] Result guarded_entry(Result failure, Body&& body) noexcept {
  try {
    return std::forward<Body>(body)();
  } catch (...) {
    return failure;
  }
}

// For an entry without a result: a failure leaves what the body had not done undone.
template <typename Body>
void guarded_entry(Body&& body) noexcept {
  try {
    std::forward<Body>(body)();
  } catch (...) {
  }
}

}  // namespace brindlex::c_abi
