// The i440FX north bridge: the configuration ports, the root bus, the
// programmable attribute map of the BIOS area and the SMRAM window.
// Everything here runs under the BZL.
#include "util/osdep.h"
#include "hw/pci-host/i440fx.h"
#include "hw/core/sysbus.h"
#include "hw/core/zdev-properties.h"
#include "migration/vmstate.h"
#include "zapi/visitor.h"
#include "util/error.h"
#include "util/error-report.h"
#include "util/module.h"

// ---- PAM -----------------------------------------------------------------------------

void init_pam(PAMMemoryRegion *mem, Object *owner, MemoryRegion *ram, MemoryRegion *system,
              MemoryRegion *pci, uint32_t start, uint32_t size)
{
    // The transaction holds back the rebuild of the memory map until the four aliases are in
    // place, so it happens once and not at each step.
    memory_region_transaction_begin();
    // 0: decoded by PCI (the firmware image and option ROMs).
    memory_region_init_alias(&mem->alias[0], owner, "pam-pci", pci, start, size);
    // 1: reads come from RAM, writes are dropped.
    memory_region_init_alias(&mem->alias[1], owner, "pam-rom", ram, start, size);
    memory_region_set_readonly(&mem->alias[1], true);
    // 2 and 3: RAM for reads and writes.
    memory_region_init_alias(&mem->alias[2], owner, "pam-pci", ram, start, size);
    memory_region_init_alias(&mem->alias[3], owner, "pam-ram", ram, start, size);
    // The alias index is the two-bit attribute value itself. The four share one address range and
    // priority 1, above regions mapped at the default priority 0, so no two of them should be
    // enabled together. They start disabled and wait for pam_update.
    for (auto &alias : mem->alias) {
        memory_region_set_enabled(&alias, false);
        memory_region_add_subregion_overlap(system, start, &alias, 1);
    }
    // pam_update begins by disabling alias[current], so the index has to be valid before its first
    // call.
    mem->current = 0;
    memory_region_transaction_commit();
}

// Switches one block to the mode held in its half of a PAM register: odd indices use the low
// nibble, even ones the high. With val 0x31, block 3 gets mode 1 (RAM, read-only) and block 4 gets
// mode 3 (RAM for reads and writes).
void pam_update(PAMMemoryRegion *mem, int idx, uint8_t val)
{
    assert(idx >= 0 && idx < PAM_BLOCKS);
    // The old alias goes off before the new one comes on, so two of equal priority do not compete.
    // If the mode is unchanged, the pair of calls ends where it began.
    memory_region_set_enabled(&mem->alias[mem->current], false);
    mem->current = (idx & 1 ? val : val >> 4) & 3;
    memory_region_set_enabled(&mem->alias[mem->current], true);
}

// Derives the programmable part of the map from config space alone, so calling it again with the
// same registers gives the same map. It needs the regions that i440fx_pcihost_realize creates.
static void i440fx_update_memory_mappings(PCII440FXState *d)
{
    uint8_t *pd = d->parent_obj.config;
    memory_region_transaction_begin();
    for (int i = 0; i < PAM_BLOCKS; i++) {
        // Block 0 uses the first register, and after that two blocks share one: blocks 1 and 2
        // both give (i + 1) / 2 = 1, and pam_update picks the nibble.
        pam_update(&d->pam_regions[i], i, pd[I440FX_PAM + (i + 1) / 2]);
    }
    // The two bits act on different maps. Setting D_OPEN removes the PCI alias from the system map
    // and uncovers what lies beneath; G_SMRAME switches the container meant for system-management
    // mode.
    memory_region_set_enabled(&d->smram_region, !(pd[I440FX_SMRAM] & SMRAM_D_OPEN));
    memory_region_set_enabled(&d->smram, pd[I440FX_SMRAM] & SMRAM_G_SMRAME);
    memory_region_transaction_commit();
}

// The ranges are half-open, so neighbours do not overlap: 4 bytes at 4 and 4 bytes at 8 fail the
// second test, 8 < 4 + 4.
static bool ranges_overlap(uint32_t first1, uint32_t len1, uint32_t first2, uint32_t len2)
{
    return first1 < first2 + len2 && first2 < first1 + len1;
}

static void i440fx_write_config(PCIDevice *dev, uint32_t address, uint32_t val, int len)
{
    PCII440FXState *d = I440FX_PCI_DEVICE(dev);
    // Stored first, because the map is rebuilt from the bytes in config space and not from val,
    // parts of which may be read-only.
    pci_default_write_config(dev, address, val, len);
    // A wide write can reach these registers from a lower address, so the whole written range is
    // compared and not just its start.
    if (ranges_overlap(address, (uint32_t)len, I440FX_PAM, I440FX_PAM_SIZE) ||
        ranges_overlap(address, (uint32_t)len, I440FX_SMRAM, 1)) {
        i440fx_update_memory_mappings(d);
    }
}

// The stream carries the registers but not which regions are enabled, so the map is rebuilt once
// config space has been loaded.
static int i440fx_post_load(void *opaque, int)
{
    i440fx_update_memory_mappings(static_cast<PCII440FXState *>(opaque));
    return 0;
}

// The function's PCI state, then a byte kept for the stream's layout.
static const VMStateField vmstate_i440fx_fields[] = {
    VMSTATE_PCI_DEVICE(parent_obj, PCII440FXState),
    VMSTATE_UNUSED(1),
    VMSTATE_END_OF_LIST(),
};

static const VMStateDescription vmstate_i440fx = {
    .name = "I440FX",
    .version_id = 3,
    .minimum_version_id = 3,
    .post_load = i440fx_post_load,
    .fields = vmstate_i440fx_fields,
};

// Runs from within i440fx_create_function, before the host bridge has set up this function's
// regions. It therefore just seeds the SMRAM register, which the later
// i440fx_update_memory_mappings turns into a mapping.
static void i440fx_realize(PCIDevice *dev, Error **)
{
    dev->config[I440FX_SMRAM] = 0x02;
    Object *machine = zdev_get_machine();
    // A machine type may lack this property, so its existence is tested before its value is read.
    // The result is a warning; realize still succeeds.
    if (object_property_find(machine, "iommu") &&
        object_property_get_bool(machine, "iommu", nullptr)) {
        warn_report("i440fx doesn't support emulated iommu");
    }
}

static void i440fx_class_init(ObjectClass *klass, const void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    k->realize = i440fx_realize;
    k->config_write = i440fx_write_config;
    k->vendor_id = 0x8086;
    k->device_id = 0x1237;
    k->revision = 0x02;
    k->class_id = 0x0600;
    dc->desc = "Host bridge";
    dc->vmsd = &vmstate_i440fx;
    // The function's regions are set up by the host bridge's realize, so it makes no sense as a
    // device added by itself.
    dc->user_creatable = false;
    dc->hotpluggable = false;
}

// ---- Host bridge ---------------------------------------------------------------------

// The 32-bit hole reaches from the top of low RAM to just below the IOAPIC.
#define I440FX_PCI_HOLE_END 0xfebfffffULL
// The usual PC port pair for configuration access: the target address is written at 0xcf8 and the
// data passes through the four ports from 0xcfc.
#define I440FX_CONF_ADDR 0xcf8
#define I440FX_CONF_DATA 0xcfc

// Realize builds mappings and aliases from these links, so changing one afterwards would leave the
// map on the old region. Setting the error makes QOM refuse the change.
static void i440fx_link_check(const Object *obj, const char *, Object *, Error **errp)
{
    if (DEVICE(obj)->realized) {
        error_setg(errp, "Attempt to set link property on device '%s' after it was realized",
                   object_get_typename(obj));
    }
}

// Creates the link properties at instance init, so the board can fill them in before realize,
// which refuses to go on while one of them is null.
static void i440fx_pcihost_init(Object *obj)
{
    PCIHostState *phb = PCI_HOST_BRIDGE(obj);
    I440FXState *s = I440FX_PCI_HOST_BRIDGE(obj);
    memory_region_init_io(&phb->conf_mem, obj, &pci_host_conf_le_ops, phb, "pci-conf-idx", 4);
    memory_region_init_io(&phb->data_mem, obj, &pci_host_data_le_ops, phb, "pci-conf-data", 4);
    static const struct {
        const char *name;
        size_t offset;
    } links[] = {
        {"system-mem", offsetof(I440FXState, system_memory)},
        {"io-mem", offsetof(I440FXState, io_memory)},
        {"pci-mem", offsetof(I440FXState, pci_address_space)},
        {"ram-mem", offsetof(I440FXState, ram_memory)},
    };
    // Each property writes straight into the I440FXState field at its offset. Being strong, the
    // link holds a reference to its target for as long as it is set.
    for (const auto &l : links) {
        object_property_add_link(
            obj, l.name, TYPE_MEMORY_REGION,
            reinterpret_cast<Object **>(reinterpret_cast<char *>(s) + l.offset), i440fx_link_check,
            OBJ_PROP_LINK_STRONG);
    }
}

// Fails unless "pci-type" names a kind of "i440FX".
static bool i440fx_check_pci_type(I440FXState *s, Error **errp)
{
    if (!s->pci_type) {
        error_setg(errp, "property '" I440FX_HOST_PROP_PCI_TYPE "' is not set");
        return false;
    }
    ObjectClass *oc = object_class_by_name(s->pci_type);
    // Checked before zdev_new, which expects a type that exists. The ancestry test also makes the
    // later cast to PCII440FXState valid.
    if (!oc || !object_class_dynamic_cast(oc, TYPE_I440FX_PCI_DEVICE)) {
        error_setg(errp, "'%s' is not a type of '" TYPE_I440FX_PCI_DEVICE "'", s->pci_type);
        return false;
    }
    return true;
}

// Creates the function named by "pci-type" at devfn 0 of the root bus.
static PCII440FXState *i440fx_create_function(I440FXState *s, PCIBus *bus, Error **errp)
{
    DeviceState *dev = zdev_new(s->pci_type);
    if (!object_property_set_int(OBJECT(dev), "addr", 0, errp) ||
        !zdev_realize_and_unref(dev, BUS(bus), errp)) {
        return nullptr;
    }
    return I440FX_PCI_DEVICE(dev);
}

static void i440fx_pcihost_realize(DeviceState *dev, Error **errp)
{
    PCIHostState *phb = PCI_HOST_BRIDGE(dev);
    I440FXState *s = I440FX_PCI_HOST_BRIDGE(dev);
    SysBusDevice *sbd = SYS_BUS_DEVICE(dev);

    // This and the next three checks come before the first mapping, so a refusal by one of them
    // leaves the ports and the memory map untouched.
    if (!s->system_memory || !s->io_memory || !s->pci_address_space || !s->ram_memory) {
        error_setg(errp, "'" TYPE_I440FX_PCI_HOST_BRIDGE "' needs its memory links "
                         "'system-mem', 'io-mem', 'pci-mem' and 'ram-mem'");
        return;
    }
    // Keeps the bounds given to range_set_bounds in order: the largest accepted size, 0xfebfffff,
    // still leaves a hole of one byte.
    if (s->below_4g_mem_size > I440FX_PCI_HOLE_END) {
        error_setg(errp,
                   "'" PCI_HOST_BELOW_4G_MEM_SIZE "' 0x%" PRIx64
                   " reaches into the PCI hole at 0xfec00000",
                   s->below_4g_mem_size);
        return;
    }
    if (!i440fx_check_pci_type(s, errp)) {
        return;
    }
    Object *machine = zdev_get_machine();
    // The window is published below as a new machine property by a call that takes no errp, so a
    // clash over the name has to be caught here.
    if (object_property_find(machine, "smram")) {
        error_setg(errp, "the machine already has an SMRAM window");
        return;
    }

    memory_region_add_subregion(s->io_memory, I440FX_CONF_ADDR, &phb->conf_mem);
    sysbus_init_ioports(sbd, I440FX_CONF_ADDR, 4);
    memory_region_add_subregion(s->io_memory, I440FX_CONF_DATA, &phb->data_mem);
    sysbus_init_ioports(sbd, I440FX_CONF_DATA, 4);
    // Address writes may be batched; a data access first completes them.
    memory_region_set_flush_coalesced(&phb->data_mem);
    memory_region_add_coalescing(&phb->conf_mem, 0, 4);

    PCIBus *b = pci_root_bus_new(dev, nullptr, s->pci_address_space, s->io_memory, 0, TYPE_PCI_BUS);
    phb->bus = b;

    PCII440FXState *f = i440fx_create_function(s, b, errp);
    if (!f) {
        return;
    }
    range_set_bounds(&s->pci_hole, s->below_4g_mem_size, I440FX_PCI_HOLE_END);

    // PCI memory shows wherever nothing else is mapped.
    memory_region_add_subregion_overlap(s->system_memory, 0, s->pci_address_space, -1);

    // With D_OPEN clear the legacy video window goes to PCI.
    memory_region_init_alias(&f->smram_region, OBJECT(f), "smram-region", s->pci_address_space,
                             SMRAM_C_BASE, SMRAM_C_SIZE);
    memory_region_add_subregion_overlap(s->system_memory, SMRAM_C_BASE, &f->smram_region, 1);
    // This enable, like those of the container below, is provisional for the switched regions:
    // i440fx_update_memory_mappings sets smram_region and smram from the register at the end.
    memory_region_set_enabled(&f->smram_region, true);

    // What system-management mode sees in addition, switched by G_SMRAME.
    memory_region_init(&f->smram, OBJECT(f), "smram", 4ULL << 30);
    memory_region_set_enabled(&f->smram, true);
    memory_region_init_alias(&f->low_smram, OBJECT(f), "smram-low", s->ram_memory, SMRAM_C_BASE,
                             SMRAM_C_SIZE);
    memory_region_set_enabled(&f->low_smram, true);
    // Places the RAM behind the video window at its usual address inside the container. The
    // container is not added to system memory here, so the ordinary map can show PCI at that
    // address while this one shows RAM.
    memory_region_add_subregion(&f->smram, SMRAM_C_BASE, &f->low_smram);
    object_property_add_const_link(machine, "smram", OBJECT(&f->smram));

    init_pam(&f->pam_regions[0], OBJECT(f), s->ram_memory, s->system_memory, s->pci_address_space,
             PAM_BIOS_BASE, PAM_BIOS_SIZE);
    // Block 0 was the BIOS area, so the expansion areas are shifted up by one: i = 2 sets up
    // pam_regions[3], two PAM_EXPAN_SIZE steps above PAM_EXPAN_BASE. The register and nibble
    // arithmetic of pam_update and its caller depends on this numbering.
    for (int i = 0; i < PAM_BLOCKS - 1; i++) {
        init_pam(&f->pam_regions[i + 1], OBJECT(f), s->ram_memory, s->system_memory,
                 s->pci_address_space, PAM_EXPAN_BASE + i * PAM_EXPAN_SIZE, PAM_EXPAN_SIZE);
    }

    // Low RAM in units of 8 MiB, capped to fit a byte: 1 GiB gives 128, while 2 GiB would give 256
    // and is stored as 255.
    f->parent_obj.config[I440FX_RAM_SIZE] =
        (uint8_t)MIN(s->below_4g_mem_size / (8 * MiB), (uint64_t)255);
    // init_pam left its aliases disabled, so this first pass is what makes the blocks visible. It
    // has to follow the creation of the regions it switches.
    i440fx_update_memory_mappings(f);
}

// Serves both bounds: a null opaque asks for the start, another value for the end. The stored
// range is inclusive but the reported end is not, so 0xfebfffff reads as 0xfec00000. An empty
// range gives 0 for both.
static void i440fx_get_hole_bound(Object *obj, Visitor *v, const char *name, void *opaque,
                                  Error **errp)
{
    I440FXState *s = I440FX_PCI_HOST_BRIDGE(obj);
    bool end = opaque != nullptr;
    uint64_t val = 0;
    if (!range_is_empty(&s->pci_hole)) {
        val = end ? range_upb(&s->pci_hole) + 1 : range_lob(&s->pci_hole);
    }
    assert(val <= UINT32_MAX);
    uint32_t v32 = (uint32_t)val;
    visit_type_uint32(v, name, &v32, errp);
}

// Realize creates a single root bus, so the path is a constant and neither argument is looked at.
static const char *i440fx_pcihost_root_bus_path(PCIHostState *, PCIBus *)
{
    return "0000:00";
}

// The type name has no default, so a board that leaves it unset is turned down by
// i440fx_check_pci_type.
static const Property i440fx_props[] = {
    DEFINE_PROP_SIZE(PCI_HOST_BELOW_4G_MEM_SIZE, I440FXState, below_4g_mem_size, 0),
    DEFINE_PROP_STRING(I440FX_HOST_PROP_PCI_TYPE, I440FXState, pci_type),
};

static void i440fx_pcihost_class_init(ObjectClass *klass, const void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    PCIHostBridgeClass *hc = PCI_HOST_BRIDGE_CLASS(klass);
    hc->root_bus_path = i440fx_pcihost_root_bus_path;
    dc->realize = i440fx_pcihost_realize;
    dc->fw_name = "pci";
    dc->user_creatable = false;
    device_class_set_props(dc, i440fx_props);
    // The null setters make both bounds read-only. The last argument arrives in
    // i440fx_get_hole_bound as opaque and tells the two apart.
    object_class_property_add(klass, PCI_HOST_PROP_PCI_HOLE_START, "uint32", nullptr,
                              i440fx_get_hole_bound, nullptr, nullptr, nullptr);
    object_class_property_add(klass, PCI_HOST_PROP_PCI_HOLE_END, "uint32", nullptr,
                              i440fx_get_hole_bound, nullptr, nullptr, (void *)1);
}

static void i440fx_register_types(void)
{
    static const InterfaceInfo conventional[] = {{INTERFACE_CONVENTIONAL_PCI_DEVICE}, {}};
    static const TypeInfo infos[] = {
        {.name = TYPE_I440FX_PCI_DEVICE,
         .parent = TYPE_PCI_DEVICE,
         .instance_size = sizeof(PCII440FXState),
         .class_init = i440fx_class_init,
         .interfaces = conventional},
        {.name = TYPE_I440FX_PCI_HOST_BRIDGE,
         .parent = TYPE_PCI_HOST_BRIDGE,
         .instance_size = sizeof(I440FXState),
         .instance_init = i440fx_pcihost_init,
         .class_init = i440fx_pcihost_class_init},
    };
    type_register_static_array(infos, ARRAY_SIZE(infos));
}

type_init(i440fx_register_types)
