// CFI parallel flash with the Intel/Sharp command set (primary command set
// 0x0001): the contents live in a ROM device region that the guest reads
// directly in read-array mode; the first write of a command sequence
// switches the region to callbacks, where the state machine answers status,
// identifier and CFI query reads and performs word programs, buffered
// writes and block erases.  Every change is written back to the block
// backend, when there is one, in 512-byte units; a failed write-back sets
// the operation's error bit in the status, as a real part reports a failed
// program or erase.
#include "util/osdep.h"
#include "hw/block/flash.h"

#include "block/block-backend-global-state.h"
#include "block/block-backend-io.h"
#include "block/block-backend.h"
#include "hw/block/block.h"
#include "hw/core/zdev-properties-system.h"
#include "hw/core/zdev-properties.h"
#include "migration/vmstate-ram.h"
#include "migration/vmstate.h"
#include "system/runstate.h"
#include "util/bitops.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/host-utils.h"
#include "util/log.h"
#include "util/module.h"
#include "util/option.h"

namespace
{

uint64_t total_size(const PFlashCFI01 *pfl)
{
    return pfl->sector_len * pfl->nb_blocs;
}

bool big_endian(const PFlashCFI01 *pfl)
{
    return pfl->features & (1u << PFLASH_BE);
}

// A load or store of WIDTH bytes at P in the flash's byte order.
uint32_t load(const PFlashCFI01 *pfl, const uint8_t *p, unsigned width)
{
    uint32_t v = 0;
    for (unsigned i = 0; i < width; i++) {
        unsigned shift = big_endian(pfl) ? 8 * (width - 1 - i) : 8 * i;
        v |= uint32_t(p[i]) << shift;
    }
    return v;
}

void store(const PFlashCFI01 *pfl, uint8_t *p, uint32_t v, unsigned width)
{
    for (unsigned i = 0; i < width; i++) {
        unsigned shift = big_endian(pfl) ? 8 * (width - 1 - i) : 8 * i;
        p[i] = uint8_t(v >> shift);
    }
}

// Array data; bytes beyond the end (an access the bus let straddle it)
// read as all ones, as erased flash.
uint32_t data_read(const PFlashCFI01 *pfl, hwaddr offset, unsigned width)
{
    if (offset + width > total_size(pfl)) {
        return width == 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
    }
    return load(pfl, pfl->storage + offset, width);
}

// Writes the range OFFSET..OFFSET+SIZE (rounded out to 512 bytes) back to
// the backend: false after a failed write, which is reported.
bool update(PFlashCFI01 *pfl, uint64_t offset, uint64_t size)
{
    if (!pfl->blk) {
        return true;
    }
    uint64_t end = MIN(ROUND_UP_ANY(offset + size, 512), total_size(pfl));
    offset = ROUND_DOWN_ANY(offset, 512);
    int ret = blk_pwrite(pfl->blk, int64_t(offset), int64_t(end - offset), pfl->storage + offset,
                         BdrvRequestFlags(0));
    if (ret < 0) {
        error_report("Could not update PFLASH: %s", strerror(-ret));
        return false;
    }
    return true;
}

void read_array(PFlashCFI01 *pfl)
{
    memory_region_rom_device_set_romd(&pfl->mem, true);
    pfl->wcycle = 0;
    pfl->cmd = 0x00;
}

// The address bits above the chip's own: how far a chip offset is shifted
// in the bank's addresses.
unsigned chip_shift(const PFlashCFI01 *pfl)
{
    return ctz32(pfl->bank_width) + ctz32(pfl->max_device_width) - ctz32(pfl->device_width);
}

// RESP, one chip's answer, copied into every chip position of the bank.
uint32_t replicate(const PFlashCFI01 *pfl, uint32_t resp)
{
    for (unsigned i = pfl->device_width; i < pfl->bank_width; i += pfl->device_width) {
        resp = deposit32(resp, 8 * i, 8 * pfl->device_width, resp);
    }
    return resp;
}

uint32_t devid_query(const PFlashCFI01 *pfl, hwaddr offset)
{
    uint32_t resp;
    switch ((offset >> chip_shift(pfl)) & 0xFF) {
    case 0:
        resp = pfl->ident0;
        break;
    case 1:
        resp = pfl->ident1;
        break;
    default:
        return 0;
    }
    return replicate(pfl, resp);
}

uint32_t cfi_query(const PFlashCFI01 *pfl, hwaddr offset)
{
    hwaddr index = offset >> chip_shift(pfl);
    if (index >= sizeof(pfl->cfi_table)) {
        return 0;
    }
    uint32_t resp = pfl->cfi_table[index];
    if (pfl->device_width != pfl->max_device_width) {
        // A narrow mode of a wider chip: only byte mode is modelled.
        if (pfl->device_width != 1 || pfl->bank_width > 4) {
            return 0;
        }
        for (unsigned i = 1; i < pfl->max_device_width; i++) {
            resp = deposit32(resp, 8 * i, 8, pfl->cfi_table[index]);
        }
    }
    return replicate(pfl, resp);
}

// The bank's answer for an identifier or query read of WIDTH bytes.
uint32_t bank_answer(const PFlashCFI01 *pfl, hwaddr offset, unsigned width,
                     uint32_t (*query)(const PFlashCFI01 *, hwaddr))
{
    uint32_t ret = 0xFFFFFFFFu;
    for (unsigned i = 0; i < width; i += pfl->bank_width) {
        ret = deposit32(ret, 8 * i, 8 * pfl->bank_width, query(pfl, offset + i * pfl->bank_width));
    }
    return ret;
}

// Without a device width the bank answers as one chip, addressed in bank
// units of two or four bytes.
hwaddr unscaled_index(const PFlashCFI01 *pfl, hwaddr offset)
{
    hwaddr b = offset & 0xFF;
    if (pfl->bank_width == 2) {
        b >>= 1;
    } else if (pfl->bank_width == 4) {
        b >>= 2;
    }
    return b;
}

uint32_t flash_read(PFlashCFI01 *pfl, hwaddr offset, unsigned width)
{
    switch (pfl->cmd) {
    case 0x00:
        return data_read(pfl, offset, width);
    case 0x10:
    case 0x20:
    case 0x28:
    case 0x40:
    case 0x50:
    case 0x60:
    case 0x70:
    case 0xE8: {
        uint32_t ret = pfl->status;
        if (pfl->device_width && width > pfl->device_width) {
            for (unsigned shift = 8 * pfl->device_width; shift < 8 * width;
                 shift += 8 * pfl->device_width) {
                ret |= uint32_t(pfl->status) << shift;
            }
        } else if (!pfl->device_width && width > 2) {
            ret |= uint32_t(pfl->status) << 16;
        }
        return ret;
    }
    case 0x90:
        if (pfl->device_width) {
            return bank_answer(pfl, offset, width, devid_query);
        }
        switch (unscaled_index(pfl, offset)) {
        case 0:
            return uint32_t(pfl->ident0) << 8 | pfl->ident1;
        case 1:
            return uint32_t(pfl->ident2) << 8 | pfl->ident3;
        default:
            return 0;
        }
    case 0x98:
        if (pfl->device_width) {
            return bank_answer(pfl, offset, width, cfi_query);
        }
        {
            hwaddr b = unscaled_index(pfl, offset);
            return b < sizeof(pfl->cfi_table) ? pfl->cfi_table[b] : 0;
        }
    default:
        // An unknown command: back to read array.
        read_array(pfl);
        return data_read(pfl, offset, width);
    }
}

void unimplemented(PFlashCFI01 *pfl, hwaddr offset, uint32_t value)
{
    zuvo_log_mask(LOG_UNIMP,
                  "%s: Unimplemented flash cmd sequence (offset %016llx, wcycle 0x%x cmd 0x%x "
                  "value 0x%x)\n",
                  "pflash_write", (unsigned long long)offset, pfl->wcycle, pfl->cmd, value);
    read_array(pfl);
}

// Whether the WIDTH bytes at OFFSET lie inside the staged write block.
bool in_write_block(const PFlashCFI01 *pfl, hwaddr offset, unsigned width)
{
    return pfl->blk_offset != PFLASH_NO_WRITE_BLOCK && offset >= pfl->blk_offset &&
           offset + width <= uint64_t(pfl->blk_offset) + pfl->writeblock_size;
}

void flash_write(PFlashCFI01 *pfl, hwaddr offset, uint32_t value, unsigned width)
{
    uint8_t c = value & 0xFF;
    if (pfl->wcycle == 0) {
        memory_region_rom_device_set_romd(&pfl->mem, false);
    }
    switch (pfl->wcycle) {
    case 0:
        switch (c) {
        case 0x00: // read array
        case 0xF0: // probe for AMD flash
        case 0xFF: // read array
            read_array(pfl);
            return;
        case 0x10: // single byte program
        case 0x40: // single byte program
        case 0x60: // lock/unlock
        case 0x98: // CFI query
            pfl->cmd = c;
            pfl->wcycle = 1;
            return;
        case 0x20: { // block erase
            uint64_t block = ROUND_DOWN_ANY(uint64_t(offset), pfl->sector_len);
            if (pfl->ro) {
                pfl->status |= PFLASH_STATUS_ERASE_ERROR;
            } else {
                memset(pfl->storage + block, 0xFF, pfl->sector_len);
                if (!update(pfl, block, pfl->sector_len)) {
                    pfl->status |= PFLASH_STATUS_ERASE_ERROR;
                }
            }
            pfl->status |= PFLASH_STATUS_READY;
            pfl->cmd = c;
            pfl->wcycle = 1;
            return;
        }
        case 0x50: // clear status
            pfl->status = 0;
            read_array(pfl);
            return;
        case 0x70: // read status
        case 0x90: // read identifier
            pfl->cmd = c;
            return;
        case 0xE8: // write to buffer
            pfl->status |= PFLASH_STATUS_READY;
            pfl->cmd = c;
            pfl->wcycle = 1;
            return;
        default:
            unimplemented(pfl, offset, value);
            return;
        }
    case 1:
        switch (pfl->cmd) {
        case 0x10:
        case 0x40:
            if (pfl->ro || offset + width > total_size(pfl)) {
                pfl->status |= PFLASH_STATUS_PROGRAM_ERROR;
            } else {
                store(pfl, pfl->storage + offset, value, width);
                if (!update(pfl, offset, width)) {
                    pfl->status |= PFLASH_STATUS_PROGRAM_ERROR;
                }
            }
            pfl->status |= PFLASH_STATUS_READY;
            pfl->wcycle = 0;
            return;
        case 0x20:
        case 0x28:
            if (c == 0xD0) {
                pfl->wcycle = 0;
                pfl->status |= PFLASH_STATUS_READY;
            } else if (c == 0xFF) {
                read_array(pfl);
            } else {
                unimplemented(pfl, offset, value);
            }
            return;
        case 0x60:
            if (c == 0xD0 || c == 0x01) {
                pfl->wcycle = 0;
                pfl->status |= PFLASH_STATUS_READY;
            } else {
                read_array(pfl);
            }
            return;
        case 0x98:
            if (c == 0xFF) {
                read_array(pfl);
            }
            // Anything else leaves the flash in query mode.
            return;
        case 0xE8: {
            unsigned bits = 8 * (pfl->device_width ? pfl->device_width : pfl->bank_width);
            pfl->counter = bits >= 32 ? value : value & ((1u << bits) - 1);
            pfl->wcycle = 2;
            return;
        }
        default:
            unimplemented(pfl, offset, value);
            return;
        }
    case 2:
        if (pfl->cmd != 0xE8) {
            unimplemented(pfl, offset, value);
            return;
        }
        if (pfl->blk_offset == PFLASH_NO_WRITE_BLOCK && pfl->counter) {
            uint64_t block = offset & ~uint64_t(pfl->writeblock_size - 1);
            // A write block that would run past the end of the flash is
            // never staged: its data writes fail as outside the block.
            if (block + pfl->writeblock_size <= total_size(pfl)) {
                pfl->blk_offset = uint32_t(block);
                memcpy(pfl->blk_bytes, pfl->storage + block, pfl->writeblock_size);
            }
        }
        if (!pfl->ro && in_write_block(pfl, offset, width)) {
            store(pfl, pfl->blk_bytes + (offset - pfl->blk_offset), value, width);
        } else {
            pfl->status |= PFLASH_STATUS_PROGRAM_ERROR;
        }
        pfl->status |= PFLASH_STATUS_READY;
        if (!pfl->counter) {
            pfl->wcycle = 3;
        } else {
            pfl->counter--;
        }
        return;
    case 3:
        if (pfl->cmd != 0xE8) {
            pfl->blk_offset = PFLASH_NO_WRITE_BLOCK;
            unimplemented(pfl, offset, value);
            return;
        }
        if (c == 0xD0 && !(pfl->status & PFLASH_STATUS_PROGRAM_ERROR) &&
            pfl->blk_offset != PFLASH_NO_WRITE_BLOCK) {
            memcpy(pfl->storage + pfl->blk_offset, pfl->blk_bytes, pfl->writeblock_size);
            if (!update(pfl, pfl->blk_offset, pfl->writeblock_size)) {
                pfl->status |= PFLASH_STATUS_PROGRAM_ERROR;
            }
            pfl->blk_offset = PFLASH_NO_WRITE_BLOCK;
            pfl->status |= PFLASH_STATUS_READY;
            pfl->wcycle = 0;
        } else {
            pfl->blk_offset = PFLASH_NO_WRITE_BLOCK;
            read_array(pfl);
        }
        return;
    default:
        read_array(pfl);
        return;
    }
}

bool secure_only(const PFlashCFI01 *pfl, MemTxAttrs attrs)
{
    return (pfl->features & (1u << PFLASH_SECURE)) && !attrs.secure;
}

MemTxResult mem_read(void *opaque, hwaddr addr, uint64_t *value, unsigned len, MemTxAttrs attrs)
{
    PFlashCFI01 *pfl = static_cast<PFlashCFI01 *>(opaque);
    *value = secure_only(pfl, attrs) ? data_read(pfl, addr, len) : flash_read(pfl, addr, len);
    return MEMTX_OK;
}

MemTxResult mem_write(void *opaque, hwaddr addr, uint64_t value, unsigned len, MemTxAttrs attrs)
{
    PFlashCFI01 *pfl = static_cast<PFlashCFI01 *>(opaque);
    if (secure_only(pfl, attrs)) {
        return MEMTX_ERROR;
    }
    flash_write(pfl, addr, uint32_t(value), len);
    return MEMTX_OK;
}

const MemoryRegionOps pflash_cfi01_ops = {
    .read_with_attrs = mem_read,
    .write_with_attrs = mem_write,
    .endianness = DEVICE_NATIVE_ENDIAN,
    .valid = {.min_access_size = 1, .max_access_size = 4},
    .impl = {.min_access_size = 1, .max_access_size = 4},
};

void fill_cfi_table(PFlashCFI01 *pfl)
{
    uint8_t *t = pfl->cfi_table;
    memset(t, 0, sizeof(pfl->cfi_table));
    unsigned chips = pfl->device_width ? pfl->bank_width / pfl->device_width : 1;
    uint64_t block = pfl->sector_len / chips;
    uint64_t device = block * pfl->nb_blocs;
    t[0x10] = 'Q';
    t[0x11] = 'R';
    t[0x12] = 'Y';
    t[0x13] = 0x01; // primary command set: Intel/Sharp
    t[0x15] = 0x31; // primary extended table
    t[0x1B] = 0x45;
    t[0x1C] = 0x55;
    t[0x1F] = 0x07;
    t[0x20] = 0x07;
    t[0x21] = 0x0A;
    t[0x23] = 0x04;
    t[0x24] = 0x04;
    t[0x25] = 0x04;
    t[0x27] = uint8_t(ctz32(uint32_t(device)));
    t[0x28] = 0x02;
    unsigned buffer = pfl->bank_width == 1 ? 256 : 2048;
    t[0x2A] = pfl->bank_width == 1 ? 0x08 : 0x0B;
    pfl->writeblock_size = buffer * (chips > 1 ? chips : 1);
    t[0x2C] = 0x01;
    t[0x2D] = uint8_t(pfl->nb_blocs - 1);
    t[0x2E] = uint8_t((pfl->nb_blocs - 1) >> 8);
    t[0x2F] = uint8_t(block >> 8);
    t[0x30] = uint8_t(block >> 16);
    t[0x31] = 'P';
    t[0x32] = 'R';
    t[0x33] = 'I';
    t[0x34] = '1';
    t[0x35] = '0';
    t[0x3F] = 0x01;
}

void pflash_cfi01_realize(DeviceState *dev, Error **errp)
{
    PFlashCFI01 *pfl = PFLASH_CFI01(dev);
    if (pfl->sector_len == 0) {
        error_setg(errp, "attribute \"sector-length\" not specified or zero.");
        return;
    }
    if (pfl->nb_blocs == 0) {
        error_setg(errp, "attribute \"num-blocks\" not specified or zero.");
        return;
    }
    if (!pfl->name) {
        error_setg(errp, "attribute \"name\" not specified.");
        return;
    }
    if (pfl->bank_width != 1 && pfl->bank_width != 2 && pfl->bank_width != 4) {
        error_setg(errp, "attribute \"width\" must be 1, 2 or 4.");
        return;
    }
    if (pfl->device_width &&
        (pfl->device_width > pfl->bank_width || pfl->bank_width % pfl->device_width ||
         !is_power_of_2(pfl->device_width))) {
        error_setg(errp, "attribute \"device-width\" must divide \"width\".");
        return;
    }
    uint64_t size = pfl->sector_len * pfl->nb_blocs;
    if (size / pfl->nb_blocs != pfl->sector_len) {
        error_setg(errp, "the flash of \"num-blocks\" by \"sector-length\" is too large.");
        return;
    }
    if (!memory_region_init_rom_device(&pfl->mem, OBJECT(dev), &pflash_cfi01_ops, pfl,
                                       pfl->name, size, errp)) {
        return;
    }
    pfl->storage = static_cast<uint8_t *>(memory_region_get_ram_ptr(&pfl->mem));
    sysbus_init_mmio(SYS_BUS_DEVICE(dev), &pfl->mem);
    if (pfl->blk) {
        pfl->ro = !blk_supports_write_perm(pfl->blk);
        uint64_t perm = BLK_PERM_CONSISTENT_READ | (pfl->ro ? 0 : BLK_PERM_WRITE);
        if (blk_set_perm(pfl->blk, perm, BLK_PERM_ALL, errp) < 0) {
            return;
        }
        if (!blk_check_size_and_read_all(pfl->blk, dev, pfl->storage, size, errp)) {
            vmstate_unregister_ram(&pfl->mem, dev);
            return;
        }
    } else {
        pfl->ro = false;
    }
    if (!pfl->max_device_width) {
        pfl->max_device_width = pfl->device_width;
    }
    pfl->wcycle = 0;
    pfl->cmd = 0x00;
    pfl->status = PFLASH_STATUS_READY;
    fill_cfi_table(pfl);
    pfl->blk_bytes = static_cast<uint8_t *>(g_malloc0(pfl->writeblock_size));
    pfl->blk_offset = PFLASH_NO_WRITE_BLOCK;
}

void pflash_cfi01_unrealize(DeviceState *dev)
{
    PFlashCFI01 *pfl = PFLASH_CFI01(dev);
    if (pfl->vmstate) {
        zuvo_del_vm_change_state_handler(pfl->vmstate);
        pfl->vmstate = nullptr;
    }
    g_free(pfl->blk_bytes);
    pfl->blk_bytes = nullptr;
}

void pflash_cfi01_reset(DeviceState *dev)
{
    PFlashCFI01 *pfl = PFLASH_CFI01(dev);
    read_array(pfl);
    pfl->status = PFLASH_STATUS_READY;
    pfl->blk_offset = PFLASH_NO_WRITE_BLOCK;
}

// ---- Saved state ----

bool blk_write_needed(void *opaque)
{
    return static_cast<PFlashCFI01 *>(opaque)->blk_offset != PFLASH_NO_WRITE_BLOCK;
}

int blk_write_post_load(void *opaque, int)
{
    PFlashCFI01 *pfl = static_cast<PFlashCFI01 *>(opaque);
    // The confirm copies the whole staged block to this offset.
    if (pfl->blk_offset % pfl->writeblock_size ||
        uint64_t(pfl->blk_offset) + pfl->writeblock_size > total_size(pfl)) {
        error_report("pflash_cfi01: staged write block at 0x%" PRIx32 " lies outside the flash",
                     pfl->blk_offset);
        pfl->blk_offset = PFLASH_NO_WRITE_BLOCK;
        return -EINVAL;
    }
    return 0;
}

const VMStateField blk_write_fields[] = {
    VMSTATE_VBUFFER_UINT32(blk_bytes, PFlashCFI01, 0, writeblock_size),
    VMSTATE_UINT32(blk_offset, PFlashCFI01),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_pflash_blk_write = {
    .name = "pflash_cfi01_blk_write",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = blk_write_post_load,
    .needed = blk_write_needed,
    .fields = blk_write_fields,
};

void postload_update_cb(void *opaque, bool, RunState)
{
    PFlashCFI01 *pfl = static_cast<PFlashCFI01 *>(opaque);
    // One shot: the handler goes before the write, whatever it gives.
    zuvo_del_vm_change_state_handler(pfl->vmstate);
    pfl->vmstate = nullptr;
    update(pfl, 0, total_size(pfl));
}

int pflash_pre_load(void *opaque)
{
    static_cast<PFlashCFI01 *>(opaque)->blk_offset = PFLASH_NO_WRITE_BLOCK;
    return 0;
}

int pflash_post_load(void *opaque, int)
{
    PFlashCFI01 *pfl = static_cast<PFlashCFI01 *>(opaque);
    memory_region_rom_device_set_romd(&pfl->mem, pfl->wcycle == 0 && pfl->cmd == 0);
    if (pfl->blk && !pfl->ro && !pfl->vmstate) {
        pfl->vmstate = zuvo_add_vm_change_state_handler(postload_update_cb, pfl);
    }
    return 0;
}

const VMStateField pflash_fields[] = {
    VMSTATE_UINT8(wcycle, PFlashCFI01), VMSTATE_UINT8(cmd, PFlashCFI01),
    VMSTATE_UINT8(status, PFlashCFI01), VMSTATE_UINT64(counter, PFlashCFI01),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription *const pflash_subsections[] = {&vmstate_pflash_blk_write, nullptr};

const VMStateDescription vmstate_pflash = {
    .name = "pflash_cfi01",
    .version_id = 1,
    .minimum_version_id = 1,
    .pre_load = pflash_pre_load,
    .post_load = pflash_post_load,
    .fields = pflash_fields,
    .subsections = pflash_subsections,
};

const Property pflash_cfi01_properties[] = {
    DEFINE_PROP_DRIVE("drive", PFlashCFI01, blk),
    DEFINE_PROP_UINT32("num-blocks", PFlashCFI01, nb_blocs, 0),
    DEFINE_PROP_UINT64("sector-length", PFlashCFI01, sector_len, 0),
    DEFINE_PROP_UINT8("width", PFlashCFI01, bank_width, 0),
    DEFINE_PROP_UINT8("device-width", PFlashCFI01, device_width, 0),
    DEFINE_PROP_UINT8("max-device-width", PFlashCFI01, max_device_width, 0),
    DEFINE_PROP_BIT("big-endian", PFlashCFI01, features, PFLASH_BE, false),
    DEFINE_PROP_BIT("secure", PFlashCFI01, features, PFLASH_SECURE, false),
    DEFINE_PROP_UINT16("id0", PFlashCFI01, ident0, 0),
    DEFINE_PROP_UINT16("id1", PFlashCFI01, ident1, 0),
    DEFINE_PROP_UINT16("id2", PFlashCFI01, ident2, 0),
    DEFINE_PROP_UINT16("id3", PFlashCFI01, ident3, 0),
    DEFINE_PROP_STRING("name", PFlashCFI01, name),
};

void pflash_cfi01_class_init(ObjectClass *klass, const void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    device_class_set_legacy_reset(dc, pflash_cfi01_reset);
    dc->realize = pflash_cfi01_realize;
    dc->unrealize = pflash_cfi01_unrealize;
    device_class_set_props(dc, pflash_cfi01_properties);
    dc->vmsd = &vmstate_pflash;
    set_bit(DEVICE_CATEGORY_STORAGE, dc->categories);
}

void pflash_cfi01_register_types(void)
{
    static const TypeInfo pflash_cfi01_info = {
        .name = TYPE_PFLASH_CFI01,
        .parent = TYPE_SYS_BUS_DEVICE,
        .instance_size = sizeof(PFlashCFI01),
        .class_init = pflash_cfi01_class_init,
    };
    type_register_static(&pflash_cfi01_info);
}

} // namespace

type_init(pflash_cfi01_register_types)

PFlashCFI01 *pflash_cfi01_register(hwaddr base, const char *name, hwaddr size, BlockBackend *blk,
                                   uint32_t sector_len, int bank_width, uint16_t id0,
                                   uint16_t id1, uint16_t id2, uint16_t id3, int be)
{
    if (!sector_len || size % sector_len) {
        error_report("flash %s: size 0x%" PRIx64 " is not a multiple of the sector length 0x%x",
                     name, uint64_t(size), sector_len);
        exit(1);
    }
    DeviceState *dev = zdev_new(TYPE_PFLASH_CFI01);
    if (blk) {
        zdev_prop_set_drive_err(dev, "drive", blk, &error_fatal);
    }
    zdev_prop_set_uint32(dev, "num-blocks", uint32_t(size / sector_len));
    zdev_prop_set_uint64(dev, "sector-length", sector_len);
    zdev_prop_set_uint8(dev, "width", uint8_t(bank_width));
    zdev_prop_set_bit(dev, "big-endian", !!be);
    zdev_prop_set_uint16(dev, "id0", id0);
    zdev_prop_set_uint16(dev, "id1", id1);
    zdev_prop_set_uint16(dev, "id2", id2);
    zdev_prop_set_uint16(dev, "id3", id3);
    zdev_prop_set_string(dev, "name", name);
    sysbus_realize_and_unref(SYS_BUS_DEVICE(dev), &error_fatal);
    sysbus_mmio_map(SYS_BUS_DEVICE(dev), 0, base);
    return PFLASH_CFI01(dev);
}

BlockBackend *pflash_cfi01_get_blk(PFlashCFI01 *fl)
{
    return fl ? fl->blk : nullptr;
}

MemoryRegion *pflash_cfi01_get_memory(PFlashCFI01 *fl)
{
    return &fl->mem;
}

void pflash_cfi01_legacy_drive(PFlashCFI01 *fl, DriveInfo *dinfo)
{
    if (!dinfo || !fl) {
        return;
    }
    Location loc;
    loc_push_none(&loc);
    zuvo_opts_loc_restore(dinfo->opts);
    if (fl->blk) {
        error_report("clashes with -machine");
        exit(1);
    }
    zdev_prop_set_drive_err(DEVICE(fl), "drive", blk_by_legacy_dinfo(dinfo), &error_fatal);
    loc_pop(&loc);
}
