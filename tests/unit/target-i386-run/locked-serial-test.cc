// LOCK-prefixed instructions in serial blocks, as the PC's one vCPU runs
// them, against the host CPU: every LOCK placement of the integer table at
// each operand size, the memory XCHGs (locked without the prefix), and the
// locked bit tests and CMPXCHG8B, in both code shapes.  The run machine
// allows many vCPUs, so its other oracles see the atomic helpers' form;
// here the vCPU's blocks are serial, where a locked read-modify-write is a
// plain load, operation and store inside the block.
#include "run-oracle.h"
#include "target-i386-translate/encoding-table.h"

#include <algorithm>
#include <random>
#include <sstream>
#include <tuple>

namespace
{

// The LOCK prefix at the front of CODE's instruction (after an operand-size
// prefix), or a memory XCHG.
bool locked_form(const std::vector<uint8_t> &code)
{
    size_t i = 0;
    bool lock = false;
    while (i < code.size() && (code[i] == 0x66 || code[i] == 0xf0)) {
        lock |= code[i] == 0xf0;
        i++;
    }
    if (lock) {
        return true;
    }
    return i + 1 < code.size() && (code[i] == 0x86 || code[i] == 0x87) && (code[i + 1] >> 6) != 3;
}

// ModRM of [disp32] with REG, then the operand's address.
std::vector<uint8_t> mem_operand(int reg)
{
    std::vector<uint8_t> b = {uint8_t(0x05 | reg << 3)};
    for (int i = 0; i < 4; i++) {
        b.push_back(uint8_t(MEM_OPERAND >> (8 * i)));
    }
    return b;
}

Case raw_case(std::vector<uint8_t> code, const std::string &what, const GuestRegs &regs,
              uint32_t undefined, unsigned seed)
{
    Case c;
    c.regs = regs;
    std::mt19937 rng(seed);
    for (uint8_t &b : c.data) {
        b = uint8_t(rng());
    }
    Insn in;
    in.bytes = std::move(code);
    in.what = what;
    in.undefined = undefined;
    c.code = in.bytes;
    c.undefined = undefined;
    c.insns.push_back(std::move(in));
    return c;
}

// LOCK BTS/BTR/BTC [mem] with a register bit offset (which moves the
// address, below the operand too) and with an immediate (which does not),
// at BITS 16 or 32, from each register state.
std::vector<Case> locked_bit_cases(int bits)
{
    static const struct {
        const char *name;
        uint8_t reg_op, imm_ext;
    } ops[] = {{"bts", 0xab, 5}, {"btr", 0xb3, 6}, {"btc", 0xbb, 7}};
    static const int32_t offsets[] = {0, 5, 15, 16, 31, 32, 63, -1, -16, -17, -32, -33, 100, -100};
    static const uint8_t imms[] = {0, 7, 15, 31, 35, 255};
    constexpr uint32_t undefined = CC_O | CC_S | CC_A | CC_P;
    std::vector<Case> cases;
    unsigned seed = 2000;
    for (const auto &op : ops) {
        for (const EncodingState &s : encoding_states()) {
            for (int32_t off : offsets) {
                std::vector<uint8_t> code = {0xf0, 0x0f, op.reg_op};
                std::vector<uint8_t> m = mem_operand(R_ECX);
                code.insert(code.end(), m.begin(), m.end());
                if (bits == 16) {
                    code.insert(code.begin(), 0x66);
                }
                GuestRegs regs = s.regs;
                regs.r[R_ECX] =
                    bits == 16 ? (regs.r[R_ECX] & 0xffff0000u) | uint16_t(off) : uint32_t(off);
                cases.push_back(raw_case(code,
                                         std::string("lock ") + op.name + " [mem], cx/ecx=" +
                                             std::to_string(off) + " from " + s.name,
                                         regs, undefined, seed++));
            }
            for (uint8_t imm : imms) {
                std::vector<uint8_t> code = {0xf0, 0x0f, 0xba};
                std::vector<uint8_t> m = mem_operand(op.imm_ext);
                code.insert(code.end(), m.begin(), m.end());
                code.push_back(imm);
                if (bits == 16) {
                    code.insert(code.begin(), 0x66);
                }
                cases.push_back(raw_case(code,
                                         std::string("lock ") + op.name + " [mem], " +
                                             std::to_string(imm) + " from " + s.name,
                                         s.regs, undefined, seed++));
            }
        }
    }
    return cases;
}

// LOCK CMPXCHG8B [mem] with EDX:EAX equal to the operand, differing in
// either half, and without the prefix.
std::vector<Case> cmpxchg8b_cases()
{
    std::vector<Case> cases;
    unsigned seed = 3000;
    for (bool lock : {true, false}) {
        for (const EncodingState &s : encoding_states()) {
            for (int differ : {-1, 0, 1}) {
                std::vector<uint8_t> code = {0x0f, 0xc7};
                std::vector<uint8_t> m = mem_operand(1);
                code.insert(code.end(), m.begin(), m.end());
                if (lock) {
                    code.insert(code.begin(), 0xf0);
                }
                Case c = raw_case(code,
                                  std::string(lock ? "lock " : "") + "cmpxchg8b [mem], " +
                                      (differ < 0 ? "equal"
                                       : differ   ? "high differs"
                                                  : "low differs") +
                                      " from " + s.name,
                                  s.regs, 0, seed++);
                uint32_t lo, hi;
                memcpy(&lo, c.data + (MEM_OPERAND - GUEST_DATA), 4);
                memcpy(&hi, c.data + (MEM_OPERAND - GUEST_DATA) + 4, 4);
                c.regs.r[R_EAX] = lo ^ (differ == 0 ? 0x100u : 0);
                c.regs.r[R_EDX] = hi ^ (differ == 1 ? 0x80000000u : 0);
                cases.push_back(c);
            }
        }
    }
    return cases;
}

// Operand size, reference shape.
class X86RunSerialLockOracle : public X86RunOracle,
                               public testing::WithParamInterface<std::tuple<int, bool>>
{
  protected:
    void SetUp() override
    {
        X86RunOracle::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        // One vCPU, as the PC has: its blocks are serial.
        zatomic_set(&cpu_neg(cs)->tcg_cflags, tcg_cflags(cs) & ~CF_MULTI_THREADED);
        tcg_reference_shape = std::get<1>(GetParam());
    }
    void TearDown() override
    {
        tcg_reference_shape = false;
        X86RunOracle::TearDown();
    }
};

// Every locked form at BITS bits: the table's LOCK placements and memory
// XCHGs, the bit tests at 16 and 32 bits, CMPXCHG8B at 32.
std::vector<Case> locked_cases(int bits)
{
    std::vector<Case> cases;
    for (Case &c : encoding_cases(bits)) {
        if (locked_form(c.code)) {
            cases.push_back(std::move(c));
        }
    }
    if (bits != 8) {
        std::vector<Case> more = locked_bit_cases(bits);
        cases.insert(cases.end(), more.begin(), more.end());
    }
    if (bits == 32) {
        std::vector<Case> more = cmpxchg8b_cases();
        cases.insert(cases.end(), more.begin(), more.end());
    }
    return cases;
}

TEST_P(X86RunSerialLockOracle, EveryLockedFormMatchesTheHostCpu)
{
    std::vector<Case> cases = locked_cases(std::get<0>(GetParam()));
    ASSERT_GT(cases.size(), 100u);
    encoding_cpu_features(env);
    check("", cases, run_host(INSN32_RUNNER, cases));
    EXPECT_EQ(tcg_cflags(cs) & CF_MULTI_THREADED, 0u) << "the blocks ran serial";
}

// Where the memory operand of a faulting copy lies: on a page that is not
// present, or starting there and ending in the data page's first bytes.
constexpr uint32_t ABSENT_OPERAND = GUEST_DATA + 0x2800;
constexpr uint32_t DATA_PAGE_START = GUEST_DATA;

// The operand's size in bytes and how far the bit offset in CX/ECX moves
// the address of a bit test by register.
struct OperandShape {
    uint32_t size;
    int32_t moved;
};

OperandShape operand_shape(const Case &c)
{
    size_t i = 0;
    bool word = false;
    while (c.code[i] == 0x66 || c.code[i] == 0xf0) {
        word |= c.code[i] == 0x66;
        i++;
    }
    uint8_t op = c.code[i], op2 = c.code[i + 1];
    if (op == 0x0f && op2 == 0xc7) {
        return {8, 0};
    }
    bool byte_op = op == 0x0f ? (op2 == 0xb0 || op2 == 0xc0) : !(op & 1) && op != 0x0f && op < 0x88;
    if (op >= 0x80 && op <= 0x83) {
        byte_op = op == 0x80 || op == 0x82;
    }
    if (op == 0xf6 || op == 0xfe) {
        byte_op = true;
    }
    uint32_t size = byte_op ? 1 : word ? 2 : 4;
    int32_t moved = 0;
    if (op == 0x0f && (op2 == 0xab || op2 == 0xb3 || op2 == 0xbb)) {
        int32_t off = word ? int16_t(c.regs.r[R_ECX]) : int32_t(c.regs.r[R_ECX]);
        moved = word ? 2 * (off >> 4) : 4 * (off >> 5);
    }
    return {size, moved};
}

// CMP ESP, ESP: the flags it leaves (ZF and PF, whatever ESP holds) stay a
// pending kind at the locked instruction, so a fault there must compute them.
const std::vector<uint8_t> PENDING_FLAGS = {0x39, 0xe4};

// CASE with its [disp32] operand at ADDR, after CMP ESP, ESP.
Case with_operand_at(const Case &c, uint32_t addr)
{
    Case moved = c;
    moved.code.insert(moved.code.begin(), PENDING_FLAGS.begin(), PENDING_FLAGS.end());
    uint8_t want[4], put[4];
    memcpy(want, &MEM_OPERAND, 4);
    memcpy(put, &addr, 4);
    auto at = std::search(moved.code.begin(), moved.code.end(), want, want + 4);
    EXPECT_NE(at, moved.code.end()) << describe(c);
    if (at != moved.code.end()) {
        std::copy(put, put + 4, at);
    }
    moved.insns[0].bytes = moved.code;
    return moved;
}

// A locked access that faults (the page not present, or the access's first
// part on it and the rest on the data page) raises #PF with CR2 at its first
// byte and EIP at the instruction, before it has changed a register, a flag
// (those of the CMP before it) or a byte of either part.
TEST_P(X86RunSerialLockOracle, ALockedAccessThatFaultsLeavesEverythingAsItWas)
{
    std::vector<Case> base;
    for (Case &c : locked_cases(std::get<0>(GetParam()))) {
        uint8_t want[4];
        memcpy(want, &MEM_OPERAND, 4);
        if (std::search(c.code.begin(), c.code.end(), want, want + 4) != c.code.end()) {
            base.push_back(std::move(c));
        }
    }
    // The host tells the forms whose LOCK is legal (a register destination
    // is #UD before any access).
    std::vector<HostResult> host = run_host(INSN32_RUNNER, base);
    ASSERT_EQ(host.size(), base.size());
    std::vector<Case> cases;
    std::vector<uint32_t> cr2, vectors;
    for (size_t i = 0; i < base.size(); i++) {
        ASSERT_TRUE(host[i].sig == 0 || host[i].sig == 4) << describe(base[i]);
        uint32_t vector = host[i].sig ? 6 : 14;
        OperandShape shape = operand_shape(base[i]);
        cases.push_back(with_operand_at(base[i], ABSENT_OPERAND));
        cr2.push_back(ABSENT_OPERAND + shape.moved);
        vectors.push_back(vector);
        for (uint32_t below = 1; below < shape.size; below++) {
            cases.push_back(with_operand_at(base[i], DATA_PAGE_START - below - shape.moved));
            cr2.push_back(DATA_PAGE_START - below);
            vectors.push_back(vector);
        }
    }
    ASSERT_GT(std::count(vectors.begin(), vectors.end(), 14u), 100) << "accesses, not #UDs";
    int failures = 0;
    for (size_t first = 0; first < cases.size() && failures < 10; first += BATCH) {
        size_t n = std::min<size_t>(BATCH, cases.size() - first);
        std::vector<uint8_t> records;
        run_batch("", cases, first, n, records);
        ASSERT_FALSE(HasFatalFailure());
        for (size_t i = 0; i < n && failures < 10; i++) {
            const Case &c = cases[first + i];
            const uint8_t *out = records.data() + RECORD_SIZE * i + 1024;
            uint32_t vector, eip, fault_addr;
            GuestRegs regs;
            memcpy(&vector, out, 4);
            memcpy(&regs, out + 4, sizeof(regs));
            memcpy(&eip, out + 40, 4);
            memcpy(&fault_addr, out + 44, 4);
            std::ostringstream why;
            if (vector != vectors[first + i]) {
                why << " vector " << vector << " vs " << vectors[first + i];
            }
            if (vector == 14 && fault_addr != cr2[first + i]) {
                why << std::hex << " CR2 " << fault_addr << " vs " << cr2[first + i];
            }
            if (eip != 0x10000000 + c.code_offset + PENDING_FLAGS.size()) {
                why << std::hex << " EIP " << eip;
            }
            for (int r = 0; r < 8; r++) {
                if (regs.r[r] != c.regs.r[r]) {
                    why << std::hex << " reg" << r << " " << regs.r[r] << " vs " << c.regs.r[r];
                }
            }
            if ((regs.eflags & ARITH_FLAGS) != (CC_Z | CC_P)) {
                why << std::hex << " eflags " << regs.eflags;
            }
            if (memcmp(out + 64, c.data, GUEST_DATA_SIZE) != 0) {
                why << " the data page changed";
            }
            if (!why.str().empty()) {
                failures++;
                ADD_FAILURE() << "case " << first + i << ": " << describe(c) << ":" << why.str();
            }
        }
    }
    EXPECT_EQ(tcg_cflags(cs) & CF_MULTI_THREADED, 0u) << "the blocks ran serial";
}

INSTANTIATE_TEST_SUITE_P(SizesAndShapes, X86RunSerialLockOracle,
                         testing::Combine(testing::Values(8, 16, 32), testing::Bool()),
                         [](const testing::TestParamInfo<std::tuple<int, bool>> &info) {
                             return "Bits" + std::to_string(std::get<0>(info.param)) +
                                    (std::get<1>(info.param) ? "_Reference" : "_Faster");
                         });

} // namespace
