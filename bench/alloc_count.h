#pragma once
// Every allocation of the benchmark binary goes through one counting operator new.
#include <cstdint>

namespace bench {

// Calls of operator new so far, from every thread (the malloc hook of alloc_hook.h counts one
// thread).
std::uint64_t new_calls();

}  // namespace bench
