#pragma once
// The analysed bank the block benchmarks share: made on first use, and let go by the program's
// main while JUCE still runs, since its processor's timers belong to JUCE's timer thread.

namespace brindlex::murmelin {

void release_bank();

}  // namespace brindlex::murmelin
