// Raising exceptions: the nested-exception matrix, the record left for the
// delivery, software interrupts, ICEBP and the SVM instructions' own faults.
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

// The operand of VMRUN, VMLOAD and VMSAVE must be a page-aligned physical
// address: anything else is #GP(0) before any state moves; SKINIT is #UD.
TEST(RaiseException, SvmInstructionOperandFaults)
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
    };
    for (const Insn &insn : insns) {
        for (uint32_t addr : {0x1234u, 0x1800u, 0x7fu}) {
            SCOPED_TRACE(testing::Message() << insn.name << " " << std::hex << addr);
            env->regs[R_EAX] = addr;
            env->vm_vmcb = 0x5000;
            env->eip = 0x100;
            EXPECT_EQ(raised_by(cpu.get(), insn.run), std::make_pair(int(EXCP0D_GPF), 0));
            EXPECT_FALSE(env->hflags & HF_GUEST_MASK);
            EXPECT_EQ(env->vm_vmcb, 0x5000u);
            EXPECT_EQ(env->eip, 0x100u);
        }
    }
    EXPECT_EQ(raised_by(cpu.get(), [&] { target_i386_helper_skinit(env); }),
              std::make_pair(int(EXCP06_ILLOP), 0));
}

// Outside a nested guest STGI and CLGI set and clear GIF itself.
TEST(RaiseException, StgiClgiOutsideAGuestMoveGif)
{
    X86CPUPtr cpu = x86_test_cpu("xp-p4");
    CPUX86State *env = &cpu->env;
    env->hflags2 |= HF2_GIF_MASK;
    EXPECT_FALSE(run_helper(cpu.get(), [&] { target_i386_helper_clgi(env); }));
    EXPECT_FALSE(env->hflags2 & HF2_GIF_MASK);
    EXPECT_FALSE(run_helper(cpu.get(), [&] { target_i386_helper_stgi(env); }));
    EXPECT_TRUE(env->hflags2 & HF2_GIF_MASK);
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
