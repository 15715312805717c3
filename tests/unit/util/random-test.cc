// Guest random bytes: "-seed" parsing, reproducible per-thread sequences,
// and the host source without a seed.
#include "util/osdep.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <thread>

#include "util/error.h"
#include "util/host-facts.h"

namespace {

using Bytes = std::array<uint8_t, 23>; // not a multiple of four on purpose

// What a run with "-seed" SEED gives the guest on the main thread and on
// one created thread, computed in a child process (a process seeds once).
std::pair<Bytes, Bytes> seeded_run(const char *seed)
{
    int p[2];
    EXPECT_EQ(pipe(p), 0);
    pid_t pid = fork();
    if (pid == 0) {
        Error *err = nullptr;
        if (zuvo_guest_random_seed_main(seed, &err) != 0) {
            _exit(2);
        }
        Bytes main_bytes, thread_bytes;
        zuvo_guest_getrandom_nofail(main_bytes.data(), main_bytes.size());
        uint64_t child_seed = zuvo_guest_random_seed_thread_part1();
        std::thread t([&] {
            zuvo_guest_random_seed_thread_part2(child_seed);
            zuvo_guest_getrandom_nofail(thread_bytes.data(), thread_bytes.size());
        });
        t.join();
        ssize_t r = write(p[1], main_bytes.data(), main_bytes.size());
        r += write(p[1], thread_bytes.data(), thread_bytes.size());
        _exit(r == 46 ? 0 : 3);
    }
    close(p[1]);
    std::pair<Bytes, Bytes> out;
    EXPECT_EQ(read(p[0], out.first.data(), out.first.size()), 23);
    EXPECT_EQ(read(p[0], out.second.data(), out.second.size()), 23);
    close(p[0]);
    int status;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return out;
}

TEST(GuestRandom, SameSeedSameBytesInTheSameThreads)
{
#ifdef ZUVO_SANITIZE_THREAD
    GTEST_SKIP() << "the thread sanitizer cannot start threads in a child of a threaded fork";
#endif
    auto a = seeded_run("0x10");
    auto b = seeded_run("16");
    auto c = seeded_run("17");
    EXPECT_EQ(a.first, b.first);
    EXPECT_EQ(a.second, b.second);
    EXPECT_NE(a.first, a.second);
    EXPECT_NE(a.first, c.first);
}

TEST(GuestRandom, InvalidSeeds)
{
    for (const char *bad : {"-1", "", "12x", "0x"}) {
        Error *err = nullptr;
        EXPECT_EQ(zuvo_guest_random_seed_main(bad, &err), -1) << bad;
        ASSERT_NE(err, nullptr);
        EXPECT_EQ(std::string(error_get_pretty(err)), std::string("Invalid seed number: ") + bad);
        error_free(err);
    }
}

TEST(GuestRandom, HostSourceWithoutSeed)
{
    Bytes a{}, b{};
    Error *err = nullptr;
    EXPECT_EQ(zuvo_guest_getrandom(a.data(), a.size(), &err), 0);
    EXPECT_EQ(zuvo_guest_getrandom(b.data(), b.size(), &err), 0);
    EXPECT_NE(a, b);
    // Unseeded threads draw no seed for their children.
    EXPECT_EQ(zuvo_guest_random_seed_thread_part1(), 0u);
}

} // namespace
