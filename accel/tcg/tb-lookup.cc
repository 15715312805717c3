// Block lookup: the per-vCPU two-way jump cache (store, probe, flushes,
// non-global tracking, the generation published to generated code), the
// hashes, and the helpers generated code calls to find its next block.
//
// Only the owning vCPU writes its cache; other threads may bump the
// generation (by compare-and-swap), clear a way's tc_ptr, and store 0 as
// the published generation.  The owner publishes a non-zero generation
// only after a full fence and a re-read, so a generation another thread
// has just retired is never left published.
#include "util/osdep.h"
#include "accel/tcg/internal.h"
#include "accel/tcg/jump-ic.h"
#include "exec/tb-jmp-cache.h"
#include "system/cpus.h"
#include "util/atomic.h"
#include "util/log.h"

uint64_t tb_lookup_miss_helper_calls;

uint32_t tb_jmp_cache_hash_func(vaddr pc)
{
    return tb_jmp_cache_hash_func_bits(pc, TARGET_PAGE_BITS);
}

// ---- The block hash ------------------------------------------------------------

static constexpr uint32_t XXH_P1 = 2654435761u;
static constexpr uint32_t XXH_P2 = 2246822519u;
static constexpr uint32_t XXH_P3 = 3266489917u;
static constexpr uint32_t XXH_P4 = 668265263u;

static inline uint32_t rol32(uint32_t v, int n)
{
    return (v << n) | (v >> (32 - n));
}

static inline uint32_t xxh_round(uint32_t acc, uint32_t w)
{
    return rol32(acc + w * XXH_P2, 13) * XXH_P1;
}

uint32_t tb_hash_func(tb_page_addr_t phys_pc, vaddr pc, uint64_t cs_base, uint32_t flags,
                      uint32_t cflags)
{
    if (cflags & CF_PC_RELATIVE) {
        pc = 0;
    }
    const uint32_t seed = 1;
    uint32_t v1 = xxh_round(seed + XXH_P1 + XXH_P2, (uint32_t)phys_pc);
    uint32_t v2 = xxh_round(seed + XXH_P2, (uint32_t)(phys_pc >> 32));
    uint32_t v3 = xxh_round(seed, (uint32_t)pc);
    uint32_t v4 = xxh_round(seed - XXH_P1, (uint32_t)(pc >> 32));
    uint32_t h = rol32(v1, 1) + rol32(v2, 7) + rol32(v3, 12) + rol32(v4, 18);
    h += 28;
    for (uint32_t w : {(uint32_t)cs_base, (uint32_t)(cs_base >> 32), flags, cflags}) {
        h += w * XXH_P3;
        h = rol32(h, 17) * XXH_P4;
    }
    h ^= h >> 15;
    h *= XXH_P2;
    h ^= h >> 13;
    h *= XXH_P3;
    h ^= h >> 16;
    return h;
}

// ---- Probe and store --------------------------------------------------------------

// The way of SET that matches the key in generation GEN, or -1.
static int jc_probe(CPUJumpCacheSet *set, uint32_t gen, vaddr pc, uint64_t cs_base, uint32_t flags,
                    uint32_t cflags)
{
    for (int w = 0; w < TB_JMP_CACHE_WAYS; w++) {
        CPUJumpCacheEntry *e = &set->way[w];
        if (zatomic_read(&e->tc_ptr) && e->pc == pc && e->gen == gen && e->cflags == cflags &&
            (uint64_t)e->cs_base == cs_base && e->flags == flags) {
            return w;
        }
    }
    return -1;
}

static void jc_nonglobal_restart(CPUJumpCache *jc, uint32_t gen)
{
    if (jc->nonglobal_overflow) {
        memset(jc->nonglobal_bitmap, 0, sizeof(jc->nonglobal_bitmap));
    } else {
        for (uint32_t i = 0; i < jc->nonglobal_count; i++) {
            uint16_t slot = jc->nonglobal_slots[i];
            jc->nonglobal_bitmap[slot >> 3] &= ~(1u << (slot & 7));
        }
    }
    jc->nonglobal_gen = gen;
    jc->nonglobal_count = 0;
    jc->nonglobal_overflow = false;
    jc->has_global = false;
}

static void jc_track(CPUJumpCache *jc, uint32_t slot, uint32_t gen, bool is_global)
{
    if (jc->nonglobal_gen != gen) {
        jc_nonglobal_restart(jc, gen);
    }
    uint8_t *byte = &jc->nonglobal_bitmap[slot >> 3];
    uint8_t bit = 1u << (slot & 7);
    if (is_global) {
        jc->has_global = true;
        *byte &= ~bit;
        return;
    }
    if (jc->nonglobal_overflow || (*byte & bit)) {
        return;
    }
    if (jc->nonglobal_count == TB_JMP_NONGLOBAL_MAX) {
        jc->nonglobal_overflow = true;
        return;
    }
    *byte |= bit;
    jc->nonglobal_slots[jc->nonglobal_count++] = slot;
}

void tb_jmp_cache_store(CPUState *cpu, CPUJumpCache *jc, uint32_t set, TranslationBlock *tb,
                        vaddr pc, uint32_t flags, uint32_t gen, bool is_global)
{
    if (tb->cs_base >> 32) {
        return; // the entry keeps 32 bits of cs_base
    }
    CPUJumpCacheSet *s = &jc->sets[set];
    int way;
    if (!s->way[0].tc_ptr || s->way[0].gen != gen) {
        way = 0;
    } else if (!s->way[1].tc_ptr || s->way[1].gen != gen) {
        way = 1;
    } else {
        uint8_t *vb = &jc->victim_bits[set >> 3];
        uint8_t bit = 1u << (set & 7);
        way = (*vb & bit) ? 1 : 0;
        *vb ^= bit;
    }
    CPUJumpCacheEntry *e = &s->way[way];
    zatomic_set(&e->tc_ptr, (uintptr_t)0);
    e->pc = pc;
    e->gen = gen;
    e->cflags = tb_cflags(tb) & ~CF_INVALID;
    e->cs_base = (uint32_t)tb->cs_base;
    // The lookup's flags word, not the block's: the probes compare the
    // whole word, and a block with free bits serves keys other than its own.
    assert(tb_flags_match(tb, flags));
    e->flags = flags;
    jc->tb[set][way] = tb;
    jc_track(jc, set * 2 + way, gen, is_global);
    zatomic_store_release(&e->tc_ptr, (uintptr_t)tb->tc.ptr);

    if (gen != zatomic_read(&cpu_neg(cpu)->tb_jmp_cache_fast_gen) && !cpu_has_breakpoints(cpu) &&
        !tb_exec_logging()) {
        tcg_sync_jmp_cache_fast(cpu);
    }
}

void tcg_sync_jmp_cache_fast(CPUState *cpu)
{
    CPUJumpCache *jc = cpu->tb_jmp_cache;
    CPUNegativeOffsetState *neg = cpu_neg(cpu);
    if (jc && !cpu_has_breakpoints(cpu) && !tb_exec_logging()) {
        uint32_t gen = zatomic_read(&jc->gen);
        zatomic_set(&neg->tb_jmp_cache_fast_gen, gen);
        smp_mb();
        if (zatomic_read(&jc->gen) == gen && !cpu_has_breakpoints(cpu) && !tb_exec_logging()) {
            return;
        }
    }
    zatomic_set(&neg->tb_jmp_cache_fast_gen, 0u);
}

void tcg_flush_jmp_cache(CPUState *cpu)
{
    tcg_host_frames_drop(cpu);
    CPUJumpCache *jc = cpu->tb_jmp_cache;
    if (!jc) {
        return;
    }
    CPUNegativeOffsetState *neg = cpu_neg(cpu);
    zatomic_set(&neg->tb_jmp_cache_fast_gen, 0u);
    for (;;) {
        uint32_t old = zatomic_read(&jc->gen);
        uint32_t next = old + 1;
        if (old == UINT32_MAX) {
            // The next generation would be 0: empty every way instead, so
            // that no entry of the old generation 1 can match again.
            for (uint32_t i = 0; i < TB_JMP_CACHE_SIZE; i++) {
                for (int w = 0; w < TB_JMP_CACHE_WAYS; w++) {
                    zatomic_set(&jc->sets[i].way[w].tc_ptr, (uintptr_t)0);
                }
            }
            next = 1;
        }
        if (zatomic_cmpxchg(&jc->gen, old, next) == old) {
            break;
        }
    }
    zatomic_set(&neg->tb_jmp_cache_fast_gen, 0u);
}

void tcg_flush_jmp_cache_nonglobal(CPUState *cpu)
{
    tcg_host_frames_drop(cpu);
    CPUJumpCache *jc = cpu->tb_jmp_cache;
    if (!jc) {
        return;
    }
    assert((!cpu->created || zuvo_cpu_is_self(cpu)) && "!cpu->created || zuvo_cpu_is_self(cpu)");
    uint32_t gen = zatomic_read(&jc->gen);
    if (jc->nonglobal_gen != gen) {
        jc_nonglobal_restart(jc, gen);
        return;
    }
    if (!jc->has_global || jc->nonglobal_overflow) {
        tcg_flush_jmp_cache(cpu);
        return;
    }
    for (uint32_t i = 0; i < jc->nonglobal_count; i++) {
        uint16_t slot = jc->nonglobal_slots[i];
        uint8_t bit = 1u << (slot & 7);
        if (jc->nonglobal_bitmap[slot >> 3] & bit) {
            jc->nonglobal_bitmap[slot >> 3] &= ~bit;
            zatomic_set(&jc->sets[slot >> 1].way[slot & 1].tc_ptr, (uintptr_t)0);
        }
    }
    jc->nonglobal_count = 0;
}

void tcg_jmp_cache_unpublish_all(void)
{
    CPUState *cpu;
    rcu_read_lock();
    CPU_FOREACH(cpu)
    {
        zatomic_set(&cpu_neg(cpu)->tb_jmp_cache_fast_gen, 0u);
    }
    rcu_read_unlock();
}

// ---- Lookup ----------------------------------------------------------------------

TranslationBlock *tb_lookup(CPUState *cpu, TCGTBCPUState key)
{
    CPUJumpCache *jc = cpu->tb_jmp_cache;
    uint32_t set = tb_jmp_cache_hash_func(key.pc);
    uint32_t gen = zatomic_read(&jc->gen);
    TranslationBlock *tb = nullptr;
    int way = jc_probe(&jc->sets[set], gen, key.pc, key.cs_base, key.flags, key.cflags);
    if (way >= 0) {
        tb = jc->tb[set][way];
    }
    if (!tb) {
        bool is_global;
        tb = tb_htable_lookup(cpu, key, &is_global);
        if (!tb) {
            return nullptr;
        }
        tb_jmp_cache_store(cpu, jc, set, tb, key.pc, key.flags, gen, is_global);
    }
    assert((tb_cflags(tb) & CF_PC_RELATIVE) || tb->pc == key.pc);
    return tb;
}

static const void *lookup_tb_ptr_found(CPUState *cpu, vaddr pc, TranslationBlock *tb)
{
    assert((tb_cflags(tb) & CF_PC_RELATIVE) || tb->pc == pc);
    if (tb_exec_logging()) {
        log_cpu_exec(pc, cpu, tb);
    } else if (zatomic_read(&cpu_neg(cpu)->tb_jmp_cache_fast_gen) == 0 &&
               !cpu_has_breakpoints(cpu)) {
        tcg_sync_jmp_cache_fast(cpu);
    }
    return tb->tc.ptr;
}

static const void *lookup_tb_ptr_slow(CPUState *cpu, vaddr pc, uint64_t cs_base, uint32_t flags)
{
    uint32_t cflags = tcg_cflags(cpu);
    if (cpu_has_breakpoints(cpu) && check_for_breakpoints(cpu, pc, &cflags)) {
        cpu_loop_exit(cpu);
    }
    TranslationBlock *tb =
        tb_lookup(cpu, {.pc = pc, .flags = flags, .cflags = cflags, .cs_base = cs_base});
    if (!tb) {
        return tcg_code_gen_epilogue;
    }
    return lookup_tb_ptr_found(cpu, pc, tb);
}

static const void *lookup_tb_ptr_common(CPUState *cpu, vaddr pc, uint64_t cs_base, uint32_t flags)
{
    CPUNegativeOffsetState *neg = cpu_neg(cpu);
    neg->can_do_io = true;
    CPUJumpCache *jc = cpu->tb_jmp_cache;
    if (!cpu_has_breakpoints(cpu) &&
        zatomic_read(&jc->gen) == zatomic_read(&neg->tb_jmp_cache_fast_gen)) {
        uint32_t set = tb_jmp_cache_hash_func(pc);
        int way = jc_probe(&jc->sets[set], jc->gen, pc, cs_base, flags, tcg_cflags(cpu));
        if (way >= 0 && !tb_exec_logging()) {
            uintptr_t tc = zatomic_read(&jc->sets[set].way[way].tc_ptr);
            if (tc) {
                return (const void *)tc;
            }
        }
    }
    return lookup_tb_ptr_slow(cpu, pc, cs_base, flags);
}

const void *helper_lookup_tb_ptr(void *env)
{
    CPUState *cpu = env_cpu_any(env);
    TCGTBCPUState s = cpu->cc->tcg_ops->get_tb_cpu_state(cpu);
    return lookup_tb_ptr_common(cpu, s.pc, s.cs_base, s.flags);
}

const void *helper_lookup_tb_ptr_state(void *env, uint64_t pc, uint64_t cs_base, uint32_t flags)
{
    return lookup_tb_ptr_common(env_cpu_any(env), pc, cs_base, flags);
}

// The key of the block CPU goes on to from an inline probe's miss, with
// the vCPU's own compile flags (a breakpoint there leaves for the loop).
static TCGTBCPUState lookup_miss_key(CPUState *cpu)
{
    TCGTBCPUState s = cpu->cc->tcg_ops->get_tb_cpu_state(cpu);
    cpu_neg(cpu)->can_do_io = true;
    s.cflags = tcg_cflags(cpu);
    if (cpu_has_breakpoints(cpu) && check_for_breakpoints(cpu, s.pc, &s.cflags)) {
        cpu_loop_exit(cpu);
    }
    return s;
}

const void *helper_lookup_tb_ptr_miss(void *env)
{
    zatomic_inc(&tb_lookup_miss_helper_calls);
    CPUState *cpu = env_cpu_any(env);
    CPUNegativeOffsetState *neg = cpu_neg(cpu);
    uint32_t cflags = tcg_cflags(cpu);
    TCGTBCPUState s = lookup_miss_key(cpu);
    CPUJumpCache *jc = cpu->tb_jmp_cache;
    uint32_t set = tb_jmp_cache_hash_func(s.pc);
    uint32_t gen = zatomic_read(&jc->gen);
    TranslationBlock *tb = nullptr;
    // The inline probe has already seen this exact key when the published
    // generation is current and the key is what it compared.
    bool probe_saw_key = gen == zatomic_read(&neg->tb_jmp_cache_fast_gen) && s.cflags == cflags &&
                         !(s.cs_base >> 32);
    if (!probe_saw_key) {
        int way = jc_probe(&jc->sets[set], gen, s.pc, s.cs_base, s.flags, s.cflags);
        if (way >= 0) {
            tb = jc->tb[set][way];
        }
    }
    if (!tb) {
        bool is_global;
        tb = tb_htable_lookup(cpu, s, &is_global);
        if (!tb) {
            return tcg_code_gen_epilogue;
        }
        tb_jmp_cache_store(cpu, jc, set, tb, s.pc, s.flags, gen, is_global);
    }
    return lookup_tb_ptr_found(cpu, s.pc, tb);
}

// The miss path of a direct exit's inline cache (jump-ic.h): the lookup
// of the exits without one, which then fills the slot where the jump-cache
// probe would have found the same block, so that a hit stands for that
// probe's hit.  The epoch is read before the lookup: a flush that runs
// during it leaves a slot that never matches.
static ZuvoSpin ic_fill_lock;

const void *helper_lookup_tb_ptr_ic(void *env, void *slot)
{
    CPUState *cpu = env_cpu_any(env);
    CPUNegativeOffsetState *neg = cpu_neg(cpu);
    uint32_t epoch = zatomic_read(&neg->host_frame_epoch);
    smp_mb();
    uint32_t cflags = tcg_cflags(cpu);
    TCGTBCPUState s = lookup_miss_key(cpu);
    TranslationBlock *tb = tb_lookup(cpu, s);
    if (!tb) {
        return tcg_code_gen_epilogue;
    }
    const void *tc = lookup_tb_ptr_found(cpu, s.pc, tb);
    uint32_t gen = zatomic_read(&cpu->tb_jmp_cache->gen);
    if (tc != tb->tc.ptr || s.cflags != cflags || s.cs_base != 0 || s.pc > UINT32_MAX || gen == 0 ||
        zatomic_read(&neg->tb_jmp_cache_fast_gen) != gen || cpu_has_breakpoints(cpu) ||
        tb_exec_logging()) {
        return tc;
    }
    TBJumpIC *ic = static_cast<TBJumpIC *>(slot);
    zuvo_spin_lock(&ic_fill_lock);
    zatomic_set(&ic->env, (uintptr_t)env);
    smp_mb_release();
    zatomic_set(&ic->tc, (uintptr_t)tc);
    zatomic_set(&ic->pc, (uint32_t)s.pc);
    zatomic_set(&ic->epoch, epoch);
    zatomic_set(&ic->gen_cflags, zatomic_read(&neg->tb_jmp_cache_gen_cflags));
    zuvo_spin_unlock(&ic_fill_lock);
    return tc;
}

// Results are host pointers; the lookups read and write no IR global.
// Type masks: pointer result (6), then env (6), 64-bit pc and cs_base
// (4), 32-bit flags (2).
TCGHelperInfo helper_info_lookup_tb_ptr = {(void *)helper_lookup_tb_ptr,
                                           "lookup_tb_ptr",
                                           0,
                                           tcg_typemask(6, 6),
                                           TCG_CALL_NO_WG,
                                           0,
                                           0,
                                           0,
                                           {}};
TCGHelperInfo helper_info_lookup_tb_ptr_state = {(void *)helper_lookup_tb_ptr_state,
                                                 "lookup_tb_ptr_state",
                                                 0,
                                                 tcg_typemask(6, 6, 4, 4, 2),
                                                 TCG_CALL_NO_WG,
                                                 0,
                                                 0,
                                                 0,
                                                 {}};
TCGHelperInfo helper_info_lookup_tb_ptr_ic = {(void *)helper_lookup_tb_ptr_ic,
                                              "lookup_tb_ptr_ic",
                                              0,
                                              tcg_typemask(6, 6, 6),
                                              TCG_CALL_NO_WG,
                                              0,
                                              0,
                                              0,
                                              {}};
TCGHelperInfo helper_info_lookup_tb_ptr_miss = {(void *)helper_lookup_tb_ptr_miss,
                                                "lookup_tb_ptr_miss",
                                                0,
                                                tcg_typemask(6, 6),
                                                TCG_CALL_NO_WG,
                                                0,
                                                0,
                                                0,
                                                {}};
