// Port I/O: the CPU's IN and OUT on the "I/O" address space and port lists.
// A port list turns a device's sorted table of per-width callbacks into one
// I/O region per contiguous run of ports.  A 16-bit access to a port served
// only by a 1-byte entry is made of two byte accesses, low byte first; an
// access no entry serves reads all ones and is otherwise dropped.
#include "util/osdep.h"
#include "system/ioport.h"
#include "system/memory-access.h"
#include "hw/core/zdev.h"
#include "system/bzl.h"
#include "util/module.h"
#include "util/perf-stat.h"
#include "util/rcu.h"
#include "trace/trace-system.h"

// Carries port accesses from the CPU helpers to device callbacks. The helpers load and store on
// address_space_io; when a port-list region is hit, portio_read or portio_write picks a callback
// by offset, width and direction. portio_list_add cuts a device's table at its holes and creates
// one of these objects per run, holding the region, the callbacks' opaque pointer and a rebased
// copy of the entries. The bulk functions use the same lookup to pass many accesses to one
// handler, and return 0 when nothing was done that way. A list must be initialised and added
// before it can be moved, enabled or removed.
typedef struct MemoryRegionPortioList {
    // Must stay first: QOM casts between an Object pointer and this type without adjusting the
    // address.
    Object obj = {};
    MemoryRegion mr = {};
    void *portio_opaque = nullptr;
    // Owned copy of the run's entries, with offsets counted from the start of the region and a
    // zero-size entry at the end.
    MemoryRegionPortio *ports = nullptr;
} MemoryRegionPortioList;
// container_of gets from the embedded region back to this object, which relies on a standard
// layout.
static_assert(std::is_standard_layout_v<MemoryRegionPortioList>);

DECLARE_INSTANCE_CHECKER(MemoryRegionPortioList, MEMORY_REGION_PORTIO_LIST,
                         TYPE_MEMORY_REGION_PORTIO_LIST)

static uint64_t unassigned_io_read(void *, hwaddr, unsigned)
{
    return UINT64_MAX;
}

static void unassigned_io_write(void *, hwaddr, uint64_t, unsigned) {}

const MemoryRegionOps unassigned_io_ops = {
    .read = unassigned_io_read,
    .write = unassigned_io_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
};

// ---- CPU-side port access ------------------------------------------------------------

void cpu_outb(uint32_t addr, uint32_t val)
{
    // Writes are traced before the store and reads after the load, when the value is known. The
    // mask keeps stray upper bits of val out of the trace, as the cast does for the store.
    trace_cpu_out(addr, 'b', val & 0xff);
    address_space_stb(&address_space_io, addr, (uint8_t)val, MEMTXATTRS_UNSPECIFIED, nullptr);
}

void cpu_outw(uint32_t addr, uint32_t val)
{
    trace_cpu_out(addr, 'w', val & 0xffff);
    address_space_stw_le(&address_space_io, addr, (uint16_t)val, MEMTXATTRS_UNSPECIFIED,
                         nullptr);
}

void cpu_outl(uint32_t addr, uint32_t val)
{
    trace_cpu_out(addr, 'l', val);
    address_space_stl_le(&address_space_io, addr, val, MEMTXATTRS_UNSPECIFIED, nullptr);
}

uint8_t cpu_inb(uint32_t addr)
{
    uint8_t val = address_space_ldub(&address_space_io, addr, MEMTXATTRS_UNSPECIFIED, nullptr);
    trace_cpu_in(addr, 'b', val);
    return val;
}

uint16_t cpu_inw(uint32_t addr)
{
    uint16_t val =
        address_space_lduw_le(&address_space_io, addr, MEMTXATTRS_UNSPECIFIED, nullptr);
    trace_cpu_in(addr, 'w', val);
    return val;
}

uint32_t cpu_inl(uint32_t addr)
{
    uint32_t val =
        address_space_ldl_le(&address_space_io, addr, MEMTXATTRS_UNSPECIFIED, nullptr);
    trace_cpu_in(addr, 'l', val);
    return val;
}

// ---- Port-list regions ------------------------------------------------------------------

static const MemoryRegionPortio *find_portio(MemoryRegionPortioList *mrpio, uint64_t offset,
                                             unsigned width, bool write)
{
    // The first match wins, so table order matters where entries overlap. An entry lacking a
    // callback for this direction is passed over, which lets separate entries serve reads and
    // writes of one port.
    for (const MemoryRegionPortio *mrp = mrpio->ports; mrp->size; ++mrp) {
        if (offset >= mrp->offset && offset < mrp->offset + mrp->len && width == mrp->size &&
            (write ? (bool)mrp->write : (bool)mrp->read)) {
            return mrp;
        }
    }
    return nullptr;
}

static uint64_t portio_read(void *opaque, hwaddr addr, unsigned size)
{
    MemoryRegionPortioList *mrpio = static_cast<MemoryRegionPortioList *>(opaque);
    // Callbacks get the port number, not the offset in the region: a region at 0x1f0 accessed at
    // offset 6 passes 0x1f6.
    const uint32_t port = (uint32_t)(mrpio->mr.addr + addr);

    const MemoryRegionPortio *mrp = find_portio(mrpio, addr, size, false);
    if (mrp) {
        return mrp->read(mrpio->portio_opaque, port);
    }
    // Only 16-bit accesses are split. A 32-bit access needs an entry of its own width, or it falls
    // through to the all-ones result.
    if (size == 2) {
        mrp = find_portio(mrpio, addr, 1, false);
        if (!mrp) {
            return 0xffff;
        }
        uint64_t data = mrp->read(mrpio->portio_opaque, port);
        // The second byte comes from the same entry or not at all; no other entry is searched.
        // With an entry covering offsets 0 to 7, a word read at 7 takes its low byte from the
        // callback and 0xff as its high byte.
        if (addr + 1 < mrp->offset + mrp->len) {
            data |= (uint64_t)mrp->read(mrpio->portio_opaque, port + 1) << 8;
        } else {
            data |= 0xff00;
        }
        return data;
    }
    // All ones in the width of the access: size 1 gives 0xff and size 4 gives 0xffffffff.
    return UINT64_MAX >> (64 - 8 * size);
}

static void portio_write(void *opaque, hwaddr addr, uint64_t data, unsigned size)
{
    MemoryRegionPortioList *mrpio = static_cast<MemoryRegionPortioList *>(opaque);
    const uint32_t port = (uint32_t)(mrpio->mr.addr + addr);

    const MemoryRegionPortio *mrp = find_portio(mrpio, addr, size, true);
    if (mrp) {
        mrp->write(mrpio->portio_opaque, port, (uint32_t)data);
        return;
    }
    // Mirrors the read path: 0x1234 sends 0x34 to port and then 0x12 to port + 1. The high byte is
    // dropped when it lies past the entry's end.
    if (size == 2) {
        mrp = find_portio(mrpio, addr, 1, true);
        if (mrp) {
            mrp->write(mrpio->portio_opaque, port, data & 0xff);
            if (addr + 1 < mrp->offset + mrp->len) {
                mrp->write(mrpio->portio_opaque, port + 1, (data >> 8) & 0xff);
            }
        }
    }
}

static const MemoryRegionOps portio_ops = {
    .read = portio_read,
    .write = portio_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = { .unaligned = true },
    .impl = { .unaligned = true },
};

// ---- Runs of accesses --------------------------------------------------------------------

// The port-list entry that takes a run of SIZE-byte accesses at PORT of AS
// in this direction, with the list and the offset in its region; null when
// single accesses must do them.  The checks are those of a single access
// (the width the entry takes, the region's validity rules), and the run
// is refused while anything watches single accesses.  The caller holds RCU.
static const MemoryRegionPortio *bulk_entry(AddressSpace *as, uint32_t port, unsigned size,
                                            bool write, MemTxAttrs attrs,
                                            MemoryRegionPortioList **list, hwaddr *offset)
{
    if (write ? (trace_event_get_state_memory_region_ops_write() ||
                 trace_event_get_state_memory_region_subpage_write())
              : (trace_event_get_state_memory_region_ops_read() ||
                 trace_event_get_state_memory_region_subpage_read())) {
        return nullptr;
    }
    // A timing capture counts every access on its own.
    if (zuvo_perf_stats_begin(write ? ZUVO_PERF_TCG_PIO_OUT : ZUVO_PERF_TCG_PIO_IN)) {
        return nullptr;
    }
    // Goes in as the access width and may come back shorter if the region ends first; a shortened
    // access is refused below.
    hwaddr l = size;
    MemoryRegion *mr =
        flatview_translate(address_space_to_flatview(as), port, offset, &l, write, attrs);
    // Port lists have no aliases and no device owner (so no re-entrancy
    // guard of their own); anything else goes the single way.
    if (l < size || mr->ops != &portio_ops || mr->alias || mr->dev ||
        !memory_region_access_valid(mr, *offset, size, write, attrs)) {
        return nullptr;
    }
    *list = static_cast<MemoryRegionPortioList *>(mr->opaque);
    const MemoryRegionPortio *mrp = find_portio(*list, *offset, size, write);
    // Bulk callbacks are optional, per entry and per direction.
    if (!mrp || !(write ? (bool)mrp->write_bulk : (bool)mrp->read_bulk)) {
        return nullptr;
    }
    return mrp;
}

// One run in either direction: the entry, the BZL once, the handler.
static uint32_t io_bulk(AddressSpace *as, uint32_t port, unsigned size, uint8_t *buf,
                        uint32_t count, MemTxAttrs attrs, bool write, bool *ended)
{
    *ended = false;
    if (!count) {
        return 0;
    }
    // Covers the lookup and the handler call, since the entry and its list are reached through the
    // current flat view.
    RCU_READ_LOCK_GUARD();
    MemoryRegionPortioList *mrpio;
    hwaddr offset;
    const MemoryRegionPortio *mrp = bulk_entry(as, port, size, write, attrs, &mrpio, &offset);
    if (!mrp) {
        return 0;
    }
    const uint32_t address = (uint32_t)(mrpio->mr.addr + offset);
    // True only if the lock was taken here, so a caller that already held it keeps it.
    bool release_lock = prepare_mmio_access(&mrpio->mr);
    uint32_t done = write ? mrp->write_bulk(mrpio->portio_opaque, address, buf, count, ended)
                          : mrp->read_bulk(mrpio->portio_opaque, address, buf, count, ended);
    if (release_lock) {
        finish_mmio_access();
    }
    return done;
}

// Returns how many accesses the handler did, with *ended as the handler left it. A return of 0
// with *ended false is also what a refused run gives, so the caller must be ready to do single
// accesses.
uint32_t address_space_io_read_bulk(AddressSpace *as, uint32_t port, unsigned size,
                                    uint8_t *buf, uint32_t count, MemTxAttrs attrs,
                                    bool *ended)
{
    return io_bulk(as, port, size, buf, count, attrs, false, ended);
}

uint32_t address_space_io_write_bulk(AddressSpace *as, uint32_t port, unsigned size,
                                     const uint8_t *buf, uint32_t count, MemTxAttrs attrs,
                                     bool *ended)
{
    // The write handler only reads BUF.
    return io_bulk(as, port, size, const_cast<uint8_t *>(buf), count, attrs, true, ended);
}

// ---- Port lists -------------------------------------------------------------------------

void portio_list_init(PortioList *piolist, Object *owner, const MemoryRegionPortio *callbacks,
                      void *opaque, const char *name)
{
    unsigned n = 0;
    // The table ends at the first entry whose size is 0.
    while (callbacks[n].size) {
        ++n;
    }
    piolist->ports = callbacks;
    piolist->nr = 0;
    // Each run holds at least one entry, so one slot per entry is enough for the regions of one
    // portio_list_add.
    piolist->regions = g_new0(MemoryRegion *, n);
    piolist->address_space = nullptr;
    piolist->addr = 0;
    piolist->opaque = opaque;
    piolist->owner = owner;
    piolist->name = name;
    piolist->flush_coalesced_mmio = false;
}

void portio_list_set_flush_coalesced(PortioList *piolist)
{
    piolist->flush_coalesced_mmio = true;
}

void portio_list_destroy(PortioList *piolist)
{
    for (unsigned i = 0; i < piolist->nr; ++i) {
        MemoryRegionPortioList *mrpio =
            container_of(piolist->regions[i], MemoryRegionPortioList, mr);
        // Drops the owner's reference to the region. The next line drops the run object, whose
        // finalizer releases the last reference taken when the run was built.
        object_unparent(OBJECT(&mrpio->mr));
        object_unref(mrpio);
    }
    g_free(piolist->regions);
    piolist->regions = nullptr;
}

static void portio_list_add_1(PortioList *piolist, const MemoryRegionPortio *pio_init,
                              unsigned count, unsigned start, unsigned off_low,
                              unsigned off_high)
{
    MemoryRegionPortioList *mrpio =
        MEMORY_REGION_PORTIO_LIST(object_new(TYPE_MEMORY_REGION_PORTIO_LIST));
    mrpio->portio_opaque = piolist->opaque;
    // One extra entry for the terminator that find_portio stops at.
    mrpio->ports = g_new0(MemoryRegionPortio, count + 1);
    for (unsigned i = 0; i < count; ++i) {
        mrpio->ports[i] = pio_init[i];
        // Accesses arrive with offsets relative to the region, so a run starting at table offset 6
        // has its first entry moved to 0.
        mrpio->ports[i].offset -= off_low;
    }
    mrpio->ports[count] = MemoryRegionPortio();

    memory_region_init_io(&mrpio->mr, OBJECT(mrpio), &portio_ops, mrpio, piolist->name,
                          off_high - off_low);

    // The region belongs in the composition tree under the list's owner, not
    // under the run object that serves its callbacks.
    object_ref(&mrpio->mr);
    // Unparenting drops the reference held by the run object, so the extra one must be taken
    // first. It lasts until memory_region_portio_list_finalize.
    object_unparent(OBJECT(&mrpio->mr));
    Object *owner = piolist->owner ? piolist->owner : machine_get_container("unattached");
    // QOM replaces [*] with the first free index, so several runs of one list can share a name
    // under the same owner.
    g_autofree char *name = g_strdup_printf("%s[*]", piolist->name);
    object_property_add_child(owner, name, OBJECT(&mrpio->mr));

    if (piolist->flush_coalesced_mmio) {
        memory_region_set_flush_coalesced(&mrpio->mr);
    }
    memory_region_add_subregion(piolist->address_space, start + off_low, &mrpio->mr);
    piolist->regions[piolist->nr] = &mrpio->mr;
    ++piolist->nr;
}

// Walks the table once, growing the range from off_low up to off_high (exclusive) until an entry
// starts beyond it. The first entry is used without a size check, so the table must not be empty.
void portio_list_add(PortioList *piolist, MemoryRegion *address_space, uint32_t start)
{
    const MemoryRegionPortio *pio_start = piolist->ports;

    piolist->address_space = address_space;
    piolist->addr = start;

    unsigned off_last = pio_start->offset;
    unsigned off_low = off_last;
    // Includes the tail of an access at the last port: offset 0, len 1, size 2 ends at 2.
    unsigned off_high = off_low + pio_start->len + pio_start->size - 1;
    unsigned count = 1;

    for (const MemoryRegionPortio *pio = pio_start + 1; pio->size != 0; ++pio, ++count) {
        assert(pio->offset >= off_last);
        off_last = pio->offset;
        // Entries that merely touch stay in one run. With byte entries at 0 (len 8) and 0x206 (len
        // 1), the first run ends at 8, so 0x206 closes it and starts a new one ending at 0x207.
        if (off_last > off_high) {
            // A hole ends the run.
            portio_list_add_1(piolist, pio_start, count, start, off_low, off_high);
            pio_start = pio;
            off_low = off_last;
            off_high = off_low + pio->len + pio_start->size - 1;
            // The loop's own increment brings this to 1, counting the entry that starts the new
            // run.
            count = 0;
        } else if (off_last + pio->len > off_high) {
            off_high = off_last + pio->len + pio_start->size - 1;
        }
    }
    portio_list_add_1(piolist, pio_start, count, start, off_low, off_high);
}

void portio_list_del(PortioList *piolist)
{
    for (unsigned i = 0; i < piolist->nr; ++i) {
        memory_region_del_subregion(piolist->address_space, piolist->regions[i]);
    }
}

void portio_list_set_enabled(PortioList *piolist, bool enabled)
{
    // One transaction makes the runs switch together, with a single rebuild of the memory map.
    memory_region_transaction_begin();
    for (unsigned i = 0; i < piolist->nr; ++i) {
        memory_region_set_enabled(piolist->regions[i], enabled);
    }
    memory_region_transaction_commit();
}

void portio_list_set_address(PortioList *piolist, uint32_t addr)
{
    if (piolist->addr == addr) {
        return;
    }
    memory_region_transaction_begin();
    for (unsigned i = 0; i < piolist->nr; ++i) {
        MemoryRegion *mr = piolist->regions[i];
        // Keeps each run's distance from the list's base: moving a list from 0x3f0 to 0x370 takes
        // a run at 0x3f7 to 0x377.
        memory_region_set_address(mr, mr->addr - piolist->addr + addr);
    }
    memory_region_transaction_commit();
    // Updated only after the loop, which needs the old base for each region.
    piolist->addr = addr;
}

static void memory_region_portio_list_finalize(Object *obj)
{
    MemoryRegionPortioList *mrpio = MEMORY_REGION_PORTIO_LIST(obj);
    // An object that was created but never filled in has no ports and no extra reference on its
    // region, so there is nothing to release.
    if (mrpio->ports) {
        object_unref(&mrpio->mr);
        g_free(mrpio->ports);
    }
}

static const TypeInfo memory_region_portio_list_info = {
    .name = TYPE_MEMORY_REGION_PORTIO_LIST,
    .parent = TYPE_OBJECT,
    .instance_size = sizeof(MemoryRegionPortioList),
    .instance_finalize = memory_region_portio_list_finalize,
};

static void ioport_register_types(void)
{
    type_register_static(&memory_region_portio_list_info);
}

type_init(ioport_register_types);
