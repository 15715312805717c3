// The abstract PCI-to-PCI bridge: the secondary bus with its own memory and
// I/O spaces, the I/O, memory and prefetchable windows (and VGA forwarding)
// turned into aliases in the parent bus's spaces, secondary bus reset and
// the firmware's resource-reservation capability.
//
// Kept from the hardware: a window whose base is above its limit forwards
// nothing, the windows follow the bridge's own Command decode bits, and the
// secondary bus resets on the 0 -> 1 edge of the reset bit only.
#include "util/osdep.h"
#include "hw/pci/pci_bridge.h"
#include "util/error.h"
#include "util/module.h"
#include "hw/acpi/acpi-interfaces.h"
#include "hw/acpi/pci.h"

pcibus_t pci_bridge_get_base(const PCIDevice *bridge, uint8_t type)
{
    const uint8_t *c = bridge->config;
    if (type & PCI_BASE_ADDRESS_SPACE_IO) {
        pcibus_t base = (pcibus_t)(c[PCI_IO_BASE] & PCI_IO_RANGE_MASK & 0xff) << 8;
        if (c[PCI_IO_BASE] & PCI_IO_RANGE_TYPE_32) {
            base |= (pcibus_t)pci_get_word(c + PCI_IO_BASE_UPPER16) << 16;
        }
        return base;
    }
    if (type & PCI_BASE_ADDRESS_MEM_PREFETCH) {
        uint16_t w = pci_get_word(c + PCI_PREF_MEMORY_BASE);
        pcibus_t base = (pcibus_t)(w & PCI_PREF_RANGE_MASK & 0xffff) << 16;
        if (w & PCI_PREF_RANGE_TYPE_64) {
            base |= (pcibus_t)pci_get_long(c + PCI_PREF_BASE_UPPER32) << 32;
        }
        return base;
    }
    return (pcibus_t)(pci_get_word(c + PCI_MEMORY_BASE) & PCI_MEMORY_RANGE_MASK & 0xffff) << 16;
}

pcibus_t pci_bridge_get_limit(const PCIDevice *bridge, uint8_t type)
{
    const uint8_t *c = bridge->config;
    if (type & PCI_BASE_ADDRESS_SPACE_IO) {
        pcibus_t limit = (pcibus_t)(c[PCI_IO_LIMIT] & PCI_IO_RANGE_MASK & 0xff) << 8;
        if (c[PCI_IO_LIMIT] & PCI_IO_RANGE_TYPE_32) {
            limit |= (pcibus_t)pci_get_word(c + PCI_IO_LIMIT_UPPER16) << 16;
        }
        return limit | 0xfff;
    }
    if (type & PCI_BASE_ADDRESS_MEM_PREFETCH) {
        uint16_t w = pci_get_word(c + PCI_PREF_MEMORY_LIMIT);
        pcibus_t limit = (pcibus_t)(w & PCI_PREF_RANGE_MASK & 0xffff) << 16;
        if (w & PCI_PREF_RANGE_TYPE_64) {
            limit |= (pcibus_t)pci_get_long(c + PCI_PREF_LIMIT_UPPER32) << 32;
        }
        return limit | 0xfffff;
    }
    return ((pcibus_t)(pci_get_word(c + PCI_MEMORY_LIMIT) & PCI_MEMORY_RANGE_MASK & 0xffff) << 16) |
           0xfffff;
}

PCIDevice *pci_bridge_get_device(PCIBus *bus)
{
    return bus->parent_dev;
}

PCIBus *pci_bridge_get_sec_bus(PCIBridge *br)
{
    return &br->sec_bus;
}

void pci_bridge_map_irq(PCIBridge *br, const char *bus_name, pci_map_irq_fn map_irq)
{
    br->map_irq = map_irq;
    br->bus_name = bus_name;
}

// ---- Windows -------------------------------------------------------------------------

static void pci_bridge_init_alias(PCIBridge *bridge, MemoryRegion *alias, const char *name,
                                  uint8_t type, MemoryRegion *parent_space,
                                  MemoryRegion *bridge_space, bool enabled)
{
    PCIDevice *d = &bridge->parent_obj;
    pcibus_t base = pci_bridge_get_base(d, type);
    pcibus_t limit = pci_bridge_get_limit(d, type);
    // A window with base above limit, or a decode bit off, forwards nothing.
    pcibus_t size = enabled && limit >= base ? limit + 1 - base : 0;
    memory_region_init_alias(alias, OBJECT(bridge), name, bridge_space, base, size);
    memory_region_add_subregion_overlap(parent_space, base, alias, 1);
}

static void pci_bridge_init_vga_aliases(PCIBridge *br, MemoryRegion *alias_vga)
{
    memory_region_init_alias(&alias_vga[ZUVO_PCI_VGA_IO_LO], OBJECT(br), "pci_bridge_vga_io_lo",
                             &br->address_space_io, ZUVO_PCI_VGA_IO_LO_BASE,
                             ZUVO_PCI_VGA_IO_LO_SIZE);
    memory_region_init_alias(&alias_vga[ZUVO_PCI_VGA_IO_HI], OBJECT(br), "pci_bridge_vga_io_hi",
                             &br->address_space_io, ZUVO_PCI_VGA_IO_HI_BASE,
                             ZUVO_PCI_VGA_IO_HI_SIZE);
    memory_region_init_alias(&alias_vga[ZUVO_PCI_VGA_MEM], OBJECT(br), "pci_bridge_vga_mem",
                             &br->address_space_mem, ZUVO_PCI_VGA_MEM_BASE, ZUVO_PCI_VGA_MEM_SIZE);
    if (pci_get_word(br->parent_obj.config + PCI_BRIDGE_CONTROL) & PCI_BRIDGE_CTL_VGA) {
        pci_register_vga(&br->parent_obj, &alias_vga[ZUVO_PCI_VGA_MEM],
                         &alias_vga[ZUVO_PCI_VGA_IO_LO], &alias_vga[ZUVO_PCI_VGA_IO_HI]);
    }
}

static void pci_bridge_region_init(PCIBridge *br)
{
    PCIDevice *pd = &br->parent_obj;
    PCIBus *parent = pci_get_bus(pd);
    PCIBridgeWindows *w = &br->windows;
    uint16_t cmd = pci_get_word(pd->config + PCI_COMMAND);

    pci_bridge_init_alias(br, &w->alias_pref_mem, "pci_bridge_pref_mem",
                          PCI_BASE_ADDRESS_MEM_PREFETCH, parent->address_space_mem,
                          &br->address_space_mem, cmd & PCI_COMMAND_MEMORY);
    pci_bridge_init_alias(br, &w->alias_mem, "pci_bridge_mem", 0, parent->address_space_mem,
                          &br->address_space_mem, cmd & PCI_COMMAND_MEMORY);
    pci_bridge_init_alias(br, &w->alias_io, "pci_bridge_io", PCI_BASE_ADDRESS_SPACE_IO,
                          parent->address_space_io, &br->address_space_io, cmd & PCI_COMMAND_IO);
    pci_bridge_init_vga_aliases(br, w->alias_vga);
}

static void pci_bridge_region_del(PCIBridge *br)
{
    PCIDevice *pd = &br->parent_obj;
    PCIBus *parent = pci_get_bus(pd);
    PCIBridgeWindows *w = &br->windows;
    memory_region_del_subregion(parent->address_space_mem, &w->alias_pref_mem);
    memory_region_del_subregion(parent->address_space_mem, &w->alias_mem);
    memory_region_del_subregion(parent->address_space_io, &w->alias_io);
    pci_unregister_vga(pd);
}

static void pci_bridge_region_cleanup(PCIBridge *br)
{
    PCIBridgeWindows *w = &br->windows;
    object_unparent(OBJECT(&w->alias_io));
    object_unparent(OBJECT(&w->alias_mem));
    object_unparent(OBJECT(&w->alias_pref_mem));
    for (MemoryRegion &mr : w->alias_vga) {
        object_unparent(OBJECT(&mr));
    }
}

void pci_bridge_update_mappings(PCIBridge *br)
{
    memory_region_transaction_begin();
    pci_bridge_region_del(br);
    pci_bridge_region_cleanup(br);
    pci_bridge_region_init(br);
    memory_region_transaction_commit();
}

// ---- Configuration and reset ---------------------------------------------------------

void pci_bridge_write_config(PCIDevice *d, uint32_t address, uint32_t val, int len)
{
    PCIBridge *s = PCI_BRIDGE(d);
    uint16_t oldctl = pci_get_word(d->config + PCI_BRIDGE_CONTROL);
    pci_default_write_config(d, address, val, len);

    if (pci_ranges_overlap(address, len, PCI_COMMAND, 2) ||
        pci_ranges_overlap(address, len, PCI_IO_BASE, 2) ||
        pci_ranges_overlap(address, len, PCI_MEMORY_BASE, 20) ||
        pci_ranges_overlap(address, len, PCI_BRIDGE_CONTROL, 2)) {
        pci_bridge_update_mappings(s);
    }
    uint16_t newctl = pci_get_word(d->config + PCI_BRIDGE_CONTROL);
    if (~oldctl & newctl & PCI_BRIDGE_CTL_BUS_RESET) {
        bus_cold_reset(BUS(&s->sec_bus));
    }
}

void pci_bridge_disable_base_limit(PCIDevice *dev)
{
    uint8_t *conf = dev->config;
    conf[PCI_IO_BASE] |= 0xf0;
    conf[PCI_IO_LIMIT] &= 0x0f;
    pci_set_word(conf + PCI_MEMORY_BASE, pci_get_word(conf + PCI_MEMORY_BASE) | 0xfff0);
    pci_set_word(conf + PCI_MEMORY_LIMIT, pci_get_word(conf + PCI_MEMORY_LIMIT) & 0x000f);
    pci_set_word(conf + PCI_PREF_MEMORY_BASE, pci_get_word(conf + PCI_PREF_MEMORY_BASE) | 0xfff0);
    pci_set_word(conf + PCI_PREF_MEMORY_LIMIT, pci_get_word(conf + PCI_PREF_MEMORY_LIMIT) & 0x000f);
    pci_set_long(conf + PCI_PREF_BASE_UPPER32, 0);
    pci_set_long(conf + PCI_PREF_LIMIT_UPPER32, 0);
}

void pci_bridge_reset(DeviceState *dev)
{
    PCIDevice *d = PCI_DEVICE(dev);
    uint8_t *conf = d->config;
    memset(conf + PCI_PRIMARY_BUS, 0, 4);
    conf[PCI_IO_BASE] &= PCI_IO_RANGE_TYPE_MASK;
    conf[PCI_IO_LIMIT] &= PCI_IO_RANGE_TYPE_MASK;
    pci_set_word(conf + PCI_MEMORY_BASE, 0);
    pci_set_word(conf + PCI_MEMORY_LIMIT, 0);
    pci_set_word(conf + PCI_PREF_MEMORY_BASE,
                 pci_get_word(conf + PCI_PREF_MEMORY_BASE) & PCI_PREF_RANGE_TYPE_MASK);
    pci_set_word(conf + PCI_PREF_MEMORY_LIMIT,
                 pci_get_word(conf + PCI_PREF_MEMORY_LIMIT) & PCI_PREF_RANGE_TYPE_MASK);
    pci_set_long(conf + PCI_PREF_BASE_UPPER32, 0);
    pci_set_long(conf + PCI_PREF_LIMIT_UPPER32, 0);
    pci_set_word(conf + PCI_BRIDGE_CONTROL, 0);
    pci_bridge_update_mappings(PCI_BRIDGE(d));
}

// ---- Set-up and tear-down ------------------------------------------------------------

void pci_bridge_initfn(PCIDevice *dev, const char *typename_)
{
    PCIBus *parent = pci_get_bus(dev);
    PCIBridge *br = PCI_BRIDGE(dev);
    PCIBus *sec_bus = &br->sec_bus;

    pci_set_word(dev->config + PCI_STATUS, pci_get_word(dev->config + PCI_STATUS) | 0x00a0);
    pci_set_word(dev->config + PCI_CLASS_DEVICE, 0x0604);
    dev->config[PCI_HEADER_TYPE] =
        (uint8_t)((dev->config[PCI_HEADER_TYPE] & PCI_HEADER_TYPE_MULTI_FUNCTION) | 1);
    pci_set_word(dev->config + PCI_SEC_STATUS, 0x00a0);

    if (!br->bus_name && dev->zdev.id && *dev->zdev.id) {
        br->bus_name = dev->zdev.id;
    }
    zbus_init(sec_bus, sizeof(br->sec_bus), typename_, DEVICE(dev), br->bus_name);
    sec_bus->parent_dev = dev;
    sec_bus->map_irq = br->map_irq ? br->map_irq : pci_swizzle_map_irq_fn;
    if (pci_bus_is_express(sec_bus)) {
        sec_bus->flags |= PCI_BUS_EXTENDED_CONFIG_SPACE;
    }

    memory_region_init(&br->address_space_mem, OBJECT(br), "pci_bridge_pci", UINT64_MAX);
    address_space_init(&br->as_mem, &br->address_space_mem, "pci_bridge_pci_mem");
    memory_region_init(&br->address_space_io, OBJECT(br), "pci_bridge_io", 4 * GiB);
    address_space_init(&br->as_io, &br->address_space_io, "pci_bridge_pci_io");
    sec_bus->address_space_mem = &br->address_space_mem;
    sec_bus->address_space_io = &br->address_space_io;
    pci_bridge_region_init(br);
    ZLIST_INIT(&sec_bus->child);
    ZLIST_INSERT_HEAD(&parent->child, sec_bus, sibling);

    if (pci_bus_is_express(sec_bus) && !br->pcie_writeable_slt_bug) {
        dev->wmask[PCI_SEC_LATENCY_TIMER] = 0;
    }
}

void pci_bridge_exitfn(PCIDevice *dev)
{
    PCIBridge *br = PCI_BRIDGE(dev);
    assert(ZLIST_EMPTY(&br->sec_bus.child) && "a bridge's secondary bus has no child buses");
    ZLIST_REMOVE(&br->sec_bus, sibling);
    address_space_destroy(&br->as_mem);
    address_space_destroy(&br->as_io);
    pci_bridge_region_del(br);
    pci_bridge_region_cleanup(br);
}

int pci_bridge_ssvid_init(PCIDevice *dev, uint8_t offset, uint16_t svid, uint16_t ssid,
                          Error **errp)
{
    int pos = pci_add_capability(dev, PCI_CAP_ID_SSVID, offset, 8, errp);
    if (pos < 0) {
        return pos;
    }
    pci_set_word(dev->config + pos + 4, svid);
    pci_set_word(dev->config + pos + 6, ssid);
    return pos;
}

int pci_bridge_zuvo_reserve_cap_init(PCIDevice *dev, int cap_offset, PCIResReserve res,
                                     Error **errp)
{
    if (res.mem_pref_32 != UINT64_MAX && res.mem_pref_64 != UINT64_MAX) {
        error_setg(errp, "PCI resource reserve cap: PREF32 and PREF64 conflict");
        return -EINVAL;
    }
    if (res.mem_non_pref != UINT64_MAX && res.mem_non_pref >= 4 * GiB) {
        error_setg(errp, "PCI resource reserve cap: mem-reserve must be less than 4G");
        return -EINVAL;
    }
    if (res.mem_pref_32 != UINT64_MAX && res.mem_pref_32 >= 4 * GiB) {
        error_setg(errp, "PCI resource reserve cap: pref32-reserve  must be less than 4G");
        return -EINVAL;
    }
    if (res.bus == UINT32_MAX && res.io == UINT64_MAX && res.mem_non_pref == UINT64_MAX &&
        res.mem_pref_32 == UINT64_MAX && res.mem_pref_64 == UINT64_MAX) {
        return 0;
    }
    int offset = pci_add_capability(dev, PCI_CAP_ID_VNDR, (uint8_t)cap_offset, 32, errp);
    if (offset < 0) {
        return offset;
    }
    uint8_t *cap = dev->config + offset;
    cap[2] = 0x20;
    cap[3] = 1;
    pci_set_long(cap + 4, res.bus);
    pci_set_quad(cap + 8, res.io);
    pci_set_long(cap + 16, (uint32_t)res.mem_non_pref);
    pci_set_long(cap + 20, (uint32_t)res.mem_pref_32);
    pci_set_quad(cap + 24, res.mem_pref_64);
    return 0;
}

static void pci_bridge_class_init(ObjectClass *klass, const void *)
{
    // The bridge describes the functions behind it in the firmware's tables.
    ACPI_DEV_AML_IF_CLASS(klass)->build_dev_aml = build_pci_bridge_aml;
}

static void pci_bridge_register_types(void)
{
    static const InterfaceInfo interfaces[] = {{TYPE_ACPI_DEV_AML_IF}, {}};
    static const TypeInfo info = {
        .name = TYPE_PCI_BRIDGE,
        .parent = TYPE_PCI_DEVICE,
        .instance_size = sizeof(PCIBridge),
        .abstract = true,
        .class_init = pci_bridge_class_init,
        .interfaces = interfaces,
    };
    type_register_static(&info);
}

type_init(pci_bridge_register_types)
