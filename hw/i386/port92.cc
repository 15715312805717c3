// "port92": the system control port A.  Bit 1 drives the A20 gate; a write
// that sets bit 0 while it was clear resets the machine (the "fast reset").
// A reset clears bit 0 and leaves bit 1 and the A20 line as they were.
#include "util/osdep.h"
#include "hw/i386/pc.h"
#include "hw/core/gpio.h"
#include "hw/isa/isa.h"
#include "migration/vmstate.h"
#include "system/runstate.h"
#include "util/module.h"
#include "trace/trace-hw_i386.h"

struct Port92State {
    ISADevice parent_obj = {};
    MemoryRegion io = {};
    uint8_t outport = 0;
    zuvo_irq a20_out = nullptr;
};
typedef struct Port92State Port92State;
static_assert(std::is_standard_layout_v<Port92State>);

DECLARE_INSTANCE_CHECKER(Port92State, PORT92, TYPE_PORT92)

static void port92_write(void *opaque, hwaddr, uint64_t val, unsigned)
{
    Port92State *s = static_cast<Port92State *>(opaque);
    uint8_t oldval = s->outport;
    trace_port92_write((uint8_t)val);
    s->outport = (uint8_t)val;
    zuvo_set_irq(s->a20_out, (val >> 1) & 1);
    if ((val & 1) && !(oldval & 1)) {
        zuvo_system_reset_request(SHUTDOWN_CAUSE_GUEST_RESET);
    }
}

static uint64_t port92_read(void *opaque, hwaddr, unsigned)
{
    Port92State *s = static_cast<Port92State *>(opaque);
    trace_port92_read(s->outport);
    return s->outport;
}

static const MemoryRegionOps port92_ops = {
    .read = port92_read,
    .write = port92_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .impl = {.min_access_size = 1, .max_access_size = 1},
};

static const VMStateField vmstate_port92_fields[] = {
    VMSTATE_UINT8(outport, Port92State),
    VMSTATE_END_OF_LIST(),
};

static const VMStateDescription vmstate_port92_isa = {
    .name = "port92",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = vmstate_port92_fields,
};

static void port92_reset(DeviceState *d)
{
    PORT92(d)->outport &= ~1;
}

static void port92_initfn(Object *obj)
{
    Port92State *s = PORT92(obj);
    memory_region_init_io(&s->io, obj, &port92_ops, s, "port92", 1);
    s->outport = 0;
    zdev_init_gpio_out_named(DEVICE(obj), &s->a20_out, "a20", 1);
}

static void port92_realizefn(DeviceState *dev, Error **)
{
    isa_register_ioport(ISA_DEVICE(dev), &PORT92(dev)->io, 0x92);
}

static void port92_class_initfn(ObjectClass *klass, const void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    dc->realize = port92_realizefn;
    device_class_set_legacy_reset(dc, port92_reset);
    dc->vmsd = &vmstate_port92_isa;
    // The board wires its A20 line; a second one would fight it.
    dc->user_creatable = false;
}

static void port92_register_types(void)
{
    static const TypeInfo port92_info = {
        .name = TYPE_PORT92,
        .parent = TYPE_ISA_DEVICE,
        .instance_size = sizeof(Port92State),
        .instance_init = port92_initfn,
        .class_init = port92_class_initfn,
    };
    type_register_static(&port92_info);
}

type_init(port92_register_types)
