// LOCK-prefixed instructions in serial blocks, as the PC's one vCPU runs
// them, against the host CPU: every LOCK placement of the integer table at
// each operand size, the memory XCHGs (locked without the prefix), and the
// locked bit tests and CMPXCHG8B, in both code shapes.  The run machine
// allows many vCPUs, so its other oracles see the atomic helpers' form;
// here the vCPU's blocks are serial, where a locked read-modify-write is a
// plain load, operation and store inside the block; there also on a device's
// word and on the immediate of a later instruction of the same block.  Last,
// the helpers' form against another host thread changing the same word.
#include "run-oracle.h"
#include "word-device.h"
#include "target-i386-translate/encoding-table.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>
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

// Where the hammer rows' guest and host thread meet: the word both change,
// the guest's flag (1 while its loop runs, 2 after it), and where the guest
// leaves what its exchanges took out of the word.
constexpr uint32_t HAMMER_WORD = 0x800, HAMMER_FLAG = 0x840, HAMMER_TAKEN = 0x848;
constexpr uint32_t HAMMER_PASSES = 400000;

// One hammer row: the guest's pass on the word at HAMMER_WORD (ECX is free
// in it, EBX holds 1, EDX 0: the bit rows' bit; EDI sums what exchanges
// take out), its size, what a pass adds to the word, and what each change
// of the host thread adds.  Rows that toggle the word's bit 0 have the host
// count in bit 1 up, which they do not touch; NOT and NEG only commute with
// a change of the top bit, so there the host toggles it and only a lost
// change's parity shows.  OFS puts the word that many bytes past
// HAMMER_WORD (64-byte aligned): unaligned, but inside one host cache line,
// where the host's locked instructions are atomic too.
struct HammerRow {
    std::string what;
    std::string pass;
    int bits;
    int64_t delta;
    uint64_t host_add;
    uint64_t start = 0;
    unsigned ofs = 0;
};

// Every locked operation at every size it has, as a template on the
// operand size's keyword (%s), accumulator (%a) and ECX (%c) spellings.
struct HammerOp {
    const char *what;
    const char *pass;
    int64_t delta;
    enum { COUNT, BIT1, TOP } host;
    bool bit_test = false;
};

const HammerOp hammer_ops[] = {
    {"LOCK ADD", "lock add %s [W], 3", 3, HammerOp::COUNT},
    {"LOCK SUB", "lock sub %s [W], 1", -1, HammerOp::COUNT},
    {"LOCK INC", "lock inc %s [W]", 1, HammerOp::COUNT},
    {"LOCK DEC", "lock dec %s [W]", -1, HammerOp::COUNT},
    {"LOCK ADC, CF clear", "clc\n lock adc %s [W], 2", 2, HammerOp::COUNT},
    {"LOCK ADC, CF set", "stc\n lock adc %s [W], 1", 2, HammerOp::COUNT},
    {"LOCK SBB, CF set", "stc\n lock sbb %s [W], 0", -1, HammerOp::COUNT},
    {"LOCK SBB, CF clear", "clc\n lock sbb %s [W], 2", -2, HammerOp::COUNT},
    {"LOCK XADD", "mov %a, 5\n lock xadd [W], %a", 5, HammerOp::COUNT},
    {"LOCK CMPXCHG loop",
     "mov %a, [W]\n.retry:\n lea ecx, [eax + 1]\n lock cmpxchg [W], %c\n jne .retry", 1,
     HammerOp::COUNT},
    {"XCHG taking the word", "xor eax, eax\n xchg [W], %a\n add edi, eax", 0, HammerOp::COUNT},
    {"LOCK XCHG taking the word", "xor eax, eax\n lock xchg %a, [W]\n add edi, eax", 0,
     HammerOp::COUNT},
    {"LOCK XOR", "lock xor %s [W], 1", 0, HammerOp::BIT1},
    {"LOCK OR then LOCK AND", "lock or %s [W], 1\n lock and %s [W], -2", 0, HammerOp::BIT1},
    {"LOCK NOT twice", "lock not %s [W]\n lock not %s [W]", 0, HammerOp::TOP},
    {"LOCK NEG twice", "lock neg %s [W]\n lock neg %s [W]", 0, HammerOp::TOP},
    {"LOCK BTC by register", "lock btc %s [W], %d", 0, HammerOp::BIT1, true},
    {"LOCK BTC by immediate", "lock btc %s [W], 0", 0, HammerOp::BIT1, true},
    {"LOCK BTS then BTR by register", "lock bts %s [W], %d\n lock btr %s [W], %d", 0,
     HammerOp::BIT1, true},
    {"LOCK BTS then BTR by immediate", "lock bts %s [W], 0\n lock btr %s [W], 0", 0, HammerOp::BIT1,
     true},
};

std::string replace_all(std::string s, const std::string &from, const std::string &to)
{
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
        s.replace(at, from.size(), to);
    }
    return s;
}

std::vector<HammerRow> hammer_rows()
{
    std::vector<HammerRow> rows;
    for (const HammerOp &op : hammer_ops) {
        for (int bits : {8, 16, 32}) {
            if (op.bit_test && bits == 8) {
                continue;
            }
            int i = bits == 8 ? 0 : bits == 16 ? 1 : 2;
            static const char *const spellings[][3] = {
                {"%s", "byte", "word"}, {"%a", "al", "ax"}, {"%c", "cl", "cx"}, {"%d", "dl", "dx"}};
            static const char *const dwords[] = {"dword", "eax", "ecx", "edx"};
            std::string pass = op.pass;
            for (int k = 0; k < 4; k++) {
                pass = replace_all(pass, spellings[k][0], i == 2 ? dwords[k] : spellings[k][1 + i]);
            }
            uint64_t top = 1ull << (bits - 1);
            uint64_t host_add = op.host == HammerOp::COUNT  ? 1
                                : op.host == HammerOp::BIT1 ? 2
                                                            : top;
            HammerRow row = {std::string(op.what) + " " + std::to_string(bits),
                             pass,
                             bits,
                             op.delta,
                             host_add,
                             op.host == HammerOp::TOP ? 5u : 0u};
            rows.push_back(row);
            if (bits > 8) {
                row.what += ", unaligned";
                row.ofs = bits == 16 ? 1 : 3;
                rows.push_back(row);
            }
        }
    }
    HammerRow cmpxchg8b = {"LOCK CMPXCHG8B loop",
                           "mov eax, [W]\n mov edx, [W + 4]\n.retry:\n mov ebx, eax\n"
                           " mov ecx, edx\n add ebx, 1\n adc ecx, 0\n lock cmpxchg8b [W]\n"
                           " jne .retry\n mov ebx, 1\n xor edx, edx",
                           64, 1, 1};
    rows.push_back(cmpxchg8b);
    cmpxchg8b.what += ", unaligned";
    cmpxchg8b.ofs = 4;
    rows.push_back(cmpxchg8b);
    static_assert(HAMMER_WORD % 64 == 0 && HAMMER_FLAG >= HAMMER_WORD + 12);
    return rows;
}

// The guest's loop of ROW's passes, the pass count kept on the stack.
std::string hammer_guest(const HammerRow &row)
{
    char defs[160];
    snprintf(defs, sizeof(defs),
             "%%define W 0x%x\n%%define HAMMER_FLAG 0x%x\n%%define TAKEN 0x%x\n",
             HAMMER_WORD + row.ofs, HAMMER_FLAG, HAMMER_TAKEN);
    return defs + std::string(R"(
    mov esp, 0x7000
    mov ebx, 1
    xor edx, edx
    xor edi, edi
    mov ecx, )") +
           std::to_string(HAMMER_PASSES) + R"(
    mov dword [HAMMER_FLAG], 1
again:
    push ecx
    )" + row.pass +
           R"(
    pop ecx
    dec ecx
    jnz again
    mov [TAKEN], edi
    mov dword [HAMMER_FLAG], 2
    cli
    hlt
)";
}

// How the host thread changes the word: one locked add, one locked
// exchange-add of the value returned, or a compare-exchange loop.
enum class HostChange { fetch_add, xadd_seen, cmpxchg_loop };

// The host thread's changes of ADD each at the row's size, on the word OFS
// bytes past HAMMER_WORD, until the guest's loop ends; returns how many.
// The builtins, not std::atomic_ref, which asks for an aligned word: the
// host's locked instructions they become need none inside a cache line.
template <typename T> uint32_t hammer_host(uint8_t *ram, unsigned ofs, T add, HostChange how)
{
    T *word = reinterpret_cast<T *>(ram + HAMMER_WORD + ofs);
    std::atomic_ref<uint32_t> flag(*reinterpret_cast<uint32_t *>(ram + HAMMER_FLAG));
    while (flag.load() == 0) {
    }
    uint32_t n = 0;
    T seen = 0;
    while (flag.load() == 1) {
        switch (how) {
        case HostChange::fetch_add:
            __atomic_fetch_add(word, add, __ATOMIC_SEQ_CST);
            break;
        case HostChange::xadd_seen:
            seen ^= __atomic_fetch_add(word, add, __ATOMIC_SEQ_CST);
            break;
        case HostChange::cmpxchg_loop: {
            T old = __atomic_load_n(word, __ATOMIC_RELAXED);
            while (!__atomic_compare_exchange_n(word, &old, T(old + add), true, __ATOMIC_SEQ_CST,
                                                __ATOMIC_SEQ_CST)) {
            }
            break;
        }
        }
        n++;
    }
    asm volatile("" : : "r"(seen));
    return n;
}

// Locked instructions while a host thread standing in for another CPU or a
// device changes the same word, in serial blocks (the PC's one vCPU) and in
// the atomic helpers' form of parallel ones, in both shapes: no change of
// either side may be lost.
class X86RunLockedHammer : public X86BootTest,
                           public testing::WithParamInterface<std::tuple<bool, bool>>
{
  protected:
    void SetUp() override
    {
        X86BootTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        if (std::get<0>(GetParam())) {
            zatomic_set(&cpu_neg(cs)->tcg_cflags, tcg_cflags(cs) & ~CF_MULTI_THREADED);
        }
        tcg_reference_shape = std::get<1>(GetParam());
    }
    void TearDown() override
    {
        tcg_reference_shape = false;
        X86BootTest::TearDown();
    }
};

TEST_P(X86RunLockedHammer, NoChangeOfEitherSideIsLost)
{
    bool serial = std::get<0>(GetParam());
    ASSERT_EQ(tcg_cflags(cs) & CF_MULTI_THREADED, serial ? 0u : CF_MULTI_THREADED);
    hwaddr len = 0x1000;
    uint8_t *ram = static_cast<uint8_t *>(
        address_space_map(&address_space_memory, 0, &len, true, MEMTXATTRS_UNSPECIFIED));
    ASSERT_TRUE(ram && len == 0x1000);
    int overlapped = 0, runs = 0;
    for (const HammerRow &row : hammer_rows()) {
        for (HostChange how :
             {HostChange::fetch_add, HostChange::xadd_seen, HostChange::cmpxchg_loop}) {
            SCOPED_TRACE(row.what + ", host " +
                         (how == HostChange::fetch_add   ? "lock add"
                          : how == HostChange::xadd_seen ? "lock xadd"
                                                         : "lock cmpxchg loop"));
            memset(ram + HAMMER_WORD, 0, 12);
            memcpy(ram + HAMMER_WORD + row.ofs, &row.start, 8);
            memset(ram + HAMMER_FLAG, 0, 12);
            uint32_t host_changes = 0;
            int host_bits = std::min(row.bits, 32);
            std::thread host([&] {
                host_changes =
                    host_bits == 8 ? hammer_host<uint8_t>(ram, row.ofs, uint8_t(row.host_add), how)
                    : host_bits == 16
                        ? hammer_host<uint16_t>(ram, row.ofs, uint16_t(row.host_add), how)
                        : hammer_host<uint32_t>(ram, row.ofs, uint32_t(row.host_add), how);
            });
            queue_tb_flush(cs);
            bool halted = boot(hammer_guest(row));
            if (!halted) {
                zatomic_set(reinterpret_cast<uint32_t *>(ram + HAMMER_FLAG), 2u);
            }
            host.join();
            EXPECT_TRUE(halted);
            uint64_t got, taken = 0;
            memcpy(&got, ram + HAMMER_WORD + row.ofs, 8);
            memcpy(&taken, ram + HAMMER_TAKEN, 4);
            uint64_t mask = row.bits == 64 ? ~0ull : (1ull << row.bits) - 1;
            uint64_t want = row.start + uint64_t(row.delta) * HAMMER_PASSES +
                            row.host_add * uint64_t(host_changes);
            EXPECT_EQ((got + taken) & mask, want & mask)
                << host_changes << " host changes, " << taken << " taken by the guest";
            overlapped += host_changes > 1000;
            runs++;
            cpu_reset(cs);
            cs->halted = 0;
        }
    }
    address_space_unmap(&address_space_memory, ram, len, true, len);
    EXPECT_EQ(tcg_cflags(cs) & CF_MULTI_THREADED, serial ? 0u : CF_MULTI_THREADED);
    if (overlapped < runs / 2) {
        GTEST_SKIP() << "the host thread ran beside only " << overlapped << " of " << runs
                     << " of the guest's loops";
    }
}

INSTANTIATE_TEST_SUITE_P(BlocksAndShapes, X86RunLockedHammer,
                         testing::Combine(testing::Bool(), testing::Bool()),
                         [](const testing::TestParamInfo<std::tuple<bool, bool>> &info) {
                             return std::string(std::get<0>(info.param) ? "Serial" : "Parallel") +
                                    (std::get<1>(info.param) ? "_Reference" : "_Faster");
                         });

// A locked instruction on the device word, its registers and the word
// before it, and the device's accesses and the EAX it must leave.
struct MmioLockRow {
    const char *insn;
    uint64_t before;
    uint32_t eax, ecx;
    std::vector<std::string> accesses;
    uint32_t eax_after;
};

const MmioLockRow mmio_lock_rows[] = {
    {"lock add dword [W], 3", 0x100, 0, 0, {"r4:100", "w4:103"}, 0},
    {"lock sub dword [W], ecx", 5, 0, 7, {"r4:5", "w4:fffffffe"}, 0},
    {"lock inc word [W]", 0xffff, 0, 0, {"r2:ffff", "w2:0"}, 0},
    {"lock dec byte [W]", 0, 0, 0, {"r1:0", "w1:ff"}, 0},
    {"stc\n lock adc dword [W], ecx", 1, 0, 2, {"r4:1", "w4:4"}, 0},
    {"stc\n lock sbb word [W], cx", 9, 0, 2, {"r2:9", "w2:6"}, 0},
    {"lock or byte [W], 0x81", 0x10, 0, 0, {"r1:10", "w1:91"}, 0},
    {"lock and word [W], 0xf0f", 0x1234, 0, 0, {"r2:1234", "w2:204"}, 0},
    {"lock xor dword [W], ecx", 0xff00ff00, 0, 0x0ff00ff0, {"r4:ff00ff00", "w4:f0f0f0f0"}, 0},
    {"lock not byte [W]", 0x5a, 0, 0, {"r1:5a", "w1:a5"}, 0},
    {"lock neg dword [W]", 1, 0, 0, {"r4:1", "w4:ffffffff"}, 0},
    {"lock xadd dword [W], eax", 40, 2, 0, {"r4:28", "w4:2a"}, 40},
    {"lock xadd byte [W], al", 0x7f, 5, 0, {"r1:7f", "w1:84"}, 0x7f},
    {"xchg [W], eax", 0xabcd, 0x1234, 0, {"r4:abcd", "w4:1234"}, 0xabcd},
    {"lock cmpxchg dword [W], ecx", 77, 77, 9, {"r4:4d", "w4:9"}, 77},
    {"lock cmpxchg dword [W], ecx", 77, 76, 9, {"r4:4d", "w4:4d"}, 77},
    {"lock cmpxchg word [W], cx", 0x1111, 0x1111, 0x2222, {"r2:1111", "w2:2222"}, 0x1111},
    {"lock bts dword [W], 3", 0, 0, 0, {"r4:0", "w4:8"}, 0},
    {"lock btr word [W], cx", 0xffff, 0, 1, {"r2:ffff", "w2:fffd"}, 0},
    {"lock btc dword [W], ecx", 0, 0, 31, {"r4:0", "w4:80000000"}, 0},
};

// Serial blocks started from the boot prologue, both shapes.  On the device
// word each locked instruction reads it once and writes it once (a failed
// CMPXCHG writes the old value back), with the values the operation gives.
class X86RunSerialLockedBlocks : public X86BootTest
{
  protected:
    static void add_device_once()
    {
        map_test_device_once(&word_device_ops, "word-device", WORD_DEVICE_BASE, 0x1000);
    }
    void TearDown() override
    {
        tcg_reference_shape = false;
        X86BootTest::TearDown();
    }
    // A watchpoint of KIND (BP_MEM_READ or BP_MEM_WRITE) on each watched
    // change's operand.
    void watched_stops_right_after_the_change(int kind);
};

TEST_F(X86RunSerialLockedBlocks, ALockedChangeReadsTheDeviceOnceAndWritesItOnce)
{
    add_device_once();
    zatomic_set(&cpu_neg(cs)->tcg_cflags, tcg_cflags(cs) & ~CF_MULTI_THREADED);
    for (bool reference : {true, false}) {
        tcg_reference_shape = reference;
        for (const MmioLockRow &row : mmio_lock_rows) {
            SCOPED_TRACE(std::string(row.insn) + (reference ? ", reference" : ", faster"));
            {
                std::lock_guard<std::mutex> g(word_device().lock);
                word_device().value = row.before;
                word_device().log.clear();
            }
            char regs[80];
            snprintf(regs, sizeof(regs), "    mov eax, 0x%x\n    mov ecx, 0x%x\n", row.eax,
                     row.ecx);
            std::string insn = row.insn;
            insn.replace(insn.find("[W]"), 3, "[" + std::to_string(WORD_DEVICE_WORD) + "]");
            queue_tb_flush(cs);
            cpu_reset(cs);
            cs->halted = 0;
            ASSERT_TRUE(boot(regs + ("    " + insn) + "\n    mov [0x700], eax\n    hlt\n"));
            std::vector<std::string> log;
            {
                std::lock_guard<std::mutex> g(word_device().lock);
                log = word_device().log;
            }
            EXPECT_EQ(log, row.accesses);
            EXPECT_EQ(read_phys<uint32_t>(0x700), row.eax_after) << "EAX";
        }
    }
}

// A change (locked or not) of the immediate of an instruction later in its
// own block (the code's own page): that instruction must run with the new
// bytes, in serial blocks, both shapes.  Each row's change, with EAX, ECX and EDX
// as the row sets them, and the value the MOV then loads.
struct CodeStoreRow {
    const char *change;
    uint32_t want;
};

const CodeStoreRow code_store_rows[] = {
    {"lock add dword [target + 1], 0x100", 0x11223444},
    {"lock inc byte [target + 1]", 0x11223345},
    {"lock xadd [target + 1], ecx", 0x11223349},
    {"lock or word [target + 1], 0x8000", 0x1122b344},
    {"xchg [target + 1], edx", 0x0badf00d},
    {"lock cmpxchg [target + 1], edx", 0x0badf00d},
    {"lock btc dword [target + 1], 31", 0x91223344},
    {"lock neg dword [target + 1]", 0xeeddccbc},
    {"lock not byte [target + 1]", 0x112233bb},
    // Without LOCK the change's load is checked as its store, which must
    // still find the code page.
    {"add dword [target + 1], 0x100", 0x11223444},
    {"inc byte [target + 1]", 0x11223345},
    {"xadd [target + 1], ecx", 0x11223349},
    {"or word [target + 1], 0x8000", 0x1122b344},
    {"cmpxchg [target + 1], edx", 0x0badf00d},
    {"btc dword [target + 1], 31", 0x91223344},
    {"neg dword [target + 1]", 0xeeddccbc},
    {"not byte [target + 1]", 0x112233bb},
    {"shl dword [target + 1], 4", 0x12233440},
    {"rol word [target + 1], 8", 0x11224433},
    {"shrd [target + 1], edx, 8", 0x0d112233},
    {"stc\n    adc byte [target + 2], cl", 0x11223944},
};

TEST_F(X86RunSerialLockedBlocks, AChangeOfItsOwnBlocksCodeRunsTheNewBytes)
{
    zatomic_set(&cpu_neg(cs)->tcg_cflags, tcg_cflags(cs) & ~CF_MULTI_THREADED);
    for (bool reference : {true, false}) {
        tcg_reference_shape = reference;
        for (const CodeStoreRow &row : code_store_rows) {
            SCOPED_TRACE(std::string(row.change) + (reference ? ", reference" : ", faster"));
            queue_tb_flush(cs);
            cpu_reset(cs);
            cs->halted = 0;
            // One block: the change, then the MOV whose immediate it changed.
            ASSERT_TRUE(boot(std::string(R"(
    mov eax, 0x11223344
    mov ecx, 5
    mov edx, 0x0badf00d
    )") + row.change + R"(
target:
    mov eax, 0x11223344
    mov [0x700], eax
    hlt
)"));
            EXPECT_EQ(read_phys<uint32_t>(0x700), row.want);
        }
    }
}
// A debugger's write or read watchpoint on a change's operand (locked or
// not) stops right after the instruction, with the operand and EAX as it left
// them, and the change is made once: resumed, the guest ends as without the
// watchpoint.  Serial blocks, both shapes; the operand (0x100) is set from
// outside, so that the change is the only access to it.
const char *const watched_changes[] = {
    "lock add dword [0x710], 3",
    "lock inc byte [0x710]",
    "lock xadd word [0x710], ax",
    "lock cmpxchg [0x710], ecx",
    "xchg [0x710], eax",
    "lock neg dword [0x710]",
    "lock bts dword [0x710], ecx",
    // Without LOCK the change's load is checked as its store: a read
    // watchpoint must still see the read, a write one the write.
    "add dword [0x710], 3",
    "inc byte [0x711]",
    "xadd word [0x710], ax",
    "cmpxchg [0x710], ecx",
    "neg dword [0x710]",
    "bts dword [0x710], ecx",
    "shl word [0x710], 3",
    "shld [0x710], ecx, 4",
    "not byte [0x713]",
    "sbb dword [0x70e], ecx",
    "xor byte [0x711], 0x81",
};

struct WatchedRun {
    bool stopped = false, halted = false;
    uint32_t eip = 0, eax = 0, operand = 0, final_operand = 0, final_eax = 0;
};

void X86RunSerialLockedBlocks::watched_stops_right_after_the_change(int kind)
{
    for (const char *change : watched_changes) {
        std::vector<uint8_t> code = nasm_assemble(boot_prologue() + "main:\n" + R"(
    mov eax, 0x100
    mov ecx, 2
    call wblk
    mov [0x720], eax
    hlt
align 64
wblk:
    mov edx, 1
    )" + change + R"(
after:
    mov edx, 0x55555555
    ret
)");
        // after: MOV EDX, imm32 and RET, the last six bytes.
        uint32_t after = RUN_BOOT_ORIGIN + uint32_t(code.size()) - 6;
        ASSERT_EQ(0xba, code[after - RUN_BOOT_ORIGIN]);
        for (bool reference : {true, false}) {
            SCOPED_TRACE(std::string(change) + (reference ? ", reference" : ", faster"));
            WatchedRun runs[2]; // without the watchpoint, with it
            for (int watched = 0; watched < 2; watched++) {
                WatchedRun &r = runs[watched];
                tcg_reference_shape = reference;
                zatomic_set(&cpu_neg(cs)->tcg_cflags, tcg_cflags(cs) & ~CF_MULTI_THREADED);
                queue_tb_flush(cs);
                cpu_reset(cs);
                cs->halted = 0;
                std::vector<uint8_t> results(0x40, 0);
                results[0x11] = 1; // the operand: 0x100
                write_phys(0x700, results);
                load(0xfffffff0, "bits 16\n jmp 0x0000:0x8000\n");
                write_phys(RUN_BOOT_ORIGIN, code);
                if (watched) {
                    cpu_watchpoint_insert(cs, 0x710, 4, BP_GDB | kind, nullptr);
                    r.stopped = !run_until_halt(1) && cs->watchpoint_hit;
                    r.eip = env->eip;
                    r.eax = env->regs[R_EAX];
                    r.operand = read_phys<uint32_t>(0x710);
                    cs->watchpoint_hit = nullptr;
                    cpu_watchpoint_remove_all(cs, BP_GDB);
                }
                r.halted = run_until_halt(2);
                r.final_operand = read_phys<uint32_t>(0x710);
                r.final_eax = read_phys<uint32_t>(0x720);
            }
            EXPECT_TRUE(runs[0].halted);
            EXPECT_TRUE(runs[1].stopped) << "the watchpoint never stopped the guest";
            EXPECT_EQ(runs[1].eip, after);
            EXPECT_EQ(runs[1].operand, runs[0].final_operand) << "the operand at the stop";
            EXPECT_EQ(runs[1].eax, runs[0].final_eax) << "EAX at the stop";
            EXPECT_TRUE(runs[1].halted);
            EXPECT_EQ(runs[1].final_operand, runs[0].final_operand) << "changed more than once";
            EXPECT_EQ(runs[1].final_eax, runs[0].final_eax);
        }
    }
}

TEST_F(X86RunSerialLockedBlocks, AWriteWatchpointStopsRightAfterTheChange)
{
    watched_stops_right_after_the_change(BP_MEM_WRITE);
}

TEST_F(X86RunSerialLockedBlocks, AReadWatchpointStopsRightAfterTheChange)
{
    watched_stops_right_after_the_change(BP_MEM_READ);
}
// A locked change across a page end (both pages present) leaves what the
// same change leaves on one page: registers, flags and the operand's bytes,
// for every split of its bytes, in serial blocks, both shapes.  Each row's
// instruction on [OP], its size, and EAX, ECX, EDX before it.
struct SplitRow {
    const char *insn;
    uint32_t size;
    uint32_t eax, ecx, edx;
};

const SplitRow split_rows[] = {
    {"lock add word [OP], cx", 2, 0, 0x8001, 0},
    {"lock sub dword [OP], ecx", 4, 0, 0x12345679, 0},
    {"stc\n lock adc dword [OP], ecx", 4, 0, 0xffffffff, 0},
    {"stc\n lock sbb word [OP], 3", 2, 0, 0, 0},
    {"lock and dword [OP], 0x0ff00ff0", 4, 0, 0, 0},
    {"lock or word [OP], 0x8001", 2, 0, 0, 0},
    {"lock xor dword [OP], ecx", 4, 0, 0x80808080, 0},
    {"lock inc dword [OP]", 4, 0, 0, 0},
    {"lock dec word [OP]", 2, 0, 0, 0},
    {"lock neg dword [OP]", 4, 0, 0, 0},
    {"lock not word [OP]", 2, 0, 0, 0},
    {"lock xadd [OP], ecx", 4, 0, 0x7fffffff, 0},
    {"lock xadd [OP], cx", 2, 0, 0x1234, 0},
    {"lock cmpxchg [OP], ecx", 4, 0x12345678, 0xabcdef01, 0}, // equal
    {"lock cmpxchg [OP], ecx", 4, 0x12345677, 0xabcdef01, 0}, // not equal
    {"lock cmpxchg [OP], cx", 2, 0x5678, 0xbeef, 0},
    {"xchg [OP], ecx", 4, 0, 0xcafef00d, 0},
    {"lock bts dword [OP], 17", 4, 0, 0, 0},
    {"lock btr word [OP], 3", 2, 0, 0, 0},
    {"lock btc dword [OP], 31", 4, 0, 0, 0},
    {"mov ebx, 0x11111111\n lock cmpxchg8b [OP]", 8, 0x12345678, 0x22222222, 0x9abcdef0},
    {"mov ebx, 0x11111111\n lock cmpxchg8b [OP]", 8, 0x12345678, 0x22222222, 0x9abcdef1},
};

// The operand's bytes before each row, the same at every address.
constexpr uint8_t SPLIT_OPERAND[8] = {0x78, 0x56, 0x34, 0x12, 0xf0, 0xde, 0xbc, 0x9a};
constexpr uint32_t SPLIT_PAGE_END = 0x51000, SPLIT_ALONE = 0x50100;

TEST_F(X86RunSerialLockedBlocks, ALockedChangeAcrossAPageEndLeavesWhatItLeavesOnOnePage)
{
    zatomic_set(&cpu_neg(cs)->tcg_cflags, tcg_cflags(cs) & ~CF_MULTI_THREADED);
    // Registers and flags at 0x700, the operand's bytes at 0x740.
    auto run = [&](const SplitRow &row, uint32_t at) {
        std::vector<uint8_t> operand(SPLIT_OPERAND, SPLIT_OPERAND + 8);
        write_phys(at, operand);
        write_phys(0x700, std::vector<uint8_t>(0x50, 0));
        char regs[120];
        snprintf(regs, sizeof(regs), "    mov eax, 0x%x\n    mov ecx, 0x%x\n    mov edx, 0x%x\n",
                 row.eax, row.ecx, row.edx);
        std::string insn = row.insn;
        insn.replace(insn.find("[OP]"), 4, "[" + std::to_string(at) + "]");
        queue_tb_flush(cs);
        cpu_reset(cs);
        cs->halted = 0;
        EXPECT_TRUE(boot(regs + ("    " + insn) + R"(
    pushfd
    pop dword [0x700]
    mov [0x704], eax
    mov [0x708], ecx
    mov [0x70c], edx
    mov [0x710], ebx
    hlt
)"));
        std::vector<uint32_t> out;
        uint32_t mask[] = {ARITH_FLAGS, ~0u, ~0u, ~0u, ~0u};
        for (int i = 0; i < 5; i++) {
            out.push_back(read_phys<uint32_t>(0x700 + 4 * i) & mask[i]);
        }
        for (uint32_t i = 0; i < row.size; i++) {
            out.push_back(read_phys<uint8_t>(at + i));
        }
        return out;
    };
    for (bool reference : {true, false}) {
        tcg_reference_shape = reference;
        for (const SplitRow &row : split_rows) {
            SCOPED_TRACE(std::string(row.insn) + (reference ? ", reference" : ", faster"));
            std::vector<uint32_t> alone = run(row, SPLIT_ALONE);
            for (uint32_t before = 1; before < row.size; before++) {
                EXPECT_EQ(run(row, SPLIT_PAGE_END - before), alone)
                    << before << " bytes before the page end";
            }
        }
    }
}
} // namespace
