// The x86 machine base and the PC machine classes: APIC-ID arithmetic and
// the CPU slots, the CPU pre-plug checks, the property rules, the class
// defaults, hot-plug dispatch, the GSI fan-out and the PIRQ map.
#include "util/osdep.h"
#include "hw/i386/pc.h"
#include "hw/i386/topology.h"
#include "hw/i386/x86.h"
#include "hw/core/irq.h"
#include "hw/core/zdev.h"
#include "system/accel-ops.h"
#include "system/bzl.h"
#include "system/cpus.h"
#include "target/i386/cpu.h"
#include "target/i386/cpu-arch.h"
#include "util/error.h"
#include "util/module.h"

#include "board-fixture.h"

#include <gtest/gtest.h>
#include <string>

namespace
{

// The caller owns the returned reference and must already hold the BZL, which this function does
// not take.
PCMachineState *new_pc()
{
    board_test_init_types();
    return PC_MACHINE(object_new(TYPE_PC_I440FX_11_2_MACHINE));
}

// Gives a machine object a topology directly (the class allows one CPU;
// the arithmetic is the same for any count).
void set_topology(MachineState *ms, unsigned sockets, unsigned dies, unsigned modules,
                  unsigned cores, unsigned threads)
{
    ms->smp.sockets = sockets;
    ms->smp.dies = dies;
    ms->smp.modules = modules;
    ms->smp.cores = cores;
    ms->smp.threads = threads;
    // Derived from the five levels, so the counts cannot disagree with the topology: 2 * 1 * 1 * 3
    // * 2 = 12.
    ms->smp.max_cpus = sockets * dies * modules * cores * threads;
    ms->smp.cpus = ms->smp.max_cpus;
    // x86_cpu_pre_plug compares a new CPU with this type, so it has to be set even though no board
    // is built.
    ms->cpu_type = X86_CPU_TYPE_NAME("xp-p4");
    // The slot list is built once and kept, so a list made for an earlier topology would otherwise
    // be handed back. Pointers obtained from it before this call are dangling afterwards.
    g_free(ms->possible_cpus);
    ms->possible_cpus = nullptr;
}

} // namespace

// Each level takes enough bits for its count, so IDs can have gaps where a count is not a power of
// two.
TEST(X86Topology, ApicIdFromIndex)
{
    // With three cores of two threads, index 5 is core 2, thread 1: 2 << 1 | 1 = 5. Index 6 opens
    // the second package, 1 << 3 = 8, so IDs 6 and 7 are skipped.
    static const struct {
        unsigned dies, modules, cores, threads, index;
        uint32_t apic_id;
    } cases[] = {
        {1, 1, 1, 1, 0, 0},
        // Core offset 1, module offset 3 (width(3) = 2).
        {1, 1, 3, 2, 5, 5},
        {1, 1, 3, 2, 6, 8},
        {1, 1, 3, 2, 4, 4},
        // Two dies of two modules of one core: die offset 1, package 2.
        {2, 2, 1, 1, 3, 3},
        {2, 2, 1, 1, 4, 4},
        // Three threads take two bits: index 3 is core 1.
        {1, 1, 2, 3, 3, 4},
    };
    for (const auto &c : cases) {
        X86CPUTopoInfo t = {.dies_per_pkg = c.dies,
                            .modules_per_die = c.modules,
                            .cores_per_module = c.cores,
                            .threads_per_core = c.threads};
        EXPECT_EQ(x86_apicid_from_cpu_idx(&t, c.index), c.apic_id)
            << c.dies << " dies, " << c.modules << " modules, " << c.cores << " cores, "
            << c.threads << " threads, index " << c.index;
        // The IDs are derived once from the index and once from the APIC ID. The two must agree
        // level by level, which checks the decoding without a second table of expected values.
        X86CPUTopoIDs from_idx, from_id;
        x86_topo_ids_from_idx(&t, c.index, &from_idx);
        x86_topo_ids_from_apicid(c.apic_id, &t, &from_id);
        EXPECT_EQ(from_id.pkg_id, from_idx.pkg_id);
        EXPECT_EQ(from_id.die_id, from_idx.die_id);
        EXPECT_EQ(from_id.module_id, from_idx.module_id);
        EXPECT_EQ(from_id.core_id, from_idx.core_id);
        EXPECT_EQ(from_id.smt_id, from_idx.smt_id);
    }
}

// Twelve slots, six per socket. The first socket ends at APIC ID 5 and the second starts at 8, so
// slot numbers and APIC IDs part from slot 6 on.
TEST(X86Machine, PossibleCpuSlots)
{
    BzlHeld bzl;
    PCMachineState *pcms = new_pc();
    MachineState *ms = MACHINE(pcms);
    set_topology(ms, 2, 1, 1, 3, 2);
    const CPUArchIdList *slots = x86_possible_cpu_arch_ids(ms);
    // An ASSERT, because the lines below index up to slot 7.
    ASSERT_EQ(slots->len, 12);
    EXPECT_EQ(slots->cpus[5].arch_id, 5u);
    EXPECT_EQ(slots->cpus[6].arch_id, 8u);
    // Strictly ascending, which also rules out two slots with one ID.
    for (int i = 1; i < slots->len; i++) {
        EXPECT_LT(slots->cpus[i - 1].arch_id, slots->cpus[i].arch_id) << "slot " << i;
    }
    // Slot 7 is 1 * 6 + 0 * 2 + 1: socket 1, core 0, thread 1. Die and module stay unset because
    // the topology has one of each.
    const CpuInstanceProperties &p = slots->cpus[7].props;
    EXPECT_TRUE(p.has_socket_id && p.has_core_id && p.has_thread_id);
    EXPECT_FALSE(p.has_die_id || p.has_module_id || p.has_node_id);
    EXPECT_EQ(p.socket_id, 1);
    EXPECT_EQ(p.core_id, 0);
    EXPECT_EQ(p.thread_id, 1);
    EXPECT_STREQ(slots->cpus[0].type, X86_CPU_TYPE_NAME("xp-p4"));
    // Built once: a second request hands back the same list.
    EXPECT_EQ(x86_possible_cpu_arch_ids(ms), slots);
    // Index 11 is the last slot: 11 - 6 = 5 within socket 1, and 5 / 2 gives core 2.
    CpuInstanceProperties q = x86_cpu_index_to_props(ms, 11);
    EXPECT_EQ(q.socket_id, 1);
    EXPECT_EQ(q.core_id, 2);
    object_unref(OBJECT(pcms));
}

TEST(X86Machine, CpuPrePlugChecks)
{
    // The values are signed because -1 is itself a test value: it sets a property explicitly to
    // "not set", while -2 skips the setter.
    struct Case {
        const char *what;
        unsigned dies, cores, threads;
        // Properties of the CPU: -2 leaves a property at its default.
        int64_t apic_id, socket, die, core, thread;
        const char *error;
    };
    // APIC ID 7 with two cores of two threads is binary 111, so it decodes to socket 1, core 1,
    // thread 1, beyond the four slots of one socket. In the mismatch case ID 5 means core 2, which
    // contradicts the given core 1. An unset die is accepted on one die and refused on two.
    static const Case cases[] = {
        {"socket out of range", 1, 2, 2, -2, 1, -2, 0, 0,
         "Invalid CPU socket-id: 1 must be in range 0:0"},
        {"die unset on one die", 1, 2, 2, -2, 0, -1, 1, 1, ""},
        {"die unset on two dies", 2, 2, 2, -2, 0, -1, 1, 1, "CPU die-id is not set"},
        {"socket unset", 1, 2, 2, -2, -1, -2, 0, 0, "CPU socket-id is not set"},
        {"core unset", 1, 2, 2, -2, 0, -2, -1, 0, "CPU core-id is not set"},
        {"thread out of range", 1, 2, 2, -2, 0, -2, 0, 2,
         "Invalid CPU thread-id: 2 must be in range 0:1"},
        {"no slot", 1, 2, 2, 7, -2, -2, -2, -2,
         "Invalid CPU [socket: 1, die: 0, module: 0, core: 1, thread: 1] with APIC ID 7, valid "
         "index range 0:3"},
        {"mismatch", 1, 3, 2, 5, -2, -2, 1, -2,
         "property core-id: 1 doesn't match set apic-id: 0x5 (core-id: 2)"},
        {"by apic id", 1, 3, 2, 5, -2, -2, -2, -2, ""},
    };
    for (const Case &c : cases) {
        // Inside the loop, so each pass locks, builds its own machine and CPU, and drops both
        // before unlocking. Nothing a check wrote into a CPU reaches the next case.
        BzlHeld bzl;
        PCMachineState *pcms = new_pc();
        set_topology(MACHINE(pcms), 1, c.dies, 1, c.cores, c.threads);
        Object *cpu = object_new(X86_CPU_TYPE_NAME("xp-p4"));
        if (c.apic_id != -2) {
            // Setting up a property must succeed, hence error_abort; the error under test can only
            // come from the pre-plug call.
            object_property_set_uint(cpu, "apic-id", (uint64_t)c.apic_id, &error_abort);
        }
        const struct {
            const char *name;
            int64_t value;
        } props[] = {{"socket-id", c.socket},
                     {"die-id", c.die},
                     {"core-id", c.core},
                     {"thread-id", c.thread}};
        for (const auto &p : props) {
            if (p.value != -2) {
                object_property_set_int(cpu, p.name, p.value, &error_abort);
            }
        }
        Error *err = nullptr;
        x86_cpu_pre_plug(HOTPLUG_HANDLER(pcms), DEVICE(cpu), &err);
        EXPECT_EQ(error_text(err), c.error) << c.what;
        object_unref(cpu);
        object_unref(OBJECT(pcms));
    }
}

// Given just an APIC ID, the pre-plug step fills in the other IDs and the CPU index. With a
// three-bit package offset, 9 is binary 1001: socket 1, core 0, thread 1, which is slot 1 * 6 + 1
// = 7.
TEST(X86Machine, PrePlugDerivesTheIdsAndTheIndex)
{
    BzlHeld bzl;
    PCMachineState *pcms = new_pc();
    MachineState *ms = MACHINE(pcms);
    set_topology(ms, 2, 1, 1, 3, 2);
    Object *cpu = object_new(X86_CPU_TYPE_NAME("xp-p4"));
    object_property_set_uint(cpu, "apic-id", 9, &error_abort);
    x86_cpu_pre_plug(HOTPLUG_HANDLER(pcms), DEVICE(cpu), &error_abort);
    EXPECT_EQ(object_property_get_int(cpu, "socket-id", &error_abort), 1);
    EXPECT_EQ(object_property_get_int(cpu, "core-id", &error_abort), 0);
    EXPECT_EQ(object_property_get_int(cpu, "thread-id", &error_abort), 1);
    EXPECT_EQ(CPU(cpu)->cpu_index, 7);
    // A CPU of another type is refused first.
    Object *other = object_new(X86_CPU_TYPE_NAME("base"));
    // This CPU has no IDs set at all, so getting the type error shows that the type is checked
    // before them.
    Error *err = nullptr;
    x86_cpu_pre_plug(HOTPLUG_HANDLER(pcms), DEVICE(other), &err);
    EXPECT_EQ(error_text(err), "Invalid CPU type, expected cpu type: 'xp-p4-i386-cpu'");
    object_unref(other);
    object_unref(cpu);
    object_unref(OBJECT(pcms));
}

// All cases act on one machine, in order. A refused value follows an accepted one for several
// properties, so the checks after the loop show that a refusal leaves the earlier value in place.
TEST(X86Machine, Properties)
{
    BzlHeld bzl;
    PCMachineState *pcms = new_pc();
    Object *o = OBJECT(pcms);
    X86MachineState *x86ms = X86_MACHINE(pcms);
    struct Case {
        const char *prop, *value, *error;
    };
    // The limits are inclusive: 16M passes and 17M, 17 * 1048576 = 17825792 bytes, is refused. The
    // OEM ID takes up to 6 letters, the table ID up to 8.
    static const Case cases[] = {
        {"x-oem-id", "ABC", ""},
        {"x-oem-id", "ABCDEFG", "User specified x-oem-id value is bigger than 6 bytes in size"},
        {"x-oem-table-id", "ABCDEFGHI",
         "User specified x-oem-table-id value is bigger than 8 bytes in size"},
        {"max-fw-size", "16M", ""},
        {"max-fw-size", "17M",
         "User specified max allowed firmware size 17825792 is greater than 16MiB. If combined "
         "firmware size exceeds 16MiB the system may not boot, or experience "
         "intermittentstability issues."},
        {"smbios-entry-point-type", "64", ""},
        {"smbios-entry-point-type", "16",
         "Parameter 'smbios-entry-point-type' does not accept "
         "value '16'"},
        {"vmport", "on", ""},
        {"vmport", "maybe", "Parameter 'vmport' does not accept value 'maybe'"},
        {"x-south-bridge", "piix4", ""},
        {"pic", "off", ""},
        {"bus-lock-ratelimit", "1000", ""},
    };
    for (const Case &c : cases) {
        Error *err = nullptr;
        object_property_parse(o, c.prop, c.value, &err);
        EXPECT_EQ(error_text(err), c.error) << c.prop << "=" << c.value;
    }
    // The three letters and three NULs; the refused seven letters left them.
    EXPECT_EQ(memcmp(x86ms->oem_id, "ABC\0\0\0", 7), 0);
    // The one value tried for the table ID was a letter too long, so the default is still there; 9
    // bytes cover its 8 letters and the NUL.
    EXPECT_EQ(memcmp(x86ms->oem_table_id, ACPI_BUILD_APPNAME8, 9), 0);
    // From the accepted 16M, not the refused 17M after it.
    EXPECT_EQ(pcms->max_fw_size, 16 * MiB);
    EXPECT_EQ(pcms->smbios_entry_point_type, SMBIOS_ENTRY_POINT_TYPE_64);
    EXPECT_EQ(pcms->vmport, ON_OFF_AUTO_ON);
    EXPECT_EQ(pcms->south_bridge, PC_SOUTH_BRIDGE_OPTION_PIIX4);
    EXPECT_EQ(x86ms->pic, ON_OFF_AUTO_OFF);
    EXPECT_EQ(x86ms->bus_lock_ratelimit, 1000u);
    object_unref(o);
}

// Pins the values a new machine has before any option is applied. Changing a class or instance
// default has to be matched here.
TEST(PcMachine, Defaults)
{
    BzlHeld bzl;
    PCMachineState *pcms = new_pc();
    X86MachineState *x86ms = X86_MACHINE(pcms);
    MachineClass *mc = MACHINE_GET_CLASS(pcms);
    PCMachineClass *pcmc = PC_MACHINE_GET_CLASS(pcms);
    EXPECT_STREQ(mc->name, "pc-i440fx-11.2");
    EXPECT_STREQ(mc->alias, "pc");
    EXPECT_TRUE(mc->is_default);
    EXPECT_STREQ(mc->desc, "Standard PC (i440FX + PIIX, 1996)");
    EXPECT_STREQ(mc->default_cpu_type, "xp-p4-i386-cpu");
    EXPECT_EQ(mc->default_ram_size, 2 * GiB);
    EXPECT_STREQ(mc->default_ram_id, "pc.ram");
    EXPECT_STREQ(mc->default_boot_order, "cad");
    EXPECT_STREQ(mc->default_display, "vmware");
    EXPECT_STREQ(mc->default_nic, "e1000");
    EXPECT_STREQ(mc->default_machine_opts, "firmware=bios-256k.bin");
    EXPECT_EQ(mc->max_cpus, 1);
    EXPECT_EQ(mc->default_cpus, 1);
    EXPECT_TRUE(pcmc->pci_enabled && pcmc->has_acpi_build && pcmc->isa_bios_alias);
    EXPECT_EQ(pcmc->default_cpu_version, 1);
    EXPECT_TRUE(X86_MACHINE_GET_CLASS(pcms)->apic_xrupt_override);
    // Bits 5, 9, 10 and 11 are set, so those are the IRQs in the mask.
    EXPECT_EQ(x86ms->pci_irq_mask, 0x0e20u);
    // The ID is padded with a space to 6 letters, and comparing 7 bytes includes the closing NUL.
    // The table ID below is padded to 8 in the same way.
    EXPECT_EQ(memcmp(x86ms->oem_id, "BOCHS ", 7), 0);
    EXPECT_EQ(memcmp(x86ms->oem_table_id, "BXPC    ", 9), 0);
    EXPECT_EQ(x86ms->smm, ON_OFF_AUTO_AUTO);
    EXPECT_EQ(pcms->vmport, ON_OFF_AUTO_AUTO);
    EXPECT_TRUE(pcms->hpet_enabled && pcms->i8042_enabled && pcms->fd_bootchk);
    EXPECT_TRUE(pcms->acpi_build_enabled);
    EXPECT_EQ(pcms->max_fw_size, 8 * MiB);
    EXPECT_EQ(pcms->south_bridge, PC_SOUTH_BRIDGE_OPTION_PIIX3);
    EXPECT_EQ(pcms->smbios_entry_point_type, SMBIOS_ENTRY_POINT_TYPE_AUTO);
    object_unref(OBJECT(pcms));
}

// The stand-alone CPU has no local APIC, so raise_nmi must go through the accelerator's
// handle_interrupt, which here ORs the mask into interrupt_request. The field is zeroed first and
// compared for equality, so any further bit fails too. The accelerator registration is also
// process-wide and ends with the child.
TEST(X86MachineDeathTest, NmiWithoutAnEnabledLocalApicRaisesTheInterruptDirectly)
{
    // In a child: the CPU joins the process-wide CPU list.
    EXPECT_EXIT(
        {
            board_test_init_types();
            bzl_lock();
            X86CPU *cpu = X86_CPU(CPU(object_new(X86_CPU_TYPE_NAME("xp-p4"))));
            object_property_set_uint(OBJECT(cpu), "apic-id", 0, &error_abort);
            // A CPU record without a local APIC.
            if (!x86_cpu_realizefn(cpu, &error_abort) || cpu->apic_state) {
                // Status 3 means the CPU could not be set up as needed, 4 that the interrupt was
                // wrong, which tells the two failures apart in the test's output.
                exit(3);
            }
            // The interrupt goes to the accelerator, which records it.
            static AccelOpsClass ops = {};
            ops.handle_interrupt = [](CPUState *cs, int mask) { cs->interrupt_request |= mask; };
            ops.create_vcpu_thread = [](CPUState *) { abort(); };
            cpus_register_accel(&ops);
            CPU(cpu)->interrupt_request = 0;
            NMI_CLASS(object_class_by_name(TYPE_PC_I440FX_11_2_MACHINE))->raise_nmi(nullptr);
            exit(CPU(cpu)->interrupt_request == CPU_INTERRUPT_NMI ? 0 : 4);
        },
        testing::ExitedWithCode(0), "");
}
