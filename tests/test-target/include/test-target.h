// A small made-up guest for the execution engine's tests and benchmarks:
// a variable-length byte-coded ISA with eight 32-bit registers, direct,
// conditional and indirect jumps, helpers that raise guest exceptions,
// halt and queue safe work.  Its blocks are PC-relative by default, as the
// x86 guest's are.  Guest memory is RAM at 0 (TEST_RAM_SIZE bytes) and one
// device page at TEST_MMIO_BASE, in the system address space.
#pragma once

#include "util/osdep.h"
#include "accel/tcg/cpu-exec.h"
#include "accel/tcg/cpu-work.h"
#include "util/thread.h"

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <vector>

#define TEST_RAM_SIZE 0x100000
#define TEST_MMIO_BASE 0x100000
#define TEST_NREGS 8

// Opcodes (first byte of an instruction); operand bytes follow.
enum TestOpcode : uint8_t {
    TOP_ILLEGAL = 0x00,     // raises TEST_EXCP_ILLEGAL
    TOP_MOVI = 0x01,        // r, imm32: r = imm
    TOP_ADD = 0x02,         // d, s: d += s
    TOP_ADDI = 0x03,        // r, simm8: r += imm
    TOP_DEC = 0x04,         // r: r -= 1
    TOP_SUB = 0x05,         // d, s: d -= s
    TOP_JMP = 0x10,         // addr32: direct jump
    TOP_JNZ = 0x11,         // r, addr32: jump when r != 0, else fall through
    TOP_JMPR = 0x12,        // r: jump to r through the inline jump-cache probe
    TOP_JMPR_HELPER = 0x13, // r: jump to r through the lookup helper
    TOP_RAISE = 0x20,       // n: raise guest exception n (pc of this instruction)
    TOP_CHKZ = 0x21,        // r, n: raise exception n when r == 0, restoring from unwind data
    TOP_HLT = 0x30,         // halt: cpu_exec returns EXCP_HLT_INSN
    TOP_WORK = 0x31,        // queue the test's safe work and leave the loop
    TOP_BLOAT = 0x32,       // much host code for one instruction (six helper calls)
    TOP_TEMPS = 0x33,       // uses three block-lifetime temporaries
    TOP_NOP = 0x40,         // len: LEN bytes in all (at least 2)
};

#define TEST_EXCP_ILLEGAL 6

typedef struct TestEnv {
    uint32_t regs[TEST_NREGS] = {};
    uint32_t pc = 0;
    uint32_t flags = 0;
    uint64_t cs_base = 0;
    // Exception delivery: what was delivered last, and where to go.
    int32_t last_excp = -1;
    uint32_t excp_pc = 0;
    uint32_t excp_count = 0;
    uint32_t handler = 0;
    // Interrupts off: the 0x2 request is refused, as by an x86 CPU with IF clear.
    bool irq_blocked = false;
    // Counts of the helpers.
    uint32_t bloat_calls = 0;
} TestEnv;

typedef struct TestCPU {
    CPUState parent_obj = {};
    CPUNegativeOffsetState neg = {};
    TestEnv env = {};
    // Set once test_cpu_run has made this thread the vCPU's thread.
    std::atomic<bool> thread_ready = false;
} TestCPU;

static_assert(std::is_standard_layout_v<TestCPU>);
static_assert(offsetof(TestCPU, neg) == CPU_NEG_OFFSET);
static_assert(offsetof(TestCPU, neg) + sizeof(CPUNegativeOffsetState) == offsetof(TestCPU, env));

// One-time set-up: engine, code buffer, guest memory, accelerator hooks.
void test_target_init(void);
// The RAM region's host memory.
uint8_t *test_ram(void);
// A new realized vCPU; PC_RELATIVE as the x86 guest, or pc-keyed blocks.
TestCPU *test_cpu_new(bool pc_relative = true);
void test_cpu_free(TestCPU *cpu);
static inline CPUState *test_cs(TestCPU *cpu)
{
    return &cpu->parent_obj;
}

// What the TOP_WORK helper queues as safe work (null: nothing).
extern std::function<void(CPUState *)> test_safe_work;
// What translate_code saw as the instruction limit, one entry per call
// (read it while no vCPU translates).
extern std::vector<int> test_translate_limits;
extern std::atomic<uint64_t> test_translate_calls;

// Runs the vCPU on the calling thread (registered with the code generator
// once per thread) until cpu_exec returns something else than
// EXCP_INTERRUPTION; queued work runs between the calls.  Returns that code.
int test_cpu_run(TestCPU *cpu);
// The same on a new thread, which is joined before returning.
int test_cpu_run_on_thread(TestCPU *cpu);
// The translator's global of register R, for instructions added elsewhere.
TCGv_i32 test_cpu_reg(int r);
// Makes the calling thread able to translate (once per thread).
void test_thread_register(void);

// Assembles programs: instructions append bytes at a running address,
// labels may be used before they are placed.
class TestProg
{
  public:
    explicit TestProg(uint32_t origin) : origin_(origin) {}
    uint32_t here() const { return origin_ + (uint32_t)bytes_.size(); }
    TestProg &label(const std::string &name);
    TestProg &movi(int r, uint32_t imm);
    TestProg &movi_label(int r, const std::string &target);
    TestProg &add(int d, int s);
    TestProg &addi(int r, int8_t imm);
    TestProg &dec(int r);
    TestProg &sub(int d, int s);
    TestProg &jmp(const std::string &target);
    TestProg &jmp_abs(uint32_t target);
    TestProg &jnz(int r, const std::string &target);
    TestProg &jmpr(int r);
    TestProg &jmpr_helper(int r);
    TestProg &raise(uint8_t n);
    TestProg &chkz(int r, uint8_t n);
    TestProg &hlt();
    TestProg &work();
    TestProg &bloat();
    TestProg &temps();
    TestProg &nop(uint8_t len);
    TestProg &illegal();
    // Bytes as they are, for instructions that run off the end.
    TestProg &emit_raw(std::initializer_list<uint8_t> b) { return emit(b); }
    // Resolves labels; the bytes to place at origin().
    const std::vector<uint8_t> &bytes();
    uint32_t origin() const { return origin_; }
    uint32_t addr(const std::string &name) const { return labels_.at(name); }
    // Writes the program into guest memory with address_space_write.
    void load();

  private:
    TestProg &emit(std::initializer_list<uint8_t> b);
    void emit32(uint32_t v);
    void ref(const std::string &target);
    uint32_t origin_;
    std::vector<uint8_t> bytes_;
    std::map<std::string, uint32_t> labels_;
    std::vector<std::pair<size_t, std::string>> fixups_;
};

// Writes guest memory through the memory API, as a device or another
// thread would.
void test_guest_write(uint32_t addr, const void *buf, size_t len);
