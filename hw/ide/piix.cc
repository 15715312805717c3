// The PIIX3/PIIX4 IDE function: two IDE channels on the legacy ports
// (primary 0x1f0/0x3f6 on IRQ 14, secondary 0x170/0x376 on IRQ 15) and a
// bus-master DMA engine per channel, which walks the guest's PRD tables
// for the channel's disk and packet transfers.
#include "util/osdep.h"
#include "hw/ide/pci.h"
#include "hw/southbridge/piix.h"
#include "hw/isa/isa.h"
#include "block/blockdev.h"
#include "migration/vmstate.h"
#include "system/memory-access.h"
#include "util/error.h"
#include "util/error-report.h"
#include "util/log.h"
#include "util/bitops.h"
#include "util/module.h"

// Moves data between the two IDE channels and guest memory and carries the function's PCI setup,
// reset and saved state. A transfer needs two events in either order: the drive hands a callback
// to bmdma_start_dma, and the guest sets START through bmdma_cmd_writeb; whichever comes second
// runs the callback. The callback's data path then takes memory regions from bmdma_fetch_prd,
// whose position lives in the cur_* fields of BMDMAState. Realize must connect a channel's output
// interrupt before bmdma_init, which puts the engine's own handler in front of it.
#define BM_STATUS_CAPABLE 0x60
// Retry bits that travel inside the saved status byte. They belong to the bus's error_status, so
// the save and load code below separates them from real status bits with this mask.
#define BM_MIGRATION_COMPAT_STATUS_BITS (IDE_RETRY_DMA | IDE_RETRY_PIO | IDE_RETRY_READ | IDE_RETRY_FLUSH)

namespace
{
struct LegacyPorts {
    uint16_t cmd, ctl;
    unsigned irq;
};
// Primary then secondary channel.
constexpr LegacyPorts kLegacyPorts[2] = {{0x1f0, 0x3f6, 14}, {0x170, 0x376, 15}};

// The cast is valid only while dma is the first member of BMDMAState, so that both share one
// address. It also drops const, since the callbacks take a const IDEDMA but change the engine.
BMDMAState *bmdma_of(const IDEDMA *dma)
{
    return const_cast<BMDMAState *>(reinterpret_cast<const BMDMAState *>(dma));
}

AddressSpace *bmdma_as(BMDMAState *bm)
{
    return pci_get_address_space(PCI_DEVICE(bm->pci_dev));
}

// The drive the current transfer belongs to, which is not necessarily the one the guest has
// selected now. A retry_unit of 0xff means there is none, so callers must know a transfer exists
// or have checked the unit first.
IDEState *bmdma_active_if(BMDMAState *bm)
{
    g_assert(bm->bus->retry_unit != (uint8_t)-1);
    return bm->bus->ifs + bm->bus->retry_unit;
}

// Arms the engine for a command. If the guest has already set START, DMAING is on and the callback
// runs before this returns; otherwise it waits for bmdma_cmd_writeb.
void bmdma_start_dma(const IDEDMA *dma, IDEState *s, BlockCompletionFunc *dma_cb)
{
    BMDMAState *bm = bmdma_of(dma);
    bm->dma_cb = dma_cb;
    // Drops what was left of the previous region, but leaves cur_addr alone: only a START write,
    // bmdma_restart_dma or a reset rewinds the table.
    bm->cur_prd_last = 0;
    bm->cur_prd_addr = 0;
    bm->cur_prd_len = 0;
    if (bm->status & BM_STATUS_DMAING) {
        bm->dma_cb(bmdma_active_if(bm), 0);
    }
    (void)s;
}

// The PRD table from the next entry to the 4 KiB cut (and below 4 GiB, where
// the engine's address wraps), translated once for a whole walk.  Entries
// in it are copied straight from guest RAM; anything else, or a table
// outside RAM, is read entry by entry as the engine always reads it.
struct PrdTable {
    MemoryRegionCache cache;
    hwaddr base = 0;
    hwaddr len = 0;

    // Maps nothing when the walk has no entry left to fetch. With addr 0x1000 and cur_addr 0x1010
    // the end is 0x2000, so up to 4080 bytes, or 510 entries, are mapped.
    explicit PrdTable(BMDMAState *bm) : base(bm->cur_addr)
    {
        // Computed in 64 bits because addr + 4096 can pass 4 GiB, where a 32-bit sum would wrap to
        // a small number.
        uint64_t end = MIN((uint64_t)bm->addr + 4096, (uint64_t)1 << 32);
        if (bm->cur_prd_last || bm->cur_addr - bm->addr >= 4096 || end <= base) {
            return;
        }
        int64_t l = address_space_cache_init(&cache, bmdma_as(bm), base, end - base, false);
        // A null ptr means there is no direct mapping; len stays 0 then, and read() refuses every
        // entry. The mapping may also be shorter than requested.
        len = cache.ptr && l > 0 ? (hwaddr)l : 0;
    }
    ~PrdTable() { address_space_cache_destroy(&cache); }
    PrdTable(const PrdTable &) = delete;
    PrdTable &operator=(const PrdTable &) = delete;

    // Copies one entry only if all 8 bytes lie inside the mapping. False is not an error: it sends
    // the caller to the ordinary read, for instance after cur_addr has wrapped below base.
    bool read(uint32_t addr, uint8_t *prd)
    {
        if (addr < base || addr - base + 8 > len) {
            return false;
        }
        address_space_read_cached(&cache, addr - base, prd, 8);
        return true;
    }
};

// Loads the next PRD; false when the table has ended or reached its limit.
// TABLE, when given, is the walk's translated table.
bool bmdma_fetch_prd(BMDMAState *bm, PrdTable *table = nullptr)
{
    // The subtraction is unsigned 32-bit, so it stays right when cur_addr wraps past 4 GiB. The
    // 4096-byte limit allows 512 entries and ends the walk of a table that has no end mark.
    if (bm->cur_prd_last || bm->cur_addr - bm->addr >= 4096) {
        return false;
    }
    uint8_t prd[8];
    if (!table || !table->read(bm->cur_addr, prd)) {
        address_space_read(bmdma_as(bm), bm->cur_addr, MEMTXATTRS_UNSPECIFIED, prd, 8);
    }
    bm->cur_addr += 8;
    uint32_t addr, size;
    memcpy(&addr, prd, 4);
    memcpy(&size, prd + 4, 4);
    // Bit 0 of the count is ignored and a count of zero means 64 KiB. A size word of 0x80000200
    // gives 512 bytes and marks the last entry; 0x80000000 gives 65536 bytes, also last.
    uint32_t len = size & 0xfffe;
    if (len == 0) {
        len = 0x10000;
    }
    bm->cur_prd_len = len;
    bm->cur_prd_addr = addr;
    // Checked on the next fetch, not this one, so the last entry's own region is still used.
    bm->cur_prd_last = size & 0x80000000;
    return true;
}

// A scatter-gather list of at most LIMIT bytes from the PRD table; the
// list size.  io_buffer_size counts every PRD byte consumed.
int32_t bmdma_prepare_buf(const IDEDMA *dma, int32_t limit)
{
    BMDMAState *bm = bmdma_of(dma);
    IDEState *s = bmdma_active_if(bm);
    PCIDevice *pci_dev = PCI_DEVICE(bm->pci_dev);

    // The entry count assumes one region per 4 KiB, which is 8 sectors: nsector 256 gives 33.
    zuvo_sglist_init(&s->sg, DEVICE(pci_dev), (int)(s->nsector / (4096 / 512) + 1),
                     bmdma_as(bm));
    s->io_buffer_size = 0;
    // Lives for this one walk, so the table is translated once instead of once per entry.
    PrdTable table(bm);
    for (;;) {
        if (bm->cur_prd_len == 0) {
            if (!bmdma_fetch_prd(bm, &table)) {
                return (int32_t)s->sg.size;
            }
        }
        uint32_t l = bm->cur_prd_len;
        if (l > 0) {
            // Once the list holds limit bytes this is 0 and nothing more is added, but the loop
            // goes on to consume the remaining entries and count their bytes.
            uint64_t sg_len = MIN((uint64_t)limit - s->sg.size, (uint64_t)bm->cur_prd_len);
            if (sg_len) {
                zuvo_sglist_add(&s->sg, bm->cur_prd_addr, sg_len);
            }
            bm->cur_prd_addr += l;
            bm->cur_prd_len -= l;
            s->io_buffer_size += (int32_t)l;
        }
    }
}

// Copies the drive's buffer to or from the PRD regions (packet transfers).
int bmdma_rw_buf(const IDEDMA *dma, bool is_write)
{
    BMDMAState *bm = bmdma_of(dma);
    IDEState *s = bmdma_active_if(bm);
    for (;;) {
        int l = s->io_buffer_size - s->io_buffer_index;
        if (l <= 0) {
            break;
        }
        if (bm->cur_prd_len == 0) {
            if (!bmdma_fetch_prd(bm)) {
                return 0;
            }
        }
        // One pass stays within one region: 2048 bytes against regions of 512 take four passes.
        if ((uint32_t)l > bm->cur_prd_len) {
            l = (int)bm->cur_prd_len;
        }
        if (l > 0) {
            // The direction is seen from guest memory: a write stores the drive's buffer into the
            // guest's regions.
            if (is_write) {
                address_space_write(bmdma_as(bm), bm->cur_prd_addr, MEMTXATTRS_UNSPECIFIED,
                                    s->io_buffer + s->io_buffer_index, (hwaddr)l);
            } else {
                address_space_read(bmdma_as(bm), bm->cur_prd_addr, MEMTXATTRS_UNSPECIFIED,
                                   s->io_buffer + s->io_buffer_index, (hwaddr)l);
            }
            bm->cur_prd_addr += (uint32_t)l;
            bm->cur_prd_len -= (uint32_t)l;
            s->io_buffer_index += l;
        }
    }
    return 1;
}

// Ends the current callback. With more set, DMAING stays on, so the next bmdma_start_dma runs at
// once and the guest need not set START again; cur_addr also stays, and that command continues
// further down the table.
void bmdma_set_inactive(const IDEDMA *dma, bool more)
{
    BMDMAState *bm = bmdma_of(dma);
    bm->dma_cb = nullptr;
    if (more) {
        bm->status |= BM_STATUS_DMAING;
    } else {
        bm->status &= ~BM_STATUS_DMAING;
    }
}

// Rewinds to the first entry so that a repeated request walks the same table again. The current
// region is cleared separately by bmdma_start_dma.
bool bmdma_restart_dma(const IDEDMA *dma)
{
    BMDMAState *bm = bmdma_of(dma);
    bm->cur_addr = bm->addr;
    return true;
}

void bmdma_cancel(BMDMAState *bm)
{
    if (bm->status & BM_STATUS_DMAING) {
        // cancel DMA request
        bmdma_set_inactive(&bm->dma, false);
    }
}

bool bmdma_reset(const IDEDMA *dma)
{
    BMDMAState *bm = bmdma_of(dma);
    // Comes before the fields are zeroed because it looks at DMAING in status to decide whether a
    // callback has to be dropped. A callback armed without DMAING is not touched here.
    bmdma_cancel(bm);
    bm->cmd = 0;
    bm->status = 0;
    bm->addr = 0;
    bm->cur_addr = 0;
    bm->cur_prd_last = 0;
    bm->cur_prd_addr = 0;
    bm->cur_prd_len = 0;
    return true;
}

// Sits between the drive and the real interrupt line, installed by bmdma_init. Lowering the line
// leaves the INT status bit set; the guest clears that itself through bmdma_status_writeb.
void bmdma_irq(void *opaque, int, int level)
{
    BMDMAState *bm = static_cast<BMDMAState *>(opaque);
    if (!level) {
        zuvo_irq_lower(bm->irq);
        return;
    }
    bm->status |= BM_STATUS_INT;
    // trigger the real irq
    zuvo_irq_raise(bm->irq);
}

const IDEDMAOps bmdma_ops = {
    .start_dma = bmdma_start_dma,
    .prepare_buf = bmdma_prepare_buf,
    .rw_buf = bmdma_rw_buf,
    .restart_dma = bmdma_restart_dma,
    .set_inactive = bmdma_set_inactive,
    .reset = bmdma_reset,
};

// Whether the drive an armed transfer was for still waits for it: its DMA
// command (or packet) left DRQ set with no PIO window open.  A software
// reset, or a command the guest gave the other drive since, ended the wait;
// the engine then has nothing to move.
bool bmdma_transfer_waits(BMDMAState *bm)
{
    // Covers 0xff, no drive, before the value is used as an index; bmdma_active_if would assert on
    // it.
    if (bm->bus->retry_unit > 1) {
        return false;
    }
    const IDEState *s = bm->bus->ifs + bm->bus->retry_unit;
    // Equal pointers mean no bytes are left to pass through the data port, which tells a waiting
    // DMA command from a PIO transfer that also has DRQ set.
    return (s->status & DRQ_STAT) && s->data_ptr == s->data_end;
}

// Acts only when START changes. Clearing it cancels the running request before DMAING goes off;
// setting it rewinds the table and runs the armed callback, if there is one.
void bmdma_cmd_writeb(BMDMAState *bm, uint32_t val)
{
    // Ignore writes to SSBM if it keeps the old value.
    if ((val & BM_CMD_START) != (bm->cmd & BM_CMD_START)) {
        if (!(val & BM_CMD_START)) {
            ide_cancel_dma_sync(ide_bus_active_if(bm->bus));
            bm->status &= ~BM_STATUS_DMAING;
        } else {
            bm->cur_addr = bm->addr;
            if (!(bm->status & BM_STATUS_DMAING)) {
                // Set before the callback runs, and set even with no callback, so that a command
                // issued later starts immediately from bmdma_start_dma.
                bm->status |= BM_STATUS_DMAING;
                // start dma transfer if possible
                if (bm->dma_cb && !bmdma_transfer_waits(bm)) {
                    zuvo_log_mask(LOG_GUEST_ERROR,
                                  "piix: bus master started for a command that has ended\n");
                    // Dropped so that a later START cannot run it either. DMAING remains on for
                    // the next command.
                    bm->dma_cb = nullptr;
                }
                if (bm->dma_cb) {
                    bm->dma_cb(bmdma_active_if(bm), 0);
                }
            }
        }
    }
    // Stored last, since the test above needs the old value. Only bits 0 and 3 are kept; the
    // others read back as zero.
    bm->cmd = (uint8_t)(val & 0x09);
}

void bmdma_status_writeb(BMDMAState *bm, uint32_t val)
{
    // Three rules in one byte: the CAPABLE bits take the written value, DMAING cannot be changed
    // by the guest, and ERROR and INT are cleared by writing 1. With DMAING and INT set, writing
    // INT alone leaves DMAING alone.
    bm->status = (uint8_t)((val & BM_STATUS_CAPABLE) | (bm->status & BM_STATUS_DMAING) |
                           (bm->status & ~val & (BM_STATUS_ERROR | BM_STATUS_INT)));
}

uint64_t bmdma_read(void *opaque, hwaddr addr, unsigned size)
{
    BMDMAState *bm = static_cast<BMDMAState *>(opaque);
    // These registers answer byte accesses only. Wider reads give all ones, 0xffff for two bytes,
    // and wider writes are dropped.
    if (size != 1) {
        return (1ULL << (size * 8)) - 1;
    }
    switch (addr & 3) {
    case 0:
        return bm->cmd;
    case 2:
        return bm->status;
    default:
        return 0xff;
    }
}

void bmdma_write(void *opaque, hwaddr addr, uint64_t val, unsigned size)
{
    BMDMAState *bm = static_cast<BMDMAState *>(opaque);
    if (size != 1) {
        return;
    }
    switch (addr & 3) {
    case 0:
        bmdma_cmd_writeb(bm, (uint32_t)val);
        break;
    case 2:
        bmdma_status_writeb(bm, (uint32_t)val);
        break;
    }
}

const MemoryRegionOps piix_bmdma_ops = {
    .read = bmdma_read,
    .write = bmdma_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {.min_access_size = 1, .max_access_size = 4},
    .impl = {.min_access_size = 1, .max_access_size = 4},
};

uint64_t bmdma_addr_read(void *opaque, hwaddr addr, unsigned size)
{
    BMDMAState *bm = static_cast<BMDMAState *>(opaque);
    // Size 4 is handled apart because shifting a 32-bit value by 32 is undefined. Reading two
    // bytes at offset 2 of 0x12345678 gives 0x1234.
    uint32_t mask = size >= 4 ? 0xffffffffu : (1u << (size * 8)) - 1;
    return (bm->addr >> (addr * 8)) & mask;
}

// Replaces only the bytes written, so the guest may set the address piecemeal: 0xab written at
// offset 1 turns 0x12345678 into 0x1234ab78.
void bmdma_addr_write(void *opaque, hwaddr addr, uint64_t val, unsigned size)
{
    BMDMAState *bm = static_cast<BMDMAState *>(opaque);
    int shift = (int)addr * 8;
    uint32_t mask = size >= 4 ? 0xffffffffu : (1u << (size * 8)) - 1;
    bm->addr &= ~(mask << shift);
    // The low two bits are forced to zero, keeping the table 4-byte aligned: 0xff written at
    // offset 0 of 0x12345678 leaves 0x123456fc.
    bm->addr = (bm->addr | (((uint32_t)val & mask) << shift)) & ~3u;
}

const MemoryRegionOps bmdma_addr_ops = {
    .read = bmdma_addr_read,
    .write = bmdma_addr_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {.min_access_size = 1, .max_access_size = 4},
    .impl = {.min_access_size = 1, .max_access_size = 4},
};

// ---- State ----

bool ide_bmdma_current_needed(void *opaque)
{
    // A region is half used only when bytes remain in it; otherwise the walk position is left out
    // of the saved state.
    return static_cast<BMDMAState *>(opaque)->cur_prd_len != 0;
}

bool ide_bmdma_status_needed(void *opaque)
{
    BMDMAState *bm = static_cast<BMDMAState *>(opaque);
    // Older versions get the status from migration_compat_status.
    uint8_t abused_bits = BM_MIGRATION_COMPAT_STATUS_BITS;
    return (bm->status & abused_bits) != 0;
}

// Copies the bus's retry fields into the migration_* fields that the description below saves, and
// merges status and error_status into one byte.
int ide_bmdma_pre_save(void *opaque)
{
    BMDMAState *bm = static_cast<BMDMAState *>(opaque);
    uint8_t abused_bits = BM_MIGRATION_COMPAT_STATUS_BITS;

    // A command is armed but the guest has not set START. The callback pointer is not among the
    // saved fields, so the pending command is recorded as a retry kind instead, chosen by dma_cmd;
    // the table's order must match that field's values.
    if (!(bm->status & BM_STATUS_DMAING) && bm->dma_cb) {
        static const int retry_kind[] = {
            IDE_RETRY_DMA | IDE_RETRY_READ,
            IDE_RETRY_DMA,
            IDE_RETRY_DMA | IDE_RETRY_TRIM,
            IDE_RETRY_READ,
        };
        bm->bus->error_status = retry_kind[bmdma_active_if(bm)->dma_cmd];
    }
    bm->migration_retry_unit = bm->bus->retry_unit;
    bm->migration_retry_sector_num = bm->bus->retry_sector_num;
    bm->migration_retry_nsector = bm->bus->retry_nsector;
    // The masked bits come from error_status and the others from status. Where status itself has a
    // masked bit set, ide_bmdma_status_needed sends the full status separately.
    bm->migration_compat_status =
        (uint8_t)((bm->status & ~abused_bits) | (bm->bus->error_status & abused_bits));
    return 0;
}

// This function accesses bm->bus->error_status which is loaded only after
// BMDMA itself.  This is why the function is called from
// ide_pci_post_load instead of being registered with VMState where it
// would run too early.
int ide_bmdma_post_load(void *opaque, int)
{
    BMDMAState *bm = static_cast<BMDMAState *>(opaque);
    uint8_t abused_bits = BM_MIGRATION_COMPAT_STATUS_BITS;

    // A nonzero status arrived through its own subsection and is kept. Zero means it has to be
    // split out of the combined byte, the reverse of ide_bmdma_pre_save.
    if (bm->status == 0) {
        bm->status = bm->migration_compat_status & ~abused_bits;
        bm->bus->error_status |= bm->migration_compat_status & abused_bits;
    }
    // The retry position matters only when something is to be retried; otherwise the bus keeps its
    // own values.
    if (bm->bus->error_status) {
        bm->bus->retry_sector_num = bm->migration_retry_sector_num;
        bm->bus->retry_nsector = bm->migration_retry_nsector;
        bm->bus->retry_unit = bm->migration_retry_unit;
    }
    return 0;
}

const VMStateDescription vmstate_bmdma_current = {
    .name = "ide bmdma_current",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = ide_bmdma_current_needed,
    .fields =
        (const VMStateField[]){
            VMSTATE_UINT32(cur_addr, BMDMAState),
            VMSTATE_UINT32(cur_prd_last, BMDMAState),
            VMSTATE_UINT32(cur_prd_addr, BMDMAState),
            VMSTATE_UINT32(cur_prd_len, BMDMAState),
            VMSTATE_END_OF_LIST(),
        },
};

const VMStateDescription vmstate_bmdma_status = {
    .name = "ide bmdma/status",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = ide_bmdma_status_needed,
    .fields =
        (const VMStateField[]){
            VMSTATE_UINT8(status, BMDMAState),
            VMSTATE_END_OF_LIST(),
        },
};

// The field order is the stream format. The subsections are sent only when their needed functions
// return true, so a load must cope without either.
const VMStateDescription vmstate_bmdma = {
    .name = "ide bmdma",
    .version_id = 3,
    .minimum_version_id = 0,
    .pre_save = ide_bmdma_pre_save,
    .fields =
        (const VMStateField[]){
            VMSTATE_UINT8(cmd, BMDMAState),
            VMSTATE_UINT8(migration_compat_status, BMDMAState),
            VMSTATE_UINT32(addr, BMDMAState),
            VMSTATE_INT64(migration_retry_sector_num, BMDMAState),
            VMSTATE_UINT32(migration_retry_nsector, BMDMAState),
            VMSTATE_UINT8(migration_retry_unit, BMDMAState),
            VMSTATE_END_OF_LIST(),
        },
    .subsections =
        (const VMStateDescription *const[]){
            &vmstate_bmdma_current,
            &vmstate_bmdma_status,
            nullptr,
        },
};

int ide_pci_post_load(void *opaque, int version_id)
{
    PCIIDEState *d = static_cast<PCIIDEState *>(opaque);
    for (int i = 0; i < 2; i++) {
        // current versions always store 0/1, but older version stored
        // bigger values. We only need last bit.
        d->bmdma[i].migration_retry_unit &= 1;
        ide_bmdma_post_load(&d->bmdma[i], -1);
    }
    (void)version_id;
    return 0;
}
} // namespace

// The engines come before the buses in the stream, which is why their final step waits for
// ide_pci_post_load, run after all of these fields are in.
const VMStateDescription vmstate_ide_pci = {
    .name = "ide",
    .version_id = 3,
    .minimum_version_id = 0,
    .post_load = ide_pci_post_load,
    .fields =
        (const VMStateField[]){
            VMSTATE_PCI_DEVICE(parent_obj, PCIIDEState),
            VMSTATE_STRUCT_ARRAY(bmdma, PCIIDEState, 2, 0, vmstate_bmdma, BMDMAState),
            VMSTATE_IDE_BUS(bus[0], PCIIDEState),
            VMSTATE_IDE_BUS(bus[1], PCIIDEState),
            VMSTATE_IDE_DRIVES(bus[0].ifs, PCIIDEState),
            VMSTATE_IDE_DRIVES(bus[1].ifs, PCIIDEState),
            VMSTATE_END_OF_LIST(),
        },
};

void bmdma_init(IDEBus *bus, BMDMAState *bm, PCIIDEState *d)
{
    // Makes a second call harmless. Without it bm->irq would be set to the engine's own handler,
    // and bmdma_irq would call itself without end.
    if (bus->dma == &bm->dma) {
        return;
    }
    bm->dma.ops = &bmdma_ops;
    bus->dma = &bm->dma;
    // The order matters: the real line is saved first, then replaced on the bus, so drive
    // interrupts pass through bmdma_irq and set INT on the way.
    bm->irq = bus->irq;
    bus->irq = zuvo_allocate_irq(bmdma_irq, bm, 0);
    bm->bus = bus;
    bm->pci_dev = d;
}

// Applies the low four bits of the programming interface byte, which must already be in config
// space. Other values change nothing, including the 0x80 set by pci_piix_ide_realize, whose low
// bits are 0.
void pci_ide_update_mode(PCIIDEState *s)
{
    PCIDevice *d = PCI_DEVICE(s);
    uint8_t mode = d->config[PCI_CLASS_PROG];

    switch (mode & 0xf) {
    case 0xa:
        // Both channels in compatibility mode: the legacy ports, no pin.
        d->config[PCI_INTERRUPT_PIN] = 0;
        for (unsigned i = 0; i < 2; i++) {
            IDEBus *bus = &s->bus[i];
            // Ports are registered only the first time; after that a switch back to this mode just
            // enables them again.
            if (!bus->portio_list.nr) {
                if (ide_init_ioport(bus, nullptr, kLegacyPorts[i].cmd, kLegacyPorts[i].ctl)) {
                    error_report("Failed to realize %s port %u", object_get_typename(OBJECT(s)),
                                 i);
                }
            } else {
                portio_list_set_enabled(&bus->portio_list, true);
                portio_list_set_enabled(&bus->portio2_list, true);
            }
        }
        break;
    case 0xf:
        // Both native: INTA, and the legacy blocks go away.
        d->config[PCI_INTERRUPT_PIN] = 1;
        for (unsigned i = 0; i < 2; i++) {
            portio_list_set_enabled(&s->bus[i].portio_list, false);
            portio_list_set_enabled(&s->bus[i].portio2_list, false);
        }
        break;
    default:
        break;
    }
}

void pci_ide_create_devs(PCIDevice *dev)
{
    PCIIDEState *d = PCI_IDE(dev);
    DriveInfo *hd_table[2 * MAX_IDE_DEVS];
    // Drive index to channel and unit: index 2 is the first drive of the secondary channel. Empty
    // slots are skipped.
    static const int bus[4] = {0, 0, 1, 1};
    static const int unit[4] = {0, 1, 0, 1};

    ide_drive_get(hd_table, ARRAY_SIZE(hd_table));
    for (int i = 0; i < 4; i++) {
        if (hd_table[i]) {
            ide_bus_create_drive(d->bus + bus[i], unit[i], hd_table[i]);
        }
    }
}

namespace
{
void piix_ide_reset(DeviceState *dev)
{
    PCIIDEState *d = PCI_IDE(dev);
    uint8_t *pci_conf = d->parent_obj.config;
    for (int i = 0; i < 2; i++) {
        ide_bus_reset(&d->bus[i]);
    }
    // PCI command register default
    pci_set_word(pci_conf + PCI_COMMAND, 0x0000);
    pci_set_word(pci_conf + PCI_STATUS, 0x0280); // medium DEVSEL, fast back-to-back
    // Configuration offset 0x20, the bus-master BAR: the address goes back to 0 and only the I/O
    // space flag stays.
    pci_set_long(pci_conf + PCI_BASE_ADDRESS_0 + 4 * 4, PCI_BASE_ADDRESS_SPACE_IO);
}

bool pci_piix_init_bus(PCIIDEState *d, unsigned i, Error **errp)
{
    int ret = ide_init_ioport(&d->bus[i], nullptr, kLegacyPorts[i].cmd, kLegacyPorts[i].ctl);
    if (ret) {
        error_setg_errno(errp, -ret, "Failed to realize %s port %u",
                         object_get_typename(OBJECT(d)), i);
        return false;
    }
    // Must come before bmdma_init, which takes over whatever line the bus has at that moment.
    ide_bus_init_output_irq(&d->bus[i], isa_get_irq(nullptr, kLegacyPorts[i].irq));
    bmdma_init(&d->bus[i], &d->bmdma[i], d);
    ide_bus_register_restart_cb(&d->bus[i]);
    return true;
}

// Builds the register BAR first, then the channels. A channel that fails leaves its error in errp
// and ends the setup there.
void pci_piix_ide_realize(PCIDevice *dev, Error **errp)
{
    PCIIDEState *d = PCI_IDE(dev);
    dev->config[PCI_CLASS_PROG] = 0x80; // legacy ATA mode

    // Sixteen bytes, eight per channel: command at offset 0, status at 2 and table address at 4 to
    // 7, so the secondary channel's status is at 10.
    memory_region_init(&d->bmdma_bar, OBJECT(d), "piix-bmdma-container", 16);
    for (int i = 0; i < 2; i++) {
        BMDMAState *bm = &d->bmdma[i];
        memory_region_init_io(&bm->extra_io, OBJECT(d), &piix_bmdma_ops, bm, "piix-bmdma", 4);
        memory_region_add_subregion(&d->bmdma_bar, i * 8, &bm->extra_io);
        memory_region_init_io(&bm->addr_ioport, OBJECT(d), &bmdma_addr_ops, bm, "bmdma", 4);
        memory_region_add_subregion(&d->bmdma_bar, i * 8 + 4, &bm->addr_ioport);
    }
    pci_register_bar(dev, 4, PCI_BASE_ADDRESS_SPACE_IO, &d->bmdma_bar);

    for (unsigned i = 0; i < 2; i++) {
        ide_bus_init(&d->bus[i], sizeof(IDEBus), DEVICE(dev), (int)i, 2);
        if (!pci_piix_init_bus(d, i, errp)) {
            return;
        }
    }
}

// Takes apart what realize set up for each channel: the register regions, the legacy ports and
// both drives.
void pci_piix_ide_exitfn(PCIDevice *dev)
{
    PCIIDEState *d = PCI_IDE(dev);
    for (int i = 0; i < 2; i++) {
        memory_region_del_subregion(&d->bmdma_bar, &d->bmdma[i].extra_io);
        memory_region_del_subregion(&d->bmdma_bar, &d->bmdma[i].addr_ioport);
        portio_list_del(&d->bus[i].portio_list);
        portio_list_del(&d->bus[i].portio2_list);
        ide_exit(&d->bus[i].ifs[0]);
        ide_exit(&d->bus[i].ifs[1]);
    }
}

void pci_ide_class_init(ObjectClass *klass, const void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    set_bit(DEVICE_CATEGORY_STORAGE, dc->categories);
}

void piix_ide_class_init(ObjectClass *klass, const void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    device_class_set_legacy_reset(dc, piix_ide_reset);
    dc->vmsd = &vmstate_ide_pci;
    k->realize = pci_piix_ide_realize;
    k->exit = pci_piix_ide_exitfn;
    k->vendor_id = 0x8086;
    // The PCI device ID arrives as the type's class_data, a number carried in a pointer, so both
    // models share this function and differ only in that value.
    k->device_id = (uint16_t)(uintptr_t)data;
    k->class_id = 0x0101;
    dc->hotpluggable = false;
}

void piix_ide_register_types(void)
{
    static const InterfaceInfo interfaces[] = {{INTERFACE_CONVENTIONAL_PCI_DEVICE}, {}};
    static const TypeInfo infos[] = {
        {.name = TYPE_PCI_IDE,
         .parent = TYPE_PCI_DEVICE,
         .instance_size = sizeof(PCIIDEState),
         .abstract = true,
         .class_init = pci_ide_class_init,
         .interfaces = interfaces},
        {.name = TYPE_PIIX3_IDE,
         .parent = TYPE_PCI_IDE,
         .class_init = piix_ide_class_init,
         .class_data = (void *)0x7010},
        {.name = TYPE_PIIX4_IDE,
         .parent = TYPE_PCI_IDE,
         .class_init = piix_ide_class_init,
         .class_data = (void *)0x7111},
    };
    type_register_static_array(infos, ARRAY_SIZE(infos));
}
} // namespace

type_init(piix_ide_register_types)
