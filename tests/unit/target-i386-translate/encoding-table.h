// Every encoding of the integer instructions with a byte operand, and of
// their word and doubleword forms: each ModRM reg/rm register pair, the
// memory form for each reg field, every LOCK placement (legal on a memory
// destination of the lockable instructions, #UD everywhere else), run from
// a handful of register states chosen so that compares both succeed and
// fail, divides both fit and overflow and shift counts cross the operand
// width.  The cases feed the host-CPU oracle of both translator harnesses.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "oracle-gen.h"

namespace
{

// The memory operand of every memory form: [disp32], so that no register
// has to hold an address and every register keeps a value of its own.
constexpr uint32_t MEM_OPERAND = GUEST_DATA + 0x40;

constexpr uint32_t ARITH_FLAGS = CC_C | CC_P | CC_A | CC_Z | CC_S | CC_O;

// Where a form's second source comes from when a state makes it equal to
// the first: an immediate takes the r/m operand's value, otherwise the
// accumulator does (the comparand of CMPXCHG).
enum class Match { Acc, Imm, None };

// The immediate a form carries after its ModRM bytes.
enum class Imm { None, Op, Byte, Count };

struct EncodingForm {
    std::vector<uint8_t> bytes; // prefixes, opcode, ModRM and displacement
    std::string what;
    int bits = 8;           // operand size
    int rm = -1;            // r/m register, -1 for the memory operand
    Imm imm = Imm::None;    // Op: an immediate of the operand size; Byte: imm8
    uint8_t count = 0;      // the immediate of Imm::Count
    uint32_t undefined = 0; // flags left undefined whatever the state
    int shift = -1;         // group-2 operation, whose undefined flags follow the count
    bool by_cl = false;     // the count is CL
    bool faults = false;    // raises #UD from any state: one state is enough
    Match match = Match::Acc;
};

// A register state, with the immediates its forms carry.
struct EncodingState {
    const char *name;
    GuestRegs regs;
    uint32_t imm;               // truncated to the immediate's size
    bool match;                 // the second source is made equal to the r/m operand
    std::array<uint8_t, 4> mem; // the memory operand's bytes
};

// Distinct bytes in every byte register and distinct words in every word
// register; the same with the comparand equal to the r/m operand; small
// values under which most divides fit; CL counts of 9, 17 and 32 (masked
// to 0), each with its own input flags.
inline const std::vector<EncodingState> &encoding_states()
{
    static const std::vector<EncodingState> states = {
        {"distinct",
         {{0x12340381, 0x5678a503, 0x9abc7ff0, 0xdef0c655, GUEST_DATA + 0x1f0, 0x7fff8000,
           0x0000ffff, 0x80000001},
          0x202},
         0x8e71f09c,
         false,
         {0xd2, 0x3b, 0x91, 0xe4}},
        {"matched",
         {{0x12340381, 0x5678a503, 0x9abc7ff0, 0xdef0c655, GUEST_DATA + 0x1f0, 0x7fff8000,
           0x0000ffff, 0x80000001},
          0x202 | ARITH_FLAGS},
         0,
         true,
         {0xd2, 0x3b, 0x91, 0xe4}},
        {"small",
         {{0x00000064, 0x00001107, 0x00000001, 0x00002b03, 0x200001f0, 0x00008001, 0x0000fffe,
           0x00000003},
          0x202 | CC_C},
         0x00000001,
         false,
         {0x05, 0x00, 0x00, 0x00}},
        {"count-9",
         {{0xffff8009, 0x1234f709, 0x00000980, 0x7fff00ff, 0x80008009, 0x0000ffff, 0x00008009,
           0xffff8009},
          0x202 | CC_Z | CC_S | CC_P},
         0x80000000,
         false,
         {0x09, 0x80, 0xff, 0xff}},
        {"count-17",
         {{0x7fffff7f, 0x00010011, 0x8000007f, 0x00017f80, 0x0000ffff, 0x7fffffff, 0x80000000,
           0x0000007f},
          0x202 | CC_O | CC_A | CC_C},
         0x7fffffff,
         false,
         {0x7f, 0xff, 0xff, 0x7f}},
        {"count-32",
         {{0x00000080, 0xffffff20, 0x000001ff, 0x80018080, 0x00000000, 0x00000001, 0xffff0000,
           0x00010000},
          0x202 | CC_S},
         0xffffffff,
         false,
         {0x80, 0x00, 0x00, 0x80}},
    };
    return states;
}

// The flags a group-2 operation OP on BITS bits leaves undefined for COUNT.
inline uint32_t shift_undefined(int op, int bits, unsigned count)
{
    unsigned c = count & 31;
    if (c == 0) {
        return 0;
    }
    uint32_t u = c != 1 ? CC_O : 0;
    if (op >= 4) {
        u |= CC_A;
        if (op != 7 && (int)c >= bits) {
            u |= CC_C;
        }
    }
    return u;
}

class EncodingTable
{
  public:
    explicit EncodingTable(int bits) : bits_(bits) {}

    std::vector<EncodingForm> forms;

    // The operand-size prefix and the low opcode bit of the size.
    std::vector<uint8_t> op(std::initializer_list<uint8_t> opcode) const
    {
        std::vector<uint8_t> b;
        if (bits_ == 16) {
            b.push_back(0x66);
        }
        b.insert(b.end(), opcode);
        return b;
    }
    uint8_t w() const { return bits_ == 8 ? 0 : 1; }

    // Adds FORM with ModRM reg REG for each r/m register and the memory
    // operand; the LOCK prefixed copy of each too.  LOCKABLE: LOCK is legal
    // on the memory form.
    void add_rm(EncodingForm form, int reg, bool lockable)
    {
        for (int rm = -1; rm < 8; rm++) {
            EncodingForm f = form;
            f.rm = rm;
            if (rm < 0) {
                f.bytes.push_back((uint8_t)(reg << 3 | 5));
                for (int i = 0; i < 4; i++) {
                    f.bytes.push_back((uint8_t)(MEM_OPERAND >> (8 * i)));
                }
            } else {
                f.bytes.push_back((uint8_t)(0xc0 | reg << 3 | rm));
            }
            add_with_lock(f, lockable && rm < 0);
        }
    }

    void add_with_lock(const EncodingForm &f, bool lock_legal)
    {
        forms.push_back(f);
        EncodingForm locked = f;
        locked.bytes.insert(locked.bytes.begin(), 0xf0);
        locked.what = "lock " + f.what;
        locked.faults = f.faults || !lock_legal;
        forms.push_back(locked);
    }

    EncodingForm form(std::vector<uint8_t> bytes, std::string what) const
    {
        EncodingForm f;
        f.bytes = std::move(bytes);
        f.what = std::move(what) + " " + std::to_string(bits_);
        f.bits = bits_;
        return f;
    }

    // ADD OR ADC SBB AND SUB XOR CMP in both directions, the accumulator
    // forms and the immediate group.
    void alu()
    {
        for (int o = 0; o < 8; o++) {
            uint32_t undefined = (o == 1 || o == 4 || o == 6) ? CC_A : 0;
            bool lockable = o != 7;
            for (int dir = 0; dir < 2; dir++) {
                for (int reg = 0; reg < 8; reg++) {
                    EncodingForm f = form(op({(uint8_t)(o * 8 + 2 * dir + w())}), "alu");
                    f.undefined = undefined;
                    add_rm(f, reg, lockable && dir == 0);
                }
            }
            EncodingForm acc = form(op({(uint8_t)(o * 8 + 4 + w())}), "alu acc imm");
            acc.rm = R_EAX;
            acc.imm = Imm::Op;
            acc.match = Match::Imm;
            acc.undefined = undefined;
            add_with_lock(acc, false);
            std::vector<uint8_t> group =
                bits_ == 8 ? std::vector<uint8_t>{0x80, 0x82} : std::vector<uint8_t>{0x81, 0x83};
            for (uint8_t g : group) {
                EncodingForm f = form(op({g}), "alu group imm");
                f.imm = (g & 3) == 3 ? Imm::Byte : Imm::Op;
                f.match = Match::Imm;
                f.undefined = undefined;
                add_rm(f, o, lockable);
            }
        }
    }

    void mov()
    {
        for (int dir = 0; dir < 2; dir++) {
            for (int reg = 0; reg < 8; reg++) {
                add_rm(form(op({(uint8_t)(0x88 + 2 * dir + w())}), "mov"), reg, false);
            }
        }
        EncodingForm imm = form(op({(uint8_t)(0xc6 + w())}), "mov imm");
        imm.imm = Imm::Op;
        add_rm(imm, 0, false);
        for (int r = 0; r < 8; r++) {
            EncodingForm f = form(op({(uint8_t)((bits_ == 8 ? 0xb0 : 0xb8) + r)}), "mov reg imm");
            f.imm = Imm::Op;
            f.rm = r;
            add_with_lock(f, false);
        }
        // MOV accumulator to and from [moffs32].
        for (int dir = 0; dir < 2; dir++) {
            EncodingForm f = form(op({(uint8_t)(0xa0 + 2 * dir + w())}), "mov moffs");
            for (int i = 0; i < 4; i++) {
                f.bytes.push_back((uint8_t)(MEM_OPERAND >> (8 * i)));
            }
            add_with_lock(f, false);
        }
    }

    void xchg()
    {
        for (int reg = 0; reg < 8; reg++) {
            add_rm(form(op({(uint8_t)(0x86 + w())}), "xchg"), reg, true);
        }
        if (bits_ != 8) {
            for (int r = 0; r < 8; r++) {
                EncodingForm f = form(op({(uint8_t)(0x90 + r)}), "xchg acc");
                f.rm = r;
                add_with_lock(f, false);
            }
        }
    }

    void xadd()
    {
        for (int reg = 0; reg < 8; reg++) {
            add_rm(form(op({0x0f, (uint8_t)(0xc0 + w())}), "xadd"), reg, true);
        }
    }

    void cmpxchg()
    {
        for (int reg = 0; reg < 8; reg++) {
            add_rm(form(op({0x0f, (uint8_t)(0xb0 + w())}), "cmpxchg"), reg, true);
        }
    }

    void test()
    {
        for (int reg = 0; reg < 8; reg++) {
            EncodingForm f = form(op({(uint8_t)(0x84 + w())}), "test");
            f.undefined = CC_A;
            add_rm(f, reg, false);
        }
        EncodingForm acc = form(op({(uint8_t)(0xa8 + w())}), "test acc imm");
        acc.rm = R_EAX;
        acc.imm = Imm::Op;
        acc.match = Match::Imm;
        acc.undefined = CC_A;
        add_with_lock(acc, false);
        for (int reg = 0; reg < 2; reg++) {
            EncodingForm f = form(op({(uint8_t)(0xf6 + w())}), "test imm");
            f.imm = Imm::Op;
            f.match = Match::Imm;
            f.undefined = CC_A;
            add_rm(f, reg, false);
        }
    }

    // SETcc has only a byte form; its ModRM reg field is ignored.
    void setcc()
    {
        if (bits_ != 8) {
            return;
        }
        for (int cc = 0; cc < 16; cc++) {
            for (int reg = 0; reg < 8; reg++) {
                add_rm(form({0x0f, (uint8_t)(0x90 + cc)}, "setcc"), reg, false);
            }
        }
    }

    // ROL ROR RCL RCR SHL SHR SAL SAR by 1, by CL and by immediate counts.
    void shift()
    {
        static const uint8_t counts[] = {0, 1, 2, 7, 8, 9, 15, 16, 17, 31, 32};
        for (int o = 0; o < 8; o++) {
            EncodingForm by1 = form(op({(uint8_t)(0xd0 + w())}), "shift by 1");
            by1.shift = o;
            by1.count = 1;
            add_rm(by1, o, false);
            EncodingForm by_cl = form(op({(uint8_t)(0xd2 + w())}), "shift by cl");
            by_cl.shift = o;
            by_cl.by_cl = true;
            add_rm(by_cl, o, false);
            for (uint8_t c : counts) {
                EncodingForm f = form(op({(uint8_t)(0xc0 + w())}), "shift by imm");
                f.shift = o;
                f.imm = Imm::Count;
                f.count = c;
                add_rm(f, o, false);
            }
        }
    }

    void incdec()
    {
        for (int reg = 0; reg < 2; reg++) {
            add_rm(form(op({(uint8_t)(0xfe + w())}), "inc/dec"), reg, true);
        }
        if (bits_ != 8) {
            for (int r = 0; r < 16; r++) {
                EncodingForm f = form(op({(uint8_t)(0x40 + r)}), "inc/dec reg");
                f.rm = r & 7;
                add_with_lock(f, false);
            }
        }
    }

    void notneg()
    {
        for (int reg = 2; reg < 4; reg++) {
            add_rm(form(op({(uint8_t)(0xf6 + w())}), "not/neg"), reg, true);
        }
    }

    // MUL IMUL DIV IDIV of the accumulator; the three IMUL forms of a
    // register by r/m (no byte form).
    void muldiv()
    {
        for (int reg = 4; reg < 8; reg++) {
            EncodingForm f = form(op({(uint8_t)(0xf6 + w())}), "mul/div");
            f.undefined = reg < 6 ? (CC_S | CC_Z | CC_A | CC_P) : ARITH_FLAGS;
            add_rm(f, reg, false);
        }
        if (bits_ == 8) {
            return;
        }
        for (int reg = 0; reg < 8; reg++) {
            for (int k = 0; k < 3; k++) {
                EncodingForm f = k == 0 ? form(op({0x0f, 0xaf}), "imul")
                                        : form(op({(uint8_t)(k == 1 ? 0x69 : 0x6b)}), "imul imm");
                f.imm = k == 0 ? Imm::None : k == 1 ? Imm::Op : Imm::Byte;
                f.undefined = CC_S | CC_Z | CC_A | CC_P;
                add_rm(f, reg, false);
            }
        }
    }

    // MOVZX and MOVSX into registers of this size from r/m8, and from
    // r/m16 into doubleword registers.
    void movx()
    {
        if (bits_ == 8) {
            return;
        }
        for (uint8_t o : {0xb6, 0xbe, 0xb7, 0xbf}) {
            for (int reg = 0; reg < 8; reg++) {
                EncodingForm f = form(op({0x0f, o}), "movzx/movsx");
                f.match = Match::None;
                add_rm(f, reg, false);
            }
        }
    }

    // CRC32 of r/m8, r/m16 and r/m32 into a doubleword register.
    void crc32()
    {
        for (int reg = 0; reg < 8; reg++) {
            EncodingForm f = form(op({0xf2, 0x0f, 0x38, (uint8_t)(0xf0 + w())}), "crc32");
            f.match = Match::None;
            add_rm(f, reg, false);
        }
    }

  private:
    int bits_;
};

// The families of the table, each a test of its own.
enum class EncodingFamily {
    Alu,
    Mov,
    Xchg,
    Xadd,
    Cmpxchg,
    Test,
    Setcc,
    Shift,
    IncDec,
    NotNeg,
    MulDiv,
    Movx,
    Crc32
};

inline const char *encoding_family_name(EncodingFamily f)
{
    static const char *const names[] = {"Alu",    "Mov",   "Xchg",  "Xadd",   "Cmpxchg",
                                        "Test",   "Setcc", "Shift", "IncDec", "NotNeg",
                                        "MulDiv", "Movx",  "Crc32"};
    return names[(int)f];
}

inline std::vector<EncodingForm> encoding_forms(EncodingFamily family, int bits)
{
    EncodingTable t(bits);
    switch (family) {
    case EncodingFamily::Alu:
        t.alu();
        break;
    case EncodingFamily::Mov:
        t.mov();
        break;
    case EncodingFamily::Xchg:
        t.xchg();
        break;
    case EncodingFamily::Xadd:
        t.xadd();
        break;
    case EncodingFamily::Cmpxchg:
        t.cmpxchg();
        break;
    case EncodingFamily::Test:
        t.test();
        break;
    case EncodingFamily::Setcc:
        t.setcc();
        break;
    case EncodingFamily::Shift:
        t.shift();
        break;
    case EncodingFamily::IncDec:
        t.incdec();
        break;
    case EncodingFamily::NotNeg:
        t.notneg();
        break;
    case EncodingFamily::MulDiv:
        t.muldiv();
        break;
    case EncodingFamily::Movx:
        t.movx();
        break;
    case EncodingFamily::Crc32:
        t.crc32();
        break;
    }
    return std::move(t.forms);
}

// One test of the table: a family at one operand size.
struct EncodingParam {
    EncodingFamily family;
    int bits;
};

inline std::vector<EncodingParam> encoding_params()
{
    std::vector<EncodingParam> params;
    for (int f = 0; f <= (int)EncodingFamily::Crc32; f++) {
        for (int bits : {8, 16, 32}) {
            EncodingFamily family = (EncodingFamily)f;
            if (!encoding_forms(family, bits).empty()) {
                params.push_back({family, bits});
            }
        }
    }
    return params;
}

inline std::string encoding_param_name(const testing::TestParamInfo<EncodingParam> &info)
{
    return std::string(encoding_family_name(info.param.family)) + "_" +
           std::to_string(info.param.bits);
}

// The host has SSE4.2 (CRC32); the CPU that runs the table is given it too.
inline void encoding_cpu_features(CPUX86State *env)
{
    env->features[FEAT_1_ECX] |= 1u << 20;
}

// The value of register operand RM (AH..BH for 4..7 in byte forms) or of
// the memory operand, at BITS bits.
inline uint32_t operand_value(const GuestRegs &g, const uint8_t *data, int rm, int bits)
{
    if (rm < 0) {
        uint32_t v = 0;
        for (int i = 0; i < bits / 8; i++) {
            v |= (uint32_t)data[MEM_OPERAND - GUEST_DATA + i] << (8 * i);
        }
        return v;
    }
    if (bits == 8) {
        return (g.r[rm & 3] >> (rm & 4 ? 8 : 0)) & 0xff;
    }
    return bits == 16 ? g.r[rm] & 0xffff : g.r[rm];
}

inline uint32_t size_mask(int bits)
{
    return bits == 32 ? 0xffffffffu : (1u << bits) - 1;
}

// Case of FORM from STATE.
inline Case encoding_case(const EncodingForm &form, const EncodingState &state, int index)
{
    Case c;
    c.regs = state.regs;
    std::mt19937 rng(1000u + (unsigned)index);
    for (uint8_t &b : c.data) {
        b = (uint8_t)rng();
    }
    for (int i = 0; i < 4; i++) {
        c.data[MEM_OPERAND - GUEST_DATA + i] = state.mem[i];
    }
    uint32_t imm = state.imm;
    uint32_t mask = size_mask(form.bits);
    if (state.match) {
        uint32_t v = operand_value(c.regs, c.data, form.rm, form.bits);
        if (form.match == Match::Imm) {
            imm = v;
        } else if (form.match == Match::Acc) {
            c.regs.r[R_EAX] = (c.regs.r[R_EAX] & ~mask) | v;
        }
    }
    Insn in;
    in.bytes = form.bytes;
    int imm_bytes = form.imm == Imm::Op ? form.bits / 8 : form.imm == Imm::None ? 0 : 1;
    if (form.imm == Imm::Count) {
        imm = form.count;
    }
    for (int i = 0; i < imm_bytes; i++) {
        in.bytes.push_back((uint8_t)(imm >> (8 * i)));
    }
    in.undefined = form.undefined;
    if (form.shift >= 0) {
        unsigned count = form.by_cl ? c.regs.r[R_ECX] & 0xff : form.count;
        in.undefined |= shift_undefined(form.shift, form.bits, count);
    }
    in.what = form.what + " from " + state.name;
    c.code = in.bytes;
    c.undefined = in.undefined;
    c.insns.push_back(std::move(in));
    return c;
}

// Every form of FAMILY at BITS bits from every state (a form that raises
// #UD whatever the state from the first state only).
inline std::vector<Case> encoding_cases(EncodingFamily family, int bits)
{
    std::vector<Case> cases;
    const std::vector<EncodingState> &states = encoding_states();
    for (const EncodingForm &f : encoding_forms(family, bits)) {
        for (size_t s = 0; s < (f.faults ? 1 : states.size()); s++) {
            cases.push_back(encoding_case(f, states[s], (int)s));
        }
    }
    return cases;
}

// Every form of every family at BITS bits.
inline std::vector<Case> encoding_cases(int bits)
{
    std::vector<Case> cases;
    for (const EncodingParam &p : encoding_params()) {
        if (p.bits == bits) {
            std::vector<Case> more = encoding_cases(p.family, bits);
            cases.insert(cases.end(), more.begin(), more.end());
        }
    }
    return cases;
}

} // namespace
