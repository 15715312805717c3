// The loop a guest translator runs its per-block and per-instruction
// callbacks in, and the code reads it decodes from.  The guest translator
// embeds DisasContextBase at the start of its own context and hands a
// TranslatorOps table to translator_loop from its translate_code hook.
#pragma once

#include "util/osdep.h"
#include "exec/translation-block.h"
#include "exec/memop.h"
#include "exec/vaddr.h"
#include "tcg/tcg.h"

typedef struct CPUState CPUState;

typedef enum DisasJumpType {
    DISAS_NEXT = 0,
    DISAS_TOO_MANY = 1,
    DISAS_NORETURN = 2,
    DISAS_TARGET_0 = 3,
    DISAS_TARGET_1,
    DISAS_TARGET_2,
    DISAS_TARGET_3,
    DISAS_TARGET_4,
    DISAS_TARGET_5,
    DISAS_TARGET_6,
    DISAS_TARGET_7,
    DISAS_TARGET_8,
    DISAS_TARGET_9,
    DISAS_TARGET_10,
    DISAS_TARGET_11,
} DisasJumpType;

// Code bytes of one instruction kept for plug-ins and logs.
#define TRANSLATOR_RECORD_SIZE 32
// The loop ends a block once the op list holds this many ops.
#define TRANSLATOR_MAX_OPS 4000

typedef struct DisasContextBase {
    TranslationBlock *tb = nullptr;
    vaddr pc_first = 0;
    vaddr pc_next = 0;
    // Start of the second virtual page the block touches; -1 while none.
    vaddr pc_second_page = (vaddr)-1;
    DisasJumpType is_jmp = DISAS_NEXT;
    int num_insns = 0;
    int max_insns = 0;
    bool plugin_enabled = false;
    bool fake_insn = false;
    // An instruction of the block asked for translator_io_start.
    bool io_seen = false;
    uint8_t code_mmuidx = 0;
    TCGOp *insn_start = nullptr;
    // Host addresses of the first and second guest page (null: unknown).
    void *host_addr[2] = {nullptr, nullptr};
    int record_start = 0;
    int record_len = 0;
    uint8_t record[TRANSLATOR_RECORD_SIZE] = {};
} DisasContextBase;

typedef struct TranslatorOps {
    void (*init_disas_context)(DisasContextBase *db, CPUState *cpu) = nullptr;
    void (*tb_start)(DisasContextBase *db, CPUState *cpu) = nullptr;
    void (*insn_start)(DisasContextBase *db, CPUState *cpu) = nullptr;
    void (*translate_insn)(DisasContextBase *db, CPUState *cpu) = nullptr;
    void (*tb_stop)(DisasContextBase *db, CPUState *cpu) = nullptr;
    // Optional: writes the "IN:" disassembly itself; true when it did.
    bool (*disas_log)(const DisasContextBase *db, CPUState *cpu, FILE *f) = nullptr;
} TranslatorOps;

// Runs OPS over the guest code at PC (host copy at HOST_PC) into TB.
// *MAX_INSNS is the limit going in and the count translated coming out.
void translator_loop(CPUState *cpu, TranslationBlock *tb, int *max_insns, vaddr pc, void *host_pc,
                     const TranslatorOps *ops, DisasContextBase *db,
                     TCGType addr_type = TCG_TYPE_I32);

// A direct chained jump to DEST may be used.
bool translator_use_goto_tb(DisasContextBase *db, vaddr dest);
bool translator_is_same_page(const DisasContextBase *db, vaddr addr);
// Whether the block may take a shape of the faster kind at all: not the
// reference shape, no plugin, no record or replay, and none of the block's
// flags in OFF (those that count, step or unchain it, each user naming the
// ones its shape cannot live with).
bool translator_faster_shape(const DisasContextBase *db, uint32_t off);
// Whether a conditional jump to DEST, ahead of NEXT (the instruction after
// the jump) by at most REACH bytes, may branch inside the block instead of
// ending it: the faster shape only, never when instructions are counted,
// recorded or replayed, single-stepped or watched by a plugin, and only
// when the block has room for another instruction and DEST lies on the
// block's own page.
bool translator_forward_join_ok(const DisasContextBase *db, vaddr dest, vaddr next, int reach);
// Whether a conditional jump about to be translated may leave the block
// through an exit of its own on its taken edge while the translation goes
// on along its fall-through (a side exit).
bool translator_side_exit_ok(const DisasContextBase *db);
// Whether the block may go on past its first page into the next one (a
// self loop whose body crosses the page): the faster shape under the same
// conditions as a forward join, code in RAM on both pages, and no
// breakpoint on the next page.  The next page's mapping is probed without
// a fault (a fetch fault there is the next block's, as in the reference);
// *HOST gets its host bytes.  Nothing is locked: the page is locked, and
// becomes the block's second, once the translation reads from it.
bool translator_may_span_page(DisasContextBase *db, CPUState *cpu, const uint8_t **host);
// After a translation of DB's block again that did not read the next page
// where an earlier one did: the block no longer lies on it (unlocked, and
// its page_addr[1] cleared).
void translator_drop_unread_page(DisasContextBase *db);
// Makes the current instruction the last of the block; true.
bool translator_io_start(DisasContextBase *db);

uint8_t translator_ldub(void *env, DisasContextBase *db, vaddr pc);
uint16_t translator_lduw_end(void *env, DisasContextBase *db, vaddr pc, MemOp endian);
uint32_t translator_ldl_end(void *env, DisasContextBase *db, vaddr pc, MemOp endian);
uint64_t translator_ldq_end(void *env, DisasContextBase *db, vaddr pc, MemOp endian);
static inline uint16_t translator_lduw(void *env, DisasContextBase *db, vaddr pc)
{
    return translator_lduw_end(env, db, pc, MO_LE);
}
static inline uint32_t translator_ldl(void *env, DisasContextBase *db, vaddr pc)
{
    return translator_ldl_end(env, db, pc, MO_LE);
}
static inline uint64_t translator_ldq(void *env, DisasContextBase *db, vaddr pc)
{
    return translator_ldq_end(env, db, pc, MO_LE);
}

// Records bytes the guest translator supplies itself as the instruction's.
void translator_fake_ld(DisasContextBase *db, const void *data, size_t len);
size_t translator_st_len(const DisasContextBase *db);
// Copies LEN translated code bytes at ADDR for a plug-in; false if unknown.
bool translator_st(const DisasContextBase *db, void *dest, vaddr addr, size_t len);

// ---- Block exits (the op-emission side) ---------------------------------------------------

// exit_tb with the block's executable address plus IDX (null tb: 0).
void tcg_gen_exit_tb(const TranslationBlock *tb, unsigned idx);
// A patchable jump slot IDX (0 or 1), initially jumping to what follows.
void tcg_gen_goto_tb(unsigned idx);
// Ends the block with a lookup through helper_lookup_tb_ptr.
void tcg_gen_lookup_and_goto_ptr(void);
// Ends the block with the inline two-way jump-cache probe for the state.
void tcg_gen_lookup_and_goto_ptr_state(TCGv_i64 pc, TCGv_i64 cs_base, TCGv_i32 flags);
// The same for a direct exit whose block has CS base 0 and keeps its own
// flags word (the key's other fields): the inline cache at SLOT
// (tb_jump_ic_alloc) first, on a miss a lookup that refills it.  PC is the
// target's eip.
void tcg_gen_lookup_and_goto_ptr_ic(TCGv_i32 pc, void *slot);

// Host call frames: a near call opens one before its own exit, keyed by
// the state its return will leave (KEY_HI, and KEY_LO plus KEY_LO_ADD)
// and by the vCPU's jump-cache epoch.  When the
// matching return's host RET comes back, the block goes on at CONT, which
// must lead to the block of that state as an exit of this block would
// (the epoch says no mapping changed and no block was invalidated since),
// and must assume nothing else, neither registers nor the block's own
// temporaries: it runs long after the block left.  A return, before its
// exit, returns through the top frame when KEY_LO, KEY_HI and the epoch
// match its key.  KEY_LO is a value, not a word in env: the eip the block
// has just computed and stored is compared from its register, where a
// load of env's copy would wait on that store.  Either op may do
// nothing: both fall through to the ordinary exit that must follow.  Only
// where translator_use_host_frames allows them.
void tcg_gen_frame_call(TCGv_i32 key_lo, uint32_t key_lo_add, uint32_t key_hi, TCGLabel *cont);
void tcg_gen_frame_ret(TCGv_i32 key_lo, uint32_t key_hi);
// Whether the block may use host frames: the faster shape, chaining and
// lookups allowed, and nothing that records or watches the instructions
// one by one.  Instruction counting may: it takes a block's count at its
// entry however it is entered.
bool translator_use_host_frames(const DisasContextBase *db);
// Whether the block's direct exits may use inline caches
// (tcg_gen_lookup_and_goto_ptr_ic): as for host frames.
bool translator_use_jump_ic(const DisasContextBase *db);
