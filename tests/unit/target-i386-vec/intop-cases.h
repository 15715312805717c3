// The integer forms the translator hands to the host as the instruction of
// the same name, for the host comparison: every register pair of every
// such instruction and a memory form per destination, legacy SSE, MMX,
// VEX.128 and VEX.256, on random operands with the saturation edges and, for the
// shifts by a register, counts from 0 past the width.  Each form runs on
// the registers as loaded (its destination is stored apart and loaded
// again after it), so a wrong result shows at its own form.
#pragma once

#include "target-i386-fpu/oracle-native.h"

#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace intop_cases
{

enum Encoding { kSse, kMmx, kVex, kVex256 };

enum Kind {
    kPlain,     // op d, s
    kShift,     // op d, s with s a count
    kImm,       // op d, s, imm8
    kByteShift, // op d, imm8
};

constexpr unsigned kSseForm = 1, kMmxForm = 2, kVexForm = 4, kVex256Form = 8, kAll = 15,
                   kNoMmx = 13;

struct Insn {
    const char *name;
    unsigned encodings; // the kSseForm, kMmxForm and kVexForm it has
    Kind kind;
};

inline const Insn insns[] = {
    {"pavgb", kAll, kPlain},        {"pavgw", kAll, kPlain},      {"pmulhw", kAll, kPlain},
    {"pmulhuw", kAll, kPlain},      {"pmaddwd", kAll, kPlain},    {"pmuludq", kAll, kPlain},
    {"psadbw", kAll, kPlain},       {"psllw", kAll, kShift},      {"pslld", kAll, kShift},
    {"psllq", kAll, kShift},        {"psrlw", kAll, kShift},      {"psrld", kAll, kShift},
    {"psrlq", kAll, kShift},        {"psraw", kAll, kShift},      {"psrad", kAll, kShift},
    {"pshufb", kAll, kPlain},       {"phaddw", kAll, kPlain},     {"phaddd", kAll, kPlain},
    {"phaddsw", kAll, kPlain},      {"phsubw", kAll, kPlain},     {"phsubd", kAll, kPlain},
    {"phsubsw", kAll, kPlain},      {"pmaddubsw", kAll, kPlain},  {"pmulhrsw", kAll, kPlain},
    {"psignb", kAll, kPlain},       {"psignw", kAll, kPlain},     {"psignd", kAll, kPlain},
    {"pmuldq", kNoMmx, kPlain},     {"packusdw", kNoMmx, kPlain}, {"punpcklqdq", kNoMmx, kPlain},
    {"punpckhqdq", kNoMmx, kPlain}, {"palignr", kAll, kImm},      {"pslldq", kNoMmx, kByteShift},
    {"psrldq", kNoMmx, kByteShift}, {"pshufw", kMmxForm, kImm},   {"punpcklbw", kAll, kPlain},
    {"punpcklwd", kAll, kPlain},    {"punpckldq", kAll, kPlain},  {"punpckhbw", kAll, kPlain},
    {"punpckhwd", kAll, kPlain},    {"punpckhdq", kAll, kPlain},  {"packsswb", kAll, kPlain},
    {"packssdw", kAll, kPlain},     {"packuswb", kAll, kPlain},
};

// 256 bytes at D: the registers' values (XMMi at D + 16 i, MMi at D + 8 i)
// and the memory operands (from D + 0x80), words biased to the saturation
// edges; for a shift each 8-byte count is small, at a width or past it
// (the 256-bit forms' registers cover all 256 bytes).
inline std::vector<uint8_t> operands(std::mt19937 &rng, bool shift)
{
    static const uint16_t edges[] = {0x0000, 0x0001, 0x7fff, 0x8000,
                                     0x8001, 0xffff, 0x00ff, 0xff80};
    static const uint64_t counts[] = {
        0, 1, 3, 7, 8, 15, 16, 17, 31, 32, 33, 63, 64, 65, 70, 255, 0x100000003ull};
    std::vector<uint8_t> data(256);
    for (size_t i = 0; i < data.size(); i += 2) {
        uint16_t w = rng() % 4 == 0 ? edges[rng() % 8] : uint16_t(rng());
        data[i] = uint8_t(w);
        data[i + 1] = uint8_t(w >> 8);
    }
    if (shift) {
        for (size_t q = 0; q < data.size(); q += 8) {
            if (rng() % 4 != 0) {
                uint64_t c = counts[rng() % (sizeof(counts) / sizeof(counts[0]))];
                for (int b = 0; b < 8; b++) {
                    data[q + b] = uint8_t(c >> (8 * b));
                }
            }
        }
    }
    return data;
}

inline std::string hex32(uint32_t v)
{
    char buf[16];
    snprintf(buf, sizeof(buf), "0x%08x", v);
    return buf;
}

// The memory operand of destination D's memory form: an absolute address,
// EBX with an 8-bit displacement or ESI + ECX * 4 with a 32-bit one (EBX =
// D + 0x80, ESI = D, ECX = 0x20 in every case); the legacy SSE ones aligned.
inline std::string memory_operand(Encoding enc, int d)
{
    int at = enc == kSse ? 0x80 + 16 * d : enc == kMmx ? 0x81 + 8 * d : 0x83 + 8 * d;
    switch (d % 3) {
    case 0:
        return "[D+" + std::to_string(at) + "]";
    case 1:
        return "[byte ebx+" + std::to_string(at - 0x80) + "]";
    default:
        return "[dword esi+ecx*4+" + std::to_string(at - 0x80) + "]";
    }
}

// The instruction's forms in ENC: "op d, s" for every pair (VEX: the
// destination is a third register) and "op d, [mem]" for every d (the
// legacy SSE ones aligned, the others not, in three addressing forms); the immediates spread over
// the byte counts and shuffle orders; a byte shift by every count to 17 and past, on every
// register.
inline std::vector<std::string> forms(const Insn &insn, Encoding enc, std::mt19937 &rng)
{
    static const unsigned counts[] = {0,  1,  2,  3,  4,  5,  7,  8,  9,
                                      12, 15, 16, 17, 23, 24, 31, 32, 255};
    std::vector<std::string> list;
    bool vex = enc == kVex || enc == kVex256;
    std::string reg = enc == kMmx ? "mm" : enc == kVex256 ? "ymm" : "xmm";
    // A 256-bit shift by a register takes its count from an XMM register.
    std::string src_reg = enc == kVex256 && insn.kind == kShift ? "xmm" : reg;
    std::string name = vex ? std::string("v") + insn.name : insn.name;
    for (int d = 0; d < 8; d++) {
        std::string dst = reg + std::to_string(d);
        if (insn.kind == kByteShift) {
            for (unsigned c = 0; c <= 17; c++) {
                list.push_back(name + " " + dst + ", " + (vex ? dst + ", " : "") +
                               std::to_string(c));
            }
            list.push_back(name + " " + dst + ", " +
                           (vex ? reg + std::to_string(7 - d) + ", " : "") + "255");
            continue;
        }
        for (int s = 0; s <= 8; s++) {
            std::string src = s < 8 ? src_reg + std::to_string(s) : memory_operand(enc, d);
            std::string f = name + " " + dst + ", ";
            if (vex) {
                // Destination, first source (VEX.vvvv), second source (r/m).
                f += reg + std::to_string((d + 3 + s) % 8) + ", ";
            }
            f += src;
            if (insn.kind == kImm) {
                unsigned imm = std::string(insn.name) == "palignr"
                                   ? counts[rng() % (sizeof(counts) / sizeof(counts[0]))]
                                   : unsigned(rng() & 0xff);
                f += ", " + std::to_string(imm);
            }
            list.push_back(f);
        }
    }
    return list;
}

// The cases for one instruction in one encoding.
inline std::vector<OracleCase> cases_for(const Insn &insn, Encoding enc, std::mt19937 &rng)
{
    std::vector<OracleCase> out;
    std::vector<std::string> all = forms(insn, enc, rng);
    const int width = enc == kMmx ? 8 : enc == kVex256 ? 32 : 16;
    const size_t per_case = 256 / width;
    const std::string reg = enc == kMmx ? "mm" : enc == kVex256 ? "ymm" : "xmm";
    const std::string mov = enc == kMmx ? "movq" : enc == kVex256 ? "vmovdqu" : "movdqu";
    for (size_t first = 0; first < all.size(); first += per_case) {
        std::vector<uint8_t> data = operands(rng, insn.kind == kShift);
        std::string src;
        for (size_t i = 0; i < data.size(); i += 4) {
            uint32_t v =
                data[i] | data[i + 1] << 8 | data[i + 2] << 16 | uint32_t(data[i + 3]) << 24;
            src += "mov dword [D+" + std::to_string(i) + "], " + hex32(v) + "\n";
        }
        for (int r = 0; r < 8; r++) {
            src +=
                mov + " " + reg + std::to_string(r) + ", [D+" + std::to_string(width * r) + "]\n";
        }
        src += "mov ebx, D+0x80\nmov esi, D\nmov ecx, 0x20\n";
        std::string what = std::string(insn.name) +
                           (enc == kSse   ? " xmm"
                            : enc == kMmx ? " mm"
                            : enc == kVex ? " vex"
                                          : " vex256") +
                           ", forms " + std::to_string(first) + "..";
        for (size_t k = 0; k < per_case && first + k < all.size(); k++) {
            const std::string &f = all[first + k];
            size_t sp = f.find(' ');
            std::string dst = f.substr(sp + 1, f.find(',') - sp - 1);
            int d = dst.back() - '0';
            src += f + "\n";
            src += mov + " [D+" + std::to_string(0x100 + width * k) + "], " + dst + "\n";
            src += mov + " " + dst + ", [D+" + std::to_string(width * d) + "]\n";
        }
        out.push_back({what, src, {}, 0x037f, enc == kMmx});
    }
    return out;
}

inline std::vector<OracleCase> all_cases(Encoding enc)
{
    std::mt19937 rng(0x1f2e3d4cu + unsigned(enc));
    std::vector<OracleCase> out;
    for (const Insn &insn : insns) {
        unsigned want = enc == kSse   ? kSseForm
                        : enc == kMmx ? kMmxForm
                        : enc == kVex ? kVexForm
                                      : kVex256Form;
        if (!(insn.encodings & want)) {
            continue;
        }
        std::vector<OracleCase> c = cases_for(insn, enc, rng);
        out.insert(out.end(), c.begin(), c.end());
    }
    return out;
}

} // namespace intop_cases
