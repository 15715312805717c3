// Shared set-up of the code generator tests.
#include "tcg-test.h"

#include <Zydis/Zydis.h>

#include "tcg/region.h"
#include "util/cpuinfo.h"

void tcg_test_start_block(void)
{
    static bool done;
    if (!done) {
        cpuinfo_init();
        tcg_init(16 * MiB, 0, 8);
        tcg_prologue_init();
        tcg_register_thread();
        done = true;
    }
    tcg_func_start(tcg_ctx);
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
    s->code_buf = s->code_ptr = buf;
    s->carry_live = false;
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
