// The XMM register cache at IR level: loads and stores once per run, the
// flush points (a non-qualifying instruction, an exception), the 5-register
// limit, which forms qualify; and a random SSE2 integer corpus leaving the
// same state with the cache on and off.
#include "target-i386-fpu/x87-run.h"
#include "target/i386/hx87.h"
#include "target/i386/tcg/emit-vec.h"

#include <random>

namespace
{

// The register offsets the emitters use are those of the CPU state's own
// members (the MMX view of an x87 register included).
TEST(VectorOffsets, NameTheRegistersOfTheCpuState)
{
    static CPUX86State env;
    auto ofs = [](const void *p) { return int((const char *)p - (const char *)&env); };
    for (int n = 0; n < 8; n++) {
        EXPECT_EQ(ofs(&env.xmm_regs[n]), x86_xmm_ofs(n)) << n;
        EXPECT_EQ(ofs(&env.fpregs[n].mmx), x86_mmx_ofs(n)) << n;
    }
}

class XmmCache : public X87RunTest
{
  protected:
    void SetUp() override
    {
        X87RunTest::SetUp();
        env->cr[4] |= CR4_OSFXSR_MASK;
        env->hflags |= HF_OSFXSR_MASK;
    }
    void TearDown() override
    {
        x86_xmm_cache_disabled = false;
        X87RunTest::TearDown();
    }
    // XSAVE and AVX on, the YMM state enabled: the VEX forms decode.
    void enable_avx()
    {
        env->features[FEAT_1_ECX] |= (1u << 26) | (1u << 28);
        env->cr[4] |= CR4_OSXSAVE_MASK;
        env->xcr0 = 7;
        cpu_sync_avx_hflag(env);
    }
    // The vector loads and stores of XMM register R in the block, in order:
    // 'l' for a load, 's' for a store, 'o' for an operation, 'c' for a call,
    // with EXITS 'x' for a way out of the block.
    std::string accesses(int r, bool exits = false)
    {
        std::string out;
        TCGOp *op;
        ZTAILQ_FOREACH(op, &tcg_ctx->ops, link)
        {
            if ((op->opc == INDEX_op_ld_vec || op->opc == INDEX_op_st_vec) &&
                int(op->args[2]) == x86_xmm_ofs(r)) {
                out += op->opc == INDEX_op_ld_vec ? 'l' : 's';
            } else if (op->opc == INDEX_op_ld && int(op->args[2]) >= x86_xmm_ofs(r) &&
                       int(op->args[2]) < x86_xmm_ofs(r) + 16) {
                out += 'l'; // a half, as the moves to memory read it
            } else if (op->opc == INDEX_op_add_vec || op->opc == INDEX_op_sub_vec) {
                out += 'o';
            } else if (op->opc == INDEX_op_call) {
                out += 'c';
            } else if (exits && (op->opc == INDEX_op_goto_tb || op->opc == INDEX_op_exit_tb ||
                                 op->opc == INDEX_op_goto_ptr)) {
                out += 'x';
            }
        }
        return out;
    }
};

TEST_F(XmmCache, ARunLoadsAndStoresEachRegisterOnce)
{
    // PADDD xmm0, xmm1; PSUBD xmm0, xmm2.
    translate_insns({0x66, 0x0f, 0xfe, 0xc1, 0x66, 0x0f, 0xfa, 0xc2}, 2);
    EXPECT_EQ(accesses(0), "loos");
    EXPECT_EQ(accesses(1), "loo");
    EXPECT_EQ(accesses(2), "olo"); // loaded where PSUBD first needs it
    // With the cache off, each instruction loads and stores its operands.
    x86_xmm_cache_disabled = true;
    translate_insns({0x66, 0x0f, 0xfe, 0xc1, 0x66, 0x0f, 0xfa, 0xc2}, 2);
    EXPECT_EQ(accesses(0), "loslos");
}

TEST_F(XmmCache, FlushPoints)
{
    // A memory form does not qualify: XMM0 is stored before it.
    translate_insns({0x66, 0x0f, 0xfe, 0xc1, 0x66, 0x0f, 0xfe, 0x00}, 2, false);
    EXPECT_EQ(accesses(0).substr(0, 3), "los");
    EXPECT_EQ(last_block.xmm_cache_valid, 0u);
    // A #UD in the middle of a run stores the dirty register first.
    translate_insns({0x66, 0x0f, 0xfe, 0xc1, 0x0f, 0x0b}, 2);
    EXPECT_EQ(accesses(0).substr(0, 4), "losc");
    // XORPS never qualifies, PXOR and XORPD do.
    translate_insns({0x0f, 0x57, 0xc0}, 1, false);
    EXPECT_EQ(last_block.xmm_cache_valid, 0u);
    translate_insns({0x66, 0x0f, 0xef, 0xc0}, 1, false);
    EXPECT_EQ(last_block.xmm_cache_valid, 1u);
    translate_insns({0x66, 0x0f, 0x57, 0xc0}, 1, false);
    EXPECT_EQ(last_block.xmm_cache_valid, 1u);
    // The legacy interleaves, packs and shuffles qualify, and the forms the
    // host runs as the named instruction (SSSE3 on); SHUFPD, the MMX, the
    // memory and the VEX forms do not.
    env->features[FEAT_1_ECX] |= 1u << 9;
    struct {
        std::vector<uint8_t> code;
        uint32_t valid;
    } shapes[] = {
        {{0x66, 0x0f, 0x60, 0xca}, 0x6},          // punpcklbw xmm1, xmm2
        {{0x66, 0x0f, 0x6d, 0xca}, 0x6},          // punpckhqdq xmm1, xmm2
        {{0x66, 0x0f, 0x63, 0xca}, 0x6},          // packsswb xmm1, xmm2
        {{0x66, 0x0f, 0x67, 0xca}, 0x6},          // packuswb xmm1, xmm2
        {{0x66, 0x0f, 0x70, 0xca, 0x1b}, 0x6},    // pshufd xmm1, xmm2, 0x1b
        {{0xf3, 0x0f, 0x70, 0xca, 0x1b}, 0x6},    // pshufhw xmm1, xmm2, 0x1b
        {{0xf2, 0x0f, 0x70, 0xca, 0x1b}, 0x6},    // pshuflw xmm1, xmm2, 0x1b
        {{0x0f, 0xc6, 0xca, 0x1b}, 0x6},          // shufps xmm1, xmm2, 0x1b
        {{0x66, 0x0f, 0xc6, 0xca, 0x01}, 0},      // shufpd xmm1, xmm2, 1
        {{0x0f, 0x60, 0xca}, 0},                  // punpcklbw mm1, mm2
        {{0x66, 0x0f, 0x70, 0x08, 0x1b}, 0},      // pshufd xmm1, [eax], 0x1b
        {{0xc5, 0xf1, 0x60, 0xca}, 0},            // vpunpcklbw xmm1, xmm1, xmm2
        {{0x66, 0x0f, 0xe0, 0xca}, 0x6},          // pavgb xmm1, xmm2
        {{0x66, 0x0f, 0xf2, 0xca}, 0x6},          // pslld xmm1, xmm2
        {{0x66, 0x0f, 0x38, 0x00, 0xca}, 0x6},    // pshufb xmm1, xmm2
        {{0x66, 0x0f, 0x3a, 0x0f, 0xca, 3}, 0x6}, // palignr xmm1, xmm2, 3
        {{0x0f, 0xe0, 0xca}, 0},                  // pavgb mm1, mm2
        {{0x66, 0x0f, 0xe0, 0x08}, 0},            // pavgb xmm1, [eax]
        {{0xc5, 0xf1, 0xe0, 0xca}, 0},            // vpavgb xmm1, xmm1, xmm2
        // The float forms the back end checks itself: every prefix, the
        // scalar square roots (two sources), no packed one (one source),
        // memory or VEX form.
        {{0x0f, 0x58, 0xca}, 0x6},          // addps xmm1, xmm2
        {{0x66, 0x0f, 0x5c, 0xca}, 0x6},    // subpd xmm1, xmm2
        {{0xf3, 0x0f, 0x59, 0xca}, 0x6},    // mulss xmm1, xmm2
        {{0xf2, 0x0f, 0x5e, 0xca}, 0x6},    // divsd xmm1, xmm2
        {{0x0f, 0x5d, 0xca}, 0x6},          // minps xmm1, xmm2
        {{0x66, 0x0f, 0x5f, 0xca}, 0x6},    // maxpd xmm1, xmm2
        {{0xf3, 0x0f, 0x51, 0xca}, 0x6},    // sqrtss xmm1, xmm2
        {{0x66, 0x0f, 0xc2, 0xca, 5}, 0x6}, // cmpnltpd xmm1, xmm2
        {{0x0f, 0x51, 0xca}, 0},            // sqrtps xmm1, xmm2
        {{0x0f, 0x58, 0x08}, 0},            // addps xmm1, [eax]
        {{0xc5, 0xf0, 0x58, 0xca}, 0},      // vaddps xmm1, xmm1, xmm2
        {{0x0f, 0x53, 0xca}, 0},            // rcpps xmm1, xmm2
        // COMIS and UCOMIS read their two registers and write EFLAGS; the
        // memory and VEX forms and the conversions do not qualify.
        {{0x0f, 0x2f, 0xca}, 0x6},       // comiss xmm1, xmm2
        {{0x66, 0x0f, 0x2e, 0xca}, 0x6}, // ucomisd xmm1, xmm2
        {{0x0f, 0x2f, 0x08}, 0},         // comiss xmm1, [eax]
        {{0xc5, 0xf9, 0x2e, 0xca}, 0},   // vucomisd xmm1, xmm2
        {{0x0f, 0x5a, 0xca}, 0},         // cvtps2pd xmm1, xmm2
    };
    for (auto &c : shapes) {
        translate_insns(c.code, 1, false);
        EXPECT_EQ(last_block.xmm_cache_valid, c.valid) << std::hex << int(c.code[1]);
    }
    // A compare leaves both registers clean: nothing to store.
    translate_insns({0x66, 0x0f, 0x2f, 0xca}, 1, false);
    EXPECT_EQ(last_block.xmm_cache_valid, 0x6u);
    EXPECT_EQ(last_block.xmm_cache_dirty, 0u);
    // With the host paths off the named-instruction forms call helpers.
    hx87_off = true;
    translate_insns({0x66, 0x0f, 0xe0, 0xca}, 1, false);
    EXPECT_EQ(last_block.xmm_cache_valid, 0u);
    translate_insns({0x0f, 0x58, 0xca}, 1, false);
    EXPECT_EQ(last_block.xmm_cache_valid, 0u);
    translate_insns({0x0f, 0x2f, 0xca}, 1, false);
    hx87_off = false;
    EXPECT_EQ(last_block.xmm_cache_valid, 0u);
    // PSRLD by an immediate qualifies; PSLLD does not.
    translate_insns({0x66, 0x0f, 0x72, 0xd3, 40}, 1, false);
    EXPECT_EQ(last_block.xmm_cache_valid, 1u << 3);
    EXPECT_EQ(last_block.xmm_cache_dirty, 1u << 3);
    translate_insns({0x66, 0x0f, 0x72, 0xf3, 4}, 1, false);
    EXPECT_EQ(last_block.xmm_cache_valid, 0u);
}

// Whatever ends a run finds XMM0 stored first: an instruction that is no
// vector form at all, a helper that reads or writes the register through
// the CPU state (which is then loaded again where the next run needs it), a
// vector store to memory, a direct and an indirect jump.
TEST_F(XmmCache, EveryWayOutOfARunStoresTheRegisterFirst)
{
    // Each starts with paddd xmm0, xmm1 (66 0F FE C1).
    struct {
        const char *what;
        std::vector<uint8_t> code;
        int count;
        const char *xmm0; // accesses(0, true) from the start
    } cases[] = {
        {"add eax, ebx between two runs",
         {0x66, 0x0f, 0xfe, 0xc1, 0x01, 0xd8, 0x66, 0x0f, 0xfe, 0xc1},
         3,
         "loslosx"},
        {"movmskpd eax, xmm0 reads it",
         {0x66, 0x0f, 0xfe, 0xc1, 0x66, 0x0f, 0x50, 0xc0},
         2,
         "losc"},
        {"rcpps xmm0, xmm2 writes it, paddd xmm3, xmm0 reloads it",
         {0x66, 0x0f, 0xfe, 0xc1, 0x0f, 0x53, 0xc2, 0x66, 0x0f, 0xfe, 0xd8},
         3,
         "losclox"},
        // A form the host runs inline, outside the cache (a memory
        // operand), loads the register it stored.
        {"pmaddwd xmm0, [eax] reads it",
         {0x66, 0x0f, 0xfe, 0xc1, 0x66, 0x0f, 0xf5, 0x00},
         2,
         "losl"},
        {"movdqa [eax], xmm0", {0x66, 0x0f, 0xfe, 0xc1, 0x66, 0x0f, 0x7f, 0x00}, 2, "losl"},
        {"jmp rel8", {0x66, 0x0f, 0xfe, 0xc1, 0xeb, 0x00}, 2, "losx"},
        {"jmp eax", {0x66, 0x0f, 0xfe, 0xc1, 0xff, 0xe0}, 2, "losx"},
    };
    for (auto &c : cases) {
        translate_insns(c.code, c.count);
        std::string got = accesses(0, true);
        EXPECT_EQ(got.substr(0, strlen(c.xmm0)), c.xmm0) << c.what << ": " << got;
        EXPECT_EQ(last_block.xmm_cache_valid, 0u) << c.what;
    }
}

// The whole-register moves between XMM registers: every encoding of
// MOVAPS, MOVAPD, MOVUPS, MOVUPD, MOVDQA, MOVDQU in both directions, legacy
// and VEX.128, qualifies and marks its destination alone dirty (the one
// the ModRM byte's direction names); the 32-byte, memory and MMX forms do
// not.
TEST_F(XmmCache, MovesBetweenRegistersQualify)
{
    enable_avx();
    // Register field 1, r/m field 2: the load direction writes XMM1, the
    // store direction XMM2.
    struct {
        uint8_t pfx, opc;
        bool to_reg;
    } forms[] = {
        {0x00, 0x10, true}, {0x66, 0x10, true}, {0x00, 0x11, false}, {0x66, 0x11, false},
        {0x00, 0x28, true}, {0x66, 0x28, true}, {0x00, 0x29, false}, {0x66, 0x29, false},
        {0x66, 0x6f, true}, {0xf3, 0x6f, true}, {0x66, 0x7f, false}, {0xf3, 0x7f, false},
    };
    for (auto &f : forms) {
        std::vector<uint8_t> legacy = {0x0f, f.opc, 0xca};
        if (f.pfx) {
            legacy.insert(legacy.begin(), f.pfx);
        }
        uint8_t pp = f.pfx == 0x66 ? 1 : f.pfx == 0xf3 ? 2 : 0;
        std::vector<uint8_t> vex = {0xc5, uint8_t(0xf8 | pp), f.opc, 0xca};
        for (const auto &code : {legacy, vex}) {
            translate_insns(code, 1, false);
            EXPECT_EQ(last_block.xmm_cache_valid, 0x6u) << std::hex << int(code[0]) << int(f.opc);
            EXPECT_EQ(last_block.xmm_cache_dirty, f.to_reg ? 0x2u : 0x4u)
                << std::hex << int(code[0]) << int(f.opc);
        }
        // The 32-byte VEX form, the memory forms ([eax]) do not qualify.
        std::vector<uint8_t> ymm = {0xc5, uint8_t(0xfc | pp), f.opc, 0xca};
        std::vector<uint8_t> mem = legacy;
        mem.back() = 0x08;
        for (const auto &code : {ymm, mem}) {
            translate_insns(code, 1, false);
            EXPECT_EQ(last_block.xmm_cache_valid, 0u) << std::hex << int(code[0]) << int(f.opc);
        }
    }
    // The MMX forms of the same emitter: movq mm1, mm2 both ways; movntps
    // [eax], xmm1 (memory only).
    for (const std::vector<uint8_t> &code :
         {std::vector<uint8_t>{0x0f, 0x6f, 0xca}, {0x0f, 0x7f, 0xca}, {0x0f, 0x2b, 0x08}}) {
        translate_insns(code, 1, false);
        EXPECT_EQ(last_block.xmm_cache_valid, 0u) << std::hex << int(code[1]);
    }
    // A move onto itself changes nothing: no load, nothing dirty.
    translate_insns({0x0f, 0x28, 0xc9}, 1, false);
    EXPECT_EQ(last_block.xmm_cache_dirty, 0u);
    EXPECT_EQ(accesses(1), "");
}

// movapd xmm3, xmm0; cmplepd xmm3, xmm1; movapd xmm0, xmm3; paddd xmm0,
// xmm1: XMM3 is never loaded (the move writes it whole) and stored once at
// the end, XMM0 loaded once and stored once, XMM1 loaded once and never
// stored; the registers come out as with the cache off.
TEST_F(XmmCache, ARunOfMovesAndFloatFormsStaysInHostRegisters)
{
    const std::vector<uint8_t> code = {0x66, 0x0f, 0x28, 0xd8, 0x66, 0x0f, 0xc2, 0xd9, 0x02,
                                       0x66, 0x0f, 0x28, 0xc3, 0x66, 0x0f, 0xfe, 0xc1};
    translate_insns(code, 4);
    EXPECT_EQ(accesses(3), "os"); // 'o' is PADDD's
    EXPECT_EQ(accesses(0), "los");
    EXPECT_EQ(accesses(1), "lo");
    ZMMReg results[2][8];
    for (int off = 0; off < 2; off++) {
        x86_xmm_cache_disabled = off;
        for (int r = 0; r < 8; r++) {
            env->xmm_regs[r].ZMM_Q(0) = 0x3ff0000000000000ULL + r;
            env->xmm_regs[r].ZMM_Q(1) = 0x4000000000000000ULL * (r & 1);
        }
        ASSERT_EQ(run_code(code, 16), -1);
        memcpy(results[off], env->xmm_regs, sizeof(results[off]));
    }
    EXPECT_EQ(memcmp(results[0], results[1], sizeof(results[0])), 0);
}

// An exception right after a run of moves (UD2; the alignment faults are
// the engine rows') finds every register the run wrote in the CPU state,
// as without the cache.
TEST_F(XmmCache, AnExceptionAfterMovesSeesTheirRegisters)
{
    enable_avx();
    // paddd xmm0, xmm1; movaps xmm2, xmm0; vmovdqu xmm4, xmm2; movupd xmm5,
    // xmm4 (the 11 form); ud2.
    const std::vector<uint8_t> code = {0x66, 0x0f, 0xfe, 0xc1, 0x0f, 0x28, 0xd0, 0xc5, 0xfa,
                                       0x6f, 0xe2, 0x66, 0x0f, 0x11, 0xe5, 0x0f, 0x0b};
    ZMMReg results[2][8];
    for (int off = 0; off < 2; off++) {
        x86_xmm_cache_disabled = off;
        for (int r = 0; r < 8; r++) {
            env->xmm_regs[r].ZMM_Q(0) = 0x0101010101010101ULL * (r + 1);
            env->xmm_regs[r].ZMM_Q(1) = 0x1111111111111111ULL * r;
        }
        EXPECT_EQ(run_code(code, 16), 6);
        memcpy(results[off], env->xmm_regs, sizeof(results[off]));
    }
    EXPECT_EQ(memcmp(results[0], results[1], sizeof(results[0])), 0);
    EXPECT_EQ(results[0][5].ZMM_Q(0), 0x0303030303030303ULL);
    EXPECT_EQ(results[0][4].ZMM_Q(1), 0x1111111111111111ULL);
}

TEST_F(XmmCache, FiveRegisterLimit)
{
    // XMM0-4 cached; PADDD xmm5, xmm6 needs 7: flushed first, then 5 and 6.
    const std::vector<uint8_t> five = {0x66, 0x0f, 0xfe, 0xc1, 0x66, 0x0f,
                                       0xfe, 0xd3, 0x66, 0x0f, 0xfe, 0xe0};
    std::vector<uint8_t> code = five;
    code.insert(code.end(), {0x66, 0x0f, 0xfe, 0xee});
    translate_insns(code, 4, false);
    EXPECT_EQ(last_block.xmm_cache_valid, (1u << 5) | (1u << 6));
    // XMM0-3 cached; PADDD xmm4, xmm0 needs 5: nothing is flushed.
    code = {0x66, 0x0f, 0xfe, 0xc1, 0x66, 0x0f, 0xfe, 0xd3, 0x66, 0x0f, 0xfe, 0xe0};
    translate_insns(code, 3, false);
    EXPECT_EQ(last_block.xmm_cache_valid, 0x1fu);
    EXPECT_EQ(accesses(0).find('s'), std::string::npos);
}

// Random runs of SSE2 integer instructions, qualifying and not, register
// and memory forms: the cache changes nothing the guest can see.
TEST_F(XmmCache, RandomCorpusGivesTheSameStateWithTheCacheOnAndOff)
{
    // Opcode bytes after 66 0F of two-operand register forms (and the float
    // forms below), with the named-instruction ones (averages, multiplies, sums of differences,
    // shifts by a register); PANDN (0xdf) never qualifies.
    const uint8_t ops[] = {0xfc, 0xfd, 0xfe, 0xd4, 0xf8, 0xf9, 0xfa, 0xfb, 0xec, 0xed, 0xdc, 0xdd,
                           0xe8, 0xe9, 0xd8, 0xd9, 0xdb, 0xeb, 0xef, 0x74, 0x75, 0x76, 0x64, 0x65,
                           0x66, 0xda, 0xde, 0xea, 0xee, 0xd5, 0x60, 0x61, 0x62, 0x63, 0x67, 0x68,
                           0x69, 0x6a, 0x6b, 0x6c, 0x6d, 0xdf, 0xe5, 0xf4, 0xf6, 0xe0, 0xe3, 0xe4,
                           0xf5, 0xd1, 0xd2, 0xd3, 0xe1, 0xe2, 0xf1, 0xf2, 0xf3};
    std::mt19937 rng(2026);
    for (int round = 0; round < 40; round++) {
        std::vector<uint8_t> code;
        for (int i = 0; i < 24; i++) {
            int kind = int(rng() % 10);
            int dst = int(rng() % 8), src = int(rng() % 8);
            if (kind == 0) { // PSRLD xmm, imm
                code.insert(code.end(),
                            {0x66, 0x0f, 0x72, uint8_t(0xd0 | dst), uint8_t(rng() % 40)});
            } else if (kind == 1) { // a memory source [eax]
                code.insert(code.end(), {0x66, 0x0f, ops[rng() % sizeof(ops)], uint8_t(dst << 3)});
            } else if (kind == 2) { // PSHUFD, PSHUFHW, PSHUFLW
                const uint8_t pfx[] = {0x66, 0xf3, 0xf2};
                code.insert(code.end(), {pfx[rng() % 3], 0x0f, 0x70, uint8_t(0xc0 | dst << 3 | src),
                                         uint8_t(rng())});
            } else if (kind == 3) { // SHUFPS, and its 66 form SHUFPD that never qualifies
                if (rng() & 1) {
                    code.push_back(0x66);
                }
                code.insert(code.end(),
                            {0x0f, 0xc6, uint8_t(0xc0 | dst << 3 | src), uint8_t(rng())});
            } else if (kind == 4) { // the float forms, every prefix
                const uint8_t pfx[] = {0x66, 0xf3, 0xf2, 0};
                const uint8_t fops[] = {0x51, 0x58, 0x59, 0x5c, 0x5d, 0x5e, 0x5f, 0xc2};
                uint8_t p = pfx[rng() % 4];
                if (p) {
                    code.push_back(p);
                }
                code.insert(code.end(),
                            {0x0f, fops[rng() % sizeof(fops)], uint8_t(0xc0 | dst << 3 | src)});
                if (code[code.size() - 2] == 0xc2) {
                    code.push_back(uint8_t(rng() % 8));
                }
            } else {
                code.insert(code.end(),
                            {0x66, 0x0f, ops[rng() % sizeof(ops)], uint8_t(0xc0 | dst << 3 | src)});
            }
        }
        ZMMReg start[8];
        for (ZMMReg &r : start) {
            for (auto &q : r._q_ZMMReg) {
                q = (uint64_t(rng()) << 32) | rng();
            }
        }
        uint8_t mem[16];
        for (uint8_t &b : mem) {
            b = uint8_t(rng());
        }
        ZMMReg results[2][8];
        for (int off = 0; off < 2; off++) {
            x86_xmm_cache_disabled = off;
            memcpy(env->xmm_regs, start, sizeof(start));
            write_data(0, mem, sizeof(mem));
            run->set_regs(flat_regs());
            env->regs[R_EAX] = X87_DATA;
            ASSERT_EQ(run_code(code, 64), -1);
            memcpy(results[off], env->xmm_regs, sizeof(start));
        }
        EXPECT_EQ(memcmp(results[0], results[1], sizeof(results[0])), 0) << "round " << round;
    }
}

} // namespace
