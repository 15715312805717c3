// The PCI function core and the PCI buses: placement of a function on its
// bus, the configuration space with its byte masks, the default
// configuration accessors with the power-management rules, function reset
// and enable.  Everything here runs under the BZL.
#include "util/osdep.h"
#include "hw/pci/pci.h"
#include "hw/pci/msi.h"
#include "hw/pci/msix.h"
#include "hw/pci/pci_bridge.h"
#include "hw/core/zdev-properties.h"
#include "hw/core/zdev-properties-system.h"
#include "util/error.h"
#include "util/error-report.h"
#include "util/log.h"
#include "util/module.h"
#include "zapi/visitor.h"
#include "migration/vmstate.h"
#include "migration/zuvo-file.h"
#include "migration/misc.h"
#include "hw/pci/pcie_sriov.h"
#include "hw/pci/pcie.h"
#include "hw/pci/pci-iommu.h"
#include "hw/nvram/fw_cfg.h"

#include <set>

// Realizing a function places it on its bus, allocates its configuration bytes and masks, runs the
// class realize and enables it; a failing step undoes the earlier ones. A guest write is merged
// through the masks, and then mappings, INTx, bus mastering, MSI and SR-IOV are brought in line
// with the new bytes. The same masks decide what a reset clears and what loaded state may differ
// in. Buses form a tree through parent_dev and the child lists, which bus lookup, requester ids
// and INTx delivery walk. The Express flag sets the configuration size, so it must be settled
// before registration.
static std::set<uint32_t> *used_acpi_index_list;

#define ACPI_INDEX_MAX 16383U

// ---- Buses ---------------------------------------------------------------------------

PCIBus *pci_get_bus(const PCIDevice *dev)
{
    return PCI_BUS(dev->zdev.parent_bus);
}

bool pci_bus_is_root(PCIBus *bus)
{
    return bus->flags & PCI_BUS_IS_ROOT;
}

// Decided by type and not by a flag, so CXL buses count as well: their type derives from
// TYPE_PCIE_BUS.
bool pci_bus_is_express(PCIBus *bus)
{
    return object_dynamic_cast(OBJECT(bus), TYPE_PCIE_BUS) != nullptr;
}

int pci_bus_num(PCIBus *bus)
{
    // Root buses are number 0 until bridges give their secondary numbers.
    if (pci_bus_is_root(bus)) {
        return 0;
    }
    // Read from the bridge's register on each call, so the number follows whatever the guest
    // programs and should not be kept across configuration writes.
    return bus->parent_dev->config[0x19];
}

PCIBus *pci_root_bus_new(DeviceState *parent, const char *name, MemoryRegion *mem, MemoryRegion *io,
                         uint8_t devfn_min, const char *typename_)
{
    PCIBus *bus = PCI_BUS(zbus_new(typename_, parent, name));
    // A root bus may have another kind of parent, but just a host bridge goes on the list that the
    // PCI queries walk.
    if (object_dynamic_cast(OBJECT(parent), TYPE_PCI_HOST_BRIDGE)) {
        pci_host_bus_register(parent);
    }
    bus->flags |= PCI_BUS_IS_ROOT;
    if (pci_bus_is_express(bus)) {
        // Lets pci_config_access_len pass offsets beyond 0xff to the functions on this bus.
        bus->flags |= PCI_BUS_EXTENDED_CONFIG_SPACE;
    }
    bus->devfn_min = devfn_min;
    ZLIST_INIT(&bus->child);
    bus->address_space_mem = mem;
    bus->address_space_io = io;
    return bus;
}

// Looks no deeper than the bridges on this bus, since a subordinate number already covers
// everything below. Bus 0 with one bridge for buses 1 to 3 and another for bus 4 gives 0 and 4.
void pci_bus_range(PCIBus *bus, int *min_bus, int *max_bus)
{
    *min_bus = *max_bus = pci_bus_num(bus);
    for (PCIDevice *dev : bus->devices) {
        if (dev && object_dynamic_cast(OBJECT(dev), TYPE_PCI_BRIDGE)) {
            *min_bus = MIN(*min_bus, (int)dev->config[PCI_SECONDARY_BUS]);
            *max_bus = MAX(*max_bus, (int)dev->config[PCI_SUBORDINATE_BUS]);
        }
    }
}

// The range includes both ends: secondary 2 and subordinate 5 claim buses 2, 3, 4 and 5.
static bool pci_secondary_bus_in_range(PCIDevice *dev, int bus_num)
{
    // A bus held in reset by its bridge answers no configuration cycle.
    return !(pci_get_word(dev->config + PCI_BRIDGE_CONTROL) & PCI_BRIDGE_CTL_BUS_RESET) &&
           dev->config[PCI_SECONDARY_BUS] <= bus_num && bus_num <= dev->config[PCI_SUBORDINATE_BUS];
}

// Goes down one level per round, into the first child whose bridge claims the number. There is no
// backtracking, so where ranges overlap the order of the child list decides. Null means that no
// bridge on the path claims the number.
PCIBus *pci_find_bus_nr(PCIBus *bus, int bus_num)
{
    // Bridges nest at most 256 deep: each level needs its own bus number.
    for (int depth = 0; bus && depth < 256; depth++) {
        if (pci_bus_num(bus) == bus_num) {
            return bus;
        }
        // Buses below a bridge are numbered upwards from its secondary bus, so a smaller number
        // cannot lie underneath.
        if (!pci_bus_is_root(bus) && bus_num < pci_bus_num(bus)) {
            return nullptr;
        }
        PCIBus *next = nullptr;
        PCIBus *sec;
        ZLIST_FOREACH(sec, &bus->child, sibling)
        {
            if (pci_secondary_bus_in_range(sec->parent_dev, bus_num)) {
                next = sec;
                break;
            }
        }
        bus = next;
    }
    return nullptr;
}

// A null bus, an unreachable bus number and an empty devfn all give null, so callers handle one
// kind of absence.
PCIDevice *pci_find_device(PCIBus *bus, int bus_num, uint8_t devfn)
{
    bus = bus ? pci_find_bus_nr(bus, bus_num) : nullptr;
    return bus ? bus->devices[devfn] : nullptr;
}

// ---- INTx ----------------------------------------------------------------------------

void pci_bus_irqs(PCIBus *bus, void (*set_irq)(void *, int, int), void *opaque, int nirq)
{
    bus->set_irq = set_irq;
    bus->irq_opaque = opaque;
    bus->nirq = nirq;
    // The counts restart at zero, so no function may hold a line up across this call: lowering it
    // later would take a count below zero and trip the assertion in pci_change_irq_level.
    g_free(bus->irq_count);
    bus->irq_count = g_new0(int, nirq);
}

void pci_bus_map_irqs(PCIBus *bus, int (*map_irq)(PCIDevice *, int))
{
    bus->map_irq = map_irq;
}

// irq_count is the number of asserted pins wired to a line, and the line is high as long as one
// remains.
int pci_bus_get_irq_level(PCIBus *bus, int irq_num)
{
    assert(irq_num >= 0 && irq_num < bus->nirq);
    return bus->irq_count[irq_num] != 0;
}

int pci_swizzle_map_irq_fn(PCIDevice *pci_dev, int pin)
{
    // Neighbouring slots are spread over the four lines: pin 0 of slot 5 gives (0 + 5) % 4 = 1.
    return (pin + PCI_SLOT(pci_dev->devfn)) % 4;
}

void pci_bus_irqs_cleanup(PCIBus *bus)
{
    // With both callbacks null, pci_change_irq_level returns before it touches the counts freed
    // below.
    bus->set_irq = nullptr;
    bus->map_irq = nullptr;
    bus->irq_opaque = nullptr;
    bus->nirq = 0;
    g_free(bus->irq_count);
    // Nulled because pci_bus_finalize frees this pointer again.
    bus->irq_count = nullptr;
}

void pci_bus_set_route_irq_fn(PCIBus *bus, pci_route_irq_fn route_intx_to_irq)
{
    assert(pci_bus_is_root(bus) && "only a root bus routes INTx to the platform");
    bus->route_intx_to_irq = route_intx_to_irq;
}

// Maps the pin on each bus up to a root, with the bridge taking the function's place at each step,
// then asks the root where that line leads. Unlike pci_change_irq_level, it insists on a map_irq
// at every level.
PCIINTxRoute pci_device_route_intx_to_irq(PCIDevice *dev, int pin)
{
    PCIBus *bus;
    for (;;) {
        bus = pci_get_bus(dev);
        assert(bus->map_irq);
        pin = bus->map_irq(dev, pin);
        if (!bus->parent_dev || pci_bus_is_root(bus)) {
            break;
        }
        dev = bus->parent_dev;
    }
    if (!bus->route_intx_to_irq) {
        error_report("PCI: Bug - unimplemented PCI INTx routing (%s)",
                     object_get_typename(OBJECT(bus->zbus.parent)));
        return PCIINTxRoute{PCI_INTX_DISABLED, -1};
    }
    return bus->route_intx_to_irq(bus->irq_opaque, pin);
}

bool pci_intx_route_changed(PCIINTxRoute *old, PCIINTxRoute *new_route)
{
    return old->mode != new_route->mode || old->irq != new_route->irq;
}

void pci_device_set_intx_routing_notifier(PCIDevice *dev, PCIINTxRoutingNotifier notifier)
{
    dev->intx_routing_notifier = notifier;
}

void pci_bus_fire_intx_routing_notifier(PCIBus *bus)
{
    for (PCIDevice *dev : bus->devices) {
        if (dev && dev->intx_routing_notifier) {
            dev->intx_routing_notifier(dev);
        }
    }
    PCIBus *sec;
    // A changed route at the root also affects functions behind bridges, so the child buses are
    // told as well.
    ZLIST_FOREACH(sec, &bus->child, sibling)
    {
        pci_bus_fire_intx_routing_notifier(sec);
    }
}

static void pci_change_irq_level(PCIDevice *d, int pin, int change)
{
    // Through each bridge the pin is swizzled until a bus with lines is reached.
    PCIBus *bus = pci_get_bus(d);
    while (!bus->set_irq && bus->parent_dev && bus->map_irq) {
        // The pin is mapped for the device on this bus before moving up; from there on the bridge
        // acts as the device whose pin is driven.
        pin = bus->map_irq(d, pin);
        d = bus->parent_dev;
        bus = pci_get_bus(d);
    }
    // If the climb ends at a bus without both callbacks, the change is dropped and no count moves.
    if (!bus->set_irq || !bus->map_irq) {
        return;
    }
    int irq = bus->map_irq(d, pin);
    assert(irq >= 0 && irq < bus->nirq);
    // Counting is what makes shared lines work: with two pins asserted, the first release takes
    // the count from 2 to 1 and the line stays high.
    bus->irq_count[irq] += change;
    assert(bus->irq_count[irq] >= 0);
    bus->set_irq(bus->irq_opaque, irq, bus->irq_count[irq] != 0);
}

static bool pci_irq_disabled(PCIDevice *d)
{
    return pci_get_word(d->config + PCI_COMMAND) & PCI_COMMAND_INTX_DISABLE;
}

static void pci_update_irq_status(PCIDevice *d)
{
    uint16_t st = pci_get_word(d->config + PCI_STATUS);
    st = d->irq_state ? (st | PCI_STATUS_INTERRUPT) : (st & ~PCI_STATUS_INTERRUPT);
    pci_set_word(d->config + PCI_STATUS, st);
}

// Passes on real edges only, so repeating a level does not count a pin twice, and level - old is
// either 1 or -1. While INTx is disabled, the pin state and the status bit still follow, but the
// bus sees nothing until pci_update_irq_disabled re-adds the pin.
static void pci_irq_handler(PCIDevice *d, int pin, int level)
{
    assert(pin >= 0 && pin < 4);
    level = level != 0;
    int old = (d->irq_state >> pin) & 1;
    if (old == level) {
        return;
    }
    // One bit per pin: raising pin 2 while pin 0 is up turns 0001 into 0101.
    d->irq_state = (uint8_t)((d->irq_state & ~(1 << pin)) | (level << pin));
    pci_update_irq_status(d);
    if (!pci_irq_disabled(d)) {
        pci_change_irq_level(d, pin, level - old);
    }
}

void pci_set_irq(PCIDevice *dev, int level)
{
    // The register numbers pins from 1 and uses 0 for none, so 0 becomes -1 and the call has no
    // effect.
    int pin = dev->config[PCI_INTERRUPT_PIN] - 1;
    if (pin < 0 || pin > 3) {
        return;
    }
    pci_irq_handler(dev, pin, level);
}

static void pci_irq_line_handler(void *opaque, int pin, int level)
{
    // The opaque is the device pci_allocate_irq was given; the line is
    // driven on every interrupt update, so no checked cast here.
    pci_irq_handler(static_cast<PCIDevice *>(opaque), pin, level);
}

zuvo_irq pci_allocate_irq(PCIDevice *dev)
{
    int pin = dev->config[PCI_INTERRUPT_PIN] - 1;
    // Unlike pci_set_irq, asking for a line without having a pin is a programming error.
    assert(pin >= 0 && pin < 4);
    return zuvo_allocate_irq(pci_irq_line_handler, dev, pin);
}

// Withdraws (DISABLE) or re-adds the asserted pins' contributions.
static void pci_update_irq_disabled(PCIDevice *d, bool disable)
{
    for (int pin = 0; pin < 4; pin++) {
        // Pins that are down contributed nothing, so taking back the asserted ones restores the
        // counts exactly.
        if ((d->irq_state >> pin) & 1) {
            pci_change_irq_level(d, pin, disable ? -1 : 1);
        }
    }
}

// ---- Function queries ----------------------------------------------------------------

bool pci_is_express(const PCIDevice *d)
{
    return d->cap_present & ZUVO_PCI_CAP_EXPRESS;
}

uint32_t pci_config_size(const PCIDevice *d)
{
    return pci_is_express(d) ? PCIE_CONFIG_SPACE_SIZE : PCI_CONFIG_SPACE_SIZE;
}

bool pci_is_vf(const PCIDevice *d)
{
    // Either sign is enough, so a function given a sriov-pf property counts as a VF even before it
    // is linked to its PF.
    return d->sriov_pf != nullptr || d->exp.sriov_vf.pf != nullptr;
}

PCIDevice *pci_get_function_0(PCIDevice *dev)
{
    PCIBus *bus = pci_get_bus(dev);
    // Below an Express port every function belongs to the one device at 00.0.
    if (pcie_has_upstream_port(dev)) {
        // The function at devfn 0x09 there has its function 0 at devfn 0, where the slot rule
        // below would look at 0x08.
        return bus->devices[0];
    }
    return bus->devices[PCI_DEVFN(PCI_SLOT(dev->devfn), 0)];
}

uint16_t pci_requester_id(PCIDevice *dev)
{
    PCIReqIDCache *cache = &dev->requester_id_cache;
    switch (cache->type) {
    case PCI_REQ_ID_BDF:
        // Bus 2 with devfn 0x18 gives 0x0218. The bus number is looked up at each use because the
        // guest may renumber buses after the function was realized.
        return (uint16_t)((pci_bus_num(pci_get_bus(cache->dev)) << 8) | cache->dev->devfn);
    case PCI_REQ_ID_SECONDARY_BUS:
        // The devfn part is zero, so bus 2 gives 0x0200.
        return (uint16_t)(pci_bus_num(pci_get_bus(cache->dev)) << 8);
    default:
        error_report("Invalid PCI requester ID cache type: %d", cache->type);
        exit(1);
    }
}

static uint8_t pci_pm_state(PCIDevice *d)
{
    if (!(d->cap_present & ZUVO_PCI_CAP_PM)) {
        return 0;
    }
    return pci_get_word(d->config + d->pm_cap + PCI_PM_CTRL) & PCI_PM_CTRL_STATE_MASK;
}

// Refuses an illegal D-state change by putting OLD back; returns the state in force.
static uint8_t pci_pm_update(PCIDevice *d, uint32_t addr, int len, uint8_t old)
{
    if (!(d->cap_present & ZUVO_PCI_CAP_PM)) {
        return 0;
    }
    uint32_t ctrl = d->pm_cap + PCI_PM_CTRL;
    // The state field lies in the low byte of the control register, so a write that misses this
    // byte cannot have changed it.
    if (addr > ctrl || addr + len <= ctrl) {
        return old;
    }
    uint8_t now = pci_pm_state(d);
    if (now == old) {
        return old;
    }
    uint16_t pmc = pci_get_word(d->config + d->pm_cap + PCI_PM_PMC);
    // D1 and D2 need their capability bits, and from a sleep state the function may go deeper or
    // back to D0. D3 to D0 passes, while D3 to D1 is refused even where D1 is supported.
    if ((now == 1 && !(pmc & PCI_PM_CAP_D1)) || (now == 2 && !(pmc & PCI_PM_CAP_D2)) ||
        (old && now && now < old)) {
        zuvo_log_mask(LOG_GUEST_ERROR,
                      "pci_pm_bad_transition %s %02x:%02x.%x REJECTED PM transition D%d->D%d\n",
                      d->name, pci_bus_num(pci_get_bus(d)), PCI_SLOT(d->devfn), PCI_FUNC(d->devfn),
                      old, now);
        // Puts back the state field alone; other bits changed by the same write stand.
        uint16_t v = pci_get_word(d->config + ctrl);
        pci_set_word(d->config + ctrl, (uint16_t)((v & ~PCI_PM_CTRL_STATE_MASK) | old));
        return old;
    }
    return now;
}

// ---- Default accessors ---------------------------------------------------------------

static bool pci_is_downstream_port(PCIDevice *d)
{
    // The Express flag is set before the class realize runs, so exp_cap can still be 0 here, and
    // then there is no port type to read.
    if (!(d->cap_present & ZUVO_PCI_CAP_EXPRESS) || !d->exp.exp_cap) {
        return false;
    }
    uint8_t type = pcie_cap_get_type(d);
    return type == PCI_EXP_TYPE_ROOT_PORT || type == PCI_EXP_TYPE_DOWNSTREAM;
}

uint32_t pci_default_read_config(PCIDevice *d, uint32_t address, int len)
{
    // Callers must trim the access beforehand, as pci_config_access_len does.
    assert(len > 0 && len <= 4 && address + len <= pci_config_size(d));
    // Link status is refreshed just before a read that touches it, so the bytes gathered below are
    // current.
    if (pci_is_downstream_port(d) &&
        pci_ranges_overlap(address, (uint32_t)len, d->exp.exp_cap + PCI_EXP_LNKSTA, 2)) {
        pcie_sync_bridge_lnk(d);
    }
    uint32_t val = 0;
    // Starting from the highest byte yields a little-endian value: bytes 0x34 and 0x12 read as
    // 0x1234.
    for (int i = len - 1; i >= 0; i--) {
        val = (val << 8) | d->config[address + i];
    }
    return val;
}

static void pci_update_master(PCIDevice *d)
{
    // Both the guest's command bit and the enabled flag are needed, so a function that is switched
    // off has no DMA even with the bit set.
    d->is_master = (pci_get_word(d->config + PCI_COMMAND) & PCI_COMMAND_MASTER) && d->enabled;
    if (d->config) {
        memory_region_set_enabled(&d->bus_master_enable_region, d->is_master);
    }
}

// Whether a write of LEN bytes at ADDR touches a register that moves BARs.
static bool pci_write_moves_bars(PCIDevice *d, uint32_t addr, int len)
{
    // The 24 bytes are the six BARs. The ROM register is located through pci_bar because its
    // offset depends on the header type, and of the command register the low byte matters because
    // it holds the I/O and memory decode bits.
    return pci_ranges_overlap(addr, len, PCI_BASE_ADDRESS_0, 24) ||
           pci_ranges_overlap(addr, len, pci_bar(d, PCI_ROM_SLOT), 4) ||
           pci_ranges_overlap(addr, len, PCI_COMMAND, 1);
}

// The power state and the INTx disable bit are sampled first, because the later steps compare
// against them. Then the bytes are merged, the power state is checked, and mappings, INTx and bus
// mastering follow. The MSI, MSI-X and SR-IOV handlers come last: they find the new bytes in place
// and get the value as the guest wrote it, not the shifted copy.
void pci_default_write_config(PCIDevice *d, uint32_t addr, uint32_t val_in, int l)
{
    assert(l > 0 && l <= 4 && addr + l <= pci_config_size(d));
    uint8_t old_state = pci_pm_state(d);
    bool was_disabled = pci_irq_disabled(d);
    uint32_t val = val_in;
    for (int i = 0; i < l; val >>= 8, ++i) {
        uint8_t wmask = d->wmask[addr + i];
        uint8_t w1cmask = d->w1cmask[addr + i];
        // A bit in both masks would be stored by the first step below and cleared by the second.
        assert(!(wmask & w1cmask));
        // Bits outside wmask keep their value: 0x06 stored, mask 0x05 and 0x01 written give 0x03.
        d->config[addr + i] = (d->config[addr + i] & ~wmask) | (val & wmask);
        // Writing 1 clears these bits: 0x30 stored, w1cmask 0x20 and 0xff written leave 0x10.
        d->config[addr + i] &= ~(val & w1cmask);
    }
    uint8_t new_state = pci_pm_update(d, addr, l, old_state);
    // A function outside D0 does not answer memory or I/O accesses, so a state change redoes the
    // mappings too.
    if (new_state != old_state || pci_write_moves_bars(d, addr, l)) {
        pci_update_mappings(d);
    }
    if (pci_ranges_overlap(addr, l, PCI_COMMAND, 2)) {
        bool now = pci_irq_disabled(d);
        if (now != was_disabled) {
            // Pins asserted at this moment must be taken off the bus counts or put back, since
            // pci_irq_handler acts on level changes alone.
            pci_update_irq_disabled(d, now);
        }
        pci_update_master(d);
    }
    msi_write_config(d, addr, val_in, l);
    msix_write_config(d, addr, val_in, l);
    pcie_sriov_config_write(d, addr, val_in, l);
}

// ---- Reset and enable ----------------------------------------------------------------

void pci_device_deassert_intx(PCIDevice *dev)
{
    for (int pin = 0; pin < 4; pin++) {
        // Going through the handler lowers the bus counts and the status bit too; clearing
        // irq_state directly would leave a shared line up.
        pci_irq_handler(dev, pin, 0);
    }
}

void pci_do_device_reset(PCIDevice *dev)
{
    // A function whose registers arrive with an incoming restart keeps them.
    if ((dev->cap_present & ZUVO_PCI_SKIP_RESET_ON_CPR) && cpr_is_incoming()) {
        return;
    }
    // Must come before the command register is cleared: the handler uses the INTx disable bit to
    // tell whether a pin is counted on the bus, and withdrawing an uncounted pin would trip the
    // assertion there.
    pci_device_deassert_intx(dev);
    // keep holds the bits the guest can neither write nor clear, so guest settings go and fixed
    // bits survive. The status register and the interrupt line are treated the same way.
    uint16_t keep =
        ~(pci_get_word(dev->wmask + PCI_COMMAND) | pci_get_word(dev->w1cmask + PCI_COMMAND));
    pci_set_word(dev->config + PCI_COMMAND, pci_get_word(dev->config + PCI_COMMAND) & keep);
    keep = ~(pci_get_word(dev->wmask + PCI_STATUS) | pci_get_word(dev->w1cmask + PCI_STATUS));
    pci_set_word(dev->config + PCI_STATUS, pci_get_word(dev->config + PCI_STATUS) & keep);
    dev->config[PCI_INTERRUPT_LINE] &=
        (uint8_t) ~(dev->wmask[PCI_INTERRUPT_LINE] | dev->w1cmask[PCI_INTERRUPT_LINE]);
    dev->config[PCI_CACHE_LINE_SIZE] = 0;
    if (dev->cap_present & ZUVO_PCI_CAP_PM) {
        uint8_t *ctrl = dev->config + dev->pm_cap + PCI_PM_CTRL;
        // Returns the function to D0 and leaves the other control bits alone.
        pci_set_word(ctrl, pci_get_word(ctrl) & ~PCI_PM_CTRL_STATE_MASK);
    }
    pci_reset_regions(dev);
    if (object_dynamic_cast(OBJECT(dev), TYPE_PCI_BRIDGE)) {
        // The windows follow the decode bits just cleared.
        pci_bridge_update_mappings(PCI_BRIDGE(dev));
    }
    msi_reset(dev);
    msix_reset(dev);
    pcie_sriov_pf_reset(dev);
    // The command bits were cleared directly in the configuration bytes, so the DMA window has to
    // be closed to match.
    pci_update_master(dev);
}

void pci_device_reset(PCIDevice *dev)
{
    device_cold_reset(DEVICE(dev));
    pci_do_device_reset(dev);
}

// Setting the state it already has does nothing, so it causes no reset either. A real change
// resets a realized function in both directions, on as well as off.
void pci_set_enabled(PCIDevice *dev, bool state)
{
    if (dev->enabled == state) {
        return;
    }
    dev->enabled = state;
    if (dev->config) {
        pci_update_mappings(dev);
    }
    pci_update_master(dev);
    if (dev->zdev.realized) {
        pci_device_reset(dev);
    }
}

void pci_set_power(PCIDevice *dev, bool state)
{
    // Ignored for a VF, whose enable state belongs to its PF.
    if (!pci_is_vf(dev)) {
        pci_set_enabled(dev, state);
    }
}

// ---- Registration --------------------------------------------------------------------

static void pci_release_acpi_index(PCIDevice *d)
{
    if (d->acpi_index && used_acpi_index_list) {
        used_acpi_index_list->erase(d->acpi_index);
    }
    // Zeroing the index makes a second release harmless; otherwise it could free a number that
    // another function has taken since.
    d->acpi_index = 0;
}

static void pci_config_free(PCIDevice *d)
{
    g_free(d->config);
    g_free(d->cmask);
    g_free(d->wmask);
    g_free(d->w1cmask);
    g_free(d->used);
    // The five arrays are allocated and freed together, and the nulls make a second call harmless.
    d->config = d->cmask = d->wmask = d->w1cmask = d->used = nullptr;
}

// Reverses do_pci_register_device. Regions and the ROM go while the configuration bytes still
// exist, and the slot is vacated before the arrays are freed, so a lookup by devfn does not reach
// a function without them.
static void do_pci_unregister_device(PCIDevice *d)
{
    PCIBus *bus = pci_get_bus(d);
    pci_unregister_io_regions(d);
    pci_del_option_rom(d);
    // The window's regions stay children of the function until it is freed:
    // flat views retired under RCU may still point at them.
    memory_region_del_subregion(&d->bus_master_container_region, &d->bus_master_enable_region);
    address_space_destroy(&d->bus_master_as);
    if (d->devfn >= 0 && bus->devices[d->devfn] == d) {
        bus->devices[d->devfn] = nullptr;
    }
    pci_config_free(d);
    pcie_sriov_unregister_device(d);
    pci_release_acpi_index(d);
}

// cmask marks the bits loaded state is checked on, wmask those the guest may write and w1cmask
// those it clears by writing 1. The check in get_pci_config_device skips a cmask bit that is also
// in one of the other two.
static void pci_init_masks(PCIDevice *d)
{
    uint32_t size = pci_config_size(d);
    pci_set_word(d->cmask + PCI_VENDOR_ID, 0xffff);
    pci_set_word(d->cmask + PCI_DEVICE_ID, 0xffff);
    // Of the status register just the capability-list bit is compared; the other bits may differ
    // in loaded state.
    d->cmask[PCI_STATUS] = PCI_STATUS_CAP_LIST;
    d->cmask[PCI_REVISION_ID] = 0xff;
    d->cmask[PCI_CLASS_PROG] = 0xff;
    pci_set_word(d->cmask + PCI_CLASS_DEVICE, 0xffff);
    d->cmask[PCI_HEADER_TYPE] = 0xff;
    d->cmask[PCI_CAPABILITY_LIST] = 0xff;

    d->wmask[PCI_CACHE_LINE_SIZE] = 0xff;
    d->wmask[PCI_INTERRUPT_LINE] = 0xff;
    pci_set_word(d->wmask + PCI_COMMAND, PCI_COMMAND_IO | PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER |
                                             PCI_COMMAND_INTX_DISABLE | PCI_COMMAND_SERR);
    // Everything behind the standard header starts out writable, so a capability with read-only
    // fields has to clear their mask bits.
    memset(d->wmask + PCI_CONFIG_HEADER_SIZE, 0xff, size - PCI_CONFIG_HEADER_SIZE);
    pci_set_word(d->w1cmask + PCI_STATUS, PCI_STATUS_W1C_MASK);
}

static void pci_init_bridge_masks(PCIDevice *d)
{
    memset(d->wmask + 0x18, 0xff, 4);
    d->wmask[0x1c] = d->wmask[0x1d] = 0xf0;
    for (uint32_t off : {0x20u, 0x22u, 0x24u, 0x26u}) {
        // The low four bits stay read-only: a write of 0xffff stores 0xfff0 plus whatever was
        // there in the low bits.
        pci_set_word(d->wmask + off, 0xfff0);
    }
    memset(d->wmask + 0x28, 0xff, 8);
    // This bit lies outside the 0xfff0 mask, so the guest reads it as set whatever it writes. The
    // cmask bits below make loaded state with other low bits fail.
    d->config[0x24] |= 1;
    d->config[0x26] |= 1;
    // 0x0bff leaves out bit 10, which the next line makes write-one-to-clear;
    // pci_default_write_config asserts that the two masks share no bit.
    pci_set_word(d->wmask + 0x3e, 0x0bff);
    pci_set_word(d->w1cmask + 0x3e, 0x0400);
    d->cmask[0x1c] |= 0x0f;
    d->cmask[0x1d] |= 0x0f;
    d->cmask[0x24] |= 0x0f;
    d->cmask[0x26] |= 0x0f;
}

// A negative devfn asks for a free slot; a given one must be neither reserved nor occupied.
// d->devfn is set on success alone, and the function enters bus->devices later, once its
// configuration exists.
static bool pci_place(PCIDevice *d, PCIBus *bus, const char *name, int32_t devfn, Error **errp)
{
    if (devfn < 0) {
        for (devfn = bus->devfn_min; devfn < PCI_SLOT_MAX * PCI_FUNC_MAX; devfn += PCI_FUNC_MAX) {
            // Tries function 0 of each slot, in steps of eight: with devfn_min 0 and function 0
            // present in slots 0 and 1, the result is devfn 16.
            if (!(bus->slot_reserved_mask & (1U << PCI_SLOT(devfn))) && !bus->devices[devfn]) {
                break;
            }
        }
        if (devfn >= PCI_SLOT_MAX * PCI_FUNC_MAX) {
            error_setg(errp, "PCI: no slot/function available for %s, all in use or reserved",
                       name);
            return false;
        }
    } else if (bus->slot_reserved_mask & (1U << PCI_SLOT(devfn))) {
        error_setg(errp, "PCI: slot %d function %d not available for %s, reserved", PCI_SLOT(devfn),
                   PCI_FUNC(devfn), name);
        return false;
    } else if (bus->devices[devfn]) {
        PCIDevice *o = bus->devices[devfn];
        error_setg(errp, "PCI: slot %d function %d not available for %s, in use by %s,id=%s",
                   PCI_SLOT(devfn), PCI_FUNC(devfn), name, o->name, o->zdev.id ? o->zdev.id : "");
        return false;
    }
    PCIDevice *f0 = bus->devices[PCI_DEVFN(PCI_SLOT(devfn), 0)];
    // A guest takes notice of a hot-added slot through its function 0, so one added after that
    // would not be exposed. Functions plugged before start-up may come in any order, and VFs are
    // exempt.
    if (d->zdev.hotplugged && !pci_is_vf(d) && f0) {
        error_setg(errp,
                   "PCI: slot %d function 0 already occupied by %s, new func %s cannot be "
                   "exposed to guest.",
                   PCI_SLOT(devfn), f0->name, name);
        return false;
    }
    d->devfn = devfn;
    return true;
}

static bool pci_check_multifunction(PCIDevice *d, PCIBus *bus, Error **errp)
{
    if (d->cap_present & ZUVO_PCI_CAP_MULTIFUNCTION) {
        d->config[PCI_HEADER_TYPE] |= PCI_HEADER_TYPE_MULTI_FUNCTION;
    }
    if (pci_is_vf(d)) {
        return true;
    }
    int slot = PCI_SLOT(d->devfn);
    int func = PCI_FUNC(d->devfn);
    if (func) {
        PCIDevice *f0 = bus->devices[PCI_DEVFN(slot, 0)];
        // A higher function may arrive before function 0; the test is then made when function 0
        // comes.
        if (f0 && !(f0->cap_present & ZUVO_PCI_CAP_MULTIFUNCTION)) {
            error_setg(errp, "PCI: single function device can't be populated in function %x.%x",
                       slot, func);
            return false;
        }
        return true;
    }
    if (d->cap_present & ZUVO_PCI_CAP_MULTIFUNCTION) {
        return true;
    }
    for (int f = 1; f < PCI_FUNC_MAX; f++) {
        PCIDevice *o = bus->devices[PCI_DEVFN(slot, f)];
        if (o && !pci_is_vf(o)) {
            error_setg(errp,
                       "PCI: %x.0 indicates single function, but %x.%x is already "
                       "populated.",
                       slot, slot, f);
            return false;
        }
    }
    return true;
}

// Who a transaction of D appears to come from once it crosses the bridges above it.
static void pci_req_id_cache_init(PCIDevice *d, PCIBus *bus)
{
    PCIDevice *dev = d;
    // Each bridge further up may override the source chosen so far, so the override nearest the
    // root stays; Express ports other than PCI bridges change nothing. What is stored is a device
    // and a rule, not a number, because bus numbers can still change.
    d->requester_id_cache = {d, PCI_REQ_ID_BDF};
    while (!pci_bus_is_root(bus)) {
        PCIDevice *parent = bus->parent_dev;
        if (pci_is_express(parent)) {
            if (parent->exp.exp_cap && pcie_cap_get_type(parent) == PCI_EXP_TYPE_PCI_BRIDGE) {
                // dev is the one that sits on the bridge's secondary bus, so its bus number is the
                // number the id needs.
                d->requester_id_cache = {dev, PCI_REQ_ID_SECONDARY_BUS};
            }
        } else {
            d->requester_id_cache = {parent, PCI_REQ_ID_BDF};
        }
        dev = parent;
        bus = pci_get_bus(dev);
    }
}

static bool do_pci_register_device(PCIDevice *d, Error **errp)
{
    PCIDeviceClass *pc = PCI_DEVICE_GET_CLASS(d);
    PCIBus *bus = pci_get_bus(d);
    const char *name = object_get_typename(OBJECT(d));
    bool bridge = object_dynamic_cast(OBJECT(d), "base-pci-bridge") != nullptr;

    // A root bus with a parent_dev hangs below another function, and such a bus takes bridges
    // only.
    if (pci_bus_is_root(bus) && bus->parent_dev && !bridge) {
        error_setg(errp, "PCI: Only PCI/PCIe bridges can be plugged into %s",
                   bus->parent_dev->name);
        return false;
    }
    if (!pci_place(d, bus, name, d->devfn, errp)) {
        return false;
    }
    pci_req_id_cache_init(d, bus);
    snprintf(d->name, sizeof(d->name), "%s", name);

    d->irq_state = 0;
    for (PCIIORegion &r : d->io_regions) {
        r = {};
    }
    // The masks start at zero, which means read-only and unchecked, until the calls below open
    // them up.
    uint32_t size = pci_config_size(d);
    d->config = g_new0(uint8_t, size);
    d->cmask = g_new0(uint8_t, size);
    d->wmask = g_new0(uint8_t, size);
    d->w1cmask = g_new0(uint8_t, size);
    d->used = g_new0(uint8_t, size);

    pci_set_word(d->config + PCI_VENDOR_ID, pc->vendor_id);
    pci_set_word(d->config + PCI_DEVICE_ID, pc->device_id);
    d->config[PCI_REVISION_ID] = pc->revision;
    pci_set_word(d->config + PCI_CLASS_DEVICE, pc->class_id);
    if (!bridge) {
        // One nonzero id is enough to count as given, and then both class values are used, even
        // where the other is 0.
        bool given = pc->subsystem_vendor_id || pc->subsystem_id;
        pci_set_word(d->config + PCI_SUBSYSTEM_VENDOR_ID, given ? pc->subsystem_vendor_id : 0x1af4);
        pci_set_word(d->config + PCI_SUBSYSTEM_ID, given ? pc->subsystem_id : 0x1100);
    } else {
        // A type 1 header has no subsystem ids at the usual offsets, so a bridge class that sets
        // them is a programming error.
        assert(!pc->subsystem_vendor_id && !pc->subsystem_id);
        d->config[PCI_HEADER_TYPE] = 1;
    }
    pci_init_masks(d);
    if (bridge) {
        pci_init_bridge_masks(d);
    }
    // Runs after the arrays exist, because it sets a header bit, and before the function enters
    // its slot, so a failure has just the arrays to free.
    if (!pci_check_multifunction(d, bus, errp)) {
        pci_config_free(d);
        return false;
    }
    d->config_read = pc->config_read ? pc->config_read : pci_default_read_config;
    d->config_write = pc->config_write ? pc->config_write : pci_default_write_config;
    bus->devices[d->devfn] = d;
    // Asked with the function already in bus->devices, so that the IOMMU can find it by bus and
    // devfn; a refusal takes it out again.
    if (!pci_device_iommu_supports_address_space(d, errp)) {
        bus->devices[d->devfn] = nullptr;
        pci_config_free(d);
        return false;
    }
    // The address space covers the container, while pci_update_master switches the enable region
    // inside it. DMA can thus be turned off without replacing the address space.
    memory_region_init(&d->bus_master_container_region, OBJECT(d), "bus master container",
                       UINT64_MAX);
    address_space_init(&d->bus_master_as, &d->bus_master_container_region, d->name);
    pci_init_bus_master(d);
    d->version_id = 2;
    return true;
}

// Undoes a registration whose class realize has run.
static void pci_unrealize_registered(PCIDevice *d)
{
    PCIDeviceClass *pc = PCI_DEVICE_GET_CLASS(d);
    // The class exit runs first, while the configuration, the slot and the regions still exist.
    if (pc->exit) {
        pc->exit(d);
    }
    // Needs the configuration bytes that unregistering frees; a pin left asserted would keep the
    // bus count up for good.
    pci_device_deassert_intx(d);
    do_pci_unregister_device(d);
}

// A failover primary is an Express Ethernet function alone in its slot.
static bool pci_check_failover_primary(PCIDevice *d, Error **errp)
{
    if (!pci_bus_is_express(pci_get_bus(d))) {
        error_setg(errp, "failover primary device must be on PCIExpress bus");
        return false;
    }
    if (pci_get_word(d->config + PCI_CLASS_DEVICE) != 0x0200) {
        error_setg(errp, "failover primary device is not an Ethernet device");
        return false;
    }
    // The multifunction flag rules out function 0 of a shared slot, and a nonzero function number
    // rules out the others.
    if ((d->cap_present & ZUVO_PCI_CAP_MULTIFUNCTION) || PCI_FUNC(d->devfn)) {
        error_setg(errp, "failover: primary device must be in its own PCI slot");
        return false;
    }
    d->zdev.allow_unplug_during_migration = true;
    return true;
}

// Claims are made in an order that can be unwound: the acpi-index, registration, SR-IOV, the class
// realize, then the option ROM. Up to a failing class realize, do_pci_unregister_device is enough;
// after it, pci_unrealize_registered is needed because it also runs the class exit.
static void pci_zdev_realize(DeviceState *zdev, Error **errp)
{
    PCIDevice *d = PCI_DEVICE(zdev);
    PCIDeviceClass *pc = PCI_DEVICE_GET_CLASS(d);
    ObjectClass *klass = OBJECT_CLASS(pc);

    if (d->acpi_index) {
        if (d->acpi_index > ACPI_INDEX_MAX) {
            error_setg(errp, "acpi-index should be less or equal to %u", ACPI_INDEX_MAX);
            d->acpi_index = 0;
            return;
        }
        if (!used_acpi_index_list) {
            used_acpi_index_list = new std::set<uint32_t>;
        }
        if (!used_acpi_index_list->insert(d->acpi_index).second) {
            error_setg(errp, "a PCI device with acpi-index = %u already exist", d->acpi_index);
            // The number belongs to another function, so it is forgotten here to keep a later
            // release from erasing that function's entry.
            d->acpi_index = 0;
            return;
        }
    }
    // UINT32_MAX means that no size was given. A power of two shares no bit with its predecessor,
    // while 0x3000 & 0x2fff leaves 0x2000 and is refused; zero would pass that test and is caught
    // separately.
    if (d->romsize != UINT32_MAX && (d->romsize == 0 || (d->romsize & (d->romsize - 1)))) {
        error_setg(errp, "ROM size %u is not a power of two", d->romsize);
        pci_release_acpi_index(d);
        return;
    }
    // A type that supports both kinds of bus does not get the flag here; it has to set it before
    // registration sizes the configuration space.
    if (object_class_dynamic_cast(klass, INTERFACE_PCIE_DEVICE) &&
        !object_class_dynamic_cast(klass, INTERFACE_CONVENTIONAL_PCI_DEVICE)) {
        d->cap_present |= ZUVO_PCI_CAP_EXPRESS;
    }
    if (object_class_dynamic_cast(klass, INTERFACE_CXL_DEVICE)) {
        d->cap_present |= ZUVO_PCIE_CAP_CXL;
    }
    if (!do_pci_register_device(d, errp)) {
        pci_release_acpi_index(d);
        return;
    }
    if (!pcie_sriov_register_device(d, errp)) {
        do_pci_unregister_device(d);
        return;
    }
    if (pc->realize) {
        // The hook returns nothing, so a failure shows only in the error object, and errp itself
        // may be null.
        Error *local_err = nullptr;
        pc->realize(d, &local_err);
        if (local_err) {
            error_propagate(errp, local_err);
            // The class exit is not called for a realize that failed, so the hook has to undo its
            // own work.
            do_pci_unregister_device(d);
            return;
        }
    }
    if (!pcie_sriov_check_after_realize(d, errp)) {
        pci_unrealize_registered(d);
        return;
    }
    // With ARI the slot bits count as part of the function number, so a nonzero slot is then
    // legitimate. Otherwise this warns and lets the realize go on.
    if (pci_is_express(d) && pcie_has_upstream_port(d) && PCI_SLOT(d->devfn) &&
        !pcie_find_capability(d, PCI_EXT_CAP_ID_ARI)) {
        warn_report("PCI: slot %d is not valid for %s, parent device only allows plugging into "
                    "slot 0.",
                    PCI_SLOT(d->devfn), d->name);
    }
    if (d->failover_pair_id && !pci_check_failover_primary(d, errp)) {
        pci_unrealize_registered(d);
        return;
    }
    bool is_default_rom = false;
    // A romfile set on the device wins over the class default, and the flag tells
    // pci_add_option_rom which of the two it got.
    if (!d->romfile && pc->romfile) {
        d->romfile = g_strdup(pc->romfile);
        is_default_rom = true;
    }
    if (!pci_add_option_rom(d, is_default_rom, errp)) {
        pci_unrealize_registered(d);
        return;
    }
    // A VF is switched on by its PF.
    if (!pci_is_vf(d)) {
        pci_set_enabled(d, true);
    }
    d->msi_trigger = pci_msi_trigger;
}

static void pci_zdev_unrealize(DeviceState *zdev)
{
    PCIDevice *d = PCI_DEVICE(zdev);
    pci_unrealize_registered(d);
    d->msi_trigger = nullptr;
}

// ---- Saved state ---------------------------------------------------------------------

static int put_pci_config_device(ZUVOFile *f, void *pv, size_t size, const VMStateField *,
                                 JSONWriter *)
{
    const uint8_t **v = static_cast<const uint8_t **>(pv);
    // pv is the address of the config member, from which container_of recovers the function. The
    // size matches because field_exists selects the entry for the function's kind.
    assert(size == pci_config_size(container_of(v, PCIDevice, config)));
    zuvo_put_buffer(f, *v, size);
    return 0;
}

// Refuses a configuration whose checked, read-only bits differ from ours,
// then installs it and brings the mappings in line with it.
static int get_pci_config_device(ZUVOFile *f, void *pv, size_t size, const VMStateField *)
{
    PCIDevice *s = container_of(static_cast<uint8_t **>(pv), PCIDevice, config);
    assert(size == pci_config_size(s));
    uint8_t *config = g_new0(uint8_t, size);
    zuvo_get_buffer(f, config, size);
    for (size_t i = 0; i < size; ++i) {
        // Bits the guest can change may differ, fixed ones under cmask may not. With cmask 0xff
        // and wmask 0x0f, a stored 0x12 passes against our 0x15, but 0x22 does not.
        if ((config[i] ^ s->config[i]) & s->cmask[i] & ~s->wmask[i] & ~s->w1cmask[i]) {
            error_report("%s: Bad config data: i=0x%zx read: %x device: %x cmask: %x wmask: %x "
                         "w1cmask:%x",
                         "get_pci_config_device", i, config[i], s->config[i], s->cmask[i],
                         s->wmask[i], s->w1cmask[i]);
            g_free(config);
            return -EINVAL;
        }
    }
    // Copied after the whole image has passed, so a refused one leaves the configuration as it
    // was.
    memcpy(s->config, config, size);
    g_free(config);

    // Groups the BAR, bridge window and bus master changes so that they take effect together at
    // the commit.
    memory_region_transaction_begin();
    pci_update_mappings(s);
    if (object_dynamic_cast(OBJECT(s), TYPE_PCI_BRIDGE)) {
        pci_bridge_update_mappings(PCI_BRIDGE(s));
    }
    memory_region_set_enabled(&s->bus_master_enable_region,
                              pci_get_word(s->config + PCI_COMMAND) & PCI_COMMAND_MASTER);
    memory_region_transaction_commit();
    return 0;
}

static const VMStateInfo vmstate_info_pci_config = {
    .name = "pci config",
    .get = get_pci_config_device,
    .put = put_pci_config_device,
};

static int put_pci_irq_state(ZUVOFile *f, void *pv, size_t, const VMStateField *, JSONWriter *)
{
    PCIDevice *s = container_of(static_cast<uint8_t *>(pv), PCIDevice, irq_state);
    // The pins share one byte in memory but travel as four 32-bit values, which is why the field's
    // size is 16.
    for (int i = 0; i < 4; ++i) {
        zuvo_put_be32(f, (s->irq_state >> i) & 1);
    }
    return 0;
}

static int get_pci_irq_state(ZUVOFile *f, void *pv, size_t, const VMStateField *)
{
    PCIDevice *s = container_of(static_cast<uint8_t *>(pv), PCIDevice, irq_state);
    uint32_t levels[4];
    // All four values are read and checked before irq_state changes, so a bad one leaves the old
    // pins in place.
    for (uint32_t &l : levels) {
        l = zuvo_get_be32(f);
        if (l > 1) {
            fprintf(stderr, "irq state %d: must be 0 or 1.\n", (int)l);
            return -EINVAL;
        }
    }
    s->irq_state = 0;
    for (int i = 0; i < 4; ++i) {
        s->irq_state = (uint8_t)(s->irq_state | (levels[i] << i));
    }
    return 0;
}

static const VMStateInfo vmstate_info_pci_irq_state = {
    .name = "pci irq state",
    .get = get_pci_irq_state,
    .put = put_pci_irq_state,
};

// This test and the next are opposites, so exactly one of the two config entries applies and
// either 256 or 4096 bytes travel.
static bool pci_conventional_config(void *opaque, int)
{
    return !pci_is_express(static_cast<PCIDevice *>(opaque));
}

static bool pci_express_config(void *opaque, int)
{
    return pci_is_express(static_cast<PCIDevice *>(opaque));
}

static int pci_post_load(void *opaque, int)
{
    return pcie_sriov_pf_post_load(static_cast<PCIDevice *>(opaque));
}

// offsetof and container_of are applied to PCIDevice here, and they are well defined for
// standard-layout types; a virtual method in the struct would break that.
static_assert(std::is_standard_layout_v<PCIDevice>);

static const VMStateField vmstate_pci_device_fields[] = {
    VMSTATE_INT32_POSITIVE_LE(version_id, PCIDevice),
    {.name = "config",
     .offset = offsetof(PCIDevice, config),
     .size = PCI_CONFIG_SPACE_SIZE,
     .info = &vmstate_info_pci_config,
     .flags = VMS_SINGLE,
     .field_exists = pci_conventional_config},
    {.name = "config",
     .offset = offsetof(PCIDevice, config),
     .size = PCIE_CONFIG_SPACE_SIZE,
     .info = &vmstate_info_pci_config,
     .flags = VMS_SINGLE,
     .field_exists = pci_express_config},
    {.name = "irq_state",
     .offset = offsetof(PCIDevice, irq_state),
     .size = sizeof(int32_t) * 4,
     .info = &vmstate_info_pci_irq_state,
     .flags = VMS_SINGLE,
     .version_id = 2},
    VMSTATE_END_OF_LIST(),
};

// Version 1 state is still accepted: the irq_state entry carries version_id 2 and is skipped for
// it.
const VMStateDescription vmstate_pci_device = {
    .name = "PCIDevice",
    .version_id = 2,
    .minimum_version_id = 1,
    .post_load = pci_post_load,
    .fields = vmstate_pci_device_fields,
};

void pci_device_save(PCIDevice *s, ZUVOFile *f)
{
    // The interrupt bit is the pins' summary: saved clear, rebuilt after.
    pci_set_word(s->config + PCI_STATUS,
                 pci_get_word(s->config + PCI_STATUS) & ~PCI_STATUS_INTERRUPT);
    Error *err = nullptr;
    if (vmstate_save_state(f, &vmstate_pci_device, s, nullptr, &err) < 0) {
        error_report_err(err);
    }
    pci_update_irq_status(s);
}

int pci_device_load(PCIDevice *s, ZUVOFile *f)
{
    Error *err = nullptr;
    int ret = vmstate_load_state(f, &vmstate_pci_device, s, s->version_id, &err);
    if (ret < 0) {
        error_report_err(err);
    }
    // The status bit was saved clear, so it is set again from the pins just loaded.
    pci_update_irq_status(s);
    return ret;
}

// ---- Types ---------------------------------------------------------------------------

static const Property pci_props[] = {
    DEFINE_PROP_PCI_DEVFN("addr", PCIDevice, devfn, -1),
    DEFINE_PROP_STRING("romfile", PCIDevice, romfile),
    DEFINE_PROP_UINT32("romsize", PCIDevice, romsize, UINT32_MAX),
    DEFINE_PROP_INT32("rombar", PCIDevice, rom_bar, -1),
    DEFINE_PROP_BIT("multifunction", PCIDevice, cap_present, 3, false),
    DEFINE_PROP_BIT("x-pcie-lnksta-dllla", PCIDevice, cap_present, 8, true),
    DEFINE_PROP_STRING("failover_pair_id", PCIDevice, failover_pair_id),
    DEFINE_PROP_UINT32("acpi-index", PCIDevice, acpi_index, 0),
    DEFINE_PROP_BIT("x-pcie-err-unc-mask", PCIDevice, cap_present, 11, true),
    DEFINE_PROP_BIT("x-pcie-ari-nextfn-1", PCIDevice, cap_present, 12, false),
    DEFINE_PROP_UINT32("x-max-bounce-buffer-size", PCIDevice, max_bounce_buffer_size, 4096),
    DEFINE_PROP_STRING("sriov-pf", PCIDevice, sriov_pf),
    DEFINE_PROP_BIT("x-pcie-ext-tag", PCIDevice, cap_present, 13, true),
};

static void pci_bus_reset_hold(Object *obj, ResetType)
{
    PCIBus *bus = PCI_BUS(obj);
    for (PCIDevice *d : bus->devices) {
        if (d) {
            pci_do_device_reset(d);
        }
    }
    // The functions reset above took back their contributions, so a count left over means that a
    // raise was not matched by a lower.
    for (int i = 0; i < bus->nirq; i++) {
        assert(bus->irq_count[i] == 0 && "no INTx line stays asserted across a bus reset");
    }
}

static void pci_bus_class_init(ObjectClass *klass, const void *)
{
    BusClass *k = BUS_CLASS(klass);
    RESETTABLE_CLASS(klass)->phases.hold = pci_bus_reset_hold;
    // Relies on bus_interfaces in pci_register_types: without that entry the cast yields null and
    // this store would fault.
    reinterpret_cast<FWCfgDataGeneratorClass *>(
        object_class_dynamic_cast(klass, TYPE_FW_CFG_DATA_GENERATOR_INTERFACE))
        ->get_data = pci_bus_fw_cfg_gen_data;
    k->print_dev = pcibus_dev_print;
    k->realize = pci_bus_realize;
    k->unrealize = pci_bus_unrealize;
    k->get_dev_path = pcibus_get_dev_path;
    k->get_fw_dev_path = pcibus_get_fw_dev_path;
}

static void pci_bus_finalize(Object *obj)
{
    // Null if no lines were set up or if pci_bus_irqs_cleanup ran, which g_free accepts.
    g_free(PCI_BUS(obj)->irq_count);
}

// "busnr": the number of the bus the function sits on.
static void pci_get_busnr(Object *obj, Visitor *v, const char *name, void *, Error **errp)
{
    DeviceState *dev = DEVICE(obj);
    // The property can be read before the device is plugged in, when there is no parent bus yet.
    if (!dev->parent_bus || !object_dynamic_cast(OBJECT(dev->parent_bus), TYPE_PCI_BUS)) {
        error_setg(errp, "device not attached to a PCI bus");
        return;
    }
    uint8_t busnr = (uint8_t)pci_bus_num(PCI_BUS(dev->parent_bus));
    visit_type_uint8(v, name, &busnr, errp);
}

static void pci_device_class_init(ObjectClass *klass, const void *)
{
    DeviceClass *k = DEVICE_CLASS(klass);
    k->realize = pci_zdev_realize;
    k->unrealize = pci_zdev_unrealize;
    k->bus_type = TYPE_PCI_BUS;
    device_class_set_props(k, pci_props);
    // A getter without a setter makes the property read-only.
    object_class_property_add(klass, "busnr", "busnr", nullptr, pci_get_busnr, nullptr, nullptr,
                              nullptr);
}

// class_base_init runs for each class derived from the PCI device type, so a concrete type that
// names no bus kind fails when its class is initialized. Abstract types may leave the choice to
// their children.
static void pci_device_class_base_init(ObjectClass *klass, const void *)
{
    if (!object_class_is_abstract(klass)) {
        assert((object_class_dynamic_cast(klass, INTERFACE_CONVENTIONAL_PCI_DEVICE) ||
                object_class_dynamic_cast(klass, INTERFACE_PCIE_DEVICE) ||
                object_class_dynamic_cast(klass, INTERFACE_CXL_DEVICE)) &&
               "a PCI function type names its bus kind");
    }
}

static void pci_register_types(void)
{
    // The empty entry ends the list.
    static const InterfaceInfo bus_interfaces[] = {{TYPE_FW_CFG_DATA_GENERATOR_INTERFACE}, {}};
    static const TypeInfo infos[] = {
        {.name = TYPE_PCI_BUS,
         .parent = TYPE_BUS,
         .instance_size = sizeof(PCIBus),
         .instance_finalize = pci_bus_finalize,
         .class_init = pci_bus_class_init,
         .interfaces = bus_interfaces},
        {.name = TYPE_PCIE_BUS, .parent = TYPE_PCI_BUS},
        {.name = TYPE_CXL_BUS, .parent = TYPE_PCIE_BUS},
        {.name = INTERFACE_CONVENTIONAL_PCI_DEVICE, .parent = TYPE_INTERFACE},
        {.name = INTERFACE_PCIE_DEVICE, .parent = TYPE_INTERFACE},
        {.name = INTERFACE_CXL_DEVICE, .parent = TYPE_INTERFACE},
        {.name = TYPE_PCI_DEVICE,
         .parent = TYPE_DEVICE,
         .instance_size = sizeof(PCIDevice),
         .abstract = true,
         .class_size = sizeof(PCIDeviceClass),
         .class_init = pci_device_class_init,
         .class_base_init = pci_device_class_base_init},
    };
    type_register_static_array(infos, ARRAY_SIZE(infos));
}

type_init(pci_register_types)
