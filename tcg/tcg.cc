// The IR context of one translating thread: the per-block memory pool,
// temporaries, interned constants, globals, labels and the op list, with
// the operations that create, free and edit them.
#include "tcg/tcg.h"

#include "tcg/tcg-internal.h"

TCGContext tcg_init_ctx;
bool tcg_reference_shape;
bool tcg_short_probe_in_every_block;
bool tcg_liveness_sweep_all;
bool tcg_regalloc_scan_all;
__thread TCGContext *tcg_ctx;
TCGv_env tcg_env;

void tcg_abort_internal(const char *what, const char *file, const char *func)
{
    fprintf(stderr, "%s:%s: assertion failed: (%s)\n", file, func, what);
    abort();
}

void tcg_raise_tb_overflow(TCGContext *s)
{
    siglongjmp(s->jmp_trans, -2);
}

size_t tcg_tempset_first(const TCGTempSet *s)
{
    for (size_t i = 0; i < ARRAY_SIZE(s->w); i++) {
        if (s->w[i]) {
            return i * 32 + __builtin_ctz(s->w[i]);
        }
    }
    return TCG_MAX_TEMPS;
}

uint64_t dup_const(unsigned vece, uint64_t c)
{
    switch (vece) {
    case MO_8:
        return 0x0101010101010101ull * (uint8_t)c;
    case MO_16:
        return 0x0001000100010001ull * (uint16_t)c;
    case MO_32:
        return 0x0000000100000001ull * (uint32_t)c;
    case MO_64:
        return c;
    }
    tcg_unreachable("vece <= MO_64");
}

// ---- Pool --------------------------------------------------------------

void *tcg_malloc_internal(TCGContext *s, int size)
{
    if (size > TCG_POOL_CHUNK_SIZE) {
        TCGPool *p = (TCGPool *)g_malloc(sizeof(TCGPool) + size);
        p->size = size;
        p->next = s->pool_first_large;
        s->pool_first_large = p;
        return p->data;
    }
    TCGPool *p = s->pool_current ? s->pool_current->next : s->pool_first;
    if (!p) {
        p = (TCGPool *)g_malloc(sizeof(TCGPool) + TCG_POOL_CHUNK_SIZE);
        p->size = TCG_POOL_CHUNK_SIZE;
        p->next = nullptr;
        if (s->pool_current) {
            s->pool_current->next = p;
        } else {
            s->pool_first = p;
        }
    }
    s->pool_current = p;
    s->pool_cur = (uintptr_t)p->data + size;
    s->pool_end = (uintptr_t)p->data + p->size;
    return p->data;
}

void tcg_pool_reset(TCGContext *s)
{
    TCGPool *p, *t;
    for (p = s->pool_first_large; p; p = t) {
        t = p->next;
        g_free(p);
    }
    s->pool_first_large = nullptr;
    s->pool_cur = s->pool_end = 0;
    s->pool_current = nullptr;
}

// ---- Block start -------------------------------------------------------

void tcg_func_start(TCGContext *s)
{
    tcg_pool_reset(s);
    s->nb_temps = s->nb_globals;
    memset(s->free_temps, 0, sizeof(s->free_temps));
    for (TCGConstTable *t : s->const_table) {
        if (t && ++t->stamp == 0) {
            // Once in 2^32 blocks: stamps of 2^32 blocks ago would match.
            memset(t->slots, 0, sizeof(t->slots));
            t->stamp = 1;
        }
    }
    s->nb_ops = 0;
    s->nb_labels = 0;
    s->current_frame_offset = s->frame_start;
    ZTAILQ_INIT(&s->ops);
    ZTAILQ_INIT(&s->free_ops);
    s->emit_before_op = nullptr;
    s->can_do_io_at_codegen = false;
    s->self_loop_jump = -1;
    s->self_loop_pending = false;
    s->loop_head_label = nullptr;
    s->loop_edge_label = nullptr;
    s->loop_head_given = nullptr;
    s->loop_pinned_regs = 0;
    s->loop_pinned_vec_regs = 0;
    s->loop_discarded = nullptr;
    s->labels = nullptr;
    s->labels_tail = &s->labels;
}

// ---- Temporaries -------------------------------------------------------

static TCGTemp *tcg_temp_alloc(TCGContext *s)
{
    int n = s->nb_temps++;
    if (n >= TCG_MAX_TEMPS) {
        tcg_raise_tb_overflow(s);
    }
    TCGTemp *ts = &s->temps[n];
    memset(ts, 0, sizeof(*ts));
    return ts;
}

static TCGTemp *tcg_global_alloc(TCGContext *s)
{
    tcg_debug_assert(s->nb_globals == s->nb_temps);
    tcg_debug_assert(s->nb_globals < TCG_MAX_TEMPS);
    s->nb_globals++;
    TCGTemp *ts = tcg_temp_alloc(s);
    ts->kind = TEMP_GLOBAL;
    return ts;
}

TCGTemp *tcg_global_reg_new_internal(TCGContext *s, TCGType type, TCGReg reg, const char *name)
{
    tcg_debug_assert(type == TCG_TYPE_PTR || type == TCG_TYPE_I32);
    TCGTemp *ts = tcg_global_alloc(s);
    ts->base_type = type;
    ts->type = type;
    ts->kind = TEMP_FIXED;
    ts->reg = reg;
    ts->val_type = TEMP_VAL_REG;
    ts->name = name;
    tcg_regset_set_reg(s->reserved_regs, reg);
    return ts;
}

void tcg_set_frame(TCGContext *s, TCGReg reg, intptr_t start, intptr_t size)
{
    s->frame_start = start;
    s->frame_end = start + size;
    s->frame_temp = tcg_global_reg_new_internal(s, TCG_TYPE_PTR, reg, "_frame");
}

TCGTemp *tcg_global_mem_new_internal(TCGv_ptr base, intptr_t offset, const char *name, TCGType type)
{
    TCGContext *s = tcg_ctx;
    TCGTemp *base_ts = tcgv_ptr_temp(base);
    bool indirect = false;

    switch (base_ts->kind) {
    case TEMP_FIXED:
        break;
    case TEMP_GLOBAL:
        // The base's value must be loaded before this global can be used.
        base_ts->indirect_base = 1;
        s->nb_indirects++;
        indirect = true;
        break;
    default:
        tcg_unreachable("global base is TEMP_FIXED or TEMP_GLOBAL");
    }

    TCGTemp *ts = tcg_global_alloc(s);
    ts->base_type = type;
    ts->type = type;
    ts->indirect_reg = indirect;
    ts->mem_allocated = 1;
    ts->mem_base = base_ts;
    ts->mem_offset = offset;
    ts->name = name;
    return ts;
}

TCGv_i32 tcg_global_mem_new_i32(TCGv_ptr base, intptr_t offset, const char *name)
{
    return temp_tcgv_i32(tcg_global_mem_new_internal(base, offset, name, TCG_TYPE_I32));
}

TCGv_i64 tcg_global_mem_new_i64(TCGv_ptr base, intptr_t offset, const char *name)
{
    return temp_tcgv_i64(tcg_global_mem_new_internal(base, offset, name, TCG_TYPE_I64));
}

TCGv_ptr tcg_global_mem_new_ptr(TCGv_ptr base, intptr_t offset, const char *name)
{
    return temp_tcgv_ptr(tcg_global_mem_new_internal(base, offset, name, TCG_TYPE_PTR));
}

TCGTemp *tcg_temp_new_internal(TCGType type, TCGTempKind kind)
{
    TCGContext *s = tcg_ctx;

    tcg_debug_assert(kind == TEMP_EBB || kind == TEMP_TB);
    if (kind == TEMP_EBB) {
        size_t idx = tcg_tempset_first(&s->free_temps[type]);
        if (idx < TCG_MAX_TEMPS) {
            tcg_tempset_reset(&s->free_temps[type], idx);
            TCGTemp *ts = &s->temps[idx];
            ts->temp_allocated = 1;
            tcg_debug_assert(ts->base_type == type);
            tcg_debug_assert(ts->kind == kind);
            return ts;
        }
    }

    int n = 2;
    if (tcg_type_is_one_piece(type)) {
        n = 1;
    } else if (type != TCG_TYPE_I128) {
        tcg_unreachable("known temporary type");
    }

    TCGTemp *ts = tcg_temp_alloc(s);
    ts->base_type = type;
    ts->temp_allocated = 1;
    ts->kind = kind;
    if (n == 1) {
        ts->type = type;
        return ts;
    }
    ts->type = TCG_TYPE_I64;
    for (int i = 1; i < n; i++) {
        TCGTemp *ts2 = tcg_temp_alloc(s);
        ts2->base_type = type;
        ts2->type = TCG_TYPE_I64;
        ts2->temp_allocated = 1;
        ts2->temp_subindex = i;
        ts2->kind = kind;
    }
    return ts;
}

void tcg_temp_free_internal(TCGTemp *ts)
{
    if (!ts) {
        return;
    }
    TCGContext *s = tcg_ctx;
    switch (ts->kind) {
    case TEMP_CONST:
    case TEMP_TB:
        return;
    case TEMP_EBB:
        break;
    default:
        tcg_unreachable("only EBB and TB temporaries are freed");
    }
    tcg_debug_assert(ts->temp_allocated != 0);
    tcg_debug_assert(ts->temp_subindex == 0);
    ts->temp_allocated = 0;
    tcg_tempset_set(&s->free_temps[ts->base_type], temp_idx(ts));
}

TCGv_i32 tcg_temp_new_i32(void)
{
    return temp_tcgv_i32(tcg_temp_new_internal(TCG_TYPE_I32, TEMP_TB));
}
TCGv_i64 tcg_temp_new_i64(void)
{
    return temp_tcgv_i64(tcg_temp_new_internal(TCG_TYPE_I64, TEMP_TB));
}
TCGv_ptr tcg_temp_new_ptr(void)
{
    return temp_tcgv_ptr(tcg_temp_new_internal(TCG_TYPE_PTR, TEMP_TB));
}
TCGv_i128 tcg_temp_new_i128(void)
{
    return temp_tcgv_i128(tcg_temp_new_internal(TCG_TYPE_I128, TEMP_TB));
}
TCGv_i32 tcg_temp_ebb_new_i32(void)
{
    return temp_tcgv_i32(tcg_temp_new_internal(TCG_TYPE_I32, TEMP_EBB));
}
TCGv_i64 tcg_temp_ebb_new_i64(void)
{
    return temp_tcgv_i64(tcg_temp_new_internal(TCG_TYPE_I64, TEMP_EBB));
}
TCGv_ptr tcg_temp_ebb_new_ptr(void)
{
    return temp_tcgv_ptr(tcg_temp_new_internal(TCG_TYPE_PTR, TEMP_EBB));
}
TCGv_i128 tcg_temp_ebb_new_i128(void)
{
    return temp_tcgv_i128(tcg_temp_new_internal(TCG_TYPE_I128, TEMP_EBB));
}

TCGv_vec tcg_temp_new_vec(TCGType type)
{
    tcg_debug_assert(type >= TCG_TYPE_V64 && type <= TCG_TYPE_V256);
    return temp_tcgv_vec(tcg_temp_new_internal(type, TEMP_EBB));
}

TCGv_vec tcg_temp_new_vec_matching(TCGv_vec match)
{
    return tcg_temp_new_vec((TCGType)tcgv_vec_temp(match)->base_type);
}

void tcg_temp_free_i32(TCGv_i32 v)
{
    tcg_temp_free_internal(tcgv_i32_temp(v));
}
void tcg_temp_free_i64(TCGv_i64 v)
{
    tcg_temp_free_internal(tcgv_i64_temp(v));
}
void tcg_temp_free_i128(TCGv_i128 v)
{
    tcg_temp_free_internal(tcgv_i128_temp(v));
}
void tcg_temp_free_ptr(TCGv_ptr v)
{
    tcg_temp_free_internal(tcgv_ptr_temp(v));
}
void tcg_temp_free_vec(TCGv_vec v)
{
    tcg_temp_free_internal(tcgv_vec_temp(v));
}

// ---- Constants ---------------------------------------------------------

TCGTemp *tcg_constant_internal(TCGType type, int64_t val)
{
    TCGContext *s = tcg_ctx;

    if (type == TCG_TYPE_I32) {
        val = (int32_t)val;
    } else {
        tcg_debug_assert(type != TCG_TYPE_I128 && type < TCG_TYPE_COUNT);
    }
    TCGConstTable *t = s->const_table[type];
    if (!t) {
        t = g_new0(TCGConstTable, 1);
        t->stamp = 1;
        s->const_table[type] = t;
    }
    // The top bits of a multiplicative hash: small integers, masks and
    // addresses alike spread over the slots.
    unsigned i = ((uint64_t)val * 0x9e3779b97f4a7c15ull) >> (64 - 10);
    static_assert(TCG_CONST_TABLE_SLOTS == 1 << 10);
    for (;; i = (i + 1) % TCG_CONST_TABLE_SLOTS) {
        TCGConstSlot *slot = &t->slots[i];
        if (slot->stamp != t->stamp) {
            break;
        }
        if (slot->val == val) {
            return &s->temps[slot->temp];
        }
    }
    TCGTemp *ts = tcg_temp_alloc(s);
    ts->base_type = type;
    ts->type = type;
    ts->kind = TEMP_CONST;
    ts->temp_allocated = 1;
    ts->val = val;
    t->slots[i] = {.val = val, .stamp = t->stamp, .temp = (uint16_t)temp_idx(ts)};
    return ts;
}

TCGv_i32 tcg_constant_i32(int32_t val)
{
    return temp_tcgv_i32(tcg_constant_internal(TCG_TYPE_I32, val));
}
TCGv_i64 tcg_constant_i64(int64_t val)
{
    return temp_tcgv_i64(tcg_constant_internal(TCG_TYPE_I64, val));
}
TCGv_i64 tcg_constant_vaddr(uint64_t val)
{
    return tcg_constant_i64((int64_t)val);
}
TCGv_ptr tcg_constant_ptr_int(intptr_t val)
{
    return temp_tcgv_ptr(tcg_constant_internal(TCG_TYPE_PTR, val));
}

TCGv_vec tcg_constant_vec(TCGType type, unsigned vece, int64_t val)
{
    val = dup_const(vece, val);
    return temp_tcgv_vec(tcg_constant_internal(type, val));
}

TCGv_vec tcg_constant_vec_matching(TCGv_vec match, unsigned vece, int64_t val)
{
    return tcg_constant_vec((TCGType)tcgv_vec_temp(match)->base_type, vece, val);
}

// ---- Labels ------------------------------------------------------------

TCGLabel *gen_new_label(void)
{
    TCGContext *s = tcg_ctx;
    TCGLabel *l = (TCGLabel *)tcg_malloc(sizeof(TCGLabel));
    memset(l, 0, sizeof(*l));
    l->id = s->nb_labels++;
    *s->labels_tail = l;
    s->labels_tail = &l->next;
    return l;
}

void add_label_use(TCGLabel *l, TCGOp *op)
{
    TCGLabelUse *u = (TCGLabelUse *)tcg_malloc(sizeof(TCGLabelUse));
    u->op = op;
    u->next = l->branches;
    l->branches = u;
}

void remove_label_use(TCGOp *op, int idx)
{
    TCGLabel *label = arg_label(op->args[idx]);
    for (TCGLabelUse **p = &label->branches; *p; p = &(*p)->next) {
        if ((*p)->op == op) {
            *p = (*p)->next;
            return;
        }
    }
    tcg_unreachable("label use exists");
}

void move_label_uses(TCGLabel *to, TCGLabel *from)
{
    TCGLabelUse **tail = &to->branches;
    while (*tail) {
        tail = &(*tail)->next;
    }
    for (TCGLabelUse *u = from->branches; u; u = u->next) {
        TCGOp *op = u->op;
        switch (op->opc) {
        case INDEX_op_br:
            op->args[0] = label_arg(to);
            break;
        case INDEX_op_brcond:
            op->args[3] = label_arg(to);
            break;
        case INDEX_op_x86_frame_call:
            op->args[3] = label_arg(to);
            break;
        default:
            tcg_unreachable("label user is br, brcond or x86_frame_call");
        }
    }
    *tail = from->branches;
    from->branches = nullptr;
}

// ---- Ops ---------------------------------------------------------------

TCGOp *tcg_op_alloc(TCGOpcode opc, unsigned nargs)
{
    TCGContext *s = tcg_ctx;
    TCGOp *op = nullptr;

    TCGOp *it;
    ZTAILQ_FOREACH(it, &s->free_ops, link)
    {
        if (nargs <= it->nargs) {
            op = it;
            ZTAILQ_REMOVE(&s->free_ops, op, link);
            nargs = op->nargs;
            break;
        }
    }
    if (!op) {
        nargs = MAX(4u, nargs);
        op = (TCGOp *)tcg_malloc(sizeof(TCGOp) + sizeof(TCGArg) * nargs);
    }
    memset(op, 0, offsetof(TCGOp, link));
    op->opc = opc;
    op->nargs = nargs;
    op->output_pref[0] = op->output_pref[1] = 0;
    s->nb_ops++;
    return op;
}

TCGOp *tcg_emit_op(TCGOpcode opc, unsigned nargs)
{
    TCGContext *s = tcg_ctx;
    TCGOp *op = tcg_op_alloc(opc, nargs);
    if (s->emit_before_op) {
        ZTAILQ_INSERT_BEFORE(s->emit_before_op, op, link);
    } else {
        ZTAILQ_INSERT_TAIL(&s->ops, op, link);
    }
    return op;
}

TCGOp *tcg_op_insert_before(TCGContext *s, TCGOp *old_op, TCGOpcode opc, TCGType type,
                            unsigned nargs)
{
    (void)s;
    TCGOp *op = tcg_op_alloc(opc, nargs);
    TCGOP_TYPE(op) = type;
    ZTAILQ_INSERT_BEFORE(old_op, op, link);
    return op;
}

TCGOp *tcg_op_insert_after(TCGContext *s, TCGOp *old_op, TCGOpcode opc, TCGType type,
                           unsigned nargs)
{
    TCGOp *op = tcg_op_alloc(opc, nargs);
    TCGOP_TYPE(op) = type;
    ZTAILQ_INSERT_AFTER(&s->ops, old_op, op, link);
    return op;
}

void tcg_op_remove(TCGContext *s, TCGOp *op)
{
    switch (op->opc) {
    case INDEX_op_br:
        remove_label_use(op, 0);
        break;
    case INDEX_op_brcond:
        remove_label_use(op, 3);
        break;
    case INDEX_op_x86_frame_call:
        remove_label_use(op, 3);
        break;
    default:
        break;
    }
    ZTAILQ_REMOVE(&s->ops, op, link);
    ZTAILQ_INSERT_TAIL(&s->free_ops, op, link);
    s->nb_ops--;
}

void tcg_remove_ops_after(TCGOp *op)
{
    TCGContext *s = tcg_ctx;
    while (true) {
        TCGOp *last = tcg_last_op();
        if (last == op) {
            return;
        }
        tcg_op_remove(s, last);
    }
}
