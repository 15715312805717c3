// The "ramfb" device: a RAM framebuffer on its own, with no registers; a
// console for head 0 shows whatever the guest's "etc/ramfb" record names.
#include "util/osdep.h"
#include "hw/core/sysbus.h"
#include "hw/core/zdev-properties.h"
#include "hw/display/ramfb.h"
#include "migration/vmstate.h"
#include "util/bitops.h"
#include "util/error.h"
#include "util/module.h"

struct RAMFBStandaloneState {
    SysBusDevice parent_obj = {};
    ZuvoConsole *con = nullptr;
    RAMFBState *state = nullptr;
    bool migrate = true;
    bool use_legacy_x86_rom = false;
};

DECLARE_INSTANCE_CHECKER(RAMFBStandaloneState, RAMFB, TYPE_RAMFB_DEVICE)

static bool display_update_wrapper(void *dev)
{
    RAMFBStandaloneState *ramfb = RAMFB(dev);
    ramfb_display_update(ramfb->con, ramfb->state);
    return true;
}

static const GraphicHwOps wrapper_ops = {
    .gfx_update = display_update_wrapper,
};

static void ramfb_realizefn(DeviceState *dev, Error **errp)
{
    RAMFBStandaloneState *ramfb = RAMFB(dev);
    ramfb->con = zuvo_graphic_console_create(dev, 0, &wrapper_ops, dev);
    ramfb->state = ramfb_setup(ramfb->use_legacy_x86_rom, errp);
}

static bool migrate_needed(void *opaque)
{
    return static_cast<RAMFBStandaloneState *>(opaque)->migrate;
}

static const VMStateField ramfb_dev_vmstate_fields[] = {
    VMSTATE_STRUCT_POINTER(state, RAMFBStandaloneState, 1, ramfb_vmstate, RAMFBState),
    VMSTATE_END_OF_LIST(),
};

static const VMStateDescription ramfb_dev_vmstate = {
    .name = "ramfb-dev",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = migrate_needed,
    .fields = ramfb_dev_vmstate_fields,
};

static const Property ramfb_properties[] = {
    DEFINE_PROP_BOOL("x-migrate", RAMFBStandaloneState, migrate, true),
    DEFINE_PROP_BOOL("use-legacy-x86-rom", RAMFBStandaloneState, use_legacy_x86_rom, false),
};

static void ramfb_class_initfn(ObjectClass *klass, const void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    set_bit(DEVICE_CATEGORY_DISPLAY, dc->categories);
    dc->vmsd = &ramfb_dev_vmstate;
    dc->realize = ramfb_realizefn;
    dc->desc = "ram framebuffer standalone device";
    device_class_set_props(dc, ramfb_properties);
}

static void ramfb_register_types(void)
{
    static const TypeInfo ramfb_info = {
        .name = TYPE_RAMFB_DEVICE,
        .parent = TYPE_DYNAMIC_SYS_BUS_DEVICE,
        .instance_size = sizeof(RAMFBStandaloneState),
        .class_init = ramfb_class_initfn,
    };
    type_register_static(&ramfb_info);
}

type_init(ramfb_register_types)
