// The IDE channel's bus type and the drives that plug into it: hard disks,
// CD-ROM drives and CompactFlash cards.  Unit assignment, realize with the
// block configuration checks, the drive strings, boot-order entries, the
// CD media callbacks with CUE binding, disk resize, and the geometry
// queries of the PC firmware set-up.
#include "util/osdep.h"
#include "hw/ide/ide-internal.h"
#include "block/block-backend.h"
#include "block/block-backend-io.h"
#include "block/block-backend-global-state.h"
#include "block/blockdev.h"
#include "block/graph-lock.h"
#include "hw/core/zdev-properties.h"
#include "hw/core/hotplug.h"
#include "util/bitops.h"
#include "zapi/zapi-builtin-types.h"
#include "system/bootdevice.h"
#include "zapi/visitor.h"
#include "util/cutils.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/module.h"

// ---- Bus -----------------------------------------------------------------------------

static char *idebus_get_fw_dev_path(DeviceState *dev)
{
    char path[30];
    snprintf(path, sizeof(path), "%s@%x", zdev_fw_name(dev),
             static_cast<IDEBus *>(static_cast<void *>(dev->parent_bus))->bus_id);
    return g_strdup(path);
}

static void ide_bus_class_init(ObjectClass *klass, const void *)
{
    BusClass *k = BUS_CLASS(klass);
    k->get_fw_dev_path = idebus_get_fw_dev_path;
}

static void idebus_unrealize(BusState *bus)
{
    IDEBus *ibus = IDE_BUS(bus);
    if (ibus->vmstate) {
        zuvo_del_vm_change_state_handler(ibus->vmstate);
        ibus->vmstate = nullptr;
    }
}

static void ide_bus_init_class_hooks(ObjectClass *klass, const void *data)
{
    ide_bus_class_init(klass, data);
    BUS_CLASS(klass)->unrealize = idebus_unrealize;
}

void ide_bus_init(IDEBus *idebus, size_t idebus_size, DeviceState *dev, int bus_id, int max_units)
{
    zbus_init(idebus, idebus_size, TYPE_IDE_BUS, dev, nullptr);
    idebus->bus_id = bus_id;
    idebus->max_units = max_units;
}

IDEDevice *ide_bus_create_drive(IDEBus *bus, int unit, DriveInfo *drive)
{
    DeviceState *dev = zdev_new(drive->media_cd ? TYPE_IDE_CD : TYPE_IDE_HD);
    zdev_prop_set_uint32(dev, "unit", (uint32_t)unit);
    zdev_prop_set_drive_err(dev, "drive", blk_by_legacy_dinfo(drive), &error_fatal);
    zdev_realize_and_unref(dev, &bus->zbus, &error_fatal);
    return IDE_DEVICE(dev);
}

int ide_get_geometry(BusState *bus, int unit, int16_t *cyls, int8_t *heads, int8_t *secs)
{
    IDEState *s = &IDE_BUS(bus)->ifs[unit];
    if (s->drive_kind == IDE_CD || !s->blk) {
        return -1;
    }
    *cyls = (int16_t)s->cylinders;
    *heads = (int8_t)s->heads;
    *secs = (int8_t)s->sectors;
    return 0;
}

int ide_get_bios_chs_trans(BusState *bus, int unit)
{
    return IDE_BUS(bus)->ifs[unit].chs_trans;
}


void ide_drive_get(DriveInfo **hd, int n)
{
    for (int i = 0; i < n; i++) {
        hd[i] = drive_get_by_index(IF_IDE, i);
    }
}

// ---- Media callbacks -----------------------------------------------------------------

bool ide_cd_refresh_cue(IDEState *s, Error **errp)
{
    if (s->cue) {
        cdrom_cue_close(s->cue);
        s->cue = nullptr;
    }
    s->cd_cur_lba = 0;
    s->cd_read_flags = 0;
    s->cd_read_subch = 0;
    if (!s->blk || !blk_is_inserted(s->blk)) {
        return true;
    }
    BlockDriverState *bs = blk_bs(s->blk);
    if (!bs) {
        return true;
    }
    g_autofree char *name = nullptr;
    if (bs->exact_filename[0]) {
        name = g_strdup(bs->exact_filename);
    } else {
        bdrv_graph_rdlock_main_loop();
        if (bs->file && bs->file->bs && bs->file->bs->exact_filename[0]) {
            name = g_strdup(bs->file->bs->exact_filename);
        } else if (bs->file && bs->file->bs && bs->file->bs->filename[0]) {
            name = g_strdup(bs->file->bs->filename);
        }
        bdrv_graph_rdunlock_main_loop();
        if (!name && bs->filename[0]) {
            name = g_strdup(bs->filename);
        }
    }
    if (!name || !cdrom_cue_filename_is_cue(name)) {
        return true;
    }
    CdromCueImage *img = cdrom_cue_open(name, errp);
    if (!img) {
        return false;
    }
    s->cue = img;
    s->nb_sectors = (int64_t)img->total_sectors * 4;
    return true;
}

static void ide_cd_change_cb(void *opaque, bool load, Error **errp)
{
    IDEState *s = static_cast<IDEState *>(opaque);
    uint64_t nb_sectors = 0;

    if (load) {
        blk_get_geometry(s->blk, &nb_sectors);
        s->nb_sectors = (int64_t)nb_sectors;
        Error *local_err = nullptr;
        if (!ide_cd_refresh_cue(s, &local_err)) {
            // The sheet does not open: no medium, tray open.
            s->tray_open = true;
            s->nb_sectors = 0;
            if (errp) {
                error_propagate(errp, local_err);
            } else {
                warn_report_err(local_err);
            }
            return;
        }
        s->tray_open = false;
    } else {
        s->tray_open = true;
        if (s->cue) {
            cdrom_cue_close(s->cue);
            s->cue = nullptr;
        }
        blk_get_geometry(s->blk, &nb_sectors);
        s->nb_sectors = (int64_t)nb_sectors;
    }

    // First indicate to the guest that a CD has been removed; it then
    // sees NOT READY, then UNIT ATTENTION.
    s->cdrom_changed = 1;
    s->events.new_media = true;
    s->events.eject_request = false;
    ide_bus_set_irq(s->bus);
}

static void ide_cd_eject_request_cb(void *opaque, bool force)
{
    IDEState *s = static_cast<IDEState *>(opaque);
    s->events.eject_request = true;
    if (force) {
        s->tray_locked = false;
    }
    ide_bus_set_irq(s->bus);
}

static bool ide_cd_is_tray_open(void *opaque)
{
    return static_cast<IDEState *>(opaque)->tray_open;
}

static bool ide_cd_is_medium_locked(void *opaque)
{
    return static_cast<IDEState *>(opaque)->tray_locked;
}

static void ide_cfata_identify_size(IDEState *s)
{
    uint16_t *p = reinterpret_cast<uint16_t *>(s->identify_data);
    p[7] = (uint16_t)(s->nb_sectors >> 16);
    p[8] = (uint16_t)s->nb_sectors;
    p[60] = (uint16_t)s->nb_sectors;
    p[61] = (uint16_t)(s->nb_sectors >> 16);
}

static void ide_identify_size(IDEState *s)
{
    uint16_t *p = reinterpret_cast<uint16_t *>(s->identify_data);
    int64_t nb_sectors_lba28 = s->nb_sectors;
    if (nb_sectors_lba28 >= 1 << 28) {
        nb_sectors_lba28 = (1 << 28) - 1;
    }
    p[60] = (uint16_t)nb_sectors_lba28;
    p[61] = (uint16_t)(nb_sectors_lba28 >> 16);
    p[100] = (uint16_t)s->nb_sectors;
    p[101] = (uint16_t)(s->nb_sectors >> 16);
    p[102] = (uint16_t)(s->nb_sectors >> 32);
    p[103] = (uint16_t)(s->nb_sectors >> 48);
}

static void ide_resize_cb(void *opaque)
{
    IDEState *s = static_cast<IDEState *>(opaque);
    uint64_t nb_sectors = 0;
    if (!s->identify_set) {
        return;
    }
    blk_get_geometry(s->blk, &nb_sectors);
    s->nb_sectors = (int64_t)nb_sectors;
    // Update the identify data buffer.
    if (s->drive_kind == IDE_CFATA) {
        ide_cfata_identify_size(s);
    } else {
        // IDE_CD uses a different set of callbacks entirely.
        g_assert(s->drive_kind != IDE_CD);
        ide_identify_size(s);
    }
}

static const BlockDevOps ide_cd_block_ops = {
    .change_media_cb = ide_cd_change_cb,
    .eject_request_cb = ide_cd_eject_request_cb,
    .is_medium_locked = ide_cd_is_medium_locked,
    .is_tray_open = ide_cd_is_tray_open,
};

static const BlockDevOps ide_hd_block_ops = {
    .resize_cb = ide_resize_cb,
};

// ---- Drive initialisation ------------------------------------------------------------

int ide_init_drive(IDEState *s, IDEDevice *dev, IDEDriveKind kind, Error **errp)
{
    uint64_t nb_sectors = 0;

    s->blk = dev->conf.blk;
    s->drive_kind = kind;
    blk_get_geometry(s->blk, &nb_sectors);
    s->nb_sectors = (int64_t)nb_sectors;
    s->win2k_install_hack = dev->win2k_install_hack;
    s->cylinders = (int)dev->conf.cyls;
    s->heads = s->drive_heads = (int)dev->conf.heads;
    s->sectors = s->drive_sectors = (int)dev->conf.secs;
    s->chs_trans = dev->chs_trans;
    s->wwn = dev->wwn;
    // The SMART values should be preserved across power cycles but they
    // aren't.
    s->smart_enabled = 1;
    s->smart_autosave = 1;
    s->smart_errors = 0;
    s->smart_selftest_count = 0;

    if (kind == IDE_CD) {
        blk_set_dev_ops(s->blk, &ide_cd_block_ops, s);
        if (!ide_cd_refresh_cue(s, errp)) {
            return -1;
        }
    } else {
        if (!blk_is_inserted(s->blk)) {
            error_setg(errp, "Device needs media, but drive is empty");
            return -1;
        }
        if (!blk_is_writable(s->blk)) {
            error_setg(errp, "Can't use a read-only drive");
            return -1;
        }
        blk_set_dev_ops(s->blk, &ide_hd_block_ops, s);
    }

    if (dev->serial) {
        pstrcpy(s->drive_serial_str, sizeof(s->drive_serial_str), dev->serial);
    } else {
        snprintf(s->drive_serial_str, sizeof(s->drive_serial_str), "ZM%05d", s->drive_serial);
    }
    if (dev->model) {
        pstrcpy(s->drive_model_str, sizeof(s->drive_model_str), dev->model);
    } else {
        switch (kind) {
        case IDE_CD:
            strcpy(s->drive_model_str, "ZUVO DVD-ROM");
            break;
        case IDE_CFATA:
            strcpy(s->drive_model_str, "ZUVO MICRODRIVE");
            break;
        default:
            strcpy(s->drive_model_str, "ZUVO HARDDISK");
            break;
        }
    }
    if (dev->version) {
        pstrcpy(s->version, sizeof(s->version), dev->version);
    } else {
        pstrcpy(s->version, sizeof(s->version), "2.5+");
    }

    ide_reset(s, IDE_RESET_HARDWARE);
    blk_iostatus_enable(s->blk);
    return 0;
}

// ---- Devices -------------------------------------------------------------------------

static void ide_dev_set_bootindex(Object *obj, Visitor *v, const char *name, void *,
                                  Error **errp)
{
    IDEDevice *d = IDE_DEVICE(obj);
    if (!visit_boot_index(v, name, &d->conf.bootindex, errp)) {
        return;
    }
    if (d->unit != (uint32_t)-1) {
        add_boot_device_path(d->conf.bootindex, &d->zdev, d->unit ? "/disk@1" : "/disk@0");
    }
}

static void ide_dev_get_bootindex(Object *obj, Visitor *v, const char *name, void *,
                                  Error **errp)
{
    IDEDevice *d = IDE_DEVICE(obj);
    visit_type_int32(v, name, &d->conf.bootindex, errp);
}

static void ide_dev_instance_init(Object *obj)
{
    object_property_add(obj, "bootindex", "int32", &int32_type_info, ide_dev_get_bootindex,
                        ide_dev_set_bootindex, nullptr, nullptr);
    object_property_set_int(obj, "bootindex", -1, nullptr);
}

static void ide_zdev_realize(DeviceState *zdev, Error **errp)
{
    IDEDevice *dev = IDE_DEVICE(zdev);
    IDEDeviceClass *dc = IDE_DEVICE_GET_CLASS(dev);
    IDEBus *bus = IDE_BUS(zdev->parent_bus);

    if (dev->unit == (uint32_t)-1) {
        dev->unit = bus->master ? 1 : 0;
    }
    if (dev->unit >= (uint32_t)bus->max_units) {
        error_setg(errp, "Can't create IDE unit %d, bus supports only %d units", dev->unit,
                   bus->max_units);
        return;
    }
    switch (dev->unit) {
    case 0:
        if (bus->master) {
            error_setg(errp, "IDE unit %d is in use", dev->unit);
            return;
        }
        bus->master = dev;
        break;
    case 1:
        if (bus->slave) {
            error_setg(errp, "IDE unit %d is in use", dev->unit);
            return;
        }
        bus->slave = dev;
        break;
    default:
        error_setg(errp, "Invalid IDE unit %d", dev->unit);
        return;
    }
    Error *local_err = nullptr;
    dc->realize(dev, &local_err);
    if (local_err) {
        // A drive that failed leaves its slot empty.
        if (bus->master == dev) {
            bus->master = nullptr;
        } else if (bus->slave == dev) {
            bus->slave = nullptr;
        }
        IDEState *s = &bus->ifs[dev->unit];
        if (s->blk) {
            blk_set_dev_ops(s->blk, nullptr, nullptr);
        }
        s->blk = nullptr;
        s->drive_kind = IDE_HD;
        ide_reset(s, IDE_RESET_HARDWARE);
        error_propagate(errp, local_err);
    }
}

static void ide_zdev_unrealize(DeviceState *zdev)
{
    IDEDevice *dev = IDE_DEVICE(zdev);
    IDEBus *bus = IDE_BUS(zdev->parent_bus);
    if (bus->master == dev) {
        bus->master = nullptr;
    } else if (bus->slave == dev) {
        bus->slave = nullptr;
    } else {
        return;
    }
    // The slot keeps no reference to the drive's backend or image.
    IDEState *s = &bus->ifs[dev->unit];
    if (s->blk) {
        blk_set_dev_ops(s->blk, nullptr, nullptr);
    }
    if (s->cue) {
        cdrom_cue_close(s->cue);
        s->cue = nullptr;
    }
    s->blk = nullptr;
    s->drive_kind = IDE_HD;
    s->identify_set = 0;
    s->nb_sectors = 0;
    ide_reset(s, IDE_RESET_HARDWARE);
}

static void ide_dev_initfn(IDEDevice *dev, IDEDriveKind kind, Error **errp)
{
    IDEBus *bus = IDE_BUS(dev->zdev.parent_bus);
    IDEState *s = bus->ifs + dev->unit;
    int ret;

    if (!dev->conf.blk) {
        if (kind != IDE_CD) {
            error_setg(errp, "No drive specified");
            return;
        }
        // Anonymous BlockBackend for an empty drive.
        dev->conf.blk = blk_new(zuvo_get_aio_context(), 0, BLK_PERM_ALL);
        ret = blk_attach_dev(dev->conf.blk, &dev->zdev);
        g_assert(ret == 0);
    }

    if (dev->conf.discard_granularity == (uint32_t)-1) {
        dev->conf.discard_granularity = 512;
    } else if (dev->conf.discard_granularity && dev->conf.discard_granularity != 512) {
        error_setg(errp, "discard_granularity must be 512 for ide");
        return;
    }

    if (!blkconf_blocksizes(&dev->conf, errp)) {
        return;
    }
    if (dev->conf.logical_block_size != 512) {
        error_setg(errp, "logical_block_size must be 512 for IDE");
        return;
    }
    if (kind != IDE_CD) {
        if (!blkconf_geometry(&dev->conf, &dev->chs_trans, 65535, 16, 255, errp)) {
            return;
        }
    }
    if (!blkconf_apply_backend_options(&dev->conf, kind == IDE_CD, kind != IDE_CD, errp)) {
        return;
    }
    if (ide_init_drive(s, dev, kind, errp) < 0) {
        return;
    }
    if (!dev->version) {
        dev->version = g_strdup(s->version);
    }
    if (!dev->serial) {
        dev->serial = g_strdup(s->drive_serial_str);
    }

    const char *suffix = dev->unit ? "/disk@1" : "/disk@0";
    add_boot_device_path(dev->conf.bootindex, &dev->zdev, suffix);
    add_boot_device_lchs(&dev->zdev, suffix, dev->conf.lcyls, dev->conf.lheads,
                         dev->conf.lsecs);
}

static void ide_hd_realize(IDEDevice *dev, Error **errp)
{
    ide_dev_initfn(dev, IDE_HD, errp);
}

static void ide_cd_realize(IDEDevice *dev, Error **errp)
{
    ide_dev_initfn(dev, IDE_CD, errp);
}

static void ide_cf_realize(IDEDevice *dev, Error **errp)
{
    ide_dev_initfn(dev, IDE_CFATA, errp);
}

static const Property ide_props[] = {
    DEFINE_PROP_UINT32("unit", IDEDevice, unit, (uint32_t)-1),
    DEFINE_PROP_BOOL("win2k-install-hack", IDEDevice, win2k_install_hack, false),
};

// The common block properties and the drive strings, then the geometry.
#define DEFINE_IDE_DEV_PROPERTIES()                                                                \
    DEFINE_BLOCK_PROPERTIES(IDEDrive, dev.conf), DEFINE_PROP_STRING("ver", IDEDrive, dev.version), \
        DEFINE_PROP_UINT64("wwn", IDEDrive, dev.wwn, 0),                                           \
        DEFINE_PROP_STRING("serial", IDEDrive, dev.serial),                                        \
        DEFINE_PROP_STRING("model", IDEDrive, dev.model)
#define DEFINE_IDE_CHS_PROPERTIES()                                                                \
    DEFINE_BLOCK_CHS_PROPERTIES(IDEDrive, dev.conf),                                               \
        DEFINE_PROP_BIOS_CHS_TRANS("bios-chs-trans", IDEDrive, dev.chs_trans,                      \
                                   BIOS_ATA_TRANSLATION_AUTO)

static const Property ide_hd_properties[] = {
    DEFINE_IDE_DEV_PROPERTIES(),
    DEFINE_IDE_CHS_PROPERTIES(),
    DEFINE_PROP_UINT16("rotation_rate", IDEDrive, dev.rotation_rate, 0),
};

static const Property ide_cd_properties[] = {
    DEFINE_IDE_DEV_PROPERTIES(),
};

static const Property ide_cf_properties[] = {
    DEFINE_IDE_DEV_PROPERTIES(),
    DEFINE_IDE_CHS_PROPERTIES(),
};

static void ide_device_class_init(ObjectClass *klass, const void *)
{
    DeviceClass *k = DEVICE_CLASS(klass);
    k->realize = ide_zdev_realize;
    k->unrealize = ide_zdev_unrealize;
    set_bit(DEVICE_CATEGORY_STORAGE, k->categories);
    k->bus_type = TYPE_IDE_BUS;
    device_class_set_props(k, ide_props);
}

template <void (*Realize)(IDEDevice *, Error **), const Property *Props, size_t N>
static void ide_drive_class_init(ObjectClass *klass, const char *desc)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    IDEDeviceClass *k = IDE_DEVICE_CLASS(klass);
    k->realize = Realize;
    dc->fw_name = "drive";
    dc->desc = desc;
    device_class_set_props_n(dc, Props, N);
}

static void ide_hd_class_init(ObjectClass *klass, const void *)
{
    ide_drive_class_init<ide_hd_realize, ide_hd_properties, ARRAY_SIZE(ide_hd_properties)>(
        klass, "virtual IDE disk");
}

static void ide_cd_class_init(ObjectClass *klass, const void *)
{
    ide_drive_class_init<ide_cd_realize, ide_cd_properties, ARRAY_SIZE(ide_cd_properties)>(
        klass, "virtual IDE CD-ROM");
}

static void ide_cf_class_init(ObjectClass *klass, const void *)
{
    ide_drive_class_init<ide_cf_realize, ide_cf_properties, ARRAY_SIZE(ide_cf_properties)>(
        klass, "virtual CompactFlash card");
}

static void ide_register_types(void)
{
    static const TypeInfo infos[] = {
        {.name = TYPE_IDE_BUS,
         .parent = TYPE_BUS,
         .instance_size = sizeof(IDEBus),
         .class_init = ide_bus_init_class_hooks},
        {.name = TYPE_IDE_DEVICE,
         .parent = TYPE_DEVICE,
         .instance_size = sizeof(IDEDevice),
         .instance_init = ide_dev_instance_init,
         .abstract = true,
         .class_size = sizeof(IDEDeviceClass),
         .class_init = ide_device_class_init},
        {.name = TYPE_IDE_HD,
         .parent = TYPE_IDE_DEVICE,
         .instance_size = sizeof(IDEDrive),
         .class_init = ide_hd_class_init},
        {.name = TYPE_IDE_CD,
         .parent = TYPE_IDE_DEVICE,
         .instance_size = sizeof(IDEDrive),
         .class_init = ide_cd_class_init},
        {.name = TYPE_IDE_CF,
         .parent = TYPE_IDE_DEVICE,
         .instance_size = sizeof(IDEDrive),
         .class_init = ide_cf_class_init},
    };
    type_register_static_array(infos, ARRAY_SIZE(infos));
}

type_init(ide_register_types)
