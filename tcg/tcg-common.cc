// The fixed definition of every IR opcode, read by the passes, the dump
// and the tests.
#include "tcg/tcg.h"

static constexpr TCGOpDef make_def(const char *name, int o, int i, int c, unsigned flags)
{
    return TCGOpDef{.name = name,
                    .nb_oargs = (uint8_t)o,
                    .nb_iargs = (uint8_t)i,
                    .nb_cargs = (uint8_t)c,
                    .nb_args = (uint8_t)(o + i + c),
                    .flags = (uint16_t)flags};
}

constexpr TCGOpDef tcg_op_defs[NB_OPS] = {
#define DEF(name, oargs, iargs, cargs, flags) make_def(#name, oargs, iargs, cargs, flags),
#include "tcg/tcg-opc.h"
};

const TCGOpDef *const tcg_op_defs_max = tcg_op_defs + NB_OPS;

static_assert(INDEX_op_last_generic == 135);
static_assert(INDEX_op_x86_vgf2p8affineqb_vec == 150);
