// The translation block and what every part of the engine shares about it:
// the lookup key, the compile flags and their fixed combinations, the value
// translated code returns to the execution loop, and the engine's own exit
// codes.  The code generator fills tc, size-related offsets and the jump
// slots; the engine owns the rest.
#pragma once

#include "util/osdep.h"
#include "util/thread.h"
#include "exec/vaddr.h"

// RAM address of guest code; -1 when the code does not come from RAM.
typedef uint64_t tb_page_addr_t;

// The key of the region trees: the host code of one block.
struct tb_tc {
    const void *ptr = nullptr; // executable address of the code
    size_t size = 0;           // bytes of code, without the unwind data
};

// ---- Compile flags --------------------------------------------------------

#define CF_COUNT_MASK 0x000001ffu // instruction limit (0: the default of 512)
#define CF_NO_CHAIN 0x00000200u
#define CF_NO_LOOKUP_JUMP 0x00000400u
#define CF_STEP 0x00000800u
#define CF_IO_ONLY 0x00001000u // re-executes one device-touching instruction
#define CF_ICOUNT 0x00002000u
#define CF_INVALID 0x00004000u
#define CF_MULTI_THREADED 0x00008000u
#define CF_NO_IRQ_CHECK 0x00010000u
#define CF_PC_RELATIVE 0x00020000u
#define CF_BREAKPOINT_PAGE 0x00040000u
#define CF_EXCLUSIVE_STEP 0x00080000u
#define CF_CLUSTER_MASK 0xff000000u
#define CF_CLUSTER_SHIFT 24
// Spellings the guest translators use.
#define CF_INSN_COUNT CF_COUNT_MASK
#define CF_PCREL CF_PC_RELATIVE
#define CF_NOIRQ CF_NO_IRQ_CHECK
#define CF_MEMI_ONLY CF_IO_ONLY
#define CF_PARALLEL CF_MULTI_THREADED
#define CF_USE_ICOUNT CF_ICOUNT
#define CF_NO_GOTO_TB CF_NO_CHAIN
#define CF_NO_GOTO_PTR CF_NO_LOOKUP_JUMP
#define CF_SINGLE_STEP CF_STEP
#define CF_BP_PAGE CF_BREAKPOINT_PAGE

// The bits of cflags below 0x1000 that the per-vCPU modes recompute.
#define CF_MODE_MASK 0x00000fffu

// Fixed combinations.
static inline constexpr uint32_t cflags_single_step(uint32_t old)
{
    return (old & ~CF_MODE_MASK) + (1 | CF_NO_CHAIN | CF_NO_LOOKUP_JUMP | CF_STEP);
}
static inline constexpr uint32_t cflags_one_insn_per_tb(uint32_t old)
{
    return (old & ~CF_MODE_MASK) + (1 | CF_NO_CHAIN);
}
static inline constexpr uint32_t cflags_normal(uint32_t old, bool nochain)
{
    return (old & ~CF_MODE_MASK) | (nochain ? CF_NO_CHAIN : 0);
}
static inline constexpr uint32_t cflags_breakpoint_page(uint32_t cflags)
{
    return (cflags & ~(CF_BREAKPOINT_PAGE | CF_NO_CHAIN | CF_COUNT_MASK)) |
           (CF_BREAKPOINT_PAGE | CF_NO_CHAIN | 1);
}
static inline constexpr uint32_t cflags_exclusive_step(uint32_t tcg_cflags)
{
    return (tcg_cflags & ~CF_MULTI_THREADED) |
           (CF_EXCLUSIVE_STEP | CF_NO_IRQ_CHECK | CF_NO_LOOKUP_JUMP | CF_NO_CHAIN | 1);
}
static inline constexpr uint32_t cflags_io_recompile(uint32_t tcg_cflags, uint32_t count)
{
    return tcg_cflags | CF_NO_IRQ_CHECK | CF_IO_ONLY | count;
}
static inline constexpr uint32_t cflags_smc_restart(uint32_t tcg_cflags)
{
    return tcg_cflags | CF_NO_IRQ_CHECK | 1;
}
// One instruction outside the instruction count and without an interrupt
// check: a replay runs the instruction whose exception the log has next.
static inline constexpr uint32_t cflags_replay_exception(uint32_t tcg_cflags)
{
    return (tcg_cflags & ~(CF_NO_IRQ_CHECK | CF_ICOUNT | 1)) | CF_NO_IRQ_CHECK | 1;
}
// Whether CFLAGS is a replay's one instruction outside the count (no other
// block leaves the count while the count is on).
static inline constexpr bool cflags_is_replay_exception(uint32_t cflags)
{
    return (cflags & (CF_NO_IRQ_CHECK | CF_ICOUNT | CF_COUNT_MASK)) == (CF_NO_IRQ_CHECK | 1);
}
static_assert(cflags_single_step(0x20000) == 0x20e01);
static_assert(cflags_replay_exception(0x22000) == 0x30001);
static_assert(cflags_is_replay_exception(cflags_replay_exception(0x22000)));
static_assert(!cflags_is_replay_exception(cflags_smc_restart(0x22000)));
static_assert(cflags_one_insn_per_tb(0x20000) == 0x20201);
static_assert(cflags_breakpoint_page(0x205ff) == 0x60601);
static_assert(cflags_exclusive_step(0x28000) == 0xb0601);
static_assert(cflags_io_recompile(0x20000, 2) == 0x31002);
static_assert(cflags_smc_restart(0x20000) == 0x30001);

// ---- Values translated code returns ---------------------------------------

#define TB_EXIT_MASK 3
#define TB_EXIT_SLOT0 0
#define TB_EXIT_SLOT1 1
#define TB_EXIT_STOP 3
// Older spellings of the same exits.
#define TB_EXIT_IDX0 TB_EXIT_SLOT0
#define TB_EXIT_IDX1 TB_EXIT_SLOT1
#define TB_EXIT_REQUESTED TB_EXIT_STOP

// ---- Engine exit codes (exception_index from 0x10000) ----------------------

#define EXCP_INTERRUPTION 0x10000
#define EXCP_HLT_INSN 0x10001
#define EXCP_DEBUG_EVENT 0x10002
#define EXCP_CPU_HALTED 0x10003
#define EXCP_YIELD_THREAD 0x10004
#define EXCP_EMULATE_ATOMIC 0x10005
// The spellings the CPU models use.
#define EXCP_INTERRUPT EXCP_INTERRUPTION
#define EXCP_HLT EXCP_HLT_INSN
#define EXCP_DEBUG EXCP_DEBUG_EVENT
#define EXCP_HALTED EXCP_CPU_HALTED
#define EXCP_YIELD EXCP_YIELD_THREAD
#define EXCP_ATOMIC EXCP_EMULATE_ATOMIC

// The text of an engine code for the "int" log; "unknown" out of range.
const char *excp_name(int excp);

// ---- The lookup key --------------------------------------------------------

typedef struct TCGTBCPUState {
    vaddr pc = 0;
    uint32_t flags = 0;
    uint32_t cflags = 0;
    uint64_t cs_base = 0;
} TCGTBCPUState;

// ---- The block ---------------------------------------------------------------

typedef struct TranslationBlock {
    // Guest pc of the first instruction; 0 for a PC-relative block.
    uint64_t pc = 0;
    uint64_t cs_base = 0;
    uint32_t flags = 0;
    // Read atomically: invalidation sets CF_INVALID while others look up.
    uint32_t cflags = 0;
    uint16_t size = 0;   // guest bytes
    uint16_t icount = 0; // guest instructions
    struct tb_tc tc = {};
    // Next block on the list of page n; the low bit says which of that
    // block's two slots continues the list.  0 ends the list.
    uintptr_t page_next[2] = {0, 0};
    // RAM address of the first byte, and of the second page (-1: none).
    // page_addr[0] is -1 for code that does not come from RAM.
    tb_page_addr_t page_addr[2] = {(tb_page_addr_t)-1, (tb_page_addr_t)-1};
    // Protects jmp_list_head, jmp_dest and changes of cflags.
    ZuvoSpin jmp_lock = {};
    // Offsets from tc.ptr, 0xffff for a slot without a jump.
    uint16_t jmp_reset_offset[2] = {0xffff, 0xffff};
    uint16_t jmp_insn_offset[2] = {0xffff, 0xffff};
    // Where slot n currently jumps; set just before the slot is patched.
    uintptr_t jmp_target_addr[2] = {0, 0};
    // First block jumping into this one, its slot number in the low bit.
    uintptr_t jmp_list_head = 0;
    // Next entry of the incoming list that slot n is linked into.
    uintptr_t jmp_list_next[2] = {0, 0};
    // Block slot n is chained to; the low bit marks a slot being unlinked.
    uintptr_t jmp_dest[2] = {0, 0};
    // The slot whose chain to this same block enters at loop_head_offset
    // from tc.ptr, with the loop's globals in host registers (-1: none).
    int8_t loop_jump = -1;
    // How many globals the loop keeps in host registers there.
    uint8_t loop_pinned = 0;
    uint16_t loop_head_offset = 0;
    // The slot whose jump goes back to this block's own start (-1: none),
    // pinned or not.
    int8_t self_jump = -1;
    // Offset from tc.ptr just past the exit-request check the block's code
    // starts with, 0 when its code does not start with that check alone.
    uint16_t past_check_offset = 0;
    // Whether this block's chaining slots may enter a later block of its
    // page at that block's past_check_offset (see tb_add_jump).
    bool chains_past_check = false;
    // The bits of TB_FLAGS_REUSE_MASK that nothing in the translation
    // depends on: the block serves every flags word equal to its own but
    // there (see TB_FLAGS_REUSE_MASK).
    uint32_t flags_free = 0;
    // The bits of TB_FLAGS_REUSE_MASK that no instruction's translation
    // read, a superset of flags_free: the block's instructions do under
    // either value what the guest asks, only its exits' probes and host
    // frames key on the value it was translated with (a probe that misses,
    // a frame that is not taken), so it may be entered under either.
    uint32_t flags_unread = 0;
} TranslationBlock;

// Bits of the flags word that a block may leave out of its key, set by the
// CPU model's translator in tb->flags_free.  The block hash never covers
// them, so a block lies in the bucket of every flags word it serves.  A
// block with free bits runs under either value of them, so what leaves it
// must not assume the value it was translated with: it embeds no flags word
// in its code, chains only to blocks whose instructions read none of its
// free bits (flags_unread), and a change of such a bit empties the vCPU's
// jump cache (and with it every exit's inline cache that vCPU filled), so
// that no cached successor found under the old value is entered under the
// new one.  The chains from such blocks into blocks whose code keys on the
// bit are then reset too (queue_tb_unchain_keyed): right under either
// value, their probes would never hit under the new one.
#define TB_FLAGS_REUSE_MASK (1u << 22)

// The flags word as the block hash covers it.
static inline uint32_t tb_hash_flags(uint32_t flags)
{
    return flags & ~TB_FLAGS_REUSE_MASK;
}

// Whether TB serves the key's flags word FLAGS.
static inline bool tb_flags_match(const TranslationBlock *tb, uint32_t flags)
{
    return ((tb->flags ^ flags) & ~tb->flags_free) == 0;
}

#define TB_JMP_OFFSET_INVALID 0xffff

static inline uint32_t tb_cflags(const TranslationBlock *tb)
{
    return __atomic_load_n(&tb->cflags, __ATOMIC_RELAXED);
}

static inline bool tb_page_single(const TranslationBlock *tb)
{
    return tb->page_addr[1] == (tb_page_addr_t)-1;
}

// The guest pc a block stands for: the key's pc for a PC-relative block.
static inline vaddr tb_pc(const TranslationBlock *tb)
{
    assert(!(tb->cflags & CF_PC_RELATIVE));
    return tb->pc;
}
