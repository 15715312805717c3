// Running guest code through the translator: one realized xp-p4 CPU, flat
// 32-bit segments at CPL 3 (CPL 0 for system cases), code and a data buffer
// at fixed addresses, each block translated by the driver and run in the
// IR interpreter inside an execution loop, so that a raised exception comes
// back as its vector before any delivery.
#pragma once

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "accel/tcg/cpu-exec.h"
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif
#include "target-i386/x86-cpu-fixture.h"
#include "target/i386/tcg/cc-helper.h"
#include "tcg-interp/interp.h"
#include "translate-fixture.h"
#include "guest-regs.h"

// Registers zero but for the stack in the data buffer; IF set.
inline GuestRegs flat_regs()
{
    GuestRegs g{};
    g.r[R_ESP] = GUEST_DATA + 0x1f0;
    g.eflags = 0x202;
    return g;
}

struct GuestRun {
    X86CPUPtr cpu;
    CPUX86State *env;
    std::vector<uint8_t> code;
    uint8_t data[GUEST_DATA_SIZE] = {};
    int vector = -1;        // exception raised, -1 for none
    std::string bad_access; // an access outside the buffers
    int max_insns = 1;      // instructions per block
    uint32_t code_base = GUEST_CODE;
    std::vector<uint32_t> port_reads; // ports a device saw read

    explicit GuestRun(int cpl = 3) : cpu(x86_test_cpu("xp-p4")), env(&cpu->env)
    {
        for (int i = 0; i < 6; i++) {
            env->segs[i].selector = i == R_CS ? 0x1b : 0x23;
            env->segs[i].base = 0;
            env->segs[i].limit = 0xffffffff;
            env->segs[i].flags = DESC_P_MASK | DESC_S_MASK | DESC_B_MASK | DESC_G_MASK |
                                 (3u << DESC_DPL_SHIFT) |
                                 (i == R_CS ? DESC_CS_MASK | DESC_R_MASK : DESC_W_MASK);
        }
        env->cr[0] |= CR0_PE_MASK;
        // As inside the execution loop: the arithmetic flags are the lazy state.
        cpu->eflags_in_tcg = true;
        env->hflags = HF_PE_MASK | HF_CS32_MASK | HF_SS32_MASK | (uint32_t)cpl;
    }

    // Real mode: every segment based at 0 with selector 0, 16-bit code.
    void set_real_mode()
    {
        for (int i = 0; i < 6; i++) {
            env->segs[i].selector = 0;
            env->segs[i].base = 0;
            env->segs[i].limit = 0xffff;
        }
        env->cr[0] &= ~CR0_PE_MASK;
        env->hflags = HF_ADDSEG_MASK;
    }

    void set_regs(const GuestRegs &g)
    {
        for (int i = 0; i < 8; i++) {
            env->regs[i] = g.r[i];
        }
        // The arithmetic flags and DF live in the lazy state, not in eflags.
        cpu_load_eflags(env, (int)(g.eflags | 2), ~(int)(CC_MASK | DF_MASK));
    }

    GuestRegs regs() const
    {
        GuestRegs g;
        for (int i = 0; i < 8; i++) {
            g.r[i] = env->regs[i];
        }
        g.eflags = cpu_compute_eflags(env);
        return g;
    }

    // An optional larger region after the data buffer, for long string runs.
    std::vector<uint8_t> big;
    uint32_t big_base = 0x30000000;
    int blocks = 0;                     // blocks run
    std::vector<uint32_t> eflags_after; // EFLAGS after each block

    uint8_t *at(uint64_t addr, unsigned size)
    {
        if (addr >= GUEST_DATA && addr + size <= GUEST_DATA + GUEST_DATA_SIZE) {
            return data + (addr - GUEST_DATA);
        }
        if (addr >= big_base && addr + size <= big_base + big.size()) {
            return big.data() + (addr - big_base);
        }
        return nullptr;
    }

    // Runs from the start of the code to its end or the first exception.
    void run(int limit = 100000)
    {
        env->eip = code_base;
        // Each run starts outside any exception delivery.
        env->old_exception = -1;
        TcgInterpMemory mem;
        mem.load = [this](uint64_t addr, MemOpIdx oi) -> uint64_t {
            MemOp mo = get_memop(oi);
            unsigned size = 1u << (mo & MO_SIZE);
            uint8_t *p = at(addr, size);
            if (!p) {
                bad_access = "load at " + std::to_string(addr);
                return 0;
            }
            uint64_t v = 0;
            for (unsigned i = 0; i < size; i++) {
                unsigned k = (mo & MO_BSWAP) ? size - 1 - i : i;
                v |= (uint64_t)p[k] << (8 * i);
            }
            return v;
        };
        mem.store = [this](uint64_t addr, uint64_t val, MemOpIdx oi) {
            MemOp mo = get_memop(oi);
            unsigned size = 1u << (mo & MO_SIZE);
            uint8_t *p = at(addr, size);
            if (!p) {
                bad_access = "store at " + std::to_string(addr);
                return;
            }
            for (unsigned i = 0; i < size; i++) {
                unsigned k = (mo & MO_BSWAP) ? size - 1 - i : i;
                p[k] = (uint8_t)(val >> (8 * i));
            }
        };
        vector = -1;
        for (int n = 0; n < limit && env->eip != code_base + code.size(); n++) {
            if (!run_block(&mem) || !bad_access.empty()) {
                return;
            }
        }
    }

    // One block from eip; false when it left with an exception.
    bool run_block(TcgInterpMemory *mem)
    {
        x86_test_start_block();
        static thread_local GuestRun *current;
        current = this;
        DisasContext s{};
        TranslationBlock tb{};
        tb.pc = env->eip;
        tb.flags = env->hflags | (env->eflags & HF_TB_EFLAGS_MASK);
        // The interpreter runs one block at a time: every exit goes back here.
        // It has no soft MMU for the atomic helpers, so its locked
        // instructions take the plain form, the exclusive step's.
        tb.cflags = CF_NO_GOTO_PTR | CF_EXCLUSIVE_STEP;
        tcg_ctx->gen_tb = &tb;
        s.base.tb = &tb;
        s.base.pc_first = s.base.pc_next = env->eip;
        s.base.max_insns = max_insns;
        s.ldub_code = [](DisasContext *, CPUX86State *, target_ulong addr) -> uint8_t {
            uint32_t i = addr - current->code_base;
            return i < current->code.size() ? current->code[i] : 0xf4;
        };
        x86_init_disas(&s, env, tb.flags, 0);
        uint32_t end = code_base + code.size();
        for (;;) {
            s.base.num_insns++;
            x86_insn_start(&s);
            x86_translate_insn(&s, env);
            if (s.base.is_jmp != DISAS_NEXT) {
                break;
            }
            if (s.base.num_insns >= s.base.max_insns || s.base.pc_next == end) {
                s.base.is_jmp = DISAS_TOO_MANY;
                break;
            }
        }
        x86_tb_stop(&s);
        tcg_ctx->gen_tb = nullptr;
        struct Ctx {
            CPUX86State *env;
            TcgInterpMemory *mem;
        } ctx{env, mem};
        CPUState *cs = &cpu->parent_obj;
        cs->exception_index = -1;
#if defined(__SANITIZE_ADDRESS__)
        // A raised exception unwinds through the interpreter, whose own
        // allocations of that run are then never freed: not ours to report.
        __lsan::ScopedDisabler interpreter_unwinds;
#endif
        bool left = cpu_loop_run(
            cs,
            [](void *p) {
                Ctx *c = static_cast<Ctx *>(p);
                tcg_interp_run(tcg_ctx, c->env, c->mem);
            },
            &ctx);
        blocks++;
        eflags_after.push_back(env->eflags);
        if (left) {
            vector = cs->exception_index;
            return false;
        }
        return true;
    }
};
