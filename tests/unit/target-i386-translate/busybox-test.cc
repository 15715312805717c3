// Every block of a real i386 program becomes host code: the code of
// Debian's static busybox, translated block after block through its .text
// section at ring 3, each block handed to the host code generator, which
// must take every op the translator emits in the shape it emits it.
#include "accel/tcg/jump-ic.h"
#include "guest-text.h"
#include "translate-fixture.h"
#include "test-util.h"
#include "tcg/region.h"

namespace
{

const GuestText &text()
{
    return busybox_text(ZUVO_BUILD_DIR);
}

uint8_t read_text(DisasContext *, CPUX86State *, target_ulong addr)
{
    uint32_t i = addr - text().addr;
    return i < text().bytes.size() ? text().bytes[i] : 0xf4;
}

// Translates the block at PC into TB's IR as the engine takes it: with
// fewer instructions when it is too large for the code generator.  The
// address after it (0 when not one instruction fits); *USED gets the
// length limit taken.
uint32_t translate_text_block(TranslationBlock &tb, uint32_t pc, uint32_t flags, int *used)
{
    static CPUX86State env;
    volatile int max_insns = 512;
    if (sigsetjmp(tcg_ctx->jmp_trans, 0) != 0) {
        max_insns = max_insns / 2;
        if (max_insns == 0) {
            return 0;
        }
    }
    uint32_t next = x86_translate_block(tb, &env, pc, flags, max_insns, read_text);
    *used = max_insns;
    return next;
}

TEST(X86HostCode, EveryBlockOfBusyboxBecomesHostCode)
{
    if (text().bytes.empty()) {
        GTEST_SKIP() << "no busybox in the build tree: run scripts/fetch-test-guests";
    }
    const uint32_t flags = HF_PE_MASK | HF_CS32_MASK | HF_SS32_MASK | 3;
    uint32_t end = text().addr + uint32_t(text().bytes.size());
    int blocks = 0;
    for (uint32_t pc = text().addr; pc < end; blocks++) {
        x86_test_start_block();
        TranslationBlock tb{};
        int max_insns;
        uint32_t next = translate_text_block(tb, pc, flags, &max_insns);
        ASSERT_GT(next, pc) << std::hex << pc;
        TranslationBlock *gen;
        ASSERT_GE(tcg_test_gen(&gen, tb.icount), 0) << "block at " << std::hex << pc;
        pc = next;
    }
    EXPECT_GT(blocks, 10000);
}

} // namespace

namespace
{

// A block's host code and its restore data: where each instruction's code
// ends and the words its start records (what an exception in the block
// unwinds to).
struct HostCode {
    std::vector<uint8_t> bytes;
    uint16_t jmp[4];
    int8_t loop_jump;
    std::vector<uint16_t> insn_end;
    std::vector<uint64_t> insn_data;
    bool operator==(const HostCode &) const = default;
};

// Translates the block at PC into host code at HERE (a fresh block of the
// code buffer each time, so that every address in the code is the same),
// its accesses' probe slots starting at SLOT and its exits' inline caches
// at the first ones.
HostCode host_code_at(void *here, unsigned slot, uint32_t pc, uint32_t flags, int max_insns)
{
    static CPUX86State env;
    TCGContext *s = tcg_ctx;
    x86_test_start_block();
    s->probe_slot_next = slot;
    tb_jump_ic_reset();
    TranslationBlock tb{};
    x86_translate_block(tb, &env, pc, flags, max_insns, read_text);
    s->code_gen_ptr = here;
    TranslationBlock *gen;
    int rc = tcg_test_gen(&gen, tb.icount);
    HostCode h{};
    if (rc >= 0) {
        const uint8_t *p = (const uint8_t *)gen->tc.ptr;
        h.bytes.assign(p, p + rc);
        h.jmp[0] = gen->jmp_reset_offset[0];
        h.jmp[1] = gen->jmp_reset_offset[1];
        h.jmp[2] = gen->jmp_insn_offset[0];
        h.jmp[3] = gen->jmp_insn_offset[1];
        h.loop_jump = gen->loop_jump;
        h.insn_end.assign(s->gen_insn_end_off, s->gen_insn_end_off + gen->icount);
        h.insn_data.assign(s->gen_insn_data, s->gen_insn_data + gen->icount * TCG_INSN_START_WORDS);
    }
    return h;
}

// The liveness pass visits only the temporaries that can change at each
// block end and call, and the register allocator only the pinned ones and
// the globals given a constant at each access; visiting all of them, in
// either, must give the same host code, byte for byte, and the same
// restore data for every block of busybox (self loops with pinned
// registers among them).
TEST(X86HostCode, LivenessSweepsOfBusyboxGiveTheSameCode)
{
    if (text().bytes.empty()) {
        GTEST_SKIP() << "no busybox in the build tree: run scripts/fetch-test-guests";
    }
    const uint32_t flags = HF_PE_MASK | HF_CS32_MASK | HF_SS32_MASK | 3;
    uint32_t end = text().addr + uint32_t(text().bytes.size());
    int blocks = 0, loops = 0;
    for (uint32_t pc = text().addr; pc < end; blocks++) {
        x86_test_start_block();
        TCGContext *s = tcg_ctx;
        if ((char *)s->code_gen_highwater - (char *)s->code_gen_ptr < 256 * 1024) {
            tcg_region_reset_all();
        }
        void *here = s->code_gen_ptr;
        TranslationBlock tb{};
        int max_insns;
        uint32_t next = translate_text_block(tb, pc, flags, &max_insns);
        ASSERT_GT(next, pc) << std::hex << pc;

        unsigned slot = s->probe_slot_next;
        HostCode fast = host_code_at(here, slot, pc, flags, max_insns);
        tcg_liveness_sweep_all = true;
        HostCode all = host_code_at(here, slot, pc, flags, max_insns);
        tcg_liveness_sweep_all = false;
        tcg_regalloc_scan_all = true;
        HostCode scan = host_code_at(here, slot, pc, flags, max_insns);
        tcg_regalloc_scan_all = false;
        ASSERT_FALSE(fast.bytes.empty()) << "block at " << std::hex << pc;
        ASSERT_TRUE(fast == all) << "block at " << std::hex << pc;
        ASSERT_TRUE(fast == scan) << "allocator, block at " << std::hex << pc;
        loops += fast.loop_jump >= 0;
        s->code_gen_ptr = (void *)ROUND_UP((uintptr_t)here + fast.bytes.size() + 256, 64);
        pc = next;
    }
    EXPECT_GT(blocks, 10000);
    EXPECT_GT(loops, 10);
}

} // namespace
