#pragma once
// OpenSSL's allocator, for the whole test binary, replaced before its first allocation by
// one that counts the allocations not yet freed and can refuse one chosen allocation.

#include <atomic>

namespace vqtest {

extern std::atomic<long> g_fail_at;  // index of the allocation to refuse; -1 refuses none
extern std::atomic<long> g_count;    // allocations since the caller last set it to 0
extern std::atomic<long> g_live;     // allocations not yet freed

}  // namespace vqtest
