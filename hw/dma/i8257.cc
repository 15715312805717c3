// The PC's two 8237-style DMA controllers.  Quirks kept on purpose:
// - the controller does not pace anything: while a channel is unmasked and
//   requested, an idle bottom half keeps calling the device's handler with
//   its position, and the device moves what it can;
// - the 16-bit controller shifts port offsets and counts by one, so its
//   registers sit on even ports and page bit 0 overlaps address bit 16;
// - the mode's direction bits are stored only: the device chooses by the
//   operation it calls; verify mode reads zeros and writes nothing;
// - in address-decrement mode the first buffer byte is the highest address
//   of the block, for reads and for writes alike.
#include "util/osdep.h"
#include "hw/dma/i8257.h"
#include "hw/core/zdev-properties.h"
#include "migration/vmstate.h"
#include "system/memory-access.h"
#include "trace/trace-hw_dma.h"
#include "util/error.h"
#include "util/log.h"
#include "util/main-loop.h"
#include "util/module.h"

#include <algorithm>

// Emulates the controllers by letting device handlers pull or push the data. Port writes program a
// channel's base, mode and page, while devices raise and drop requests; both end in a run that
// calls the handler of each unmasked, requested channel. The handler moves bytes through the
// memory callbacks and returns its new position, which is kept as the channel's progress. Requests
// sit in the high four bits of status and finished blocks in the low four. A handler must be
// present before any run, so realize installs a placeholder in every channel.
#define CMD_MEMORY_TO_MEMORY 0x01
#define CMD_FIXED_ADDRESS 0x02
#define CMD_BLOCK_CONTROLLER 0x04
#define CMD_COMPRESSED_TIME 0x08
#define CMD_CYCLIC_PRIORITY 0x10
#define CMD_EXTENDED_WRITE 0x20
#define CMD_LOW_DREQ 0x40
#define CMD_LOW_DACK 0x80
// Only 0x04 is left out of the refused bits. A command of 0x04 is stored, while 0x14 is refused
// whole because 0x10 is in the mask.
#define CMD_NOT_SUPPORTED                                                                          \
    (CMD_MEMORY_TO_MEMORY | CMD_FIXED_ADDRESS | CMD_COMPRESSED_TIME | CMD_CYCLIC_PRIORITY |        \
     CMD_EXTENDED_WRITE | CMD_LOW_DREQ | CMD_LOW_DACK)

#define MODE_DECREMENT 0x20
#define MODE_AUTOINIT 0x10
#define MODE_TRANSFER_TYPE 0x0c

// Page register port (AND 7) to channel.
static const int channels[8] = {-1, 2, 3, 1, -1, -1, -1, 0};

// Declared ahead of its definition because the control port writes start a run.
static void i8257_dma_run(void *opaque);

static void i8257_write_page(void *opaque, uint32_t nport, uint32_t data)
{
    I8257State *d = static_cast<I8257State *>(opaque);
    // Both page bases used on the board are multiples of 8, so the low three bits are enough. Port
    // 0x83 gives index 3, channel 1, and port 0x8b gives channel 1 of the second controller.
    int ichan = channels[nport & 7];
    if (ichan == -1) {
        fprintf(stderr, "dma: invalid channel %#x %#x\n", nport, data);
        return;
    }
    // A page takes effect at once, without the flip-flop, and loading an address or count doesn't
    // change it. It supplies address bits 16 to 23.
    d->regs[ichan].page = (uint8_t)data;
}

static void i8257_write_pageh(void *opaque, uint32_t nport, uint32_t data)
{
    I8257State *d = static_cast<I8257State *>(opaque);
    int ichan = channels[nport & 7];
    if (ichan == -1) {
        fprintf(stderr, "dma: invalid channel %#x %#x\n", nport, data);
        return;
    }
    // The full byte is kept for reading back, though only its low seven bits reach the address.
    d->regs[ichan].pageh = (uint8_t)data;
}

static uint32_t i8257_read_page(void *opaque, uint32_t nport)
{
    I8257State *d = static_cast<I8257State *>(opaque);
    int ichan = channels[nport & 7];
    if (ichan == -1) {
        fprintf(stderr, "dma: invalid channel read %#x\n", nport);
        return 0;
    }
    return d->regs[ichan].page;
}

static uint32_t i8257_read_pageh(void *opaque, uint32_t nport)
{
    I8257State *d = static_cast<I8257State *>(opaque);
    int ichan = channels[nport & 7];
    if (ichan == -1) {
        fprintf(stderr, "dma: invalid channel read %#x\n", nport);
        return 0;
    }
    return d->regs[ichan].pageh;
}

// Reloads the working registers from the base values. The working count is the number of bytes
// already moved, so it starts at 0 and grows. On the 16-bit controller a base address of 0x8000
// words becomes byte address 0x10000, which is why the working address needs more than 16 bits.
static void i8257_init_chan(I8257State *d, int ichan)
{
    I8257Regs *r = &d->regs[ichan];
    r->now[I8257_ADDR] = r->base[I8257_ADDR] << d->dshift;
    r->now[I8257_COUNT] = 0;
}

// The byte pointer: which half the access takes; every access flips it.
static int i8257_getff(I8257State *d)
{
    int ff = d->flip_flop;
    // One flip-flop serves all four channels, for reads and writes alike, so an odd number of
    // accesses on one channel shifts the byte order on the next.
    d->flip_flop = !ff;
    return ff;
}

static uint64_t i8257_read_chan(void *opaque, hwaddr nport, unsigned)
{
    I8257State *d = static_cast<I8257State *>(opaque);
    // Undoes the port spacing. Even registers are addresses and odd ones counts: offset 6 on the
    // 16-bit controller becomes register 3, the count of channel 1.
    int iport = (int)(nport >> d->dshift) & 0x07;
    int ichan = iport >> 1;
    int nreg = iport & 1;
    I8257Regs *r = &d->regs[ichan];
    int dir = (r->mode & MODE_DECREMENT) ? -1 : 1;
    int ff = i8257_getff(d);
    int64_t val;
    if (nreg) {
        // The guest sees what remains, less one. For a base of 0x1ff, 256 bytes moved read as
        // 0xff, and a finished 512-byte block gives -1, which reads as 0xffff. The signed 64-bit
        // value makes that work.
        val = ((int64_t)r->base[I8257_COUNT] << d->dshift) - r->now[I8257_COUNT];
    } else {
        val = r->now[I8257_ADDR] + (int64_t)r->now[I8257_COUNT] * dir;
    }
    // Converts bytes back to the controller's units, then picks the low byte or, with the
    // flip-flop set, the high one. A value of 0x1234 reads as 0x34, then 0x12.
    return (uint64_t)(val >> (d->dshift + (ff << 3))) & 0xff;
}

static void i8257_write_chan(void *opaque, hwaddr nport, uint64_t data, unsigned)
{
    I8257State *d = static_cast<I8257State *>(opaque);
    int iport = (int)(nport >> d->dshift) & 0x07;
    int ichan = iport >> 1;
    int nreg = iport & 1;
    I8257Regs *r = &d->regs[ichan];
    // The low byte arrives first and only changes the base. The high byte completes the pair and
    // restarts the channel, so loading either the address or the count sets the position back to
    // 0.
    if (i8257_getff(d)) {
        r->base[nreg] = (r->base[nreg] & 0x00ff) | ((data << 8) & 0xff00);
        i8257_init_chan(d, ichan);
    } else {
        r->base[nreg] = (r->base[nreg] & 0xff00) | (data & 0xff);
    }
}

// Cases that can make a channel ready, or change its request or mask, break out to the run at the
// end. Those that only store state return directly.
static void i8257_write_cont(void *opaque, hwaddr nport, uint64_t data, unsigned)
{
    I8257State *d = static_cast<I8257State *>(opaque);
    int iport = (int)(nport >> d->dshift) & 0x0f;
    int ichan = (int)(data & 3);

    switch (iport) {
    case 0x00: // command
        // An unsupported command is logged and dropped whole, and the previous command stays in
        // force.
        if (data && (data & CMD_NOT_SUPPORTED)) {
            zuvo_log_mask(LOG_UNIMP, "%s: cmd 0x%02" PRIx64 " not supported\n", "i8257_write_cont",
                          data);
            return;
        }
        d->command = (uint8_t)data;
        return;
    case 0x01: // request
        if (data & 4) {
            // Bits 0 and 1 choose the channel and bit 2 sets or clears. Data 0x06 requests channel
            // 2, setting status bit 0x40.
            d->status |= 1 << (ichan + 4);
        } else {
            d->status &= ~(1 << (ichan + 4));
        }
        // Setting or clearing a request also forgets the channel's finished flag.
        d->status &= ~(1 << ichan);
        break;
    case 0x02: // single mask
        if (data & 4) {
            d->mask |= 1 << ichan;
        } else {
            d->mask &= ~(1 << ichan);
        }
        break;
    case 0x03: // mode
        d->regs[ichan].mode = (uint8_t)data;
        return;
    case 0x04: // clear the flip-flop
        d->flip_flop = 0;
        return;
    case 0x05: // master clear
        d->flip_flop = 0;
        // Masks every channel. Bases, modes, pages and positions survive a master clear.
        d->mask = 0xff;
        d->status = 0;
        d->command = 0;
        return;
    case 0x06: // clear all mask bits
        d->mask = 0;
        break;
    case 0x07: // write all mask bits
        d->mask = (uint8_t)data;
        break;
    default:
        fprintf(stderr, "dma: unknown iport %#x\n", iport);
        return;
    }
    // A device may have raised its request while its channel was masked, so unmasking has to look
    // for waiting work.
    i8257_dma_run(d);
}

static uint64_t i8257_read_cont(void *opaque, hwaddr nport, unsigned)
{
    I8257State *d = static_cast<I8257State *>(opaque);
    int iport = (int)(nport >> d->dshift) & 0x0f;
    uint64_t val;

    switch (iport) {
    case 0x00: // status; reading clears the terminal counts
        val = d->status;
        // Keeps the request bits, which belong to the devices and must outlive a status read.
        d->status &= 0xf0;
        break;
    case 0x01:
        val = d->mask;
        break;
    default:
        val = 0;
        break;
    }
    return val;
}

// ---- The interface devices call ------------------------------------------------------

static bool i8257_dma_has_autoinitialization(IsaDma *obj, int nchan)
{
    I8257State *d = I8257(obj);
    // Devices pass board-wide channel numbers, and the low two bits give the local one: channel 5
    // is channel 1 of the second controller.
    return (d->regs[nchan & 3].mode & MODE_AUTOINIT) != 0;
}

static void i8257_dma_hold_DREQ(IsaDma *obj, int nchan)
{
    I8257State *d = I8257(obj);
    // The request acts as a level. It stays set across runs until the device releases it or the
    // guest clears it.
    d->status |= 1 << ((nchan & 3) + 4);
    i8257_dma_run(d);
}

static void i8257_dma_release_DREQ(IsaDma *obj, int nchan)
{
    I8257State *d = I8257(obj);
    d->status &= ~(1 << ((nchan & 3) + 4));
    i8257_dma_run(d);
}

// Calls the handler with the board-wide channel number, the current position and the block size in
// bytes. A base count of 0x1ff means 512 bytes on the 8-bit controller and 1024 on the 16-bit one.
static void i8257_channel_run(I8257State *d, int ichan)
{
    int ncont = d->dshift;
    I8257Regs *r = &d->regs[ichan];
    int n = r->transfer_handler(r->opaque, ichan + (ncont << 2), r->now[I8257_COUNT],
                                (r->base[I8257_COUNT] + 1) << ncont);
    // The handler returns its new absolute position, not the amount moved.
    r->now[I8257_COUNT] = n;
    // Only an exact match with the block size marks the block finished. The position isn't rewound
    // here, so the next call starts from whatever the handler returned.
    if (n == (r->base[I8257_COUNT] + 1) << ncont) {
        d->status |= 1 << ichan;
    }
}

static void i8257_dma_run(void *opaque)
{
    I8257State *d = static_cast<I8257State *>(opaque);
    bool rearm = false;

    if (d->running) {
        // A handler called back into the controller: the outer run goes on.
        rearm = true;
    } else {
        // Handlers may raise or drop requests, which re-enters this function. The flag turns such
        // calls into a mere rearm, so handlers never nest.
        d->running = 1;
        for (int ichan = 0; ichan < 4; ichan++) {
            int mask = 1 << ichan;
            // The request bit lies four above the mask bit: channel 2 needs mask bit 0x04 clear
            // and status bit 0x40 set.
            if (!(d->mask & mask) && (d->status & (mask << 4))) {
                i8257_channel_run(d, ichan);
                rearm = true;
            }
        }
        d->running = 0;
    }
    // Polling goes on while some channel is active. With none ready nothing is scheduled, and a
    // later request or port write must start it again.
    if (rearm) {
        zuvo_bh_schedule_idle(d->dma_bh);
        d->dma_bh_scheduled = true;
    }
}

// Replaces the placeholder handler. The opaque pointer is handed back on every call, so it must
// stay valid as long as the channel can run.
static void i8257_dma_register_channel(IsaDma *obj, int nchan,
                                       IsaDmaTransferHandler transfer_handler, void *opaque)
{
    I8257State *d = I8257(obj);
    I8257Regs *r = &d->regs[nchan & 3];
    r->transfer_handler = transfer_handler;
    r->opaque = opaque;
}

// Joins the parts with OR: high page 0x01, page 0x23 and address 0x4567 give 0x01234567. No carry
// can reach the page bits. On the 16-bit controller address bit 16 merges with page bit 0, so
// pages 2 and 3 give the same result when that address bit is set.
static hwaddr i8257_block_address(I8257Regs *r)
{
    return ((hwaddr)(r->pageh & 0x7f) << 24) | ((hwaddr)r->page << 16) |
           (uint32_t)r->now[I8257_ADDR];
}

static bool i8257_is_verify_transfer(I8257Regs *r)
{
    return (r->mode & MODE_TRANSFER_TYPE) == 0;
}

// Copies guest memory into the device's buffer. The position counts bytes from the start of the
// block, and the result is the length handled, 0 for an empty or negative request.
static int i8257_dma_read_memory(IsaDma *obj, int nchan, void *buf, int pos, int len)
{
    I8257State *d = I8257(obj);
    I8257Regs *r = &d->regs[nchan & 3];
    uint8_t *p = static_cast<uint8_t *>(buf);

    if (len <= 0) {
        return 0;
    }
    if (i8257_is_verify_transfer(r)) {
        memset(buf, 0, len);
        return len;
    }
    hwaddr addr = i8257_block_address(r);
    // Growing positions walk down through memory. With len 4, position 0 covers addr-4 to addr-1
    // and position 4 covers addr-8 to addr-5. Memory is read upwards, so the buffer is reversed
    // afterwards.
    if (r->mode & MODE_DECREMENT) {
        // The block below addr - pos, its highest byte first.
        physical_memory_read(addr - pos - len, buf, len);
        std::reverse(p, p + len);
    } else {
        physical_memory_read(addr + pos, buf, len);
    }
    return len;
}

static int i8257_dma_write_memory(IsaDma *obj, int nchan, void *buf, int pos, int len)
{
    I8257State *d = I8257(obj);
    I8257Regs *r = &d->regs[nchan & 3];

    if (len <= 0) {
        return 0;
    }
    // Reports the full length although guest memory is untouched, so the device still advances
    // through the block.
    if (i8257_is_verify_transfer(r)) {
        return len;
    }
    hwaddr addr = i8257_block_address(r);
    if (r->mode & MODE_DECREMENT) {
        // The caller's buffer stays as it was: the reversed copy is ours.
        const uint8_t *p = static_cast<const uint8_t *>(buf);
        // Freed automatically when this branch ends, after the write has used it.
        g_autofree uint8_t *rev = static_cast<uint8_t *>(g_malloc(len));
        std::reverse_copy(p, p + len, rev);
        physical_memory_write(addr - pos - len, rev, len);
    } else {
        physical_memory_write(addr + pos, buf, len);
    }
    return len;
}

// Called by a device to have the loop poll again soon. It does nothing until some run has armed
// the bottom half.
static void i8257_dma_schedule(IsaDma *obj)
{
    // An idle bottom half runs only when the loop wakes up.
    if (I8257(obj)->dma_bh_scheduled) {
        zuvo_notify_event();
    }
}

// Returns the position it was given, so a requested channel without a device makes no progress and
// the attempt is only traced.
static int i8257_phony_handler(void *, int nchan, int dma_pos, int dma_len)
{
    trace_i8257_unregistered_dma(nchan, dma_pos, dma_len);
    return dma_pos;
}

// ---- Device ---------------------------------------------------------------------------

static void i8257_reset(DeviceState *dev)
{
    I8257State *d = I8257(dev);
    // Reuses the guest's master clear. The register number is shifted up because the write handler
    // shifts it down again: 0x0a becomes 5 on the 16-bit controller.
    i8257_write_cont(d, (0x05 << d->dshift), 0, 1);
}

// Limiting the handlers to one byte makes wider guest accesses arrive as single bytes, which the
// flip-flop depends on.
static const MemoryRegionOps channel_io_ops = {
    .read = i8257_read_chan,
    .write = i8257_write_chan,
    .endianness = DEVICE_NATIVE_ENDIAN,
    .impl = {.min_access_size = 1, .max_access_size = 1},
};

static const MemoryRegionOps cont_io_ops = {
    .read = i8257_read_cont,
    .write = i8257_write_cont,
    .endianness = DEVICE_NATIVE_ENDIAN,
    .impl = {.min_access_size = 1, .max_access_size = 1},
};

// Covers just offsets 1 to 3 and 7, the ones the channel table maps to a channel.
static const MemoryRegionPortio page_portio_list[] = {
    {.offset = 0x01, .len = 3, .size = 1, .read = i8257_read_page, .write = i8257_write_page},
    {.offset = 0x07, .len = 1, .size = 1, .read = i8257_read_page, .write = i8257_write_page},
    PORTIO_END_OF_LIST(),
};

static const MemoryRegionPortio pageh_portio_list[] = {
    {.offset = 0x01, .len = 3, .size = 1, .read = i8257_read_pageh, .write = i8257_write_pageh},
    {.offset = 0x07, .len = 3, .size = 1, .read = i8257_read_pageh, .write = i8257_write_pageh},
    PORTIO_END_OF_LIST(),
};

static void i8257_realize(DeviceState *dev, Error **errp)
{
    ISADevice *isa = ISA_DEVICE(dev);
    I8257State *d = I8257(dev);

    if (d->dshift != 0 && d->dshift != 1) {
        error_setg(errp, "dshift must be 0 or 1, not %" PRId32, d->dshift);
        return;
    }
    // Each controller takes 16 register slots, or 32 ports when shifted. The page limits leave
    // room for the highest offsets, 7 and 9: 0xfff8 plus 7 and 0xfff6 plus 9 both end at 0xffff. A
    // negative high page base is allowed and means no such registers.
    if (d->base < 0 || d->base + (16 << d->dshift) > 0x10000 || d->page_base < 0 ||
        d->page_base > 0xfff8 || d->pageh_base > 0xfff6) {
        error_setg(errp, "i8257 ports outside the port space");
        return;
    }
    memory_region_init_io(&d->channel_io, OBJECT(dev), &channel_io_ops, d, "dma-chan",
                          8 << d->dshift);
    memory_region_add_subregion(isa_address_space_io(isa), d->base, &d->channel_io);

    isa_register_portio_list(isa, &d->portio_page, d->page_base, page_portio_list, d, "dma-page");
    if (d->pageh_base >= 0) {
        isa_register_portio_list(isa, &d->portio_pageh, d->pageh_base, pageh_portio_list, d,
                                 "dma-pageh");
    }

    memory_region_init_io(&d->cont_io, OBJECT(isa), &cont_io_ops, d, "dma-cont", 8 << d->dshift);
    // The control registers follow the eight channel registers directly, at 0xd0 for a base of
    // 0xc0 with shift 1.
    memory_region_add_subregion(isa_address_space_io(isa), d->base + (8 << d->dshift), &d->cont_io);

    // Runs call the handler without testing for null, so every channel needs one from the start.
    for (I8257Regs &r : d->regs) {
        r.transfer_handler = i8257_phony_handler;
    }
    d->dma_bh = zuvo_bh_new(i8257_dma_run, d);
}

static int i8257_pre_save(void *opaque)
{
    I8257State *d = static_cast<I8257State *>(opaque);
    // The stream carries this copy rather than dshift itself, so loading can't overwrite the
    // configured width before it is compared.
    d->migr_dshift = d->dshift;
    return 0;
}

static bool i8257_post_load(void *opaque, int, Error **errp)
{
    I8257State *d = static_cast<I8257State *>(opaque);

    // The width is the board's choice; a stream cannot change it.
    if (d->migr_dshift != d->dshift) {
        error_setg(errp, "dma: saved width shift %" PRId32 " does not match %" PRId32,
                   d->migr_dshift, d->dshift);
        return false;
    }
    // Positions are handed to the devices, which index their own buffers
    // with them: each must lie within its channel's block.
    for (int i = 0; i < 4; i++) {
        I8257Regs *r = &d->regs[i];
        // The upper bound is inclusive because a finished block rests at its full size. With a
        // base of 0x1ff and shift 0, positions 0 to 512 pass.
        int block = (r->base[I8257_COUNT] + 1) << d->dshift;
        if (r->now[I8257_COUNT] < 0 || r->now[I8257_COUNT] > block) {
            error_setg(errp, "dma: channel %d position %" PRId32 " outside its %d-byte block", i,
                       r->now[I8257_COUNT], block);
            return false;
        }
    }
    // Comes last, since a run hands the loaded positions to the handlers.
    i8257_dma_run(d);
    return true;
}

// Handlers and their opaque pointers aren't listed, as they are pointers of this process and come
// from device registration. The entries and their order define the stream, so changing them breaks
// loading of older saves.
static const VMStateField vmstate_i8257_regs_fields[] = {
    {.name = "now",
     .offset = offsetof(I8257Regs, now),
     .size = sizeof(int32_t),
     .num = 2,
     .info = &vmstate_info_int32,
     .flags = VMS_ARRAY},
    {.name = "base",
     .offset = offsetof(I8257Regs, base),
     .size = sizeof(uint16_t),
     .num = 2,
     .info = &vmstate_info_uint16,
     .flags = VMS_ARRAY},
    VMSTATE_UINT8(mode, I8257Regs),
    VMSTATE_UINT8(page, I8257Regs),
    VMSTATE_UINT8(pageh, I8257Regs),
    VMSTATE_UINT8(dack, I8257Regs),
    VMSTATE_UINT8(eop, I8257Regs),
    VMSTATE_END_OF_LIST(),
};

static const VMStateDescription vmstate_i8257_regs = {
    .name = "dma_regs",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = vmstate_i8257_regs_fields,
};

// The entry named dshift points at the copy that the save and load hooks use.
static const VMStateField vmstate_i8257_fields[] = {
    VMSTATE_UINT8(command, I8257State),
    VMSTATE_UINT8(mask, I8257State),
    VMSTATE_UINT8(flip_flop, I8257State),
    {.name = "dshift",
     .offset = offsetof(I8257State, migr_dshift),
     .size = sizeof(int32_t),
     .info = &vmstate_info_int32,
     .flags = VMS_SINGLE},
    {.name = "regs",
     .offset = offsetof(I8257State, regs),
     .size = sizeof(I8257Regs),
     .num = 4,
     .flags = VMS_STRUCT | VMS_ARRAY,
     .vmsd = &vmstate_i8257_regs,
     .version_id = 1},
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_i8257 = {
    .name = "dma",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load_errp = i8257_post_load,
    .pre_save = i8257_pre_save,
    .fields = vmstate_i8257_fields,
};

static const Property i8257_properties[] = {
    DEFINE_PROP_INT32("base", I8257State, base, 0x00),
    DEFINE_PROP_INT32("page-base", I8257State, page_base, 0x80),
    DEFINE_PROP_INT32("pageh-base", I8257State, pageh_base, 0x480),
    DEFINE_PROP_INT32("dshift", I8257State, dshift, 0),
};

static void i8257_class_init(ObjectClass *klass, const void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    IsaDmaClass *idc = ISADMA_CLASS(klass);

    dc->realize = i8257_realize;
    device_class_set_legacy_reset(dc, i8257_reset);
    dc->vmsd = &vmstate_i8257;
    device_class_set_props(dc, i8257_properties);
    // The controllers depend on the bus wiring done in i8257_dma_init, so users can't add one on
    // their own.
    dc->user_creatable = false;

    idc->has_autoinitialization = i8257_dma_has_autoinitialization;
    idc->read_memory = i8257_dma_read_memory;
    idc->write_memory = i8257_dma_write_memory;
    idc->hold_DREQ = i8257_dma_hold_DREQ;
    idc->release_DREQ = i8257_dma_release_DREQ;
    idc->schedule = i8257_dma_schedule;
    idc->register_channel = i8257_dma_register_channel;
}

// Creates the pair: the first with byte-wide ports from 0x00, the second with doubled spacing from
// 0xc0. Any failure to realize ends the process through error_fatal.
void i8257_dma_init(Object *parent, ISABus *bus, bool high_page_enable)
{
    ISADevice *isa1 = isa_new(TYPE_I8257);
    object_property_add_child(parent, "dma[*]", OBJECT(isa1));
    zdev_prop_set_int32(DEVICE(isa1), "base", 0x00);
    zdev_prop_set_int32(DEVICE(isa1), "page-base", 0x80);
    // Realize takes -1 as a sign to leave out the high page ports, and the high page then stays
    // out of the guest's reach.
    zdev_prop_set_int32(DEVICE(isa1), "pageh-base", high_page_enable ? 0x480 : -1);
    zdev_prop_set_int32(DEVICE(isa1), "dshift", 0);
    isa_realize_and_unref(isa1, bus, &error_fatal);

    ISADevice *isa2 = isa_new(TYPE_I8257);
    object_property_add_child(parent, "dma[*]", OBJECT(isa2));
    zdev_prop_set_int32(DEVICE(isa2), "base", 0xc0);
    zdev_prop_set_int32(DEVICE(isa2), "page-base", 0x88);
    zdev_prop_set_int32(DEVICE(isa2), "pageh-base", high_page_enable ? 0x488 : -1);
    zdev_prop_set_int32(DEVICE(isa2), "dshift", 1);
    isa_realize_and_unref(isa2, bus, &error_fatal);

    // The order matters: the unshifted controller calls its handlers with channels 0 to 3 and the
    // shifted one with 4 to 7.
    isa_bus_dma(bus, reinterpret_cast<IsaDma *>(isa1), reinterpret_cast<IsaDma *>(isa2));
}

static void i8257_register_types(void)
{
    // The empty entry ends the list. Declaring the interface here is what lets class init fill in
    // the DMA callbacks.
    static const InterfaceInfo interfaces[] = {
        {TYPE_ISA_DMA},
        {},
    };
    static const TypeInfo i8257_info = {
        .name = TYPE_I8257,
        .parent = TYPE_ISA_DEVICE,
        .instance_size = sizeof(I8257State),
        .class_init = i8257_class_init,
        .interfaces = interfaces,
    };
    type_register_static(&i8257_info);
}

type_init(i8257_register_types)
