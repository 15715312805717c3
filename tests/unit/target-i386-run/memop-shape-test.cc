// The faster code shape against the reference: translated guest memory
// accesses that leave changed guest registers and flags in host registers
// (their slow path stores them before it calls out) and can_do_io written
// only around what reads it, against every changed global stored before
// each access and can_do_io stored in every block.  The same seeded blocks
// run in both shapes, and every case's end or fault shows the same vector,
// registers, flags (defined or not) and memory.  The cases fault in the
// middle of their blocks, so the state the fault handler sees comes from
// the slow path's stores; both shapes also match the host CPU.
#include "shape-oracle.h"

namespace
{

// Blocks of flag setters and register writes around loads, stores,
// read-modify-writes and pushes, a quarter of them faulting mid-block.
TEST_F(X86MemopShape, AccessesAndTheirFaultsShowTheSameState)
{
    int faults = compare_shapes(&Gen::memory_access, 3000);
    // Each case has up to six accesses; most cases fault somewhere.
    EXPECT_GT(faults, 1000);
}

// The general random sequences, with their own memory forms and faults.
// Runs of accesses off one base at mixed sizes and alignments, some
// running over the page end; in blocks as the faster shape makes them, and
// with the short probe a self loop's accesses get (each site's own TLB
// slot) in every block.
TEST_F(X86MemopShape, AccessesOffOneBaseShowTheSameState)
{
    for (bool short_probe : {false, true}) {
        SCOPED_TRACE(short_probe ? "short probe in every block" : "short probe in loops");
        tcg_short_probe_in_every_block = short_probe;
        int faults = compare_shapes(&Gen::shared_base_access, 3000);
        EXPECT_GT(faults, 100);
    }
}

TEST_F(X86MemopShape, RandomSequencesShowTheSameState)
{
    compare_shapes(&Gen::any, 1500);
}

// The instruction a loop that reads the flags at its top starts with.
Insn flag_reader_at_head(Gen &g)
{
    Insn in;
    int dst = g.reg(), src = g.any_reg();
    uint8_t cc = (uint8_t)g.r(16);
    switch (g.r(6)) {
    case 0:
        in.bytes = {0x11, g.modrm_reg(src, dst)}; // adc dst, src
        break;
    case 1:
        in.bytes = {0x19, g.modrm_reg(src, dst)}; // sbb dst, src
        break;
    case 2:
        in.bytes = {0xd1, g.modrm_reg(2 + (int)g.r(2), dst)}; // rcl/rcr dst, 1
        break;
    case 3:
        in.bytes = {0x0f, (uint8_t)(0x90 + cc), g.modrm_reg(0, g.byte_reg())}; // setcc
        break;
    case 4:
        in.bytes = {0x0f, (uint8_t)(0x40 + cc), g.modrm_reg(dst, src)}; // cmovcc dst, src
        break;
    default:
        in.bytes = {0x9f}; // lahf
        break;
    }
    return in;
}

// Turns the translator's look-ahead for kept jumps off while it lives.
struct WithoutJoinLookahead {
    WithoutJoinLookahead() { x86_join_lookahead = false; }
    ~WithoutJoinLookahead() { x86_join_lookahead = true; }
};

// Forward conditional jumps over random stretches of accesses and flag
// setters (the faster shape keeps them inside the block and joins the
// edges at their targets): faults in a skipped or a taken stretch, or
// after a join, show the state of the reference's block ends.
TEST_F(X86MemopShape, ForwardJumpsOverAccessesShowTheSameState)
{
    unsigned seed = testing::UnitTest::GetInstance()->random_seed();
    int faults = compare_shapes(seed, forward_jump_cases(seed, &Gen::memory_access, 3000));
    EXPECT_GT(faults, 1000);
}

TEST_F(X86MemopShape, ForwardJumpsOverRandomSequencesShowTheSameState)
{
    unsigned seed = testing::UnitTest::GetInstance()->random_seed();
    compare_shapes(seed, forward_jump_cases(seed, &Gen::any, 1500));
}

// If/else shapes (a conditional jump to the else arm, a JMP closing the
// then arm, nested and overlapping): the faster shape keeps the JMP inside
// the block too, so both arms and what follows them are one block.  Faults
// in either arm and after the join.
TEST_F(X86MemopShape, IfElseOverAccessesShowTheSameState)
{
    unsigned seed = testing::UnitTest::GetInstance()->random_seed();
    std::vector<Case> cases = forward_jump_cases(seed, &Gen::memory_access, 3000, true);
    int faults = compare_shapes(seed, cases);
    EXPECT_GT(faults, 1000);
    // The jumps the look-ahead drops kept too: their blocks end before a
    // target and are translated again.
    WithoutJoinLookahead off;
    EXPECT_EQ(faults, compare_shapes(seed, cases));
}

TEST_F(X86MemopShape, IfElseOverRandomSequencesShowTheSameState)
{
    unsigned seed = testing::UnitTest::GetInstance()->random_seed();
    compare_shapes(seed, forward_jump_cases(seed, &Gen::any, 1500, true));
}

// A taken forward jump over an instruction that moves the block's lazy eip
// (CPUID) and a JMP that ends the block: the jump leaves from the end of
// the block, with env eip as its own edge had it, not as the fall-through
// left it.  Each jump form, taken (and never running the CPUID, so the host
// agrees), then the target's own instructions.
TEST_F(X86MemopShape, AJumpPastTheBlockEndLeavesWithItsOwnEip)
{
    unsigned seed = testing::UnitTest::GetInstance()->random_seed();
    Gen g(seed);
    const std::vector<std::vector<uint8_t>> jumps = {
        {0x31, 0xc0, 0x74, 0x04},                         // xor eax, eax; jz
        {0x31, 0xc0, 0x0f, 0x84, 0x04, 0x00, 0x00, 0x00}, // xor eax, eax; jz rel32
        {0x31, 0xc9, 0xe3, 0x04},                         // xor ecx, ecx; jecxz
        {0xb9, 0x02, 0x00, 0x00, 0x00, 0xe2, 0x04},       // mov ecx, 2; loop
        {0x31, 0xc9, 0x67, 0xe3, 0x04},                   // xor ecx, ecx; jcxz
    };
    std::vector<Case> cases;
    for (const std::vector<uint8_t> &jump : jumps) {
        for (int k = 0; k < 20; k++) {
            Case c = make_case(g, 2, &Gen::alu);
            std::vector<uint8_t> code = jump;
            code.insert(code.end(), {0x0f, 0xa2, 0xeb, 0x00}); // cpuid; jmp +0
            for (const Insn &in : c.insns) {
                code.insert(code.end(), in.bytes.begin(), in.bytes.end());
            }
            c.code = code;
            c.forward_jumps = true;
            cases.push_back(c);
        }
    }
    EXPECT_EQ(compare_shapes(seed, cases), 0);
    // Without the look-ahead the jump is kept and the block ends before its
    // target: its exit from the block's end, and the block translated again.
    WithoutJoinLookahead off;
    EXPECT_EQ(compare_shapes(seed, cases), 0);
}

// If/else arms that leave the translator knowing different things: a then
// arm that sets another flags kind (ADD, or SUB from other values), moves
// the block's lazy eip (INTO, after a TEST that clears OF) or does nothing, closed by a JMP rel8 or
// rel32; an else arm and the code after the join that read the carry, move
// eip or do nothing; after the join a carry reader and a direct jump that
// leaves the block.  The else arm runs on what the jump's edge knew, not
// on what the then arm left; the join after it on what both edges agree.
TEST_F(X86MemopShape, IfElseArmsJoinOnWhatTheirEdgesKnow)
{
    unsigned seed = testing::UnitTest::GetInstance()->random_seed();
    Gen g(seed);
    using Bytes = std::vector<uint8_t>;
    const Bytes heads[] = {
        {0x39, 0xc9, 0x74}, // cmp ecx, ecx; jz (taken)
        {0x39, 0xd1, 0x72}, // cmp ecx, edx; jb
        {0x39, 0xd1, 0x73}, // cmp ecx, edx; jae
    };
    const Bytes then_arms[] = {
        {}, {0x01, 0xd8}, {0x29, 0xd8}, {0x85, 0xc0, 0xce}, {0x85, 0xc0, 0xce, 0x01, 0xd8},
    };
    const Bytes else_arms[] = {
        {}, {0x11, 0xfe}, {0x0f, 0x92, 0xc0}, {0x85, 0xc0, 0xce}, {0x19, 0xfe, 0x85, 0xc0, 0xce},
    };
    std::vector<Case> cases;
    for (const Bytes &head : heads) {
        for (const Bytes &then_arm : then_arms) {
            for (const Bytes &else_arm : else_arms) {
                for (int k = 0; k < 8; k++) {
                    bool rel32 = k & 1;
                    Case c = make_case(g, 2, &Gen::alu);
                    Bytes code = head;
                    code.push_back((uint8_t)(then_arm.size() + (rel32 ? 5 : 2)));
                    code.insert(code.end(), then_arm.begin(), then_arm.end());
                    uint8_t len = (uint8_t)else_arm.size();
                    if (rel32) {
                        code.insert(code.end(), {0xe9, len, 0, 0, 0});
                    } else {
                        code.insert(code.end(), {0xeb, len});
                    }
                    code.insert(code.end(), else_arm.begin(), else_arm.end());
                    // After the join, a carry reader and a direct jump that ends the
                    // block: its exit adds to the lazy eip.
                    code.insert(code.end(), {0x11, 0xca, 0xeb, 0x00}); // adc edx, ecx; jmp +0
                    for (const Insn &in : c.insns) {
                        code.insert(code.end(), in.bytes.begin(), in.bytes.end());
                    }
                    c.code = code;
                    c.forward_jumps = true;
                    cases.push_back(c);
                }
            }
        }
    }
    compare_shapes(seed, cases);
}

// Loops whose block chains back to its own start, which the faster shape
// runs with the loop's guest registers in host registers across the back
// edge: a counter in the data page past the compared buffer (out of reach
// of the random accesses) runs the random body 1 to 8 times, and an outer
// loop runs that 1 to 3 times, so that the inner loop's exit is chained
// from the second time on and its stores before that chained jump count.  Every body starts from
// the flags of the pass before, so each instruction that reads flags gets them defined first.  With
// FAULT_ON_PASS, one more instruction loads from the page after the buffer on one chosen pass only,
// the address made from the counter without a branch, so the fault comes in the middle of a loop
// that has already gone round its back edge.  With JUMPS, forward conditional jumps go over random
// stretches of the body (with_forward_jumps), so the loop's block holds joins.
//
// With READER_AT_HEAD, the body starts with an instruction that reads the flags the pass before
// left (the carry through ADC, SBB, RCL or RCR, any condition through SETcc or CMOVcc, LAHF), which
// at the top of a block the translator can only find at run time, through a flag helper; the body
// then ends with a CMP of two registers, so that every pass hands the next one defined flags.
//
// With ACROSS_PAGE, the code is placed so that the runner's page boundary falls inside the inner
// loop: after its first byte, at or before the last byte of its back edge, often inside an
// instruction.  The faster shape then translates the loop as one block on both pages.
//
// With EVERY_REGISTER, each pass ends with three rounds of ADD, ADC, SUB and SBB between EAX,
// ECX, EDX, ESI, EDI and EBP and loads off EBX (whose value the cases' counters and accesses need),
// so that every general register but ESP is read and written often and the flag words too, and the
// faster shape keeps them all across the back edge, in every register it has for that.
std::vector<uint8_t> every_register_rounds(Gen &g)
{
    static const uint8_t regs[] = {0, 1, 2, 6, 7, 5};      // eax ecx edx esi edi ebp
    static const uint8_t ops[] = {0x01, 0x11, 0x29, 0x19}; // add adc sub sbb r/m32, r32
    // Half of the loops without ADC and SBB, which leave the third flag
    // word out: nine globals for the nine registers.
    const uint32_t kinds = g.r(2) ? 4 : 2;
    std::vector<uint8_t> out;
    for (int round = 0; round < 3; round++) {
        for (uint8_t d : regs) {
            uint8_t src = regs[g.r(6)];
            // The first an ADD or a SUB: the body may leave the carry undefined.
            uint8_t op = out.empty() || kinds == 2 ? ops[2 * g.r(2)] : ops[g.r(4)];
            out.insert(out.end(), {op, (uint8_t)(0xc0 | src << 3 | d)});
        }
        // add r32, [ebx + disp32] within the compared buffer
        uint32_t disp = 4 * g.r(GUEST_DATA_SIZE / 4);
        out.insert(out.end(), {0x03, (uint8_t)(0x83 | regs[g.r(6)] << 3)});
        for (int i = 0; i < 4; i++) {
            out.push_back((uint8_t)(disp >> (8 * i)));
        }
    }
    return out;
}

// mov dword [ebx + 0x800 + COUNTER], VALUE
void put_set_counter(std::vector<uint8_t> &code, uint8_t counter, uint32_t value)
{
    code.insert(code.end(), {0xc7, 0x83, counter, 0x08, 0x00, 0x00});
    for (int i = 0; i < 4; i++) {
        code.push_back((uint8_t)(value >> (8 * i)));
    }
}

// ESI = the inner counter == K ? 0x1000 : 0, then a load from
// [EBX + ESI + 16]: a fault on the pass that finds the counter at K.
Insn fault_on_counter(uint32_t k)
{
    const uint8_t bytes[] = {0x8b, 0xb3, 0x00,       0x08, 0x00, 0x00, // mov esi, [ebx + 0x800]
                             0x83, 0xee, (uint8_t)k,                   // sub esi, k
                             0xf7, 0xde,                               // neg esi
                             0x19, 0xf6,                               // sbb esi, esi
                             0xf7, 0xd6,                               // not esi
                             0x81, 0xe6, 0x00,       0x10, 0x00, 0x00, // and esi, 0x1000
                             0x8b, 0x44, 0x33,       0x10};            // mov eax, [ebx + esi + 16]
    Insn in;
    in.bytes.assign(std::begin(bytes), std::end(bytes));
    in.undefined = CC_A;
    return in;
}

Case make_loop_case(Gen &g, Insn (Gen::*next)(), bool fault_on_pass, bool reader_at_head = false,
                    bool jumps = false, bool if_else = false, bool across_page = false,
                    bool every_register = false)
{
    Case c = make_case(g, 1 + (int)g.r(jumps ? 8 : 5), next);
    uint32_t passes = 1 + g.r(8);
    std::vector<uint8_t> body;
    if (reader_at_head) {
        Insn head = flag_reader_at_head(g);
        body.insert(body.end(), head.bytes.begin(), head.bytes.end());
    }
    std::vector<Insn> pieces;
    size_t fault_at = fault_on_pass ? g.r((uint32_t)c.insns.size() + 1) : SIZE_MAX;
    auto fault_insn = [&](uint32_t k) {
        pieces.push_back(fault_on_counter(k));
        c.undefined |= CC_A;
    };
    uint32_t k = 1 + g.r(passes);
    for (size_t i = 0; i < c.insns.size(); i++) {
        if (i == fault_at) {
            fault_insn(k);
        }
        Insn in = c.insns[i];
        if (in.consumes) {
            in.bytes.insert(in.bytes.begin(), {0x39, 0xc0}); // cmp eax, eax
        }
        pieces.push_back(in);
    }
    if (fault_at == c.insns.size()) {
        fault_insn(k);
    }
    std::string jumps_what;
    if (jumps) {
        std::vector<uint8_t> jumped = with_forward_jumps(g, pieces, &jumps_what, true, if_else);
        body.insert(body.end(), jumped.begin(), jumped.end());
    } else {
        for (const Insn &in : pieces) {
            body.insert(body.end(), in.bytes.begin(), in.bytes.end());
        }
    }
    if (reader_at_head) {
        body.insert(body.end(), {0x39, g.modrm_reg(g.any_reg(), g.any_reg())}); // cmp r, r
    }
    if (every_register) {
        std::vector<uint8_t> rounds = every_register_rounds(g);
        body.insert(body.end(), rounds.begin(), rounds.end());
    }
    // The inner loop, then the outer one round it.
    auto count_down = [&](uint8_t counter, long top) {
        body.insert(body.end(), {0xff, 0x8b, counter, 0x08, 0x00, 0x00}); // dec dword [ebx + ..]
        int32_t back = (int32_t)(top - ((long)body.size() + 6));
        body.insert(body.end(), {0x0f, 0x85}); // jnz top
        for (int i = 0; i < 4; i++) {
            body.push_back((uint8_t)((uint32_t)back >> (8 * i)));
        }
    };
    count_down(0x00, 0);
    size_t inner_size = body.size();
    uint32_t outer = 1 + g.r(3);
    count_down(0x04, -10); // to the inner counter's setting
    auto set_counter = [&](uint8_t counter, uint32_t value) {
        put_set_counter(c.code, counter, value);
    };
    c.code.clear();
    set_counter(0x04, outer);
    set_counter(0x00, passes);
    size_t head = c.code.size();
    c.code.insert(c.code.end(), body.begin(), body.end());
    if (across_page) {
        // The index in the code of the first byte on the second page.
        size_t second = head + 1 + g.r((uint32_t)inner_size - 1);
        c.code_offset = (uint32_t)(0x1000 - second);
    }
    Insn loop;
    loop.what = std::to_string(outer) + " times a loop of " + std::to_string(passes) +
                (reader_at_head ? " reading the flags at its top" : "") +
                (fault_on_pass ? ", faulting when the counter is " + std::to_string(k) : "") +
                (jumps ? ", " + jumps_what : "") + (every_register ? ", every register used" : "") +
                (across_page ? ", the page ending " + std::to_string(0x1000 - c.code_offset) +
                                   " bytes into the code"
                             : "");
    c.insns.insert(c.insns.begin(), loop);
    c.forward_jumps = jumps;
    return c;
}

// The flag reader a loop entered after a flag writer starts with: those of
// flag_reader_at_head, PUSHF (popped into a register) and a Jcc over a MOV.
// NO_AF leaves out the readers of AF, for flags where AF is undefined.
Insn flag_reader_at_loop_top(Gen &g, bool no_af, bool *jump)
{
    *jump = false;
    for (;;) {
        uint32_t k = g.r(4);
        if (k == 0) {
            Insn in = flag_reader_at_head(g);
            if (no_af && in.bytes[0] == 0x9f) {
                continue;
            }
            return in;
        }
        Insn in;
        if (k == 1) {
            if (no_af) {
                continue;
            }
            in.bytes = {0x9c, (uint8_t)(0x58 + g.reg())}; // pushf; pop r
            return in;
        }
        // jcc +2; mov dst, src
        in.bytes = {(uint8_t)(0x70 + g.r(16)), 0x02, 0x89, g.modrm_reg(g.any_reg(), g.reg())};
        *jump = true;
        return in;
    }
}

// The kinds of flag state a loop is entered with (the writer ahead of the
// JMP into it) and that its back edge brings (the update of its counter,
// which the branch back reads): each kind the translator keeps.
enum FlagKind {
    KIND_NONE,
    KIND_ADD,
    KIND_SUB,
    KIND_CMP,
    KIND_ADC,
    KIND_SBB,
    KIND_INC,
    KIND_DEC,
    KIND_LOGIC,
    KIND_SHL,
    KIND_NEG,
    KIND_EFLAGS,
    KIND_COUNT
};
const char *const kind_names[] = {"none", "add", "sub",   "cmp", "adc", "sbb",
                                  "inc",  "dec", "logic", "shl", "neg", "eflags"};

// A writer of KIND on registers, ahead of the loop; sets *NO_AF where it
// leaves AF undefined.
std::vector<uint8_t> entry_writer(Gen &g, int kind, bool *no_af)
{
    int dst = g.reg(), src = g.any_reg();
    *no_af = false;
    switch (kind) {
    case KIND_NONE:
        return {};
    case KIND_ADD:
        return {0x01, g.modrm_reg(src, dst)};
    case KIND_SUB:
        return {0x29, g.modrm_reg(src, dst)};
    case KIND_CMP:
        return {0x39, g.modrm_reg(src, g.any_reg())};
    case KIND_ADC:
        return {0x11, g.modrm_reg(src, dst)};
    case KIND_SBB:
        return {0x19, g.modrm_reg(src, dst)};
    case KIND_INC:
        return {(uint8_t)(0x40 + dst)};
    case KIND_DEC:
        return {(uint8_t)(0x48 + dst)};
    case KIND_LOGIC:
        *no_af = true;
        return {(uint8_t) "\x21\x09\x31"[g.r(3)], g.modrm_reg(src, dst)}; // and, or, xor
    case KIND_SHL:
        *no_af = true;
        return {0xd1, g.modrm_reg(4, dst)}; // shl dst, 1
    case KIND_NEG:
        return {0xf7, g.modrm_reg(3, dst)};
    default:
        return {(uint8_t) "\xf5\xf8\xf9"[g.r(3)]}; // cmc, clc, stc
    }
}

// The update of the inner counter (at [EBX + 0x800]) of KIND that the
// branch back reads ZF of; sets *UP where the counter counts up to zero,
// *NO_AF where AF is left undefined.
std::vector<uint8_t> edge_writer(int kind, bool *up, bool *no_af)
{
    const std::vector<uint8_t> dec = {0xff, 0x8b, 0x00, 0x08, 0x00, 0x00};
    auto then = [&](std::vector<uint8_t> more) {
        std::vector<uint8_t> out = dec;
        out.insert(out.end(), more.begin(), more.end());
        return out;
    };
    *up = false;
    *no_af = false;
    switch (kind) {
    case KIND_ADD:
        return {0x83, 0x83, 0x00, 0x08, 0x00, 0x00, 0xff}; // add dword [..], -1
    case KIND_SUB:
        return {0x83, 0xab, 0x00, 0x08, 0x00, 0x00, 0x01}; // sub dword [..], 1
    case KIND_CMP:
        return then({0x83, 0xbb, 0x00, 0x08, 0x00, 0x00, 0x00}); // cmp dword [..], 0
    case KIND_ADC:
        return {0xf9, 0x83, 0x93, 0x00, 0x08, 0x00, 0x00, 0xfe}; // stc; adc dword [..], -2
    case KIND_SBB:
        return {0xf8, 0x83, 0x9b, 0x00, 0x08, 0x00, 0x00, 0x01}; // clc; sbb dword [..], 1
    case KIND_INC:
        *up = true;
        return {0xff, 0x83, 0x00, 0x08, 0x00, 0x00}; // inc dword [..]
    case KIND_LOGIC:
        *no_af = true;
        return then({0xf7, 0x83, 0x00, 0x08, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff}); // test
    case KIND_SHL:
        // The counter doubled as it falls: shl dword [..], 1 of a value
        // whose only set bit reaches the top after PASSES shifts.
        *no_af = true;
        return {0xd1, 0xa3, 0x00, 0x08, 0x00, 0x00};
    case KIND_NEG:
        // neg twice: the second NEG's ZF is that of the counter after dec.
        return then({0xf7, 0x9b, 0x00, 0x08, 0x00, 0x00, 0xf7, 0x9b, 0x00, 0x08, 0x00, 0x00});
    case KIND_EFLAGS:
        return then({0x9c, 0x9d}); // pushf; popf
    default:
        return dec;
    }
}

// A loop of PASSES (1-8) entered OUTER times after a flag writer of kind
// ENTRY and a JMP to its top, which reads the flags first; its pass ends in
// the counter's update of kind EDGE; with FAULT_ON_PASS, faulting on a
// chosen pass.
Case make_edge_loop_case(Gen &g, int entry, int edge, bool fault_on_pass)
{
    Case c = make_case(g, 1 + (int)g.r(4), &Gen::alu);
    uint32_t passes = 1 + g.r(8);
    bool entry_no_af, up, edge_no_af, jump;
    std::vector<uint8_t> writer = entry_writer(g, entry, &entry_no_af);
    std::vector<uint8_t> update = edge_writer(edge, &up, &edge_no_af);
    Insn reader = flag_reader_at_loop_top(g, entry_no_af || edge_no_af, &jump);
    std::vector<uint8_t> body = reader.bytes;
    uint32_t k = 1 + g.r(passes);
    // (No fault in a loop of SHL: its counter is no small number.)
    size_t fault_at =
        fault_on_pass && edge != KIND_SHL ? g.r((uint32_t)c.insns.size() + 1) : SIZE_MAX;
    for (size_t i = 0; i <= c.insns.size(); i++) {
        if (i == fault_at) {
            Insn f = fault_on_counter(up ? (uint32_t)-k : k);
            body.insert(body.end(), f.bytes.begin(), f.bytes.end());
            c.undefined |= CC_A;
        }
        if (i < c.insns.size()) {
            Insn in = c.insns[i];
            if (in.consumes) {
                in.bytes.insert(in.bytes.begin(), {0x39, 0xc0}); // cmp eax, eax
            }
            body.insert(body.end(), in.bytes.begin(), in.bytes.end());
        }
    }
    // Every flag defined before the update (INC and DEC keep CF).
    body.insert(body.end(), {0x39, g.modrm_reg(g.any_reg(), g.any_reg())}); // cmp r, r
    body.insert(body.end(), update.begin(), update.end());
    int32_t back = -(int32_t)(body.size() + 6);
    body.insert(body.end(), {0x0f, 0x85}); // jnz top
    for (int i = 0; i < 4; i++) {
        body.push_back((uint8_t)((uint32_t)back >> (8 * i)));
    }
    uint32_t outer = 1 + g.r(3);
    auto set_counter = [&](uint8_t counter, uint32_t value) {
        put_set_counter(c.code, counter, value);
    };
    c.code.clear();
    set_counter(0x04, outer);
    size_t outer_top = c.code.size();
    set_counter(0x00, up ? (uint32_t)-passes : edge == KIND_SHL ? 1u << (32 - passes) : passes);
    c.code.insert(c.code.end(), writer.begin(), writer.end());
    c.code.insert(c.code.end(), {0xeb, 0x00}); // jmp to the loop's top
    c.code.insert(c.code.end(), body.begin(), body.end());
    // dec dword [ebx + 0x804]; jnz outer_top
    c.code.insert(c.code.end(), {0xff, 0x8b, 0x04, 0x08, 0x00, 0x00, 0x0f, 0x85});
    int32_t to_outer = (int32_t)outer_top - (int32_t)(c.code.size() + 4);
    for (int i = 0; i < 4; i++) {
        c.code.push_back((uint8_t)((uint32_t)to_outer >> (8 * i)));
    }
    if (entry_no_af || edge_no_af) {
        c.undefined |= CC_A;
    }
    Insn loop;
    loop.what = std::to_string(outer) + " times a loop of " + std::to_string(passes) +
                " entered after " + kind_names[entry] + ", its pass ending in " + kind_names[edge] +
                (jump ? ", a Jcc at its top" : "") +
                (fault_on_pass ? ", faulting when the counter is " + std::to_string(k) : "");
    c.insns.insert(c.insns.begin(), loop);
    c.forward_jumps = jump;
    return c;
}

class X86LoopShape : public X86MemopShape
{
  protected:
    // Returns how many cases faulted.
    int compare_loops(Insn (Gen::*next)(), bool fault_on_pass, int default_cases,
                      bool reader_at_head = false, bool jumps = false, bool if_else = false,
                      bool across_page = false, bool every_register = false)
    {
        unsigned seed = testing::UnitTest::GetInstance()->random_seed();
        int n = getenv("ZUVO_ORACLE_CASES") ? atoi(getenv("ZUVO_ORACLE_CASES")) : default_cases;
        Gen g(seed);
        std::vector<Case> cases;
        for (int i = 0; i < n; i++) {
            cases.push_back(make_loop_case(g, next, fault_on_pass, reader_at_head, jumps, if_else,
                                           across_page, every_register));
        }
        return compare_shapes(seed, cases);
    }
    // Every class of instructions whose translation calls a helper (DIV and
    // IDIV, the BCD adjustments, the flags after a shift by CL or a count
    // of zero, flag reads after them, BSF/BSR, CMPXCHG...) as loop bodies
    // that read the flags at their top; returns how many cases faulted.
    int compare_loops_of_calls(bool fault_on_pass, int default_cases)
    {
        static const struct {
            const char *what;
            Insn (Gen::*next)();
        } classes[] = {
            {"mul/div", &Gen::muldiv},
            {"bcd", &Gen::bcd},
            {"shifts", &Gen::shift},
            {"shld/shrd", &Gen::shiftd},
            {"flag ops", &Gen::flags},
            {"misc", &Gen::misc},
            {"rotates by zero", &Gen::rotate_by_zero_count},
            {"any", &Gen::any},
        };
        int faults = 0;
        for (const auto &k : classes) {
            SCOPED_TRACE(k.what);
            faults += compare_loops(k.next, fault_on_pass, default_cases, true);
        }
        return faults;
    }
};

// Loops entered by a jump after each kind of flag writer, whose pass ends
// in each kind and whose top reads the flags: the faster shape translates
// the top for the kind the back edge brings, so the first pass takes the
// other way of each flag reader, the later ones the back edge's.  Every
// pair of kinds, faults on the first and later passes among them.
TEST_F(X86LoopShape, LoopsEnteredWithAnotherFlagKindThanTheirBackEdgeShowTheSameState)
{
    unsigned seed = testing::UnitTest::GetInstance()->random_seed();
    int n = getenv("ZUVO_ORACLE_CASES") ? atoi(getenv("ZUVO_ORACLE_CASES")) : 12;
    Gen g(seed);
    std::vector<Case> cases;
    for (int entry = 0; entry < KIND_COUNT; entry++) {
        for (int edge = KIND_ADD; edge < KIND_COUNT; edge++) {
            for (int i = 0; i < n; i++) {
                cases.push_back(make_edge_loop_case(g, entry, edge, i % 3 == 2));
            }
        }
    }
    int faults = compare_shapes(seed, cases);
    EXPECT_GT(faults, (int)cases.size() / 5);
    EXPECT_GT(loops_pinning[8] + loops_pinning[7] + loops_pinning[6] + loops_pinning[5] +
                  loops_pinning[4],
              (int)cases.size() / 4);
}

// Loop bodies of flag setters, register writes and accesses (a quarter of
// them on the page after the buffer, faulting on the first pass).
TEST_F(X86LoopShape, LoopsOfAccessesShowTheSameState)
{
    int faults = compare_loops(&Gen::memory_access, false, 2000);
    EXPECT_GT(faults, 500);
}

// The general random sequences as loop bodies.
TEST_F(X86LoopShape, LoopsOfAccessesOffOneBaseShowTheSameState)
{
    int faults = compare_loops(&Gen::shared_base_access, false, 2000);
    EXPECT_GT(faults, 50);
}

// The fault comes on a pass after the sites' slots found the data page.
TEST_F(X86LoopShape, AFaultOnALaterPassAmongAccessesOffOneBaseShowsTheSameState)
{
    int n = getenv("ZUVO_ORACLE_CASES") ? atoi(getenv("ZUVO_ORACLE_CASES")) : 1000;
    EXPECT_EQ(compare_loops(&Gen::shared_base_access, true, 1000), n);
}

TEST_F(X86LoopShape, LoopsOfRandomSequencesShowTheSameState)
{
    compare_loops(&Gen::any, false, 1500);
}

// A fault on a chosen pass: the state shown is the one the loop has
// carried in host registers around its back edge.  Every case faults.
TEST_F(X86LoopShape, AFaultOnALaterPassShowsTheSameState)
{
    int n = getenv("ZUVO_ORACLE_CASES") ? atoi(getenv("ZUVO_ORACLE_CASES")) : 2000;
    EXPECT_EQ(compare_loops(&Gen::alu, true, 2000), n);
}

// Loops whose block calls helpers: the registers it keeps stay in host
// registers across a call that reads no globals, reach env before one that
// may read them (a DIV that faults reads them all) and come back after one
// that may write them.  Each class of helper-calling instructions on its
// own, so that every pass goes through its helpers.
TEST_F(X86LoopShape, LoopsOfHelperCallsShowTheSameState)
{
    int faults = compare_loops_of_calls(false, 400);
    // The divisions fault now and then (a zero divisor, an overflow).
    EXPECT_GT(faults, 20);
}

// The same loops faulting on a chosen pass, after helper calls on the passes before.
TEST_F(X86LoopShape, AFaultOnALaterPassOfALoopOfHelperCallsShowsTheSameState)
{
    int n = getenv("ZUVO_ORACLE_CASES") ? atoi(getenv("ZUVO_ORACLE_CASES")) : 400;
    EXPECT_EQ(compare_loops_of_calls(true, 400), 8 * n);
}

// Loop bodies with forward jumps over random stretches: the loop's block
// holds joins, each of which its kept registers cross.
TEST_F(X86LoopShape, LoopsWithForwardJumpsOverAccessesShowTheSameState)
{
    int faults = compare_loops(&Gen::memory_access, false, 2000, false, true);
    EXPECT_GT(faults, 500);
}

TEST_F(X86LoopShape, LoopsWithForwardJumpsOverRandomSequencesShowTheSameState)
{
    compare_loops(&Gen::any, false, 1500, false, true);
}

// A fault on a chosen pass, the faulting load placed among the jumps.
TEST_F(X86LoopShape, AFaultOnALaterPassAmongForwardJumpsShowsTheSameState)
{
    compare_loops(&Gen::alu, true, 2000, false, true);
}

// Loop bodies of if/else shapes: the joins after both arms inside the
// loop's block, and a fault on a chosen pass among them.
TEST_F(X86LoopShape, LoopsOfIfElseShowTheSameState)
{
    int faults = compare_loops(&Gen::memory_access, false, 2000, false, true, true);
    EXPECT_GT(faults, 500);
    compare_loops(&Gen::any, false, 1500, false, true, true);
    compare_loops(&Gen::alu, true, 2000, false, true, true);
}

// Loops whose inner body crosses the runner's page boundary: the faster
// shape makes the body one block on both pages, a self loop, where the
// reference runs it as two blocks.  Bodies of accesses (a quarter faulting
// on the data page after the buffer), of random sequences (among them
// Jcc, LOOP and CALL pieces, which keep the block on its first page), of
// if/else shapes, of helper calls, with the flags read at the top, and a
// fault on a chosen pass after the back edge has been taken.
TEST_F(X86LoopShape, LoopsAcrossAPageShowTheSameState)
{
    int n = getenv("ZUVO_ORACLE_CASES") ? atoi(getenv("ZUVO_ORACLE_CASES")) : 2000;
    int faults = compare_loops(&Gen::memory_access, false, 2000, false, false, false, true);
    EXPECT_GT(faults, 500);
    // Most loops go round at least twice before any fault.
    EXPECT_GT(fast_two_page_loops, n / 4);
    compare_loops(&Gen::any, false, 1500, false, false, false, true);
    compare_loops(&Gen::any, false, 1000, true, true, true, true);
    compare_loops(&Gen::muldiv, false, 500, true, false, false, true);
}

// Loops that use every general register but ESP (see every_register_rounds)
// around bodies of accesses (a quarter faulting on the data page after the
// buffer), of random sequences and of forward jumps: the faster shape
// keeps all of them and the flag words in host registers, the
// call-clobbered ones that an access's slow path loads again after its
// helper among them, R8 and R9, which only such loops get.
TEST_F(X86LoopShape, LoopsUsingEveryRegisterShowTheSameState)
{
    int n = getenv("ZUVO_ORACLE_CASES") ? atoi(getenv("ZUVO_ORACLE_CASES")) : 1500;
    int faults = compare_loops(&Gen::memory_access, false, 1500, false, false, false, false, true);
    EXPECT_GT(faults, n / 4);
    EXPECT_GT(loops_pinning[8], n / 10) << "loops that keep eight globals";
    compare_loops(&Gen::any, false, 1500, false, false, false, false, true);
    EXPECT_GT(loops_pinning[8], n / 10) << "loops that keep eight globals";
    // With the flags read at the top (a flag helper: four call-saved
    // registers only) and forward jumps.
    compare_loops(&Gen::any, false, 1000, true, true, true, false, true);
}

// A fault on a chosen pass of such loops, the state shown made of every
// register the loop has carried round its back edge.  Every case faults.
TEST_F(X86LoopShape, AFaultOnALaterPassOfALoopUsingEveryRegisterShowsTheSameState)
{
    int n = getenv("ZUVO_ORACLE_CASES") ? atoi(getenv("ZUVO_ORACLE_CASES")) : 1500;
    EXPECT_EQ(compare_loops(&Gen::alu, true, 1500, false, false, false, false, true), n);
    EXPECT_GT(loops_pinning[8], n / 4) << "loops that keep eight globals";
    EXPECT_EQ(compare_loops(&Gen::memory_access, true, 1500, false, false, false, false, true), n);
    EXPECT_GT(loops_pinning[8], n / 10) << "loops that keep eight globals";
}

TEST_F(X86LoopShape, AFaultOnALaterPassOfALoopAcrossAPageShowsTheSameState)
{
    int n = getenv("ZUVO_ORACLE_CASES") ? atoi(getenv("ZUVO_ORACLE_CASES")) : 2000;
    EXPECT_EQ(compare_loops(&Gen::alu, true, 2000, false, false, false, true), n);
    EXPECT_GT(fast_two_page_loops, n / 2);
    EXPECT_EQ(compare_loops(&Gen::memory_access, true, 2000, false, false, false, true), n);
}

} // namespace
