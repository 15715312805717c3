// The two software floating-point types the x86 state embeds, for as long
// as the floating-point library is not part of the tree.  The x86 code only
// stores them; no arithmetic is done on them here.
#pragma once

#include "util/osdep.h"

#if __has_include("fpu/softfloat-types.h")
#include "fpu/softfloat-types.h"
#else
typedef struct floatx80 {
    uint64_t low = 0;
    uint16_t high = 0;
} floatx80;

typedef struct float_status {
    uint16_t float_exception_flags = 0;
    uint8_t float_rounding_mode = 0;
    uint8_t floatx80_rounding_precision = 0;
    bool tininess_before_rounding = false;
    bool flush_to_zero = false;
    bool flush_inputs_to_zero = false;
    bool default_nan_mode = false;
    bool snan_bit_is_one = false;
    bool no_signaling_nans = false;
    bool rebias_overflow = false;
    bool rebias_underflow = false;
} float_status;
#endif
