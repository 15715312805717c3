// x87 trigonometry through the host C library, FSCALE, FXTRACT, FPREM,
// FPREM1 and FRNDINT.
#pragma once

#include "target/i386/fpu-helper.h"
#include "target/i386/tcg/helper-proto.h"
