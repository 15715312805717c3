// The execution engine's per-vCPU words that translated code reaches at a
// fixed negative offset from the architecture state: the software TLB, the
// plug-in words, the instruction budget, the I/O flag and the jump cache's
// set pointer and published generation.  A CPU model places the record
// right after its CPUState and right before its architecture state:
//     struct ArchCPU { CPUState parent_obj; CPUNegativeOffsetState neg; Env env; };
// so the engine reaches both from the CPUState alone.
#pragma once

#include "util/osdep.h"
#include "exec/tlb-common.h"
#include "hw/core/cpu.h"

typedef union IcountDecr {
    uint32_t u32;
    struct {
        uint16_t low;
        uint16_t high;
    } u16;
} IcountDecr;

typedef struct CPUJumpCacheSet CPUJumpCacheSet;

typedef struct alignas(16) CPUNegativeOffsetState {
    CPUTLB tlb = {};
    void *plugin_mem_cbs = nullptr;
    uint64_t plugin_mem_value_low = 0;
    uint64_t plugin_mem_value_high = 0;
    int32_t plugin_cb_flags = 0;
    // Low half: instruction budget; high half 0xffff: stop at the next block.
    IcountDecr icount_decr = {};
    bool can_do_io = false;
    // Generated code writes the flag as a 32-bit word over these bytes:
    // two byte stores to one address in every block cost this host far
    // more than two word stores.
    uint8_t can_do_io_word_pad[3] = {};
    // Raised whenever this vCPU's jump cache loses entries (a TLB flush, a
    // block invalidated): a host call frame opened before no longer
    // returns into its continuation, whose chained jump skips the lookup.
    uint32_t host_frame_epoch = 0;
    CPUJumpCacheSet *tb_jmp_cache_sets = nullptr;
    // Generated code compares this word, published generation OR
    // (tcg_cflags << 32), with a jump-cache entry's offset-16 word.
    union {
        struct {
            uint32_t tb_jmp_cache_fast_gen;
            uint32_t tcg_cflags;
        };
        uint64_t tb_jmp_cache_gen_cflags = 0;
    };
    // The host stack pointer translated code runs on, set on every entry
    // from the execution loop: blocks below it are inside host call frames
    // that near calls pushed, and the way back to the loop starts from it.
    uintptr_t host_frame_base = 0;
} CPUNegativeOffsetState;

static_assert(std::is_standard_layout_v<CPUNegativeOffsetState>);
// The TLB's size keeps the words below at their fixed positions.
static_assert(sizeof(CPUTLB) % 16 == 0, "the software TLB must be a multiple of 16 bytes");

// Positions (bytes before the architecture state) that generated code uses.
#define NEG_OFS(field)                                                                             \
    ((int)offsetof(CPUNegativeOffsetState, field) - (int)sizeof(CPUNegativeOffsetState))
#define NEG_ICOUNT_DECR_OFS (-36)
#define NEG_CAN_DO_IO_OFS (-32)
#define NEG_TB_JMP_CACHE_SETS_OFS (-24)
#define NEG_TB_JMP_CACHE_GEN_CFLAGS_OFS (-16)
#define NEG_TCG_CFLAGS_OFS (-12)
#define NEG_HOST_FRAME_EPOCH_OFS (-28)
#define NEG_HOST_FRAME_BASE_OFS (-8)
static_assert(NEG_OFS(icount_decr) == NEG_ICOUNT_DECR_OFS);
static_assert(NEG_OFS(can_do_io) == NEG_CAN_DO_IO_OFS);
static_assert(offsetof(CPUNegativeOffsetState, can_do_io_word_pad) ==
              offsetof(CPUNegativeOffsetState, can_do_io) + 1);
static_assert(NEG_OFS(tb_jmp_cache_sets) == NEG_TB_JMP_CACHE_SETS_OFS);
static_assert(NEG_OFS(tb_jmp_cache_gen_cflags) == NEG_TB_JMP_CACHE_GEN_CFLAGS_OFS);
static_assert(NEG_OFS(tb_jmp_cache_fast_gen) == NEG_TB_JMP_CACHE_GEN_CFLAGS_OFS);
static_assert(NEG_OFS(tcg_cflags) == NEG_TCG_CFLAGS_OFS);
static_assert(NEG_OFS(host_frame_epoch) == NEG_HOST_FRAME_EPOCH_OFS);
static_assert(NEG_OFS(host_frame_base) == NEG_HOST_FRAME_BASE_OFS);
static_assert(NEG_OFS(plugin_cb_flags) == -40);
static_assert(NEG_OFS(plugin_mem_cbs) == -64);
// The TLB comes first; MMU index k's fast descriptor is at -16 * (k + 5).
static_assert(offsetof(CPUNegativeOffsetState, tlb) == 0);
static_assert((int)(offsetof(CPUNegativeOffsetState, tlb) + offsetof(CPUTLB, f) +
                    sizeof(CPUTLBDescFast) * (NB_MMU_MODES - 1)) -
                  (int)sizeof(CPUNegativeOffsetState) ==
              tlb_mask_table_ofs(0));
static_assert((int)(offsetof(CPUNegativeOffsetState, tlb) + offsetof(CPUTLB, f)) -
                  (int)sizeof(CPUNegativeOffsetState) ==
              tlb_mask_table_ofs(NB_MMU_MODES - 1));

// Byte offset from the env pointer to probe slot K of MMU index MMU_IDX.
static inline constexpr int tlb_probe_slot_ofs(int mmu_idx, int k)
{
    return (int)(offsetof(CPUNegativeOffsetState, tlb) + offsetof(CPUTLB, d) +
                 sizeof(CPUTLBDesc) * mmu_idx + offsetof(CPUTLBDesc, probe_slots.slot) +
                 sizeof(CPUTLBEntry *) * k) -
           (int)sizeof(CPUNegativeOffsetState);
}

// Where a CPU model's record puts the words: right after its CPUState.
#define CPU_NEG_OFFSET ROUND_UP(sizeof(CPUState), alignof(CPUNegativeOffsetState))

static inline CPUNegativeOffsetState *cpu_neg(CPUState *cpu)
{
    return reinterpret_cast<CPUNegativeOffsetState *>(reinterpret_cast<char *>(cpu) +
                                                      CPU_NEG_OFFSET);
}

// Every host call frame CPU's translated code has open stops returning
// into its continuation (see host_frame_epoch).
static inline void tcg_host_frames_drop(CPUState *cpu)
{
    CPUNegativeOffsetState *neg = cpu_neg(cpu);
    zatomic_set(&neg->host_frame_epoch, zatomic_read(&neg->host_frame_epoch) + 1);
}

// The architecture state, which translated code holds in its env register.
static inline void *cpu_env(CPUState *cpu)
{
    return cpu_neg(cpu) + 1;
}

static inline CPUNegativeOffsetState *env_neg(void *env)
{
    return static_cast<CPUNegativeOffsetState *>(env) - 1;
}

static inline CPUState *env_cpu_any(void *env)
{
    return reinterpret_cast<CPUState *>(reinterpret_cast<char *>(env_neg(env)) - CPU_NEG_OFFSET);
}
