// "isa-debug-exit": guest test programs end the emulator through it.  A
// write of v asks for a shutdown whose process exit status is (v << 1) | 1,
// computed in 32 bits, so a guest can never make the program exit with 0
// (the status of a normal shutdown) by this path.
#include "util/osdep.h"
#include "hw/misc/debugexit.h"
#include "hw/core/zdev-properties.h"
#include "hw/isa/isa.h"
#include "system/runstate.h"
#include "util/bitops.h"
#include "util/error.h"
#include "util/module.h"

// Maps a configurable block of I/O ports whose writes stop the machine. Realize checks iobase and
// iosize, set through the properties, and maps the region; after that a write, at whatever offset,
// goes to debug_exit_write, which turns the value into an exit code and requests the shutdown.
// Reads give 0 and change nothing.
struct ISADebugExitState {
    ISADevice parent_obj = {};
    uint32_t iobase = 0;
    uint32_t iosize = 0;
    MemoryRegion io = {};
};
typedef struct ISADebugExitState ISADebugExitState;

DECLARE_INSTANCE_CHECKER(ISADebugExitState, ISA_DEBUG_EXIT_DEVICE, TYPE_ISA_DEBUG_EXIT_DEVICE)

static uint64_t debug_exit_read(void *, hwaddr, unsigned)
{
    return 0;
}

static void debug_exit_write(void *, hwaddr, uint64_t val, unsigned)
{
    // Writing 0x10 gives 0x21, so status 33. The top bit is shifted out: 0x80000000 gives 1. The
    // low bit stays set even where the host keeps only the low 8 bits of a status, as 0x80 gives
    // 0x101 and then 1.
    uint32_t code = ((uint32_t)val << 1) | 1;
    zuvo_system_shutdown_request_with_code(SHUTDOWN_CAUSE_GUEST_SHUTDOWN, (int)code);
}

static const MemoryRegionOps debug_exit_ops = {
    .read = debug_exit_read,
    .write = debug_exit_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {.min_access_size = 1, .max_access_size = 4},
};

static void debug_exit_realizefn(DeviceState *d, Error **errp)
{
    ISADevice *dev = ISA_DEVICE(d);
    ISADebugExitState *isa = ISA_DEBUG_EXIT_DEVICE(d);

    // Testing iobase first keeps the subtraction from wrapping. With iobase 0xffff a size of 1
    // fits and 2 does not.
    if (isa->iosize == 0 || isa->iobase > 0xffff || isa->iosize > 0x10000 - isa->iobase) {
        error_setg(errp, "ports 0x%" PRIx32 " to 0x%" PRIx32 " are not in the port space",
                   isa->iobase, isa->iobase + isa->iosize - 1);
        return;
    }

    memory_region_init_io(&isa->io, OBJECT(dev), &debug_exit_ops, isa, TYPE_ISA_DEBUG_EXIT_DEVICE,
                          isa->iosize);
    memory_region_add_subregion(isa_address_space_io(dev), isa->iobase, &isa->io);
}

// The defaults take ports 0x501 and 0x502.
static const Property debug_exit_properties[] = {
    DEFINE_PROP_UINT32("iobase", ISADebugExitState, iobase, 0x501),
    DEFINE_PROP_UINT32("iosize", ISADebugExitState, iosize, 0x02),
};

static void debug_exit_class_initfn(ObjectClass *klass, const void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    dc->realize = debug_exit_realizefn;
    device_class_set_props(dc, debug_exit_properties);
    set_bit(DEVICE_CATEGORY_MISC, dc->categories);
}

static void debug_exit_register_types(void)
{
    static const TypeInfo debug_exit_info = {
        .name = TYPE_ISA_DEBUG_EXIT_DEVICE,
        .parent = TYPE_ISA_DEVICE,
        .instance_size = sizeof(ISADebugExitState),
        .class_init = debug_exit_class_initfn,
    };
    type_register_static(&debug_exit_info);
}

type_init(debug_exit_register_types)
