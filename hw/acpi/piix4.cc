// The PIIX4 power-management function (function 3 of the south bridge).
//
// Kept on purpose: the PM block is invisible until the guest programs the
// base at 0x40 and sets 0x80 bit 0; a reset writes only byte 0x40 of the
// base (the I/O-space bit), leaving the rest as the guest left it; the APM
// control values 0xF1/0xF0 switch SCI_EN and never raise an SMI, any other
// value raises one only with 0x5B bit 1 set.
#include "util/osdep.h"
#include "hw/acpi/piix4.h"
#include "hw/acpi/acpi-interfaces.h"
#include "hw/core/boards.h"
#include "hw/core/cpu.h"
#include "hw/core/gpio.h"
#include "hw/core/hotplug.h"
#include "hw/core/zdev-properties.h"
#include "migration/vmstate.h"
#include "system/runstate.h"
#include "util/error.h"
#include "util/module.h"

// Implements a PCI function that raises the ACPI system control interrupt and routes hot-plug
// requests to the ACPI helpers. Realize sets up the configuration bytes, I/O regions, ACPI
// registers and notifiers; from then on, guest writes to configuration space move or enable the PM
// and SMBus windows. Register and timer changes end in pm_update_sci, which recomputes the
// interrupt level from the shared ACPI register block and drives it through pm_set_sci. Window
// addresses are derived from configuration bytes, so reset and state loading rebuild them instead
// of treating them as independent state. The hot-plug callbacks dispatch on device type, and the
// state tables choose fields to match the enabled hot-plug features.
#define ACPI_ENABLE 0xf1
#define ACPI_DISABLE 0xf0
#define PIIX4_SCI_INT 9
#define TYPE_PC_DIMM "pc-dimm"

// Reached through s->sci.set_level, with s->sci.opaque as its argument. Both are filled in by
// realize, so nothing may update the SCI before then.
static void pm_set_sci(void *opaque, int level)
{
    zuvo_set_irq(static_cast<PIIX4PMState *>(opaque)->irq, level);
}

// Recomputes the interrupt level from the registers instead of setting it directly. Call it after
// a change to ar that the ACPI helpers do not follow with an update themselves.
static void pm_update_sci(PIIX4PMState *s)
{
    acpi_update_sci(&s->ar, &s->sci);
}

// Callback for both the PM timer and the PM1 event block. It receives only the ACPIREGS pointer,
// and container_of recovers the device because ar is embedded in PIIX4PMState; ar must therefore
// stay a member by value, not become a pointer.
static void pm_tmr_timer(ACPIREGS *ar)
{
    pm_update_sci(container_of(ar, PIIX4PMState, ar));
}

// ---- Windows in configuration space -------------------------------------------------------

static void apm_ctrl_changed(uint32_t val, void *arg)
{
    PIIX4PMState *s = static_cast<PIIX4PMState *>(arg);
    PCIDevice *d = PCI_DEVICE(s);
    // Both flags are false for any other command, so SCI_EN is then neither requested on nor off.
    // For 0xf1 the flags are true, false; for 0xf0 they are false, true.
    acpi_pm1_cnt_update(&s->ar, val == ACPI_ENABLE, val == ACPI_DISABLE);
    if (val == ACPI_ENABLE || val == ACPI_DISABLE) {
        return;
    }
    // The null test covers a board that left the smi-irq output unconnected; the command then has
    // no further effect.
    if ((d->config[0x5b] & (1 << 1)) && s->smi_irq) {
        zuvo_irq_raise(s->smi_irq);
    }
}

// Derives the PM window from configuration space, which is the source of truth: io_base is just a
// cached copy. It runs after guest writes, on reset and after loading state, so it must stay
// correct when repeated with unchanged bytes.
static void pm_io_space_update(PIIX4PMState *s)
{
    PCIDevice *d = PCI_DEVICE(s);
    // The mask drops the I/O-space bit and the rest of the low six bits, aligning the window to
    // its 64-byte size, and keeps the port within 16 bits. A register value of 0x0000b001 gives
    // 0xb000.
    s->io_base = pci_get_long(d->config + 0x40) & 0xffc0;
    // The transaction publishes the enable flag and the address together. Without it, a window
    // being enabled and moved at once could briefly appear at its old address.
    memory_region_transaction_begin();
    memory_region_set_enabled(&s->io, d->config[0x80] & 1);
    memory_region_set_address(&s->io, s->io_base);
    memory_region_transaction_commit();
}

// The same scheme as the PM window, but with the base at 0x90 and the enable bit in 0xd2. Reset
// does not call this, so the SMBus window stays where it was across a reset.
static void smbus_io_space_update(PIIX4PMState *s)
{
    PCIDevice *d = PCI_DEVICE(s);
    s->smb_io_base = pci_get_long(d->config + 0x90) & 0xffc0;
    memory_region_transaction_begin();
    memory_region_set_enabled(&s->smb.io, d->config[0xd2] & 1);
    memory_region_set_address(&s->smb.io, s->smb_io_base);
    memory_region_transaction_commit();
}

// Tells whether a write of len bytes touches one given register byte; the end is exclusive. A
// 4-byte write at 0xd0 covers 0xd0 to 0xd3 and so includes 0xd2, while a 2-byte write at 0xd0
// stops before it.
static bool pm_write_covers(uint32_t address, int len, uint32_t byte)
{
    return byte >= address && byte < address + (uint32_t)len;
}

static void pm_write_config(PCIDevice *d, uint32_t address, uint32_t val, int len)
{
    // The default handler must run first: it stores the bytes that the two update functions read
    // back from d->config. Testing val directly would also miss bits that the default handler
    // keeps read-only.
    pci_default_write_config(d, address, val, len);
    PIIX4PMState *s = PIIX4_PM(d);
    // Overlap is tested rather than an exact address because the guest may write part of a
    // register. A single byte written to 0x41 changes the base and must move the window.
    if (pm_write_covers(address, len, 0x80) || pci_ranges_overlap(address, len, 0x40, 4)) {
        pm_io_space_update(s);
    }
    if (pm_write_covers(address, len, 0xd2) || pci_ranges_overlap(address, len, 0x90, 4)) {
        smbus_io_space_update(s);
    }
}

// ---- GPE block ----------------------------------------------------------------------------

static uint64_t gpe_readb(void *opaque, hwaddr addr, unsigned)
{
    return acpi_gpe_ioport_readb(&static_cast<PIIX4PMState *>(opaque)->ar, (uint32_t)addr);
}

static void gpe_writeb(void *opaque, hwaddr addr, uint64_t val, unsigned)
{
    PIIX4PMState *s = static_cast<PIIX4PMState *>(opaque);
    acpi_gpe_ioport_writeb(&s->ar, (uint32_t)addr, (uint32_t)val);
    // A write can change either status or enable bits, and so can raise or drop the interrupt.
    // Without this call the line would keep its old level.
    pm_update_sci(s);
}

// Accesses of up to four bytes are accepted, but the handlers see one byte at a time. A 4-byte
// read at offset 0 becomes four calls with addr 0 to 3, so the handlers can ignore the size
// argument.
static const MemoryRegionOps piix4_gpe_ops = {
    .read = gpe_readb,
    .write = gpe_writeb,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {.min_access_size = 1, .max_access_size = 4},
    .impl = {.min_access_size = 1, .max_access_size = 1},
};

// ---- Reset, notifiers, events -------------------------------------------------------------

static bool piix4_pcihp_enabled(PIIX4PMState *s)
{
    return s->acpi_pci_hotplug.use_acpi_hotplug_bridge ||
           s->acpi_pci_hotplug.use_acpi_root_pci_hotplug;
}

// Clears the configuration bytes first, then the ACPI registers, and only then recomputes what
// depends on them. The SCI update and the window update must stay after those steps, or they would
// act on values from before the reset.
static void piix4_pm_reset(DeviceState *dev)
{
    PIIX4PMState *s = PIIX4_PM(dev);
    uint8_t *pci_conf = s->parent_obj.config;
    pci_conf[0x58] = 0;
    pci_conf[0x59] = 0;
    pci_conf[0x5a] = 0;
    pci_conf[0x5b] = 0;
    // Only the low byte changes, so a base of 0xb041 becomes 0xb001 and io_base is then computed
    // as 0xb000. With 0x80 cleared on the next line, the window is disabled until the guest
    // enables it again.
    pci_conf[0x40] = 0x01; // the PM base's I/O-space bit
    pci_conf[0x80] = 0;
    if (!s->smm_enabled) {
        // Without SMM the firmware finds the APM SMI enabled.
        pci_conf[0x5b] = 0x02;
    }
    acpi_pm1_evt_reset(&s->ar);
    acpi_pm1_cnt_reset(&s->ar);
    acpi_pm_tmr_reset(&s->ar);
    acpi_gpe_reset(&s->ar);
    s->smb.reset(&s->smb);
    pm_update_sci(s);
    pm_io_space_update(s);
    if (piix4_pcihp_enabled(s)) {
        acpi_pcihp_reset(&s->acpi_pci_hotplug);
    }
}

// Turns a machine power-down request into an ACPI PM1 event, leaving it to the guest to react.
static void piix4_pm_powerdown_req(Notifier *n, void *)
{
    PIIX4PMState *s = container_of(n, PIIX4PMState, powerdown_notifier);
    acpi_pm1_evt_power_down(&s->ar);
}

// Reports whether something other than the bare I/O container is mapped at the port. A lookup can
// return the container itself, which means that no device claims the port, so that case counts as
// no answer.
static bool io_port_answers(MemoryRegion *io, hwaddr port)
{
    MemoryRegionSection section = memory_region_find(io, port, 1);
    bool answers = section.mr != nullptr && section.mr != io;
    if (section.mr) {
        // memory_region_find returns its region with a reference held, which has to be dropped
        // even when the answer is false. The result is computed beforehand so that the region is
        // not looked at after the release.
        memory_region_unref(section.mr);
    }
    return answers;
}

// Runs once machine construction is done, because the ports probed here belong to other devices
// that may be created after this function is realized. Probing from realize could miss them.
static void piix4_pm_machine_ready(Notifier *n, void *)
{
    PIIX4PMState *s = container_of(n, PIIX4PMState, machine_ready);
    MemoryRegion *io = pci_get_bus(&s->parent_obj)->address_space_io;
    uint8_t *pci_conf = s->parent_obj.config;
    pci_conf[0x5f] = io_port_answers(io, 0x378) ? 0x90 : 0x10;
    pci_conf[0x63] = 0x60;
    // Each serial port contributes its own bits: 0x3f8 alone gives 0x08, 0x2f8 alone gives 0x90,
    // both give 0x98 and neither gives 0.
    pci_conf[0x67] =
        (io_port_answers(io, 0x3f8) ? 0x08 : 0) | (io_port_answers(io, 0x2f8) ? 0x90 : 0);
}

// Entry point for other ACPI code to signal an event. The sci descriptor is passed along with the
// registers so that the helper can update the interrupt itself.
static void piix4_send_gpe(AcpiDeviceIf *adev, AcpiEventStatusBits ev)
{
    PIIX4PMState *s = PIIX4_PM(adev);
    acpi_send_gpe_event(&s->ar, &s->sci, ev);
}

static void piix4_ospm_status(AcpiDeviceIf *adev, ACPIOSTInfoList ***list)
{
    // No memory hot-plug slots in this system: the CPU slots only.
    acpi_cpu_ospm_status(&PIIX4_PM(adev)->cpuhp_state, list);
}

// ---- Hot-plug handler ---------------------------------------------------------------------

static bool is_type(DeviceState *dev, const char *type)
{
    return object_dynamic_cast(OBJECT(dev), type) != nullptr;
}

// Checks a device before it is plugged, and is the place to refuse one: an error set in errp stops
// the plug. CPUs pass without a check here. The plug callback relies on other types having been
// rejected at this stage.
static void piix4_device_pre_plug_cb(HotplugHandler *hotplug_dev, DeviceState *dev, Error **errp)
{
    PIIX4PMState *s = PIIX4_PM(hotplug_dev);
    if (is_type(dev, TYPE_PCI_DEVICE)) {
        acpi_pcihp_device_pre_plug_cb(hotplug_dev, dev, errp);
    } else if (is_type(dev, TYPE_PC_DIMM)) {
        if (!s->acpi_memory_hotplug.is_enabled) {
            error_setg(errp, "memory hotplug is not enabled: %s.memory-hotplug-support is not set",
                       object_get_typename(OBJECT(s)));
        }
    } else if (!is_type(dev, TYPE_CPU)) {
        error_setg(errp, "acpi: device pre plug request for not supported device type: %s",
                   object_get_typename(OBJECT(dev)));
    }
}

static void piix4_device_plug_cb(HotplugHandler *hotplug_dev, DeviceState *dev, Error **errp)
{
    PIIX4PMState *s = PIIX4_PM(hotplug_dev);
    if (is_type(dev, TYPE_PC_DIMM)) {
        return; // no memory hot-plug in this system
    }
    if (is_type(dev, TYPE_PCI_DEVICE)) {
        acpi_pcihp_device_plug_cb(hotplug_dev, &s->acpi_pci_hotplug, dev, errp);
        return;
    }
    if (is_type(dev, TYPE_CPU)) {
        acpi_cpu_plug_cb(hotplug_dev, &s->cpuhp_state, dev, errp);
        return;
    }
    // Reaching this point means that a device type got past piix4_device_pre_plug_cb without a
    // branch here. A newly supported type has to be added to both callbacks.
    g_assert_not_reached();
}

// Starts a removal that the guest takes part in; piix4_device_unplug_cb carries out the removal
// itself. Unlike plugging, an unknown type gives an error and not an assertion, since no earlier
// callback has filtered it.
static void piix4_device_unplug_request_cb(HotplugHandler *hotplug_dev, DeviceState *dev,
                                           Error **errp)
{
    PIIX4PMState *s = PIIX4_PM(hotplug_dev);
    // With memory hot-plug enabled, a DIMM request returns with no action and no error. With it
    // disabled, the DIMM matches neither of the later tests and ends in the error below.
    if (s->acpi_memory_hotplug.is_enabled && is_type(dev, TYPE_PC_DIMM)) {
        return;
    }
    if (is_type(dev, TYPE_PCI_DEVICE)) {
        acpi_pcihp_device_unplug_request_cb(hotplug_dev, &s->acpi_pci_hotplug, dev, errp);
        return;
    }
    if (is_type(dev, TYPE_CPU)) {
        acpi_cpu_unplug_request_cb(hotplug_dev, &s->cpuhp_state, dev, errp);
        return;
    }
    error_setg(errp, "acpi: device unplug request for not supported device type: %s",
               object_get_typename(OBJECT(dev)));
}

// Mirrors the dispatch order of the request callback, so a type handled in one should be handled
// in the other. The CPU helper takes no handler argument here.
static void piix4_device_unplug_cb(HotplugHandler *hotplug_dev, DeviceState *dev, Error **errp)
{
    PIIX4PMState *s = PIIX4_PM(hotplug_dev);
    if (s->acpi_memory_hotplug.is_enabled && is_type(dev, TYPE_PC_DIMM)) {
        return;
    }
    if (is_type(dev, TYPE_PCI_DEVICE)) {
        acpi_pcihp_device_unplug_cb(hotplug_dev, &s->acpi_pci_hotplug, dev, errp);
        return;
    }
    if (is_type(dev, TYPE_CPU)) {
        acpi_cpu_unplug_cb(&s->cpuhp_state, dev, errp);
        return;
    }
    error_setg(errp, "acpi: device unplug for not supported device type: %s",
               object_get_typename(OBJECT(dev)));
}

static bool piix4_is_hotpluggable_bus(HotplugHandler *hotplug_dev, BusState *bus)
{
    return acpi_pcihp_is_hotpluggable_bus(&PIIX4_PM(hotplug_dev)->acpi_pci_hotplug, bus);
}

// ---- Realize ------------------------------------------------------------------------------

static void piix4_acpi_system_hot_add_init(MemoryRegion *parent, PCIBus *bus, PIIX4PMState *s)
{
    memory_region_init_io(&s->io_gpe, OBJECT(s), &piix4_gpe_ops, s, "acpi-gpe0", PIIX4_GPE_LEN);
    memory_region_add_subregion(parent, PIIX4_GPE_BASE, &s->io_gpe);
    if (piix4_pcihp_enabled(s)) {
        // The link property stores the bus in acpi_pci_hotplug.root, and it is set before
        // acpi_pcihp_init gets that state. A failure here is treated as a programming error and
        // aborts.
        object_property_set_link(OBJECT(s), "bus", OBJECT(bus), &error_abort);
        acpi_pcihp_init(OBJECT(s), &s->acpi_pci_hotplug, parent, ACPI_PCIHP_ADDR_PIIX4);
        // Makes this function the hot-plug handler of its own bus, so that devices plugged there
        // arrive at the callbacks above.
        zbus_set_hotplug_handler(BUS(bus), OBJECT(s));
    }
    // The machine lists its possible CPUs; a function built outside a
    // machine (as in the device tests) has no CPU block.
    Object *machine = zdev_get_machine();
    // The cast has to come first: MACHINE_GET_CLASS is valid only on a real machine object, and
    // the short-circuit keeps it from running on anything else.
    if (object_dynamic_cast(machine, TYPE_MACHINE) &&
        MACHINE_GET_CLASS(machine)->possible_cpu_arch_ids) {
        cpu_hotplug_hw_init(parent, OBJECT(s), &s->cpuhp_state, PIIX4_CPU_HOTPLUG_IO_BASE);
    }
}

// Builds the device in dependency order: configuration bytes, SMBus, the PM container, then the
// register blocks placed inside that container. The Error argument is unused, so realize reports
// no failure to its caller.
static void piix4_pm_realize(PCIDevice *dev, Error **)
{
    PIIX4PMState *s = PIIX4_PM(dev);
    PCIBus *bus = pci_get_bus(dev);
    MemoryRegion *io = bus->address_space_io;
    uint8_t *pci_conf = dev->config;

    pci_set_word(pci_conf + PCI_STATUS, 0x0280);
    pci_conf[PCI_CLASS_PROG] = 0x00;
    pci_conf[PCI_INTERRUPT_PIN] = 0x01;
    apm_init(dev, &s->apm, apm_ctrl_changed, s);
    if (!s->smm_enabled) {
        pci_conf[0x5b] = 0x02;
    }
    // Stores the smb_io_base property as the guest would see it, with bit 0 set as in the PM base.
    // For 0xb100 the bytes are 0x01 and 0xb1, from which smbus_io_space_update recovers 0xb100.
    // Only the low 16 bits are kept.
    pci_conf[0x90] = (uint8_t)(s->smb_io_base | 1);
    pci_conf[0x91] = (uint8_t)(s->smb_io_base >> 8);
    // Bit 0 is set in 0x09, so the SMBus window is enabled from the start, unlike the PM window.
    pci_conf[0xd2] = 0x09;

    pm_smbus_init(DEVICE(dev), &s->smb, true);
    memory_region_set_enabled(&s->smb.io, pci_conf[0xd2] & 1);
    memory_region_add_subregion(io, s->smb_io_base, &s->smb.io);

    memory_region_init(&s->io, OBJECT(s), "piix4-pm", 64);
    memory_region_set_enabled(&s->io, false);
    // The container is added at port 0 while disabled, purely as a placeholder. pm_io_space_update
    // later moves and enables it, and the timer, event and control registers inside it move along.
    memory_region_add_subregion(io, 0, &s->io);

    // The SCI descriptor is filled in before pm_tmr_timer is handed out, because that callback
    // ends in a call through set_level.
    s->sci.set_level = pm_set_sci;
    s->sci.opaque = s;
    acpi_pm_tmr_init(&s->ar, pm_tmr_timer, &s->io);
    acpi_pm1_evt_init(&s->ar, pm_tmr_timer, &s->io);
    acpi_pm1_cnt_init(&s->ar, &s->io, s->disable_s3, s->disable_s4, s->s4_val,
                      !s->smm_compat && !s->smm_enabled);
    acpi_gpe_init(&s->ar, PIIX4_GPE_LEN);

    // The notifiers are embedded in the device state, and their callbacks use container_of to get
    // back to it. The device must therefore stay alive for as long as they are registered.
    s->powerdown_notifier.notify = piix4_pm_powerdown_req;
    zuvo_register_powerdown_notifier(&s->powerdown_notifier);
    s->machine_ready.notify = piix4_pm_machine_ready;
    zuvo_add_machine_init_done_notifier(&s->machine_ready);

    piix4_acpi_system_hot_add_init(io, bus, s);
}

// The interrupt outputs are created at instance init, not at realize, so that the board can
// connect them before the device is realized.
static void piix4_pm_init(Object *obj)
{
    PIIX4PMState *s = PIIX4_PM(obj);
    zdev_init_gpio_out(DEVICE(obj), &s->irq, 1);
    zdev_init_gpio_out_named(DEVICE(obj), &s->smi_irq, "smi-irq", 1);
    // The property points at the live field, so a reader sees the base as last computed by
    // pm_io_space_update.
    object_property_add_uint32_ptr(obj, ACPI_PM_PROP_PM_IO_BASE, &s->io_base, OBJ_PROP_FLAG_READ);
}

// ---- Device state -------------------------------------------------------------------------

static int vmstate_acpi_post_load(void *opaque, int)
{
    PIIX4PMState *s = static_cast<PIIX4PMState *>(opaque);
    pm_io_space_update(s);
    smbus_io_space_update(s);
    return 0;
}

static bool vmstate_test_use_acpi_hotplug_bridge(void *opaque, int)
{
    return static_cast<PIIX4PMState *>(opaque)->acpi_pci_hotplug.use_acpi_hotplug_bridge;
}

// The exact opposite of the test above, so that one and only one of the two PCI status layouts is
// used for a given configuration.
static bool vmstate_test_no_use_acpi_hotplug_bridge(void *opaque, int version_id)
{
    return !vmstate_test_use_acpi_hotplug_bridge(opaque, version_id);
}

// The index is sent only with bridge support on and x-not-migrate-acpi-index off. Setting that
// property leaves the field out of the stream, and source and destination must agree on it because
// fields are not self-describing.
static bool vmstate_test_migrate_acpi_index(void *opaque, int version_id)
{
    PIIX4PMState *s = static_cast<PIIX4PMState *>(opaque);
    return vmstate_test_use_acpi_hotplug_bridge(opaque, version_id) && !s->not_migrate_acpi_index;
}

static bool vmstate_test_use_memhp(void *opaque)
{
    return static_cast<PIIX4PMState *>(opaque)->acpi_memory_hotplug.is_enabled;
}

// Depends on the machine class and not on this device, so the opaque argument is unused. Without a
// real machine object the subsection is left out.
static bool vmstate_test_use_cpuhp(void *)
{
    Object *machine = zdev_get_machine();
    return object_dynamic_cast(machine, TYPE_MACHINE) &&
           MACHINE_GET_CLASS(machine)->has_hotpluggable_cpus;
}

// sts and en are pointers inside ACPIGPE, hence VMS_POINTER: the 16-bit value is read through the
// pointer. The buffers must exist before a load, which acpi_gpe_init in realize takes care of.
static const VMStateField vmstate_gpe_fields[] = {
    {.name = "sts",
     .offset = offsetof(ACPIGPE, sts),
     .size = sizeof(uint16_t),
     .info = &vmstate_info_uint16,
     .flags = VMS_SINGLE | VMS_POINTER},
    {.name = "en",
     .offset = offsetof(ACPIGPE, en),
     .size = sizeof(uint16_t),
     .info = &vmstate_info_uint16,
     .flags = VMS_SINGLE | VMS_POINTER},
    VMSTATE_END_OF_LIST(),
};

static const VMStateDescription vmstate_gpe = {
    .name = "gpe",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = vmstate_gpe_fields,
};

static const VMStateField vmstate_pci_status_fields[] = {
    VMSTATE_UINT32(up, AcpiPciHpPciStatus),
    VMSTATE_UINT32(down, AcpiPciHpPciStatus),
    VMSTATE_END_OF_LIST(),
};

static const VMStateDescription vmstate_pci_status = {
    .name = "pci_status",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = vmstate_pci_status_fields,
};

// Shares its field list with vmstate_pci_status and differs only in name. A change to that list
// affects both the single-entry and the array layout.
static const VMStateDescription vmstate_acpi_pcihp_pci_status = {
    .name = "acpi_pcihp_pci_status",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = vmstate_pci_status_fields,
};

// Memory hot-plug holds no state here: the subsection is empty, so saving
// and loading it always succeed.
static const VMStateField vmstate_memhp_fields[] = {
    VMSTATE_END_OF_LIST(),
};

static const VMStateDescription vmstate_memhp_state = {
    .name = "piix4_pm/memhp",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = vmstate_test_use_memhp,
    .fields = vmstate_memhp_fields,
};

static const VMStateField vmstate_cpuhp_fields[] = {
    {.name = "cpuhp_state",
     .offset = offsetof(PIIX4PMState, cpuhp_state),
     .size = sizeof(CPUHotplugState),
     .flags = VMS_STRUCT,
     .vmsd = &vmstate_cpu_hotplug},
    VMSTATE_END_OF_LIST(),
};

static const VMStateDescription vmstate_cpuhp_state = {
    .name = "piix4_pm/cpuhp",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = vmstate_test_use_cpuhp,
    .fields = vmstate_cpuhp_fields,
};

// Describes one scalar stored directly in PIIX4PMState. The macro does not check that info_ and
// type_ match the member's real width, so both must be kept in step with its declaration.
#define PM_FIELD(name_, member_, info_, type_)                                                     \
    VMStateField                                                                                   \
    {                                                                                              \
        .name = name_, .offset = offsetof(PIIX4PMState, member_), .size = sizeof(type_),           \
        .info = &(info_), .flags = VMS_SINGLE,                                                     \
    }

// The order of entries is the order in the stream, so moving, adding or removing one breaks
// compatibility with saved state. The entry ending in [0x0] saves just the first PCI status
// element when bridge support is off; with it on, hotplug_select and all
// ACPI_PCIHP_MAX_HOTPLUG_BUS elements are saved instead.
static const VMStateField vmstate_acpi_fields[] = {
    VMSTATE_PCI_DEVICE(parent_obj, PIIX4PMState),
    PM_FIELD("ar.pm1.evt.sts", ar.pm1.evt.sts, vmstate_info_uint16, uint16_t),
    PM_FIELD("ar.pm1.evt.en", ar.pm1.evt.en, vmstate_info_uint16, uint16_t),
    PM_FIELD("ar.pm1.cnt.cnt", ar.pm1.cnt.cnt, vmstate_info_uint16, uint16_t),
    {.name = "apm",
     .offset = offsetof(PIIX4PMState, apm),
     .size = sizeof(APMState),
     .flags = VMS_STRUCT,
     .vmsd = &vmstate_apm},
    {.name = "smb",
     .offset = offsetof(PIIX4PMState, smb),
     .size = sizeof(PMSMBus),
     .flags = VMS_STRUCT,
     .vmsd = &pmsmb_vmstate},
    {.name = "ar.tmr.timer",
     .offset = offsetof(PIIX4PMState, ar.tmr.timer),
     .size = sizeof(void *),
     .info = &vmstate_info_timer,
     .flags = VMS_SINGLE | VMS_POINTER},
    PM_FIELD("ar.tmr.overflow_time", ar.tmr.overflow_time, vmstate_info_int64, int64_t),
    {.name = "ar.gpe",
     .offset = offsetof(PIIX4PMState, ar.gpe),
     .size = sizeof(ACPIGPE),
     .flags = VMS_STRUCT,
     .vmsd = &vmstate_gpe},
    {.name = "acpi_pci_hotplug.acpi_pcihp_pci_status[0x0]",
     .offset = offsetof(PIIX4PMState, acpi_pci_hotplug.acpi_pcihp_pci_status),
     .size = sizeof(AcpiPciHpPciStatus),
     .flags = VMS_STRUCT,
     .vmsd = &vmstate_pci_status,
     .version_id = 2,
     .field_exists = vmstate_test_no_use_acpi_hotplug_bridge},
    {.name = "acpi_pci_hotplug.hotplug_select",
     .offset = offsetof(PIIX4PMState, acpi_pci_hotplug.hotplug_select),
     .size = sizeof(uint32_t),
     .info = &vmstate_info_uint32,
     .flags = VMS_SINGLE,
     .field_exists = vmstate_test_use_acpi_hotplug_bridge},
    {.name = "acpi_pci_hotplug.acpi_pcihp_pci_status",
     .offset = offsetof(PIIX4PMState, acpi_pci_hotplug.acpi_pcihp_pci_status),
     .size = sizeof(AcpiPciHpPciStatus),
     .num = ACPI_PCIHP_MAX_HOTPLUG_BUS,
     .flags = VMS_STRUCT | VMS_ARRAY,
     .vmsd = &vmstate_acpi_pcihp_pci_status,
     .field_exists = vmstate_test_use_acpi_hotplug_bridge},
    {.name = "acpi_pci_hotplug.acpi_index",
     .offset = offsetof(PIIX4PMState, acpi_pci_hotplug.acpi_index),
     .size = sizeof(uint32_t),
     .info = &vmstate_info_uint32,
     .flags = VMS_SINGLE,
     .field_exists = vmstate_test_migrate_acpi_index},
    VMSTATE_END_OF_LIST(),
};

// The list ends at the nullptr entry, so a new subsection has to go before it. Each one is saved
// only if its needed test returns true.
static const VMStateDescription *const vmstate_acpi_subsections[] = {&vmstate_memhp_state,
                                                                     &vmstate_cpuhp_state, nullptr};

const VMStateDescription vmstate_acpi = {
    .name = "piix4_pm",
    .version_id = 3,
    .minimum_version_id = 3,
    .post_load = vmstate_acpi_post_load,
    .fields = vmstate_acpi_fields,
    .subsections = vmstate_acpi_subsections,
};

// ---- Types --------------------------------------------------------------------------------

static const Property piix4_pm_properties[] = {
    DEFINE_PROP_UINT32("smb_io_base", PIIX4PMState, smb_io_base, 0),
    DEFINE_PROP_UINT8(ACPI_PM_PROP_S3_DISABLED, PIIX4PMState, disable_s3, 0),
    DEFINE_PROP_UINT8(ACPI_PM_PROP_S4_DISABLED, PIIX4PMState, disable_s4, 0),
    DEFINE_PROP_UINT8(ACPI_PM_PROP_S4_VAL, PIIX4PMState, s4_val, 2),
    DEFINE_PROP_BOOL("acpi-pci-hotplug-with-bridge-support", PIIX4PMState,
                     acpi_pci_hotplug.use_acpi_hotplug_bridge, true),
    DEFINE_PROP_BOOL("acpi-root-pci-hotplug", PIIX4PMState,
                     acpi_pci_hotplug.use_acpi_root_pci_hotplug, true),
    DEFINE_PROP_LINK("bus", PIIX4PMState, acpi_pci_hotplug.root, TYPE_PCI_BUS, PCIBus *),
    DEFINE_PROP_BOOL("memory-hotplug-support", PIIX4PMState, acpi_memory_hotplug.is_enabled, true),
    DEFINE_PROP_BOOL("smm-compat", PIIX4PMState, smm_compat, false),
    DEFINE_PROP_BOOL("smm-enabled", PIIX4PMState, smm_enabled, false),
    DEFINE_PROP_BOOL("x-not-migrate-acpi-index", PIIX4PMState, not_migrate_acpi_index, false),
};

// These constants exist because the class properties below keep a pointer to their value. They
// need static storage, as a local variable in class init would be gone by the time a property is
// read.
static const uint8_t acpi_enable_cmd = ACPI_ENABLE;
static const uint8_t acpi_disable_cmd = ACPI_DISABLE;
static const uint32_t gpe0_blk = PIIX4_GPE_BASE;
static const uint32_t gpe0_blk_len = PIIX4_GPE_LEN;
static const uint8_t sci_int = PIIX4_SCI_INT;

static void piix4_pm_class_init(ObjectClass *klass, const void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    HotplugHandlerClass *hc = HOTPLUG_HANDLER_CLASS(klass);
    AcpiDeviceIfClass *adevc = ACPI_DEVICE_IF_CLASS(klass);

    k->realize = piix4_pm_realize;
    k->config_write = pm_write_config;
    k->vendor_id = 0x8086;
    k->device_id = 0x7113;
    k->revision = 0x03;
    k->class_id = 0x0680;
    // Registers the device-wide reset, which also runs at machine start, so the values it writes
    // override those that realize put in the same configuration bytes.
    device_class_set_legacy_reset(dc, piix4_pm_reset);
    dc->desc = "PM";
    dc->vmsd = &vmstate_acpi;
    device_class_set_props(dc, piix4_pm_properties);
    // Part of the south bridge: never created or removed on its own.
    dc->user_creatable = false;
    dc->hotpluggable = false;
    hc->pre_plug = piix4_device_pre_plug_cb;
    hc->plug = piix4_device_plug_cb;
    hc->unplug_request = piix4_device_unplug_request_cb;
    hc->unplug = piix4_device_unplug_cb;
    hc->is_hotpluggable_bus = piix4_is_hotpluggable_bus;
    adevc->ospm_status = piix4_ospm_status;
    adevc->send_event = piix4_send_gpe;

    // These read-only properties let other code, such as an ACPI table builder, look up the
    // command values, GPE location and interrupt number by name instead of repeating them.
    object_class_static_property_add_uint8_ptr(klass, ACPI_PM_PROP_ACPI_ENABLE_CMD,
                                               &acpi_enable_cmd, OBJ_PROP_FLAG_READ);
    object_class_static_property_add_uint8_ptr(klass, ACPI_PM_PROP_ACPI_DISABLE_CMD,
                                               &acpi_disable_cmd, OBJ_PROP_FLAG_READ);
    object_class_static_property_add_uint32_ptr(klass, ACPI_PM_PROP_GPE0_BLK, &gpe0_blk,
                                                OBJ_PROP_FLAG_READ);
    object_class_static_property_add_uint32_ptr(klass, ACPI_PM_PROP_GPE0_BLK_LEN, &gpe0_blk_len,
                                                OBJ_PROP_FLAG_READ);
    object_class_static_property_add_uint8_ptr(klass, ACPI_PM_PROP_SCI_INT, &sci_int,
                                               OBJ_PROP_FLAG_READ);
}

static void piix4_pm_register_types(void)
{
    // The empty entry ends the list. The hot-plug and ACPI interfaces are required by class init,
    // whose class casts to them would fail if they were not declared here.
    static const InterfaceInfo interfaces[] = {
        {TYPE_HOTPLUG_HANDLER}, {TYPE_ACPI_DEVICE_IF}, {INTERFACE_CONVENTIONAL_PCI_DEVICE}, {}};
    static const TypeInfo piix4_pm_info = {
        .name = TYPE_PIIX4_PM,
        .parent = TYPE_PCI_DEVICE,
        .instance_size = sizeof(PIIX4PMState),
        .instance_init = piix4_pm_init,
        .class_init = piix4_pm_class_init,
        .interfaces = interfaces,
    };
    type_register_static(&piix4_pm_info);
}

type_init(piix4_pm_register_types)
