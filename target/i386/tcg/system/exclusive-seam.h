// Stopping the other vCPUs around an update that must look atomic to them,
// until the execution engine provides exclusive sections.  With this CPU
// the only one, the section is exact; with others the program stops with a
// message instead of racing them.
#pragma once

typedef struct CPUState CPUState;

void x86_exclusive_begin(CPUState *cs);
void x86_exclusive_end(CPUState *cs);
