// Instrumentation of translated code on the test guest: the op lists the
// translator loop produces with and without registrations, the callbacks
// and inline operations running in generated code, and the exported
// queries and access descriptions.
#include <gtest/gtest.h>

#include "main-loop-util.h"
#include "plugin-fixture.h"
#include "test-target.h"
#include "test-target-mem.h"
#include "accel/tcg/cpu-neg.h"
#include "exec/plugin-gen.h"
#include "exec/mmu-helpers.h"
#include "exec/plugin-insn.h"
#include "exec/translation-block.h"
#include "exec/translator.h"
#include "migration/migration.h"
#include "migration/vmstate-ram.h"
#include "util/module.h"
#include "system/accel-ops.h"
#include "system/cpus.h"
#include "tcg/helper-info.h"
#include "tcg/tcg-op.h"
#include "tcg/tcg.h"
#include "util/error.h"
#include "util/log.h"

#include <cinttypes>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

namespace
{

constexpr uint32_t CODE = 0x3000;
constexpr uint32_t DATA = 0x8000;

// What the test's translation callback does with each block.
std::function<void(struct zuvo_plugin_tb *)> on_block;

void tb_trans(struct zuvo_plugin_tb *tb, void *)
{
    if (on_block) {
        on_block(tb);
    }
}

// The op list of the current block as text, temporaries renamed in order
// of first use so that two lists compare by their structure.
std::vector<std::string> op_list()
{
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    tcg_dump_ops(tcg_ctx, f, false);
    fclose(f);
    std::string text(buf, len);
    free(buf);
    std::map<std::string, std::string> names;
    static const std::regex temp("\\b(tmp|loc)[0-9]+\\b");
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string line = text.substr(start, end - start);
        std::string out;
        auto it = std::sregex_iterator(line.begin(), line.end(), temp);
        size_t pos = 0;
        for (; it != std::sregex_iterator(); ++it) {
            out += line.substr(pos, it->position() - pos);
            auto [n, fresh] = names.try_emplace(it->str(), "t" + std::to_string(names.size()));
            out += n->second;
            pos = it->position() + it->length();
        }
        out += line.substr(pos);
        if (!out.empty()) {
            lines.push_back(out);
        }
        start = end + 1;
    }
    return lines;
}

class PluginGen : public testing::Test
{
  protected:
    void SetUp() override
    {
        test_target_init();
        // The first vCPU makes the translator's globals in the initial
        // context, which every translating thread copies: only then may
        // this thread get its own.
        cpu = test_cpu_new();
        cs = test_cs(cpu);
        test_thread_register();
        test_plugin_start_vcpu(cs);
        id = test_plugin_load("empty");
        score = zuvo_plugin_scoreboard_new(16);
        on_block = nullptr;
    }
    void TearDown() override
    {
        on_block = nullptr;
        zuvo_plugin_register_vcpu_tb_trans_cb(id, nullptr, nullptr);
        test_plugin_run_cpu_work(cs);
        test_plugin_stop_vcpu(cs);
        test_cpu_free(cpu);
        zuvo_plugin_scoreboard_free(score);
        zuvo_plugin_uninstall(id, nullptr, nullptr);
    }
    // Translation callbacks on or off (the vCPU learns it at its next work).
    void watch(bool on)
    {
        zuvo_plugin_register_vcpu_tb_trans_cb(id, on ? tb_trans : nullptr, nullptr);
        test_plugin_run_cpu_work(cs);
    }
    // Translates the block at P's origin as the block generator does, up
    // to the end of the translator loop (before optimization).
    std::vector<std::string> translate(TestProg &p, uint32_t cflags = 0)
    {
        p.load();
        tb.~TranslationBlock();
        new (&tb) TranslationBlock;
        tb.pc = p.origin();
        tb.cflags = cflags | CF_PC_RELATIVE;
        tb.page_addr[0] = p.origin();
        tb.page_addr[1] = (tb_page_addr_t)-1;
        tcg_ctx->gen_tb = &tb;
        tcg_ctx->addr_type = TCG_TYPE_I32;
        tcg_func_start(tcg_ctx);
        tcg_ctx->cpu = cs;
        int max_insns = TCG_MAX_INSNS;
        cs->cc->tcg_ops->translate_code(cs, &tb, &max_insns, p.origin(), test_ram() + p.origin());
        tcg_ctx->cpu = nullptr;
        std::vector<std::string> ops = op_list();
        mem_cbs_stores = cb_calls = mem_cb_calls = 0;
        TCGOp *op;
        ZTAILQ_FOREACH(op, &tcg_ctx->ops, link)
        {
            if (op->opc == INDEX_op_call) {
                const TCGHelperInfo *info = tcg_call_info(op);
                cb_calls += (info >= plugin_cb_info && info < plugin_cb_info + 4) ||
                            (info >= plugin_cond_cb_info && info < plugin_cond_cb_info + 4);
                mem_cb_calls += info >= plugin_mem_cb_info && info < plugin_mem_cb_info + 4;
            }
            mem_cbs_stores += op->opc == INDEX_op_st &&
                              arg_temp(op->args[1]) == tcgv_ptr_temp(tcg_env) &&
                              (intptr_t)op->args[2] == NEG_OFS(plugin_mem_cbs);
        }
        tcg_ctx->gen_tb = nullptr;
        return ops;
    }
    int run(TestProg &p)
    {
        p.load();
        tb_flush__exclusive_or_serial();
        cpu->env.pc = p.origin();
        cs->halted = false;
        return test_cpu_run_on_thread(cpu);
    }
    zuvo_plugin_u64 field(size_t offset) { return {score, offset}; }
    uint64_t value(size_t offset) { return zuvo_plugin_u64_get(field(offset), 0); }

    TestCPU *cpu = nullptr;
    CPUState *cs = nullptr;
    zuvo_plugin_id_t id = 0;
    struct zuvo_plugin_scoreboard *score = nullptr;
    TranslationBlock tb;
    // Stores into the vCPU's memory-callback pointer in the last block.
    size_t mem_cbs_stores = 0;
    // Calls of instruction and block callbacks, and of memory callbacks.
    size_t cb_calls = 0, mem_cb_calls = 0;
};

// A block with every kind of instruction the test guest has that touches
// memory or calls helpers.
TestProg mixed_block()
{
    TestProg p(CODE);
    p.movi(1, DATA).movi(2, 7);
    test_prog_ld(p, 3, 1, MO_LEUL);
    test_prog_st(p, 2, 1, MO_UB);
    test_prog_fetch_add(p, 4, 1, 2, MO_LEUL);
    p.bloat().add(3, 2).jnz(3, "end").label("end").hlt();
    return p;
}

size_t count_matching(const std::vector<std::string> &ops, const std::string &needle)
{
    size_t n = 0;
    for (const auto &op : ops) {
        n += op.find(needle) != std::string::npos;
    }
    return n;
}

TEST_F(PluginGen, ABlockNobodyInstrumentsHasExactlyItsUninstrumentedOps)
{
    TestProg p = mixed_block();
    std::vector<std::string> plain = translate(p);
    int seen = 0;
    on_block = [&](struct zuvo_plugin_tb *) { seen++; };
    watch(true);
    std::vector<std::string> watched = translate(p);
    EXPECT_EQ(seen, 1) << "the block was instrumented";
    EXPECT_EQ(watched, plain);

    // The comparison sees a registration: one instruction callback adds ops.
    on_block = [&](struct zuvo_plugin_tb *t) {
        zuvo_plugin_register_vcpu_insn_exec_inline_per_vcpu(
            zuvo_plugin_tb_get_insn(t, 0), ZUVO_PLUGIN_INLINE_ADD_U64, field(0), 1);
    };
    EXPECT_NE(translate(p), plain);
}

void mem_cb_nop(unsigned int, zuvo_plugin_meminfo_t, uint64_t, void *) {}

TEST_F(PluginGen, MemoryCallbacksAreEmittedOnlyAfterAccessesOfTheirKind)
{
    TestProg p(CODE);
    p.movi(1, DATA);
    test_prog_ld(p, 3, 1, MO_LEUL); // instruction 1
    test_prog_st(p, 3, 1, MO_LEUL); // instruction 2
    p.hlt();
    struct Row {
        enum zuvo_plugin_mem_rw rw;
        size_t insn;
        size_t calls;
    } rows[] = {
        {ZUVO_PLUGIN_MEM_W, 1, 0}, {ZUVO_PLUGIN_MEM_R, 1, 1}, {ZUVO_PLUGIN_MEM_RW, 1, 1},
        {ZUVO_PLUGIN_MEM_R, 2, 0}, {ZUVO_PLUGIN_MEM_W, 2, 1}, {ZUVO_PLUGIN_MEM_RW, 2, 1},
    };
    watch(true);
    for (const Row &r : rows) {
        on_block = [&](struct zuvo_plugin_tb *t) {
            zuvo_plugin_register_vcpu_mem_cb(zuvo_plugin_tb_get_insn(t, r.insn), mem_cb_nop,
                                             ZUVO_PLUGIN_CB_NO_REGS, r.rw, nullptr);
        };
        std::vector<std::string> ops = translate(p);
        EXPECT_EQ(mem_cb_calls, r.calls) << "rw " << r.rw << " on instruction " << r.insn;
        EXPECT_EQ(count_matching(ops, "plugin_mem_cb"), 0u) << "no placeholder is left";
    }
}

TEST_F(PluginGen, OnlyInstructionsThatCallHelpersStoreTheMemoryCallbacks)
{
    TestProg p(CODE);
    p.movi(1, DATA);
    test_prog_ld(p, 3, 1, MO_LEUL); // instruction 1: no helper
    p.bloat();                      // instruction 2: helpers
    p.hlt();
    watch(true);
    struct Row {
        size_t insn;
        size_t stores; // of the array and of the empty pointer after it
    } rows[] = {{1, 0}, {2, 2}};
    for (const Row &r : rows) {
        on_block = [&](struct zuvo_plugin_tb *t) {
            zuvo_plugin_register_vcpu_mem_cb(zuvo_plugin_tb_get_insn(t, r.insn), mem_cb_nop,
                                             ZUVO_PLUGIN_CB_NO_REGS, ZUVO_PLUGIN_MEM_RW, nullptr);
        };
        translate(p);
        EXPECT_EQ(mem_cbs_stores, r.stores) << "instruction " << r.insn;
    }
}

TEST_F(PluginGen, AReducedCountIsWhatTheBlockReports)
{
    size_t reported = 0;
    on_block = [&](struct zuvo_plugin_tb *t) {
        reported = zuvo_plugin_tb_n_insns(t);
        EXPECT_EQ(zuvo_plugin_tb_get_insn(t, reported), nullptr);
        EXPECT_NE(zuvo_plugin_tb_get_insn(t, reported - 1), nullptr);
    };
    watch(true);
    TranslationBlock fake = {};
    tcg_ctx->gen_tb = &fake;
    tcg_func_start(tcg_ctx);
    DisasContextBase db;
    db.pc_first = db.pc_next = CODE;
    ASSERT_TRUE(plugin_gen_tb_start(cs, &db));
    for (int i = 1; i <= 3; i++) {
        db.num_insns = i;
        tcg_gen_insn_start(db.pc_next, 0, 0);
        plugin_gen_insn_start(cs, &db);
        db.pc_next += 2;
        plugin_gen_insn_end();
    }
    plugin_gen_tb_end(cs, 2);
    tcg_ctx->gen_tb = nullptr;
    EXPECT_EQ(reported, 2u);
}

std::vector<uint64_t> cond_runs;

void cond_cb(unsigned int, void *opaque)
{
    cond_runs.push_back((uintptr_t)opaque);
}

TEST_F(PluginGen, ConditionsCompareTheFieldUnsigned)
{
    TestProg p(CODE);
    p.movi(0, 1).hlt();
    struct Row {
        enum zuvo_plugin_cond cond;
        uint64_t imm, field;
        bool runs;
    } rows[] = {
        {ZUVO_PLUGIN_COND_LT, 1, 0, true},          {ZUVO_PLUGIN_COND_LT, 1, 1ull << 63, false},
        {ZUVO_PLUGIN_COND_GE, 1, 1ull << 63, true}, {ZUVO_PLUGIN_COND_LE, 5, 5, true},
        {ZUVO_PLUGIN_COND_GT, 5, 5, false},         {ZUVO_PLUGIN_COND_EQ, 7, 7, true},
        {ZUVO_PLUGIN_COND_NE, 7, 7, false},         {ZUVO_PLUGIN_COND_ALWAYS, 0, 3, true},
        {ZUVO_PLUGIN_COND_NEVER, 0, 3, false},
    };
    watch(true);
    for (const Row &r : rows) {
        on_block = [&](struct zuvo_plugin_tb *t) {
            zuvo_plugin_register_vcpu_tb_exec_cond_cb(t, cond_cb, ZUVO_PLUGIN_CB_NO_REGS, r.cond,
                                                      field(8), r.imm, (void *)(uintptr_t)1);
        };
        zuvo_plugin_u64_set(field(8), 0, r.field);
        cond_runs.clear();
        ASSERT_EQ(run(p), EXCP_HLT_INSN);
        EXPECT_EQ(!cond_runs.empty(), r.runs)
            << "condition " << r.cond << " imm " << r.imm << " field " << r.field;
    }
}

struct Access {
    bool store;
    uint64_t vaddr;
    unsigned size;
    uint64_t value;
    bool operator==(const Access &) const = default;
};
std::vector<Access> accesses;
std::vector<int> levels;

void record_access(unsigned int, zuvo_plugin_meminfo_t info, uint64_t vaddr, void *)
{
    zuvo_plugin_mem_value v = zuvo_plugin_mem_get_value(info);
    uint64_t value = v.type == ZUVO_PLUGIN_MEM_VALUE_U8    ? v.data.u8
                     : v.type == ZUVO_PLUGIN_MEM_VALUE_U16 ? v.data.u16
                     : v.type == ZUVO_PLUGIN_MEM_VALUE_U32 ? v.data.u32
                                                           : v.data.u64;
    accesses.push_back(
        {zuvo_plugin_mem_is_store(info), vaddr, 1u << zuvo_plugin_mem_size_shift(info), value});
}

void count_insn(unsigned int, void *opaque)
{
    levels.push_back(cpu_neg(current_cpu)->plugin_cb_flags);
    (*static_cast<uint64_t *>(opaque))++;
}

TEST_F(PluginGen, CountsAndAccessesOfARunAgreeInEveryForm)
{
    // A loop of five iterations over a load, a store and a fetch-add.
    TestProg p(CODE);
    p.movi(1, DATA).movi(5, 5).movi(2, 0x1234);
    p.label("loop");
    test_prog_ld(p, 3, 1, MO_LEUW);
    test_prog_st(p, 2, 1, MO_UB);
    test_prog_fetch_add(p, 4, 1, 2, MO_LEUL);
    p.dec(5).jnz(5, "loop").hlt();
    const uint64_t insns = 3 + 5 * 5 + 1;
    uint64_t by_callback = 0;
    on_block = [&](struct zuvo_plugin_tb *t) {
        for (size_t i = 0; i < zuvo_plugin_tb_n_insns(t); i++) {
            struct zuvo_plugin_insn *insn = zuvo_plugin_tb_get_insn(t, i);
            zuvo_plugin_register_vcpu_insn_exec_inline_per_vcpu(insn, ZUVO_PLUGIN_INLINE_ADD_U64,
                                                                field(0), 1);
            zuvo_plugin_register_vcpu_insn_exec_cb(insn, count_insn, ZUVO_PLUGIN_CB_RW_REGS,
                                                   &by_callback);
            zuvo_plugin_register_vcpu_mem_inline_per_vcpu(insn, ZUVO_PLUGIN_MEM_W,
                                                          ZUVO_PLUGIN_INLINE_ADD_U64, field(8), 1);
            zuvo_plugin_register_vcpu_mem_cb(insn, record_access, ZUVO_PLUGIN_CB_NO_REGS,
                                             ZUVO_PLUGIN_MEM_RW, nullptr);
        }
    };
    watch(true);
    memset(test_ram() + DATA, 0, 8);
    accesses.clear();
    levels.clear();
    ASSERT_EQ(run(p), EXCP_HLT_INSN);
    EXPECT_EQ(value(0), insns);
    EXPECT_EQ(by_callback, insns);
    // Callbacks registered with RW_REGS run at RW_REGS_PC.
    EXPECT_EQ(levels, std::vector<int>(insns, ZUVO_PLUGIN_CB_RW_REGS_PC));
    EXPECT_EQ(cpu_neg(cs)->plugin_cb_flags, 0);
    // A fetch-add is a load and a store; stores are two per iteration.
    EXPECT_EQ(value(8), 2u * 5);
    std::vector<Access> want;
    uint32_t word = 0;
    for (int i = 0; i < 5; i++) {
        want.push_back({false, DATA, 2, word & 0xffff});
        word = (word & ~0xffu) | 0x34;
        want.push_back({true, DATA, 1, 0x34});
        want.push_back({false, DATA, 4, word});
        word += 0x1234;
        want.push_back({true, DATA, 4, word});
    }
    EXPECT_EQ(accesses, want);
}

TEST_F(PluginGen, BlockQueriesDescribeTheTranslatedCode)
{
    TestProg p(CODE + 0x10);
    p.movi(1, 0x11223344).nop(5).hlt();
    std::vector<std::string> seen;
    on_block = [&](struct zuvo_plugin_tb *t) {
        EXPECT_EQ(zuvo_plugin_tb_vaddr(t), CODE + 0x10u);
        ASSERT_EQ(zuvo_plugin_tb_n_insns(t), 3u);
        struct zuvo_plugin_insn *movi = zuvo_plugin_tb_get_insn(t, 0);
        struct zuvo_plugin_insn *nop = zuvo_plugin_tb_get_insn(t, 1);
        EXPECT_EQ(zuvo_plugin_insn_vaddr(nop), CODE + 0x10u + zuvo_plugin_insn_size(movi));
        EXPECT_EQ(zuvo_plugin_insn_size(nop), 5u);
        uint8_t bytes[8] = {};
        EXPECT_EQ(zuvo_plugin_insn_data(movi, bytes, sizeof(bytes)), zuvo_plugin_insn_size(movi));
        EXPECT_EQ(memcmp(bytes, test_ram() + CODE + 0x10, zuvo_plugin_insn_size(movi)), 0);
        EXPECT_EQ(zuvo_plugin_insn_data(movi, bytes, 2), 2u);
        EXPECT_EQ(zuvo_plugin_insn_haddr(nop), test_ram() + zuvo_plugin_insn_vaddr(nop));
        EXPECT_EQ(zuvo_plugin_insn_symbol(movi), nullptr);
    };
    watch(true);
    translate(p);
}

TEST_F(PluginGen, MemoryOnlyBlocksKeepOnlyMemoryCallbacks)
{
    TestProg p(CODE);
    p.movi(1, DATA);
    test_prog_ld(p, 3, 1, MO_LEUL);
    p.hlt();
    on_block = [&](struct zuvo_plugin_tb *t) {
        struct zuvo_plugin_insn *insn = zuvo_plugin_tb_get_insn(t, 1);
        zuvo_plugin_register_vcpu_tb_exec_cb(t, cond_cb, ZUVO_PLUGIN_CB_NO_REGS, nullptr);
        zuvo_plugin_register_vcpu_tb_exec_inline_per_vcpu(t, ZUVO_PLUGIN_INLINE_ADD_U64, field(0),
                                                          1);
        zuvo_plugin_register_vcpu_insn_exec_cond_cb(insn, cond_cb, ZUVO_PLUGIN_CB_NO_REGS,
                                                    ZUVO_PLUGIN_COND_ALWAYS, field(0), 0, nullptr);
        zuvo_plugin_register_vcpu_mem_cb(insn, mem_cb_nop, ZUVO_PLUGIN_CB_NO_REGS,
                                         ZUVO_PLUGIN_MEM_R, nullptr);
    };
    watch(true);
    std::vector<std::string> normal = translate(p);
    EXPECT_EQ(cb_calls, 2u);
    EXPECT_EQ(mem_cb_calls, 1u);
    std::vector<std::string> io = translate(p, CF_IO_ONLY);
    EXPECT_EQ(cb_calls, 0u);
    EXPECT_EQ(mem_cb_calls, 1u);
    EXPECT_LT(io.size(), normal.size()) << "the inline addition is gone too";
}

TEST_F(PluginGen, SharedCodeReadsTheVcpuIndexAtRunTime)
{
    TestProg p(CODE);
    p.movi(0, 1).hlt();
    on_block = [&](struct zuvo_plugin_tb *t) {
        zuvo_plugin_register_vcpu_tb_exec_inline_per_vcpu(t, ZUVO_PLUGIN_INLINE_ADD_U64, field(0),
                                                          1);
        zuvo_plugin_register_vcpu_tb_exec_cb(t, cond_cb, ZUVO_PLUGIN_CB_NO_REGS, nullptr);
    };
    watch(true);
    char load[64];
    intptr_t ofs = reinterpret_cast<char *>(&cs->cpu_index) - static_cast<char *>(cpu_env(cs));
    snprintf(load, sizeof(load), ",env,$0x%" PRIx64, (uint64_t)ofs);
    // One vCPU's code: the index and the field's address are constants.
    EXPECT_EQ(count_matching(translate(p), load), 0u);
    // Code shared by vCPUs loads the index for the address and the call.
    EXPECT_EQ(count_matching(translate(p, CF_MULTI_THREADED), load), 2u);
}

TEST_F(PluginGen, TheOpLogBeforeInjectionHasThePlaceholders)
{
    std::string path = std::string(testing::TempDir()) + "/op-plugin.log";
    ASSERT_TRUE(zuvo_set_log_filename(path.c_str(), &error_abort));
    ASSERT_TRUE(zuvo_set_log(LOG_TB_OP_PLUGIN, &error_abort));
    TestProg p(CODE);
    p.movi(0, 1).hlt();
    watch(true);
    translate(p);
    zuvo_set_log(0, &error_abort);
    zuvo_set_log_filename(nullptr, &error_abort);
    gchar *text = nullptr;
    ASSERT_TRUE(g_file_get_contents(path.c_str(), &text, nullptr, nullptr));
    std::string log(text);
    g_free(text);
    EXPECT_EQ(log.rfind("OP before plugin injection:\n", 0), 0u) << log;
    EXPECT_NE(log.find("plugin_cb from-tb"), std::string::npos) << log;
    EXPECT_NE(log.find("plugin_cb after-insn"), std::string::npos) << log;
    unlink(path.c_str());
}

// ---- Access descriptions, values and the current vCPU -------------------------------------

TEST(PluginApi, AccessDescriptionsDecodeTheirBits)
{
    struct Row {
        zuvo_plugin_meminfo_t info;
        unsigned shift;
        bool sign, big, store;
    } rows[] = {
        {make_memop_idx(MO_64 | MO_SIGN, 3) | (ZUVO_PLUGIN_MEM_W << 16), 3, true, false, true},
        {make_memop_idx(MO_BEUW, 1) | (ZUVO_PLUGIN_MEM_R << 16), 1, false, true, false},
        {make_memop_idx(MO_UB, 0) | (ZUVO_PLUGIN_MEM_R << 16), 0, false, false, false},
        {make_memop_idx(MO_128, 0) | (ZUVO_PLUGIN_MEM_R << 16), 4, false, false, false},
        // Bit 16 alone (the top atomicity bit) is not a store.
        {make_memop_idx(MO_LEUL, 0) | (1u << 16), 2, false, false, false},
    };
    for (const Row &r : rows) {
        EXPECT_EQ(zuvo_plugin_mem_size_shift(r.info), r.shift) << std::hex << r.info;
        EXPECT_EQ(zuvo_plugin_mem_is_sign_extended(r.info), r.sign) << std::hex << r.info;
        EXPECT_EQ(zuvo_plugin_mem_is_big_endian(r.info), r.big) << std::hex << r.info;
        EXPECT_EQ(zuvo_plugin_mem_is_store(r.info), r.store) << std::hex << r.info;
    }
}

TEST(PluginApi, ValuesKeepTheLowBitsOfTheirSizeAndNothingElse)
{
    test_target_init();
    TestCPU *cpu = test_cpu_new();
    CPUState *saved = current_cpu;
    current_cpu = test_cs(cpu);
    CPUNegativeOffsetState *neg = cpu_neg(current_cpu);
    neg->plugin_mem_value_low = 0x1122334412345678ull;
    neg->plugin_mem_value_high = 0xaabbull;
    struct Row {
        MemOp size;
        enum zuvo_plugin_mem_value_type type;
        uint64_t low, high;
    } rows[] = {
        {MO_8, ZUVO_PLUGIN_MEM_VALUE_U8, 0x78, 0},
        {MO_16, ZUVO_PLUGIN_MEM_VALUE_U16, 0x5678, 0},
        {MO_32, ZUVO_PLUGIN_MEM_VALUE_U32, 0x12345678, 0},
        {MO_64, ZUVO_PLUGIN_MEM_VALUE_U64, 0x1122334412345678ull, 0},
        {MO_128, ZUVO_PLUGIN_MEM_VALUE_U128, 0x1122334412345678ull, 0xaabb},
    };
    for (const Row &r : rows) {
        zuvo_plugin_mem_value v = zuvo_plugin_mem_get_value(make_memop_idx(r.size, 0));
        EXPECT_EQ(v.type, r.type);
        EXPECT_EQ(v.data.u128.low, r.low) << "bytes beyond the width are 0";
        EXPECT_EQ(v.data.u128.high, r.high);
    }
    current_cpu = saved;
    test_cpu_free(cpu);
}

TEST(PluginApi, HardwareAddressesComeFromTheTlbEntryOfTheAccess)
{
    test_target_init();
    TestCPU *cpu = test_cpu_new();
    CPUState *saved = current_cpu;
    CPUState *cs = current_cpu = test_cs(cpu);
    // Without a length nothing is read, and no vCPU is needed for that.
    current_cpu = nullptr;
    GByteArray *buf = g_byte_array_new();
    EXPECT_EQ(zuvo_plugin_read_memory_hwaddr(0x1000, buf, 0), ZUVO_PLUGIN_HWADDR_OPERATION_ERROR);
    current_cpu = cs;

    // Entries made by accesses: RAM and the logged device page.
    void *env = cpu_env(cs);
    MemOpIdx oi = make_memop_idx(MO_LEUL, 0);
    cpu_ldl_mmu(env, DATA + 0x24, oi, 0);
    cpu_ldl_mmu(env, TEST_DEV_BASE + 0x10, oi, 0);
    zuvo_plugin_meminfo_t ld = oi | (ZUVO_PLUGIN_MEM_R << 16);
    struct zuvo_plugin_hwaddr *hw = zuvo_plugin_get_hwaddr(ld, DATA + 0x24);
    ASSERT_NE(hw, nullptr);
    EXPECT_FALSE(zuvo_plugin_hwaddr_is_io(hw));
    EXPECT_EQ(zuvo_plugin_hwaddr_phys_addr(hw), DATA + 0x24u);
    EXPECT_STREQ(zuvo_plugin_hwaddr_device_name(hw), "RAM");
    hw = zuvo_plugin_get_hwaddr(ld, TEST_DEV_BASE + 0x10);
    ASSERT_NE(hw, nullptr);
    EXPECT_TRUE(zuvo_plugin_hwaddr_is_io(hw));
    EXPECT_EQ(zuvo_plugin_hwaddr_phys_addr(hw), TEST_DEV_BASE + 0x10u);
    EXPECT_STRNE(zuvo_plugin_hwaddr_device_name(hw), "RAM");
    // An address the TLB does not hold has no record; an empty record is
    // RAM at 0 and no device.
    EXPECT_EQ(zuvo_plugin_get_hwaddr(ld, 0x7ff000), nullptr);
    EXPECT_FALSE(zuvo_plugin_hwaddr_is_io(nullptr));
    EXPECT_EQ(zuvo_plugin_hwaddr_phys_addr(nullptr), 0u);
    EXPECT_STREQ(zuvo_plugin_hwaddr_device_name(nullptr), "RAM");

    // Physical memory through the vCPU's address space.
    g_byte_array_set_size(buf, 0);
    uint8_t bytes[4] = {1, 2, 3, 4};
    g_byte_array_append(buf, bytes, 4);
    EXPECT_EQ(zuvo_plugin_write_memory_hwaddr(DATA + 0x40, buf), ZUVO_PLUGIN_HWADDR_OPERATION_OK);
    g_byte_array_set_size(buf, 0);
    EXPECT_EQ(zuvo_plugin_read_memory_hwaddr(DATA + 0x40, buf, 4), ZUVO_PLUGIN_HWADDR_OPERATION_OK);
    EXPECT_EQ(memcmp(buf->data, bytes, 4), 0);
    g_byte_array_set_size(buf, 0);
    EXPECT_EQ(zuvo_plugin_write_memory_hwaddr(DATA, buf), ZUVO_PLUGIN_HWADDR_OPERATION_ERROR);
    g_byte_array_free(buf, TRUE);

    // A register read at level NO_REGS is refused before the register is
    // looked at.
    cpu_neg(cs)->plugin_cb_flags = ZUVO_PLUGIN_CB_NO_REGS;
    GByteArray *reg = g_byte_array_new();
    EXPECT_FALSE(zuvo_plugin_read_register((struct zuvo_plugin_register *)(uintptr_t)2, reg));
    EXPECT_EQ(reg->len, 0u);
    g_byte_array_free(reg, TRUE);
    current_cpu = saved;
    test_cpu_free(cpu);
}

int64_t fake_clock;
int64_t fake_get_clock(void)
{
    return fake_clock;
}
void fake_set_clock(int64_t t)
{
    fake_clock = t;
}

// A clock the test reads back exactly, on an accelerator that only has it.
struct FakeClock {
    FakeClock()
    {
        test_target_init();
        zuvo_test_init_main_loop();
        if (!migration_object_exists()) {
            migration_object_init();
        }
        ops.create_vcpu_thread = [](CPUState *) {};
        ops.handle_interrupt = [](CPUState *, int) {};
        ops.get_virtual_clock = fake_get_clock;
        ops.set_virtual_clock = fake_set_clock;
        saved = cpus_get_accel();
        cpus_register_accel(&ops);
        fake_clock = 0;
    }
    ~FakeClock() { cpus_register_accel(saved); }
    AccelOpsClass ops;
    const AccelOpsClass *saved;
};

TEST(PluginApi, OnePluginControlsTimeAndMovesTheClockExactly)
{
    FakeClock clock;
    EXPECT_FALSE(migration_is_blocked(nullptr));
    zuvo_plugin_id_t id = test_plugin_load("timectl");
    TestCPU *cpu = test_cpu_new();
    CPUState *cs = test_cs(cpu);
    // The start callback asks through the empty handle first, then with
    // the handle: the move is the vCPU's work, run with its start.
    test_plugin_start_vcpu(cs);
    EXPECT_EQ(fake_clock, (int64_t(1) << 32) + 5);
    Error *err = nullptr;
    EXPECT_TRUE(migration_is_blocked(&err));
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "TCG plugin time control does not support migration");
    error_free(err);
    EXPECT_EQ(zuvo_plugin_request_time_control(), nullptr) << "control is given once";

    test_plugin_stop_vcpu(cs);
    test_cpu_free(cpu);
    zuvo_plugin_uninstall(id, nullptr, nullptr);
}

TEST(PluginApi, AMoveAskedOutsideTheVcpusIsTheFirstVcpusWork)
{
    FakeClock clock;
    zuvo_plugin_id_t id = test_plugin_load("timectl", {"thread=on", "ns=77"});
    TestCPU *cpu = test_cpu_new();
    CPUState *cs = test_cs(cpu);
    test_plugin_start_vcpu(cs);
    EXPECT_EQ(fake_clock, 77);
    test_plugin_stop_vcpu(cs);
    test_cpu_free(cpu);
    zuvo_plugin_uninstall(id, nullptr, nullptr);
}

TEST(PluginApiDeathTest, SettingThePcNeedsTheLevelOfCompiledCallbacks)
{
    test_target_init();
    TestCPU *cpu = test_cpu_new();
    CPUState *cs = test_cs(cpu);
    // The level of vCPU start callbacks.
    cpu_neg(cs)->plugin_cb_flags = ZUVO_PLUGIN_CB_RW_REGS;
    EXPECT_DEATH(
        {
            current_cpu = cs;
            zuvo_plugin_set_pc(0x1000);
        },
        "zuvo_plugin_get_cb_flags\\(\\) == ZUVO_PLUGIN_CB_RW_REGS_PC");
    test_cpu_free(cpu);
}

} // namespace
