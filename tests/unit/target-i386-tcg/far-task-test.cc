// Far transfers and task switches over flat RAM: call gates with their
// parameter copy, returns to outer levels and to virtual-8086 mode, IRET's
// flag masks, task switches by JMP, CALL, IRET and a task gate with faults
// late in the new task, the I/O permission bitmap, and that a fault before
// the commit leaves the CPU as it was.
#include "util/osdep.h"
#include "system/system.h"
#include "target/i386/gdbstub.h"
#include "target/i386/tcg/bpt-helper.h"
#include "target/i386/tcg/excp-helper.h"
#include "target/i386/tcg/far-helper.h"
#include "target/i386/tcg/seg-helper.h"
#include "target/i386/tcg/task-helper.h"
#include "target-i386/x86-ram-fixture.h"

#include "target-i386-tcg/helper-loop.h"

#include <vector>

namespace
{

// The GDT and the IDT share one 0x2000-byte stretch, so a single loop in build_tables clears both.
// With paging off, or with the identity mapping of the paging tests, these physical addresses are
// also the linear ones, which lets the tests check memory directly.
constexpr uint32_t kGdt = 0x10000, kIdt = 0x11000;
constexpr uint32_t kTssA = 0x30000, kTssB = 0x31000, kTss16 = 0x32000;
constexpr uint32_t kStack0 = 0x90000, kStack3 = 0x70000;

// The two low bits of a selector are its RPL, so CODE3 = 0x1b is descriptor 3 with RPL 3 and lives
// at GDT offset 0x18. The table helpers mask with ~7 to get that offset, and new selectors must
// stay below the GDT limit of 0xff set in build_tables.
constexpr uint32_t CODE0 = 0x08, DATA0 = 0x10, CODE3 = 0x1b, DATA3 = 0x23, TSS_A = 0x28,
                   TSS_B = 0x30, TSS_16 = 0x38, GATE32 = 0x40, GATE_ABSENT = 0x48,
                   ABSENT_CODE0 = 0x50, CONF0 = 0x58, GATE16 = 0x60, TASK_GATE = 0x70,
                   CODE16_0 = 0x78;

// These are the high descriptor word without base and limit bits. 0xc09b00 has 4 KiB granularity
// and 32-bit size, and is present, DPL 0, readable code; 0xf3 and 0xfb in the middle byte give DPL
// 3. With a limit of 0xfffff such a segment spans 4 GiB.
constexpr uint32_t kCode0 = 0xc09b00, kData0 = 0xc09300, kCode3 = 0xc0fb00, kData3 = 0xc0f300;
// Both values are the available types. Setting the busy bit turns 0x8900 into 0x8b00, which a JMP
// or CALL rejects and the return through a back link requires.
constexpr uint32_t kTss32 = 0x8900, kTss16Type = 0x8100;

// The low half of a gate's high word: type, DPL, present, parameter count.
uint32_t gate(int type, int dpl, int params, bool present = true)
{
    // For example gate(12, 3, 3), a 32-bit call gate open to ring 3 with three parameters, gives
    // 0x8000 | 0xc00 | 0x6000 | 3 = 0xec03.
    return (present ? DESC_P_MASK : 0) | uint32_t(type) << DESC_TYPE_SHIFT |
           uint32_t(dpl) << DESC_DPL_SHIFT | uint32_t(params);
}

// Fixture that builds a small protected-mode machine in RAM and then calls the far-transfer
// helpers directly, without running guest code. Descriptors and TSSs in memory and the cached
// segment registers in env are set separately, so a test that changes one must also change the
// other if the helper reads both.
class FarTask : public X86RamTest
{
  protected:
    void SetUp() override
    {
        X86RamTest::SetUp();
        build_tables();
    }
    // The GDT, the IDT and the TSSs, with task A running at ring 3.
    void build_tables()
    {
        env->a20_mask = -1;
        // Clears the GDT and the IDT together, 0x10000 to 0x11fff. The tables have to start from
        // zero because build_tables can run again within a test, after task switches have changed
        // busy bits.
        for (uint32_t a = kGdt; a < kGdt + 0x2000; a += 4) {
            x86_stl_phys(cpu.get(), a, 0);
        }
        for (uint32_t a = kTssA; a < kTss16 + 0x100; a += 4) {
            x86_stl_phys(cpu.get(), a, 0);
        }
        put(CODE0, 0, 0xfffff, kCode0);
        put(DATA0, 0, 0xfffff, kData0);
        put(CODE3, 0, 0xfffff, kCode3);
        put(DATA3, 0, 0xfffff, kData3);
        put(TSS_A, kTssA, 0x67, kTss32);
        put(TSS_B, kTssB, 0x67, kTss32);
        // A limit of 0x2b covers the 44 bytes of a 16-bit TSS, up to its LDT selector at 0x2a. The
        // 32-bit ones need 0x67, which is 104 bytes.
        put(TSS_16, kTss16, 0x2b, kTss16Type);
        put_gate(GATE32, gate(12, 3, 3), CODE0, 0x00401234);
        put_gate(GATE_ABSENT, gate(12, 3, 0), ABSENT_CODE0, 0x1000);
        put(ABSENT_CODE0, 0, 0xfffff, kCode0 & ~DESC_P_MASK);
        put(CONF0, 0, 0xfffff, kCode0 | DESC_C_MASK);
        put_gate(GATE16, gate(4, 3, 2), CODE0, 0x5678);
        put_gate(TASK_GATE, gate(5, 3, 0), TSS_B, 0);
        // Without the granularity and size bits this is a 16-bit segment with a byte limit of
        // 0xffff, so offset 0x10000 is the first one outside it. The limit tests depend on that.
        put(CODE16_0, 0, 0xffff, 0x9b00);
        env->gdt = {0, kGdt, 0xff, 0};
        env->idt = {0, kIdt, 0x7ff, 0};
        // Protected mode without paging; the two paging tests add CR0_PG_MASK after they have
        // built a page directory.
        env->cr[0] = CR0_PE_MASK | CR0_ET_MASK;
        // Inside the execution loop: the arithmetic flags are lazy.
        cpu->eflags_in_tcg = true;
        env->eflags = 0x2;
        // With CC_OP_EFLAGS the arithmetic flags are held in cc_src, and df is the string step,
        // where 1 means DF clear. Tests that compare arithmetic flags must therefore go through
        // cpu_compute_eflags rather than read env->eflags.
        env->cc_op = CC_OP_EFLAGS;
        env->cc_src = 0;
        env->df = 1;
        // Task A runs; its ring-0 stack is kStack0.
        env->tr = {TSS_A, kTssA, 0x67, kTss32};
        // put wrote the descriptor as available, but the descriptor of a running task is busy.
        // IRET back to task A needs this bit, and a CALL to TSS_A is refused because of it.
        set_busy(TSS_A);
        // Offsets 4 and 8 of a 32-bit TSS hold ESP0 and SS0, the stack that a gate into ring 0
        // switches to.
        x86_stl_phys(cpu.get(), kTssA + 4, kStack0);
        x86_stl_phys(cpu.get(), kTssA + 8, DATA0);
        ring(3);
    }
    // Splits base and limit over the two descriptor words. For TSS_B, base 0x31000 and limit 0x67
    // give a low word of 0x10000067, since the shift drops the upper base bits, and a high word of
    // 0x8903, where the 3 is base bits 16 to 23. The limit is at most 0xfffff, in units set by the
    // granularity flag.
    void put(uint32_t sel, uint32_t base, uint32_t limit, uint32_t flags)
    {
        uint32_t e1 = (base << 16) | (limit & 0xffff);
        uint32_t e2 = ((base >> 16) & 0xff) | (base & 0xff000000) | (limit & 0xf0000) | flags;
        x86_stl_phys(cpu.get(), kGdt + (sel & ~7u), e1);
        x86_stl_phys(cpu.get(), kGdt + (sel & ~7u) + 4, e2);
    }
    // A gate stores the target selector and the low half of the offset in the first word, and the
    // high half of the offset above the type bits in the second. GATE32 becomes 0x00081234 and
    // 0x0040ec03.
    void put_gate(uint32_t sel, uint32_t e2_low, uint32_t target, uint32_t offset)
    {
        x86_stl_phys(cpu.get(), kGdt + (sel & ~7u), (target << 16) | (offset & 0xffff));
        x86_stl_phys(cpu.get(), kGdt + (sel & ~7u) + 4, (offset & 0xffff0000) | e2_low);
    }
    uint32_t high(uint32_t sel) { return x86_ldl_phys(cpu.get(), kGdt + (sel & ~7u) + 4); }
    void set_busy(uint32_t sel)
    {
        // Read-modify-write of the high word in memory; the cached env->tr is left as it is.
        x86_stl_phys(cpu.get(), kGdt + (sel & ~7u) + 4, high(sel) | DESC_TSS_BUSY_MASK);
    }
    bool busy(uint32_t sel) { return high(sel) & DESC_TSS_BUSY_MASK; }
    // Puts the CPU at ring 0 or ring 3 by loading flat segments straight into the caches, with the
    // matching stack top and a fixed EIP. FS and GS are left alone, and so are the tables in
    // memory, so tests call this between cases to undo a transfer but need build_tables to undo a
    // task switch.
    void ring(int pl)
    {
        if (pl == 3) {
            cpu_x86_load_seg_cache(env, R_CS, CODE3, 0, 0xffffffff, kCode3);
            cpu_x86_load_seg_cache(env, R_SS, DATA3, 0, 0xffffffff, kData3);
            env->regs[R_ESP] = kStack3;
        } else {
            cpu_x86_load_seg_cache(env, R_CS, CODE0, 0, 0xffffffff, kCode0);
            cpu_x86_load_seg_cache(env, R_SS, DATA0, 0, 0xffffffff, kData0);
            env->regs[R_ESP] = kStack0;
        }
        for (int seg : {R_DS, R_ES}) {
            cpu_x86_load_seg_cache(env, seg, pl == 3 ? DATA3 : DATA0, 0, 0xffffffff,
                                   pl == 3 ? kData3 : kData0);
        }
        env->eip = 0x401000;
    }
    uint32_t mem(uint32_t a) { return x86_ldl_phys(cpu.get(), a); }
    // Reads n dwords upwards from a, so on a stack the last value pushed comes first.
    std::vector<uint32_t> words(uint32_t a, int n)
    {
        std::vector<uint32_t> v;
        for (int i = 0; i < n; i++) {
            v.push_back(mem(a + 4 * i));
        }
        return v;
    }
    // The pair is the exception vector and its error code; a vector of -1 means that the helper
    // returned without raising anything.
    std::pair<int, int> raised(const std::function<void()> &fn) { return raised_by(cpu.get(), fn); }
    // Registers a failed check must leave alone.
    struct Snapshot {
        // ES, FS, GS and the general registers other than ESP are not part of the snapshot, so a
        // test that cares about them has to check them itself. The CPL is covered through hflags.
        SegmentCache cs, ss, ds;
        uint32_t esp, eip, eflags, hflags;
        SegmentCache tr;
        bool operator==(const Snapshot &o) const
        {
            // Compares the four fields one by one, so a stale base, limit or flags value is
            // noticed even when the selector matches.
            auto same = [](const SegmentCache &a, const SegmentCache &b) {
                return a.selector == b.selector && a.base == b.base && a.limit == b.limit &&
                       a.flags == b.flags;
            };
            return same(cs, o.cs) && same(ss, o.ss) && same(ds, o.ds) && same(tr, o.tr) &&
                   esp == o.esp && eip == o.eip && eflags == o.eflags && hflags == o.hflags;
        }
    };
    Snapshot snap()
    {
        // The values must follow the declaration order of the members, with tr last after hflags,
        // because this is aggregate initialization.
        return {env->segs[R_CS], env->segs[R_SS], env->segs[R_DS], env->regs[R_ESP],
                env->eip,        env->eflags,     env->hflags,     env->tr};
    }
};

TEST_F(FarTask, CallGateCopiesParametersToTheInnerStack)
{
    // The caller has pushed its parameters on the ring-3 stack; the gate's count of 3 tells the
    // helper how many dwords to carry over from there.
    for (int i = 0; i < 3; i++) {
        x86_stl_phys(cpu.get(), kStack3 + 4 * i, 0xa0 + i);
    }
    ASSERT_EQ(
        raised([&] { target_i386_helper_lcall_protected(env, GATE32, 0, 0, 0x401007); }).first, -1);
    EXPECT_EQ(env->segs[R_CS].selector, CODE0);
    EXPECT_EQ(env->segs[R_SS].selector, DATA0);
    EXPECT_EQ(env->hflags & HF_CPL_MASK, 0u);
    EXPECT_EQ(env->eip, 0x00401234u);
    // Seven dwords are pushed on the stack named by the TSS: SS, ESP, three parameters, CS and
    // EIP, which is 28 bytes and leaves ESP at 0x8ffe4.
    EXPECT_EQ(env->regs[R_ESP], kStack0 - 7 * 4);
    // From the new ESP up: EIP, CS, the parameters in their order, ESP, SS.
    EXPECT_EQ(words(env->regs[R_ESP], 7),
              (std::vector<uint32_t>{0x401007, CODE3, 0xa0, 0xa1, 0xa2, kStack3, DATA3}));
}

TEST_F(FarTask, SixteenBitGateAndSamePrivilege)
{
    x86_stw_phys(cpu.get(), kStack3, 0x1111);
    x86_stw_phys(cpu.get(), kStack3 + 2, 0x2222);
    // The fourth argument is 1 here and 0 in the 32-bit gate test, yet the pushes are 16-bit here
    // and 32-bit there: the gate's type decides the width, not the operand size of the CALL.
    ASSERT_EQ(
        raised([&] { target_i386_helper_lcall_protected(env, GATE16, 0, 1, 0x401007); }).first, -1);
    uint32_t sp = env->regs[R_ESP];
    // SS, SP, two parameters, CS and IP make six 2-byte words, so ESP drops by 12 to 0x8fff4.
    EXPECT_EQ(sp, kStack0 - 2 * 6);
    EXPECT_EQ(x86_lduw_phys(cpu.get(), sp), 0x1007u) << "a 16-bit gate pushes 16-bit words";
    EXPECT_EQ(x86_lduw_phys(cpu.get(), sp + 2), CODE3);
    EXPECT_EQ(x86_lduw_phys(cpu.get(), sp + 4), 0x1111u);
    EXPECT_EQ(x86_lduw_phys(cpu.get(), sp + 6), 0x2222u);
    EXPECT_EQ(x86_lduw_phys(cpu.get(), sp + 8), kStack3 & 0xffff);
    EXPECT_EQ(x86_lduw_phys(cpu.get(), sp + 10), DATA3);
    EXPECT_EQ(env->eip, 0x5678u);

    // A conforming target keeps the stack and the CPL.
    ring(3);
    // The gate is rewritten with no parameters and a conforming target. Without a change of
    // privilege there is no stack switch, so the 8 bytes checked below are CS and EIP on the
    // ring-3 stack.
    put_gate(GATE32, gate(12, 3, 0), CONF0, 0x2000);
    ASSERT_EQ(
        raised([&] { target_i386_helper_lcall_protected(env, GATE32, 0, 1, 0x401007); }).first, -1);
    EXPECT_EQ(env->regs[R_ESP], kStack3 - 8);
    EXPECT_EQ(env->hflags & HF_CPL_MASK, 3u);
    EXPECT_EQ(env->segs[R_SS].selector, DATA3);
}

struct FaultCase {
    const char *what;
    int cpl;
    std::function<void(CPUX86State *)> fn;
    int want_exc, want_err;
};

// Each case runs one transfer that a check must refuse, then compares the CPU with a snapshot
// taken just before. The expected error code is the offending selector with its RPL bits clear, or
// 0 when the selector is null or when a JMP offset exceeds the limit.
TEST_F(FarTask, ChecksFaultWithNothingChanged)
{
    const FaultCase cases[] = {
        {"JMP through a call gate to a code segment not present is #GP", 3,
         [](CPUX86State *e) { target_i386_helper_ljmp_protected(e, GATE_ABSENT, 0, 0); },
         EXCP0D_GPF, ABSENT_CODE0},
        {"CALL through a gate whose target is not present is #NP", 3,
         [](CPUX86State *e) { target_i386_helper_lcall_protected(e, GATE_ABSENT, 0, 1, 0); },
         EXCP0B_NOSEG, ABSENT_CODE0},
        {"JMP to a null selector", 3,
         [](CPUX86State *e) { target_i386_helper_ljmp_protected(e, 3, 0, 0); }, EXCP0D_GPF, 0},
        {"JMP to non-conforming ring-0 code from ring 3", 3,
         [](CPUX86State *e) { target_i386_helper_ljmp_protected(e, CODE0, 0, 0); }, EXCP0D_GPF,
         CODE0},
        {"JMP beyond the code limit", 0,
         [](CPUX86State *e) { target_i386_helper_ljmp_protected(e, CODE16_0, 0x10000, 0); },
         EXCP0D_GPF, 0},
        {"JMP to a data segment", 0,
         [](CPUX86State *e) { target_i386_helper_ljmp_protected(e, DATA0, 0, 0); }, EXCP0D_GPF,
         DATA0},
        {"JMP to a TSS of higher privilege", 3,
         [](CPUX86State *e) { target_i386_helper_ljmp_protected(e, TSS_B, 0, 0); }, EXCP0D_GPF,
         TSS_B},
        {"CALL to a busy TSS: the busy type is no call target", 0,
         [](CPUX86State *e) { target_i386_helper_lcall_protected(e, TSS_A, 0, 1, 0); }, EXCP0D_GPF,
         TSS_A},
        {"RET to a more privileged level", 3,
         [](CPUX86State *e) { target_i386_helper_lret_protected(e, 1, 0); }, EXCP0D_GPF, CODE0},
        {"IRET with NT to an available TSS", 0,
         [](CPUX86State *e) {
             // NT makes IRET follow the back link in the current TSS instead of popping a frame.
             // The link names TSS_B, which is available rather than busy, so the return is refused
             // with #TS.
             e->eflags |= NT_MASK;
             target_i386_helper_iret_protected(e, 1, 0);
         },
         EXCP0A_TSS, TSS_B},
    };
    for (const FaultCase &c : cases) {
        SCOPED_TRACE(c.what);
        // Resets the segments, ESP and EIP, so one case does not depend on what the previous one
        // left behind. It must come before the stack writes, which use the new ESP.
        ring(c.cpl);
        // For RET: CS = ring 0 code on the stack; for IRET with NT: link B.
        x86_stl_phys(cpu.get(), env->regs[R_ESP], 0x1000);
        x86_stl_phys(cpu.get(), env->regs[R_ESP] + 4, CODE0);
        // Offset 0 of a TSS is the back link. It is written for the IRET case; the other cases do
        // not return through it.
        x86_stw_phys(cpu.get(), kTssA, TSS_B);
        uint32_t eflags_before = env->eflags;
        Snapshot before = snap();
        auto [exc, err] = raised([&] { c.fn(env); });
        EXPECT_EQ(exc, c.want_exc);
        EXPECT_EQ(err, c.want_err);
        // The IRET case sets NT itself after the snapshot was taken, so EFLAGS is put back before
        // comparing. As a consequence this loop does not detect a helper that changes env->eflags.
        env->eflags = eflags_before;
        EXPECT_TRUE(snap() == before);
        // The busy bit in memory is part of the commit, so a refused switch must not have set it.
        EXPECT_FALSE(busy(TSS_B));
    }
}

TEST_F(FarTask, DirectFarCallChecksTheLimitAfterItsPushes)
{
    // At ring 0 the direct call stays on the current stack. CS goes to kStack0 - 4 and the return
    // EIP to kStack0 - 8 before offset 0x12345 is found to be above 0xffff. The error code is the
    // selector here, unlike the 0 of a JMP beyond the limit.
    ring(0);
    auto [exc, err] =
        raised([&] { target_i386_helper_lcall_protected(env, CODE16_0, 0x12345, 1, 0x401007); });
    EXPECT_EQ(exc, EXCP0D_GPF);
    EXPECT_EQ(err, int(CODE16_0));
    EXPECT_EQ(env->regs[R_ESP], kStack0) << "ESP does not move";
    EXPECT_EQ(mem(kStack0 - 8), 0x401007u) << "the pushed words stay";
    EXPECT_EQ(env->segs[R_CS].selector, CODE0);
}

// A return to ring 3 has to pop a second stack pointer and drop data segments that the outer level
// may not use. DS, FS and GS are set up as three different situations for that last step: ring-0
// data, null and conforming code.
TEST_F(FarTask, ReturnToAnOuterLevel)
{
    ring(0);
    // EIP, CS, 8 bytes of parameters, ESP, SS; 8 more bytes on the outer stack.
    uint32_t sp = kStack0 - 0x20;
    env->regs[R_ESP] = sp;
    const uint32_t frame[] = {0x00402000, CODE3, 0, 0, kStack3 - 0x10, DATA3};
    for (int i = 0; i < 6; i++) {
        x86_stl_phys(cpu.get(), sp + 4 * i, frame[i]);
    }
    cpu_x86_load_seg_cache(env, R_DS, DATA0, 0, 0xffffffff, kData0);
    cpu_x86_load_seg_cache(env, R_FS, 0, 0, 0, 0);
    cpu_x86_load_seg_cache(env, R_GS, CONF0, 0, 0xffffffff, kCode0 | DESC_C_MASK);
    // The immediate of 8 is applied twice. The outer ESP and SS are read after EIP, CS and the 8
    // parameter bytes, at sp + 16 and sp + 20, and then 8 is added to the popped ESP: 0x6fff0
    // becomes 0x6fff8.
    ASSERT_EQ(raised([&] { target_i386_helper_lret_protected(env, 1, 8); }).first, -1);
    EXPECT_EQ(env->eip, 0x00402000u);
    EXPECT_EQ(env->segs[R_CS].selector, CODE3);
    EXPECT_EQ(env->segs[R_SS].selector, DATA3);
    EXPECT_EQ(env->hflags & HF_CPL_MASK, 3u);
    EXPECT_EQ(env->regs[R_ESP], kStack3 - 0x10 + 8) << "the immediate skips both stacks";
    EXPECT_EQ(env->segs[R_DS].selector, 0u) << "a ring-0 DS becomes null";
    EXPECT_FALSE(env->segs[R_DS].flags & DESC_P_MASK);
    EXPECT_EQ(env->segs[R_FS].selector, 0u);
    EXPECT_EQ(env->segs[R_FS].flags, 0u) << "a null FS stays as it was";
    EXPECT_EQ(env->segs[R_GS].selector, CONF0) << "conforming code survives";
    EXPECT_EQ(env->segs[R_ES].selector, DATA0 & 0) << "ES held ring-0 data too";
}

TEST_F(FarTask, IretMasksAndVirtual8086)
{
    struct Case {
        const char *what;
        int cpl, iopl;
        uint32_t popped;
        uint32_t want_flags; // the system bits after IRET
    };
    // In the rows for CPL 3 the popped value and the starting IOPL differ on purpose. With IOPL 3
    // the popped image carries IOPL 0 but the result keeps 3, while IF is taken; with IOPL 0 both
    // fields of the image are ignored.
    const Case cases[] = {
        {"CPL 0 changes IF and IOPL", 0, 0, 0x2 | IF_MASK | IOPL_MASK, 0x2 | IF_MASK | IOPL_MASK},
        {"CPL 3 with IOPL 0 changes neither", 3, 0, 0x2 | IF_MASK | IOPL_MASK, 0x2},
        {"CPL 3 with IOPL 3 changes IF, not IOPL", 3, 3, 0x2 | IF_MASK, 0x2 | IF_MASK | IOPL_MASK},
        {"VM from CPL 3 is a protected return", 3, 0, 0x2 | VM_MASK | AC_MASK, 0x2 | AC_MASK},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ring(c.cpl);
        env->eflags = 0x2 | uint32_t(c.iopl) << IOPL_SHIFT;
        uint32_t sp = env->regs[R_ESP];
        x86_stl_phys(cpu.get(), sp, 0x401100);
        x86_stl_phys(cpu.get(), sp + 4, c.cpl ? CODE3 : CODE0);
        // Carry is added to the popped image to show that the arithmetic flags are loaded whatever
        // the privilege. They end up in the lazy state, hence the comparison through
        // cpu_compute_eflags.
        x86_stl_phys(cpu.get(), sp + 8, c.popped | CC_C);
        ASSERT_EQ(raised([&] { target_i386_helper_iret_protected(env, 1, 0); }).first, -1);
        EXPECT_EQ(cpu_compute_eflags(env), c.want_flags | CC_C);
        // A return to the same level pops EIP, CS and EFLAGS, 12 bytes, and leaves SS:ESP out of
        // the frame.
        EXPECT_EQ(env->regs[R_ESP], sp + 12);
    }

    // A 32-bit IRET at CPL 0 with VM set enters virtual-8086 mode.
    ring(0);
    env->hflags2 |= HF2_NMI_MASK;
    uint32_t sp = env->regs[R_ESP];
    // Nine dwords from the top of the stack: EIP, CS, EFLAGS, ESP, SS, ES, DS, FS and GS. The EIP
    // of 0x12345 has a bit above 16 so that the cut to 0x2345 can be seen.
    const uint32_t frame[] = {
        0x12345, 0x1000, 0x2 | VM_MASK | IF_MASK, 0xfffe, 0x2000, 0x3000, 0x4000, 0x5000, 0x6000};
    for (int i = 0; i < 9; i++) {
        x86_stl_phys(cpu.get(), sp + 4 * i, frame[i]);
    }
    ASSERT_EQ(raised([&] { target_i386_helper_iret_protected(env, 1, 0); }).first, -1);
    EXPECT_TRUE(env->eflags & VM_MASK);
    EXPECT_EQ(env->eip, 0x2345u);
    EXPECT_EQ(env->regs[R_ESP], 0xfffeu);
    // Indexed by segment register number, that is ES, CS, SS, DS, FS, GS, which is not the order
    // of the frame. In virtual-8086 mode the base is the selector times 16, so CS 0x1000 gives
    // 0x10000, and 0xf300 is present, writable data with DPL 3.
    const uint32_t want_sel[6] = {0x3000, 0x1000, 0x2000, 0x4000, 0x5000, 0x6000};
    for (int seg = 0; seg < 6; seg++) {
        EXPECT_EQ(env->segs[seg].selector, want_sel[seg]) << seg;
        EXPECT_EQ(env->segs[seg].base, want_sel[seg] << 4) << seg;
        EXPECT_EQ(env->segs[seg].limit, 0xffffu);
        EXPECT_EQ(env->segs[seg].flags, 0xf300u);
    }
    EXPECT_EQ(env->hflags & HF_CPL_MASK, 3u);
    EXPECT_FALSE(env->hflags2 & HF2_NMI_MASK) << "IRET ends NMI blocking";
}

TEST_F(FarTask, TaskSwitchByCallAndBackByIret)
{
    ring(0);
    env->regs[R_EAX] = 0xaaaa0001;
    env->regs[R_EBX] = 0xbbbb0002;
    // Task B: ring 0, its own registers and stack.
    x86_stl_phys(cpu.get(), kTssB + 0x20, 0x00405000);
    // The TSS fields used here are EIP at 0x20, EFLAGS at 0x24, EAX at 0x28 and ESP at 0x38. NT is
    // clear in this image, so the NT seen after the switch comes from the CALL.
    x86_stl_phys(cpu.get(), kTssB + 0x24, 0x2);
    x86_stl_phys(cpu.get(), kTssB + 0x28, 0x11111111);
    x86_stl_phys(cpu.get(), kTssB + 0x38, kStack0 - 0x1000);
    // Order ES, CS, SS, DS, FS, GS, one selector in the low half of each dword from 0x48. The null
    // FS and GS load without a fault.
    const uint32_t segs_b[6] = {DATA0, CODE0, DATA0, DATA0, 0, 0};
    for (int i = 0; i < 6; i++) {
        x86_stw_phys(cpu.get(), kTssB + 0x48 + 4 * i, segs_b[i]);
    }
    // A CALL nests the tasks: it writes the back link, sets NT and keeps the caller's TSS busy,
    // and the IRET further down relies on these three. The last argument is the EIP saved for task
    // A.
    ASSERT_EQ(raised([&] { target_i386_helper_lcall_protected(env, TSS_B, 0, 1, 0x401007); }).first,
              -1);
    EXPECT_EQ(env->tr.selector, TSS_B);
    EXPECT_EQ(env->eip, 0x00405000u);
    EXPECT_EQ(env->regs[R_EAX], 0x11111111u);
    EXPECT_TRUE(env->eflags & NT_MASK);
    EXPECT_TRUE(env->cr[0] & CR0_TS_MASK);
    EXPECT_EQ(x86_lduw_phys(cpu.get(), kTssB), TSS_A) << "back link";
    EXPECT_TRUE(busy(TSS_A));
    EXPECT_TRUE(busy(TSS_B));
    EXPECT_EQ(mem(kTssA + 0x20), 0x401007u) << "the old task resumes after the CALL";
    EXPECT_EQ(mem(kTssA + 0x28), 0xaaaa0001u);

    // IRET with NT returns to task A.
    ASSERT_EQ(raised([&] { target_i386_helper_iret_protected(env, 1, 0x405010); }).first, -1);
    EXPECT_EQ(env->tr.selector, TSS_A);
    EXPECT_EQ(env->eip, 0x401007u);
    EXPECT_EQ(env->regs[R_EAX], 0xaaaa0001u);
    EXPECT_EQ(env->regs[R_EBX], 0xbbbb0002u);
    // The return reverses the nesting: B becomes available again so that it can be called once
    // more, while A has stayed busy throughout.
    EXPECT_FALSE(busy(TSS_B));
    EXPECT_TRUE(busy(TSS_A));
    EXPECT_FALSE(mem(kTssB + 0x24) & NT_MASK) << "the left task's saved NT is cleared";
    EXPECT_EQ(mem(kTssB + 0x20), 0x405010u);
}

TEST_F(FarTask, JumpToA16BitTss)
{
    ring(0);
    env->regs[R_ECX] = 0x12345678;
    // A 16-bit TSS has no slots for FS and GS. FS is loaded with a usable segment first, so the
    // null selector expected below must come from the switch.
    cpu_x86_load_seg_cache(env, R_FS, DATA0, 0, 0xffffffff, kData0);
    x86_stw_phys(cpu.get(), kTss16 + 0x0e, 0x1000);
    x86_stw_phys(cpu.get(), kTss16 + 0x10, 0x2);
    x86_stw_phys(cpu.get(), kTss16 + 0x14, 0xbeef); // CX
    // ES, CS, SS and DS sit in consecutive 2-byte slots from 0x22; IP is at 0x0e and FLAGS at
    // 0x10.
    const uint32_t segs[4] = {DATA0, CODE0, DATA0, DATA0};
    for (int i = 0; i < 4; i++) {
        x86_stw_phys(cpu.get(), kTss16 + 0x22 + 2 * i, segs[i]);
    }
    ASSERT_EQ(raised([&] { target_i386_helper_ljmp_protected(env, TSS_16, 0, 0x401007); }).first,
              -1);
    EXPECT_EQ(env->regs[R_ECX], 0x1234beefu) << "only the low half";
    EXPECT_EQ(env->segs[R_FS].selector, 0u);
    EXPECT_EQ(env->segs[R_GS].selector, 0u);
    EXPECT_EQ(env->eip, 0x1000u);
    EXPECT_FALSE(busy(TSS_A)) << "JMP frees the old task";
    EXPECT_TRUE(busy(TSS_16));
    EXPECT_FALSE(env->eflags & NT_MASK);
    EXPECT_EQ(x86_lduw_phys(cpu.get(), kTssA + 0x20), 0x1007u);
}

// Errors in the LDT selector or the segments of the new TSS are found after TR, EIP and the
// registers have been replaced, so they are raised with the new task's state already in place. The
// debug trap requested by the T bit also arrives there.
TEST_F(FarTask, LateFaultsBelongToTheNewTask)
{
    struct Case {
        const char *what;
        uint32_t ldt, cs, trap;
        int want_exc, want_err;
    };
    // 0x64 has bit 2 set, which would point into an LDT, while an LDT descriptor must come from
    // the GDT. Both #TS cases report the bad selector as the error code.
    const Case cases[] = {
        {"LDT selector with TI set", 0x64, CODE0, 0, EXCP0A_TSS, 0x64},
        {"CS a data segment", 0, DATA0, 0, EXCP0A_TSS, DATA0},
        {"the T bit traps after the switch", 0, CODE0, 1, EXCP01_DB, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The previous case left TSS_B busy and loaded in TR, and a JMP to a busy TSS would be
        // refused before the late checks. build_tables ends at ring 3, so ring(0) has to follow it
        // to pass the privilege check on TSS_B.
        build_tables();
        ring(0);
        env->dr[6] = 0;
        x86_stl_phys(cpu.get(), kTssB + 0x20, 0x00405000);
        x86_stl_phys(cpu.get(), kTssB + 0x24, 0x2);
        const uint32_t segs_b[6] = {DATA0, c.cs, DATA0, DATA0, 0, 0};
        for (int i = 0; i < 6; i++) {
            x86_stw_phys(cpu.get(), kTssB + 0x48 + 4 * i, segs_b[i]);
        }
        // 0x60 is the LDT selector, and bit 0 of the word at 0x64 is the T bit.
        x86_stw_phys(cpu.get(), kTssB + 0x60, c.ldt);
        x86_stw_phys(cpu.get(), kTssB + 0x64, c.trap);
        auto [exc, err] =
            raised([&] { target_i386_helper_ljmp_protected(env, TSS_B, 0, 0x401007); });
        EXPECT_EQ(exc, c.want_exc);
        EXPECT_EQ(err, c.want_err);
        EXPECT_EQ(env->tr.selector, TSS_B) << "raised in the new task";
        EXPECT_EQ(env->eip, 0x00405000u);
        if (c.trap) {
            EXPECT_TRUE(env->dr[6] & DR6_BT);
        }
    }
}

TEST_F(FarTask, TaskGateDeliveryPushesTheErrorCodeInTheNewTask)
{
    ring(3);
    x86_stl_phys(cpu.get(), kIdt + 13 * 8, uint32_t(TSS_B) << 16);
    // 0x8500 is a present task gate. It has no offset, because the entry point comes from the EIP
    // in the TSS it names.
    x86_stl_phys(cpu.get(), kIdt + 13 * 8 + 4, DESC_P_MASK | 5 << DESC_TYPE_SHIFT);
    x86_stl_phys(cpu.get(), kTssB + 0x20, 0x00405000);
    x86_stl_phys(cpu.get(), kTssB + 0x24, 0x2);
    x86_stl_phys(cpu.get(), kTssB + 0x38, kStack0 - 0x1000);
    const uint32_t segs_b[6] = {DATA0, CODE0, DATA0, DATA0, 0, 0};
    for (int i = 0; i < 6; i++) {
        x86_stw_phys(cpu.get(), kTssB + 0x48 + 4 * i, segs_b[i]);
    }
    ASSERT_FALSE(run_helper(cpu.get(), [&] { do_interrupt_all(cpu.get(), 13, 0, 0x1234, 0, 0); }));
    EXPECT_EQ(env->tr.selector, TSS_B);
    // Task B's 32-bit TSS makes the error code a 4-byte push on the new task's stack, from 0x8f000
    // down to 0x8effc.
    EXPECT_EQ(env->regs[R_ESP], kStack0 - 0x1000 - 4);
    EXPECT_EQ(mem(env->regs[R_ESP]), 0x1234u);
    EXPECT_EQ(x86_lduw_phys(cpu.get(), kTssB), TSS_A);
    EXPECT_TRUE(env->eflags & NT_MASK);
    // The vector is delivered as a fault, not as a software interrupt, so the current EIP set by
    // ring(3) is saved and the next-EIP argument of 0 is not used.
    EXPECT_EQ(mem(kTssA + 0x20), 0x401000u) << "the faulting EIP is saved";
}

TEST_F(FarTask, TaskSwitchClearsLocalBreakpointEnables)
{
    ring(0);
    env->dr[0] = 0x1000;
    env->dr[1] = 0x2000;
    // Slot 0 local, slot 1 global, both 4-byte write watchpoints.
    cpu_x86_update_dr7(env, 0x1 | 0x8 | (0xd << 16) | (0xd << 20));
    ASSERT_NE(env->cpu_watchpoint[0], nullptr);
    ASSERT_NE(env->cpu_watchpoint[1], nullptr);
    // Keeping the pointer shows that the global watchpoint is left in place rather than removed
    // and inserted again.
    CPUWatchpoint *kept = env->cpu_watchpoint[1];
    x86_stl_phys(cpu.get(), kTssB + 0x20, 0x00405000);
    x86_stl_phys(cpu.get(), kTssB + 0x24, 0x2);
    const uint32_t segs_b[6] = {DATA0, CODE0, DATA0, DATA0, 0, 0};
    for (int i = 0; i < 6; i++) {
        x86_stw_phys(cpu.get(), kTssB + 0x48 + 4 * i, segs_b[i]);
    }
    ASSERT_EQ(raised([&] { target_i386_helper_ljmp_protected(env, TSS_B, 0, 0); }).first, -1);
    EXPECT_EQ(env->dr[7] & 0xff, 0x8u);
    EXPECT_EQ(env->cpu_watchpoint[0], nullptr);
    EXPECT_EQ(env->cpu_watchpoint[1], kept) << "the global slot keeps its watchpoint";
    cpu_x86_update_dr7(env, 0);
}

TEST_F(FarTask, IoPermissionBitmap)
{
    ring(3);
    // Bitmap at 0x68: port 0x60 and bit 7 of byte 0x7f denied.
    x86_stw_phys(cpu.get(), kTssA + 0x66, 0x68);
    // The limit of 0xe9 makes 0x81 the last bitmap byte inside the TSS. Port 0x410 needs byte
    // 0x82, at 0xea, and is refused for that reason. put changes just the descriptor in memory, so
    // the cached TR on the next line needs the same limit.
    put(TSS_A, kTssA, 0x68 + 0x80 + 1, kTss32);
    env->tr = {TSS_A, kTssA, 0x68 + 0x80 + 1, kTss32};
    // A set bit denies a port: port p is bit p & 7 of byte p >> 3. Port 0x60 is bit 0 of byte
    // 0x0c, and 0x80 in byte 0x7f is port 0x3ff.
    x86_stb_phys(cpu.get(), kTssA + 0x68 + (0x60 >> 3), 1);
    x86_stb_phys(cpu.get(), kTssA + 0x68 + 0x7f, 0x80);
    struct Case {
        const char *what;
        uint32_t port, size;
        bool backdoor;
        bool allowed;
    };
    // An access is refused if one of its ports is denied. The word at 0x5f spans bit 7 of byte
    // 0x0b and bit 0 of byte 0x0c, so the check has to look across a byte boundary. Port 0x5658
    // lies far beyond the limit and passes through the backdoor flag, not through the bitmap.
    const Case cases[] = {
        {"port 0x60 denied", 0x60, 1, false, false},
        {"port 0x61 allowed", 0x61, 1, false, true},
        {"a word at 0x5f covers 0x60", 0x5f, 2, false, false},
        {"2 bytes at 0x3fe: bit 7 of byte 0x7f", 0x3fe, 2, false, false},
        {"backdoor port without the device", 0x5658, 4, false, false},
        {"backdoor port with the device", 0x5658, 4, true, true},
        {"beyond the TSS limit", 0x410, 1, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        vmport_tcg_backdoor_enabled = c.backdoor;
        auto [exc, err] = raised([&] { target_i386_helper_check_io(env, c.port, c.size); });
        EXPECT_EQ(exc, c.allowed ? -1 : EXCP0D_GPF);
        EXPECT_EQ(err, 0);
    }
    // The flag is a global, not part of the CPU, so it would leak into later tests if it stayed
    // set.
    vmport_tcg_backdoor_enabled = false;
    // OUT of 2 bytes to 0x3ff: bit 7 of byte 0x7f and bit 0 of byte 0x80.
    x86_stb_phys(cpu.get(), kTssA + 0x68 + 0x7f, 0);
    // Port 0x3ff is now allowed and 0x400 denied, so the 2-byte access fails on its second port
    // while the 1-byte access passes.
    x86_stb_phys(cpu.get(), kTssA + 0x68 + 0x80, 1);
    EXPECT_EQ(raised([&] { target_i386_helper_check_io(env, 0x3ff, 2); }).first, EXCP0D_GPF);
    EXPECT_EQ(raised([&] { target_i386_helper_check_io(env, 0x3ff, 1); }).first, -1);
    // A busy TSS in TR is no bitmap.
    env->tr.flags = 0x8b00;
    // Port 0x61 was allowed above with the available type in TR, so the change of type alone
    // causes this fault.
    EXPECT_EQ(raised([&] { target_i386_helper_check_io(env, 0x61, 1); }).first, EXCP0D_GPF);
}

// With paging, a page fault on the inner stack or on the new TSS comes
// before any register or descriptor changes.
TEST_F(FarTask, PageFaultsBeforeTheCommit)
{
    constexpr uint32_t kPd = 0x200000;
    for (uint32_t a = kPd; a < kPd + 0x1000; a += 4) {
        x86_stl_phys(cpu.get(), a, 0);
    }
    // One 4 MiB page, present, writable and open to user code, maps the low addresses onto
    // themselves and covers the tables and stacks. The rest of the directory is zero, so
    // 0x00400000 and above is not present.
    x86_stl_phys(cpu.get(), kPd, 0x0 | 0x1 | 0x2 | 0x4 | 0x20 | 0x40 | 0x80); // 0-4 MiB
    env->cr[3] = kPd;
    env->cr[4] = CR4_PSE_MASK;
    env->cr[0] |= CR0_PG_MASK;

    struct Case {
        const char *what;
        std::function<void()> prepare;
        std::function<void(CPUX86State *)> fn;
        uint32_t want_cr2;
    };
    // With ESP0 = 0x00500000 the first push goes to 0x004ffffc, and that is the address CR2 must
    // show. The task switch instead faults at the very start of the new TSS, so CR2 is its base.
    const Case cases[] = {
        {"call gate to ring 0 with ESP0 in a page not present",
         [&] { x86_stl_phys(cpu.get(), kTssA + 4, 0x00500000); },
         [](CPUX86State *e) { target_i386_helper_lcall_protected(e, GATE32, 0, 1, 0x401007); },
         0x004ffffc},
        {"task switch to a TSS in a page not present",
         [&] { put(TSS_B, 0x00600000, 0x67, kTss32); },
         [](CPUX86State *e) { target_i386_helper_ljmp_protected(e, TSS_B, 0, 0x401007); },
         0x00600000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The expected CR2 tells the two cases apart: the task switch needs ring 0 to reach a
        // DPL-0 TSS, the call gate needs ring 3 so that the stack is switched.
        ring(c.want_cr2 == 0x00600000 ? 0 : 3);
        c.prepare();
        Snapshot before = snap();
        // The outgoing state is saved to this slot during a switch, so an unchanged value shows
        // that the fault came before the save.
        uint32_t saved_eip = mem(kTssA + 0x20);
        auto [exc, err] = raised([&] { c.fn(env); });
        EXPECT_EQ(exc, EXCP0E_PAGE);
        EXPECT_EQ(env->cr[2], c.want_cr2);
        EXPECT_TRUE(snap() == before);
        EXPECT_TRUE(busy(TSS_A));
        EXPECT_EQ(mem(kTssA + 0x20), saved_eip) << "the old TSS is not written either";
    }
}

// Interrupt delivery with paging: the IDT and the TSS are read through the
// walk, and a ring-0 stack in a page that is not present faults with CR2 on
// the push before any register changes.
TEST_F(FarTask, DeliveryThroughPagedTables)
{
    constexpr uint32_t kPd = 0x200000;
    for (uint32_t a = kPd; a < kPd + 0x1000; a += 4) {
        x86_stl_phys(cpu.get(), a, 0);
    }
    x86_stl_phys(cpu.get(), kPd, 0x0 | 0x1 | 0x2 | 0x4 | 0x20 | 0x40 | 0x80); // 0-4 MiB
    env->cr[3] = kPd;
    env->cr[4] = CR4_PSE_MASK;
    env->cr[0] |= CR0_PG_MASK;
    // Vector 0x40: a DPL-3 interrupt gate to CODE0:0x1000.
    x86_stl_phys(cpu.get(), kIdt + 0x40 * 8, (CODE0 << 16) | 0x1000);
    // 0xee00 is a present 32-bit interrupt gate. Its DPL of 3 is needed because the vector is
    // delivered below as a software interrupt from ring 3, which is checked against the gate's
    // DPL.
    x86_stl_phys(cpu.get(), kIdt + 0x40 * 8 + 4, DESC_P_MASK | 14 << DESC_TYPE_SHIFT | 3 << 13);
    ring(3);

    ASSERT_FALSE(
        run_helper(cpu.get(), [&] { do_interrupt_all(cpu.get(), 0x40, 1, 0, 0x401002, 0); }));
    EXPECT_EQ(env->eip, 0x1000u);
    // SS, ESP, EFLAGS, CS and EIP make five dwords. The EIP on top is the next-EIP argument
    // 0x401002, as befits a software interrupt that resumes after its instruction.
    EXPECT_EQ(env->regs[R_ESP], kStack0 - 20);
    EXPECT_EQ(mem(env->regs[R_ESP]), 0x401002u);
    EXPECT_TRUE(x86_ldl_phys(cpu.get(), kPd) & 0x20) << "the walk set A";

    ring(3);
    x86_stl_phys(cpu.get(), kTssA + 4, 0x00500000);
    Snapshot before = snap();
    // Starts from the idle nesting state, so the page fault is recorded as itself; left over from
    // an earlier page fault, this field would turn it into a double fault.
    env->old_exception = -1;
    EXPECT_TRUE(
        run_helper(cpu.get(), [&] { do_interrupt_all(cpu.get(), 0x40, 1, 0, 0x401002, 0); }));
    EXPECT_EQ(cpu->parent_obj.exception_index, EXCP0E_PAGE);
    // Of the low three bits, the write bit is set while the present and user bits are clear. The
    // push counts as a supervisor access even though the interrupted code ran at CPL 3.
    EXPECT_EQ(env->error_code, 2) << "a supervisor write to a page not present";
    EXPECT_EQ(env->cr[2], 0x004ffffcu);
    EXPECT_TRUE(snap() == before);
}

} // namespace
