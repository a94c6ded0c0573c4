#pragma once
// The machine's monotonic time, which every process on it reads alike: for a time one process
// stamps and another compares (an editor input's expiry, stamped by Brindlex and checked by its
// native host). A time kept within one process is read on base::MonotonicClock instead, so that a
// test can step it.

#include <cstdint>

namespace brindlex::platform {

// Milliseconds since an arbitrary point of this boot, the same in every process.
[[nodiscard]] std::int64_t machine_milliseconds() noexcept;

}  // namespace brindlex::platform
