// The pc-i440fx-11.2 board: an i440FX host bridge with a PIIX3 (or PIIX4)
// south bridge, one CPU, at most 3.5 GiB of RAM, all of it below 4 GiB.
#include "util/osdep.h"
#include "hw/ide/pci.h"
#include "hw/i386/pc.h"
#include "hw/i386/x86.h"
#include "hw/core/boards.h"
#include "hw/core/gpio.h"
#include "hw/core/zdev.h"
#include "hw/core/zdev-properties.h"
#include "hw/i2c/i2c.h"
#include "hw/i2c/smbus_eeprom.h"
#include "hw/pci-host/i440fx.h"
#include "hw/southbridge/piix.h"
#include "exec/cpu-common.h"
#include "system/address-spaces.h"
#include "system/memory.h"
#include "target/i386/cpu.h"
#include "target/i386/fpu-helper.h"
#include "zapi/visitor.h"
#include "zapi/zapi-visit-machine.h"
#include "util/error.h"
#include "util/error-report.h"
#include "util/module.h"

// Builds the PC board in one pass and registers it as a machine type. Registration leads to the
// class set-up, which fills in the defaults and names the init function; that function creates the
// CPUs, the host bridge, memory, the interrupt lines, the south bridge and the devices behind it.
// The steps pass their results on through the machine state: the host bridge yields the PCI bus,
// the GSI array must exist before the south bridge is wired to it, and the south bridge yields the
// ISA bus. The order of the calls therefore matters.
static const char *pc_south_bridge_type(PCSouthBridgeOption option)
{
    return option == PC_SOUTH_BRIDGE_OPTION_PIIX4 ? TYPE_PIIX4_PCI_DEVICE : TYPE_PIIX3_PCI_DEVICE;
}

static void pc_init_host_bridge(PCMachineState *pcms, MachineState *machine,
                                MemoryRegion *pci_memory)
{
    X86MachineState *x86ms = X86_MACHINE(pcms);
    Object *phb = OBJECT(zdev_new(TYPE_I440FX_PCI_HOST_BRIDGE));
    // The child name is also a lookup key: the init function resolves "i440fx" again when it sets
    // up the I/O APIC, so both places must use the same string.
    object_property_add_child(OBJECT(machine), "i440fx", phb);
    object_property_set_link(phb, "ram-mem", OBJECT(machine->ram), &error_fatal);
    object_property_set_link(phb, "pci-mem", OBJECT(pci_memory), &error_fatal);
    object_property_set_link(phb, "system-mem", OBJECT(get_system_memory()), &error_fatal);
    object_property_set_link(phb, "io-mem", OBJECT(get_system_io()), &error_fatal);
    // The links and sizes have to be set before the realize call below, which builds the bridge
    // from them. A bad value ends the program through error_fatal.
    object_property_set_uint(phb, PCI_HOST_BELOW_4G_MEM_SIZE, x86ms->below_4g_mem_size,
                             &error_fatal);
    object_property_set_str(phb, I440FX_HOST_PROP_PCI_TYPE, TYPE_I440FX_PCI_DEVICE, &error_fatal);
    sysbus_realize_and_unref(SYS_BUS_DEVICE(phb), &error_fatal);
    // The bus is a child of the realized bridge, so it is fetched after that step. The south
    // bridge, VGA and network set-up all take it from pcms->pcibus.
    pcms->pcibus = PCI_BUS(zdev_get_child_bus(DEVICE(phb), "pci.0"));
    pci_bus_map_irqs(pcms->pcibus, pc_pci_slot_get_pirq);
}

static PCIDevice *pc_init_south_bridge(PCMachineState *pcms, MachineState *machine, zuvo_irq *gsi)
{
    X86MachineState *x86ms = X86_MACHINE(pcms);
    DeviceState *dev = zdev_new(pc_south_bridge_type(pcms->south_bridge));
    // An address of -1 names no fixed slot and leaves the choice to the PCI bus. The multifunction
    // bit lets further functions share the slot with function 0.
    zdev_prop_set_int32(dev, "addr", -1);
    zdev_prop_set_bit(dev, "multifunction", true);
    Object *o = OBJECT(dev);
    object_property_set_bool(o, "has-usb", machine_usb(machine), &error_abort);
    object_property_set_bool(o, "has-acpi", x86_machine_is_acpi_enabled(x86ms), &error_abort);
    // The south bridge brings no interrupt controller of its own; the init function creates the
    // i8259 pair itself once the ISA bus exists.
    object_property_set_bool(o, "has-pic", false, &error_abort);
    object_property_set_bool(o, "has-pit", false, &error_abort);
    object_property_set_uint(o, "smb_io_base", PC_SMBUS_IO_BASE, &error_abort);
    object_property_set_bool(o, "smm-enabled", x86_machine_is_smm_enabled(x86ms), &error_abort);
    // ISA interrupt i goes straight to GSI i, so gsi must already hold at least ISA_NUM_IRQS
    // lines.
    for (int i = 0; i < ISA_NUM_IRQS; i++) {
        zdev_connect_gpio_out_named(dev, "isa-irqs", i, gsi[i]);
    }
    if (!zdev_realize_and_unref(dev, BUS(pcms->pcibus), &error_fatal)) {
        g_assert_not_reached();
    }
    return PCI_DEVICE(dev);
}

// Runs once per machine, after the options are parsed. Each stage relies on state left by the
// earlier ones, and most errors end the program instead of being returned.
void pc_i440fx_machine_11_2_init(MachineState *machine)
{
    PCMachineState *pcms = PC_MACHINE(machine);
    PCMachineClass *pcmc = PC_MACHINE_GET_CLASS(pcms);
    X86MachineState *x86ms = X86_MACHINE(machine);

    g_assert(pcmc->pci_enabled);
    // Checked before anything is built, because the next assignment puts the whole RAM below 4 GiB
    // and the rest of that range is needed for PCI and firmware.
    if (machine->ram_size > PC_MAX_RAM_SIZE) {
        error_report("XP fork: guest RAM (%llu bytes) exceeds 3.5 GiB",
                     (unsigned long long)machine->ram_size);
        exit(1);
    }
    x86ms->below_4g_mem_size = machine->ram_size;

    x86_cpus_init(x86ms, pcmc->default_cpu_version);

    MemoryRegion *pci_memory = g_new0(MemoryRegion, 1);
    // UINT64_MAX stands for the full 64-bit space, so a PCI BAR can be placed at any address. The
    // region is allocated on the heap because it has to outlive this function.
    memory_region_init(pci_memory, nullptr, "pci", UINT64_MAX);
    pc_init_host_bridge(pcms, machine, pci_memory);

    pc_memory_init(pcms, get_system_memory(), pci_memory);

    // Fills x86ms->gsi through the pointer; the south bridge, FERR and basic device set-up below
    // all use that array.
    GSIState *gsi_state = pc_gsi_create(&x86ms->gsi, pcmc->pci_enabled);

    PCIDevice *pci_dev = pc_init_south_bridge(pcms, machine, x86ms->gsi);
    ISABus *isa_bus = ISA_BUS(zdev_get_child_bus(DEVICE(pci_dev), "isa.0"));
    x86ms->rtc = ISA_DEVICE(object_resolve_path_component(OBJECT(pci_dev), "rtc"));
    // Either lookup gives null when the south bridge has no such child, for example "pm" with ACPI
    // turned off, so both results are tested before use.
    Object *pm = object_resolve_path_component(OBJECT(pci_dev), "pm");
    Object *ide = object_resolve_path_component(OBJECT(pci_dev), "ide");
    if (ide) {
        // The drives of the drive table's IDE indexes; the function's buses
        // are kept for the CMOS set-up.
        pci_ide_create_devs(PCI_DEVICE(ide));
        pcms->idebus[0] = zdev_get_child_bus(DEVICE(ide), "ide.0");
        pcms->idebus[1] = zdev_get_child_bus(DEVICE(ide), "ide.1");
    }

    if (x86ms->pic != ON_OFF_AUTO_OFF) {
        // Needs the ISA bus of the south bridge, and stores the controller's inputs in the GSI
        // state so that the GSI lines made earlier can reach them.
        pc_i8259_create(isa_bus, gsi_state->i8259_irq);
    }
    ioapic_init_gsi(gsi_state, object_resolve_path_component(OBJECT(machine), "i440fx"));
    if (tcg_allowed) {
        x86_register_ferr_irq(x86ms->gsi[13]);
    }

    pc_vga_init(isa_bus, pcms->pcibus);
    // The class flag says "no floppy" while the parameter asks whether to create one, hence the
    // negation.
    pc_basic_device_init(pcms, isa_bus, x86ms->gsi, x86ms->rtc, !MACHINE_GET_CLASS(pcms)->no_floppy,
                         PC_HPET_INTCAP);
    pc_nic_init(pcmc, isa_bus, pcms->pcibus);

    if (pm) {
        // The SMI is delivered to the first CPU of the queue, which exists because x86_cpus_init
        // ran earlier.
        zuvo_irq smi_irq =
            zuvo_allocate_irq(pc_acpi_smi_interrupt, X86_CPU(ZTAILQ_FIRST(&cpus_queue)), 0);
        zdev_connect_gpio_out_named(DEVICE(pm), "smi-irq", 0, smi_irq);
        pcms->smbus = I2C_BUS(zdev_get_child_bus(DEVICE(pm), "i2c"));
        smbus_eeprom_init(pcms->smbus, 8, nullptr, 0);
        // Publishes the power-management function on the machine, so that code holding just the
        // machine object can find the ACPI device.
        object_property_set_link(OBJECT(machine), PC_MACHINE_ACPI_DEVICE_PROP, pm, &error_abort);
    }
}

static int pc_get_south_bridge(Object *obj, Error **)
{
    return PC_MACHINE(obj)->south_bridge;
}

// The enum property turns the option's text into a value before calling this. The choice is read
// once, when the south bridge is created, so a later change has no effect on the board.
static void pc_set_south_bridge(Object *obj, int value, Error **)
{
    PC_MACHINE(obj)->south_bridge = static_cast<PCSouthBridgeOption>(value);
}

static void pc_i440fx_machine_11_2_class_init(ObjectClass *oc, const void *)
{
    MachineClass *m = MACHINE_CLASS(oc);
    PCMachineClass *pcmc = PC_MACHINE_CLASS(oc);

    pcmc->default_south_bridge = PC_SOUTH_BRIDGE_OPTION_PIIX3;
    pcmc->default_cpu_version = 1;
    pcmc->pci_root_uid = 0;
    m->family = "pc_piix";
    m->desc = "Standard PC (i440FX + PIIX, 1996)";
    m->default_machine_opts = "firmware=bios-256k.bin";
    m->default_nic = "e1000";
    m->default_display = "vmware";
    // A null class means that the floppy controller is not built in, and the default is then to go
    // without one.
    m->no_floppy = !object_class_by_name("isa-fdc");
    m->no_parallel = !object_class_by_name("isa-parallel");
    machine_class_allow_dynamic_sysbus_dev(m, "ramfb");
    machine_class_allow_dynamic_sysbus_dev(m, "vmbus-bridge");
    machine_class_allow_dynamic_sysbus_dev(m, "uefi-vars-x64");
    // Static because compat_props stores pointers to these elements, not copies; a local array
    // would leave them dangling after return.
    static GlobalProperty compat[] = {
        {.driver = "ramfb", .property = "use-legacy-x86-rom", .value = "true"},
    };
    for (GlobalProperty &p : compat) {
        g_ptr_array_add(m->compat_props, &p);
    }
    m->is_default = true;
    m->init = pc_i440fx_machine_11_2_init;
    m->alias = "pc";

    object_class_property_add_enum(oc, "x-south-bridge", "PCSouthBridgeOption",
                                   &PCSouthBridgeOption_type_info, pc_get_south_bridge,
                                   pc_set_south_bridge);
    object_class_property_set_description(oc, "x-south-bridge",
                                          "Use a different south bridge than PIIX3");
}

static void pc_piix_register_types(void)
{
    static const TypeInfo pc_i440fx_11_2_info = {
        .name = TYPE_PC_I440FX_11_2_MACHINE,
        .parent = TYPE_PC_MACHINE,
        .class_init = pc_i440fx_machine_11_2_class_init,
    };
    type_register_static(&pc_i440fx_11_2_info);
}

type_init(pc_piix_register_types)
