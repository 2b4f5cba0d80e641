// Counts the calls of the global operator new in this executable (which replaces it), so that a
// benchmark can report how many allocations the code under measurement makes.
#pragma once

#include <cstdint>

#include <benchmark/benchmark.h>

namespace tulvik::bench {

// Calls of operator new (every form) since the program started, on all threads.
uint64_t allocation_count();

// Counts from its construction; `report` sets the counter "allocations" to the allocations per item
// (per call of the code measured) over the benchmark's iterations.
class AllocationMeter {
 public:
  AllocationMeter() : start_(allocation_count()) {}
  void report(benchmark::State& state, uint64_t items_per_iteration) const;

 private:
  uint64_t start_;
};

}  // namespace tulvik::bench
