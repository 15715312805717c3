// The x86 decoder: the code-fetch rule, the prefix loop, and the checks
// that turn an opcode-table entry and the bytes after it into a decoded
// instruction.  The order of the checks decides which exception wins, so
// it is kept exactly; nothing here emits IR.
#include "target/i386/tcg/translate.h"

#include <cassert>

// Clears the low 12 bits, so two addresses lie on the same 4 KiB page exactly when their XOR has
// no bit left under this mask.
#define X86_PAGE_MASK (~(target_ulong)0xfff)

// ---- Code fetch --------------------------------------------------------

static uint8_t read_code_byte(DisasContext *s, CPUX86State *env, target_ulong addr)
{
    // The fetch goes through a callback in the context, which must be set before decoding starts.
    // The assert catches a missing one before the call through it.
    assert(s->ldub_code);
    return s->ldub_code(s, env, addr);
}

// Claims the next num_bytes bytes of the instruction and returns the address of the first, leaving
// s->pc just past the last. It reports failure by siglongjmp to the jump buffer that
// x86_decode_insn fills, so this function and the x86_ld*_code helpers may run only while that
// call is still active.
target_ulong advance_pc(CPUX86State *env, DisasContext *s, int num_bytes)
{
    target_ulong pc = s->pc;
    target_ulong last = pc + num_bytes - 1;

    // A later instruction of the block may not reach past the block's
    // pages: it starts the next block instead, where it may cross.
    if (s->base.num_insns > 1 && !x86_on_block_pages(s, last)) {
        siglongjmp(s->jmpbuf, X86_RESTART_PAGE_CROSS);
    }
    s->pc += num_bytes;
    // pc_next is where the instruction starts, so the difference is its length so far. Fifteen
    // bytes are accepted: a two-byte fetch after 13 bytes passes, while the same fetch after 14
    // gives 16 and jumps out. This limit also ends the prefix loop, which has no counter of its
    // own.
    if ((target_ulong)(s->pc - (target_ulong)s->base.pc_next) > 15) {
        // The fetch of the next page's first byte comes first, so that a
        // page fault there wins over the #GP of an over-long instruction.
        if (((s->pc - 1) ^ (pc - 1)) & X86_PAGE_MASK) {
            (void)read_code_byte(s, env, (s->pc - 1) & X86_PAGE_MASK);
        }
        siglongjmp(s->jmpbuf, X86_RESTART_TOO_LONG);
    }
    return pc;
}

uint8_t x86_ldub_code(CPUX86State *env, DisasContext *s)
{
    return read_code_byte(s, env, advance_pc(env, s, 1));
}

uint16_t x86_lduw_code(CPUX86State *env, DisasContext *s)
{
    // Both bytes are claimed in one step, so the length and page checks cover the whole value
    // before its first byte is read.
    target_ulong pc = advance_pc(env, s, 2);
    return read_code_byte(s, env, pc) | (uint16_t)read_code_byte(s, env, pc + 1) << 8;
}

uint32_t x86_ldl_code(CPUX86State *env, DisasContext *s)
{
    target_ulong pc = advance_pc(env, s, 4);
    uint32_t v = 0;
    // The value is little-endian, so the loop starts at the highest address and shifts each
    // earlier byte in below. The bytes 78 56 34 12 give 0x12345678.
    for (int i = 3; i >= 0; i--) {
        v = v << 8 | read_code_byte(s, env, pc + i);
    }
    return v;
}

uint8_t get_modrm(DisasContext *s, CPUX86State *env)
{
    // The byte is fetched once and then cached, so a table decoder that looks at it early and
    // decode_body that asks again share one fetch. x86_decode_insn clears has_modrm for each
    // instruction; a stale flag would hand out the previous instruction's byte and leave s->pc one
    // short.
    if (!s->has_modrm) {
        s->modrm = x86_ldub_code(env, s);
        s->has_modrm = true;
    }
    return s->modrm;
}

// ---- Features and sizes --------------------------------------------------

static bool bit(int word, int n)
{
    return (word >> n) & 1;
}

// Tests the guest's CPUID words for the feature an opcode entry names. Some answers depend on the
// encoding as well as on the CPU, so s->prefix and s->vex_l must already be final when this runs.
bool has_cpuid_feature(DisasContext *s, X86CPUIDFeature feature)
{
    switch (feature) {
    case X86_FEAT_None:
        return true;
    case X86_FEAT_3DNOW:
        return bit(s->cpuid_ext2_features, 31);
    case X86_FEAT_ADX:
        return bit(s->cpuid_7_0_ebx_features, 19);
    case X86_FEAT_AES:
        if (!bit(s->cpuid_ext_features, 25)) {
            return false;
        }
        // The VEX form needs AVX on top of AES, and its 256-bit form also needs the separate
        // vector-AES bit. The legacy form needs the AES bit alone.
        if (s->prefix & PFX_VEX) {
            if (!bit(s->cpuid_ext_features, 28)) {
                return false;
            }
            return !s->vex_l || bit(s->cpuid_7_0_ecx_features, 9);
        }
        return true;
    case X86_FEAT_AVX:
        return bit(s->cpuid_ext_features, 28);
    case X86_FEAT_AVX2:
        return bit(s->cpuid_7_0_ebx_features, 5);
    case X86_FEAT_BMI1:
        return bit(s->cpuid_7_0_ebx_features, 3);
    case X86_FEAT_BMI2:
        return bit(s->cpuid_7_0_ebx_features, 8);
    case X86_FEAT_CLFLUSH:
        return bit(s->cpuid_features, 19);
    case X86_FEAT_CLFLUSHOPT:
        return bit(s->cpuid_7_0_ebx_features, 23);
    case X86_FEAT_CLWB:
        return bit(s->cpuid_7_0_ebx_features, 24);
    case X86_FEAT_CMOV:
        return bit(s->cpuid_features, 15);
    case X86_FEAT_CMPCCXADD:
        return bit(s->cpuid_7_1_eax_features, 7);
    case X86_FEAT_CX8:
        return bit(s->cpuid_features, 8);
    case X86_FEAT_CX16:
        return bit(s->cpuid_ext_features, 13);
    case X86_FEAT_F16C:
        return bit(s->cpuid_ext_features, 29);
    case X86_FEAT_FMA:
        return bit(s->cpuid_ext_features, 12);
    case X86_FEAT_FSGSBASE:
        return bit(s->cpuid_7_0_ebx_features, 0);
    case X86_FEAT_FXSR:
        return bit(s->cpuid_features, 24);
    case X86_FEAT_MOVBE:
        return bit(s->cpuid_ext_features, 22);
    case X86_FEAT_PCLMULQDQ:
        return bit(s->cpuid_ext_features, 1);
    case X86_FEAT_POPCNT:
        return bit(s->cpuid_ext_features, 23);
    case X86_FEAT_SHA_NI:
        return bit(s->cpuid_7_0_ebx_features, 29);
    case X86_FEAT_SSE:
        return bit(s->cpuid_features, 25);
    case X86_FEAT_SSE2:
        return bit(s->cpuid_features, 26);
    case X86_FEAT_SSE3:
        return bit(s->cpuid_ext_features, 0);
    case X86_FEAT_SSSE3:
        return bit(s->cpuid_ext_features, 9);
    case X86_FEAT_SSE41:
        return bit(s->cpuid_ext_features, 19);
    case X86_FEAT_SSE42:
        return bit(s->cpuid_ext_features, 20);
    case X86_FEAT_SSE4A:
        // SSE4a has no VEX encodings.
        return bit(s->cpuid_ext3_features, 6) && !(s->prefix & PFX_VEX);
    case X86_FEAT_XSAVE:
        return bit(s->cpuid_ext_features, 26);
    case X86_FEAT_XSAVEOPT:
        return bit(s->cpuid_xsave_features, 0);
    }
    return false;
}

// Tells whether an entry shared by MMX and SSE is in its MMX form, which is the case with none of
// 66, F3 and F2. check_mandatory_prefix may drop PFX_DATA, so the answer is settled only after
// that check has run.
static bool mmx_form(DisasContext *s, const X86OpEntry *e)
{
    return e->special == X86_SPECIAL_MMX && !(s->prefix & (PFX_DATA | PFX_REPZ | PFX_REPNZ));
}

// No size of its own (the emitter decides): a value no access size takes.
#define MO_NONE MO_SIZE

// Turns a table size into an access size, using the operand size and vector length in s. Returns
// false when the size does not fit the vector length, which decode_body reports as #UD.
bool decode_op_size(DisasContext *s, X86OpEntry *e, X86OpSize size, MemOp *ot)
{
    switch (size) {
    case X86_SIZE_b:
        *ot = MO_8;
        return true;
    case X86_SIZE_w:
        *ot = MO_16;
        return true;
    case X86_SIZE_d:
    case X86_SIZE_ss:
    case X86_SIZE_y_d64:
        *ot = MO_32;
        return true;
    case X86_SIZE_q:
    case X86_SIZE_pi:
    case X86_SIZE_sd:
        *ot = MO_64;
        return true;
    case X86_SIZE_dq:
        if (mmx_form(s, e)) {
            *ot = MO_64;
            return true;
        }
        // A 128-bit operand under a 256-bit prefix is accepted only if operand 0 or 1 is declared
        // as qq, as in an instruction that joins or splits halves. Otherwise the set L bit makes
        // the encoding invalid.
        if (s->vex_l && e->s0 != X86_SIZE_qq && e->s1 != X86_SIZE_qq) {
            return false;
        }
        *ot = MO_128;
        return true;
    case X86_SIZE_qq:
        // This size exists only in the 256-bit form, so L = 0 is rejected and not narrowed to 128
        // bits.
        if (!s->vex_l) {
            return false;
        }
        *ot = X86_MO_256;
        return true;
    case X86_SIZE_x:
        if (mmx_form(s, e)) {
            *ot = MO_64;
            return true;
        }
        *ot = s->vex_l ? X86_MO_256 : MO_128;
        return true;
    case X86_SIZE_ps:
    case X86_SIZE_pd:
        *ot = s->vex_l ? X86_MO_256 : MO_128;
        return true;
    // Half of the vector length: 8 bytes with L = 0, 16 bytes with L = 1.
    case X86_SIZE_xh:
        *ot = s->vex_l ? MO_128 : MO_64;
        return true;
    case X86_SIZE_v:
    case X86_SIZE_p:
    case X86_SIZE_s:
    case X86_SIZE_d64:
    case X86_SIZE_f64:
        *ot = s->dflag;
        return true;
    // This size has no 16-bit form, so a 66 prefix leaves it at 32 bits. The z size below does
    // follow the prefix down to 16.
    case X86_SIZE_y:
        *ot = s->dflag == MO_16 ? MO_32 : s->dflag;
        return true;
    case X86_SIZE_z:
    case X86_SIZE_z_f64:
        *ot = s->dflag == MO_16 ? MO_16 : MO_32;
        return true;
    case X86_SIZE_None:
    case X86_SIZE_a:
    case X86_SIZE_si:
        *ot = MO_NONE;
        return true;
    }
    return false;
}

// ---- Operands --------------------------------------------------------------

static void decode_modrm(DisasContext *s, CPUX86State *env, X86DecodedInsn *decode,
                         X86DecodedOp *op)
{
    static constexpr int8_t base16[8] = {R_EBX, R_EBX, R_EBP, R_EBP, R_ESI, R_EDI, R_EBP, R_EBX};
    static constexpr int8_t index16[8] = {R_ESI, R_EDI, R_ESI, R_EDI, -1, -1, -1, -1};
    AddressParts *mem = &decode->mem;
    int mod = s->modrm >> 6;
    int rm = s->modrm & 7;

    *mem = AddressParts{};
    op->n = -1;
    op->has_ea = true;
    if (s->aflag == MO_16) {
        mem->scale = 0;
        // With mod 0, r/m 6 stands for a bare 16-bit displacement and not for BP. The base16 entry
        // for 6 is therefore used only with mod 1 or 2.
        if (mod == 0 && rm == 6) {
            mem->disp = (int16_t)x86_lduw_code(env, s);
            mem->def_seg = R_DS;
            return;
        }
        // The two tables hold the fixed 16-bit register pairs. For example, r/m 2 gives EBP + ESI
        // and r/m 7 gives EBX with no index.
        mem->base = base16[rm];
        mem->index = index16[rm];
        if (mod == 1) {
            mem->disp = (int8_t)x86_ldub_code(env, s);
        } else if (mod == 2) {
            mem->disp = (int16_t)x86_lduw_code(env, s);
        }
        // Addresses based on BP default to the stack segment. R/m 6 with mod 0 has already
        // returned above with R_DS.
        mem->def_seg = (rm == 2 || rm == 3 || (rm == 6 && mod != 0)) ? R_SS : R_DS;
        return;
    }

    int base = rm;
    if (rm == 4) {
        // The SIB byte comes before any displacement in the code stream, so it has to be read
        // first.
        uint8_t sib = x86_ldub_code(env, s);
        mem->scale = sib >> 6;
        mem->index = (sib >> 3) & 7;
        // Index 4 normally means no index register. Class 12 entries use the field for a vector
        // register, where 4 is an ordinary number and must be kept.
        if (mem->index == 4 && decode->e.vex_class != 12) {
            mem->index = -1;
        }
        base = sib & 7;
        // Base 5 with mod 0 means a 32-bit displacement and no base. ModRM 04 with SIB 8D gives
        // scale 2, index ECX and no base, so the address is ECX * 4 + disp32.
        if (base == 5 && mod == 0) {
            base = -1;
            mem->disp = (int32_t)x86_ldl_code(env, s);
        }
    } else if (rm == 5 && mod == 0) {
        base = -1;
        mem->disp = (int32_t)x86_ldl_code(env, s);
    }
    // The disp32 cases above need mod 0, so disp is still zero here and the instruction has at
    // most one displacement.
    if (mod == 1) {
        mem->disp += (int8_t)x86_ldub_code(env, s);
    } else if (mod == 2) {
        mem->disp += (int32_t)x86_ldl_code(env, s);
    }
    mem->base = base;
    // Only the base chooses the default segment. EBP as an index still gives R_DS, and so does a
    // missing base.
    mem->def_seg = (base == R_ESP || base == R_EBP) ? R_SS : R_DS;
    // POP to memory computes an ESP-based address from the value ESP has after the increment, so
    // the operand size is added here: 1 << MO_32 is 4. This reads op[0].ot, which decode_body
    // fills in before it decodes any operand.
    if (decode->e.special == X86_SPECIAL_PopESP && base == R_ESP) {
        mem->disp += 1 << decode->op[0].ot;
    }
}

// Reads an immediate of the given size and widens it to a target word. The byte F0 becomes
// 0xFFFFFFF0 when sign is set and 0xF0 when it is not. Wider sizes reach the assert, so table
// entries must not pair an immediate with one.
static target_ulong fetch_imm(CPUX86State *env, DisasContext *s, MemOp ot, bool sign)
{
    switch (ot) {
    case MO_8: {
        uint8_t v = x86_ldub_code(env, s);
        return sign ? (target_ulong)(int8_t)v : v;
    }
    case MO_16: {
        uint16_t v = x86_lduw_code(env, s);
        return sign ? (target_ulong)(int16_t)v : v;
    }
    case MO_32:
        return x86_ldl_code(env, s);
    default:
        assert(!"immediate of 1, 2 or 4 bytes");
        return 0;
    }
}

// Decodes operand OPN of kind TYPE; false for an invalid encoding.
static bool decode_op(DisasContext *s, CPUX86State *env, X86DecodedInsn *decode, int opn,
                      X86OpType type, uint8_t b)
{
    X86DecodedOp *op = &decode->op[opn];
    X86OpEntry *e = &decode->e;
    bool mmx = mmx_form(s, e);

    // One table entry serves both register files: in the MMX form the vector kinds V, U and W are
    // swapped for P, N and Q before the switch. The entry itself keeps its SSE kinds.
    if (mmx) {
        type = type == X86_TYPE_V   ? X86_TYPE_P
               : type == X86_TYPE_U ? X86_TYPE_N
               : type == X86_TYPE_W ? X86_TYPE_Q
                                    : type;
    }
    switch (type) {
    case X86_TYPE_None:
        op->unit = X86_OP_SKIP;
        return true;
    case X86_TYPE_0 ... X86_TYPE_7:
        op->unit = X86_OP_INT;
        op->n = type - X86_TYPE_0;
        return true;
    case X86_TYPE_ES ... X86_TYPE_GS:
        op->unit = X86_OP_SEG;
        op->n = type - X86_TYPE_ES;
        return true;
    case X86_TYPE_2op:
        *op = decode->op[0];
        return true;
    case X86_TYPE_LoBits:
        op->unit = X86_OP_INT;
        // The register number sits in the opcode byte itself: opcode 53 selects register 3.
        op->n = (b & 7) | s->rex_b;
        return true;
    case X86_TYPE_ZERO:
        op->unit = X86_OP_IMM;
        op->imm = 0;
        decode->immediate = 0;
        return true;
    case X86_TYPE_I:
    case X86_TYPE_J:
    case X86_TYPE_I_unsigned:
        op->unit = X86_OP_IMM;
        op->imm = fetch_imm(env, s, op->ot, type != X86_TYPE_I_unsigned);
        // The value is kept in the instruction record as well as in the operand. The record has
        // one immediate field, so a later immediate replaces it.
        decode->immediate = op->imm;
        return true;
    case X86_TYPE_O:
        decode->mem = AddressParts{};
        // The width follows the address size and not the operand size. A 16-bit offset is
        // zero-extended, unlike the signed 16-bit displacement in decode_modrm.
        decode->mem.disp = s->aflag == MO_16 ? (target_long)x86_lduw_code(env, s)
                                             : (target_long)x86_ldl_code(env, s);
        decode->mem.def_seg = R_DS;
        op->unit = X86_OP_INT;
        op->n = -1;
        op->has_ea = true;
        return true;
    case X86_TYPE_G:
        op->unit = X86_OP_INT;
        op->n = (s->modrm >> 3) & 7;
        return true;
    case X86_TYPE_P:
        op->unit = X86_OP_MMX;
        op->n = (s->modrm >> 3) & 7;
        return true;
    case X86_TYPE_V:
        op->unit = X86_OP_SSE;
        op->n = (s->modrm >> 3) & 7;
        return true;
    case X86_TYPE_E:
    case X86_TYPE_Q:
    case X86_TYPE_W:
    case X86_TYPE_M:
    case X86_TYPE_EM:
    case X86_TYPE_WM:
    case X86_TYPE_nop:
        op->unit = (type == X86_TYPE_Q)                          ? X86_OP_MMX
                   : (type == X86_TYPE_W || type == X86_TYPE_WM) ? X86_OP_SSE
                                                                 : X86_OP_INT;
        // Mod 3 names a register, so the three memory-only kinds are invalid here. For the others
        // has_ea stays false, which check_special and the class 12 overlap test use to tell a
        // register from memory.
        if ((s->modrm >> 6) == 3) {
            if (type == X86_TYPE_M || type == X86_TYPE_EM || type == X86_TYPE_WM) {
                return false;
            }
            op->n = s->modrm & 7;
            if (type == X86_TYPE_nop) {
                op->unit = X86_OP_SKIP;
            }
            return true;
        }
        decode_modrm(s, env, decode, op);
        // The address has been decoded and its bytes consumed, but the unit is set to skip, which
        // marks the operand as having no value. has_ea stays true, so LOCK checks still see a
        // memory operand.
        if (type == X86_TYPE_M || type == X86_TYPE_nop) {
            op->unit = X86_OP_SKIP;
        }
        return true;
    case X86_TYPE_N:
    case X86_TYPE_R:
    case X86_TYPE_U:
        if ((s->modrm >> 6) != 3) {
            return false;
        }
        op->unit = type == X86_TYPE_N ? X86_OP_MMX : type == X86_TYPE_U ? X86_OP_SSE : X86_OP_INT;
        op->n = s->modrm & 7;
        return true;
    case X86_TYPE_S:
        op->unit = X86_OP_SEG;
        op->n = (s->modrm >> 3) & 7;
        // There are six segment registers, so 6 and 7 are invalid. CS can be read but not written,
        // hence the extra test when it is operand 0, the destination.
        if (op->n >= 6 || (opn == 0 && op->n == R_CS)) {
            return false;
        }
        return true;
    case X86_TYPE_C:
        op->unit = X86_OP_CR;
        op->n = (s->modrm >> 3) & 7;
        // On CPUs that report this feature, LOCK with register number 0 is another way to name
        // CR8. The prefix is cleared because it has done its work; left set, it would make
        // check_special reject the instruction.
        if ((s->prefix & PFX_LOCK) && op->n == 0 && bit(s->cpuid_ext3_features, 4)) {
            op->n = 8;
            s->prefix &= ~PFX_LOCK;
        }
        if (op->n != 0 && op->n != 2 && op->n != 3 && op->n != 4 && op->n != 8) {
            return false;
        }
        // The entry holds the intercept code of register 0, and adding the register number gives
        // the code for this one. It changes only the decoded copy of the entry, not the constant
        // table.
        if (e->has_intercept) {
            e->intercept += op->n;
        }
        return true;
    case X86_TYPE_D:
        op->unit = X86_OP_DR;
        op->n = (s->modrm >> 3) & 7;
        if (e->has_intercept) {
            e->intercept += op->n;
        }
        return true;
    case X86_TYPE_B:
    case X86_TYPE_H:
        // vex_ndd is set by validate_vex only for a prefixed instruction that has a B or H
        // operand, so legacy encodings go on to the code below.
        if (s->vex_ndd) {
            assert(s->prefix & (PFX_VEX | PFX_EVEX));
            op->unit = type == X86_TYPE_B ? X86_OP_INT : mmx ? X86_OP_MMX : X86_OP_SSE;
            op->n = s->vex_v;
            return true;
        }
        // Legacy two-operand form: the vvvv operand is the destination.
        if (opn == 0) {
            // The destination takes operand 1's kind; operand 1 becomes a
            // copy of it.
            X86OpType t1 = e->op1;
            // With kinds H, U the legacy form decodes operand 0 as U and then operand 1 as a copy
            // of it. The kind is saved in t1 first, since op1 is overwritten before the recursive
            // call.
            e->op1 = X86_TYPE_2op;
            return decode_op(s, env, decode, 0, t1, b);
        }
        *op = decode->op[0];
        return true;
    default:
        break;
    }
    return false;
}

// Lists the operand kinds whose decoding reads s->modrm. decode_op uses that field directly,
// without fetching, so a new kind that reads it must be added here too. B and H are left out
// because they take their register from the prefix or from another operand.
static bool needs_modrm(X86OpType t)
{
    switch (t) {
    case X86_TYPE_C:
    case X86_TYPE_D:
    case X86_TYPE_E:
    case X86_TYPE_G:
    case X86_TYPE_M:
    case X86_TYPE_N:
    case X86_TYPE_P:
    case X86_TYPE_Q:
    case X86_TYPE_R:
    case X86_TYPE_U:
    case X86_TYPE_V:
    case X86_TYPE_W:
    case X86_TYPE_EM:
    case X86_TYPE_WM:
    case X86_TYPE_nop:
    case X86_TYPE_S:
        return true;
    default:
        return false;
    }
}

// ---- VEX validation --------------------------------------------------------

static bool is_evex_class(uint8_t cls)
{
    return cls >= 128 && cls <= 131;
}

// With this answer an EVEX prefix cannot get through validate_vex, whatever the class of the
// entry.
static bool validate_evex_apx(DisasContext *, X86DecodedInsn *)
{
    // EVEX-encoded instructions exist only in 64-bit code for this guest.
    return false;
}

// Checks the VEX or EVEX prefix against the entry's exception class, and adjusts the entry where
// the prefix changes its meaning. It needs s->modrm for two of its cases and edits e->s2, so
// decode_body calls it after the ModRM fetch and before it reads the sizes.
static bool validate_vex(DisasContext *s, X86DecodedInsn *decode)
{
    X86OpEntry *e = &decode->e;
    bool vex = s->prefix & PFX_VEX;
    bool evex = s->prefix & PFX_EVEX;

    if (vex || evex) {
        s->vex_ndd = e->op0 == X86_TYPE_H || e->op0 == X86_TYPE_B || e->op1 == X86_TYPE_H ||
                     e->op1 == X86_TYPE_B || e->op2 == X86_TYPE_H || e->op2 == X86_TYPE_B;
    }
    if (evex) {
        if (e->vex_class != 13 && !is_evex_class(e->vex_class)) {
            return false;
        }
        // The register number is stored inverted across two bytes. With evex3 = 74 and evex4 = 08
        // the top bit inverts to 0 and the field 1110 to 0001, giving register 1.
        s->vex_v = (uint8_t)((~s->evex4 >> 3) & 1) << 4 | ((~s->evex3 >> 3) & 15);
        return validate_evex_apx(s, decode);
    }

    switch (e->vex_special) {
    case X86_VEX_LIG:
        // The length bit is ignored for this kind. Clearing it here makes the size lookup, which
        // runs later, choose the 128-bit form.
        s->vex_l = 0;
        break;
    case X86_VEX_SSEOnly:
        if (vex) {
            return false;
        }
        break;
    case X86_VEX_AVX2_256:
        if (vex && s->vex_l && !has_cpuid_feature(s, X86_FEAT_AVX2)) {
            return false;
        }
        break;
    case X86_VEX_REPScalar:
        assert(e->vex_class == 1 || e->vex_class == 2 || e->vex_class == 4);
        // F3 or F2 turns the packed instruction into its scalar form: classes 1 and 2 become 3,
        // and class 4 becomes 5. The 256-bit form is then invalid.
        if (s->prefix & (PFX_REPZ | PFX_REPNZ)) {
            e->vex_class = e->vex_class == 4 ? 5 : 3;
            if (s->vex_l) {
                return false;
            }
            assert(e->op2 == X86_TYPE_W && e->s2 == X86_SIZE_x);
            // A scalar memory operand is 4 bytes with F3 and 8 with F2. A register operand keeps
            // its full size x.
            if ((s->modrm >> 6) != 3) {
                e->s2 = (s->prefix & PFX_REPZ) ? X86_SIZE_ss : X86_SIZE_sd;
            }
        }
        break;
    default:
        break;
    }

    switch (e->vex_class) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 7:
        if (vex) {
            if (!(s->flags & HF_AVX_EN_MASK)) {
                return false;
            }
            if (mmx_form(s, e)) {
                return false;
            }
        } else if (!mmx_form(s, e) && !x86_key_flag(s, HF_OSFXSR_MASK)) {
            return false;
        }
        break;
    case 6:
    case 11:
        if (!vex || !(s->flags & HF_AVX_EN_MASK)) {
            return false;
        }
        break;
    case 8:
        if (!vex || !(s->flags & HF_AVX_EN_MASK)) {
            return false;
        }
        break;
    case 9:
    case 10:
        break;
    case 12:
        // These instructions take a vector index from the SIB byte, so r/m must be 4 and the
        // address size 32-bit. Without a SIB byte there would be no index for the overlap test in
        // decode_body.
        if ((s->modrm & 7) != 4 || s->aflag == MO_16) {
            return false;
        }
        if (!vex || !(s->flags & HF_AVX_EN_MASK)) {
            return false;
        }
        break;
    case 13:
        if (!vex || s->vex_l) {
            return false;
        }
        return true; // no vvvv check for the VEX-encoded integer instructions
    default:
        break;
    }
    // The field is stored inverted, so an unused one reads as 0 here. Any other value in an
    // instruction without a B or H operand is invalid. Legacy encodings pass because vex_v starts
    // at 0.
    if (s->vex_v != 0 && !s->vex_ndd) {
        return false;
    }
    return true;
}

// ---- The instruction ------------------------------------------------------

static bool check_mode(DisasContext *s, CPUX86State *env, const X86OpEntry *e)
{
    // The check word is a set of bits, and some names combine two of them: X86_CHECK_prot is 516 =
    // 512 + 4, so it runs both the protected-mode and the no-vm86 test. The privilege bits are not
    // tested here but in the two x86_check functions.
    uint16_t c = e->check;

    (void)env;
    if (c & X86_CHECK_o64) {
        return false;
    }
    if ((c & X86_CHECK_o64_intel) && s->vendor_intel) {
        return false;
    }
    if ((c & X86_CHECK_prot_or_vm86) && !(s->flags & HF_PE_MASK)) {
        return false;
    }
    if ((c & X86_CHECK_no_vm86) && (s->flags & HF_VM_MASK)) {
        return false;
    }
    if ((c & X86_CHECK_no_rex2) && (s->prefix & PFX_REX2)) {
        return false;
    }
    if ((c & X86_CHECK_no_adr) && (s->prefix & PFX_ADR)) {
        return false;
    }
    if ((c & X86_CHECK_VEX128) && s->vex_l) {
        return false;
    }
    if ((c & X86_CHECK_W0) && s->vex_w) {
        return false;
    }
    // vex_w is false for legacy encodings, so an entry with this bit accepts only a prefix that
    // sets W.
    if ((c & X86_CHECK_W1) && !s->vex_w) {
        return false;
    }
    if ((c & X86_CHECK_W0) && (c & X86_CHECK_W1)) {
        return false;
    }
    return true;
}

static bool check_mandatory_prefix(DisasContext *s, const X86OpEntry *e)
{
    if (is_evex_class(e->vex_class) && !(s->prefix & PFX_EVEX)) {
        return true;
    }
    if (!e->valid_prefix) {
        return true;
    }
    int index;
    if (s->prefix & (PFX_REPZ | PFX_REPNZ)) {
        // F3 and F2 take precedence over 66, and dropping PFX_DATA lets later tests see one
        // mandatory prefix. dflag was computed before this and is not changed.
        s->prefix &= ~PFX_DATA;
        index = (s->prefix & PFX_REPZ) ? 1 : 2;
    } else {
        index = (s->prefix & PFX_DATA) ? 8 : 0;
    }
    // The index is the bit position of the matching P_ constant: 0 for P_00, 1 for P_F3, 2 for
    // P_F2 and 8 for P_66. With 66 F3 the index is 1, so an entry with P_F3 = 2 passes.
    return (e->valid_prefix >> index) & 1;
}

// Applies the rules that depend on whether an operand turned out to be a register or memory, so it
// runs after all operands are decoded. It also decides whether LOCK is allowed, and may correct
// operand sizes.
static bool check_special(DisasContext *s, X86DecodedInsn *decode)
{
    X86OpEntry *e = &decode->e;
    bool lock = s->prefix & PFX_LOCK;
    bool mem0 = decode->op[0].has_ea;

    switch (e->special) {
    case X86_SPECIAL_HasLock:
    case X86_SPECIAL_BitTest:
        return !lock || mem0;
    case X86_SPECIAL_Locked:
        // The memory form is atomic even without the prefix, so LOCK is set for the emitter. A
        // register form with an explicit LOCK is invalid.
        if (mem0) {
            s->prefix |= PFX_LOCK;
            return true;
        }
        return !lock;
    case X86_SPECIAL_Op0_Rd:
        if (!decode->op[0].has_ea) {
            decode->op[0].ot = MO_32;
        }
        return !lock;
    case X86_SPECIAL_Op2_Ry:
        if (!decode->op[2].has_ea) {
            decode->op[2].ot = s->dflag == MO_16 ? MO_32 : s->dflag;
        }
        return !lock;
    case X86_SPECIAL_AVXExtMov:
        if (!decode->op[2].has_ea) {
            decode->op[2].ot = s->vex_l ? X86_MO_256 : MO_128;
        } else if (s->vex_l) {
            // Size codes are powers of two, so adding one doubles the memory operand for the
            // 256-bit form: MO_32 becomes MO_64.
            decode->op[2].ot = (MemOp)(decode->op[2].ot + 1);
        }
        return !lock;
    case X86_SPECIAL_Op0_Mw:
        if (decode->op[0].has_ea) {
            decode->op[0].ot = MO_16;
        }
        return !lock;
    default:
        return !lock;
    }
}

static X86DecodeResult decode_body(DisasContext *s, CPUX86State *env, X86DecodedInsn *decode,
                                   X86OpEntry entry, uint8_t b)
{
    // A decoder may replace the entry with another decoder's, so the tables are walked until an
    // emitter's entry is reached. The flag is cleared before the call, so a decoder that leaves
    // the entry untouched ends the loop and, having no gen, gives ILLOPC below.
    while (entry.is_decode) {
        entry.is_decode = false;
        entry.decode(s, env, &entry, &b);
    }
    decode->e = entry;
    decode->b = b;
    X86OpEntry *e = &decode->e;

    if (!e->gen) {
        return X86_DECODE_ILLOPC;
    }
    if (!check_mandatory_prefix(s, e)) {
        return X86_DECODE_UD;
    }
    if (!has_cpuid_feature(s, e->cpuid)) {
        return X86_DECODE_UD;
    }
    if (!check_mode(s, env, e)) {
        return X86_DECODE_UD;
    }
    // The ModRM byte is fetched after the prefix, feature and mode checks, so a failure in those
    // wins over a fault on fetching this byte.
    if (needs_modrm(e->op0) || needs_modrm(e->op1) || needs_modrm(e->op2)) {
        get_modrm(s, env);
    }
    if (e->vex_class) {
        if (!validate_vex(s, decode)) {
            return X86_DECODE_UD;
        }
    } else if (s->prefix & (PFX_VEX | PFX_EVEX)) {
        return X86_DECODE_UD;
    }

    // Copied only now because validate_vex may have narrowed s2. All sizes are worked out before
    // any operand is decoded, since decode_modrm and fetch_imm rely on them.
    const X86OpType types[3] = {e->op0, e->op1, e->op2};
    const X86OpSize sizes[3] = {e->s0, e->s1, e->s2};
    for (int i = 0; i < 3; i++) {
        if (types[i] == X86_TYPE_None) {
            continue;
        }
        MemOp ot;
        if (!decode_op_size(s, e, sizes[i], &ot)) {
            return X86_DECODE_UD;
        }
        decode->op[i].ot = ot;
        if (types[i] == X86_TYPE_I) {
            // Adds up the immediate bytes that follow the address bytes, before any displacement
            // is decoded. One immediate of size MO_32 adds 4.
            s->rip_offset += 1 << ot;
        }
    }
    if (e->op3 != X86_TYPE_None) {
        assert(e->op3 == X86_TYPE_I && e->s3 == X86_SIZE_b);
        s->rip_offset += 1;
    }

    // Operand decoding may rewrite op1 (legacy vvvv forms); read it late.
    if (!decode_op(s, env, decode, 0, e->op0, b)) {
        return X86_DECODE_UD;
    }
    decode->op[0].ext = e->ext0;
    if (!decode_op(s, env, decode, 1, e->op1, b)) {
        return X86_DECODE_UD;
    }
    decode->op[1].ext = e->ext1;
    if (!decode_op(s, env, decode, 2, e->op2, b)) {
        return X86_DECODE_UD;
    }
    decode->op[2].ext = e->ext2;
    if (e->op3 != X86_TYPE_None) {
        // The fourth operand is an immediate byte at the end of the instruction, after any SIB
        // byte and displacement, so it is fetched last.
        decode->immediate = (target_ulong)(int8_t)x86_ldub_code(env, s);
    }

    if (e->vex_class && e->vex_class != 13 && !is_evex_class(e->vex_class)) {
        if (e->vex_class == 12) {
            int index = decode->mem.index;
            X86DecodedOp *op = decode->op;
            // Destination, index and mask must be three different registers. With destination 1,
            // mask 2 and index 2 the second test gives #UD.
            if (!op[0].has_ea && (op[0].n == index || op[0].n == op[1].n)) {
                return X86_DECODE_UD;
            }
            if (op[1].n == index) {
                return X86_DECODE_UD;
            }
            if (!op[2].has_ea && (op[2].n == index || op[2].n == op[1].n)) {
                return X86_DECODE_UD;
            }
        }
        // These come after operand decoding, so an invalid operand gives #UD even while TS is set.
        // When TS and EM are both set, #NM is the result.
        if (s->flags & HF_TS_MASK) {
            return X86_DECODE_NM;
        }
        if (s->flags & HF_EM_MASK) {
            return X86_DECODE_UD;
        }
    }
    if (!check_special(s, decode)) {
        return X86_DECODE_UD;
    }
    return X86_DECODE_OK;
}

// x86_decode_insn does not run this check or the next one; each returns its own result, so the
// caller decides when a privilege fault is raised relative to other work.
X86DecodeResult x86_check_cpl0(const DisasContext *s, const X86DecodedInsn *decode)
{
    if ((decode->e.check & X86_CHECK_cpl0) && s->cpl != 0) {
        return X86_DECODE_GP;
    }
    return X86_DECODE_OK;
}

X86DecodeResult x86_check_smm_iopl(const DisasContext *s, const X86DecodedInsn *decode)
{
    uint16_t c = decode->e.check;

    if ((c & X86_CHECK_smm) && !(s->flags & HF_SMM_MASK)) {
        return X86_DECODE_UD;
    }
    // In vm86 mode the IOPL must be 3. Outside it the IOPL must be at least the CPL: CPL 3 with
    // IOPL 0 gives #GP, and CPL 0 passes with any IOPL. Each side tests its own bit, and
    // X86_CHECK_iopl sets both.
    if (s->flags & HF_VM_MASK) {
        if ((c & X86_CHECK_vm86_iopl) && s->iopl < 3) {
            return X86_DECODE_GP;
        }
    } else if ((c & X86_CHECK_cpl_iopl) && s->iopl < s->cpl) {
        return X86_DECODE_GP;
    }
    return X86_DECODE_OK;
}

// Indexed by the two-bit pp field of a VEX or EVEX prefix, which stands in for a 66, F3 or F2
// byte.
static const uint16_t pp_prefix[4] = {0, PFX_DATA, PFX_REPZ, PFX_REPNZ};

// The map of a VEX or EVEX prefix: 1, 2 or 3; anything else is no map.
static X86DecodeFunc vex_map(int map)
{
    switch (map) {
    case 1:
        return decode_0F;
    case 2:
        return decode_0F38;
    case 3:
        return decode_0F3A;
    default:
        return nullptr;
    }
}

static X86DecodeResult decode_prefixes_and_insn(DisasContext *s, CPUX86State *env,
                                                X86DecodedInsn *decode)
{
    for (;;) {
        uint8_t b = x86_ldub_code(env, s);
        switch (b) {
        case 0x26:
        case 0x2e:
        case 0x36:
        case 0x3e:
            // Bits 3 and 4 of the prefix byte are the segment number: 26 gives 0 for ES and 3E
            // gives 3 for DS. With several segment prefixes the last one wins.
            s->override = (b >> 3) & 3;
            continue;
        case 0x64:
        case 0x65:
            s->override = b - 0x64 + R_FS;
            continue;
        case 0x66:
            s->prefix |= PFX_DATA;
            continue;
        case 0x67:
            s->prefix |= PFX_ADR;
            continue;
        case 0xf0:
            s->prefix |= PFX_LOCK;
            continue;
        case 0xf2:
            // F2 and F3 replace each other, so at most one of the two flags is set and the later
            // byte counts.
            s->prefix = (s->prefix & ~PFX_REPZ) | PFX_REPNZ;
            continue;
        case 0xf3:
            s->prefix = (s->prefix & ~PFX_REPNZ) | PFX_REPZ;
            continue;
        default:
            break;
        }

        // The prefix flips the default of the code segment: 32-bit code with 66 gets MO_16, 16-bit
        // code with 66 gets MO_32. This is done before the pp bits of a VEX prefix are merged in,
        // so those do not change the operand size.
        s->dflag =
            ((s->flags & HF_CS32_MASK) != 0) != ((s->prefix & PFX_DATA) != 0) ? MO_32 : MO_16;
        s->aflag = ((s->flags & HF_CS32_MASK) != 0) != ((s->prefix & PFX_ADR) != 0) ? MO_32 : MO_16;

        if ((b == 0xc4 || b == 0xc5) && (s->flags & HF_PE_MASK) && !(s->flags & HF_VM_MASK)) {
            uint8_t vex2 = x86_ldub_code(env, s);
            if ((vex2 & 0xc0) != 0xc0) {
                // Gives the byte back, so that it is fetched again as the ModRM byte of the
                // ordinary instruction. has_modrm is still false here.
                s->pc--; // LES/LDS with a memory operand
                return decode_body(s, env, decode, x86_dec(decode_root), b);
            }
            // VEX carries these prefixes in its own fields, so a separate one before it is
            // invalid. Segment and address-size prefixes are still allowed.
            if (s->prefix & (PFX_REPZ | PFX_REPNZ | PFX_LOCK | PFX_DATA)) {
                return X86_DECODE_UD;
            }
            uint8_t payload = vex2;
            X86DecodeFunc map = decode_0F;
            if (b == 0xc4) {
                payload = x86_ldub_code(env, s);
                s->vex_w = payload >> 7;
                map = vex_map(vex2 & 0x1f);
                if (!map) {
                    return X86_DECODE_ILLOPC;
                }
            }
            // The register field is inverted and cut to three bits, enough for eight registers. A
            // payload of F5 gives register 1, L = 1 and pp = 1, which sets PFX_DATA.
            s->vex_v = (~payload >> 3) & 7;
            s->vex_l = (payload >> 2) & 1;
            s->prefix |= pp_prefix[payload & 3] | PFX_VEX;
            return decode_body(s, env, decode, x86_dec(map), b);
        }
        if (b == 0x62 && (s->flags & HF_CS32_MASK) && !(s->flags & HF_VM_MASK)) {
            uint8_t evex2 = x86_ldub_code(env, s);
            if ((evex2 & 0xc0) != 0xc0) {
                s->pc--; // BOUND
                return decode_body(s, env, decode, x86_dec(decode_root), b);
            }
            if (s->prefix & (PFX_REPZ | PFX_REPNZ | PFX_LOCK | PFX_DATA)) {
                return X86_DECODE_UD;
            }
            s->evex2 = evex2;
            // Both remaining prefix bytes are read before the map is checked, so a fetch failure
            // on them wins over an invalid map.
            s->evex3 = x86_ldub_code(env, s);
            s->evex4 = x86_ldub_code(env, s);
            s->vex_l = (s->evex4 >> 5) & 3;
            s->vex_w = s->evex3 >> 7;
            s->prefix |= pp_prefix[s->evex3 & 3] | PFX_EVEX;
            X86DecodeFunc map = vex_map(evex2 & 7);
            if (!map) {
                return X86_DECODE_ILLOPC;
            }
            return decode_body(s, env, decode, x86_dec(map), b);
        }
        if (b == 0x0f) {
            return decode_body(s, env, decode, x86_dec(decode_0F), b);
        }
        return decode_body(s, env, decode, x86_dec(decode_root), b);
    }
}

X86DecodeResult x86_decode_insn(DisasContext *s, CPUX86State *env, X86DecodedInsn *decode)
{
    // Only trivially destructible state lives between here and the fetches
    // that jump back.
    switch (sigsetjmp(s->jmpbuf, 0)) {
    case 0:
        break;
    case X86_RESTART_TOO_LONG:
        return X86_DECODE_TOO_LONG;
    case X86_RESTART_PAGE_CROSS:
        return X86_DECODE_PAGE_CROSS;
    default:
        assert(!"unknown restart code");
    }
    // Per-instruction state is reset on each call, since s is carried from one instruction to the
    // next. vex_v, vex_l and vex_ndd matter most: legacy encodings never write them before the
    // checks that read them.
    s->pc = (target_ulong)s->base.pc_next;
    s->rip_offset = 0;
    s->vex_l = s->vex_v = 0;
    s->vex_ndd = s->vex_w = false;
    s->evex2 = s->evex3 = s->evex4 = 0;
    s->prefix = 0;
    // -1 means no segment prefix; 0 cannot serve because it is the number of ES.
    s->override = -1;
    s->has_modrm = false;
    s->xmm_cache_insn = false;
    // One block copy of a blank record: assigning a fresh one stored its
    // fields one by one.
    static const X86DecodedInsn blank{};
    *decode = blank;
    decode->cc_op = -1;
    return decode_prefixes_and_insn(s, env, decode);
}
