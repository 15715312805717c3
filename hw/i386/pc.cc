// The abstract PC ("generic-pc-machine"): the defaults and switches every PC
// shares, device hot-plug dispatch, reset, and the parts of the board that
// do not depend on the chipset: the memory map with the firmware and the
// option-ROM area, the legacy devices, and the completion step that hands
// the firmware its tables and CMOS contents.
//
// Port 0x80 (the POST-code port) reads 0xFF and ignores writes; it is
// served without the big lock, since firmware writes it in tight loops and
// its handlers touch no state.  Port 0xF0 clears the x87 error latch.
#include "util/osdep.h"
#include "hw/i386/pc.h"
#include "hw/virtio/virtio-stubs.h"
#include "hw/i386/x86.h"
#include "hw/i386/acpi-build.h"
#include "hw/i386/e820_memory_layout.h"
#include "hw/i386/x86-loader.h"
#include "hw/core/cpu.h"
#include "hw/core/gpio.h"
#include "hw/core/resettable.h"
#include "hw/core/sysbus.h"
#include "hw/core/zdev.h"
#include "hw/core/zdev-properties.h"
#include "hw/core/zdev-properties-system.h"
#include "hw/pci/pci.h"
#include "net/net.h"
#include "hw/char/parallel.h"
#include "hw/char/serial-isa.h"
#include "hw/input/i8042.h"
#include "hw/loader.h"
#include "block/drive-add.h"
#include "block/blockdev.h"
#include "hw/block/fdc.h"
#include "hw/nvram/fw_cfg.h"
#include "hw/pci/pci-vga.h"
#include "hw/rtc/mc146818rtc.h"
#include "hw/timer/hpet.h"
#include "hw/timer/i8254.h"
#include "exec/cpu-common.h"
#include "system/address-spaces.h"
#include "system/bootdevice.h"
#include "system/cpus.h"
#include "system/system.h"
#include "target/i386/cpu.h"
#include "target/i386/cpu-arch.h"
#include "target/i386/cpu-glue.h"
#include "target/i386/fpu-helper.h"
#include "zapi/visitor.h"
#include "zapi/zapi-visit-common.h"
#include "zapi/zapi-visit-acpi.h"
#include "zapi/zapi-visit-machine.h"
#include "util/error.h"
#include "util/error-report.h"
#include "util/module.h"
#include "hw/audio/pcspk.h"

// Both types are named by string and looked up at run time, so the board can be built whether or
// not either device exists.
#define TYPE_VMPORT "vmport"
#define TYPE_VMMOUSE "vmmouse"

// ---- Ports 0x80 and 0xF0 ---------------------------------------------------------------

static void ioport80_write(void *, hwaddr, uint64_t, unsigned) {}

static uint64_t ioport80_read(void *, hwaddr, unsigned)
{
    return 0xffULL;
}

// The written value is ignored: the write itself is the signal. Only emulated CPUs are told about
// it here, so under another accelerator the write has no effect.
static void ioportF0_write(void *, hwaddr, uint64_t, unsigned)
{
    if (tcg_allowed) {
        cpu_set_ignne();
    }
}

static uint64_t ioportF0_read(void *, hwaddr, unsigned)
{
    return 0xffULL;
}

// The region is one byte long and the handlers take one-byte accesses, so neither has to deal with
// an offset or a width.
static const MemoryRegionOps ioport80_io_ops = {
    .read = ioport80_read,
    .write = ioport80_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .impl = {.min_access_size = 1, .max_access_size = 1},
};

static const MemoryRegionOps ioportF0_io_ops = {
    .read = ioportF0_read,
    .write = ioportF0_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .impl = {.min_access_size = 1, .max_access_size = 1},
};

// ---- Interrupt helpers -----------------------------------------------------------------

int pc_pci_slot_get_pirq(PCIDevice *pci_dev, int pci_intx)
{
    // A non-negative residue: slot 0 with INTA gives PIRQ 3.
    int slot_addend = PCI_SLOT(pci_dev->devfn) - 1;
    // In C++ the remainder keeps the sign of the dividend, so slot 0 with INTA yields -1 % 4 = -1;
    // adding 4 and reducing again turns that into 3. Slot 5 with INTB gives (1 + 4) % 4 = 1, and
    // the second reduction leaves it alone.
    return ((pci_intx + slot_addend) % 4 + 4) % 4;
}

// The opaque pointer must be the X86CPU that takes the SMI. Only a raised level posts the
// interrupt; lowering the line does nothing, so a pending SMI is not withdrawn from here.
void pc_acpi_smi_interrupt(void *opaque, int, int level)
{
    if (level) {
        cpu_interrupt(CPU(static_cast<X86CPU *>(opaque)), CPU_INTERRUPT_SMI);
    }
}

// Serves both A20 sources that pc_superio_init wires up. The line number is ignored, so the two
// are not combined: whichever source changed last decides the gate.
static void handle_a20_line_change(void *opaque, int, int level)
{
    x86_cpu_set_a20(static_cast<X86CPU *>(opaque), level);
}

// ---- Memory map ------------------------------------------------------------------------

void pc_memory_init(PCMachineState *pcms, MemoryRegion *system_memory, MemoryRegion *rom_memory)
{
    MachineState *machine = MACHINE(pcms);
    X86MachineState *x86ms = X86_MACHINE(pcms);
    // This board keeps all of its RAM below 4 GiB. The alias and the e820 entry below cover only
    // below_4g_mem_size, so any RAM beyond it would be neither mapped nor reported to the guest.
    g_assert(machine->ram_size == x86ms->below_4g_mem_size);

    // The region is not freed here because the memory map keeps pointing at it after this function
    // returns.
    MemoryRegion *ram_below_4g = g_new0(MemoryRegion, 1);
    memory_region_init_alias(ram_below_4g, nullptr, "ram-below-4g", machine->ram, 0,
                             x86ms->below_4g_mem_size);
    memory_region_add_subregion(system_memory, 0, ram_below_4g);
    // The e820 entry has to describe exactly the range mapped above: if the two differed, the
    // guest would use addresses without RAM behind them or miss some that have it.
    e820_add_entry(0, x86ms->below_4g_mem_size, E820_RAM);

    pc_system_firmware_init(pcms, rom_memory);

    MemoryRegion *option_rom_mr = g_new0(MemoryRegion, 1);
    memory_region_init_ram(option_rom_mr, nullptr, "pc.rom", PC_ROM_SIZE, &error_fatal);
    // With PCI, guest writes to the option-ROM area are blocked from the start. Without PCI the
    // area stays ordinary writable RAM.
    if (PC_MACHINE_GET_CLASS(pcms)->pci_enabled) {
        memory_region_set_readonly(option_rom_mr, true);
    }
    // Priority 1 lets this region win over anything of priority 0 that covers the same addresses
    // in rom_memory.
    memory_region_add_subregion_overlap(rom_memory, PC_ROM_MIN_VGA, option_rom_mr, 1);

    FWCfgState *fw_cfg = fw_cfg_arch_create(machine, x86ms->boot_cpus, x86ms->apic_id_limit);
    // The loader learns of fw_cfg before the kernel and the option ROMs are handed over below, so
    // that it can offer ROMs to the firmware through it.
    rom_set_fw(fw_cfg);

    // Direct kernel boot. Without a kernel file name this is skipped and the firmware looks for a
    // boot device as usual.
    if (machine->kernel_filename) {
        X86LoaderConfig cfg;
        cfg.fw_cfg = fw_cfg;
        cfg.kernel_filename = machine->kernel_filename;
        cfg.kernel_cmdline = machine->kernel_cmdline;
        cfg.initrd_filename = machine->initrd_filename;
        cfg.dtb_filename = machine->dtb;
        cfg.shim_filename = machine->shim_filename;
        cfg.ram_size = machine->ram_size;
        // The loader gets the RAM limit below 4 GiB as well as the ACPI data size, as both bound
        // where it may place the initrd.
        cfg.below_4g_mem_size = x86ms->below_4g_mem_size;
        cfg.acpi_data_size = PC_ACPI_DATA_SIZE;
        x86_load_linux(&cfg);
        x86ms->initrd_mapped_file = initrd_mapped_file;
    }
    for (int i = 0; i < nb_option_roms; i++) {
        rom_add_option(option_rom[i].name, option_rom[i].bootindex);
    }
    // pc_machine_done reads this pointer to fill in the tables, and skips them when it is null.
    x86ms->fw_cfg = fw_cfg;
    x86ms->ioapic_as = &address_space_memory;
    pcms->memhp_io_base = PC_MEMHP_IO_BASE;
}

// ---- Legacy devices --------------------------------------------------------------------

static DeviceState *pc_hpet_init(zuvo_irq *gsi, ISADevice *rtc_state, uint32_t hpet_irqs)
{
    // The try variant returns null when the type does not exist, which allows a plain message and
    // exit here instead of an abort.
    DeviceState *hpet = zdev_try_new(TYPE_HPET);
    if (!hpet) {
        error_report("couldn't create HPET device");
        exit(1);
    }
    uint8_t compat = (uint8_t)object_property_get_uint(OBJECT(hpet), "hpet-intcap", nullptr);
    if (!compat) {
        // This has to come before the device is realized, because a realized device no longer
        // accepts changes to such properties.
        zdev_prop_set_uint32(hpet, "hpet-intcap", hpet_irqs);
    }
    // Realizing also drops the creation reference. The pointer stays usable below because the
    // device's parent now holds it.
    sysbus_realize_and_unref(SYS_BUS_DEVICE(hpet), &error_fatal);
    sysbus_mmio_map(SYS_BUS_DEVICE(hpet), 0, PC_HPET_BASE);
    // Output i of the HPET goes to global interrupt i, so gsi must hold at least GSI_NUM_PINS
    // entries.
    for (int i = 0; i < GSI_NUM_PINS; i++) {
        sysbus_connect_irq(SYS_BUS_DEVICE(hpet), i, gsi[i]);
    }
    // The RTC's interrupt is routed into the HPET rather than straight to its own IRQ, so that in
    // legacy replacement mode the HPET timer can take its place.
    zdev_connect_gpio_out(DEVICE(rtc_state), 0, zdev_get_gpio_in(hpet, HPET_LEGACY_RTC_INT));
    return hpet;
}

// With an HPET the PIT's interrupt goes through it, and the HPET switches
// the PIT off in legacy replacement mode.
static void pc_pit_init(PCMachineState *pcms, ISABus *isa_bus, DeviceState *hpet)
{
    ISADevice *pit = isa_new(TYPE_I8254);
    // 0x40 is the standard PC base port of the interval timer, and it must be set before the
    // device is realized.
    zdev_prop_set_uint32(DEVICE(pit), "iobase", 0x40);
    isa_realize_and_unref(pit, isa_bus, &error_fatal);
    if (hpet) {
        // The two wires run in opposite directions: the first carries the PIT's ticks into the
        // HPET, the second lets the HPET gate the PIT.
        zdev_connect_gpio_out(DEVICE(pit), 0, zdev_get_gpio_in(hpet, HPET_LEGACY_PIT_INT));
        zdev_connect_gpio_out(hpet, 0, zdev_get_gpio_in(DEVICE(pit), 0));
    } else {
        // With no HPET in between, the timer drives ISA IRQ 0 directly.
        isa_connect_gpio_out(pit, 0, 0);
    }
    // The speaker was created unrealized in pc_machine_initfn, because its sound comes from a PIT
    // channel and the link to the PIT has to be in place before it is realized. If the PIT is
    // switched off this function does not run and the speaker stays unrealized.
    if (pcms->pcspk) {
        object_property_set_link(OBJECT(pcms->pcspk), "pit", OBJECT(pit), &error_fatal);
        isa_realize(pcms->pcspk, isa_bus, &error_fatal);
    }
}

// Adds the serial and parallel ports, the floppy controller, the keyboard controller and the A20
// wiring. vmport must already be resolved to on or off, which pc_basic_device_init does just
// before the call.
static void pc_superio_init(PCMachineState *pcms, ISABus *isa_bus, bool create_fdctrl)
{
    serial_hds_isa_init(isa_bus, 0, MAX_ISA_SERIAL_PORTS);
    parallel_hds_isa_init(isa_bus, MAX_PARALLEL_PORTS);

    // A floppy drive given on the command line forces the controller.
    DriveInfo *fd[MAX_FD];
    bool floppy_exists = false;
    for (int i = 0; i < MAX_FD; i++) {
        // A null entry means that no drive was given for that unit; the array is passed on with
        // its gaps so that drive B can exist without drive A.
        fd[i] = drive_get(IF_FLOPPY, 0, i);
        floppy_exists |= fd[i] != nullptr;
    }
    if (create_fdctrl || floppy_exists) {
        // If this build has no floppy controller the board goes on without one, even when
        // create_fdctrl asks for it.
        ISADevice *fdc = isa_try_new(TYPE_ISA_FDC);
        if (fdc) {
            isa_realize_and_unref(fdc, isa_bus, &error_fatal);
            isa_fdc_init_drives(fdc, fd);
        }
    }

    // Without the keyboard controller the function ends here, so port 92 and both A20 connections
    // are left out as well.
    if (!pcms->i8042_enabled) {
        // Automatic vmport has already become off when the i8042 is disabled, so only an explicit
        // vmport=on reaches this error.
        if (pcms->vmport == ON_OFF_AUTO_ON) {
            error_setg(&error_fatal, "vmport requires the i8042 controller to be enabled");
        }
        return;
    }
    ISADevice *i8042 = isa_create_simple(isa_bus, TYPE_I8042);
    if (pcms->vmport == ON_OFF_AUTO_ON) {
        if (!object_class_by_name(TYPE_VMPORT)) {
            error_setg(&error_fatal, "vmport=on needs the VMware backdoor port, which this "
                                     "build lacks");
        }
        isa_create_simple(isa_bus, TYPE_VMPORT);
        if (object_class_by_name(TYPE_VMMOUSE)) {
            // The mouse reports through the keyboard controller, so the link to it must be set
            // between creating and realizing the device.
            ISADevice *vmmouse = isa_new(TYPE_VMMOUSE);
            object_property_set_link(OBJECT(vmmouse), TYPE_I8042, OBJECT(i8042), &error_abort);
            isa_realize_and_unref(vmmouse, isa_bus, &error_fatal);
        }
    }
    ISADevice *port92 = isa_create_simple(isa_bus, TYPE_PORT92);
    // The CPUs must exist before this point: the A20 handler keeps a pointer to the first one, and
    // only that CPU is told about changes of the gate.
    X86CPU *cpu0 = X86_CPU(ZTAILQ_FIRST(&cpus_queue));
    zuvo_irq *a20_line = zuvo_allocate_irqs(handle_a20_line_change, cpu0, 2);
    zdev_connect_gpio_out_named(DEVICE(i8042), "a20", 0, a20_line[0]);
    zdev_connect_gpio_out_named(DEVICE(port92), "a20", 0, a20_line[1]);
    // This releases just the array that carried the two lines; the lines themselves remain
    // connected to the devices.
    g_free(a20_line);
}

// Creates the chipset-independent devices. The order matters: the HPET comes before the PIT, which
// may be wired through it, and vmport is settled before pc_superio_init acts on it. The RTC must
// already exist, since the HPET, the boot order and the rtc-time alias all use it.
void pc_basic_device_init(PCMachineState *pcms, ISABus *isa_bus, zuvo_irq *gsi,
                          ISADevice *rtc_state, bool create_fdctrl, uint32_t hpet_irqs)
{
    X86MachineState *x86ms = X86_MACHINE(pcms);
    MemoryRegion *ioport80_io = g_new0(MemoryRegion, 1);
    MemoryRegion *ioportF0_io = g_new0(MemoryRegion, 1);
    memory_region_init_io(ioport80_io, nullptr, &ioport80_io_ops, nullptr, "ioport80", 1);
    // Only port 0x80 gets this. The handler of port 0xF0 changes CPU state and therefore keeps the
    // lock.
    memory_region_enable_lockless_io(ioport80_io);
    memory_region_add_subregion(isa_bus->address_space_io, 0x80, ioport80_io);
    memory_region_init_io(ioportF0_io, nullptr, &ioportF0_io_ops, nullptr, "ioportF0", 1);
    memory_region_add_subregion(isa_bus->address_space_io, 0xf0, ioportF0_io);

    // A null result is meaningful later: it tells pc_pit_init to connect the timer to IRQ 0
    // itself.
    DeviceState *hpet = pcms->hpet_enabled ? pc_hpet_init(gsi, rtc_state, hpet_irqs) : nullptr;

    object_property_set_alias(OBJECT(pcms), "rtc-time", OBJECT(rtc_state));
    // The registered callback handles later changes of the boot order. The initial order is
    // written directly on the next line, using the RTC passed in, and an invalid order ends the
    // process there.
    zuvo_register_boot_set(pc_boot_set, pcms);
    set_boot_dev(pcms, MC146818_RTC(rtc_state), MACHINE(pcms)->boot_config.order, &error_fatal);

    // Automatic counts as on, so the PIT is left out only when it is switched off explicitly.
    if (x86ms->pit != ON_OFF_AUTO_OFF) {
        pc_pit_init(pcms, isa_bus, hpet);
    }

    // Automatic follows the keyboard controller, since vmport cannot work without it. The result
    // is stored back, so reading the property afterwards shows on or off.
    if (pcms->vmport == ON_OFF_AUTO_AUTO) {
        pcms->vmport = pcms->i8042_enabled ? ON_OFF_AUTO_ON : ON_OFF_AUTO_OFF;
    }
    pc_superio_init(pcms, isa_bus, create_fdctrl);

    // The notifier is embedded in the machine state, which is how pc_machine_done finds its way
    // back to the machine.
    pcms->machine_done.notify = pc_machine_done;
    zuvo_add_machine_init_done_notifier(&pcms->machine_done);
}

// A PCI bus takes precedence and the ISA bus is used only without one. Null means that no adapter
// was created, which is not treated as an error.
DeviceState *pc_vga_init(ISABus *isa_bus, PCIBus *pci_bus)
{
    if (pci_bus) {
        PCIDevice *pcidev = pci_vga_init(pci_bus);
        return pcidev ? DEVICE(pcidev) : nullptr;
    }
    ISADevice *isadev = isa_vga_init(isa_bus);
    return isadev ? DEVICE(isadev) : nullptr;
}

// The ISA NE2000 slots, in the order adapters take them.
static const int ne2000_io[] = {0x300, 0x320, 0x340, 0x360, 0x280, 0x380};
// Entries pair up by index with ne2000_io: the first card gets 0x300 with IRQ 9, the sixth 0x380
// with IRQ 5. The two arrays must keep the same length, because only the length of ne2000_io is
// checked.
static const int ne2000_irq[] = {9, 10, 11, 3, 4, 5};

void pc_nic_init(PCMachineClass *, ISABus *isa_bus, PCIBus *pci_bus)
{
    static int nb_ne2k = 0; // taken slots, for the whole process
    // The NE2000 is never this board's default adapter; requests naming it
    // take the ISA slots while this build has the device.
    if (isa_bus && module_object_class_by_name("ne2k_isa")) {
        // Each pass claims one matching request, and the loop ends when none is left.
        while (NICInfo *nd = zuvo_find_nic_info("ne2k_isa", false, nullptr)) {
            // The check comes before the arrays are indexed. With six slots, the seventh request
            // finds nb_ne2k at 6 and ends the process.
            if (nb_ne2k == (int)G_N_ELEMENTS(ne2000_io)) {
                error_report("maximum number of ISA NE2000 devices exceeded");
                exit(1);
            }
            ISADevice *isadev = isa_new("ne2k_isa");
            DeviceState *dev = DEVICE(isadev);
            zdev_prop_set_uint32(dev, "iobase", (uint32_t)ne2000_io[nb_ne2k]);
            zdev_prop_set_uint32(dev, "irq", (uint32_t)ne2000_irq[nb_ne2k]);
            zdev_set_nic_properties(dev, nd);
            isa_realize_and_unref(isadev, isa_bus, &error_fatal);
            nb_ne2k++;
        }
    }
    // Every other request is a PCI adapter.
    if (pci_bus) {
        // This runs after the ISA pass, so requests for ISA cards have already been claimed.
        // Requests that name no model get an e1000.
        pci_init_nic_devices(pci_bus, "e1000");
    }
}

// ---- Completion ------------------------------------------------------------------------

void pc_machine_done(Notifier *notifier, void *)
{
    // The callback receives only the notifier; the enclosing machine state is recovered from the
    // position of machine_done inside it.
    PCMachineState *pcms = container_of(notifier, PCMachineState, machine_done);
    X86MachineState *x86ms = X86_MACHINE(pcms);

    x86_rtc_set_cpus_count(x86ms->rtc, x86ms->boot_cpus);
    acpi_setup();
    if (x86ms->fw_cfg) {
        fw_cfg_build_smbios(pcms, x86ms->fw_cfg, pcms->smbios_entry_point_type);
        fw_cfg_add_e820(x86ms->fw_cfg);
        fw_cfg_build_feature_control(MACHINE(pcms), x86ms->fw_cfg);
        // The entry was made when fw_cfg was created, so it is modified rather than added, and now
        // carries boot_cpus as it stands at the end of setup.
        fw_cfg_modify_i16(x86ms->fw_cfg, FW_CFG_NB_CPUS, x86ms->boot_cpus);
    }
    pc_cmos_init_late(pcms);
}

// ---- Hot-plug dispatch, reset ----------------------------------------------------------

static bool is_virtio_md(DeviceState *dev)
{
    // The type is matched by name, so the test is simply false when no such device type exists.
    return object_dynamic_cast(OBJECT(dev), "virtio-md-pci") != nullptr;
}

// Runs before the device is realized, which makes it the place where a plug can still be refused
// through errp. Other types pass without an error; pc_get_hotplug_handler names this machine as
// handler only for the two types treated here.
static void pc_machine_device_pre_plug_cb(HotplugHandler *hotplug_dev, DeviceState *dev,
                                          Error **errp)
{
    if (object_dynamic_cast(OBJECT(dev), TYPE_CPU)) {
        x86_cpu_pre_plug(hotplug_dev, dev, errp);
    } else if (is_virtio_md(dev)) {
        virtio_md_pci_pre_plug(dev, MACHINE(hotplug_dev), errp);
    }
}

// Second half of a plug, run after the device has been realized. It tests the types in the same
// order as the pre-plug step, so both halves reach the same subsystem.
static void pc_machine_device_plug_cb(HotplugHandler *hotplug_dev, DeviceState *dev, Error **errp)
{
    if (object_dynamic_cast(OBJECT(dev), TYPE_CPU)) {
        x86_cpu_plug(hotplug_dev, dev, errp);
    } else if (is_virtio_md(dev)) {
        virtio_md_pci_plug(dev, MACHINE(hotplug_dev), errp);
    }
}

// Starts a removal that the guest has to agree to; the device itself is taken out later by the
// unplug callback. Unlike plugging, an unknown type is reported as an error here.
static void pc_machine_device_unplug_request_cb(HotplugHandler *hotplug_dev, DeviceState *dev,
                                                Error **errp)
{
    if (object_dynamic_cast(OBJECT(dev), TYPE_CPU)) {
        x86_cpu_unplug_request_cb(hotplug_dev, dev, errp);
    } else if (is_virtio_md(dev)) {
        virtio_md_pci_unplug_request(dev, MACHINE(hotplug_dev), errp);
    } else {
        error_setg(errp, "acpi: device unplug request for not supported device type: %s",
                   object_get_typename(OBJECT(dev)));
    }
}

static void pc_machine_device_unplug_cb(HotplugHandler *hotplug_dev, DeviceState *dev, Error **errp)
{
    if (object_dynamic_cast(OBJECT(dev), TYPE_CPU)) {
        x86_cpu_unplug_cb(hotplug_dev, dev, errp);
    } else if (is_virtio_md(dev)) {
        virtio_md_pci_unplug(dev, MACHINE(hotplug_dev), errp);
    } else {
        error_setg(errp, "acpi: device unplug for not supported device type: %s",
                   object_get_typename(OBJECT(dev)));
    }
}

// Claims CPUs and virtio memory devices for the machine. A type added here needs a branch in each
// of the four callbacks above; otherwise its plug is silently ignored and its unplug fails.
static HotplugHandler *pc_get_hotplug_handler(MachineState *machine, DeviceState *dev)
{
    if (object_dynamic_cast(OBJECT(dev), TYPE_CPU) || is_virtio_md(dev)) {
        return HOTPLUG_HANDLER(machine);
    }
    return nullptr;
}

// Resets the devices first and then lets each CPU fix up its own state, which depends on the
// device reset having finished.
static void pc_machine_reset(MachineState *, int type)
{
    zuvo_devices_reset(static_cast<ResetType>(type));
    // Whatever the device reset did to the local APICs is superseded.
    CPUState *cs;
    CPU_FOREACH(cs)
    {
        x86_cpu_after_reset(X86_CPU(cs));
    }
}

static void pc_machine_wakeup(MachineState *machine)
{
    // The CPU registers may live in the accelerator. They are fetched before the reset changes
    // them and pushed back afterwards; without the second step the guest would resume with its old
    // state.
    cpu_synchronize_all_states();
    pc_machine_reset(machine, RESET_TYPE_WAKEUP);
    cpu_synchronize_all_post_reset();
}

// ---- Properties ------------------------------------------------------------------------

static void pc_machine_get_vmport(Object *obj, Visitor *v, const char *name, void *, Error **errp)
{
    // The visitor gets a copy, so reading the property cannot alter the machine.
    OnOffAuto vmport = PC_MACHINE(obj)->vmport;
    visit_type_OnOffAuto(v, name, &vmport, errp);
}

static void pc_machine_set_vmport(Object *obj, Visitor *v, const char *name, void *, Error **errp)
{
    visit_type_OnOffAuto(v, name, &PC_MACHINE(obj)->vmport, errp);
}

// Generates a getter and a setter for one boolean field. PC_BOOL_PROP(hpet, hpet_enabled), for
// instance, defines pc_machine_get_hpet and pc_machine_set_hpet, which the class init registers by
// name. The setters only store the value, so it must be set before the devices that depend on it
// are created.
#define PC_BOOL_PROP(prop, field)                                                                  \
    static bool pc_machine_get_##prop(Object *obj, Error **)                                       \
    {                                                                                              \
        return PC_MACHINE(obj)->field;                                                             \
    }                                                                                              \
    static void pc_machine_set_##prop(Object *obj, bool value, Error **)                           \
    {                                                                                              \
        PC_MACHINE(obj)->field = value;                                                            \
    }
PC_BOOL_PROP(smbus, smbus_enabled)
PC_BOOL_PROP(sata, sata_enabled)
PC_BOOL_PROP(hpet, hpet_enabled)
PC_BOOL_PROP(i8042, i8042_enabled)
PC_BOOL_PROP(fd_bootchk, fd_bootchk)
#undef PC_BOOL_PROP

static void pc_machine_get_max_fw_size(Object *obj, Visitor *v, const char *name, void *,
                                       Error **errp)
{
    uint64_t value = PC_MACHINE(obj)->max_fw_size;
    visit_type_size(v, name, &value, errp);
}

static void pc_machine_set_max_fw_size(Object *obj, Visitor *v, const char *name, void *,
                                       Error **errp)
{
    // Left unset on purpose: it is used only after the visitor reports success.
    uint64_t value;
    if (!visit_type_size(v, name, &value, errp)) {
        return;
    }
    // A value equal to the limit is accepted. A larger one sets the error and leaves the previous
    // size in force.
    if (value > PC_MAX_FW_SIZE_LIMIT) {
        error_setg(errp,
                   "User specified max allowed firmware size %" PRIu64 " is greater than 16MiB. "
                   "If combined firmware size exceeds 16MiB the system may not boot, or "
                   "experience intermittentstability issues.",
                   value);
        return;
    }
    PC_MACHINE(obj)->max_fw_size = value;
}

static void pc_machine_get_smbios_ep(Object *obj, Visitor *v, const char *name, void *,
                                     Error **errp)
{
    SmbiosEntryPointType type = PC_MACHINE(obj)->smbios_entry_point_type;
    visit_type_SmbiosEntryPointType(v, name, &type, errp);
}

static void pc_machine_set_smbios_ep(Object *obj, Visitor *v, const char *name, void *,
                                     Error **errp)
{
    visit_type_SmbiosEntryPointType(v, name, &PC_MACHINE(obj)->smbios_entry_point_type, errp);
}

// The speaker and the flash devices do not exist in this build; their
// alias properties then refuse any value with a clear message.
static void pc_machine_refuse_absent(Object *, Visitor *, const char *name, void *, Error **errp)
{
    error_setg(errp, "Property '%s' needs a device that this build lacks", name);
}

// Registers an alias to a property of another device if that device type exists, and otherwise a
// property of the same name that has only a setter, which always fails. Either way the name is
// known, so users get a specific message rather than an unknown-property error. The offset locates
// the pointer to the target inside the machine state and is unused in the second case.
static void pc_machine_add_alias_or_refusal(ObjectClass *oc, const char *name, ptrdiff_t offset,
                                            const char *target_type, const char *target_name)
{
    if (object_class_by_name(target_type)) {
        object_class_property_add_alias(oc, name, offset, target_type, target_name);
    } else {
        object_class_property_add(oc, name, "str", nullptr, nullptr, pc_machine_refuse_absent,
                                  nullptr, nullptr);
    }
}

// The class init takes offsetof on this structure, which the language guarantees only for
// standard-layout types. Adding a virtual function or a similar member would break that, and this
// stops the build.
static_assert(std::is_standard_layout_v<PCMachineState>);

// Sets the defaults of one machine before user properties are applied. Values that differ between
// boards are copied from the class, so a board changes them in its class init and the user can
// still override those that have a property.
static void pc_machine_initfn(Object *obj)
{
    PCMachineState *pcms = PC_MACHINE(obj);
    PCMachineClass *pcmc = PC_MACHINE_GET_CLASS(pcms);

    pcms->vmport = ON_OFF_AUTO_AUTO;
    pcms->smbios_entry_point_type = pcmc->default_smbios_ep_type;
    pcms->south_bridge = pcmc->default_south_bridge;
    pcms->max_fw_size = PC_MAX_FW_SIZE_DEFAULT;
    pcms->acpi_build_enabled = pcmc->has_acpi_build;
    pcms->smbus_enabled = true;
    pcms->sata_enabled = true;
    pcms->hpet_enabled = true;
    pcms->i8042_enabled = true;
    pcms->fd_bootchk = true;
    if (pcmc->pci_enabled) {
        pc_system_flash_create(pcms);
    }
    if (object_class_by_name(TYPE_PC_SPEAKER)) {
        // The speaker is created this early, long before its PIT exists, so that the audio
        // property below has an object to point at while options are being parsed.
        pcms->pcspk = isa_new(TYPE_PC_SPEAKER);
        object_property_set_alias(obj, "pcspk-audiodev", OBJECT(pcms->pcspk));
    }
}

static void pc_machine_finalize(Object *obj)
{
    PCMachineState *pcms = PC_MACHINE(obj);
    // A machine can be destroyed without ever being built, or be built without a PIT. The speaker
    // was then never realized and its creation reference is still held, so it is dropped here.
    if (pcms->pcspk && !DEVICE(pcms->pcspk)->realized) {
        object_unref(OBJECT(pcms->pcspk));
    }
}

static void pc_machine_class_init(ObjectClass *oc, const void *)
{
    MachineClass *mc = MACHINE_CLASS(oc);
    X86MachineClass *x86mc = X86_MACHINE_CLASS(oc);
    PCMachineClass *pcmc = PC_MACHINE_CLASS(oc);
    HotplugHandlerClass *hc = HOTPLUG_HANDLER_CLASS(oc);

    // The hot-plug hook is installed below; this catches a parent class that already supplies one,
    // which would otherwise be overwritten unnoticed.
    g_assert(!mc->get_hotplug_handler);
    pcmc->pci_enabled = true;
    pcmc->has_acpi_build = true;
    pcmc->smbios_defaults = true;
    pcmc->isa_bios_alias = true;
    pcmc->kvmclock_create_always = true;
    pcmc->default_smbios_ep_type = SMBIOS_ENTRY_POINT_TYPE_AUTO;
    x86mc->apic_xrupt_override = true;
    mc->auto_enable_numa_with_memhp = true;
    mc->auto_enable_numa_with_memdev = true;
    // Hard disk, then CD-ROM, then floppy would be "cda"; this order is disk, floppy, CD-ROM.
    // Three letters are also the most that set_boot_dev accepts.
    mc->default_boot_order = "cad";
    mc->get_hotplug_handler = pc_get_hotplug_handler;
    mc->reset = pc_machine_reset;
    mc->wakeup = pc_machine_wakeup;
    mc->has_hotpluggable_cpus = true;
    mc->block_default_type = IF_IDE;
    mc->default_cpu_type = X86_CPU_TYPE_NAME("xp-p4");
    mc->default_ram_id = "pc.ram";
    // 2 GiB, used when no memory size is given.
    mc->default_ram_size = 0x80000000ULL;
    mc->smp_props.dies_supported = true;
    mc->smp_props.modules_supported = true;
    for (CacheLevelAndType c : {CACHE_LEVEL_AND_TYPE_L1D, CACHE_LEVEL_AND_TYPE_L1I,
                                CACHE_LEVEL_AND_TYPE_L2, CACHE_LEVEL_AND_TYPE_L3}) {
        mc->smp_props.cache_supported[c] = true;
    }
    mc->default_cpus = 1;
    // The board runs a single CPU, and a request for more is refused against this limit.
    mc->max_cpus = 1;
    hc->pre_plug = pc_machine_device_pre_plug_cb;
    hc->plug = pc_machine_device_plug_cb;
    hc->unplug_request = pc_machine_device_unplug_request_cb;
    hc->unplug = pc_machine_device_unplug_cb;

    object_class_property_add(oc, "vmport", "OnOffAuto", nullptr, pc_machine_get_vmport,
                              pc_machine_set_vmport, nullptr, nullptr);
    object_class_property_set_description(oc, "vmport", "Enable vmport (pc & q35)");
    // The table is static, but only its strings and function pointers are handed on. A new switch
    // needs a PC_BOOL_PROP line and a row here.
    static const struct {
        const char *name;
        bool (*get)(Object *, Error **);
        void (*set)(Object *, bool, Error **);
        const char *desc;
    } bools[] = {
        {"smbus", pc_machine_get_smbus, pc_machine_set_smbus,
         "Enable/disable system management bus"},
        {"sata", pc_machine_get_sata, pc_machine_set_sata, "Enable/disable Serial ATA bus"},
        {"hpet", pc_machine_get_hpet, pc_machine_set_hpet,
         "Enable/disable high precision event timer emulation"},
        {"i8042", pc_machine_get_i8042, pc_machine_set_i8042,
         "Enable/disable Intel 8042 PS/2 controller emulation"},
    };
    for (const auto &b : bools) {
        object_class_property_add_bool(oc, b.name, b.get, b.set);
        object_class_property_set_description(oc, b.name, b.desc);
    }
    object_class_property_add(oc, PC_MACHINE_MAX_FW_SIZE, "size", nullptr,
                              pc_machine_get_max_fw_size, pc_machine_set_max_fw_size, nullptr,
                              nullptr);
    object_class_property_set_description(oc, PC_MACHINE_MAX_FW_SIZE,
                                          "Maximum combined firmware size");
    object_class_property_add(oc, PC_MACHINE_SMBIOS_EP, "str", nullptr, pc_machine_get_smbios_ep,
                              pc_machine_set_smbios_ep, nullptr, nullptr);
    object_class_property_set_description(oc, PC_MACHINE_SMBIOS_EP,
                                          "SMBIOS Entry Point type [32, 64]");
    object_class_property_add_bool(oc, "fd-bootchk", pc_machine_get_fd_bootchk,
                                   pc_machine_set_fd_bootchk);
    object_class_property_set_description(
        oc, "fd-bootchk", "Enable/disable boot signature checking for floppy disks in BIOS");
    // The alias resolves through the pointer at this offset when the property is used, so the
    // instance must have filled it in by then.
    pc_machine_add_alias_or_refusal(oc, "pcspk-audiodev", offsetof(PCMachineState, alias_pcspk),
                                    TYPE_PC_SPEAKER, "audiodev");
    object_class_property_add_alias(oc, "rtc-time", offsetof(PCMachineState, alias_rtc_time),
                                    TYPE_MC146818_RTC, "date");
    // The link is stored in the parent's state, and being strong it keeps the ACPI device alive
    // for as long as it is set.
    object_class_property_add_link(oc, PC_MACHINE_ACPI_DEVICE_PROP, TYPE_HOTPLUG_HANDLER,
                                   offsetof(X86MachineState, acpi_dev),
                                   object_property_allow_set_link, OBJ_PROP_LINK_STRONG);
    pc_machine_add_alias_or_refusal(oc, "pflash0", offsetof(PCMachineState, alias_pflash0),
                                    "cfi.pflash01", "drive");
    pc_machine_add_alias_or_refusal(oc, "pflash1", offsetof(PCMachineState, alias_pflash1),
                                    "cfi.pflash01", "drive");
}

static void pc_machine_register_types(void)
{
    // The empty entry ends the list. The interface is what allows the machine to be cast to a
    // hot-plug handler in pc_get_hotplug_handler.
    static const InterfaceInfo interfaces[] = {{TYPE_HOTPLUG_HANDLER}, {}};
    static const TypeInfo pc_machine_info = {
        .name = TYPE_PC_MACHINE,
        .parent = TYPE_X86_MACHINE,
        .instance_size = sizeof(PCMachineState),
        .instance_init = pc_machine_initfn,
        .instance_finalize = pc_machine_finalize,
        .abstract = true,
        .class_size = sizeof(PCMachineClass),
        .class_init = pc_machine_class_init,
        .interfaces = interfaces,
    };
    type_register_static(&pc_machine_info);
}

type_init(pc_machine_register_types)
