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

static CCPrepare via_eflags(DisasContext *s, uint32_t mask)
{
    gen_compute_eflags(s);
    return prep_imm(TCG_COND_TSTNE, cpu_cc_src, mask);
}

static bool is_family(CCOp op, CCOp first)
{
    return op >= first && op < first + 4;
}

enum { JCC_O, JCC_B, JCC_Z, JCC_BE, JCC_S, JCC_P, JCC_L, JCC_LE };

// The kinds whose carry takes a few operations on the flag globals.
static bool carry_is_inline(CCOp op)
{
    if (op == CC_OP_EFLAGS || op == CC_OP_ADOX || op == CC_OP_ADCX || op == CC_OP_ADCOX) {
        return true;
    }
    for (CCOp family : {CC_OP_MULB, CC_OP_ADDB, CC_OP_ADCB, CC_OP_SUBB, CC_OP_SBBB, CC_OP_LOGICB,
                        CC_OP_INCB, CC_OP_DECB, CC_OP_SHLB, CC_OP_SARB}) {
        if (op >= family && op < family + 3) {
            return true;
        }
    }
    return false;
}

// T = CF (0 or 1) of kind OP, one of carry_is_inline's, from the flag globals.
static void gen_carry_of_kind(CCOp op, TCGv t)
{
    assert(carry_is_inline(op));
    if (op == CC_OP_EFLAGS || op == CC_OP_ADOX || is_family(op, CC_OP_SARB)) {
        tcg_gen_andi_i32(t, cpu_cc_src, 1);
        return;
    }
    if (op == CC_OP_ADCX || op == CC_OP_ADCOX) {
        tcg_gen_mov_i32(t, cpu_cc_dst);
        return;
    }
    if (is_family(op, CC_OP_INCB) || is_family(op, CC_OP_DECB)) {
        tcg_gen_mov_i32(t, cpu_cc_src);
        return;
    }
    if (is_family(op, CC_OP_LOGICB)) {
        tcg_gen_movi_i32(t, 0);
        return;
    }
    if (is_family(op, CC_OP_SHLB)) {
        x86_gen_extract(t, cpu_cc_src, (8 << cc_op_size(op)) - 1, 1);
        return;
    }
    if (is_family(op, CC_OP_MULB)) {
        x86_gen_setcond(TCG_COND_NE, t, cpu_cc_src, tcg_constant_i32(0));
        return;
    }
    bool add = is_family(op, CC_OP_ADDB), adc = is_family(op, CC_OP_ADCB);
    bool sbb = is_family(op, CC_OP_SBBB);
    // The sum (ADD, ADC) or the minuend (SUB, SBB) against the second
    // operand, both in the kind's size: below it, or with a carry in also
    // equal to it, means a carry out.
    MemOp size = cc_op_size(op);
    TCGv x = tcg_temp_new_i32(), y = tcg_temp_new_i32();
    if (add || adc) {
        x86_gen_ext(x, cpu_cc_dst, size);
    } else {
        tcg_gen_add_i32(x, cpu_cc_dst, cpu_cc_src);
        if (sbb) {
            tcg_gen_add_i32(x, x, cpu_cc_src2);
        }
        x86_gen_ext(x, x, size);
    }
    x86_gen_ext(y, cpu_cc_src, size);
    x86_gen_setcond(TCG_COND_LTU, t, x, y);
    if (adc || sbb) {
        TCGv below_or_equal = tcg_temp_new_i32();
        x86_gen_setcond(TCG_COND_LEU, below_or_equal, x, y);
        x86_gen_movcond(TCG_COND_NE, t, cpu_cc_src2, tcg_constant_i32(0), below_or_equal, t);
    }
}

CCOp x86_entry_likely_cc_op(const CPUX86State *env)
{
    if (!env || env->cc_op >= CC_OP_DYNAMIC || !cc_op_live_[env->cc_op]) {
        return CC_OP_DYNAMIC;
    }
    return (CCOp)env->cc_op;
}

// The likely run-time kind when its carry is inline, else CC_OP_DYNAMIC.
// A loop entered after a compare of the kind its own compare leaves then
// finds its carry inline; any other kind takes the helper.
static CCOp likely_dynamic_kind(const DisasContext *s)
{
    return carry_is_inline(s->likely_cc_op) ? s->likely_cc_op : CC_OP_DYNAMIC;
}

static CCPrepare prepare_carry(DisasContext *s, TCGv reg)
{
    CCOp op = s->cc_op;
    if (op == CC_OP_EFLAGS || op == CC_OP_ADOX || is_family(op, CC_OP_SARB)) {
        return prep_imm(TCG_COND_TSTNE, cpu_cc_src, 1);
    }
    if (op == CC_OP_ADCX || op == CC_OP_ADCOX) {
        return prep_direct(cpu_cc_dst);
    }
    if (is_family(op, CC_OP_MULB)) {
        return prep_imm(TCG_COND_NE, cpu_cc_src, 0);
    }
    if (is_family(op, CC_OP_ADDB)) {
        MemOp size = cc_op_size(op);
        ext_in_place(cpu_cc_dst, size, false);
        ext_in_place(cpu_cc_src, size, false);
        return prep_reg(TCG_COND_LTU, cpu_cc_dst, cpu_cc_src);
    }
    if (is_family(op, CC_OP_SUBB)) {
        MemOp size = cc_op_size(op);
        ext_in_place(s->cc_srcT, size, false);
        ext_in_place(cpu_cc_src, size, false);
        return prep_reg(TCG_COND_LTU, s->cc_srcT, cpu_cc_src);
    }
    if (is_family(op, CC_OP_LOGICB) || op == CC_OP_POPCNT) {
        return prep_never();
    }
    if (is_family(op, CC_OP_INCB) || is_family(op, CC_OP_DECB)) {
        return prep_direct(cpu_cc_src);
    }
    if (is_family(op, CC_OP_SHLB) || is_family(op, CC_OP_CCMPB)) {
        return prep_top_bit(cpu_cc_src, cc_op_size(op));
    }
    if (is_family(op, CC_OP_BMILGB)) {
        return prep_is_zero(cpu_cc_src, cc_op_size(op));
    }
    if (is_family(op, CC_OP_BLSIB)) {
        CCPrepare p = prep_is_zero(cpu_cc_src, cc_op_size(op));
        p.cond = tcg_invert_cond(p.cond);
        return p;
    }
    if (op == CC_OP_SBB_SELF) {
        return prep_imm(TCG_COND_TSTNE, cpu_cc_dst, 0xffff);
    }
    TCGv t = temp_for(reg);
    // ADC and SBB: the carry from their three values, inline.
    if (carry_is_inline(op)) {
        gen_carry_of_kind(op, t);
        return prep_direct(t);
    }
    // The run-time kind: inline for the likely kind, else the carry helper,
    // but for the logic ops (a TEST or AND before a branch, the commonest
    // other kind a block is entered with), whose carry is 0.
    gen_update_cc_op(s);
    CCOp likely = likely_dynamic_kind(s);
    gen_split_on_likely(
        likely, [&] { gen_carry_of_kind(likely, t); },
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

static bool has_eflags_form(CCOp op)
{
    return op == CC_OP_EFLAGS || op == CC_OP_ADCX || op == CC_OP_ADOX || op == CC_OP_ADCOX;
}

// T = a value that is zero exactly when ZF is set, for kind OP (one the
// translator produces) from the flag globals.
static void gen_nonzero_of_kind(CCOp op, TCGv t)
{
    if (has_eflags_form(op)) {
        tcg_gen_andi_i32(t, cpu_cc_src, CC_Z);
        tcg_gen_xori_i32(t, t, CC_Z);
        return;
    }
    tcg_gen_andi_i32(t, cpu_cc_dst, (int32_t)size_mask(cc_op_size(op)));
}

// The L temporary of the kinds without a direct form: SF XOR OF lands in
// bit 11 when 0x780 is added to the flags.
static TCGv sf_xor_of(DisasContext *s, TCGv reg)
{
    gen_compute_eflags(s);
    TCGv t = temp_for(reg);
    tcg_gen_addi_i32(t, cpu_cc_src, 0x780);
    return t;
}

// Condition JCC_OP read from FLAGS in EFLAGS form; TMP takes the L and LE
// sum.
static CCPrepare prep_from_eflags(int jcc_op, TCGv flags, TCGv tmp)
{
    static const uint32_t bits[] = {CC_O, CC_C, CC_Z, CC_C | CC_Z, CC_S, CC_P, CC_O, CC_O | CC_Z};
    if (jcc_op == JCC_L || jcc_op == JCC_LE) {
        tcg_gen_addi_i32(tmp, flags, 0x780);
        flags = tmp;
    }
    return prep_imm(TCG_COND_TSTNE, flags, bits[jcc_op]);
}

// Whether condition JCC_OP of kind OP, known only at run time to be likely,
// has a form below that reads the flag globals without changing the
// translation-time state (the ones that go through the flags otherwise).
static bool likely_row_inline(CCOp op, int jcc_op)
{
    if (op == CC_OP_EFLAGS) {
        return true;
    }
    if (op < CC_OP_MULB || op > CC_OP_SBB_SELFQ__ || is_family(op, CC_OP_CCMPB) ||
        op == CC_OP_POPCNT || op == CC_OP_SBB_SELF || !cc_op_live_[op]) {
        return false;
    }
    switch (jcc_op) {
    case JCC_S:
        return true;
    case JCC_O:
        return is_family(op, CC_OP_LOGICB);
    case JCC_BE:
    case JCC_L:
    case JCC_LE:
        return is_family(op, CC_OP_SUBB) || is_family(op, CC_OP_LOGICB);
    default:
        return false;
    }
}

// The rows of likely_row_inline for kind OP; cc_srcT of a SUB kind is
// rebuilt from its result and subtrahend (it is no global).
static CCPrepare prep_likely_row(CCOp op, int jcc_op, TCGv tmp)
{
    if (op == CC_OP_EFLAGS) {
        return prep_from_eflags(jcc_op, cpu_cc_src, tmp);
    }
    MemOp size = cc_op_size(op);
    bool sign = jcc_op == JCC_L || jcc_op == JCC_LE;
    if (jcc_op == JCC_S) {
        return prep_top_bit(cpu_cc_dst, size);
    }
    if (is_family(op, CC_OP_LOGICB)) {
        switch (jcc_op) {
        case JCC_O:
            return prep_never();
        case JCC_BE:
            return prep_is_zero(cpu_cc_dst, size);
        case JCC_L:
            return prep_top_bit(cpu_cc_dst, size);
        default:
            x86_gen_ext(tmp, cpu_cc_dst, (MemOp)(size | MO_SIGN));
            return prep_imm(TCG_COND_LE, tmp, 0);
        }
    }
    // SUB: minuend = result + subtrahend, both extended in the kind's size.
    TCGv src = tcg_temp_new_i32();
    tcg_gen_add_i32(tmp, cpu_cc_dst, cpu_cc_src);
    MemOp ext = sign ? (MemOp)(size | MO_SIGN) : size;
    if (size < MO_32) {
        x86_gen_ext(tmp, tmp, ext);
        x86_gen_ext(src, cpu_cc_src, ext);
    } else {
        tcg_gen_mov_i32(src, cpu_cc_src);
    }
    TCGCond cond = jcc_op == JCC_BE ? TCG_COND_LEU : jcc_op == JCC_L ? TCG_COND_LT : TCG_COND_LE;
    return prep_reg(cond, tmp, src);
}

// A condition that goes through the flags when the kind is known only at
// run time: with a likely kind that has an inline row, that row when env
// holds the kind, else the flags computed for the run-time kind.  The
// translation-time kind stays dynamic.  False when there is no such row.
static bool prepare_dynamic_via_likely(DisasContext *s, int jcc_op, TCGv reg, CCPrepare *p)
{
    CCOp likely = s->likely_cc_op;
    if (s->cc_op != CC_OP_DYNAMIC || likely == CC_OP_DYNAMIC || jcc_op == JCC_P ||
        !likely_row_inline(likely, jcc_op)) {
        return false;
    }
    TCGv t = temp_for(reg);
    auto set = [&](CCPrepare c) {
        if (c.cond == TCG_COND_NEVER) {
            tcg_gen_movi_i32(t, 0);
        } else {
            x86_gen_setcond(c.cond, t, c.reg, c.reg2);
        }
    };
    gen_split_on_likely(
        likely, [&] { set(prep_likely_row(likely, jcc_op, tcg_temp_new_i32())); },
        [&] {
            TCGv flags = tcg_temp_new_i32();
            gen_mov_eflags(s, flags);
            set(prep_from_eflags(jcc_op, flags, tcg_temp_new_i32()));
        });
    *p = prep_direct(t);
    return true;
}

static CCPrepare prepare_cc_uninverted(DisasContext *s, int jcc_op, TCGv reg)
{
    CCPrepare likely_p;
    if (jcc_op != JCC_B && jcc_op != JCC_Z &&
        prepare_dynamic_via_likely(s, jcc_op, reg, &likely_p)) {
        return likely_p;
    }
    CCOp op = s->cc_op;
    bool ccmp = is_family(op, CC_OP_CCMPB);
    MemOp size = (op >= CC_OP_MULB && op <= CC_OP_SBB_SELFQ__) ? cc_op_size(op) : MO_32;
    int bits = 8 << size;

    switch (jcc_op) {
    case JCC_O:
        if (op == CC_OP_EFLAGS || op == CC_OP_ADCX) {
            return prep_imm(TCG_COND_TSTNE, cpu_cc_src, 0x800);
        }
        if (op == CC_OP_ADOX || op == CC_OP_ADCOX) {
            return prep_direct(cpu_cc_src2);
        }
        if (is_family(op, CC_OP_MULB)) {
            return prep_imm(TCG_COND_NE, cpu_cc_src, 0);
        }
        if (is_family(op, CC_OP_LOGICB) || op == CC_OP_POPCNT || op == CC_OP_SBB_SELF) {
            return prep_never();
        }
        if (ccmp) {
            TCGv t = temp_for(reg);
            tcg_gen_addi_i32(t, cpu_cc_src, 1 << (bits - 2));
            return prep_top_bit(t, size);
        }
        return via_eflags(s, 0x800);
    case JCC_B:
        return prepare_carry(s, reg);
    case JCC_Z:
        if (has_eflags_form(op)) {
            return prep_imm(TCG_COND_TSTNE, cpu_cc_src, 0x40);
        }
        if (op == CC_OP_POPCNT) {
            return prep_imm(TCG_COND_EQ, cpu_cc_dst, 0);
        }
        if (op == CC_OP_SBB_SELF) {
            return prep_imm(TCG_COND_TSTEQ, cpu_cc_dst, 0xffff);
        }
        if (op == CC_OP_DYNAMIC) {
            // Zero exactly when ZF is set, as the helper returns it.
            gen_update_cc_op(s);
            TCGv t = temp_for(reg);
            CCOp likely = s->likely_cc_op;
            gen_split_on_likely(
                likely, [&] { gen_nonzero_of_kind(likely, t); },
                [&] { gen_helper_cc_compute_nz(t, cpu_cc_dst, cpu_cc_src, cpu_cc_op); });
            return prep_imm(TCG_COND_EQ, t, 0);
        }
        return prep_is_zero(cpu_cc_dst, size);
    case JCC_BE:
        if (is_family(op, CC_OP_SUBB)) {
            ext_in_place(s->cc_srcT, size, false);
            ext_in_place(cpu_cc_src, size, false);
            return prep_reg(TCG_COND_LEU, s->cc_srcT, cpu_cc_src);
        }
        if (is_family(op, CC_OP_LOGICB)) {
            return prep_is_zero(cpu_cc_dst, size);
        }
        if (ccmp) {
            TCGv t = temp_for(reg);
            x86_gen_movcond(prep_is_zero(cpu_cc_dst, size).cond, t, cpu_cc_dst,
                            tcg_constant_i32(size == MO_32 ? 0 : size_mask(size)),
                            tcg_constant_i32(-1), cpu_cc_src);
            return prep_top_bit(t, size);
        }
        return via_eflags(s, 0x41);
    case JCC_S:
        if (has_eflags_form(op)) {
            return prep_imm(TCG_COND_TSTNE, cpu_cc_src, 0x80);
        }
        if (op == CC_OP_POPCNT) {
            return prep_never();
        }
        if (ccmp) {
            return prep_top_bit(cpu_cc_src2, size);
        }
        if (op == CC_OP_SBB_SELF) {
            return prepare_carry(s, reg);
        }
        if (op == CC_OP_DYNAMIC) {
            return via_eflags(s, 0x80);
        }
        return prep_top_bit(cpu_cc_dst, size);
    case JCC_P:
        return via_eflags(s, 4);
    case JCC_L:
        if (is_family(op, CC_OP_SUBB)) {
            ext_in_place(s->cc_srcT, size, true);
            ext_in_place(cpu_cc_src, size, true);
            return prep_reg(TCG_COND_LT, s->cc_srcT, cpu_cc_src);
        }
        if (is_family(op, CC_OP_LOGICB)) {
            return prep_top_bit(cpu_cc_dst, size);
        }
        if (ccmp) {
            TCGv t = temp_for(reg);
            tcg_gen_addi_i32(t, cpu_cc_src, 1 << (bits - 2));
            tcg_gen_xor_i32(t, t, cpu_cc_src2);
            return prep_top_bit(t, size);
        }
        if (op == CC_OP_SBB_SELF) {
            return prepare_carry(s, reg);
        }
        return prep_imm(TCG_COND_TSTNE, sf_xor_of(s, reg), 0x800);
    case JCC_LE:
    default:
        if (is_family(op, CC_OP_SUBB)) {
            ext_in_place(s->cc_srcT, size, true);
            ext_in_place(cpu_cc_src, size, true);
            return prep_reg(TCG_COND_LE, s->cc_srcT, cpu_cc_src);
        }
        if (is_family(op, CC_OP_LOGICB)) {
            ext_in_place(cpu_cc_dst, size, true);
            return prep_imm(TCG_COND_LE, cpu_cc_dst, 0);
        }
        if (ccmp) {
            TCGv t = temp_for(reg);
            tcg_gen_addi_i32(t, cpu_cc_src, 1 << (bits - 2));
            tcg_gen_xor_i32(t, t, cpu_cc_src2);
            x86_gen_movcond(prep_is_zero(cpu_cc_dst, size).cond, t, cpu_cc_dst,
                            tcg_constant_i32(size == MO_32 ? 0 : size_mask(size)),
                            tcg_constant_i32(-1), t);
            return prep_top_bit(t, size);
        }
        return prep_imm(TCG_COND_TSTNE, sf_xor_of(s, reg), 0x840);
    }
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
    CCPrepare p = gen_prepare_cc(s, b, reg);
    if (p.rhs_type == CC_PREPARE_DIRECT) {
        if (p.cond == TCG_COND_EQ) {
            tcg_gen_xori_i32(reg, p.reg, 1);
        } else {
            tcg_gen_mov_i32(reg, p.reg);
        }
        return;
    }
    x86_gen_setcond(p.cond, reg, p.reg, p.reg2);
}

void gen_neg_setcc(DisasContext *s, int b, TCGv reg)
{
    CCPrepare p = gen_prepare_cc(s, b, reg);
    if (p.rhs_type == CC_PREPARE_DIRECT) {
        if (p.cond == TCG_COND_EQ) {
            tcg_gen_subi_i32(reg, p.reg, 1);
        } else {
            tcg_gen_neg_i32(reg, p.reg);
        }
        return;
    }
    x86_gen_negsetcond(p.cond, reg, p.reg, p.reg2);
}
