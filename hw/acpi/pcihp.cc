// ACPI PCI hot-plug: per bus selector the slots with a pending insertion
// ("up") or removal ("down") and the slots that may be ejected, the 24-byte
// register block the DSDT's methods drive, and the AML of those methods.
//
// Kept on purpose: PCIU is cleared by its read only with bridge hot-plug;
// every write first clears the latched acpi-index; a selector of 256 or more
// makes every read 0.  Selectors are assigned once per process, at the first
// reset.  The reset's removal loop clears the pending bits of a selector whose
// bus is gone instead of trying to eject them for ever.
#include "util/osdep.h"
#include "hw/acpi/pcihp.h"
#include "hw/acpi/acpi-interfaces.h"
#include "hw/pci/pci_bridge.h"
#include "util/error.h"
#include "util/host-utils.h"
#include "util/timer.h"
#include "trace/trace-hw_acpi.h"

#include <initializer_list>

// Carries PCI hot-plug between the device model and the guest's ACPI code. A plug or unplug
// request sets a slot bit in acpi_pcihp_pci_status and raises an event. The generated AML then
// selects a bus, reads its pending bits and notifies the slots, and a write to the eject register
// ends in acpi_pcihp_eject_slot. All of this is keyed by the selector that the first
// acpi_pcihp_reset attaches to each eligible bus, so hot-plugging a device needs that reset to
// have run. Register offsets and package layouts in the AML must stay in step with the handlers.
enum {
    PCI_UP_BASE = 0x0000,
    PCI_DOWN_BASE = 0x0004,
    PCI_EJ_BASE = 0x0008,
    PCI_RMV_BASE = 0x000c,
    PCI_SEL_BASE = 0x0010,
    PCI_AIDX_BASE = 0x0014,
};

// Shared by the whole process, not kept per AcpiPciHpState.
static bool bsel_is_set;
// The selector values the buses' properties point at: assigned once per
// process, at most one per selector.
static uint32_t bsel_values[ACPI_PCIHP_MAX_HOTPLUG_BUS];

void acpi_pcihp_forget_bsel_for_test(void)
{
    // Makes the next reset walk the buses again. Properties already attached stay, and
    // acpi_set_pci_info passes those buses by.
    bsel_is_set = false;
}

int acpi_pcihp_get_bsel(PCIBus *bus)
{
    Error *local_err = nullptr;
    // A bus without a selector is an ordinary case, answered with -1 and no error.
    if (!object_property_find(OBJECT(bus), ACPI_PCIHP_PROP_BSEL)) {
        return -1;
    }
    uint64_t bsel = object_property_get_uint(OBJECT(bus), ACPI_PCIHP_PROP_BSEL, &local_err);
    // Because of this bound, callers may index acpi_pcihp_pci_status with any result that is not
    // negative.
    if (local_err || bsel >= ACPI_PCIHP_MAX_HOTPLUG_BUS) {
        error_free(local_err);
        return -1;
    }
    return (int)bsel;
}

// Calls FN on BUS and every bus below it, parents first; stops at the first
// non-null result.
template <typename Fn> static PCIBus *pci_walk_buses(PCIBus *bus, Fn fn)
{
    // A callback that returns false throughout turns the search into a plain visit of the whole
    // tree, which is how acpi_set_pci_info uses it.
    if (fn(bus)) {
        return bus;
    }
    PCIBus *child;
    ZLIST_FOREACH(child, &bus->child, sibling)
    {
        PCIBus *found = pci_walk_buses(child, fn);
        if (found) {
            return found;
        }
    }
    return nullptr;
}

static bool zbus_accepts_hotplug(BusState *bus)
{
    HotplugHandler *plug_handler = bus->hotplug_handler;
    if (!plug_handler) {
        return false;
    }
    HotplugHandlerClass *hdc = HOTPLUG_HANDLER_GET_CLASS(plug_handler);
    // A handler that lacks the is_hotpluggable_bus hook accepts every bus; a bus with no handler
    // at all was refused above.
    return !hdc->is_hotpluggable_bus || hdc->is_hotpluggable_bus(plug_handler, bus);
}

// Whether a bus below a bridge may take a selector: never behind a bridge
// that was hot-plugged, and with bridge hot-plug off behind no bridge.
static bool acpi_pcihp_bus_selectable(AcpiPciHpState *s, PCIBus *bus)
{
    if (pci_bus_is_root(bus) || !bus->parent_dev) {
        return true;
    }
    if (!s->use_acpi_hotplug_bridge) {
        return false;
    }
    // Climbs from the bridge directly above towards the root. One hot-plugged bridge anywhere on
    // the way is enough to refuse the bus, even if the nearest one was cold-plugged.
    for (PCIBus *b = bus; b && b->parent_dev; b = pci_get_bus(b->parent_dev)) {
        if (DEVICE(b->parent_dev)->hotplugged) {
            return false;
        }
    }
    return true;
}

static void acpi_set_pci_info(AcpiPciHpState *s)
{
    if (bsel_is_set) {
        return;
    }
    bsel_is_set = true;
    unsigned bsel_alloc = ACPI_PCIHP_BSEL_DEFAULT;
    // Numbers go out parents first, and a bus that is passed over uses none up: if the second of
    // three buses is refused, the first gets the default selector and the third gets the next one.
    pci_walk_buses(s->root, [&](PCIBus *bus) {
        if (bsel_alloc < ACPI_PCIHP_MAX_HOTPLUG_BUS && zbus_accepts_hotplug(BUS(bus)) &&
            acpi_pcihp_bus_selectable(s, bus) &&
            !object_property_find(OBJECT(bus), ACPI_PCIHP_PROP_BSEL)) {
            bsel_values[bsel_alloc] = bsel_alloc;
            // The property refers to the array element and not to a copy, so it needs static
            // storage; the counter is a local and moves on.
            object_property_add_uint32_ptr(OBJECT(bus), ACPI_PCIHP_PROP_BSEL,
                                           &bsel_values[bsel_alloc], OBJ_PROP_FLAG_READ);
            bsel_alloc++;
        }
        return false;
    });
}

static PCIBus *acpi_pcihp_find_hotplug_bus(AcpiPciHpState *s, int bsel)
{
    PCIBus *bus =
        pci_walk_buses(s->root, [&](PCIBus *b) { return acpi_pcihp_get_bsel(b) == bsel; });
    // Selector 0 falls back to the root bus when no bus carries it, as is the case before the
    // selectors have been assigned.
    if (!bus && bsel == 0) {
        bus = s->root;
    }
    // Tested at each lookup, since owning a selector says nothing about the bus's present handler.
    // Callers take null to mean there is nothing to act on.
    if (bus && !zbus_accepts_hotplug(BUS(bus))) {
        return nullptr;
    }
    return bus;
}

static bool acpi_pcihp_pc_no_hotplug(AcpiPciHpState *, PCIDevice *dev)
{
    DeviceClass *dc = DEVICE_GET_CLASS(dev);
    bool is_bridge = object_dynamic_cast(OBJECT(dev), TYPE_PCI_BRIDGE);
    // Devices that have to stay put: a bridge present from the start, a class that forbids
    // hot-plug, an SR-IOV virtual function, and a device with sriov_pf set. A bridge that was
    // itself hot-plugged may go unless one of the other conditions holds.
    return (is_bridge && !DEVICE(dev)->hotplugged) || !dc->hotpluggable || pci_is_vf(dev) ||
           dev->sriov_pf;
}

static void acpi_pcihp_eject_slot(AcpiPciHpState *s, unsigned bsel, unsigned slots)
{
    // An empty mask names no slot, and ctz32 would not give a usable slot number for it.
    if (!slots) {
        return;
    }
    // One slot per call, the lowest one set: 0x18 selects slot 3 and leaves slot 4 alone.
    int slot = ctz32(slots);
    PCIBus *bus = acpi_pcihp_find_hotplug_bus(s, (int)bsel);
    if (!bus) {
        return;
    }
    trace_acpi_pci_eject_slot(bsel, slot);
    // Cleared even when every function below turns out to stay. The loop in
    // acpi_pcihp_update_hotplug_bus depends on this to end, as a mask shrinks from 0x18 to 0x10 to
    // 0.
    s->acpi_pcihp_pci_status[bsel].down &= ~(1U << slot);
    // All functions of the slot go together.
    for (int fn = 0; fn < PCI_FUNC_MAX; fn++) {
        PCIDevice *dev = bus->devices[PCI_DEVFN(slot, fn)];
        if (!dev || acpi_pcihp_pc_no_hotplug(s, dev)) {
            continue;
        }
        if (dev->partially_hotplugged) {
            // A failover primary that was never fully plugged stays.
            DEVICE(dev)->pending_deleted_event = false;
            continue;
        }
        HotplugHandler *hotplug_ctrl = zdev_get_hotplug_handler(DEVICE(dev));
        // The handler takes the device out of service first. object_unparent then removes it from
        // the object tree, after which dev must not be used.
        hotplug_handler_unplug(hotplug_ctrl, DEVICE(dev), &error_abort);
        object_unparent(OBJECT(dev));
    }
}

static void acpi_pcihp_update_hotplug_bus(AcpiPciHpState *s, int bsel)
{
    PCIBus *bus = acpi_pcihp_find_hotplug_bus(s, bsel);
    if (!bus) {
        // Nothing can be ejected without a bus: forget the requests.
        s->acpi_pcihp_pci_status[bsel].down = 0;
    }
    // Removals still pending at reset are carried out here, without waiting for the guest to eject
    // the slots.
    while (s->acpi_pcihp_pci_status[bsel].down) {
        acpi_pcihp_eject_slot(s, bsel, s->acpi_pcihp_pci_status[bsel].down);
    }
    // Begins with all 32 slots ejectable and takes away those found to be fixed, so an empty slot
    // keeps its bit.
    s->acpi_pcihp_pci_status[bsel].hotplug_enable = ~0u;
    if (!bus) {
        return;
    }
    for (int devfn = 0; devfn < PCI_SLOT_MAX * PCI_FUNC_MAX; devfn++) {
        PCIDevice *pdev = bus->devices[devfn];
        if (pdev && acpi_pcihp_pc_no_hotplug(s, pdev)) {
            // One fixed function blocks its whole slot: devfn 0x0A is slot 1, function 2, and
            // turns 0xFFFFFFFF into 0xFFFFFFFD.
            s->acpi_pcihp_pci_status[bsel].hotplug_enable &= ~(1U << PCI_SLOT(devfn));
        }
    }
}

void acpi_pcihp_reset(AcpiPciHpState *s)
{
    // Has to come first, because the loop finds buses by the selectors assigned here.
    acpi_set_pci_info(s);
    for (int i = 0; i < ACPI_PCIHP_MAX_HOTPLUG_BUS; i++) {
        acpi_pcihp_update_hotplug_bus(s, i);
    }
}

bool acpi_pcihp_is_hotpluggable_bus(AcpiPciHpState *s, BusState *bus)
{
    PCIBus *pbus = PCI_BUS(bus);
    if (s->use_acpi_hotplug_bridge && pbus->parent_dev &&
        object_dynamic_cast(OBJECT(pbus->parent_dev), TYPE_PCI_BRIDGE)) {
        // A PCI Express slot may have its hot-plug switched off.
        Object *br = OBJECT(pbus->parent_dev);
        // Only a property that reads false refuses the bus; a slot without the property stays
        // hot-pluggable.
        if (object_dynamic_cast(br, "pcie-slot") && object_property_find(br, "hotplug") &&
            !object_property_get_bool(br, "hotplug", nullptr)) {
            return false;
        }
        return true;
    }
    // Also reached for a bus behind a bridge when bridge hot-plug is off. Such a bus can pass here
    // and still get no selector from acpi_pcihp_bus_selectable.
    return s->use_acpi_root_pci_hotplug;
}

void acpi_pcihp_device_pre_plug_cb(HotplugHandler *, DeviceState *dev, Error **errp)
{
    PCIDevice *pdev = PCI_DEVICE(dev);
    // Cold-plugged devices pass without a selector, since none has been assigned before the first
    // reset.
    if (dev->hotplugged && acpi_pcihp_get_bsel(pci_get_bus(pdev)) < 0) {
        error_setg(errp,
                   "Unsupported bus. Bus doesn't have property '" ACPI_PCIHP_PROP_BSEL "' set");
    }
}

void acpi_pcihp_device_plug_cb(HotplugHandler *hotplug_dev, AcpiPciHpState *s, DeviceState *dev,
                               Error **)
{
    PCIDevice *pdev = PCI_DEVICE(dev);
    int slot = PCI_SLOT(pdev->devfn);
    if (!dev->hotplugged) {
        // Machine creation: no event; a cold-plugged bridge's bus joins in.
        if (object_dynamic_cast(OBJECT(dev), TYPE_PCI_BRIDGE) && s->use_acpi_hotplug_bridge) {
            PCIBus *sec = pci_bridge_get_sec_bus(PCI_BRIDGE(pdev));
            // zbus_accepts_hotplug looks for this handler, so without it the walk at the first
            // reset would give the new bus no selector.
            zbus_set_hotplug_handler(BUS(sec), OBJECT(hotplug_dev));
            assert(ZLIST_EMPTY(&sec->child) && "the new secondary bus has no buses below it");
        }
        return;
    }
    // (No PCI Express ports exist in this build, so no slot power to switch.)
    int bsel = acpi_pcihp_get_bsel(pci_get_bus(pdev));
    // Holds as long as acpi_pcihp_device_pre_plug_cb has run first and refused a bus without a
    // selector.
    assert(bsel >= 0 && "bsel >= 0");
    // Set before the event goes out, because the guest answers the event by reading this mask.
    // Functions share the bit of their slot: devfn 0x1A is slot 3, function 2, and sets 0x8.
    s->acpi_pcihp_pci_status[bsel].up |= (1U << slot);
    acpi_send_event(OBJECT(hotplug_dev), ACPI_PCI_HOTPLUG_STATUS);
}

void acpi_pcihp_device_unplug_request_cb(HotplugHandler *hotplug_dev, AcpiPciHpState *s,
                                         DeviceState *dev, Error **errp)
{
    PCIDevice *pdev = PCI_DEVICE(dev);
    int slot = PCI_SLOT(pdev->devfn);
    int bsel = acpi_pcihp_get_bsel(pci_get_bus(pdev));
    // Here a missing selector is an error for the caller rather than an assertion, because a
    // cold-plugged device may sit on a bus that never received one.
    if (bsel < 0) {
        error_setg(errp,
                   "Unsupported bus. Bus doesn't have property '" ACPI_PCIHP_PROP_BSEL "' set");
        return;
    }
    trace_acpi_pci_unplug_request(bsel, slot);
    dev->pending_deleted_event = true;
    dev->pending_deleted_expires_ms = zuvo_clock_get_ms(ZUVO_CLOCK_VIRTUAL);
    // This only records the request. The device remains until the guest writes the eject register
    // or a reset works through the mask.
    s->acpi_pcihp_pci_status[bsel].down |= (1U << slot);
    acpi_send_event(OBJECT(hotplug_dev), ACPI_PCI_HOTPLUG_STATUS);
}

void acpi_pcihp_device_unplug_cb(HotplugHandler *, AcpiPciHpState *, DeviceState *dev, Error **)
{
    PCIDevice *pdev = PCI_DEVICE(dev);
    trace_acpi_pci_unplug(acpi_pcihp_get_bsel(pci_get_bus(pdev)), PCI_SLOT(pdev->devfn));
    // Unrealizes the device but does not drop it; acpi_pcihp_eject_slot unparents it after the
    // handler returns.
    zdev_unrealize(dev);
}

static uint64_t pci_read(void *opaque, hwaddr addr, unsigned)
{
    AcpiPciHpState *s = static_cast<AcpiPciHpState *>(opaque);
    uint32_t bsel = s->hotplug_select;
    // Comes before the switch, so it covers the selector register too and keeps the array index in
    // range.
    if (bsel >= ACPI_PCIHP_MAX_HOTPLUG_BUS) {
        return 0;
    }
    AcpiPciHpPciStatus *st = &s->acpi_pcihp_pci_status[bsel];
    uint32_t val = 0;
    switch (addr) {
    case PCI_UP_BASE:
        val = st->up;
        if (s->use_acpi_hotplug_bridge) {
            st->up = 0;
        }
        trace_acpi_pci_up_read(val);
        break;
    // Reading leaves the bits set; acpi_pcihp_eject_slot clears each one when its slot is ejected.
    case PCI_DOWN_BASE:
        val = st->down;
        trace_acpi_pci_down_read(val);
        break;
    case PCI_EJ_BASE:
        break;
    case PCI_RMV_BASE:
        val = st->hotplug_enable;
        trace_acpi_pci_rmv_read(val);
        break;
    case PCI_SEL_BASE:
        val = s->hotplug_select;
        trace_acpi_pci_sel_read(val);
        break;
    case PCI_AIDX_BASE:
        val = s->acpi_index;
        // The read consumes the value. A second read without a new latch gives 0, which the AML
        // treats as no index.
        s->acpi_index = 0;
        trace_acpi_pci_acpi_index_read(val);
        break;
    default:
        break;
    }
    return val;
}

static void pci_latch_acpi_index(AcpiPciHpState *s, uint32_t bsel, uint32_t slots)
{
    PCIBus *bus = acpi_pcihp_find_hotplug_bus(s, (int)bsel);
    // Returning here, or finding the slot empty, leaves the 0 that pci_write has just stored, so
    // the guest reads back no index.
    if (!bus || !slots) {
        return;
    }
    int slot = ctz32(slots);
    for (int fn = 0; fn < PCI_FUNC_MAX; fn++) {
        PCIDevice *dev = bus->devices[PCI_DEVFN(slot, fn)];
        // The lowest function present answers for the whole slot, even if its own index is 0 and a
        // higher function has one.
        if (dev) {
            s->acpi_index = (uint32_t)object_property_get_uint(OBJECT(dev), "acpi-index", nullptr);
            trace_acpi_pci_acpi_index_write(bsel, slot, s->acpi_index);
            return;
        }
    }
}

static void pci_write(void *opaque, hwaddr addr, uint64_t data, unsigned)
{
    AcpiPciHpState *s = static_cast<AcpiPciHpState *>(opaque);
    uint32_t bsel = s->hotplug_select;
    // Without this, a lookup that finds nothing would hand back the index latched for an earlier
    // slot.
    s->acpi_index = 0;
    switch (addr) {
    case PCI_AIDX_BASE:
        if (bsel < ACPI_PCIHP_MAX_HOTPLUG_BUS) {
            pci_latch_acpi_index(s, bsel, (uint32_t)data);
        }
        break;
    case PCI_EJ_BASE:
        if (bsel < ACPI_PCIHP_MAX_HOTPLUG_BUS) {
            // Acts on the lowest bit of the mask only, on the bus chosen by an earlier write to
            // PCI_SEL_BASE.
            acpi_pcihp_eject_slot(s, bsel, (uint32_t)data);
        }
        trace_acpi_pci_ej_write(addr, data);
        break;
    case PCI_SEL_BASE:
        // The value is stored unchecked, which is why reads, ejects and index lookups each test
        // its range. With bridge hot-plug off, a write cannot select anything but the default.
        s->hotplug_select = s->use_acpi_hotplug_bridge ? (uint32_t)data : ACPI_PCIHP_BSEL_DEFAULT;
        trace_acpi_pci_sel_write(addr, data);
        break;
    default:
        break;
    }
}

// Only four-byte accesses are valid, so the handlers can match addr against whole register
// offsets.
static const MemoryRegionOps acpi_pcihp_io_ops = {
    .read = pci_read,
    .write = pci_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {.min_access_size = 4, .max_access_size = 4},
};

void acpi_pcihp_init(Object *owner, AcpiPciHpState *s, MemoryRegion *io, uint16_t io_base)
{
    // The caller sets the root bus beforehand, as every search for a bus starts from it.
    assert(s->root && "s->root");
    s->io_len = ACPI_PCIHP_SIZE;
    s->io_base = io_base;
    memory_region_init_io(&s->io, owner, &acpi_pcihp_io_ops, s, "acpi-pci-hotplug", s->io_len);
    memory_region_add_subregion(io, s->io_base, &s->io);
    // Both properties point into *s, so it has to live as long as owner does.
    object_property_add_uint16_ptr(owner, ACPI_PCIHP_IO_BASE_PROP, &s->io_base, OBJ_PROP_FLAG_READ);
    object_property_add_uint16_ptr(owner, ACPI_PCIHP_IO_LEN_PROP, &s->io_len, OBJ_PROP_FLAG_READ);
}

// ---- AML ----------------------------------------------------------------------------------

void build_append_pci_dsm_func0_common(Aml *ctx, Aml *retvar)
{
    // The answer starts as a single zero byte, meaning no function is supported, and the two early
    // returns below hand it back unchanged. The enclosing method must pass the UUID as argument 0
    // and the revision as argument 1.
    uint8_t byte_list[1] = {0};
    aml_append(ctx, aml_store(aml_buffer(1, byte_list), retvar));
    Aml *ifctx =
        aml_if(aml_lnot(aml_equal(aml_arg(0), aml_touuid("E5C937D0-3553-4D7A-9117-EA4D19C3434D"))));
    aml_append(ifctx, aml_return(retvar));
    aml_append(ctx, ifctx);
    // Revisions 0 and 1 get the zero answer; 2 and above carry on with whatever the caller appends
    // next.
    ifctx = aml_if(aml_lless(aml_arg(1), aml_int(2)));
    aml_append(ifctx, aml_return(retvar));
    aml_append(ctx, ifctx);
}

// Not (VALUE = 0 COMBINE VALUE = 0xFFFFFFFF): an acpi-index that is set.
static Aml *aml_acpi_index_valid(Aml *value, bool bitwise)
{
    Aml *none = aml_equal(value, aml_int(0));
    Aml *invalid = aml_equal(value, aml_int(0xFFFFFFFF));
    // Both forms give the same truth value, because an AML comparison yields either zero or all
    // ones. An index of 5 matches neither constant and counts as set.
    return aml_lnot(bitwise ? aml_or(none, invalid, nullptr) : aml_lor(none, invalid));
}

static Aml *aml_pci_pdsm(void)
{
    Aml *ret = aml_local(0);
    Aml *caps = aml_local(1);
    Aml *acpi_index = aml_local(2);
    Aml *zero = aml_int(0);
    Aml *one = aml_int(1);
    Aml *func = aml_arg(2);
    Aml *params = aml_arg(4);
    // The package comes from the device's _DSM built by aml_pci_device_dsm: element 0 is the bus
    // selector and element 1 the slot number.
    Aml *bnum = aml_derefof(aml_index(params, aml_int(0)));
    Aml *sunum = aml_derefof(aml_index(params, aml_int(1)));
    Aml *method = aml_method("PDSM", 5, AML_SERIALIZED);

    // Function 0: the functions supported.
    Aml *ifctx = aml_if(aml_equal(func, zero));
    build_append_pci_dsm_func0_common(ifctx, ret);
    aml_append(ifctx, aml_store(zero, caps));
    // The index is fetched from the registers at run time, so the answer follows whichever device
    // occupies the slot at that moment.
    aml_append(ifctx, aml_store(aml_call2("AIDX", bnum, sunum), acpi_index));
    Aml *ifctx1 = aml_if(aml_acpi_index_valid(acpi_index, true));
    aml_append(ifctx1, aml_or(caps, one, caps));
    // With a valid index caps goes from 0 to 0x01 and then to 0x81, announcing functions 0 and 7;
    // otherwise it stays 0.
    aml_append(ifctx1, aml_or(caps, aml_shiftleft(one, aml_int(7)), caps));
    aml_append(ifctx, ifctx1);
    aml_append(ifctx, aml_store(caps, aml_index(ret, zero)));
    aml_append(ifctx, aml_return(ret));
    aml_append(method, ifctx);

    // Function 7: the device's label.  The package stays uninitialised
    // without an acpi-index, so that the OS discards it.
    ifctx = aml_if(aml_equal(func, aml_int(7)));
    aml_append(ifctx, aml_store(aml_call2("AIDX", bnum, sunum), acpi_index));
    // Stored ahead of the validity test so that a two-element package is returned on either path.
    aml_append(ifctx, aml_store(aml_package(2), ret));
    ifctx1 = aml_if(aml_acpi_index_valid(acpi_index, false));
    aml_append(ifctx1, aml_store(acpi_index, aml_index(ret, zero)));
    aml_append(ifctx1, aml_store(aml_string("%s", ""), aml_index(ret, one)));
    aml_append(ifctx, ifctx1);
    aml_append(ifctx, aml_return(ret));
    aml_append(method, ifctx);
    return method;
}

// A DWordAcc, NoLock, WriteAsZeros field over REGION with 32-bit NAMES.
static Aml *pcihp_field(const char *region, std::initializer_list<const char *> names)
{
    // Fields follow one another from the start of the region, so the order of the names fixes
    // their offsets: the second name lies four bytes in.
    Aml *field = aml_field(region, AML_DWORD_ACC, AML_NOLOCK, AML_WRITE_AS_ZEROS);
    for (const char *n : names) {
        aml_append(field, aml_named_field(n, 32));
    }
    return field;
}

void build_acpi_pci_hotplug(Aml *table, AmlRegionSpace rs, uint64_t pcihp_addr)
{
    Aml *scope = aml_scope("_SB.PCI0");
    // Eight bytes from the base, so PCIU matches PCI_UP_BASE and PCID matches PCI_DOWN_BASE.
    aml_append(scope, aml_operation_region("PCST", rs, aml_int(pcihp_addr), 0x08));
    aml_append(scope, pcihp_field("PCST", {"PCIU", "PCID"}));
    aml_append(scope, aml_operation_region("SEJ", rs, aml_int(pcihp_addr + PCI_EJ_BASE), 0x04));
    aml_append(scope, pcihp_field("SEJ", {"B0EJ"}));
    // Also eight bytes: BNUM is the selector at 0x10 and PIDX the index register at 0x14. No
    // region declared here covers PCI_RMV_BASE.
    aml_append(scope, aml_operation_region("BNMR", rs, aml_int(pcihp_addr + PCI_SEL_BASE), 0x08));
    aml_append(scope, pcihp_field("BNMR", {"BNUM", "PIDX"}));
    // The selector is shared by all buses, so a method has to keep other users out from its write
    // to BNUM until its last access to the register that depends on it.
    aml_append(scope, aml_mutex("BLCK", 0));

    Aml *method = aml_method("PCEJ", 2, AML_NOTSERIALIZED);
    // A timeout of 0xFFFF waits without limit, so the acquire cannot time out and its result needs
    // no test.
    aml_append(method, aml_acquire(aml_name("BLCK"), 0xFFFF));
    aml_append(method, aml_store(aml_arg(0), aml_name("BNUM")));
    // Turns the slot number into a mask, so slot 3 writes 0x8. The write lands in pci_write and
    // ejects the slot on the bus just selected.
    aml_append(method, aml_store(aml_shiftleft(aml_int(1), aml_arg(1)), aml_name("B0EJ")));
    aml_append(method, aml_release(aml_name("BLCK")));
    aml_append(method, aml_return(aml_int(0)));
    aml_append(scope, method);

    method = aml_method("AIDX", 2, AML_NOTSERIALIZED);
    aml_append(method, aml_acquire(aml_name("BLCK"), 0xFFFF));
    aml_append(method, aml_store(aml_arg(0), aml_name("BNUM")));
    aml_append(method, aml_store(aml_shiftleft(aml_int(1), aml_arg(1)), aml_name("PIDX")));
    // The write above latches the index and this read collects and clears it. Any register write
    // in between would lose the value, hence the mutex around both.
    aml_append(method, aml_store(aml_name("PIDX"), aml_local(0)));
    aml_append(method, aml_release(aml_name("BLCK")));
    aml_append(method, aml_return(aml_local(0)));
    aml_append(scope, method);

    aml_append(scope, aml_pci_pdsm());
    aml_append(table, scope);
}

void build_append_pcihp_resources(Aml *scope, uint64_t io_addr, uint64_t io_len)
{
    Aml *dev = aml_device("PHPR");
    aml_append(dev, aml_name_decl("_HID", aml_string("PNP0A06")));
    aml_append(dev, aml_name_decl("_UID", aml_string("PCI Hotplug resources")));
    // Device present, functioning, decoding, not shown in UI.
    aml_append(dev, aml_name_decl("_STA", aml_int(0xB)));
    Aml *crs = aml_resource_template();
    // Equal minimum and maximum addresses pin the range to one place. The address must fit in 16
    // bits and the length in 8, or the casts would cut them.
    aml_append(crs, aml_io(AML_DECODE16, (uint16_t)io_addr, (uint16_t)io_addr, 1, (uint8_t)io_len));
    aml_append(dev, aml_name_decl("_CRS", crs));
    aml_append(scope, dev);
}

bool build_append_notification_callback(Aml *parent_scope, const PCIBus *bus)
{
    int nr_notifiers = 0;
    GQueue *pcnt_bus_list = g_queue_new();
    PCIBus *sec;
    ZLIST_FOREACH(sec, &bus->child, sibling)
    {
        // Only buses behind a bridge are handled here; the code below dereferences parent_dev to
        // name the scope.
        if (pci_bus_is_root(sec)) {
            continue;
        }
        Aml *br_scope = aml_scope("S%.02X", sec->parent_dev->devfn);
        // The recursion fills br_scope first and adds at most 1, because it returns whether the
        // subtree has notifiers and not how many.
        nr_notifiers += build_append_notification_callback(br_scope, sec);
        // Once a child has notifiers, every later child scope is kept too.
        if (nr_notifiers) {
            g_queue_push_tail(pcnt_bus_list, sec);
            aml_append(parent_scope, br_scope);
        }
    }

    Aml *method = aml_method("PCNT", 0, AML_NOTSERIALIZED);
    int bsel = acpi_pcihp_get_bsel(const_cast<PCIBus *>(bus));
    if (bsel >= 0) {
        // The selector has to be written before PCIU and PCID are evaluated, as both registers
        // answer for the bus selected at that moment.
        aml_append(method, aml_store(aml_int(bsel), aml_name("BNUM")));
        aml_append(method, aml_call2("DVNT", aml_name("PCIU"), aml_int(1))); // device check
        aml_append(method, aml_call2("DVNT", aml_name("PCID"), aml_int(3))); // eject request
        nr_notifiers++;
    }
    while ((sec = static_cast<PCIBus *>(g_queue_pop_head(pcnt_bus_list)))) {
        // A bare method name in AML invokes the method. The caret steps out of PCNT to the bus's
        // scope, so a bridge at devfn 0x10 is reached as ^S10.PCNT.
        aml_append(method, aml_name("^S%.02X.PCNT", sec->parent_dev->devfn));
    }
    // PCNT is added even when it is empty; the return value tells the caller whether the scope is
    // worth keeping.
    aml_append(parent_scope, method);
    g_queue_free(pcnt_bus_list);
    return nr_notifiers != 0;
}

static bool is_bridge(PCIDevice *pdev)
{
    return object_dynamic_cast(OBJECT(pdev), TYPE_PCI_BRIDGE) != nullptr;
}

// A hot-plugged bridge at a non-zero function is described nowhere.
static bool is_devfn_ignored_generic(int devfn, const PCIBus *bus)
{
    PCIDevice *pdev = bus->devices[devfn];
    // Only existing devices can be ignored; an empty position gives false and is left to the
    // caller.
    return pdev && is_bridge(pdev) && DEVICE(pdev)->hotplugged && PCI_FUNC(devfn);
}

static bool is_devfn_ignored_hotplug(int devfn, const PCIBus *bus)
{
    PCIDevice *pdev = bus->devices[devfn];
    // Goes further than the generic rule by also leaving out fixed devices and cold-plugged
    // bridges, which keep their Device object but get no eject method or notification.
    return pdev && (is_devfn_ignored_generic(devfn, bus) || !DEVICE_GET_CLASS(pdev)->hotpluggable ||
                    (is_bridge(pdev) && !DEVICE(pdev)->hotplugged));
}

static Aml *aml_pci_device_dsm(void)
{
    Aml *method = aml_method("_DSM", 4, AML_SERIALIZED);
    Aml *params = aml_local(0);
    Aml *pkg = aml_package(2);
    aml_append(pkg, aml_int(0));
    aml_append(pkg, aml_int(0));
    aml_append(method, aml_store(pkg, params));
    // BSEL and ASUN are resolved when the method runs, so the package is built with zeros and
    // filled in afterwards. BSEL is found in the enclosing bus scope and ASUN in the device
    // itself.
    aml_append(method, aml_store(aml_name("BSEL"), aml_index(params, aml_int(0))));
    aml_append(method, aml_store(aml_name("ASUN"), aml_index(params, aml_int(1))));
    aml_append(method, aml_return(aml_call5("PDSM", aml_arg(0), aml_arg(1), aml_arg(2), aml_arg(3),
                                            params)));
    return method;
}

void build_append_pcihp_slots(Aml *parent_scope, PCIBus *bus)
{
    // Expects a bus that has a selector, since -1 would be written into the table as it stands;
    // build_pci_bridge_aml checks this before calling.
    aml_append(parent_scope, aml_name_decl("BSEL", aml_int(acpi_pcihp_get_bsel(bus))));
    Aml *notify_method = aml_method("DVNT", 2, AML_NOTSERIALIZED);
    for (int devfn = 0; devfn < PCI_SLOT_MAX * PCI_FUNC_MAX; devfn++) {
        int slot = PCI_SLOT(devfn);
        // The slot goes in the high word and the function in the low one: devfn 0x1A gives
        // 0x00030002.
        int adr = slot << 16 | PCI_FUNC(devfn);
        Aml *dev;
        if (!bus->devices[devfn]) {
            // Empty positions: function 0 only, and on PCI Express slot 0 only.
            if (pci_bus_is_express(bus) && slot > 0) {
                // Slots only rise from here, but leaving the loop also ends the search for devices
                // at any later position of an express bus.
                break;
            }
            if (PCI_FUNC(devfn)) {
                continue;
            }
            dev = aml_device("S%.02X", devfn);
            // An empty slot needs its own Device and address so that there is something to notify
            // when a card arrives.
            aml_append(dev, aml_name_decl("_ADR", aml_int(adr)));
        } else {
            if (is_devfn_ignored_hotplug(devfn, bus)) {
                continue;
            }
            // Its Device comes from build_append_pci_bus_devices.
            dev = aml_scope("S%.02X", devfn);
        }
        aml_append(dev, aml_name_decl("ASUN", aml_int(slot)));
        aml_append(dev, aml_pci_device_dsm());
        aml_append(dev, aml_name_decl("_SUN", aml_int(slot)));
        Aml *method = aml_method("_EJ0", 1, AML_NOTSERIALIZED);
        // The guest calls _EJ0 to finish a removal; PCEJ passes the bus and slot on to the eject
        // register.
        aml_append(method, aml_call2("PCEJ", aml_name("BSEL"), aml_name("_SUN")));
        aml_append(dev, method);
        // DVNT receives a pending mask and an event code. A mask of 0x8 satisfies the test for
        // slot 3, which then notifies S18, function 0 of that slot.
        Aml *if_ctx = aml_if(aml_and(aml_arg(0), aml_int(1U << slot), nullptr));
        aml_append(if_ctx, aml_notify(aml_name("S%.02X", PCI_DEVFN(slot, 0)), aml_arg(1)));
        aml_append(notify_method, if_ctx);
        aml_append(parent_scope, dev);
    }
    // Appended last, once every slot has contributed its test.
    aml_append(parent_scope, notify_method);
}

void build_append_pci_bus_devices(Aml *parent_scope, PCIBus *bus)
{
    for (int devfn = 0; devfn < PCI_SLOT_MAX * PCI_FUNC_MAX; devfn++) {
        PCIDevice *pdev = bus->devices[devfn];
        // Fixed devices are described here as well, because the stricter hot-plug rule applies
        // only to the slot methods.
        if (!pdev || is_devfn_ignored_generic(devfn, bus)) {
            continue;
        }
        Aml *dev = aml_device("S%.02X", devfn);
        aml_append(dev, aml_name_decl("_ADR", aml_int(PCI_SLOT(devfn) << 16 | PCI_FUNC(devfn))));
        // Lets the device add its own AML to the node before the node is attached to the bus
        // scope.
        call_dev_aml_func(DEVICE(pdev), dev);
        // Covers devices that carry an index but cannot be hot-plugged. For hot-pluggable ones
        // build_append_pcihp_slots supplies the _DSM, so adding one here as well would define the
        // name twice.
        if (pdev->acpi_index &&
            !object_property_get_bool(OBJECT(pdev), "hotpluggable", &error_abort)) {
            Aml *method = aml_method("_DSM", 4, AML_SERIALIZED);
            Aml *params = aml_local(0);
            // A single element is enough, because EDSM reads only element 0. The index is fixed
            // when the table is built, unlike the one PDSM fetches from the registers.
            Aml *pkg = aml_package(1);
            aml_append(pkg, aml_int(pdev->acpi_index));
            aml_append(method, aml_store(pkg, params));
            aml_append(method, aml_return(aml_call5("EDSM", aml_arg(0), aml_arg(1), aml_arg(2),
                                                    aml_arg(3), params)));
            aml_append(dev, method);
        }
        aml_append(parent_scope, dev);
    }
}
