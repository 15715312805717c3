// The scalar runtime helpers that translated code calls where the back end
// has no instruction for an integer operation, and the exit from a block
// that cannot perform an atomic operation in parallel mode.
#pragma once

#include <cstdint>

#include "tcg/helper-info.h"

extern "C" {
uint64_t helper_muluh_i64(uint64_t a, uint64_t b);
int64_t helper_mulsh_i64(int64_t a, int64_t b);
uint32_t helper_clz_i32(uint32_t arg, uint32_t zero_val);
uint32_t helper_ctz_i32(uint32_t arg, uint32_t zero_val);
uint64_t helper_clz_i64(uint64_t arg, uint64_t zero_val);
uint64_t helper_ctz_i64(uint64_t arg, uint64_t zero_val);
uint32_t helper_clrsb_i32(uint32_t arg);
uint64_t helper_clrsb_i64(uint64_t arg);
uint32_t helper_ctpop_i32(uint32_t arg);
uint64_t helper_ctpop_i64(uint64_t arg);
[[noreturn]] void helper_exit_atomic(void *env);
}

extern TCGHelperInfo helper_info_muluh_i64;
extern TCGHelperInfo helper_info_mulsh_i64;
extern TCGHelperInfo helper_info_clz_i32;
extern TCGHelperInfo helper_info_ctz_i32;
extern TCGHelperInfo helper_info_clz_i64;
extern TCGHelperInfo helper_info_ctz_i64;
extern TCGHelperInfo helper_info_clrsb_i32;
extern TCGHelperInfo helper_info_clrsb_i64;
extern TCGHelperInfo helper_info_ctpop_i32;
extern TCGHelperInfo helper_info_ctpop_i64;
extern TCGHelperInfo helper_info_exit_atomic;
