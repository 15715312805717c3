// The instrumentation of translated code for plug-ins, as the translator
// loop drives it: placeholders while a block is translated, replaced at
// its end by the callbacks the plug-ins registered on it.
#pragma once

#include <stddef.h>

typedef struct CPUState CPUState;
typedef struct DisasContextBase DisasContextBase;

// Whether to instrument the block DB starts (one bit test when no plug-in
// watches translation).
bool plugin_gen_tb_start(CPUState *cpu, const DisasContextBase *db);
void plugin_gen_insn_start(CPUState *cpu, const DisasContextBase *db);
void plugin_gen_insn_end(void);
// Runs the translation callbacks on the block's NUM_INSNS instructions and
// puts their callbacks in place of the placeholders.
void plugin_gen_tb_end(CPUState *cpu, size_t num_insns);
