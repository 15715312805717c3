// Debugger register access by number and the CPU state dumps.
#pragma once

#include "target/i386/cpu.h"

// The core register feature the debugger stub serves for this CPU (its
// static feature of that name describes registers 0 to 49 below).
#define X86_GDB_CORE_XML "i386-32bit.xml"

#define X86_GDB_NUM_REGS 50

// Appends register N to BUF in target order; returns the bytes added (0
// for a number without a register).
int x86_cpu_gdb_read_register(CPUState *cs, GByteArray *buf, int n);
// Takes register N from MEM_BUF; returns the bytes consumed.
int x86_cpu_gdb_write_register(CPUState *cs, uint8_t *mem_buf, int n);
const char *x86_gdb_arch_name(CPUState *cs);

// Loads a segment cache and updates the hidden flags that depend on it.
void cpu_x86_load_seg_cache(CPUX86State *env, int seg_reg, unsigned int selector, target_ulong base,
                            unsigned int limit, unsigned int flags);

// Beside the vCPU record's CPU_DUMP_CODE and CPU_DUMP_FPU.
#define CPU_DUMP_CCOP 0x00040000

// The register dump; a null stream prints to the current monitor.
void x86_cpu_dump_state(CPUState *cs, FILE *f, int flags);
typedef struct APICCommonState APICCommonState;
// The local-APIC dump of one APIC; the current timer count and the
// processor priority come from the APIC model.
void x86_dump_apic_state(const APICCommonState *s, unsigned cpu_index, bool x2apic,
                         uint32_t current_count, uint8_t ppr);
// The local-APIC dump of "info lapic".
void x86_cpu_dump_local_apic_state(CPUState *cs, int flags);
typedef struct ZDict ZDict;
// The text of the monitor's "info lapic": the CPU whose architecture id is
// the optional argument "apic-id", else CURRENT (the monitor's CPU; may be
// null); "No CPU available" when there is none.
void x86_info_local_apic(CPUState *current, const ZDict *args);
