// The host code of block exits as an independent disassembler (Zydis)
// reads it: the inline probe's hit path has no call, and a chained slot
// jumps to the next block's code.
#include "engine-fixture.h"
#include "accel/tcg/cpu-exec.h"

#include "unit/tcg/tcg-test.h"

#include <sstream>
#include <thread>

#include "util/rcu.h"

static std::vector<std::string> decode_block(const TranslationBlock *tb)
{
    return tcg_test_decode((const uint8_t *)tb->tc.ptr, tb->tc.size);
}

static std::string join(const std::vector<std::string> &v)
{
    std::ostringstream s;
    for (const std::string &i : v) {
        s << i << "\n";
    }
    return s.str();
}

static bool starts_with(const std::string &s, const char *p)
{
    return s.rfind(p, 0) == 0;
}

TEST_F(EngineTest, TheProbesHitPathHasNoCall)
{
    TestProg p(0xd000);
    p.movi_label(3, "b").jmpr(3).label("b").hlt();
    start(p);
    EXPECT_EQ(run(), EXCP_HLT_INSN);
    TranslationBlock *tb = block_at(p.origin());
    ASSERT_TRUE(tb);
    std::vector<std::string> insns = decode_block(tb);
    // The hit path ends in the first indirect jump through a register.
    size_t hit_jump = insns.size();
    for (size_t i = 0; i < insns.size(); i++) {
        if (starts_with(insns[i], "jmp r")) {
            hit_jump = i;
            break;
        }
    }
    ASSERT_LT(hit_jump, insns.size()) << join(insns);
    if (getenv("SHOW_PROBE")) {
        printf("%s", join(insns).c_str());
    }
    int loads = 0;
    for (size_t i = 0; i < hit_jump; i++) {
        EXPECT_FALSE(starts_with(insns[i], "call")) << join(insns);
        loads += insns[i].find("m64[") != std::string::npos;
    }
    // The set pointer, the generation word and four words of each way.
    EXPECT_GE(loads, 10) << join(insns);
    std::string text = join(insns);
    EXPECT_NE(text.find("[rbp-0x18]"), std::string::npos) << "the sets pointer" << text;
    EXPECT_NE(text.find("[rbp-0x10]"), std::string::npos) << "the generation word" << text;
    // The miss path calls the miss helper, then jumps where it says.
    bool call_after = false;
    for (size_t i = hit_jump + 1; i < insns.size(); i++) {
        call_after |= starts_with(insns[i], "call");
    }
    EXPECT_TRUE(call_after) << text;
}

TEST_F(EngineTest, AChainedSlotJumpsToTheNextBlock)
{
    TestProg p(0xe000);
    p.movi(0, 3).label("a").dec(0).jmp("b").label("b").jnz(0, "a").hlt();
    start(p);
    EXPECT_EQ(run(), EXCP_HLT_INSN);
    TranslationBlock *a = block_at(p.addr("a")), *b = block_at(p.addr("b"));
    ASSERT_TRUE(a && b);
    auto slot_target = [](const TranslationBlock *tb, int n) {
        // The jump is the E9 whose displacement the slot's offset names.
        const uint8_t *insn = (const uint8_t *)tb->tc.ptr + tb->jmp_insn_offset[n] - 1;
        return tcg_test_decode(insn, 5);
    };
    std::ostringstream want;
    want << "jmp 0x" << std::hex << (uintptr_t)b->tc.ptr;
    EXPECT_EQ(slot_target(a, 0), std::vector<std::string>{want.str()});

    // Invalidating the destination points the slot back at its own exit.
    uint8_t same = TOP_JNZ;
    test_guest_write(p.addr("b"), &same, 1);
    std::ostringstream reset;
    reset << "jmp 0x" << std::hex << (uintptr_t)a->tc.ptr + a->jmp_reset_offset[0];
    EXPECT_EQ(slot_target(a, 0), std::vector<std::string>{reset.str()});
}

// Translates the code at PC with CFLAGS on a thread that may translate.
static std::vector<std::string> translate_with(TestCPU *cpu, uint32_t pc, uint32_t cflags)
{
    std::vector<std::string> insns;
    std::thread([&] {
        test_thread_register();
        CPUState *cs = test_cs(cpu);
        current_cpu = cs;
        rcu_read_lock();
        TCGTBCPUState key = {.pc = pc, .flags = 0, .cflags = cflags, .cs_base = 0};
        insns = decode_block(tb_gen_code(cs, key));
        rcu_read_unlock();
        current_cpu = nullptr;
    }).join();
    return insns;
}

TEST_F(EngineTest, ThePrologueAndTheIoFlagFollowTheCompileFlags)
{
    // In the reference shape, whatever the instructions do (a helper that
    // may raise in the first and the last, only in the last, none, ending
    // in a direct jump, the inline probe or the lookup helper), a block of
    // several instructions clears the flag before the first and sets it
    // before the last.  The faster shape stores it only where an earlier
    // instruction calls a helper that may read it.
    TestProg helpers(0xe800), last_only(0xe900), none(0xea00), probe(0xeb00), lookup(0xec00);
    helpers.chkz(1, 9).movi(2, 2).hlt();
    last_only.movi(1, 1).movi(2, 2).hlt();
    none.movi(1, 1).addi(1, 2).jmp("next").label("next").hlt();
    probe.movi_label(3, "next").addi(1, 2).jmpr(3).label("next").hlt();
    lookup.movi_label(3, "next").addi(1, 2).jmpr_helper(3).label("next").hlt();
    for (TestProg *p : {&helpers, &last_only, &none, &probe, &lookup}) {
        p->load();
    }
    uint32_t cf = tcg_cflags(cs);
    struct Case {
        const char *what;
        uint32_t pc, cflags;
        bool stop_check, io_cleared, io_set, fast_io_cleared, fast_io_set;
    };
    const Case cases[] = {
        {"three instructions", helpers.origin(), cf, true, true, true, true, true},
        {"no interrupt check, one instruction", helpers.origin(), cf | CF_NO_IRQ_CHECK | 1, false,
         false, true, false, false},
        {"only the last instruction may do I/O", last_only.origin(), cf, true, true, true, false,
         false},
        {"no instruction may do I/O", none.origin(), cf, true, true, true, false, false},
        {"an inline probe", probe.origin(), cf, true, true, true, false, false},
        {"a lookup helper", lookup.origin(), cf, true, true, true, false, false},
    };
    for (bool reference : {true, false}) {
        // A block the other shape left would be found again instead.
        tb_flush__exclusive_or_serial();
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.what) +
                         (reference ? ", reference shape" : ", faster shape"));
            tcg_reference_shape = reference;
            std::string text = join(translate_with(cpu, c.pc, c.cflags));
            tcg_reference_shape = false;
            bool cleared = reference ? c.io_cleared : c.fast_io_cleared;
            bool set = reference ? c.io_set : c.fast_io_set;
            EXPECT_EQ(text.find("m32[rbp-0x24]") != std::string::npos, c.stop_check) << text;
            EXPECT_EQ(text.find("mov m32[rbp-0x20],0x0") != std::string::npos, cleared) << text;
            EXPECT_EQ(text.find("mov m32[rbp-0x20],0x1") != std::string::npos, set) << text;
        }
    }
}
