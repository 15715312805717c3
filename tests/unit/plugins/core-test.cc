// The plug-in registry and core with real plug-ins loaded ("lifecycle" and
// "empty" from tests/plugins) on vCPUs of the test guest: registration and
// its event mask, list order, vCPU start and end, scoreboard growth, the
// runners, and reset and uninstall with their ordering and code flushes.
#include <gtest/gtest.h>

#include "plugin-fixture.h"
#include "test-target.h"
#include "accel/tcg/cpu-exec.h"
#include "accel/tcg/cpu-neg.h"
#include "exec/mmu-helpers.h"
#include "system/runstate.h"
#include "system/vl-internal.h"
#include "tcg/helper-info.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <gmock/gmock.h>
#include <string>
#include <vector>

namespace
{

std::vector<std::string> calls;

void note(const std::string &what)
{
    calls.push_back(what);
}

void vcpu_cb(unsigned int vcpu_index, void *opaque)
{
    note(std::string(static_cast<const char *>(opaque)) + ":" + std::to_string(vcpu_index));
}

void udata_cb(void *opaque)
{
    note(static_cast<const char *>(opaque));
}

bool filter_true(unsigned int, int64_t, uint64_t a1, uint64_t, uint64_t, uint64_t, uint64_t,
                 uint64_t, uint64_t, uint64_t, int64_t *ret, void *)
{
    note("true:" + std::to_string(a1));
    *ret = 42;
    return true;
}

bool filter_false(unsigned int, int64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                  uint64_t, uint64_t, int64_t *, void *)
{
    note("false");
    return false;
}

int list_length(enum zuvo_plugin_event ev)
{
    int n = 0;
    struct zuvo_plugin_cb *cb;
    ZLIST_FOREACH(cb, &plugin.cb_lists[ev], entry)
    {
        n++;
    }
    return n;
}

uint64_t xorshift64star(uint64_t x)
{
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    return x * 0x2545F4914F6CDD1DULL;
}

struct zuvo_plugin_ctx *ctx_of(zuvo_plugin_id_t id)
{
    ZUVO_LOCK_GUARD(&plugin.lock);
    return plugin_id_to_ctx_locked(id);
}

class PluginCore : public testing::Test
{
  protected:
    void SetUp() override
    {
        test_target_init();
        calls.clear();
        older = test_plugin_load("lifecycle");
        newer = test_plugin_load("empty");
    }
    void TearDown() override
    {
        for (TestCPU *cpu : cpus) {
            test_plugin_stop_vcpu(test_cs(cpu));
            test_cpu_free(cpu);
        }
        // No vCPU is left: the plug-ins go at once.
        zuvo_plugin_uninstall(older, nullptr, nullptr);
        zuvo_plugin_uninstall(newer, nullptr, nullptr);
    }
    // A vCPU of the test guest, started for the plug-in layer; INDEX
    // overrides the index it was given.
    CPUState *new_vcpu(int index = -1)
    {
        TestCPU *cpu = test_cpu_new();
        cpus.push_back(cpu);
        CPUState *cs = test_cs(cpu);
        if (index >= 0) {
            cs->cpu_index = index;
        }
        test_plugin_start_vcpu(cs);
        return cs;
    }
    std::vector<TestCPU *> cpus;
    zuvo_plugin_id_t older = 0, newer = 0;
};

TEST_F(PluginCore, IdsAreTheXorshiftImageOfTheContextAndNeverRepeat)
{
    struct zuvo_plugin_ctx *ctx = ctx_of(older);
    ASSERT_NE(ctx, nullptr);
    // No earlier plug-in held that id, so the first candidate was taken.
    EXPECT_EQ(older, xorshift64star((uintptr_t)ctx));
    EXPECT_NE(older, newer);
    EXPECT_EQ(ctx_of(newer)->desc->path, test_plugin_path("empty"));
}

TEST_F(PluginCore, ReRegistrationReplacesInPlaceAndNewestPluginRunsFirst)
{
    // "lifecycle" registered its init callback at install; replacing it
    // keeps its place at the tail, "empty"'s new record goes to the head.
    int before = list_length(ZUVO_PLUGIN_EV_VCPU_INIT);
    zuvo_plugin_register_vcpu_init_cb(older, vcpu_cb, (void *)"older");
    EXPECT_EQ(list_length(ZUVO_PLUGIN_EV_VCPU_INIT), before);
    zuvo_plugin_register_vcpu_init_cb(newer, vcpu_cb, (void *)"newer");
    zuvo_plugin_register_vcpu_init_cb(newer, vcpu_cb, (void *)"newer2");
    EXPECT_EQ(list_length(ZUVO_PLUGIN_EV_VCPU_INIT), before + 1);

    CPUState *cs = new_vcpu();
    std::string idx = std::to_string(cs->cpu_index);
    EXPECT_EQ(calls, (std::vector<std::string>{"newer2:" + idx, "older:" + idx}));
}

TEST_F(PluginCore, EventMaskReachesEachVcpuAtItsNextWorkProcessing)
{
    CPUState *cs = new_vcpu();
    const uintptr_t bit = (uintptr_t)1 << ZUVO_PLUGIN_EV_VCPU_SYSCALL;
    ASSERT_FALSE(plugin.mask & bit);
    zuvo_plugin_register_vcpu_syscall_cb(newer, nullptr, nullptr);
    zuvo_plugin_register_vcpu_syscall_cb(
        newer,
        [](unsigned int, int64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
           uint64_t, uint64_t, void *) {},
        nullptr);
    EXPECT_TRUE(plugin.mask & bit);
    EXPECT_FALSE(cs->plugin_state->event_mask & bit) << "copied by queued work";
    test_plugin_run_cpu_work(cs);
    EXPECT_TRUE(cs->plugin_state->event_mask & bit);

    zuvo_plugin_register_vcpu_syscall_cb(newer, nullptr, nullptr);
    EXPECT_FALSE(plugin.mask & bit);
    EXPECT_TRUE(cs->plugin_state->event_mask & bit);
    test_plugin_run_cpu_work(cs);
    EXPECT_FALSE(cs->plugin_state->event_mask & bit);
}

TEST_F(PluginCore, VcpuExitRunsItsCallbacksAndForgetsTheVcpuButNotTheCount)
{
    CPUState *a = new_vcpu(), *b = new_vcpu();
    zuvo_plugin_register_vcpu_exit_cb(newer, vcpu_cb, (void *)"exit");
    int count = zuvo_plugin_num_vcpus();
    EXPECT_GE(count, b->cpu_index + 1);

    std::vector<int> seen;
    auto collect = [](unsigned int i, void *opaque) {
        static_cast<std::vector<int> *>(opaque)->push_back(i);
    };
    zuvo_plugin_vcpu_for_each(newer, collect, &seen);
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<int>{a->cpu_index, b->cpu_index}));

    TestCPU *gone = cpus.back();
    cpus.pop_back();
    int b_index = b->cpu_index;
    calls.clear();
    test_plugin_stop_vcpu(b);
    test_cpu_free(gone);
    EXPECT_EQ(calls, (std::vector<std::string>{"exit:" + std::to_string(b_index)}));
    seen.clear();
    zuvo_plugin_vcpu_for_each(newer, collect, &seen);
    EXPECT_EQ(seen, (std::vector<int>{a->cpu_index}));
    EXPECT_EQ(zuvo_plugin_num_vcpus(), count);
}

TEST_F(PluginCore, AVcpuEndedBeforeItsStartWorkRanIsNotReported)
{
    zuvo_plugin_register_vcpu_exit_cb(newer, vcpu_cb, (void *)"exit");
    TestCPU *cpu = test_cpu_new();
    CPUState *cs = test_cs(cpu);
    cs->plugin_state = zuvo_plugin_create_vcpu_state();
    zuvo_plugin_vcpu_init_hook(cs);
    zuvo_plugin_vcpu_exit_hook(cs);
    EXPECT_TRUE(calls.empty());
    g_free(cs->plugin_state);
    cs->plugin_state = nullptr;
    test_cpu_free(cpu);
}

TEST_F(PluginCore, ScoreboardsGrowAtIndexSixteenNotFifteenAndDiscardCode)
{
    ASSERT_EQ(plugin.scoreboard_alloc_size, 16u);
    struct zuvo_plugin_scoreboard *score = zuvo_plugin_scoreboard_new(24);
    EXPECT_EQ(score->data->len, 16u);
    zuvo_plugin_register_flush_cb(newer, udata_cb, (void *)"flush");

    uint32_t flushes = tb_flush_count_get();
    new_vcpu(15);
    EXPECT_EQ(score->data->len, 16u);
    EXPECT_EQ(tb_flush_count_get(), flushes);

    // Index 16's slot is ready before its init callback may use it.
    zuvo_plugin_register_vcpu_init_cb(
        newer,
        [](unsigned int i, void *opaque) {
            zuvo_plugin_u64 e = {static_cast<struct zuvo_plugin_scoreboard *>(opaque), 16};
            zuvo_plugin_u64_set(e, i, 7);
        },
        score);
    new_vcpu(16);
    EXPECT_EQ(score->data->len, 32u);
    EXPECT_EQ(plugin.scoreboard_alloc_size, 32u);
    EXPECT_EQ(tb_flush_count_get(), flushes + 1);
    EXPECT_EQ(calls, (std::vector<std::string>{"flush"}));
    zuvo_plugin_u64 field = {score, 16};
    EXPECT_EQ(zuvo_plugin_u64_get(field, 16), 7u);
    EXPECT_EQ(g_array_index(score->data, uint64_t, 31 * 3 + 2), 0u) << "new elements are zeroed";

    // A late scoreboard has as many slots as the others.
    struct zuvo_plugin_scoreboard *late = zuvo_plugin_scoreboard_new(8);
    EXPECT_EQ(late->data->len, 32u);
    zuvo_plugin_register_vcpu_init_cb(newer, nullptr, nullptr);
    zuvo_plugin_scoreboard_free(late);
    zuvo_plugin_scoreboard_free(score);
}

TEST_F(PluginCore, WithoutScoreboardsOnlyTheSizeGrows)
{
    uint32_t flushes = tb_flush_count_get();
    new_vcpu(16);
    EXPECT_EQ(plugin.scoreboard_alloc_size, 32u);
    EXPECT_EQ(tb_flush_count_get(), flushes);
}

TEST_F(PluginCore, U64FieldsAddModuloTwoToTheSixtyFourAndSum)
{
    CPUState *a = new_vcpu(0), *b = new_vcpu(1);
    struct zuvo_plugin_scoreboard *score = zuvo_plugin_scoreboard_new(16);
    zuvo_plugin_u64 field = {score, 8};
    zuvo_plugin_u64_set(field, a->cpu_index, UINT64_MAX);
    zuvo_plugin_u64_add(field, a->cpu_index, 5);
    EXPECT_EQ(zuvo_plugin_u64_get(field, a->cpu_index), 4u);
    zuvo_plugin_u64_set(field, b->cpu_index, UINT64_MAX);
    EXPECT_EQ(zuvo_plugin_u64_sum(field), 3u);
    EXPECT_EQ(zuvo_plugin_u64_get({score, 0}, a->cpu_index), 0u) << "other fields untouched";

    // The inline operation of translated code wraps the same way.
    struct zuvo_plugin_inline_cb op = {field, 7, ZUVO_PLUGIN_MEM_RW};
    zuvo_plugin_u64_set(field, a->cpu_index, UINT64_MAX);
    exec_inline_op(PLUGIN_CB_INLINE_ADD_U64, &op, a->cpu_index);
    EXPECT_EQ(zuvo_plugin_u64_get(field, a->cpu_index), 6u);
    exec_inline_op(PLUGIN_CB_INLINE_STORE_U64, &op, a->cpu_index);
    EXPECT_EQ(zuvo_plugin_u64_get(field, a->cpu_index), 7u);
    zuvo_plugin_scoreboard_free(score);
}

TEST_F(PluginCore, U64IndexAtTheVcpuCountIsRefused)
{
    new_vcpu(0);
    struct zuvo_plugin_scoreboard *score = zuvo_plugin_scoreboard_new(8);
    EXPECT_DEATH(zuvo_plugin_u64_get({score, 0}, zuvo_plugin_num_vcpus()),
                 "vcpu_index < zuvo_plugin_num_vcpus");
}

TEST_F(PluginCore, FilterWalkStopsAtTheFirstTrue)
{
    CPUState *cs = new_vcpu();
    zuvo_plugin_register_vcpu_syscall_filter_cb(older, filter_false, nullptr);
    zuvo_plugin_register_vcpu_syscall_filter_cb(newer, filter_true, nullptr);
    int64_t ret = 0;
    // Before the vCPU processed its work its mask has no filter bit.
    EXPECT_FALSE(zuvo_plugin_vcpu_syscall_filter(cs, 1, 2, 3, 4, 5, 6, 7, 8, 9, &ret));
    test_plugin_run_cpu_work(cs);
    // The long of this guest is 32 bits: a1 is passed zero-extended.
    EXPECT_TRUE(zuvo_plugin_vcpu_syscall_filter(cs, 1, 0x1ffffffffull, 3, 4, 5, 6, 7, 8, 9, &ret));
    EXPECT_EQ(ret, 42);
    EXPECT_EQ(calls, (std::vector<std::string>{"true:4294967295"}));

    calls.clear();
    zuvo_plugin_register_vcpu_syscall_filter_cb(newer, filter_false, nullptr);
    EXPECT_FALSE(zuvo_plugin_vcpu_syscall_filter(cs, 1, 2, 3, 4, 5, 6, 7, 8, 9, &ret));
    EXPECT_EQ(calls, (std::vector<std::string>{"false", "false"}));
}

struct MemSeen {
    int level;
    zuvo_plugin_meminfo_t info;
    uint64_t vaddr;
};
std::vector<MemSeen> mem_seen;
CPUState *mem_cpu;

void mem_cb(unsigned int, zuvo_plugin_meminfo_t info, uint64_t vaddr, void *)
{
    mem_seen.push_back({cpu_neg(mem_cpu)->plugin_cb_flags, info, vaddr});
}

TEST_F(PluginCore, SlowPathMemoryCallbacksFilterByAccessKindAndPublishTheirLevel)
{
    CPUState *cs = mem_cpu = new_vcpu(0);
    struct zuvo_plugin_scoreboard *score = zuvo_plugin_scoreboard_new(8);
    zuvo_plugin_u64 field = {score, 0};
    GArray *arr = nullptr;
    plugin_register_vcpu_mem_cb(&arr, (void *)mem_cb, ZUVO_PLUGIN_CB_RW_REGS, ZUVO_PLUGIN_MEM_R,
                                nullptr);
    plugin_register_vcpu_mem_cb(&arr, (void *)mem_cb, ZUVO_PLUGIN_CB_NO_REGS, ZUVO_PLUGIN_MEM_W,
                                nullptr);
    plugin_register_inline_op_on_entry(&arr, ZUVO_PLUGIN_MEM_W, ZUVO_PLUGIN_INLINE_ADD_U64, field,
                                       3);
    ASSERT_EQ(arr->len, 3u);
    EXPECT_EQ(g_array_index(arr, struct zuvo_plugin_dyn_cb, 0).regular.info->flags, 0);
    EXPECT_EQ(g_array_index(arr, struct zuvo_plugin_dyn_cb, 1).regular.info->flags,
              TCG_CALL_NO_RWG);

    // Nothing armed: nothing recorded, not even the value.
    zuvo_plugin_vcpu_mem_cb(cs, 0x1000, 0x11, 0x22, 0x35, ZUVO_PLUGIN_MEM_R);
    EXPECT_TRUE(mem_seen.empty());
    EXPECT_EQ(cpu_neg(cs)->plugin_mem_value_low, 0u);

    cpu_neg(cs)->plugin_mem_cbs = arr;
    zuvo_plugin_vcpu_mem_cb(cs, 0x1000, 0x11, 0x22, 0x35, ZUVO_PLUGIN_MEM_R);
    zuvo_plugin_vcpu_mem_cb(cs, 0x2000, 0x33, 0, 0x05, ZUVO_PLUGIN_MEM_W);
    cpu_neg(cs)->plugin_mem_cbs = nullptr;
    ASSERT_EQ(mem_seen.size(), 2u);
    // A callback registered with RW_REGS runs at RW_REGS_PC.
    EXPECT_EQ(mem_seen[0].level, ZUVO_PLUGIN_CB_RW_REGS_PC);
    EXPECT_EQ(mem_seen[0].info, 0x35u | (1u << 16));
    EXPECT_EQ(mem_seen[0].vaddr, 0x1000u);
    EXPECT_EQ(mem_seen[1].level, ZUVO_PLUGIN_CB_NO_REGS);
    EXPECT_EQ(mem_seen[1].info, 0x05u | (2u << 16));
    EXPECT_EQ(cpu_neg(cs)->plugin_mem_value_low, 0x33u);
    EXPECT_EQ(cpu_neg(cs)->plugin_cb_flags, 0);
    EXPECT_EQ(zuvo_plugin_u64_get(field, 0), 3u) << "the inline add ran for the write only";
    g_array_free(arr, TRUE);
    zuvo_plugin_scoreboard_free(score);
}

TEST_F(PluginCore, CallFlagsGiveThePublishedLevel)
{
    EXPECT_EQ(tcg_call_to_zuvo_plugin_cb_flags(TCG_CALL_NO_RWG), ZUVO_PLUGIN_CB_NO_REGS);
    EXPECT_EQ(tcg_call_to_zuvo_plugin_cb_flags(TCG_CALL_NO_RWG | TCG_CALL_NO_WG),
              ZUVO_PLUGIN_CB_NO_REGS);
    EXPECT_EQ(tcg_call_to_zuvo_plugin_cb_flags(TCG_CALL_NO_WG), ZUVO_PLUGIN_CB_R_REGS);
    EXPECT_EQ(tcg_call_to_zuvo_plugin_cb_flags(0), ZUVO_PLUGIN_CB_RW_REGS_PC);
    for (int f = 0; f < 4; f++) {
        EXPECT_EQ(plugin_cb_info[f].flags, plugin_mem_cb_info[f].flags);
        EXPECT_EQ(plugin_cb_info[f].flags, plugin_cond_cb_info[f].flags);
    }
    EXPECT_EQ(plugin_cb_info[0].flags, 1);
    EXPECT_EQ(plugin_cb_info[1].flags, 2);
    EXPECT_EQ(plugin_cb_info[2].flags, 0);
    EXPECT_EQ(plugin_cb_info[3].flags, 0);
}

TEST_F(PluginCore, DiscontinuityRunnersReadTheTargetPcOnce)
{
    CPUState *cs = new_vcpu();
    struct Seen {
        int type;
        uint64_t from, to;
        int level;
    };
    static std::vector<Seen> seen;
    static CPUState *cpu;
    cpu = cs;
    seen.clear();
    zuvo_plugin_register_vcpu_discon_cb(
        newer, ZUVO_PLUGIN_DISCON_ALL,
        [](unsigned int, enum zuvo_plugin_discon_type type, uint64_t from, uint64_t to, void *) {
            seen.push_back({type, from, to, cpu_neg(cpu)->plugin_cb_flags});
        },
        nullptr);
    cs->cc->set_pc(cs, 0x4321);
    zuvo_plugin_vcpu_exception_cb(cs, 0x1234);
    zuvo_plugin_vcpu_interrupt_cb(cs, 0x1235);
    zuvo_plugin_vcpu_hostcall_cb(cs, 0x1236);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].type, ZUVO_PLUGIN_DISCON_EXCEPTION);
    EXPECT_EQ(seen[1].type, ZUVO_PLUGIN_DISCON_INTERRUPT);
    EXPECT_EQ(seen[2].type, ZUVO_PLUGIN_DISCON_HOSTCALL);
    EXPECT_EQ(seen[0].from, 0x1234u);
    EXPECT_EQ(seen[0].to, 0x4321u);
    EXPECT_EQ(seen[0].level, ZUVO_PLUGIN_CB_RW_REGS_PC);
    EXPECT_EQ(cpu_neg(cs)->plugin_cb_flags, 0);
}

TEST_F(PluginCore, UnknownIdsAreIgnored)
{
    const zuvo_plugin_id_t bogus = older ^ newer ^ 1;
    int before = list_length(ZUVO_PLUGIN_EV_VCPU_IDLE);
    zuvo_plugin_register_vcpu_idle_cb(bogus, vcpu_cb, (void *)"x");
    zuvo_plugin_reset(bogus, udata_cb, (void *)"reset");
    zuvo_plugin_uninstall(bogus, udata_cb, (void *)"uninstall");
    EXPECT_EQ(list_length(ZUVO_PLUGIN_EV_VCPU_IDLE), before);
    EXPECT_TRUE(calls.empty());
}

// Queued requests from a vCPU thread complete in an exclusive section after
// the code is discarded, in request order.
TEST_F(PluginCore, ResetsAndUninstallFromAVcpuCompleteInOrderAfterAFlush)
{
    CPUState *cs = new_vcpu();
    zuvo_plugin_register_vcpu_idle_cb(newer, vcpu_cb, (void *)"idle");
    test_plugin_run_cpu_work(cs);
    int idle_callbacks = list_length(ZUVO_PLUGIN_EV_VCPU_IDLE);
    uint32_t flushes = tb_flush_count_get();

    current_cpu = cs;
    zuvo_plugin_reset(newer, udata_cb, (void *)"reset");
    zuvo_plugin_reset(newer, udata_cb, (void *)"dropped");
    zuvo_plugin_uninstall(newer, udata_cb, (void *)"uninstall");
    zuvo_plugin_uninstall(newer, udata_cb, (void *)"dropped too");
    current_cpu = nullptr;
    EXPECT_TRUE(calls.empty());
    EXPECT_NE(ctx_of(newer), nullptr);

    test_plugin_run_cpu_work(cs);
    EXPECT_EQ(calls, (std::vector<std::string>{"reset", "uninstall"}));
    EXPECT_GT(tb_flush_count_get(), flushes);
    EXPECT_EQ(ctx_of(newer), nullptr);
    EXPECT_EQ(list_length(ZUVO_PLUGIN_EV_VCPU_IDLE), idle_callbacks - 1);
}

// Makes the C library's next zeroed allocation of SIZE bytes return FREED
// (a block of that size just freed), where it can: the block is taken back
// through plain allocations, the per-thread cache of freed blocks (which
// zeroed allocations pass by) is filled, and the block is freed last, on
// top of the list a zeroed allocation takes from.  Allocators that never
// hand a block straight back (the sanitizers') leave things as they were.
void hand_to_next_zeroed_allocation(void *freed, size_t size)
{
    std::vector<void *> held;
    void *got = nullptr;
    for (int i = 0; i < 64 && got != freed; i++) {
        got = malloc(size);
        held.push_back(got);
    }
    std::vector<void *> cache;
    for (int i = 0; i < 16; i++) {
        cache.push_back(malloc(size));
    }
    for (void *p : cache) {
        free(p);
    }
    for (void *p : held) {
        if (p != freed) {
            free(p);
        }
    }
    if (got == freed) {
        free(freed);
    }
}

// A work item names its request by serial: when an earlier request's
// completion completed (and freed) it, a newer request that got the freed
// record's address is still left to its own work item.
TEST_F(PluginCore, AStaleWorkItemLeavesANewerRequestAtTheSameAddressAlone)
{
    CPUState *a = new_vcpu(), *b = new_vcpu();
    current_cpu = a;
    zuvo_plugin_reset(newer, udata_cb, (void *)"newer reset");
    void *stale = ctx_of(newer)->pending.head->data;
    current_cpu = b;
    zuvo_plugin_uninstall(newer, udata_cb, (void *)"newer uninstall");
    current_cpu = nullptr;
    // B's item completes both, oldest first, while A's item still waits.
    test_plugin_run_cpu_work(b);
    EXPECT_EQ(calls, (std::vector<std::string>{"newer reset", "newer uninstall"}));
    calls.clear();
    hand_to_next_zeroed_allocation(stale, sizeof(struct zuvo_plugin_reset_data));

    current_cpu = b;
    zuvo_plugin_reset(older, udata_cb, (void *)"older reset");
    zuvo_plugin_uninstall(older, udata_cb, (void *)"older uninstall");
    current_cpu = nullptr;
    bool reused = false;
    for (GList *l = ctx_of(older)->pending.head; l; l = l->next) {
        reused |= l->data == stale;
    }
    test_plugin_run_cpu_work(a);
    EXPECT_TRUE(calls.empty()) << "completed by the stale item"
                               << (reused ? " (a newer request has its address)" : "");
    test_plugin_run_cpu_work(b);
    EXPECT_EQ(calls, (std::vector<std::string>{"older reset", "older uninstall"}));
    EXPECT_EQ(ctx_of(older), nullptr);
}

// Scoreboard slots read and written from other threads while a vCPU adds
// to its own and the arrays grow: every access is whole and none reaches
// an array a growth replaced.
TEST_F(PluginCore, ScoreboardAccessorsMeetWritersAndGrowths)
{
    new_vcpu(0);
    struct zuvo_plugin_scoreboard *score = zuvo_plugin_scoreboard_new(8);
    zuvo_plugin_u64 field = {score, 0};
    std::atomic<bool> done{false};
    std::thread adder([&] {
        for (int i = 0; i < 20000; i++) {
            zuvo_plugin_u64_add(field, 0, 1);
        }
        done = true;
    });
    std::thread reader([&] {
        uint64_t last = 0;
        while (!done) {
            uint64_t now = zuvo_plugin_u64_sum(field);
            EXPECT_GE(now, last);
            last = now;
        }
    });
    // Slots for higher vCPU indexes: each growth moves the arrays.
    for (int index : {16, 40, 70}) {
        new_vcpu(index);
    }
    adder.join();
    reader.join();
    EXPECT_EQ(zuvo_plugin_u64_get(field, 0), 20000u);
    EXPECT_EQ(zuvo_plugin_u64_sum(field), 20000u);
    zuvo_plugin_scoreboard_free(score);
}

TEST_F(PluginCore, ResetKeepsThePluginLoadedWithoutCallbacks)
{
    int before = list_length(ZUVO_PLUGIN_EV_VCPU_EXIT);
    zuvo_plugin_reset(older, udata_cb, (void *)"reset");
    EXPECT_EQ(calls, (std::vector<std::string>{"reset"})) << "no vCPU: at once";
    EXPECT_EQ(list_length(ZUVO_PLUGIN_EV_VCPU_EXIT), before - 1);
    zuvo_plugin_register_vcpu_exit_cb(older, vcpu_cb, (void *)"again");
    EXPECT_EQ(list_length(ZUVO_PLUGIN_EV_VCPU_EXIT), before);
    EXPECT_FALSE(ctx_of(older)->resetting);
}

// A request from another thread while vCPUs may run translated code that
// calls the plug-in waits for the first vCPU's exclusive section.
TEST_F(PluginCore, UninstallFromAnotherThreadWaitsForTheVcpusWhileTheMachineRuns)
{
    CPUState *cs = new_vcpu();
    uint32_t flushes = tb_flush_count_get();
    runstate_init();
    runstate_set(RUN_STATE_RUNNING);
    zuvo_plugin_uninstall(newer, udata_cb, (void *)"uninstall");
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(tb_flush_count_get(), flushes);

    // The vCPU thread takes it up (the machine is stopped meanwhile, as
    // the flush wants no other vCPU running).
    runstate_set(RUN_STATE_PAUSED);
    test_plugin_run_cpu_work(cs);
    EXPECT_EQ(calls, (std::vector<std::string>{"uninstall"}));
    EXPECT_EQ(tb_flush_count_get(), flushes + 1);
    EXPECT_EQ(ctx_of(newer), nullptr);
}

TEST_F(PluginCore, ScoreboardFreedFromAVcpuWaitsForTheFlush)
{
    CPUState *cs = new_vcpu();
    struct zuvo_plugin_scoreboard *score = zuvo_plugin_scoreboard_new(8);
    uint32_t flushes = tb_flush_count_get();
    current_cpu = cs;
    zuvo_plugin_scoreboard_free(score);
    current_cpu = nullptr;
    EXPECT_TRUE(ZLIST_EMPTY(&plugin.scoreboards)) << "unlinked at once";
    EXPECT_EQ(tb_flush_count_get(), flushes) << "freed only once the code is gone";
    test_plugin_run_cpu_work(cs);
    EXPECT_EQ(tb_flush_count_get(), flushes + 1);
}

TEST_F(PluginCore, IdleAndResumeRunOnlyForKnownVcpus)
{
    CPUState *cs = new_vcpu();
    zuvo_plugin_register_vcpu_idle_cb(newer, vcpu_cb, (void *)"idle");
    zuvo_plugin_register_vcpu_resume_cb(newer, vcpu_cb, (void *)"resume");
    zuvo_plugin_vcpu_idle_cb(cs);
    zuvo_plugin_vcpu_resume_cb(cs);
    std::string idx = std::to_string(cs->cpu_index);
    EXPECT_EQ(calls, (std::vector<std::string>{"idle:" + idx, "resume:" + idx}));

    TestCPU *late = test_cpu_new();
    cpus.push_back(late);
    test_cs(late)->cpu_index = zuvo_plugin_num_vcpus();
    calls.clear();
    zuvo_plugin_vcpu_idle_cb(test_cs(late));
    EXPECT_TRUE(calls.empty());
    test_plugin_start_vcpu(test_cs(late));
}

TEST(PluginLoader, VersionsAndSymbolsAreChecked)
{
    struct Row {
        const char *name;
        std::string message;
    } rows[] = {
        {"badver6", "Could not load plugin " + test_plugin_path("badver6") +
                        ": plugin requires API version 6, but this ZUVO supports only a minimum "
                        "version of 7"},
        {"badver8", "Could not load plugin " + test_plugin_path("badver8") +
                        ": plugin requires API version 8, but this ZUVO supports only up to "
                        "version 7"},
        {"failinstall", "Could not load plugin " + test_plugin_path("failinstall") +
                            ": zuvo_plugin_install returned error code 3"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        Error *err = nullptr;
        EXPECT_EQ(test_plugin_load(r.name, {}, &err), 0u);
        ASSERT_NE(err, nullptr);
        EXPECT_EQ(error_get_pretty(err), r.message);
        error_free(err);
    }
    // The failed install was unloaded with its exit callback.
    EXPECT_TRUE(ZTAILQ_EMPTY(&plugin.ctxs));
    EXPECT_TRUE(ZLIST_EMPTY(&plugin.cb_lists[ZUVO_PLUGIN_EV_ATEXIT]));

    Error *err = nullptr;
    EXPECT_EQ(test_plugin_load("noinstall", {}, &err), 0u);
    ASSERT_NE(err, nullptr);
    EXPECT_THAT(error_get_pretty(err), testing::StartsWith("Could not load plugin " +
                                                           test_plugin_path("noinstall") + ": "));
    EXPECT_THAT(error_get_pretty(err), testing::HasSubstr("zuvo_plugin_install"));
    error_free(err);
}

void load_uninstalling_from_install()
{
    test_plugin_load("lifecycle", {"uninstall=now"});
}

TEST(PluginLoader, UninstallFromInstallAborts)
{
    EXPECT_DEATH(load_uninstalling_from_install(),
                 "Calling zuvo_plugin_uninstall from the install function is a bug");
}

TEST(PluginOptions, ArgumentsAttachToTheirFileAndOneFileIsOnePlugin)
{
    zuvo_register_option_groups();
    ZuvoPluginList list = ZTAILQ_HEAD_INITIALIZER(list);
    zuvo_plugin_opt_parse("lib.so,a=1", &list);
    zuvo_plugin_opt_parse("file=lib.so,b=2,arg=off,arg=x=y,arg=foo", &list);
    zuvo_plugin_opt_parse("other.so", &list);
    struct zuvo_plugin_desc *d = ZTAILQ_FIRST(&list);
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->path, "lib.so");
    std::vector<std::string> args(d->argv, d->argv + d->argc);
    EXPECT_EQ(args, (std::vector<std::string>{"a=1", "b=2", "arg=off", "x=y", "foo=on"}));
    EXPECT_EQ(d->argv[d->argc], nullptr);
    d = ZTAILQ_NEXT(d, entry);
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->path, "other.so");
    EXPECT_EQ(d->argc, 0);
    EXPECT_EQ(ZTAILQ_NEXT(d, entry), nullptr);
    test_plugin_list_free(&list);
}

} // namespace

namespace
{

std::atomic<uint64_t> walked;

void count_walk(unsigned int, void *)
{
    walked.fetch_add(1, std::memory_order_relaxed);
}

// A vCPU thread runs the idle runner and its queued work (the mask
// updates) while this thread adds, replaces and removes callbacks: the
// walk never sees a freed record, and the vCPU ends with the last mask.
TEST_F(PluginCore, RunnersWalkWhileCallbacksComeAndGo)
{
    CPUState *cs = new_vcpu();
    // "lifecycle"'s own idle and resume callbacks would keep their bits.
    zuvo_plugin_register_vcpu_idle_cb(older, nullptr, nullptr);
    test_plugin_run_cpu_work(cs);
    std::atomic<bool> done = false;
    std::thread vcpu([&] {
        rcu_register_thread();
        while (!done.load()) {
            zuvo_plugin_vcpu_idle_cb(cs);
            test_plugin_run_cpu_work(cs);
        }
        test_plugin_run_cpu_work(cs);
        rcu_unregister_thread();
    });
    const uintptr_t bit = (uintptr_t)1 << ZUVO_PLUGIN_EV_VCPU_IDLE;
    for (int i = 0; i < 2000; i++) {
        zuvo_plugin_id_t id = i & 1 ? older : newer;
        zuvo_plugin_register_vcpu_idle_cb(id, count_walk, nullptr);
        zuvo_plugin_register_vcpu_idle_cb(id, count_walk, &walked);
        zuvo_plugin_register_vcpu_idle_cb(id, nullptr, nullptr);
    }
    zuvo_plugin_register_vcpu_idle_cb(newer, count_walk, nullptr);
    done.store(true);
    vcpu.join();
    EXPECT_TRUE(plugin.mask & bit);
    EXPECT_TRUE(cs->plugin_state->event_mask & bit);
    EXPECT_EQ(list_length(ZUVO_PLUGIN_EV_VCPU_IDLE), 1);
    zuvo_plugin_register_vcpu_idle_cb(newer, nullptr, nullptr);
    test_plugin_run_cpu_work(cs);
    EXPECT_FALSE(cs->plugin_state->event_mask & bit);
    drain_call_rcu();
}

} // namespace
