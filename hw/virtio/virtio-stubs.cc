// Fixed answers for the virtio areas this system does not have (vhost back
// ends, virtio-based memory devices), and the virtio-mmio ACPI nodes.
#include "util/osdep.h"
#include "hw/virtio/virtio-stubs.h"
#include "hw/acpi/aml-build.h"
#include "util/error.h"

uint32_t vhost_get_max_memslots(void)
{
    return UINT32_MAX;
}

uint32_t vhost_get_free_memslots(void)
{
    return UINT32_MAX;
}

bool vhost_user_init(VhostUserState *, CharFrontend *, Error **)
{
    return false;
}

void vhost_user_cleanup(VhostUserState *) {}

void vhost_toggle_device_iotlb(VirtIODevice *) {}

void vhost_user_zmp_status(struct vhost_dev *, VirtioStatus *) {}

bool vhost_user_has_protocol_feature(struct vhost_dev *, uint64_t)
{
    return false;
}

static void virtio_md_refused(Error **errp)
{
    error_setg(errp, "virtio based memory devices not supported");
}

void virtio_md_pci_pre_plug(DeviceState *, MachineState *, Error **errp)
{
    virtio_md_refused(errp);
}

void virtio_md_pci_plug(DeviceState *, MachineState *, Error **errp)
{
    virtio_md_refused(errp);
}

void virtio_md_pci_unplug_request(DeviceState *, MachineState *, Error **errp)
{
    virtio_md_refused(errp);
}

void virtio_md_pci_unplug(DeviceState *, MachineState *, Error **errp)
{
    virtio_md_refused(errp);
}

void virtio_acpi_dsdt_add(Aml *scope, hwaddr base, hwaddr size, uint32_t irq, int index, int num)
{
    for (int i = index; i < index + num; i++) {
        Aml *dev = aml_device("VR%02u", (unsigned)i);
        aml_append(dev, aml_name_decl("_HID", aml_string("LNRO0005")));
        aml_append(dev, aml_name_decl("_UID", aml_int(i)));
        aml_append(dev, aml_name_decl("_CCA", aml_int(1)));
        Aml *crs = aml_resource_template();
        aml_append(crs, aml_memory32_fixed(base, size, AML_READ_WRITE));
        aml_append(crs,
                   aml_interrupt(AML_CONSUMER, AML_LEVEL, AML_ACTIVE_HIGH, AML_EXCLUSIVE, &irq, 1));
        aml_append(dev, aml_name_decl("_CRS", crs));
        aml_append(scope, dev);
        base += size;
        irq++;
    }
}
