// The float operations the translator hands to the host behind its check
// (ADD, SUB, MUL, DIV, MIN, MAX, SQRT, CMP with each predicate; PS, PD,
// SS, SD; legacy and VEX.128, register and
// memory forms), for the engine rows: random operands biased to the edges
// of the check (the exponent bands' first and last exponents and the ones
// beside them, zeros of both signs, denormals, quiet and signalling NaNs,
// infinities, values that round, overflow and underflow) under the MXCSR
// settings that matter (each rounding mode, FZ, DAZ, inexact recorded or
// not, exceptions masked or not).
//
// Host rows run each form alone (MXCSR loaded before it, its result and
// MXCSR stored after it) and pair no two NaNs, where the guest keeps its
// own NaN rule.  Software rows (the host paths on against off) add runs of
// forms the XMM cache keeps in host registers, integer work between forms
// and a loop, and every NaN pairing.
#pragma once

#include "target-i386-fpu/oracle-native.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace fpop_cases
{

constexpr const char *ops[] = {"add", "sub", "mul", "div", "min", "max", "sqrt", "cmp"};
constexpr int kOps = 8, kEncodings = kOps * 16;
constexpr const char *forms[] = {"ps", "pd", "ss", "sd"};

// Masked settings (the host can run them) and, for the software rows,
// settings with an exception unmasked.
constexpr uint32_t masked_mxcsr[] = {0x1f80, 0x1fa0, 0x1fbf, 0x9fa0, 0x1fe0, 0x9fc0,
                                     0x3fa0, 0x5fa0, 0x7fa0, 0x3f80, 0x5f80, 0x7f80};
constexpr uint32_t unmasked_mxcsr[] = {0x0fa0, 0x1ea0, 0x1da0, 0x1ba0, 0x17a0, 0x1f20, 0x0020};

// Data page layout: results at 0x000 (16 bytes a form), the registers'
// start values at 0x100, MXCSR after each form at 0x180, memory operands
// at 0x1c0 - 0x1ef, the case's MXCSR at 0x1f0.
constexpr int kRegs = 0x100, kFlags = 0x180, kMem = 0x1c0, kMxcsr = 0x1f0, kPerCase = 12;

// An exponent by the bands of the check: add 0x19..0xfd (single),
// 0x36..0x7fc (double); multiply 0x41..0xbd, 0x202..0x5fd.
inline uint32_t f32_value(std::mt19937 &g, int theme, bool clean = false)
{
    static const uint32_t exps[] = {0x17, 0x18, 0x19, 0x1a, 0xfc, 0xfd, 0xfe, 0x3f,
                                    0x40, 0x41, 0x42, 0xbc, 0xbd, 0xbe, 0xbf, 0xc0,
                                    0x00, 0x01, 0xff, 0x7f, 0x96, 0x60};
    static const uint32_t fixed[] = {0x00000000, 0x80000000, 0x00000001, 0x807fffff,
                                     0x00800000, 0x7f7fffff, 0x7f800000, 0xff800000,
                                     0x7fc00000, 0xffc01234, 0x7fa00001, 0xff812345,
                                     0x3f800000, 0xbf800000, 0x4b000001, 0x3eaaaaab};
    uint32_t sign = (g() & 1) << 31, mant = g() & 0x7fffff;
    // CLEAN: ordinary values and the edge exponent alone.
    switch (clean ? g() % 8 : g() % 12) {
    case 0:
    case 1:
    case 2: // ordinary values, most of them in every band
        return sign | (0x60 + g() % 0x40) << 23 | mant;
    case 3:
        if (clean) {
            return sign | (0x60 + g() % 0x40) << 23 | mant;
        }
        return fixed[g() % (sizeof(fixed) / sizeof(fixed[0]))];
    case 4:
    case 5:
    case 6:
    case 7: // the case's edge exponent, so that both sources meet at it
        return sign | exps[theme] << 23 | mant;
    case 8:
        return sign | exps[g() % (sizeof(exps) / sizeof(exps[0]))] << 23 | mant;
    case 9:
        return sign | (0x7e + g() % 4) << 23 | (mant & ~0xfffu); // short mantissas: exact sums
    default:
        return uint32_t(g());
    }
}

inline uint64_t f64_value(std::mt19937 &g, int theme, bool clean = false)
{
    static const uint64_t exps[] = {0x34,  0x35,  0x36,  0x37,  0x7fb, 0x7fc, 0x7fd, 0x200,
                                    0x201, 0x202, 0x203, 0x5fc, 0x5fd, 0x5fe, 0x5ff, 0x600,
                                    0x000, 0x001, 0x7ff, 0x3ff, 0x433, 0x380};
    static const uint64_t fixed[] = {0,
                                     1ull << 63,
                                     1,
                                     0x800fffffffffffffull,
                                     0x0010000000000000ull,
                                     0x7fefffffffffffffull,
                                     0x7ff0000000000000ull,
                                     0xfff0000000000000ull,
                                     0x7ff8000000000000ull,
                                     0xfff8000000001234ull,
                                     0x7ff4000000000001ull,
                                     0xfff0000000012345ull,
                                     0x3ff0000000000000ull,
                                     0xbff0000000000000ull,
                                     0x4330000000000001ull,
                                     0x3fd5555555555555ull};
    uint64_t sign = uint64_t(g() & 1) << 63;
    uint64_t mant = (uint64_t(g()) << 32 | g()) & 0xfffffffffffffull;
    switch (clean ? g() % 8 : g() % 12) {
    case 0:
    case 1:
    case 2:
        return sign | uint64_t(0x300 + g() % 0x200) << 52 | mant;
    case 3:
        if (clean) {
            return sign | uint64_t(0x300 + g() % 0x200) << 52 | mant;
        }
        return fixed[g() % (sizeof(fixed) / sizeof(fixed[0]))];
    case 4:
    case 5:
    case 6:
    case 7:
        return sign | exps[theme] << 52 | mant;
    case 8:
        return sign | exps[g() % (sizeof(exps) / sizeof(exps[0]))] << 52 | mant;
    case 9:
        return sign | uint64_t(0x3fe + g() % 4) << 52 | (mant & ~0xffffffffull);
    default:
        return uint64_t(g()) << 32 | g();
    }
}

// 16 bytes as four singles or two doubles.
constexpr int kThemes = 22;

// DOUBLES: -1 either at random, else 0 singles, 1 doubles.
inline void fill16(std::mt19937 &g, uint32_t w[4], int theme, int doubles = -1)
{
    bool clean = g() & 1;
    if (doubles < 0) {
        doubles = int(g() & 1);
    }
    if (!doubles) {
        for (int i = 0; i < 4; i++) {
            w[i] = f32_value(g, theme, clean);
        }
    } else {
        for (int i = 0; i < 2; i++) {
            uint64_t v = f64_value(g, theme, clean);
            w[2 * i] = uint32_t(v);
            w[2 * i + 1] = uint32_t(v >> 32);
        }
    }
}

// No 4-byte word a NaN single: then no single or double element at a
// 4-byte boundary is a NaN (a double NaN's high word is a single NaN).
inline void no_nan(uint32_t w[4])
{
    for (int i = 0; i < 4; i++) {
        if ((w[i] & 0x7f800000) == 0x7f800000 && (w[i] & 0x7fffff)) {
            w[i] &= ~0x40000000u;
        }
    }
}

inline std::string hex(uint32_t v)
{
    char b[16];
    snprintf(b, sizeof(b), "0x%08x", v);
    return b;
}

inline std::string store_words(int at, const uint32_t *w, int n)
{
    std::string s;
    for (int i = 0; i < n; i++) {
        s += "mov dword [D+" + std::to_string(at + 4 * i) + "], " + hex(w[i]) + "\n";
    }
    return s;
}

// The registers' and memory operands' start values; with HOST_SAFE
// XMM4-7 and memory hold no NaN, and every form pairs one of XMM0-3 with
// one of XMM4-7 or memory.
// With NO_NANS no register holds one either.
inline std::string operands(std::mt19937 &g, bool host_safe, uint32_t mxcsr, bool no_nans = false)
{
    uint32_t regs[32], mem[12];
    int theme = int(g() % kThemes);
    for (int r = 0; r < 8; r++) {
        fill16(g, regs + 4 * r, theme);
        if (host_safe && (r >= 4 || no_nans)) {
            no_nan(regs + 4 * r);
        }
    }
    for (int m = 0; m < 3; m++) {
        fill16(g, mem + 4 * m, theme);
        if (host_safe) {
            no_nan(mem + 4 * m);
        }
    }
    std::string s = store_words(kRegs, regs, 32) + store_words(kMem, mem, 12);
    for (int r = 0; r < 8; r++) {
        s += "movdqu xmm" + std::to_string(r) + ", [D+" + std::to_string(kRegs + 16 * r) + "]\n";
    }
    s += "mov dword [D+" + std::to_string(kMxcsr) + "], " + hex(mxcsr) + "\n";
    return s;
}

// One form: its line, the register it writes, its first source register
// (empty where it has none) and its last source.
struct Form {
    std::string insn, a, src;
    int dest;
};

// Encoding N (0 .. kEncodings - 1): op, form, VEX or legacy, memory or
// register source (the legacy register forms first, N below kOps * 4),
// with registers A (the destination and first source) and B drawn so that
// one is below 4 and the other not.  VEX forms write a third register R.
// Compares take a predicate: 0-7 legacy, 0-31 VEX.
inline Form encoding(int n, std::mt19937 &g)
{
    int op = n % kOps, rest = n / kOps, form = rest & 3;
    bool vex = rest & 4, mem = rest & 8;
    int a = int(g() % 8);
    int b = a < 4 ? 4 + int(g() % 4) : int(g() % 4);
    std::string name = std::string(ops[op]) + forms[form];
    std::string src = "xmm" + std::to_string(b);
    if (mem) {
        int size = form == 2 ? 4 : form == 3 ? 8 : 16;
        // Legacy packed forms need 16-byte alignment; the others any
        // element-aligned address (VEX ones unaligned).
        int at = kMem + 16 * int(g() % 2) + (size == 16 && !vex ? 0 : 4 * int(g() % 4));
        src = "[D+" + std::to_string(at) + "]";
    }
    std::string imm = op == 7 ? ", " + std::to_string(g() % (vex ? 32 : 8)) : "";
    std::string areg = "xmm" + std::to_string(a);
    if (vex) {
        int r = int(g() % 8);
        // The packed square roots have one source.
        bool one = op == 6 && form < 2;
        std::string first = one ? "" : ", " + areg;
        return {"v" + name + " xmm" + std::to_string(r) + first + ", " + src + imm + "\n",
                one ? "" : areg, src, r};
    }
    return {name + " " + areg + ", " + src + imm + "\n", areg, src, a};
}

inline bool is_denormal(const uint32_t *w, bool dbl)
{
    if (dbl) {
        return (w[1] & 0x7ff00000) == 0 && ((w[1] & 0xfffff) | w[0]);
    }
    return (w[0] & 0x7f800000) == 0 && (w[0] & 0x7fffff);
}

inline bool is_nan(const uint32_t *w, bool dbl)
{
    if (dbl) {
        return (w[1] & 0x7ff00000) == 0x7ff00000 && ((w[1] & 0xfffff) | w[0]);
    }
    return (w[0] & 0x7f800000) == 0x7f800000 && (w[0] & 0x7fffff);
}

// Each form alone on operands of its own format drawn for it (both
// sources at one edge exponent, often every element clean so that packed
// forms reach the host too), under a setting drawn for it (half of them
// the ones the host path takes: masked, round to nearest, inexact set);
// no element pair of two NaNs.
inline std::vector<OracleCase> host_cases(int count, uint32_t seed)
{
    std::mt19937 g(seed);
    std::vector<OracleCase> list;
    static const uint32_t open[] = {0x1fa0, 0x1fbf, 0x9fa0, 0x1fe0, 0x9fe0};
    int n = 0;
    for (int k = 0; k < count; k++) {
        std::string s, what;
        for (int j = 0; j < kPerCase; j++, n++) {
            int e = n % kEncodings, form = (e / kOps) & 3, dest = 0;
            bool dbl = form & 1;
            uint32_t mxcsr = g() & 1 ? open[g() % 5] : masked_mxcsr[g() % 12];
            int theme = int(g() % kThemes);
            uint32_t a[4], b[4];
            fill16(g, a, theme, dbl);
            fill16(g, b, theme, dbl);
            // Equal elements now and then, for the compares and MIN, MAX.
            if (g() % 3 == 0) {
                for (int i = 0; i < 4; i++) {
                    b[i] = g() & 1 ? a[i] : b[i];
                }
            }
            // Under DAZ the host's MIN and MAX give a denormal source as
            // the zero they read it as; the guest keeps its bits.
            bool minmax = e % kOps == 4 || e % kOps == 5, daz = mxcsr & 0x40;
            for (int i = 0; i < 4; i += dbl ? 2 : 1) {
                for (uint32_t *x : {a, b}) {
                    if (minmax && daz && is_denormal(x + i, dbl)) {
                        x[i + (dbl ? 1 : 0)] |= dbl ? 0x00100000 : 0x00800000;
                    }
                }
                if (is_nan(a + i, dbl) && is_nan(b + i, dbl)) {
                    b[i] = 0;
                    b[i + (dbl ? 1 : 0)] = dbl ? 0x3ff00000 : 0x3f800000;
                }
            }
            Form f = encoding(e, g);
            std::string insn = f.insn, src = f.src, areg = f.a;
            dest = f.dest;
            int at = src[0] == '[' ? std::stoi(src.substr(3)) : kMem + 32;
            s += "mov dword [D+" + std::to_string(kMxcsr) + "], " + hex(mxcsr) + "\n";
            s += store_words(kMem, a, 4);
            if (!areg.empty()) {
                s += "movdqu " + areg + ", [D+" + std::to_string(kMem) + "]\n";
            }
            s += store_words(at, b, 4);
            if (src[0] != '[') {
                s += "movdqu " + src + ", [D+" + std::to_string(at) + "]\n";
            }
            s += "ldmxcsr [D+" + std::to_string(kMxcsr) + "]\n" + insn;
            s += "movdqu [D+" + std::to_string(16 * j) + "], xmm" + std::to_string(dest) + "\n";
            s += "stmxcsr [D+" + std::to_string(kFlags + 4 * j) + "]\n";
            what += " " + hex(mxcsr) + " " + insn.substr(0, insn.size() - 1) + ";";
        }
        list.push_back({what, s, {}});
    }
    return list;
}

// The software rows' three shapes under every setting, masked and
// unmasked (MXCSR set once): a run of forms (the XMM cache's where they
// qualify), the forms between integer work, and a loop of them.
// OPERANDS(g, mxcsr) gives the start values' code, FORM_AT(g, n, shape)
// the lines of the next form.
// MASKED_ONLY: the masked settings alone (the host rows).
template <typename Operands, typename FormAt>
std::vector<OracleCase> shaped_cases(int sets, uint32_t seed, Operands operands_of, FormAt form_at,
                                     bool masked_only = false)
{
    std::mt19937 g(seed);
    std::vector<OracleCase> list;
    std::vector<uint32_t> settings(std::begin(masked_mxcsr), std::end(masked_mxcsr));
    if (!masked_only) {
        settings.insert(settings.end(), std::begin(unmasked_mxcsr), std::end(unmasked_mxcsr));
    }
    int n = 0;
    for (uint32_t mxcsr : settings) {
        for (int k = 0; k < sets; k++) {
            int shape = k % 3;
            std::string s = operands_of(g, mxcsr);
            s += "ldmxcsr [D+" + std::to_string(kMxcsr) + "]\nmov eax, 0x1234567\nmov ecx, 5\n";
            std::string what = "MXCSR " + hex(mxcsr) +
                               (shape == 0   ? " run:"
                                : shape == 1 ? " with integer work:"
                                             : " loop:");
            std::string body;
            for (int j = 0; j < kPerCase; j++, n++) {
                std::string insn = form_at(g, n, shape);
                what += " " + insn.substr(0, insn.size() - 1) + ";";
                body += insn;
                if (shape == 1) {
                    body += j % 2 ? "imul eax, eax, 7\nadd eax, ecx\n"
                                  : "lea ecx, [ecx+eax*2+3]\nxor eax, ecx\n";
                }
            }
            if (shape == 2) {
                s += "again:\n" + body + "add eax, ecx\ndec ecx\njnz again\n";
            } else {
                s += body;
            }
            s += "stmxcsr [D+" + std::to_string(kFlags) + "]\nmov [D+" +
                 std::to_string(kFlags + 4) + "], ecx\n";
            list.push_back({what, s, {}});
        }
    }
    return list;
}

// Runs of legacy register forms (the cache's), the same with integer work
// and memory forms between them, and a loop of them; now and then a COMIS
// or UCOMIS on the run's registers, its flags used at once between
// integer work.
inline std::vector<OracleCase> software_cases(int sets, uint32_t seed)
{
    auto operands_of = [](std::mt19937 &g, uint32_t mxcsr) { return operands(g, false, mxcsr); };
    auto form_at = [](std::mt19937 &g, int n, int shape) {
        // Legacy register forms in a run; memory and VEX ones too between
        // integer work.
        int e = shape == 1 ? n % kEncodings : n % (kOps * 4);
        std::string insn = encoding(e, g).insn;
        // Any register pair here, aliased ones too.
        if (shape != 1 && (g() & 3) == 0) {
            int r = int(g() % 8);
            insn = std::string(ops[e % kOps]) + forms[(e / kOps) & 3] + " xmm" + std::to_string(r) +
                   ", xmm" + std::to_string(g() & 1 ? r : g() % 8) +
                   (e % kOps == 7 ? ", " + std::to_string(g() % 8) : "") + "\n";
        }
        if (g() % 3 == 0) {
            int x = int(g() % 8), y = g() & 3 ? int(g() % 8) : x;
            insn += std::string(g() & 1 ? "u" : "") + "comis" + (g() & 1 ? "s" : "d") + " xmm" +
                    std::to_string(x) + ", xmm" + std::to_string(y) + "\n";
            if (shape == 1) {
                insn += g() & 1 ? "adc eax, ecx\n" : "setp cl\nsetz ch\n";
            }
        }
        return insn;
    };
    return shaped_cases(sets, seed, operands_of, form_at);
}

// ---- The whole-register moves among the float forms ----------------------------------------

// The moves by mandatory prefix and opcode: whether a memory operand must
// be 16-byte aligned and whether the register field names the destination.
struct MoveForm {
    const char *name;
    uint8_t pfx, opc;
    bool aligned, to_reg;
};
constexpr MoveForm moves[] = {
    {"movups", 0x00, 0x10, false, true},  {"movupd", 0x66, 0x10, false, true},
    {"movups", 0x00, 0x11, false, false}, {"movupd", 0x66, 0x11, false, false},
    {"movaps", 0x00, 0x28, true, true},   {"movapd", 0x66, 0x28, true, true},
    {"movaps", 0x00, 0x29, true, false},  {"movapd", 0x66, 0x29, true, false},
    {"movdqa", 0x66, 0x6f, true, true},   {"movdqu", 0xf3, 0x6f, false, true},
    {"movdqa", 0x66, 0x7f, true, false},  {"movdqu", 0xf3, 0x7f, false, false},
};
constexpr int kMoves = 12, kMoveEncodings = kMoves * 4;

// Move encoding N (0 .. kMoveEncodings - 1): the form, legacy or VEX.128
// (two-byte VEX), register or memory operand (in the memory operands'
// area: 16-byte aligned for the aligned forms, any byte for the others).
// The register forms are written as bytes so that both directions are the
// ones given.
inline std::string move_encoding(int n, std::mt19937 &g)
{
    const MoveForm &m = moves[n % kMoves];
    bool vex = (n / kMoves) & 1, mem = (n / kMoves) & 2;
    int x = int(g() % 8), y = int(g() % 8);
    std::string xr = "xmm" + std::to_string(x);
    std::string name = std::string(vex ? "v" : "") + m.name;
    if (mem) {
        // The syntax gives the direction.
        int at = kMem + (m.aligned ? 16 * int(g() % 3) : int(g() % 33));
        std::string rm = "[D+" + std::to_string(at) + "]";
        return name + " " + (m.to_reg ? xr + ", " + rm : rm + ", " + xr) + "\n";
    }
    std::vector<uint32_t> bytes;
    if (vex) {
        bytes = {0xc5, 0xf8u | (m.pfx == 0x66 ? 1u : m.pfx == 0xf3 ? 2u : 0u)};
    } else {
        if (m.pfx) {
            bytes.push_back(m.pfx);
        }
        bytes.push_back(0x0f);
    }
    bytes.push_back(m.opc);
    bytes.push_back(uint32_t(0xc0 | x << 3 | y));
    std::string s = "db ";
    for (uint32_t b : bytes) {
        s += std::to_string(b) + ", ";
    }
    s.resize(s.size() - 2);
    std::string yr = "xmm" + std::to_string(y);
    return s + " ; " + name + " " + (m.to_reg ? xr + ", " + yr : yr + ", " + xr) + "\n";
}

// Runs of float forms of one format family (singles or doubles; no
// compare, whose all-ones mask is a NaN of its own) with the moves between
// them, every encoding of each move; the same with integer work between
// them, and a loop.  No operand holds a NaN, so that the only NaN a run
// makes is the family's default one, and no two different NaNs meet.
inline std::vector<OracleCase> move_cases(int sets, uint32_t seed)
{
    auto operands_of = [](std::mt19937 &g, uint32_t mxcsr) {
        return operands(g, true, mxcsr, true);
    };
    auto form_at = [](std::mt19937 &g, int n, int) {
        if (n % 2 == 0) {
            return move_encoding((n / 2) % kMoveEncodings, g);
        }
        // The family by the case (kPerCase forms each), the op and form
        // by the draw.
        int family = (n / kPerCase) & 1;
        int op = int(g() % (kOps - 1));
        int form = family + 2 * int(g() & 1);
        int rest = form | (g() & 1 ? 4 : 0) | (g() & 1 ? 8 : 0);
        return encoding(op + kOps * rest, g).insn;
    };
    return shaped_cases(sets, seed, operands_of, form_at, true);
}

// ---- The conversions between the registers, COMIS and UCOMIS ------------------------------

// Each form: its mnemonic, its source's elements (0 singles, 1 doubles,
// 2 doublewords), the bytes a memory source reads, whether it keeps the
// rest of its first source (the scalar conversions), and whether it
// writes EFLAGS instead of a register (the compares).
struct Cvt {
    const char *name;
    int from, bytes;
    bool scalar, eflags = false;
};
constexpr Cvt cvts[] = {
    {"cvtps2pd", 0, 8, false},      {"cvtpd2ps", 1, 16, false},     {"cvtss2sd", 0, 4, true},
    {"cvtsd2ss", 1, 8, true},       {"cvtdq2ps", 2, 16, false},     {"cvtps2dq", 0, 16, false},
    {"cvttps2dq", 0, 16, false},    {"cvttpd2dq", 1, 16, false},    {"cvtdq2pd", 2, 8, false},
    {"cvtpd2dq", 1, 16, false},     {"comiss", 0, 4, false, true},  {"comisd", 1, 8, false, true},
    {"ucomiss", 0, 4, false, true}, {"ucomisd", 1, 8, false, true},
};
constexpr int kCvts = sizeof(cvts) / sizeof(cvts[0]), kCvtEncodings = kCvts * 4;

// A source element biased to the edges of the conversions' checks: the
// exponents where a narrowed double leaves the single's normal range or
// rounds up into overflow, where a float leaves the integer range (2^29
// .. 2^31 and beside), integers at 2^24 (the last exact single), halfway
// cases of every rounding, zeros of both signs, denormals, both NaN
// kinds, infinities.
inline uint32_t cvt_f32(std::mt19937 &g)
{
    static const uint32_t exps[] = {0x00, 0x01, 0x02, 0xfe, 0xff, 0x7f, 0x9a,
                                    0x9b, 0x9c, 0x9d, 0x9e, 0x9f, 0x80, 0x7e};
    static const uint32_t fixed[] = {0x00000000, 0x80000000, 0x00000001, 0x807fffff, 0x00800000,
                                     0x7f7fffff, 0x7f800000, 0xff800000, 0x7fc00000, 0xffc01234,
                                     0x7fa00001, 0xff812345, 0x4f000000, 0xcf000000, 0x4effffff,
                                     0xceffffff, 0xcf000001, 0x4e800000, 0x3f000000, 0xbf000000};
    uint32_t sign = (g() & 1) << 31, mant = g() & 0x7fffff;
    switch (g() % 8) {
    case 0:
    case 1:
        return sign | exps[g() % (sizeof(exps) / sizeof(exps[0]))] << 23 | mant;
    case 2:
        return fixed[g() % (sizeof(fixed) / sizeof(fixed[0]))];
    case 3: { // n + 1/2: the integer conversions' ties
        float f = float(int(g() % 2001) - 1000) + 0.5f;
        uint32_t w;
        memcpy(&w, &f, 4);
        return w;
    }
    case 4:
    case 5:
        return sign | (0x70 + g() % 0x28) << 23 | mant;
    default:
        return uint32_t(g());
    }
}

inline uint64_t cvt_f64(std::mt19937 &g)
{
    static const uint64_t exps[] = {0x000, 0x001, 0x7ff, 0x37f, 0x380, 0x381, 0x382, 0x47c,
                                    0x47d, 0x47e, 0x47f, 0x41b, 0x41c, 0x41d, 0x41e, 0x3ff};
    static const uint64_t fixed[] = {0,
                                     1ull << 63,
                                     1,
                                     0x800fffffffffffffull,
                                     0x7ff0000000000000ull,
                                     0xfff0000000000000ull,
                                     0x7ff8000000000000ull,
                                     0xfff8000000001234ull,
                                     0x7ff4000000000001ull,
                                     0x3ff0000010000000ull, // halfway between two singles
                                     0x3ff0000030000000ull,
                                     0x47efffffe0000000ull, // halfway above the largest single
                                     0x47efffffd0000000ull,
                                     0x3810000000000000ull, // the least normal single
                                     0x380fffffffffffffull,
                                     0x41dfffffffe00000ull, // 2^31 - 1/2
                                     0xc1e0000000000000ull, // -2^31
                                     0xc1e0000000100000ull,
                                     0x41dfffffffc00000ull};
    uint64_t sign = uint64_t(g() & 1) << 63;
    uint64_t mant = (uint64_t(g()) << 32 | g()) & 0xfffffffffffffull;
    switch (g() % 10) {
    case 0:
    case 1:
        return sign | exps[g() % (sizeof(exps) / sizeof(exps[0]))] << 52 | mant;
    case 2:
        return fixed[g() % (sizeof(fixed) / sizeof(fixed[0]))];
    case 3: {
        double f = double(int(g() % 200001) - 100000) + 0.5;
        uint64_t w;
        memcpy(&w, &f, 8);
        return w;
    }
    case 4: // singles' halfway cases: only the rounding bit below them
        return sign | uint64_t(0x370 + g() % 0x40) << 52 | (mant & ~0x1fffffffull) | 0x10000000;
    case 5:
        return sign | uint64_t(0x370 + g() % 0x40) << 52 | mant;
    case 6: // next to the largest single: rounding up overflows
        return sign | 0x47efffffe0000000ull | (mant & 0x1fffffff);
    case 7: // next to the least normal single: rounding up reaches it
        return sign | 0x380fffffe0000000ull | (mant & 0x1fffffff);
    default:
        return uint64_t(g()) << 32 | g();
    }
}

inline uint32_t cvt_i32(std::mt19937 &g)
{
    static const int32_t fixed[] = {0,
                                    -1,
                                    1,
                                    1 << 24,
                                    -(1 << 24),
                                    (1 << 24) + 1,
                                    -(1 << 24) - 1,
                                    (1 << 24) + 3,
                                    (1 << 25) + 2,
                                    INT32_MIN,
                                    INT32_MAX,
                                    INT32_MAX - 64};
    switch (g() % 4) {
    case 0:
        return uint32_t(fixed[g() % (sizeof(fixed) / sizeof(fixed[0]))]);
    case 1:
        return uint32_t(int32_t(g() % 65536) - 32768);
    case 2: // just beyond 2^24: some exact, some round
        return uint32_t((g() & 1 ? 1 : -1) * int32_t((1 << 24) + g() % 64));
    default:
        return uint32_t(g());
    }
}

// 16 bytes of elements of kind FROM.  CLEAN: every element a normal of
// the middle exponents or a small integer, so that packed forms reach the
// host path.
inline void cvt_fill16(std::mt19937 &g, uint32_t w[4], int from, bool clean)
{
    for (int i = 0; i < 4; i += from == 1 ? 2 : 1) {
        if (clean) {
            uint32_t sign = (g() & 1) << 31;
            if (from == 0) {
                w[i] = sign | (0x70 + g() % 0x28) << 23 | (g() & 0x7fffff);
            } else if (from == 1) {
                w[i] = g();
                w[i + 1] = sign | (0x370 + g() % 0x40) << 20 | (g() & 0xfffff);
            } else {
                w[i] = uint32_t(int32_t(g() % 65536) - 32768);
            }
            continue;
        }
        if (from == 1) {
            uint64_t v = cvt_f64(g);
            w[i] = uint32_t(v);
            w[i + 1] = uint32_t(v >> 32);
        } else {
            w[i] = from == 0 ? cvt_f32(g) : cvt_i32(g);
        }
    }
}

// Conversion encoding N (0 .. kCvtEncodings - 1): the conversion, VEX or
// legacy, memory or register source, with A the destination (and first
// source of the scalar ones) and B the source; VEX forms write R.
inline Form cvt_encoding(int n, std::mt19937 &g, int a, int b)
{
    const Cvt &c = cvts[n % kCvts];
    bool vex = (n / kCvts) & 1, mem = (n / kCvts) & 2;
    std::string src = "xmm" + std::to_string(b);
    if (mem) {
        int at = kMem + 16 * int(g() % 2) + (c.bytes == 16 && !vex ? 0 : 4 * int(g() % 4));
        // A VEX double source names its size (16 or 32 bytes).
        src = std::string(vex && c.from == 1 && c.bytes == 16 ? "oword " : "") + "[D+" +
              std::to_string(at) + "]";
    }
    std::string areg = "xmm" + std::to_string(a);
    if (c.eflags) {
        return {std::string(vex ? "v" : "") + c.name + " " + areg + ", " + src + "\n", areg, src,
                -1};
    }
    if (vex) {
        int r = int(g() % 8);
        std::string first = c.scalar ? ", " + areg : "";
        return {std::string("v") + c.name + " xmm" + std::to_string(r) + first + ", " + src + "\n",
                c.scalar ? areg : "", src, r};
    }
    return {std::string(c.name) + " " + areg + ", " + src + "\n", areg, src, a};
}

// Each conversion alone, as host_cases does for the arithmetic; NaN
// sources are fine (one operand: the host's and the software's quiet NaN
// agree).
inline std::vector<OracleCase> cvt_host_cases(int count, uint32_t seed)
{
    std::mt19937 g(seed);
    std::vector<OracleCase> list;
    static const uint32_t open[] = {0x1fa0, 0x1fbf, 0x9fa0, 0x1fe0, 0x9fe0,
                                    0x3fa0, 0x5fa0, 0x7fa0, 0xffe0};
    int n = 0;
    for (int k = 0; k < count; k++) {
        std::string s, what;
        for (int j = 0; j < kPerCase; j++, n++) {
            int e = n % kCvtEncodings;
            const Cvt &c = cvts[e % kCvts];
            uint32_t mxcsr = g() & 1 ? open[g() % 9] : masked_mxcsr[g() % 12];
            uint32_t a[4], b[4];
            for (uint32_t &w : a) {
                w = g();
            }
            cvt_fill16(g, b, c.from, g() & 1);
            // The compares' first operand of the same kind, now and then
            // equal to the second (zeros of both signs among them).
            if (c.eflags) {
                cvt_fill16(g, a, c.from, g() & 1);
                if (g() % 3 == 0) {
                    memcpy(a, b, 16);
                    a[c.from ? 1 : 0] ^= g() & 1 ? 1u << 31 : 0;
                }
            }
            int ra = int(g() % 8), rb = ra < 4 ? 4 + int(g() % 4) : int(g() % 4);
            Form f = cvt_encoding(e, g, ra, rb);
            size_t open_at = f.src.find('[');
            int at =
                open_at != std::string::npos ? std::stoi(f.src.substr(open_at + 3)) : kMem + 32;
            s += "mov dword [D+" + std::to_string(kMxcsr) + "], " + hex(mxcsr) + "\n";
            s += store_words(kMem, a, 4);
            s += "movdqu xmm" + std::to_string(ra) + ", [D+" + std::to_string(kMem) + "]\n";
            s += store_words(at, b, 4);
            if (open_at == std::string::npos) {
                s += "movdqu " + f.src + ", [D+" + std::to_string(at) + "]\n";
            }
            s += "ldmxcsr [D+" + std::to_string(kMxcsr) + "]\n" + f.insn;
            if (c.eflags) {
                // Set every arithmetic flag first: the compare must clear
                // OF, AF and SF.
                s.insert(s.size() - f.insn.size(), "push dword 0x8d7\npopfd\n");
                s += "pushfd\npop eax\nand eax, 0x8d5\nmov [D+" + std::to_string(16 * j) +
                     "], eax\n";
            } else {
                s += "movdqu [D+" + std::to_string(16 * j) + "], xmm" + std::to_string(f.dest) +
                     "\n";
            }
            s += "stmxcsr [D+" + std::to_string(kFlags + 4 * j) + "]\n";
            what += " " + hex(mxcsr) + " " + f.insn.substr(0, f.insn.size() - 1) + ";";
        }
        list.push_back({what, s, {}});
    }
    return list;
}

// Runs of conversions (and COMIS, UCOMIS) on registers of every kind, with
// integer work and memory forms between them, and a loop of them.
inline std::vector<OracleCase> cvt_software_cases(int sets, uint32_t seed)
{
    auto operands_of = [](std::mt19937 &g, uint32_t mxcsr) {
        uint32_t regs[32], mem[12];
        for (int r = 0; r < 8; r++) {
            cvt_fill16(g, regs + 4 * r, r % 3, g() & 1);
        }
        for (int m = 0; m < 3; m++) {
            cvt_fill16(g, mem + 4 * m, m, g() & 1);
        }
        std::string s = store_words(kRegs, regs, 32) + store_words(kMem, mem, 12);
        for (int r = 0; r < 8; r++) {
            s +=
                "movdqu xmm" + std::to_string(r) + ", [D+" + std::to_string(kRegs + 16 * r) + "]\n";
        }
        return s + "mov dword [D+" + std::to_string(kMxcsr) + "], " + hex(mxcsr) + "\n";
    };
    auto form_at = [](std::mt19937 &g, int n, int shape) {
        int e = shape == 1 ? n % kCvtEncodings : n % (kCvts * 2);
        // Any register pair, aliased ones too.
        int ra = int(g() % 8), rb = g() & 3 ? int(g() % 8) : ra;
        return cvt_encoding(e, g, ra, rb).insn;
    };
    return shaped_cases(sets, seed, operands_of, form_at);
}

// ---- The conversions with a general or an MMX register ----------------------------------

// Each form: its mnemonic, where its result goes and where its source
// comes from (0 an XMM register, 1 EAX or ECX, 2 an MMX register), its
// source's elements (as Cvt), the bytes a memory source reads, and
// whether it has a VEX form.
struct GprCvt {
    const char *name;
    int to, src, from, bytes;
    bool vex;
};
constexpr GprCvt gpr_cvts[] = {
    {"cvtsi2ss", 0, 1, 2, 4, true},   {"cvtsi2sd", 0, 1, 2, 4, true},
    {"cvtss2si", 1, 0, 0, 4, true},   {"cvttss2si", 1, 0, 0, 4, true},
    {"cvtsd2si", 1, 0, 1, 8, true},   {"cvttsd2si", 1, 0, 1, 8, true},
    {"cvtpi2ps", 0, 2, 2, 8, false},  {"cvtpi2pd", 0, 2, 2, 8, false},
    {"cvtps2pi", 2, 0, 0, 8, false},  {"cvttps2pi", 2, 0, 0, 8, false},
    {"cvtpd2pi", 2, 0, 1, 16, false}, {"cvttpd2pi", 2, 0, 1, 16, false},
};
constexpr int kGprCvts = sizeof(gpr_cvts) / sizeof(gpr_cvts[0]);

// Every encoding: each form, legacy or VEX (where it has one), register or
// memory source.
inline std::vector<std::pair<int, int>> gpr_cvt_encodings()
{
    std::vector<std::pair<int, int>> list;
    for (int i = 0; i < kGprCvts; i++) {
        for (int how = 0; how < 4; how++) {
            if (gpr_cvts[i].vex || !(how & 1)) {
                list.push_back({i, how});
            }
        }
    }
    return list;
}

// Each conversion alone under a random MXCSR, its destination preset from
// random bytes; the source's other elements are edge values while the one
// (or two) converted are clean half the time, so that an op that looked at
// lanes beyond the instruction's takes its slow path and raises the flags
// of those lanes; the XMM register read sometimes last written by a
// cached ADDPS.  UNMASKED: under settings that unmask one exception or
// more (the software path's rows; the host would trap).
inline std::vector<OracleCase> gpr_cvt_host_cases(int count, uint32_t seed, bool unmasked = false)
{
    std::mt19937 g(seed);
    std::vector<OracleCase> list;
    static const uint32_t open[] = {0x1fa0, 0x1fbf, 0x9fa0, 0x1fe0, 0x9fe0,
                                    0x3fa0, 0x5fa0, 0x7fa0, 0xffe0};
    const auto encodings = gpr_cvt_encodings();
    static const char *const gprs[] = {"eax", "ecx", "edx", "ebx", "esi", "edi"};
    int n = 0;
    for (int k = 0; k < count; k++) {
        std::string s, what;
        for (int j = 0; j < kPerCase; j++, n++) {
            auto [i, how] = encodings[size_t(n) % encodings.size()];
            const GprCvt &c = gpr_cvts[i];
            bool vex = how & 1, mem = how & 2;
            static const uint32_t unmasking[] = {0x0000, 0x1000, 0x1f00, 0x0f80,
                                                 0x6fa0, 0x1e80, 0x9e80, 0x1d80};
            uint32_t mxcsr = unmasked  ? unmasking[g() % 8]
                             : g() & 1 ? open[g() % 9]
                                       : masked_mxcsr[g() % 12];
            uint32_t a[4], b[4], clean[4];
            for (uint32_t &w : a) {
                w = g();
            }
            cvt_fill16(g, b, c.from, false);
            if (g() & 1) {
                cvt_fill16(g, clean, c.from, true);
                memcpy(b, clean, c.bytes == 16 ? 16 : 8);
                if (c.bytes == 4) {
                    b[1] = g() & 1 ? 0x7fc00000u : 0x00000001u;
                }
            }
            int ra = int(g() % 8), rb = ra < 4 ? 4 + int(g() % 4) : int(g() % 4);
            std::string ga = gprs[g() % 6], gb = gprs[g() % 6];
            int at = kMem + 16 * int(g() % 2) + (c.bytes == 16 ? 0 : 4 * int(g() % 4));
            std::string src = "[D+" + std::to_string(at) + "]";
            if (!mem) {
                src = (c.src == 0   ? "xmm"
                       : c.src == 2 ? "mm"
                                    : "") +
                      (c.src == 1 ? gb : std::to_string(rb));
            } else if (c.bytes == 4) {
                src = "dword " + src;
            } else if (c.bytes == 8 && c.to == 1) {
                src = "qword " + src;
            }
            std::string dst = c.to == 0   ? "xmm" + std::to_string(ra)
                              : c.to == 1 ? ga
                                          : "mm" + std::to_string(ra);
            std::string insn = std::string(vex ? "v" : "") + c.name + " " + dst + ", ";
            if (vex && c.to == 0) {
                // The VEX scalar forms take their upper part from the
                // middle operand and write another register.
                int r = int(g() % 8);
                insn = std::string("v") + c.name + " xmm" + std::to_string(r) + ", xmm" +
                       std::to_string(ra) + ", ";
                dst = "xmm" + std::to_string(r);
            }
            insn += src + "\n";
            s += "mov dword [D+" + std::to_string(kMxcsr) + "], " + hex(mxcsr) + "\n";
            s += store_words(kMem, a, 4);
            s += "movdqu xmm" + std::to_string(ra) + ", [D+" + std::to_string(kMem) + "]\n";
            s += "movq mm" + std::to_string(ra) + ", [D+" + std::to_string(kMem) + "]\n";
            s += "mov " + ga + ", [D+" + std::to_string(kMem + 8) + "]\n";
            // Out of MMX mode now and then (the tags empty, and the stack
            // top moved), so that the MMX forms' switch shows in the tag word
            // and the status word's top, and the memory source of CVTPI2Px
            // keeps them.
            if (g() & 1) {
                s += g() & 1 ? "emms\n" : "emms\nfld1\n";
            }
            s += store_words(at, b, 4);
            if (!mem) {
                s += std::string(c.src == 0   ? "movdqu "
                                 : c.src == 2 ? "movq "
                                              : "mov ") +
                     src + ", [D+" + std::to_string(at) + "]\n";
            }
            s += "ldmxcsr [D+" + std::to_string(kMxcsr) + "]\n";
            // Now and then the XMM register it reads comes out of a cached
            // run (the form must see it stored).
            if (g() % 3 == 0 && (c.to == 0 || (c.src == 0 && !mem))) {
                std::string x = "xmm" + std::to_string(c.to == 0 ? ra : rb);
                s += "addps " + x + ", " + x + "\n";
            }
            s += insn;
            // The x87 state right after the form, before an MMX store of
            // the result switches it: the empty registers (a bit each of
            // the tag word's 11 pairs; the others' tags differ with the
            // exponent field) and the stack top.  The environment's
            // pointers are cleared again.
            std::string env = std::to_string(kRegs), at_j = std::to_string(kRegs + 0x40 + 4 * j);
            s += "fnstenv [D+" + env + "]\npush eax\npush edx\nmov ax, [D+" +
                 std::to_string(kRegs + 8) +
                 "]\nmov dx, ax\nshr dx, 1\nand ax, dx\nand ax, 0x5555\nmov [D+" + at_j +
                 "], ax\nmov ax, [D+" + std::to_string(kRegs + 4) + "]\nand ax, 0x3800\nmov [D+" +
                 std::to_string(kRegs + 0x42 + 4 * j) + "], ax\npop edx\npop eax\n";
            for (int w = 0; w < 28; w += 4) {
                s += "mov dword [D+" + std::to_string(kRegs + w) + "], 0\n";
            }
            std::string out = "[D+" + std::to_string(16 * j) + "], " + dst + "\n";
            s += (c.to == 0 ? "movdqu " : c.to == 1 ? "mov " : "movq ") + out;
            s += "stmxcsr [D+" + std::to_string(kFlags + 4 * j) + "]\n";
            what += " " + hex(mxcsr) + " " + insn.substr(0, insn.size() - 1) + ";";
        }
        // MMX writes leave the exponent field as the software does (not compared).
        list.push_back({what, s, {}, 0x037f, true});
    }
    return list;
}

} // namespace fpop_cases
