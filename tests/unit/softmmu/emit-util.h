// Shared pieces of the guest memory and atomic emission tests: a block of
// chosen flags, the op list as records, and a fake software TLB over two
// host pages on which emitted code runs with every access hitting.
#pragma once

#include <vector>

#include "exec/tlb-common.h"
#include "tcg-test.h"
#include "tcg/helper-info.h"
#include "tcg/tcg-op-ldst.h"
#include "tcg/tcg-op.h"

constexpr uint64_t EMIT_GUEST_PAGE = 0x10000;

// Starts a block translated as serial or parallel with guest order MO.
inline void start_block(bool parallel, unsigned guest_mo = 13, uint32_t more_cflags = 0)
{
    static TranslationBlock tb;
    tcg_test_start_block();
    tb.cflags = (parallel ? CF_MULTI_THREADED : 0) | more_cflags;
    tcg_ctx->gen_tb = &tb;
    tcg_ctx->guest_mo = (TCGBar)guest_mo;
    tcg_ctx->addr_type = TCG_TYPE_I32;
    tcg_ctx->plugin_insn = nullptr;
}

inline std::vector<TCGOp *> emitted_ops()
{
    std::vector<TCGOp *> v;
    TCGOp *op;
    ZTAILQ_FOREACH(op, &tcg_ctx->ops, link)
    {
        v.push_back(op);
    }
    return v;
}

inline std::vector<TCGOp *> ops_of(TCGOpcode opc)
{
    std::vector<TCGOp *> v;
    for (TCGOp *op : emitted_ops()) {
        if (op->opc == opc) {
            v.push_back(op);
        }
    }
    return v;
}

inline TCGTemp *call_in(const TCGOp *op, int i)
{
    return arg_temp(op->args[TCGOP_CALLO(op) + i]);
}

struct EmitTLB {
    alignas(64) uint8_t page[2 * 4096];
    CPUTLBEntry entries[256];

    // Maps EMIT_GUEST_PAGE and the page after it for MMU index K.
    void install(FakeCPU *cpu, int k)
    {
        for (CPUTLBEntry &e : entries) {
            e = CPUTLBEntry{
                .addr_read = ~0ull, .addr_write = ~0ull, .addr_code = ~0ull, .addend = 0};
        }
        for (int i = 0; i < 2; i++) {
            uint64_t va = EMIT_GUEST_PAGE + 4096 * i;
            CPUTLBEntry &e = entries[(va >> 12) & 255];
            e.addr_read = e.addr_write = e.addr_code = va;
            e.addend = (uintptr_t)page - EMIT_GUEST_PAGE;
        }
        cpu->tlb[21 - k].mask = 255 << CPU_TLB_ENTRY_BITS;
        cpu->tlb[21 - k].table = entries;
    }
};

// Makes every slow-path helper fail the test: the runs must hit inline.
void trap_slow_paths();
