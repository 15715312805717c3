// Fibers: separate stacks, callee-saved registers kept across switches,
// many switches, and the guard page below a fiber's stack.
#include "compat/win32/win32.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <vector>

namespace {

// Switches between fibers by hand and checks what survives. The looping bodies give control back
// with SwitchToFiber and resume just after it at the next switch, so they never return. The
// fixture makes the test thread a fiber first, which gives them a place to switch back to, and
// undoes that at the end. Bodies find their data through the fiber argument or, in the chain,
// through a thread-local pointer.
struct PingPong {
    void *main_fiber = nullptr;
    void *worker = nullptr;
    int count = 0;
    uintptr_t stack_addr = 0;
};

void ping_pong_body(void *arg)
{
    auto *pp = static_cast<PingPong *>(arg);
    int local = 0;
    pp->stack_addr = reinterpret_cast<uintptr_t>(&local);
    EXPECT_EQ(GetFiberData(), arg);
    EXPECT_EQ(GetCurrentFiber(), pp->worker);
    for (;;) {
        pp->count++;
        SwitchToFiber(pp->main_fiber);
    }
}

class FiberTest : public ::testing::Test {
protected:
    void SetUp() override { main_fiber = ConvertThreadToFiber(nullptr); }
    void TearDown() override { ConvertFiberToThread(); }
    void *main_fiber = nullptr;
};

TEST_F(FiberTest, ManySwitchesOnTheFibersOwnStack)
{
    ASSERT_NE(main_fiber, nullptr);
    // The fixture has already converted this thread, so a second conversion must fail.
    EXPECT_EQ(ConvertThreadToFiber(nullptr), nullptr);
    PingPong pp;
    pp.main_fiber = main_fiber;
    pp.worker = CreateFiber(0, ping_pong_body, &pp);
    ASSERT_NE(pp.worker, nullptr);
    for (int i = 1; i <= 100000; i++) {
        SwitchToFiber(pp.worker);
        ASSERT_EQ(pp.count, i);
        ASSERT_EQ(GetCurrentFiber(), main_fiber);
    }
    int here = 0;
    uintptr_t mine = reinterpret_cast<uintptr_t>(&here);
    // The worker's locals live on its own 1 MiB stack, far from ours.
    EXPECT_GT(mine > pp.stack_addr ? mine - pp.stack_addr : pp.stack_addr - mine, 1u << 20);
    DeleteFiber(pp.worker);
}

// A fiber that clobbers every callee-saved register: the caller's values
// (held in registers across the switch by the asm below) must survive.
void clobber_body(void *arg)
{
    void *back = arg;
    for (;;) {
        asm volatile("movq $1, %%rbx\n\tmovq $2, %%r12\n\tmovq $3, %%r13\n\t"
                     "movq $4, %%r14\n\tmovq $5, %%r15"
                     ::: "rbx", "r12", "r13", "r14", "r15");
        SwitchToFiber(back);
    }
}

TEST_F(FiberTest, CalleeSavedRegistersSurviveSwitch)
{
    void *f = CreateFiber(64 * 1024, clobber_body, main_fiber);
    // Register variables are sure to sit in their registers only as asm operands, hence the empty
    // asm on both sides of the switch. Its "+r" operands also count as modified, so the compiler
    // cannot reduce the checks to the constants above.
    register uint64_t a asm("rbx") = 0x1111;
    register uint64_t b asm("r12") = 0x2222;
    register uint64_t c asm("r13") = 0x3333;
    register uint64_t d asm("r14") = 0x4444;
    register uint64_t e asm("r15") = 0x5555;
    asm volatile("" : "+r"(a), "+r"(b), "+r"(c), "+r"(d), "+r"(e));
    SwitchToFiber(f);
    asm volatile("" : "+r"(a), "+r"(b), "+r"(c), "+r"(d), "+r"(e));
    uint64_t got[5] = {a, b, c, d, e};
    EXPECT_EQ(got[0], 0x1111u);
    EXPECT_EQ(got[1], 0x2222u);
    EXPECT_EQ(got[2], 0x3333u);
    EXPECT_EQ(got[3], 0x4444u);
    EXPECT_EQ(got[4], 0x5555u);
    DeleteFiber(f);
}

// A chain of fibers each passing control to the next, and deep recursion
// that needs most of a 1 MiB stack.
struct Chain {
    std::vector<void *> fibers;
    void *main_fiber;
    std::vector<int> order;
};
// The fiber argument already carries the index, so bodies reach the Chain here. It points at a
// local of the test and is valid only while that runs.
thread_local Chain *chain;

// Returns n: each level adds 1, and pad[0] cancels n & 0x7f, which is at most 127 and fits a char.
// The volatile array keeps at least 512 bytes in each frame, so recurse(1500) uses over 768,000
// bytes of stack.
int recurse(int n)
{
    volatile char pad[512];
    pad[0] = char(n & 0x7f);
    return n == 0 ? 0 : recurse(n - 1) + 1 + pad[0] - (n & 0x7f);
}

void chain_body(void *arg)
{
    int idx = int(reinterpret_cast<intptr_t>(arg));
    for (;;) {
        chain->order.push_back(idx);
        EXPECT_EQ(recurse(1500), 1500);
        size_t next = size_t(idx) + 1;
        // Index 7 finds next = 8, the size of the vector, and returns to the main fiber.
        SwitchToFiber(next < chain->fibers.size() ? chain->fibers[next] : chain->main_fiber);
    }
}

TEST_F(FiberTest, ChainOfFibers)
{
    Chain c;
    c.main_fiber = main_fiber;
    chain = &c;
    for (intptr_t i = 0; i < 8; i++) {
        c.fibers.push_back(CreateFiber(0, chain_body, reinterpret_cast<void *>(i)));
    }
    SwitchToFiber(c.fibers[0]);
    // The second pass resumes every body after its switch, so 0 to 7 are recorded again, 16
    // entries in all.
    SwitchToFiber(c.fibers[0]);
    ASSERT_EQ(c.order.size(), 16u);
    for (size_t i = 0; i < 16; i++) {
        EXPECT_EQ(c.order[i], int(i % 8));
    }
    for (void *f : c.fibers) {
        DeleteFiber(f);
    }
}

void overflow_body(void *)
{
    // About a million frames of 512 bytes or more cannot fit the 64 KiB stack. Should the
    // recursion return after all, abort() ends the child with SIGABRT and the test fails.
    recurse(1 << 20);
    abort();
}

TEST(FiberDeathTest, StackOverflowHitsTheGuardPage)
{
#if defined(ZUVO_SANITIZE_ADDRESS) || defined(ZUVO_SANITIZE_THREAD)
    GTEST_SKIP() << "the sanitizer reports the overflow its own way";
#endif
    EXPECT_EXIT(
        {
            void *m = ConvertThreadToFiber(nullptr);
            (void)m;
            void *f = CreateFiber(64 * 1024, overflow_body, nullptr);
            SwitchToFiber(f);
        },
        ::testing::KilledBySignal(SIGSEGV), "");
}

} // namespace
