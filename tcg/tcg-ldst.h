// Guest memory accesses: the out-of-line slow-path records, the atomicity
// and alignment of an access, and the helper-argument moves of the slow
// paths.
#pragma once

#include "tcg/tcg-internal.h"
#include "tcg/tcg.h"

typedef struct TCGAtomAlign {
    MemOp atom;  // log2 bytes that must be single-copy atomic
    MemOp align; // log2 bytes of enforced alignment
} TCGAtomAlign;

struct TCGLabelZuvoLdst {
    bool is_ld;
    bool is_vec;
    TCGReg vec_reg;
    MemOpIdx oi;
    TCGType type;
    TCGReg addr_reg;
    TCGReg datalo_reg;
    TCGReg datahi_reg;
    const tcg_insn_unit *raddr;
    // The rel32 fields of the fast path's jumps to the slow path (null: unused).
    tcg_insn_unit *label_ptr[3];
    // Changed globals in host registers, stored before the helper runs.
    const TCGSlowPathStore *stores;
    int nb_stores;
    // The helper must see can_do_io clear; the fast path left it set.
    bool clears_can_do_io;
    // The short probe (faster shape): the rel32 of its jump to the full
    // probe emitted out of line, where the access resumes on a hit, and the
    // env offset of the site's slot.  Null when the site has the full probe
    // inline.
    tcg_insn_unit *probe_miss_ptr;
    // A kept store's check (see prepare_kept_store), and the rel32 of its
    // crossing test's jump to the out-of-line check.
    bool kept_store;
    tcg_insn_unit *kept_cross_ptr;
    // A kept load's check (see prepare_kept_load); its alignment test's
    // jump is kept_cross_ptr.
    bool kept_load;
    const tcg_insn_unit *probe_hit;
    int probe_slot_ofs;
    // The probe's entry and addend registers (see tcg_plan_probe_sharing),
    // SHARE_NO_SLOT when its out-of-line probe has no slot to refill, and
    // the registers of the shared-probe runs live across the access, which
    // its slow path resets.
    int8_t entry_reg;
    int8_t addend_reg;
    bool share_no_slot;
    TCGRegSet forget_regs;
    // A load of a probe group (see prepare_group_addr): the rel32 fields of
    // its test of the group's addend (to its own full probe out of line)
    // and, for the group's first load, of its slot miss and of its range's
    // failed check, and where the test is.
    tcg_insn_unit *group_miss_ptr;
    tcg_insn_unit *group_slot_miss_ptr;
    tcg_insn_unit *group_fail_ptr;
    const tcg_insn_unit *group_test;
    // A vector op's own slow path (then none of the above applies).
    void (*emit)(TCGContext *s, const TCGLabelZuvoLdst *l);
    const void *priv;
    TCGLabelZuvoLdst *next;
};

typedef struct TCGMovExtend {
    unsigned dst;
    TCGReg src;
    TCGType dst_type;
    TCGType src_type;
    MemOp src_ext;
} TCGMovExtend;

typedef struct TCGLdstHelperParam {
    TCGReg (*ra_gen)(TCGContext *s, const TCGLabelZuvoLdst *l, int arg_reg);
    unsigned ntmp;
    int tmp[3];
} TCGLdstHelperParam;

TCGLabelZuvoLdst *new_ldst_label(TCGContext *s);
TCGAtomAlign atom_and_align_for_opc(TCGContext *s, MemOp opc, bool allow_two_ops);

void tcg_out_movext(TCGContext *s, TCGType dst_type, TCGReg dst, TCGType src_type, MemOp src_ext,
                    TCGReg src);
void tcg_out_movext2(TCGContext *s, const TCGMovExtend *i1, const TCGMovExtend *i2);
void tcg_out_movext3(TCGContext *s, const TCGMovExtend *i1, const TCGMovExtend *i2,
                     const TCGMovExtend *i3);

void tcg_out_ld_helper_args(TCGContext *s, const TCGLabelZuvoLdst *l,
                            const TCGLdstHelperParam *parm);
void tcg_out_ld_helper_ret(TCGContext *s, const TCGLabelZuvoLdst *l, bool load_sign,
                           const TCGLdstHelperParam *parm);
void tcg_out_st_helper_args(TCGContext *s, const TCGLabelZuvoLdst *l,
                            const TCGLdstHelperParam *parm);

// The helpers the slow paths call, by access size (MO_8 .. MO_128).
extern void *zuvo_ld_helpers[MO_128 + 1];
extern void *zuvo_st_helpers[MO_128 + 1];
// zuvo_atomic's: the atomic helpers' explicit-return-address forms, by
// TCGAtomicKind and size (MO_8 .. MO_64).
extern void *zuvo_atomic_helpers[TCG_ATOMIC_NB_KINDS][MO_64 + 1];
