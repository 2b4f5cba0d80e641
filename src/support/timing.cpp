/*
 * Holds one process-wide record; references from `timing` see what `set_timing` stores later.
 */
#include "support/timing.hpp"

namespace tulvik {
namespace {
Timing g_timing;
}

const Timing& timing() { return g_timing; }

void set_timing(const Timing& timing) { g_timing = timing; }

}  // namespace tulvik
