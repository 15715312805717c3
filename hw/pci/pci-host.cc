// The PCI host bridge: the configuration address and data registers, the
// decoding of a configuration cycle and the guarded path into a function's
// configuration accessors.  Everything here runs under the BZL.
#include "util/osdep.h"
#include "hw/pci/pci.h"
#include "hw/core/zdev-properties.h"
#include "util/log.h"
#include "util/module.h"

// A guest access takes two steps: it latches an address in the bridge, and a later data access
// merges the latch with the port's low offset bits, finds the function by bus number and devfn,
// and goes through the common read and write helpers. Other callers can enter those helpers
// directly with a limit of their own. The helpers shorten an access that runs past the limit and
// drop one to a function the guest must not see; a dropped read gives all ones. Host bridges are
// also kept on a list, which they leave on unrealize or, failing that, when finalized.
static bool pci_function_hidden(PCIDevice *d)
{
    // A hot-added function stays out of sight until its slot has a function 0, so higher functions
    // can be plugged first and appear together with it.
    if (d->zdev.hotplugged && !pci_get_function_0(d)) {
        return true;
    }
    if (!d->enabled) {
        return true;
    }
    // A pending unplug lifts this last exclusion, so the guest can still reach the registers while
    // the function is being removed.
    return d->partially_hotplugged && !d->zdev.pending_deleted_event;
}

// The length an access of LEN at ADDR may use below LIMIT, or 0 when the
// access is to be ignored.
static uint32_t pci_config_access_len(PCIDevice *d, uint32_t addr, uint32_t limit, uint32_t len)
{
    // Without the extended flag on its bus, even an Express function answers in its first 256
    // bytes only, whatever limit the caller passes.
    if (limit > PCI_CONFIG_SPACE_SIZE && !(pci_get_bus(d)->flags & PCI_BUS_EXTENDED_CONFIG_SPACE)) {
        limit = PCI_CONFIG_SPACE_SIZE;
    }
    limit = MIN(limit, pci_config_size(d));
    // Testing addr against the limit here also keeps the subtraction below from wrapping.
    if (len > 4 || len == 0 || addr >= limit || pci_function_hidden(d)) {
        return 0;
    }
    // An access over the end is shortened, not refused: 4 bytes at 0xfe under a limit of 0x100
    // become 2.
    return MIN(len, limit - addr);
}

void pci_host_config_write_common(PCIDevice *d, uint32_t addr, uint32_t limit, uint32_t val,
                                  uint32_t len)
{
    len = pci_config_access_len(d, addr, limit, len);
    if (len) {
        d->config_write(d, addr, val, (int)len);
    }
}

uint32_t pci_host_config_read_common(PCIDevice *d, uint32_t addr, uint32_t limit, uint32_t len)
{
    len = pci_config_access_len(d, addr, limit, len);
    return len ? d->config_read(d, addr, (int)len) : UINT32_MAX;
}

static PCIDevice *pci_dev_find_by_addr(PCIBus *bus, uint32_t addr)
{
    // Address 0x80011810 gives bus 1 and devfn 0x18, which is slot 3, function 0; the callers take
    // register 0x10 from the low byte.
    return pci_find_device(bus, (addr >> 16) & 0xff, (uint8_t)(addr >> 8));
}

void pci_data_write(PCIBus *s, uint32_t addr, uint32_t val, unsigned len)
{
    PCIDevice *d = pci_dev_find_by_addr(s, addr);
    if (!d) {
        return;
    }
    pci_host_config_write_common(d, addr & 0xff, PCI_CONFIG_SPACE_SIZE, val, len);
}

uint32_t pci_data_read(PCIBus *s, uint32_t addr, unsigned len)
{
    PCIDevice *d = pci_dev_find_by_addr(s, addr);
    if (!d) {
        return UINT32_MAX;
    }
    return pci_host_config_read_common(d, addr & 0xff, PCI_CONFIG_SPACE_SIZE, len);
}

static void pci_host_config_write(void *opaque, hwaddr addr, uint64_t val, unsigned len)
{
    PCIHostState *s = static_cast<PCIHostState *>(opaque);
    // The latch takes whole 32-bit writes at offset 0; a narrower write leaves the earlier address
    // in place.
    if (addr != 0 || len != 4) {
        return;
    }
    s->config_reg = (uint32_t)val;
}

static uint64_t pci_host_config_read(void *opaque, hwaddr, unsigned)
{
    return static_cast<PCIHostState *>(opaque)->config_reg;
}

static void pci_host_data_write(void *opaque, hwaddr addr, uint64_t val, unsigned len)
{
    PCIHostState *s = static_cast<PCIHostState *>(opaque);
    // Bit 31 of the latch enables configuration cycles; while it is clear, data writes reach no
    // function.
    if (s->config_reg & (1U << 31)) {
        // The port offset picks the byte in the latched dword: with 0x80001004 latched, offset 2
        // addresses register 6.
        pci_data_write(s->bus, s->config_reg | (addr & 3), (uint32_t)val, len);
    }
}

static uint64_t pci_host_data_read(void *opaque, hwaddr addr, unsigned len)
{
    PCIHostState *s = static_cast<PCIHostState *>(opaque);
    if (!(s->config_reg & (1U << 31))) {
        return 0xffffffff;
    }
    return pci_data_read(s->bus, s->config_reg | (addr & 3), len);
}

const MemoryRegionOps pci_host_conf_le_ops = {
    .read = pci_host_config_read,
    .write = pci_host_config_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
};

const MemoryRegionOps pci_host_data_le_ops = {
    .read = pci_host_data_read,
    .write = pci_host_data_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
};

static ZTAILQ_HEAD(, PCIHostState) pci_host_bridges = ZTAILQ_HEAD_INITIALIZER(pci_host_bridges);

void pci_host_bus_register(DeviceState *host)
{
    PCIHostState *h = PCI_HOST_BRIDGE(host);
    // pci_root_bus_new registers the host for each root bus it creates, so the flag is needed to
    // keep a host from being linked twice, which would corrupt the queue.
    if (!h->listed) {
        ZTAILQ_INSERT_HEAD(&pci_host_bridges, h, next);
        h->listed = true;
    }
}

PCIHostState *pci_host_bridges_first(void)
{
    return ZTAILQ_FIRST(&pci_host_bridges);
}

PCIHostState *pci_host_bridges_next(PCIHostState *host)
{
    return ZTAILQ_NEXT(host, next);
}

void pci_host_unlist(PCIHostState *h)
{
    if (h->listed) {
        ZTAILQ_REMOVE(&pci_host_bridges, h, next);
        h->listed = false;
    }
}

// The root bus goes with the bridge's unrealize; the bridge object itself may
// live on while retired flat views still hold it, so it leaves the list here.
static void pci_host_unrealize(DeviceState *dev)
{
    PCIHostState *h = PCI_HOST_BRIDGE(dev);
    pci_host_unlist(h);
    PCIHostBridgeClass *hc = PCI_HOST_BRIDGE_GET_CLASS(h);
    if (hc->parent_unrealize) {
        hc->parent_unrealize(dev);
    }
}

// Covers a bridge freed without having been unrealized; after an unrealize the listed flag makes
// this a no-op.
static void pci_host_finalize(Object *obj)
{
    pci_host_unlist(PCI_HOST_BRIDGE(obj));
}

static const Property pci_host_props[] = {
    DEFINE_PROP_BOOL("x-config-reg-migration-enabled", PCIHostState, mig_enabled, true),
    DEFINE_PROP_BOOL("bypass-iommu", PCIHostState, bypass_iommu, false),
};

static void pci_host_class_init(ObjectClass *klass, const void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    device_class_set_props(dc, pci_host_props);
    // Saves the parent's unrealize in the class before replacing it, which is the hook
    // pci_host_unrealize chains to.
    device_class_set_parent_unrealize(dc, pci_host_unrealize,
                                      &PCI_HOST_BRIDGE_CLASS(klass)->parent_unrealize);
    dc->categories[0] |= 1UL << DEVICE_CATEGORY_BRIDGE;
}

static void pci_host_register_types(void)
{
    static const TypeInfo info = {
        .name = TYPE_PCI_HOST_BRIDGE,
        .parent = TYPE_SYS_BUS_DEVICE,
        .instance_size = sizeof(PCIHostState),
        .instance_finalize = pci_host_finalize,
        .abstract = true,
        .class_size = sizeof(PCIHostBridgeClass),
        .class_init = pci_host_class_init,
    };
    type_register_static(&info);
}

type_init(pci_host_register_types)
