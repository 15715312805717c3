// "isa-fdc": the floppy controller on the ISA bus at 0x3F0 with IRQ 6 and
// DMA channel 2, its ACPI description, and what the PC board asks of it.
#include "util/osdep.h"
#include "hw/block/fdc-internal.h"
#include "hw/acpi/acpi-interfaces.h"
#include "hw/acpi/aml-build.h"
#include "hw/core/zdev-properties.h"
#include "hw/core/zdev-properties-system.h"
#include "system/bootdevice.h"
#include "util/bitops.h"
#include "util/error.h"
#include "util/module.h"

// Puts the shared controller core on the ISA bus: offsets 1 to 5 and 7 from the base port go to
// fdctrl_read and fdctrl_write, and offset 6 is left out. Realize checks the DMA channel, realizes
// the core and then connects ports, interrupt line and DMA callback. The board functions attach
// drives, move or disable the ports and read drive types, all through the embedded FDCtrl. The
// ACPI builder reads the same port, interrupt and DMA fields, so its description follows the
// device's settings.
static const MemoryRegionPortio fdc_portio_list[] = {
    {.offset = 1, .len = 5, .size = 1, .read = fdctrl_read, .write = fdctrl_write},
    {.offset = 7, .len = 1, .size = 1, .read = fdctrl_read, .write = fdctrl_write},
    PORTIO_END_OF_LIST(),
};

static void isabus_fdc_realize(DeviceState *dev, Error **errp)
{
    ISADevice *isadev = ISA_DEVICE(dev);
    FDCtrlISABus *isa = ISA_FDC(dev);
    FDCtrl *fdctrl = &isa->state;
    fdctrl->dma_chann = (int)isa->dma;
    // A dma property of 0xffffffff turns into -1 in the cast above and selects operation without
    // DMA; the checks below are then skipped and the dma pointer stays null.
    if (fdctrl->dma_chann != -1) {
        if (isa->dma > 7) {
            error_setg(errp, "ISA controller does not support DMA");
            return;
        }
        fdctrl->dma = isa_bus_get_dma(isa_bus_from_device(isadev), fdctrl->dma_chann);
        if (!fdctrl->dma) {
            error_setg(errp, "ISA controller does not support DMA");
            return;
        }
    }
    Error *err = nullptr;
    // The core returns nothing, so a local error object is what shows whether it failed; errp
    // itself may be null.
    fdctrl_realize_common(dev, fdctrl, &err);
    if (err) {
        error_propagate(errp, err);
        return;
    }
    // The ports and the channel are taken only once nothing can fail, so a
    // refused device leaves no handler behind.
    isa_register_portio_list(isadev, &isa->portio_list, (uint16_t)isa->iobase, fdc_portio_list,
                             fdctrl, "fdc");
    fdctrl->irq = isa_get_irq(isadev, isa->irq);
    if (fdctrl->dma) {
        IsaDmaClass *k = ISADMA_GET_CLASS(fdctrl->dma);
        // From here the DMA controller calls fdctrl_transfer_handler with this FDCtrl whenever the
        // channel is served.
        k->register_channel(fdctrl->dma, fdctrl->dma_chann, fdctrl_transfer_handler, fdctrl);
    }
    zdev_set_legacy_instance_id(dev, (int)isa->iobase, 2);
}

static void fdctrl_external_reset_isa(DeviceState *d)
{
    // A machine reset raises no interrupt, so unlike a reset by the guest it leaves no sense
    // interrupt answers owed.
    fdctrl_reset(&ISA_FDC(d)->state, false);
}

void isa_fdc_init_drives(ISADevice *fdc, DriveInfo **fds)
{
    fdctrl_init_drives(&ISA_FDC(fdc)->state.bus, fds);
}

// Slot i is taken as wired, whatever the guest has swapped. A slot without a backend reports no
// drive.
FloppyDriveType isa_fdc_get_drive_type(ISADevice *fdc, int i)
{
    FDrive *drv = fdctrl_drive(&ISA_FDC(fdc)->state, i);
    return drv->blk ? drv->drive : FLOPPY_DRIVE_TYPE_NONE;
}

// The base is held in the ISA device, in this device and in the port list, and all three must move
// together. The ACPI description reads this device's copy.
void isa_fdc_set_iobase(ISADevice *fdc, hwaddr iobase)
{
    FDCtrlISABus *isa = ISA_FDC(fdc);
    fdc->ioport_id = (int)iobase;
    isa->iobase = (uint32_t)iobase;
    portio_list_set_address(&isa->portio_list, isa->iobase);
}

void isa_fdc_set_enabled(ISADevice *fdc, bool enabled)
{
    portio_list_set_enabled(&ISA_FDC(fdc)->portio_list, enabled);
}

int cmos_get_fd_drive_type(FloppyDriveType fd0)
{
    switch (fd0) {
    case FLOPPY_DRIVE_TYPE_144:
        return 4; // 1.44 MB 3"1/2
    case FLOPPY_DRIVE_TYPE_288:
        return 5; // 2.88 MB 3"1/2
    case FLOPPY_DRIVE_TYPE_120:
        return 2; // 1.2 MB 5"1/4
    default:
        return 0;
    }
}

// The largest track count, sectors per track and head number among the
// formats of TYPE.
static void fdc_type_maxima(FloppyDriveType type, int *tracks, int *sectors, int *heads)
{
    *tracks = *sectors = *heads = 0;
    // Each maximum is taken on its own and may come from a different row: the 1.44 MB type yields
    // 83 tracks, 24 sectors and head 1, though no single row has all three.
    for (const FDFormat *f = fd_formats; f->drive != FLOPPY_DRIVE_TYPE_NONE; f++) {
        if (f->drive == type) {
            *tracks = MAX(*tracks, (int)f->max_track);
            *sectors = MAX(*sectors, (int)f->last_sect);
            *heads = MAX(*heads, (int)f->max_head);
        }
    }
}

// Describes one drive. For a 1.44 MB drive in slot 0 the device is FLPA, and its package starts
// with 0, 4, 82, 24, 1.
static Aml *build_fdinfo_aml(int idx, FloppyDriveType type)
{
    int tracks, sectors, heads;
    fdc_type_maxima(type, &tracks, &sectors, &heads);
    Aml *dev = aml_device("FLP%c", 'A' + idx);
    aml_append(dev, aml_name_decl("_ADR", aml_int(idx)));
    // Five values and the eleven table bytes below make up the 16 elements, so the count must
    // change along with either.
    Aml *fdi = aml_package(16);
    aml_append(fdi, aml_int(idx));                          // drive number
    aml_append(fdi, aml_int(cmos_get_fd_drive_type(type))); // device type
    // The table holds a track count, while this element wants the highest cylinder number, counted
    // from 0.
    aml_append(fdi, aml_int(tracks - 1));                   // maximum cylinder number
    aml_append(fdi, aml_int(sectors));                      // maximum sector number
    aml_append(fdi, aml_int(heads));                        // maximum head number
    // The diskette parameter table of a 1.44 MB drive.
    static const uint8_t dpt[] = {0xAF, 0x02, 0x25, 0x02, 0x12, 0x1B,
                                  0xFF, 0x6C, 0xF6, 0x0F, 0x08};
    for (uint8_t b : dpt) {
        aml_append(fdi, aml_int(b));
    }
    aml_append(dev, aml_name_decl("_FDI", fdi));
    return dev;
}

static void build_fdc_aml(AcpiDevAmlIf *adev, Aml *scope)
{
    FDCtrlISABus *isa = ISA_FDC(adev);
    Aml *crs = aml_resource_template();
    // With a base of 0x3F0 this claims 0x3F2 to 0x3F5, and the next entry claims 0x3F7 alone.
    aml_append(crs, aml_io(AML_DECODE16, (uint16_t)(isa->iobase + 2), (uint16_t)(isa->iobase + 2),
                           0x00, 0x04));
    aml_append(crs, aml_io(AML_DECODE16, (uint16_t)(isa->iobase + 7), (uint16_t)(isa->iobase + 7),
                           0x00, 0x01));
    aml_append(crs, aml_irq_no_flags((uint8_t)isa->irq));
    aml_append(crs, aml_dma(AML_COMPATIBILITY, AML_NOTBUSMASTER, AML_TRANSFER8, (uint8_t)isa->dma));

    Aml *dev = aml_device("FDC0");
    aml_append(dev, aml_name_decl("_HID", aml_eisaid("PNP0700")));
    aml_append(dev, aml_name_decl("_CRS", crs));

    // Five values of four bytes each, lowest byte first: one presence flag for each of four
    // possible drives, then the closing value. Drive i sets byte i * 4, so drive 1 sets byte 4.
    uint8_t fde[20] = {};
    for (int i = 0; i < MAX_FD; i++) {
        FloppyDriveType type = isa_fdc_get_drive_type(ISA_DEVICE(adev), i);
        // Real drive types sort before the NONE value, so one comparison filters out empty slots.
        if (type < FLOPPY_DRIVE_TYPE_NONE) {
            fde[i * 4] = 1;
            aml_append(dev, build_fdinfo_aml(i, type));
        }
    }
    fde[16] = 2; // the last value of the enumeration buffer
    aml_append(dev, aml_name_decl("_FDE", aml_buffer(sizeof(fde), fde)));
    aml_append(scope, dev);
}

static const VMStateField vmstate_isa_fdc_fields[] = {
    VMSTATE_STRUCT(state, FDCtrlISABus, 0, vmstate_fdc, FDCtrl),
    VMSTATE_END_OF_LIST(),
};

// The wrapper has no state of its own in the stream; it nests the core's description.
static const VMStateDescription vmstate_isa_fdc = {
    .name = "fdc",
    .version_id = 2,
    .minimum_version_id = 2,
    .fields = vmstate_isa_fdc_fields,
};

static const Property isa_fdc_properties[] = {
    DEFINE_PROP_UINT32("iobase", FDCtrlISABus, iobase, 0x3f0),
    DEFINE_PROP_UINT32("irq", FDCtrlISABus, irq, 6),
    DEFINE_PROP_UINT32("dma", FDCtrlISABus, dma, 2),
    DEFINE_PROP_FDC_DRIVE_TYPE("fdtypeA", FDCtrlISABus, state.zdev_for_drives[0].type,
                               FLOPPY_DRIVE_TYPE_AUTO),
    DEFINE_PROP_FDC_DRIVE_TYPE("fdtypeB", FDCtrlISABus, state.zdev_for_drives[1].type,
                               FLOPPY_DRIVE_TYPE_AUTO),
    DEFINE_PROP_FDC_DRIVE_TYPE("fallback", FDCtrlISABus, state.fallback, FLOPPY_DRIVE_TYPE_288),
};

static void isabus_fdc_class_init(ObjectClass *klass, const void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    AcpiDevAmlIfClass *adevc = ACPI_DEV_AML_IF_CLASS(klass);
    dc->desc = "virtual floppy controller";
    dc->realize = isabus_fdc_realize;
    dc->fw_name = "fdc";
    device_class_set_legacy_reset(dc, fdctrl_external_reset_isa);
    dc->vmsd = &vmstate_isa_fdc;
    adevc->build_dev_aml = build_fdc_aml;
    device_class_set_props(dc, isa_fdc_properties);
    set_bit(DEVICE_CATEGORY_STORAGE, dc->categories);
}

// The boot order properties belong to the controller but name the drives by the path suffixes
// given here.
static void isabus_fdc_instance_init(Object *obj)
{
    FDCtrlISABus *isa = ISA_FDC(obj);
    device_add_bootindex_property(obj, &isa->bootindexA, "bootindexA", "/floppy@0", DEVICE(obj));
    device_add_bootindex_property(obj, &isa->bootindexB, "bootindexB", "/floppy@1", DEVICE(obj));
}

static void isa_fdc_register_types(void)
{
    static const InterfaceInfo interfaces[] = {
        {TYPE_ACPI_DEV_AML_IF},
        {},
    };
    static const TypeInfo isa_fdc_info = {
        .name = TYPE_ISA_FDC,
        .parent = TYPE_ISA_DEVICE,
        .instance_size = sizeof(FDCtrlISABus),
        .instance_init = isabus_fdc_instance_init,
        .class_init = isabus_fdc_class_init,
        .interfaces = interfaces,
    };
    type_register_static(&isa_fdc_info);
}

type_init(isa_fdc_register_types)
