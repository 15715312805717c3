// "isa-serial": the PC's COM1-COM4.  An explicit "index" still advances the
// process-wide count of realized ports, so a port created without one after
// it takes the count, not the next free index.
#include "util/osdep.h"
#include "hw/char/serial-isa.h"
#include "hw/acpi/acpi-interfaces.h"
#include "hw/core/zdev-properties-system.h"
#include "system/system.h"
#include "util/bitops.h"
#include "util/error.h"
#include "util/module.h"

// Wraps the shared 16550 core as a PC COM port on the ISA bus. Realize replaces unset properties
// with concrete values, checks them, realizes the core child and then maps its eight registers.
// The resulting index, base and interrupt stay in the instance, from which the ACPI builder
// describes the port to the guest. Board code creates ports for the configured character devices
// through serial_hds_isa_init. Two setters move or disable the I/O window, which realize has to
// have initialized first.
static const uint16_t isa_serial_io[MAX_ISA_SERIAL_PORTS] = {0x3f8, 0x2f8, 0x3e8, 0x2e8};
static const uint8_t isa_serial_irq[MAX_ISA_SERIAL_PORTS] = {4, 3, 4, 3};

// Realized ISA serial ports since the program started.
static uint32_t isa_serial_index;

static void serial_isa_realizefn(DeviceState *dev, Error **errp)
{
    ISADevice *isadev = ISA_DEVICE(dev);
    ISASerialState *isa = ISA_SERIAL(dev);
    SerialState *s = &isa->state;

    // UINT32_MAX is the property default and means unset. With one port already counted, an unset
    // index becomes 1, which is COM2.
    if (isa->index == UINT32_MAX) {
        isa->index = isa_serial_index;
    }
    if (isa->index >= MAX_ISA_SERIAL_PORTS) {
        error_setg(errp, "Max. supported number of ISA serial ports is %d.", MAX_ISA_SERIAL_PORTS);
        return;
    }
    // An unset base or interrupt comes from the tables, so index 2 gives 0x3e8 and IRQ 4. The
    // range check on the index has to come first, as it bounds both lookups.
    if (isa->iobase == UINT32_MAX) {
        isa->iobase = isa_serial_io[isa->index];
    }
    if (isa->isairq == UINT32_MAX) {
        isa->isairq = isa_serial_irq[isa->index];
    }
    // The bus has lines 0-15 only and would take anything else as fatal.
    if (isa->isairq >= ISA_NUM_IRQS) {
        error_setg(errp, "Maximum value for \"irq\" is: %u", ISA_NUM_IRQS - 1);
        return;
    }
    // The highest base accepted is 0xfff8, whose window ends at 0xffff. This also makes the later
    // casts to uint16_t lossless.
    if (isa->iobase > 0x10000 - 8) {
        error_setg(errp, "iobase 0x%" PRIx32 " leaves no room for the 8 ports", isa->iobase);
        return;
    }
    isa_serial_index++;

    // Set before the child is realized, because the core's realize resets the port and that reset
    // lowers s->irq.
    s->irq = isa_get_irq(isadev, isa->isairq);
    if (!zdev_realize(DEVICE(s), nullptr, errp)) {
        return;
    }
    zdev_set_legacy_instance_id(dev, (int)isa->iobase, 3);

    // Mapped last: a register access uses the FIFOs and timers that the core's realize creates.
    memory_region_init_io(&s->io, OBJECT(isa), &serial_io_ops, s, "serial", 8);
    isa_register_ioport(isadev, &s->io, (uint16_t)isa->iobase);
}

// Uses the values realize settled on. The guest-visible numbers count from one, so index 0 becomes
// COM1 with _UID 1.
static void serial_isa_build_aml(AcpiDevAmlIf *adev, Aml *scope)
{
    ISASerialState *isa = ISA_SERIAL(adev);

    Aml *crs = aml_resource_template();
    aml_append(crs, aml_io(AML_DECODE16, (uint16_t)isa->iobase, (uint16_t)isa->iobase, 0x00, 0x08));
    aml_append(crs, aml_irq((uint8_t)isa->isairq, AML_LEVEL, AML_ACTIVE_LOW, AML_SHARED));

    Aml *dev = aml_device("COM%d", isa->index + 1);
    aml_append(dev, aml_name_decl("_HID", aml_eisaid("PNP0501")));
    aml_append(dev, aml_name_decl("_UID", aml_int(isa->index + 1)));
    aml_append(dev, aml_name_decl("_STA", aml_int(0xf)));
    aml_append(dev, aml_name_decl("_CRS", crs));
    aml_append(scope, dev);
}

static const VMStateField vmstate_isa_serial_fields[] = {
    {.name = "state",
     .offset = offsetof(ISASerialState, state),
     .size = sizeof(SerialState),
     .flags = VMS_STRUCT,
     .vmsd = &vmstate_serial},
    VMSTATE_END_OF_LIST(),
};

static const VMStateDescription vmstate_isa_serial = {
    .name = "serial",
    .version_id = 3,
    .minimum_version_id = 2,
    .fields = vmstate_isa_serial_fields,
};

static const Property serial_isa_properties[] = {
    DEFINE_PROP_UINT32("index", ISASerialState, index, UINT32_MAX),
    DEFINE_PROP_UINT32("iobase", ISASerialState, iobase, UINT32_MAX),
    DEFINE_PROP_UINT32("irq", ISASerialState, isairq, UINT32_MAX),
};

static void serial_isa_class_initfn(ObjectClass *klass, const void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    AcpiDevAmlIfClass *adevc = ACPI_DEV_AML_IF_CLASS(klass);

    dc->realize = serial_isa_realizefn;
    dc->vmsd = &vmstate_isa_serial;
    adevc->build_dev_aml = serial_isa_build_aml;
    device_class_set_props(dc, serial_isa_properties);
    set_bit(DEVICE_CATEGORY_INPUT, dc->categories);
}

static void serial_isa_initfn(Object *o)
{
    ISASerialState *self = ISA_SERIAL(o);

    object_initialize_child_internal(o, "serial", &self->state, sizeof(self->state), TYPE_SERIAL);
    // Makes the core's properties reachable on this device, which is how serial_hds_isa_init can
    // set "chardev" on it.
    zdev_alias_all_properties(DEVICE(&self->state), o);
}

// Covers the slots in [from, to). A slot without a character device is skipped but keeps its
// number: devices in slots 0 and 2 give ports at 0x3f8 and 0x3e8. A port that cannot be realized
// ends the program through error_fatal.
void serial_hds_isa_init(ISABus *bus, int from, int to)
{
    assert(0 <= from && from <= to && to <= MAX_ISA_SERIAL_PORTS);
    for (int i = from; i < to; ++i) {
        Chardev *chr = serial_hd(i);
        if (!chr) {
            continue;
        }
        ISADevice *dev = isa_new(TYPE_ISA_SERIAL);
        zdev_prop_set_uint32(DEVICE(dev), "index", (uint32_t)i);
        zdev_prop_set_chr(DEVICE(dev), "chardev", chr);
        isa_realize_and_unref(dev, bus, &error_fatal);
    }
}

// Keeps the three records of the base in step: the bus device's ioport_id, the property that the
// ACPI builder reads, and the mapped region.
void isa_serial_set_iobase(ISADevice *serial, uint32_t iobase)
{
    ISASerialState *s = ISA_SERIAL(serial);
    serial->ioport_id = (int)iobase;
    s->iobase = iobase;
    memory_region_set_address(&s->state.io, s->iobase);
}

void isa_serial_set_enabled(ISADevice *serial, bool enabled)
{
    memory_region_set_enabled(&ISA_SERIAL(serial)->state.io, enabled);
}

static void serial_register_types(void)
{
    static const InterfaceInfo interfaces[] = {
        {TYPE_ACPI_DEV_AML_IF},
        {},
    };
    static const TypeInfo serial_isa_info = {
        .name = TYPE_ISA_SERIAL,
        .parent = TYPE_ISA_DEVICE,
        .instance_size = sizeof(ISASerialState),
        .instance_init = serial_isa_initfn,
        .class_init = serial_isa_class_initfn,
        .interfaces = interfaces,
    };
    type_register_static(&serial_isa_info);
}

type_init(serial_register_types)
