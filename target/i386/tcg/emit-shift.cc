// Shift, rotate, bit-test and bit-scan emitters.  A shift or rotate by a
// count from CL may be zero at run time, which leaves every flag as it was:
// the kind then becomes a run-time choice between the old one and the
// shift's.
#include <cassert>

#include "target/i386/tcg/emit-internal.h"
#include "target/i386/tcg/emit.h"
#include "target/i386/tcg/helper-gen.h"
#include "target/i386/tcg/ops.h"
#include "target/i386/tcg/translate.h"
#include "tcg/tcg-op-ldst.h"

// The count: null when an immediate count is 0 (no operation).  Counts
// are masked to 31, then reduced modulo MOD for rotates shorter than that.
static TCGv gen_shift_count_1(DisasContext *s, X86DecodedInsn *d, int mod, bool *can_be_zero,
                              TCGv *masked = nullptr)
{
    *can_be_zero = false;
    switch (d->op[2].unit) {
    case X86_OP_INT: {
        TCGv c = tcg_temp_new_i32();
        // x86 uses the low five bits of CL, so a count of 32 becomes 0. Whether it is 0 is known
        // at run time, so the caller must handle that case itself.
        tcg_gen_andi_i32(c, s->T1, 31);
        *can_be_zero = true;
        if (masked) {
            *masked = tcg_temp_new_i32();
            // Copied before the reduction, which changes c in place. The caller needs this value
            // to tell a count of 0 from a multiple of the width.
            tcg_gen_mov_i32(*masked, c);
        }
        // Reduction by conditional subtraction instead of a division. One step of mod is enough
        // unless 31 exceeds 2 * mod, which needs a step of 2 * mod first. With mod 9 and a count
        // of 29: 29 - 18 = 11, then 11 - 9 = 2. A negative difference leaves c as it was.
        if (mod < 31) {
            TCGv t = tcg_temp_new_i32();
            if (31 > 2 * mod) {
                tcg_gen_subi_i32(t, c, 2 * mod);
                x86_gen_movcond(TCG_COND_GE, c, t, tcg_constant_i32(0), t, c);
            }
            tcg_gen_subi_i32(t, c, mod);
            x86_gen_movcond(TCG_COND_GE, c, t, tcg_constant_i32(0), t, c);
        }
        return c;
    }
    case X86_OP_IMM: {
        int c = d->immediate & 31;
        if (masked) {
            // A rotate whose count is a multiple of its width still sets
            // CF: only a masked count of 0 is no operation.
            if (c == 0) {
                return nullptr;
            }
            *masked = tcg_constant_i32(c);
        }
        if (mod < 31) {
            c %= mod;
        }
        d->immediate = c;
        // With masked given, a reduced count of 0 is still returned as a constant: a byte rotate
        // by 8 moves nothing but sets CF. Without masked, null tells the caller to emit nothing,
        // as for a byte rotate through carry by 9.
        return (c || masked) ? tcg_constant_i32(c) : nullptr;
    }
    // The remaining operand forms carry no count operand and mean a count of 1.
    default:
        if (masked) {
            *masked = tcg_constant_i32(1);
        }
        return tcg_constant_i32(1);
    }
}

// Flags for a count that may be zero: the old values and kind survive it.
static void gen_shift_dynamic_flags(DisasContext *s, X86DecodedInsn *d, TCGv count, CCOp kind)
{
    TCGv zero = tcg_constant_i32(0);
    // Bit 0 stands for cc_dst and bit 1 for cc_src. A value the old kind doesn't read needs no
    // selection: for a zero count the old kind stays in force and ignores whatever was stored
    // there. With the old kind unknown, both are selected.
    int live = s->cc_op == CC_OP_DYNAMIC ? 7 : cc_op_live(s->cc_op);
    if (live & 1) {
        TCGv t = tcg_temp_new_i32();
        x86_gen_movcond(TCG_COND_EQ, t, count, zero, cpu_cc_dst, d->cc_dst);
        d->cc_dst = t;
    }
    if (live & 2) {
        TCGv t = tcg_temp_new_i32();
        x86_gen_movcond(TCG_COND_EQ, t, count, zero, cpu_cc_src, d->cc_src);
        d->cc_src = t;
    }
    // A kind known at translation time enters the selection as a constant; otherwise cpu_cc_op
    // holds the old kind.
    TCGv_i32 old = s->cc_op == CC_OP_DYNAMIC ? cpu_cc_op : tcg_constant_i32(s->cc_op);
    d->cc_op_dynamic = tcg_temp_new_i32();
    x86_gen_movcond(TCG_COND_EQ, d->cc_op_dynamic, count, zero, old, tcg_constant_i32(kind));
    d->cc_op = CC_OP_DYNAMIC;
    d->cc_op_likely = (int8_t)kind; // counts of zero are rare
}

enum ShiftKind { SHIFT_SHL, SHIFT_SHR, SHIFT_SAR };

static void shift_by(ShiftKind k, TCGv ret, TCGv a, TCGv c)
{
    switch (k) {
    case SHIFT_SHL:
        tcg_gen_shl_i32(ret, a, c);
        break;
    case SHIFT_SHR:
        tcg_gen_shr_i32(ret, a, c);
        break;
    case SHIFT_SAR:
        tcg_gen_sar_i32(ret, a, c);
        break;
    }
}

// Leaves in cc_src the operand shifted by count - 1, so the last bit shifted out is still there
// for CF: bit 0 for right shifts, the operand's top bit for SHL. SHR of 6 by 2 gives src = 3,
// whose bit 0 is CF = 1, and the result 1. The right shifts work on all 32 bits, so a byte or word
// must arrive in T0 extended to match: with zeros for SHR, with the sign for SAR.
static void gen_shift(DisasContext *s, X86DecodedInsn *d, ShiftKind k)
{
    MemOp ot = d->op[1].ot;
    bool can_be_zero;
    TCGv count = gen_shift_count_1(s, d, 32, &can_be_zero);
    // An immediate count of 0 leaves T0 and the flag fields of d as they were.
    if (!count) {
        return;
    }
    TCGv tmp = tcg_temp_new_i32(), src = tcg_temp_new_i32();
    // A run-time count of 0 makes this -1; the src computed from it is then either replaced by the
    // old cc_src or not read by the old kind.
    tcg_gen_subi_i32(tmp, count, 1);
    // Must come before the next line, which overwrites T0.
    shift_by(k, src, s->T0, tmp);
    shift_by(k, s->T0, s->T0, count);
    // SHR shares the kind of SAR because both find CF in bit 0 of cc_src.
    CCOp kind = cc_kind(k == SHIFT_SHL ? CC_OP_SHLB : CC_OP_SARB, ot);
    set_cc(d, kind, s->T0, src);
    if (can_be_zero) {
        gen_shift_dynamic_flags(s, d, count, kind);
    }
}

void gen_SHL(DisasContext *s, X86DecodedInsn *d)
{
    gen_shift(s, d, SHIFT_SHL);
}

void gen_SHR(DisasContext *s, X86DecodedInsn *d)
{
    gen_shift(s, d, SHIFT_SHR);
}

void gen_SAR(DisasContext *s, X86DecodedInsn *d)
{
    gen_shift(s, d, SHIFT_SAR);
}

// The flags of a rotate: kind ADCOX with the other flags in cc_src; CF in
// cc_dst and OF in cc_src2 where the rotate may keep them.  Returns whether
// CF was placed in cc_dst.
static bool gen_eflags_adcox(DisasContext *s, X86DecodedInsn *d, bool want_carry, bool need_flags)
{
    bool got_cf = false, got_of = false;
    CCOp op = s->cc_op;
    // New temporaries rather than the cpu_cc globals, because gen_rot_carry writes its new CF and
    // OF into them in place.
    d->cc_dst = tcg_temp_new_i32();
    d->cc_src = tcg_temp_new_i32();
    d->cc_src2 = tcg_temp_new_i32();
    d->cc_op = CC_OP_ADCOX;

    // These kinds already hold the flags in cc_src. ADCX and ADCOX keep CF apart in cc_dst, ADOX
    // and ADCOX keep OF apart in cc_src2, and those copies override the bits in cc_src. A flag
    // that isn't held apart is extracted from cc_src further down.
    if (op == CC_OP_ADCX || op == CC_OP_ADOX || op == CC_OP_ADCOX) {
        tcg_gen_mov_i32(d->cc_src, cpu_cc_src);
        if (want_carry && op != CC_OP_ADOX) {
            tcg_gen_mov_i32(d->cc_dst, cpu_cc_dst);
            got_cf = true;
        }
        if (need_flags && op != CC_OP_ADCX) {
            tcg_gen_mov_i32(d->cc_src2, cpu_cc_src2);
            got_of = true;
        }
    } else {
        gen_mov_eflags(s, d->cc_src);
        // Logic operations clear CF and OF, so both are constants here.
        if (op >= CC_OP_LOGICB && op <= CC_OP_LOGICQ) {
            if (want_carry) {
                tcg_gen_movi_i32(d->cc_dst, 0);
                got_cf = true;
            }
            if (need_flags) {
                tcg_gen_movi_i32(d->cc_src2, 0);
                got_of = true;
            }
        } else if (op >= CC_OP_SARB && op <= CC_OP_SARQ) {
            if (want_carry) {
                tcg_gen_andi_i32(d->cc_dst, cpu_cc_src, 1);
                got_cf = true;
            }
        } else if (op >= CC_OP_SHLB && op <= CC_OP_SHLQ) {
            if (want_carry) {
                // The left-shift kinds keep CF in the operand's top bit of cc_src: for a word, bit
                // (8 << 1) - 1 = 15.
                x86_gen_extract(d->cc_dst, cpu_cc_src, (8 << cc_op_size(op)) - 1, 1);
                got_cf = true;
            }
        }
    }
    // OF is bit 11 of EFLAGS and CF, below, is bit 0.
    if (need_flags && !got_of) {
        x86_gen_extract(d->cc_src2, d->cc_src, 11, 1);
    }
    // When neither flag is asked for, cc_dst and cc_src2 stay unset, and the caller has to fill
    // them in. gen_rot does so for a constant count.
    if ((need_flags || want_carry) && !got_cf) {
        x86_gen_extract(d->cc_dst, d->cc_src, 0, 1);
        got_cf = true;
    }
    return got_cf;
}

// Rotates bytes and words with a 32-bit rotate by first repeating the operand across all 32 bits.
// ROL of the byte 0x81 by 1 turns 0x81818181 into 0x03030303: the low byte is the result 0x03 and
// bit 0 is CF = 1. The bits of T0 above the operand are left holding copies.
static void gen_rot(DisasContext *s, X86DecodedInsn *d, bool left)
{
    MemOp ot = d->op[1].ot;
    int bits = 8 << ot;
    bool can_be_zero;
    TCGv masked = nullptr;
    TCGv count = gen_shift_count_1(s, d, bits, &can_be_zero, &masked);
    if (!count) {
        return;
    }
    // A count that masks to 0 keeps CF and OF wherever the old kind has them.
    gen_eflags_adcox(s, d, can_be_zero, can_be_zero);
    TCGv old = tcg_temp_new_i32();
    tcg_gen_mov_i32(old, s->T0);
    if (ot == MO_8) {
        x86_gen_ext(s->T0, s->T0, MO_8);
        tcg_gen_muli_i32(s->T0, s->T0, 0x01010101);
    } else if (ot == MO_16) {
        x86_gen_deposit(s->T0, s->T0, s->T0, 16, 16);
    }
    x86_gen_op3(left ? INDEX_op_rotl : INDEX_op_rotr, s->T0, s->T0, count);

    TCGv cf = tcg_temp_new_i32(), of = tcg_temp_new_i32();
    // The bit that wrapped around last is CF: bit 0 after a left rotate, the top bit after a right
    // one. Bit 31 serves for every width because the copies make it equal to the operand's top
    // bit.
    x86_gen_extract(cf, s->T0, left ? 0 : 31, 1);
    // OF is set when the operand's top bit changed, hence the copy of T0 taken before the rotate.
    tcg_gen_xor_i32(of, old, s->T0);
    x86_gen_extract(of, of, bits - 1, 1);
    if (can_be_zero) {
        TCGv zero = tcg_constant_i32(0);
        // Tests masked, not count: a byte rotate by CL = 8 has a reduced count of 0 but must still
        // take the new CF. d->cc_dst and d->cc_src2 still hold the old flags here and are replaced
        // just after.
        x86_gen_movcond(TCG_COND_EQ, cf, masked, zero, d->cc_dst, cf);
        x86_gen_movcond(TCG_COND_EQ, of, masked, zero, d->cc_src2, of);
    }
    d->cc_dst = cf;
    d->cc_src2 = of;
}

void gen_ROL(DisasContext *s, X86DecodedInsn *d)
{
    gen_rot(s, d, true);
}

void gen_ROR(DisasContext *s, X86DecodedInsn *d)
{
    gen_rot(s, d, false);
}

static void gen_rot_carry(DisasContext *s, X86DecodedInsn *d, bool left)
{
    MemOp ot = d->op[1].ot;
    int width = 8 << ot;
    bool can_be_zero;
    // No masked count is needed: a rotate through carry by width + 1 brings back both the value
    // and CF, so it equals a count of 0.
    TCGv count = gen_shift_count_1(s, d, width + 1, &can_be_zero);
    if (!count) {
        return;
    }
    // The old CF is an input whatever the count. The old OF is needed just when the count may be
    // 0. This has to be emitted before the branch, so that the temporaries hold the old flags on
    // the path that skips the rotate.
    gen_eflags_adcox(s, d, true, can_be_zero);
    TCGLabel *done = nullptr;
    if (can_be_zero) {
        done = gen_new_label();
        x86_gen_brcond(TCG_COND_EQ, count, tcg_constant_i32(0), done);
    }
    // Rotate the width + 1 bits CF:value within a 64-bit value.
    TCGv old = tcg_temp_new_i32();
    // Clears the bits above the operand; otherwise they would mix with CF, which is placed at bit
    // width.
    x86_gen_ext(old, s->T0, ot);
    TCGv_i64 x = tcg_temp_new_i64(), cf = tcg_temp_new_i64(), n = tcg_temp_new_i64();
    TCGv_i64 m = tcg_temp_new_i64(), t = tcg_temp_new_i64();
    tcg_gen_extu_i32_i64(x, old);
    tcg_gen_extu_i32_i64(cf, d->cc_dst);
    tcg_gen_shli_i64(cf, cf, width);
    tcg_gen_or_i64(x, x, cf);
    tcg_gen_extu_i32_i64(n, count);
    // The bits leaving one end return at the other by a shift of width + 1 - n. RCL of the byte
    // 0x80 with CF = 1 by 1: x = 0x180, t = 0x300, x >> 8 = 1, together 0x301. The low byte 0x01
    // is the result and bit 8 is the new CF = 1.
    tcg_gen_subfi_i64(m, width + 1, n);
    if (left) {
        tcg_gen_shl_i64(t, x, n);
        tcg_gen_shr_i64(x, x, m);
    } else {
        tcg_gen_shr_i64(t, x, n);
        tcg_gen_shl_i64(x, x, m);
    }
    tcg_gen_or_i64(x, x, t);
    TCGv r = tcg_temp_new_i32();
    tcg_gen_extrl_i64_i32(r, x);
    tcg_gen_shri_i64(x, x, width);
    tcg_gen_extrl_i64_i32(d->cc_dst, x);
    // Drops what a left rotate pushed above bit width, leaving CF as 0 or 1.
    tcg_gen_andi_i32(d->cc_dst, d->cc_dst, 1);
    x86_gen_ext(s->T0, r, ot);
    tcg_gen_xor_i32(d->cc_src2, old, s->T0);
    x86_gen_extract(d->cc_src2, d->cc_src2, width - 1, 1);
    if (done) {
        gen_set_label(done);
    }
}

void gen_RCL(DisasContext *s, X86DecodedInsn *d)
{
    gen_rot_carry(s, d, true);
}

void gen_RCR(DisasContext *s, X86DecodedInsn *d)
{
    gen_rot_carry(s, d, false);
}

// ---- Double shifts ------------------------------------------------------------

static void gen_shiftd(DisasContext *s, X86DecodedInsn *d, bool right)
{
    MemOp ot = d->op[1].ot;
    // Without a third operand the count comes from CL. It is read from the register directly,
    // since T1 holds the bits to shift in.
    bool can_be_zero = d->e.op3 == X86_TYPE_None;
    TCGv count = tcg_temp_new_i32();
    if (can_be_zero) {
        tcg_gen_andi_i32(count, cpu_regs[R_ECX], 31);
    } else {
        int c = d->immediate & 31;
        if (c == 0) {
            return;
        }
        tcg_gen_movi_i32(count, c);
    }
    TCGv dst = tcg_temp_new_i32(), fill = tcg_temp_new_i32();
    x86_gen_ext(dst, s->T0, ot);
    x86_gen_ext(fill, s->T1, ot);
    TCGv_i64 wide = tcg_temp_new_i64(), c64 = tcg_temp_new_i64();
    TCGv_i64 c1 = tcg_temp_new_i64();
    tcg_gen_extu_i32_i64(c64, count);
    tcg_gen_subi_i64(c1, c64, 1);
    tcg_gen_andi_i64(c1, c1, 63); // a zero count selects the old value below
    if (ot == MO_16) {
        // Counts above 16 shift in the destination again: dst:fill:dst.
        TCGv_i64 d64 = tcg_temp_new_i64(), f64 = tcg_temp_new_i64();
        tcg_gen_extu_i32_i64(d64, dst);
        tcg_gen_extu_i32_i64(f64, fill);
        if (right) {
            // value = dst | fill << 16 | dst << 32, shifted right.
            tcg_gen_shli_i64(f64, f64, 16);
            tcg_gen_or_i64(wide, d64, f64);
            tcg_gen_shli_i64(d64, d64, 32);
            tcg_gen_or_i64(wide, wide, d64);
        } else {
            // value = dst << 32 | fill << 16 | dst, shifted left.
            tcg_gen_shli_i64(f64, f64, 16);
            tcg_gen_or_i64(wide, d64, f64);
            tcg_gen_shli_i64(d64, d64, 32);
            tcg_gen_or_i64(wide, wide, d64);
        }
    } else {
        // For a right shift dst is the low half and fill enters from above; for a left shift dst
        // is the high half and fill enters from below.
        tcg_gen_concat_i32_i64(wide, right ? dst : fill, right ? fill : dst);
    }
    TCGv res = tcg_temp_new_i32(), src = tcg_temp_new_i32();
    TCGv_i64 t = tcg_temp_new_i64();
    if (right) {
        // As in gen_shift, src is the value one step before the end, so bit 0 is CF.
        tcg_gen_shr_i64(t, wide, c1);
        tcg_gen_extrl_i64_i32(src, t);
        tcg_gen_shr_i64(t, wide, c64);
        tcg_gen_extrl_i64_i32(res, t);
    } else {
        // Picks the 32 bits that end at the top of the value: bits 16 to 47 for words, 32 to 63
        // for doublewords. SHLD of the word 0x1234 with fill 0xABCD by 4 gives 0x234ABCD1 here,
        // and the later shift by 16 leaves 0x234A.
        int top = ot == MO_16 ? 48 : 64;
        tcg_gen_shl_i64(t, wide, c1);
        tcg_gen_shri_i64(t, t, top - 32);
        tcg_gen_extrl_i64_i32(src, t);
        tcg_gen_shl_i64(t, wide, c64);
        tcg_gen_shri_i64(t, t, top - 32);
        tcg_gen_extrl_i64_i32(res, t);
        if (ot == MO_16) {
            // Bring the result's top bit to bit 15 and CF to bit 15 of src.
            tcg_gen_shri_i32(res, res, 16);
            tcg_gen_shri_i32(src, src, 16);
        }
    }
    TCGv zero = tcg_constant_i32(0);
    x86_gen_movcond(TCG_COND_EQ, s->T0, count, zero, s->T0, res);
    CCOp kind = cc_kind(right ? CC_OP_SARB : CC_OP_SHLB, ot);
    set_cc(d, kind, s->T0, src);
    if (can_be_zero) {
        gen_shift_dynamic_flags(s, d, count, kind);
    }
}

void gen_SHLD(DisasContext *s, X86DecodedInsn *d)
{
    gen_shiftd(s, d, false);
}

void gen_SHRD(DisasContext *s, X86DecodedInsn *d)
{
    gen_shiftd(s, d, true);
}

// ---- Bit tests -------------------------------------------------------------------

// The kind in force is known only at run time: the rule of the likely kind
// when env holds it, else the flags materialised with CF = the tested bit.
static void gen_bt_flags_dynamic(DisasContext *s, X86DecodedInsn *d, TCGv cf, TCGv value,
                                 TCGv count)
{
    CCOp likely = s->likely_cc_op;
    s->read_dynamic_flags = true;
    TCGv flags = tcg_temp_new_i32();
    auto materialise = [&] { gen_mov_eflags(s, flags); };
    // Under these kinds cc_src already holds the flags, and its CF bit may be stale because cc_dst
    // supplies the new CF. A plain copy therefore replaces the helper work.
    if (likely == CC_OP_EFLAGS || likely == CC_OP_ADCX) {
        // Both ways end in the same kind.
        gen_split_on_likely(
            likely, [&] { tcg_gen_mov_i32(flags, cpu_cc_src); }, materialise);
        set_cc(d, CC_OP_ADCX, cf, flags);
        return;
    }
    // No likely kind, or one without a result in cc_dst.  (CC_OP_DYNAMIC
    // shares its value with the last member of the SBB_SELF group.)
    if (likely == CC_OP_DYNAMIC || likely < CC_OP_MULB) {
        materialise();
        set_cc(d, CC_OP_ADCX, cf, flags);
        return;
    }
    // The likely kind keeps cc_dst and takes the tested bit as the carry
    // of a right shift of its size; any other becomes the flags with CF.
    CCOp sar = cc_kind(CC_OP_SARB, cc_op_size(likely));
    TCGv dst = tcg_temp_new_i32(), src = tcg_temp_new_i32();
    TCGv_i32 kind = tcg_temp_new_i32();
    gen_split_on_likely(
        likely,
        [&] {
            // Keeping cc_dst preserves ZF. Shifting the tested bit down to bit 0 puts it where the
            // right-shift kind looks for CF.
            tcg_gen_mov_i32(dst, cpu_cc_dst);
            tcg_gen_shr_i32(src, value, count);
            tcg_gen_movi_i32(kind, sar);
        },
        [&] {
            gen_mov_eflags(s, src);
            tcg_gen_mov_i32(dst, cf);
            tcg_gen_movi_i32(kind, CC_OP_ADCX);
        });
    // The two paths leave different things in the same pair of temporaries, a result and a shifted
    // value or CF and the flags, so the kind must travel with them at run time.
    set_cc(d, CC_OP_DYNAMIC, dst, src);
    d->cc_op_dynamic = kind;
    d->cc_op_likely = (int8_t)sar;
}

// CF = the tested bit; ZF, SF and PF keep what the previous kind gives.
static void gen_bt_flags(DisasContext *s, X86DecodedInsn *d, TCGv value, TCGv count, TCGv mask)
{
    CCOp op = s->cc_op;
    // These kinds have no result in cc_dst from which ZF could be derived, so the flags word is
    // kept and CF is supplied apart as 0 or 1.
    if (op == CC_OP_DYNAMIC || op == CC_OP_EFLAGS || op == CC_OP_ADCX || op == CC_OP_ADOX ||
        op == CC_OP_ADCOX) {
        TCGv cf = tcg_temp_new_i32();
        tcg_gen_and_i32(cf, value, mask);
        x86_gen_setcond(TCG_COND_NE, cf, cf, tcg_constant_i32(0));
        if (op == CC_OP_DYNAMIC) {
            gen_bt_flags_dynamic(s, d, cf, value, count);
        } else if (op == CC_OP_EFLAGS || op == CC_OP_ADCX) {
            set_cc(d, CC_OP_ADCX, cf, cpu_cc_src);
        } else {
            // cc_src2 must be passed on, since it may hold a newer OF than cc_src does.
            set_cc(d, CC_OP_ADCOX, cf, cpu_cc_src, cpu_cc_src2);
        }
        return;
    }
    TCGv src = tcg_temp_new_i32();
    // Value 0x28 with bit 3 tested gives 5, so CF = 1; with bit 4 it gives 2, so CF = 0. cc_dst
    // stays as it was, and with it ZF.
    tcg_gen_shr_i32(src, value, count);
    set_cc(d, cc_kind(CC_OP_SARB, cc_op_size(op)), cpu_cc_dst, src);
}

static void gen_bt_prepare(DisasContext *s, X86DecodedInsn *d, TCGv *count, TCGv *mask)
{
    int width = 8 << d->op[1].ot;
    *count = tcg_temp_new_i32();
    *mask = tcg_temp_new_i32();
    // The width is a power of two, so this is the bit number modulo the width: 35 on a word tests
    // bit 3.
    tcg_gen_andi_i32(*count, s->T1, width - 1);
    tcg_gen_shl_i32(*mask, tcg_constant_i32(1), *count);
}

void gen_BT(DisasContext *s, X86DecodedInsn *d)
{
    TCGv count, mask;
    gen_bt_prepare(s, d, &count, &mask);
    gen_bt_flags(s, d, s->T0, count, mask);
}

typedef void (*AtomicFetch)(TCGv_i32, TCGTemp *, TCGv_i32, TCGArg, MemOp, TCGType);

// With a LOCK prefix, memory is updated by one atomic operation that also returns the old value;
// otherwise T0 is modified and left for the write-back. The atomic form of BTR is a plain AND and
// needs the inverted mask, while the andc of the other path inverts it itself.
static void gen_bt_modify(DisasContext *s, X86DecodedInsn *d, void (*op)(TCGv, TCGv, TCGv),
                          AtomicFetch atomic, bool invert_mask)
{
    TCGv count, mask;
    gen_bt_prepare(s, d, &count, &mask);
    TCGv old = tcg_temp_new_i32();
    if (s->prefix & PFX_LOCK) {
        TCGv m = mask;
        if (invert_mask) {
            m = tcg_temp_new_i32();
            tcg_gen_not_i32(m, mask);
        }
        atomic(old, tcgv_i32_temp(s->A0), m, s->mem_index, (MemOp)(d->op[1].ot | MO_LE),
               TCG_TYPE_I32);
    } else {
        tcg_gen_mov_i32(old, s->T0);
        op(s->T0, s->T0, mask);
    }
    // CF is the bit before the change, so the flags come from old and not from T0.
    gen_bt_flags(s, d, old, count, mask);
}

void gen_BTS(DisasContext *s, X86DecodedInsn *d)
{
    gen_bt_modify(s, d, tcg_gen_or_i32, tcg_gen_atomic_fetch_or_chk_i32, false);
}

void gen_BTR(DisasContext *s, X86DecodedInsn *d)
{
    gen_bt_modify(s, d, tcg_gen_andc_i32, tcg_gen_atomic_fetch_and_chk_i32, true);
}

void gen_BTC(DisasContext *s, X86DecodedInsn *d)
{
    gen_bt_modify(s, d, tcg_gen_xor_i32, tcg_gen_atomic_fetch_xor_chk_i32, false);
}

// ---- Bit scans ---------------------------------------------------------------------

void gen_BSF(DisasContext *s, X86DecodedInsn *d)
{
    MemOp ot = d->op[0].ot;
    TCGv src = tcg_temp_new_i32();
    tcg_gen_mov_i32(src, s->T1);
    // The last argument is the result for a zero source, so T0 keeps the old destination. The scan
    // covers 32 bits, so a word source must arrive zero-extended.
    x86_gen_ctz(s->T0, s->T1, s->T0);
    // ZF reports a zero source, not a zero index: the source 1 gives index 0 with ZF clear.
    set_cc(d, cc_kind(CC_OP_LOGICB, ot), src);
}

void gen_BSR(DisasContext *s, X86DecodedInsn *d)
{
    MemOp ot = d->op[0].ot;
    TCGv src = tcg_temp_new_i32();
    tcg_gen_mov_i32(src, s->T1);
    // 31 - clz, with the old destination for a zero source.
    tcg_gen_xori_i32(s->T0, s->T0, 31);
    // For 0 to 31, x ^ 31 equals 31 - x: source 0x10 has 27 leading zeros, and 27 ^ 31 = 4. The
    // fallback was flipped beforehand, so the second flip restores the old destination.
    x86_gen_clz(s->T0, s->T1, s->T0);
    tcg_gen_xori_i32(s->T0, s->T0, 31);
    set_cc(d, cc_kind(CC_OP_LOGICB, ot), src);
}

void gen_TZCNT(DisasContext *s, X86DecodedInsn *d)
{
    MemOp ot = d->op[0].ot;
    int width = 8 << ot;
    TCGv src = tcg_temp_new_i32();
    tcg_gen_mov_i32(src, s->T0);
    x86_gen_ctz(s->T0, src, tcg_constant_i32(width));
    // ZF comes from the count and CF from a zero source, so both values are needed.
    set_cc(d, cc_kind(CC_OP_BMILGB, ot), s->T0, src);
}

void gen_LZCNT(DisasContext *s, X86DecodedInsn *d)
{
    MemOp ot = d->op[0].ot;
    int width = 8 << ot;
    TCGv src = tcg_temp_new_i32();
    tcg_gen_mov_i32(src, s->T0);
    x86_gen_clz(s->T0, src, tcg_constant_i32(32));
    // Takes off the zeros above a narrow operand: the word 0x00F0 counts 24, less 16 gives 8. A
    // zero word gives 32 - 16 = 16, its width.
    tcg_gen_subi_i32(s->T0, s->T0, 32 - width);
    set_cc(d, cc_kind(CC_OP_BMILGB, ot), s->T0, src);
}

void gen_POPCNT(DisasContext *s, X86DecodedInsn *d)
{
    TCGv src = tcg_temp_new_i32();
    tcg_gen_mov_i32(src, s->T0);
    x86_gen_op2(INDEX_op_ctpop, s->T0, src);
    // The count is zero exactly when the source is, so the source serves for ZF.
    set_cc(d, CC_OP_POPCNT, src);
}

// ---- BMI1 and BMI2 ---------------------------------------------------------------

void gen_ANDN(DisasContext *s, X86DecodedInsn *d)
{
    // T0 = the VEX.vvvv source, T1 = the r/m source.
    tcg_gen_andc_i32(s->T0, s->T1, s->T0);
    set_cc(d, cc_kind(CC_OP_LOGICB, d->op[0].ot), s->T0);
}

void gen_BEXTR(DisasContext *s, X86DecodedInsn *d)
{
    MemOp ot = d->op[0].ot;
    TCGv start = tcg_temp_new_i32(), len = tcg_temp_new_i32(), t = tcg_temp_new_i32();
    TCGv zero = tcg_constant_i32(0), bound = tcg_constant_i32(31);
    // Shifts above 31 are undefined in the IR: the comparisons stand in.
    x86_gen_extract(start, s->T1, 0, 8);
    x86_gen_extract(len, s->T1, 8, 8);
    // Masking keeps the shift in range; the selection below then gives 0 for a start above 31.
    tcg_gen_andi_i32(t, start, 31);
    tcg_gen_shr_i32(s->T0, s->T0, t);
    x86_gen_movcond(TCG_COND_GTU, s->T0, start, bound, zero, s->T0);
    tcg_gen_andi_i32(t, len, 31);
    TCGv mask = tcg_temp_new_i32();
    tcg_gen_shl_i32(mask, tcg_constant_i32(-1), t);
    // Control 0x0804 means start 4 and length 8: 0x12345678 is shifted to 0x01234567 and masked to
    // 0x67. A length of 0 gives 0, and one above 31 keeps the whole shifted value.
    tcg_gen_andc_i32(t, s->T0, mask);
    x86_gen_movcond(TCG_COND_GTU, s->T0, len, bound, s->T0, t);
    set_cc(d, cc_kind(CC_OP_LOGICB, ot), s->T0);
}

void gen_BZHI(DisasContext *s, X86DecodedInsn *d)
{
    MemOp ot = d->op[0].ot;
    TCGv n = tcg_temp_new_i32(), t = tcg_temp_new_i32(), mask = tcg_temp_new_i32();
    TCGv bound = tcg_constant_i32(31);
    x86_gen_extract(n, s->T1, 0, 8);
    tcg_gen_andi_i32(t, n, 31);
    tcg_gen_shl_i32(mask, tcg_constant_i32(-1), t);
    tcg_gen_andc_i32(t, s->T0, mask);
    x86_gen_movcond(TCG_COND_GTU, s->T0, n, bound, s->T0, t);
    TCGv fits = tcg_temp_new_i32();
    // This kind sets CF when its source value is 0, so an index above 31 gives fits = 0 and CF =
    // 1.
    x86_gen_setcond(TCG_COND_LEU, fits, n, bound);
    set_cc(d, cc_kind(CC_OP_BMILGB, ot), s->T0, fits);
}

void gen_BLSI(DisasContext *s, X86DecodedInsn *d)
{
    TCGv src = tcg_temp_new_i32();
    tcg_gen_mov_i32(src, s->T1);
    tcg_gen_neg_i32(s->T0, src);
    tcg_gen_and_i32(s->T0, s->T0, src);
    // BLSI has its own kind because its CF is set for a nonzero source, the reverse of BLSR and
    // BLSMSK.
    set_cc(d, cc_kind(CC_OP_BLSIB, d->op[0].ot), s->T0, src);
}

// Subtracting 1 flips the lowest set bit and the zeros below it. For source 0x0C that gives 0x0B;
// AND then clears the lowest set bit (0x08), XOR gives the mask up to it (0x07).
static void gen_bls(DisasContext *s, X86DecodedInsn *d, void (*op)(TCGv_i32, TCGv_i32, TCGv_i32))
{
    TCGv src = tcg_temp_new_i32();
    tcg_gen_mov_i32(src, s->T1);
    tcg_gen_subi_i32(s->T0, src, 1);
    op(s->T0, s->T0, src);
    set_cc(d, cc_kind(CC_OP_BMILGB, d->op[0].ot), s->T0, src);
}

void gen_BLSR(DisasContext *s, X86DecodedInsn *d)
{
    gen_bls(s, d, tcg_gen_and_i32);
}

void gen_BLSMSK(DisasContext *s, X86DecodedInsn *d)
{
    gen_bls(s, d, tcg_gen_xor_i32);
}

void gen_PDEP(DisasContext *s, X86DecodedInsn *)
{
    gen_helper_pdep(s->T0, s->T0, s->T1);
}

void gen_PEXT(DisasContext *s, X86DecodedInsn *)
{
    gen_helper_pext(s->T0, s->T0, s->T1);
}

// These shifts leave the flags alone, so nothing is set in d and a zero count needs no special
// path.
static void gen_shiftx(DisasContext *s, ShiftKind k)
{
    TCGv c = tcg_temp_new_i32();
    tcg_gen_andi_i32(c, s->T1, 31);
    shift_by(k, s->T0, s->T0, c);
}

void gen_SHLX(DisasContext *s, X86DecodedInsn *)
{
    gen_shiftx(s, SHIFT_SHL);
}

void gen_SARX(DisasContext *s, X86DecodedInsn *)
{
    gen_shiftx(s, SHIFT_SAR);
}

void gen_SHRX(DisasContext *s, X86DecodedInsn *)
{
    gen_shiftx(s, SHIFT_SHR);
}

void gen_RORX(DisasContext *s, X86DecodedInsn *d)
{
    tcg_gen_op3(INDEX_op_rotr, TCG_TYPE_I32, tcgv_i32_arg(s->T0), tcgv_i32_arg(s->T0),
                tcgv_i32_arg(tcg_constant_i32(d->immediate & 31)));
}

void gen_MULX(DisasContext *s, X86DecodedInsn *)
{
    // The low half goes to the vvvv register at once, the high half to the
    // ModRM register by the write-back, last.
    TCGv lo = tcg_temp_new_i32(), hi = tcg_temp_new_i32();
    x86_gen_mul2(false, lo, hi, s->T0, s->T1);
    // If both destinations are the same register, the write-back of T0 comes later and the high
    // half stays, as the instruction requires.
    tcg_gen_mov_i32(cpu_regs[s->vex_v], lo);
    tcg_gen_mov_i32(s->T0, hi);
}

// ---- ADCX and ADOX ----------------------------------------------------------------

static void gen_adcox(DisasContext *s, X86DecodedInsn *d, CCOp cc_op)
{
    TCGv carry_in = nullptr;
    // The carry is written straight into the global where its kind keeps it, so a run of the same
    // instruction passes it on without building EFLAGS.
    TCGv carry_out = cc_op == CC_OP_ADCX ? cpu_cc_dst : cpu_cc_src2;
    CCOp op = s->cc_op;

    d->cc_op = cc_op;
    d->cc_dst = cpu_cc_dst;
    d->cc_src = cpu_cc_src;
    d->cc_src2 = cpu_cc_src2;
    if (op == CC_OP_ADCX || op == CC_OP_ADOX || op == CC_OP_ADCOX || op == CC_OP_EFLAGS) {
        // The wanted carry already has a global of its own. After the other instruction of the
        // pair it is still in the flags word and is extracted below.
        if (op == cc_op || op == CC_OP_ADCOX) {
            carry_in = carry_out;
        }
        // The other carry is also held apart and must survive, so the kind becomes the one that
        // keeps both: ADOX after ADCX leaves CF in cc_dst and puts OF in cc_src2.
        if ((op != cc_op && op != CC_OP_EFLAGS) || op == CC_OP_ADCOX) {
            d->cc_op = CC_OP_ADCOX;
        }
    } else {
        gen_compute_eflags(s);
    }
    if (!carry_in) {
        carry_in = tcg_temp_new_i32();
        x86_gen_extract(carry_in, cpu_cc_src, cc_op == CC_OP_ADCX ? 0 : 11, 1);
    }
    // A 33-bit sum; bit 32 is the carry out.
    TCGv_i64 a = tcg_temp_new_i64(), b = tcg_temp_new_i64(), c = tcg_temp_new_i64();
    tcg_gen_extu_i32_i64(a, s->T0);
    tcg_gen_extu_i32_i64(b, s->T1);
    // carry_in may be the same global as carry_out, so it must be read before the new carry is
    // stored.
    tcg_gen_extu_i32_i64(c, carry_in);
    tcg_gen_add_i64(a, a, b);
    tcg_gen_add_i64(a, a, c);
    TCGv out = tcg_temp_new_i32();
    // 0xFFFFFFFF + 0 with a carry in of 1 gives 0x100000000: T0 = 0 and out = 1.
    tcg_gen_extr_i64_i32(s->T0, out, a);
    tcg_gen_mov_i32(carry_out, out);
    // The kinds that hold one carry don't use the other's slot, so that field is cleared.
    if (d->cc_op == CC_OP_ADCX) {
        d->cc_src2 = nullptr;
    } else if (d->cc_op == CC_OP_ADOX) {
        d->cc_dst = nullptr;
    }
}

void gen_ADCX(DisasContext *s, X86DecodedInsn *d)
{
    gen_adcox(s, d, CC_OP_ADCX);
}

void gen_ADOX(DisasContext *s, X86DecodedInsn *d)
{
    gen_adcox(s, d, CC_OP_ADOX);
}
