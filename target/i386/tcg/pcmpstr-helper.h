// The comparison shared by the four packed string compares: the result
// mask (bits 0 to K-1, one per element of S) under CTRL's aggregation and
// polarity, with CF, ZF, SF and OF left in cc_src (CC_OP_EFLAGS).
#pragma once

#include "target/i386/cpu.h"

uint32_t pcmpxstrx(CPUX86State *env, const ZMMReg *d, const ZMMReg *s, uint8_t ctrl, int valids,
                   int validd);
