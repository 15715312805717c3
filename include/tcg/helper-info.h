// The static descriptor of a runtime helper called from translated code,
// and the argument layout computed from its type signature for the System V
// AMD64 convention of the g++-compiled helpers.
#pragma once

#include "tcg/tcg.h"

enum {
    dh_typecode_void = 0,
    dh_typecode_i32 = 2,
    dh_typecode_s32 = 3,
    dh_typecode_i64 = 4,
    dh_typecode_s64 = 5,
    dh_typecode_ptr = 6,
    dh_typecode_i128 = 7,
};

// Helper flags.
#define TCG_CALL_NO_READ_GLOBALS 0x1
#define TCG_CALL_NO_WRITE_GLOBALS 0x2
#define TCG_CALL_NO_SIDE_EFFECTS 0x4
#define TCG_CALL_NO_RETURN 0x8
#define TCG_CALL_NO_RWG TCG_CALL_NO_READ_GLOBALS
#define TCG_CALL_NO_WG TCG_CALL_NO_WRITE_GLOBALS
#define TCG_CALL_NO_SE TCG_CALL_NO_SIDE_EFFECTS

typedef enum TCGCallArgumentKind {
    TCG_CALL_ARG_NORMAL = 0,
    TCG_CALL_ARG_EVEN,
    TCG_CALL_ARG_EXTEND,
    TCG_CALL_ARG_EXTEND_U,
    TCG_CALL_ARG_EXTEND_S,
    TCG_CALL_ARG_BY_REF,
    TCG_CALL_ARG_BY_REF_N,
} TCGCallArgumentKind;

typedef enum TCGCallReturnKind {
    TCG_CALL_RET_NORMAL = 0,
    TCG_CALL_RET_BY_REF,
    TCG_CALL_RET_BY_VEC,
} TCGCallReturnKind;

typedef struct TCGCallArgumentLoc {
    unsigned kind : 8;
    unsigned arg_slot : 8;
    unsigned ref_slot : 8;
    unsigned arg_idx : 4;
    unsigned tmp_subindex : 2;
} TCGCallArgumentLoc;

#define TCG_MAX_CALL_IN 14
// Register slots 0-5 are RDI, RSI, RDX, RCX, R8, R9; slot n >= 6 is the
// stack word at RSP + 8 * (n - 6) when the call is made.
#define TCG_CALL_REG_SLOTS 6
#define TCG_CALL_STK_SLOTS (TCG_STATIC_CALL_ARGS_SIZE / 8)

typedef struct TCGHelperInfo {
    void *func;
    const char *name;
    uintptr_t init;
    uint32_t typemask;
    uint8_t flags;
    uint8_t nr_in;
    uint8_t nr_out;
    uint8_t out_kind;
    TCGCallArgumentLoc in[TCG_MAX_CALL_IN];
} TCGHelperInfo;

// The type mask of a signature: the return code, then one code per argument.
template <typename... Codes> constexpr uint32_t tcg_typemask(Codes... codes)
{
    uint32_t m = 0;
    int shift = 0;
    ((m |= (uint32_t)codes << shift, shift += 3), ...);
    return m;
}

extern const TCGReg tcg_target_call_iarg_regs[TCG_CALL_REG_SLOTS];
extern const TCGReg tcg_target_call_oarg_regs[2];

static inline bool arg_slot_reg_p(unsigned slot)
{
    return slot < TCG_CALL_REG_SLOTS;
}
static inline intptr_t arg_slot_stk_ofs(unsigned slot)
{
    return 8 * (intptr_t)(slot - TCG_CALL_REG_SLOTS);
}

void init_call_layout(TCGHelperInfo *info);
void tcg_gen_callN(void *func, TCGHelperInfo *info, TCGTemp *ret, TCGTemp **args);

// The memory-access helper descriptors of the slow paths.
extern TCGHelperInfo info_helper_ld32_mmu, info_helper_ld64_mmu, info_helper_ld128_mmu;
extern TCGHelperInfo info_helper_st32_mmu, info_helper_st64_mmu, info_helper_st128_mmu;
