// The scalar runtime helpers: high halves of products, bit counts with
// their zero value, and the exit for atomics in parallel mode.
#include "accel/tcg/tcg-runtime.h"
#include "accel/tcg/cpu-exec.h"

#define GETPC_HELPER() ((uintptr_t)__builtin_extract_return_addr(__builtin_return_address(0)))

#include <cstdio>
#include <cstdlib>

#include <immintrin.h>

// The host's count instructions, which start-up requires; they are defined
// for a zero input, unlike the compiler's clz/ctz builtins.
#define HOST_COUNTS __attribute__((target("lzcnt,bmi,popcnt")))

uint64_t helper_muluh_i64(uint64_t a, uint64_t b)
{
    return (uint64_t)(((unsigned __int128)a * b) >> 64);
}

int64_t helper_mulsh_i64(int64_t a, int64_t b)
{
    return (int64_t)(((__int128)a * b) >> 64);
}

HOST_COUNTS uint32_t helper_clz_i32(uint32_t arg, uint32_t zero_val)
{
    return arg ? _lzcnt_u32(arg) : zero_val;
}

HOST_COUNTS uint32_t helper_ctz_i32(uint32_t arg, uint32_t zero_val)
{
    return arg ? _tzcnt_u32(arg) : zero_val;
}

HOST_COUNTS uint64_t helper_clz_i64(uint64_t arg, uint64_t zero_val)
{
    return arg ? _lzcnt_u64(arg) : zero_val;
}

HOST_COUNTS uint64_t helper_ctz_i64(uint64_t arg, uint64_t zero_val)
{
    return arg ? _tzcnt_u64(arg) : zero_val;
}

HOST_COUNTS uint32_t helper_clrsb_i32(uint32_t arg)
{
    // The exclusive-or has a clear top bit: the count is at least 1.
    return _lzcnt_u32(arg ^ (uint32_t)((int32_t)arg >> 31)) - 1;
}

HOST_COUNTS uint64_t helper_clrsb_i64(uint64_t arg)
{
    return _lzcnt_u64(arg ^ (uint64_t)((int64_t)arg >> 63)) - 1;
}

HOST_COUNTS uint32_t helper_ctpop_i32(uint32_t arg)
{
    return _mm_popcnt_u32(arg);
}

HOST_COUNTS uint64_t helper_ctpop_i64(uint64_t arg)
{
    return _mm_popcnt_u64(arg);
}

// An atomic operation that cannot run in parallel mode: the instruction is
// run again in the exclusive serial step.
void helper_exit_atomic(void *env)
{
    cpu_loop_exit_atomic(env_cpu_any(env), GETPC_HELPER());
}

// Type mask codes: 2 32-bit integer, 4 unsigned 64-bit, 5 signed 64-bit,
// 6 host pointer; the result in the low three bits.  Flags: 5 for pure
// arithmetic, 0xa for the exit.
#define HELPER_INFO(NAME, MASK, FLAGS)                                                             \
    TCGHelperInfo helper_info_##NAME = {(void *)helper_##NAME, #NAME, 0, MASK, FLAGS, 0, 0, 0, {}};

HELPER_INFO(muluh_i64, 0x124, 5)
HELPER_INFO(mulsh_i64, 0x16d, 5)
HELPER_INFO(clz_i32, 0x92, 5)
HELPER_INFO(ctz_i32, 0x92, 5)
HELPER_INFO(clz_i64, 0x124, 5)
HELPER_INFO(ctz_i64, 0x124, 5)
HELPER_INFO(clrsb_i32, 0x12, 5)
HELPER_INFO(clrsb_i64, 0x24, 5)
HELPER_INFO(ctpop_i32, 0x12, 5)
HELPER_INFO(ctpop_i64, 0x24, 5)
HELPER_INFO(exit_atomic, 0x30, 0xa)
