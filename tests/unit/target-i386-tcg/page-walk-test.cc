// The page walk behind the TLB fill over flat RAM: error codes by entry
// shape, privilege, access and the WP/SMEP/SMAP/NXE controls; accessed and
// dirty bits; large pages; A20; tables in a device region; a lost
// compare-and-swap race.
#include "util/osdep.h"
#include "accel/tcg/cpu-work.h"
#include "target/i386/tcg/access-helper.h"
#include "exec/cputlb.h"
#include "target/i386/tcg/excp-helper.h"
#include "target/i386/tcg/misc-helper.h"
#include "target/i386/tcg/linear-seam.h"
#include "target/i386/tcg/mmu-helper.h"
#include "target/i386/tcg/system/page-walk.h"
#include "target/i386/tcg/system/tlb-install-seam.h"
#include "target-i386/x86-ram-fixture.h"

#include "target-i386-tcg/helper-loop.h"

#include <atomic>
#include <thread>
#include <vector>

namespace
{

constexpr uint64_t P = 0x1, RW = 0x2, US = 0x4, A = 0x20, D = 0x40, PS = 0x80, G = 0x100;
constexpr uint64_t NX = 1ULL << 63;

// 32-bit tables: directory at kPd, one table at kPt.
constexpr uint32_t kPd = 0x100000, kPt = 0x101000;
// PAE tables: pointer table at kPdpt, directory at kPaePd, table at kPaePt.
constexpr uint32_t kPdpt = 0x102000, kPaePd = 0x103000, kPaePt = 0x104000;
constexpr uint32_t kVaddr = 0x00403000;    // directory slot 1, table slot 3
constexpr uint32_t kFrame = 0x00200000;    // the 4 KiB page's frame
constexpr uint32_t kPaeVaddr = 0x40603000; // PDPTE 1, PDE 3, PTE 3

// The observer is a lambda without captures, so it needs a namespace-scope place for its records.
// SetUp empties it, and tests that fill repeatedly clear it between cases or count on from the
// earlier entries.
std::vector<X86TLBFill> installed;

// A test sets the control registers with paging(), writes entries with map32() or map_pae(), and
// runs the walk with fill(). The result shows in three places: the returned Outcome, the installed
// list, and the entries read back from RAM.
class PageWalk : public X86RamTest
{
  protected:
    void SetUp() override
    {
        X86RamTest::SetUp();
        // Clears the five table pages from 0x100000 to 0x104fff, so a slot that a test does not
        // write is not present. Several tests count on that for the page after kVaddr.
        for (uint32_t a = kPd; a < kPaePt + 0x1000; a += 4) {
            x86_stl_phys(cpu.get(), a, 0);
        }
        installed.clear();
        x86_tlb_install_set_observer(
            [](CPUState *, const X86TLBFill *f) { installed.push_back(*f); });
        // All bits set means that no address bit is masked, that is, the A20 gate is open.
        env->a20_mask = -1;
    }
    void TearDown() override
    {
        // Removed before the base teardown, so fills after this point are no longer recorded.
        x86_tlb_install_set_observer(nullptr);
        X86RamTest::TearDown();
    }

    // Paging on with the given controls; 32-bit tables unless PAE.
    void paging(bool pae, bool wp, bool pse = false)
    {
        // The registers are assigned whole. Tests that need SMEP, SMAP or PGE have to OR them into
        // CR4 after this call, and another call drops them again.
        env->cr[0] = CR0_PE_MASK | CR0_PG_MASK | (wp ? CR0_WP_MASK : 0);
        env->cr[3] = pae ? kPdpt : kPd;
        env->cr[4] = (pae ? CR4_PAE_MASK : 0) | (pse ? CR4_PSE_MASK : 0);
    }
    // The arguments are flags, and the table and frame addresses are added here. Flags of 0 write
    // an entry that is zero throughout, not an address without the present bit. For kVaddr the
    // entries lie at 0x100004 and 0x10100c.
    void map32(uint32_t pde, uint32_t pte)
    {
        x86_stl_phys(cpu.get(), kPd + 4 * (kVaddr >> 22), pde ? (kPt | pde) : 0);
        x86_stl_phys(cpu.get(), kPt + 4 * ((kVaddr >> 12) & 0x3ff), pte ? (kFrame | pte) : 0);
    }
    // Works like map32 with three levels of 8-byte entries, which for kPaeVaddr lie at 0x102008,
    // 0x103018 and 0x104018. The flags are 64 bits wide so that a case can set NX or reserved high
    // bits.
    void map_pae(uint64_t pdpte, uint64_t pde, uint64_t pte)
    {
        x86_stq_phys(cpu.get(), kPdpt + 8 * (kPaeVaddr >> 30), pdpte ? (kPaePd | pdpte) : 0);
        x86_stq_phys(cpu.get(), kPaePd + 8 * ((kPaeVaddr >> 21) & 0x1ff), pde ? (kPaePt | pde) : 0);
        x86_stq_phys(cpu.get(), kPaePt + 8 * ((kPaeVaddr >> 12) & 0x1ff), pte ? (kFrame | pte) : 0);
    }
    // Reads the entry from guest RAM, so it shows accessed and dirty bits that a walk has written
    // back.
    uint32_t pde32() { return x86_ldl_phys(cpu.get(), kPd + 4 * (kVaddr >> 22)); }
    uint32_t pte32() { return x86_ldl_phys(cpu.get(), kPt + 4 * ((kVaddr >> 12) & 0x3ff)); }

    // The fill through the engine's hook; on a fault, the raised exception.
    struct Outcome {
        bool ok;
        int exception, error_code;
        uint32_t cr2;
    };
    Outcome fill(vaddr addr, MMUAccessType access, int mmu_idx)
    {
        // A marker that a successful fill must leave in place. The two exception fields are reset
        // as well, so nothing from an earlier case is taken for the result of this one.
        env->cr[2] = 0xdeadbeef;
        env->old_exception = -1;
        CPUState *cs = &cpu->parent_obj;
        cs->exception_index = -1;
        bool ok = false;
        // When the fill raises, control leaves the lambda before ok is assigned, and ok stays
        // false.
        bool left = run_helper(
            cpu.get(), [&] { ok = x86_cpu_tlb_fill(cs, addr, 4, access, mmu_idx, false, 0); });
        // Exactly one of the two must hold: the fill returned true, or it raised. A plain return
        // of false without an exception fails here.
        EXPECT_NE(ok, left);
        return {ok, cs->exception_index, env->error_code, env->cr[2]};
    }
};

// The entry fields go through map32() or map_pae(), so a reserved bit such as 1 << 36 is simply
// ORed into the address. The 32-bit rows leave pdpte at 0, and it is not used there. Error codes
// add up from 1 (entry present), 2 (write), 4 (user), 8 (reserved bit) and 0x10 (fetch): a user
// fetch refused by NX is 1 + 4 + 0x10 = 0x15.
struct WalkCase {
    const char *what;
    bool pae, nxe, wp, smep, smap, ac;
    int cpl;
    MMUAccessType access;
    uint64_t pdpte, pde, pte; // flags only; 0 = not present
    int want_err;             // -1: the walk succeeds
    int want_prot;            // with success
};

constexpr MMUAccessType LD = MMU_DATA_LOAD, ST = MMU_DATA_STORE, IF = MMU_INST_FETCH;
constexpr int R = PAGE_READ, W = PAGE_WRITE, X = PAGE_EXEC;

// The expected rights are those of the whole TLB entry, not just of the access made. A clean page
// that is read lacks write, so that the first write walks again. The supervisor read under SMEP
// lacks execute, since a fetch from that user page must fault. The supervisor fetch under SMAP
// with AC clear gets execute alone, since a read there must fault. With WP clear, a supervisor
// write to a read-only page gets all three rights.
const WalkCase walk_cases[] = {
    // 32-bit paging.
    {"user write to a read-only user page", false, false, false, false, false, false, 3, ST, 0,
     P | RW | US, P | US, 7, 0},
    {"supervisor write to a read-only page, WP clear", false, false, false, false, false, false, 0,
     ST, 0, P | RW, P, -1, R | W | X},
    {"supervisor write to a read-only page, WP set", false, false, true, false, false, false, 0, ST,
     0, P | RW, P, 3, 0},
    {"user write to a read-only page, WP clear", false, false, false, false, false, false, 3, ST, 0,
     P | RW | US, P | US, 7, 0},
    {"directory entry not present, supervisor read", false, false, false, false, false, false, 0,
     LD, 0, 0, P, 0, 0},
    {"directory entry not present, user write", false, false, false, false, false, false, 3, ST, 0,
     0, P, 6, 0},
    {"table entry not present, user fetch: no I/D without NXE or SMEP", false, false, false, false,
     false, false, 3, IF, 0, P | US, 0, 4, 0},
    {"table entry not present, user fetch with SMEP reports I/D", false, false, false, true, false,
     false, 3, IF, 0, P | US, 0, 0x14, 0},
    {"user read where only the table entry is a user page", false, false, false, false, false,
     false, 3, LD, 0, P | RW, P | RW | US, 5, 0},
    {"rights are the AND of both levels", false, false, false, false, false, false, 3, ST, 0,
     P | US, P | RW | US, 7, 0},
    {"SMEP: supervisor fetch from a user page", false, false, false, true, false, false, 0, IF, 0,
     P | RW | US, P | RW | US, 0x11, 0},
    {"SMEP: supervisor read of a user page is fine", false, false, false, true, false, false, 0, LD,
     0, P | RW | US, P | RW | US, -1, R},
    {"SMAP, AC clear: supervisor read of a user page", false, false, false, false, true, false, 0,
     LD, 0, P | RW | US, P | RW | US, 1, 0},
    {"SMAP, AC set: supervisor read of a user page", false, false, false, false, true, true, 0, LD,
     0, P | RW | US, P | RW | US, -1, R | X},
    {"SMAP: supervisor fetch from a user page is allowed", false, false, false, false, true, false,
     0, IF, 0, P | RW | US, P | RW | US, -1, X},
    {"clean page read: installed without write", false, false, false, false, false, false, 3, LD, 0,
     P | RW | US, P | RW | US, -1, R | X},
    {"dirty page read keeps write", false, false, false, false, false, false, 3, LD, 0, P | RW | US,
     P | RW | US | D, -1, R | W | X},
    // PAE.
    {"PAE: pointer entry not present", true, false, false, false, false, false, 0, LD, 0, P, P, 0,
     0},
    {"PAE: directory entry with bit 52", true, false, false, false, false, false, 0, LD, P,
     P | RW | (1ULL << 52), P | RW, 9, 0},
    {"PAE: directory entry with bit 52, a write", true, false, false, false, false, false, 0, ST, P,
     P | RW | (1ULL << 52), P | RW, 0xb, 0},
    {"PAE: pointer entry with bit 60", true, false, false, false, false, false, 0, LD,
     P | (1ULL << 60), P | RW, P | RW, 9, 0},
    {"PAE: table entry above phys-bits", true, false, false, false, false, false, 3, LD, P,
     P | RW | US, P | RW | US | (1ULL << 36), 0xd, 0},
    {"PAE: NX without NXE is a reserved bit", true, false, false, false, false, false, 0, IF, P,
     P | RW, P | RW | NX, 9, 0},
    {"PAE, NXE: fetch from an NX page", true, true, false, false, false, false, 0, IF, P, P | RW,
     P | RW | NX, 0x11, 0},
    {"PAE, NXE: NX in the directory entry covers the page", true, true, false, false, false, false,
     3, IF, P, P | RW | US | NX, P | RW | US, 0x15, 0},
    {"PAE, NXE: read of an NX page", true, true, false, false, false, false, 0, LD, P, P | RW,
     P | RW | NX | D, -1, R | W},
    {"PAE, NXE: user write to a read-only page", true, true, true, false, false, false, 3, ST, P,
     P | RW | US, P | US, 7, 0},
    {"PAE: supervisor write, WP clear", true, false, false, false, false, false, 0, ST, P, P, P, -1,
     R | W | X},
};

TEST_F(PageWalk, ErrorCodesAndRights)
{
    for (const WalkCase &c : walk_cases) {
        SCOPED_TRACE(c.what);
        paging(c.pae, c.wp);
        env->efer = c.nxe ? MSR_EFER_NXE : 0;
        // Has to follow paging(), which has just assigned CR4 as a whole.
        env->cr[4] |= (c.smep ? CR4_SMEP_MASK : 0) | (c.smap ? CR4_SMAP_MASK : 0);
        // Privilege level, SMAP flag and AC are in place before x86_cpu_mmu_index is called, so
        // that the index it returns is the one for this row.
        env->hflags = (env->hflags & ~(HF_CPL_MASK | HF_SMAP_MASK)) | uint32_t(c.cpl) |
                      (c.smap ? HF_SMAP_MASK : 0);
        // The 2 is bit 1 of EFLAGS, which always reads as 1 on x86.
        env->eflags = 2 | (c.ac ? AC_MASK : 0);
        uint32_t va = c.pae ? kPaeVaddr : kVaddr;
        if (c.pae) {
            map_pae(c.pdpte, c.pde, c.pte);
        } else {
            map32(uint32_t(c.pde), uint32_t(c.pte));
        }
        installed.clear();
        int idx = x86_cpu_mmu_index(env);
        // An offset inside the page separates the two addresses: the installed entry must hold the
        // page start 0x403000, while CR2 must hold the full 0x403123.
        Outcome o = fill(va + 0x123, c.access, idx);
        if (c.want_err < 0) {
            ASSERT_TRUE(o.ok);
            ASSERT_EQ(installed.size(), 1u);
            EXPECT_EQ(installed[0].page, va);
            EXPECT_EQ(installed[0].phys_addr, kFrame);
            EXPECT_EQ(installed[0].prot, c.want_prot);
            EXPECT_EQ(installed[0].lg_page_size, 12);
            EXPECT_EQ(installed[0].mmu_idx, idx);
            EXPECT_EQ(o.cr2, 0xdeadbeefu) << "CR2 changes only on a fault";
        } else {
            ASSERT_FALSE(o.ok);
            EXPECT_TRUE(installed.empty());
            EXPECT_EQ(o.exception, EXCP0E_PAGE);
            EXPECT_EQ(o.error_code, c.want_err);
            EXPECT_EQ(o.cr2, va + 0x123);
        }
    }
}

TEST_F(PageWalk, ProbeReportsTheErrorCodeWithoutRaising)
{
    paging(false, true);
    map32(P | RW | US, P | US);
    CPUState *cs = &cpu->parent_obj;
    env->cr[2] = 0x1234;
    env->error_code = 0;
    // The true asks for a probe, so the call has to return false instead of leaving by an
    // exception, and no run_helper is needed around it. The error code is 1 + 2 + 4 for a user
    // write to a present page, and it is left in env while CR2 stays as it was.
    EXPECT_FALSE(x86_cpu_tlb_fill(cs, kVaddr, 4, MMU_DATA_STORE, MMU_USER32_IDX, true, 0));
    EXPECT_EQ(env->error_code, 7);
    EXPECT_EQ(env->cr[2], 0x1234u);
    EXPECT_TRUE(installed.empty());
}

TEST_F(PageWalk, AccessedAndDirtyBits)
{
    paging(false, false);
    map32(P | RW | US, P | RW | US);
    ASSERT_TRUE(fill(kVaddr, LD, MMU_USER32_IDX).ok);
    EXPECT_EQ(pde32() & (A | D), A);
    EXPECT_EQ(pte32() & (A | D), A);
    ASSERT_EQ(installed.size(), 1u);
    // Write permission is withheld because a writable entry would let later stores hit the TLB
    // without a walk, and the dirty bit would never be set.
    EXPECT_FALSE(installed[0].prot & PAGE_WRITE) << "a clean page is installed read-only";

    // The first write comes back to the fill and dirties the page.
    ASSERT_TRUE(fill(kVaddr, ST, MMU_USER32_IDX).ok);
    EXPECT_EQ(pte32() & (A | D), A | D);
    EXPECT_EQ(pde32() & D, 0u) << "only the final entry gets D";
    ASSERT_EQ(installed.size(), 2u);
    EXPECT_TRUE(installed[1].prot & PAGE_WRITE);

    // A fault on the table entry leaves it untouched.
    map32(P | RW | US, P | US);
    x86_stl_phys(cpu.get(), kPd + 4 * (kVaddr >> 22), kPt | P | RW | US);
    EXPECT_FALSE(fill(kVaddr, ST, MMU_USER32_IDX).ok);
    // The whole entry is compared, so a refused write must leave both the accessed and the dirty
    // bit clear.
    EXPECT_EQ(pte32(), kFrame | P | US);
}

TEST_F(PageWalk, LargePagesAndGlobal)
{
    struct Case {
        const char *what;
        bool pae, pse, pge;
        uint64_t pde; // the whole entry
        vaddr va;
        int want_err;
        hwaddr want_phys;
        int want_lg;
        bool want_global;
    };
    // The expected address is that of the 4 KiB page inside the large one. Address 0x00c12345 is
    // offset 0x12345 in directory slot 3, so base 0x00800000 gives 0x00812000. In a 4 MiB entry,
    // bits 13 to 20 supply address bits 32 to 39, so bit 13 adds 4 GiB and the result is
    // 0x100812000. In PAE, 0x40612345 is offset 0x12345 in a 2 MiB page, which gives 0x00612000.
    // The reserved-bit cases expect 9, present plus reserved, without the user bit as the index is
    // a supervisor one.
    const Case cases[] = {
        {"4 MiB page", false, true, false, 0x00800000 | P | RW | PS, 0x00c12345, -1, 0x00812000, 22,
         false},
        {"4 MiB page with bits 13-20 = 1 lies above 4 GiB", false, true, false,
         0x00800000 | 0x2000 | P | RW | PS, 0x00c12345, -1, 0x100812000ULL, 22, false},
        {"4 MiB page with bit 21 is reserved", false, true, false, 0x00800000 | 0x200000 | P | PS,
         0x00c12345, 9, 0, 0, false},
        {"PS without CR4.PSE points at a table", false, false, false, kPt | P | RW | PS, 0x00c03000,
         -1, kFrame, 12, false},
        {"global page with CR4.PGE", false, true, true, 0x00800000 | P | RW | PS | G, 0x00c12345,
         -1, 0x00812000, 22, true},
        {"global bit without CR4.PGE", false, true, false, 0x00800000 | P | RW | PS | G, 0x00c12345,
         -1, 0x00812000, 22, false},
        {"PAE 2 MiB page", true, false, false, 0x00600000 | P | RW | PS, 0x40612345, -1, 0x00612000,
         21, false},
        {"PAE 2 MiB page with bit 13 set is reserved", true, false, false,
         0x00600000 | 0x2000 | P | RW | PS, 0x40612345, 9, 0, 0, false},
        {"PAE 2 MiB page with the PAT bit 12 is fine", true, false, false,
         0x00600000 | 0x1000 | P | RW | PS, 0x40612345, -1, 0x00612000, 21, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        paging(c.pae, false, c.pse);
        env->cr[4] |= c.pge ? CR4_PGE_MASK : 0;
        if (c.pae) {
            x86_stq_phys(cpu.get(), kPdpt + 8 * (c.va >> 30), kPaePd | P);
            x86_stq_phys(cpu.get(), kPaePd + 8 * ((c.va >> 21) & 0x1ff), c.pde | D);
        } else {
            x86_stl_phys(cpu.get(), kPd + 4 * (c.va >> 22), uint32_t(c.pde | D));
            // Written for all 32-bit cases but reached only when PS is ignored because PSE is off.
            // Address 0x00c03000 then selects slot 3 of the table at kPt; in the other cases the
            // walk ends at the directory entry.
            x86_stl_phys(cpu.get(), kPt + 4 * ((c.va >> 12) & 0x3ff), kFrame | P | RW | D);
        }
        installed.clear();
        Outcome o = fill(c.va, LD, MMU_KNOSMAP32_IDX);
        if (c.want_err >= 0) {
            ASSERT_FALSE(o.ok);
            EXPECT_EQ(o.error_code, c.want_err);
            continue;
        }
        ASSERT_TRUE(o.ok);
        ASSERT_EQ(installed.size(), 1u);
        EXPECT_EQ(installed[0].phys_addr, c.want_phys);
        EXPECT_EQ(installed[0].page, c.va & TARGET_PAGE_MASK);
        EXPECT_EQ(installed[0].lg_page_size, c.want_lg);
        // The global flag must follow both the entry's bit and CR4.PGE, which is why the same
        // entry appears once with PGE and once without.
        EXPECT_EQ(installed[0].global, c.want_global);
    }
}

TEST_F(PageWalk, A20GateAndSmm)
{
    env->cr[0] = CR0_PE_MASK;
    // Clears bit 20 and keeps all others, so 0x100000 wraps to 0.
    env->a20_mask = ~(1 << 20);
    X86TLBFill f;
    TranslateFault err;
    // Paging is off, so the three indexes must all give the address itself with full rights,
    // changed only by the gate.
    for (int idx : {MMU_PHYS_IDX, MMU_KNOSMAP32_IDX, MMU_NESTED_IDX}) {
        SCOPED_TRACE(idx);
        ASSERT_TRUE(x86_tlb_fill_entry(env, 0x100000, LD, idx, &f, &err, 0));
        EXPECT_EQ(f.phys_addr, 0u);
        EXPECT_FALSE(f.attrs.secure);
        EXPECT_EQ(f.prot, R | W | X);
    }
    env->hflags |= HF_SMM_MASK;
    ASSERT_TRUE(x86_tlb_fill_entry(env, 0x100000, LD, MMU_PHYS_IDX, &f, &err, 0));
    EXPECT_EQ(f.phys_addr, 0x100000u) << "SMM ignores the A20 gate";
    EXPECT_TRUE(f.attrs.secure);
    // SMM must be left before the paged part, since the gate would otherwise not apply to it.
    env->hflags &= ~HF_SMM_MASK;

    // Paged: the gate applies to the entries' addresses and to the result;
    // the directory at 0x100000 (empty) is read at 0, its table at 0x1000.
    paging(false, false);
    x86_stl_phys(cpu.get(), 0, kPt | P | RW);
    // Address 0x5000 selects slot 5 of the table. The entry's frame has bit 20 set, and the final
    // mask turns 0x00305000 into 0x00205000.
    x86_stl_phys(cpu.get(), 0x1000 + 4 * 5, 0x00305000 | P | RW | D);
    ASSERT_TRUE(x86_tlb_fill_entry(env, 0x5000, LD, MMU_KNOSMAP32_IDX, &f, &err, 0));
    EXPECT_EQ(f.phys_addr, 0x00205000u);
}

TEST_F(PageWalk, LinearAccessesWalkAndFault)
{
    paging(false, true);
    map32(P | RW | US, P | RW | US);
    // The last word of the page is chosen so that the crossing store further down would change its
    // upper two bytes.
    x86_stl_phys(cpu.get(), kFrame + 0xffc, 0x11223344);
    EXPECT_EQ(x86_linear_ldl(env, kVaddr + 0xffc, MMU_USER32_IDX, 0), 0x11223344u);
    EXPECT_EQ(pte32() & D, 0u);
    x86_linear_stl(env, kVaddr + 0x10, 0xcafef00d, MMU_USER32_IDX, 0);
    EXPECT_EQ(x86_ldl_phys(cpu.get(), kFrame + 0x10), 0xcafef00du);
    EXPECT_EQ(pte32() & D, D);

    // A store crossing into a page that is not present writes neither page.
    CPUState *cs = &cpu->parent_obj;
    // Two bytes would land in each page, and slot 4 of the table is empty. The fault must come
    // before the first byte is stored. Its code is 2 + 4 for a user write to a page that is not
    // present, and CR2 is 0x404000, the start of the second page and not of the store.
    EXPECT_TRUE(run_helper(
        cpu.get(), [&] { x86_linear_stl(env, kVaddr + 0xffe, 0xffffffff, MMU_USER32_IDX, 0); }));
    EXPECT_EQ(cs->exception_index, EXCP0E_PAGE);
    EXPECT_EQ(env->error_code, 6);
    EXPECT_EQ(env->cr[2], kVaddr + 0x1000);
    EXPECT_EQ(x86_ldl_phys(cpu.get(), kFrame + 0xffc), 0x11223344u);
}

// A directory held in a device region: read through the device, the
// accessed bit written back through it.
// The undefined-behaviour checker of this compiler misreads the address of
// the thread-local current_cpu in this file (the address itself is valid).
__attribute__((noinline, no_sanitize("null"))) void set_current_cpu(CPUState *cs)
{
    current_cpu = cs;
}

// The words make up one 4 KiB directory. The separate list of writes shows what the walk stored
// and at which offset, which the array alone could not.
struct TableDevice {
    uint32_t words[1024] = {};
    std::vector<std::pair<hwaddr, uint32_t>> writes;
};

const MemoryRegionOps table_ops = {
    .read = [](void *opaque, hwaddr addr, unsigned size) -> uint64_t {
        auto *d = static_cast<TableDevice *>(opaque);
        // Starts at zero because only size bytes are copied. The impl limits below keep an access
        // at 4 bytes, so an 8-byte one arrives in two parts.
        uint64_t v = 0;
        memcpy(&v, reinterpret_cast<uint8_t *>(d->words) + addr, size);
        return v;
    },
    .write =
        [](void *opaque, hwaddr addr, uint64_t data, unsigned size) {
            auto *d = static_cast<TableDevice *>(opaque);
            memcpy(reinterpret_cast<uint8_t *>(d->words) + addr, &data, size);
            d->writes.push_back({addr, uint32_t(data)});
        },
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {.min_access_size = 4, .max_access_size = 8},
    .impl = {.min_access_size = 4, .max_access_size = 4},
};

TEST_F(PageWalk, DirectoryInADeviceRegion)
{
    // Static because the region stays mapped after the test returns and keeps a pointer to the
    // device. The flag prevents a second mapping if the test runs again.
    static TableDevice dev;
    static bool mapped = false;
    constexpr hwaddr kDev = 0x40000000;
    if (!mapped) {
        add_io(get_system_memory(), kDev, &table_ops, &dev, "test-page-directory", 0x1000);
        mapped = true;
    }
    dev.writes.clear();
    // The accessed bit is clear here and already set in the table entry below, so the one update
    // the walk has to make is the one that goes to the device.
    dev.words[kVaddr >> 22] = kPt | P | RW;
    x86_stl_phys(cpu.get(), kPt + 4 * ((kVaddr >> 12) & 0x3ff), kFrame | P | RW | A | D);
    env->cr[0] = CR0_PE_MASK | CR0_PG_MASK;
    env->cr[3] = kDev;
    env->cr[4] = 0;
    // The update runs in an exclusive section of this vCPU, which is
    // running guest code.
    CPUState *cs = &cpu->parent_obj;
    set_current_cpu(cs);
    cpu_exec_start(cs);
    bool ok = fill(kVaddr, LD, MMU_KNOSMAP32_IDX).ok;
    // The vCPU state is undone before any ASSERT, because a failing ASSERT returns from the test
    // at once and would leave current_cpu set and the execution section open.
    cpu_exec_end(cs);
    set_current_cpu(nullptr);
    ASSERT_TRUE(ok);
    // One write at offset 4 is expected, holding the old entry plus the accessed bit.
    ASSERT_EQ(dev.writes.size(), 1u);
    EXPECT_EQ(dev.writes[0].first, hwaddr(4 * (kVaddr >> 22)));
    EXPECT_EQ(dev.writes[0].second, kPt | P | RW | A);
    ASSERT_EQ(installed.size(), 1u);
    EXPECT_EQ(installed[0].phys_addr, kFrame);
}

// Another thread keeps rewriting the table entry between two frames with A
// clear; every walk must set A by compare-and-swap on the value it used,
// never store over a newer entry.
TEST_F(PageWalk, LostAccessedBitRaceRestartsTheWalk)
{
    paging(false, false);
    // The directory entry already has its accessed bit, so the table entry is the only one that
    // the walk must update.
    map32(P | RW | A, P | RW | D);
    uint32_t *pte = nullptr;
    {
        // The flat view is protected by RCU, so it has to be looked up and translated inside a
        // read section.
        RCU_READ_LOCK_GUARD();
        hwaddr xlat, len = 4;
        MemoryRegion *mr =
            flatview_translate(address_space_to_flatview(cpu->parent_obj.as),
                               kPt + 4 * ((kVaddr >> 12) & 0x3ff), &xlat, &len, true, {});
        // A host pointer to the entry lets the writer thread use atomic operations on the same
        // memory that the walk updates.
        pte = reinterpret_cast<uint32_t *>(static_cast<uint8_t *>(memory_region_get_ram_ptr(mr)) +
                                           xlat);
    }
    const uint32_t frames[2] = {0x00300000 | P | RW | D, 0x00301000 | P | RW | D};
    std::atomic<bool> stop{false};
    std::atomic<int> lost{0};
    __atomic_store_n(pte, frames[0], __ATOMIC_SEQ_CST);
    std::thread writer([&] {
        // Tracks what this thread stored last. The exchange must return that value, with or
        // without the accessed bit. If a walk read frames[0] and stored it with that bit after
        // frames[1] had been written, prev would be neither form of last and would count as lost.
        uint32_t last = frames[0];
        for (unsigned i = 1; !stop.load(); ++i) {
            uint32_t prev = __atomic_exchange_n(pte, frames[i & 1], __ATOMIC_SEQ_CST);
            if (prev != last && prev != (last | A)) {
                lost++;
            }
            last = frames[i & 1];
        }
    });
    int bad = 0;
    for (int i = 0; i < 200000 && !bad; ++i) {
        X86TLBFill f;
        TranslateFault err;
        // Either frame is a right answer, depending on timing. A failed walk or another address
        // means that the walk used a value that was never in the entry.
        if (!x86_tlb_fill_entry(env, kVaddr, LD, MMU_KNOSMAP32_IDX, &f, &err, 0) ||
            (f.phys_addr != 0x00300000 && f.phys_addr != 0x00301000)) {
            // Stored as i + 1 so that 0 can mean that no walk went wrong. The loop condition then
            // ends the run at the first bad one.
            bad = i + 1;
        }
    }
    EXPECT_EQ(bad, 0) << "walk " << bad << " failed or used neither entry";
    // No ASSERT stands between starting the thread and joining it, since an early return would
    // destroy a joinable std::thread and end the process.
    stop = true;
    writer.join();
    EXPECT_EQ(lost.load(), 0) << "an accessed-bit update overwrote a newer entry";
}

// Probed block access: two virtual pages at kVaddr, the second mapped to
// FRAME2 (or not present).
class BlockAccess : public PageWalk
{
  protected:
    void map_two(uint32_t frame2, uint32_t pte2_flags)
    {
        paging(false, true);
        map32(P | RW | US, P | RW | US | A | D);
        // The second page uses table slot 4, next to slot 3 of kVaddr, and flags of 0 leave it not
        // present. Without the flush that follows, a later call could still meet the translation
        // of the previous frame2.
        x86_stl_phys(cpu.get(), kPt + 4 * (((kVaddr >> 12) + 1) & 0x3ff),
                     pte2_flags ? (frame2 | pte2_flags) : 0);
        // As the guest would after changing its tables.
        tlb_flush(&cpu->parent_obj);
    }
};

TEST_F(BlockAccess, FaultInTheSecondPageComesBeforeAnyStore)
{
    map_two(0, 0);
    // The block has 40 bytes in the first page and 64 in the second, so its first element alone
    // could be stored without a fault.
    uint32_t start = kVaddr + 0x1000 - 40;
    x86_stl_phys(cpu.get(), kFrame + 0x1000 - 40, 0x5a5a5a5a);
    CPUState *cs = &cpu->parent_obj;
    bool stored = false;
    EXPECT_TRUE(run_helper(cpu.get(), [&] {
        X86Access ac;
        // Must probe both pages and raise here. The store after it would otherwise overwrite the
        // marker before the fault is known.
        access_prepare_mmu(&ac, env, start, 104, MMU_DATA_STORE, MMU_USER32_IDX, 0);
        access_stl(&ac, start, 0);
        stored = true;
    }));
    EXPECT_FALSE(stored);
    EXPECT_EQ(cs->exception_index, EXCP0E_PAGE);
    EXPECT_EQ(env->error_code, 6);
    EXPECT_EQ(env->cr[2], kVaddr + 0x1000);
    EXPECT_EQ(x86_ldl_phys(cpu.get(), kFrame + 0x1000 - 40), 0x5a5a5a5au);
}

TEST_F(BlockAccess, SplitAndContiguousBlocks)
{
    struct Case {
        const char *what;
        uint32_t frame2;
        bool want_split;
    };
    // Adjacent guest pages need not be adjacent in host memory. The first case puts the second
    // frame two pages away from the end of the first, the second case directly after it.
    for (const Case &c : {Case{"second page elsewhere in host memory", kFrame + 0x3000, true},
                          Case{"second page right after the first", kFrame + 0x1000, false}}) {
        SCOPED_TRACE(c.what);
        map_two(c.frame2, P | RW | US | A | D);
        uint32_t start = kVaddr + 0x1000 - 52; // a 108-byte block, 52 + 56 bytes
        X86Access ac;
        EXPECT_FALSE(run_helper(cpu.get(), [&] {
            access_prepare_mmu(&ac, env, start, 108, MMU_DATA_STORE, MMU_USER32_IDX, 0);
        }));
        ASSERT_NE(ac.haddr1, nullptr);
        EXPECT_EQ(ac.size, 108);
        // When the frames are adjacent, one host pointer covers all 108 bytes and haddr2 stays
        // null. Otherwise the first part ends at the page boundary, after 52 bytes.
        EXPECT_EQ(ac.size1, c.want_split ? 52 : 108);
        EXPECT_EQ(ac.haddr2 != nullptr, c.want_split);

        // Elements in either page and one straddling the boundary.
        access_stl(&ac, start, 0x11111111);
        // Begins 4 bytes before the boundary, so the low half 0x44332211 ends the first frame and
        // the high half 0x88776655 starts the second.
        access_stq(&ac, start + 48, 0x8877665544332211ULL);
        // Covers the last two bytes of the block, at 106 - 52 = 54 in the second page.
        access_stw(&ac, start + 106, 0xbeef);
        EXPECT_EQ(x86_ldl_phys(cpu.get(), kFrame + 0x1000 - 52), 0x11111111u);
        EXPECT_EQ(x86_ldl_phys(cpu.get(), kFrame + 0xffc), 0x44332211u);
        EXPECT_EQ(x86_ldl_phys(cpu.get(), c.frame2), 0x88776655u);
        EXPECT_EQ(x86_lduw_phys(cpu.get(), c.frame2 + 54), 0xbeefu);
        EXPECT_EQ(access_ldq(&ac, start + 48), 0x8877665544332211ULL);
        EXPECT_EQ(access_ldw(&ac, start + 106), 0xbeef);
        EXPECT_EQ(access_ldb(&ac, start), 0x11);
    }
}

TEST_F(BlockAccess, DeviceRegionTakesTheSlowPath)
{
    static RecordingDevice dev;
    static bool mapped = false;
    constexpr hwaddr kDev = 0x40100000;
    if (!mapped) {
        add_io(get_system_memory(), kDev, &dev.ops, &dev, "test-block-device", 0x1000);
        mapped = true;
    }
    dev.log.clear();
    env->cr[0] = CR0_PE_MASK;
    X86Access ac;
    access_prepare_mmu(&ac, env, kDev + 0x10, 16, MMU_DATA_LOAD, MMU_KNOSMAP32_IDX, 0);
    // A null haddr1 means that there is no host memory to use directly, so the accesses below have
    // to reach the device one by one.
    EXPECT_EQ(ac.haddr1, nullptr);
    // Each byte of the expected value equals the device offset it comes from, 0x14 to 0x17 with
    // the lowest first.
    EXPECT_EQ(access_ldl(&ac, kDev + 0x14), 0x17161514u);
    access_stw(&ac, kDev + 0x1e, 0xabcd);
    ASSERT_FALSE(dev.log.empty());
    // The load has been logged too, so the store is looked up as the last record.
    EXPECT_TRUE(dev.log.back().is_write);
    EXPECT_EQ(dev.log.back().addr, 0x1eu);
    EXPECT_EQ(dev.log.back().data, 0xabcdu);
}

// With the software TLB set up, the fill installs the page: the fast entry
// of the index holds it, readable, and INVLPG drops it again.
TEST_F(PageWalk, FillInstallsInTheSoftwareTlb)
{
    CPUState *cs = &cpu->parent_obj;
    ASSERT_TRUE(cs->tlb_initialized) << "the fixture sets up the software TLB";
    paging(false, false);
    map32(P | RW | US, P | RW | US | A | D);
    ASSERT_TRUE(fill(kVaddr, LD, MMU_USER32_IDX).ok);
    CPUTLBDescFast *fast = &cpu_tlb(cs)->f[mmuidx_to_fast_index(MMU_USER32_IDX)];
    // The mask is kept scaled by the size of a TLB entry. Shifting it down gives the slot mask,
    // which is applied to the page number.
    size_t index = (kVaddr >> TARGET_PAGE_BITS) & (fast->mask >> CPU_TLB_ENTRY_BITS);
    // Only the page part is compared, because the low bits of addr_read can carry flags.
    EXPECT_EQ(fast->table[index].addr_read & TARGET_PAGE_MASK, kVaddr);
    // Checks that the entry no longer matches the page, without assuming which value an
    // invalidated entry holds.
    target_i386_helper_flush_page(env, kVaddr);
    EXPECT_NE(fast->table[index].addr_read & TARGET_PAGE_MASK, kVaddr) << "INVLPG";
}

} // namespace
