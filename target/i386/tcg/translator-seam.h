// The generic translation-loop state the x86 decoder reads, until the
// execution engine provides its own header: the fields of the block being
// translated that the fetch rule needs.  The driver proper waits for the
// engine's loop; nothing here translates or runs code.
#pragma once

#include "exec/translation-block.h"
#include "tcg/tcg-op.h"

typedef enum DisasJumpType {
    DISAS_NEXT = 0,
    DISAS_TOO_MANY = 1,
    DISAS_NORETURN = 2,
    DISAS_TARGET_0 = 3,
    DISAS_TARGET_1 = 4,
    DISAS_TARGET_2 = 5,
    DISAS_TARGET_3 = 6,
    DISAS_TARGET_4 = 7,
} DisasJumpType;

typedef struct DisasContextBase {
    TranslationBlock *tb = nullptr;
    uint64_t pc_first = 0;
    uint64_t pc_next = 0;
    uint64_t pc_second_page = (uint64_t)-1;
    DisasJumpType is_jmp = DISAS_NEXT;
    int num_insns = 0;
    int max_insns = 0;
    bool plugin_enabled = false;
    bool fake_insn = false;
    int code_mmuidx = 0;
    TCGOp *insn_start = nullptr;
} DisasContextBase;

// True when ADDR lies on the block's first 4 KiB page.
static inline bool translator_is_same_page(const DisasContextBase *db, uint64_t addr)
{
    return ((addr ^ db->pc_first) & ~(uint64_t)0xfff) == 0;
}

// Marks the current instruction as doing I/O.  Without instruction
// counting, which this loop does not offer, nothing depends on the mark.
static inline void translator_io_start(DisasContextBase *) {}

// True when DEST may be reached by a chained jump from this block.
static inline bool translator_use_goto_tb(DisasContextBase *db, uint64_t dest)
{
    return !(db->tb && (db->tb->cflags & 0x200)) && translator_is_same_page(db, dest);
}

// A patchable direct jump through chaining slot IDX.
static inline void tcg_gen_goto_tb(unsigned idx)
{
    tcg_gen_op1(INDEX_op_goto_tb, TCG_TYPE_I64, idx);
}

// Leaves the block for the execution loop; with TB, through slot SLOT so
// that the loop can chain it.
static inline void tcg_gen_exit_tb(const TranslationBlock *tb, unsigned slot)
{
    tcg_gen_exit_tb(tb ? (uintptr_t)tb + slot : 0);
}

// The inline jump-cache probe is the engine's; until it exists an indirect
// jump returns to the execution loop, which looks the next block up itself.
static inline void tcg_gen_lookup_and_goto_ptr_state(TCGv_i64, TCGv_i64, TCGv_i32)
{
    tcg_gen_exit_tb(0);
}
