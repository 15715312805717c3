// The e820 table: entries are added while the memory map is built and read
// once the machine is complete; adding after the first read is a fault.
#include "util/osdep.h"
#include "hw/i386/e820_memory_layout.h"

static struct e820_entry *e820_table;
static int e820_entries;
static bool e820_done;

void e820_add_entry(uint64_t address, uint64_t length, uint32_t type)
{
    g_assert(!e820_done);
    e820_table = g_renew(struct e820_entry, e820_table, e820_entries + 1);
    e820_table[e820_entries].address = GUINT64_TO_LE(address);
    e820_table[e820_entries].length = GUINT64_TO_LE(length);
    e820_table[e820_entries].type = GUINT32_TO_LE(type);
    e820_entries++;
}

int e820_get_table(struct e820_entry **table)
{
    e820_done = true;
    if (table) {
        *table = e820_table;
    }
    return e820_entries;
}

bool e820_get_entry(int idx, uint32_t type, uint64_t *address, uint64_t *length)
{
    if (idx < e820_entries && GUINT32_FROM_LE(e820_table[idx].type) == type) {
        *address = GUINT64_FROM_LE(e820_table[idx].address);
        *length = GUINT64_FROM_LE(e820_table[idx].length);
        return true;
    }
    return false;
}
