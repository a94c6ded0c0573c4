#pragma once
// Counts the mutex calls (pthread_mutex_lock and pthread_mutex_trylock) a thread makes while a
// probe says it is inside a plugin's process. A test program that links this library replaces
// those two functions for every library in the process, the bundles it loads included, and must
// export its symbols (ENABLE_EXPORTS) so that the bundles bind to them.

#include <cstdint>
#include <vector>

namespace brindlex::clap_test_host::lock_counter {

// For HostOptions::process_probe: counting is on for the calling thread between true and false.
void process_probe(bool entering) noexcept;
// Mutex calls counted so far in every probed stretch, and a fresh start.
uint64_t counted() noexcept;
void reset() noexcept;

// The code address that made each of the first counted calls since the last reset, for telling
// one library's or function's locks from another's; at most 256 are kept, in order.
std::vector<const void*> callers();

}  // namespace brindlex::clap_test_host::lock_counter
