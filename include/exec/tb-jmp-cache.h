// The per-vCPU two-way jump cache: the only map from a guest virtual pc
// (with cs_base, flags and compile flags) to host code.  Generated code
// probes the sets inline at the fixed offsets pinned below; the blocks of
// the ways are kept apart because generated code never needs them.
#pragma once

#include "util/osdep.h"
#include "util/rcu.h"
#include "exec/translation-block.h"

#define TB_JMP_CACHE_BITS 14
#define TB_JMP_CACHE_SIZE (1u << TB_JMP_CACHE_BITS)
#define TB_JMP_CACHE_WAYS 2
#define TB_JMP_NONGLOBAL_MAX 4096

typedef struct CPUJumpCacheEntry {
    uintptr_t tc_ptr; // host code; 0 = empty
    uint64_t pc;
    uint32_t gen;
    uint32_t cflags;
    uint32_t cs_base; // low 32 bits; a wider cs_base is never stored
    uint32_t flags;
} CPUJumpCacheEntry;

static_assert(sizeof(CPUJumpCacheEntry) == 32);
static_assert(offsetof(CPUJumpCacheEntry, pc) == 8);
static_assert(offsetof(CPUJumpCacheEntry, gen) == 16);
static_assert(offsetof(CPUJumpCacheEntry, cflags) == 20);
static_assert(offsetof(CPUJumpCacheEntry, cs_base) == 24);
static_assert(offsetof(CPUJumpCacheEntry, flags) == 28);

typedef struct CPUJumpCacheSet {
    CPUJumpCacheEntry way[TB_JMP_CACHE_WAYS];
} CPUJumpCacheSet;

static_assert(sizeof(CPUJumpCacheSet) == 64);

typedef struct CPUJumpCache {
    struct rcu_head rcu;
    uint32_t gen; // current generation, never 0
    alignas(64) CPUJumpCacheSet sets[TB_JMP_CACHE_SIZE];
    TranslationBlock *tb[TB_JMP_CACHE_SIZE][TB_JMP_CACHE_WAYS];
    uint8_t victim_bits[TB_JMP_CACHE_SIZE / 8];
    uint32_t nonglobal_gen;
    uint32_t nonglobal_count;
    bool nonglobal_overflow;
    bool has_global;
    uint8_t nonglobal_bitmap[TB_JMP_CACHE_SIZE * TB_JMP_CACHE_WAYS / 8];
    uint16_t nonglobal_slots[TB_JMP_NONGLOBAL_MAX];
} CPUJumpCache;

static_assert(std::is_standard_layout_v<CPUJumpCache>);
static_assert(sizeof(CPUJumpCache) == 1325184);

// The set of PC for guest pages of PAGE_BITS bits (two shifts, two masks).
static inline constexpr uint32_t tb_jmp_cache_hash_func_bits(uint64_t pc, int page_bits)
{
    int s = page_bits - 7;
    uint64_t h = pc ^ (pc >> s);
    return (uint32_t)(((h >> s) & 0x3f80) | (h & 0x7f));
}
