// x87 and vector state in guest memory: 80-bit and BCD operands, the x87
// environment and save images, FXSAVE/XSAVE areas.
#pragma once

#include "target/i386/fpu-helper.h"
#include "target/i386/mxcsr-xcr0.h"
#include "target/i386/tcg/helper-proto.h"

// The FSTENV tag word: two bits per physical register, valid 0, zero 1,
// special 2, empty 3.
uint16_t fpu_tag_word(CPUX86State *env);
