// Counts what operator new hands out while a decoder runs, so a target can check that decoding
// allocates in proportion to its input and never to a length or count field read from it (a
// field claiming 4 GiB in a 10-byte datagram). The global operator new and delete are replaced
// for the whole target: include this header from the one source file of a target only.
//
// The replacements take their memory from malloc and give it back to free, which the sanitizers
// intercept, so overflows and leaks are still found; only a new/delete mismatch goes unseen.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

namespace fuzz {

struct AllocationCounter {
    bool counting = false;
    std::size_t bytes = 0;  // requested since the scope began, frees not subtracted
};

inline AllocationCounter& Allocations() {
    static AllocationCounter counter;
    return counter;
}

// What a decoder may allocate for an input of `size` bytes: a few dozen bytes of decoded
// structure per input byte (a property result is about 50 bytes for 4 on the wire, and a vector
// that grows by doubling asks for twice what it keeps), and a fixed part for the rest.
constexpr std::size_t kBytesPerInputByte = 64;
constexpr std::size_t kFixedAllocation = 16 * 1024;
inline std::size_t AllocationBudget(std::size_t size) { return kFixedAllocation + kBytesPerInputByte * size; }

// Counts from construction to Bytes(); scopes do not nest.
class AllocationScope {
public:
    AllocationScope() {
        Allocations().bytes = 0;
        Allocations().counting = true;
    }
    ~AllocationScope() { Allocations().counting = false; }
    AllocationScope(const AllocationScope&) = delete;
    AllocationScope& operator=(const AllocationScope&) = delete;
    std::size_t Bytes() const { return Allocations().bytes; }
};

inline void* CountedAllocation(std::size_t size) {
    AllocationCounter& c = Allocations();
    if (c.counting) c.bytes += size;
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

}  // namespace fuzz

// Every form that pairs with a plain delete, so that no memory of the sanitizer's own new meets
// the free of these. (The aligned forms stay the runtime's, new and delete alike.)
void* operator new(std::size_t size) { return fuzz::CountedAllocation(size); }
void* operator new[](std::size_t size) { return fuzz::CountedAllocation(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return fuzz::CountedAllocation(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
