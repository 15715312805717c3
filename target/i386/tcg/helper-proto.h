// The prototypes of the execution helpers, from the one helper list.
// Helpers are defined with exactly these signatures: include this header
// where a helper is defined, so that a differing definition cannot link.
#pragma once

#include "target/i386/cpu.h"

#define HELPER_CTYPE_void void
#define HELPER_CTYPE_env CPUX86State *
#define HELPER_CTYPE_zmm ZMMReg *
#define HELPER_CTYPE_mmx MMXReg *
#define HELPER_CTYPE_i32 uint32_t
#define HELPER_CTYPE_s32 int32_t
#define HELPER_CTYPE_i64 uint64_t
#define HELPER_CTYPE_s64 int64_t
#define HELPER_CTYPE(t) HELPER_CTYPE_##t

#define HELPER_DEF_ATTR(attr, name, flags, ret, n, ...)                                            \
    attr HELPER_CTYPE(ret) target_i386_helper_##name(HELPER_MAP_##n(HELPER_CTYPE, __VA_ARGS__));
#include "target/i386/tcg/helper-expand.h"
