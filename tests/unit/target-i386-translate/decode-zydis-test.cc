// The decoder against an independent one: every encoding of every map
// that our decoder accepts, with ModRM, SIB, displacement and immediate
// forms in 32- and 16-bit code, must have the length and the number of
// encoded operands that Zydis finds.  ZUVO_DECODE_SWEEP=full tries every
// ModRM byte instead of a sample.
#include <Zydis/Zydis.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "decode-fixture.h"
#include "target/i386/tcg/emit.h"

namespace
{

struct Mismatch {
    std::vector<uint8_t> bytes;
    int ours_len, zydis_len, ours_ops, zydis_ops;
    bool zydis_ok;
    const char *name;
};

std::string hex(const std::vector<uint8_t> &b, size_t n)
{
    std::string out;
    char buf[4];
    for (size_t i = 0; i < n && i < b.size(); i++) {
        snprintf(buf, sizeof buf, "%02x ", b[i]);
        out += buf;
    }
    return out;
}

bool is_fixed(X86OpType t)
{
    return t == X86_TYPE_None || t == X86_TYPE_2op || t == X86_TYPE_ZERO ||
           (t >= X86_TYPE_0 && t <= X86_TYPE_GS);
}

// Operands that come from the encoding: ModRM, vvvv, the opcode's low
// bits, immediates and offsets.
int our_operands(const DisasContext &s, const X86DecodedInsn &d)
{
    int n = 0;
    const X86OpType types[4] = {d.e.op0, d.e.op1, d.e.op2, d.e.op3};
    for (int i = 0; i < 4; i++) {
        X86OpType t = types[i];
        if (is_fixed(t)) {
            continue;
        }
        // A legacy vvvv operand is the destination itself (operand 0) or a
        // copy of it.
        if ((t == X86_TYPE_H || t == X86_TYPE_B) && !s.vex_ndd && i != 0) {
            continue;
        }
        n++;
    }
    return n;
}

int zydis_operands(const ZydisDecodedInstruction &insn, const ZydisDecodedOperand *ops)
{
    int n = 0;
    for (int i = 0; i < insn.operand_count; i++) {
        if (ops[i].visibility == ZYDIS_OPERAND_VISIBILITY_EXPLICIT &&
            ops[i].encoding != ZYDIS_OPERAND_ENCODING_NONE) {
            n++;
        }
    }
    return n;
}

// Encodings whose operands the two decoders split differently, though the
// length agrees: x87 (register forms name ST implicitly), the system
// groups decoded inside one emitter, 3DNow! (the suffix byte is no
// operand to Zydis), UD1, hint NOPs, far pointers (one operand to Zydis),
// the SSE4a immediate pairs, the scalar VMOVSS/VMOVSD loads,
// MULX (vvvv is a destination we write directly), and the MPX forms of
// 0F 1A/1B.
bool operands_differ_by_design(int map, uint8_t op, const X86DecodedInsn &d)
{
    if (map == 0) {
        return (op >= 0xd8 && op <= 0xdf) || op == 0x9a || op == 0xea;
    }
    if (d.e.name) {
        std::string n = d.e.name;
        if (n == "EXTRQ_i" || n == "INSERTQ_i" || n == "VMOVSS_ld" || n == "VMOVSD_ld") {
            return true;
        }
    }
    if (map == 1) {
        return op == 0x00 || op == 0x01 || op == 0x0f || op == 0xb9 || op == 0xff ||
               (op >= 0x18 && op <= 0x1f) || op == 0xc7 || op == 0x0d || op == 0xae;
    }
    if (map == 2) {
        return d.e.name && std::string(d.e.name) == "MULX";
    }
    return false;
}

// Encodings that our tables accept and Zydis rejects, where the emitter
// makes the final decision (x87, the system groups, the 3DNow! suffix) or
// where the table is laxer than the hardware in a vector form whose
// emitter is not built.
bool zydis_rejects_by_design(const X86DecodedInsn &d)
{
    static const std::set<std::string> names = {
        "x87",
        "multi0F",
        "3dnow",
        "EMMS",
        "SHA1NEXTE",
        "SHA1MSG1",
        "SHA1MSG2",
        "SHA256RNDS2",
        "SHA256MSG1",
        "SHA256MSG2",
        "SHA1RNDS4",
        "MOVDQ",
        "VMOVLPx",
        "VMOVHPx",
        // Legacy-only opcodes whose emitter refuses a VEX prefix.
        "PBLENDVB",
        "BLENDVPS",
        "BLENDVPD",
    };
    if (d.e.vex_class != 0 && d.e.gen == gen_unbuilt) {
        return true;
    }
    return d.e.name && names.count(d.e.name);
}

struct Sweep {
    TestMode mode;
    ZydisMachineMode zmode;
    ZydisStackWidth zwidth;
};

class DecodeSweep : public ::testing::TestWithParam<Sweep>
{
};

std::vector<uint8_t> modrm_sample(bool full)
{
    std::vector<uint8_t> out;
    if (full) {
        for (int i = 0; i < 256; i++) {
            out.push_back((uint8_t)i);
        }
        return out;
    }
    for (int reg = 0; reg < 8; reg++) {
        for (int mr : {0x00, 0x04, 0x05, 0x06, 0x44, 0x46, 0x81, 0x84, 0xc0, 0xc7}) {
            out.push_back((uint8_t)(mr | reg << 3));
        }
    }
    return out;
}

TEST_P(DecodeSweep, LengthAndOperandsAgreeWithZydis)
{
    const Sweep &p = GetParam();
    const char *env = getenv("ZUVO_DECODE_SWEEP");
    bool full = env && std::string(env) == "full";
    ZydisDecoder zd;
    ASSERT_EQ(ZYAN_STATUS_SUCCESS, ZydisDecoderInit(&zd, p.zmode, p.zwidth));

    DecodeFixture f(p.mode);
    std::vector<Mismatch> bad;
    long accepted = 0;
    const std::vector<uint8_t> modrms = modrm_sample(full);
    const uint8_t sibs[] = {0x24, 0x25, 0x8d, 0xe0};

    // Legacy maps with their prefix sets, then VEX maps by pp, L and W.
    struct Map {
        int map;
        std::vector<uint8_t> lead;
    };
    std::vector<Map> maps;
    const std::vector<std::vector<uint8_t>> pfx = {{},     {0x66}, {0xf3},
                                                   {0xf2}, {0x67}, {0x66, 0xf2}};
    for (const auto &pf : pfx) {
        for (int m = 0; m < 4; m++) {
            std::vector<uint8_t> lead = pf;
            if (m >= 1) {
                lead.push_back(0x0f);
            }
            if (m == 2) {
                lead.push_back(0x38);
            }
            if (m == 3) {
                lead.push_back(0x3a);
            }
            maps.push_back({m, lead});
        }
    }
    if (p.mode != TestMode::Real16) {
        for (int m = 1; m <= 3; m++) {
            for (int pp = 0; pp < 4; pp++) {
                for (int l = 0; l < 2; l++) {
                    for (int w = 0; w < 2; w++) {
                        // R, X, B clear (inverted as 1); vvvv 1111.
                        uint8_t b1 = (uint8_t)(0xe0 | m);
                        uint8_t b2 = (uint8_t)(w << 7 | 0x78 | l << 2 | pp);
                        maps.push_back({m + 8, {0xc4, b1, b2}});
                    }
                }
            }
        }
    }

    for (const Map &m : maps) {
        int map = m.map & 7;
        for (int op = 0; op < 256; op++) {
            // Prefix bytes and the escape are swept through their own lists.
            if (map == 0 && (op == 0x0f || op == 0x26 || op == 0x2e || op == 0x36 || op == 0x3e ||
                             op == 0x64 || op == 0x65 || op == 0x66 || op == 0x67 || op == 0xf0 ||
                             op == 0xf2 || op == 0xf3)) {
                continue;
            }
            if (map == 0 && !m.lead.empty()) {
                // Prefix-led one-byte forms: only where the prefix matters.
                if (op != 0x90 && !(op >= 0xa4 && op <= 0xaf) && (op & 0xc0) != 0x80 &&
                    op != 0x6c && op != 0x6d && op != 0xe8 && op != 0xe9 && op != 0xc7 &&
                    op != 0xf7 && op != 0xff && op != 0x69) {
                    continue;
                }
            }
            for (size_t k = 0; k < modrms.size(); k++) {
                uint8_t modrm = modrms[k];
                std::vector<uint8_t> bytes = m.lead;
                bytes.push_back((uint8_t)op);
                bytes.push_back(modrm);
                bytes.push_back(sibs[k % 4]);
                for (uint8_t t : {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x08, 0x09, 0x0a}) {
                    bytes.push_back(t);
                }
                X86DecodedInsn d;
                if (f.decode(bytes, &d) != X86_DECODE_OK) {
                    continue;
                }
                accepted++;
                ZydisDecodedInstruction insn;
                ZydisDecodedOperand ops[ZYDIS_MAX_OPERAND_COUNT];
                bool zok = ZYAN_SUCCESS(
                    ZydisDecoderDecodeFull(&zd, bytes.data(), bytes.size(), &insn, ops));
                int ours = our_operands(f.s, d);
                int theirs = zok ? zydis_operands(insn, ops) : -1;
                if (!zok && zydis_rejects_by_design(d)) {
                    continue;
                }
                bool len_ok = zok && insn.length == f.length();
                bool ops_ok = operands_differ_by_design(map, d.b, d) || ours == theirs;
                if (!len_ok || !ops_ok) {
                    bad.push_back(
                        {bytes, f.length(), zok ? insn.length : -1, ours, theirs, zok, d.e.name});
                }
            }
        }
    }
    EXPECT_GT(accepted, 10000);
    std::set<std::string> seen;
    for (size_t i = 0; i < bad.size() && seen.size() < 60; i++) {
        const Mismatch &b = bad[i];
        std::string key = std::string(b.name ? b.name : "?") +
                          std::to_string(b.ours_len - b.zydis_len) +
                          std::to_string(b.ours_ops - b.zydis_ops);
        if (!seen.insert(key).second) {
            continue;
        }
        ADD_FAILURE() << hex(b.bytes, 16) << " " << (b.name ? b.name : "?") << ": length "
                      << b.ours_len << " vs " << b.zydis_len << ", operands " << b.ours_ops
                      << " vs " << b.zydis_ops << (b.zydis_ok ? "" : " (zydis: invalid)");
    }
    EXPECT_EQ(0u, bad.size()) << "of " << accepted << " accepted encodings";
}

INSTANTIATE_TEST_SUITE_P(
    Modes, DecodeSweep,
    ::testing::Values(Sweep{TestMode::Prot32, ZYDIS_MACHINE_MODE_LEGACY_32, ZYDIS_STACK_WIDTH_32},
                      Sweep{TestMode::Prot16, ZYDIS_MACHINE_MODE_LEGACY_16, ZYDIS_STACK_WIDTH_16},
                      Sweep{TestMode::Real16, ZYDIS_MACHINE_MODE_REAL_16, ZYDIS_STACK_WIDTH_16}),
    [](const ::testing::TestParamInfo<Sweep> &info) {
        return info.param.mode == TestMode::Prot32   ? std::string("Prot32")
               : info.param.mode == TestMode::Prot16 ? std::string("Prot16")
                                                     : std::string("Real16");
    });

} // namespace
