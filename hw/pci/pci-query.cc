// The PCI listings: the "query-pci" result built from the live buses, the
// text of the monitor's "info pci" and the per-function device-tree lines;
// and the monitor's error injection into an Express function.
#include "util/osdep.h"
#include "monitor/monitor.h"
#include "hw/pci/pci.h"
#include "hw/pci/pci_bridge.h"
#include "hw/pci/pcie_aer.h"
#include "util/cutils.h"
#include "zobject/zdict.h"
#include "util/error.h"
#include "zapi/zapi-commands-pci.h"
#include "zapi/zapi-types-pci.h"

// Builds a tree of records from the live buses and renders it as text. zmp_query_pci walks the
// host bridges, a bus yields a device list, and a bridge recurses into its secondary bus, which is
// why this function is declared ahead. pci_info_text formats the tree and frees it, while the
// device-tree lines are read straight from the function. Both text builders return a string that
// the caller frees. Error injection stands apart: it turns monitor arguments into a PCIEAERErr and
// hands that to an Express function.
static PciDeviceInfoList *zmp_query_pci_devices(PCIBus *bus, int bus_num);

// Regions come out in index order, and those of size 0 are left out, so bar numbers can skip: a
// function with regions 0 and 4 yields bar 0 and bar 4.
static PciMemoryRegionList *zmp_query_pci_regions(PCIDevice *dev)
{
    // tail points at the link to fill next, so nodes are appended in order without a special case
    // for the first. The other list builders below use the same scheme.
    PciMemoryRegionList *head = nullptr, **tail = &head;
    for (int i = 0; i < PCI_NUM_REGIONS; i++) {
        PCIIORegion *r = &dev->io_regions[i];
        if (!r->size) {
            continue;
        }
        PciMemoryRegion *region = g_new0(PciMemoryRegion, 1);
        region->bar = i;
        if (r->type & PCI_BASE_ADDRESS_SPACE_IO) {
            region->type = g_strdup("io");
        } else {
            region->type = g_strdup("memory");
            // The has_ flags mark optional members as present. An I/O region leaves them false,
            // because prefetching and width do not apply to it.
            region->has_prefetch = region->has_mem_type_64 = true;
            region->prefetch = r->type & PCI_BASE_ADDRESS_MEM_PREFETCH;
            region->mem_type_64 = r->type & PCI_BASE_ADDRESS_MEM_TYPE_64;
        }
        // An unmapped region carries PCI_BAR_UNMAPPED through this signed cast; pci_info_device
        // casts back before it compares.
        region->address = (int64_t)r->addr;
        region->size = (int64_t)r->size;
        *tail = g_new0(PciMemoryRegionList, 1);
        (*tail)->value = region;
        tail = &(*tail)->next;
    }
    return head;
}

// The type argument uses the BAR flag bits to pick the window: the I/O bit, the prefetch bit, or 0
// for plain memory.
static PciMemoryRange *pci_range(PCIDevice *dev, uint8_t type)
{
    PciMemoryRange *range = g_new0(PciMemoryRange, 1);
    range->base = (int64_t)pci_bridge_get_base(dev, type);
    range->limit = (int64_t)pci_bridge_get_limit(dev, type);
    return range;
}

// The bus numbers and windows are reported as the registers stand now, so a bridge the guest has
// not set up yet shows secondary bus 0 and no devices.
static PciBridgeInfo *zmp_query_pci_bridge(PCIDevice *dev, PCIBus *bus)
{
    PciBridgeInfo *info = g_new0(PciBridgeInfo, 1);
    info->bus = g_new0(PciBusInfo, 1);
    info->bus->number = dev->config[PCI_PRIMARY_BUS];
    info->bus->secondary = dev->config[PCI_SECONDARY_BUS];
    info->bus->subordinate = dev->config[PCI_SUBORDINATE_BUS];
    info->bus->io_range = pci_range(dev, PCI_BASE_ADDRESS_SPACE_IO);
    info->bus->memory_range = pci_range(dev, 0);
    info->bus->prefetchable_range = pci_range(dev, PCI_BASE_ADDRESS_MEM_PREFETCH);
    int secondary = dev->config[PCI_SECONDARY_BUS];
    // A secondary number of 0 must not be followed: from the root bus, looking up bus 0 finds the
    // root itself, and the recursion would come back to this bridge without end.
    if (secondary) {
        PCIBus *child = pci_find_bus_nr(bus, secondary);
        // The lookup can fail for a nonzero number too, for example while the bridge holds its
        // secondary bus in reset. has_devices then stays false.
        if (child) {
            info->has_devices = true;
            info->devices = zmp_query_pci_devices(child, secondary);
        }
    }
    return info;
}

static PciDeviceInfo *zmp_query_pci_device(PCIDevice *dev, PCIBus *bus, int bus_num)
{
    PciDeviceInfo *info = g_new0(PciDeviceInfo, 1);
    info->bus = bus_num;
    info->slot = PCI_SLOT(dev->devfn);
    info->function = PCI_FUNC(dev->devfn);

    uint16_t class_ = pci_get_word(dev->config + PCI_CLASS_DEVICE);
    info->class_info = g_new0(PciDeviceClass, 1);
    info->class_info->z_class = class_;
    const pci_class_desc *desc = get_class_desc(class_);
    // An unnamed class leaves desc null, which makes pci_info_device print the class number
    // instead.
    if (desc->desc) {
        info->class_info->desc = g_strdup(desc->desc);
    }
    info->id = g_new0(PciDeviceId, 1);
    info->id->vendor = pci_get_word(dev->config + PCI_VENDOR_ID);
    info->id->device = pci_get_word(dev->config + PCI_DEVICE_ID);
    info->regions = zmp_query_pci_regions(dev);
    info->zdev_id = g_strdup(dev->zdev.id ? dev->zdev.id : "");
    info->irq_pin = dev->config[PCI_INTERRUPT_PIN];
    // Pin 0 means that the function uses no INTx, so the line register is reported just for a
    // nonzero pin.
    if (dev->config[PCI_INTERRUPT_PIN]) {
        info->has_irq = true;
        info->irq = dev->config[PCI_INTERRUPT_LINE];
    }

    // The multifunction bit shares this byte with the header layout and has to be masked off: a
    // value of 0x81 selects case 1.
    switch (dev->config[PCI_HEADER_TYPE] & ~PCI_HEADER_TYPE_MULTI_FUNCTION) {
    case 1:
        info->pci_bridge = zmp_query_pci_bridge(dev, bus);
        break;
    case 0:
        info->id->has_subsystem = info->id->has_subsystem_vendor = true;
        info->id->subsystem = pci_get_word(dev->config + PCI_SUBSYSTEM_ID);
        info->id->subsystem_vendor = pci_get_word(dev->config + PCI_SUBSYSTEM_VENDOR_ID);
        break;
    // The CardBus bridge header keeps its subsystem ids elsewhere than the ordinary header, with
    // the vendor at 0x40 and the device at 0x42.
    case 2:
        info->id->has_subsystem = info->id->has_subsystem_vendor = true;
        info->id->subsystem = pci_get_word(dev->config + 0x42);
        info->id->subsystem_vendor = pci_get_word(dev->config + 0x40);
        break;
    default:
        break;
    }
    return info;
}

static PciDeviceInfoList *zmp_query_pci_devices(PCIBus *bus, int bus_num)
{
    PciDeviceInfoList *head = nullptr, **tail = &head;
    // The array is indexed by devfn, so the functions of a slot follow one another and the slots
    // come out in ascending order.
    for (PCIDevice *dev : bus->devices) {
        if (!dev) {
            continue;
        }
        *tail = g_new0(PciDeviceInfoList, 1);
        (*tail)->value = zmp_query_pci_device(dev, bus, bus_num);
        tail = &(*tail)->next;
    }
    return head;
}

PciInfoList *zmp_query_pci(Error **)
{
    PciInfoList *head = nullptr, **tail = &head;
    for (PCIHostState *host = pci_host_bridges_first(); host; host = pci_host_bridges_next(host)) {
        if (!host->bus) {
            continue;
        }
        int bus_num = pci_bus_num(host->bus);
        PciInfo *info = g_new0(PciInfo, 1);
        info->bus = bus_num;
        // The bus is asked for its own number, so the lookup matches at its first step and gives
        // host->bus back.
        PCIBus *bus = pci_find_bus_nr(host->bus, bus_num);
        info->devices = bus ? zmp_query_pci_devices(bus, bus_num) : nullptr;
        *tail = g_new0(PciInfoList, 1);
        (*tail)->value = info;
        tail = &(*tail)->next;
    }
    return head;
}

// ---- "info pci" ----------------------------------------------------------------------

static void pci_info_device(GString *out, const PciDeviceInfo *dev)
{
    g_string_append_printf(out, "  Bus %2" PRId64 ", device %3" PRId64 ", function %" PRId64 ":\n",
                           dev->bus, dev->slot, dev->function);
    g_string_append(out, "    ");
    if (dev->class_info->desc) {
        g_string_append(out, dev->class_info->desc);
    } else {
        g_string_append_printf(out, "Class %04" PRId64, dev->class_info->z_class);
    }
    g_string_append_printf(out, ": PCI device %04" PRIx64 ":%04" PRIx64 "\n", dev->id->vendor,
                           dev->id->device);
    // The query sets both flags together for header types 0 and 2, so a PCI-to-PCI bridge prints
    // no subsystem line.
    if (dev->id->has_subsystem_vendor && dev->id->has_subsystem) {
        g_string_append_printf(out, "      PCI subsystem %04" PRIx64 ":%04" PRIx64 "\n",
                               dev->id->subsystem_vendor, dev->id->subsystem);
    }
    if (dev->has_irq) {
        // Pins 1 to 4 print as A to D: pin 2 gives 'A' + 2 - 1, which is B.
        g_string_append_printf(out, "      IRQ %" PRId64 ", pin %c\n", dev->irq,
                               (char)('A' + dev->irq_pin - 1));
    }
    if (dev->pci_bridge) {
        const PciBusInfo *b = dev->pci_bridge->bus;
        g_string_append_printf(out, "      BUS %" PRId64 ".\n", b->number);
        g_string_append_printf(out, "      secondary bus %" PRId64 ".\n", b->secondary);
        g_string_append_printf(out, "      subordinate bus %" PRId64 ".\n", b->subordinate);
        g_string_append_printf(out, "      IO range [0x%04" PRIx64 ", 0x%04" PRIx64 "]\n",
                               b->io_range->base, b->io_range->limit);
        g_string_append_printf(out, "      memory range [0x%08" PRIx64 ", 0x%08" PRIx64 "]\n",
                               b->memory_range->base, b->memory_range->limit);
        g_string_append_printf(
            out, "      prefetchable memory range [0x%08" PRIx64 ", 0x%08" PRIx64 "]\n",
            b->prefetchable_range->base, b->prefetchable_range->limit);
    }
    for (const PciMemoryRegionList *r = dev->regions; r; r = r->next) {
        const PciMemoryRegion *region = r->value;
        // Back to unsigned, so that the test against PCI_BAR_UNMAPPED and the hexadecimal output
        // see the region's original value.
        uint64_t addr = (uint64_t)region->address, size = (uint64_t)region->size;
        g_string_append_printf(out, "      BAR%" PRId64 ": ", region->bar);
        // Relies on the exact string that zmp_query_pci_regions stores for an I/O region; the two
        // must change together.
        if (!strcmp(region->type, "io")) {
            if (addr != PCI_BAR_UNMAPPED) {
                // The brackets hold the last address and not the size: 0x20 bytes at 0xc000 print
                // as 0xc000 [0xc01f].
                g_string_append_printf(out, "I/O at 0x%04" PRIx64 " [0x%04" PRIx64 "]\n", addr,
                                       addr + size - 1);
            } else {
                g_string_append(out, "I/O (not mapped)\n");
            }
            continue;
        }
        int bits = region->mem_type_64 ? 64 : 32;
        const char *pref = region->prefetch ? " prefetchable" : "";
        if (addr != PCI_BAR_UNMAPPED) {
            g_string_append_printf(out, "%d bit%s memory at 0x%08" PRIx64 " [0x%08" PRIx64 "]\n",
                                   bits, pref, addr, addr + size - 1);
        } else {
            g_string_append_printf(out, "%d bit%s memory (not mapped)\n", bits, pref);
        }
    }
    g_string_append_printf(out, "      id \"%s\"\n", dev->zdev_id ? dev->zdev_id : "");
    // Devices behind a bridge follow it depth first and without deeper indentation; their own bus
    // number tells where they sit.
    if (dev->pci_bridge && dev->pci_bridge->has_devices) {
        for (const PciDeviceInfoList *d = dev->pci_bridge->devices; d; d = d->next) {
            pci_info_device(out, d->value);
        }
    }
}

char *pci_info_text(void)
{
    PciInfoList *info_list = zmp_query_pci(nullptr);
    GString *out = g_string_new(nullptr);
    for (PciInfoList *info = info_list; info; info = info->next) {
        for (PciDeviceInfoList *dev = info->value->devices; dev; dev = dev->next) {
            pci_info_device(out, dev->value);
        }
    }
    // The text holds copies of the strings it needs, so the tree can be freed before the text is
    // handed out.
    zapi_free_PciInfoList(info_list);
    // Passing false frees the GString but keeps its character buffer, which now belongs to the
    // caller.
    return g_string_free(out, false);
}

// ---- Device tree ---------------------------------------------------------------------

char *pcibus_dev_text(DeviceState *zdev, int indent)
{
    PCIDevice *d = PCI_DEVICE(zdev);
    uint16_t class_ = pci_get_word(d->config + PCI_CLASS_DEVICE);
    const pci_class_desc *desc = get_class_desc(class_);
    char ctxt[64];
    if (desc->desc) {
        // A class description longer than 63 characters is cut to fit, with its terminator, into
        // the 64 bytes.
        g_strlcpy(ctxt, desc->desc, sizeof(ctxt));
    } else {
        snprintf(ctxt, sizeof(ctxt), "Class %04x", class_);
    }
    GString *out = g_string_new(nullptr);
    // The "%*s" with an empty string prints indent spaces, which lines the text up with the rest
    // of the device tree.
    g_string_append_printf(
        out, "%*sclass %s, addr %02x:%02x.%x, pci id %04x:%04x (sub %04x:%04x)\n", indent, "", ctxt,
        pci_bus_num(pci_get_bus(d)), PCI_SLOT(d->devfn), PCI_FUNC(d->devfn),
        pci_get_word(d->config + PCI_VENDOR_ID), pci_get_word(d->config + PCI_DEVICE_ID),
        pci_get_word(d->config + PCI_SUBSYSTEM_VENDOR_ID),
        pci_get_word(d->config + PCI_SUBSYSTEM_ID));
    for (int i = 0; i < PCI_NUM_REGIONS; i++) {
        const PCIIORegion *r = &d->io_regions[i];
        if (!r->size) {
            continue;
        }
        g_string_append_printf(out, "%*sbar %d: %s at 0x%" PRIx64 " [0x%" PRIx64 "]\n", indent, "",
                               i, (r->type & PCI_BASE_ADDRESS_SPACE_IO) ? "i/o" : "mem", r->addr,
                               r->addr + r->size - 1);
    }
    return g_string_free(out, false);
}

void hmp_info_pci(MonitorHMP *mon, const ZDict *)
{
    g_autofree char *text = pci_info_text();
    // Printed through "%s" because the text contains device ids, and a percent sign in one must
    // not be read as a format.
    monitor_hmp_printf(mon, "%s", text);
}

void pcibus_dev_print(MonitorHMP *mon, DeviceState *dev, int indent)
{
    g_autofree char *text = pcibus_dev_text(dev, indent);
    monitor_hmp_printf(mon, "%s", text);
}

// ---- Error injection -----------------------------------------------------------------

static int pcie_aer_inject_error_print(MonitorHMP *mon, const ZDict *zdict, Error **errp)
{
    const char *id = zdict_get_str(zdict, "id");
    PCIDevice *dev = nullptr;
    int ret = pci_zdev_find_device(id, &dev);
    if (ret == -ENODEV) {
        error_setg(errp, "device '%s' not found", id);
        return ret;
    }
    // ret is tested first because dev may still be null after a failure. Failures other than an
    // unknown id get the same answer as a conventional function.
    if (ret < 0 || !pci_is_express(dev)) {
        error_setg(errp, "device '%s' is not a PCIe device", id);
        return -ENOSYS;
    }

    const char *error_name = zdict_get_str(zdict, "error_status");
    uint32_t error_status = 0;
    bool correctable = false;
    // A known error name fixes both the status bit and the severity. Any other string is read as a
    // number, where base 0 accepts 0x1000 as well as 4096, and the severity then comes from the
    // separate argument.
    if (pcie_aer_parse_error_string(error_name, &error_status, &correctable) < 0) {
        unsigned int num = 0;
        if (zuvo_strtoui(error_name, nullptr, 0, &num) < 0) {
            error_setg(errp, "invalid error status value '%s'", error_name);
            return -EINVAL;
        }
        error_status = num;
        correctable = zdict_get_try_bool(zdict, "correctable", false);
    } else if (zdict_haskey(zdict, "correctable")) {
        // The name already settles whether the error is correctable, so a separate choice could
        // contradict it and is refused.
        error_setg(errp, "-c is only valid with numeric error status");
        return -EINVAL;
    }

    PCIEAERErr err = {};
    err.status = error_status;
    err.source_id = pci_requester_id(dev);
    err.flags = correctable ? PCIE_AER_ERR_IS_CORRECTABLE : 0;
    if (zdict_get_try_bool(zdict, "advisory_non_fatal", false)) {
        err.flags |= PCIE_AER_ERR_MAYBE_ADVISORY;
    }
    // The first word vouches for its group: header0 marks the header as valid and prefix0, below,
    // the prefix. Later words that were not given read as 0.
    if (zdict_haskey(zdict, "header0")) {
        err.flags |= PCIE_AER_ERR_HEADER_VALID;
    }
    if (zdict_haskey(zdict, "prefix0")) {
        err.flags |= PCIE_AER_ERR_TLP_PREFIX_PRESENT;
    }
    static const char *const header_keys[4] = {"header0", "header1", "header2", "header3"};
    static const char *const prefix_keys[4] = {"prefix0", "prefix1", "prefix2", "prefix3"};
    for (int i = 0; i < 4; i++) {
        err.header[i] = (uint32_t)zdict_get_try_int(zdict, header_keys[i], 0);
        err.prefix[i] = (uint32_t)zdict_get_try_int(zdict, prefix_keys[i], 0);
    }

    ret = pcie_aer_inject_error(dev, &err);
    if (ret < 0) {
        // The injection returns a negative errno, while error_setg_errno wants the positive one.
        error_setg_errno(errp, -ret, "failed to inject error");
        return ret;
    }
    monitor_hmp_printf(mon, "OK id: %s root bus: %s, bus: %x devfn: %x.%x\n", id,
                       pci_root_bus_path(dev), pci_bus_num(pci_get_bus(dev)), PCI_SLOT(dev->devfn),
                       PCI_FUNC(dev->devfn));
    return 0;
}

void hmp_pcie_aer_inject_error(MonitorHMP *mon, const ZDict *zdict)
{
    Error *err = nullptr;
    // The return value can be ignored because each failing path sets err, which stays null on
    // success.
    pcie_aer_inject_error_print(mon, zdict, &err);
    hmp_handle_error(mon, err);
}
