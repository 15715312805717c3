// "isa-parallel", the printer port.  Quirks kept on purpose:
// - in software mode a strobe sends the data byte at once (blocking until
//   the device takes it) and the BUSY/ACK handshake then advances one step
//   per status read, so a polling driver sees busy, acknowledge, ready;
// - the interrupt is requested when the strobe is released with interrupts
//   enabled, and withdrawn by the next status read;
// - input from the host is taken and discarded;
// - when the device answers the read-status request at realize, every
//   register access is passed through to the host port instead.
#include "util/osdep.h"
#include "hw/char/parallel.h"
#include "hw/acpi/acpi-interfaces.h"
#include "hw/core/resettable.h"
#include "hw/core/zdev-properties-system.h"
#include "system/system.h"
#include "trace/trace-hw_char.h"
#include "util/bitops.h"
#include "util/error.h"
#include "util/module.h"

// Emulates a parallel port's data, status and control registers, plus EPP and ECP ports when a
// host port backs it. The ISA realize step resolves the settings, resets the ParallelState, probes
// the backend and then registers either the software or the pass-through port table, a choice not
// revisited later. The memory-mapped variant has no probe and feeds the software handlers
// directly. Both modes share the cached registers in ParallelState, and the handlers compare a new
// control value with the cached one to find edges and changes.
#define PARA_REG_DATA 0
#define PARA_REG_STS 1
#define PARA_REG_CTR 2
#define PARA_REG_EPP_ADDR 3
#define PARA_REG_EPP_DATA 4

#define PARA_STS_BUSY 0x80
#define PARA_STS_ACK 0x40
#define PARA_STS_PAPER 0x20
#define PARA_STS_ONLINE 0x10
#define PARA_STS_ERROR 0x08
#define PARA_STS_TMOUT 0x01

#define PARA_CTR_DIR 0x20
#define PARA_CTR_INTEN 0x10
#define PARA_CTR_SELECT 0x08
#define PARA_CTR_INIT 0x04
#define PARA_CTR_AUTOLF 0x02
#define PARA_CTR_STROBE 0x01

// The four control lines that must be in a set pattern for an EPP cycle. The interrupt enable bit
// and the direction bit are left out, and the ready tests add direction themselves.
#define PARA_CTR_SIGNAL (PARA_CTR_SELECT | PARA_CTR_INIT | PARA_CTR_AUTOLF | PARA_CTR_STROBE)

// Default bases, looked up by port index when iobase was not set: index 1 gives 0x278.
static const uint16_t isa_parallel_io[MAX_ISA_PARALLEL_PORTS] = {0x378, 0x278, 0x3bc};

// Realized ISA parallel ports since the program started.
static uint32_t isa_parallel_index;

// Makes the line level follow irq_pending. The software handlers call it after they may have
// changed the flag, so the flag alone does not move the line.
static void parallel_update_irq(ParallelState *s)
{
    zuvo_set_irq(s->irq, s->irq_pending != 0);
}

// ---- Software mode --------------------------------------------------------------------

static void parallel_ioport_write_sw(void *opaque, uint32_t addr, uint32_t val)
{
    ParallelState *s = static_cast<ParallelState *>(opaque);

    addr &= 7;
    trace_parallel_ioport_write("SW", addr, val);
    switch (addr) {
    case PARA_REG_DATA:
        s->dataw = (uint8_t)val;
        parallel_update_irq(s);
        break;
    case PARA_REG_CTR:
        // The top two bits are stored as ones, so a guest that writes 0x0c reads back 0xcc. Reset
        // uses the same form.
        val |= 0xc0;
        // INIT is active low: while it is clear the printer is held in reset, the status returns
        // to 0xd8 and strobe is ignored. BUSY is inverted too, so a set bit means ready.
        if ((val & PARA_CTR_INIT) == 0) {
            s->status = PARA_STS_BUSY | PARA_STS_ACK | PARA_STS_ONLINE | PARA_STS_ERROR;
        } else if (val & PARA_CTR_SELECT) {
            if (val & PARA_CTR_STROBE) {
                s->status &= ~PARA_STS_BUSY;
                // Only a clear-to-set change of strobe sends the byte; writing the control
                // register again with strobe still set does not send it twice.
                if ((s->control & PARA_CTR_STROBE) == 0) {
                    zuvo_chr_fe_write_all(&s->chr, &s->dataw, 1);
                }
            } else if (s->control & PARA_CTR_INTEN) {
                s->irq_pending = 1;
            }
        }
        parallel_update_irq(s);
        // Stored last, because the edge and enable tests above need the previous value.
        s->control = (uint8_t)val;
        break;
    default:
        break;
    }
}

static uint32_t parallel_ioport_read_sw(void *opaque, uint32_t addr)
{
    ParallelState *s = static_cast<ParallelState *>(opaque);
    uint32_t ret = 0xff;

    addr &= 7;
    switch (addr) {
    case PARA_REG_DATA:
        // With the direction bit set the guest reads the input latch, which the software handlers
        // do not fill; after reset it holds 0xff.
        ret = (s->control & PARA_CTR_DIR) ? s->datar : s->dataw;
        break;
    case PARA_REG_STS:
        // The value is taken before the handshake moves, so a read reports the state left by the
        // one before. After a reset and one strobed byte, three reads return 0x59, 0x19 and 0xd9.
        // Nothing advances while strobe is still held.
        ret = s->status;
        s->irq_pending = 0;
        if ((s->status & PARA_STS_BUSY) == 0 && (s->control & PARA_CTR_STROBE) == 0) {
            // One handshake step per read: acknowledge, then ready.
            if (s->status & PARA_STS_ACK) {
                s->status &= ~PARA_STS_ACK;
            } else {
                s->status |= PARA_STS_ACK | PARA_STS_BUSY;
            }
        }
        parallel_update_irq(s);
        break;
    case PARA_REG_CTR:
        ret = s->control;
        break;
    default:
        break;
    }
    trace_parallel_ioport_read("SW", addr, ret);
    return ret;
}

// ---- Pass-through mode ----------------------------------------------------------------

// Moves COUNT bytes through an EPP request; a failure sets the timeout bit.
static bool parallel_epp(ParallelState *s, int request, void *buf, int count)
{
    ParallelIOArg ioarg = {.buffer = buf, .count = count};
    // The timeout flag is sticky: a later successful transfer does not clear it. It shows up as
    // bit 0 of the status register until the guest writes a one there or the port is reset.
    if (zuvo_chr_fe_ioctl(&s->chr, request, &ioarg) < 0) {
        s->epp_timeout = 1;
        return false;
    }
    return true;
}

// An EPP read needs direction set to input, INIT high and the other three lines clear, that is
// control & 0x2f == 0x24. A stored 0xe4 passes, since the top bits and interrupt enable are not
// looked at.
static bool parallel_epp_read_ready(ParallelState *s)
{
    return (s->control & (PARA_CTR_DIR | PARA_CTR_SIGNAL)) == (PARA_CTR_DIR | PARA_CTR_INIT);
}

// Same test for output: control & 0x2f must be 0x04. The reset value 0xcc has SELECT set and
// fails, so the guest must program the control register before EPP writes go through.
static bool parallel_epp_write_ready(ParallelState *s)
{
    return (s->control & (PARA_CTR_DIR | PARA_CTR_SIGNAL)) == PARA_CTR_INIT;
}

static void parallel_ioport_write_hw(void *opaque, uint32_t addr, uint32_t val)
{
    ParallelState *s = static_cast<ParallelState *>(opaque);
    uint8_t byte = (uint8_t)val;
    int parm = (int)val;

    addr &= 7;
    trace_parallel_ioport_write("HW", addr, val);
    s->last_read_offset = UINT32_MAX;
    switch (addr) {
    case PARA_REG_DATA:
        // dataw serves as a cache of the last byte sent, so repeating a value issues no host
        // request.
        if (s->dataw == byte) {
            return;
        }
        parm = byte;
        zuvo_chr_fe_ioctl(&s->chr, CHR_REQ_PP_WRITE_DATA, &parm);
        s->dataw = byte;
        break;
    case PARA_REG_STS:
        // Write one to clear, for the EPP timeout only; other status bits in the value are
        // ignored.
        if (val & PARA_STS_TMOUT) {
            s->epp_timeout = 0;
        }
        break;
    case PARA_REG_CTR:
        val |= 0xc0;
        // Compared after the top bits are forced on, so that 0x0c and 0xcc count as the same
        // setting.
        if (s->control == (uint8_t)val) {
            return;
        }
        parm = (int)(val & 0xff);
        // A change of direction goes out as its own request ahead of the control lines, and the
        // bit is removed from the control value. Going from 0xcc to a written 0x2c sends direction
        // 1, then control 0xcc, while the cache keeps 0xec.
        if ((val & PARA_CTR_DIR) != (s->control & PARA_CTR_DIR)) {
            int dir = (val & PARA_CTR_DIR) ? 1 : 0;
            zuvo_chr_fe_ioctl(&s->chr, CHR_REQ_PP_DATA_DIR, &dir);
            parm &= ~PARA_CTR_DIR;
        }
        zuvo_chr_fe_ioctl(&s->chr, CHR_REQ_PP_WRITE_CONTROL, &parm);
        s->control = (uint8_t)val;
        break;
    case PARA_REG_EPP_ADDR:
        // Outside EPP write mode the byte is dropped without a host request and without setting
        // the timeout flag.
        if (parallel_epp_write_ready(s)) {
            parallel_epp(s, CHR_REQ_PP_EPP_WRITE_ADDR, &byte, 1);
        }
        break;
    case PARA_REG_EPP_DATA:
        if (parallel_epp_write_ready(s)) {
            parallel_epp(s, CHR_REQ_PP_EPP_WRITE, &byte, 1);
        }
        break;
    default:
        break;
    }
}

static uint32_t parallel_ioport_read_hw(void *opaque, uint32_t addr)
{
    ParallelState *s = static_cast<ParallelState *>(opaque);
    uint8_t ret = 0xff;

    addr &= 7;
    switch (addr) {
    case PARA_REG_DATA:
        zuvo_chr_fe_ioctl(&s->chr, CHR_REQ_PP_READ_DATA, &ret);
        s->datar = ret;
        break;
    case PARA_REG_STS:
        zuvo_chr_fe_ioctl(&s->chr, CHR_REQ_PP_READ_STATUS, &ret);
        // Bit 0 comes from the emulated flag, not from the host: a host status of 0xd9 with no
        // timeout recorded reads as 0xd8.
        ret = (ret & ~PARA_STS_TMOUT) | (s->epp_timeout ? PARA_STS_TMOUT : 0);
        s->status = ret;
        break;
    case PARA_REG_CTR:
        // Control is answered from the cache. Reset and guest writes both leave it non-zero
        // because of the forced top bits, so the host is asked only when the cache holds zero.
        if (s->control) {
            ret = s->control;
            break;
        }
        zuvo_chr_fe_ioctl(&s->chr, CHR_REQ_PP_READ_CONTROL, &ret);
        s->control = ret;
        break;
    case PARA_REG_EPP_ADDR:
    case PARA_REG_EPP_DATA:
        if (parallel_epp_read_ready(s)) {
            int request =
                addr == PARA_REG_EPP_ADDR ? CHR_REQ_PP_EPP_READ_ADDR : CHR_REQ_PP_EPP_READ;
            // A failed transfer reads as 0xff whatever the request left in the buffer.
            if (!parallel_epp(s, request, &ret, 1)) {
                ret = 0xff;
            }
        }
        break;
    default:
        break;
    }
    trace_parallel_ioport_read("HW", addr, ret);
    s->last_read_offset = addr;
    return ret;
}

// Reads 2 or 4 bytes of EPP data in one request. The wrong mode and a failed transfer both return
// all ones for the width, and only the failure also sets the timeout flag.
static uint32_t parallel_eppdata_read(ParallelState *s, int width)
{
    uint32_t all_ones = width == 2 ? 0xffff : 0xffffffff;
    if (!parallel_epp_read_ready(s)) {
        return all_ones;
    }
    uint8_t buf[4] = {};
    if (!parallel_epp(s, CHR_REQ_PP_EPP_READ, buf, width)) {
        return all_ones;
    }
    uint32_t v = 0;
    // The first byte received becomes the lowest: 0x34 then 0x12 gives 0x1234. The write path
    // splits values in the same order.
    for (int i = width - 1; i >= 0; i--) {
        v = v << 8 | buf[i];
    }
    trace_parallel_ioport_read("EPP", PARA_REG_EPP_DATA, v);
    return v;
}

static void parallel_eppdata_write(ParallelState *s, uint32_t val, int width)
{
    if (!parallel_epp_write_ready(s)) {
        return;
    }
    // Holds at most 4 bytes, so width must not exceed 4. Only the first width bytes are filled and
    // handed on.
    uint8_t buf[4];
    for (int i = 0; i < width; i++) {
        buf[i] = (uint8_t)(val >> (8 * i));
    }
    trace_parallel_ioport_write("EPP", PARA_REG_EPP_DATA, val);
    parallel_epp(s, CHR_REQ_PP_EPP_WRITE, buf, width);
}

// The port callbacks receive no access size, so the 2-byte and 4-byte table entries need separate
// functions that fix the width.
static uint32_t parallel_ioport_eppdata_read_hw2(void *opaque, uint32_t)
{
    return parallel_eppdata_read(static_cast<ParallelState *>(opaque), 2);
}

static void parallel_ioport_eppdata_write_hw2(void *opaque, uint32_t, uint32_t val)
{
    parallel_eppdata_write(static_cast<ParallelState *>(opaque), val, 2);
}

static uint32_t parallel_ioport_eppdata_read_hw4(void *opaque, uint32_t)
{
    return parallel_eppdata_read(static_cast<ParallelState *>(opaque), 4);
}

static void parallel_ioport_eppdata_write_hw4(void *opaque, uint32_t, uint32_t val)
{
    parallel_eppdata_write(static_cast<ParallelState *>(opaque), val, 4);
}

// ECP registers are a stub: writes are only traced and reads return 0xff.
static void parallel_ioport_ecp_write(void *, uint32_t addr, uint32_t val)
{
    trace_parallel_ioport_write("ECP", addr & 7, val);
}

static uint32_t parallel_ioport_ecp_read(void *, uint32_t addr)
{
    trace_parallel_ioport_read("ECP", addr & 7, 0xff);
    return 0xff;
}

// ---- Life -------------------------------------------------------------------------

void parallel_reset(void *opaque)
{
    ParallelState *s = static_cast<ParallelState *>(opaque);

    s->datar = ~0;
    s->dataw = ~0;
    // Comes to 0xd9: ready, online, no error, with the timeout bit also set.
    s->status = PARA_STS_BUSY | PARA_STS_ACK | PARA_STS_ONLINE | PARA_STS_ERROR | PARA_STS_TMOUT;
    s->control = PARA_CTR_SELECT | PARA_CTR_INIT | 0xc0;
    s->irq_pending = 0;
    s->hw_driver = 0;
    s->epp_timeout = 0;
    s->last_read_offset = UINT32_MAX;
}

static int parallel_can_receive(void *)
{
    return 1;
}

// Byte accesses cover the eight base registers, while wider ones are accepted only at offset 4,
// the EPP data register. The ECP block sits 0x400 above the base.
static const MemoryRegionPortio isa_parallel_portio_hw_list[] = {
    {.offset = 0,
     .len = 8,
     .size = 1,
     .read = parallel_ioport_read_hw,
     .write = parallel_ioport_write_hw},
    {.offset = 4,
     .len = 1,
     .size = 2,
     .read = parallel_ioport_eppdata_read_hw2,
     .write = parallel_ioport_eppdata_write_hw2},
    {.offset = 4,
     .len = 1,
     .size = 4,
     .read = parallel_ioport_eppdata_read_hw4,
     .write = parallel_ioport_eppdata_write_hw4},
    {.offset = 0x400,
     .len = 8,
     .size = 1,
     .read = parallel_ioport_ecp_read,
     .write = parallel_ioport_ecp_write},
    PORTIO_END_OF_LIST(),
};

static const MemoryRegionPortio isa_parallel_portio_sw_list[] = {
    {.offset = 0,
     .len = 8,
     .size = 1,
     .read = parallel_ioport_read_sw,
     .write = parallel_ioport_write_sw},
    PORTIO_END_OF_LIST(),
};

static void parallel_isa_realizefn(DeviceState *dev, Error **errp)
{
    ISADevice *isadev = ISA_DEVICE(dev);
    ISAParallelState *isa = ISA_PARALLEL(dev);
    ParallelState *s = &isa->state;

    if (!zuvo_chr_fe_backend_connected(&s->chr)) {
        error_setg(errp, "Can't create parallel device, empty char device");
        return;
    }
    // The counter holds how many ports were realized, not which slots are taken: after one port
    // with an explicit index of 2, the next default is 1.
    if (isa->index == UINT32_MAX) {
        isa->index = isa_parallel_index;
    }
    if (isa->index >= MAX_ISA_PARALLEL_PORTS) {
        error_setg(errp, "Max. supported number of parallel ports is %d.", MAX_ISA_PARALLEL_PORTS);
        return;
    }
    if (isa->iobase == UINT32_MAX) {
        isa->iobase = isa_parallel_io[isa->index];
    }
    // The bus has lines 0-15 only and would take anything else as fatal.
    if (isa->isairq >= ISA_NUM_IRQS) {
        error_setg(errp, "Maximum value for \"irq\" is: %u", ISA_NUM_IRQS - 1);
        return;
    }
    // The highest base allowed is 0xfbf8, whose last ECP port at +0x407 is 0xffff. The bound also
    // applies to ports that end up in software mode, since the probe comes later.
    if (isa->iobase > 0x10000 - 0x408) {
        error_setg(errp, "iobase 0x%" PRIx32 " leaves no room for the ports", isa->iobase);
        return;
    }
    // Counted only after the checks have passed, so a refused device does not use up an index.
    isa_parallel_index++;

    s->irq = isa_get_irq(isadev, isa->isairq);
    parallel_reset(s);
    zuvo_register_reset(parallel_reset, s);
    zuvo_chr_fe_set_handlers(&s->chr, parallel_can_receive, nullptr, nullptr, nullptr, s, nullptr,
                             true);

    uint8_t dummy = 0;
    // A zero result means a real port answered; its status then replaces the reset value.
    if (zuvo_chr_fe_ioctl(&s->chr, CHR_REQ_PP_READ_STATUS, &dummy) == 0) {
        s->hw_driver = 1;
        s->status = dummy;
    }
    isa_register_portio_list(
        isadev, &isa->portio_list, (uint16_t)isa->iobase,
        s->hw_driver ? isa_parallel_portio_hw_list : isa_parallel_portio_sw_list, s, "parallel");
}

// Needs a realized device, because index and iobase may hold the unset marker until then. The
// resource covers the eight base ports only, not the ECP block. Numbering starts at one, so index
// 0 becomes LPT1.
static void parallel_isa_build_aml(AcpiDevAmlIf *adev, Aml *scope)
{
    ISAParallelState *isa = ISA_PARALLEL(adev);

    Aml *crs = aml_resource_template();
    aml_append(crs, aml_io(AML_DECODE16, (uint16_t)isa->iobase, (uint16_t)isa->iobase, 0x08, 0x08));
    aml_append(crs, aml_irq_no_flags((uint8_t)isa->isairq));

    Aml *dev = aml_device("LPT%d", isa->index + 1);
    aml_append(dev, aml_name_decl("_HID", aml_eisaid("PNP0400")));
    aml_append(dev, aml_name_decl("_UID", aml_int(isa->index + 1)));
    aml_append(dev, aml_name_decl("_STA", aml_int(0xf)));
    aml_append(dev, aml_name_decl("_CRS", crs));
    aml_append(scope, dev);
}

void parallel_hds_isa_init(ISABus *bus, int n)
{
    assert(n <= MAX_PARALLEL_PORTS);
    // An empty slot is skipped but keeps its number, as the index is passed explicitly: with only
    // slot 1 filled, that port still gets 0x278. A failed realize ends the program through
    // error_fatal.
    for (int i = 0; i < n; i++) {
        if (!parallel_hds[i]) {
            continue;
        }
        ISADevice *dev = isa_new(TYPE_ISA_PARALLEL);
        zdev_prop_set_uint32(DEVICE(dev), "index", (uint32_t)i);
        zdev_prop_set_chr(DEVICE(dev), "chardev", parallel_hds[i]);
        isa_realize_and_unref(dev, bus, &error_fatal);
    }
}

// Moves a realized port. The three places holding the base must change together, since the ACPI
// description reads iobase while the mapping follows the port list. Realize's upper bound is not
// tested here, so keeping to it is up to the caller.
void isa_parallel_set_iobase(ISADevice *parallel, uint32_t iobase)
{
    ISAParallelState *s = ISA_PARALLEL(parallel);
    parallel->ioport_id = (int)iobase;
    s->iobase = iobase;
    portio_list_set_address(&s->portio_list, s->iobase);
}

// Changes only whether the ports respond; the register state is kept.
void isa_parallel_set_enabled(ISADevice *parallel, bool enabled)
{
    portio_list_set_enabled(&ISA_PARALLEL(parallel)->portio_list, enabled);
}

// ---- Without a bus ------------------------------------------------------------------

static uint64_t parallel_mm_readfn(void *opaque, hwaddr addr, unsigned size)
{
    ParallelState *s = static_cast<ParallelState *>(opaque);
    // The size test avoids a shift by 64, which is undefined. For a 2-byte access the mask is
    // 0xffff.
    uint64_t mask = size >= 8 ? UINT64_MAX : (1ull << (size * 8)) - 1;
    // it_shift sets the register spacing: with a shift of 2, address 8 is register 2, control.
    return parallel_ioport_read_sw(s, (uint32_t)(addr >> s->it_shift)) & mask;
}

static void parallel_mm_writefn(void *opaque, hwaddr addr, uint64_t value, unsigned size)
{
    ParallelState *s = static_cast<ParallelState *>(opaque);
    uint64_t mask = size >= 8 ? UINT64_MAX : (1ull << (size * 8)) - 1;
    parallel_ioport_write_sw(s, (uint32_t)(addr >> s->it_shift), (uint32_t)(value & mask));
}

static const MemoryRegionOps parallel_mm_ops = {
    .read = parallel_mm_readfn,
    .write = parallel_mm_writefn,
    .endianness = DEVICE_NATIVE_ENDIAN,
    .valid = {.min_access_size = 1, .max_access_size = 4},
};

bool parallel_mm_init(MemoryRegion *address_space, hwaddr base, int it_shift, zuvo_irq irq,
                      Chardev *chr)
{
    // Must stay allocated after this function returns, since the reset handler and the mapped
    // region keep pointers to it.
    ParallelState *s = g_new0(ParallelState, 1);
    s->irq = irq;
    if (!zuvo_chr_fe_init(&s->chr, chr, &error_abort)) {
        return false;
    }
    s->it_shift = it_shift;
    parallel_reset(s);
    zuvo_register_reset(parallel_reset, s);
    // Eight registers at the chosen spacing: a shift of 2 makes the region 32 bytes long.
    memory_region_init_io(&s->iomem, nullptr, &parallel_mm_ops, s, "parallel", 8 << it_shift);
    memory_region_add_subregion(address_space, base, &s->iomem);
    return true;
}

// ---- Type -----------------------------------------------------------------------------

static const VMStateField vmstate_parallel_isa_fields[] = {
    {.name = "state.dataw",
     .offset = offsetof(ISAParallelState, state.dataw),
     .size = 1,
     .info = &vmstate_info_uint8,
     .flags = VMS_SINGLE},
    {.name = "state.datar",
     .offset = offsetof(ISAParallelState, state.datar),
     .size = 1,
     .info = &vmstate_info_uint8,
     .flags = VMS_SINGLE},
    {.name = "state.status",
     .offset = offsetof(ISAParallelState, state.status),
     .size = 1,
     .info = &vmstate_info_uint8,
     .flags = VMS_SINGLE},
    {.name = "state.control",
     .offset = offsetof(ISAParallelState, state.control),
     .size = 1,
     .info = &vmstate_info_uint8,
     .flags = VMS_SINGLE},
    {.name = "state.irq_pending",
     .offset = offsetof(ISAParallelState, state.irq_pending),
     .size = 4,
     .info = &vmstate_info_int32,
     .flags = VMS_SINGLE},
    {.name = "state.epp_timeout",
     .offset = offsetof(ISAParallelState, state.epp_timeout),
     .size = 4,
     .info = &vmstate_info_int32,
     .flags = VMS_SINGLE},
    VMSTATE_END_OF_LIST(),
};

// Saves the guest-visible registers, the pending interrupt and the EPP timeout. hw_driver is left
// out because realize finds it by probing. Offsets are relative to ISAParallelState, so this does
// not fit the memory-mapped variant's bare ParallelState.
static const VMStateDescription vmstate_parallel_isa = {
    .name = "parallel_isa",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = vmstate_parallel_isa_fields,
};

// UINT32_MAX marks index and iobase as unset, and realize replaces it with the next index and the
// table address.
static const Property parallel_isa_properties[] = {
    DEFINE_PROP_UINT32("index", ISAParallelState, index, UINT32_MAX),
    DEFINE_PROP_UINT32("iobase", ISAParallelState, iobase, UINT32_MAX),
    DEFINE_PROP_UINT32("irq", ISAParallelState, isairq, 7),
    DEFINE_PROP_CHR("chardev", ISAParallelState, state.chr),
};

static void parallel_isa_class_initfn(ObjectClass *klass, const void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    AcpiDevAmlIfClass *adevc = ACPI_DEV_AML_IF_CLASS(klass);

    dc->realize = parallel_isa_realizefn;
    dc->vmsd = &vmstate_parallel_isa;
    adevc->build_dev_aml = parallel_isa_build_aml;
    device_class_set_props(dc, parallel_isa_properties);
    set_bit(DEVICE_CATEGORY_INPUT, dc->categories);
}

static void parallel_register_types(void)
{
    // Declaring the ACPI interface here is what allows class init to cast the class and fill in
    // build_dev_aml. The empty entry ends the list.
    static const InterfaceInfo interfaces[] = {
        {TYPE_ACPI_DEV_AML_IF},
        {},
    };
    static const TypeInfo parallel_isa_info = {
        .name = TYPE_ISA_PARALLEL,
        .parent = TYPE_ISA_DEVICE,
        .instance_size = sizeof(ISAParallelState),
        .class_init = parallel_isa_class_initfn,
        .interfaces = interfaces,
    };
    type_register_static(&parallel_isa_info);
}

type_init(parallel_register_types)
