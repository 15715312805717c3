// The test host bridge and test functions used by the PCI unit tests.
#include "util/osdep.h"
#include "test-pci.h"
#include "hw/core/sysbus.h"
#include "system/address-spaces.h"
#include "hw/pci/msi.h"
#include "hw/pci/msix.h"
#include "hw/pci/pci_bridge.h"
#include "hw/pci/pcie_port.h"
#include "util/error.h"

char test_pci_default_rom[4096];

static const char *test_host_root_bus_path(PCIHostState *, PCIBus *)
{
    return "0000:00";
}

static void test_host_class_init(ObjectClass *klass, const void *)
{
    PCI_HOST_BRIDGE_CLASS(klass)->root_bus_path = test_host_root_bus_path;
}

static void test_host_init(Object *obj)
{
    PCIHostState *s = PCI_HOST_BRIDGE(obj);
    memory_region_init_io(&s->conf_mem, obj, &pci_host_conf_le_ops, s, "pci-conf-idx", 4);
    memory_region_init_io(&s->data_mem, obj, &pci_host_data_le_ops, s, "pci-conf-data", 4);
}

static void test_fn_realize(PCIDevice *d, Error **)
{
    d->config[PCI_INTERRUPT_PIN] = 1;
}

static void test_fn_pm_realize(PCIDevice *d, Error **errp)
{
    test_fn_realize(d, errp);
    // Version 3, D1 supported, D2 not; the guest drives the D-state.
    if (pci_pm_init(d, TEST_PCI_PM_CAP, errp) < 0) {
        return;
    }
    pci_set_word(d->config + TEST_PCI_PM_CAP + PCI_PM_PMC, 0x0003 | PCI_PM_CAP_D1);
    pci_set_word(d->wmask + TEST_PCI_PM_CAP + PCI_PM_CTRL, PCI_PM_CTRL_STATE_MASK);
}

static uint64_t test_bar_read(void *opaque, hwaddr addr, unsigned size)
{
    uint64_t tag = (uintptr_t)opaque;
    uint32_t v = (uint32_t)((tag << 24) | (addr & 0xffffff));
    (void)size;
    return v;
}

static void test_bar_write(void *, hwaddr, uint64_t, unsigned) {}

static const MemoryRegionOps test_bar_ops = {
    .read = test_bar_read,
    .write = test_bar_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
};

static void test_fn_bars_realize(PCIDevice *d, Error **errp)
{
    TestPCIBarsState *s = reinterpret_cast<TestPCIBarsState *>(d);
    test_fn_pm_realize(d, errp);
    static const struct {
        int bar;
        uint8_t type;
        uint64_t size;
    } bars[] = {
        {0, 0, 0x1000},
        {1, PCI_BASE_ADDRESS_SPACE_IO, 0x100},
        {2, PCI_BASE_ADDRESS_MEM_TYPE_64 | PCI_BASE_ADDRESS_MEM_PREFETCH, 0x100000},
        {PCI_ROM_SLOT, 0, 0x10000},
    };
    for (const auto &b : bars) {
        memory_region_init_io(&s->bar[b.bar], OBJECT(d), &test_bar_ops,
                              (void *)(uintptr_t)TEST_PCI_BAR_TAG(b.bar), "test-bar", b.size);
        pci_register_bar(d, b.bar, b.type, &s->bar[b.bar]);
    }
}

static void test_fn_class_init(ObjectClass *klass, const void *data)
{
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    k->vendor_id = TEST_PCI_VENDOR;
    k->device_id = TEST_PCI_DEVICE;
    k->revision = 2;
    k->class_id = 0x00ff;
    k->realize = !data                                ? test_fn_realize
                 : strcmp((const char *)data, "bars") ? test_fn_pm_realize
                                                      : test_fn_bars_realize;
    DEVICE_CLASS(klass)->hotpluggable = true;
}

static void test_fn_msi_realize(PCIDevice *d, Error **errp)
{
    test_fn_realize(d, errp);
    if (msi_init(d, 0, 4, true, true, errp) < 0) {
        return;
    }
    if (msix_init_exclusive_bar(d, TEST_PCI_MSIX_VECTORS, 1, errp) < 0) {
        msi_uninit(d);
    }
}

static void test_fn_msi_exit(PCIDevice *d)
{
    msix_uninit_exclusive_bar(d);
    msi_uninit(d);
}

static void test_fn_msi_class_init(ObjectClass *klass, const void *)
{
    test_fn_class_init(klass, nullptr);
    PCI_DEVICE_CLASS(klass)->realize = test_fn_msi_realize;
    PCI_DEVICE_CLASS(klass)->exit = test_fn_msi_exit;
}

static void test_fn_rom_class_init(ObjectClass *klass, const void *)
{
    test_fn_class_init(klass, nullptr);
    PCI_DEVICE_CLASS(klass)->romfile = test_pci_default_rom;
}

static void test_bridge_realize(PCIDevice *d, Error **)
{
    pci_bridge_initfn(d, TYPE_PCI_BUS);
}

static void test_bridge_class_init(ObjectClass *klass, const void *)
{
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    k->realize = test_bridge_realize;
    k->exit = pci_bridge_exitfn;
    k->config_write = pci_bridge_write_config;
    device_class_set_legacy_reset(DEVICE_CLASS(klass), pci_bridge_reset);
    DEVICE_CLASS(klass)->hotpluggable = true;
    k->vendor_id = 0x1b36;
    k->device_id = 0x0001;
    k->class_id = 0x0604;
}

// ---- Express -------------------------------------------------------------------------

static void test_root_port_init(Object *obj)
{
    PCIESlot *s = PCIE_SLOT(obj);
    s->slot = TEST_PCIE_SLOT_NR;
    s->chassis = 1;
    s->speed = ZUVO_PCI_EXP_LNK_8GT;
    s->width = ZUVO_PCI_EXP_LNK_X4;
    PCI_DEVICE(obj)->cap_present |= ZUVO_PCIE_SLTCAP_PCP;
}

static void test_root_port_nohp_init(Object *obj)
{
    PCIE_SLOT(obj)->hotplug = false;
}

static void test_root_port_realize(PCIDevice *d, Error **errp)
{
    pci_bridge_initfn(d, TYPE_PCIE_BUS);
    d->config[PCI_INTERRUPT_PIN] = 1;
    if (pcie_cap_init(d, 0, PCI_EXP_TYPE_ROOT_PORT, 1, errp) < 0) {
        pci_bridge_exitfn(d);
        return;
    }
    pcie_cap_deverr_init(d);
    pcie_cap_slot_init(d, PCIE_SLOT(d));
    pcie_cap_root_init(d);
}

static void test_root_port_exit(PCIDevice *d)
{
    pcie_cap_exit(d);
    pci_bridge_exitfn(d);
}

static void test_root_port_write_config(PCIDevice *d, uint32_t addr, uint32_t val, int len)
{
    uint16_t ctl, sta;
    pcie_cap_slot_get(d, &ctl, &sta);
    pci_bridge_write_config(d, addr, val, len);
    pcie_cap_slot_write_config(d, ctl, sta, addr, val, len);
}

static void test_root_port_reset(DeviceState *dev)
{
    PCIDevice *d = PCI_DEVICE(dev);
    pci_bridge_reset(dev);
    pcie_cap_deverr_reset(d);
    pcie_cap_root_reset(d);
    pcie_cap_slot_reset(d);
}

static void test_root_port_class_init(ObjectClass *klass, const void *)
{
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    k->realize = test_root_port_realize;
    k->exit = test_root_port_exit;
    k->config_write = test_root_port_write_config;
    k->vendor_id = 0x1b36;
    k->device_id = 0x000c;
    k->class_id = 0x0604;
    device_class_set_legacy_reset(DEVICE_CLASS(klass), test_root_port_reset);
    DEVICE_CLASS(klass)->hotpluggable = true;
}

static void test_ep_realize(PCIDevice *d, Error **errp)
{
    d->config[PCI_INTERRUPT_PIN] = 1;
    Error *err = nullptr;
    int pos = pcie_cap_init(d, 0, PCI_EXP_TYPE_ENDPOINT, 0, &err);
    if (pos < 0) {
        error_propagate(errp, err);
        return;
    }
    pcie_cap_deverr_init(d);
    pcie_cap_flr_init(d);
}

static void test_ep_write_config(PCIDevice *d, uint32_t addr, uint32_t val, int len)
{
    pci_default_write_config(d, addr, val, len);
    pcie_cap_flr_write_config(d, addr, val, len);
}

static void test_ep_class_init(ObjectClass *klass, const void *)
{
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    k->realize = test_ep_realize;
    k->exit = pcie_cap_exit;
    k->config_write = test_ep_write_config;
    k->vendor_id = TEST_PCI_VENDOR;
    k->device_id = 0x11e9;
    k->class_id = 0x00ff;
    DEVICE_CLASS(klass)->hotpluggable = true;
}

static void test_nic_class_init(ObjectClass *klass, const void *)
{
    PCI_DEVICE_CLASS(klass)->class_id = 0x0200;
}

void test_pci_register_types(void)
{
    static bool done;
    if (done) {
        return;
    }
    done = true;
    static const InterfaceInfo conventional[] = {{INTERFACE_CONVENTIONAL_PCI_DEVICE}, {}};
    static const InterfaceInfo express[] = {{INTERFACE_PCIE_DEVICE}, {}};
    static const TypeInfo infos[] = {
        {.name = TYPE_TEST_PCI_HOST,
         .parent = TYPE_PCI_HOST_BRIDGE,
         .instance_size = sizeof(PCIHostState),
         .instance_init = test_host_init,
         .class_init = test_host_class_init},
        {.name = TYPE_TEST_PCI_FN,
         .parent = TYPE_PCI_DEVICE,
         .instance_size = sizeof(PCIDevice),
         .class_init = test_fn_class_init,
         .interfaces = conventional},
        {.name = TYPE_TEST_PCI_FN_PM,
         .parent = TYPE_PCI_DEVICE,
         .instance_size = sizeof(PCIDevice),
         .class_init = test_fn_class_init,
         .class_data = "pm",
         .interfaces = conventional},
        {.name = TYPE_TEST_PCI_FN_BARS,
         .parent = TYPE_PCI_DEVICE,
         .instance_size = sizeof(TestPCIBarsState),
         .class_init = test_fn_class_init,
         .class_data = "bars",
         .interfaces = conventional},
        {.name = TYPE_TEST_PCI_FN_ROM,
         .parent = TYPE_PCI_DEVICE,
         .instance_size = sizeof(PCIDevice),
         .class_init = test_fn_rom_class_init,
         .interfaces = conventional},
        {.name = TYPE_TEST_PCI_FN_MSI,
         .parent = TYPE_PCI_DEVICE,
         .instance_size = sizeof(PCIDevice),
         .class_init = test_fn_msi_class_init,
         .interfaces = conventional},
        {.name = TYPE_TEST_PCIE_ROOT_PORT,
         .parent = TYPE_PCIE_SLOT,
         .instance_size = sizeof(PCIESlot),
         .instance_init = test_root_port_init,
         .class_init = test_root_port_class_init,
         .interfaces = express},
        {.name = TYPE_TEST_PCIE_ROOT_PORT_NOHP,
         .parent = TYPE_TEST_PCIE_ROOT_PORT,
         .instance_size = sizeof(PCIESlot),
         .instance_init = test_root_port_nohp_init},
        {.name = TYPE_TEST_PCIE_EP,
         .parent = TYPE_PCI_DEVICE,
         .instance_size = sizeof(PCIDevice),
         .class_init = test_ep_class_init,
         .interfaces = express},
        {.name = TYPE_TEST_PCIE_NIC,
         .parent = TYPE_TEST_PCIE_EP,
         .instance_size = sizeof(PCIDevice),
         .class_init = test_nic_class_init},
        {.name = TYPE_TEST_PCI_BRIDGE_FN,
         .parent = TYPE_PCI_BRIDGE,
         .instance_size = sizeof(PCIBridge),
         .class_init = test_bridge_class_init,
         .interfaces = conventional},
    };
    type_register_static_array(infos, ARRAY_SIZE(infos));
}

PCIHostState *test_pci_host_new(uint8_t devfn_min, const char *bus_type)
{
    test_pci_register_types();
    DeviceState *dev = zdev_new(TYPE_TEST_PCI_HOST);
    PCIHostState *s = PCI_HOST_BRIDGE(dev);
    sysbus_realize_and_unref(SYS_BUS_DEVICE(dev), &error_abort);
    s->bus =
        pci_root_bus_new(dev, "pci.0", get_system_memory(), get_system_io(), devfn_min, bus_type);
    memory_region_add_subregion(get_system_io(), 0xcf8, &s->conf_mem);
    memory_region_add_subregion(get_system_io(), 0xcfc, &s->data_mem);
    return s;
}

void test_pci_host_destroy(PCIHostState *s)
{
    memory_region_del_subregion(get_system_io(), &s->conf_mem);
    memory_region_del_subregion(get_system_io(), &s->data_mem);
    object_unparent(OBJECT(s));
}
