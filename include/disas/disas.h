// Code as text for the logs, the monitor and plug-ins.  The program
// carries no instruction decoder: host code and guest code are written as
// hex dumps an external disassembler can read back (lines "OBJD-H: " and
// "OBJD-T: " followed by the bytes), the monitor says that it cannot show
// instructions, and plug-ins get an empty string.
#pragma once

#include "util/osdep.h"

typedef struct CPUState CPUState;
typedef struct TranslationBlock TranslationBlock;
typedef struct DisasContextBase DisasContextBase;
typedef struct MonitorHMP MonitorHMP;

// Host code of SIZE bytes at CODE (the "out_asm" log, the prologue dump).
void disas(FILE *out, const void *code, size_t size);

// The guest code of the block DB has just translated (the "in_asm" log).
void target_disas(FILE *out, CPUState *cpu, const DisasContextBase *db);

// One guest instruction of SIZE bytes at ADDR of the block DB translates,
// as a new string the caller frees (empty when no decoder is available).
char *plugin_disas(CPUState *cpu, const DisasContextBase *db, uint64_t addr, size_t size);

// The monitor's "x /i" and "xp /i": NB_INSN guest instructions from PC
// (virtual, or physical when IS_PHYSICAL) printed on MON.
void monitor_disas(MonitorHMP *mon, CPUState *cpu, uint64_t pc, int nb_insn, bool is_physical);

// Where faults of the program are reported.
#define ZUVO_REPORT_ADDRESS "the project's issue tracker"
