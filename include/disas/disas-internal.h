// The record the disassembly glue builds for one piece of code, and the
// routines it plugs into it.
#pragma once

#include "disas/dis-asm.h"

typedef struct CPUState CPUState;
typedef struct _GString GString;

struct CPUDebug {
    disassemble_info info;
    // The vCPU whose code is shown; none for host code.
    CPUState *cpu = nullptr;
};

// Every field empty, the external library settings at their defaults and
// the memory error and symbol routines installed.
void disas_initialize_debug(CPUDebug *s);
// As above for guest code of CPU: the CPU class fills in the architecture
// and must leave the byte order known.
void disas_initialize_debug_target(CPUDebug *s, CPUState *cpu);

int disas_file_printf(void *stream, const char *fmt, ...) G_GNUC_PRINTF_CHECK(2, 3);
int disas_gstring_printf(void *stream, const char *fmt, ...) G_GNUC_PRINTF_CHECK(2, 3);

// The whole buffer as one "instruction": lines "\n<prefix>: " every 32
// bytes, two hex digits a byte.
int print_insn_objdump(uint64_t pc, disassemble_info *info, const char *prefix);
int print_insn_od_host(uint64_t pc, disassemble_info *info);
int print_insn_od_target(uint64_t pc, disassemble_info *info);

int host_read_memory(uint64_t memaddr, uint8_t *myaddr, int length, disassemble_info *info);
int translator_read_memory(uint64_t memaddr, uint8_t *myaddr, int length, disassemble_info *info);
int virtual_read_memory(uint64_t memaddr, uint8_t *myaddr, int length, disassemble_info *info);
int physical_read_memory(uint64_t memaddr, uint8_t *myaddr, int length, disassemble_info *info);

void perror_memory(int status, uint64_t memaddr, disassemble_info *info);
void print_address(uint64_t addr, disassemble_info *info);
void host_print_address(uint64_t addr, disassemble_info *info);
void plugin_print_address(uint64_t addr, disassemble_info *info);
int symbol_at_address(uint64_t addr, disassemble_info *info);

// Host code of SIZE bytes at CODE, shown as if it lay at VMA.
void disas_host(FILE *out, const void *code, uint64_t vma, size_t size);

// The guest dump loop over a record already set up: one "0x%08llx:  "
// line per instruction the print routine reports, SIZE bytes from PC.
void disas_guest_loop(CPUDebug *s, uint64_t pc, size_t size);
