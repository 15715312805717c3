// The host CPU as the oracle: seeded random sequences of 32-bit user-mode
// instructions with the flags each leaves undefined, and the static 32-bit
// runner that executes them natively from given registers and a data
// buffer.  The translator's harnesses run the same cases and compare.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "target-i386-translate/guest-regs.h"

namespace
{

constexpr uint32_t ALL_FLAGS = CC_C | CC_P | CC_A | CC_Z | CC_S | CC_O | DF_MASK;

// One instruction (or a short fixed group) with the flags it leaves
// undefined.
struct Insn {
    std::vector<uint8_t> bytes;
    uint32_t undefined = 0;
    std::string what;
    bool consumes = false; // reads flags that an earlier instruction may leave undefined
    // Flags undefined between its instructions (what a fault there shows),
    // beyond those undefined at its end.
    uint32_t undefined_within = 0;
};

// Registers the generator may write: EAX, ECX, EDX, ESI, EDI, EBP; EBX
// holds the data buffer's address and ESP its stack.
const int free_regs[] = {R_EAX, R_ECX, R_EDX, R_ESI, R_EDI, R_EBP};

struct Gen {
    std::mt19937 rng;
    explicit Gen(unsigned seed) : rng(seed) {}
    uint32_t r(uint32_t n) { return rng() % n; }
    int reg() { return free_regs[r(6)]; }
    int any_reg() { return (int)r(8); } // source registers may be any
    // Byte registers the generator may write: AL CL DL AH CH DH.
    int byte_reg()
    {
        static const int regs[] = {0, 1, 2, 4, 5, 6};
        return regs[r(6)];
    }
    // The operand-size prefix and opcode of a byte, word or doubleword
    // form of OPCODE (its byte form), with a destination register fit for
    // that size.
    std::vector<uint8_t> sized(std::vector<uint8_t> opcode, int *dst)
    {
        switch (r(3)) {
        case 0:
            *dst = byte_reg();
            return opcode;
        case 1:
            opcode.back() |= 1;
            opcode.insert(opcode.begin(), 0x66);
            *dst = reg();
            return opcode;
        default:
            opcode.back() |= 1;
            *dst = reg();
            return opcode;
        }
    }
    uint8_t modrm_reg(int reg, int rm) { return (uint8_t)(0xc0 | reg << 3 | rm); }
    // [EBX + disp8], 4-aligned within the first 128 bytes of the buffer.
    std::vector<uint8_t> mem(int reg) { return {(uint8_t)(0x43 | reg << 3), (uint8_t)(4 * r(32))}; }

    Insn alu()
    {
        // 00-3B group forms on registers and memory, with 8-, 16- and
        // 32-bit operands.
        int op = (int)r(8); // ADD OR ADC SBB AND SUB XOR CMP
        int form = (int)r(4);
        bool w16 = r(4) == 0;
        Insn in;
        if (w16) {
            in.bytes.push_back(0x66);
        }
        uint8_t opc = (uint8_t)(op * 8 + (form & 1) + 2 * (form >> 1 & 1));
        bool byte = (form & 1) == 0;
        in.bytes.push_back(opc);
        int dst = byte ? (int)(r(2) ? r(4) : 4 + r(4)) : reg();
        if (byte && (dst & 3) == R_EBX) {
            dst = R_EAX;
        }
        if (r(3) == 0) {
            std::vector<uint8_t> m = mem(byte ? (int)r(2) : reg());
            in.bytes.insert(in.bytes.end(), m.begin(), m.end());
        } else {
            in.bytes.push_back(modrm_reg(form & 2 ? dst : any_reg(), form & 2 ? any_reg() : dst));
        }
        // Only the register a direction-2 form writes is a free one; the
        // other direction writes the r/m register chosen as DST.
        bool logic = op == 1 || op == 4 || op == 6;
        in.undefined = logic ? CC_A : 0;
        in.consumes = op == 2 || op == 3;
        in.what = "alu";
        return in;
    }

    Insn alu_imm()
    {
        int op = (int)r(8);
        bool byte = r(2);
        Insn in;
        in.bytes = {(uint8_t)(byte ? 0x80 : (r(2) ? 0x81 : 0x83)),
                    modrm_reg(op, reg() & (byte ? 3 : 7))};
        if (byte && (in.bytes[1] & 7) == R_EBX) {
            in.bytes[1] &= ~7;
        }
        int n = in.bytes[0] == 0x81 ? 4 : 1;
        for (int i = 0; i < n; i++) {
            in.bytes.push_back((uint8_t)(r(4) ? rng() : (r(2) ? 0 : 0xff)));
        }
        in.undefined = (op == 1 || op == 4 || op == 6) ? CC_A : 0;
        in.consumes = op == 2 || op == 3;
        in.what = "alu imm";
        return in;
    }

    Insn unary()
    {
        static const uint8_t kinds[][2] = {
            {0xf7, 2}, {0xf7, 3}, {0xff, 0}, {0xff, 1}, {0xf6, 2}, {0xf6, 3}, {0xfe, 0}, {0xfe, 1},
        };
        const uint8_t *k = kinds[r(8)];
        int rr = reg();
        if (k[0] == 0xf6 || k[0] == 0xfe) {
            rr &= 3;
            if (rr == R_EBX) {
                rr = R_EAX;
            }
        }
        Insn in;
        in.bytes = {k[0], modrm_reg(k[1], rr)};
        if (r(4) == 0) {
            in.bytes = {(uint8_t)(0x40 + reg())}; // INC r32
        }
        in.what = "unary";
        return in;
    }

    Insn shift()
    {
        int op = (int)r(8);
        if (op == 6) {
            op = 4;
        }
        int form = (int)r(3); // by 1, by imm8, by CL
        bool byte = r(3) == 0;
        int rr = reg();
        if (byte) {
            rr &= 3;
            if (rr == R_EBX) {
                rr = R_EAX;
            }
        }
        Insn in;
        uint8_t base = form == 0 ? 0xd0 : form == 1 ? 0xc0 : 0xd2;
        in.bytes = {(uint8_t)(base + (byte ? 0 : 1)), modrm_reg(op, rr)};
        if (form == 1) {
            in.bytes.push_back((uint8_t)r(64));
        }
        if (form == 2) {
            // CL = 0..63 first.
            in.bytes.insert(in.bytes.begin(), {0xb1, (uint8_t)r(64)});
        }
        in.undefined = CC_O | CC_A;
        in.consumes = op == 2 || op == 3;
        in.what = "shift";
        return in;
    }

    Insn shiftd()
    {
        bool right = r(2);
        bool by_cl = r(2);
        Insn in;
        int dst = reg(), src = any_reg();
        if (by_cl) {
            in.bytes = {0xb1, (uint8_t)r(32)};
            if (dst == R_ECX) {
                dst = R_EAX;
            }
        }
        in.bytes.push_back(0x0f);
        in.bytes.push_back((uint8_t)((right ? 0xac : 0xa4) + (by_cl ? 1 : 0)));
        in.bytes.push_back(modrm_reg(src, dst));
        if (!by_cl) {
            in.bytes.push_back((uint8_t)r(32));
        }
        in.undefined = CC_O | CC_A;
        in.what = "shld/shrd";
        return in;
    }

    Insn muldiv()
    {
        Insn in;
        int k = (int)r(6);
        if (k < 2) {
            // MUL / IMUL r/m32 or r/m8
            bool byte = r(2);
            int rr = byte ? (int)(r(2) ? R_ECX : R_EDX) : any_reg();
            in.bytes = {(uint8_t)(byte ? 0xf6 : 0xf7), modrm_reg(4 + k, rr)};
            in.undefined = CC_S | CC_Z | CC_A | CC_P;
        } else if (k == 2) {
            in.bytes = {0x0f, 0xaf, modrm_reg(reg(), any_reg())};
            in.undefined = CC_S | CC_Z | CC_A | CC_P;
        } else if (k == 3) {
            in.bytes = {0x6b, modrm_reg(reg(), any_reg()), (uint8_t)rng()};
            in.undefined = CC_S | CC_Z | CC_A | CC_P;
        } else {
            // DIV / IDIV with a divisor that may be zero or overflow.
            bool byte = r(2);
            int rr = r(2) ? R_ECX : R_ESI;
            if (byte) {
                rr = R_ECX;
            }
            in.bytes = {(uint8_t)(byte ? 0xf6 : 0xf7), modrm_reg(6 + (k & 1), rr)};
            in.undefined = ALL_FLAGS & ~DF_MASK;
        }
        in.what = "mul/div";
        return in;
    }

    Insn bcd()
    {
        static const uint8_t ops[] = {0x27, 0x2f, 0x37, 0x3f};
        Insn in;
        int k = (int)r(6);
        if (k < 4) {
            in.bytes = {ops[k]};
            in.undefined = k < 2 ? CC_O : (CC_O | CC_S | CC_Z | CC_P);
        } else {
            in.bytes = {(uint8_t)(k == 4 ? 0xd4 : 0xd5), (uint8_t)(1 + r(255))};
            in.undefined = CC_O | CC_A | CC_C;
        }
        in.consumes = k < 4;
        in.what = "bcd";
        return in;
    }

    Insn flags()
    {
        static const uint8_t ops[] = {0xf5, 0xf8, 0xf9, 0xfc, 0x9e, 0x9f, 0x98, 0x99};
        Insn in;
        in.bytes = {ops[r(8)]};
        in.consumes = in.bytes[0] == 0xf5 || in.bytes[0] == 0x9f;
        if (r(4) == 0) {
            in.bytes.insert(in.bytes.begin(), 0x66);
        }
        in.what = "flag ops";
        return in;
    }

    Insn misc()
    {
        Insn in;
        int k = (int)r(10);
        switch (k) {
        case 0: { // CMPXCHG r/m, r at any size, AH..DH too
            int dst;
            in.bytes = sized({0x0f, 0xb0}, &dst);
            in.bytes.push_back(modrm_reg(any_reg(), dst));
            break;
        }
        case 1: { // XADD or XCHG at any size: both registers are written
            int dst;
            in.bytes = r(2) ? sized({0x0f, 0xc0}, &dst) : sized({0x86}, &dst);
            int src = (in.bytes.back() & 1) ? reg() : byte_reg();
            in.bytes.push_back(modrm_reg(src, dst));
            break;
        }
        case 2: // BSWAP
            in.bytes = {0x0f, (uint8_t)(0xc8 + reg())};
            break;
        case 3: // SETcc r8
            in.bytes = {0x0f, (uint8_t)(0x90 + r(16)), modrm_reg(0, (int)(r(2) ? R_ECX : R_EDX))};
            in.consumes = true;
            break;
        case 4: // CMOVcc
            in.bytes = {0x0f, (uint8_t)(0x40 + r(16)), modrm_reg(reg(), any_reg())};
            in.consumes = true;
            break;
        case 5: { // BT/BTS/BTR/BTC r/m32, r32 or imm8
            static const uint8_t opc[] = {0xa3, 0xab, 0xb3, 0xbb};
            if (r(2)) {
                in.bytes = {0x0f, opc[r(4)], modrm_reg(any_reg(), reg())};
            } else {
                in.bytes = {0x0f, 0xba, modrm_reg(4 + r(4), reg()), (uint8_t)rng()};
            }
            in.undefined = CC_O | CC_S | CC_A | CC_P;
            break;
        }
        case 6: { // BSF/BSR of a non-zero source
            int src = reg();
            in.bytes = {0x81, modrm_reg(1, src), 1, 0, 0, 0}; // OR src, 1
            in.bytes.push_back(0x0f);
            in.bytes.push_back((uint8_t)(r(2) ? 0xbc : 0xbd));
            in.bytes.push_back(modrm_reg(reg(), src));
            in.undefined = CC_C | CC_O | CC_S | CC_A | CC_P;
            break;
        }
        case 7: // LEA with base, index and displacement
            in.bytes = {0x8d,           (uint8_t)(0x84 | reg() << 3),
                        (uint8_t)rng(), (uint8_t)rng(),
                        (uint8_t)rng(), (uint8_t)rng(),
                        (uint8_t)rng()};
            break;
        case 8: // MOV to and from memory
            in.bytes = {(uint8_t)(r(2) ? 0x89 : 0x8b)};
            {
                std::vector<uint8_t> m = mem(reg());
                in.bytes.insert(in.bytes.end(), m.begin(), m.end());
            }
            break;
        default: // MOVZX/MOVSX from a byte or word register
            in.bytes = {0x0f, (uint8_t)(0xb6 + 8 * r(2) + r(2)), modrm_reg(reg(), any_reg())};
            break;
        }
        in.what = "misc";
        return in;
    }

    Insn stack_branch()
    {
        Insn in;
        int k = (int)r(6);
        switch (k) {
        case 0: // PUSH r; POP r
            in.bytes = {(uint8_t)(0x50 + any_reg()), (uint8_t)(0x58 + reg())};
            break;
        case 1: // CALL next; POP r
            in.bytes = {0xe8, 0, 0, 0, 0, (uint8_t)(0x58 + reg())};
            break;
        case 2: // Jcc over a 2-byte instruction
            in.bytes = {(uint8_t)(0x70 + r(16)), 2, 0x01, modrm_reg(any_reg(), reg())};
            in.consumes = true;
            break;
        case 3: // Jcc rel32 over it
            in.bytes = {0x0f, (uint8_t)(0x80 + r(16)),    2, 0, 0, 0,
                        0x31, modrm_reg(any_reg(), reg())};
            in.consumes = true;
            break;
        case 4: // MOV ECX, n; L: INC EAX; LOOP L
            in.bytes = {0xb9, (uint8_t)(1 + r(5)), 0, 0, 0, 0x40, 0xe2, 0xfd};
            break;
        default: // ADD (all flags defined); PUSHF; POP r
            in.bytes = {0x01, 0xc0, 0x9c, (uint8_t)(0x58 + reg())};
            break;
        }
        in.what = "stack/branch";
        return in;
    }

    Insn string()
    {
        // ESI and EDI inside the buffer, small counts, either direction.
        Insn in;
        bool down = r(4) == 0;
        uint32_t si = GUEST_DATA + (down ? 0x80 : 0) + 4 * r(8);
        uint32_t di = GUEST_DATA + 0x100 + (down ? 0x60 : 0) + 4 * r(8);
        auto mov_imm = [&](int reg, uint32_t v) {
            in.bytes.push_back((uint8_t)(0xb8 + reg));
            for (int i = 0; i < 4; i++) {
                in.bytes.push_back((uint8_t)(v >> (8 * i)));
            }
        };
        mov_imm(R_ESI, si);
        mov_imm(R_EDI, di);
        mov_imm(R_ECX, r(9));
        in.bytes.push_back(down ? 0xfd : 0xfc);
        static const uint8_t ops[] = {0xa4, 0xa5, 0xaa, 0xab, 0xac, 0xad, 0xa6, 0xa7, 0xae, 0xaf};
        uint8_t op = ops[r(10)];
        bool cmp = op == 0xa6 || op == 0xa7 || op == 0xae || op == 0xaf;
        int rep = (int)r(3); // none, F3, F2
        if (rep == 1 || (rep == 2 && cmp)) {
            in.bytes.push_back(rep == 1 ? 0xf3 : 0xf2);
        }
        in.bytes.push_back(op);
        in.bytes.push_back(0xfc); // CLD again for the runner's C code
        in.what = "string";
        return in;
    }

    Insn more()
    {
        Insn in;
        uint8_t d = (uint8_t)(4 * r(24));
        auto imm32 = [&](uint32_t v) {
            for (int i = 0; i < 4; i++) {
                in.bytes.push_back((uint8_t)(v >> (8 * i)));
            }
        };
        switch (r(20)) {
        case 0: // XCHG r, r
            in.bytes = {0x87, modrm_reg(reg(), reg())};
            break;
        case 1: // XCHG [EBX+d], r (locked by itself)
            in.bytes = {0x87, (uint8_t)(0x43 | reg() << 3), d};
            break;
        case 2: // NEG / NOT [EBX+d]
            in.bytes = {0xf7, (uint8_t)(r(2) ? 0x5b : 0x53), d};
            break;
        case 3: // MOV EBP, buffer; ENTER n, level; LEAVE
            in.bytes = {0xbd};
            imm32(GUEST_DATA + 0x140);
            for (uint8_t b :
                 std::vector<uint8_t>{0xc8, (uint8_t)(4 * r(4)), 0, (uint8_t)r(3), 0xc9}) {
                in.bytes.push_back(b);
            }
            break;
        case 4: // PUSHA; POPA
            in.bytes = {(uint8_t)(r(3) ? 0x60 : 0x66), 0x61};
            if (in.bytes[0] == 0x66) {
                in.bytes = {0x66, 0x60, 0x66, 0x61};
            } else {
                in.bytes = {0x60, 0x61};
            }
            break;
        case 5: // CALL L; JMP over; L: RET
            in.bytes = {0xe8, 2, 0, 0, 0, 0xeb, 1, 0xc3};
            break;
        case 6: // PUSH imm32; CALL L; JMP out; L: RET 4
            in.bytes = {0x68};
            imm32(rng());
            for (uint8_t b : std::vector<uint8_t>{0xe8, 2, 0, 0, 0, 0xeb, 3, 0xc2, 4, 0}) {
                in.bytes.push_back(b);
            }
            break;
        case 7: // CMPXCHG8B [EBX+d], with and without LOCK
            in.bytes = {0x0f, 0xc7, 0x4b, d};
            if (r(2)) {
                in.bytes.insert(in.bytes.begin(), 0xf0);
            }
            break;
        case 8: // CMPXCHG [EBX+d], r
            in.bytes = {0x0f, 0xb1, (uint8_t)(0x43 | any_reg() << 3), d};
            break;
        case 9: // XADD [EBX+d], r
            in.bytes = {0x0f, 0xc1, (uint8_t)(0x43 | reg() << 3), d};
            break;
        case 10: { // MOV ECX, small; BT* [EBX+0x40], ECX (the bit offset moves the address)
            static const uint8_t opc[] = {0xa3, 0xab, 0xb3, 0xbb};
            in.bytes = {0xb9};
            imm32((uint32_t)((int)r(128) - 32));
            bool lock = r(2) && in.bytes.size();
            uint8_t op = opc[r(4)];
            if (lock && op != 0xa3) {
                in.bytes.push_back(0xf0);
            }
            for (uint8_t b : std::vector<uint8_t>{0x0f, op, 0x4b, 0x40}) {
                in.bytes.push_back(b);
            }
            in.undefined = CC_O | CC_S | CC_A | CC_P;
            break;
        }
        case 11: { // 16-bit multiply, divide and shifts
            int k = (int)r(4);
            if (k == 0) {
                in.bytes = {0x66, 0x0f, 0xaf, modrm_reg(reg(), any_reg())};
                in.undefined = CC_S | CC_Z | CC_A | CC_P;
            } else if (k == 1) {
                in.bytes = {0x66, 0xf7, modrm_reg(4 + r(4), R_ECX)};
                in.undefined = ALL_FLAGS & ~DF_MASK;
            } else if (k == 2) {
                in.bytes = {0xb1, (uint8_t)r(64), 0x66, 0xd3, modrm_reg(r(6), reg())};
                in.undefined = CC_O | CC_A;
                in.consumes = true;
            } else {
                in.bytes = {0xb1,
                            (uint8_t)r(17),
                            0x66,
                            0x0f,
                            (uint8_t)(r(2) ? 0xa5 : 0xad),
                            modrm_reg(any_reg(), reg() == R_ECX ? R_EAX : reg())};
                in.undefined = CC_O | CC_A;
            }
            break;
        }
        case 12: // MOV ECX, n; L: INC EAX; LOOPE / LOOPNE L
            in.bytes = {0xb9, (uint8_t)(1 + r(4)),           0,   0, 0,
                        0x40, (uint8_t)(r(2) ? 0xe1 : 0xe0), 0xfd};
            break;
        case 13: // JCXZ over an ADD
            in.bytes = {0xe3, 2, 0x01, modrm_reg(any_reg(), reg())};
            break;
        case 14: // XLAT (EBX is the buffer, AL any byte)
            in.bytes = {0xd7};
            break;
        case 15: // MOVSX / MOVZX from memory
            in.bytes = {0x0f, (uint8_t)(0xb6 + 8 * r(2) + r(2)), (uint8_t)(0x43 | reg() << 3), d};
            break;
        case 16: // PUSH imm8; POP [EBX+d]
            in.bytes = {0x6a, (uint8_t)rng(), 0x8f, 0x43, d};
            break;
        case 17: // PUSH imm8; POP [ESP-4]: the address sees ESP incremented
            in.bytes = {0x6a, (uint8_t)rng(), 0x8f, 0x44, 0x24, 0xfc};
            break;
        case 18: // LEA with 16-bit addressing (wraps at 64 KiB)
            in.bytes = {0x67, 0x8d, (uint8_t)(0x40 | reg() << 3 | r(8)), (uint8_t)rng()};
            break;
        default: // SALC
            in.bytes = {0xd6};
            in.consumes = true;
            break;
        }
        in.what = "more";
        return in;
    }

    // The BMI1, BMI2, ADX, ABM, POPCNT and MOVBE forms, for a CPU that has them.
    Insn bmi()
    {
        Insn in;
        auto vex = [&](int map, int pp, int vvvv, uint8_t op, uint8_t modrm) {
            in.bytes = {0xc4, (uint8_t)(0xe0 | map), (uint8_t)((~vvvv & 15) << 3 | pp), op, modrm};
        };
        switch (r(16)) {
        case 0: // ANDN
            vex(2, 0, any_reg(), 0xf2, modrm_reg(reg(), any_reg()));
            in.undefined = CC_A | CC_P;
            break;
        case 1: // BEXTR
            vex(2, 0, any_reg(), 0xf7, modrm_reg(reg(), any_reg()));
            in.undefined = CC_A | CC_S | CC_P;
            break;
        case 2: // BZHI
            vex(2, 0, any_reg(), 0xf5, modrm_reg(reg(), any_reg()));
            in.undefined = CC_A | CC_P;
            break;
        case 3: // BLSR / BLSMSK / BLSI
            vex(2, 0, reg(), 0xf3, modrm_reg(1 + r(3), any_reg()));
            in.undefined = CC_A | CC_P;
            break;
        case 4: // PDEP / PEXT
            vex(2, r(2) ? 3 : 2, any_reg(), 0xf5, modrm_reg(reg(), any_reg()));
            break;
        case 5: // SHLX / SARX / SHRX
            vex(2, 1 + r(3), any_reg(), 0xf7, modrm_reg(reg(), any_reg()));
            break;
        case 6: // RORX
            vex(3, 3, 0, 0xf0, modrm_reg(reg(), any_reg()));
            in.bytes.push_back((uint8_t)rng());
            break;
        case 7: { // MULX: high half to reg, low half to vvvv
            int hi = reg(), lo = reg();
            vex(2, 3, lo, 0xf6, modrm_reg(hi, any_reg()));
            break;
        }
        case 8: // ADCX / ADOX
        case 9:
            in.bytes = {(uint8_t)(r(2) ? 0x66 : 0xf3), 0x0f, 0x38, 0xf6,
                        modrm_reg(reg(), any_reg())};
            in.consumes = true;
            break;
        case 10: // LZCNT / TZCNT
            in.bytes = {0xf3, 0x0f, (uint8_t)(r(2) ? 0xbd : 0xbc), modrm_reg(reg(), any_reg())};
            in.undefined = CC_O | CC_S | CC_A | CC_P;
            break;
        case 11: // POPCNT
            in.bytes = {0xf3, 0x0f, 0xb8, modrm_reg(reg(), any_reg())};
            break;
        case 12: // MOVBE load or store
            in.bytes = {0x0f, 0x38, (uint8_t)(r(2) ? 0xf0 : 0xf1), (uint8_t)(0x43 | reg() << 3),
                        (uint8_t)(4 * r(24))};
            break;
        default:
            return any();
        }
        in.what = "bmi";
        return in;
    }

    // A flag setter of a random kind leaving every flag the readers of
    // block_entry read defined, on EAX, EDX, ESI, EDI or EBP (never ECX,
    // their counter, or EBX).
    std::vector<uint8_t> flag_setter()
    {
        static const int dst_regs[] = {R_EAX, R_EDX, R_ESI, R_EDI, R_EBP};
        int dst = dst_regs[r(5)], src = dst_regs[r(5)];
        switch (r(9)) {
        case 0: { // ADD OR ADC SBB AND SUB XOR CMP, 32-bit
            static const uint8_t ops[] = {0x01, 0x09, 0x11, 0x19, 0x21, 0x29, 0x31, 0x39};
            return {ops[r(8)], modrm_reg(src, dst)};
        }
        case 1: { // the same on bytes (AL, DL, DH) and words
            static const uint8_t ops[] = {0x00, 0x08, 0x10, 0x18, 0x20, 0x28, 0x30, 0x38};
            static const int byte_regs[] = {0, 2, 6};
            if (r(2)) {
                return {ops[r(8)], modrm_reg(byte_regs[r(3)], byte_regs[r(3)])};
            }
            return {0x66, (uint8_t)(ops[r(8)] + 1), modrm_reg(src, dst)};
        }
        case 2: // INC / DEC r32
            return {(uint8_t)((r(2) ? 0x40 : 0x48) + dst)};
        case 3: // INC / DEC r8
            return {0xfe, (uint8_t)(0xc0 | (r(2) ? 8 : 0) | (r(2) ? 0 : 2))};
        case 4: // SHL / SHR / SAR r32 by 1 (OF defined)
            return {0xd1, modrm_reg(r(2) ? 4 : (r(2) ? 5 : 7), dst)};
        case 5: // NEG r32
            return {0xf7, modrm_reg(3, dst)};
        case 6: { // STC / CLC / CMC after an ADD: the flags as EFLAGS
            static const uint8_t ops[] = {0xf9, 0xf8, 0xf5};
            return {0x01, modrm_reg(src, dst), ops[r(3)]};
        }
        case 7: // TEST r32, r32
            return {0x85, modrm_reg(src, dst)};
        default: // SUB with a zero result, to reach ZF set
            return {0x29, modrm_reg(dst, dst)};
        }
    }

    // A rotate by CL whose masked count may be 0 after a flag setter of
    // any kind, a rotate among them: a count of 0 must leave CF and OF as
    // the setter left them, wherever that kind keeps them.
    Insn rotate_by_zero_count()
    {
        int a = reg(), b = reg();
        std::vector<uint8_t> bytes;
        // Every count here masks to 0 or 1: OF is defined as well.
        uint32_t undefined = 0;
        switch (r(6)) {
        case 0: // ROL/ROR/RCL/RCR by 1: CF and OF defined
            bytes = {0xd1, modrm_reg((int)r(4), a)};
            break;
        case 1: // ROL/ROR by an immediate: OF left undefined, so set it again
            bytes = {0xc1, modrm_reg((int)r(2), a), (uint8_t)(2 + r(29)), 0xd1, modrm_reg(0, a)};
            break;
        case 2:
            bytes = {0x01, modrm_reg(b, a)}; // ADD
            break;
        case 3:
            bytes = {0x29, modrm_reg(b, a)}; // SUB
            break;
        case 4:
            bytes = {0xd1, modrm_reg(r(2) ? 7 : 4, a)}; // SAR/SHL by 1: AF undefined
            undefined |= CC_A;
            break;
        default:
            bytes = {0x21, modrm_reg(b, a)}; // AND
            break;
        }
        static const uint8_t counts[] = {0, 32, 64, 96, 128, 224, 1, 33};
        bytes.insert(bytes.end(), {0xb1, counts[r(8)]}); // MOV CL, count
        int c = reg();
        // ROL/ROR r32, CL; r/m8 or r/m16 forms too.
        switch (r(3)) {
        case 0:
            bytes.insert(bytes.end(), {0xd3, modrm_reg((int)r(2), c)});
            break;
        case 1:
            bytes.insert(bytes.end(), {0x66, 0xd3, modrm_reg((int)r(2), c)});
            break;
        default:
            bytes.insert(bytes.end(), {0xd2, modrm_reg((int)r(2), c & 3)});
            break;
        }
        Insn in;
        in.bytes = bytes;
        in.undefined = undefined;
        in.what = "rotate by a count from CL after a flag setter";
        return in;
    }

    // A flag reader at the start of a block, entered twice, each time after
    // a flag setter of a random kind: the first is the kind env holds when
    // the block is translated, the second may be any other.
    //     mov ecx, 2
    // top: cmp ecx, 2; jne second; <setter>; jmp l
    // second: <setter>; jmp l
    // l:   <reader>; loop top
    Insn block_entry()
    {
        std::vector<uint8_t> first = flag_setter(), second = flag_setter();
        // Readers, each recording what it found in ESI, EDI, EDX or EBP.
        std::vector<uint8_t> reader;
        uint32_t undefined = 0;
        uint8_t cc = (uint8_t)r(16);
        const std::vector<uint8_t> record = {0x01, 0xc6}; // add esi, eax
        switch (r(10)) {
        case 0: // Jcc over ADD ESI, EBP
            reader = {(uint8_t)(0x70 + cc), 2, 0x01, 0xee};
            break;
        case 1: // SETcc AL
            reader = {0x0f, (uint8_t)(0x90 + cc), 0xc0};
            reader.insert(reader.end(), record.begin(), record.end());
            break;
        case 2: // CMOVcc EDX, EBP
            reader = {0x0f, (uint8_t)(0x40 + cc), 0xd5};
            break;
        case 3: { // ADC / SBB EDI, EBP; DI, BP; AH, DH
            bool adc = r(2);
            switch (r(3)) {
            case 0:
                reader = {(uint8_t)(adc ? 0x11 : 0x19), 0xef};
                break;
            case 1:
                reader = {0x66, (uint8_t)(adc ? 0x11 : 0x19), 0xef};
                break;
            default:
                reader = {(uint8_t)(adc ? 0x10 : 0x18), 0xf4};
                break;
            }
            break;
        }
        case 4: // INC / DEC EDI, then the carry they kept
            reader = {(uint8_t)(r(2) ? 0x47 : 0x4f), 0x83, 0xd6, 0x00}; // adc esi, 0
            break;
        case 5:
        case 6: { // BT EBP / [EBX+d], imm8; then CF or ZF
            if (r(2)) {
                reader = {0x0f, 0xba, 0xe5, (uint8_t)rng()};
            } else {
                reader = {0x0f, 0xba, 0x63, (uint8_t)(4 * r(32)), (uint8_t)rng()};
            }
            static const uint8_t then[][3] = {
                {0x0f, 0x92, 0xc0}, {0x0f, 0x94, 0xc0}, {0x0f, 0x95, 0xc0}, {0x0f, 0x93, 0xc0}};
            const uint8_t *t = then[r(4)];
            reader.insert(reader.end(), t, t + 3);
            reader.insert(reader.end(), record.begin(), record.end());
            if (r(2)) {
                reader.insert(reader.end(), {0x11, 0xef}); // adc edi, ebp
            }
            undefined = CC_O | CC_S | CC_A | CC_P;
            break;
        }
        case 7: // SHL EBP, CL (CL is 2, then 1); then CF or ZF
            reader = {0xd3, 0xe5, 0x0f, (uint8_t)(r(2) ? 0x92 : 0x94), 0xc0};
            reader.insert(reader.end(), record.begin(), record.end());
            undefined = CC_O | CC_A;
            break;
        case 8: // ROL / ROR / RCL / RCR EDI by 1: the other flags materialised
            reader = {0xd1, (uint8_t)(0xc7 | r(4) << 3)};
            break;
        default: // LOOPE / LOOPNE-free ZF readers: SETZ / SETNZ after a JZ
            reader = {0x74, 2, 0x01, 0xee, 0x0f, (uint8_t)(0x94 + r(2)), 0xc0};
            reader.insert(reader.end(), record.begin(), record.end());
            break;
        }
        Insn in;
        in.bytes = {0xb9, 2, 0, 0, 0, 0x83, 0xf9, 0x02, 0x75, (uint8_t)(first.size() + 2)};
        in.bytes.insert(in.bytes.end(), first.begin(), first.end());
        in.bytes.insert(in.bytes.end(), {0xeb, (uint8_t)(second.size() + 2)});
        in.bytes.insert(in.bytes.end(), second.begin(), second.end());
        in.bytes.insert(in.bytes.end(), {0xeb, 0x00});
        in.bytes.insert(in.bytes.end(), reader.begin(), reader.end());
        int back = (int)in.bytes.size() - 5 + 2; // to top, from after the LOOP
        in.bytes.insert(in.bytes.end(), {0xe2, (uint8_t)(-back)});
        // No reader reads AF, which the logic ops and shifts leave undefined.
        in.undefined = undefined | CC_A;
        in.what = "block entry";
        return in;
    }

    // A flag setter or register write, then a guest memory access: a load,
    // a store or a read-modify-write of [EBX + disp8] in the buffer, a push
    // and pop, or (one in four) one of the same on the page after the
    // buffer, which faults with the writes before it still in the block.
    Insn memory_access()
    {
        Insn in;
        switch (r(5)) {
        case 0:
            in = alu_imm();
            break;
        case 1:
            in = unary();
            break;
        case 2:
            in = shift();
            break;
        case 3:
            in = misc();
            break;
        default:
            in = alu();
            break;
        }
        bool fault = r(4) == 0;
        std::vector<uint8_t> access;
        int k = (int)r(6);
        if (k == 5) {
            access = {(uint8_t)(0x50 + any_reg()), (uint8_t)(0x58 + reg())}; // PUSH r; POP r
        } else {
            static const uint8_t opcodes[] = {0x8b, 0x89, 0x01, 0x8a, 0x88};
            access.push_back(opcodes[k]);
            int rr = k >= 3 ? byte_reg() : reg();
            if (fault) {
                uint32_t disp = 0x1000 + 4 * r(64);
                access.push_back((uint8_t)(0x83 | rr << 3)); // [EBX + disp32]
                for (int i = 0; i < 4; i++) {
                    access.push_back((uint8_t)(disp >> (8 * i)));
                }
            } else {
                std::vector<uint8_t> m = mem(rr);
                access.insert(access.end(), m.begin(), m.end());
            }
            if (k == 2) {
                in.undefined_within = in.undefined;
                in.undefined = 0; // the ADD redefines every flag
            }
        }
        in.bytes.insert(in.bytes.end(), access.begin(), access.end());
        in.what += fault ? " + faulting access" : " + access";
        return in;
    }

    // A flag setter, then two to four accesses off EBX at displacements
    // that differ: loads, stores and additions to memory of bytes, words
    // and doublewords at any alignment in the buffer below the stack; one
    // case in five ends with a word or doubleword that runs over the data
    // page's end into the unmapped page after it and faults there.
    Insn shared_base_access()
    {
        Insn in = alu_imm();
        int n = 2 + (int)r(3);
        bool adds = false;
        for (int i = 0; i < n; i++) {
            static const uint8_t opcodes[] = {0x8a, 0x88, 0x00}; // MOV r, m; MOV m, r; ADD m, r
            int kind = (int)r(3);
            int rr;
            std::vector<uint8_t> op = sized({opcodes[kind]}, &rr);
            int size = op.size() == 2 ? 2 : (op[0] & 1) ? 4 : 1;
            uint32_t disp = r(0x1e0 - 4);
            if (i == n - 1 && size > 1 && r(5) == 0) {
                disp = 0x1000 - 1 - r((uint32_t)size - 1);
                in.what += " + page-crossing access";
            }
            adds |= kind == 2;
            in.bytes.insert(in.bytes.end(), op.begin(), op.end());
            in.bytes.push_back((uint8_t)(0x83 | rr << 3)); // [EBX + disp32]
            for (int k = 0; k < 4; k++) {
                in.bytes.push_back((uint8_t)(disp >> (8 * k)));
            }
        }
        if (adds) {
            in.undefined_within = in.undefined;
            in.undefined = 0; // an ADD redefines every flag
        }
        in.what += " + accesses off one base";
        return in;
    }

    Insn any()
    {
        if (r(4) == 0) {
            return more();
        }
        switch (r(10)) {
        case 0:
            return alu_imm();
        case 1:
            return unary();
        case 2:
            return shift();
        case 3:
            return shiftd();
        case 4:
            return muldiv();
        case 5:
            return bcd();
        case 6:
            return flags();
        case 7:
            return misc();
        case 8:
            return r(2) ? stack_branch() : string();
        default:
            return alu();
        }
    }
};

std::string hex(const uint8_t *p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s(2 * n, '0');
    for (size_t i = 0; i < n; i++) {
        s[2 * i] = digits[p[i] >> 4];
        s[2 * i + 1] = digits[p[i] & 15];
    }
    return s;
}

struct Case {
    std::vector<Insn> insns;
    std::vector<uint8_t> code;
    GuestRegs regs;
    uint8_t data[GUEST_DATA_SIZE];
    uint32_t undefined = 0;
    bool forward_jumps = false; // with_forward_jumps made the code
    // Where the machine runners place the code past the start of its first
    // page (the host runner always starts it there).
    uint32_t code_offset = 0;
};

Case make_case(Gen &g, int len, Insn (Gen::*next)())
{
    Case c;
    bool undefined_before = false;
    for (int i = 0; i < len; i++) {
        Insn in = (g.*next)();
        if (in.consumes && undefined_before) {
            // CMP EAX, EAX first: the instruction reads only defined flags.
            in.bytes.insert(in.bytes.begin(), {0x39, 0xc0});
        }
        undefined_before |= in.undefined != 0;
        c.insns.push_back(in);
        c.code.insert(c.code.end(), c.insns.back().bytes.begin(), c.insns.back().bytes.end());
    }
    // Flags left undefined by the last instruction that touched them
    // cannot be compared at the end; be safe and drop any undefined ones
    // that no later instruction redefines completely.
    for (const Insn &in : c.insns) {
        c.undefined |= in.undefined;
    }
    for (int i = 0; i < 8; i++) {
        uint32_t v = g.rng();
        switch (g.r(4)) {
        case 0:
            v &= 0xff;
            break;
        case 1:
            v = (uint32_t)(int32_t)(int16_t)v;
            break;
        default:
            break;
        }
        c.regs.r[i] = v;
    }
    c.regs.r[R_EBX] = GUEST_DATA;
    c.regs.r[R_ESP] = GUEST_DATA + 0x1f0;
    c.regs.eflags = 0x202 | (g.rng() & (CC_C | CC_P | CC_A | CC_Z | CC_S | CC_O));
    for (uint8_t &b : c.data) {
        b = (uint8_t)g.rng();
    }
    return c;
}

// The signal a host exception arrives as.
int signal_of(int vector)
{
    switch (vector) {
    case -1:
        return 0;
    case 0:
        return 8; // SIGFPE
    case 6:
        return 4; // SIGILL
    case 3:
    case 1:
        return 5; // SIGTRAP
    default:
        return 11; // SIGSEGV
    }
}

// A host result: the signal (0 when the code ran to its end), registers
// and flags, and the data buffer as hex.
struct HostResult {
    int sig = 0;
    GuestRegs regs{};
    std::string mem;
};

// Runs CASES natively through RUNNER (working files in the current
// directory); an empty vector when the runner failed.
inline std::vector<HostResult> run_host(const char *runner, const std::vector<Case> &cases)
{
    {
        std::ofstream in("oracle.in");
        for (const Case &c : cases) {
            in << std::hex << c.code.size() << " " << hex(c.code.data(), c.code.size());
            for (uint32_t r : c.regs.r) {
                in << " " << r;
            }
            in << " " << c.regs.eflags << " " << hex(c.data, GUEST_DATA_SIZE) << "\n";
        }
    }
    std::string cmd = std::string(runner) + " < oracle.in > oracle.out";
    std::vector<HostResult> results;
    if (system(cmd.c_str()) != 0) {
        ADD_FAILURE() << cmd << " failed";
        return results;
    }
    std::ifstream out("oracle.out");
    std::string line;
    while (std::getline(out, line)) {
        std::istringstream ls(line);
        HostResult h;
        ls >> std::hex >> h.sig;
        for (uint32_t &r : h.regs.r) {
            ls >> r;
        }
        ls >> h.regs.eflags >> h.mem;
        results.push_back(h);
    }
    if (results.size() != cases.size()) {
        ADD_FAILURE() << "runner output ends early";
        results.clear();
    }
    return results;
}

// Why OURS differs from HOST for case C (empty when it matches): the signal
// our exception VECTOR arrives as, then registers, defined flags and memory
// when the code ran to its end.
inline std::string oracle_mismatch(const Case &c, const HostResult &host, int vector,
                                   const GuestRegs &ours, const std::string &ours_mem)
{
    std::ostringstream why;
    if (signal_of(vector) != host.sig) {
        why << "signal " << host.sig << " vs vector " << vector;
        return why.str();
    }
    if (host.sig != 0) {
        return "";
    }
    uint32_t mask = ALL_FLAGS & ~c.undefined;
    for (int r = 0; r < 8; r++) {
        if (ours.r[r] != host.regs.r[r]) {
            why << " reg" << r << " " << std::hex << ours.r[r] << " vs " << host.regs.r[r];
        }
    }
    if ((ours.eflags & mask) != (host.regs.eflags & mask)) {
        why << " eflags " << std::hex << ours.eflags << " vs " << host.regs.eflags << " mask "
            << mask;
    }
    if (ours_mem != host.mem) {
        size_t at = 0;
        while (at < host.mem.size() && at < ours_mem.size() && host.mem[at] == ours_mem[at]) {
            at++;
        }
        why << " memory differs at byte " << std::dec << at / 2 << " (" << host.mem.size() / 2
            << " bytes from the host)";
    }
    return why.str();
}

inline std::string describe(const Case &c)
{
    std::string what;
    for (const Insn &in : c.insns) {
        what += in.what + " [" + hex(in.bytes.data(), in.bytes.size()) + "] ";
    }
    return what;
}

// The code of PIECES with forward conditional jumps over random stretches
// of them: before a piece, now and then, a jump over the next zero to three
// pieces (to the code's end at most), nested and overlapping as they come.
// Every encoding: Jcc rel8 and rel32 for all sixteen conditions, Jcc rel16
// (66, taken to EIP & 0xffff, far outside the code), JECXZ and JCXZ (67),
// LOOP, LOOPE and LOOPNE with ECX and with CX (67).  The flags a jump reads
// come from a CMP or ADD of random registers just before it (every flag
// defined; SUB and ADD kinds), or, while no piece before it has left a flag
// undefined, from whatever came last.  Now and then a JMP to the next
// instruction ends the block, so that jumps over it leave the block from
// where they were.  WHAT gets the jumps, in order.  LOOPED says the code
// runs again after itself: a jump's flags may then come from any piece.
// IF_ELSE makes about half of the conditional jumps the head of an if/else:
// the jump goes to the else arm, and a JMP (rel8, rel32, now and then rel16,
// taken to EIP & 0xffff) closes the then arm, over the next zero to three
// pieces; arms nest and overlap as they come.
inline std::vector<uint8_t> with_forward_jumps(Gen &g, const std::vector<Insn> &pieces,
                                               std::string *what, bool looped = false,
                                               bool if_else = false)
{
    enum Kind { NONE, JCC8, JCC32, JCC16, JCXZ, LOOPS };
    struct Jump {
        Kind kind = NONE;
        bool block_end = false;    // a JMP +0 comes first
        std::vector<uint8_t> head; // flag setter and the jump's opcode bytes
        size_t target = 0;         // the piece jumped to (pieces.size(): the end)
    };
    size_t n = pieces.size();
    std::vector<Jump> jumps(n);
    // The JMP that closes a then arm, placed before its piece: 0 none, else
    // its displacement's size; ELSE_END the piece it goes to.
    std::vector<int> closer(n + 1, 0);
    std::vector<size_t> else_end(n + 1, 0);
    std::vector<bool> to_else(n, false); // the jump goes past the closer
    bool all_defined = true;
    for (size_t i = 0; i < n && looped; i++) {
        all_defined &= pieces[i].undefined == 0;
    }
    for (size_t i = 0; i < n; i++) {
        Jump &j = jumps[i];
        bool defined_here = all_defined;
        all_defined &= pieces[i].undefined == 0;
        j.block_end = g.r(8) == 0;
        if (g.r(2)) {
            continue;
        }
        j.target = i + g.r((uint32_t)std::min<size_t>(3, n - i) + 1);
        uint32_t k = g.r(20);
        j.kind = k < 10 ? JCC8 : k < 15 ? JCC32 : k < 16 ? JCC16 : k < 18 ? JCXZ : LOOPS;
        if (if_else && j.kind != JCC16 && j.target > i && !closer[j.target] && g.r(2)) {
            size_t m = j.target;
            uint32_t c = g.r(10);
            closer[m] = c < 5 ? 1 : c < 9 ? 4 : 2;
            else_end[m] = m + g.r((uint32_t)std::min<size_t>(3, n - m) + 1);
            to_else[i] = true;
        }
        uint8_t cc = (uint8_t)g.r(16), loop = (uint8_t)(0xe0 + g.r(3));
        bool reads_flags = j.kind == JCC8 || j.kind == JCC32 || j.kind == JCC16 ||
                           (j.kind == LOOPS && loop != 0xe2);
        if (reads_flags && (!defined_here || g.r(3))) {
            int a = g.any_reg(), b = g.any_reg();
            if (g.r(2)) {
                j.head = {0x39, (uint8_t)(0xc0 | b << 3 | a)}; // cmp a, b
            } else {
                j.head = {0x01, (uint8_t)(0xc0 | b << 3 | g.reg())}; // add r, b
            }
        }
        switch (j.kind) {
        case JCC8:
            j.head.push_back((uint8_t)(0x70 + cc));
            break;
        case JCC32:
            j.head.insert(j.head.end(), {0x0f, (uint8_t)(0x80 + cc)});
            break;
        case JCC16:
            j.head.insert(j.head.end(), {0x66, 0x0f, (uint8_t)(0x80 + cc)});
            break;
        case JCXZ:
        case LOOPS:
            if (g.r(2)) {
                j.head.push_back(0x67);
            }
            j.head.push_back(j.kind == JCXZ ? 0xe3 : loop);
            break;
        case NONE:
            break;
        }
    }
    // Lays the code out; a short displacement that does not fit widens
    // (Jcc) or drops its jump, and the layout is made again.
    auto disp_size = [](Kind k) { return k == JCC32 ? 4 : k == JCC16 ? 2 : 1; };
    std::vector<size_t> at(n + 1), closer_at(n + 1), else_at(n + 1);
    auto closer_size = [&](size_t m) {
        return closer[m] == 0 ? 0 : closer[m] == 2 ? 4 : 1 + closer[m];
    };
    for (;;) {
        size_t pos = 0;
        for (size_t i = 0; i <= n; i++) {
            closer_at[i] = pos;
            pos += closer_size(i);
            else_at[i] = pos;
            if (i == n) {
                break;
            }
            pos += jumps[i].block_end ? 2 : 0;
            if (jumps[i].kind != NONE) {
                pos += jumps[i].head.size() + disp_size(jumps[i].kind);
            }
            at[i] = pos;
            pos += pieces[i].bytes.size();
        }
        at[n] = pos;
        auto jump_to = [&](size_t i) { return to_else[i] ? else_at[jumps[i].target] : at[jumps[i].target]; };
        bool changed = false;
        for (size_t m = 0; m <= n; m++) {
            if (closer[m] == 1 && at[else_end[m]] - else_at[m] > 127) {
                closer[m] = 4;
                changed = true;
            }
        }
        for (size_t i = 0; i < n; i++) {
            Jump &j = jumps[i];
            if (j.kind == NONE || disp_size(j.kind) != 1 || jump_to(i) - at[i] <= 127) {
                continue;
            }
            if (j.kind == JCC8) {
                j.kind = JCC32;
                uint8_t cc = j.head.back() - 0x70;
                j.head.back() = 0x0f;
                j.head.push_back((uint8_t)(0x80 + cc));
            } else {
                j.kind = NONE;
            }
            changed = true;
        }
        if (!changed) {
            break;
        }
    }
    auto jump_to = [&](size_t i) { return to_else[i] ? else_at[jumps[i].target] : at[jumps[i].target]; };
    std::vector<uint8_t> code;
    auto put_closer = [&](size_t m) {
        if (!closer[m]) {
            return;
        }
        uint32_t disp = (uint32_t)(at[else_end[m]] - else_at[m]);
        if (closer[m] == 1) {
            code.insert(code.end(), {0xeb, (uint8_t)disp});
        } else if (closer[m] == 4) {
            code.insert(code.end(), {0xe9, (uint8_t)disp, (uint8_t)(disp >> 8),
                                     (uint8_t)(disp >> 16), (uint8_t)(disp >> 24)});
        } else {
            uint32_t far = g.r(0x100); // taken to EIP & 0xffff, outside the code
            code.insert(code.end(), {0x66, 0xe9, (uint8_t)far, (uint8_t)(far >> 8)});
        }
        *what += "[jmp/" + std::to_string(closer[m] == 2 ? 2 : closer[m]) + " to piece " +
                 std::to_string(else_end[m]) + "] ";
    };
    for (size_t i = 0; i < n; i++) {
        const Jump &j = jumps[i];
        put_closer(i);
        if (j.block_end) {
            code.insert(code.end(), {0xeb, 0x00});
            *what += "[jmp +0] ";
        }
        if (j.kind != NONE) {
            code.insert(code.end(), j.head.begin(), j.head.end());
            uint32_t disp = (uint32_t)(jump_to(i) - at[i]);
            if (j.kind == JCC16) {
                disp = g.r(0x100); // its target wraps outside the code
            }
            for (int b = 0; b < disp_size(j.kind); b++) {
                code.push_back((uint8_t)(disp >> (8 * b)));
            }
            *what += "[" + hex(j.head.data(), j.head.size()) + " to " +
                     (to_else[i] ? "the else arm before piece " : "piece ") +
                     std::to_string(j.target) + "] ";
        }
        code.insert(code.end(), pieces[i].bytes.begin(), pieces[i].bytes.end());
    }
    put_closer(n);
    return code;
}

// A case of LEN instructions from NEXT with forward jumps over them.
inline Case make_forward_jump_case(Gen &g, int len, Insn (Gen::*next)(), bool if_else = false)
{
    Case c = make_case(g, len, next);
    Insn jumps;
    jumps.what = "jumps: ";
    c.code = with_forward_jumps(g, c.insns, &jumps.what, false, if_else);
    c.forward_jumps = true;
    c.insns.insert(c.insns.begin(), jumps);
    return c;
}

// The seeded cases of one run, each from MAKE: ZUVO_ORACLE_CASES raises the
// count.
template <typename Make>
inline std::vector<Case> seeded_cases(unsigned seed, int default_cases, Make make)
{
    int ncases = getenv("ZUVO_ORACLE_CASES") ? atoi(getenv("ZUVO_ORACLE_CASES")) : default_cases;
    Gen g(seed);
    std::vector<Case> cases;
    for (int i = 0; i < ncases; i++) {
        cases.push_back(make(g));
    }
    return cases;
}

inline std::vector<Case> oracle_cases(unsigned seed, Insn (Gen::*next)(), int default_cases)
{
    return seeded_cases(seed, default_cases,
                        [&](Gen &g) { return make_case(g, 1 + (int)g.r(6), next); });
}

// The same with forward jumps over the instructions (longer sequences).
inline std::vector<Case> forward_jump_cases(unsigned seed, Insn (Gen::*next)(), int default_cases,
                                            bool if_else = false)
{
    return seeded_cases(seed, default_cases, [&](Gen &g) {
        return make_forward_jump_case(g, 2 + (int)g.r(10), next, if_else);
    });
}

} // namespace
