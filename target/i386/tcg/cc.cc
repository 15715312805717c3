// Lazy condition codes at translation time: which values each kind keeps
// live, the bookkeeping of the kind known at this point of the block, and
// the preparation of a Jcc/SETcc/CMOVcc condition as one comparison on
// values already at hand, falling back to the flag helpers only where a
// kind cannot give the flag directly.
#include <cassert>

#include "target/i386/tcg/emit-internal.h"
#include "target/i386/tcg/helper-gen.h"
#include "target/i386/tcg/ops.h"
#include "target/i386/tcg/translate.h"

enum {
    USES_CC_DST = 1,
    USES_CC_SRC = 2,
    USES_CC_SRC2 = 4,
    USES_CC_SRCT = 8,
};

#define X4(v) v, v, v, v
static const uint8_t cc_op_live_[CC_OP_DYNAMIC + 1] = {
    USES_CC_SRC,                                  // EFLAGS
    USES_CC_DST | USES_CC_SRC,                    // ADCX
    USES_CC_SRC | USES_CC_SRC2,                   // ADOX
    USES_CC_DST | USES_CC_SRC | USES_CC_SRC2,     // ADCOX
    X4(USES_CC_DST | USES_CC_SRC),                // MUL
    X4(USES_CC_DST | USES_CC_SRC),                // ADD
    X4(USES_CC_DST | USES_CC_SRC | USES_CC_SRC2), // ADC
    X4(USES_CC_DST | USES_CC_SRC | USES_CC_SRCT), // SUB
    X4(USES_CC_DST | USES_CC_SRC | USES_CC_SRC2), // SBB
    X4(USES_CC_DST),                              // LOGIC
    X4(USES_CC_DST | USES_CC_SRC),                // INC
    X4(USES_CC_DST | USES_CC_SRC),                // DEC
    X4(USES_CC_DST | USES_CC_SRC),                // SHL
    X4(USES_CC_DST | USES_CC_SRC),                // SAR
    X4(USES_CC_DST | USES_CC_SRC),                // BMILG
    X4(USES_CC_DST | USES_CC_SRC),                // BLSI
    X4(USES_CC_DST | USES_CC_SRC | USES_CC_SRC2), // CCMP
    0,
    0,
    USES_CC_DST,
    0, // POPCNT (56-59)
    0,
    USES_CC_DST,                              // SBB_SELF (60, 61)
    USES_CC_DST | USES_CC_SRC | USES_CC_SRC2, // DYNAMIC
};
#undef X4
static_assert(sizeof(cc_op_live_) == 63);

int cc_op_live(CCOp op)
{
    assert(op >= 0 && op <= CC_OP_DYNAMIC && "unknown condition-code kind");
    int live = cc_op_live_[op];
    assert(live && "condition-code kind never produced");
    return live;
}

MemOp cc_op_size(CCOp op)
{
    assert(op >= CC_OP_MULB && op <= CC_OP_SBB_SELFQ__);
    MemOp size = (MemOp)(op & 3);
    assert(size <= MO_32);
    return size;
}

void set_cc_op(DisasContext *s, CCOp op, bool dirty)
{
    if (s->cc_op == op) {
        return;
    }
    int dead = cc_op_live(s->cc_op) & ~cc_op_live(op);
    if (dead & USES_CC_DST) {
        tcg_gen_discard_i32(cpu_cc_dst);
    }
    if (dead & USES_CC_SRC) {
        tcg_gen_discard_i32(cpu_cc_src);
    }
    if (dead & USES_CC_SRC2) {
        tcg_gen_discard_i32(cpu_cc_src2);
    }
    if (dead & USES_CC_SRCT) {
        s->cc_srcT = nullptr;
    }
    if (dirty && s->cc_op == CC_OP_DYNAMIC) {
        tcg_gen_discard_i32(cpu_cc_op);
    }
    s->cc_op_dirty = dirty;
    s->cc_op = op;
}

void gen_mov_eflags(DisasContext *s, TCGv reg)
{
    if (s->cc_op == CC_OP_EFLAGS) {
        tcg_gen_mov_i32(reg, cpu_cc_src);
        return;
    }
    int live = cc_op_live(s->cc_op);
    TCGv zero = tcg_constant_i32(0);
    TCGv dst = (live & USES_CC_DST) ? cpu_cc_dst : zero;
    TCGv src = (live & USES_CC_SRC) ? cpu_cc_src : zero;
    TCGv src2 = (live & USES_CC_SRC2) ? cpu_cc_src2 : zero;
    TCGv_i32 kind = s->cc_op == CC_OP_DYNAMIC ? cpu_cc_op : tcg_constant_i32(s->cc_op);
    s->read_dynamic_flags |= s->cc_op == CC_OP_DYNAMIC;
    auto helper = [&] { gen_helper_cc_compute_all(reg, dst, src, src2, kind); };
    if (s->cc_op == CC_OP_DYNAMIC && s->likely_cc_op == CC_OP_EFLAGS) {
        // Likely already materialised (after XOR r, r, a POPF or a helper).
        gen_split_on_likely(
            CC_OP_EFLAGS, [&] { tcg_gen_mov_i32(reg, cpu_cc_src); }, helper);
        return;
    }
    helper();
}

void gen_compute_eflags(DisasContext *s)
{
    gen_mov_eflags(s, cpu_cc_src);
    set_cc_op(s, CC_OP_EFLAGS, true);
}

// ---- Condition preparation ---------------------------------------------

static CCPrepare prep_imm(TCGCond cond, TCGv reg, target_ulong imm)
{
    CCPrepare p;
    p.cond = cond;
    p.reg = reg;
    p.imm = imm;
    p.reg2 = tcg_constant_i32((int32_t)imm);
    p.rhs_type = CC_PREPARE_IMM;
    return p;
}

static CCPrepare prep_reg(TCGCond cond, TCGv reg, TCGv reg2)
{
    CCPrepare p;
    p.cond = cond;
    p.reg = reg;
    p.reg2 = reg2;
    p.rhs_type = CC_PREPARE_REG;
    return p;
}

static CCPrepare prep_direct(TCGv reg)
{
    CCPrepare p = prep_imm(TCG_COND_NE, reg, 0);
    p.rhs_type = CC_PREPARE_DIRECT;
    return p;
}

static CCPrepare prep_never()
{
    return prep_imm(TCG_COND_NEVER, cpu_cc_dst, 0);
}

static uint32_t size_mask(MemOp size)
{
    return size == MO_32 ? 0xffffffffu : (1u << (8 << size)) - 1;
}

static CCPrepare prep_top_bit(TCGv x, MemOp size)
{
    if (size == MO_32) {
        return prep_imm(TCG_COND_LT, x, 0);
    }
    return prep_imm(TCG_COND_TSTNE, x, 1u << ((8 << size) - 1));
}

static CCPrepare prep_is_zero(TCGv x, MemOp size)
{
    if (size == MO_32) {
        return prep_imm(TCG_COND_EQ, x, 0);
    }
    return prep_imm(TCG_COND_TSTEQ, x, size_mask(size));
}

static void ext_in_place(TCGv x, MemOp size, bool sign)
{
    if (size < MO_32) {
        x86_gen_ext(x, x, sign ? (MemOp)(size | MO_SIGN) : size);
    }
}

static TCGv temp_for(TCGv reg)
{
    return (reg && reg != cpu_cc_src) ? reg : tcg_temp_new_i32();
}

static bool is_family(CCOp op, CCOp first)
{
    return op >= first && op < first + 4;
}

static bool is_adx(CCOp op)
{
    return op == CC_OP_ADCX || op == CC_OP_ADOX || op == CC_OP_ADCOX;
}

enum { JCC_O, JCC_B, JCC_Z, JCC_BE, JCC_S, JCC_P, JCC_L, JCC_LE };

CCOp x86_entry_likely_cc_op(const CPUX86State *env)
{
    if (!env || env->cc_op >= CC_OP_DYNAMIC || !cc_op_live_[env->cc_op]) {
        return CC_OP_DYNAMIC;
    }
    return (CCOp)env->cc_op;
}

// ---- Rows read from the kind's values ------------------------------------
//
// A row needs nothing of the translation-time state, only the values of its
// kind, so the same rows serve a kind known here (on the flag globals) and
// the kind likely at run time behind a test of env's kind (on copies).  A
// row may extend the values it is given in place.

// The values of a kind: cc_dst, cc_src, cc_src2 and a SUB kind's minuend.
struct CCValues {
    TCGv dst, src, src2, srcT;
};

// Whether condition JCC_OP of kind OP (one the translator produces) has a
// row of its own; the others read the flags materialised first.
static bool has_value_row(CCOp op, int jcc_op)
{
    if (op == CC_OP_DYNAMIC || !cc_op_live_[op]) {
        return false;
    }
    if (op == CC_OP_EFLAGS) {
        return true;
    }
    bool sub = is_family(op, CC_OP_SUBB), logic = is_family(op, CC_OP_LOGICB);
    bool ccmp = is_family(op, CC_OP_CCMPB);
    switch (jcc_op) {
    case JCC_O:
        return is_adx(op) || is_family(op, CC_OP_MULB) || logic || ccmp || op == CC_OP_POPCNT ||
               op == CC_OP_SBB_SELF;
    case JCC_B:
    case JCC_Z:
    case JCC_S:
        return true;
    case JCC_BE:
    case JCC_LE:
        return sub || logic || ccmp;
    case JCC_L:
        return sub || logic || ccmp || op == CC_OP_SBB_SELF;
    default:
        return false;
    }
}

static MemOp kind_size(CCOp op)
{
    return (op >= CC_OP_MULB && op <= CC_OP_SBB_SELFQ__) ? cc_op_size(op) : MO_32;
}

// Condition JCC_OP read from FLAGS in EFLAGS form.
static CCPrepare eflags_row(int jcc_op, TCGv flags, TCGv reg)
{
    static const uint32_t bits[] = {CC_O, CC_C, CC_Z, CC_C | CC_Z, CC_S, CC_P, CC_O, CC_O | CC_Z};
    if (jcc_op == JCC_L || jcc_op == JCC_LE) {
        // SF XOR OF lands in bit 11 when 0x780 is added to the flags.
        TCGv t = temp_for(reg);
        tcg_gen_addi_i32(t, flags, 0x780);
        flags = t;
    }
    return prep_imm(TCG_COND_TSTNE, flags, bits[jcc_op]);
}

// T = CF of an ADC or SBB kind: the sum (ADC) or the minuend (SBB) against
// the second operand, both in the kind's size: below it, or with a carry in
// also equal to it, means a carry out.
static void gen_carry_with_carry_in(CCOp op, const CCValues &v, TCGv t)
{
    MemOp size = cc_op_size(op);
    TCGv x = tcg_temp_new_i32(), y = tcg_temp_new_i32();
    if (is_family(op, CC_OP_ADCB)) {
        x86_gen_ext(x, v.dst, size);
    } else {
        tcg_gen_add_i32(x, v.dst, v.src);
        tcg_gen_add_i32(x, x, v.src2);
        x86_gen_ext(x, x, size);
    }
    x86_gen_ext(y, v.src, size);
    x86_gen_setcond(TCG_COND_LTU, t, x, y);
    TCGv below_or_equal = tcg_temp_new_i32();
    x86_gen_setcond(TCG_COND_LEU, below_or_equal, x, y);
    x86_gen_movcond(TCG_COND_NE, t, v.src2, tcg_constant_i32(0), below_or_equal, t);
}

// A SUB kind's minuend against its subtrahend by COND, both extended in
// place from the kind's size (sign-extended for the signed conditions).
static CCPrepare sub_compare(const CCValues &v, MemOp size, TCGCond cond)
{
    bool sign = cond == TCG_COND_LT || cond == TCG_COND_LE;
    ext_in_place(v.srcT, size, sign);
    ext_in_place(v.src, size, sign);
    return prep_reg(cond, v.srcT, v.src);
}

static CCPrepare carry_row(CCOp op, const CCValues &v, TCGv reg)
{
    MemOp size = kind_size(op);
    if (op == CC_OP_ADOX || is_family(op, CC_OP_SARB)) {
        return prep_imm(TCG_COND_TSTNE, v.src, 1);
    }
    if (op == CC_OP_ADCX || op == CC_OP_ADCOX) {
        return prep_direct(v.dst);
    }
    if (is_family(op, CC_OP_MULB)) {
        return prep_imm(TCG_COND_NE, v.src, 0);
    }
    if (is_family(op, CC_OP_ADDB)) {
        ext_in_place(v.dst, size, false);
        ext_in_place(v.src, size, false);
        return prep_reg(TCG_COND_LTU, v.dst, v.src);
    }
    if (is_family(op, CC_OP_SUBB)) {
        return sub_compare(v, size, TCG_COND_LTU);
    }
    if (is_family(op, CC_OP_LOGICB) || op == CC_OP_POPCNT) {
        return prep_never();
    }
    if (is_family(op, CC_OP_INCB) || is_family(op, CC_OP_DECB)) {
        return prep_direct(v.src);
    }
    if (is_family(op, CC_OP_SHLB) || is_family(op, CC_OP_CCMPB)) {
        return prep_top_bit(v.src, size);
    }
    if (is_family(op, CC_OP_BMILGB)) {
        return prep_is_zero(v.src, size);
    }
    if (is_family(op, CC_OP_BLSIB)) {
        CCPrepare p = prep_is_zero(v.src, size);
        p.cond = tcg_invert_cond(p.cond);
        return p;
    }
    if (op == CC_OP_SBB_SELF) {
        return prep_imm(TCG_COND_TSTNE, v.dst, 0xffff);
    }
    assert((is_family(op, CC_OP_ADCB) || is_family(op, CC_OP_SBBB)) && "a kind with a carry");
    TCGv t = temp_for(reg);
    gen_carry_with_carry_in(op, v, t);
    return prep_direct(t);
}

// The CCMP kinds' SF XOR OF in the top bit of a temporary.
static TCGv ccmp_less(const CCValues &v, MemOp size, TCGv reg)
{
    TCGv t = temp_for(reg);
    tcg_gen_addi_i32(t, v.src, 1 << ((8 << size) - 2));
    tcg_gen_xor_i32(t, t, v.src2);
    return t;
}

// T = -1 where the CCMP kind's ZF is set, else X.
static void ccmp_or_zero(TCGv t, const CCValues &v, MemOp size, TCGv x)
{
    x86_gen_movcond(prep_is_zero(v.dst, size).cond, t, v.dst,
                    tcg_constant_i32(size == MO_32 ? 0 : size_mask(size)), tcg_constant_i32(-1), x);
}

// The row of condition JCC_OP for kind OP (has_value_row) on values V; REG
// is an optional temporary, as for gen_prepare_cc.
static CCPrepare prep_value_row(CCOp op, int jcc_op, const CCValues &v, TCGv reg)
{
    assert(has_value_row(op, jcc_op) && "a condition with a row of its own");
    if (op == CC_OP_EFLAGS) {
        return eflags_row(jcc_op, v.src, reg);
    }
    MemOp size = kind_size(op);
    bool sub = is_family(op, CC_OP_SUBB), logic = is_family(op, CC_OP_LOGICB);
    bool ccmp = is_family(op, CC_OP_CCMPB);
    switch (jcc_op) {
    case JCC_O:
        if (op == CC_OP_ADCX) {
            return prep_imm(TCG_COND_TSTNE, v.src, CC_O);
        }
        if (op == CC_OP_ADOX || op == CC_OP_ADCOX) {
            return prep_direct(v.src2);
        }
        if (is_family(op, CC_OP_MULB)) {
            return prep_imm(TCG_COND_NE, v.src, 0);
        }
        if (ccmp) {
            TCGv t = temp_for(reg);
            tcg_gen_addi_i32(t, v.src, 1 << ((8 << size) - 2));
            return prep_top_bit(t, size);
        }
        return prep_never(); // LOGIC, POPCNT, SBB_SELF
    case JCC_B:
        return carry_row(op, v, reg);
    case JCC_Z:
        if (is_adx(op)) {
            return prep_imm(TCG_COND_TSTNE, v.src, CC_Z);
        }
        if (op == CC_OP_POPCNT) {
            return prep_imm(TCG_COND_EQ, v.dst, 0);
        }
        if (op == CC_OP_SBB_SELF) {
            return prep_imm(TCG_COND_TSTEQ, v.dst, 0xffff);
        }
        return prep_is_zero(v.dst, size);
    case JCC_BE:
        if (sub) {
            return sub_compare(v, size, TCG_COND_LEU);
        }
        if (logic) {
            return prep_is_zero(v.dst, size);
        }
        {
            TCGv t = temp_for(reg);
            ccmp_or_zero(t, v, size, v.src);
            return prep_top_bit(t, size);
        }
    case JCC_S:
        if (is_adx(op)) {
            return prep_imm(TCG_COND_TSTNE, v.src, CC_S);
        }
        if (op == CC_OP_POPCNT) {
            return prep_never();
        }
        if (ccmp) {
            return prep_top_bit(v.src2, size);
        }
        if (op == CC_OP_SBB_SELF) {
            return carry_row(op, v, reg);
        }
        return prep_top_bit(v.dst, size);
    case JCC_L:
        if (sub) {
            return sub_compare(v, size, TCG_COND_LT);
        }
        if (logic) {
            return prep_top_bit(v.dst, size);
        }
        if (ccmp) {
            return prep_top_bit(ccmp_less(v, size, reg), size);
        }
        return carry_row(op, v, reg); // SBB_SELF
    default: {                        // JCC_LE
        if (sub) {
            return sub_compare(v, size, TCG_COND_LE);
        }
        if (logic) {
            ext_in_place(v.dst, size, true);
            return prep_imm(TCG_COND_LE, v.dst, 0);
        }
        TCGv t = ccmp_less(v, size, reg);
        ccmp_or_zero(t, v, size, t);
        return prep_top_bit(t, size);
    }
    }
}

// REG = 1 (with NEG, -1) when the prepared condition P holds, else 0.
static void gen_set_prepared(const CCPrepare &p, TCGv reg, bool neg = false)
{
    if (p.rhs_type == CC_PREPARE_DIRECT) {
        if (p.cond == TCG_COND_EQ) {
            if (neg) {
                tcg_gen_subi_i32(reg, p.reg, 1);
            } else {
                tcg_gen_xori_i32(reg, p.reg, 1);
            }
        } else if (neg) {
            tcg_gen_neg_i32(reg, p.reg);
        } else {
            tcg_gen_mov_i32(reg, p.reg);
        }
        return;
    }
    if (p.cond == TCG_COND_NEVER || p.cond == TCG_COND_ALWAYS) {
        tcg_gen_movi_i32(reg, p.cond == TCG_COND_NEVER ? 0 : neg ? -1 : 1);
        return;
    }
    if (neg) {
        x86_gen_negsetcond(p.cond, reg, p.reg, p.reg2);
    } else {
        x86_gen_setcond(p.cond, reg, p.reg, p.reg2);
    }
}

// T = a value that is zero exactly when P holds: what the row tests
// against zero itself where it has that form, else 0 or 1.
static void gen_zero_when(const CCPrepare &p, TCGv t)
{
    uint32_t m = (uint32_t)p.imm;
    if (p.rhs_type == CC_PREPARE_IMM && p.cond == TCG_COND_EQ && m == 0) {
        tcg_gen_mov_i32(t, p.reg);
        return;
    }
    if (p.rhs_type == CC_PREPARE_IMM && p.cond == TCG_COND_TSTEQ) {
        tcg_gen_andi_i32(t, p.reg, (int32_t)m);
        return;
    }
    if (p.rhs_type == CC_PREPARE_IMM && p.cond == TCG_COND_TSTNE && m && !(m & (m - 1))) {
        tcg_gen_andi_i32(t, p.reg, (int32_t)m);
        tcg_gen_xori_i32(t, t, (int32_t)m);
        return;
    }
    CCPrepare q = p;
    q.cond = tcg_invert_cond(q.cond);
    gen_set_prepared(q, t);
}

// ---- The kind likely at run time ---------------------------------------------

// Copies of the flag globals for a row of the likely kind LIKELY, with a
// SUB kind's minuend (no global) rebuilt from its result and subtrahend.
static CCValues likely_values(CCOp likely)
{
    CCValues v{tcg_temp_new_i32(), tcg_temp_new_i32(), cpu_cc_src2, nullptr};
    tcg_gen_mov_i32(v.dst, cpu_cc_dst);
    tcg_gen_mov_i32(v.src, cpu_cc_src);
    if (is_family(likely, CC_OP_SUBB)) {
        v.srcT = tcg_temp_new_i32();
        tcg_gen_add_i32(v.srcT, cpu_cc_dst, cpu_cc_src);
    }
    return v;
}

// T = 1 when condition JCC_OP of the likely kind LIKELY holds, else 0.
static void gen_likely_row(CCOp likely, int jcc_op, TCGv t)
{
    gen_set_prepared(prep_value_row(likely, jcc_op, likely_values(likely), nullptr), t);
}

// Which rows of the likely kind are worth emitting behind the test of env's
// kind: the carry where it takes a few operations, the zero test of every
// kind, and for the conditions that else go through the flags the rows of
// EFLAGS, of the sign, and of the compare and test kinds.
static bool likely_row_inline(CCOp op, int jcc_op)
{
    if (!has_value_row(op, jcc_op)) {
        return false;
    }
    bool common = op == CC_OP_EFLAGS || (op >= CC_OP_MULB && op < CC_OP_CCMPB);
    switch (jcc_op) {
    case JCC_B:
        return is_adx(op) || op == CC_OP_EFLAGS ||
               (op >= CC_OP_MULB && op < CC_OP_BMILGB && (op & 3) != 3);
    case JCC_Z:
        return true;
    case JCC_S:
        return common;
    case JCC_P:
        return false;
    default:
        return op == CC_OP_EFLAGS || is_family(op, CC_OP_SUBB) || is_family(op, CC_OP_LOGICB);
    }
}

// The carry when the kind is known only at run time: inline for the likely
// kind, else the carry helper, but for the logic ops (a TEST or AND before
// a branch, the commonest other kind a block is entered with), whose carry
// is 0.
static CCPrepare prepare_dynamic_carry(DisasContext *s, TCGv reg)
{
    TCGv t = temp_for(reg);
    gen_update_cc_op(s);
    CCOp likely = likely_row_inline(s->likely_cc_op, JCC_B) ? s->likely_cc_op : CC_OP_DYNAMIC;
    gen_split_on_likely(
        likely, [&] { gen_likely_row(likely, JCC_B, t); },
        [&] {
            if (is_family(likely, CC_OP_LOGICB)) {
                gen_helper_cc_compute_c(t, cpu_cc_dst, cpu_cc_src, cpu_cc_src2, cpu_cc_op);
                return;
            }
            TCGLabel *helper = gen_new_label(), *done = gen_new_label();
            TCGv_i32 rel = tcg_temp_new_i32();
            tcg_gen_subi_i32(rel, cpu_cc_op, CC_OP_LOGICB);
            if (is_family(likely, CC_OP_SARB)) {
                // After a BT with a kind known only at run time the other
                // way leaves ADCX, with the carry in cc_dst.
                TCGLabel *not_logic = gen_new_label();
                x86_gen_brcond(TCG_COND_GEU, rel, tcg_constant_i32(4), not_logic);
                tcg_gen_movi_i32(t, 0);
                tcg_gen_br(done);
                gen_set_label(not_logic);
                x86_gen_brcond(TCG_COND_NE, cpu_cc_op, tcg_constant_i32(CC_OP_ADCX), helper);
                tcg_gen_mov_i32(t, cpu_cc_dst);
            } else {
                x86_gen_brcond(TCG_COND_GEU, rel, tcg_constant_i32(4), helper);
                tcg_gen_movi_i32(t, 0);
            }
            tcg_gen_br(done);
            gen_set_label(helper);
            gen_helper_cc_compute_c(t, cpu_cc_dst, cpu_cc_src, cpu_cc_src2, cpu_cc_op);
            gen_set_label(done);
        });
    return prep_direct(t);
}

// ZF when the kind is known only at run time: a value that is zero exactly
// when ZF is set, as the helper returns it, inline for the likely kind.
static CCPrepare prepare_dynamic_zero(DisasContext *s, TCGv reg)
{
    gen_update_cc_op(s);
    TCGv t = temp_for(reg);
    CCOp likely = likely_row_inline(s->likely_cc_op, JCC_Z) ? s->likely_cc_op : CC_OP_DYNAMIC;
    gen_split_on_likely(
        likely,
        [&] { gen_zero_when(prep_value_row(likely, JCC_Z, likely_values(likely), nullptr), t); },
        [&] { gen_helper_cc_compute_nz(t, cpu_cc_dst, cpu_cc_src, cpu_cc_op); });
    return prep_imm(TCG_COND_EQ, t, 0);
}

// Any other condition when the kind is known only at run time: with a
// likely kind that has an inline row, that row when env holds the kind,
// else the flags computed for the run-time kind.  The translation-time kind
// stays dynamic.  False when there is no such row.
static bool prepare_dynamic_via_likely(DisasContext *s, int jcc_op, TCGv reg, CCPrepare *p)
{
    CCOp likely = s->likely_cc_op;
    if (likely == CC_OP_DYNAMIC || !likely_row_inline(likely, jcc_op)) {
        return false;
    }
    TCGv t = temp_for(reg);
    gen_split_on_likely(
        likely, [&] { gen_likely_row(likely, jcc_op, t); },
        [&] {
            // Not the likely kind: the helper, without gen_mov_eflags's
            // second test for a likely EFLAGS.
            TCGv flags = tcg_temp_new_i32();
            gen_helper_cc_compute_all(flags, cpu_cc_dst, cpu_cc_src, cpu_cc_src2, cpu_cc_op);
            gen_set_prepared(eflags_row(jcc_op, flags, nullptr), t);
        });
    *p = prep_direct(t);
    return true;
}

static CCPrepare prepare_cc_uninverted(DisasContext *s, int jcc_op, TCGv reg)
{
    CCOp op = s->cc_op;
    if (has_value_row(op, jcc_op)) {
        return prep_value_row(op, jcc_op, {cpu_cc_dst, cpu_cc_src, cpu_cc_src2, s->cc_srcT}, reg);
    }
    if (op == CC_OP_DYNAMIC) {
        s->read_dynamic_flags = true;
        if (jcc_op == JCC_B) {
            return prepare_dynamic_carry(s, reg);
        }
        if (jcc_op == JCC_Z) {
            return prepare_dynamic_zero(s, reg);
        }
        CCPrepare p;
        if (prepare_dynamic_via_likely(s, jcc_op, reg, &p)) {
            return p;
        }
    }
    // The flags, computed once: later conditions of the block find EFLAGS.
    gen_compute_eflags(s);
    return eflags_row(jcc_op, cpu_cc_src, reg);
}

CCPrepare gen_prepare_cc(DisasContext *s, int b, TCGv reg)
{
    CCPrepare p = prepare_cc_uninverted(s, (b >> 1) & 7, reg);
    if (b & 1) {
        p.cond = tcg_invert_cond(p.cond);
    }
    return p;
}

void gen_setcc(DisasContext *s, int b, TCGv reg)
{
    gen_set_prepared(gen_prepare_cc(s, b, reg), reg);
}

void gen_neg_setcc(DisasContext *s, int b, TCGv reg)
{
    gen_set_prepared(gen_prepare_cc(s, b, reg), reg, true);
}
