// The guest's full barriers against another host thread, on the real
// engine: the store-buffering test (each side stores its own flag, orders,
// then loads the other's) between translated guest code on the vCPU thread
// and a host thread standing in for a device model.  Both loads seeing the
// old values is what a lost ring notification is made of; with a barrier on
// each side it must never happen.
#include "run-fixture.h"

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

namespace
{

constexpr uint32_t LITMUS_GO = 0x600, LITMUS_DONE = 0x640, LITMUS_X = 0x680, LITMUS_Y = 0x6c0,
                   LITMUS_R1 = 0x700, LITMUS_STOP = 0x740;
// Rounds per run, unless the run takes longer than LITMUS_SECONDS (a loaded
// machine that time-slices the two threads gets fewer, still checked, rounds).
constexpr uint32_t LITMUS_ROUNDS = 200000;
constexpr double LITMUS_SECONDS = 5;

// The guest's side: round after round, as the host starts them, its store,
// BARRIER, its load; after a round it halts when the host has said stop.
std::string litmus_guest(const std::string &barrier)
{
    char defs[200];
    snprintf(defs, sizeof(defs),
             "%%define GO 0x%x\n%%define DONE 0x%x\n%%define X 0x%x\n%%define Y 0x%x\n"
             "%%define R1 0x%x\n%%define STOP 0x%x\n",
             LITMUS_GO, LITMUS_DONE, LITMUS_X, LITMUS_Y, LITMUS_R1, LITMUS_STOP);
    return defs + std::string(R"(
    mov esp, 0x7000
    mov ebp, 1
round:
    cmp [GO], ebp
    jne round
    mov [X], ebp
)") + barrier + R"(
    mov eax, [Y]
    mov [R1], eax
    mov [DONE], ebp
    inc ebp
    cmp dword [STOP], 0
    je round
    cli
    hlt
)";
}

struct LitmusResult {
    uint32_t rounds = 0;
    int both_old = -1; // -1: the guest stopped answering
};

// The host's side: per round a random delay (so that the two sides meet at
// every offset), its store, a full barrier, its load; counts the rounds in
// which neither side saw the other's store.
LitmusResult litmus_host(uint8_t *ram, std::atomic<bool> *quit)
{
    auto word = [ram](uint32_t off) {
        return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t *>(ram + off));
    };
    auto wait_done = [&](uint32_t r) {
        while (word(LITMUS_DONE).load(std::memory_order_acquire) != r) {
            if (quit->load(std::memory_order_relaxed)) {
                return false;
            }
        }
        return true;
    };
    std::minstd_rand rng(12345);
    LitmusResult res;
    int both_old = 0;
    auto start = std::chrono::steady_clock::now();
    for (uint32_t r = 1; r <= LITMUS_ROUNDS; r++) {
        if (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >
            LITMUS_SECONDS) {
            break;
        }
        word(LITMUS_GO).store(r, std::memory_order_release);
        for (unsigned d = rng() % 160; d; d--) {
            asm volatile("" ::: "memory");
        }
        word(LITMUS_Y).store(r, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        uint32_t r2 = word(LITMUS_X).load(std::memory_order_relaxed);
        if (!wait_done(r)) {
            return res;
        }
        uint32_t r1 = word(LITMUS_R1).load(std::memory_order_relaxed);
        both_old += r1 != r && r2 != r;
        res.rounds = r;
    }
    // One last round, with the stop already set, ends the guest.
    uint32_t last = res.rounds + 1;
    word(LITMUS_STOP).store(1, std::memory_order_release);
    word(LITMUS_GO).store(last, std::memory_order_release);
    if (!wait_done(last)) {
        return res;
    }
    res.both_old = both_old;
    return res;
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
    // The rounds run with BARRIER on the guest's side, and in how many of
    // them both sides missed the other's store.
    LitmusResult litmus(const std::string &barrier)
    {
        hwaddr len = 0x1000;
        uint8_t *ram = static_cast<uint8_t *>(
            address_space_map(&address_space_memory, 0, &len, true, MEMTXATTRS_UNSPECIFIED));
        EXPECT_TRUE(ram && len == 0x1000);
        if (!ram) {
            return {};
        }
        // Each run starts at round 0.
        memset(ram + LITMUS_GO, 0, LITMUS_STOP + 4 - LITMUS_GO);
        std::atomic<bool> quit{false};
        LitmusResult res;
        std::thread host([&] { res = litmus_host(ram, &quit); });
        bool halted = boot(litmus_guest(barrier));
        quit = true;
        host.join();
        address_space_unmap(&address_space_memory, ram, len, true, len);
        EXPECT_TRUE(halted) << "the guest never finished its rounds";
        cpu_reset(cs);
        cs->halted = 0;
        return res;
    }
};

TEST_F(X86BarrierTest, GuestFullBarriersOrderItsStoreBeforeItsLoad)
{
    const struct {
        const char *barrier;
    } rows[] = {
        {"    lock add dword [esp - 4], 0"}, // what a 32-bit kernel uses
        {"    mfence"},
        {"    xchg [0x780], ecx"},
        {"    lock cmpxchg [0x780], ecx"},
        {"    lock or dword [0x780], 0"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.barrier);
        LitmusResult res = litmus(r.barrier);
        EXPECT_GT(res.rounds, 0u);
        EXPECT_EQ(res.both_old, 0) << "in " << res.rounds << " rounds";
    }
}

// The harness can see a reordering at all: without a barrier the guest's
// load passes its store in some rounds.  (On a machine so loaded that the
// two threads never overlap there is nothing to see; the row says so.)
TEST_F(X86BarrierTest, WithoutABarrierTheHarnessSeesTheLoadPassTheStore)
{
    LitmusResult res;
    uint32_t rounds = 0;
    for (int attempt = 0; attempt < 3 && res.both_old <= 0; attempt++) {
        res = litmus("    nop");
        ASSERT_GE(res.both_old, 0) << "the guest stopped answering";
        rounds += res.rounds;
    }
    if (res.both_old == 0) {
        GTEST_SKIP() << "no reordering in " << rounds
                     << " rounds: the two threads never ran side by side";
    }
    RecordProperty("reorderings", res.both_old);
}

} // namespace
