// Fixed answers for the virtio areas this system does not have: vhost back
// ends, virtio-based memory devices; and the ACPI nodes of virtio-mmio
// slots, which no board of this system places.
#pragma once

#include "hw/virtio/virtio.h"
#include "zapi/zapi-types-virtio.h"

typedef struct Aml Aml;
typedef struct CharFrontend CharFrontend;
typedef struct MachineState MachineState;
typedef struct VhostUserState VhostUserState;
struct vhost_dev;

// No limit on memory slots: all ones.
uint32_t vhost_get_max_memslots(void);
uint32_t vhost_get_free_memslots(void);
// Fails without setting ERRP.
bool vhost_user_init(VhostUserState *user, CharFrontend *chr, Error **errp);
void vhost_user_cleanup(VhostUserState *user);
void vhost_toggle_device_iotlb(VirtIODevice *vdev);
// Adds nothing to STATUS.
void vhost_user_zmp_status(struct vhost_dev *dev, VirtioStatus *status);
bool vhost_user_has_protocol_feature(struct vhost_dev *dev, uint64_t feature);

// Hot-plug steps of a virtio-based memory device: each refuses it.
void virtio_md_pci_pre_plug(DeviceState *dev, MachineState *ms, Error **errp);
void virtio_md_pci_plug(DeviceState *dev, MachineState *ms, Error **errp);
void virtio_md_pci_unplug_request(DeviceState *dev, MachineState *ms, Error **errp);
void virtio_md_pci_unplug(DeviceState *dev, MachineState *ms, Error **errp);

// Appends to SCOPE one device node "VRnn" for each of the NUM virtio-mmio
// slots from INDEX on: slot i's registers SIZE bytes from the previous
// slot's, starting at BASE, its interrupt one above the previous, from IRQ.
void virtio_acpi_dsdt_add(Aml *scope, hwaddr base, hwaddr size, uint32_t irq, int index, int num);
