// Edge cases of the integer, stack, control-transfer, string and system
// instructions, run through the translator: one row per case with its
// set-up and what it must leave.
#include <gtest/gtest.h>

#include <functional>

#include "run-fixture.h"

namespace
{

// One row, as run_edge plays it: the bytes in code go into a fresh GuestRun, setup adjusts guest
// state and the starting registers, and check reads what the run left. Either function may be
// null. check is skipped once an exception was raised, so a row that expects a fault states only
// its vector.
struct Edge {
    const char *what;
    std::vector<uint8_t> code;
    std::function<void(GuestRun &, GuestRegs &)> setup;
    std::function<void(GuestRun &)> check;
    // -1 stands for no exception. 0 cannot serve for that, because it is the vector of the divide
    // error that the AAM 0 row expects.
    int vector = -1;
    // Passed to GuestRun::run. The LOOP row with CX = 0 needs 2 * 65536 + 10 = 131082, more than
    // this default.
    int blocks = 100000;
};

// Goes through cpu_compute_eflags instead of reading a field of env, and returns the whole word.
// Callers mask it, because bits outside the case at hand may hold anything.
uint32_t flags_of(GuestRun &r)
{
    return cpu_compute_eflags(r.env);
}

// ofs counts from the start of r.data, which the guest sees at GUEST_DATA. It need not be aligned
// (the SGDT row reads at offset 2), hence the memcpy.
uint32_t rd32(GuestRun &r, uint32_t ofs)
{
    uint32_t v;
    memcpy(&v, r.data + ofs, 4);
    return v;
}

// The ESP that the expectations below start from. It lies at offset 0x1f0 of r.data, so the first
// 32-bit push lands at offset 0x1ec and the second at 0x1e8.
const uint32_t ESP0 = GUEST_DATA + 0x1f0;
// Expands to a use of a GuestRun named r, so it works only in lambdas that name their parameter
// so.
#define REG(n) r.env->regs[n]

// These rows run at CPL 3, and some depend on it: POPF may change neither IF nor IOPL there, and
// SLDT faults under UMIP only above CPL 0. The code is 32-bit, so a 66 or 67 prefix selects the
// 16-bit form.
const Edge edges[] = {
    {"PUSH ESP pushes the old ESP",
     {0x54, 0x58},
     nullptr,
     [](GuestRun &r) { EXPECT_EQ(ESP0, REG(R_EAX)); }},
    {"POP ESP loads the popped value",
     {0x68, 0x78, 0x56, 0x34, 0x12, 0x5c},
     nullptr,
     [](GuestRun &r) { EXPECT_EQ(0x12345678u, REG(R_ESP)); }},
    {"POPF at CPL 3 with IOPL 0 keeps IF and IOPL",
     {0x68, 0x00, 0x30, 0x00, 0x00, 0x9d},
     nullptr,
     [](GuestRun &r) { EXPECT_EQ((uint32_t)IF_MASK, flags_of(r) & (IF_MASK | IOPL_MASK)); }},
    {"16-bit POPF cannot change AC",
     {0x66, 0x6a, 0x00, 0x66, 0x9d},
     [](GuestRun &, GuestRegs &g) { g.eflags |= AC_MASK; },
     [](GuestRun &r) { EXPECT_TRUE(flags_of(r) & AC_MASK); }},
    {"ENTER 16, 0 is PUSH EBP; MOV EBP, ESP; SUB ESP, 16",
     {0xc8, 0x10, 0x00, 0x00},
     [](GuestRun &, GuestRegs &g) { g.r[R_EBP] = 0xabcdef01; },
     [](GuestRun &r) {
         // The push of the old EBP moves ESP to ESP0 - 4. That value becomes the new frame
         // pointer, and only then are the 16 bytes taken off.
         EXPECT_EQ(ESP0 - 4, REG(R_EBP));
         EXPECT_EQ(ESP0 - 4 - 16, REG(R_ESP));
         EXPECT_EQ(0xabcdef01u, rd32(r, 0x1ec));
     }},
    {"ENTER with level 33 behaves as level 1",
     {0xc8, 0x00, 0x00, 0x21},
     [](GuestRun &, GuestRegs &g) { g.r[R_EBP] = GUEST_DATA + 0x100; },
     [](GuestRun &r) {
         // The level is taken modulo 32, so 33 gives 1: ENTER pushes the old EBP at ESP0 - 4, then
         // the new frame pointer, itself ESP0 - 4, at ESP0 - 8. Without the modulo, more pushes
         // would leave ESP lower.
         EXPECT_EQ(ESP0 - 8, REG(R_ESP));
         EXPECT_EQ(ESP0 - 4, rd32(r, 0x1e8));
     }},
    {"RET 8 adds 8 and the size to ESP",
     {0x68, 0x08, 0x00, 0x00, 0x10, 0xc2, 0x08, 0x00},
     nullptr,
     [](GuestRun &r) { EXPECT_EQ(ESP0 + 8, REG(R_ESP)); }},
    {"LOOP under a 16-bit address size with CX = 0 runs 65536 times",
     {0x40, 0x67, 0xe2, 0xfc},
     [](GuestRun &, GuestRegs &g) { g.r[R_ECX] = 0x12340000; },
     [](GuestRun &r) {
         // LOOP decrements before it tests, so CX goes from 0 to 0xffff and needs 65536 turns to
         // reach 0 again. The upper half of ECX takes no part and must survive.
         EXPECT_EQ(65536u, REG(R_EAX));
         EXPECT_EQ(0x12340000u, REG(R_ECX));
     },
     -1,
     2 * 65536 + 10},
    {"LOOPNE leaves when ECX reaches 0 with ZF clear",
     {0xb9, 0x03, 0x00, 0x00, 0x00, 0x40, 0xe0, 0xfd},
     nullptr,
     [](GuestRun &r) {
         // INC EAX leaves 1, 2 and 3, never zero, so ZF stays clear and only the count can end the
         // loop.
         EXPECT_EQ(3u, REG(R_EAX));
         EXPECT_EQ(0u, REG(R_ECX));
     }},
    {"INTO with OF clear falls through",
     {0x31, 0xc0, 0xce, 0x40},
     nullptr,
     [](GuestRun &r) { EXPECT_EQ(1u, REG(R_EAX)); }},
    {"INTO with OF set raises #OF", {0xb0, 0x7f, 0x04, 0x01, 0xce}, nullptr, nullptr, 4},
    {"IMUL EAX, EBX, 0x10000 overflows to 0 with CF and OF",
     {0x69, 0xc3, 0x00, 0x00, 0x01, 0x00},
     [](GuestRun &, GuestRegs &g) { g.r[R_EBX] = 0x10000; },
     [](GuestRun &r) {
         // The product is 2^32: its low 32 bits are 0, and what was cut off sets both CF and OF.
         EXPECT_EQ(0u, REG(R_EAX));
         EXPECT_EQ((uint32_t)(CC_C | CC_O), flags_of(r) & (CC_C | CC_O));
     }},
    {"XOR EAX, EAX sets ZF and PF only",
     {0x31, 0xc0},
     [](GuestRun &, GuestRegs &g) { g.eflags |= CC_C | CC_S | CC_O | CC_A; },
     [](GuestRun &r) { EXPECT_EQ((uint32_t)(CC_Z | CC_P), flags_of(r) & CC_MASK); }},
    {"SBB AX, AX with CF set keeps the upper half",
     {0xf9, 0x66, 0x19, 0xc0},
     [](GuestRun &, GuestRegs &g) { g.r[R_EAX] = 0x12345678; },
     [](GuestRun &r) { EXPECT_EQ(0x1234ffffu, REG(R_EAX)); }},
    {"CMPXCHG to a register that fails leaves it and loads the accumulator",
     {0x0f, 0xb1, 0xd1},
     [](GuestRun &, GuestRegs &g) {
         g.r[R_EAX] = 1;
         g.r[R_ECX] = 2;
         g.r[R_EDX] = 3;
     },
     [](GuestRun &r) {
         // EAX = 1 differs from ECX = 2, so the accumulator receives 2. A 3 in ECX would mean that
         // the source, EDX, was stored in spite of the failed comparison.
         EXPECT_EQ(2u, REG(R_ECX));
         EXPECT_EQ(2u, REG(R_EAX));
         EXPECT_FALSE(flags_of(r) & CC_Z);
     }},
    {"CMPXCHG to memory that fails rewrites it with its own value",
     {0x0f, 0xb1, 0x13},
     [](GuestRun &r, GuestRegs &g) {
         g.r[R_EAX] = 1;
         g.r[R_EBX] = GUEST_DATA;
         g.r[R_EDX] = 3;
         uint32_t v = 7;
         memcpy(r.data, &v, 4);
     },
     [](GuestRun &r) {
         EXPECT_EQ(7u, rd32(r, 0));
         EXPECT_EQ(7u, REG(R_EAX));
     }},
    {"XADD EAX, EAX doubles EAX",
     {0x0f, 0xc1, 0xc0},
     [](GuestRun &, GuestRegs &g) { g.r[R_EAX] = 0x1234; },
     [](GuestRun &r) { EXPECT_EQ(0x2468u, REG(R_EAX)); }},
    {"LAHF after ADD sets bit 1 and clears bits 3 and 5",
     {0x01, 0xc0, 0x9f},
     [](GuestRun &, GuestRegs &g) { g.r[R_EAX] = 0x7f; },
     [](GuestRun &r) { EXPECT_EQ(0x02u, (REG(R_EAX) >> 8) & 0x2a); }},
    {"SAHF keeps OF",
     {0xb4, 0xff, 0x9e},
     [](GuestRun &, GuestRegs &g) { g.eflags |= CC_O; },
     [](GuestRun &r) {
         EXPECT_TRUE(flags_of(r) & CC_O);
         // 0xd5 covers SF, ZF, AF, PF and CF, the five flags that SAHF takes from AH. OF has no
         // place in AH, so it must keep the value from setup.
         EXPECT_EQ((uint32_t)(CC_S | CC_Z | CC_A | CC_P | CC_C), flags_of(r) & 0xd5);
     }},
    {"AAM 0 raises the divide error", {0xd4, 0x00}, nullptr, nullptr, 0},
    {"AAD 0 does not",
     {0xd5, 0x00},
     [](GuestRun &, GuestRegs &g) { g.r[R_EAX] = 0x0305; },
     [](GuestRun &r) { EXPECT_EQ(0x0005u, REG(R_EAX) & 0xffff); }},
    {"BSWAP with 66 reverses all four bytes",
     {0x66, 0x0f, 0xc8},
     [](GuestRun &, GuestRegs &g) { g.r[R_EAX] = 0x11223344; },
     [](GuestRun &r) { EXPECT_EQ(0x44332211u, REG(R_EAX)); }},
    {"BT [EBX], EAX with EAX = -1 tests bit 31 of the dword below",
     {0x0f, 0xa3, 0x03},
     [](GuestRun &r, GuestRegs &g) {
         // The bit offset is signed: -1 >> 5 is -1, one dword below EBX, at offset 0x3c, and -1 &
         // 31 is bit 31. The dword at 0x40 is zeroed so that a decoder of the offset that ignores
         // the sign leaves CF clear.
         g.r[R_EAX] = 0xffffffff;
         g.r[R_EBX] = GUEST_DATA + 0x40;
         uint32_t v = 0x80000000;
         memcpy(r.data + 0x3c, &v, 4);
         memset(r.data + 0x40, 0, 4);
     },
     [](GuestRun &r) { EXPECT_TRUE(flags_of(r) & CC_C); }},
    {"BT [EBX], AX with AX = 0x10 tests bit 0 of the word above",
     {0x66, 0x0f, 0xa3, 0x03},
     [](GuestRun &r, GuestRegs &g) {
         // With 16-bit operands the offset is split by 16: 0x10 >> 4 is 1, one word up, at offset
         // 0x42, and the remainder is bit 0.
         g.r[R_EAX] = 0x10;
         g.r[R_EBX] = GUEST_DATA + 0x40;
         memset(r.data + 0x40, 0, 4);
         r.data[0x42] = 1;
     },
     [](GuestRun &r) { EXPECT_TRUE(flags_of(r) & CC_C); }},
    {"RCR EAX, 1 with CF set and EAX 0",
     {0xf9, 0xd1, 0xd8},
     nullptr,
     [](GuestRun &r) {
         // The old CF enters at bit 31 and the old bit 0, a 0, becomes CF. OF is the XOR of the
         // result's two top bits, 1 and 0.
         EXPECT_EQ(0x80000000u, REG(R_EAX));
         EXPECT_EQ((uint32_t)CC_O, flags_of(r) & (CC_C | CC_O));
     }},
    {"ROL AL, 1 of 0x80",
     {0xd0, 0xc0},
     [](GuestRun &, GuestRegs &g) { g.r[R_EAX] = 0x80; },
     [](GuestRun &r) {
         // Bit 7 wraps round to bit 0 and is copied to CF. OF is CF XOR the new bit 7, 1 ^ 0 = 1.
         EXPECT_EQ(0x01u, REG(R_EAX));
         EXPECT_EQ((uint32_t)(CC_C | CC_O), flags_of(r) & (CC_C | CC_O));
     }},
    {"BSF EAX, EBX with EBX 0 sets ZF and keeps EAX",
     {0x0f, 0xbc, 0xc3},
     [](GuestRun &, GuestRegs &g) { g.r[R_EAX] = 0x55; },
     [](GuestRun &r) {
         EXPECT_EQ(0x55u, REG(R_EAX));
         EXPECT_TRUE(flags_of(r) & CC_Z);
     }},
    {"SHL EAX, CL with CL 32 leaves the flags of the ADD before",
     {0x01, 0xc0, 0xb1, 0x20, 0xd3, 0xe2},
     [](GuestRun &, GuestRegs &g) { g.r[R_EAX] = 0x80000000; },
     [](GuestRun &r) { EXPECT_EQ((uint32_t)(CC_C | CC_Z | CC_P | CC_O), flags_of(r) & CC_MASK); }},
    {"MOVS with an FS override reads from FS and writes to ES",
     {0x64, 0xa4},
     [](GuestRun &r, GuestRegs &g) {
         // The FS base moves only the source, to offset 0x100 of the data. The destination goes
         // through ES, which the override does not touch, to offset 0x80.
         r.env->segs[R_FS].base = 0x100;
         g.r[R_ESI] = GUEST_DATA;
         g.r[R_EDI] = GUEST_DATA + 0x80;
         r.data[0x100] = 0xab;
     },
     [](GuestRun &r) { EXPECT_EQ(0xab, r.data[0x80]); }},
    {"STOSB under a 16-bit address size wraps DI and keeps the upper EDI",
     {0x67, 0xaa},
     [](GuestRun &r, GuestRegs &g) {
         // A 16-bit DI of 0xffff addresses linear 0xffff, so the row supplies 64 KiB of memory
         // starting at address 0.
         r.big.assign(0x10000, 0);
         r.big_base = 0;
         g.r[R_EAX] = 0x5a;
         g.r[R_EDI] = 0x1234ffff;
     },
     [](GuestRun &r) {
         EXPECT_EQ(0x5a, r.big[0xffff]);
         EXPECT_EQ(0x12340000u, REG(R_EDI));
     }},
    {"REPNE SCASB stops on the first match",
     {0xf2, 0xae},
     [](GuestRun &r, GuestRegs &g) {
         g.r[R_EAX] = 0x42;
         g.r[R_EDI] = GUEST_DATA;
         g.r[R_ECX] = 10;
         memset(r.data, 0, 16);
         r.data[3] = 0x42;
     },
     [](GuestRun &r) {
         // The match is the fourth byte compared, and it is counted too: 10 - 4 = 6, with EDI one
         // past the matching byte.
         EXPECT_EQ(6u, REG(R_ECX));
         EXPECT_EQ(GUEST_DATA + 4, REG(R_EDI));
         EXPECT_TRUE(flags_of(r) & CC_Z);
     }},
    {"WAIT with CR0.MP and CR0.TS raises #NM",
     {0x9b},
     [](GuestRun &r, GuestRegs &) { r.env->hflags |= HF_MP_MASK | HF_TS_MASK; },
     nullptr,
     7},
    {"SLDT at CPL 3 with CR4.UMIP raises #GP",
     {0x0f, 0x00, 0xc0},
     [](GuestRun &r, GuestRegs &) { r.env->hflags |= HF_UMIP_MASK; },
     nullptr,
     13},
    {"RDRAND on the xp-p4 model is #UD", {0x0f, 0xc7, 0xf0}, nullptr, nullptr, 6},
    {"LAR of a null selector leaves the register and clears ZF",
     {0x0f, 0x02, 0xc1},
     [](GuestRun &, GuestRegs &g) {
         // 0x77 and a set ZF are markers: the first must survive the failed LAR, the second must
         // not.
         g.r[R_EAX] = 0x77;
         g.r[R_ECX] = 0;
         g.eflags |= CC_Z;
     },
     [](GuestRun &r) {
         EXPECT_EQ(0x77u, REG(R_EAX));
         EXPECT_FALSE(flags_of(r) & CC_Z);
     }},
};

// The system rows run at CPL 0.
const Edge system_edges[] = {
    {"SGDT under a 16-bit operand size stores all 32 bits of the base",
     {0x66, 0x0f, 0x01, 0x03},
     [](GuestRun &r, GuestRegs &g) {
         r.env->gdt.base = 0x12345678;
         r.env->gdt.limit = 0x1ff;
         g.r[R_EBX] = GUEST_DATA;
     },
     [](GuestRun &r) {
         EXPECT_EQ(0x1ff, r.data[0] | r.data[1] << 8);
         EXPECT_EQ(0x12345678u, rd32(r, 2));
     }},
    {"LGDT under a 16-bit operand size keeps 24 bits of the base",
     {0x66, 0x0f, 0x01, 0x13},
     [](GuestRun &r, GuestRegs &g) {
         // The limit comes first, 0x00ff, then the base 0x12345678 with its low byte first. The
         // 16-bit operand size drops the top byte, leaving 0x345678.
         uint8_t pseudo[6] = {0xff, 0x00, 0x78, 0x56, 0x34, 0x12};
         memcpy(r.data, pseudo, 6);
         g.r[R_EBX] = GUEST_DATA;
     },
     [](GuestRun &r) {
         EXPECT_EQ(0x345678u, r.env->gdt.base);
         EXPECT_EQ(0xffu, r.env->gdt.limit);
     }},
    {"LMSW with source 0 leaves PE set",
     {0x0f, 0x01, 0xf0},
     nullptr,
     [](GuestRun &r) { EXPECT_TRUE(r.env->cr[0] & CR0_PE_MASK); }},
    {"SMSW EAX writes 32 bits of CR0",
     {0x0f, 0x01, 0xe0},
     [](GuestRun &r, GuestRegs &) { r.env->cr[0] |= CR0_ET_MASK | CR0_NE_MASK; },
     [](GuestRun &r) { EXPECT_EQ(r.env->cr[0], REG(R_EAX)); }},
    {"SMSW to memory writes 16 bits",
     {0x0f, 0x01, 0x23},
     [](GuestRun &r, GuestRegs &g) {
         g.r[R_EBX] = GUEST_DATA;
         // The fill makes a write that is too wide visible: byte 2 must still be 0xee.
         memset(r.data, 0xee, 4);
     },
     [](GuestRun &r) {
         EXPECT_EQ(r.env->cr[0] & 0xffff, (uint32_t)(r.data[0] | r.data[1] << 8));
         EXPECT_EQ(0xee, r.data[2]);
     }},
};

// Each row gets its own GuestRun, so nothing that one leaves in memory or in env reaches the next.
void run_edge(const Edge &e, int cpl)
{
    GuestRun run(cpl);
    run.code = e.code;
    GuestRegs g = flat_regs();
    if (e.setup) {
        e.setup(run, g);
    }
    // Must follow setup, whose changes to g reach the guest only through this call.
    run.set_regs(g);
    run.run(e.blocks);
    EXPECT_EQ("", run.bad_access) << e.what;
    EXPECT_EQ(e.vector, run.vector) << e.what;
    // After an unexpected exception the vector comparison has already failed, and checking
    // half-finished state would only add noise.
    if (e.check && run.vector == -1) {
        SCOPED_TRACE(e.what);
        e.check(run);
    }
}

TEST(Edges, IntegerStackStringAndSystemRows)
{
    for (const Edge &e : edges) {
        run_edge(e, 3);
    }
    for (const Edge &e : system_edges) {
        run_edge(e, 0);
    }
}

// The faults of XGETBV and XSETBV in the processor's order: the decode
// #UDs (no CPUID XSAVE, a LOCK or 66 prefix) and CR4.OSXSAVE clear come
// before XSETBV's #GP for CPL > 0, a bad ECX or a bad value.
TEST(Edges, XcrAccessFaultOrder)
{
    const std::vector<uint8_t> xsetbv = {0x0f, 0x01, 0xd1}, xgetbv = {0x0f, 0x01, 0xd0};
    // Takes the code by value, so the shared xsetbv and xgetbv stay without a prefix.
    auto with = [](uint8_t prefix, std::vector<uint8_t> code) {
        code.insert(code.begin(), prefix);
        return code;
    };
    // xsave is the CPUID bit and osxsave the CR4 bit, set independently so that each #UD cause can
    // be tried alone. vector is 6 for #UD, 13 for #GP and -1 for none.
    struct Case {
        const char *what;
        std::vector<uint8_t> code;
        int cpl;
        bool xsave, osxsave;
        uint32_t ecx, eax;
        int vector;
    } cases[] = {
        {"XSETBV at CPL 3, OSXSAVE clear", xsetbv, 3, true, false, 0, 3, 6},
        {"XSETBV at CPL 3, OSXSAVE set", xsetbv, 3, true, true, 0, 3, 13},
        {"XSETBV at CPL 3 without CPUID XSAVE", xsetbv, 3, false, true, 0, 3, 6},
        {"LOCK XSETBV at CPL 3", with(0xf0, xsetbv), 3, true, true, 0, 3, 6},
        {"66 XSETBV at CPL 3", with(0x66, xsetbv), 3, true, true, 0, 3, 6},
        {"XSETBV at CPL 0, OSXSAVE clear", xsetbv, 0, true, false, 0, 3, 6},
        {"XSETBV at CPL 0, ECX 1", xsetbv, 0, true, true, 1, 3, 13},
        {"XSETBV at CPL 0 without x87 state", xsetbv, 0, true, true, 0, 2, 13},
        {"LOCK XSETBV at CPL 0", with(0xf0, xsetbv), 0, true, true, 0, 3, 6},
        {"XGETBV at CPL 3, OSXSAVE clear", xgetbv, 3, true, false, 0, 0, 6},
        {"XGETBV at CPL 3", xgetbv, 3, true, true, 0, 0, -1},
        {"LOCK XGETBV at CPL 3", with(0xf0, xgetbv), 3, true, true, 0, 0, 6},
    };
    for (const Case &c : cases) {
        GuestRun run(c.cpl);
        run.code = c.code;
        // Written both ways, so a row does not depend on what the fixture's CPU model reports.
        if (c.xsave) {
            run.env->features[FEAT_1_ECX] |= CPUID_EXT_XSAVE;
        } else {
            run.env->features[FEAT_1_ECX] &= ~CPUID_EXT_XSAVE;
        }
        if (c.osxsave) {
            run.env->cr[4] |= CR4_OSXSAVE_MASK;
        }
        // Only the x87 bit, so the XGETBV that succeeds must change EAX from 0 to 1.
        run.env->xcr0 = 1;
        GuestRegs g = flat_regs();
        g.r[R_ECX] = c.ecx;
        g.r[R_EAX] = c.eax;
        run.set_regs(g);
        run.run();
        EXPECT_EQ(c.vector, run.vector) << c.what;
        if (c.vector == -1) {
            EXPECT_EQ(1u, run.env->regs[R_EAX]) << c.what;
        } else {
            EXPECT_EQ(GUEST_CODE, run.env->eip) << c.what << ": the fault is at the instruction";
        }
    }
    // Either fault at CPL 3 finds what the instructions before it in the
    // block left: the flags of a CMP and an XMM register a PXOR wrote.
    for (bool osxsave : {false, true}) {
        GuestRun run(3);
        // Room for all three instructions in one block, so the flags and XMM0 must be right at a
        // fault raised in its middle.
        run.max_insns = 8;
        run.code = {0x39, 0xd8, 0x66, 0x0f, 0xef, 0xc1}; // CMP EAX, EBX; PXOR XMM0, XMM1
        run.code.insert(run.code.end(), xsetbv.begin(), xsetbv.end());
        run.env->features[FEAT_1_ECX] |= CPUID_EXT_XSAVE;
        run.env->cr[4] |= CR4_OSFXSR_MASK | (osxsave ? CR4_OSXSAVE_MASK : 0);
        // The test sets CR4 directly, so the matching hidden flag has to be set by hand too for
        // PXOR to be accepted.
        run.env->hflags |= HF_OSFXSR_MASK;
        run.env->xmm_regs[0].ZMM_Q(0) = 0x0f0f0f0f0f0f0f0f;
        run.env->xmm_regs[1].ZMM_Q(0) = 0xffff0000ffff0000;
        GuestRegs g = flat_regs();
        // 1 - 2 borrows and is negative, which gives CF and SF set and ZF clear.
        g.r[R_EAX] = 1;
        g.r[R_EBX] = 2;
        run.set_regs(g);
        run.run();
        EXPECT_EQ(osxsave ? 13 : 6, run.vector) << osxsave;
        // CMP takes 2 bytes and PXOR 4, so XSETBV starts at offset 6.
        EXPECT_EQ(GUEST_CODE + 6, run.env->eip) << osxsave;
        EXPECT_EQ(uint32_t(CC_C | CC_S), flags_of(run) & (CC_C | CC_Z | CC_S)) << osxsave;
        EXPECT_EQ(0xf0f00f0ff0f00f0fu, run.env->xmm_regs[0].ZMM_Q(0)) << osxsave;
    }
}

TEST(Edges, RealModeSegmentLoadsAndFarJumps)
{
    GuestRun run;
    run.set_real_mode();
    run.code_base = 0x1000;
    run.big.assign(0x10000, 0);
    run.big_base = 0;
    // LDS AX, [0x100] with the pointer 1234:5678 there.
    uint8_t ptr[4] = {0x78, 0x56, 0x34, 0x12};
    memcpy(run.big.data() + 0x100, ptr, 4);
    run.code = {0xc5, 0x06, 0x00, 0x01};
    run.set_regs(flat_regs());
    // Kept from before the load: in real mode a segment load replaces the selector and sets the
    // base to selector * 16, but leaves the limit alone.
    uint32_t limit = run.env->segs[R_DS].limit;
    run.run();
    EXPECT_EQ(-1, run.vector);
    EXPECT_EQ(0x5678u, run.env->regs[R_EAX] & 0xffff);
    EXPECT_EQ(0x1234u, run.env->segs[R_DS].selector);
    EXPECT_EQ(0x12340u, run.env->segs[R_DS].base);
    EXPECT_EQ(limit, run.env->segs[R_DS].limit);

    // JMP FAR 2000:0010: CS base = 0x20000, the limit stays.
    run.code = {0xea, 0x10, 0x00, 0x00, 0x20};
    uint32_t cs_limit = run.env->segs[R_CS].limit;
    // One block only, so the state is read at the jump's target, before anything there runs. EIP
    // is then the offset 0x10, not the linear address 0x20010.
    run.run(1);
    EXPECT_EQ(0x2000u, run.env->segs[R_CS].selector);
    EXPECT_EQ(0x20000u, run.env->segs[R_CS].base);
    EXPECT_EQ(cs_limit, run.env->segs[R_CS].limit);
    EXPECT_EQ(0x10u, run.env->eip);
}

} // namespace
