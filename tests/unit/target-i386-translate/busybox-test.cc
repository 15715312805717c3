// Every block of a real i386 program becomes host code: the code of
// Debian's static busybox, translated block after block through its .text
// section at ring 3, each block handed to the host code generator, which
// must take every op the translator emits in the shape it emits it.
#include "guest-text.h"
#include "translate-fixture.h"
#include "test-util.h"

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

TEST(X86HostCode, EveryBlockOfBusyboxBecomesHostCode)
{
    if (text().bytes.empty()) {
        GTEST_SKIP() << "no busybox in the build tree: run scripts/fetch-test-guests";
    }
    static CPUX86State env;
    const uint32_t flags = HF_PE_MASK | HF_CS32_MASK | HF_SS32_MASK | 3;
    uint32_t end = text().addr + uint32_t(text().bytes.size());
    int blocks = 0;
    for (uint32_t pc = text().addr; pc < end; blocks++) {
        x86_test_start_block();
        TranslationBlock tb{};
        // A block too large for the code generator is taken again shorter.
        volatile int max_insns = 512;
        if (sigsetjmp(tcg_ctx->jmp_trans, 0) != 0) {
            max_insns = max_insns / 2;
            ASSERT_GT(max_insns, 0) << std::hex << pc;
        }
        uint32_t next = x86_translate_block(tb, &env, pc, flags, max_insns, read_text);
        ASSERT_GT(next, pc);
        TranslationBlock *gen;
        ASSERT_GE(tcg_test_gen(&gen, tb.icount), 0) << "block at " << std::hex << pc;
        pc = next;
    }
    EXPECT_GT(blocks, 10000);
}

} // namespace
