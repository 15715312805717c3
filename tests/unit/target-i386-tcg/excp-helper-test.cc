// Raising exceptions: the nested-exception matrix, the record left for the
// delivery, software interrupts, ICEBP and the SVM instructions.
#include "util/osdep.h"
#include "system/runstate.h"
#include "util/error.h"
#include "util/log.h"
#include "target/i386/tcg/excp-helper.h"
#include "target/i386/tcg/helper-proto.h"
#include "target/i386/tcg/seg-helper.h"
#include "target/i386/tcg/system/svm-helper.h"
#include "target-i386/x86-cpu-fixture.h"

#include "target-i386-tcg/helper-loop.h"

namespace
{

struct NestedCase {
    int old_exception, raised, error_code;
    int want_index, want_error, want_old;
};

// Vectors: 0 #DE, 6 #UD (benign), 8 #DF, 10 #TS, 13 #GP, 14 #PF, 1 #DB.
const NestedCase nested_cases[] = {
    {-1, 13, 0x18, 13, 0x18, 13}, // idle: delivered plainly
    {-1, 6, 0, 6, 0, -1},         // a benign vector leaves the machine idle
    {-1, 14, 0x5, 14, 0x5, 14},
    {13, 13, 0x10, 8, 0, 8},    // #GP while delivering #GP
    {13, 0, 0, 8, 0, 8},        // #DE while delivering #GP
    {10, 12, 0x20, 8, 0, 8},    // #SS while delivering #TS
    {14, 14, 0x2, 8, 0, 8},     // #PF while delivering #PF
    {14, 13, 0x8, 8, 0, 8},     // #GP while delivering #PF
    {13, 14, 0x2, 14, 0x2, 14}, // #PF while delivering #GP stays #PF
    {13, 6, 0, 6, 0, 13},       // #UD while delivering #GP
    {14, 1, 0, 1, 0, 14},       // #DB while delivering #PF
    {0, 14, 0x4, 14, 0x4, 14},
    {6, 13, 0x3, 13, 0x3, 13}, // a benign vector in delivery does not count
    {-1, 8, 0, 8, 0, 8},       // a raised #DF arms the triple-fault state
};

TEST(RaiseException, NestedMatrix)
{
    X86CPUPtr cpu = x86_test_cpu("xp-p4");
    CPUX86State *env = &cpu->env;
    for (const NestedCase &t : nested_cases) {
        SCOPED_TRACE(testing::Message() << "old " << t.old_exception << " new " << t.raised);
        env->old_exception = t.old_exception;
        env->eip = 0x1234;
        env->error_code = -1;
        EXPECT_TRUE(
            run_helper(cpu.get(), [&] { raise_exception_err_ra(env, t.raised, t.error_code, 0); }));
        EXPECT_EQ(cpu->parent_obj.exception_index, t.want_index);
        EXPECT_EQ(env->error_code, t.want_error);
        EXPECT_EQ(env->old_exception, t.want_old);
        EXPECT_EQ(env->exception_is_int, 0);
        EXPECT_EQ(env->exception_next_eip, 0x1234u);
    }
    EXPECT_EQ(zuvo_reset_requested_get(), SHUTDOWN_CAUSE_NONE);
}

// raise_gpf: #GP with error code 0.
TEST(RaiseException, RaiseGpfIsGeneralProtectionWithErrorCodeZero)
{
    X86CPUPtr cpu = x86_test_cpu("xp-p4");
    CPUX86State *env = &cpu->env;
    env->old_exception = -1;
    env->error_code = -1;
    EXPECT_TRUE(run_helper(cpu.get(), [&] { target_i386_helper_raise_gpf(env); }));
    EXPECT_EQ(cpu->parent_obj.exception_index, EXCP0D_GPF);
    EXPECT_EQ(env->error_code, 0);
    EXPECT_EQ(env->exception_is_int, 0);
}

// The reset request is process state: the triple fault runs in a child.
TEST(RaiseExceptionDeathTest, FaultWhileDeliveringDoubleFaultIsATripleFault)
{
    X86CPUPtr cpu = x86_test_cpu("xp-p4");
    CPUX86State *env = &cpu->env;
    auto triple_fault = [&] {
        env->old_exception = -1;
        // #GP, #GP again (double fault), then a third one.
        run_helper(cpu.get(), [&] { raise_exception_err(env, EXCP0D_GPF, 0x10); });
        run_helper(cpu.get(), [&] { raise_exception_err(env, EXCP0D_GPF, 0x10); });
        bool ok = cpu->parent_obj.exception_index == EXCP08_DBLE &&
                  zuvo_reset_requested_get() == SHUTDOWN_CAUSE_NONE;
        run_helper(cpu.get(), [&] { raise_exception_err(env, EXCP0E_PAGE, 0x2); });
        // The stop code; the recorded error code and the nesting state stay.
        ok = ok && cpu->parent_obj.exception_index == EXCP_HLT &&
             zuvo_reset_requested_get() == SHUTDOWN_CAUSE_GUEST_RESET && env->error_code == 0x2 &&
             env->old_exception == EXCP08_DBLE;
        fprintf(stderr, "triple fault %s\n", ok ? "requested a reset" : "went wrong");
        exit(ok ? 0 : 1);
    };
    EXPECT_EXIT(triple_fault(), testing::ExitedWithCode(0), "triple fault requested a reset");
}

TEST(RaiseException, SoftwareInterruptsBypassTheNestedRule)
{
    X86CPUPtr cpu = x86_test_cpu("xp-p4");
    CPUX86State *env = &cpu->env;
    for (int old : {-1, 13, 14, 8}) {
        env->old_exception = old;
        env->eip = 0x7000;
        EXPECT_TRUE(
            run_helper(cpu.get(), [&] { target_i386_helper_raise_interrupt(env, 0x21, 2); }));
        EXPECT_EQ(cpu->parent_obj.exception_index, 0x21);
        EXPECT_EQ(env->exception_is_int, 1);
        EXPECT_EQ(env->error_code, 0);
        EXPECT_EQ(env->exception_next_eip, 0x7002u);
        EXPECT_EQ(env->old_exception, old);
    }
    EXPECT_EQ(zuvo_reset_requested_get(), SHUTDOWN_CAUSE_NONE);
}

TEST(RaiseException, IcebpIsATrapLikeDebugException)
{
    X86CPUPtr cpu = x86_test_cpu("xp-p4");
    CPUX86State *env = &cpu->env;
    env->old_exception = EXCP08_DBLE; // would be a triple fault through the nested rule
    env->eip = 0x4001;                // already past the instruction
    env->eflags = 0x2 | RF_MASK | IF_MASK;
    env->hflags |= HF_INHIBIT_IRQ_MASK;
    EXPECT_TRUE(run_helper(cpu.get(), [&] { target_i386_helper_icebp(env); }));
    EXPECT_EQ(cpu->parent_obj.exception_index, EXCP01_DB);
    EXPECT_EQ(env->exception_is_int, 0);
    EXPECT_EQ(env->exception_next_eip, 0x4001u);
    EXPECT_EQ(env->eflags, uint32_t(0x2 | IF_MASK));
    EXPECT_FALSE(env->hflags & HF_INHIBIT_IRQ_MASK);
    EXPECT_EQ(env->old_exception, EXCP08_DBLE);
    EXPECT_EQ(zuvo_reset_requested_get(), SHUTDOWN_CAUSE_NONE);
}

TEST(RaiseException, UnalignedAccessIsGeneralProtection)
{
    X86CPUPtr cpu = x86_test_cpu("xp-p4");
    CPUX86State *env = &cpu->env;
    env->old_exception = -1;
    env->error_code = 5;
    EXPECT_TRUE(
        run_helper(cpu.get(), [&] { handle_unaligned_access(env, 0x1001, MMU_DATA_LOAD, 0); }));
    EXPECT_EQ(cpu->parent_obj.exception_index, EXCP0D_GPF);
    EXPECT_EQ(env->error_code, 0);
}

TEST(RaiseException, SvmInstructionsRaiseInvalidOpcode)
{
    X86CPUPtr cpu = x86_test_cpu("xp-p4");
    CPUX86State *env = &cpu->env;
    struct Insn {
        const char *name;
        std::function<void()> run;
    };
    const Insn insns[] = {
        {"vmrun", [&] { target_i386_helper_vmrun(env, 2, 3); }},
        {"vmload", [&] { target_i386_helper_vmload(env, 2); }},
        {"vmsave", [&] { target_i386_helper_vmsave(env, 2); }},
        {"stgi", [&] { target_i386_helper_stgi(env); }},
        {"clgi", [&] { target_i386_helper_clgi(env); }},
        {"skinit", [&] { target_i386_helper_skinit(env); }},
        {"invlpga", [&] { target_i386_helper_invlpga(env, 2); }},
    };
    int saved = zuvo_loglevel;
    ASSERT_TRUE(zuvo_set_log_filename("svm-unimp.log", &error_abort));
    ASSERT_TRUE(zuvo_set_log(LOG_UNIMP, &error_abort));
    std::string want;
    for (const Insn &insn : insns) {
        SCOPED_TRACE(insn.name);
        env->old_exception = -1;
        cpu->parent_obj.exception_index = -1;
        EXPECT_TRUE(run_helper(cpu.get(), insn.run));
        EXPECT_EQ(cpu->parent_obj.exception_index, EXCP06_ILLOP);
        EXPECT_FALSE(env->hflags & HF_GUEST_MASK);
        want += std::string(insn.name) + ": SVM is not implemented\n";
    }
    ASSERT_TRUE(zuvo_set_log(saved, &error_abort));
    ASSERT_TRUE(zuvo_set_log_filename(nullptr, &error_abort));
    gchar *text = nullptr;
    ASSERT_TRUE(g_file_get_contents("svm-unimp.log", &text, nullptr, nullptr));
    EXPECT_EQ(want, text);
    g_free(text);
}

// Outside a nested guest no operation is intercepted: the tests return and
// VMMCALL is an invalid opcode.
TEST(RaiseException, InterceptTestsOutsideAGuestReturn)
{
    X86CPUPtr cpu = x86_test_cpu("xp-p4");
    CPUX86State *env = &cpu->env;
    env->old_exception = -1;
    for (uint32_t type : {0x00u, 0x10u, 0x40u + 13, 0x60u, 0x72u, 0x7bu, 0x7cu, 0x80u, 0x81u}) {
        SCOPED_TRACE(type);
        EXPECT_FALSE(run_helper(cpu.get(), [&] {
            cpu_svm_check_intercept_param(env, type, 1, 0);
            target_i386_helper_svm_check_intercept(env, type);
        }));
    }
    EXPECT_FALSE(
        run_helper(cpu.get(), [&] { target_i386_helper_svm_check_io(env, 0x3f8, 0x10, 1); }));
    cpu->parent_obj.exception_index = -1;
    EXPECT_TRUE(run_helper(cpu.get(), [&] { target_i386_helper_vmmcall(env); }));
    EXPECT_EQ(cpu->parent_obj.exception_index, EXCP06_ILLOP);
}

// The world switch back to a host exists only with a nested guest, which
// this CPU never runs: asking for it stops with a message.
TEST(RaiseExceptionDeathTest, WorldSwitchWithoutANestedGuestStops)
{
    X86CPUPtr cpu = x86_test_cpu("xp-p4");
    cpu->env.old_exception = -1;
    cpu->parent_obj.exception_index = EXCP_VMEXIT;
    EXPECT_DEATH(x86_cpu_do_interrupt(&cpu->parent_obj), "do_vmexit: .*never enters");
}

TEST(CpuLoopSeamDeathTest, ExitOutsideALoopStops)
{
    X86CPUPtr cpu = x86_test_cpu("xp-p4");
    EXPECT_DEATH(cpu_loop_exit(&cpu->parent_obj), "outside an execution loop");
}

TEST(CpuLoopSeam, NormalReturnAndNesting)
{
    X86CPUPtr cpu = x86_test_cpu("xp-p4");
    int depth = 0;
    EXPECT_FALSE(run_helper(cpu.get(), [&] {
        depth++;
        EXPECT_TRUE(run_helper(cpu.get(), [&] { cpu_loop_exit(&cpu->parent_obj); }));
        depth++;
    }));
    EXPECT_EQ(depth, 2);
}

} // namespace
