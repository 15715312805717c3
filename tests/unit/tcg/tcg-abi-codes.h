// Short names of the helper type codes for the call tests' signatures.
#pragma once

#include "tcg/helper-info.h"

enum {
    V = dh_typecode_void,
    I32 = dh_typecode_i32,
    S32 = dh_typecode_s32,
    I64 = dh_typecode_i64,
    S64 = dh_typecode_s64,
    P = dh_typecode_ptr,
    X = dh_typecode_i128
};
