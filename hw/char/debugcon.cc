// "isa-debugcon": the firmware's debug log port.  Every byte the guest writes
// goes to the character device, blocking until it is taken, so nothing is
// lost however slow the host device is; reads return a fixed value by which
// firmware detects the port.
#include "util/osdep.h"
#include "hw/char/debugcon.h"
#include "chardev/char-fe.h"
#include "hw/core/zdev-properties-system.h"
#include "hw/isa/isa.h"
#include "util/bitops.h"
#include "util/error.h"
#include "util/module.h"

// Gives the guest a single I/O port whose writes go out through a character backend. Realize
// checks the backend and the port number, then maps a one-byte region with the embedded
// DebugconState as its opaque pointer. Both port callbacks work on that state alone: a write uses
// its chr, a read returns its readback property. No interrupt or reset handling is involved.
struct DebugconState {
    MemoryRegion io = {};
    CharFrontend chr = {};
    uint32_t readback = 0;
};
typedef struct DebugconState DebugconState;

struct ISADebugconState {
    ISADevice parent_obj = {};
    uint32_t iobase = 0;
    DebugconState state = {};
};
typedef struct ISADebugconState ISADebugconState;

DECLARE_INSTANCE_CHECKER(ISADebugconState, ISA_DEBUGCON_DEVICE, TYPE_ISA_DEBUGCON_DEVICE)

static void debugcon_ioport_write(void *opaque, hwaddr, uint64_t val, unsigned)
{
    DebugconState *s = static_cast<DebugconState *>(opaque);
    uint8_t ch = (uint8_t)val;
    zuvo_chr_fe_write_all(&s->chr, &ch, 1);
}

static uint64_t debugcon_ioport_read(void *opaque, hwaddr, unsigned)
{
    return static_cast<DebugconState *>(opaque)->readback;
}

// One-byte limits on both the valid and the impl side, with a region one byte long, let the
// callbacks ignore offset and size; the cast to uint8_t in the write then drops nothing.
static const MemoryRegionOps debugcon_ops = {
    .read = debugcon_ioport_read,
    .write = debugcon_ioport_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {.min_access_size = 1, .max_access_size = 1},
    .impl = {.min_access_size = 1, .max_access_size = 1},
};

static void debugcon_isa_realizefn(DeviceState *dev, Error **errp)
{
    ISADevice *d = ISA_DEVICE(dev);
    ISADebugconState *isa = ISA_DEBUGCON_DEVICE(dev);
    DebugconState *s = &isa->state;

    if (!zuvo_chr_fe_backend_connected(&s->chr)) {
        error_setg(errp, "Can't create debugcon device, empty char device");
        return;
    }
    // The property is 32 bits wide but port numbers have 16. As the region is one byte long,
    // 0xffff still fits and 0x10000 is refused, before anything is mapped.
    if (isa->iobase > 0xffff) {
        error_setg(errp, "iobase 0x%" PRIx32 " is outside the port space", isa->iobase);
        return;
    }
    // Input from the host is not wanted: no handlers.
    memory_region_init_io(&s->io, OBJECT(dev), &debugcon_ops, s, TYPE_ISA_DEBUGCON_DEVICE, 1);
    memory_region_add_subregion(isa_address_space_io(d), isa->iobase, &s->io);
}

// The port and the detection value share a default but are independent, so moving iobase leaves
// readback at 0xe9.
static const Property debugcon_isa_properties[] = {
    DEFINE_PROP_UINT32("iobase", ISADebugconState, iobase, 0xe9),
    DEFINE_PROP_CHR("chardev", ISADebugconState, state.chr),
    DEFINE_PROP_UINT32("readback", ISADebugconState, state.readback, 0xe9),
};

static void debugcon_isa_class_init(ObjectClass *klass, const void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    dc->realize = debugcon_isa_realizefn;
    device_class_set_props(dc, debugcon_isa_properties);
    set_bit(DEVICE_CATEGORY_MISC, dc->categories);
}

static void debugcon_register_types(void)
{
    static const TypeInfo debugcon_isa_info = {
        .name = TYPE_ISA_DEBUGCON_DEVICE,
        .parent = TYPE_ISA_DEVICE,
        .instance_size = sizeof(ISADebugconState),
        .class_init = debugcon_isa_class_init,
    };
    type_register_static(&debugcon_isa_info);
}

type_init(debugcon_register_types)
