// Real-mode interrupt delivery over flat RAM, its faults through the
// nested-exception rule, and SYSCALL/SYSRET.
#include "util/osdep.h"
#include "target/i386/gdbstub.h"
#include "target/i386/tcg/cc-helper.h"
#include "target/i386/tcg/excp-helper.h"
#include "target/i386/tcg/seg-helper.h"
#include "target-i386/x86-ram-fixture.h"

#include "target-i386-tcg/helper-loop.h"

namespace
{

// Sets up a CPU by hand, calls a delivery or system-call helper directly, then compares registers,
// stack words in RAM and the recorded exception with literal values. The real-mode tests share one
// starting state from prepare(), and set_stack() has to follow it because prepare() leaves SS:ESP
// alone. Calls that may raise go through run_helper, whose result tells whether the helper ended
// in an exception. Raising and delivering are separate steps linked by old_exception, so tests
// that raise first set it to -1, meaning no exception is in progress.
class RealModeDelivery : public X86RamTest
{
  protected:
    void SetUp() override
    {
        X86RamTest::SetUp();
        prepare();
    }
    // Real mode, the two vectors, lazy flags after ADD byte 0xff + 1.
    void prepare()
    {
        env->cr[0] = 0x10; // ET only: real mode
        env->a20_mask = -1;
        env->idt.base = 0;
        env->idt.limit = 0x3ff;
        // The real-mode base is the selector times 16: 0x1000 gives 0x10000.
        cpu_x86_load_seg_cache(env, R_CS, 0x1000, 0x10000, 0xffff,
                               DESC_P_MASK | DESC_S_MASK | DESC_CS_MASK);
        env->eip = 0x0100;
        // Vector 0x10 at F000:1234, vector 0x0d at C000:0042.
        x86_stw_phys(cpu.get(), 0x10 * 4, 0x1234);
        // An entry is four bytes, offset first and then segment, so vector 0x10 has its offset at
        // 0x40 and its segment at 0x42.
        x86_stw_phys(cpu.get(), 0x10 * 4 + 2, 0xf000);
        x86_stw_phys(cpu.get(), 0x0d * 4, 0x0042);
        x86_stw_phys(cpu.get(), 0x0d * 4 + 2, 0xc000);
        // Lazy flags as translated code leaves them: after ADD byte 0xff + 1.
        cpu->eflags_in_tcg = true;
        // The arithmetic flags are left out here because cc_op, cc_dst and cc_src hold them.
        // Delivery has to compute them before it pushes FLAGS.
        env->eflags = 0x2 | IF_MASK | TF_MASK | AC_MASK | RF_MASK;
        env->cc_op = CC_OP_ADDB;
        // The result is 0 and the second operand 1, which yields carry, auxiliary carry, zero and
        // parity, with sign and overflow clear.
        env->cc_dst = 0;
        env->cc_src = 1;
        env->df = 1;
    }
    // The B bit in the SS descriptor decides whether pushes move SP alone or the whole ESP.
    void set_stack(uint32_t esp, bool big)
    {
        cpu_x86_load_seg_cache(env, R_SS, 0x2000, 0x20000, 0xffff,
                               DESC_P_MASK | DESC_S_MASK | DESC_W_MASK | (big ? DESC_B_MASK : 0));
        env->regs[R_ESP] = esp;
    }
};

struct RealCase {
    const char *what;
    // is_int also selects the expected return IP: the next instruction for INT, the current one
    // otherwise.
    bool big_ss, is_int;
    uint32_t esp;
    uint32_t want_esp; // after three pushes
    uint32_t frame;    // linear address of the pushed IP
};

// Three word pushes take 6 bytes. 0x0100 becomes 0x00fa under an untouched 0x1234; 0 wraps to
// 0xfffa; and 0x00010000 becomes 0x0000fffa, where a 16-bit decrement would have left 0x0001fffa.
const RealCase real_cases[] = {
    {"16-bit stack keeps ESP's high half", false, true, 0x12340100, 0x123400fa, 0x200fa},
    {"16-bit stack wraps at 0", false, false, 0x00000000, 0x0000fffa, 0x2fffa},
    {"32-bit stack decrements the whole ESP", true, true, 0x00010000, 0x0000fffa, 0x2fffa},
};

TEST_F(RealModeDelivery, PushesFlagsCsIpAndEntersTheVector)
{
    for (const RealCase &t : real_cases) {
        SCOPED_TRACE(t.what);
        // The previous round entered a handler and cleared flags, so each case needs the starting
        // state again.
        prepare();
        set_stack(t.esp, t.big_ss);
        uint32_t want_flags = 0x2 | IF_MASK | TF_MASK | AC_MASK | CC_C | CC_A | CC_Z | CC_P;
        do_interrupt_all(cpu.get(), 0x10, t.is_int, 0, 0x0102, 0);
        EXPECT_EQ(env->regs[R_ESP], t.want_esp);
        EXPECT_EQ(x86_lduw_phys(cpu.get(), t.frame), t.is_int ? 0x0102u : 0x0100u);
        EXPECT_EQ(x86_lduw_phys(cpu.get(), t.frame + 2), 0x1000u);
        // The whole EFLAGS with the lazy flags folded in.
        EXPECT_EQ(x86_lduw_phys(cpu.get(), t.frame + 4), (want_flags | RF_MASK) & 0xffff);
        EXPECT_EQ(env->eip, 0x1234u);
        EXPECT_EQ(env->segs[R_CS].selector, 0xf000u);
        EXPECT_EQ(env->segs[R_CS].base, 0xf0000u);
        EXPECT_EQ(env->segs[R_CS].limit, 0xffffu);
        EXPECT_EQ(env->eflags & (IF_MASK | TF_MASK | AC_MASK | RF_MASK), 0u);
    }
}

TEST_F(RealModeDelivery, VectorBeyondTheTableLimitFaultsWithNothingChanged)
{
    set_stack(0x0100, false);
    // Vector 0x10 would need bytes 0x40 to 0x43, just past this limit.
    env->idt.limit = 0x3f; // vectors 0-15
    env->old_exception = -1;
    // Fills the 8 bytes below the stack top with a pattern; the 6-byte frame would have landed at
    // 0x200fa.
    for (uint32_t a = 0x200f8; a < 0x20100; a += 2) {
        x86_stw_phys(cpu.get(), a, 0x5a5a);
    }
    EXPECT_TRUE(run_helper(cpu.get(), [&] { do_interrupt_all(cpu.get(), 0x10, 1, 0, 0x0102, 0); }));
    EXPECT_EQ(cpu->parent_obj.exception_index, EXCP0D_GPF);
    // The error code is the vector times 8 plus the IDT bit: 0x82.
    EXPECT_EQ(env->error_code, 0x10 * 8 + 2);
    EXPECT_EQ(env->regs[R_ESP], 0x0100u);
    EXPECT_EQ(env->eip, 0x0100u);
    EXPECT_EQ(env->segs[R_CS].selector, 0x1000u);
    for (uint32_t a = 0x200f8; a < 0x20100; a += 2) {
        EXPECT_EQ(x86_lduw_phys(cpu.get(), a), 0x5a5au) << "nothing pushed at " << a;
    }
}

TEST_F(RealModeDelivery, RecordedExceptionIsDeliveredAndEndsItsNesting)
{
    set_stack(0x0100, false);
    env->old_exception = -1;
    EXPECT_TRUE(run_helper(cpu.get(), [&] { raise_exception_err(env, EXCP0D_GPF, 0); }));
    EXPECT_EQ(env->old_exception, EXCP0D_GPF);
    x86_cpu_do_interrupt(&cpu->parent_obj);
    // Once the handler is entered the exception is over, so a later fault does not count as
    // nested.
    EXPECT_EQ(env->old_exception, -1);
    EXPECT_EQ(env->eip, 0x0042u);
    EXPECT_EQ(env->segs[R_CS].selector, 0xc000u);
    // Three words below 0x0100 put IP at 0x00fa. An error code push would have moved it to 0x00f8.
    EXPECT_EQ(x86_lduw_phys(cpu.get(), 0x200fa), 0x0100u); // the faulting IP
}

TEST_F(RealModeDelivery, FaultWhileDeliveringAFaultIsADoubleFault)
{
    set_stack(0x0100, false);
    // Entry 13 occupies bytes 0x34 to 0x37.
    env->idt.limit = 0x27; // vectors 0-9: #GP's own entry is beyond it
    env->old_exception = -1;
    EXPECT_TRUE(run_helper(cpu.get(), [&] { raise_exception_err(env, EXCP0D_GPF, 0); }));
    // old_exception still holds #GP from the raise, so the #GP met during delivery combines with
    // it into #DF.
    EXPECT_TRUE(run_helper(cpu.get(), [&] { x86_cpu_do_interrupt(&cpu->parent_obj); }));
    EXPECT_EQ(cpu->parent_obj.exception_index, EXCP08_DBLE);
    EXPECT_EQ(env->error_code, 0);
    EXPECT_EQ(env->old_exception, EXCP08_DBLE);
    EXPECT_EQ(env->regs[R_ESP], 0x0100u);
}

TEST(ErrorCodeVectors, ExactlyTheArchitecturalOnes)
{
    for (int v = 0; v < 256; v++) {
        // Vectors 9, 15 and 16 sit beside the accepted ones and catch a range that is off by one.
        bool want = v == 8 || (v >= 10 && v <= 14) || v == 17;
        EXPECT_EQ(exception_has_error_code(v), want ? 1 : 0) << v;
    }
}

class FastSystemCall : public X86RamTest
{
};

TEST_F(FastSystemCall, SyscallAndSysretLoadFlatSegments)
{
    env->cr[0] = CR0_PE_MASK;
    env->efer = 1; // SCE
    // The top 16 bits are the SYSRET selector base, the next 16 the SYSCALL CS, and the low half
    // the entry EIP. SS is CS + 8 in both directions: 0x18 and 0x2b.
    env->star = (uint64_t(0x0023) << 48) | (uint64_t(0x0010) << 32) | 0xc0001000;
    // These flags carry DPL 3, a user stack for SYSCALL to leave.
    cpu_x86_load_seg_cache(env, R_SS, 0x2b, 0, 0xffffffff, 0xc0f300);
    env->eip = 0x401000;
    env->eflags = 0x2 | IF_MASK | RF_MASK;
    EXPECT_FALSE(run_helper(cpu.get(), [&] { target_i386_helper_syscall(env, 2); }));
    // ECX receives the return address: EIP plus the instruction length passed as 2.
    EXPECT_EQ(env->regs[R_ECX], 0x401002u);
    EXPECT_EQ(env->eip, 0xc0001000u);
    EXPECT_EQ(env->segs[R_CS].selector, 0x10u);
    EXPECT_EQ(env->segs[R_CS].flags, 0xc09b00u);
    EXPECT_EQ(env->segs[R_SS].selector, 0x18u);
    EXPECT_EQ(env->segs[R_SS].flags, 0xc09300u);
    EXPECT_EQ(env->hflags & HF_CPL_MASK, 0u);
    EXPECT_EQ(env->eflags & (IF_MASK | RF_MASK), 0u);

    EXPECT_FALSE(run_helper(cpu.get(), [&] { target_i386_helper_sysret(env, 1); }));
    EXPECT_EQ(env->eip, 0x401002u);
    EXPECT_EQ(env->segs[R_CS].selector, 0x23u);
    EXPECT_EQ(env->segs[R_CS].flags, 0xc0fb00u);
    EXPECT_EQ(env->segs[R_SS].selector, 0x2bu);
    EXPECT_EQ(env->hflags & HF_CPL_MASK, 3u);
    // SYSCALL cleared IF and nothing set it since, so SYSRET itself turns it on.
    EXPECT_TRUE(env->eflags & IF_MASK);

    // SYSRET at CPL 3: #GP(0); with SCE clear both raise #UD.
    env->old_exception = -1;
    EXPECT_TRUE(run_helper(cpu.get(), [&] { target_i386_helper_sysret(env, 1); }));
    EXPECT_EQ(cpu->parent_obj.exception_index, EXCP0D_GPF);
    EXPECT_EQ(env->error_code, 0);
    // The SCE check comes before the privilege check: SYSRET at CPL 3 now gives #UD instead of
    // #GP.
    env->efer = 0;
    env->old_exception = -1;
    EXPECT_TRUE(run_helper(cpu.get(), [&] { target_i386_helper_syscall(env, 2); }));
    EXPECT_EQ(cpu->parent_obj.exception_index, EXCP06_ILLOP);
    EXPECT_EQ(env->eip, 0x401002u); // nothing changed
    env->old_exception = -1;
    EXPECT_TRUE(run_helper(cpu.get(), [&] { target_i386_helper_sysret(env, 1); }));
    EXPECT_EQ(cpu->parent_obj.exception_index, EXCP06_ILLOP);
}

} // namespace
