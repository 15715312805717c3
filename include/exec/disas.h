// Host code as text for the "out_asm" log.
#pragma once

#include "util/osdep.h"

// Writes LEN bytes of host code at CODE as a hex dump: lines of
// "0x%08llx:  " and up to 16 bytes.
void disas(FILE *out, const void *code, size_t len);
