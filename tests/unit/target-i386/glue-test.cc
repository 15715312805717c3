// The board side of the CPU: the 8259 line, the system-reset callback, the
// "max" type's identity, the crash report, the monitor registers and the
// placeholders of left-out features.
#include "x86-ram-fixture.h"
#include "hw/core/resettable.h"
#include "target/i386/cpu-glue.h"
#include "zapi/zapi-types-run-state.h"

#include <map>

namespace
{

// Checks how the CPU connects to the board and to management code: interrupt line, system reset,
// monitor values, model identity and crash report. Tests on this fixture use its ready CPU with
// RAM, while the X86Glue tests build their own CPUs from a model name and properties.
class X86GlueTest : public X86RamTest
{
};

TEST_F(X86GlueTest, PicLineDrivesTheHardInterruptOfTheFirstCpu)
{
    zuvo_irq line = x86_allocate_cpu_irq();
    // The second CPU exists before the line is raised, so delivery to the wrong CPU would show.
    X86CPUPtr second = x86_test_cpu("xp-p4");
    zuvo_set_irq(line, 1);
    EXPECT_EQ(cpu->parent_obj.interrupt_request, (uint32_t)CPU_INTERRUPT_HARD);
    EXPECT_EQ(second->parent_obj.interrupt_request, 0u);
    // Another pending request is added so that lowering the line can be seen to clear the hard
    // interrupt bit and nothing else.
    cpu->parent_obj.interrupt_request |= CPU_INTERRUPT_NMI;
    zuvo_set_irq(line, 0);
    EXPECT_EQ(cpu->parent_obj.interrupt_request, (uint32_t)CPU_INTERRUPT_NMI);
}

TEST_F(X86GlueTest, SystemResetResetsTheCpuUntilUnrealized)
{
    env->regs[R_EAX] = 0x1234;
    env->eip = 0x100;
    // The reset goes through the global device reset, not the CPU directly, so it only works while
    // the CPU is registered there.
    zuvo_devices_reset(RESET_TYPE_COLD);
    EXPECT_EQ(env->regs[R_EAX], 0u);
    EXPECT_EQ(env->eip, 0xfff0u);
    X86CPUPtr other = x86_test_cpu("xp-p4");
    x86_cpu_unrealizefn(other.get());
    // Planted after unrealizing: a CPU still registered would have EIP put back to 0xfff0 by the
    // reset below.
    other->env.eip = 0x55;
    zuvo_devices_reset(RESET_TYPE_COLD);
    EXPECT_EQ(other->env.eip, 0x55u);
}

TEST_F(X86GlueTest, MonitorRegisters)
{
    env->segs[R_FS].limit = 0xabc;
    env->segs[R_CS].base = 0x10000;
    env->eip = 0x20;
    std::map<std::string, target_ulong> values;
    // An entry with a null name ends the table. The map merges equal names, so the size check
    // counts distinct ones.
    for (const X86MonitorDef *d = x86_monitor_defs; d->name; d++) {
        values[d->name] = d->get(&cpu->parent_obj);
    }
    EXPECT_EQ(values.size(), 7u);
    EXPECT_EQ(values["fs.limit"], 0xabcu);
    EXPECT_EQ(values["ds.limit"], 0xffffu);
    // The monitor's pc is linear: CS base 0x10000 plus EIP 0x20.
    EXPECT_EQ(values["pc"], 0x10020u);
}

TEST(X86Glue, MaxTypeIdentity)
{
    X86CPUPtr cpu = x86_test_cpu("max");
    // The getters return heap strings owned by the caller, and g_autofree releases them even when
    // a check leaves the test early.
    g_autofree char *vendor = x86_cpuid_get_vendor(cpu.get());
    g_autofree char *model_id = x86_cpuid_get_model_id(cpu.get());
    EXPECT_STREQ(vendor, "AuthenticAMD");
    EXPECT_STREQ(model_id, "ZUVO TCG CPU version 2.5+");
    // No long mode for this guest: the family-6 identity.
    EXPECT_EQ(x86_cpuid_version_get_family(cpu.get()), 6u);
    EXPECT_EQ(x86_cpuid_version_get_model(cpu.get()), 6u);
    EXPECT_EQ(x86_cpuid_version_get_stepping(cpu.get()), 3u);
    // What the user set stays.
    X86CPUPtr mine = x86_test_cpu("max", {{"vendor", "GenuineIntel"}, {"family", "15"}});
    g_autofree char *v2 = x86_cpuid_get_vendor(mine.get());
    EXPECT_STREQ(v2, "GenuineIntel");
    EXPECT_EQ(x86_cpuid_version_get_family(mine.get()), 15u);
    // AMD copies the leaf-1 EDX duplicates into 0x80000001 EDX.
    EXPECT_EQ(cpu->env.features[FEAT_8000_0001_EDX] & 0x0183f3ffu,
              cpu->env.features[FEAT_1_EDX] & 0x0183f3ffu);
}

TEST(X86Glue, CrashInformation)
{
    X86CPUPtr cpu = x86_test_cpu("xp-p4");
    CPUState *cs = &cpu->parent_obj;
    Error *err = nullptr;
    // Two failures are told apart by message: no crash at all, and a crash for which this CPU has
    // no details. Both return null and fill err.
    EXPECT_EQ(x86_cpu_get_crash_information(cs, &err), nullptr);
    EXPECT_STREQ(error_get_pretty(err), "No crash occurred");
    error_free(err);
    cs->crash_occurred = true;
    // The pointer must be null again before reuse, because setting an error over an existing one
    // is not allowed.
    err = nullptr;
    EXPECT_EQ(x86_cpu_get_crash_information(cs, &err), nullptr);
    EXPECT_STREQ(error_get_pretty(err), "No crash information");
    error_free(err);

    X86CPUPtr hv = x86_test_cpu("xp-p4", {{"hv-crash", "on"}});
    hv->parent_obj.crash_occurred = true;
    for (int i = 0; i < 5; i++) {
        // A different value in each slot shows the order: slot 0 must arrive as arg1 and slot 4 as
        // arg5.
        hv->env.msr_hv_crash_params[i] = 0x100 + i;
    }
    GuestPanicInformation *info = x86_cpu_get_crash_information(&hv->parent_obj, &error_abort);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->type, GUEST_PANIC_INFORMATION_TYPE_HYPER_V);
    EXPECT_EQ(info->u.hyper_v.arg1, 0x100u);
    EXPECT_EQ(info->u.hyper_v.arg5, 0x104u);
    zapi_free_GuestPanicInformation(info);
}

TEST(X86Glue, HypervVendorId)
{
    X86CPUPtr plain = x86_test_cpu("xp-p4");
    EXPECT_STREQ(plain->hyperv_vendor_id, "Microsoft Hv");
    EXPECT_STREQ(plain->hyperv_interface_id, "Hv#1");
    // This CPU is realized separately, inside the capture, because the warning appears at that
    // point.
    X86CPUPtr longer = x86_test_cpu_new("xp-p4", {{"hv-vendor-id", "0123456789abcdef"}});
    testing::internal::CaptureStderr();
    ASSERT_TRUE(x86_cpu_realizefn(longer.get(), &error_abort));
    std::string warnings = testing::internal::GetCapturedStderr();
    EXPECT_NE(warnings.find("hv-vendor-id truncated to 12 characters"), std::string::npos);
    // The sixteen characters are cut to twelve, the room three 32-bit CPUID registers offer.
    EXPECT_STREQ(longer->hyperv_vendor_id, "0123456789ab");
}

TEST(X86Glue, Placeholders)
{
    EXPECT_EQ(hyperv_x86_synic_add(nullptr), -ENOSYS);
    EXPECT_EQ(hyperv_syndbg_query_options(), 0u);
    EXPECT_EQ(hyperv_enable_synic(nullptr), 0);
    // The death checks run the call in a child process, so its abort does not end the test
    // program.
    EXPECT_DEATH(sev_encrypt_flash(0, nullptr, 0, nullptr), "internal error");
    EXPECT_DEATH(sev_es_save_reset_vector(nullptr, 0), "internal error");
}

} // namespace
