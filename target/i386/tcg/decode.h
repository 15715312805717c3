// The x86 decoder's records: the constant opcode-table entry, the operand
// kinds, sizes and units, the instruction checks, and the decoded
// instruction that the driver, the operand code and the emitters share.
#pragma once

#include <cstdint>

#include "exec/memop.h"
#include "target/i386/cpu.h"
#include "tcg/tcg.h"

typedef int32_t target_long;

struct DisasContext;
struct X86OpEntry;
struct X86DecodedInsn;

// 256-bit accesses: one size code above MO_128.
constexpr MemOp X86_MO_256 = (MemOp)5;

typedef void (*X86GenFunc)(DisasContext *s, X86DecodedInsn *decode);
typedef void (*X86DecodeFunc)(DisasContext *s, CPUX86State *env, X86OpEntry *entry, uint8_t *b);

typedef enum X86OpType : uint8_t {
    X86_TYPE_None = 0,
    X86_TYPE_B = 1,  // general register from VEX.vvvv
    X86_TYPE_C = 2,  // control register from ModRM.reg
    X86_TYPE_D = 3,  // debug register from ModRM.reg
    X86_TYPE_E = 4,  // general register or memory from ModRM.r/m
    X86_TYPE_G = 5,  // general register from ModRM.reg
    X86_TYPE_H = 6,  // vector register from VEX.vvvv
    X86_TYPE_I = 7,  // immediate, sign-extended
    X86_TYPE_J = 8,  // relative branch offset
    X86_TYPE_M = 9,  // memory only, address computed, nothing loaded
    X86_TYPE_N = 10, // MMX register from ModRM.r/m, register form only
    X86_TYPE_O = 11, // absolute moffs of address size
    X86_TYPE_P = 12, // MMX register from ModRM.reg
    X86_TYPE_Q = 13, // MMX register or memory from ModRM.r/m
    X86_TYPE_R = 14, // general register from ModRM.r/m, register form only
    X86_TYPE_S = 15, // segment register from ModRM.reg
    X86_TYPE_U = 16, // XMM register from ModRM.r/m, register form only
    X86_TYPE_V = 17, // XMM register from ModRM.reg
    X86_TYPE_W = 18, // XMM register or memory from ModRM.r/m
    X86_TYPE_EM = 19,
    X86_TYPE_WM = 20,
    X86_TYPE_I_unsigned = 21,
    X86_TYPE_nop = 22,
    X86_TYPE_2op = 23,
    X86_TYPE_LoBits = 24,
    X86_TYPE_ZERO = 25,
    X86_TYPE_0 = 26,
    X86_TYPE_1 = 27,
    X86_TYPE_2 = 28,
    X86_TYPE_3 = 29,
    X86_TYPE_4 = 30,
    X86_TYPE_5 = 31,
    X86_TYPE_6 = 32,
    X86_TYPE_7 = 33,
    X86_TYPE_ES = 34,
    X86_TYPE_CS = 35,
    X86_TYPE_SS = 36,
    X86_TYPE_DS = 37,
    X86_TYPE_FS = 38,
    X86_TYPE_GS = 39,
} X86OpType;

typedef enum X86OpSize : uint8_t {
    X86_SIZE_None = 0,
    X86_SIZE_a, // BOUND pair, no size of its own
    X86_SIZE_b,
    X86_SIZE_d,
    X86_SIZE_dq,
    X86_SIZE_p, // far pointer: sized by the operand size
    X86_SIZE_pd,
    X86_SIZE_pi,
    X86_SIZE_ps,
    X86_SIZE_q,
    X86_SIZE_qq,
    X86_SIZE_s,
    X86_SIZE_sd,
    X86_SIZE_ss,
    X86_SIZE_si,
    X86_SIZE_v,
    X86_SIZE_w,
    X86_SIZE_x,
    X86_SIZE_xh,
    X86_SIZE_y,
    X86_SIZE_z,
    X86_SIZE_d64,
    X86_SIZE_f64,
    X86_SIZE_y_d64,
    X86_SIZE_z_f64,
} X86OpSize;

typedef enum X86OpUnit : uint8_t {
    X86_OP_SKIP = 0,
    X86_OP_SEG = 1,
    X86_OP_CR = 2,
    X86_OP_DR = 3,
    X86_OP_INT = 4,
    X86_OP_IMM = 5,
    X86_OP_SSE = 6,
    X86_OP_MMX = 7,
} X86OpUnit;

typedef enum X86OpExt : uint8_t {
    X86_EXT_None = 0,
    X86_EXT_Signed = 1,
    X86_EXT_Unsigned = 2,
} X86OpExt;

typedef enum X86InsnSpecial : uint8_t {
    X86_SPECIAL_None = 0,
    X86_SPECIAL_HasLock = 1,
    X86_SPECIAL_Locked = 2,
    X86_SPECIAL_BitTest = 3,
    X86_SPECIAL_NoLoadEA = 4,
    X86_SPECIAL_Op0_Rd = 5,
    X86_SPECIAL_Op2_Ry = 6,
    X86_SPECIAL_AVXExtMov = 7,
    X86_SPECIAL_MMX = 8,
    X86_SPECIAL_Op0_Mw = 9,
    X86_SPECIAL_PopESP = 10,
} X86InsnSpecial;

typedef enum X86VEXSpecial : uint8_t {
    X86_VEX_None = 0,
    X86_VEX_SSEUnaligned = 1,
    X86_VEX_REPScalar = 2,
    X86_VEX_AVX2_256 = 3,
    X86_VEX_LIG = 4,
    X86_VEX_SSEOnly = 5, // legacy SSE encoding only: a VEX form is #UD
} X86VEXSpecial;

// EVEX classes sit above the AVX exception classes 1..13.
enum X86EVEXClass : uint8_t {
    X86_EVEX_APX = 128,
    X86_EVEX_APX_cmp = 129,
    X86_EVEX_APX_pushpop = 130,
    X86_EVEX_APX_cfcmov = 131,
};

typedef enum X86InsnCheck : uint16_t {
    X86_CHECK_i64 = 1,
    X86_CHECK_o64 = 2,
    X86_CHECK_no_vm86 = 4,
    X86_CHECK_cpl0 = 8,
    X86_CHECK_vm86_iopl = 16,
    X86_CHECK_cpl_iopl = 32,
    X86_CHECK_iopl = 48,
    X86_CHECK_VEX128 = 64,
    X86_CHECK_W0 = 128,
    X86_CHECK_W1 = 256,
    X86_CHECK_prot_or_vm86 = 512,
    X86_CHECK_prot = 516,
    X86_CHECK_smm = 1024,
    X86_CHECK_i64_amd = 2048,
    X86_CHECK_o64_intel = 4096,
    X86_CHECK_no_rex2 = 8192,
    X86_CHECK_no_adr = 16384,
    X86_CHECK_nf0 = 32768,
} X86InsnCheck;

typedef enum X86CPUIDFeature : uint8_t {
    X86_FEAT_None,
    X86_FEAT_3DNOW,
    X86_FEAT_ADX,
    X86_FEAT_AES,
    X86_FEAT_AVX,
    X86_FEAT_AVX2,
    X86_FEAT_BMI1,
    X86_FEAT_BMI2,
    X86_FEAT_CLFLUSH,
    X86_FEAT_CLFLUSHOPT,
    X86_FEAT_CLWB,
    X86_FEAT_CMOV,
    X86_FEAT_CMPCCXADD,
    X86_FEAT_CX8,
    X86_FEAT_CX16,
    X86_FEAT_F16C,
    X86_FEAT_FMA,
    X86_FEAT_FSGSBASE,
    X86_FEAT_FXSR,
    X86_FEAT_MOVBE,
    X86_FEAT_PCLMULQDQ,
    X86_FEAT_POPCNT,
    X86_FEAT_SHA_NI,
    X86_FEAT_SSE,
    X86_FEAT_SSE2,
    X86_FEAT_SSE3,
    X86_FEAT_SSSE3,
    X86_FEAT_SSE41,
    X86_FEAT_SSE42,
    X86_FEAT_SSE4A,
    X86_FEAT_XSAVE,
    X86_FEAT_XSAVEOPT,
} X86CPUIDFeature;

// Mandatory-prefix bits of X86OpEntry::valid_prefix.
enum : uint16_t {
    P_00 = 1,
    P_F3 = 2,
    P_F2 = 4,
    P_66 = 0x100,
};

// One opcode-table entry.  The tables are constexpr data built with the
// chained setters below; the decoder works on a copy that it adjusts.
struct X86OpEntry {
    X86GenFunc gen = nullptr;
    X86DecodeFunc decode = nullptr; // used instead of gen while is_decode is set
    X86OpType op0 = X86_TYPE_None;
    X86OpSize s0 = X86_SIZE_None;
    X86OpType op1 = X86_TYPE_None;
    X86OpSize s1 = X86_SIZE_None;
    X86OpType op2 = X86_TYPE_None;
    X86OpSize s2 = X86_SIZE_None;
    X86OpType op3 = X86_TYPE_None;
    X86OpSize s3 = X86_SIZE_None;
    X86InsnSpecial special = X86_SPECIAL_None;
    X86OpExt ext0 = X86_EXT_None;
    X86OpExt ext1 = X86_EXT_None;
    X86OpExt ext2 = X86_EXT_None;
    X86CPUIDFeature cpuid = X86_FEAT_None;
    uint8_t vex_class = 0;
    X86VEXSpecial vex_special = X86_VEX_None;
    uint16_t valid_prefix = 0;
    uint16_t check = 0;
    uint8_t intercept = 0;
    bool has_intercept = false;
    bool is_decode = false;
    // The mnemonic, for the tests and the unimplemented-instruction log.
    const char *name = nullptr;

    constexpr X86OpEntry sp(X86InsnSpecial v) const { return with(&X86OpEntry::special, v); }
    constexpr X86OpEntry x0(X86OpExt v) const { return with(&X86OpEntry::ext0, v); }
    constexpr X86OpEntry x1(X86OpExt v) const { return with(&X86OpEntry::ext1, v); }
    constexpr X86OpEntry x2(X86OpExt v) const { return with(&X86OpEntry::ext2, v); }
    constexpr X86OpEntry feat(X86CPUIDFeature v) const { return with(&X86OpEntry::cpuid, v); }
    constexpr X86OpEntry pfx(uint16_t v) const { return with(&X86OpEntry::valid_prefix, v); }
    constexpr X86OpEntry vex(uint8_t cls, X86VEXSpecial special = X86_VEX_None) const
    {
        return with(&X86OpEntry::vex_class, cls).with(&X86OpEntry::vex_special, special);
    }
    constexpr X86OpEntry chk(uint16_t v) const
    {
        return with(&X86OpEntry::check, (uint16_t)(check | v));
    }
    constexpr X86OpEntry svm(uint8_t v) const
    {
        return with(&X86OpEntry::intercept, v).with(&X86OpEntry::has_intercept, true);
    }

  private:
    template <typename T, typename V> constexpr X86OpEntry with(T X86OpEntry::*field, V v) const
    {
        X86OpEntry e = *this;
        e.*field = (T)v;
        return e;
    }
};

typedef struct AddressParts {
    int def_seg = 0;
    int base = -1;
    int index = -1;
    int scale = 0;
    target_long disp = 0;
} AddressParts;

typedef struct X86DecodedOp {
    int8_t n = 0;
    MemOp ot = MO_8;
    X86OpUnit unit = X86_OP_SKIP;
    X86OpExt ext = X86_EXT_None;
    bool has_ea = false;
    int offset = 0;
    union {
        target_ulong imm;
        TCGv_ptr v_ptr;
    };
} X86DecodedOp;

typedef struct X86DecodedInsn {
    X86OpEntry e;
    X86DecodedOp op[3];
    target_ulong immediate = 0;
    AddressParts mem;
    TCGv cc_dst = nullptr;
    TCGv cc_src = nullptr;
    TCGv cc_src2 = nullptr;
    TCGv_i32 cc_op_dynamic = nullptr;
    int8_t cc_op = -1;
    // With CC_OP_DYNAMIC: the kind cc_op_dynamic most likely holds, or -1.
    int8_t cc_op_likely = -1;
    uint8_t b = 0;
} X86DecodedInsn;

// The outcome of decoding one instruction.  Everything but OK ends the
// instruction with the named exception (restart codes excepted).
enum X86DecodeResult {
    X86_DECODE_OK,
    X86_DECODE_UD,         // #UD
    X86_DECODE_ILLOPC,     // #UD, and the instruction is logged as unimplemented
    X86_DECODE_NM,         // #NM
    X86_DECODE_TOO_LONG,   // #GP: longer than 15 bytes
    X86_DECODE_PAGE_CROSS, // the instruction must start the next block
    X86_DECODE_GP,         // #GP(0): a privilege check failed
};

// Builds the entry of an emitter.
constexpr X86OpEntry x86_op(X86GenFunc gen, const char *name, X86OpType o0 = X86_TYPE_None,
                            X86OpSize s0 = X86_SIZE_None, X86OpType o1 = X86_TYPE_None,
                            X86OpSize s1 = X86_SIZE_None, X86OpType o2 = X86_TYPE_None,
                            X86OpSize s2 = X86_SIZE_None, X86OpType o3 = X86_TYPE_None,
                            X86OpSize s3 = X86_SIZE_None)
{
    X86OpEntry e;
    e.gen = gen;
    e.op0 = o0;
    e.s0 = s0;
    e.op1 = o1;
    e.s1 = s1;
    e.op2 = o2;
    e.s2 = s2;
    e.op3 = o3;
    e.s3 = s3;
    e.name = name;
    return e;
}

// Builds the entry of a special decoder, with the operands it passes on.
constexpr X86OpEntry x86_dec(X86DecodeFunc decode, X86OpType o0 = X86_TYPE_None,
                             X86OpSize s0 = X86_SIZE_None, X86OpType o1 = X86_TYPE_None,
                             X86OpSize s1 = X86_SIZE_None, X86OpType o2 = X86_TYPE_None,
                             X86OpSize s2 = X86_SIZE_None)
{
    X86OpEntry e = x86_op(nullptr, nullptr, o0, s0, o1, s1, o2, s2);
    e.decode = decode;
    e.is_decode = true;
    return e;
}

// The map entry points (the one-byte map; the two-byte map after 0F; the
// three-byte maps) and the VEX/EVEX map selection.
void decode_root(DisasContext *s, CPUX86State *env, X86OpEntry *entry, uint8_t *b);
void decode_0F(DisasContext *s, CPUX86State *env, X86OpEntry *entry, uint8_t *b);
void decode_0F38(DisasContext *s, CPUX86State *env, X86OpEntry *entry, uint8_t *b);
void decode_0F3A(DisasContext *s, CPUX86State *env, X86OpEntry *entry, uint8_t *b);

// Every instruction whose emitter is not built yet shares this one; it
// raises #UD and logs the instruction as unimplemented.
void gen_unbuilt(DisasContext *s, X86DecodedInsn *decode);
