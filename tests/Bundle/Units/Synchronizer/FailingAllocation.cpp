/*
 * Replaces the global new and delete with malloc and free, and can make one allocation of an exact
 * size fail. Arming stores the size in an atomic; the allocation that matches swaps it back to
 * zero, sets a flag and fails, and the test collects that flag afterwards.
 */
#include "Bundle/Units/Synchronizer/FailingAllocation.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace Cairn::Testing {
namespace {

std::atomic<std::size_t> sFailingSize = 0;  // 0: none
std::atomic<bool> sFailed = false;

void* Allocate(std::size_t size) noexcept {
    std::size_t armed = size;
    // A size of zero must stay out, as it would equal the unarmed value; the swap lets one thread
    // alone take the failure.
    if (size != 0 && sFailingSize.compare_exchange_strong(armed, 0)) {
        sFailed = true;
        return nullptr;
    }
    // malloc may answer zero bytes with null, which AllocateOrThrow would turn into an exception.
    return std::malloc(size != 0 ? size : 1);
}

void* AllocateOrThrow(std::size_t size) {
    void* memory = Allocate(size);
    if (!memory) throw std::bad_alloc();
    return memory;
}

}  // namespace

void FailNextAllocationOf(std::size_t size) {
    // Cleared before arming, so that a failure right after the store is kept.
    sFailed = false;
    sFailingSize = size;
}

bool TakeAllocationFailure() {
    sFailingSize = 0;
    return sFailed.exchange(false);
}

}  // namespace Cairn::Testing

// The plain forms, so that each allocation and its release meet in malloc and free; the aligned forms stay the
// library's own, which pair among themselves.
void* operator new(std::size_t size) {
    return Cairn::Testing::AllocateOrThrow(size);
}
void* operator new[](std::size_t size) {
    return Cairn::Testing::AllocateOrThrow(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return Cairn::Testing::Allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return Cairn::Testing::Allocate(size);
}
void operator delete(void* memory) noexcept {
    std::free(memory);
}
void operator delete[](void* memory) noexcept {
    std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
    std::free(memory);
}
void operator delete[](void* memory, std::size_t) noexcept {
    std::free(memory);
}
void operator delete(void* memory, const std::nothrow_t&) noexcept {
    std::free(memory);
}
void operator delete[](void* memory, const std::nothrow_t&) noexcept {
    std::free(memory);
}
