// Label relocations and the constant pool that follows a block's code.
#pragma once

#include "tcg/tcg.h"

struct TCGLabelPoolData {
    TCGLabelPoolData *next;
    tcg_insn_unit *label;
    intptr_t addend;
    int rtype;
    unsigned nlong;
    uint64_t data[];
};

// Records a patch of the field at CODE_PTR against label L.
void tcg_out_reloc(TCGContext *s, tcg_insn_unit *code_ptr, int type, TCGLabel *l, intptr_t addend);
// Places label L at the current address.
void tcg_out_label(TCGContext *s, TCGLabel *l);
// A pool entry of one word whose field at LABEL is patched to refer to it.
void new_pool_label(TCGContext *s, uint64_t d, int rtype, tcg_insn_unit *label, intptr_t addend);
// The same for a 16-byte entry, D0 its low word (aligned to 16 when the
// pool is emitted, as the largest entries come first).
void new_pool_l2(TCGContext *s, int rtype, tcg_insn_unit *label, intptr_t addend, uint64_t d0,
                 uint64_t d1);
// Emits the pool after the code: 0, -1 (past the high-water mark) or -2
// (a displacement out of range).
int tcg_out_pool_finalize(TCGContext *s);
// Patches every relocation; false when one does not fit.  A label that has
// relocations but was never placed is an internal error.
bool tcg_resolve_relocs(TCGContext *s);
