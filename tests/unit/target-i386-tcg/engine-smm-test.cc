// The engine hooks (block selector, restore, loop entry and exit, MMU
// indexes, halt, the interrupt choice), SMM entry and RSM, and the debug
// registers over flat RAM.
#include "util/osdep.h"
#include "target/i386/gdbstub.h"
#include "target/i386/tcg/bpt-helper.h"
#include "target/i386/tcg/engine-helper.h"
#include "target/i386/tcg/excp-helper.h"
#include "target/i386/tcg/mmu-helper.h"
#include "target/i386/tcg/seg-helper.h"
#include "target/i386/tcg/system/page-walk.h"
#include "target/i386/tcg/system/smm-helper.h"
#include "target/i386/tcg/system/tcg-cpu.h"
#include "zom/object.h"
#include "target-i386/x86-ram-fixture.h"

#include "target-i386-tcg/helper-loop.h"
#include "target-i386-tcg/real-mode.h"

namespace
{

// Calls the hooks that the translation engine uses on an x86 CPU one at a time, without running
// guest code, and checks the CPU state they leave. Tests write env directly, call a hook or
// helper, and read back registers, flags, pending requests or breakpoint objects. Smm extends the
// same fixture with a full protected-mode state, which do_smm_enter saves to RAM and RSM reloads.
// Tests that deliver an event first call real_mode_ivt(), since the handler address encodes the
// vector. Arithmetic flags may live in the cc_ fields, so each test keeps those in step with
// eflags_in_tcg.
class EngineHooks : public X86RamTest
{
  protected:
    void SetUp() override
    {
        X86RamTest::SetUp();
        env->a20_mask = -1;
    }
    CPUState *cs() { return &cpu->parent_obj; }
    // Real mode with vector V's handler at F000:(0x100 + V).
    void real_mode_ivt() { x86_test_real_mode_ivt(cpu.get(), 32); }
};

TEST_F(EngineHooks, BlockSelectorAndRestore)
{
    // Base 0xffff0000 plus EIP 0x10000 is exactly 2^32, so the linear address becomes 0.
    cpu_x86_load_seg_cache(env, R_CS, 0xf000, 0xffff0000, 0xffff, 0x9b00);
    env->eip = 0x10000;
    env->eflags = 0x2 | TF_MASK | IOPL_MASK | IF_MASK | RF_MASK | AC_MASK | VM_MASK;
    TCGTBCPUState key = x86_get_tb_cpu_state(cs());
    EXPECT_EQ(key.pc, 0u) << "the 32-bit sum wraps";
    EXPECT_EQ(key.cs_base, 0xffff0000u);
    EXPECT_EQ(key.flags, env->hflags | TF_MASK | IOPL_MASK | RF_MASK | AC_MASK | VM_MASK)
        << "IF stays out of the selector";
    EXPECT_EQ(key.cflags, 0u);
    // Static storage starts zeroed, leaving just the fields the hooks need to be filled in.
    static TranslationBlock tb, rel;
    tb.pc = key.pc;
    tb.cs_base = key.cs_base;
    tb.flags = key.flags;
    tb.cflags = key.cflags;
    // Cleared so that the value checked next has to come from the block: 0 - 0xffff0000 is 0x10000
    // in 32 bits.
    env->eip = 0;
    x86_cpu_synchronize_from_tb(cs(), &tb);
    EXPECT_EQ(env->eip, 0x10000u);

    // Restore: absolute and PC-relative, with and without a recorded cc_op.
    env->cc_op = CC_OP_SUBL;
    // The first word is the instruction's address and the second its cc_op. CC_OP_DYNAMIC means
    // the translator did not know the value, so the one in env stays. The address 0x20 less the CS
    // base gives EIP 0x10020.
    const uint64_t data1[2] = {0x20, CC_OP_DYNAMIC};
    x86_restore_state_to_opc(cs(), &tb, data1);
    EXPECT_EQ(env->eip, 0x10020u);
    EXPECT_EQ(env->cc_op, uint32_t(CC_OP_SUBL)) << "62 leaves cc_op";
    rel.pc = 0;
    rel.cs_base = tb.cs_base;
    rel.flags = tb.flags;
    rel.cflags = CF_PCREL;
    env->eip = 0x12345;
    // For a PC-relative block the first word holds just the offset in the page. The page comes
    // from the current EIP, so 0x12345 with offset 0x678 becomes 0x12678.
    const uint64_t data2[2] = {0x678, CC_OP_ADDB};
    x86_restore_state_to_opc(cs(), &rel, data2);
    EXPECT_EQ(env->eip, 0x12678u);
    EXPECT_EQ(env->cc_op, uint32_t(CC_OP_ADDB));
    // A PC-relative block can be shared between addresses, so its pc field cannot supply an EIP.
    env->eip = 0x55;
    x86_cpu_synchronize_from_tb(cs(), &rel);
    EXPECT_EQ(env->eip, 0x55u) << "nothing for a PC-relative block";
}

TEST_F(EngineHooks, LoopEntryAndExit)
{
    // Holds all six arithmetic flags, DF and the fixed bit 1. Entry moves the arithmetic ones to
    // cc_src (0x8d5), turns DF into a step of -1 in df, and leaves 0x2.
    env->eflags = 0xcd7;
    x86_cpu_exec_enter(cs());
    EXPECT_EQ(env->eflags, 0x2u);
    EXPECT_EQ(env->cc_src, 0x8d5u);
    EXPECT_EQ(env->df, -1);
    EXPECT_EQ(env->cc_op, uint32_t(CC_OP_EFLAGS));
    // Translated code changes the lazy flags: ADD byte 0xff + 1.
    env->cc_op = CC_OP_ADDB;
    env->cc_dst = 0;
    env->cc_src = 1;
    x86_cpu_exec_exit(cs());
    // Exit gathers the flags again: DF from df, which is still -1, and the rest from the ADD.
    EXPECT_EQ(env->eflags, 0x2u | DF_MASK | CC_C | CC_Z | CC_A | CC_P);
    EXPECT_FALSE(cpu->eflags_in_tcg);
    // A second entry and exit with nothing run between them must lose no flag.
    x86_cpu_exec_enter(cs());
    x86_cpu_exec_exit(cs());
    EXPECT_EQ(env->eflags, 0x2u | DF_MASK | CC_C | CC_Z | CC_A | CC_P);
}

TEST_F(EngineHooks, MmuIndexes)
{
    // want is the index for ordinary accesses at the current CPL, want_kernel the one for accesses
    // made with supervisor rights whatever the CPL.
    struct Case {
        int cpl;
        bool smap, ac;
        int want, want_kernel;
    };
    // AC lifts SMAP for supervisor code but not for kernel accesses made while at CPL 3, as the
    // third row shows. CPL 1 and 2 count as supervisor.
    const Case cases[] = {
        {0, true, false, MMU_KSMAP32_IDX, MMU_KSMAP32_IDX},
        {0, true, true, MMU_KNOSMAP32_IDX, MMU_KNOSMAP32_IDX},
        {3, true, true, MMU_USER32_IDX, MMU_KSMAP32_IDX},
        {3, false, false, MMU_USER32_IDX, MMU_KNOSMAP32_IDX},
        {1, false, false, MMU_KNOSMAP32_IDX, MMU_KNOSMAP32_IDX},
        {2, true, false, MMU_KSMAP32_IDX, MMU_KSMAP32_IDX},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "cpl " << c.cpl << " smap " << c.smap << " ac " << c.ac);
        // CPL sits in the lowest bits of hflags, so it can be merged in without a shift.
        env->hflags = (env->hflags & ~(HF_CPL_MASK | HF_SMAP_MASK)) | uint32_t(c.cpl) |
                      (c.smap ? HF_SMAP_MASK : 0);
        env->eflags = 0x2 | (c.ac ? AC_MASK : 0);
        EXPECT_EQ(x86_cpu_mmu_index(cs(), false), c.want);
        EXPECT_EQ(cpu_mmu_index_kernel(env), c.want_kernel);
    }
    // Outside 64-bit code an address that runs past 4 GiB wraps: 0x100000004 becomes 4.
    EXPECT_EQ(x86_pointer_wrap(cs(), 1, 0x100000004ULL, 0), 4u);
    EXPECT_TRUE(x86_need_replay_interrupt(CPU_INTERRUPT_HARD));
    EXPECT_FALSE(x86_need_replay_interrupt(CPU_INTERRUPT_POLL));
    // RF holds off instruction breakpoints, so the same CPU state gives opposite answers with and
    // without it.
    env->eflags = 0x2 | RF_MASK;
    EXPECT_FALSE(x86_debug_check_breakpoint(cs()));
    env->eflags = 0x2;
    EXPECT_TRUE(x86_debug_check_breakpoint(cs()));
}

TEST_F(EngineHooks, LeavingHaltWithTfSingleSteps)
{
    real_mode_ivt();
    // Tells flag readers that the arithmetic flags are in the cc_ fields, which therefore have to
    // be valid before the hook delivers anything.
    cpu->eflags_in_tcg = true;
    env->cc_op = CC_OP_EFLAGS;
    env->cc_src = 0;
    env->eflags = 0x2 | TF_MASK;
    // Starts without BS, so finding it set later proves that the hook reported a single step.
    env->dr[6] = DR6_FIXED_1;
    x86_cpu_leaving_halt(cs());
    EXPECT_TRUE(env->dr[6] & DR6_BS);
    EXPECT_EQ(env->segs[R_CS].selector, 0xf000u);
    EXPECT_EQ(env->eip, 0x101u) << "vector 1";
    // Three words pushed from SP 0x1000 leave IP at 0x0ffa above the stack base 0x20000.
    EXPECT_EQ(x86_lduw_phys(cpu.get(), 0x20000 + 0x1000 - 6), 0x10u)
        << "returns to the HLT's successor";
    // Without TF nothing happens.
    env->eip = 0x10;
    // Entering the first handler cleared TF, so this call finds no trap to raise.
    x86_cpu_leaving_halt(cs());
    EXPECT_EQ(env->eip, 0x10u);
}

TEST_F(EngineHooks, InterruptChoice)
{
    struct Case {
        const char *what;
        uint32_t request, hflags, hflags2;
        int want_vector; // -1: nothing delivered
        bool want_taken;
        uint32_t want_left; // request bits after
    };
    // One call serves at most one event, and the bits in want_left are those still pending for a
    // later call. With NMI and machine check both requested, vector 2 is delivered and the machine
    // check stays. An SMI inside SMM also stays pending but does not hold back the NMI.
    const Case cases[] = {
        {"NMI", CPU_INTERRUPT_NMI, 0, HF2_GIF_MASK, 2, true, 0},
        {"NMI while one is served waits", CPU_INTERRUPT_NMI, 0, HF2_GIF_MASK | HF2_NMI_MASK, -1,
         false, CPU_INTERRUPT_NMI},
        {"machine check", CPU_INTERRUPT_MCE, 0, HF2_GIF_MASK, 18, true, 0},
        {"NMI before the machine check", CPU_INTERRUPT_MCE | CPU_INTERRUPT_NMI, 0, HF2_GIF_MASK, 2,
         true, CPU_INTERRUPT_MCE},
        {"SMI inside SMM lets an NMI through", CPU_INTERRUPT_SMI | CPU_INTERRUPT_NMI, HF_SMM_MASK,
         HF2_GIF_MASK, 2, true, CPU_INTERRUPT_SMI},
        {"nothing without GIF", CPU_INTERRUPT_NMI, 0, 0, -1, false, CPU_INTERRUPT_NMI},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A delivered event moves CS:EIP and the stack, so the state is rebuilt for each case.
        real_mode_ivt();
        cpu->eflags_in_tcg = true;
        env->cc_op = CC_OP_EFLAGS;
        env->eflags = 0x2;
        // Replaces just the SMM bit. The other hidden flags describe the segments loaded above and
        // must survive.
        env->hflags = (env->hflags & ~uint32_t(HF_SMM_MASK)) | c.hflags;
        env->hflags2 = c.hflags2;
        cs()->interrupt_request = c.request;
        bool taken = x86_cpu_exec_interrupt(cs(), int(c.request));
        EXPECT_EQ(taken, c.want_taken);
        EXPECT_EQ(cs()->interrupt_request, c.want_left);
        if (c.want_vector >= 0) {
            // The handler offset names the vector: a machine check, 18, arrives at 0x112.
            EXPECT_EQ(env->eip, uint32_t(0x100 + c.want_vector));
        } else {
            // EIP is still where real_mode_ivt() put it.
            EXPECT_EQ(env->eip, 0x10u);
        }
        if (c.want_vector == 2) {
            // Delivering an NMI blocks further ones, the state that the second row starts from.
            EXPECT_TRUE(env->hflags2 & HF2_NMI_MASK);
        }
    }
}

// ---- SMM -------------------------------------------------------------------------

class Smm : public EngineHooks
{
  protected:
    // Gives nearly every saved field a value of its own, so a field stored in or loaded from the
    // wrong slot shows up in the RSM checks.
    void SetUp() override
    {
        EngineHooks::SetUp();
        // Protected mode with paging off and lazy flags after ADD 0xff + 1.
        cpu_x86_update_cr0(env, CR0_PE_MASK | CR0_ET_MASK | CR0_NE_MASK);
        env->cr[3] = 0x5000;
        cpu_x86_update_cr4(env, CR4_PSE_MASK);
        cpu_x86_load_seg_cache(env, R_CS, 0x08, 0, 0xffffffff, 0xc09b00);
        cpu_x86_load_seg_cache(env, R_SS, 0x10, 0, 0xffffffff, 0xc09300);
        cpu_x86_load_seg_cache(env, R_DS, 0x10, 0x1000, 0xffff, 0x9300);
        // The fields are selector, base, limit and flags. GDT and IDT have no selector or flags,
        // hence the zeros below.
        env->tr = {0x28, 0x3000, 0x67, 0x8b00};
        env->ldt = {0x30, 0x4000, 0x1f, 0x8200};
        env->gdt = {0, 0x6000, 0x3f, 0};
        env->idt = {0, 0x7000, 0x7ff, 0};
        for (int i = 0; i < 8; i++) {
            // Register i holds the digit i + 1 repeated, from 0x11111111 in EAX to 0x88888888 in
            // EDI.
            env->regs[i] = 0x11111111u * uint32_t(i + 1);
        }
        env->eip = 0x401000;
        cpu->eflags_in_tcg = true;
        env->eflags = 0x2 | IF_MASK;
        env->cc_op = CC_OP_ADDB;
        env->cc_dst = 0;
        env->cc_src = 1;
        env->df = -1;
        // The handler starts at this base + 0x8000, and the state is saved near the top of the 64
        // KiB above it, up to 0x3ffff.
        env->smbase = 0x30000;
        env->hflags2 = HF2_GIF_MASK;
    }
};

TEST_F(Smm, EntryRelocationAndExactRsm)
{
    // Taken before entry, which resets the flags. env->eflags alone would miss the four flags
    // still pending from the ADD.
    uint32_t eflags_before = cpu_compute_eflags(env);
    uint32_t hflags_before = env->hflags;
    SegmentCache ds_before = env->segs[R_DS];
    uint64_t count = env->msr_smi_count;
    do_smm_enter(cpu.get());

    EXPECT_EQ(env->msr_smi_count, count + 1);
    EXPECT_TRUE(env->hflags & HF_SMM_MASK);
    EXPECT_TRUE(env->hflags2 & HF2_NMI_MASK);
    // The selector is SMBASE / 16, so the first handler instruction is at linear 0x38000.
    EXPECT_EQ(env->segs[R_CS].selector, 0x3000u);
    EXPECT_EQ(env->segs[R_CS].base, 0x30000u);
    EXPECT_EQ(env->eip, 0x8000u);
    EXPECT_EQ(cpu_compute_eflags(env), 0x2u);
    EXPECT_FALSE(env->cr[0] & (CR0_PE_MASK | CR0_PG_MASK));
    EXPECT_EQ(env->cr[4], 0u);
    EXPECT_EQ(env->hflags & HF_CPL_MASK, 0u);
    EXPECT_EQ(x86_ldl_phys(cpu.get(), 0x3fffc), CR0_PE_MASK | CR0_ET_MASK | CR0_NE_MASK)
        << "saved CR0";
    EXPECT_EQ(x86_ldl_phys(cpu.get(), 0x30000 + 0xfff4), eflags_before) << "lazy flags folded in";
    EXPECT_EQ(x86_ldl_phys(cpu.get(), 0x30000 + 0xfefc), 0x00020000u);
    EXPECT_EQ(x86_ldl_phys(cpu.get(), 0x30000 + 0xffd0), 0x11111111u) << "EAX";

    // The handler relocates SMBASE and clobbers registers; RSM restores all.
    x86_stl_phys(cpu.get(), 0x30000 + 0xfef8, 0xa0000);
    // Wiping the registers and the lazy flags ensures that the values found after RSM were read
    // from the save area.
    for (int i = 0; i < 8; i++) {
        env->regs[i] = 0;
    }
    env->cc_op = CC_OP_EFLAGS;
    env->cc_src = 0;
    target_i386_helper_rsm(env);
    // The handler wrote the new base to its slot in the save area, and RSM is what makes it
    // current.
    EXPECT_EQ(env->smbase, 0xa0000u);
    EXPECT_FALSE(env->hflags & HF_SMM_MASK);
    EXPECT_FALSE(env->hflags2 & HF2_NMI_MASK) << "no NMI was being served";
    EXPECT_EQ(cpu_compute_eflags(env), eflags_before);
    // Compares the whole word, so CPL, segment size and mode bits all have to be rebuilt from the
    // restored state.
    EXPECT_EQ(env->hflags, hflags_before);
    EXPECT_EQ(env->eip, 0x401000u);
    EXPECT_EQ(env->regs[R_EDI], 0x88888888u);
    EXPECT_EQ(env->cr[0], CR0_PE_MASK | CR0_ET_MASK | CR0_NE_MASK);
    EXPECT_EQ(env->cr[3], 0x5000u);
    EXPECT_EQ(env->cr[4], uint32_t(CR4_PSE_MASK));
    EXPECT_EQ(env->segs[R_DS].base, ds_before.base);
    EXPECT_EQ(env->segs[R_DS].limit, ds_before.limit);
    EXPECT_EQ(env->segs[R_DS].flags, ds_before.flags);
    EXPECT_EQ(env->tr.selector, 0x28u);
    EXPECT_EQ(env->tr.flags, 0x8b00u);
    EXPECT_EQ(env->ldt.base, 0x4000u);
    EXPECT_EQ(env->gdt.base, 0x6000u);
    EXPECT_EQ(env->idt.limit, 0x7ffu);
}

// SMRAM is seen only in SMM: entry and RSM drop every translation even
// when CR0 stays as it was (a real-mode SMI and a real-mode return).
TEST_F(Smm, EntryAndRsmDropTheTranslationsInRealMode)
{
    // With PE and PG already clear, entry does not change the paging setup, so a flush cannot come
    // as a side effect of the CR0 write.
    cpu_x86_update_cr0(env, CR0_ET_MASK);
    cpu_x86_update_cr4(env, 0);
    // The control register writes above may have logged flushes of their own.
    flushes.clear();
    do_smm_enter(cpu.get());
    // Compares the whole list: one full flush and nothing else.
    EXPECT_EQ(flushes, std::vector<std::string>{"full"}) << "entry";
    flushes.clear();
    target_i386_helper_rsm(env);
    EXPECT_FALSE(env->cr[0] & CR0_PE_MASK);
    EXPECT_EQ(flushes, std::vector<std::string>{"full"}) << "RSM";
}

TEST_F(Smm, NmiBlockingAcrossAnSmi)
{
    for (bool inside_nmi : {true, false}) {
        SCOPED_TRACE(inside_nmi ? "SMI inside an NMI handler" : "SMI outside");
        // Assigning the whole word also drops whatever the previous round left behind.
        env->hflags2 = HF2_GIF_MASK | (inside_nmi ? HF2_NMI_MASK : 0);
        do_smm_enter(cpu.get());
        // The blocked bit looks the same in both rounds here, so whether an NMI was in service has
        // to be remembered separately until RSM.
        EXPECT_TRUE(env->hflags2 & HF2_NMI_MASK) << "NMIs are blocked in SMM";
        target_i386_helper_rsm(env);
        EXPECT_EQ(bool(env->hflags2 & HF2_NMI_MASK), inside_nmi);
        // The marker for an SMI taken inside an NMI must not outlive RSM, or it would affect the
        // next SMI.
        EXPECT_FALSE(env->hflags2 & HF2_SMM_INSIDE_NMI_MASK);
    }
}

TEST_F(Smm, HardwareBreakpointsAreOffInsideTheHandler)
{
    env->dr[1] = 0x2000;
    // Bit 3 enables slot 1 globally. Its control field starts at bit 20, where 0xd is type 1
    // (write) with length code 3 (4 bytes).
    cpu_x86_update_dr7(env, 0x8 | (0xd << 20)); // slot 1: 4-byte write watchpoint
    ASSERT_NE(env->cpu_watchpoint[1], nullptr);
    do_smm_enter(cpu.get());
    // 0x400 is the bit of DR7 that reads as one; all enables are gone.
    EXPECT_EQ(env->dr[7], 0x400u);
    EXPECT_EQ(env->cpu_watchpoint[1], nullptr);
    target_i386_helper_rsm(env);
    EXPECT_EQ(env->dr[7], 0x400u | 0x8 | (0xd << 20));
    EXPECT_NE(env->cpu_watchpoint[1], nullptr) << "armed again after RSM";
    // Removes the watchpoint before the fixture is torn down.
    cpu_x86_update_dr7(env, 0);
}

// ---- Debug registers --------------------------------------------------------------

TEST_F(EngineHooks, Dr7RemapsOnlyChangedSlots)
{
    env->dr[0] = 0x1000;
    env->dr[1] = 0x2000;
    env->dr[2] = 0x3000;
    // Each slot has four control bits from bit 16 up: the type in the low two, the length in the
    // high two. Slot 2 is described here but not yet enabled, so it gets no watchpoint at first.
    const uint32_t kinds = (0xd << 16) | (0xd << 20) | (0xf << 24); // 4-byte W, W, RW
    cpu_x86_update_dr7(env, 0x1 | 0x4 | kinds);
    // Kept to tell an untouched slot from one that was removed and inserted again.
    CPUWatchpoint *w0 = env->cpu_watchpoint[0];
    ASSERT_NE(w0, nullptr);
    ASSERT_NE(env->cpu_watchpoint[1], nullptr);
    EXPECT_EQ(env->cpu_watchpoint[2], nullptr);

    // Enable bits only: slot 0 keeps its object, 1 goes, 2 comes.
    cpu_x86_update_dr7(env, 0x1 | 0x10 | kinds);
    EXPECT_EQ(env->cpu_watchpoint[0], w0);
    EXPECT_EQ(env->cpu_watchpoint[1], nullptr);
    ASSERT_NE(env->cpu_watchpoint[2], nullptr);
    // 0x3 stands for reads and writes together. The mask cuts off the higher bits, which record
    // hits.
    EXPECT_EQ(env->cpu_watchpoint[2]->flags & 0x3f, BP_CPU | 0x3);
    EXPECT_EQ(env->cpu_watchpoint[2]->len, 4u);

    // A kind change re-maps every slot.
    cpu_x86_update_dr7(env, 0x1 | 0x10 | (kinds & ~(0xc << 16)));
    ASSERT_NE(env->cpu_watchpoint[0], nullptr);
    // Clearing the length bits turns slot 0's 0xd into 0x1, a write watchpoint of one byte.
    EXPECT_EQ(env->cpu_watchpoint[0]->len, 1u);

    // An I/O slot sets the hidden I/O-breakpoint flag and inserts nothing.
    env->dr[3] = 0x60;
    // Bit 6 enables slot 3, and type 2 in its field at bit 28 means I/O. Port accesses do not go
    // through memory, so the hidden flag is what marks them for checking.
    cpu_x86_update_dr7(env, 0x40 | (0x2 << 28));
    EXPECT_TRUE(env->hflags & HF_IOBPT_MASK);
    EXPECT_EQ(env->cpu_watchpoint[3], nullptr);
    cpu_x86_update_dr7(env, 0);
    EXPECT_FALSE(env->hflags & HF_IOBPT_MASK);
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(env->cpu_watchpoint[i], nullptr);
    }
}

TEST_F(EngineHooks, DebugRegisterAccesses)
{
    // BS, bit 14, is set so that the write of 0x1 below can be seen to clear it.
    env->dr[6] = 0xffff4ff0;
    env->cr[4] = 0;
    uint32_t v = 0;
    // raised_by gives the exception number first, or -1 when the call returned normally.
    ASSERT_EQ(raised_by(cpu.get(), [&] { v = target_i386_helper_get_dr(env, 4); }).first, -1);
    EXPECT_EQ(v, 0xffff4ff0u) << "DR4 reads DR6 without CR4.DE";
    env->cr[4] = CR4_DE_MASK;
    EXPECT_EQ(raised_by(cpu.get(), [&] { target_i386_helper_get_dr(env, 5); }).first, EXCP06_ILLOP);

    ASSERT_EQ(raised_by(cpu.get(), [&] { target_i386_helper_set_dr(env, 6, 0x1); }).first, -1);
    // The written 0x1 replaces the status bits while the fixed bits stay set.
    EXPECT_EQ(env->dr[6], 0xffff0ff1u);

    // General detect: the access faults, DR6.BD set, GD cleared.
    cpu_x86_update_dr7(env, DR7_GD);
    EXPECT_EQ(raised_by(cpu.get(), [&] { target_i386_helper_set_dr(env, 7, 0); }).first, EXCP01_DB);
    EXPECT_TRUE(env->dr[6] & DR6_BD);
    EXPECT_FALSE(env->dr[7] & DR7_GD);
    // The same write now succeeds. With GD cleared by the fault, a #DB handler can reach the debug
    // registers.
    ASSERT_EQ(raised_by(cpu.get(), [&] { target_i386_helper_set_dr(env, 7, 0); }).first, -1);
}

TEST_F(EngineHooks, IoBreakpoints)
{
    env->dr[0] = 0x60;
    // Type 2 with length code 0 watches the single port 0x60.
    cpu_x86_update_dr7(env, 0x1 | (0x2 << 16)); // slot 0: I/O, 1 byte
    struct Case {
        uint32_t port, size;
        bool hit;
    };
    // A hit needs the two ranges to overlap: 4 bytes from 0x5e reach 0x61 and include port 0x60,
    // while 4 bytes from 0x5c stop at 0x5f.
    for (const Case &c :
         {Case{0x60, 1, true}, Case{0x5e, 4, true}, Case{0x61, 1, false}, Case{0x5c, 4, false}}) {
        SCOPED_TRACE(c.port);
        // Clears the status bits left by the previous case; a miss would otherwise show an old
        // hit.
        env->dr[6] = DR6_FIXED_1;
        env->eip = 0x100;
        auto [exc, err] =
            raised_by(cpu.get(), [&] { target_i386_helper_bpt_io(env, c.port, c.size, 0x102); });
        EXPECT_EQ(exc, c.hit ? EXCP01_DB : -1);
        EXPECT_EQ(env->dr[6] & 0xf, c.hit ? 1u : 0u);
        // On a hit EIP moves to the next instruction, passed as 0x102, so the port access is not
        // repeated on return.
        EXPECT_EQ(env->eip, c.hit ? 0x102u : 0x100u) << "a trap after the instruction";
    }
    cpu_x86_update_dr7(env, 0);
}

TEST_F(EngineHooks, HitsOnDisabledSlotsShowOnlyWithAnEnabledHit)
{
    // Slots 0 and 1 are instruction breakpoints at the current instruction.
    cpu_x86_load_seg_cache(env, R_CS, 0x08, 0x10000, 0xffffffff, 0xc09b00);
    env->eip = 0x234;
    // Breakpoints compare linear addresses: CS base 0x10000 + EIP 0x234.
    env->dr[0] = env->dr[1] = 0x10234;
    env->dr[6] = DR6_FIXED_1;
    // Enables slot 0 alone; slot 1 matches the address but stays disabled.
    cpu_x86_update_dr7(env, 0x1);
    EXPECT_TRUE(check_hw_breakpoints(env, false));
    EXPECT_EQ(env->dr[6] & 0xf, 0x3u) << "B1 too, beside the enabled hit";

    env->dr[6] = DR6_FIXED_1;
    cpu_x86_update_dr7(env, 0x0);
    EXPECT_FALSE(check_hw_breakpoints(env, false));
    EXPECT_EQ(env->dr[6], DR6_FIXED_1) << "no enabled hit: DR6 stays";
    // With the second argument true DR6 takes the matches anyway, yet the result still says that
    // no enabled breakpoint was hit.
    EXPECT_FALSE(check_hw_breakpoints(env, true));
    EXPECT_EQ(env->dr[6] & 0xf, 0x3u) << "forced update";
}

} // namespace

namespace
{

// The code generator's CPU class: both address spaces over system memory
// when the machine has no SMRAM.
TEST_F(EngineHooks, CpuSpacesWithoutSmram)
{
    // A second CPU is realized here, so the address spaces made and destroyed below are not the
    // fixture's own.
    X86CPUPtr other = x86_test_cpu("xp-p4");
    CPUState *ocs = &other->parent_obj;
    ASSERT_TRUE(tcg_cpu_realizefn(ocs, &error_abort));
    x86_stl_phys(cpu.get(), 0x6000, 0xfeedface);
    MemTxAttrs secure = {};
    // The secure attribute marks an access as made in SMM; it goes with address space 1.
    secure.secure = 1;
    EXPECT_EQ(address_space_ldl_le(cpu_get_address_space(ocs, 1), 0x6000, secure, nullptr),
              0xfeedfaceu);
    EXPECT_EQ(address_space_ldl_le(cpu_get_address_space(ocs, 0), 0x6000, {}, nullptr),
              0xfeedfaceu);
    // Called by hand, as no machine start-up runs here to fire the notifier.
    tcg_cpu_machine_done(&other->machine_done, nullptr);
    EXPECT_EQ(other->smram, nullptr) << "no /machine/smram: no overlay";
    EXPECT_NE(object_class_by_name(TYPE_TCG_ACCEL_I386_CPU), nullptr);
    cpu_destroy_address_spaces(ocs);
}

TEST_F(EngineHooks, HookTableMembers)
{
    EXPECT_TRUE(x86_tcg_ops.mttcg_supported);
    EXPECT_TRUE(x86_tcg_ops.precise_smc);
    EXPECT_EQ(int(x86_tcg_ops.guest_default_memory_order), 13);
    // Comparing addresses catches a hook wired to the wrong function, which the direct calls in
    // the other tests would not notice.
    EXPECT_EQ(x86_tcg_ops.tlb_fill, &x86_cpu_tlb_fill);
    EXPECT_EQ(x86_tcg_ops.cpu_exec_interrupt, &x86_cpu_exec_interrupt);
    EXPECT_EQ(x86_tcg_ops.do_interrupt, &x86_cpu_do_interrupt);
    EXPECT_EQ(x86_tcg_ops.debug_excp_handler, &breakpoint_handler);
    EXPECT_EQ(x86_tcg_ops.tlb_fill_align, nullptr);
    EXPECT_EQ(x86_tcg_ops.do_transaction_failed, nullptr);
}

// DR7 slot 0 as an instruction breakpoint: an engine breakpoint owned by
// the CPU at DR0; the engine's stop there raises #DB with B0 before the
// instruction; RF suppresses it for one instruction.
TEST_F(EngineHooks, InstructionBreakpointThroughTheEngine)
{
    // A zero base makes EIP equal to the linear address held in DR0.
    cpu_x86_load_seg_cache(env, R_CS, 0x08, 0, 0xffffffff, 0xc09b00);
    env->dr[0] = 0x00401000;
    env->dr[6] = DR6_FIXED_1;
    cpu_x86_update_dr7(env, 0x1);
    // Execution slots live in cpu_breakpoint, unlike data slots, which use cpu_watchpoint.
    ASSERT_NE(env->cpu_breakpoint[0], nullptr);
    EXPECT_TRUE(cpu_breakpoint_test(cs(), 0x00401000, BP_CPU));
    env->eip = 0x00401000;
    env->eflags = 0x2 | RF_MASK;
    EXPECT_FALSE(x86_debug_check_breakpoint(cs()));
    env->eflags = 0x2;
    EXPECT_TRUE(x86_debug_check_breakpoint(cs()));
    // The handler finds the engine breakpoint at EIP and turns it into a guest #DB.
    auto [exc, err] = raised_by(cpu.get(), [&] { breakpoint_handler(cs()); });
    EXPECT_EQ(exc, EXCP01_DB);
    EXPECT_EQ(env->dr[6] & 0xf, 1u);
    EXPECT_EQ(env->eip, 0x00401000u) << "a fault: before the instruction";
    cpu_x86_update_dr7(env, 0);
    EXPECT_EQ(env->cpu_breakpoint[0], nullptr);
    // The engine's own list must lose the entry too, not just the slot pointer.
    EXPECT_FALSE(cpu_breakpoint_test(cs(), 0x00401000, BP_CPU));
}

} // namespace
