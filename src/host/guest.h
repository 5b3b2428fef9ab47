// The guest boundary: how an export reads the guest's registers and answers,
// and the arithmetic every subsystem applies to a guest value.
#pragma once

#include <stdint.h>

// The host's record of the guest CPU begins with the 32 general-purpose
// registers as 64-bit slots in register order; nothing after them is used.
struct guest_context {
    uint64_t gpr[32];
};

enum guest_register { reg_v0 = 2, reg_a0 = 4, reg_a1 = 5, reg_a2 = 6, reg_a3 = 7 };

// Every argument is the low 32 bits of its slot.
static inline uint32_t arg_u32(const guest_context *ctx, guest_register reg)
{
    return (uint32_t)ctx->gpr[reg];
}

static inline int32_t arg_i32(const guest_context *ctx, guest_register reg)
{
    return (int32_t)arg_u32(ctx, reg);
}

static inline bool arg_switch(const guest_context *ctx, guest_register reg)
{
    return arg_u32(ctx, reg) != 0;
}

// A query's answer fills the whole v0 slot.
static inline void set_result(guest_context *ctx, bool answer)
{
    ctx->gpr[reg_v0] = answer ? 1u : 0u;
}

// (value * percent) / 100 truncated toward zero, clamped to 0..limit. The
// product is formed in 64 bits, so no guest value can overflow it.
static inline int32_t scale_percent(int32_t value, int32_t percent, int32_t limit)
{
    int64_t scaled = (int64_t)value * percent / 100;
    if (scaled < 0)
        return 0;
    return scaled > limit ? limit : (int32_t)scaled;
}

static inline int32_t clamp_i32(int32_t value, int32_t low, int32_t high)
{
    return value < low ? low : (value > high ? high : value);
}
