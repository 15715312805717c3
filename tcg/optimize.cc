// The optimizer: one forward pass over a block's ops that propagates
// copies, tracks known-zero, known-one and sign-copy bits, remembers which
// temporaries hold which bytes of the CPU state, folds constants and
// conditions, and merges memory barriers.
#include "tcg/optimize.h"

#include "tcg/helper-info.h"
#include "tcg/tcg-internal.h"
#include "util/cpuinfo.h"
#include "util/interval-tree.h"

#define OPT_ASSERT(X) tcg_assert_in(X, "tcg/optimize")

namespace
{

// Records that a range of env bytes holds the same value as a temporary. A live record sits in two
// structures at once, the interval tree searched by offset and the list of its temporary, so that
// a change to the memory or to the temporary can find it and drop it from both.
struct MemCopyInfo {
    // Both ends are inclusive offsets into env: an 8-byte slot at offset 16 is the interval
    // 16..23.
    IntervalTreeNode itree;
    // Links the list of the owning temporary while the record is live, and the free list of
    // OptContext once remove_mem_copy has retired it.
    MemCopyInfo *next;
    TCGTemp *ts;
    // Part of the match in find_mem_copy_for: a 4-byte store is not offered to an 8-byte load that
    // starts at the same offset.
    TCGType type;
};

// What the pass knows about one temporary, hung off its state_ptr. The record outlives an extended
// basic block, but its contents do not: they count while its ebb number equals the context's, and
// init_ts_info refills them otherwise.
struct TempOptInfo {
    // The copies of a value form a circular doubly linked ring through prev_copy and next_copy. A
    // temporary without copies points at itself both ways, so unlinking needs no null checks.
    TCGTemp *prev_copy;
    TCGTemp *next_copy;
    // Head of the list of env ranges holding this value. New records go to the best copy of the
    // ring, which keeps them alive when a less lasting copy is overwritten.
    MemCopyInfo *mem_copy;
    // A clear bit in z_mask is known to be 0, a set bit may be 1. After a zero-extending byte load
    // the mask is 0xff, which also makes it an upper bound of the unsigned value.
    uint64_t z_mask;
    // A set bit in o_mask is known to be 1, so o_mask is a subset of z_mask. Where the two are
    // equal every bit is known and the temporary is a constant.
    uint64_t o_mask;
    // A run of ones from bit 63 down that marks the bits known to equal the sign bit, the sign bit
    // itself included. A sign-extending byte load gives bits 63..7; 0 means nothing is known.
    uint64_t s_mask;
    // When the temporary got its value, counted in definitions: 0 for a
    // value from before the extended basic block.
    uint32_t birth;
    // The extended basic block (OptContext::ebb) these facts belong to.
    uint32_t ebb;
};

// State of one run of the pass. The rules read the type of the op in hand from here and share the
// barrier, env copy and carry tracking, all of which finish_ebb drops where control may join or
// leave.
struct OptContext {
    TCGContext *tcg;
    // The last barrier with no guest access, call, kept branch or block end since; fold_mb merges
    // later barriers into it.
    TCGOp *prev_mb;
    RBRootLeftCached mem_copy;
    // Retired MemCopyInfo records, taken again by record_mem_copy before it allocates a new one.
    MemCopyInfo *mem_free;
    // Set from each op before its rule runs. fold_ext changes it to the type of the result,
    // because the mask helpers and the constants they make follow it.
    TCGType type;
    // 0 or 1 when the carry (or borrow) out of carry_op is known, -1 when it is not. It means
    // nothing while carry_op is null.
    int carry_state;
    TCGOp *carry_op; // the op whose carry carry_state describes
    uint32_t births; // definitions seen, for TempOptInfo::birth
    // Counts extended basic blocks: a temporary is known in this one
    // exactly when its info carries this number.
    uint32_t ebb;
};

} // namespace

static TempOptInfo *ts_info(TCGTemp *ts)
{
    return (TempOptInfo *)ts->state_ptr;
}
static TempOptInfo *arg_info(TCGArg a)
{
    return ts_info(arg_temp(a));
}

// Equal masks leave no bit that may be 1 without being known 1. This holds for constant
// temporaries and also for a variable whose bits have all been worked out, for instance z_mask =
// o_mask = 5.
static bool ti_is_const(TempOptInfo *ti)
{
    return ti->z_mask == ti->o_mask;
}
static uint64_t ti_const_val(TempOptInfo *ti)
{
    return ti->z_mask;
}
static bool arg_is_const(TCGArg a)
{
    return ti_is_const(arg_info(a));
}
static uint64_t arg_const_val(TCGArg a)
{
    return ti_const_val(arg_info(a));
}
static bool arg_is_const_val(TCGArg a, uint64_t v)
{
    return arg_is_const(a) && arg_const_val(a) == v;
}

// The masks of 32-bit values are held sign-extended to 64 bits; this brings a 32-bit result into
// that form, so 0x80000000 becomes 0xffffffff80000000.
static int64_t sext32(uint64_t x)
{
    return (int32_t)x;
}

// ---- Temporary state ---------------------------------------------------

static void init_ts_info_fill(OptContext *ctx, TCGTemp *ts)
{
    TempOptInfo *ti = ts_info(ts);
    // The record is allocated the first time a temporary is met and then reused, so every field
    // must be written below: what it holds may be stale.
    if (ti == nullptr) {
        ti = (TempOptInfo *)tcg_malloc(sizeof(TempOptInfo));
        ts->state_ptr = ti;
    }
    ti->ebb = ctx->ebb;
    ti->next_copy = ts;
    ti->prev_copy = ts;
    // The old list can simply be forgotten, since finish_ebb emptied the tree and retired its
    // records before the block number moved on.
    ti->mem_copy = nullptr;
    ti->birth = 0;
    if (ts->kind == TEMP_CONST) {
        uint64_t v = ts->val;
        ti->z_mask = ti->o_mask = v;
        // The builtin counts the bits below the sign bit that repeat it. For 5 it gives 60, and
        // shifting INT64_MIN right by 60 marks the 61 bits 63..3, all equal to the sign.
        int rep = __builtin_clrsbll((int64_t)v);
        ti->s_mask = (uint64_t)(INT64_MIN >> rep);
    } else {
        ti->z_mask = ~0ull;
        ti->o_mask = 0;
        ti->s_mask = 0;
    }
}

// Every argument of every op comes here, nearly always for a temporary
// already seen in the extended basic block: that test stays inline.
static inline bool ts_known_in_ebb(OptContext *ctx, TCGTemp *ts)
{
    TempOptInfo *ti = ts_info(ts);
    return ti && ti->ebb == ctx->ebb;
}

// Must run on a temporary before its facts, its ring or its constness are read: the accessors
// above take state_ptr as it is and do not look at the block number.
static inline void init_ts_info(OptContext *ctx, TCGTemp *ts)
{
    if (!ts_known_in_ebb(ctx, ts)) {
        init_ts_info_fill(ctx, ts);
    }
}

// Block and extended-basic-block temporaries rank alike: the oldest copy
// of a value is read, so that the moves that made the younger ones die.
static int copy_rank(TCGTemp *ts)
{
    return ts->kind <= TEMP_TB ? 0 : ts->kind;
}

static bool copy_is_better(TCGTemp *i, TCGTemp *g)
{
    // A higher kind wins over a lower one. Between equal kinds above the block temporaries neither
    // is better, so the search keeps the one it already has.
    if (copy_rank(i) != copy_rank(g)) {
        return copy_rank(i) > copy_rank(g);
    }
    return copy_rank(i) == 0 && ts_info(i)->birth < ts_info(g)->birth;
}

// Walks the whole ring of copies and returns the preferred member, TS itself if it has no better
// copy. TS must be known in this block.
static TCGTemp *find_better_copy(TCGTemp *ts)
{
    // A read-only temporary is returned as it is: there is nothing to gain from reading its value
    // elsewhere.
    if (temp_readonly(ts)) {
        return ts;
    }
    TCGTemp *g = ts;
    for (TCGTemp *i = ts_info(ts)->next_copy; i != ts; i = ts_info(i)->next_copy) {
        if (copy_is_better(i, g)) {
            g = i;
            // Nothing later in the ring is worth looking for once a constant or a fixed register
            // is found.
            if (g->kind == TEMP_CONST || g->kind == TEMP_FIXED) {
                break;
            }
        }
    }
    return g;
}

// Whether both are in the same ring, which means they hold the same value at this point of the
// block. Equal constants count through the ring too, as a move from a constant joins its ring.
static bool ts_are_copies(TCGTemp *ts1, TCGTemp *ts2)
{
    if (ts1 == ts2) {
        return true;
    }
    // A ring of one cannot contain the other temporary, which spares the walk in the common case.
    if (ts_info(ts1)->next_copy == ts1 || ts_info(ts2)->next_copy == ts2) {
        return false;
    }
    for (TCGTemp *i = ts_info(ts1)->next_copy; i != ts1; i = ts_info(i)->next_copy) {
        if (i == ts2) {
            return true;
        }
    }
    return false;
}

static bool args_are_copies(TCGArg a, TCGArg b)
{
    return ts_are_copies(arg_temp(a), arg_temp(b));
}

// Takes the record out of its temporary's list and out of the tree, then puts it on the free list.
// The list must be unlinked first, because the free list reuses the same next pointer.
static void remove_mem_copy(OptContext *ctx, MemCopyInfo *mc)
{
    TempOptInfo *ti = ts_info(mc->ts);
    for (MemCopyInfo **p = &ti->mem_copy; *p; p = &(*p)->next) {
        if (*p == mc) {
            *p = mc->next;
            break;
        }
    }
    interval_tree_remove(&mc->itree, &ctx->mem_copy);
    mc->next = ctx->mem_free;
    ctx->mem_free = mc;
}

// Forgets all records that overlap the inclusive range s..l, also those that merely touch it: a
// 1-byte store at offset 18 drops the record of an 8-byte slot at 16..23.
static void remove_mem_copy_in(OptContext *ctx, uint64_t s, uint64_t l)
{
    while (true) {
        // Searched from the start each time, since removing a node from the tree invalidates a
        // walk through it.
        IntervalTreeNode *r = interval_tree_iter_first(&ctx->mem_copy, s, l);
        if (!r) {
            break;
        }
        remove_mem_copy(ctx, (MemCopyInfo *)((char *)r - offsetof(MemCopyInfo, itree)));
    }
}

static void remove_mem_copy_all(OptContext *ctx)
{
    remove_mem_copy_in(ctx, 0, ~0ull);
}

// Called when TS is about to get a new value: it leaves its ring, loses its bits and gets a new
// birth number. The other members of the ring still hold the old value and keep what is known of
// it.
static void reset_ts(OptContext *ctx, TCGTemp *ts)
{
    TempOptInfo *ti = ts_info(ts);
    TCGTemp *pts = ti->prev_copy;
    TCGTemp *nts = ti->next_copy;

    // For a temporary alone in its ring both neighbours are TS itself, so these two writes change
    // nothing.
    ts_info(nts)->prev_copy = pts;
    ts_info(pts)->next_copy = nts;
    ti->next_copy = ts;
    ti->prev_copy = ts;
    ti->z_mask = ~0ull;
    ti->o_mask = 0;
    ti->s_mask = 0;
    ti->birth = ++ctx->births;

    if (ti->mem_copy) {
        // No other temporary holds the old value any more, so the env ranges recorded for it have
        // nothing left to name.
        if (nts == ts) {
            while (ti->mem_copy) {
                remove_mem_copy(ctx, ti->mem_copy);
            }
        } else {
            // Hand them to the best remaining copy.
            TCGTemp *b = find_better_copy(nts);
            TempOptInfo *bi = ts_info(b);
            MemCopyInfo **tail = &bi->mem_copy;
            while (*tail) {
                tail = &(*tail)->next;
            }
            // The records must name their new owner before the lists are joined, otherwise
            // remove_mem_copy would search the list of the wrong temporary.
            for (MemCopyInfo *mc = ti->mem_copy; mc; mc = mc->next) {
                mc->ts = b;
            }
            *tail = ti->mem_copy;
            ti->mem_copy = nullptr;
        }
    }
}

static void reset_temp(OptContext *ctx, TCGArg a)
{
    reset_ts(ctx, arg_temp(a));
}

// Notes that env bytes start..last hold the value of TS. It does not drop overlapping records:
// after a load they are further views of unchanged memory, while a store must remove the outdated
// ones first, as fold_st does.
static void record_mem_copy(OptContext *ctx, TCGType type, TCGTemp *ts, intptr_t start,
                            intptr_t last)
{
    MemCopyInfo *mc = ctx->mem_free;
    if (mc) {
        ctx->mem_free = mc->next;
    } else {
        mc = (MemCopyInfo *)tcg_malloc(sizeof(*mc));
    }
    *mc = MemCopyInfo{};
    mc->itree.start = start;
    mc->itree.last = last;
    mc->type = type;
    interval_tree_insert(&mc->itree, &ctx->mem_copy);
    // The record goes to the best copy at this moment, so that it survives the reuse of a
    // short-lived temporary.
    ts = find_better_copy(ts);
    mc->ts = ts;
    TempOptInfo *ti = ts_info(ts);
    MemCopyInfo **tail = &ti->mem_copy;
    while (*tail) {
        tail = &(*tail)->next;
    }
    *tail = mc;
}

// The temporary that holds the slot of TYPE at offset S, or null. A record that merely covers S is
// not enough: an I32 load at 20 is not served from an I64 record at 16.
static TCGTemp *find_mem_copy_for(OptContext *ctx, TCGType type, intptr_t s)
{
    for (IntervalTreeNode *r = interval_tree_iter_first(&ctx->mem_copy, s, s); r;
         r = interval_tree_iter_next(r, s, s)) {
        MemCopyInfo *mc = (MemCopyInfo *)((char *)r - offsetof(MemCopyInfo, itree));
        if ((intptr_t)mc->itree.start == s && mc->type == type) {
            return find_better_copy(mc->ts);
        }
    }
    return nullptr;
}

// Turns OP, whatever it was, into a move from SRC to DST and updates the facts about DST. Most
// rules end here once they know the result; it returns true so that they can return it directly.
static bool tcg_opt_gen_mov(OptContext *ctx, TCGOp *op, TCGArg dst, TCGArg src)
{
    TCGTemp *dst_ts = arg_temp(dst);
    TCGTemp *src_ts = arg_temp(src);

    // DST already holds the value, so the op goes away and all facts stay. OP must not be used by
    // the caller after this.
    if (ts_are_copies(dst_ts, src_ts)) {
        tcg_op_remove(ctx->tcg, op);
        return true;
    }
    // DST leaves its old ring before it joins that of SRC; the facts about SRC are untouched,
    // since the two were just found not to be copies.
    reset_ts(ctx, dst_ts);
    TempOptInfo *di = ts_info(dst_ts);
    TempOptInfo *si = ts_info(src_ts);

    TCGOpcode new_op;
    switch (ctx->type) {
    case TCG_TYPE_I32:
    case TCG_TYPE_I64:
        new_op = INDEX_op_mov;
        break;
    case TCG_TYPE_V64:
    case TCG_TYPE_V128:
    case TCG_TYPE_V256:
        new_op = INDEX_op_mov_vec;
        break;
    default:
        OPT_ASSERT(!"mov of an integer or vector type");
    }
    op->opc = new_op;
    TCGOP_TYPE(op) = dst_ts->type;
    op->args[0] = dst;
    op->args[1] = src;

    di->z_mask = si->z_mask;
    di->o_mask = si->o_mask;
    di->s_mask = si->s_mask;

    // Temporaries join a ring when their types agree. Across types just the bits are carried over
    // below, so that a 64-bit use is never given a 32-bit temporary.
    if (src_ts->type == dst_ts->type) {
        TempOptInfo *ni = ts_info(si->next_copy);
        di->next_copy = si->next_copy;
        di->prev_copy = src_ts;
        ni->prev_copy = dst_ts;
        si->next_copy = dst_ts;
        // DST is of a kind that lasts longer, such as a global fed from a block temporary, so the
        // env records move to it. Its own list is empty here, as reset_ts has just cleared it.
        if (si->mem_copy && dst_ts->kind > src_ts->kind) {
            di->mem_copy = si->mem_copy;
            for (MemCopyInfo *mc = di->mem_copy; mc; mc = mc->next) {
                mc->ts = dst_ts;
            }
            si->mem_copy = nullptr;
        }
    } else if (dst_ts->type == TCG_TYPE_I64) {
        // A 64-bit view of a 32-bit source: nothing is known of the upper half, so its bits may be
        // 1, none is known to be 1, and the sign copies shrink to the sign bit itself.
        di->o_mask = (uint32_t)si->o_mask;
        di->z_mask = si->z_mask | 0xffffffff00000000ull;
        di->s_mask = (uint64_t)INT64_MIN;
    } else {
        // A 32-bit view of a 64-bit source: the low half keeps its known bits, and bits 63..31
        // become copies of bit 31.
        di->z_mask = sext32(si->z_mask);
        di->o_mask = sext32(si->o_mask);
        di->s_mask = si->s_mask | 0xffffffff80000000ull;
    }
    return true;
}

// Makes OP load the constant VAL. As a move from a constant temporary it puts DST in the
// constant's ring, so later reads of DST in this block are replaced by the constant.
static bool tcg_opt_gen_movi(OptContext *ctx, TCGOp *op, TCGArg dst, uint64_t val)
{
    TCGType type = ctx->type;
    if (type == TCG_TYPE_I32) {
        val = (uint32_t)val;
    }
    TCGTemp *tv = tcg_constant_internal(type, val);
    // The constant may be new to this block, and tcg_opt_gen_mov reads its ring and its masks.
    init_ts_info(ctx, tv);
    return tcg_opt_gen_mov(ctx, op, dst, temp_arg(tv));
}

// ---- Constant evaluation -----------------------------------------------

static uint64_t bswap_n(uint64_t x, int bytes)
{
    uint64_t r = 0;
    for (int i = 0; i < bytes; i++) {
        r |= ((x >> (8 * i)) & 0xff) << (8 * (bytes - 1 - i));
    }
    return r;
}

// Mirrors the lowest BITS bits and drops the rest: 1 with eight bits gives 0x80.
static uint64_t revbits(uint64_t x, int bits)
{
    uint64_t r = 0;
    for (int i = 0; i < bits; i++) {
        r |= ((x >> i) & 1) << (bits - 1 - i);
    }
    return r;
}

// False when the op must stay unfolded (a signed overflow that traps).
static bool do_constant_folding_2(TCGOpcode op, TCGType type, uint64_t x, uint64_t y, uint64_t *res)
{
    int W = type == TCG_TYPE_I32 ? 32 : 64;
    uint64_t m = W == 32 ? 0xffffffffull : ~0ull;
    // Signed and unsigned ops need different views of the same operand. For 32 bits, 0xffffffff is
    // -1 in sx and 4294967295 in ux, whatever the upper half of x held.
    int64_t sx = W == 32 ? (int32_t)x : (int64_t)x;
    int64_t sy = W == 32 ? (int32_t)y : (int64_t)y;
    uint64_t ux = x & m, uy = y & m;
    uint64_t r;

    switch (op) {
    case INDEX_op_add:
        r = x + y;
        break;
    case INDEX_op_sub:
        r = x - y;
        break;
    case INDEX_op_mul:
        r = x * y;
        break;
    case INDEX_op_and:
        r = x & y;
        break;
    case INDEX_op_or:
        r = x | y;
        break;
    case INDEX_op_xor:
        r = x ^ y;
        break;
    case INDEX_op_andc:
        r = x & ~y;
        break;
    case INDEX_op_orc:
        r = x | ~y;
        break;
    case INDEX_op_eqv:
        r = ~(x ^ y);
        break;
    case INDEX_op_nand:
        r = ~(x & y);
        break;
    case INDEX_op_nor:
        r = ~(x | y);
        break;
    case INDEX_op_not:
        r = ~x;
        break;
    case INDEX_op_neg:
        r = -x;
        break;
    case INDEX_op_shl:
        // Counts are taken modulo the width, which also keeps the C++ shift defined.
        r = ux << (y % W);
        break;
    case INDEX_op_shr:
        r = ux >> (y % W);
        break;
    case INDEX_op_sar:
        r = (uint64_t)(sx >> (y % W));
        break;
    case INDEX_op_rotl: {
        unsigned c = y % W;
        // A count of 0 is kept apart, as the other half would then be shifted by the full width,
        // which is undefined for 64 bits.
        r = c ? (ux << c) | (ux >> (W - c)) : ux;
        break;
    }
    case INDEX_op_rotr: {
        unsigned c = y % W;
        r = c ? (ux >> c) | (ux << (W - c)) : ux;
        break;
    }
    case INDEX_op_mulsh:
        r = (uint64_t)(((__int128)sx * sy) >> W);
        break;
    case INDEX_op_muluh:
        r = (uint64_t)(((unsigned __int128)ux * uy) >> W);
        break;
    case INDEX_op_divs:
        // Division by zero gives the dividend and a remainder of 0, as if the divisor were 1. The
        // unsigned cases below follow the same rule.
        if (sy == 0) {
            r = x;
        } else if (sy == -1 && sx == (W == 32 ? INT32_MIN : INT64_MIN)) {
            // The host would trap: left unfolded.
            return false;
        } else {
            r = (uint64_t)(sx / sy);
        }
        break;
    case INDEX_op_divu:
        r = uy ? ux / uy : x;
        break;
    case INDEX_op_rems:
        if (sy == 0) {
            r = 0;
        } else if (sy == -1) {
            r = 0; // x % -1 is 0 for every x, INT_MIN included
        } else {
            r = (uint64_t)(sx % sy);
        }
        break;
    case INDEX_op_remu:
        r = uy ? ux % uy : 0;
        break;
    case INDEX_op_smin:
        r = sx < sy ? x : y;
        break;
    case INDEX_op_smax:
        r = sx > sy ? x : y;
        break;
    case INDEX_op_umin:
        r = ux < uy ? x : y;
        break;
    case INDEX_op_umax:
        r = ux > uy ? x : y;
        break;
    case INDEX_op_clz:
        // For clz and ctz the second operand is the result for a zero input, where the builtins
        // are undefined.
        r = ux ? (W == 32 ? __builtin_clz(ux) : __builtin_clzll(ux)) : y;
        break;
    case INDEX_op_ctz:
        r = ux ? __builtin_ctzll(ux) : y;
        break;
    case INDEX_op_ctpop:
        r = __builtin_popcountll(ux);
        break;
    case INDEX_op_bswap16:
        // For the swaps y is the op's flag word, not a value: the result is zero-extended from the
        // swapped width unless the flags ask for sign extension.
        r = bswap_n(x, 2);
        r = (y & TCG_BSWAP_OS) ? (uint64_t)(int16_t)r : r;
        break;
    case INDEX_op_bswap32:
        r = bswap_n(x, 4);
        r = (y & TCG_BSWAP_OS) ? (uint64_t)(int32_t)r : r;
        break;
    case INDEX_op_bswap64:
        r = bswap_n(x, 8);
        break;
    case INDEX_op_revbit8: {
        r = 0;
        for (int i = 0; i < 8; i++) {
            r |= revbits((x >> (8 * i)) & 0xff, 8) << (8 * i);
        }
        break;
    }
    case INDEX_op_revbit32:
        r = revbits(x & 0xffffffff, 32);
        r = (y & TCG_BSWAP_OS) ? (uint64_t)(int32_t)r : r;
        break;
    case INDEX_op_revbit64:
        r = revbits(x, 64);
        break;
    case INDEX_op_ext_i32_i64:
        r = (uint64_t)(int64_t)(int32_t)x;
        break;
    case INDEX_op_extu_i32_i64:
    case INDEX_op_extrl_i64_i32:
        r = (uint32_t)x;
        break;
    case INDEX_op_extrh_i64_i32:
        r = x >> 32;
        break;
    default:
        OPT_ASSERT(!"op with a constant evaluation");
    }
    // A 32-bit result is returned sign-extended, the form in which the masks of 32-bit values are
    // kept. fold_shift and fold_bswap rely on this when they send masks through here.
    if (type == TCG_TYPE_I32) {
        r = (uint64_t)(int64_t)(int32_t)r;
    }
    *res = r;
    return true;
}

// Finishes an op whose output bits are partly known. Z, O and S are the output's masks; A holds
// the bits in which the output may differ from the first input. The op becomes a constant or a
// move where the masks allow it, and otherwise stays with its output's facts recorded.
static bool fold_masks_zosa(OptContext *ctx, TCGOp *op, uint64_t z, uint64_t o, uint64_t s,
                            uint64_t a)
{
    if (ctx->type == TCG_TYPE_I32) {
        if ((uint32_t)z == (uint32_t)o) {
            return tcg_opt_gen_movi(ctx, op, op->args[0], sext32(z));
        }
        // No bit can differ from the first input, so the op is a copy. A rule may therefore pass a
        // narrower A just where the unaffected bits really are those of args[1]; others pass all
        // ones.
        if ((uint32_t)a == 0) {
            return tcg_opt_gen_mov(ctx, op, op->args[0], op->args[1]);
        }
        z = sext32(z);
        o = sext32(o);
        // In the sign-extended form bits 63..31 of a 32-bit value are equal whatever the op did.
        s |= 0xffffffff80000000ull;
    } else if (ctx->type == TCG_TYPE_I64) {
        if (z == o) {
            return tcg_opt_gen_movi(ctx, op, op->args[0], z);
        }
        if (a == 0) {
            return tcg_opt_gen_mov(ctx, op, op->args[0], op->args[1]);
        }
    } else {
        // Bits are not tracked for vector results: the output simply becomes unknown.
        reset_temp(ctx, op->args[0]);
        return true;
    }
    // The output may be one of the inputs. That does no harm, because the masks were computed by
    // the caller before this reset.
    reset_temp(ctx, op->args[0]);
    // Leading known sign copies: from s, from the known-zero and from the
    // known-one prefixes.
    int ls = ~s ? __builtin_clzll(~s) : 64;
    // A known-zero prefix is a run of sign copies as well: z = 0xff gives 56 leading zeros, so the
    // 56 bits 63..8 are marked. The longest of the three runs is taken.
    int lz = z ? __builtin_clzll(z) : 64;
    int lo = ~o ? __builtin_clzll(~o) : 64;
    int n = MAX(ls, MAX(lz, lo));
    TempOptInfo *ti = arg_info(op->args[0]);
    ti->z_mask = z;
    ti->o_mask = o;
    ti->s_mask = n ? (uint64_t)(INT64_MIN >> (n - 1)) : 0;
    // The output's state is set: nothing is left to finish.
    return true;
}

static bool fold_masks_zos(OptContext *ctx, TCGOp *op, uint64_t z, uint64_t o, uint64_t s)
{
    return fold_masks_zosa(ctx, op, z, o, s, ~0ull);
}

// The fallback for an op that stays as it is: its outputs become unknown. Facts about the inputs
// must be read before this, since an output may also be an input.
static bool finish_folding(OptContext *ctx, TCGOp *op)
{
    const TCGOpDef *def = &tcg_op_defs[op->opc];
    for (int i = 0; i < def->nb_oargs; i++) {
        reset_temp(ctx, op->args[i]);
    }
    return true;
}

// The integer op a vector logic op computes on its replicated 64-bit
// constant pattern; other ops are their own.
static TCGOpcode scalar_opc(TCGOpcode opc)
{
    switch (opc) {
    case INDEX_op_and_vec:
        return INDEX_op_and;
    case INDEX_op_or_vec:
        return INDEX_op_or;
    case INDEX_op_xor_vec:
        return INDEX_op_xor;
    case INDEX_op_andc_vec:
        return INDEX_op_andc;
    case INDEX_op_orc_vec:
        return INDEX_op_orc;
    case INDEX_op_eqv_vec:
        return INDEX_op_eqv;
    case INDEX_op_nand_vec:
        return INDEX_op_nand;
    case INDEX_op_nor_vec:
        return INDEX_op_nor;
    case INDEX_op_not_vec:
        return INDEX_op_not;
    default:
        return opc;
    }
}

// Folds an op with one input when that input is constant. On false the op is unchanged and the
// caller goes on with its other rules.
static bool fold_const1(OptContext *ctx, TCGOp *op)
{
    if (arg_is_const(op->args[1])) {
        uint64_t r;
        if (do_constant_folding_2(scalar_opc((TCGOpcode)op->opc), ctx->type,
                                  arg_const_val(op->args[1]), 0, &r)) {
            return tcg_opt_gen_movi(ctx, op, op->args[0], r);
        }
    }
    return false;
}

// As fold_const1 for two constant inputs. False also comes back for the signed division that must
// not be folded.
static bool fold_const2(OptContext *ctx, TCGOp *op)
{
    if (arg_is_const(op->args[1]) && arg_is_const(op->args[2])) {
        uint64_t r;
        if (do_constant_folding_2(scalar_opc((TCGOpcode)op->opc), ctx->type,
                                  arg_const_val(op->args[1]), arg_const_val(op->args[2]), &r)) {
            return tcg_opt_gen_movi(ctx, op, op->args[0], r);
        }
    }
    return false;
}

// Orders two operands so that a constant comes second, which lets the rules test just that place.
// Of two constants a nonzero one is preferred there: (5, 0) scores 2 - 1 and is swapped, (0, 5)
// scores -1 and stays. The caller must adapt a condition when this returns true.
static bool swap_commutative(TCGArg dest, TCGArg *p1, TCGArg *p2)
{
    TCGArg a1 = *p1, a2 = *p2;
    int sum = 0;
    sum += arg_is_const(a1) ? (arg_const_val(a1) == 0 ? 1 : 2) : 0;
    sum -= arg_is_const(a2) ? (arg_const_val(a2) == 0 ? 1 : 2) : 0;
    // Without a constant to decide, the input that is also the output goes first, giving the form
    // op a, a, b.
    if (sum > 0 || (sum == 0 && dest == a2)) {
        *p1 = a2;
        *p2 = a1;
        return true;
    }
    return false;
}

static bool fold_const2_commutative(OptContext *ctx, TCGOp *op)
{
    // The new order stays in the op even if nothing folds; the rules that run after this look for
    // a constant in args[2] alone.
    swap_commutative(op->args[0], &op->args[1], &op->args[2]);
    return fold_const2(ctx, op);
}

static int W_of(OptContext *ctx)
{
    return ctx->type == TCG_TYPE_I32 ? 32 : 64;
}

// ---- Conditions --------------------------------------------------------

static bool eval_cond(TCGCond c, TCGType t, uint64_t x, uint64_t y)
{
    uint64_t m = t == TCG_TYPE_I32 ? 0xffffffffull : ~0ull;
    int64_t sx = t == TCG_TYPE_I32 ? (int32_t)x : (int64_t)x;
    int64_t sy = t == TCG_TYPE_I32 ? (int32_t)y : (int64_t)y;
    x &= m;
    y &= m;
    switch (c) {
    case TCG_COND_EQ:
        return x == y;
    case TCG_COND_NE:
        return x != y;
    case TCG_COND_LT:
        return sx < sy;
    case TCG_COND_GE:
        return sx >= sy;
    case TCG_COND_LE:
        return sx <= sy;
    case TCG_COND_GT:
        return sx > sy;
    case TCG_COND_LTU:
        return x < y;
    case TCG_COND_GEU:
        return x >= y;
    case TCG_COND_LEU:
        return x <= y;
    case TCG_COND_GTU:
        return x > y;
    case TCG_COND_TSTEQ:
        return (x & y) == 0;
    case TCG_COND_TSTNE:
        return (x & y) != 0;
    case TCG_COND_ALWAYS:
        return true;
    case TCG_COND_NEVER:
        return false;
    }
    OPT_ASSERT(!"known condition");
    return false;
}

// 1 true, 0 false, -1 unknown; may rewrite the operands and condition.
static int do_constant_folding_cond1(OptContext *ctx, TCGOp *op, TCGArg dest, TCGArg *p1,
                                     TCGArg *p2, TCGArg *pcond)
{
    // DEST is just the hint for swap_commutative; callers without an output pass 0. A result of -1
    // does not mean that nothing changed: operands and condition may have been rewritten and have
    // to be read again.
    TCGCond cond = (TCGCond)*pcond;
    if (cond == TCG_COND_ALWAYS) {
        return 1;
    }
    if (cond == TCG_COND_NEVER) {
        return 0;
    }
    if (swap_commutative(dest, p1, p2)) {
        *pcond = cond = tcg_swap_cond(cond);
    }
    TCGArg x = *p1, y = *p2;
    if (arg_is_const(x) && arg_is_const(y)) {
        return eval_cond(cond, ctx->type, arg_const_val(x), arg_const_val(y));
    }
    if (args_are_copies(x, y)) {
        switch (cond) {
        case TCG_COND_GE:
        case TCG_COND_LE:
        case TCG_COND_EQ:
        case TCG_COND_GEU:
        case TCG_COND_LEU:
            return 1;
        case TCG_COND_LT:
        case TCG_COND_GT:
        case TCG_COND_NE:
        case TCG_COND_LTU:
        case TCG_COND_GTU:
            return 0;
        case TCG_COND_TSTEQ:
        case TCG_COND_TSTNE: {
            // x & x is x.
            TCGTemp *z = tcg_constant_internal(ctx->type, 0);
            // The new zero becomes an input of the op, and later rules read its masks at once.
            init_ts_info(ctx, z);
            *p2 = temp_arg(z);
            *pcond = cond == TCG_COND_TSTEQ ? TCG_COND_EQ : TCG_COND_NE;
            return -1;
        }
        default:
            break;
        }
    }
    if (arg_is_const_val(y, 0)) {
        // Nothing is unsigned-below 0, everything is at or above it, and a test against an empty
        // mask finds no bit. The signed and equality comparisons with 0 remain open.
        switch (cond) {
        case TCG_COND_LTU:
        case TCG_COND_TSTNE:
            return 0;
        case TCG_COND_GEU:
        case TCG_COND_TSTEQ:
            return 1;
        default:
            return -1;
        }
    }
    if (is_tst_cond(cond) && arg_is_const(y)) {
        uint64_t c = arg_const_val(y);
        TempOptInfo *xi = arg_info(x);
        uint64_t m = ctx->type == TCG_TYPE_I32 ? 0xffffffffull : ~0ull;
        // The mask covers every bit x can have, so the test asks whether x is 0. With x a
        // zero-extended byte (z_mask 0xff) and a mask of 0xffff, TSTNE becomes NE against 0.
        if ((xi->z_mask & ~c & m) == 0) {
            TCGTemp *z = tcg_constant_internal(ctx->type, 0);
            init_ts_info(ctx, z);
            *p2 = temp_arg(z);
            *pcond = cond == TCG_COND_TSTEQ ? TCG_COND_EQ : TCG_COND_NE;
            return -1;
        }
        // All tested bits are copies of the sign, so the test asks for the sign of x: for a 32-bit
        // x tested with 0x80000000, TSTNE becomes LT 0 and TSTEQ becomes GE 0.
        if ((c & ~xi->s_mask) == 0) {
            TCGTemp *z = tcg_constant_internal(ctx->type, 0);
            init_ts_info(ctx, z);
            *p2 = temp_arg(z);
            *pcond = cond == TCG_COND_TSTEQ ? TCG_COND_GE : TCG_COND_LT;
            return -1;
        }
    }
    (void)op;
    return -1;
}

// Ends the extended basic block. Raising the number makes the facts of every temporary stale at
// once without visiting them; the env copies live in a shared tree and are removed one by one.
static void finish_ebb(OptContext *ctx)
{
    ctx->prev_mb = nullptr;
    ctx->carry_op = nullptr;
    ctx->carry_state = -1;
    ctx->ebb++;
    remove_mem_copy_all(ctx);
}

// A branch that is never taken disappears, one that is always taken becomes an unconditional
// branch, and any other stays with its simplified condition.
static bool fold_brcond(OptContext *ctx, TCGOp *op)
{
    int i = do_constant_folding_cond1(ctx, op, 0, &op->args[0], &op->args[1], &op->args[2]);
    if (i == 0) {
        tcg_op_remove(ctx->tcg, op);
        return true;
    }
    if (i > 0) {
        TCGLabel *l = arg_label(op->args[3]);
        // The label moves from the fourth argument to the first, so its use is taken off under the
        // old index and entered again under the new op.
        remove_label_use(op, 3);
        op->opc = INDEX_op_br;
        op->args[0] = label_arg(l);
        add_label_use(l, op);
        // Control does not fall through any more, so nothing known here applies to the ops that
        // follow.
        finish_ebb(ctx);
        return true;
    }
    // The fall-through path continues the extended basic block and keeps its facts, but barriers
    // are not merged across the branch, since the taken path would miss or gain one.
    ctx->prev_mb = nullptr;
    return true;
}

// A constant of the current type, ready for use as an input: its state is set up, so the rules may
// read its masks straight away.
static TCGArg const_arg(OptContext *ctx, uint64_t v)
{
    TCGTemp *c = tcg_constant_internal(ctx->type, v);
    init_ts_info(ctx, c);
    return temp_arg(c);
}

// Against a constant, from what is known of x: 1 when the op was replaced.
static int fold_setcond_zmask(OptContext *ctx, TCGOp *op, bool neg)
{
    if (!arg_is_const(op->args[2])) {
        return 0;
    }
    uint64_t m = ctx->type == TCG_TYPE_I32 ? 0xffffffffull : ~0ull;
    uint64_t c = arg_const_val(op->args[2]) & m;
    uint64_t z1 = arg_info(op->args[1])->z_mask & m;
    TCGCond cond = (TCGCond)op->args[3];
    // What true looks like in the output: 1 for setcond, all ones for negsetcond.
    uint64_t t = neg ? ~0ull : 1;

    // z1 is the largest value x can have, so x is below c as an unsigned number. With x a byte and
    // c = 0x100, EQ is false and LTU is true. Signed conditions do not follow from this.
    if (z1 < c) {
        switch (cond) {
        case TCG_COND_EQ:
        case TCG_COND_GEU:
        case TCG_COND_GTU:
            return tcg_opt_gen_movi(ctx, op, op->args[0], 0);
        case TCG_COND_NE:
        case TCG_COND_LTU:
        case TCG_COND_LEU:
            return tcg_opt_gen_movi(ctx, op, op->args[0], t);
        default:
            break;
        }
    }
    if (z1 > 1) {
        return 0;
    }
    // x is 0 or 1.
    bool same = (cond == TCG_COND_NE && c == 0) || (cond == TCG_COND_GEU && c == 1) ||
                (cond == TCG_COND_TSTNE && c == 1);
    // The result is the opposite of x. XOR with 1 gives that as 0 or 1; for negsetcond adding -1
    // does: x = 0 gives -1 and x = 1 gives 0.
    bool flip = (cond == TCG_COND_EQ && c == 0) || (cond == TCG_COND_LTU && c == 1) ||
                (cond == TCG_COND_TSTEQ && c == 1);
    if (same) {
        if (!neg) {
            return tcg_opt_gen_mov(ctx, op, op->args[0], op->args[1]);
        }
        op->opc = INDEX_op_neg;
        finish_folding(ctx, op);
        return 1;
    }
    if (flip) {
        op->opc = neg ? INDEX_op_add : INDEX_op_xor;
        op->args[2] = const_arg(ctx, neg ? ~0ull : 1);
        finish_folding(ctx, op);
        return 1;
    }
    return 0;
}

// A test of one bit as a shift and an and.
static int fold_setcond_tst_pow2(OptContext *ctx, TCGOp *op, bool neg)
{
    TCGCond cond = (TCGCond)op->args[3];
    if (!is_tst_cond(cond) || !arg_is_const(op->args[2])) {
        return 0;
    }
    uint64_t m = ctx->type == TCG_TYPE_I32 ? 0xffffffffull : ~0ull;
    uint64_t c = arg_const_val(op->args[2]) & m;
    // Exactly one bit must be tested: c & (c - 1) clears the lowest set bit and leaves something
    // if there was another.
    if (c == 0 || (c & (c - 1))) {
        return 0;
    }
    int k = __builtin_ctzll(c);
    TCGType type = ctx->type;
    TCGArg out = op->args[0], x = op->args[1];
    if (k == 0) {
        op->opc = INDEX_op_and;
        op->args[2] = const_arg(ctx, 1);
    } else if (type == TCG_TYPE_I64 && k == 31) {
        op->opc = INDEX_op_extract;
        op->args[2] = 31;
        op->args[3] = 1;
    } else {
        // The shift writes its intermediate to the output, which is allowed even if the output is
        // x, as x is not read again. For c = 8 the shift is by 3 and the AND then keeps bit 0.
        TCGOp *sh = tcg_op_insert_before(ctx->tcg, op, INDEX_op_shr, type, 3);
        sh->args[0] = out;
        sh->args[1] = x;
        sh->args[2] = const_arg(ctx, k);
        op->opc = INDEX_op_and;
        op->args[1] = out;
        op->args[2] = const_arg(ctx, 1);
    }
    // The bit is now 0 or 1 in the output, and TSTEQ wants its opposite. For negsetcond adding -1
    // turns 1 into 0 and 0 into -1, which saves a separate negation.
    if (cond == TCG_COND_TSTEQ) {
        TCGOp *o2 = tcg_op_insert_after(ctx->tcg, op, neg ? INDEX_op_add : INDEX_op_xor, type, 3);
        o2->args[0] = out;
        o2->args[1] = out;
        o2->args[2] = const_arg(ctx, neg ? ~0ull : 1);
    } else if (neg) {
        TCGOp *o2 = tcg_op_insert_after(ctx->tcg, op, INDEX_op_neg, type, 2);
        o2->args[0] = out;
        o2->args[1] = out;
    }
    // Several ops write the output now, and none of them passed through a rule, so its old facts
    // have to go here.
    reset_temp(ctx, out);
    return 1;
}

// The condition helper runs first and may rewrite the inputs and the condition; the later steps
// work on the rewritten op.
static bool fold_setcond(OptContext *ctx, TCGOp *op, bool neg)
{
    int i =
        do_constant_folding_cond1(ctx, op, op->args[0], &op->args[1], &op->args[2], &op->args[3]);
    if (i >= 0) {
        return tcg_opt_gen_movi(ctx, op, op->args[0], i ? (neg ? ~0ull : 1) : 0);
    }
    if (fold_setcond_zmask(ctx, op, neg) || fold_setcond_tst_pow2(ctx, op, neg)) {
        return true;
    }
    // The back end has no NEVER/ALWAYS forms; every other shape stays.
    if (neg) {
        // The result is 0 or -1, so no single bit is known but all 64 equal the sign.
        return fold_masks_zos(ctx, op, ~0ull, 0, ~0ull);
    }
    return fold_masks_zos(ctx, op, 1, 0, 0);
}

// The inputs are two compared values, the value if true, the value if false and the condition.
// Equal choices make the comparison irrelevant, so they are tested first.
static bool fold_movcond(OptContext *ctx, TCGOp *op)
{
    if (args_are_copies(op->args[3], op->args[4])) {
        return tcg_opt_gen_mov(ctx, op, op->args[0], op->args[3]);
    }
    int i =
        do_constant_folding_cond1(ctx, op, op->args[0], &op->args[1], &op->args[2], &op->args[5]);
    if (i >= 0) {
        // A known condition of 1 picks args[3], the value if true, and 0 picks args[4].
        return tcg_opt_gen_mov(ctx, op, op->args[0], op->args[4 - i]);
    }
    // Selecting between 1 (or -1) and 0 is a setcond (or negsetcond).
    if (arg_is_const(op->args[3]) && arg_is_const(op->args[4])) {
        uint64_t tv = arg_const_val(op->args[3]), fv = arg_const_val(op->args[4]);
        TCGCond cond = (TCGCond)op->args[5];
        TCGOpcode opc = INDEX_op_last_generic;
        if (tv == 1 && fv == 0) {
            opc = INDEX_op_setcond;
        } else if (tv == 0 && fv == 1) {
            opc = INDEX_op_setcond;
            cond = tcg_invert_cond(cond);
        } else if (tv == ~0ull && fv == 0) {
            opc = INDEX_op_negsetcond;
        } else if (tv == 0 && fv == ~0ull) {
            opc = INDEX_op_negsetcond;
            cond = tcg_invert_cond(cond);
        }
        if (opc != INDEX_op_last_generic) {
            // The compared values already stand where setcond expects them; just the condition
            // moves to args[3], over a value that is no longer needed.
            op->opc = opc;
            op->args[3] = cond;
            return fold_setcond(ctx, op, opc == INDEX_op_negsetcond);
        }
    }
    TempOptInfo *tt = arg_info(op->args[3]), *ft = arg_info(op->args[4]);
    // The result is one of two values: a bit may be 1 if it may be in either, and is known 1, or a
    // sign copy, if it is so in both.
    return fold_masks_zos(ctx, op, tt->z_mask | ft->z_mask, tt->o_mask & ft->o_mask,
                          tt->s_mask & ft->s_mask);
}

// ---- Per-op rules --------------------------------------------------------

static bool is_int_type(OptContext *ctx)
{
    return ctx->type == TCG_TYPE_I32 || ctx->type == TCG_TYPE_I64;
}

// The value bits of the op's width.
static uint64_t width_mask(OptContext *ctx)
{
    return ctx->type == TCG_TYPE_I32 ? 0xffffffffull : ~0ull;
}

// The integer opcode, or its vector form for the vector types.
static TCGOpcode int_or_vec(OptContext *ctx, TCGOpcode i, TCGOpcode v)
{
    return is_int_type(ctx) ? i : v;
}

static bool fold_extract(OptContext *ctx, TCGOp *op);
static bool fold_and(OptContext *ctx, TCGOp *op);
static bool fold_or(OptContext *ctx, TCGOp *op);
static bool fold_xor(OptContext *ctx, TCGOp *op);
static bool fold_add(OptContext *ctx, TCGOp *op);
static bool fold_sub(OptContext *ctx, TCGOp *op);
static bool fold_shift(OptContext *ctx, TCGOp *op);

static bool fold_not(OptContext *ctx, TCGOp *op)
{
    if (fold_const1(ctx, op)) {
        return true;
    }
    TempOptInfo *t1 = arg_info(op->args[1]);
    // Inverting swaps the roles of the masks: a bit that is not known 1 may be 1 afterwards, and a
    // bit known 0 becomes known 1. Sign copies stay sign copies.
    return fold_masks_zos(ctx, op, ~t1->o_mask, ~t1->z_mask, t1->s_mask);
}

// OP becomes not of its input IDX where the host has not for the type.
static bool fold_to_not(OptContext *ctx, TCGOp *op, int idx)
{
    TCGOpcode n = int_or_vec(ctx, INDEX_op_not, INDEX_op_not_vec);
    if (!tcg_op_supported(n, ctx->type, 0)) {
        return false;
    }
    op->opc = n;
    // A change of opcode alone would read the wrong operand when IDX is 2, so the input moves into
    // place first. On false nothing has been changed.
    op->args[1] = op->args[idx];
    return fold_not(ctx, op);
}

// Replaces input IDX by the constant V.
static void set_const_input(OptContext *ctx, TCGOp *op, int idx, uint64_t v)
{
    op->args[idx] = const_arg(ctx, v);
}

// OP with a constant second input c is the op I (V for vectors) of ~c.
static bool fold_complemented_const(OptContext *ctx, TCGOp *op, TCGOpcode i, TCGOpcode v,
                                    bool (*fold)(OptContext *, TCGOp *))
{
    op->opc = int_or_vec(ctx, i, v);
    // For example x & ~0xf0 becomes an AND with ~0xf0. Handing over to the plain op's rule gives
    // it that rule's folding and masks as well.
    set_const_input(ctx, op, 2, ~arg_const_val(op->args[2]));
    return fold(ctx, op);
}

static bool fold_and(OptContext *ctx, TCGOp *op)
{
    if (fold_const2_commutative(ctx, op)) {
        return true;
    }
    if (args_are_copies(op->args[1], op->args[2])) {
        return tcg_opt_gen_mov(ctx, op, op->args[0], op->args[1]);
    }
    TempOptInfo *t1 = arg_info(op->args[1]), *t2 = arg_info(op->args[2]);
    // AND can change a bit just where x may be 1 and the second input is not known to be 1. After
    // a zero-extending byte load (z_mask 0xff), an AND with 0xff has no such bit and becomes a
    // move.
    uint64_t a_mask = t1->z_mask & ~t2->o_mask;
    bool is_copy = ctx->type == TCG_TYPE_I32 ? (uint32_t)a_mask == 0 : a_mask == 0;
    if (!is_copy && is_int_type(ctx) && arg_is_const(op->args[2])) {
        // A run of low ones the back end extracts directly.
        uint64_t c = arg_const_val(op->args[2]) & width_mask(ctx);
        int k = c == 0xff                                           ? 8
                : c == 0xffff                                       ? 16
                : (c == 0xffffffffull && ctx->type == TCG_TYPE_I64) ? 32
                                                                    : 0;
        if (k) {
            op->opc = INDEX_op_extract;
            op->args[2] = 0;
            op->args[3] = k;
            // fold_extract now finishes the op, so the known bits are worked out for the new form.
            return fold_extract(ctx, op);
        }
    }
    return fold_masks_zosa(ctx, op, t1->z_mask & t2->z_mask, t1->o_mask & t2->o_mask,
                           t1->s_mask & t2->s_mask, a_mask);
}

static bool fold_andc(OptContext *ctx, TCGOp *op)
{
    if (fold_const2(ctx, op)) {
        return true;
    }
    if (arg_is_const(op->args[2])) {
        return fold_complemented_const(ctx, op, INDEX_op_and, INDEX_op_and_vec, fold_and);
    }
    if (args_are_copies(op->args[1], op->args[2])) {
        return tcg_opt_gen_movi(ctx, op, op->args[0], 0);
    }
    if (arg_is_const_val(op->args[1], ~0ull) && fold_to_not(ctx, op, 2)) {
        return true;
    }
    TempOptInfo *t1 = arg_info(op->args[1]), *t2 = arg_info(op->args[2]);
    // With the second input inverted, its known ones clear bits and its known zeros let them
    // through. A bit of x can change where both inputs may be 1.
    return fold_masks_zosa(ctx, op, t1->z_mask & ~t2->o_mask, t1->o_mask & ~t2->z_mask,
                           t1->s_mask & t2->s_mask, t1->z_mask & t2->z_mask);
}

static bool fold_or(OptContext *ctx, TCGOp *op)
{
    if (fold_const2_commutative(ctx, op)) {
        return true;
    }
    if (arg_is_const_val(op->args[2], 0) || args_are_copies(op->args[1], op->args[2])) {
        return tcg_opt_gen_mov(ctx, op, op->args[0], op->args[1]);
    }
    TempOptInfo *t1 = arg_info(op->args[1]), *t2 = arg_info(op->args[2]);
    // OR can change a bit just where the second input may be 1 and x is not known to be 1 already.
    return fold_masks_zosa(ctx, op, t1->z_mask | t2->z_mask, t1->o_mask | t2->o_mask,
                           t1->s_mask & t2->s_mask, t2->z_mask & ~t1->o_mask);
}

static bool fold_orc(OptContext *ctx, TCGOp *op)
{
    if (fold_const2(ctx, op)) {
        return true;
    }
    if (arg_is_const(op->args[2])) {
        return fold_complemented_const(ctx, op, INDEX_op_or, INDEX_op_or_vec, fold_or);
    }
    if (args_are_copies(op->args[1], op->args[2])) {
        return tcg_opt_gen_movi(ctx, op, op->args[0], ~0ull);
    }
    if (arg_is_const_val(op->args[1], 0) && fold_to_not(ctx, op, 2)) {
        return true;
    }
    TempOptInfo *t1 = arg_info(op->args[1]), *t2 = arg_info(op->args[2]);
    // The result may differ from x where neither input is known to be 1: there x may be 0 while
    // the inverted second input is 1.
    return fold_masks_zosa(ctx, op, t1->z_mask | ~t2->o_mask, t1->o_mask | ~t2->z_mask,
                           t1->s_mask & t2->s_mask, ~(t1->o_mask | t2->o_mask));
}

static bool fold_xor(OptContext *ctx, TCGOp *op)
{
    if (fold_const2_commutative(ctx, op)) {
        return true;
    }
    if (args_are_copies(op->args[1], op->args[2])) {
        return tcg_opt_gen_movi(ctx, op, op->args[0], 0);
    }
    if (arg_is_const_val(op->args[2], 0)) {
        return tcg_opt_gen_mov(ctx, op, op->args[0], op->args[1]);
    }
    if (arg_is_const_val(op->args[2], ~0ull) && fold_to_not(ctx, op, 1)) {
        return true;
    }
    TempOptInfo *t1 = arg_info(op->args[1]), *t2 = arg_info(op->args[2]);
    // A result bit is known 0 where both inputs are known alike, and known 1 where one is known 1
    // and the other known 0.
    return fold_masks_zos(ctx, op, (t1->z_mask | t2->z_mask) & ~(t1->o_mask & t2->o_mask),
                          (t1->o_mask & ~t2->z_mask) | (t2->o_mask & ~t1->z_mask),
                          t1->s_mask & t2->s_mask);
}

static bool fold_eqv(OptContext *ctx, TCGOp *op)
{
    if (fold_const2_commutative(ctx, op)) {
        return true;
    }
    if (arg_is_const(op->args[2])) {
        return fold_complemented_const(ctx, op, INDEX_op_xor, INDEX_op_xor_vec, fold_xor);
    }
    TempOptInfo *t1 = arg_info(op->args[1]), *t2 = arg_info(op->args[2]);
    // The masks of XOR with their roles exchanged, as for any inverted result: its known ones
    // become zeros here and its known zeros become ones.
    return fold_masks_zos(ctx, op, ~((t1->o_mask & ~t2->z_mask) | (t2->o_mask & ~t1->z_mask)),
                          ~(t1->z_mask | t2->z_mask) | (t1->o_mask & t2->o_mask),
                          t1->s_mask & t2->s_mask);
}

static bool fold_nand(OptContext *ctx, TCGOp *op)
{
    if (fold_const2_commutative(ctx, op)) {
        return true;
    }
    if (arg_is_const_val(op->args[2], ~0ull) && fold_to_not(ctx, op, 1)) {
        return true;
    }
    TempOptInfo *t1 = arg_info(op->args[1]), *t2 = arg_info(op->args[2]);
    return fold_masks_zos(ctx, op, ~(t1->o_mask & t2->o_mask), ~(t1->z_mask & t2->z_mask),
                          t1->s_mask & t2->s_mask);
}

static bool fold_nor(OptContext *ctx, TCGOp *op)
{
    if (fold_const2_commutative(ctx, op)) {
        return true;
    }
    if (arg_is_const_val(op->args[2], 0) && fold_to_not(ctx, op, 1)) {
        return true;
    }
    TempOptInfo *t1 = arg_info(op->args[1]), *t2 = arg_info(op->args[2]);
    return fold_masks_zos(ctx, op, ~(t1->o_mask | t2->o_mask), ~(t1->z_mask | t2->z_mask),
                          t1->s_mask & t2->s_mask);
}

static bool fold_minmax(OptContext *ctx, TCGOp *op)
{
    if (fold_const2_commutative(ctx, op)) {
        return true;
    }
    if (args_are_copies(op->args[1], op->args[2])) {
        return tcg_opt_gen_mov(ctx, op, op->args[0], op->args[1]);
    }
    // A constant at the end of the range decides the result whatever x is: the unsigned minimum
    // with 0 is 0, the signed maximum with the largest value is that value.
    if (arg_is_const(op->args[2])) {
        bool w32 = ctx->type == TCG_TYPE_I32;
        uint64_t c = arg_const_val(op->args[2]);
        uint64_t bound;
        switch (op->opc) {
        case INDEX_op_smin:
            bound = w32 ? (uint64_t)(int64_t)INT32_MIN : (uint64_t)INT64_MIN;
            break;
        case INDEX_op_smax:
            bound = w32 ? (uint64_t)INT32_MAX : (uint64_t)INT64_MAX;
            break;
        case INDEX_op_umin:
            bound = 0;
            break;
        default:
            bound = ~0ull;
            break;
        }
        if (c == bound) {
            return tcg_opt_gen_movi(ctx, op, op->args[0], bound);
        }
    }
    return finish_folding(ctx, op);
}

static bool fold_divrem(OptContext *ctx, TCGOp *op)
{
    if (fold_const2(ctx, op)) {
        return true;
    }
    bool div = op->opc == INDEX_op_divs || op->opc == INDEX_op_divu;
    if (div && arg_is_const_val(op->args[2], 1)) {
        return tcg_opt_gen_mov(ctx, op, op->args[0], op->args[1]);
    }
    // This agrees with the constant rule even if x is 0, since the remainder by zero is 0 there
    // too.
    if (!div && args_are_copies(op->args[1], op->args[2])) {
        return tcg_opt_gen_movi(ctx, op, op->args[0], 0);
    }
    return finish_folding(ctx, op);
}

static bool fold_ext(OptContext *ctx, TCGOp *op)
{
    if (fold_const1(ctx, op)) {
        return true;
    }
    TempOptInfo *t1 = arg_info(op->args[1]);
    // The masks describe the result's type, I64 for the widening ones.
    switch (op->opc) {
    // These ops convert between widths, so the type is switched to that of the result before the
    // masks are applied. None of them reports unaffected bits, so none can turn into a move
    // between different types.
    case INDEX_op_ext_i32_i64:
        ctx->type = TCG_TYPE_I64;
        return fold_masks_zos(ctx, op, t1->z_mask, t1->o_mask, t1->s_mask | 0xffffffff80000000ull);
    case INDEX_op_extu_i32_i64:
        ctx->type = TCG_TYPE_I64;
        // No sign copies need to be passed: the zero upper half shows in the mask, and
        // fold_masks_zosa derives the copies from it.
        return fold_masks_zos(ctx, op, (uint32_t)t1->z_mask, (uint32_t)t1->o_mask, 0);
    case INDEX_op_extrl_i64_i32:
        ctx->type = TCG_TYPE_I32;
        return fold_masks_zos(ctx, op, (uint32_t)t1->z_mask, (uint32_t)t1->o_mask, 0);
    default:
        ctx->type = TCG_TYPE_I32;
        return fold_masks_zos(ctx, op, t1->z_mask >> 32, t1->o_mask >> 32, 0);
    }
}

// Constant vectors are not added: the evaluation works on one 64-bit number, where a carry would
// run from one element into the next, and it has no case for the vector opcode. Swapping the
// operands and dropping a zero are right for any element size.
static bool fold_add(OptContext *ctx, TCGOp *op)
{
    if (is_int_type(ctx) && fold_const2_commutative(ctx, op)) {
        return true;
    }
    if (!is_int_type(ctx)) {
        swap_commutative(op->args[0], &op->args[1], &op->args[2]);
    }
    if (arg_is_const_val(op->args[2], 0)) {
        return tcg_opt_gen_mov(ctx, op, op->args[0], op->args[1]);
    }
    return finish_folding(ctx, op);
}

static bool fold_sub(OptContext *ctx, TCGOp *op)
{
    if (is_int_type(ctx) && fold_const2(ctx, op)) {
        return true;
    }
    if (args_are_copies(op->args[1], op->args[2])) {
        return tcg_opt_gen_movi(ctx, op, op->args[0], 0);
    }
    if (arg_is_const_val(op->args[2], 0)) {
        return tcg_opt_gen_mov(ctx, op, op->args[0], op->args[1]);
    }
    if (!is_int_type(ctx)) {
        // What follows uses integer opcodes and number-wide negation, neither of which fits a
        // vector.
        return finish_folding(ctx, op);
    }
    if (arg_is_const_val(op->args[1], 0)) {
        op->opc = INDEX_op_neg;
        op->args[1] = op->args[2];
        uint64_t z2 = arg_info(op->args[1])->z_mask;
        // Negation keeps the zeros below the lowest bit that may be set: for z2 = 0x0c that bit is
        // 4, and the result may have any bit from 2 upwards.
        return fold_masks_zos(ctx, op, -(z2 & -z2), 0, 0);
    }
    // Subtracting a constant becomes adding its negative, so that later code meets one form: x - 5
    // is x + (-5).
    if (arg_is_const(op->args[2])) {
        op->opc = INDEX_op_add;
        set_const_input(ctx, op, 2, -arg_const_val(op->args[2]));
        return fold_add(ctx, op);
    }
    return finish_folding(ctx, op);
}

static bool fold_mul(OptContext *ctx, TCGOp *op)
{
    if (fold_const2_commutative(ctx, op)) {
        return true;
    }
    if (arg_is_const_val(op->args[2], 0)) {
        return tcg_opt_gen_movi(ctx, op, op->args[0], 0);
    }
    // Limited to the low product: the high half of x * 1 is the sign fill or 0, not x.
    if (op->opc == INDEX_op_mul && arg_is_const_val(op->args[2], 1)) {
        return tcg_opt_gen_mov(ctx, op, op->args[0], op->args[1]);
    }
    return finish_folding(ctx, op);
}

// The low and high halves of the double-width product.
static void mul2_halves(OptContext *ctx, bool sign, uint64_t x, uint64_t y, uint64_t *lo,
                        uint64_t *hi)
{
    if (ctx->type == TCG_TYPE_I32) {
        // The 32-bit product fits in 64 bits; the signed one is formed from sign-extended factors,
        // as the upper half differs from the unsigned case.
        uint64_t p = sign ? (uint64_t)((int64_t)(int32_t)x * (int64_t)(int32_t)y)
                          : (uint64_t)(uint32_t)x * (uint32_t)y;
        *lo = (uint32_t)p;
        *hi = p >> 32;
        return;
    }
    unsigned __int128 p =
        sign ? (unsigned __int128)((__int128)(int64_t)x * (int64_t)y) : (unsigned __int128)x * y;
    *lo = (uint64_t)p;
    *hi = (uint64_t)(p >> 64);
}

// A move of V (or of the temporary SRC) into DST, inserted before OP.
static void insert_mov_before(OptContext *ctx, TCGOp *op, TCGArg dst, const TCGArg *src, uint64_t v)
{
    // If DST already holds the value, tcg_opt_gen_mov takes the new op out again, so a caller must
    // not count on an op standing here.
    TCGOp *m = tcg_op_insert_before(ctx->tcg, op, INDEX_op_mov, ctx->type, 2);
    if (src) {
        tcg_opt_gen_mov(ctx, m, dst, *src);
    } else {
        tcg_opt_gen_movi(ctx, m, dst, v);
    }
}

// Outputs are args[0] (low half) and args[1] (high half). Replacing the op by simple ones needs
// one op per half: the one inserted before it and the op itself, reused.
static bool fold_mul2(OptContext *ctx, TCGOp *op)
{
    bool sign = op->opc == INDEX_op_muls2;
    swap_commutative(op->args[0], &op->args[2], &op->args[3]);
    TCGArg lo = op->args[0], hi = op->args[1], x = op->args[2];
    if (arg_is_const(x) && arg_is_const(op->args[3])) {
        uint64_t l, h;
        mul2_halves(ctx, sign, arg_const_val(x), arg_const_val(op->args[3]), &l, &h);
        insert_mov_before(ctx, op, hi, nullptr, h);
        return tcg_opt_gen_movi(ctx, op, lo, l);
    }
    if (arg_is_const_val(op->args[3], 0)) {
        insert_mov_before(ctx, op, hi, nullptr, 0);
        return tcg_opt_gen_movi(ctx, op, lo, 0);
    }
    if (arg_is_const_val(op->args[3], 1)) {
        // The low half is written first and the high half is then computed from it, not from x:
        // the high output may be the same temporary as x, and the low one holds the value of x
        // from here on.
        insert_mov_before(ctx, op, lo, &x, 0);
        if (!sign) {
            return tcg_opt_gen_movi(ctx, op, hi, 0);
        }
        op->opc = INDEX_op_sar;
        op->args[0] = hi;
        op->args[1] = lo;
        // For a factor of 1 the signed high half is the sign of x in every bit: a shift right by
        // 63, or by 31 for 32 bits.
        set_const_input(ctx, op, 2, W_of(ctx) - 1);
        return fold_shift(ctx, op);
    }
    return finish_folding(ctx, op);
}

static bool fold_shift(OptContext *ctx, TCGOp *op)
{
    if (fold_const2(ctx, op)) {
        return true;
    }
    // Zero stays zero under any shift or rotation, also by an unknown count.
    if (arg_is_const_val(op->args[1], 0)) {
        return tcg_opt_gen_movi(ctx, op, op->args[0], 0);
    }
    if (arg_is_const_val(op->args[2], 0)) {
        return tcg_opt_gen_mov(ctx, op, op->args[0], op->args[1]);
    }
    TCGOpcode opc = (TCGOpcode)op->opc;
    TempOptInfo *t1 = arg_info(op->args[1]);
    if (arg_is_const(op->args[2])) {
        // The known bits move with the value.
        uint64_t c = arg_const_val(op->args[2]), z, o, sm = 0;
        // Sending the masks through the op itself moves each known bit to where its value goes.
        // For shr by 4, z_mask 0xff becomes 0x0f; for sar a sign that may be 1 spreads into all
        // bits shifted in.
        do_constant_folding_2(opc, ctx->type, t1->z_mask, c, &z);
        do_constant_folding_2(opc, ctx->type, t1->o_mask, c, &o);
        // Sign copies survive these two: sar adds more of them and shl loses as many as it shifts
        // out. After shr or a rotation the top bits are others, and any copies come from the known
        // zeros.
        if (opc == INDEX_op_sar || opc == INDEX_op_shl) {
            do_constant_folding_2(opc, ctx->type, t1->s_mask, c, &sm);
        }
        return fold_masks_zos(ctx, op, z, o, sm);
    }
    if (opc == INDEX_op_sar) {
        // Shifting right arithmetically keeps every sign copy.
        return fold_masks_zos(ctx, op, ~0ull, 0, t1->s_mask);
    }
    // s_mask & -s_mask is the lowest of the sign copies. If that bit is known 0, all the copies
    // are 0.
    if (opc == INDEX_op_shr && t1->s_mask && !(t1->z_mask & (t1->s_mask & -t1->s_mask))) {
        // The sign copies are known zeros: shifting in zeros keeps them.
        return fold_masks_zos(ctx, op, ~0ull, 0, t1->s_mask);
    }
    return finish_folding(ctx, op);
}

static bool fold_unary(OptContext *ctx, TCGOp *op)
{
    if (fold_const1(ctx, op)) {
        return true;
    }
    TempOptInfo *t1 = arg_info(op->args[1]);
    switch (op->opc) {
    case INDEX_op_neg: {
        // Everything from the lowest possibly-set bit upwards may be set.
        uint64_t low = t1->z_mask & -t1->z_mask;
        // Negating leaves the zeros below that bit alone: with z_mask 0x30 the lowest such bit is
        // 0x10, and the low four bits of the result stay 0.
        return fold_masks_zos(ctx, op, -low, 0, 0);
    }
    case INDEX_op_ctpop:
        // The count can reach 64, which needs seven bits, or 32, which needs six; hence the masks
        // 127 and 63.
        return fold_masks_zos(ctx, op, ctx->type == TCG_TYPE_I64 ? 127 : 63, 0, 0);
    default:
        return finish_folding(ctx, op);
    }
}

// Byte and bit reversals: the known bits travel with the bytes.
static bool fold_bswap(OptContext *ctx, TCGOp *op)
{
    TCGOpcode opc = (TCGOpcode)op->opc;
    bool has_flags = opc == INDEX_op_bswap16 || opc == INDEX_op_bswap32 ||
                     opc == INDEX_op_bswap64 || opc == INDEX_op_revbit32;
    uint64_t flags = has_flags ? op->args[2] : 0;
    TempOptInfo *t1 = arg_info(op->args[1]);
    uint64_t z, o, region;
    // The flags decide how the result is extended, so they take part in the evaluation;
    // fold_const1 would pass 0 instead.
    if (arg_is_const(op->args[1])) {
        do_constant_folding_2(opc, ctx->type, arg_const_val(op->args[1]), flags, &z);
        return tcg_opt_gen_movi(ctx, op, op->args[0], z);
    }
    do_constant_folding_2(opc, ctx->type, t1->z_mask, flags, &z);
    do_constant_folding_2(opc, ctx->type, t1->o_mask, flags, &o);
    switch (opc) {
    case INDEX_op_bswap16:
        // The sign bit of the swapped value and everything above it: bits 63..15 for 16 bits.
        // Shifted left by one, as below, it covers just the bits above the swapped width.
        region = 0xffffffffffff8000ull;
        break;
    case INDEX_op_bswap32:
    case INDEX_op_revbit32:
        region = 0xffffffff80000000ull;
        break;
    default:
        region = 0;
        break;
    }
    uint64_t s = 0;
    if (region) {
        if (!(flags & (TCG_BSWAP_OZ | TCG_BSWAP_OS))) {
            // Nothing is promised above the swapped width.
            z |= region << 1;
            // Those bits were evaluated as zeros, so besides being marked as possibly 1 they must
            // not be claimed as known 1.
            o &= ~(region << 1);
        } else if (flags & TCG_BSWAP_OS) {
            s = region;
        }
    }
    return fold_masks_zos(ctx, op, z, o, s);
}

// Counts zeros of args[1], with args[2] as the result for a zero input. A constant zero therefore
// turns the op into a move of args[2], which need not be a constant.
static bool fold_count_zeros(OptContext *ctx, TCGOp *op)
{
    if (arg_is_const(op->args[1])) {
        uint64_t x = arg_const_val(op->args[1]);
        if (ctx->type == TCG_TYPE_I32) {
            x = (uint32_t)x;
        }
        if (x != 0) {
            uint64_t r;
            do_constant_folding_2((TCGOpcode)op->opc, ctx->type, x, 0, &r);
            return tcg_opt_gen_movi(ctx, op, op->args[0], r);
        }
        return tcg_opt_gen_mov(ctx, op, op->args[0], op->args[2]);
    }
    // A nonzero input gives at most 31 or 63; a zero input gives the fallback, so the bits it may
    // have are added.
    uint64_t z = (ctx->type == TCG_TYPE_I32 ? 31 : 63) | arg_info(op->args[2])->z_mask;
    // Any count has zeros from bit 6 upwards, so there the sign copies of the fallback hold for
    // both outcomes.
    return fold_masks_zos(ctx, op, z, 0, arg_info(op->args[2])->s_mask & ~(uint64_t)63);
}

static uint64_t len_mask(unsigned len)
{
    // Shifting by 64 is undefined, so the full width is kept apart. LEN must be 1 to 64.
    return len == 64 ? ~0ull : (1ull << len) - 1;
}

static bool fold_extract(OptContext *ctx, TCGOp *op)
{
    unsigned ofs = op->args[2], len = op->args[3];
    OPT_ASSERT(len > 0 && ofs + len <= 64);
    uint64_t lm = len_mask(len);
    TempOptInfo *t1 = arg_info(op->args[1]);
    if (arg_is_const(op->args[1])) {
        return tcg_opt_gen_movi(ctx, op, op->args[0], (arg_const_val(op->args[1]) >> ofs) & lm);
    }
    // With the field at bit 0 the result differs from x just where x may have bits above the
    // field, so extracting the low 8 bits of a zero-extended byte is a move. With an offset the
    // bits move, and no copy is possible to claim.
    return fold_masks_zosa(ctx, op, (t1->z_mask >> ofs) & lm, (t1->o_mask >> ofs) & lm, 0,
                           ofs == 0 ? t1->z_mask & ~lm : ~0ull);
}

static uint64_t sextract_bits(uint64_t x, unsigned ofs, unsigned len)
{
    // Moves the field to the top of the word and back down with sign fill: offset 4 and length 8
    // shift left by 52, then right by 56. It serves values and masks alike.
    return (uint64_t)((int64_t)(x << (64 - len - ofs)) >> (64 - len));
}

static bool fold_sextract(OptContext *ctx, TCGOp *op)
{
    unsigned ofs = op->args[2], len = op->args[3];
    OPT_ASSERT(len > 0 && ofs + len <= 64);
    if (arg_is_const(op->args[1])) {
        return tcg_opt_gen_movi(ctx, op, op->args[0],
                                sextract_bits(arg_const_val(op->args[1]), ofs, len));
    }
    TempOptInfo *t1 = arg_info(op->args[1]);
    // Everything from the top bit of the field upwards equals the sign. The second part keeps
    // copies that x already had, moved down with the field, which can reach further.
    uint64_t s = (uint64_t)(INT64_MIN >> (64 - len)) | (uint64_t)((int64_t)t1->s_mask >> ofs);
    // At offset 0 the op adds the sign copies in s; if x has all of them already, it is
    // sign-extended from that width and the op is a copy.
    return fold_masks_zosa(ctx, op, sextract_bits(t1->z_mask, ofs, len),
                           sextract_bits(t1->o_mask, ofs, len), s,
                           ofs == 0 ? s & ~t1->s_mask : ~0ull);
}

// A scratch temporary of the op's type, known to nothing yet.  Never one
// of the block's freed temporaries: a freed one may still be live at this
// point of the op list.
static TCGArg scratch_arg(OptContext *ctx)
{
    TCGContext *s = ctx->tcg;
    // The set of free temporaries is put aside and emptied for the allocation, which forces a new
    // one, and restored afterwards.
    TCGTempSet freed = s->free_temps[ctx->type];
    tcg_tempset_clear(&s->free_temps[ctx->type]);
    TCGTemp *t = tcg_temp_new_internal(ctx->type, TEMP_EBB);
    s->free_temps[ctx->type] = freed;
    init_ts_info(ctx, t);
    return temp_arg(t);
}

// An op OPC (out, a, b) inserted before OP, its output then unknown.
static void insert_op3_before(OptContext *ctx, TCGOp *op, TCGOpcode opc, TCGArg out, TCGArg a,
                              TCGArg b)
{
    TCGOp *n = tcg_op_insert_before(ctx->tcg, op, opc, ctx->type, 3);
    n->args[0] = out;
    n->args[1] = a;
    n->args[2] = b;
    // After the arguments are stored, so OUT may also be one of the inputs. The op is not
    // simplified, and callers that need facts about OUT's old value must have read them before.
    reset_temp(ctx, out);
}

// Rewrites the op alone. The state of the output still describes its old value, so a rule or
// finish_folding must follow.
static void make_op3(TCGOp *op, TCGOpcode opc, TCGArg out, TCGArg a, TCGArg b)
{
    op->opc = opc;
    op->args[0] = out;
    op->args[1] = a;
    op->args[2] = b;
}

// Puts the low LEN bits of y into x at bit OFS. The rules run from the cheapest replacement to the
// general one: a constant, one op, two ops, the host's own deposit, and last a sequence of four.
// fm marks the field in the result.
static bool fold_deposit(OptContext *ctx, TCGOp *op)
{
    unsigned ofs = op->args[3], len = op->args[4];
    int W = W_of(ctx);
    OPT_ASSERT(len > 0 && ofs + len <= 64);
    if (ofs + len > (unsigned)W) {
        return finish_folding(ctx, op);
    }
    uint64_t lm = len_mask(len), fm = lm << ofs, wm = width_mask(ctx);
    TCGArg out = op->args[0], x = op->args[1], y = op->args[2];
    TempOptInfo *t1 = arg_info(x), *t2 = arg_info(y);
    if (len == (unsigned)W) {
        return tcg_opt_gen_mov(ctx, op, out, y);
    }

    if (arg_is_const(x) && arg_is_const(y)) {
        uint64_t r = (arg_const_val(x) & ~fm) | ((arg_const_val(y) << ofs) & fm);
        return tcg_opt_gen_movi(ctx, op, out, r);
    }
    // Outside the field the known bits are those of x, inside it those of y moved up. All later
    // tests work on these positions.
    uint64_t z = (t1->z_mask & ~fm) | ((t2->z_mask << ofs) & fm);
    uint64_t o = (t1->o_mask & ~fm) | ((t2->o_mask << ofs) & fm);
    if (((z ^ o) & wm) == 0) {
        return tcg_opt_gen_movi(ctx, op, out, z);
    }
    // The field is known to receive zeros, so it is enough to clear it in x.
    if (((t2->z_mask << ofs) & fm) == 0) {
        make_op3(op, INDEX_op_and, out, x, const_arg(ctx, ~fm));
        return fold_and(ctx, op);
    }
    // The field is known to receive ones: setting them needs no clearing first. Here a bit of
    // ~o_mask is one of y that is not known to be 1.
    if (((~t2->o_mask << ofs) & fm) == 0) {
        make_op3(op, INDEX_op_or, out, x, const_arg(ctx, fm));
        return fold_or(ctx, op);
    }
    if (arg_is_const(y)) {
        // Clear the field, then set the constant's bits in it; only x is
        // read, so the output serves as the intermediate.
        uint64_t bits = (arg_const_val(y) << ofs) & fm;
        insert_op3_before(ctx, op, INDEX_op_and, out, x, const_arg(ctx, ~fm));
        make_op3(op, INDEX_op_or, out, out, const_arg(ctx, bits));
        return finish_folding(ctx, op);
    }
    if (arg_is_const_val(x, 0)) {
        // A zero-extended shift of the field.
        if (ofs == 0) {
            make_op3(op, INDEX_op_and, out, y, const_arg(ctx, lm));
            return fold_and(ctx, op);
        }
        if ((t2->z_mask & wm & ~lm) == 0) {
            // y has no bits above the field, so the shift alone leaves nothing to clear.
            make_op3(op, INDEX_op_shl, out, y, const_arg(ctx, ofs));
            return fold_shift(ctx, op);
        }
        // Only y is read: the output serves as the intermediate.
        if (len == 8 || len == 16 || len == 32) {
            TCGOp *n = tcg_op_insert_before(ctx->tcg, op, INDEX_op_extract, ctx->type, 4);
            n->args[0] = out;
            n->args[1] = y;
            n->args[2] = 0;
            n->args[3] = len;
            reset_temp(ctx, out);
            make_op3(op, INDEX_op_shl, out, out, const_arg(ctx, ofs));
        } else if (tcg_op_imm_match(INDEX_op_and, ctx->type, (int64_t)lm)) {
            insert_op3_before(ctx, op, INDEX_op_and, out, y, const_arg(ctx, lm));
            make_op3(op, INDEX_op_shl, out, out, const_arg(ctx, ofs));
        } else {
            // The first shift pushes the bits above the field out at the top, the second brings
            // the field down to its place. For 64 bits, length 40 and offset 8 that is left by 24,
            // then right by 16, leaving bits 8..47.
            insert_op3_before(ctx, op, INDEX_op_shl, out, y, const_arg(ctx, W - len));
            make_op3(op, INDEX_op_shr, out, out, const_arg(ctx, W - len - ofs));
        }
        return finish_folding(ctx, op);
    }
    if (tcg_op_deposit_valid(ctx->type, ofs, len)) {
        // Below the top of the word the sign still comes from x, and its copies count down to just
        // above the field. If the field reaches the top, the sign is that of y and its copies move
        // up with it.
        uint64_t s = ofs + len < (unsigned)W ? t1->s_mask & ~(fm | (fm - 1))
                                             : (uint64_t)((int64_t)t2->s_mask << ofs);
        return fold_masks_zos(ctx, op, z, o, s);
    }
    if (tcg_op_supported(INDEX_op_extract2, ctx->type, 0) && ofs + len == (unsigned)W) {
        // The bits below the field, then the field from the top of y.
        TCGArg tmp = arg_temp(out) == arg_temp(y) ? scratch_arg(ctx) : out;
        // For 32 bits, offset 24 and length 8, x is shifted left by 8 and extract2 then yields
        // (tmp >> 8) | (y << 24). The intermediate needs its own temporary if the output is y,
        // which is read afterwards.
        insert_op3_before(ctx, op, INDEX_op_shl, tmp, x, const_arg(ctx, len));
        op->opc = INDEX_op_extract2;
        op->args[1] = tmp;
        op->args[2] = y;
        op->args[3] = len;
        return finish_folding(ctx, op);
    }
    if (tcg_op_supported(INDEX_op_extract2, ctx->type, 0) && ofs == 0 &&
        tcg_op_supported(INDEX_op_rotl, ctx->type, 0)) {
        // x's bits above the field with y's field on top, rotated into place.
        TCGOp *n = tcg_op_insert_before(ctx->tcg, op, INDEX_op_extract2, ctx->type, 4);
        // With x = 0xaabbccdd, y = 0x11 and length 8, extract2 gives 0x11aabbcc, and rotating left
        // by 8 gives 0xaabbcc11.
        n->args[0] = out;
        n->args[1] = x;
        n->args[2] = y;
        n->args[3] = len;
        reset_temp(ctx, out);
        make_op3(op, INDEX_op_rotl, out, out, const_arg(ctx, len));
        return finish_folding(ctx, op);
    }
    // tmp = (y & lenmask) << ofs; out = (x & ~fieldmask) | tmp.
    TCGArg tmp = scratch_arg(ctx);
    // Both reads of y are done before the output is written, and x is read by the op that first
    // writes it, so the output may be the same temporary as either input.
    insert_op3_before(ctx, op, INDEX_op_and, tmp, y, const_arg(ctx, lm));
    insert_op3_before(ctx, op, INDEX_op_shl, tmp, tmp, const_arg(ctx, ofs));
    insert_op3_before(ctx, op, INDEX_op_and, out, x, const_arg(ctx, ~fm));
    make_op3(op, INDEX_op_or, out, out, tmp);
    return finish_folding(ctx, op);
}

// Takes a word out of the pair y:x starting at bit c, which is (x >> c) | (y << (W - c)).
static bool fold_extract2(OptContext *ctx, TCGOp *op)
{
    unsigned c = op->args[3];
    int W = W_of(ctx);
    uint64_t m = width_mask(ctx);
    TCGArg out = op->args[0], x = op->args[1], y = op->args[2];
    if (arg_is_const(x) && arg_is_const(y)) {
        uint64_t vx = arg_const_val(x) & m, vy = arg_const_val(y) & m;
        return tcg_opt_gen_movi(ctx, op, out, (vx >> c) | (vy << (W - c)));
    }
    TempOptInfo *t1 = arg_info(x), *t2 = arg_info(y);
    uint64_t zx = (t1->z_mask & m) >> c, zy = (t2->z_mask << (W - c)) & m;
    uint64_t ox = (t1->o_mask & m) >> c, oy = (t2->o_mask << (W - c)) & m;
    // Where one part is known to contribute nothing, a plain shift of the other gives the result.
    if (zy == 0) {
        make_op3(op, INDEX_op_shr, out, x, const_arg(ctx, c));
        return fold_shift(ctx, op);
    }
    if (zx == 0) {
        make_op3(op, INDEX_op_shl, out, y, const_arg(ctx, W - c));
        return fold_shift(ctx, op);
    }
    return fold_masks_zos(ctx, op, zx | zy, ox | oy, 0);
}

// Computes base + (index << sh) + imm. A constant among the inputs is merged with the others as
// far as possible, and the op becomes a move, an add or a shift where that is enough.
static bool fold_lea(OptContext *ctx, TCGOp *op)
{
    TCGArg out = op->args[0], base = op->args[1], index = op->args[2];
    unsigned sh = op->args[3];
    uint64_t imm = (uint64_t)(int64_t)(intptr_t)op->args[4];
    if (arg_is_const(base)) {
        uint64_t b = arg_const_val(base);
        if (arg_is_const(index)) {
            return tcg_opt_gen_movi(ctx, op, out, (arg_const_val(index) << sh) + b + imm);
        }
        uint64_t sum = b + imm;
        if (ctx->type == TCG_TYPE_I32) {
            sum = (uint32_t)sum;
        }
        // Without a scale the op is an addition of the merged constant; with a scale and no
        // constant left it is a shift. If both remain, the lea form stays.
        if (sh == 0) {
            if (sum == 0) {
                return tcg_opt_gen_mov(ctx, op, out, index);
            }
            make_op3(op, INDEX_op_add, out, index, const_arg(ctx, sum));
            return fold_add(ctx, op);
        }
        if (sum == 0) {
            make_op3(op, INDEX_op_shl, out, index, const_arg(ctx, sh));
            return fold_shift(ctx, op);
        }
        if (b != 0) {
            // Wrapping addition: the sum only counts when it fits 32 bits.
            int64_t d = (int64_t)(b + imm);
            // For a base of 0x1000 and a displacement of 0x20 the base becomes 0 and the
            // displacement 0x1020. A sum that does not fit stays in the base, with no
            // displacement.
            if (d == (int32_t)d) {
                op->args[1] = const_arg(ctx, 0);
                op->args[4] = (TCGArg)(intptr_t)d;
            } else {
                op->args[1] = const_arg(ctx, b + imm);
                op->args[4] = 0;
            }
        }
        return finish_folding(ctx, op);
    }
    if (arg_is_const(index)) {
        uint64_t d = (arg_const_val(index) << sh) + imm;
        if (ctx->type == TCG_TYPE_I32) {
            d = (uint32_t)d;
        }
        if (d == 0) {
            return tcg_opt_gen_mov(ctx, op, out, base);
        }
        make_op3(op, INDEX_op_add, out, base, const_arg(ctx, d));
        return fold_add(ctx, op);
    }
    return finish_folding(ctx, op);
}

static bool fold_mb(OptContext *ctx, TCGOp *op)
{
    // No guest access lies between the two barriers, or prev_mb would have been cleared, so the
    // earlier one can do the work of both once it has the union of their flags.
    if (ctx->prev_mb) {
        ctx->prev_mb->args[0] |= op->args[0];
        tcg_op_remove(ctx->tcg, op);
    } else {
        ctx->prev_mb = op;
    }
    return true;
}

// Calls do not use the opcode table, as their argument counts vary. The inputs get their best
// copies first, while the facts from before the call still hold; then what the call may change is
// forgotten.
static bool fold_call(OptContext *ctx, TCGOp *op)
{
    TCGContext *s = ctx->tcg;
    int nb_oargs = TCGOP_CALLO(op), nb_iargs = TCGOP_CALLI(op);
    const TCGHelperInfo *info = (const TCGHelperInfo *)op->args[nb_oargs + nb_iargs + 1];
    int flags = info->flags;

    for (int i = 0; i < nb_oargs + nb_iargs; i++) {
        init_ts_info(ctx, arg_temp(op->args[i]));
    }
    for (int i = nb_oargs; i < nb_oargs + nb_iargs; i++) {
        TCGTemp *ts = arg_temp(op->args[i]);
        if (ts_info(ts)->next_copy != ts) {
            op->args[i] = temp_arg(find_better_copy(ts));
        }
    }
    // Either flag promises that the globals are not written. Without one, all that is known of
    // them goes, along with their places in the rings; globals not met in this block have nothing
    // to forget.
    if (!(flags & (TCG_CALL_NO_READ_GLOBALS | TCG_CALL_NO_WRITE_GLOBALS))) {
        for (int i = 0; i < s->nb_globals; i++) {
            if (ts_known_in_ebb(ctx, &s->temps[i])) {
                reset_ts(ctx, &s->temps[i]);
            }
        }
    }
    // A helper with side effects may write env behind the optimizer's back, so no slot can be
    // taken to hold its old value.
    if (!(flags & TCG_CALL_NO_SIDE_EFFECTS)) {
        remove_mem_copy_all(ctx);
    }
    for (int i = 0; i < nb_oargs; i++) {
        reset_temp(ctx, op->args[i]);
    }
    ctx->prev_mb = nullptr;
    return true;
}

// ---- Carry chains --------------------------------------------------------

// Whether x + y (+ 1 with CARRY) may carry out of the width, from what is
// known of the inputs' bits.
static bool may_carry(OptContext *ctx, TCGArg x, TCGArg y, bool carry)
{
    uint64_t m = width_mask(ctx);
    uint64_t a = arg_info(x)->z_mask & m, b = arg_info(y)->z_mask & m;
    // Each mask is the largest value its input can have. The test is written as a > m - b because
    // a + b could itself overflow for 64 bits.
    if (a > m - b) {
        return true;
    }
    // Reached when a + b is at most m, so the extra 1 carries out just when the sum is exactly the
    // maximum.
    return carry && a + b == m;
}

// Must come after the op's outputs are finished; the next op that takes a carry reads this through
// carry_in.
static void set_carry(OptContext *ctx, TCGOp *op, int state)
{
    ctx->carry_state = state;
    ctx->carry_op = op;
}

// The op keeps its form even with constant inputs, because its carry may still be wanted; just the
// value of the carry is worked out. If the consumer can do without it, squash_prev_carryout
// simplifies this op later.
static bool fold_addco(OptContext *ctx, TCGOp *op)
{
    swap_commutative(op->args[0], &op->args[1], &op->args[2]);
    TCGArg x = op->args[1], y = op->args[2];
    uint64_t m = width_mask(ctx);
    int state;
    if (arg_is_const(x) && arg_is_const(y)) {
        uint64_t vx = arg_const_val(x) & m, vy = arg_const_val(y) & m;
        // A sum that wrapped is smaller than its operand: 0xffffffff + 1 gives 0 in 32 bits, which
        // is below 0xffffffff, so the carry is 1.
        state = ((vx + vy) & m) < vx;
    } else if (arg_is_const_val(y, 0)) {
        state = 0;
    } else if (arg_is_const(y)) {
        state = -1;
    } else {
        state = may_carry(ctx, x, y, false) ? -1 : 0;
    }
    // The state was computed above because this resets the output, which may also be an input.
    finish_folding(ctx, op);
    set_carry(ctx, op, state);
    return true;
}

static bool fold_subbo(OptContext *ctx, TCGOp *op)
{
    TCGArg x = op->args[1], y = op->args[2];
    uint64_t m = width_mask(ctx);
    int state = -1;
    if (arg_is_const_val(y, 0)) {
        state = 0;
    } else if (arg_is_const(x) && arg_is_const(y)) {
        // For subtraction the carry is a borrow, set when x is below y as an unsigned number.
        state = (arg_const_val(x) & m) < (arg_const_val(y) & m);
    }
    finish_folding(ctx, op);
    set_carry(ctx, op, state);
    return true;
}

// The carry-out of the previous carry op is no longer needed: the op
// becomes its plain form.  Its output already holds the same value, so
// nothing known about it changes.
static void squash_prev_carryout(OptContext *ctx)
{
    TCGOp *p = ctx->carry_op;
    TCGType type = (TCGType)TCGOP_TYPE(p);
    switch (p->opc) {
    case INDEX_op_addco:
        p->opc = INDEX_op_add;
        break;
    case INDEX_op_addcio:
        p->opc = INDEX_op_addci;
        break;
    case INDEX_op_subbo:
        p->opc = INDEX_op_sub;
        break;
    case INDEX_op_subbio:
        p->opc = INDEX_op_subbi;
        break;
    // These two have a carry-in of 1 built in, so the plain form must still account for it in the
    // value.
    case INDEX_op_addc1o:
    case INDEX_op_subb1o: {
        bool add = p->opc == INDEX_op_addc1o;
        TCGTemp *y = arg_temp(p->args[2]);
        if (add && y->kind == TEMP_CONST) {
            p->opc = INDEX_op_add;
            p->args[2] = temp_arg(tcg_constant_internal(type, y->val + 1));
        } else if (!add && y->kind == TEMP_CONST) {
            p->opc = INDEX_op_add;
            // x - y - 1 equals x + ~y, since ~y is -y - 1: for y = 5 the constant added is -6.
            p->args[2] = temp_arg(tcg_constant_internal(type, ~y->val));
        } else {
            p->opc = add ? INDEX_op_add : INDEX_op_sub;
            // Without a constant to absorb it, the 1 becomes an op of its own right after this
            // one, so that no reader sees the output in between.
            TCGOp *n = tcg_op_insert_after(ctx->tcg, p, INDEX_op_add, type, 3);
            n->args[0] = p->args[0];
            n->args[1] = p->args[0];
            n->args[2] = temp_arg(tcg_constant_internal(type, add ? 1 : -1));
        }
        init_ts_info(ctx, arg_temp(p->args[2]));
        break;
    }
    default:
        OPT_ASSERT(!"a carry-out op to squash");
    }
}

// The carry into OP: 0, 1 or -1 when unknown.
static int carry_in(OptContext *ctx)
{
    // Fetches and uses up the recorded carry. If it is known, the op that made it loses its carry
    // output, so the caller must then rewrite its own op to a form that takes no carry in.
    int c = ctx->carry_op ? ctx->carry_state : -1;
    if (c >= 0) {
        squash_prev_carryout(ctx);
    }
    ctx->carry_op = nullptr;
    ctx->carry_state = -1;
    return c;
}

// A constant input below the maximum of the width: incremented, it takes
// in a carry of 1.
static bool const_below_max(OptContext *ctx, TCGArg a)
{
    uint64_t m = width_mask(ctx);
    return arg_is_const(a) && (arg_const_val(a) & m) != m;
}

// With an unknown carry the op stays. A carry of 0 makes it a plain addco; a carry of 1 is merged
// into a constant input or, failing that, into the form with a built-in 1.
static bool fold_addcio(OptContext *ctx, TCGOp *op)
{
    swap_commutative(op->args[0], &op->args[1], &op->args[2]);
    int c = carry_in(ctx);
    TCGArg x = op->args[1], y = op->args[2];
    if (c < 0) {
        int state = may_carry(ctx, x, y, true) ? -1 : 0;
        finish_folding(ctx, op);
        set_carry(ctx, op, state);
        return true;
    }
    op->opc = INDEX_op_addco;
    if (c == 0) {
        return fold_addco(ctx, op);
    }
    static const int const_inputs[] = {2, 1};
    for (int i : const_inputs) {
        if (const_below_max(ctx, op->args[i])) {
            // Adding the 1 to the constant gives the same sum and the same carry out, as the
            // constant does not wrap: x + 7 + 1 becomes x + 8.
            set_const_input(ctx, op, i, arg_const_val(op->args[i]) + 1);
            return fold_addco(ctx, op);
        }
    }
    uint64_t m = width_mask(ctx);
    // With an input at the maximum, the 1 makes it 2^W: the sum is the other input and the carry
    // out is 1 whatever that input is.
    bool has_max = (arg_is_const(x) && (arg_const_val(x) & m) == m) ||
                   (arg_is_const(y) && (arg_const_val(y) & m) == m);
    int state = has_max ? 1 : may_carry(ctx, x, y, true) ? -1 : 0;
    op->opc = INDEX_op_addc1o;
    finish_folding(ctx, op);
    set_carry(ctx, op, state);
    return true;
}

static bool fold_addci(OptContext *ctx, TCGOp *op)
{
    swap_commutative(op->args[0], &op->args[1], &op->args[2]);
    int c = carry_in(ctx);
    if (c < 0) {
        return finish_folding(ctx, op);
    }
    op->opc = INDEX_op_add;
    if (c == 1) {
        if (arg_is_const(op->args[2])) {
            // No carry out is needed here, so the constant may wrap to 0, which still gives the
            // right value.
            set_const_input(ctx, op, 2, arg_const_val(op->args[2]) + 1);
        } else {
            TCGArg out = op->args[0];
            insert_op3_before(ctx, op, INDEX_op_add, out, op->args[1], op->args[2]);
            make_op3(op, INDEX_op_add, out, out, const_arg(ctx, 1));
        }
    }
    return fold_add(ctx, op);
}

// x - y - borrow. A known borrow of 0 leaves a subtraction; a borrow of 1 is merged into a
// constant y as x + ~y, or subtracted by a second op.
static bool fold_subbi(OptContext *ctx, TCGOp *op)
{
    int c = carry_in(ctx);
    if (c < 0) {
        return finish_folding(ctx, op);
    }
    if (c == 0) {
        op->opc = INDEX_op_sub;
        return fold_sub(ctx, op);
    }
    if (arg_is_const(op->args[2])) {
        op->opc = INDEX_op_add;
        set_const_input(ctx, op, 2, ~arg_const_val(op->args[2]));
        return fold_add(ctx, op);
    }
    TCGArg out = op->args[0];
    insert_op3_before(ctx, op, INDEX_op_sub, out, op->args[1], op->args[2]);
    make_op3(op, INDEX_op_add, out, out, const_arg(ctx, ~0ull));
    return fold_add(ctx, op);
}

static bool fold_subbio(OptContext *ctx, TCGOp *op)
{
    int c = carry_in(ctx);
    if (c < 0) {
        finish_folding(ctx, op);
        set_carry(ctx, op, -1);
        return true;
    }
    op->opc = INDEX_op_subbo;
    if (c == 0) {
        return fold_subbo(ctx, op);
    }
    uint64_t m = width_mask(ctx);
    TCGArg x = op->args[1], y = op->args[2];
    // x - y - 1 is x - (y + 1) with the same borrow as long as y + 1 does not wrap, which is why
    // the maximum is excluded.
    if (const_below_max(ctx, y)) {
        set_const_input(ctx, op, 2, arg_const_val(y) + 1);
        return fold_subbo(ctx, op);
    }
    // Taking the 1 from x instead works for any x but 0, which would wrap and lose the borrow.
    if (arg_is_const(x) && (arg_const_val(x) & m) != 0) {
        set_const_input(ctx, op, 1, arg_const_val(x) - 1);
        return fold_subbo(ctx, op);
    }
    // With y at the maximum, y + 1 is 2^W, above any x, so the borrow out is 1.
    bool y_max = arg_is_const(y) && (arg_const_val(y) & m) == m;
    op->opc = INDEX_op_subb1o;
    finish_folding(ctx, op);
    set_carry(ctx, op, y_max ? 1 : -1);
    return true;
}

// ---- Vector rules ----------------------------------------------------------

// out = (a & b) | (~a & c).
static bool fold_bitsel_vec(OptContext *ctx, TCGOp *op)
{
    TCGArg out = op->args[0], a = op->args[1], b = op->args[2], c = op->args[3];
    // Both CPU features are needed for the forms chosen under this flag.
    bool have_vl =
        (cpuinfo & (CPUINFO_AVX512F | CPUINFO_AVX512VL)) == (CPUINFO_AVX512F | CPUINFO_AVX512VL);
    if (args_are_copies(b, c)) {
        return tcg_opt_gen_mov(ctx, op, out, b);
    }
    if (arg_is_const_val(b, ~0ull) && arg_is_const_val(c, 0)) {
        return tcg_opt_gen_mov(ctx, op, out, a);
    }
    if (arg_is_const_val(b, 0) && arg_is_const_val(c, ~0ull)) {
        if (have_vl) {
            op->opc = INDEX_op_not_vec;
            op->args[1] = a;
        } else {
            // Inverting by XOR with all ones needs no special host support.
            make_op3(op, INDEX_op_xor_vec, out, a, const_arg(ctx, ~0ull));
        }
        return finish_folding(ctx, op);
    }
    // a | (~a & c) is a | c: where a is 0 the second part is c itself.
    if (arg_is_const_val(b, ~0ull)) {
        make_op3(op, INDEX_op_or_vec, out, a, c);
        return fold_or(ctx, op);
    }
    if (arg_is_const_val(b, 0)) {
        make_op3(op, INDEX_op_andc_vec, out, c, a);
        return finish_folding(ctx, op);
    }
    if (arg_is_const_val(c, 0)) {
        make_op3(op, INDEX_op_and_vec, out, a, b);
        return fold_and(ctx, op);
    }
    if (arg_is_const_val(c, ~0ull) && have_vl) {
        // (a & b) | ~a is b | ~a, the form of orc with b first.
        make_op3(op, INDEX_op_orc_vec, out, b, a);
        return finish_folding(ctx, op);
    }
    return finish_folding(ctx, op);
}

static bool fold_cmp_vec(OptContext *ctx, TCGOp *op)
{
    // There is no preferred operand, so 0 is passed as the destination. Swapping the compared
    // values mirrors the condition, LT to GT, but does not invert it.
    if (swap_commutative((TCGArg)0, &op->args[1], &op->args[2])) {
        op->args[3] = tcg_swap_cond((TCGCond)op->args[3]);
    }
    return finish_folding(ctx, op);
}

// out = cond(c1, c2) ? v1 : v2.
static bool fold_cmpsel_vec(OptContext *ctx, TCGOp *op)
{
    if (args_are_copies(op->args[3], op->args[4])) {
        return tcg_opt_gen_mov(ctx, op, op->args[0], op->args[3]);
    }
    if (swap_commutative((TCGArg)0, &op->args[1], &op->args[2])) {
        op->args[5] = tcg_swap_cond((TCGCond)op->args[5]);
    }
    if (swap_commutative(op->args[0], &op->args[3], &op->args[4])) {
        // Exchanging the two chosen values needs the opposite condition, not the mirrored one as
        // above.
        op->args[5] = tcg_invert_cond((TCGCond)op->args[5]);
    }
    return finish_folding(ctx, op);
}

static bool is_env(TCGArg a)
{
    return arg_temp(a) == tcgv_ptr_temp(tcg_env);
}

static int type_bytes(TCGType t)
{
    switch (t) {
    case TCG_TYPE_I32:
        return 4;
    case TCG_TYPE_V128:
        return 16;
    case TCG_TYPE_V256:
        return 32;
    default:
        return 8;
    }
}

// Loads of a whole register from env. A known copy of the slot replaces the load by a move;
// otherwise the loaded temporary becomes the copy that later loads can use. Other base addresses
// are not tracked.
static bool fold_ld_memcopy(OptContext *ctx, TCGOp *op)
{
    if (!is_env(op->args[1])) {
        return finish_folding(ctx, op);
    }
    intptr_t ofs = op->args[2];
    TCGType type = ctx->type;
    TCGTemp *src = find_mem_copy_for(ctx, type, ofs);
    // The base type is compared as well, since the move stands for the whole value of the load.
    if (src && src->base_type == type) {
        return tcg_opt_gen_mov(ctx, op, op->args[0], temp_arg(src));
    }
    reset_temp(ctx, op->args[0]);
    record_mem_copy(ctx, type, arg_temp(op->args[0]), ofs, ofs + type_bytes(type) - 1);
    return true;
}

static bool fold_ld(OptContext *ctx, TCGOp *op)
{
    uint64_t z = ~0ull, s = 0;
    switch (op->opc) {
    case INDEX_op_ld8u:
        z = 0xff;
        break;
    case INDEX_op_ld8s:
        // The marked bits start at the sign bit of the loaded byte, bit 7, which counts as one of
        // its own copies.
        s = 0xffffffffffffff80ull;
        break;
    case INDEX_op_ld16u:
        z = 0xffff;
        break;
    case INDEX_op_ld16s:
        s = 0xffffffffffff8000ull;
        break;
    case INDEX_op_ld32u:
        z = 0xffffffffull;
        break;
    case INDEX_op_ld32s:
        s = 0xffffffff80000000ull;
        break;
    default:
        return fold_ld_memcopy(ctx, op);
    }
    return fold_masks_zos(ctx, op, z, 0, s);
}

// Keeps the env records true across a store: overlapping ones are dropped, and a full store adds
// the stored value as the new copy of the slot. Partial stores add nothing, as they hold just a
// part of their source.
static bool fold_st(OptContext *ctx, TCGOp *op)
{
    TCGArg base = op->args[1];
    intptr_t ofs = op->args[2];
    if (!is_env(base)) {
        // An unknown base may point into env, so any slot may have changed.
        remove_mem_copy_all(ctx);
        return true;
    }
    switch (op->opc) {
    case INDEX_op_st8:
        remove_mem_copy_in(ctx, ofs, ofs);
        return true;
    case INDEX_op_st16:
        remove_mem_copy_in(ctx, ofs, ofs + 1);
        return true;
    case INDEX_op_st32:
        remove_mem_copy_in(ctx, ofs, ofs + 3);
        return true;
    default: {
        TCGType type = ctx->type;
        TCGTemp *v = arg_temp(op->args[0]);
        // Looked up before the records are removed, while the slot's old contents are still known.
        if (v->kind == TEMP_CONST && find_mem_copy_for(ctx, type, ofs) == v) {
            // The slot already holds this very constant.
            tcg_op_remove(ctx->tcg, op);
            return true;
        }
        // In this order, so that the new record is not removed together with the old ones.
        remove_mem_copy_in(ctx, ofs, ofs + type_bytes(type) - 1);
        record_mem_copy(ctx, type, v, ofs, ofs + type_bytes(type) - 1);
        return true;
    }
    }
}

// A guest load. It ends the run of mergeable barriers, since one after it may not move before it,
// and narrow loads leave bits known from their extension.
static bool fold_zuvo_ld(OptContext *ctx, TCGOp *op)
{
    ctx->prev_mb = nullptr;
    MemOp mop = get_memop(op->args[2]);
    // The size field is the log2 of the byte count: 0 gives 8 bits, 2 gives 32.
    int bits = 8 << (mop & MO_SIZE);
    if (bits >= 64) {
        return finish_folding(ctx, op);
    }
    if (mop & MO_SIGN) {
        return fold_masks_zos(ctx, op, ~0ull, 0, (uint64_t)(INT64_MIN >> (64 - bits)));
    }
    return fold_masks_zos(ctx, op, (1ull << bits) - 1, 0, 0);
}

// A constant element becomes a constant vector, held as its replicated 64-bit pattern; the vector
// logic rules fold on that pattern.
static bool fold_dup_vec(OptContext *ctx, TCGOp *op)
{
    if (arg_is_const(op->args[1])) {
        return tcg_opt_gen_movi(ctx, op, op->args[0],
                                dup_const(TCGOP_VECE(op), arg_const_val(op->args[1])));
    }
    return finish_folding(ctx, op);
}

// Walks the block once from start to end. For each op the arguments are made known, inputs are
// replaced by their best copies, and the rule for the opcode rewrites the op or records what is
// known of its output.
void tcg_optimize(TCGContext *s)
{
    OptContext ctx = {};
    ctx.tcg = s;
    ctx.carry_state = -1;

    for (int i = 0; i < s->nb_temps; ++i) {
        // What other passes left in state_ptr must go: it would be taken for a TempOptInfo, and
        // block number 0 could pass as current.
        s->temps[i].state_ptr = nullptr;
    }

    TCGOp *op, *op_next;
    // The next op is fetched before the rule runs, so a rule may remove this op. Ops it inserts
    // next to this one are not visited, so it has to set the state of what they write.
    ZTAILQ_FOREACH_SAFE(op, &s->ops, link, op_next)
    {
        TCGOpcode opc = (TCGOpcode)op->opc;
        const TCGOpDef *def;

        if (opc == INDEX_op_call) {
            fold_call(&ctx, op);
            continue;
        }
        def = &tcg_op_defs[opc];
        for (int i = 0; i < def->nb_oargs + def->nb_iargs; i++) {
            init_ts_info(&ctx, arg_temp(op->args[i]));
        }
        // Done before the rule looks at the op: a copy of a constant is read as the constant
        // itself, and uses of short-lived copies move to the preferred one.
        for (int i = def->nb_oargs; i < def->nb_oargs + def->nb_iargs; i++) {
            TCGTemp *ts = arg_temp(op->args[i]);
            if (ts_info(ts)->next_copy != ts) {
                op->args[i] = temp_arg(find_better_copy(ts));
            }
        }
        ctx.type = (TCGType)TCGOP_TYPE(op);

        bool done = false;
        switch (opc) {
        case INDEX_op_mov:
        case INDEX_op_mov_vec:
            done = tcg_opt_gen_mov(&ctx, op, op->args[0], op->args[1]);
            break;
        case INDEX_op_add:
        case INDEX_op_add_vec:
            done = fold_add(&ctx, op);
            break;
        case INDEX_op_sub:
        case INDEX_op_sub_vec:
            done = fold_sub(&ctx, op);
            break;
        case INDEX_op_and:
        case INDEX_op_and_vec:
            done = fold_and(&ctx, op);
            break;
        case INDEX_op_or:
        case INDEX_op_or_vec:
            done = fold_or(&ctx, op);
            break;
        case INDEX_op_xor:
        case INDEX_op_xor_vec:
            done = fold_xor(&ctx, op);
            break;
        case INDEX_op_andc:
        case INDEX_op_andc_vec:
            done = fold_andc(&ctx, op);
            break;
        case INDEX_op_orc:
        case INDEX_op_orc_vec:
            done = fold_orc(&ctx, op);
            break;
        case INDEX_op_divu:
        case INDEX_op_remu:
        case INDEX_op_divs:
        case INDEX_op_rems:
            done = fold_divrem(&ctx, op);
            break;
        case INDEX_op_eqv:
        case INDEX_op_eqv_vec:
            done = fold_eqv(&ctx, op);
            break;
        case INDEX_op_nand:
        case INDEX_op_nand_vec:
            done = fold_nand(&ctx, op);
            break;
        case INDEX_op_nor:
        case INDEX_op_nor_vec:
            done = fold_nor(&ctx, op);
            break;
        case INDEX_op_muls2:
        case INDEX_op_mulu2:
            done = fold_mul2(&ctx, op);
            break;
        case INDEX_op_smin:
        case INDEX_op_smax:
        case INDEX_op_umin:
        case INDEX_op_umax:
            done = fold_minmax(&ctx, op);
            break;
        case INDEX_op_mul:
        case INDEX_op_mulsh:
        case INDEX_op_muluh:
            done = fold_mul(&ctx, op);
            break;
        case INDEX_op_shl:
        case INDEX_op_shr:
        case INDEX_op_sar:
        case INDEX_op_rotl:
        case INDEX_op_rotr:
            done = fold_shift(&ctx, op);
            break;
        case INDEX_op_not:
        case INDEX_op_not_vec:
            done = fold_not(&ctx, op);
            break;
        case INDEX_op_neg:
        case INDEX_op_ctpop:
            done = fold_unary(&ctx, op);
            break;
        case INDEX_op_ext_i32_i64:
        case INDEX_op_extu_i32_i64:
        case INDEX_op_extrl_i64_i32:
        case INDEX_op_extrh_i64_i32:
            done = fold_ext(&ctx, op);
            break;
        case INDEX_op_bswap16:
        case INDEX_op_bswap32:
        case INDEX_op_bswap64:
        case INDEX_op_revbit8:
        case INDEX_op_revbit32:
        case INDEX_op_revbit64:
            done = fold_bswap(&ctx, op);
            break;
        case INDEX_op_clz:
        case INDEX_op_ctz:
            done = fold_count_zeros(&ctx, op);
            break;
        case INDEX_op_extract:
            done = fold_extract(&ctx, op);
            break;
        case INDEX_op_sextract:
            done = fold_sextract(&ctx, op);
            break;
        case INDEX_op_deposit:
            done = fold_deposit(&ctx, op);
            break;
        case INDEX_op_extract2:
            done = fold_extract2(&ctx, op);
            break;
        case INDEX_op_lea:
            done = fold_lea(&ctx, op);
            break;
        case INDEX_op_brcond:
            done = fold_brcond(&ctx, op);
            break;
        case INDEX_op_setcond:
            done = fold_setcond(&ctx, op, false);
            break;
        case INDEX_op_negsetcond:
            done = fold_setcond(&ctx, op, true);
            break;
        case INDEX_op_movcond:
            done = fold_movcond(&ctx, op);
            break;
        case INDEX_op_mb:
            done = fold_mb(&ctx, op);
            break;
        case INDEX_op_ld8u:
        case INDEX_op_ld8s:
        case INDEX_op_ld16u:
        case INDEX_op_ld16s:
        case INDEX_op_ld32u:
        case INDEX_op_ld32s:
        case INDEX_op_ld:
        case INDEX_op_ld_vec:
            done = fold_ld(&ctx, op);
            break;
        case INDEX_op_st8:
        case INDEX_op_st16:
        case INDEX_op_st32:
        case INDEX_op_st:
        case INDEX_op_st_vec:
            done = fold_st(&ctx, op);
            break;
        case INDEX_op_zuvo_ld:
            done = fold_zuvo_ld(&ctx, op);
            break;
        case INDEX_op_zuvo_st:
        case INDEX_op_zuvo_ld2:
        case INDEX_op_zuvo_st2:
        case INDEX_op_zuvo_atomic:
        case INDEX_op_zuvo_ld_vec:
        case INDEX_op_zuvo_st_vec:
            // A barrier after this access must not be merged into one before it.
            ctx.prev_mb = nullptr;
            done = finish_folding(&ctx, op);
            break;
        case INDEX_op_dup_vec:
            done = fold_dup_vec(&ctx, op);
            break;
        case INDEX_op_bitsel_vec:
            done = fold_bitsel_vec(&ctx, op);
            break;
        case INDEX_op_cmp_vec:
            done = fold_cmp_vec(&ctx, op);
            break;
        case INDEX_op_cmpsel_vec:
            done = fold_cmpsel_vec(&ctx, op);
            break;
        case INDEX_op_addco:
            done = fold_addco(&ctx, op);
            break;
        case INDEX_op_subbo:
            done = fold_subbo(&ctx, op);
            break;
        case INDEX_op_addcio:
            done = fold_addcio(&ctx, op);
            break;
        case INDEX_op_addci:
            done = fold_addci(&ctx, op);
            break;
        case INDEX_op_subbi:
            done = fold_subbi(&ctx, op);
            break;
        case INDEX_op_subbio:
            done = fold_subbio(&ctx, op);
            break;
        case INDEX_op_addc1o:
        case INDEX_op_subb1o:
            // The carry these produce is not worked out here, and the record of an earlier op must
            // not be taken for it.
            ctx.carry_op = nullptr;
            ctx.carry_state = -1;
            done = finish_folding(&ctx, op);
            break;
        case INDEX_op_set_label:
        case INDEX_op_br:
        case INDEX_op_exit_tb:
        case INDEX_op_goto_tb:
        case INDEX_op_goto_ptr:
        case INDEX_op_x86_frame_call:
        case INDEX_op_x86_frame_ret:
            // Other paths may join at a label, and control leaves at the rest, so nothing known so
            // far may be used for the ops that follow.
            finish_ebb(&ctx);
            done = true;
            break;
        default:
            break;
        }
        if (!done) {
            // An opcode without a rule may still write outputs, and their old facts would be wrong
            // for whatever reads them next.
            finish_folding(&ctx, op);
        }
    }
}
