// The standard hot-plug controller of a PCI-to-PCI bridge: its register
// file (in a BAR and through a capability window), the slot commands, the
// events and their interrupt, and the hot-plug handler operations.
#pragma once

#include "hw/pci/pci.h"

typedef struct HotplugHandler HotplugHandler;

#define PCI_CAP_ID_SHPC 0x0c

struct SHPCDevice {
    int cap = 0;    // configuration offset of the capability
    int nslots = 0; // always 31
    uint8_t *config = nullptr;
    uint8_t *cmask = nullptr;
    uint8_t *wmask = nullptr;
    uint8_t *w1cmask = nullptr;
    MemoryRegion mmio = {};
    PCIBus *sec_bus = nullptr;
    int msi_requested = 0; // interrupt level last signalled
};

int shpc_init(PCIDevice *d, PCIBus *sec_bus, MemoryRegion *bar, unsigned offset, Error **errp);
int shpc_bar_size(PCIDevice *d);
void shpc_cleanup(PCIDevice *d, MemoryRegion *bar);
void shpc_free(PCIDevice *d);
void shpc_reset(PCIDevice *d);
void shpc_cap_write_config(PCIDevice *d, uint32_t addr, uint32_t val, int len);
bool shpc_present(const PCIDevice *d);

void shpc_device_plug_cb(HotplugHandler *hotplug_dev, DeviceState *dev, Error **errp);
void shpc_device_unplug_request_cb(HotplugHandler *hotplug_dev, DeviceState *dev, Error **errp);
void shpc_device_unplug_cb(HotplugHandler *hotplug_dev, DeviceState *dev, Error **errp);

// The register file as raw bytes in a saved state; FIELD_ is the PCIDevice's `shpc`.
extern const VMStateInfo shpc_vmstate_info;
#define SHPC_VMSTATE(field_, state_, test_)                                                        \
    VMStateField                                                                                   \
    {                                                                                              \
        .name = #field_, .offset = offsetof(state_, field_), .info = &shpc_vmstate_info,           \
        .flags = VMS_SINGLE, .field_exists = (test_),                                              \
    }
