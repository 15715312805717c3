// Host code as text for the "out_asm" log.
#pragma once

#include "util/osdep.h"

// Writes LEN bytes of host code at CODE as a hex dump: lines of
// "0x%08llx:  " and up to 16 bytes.
void disas(FILE *out, const void *code, size_t len);

typedef struct CPUState CPUState;
typedef struct Error Error;

// The monitor's "x /i" and "xp /i": NB_INSN guest instructions from PC
// (virtual, or physical when IS_PHYSICAL) printed on the current monitor.
bool monitor_disas(CPUState *cpu, uint64_t pc, int nb_insn, bool is_physical, Error **errp);
