/*
 * Counts heap allocations per thread by replacing the global operator new and delete. Every
 * replaced operator new bumps a thread_local counter before allocating with malloc or
 * aligned_alloc, and AllocationCount returns the calling thread's total. Every operator delete
 * passes the pointer to free, which releases memory from both allocators.
 */
#include "bench/alloc_count.h"

#include <cstdlib>
#include <new>

namespace quorstock::bench {
namespace {

// Per thread, so that counting costs no atomic instruction and the proxy
// thread of the server benchmarks does not show up in a call's figures.
thread_local uint64_t allocations = 0;

void* Allocate(std::size_t size) {
  // Counted before the attempt, so a failed allocation also counts.
  ++allocations;
  // malloc(0) may return null, which would read as failure, so a zero request asks for one byte.
  if (size == 0) size = 1;
  if (void* p = std::malloc(size)) return p;
  throw std::bad_alloc();
}

void* AllocateAligned(std::size_t size, std::align_val_t alignment) {
  ++allocations;
  const auto a = static_cast<std::size_t>(alignment);
  // aligned_alloc wants a size that is a multiple of the alignment: 10 bytes at alignment 64
  // become 64, and zero becomes one alignment unit.
  const std::size_t rounded = (size + a - 1) / a * a;
  if (void* p = std::aligned_alloc(a, rounded == 0 ? a : rounded)) return p;
  throw std::bad_alloc();
}

}  // namespace

uint64_t AllocationCount() { return allocations; }

}  // namespace quorstock::bench

using quorstock::bench::Allocate;
using quorstock::bench::AllocateAligned;

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
// The nothrow forms turn bad_alloc into a null return, as their contract requires.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(std::size_t size, std::align_val_t a) { return AllocateAligned(size, a); }
void* operator new[](std::size_t size, std::align_val_t a) { return AllocateAligned(size, a); }

void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
