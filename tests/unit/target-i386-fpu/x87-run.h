// Translated x87 code over real guest RAM: the translator's blocks run in
// the IR interpreter while the helpers that take a linear address (FLDT,
// FSAVE, FXSAVE ...) reach the same page through the CPU's address space.
// Code sits at 0x10000000 (fetched from the case's bytes), data at
// 0x20000000, paging off, flat segments at CPL 3.
#pragma once

#include "target-i386-translate/run-fixture.h"
#include "system/access-fixture.h"
#include "accel-tlb/tlb-cpu.h"
#include "system/address-spaces.h"
#include "target/i386/fpu-helper.h"
#include "target/i386/fpu-seam.h"
#include "test-util.h"
#include "oracle-native.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

constexpr uint32_t X87_DATA = GUEST_DATA;
// Two pages, so that an operand may cross the first one's end.
constexpr uint32_t X87_DATA_PAGE = 0x2000;

class X87RunTest : public MemoryAccessTest
{
  protected:
    void SetUp() override
    {
        MemoryAccessTest::SetUp();
        static bool ram_added;
        if (!ram_added) {
            add_ram(X87_DATA, X87_DATA_PAGE, "x87-test-ram");
            ram_added = true;
        }
        run = std::make_unique<GuestRun>();
        CPUState *cs = &run->cpu->parent_obj;
        cpu_address_space_init(cs, 0, "cpu-memory", get_system_memory());
        cpu_address_space_init(cs, 1, "cpu-smm", get_system_memory());
        tlb_init(cs);
        env = run->env;
        clear_data();
    }
    void TearDown() override
    {
        CPUState *cs = &run->cpu->parent_obj;
        tlb_destroy(cs);
        cpu_destroy_address_spaces(cs);
        run.reset();
        MemoryAccessTest::TearDown();
    }

    void clear_data()
    {
        std::vector<uint8_t> zero(X87_DATA_PAGE);
        write_data(0, zero.data(), X87_DATA_PAGE);
    }
    void write_data(uint32_t ofs, const void *p, unsigned n)
    {
        ASSERT_EQ(address_space_write(&address_space_memory, X87_DATA + ofs, MEMTXATTRS_UNSPECIFIED,
                                      p, n),
                  MEMTX_OK);
    }
    void read_data(uint32_t ofs, void *p, unsigned n)
    {
        ASSERT_EQ(
            address_space_read(&address_space_memory, X87_DATA + ofs, MEMTXATTRS_UNSPECIFIED, p, n),
            MEMTX_OK);
    }
    template <typename T> T data_at(uint32_t ofs)
    {
        T v{};
        read_data(ofs, &v, sizeof(v));
        return v;
    }

    // Runs CODE from its start to its end or the first exception; the
    // raised vector or -1.
    int run_code(const std::vector<uint8_t> &code, int max_insns = 1)
    {
        run->code = code;
        run->max_insns = max_insns;
        env->eip = run->code_base;
        env->old_exception = -1;
        TcgInterpMemory mem;
        mem.load = [](uint64_t addr, MemOpIdx oi) -> uint64_t {
            MemOp mo = get_memop(oi);
            uint8_t b[8] = {};
            unsigned size = 1u << (mo & MO_SIZE);
            EXPECT_EQ(
                address_space_read(&address_space_memory, addr, MEMTXATTRS_UNSPECIFIED, b, size),
                MEMTX_OK)
                << "load at " << std::hex << addr;
            uint64_t v = 0;
            memcpy(&v, b, size);
            return v;
        };
        mem.store = [](uint64_t addr, uint64_t val, MemOpIdx oi) {
            MemOp mo = get_memop(oi);
            unsigned size = 1u << (mo & MO_SIZE);
            EXPECT_EQ(address_space_write(&address_space_memory, addr, MEMTXATTRS_UNSPECIFIED, &val,
                                          size),
                      MEMTX_OK)
                << "store at " << std::hex << addr;
        };
        run->vector = -1;
        for (int n = 0; n < 100000 && env->eip != run->code_base + run->code.size(); n++) {
            if (!run->run_block(&mem)) {
                return run->vector;
            }
        }
        return -1;
    }

    // Translates the first COUNT instructions of CODE as one block, ended as
    // the driver ends it unless END is false; the IR stays in the context
    // for the test to inspect, the translation state in last_block.
    void translate_insns(const std::vector<uint8_t> &code, int count = 1, bool end = true)
    {
        x86_test_start_block();
        last_block = DisasContext{};
        DisasContext &s = last_block;
        static TranslationBlock tb;
        tb = TranslationBlock{};
        tb.flags = env->hflags;
        tcg_ctx->gen_tb = &tb;
        s.base.tb = &tb;
        s.base.pc_first = s.base.pc_next = GUEST_CODE;
        s.base.max_insns = count;
        static thread_local const std::vector<uint8_t> *bytes;
        bytes = &code;
        s.ldub_code = [](DisasContext *, CPUX86State *, target_ulong addr) -> uint8_t {
            uint32_t i = addr - GUEST_CODE;
            return i < bytes->size() ? (*bytes)[i] : 0x90;
        };
        x86_init_disas(&s, env, tb.flags, 0);
        for (int n = 0; n < count; n++) {
            s.base.num_insns++;
            x86_insn_start(&s);
            x86_translate_insn(&s, env);
            if (s.base.is_jmp != DISAS_NEXT) {
                break;
            }
        }
        if (end) {
            if (s.base.is_jmp == DISAS_NEXT) {
                s.base.is_jmp = DISAS_TOO_MANY;
            }
            x86_tb_stop(&s);
        }
        tcg_ctx->gen_tb = nullptr;
    }
    void translate_one(const std::vector<uint8_t> &code) { translate_insns(code, 1); }
    // The alignment demands of the guest accesses CODE translates to.
    std::vector<unsigned> access_alignments(const std::vector<uint8_t> &code)
    {
        translate_one(code);
        std::vector<unsigned> out;
        TCGOp *op;
        ZTAILQ_FOREACH(op, &tcg_ctx->ops, link)
        {
            if (op->opc == INDEX_op_zuvo_ld || op->opc == INDEX_op_zuvo_st ||
                op->opc == INDEX_op_zuvo_ld_vec || op->opc == INDEX_op_zuvo_st_vec) {
                MemOp mo = get_memop(MemOpIdx(op->args[2]));
                out.push_back(1u << memop_alignment_bits(mo));
            }
        }
        return out;
    }
    DisasContext last_block{};

    // The bytes nasm makes of SOURCE (32-bit code at the code address).
    static std::vector<uint8_t> assemble(const std::string &source)
    {
        static int n;
        std::string base = zuvo_test_tmpdir() + "/x87-case" + std::to_string(n++);
        {
            std::ofstream f(base + ".asm");
            f << "bits 32\norg 0x10000000\n%define D 0x20000000\n" << source << "\n";
        }
        std::string cmd = "nasm -f bin -o " + base + ".bin " + base + ".asm";
        EXPECT_EQ(system(cmd.c_str()), 0) << source;
        std::ifstream in(base + ".bin", std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    }

    std::unique_ptr<GuestRun> run;
    CPUX86State *env = nullptr;
};

// ---- The host CPU as the oracle ----------------------------------------------------

class X87OracleTest : public X87RunTest
{
  protected:
    // Runs every case natively and translated, from FNINIT with the case's
    // control word, MXCSR 0x1F80, CR4.OSFXSR and zeroed XMM registers, and
    // compares the two (oracle-native.h).
    void compare_with_host(const std::vector<OracleCase> &cases)
    {
        std::vector<std::vector<uint8_t>> codes;
        for (const OracleCase &c : cases) {
            codes.push_back(assemble(c.source));
            ASSERT_FALSE(codes.back().empty()) << c.what;
        }
        std::vector<NativeResult> native = run_native(codes, cases);
        ASSERT_EQ(native.size(), codes.size());
        for (size_t k = 0; k < codes.size(); k++) {
            SCOPED_TRACE(cases[k].what + " fcw " + std::to_string(cases[k].fcw));
            NativeResult ours{};
            run_case(cases[k], codes[k], &ours);
            compare_results(cases[k], ours, native[k]);
        }
    }

  private:
    // Runs one case and describes the outcome as the runner does.
    void run_case(const OracleCase &c, const std::vector<uint8_t> &code, NativeResult *out)
    {
        clear_data();
        run->set_regs(flat_regs());
        do_fninit(env);
        target_i386_helper_fldcw(env, c.fcw);
        env->cr[4] |= CR4_OSFXSR_MASK;
        env->hflags |= HF_OSFXSR_MASK;
        env->mxcsr = 0x1f80;
        update_mxcsr_status(env);
        set_float_exception_flags(0, &env->sse_status);
        for (ZMMReg &r : env->xmm_regs) {
            r = ZMMReg{};
        }
        for (FPReg &r : env->fpregs) {
            r = FPReg{};
        }
        ASSERT_EQ(run_code(code), -1);
        x86_hx87_sync_sw(env);
        update_mxcsr_from_sse_status(env);

        uint16_t fsw = uint16_t((env->fpus & ~0x3800) | ((env->fpstt & 7) << 11));
        memcpy(out->fx, &env->fpuc, 2);
        memcpy(out->fx + 2, &fsw, 2);
        for (int i = 0; i < 8; i++) {
            out->fx[4] |= uint8_t(!env->fptags[i] << i);
            floatx80 v = env->fpregs[(env->fpstt + i) & 7].d;
            memcpy(out->fx + 32 + 16 * i, &v.low, 8);
            memcpy(out->fx + 40 + 16 * i, &v.high, 2);
            memcpy(out->fx + 160 + 16 * i, &env->xmm_regs[i], 16);
        }
        memcpy(out->fx + 24, &env->mxcsr, 4);
        read_data(0, out->data, sizeof(out->data));
        out->eax = env->regs[R_EAX];
        out->eflags = cpu_compute_eflags(env);
    }
};
