// The PIIX3/PIIX4 PCI-to-ISA bridge: the ISA bus and its legacy devices,
// the routing of PIRQA-D to ISA interrupts, the reset control register and
// the south bridge's other PCI functions.  Everything here runs under the BZL.
#include "util/osdep.h"
#include "hw/southbridge/piix.h"
#include "hw/acpi/acpi-interfaces.h"
#include "hw/core/gpio.h"
#include "hw/core/zdev-properties.h"
#include "hw/dma/i8257.h"
#include "hw/intc/i8259.h"
#include "hw/timer/i8254.h"
#include "migration/vmstate.h"
#include "system/runstate.h"
#include "util/error.h"
#include "util/module.h"

// Turns the levels of the PCI interrupt lines into ISA interrupts and assembles the south bridge
// around that. pci_piix_realize creates the ISA bus, then the legacy devices and the other PCI
// functions, and last hooks piix_set_pci_irq into the PCI bus. From then on a level change goes
// through the route registers in config space into pic_levels, a map with one bit for each pair of
// ISA line and PIRQ. A config write that touches the route registers rebuilds that map. The PIIX3
// and PIIX4 types share this and differ in ids, saved state and child types.
typedef struct PIIXClass {
    PCIDeviceClass parent_class = {};
    // Names of the child types that pci_piix_realize creates, filled in by piix3_class_init or
    // piix4_class_init; the abstract base leaves them null.
    const char *ide_type = nullptr;
    const char *usb_type = nullptr;
} PIIXClass;

DECLARE_CLASS_CHECKERS(PIIXClass, PIIX_PCI_DEVICE, TYPE_PIIX_PCI_DEVICE)

// ---- PCI interrupt routing ----------------------------------------------------------------

static uint64_t piix_irq_mask(int pic_irq)
{
    return ((1ULL << PIIX_NUM_PIRQS) - 1) << (pic_irq * PIIX_NUM_PIRQS);
}

static void piix_set_irq_pic(PIIXState *s, int pic_irq)
{
    zuvo_set_irq(s->isa_irqs_in[pic_irq], (s->pic_levels & piix_irq_mask(pic_irq)) != 0);
}

// Records PIRQ's LEVEL under its current route; the routed ISA line, or -1.
static int piix_set_pci_irq_level_internal(PIIXState *s, int pirq, int level)
{
    int pic_irq = s->dev.config[PIIX_PIRQCA + pirq];
    // A route register is a byte, and a value beyond the ISA lines means not routed: 0x80 reads as
    // 128, so pic_levels stays as it was.
    if (pic_irq >= ISA_NUM_IRQS) {
        return -1;
    }
    uint64_t mask = 1ULL << (pic_irq * PIIX_NUM_PIRQS + pirq);
    s->pic_levels &= ~mask;
    if (level) {
        s->pic_levels |= mask;
    }
    return pic_irq;
}

static void piix_set_pci_irq_level(PIIXState *s, int pirq, int level)
{
    int pic_irq = piix_set_pci_irq_level_internal(s, pirq, level);
    if (pic_irq >= 0) {
        piix_set_irq_pic(s, pic_irq);
    }
}

void piix_set_pci_irq(void *opaque, int pirq, int level)
{
    assert(pirq >= 0 && pirq < PIIX_NUM_PIRQS);
    piix_set_pci_irq_level(static_cast<PIIXState *>(opaque), pirq, level);
}

PCIINTxRoute piix_route_intx_pin_to_irq(void *opaque, int pirq)
{
    assert(pirq >= 0 && pirq < PIIX_NUM_PIRQS);
    PIIXState *s = static_cast<PIIXState *>(opaque);
    int irq = s->dev.config[PIIX_PIRQCA + pirq];
    PCIINTxRoute route;
    if (irq < ISA_NUM_IRQS) {
        route.mode = PCI_INTX_ENABLED;
        route.irq = irq;
    }
    return route;
}

// Rebuilds pic_levels from the bus's INTx levels under the current routes;
// with DRIVE each routed line follows on the way.
static void piix_rebuild_pic_levels(PIIXState *s, bool drive)
{
    PCIBus *bus = pci_get_bus(&s->dev);
    // Start from zero: the loop touches only bits under the present routes, so a bit left from an
    // old route would stay set.
    s->pic_levels = 0;
    // A bus with fewer lines than PIRQs can't be asked for all their levels; the map then stays
    // empty.
    if (bus->nirq < PIIX_NUM_PIRQS) {
        return;
    }
    for (int pirq = 0; pirq < PIIX_NUM_PIRQS; pirq++) {
        int level = pci_bus_get_irq_level(bus, pirq);
        if (drive) {
            piix_set_pci_irq_level(s, pirq, level);
        } else {
            piix_set_pci_irq_level_internal(s, pirq, level);
        }
    }
}

static void piix_write_config(PCIDevice *dev, uint32_t address, uint32_t val, int len)
{
    pci_default_write_config(dev, address, val, len);
    // True when the written bytes and the route registers overlap at all. A 4-byte write starting
    // 2 below PIIX_PIRQCA passes, one starting 4 below does not.
    if (address < PIIX_PIRQCA + PIIX_NUM_PIRQS && PIIX_PIRQCA < address + (uint32_t)len) {
        PIIXState *s = PIIX_PCI_DEVICE(dev);
        // The registers already hold the new routes, so a listener that asks
        // piix_route_intx_pin_to_irq again gets the new answer.
        pci_bus_fire_intx_routing_notifier(pci_get_bus(dev));
        piix_rebuild_pic_levels(s, true);
        for (int pic_irq = 0; pic_irq < ISA_NUM_IRQS; pic_irq++) {
            piix_set_irq_pic(s, pic_irq);
        }
    }
}

// ---- Reset control at 0xcf9 ---------------------------------------------------------------

static void rcr_write(void *opaque, hwaddr, uint64_t val, unsigned)
{
    PIIXState *s = static_cast<PIIXState *>(opaque);
    // A reset request leaves rcr untouched; otherwise just the PIIX_RCR_SRST bit is kept for
    // reading back.
    if (val & PIIX_RCR_RCPU) {
        zuvo_system_reset_request(SHUTDOWN_CAUSE_GUEST_RESET);
        return;
    }
    s->rcr = (uint8_t)(val & PIIX_RCR_SRST);
}

static uint64_t rcr_read(void *opaque, hwaddr, unsigned)
{
    return static_cast<PIIXState *>(opaque)->rcr;
}

static const MemoryRegionOps rcr_ops = {
    .read = rcr_read,
    .write = rcr_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {.min_access_size = 1, .max_access_size = 1},
    .impl = {.min_access_size = 1, .max_access_size = 1},
};

// ---- Reset and state ----------------------------------------------------------------------

static void piix_reset(DeviceState *dev)
{
    PIIXState *s = PIIX_PCI_DEVICE(dev);
    uint8_t *c = s->dev.config;
    static const struct {
        uint8_t offset, value;
    } values[] = {
        {0x04, 0x07}, {0x05, 0x00}, {0x06, 0x00}, {0x07, 0x02}, {0x4c, 0x4d}, {0x4e, 0x03},
        {0x4f, 0x00}, {0x60, 0x80}, {0x61, 0x80}, {0x62, 0x80}, {0x63, 0x80}, {0x69, 0x02},
        {0x70, 0x80}, {0x76, 0x0c}, {0x77, 0x0c}, {0x78, 0x02}, {0x79, 0x00}, {0x80, 0x00},
        {0x82, 0x00}, {0xa0, 0x08}, {0xa2, 0x00}, {0xa3, 0x00}, {0xa4, 0x00}, {0xa5, 0x00},
        {0xa6, 0x00}, {0xa7, 0x00}, {0xa8, 0x0f}, {0xaa, 0x00}, {0xab, 0x00}, {0xac, 0x00},
        {0xae, 0x00},
    };
    // Written straight into the config array, so piix_write_config does not run and no listener is
    // told; the map is cleared by hand below.
    for (const auto &v : values) {
        c[v.offset] = v.value;
    }
    s->pic_levels = 0;
    s->rcr = 0;
}

static int piix3_pre_save(void *opaque)
{
    PIIXState *s = static_cast<PIIXState *>(opaque);
    PCIBus *bus = pci_get_bus(&s->dev);
    for (int i = 0; i < PIIX_NUM_PIRQS; i++) {
        // Loading does not use these copies: piix_post_load asks the bus for the levels again. A
        // line the bus lacks is saved as 0.
        s->pci_irq_levels_vmstate[i] = bus->nirq > i ? pci_bus_get_irq_level(bus, i) : 0;
    }
    return 0;
}

static int piix_post_load(void *opaque, int)
{
    // The interrupt controllers restore their own line state.
    piix_rebuild_pic_levels(static_cast<PIIXState *>(opaque), false);
    return 0;
}

static int piix4_post_load(void *opaque, int version_id)
{
    // The rcr field belongs to version 3 of the stream, so a version 2 stream does not fill it; 0
    // is also its value after reset.
    if (version_id == 2) {
        static_cast<PIIXState *>(opaque)->rcr = 0;
    }
    return piix_post_load(opaque, version_id);
}

static bool piix_rcr_needed(void *opaque)
{
    return static_cast<PIIXState *>(opaque)->rcr != 0;
}

// Describes one array element: index 2 lies 8 bytes into the array. version_id 3 makes a version 2
// stream skip it.
#define PIIX_IRQ_LEVEL(i_)                                                                         \
    VMStateField                                                                                   \
    {                                                                                              \
        .name = "pci_irq_levels_vmstate",                                                          \
        .offset = offsetof(PIIXState, pci_irq_levels_vmstate) + (i_) * sizeof(int32_t),            \
        .size = sizeof(int32_t), .info = &vmstate_info_int32, .flags = VMS_SINGLE,                 \
        .version_id = 3,                                                                           \
    }

// Each function's PCI state comes first.
static const VMStateField vmstate_piix3_rcr_fields[] = {
    VMSTATE_UINT8(rcr, PIIXState),
    VMSTATE_END_OF_LIST(),
};

static const VMStateDescription vmstate_piix3_rcr = {
    .name = "PIIX3/rcr",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = piix_rcr_needed,
    .fields = vmstate_piix3_rcr_fields,
};

static const VMStateField vmstate_piix3_fields[] = {
    VMSTATE_PCI_DEVICE(dev, PIIXState),
    PIIX_IRQ_LEVEL(0), PIIX_IRQ_LEVEL(1),     PIIX_IRQ_LEVEL(2),
    PIIX_IRQ_LEVEL(3), VMSTATE_END_OF_LIST(),
};

static const VMStateDescription *const vmstate_piix3_subsections[] = {&vmstate_piix3_rcr, nullptr};

static const VMStateDescription vmstate_piix3 = {
    .name = "PIIX3",
    .version_id = 3,
    .minimum_version_id = 2,
    .post_load = piix_post_load,
    .pre_save = piix3_pre_save,
    .fields = vmstate_piix3_fields,
    .subsections = vmstate_piix3_subsections,
};

static const VMStateField vmstate_piix4_fields[] = {
    VMSTATE_PCI_DEVICE(dev, PIIXState),
    VMStateField{.name = "rcr",
                 .offset = offsetof(PIIXState, rcr),
                 .size = sizeof(uint8_t),
                 .info = &vmstate_info_uint8,
                 .flags = VMS_SINGLE,
                 .version_id = 3},
    VMSTATE_END_OF_LIST(),
};

// Unlike in PIIX3, rcr is a plain field here, sent even when zero, and the PIRQ levels are not
// sent at all.
static const VMStateDescription vmstate_piix4 = {
    .name = "PIIX4",
    .version_id = 3,
    .minimum_version_id = 2,
    .post_load = piix4_post_load,
    .fields = vmstate_piix4_fields,
};

// ---- Realize ------------------------------------------------------------------------------

static void piix_request_i8259_irq(void *opaque, int, int level)
{
    // Looks up cpu_intr on each call, so the board may connect "intr" after realize.
    zuvo_set_irq(static_cast<PIIXState *>(opaque)->cpu_intr, level);
}

// Creates child NAME of TYPE at this function's devfn + OFFSET on the PCI bus.
static DeviceState *piix_add_function(PIIXState *d, const char *name, const char *type, int offset,
                                      Error **errp)
{
    // Checked first so that a missing type becomes an error for the caller instead of reaching
    // zdev_new.
    if (!object_class_by_name(type)) {
        error_setg(errp, "'%s' needs the PCI function '%s', which this build lacks",
                   object_get_typename(OBJECT(d)), type);
        return nullptr;
    }
    DeviceState *dev = zdev_new(type);
    object_property_add_child(OBJECT(d), name, OBJECT(dev));
    // The parent's child property now holds the device, so the reference from zdev_new can go; the
    // child stays with the parent even when the next step fails.
    object_unref(OBJECT(dev));
    // The low three bits of devfn are the function number: a bridge at devfn 8 puts offset 1 at 9,
    // slot 1 function 1.
    if (!object_property_set_int(OBJECT(dev), "addr", d->dev.devfn + offset, errp)) {
        return nullptr;
    }
    return dev;
}

static void pci_piix_realize(PCIDevice *dev, Error **errp)
{
    PIIXState *d = PIIX_PCI_DEVICE(dev);
    PIIXClass *pc = PIIX_PCI_DEVICE_GET_CLASS(d);
    PCIBus *pci_bus = pci_get_bus(dev);

    ISABus *isa_bus =
        isa_bus_new(DEVICE(d), pci_bus->address_space_mem, pci_bus->address_space_io, errp);
    if (!isa_bus) {
        return;
    }

    memory_region_init_io(&d->rcr_mem, OBJECT(dev), &rcr_ops, d, "piix-reset-control", 1);
    // The PCI config address register at 0xcf8 is four bytes wide and covers 0xcf9 too; priority 1
    // lets this byte win there.
    memory_region_add_subregion_overlap(pci_bus->address_space_io, PIIX_RCR_IOPORT, &d->rcr_mem, 1);

    // With a built-in controller its inputs replace what the board wired to the "isa-irqs"
    // outputs; without one those board lines are used as they are.
    if (d->has_pic) {
        zuvo_init_irq_child(OBJECT(d), "i8259-irq", &d->i8259_irq, piix_request_i8259_irq, d, 0);
        zuvo_irq *i8259 = i8259_init(isa_bus, &d->i8259_irq);
        for (int i = 0; i < ISA_NUM_IRQS; i++) {
            d->isa_irqs_in[i] = i8259[i];
        }
        g_free(i8259);
        zdev_init_gpio_out_named(DEVICE(dev), &d->cpu_intr, "intr", 1);
    }

    // Has to precede the timer and clock, because isa_bus_get_irq asserts that the lines are
    // registered. The array lives in the device state, since the bus keeps the pointer.
    isa_bus_register_input_irqs(isa_bus, d->isa_irqs_in);

    if (d->has_pit) {
        ISADevice *pit = isa_new(TYPE_I8254);
        zdev_prop_set_uint32(DEVICE(pit), "iobase", 0x40);
        if (!isa_realize_and_unref(pit, isa_bus, errp)) {
            return;
        }
        isa_connect_gpio_out(pit, 0, 0);
    }

    i8257_dma_init(OBJECT(dev), isa_bus, false);

    zdev_prop_set_int32(DEVICE(&d->rtc), "base_year", 2000);
    if (!isa_realize(ISA_DEVICE(&d->rtc), isa_bus, errp)) {
        return;
    }
    isa_connect_gpio_out(ISA_DEVICE(&d->rtc), 0, (unsigned)d->rtc.isairq);

    d->ide = piix_add_function(d, "ide", pc->ide_type, 1, errp);
    if (!d->ide || !zdev_realize(d->ide, BUS(pci_bus), errp)) {
        return;
    }

    if (d->has_usb) {
        d->uhci = piix_add_function(d, "uhci", pc->usb_type, 2, errp);
        if (!d->uhci || !zdev_realize(d->uhci, BUS(pci_bus), errp)) {
            return;
        }
    }

    if (d->has_acpi) {
        d->pm = piix_add_function(d, "pm", TYPE_PIIX4_PM, 3, errp);
        if (!d->pm ||
            !object_property_set_uint(OBJECT(d->pm), "smb_io_base", d->smb_io_base, errp) ||
            !object_property_set_bool(OBJECT(d->pm), "smm-enabled", d->smm_enabled, errp) ||
            !zdev_realize(d->pm, BUS(pci_bus), errp)) {
            return;
        }
        zdev_connect_gpio_out(d->pm, 0, d->isa_irqs_in[9]);
    }

    // Comes last, so after an earlier failure the PCI bus does not call into a half-built bridge.
    pci_bus_irqs(pci_bus, piix_set_pci_irq, d, PIIX_NUM_PIRQS);
    pci_bus_set_route_irq_fn(pci_bus, piix_route_intx_pin_to_irq);
}

// ---- AML ----------------------------------------------------------------------------------

// The route registers as fields PRQ0-PRQ3, then the AML of the ISA devices.
static void build_pci_isa_aml(AcpiDevAmlIf *adev, Aml *scope)
{
    // Covers the same config bytes that piix_set_pci_irq_level_internal reads, with one 8-bit
    // field for each PIRQ, so a guest that changes PRQ2 changes the route of PIRQ 2.
    aml_append(scope,
               aml_operation_region("P40C", AML_PCI_CONFIG, aml_int(PIIX_PIRQCA), PIIX_NUM_PIRQS));
    Aml *sb_scope = aml_scope("\\_SB");
    Aml *field = aml_field("PCI0.S08.P40C", AML_BYTE_ACC, AML_NOLOCK, AML_PRESERVE);
    for (int i = 0; i < PIIX_NUM_PIRQS; i++) {
        char name[5];
        snprintf(name, sizeof(name), "PRQ%d", i);
        aml_append(field, aml_named_field(name, 8));
    }
    aml_append(sb_scope, field);
    aml_append(scope, sb_scope);

    BusState *bus = zdev_get_child_bus(DEVICE(adev), "isa.0");
    if (!bus) {
        return;
    }
    BusChild *kid;
    ZTAILQ_FOREACH(kid, &bus->children, sibling)
    {
        Object *child = OBJECT(kid->child);
        // Children without the AML interface are passed over; the others add to the scope in bus
        // order.
        if (object_dynamic_cast(child, TYPE_ACPI_DEV_AML_IF)) {
            AcpiDevAmlIfClass *k = ACPI_DEV_AML_IF_GET_CLASS(child);
            k->build_dev_aml(reinterpret_cast<AcpiDevAmlIf *>(child), scope);
        }
    }
}

static void pci_piix_init(Object *obj)
{
    PIIXState *d = PIIX_PCI_DEVICE(obj);
    // Exposed at init, since a board with has-pic off must connect the lines before realize hands
    // them to devices.
    zdev_init_gpio_out_named(DEVICE(obj), d->isa_irqs_in, "isa-irqs", ISA_NUM_IRQS);
    object_initialize_child_internal(obj, "rtc", &d->rtc, sizeof(d->rtc), TYPE_MC146818_RTC);
}

// Realize reads these; smb_io_base and smm-enabled matter only with has-acpi on.
static const Property pci_piix_props[] = {
    DEFINE_PROP_UINT32("smb_io_base", PIIXState, smb_io_base, 0),
    DEFINE_PROP_BOOL("has-acpi", PIIXState, has_acpi, true),
    DEFINE_PROP_BOOL("has-pic", PIIXState, has_pic, true),
    DEFINE_PROP_BOOL("has-pit", PIIXState, has_pit, true),
    DEFINE_PROP_BOOL("has-usb", PIIXState, has_usb, true),
    DEFINE_PROP_BOOL("smm-enabled", PIIXState, smm_enabled, false),
};

static void pci_piix_class_init(ObjectClass *klass, const void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    k->config_write = piix_write_config;
    k->realize = pci_piix_realize;
    k->vendor_id = 0x8086;
    k->class_id = 0x0601;
    device_class_set_legacy_reset(dc, piix_reset);
    dc->desc = "ISA bridge";
    dc->user_creatable = false;
    dc->hotpluggable = false;
    device_class_set_props(dc, pci_piix_props);
    ACPI_DEV_AML_IF_CLASS(klass)->build_dev_aml = build_pci_isa_aml;
}

static void piix3_class_init(ObjectClass *klass, const void *)
{
    PIIXClass *pc = PIIX_PCI_DEVICE_CLASS(klass);
    PCI_DEVICE_CLASS(klass)->device_id = 0x7000;
    DEVICE_CLASS(klass)->vmsd = &vmstate_piix3;
    pc->ide_type = TYPE_PIIX3_IDE;
    pc->usb_type = TYPE_PIIX3_USB_UHCI;
}

static void piix4_class_init(ObjectClass *klass, const void *)
{
    PIIXClass *pc = PIIX_PCI_DEVICE_CLASS(klass);
    PCI_DEVICE_CLASS(klass)->device_id = 0x7110;
    DEVICE_CLASS(klass)->vmsd = &vmstate_piix4;
    pc->ide_type = TYPE_PIIX4_IDE;
    pc->usb_type = TYPE_PIIX4_USB_UHCI;
}

static void piix_register_types(void)
{
    static const InterfaceInfo interfaces[] = {
        {INTERFACE_CONVENTIONAL_PCI_DEVICE}, {TYPE_ACPI_DEV_AML_IF}, {}};
    static const TypeInfo infos[] = {
        {.name = TYPE_PIIX_PCI_DEVICE,
         .parent = TYPE_PCI_DEVICE,
         .instance_size = sizeof(PIIXState),
         .instance_init = pci_piix_init,
         .abstract = true,
         .class_size = sizeof(PIIXClass),
         .class_init = pci_piix_class_init,
         .interfaces = interfaces},
        {.name = TYPE_PIIX3_PCI_DEVICE,
         .parent = TYPE_PIIX_PCI_DEVICE,
         .class_init = piix3_class_init},
        {.name = TYPE_PIIX4_PCI_DEVICE,
         .parent = TYPE_PIIX_PCI_DEVICE,
         .class_init = piix4_class_init},
    };
    type_register_static_array(infos, ARRAY_SIZE(infos));
}

type_init(piix_register_types)
