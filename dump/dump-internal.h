// Pieces of the dump shared by its two writers and its tests.
#pragma once

#include "util/osdep.h"
#include "system/dump.h"

// The process-wide state of the current or last dump.
DumpState *dump_state_get(void);

// Writes SIZE bytes to the dump's descriptor: 0, or a negative errno.  A
// write that stops short without a system error counts as failed (ENOSPC):
// the file would be truncated.
int dump_write_fd(DumpState *s, const void *buf, size_t size);

// The ELF core writer on a prepared state (status untouched).
void create_vmcore(DumpState *s, Error **errp);

// The ELF layout of a prepared state's mappings: header counts and offsets.
void dump_elf_layout(DumpState *s);

// Where a mapping's bytes are in the core file: offset -1 and size 0 when
// they are not there.
void dump_get_offset_range(const DumpState *s, hwaddr phys_addr, ram_addr_t mapping_length,
                           int64_t *p_offset, int64_t *p_filesz);
