// ADC and SBB in carry chains against the host CPU and the reference shape:
// every encoding of the two (every register pair, the byte registers among
// them, memory on either side, the accumulator and group immediates and
// 0x83's sign-extended byte, at each size), each after every kind of carry
// source (ADD, SUB, CMP, ADC and SBB, other sizes, a memory operand on
// either side, CLC, STC or CMC, INC or DEC keeping the carry, or the kind
// unknown at the block's start) and before a follower that goes on with
// the chain, reads the flags with PUSHF, changes the carry between or
// faults on an access inside the chain.  The faster shape keeps a dword
// chain's carry in the host's carry flag where nothing between can change
// it; a fault's EFLAGS and registers must be the reference's.  A loop of
// such a chain run while NMIs come from another thread: each NMI taken at
// its top sees the registers and the carry of a pass boundary.
#include "nmi-loop.h"
#include "shape-oracle.h"

namespace
{

// One ADC or SBB encoding: its bytes, the register it writes (-1: memory)
// and its operand size.
struct CarryForm {
    std::vector<uint8_t> bytes;
    int dst = -1;
    int size = 32;
    bool faults = false;
    std::string what;
    bool adc = true, imm_zero = false;
};

// The operand-size prefix and opcode of the SIZE form of byte opcode OPC.
std::vector<uint8_t> sized_opcode(int size, uint8_t opc)
{
    if (size == 8) {
        return {opc};
    }
    if (size == 16) {
        return {0x66, (uint8_t)(opc | 1)};
    }
    return {(uint8_t)(opc | 1)};
}

// The modrm bytes of a memory operand off EBX with REG: inside the data
// buffer, or on the unmapped page after it.
std::vector<uint8_t> mem_operand(int reg, bool fault, uint8_t disp)
{
    if (!fault) {
        return {(uint8_t)(0x43 | reg << 3), disp};
    }
    uint32_t d = 0x1000 + disp;
    return {(uint8_t)(0x83 | reg << 3), (uint8_t)d, (uint8_t)(d >> 8), 0, 0};
}

void push_imm(std::vector<uint8_t> &b, uint32_t v, int bytes)
{
    for (int i = 0; i < bytes; i++) {
        b.push_back((uint8_t)(v >> (8 * i)));
    }
}

// Immediates around the carry's edges, one of them random.
std::vector<uint32_t> edge_immediates(Gen &g, int bytes)
{
    uint32_t top = bytes == 1 ? 0x80 : bytes == 2 ? 0x8000 : 0x80000000;
    return {0, 1, top - 1, top, top * 2 - 1, (uint32_t)g.rng()};
}

// Every encoding of ADC and SBB.
std::vector<CarryForm> every_carry_form(Gen &g)
{
    std::vector<CarryForm> forms;
    for (bool adc : {true, false}) {
        const std::string name = adc ? "adc" : "sbb";
        const uint8_t base = adc ? 0x10 : 0x18;
        const int ext = adc ? 2 : 3;
        for (int size : {8, 16, 32}) {
            const std::string sz = std::to_string(size);
            // 10-13 / 18-1B: r/m, r and r, r/m.
            for (int dir = 0; dir < 2; dir++) {
                std::vector<uint8_t> opc = sized_opcode(size, (uint8_t)(base + 2 * dir));
                for (int reg = 0; reg < 8; reg++) {
                    for (int rm = 0; rm < 8; rm++) {
                        int dst = dir ? reg : rm;
                        if (size != 8 && dst == R_ESP) {
                            continue;
                        }
                        CarryForm f{opc, dst, size, false, name + sz + " reg, reg"};
                        f.bytes.push_back(g.modrm_reg(reg, rm));
                        forms.push_back(f);
                    }
                    for (bool fault : {false, true}) {
                        if (dir && size != 8 && reg == R_ESP) {
                            continue;
                        }
                        CarryForm f{opc, dir ? reg : -1, size, fault,
                                    name + sz + (dir ? " reg, mem" : " mem, reg")};
                        std::vector<uint8_t> m = mem_operand(reg, fault, (uint8_t)(4 * g.r(30)));
                        f.bytes.insert(f.bytes.end(), m.begin(), m.end());
                        forms.push_back(f);
                    }
                }
            }
            const int imm_bytes = size / 8;
            // 14/15, 1C/1D: AL, AX or EAX with an immediate.
            for (uint32_t imm : edge_immediates(g, imm_bytes)) {
                CarryForm f{sized_opcode(size, (uint8_t)(base + 4)), R_EAX, size, false,
                            name + sz + " acc, imm"};
                push_imm(f.bytes, imm, imm_bytes);
                f.adc = adc;
                f.imm_zero = imm == 0;
                forms.push_back(f);
            }
            // 80/82 (bytes), 81 and 83 (sign-extended byte): r/m, imm.
            std::vector<std::pair<uint8_t, int>> groups;
            if (size == 8) {
                groups = {{0x80, 1}, {0x82, 1}};
            } else {
                groups = {{0x81, imm_bytes}, {0x83, 1}};
            }
            for (auto [group, bytes] : groups) {
                std::vector<uint8_t> opc = sized_opcode(size, group);
                const std::string what = name + sz + " r/m, imm (" + hex(&group, 1) + ")";
                for (uint32_t imm : edge_immediates(g, bytes)) {
                    for (int rm = 0; rm < 10; rm++) {
                        if (size != 8 && rm == R_ESP) {
                            continue;
                        }
                        CarryForm f{opc, rm < 8 ? rm : -1, size, rm == 9, what};
                        if (rm < 8) {
                            f.bytes.push_back(g.modrm_reg(ext, rm));
                        } else {
                            std::vector<uint8_t> m =
                                mem_operand(ext, rm == 9, (uint8_t)(4 * g.r(30) + g.r(4)));
                            f.bytes.insert(f.bytes.end(), m.begin(), m.end());
                        }
                        push_imm(f.bytes, imm, bytes);
                        f.adc = adc;
                        f.imm_zero = imm == 0;
                        forms.push_back(f);
                    }
                }
            }
        }
    }
    return forms;
}

// The carry sources put before a form.
constexpr int SETTERS = 12;
Insn carry_setter(Gen &g, int k)
{
    int dst = g.reg(), src = g.any_reg();
    Insn in;
    // ADD SUB CMP ADC SBB r32, r32
    static const struct {
        uint8_t opcode;
        const char *what;
    } alu[] = {{0x01, "add r32, r32"},
               {0x29, "sub r32, r32"},
               {0x39, "cmp r32, r32"},
               {0x11, "adc r32, r32"},
               {0x19, "sbb r32, r32"}};
    switch (k) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 4:
        in.bytes = {alu[k].opcode, g.modrm_reg(src, dst)};
        in.what = alu[k].what;
        break;
    case 5: { // ADD, SUB or CMP on bytes (AL CL DL AH CH DH) or words
        static const uint8_t ops[] = {0x00, 0x28, 0x38};
        uint8_t op = ops[g.r(3)];
        if (g.r(2)) {
            in.bytes = {op, g.modrm_reg(g.byte_reg(), g.byte_reg())};
        } else {
            in.bytes = {0x66, (uint8_t)(op | 1), g.modrm_reg(src, dst)};
        }
        in.what = "add/sub/cmp r8/r16";
        break;
    }
    case 6:
        in.bytes = {0x03, (uint8_t)(0x43 | dst << 3), (uint8_t)(4 * g.r(30))};
        in.what = "add r32, mem";
        break;
    case 7:
        in.bytes = {0x01, (uint8_t)(0x43 | src << 3), (uint8_t)(4 * g.r(30))};
        in.what = "add mem, r32";
        break;
    case 8: { // the carry set, cleared or flipped after an ADD
        static const uint8_t ops[] = {0xf9, 0xf8, 0xf5};
        in.bytes = {0x01, g.modrm_reg(src, dst), ops[g.r(3)]};
        in.what = "add r32, r32; stc/clc/cmc";
        break;
    }
    case 9: // INC or DEC keep the ADD's carry
        in.bytes = {0x01, g.modrm_reg(src, dst), (uint8_t)((g.r(2) ? 0x40 : 0x48) + g.reg())};
        in.what = "add r32, r32; inc/dec r32";
        break;
    case 10: // ADD or SUB r32 with 0x83's sign-extended byte
        in.bytes = {0x83, g.modrm_reg(g.r(2) ? 0 : 5, dst), (uint8_t)g.rng()};
        in.what = "add/sub r32, imm8";
        break;
    default:
        in.what = "(the case's own flags)";
        break;
    }
    return in;
}

// What comes after the form.  NO_BASE: the form changed EBX, so nothing
// after it may address memory.
constexpr int FOLLOWERS = 8;
Insn carry_follower(Gen &g, int k, bool no_base)
{
    int dst = g.reg(), src = g.any_reg();
    const std::vector<uint8_t> adc = {(uint8_t)(g.r(2) ? 0x11 : 0x19), g.modrm_reg(src, dst)};
    Insn in;
    switch (k) {
    case 0:
        in.what = "(nothing)";
        return in;
    case 1:
        in.bytes = adc;
        in.what = "adc/sbb r32, r32";
        return in;
    case 2: // two more
        in.bytes = adc;
        in.bytes.insert(in.bytes.end(), {0x11, g.modrm_reg(g.any_reg(), g.reg())});
        in.what = "adc/sbb r32, r32; adc r32, r32";
        return in;
    case 3:
        in.bytes = {0x9c, (uint8_t)(0x58 + dst)};
        in.bytes.insert(in.bytes.end(), adc.begin(), adc.end());
        in.what = "pushf; pop r32; adc/sbb";
        return in;
    case 4:
        if (!no_base) {
            // A load of the page after the buffer: the fault shows the
            // chain's state so far.
            in.bytes = {0x8b};
            std::vector<uint8_t> m = mem_operand(dst, true, (uint8_t)(4 * g.r(30)));
            in.bytes.insert(in.bytes.end(), m.begin(), m.end());
            in.bytes.insert(in.bytes.end(), adc.begin(), adc.end());
            in.what = "faulting load; adc/sbb";
            return in;
        }
        [[fallthrough]];
    case 5:
        in.bytes = {(uint8_t)((g.r(2) ? 0x40 : 0x48) + g.reg())};
        in.bytes.insert(in.bytes.end(), adc.begin(), adc.end());
        in.what = "inc/dec r32; adc/sbb";
        return in;
    case 6: { // the carry set, cleared, flipped or kept by an instruction between
        static const uint8_t ops[] = {0xf9, 0xf8, 0xf5};
        int r = g.reg();
        switch (g.r(5)) {
        case 0:
            in.bytes = {0x31, g.modrm_reg(r, r)}; // xor r32, r32
            break;
        case 1:
            in.bytes = {0x89, g.modrm_reg(g.any_reg(), r)}; // mov r32, r32
            break;
        default:
            in.bytes = {ops[g.r(3)]};
            break;
        }
        in.bytes.insert(in.bytes.end(), adc.begin(), adc.end());
        in.what = "stc/clc/cmc/xor/mov; adc/sbb";
        return in;
    }
    default:
        in.bytes = {(uint8_t)(g.r(2) ? 0x01 : 0x29), g.modrm_reg(g.any_reg(), g.reg())};
        in.bytes.insert(in.bytes.end(), adc.begin(), adc.end());
        in.what = "add/sub r32, r32; adc/sbb";
        return in;
    }
}

// Register values at the carry's edges (or random), so that sums and
// differences land on 0, the top bit and the wrap.
uint32_t edge_value(Gen &g)
{
    static const uint32_t edges[] = {0,       1,      0x7f,       0x80,       0xff,
                                     0x7fff,  0x8000, 0xffff,     0x7fffffff, 0x80000000,
                                     0x10000, 0xff00, 0xffffffff, 0xfffffffe};
    return g.r(2) ? edges[g.r(sizeof(edges) / sizeof(edges[0]))] : (uint32_t)g.rng();
}

// Each form after each carry source, the follower going round.
std::vector<Case> carry_chain_cases(unsigned seed)
{
    Gen g(seed);
    std::vector<Case> cases;
    std::vector<CarryForm> forms = every_carry_form(g);
    int n = 0;
    for (const CarryForm &f : forms) {
        bool no_base = f.size == 8 ? f.dst >= 0 && (f.dst & 3) == R_EBX : f.dst == R_EBX;
        for (int k = 0; k < SETTERS; k++, n++) {
            Case c = make_case(g, 0, &Gen::any);
            Insn form;
            form.bytes = f.bytes;
            form.what = f.what;
            c.insns = {carry_setter(g, k), form, carry_follower(g, n % FOLLOWERS, no_base)};
            c.code.clear();
            for (const Insn &in : c.insns) {
                c.code.insert(c.code.end(), in.bytes.begin(), in.bytes.end());
            }
            for (int r = 0; r < 8; r++) {
                if (r != R_EBX && r != R_ESP) {
                    c.regs.r[r] = edge_value(g);
                }
            }
            cases.push_back(c);
        }
    }
    return cases;
}

// The checksum's pair: an ADD (before ADC) or SUB (before SBB) into the
// register that a dword form of 0 then takes the carry into, over sums and
// differences that wrap onto the nibble, sign and all-ones edges, so that
// the second's own carry, overflow and half carry come out both ways.
std::vector<Case> carry_of_zero_cases(unsigned seed)
{
    Gen g(seed);
    static const uint32_t pairs[][2] = {
        {0xffffffff, 0x10},
        {0xffffffff, 0x80000000},
        {0x80000000, 0x80000000},
        {0xffffffff, 0xffffffff},
        {1, 2},
        {0, 1},
        {0, 0x80000000},
        {0, 0xfffffff0},
        {0x10, 0x11},
        {0, 0x80000001},
        {0x7fffffff, 0},
        {0xfffffff0, 0x0f},
    };
    std::vector<Case> cases;
    for (const CarryForm &f : every_carry_form(g)) {
        if (!f.imm_zero || f.size != 32 || f.dst < 0 || f.dst == R_EBX) {
            continue;
        }
        int src = f.dst == R_ESI ? R_EDI : R_ESI;
        for (const auto &p : pairs) {
            Case c = make_case(g, 0, &Gen::any);
            Insn first;
            first.bytes = {(uint8_t)(f.adc ? 0x01 : 0x29), g.modrm_reg(src, f.dst)};
            first.what = f.adc ? "add r32, r32" : "sub r32, r32";
            Insn form;
            form.bytes = f.bytes;
            form.what = f.what;
            c.insns = {first, form, carry_follower(g, (int)g.r(FOLLOWERS), true)};
            c.code.clear();
            for (const Insn &in : c.insns) {
                c.code.insert(c.code.end(), in.bytes.begin(), in.bytes.end());
            }
            c.regs.r[f.dst] = p[0];
            c.regs.r[src] = p[1];
            cases.push_back(c);
        }
    }
    return cases;
}

class X86CarryChain : public X86MemopShape
{
};

TEST_F(X86CarryChain, EveryAdcAndSbbEncodingInAChainShowsTheSameState)
{
    unsigned seed = testing::UnitTest::GetInstance()->random_seed();
    std::vector<Case> cases = carry_chain_cases(seed);
    int faults = compare_shapes(seed, cases);
    // The faulting forms and the faulting loads after a form.
    EXPECT_GT(faults, (int)cases.size() / 20);
}

TEST_F(X86CarryChain, AnAdcOrSbbOfZeroAfterTheSumShowsTheSameState)
{
    unsigned seed = testing::UnitTest::GetInstance()->random_seed();
    compare_shapes(seed, carry_of_zero_cases(seed));
}

constexpr uint32_t NMI_PASSES = 50000000;

// At the top of pass k: EDX:EAX = k * EBX (an ADD and the ADC of its
// carry), EDI = EAX, ESI = -k (an ADC of all ones going on with that
// chain, whose carry in is always clear), ECX = N - k and CF the carry
// of the ADD to EDI (DEC keeps it), set where EDI wrapped below EBX; the
// STC before the loop makes that so at k = 0 too.
class X86CarryChainNmi : public X86NmiLoopTest
{
  protected:
    static std::string program()
    {
        const std::string passes = std::to_string(NMI_PASSES);
        return "    SETGATE 2, nmi_handler\n    mov ecx, " + passes + R"(
    xor eax, eax
    mov [0x800], eax
    mov [0x804], eax
    mov [0x808], eax
    xor edx, edx
    xor esi, esi
    xor edi, edi
    mov ebx, 0x9e3779b9
    mov ebp, -1
    mov dword [0x814], 1
    stc
loop_head:
    add eax, ebx
    adc edx, 0
    adc esi, ebp
    add edi, ebx
    dec ecx
    jnz loop_head
    mov [0x80c], eax
    mov [0x810], edx
)" + nmi_loop_end +
               "    mov eax, " + passes + R"(
    sub eax, [esp + 24]
    mov ecx, eax
    mul dword [esp + 16]
    cmp eax, [esp + 28]
    jne .bad
    cmp edx, [esp + 20]
    jne .bad
    cmp eax, [esp]
    jne .bad
    neg ecx
    cmp ecx, [esp + 4]
    jne .bad
    mov eax, [esp]
    cmp eax, [esp + 16]
    sbb eax, eax
    neg eax
    mov edx, [esp + 40]
    and edx, 1
    cmp eax, edx
    jne .bad
    jmp .done
)" + nmi_handler_tail;
    }
    void check(bool reference)
    {
        int sent = run_with_nmis(reference, program());
        uint64_t product = uint64_t(NMI_PASSES) * 0x9e3779b9u;
        EXPECT_EQ(read_phys<uint32_t>(0x800), 0u) << "NMIs that saw a broken invariant";
        EXPECT_GT(read_phys<uint32_t>(0x804), 5u)
            << sent << " sent, " << read_phys<uint32_t>(0x808) << " taken elsewhere";
        EXPECT_EQ(read_phys<uint32_t>(0x80c), uint32_t(product));
        EXPECT_EQ(read_phys<uint32_t>(0x810), uint32_t(product >> 32));
        EXPECT_EQ(env->regs[R_ESI], uint32_t(-NMI_PASSES));
        EXPECT_TRUE(stub_vectors().empty()) << testing::PrintToString(stub_vectors());
    }
};

TEST_F(X86CarryChainNmi, NmisMidACarryChainLoopSeeAPassBoundaryInTheReferenceShape)
{
    check(true);
}

TEST_F(X86CarryChainNmi, NmisMidACarryChainLoopSeeAPassBoundaryWithTheCarryInTheHost)
{
    check(false);
}

} // namespace
