// Random bytes for the guest.  With "-seed" every thread draws from its own
// generator seeded by the thread that created it, so a run is reproducible
// from the seed and the order of thread creation.
#include "util/osdep.h"

#include "crypto/random.h"
#include "replay/replay.h"
#include "util/cutils.h"
#include "util/error.h"
#include "util/host-facts.h"

namespace {

// Set once a seed has been parsed and not cleared here. While it is false, thread_rand stays null
// and the bytes come from zcrypto_random_bytes.
bool deterministic;
thread_local GRand *thread_rand;

void glib_random_bytes(void *buf, size_t len)
{
    auto *p = static_cast<uint8_t *>(buf);
    // Each draw yields four bytes; for a len of 10 the third draw gives two and its other half is
    // discarded.
    for (size_t i = 0; i < len; i += 4) {
        uint32_t x = g_rand_int(thread_rand);
        memcpy(p + i, &x, MIN(size_t(4), len - i));
    }
}

void new_thread_rand(uint64_t seed)
{
    uint32_t words[2] = {uint32_t(seed), uint32_t(seed >> 32)};
    thread_rand = g_rand_new_with_seed_array(words, 2);
}

} // namespace

int zuvo_guest_getrandom(void *buf, size_t len, Error **errp)
{
    int ret;
    // Playback returns the recorded bytes and result before any generator is touched.
    if (replay_mode == REPLAY_MODE_PLAY) {
        return replay_read_random(buf, len);
    }
    if (unlikely(deterministic)) {
        glib_random_bytes(buf, len);
        ret = 0;
    } else {
        ret = zcrypto_random_bytes(buf, len, errp);
    }
    // The result is recorded along with the bytes, so a failure is replayed as well.
    if (replay_mode == REPLAY_MODE_RECORD) {
        replay_save_random(ret, buf, len);
    }
    return ret;
}

void zuvo_guest_getrandom_nofail(void *buf, size_t len)
{
    zuvo_guest_getrandom(buf, len, &error_fatal);
}

// Runs in the creating thread and advances its generator; the value goes to part2 in the new
// thread, whose thread_rand is still null.
uint64_t zuvo_guest_random_seed_thread_part1(void)
{
    if (deterministic) {
        uint64_t ret;
        glib_random_bytes(&ret, sizeof(ret));
        return ret;
    }
    return 0;
}

void zuvo_guest_random_seed_thread_part2(uint64_t seed)
{
    g_assert(thread_rand == nullptr);
    if (deterministic) {
        new_thread_rand(seed);
    }
}

int zuvo_guest_random_seed_main(const char *optarg, Error **errp)
{
    uint64_t seed;
    // A non-zero result means the text did not parse, and the mode stays off.
    if (parse_uint_full(optarg, 0, &seed)) {
        error_setg(errp, "Invalid seed number: %s", optarg);
        return -1;
    }
    deterministic = true;
    g_assert(thread_rand == nullptr);
    new_thread_rand(seed);
    return 0;
}
