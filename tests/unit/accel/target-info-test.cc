// The target description: every query against the record, the choice of
// the record at start-up, the page size, the single-step switch and the
// fatal CPU abort.
#include "accel/cpu-target.h"
#include "accel/target-info.h"
#include "exec/cpu-common.h"
#include "hw/core/cpu.h"
#include "system/cpus.h"
#include "util/error.h"
#include "util/log.h"
#include "util/module.h"
#include "zom/object.h"
#include "test-util.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace
{

class TargetInfoTest : public testing::Test
{
  protected:
    static void SetUpTestSuite() { module_call_init(MODULE_INIT_ZOM); }
};

TEST_F(TargetInfoTest, QueriesDescribeA32BitLittleEndianI386)
{
    target_info_zom_set_target();
    ASSERT_EQ(target_info(), &target_info_stub);
    EXPECT_STREQ(target_name(), "i386");
    EXPECT_EQ(target_long_bits(), 32u);
    EXPECT_EQ(target_arch(), SYS_EMU_TARGET_I386);
    EXPECT_EQ(int(target_arch()), 6);
    EXPECT_STREQ(target_cpu_type(), "i386-cpu");
    EXPECT_EQ(target_endian_mode(), ENDIAN_MODE_LITTLE);

    const struct {
        const char *name;
        bool (*query)(void);
    } no_queries[] = {
        {"big_endian", target_big_endian}, {"heterogeneous", target_heterogeneous},
        {"base_arm", target_base_arm},     {"arm", target_arm},
        {"aarch64", target_aarch64},       {"m68k", target_m68k},
        {"hexagon", target_hexagon},       {"or1k", target_or1k},
        {"base_ppc", target_base_ppc},     {"ppc", target_ppc},
        {"ppc64", target_ppc64},           {"s390x", target_s390x},
        {"base_riscv", target_base_riscv}, {"riscv64", target_riscv64},
    };
    for (const auto &q : no_queries) {
        EXPECT_FALSE(q.query()) << q.name;
    }
}

// The architecture queries read the selected record, not constants: a
// record of another target answers for that target.
TEST_F(TargetInfoTest, ArchitectureQueriesFollowTheSelectedRecord)
{
    const struct {
        SysEmuTarget arch;
        EndianMode endian;
        std::vector<bool (*)(void)> yes;
    } rows[] = {
        {SYS_EMU_TARGET_AARCH64, ENDIAN_MODE_LITTLE, {target_aarch64, target_base_arm}},
        {SYS_EMU_TARGET_ARM, ENDIAN_MODE_LITTLE, {target_arm, target_base_arm}},
        {SYS_EMU_TARGET_M68K, ENDIAN_MODE_BIG, {target_m68k, target_big_endian}},
        {SYS_EMU_TARGET_HEXAGON, ENDIAN_MODE_LITTLE, {target_hexagon}},
        {SYS_EMU_TARGET_OR1K, ENDIAN_MODE_BIG, {target_or1k, target_big_endian}},
        {SYS_EMU_TARGET_PPC, ENDIAN_MODE_BIG, {target_ppc, target_base_ppc, target_big_endian}},
        {SYS_EMU_TARGET_PPC64, ENDIAN_MODE_BIG, {target_ppc64, target_base_ppc, target_big_endian}},
        {SYS_EMU_TARGET_RISCV32, ENDIAN_MODE_LITTLE, {target_base_riscv}},
        {SYS_EMU_TARGET_RISCV64, ENDIAN_MODE_LITTLE, {target_riscv64, target_base_riscv}},
        {SYS_EMU_TARGET_S390X, ENDIAN_MODE_BIG, {target_s390x, target_big_endian}},
    };
    bool (*all[])(void) = {target_big_endian, target_base_arm, target_arm,   target_aarch64,
                           target_m68k,       target_hexagon,  target_or1k,  target_base_ppc,
                           target_ppc,        target_ppc64,    target_s390x, target_base_riscv,
                           target_riscv64};
    for (const auto &r : rows) {
        TargetInfo other = target_info_stub;
        other.target_arch = r.arch;
        other.endianness = r.endian;
        target_info_zom_set_target_info(&other);
        for (auto *q : all) {
            bool expected = std::find(r.yes.begin(), r.yes.end(), q) != r.yes.end();
            EXPECT_EQ(q(), expected) << "arch " << int(r.arch);
        }
        EXPECT_FALSE(target_heterogeneous());
    }
    target_info_zom_set_target_info(&target_info_stub);
}

void register_second_target_info_and_select()
{
    static const TypeInfo extra = {
        .name = "target-info-extra",
        .parent = TYPE_TARGET_INFO,
        .class_data = &target_info_stub,
    };
    type_register_static(&extra);
    target_info_zom_set_target();
}

TEST_F(TargetInfoTest, SecondTargetDescriptionEndsStartUp)
{
    EXPECT_EXIT(register_second_target_info_and_select(), testing::ExitedWithCode(1),
                "more than one target-info is available");
}

TEST_F(TargetInfoTest, PageSizeIsFixedAt4KiB)
{
    EXPECT_DEATH(set_preferred_target_page_bits(8), "bits >= 9");
    for (int bits : {9, 12, 13, 16, 30}) {
        EXPECT_TRUE(set_preferred_target_page_bits(bits)) << bits;
    }
    finalize_target_page_bits();
    EXPECT_TRUE(target_page.decided);
    EXPECT_EQ(target_page.bits, 12);
    EXPECT_EQ(uint64_t(target_page.mask), 0xFFFFFFFFFFFFF000ull);
    // A request after the decision still changes nothing on this target.
    EXPECT_TRUE(set_preferred_target_page_bits(9));
    EXPECT_EQ(target_page.bits, 12);
    EXPECT_EQ(migration_legacy_page_bits(), 12);
}

// ---- Single step and abort -----------------------------------------------------------

int update_calls;

class SingleStepTest : public TargetInfoTest
{
  protected:
    void SetUp() override
    {
        ops.create_vcpu_thread = [](CPUState *) {};
        ops.handle_interrupt = [](CPUState *, int) {};
        ops.update_guest_debug = [](CPUState *) {
            update_calls++;
            return 0;
        };
        cpus_register_accel(&ops);
        update_calls = 0;
    }
    void TearDown() override { cpus_unregister_accel_for_test(); }
    AccelOpsClass ops;
    CPUState cpu;
};

TEST_F(SingleStepTest, OnlyAChangeOfFlagsReachesTheAccelerator)
{
    cpu.singlestep_flags = 0;
    cpu_single_step(&cpu, 0);
    EXPECT_EQ(update_calls, 0);
    cpu_single_step(&cpu, 5);
    EXPECT_EQ(cpu.singlestep_flags, 5);
    EXPECT_EQ(update_calls, 1);
    cpu_single_step(&cpu, 5);
    EXPECT_EQ(update_calls, 1);
    cpu_single_step(&cpu, 1);
    EXPECT_EQ(update_calls, 2);
}

TEST_F(SingleStepTest, AbsentHookIsNotCalled)
{
    ops.update_guest_debug = nullptr;
    cpu_single_step(&cpu, 3);
    EXPECT_EQ(cpu.singlestep_flags, 3);
}

void dump_flags(CPUState *, FILE *f, int flags)
{
    fprintf(f, "REGS flags=0x%x\n", flags);
}

TEST_F(TargetInfoTest, AbortReportsMessageAndRegistersThenAborts)
{
    static CPUClass cc;
    cc.dump_state = dump_flags;
    CPUState cpu;
    cpu.cc = &cc;
    EXPECT_DEATH(cpu_abort(&cpu, "bad opcode %d", 42),
                 "zuvo: fatal: bad opcode 42\nREGS flags=0x60000");
}

TEST_F(TargetInfoTest, AbortAlsoWritesASeparateLog)
{
    static CPUClass cc;
    cc.dump_state = dump_flags;
    // The death test's child runs this body again in a directory of its
    // own; the inherited variable keeps it writing where the parent reads.
    setenv("ACCEL_TEST_ABORT_LOG", (zuvo_test_tmpdir() + "/abort.log").c_str(), 0);
    std::string log = getenv("ACCEL_TEST_ABORT_LOG");
    EXPECT_DEATH(
        {
            zuvo_set_log_filename(log.c_str(), &error_abort);
            zuvo_set_log(CPU_LOG_RESET, &error_abort);
            CPUState cpu;
            cpu.cc = &cc;
            cpu_abort(&cpu, "stop %s", "here");
        },
        "zuvo: fatal: stop here");
    unsetenv("ACCEL_TEST_ABORT_LOG");
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "zuvo: fatal: stop here\nREGS flags=0x60000\n");
}

} // namespace
