// Protected-mode segment loads, LLDT, LTR, the descriptor queries and
// SYSENTER/SYSEXIT over flat RAM; LAR, LSL, VERR and VERW also against the
// host CPU on the descriptors a 32-bit runner installs in its own LDT.
#include "util/osdep.h"
#include "target/i386/gdbstub.h"
#include "target/i386/tcg/excp-helper.h"
#include "target/i386/tcg/seg-helper.h"
#include "target-i386/x86-ram-fixture.h"

#include "target-i386-tcg/helper-loop.h"

#include <fstream>
#include <sstream>
#include <string>

namespace
{

// Descriptors are written into a GDT and an LDT in guest RAM, a segment helper runs on a selector,
// and the segment cache, the flags and the descriptor in memory are compared with what the row
// expects. Loads report failure as a vector and error code, while the query helpers report it
// through ZF. The current privilege is set through the SS cache, so it has to be chosen before
// each helper runs. The queries are checked twice, against a table and against output captured
// from the host CPU.
constexpr uint32_t kGdt = 0x10000, kLdt = 0x20000;

// Descriptor high-word shapes (without base and limit bits).
constexpr uint32_t DATA_RW = DESC_P_MASK | DESC_S_MASK | DESC_W_MASK | DESC_A_MASK;
// All four base shapes have the accessed bit set, so a load has no reason to rewrite the
// descriptor; tests of the write-back clear the bit themselves.
constexpr uint32_t DATA_RO = DESC_P_MASK | DESC_S_MASK | DESC_A_MASK;
constexpr uint32_t CODE_R = DESC_P_MASK | DESC_S_MASK | DESC_CS_MASK | DESC_R_MASK | DESC_A_MASK;
// Without the readable bit the code can be executed only, which data segment loads and VERR must
// refuse.
constexpr uint32_t CODE_X = DESC_P_MASK | DESC_S_MASK | DESC_CS_MASK | DESC_A_MASK;
constexpr uint32_t CONF_R = CODE_R | DESC_C_MASK;
constexpr uint32_t DPL3 = 3 << DESC_DPL_SHIFT;

// The S bit stays clear, which makes this a system descriptor. sys(9) is 0x8900 and sys(2) is
// 0x8200.
uint32_t sys(int type, int dpl = 0)
{
    return DESC_P_MASK | uint32_t(type) << DESC_TYPE_SHIFT | uint32_t(dpl) << DESC_DPL_SHIFT;
}

class SegLoad : public X86RamTest
{
  protected:
    void SetUp() override
    {
        X86RamTest::SetUp();
        env->a20_mask = -1;
        env->cr[0] = CR0_PE_MASK | CR0_ET_MASK;
        // A zeroed slot is not present and has no valid type, so a descriptor counts only once a
        // test has written it.
        for (uint32_t a = kGdt; a < kGdt + 0x100; a += 4) {
            x86_stl_phys(cpu.get(), a, 0);
        }
        env->gdt.base = kGdt;
        // The limit 0xff makes 0x100 the first selector outside the table; the rows for a selector
        // beyond the GDT rely on it.
        env->gdt.limit = 0xff;
        // With an empty LDT, any selector with the table bit set (0x24, for example) must fail
        // until a test loads one.
        env->ldt = {};
        cpu_x86_load_seg_cache(env, R_CS, 0x08, 0, 0xffffffff, CODE_R | DESC_B_MASK);
        set_cpl(0);
    }
    // This fills the cache directly and writes no descriptor at 0x10. The DPL given to SS is what
    // becomes the CPL.
    void set_cpl(int cpl)
    {
        cpu_x86_load_seg_cache(env, R_SS, uint32_t(0x10 | cpl), 0, 0xffffffff,
                               DATA_RW | DESC_B_MASK | uint32_t(cpl) << DESC_DPL_SHIFT);
    }
    // Base 0x00123400, limit 0x5678 (byte granular) unless given.
    void put(uint32_t table, uint32_t sel, uint32_t flags, uint32_t base = 0x00123400,
             uint32_t limit = 0x5678)
    {
        // The default base and limit give the low word 0x34005678 and add 0x12 to the flags in the
        // high word.
        uint32_t e1 = (base << 16) | (limit & 0xffff);
        uint32_t e2 = ((base >> 16) & 0xff) | (base & 0xff000000) | (limit & 0xf0000) | flags;
        x86_stl_phys(cpu.get(), table + (sel & ~7u), e1);
        x86_stl_phys(cpu.get(), table + (sel & ~7u) + 4, e2);
    }
    // The high word holds the accessed and busy bits, so reading it back shows what a helper wrote
    // to the table.
    uint32_t high(uint32_t table, uint32_t sel)
    {
        return x86_ldl_phys(cpu.get(), table + (sel & ~7u) + 4);
    }

    // The pair is the vector and error code of the exception, with -1 as the vector when the
    // function returned normally.
    std::pair<int, int> raised(const std::function<void()> &fn) { return raised_by(cpu.get(), fn); }
};

// The error code expected is the selector without its RPL but with the table bit, so 0x23 gives
// 0x20 while 0x24 stays 0x24.
struct LoadCase {
    const char *what;
    int cpl, seg;
    uint32_t selector, flags; // flags 0: no descriptor written
    int want_exc, want_err;   // -1: loaded
};

// A segment that is not present raises #NP for DS but #SS for SS. Conforming code passes the
// privilege check at any CPL, which is why one of the two DPL-0 code rows at CPL 3 loads and the
// other faults.
const LoadCase load_cases[] = {
    {"SS null", 0, R_SS, 0x0, 0, EXCP0D_GPF, 0},
    {"SS null with RPL 3", 3, R_SS, 0x3, 0, EXCP0D_GPF, 0},
    {"DS null with RPL 3 loads a null DS", 3, R_DS, 0x3, 0, -1, 0},
    {"DS beyond the GDT limit", 0, R_DS, 0x100, 0, EXCP0D_GPF, 0x100},
    {"DS from a system descriptor", 0, R_DS, 0x20, sys(2), EXCP0D_GPF, 0x20},
    {"DS from execute-only code", 0, R_DS, 0x20, CODE_X, EXCP0D_GPF, 0x20},
    {"DS from readable DPL-0 code at CPL 3", 3, R_DS, 0x23, CODE_R, EXCP0D_GPF, 0x20},
    {"DS from readable conforming DPL-0 code at CPL 3", 3, R_DS, 0x23, CONF_R, -1, 0},
    {"DS from DPL-0 data with RPL 3", 0, R_DS, 0x23, DATA_RW, EXCP0D_GPF, 0x20},
    {"DS from a read-only data segment", 0, R_DS, 0x20, DATA_RO, -1, 0},
    {"DS not present", 0, R_DS, 0x20, DATA_RW & ~DESC_P_MASK, EXCP0B_NOSEG, 0x20},
    {"DS from DPL-3 data at CPL 0", 0, R_DS, 0x20, DATA_RW | DPL3, -1, 0},
    {"SS from writable data with DPL 3 at CPL 0", 0, R_SS, 0x20, DATA_RW | DPL3, EXCP0D_GPF, 0x20},
    {"SS not present with matching DPL", 0, R_SS, 0x20, DATA_RW & ~DESC_P_MASK, EXCP0C_STACK, 0x20},
    {"SS from read-only data", 0, R_SS, 0x20, DATA_RO, EXCP0D_GPF, 0x20},
    {"SS from code", 0, R_SS, 0x20, CODE_R, EXCP0D_GPF, 0x20},
    {"SS with RPL differing from CPL", 0, R_SS, 0x23, DATA_RW, EXCP0D_GPF, 0x20},
    {"SS from DPL-3 data at CPL 3", 3, R_SS, 0x23, DATA_RW | DPL3, -1, 0},
    {"LDT selector beyond an empty LDT", 0, R_ES, 0x24, 0, EXCP0D_GPF, 0x24},
};

TEST_F(SegLoad, LoadSegChecksAndResults)
{
    for (const LoadCase &c : load_cases) {
        SCOPED_TRACE(c.what);
        set_cpl(c.cpl);
        // Rows share the GDT, and a row without flags leaves it as it is; those rows use null or
        // out-of-range selectors, so old contents do not matter.
        if (c.flags) {
            put(kGdt, c.selector, c.flags);
        }
        // A previous cache with the CPU's privilege (an SS cache sets the CPL).
        cpu_x86_load_seg_cache(env, c.seg, 0x28 | uint32_t(c.cpl), 0x1000, 0xfff,
                               DATA_RW | uint32_t(c.cpl) << DESC_DPL_SHIFT);
        // This copy, taken after the known cache is loaded, is what a faulting load must leave in
        // place.
        SegmentCache before = env->segs[c.seg];
        uint32_t hflags = env->hflags;
        auto [exc, err] = raised([&] { target_i386_helper_load_seg(env, c.seg, int(c.selector)); });
        EXPECT_EQ(exc, c.want_exc);
        if (c.want_exc >= 0) {
            EXPECT_EQ(err, c.want_err);
            EXPECT_EQ(env->segs[c.seg].selector, before.selector) << "nothing changes on a fault";
            EXPECT_EQ(env->segs[c.seg].base, before.base);
            EXPECT_EQ(env->hflags, hflags);
            continue;
        }
        EXPECT_EQ(env->segs[c.seg].selector, c.selector);
        if (c.flags) {
            EXPECT_EQ(env->segs[c.seg].base, 0x00123400u);
            EXPECT_EQ(env->segs[c.seg].limit, 0x5678u);
            // The mask drops the base bytes (0x12 here) that share the word with the flags. The
            // limit bits 16 to 19 stay in the comparison and are zero because 0x5678 fits in 16
            // bits.
            EXPECT_EQ(env->segs[c.seg].flags & 0xffff00, c.flags);
        } else {
            // A null selector is legal in DS and must leave an empty cache instead of the previous
            // one.
            EXPECT_EQ(env->segs[c.seg].base, 0u);
            EXPECT_EQ(env->segs[c.seg].flags, 0u);
        }
    }
}

TEST_F(SegLoad, AccessedBitIsWrittenBackAndAddsegFollows)
{
    put(kGdt, 0x20, DATA_RW & ~DESC_A_MASK);
    // DS starts with base 0 so that the flag is clear first and its change can be tied to the
    // load.
    cpu_x86_load_seg_cache(env, R_DS, 0, 0, 0xffffffff, DATA_RW);
    EXPECT_FALSE(env->hflags & HF_ADDSEG_MASK);
    ASSERT_EQ(raised([&] { target_i386_helper_load_seg(env, R_DS, 0x20); }).first, -1);
    EXPECT_TRUE(high(kGdt, 0x20) & DESC_A_MASK);
    EXPECT_TRUE(env->segs[R_DS].flags & DESC_A_MASK);
    EXPECT_TRUE(env->hflags & HF_ADDSEG_MASK) << "a non-zero DS base makes bases count";

    // Through the LDT, a 4 KiB-granular limit.
    put(kGdt, 0x30, sys(2), kLdt, 0xff);
    ASSERT_EQ(raised([&] { target_i386_helper_lldt(env, 0x30); }).first, -1);
    // Selector 0x0c is entry 1 of the LDT with RPL 0. The limit 0xfffff counts 4 KiB pages, so the
    // cache must hold (0xfffff << 12) + 0xfff = 0xffffffff.
    put(kLdt, 0x0c, (DATA_RW & ~DESC_A_MASK) | DESC_G_MASK, 0, 0xfffff);
    ASSERT_EQ(raised([&] { target_i386_helper_load_seg(env, R_FS, 0x0c); }).first, -1);
    EXPECT_EQ(env->segs[R_FS].limit, 0xffffffffu);
    // The write-back must go to the table the selector names, here the LDT and not the GDT.
    EXPECT_TRUE(high(kLdt, 0x0c) & DESC_A_MASK);
}

TEST_F(SegLoad, LtrAndLldt)
{
    struct Case {
        const char *what;
        bool ltr;
        uint32_t selector, flags;
        int want_exc, want_err;
    };
    // Both instructions accept GDT selectors only, so those with the table bit fail whatever their
    // type. LTR takes the available types 1 and 9, and LLDT just type 2.
    const Case cases[] = {
        {"LTR of an available 32-bit TSS", true, 0x20, sys(9), -1, 0},
        {"LTR of an available 16-bit TSS", true, 0x20, sys(1), -1, 0},
        {"LTR of a busy TSS", true, 0x20, sys(11), EXCP0D_GPF, 0x20},
        {"LTR of an LDT descriptor", true, 0x20, sys(2), EXCP0D_GPF, 0x20},
        {"LTR of a data segment", true, 0x20, DATA_RW, EXCP0D_GPF, 0x20},
        {"LTR through the LDT", true, 0x24, sys(9), EXCP0D_GPF, 0x24},
        {"LTR beyond the GDT", true, 0x100, 0, EXCP0D_GPF, 0x100},
        {"LTR of a TSS not present", true, 0x20, sys(9) & ~DESC_P_MASK, EXCP0B_NOSEG, 0x20},
        {"LLDT of an LDT", false, 0x20, sys(2), -1, 0},
        {"LLDT of a TSS", false, 0x20, sys(9), EXCP0D_GPF, 0x20},
        {"LLDT through the LDT", false, 0x24, sys(2), EXCP0D_GPF, 0x24},
        {"LLDT of an LDT not present", false, 0x20, sys(2) & ~DESC_P_MASK, EXCP0B_NOSEG, 0x20},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.flags) {
            put(kGdt, c.selector, c.flags, 0x3000, 0x67);
        }
        // The chosen register is filled with recognizable values, so the test can tell an
        // untouched cache from a newly loaded one.
        SegmentCache *sc = c.ltr ? &env->tr : &env->ldt;
        *sc = {0x48, 0x9000, 0x1f, 0x8b00};
        // The word is saved before the call because a successful LTR changes it, while a fault or
        // LLDT must not.
        uint32_t e2_before = high(kGdt, c.selector);
        auto [exc, err] = raised([&] {
            c.ltr ? target_i386_helper_ltr(env, int(c.selector))
                  : target_i386_helper_lldt(env, int(c.selector));
        });
        EXPECT_EQ(exc, c.want_exc);
        if (exc >= 0) {
            EXPECT_EQ(err, c.want_err);
            EXPECT_EQ(sc->selector, 0x48u) << "the cache stays on a fault";
            EXPECT_EQ(sc->base, 0x9000u);
            EXPECT_EQ(high(kGdt, c.selector), e2_before);
            continue;
        }
        EXPECT_EQ(sc->selector, c.selector);
        EXPECT_EQ(sc->base, 0x3000u);
        EXPECT_EQ(sc->limit, 0x67u);
        EXPECT_EQ(sc->flags & 0xffff00, c.flags) << "the cache keeps the type it loaded";
        if (c.ltr) {
            // Only the descriptor in memory becomes busy: 0x8900 turns into 0x8b00 while the cache
            // still holds type 9.
            EXPECT_EQ(high(kGdt, c.selector), e2_before | DESC_TSS_BUSY_MASK);
        } else {
            EXPECT_EQ(high(kGdt, c.selector), e2_before);
        }
    }

    // Null selectors clear the table's base and limit.
    env->ldt = {0x48, 0x9000, 0x1f, 0x8200};
    // Selector 3 has index 0, so it is null despite its RPL, and the RPL is still stored in the
    // register.
    ASSERT_EQ(raised([&] { target_i386_helper_lldt(env, 0x3); }).first, -1);
    EXPECT_EQ(env->ldt.selector, 3u);
    EXPECT_EQ(env->ldt.base, 0u);
    EXPECT_EQ(env->ldt.limit, 0u);
    EXPECT_EQ(env->ldt.flags, 0x8200u) << "LLDT of a null selector keeps the flags";
    env->tr = {0x48, 0x9000, 0x1f, 0x8b00};
    ASSERT_EQ(raised([&] { target_i386_helper_ltr(env, 0); }).first, -1);
    // Unlike LLDT, LTR of a null selector clears the flags as well.
    EXPECT_EQ(env->tr.flags, 0u);
    EXPECT_EQ(env->tr.base, 0u);
}

// These instructions never fault on a bad selector. Each bool is the ZF expected from one of them,
// so a refused descriptor is simply false.
struct QueryCase {
    const char *what;
    int cpl;
    uint32_t selector, flags;
    bool lar, lsl, verr, verw;
};

// System descriptors and privilege rules that a user-mode LDT cannot hold.
const QueryCase query_cases[] = {
    {"conforming DPL-0 code at CPL 3", 3, 0x23, CONF_R, true, true, true, false},
    {"non-conforming DPL-0 code at CPL 3", 3, 0x23, CODE_R, false, false, false, false},
    {"execute-only code", 0, 0x20, CODE_X, true, true, false, false},
    {"DPL-0 data at CPL 0 with RPL 3", 0, 0x23, DATA_RW, false, false, false, false},
    {"DPL-3 read-only data at CPL 0", 0, 0x20, DATA_RO | DPL3, true, true, true, false},
    {"available 32-bit TSS", 0, 0x20, sys(9), true, true, false, false},
    {"busy 16-bit TSS", 0, 0x20, sys(3), true, true, false, false},
    {"LDT", 0, 0x20, sys(2), true, true, false, false},
    {"32-bit call gate", 0, 0x20, sys(12), true, false, false, false},
    {"16-bit call gate", 0, 0x20, sys(4), true, false, false, false},
    {"task gate", 0, 0x20, sys(5), true, false, false, false},
    {"32-bit interrupt gate", 0, 0x20, sys(14), false, false, false, false},
    {"32-bit trap gate", 0, 0x20, sys(15), false, false, false, false},
    {"reserved system type 8", 0, 0x20, sys(8), false, false, false, false},
    {"DPL-0 TSS at CPL 3", 3, 0x23, sys(9), false, false, false, false},
    {"null selector", 0, 0x3, 0, false, false, false, false},
    {"beyond the GDT", 0, 0x100, 0, false, false, false, false},
};

struct QueryResult {
    bool lar_zf, lsl_zf, verr, verw;
    uint32_t lar, lsl;
};

// ZF and CF are set to known values around the calls so that both a changed and a preserved flag
// can be seen. The lazy flag state in env is overwritten on the way.
QueryResult run_queries(CPUX86State *env, uint32_t selector)
{
    QueryResult r;
    env->cc_op = CC_OP_EFLAGS;
    // ZF starts clear, so if it is set afterwards LAR set it; CF is there to be preserved.
    env->cc_src = CC_C;
    r.lar = target_i386_helper_lar(env, selector);
    r.lar_zf = env->cc_src & CC_Z;
    EXPECT_TRUE(env->cc_src & CC_C) << "the other flags stay";
    // ZF starts set this time, so a refusal only shows if LSL really clears it.
    env->cc_src = CC_Z;
    r.lsl = target_i386_helper_lsl(env, selector);
    r.lsl_zf = env->cc_src & CC_Z;
    // VERR and VERW compute the lazy flags first: after ADD 0xff + 1 (CF, ZF).
    env->cc_op = CC_OP_ADDB;
    // For a byte ADD the flags follow from the result 0 and the operand 1: the result is below the
    // operand, so CF is set, and it is zero, so ZF is set.
    env->cc_dst = 0;
    env->cc_src = 1;
    target_i386_helper_verr(env, selector);
    r.verr = env->cc_src & CC_Z;
    EXPECT_EQ(env->cc_op, uint32_t(CC_OP_EFLAGS));
    EXPECT_TRUE(env->cc_src & CC_C);
    env->cc_op = CC_OP_EFLAGS;
    // ZF is cleared so that VERW has to set it for a writable segment, after VERR started with it
    // set.
    env->cc_src = 0;
    target_i386_helper_verw(env, selector);
    r.verw = env->cc_src & CC_Z;
    return r;
}

TEST_F(SegLoad, DescriptorQueries)
{
    for (const QueryCase &c : query_cases) {
        SCOPED_TRACE(c.what);
        set_cpl(c.cpl);
        if (c.flags) {
            put(kGdt, c.selector, c.flags, 0x00123400, 0x5678);
        }
        QueryResult r = run_queries(env, c.selector);
        EXPECT_EQ(r.lar_zf, c.lar);
        EXPECT_EQ(r.lsl_zf, c.lsl);
        EXPECT_EQ(r.verr, c.verr);
        EXPECT_EQ(r.verw, c.verw);
        // LAR gives the access byte and the attribute bits 20 to 23, without base and limit:
        // 0x8900 for an available 32-bit TSS. A refused query must return 0.
        EXPECT_EQ(r.lar, c.lar ? (c.flags & 0x00f0ff00) : 0u);
        EXPECT_EQ(r.lsl, c.lsl ? 0x5678u : 0u);
    }
}

// The host's answers come as lines of hex numbers. Its LDT is rebuilt in guest RAM and each
// selector is queried again through the helpers.
TEST_F(SegLoad, DescriptorQueriesMatchTheHost)
{
    std::string cmd = std::string(SEG32_ORACLE) + " > seg32.out";
    ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
    std::ifstream out("seg32.out");
    struct Line {
        uint32_t sel, e1, e2, larzf, lar, lslzf, lsl, verr, verw;
    };
    std::vector<Line> lines;
    Line l;
    // Reading stops at the first line that does not parse, so short or broken output ends the loop
    // quietly.
    while (out >> std::hex >> l.sel >> l.e1 >> l.e2 >> l.larzf >> l.lar >> l.lslzf >> l.lsl >>
           l.verr >> l.verw) {
        lines.push_back(l);
    }
    // This turns truncated output into a failure; without it, an empty file would pass with no
    // mismatches.
    ASSERT_GT(lines.size(), 40u);
    // The runner's LDT, word for word; its size is where the host's ends.
    uint32_t entries = 0;
    for (const Line &k : lines) {
        // Bit 2 of a selector picks the LDT. Lines for GDT selectors are still queried below, but
        // their words are not copied.
        if (k.sel & 4) {
            x86_stl_phys(cpu.get(), kLdt + (k.sel & ~7u), k.e1);
            x86_stl_phys(cpu.get(), kLdt + (k.sel & ~7u) + 4, k.e2);
            if (k.e1 || k.e2) {
                // The table ends after the highest entry that is not all zero: selector 0x4f is
                // entry 9, which gives 10 entries and a limit of 0x4f.
                entries = std::max(entries, (k.sel >> 3) + 1);
            }
        }
    }
    env->ldt = {0, kLdt, entries * 8 - 1, 0x8200};
    // The runner is an ordinary user program, so its answers hold for CPL 3.
    set_cpl(3);
    int mismatches = 0;
    for (Line &k : lines) {
        // Bits 16-19 of the 32-bit LAR result are undefined; the host gives
        // the limit bits there.
        k.lar &= 0x00f0ff00;
        QueryResult r = run_queries(env, k.sel);
        // The returned values are compared only where the host set ZF, because a refused LAR or
        // LSL leaves its destination register unchanged on the CPU.
        bool ok = r.lar_zf == bool(k.larzf) && r.lsl_zf == bool(k.lslzf) &&
                  r.verr == bool(k.verr) && r.verw == bool(k.verw) &&
                  (!k.larzf || r.lar == k.lar) && (!k.lslzf || r.lsl == k.lsl);
        // The counter moves on mismatches only. The first ten are printed in full and the rest are
        // just counted for the final check.
        if (!ok && mismatches++ < 10) {
            ADD_FAILURE() << std::hex << "selector " << k.sel << " e1 " << k.e1 << " e2 " << k.e2
                          << ": host lar " << k.larzf << "/" << k.lar << " lsl " << k.lslzf << "/"
                          << k.lsl << " verr " << k.verr << " verw " << k.verw << "; helpers lar "
                          << r.lar_zf << "/" << r.lar << " lsl " << r.lsl_zf << "/" << r.lsl
                          << " verr " << r.verr << " verw " << r.verw;
        }
    }
    EXPECT_EQ(mismatches, 0);
}

TEST_F(SegLoad, SysenterAndSysexit)
{
    // The other selectors follow from this one: SYSENTER uses it + 8 for SS, and SYSEXIT uses + 16
    // and + 24 with RPL 3, giving 0x18, 0x23 and 0x2b.
    env->sysenter_cs = 0x10;
    env->sysenter_esp = 0xc0001000;
    env->sysenter_eip = 0xc0100000;
    set_cpl(3);
    // IF and RF are set on entry so that the EFLAGS check can see SYSENTER clear both.
    env->eflags = 0x2 | IF_MASK | RF_MASK;
    ASSERT_EQ(raised([&] { target_i386_helper_sysenter(env); }).first, -1);
    EXPECT_EQ(env->segs[R_CS].selector, 0x10u);
    EXPECT_EQ(env->segs[R_SS].selector, 0x18u);
    // The GDT slots are still zero in this test, so the flat 32-bit code flags cannot have been
    // read from a descriptor.
    EXPECT_EQ(env->segs[R_CS].flags, 0xc09b00u);
    EXPECT_EQ(env->hflags & HF_CPL_MASK, 0u);
    EXPECT_TRUE(env->hflags & HF_CS32_MASK);
    EXPECT_EQ(env->eflags, 0x2u);
    EXPECT_EQ(env->regs[R_ESP], 0xc0001000u);
    EXPECT_EQ(env->eip, 0xc0100000u);

    // SYSEXIT takes the new stack pointer from ECX and the new instruction pointer from EDX.
    env->regs[R_ECX] = 0xbfff0000;
    env->regs[R_EDX] = 0x08048000;
    ASSERT_EQ(raised([&] { target_i386_helper_sysexit(env, 1); }).first, -1);
    EXPECT_EQ(env->segs[R_CS].selector, 0x23u);
    EXPECT_EQ(env->segs[R_SS].selector, 0x2bu);
    EXPECT_EQ(env->hflags & HF_CPL_MASK, 3u);
    EXPECT_EQ(env->regs[R_ESP], 0xbfff0000u);
    EXPECT_EQ(env->eip, 0x08048000u);

    // SYSEXIT at CPL 3, and either with no SYSENTER_CS, raise #GP(0).
    EXPECT_EQ(raised([&] { target_i386_helper_sysexit(env, 1); }), std::make_pair(13, 0));
    EXPECT_EQ(env->eip, 0x08048000u);
    env->sysenter_cs = 0;
    EXPECT_EQ(raised([&] { target_i386_helper_sysenter(env); }), std::make_pair(13, 0));
    // CS still has the value from the earlier SYSEXIT, so the refused SYSENTER did not switch
    // segments.
    EXPECT_EQ(env->segs[R_CS].selector, 0x23u);
    // At CPL 0 the privilege check passes, which leaves the zero SYSENTER_CS as the reason for the
    // last #GP.
    set_cpl(0);
    EXPECT_EQ(raised([&] { target_i386_helper_sysexit(env, 1); }), std::make_pair(13, 0));
}

} // namespace
