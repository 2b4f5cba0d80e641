/*
 * Replaces the global operator new and delete so that each allocation made through them adds one
 * to an atomic counter shared by the whole program. AllocationMeter works on differences of that
 * counter: `report` subtracts the count kept at construction, so set-up done before the meter
 * exists stays out of the figure.
 */
#include "allocation_count.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace tulvik::bench {
namespace {

std::atomic<uint64_t> g_allocations{0};

// An alignment of 0 takes the malloc branch. A larger one rounds the size up: 100 bytes at
// alignment 64 become 163 / 64 * 64 = 128.
void* counted_allocate(std::size_t size, std::size_t alignment) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would be taken for a failure below.
  if (size == 0) size = 1;
  // aligned_alloc wants a size that is a multiple of the alignment.
  void* p = alignment <= alignof(std::max_align_t)
                ? std::malloc(size)
                : std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

uint64_t allocation_count() { return g_allocations.load(std::memory_order_relaxed); }

void AllocationMeter::report(benchmark::State& state, uint64_t items_per_iteration) const {
  uint64_t allocations = allocation_count() - start_;
  uint64_t items = state.iterations() * items_per_iteration;
  state.SetItemsProcessed(static_cast<int64_t>(items));
  state.counters["allocations"] = static_cast<double>(allocations) / static_cast<double>(items);
}

}  // namespace tulvik::bench

// The replaced allocation functions. The array and nothrow forms of the standard library call these.
void* operator new(std::size_t size) { return tulvik::bench::counted_allocate(size, 0); }
void* operator new(std::size_t size, std::align_val_t alignment) {
  return tulvik::bench::counted_allocate(size, static_cast<std::size_t>(alignment));
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
