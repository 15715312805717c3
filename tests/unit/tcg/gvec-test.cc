// Shared set-up of the vector emission and expansion tests.
#include "gvec-test.h"

#include "tcg/tcg-internal.h"

// Steers vector expansion through a capability hook and runs the resulting ops in two engines to
// compare them. A ForceCaps object publishes itself in active_caps while it lives, and
// forced_answer consults it; with a single pointer, two such objects must not overlap. The emitted
// ops can then be listed by gvec_ops or run by gvec_run_both, which leaves the interpreter out
// when a host-specific op is present.
static ForceCaps *active_caps;

static int forced_answer(TCGOpcode op, TCGType type, unsigned vece)
{
    const ForceCaps *f = active_caps;
    bool typed = f->types.empty();
    for (TCGType t : f->types) {
        typed |= t == type;
    }
    if (typed) {
        // Takes precedence over answers, so a listed op is denied as well.
        if (f->all_zero) {
            return 0;
        }
        auto it = f->answers.find(op);
        if (it != f->answers.end()) {
            return it->second;
        }
    }
    return tcg_can_emit_vec_op(op, type, vece);
}

ForceCaps::ForceCaps()
{
    active_caps = this;
    tcg_can_emit_vec_op_hook = forced_answer;
}

ForceCaps::~ForceCaps()
{
    tcg_can_emit_vec_op_hook = nullptr;
    active_caps = nullptr;
}

static const unsigned avx512_bits =
    CPUINFO_AVX512F | CPUINFO_AVX512VL | CPUINFO_AVX512BW | CPUINFO_AVX512DQ;

ForceAvx512::ForceAvx512(bool on) : saved(cpuinfo)
{
    cpuinfo = on ? cpuinfo | avx512_bits : cpuinfo & ~avx512_bits;
}

ForceAvx512::~ForceAvx512()
{
    cpuinfo = saved;
}

std::vector<std::string> gvec_ops(bool with_type)
{
    std::vector<std::string> out;
    TCGOp *op;
    ZTAILQ_FOREACH(op, &tcg_ctx->ops, link)
    {
        if (op->opc == INDEX_op_insn_start) {
            continue;
        }
        std::string s = tcg_op_defs[op->opc].name;
        if (with_type && (tcg_op_defs[op->opc].flags & TCG_OPF_VECTOR)) {
            static const char *const names[] = {"v64", "v128", "v256"};
            // Relies on the vector types being numbered in order from TCG_TYPE_V64: V128 gives
            // index 1.
            s += std::string(".") + names[TCGOP_TYPE(op) - TCG_TYPE_V64];
        }
        out.push_back(s);
    }
    return out;
}

bool gvec_ops_need_host(void)
{
    TCGOp *op;
    ZTAILQ_FOREACH(op, &tcg_ctx->ops, link)
    {
        if (op->opc > INDEX_op_last_generic) {
            return true;
        }
    }
    return false;
}

bool gvec_run_both(GvecCPU *cpu, std::string *why)
{
    if (!gvec_ops_need_host()) {
        GvecCPU *ref = new GvecCPU(*cpu);
        // Runs on its own copy, so both engines start from the same state.
        tcg_interp_run(tcg_ctx, fake_env(&ref->cpu));
        GvecCPU host = *cpu;
        TranslationBlock *tb;
        if (tcg_test_gen(&tb) <= 0) {
            *why = "code generation failed";
            delete ref;
            return false;
        }
        tcg_zuvo_tb_exec(fake_env(&host.cpu), tb->tc.ptr);
        bool same = memcmp(host.v, ref->v, sizeof(host.v)) == 0;
        if (!same) {
            const uint8_t *h = &host.v[0][0], *r = &ref->v[0][0];
            size_t i = 0;
            // Needs no bound, because memcmp has already found a difference. Index 700 is reported
            // as slot 1, byte 188.
            while (h[i] == r[i]) {
                i++;
            }
            char b[128];
            snprintf(b, sizeof(b),
                     "host code and interpreter differ at slot %zu byte %zu: %02x, %02x",
                     i / GVEC_SLOT, i % GVEC_SLOT, h[i], r[i]);
            *why = b;
        }
        *cpu = host;
        delete ref;
        return same;
    }
    TranslationBlock *tb;
    if (tcg_test_gen(&tb) <= 0) {
        *why = "code generation failed";
        return false;
    }
    // With no reference to compare against, the host result goes straight into *cpu.
    tcg_zuvo_tb_exec(fake_env(&cpu->cpu), tb->tc.ptr);
    return true;
}
