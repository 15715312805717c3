// The optimizer: one forward pass over a block's ops that propagates
// copies, tracks known-zero, known-one and sign-copy bits, remembers which
// temporaries hold which bytes of the CPU state, folds constants and
// conditions, and merges memory barriers.
#include "tcg/optimize.h"

#include "tcg/helper-info.h"
#include "tcg/tcg-internal.h"
#include "util/interval-tree.h"

#define OPT_ASSERT(X) tcg_assert_in(X, "tcg/optimize")

namespace
{

struct MemCopyInfo {
    IntervalTreeNode itree;
    MemCopyInfo *next;
    TCGTemp *ts;
    TCGType type;
};

struct TempOptInfo {
    TCGTemp *prev_copy;
    TCGTemp *next_copy;
    MemCopyInfo *mem_copy;
    uint64_t z_mask;
    uint64_t o_mask;
    uint64_t s_mask;
};

struct OptContext {
    TCGContext *tcg;
    TCGOp *prev_mb;
    TCGTempSet temps_used;
    RBRootLeftCached mem_copy;
    MemCopyInfo *mem_free;
    TCGType type;
    int carry_state;
    TCGOp *carry_op; // the op whose carry carry_state describes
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

static int64_t sext32(uint64_t x)
{
    return (int32_t)x;
}

// ---- Temporary state ---------------------------------------------------

static void init_ts_info(OptContext *ctx, TCGTemp *ts)
{
    size_t idx = temp_idx(ts);
    if (tcg_tempset_test(&ctx->temps_used, idx)) {
        return;
    }
    tcg_tempset_set(&ctx->temps_used, idx);

    TempOptInfo *ti = ts_info(ts);
    if (ti == nullptr) {
        ti = (TempOptInfo *)tcg_malloc(sizeof(TempOptInfo));
        ts->state_ptr = ti;
    }
    ti->next_copy = ts;
    ti->prev_copy = ts;
    ti->mem_copy = nullptr;
    if (ts->kind == TEMP_CONST) {
        uint64_t v = ts->val;
        ti->z_mask = ti->o_mask = v;
        int rep = __builtin_clrsbll((int64_t)v);
        ti->s_mask = (uint64_t)(INT64_MIN >> rep);
    } else {
        ti->z_mask = ~0ull;
        ti->o_mask = 0;
        ti->s_mask = 0;
    }
}

static TCGTemp *find_better_copy(TCGTemp *ts)
{
    if (temp_readonly(ts)) {
        return ts;
    }
    TCGTemp *g = ts;
    for (TCGTemp *i = ts_info(ts)->next_copy; i != ts; i = ts_info(i)->next_copy) {
        if (i->kind > g->kind) {
            g = i;
            if (g->kind == TEMP_CONST || g->kind == TEMP_FIXED) {
                break;
            }
        }
    }
    return g;
}

static bool ts_are_copies(TCGTemp *ts1, TCGTemp *ts2)
{
    if (ts1 == ts2) {
        return true;
    }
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

static void remove_mem_copy_in(OptContext *ctx, uint64_t s, uint64_t l)
{
    while (true) {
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

static void reset_ts(OptContext *ctx, TCGTemp *ts)
{
    TempOptInfo *ti = ts_info(ts);
    TCGTemp *pts = ti->prev_copy;
    TCGTemp *nts = ti->next_copy;

    ts_info(nts)->prev_copy = pts;
    ts_info(pts)->next_copy = nts;
    ti->next_copy = ts;
    ti->prev_copy = ts;
    ti->z_mask = ~0ull;
    ti->o_mask = 0;
    ti->s_mask = 0;

    if (ti->mem_copy) {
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
    ts = find_better_copy(ts);
    mc->ts = ts;
    TempOptInfo *ti = ts_info(ts);
    MemCopyInfo **tail = &ti->mem_copy;
    while (*tail) {
        tail = &(*tail)->next;
    }
    *tail = mc;
}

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

static bool tcg_opt_gen_mov(OptContext *ctx, TCGOp *op, TCGArg dst, TCGArg src)
{
    TCGTemp *dst_ts = arg_temp(dst);
    TCGTemp *src_ts = arg_temp(src);

    if (ts_are_copies(dst_ts, src_ts)) {
        tcg_op_remove(ctx->tcg, op);
        return true;
    }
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

    if (src_ts->type == dst_ts->type) {
        TempOptInfo *ni = ts_info(si->next_copy);
        di->next_copy = si->next_copy;
        di->prev_copy = src_ts;
        ni->prev_copy = dst_ts;
        si->next_copy = dst_ts;
        if (si->mem_copy && dst_ts->kind > src_ts->kind) {
            di->mem_copy = si->mem_copy;
            for (MemCopyInfo *mc = di->mem_copy; mc; mc = mc->next) {
                mc->ts = dst_ts;
            }
            si->mem_copy = nullptr;
        }
    } else if (dst_ts->type == TCG_TYPE_I64) {
        di->o_mask = (uint32_t)si->o_mask;
        di->z_mask = si->z_mask | 0xffffffff00000000ull;
        di->s_mask = (uint64_t)INT64_MIN;
    } else {
        di->z_mask = sext32(si->z_mask);
        di->o_mask = sext32(si->o_mask);
        di->s_mask = si->s_mask | 0xffffffff80000000ull;
    }
    return true;
}

static bool tcg_opt_gen_movi(OptContext *ctx, TCGOp *op, TCGArg dst, uint64_t val)
{
    TCGType type = ctx->type;
    if (type == TCG_TYPE_I32) {
        val = (uint32_t)val;
    }
    TCGTemp *tv = tcg_constant_internal(type, val);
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
        r = ux ? (W == 32 ? __builtin_clz(ux) : __builtin_clzll(ux)) : y;
        break;
    case INDEX_op_ctz:
        r = ux ? __builtin_ctzll(ux) : y;
        break;
    case INDEX_op_ctpop:
        r = __builtin_popcountll(ux);
        break;
    case INDEX_op_bswap16:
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
    if (type == TCG_TYPE_I32) {
        r = (uint64_t)(int64_t)(int32_t)r;
    }
    *res = r;
    return true;
}

static bool fold_masks_zosa(OptContext *ctx, TCGOp *op, uint64_t z, uint64_t o, uint64_t s,
                            uint64_t a)
{
    if (ctx->type == TCG_TYPE_I32) {
        if ((uint32_t)z == (uint32_t)o) {
            return tcg_opt_gen_movi(ctx, op, op->args[0], sext32(z));
        }
        if ((uint32_t)a == 0) {
            return tcg_opt_gen_mov(ctx, op, op->args[0], op->args[1]);
        }
        z = sext32(z);
        o = sext32(o);
        s |= 0xffffffff80000000ull;
    } else if (ctx->type == TCG_TYPE_I64) {
        if (z == o) {
            return tcg_opt_gen_movi(ctx, op, op->args[0], z);
        }
        if (a == 0) {
            return tcg_opt_gen_mov(ctx, op, op->args[0], op->args[1]);
        }
    } else {
        reset_temp(ctx, op->args[0]);
        return true;
    }
    reset_temp(ctx, op->args[0]);
    // Leading known sign copies: from s, from the known-zero and from the
    // known-one prefixes.
    int ls = ~s ? __builtin_clzll(~s) : 64;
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

static bool finish_folding(OptContext *ctx, TCGOp *op)
{
    const TCGOpDef *def = &tcg_op_defs[op->opc];
    for (int i = 0; i < def->nb_oargs; i++) {
        reset_temp(ctx, op->args[i]);
    }
    return true;
}

static bool fold_const1(OptContext *ctx, TCGOp *op)
{
    if (arg_is_const(op->args[1])) {
        uint64_t r;
        if (do_constant_folding_2((TCGOpcode)op->opc, ctx->type, arg_const_val(op->args[1]), 0,
                                  &r)) {
            return tcg_opt_gen_movi(ctx, op, op->args[0], r);
        }
    }
    return false;
}

static bool fold_const2(OptContext *ctx, TCGOp *op)
{
    if (arg_is_const(op->args[1]) && arg_is_const(op->args[2])) {
        uint64_t r;
        if (do_constant_folding_2((TCGOpcode)op->opc, ctx->type, arg_const_val(op->args[1]),
                                  arg_const_val(op->args[2]), &r)) {
            return tcg_opt_gen_movi(ctx, op, op->args[0], r);
        }
    }
    return false;
}

static bool swap_commutative(TCGArg dest, TCGArg *p1, TCGArg *p2)
{
    TCGArg a1 = *p1, a2 = *p2;
    int sum = 0;
    sum += arg_is_const(a1) ? (arg_const_val(a1) == 0 ? 1 : 2) : 0;
    sum -= arg_is_const(a2) ? (arg_const_val(a2) == 0 ? 1 : 2) : 0;
    if (sum > 0 || (sum == 0 && dest == a2)) {
        *p1 = a2;
        *p2 = a1;
        return true;
    }
    return false;
}

static bool fold_const2_commutative(OptContext *ctx, TCGOp *op)
{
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
        if ((xi->z_mask & ~c & m) == 0) {
            TCGTemp *z = tcg_constant_internal(ctx->type, 0);
            init_ts_info(ctx, z);
            *p2 = temp_arg(z);
            *pcond = cond == TCG_COND_TSTEQ ? TCG_COND_EQ : TCG_COND_NE;
            return -1;
        }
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

static void finish_ebb(OptContext *ctx)
{
    ctx->prev_mb = nullptr;
    ctx->carry_op = nullptr;
    ctx->carry_state = -1;
    tcg_tempset_clear(&ctx->temps_used);
    remove_mem_copy_all(ctx);
}

static bool fold_brcond(OptContext *ctx, TCGOp *op)
{
    int i = do_constant_folding_cond1(ctx, op, 0, &op->args[0], &op->args[1], &op->args[2]);
    if (i == 0) {
        tcg_op_remove(ctx->tcg, op);
        return true;
    }
    if (i > 0) {
        TCGLabel *l = arg_label(op->args[3]);
        remove_label_use(op, 3);
        op->opc = INDEX_op_br;
        op->args[0] = label_arg(l);
        add_label_use(l, op);
        finish_ebb(ctx);
        return true;
    }
    ctx->prev_mb = nullptr;
    return true;
}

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
    uint64_t t = neg ? ~0ull : 1;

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
        TCGOp *sh = tcg_op_insert_before(ctx->tcg, op, INDEX_op_shr, type, 3);
        sh->args[0] = out;
        sh->args[1] = x;
        sh->args[2] = const_arg(ctx, k);
        op->opc = INDEX_op_and;
        op->args[1] = out;
        op->args[2] = const_arg(ctx, 1);
    }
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
    reset_temp(ctx, out);
    return 1;
}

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
        return fold_masks_zos(ctx, op, ~0ull, 0, ~0ull);
    }
    return fold_masks_zos(ctx, op, 1, 0, 0);
}

static bool fold_movcond(OptContext *ctx, TCGOp *op)
{
    if (args_are_copies(op->args[3], op->args[4])) {
        return tcg_opt_gen_mov(ctx, op, op->args[0], op->args[3]);
    }
    int i =
        do_constant_folding_cond1(ctx, op, op->args[0], &op->args[1], &op->args[2], &op->args[5]);
    if (i >= 0) {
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
            op->opc = opc;
            op->args[3] = cond;
            return fold_setcond(ctx, op, opc == INDEX_op_negsetcond);
        }
    }
    TempOptInfo *tt = arg_info(op->args[3]), *ft = arg_info(op->args[4]);
    return fold_masks_zos(ctx, op, tt->z_mask | ft->z_mask, tt->o_mask & ft->o_mask,
                          tt->s_mask & ft->s_mask);
}

// ---- Per-op rules --------------------------------------------------------

static bool fold_extract(OptContext *ctx, TCGOp *op);

static bool fold_and(OptContext *ctx, TCGOp *op)
{
    if (fold_const2_commutative(ctx, op)) {
        return true;
    }
    TempOptInfo *t1 = arg_info(op->args[1]), *t2 = arg_info(op->args[2]);
    if (args_are_copies(op->args[1], op->args[2])) {
        return tcg_opt_gen_mov(ctx, op, op->args[0], op->args[1]);
    }
    uint64_t a_mask = t1->z_mask & ~t2->o_mask;
    bool is_copy = ctx->type == TCG_TYPE_I32 ? (uint32_t)a_mask == 0 : a_mask == 0;
    if (!is_copy && arg_is_const(op->args[2])) {
        // A run of low ones the back end extracts directly.
        uint64_t c = arg_const_val(op->args[2]);
        if (ctx->type == TCG_TYPE_I32) {
            c = (uint32_t)c;
        }
        int k = c == 0xff                                           ? 8
                : c == 0xffff                                       ? 16
                : (c == 0xffffffffull && ctx->type == TCG_TYPE_I64) ? 32
                                                                    : 0;
        if (k) {
            op->opc = INDEX_op_extract;
            op->args[2] = 0;
            op->args[3] = k;
            return fold_extract(ctx, op);
        }
    }
    return fold_masks_zosa(ctx, op, t1->z_mask & t2->z_mask, t1->o_mask & t2->o_mask,
                           t1->s_mask & t2->s_mask, a_mask);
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
    return fold_masks_zosa(ctx, op, t1->z_mask | t2->z_mask, t1->o_mask | t2->o_mask,
                           t1->s_mask & t2->s_mask, t2->z_mask & ~t1->o_mask);
}

static bool is_int_type(OptContext *ctx)
{
    return ctx->type == TCG_TYPE_I32 || ctx->type == TCG_TYPE_I64;
}

// All ones of either integer type, as its constants are stored.
static uint64_t int_mask(OptContext *)
{
    return ~0ull;
}

static bool fold_not(OptContext *ctx, TCGOp *op)
{
    if (fold_const1(ctx, op)) {
        return true;
    }
    TempOptInfo *t1 = arg_info(op->args[1]);
    return fold_masks_zos(ctx, op, ~t1->o_mask, ~t1->z_mask, t1->s_mask);
}

static bool fold_and(OptContext *ctx, TCGOp *op);

static bool fold_andc(OptContext *ctx, TCGOp *op)
{
    if (fold_const2(ctx, op)) {
        return true;
    }
    if (args_are_copies(op->args[1], op->args[2])) {
        return tcg_opt_gen_movi(ctx, op, op->args[0], 0);
    }
    if (is_int_type(ctx) && arg_is_const(op->args[2])) {
        op->opc = INDEX_op_and;
        op->args[2] = temp_arg(tcg_constant_internal(ctx->type, ~arg_const_val(op->args[2])));
        init_ts_info(ctx, arg_temp(op->args[2]));
        return fold_and(ctx, op);
    }
    TempOptInfo *t1 = arg_info(op->args[1]), *t2 = arg_info(op->args[2]);
    return fold_masks_zosa(ctx, op, t1->z_mask & ~t2->o_mask, t1->o_mask & ~t2->z_mask,
                           t1->s_mask & t2->s_mask, t1->z_mask & t2->z_mask);
}

static bool fold_minmax(OptContext *ctx, TCGOp *op)
{
    if (fold_const2_commutative(ctx, op)) {
        return true;
    }
    if (args_are_copies(op->args[1], op->args[2])) {
        return tcg_opt_gen_mov(ctx, op, op->args[0], op->args[1]);
    }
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
    case INDEX_op_ext_i32_i64:
        ctx->type = TCG_TYPE_I64;
        return fold_masks_zos(ctx, op, t1->z_mask, t1->o_mask, t1->s_mask | 0xffffffff80000000ull);
    case INDEX_op_extu_i32_i64:
        ctx->type = TCG_TYPE_I64;
        return fold_masks_zos(ctx, op, (uint32_t)t1->z_mask, (uint32_t)t1->o_mask, 0);
    case INDEX_op_extrl_i64_i32:
        ctx->type = TCG_TYPE_I32;
        return fold_masks_zos(ctx, op, (uint32_t)t1->z_mask, (uint32_t)t1->o_mask, 0);
    default:
        ctx->type = TCG_TYPE_I32;
        return fold_masks_zos(ctx, op, t1->z_mask >> 32, t1->o_mask >> 32, 0);
    }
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
    if (is_int_type(ctx) && arg_is_const_val(op->args[2], int_mask(ctx))) {
        // x ^ -1 is not x, which the back end has.
        op->opc = INDEX_op_not;
        return fold_not(ctx, op);
    }
    TempOptInfo *t1 = arg_info(op->args[1]), *t2 = arg_info(op->args[2]);
    return fold_masks_zos(ctx, op, (t1->z_mask | t2->z_mask) & ~(t1->o_mask & t2->o_mask),
                          (t1->o_mask & ~t2->z_mask) | (t2->o_mask & ~t1->z_mask),
                          t1->s_mask & t2->s_mask);
}

static bool fold_add(OptContext *ctx, TCGOp *op)
{
    if (fold_const2_commutative(ctx, op)) {
        return true;
    }
    if (arg_is_const_val(op->args[2], 0)) {
        return tcg_opt_gen_mov(ctx, op, op->args[0], op->args[1]);
    }
    return finish_folding(ctx, op);
}

static bool fold_sub(OptContext *ctx, TCGOp *op)
{
    if (fold_const2(ctx, op)) {
        return true;
    }
    if (args_are_copies(op->args[1], op->args[2])) {
        return tcg_opt_gen_movi(ctx, op, op->args[0], 0);
    }
    if (arg_is_const_val(op->args[2], 0)) {
        return tcg_opt_gen_mov(ctx, op, op->args[0], op->args[1]);
    }
    if (arg_is_const_val(op->args[1], 0)) {
        op->opc = INDEX_op_neg;
        op->args[1] = op->args[2];
        return finish_folding(ctx, op);
    }
    if (arg_is_const(op->args[2])) {
        TCGTemp *c = tcg_constant_internal(ctx->type, -arg_const_val(op->args[2]));
        init_ts_info(ctx, c);
        op->opc = INDEX_op_add;
        op->args[2] = temp_arg(c);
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
    if (op->opc == INDEX_op_mul && arg_is_const_val(op->args[2], 1)) {
        return tcg_opt_gen_mov(ctx, op, op->args[0], op->args[1]);
    }
    return finish_folding(ctx, op);
}

static bool fold_shift(OptContext *ctx, TCGOp *op)
{
    if (fold_const2(ctx, op)) {
        return true;
    }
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
        do_constant_folding_2(opc, ctx->type, t1->z_mask, c, &z);
        do_constant_folding_2(opc, ctx->type, t1->o_mask, c, &o);
        if (opc == INDEX_op_sar || opc == INDEX_op_shl) {
            do_constant_folding_2(opc, ctx->type, t1->s_mask, c, &sm);
        }
        return fold_masks_zos(ctx, op, z, o, sm);
    }
    if (opc == INDEX_op_sar) {
        // Shifting right arithmetically keeps every sign copy.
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
        return fold_masks_zos(ctx, op, -low, 0, 0);
    }
    case INDEX_op_ctpop:
        return fold_masks_zos(ctx, op, ctx->type == TCG_TYPE_I64 ? 127 : 63, 0, 0);
    default:
        return finish_folding(ctx, op);
    }
}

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
    uint64_t z = (ctx->type == TCG_TYPE_I32 ? 31 : 63) | arg_info(op->args[2])->z_mask;
    return fold_masks_zos(ctx, op, z, 0, arg_info(op->args[2])->s_mask & ~(uint64_t)63);
}

static bool fold_extract(OptContext *ctx, TCGOp *op)
{
    unsigned ofs = op->args[2], len = op->args[3];
    OPT_ASSERT(len > 0 && ofs + len <= 64);
    uint64_t lm = len == 64 ? ~0ull : (1ull << len) - 1;
    TempOptInfo *t1 = arg_info(op->args[1]);
    if (arg_is_const(op->args[1])) {
        return tcg_opt_gen_movi(ctx, op, op->args[0], (arg_const_val(op->args[1]) >> ofs) & lm);
    }
    return fold_masks_zosa(ctx, op, (t1->z_mask >> ofs) & lm, (t1->o_mask >> ofs) & lm, 0,
                           ofs == 0 ? t1->z_mask & ~lm : ~0ull);
}

static bool fold_sextract(OptContext *ctx, TCGOp *op)
{
    unsigned ofs = op->args[2], len = op->args[3];
    OPT_ASSERT(len > 0 && ofs + len <= 64);
    if (arg_is_const(op->args[1])) {
        uint64_t x = arg_const_val(op->args[1]);
        return tcg_opt_gen_movi(ctx, op, op->args[0],
                                (uint64_t)((int64_t)(x << (64 - len - ofs)) >> (64 - len)));
    }
    return finish_folding(ctx, op);
}

static bool fold_deposit(OptContext *ctx, TCGOp *op)
{
    unsigned ofs = op->args[3], len = op->args[4];
    OPT_ASSERT(len > 0 && ofs + len <= 64);
    if (arg_is_const(op->args[1]) && arg_is_const(op->args[2])) {
        uint64_t fm = (len == 64 ? ~0ull : (1ull << len) - 1) << ofs;
        uint64_t r =
            (arg_const_val(op->args[1]) & ~fm) | ((arg_const_val(op->args[2]) << ofs) & fm);
        return tcg_opt_gen_movi(ctx, op, op->args[0], r);
    }
    return finish_folding(ctx, op);
}

static bool fold_extract2(OptContext *ctx, TCGOp *op)
{
    if (arg_is_const(op->args[1]) && arg_is_const(op->args[2])) {
        unsigned c = op->args[3];
        int W = W_of(ctx);
        uint64_t m = W == 32 ? 0xffffffffull : ~0ull;
        uint64_t x = arg_const_val(op->args[1]) & m, y = arg_const_val(op->args[2]) & m;
        return tcg_opt_gen_movi(ctx, op, op->args[0], (x >> c) | (y << (W - c)));
    }
    return finish_folding(ctx, op);
}

static bool fold_lea(OptContext *ctx, TCGOp *op)
{
    if (arg_is_const(op->args[1]) && arg_is_const(op->args[2])) {
        uint64_t r = arg_const_val(op->args[1]) + (arg_const_val(op->args[2]) << op->args[3]) +
                     (uint64_t)(int64_t)(intptr_t)op->args[4];
        return tcg_opt_gen_movi(ctx, op, op->args[0], r);
    }
    // A constant base goes into the displacement when the sum fits.
    if (arg_is_const(op->args[1]) && !arg_is_const_val(op->args[1], 0)) {
        // Wrapping addition: the sum only counts when it fits 32 bits.
        int64_t sum = (int64_t)(arg_const_val(op->args[1]) + (uint64_t)op->args[4]);
        if (sum == (int32_t)sum) {
            TCGTemp *z = tcg_constant_internal(ctx->type, 0);
            init_ts_info(ctx, z);
            op->args[1] = temp_arg(z);
            op->args[4] = (TCGArg)(intptr_t)sum;
        }
    }
    return finish_folding(ctx, op);
}

static bool fold_mb(OptContext *ctx, TCGOp *op)
{
    if (ctx->prev_mb) {
        ctx->prev_mb->args[0] |= op->args[0];
        tcg_op_remove(ctx->tcg, op);
    } else {
        ctx->prev_mb = op;
    }
    return true;
}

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
    if (!(flags & (TCG_CALL_NO_READ_GLOBALS | TCG_CALL_NO_WRITE_GLOBALS))) {
        for (int i = 0; i < s->nb_globals; i++) {
            if (tcg_tempset_test(&ctx->temps_used, i)) {
                reset_ts(ctx, &s->temps[i]);
            }
        }
    }
    if (!(flags & TCG_CALL_NO_SIDE_EFFECTS)) {
        remove_mem_copy_all(ctx);
    }
    for (int i = 0; i < nb_oargs; i++) {
        reset_temp(ctx, op->args[i]);
    }
    ctx->prev_mb = nullptr;
    return true;
}

// Carry chains: the carry (or borrow) of a carry-out op when known.
static bool fold_carry_out(OptContext *ctx, TCGOp *op)
{
    bool add = op->opc == INDEX_op_addco;
    int state = -1;
    if (arg_is_const_val(op->args[2], 0)) {
        state = 0;
    } else if (arg_is_const(op->args[1]) && arg_is_const(op->args[2])) {
        uint64_t m = ctx->type == TCG_TYPE_I32 ? 0xffffffffull : ~0ull;
        uint64_t x = arg_const_val(op->args[1]) & m, y = arg_const_val(op->args[2]) & m;
        state = add ? ((x + y) & m) < x : x < y;
    }
    finish_folding(ctx, op);
    ctx->carry_state = state;
    ctx->carry_op = op;
    return true;
}

// The carry-out of the previous carry op is no longer needed.
static void squash_prev_carryout(OptContext *ctx)
{
    TCGOp *p = ctx->carry_op;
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
    default:
        OPT_ASSERT(!"a carry-out op to squash");
    }
}

static bool fold_carry_in(OptContext *ctx, TCGOp *op)
{
    if (ctx->carry_op && ctx->carry_state == 0) {
        // A known carry of 0: no carry at all.
        squash_prev_carryout(ctx);
        switch (op->opc) {
        case INDEX_op_addci:
            op->opc = INDEX_op_add;
            break;
        case INDEX_op_subbi:
            op->opc = INDEX_op_sub;
            break;
        case INDEX_op_addcio:
            op->opc = INDEX_op_addco;
            break;
        case INDEX_op_subbio:
            op->opc = INDEX_op_subbo;
            break;
        default:
            break;
        }
    }
    ctx->carry_op = nullptr;
    ctx->carry_state = -1;
    switch (op->opc) {
    case INDEX_op_addco:
    case INDEX_op_subbo:
        return fold_carry_out(ctx, op);
    case INDEX_op_addcio:
    case INDEX_op_subbio:
        finish_folding(ctx, op);
        ctx->carry_op = op;
        return true;
    case INDEX_op_add:
        return fold_add(ctx, op);
    case INDEX_op_sub:
        return fold_sub(ctx, op);
    default:
        return finish_folding(ctx, op);
    }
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

static bool fold_ld_memcopy(OptContext *ctx, TCGOp *op)
{
    if (!is_env(op->args[1])) {
        return finish_folding(ctx, op);
    }
    intptr_t ofs = op->args[2];
    TCGType type = ctx->type;
    TCGTemp *src = find_mem_copy_for(ctx, type, ofs);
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

static bool fold_st(OptContext *ctx, TCGOp *op)
{
    TCGArg base = op->args[1];
    intptr_t ofs = op->args[2];
    if (!is_env(base)) {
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
        if (v->kind == TEMP_CONST && find_mem_copy_for(ctx, type, ofs) == v) {
            // The slot already holds this very constant.
            tcg_op_remove(ctx->tcg, op);
            return true;
        }
        remove_mem_copy_in(ctx, ofs, ofs + type_bytes(type) - 1);
        record_mem_copy(ctx, type, v, ofs, ofs + type_bytes(type) - 1);
        return true;
    }
    }
}

static bool fold_zuvo_ld(OptContext *ctx, TCGOp *op)
{
    ctx->prev_mb = nullptr;
    MemOp mop = get_memop(op->args[2]);
    int bits = 8 << (mop & MO_SIZE);
    if (bits >= 64) {
        return finish_folding(ctx, op);
    }
    if (mop & MO_SIGN) {
        return fold_masks_zos(ctx, op, ~0ull, 0, (uint64_t)(INT64_MIN >> (64 - bits)));
    }
    return fold_masks_zos(ctx, op, (1ull << bits) - 1, 0, 0);
}

static bool fold_dup_vec(OptContext *ctx, TCGOp *op)
{
    if (arg_is_const(op->args[1])) {
        return tcg_opt_gen_movi(ctx, op, op->args[0],
                                dup_const(TCGOP_VECE(op), arg_const_val(op->args[1])));
    }
    return finish_folding(ctx, op);
}

void tcg_optimize(TCGContext *s)
{
    OptContext ctx = {};
    ctx.tcg = s;
    ctx.carry_state = -1;

    for (int i = 0; i < s->nb_temps; ++i) {
        s->temps[i].state_ptr = nullptr;
    }

    TCGOp *op, *op_next;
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
            done = fold_add(&ctx, op);
            break;
        case INDEX_op_sub:
            done = fold_sub(&ctx, op);
            break;
        case INDEX_op_and:
            done = fold_and(&ctx, op);
            break;
        case INDEX_op_or:
            done = fold_or(&ctx, op);
            break;
        case INDEX_op_xor:
            done = fold_xor(&ctx, op);
            break;
        case INDEX_op_andc:
            done = fold_andc(&ctx, op);
            break;
        case INDEX_op_orc:
            done = fold_const2(&ctx, op) || finish_folding(&ctx, op);
            break;
        case INDEX_op_divu:
        case INDEX_op_remu:
        case INDEX_op_divs:
        case INDEX_op_rems:
            done = fold_divrem(&ctx, op);
            break;
        case INDEX_op_eqv:
        case INDEX_op_nand:
        case INDEX_op_nor:
            done = fold_const2_commutative(&ctx, op) || finish_folding(&ctx, op);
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
            done = fold_not(&ctx, op);
            break;
        case INDEX_op_neg:
        case INDEX_op_ctpop:
        case INDEX_op_revbit8:
        case INDEX_op_revbit64:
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
        case INDEX_op_revbit32:
            if (arg_is_const(op->args[1])) {
                uint64_t r;
                do_constant_folding_2(opc, ctx.type, arg_const_val(op->args[1]), op->args[2], &r);
                done = tcg_opt_gen_movi(&ctx, op, op->args[0], r);
            } else {
                done = finish_folding(&ctx, op);
            }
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
        case INDEX_op_zuvo_ld_vec:
        case INDEX_op_zuvo_st_vec:
            ctx.prev_mb = nullptr;
            done = finish_folding(&ctx, op);
            break;
        case INDEX_op_dup_vec:
            done = fold_dup_vec(&ctx, op);
            break;
        case INDEX_op_addco:
        case INDEX_op_subbo:
            done = fold_carry_out(&ctx, op);
            break;
        case INDEX_op_addci:
        case INDEX_op_subbi:
        case INDEX_op_addcio:
        case INDEX_op_subbio:
            done = fold_carry_in(&ctx, op);
            break;
        case INDEX_op_addc1o:
        case INDEX_op_subb1o:
            ctx.carry_op = nullptr;
            ctx.carry_state = -1;
            done = finish_folding(&ctx, op);
            break;
        case INDEX_op_set_label:
        case INDEX_op_br:
        case INDEX_op_exit_tb:
        case INDEX_op_goto_tb:
        case INDEX_op_goto_ptr:
            finish_ebb(&ctx);
            done = true;
            break;
        default:
            break;
        }
        if (!done) {
            finish_folding(&ctx, op);
        }
    }
}
