// The e820 memory map the firmware gets through fw_cfg: one process-wide
// table of 20-byte little-endian records, closed by its first reader.
#pragma once

#include "util/osdep.h"

#define E820_RAM 1
#define E820_RESERVED 2

struct [[gnu::packed]] e820_entry {
    uint64_t address;
    uint64_t length;
    uint32_t type;
};
static_assert(sizeof(struct e820_entry) == 20);

void e820_add_entry(uint64_t address, uint64_t length, uint32_t type);
// The entry count; the table takes no entries after this.
int e820_get_table(struct e820_entry **table);
bool e820_get_entry(int index, uint32_t type, uint64_t *address, uint64_t *length);
