// Shared set-up of the code generator tests.
#include "tcg-test.h"

#include <Zydis/Zydis.h>

#include "tcg/region.h"
#include "util/cpuinfo.h"
#include "exec/cpu-common.h"

TCGv_i64 tcg_test_r[16];
TCGv_i32 tcg_test_e[16];

static const char *const global_names[32] = {
    "r0",  "r1",  "r2",  "r3",  "r4",  "r5",  "r6",  "r7",  "r8",  "r9",  "r10",
    "r11", "r12", "r13", "r14", "r15", "e0",  "e1",  "e2",  "e3",  "e4",  "e5",
    "e6",  "e7",  "e8",  "e9",  "e10", "e11", "e12", "e13", "e14", "e15",
};

void tcg_test_start_block(void)
{
    static bool done;
    if (!done) {
        cpuinfo_init();
        // The inline TLB probe is emitted for the decided guest page size.
        finalize_target_page_bits();
        tcg_init(16 * MiB, 0, 8);
        tcg_prologue_init();
        tcg_register_thread();
        tcg_func_start(tcg_ctx);
        for (int i = 0; i < 16; i++) {
            tcg_test_r[i] = tcg_global_mem_new_i64(tcg_env, 8 * i, global_names[i]);
        }
        for (int i = 0; i < 16; i++) {
            tcg_test_e[i] = tcg_global_mem_new_i32(tcg_env, 8 * (16 + i), global_names[16 + i]);
        }
        done = true;
    }
    tcg_func_start(tcg_ctx);
}

// Code generation under its restart point, as the engine runs it.
static int gen_with_restart(TCGContext *s, TranslationBlock *tb)
{
    if (int rc = sigsetjmp(s->jmp_trans, 0)) {
        return rc;
    }
    return tcg_gen_code(s, tb, 0);
}

int tcg_test_gen(TranslationBlock **ptb, int icount)
{
    TCGContext *s = tcg_ctx;
    // The op list cannot be rebuilt after a -1: leave room for a whole
    // block before starting.
    if (s->code_gen_ptr && (char *)s->code_gen_highwater - (char *)s->code_gen_ptr < 80 * 1024) {
        s->code_gen_ptr = s->code_gen_highwater;
    }
    TranslationBlock *tb = tcg_tb_alloc(s);
    if (!tb) {
        tcg_region_reset_all();
        tb = tcg_tb_alloc(s);
    }
    tb->icount = icount;
    tb->tc.ptr = s->code_gen_ptr;
    *ptb = tb;
    int rc = gen_with_restart(s, tb);
    if (rc >= 0) {
        tb->tc.size = rc;
        s->code_gen_ptr = (void *)ROUND_UP((uintptr_t)s->code_gen_ptr + rc, 16);
    }
    return rc;
}

uintptr_t tcg_test_run(FakeCPU *cpu, int icount)
{
    TranslationBlock *tb;
    int rc = tcg_test_gen(&tb, icount);
    EXPECT_GE(rc, 0);
    if (rc < 0) {
        return ~(uintptr_t)0;
    }
    return tcg_zuvo_tb_exec(fake_env(cpu), tb->tc.ptr);
}

static std::string hex(uint64_t v)
{
    char b[32];
    snprintf(b, sizeof(b), "0x%llx", (unsigned long long)v);
    return b;
}

static std::string shex(int64_t v)
{
    return v < 0 ? "-" + hex(-(uint64_t)v) : "+" + hex(v);
}

std::vector<std::string> tcg_test_decode(const uint8_t *code, size_t len)
{
    ZydisDecoder dec;
    ZydisDecoderInit(&dec, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < len) {
        ZydisDecodedInstruction insn;
        ZydisDecodedOperand ops[ZYDIS_MAX_OPERAND_COUNT];
        if (!ZYAN_SUCCESS(ZydisDecoderDecodeFull(&dec, code + pos, len - pos, &insn, ops))) {
            out.push_back("(bad)");
            break;
        }
        std::string t = ZydisMnemonicGetString(insn.mnemonic);
        for (int i = 0; i < insn.operand_count_visible; i++) {
            const ZydisDecodedOperand &op = ops[i];
            t += i ? "," : " ";
            switch (op.type) {
            case ZYDIS_OPERAND_TYPE_REGISTER:
                if (op.reg.value == ZYDIS_REGISTER_K0) {
                    // No masking: the decoder lists k0 all the same.
                    t.pop_back();
                    continue;
                }
                t += ZydisRegisterGetString(op.reg.value);
                break;
            case ZYDIS_OPERAND_TYPE_MEMORY: {
                t += "m" + std::to_string(op.size) + "[";
                if (op.mem.base == ZYDIS_REGISTER_RIP) {
                    ZyanU64 abs;
                    ZydisCalcAbsoluteAddress(&insn, &op, (ZyanU64)(uintptr_t)(code + pos), &abs);
                    t += "abs " + hex(abs) + "]";
                    break;
                }
                bool any = false;
                if (op.mem.base != ZYDIS_REGISTER_NONE) {
                    t += ZydisRegisterGetString(op.mem.base);
                    any = true;
                }
                if (op.mem.index != ZYDIS_REGISTER_NONE) {
                    t += std::string(any ? "+" : "") + ZydisRegisterGetString(op.mem.index) + "*" +
                         std::to_string(op.mem.scale);
                    any = true;
                }
                if (op.mem.disp.has_displacement) {
                    t += any ? shex(op.mem.disp.value) : hex(op.mem.disp.value);
                }
                t += "]";
                break;
            }
            case ZYDIS_OPERAND_TYPE_IMMEDIATE: {
                uint64_t v = op.imm.is_signed ? (uint64_t)op.imm.value.s : op.imm.value.u;
                if (op.imm.is_relative) {
                    // Branch targets as absolute addresses.
                    v = (uint64_t)(uintptr_t)(code + pos + insn.length) + op.imm.value.s;
                    t += hex(v);
                    break;
                }
                // A sign-extended immediate at the width of the operation.
                unsigned bits = op.imm.is_signed && ops[0].size ? ops[0].size : op.size;
                if (bits < 64) {
                    v &= (1ull << bits) - 1;
                }
                t += hex(v);
                break;
            }
            default:
                t += "?";
            }
        }
        out.push_back(t);
        pos += insn.length;
    }
    return out;
}

size_t tcg_test_insn_length(const uint8_t *code, size_t len)
{
    ZydisDecoder dec;
    ZydisDecoderInit(&dec, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
    ZydisDecodedInstruction insn;
    if (!ZYAN_SUCCESS(ZydisDecoderDecodeInstruction(&dec, nullptr, code, len, &insn))) {
        return 0;
    }
    return insn.length;
}

std::string tcg_test_insn_encoding(const uint8_t *code, size_t len)
{
    ZydisDecoder dec;
    ZydisDecoderInit(&dec, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
    ZydisDecodedInstruction insn;
    if (!ZYAN_SUCCESS(ZydisDecoderDecodeInstruction(&dec, nullptr, code, len, &insn))) {
        return "(bad)";
    }
    switch (insn.encoding) {
    case ZYDIS_INSTRUCTION_ENCODING_VEX:
        return insn.raw.vex.size == 2 ? "vex2" : "vex3";
    case ZYDIS_INSTRUCTION_ENCODING_EVEX:
        return "evex";
    default:
        return "legacy";
    }
}

EmitBuffer::EmitBuffer()
{
    tcg_test_start_block();
    s = tcg_ctx;
    saved_highwater = s->code_gen_highwater;
    s->code_buf = s->code_ptr = buf;
    s->carry_live = false;
}

EmitBuffer::~EmitBuffer()
{
    s->code_gen_highwater = saved_highwater;
    s->pool_labels = nullptr;
}

std::string EmitBuffer::one() const
{
    auto d = decode();
    if (d.size() != 1) {
        std::string all = "(" + std::to_string(d.size()) + " insns)";
        for (auto &x : d) {
            all += " | " + x;
        }
        return all;
    }
    return d[0];
}

std::string tcg_test_dump_ops(bool prefs)
{
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    tcg_dump_ops(tcg_ctx, f, prefs);
    fclose(f);
    std::string s(buf, len);
    free(buf);
    return s;
}
