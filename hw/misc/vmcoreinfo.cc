// "vmcoreinfo": the guest kernel writes the 16-byte fw_cfg file
// "etc/vmcoreinfo" by DMA to say where its crash-dump description note is;
// a guest memory dump then carries that note.  The file's values come from
// the guest: the dump checks them before it reads anything.
#include "util/osdep.h"
#include "hw/misc/vmcoreinfo.h"
#include "hw/core/resettable.h"
#include "hw/nvram/fw_cfg.h"
#include "migration/vmstate.h"
#include "util/bitops.h"
#include "util/error.h"
#include "util/module.h"
#include "zom/object.h"

VMCoreInfoState *vmcoreinfo_find(void)
{
    Object *obj = object_resolve_path_type("", TYPE_VMCOREINFO, nullptr);
    return obj ? VMCOREINFO(obj) : nullptr;
}

static void fw_cfg_vmci_write(void *opaque, off_t offset, size_t len)
{
    VMCoreInfoState *s = VMCOREINFO(opaque);
    // Only a whole, formatted record counts; a partial write withdraws it.
    s->has_vmcoreinfo = offset == 0 && len == sizeof(s->vmcoreinfo) &&
                        s->vmcoreinfo.guest_format != FW_CFG_VMCOREINFO_FORMAT_NONE;
}

static void vmcoreinfo_reset_hold(Object *obj, ResetType)
{
    VMCoreInfoState *s = VMCOREINFO(obj);
    s->has_vmcoreinfo = false;
    s->vmcoreinfo = {};
    s->vmcoreinfo.host_format = FW_CFG_VMCOREINFO_FORMAT_ELF;  // little-endian host
}

static void vmcoreinfo_realize(DeviceState *dev, Error **errp)
{
    VMCoreInfoState *s = VMCOREINFO(dev);
    FWCfgState *fw_cfg = fw_cfg_find();
    bool ambiguous = false;
    // The lookup fails both when none exists and when two do.
    if (!object_resolve_path_type("", TYPE_VMCOREINFO, &ambiguous) || ambiguous) {
        error_setg(errp, "at most one %s device is permitted", TYPE_VMCOREINFO);
        return;
    }
    if (!fw_cfg || !fw_cfg_dma_enabled(fw_cfg)) {
        error_setg(errp, "%s device requires fw_cfg with DMA", TYPE_VMCOREINFO);
        return;
    }
    fw_cfg_add_file_callback(fw_cfg, VMCOREINFO_FW_CFG_FILE, nullptr, fw_cfg_vmci_write, s,
                             &s->vmcoreinfo, sizeof(s->vmcoreinfo), false);
    zuvo_register_resettable(OBJECT(dev));
}

static const VMStateField vmstate_vmcoreinfo_fields[] = {
    VMSTATE_BOOL(has_vmcoreinfo, VMCoreInfoState),
    VMSTATE_UINT16(vmcoreinfo.host_format, VMCoreInfoState),
    VMSTATE_UINT16(vmcoreinfo.guest_format, VMCoreInfoState),
    VMSTATE_UINT32(vmcoreinfo.size, VMCoreInfoState),
    VMSTATE_UINT64(vmcoreinfo.paddr, VMCoreInfoState),
    VMSTATE_END_OF_LIST(),
};

static const VMStateDescription vmstate_vmcoreinfo = {
    .name = "vmcoreinfo",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = vmstate_vmcoreinfo_fields,
};

static void vmcoreinfo_class_init(ObjectClass *klass, const void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    ResettableClass *rc = RESETTABLE_CLASS(klass);
    dc->vmsd = &vmstate_vmcoreinfo;
    dc->realize = vmcoreinfo_realize;
    dc->hotpluggable = false;
    set_bit(DEVICE_CATEGORY_MISC, dc->categories);
    rc->phases.hold = vmcoreinfo_reset_hold;
}

static void vmcoreinfo_register_types(void)
{
    static const TypeInfo vmcoreinfo_info = {
        .name = TYPE_VMCOREINFO,
        .parent = TYPE_DEVICE,
        .instance_size = sizeof(VMCoreInfoState),
        .class_init = vmcoreinfo_class_init,
    };
    type_register_static(&vmcoreinfo_info);
}

type_init(vmcoreinfo_register_types)
