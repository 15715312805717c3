// The x86 CPU model's answers to a guest memory dump.
#pragma once

#include "util/osdep.h"
#include "hw/core/cpu.h"

int x86_get_dump_info(ArchDumpInfo *info, const GuestPhysBlockList *guest_phys_blocks);
ssize_t x86_get_note_size(int class_, int machine, int nr_cpus);
int x86_cpu_write_elf32_note(WriteCoreDumpFunction f, CPUState *cs, int cpuid, DumpState *s);
int x86_cpu_write_elf64_note(WriteCoreDumpFunction f, CPUState *cs, int cpuid, DumpState *s);
int x86_cpu_write_elf32_zuvonote(WriteCoreDumpFunction f, CPUState *cs, DumpState *s);
int x86_cpu_write_elf64_zuvonote(WriteCoreDumpFunction f, CPUState *cs, DumpState *s);
bool x86_cpu_get_memory_mapping(CPUState *cs, MemoryMappingList *list, Error **errp);
