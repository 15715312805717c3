// The translator's IR on the code generator tests' set-up: the x86 globals
// created once, a fresh block per use.
#pragma once

#include "decode-fixture.h"
#include "target/i386/tcg/helper-gen.h"
#include "tcg/tcg-test.h"

inline void x86_test_start_block()
{
    static bool done;
    tcg_test_start_block();
    if (!done) {
        tcg_x86_init();
        done = true;
    }
}

// The number of ops of the current block that call INFO.
inline int count_calls(const TCGHelperInfo *info)
{
    int n = 0;
    TCGOp *op;
    ZTAILQ_FOREACH(op, &tcg_ctx->ops, link)
    {
        if (op->opc == INDEX_op_call && tcg_call_info(op) == info) {
            n++;
        }
    }
    return n;
}

inline int count_calls_any()
{
    int n = 0;
    TCGOp *op;
    ZTAILQ_FOREACH(op, &tcg_ctx->ops, link)
    {
        n += op->opc == INDEX_op_call;
    }
    return n;
}
