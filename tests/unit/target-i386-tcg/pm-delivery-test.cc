// Protected-mode interrupt delivery over flat RAM with paging off: every
// gate type, privilege changes through the TSS, virtual-8086 exits and the
// checks in their order, with nothing changed when one fails.
#include "util/osdep.h"
#include "util/error.h"
#include "util/log.h"
#include "target/i386/gdbstub.h"
#include "target/i386/tcg/excp-helper.h"
#include "target/i386/tcg/seg-helper.h"
#include "target-i386/x86-ram-fixture.h"

#include "target-i386-tcg/helper-loop.h"

#include <fstream>
#include <sstream>
#include <vector>

namespace
{

// Each row of a table becomes a complete guest: the fixture writes descriptors, one IDT gate and a
// TSS into RAM, loads the segment caches to match, and an interrupt is then delivered through that
// gate. The outcome is read back from the CPU state and the stack memory, either as a pushed frame
// or as a fault that left the state alone. Delivery changes registers, flags and stacks, so the
// setup has to run again before each one. The same rows also serve the check of the event word in
// the VMCB and the check of the interrupt log.
constexpr uint32_t kGdt = 0x1000, kIdt = 0x2000, kTss = 0x3000;
constexpr uint32_t kRing0Stack = 0x90000, kUserStack = 0x70000;

// Selectors of the test GDT.
constexpr uint32_t CODE0 = 0x08, DATA0 = 0x10, CODE3 = 0x1b, DATA3 = 0x23, TSS = 0x28,
                   CONFORMING0 = 0x30, ABSENT_CODE0 = 0x38, DATA0_AS_TARGET = 0x40, CODE16_0 = 0x48;

// These are descriptor high words without base and limit: 0xc00000 is 4 KiB granularity plus
// 32-bit size, and the access byte below it differs by DPL (0x9b and 0xfb for code). With limit
// 0xfffff a segment spans 4 GiB. The bits sit where the segment caches keep them too, so prepare()
// passes the same constants to both.
constexpr uint32_t kFlatCode0 = 0xc09b00, kFlatData0 = 0xc09300, kFlatCode3 = 0xc0fb00,
                   kFlatData3 = 0xc0f300;

// The RPL and table bits are masked off the selector, so CODE3 (0x1b) lands at offset 0x18. For
// the TSS, base 0x3000 and limit 0x67 give the words 0x30000067 and 0x00008900.
void put_desc(X86CPU *cpu, uint32_t table, uint32_t sel, uint32_t base, uint32_t limit,
              uint32_t flags)
{
    // The 32-bit shift drops the upper half of the base, which the high word carries in two
    // separate bytes.
    uint32_t e1 = (base << 16) | (limit & 0xffff);
    uint32_t e2 = ((base >> 16) & 0xff) | (base & 0xff000000) | (limit & 0xf0000) | flags;
    x86_stl_phys(cpu, table + (sel & ~7u), e1);
    x86_stl_phys(cpu, table + (sel & ~7u) + 4, e2);
}

// Rows that expect a fault can stop after want_err, because the frame and the fields behind it
// have defaults. A vm86 row must also give cpl 3, since the stack pointer and the expected stack
// are chosen from cpl alone.
struct PmCase {
    const char *what;
    int cpl;       // 0 or 3 (the user selectors at 3)
    bool vm86;     // virtual-8086 mode (CPL 3)
    int gate_type; // 5, 6, 7, 14, 15 or a bad one
    int gate_dpl;
    uint32_t target;
    bool gate_present;
    int intno, is_int, is_hw;
    uint32_t tr_flags_type; // 9 available, 11 busy (32-bit)
    // The ring-0 ESP and SS take offsets 4 to 11, so a limit of 0x67 covers them, while 0x9 ends
    // inside the pair and must give #TS with the TSS selector.
    uint32_t tr_limit;
    uint32_t tss_ss0;
    // Result: a raised exception and error code, or (want_exc -1) the frame
    // from the lowest address up, the new CS and SS selectors and IF.
    int want_exc, want_err;
    // Entries are dwords for a 32-bit gate and words for a 16-bit one, so values for a 16-bit gate
    // have to be cut to 16 bits in the row.
    std::vector<uint32_t> frame = {};
    uint32_t want_cs = 0, want_ss = 0;
    bool want_if = false;
};

// Software interrupts must push NEXT and all other events EIP, so the two differ to show which one
// was saved.
constexpr uint32_t EIP = 0x401000, NEXT = 0x401002, ESP3 = kUserStack - 0x10;
// RF is left out here, so an RF bit in a pushed frame can only come from the delivery itself.
constexpr uint32_t FL = 0x2 | IF_MASK; // flags before delivery
constexpr uint32_t VMFL = 0x2 | IF_MASK | VM_MASK;

// Other tests pick rows 0 to 3 by index, so new rows belong at the end. An error code that names a
// gate is vector * 8 + 2, for example 3 * 8 + 2 = 0x1a for INT3; one that names a selector has the
// RPL cleared, so CODE3 gives 0x18.
const PmCase pm_cases[] = {
    {"#PF at CPL 3 through a 32-bit interrupt gate to ring 0",
     3,
     false,
     14,
     0,
     CODE0,
     true,
     14,
     0,
     0,
     9,
     0x67,
     DATA0,
     -1,
     0,
     {0x6, EIP, CODE3, FL | RF_MASK, ESP3, DATA3},
     CODE0,
     DATA0,
     false},
    {"INT 0x80 through a DPL-3 trap gate keeps IF, no RF, no error code",
     3,
     false,
     15,
     3,
     CODE0,
     true,
     0x80,
     1,
     0,
     9,
     0x67,
     DATA0,
     -1,
     0,
     {NEXT, CODE3, FL, ESP3, DATA3},
     CODE0,
     DATA0,
     true},
    {"hardware interrupt at CPL 0 through a 16-bit interrupt gate",
     0,
     false,
     6,
     0,
     CODE16_0,
     true,
     0x20,
     0,
     1,
     9,
     0x67,
     DATA0,
     -1,
     0,
     {EIP & 0xffff, CODE0, (FL | RF_MASK) & 0xffff},
     CODE16_0,
     DATA0,
     false},
    {"#GP at CPL 0 through a 32-bit trap gate, same stack",
     0,
     false,
     15,
     0,
     CODE0,
     true,
     13,
     0,
     0,
     9,
     0x67,
     DATA0,
     -1,
     0,
     {0x5, EIP, CODE0, FL | RF_MASK},
     CODE0,
     DATA0,
     true},
    {"INT3 frame carries no RF",
     0,
     false,
     14,
     3,
     CODE0,
     true,
     3,
     1,
     0,
     9,
     0x67,
     DATA0,
     -1,
     0,
     {NEXT, CODE0, FL},
     CODE0,
     DATA0,
     false},
    {"virtual-8086 interrupt to ring 0 pushes the data selectors",
     3,
     true,
     14,
     3,
     CODE0,
     true,
     0x21,
     1,
     0,
     9,
     0x67,
     DATA0,
     -1,
     0,
     {NEXT, 0x5000, VMFL, ESP3, 0x7000, 0x4444, 0x3333, 0x2222, 0x1111},
     CODE0,
     DATA0,
     false},
    {"TR holding a busy 32-bit TSS still gives the ring-0 stack",
     3,
     false,
     14,
     0,
     CODE0,
     true,
     14,
     0,
     0,
     11,
     0x67,
     DATA0,
     -1,
     0,
     {0x6, EIP, CODE3, FL | RF_MASK, ESP3, DATA3},
     CODE0,
     DATA0,
     false},
    {"INT3 through a DPL-0 gate at CPL 3", 3, false, 14, 0, CODE0, true, 3, 1, 0, 9, 0x67, DATA0,
     13, 0x1a},
    {"virtual-8086 interrupt to a ring-3 handler", 3, true, 14, 3, CODE3, true, 0x21, 1, 0, 9, 0x67,
     DATA0, 13, int(CODE3 & 0xfffc)},
    {"gate not present", 0, false, 14, 0, CODE0, false, 0x30, 0, 1, 9, 0x67, DATA0, 11,
     0x30 * 8 + 2},
    {"call-gate type in the IDT", 0, false, 12, 0, CODE0, true, 0x30, 0, 1, 9, 0x67, DATA0, 13,
     0x30 * 8 + 2},
    {"null target selector", 0, false, 14, 0, 0, true, 0x30, 0, 1, 9, 0x67, DATA0, 13, 0},
    {"target is a data segment", 0, false, 14, 0, DATA0_AS_TARGET, true, 0x30, 0, 1, 9, 0x67, DATA0,
     13, int(DATA0_AS_TARGET)},
    {"target beyond the GDT", 0, false, 14, 0, 0x1f8, true, 0x30, 0, 1, 9, 0x67, DATA0, 13, 0x1f8},
    {"target DPL above CPL", 0, false, 14, 0, CODE3, true, 0x30, 0, 1, 9, 0x67, DATA0, 13,
     int(CODE3 & 0xfffc)},
    {"target not present", 0, false, 14, 0, ABSENT_CODE0, true, 0x30, 0, 1, 9, 0x67, DATA0, 11,
     int(ABSENT_CODE0)},
    {"conforming ring-0 code runs at CPL 3 on the same stack",
     3,
     false,
     14,
     3,
     CONFORMING0,
     true,
     0x30,
     0,
     1,
     9,
     0x67,
     DATA0,
     -1,
     0,
     {EIP, CODE3, FL | RF_MASK},
     CONFORMING0 | 3,
     DATA3,
     false},
    {"TSS stack selector with the wrong RPL", 3, false, 14, 0, CODE0, true, 14, 0, 0, 9, 0x67,
     DATA0 | 3, 10, int(DATA0)},
    {"TSS stack selector of a code segment", 3, false, 14, 0, CODE0, true, 14, 0, 0, 9, 0x67, CODE0,
     10, int(CODE0)},
    {"null TSS stack selector", 3, false, 14, 0, CODE0, true, 14, 0, 0, 9, 0x67, 0, 10, 0},
    {"TSS too short for the ring-0 stack", 3, false, 14, 0, CODE0, true, 14, 0, 0, 9, 0x9, DATA0,
     10, int(TSS)},
    {"vector beyond the IDT limit", 0, false, 14, 0, CODE0, true, 0x100 - 1, 0, 1, 9, 0x67, DATA0,
     13, 0xff * 8 + 2},
};

class ProtectedModeDelivery : public X86RamTest
{
  protected:
    // This sets up everything a row depends on except the nested-guest bit in hflags, which a test
    // that sets it must clear again.
    void prepare(const PmCase &t)
    {
        // Protection is on and paging off, so linear addresses equal the physical ones the tables
        // are written to.
        env->cr[0] = CR0_PE_MASK | 0x10;
        env->a20_mask = -1;
        // The limit 0x4f ends with the descriptor at 0x48, so a target of 0x1f8 lies outside the
        // table.
        env->gdt = {0, kGdt, 0x4f, 0};
        // 256 gates of 8 bytes end at 0x7ff. For vector 0xff the limit is 0x7f7, one byte before
        // its gate at 0x7f8, so that row fails on the limit although a valid gate is written
        // there.
        env->idt = {0, kIdt, uint32_t(t.intno == 0xff ? 0x7f7 : 0x7ff), 0};
        put_desc(cpu.get(), kGdt, CODE0, 0, 0xfffff, kFlatCode0);
        put_desc(cpu.get(), kGdt, DATA0, 0, 0xfffff, kFlatData0);
        put_desc(cpu.get(), kGdt, CODE3, 0, 0xfffff, kFlatCode3);
        put_desc(cpu.get(), kGdt, DATA3, 0, 0xfffff, kFlatData3);
        put_desc(cpu.get(), kGdt, TSS, kTss, 0x67, 0x008900);
        put_desc(cpu.get(), kGdt, CONFORMING0, 0, 0xfffff, 0xc09f00);
        put_desc(cpu.get(), kGdt, ABSENT_CODE0, 0, 0xfffff, kFlatCode0 & ~DESC_P_MASK);
        put_desc(cpu.get(), kGdt, DATA0_AS_TARGET, 0, 0xfffff, kFlatData0);
        put_desc(cpu.get(), kGdt, CODE16_0, 0, 0xffff, 0x009b00);
        // The gate.
        uint32_t handler = 0x00801234;
        // The handler has a non-zero upper half, so the final EIP shows that both halves of the
        // gate's offset were joined.
        x86_stl_phys(cpu.get(), kIdt + t.intno * 8, (t.target << 16) | (handler & 0xffff));
        x86_stl_phys(cpu.get(), kIdt + t.intno * 8 + 4,
                     (handler & 0xffff0000) | (t.gate_present ? DESC_P_MASK : 0) |
                         (t.gate_dpl << 13) | (t.gate_type << 8));
        // 32-bit TSS: ESP0 at 4, SS0 at 8.
        x86_stl_phys(cpu.get(), kTss + 4, kRing0Stack);
        x86_stl_phys(cpu.get(), kTss + 8, t.tss_ss0);
        // The row's TSS type and limit go only into the TR cache; the descriptor in the GDT is the
        // same for every row.
        env->tr = {TSS, kTss, t.tr_limit, DESC_P_MASK | (t.tr_flags_type << DESC_TYPE_SHIFT)};
        env->eflags = t.vm86 ? VMFL : FL;
        if (t.vm86) {
            // The selectors are all different, so a data segment pushed in the wrong place shows
            // up in the frame. Each base is the selector times 16, as in real mode.
            static const uint32_t sel[] = {0x4444, 0x5000, 0x7000, 0x3333, 0x2222, 0x1111};
            for (int r = 0; r < 6; r++) {
                uint32_t s = r == R_SS ? 0x7000 : sel[r];
                cpu_x86_load_seg_cache(env, r, s, s << 4, 0xffff,
                                       DESC_P_MASK | DESC_S_MASK | (3 << 13) | 0x300);
            }
            env->hflags |= 3;
        } else if (t.cpl == 3) {
            cpu_x86_load_seg_cache(env, R_CS, CODE3, 0, 0xffffffff, kFlatCode3);
            cpu_x86_load_seg_cache(env, R_SS, DATA3, 0, 0xffffffff, kFlatData3);
        } else {
            cpu_x86_load_seg_cache(env, R_CS, CODE0, 0, 0xffffffff, kFlatCode0);
            cpu_x86_load_seg_cache(env, R_SS, DATA0, 0, 0xffffffff, kFlatData0);
        }
        env->eip = EIP;
        env->regs[R_ESP] = t.cpl == 3 ? ESP3 : kRing0Stack;
        // No earlier exception is in progress; the log test expects this value printed as
        // "0xffffffff (none)".
        env->old_exception = -1;
        // Poison both stacks below their tops.
        for (uint32_t a = 0; a < 0x40; a += 4) {
            // The poison covers 16 dwords, more than the longest frame of nine, and lets a failing
            // row prove that nothing was pushed.
            x86_stl_phys(cpu.get(), kRing0Stack - 0x40 + a, 0xdeadbeef);
            x86_stl_phys(cpu.get(), ESP3 - 0x40 + a, 0xdeadbeef);
        }
    }
};

TEST_F(ProtectedModeDelivery, GatesPrivilegeChangesAndChecks)
{
    for (const PmCase &t : pm_cases) {
        SCOPED_TRACE(t.what);
        prepare(t);
        // These values must equal the first frame entry of the rows for vectors 14 and 13; other
        // vectors push no error code.
        int error_code = t.intno == 14 ? 0x6 : t.intno == 13 ? 0x5 : 0;
        bool left = run_helper(cpu.get(), [&] {
            do_interrupt_all(cpu.get(), t.intno, t.is_int, error_code, NEXT, t.is_hw);
        });
        // A failed delivery must leave EIP, ESP, EFLAGS and the first slot of the ring-0 stack as
        // prepare() set them.
        if (t.want_exc >= 0) {
            EXPECT_TRUE(left);
            EXPECT_EQ(cpu->parent_obj.exception_index, t.want_exc);
            EXPECT_EQ(env->error_code, t.want_err);
            EXPECT_EQ(env->eip, EIP);
            EXPECT_EQ(env->regs[R_ESP], t.cpl == 3 ? ESP3 : kRing0Stack);
            EXPECT_EQ(env->eflags, t.vm86 ? VMFL : FL);
            EXPECT_EQ(x86_ldl_phys(cpu.get(), kRing0Stack - 4), 0xdeadbeefu);
            continue;
        }
        ASSERT_FALSE(left);
        // Bit 3 of the gate type tells 32-bit gates (14, 15) from 16-bit ones (6).
        bool big = t.gate_type & 8;
        // Conforming code keeps the caller's privilege, so it stays on the user stack even though
        // its descriptor says DPL 0.
        bool inner = t.cpl == 3 && t.target != CONFORMING0;
        uint32_t top = t.cpl == 3 && !inner ? ESP3 : kRing0Stack;
        uint32_t size = big ? 4 : 2;
        // Six dwords from 0x90000 leave ESP at 0x8ffe8; three words leave it at 0x8fffa.
        uint32_t sp = top - size * uint32_t(t.frame.size());
        EXPECT_EQ(env->regs[R_ESP], sp);
        for (size_t i = 0; i < t.frame.size(); i++) {
            uint32_t a = sp + size * uint32_t(i);
            uint32_t got = big ? x86_ldl_phys(cpu.get(), a) : x86_lduw_phys(cpu.get(), a);
            EXPECT_EQ(got, t.frame[i]) << "frame word " << i;
        }
        EXPECT_EQ(env->segs[R_CS].selector, t.want_cs);
        EXPECT_EQ(env->segs[R_SS].selector, t.want_ss);
        EXPECT_EQ(env->eip, 0x00801234u);
        EXPECT_EQ(bool(env->eflags & IF_MASK), t.want_if);
        EXPECT_EQ(env->eflags & (TF_MASK | VM_MASK | RF_MASK | NT_MASK), 0u);
        // The new CPL has to agree with the RPL of the stack selector: 0 after a switch to ring 0,
        // 3 for the conforming handler.
        EXPECT_EQ(env->hflags & HF_CPL_MASK, t.want_ss & 3);
        // The old values mean nothing as protected-mode selectors, so after they are pushed the
        // four registers must be null.
        if (t.vm86) {
            for (int r : {R_ES, R_DS, R_FS, R_GS}) {
                EXPECT_EQ(env->segs[r].selector, 0u);
                EXPECT_EQ(env->segs[r].base, 0u);
                EXPECT_EQ(env->segs[r].flags, 0u);
            }
        }
    }
}

// In a nested guest each delivery is recorded in the VMCB's event word
// (vector, type, the error-code bit and code) and the word's valid bit goes
// again once the frame is pushed; an event already recorded stays.
TEST_F(ProtectedModeDelivery, NestedGuestRecordsTheEventInTheVmcb)
{
    // kErrWord marks the error-code field; finding it unchanged proves that the field was not
    // written.
    constexpr uint32_t kVmcb = 0x60000, kErrWord = 0x5a5a5a5a;
    struct EventCase {
        const char *what;
        const PmCase &gate;
        int error_code;
        uint32_t preset; // the event word before delivery
        uint32_t want_word, want_err;
    };
    // The low byte is the vector, bits 8 to 10 the type (3 exception, 4 software interrupt) and
    // bit 11 says an error code is present. So #GP gives 0x0d + 0x300 + 0x800 = 0x0b0d, and INT
    // 0x80 gives 0x0480. The last row shows 0x80000e0e losing just its valid bit, bit 31.
    const EventCase cases[] = {
        {"#GP: an exception with its error code", pm_cases[3], 0x5, 0, 0x0b0d, 0x5},
        {"INT 0x80: a software interrupt", pm_cases[1], 0, 0, 0x0480, kErrWord},
        {"an external interrupt counts as an exception without a code", pm_cases[2], 0, 0, 0x0320,
         kErrWord},
        {"a valid recorded event is kept", pm_cases[3], 0x5, 0x80000e0e, 0x0e0e, kErrWord},
    };
    for (const EventCase &c : cases) {
        SCOPED_TRACE(c.what);
        prepare(c.gate);
        env->hflags |= HF_GUEST_MASK;
        env->vm_vmcb = kVmcb;
        x86_stl_phys(cpu.get(), kVmcb + 0xa8, c.preset);
        x86_stl_phys(cpu.get(), kVmcb + 0xac, kErrWord);
        EXPECT_FALSE(run_helper(cpu.get(), [&] {
            do_interrupt_all(cpu.get(), c.gate.intno, c.gate.is_int, c.error_code, NEXT,
                             c.gate.is_hw);
        }));
        EXPECT_EQ(env->eip, 0x00801234u) << "delivered";
        EXPECT_EQ(x86_ldl_phys(cpu.get(), kVmcb + 0xa8), c.want_word);
        EXPECT_EQ(x86_ldl_phys(cpu.get(), kVmcb + 0xac), c.want_err);
        // prepare() does not touch this bit, so without the reset the next deliveries would still
        // count as nested.
        env->hflags &= ~HF_GUEST_MASK;
    }
    // Outside a nested guest the VMCB is never touched.
    prepare(pm_cases[3]);
    // The address is valid while the guest bit is clear, so an unchanged word shows that the bit
    // decides.
    env->vm_vmcb = kVmcb;
    x86_stl_phys(cpu.get(), kVmcb + 0xa8, 0x12345678);
    EXPECT_FALSE(run_helper(cpu.get(), [&] { do_interrupt_all(cpu.get(), 13, 0, 5, NEXT, 0); }));
    EXPECT_EQ(x86_ldl_phys(cpu.get(), kVmcb + 0xa8), 0x12345678u);
}

// The fault is first raised, which records vector and error code and leaves the helper, and is
// then delivered as a separate step. Each step must write its own log line.
TEST_F(ProtectedModeDelivery, IntLogLines)
{
    ASSERT_TRUE(zuvo_set_log_filename("int.log", &error_abort));
    ASSERT_TRUE(zuvo_set_log(CPU_LOG_INT, &error_abort));
    prepare(pm_cases[0]);
    // No page walk takes place here, so CR2 is set by hand for the log line to print.
    env->cr[2] = 0xc0ffee;
    EXPECT_TRUE(run_helper(cpu.get(), [&] { raise_exception_err(env, EXCP0E_PAGE, 6); }));
    x86_cpu_do_interrupt(&cpu->parent_obj);
    // Logging goes off before the file is read and stays off for the tests that follow.
    zuvo_set_log(0, &error_abort);
    std::ifstream f("int.log");
    std::stringstream ss;
    ss << f.rdbuf();
    std::string log = ss.str();
    EXPECT_NE(log.find("check_exception old: 0xffffffff (none) new 0xe (PAGE)\n"),
              std::string::npos)
        << log;
    // The search starts at the colon, so text before it on the line is not compared. SP is ESP3,
    // 0x70000 - 0x10 = 0x6fff0.
    EXPECT_NE(
        log.find(": v=0e (PAGE) e=0006 i=0 cpl=3 IP=001b:00401000 pc=00401000 SP=0023:0006fff0 "
                 "CR2=00c0ffee\n"),
        std::string::npos)
        << log;
}

} // namespace
