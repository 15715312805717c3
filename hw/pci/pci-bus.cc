// PCI bus topology services: root buses with their INTx lines, walks over
// the functions of a bus and over the tree of buses, slot reservations, the
// search for a function by device id, the helpers with which board code
// populates a bus, and the bus's saved INTx counts ("PCIBUS").
#include "util/osdep.h"
#include "hw/pci/pci.h"
#include "hw/pci/pci_bridge.h"
#include "migration/vmstate.h"
#include "migration/vmstate-register.h"
#include "hw/core/zdev-properties.h"
#include "util/error.h"
#include "hw/nvram/fw_cfg.h"
#include "hw/core/zdev-properties-system.h"
#include "net/net.h"
#include "util/error-report.h"

#define NUMA_NODE_UNASSIGNED 128

PCIBus *pci_register_root_bus(DeviceState *parent, const char *name,
                              void (*set_irq)(void *, int, int), int (*map_irq)(PCIDevice *, int),
                              void *irq_opaque, MemoryRegion *mem, MemoryRegion *io,
                              uint8_t devfn_min, int nirq, const char *typename_)
{
    PCIBus *bus = pci_root_bus_new(parent, name, mem, io, devfn_min, typename_);
    pci_bus_irqs(bus, set_irq, irq_opaque, nirq);
    pci_bus_map_irqs(bus, map_irq);
    return bus;
}

void pci_root_bus_cleanup(PCIBus *bus)
{
    DeviceState *parent = bus->zbus.parent;
    if (parent && object_dynamic_cast(OBJECT(parent), TYPE_PCI_HOST_BRIDGE)) {
        pci_host_unlist(PCI_HOST_BRIDGE(parent));
    }
    zbus_unrealize(BUS(bus));
}

void pci_unregister_root_bus(PCIBus *bus)
{
    pci_bus_irqs_cleanup(bus);
    pci_root_bus_cleanup(bus);
}

uint16_t pci_bus_numa_node(PCIBus *)
{
    return NUMA_NODE_UNASSIGNED;
}

void pci_for_each_device_under_bus(PCIBus *bus, pci_bus_dev_fn fn, void *opaque)
{
    for (int devfn = 0; devfn < PCI_SLOT_MAX * PCI_FUNC_MAX; devfn++) {
        if (bus->devices[devfn]) {
            fn(bus, bus->devices[devfn], opaque);
        }
    }
}

void pci_for_each_device_under_bus_reverse(PCIBus *bus, pci_bus_dev_fn fn, void *opaque)
{
    for (int devfn = PCI_SLOT_MAX * PCI_FUNC_MAX - 1; devfn >= 0; devfn--) {
        if (bus->devices[devfn]) {
            fn(bus, bus->devices[devfn], opaque);
        }
    }
}

void pci_for_each_device(PCIBus *bus, int bus_num, pci_bus_dev_fn fn, void *opaque)
{
    bus = pci_find_bus_nr(bus, bus_num);
    if (bus) {
        pci_for_each_device_under_bus(bus, fn, opaque);
    }
}

void pci_for_each_device_reverse(PCIBus *bus, int bus_num, pci_bus_dev_fn fn, void *opaque)
{
    bus = pci_find_bus_nr(bus, bus_num);
    if (bus) {
        pci_for_each_device_under_bus_reverse(bus, fn, opaque);
    }
}

void pci_for_each_bus_depth_first(PCIBus *bus, pci_bus_fn begin, pci_bus_ret_fn end,
                                  void *parent_state)
{
    if (!bus) {
        return;
    }
    void *state = begin ? begin(bus, parent_state) : parent_state;
    PCIBus *sec;
    ZLIST_FOREACH(sec, &bus->child, sibling)
    {
        pci_for_each_bus_depth_first(sec, begin, end, state);
    }
    if (end) {
        end(bus, state);
    }
}

uint32_t pci_bus_get_slot_reserved_mask(PCIBus *bus)
{
    return bus->slot_reserved_mask;
}

void pci_bus_set_slot_reserved_mask(PCIBus *bus, uint32_t mask)
{
    bus->slot_reserved_mask |= mask;
}

void pci_bus_clear_slot_reserved_mask(PCIBus *bus, uint32_t mask)
{
    bus->slot_reserved_mask &= ~mask;
}

namespace
{
struct FindById {
    const char *id;
    PCIDevice *found;
};
} // namespace

static void pci_find_by_id(PCIBus *bus, FindById *q);

static void pci_find_by_id_on(PCIBus *, PCIDevice *d, void *opaque)
{
    auto *q = static_cast<FindById *>(opaque);
    if (!q->found && d->zdev.id && !strcmp(d->zdev.id, q->id)) {
        q->found = d;
    }
}

static void pci_find_by_id(PCIBus *bus, FindById *q)
{
    pci_for_each_device_under_bus(bus, pci_find_by_id_on, q);
    PCIBus *sec;
    ZLIST_FOREACH(sec, &bus->child, sibling)
    {
        if (!q->found) {
            pci_find_by_id(sec, q);
        }
    }
}

int pci_zdev_find_device(const char *id, PCIDevice **pdev)
{
    int rc = -ENODEV;
    for (PCIHostState *h = pci_host_bridges_first(); h; h = pci_host_bridges_next(h)) {
        if (!h->bus) {
            continue;
        }
        FindById q{id, nullptr};
        pci_find_by_id(h->bus, &q);
        if (q.found) {
            *pdev = q.found;
            return 0;
        }
    }
    // The walk visits PCI functions only, so no other kind of device matches.
    return rc;
}

// ---- Board helpers -------------------------------------------------------------------

static PCIDevice *pci_new_internal(int devfn, bool multifunction, const char *name)
{
    DeviceState *dev = zdev_new(name);
    zdev_prop_set_int32(dev, "addr", devfn);
    zdev_prop_set_bit(dev, "multifunction", multifunction);
    return PCI_DEVICE(dev);
}

PCIDevice *pci_new(int devfn, const char *name)
{
    return pci_new_internal(devfn, false, name);
}

PCIDevice *pci_new_multifunction(int devfn, const char *name)
{
    return pci_new_internal(devfn, true, name);
}

bool pci_realize_and_unref(PCIDevice *dev, PCIBus *bus, Error **errp)
{
    return zdev_realize_and_unref(DEVICE(dev), BUS(bus), errp);
}

PCIDevice *pci_create_simple(PCIBus *bus, int devfn, const char *name)
{
    PCIDevice *dev = pci_new(devfn, name);
    pci_realize_and_unref(dev, bus, &error_fatal);
    return dev;
}

PCIDevice *pci_create_simple_multifunction(PCIBus *bus, int devfn, const char *name)
{
    PCIDevice *dev = pci_new_multifunction(devfn, name);
    pci_realize_and_unref(dev, bus, &error_fatal);
    return dev;
}

// ---- Saved state ---------------------------------------------------------------------

static const VMStateField vmstate_pcibus_fields[] = {
    {.name = "nirq",
     .offset = offsetof(PCIBus, nirq),
     .size = sizeof(int32_t),
     .info = &vmstate_info_int32_equal,
     .flags = VMS_SINGLE},
    {.name = "irq_count",
     .offset = offsetof(PCIBus, irq_count),
     .size = sizeof(int32_t),
     .num_indirect = {.offset = offsetof(PCIBus, nirq), .size = sizeof(int32_t)},
     .info = &vmstate_info_int32,
     .flags = VMS_VARRAY | VMS_POINTER},
    VMSTATE_END_OF_LIST(),
};

static_assert(std::is_standard_layout_v<PCIBus>);

const VMStateDescription vmstate_pcibus = {
    .name = "PCIBUS",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = vmstate_pcibus_fields,
};

void pci_bus_realize(BusState *zbus, Error **errp)
{
    PCIBus *bus = PCI_BUS(zbus);
    bus->acpi_pcihp_bsel_val = UINT32_MAX;
    vmstate_register_with_alias_id(nullptr, (uint32_t)VMSTATE_INSTANCE_ID_ANY, &vmstate_pcibus, bus,
                                   -1, 0, errp);
}

void pci_bus_unrealize(BusState *zbus)
{
    vmstate_unregister(nullptr, &vmstate_pcibus, PCI_BUS(zbus));
}

// ---- Extra root buses for the firmware -----------------------------------------------

GByteArray *pci_bus_fw_cfg_gen_data(Object *obj, Error **)
{
    PCIBus *bus = PCI_BUS(obj);
    uint64_t extra_hosts = 0;
    PCIBus *child;
    ZLIST_FOREACH(child, &bus->child, sibling)
    {
        if (pci_bus_is_root(child)) {
            extra_hosts++;
        }
    }
    if (!extra_hosts) {
        return nullptr;
    }
    uint64_t le = GUINT64_TO_LE(extra_hosts);
    GByteArray *data = g_byte_array_new();
    g_byte_array_append(data, reinterpret_cast<const guint8 *>(&le), sizeof(le));
    return data;
}

bool pci_bus_add_fw_cfg_extra_pci_roots(FWCfgState *fw_cfg, PCIBus *bus, Error **errp)
{
    if (!bus) {
        return true;
    }
    return fw_cfg_add_file_from_generator(fw_cfg, OBJECT(bus->zbus.parent),
                                          object_get_canonical_path_component(OBJECT(bus)),
                                          "etc/extra-pci-roots", errp);
}

// ---- Network adapters from the command line ------------------------------------------

bool pci_parse_devaddr(const char *addr, int *domp, int *busp, unsigned *slotp, unsigned *funcp)
{
    // [[domain:]bus:]slot[.function], every number hexadecimal.
    unsigned long parts[3];
    int n = 0;
    const char *p = addr;
    char *e;
    for (;;) {
        if (!g_ascii_isxdigit(*p)) {
            return false;
        }
        parts[n++] = strtoul(p, &e, 16);
        if (*e != ':' || n == 3) {
            break;
        }
        p = e + 1;
    }
    unsigned long dom = 0, bus = 0, slot = parts[n - 1];
    if (n == 3) {
        dom = parts[0];
        bus = parts[1];
    } else if (n == 2) {
        bus = parts[0];
    }
    unsigned long func = 0;
    if (*e == '.') {
        p = e + 1;
        if (!g_ascii_isxdigit(*p)) {
            return false;
        }
        func = strtoul(p, &e, 16);
    }
    if (*e || dom > 0xffff || bus > 0xff || slot > 0x1f || func > 7) {
        return false;
    }
    *domp = (int)dom;
    *busp = (int)bus;
    *slotp = (unsigned)slot;
    *funcp = (unsigned)func;
    return true;
}

void pci_init_nic_devices(PCIBus *bus, const char *default_model)
{
    zuvo_create_nic_bus_devices(BUS(bus), TYPE_PCI_DEVICE, default_model, "virtio",
                                "virtio-net-pci");
}

bool pci_init_nic_in_slot(PCIBus *rootbus, const char *model, const char *alias,
                          const char *devaddr)
{
    NICInfo *nd = zuvo_find_nic_info(model, true, alias);
    if (!nd) {
        return false;
    }
    int dom, busnr;
    unsigned slot, func;
    if (!devaddr || !pci_parse_devaddr(devaddr, &dom, &busnr, &slot, &func)) {
        error_report("Invalid PCI device address %s for device %s", devaddr ? devaddr : "", model);
        exit(1);
    }
    if (dom != 0) {
        error_report("No support for non-zero PCI domains");
        exit(1);
    }
    PCIBus *bus = pci_find_bus_nr(rootbus, busnr);
    if (!bus) {
        error_report("Invalid PCI device address %s for device %s", devaddr, model);
        exit(1);
    }
    PCIDevice *pci_dev = pci_new((int)PCI_DEVFN(slot, func), model);
    zdev_set_nic_properties(DEVICE(pci_dev), nd);
    pci_realize_and_unref(pci_dev, bus, &error_fatal);
    return true;
}
