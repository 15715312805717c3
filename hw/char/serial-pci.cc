// PCI serial cards: "pci-serial" with one 16550 in an 8-byte I/O BAR, and
// "pci-serial-2x"/"pci-serial-4x" with two or four of them side by side in
// one BAR, their interrupts ORed onto INTA#.
#include "util/osdep.h"
#include "hw/char/serial.h"
#include "hw/core/irq.h"
#include "hw/core/zdev-properties-system.h"
#include "hw/pci/pci.h"
#include "migration/vmstate.h"
#include "util/bitops.h"
#include "util/error.h"
#include "util/module.h"

// Builds PCI cards around one, two or four 16550 cores whose registers appear in I/O BAR 0.
// Instance init creates the core children, realize brings them up and maps them, and exit undoes
// that. On multi-port cards each core drives an internal line into a mux, which remembers the
// level per port and drives the one PCI interrupt. The port count follows from the class's device
// id, so the two- and four-port types share their code apart from class setup. Their saved state
// has a fixed four-slot layout.
#define TYPE_PCI_SERIAL "pci-serial"
#define TYPE_PCI_SERIAL_2X "pci-serial-2x"
#define TYPE_PCI_SERIAL_4X "pci-serial-4x"

#define PCI_SERIAL_MAX_PORTS 4
#define PCI_VENDOR_ID_ZUVO_SERIAL 0x1b36
#define PCI_CLASS_COMMUNICATION_SERIAL 0x0700
// Programming interface 0x02: a 16550-compatible UART.
#define PCI_SERIAL_PROG_16550 0x02

struct PCISerialState {
    // The parent instance has to stay the first member, since the object model uses one pointer
    // for both.
    PCIDevice dev = {};
    SerialState state = {};
};

// The arrays are sized for the larger card. ports counts the cores brought up so far, not the
// card's nominal size, and bounds both the mux and the teardown. level holds what each core last
// drove on its line; the strings in name are allocated in realize and freed in exit.
struct PCIMultiSerialState {
    // Has to stay first: PCI_MULTISERIAL casts the PCIDevice pointer straight to this struct.
    PCIDevice dev = {};
    MemoryRegion iobar = {};
    uint32_t ports = 0;
    char *name[PCI_SERIAL_MAX_PORTS] = {};
    SerialState state[PCI_SERIAL_MAX_PORTS] = {};
    uint32_t level[PCI_SERIAL_MAX_PORTS] = {};
    IRQState irqs[PCI_SERIAL_MAX_PORTS] = {};
};

DECLARE_INSTANCE_CHECKER(PCISerialState, PCI_SERIAL, TYPE_PCI_SERIAL)
// The two multi-port types share this instance; both derive from the PCI
// function type, so the function check is the one that can be made.
static inline PCIMultiSerialState *PCI_MULTISERIAL(const void *obj)
{
    return reinterpret_cast<PCIMultiSerialState *>(PCI_DEVICE(obj));
}

static void pci_serial_config(PCIDevice *dev)
{
    dev->config[PCI_CLASS_PROG] = PCI_SERIAL_PROG_16550;
    // Pin 1 is INTA#; a 0 here would tell the guest that the function uses no interrupt.
    dev->config[PCI_INTERRUPT_PIN] = 1;
}

// ---- one port ------------------------------------------------------------

static void serial_pci_realize(PCIDevice *dev, Error **errp)
{
    PCISerialState *pci = PCI_SERIAL(dev);
    SerialState *s = &pci->state;

    // Nothing has been allocated on the PCI side yet, so a failure can return without cleanup.
    if (!zdev_realize(DEVICE(s), nullptr, errp)) {
        return;
    }
    pci_serial_config(dev);
    s->irq = pci_allocate_irq(dev);
    memory_region_init_io(&s->io, OBJECT(pci), &serial_io_ops, s, "serial", 8);
    pci_register_bar(dev, 0, PCI_BASE_ADDRESS_SPACE_IO, &s->io);
}

// The core goes before its line: unrealizing it removes the timers and device handlers that could
// still drive the interrupt.
static void serial_pci_exit(PCIDevice *dev)
{
    PCISerialState *pci = PCI_SERIAL(dev);
    SerialState *s = &pci->state;

    zdev_unrealize(DEVICE(s));
    zuvo_free_irq(s->irq);
    s->irq = nullptr;
}

static const VMStateField vmstate_pci_serial_fields[] = {
    VMSTATE_PCI_DEVICE(dev, PCISerialState),
    {.name = "state",
     .offset = offsetof(PCISerialState, state),
     .size = sizeof(SerialState),
     .flags = VMS_STRUCT,
     .vmsd = &vmstate_serial},
    VMSTATE_END_OF_LIST(),
};

static const VMStateDescription vmstate_pci_serial = {
    .name = "pci-serial",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = vmstate_pci_serial_fields,
};

static void serial_pci_init(Object *o)
{
    PCISerialState *self = PCI_SERIAL(o);

    object_initialize_child_internal(o, "serial", &self->state, sizeof(self->state), TYPE_SERIAL);
    // Lets the user set the core's "chardev" and other properties directly on the card.
    zdev_alias_all_properties(DEVICE(&self->state), o);
}

// The three cards differ only in device id, their functions and state.
static void pci_serial_class_common(ObjectClass *klass, uint16_t device_id,
                                    void (*realize)(PCIDevice *, Error **), PCIUnregisterFunc exit,
                                    const VMStateDescription *vmsd)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    PCIDeviceClass *pc = PCI_DEVICE_CLASS(klass);

    pc->realize = realize;
    pc->exit = exit;
    pc->vendor_id = PCI_VENDOR_ID_ZUVO_SERIAL;
    pc->device_id = device_id;
    pc->revision = 1;
    pc->class_id = PCI_CLASS_COMMUNICATION_SERIAL;
    dc->vmsd = vmsd;
    set_bit(DEVICE_CATEGORY_INPUT, dc->categories);
}

static void serial_pci_class_init(ObjectClass *klass, const void *)
{
    pci_serial_class_common(klass, 0x0002, serial_pci_realize, serial_pci_exit,
                            &vmstate_pci_serial);
}

// ---- two or four ports ---------------------------------------------------

static uint32_t multi_serial_port_count(PCIDevice *dev)
{
    // Reads the id from the class, so it also works before realize, while pci->ports is still 0;
    // multi_serial_init depends on that. Another id counts as a programming error.
    switch (PCI_DEVICE_GET_CLASS(dev)->device_id) {
    case 0x0003:
        return 2;
    case 0x0004:
        return 4;
    }
    g_assert_not_reached();
}

// Handler behind each core's line, with n as the port. The new level is stored first and the
// stored levels are then ORed, so one port going low does not drop an interrupt that another still
// asserts. With port 0 high, port 1 may rise and fall and pending stays 1.
static void multi_serial_irq_mux(void *opaque, int n, int level)
{
    PCIMultiSerialState *pci = static_cast<PCIMultiSerialState *>(opaque);
    int pending = 0;

    pci->level[n] = (uint32_t)level;
    for (uint32_t i = 0; i < pci->ports; i++) {
        if (pci->level[i]) {
            pending = 1;
        }
    }
    pci_set_irq(&pci->dev, pending);
}

// Also the error path of multi_serial_pci_realize. It undoes the first pci->ports cores, which are
// the ones fully set up, and leaves the core that failed alone.
static void multi_serial_pci_exit(PCIDevice *dev)
{
    PCIMultiSerialState *pci = PCI_MULTISERIAL(dev);

    for (uint32_t i = 0; i < pci->ports; i++) {
        SerialState *s = &pci->state[i];
        memory_region_del_subregion(&pci->iobar, &s->io);
        zdev_unrealize(DEVICE(s));
        g_free(pci->name[i]);
        pci->name[i] = nullptr;
    }
    // With the count at 0, a second call has nothing left to undo.
    pci->ports = 0;
}

// Sizes the BAR at eight bytes a port, 16 for two ports and 32 for four, and places core i at
// offset 8 * i, so the third one starts at 16. If a core fails, the ones before it are taken down
// again.
static void multi_serial_pci_realize(PCIDevice *dev, Error **errp)
{
    PCIMultiSerialState *pci = PCI_MULTISERIAL(dev);
    uint32_t nports = multi_serial_port_count(dev);

    pci_serial_config(dev);
    memory_region_init(&pci->iobar, OBJECT(pci), "multiserial", 8 * nports);
    pci_register_bar(dev, 0, PCI_BASE_ADDRESS_SPACE_IO, &pci->iobar);

    for (uint32_t i = 0; i < nports; i++) {
        SerialState *s = &pci->state[i];
        if (!zdev_realize(DEVICE(s), nullptr, errp)) {
            multi_serial_pci_exit(dev);
            return;
        }
        // The line was initialized in multi_serial_init with i as its mux input, so core and level
        // slot have the same index.
        s->irq = &pci->irqs[i];
        pci->name[i] = g_strdup_printf("uart #%u", i + 1);
        memory_region_init_io(&s->io, OBJECT(pci), &serial_io_ops, s, pci->name[i], 8);
        memory_region_add_subregion(&pci->iobar, 8 * i, &s->io);
        // Counted last, once the name and the mapped region exist, because multi_serial_pci_exit
        // releases both for each counted port.
        pci->ports++;
    }
}

// The saved state always has four port slots: the absent ones go out in
// their reset state and whatever a stream brings for them is dropped.
static int multi_serial_pre_save(void *opaque)
{
    PCIMultiSerialState *pci = static_cast<PCIMultiSerialState *>(opaque);
    // On the two-port card this covers slots 2 and 3; on the four-port card the loop does not run.
    for (uint32_t i = multi_serial_port_count(&pci->dev); i < PCI_SERIAL_MAX_PORTS; i++) {
        serial_reset_registers(&pci->state[i]);
        pci->level[i] = 0;
    }
    return 0;
}

// Needed after a load as well, because serial_post_load returns early for an unrealized slot and
// leaves in it whatever the stream held.
static int multi_serial_post_load(void *opaque, int)
{
    return multi_serial_pre_save(opaque);
}

// The element count is four whatever the card, so both types can share this layout.
static const VMStateField vmstate_pci_multi_serial_fields[] = {
    VMSTATE_PCI_DEVICE(dev, PCIMultiSerialState),
    {.name = "state",
     .offset = offsetof(PCIMultiSerialState, state),
     .size = sizeof(SerialState),
     .num = PCI_SERIAL_MAX_PORTS,
     .flags = VMS_STRUCT | VMS_ARRAY,
     .vmsd = &vmstate_serial},
    {.name = "level",
     .offset = offsetof(PCIMultiSerialState, level),
     .size = sizeof(uint32_t),
     .num = PCI_SERIAL_MAX_PORTS,
     .info = &vmstate_info_uint32,
     .flags = VMS_ARRAY},
    VMSTATE_END_OF_LIST(),
};

static const VMStateDescription vmstate_pci_multi_serial = {
    .name = "pci-serial-multi",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = multi_serial_post_load,
    .pre_save = multi_serial_pre_save,
    .fields = vmstate_pci_multi_serial_fields,
};

// Creates a mux input and a core for each port the card has. The spare slots get no device object
// and are just given reset register values, which the fixed-size saved state will carry.
static void multi_serial_init(Object *o)
{
    PCIMultiSerialState *pci = PCI_MULTISERIAL(o);
    uint32_t nports = multi_serial_port_count(PCI_DEVICE(o));

    for (uint32_t i = 0; i < nports; i++) {
        zuvo_init_irq_child(o, "irq[*]", &pci->irqs[i], multi_serial_irq_mux, pci, (int)i);
        object_initialize_child_internal(o, "serial[*]", &pci->state[i], sizeof(pci->state[i]),
                                         TYPE_SERIAL);
    }
    for (uint32_t i = nports; i < PCI_SERIAL_MAX_PORTS; i++) {
        serial_reset_registers(&pci->state[i]);
    }
}

// One aliased "chardev" could not serve several cores, so each has a numbered property that fills
// its chr field directly. The names count from one: chardev2 belongs to state[1].
static const Property multi_2x_serial_pci_properties[] = {
    DEFINE_PROP_CHR("chardev1", PCIMultiSerialState, state[0].chr),
    DEFINE_PROP_CHR("chardev2", PCIMultiSerialState, state[1].chr),
};

static const Property multi_4x_serial_pci_properties[] = {
    DEFINE_PROP_CHR("chardev1", PCIMultiSerialState, state[0].chr),
    DEFINE_PROP_CHR("chardev2", PCIMultiSerialState, state[1].chr),
    DEFINE_PROP_CHR("chardev3", PCIMultiSerialState, state[2].chr),
    DEFINE_PROP_CHR("chardev4", PCIMultiSerialState, state[3].chr),
};

static void multi_2x_serial_pci_class_initfn(ObjectClass *klass, const void *)
{
    // The id 0x0003 is what multi_serial_port_count turns into two ports, so the id, that switch
    // and the property list have to change together.
    pci_serial_class_common(klass, 0x0003, multi_serial_pci_realize, multi_serial_pci_exit,
                            &vmstate_pci_multi_serial);
    device_class_set_props(DEVICE_CLASS(klass), multi_2x_serial_pci_properties);
}

static void multi_4x_serial_pci_class_initfn(ObjectClass *klass, const void *)
{
    // Here the id 0x0004 selects four ports, matching the four chardev properties.
    pci_serial_class_common(klass, 0x0004, multi_serial_pci_realize, multi_serial_pci_exit,
                            &vmstate_pci_multi_serial);
    device_class_set_props(DEVICE_CLASS(klass), multi_4x_serial_pci_properties);
}

static const InterfaceInfo pci_serial_interfaces[] = {
    {INTERFACE_CONVENTIONAL_PCI_DEVICE},
    {},
};

static void serial_pci_register_types(void)
{
    static const TypeInfo serial_pci_info = {
        .name = TYPE_PCI_SERIAL,
        .parent = TYPE_PCI_DEVICE,
        .instance_size = sizeof(PCISerialState),
        .instance_init = serial_pci_init,
        .class_init = serial_pci_class_init,
        .interfaces = pci_serial_interfaces,
    };
    type_register_static(&serial_pci_info);
}

// Both types have the same instance size and init function; the class init is what tells them
// apart.
static void multi_serial_pci_register_types(void)
{
    static const TypeInfo multi_2x_serial_pci_info = {
        .name = TYPE_PCI_SERIAL_2X,
        .parent = TYPE_PCI_DEVICE,
        .instance_size = sizeof(PCIMultiSerialState),
        .instance_init = multi_serial_init,
        .class_init = multi_2x_serial_pci_class_initfn,
        .interfaces = pci_serial_interfaces,
    };
    static const TypeInfo multi_4x_serial_pci_info = {
        .name = TYPE_PCI_SERIAL_4X,
        .parent = TYPE_PCI_DEVICE,
        .instance_size = sizeof(PCIMultiSerialState),
        .instance_init = multi_serial_init,
        .class_init = multi_4x_serial_pci_class_initfn,
        .interfaces = pci_serial_interfaces,
    };
    type_register_static(&multi_2x_serial_pci_info);
    type_register_static(&multi_4x_serial_pci_info);
}

type_init(serial_pci_register_types) type_init(multi_serial_pci_register_types)
