// The test host bridge and test functions used by the PCI unit tests.
#include "util/osdep.h"
#include "test-pci.h"
#include "hw/core/sysbus.h"
#include "system/address-spaces.h"
#include "hw/pci/msi.h"
#include "hw/pci/msix.h"
#include "hw/pci/pci_bridge.h"
#include "hw/pci/pcie_aer.h"
#include "hw/pci/pcie_doe.h"
#include "hw/pci/pcie_port.h"
#include "hw/pci/pcie_sriov.h"
#include "hw/core/zdev-properties.h"
#include "util/error.h"

// Supplies the PCI hardware that unit tests plug together: a host bridge with a root bus,
// conventional functions, bridges and ports, and Express endpoints with error reporting, DOE or
// SR-IOV. Creating a host first registers one table of types; from then on a device can be made by
// type name, its class_init fills in ids and callbacks, and its realize callback builds the
// capabilities and BARs that its exit callback takes down. Variants are made by layering: a
// realize, exit or config handler calls the simpler one and adds its own step. Config writes go to
// the generic handler as well as to the capability handlers, and the order between them matters.
// Hosts share the global I/O space, so test_pci_host_destroy must pair with test_pci_host_new.
char test_pci_default_rom[4096];

static const char *test_host_root_bus_path(PCIHostState *, PCIBus *)
{
    return "0000:00";
}

static void test_host_class_init(ObjectClass *klass, const void *)
{
    PCI_HOST_BRIDGE_CLASS(klass)->root_bus_path = test_host_root_bus_path;
}

// Prepares the two config-access regions but maps neither: test_pci_host_new places them in I/O
// space. Both get the host state as their opaque pointer, so they live and die with this object.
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

// Adds a power-management capability on top of test_fn_realize. The BAR variant calls this too, so
// a change here reaches both types.
static void test_fn_pm_realize(PCIDevice *d, Error **errp)
{
    test_fn_realize(d, errp);
    // Version 3, D1 supported, D2 not; the guest drives the D-state.
    if (pci_pm_init(d, TEST_PCI_PM_CAP, errp) < 0) {
        // The capability registers are written below at a fixed offset, so that must not happen
        // when the capability could not be placed there.
        return;
    }
    pci_set_word(d->config + TEST_PCI_PM_CAP + PCI_PM_PMC, 0x0003 | PCI_PM_CAP_D1);
    // wmask holds the bits a config write may change; adding the state field lets a guest move the
    // function between D-states.
    pci_set_word(d->wmask + TEST_PCI_PM_CAP + PCI_PM_CTRL, PCI_PM_CTRL_STATE_MASK);
}

// Makes every read tell which BAR and offset it reached: the opaque pointer is not a pointer but a
// small tag, put in the top byte, with the low 24 bits of the offset below it. Tag 0x12 at offset
// 0x34 reads 0x12000034. The cast to 32 bits keeps just the low 8 bits of the tag, so tags must
// differ within a byte; the largest region using these ops, 0x100000 bytes, fits in the 24 offset
// bits.
static uint64_t test_bar_read(void *opaque, hwaddr addr, unsigned size)
{
    uint64_t tag = (uintptr_t)opaque;
    uint32_t v = (uint32_t)((tag << 24) | (addr & 0xffffff));
    (void)size;
    return v;
}

// Writes are dropped, so reads of a BAR give the same pattern whatever was stored before.
static void test_bar_write(void *, hwaddr, uint64_t, unsigned) {}

static const MemoryRegionOps test_bar_ops = {
    .read = test_bar_read,
    .write = test_bar_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
};

// Adds three BARs and an expansion ROM region to the power-management function. All four share
// test_bar_ops and differ by tag, so a test can see from the value read whether an access was
// routed to the right region.
static void test_fn_bars_realize(PCIDevice *d, Error **errp)
{
    // The cast holds as long as the PCIDevice is the first member of TestPCIBarsState and the type
    // is registered with the size of that larger struct.
    TestPCIBarsState *s = reinterpret_cast<TestPCIBarsState *>(d);
    test_fn_pm_realize(d, errp);
    // BAR 2 is a 64-bit one and so also takes the register of BAR 3 for its upper half; a new
    // entry must not use number 3. The sizes are powers of two, as BAR sizing needs.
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
        // The region is indexed by BAR number, not by position in the table, so s->bar must reach
        // up to PCI_ROM_SLOT.
        memory_region_init_io(&s->bar[b.bar], OBJECT(d), &test_bar_ops,
                              (void *)(uintptr_t)TEST_PCI_BAR_TAG(b.bar), "test-bar", b.size);
        pci_register_bar(d, b.bar, b.type, &s->bar[b.bar]);
    }
}

// Serves several types, with the class data choosing the realize callback. It is also called
// directly with a null pointer by the MSI and ROM class_init functions, which then replace or add
// fields.
static void test_fn_class_init(ObjectClass *klass, const void *data)
{
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    k->vendor_id = TEST_PCI_VENDOR;
    k->device_id = TEST_PCI_DEVICE;
    k->revision = 2;
    k->class_id = 0x00ff;
    // strcmp gives 0 on a match, so the order reads backwards: null data takes the plain realize,
    // "bars" the BAR one, and any other string, such as "pm", the power-management one. A new data
    // string needs its own test here or it silently becomes a power-management function.
    k->realize = !data                                ? test_fn_realize
                 : strcmp((const char *)data, "bars") ? test_fn_pm_realize
                                                      : test_fn_bars_realize;
    DEVICE_CLASS(klass)->hotpluggable = true;
}

// Sets up MSI with 4 vectors and then MSI-X with its table in BAR 1. A failure of the second step
// undoes the first, so a failed realize leaves no MSI state behind.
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

// The class keeps a pointer to the test_pci_default_rom buffer, not a copy of its text. A test can
// therefore change the buffer after the class exists, and the class field shows the new file name;
// the buffer limits that name to 4095 characters and a terminator.
static void test_fn_rom_class_init(ObjectClass *klass, const void *)
{
    test_fn_class_init(klass, nullptr);
    PCI_DEVICE_CLASS(klass)->romfile = test_pci_default_rom;
}

// The bridge needs no capability of its own, so the library's exit, config write and reset
// callbacks are used directly in the class below.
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

// Runs after test_root_port_init, since a parent type's instance_init comes first. It can thus
// change one field and keep the slot number, speed and width set there.
static void test_root_port_nohp_init(Object *obj)
{
    PCIE_SLOT(obj)->hotplug = false;
}

// The bridge part comes first and is the one step to undo if the Express capability fails. The
// error, slot and root setup all work on registers inside that capability, so they must follow
// pcie_cap_init.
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

// Slot control and status are saved before the bridge handler runs, because that handler changes
// the config bytes. The slot handler needs the old values to tell what this write changed; reading
// them afterwards would make old and new look the same.
static void test_root_port_write_config(PCIDevice *d, uint32_t addr, uint32_t val, int len)
{
    uint16_t ctl, sta;
    pcie_cap_slot_get(d, &ctl, &sta);
    pci_bridge_write_config(d, addr, val, len);
    pcie_cap_slot_write_config(d, ctl, sta, addr, val, len);
}

// The reset of the bridge part does not stand in for the Express registers, so device error, root
// and slot state are each reset here. A capability added in realize with state of its own needs
// its reset call added here.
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
    // A local error is used so that the failure is reported through error_propagate, which also
    // copes with a caller that passed a null errp.
    Error *err = nullptr;
    int pos = pcie_cap_init(d, 0, PCI_EXP_TYPE_ENDPOINT, 0, &err);
    if (pos < 0) {
        error_propagate(errp, err);
        return;
    }
    pcie_cap_deverr_init(d);
    pcie_cap_flr_init(d);
}

// The default handler stores the write first, and the function-level-reset handler then acts on
// it. Reversing them would let the stored write land after a reset it had asked for.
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

// The parent endpoint's class_init has already filled the class, so changing the class code is
// enough; ids and callbacks stay those of the endpoint.
static void test_nic_class_init(ObjectClass *klass, const void *)
{
    PCI_DEVICE_CLASS(klass)->class_id = 0x0200;
}

// ---- Express functions with error reporting ------------------------------------------

// MSI, MSI-X and the capability; false with ERRP set (nothing left behind).
static bool test_aer_interrupts_init(PCIDevice *d, Error **errp)
{
    d->config[PCI_INTERRUPT_PIN] = 1;
    if (msi_init(d, 0, 1, true, false, errp) < 0) {
        return false;
    }
    if (msix_init_exclusive_bar(d, TEST_PCIE_MSIX_VECTORS, 0, errp) < 0) {
        msi_uninit(d);
        return false;
    }
    // Marks vectors 0 to TEST_PCIE_MSIX_VECTORS - 1 as in use at realize, so tests can have
    // interrupts sent on them without a driver step of their own.
    for (unsigned v = 0; v < TEST_PCIE_MSIX_VECTORS; v++) {
        msix_vector_use(d, v);
    }
    if (pcie_aer_init(d, PCI_ERR_VER, TEST_PCIE_AER_CAP, PCI_ERR_SIZEOF, errp) < 0) {
        pcie_aer_exit(d);
        msix_uninit_exclusive_bar(d);
        msi_uninit(d);
        return false;
    }
    return true;
}

static void test_aer_interrupts_exit(PCIDevice *d)
{
    pcie_aer_exit(d);
    msix_uninit_exclusive_bar(d);
    msi_uninit(d);
}

// One realize for both the root port and the downstream port. Each failure path undoes the earlier
// steps in reverse order: capability, then bridge.
static void test_aer_port_realize(PCIDevice *d, Error **errp)
{
    const char *kind = object_class_get_name(object_get_class(OBJECT(d)));
    // The role comes from the exact type name, not from a cast. A type derived from the AER root
    // port would have another name and be set up as a downstream port.
    bool root = !strcmp(kind, TYPE_TEST_PCIE_AER_ROOT_PORT);
    pci_bridge_initfn(d, TYPE_PCIE_BUS);
    if (pcie_cap_init(d, 0, root ? PCI_EXP_TYPE_ROOT_PORT : PCI_EXP_TYPE_DOWNSTREAM, 1, errp) < 0) {
        pci_bridge_exitfn(d);
        return;
    }
    pcie_cap_deverr_init(d);
    if (root) {
        pcie_cap_root_init(d);
    }
    if (!test_aer_interrupts_init(d, errp)) {
        pcie_cap_exit(d);
        pci_bridge_exitfn(d);
        return;
    }
    // Must wait until test_aer_interrupts_init has created the AER capability, because the root
    // registers lie inside it.
    if (root) {
        pcie_aer_root_init(d);
    }
}

// Takes things down in the reverse order of test_aer_port_realize, for both kinds of port.
static void test_aer_port_exit(PCIDevice *d)
{
    test_aer_interrupts_exit(d);
    pcie_cap_exit(d);
    pci_bridge_exitfn(d);
}

// The root command register is read before the write is stored, since the root handler compares
// old and new to see which interrupt enables changed. For a downstream port the value is read but
// not used.
static void test_aer_port_write_config(PCIDevice *d, uint32_t addr, uint32_t val, int len)
{
    uint32_t root_cmd = pci_get_long(d->config + d->exp.aer_cap + PCI_ERR_ROOT_COMMAND);
    pci_bridge_write_config(d, addr, val, len);
    pcie_aer_write_config(d, addr, val, len);
    if (pcie_cap_get_type(d) == PCI_EXP_TYPE_ROOT_PORT) {
        pcie_aer_root_write_config(d, addr, val, len, root_cmd);
    }
}

// Root registers are reset for root ports alone, matching the setup that realize did for them. The
// port type is read back from the Express capability, so no flag has to be kept.
static void test_aer_port_reset(DeviceState *dev)
{
    PCIDevice *d = PCI_DEVICE(dev);
    pci_bridge_reset(dev);
    pcie_cap_deverr_reset(d);
    if (pcie_cap_get_type(d) == PCI_EXP_TYPE_ROOT_PORT) {
        pcie_cap_root_reset(d);
        pcie_aer_root_reset(d);
    }
}

// Migrated state of the AER types: the generic PCI device at offset 0, then the error log kept
// outside config space. Offsets are relative to PCIDevice, which is why ports and endpoint can
// share the list. Fields are sent in this order, so changing it changes the stream format.
static const VMStateField vmstate_test_aer_fields[] = {
    {.name = "parent_obj",
     .offset = 0,
     .size = sizeof(PCIDevice),
     .flags = VMS_STRUCT,
     .vmsd = &vmstate_pci_device},
    VMSTATE_STRUCT(exp.aer_log, PCIDevice, 0, vmstate_pcie_aer_log, PCIEAERLog),
    VMSTATE_END_OF_LIST(),
};

static const VMStateDescription vmstate_test_aer = {
    .name = "test-pcie-aer",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = vmstate_test_aer_fields,
};

// Shared by the AER ports and the AER endpoint, since the log limit lies in the common PCIDevice.
// It sets the size of the error log and so has to be given before realize.
static const Property test_aer_props[] = {
    DEFINE_PROP_UINT16("aer_log_max", PCIDevice, exp.aer_log.log_max, PCIE_AER_LOG_MAX_DEFAULT),
};

static void test_aer_port_class_init(ObjectClass *klass, const void *)
{
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    DeviceClass *dc = DEVICE_CLASS(klass);
    k->realize = test_aer_port_realize;
    k->exit = test_aer_port_exit;
    k->config_write = test_aer_port_write_config;
    k->vendor_id = 0x1b36;
    k->device_id = 0x000c;
    k->class_id = 0x0604;
    device_class_set_legacy_reset(dc, test_aer_port_reset);
    device_class_set_props(dc, test_aer_props);
    dc->vmsd = &vmstate_test_aer;
    dc->hotpluggable = true;
}

// Follows the port's pattern without the bridge and root steps: the Express capability must exist
// before AER is added, and is removed again if the interrupts or AER fail.
static void test_aer_ep_realize(PCIDevice *d, Error **errp)
{
    if (pcie_cap_init(d, 0, PCI_EXP_TYPE_ENDPOINT, 0, errp) < 0) {
        return;
    }
    pcie_cap_deverr_init(d);
    if (!test_aer_interrupts_init(d, errp)) {
        pcie_cap_exit(d);
    }
}

static void test_aer_ep_exit(PCIDevice *d)
{
    test_aer_interrupts_exit(d);
    pcie_cap_exit(d);
}

// The default handler stores the value before the AER handler looks at it.
// test_doe_ep_write_config calls this as its last step.
static void test_aer_ep_write_config(PCIDevice *d, uint32_t addr, uint32_t val, int len)
{
    pci_default_write_config(d, addr, val, len);
    pcie_aer_write_config(d, addr, val, len);
}

static void test_aer_ep_reset(DeviceState *dev)
{
    pcie_cap_deverr_reset(PCI_DEVICE(dev));
}

static void test_aer_ep_class_init(ObjectClass *klass, const void *)
{
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    DeviceClass *dc = DEVICE_CLASS(klass);
    k->realize = test_aer_ep_realize;
    k->exit = test_aer_ep_exit;
    k->config_write = test_aer_ep_write_config;
    k->vendor_id = TEST_PCI_VENDOR;
    k->device_id = 0x11ea;
    k->class_id = 0x00ff;
    device_class_set_legacy_reset(dc, test_aer_ep_reset);
    device_class_set_props(dc, test_aer_props);
    dc->vmsd = &vmstate_test_aer;
    dc->hotpluggable = true;
}

// Hands the request mailbox back as the response, so the reply has the header and length the
// requester wrote.
static bool test_doe_echo(DOECap *doe_cap)
{
    pcie_doe_set_rsp(doe_cap, pcie_doe_get_write_mbox_ptr(doe_cap));
    return true;
}

// Answers with the largest object possible, to exercise the length encoding and the far end of the
// mailbox. The last dword carries a marker, so a reader that stops early or loses count will miss
// it.
static bool test_doe_whole(DOECap *doe_cap)
{
    // g_autofree releases the buffer on return, so nothing may keep using rsp after this function
    // ends. The zeroed allocation makes the dwords between header and marker read as 0.
    g_autofree uint32_t *rsp = g_new0(uint32_t, PCI_DOE_DW_SIZE_MAX);
    // The first header dword has the vendor in its low 16 bits and the object type from bit 16 up:
    // vendor 0x1234 with type 2 would give 0x00021234.
    rsp[0] = TEST_DOE_VENDOR | (TEST_DOE_WHOLE << 16);
    rsp[1] = 0; // the largest length
    rsp[PCI_DOE_DW_SIZE_MAX - 1] = 0x5a5a5a5a;
    pcie_doe_set_rsp(doe_cap, rsp);
    return true;
}

// The empty entry ends the list; new protocols go before it.
static DOEProtocol test_doe_protocols[] = {
    {TEST_DOE_VENDOR, TEST_DOE_ECHO, test_doe_echo},
    {TEST_DOE_VENDOR, TEST_DOE_WHOLE, test_doe_whole},
    {},
};

// Builds on the AER endpoint and adds a DOE mailbox with interrupt support.
static void test_doe_ep_realize(PCIDevice *d, Error **errp)
{
    // test_aer_ep_realize returns nothing and errp may be null, so a local error is the way to
    // learn that it failed. Without the check a mailbox would be added to a device whose
    // capabilities are gone.
    Error *err = nullptr;
    test_aer_ep_realize(d, &err);
    if (err) {
        error_propagate(errp, err);
        return;
    }
    TestPCIeDOEState *s = reinterpret_cast<TestPCIeDOEState *>(d);
    s->doe = g_new0(DOECap, 1);
    pcie_doe_init(d, s->doe, TEST_PCIE_DOE_CAP, test_doe_protocols, true, 0);
}

// The mailbox goes first, then the AER endpoint parts beneath it, the reverse of realize. Clearing
// the pointer keeps a stale mailbox from being reached later.
static void test_doe_ep_exit(PCIDevice *d)
{
    TestPCIeDOEState *s = reinterpret_cast<TestPCIeDOEState *>(d);
    pcie_doe_fini(s->doe);
    s->doe = nullptr;
    test_aer_ep_exit(d);
}

// The mailbox handler gets the first look and says whether the address is one of its registers;
// anything it declines is read from plain config space.
static uint32_t test_doe_ep_read_config(PCIDevice *d, uint32_t addr, int len)
{
    uint32_t v = 0;
    if (pcie_doe_read_config(reinterpret_cast<TestPCIeDOEState *>(d)->doe, addr, len, &v)) {
        return v;
    }
    return pci_default_read_config(d, addr, len);
}

// Unlike the read path, this always goes on to the endpoint's handler, so a write to a mailbox
// register also passes through the default and AER handlers.
static void test_doe_ep_write_config(PCIDevice *d, uint32_t addr, uint32_t val, int len)
{
    pcie_doe_write_config(reinterpret_cast<TestPCIeDOEState *>(d)->doe, addr, val, len);
    test_aer_ep_write_config(d, addr, val, len);
}

// Ids, class code, reset, properties and migration state come from the AER endpoint class, which
// is this type's parent; just the four callbacks that know about the mailbox are replaced.
static void test_doe_ep_class_init(ObjectClass *klass, const void *)
{
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    k->realize = test_doe_ep_realize;
    k->exit = test_doe_ep_exit;
    k->config_read = test_doe_ep_read_config;
    k->config_write = test_doe_ep_write_config;
}

// ---- SR-IOV ----------------------------------------------------------------------------

static const VMStateField vmstate_test_pcie_fn_fields[] = {
    {.name = "parent_obj",
     .offset = 0,
     .size = sizeof(PCIDevice),
     .flags = VMS_STRUCT,
     .vmsd = &vmstate_pci_device},
    VMSTATE_END_OF_LIST(),
};

static const VMStateDescription vmstate_test_pcie_fn = {
    .name = "test-pcie-fn",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = vmstate_test_pcie_fn_fields,
};

// Lays out the extended capabilities from TEST_PCIE_SRIOV_CAP on and then enables virtual
// functions in one of two ways: made by the SR-IOV code itself, or gathered from devices the user
// created.
static void test_pf_realize(PCIDevice *d, Error **errp)
{
    TestPCIePFState *s = reinterpret_cast<TestPCIePFState *>(d);
    if (pcie_cap_init(d, 0, PCI_EXP_TYPE_ENDPOINT, 0, errp) < 0) {
        return;
    }
    uint16_t offset = TEST_PCIE_SRIOV_CAP;
    if (s->ari) {
        pcie_ari_init(d, offset);
        // With ARI on, that capability takes the first place and SR-IOV moves up by its size, so a
        // test must not expect SR-IOV at TEST_PCIE_SRIOV_CAP in that case.
        offset += PCI_EXT_CAP_ARI_SIZEOF;
    }
    if (s->user_vfs) {
        // The result is kept for the tests to inspect; a negative value means failure. This path
        // returns without declaring VF BARs, which are set further down for the other mode.
        s->sriov_added = pcie_sriov_pf_init_from_user_created_vfs(d, offset, errp);
        if (s->sriov_added < 0) {
            pcie_cap_exit(d);
        }
        return;
    }
    // The count is passed twice, as initial and as total VFs. With the default properties (total
    // 4, offset 1, stride 1) the VFs of a function at devfn 0 get routing ids 1, 2, 3 and 4.
    if (!pcie_sriov_pf_init(d, offset, TYPE_TEST_PCIE_VF, TEST_PCIE_VF_DEVICE, s->vf_total,
                            s->vf_total, s->vf_offset, s->vf_stride, errp)) {
        pcie_cap_exit(d);
        return;
    }
    // VF BAR 0 has the same type and size as the region test_vf_realize registers; change them
    // together.
    pcie_sriov_pf_init_vf_bar(d, 0, 0, 0x1000);
    pcie_sriov_pf_init_vf_bar(d, 2, PCI_BASE_ADDRESS_MEM_TYPE_64 | PCI_BASE_ADDRESS_MEM_PREFETCH,
                              0x100000);
}

// SR-IOV is shut down while the Express capability is still there, the reverse of the order in
// realize.
static void test_pf_exit(PCIDevice *d)
{
    pcie_sriov_pf_exit(d);
    pcie_cap_exit(d);
}

static const Property test_pf_props[] = {
    DEFINE_PROP_UINT16("vf-total", TestPCIePFState, vf_total, 4),
    DEFINE_PROP_UINT16("vf-offset", TestPCIePFState, vf_offset, 1),
    DEFINE_PROP_UINT16("vf-stride", TestPCIePFState, vf_stride, 1),
    DEFINE_PROP_BOOL("user-vfs", TestPCIePFState, user_vfs, false),
    DEFINE_PROP_BOOL("ari", TestPCIePFState, ari, false),
};

static void test_pf_class_init(ObjectClass *klass, const void *)
{
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    DeviceClass *dc = DEVICE_CLASS(klass);
    k->realize = test_pf_realize;
    k->exit = test_pf_exit;
    k->vendor_id = TEST_PCI_VENDOR;
    k->device_id = 0x11ef;
    k->class_id = 0x0200;
    device_class_set_props(dc, test_pf_props);
    dc->vmsd = &vmstate_test_pcie_fn;
    dc->hotpluggable = true;
}

// Registers BAR 0 with the ops and tag of the BAR test function, so a read at offset 0x10 of a VF
// gives the same value as BAR 0 of that function and proves the routing alone, not which VF
// answered.
static void test_vf_realize(PCIDevice *d, Error **errp)
{
    TestPCIeVFState *s = reinterpret_cast<TestPCIeVFState *>(d);
    if (pcie_cap_init(d, 0, PCI_EXP_TYPE_ENDPOINT, 0, errp) < 0) {
        return;
    }
    memory_region_init_io(&s->bar, OBJECT(d), &test_bar_ops, (void *)(uintptr_t)TEST_PCI_BAR_TAG(0),
                          "test-vf-bar", 0x1000);
    pci_register_bar(d, 0, 0, &s->bar);
}

static void test_vf_class_init(ObjectClass *klass, const void *)
{
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    DeviceClass *dc = DEVICE_CLASS(klass);
    k->realize = test_vf_realize;
    k->exit = pcie_cap_exit;
    k->vendor_id = TEST_PCI_VENDOR;
    k->device_id = TEST_PCIE_VF_DEVICE;
    k->class_id = 0x0200;
    // Lets a VF be created as a device of its own, which the user-vfs mode of the PF depends on.
    k->sriov_vf_user_creatable = true;
    dc->vmsd = &vmstate_test_pcie_fn;
    dc->hotpluggable = true;
}

// May be called any number of times: the flag makes later calls return at once, since a type name
// must be registered once. test_pci_host_new calls it, so a test needs to call it itself only when
// it uses the types before making a host.
void test_pci_register_types(void)
{
    static bool done;
    if (done) {
        return;
    }
    done = true;
    static const InterfaceInfo conventional[] = {{INTERFACE_CONVENTIONAL_PCI_DEVICE}, {}};
    static const InterfaceInfo express[] = {{INTERFACE_PCIE_DEVICE}, {}};
    // Parents are given by name. Types derived from another test type can leave out class_init and
    // interfaces and inherit them, as the root port without hotplug does. An instance_size must
    // cover the struct that the type's callbacks cast to.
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
        {.name = TYPE_TEST_PCIE_AER_ROOT_PORT,
         .parent = TYPE_PCIE_PORT,
         .instance_size = sizeof(PCIEPort),
         .class_init = test_aer_port_class_init,
         .interfaces = express},
        {.name = TYPE_TEST_PCIE_AER_DOWN_PORT,
         .parent = TYPE_PCIE_PORT,
         .instance_size = sizeof(PCIEPort),
         .class_init = test_aer_port_class_init,
         .interfaces = express},
        {.name = TYPE_TEST_PCIE_AER_EP,
         .parent = TYPE_PCI_DEVICE,
         .instance_size = sizeof(PCIDevice),
         .class_init = test_aer_ep_class_init,
         .interfaces = express},
        {.name = TYPE_TEST_PCIE_DOE_EP,
         .parent = TYPE_TEST_PCIE_AER_EP,
         .instance_size = sizeof(TestPCIeDOEState),
         .class_init = test_doe_ep_class_init},
        {.name = TYPE_TEST_PCIE_PF,
         .parent = TYPE_PCI_DEVICE,
         .instance_size = sizeof(TestPCIePFState),
         .class_init = test_pf_class_init,
         .interfaces = express},
        {.name = TYPE_TEST_PCIE_VF,
         .parent = TYPE_PCI_DEVICE,
         .instance_size = sizeof(TestPCIeVFState),
         .class_init = test_vf_class_init,
         .interfaces = express},
        {.name = TYPE_TEST_PCI_BRIDGE_FN,
         .parent = TYPE_PCI_BRIDGE,
         .instance_size = sizeof(PCIBridge),
         .class_init = test_bridge_class_init,
         .interfaces = conventional},
    };
    type_register_static_array(infos, ARRAY_SIZE(infos));
}

// Returns a realized host with a root bus and its config ports mapped. The ports are at fixed
// addresses in the global I/O space, so a host should be destroyed before the next is made.
// Failure to realize aborts the test, so callers get no null result to check.
PCIHostState *test_pci_host_new(uint8_t devfn_min, const char *bus_type)
{
    test_pci_register_types();
    DeviceState *dev = zdev_new(TYPE_TEST_PCI_HOST);
    PCIHostState *s = PCI_HOST_BRIDGE(dev);
    // This drops the reference from zdev_new; afterwards the object is kept alive by its parent,
    // which is why destroy unparents it and does not unref it.
    sysbus_realize_and_unref(SYS_BUS_DEVICE(dev), &error_abort);
    s->bus =
        pci_root_bus_new(dev, "pci.0", get_system_memory(), get_system_io(), devfn_min, bus_type);
    // Each region is 4 bytes long, so the index ports end at 0xcfb and the data ports follow
    // directly at 0xcfc.
    memory_region_add_subregion(get_system_io(), 0xcf8, &s->conf_mem);
    memory_region_add_subregion(get_system_io(), 0xcfc, &s->data_mem);
    return s;
}

// The regions are members of the host state, so they must leave the I/O space before the object is
// unparented; otherwise the address space would still refer to memory that goes away with it. The
// pointer must not be used after this call.
void test_pci_host_destroy(PCIHostState *s)
{
    memory_region_del_subregion(get_system_io(), &s->conf_mem);
    memory_region_del_subregion(get_system_io(), &s->data_mem);
    object_unparent(OBJECT(s));
}
