// The guest's full barriers against another host thread, on the real
// engine: the store-buffering test (each side stores its own flag, orders,
// then loads the other's) between translated guest code on the vCPU thread
// and a host thread standing in for a device model.  Both loads seeing the
// old values is what a lost ring notification is made of; with a barrier on
// each side it must never happen.
#include "run-fixture.h"

#include <atomic>
#include <random>
#include <thread>

namespace
{

constexpr uint32_t LITMUS_GO = 0x600, LITMUS_DONE = 0x640, LITMUS_X = 0x680, LITMUS_Y = 0x6c0,
                   LITMUS_R1 = 0x700;
constexpr int LITMUS_ROUNDS = 40000;

// The guest's side of LITMUS_ROUNDS rounds with BARRIER between its store
// and its load; it halts after the last.
std::string litmus_guest(const std::string &barrier)
{
    return "    mov esp, 0x7000\n"
           "    mov ebp, 1\n"
           "round:\n"
           "    cmp [" +
           std::to_string(LITMUS_GO) +
           "], ebp\n"
           "    jne round\n"
           "    mov [" +
           std::to_string(LITMUS_X) + "], ebp\n" + barrier + "\n" + "    mov eax, [" +
           std::to_string(LITMUS_Y) +
           "]\n"
           "    mov [" +
           std::to_string(LITMUS_R1) +
           "], eax\n"
           "    mov [" +
           std::to_string(LITMUS_DONE) +
           "], ebp\n"
           "    inc ebp\n"
           "    cmp ebp, " +
           std::to_string(LITMUS_ROUNDS + 1) +
           "\n"
           "    jne round\n"
           "    cli\n"
           "    hlt\n";
}

// The host's side: per round a random delay (so that the two sides meet at
// every offset), its store, a full barrier, its load; counts the rounds in
// which neither side saw the other's store.  -1 when the guest stopped
// answering.
int litmus_host(uint8_t *ram, std::atomic<bool> *quit)
{
    auto word = [ram](uint32_t off) {
        return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t *>(ram + off));
    };
    std::minstd_rand rng(12345);
    int both_old = 0;
    for (uint32_t r = 1; r <= (uint32_t)LITMUS_ROUNDS; r++) {
        while (word(LITMUS_DONE).load(std::memory_order_acquire) != r - 1) {
            if (quit->load(std::memory_order_relaxed)) {
                return -1;
            }
        }
        word(LITMUS_GO).store(r, std::memory_order_release);
        for (unsigned d = rng() % 160; d; d--) {
            asm volatile("" ::: "memory");
        }
        word(LITMUS_Y).store(r, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        uint32_t r2 = word(LITMUS_X).load(std::memory_order_relaxed);
        while (word(LITMUS_DONE).load(std::memory_order_acquire) != r) {
            if (quit->load(std::memory_order_relaxed)) {
                return -1;
            }
        }
        uint32_t r1 = word(LITMUS_R1).load(std::memory_order_relaxed);
        both_old += r1 != r && r2 != r;
    }
    return both_old;
}

class X86BarrierTest : public X86BootTest
{
  protected:
    // One vCPU, as the PC has: its blocks are serial, its locked
    // instructions plain loads and stores.
    void SetUp() override
    {
        X86BootTest::SetUp();
        zatomic_set(&cpu_neg(cs)->tcg_cflags, tcg_cflags(cs) & ~CF_MULTI_THREADED);
    }
    // Rounds in which both sides missed the other's store, with BARRIER on
    // the guest's side.
    int litmus(const std::string &barrier)
    {
        hwaddr len = 0x1000;
        uint8_t *ram = static_cast<uint8_t *>(
            address_space_map(&address_space_memory, 0, &len, true, MEMTXATTRS_UNSPECIFIED));
        EXPECT_TRUE(ram && len == 0x1000);
        if (!ram) {
            return -1;
        }
        // Each run starts at round 0.
        memset(ram + LITMUS_GO, 0, LITMUS_R1 + 4 - LITMUS_GO);
        std::atomic<bool> quit{false};
        int both_old = -1;
        std::thread host([&] { both_old = litmus_host(ram, &quit); });
        bool halted = boot(litmus_guest(barrier));
        quit = true;
        host.join();
        address_space_unmap(&address_space_memory, ram, len, true, len);
        EXPECT_TRUE(halted) << "the guest never finished its rounds";
        return both_old;
    }
};

TEST_F(X86BarrierTest, GuestFullBarriersOrderItsStoreBeforeItsLoad)
{
    const struct {
        const char *barrier;
    } rows[] = {
        {"    lock add dword [esp - 4], 0"}, // what a 32-bit kernel uses
        {"    mfence"},
        {"    xchg [0x740], ecx"},
        {"    lock cmpxchg [0x740], ecx"},
        {"    lock or dword [0x740], 0"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.barrier);
        EXPECT_EQ(litmus(r.barrier), 0);
        cpu_reset(cs);
        cs->halted = 0;
    }
}

// The harness can see a reordering at all: without a barrier the guest's
// load passes its store in some rounds.  (On a machine so loaded that the
// two threads never overlap there is nothing to see; the row says so.)
TEST_F(X86BarrierTest, WithoutABarrierTheHarnessSeesTheLoadPassTheStore)
{
    int seen = 0;
    for (int attempt = 0; attempt < 5 && seen == 0; attempt++) {
        seen = litmus("    nop");
        cpu_reset(cs);
        cs->halted = 0;
    }
    if (seen == 0) {
        GTEST_SKIP() << "no reordering in " << 5 * LITMUS_ROUNDS
                     << " rounds: the two threads never ran side by side";
    }
    RecordProperty("reorderings", seen);
    EXPECT_GT(seen, 0);
}

} // namespace
