// Calling the library's own exports from a benchmark, as a host would.
#pragma once

#include <stdint.h>

#include "host/guest.h"

// Calls `fn` with a0..a3 and returns what it left in v0.
inline uint64_t bench_call(void (*fn)(uint8_t *, guest_context *), int64_t a0 = 0, int64_t a1 = 0,
                           int64_t a2 = 0, int64_t a3 = 0)
{
    guest_context ctx{};
    ctx.gpr[reg_a0] = (uint64_t)a0;
    ctx.gpr[reg_a1] = (uint64_t)a1;
    ctx.gpr[reg_a2] = (uint64_t)a2;
    ctx.gpr[reg_a3] = (uint64_t)a3;
    fn(nullptr, &ctx);
    return ctx.gpr[reg_v0];
}
