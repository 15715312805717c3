// The x86 port space: CPU-side port reads and writes on the "I/O" address
// space, the all-ones behaviour of unclaimed ports, and port lists, the
// table-driven way legacy devices describe their ports.
#pragma once

#include "util/osdep.h"
#include "system/memory.h"

#define TYPE_MEMORY_REGION_PORTIO_LIST "memory-region-portio-list"

typedef uint32_t pio_addr_t;

// A run of COUNT accesses of an entry's width to one port in one call, as
// a repeated string instruction makes them: element I is at BUF + I * size
// in memory order.  The handler does what COUNT single accesses would do,
// but stops after the element that ends the device's current data run and
// then sets *ENDED.  It returns how many elements it moved; 0 leaves the
// accesses to the single-access handler (the device may take none now).
typedef uint32_t (*PortioReadBulk)(void *opaque, uint32_t address, uint8_t *buf,
                                   uint32_t count, bool *ended);
typedef uint32_t (*PortioWriteBulk)(void *opaque, uint32_t address, const uint8_t *buf,
                                    uint32_t count, bool *ended);

// One entry of a device's port table; a table ends with a zero size.
typedef struct MemoryRegionPortio {
    uint32_t offset = 0;
    uint32_t len = 0;
    unsigned size = 0;
    uint32_t (*read)(void *opaque, uint32_t address) = nullptr;
    void (*write)(void *opaque, uint32_t address, uint32_t data) = nullptr;
    // Optional run handlers; without them every access is single.
    PortioReadBulk read_bulk = nullptr;
    PortioWriteBulk write_bulk = nullptr;
} MemoryRegionPortio;

#define PORTIO_END_OF_LIST() {}

typedef struct PortioList {
    const MemoryRegionPortio *ports = nullptr;  // the device's table, not copied
    Object *owner = nullptr;
    MemoryRegion *address_space = nullptr;
    uint32_t addr = 0;
    unsigned nr = 0;
    MemoryRegion **regions = nullptr;
    void *opaque = nullptr;
    const char *name = nullptr;  // not copied
    bool flush_coalesced_mmio = false;
} PortioList;

// Reads all ones and swallows writes: the "io" root region's operations.
extern const MemoryRegionOps unassigned_io_ops;

void cpu_outb(uint32_t addr, uint32_t val);
void cpu_outw(uint32_t addr, uint32_t val);
void cpu_outl(uint32_t addr, uint32_t val);
uint8_t cpu_inb(uint32_t addr);
uint16_t cpu_inw(uint32_t addr);
uint32_t cpu_inl(uint32_t addr);

// Up to COUNT accesses of SIZE bytes to PORT of AS in one dispatch, when the
// port's handler takes runs: BUF holds the elements in memory order, the
// region is looked up once and the BZL taken once.  Returns how many
// elements were moved, with *ENDED set when the device's data run ended;
// 0 when the port, the width or the moment does not allow a run (tracing
// of region accesses or a timing capture on, a region that is not a port
// list), leaving the accesses to the single-access path.
uint32_t address_space_io_read_bulk(AddressSpace *as, uint32_t port, unsigned size,
                                    uint8_t *buf, uint32_t count, MemTxAttrs attrs,
                                    bool *ended);
uint32_t address_space_io_write_bulk(AddressSpace *as, uint32_t port, unsigned size,
                                     const uint8_t *buf, uint32_t count, MemTxAttrs attrs,
                                     bool *ended);

void portio_list_init(PortioList *piolist, Object *owner, const MemoryRegionPortio *callbacks,
                      void *opaque, const char *name);
void portio_list_set_flush_coalesced(PortioList *piolist);
void portio_list_destroy(PortioList *piolist);
void portio_list_add(PortioList *piolist, MemoryRegion *address_space, uint32_t start);
void portio_list_del(PortioList *piolist);
void portio_list_set_enabled(PortioList *piolist, bool enabled);
void portio_list_set_address(PortioList *piolist, uint32_t addr);
