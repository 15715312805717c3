// System and privileged instructions: the checks made at translation time,
// the eip and flag-kind synchronisation before helpers that fault or read
// them, and how the block ends afterwards.  The architectural work is the
// helpers'.
#include <cassert>
#include <cstddef>

#include "target/i386/tcg/emit-internal.h"
#include "target/i386/tcg/emit.h"
#include "target/i386/tcg/helper-gen.h"
#include "target/i386/tcg/ops.h"
#include "target/i386/tcg/translate.h"

void gen_CPUID(DisasContext *s, X86DecodedInsn *)
{
    gen_sync(s);
    gen_helper_cpuid(tcg_env);
}

void gen_RDMSR(DisasContext *s, X86DecodedInsn *)
{
    gen_sync(s);
    gen_helper_rdmsr(tcg_env);
    s->base.is_jmp = DISAS_TARGET_0;
}

void gen_WRMSR(DisasContext *s, X86DecodedInsn *)
{
    gen_sync(s);
    gen_helper_wrmsr(tcg_env);
    s->base.is_jmp = DISAS_TARGET_0;
}

void gen_RDTSC(DisasContext *s, X86DecodedInsn *)
{
    gen_sync(s);
    translator_io_start(&s->base);
    gen_helper_rdtsc(tcg_env);
}

void gen_RDPMC(DisasContext *s, X86DecodedInsn *)
{
    gen_sync(s);
    translator_io_start(&s->base);
    gen_helper_rdpmc(tcg_env);
    s->base.is_jmp = DISAS_NORETURN;
}

void gen_HLT(DisasContext *s, X86DecodedInsn *)
{
    gen_update_cc_op(s);
    gen_update_eip_next(s);
    gen_helper_hlt(tcg_env);
    s->base.is_jmp = DISAS_NORETURN;
}

void gen_PAUSE(DisasContext *s, X86DecodedInsn *)
{
    gen_update_cc_op(s);
    gen_update_eip_next(s);
    gen_helper_pause(tcg_env);
    s->base.is_jmp = DISAS_NORETURN;
}

static void update_eflags_bit(uint32_t bit, bool set)
{
    TCGv_i32 t = tcg_temp_new_i32();
    tcg_gen_ld_i32(t, tcg_env, offsetof(CPUX86State, eflags));
    if (set) {
        tcg_gen_ori_i32(t, t, bit);
    } else {
        tcg_gen_andi_i32(t, t, ~bit);
    }
    tcg_gen_st_i32(t, tcg_env, offsetof(CPUX86State, eflags));
}

void gen_CLI(DisasContext *, X86DecodedInsn *)
{
    update_eflags_bit(IF_MASK, false);
}

void gen_STI(DisasContext *s, X86DecodedInsn *)
{
    update_eflags_bit(IF_MASK, true);
    s->base.is_jmp = DISAS_TARGET_1;
}

void gen_CLTS(DisasContext *s, X86DecodedInsn *)
{
    gen_helper_clts(tcg_env);
    s->base.is_jmp = DISAS_TARGET_0;
}

void gen_RSM(DisasContext *s, X86DecodedInsn *)
{
    gen_sync(s);
    gen_helper_rsm(tcg_env);
    set_cc_op(s, CC_OP_EFLAGS, false);
    s->pc_save = (target_ulong)-1;
    s->base.is_jmp = DISAS_TARGET_2;
}

// LAR and LSL write the destination only when the helper set ZF.
static void gen_lar_lsl(DisasContext *s, X86DecodedInsn *d, bool lar)
{
    gen_compute_eflags(s);
    gen_update_cc_op(s);
    TCGv result = tcg_temp_new_i32();
    if (lar) {
        gen_helper_lar(result, tcg_env, s->T0);
    } else {
        gen_helper_lsl(result, tcg_env, s->T0);
    }
    TCGLabel *skip = gen_new_label();
    TCGv zf = tcg_temp_new_i32();
    tcg_gen_andi_i32(zf, cpu_cc_src, CC_Z);
    x86_gen_brcond(TCG_COND_EQ, zf, tcg_constant_i32(0), skip);
    gen_op_mov_reg_v(s, d->op[0].ot, d->op[0].n, result);
    gen_set_label(skip);
    d->op[0].unit = X86_OP_SKIP;
}

void gen_LAR(DisasContext *s, X86DecodedInsn *d)
{
    gen_lar_lsl(s, d, true);
}

void gen_LSL(DisasContext *s, X86DecodedInsn *d)
{
    gen_lar_lsl(s, d, false);
}

void gen_ARPL(DisasContext *s, X86DecodedInsn *d)
{
    TCGv flags = tcg_temp_new_i32(), zf = tcg_temp_new_i32();
    gen_mov_eflags(s, flags);
    // T1 = destination with the source's RPL.
    x86_gen_deposit(s->T1, s->T0, s->T1, 0, 2);
    x86_gen_setcond(TCG_COND_LTU, zf, s->T0, s->T1);
    x86_gen_deposit(flags, flags, zf, 6, 1);
    d->cc_op = CC_OP_EFLAGS;
    d->cc_src = flags;
    if (!d->op[0].has_ea) {
        // The destination takes the higher RPL (the host code generator has
        // no unsigned maximum).
        x86_gen_movcond(TCG_COND_LTU, s->T0, s->T0, s->T1, s->T1, s->T0);
        return;
    }
    // In memory the processor writes the destination only when it raises
    // its RPL: with the RPL kept, a read-only page does not fault.
    TCGLabel *kept = gen_new_label();
    x86_gen_brcond(TCG_COND_EQ, zf, tcg_constant_i32(0), kept);
    gen_writeback(s, d, 0, s->T1);
    gen_set_label(kept);
}

void gen_WAIT(DisasContext *s, X86DecodedInsn *)
{
    if ((s->flags & (HF_MP_MASK | HF_TS_MASK)) == (HF_MP_MASK | HF_TS_MASK)) {
        gen_exception(s, 7);
        return;
    }
    translator_io_start(&s->base);
    gen_sync(s);
    gen_helper_fwait(tcg_env);
}

void gen_UD(DisasContext *s, X86DecodedInsn *)
{
    gen_exception(s, 6);
}

void gen_LFENCE(DisasContext *, X86DecodedInsn *)
{
    tcg_gen_mb((TCGBar)(TCG_MO_LD_LD | TCG_BAR_SC));
}

void gen_MFENCE(DisasContext *, X86DecodedInsn *)
{
    tcg_gen_mb((TCGBar)(TCG_MO_ALL | TCG_BAR_SC));
}

void gen_SFENCE(DisasContext *, X86DecodedInsn *)
{
    tcg_gen_mb((TCGBar)(TCG_MO_ST_ST | TCG_BAR_SC));
}

// ---- Far-pointer loads -------------------------------------------------------------

static void gen_lxx_seg(DisasContext *s, X86DecodedInsn *, int seg)
{
    gen_add_A0_im(s, 1 << s->dflag);
    gen_op_ld_v(s, MO_16, s->T1, s->A0);
    gen_movl_seg(s, seg, s->T1, false);
}

void gen_LES(DisasContext *s, X86DecodedInsn *d)
{
    gen_lxx_seg(s, d, R_ES);
}

void gen_LDS(DisasContext *s, X86DecodedInsn *d)
{
    gen_lxx_seg(s, d, R_DS);
}

void gen_LSS(DisasContext *s, X86DecodedInsn *d)
{
    gen_lxx_seg(s, d, R_SS);
}

void gen_LFS(DisasContext *s, X86DecodedInsn *d)
{
    gen_lxx_seg(s, d, R_FS);
}

void gen_LGS(DisasContext *s, X86DecodedInsn *d)
{
    gen_lxx_seg(s, d, R_GS);
}

// ---- Groups 6 and 7 and the 0F C7 register forms ----------------------------------------

static size_t seg_field(size_t seg_ofs, size_t field)
{
    return seg_ofs + field;
}

// The selector or CR0 of SLDT/STR/SMSW: a register at the operand size,
// memory 16 bits.
static void store_rm16(DisasContext *s, X86DecodedInsn *d, TCGv v)
{
    if ((s->modrm >> 6) == 3) {
        gen_op_mov_reg_v(s, s->dflag, s->modrm & 7, v);
    } else {
        gen_lea_modrm(s, d);
        gen_op_st_v(s, MO_16, v, s->A0);
    }
}

static void load_rm16(DisasContext *s, X86DecodedInsn *d, TCGv v)
{
    if ((s->modrm >> 6) == 3) {
        tcg_gen_mov_i32(v, cpu_regs[s->modrm & 7]);
    } else {
        gen_lea_modrm(s, d);
        gen_op_ld_v(s, MO_16, v, s->A0);
    }
}

static bool umip_blocks(const DisasContext *s)
{
    return (s->flags & HF_UMIP_MASK) && s->cpl > 0;
}

static void gen_group6(DisasContext *s, X86DecodedInsn *d)
{
    int reg = (s->modrm >> 3) & 7;
    if (reg >= 6 || !protected_mode(s)) {
        gen_illegal_opcode(s);
        return;
    }
    switch (reg) {
    case 0: // SLDT
    case 1: // STR
        if (umip_blocks(s)) {
            gen_exception_gpf(s);
            return;
        }
        gen_svm_check_intercept(s, reg == 0 ? 104 : 105);
        tcg_gen_ld_i32(s->T0, tcg_env,
                       seg_field(reg == 0 ? offsetof(CPUX86State, ldt) : offsetof(CPUX86State, tr),
                                 offsetof(SegmentCache, selector)));
        store_rm16(s, d, s->T0);
        break;
    case 2: // LLDT
    case 3: // LTR
        if (s->cpl != 0) {
            gen_exception_gpf(s);
            return;
        }
        gen_svm_check_intercept(s, reg == 2 ? 108 : 109);
        load_rm16(s, d, s->T0);
        gen_sync(s);
        if (reg == 2) {
            gen_helper_lldt(tcg_env, s->T0);
        } else {
            gen_helper_ltr(tcg_env, s->T0);
        }
        break;
    default: // VERR, VERW
        load_rm16(s, d, s->T0);
        gen_sync(s);
        if (reg == 4) {
            gen_helper_verr(tcg_env, s->T0);
        } else {
            gen_helper_verw(tcg_env, s->T0);
        }
        set_cc_op(s, CC_OP_EFLAGS, false);
        break;
    }
}

static void gen_sdt(DisasContext *s, X86DecodedInsn *d, size_t table)
{
    gen_lea_modrm(s, d);
    tcg_gen_ld_i32(s->T0, tcg_env, table + offsetof(SegmentCache, limit));
    gen_op_st_v(s, MO_16, s->T0, s->A0);
    gen_add_A0_im(s, 2);
    tcg_gen_ld_i32(s->T0, tcg_env, table + offsetof(SegmentCache, base));
    gen_op_st_v(s, MO_32, s->T0, s->A0);
}

static void gen_ldt_table(DisasContext *s, X86DecodedInsn *d, size_t table)
{
    gen_lea_modrm(s, d);
    gen_op_ld_v(s, MO_16, s->T1, s->A0);
    gen_add_A0_im(s, 2);
    gen_op_ld_v(s, MO_32, s->T0, s->A0);
    if (s->dflag == MO_16) {
        tcg_gen_andi_i32(s->T0, s->T0, 0xffffff);
    }
    tcg_gen_st_i32(s->T0, tcg_env, table + offsetof(SegmentCache, base));
    tcg_gen_st_i32(s->T1, tcg_env, table + offsetof(SegmentCache, limit));
}

// XGETBV reads and XSETBV (CPL 0) writes the extended control register
// ECX through EDX:EAX; both need CPUID XSAVE and refuse 66, F2 and F3.  The
// helpers raise #UD while CR4.OSXSAVE is clear.  As on the processor that
// #UD comes before XSETBV's privilege #GP, so outside CPL 0 the code tests
// CR4 itself.
static void gen_xsetbv_unprivileged(DisasContext *s)
{
    gen_sync(s);
    TCGv cr4 = tcg_temp_new_i32();
    tcg_gen_ld_i32(cr4, tcg_env, offsetof(CPUX86State, cr) + 4 * sizeof(target_ulong));
    TCGLabel *enabled = gen_new_label();
    x86_gen_brcond(TCG_COND_TSTNE, cr4, tcg_constant_i32(CR4_OSXSAVE_MASK), enabled);
    gen_exception(s, 6);
    gen_set_label(enabled);
    gen_exception_gpf(s);
}

static void gen_xcr_access(DisasContext *s, bool set)
{
    if (!((s->cpuid_ext_features >> 26) & 1) || (s->prefix & (PFX_DATA | PFX_REPZ | PFX_REPNZ))) {
        gen_illegal_opcode(s);
        return;
    }
    TCGv_i64 v = tcg_temp_new_i64();
    if (!set) {
        gen_sync(s);
        gen_helper_xgetbv(v, tcg_env, cpu_regs[R_ECX]);
        tcg_gen_extr_i64_i32(cpu_regs[R_EAX], cpu_regs[R_EDX], v);
        return;
    }
    gen_svm_check_intercept(s, 141);
    if (s->cpl != 0) {
        gen_xsetbv_unprivileged(s);
        return;
    }
    gen_sync(s);
    tcg_gen_concat_i32_i64(v, cpu_regs[R_EAX], cpu_regs[R_EDX]);
    gen_helper_xsetbv(tcg_env, cpu_regs[R_ECX], v);
    s->base.is_jmp = DISAS_TARGET_0;
}

// CPUID 0x80000001 ECX: the secure-init instruction.
#define CPUID_EXT3_SKINIT (1U << 12)

// 0F 01 D8-DF: VMRUN, VMMCALL, VMLOAD, VMSAVE, STGI, CLGI, SKINIT, INVLPGA.
// All but VMMCALL and SKINIT need EFER.SVME (STGI also the SKINIT feature)
// and protected mode, else #UD, and CPL 0, else #GP.
static void gen_svm(DisasContext *s)
{
    int op = s->modrm & 7;
    if (!(s->cpuid_ext3_features & CPUID_EXT3_SVM)) {
        gen_illegal_opcode(s);
        return;
    }
    if (op == 1) { // VMMCALL: a #VMEXIT or #UD
        gen_sync(s);
        gen_helper_vmmcall(tcg_env);
        s->base.is_jmp = DISAS_NORETURN;
        return;
    }
    if (op == 6) { // SKINIT: its intercept, then #UD
        gen_sync(s);
        gen_helper_skinit(tcg_env);
        s->base.is_jmp = DISAS_NORETURN;
        return;
    }
    bool enabled =
        (s->flags & HF_SVME_MASK) || (op == 4 && (s->cpuid_ext3_features & CPUID_EXT3_SKINIT));
    if (!enabled || !protected_mode(s)) {
        gen_illegal_opcode(s);
        return;
    }
    if (s->cpl != 0) {
        gen_exception_gpf(s);
        return;
    }
    gen_sync(s);
    TCGv_i32 aflag = tcg_constant_i32(int(s->aflag) - 1);
    switch (op) {
    case 0: // VMRUN: the helper leaves EIP at the nested guest's (or the host's)
        gen_helper_vmrun(tcg_env, aflag, tcg_constant_i32(insn_len(s)));
        set_cc_op(s, CC_OP_EFLAGS, false);
        s->pc_save = (target_ulong)-1;
        // The single step is the new context's: the host's TF traps only
        // after its #VMEXIT.
        s->base.is_jmp = DISAS_TARGET_4;
        return;
    case 2:
        gen_helper_vmload(tcg_env, aflag);
        break;
    case 3:
        gen_helper_vmsave(tcg_env, aflag);
        break;
    case 4:
        gen_helper_stgi(tcg_env);
        break;
    case 5:
        gen_helper_clgi(tcg_env);
        break;
    default:
        gen_helper_invlpga(tcg_env, aflag);
        break;
    }
    // GIF, segment bases or the TLB changed: the next instruction starts a
    // block with interrupts looked at.
    s->base.is_jmp = DISAS_TARGET_0;
}

static void gen_group7(DisasContext *s, X86DecodedInsn *d)
{
    int reg = (s->modrm >> 3) & 7;
    bool mem = (s->modrm >> 6) != 3;

    if (mem && reg <= 3) {
        bool load = reg >= 2;
        if (load && s->cpl != 0) {
            gen_exception_gpf(s);
            return;
        }
        if (!load && umip_blocks(s)) {
            gen_exception_gpf(s);
            return;
        }
        static const uint8_t intercepts[4] = {103, 102, 107, 106};
        gen_svm_check_intercept(s, intercepts[reg]);
        size_t table = (reg & 1) ? offsetof(CPUX86State, idt) : offsetof(CPUX86State, gdt);
        if (load) {
            gen_ldt_table(s, d, table);
        } else {
            gen_sdt(s, d, table);
        }
        return;
    }
    switch (reg) {
    case 3:
        if (!mem) {
            gen_svm(s);
            return;
        }
        break;
    case 2: // XGETBV (D0), XSETBV (D1)
        if (!mem && (s->modrm & 7) <= 1) {
            gen_xcr_access(s, (s->modrm & 7) == 1);
            return;
        }
        break;
    case 4: // SMSW
        if (umip_blocks(s)) {
            gen_exception_gpf(s);
            return;
        }
        gen_svm_check_intercept(s, 0);
        tcg_gen_ld_i32(s->T0, tcg_env, offsetof(CPUX86State, cr));
        store_rm16(s, d, s->T0);
        return;
    case 6: { // LMSW: PE can be set, not cleared
        if (s->cpl != 0) {
            gen_exception_gpf(s);
            return;
        }
        gen_svm_check_intercept(s, 16);
        load_rm16(s, d, s->T1);
        TCGv cr0 = tcg_temp_new_i32();
        tcg_gen_ld_i32(cr0, tcg_env, offsetof(CPUX86State, cr));
        tcg_gen_andi_i32(cr0, cr0, ~0xe);
        tcg_gen_andi_i32(s->T1, s->T1, 0xf);
        tcg_gen_or_i32(cr0, cr0, s->T1);
        gen_sync(s);
        gen_helper_write_crN(tcg_env, tcg_constant_i32(0), cr0);
        s->base.is_jmp = DISAS_TARGET_0;
        return;
    }
    case 7:
        if (mem) { // INVLPG
            if (s->cpl != 0) {
                gen_exception_gpf(s);
                return;
            }
            gen_svm_check_intercept(s, 121);
            gen_lea_modrm(s, d);
            gen_helper_flush_page(tcg_env, s->A0);
            s->base.is_jmp = DISAS_TARGET_0;
            return;
        }
        break;
    default:
        break;
    }
    // MONITOR/MWAIT, SMAP, protection keys and RDTSCP
    // need CPU features the xp-p4 model does not offer; without them they
    // are #UD.
    gen_illegal_opcode(s);
}

// 0F C7 register forms: RDRAND (/6), RDSEED (/7), RDPID (F3 /7).
static void gen_group9_reg(DisasContext *s)
{
    int reg = (s->modrm >> 3) & 7;
    int rm = s->modrm & 7;
    bool rep = s->prefix & (PFX_REPZ | PFX_REPNZ);
    bool rdrand = reg == 6 && !rep && ((s->cpuid_ext_features >> 30) & 1);
    bool rdseed = reg == 7 && !rep && ((s->cpuid_7_0_ebx_features >> 18) & 1);
    bool rdpid = reg == 7 && (s->prefix & PFX_REPZ) && ((s->cpuid_7_0_ecx_features >> 22) & 1);

    if (rdrand || rdseed) {
        translator_io_start(&s->base);
        gen_update_cc_op(s);
        gen_helper_rdrand(s->T0, tcg_env);
        gen_op_mov_reg_v(s, s->dflag, rm, s->T0);
        set_cc_op(s, CC_OP_EFLAGS, false);
    } else if (rdpid) {
        gen_helper_rdpid(s->T0, tcg_env);
        gen_op_mov_reg_v(s, s->dflag, rm, s->T0);
    } else {
        gen_illegal_opcode(s);
    }
}

void gen_multi0F(DisasContext *s, X86DecodedInsn *d)
{
    switch (d->b) {
    case 0x00:
        gen_group6(s, d);
        break;
    case 0x01:
        gen_group7(s, d);
        break;
    case 0x1a:
    case 0x1b:
        // Without MPX enabled the bound instructions are hint NOPs.
        if (s->flags & HF_MPX_EN_MASK) {
            gen_illegal_opcode(s);
        }
        break;
    default:
        gen_group9_reg(s);
        break;
    }
}
