// PBKDF2 iteration calibration. It measures the CPU time of one thread, so
// it runs in a thread of its own ("pbkdf2") that the caller joins.
#include "util/osdep.h"

#include "compat/win32/thread-times.h"
#include "crypto/pbkdf.h"
#include "util/error.h"
#include "util/thread.h"

namespace
{

// Estimates how many PBKDF2 iterations take one second of CPU time. The caller packs its arguments
// into this struct on its stack, a new thread runs trial derivations and writes the count back,
// and the join makes the result ready and keeps the struct alive long enough. Errors go straight
// to the caller's errp, with UINT64_MAX as the returned count.
struct CountItersData {
    ZCryptoHashAlgo hash;
    const uint8_t *key;
    size_t nkey;
    const uint8_t *salt;
    size_t nsalt;
    size_t nout;
    uint64_t iterations;
    Error **errp;
};

// The calling thread's user CPU time in milliseconds.
bool thread_user_ms(uint64_t *ms, Error **errp)
{
    FILETIME creation, exit, kernel, user;
    if (!GetThreadTimes(GetCurrentThread(), &creation, &exit, &kernel, &user)) {
        error_setg(errp, "Unable to get thread CPU usage");
        return false;
    }
    // The two halves form one 64-bit count: 5000000 units become 500 ms.
    uint64_t units = uint64_t(user.dwHighDateTime) << 32 | user.dwLowDateTime;
    *ms = units / 10000; // 100 ns units
    return true;
}

uint64_t count_iters(CountItersData *d)
{
    uint8_t *out = static_cast<uint8_t *>(g_malloc(d->nout));
    uint64_t iterations = 1 << 15;
    uint64_t result = UINT64_MAX;

    for (unsigned rounds = 0;; rounds++) {
        uint64_t start, end;
        if (!thread_user_ms(&start, d->errp)) {
            break;
        }
        if (zcrypto_pbkdf2(d->hash, d->key, d->nkey, d->salt, d->nsalt, iterations, out, d->nout,
                           d->errp) < 0) {
            break;
        }
        if (!thread_user_ms(&end, d->errp)) {
            break;
        }
        // Early runs may be too short to register on the clock, so a zero reading is an error only
        // from the seventh round on.
        if (rounds > 5 && start == end) {
            error_setg(d->errp, "Unable to get accurate CPU usage");
            break;
        }
        uint64_t delta = end - start;
        if (delta > 500) {
            // Scales the run to one second: 163840 iterations in 800 ms give 204800.
            result = iterations * 1000 / delta;
            break;
        }
        if (delta < 100) {
            iterations *= 10;
        } else {
            // Aims the next run at about 1000 ms, well past the 500 ms needed to accept it: 32768
            // iterations in 200 ms lead to 163840. Below 100 ms the reading is too coarse to scale
            // from, so the count is multiplied by 10 instead.
            iterations = iterations * 1000 / delta;
        }
    }
    memset(out, 0, d->nout);
    g_free(out);
    return result;
}

void *count_iters_thread(void *opaque)
{
    auto *d = static_cast<CountItersData *>(opaque);
    d->iterations = count_iters(d);
    return nullptr;
}

} // namespace

uint64_t zcrypto_pbkdf2_count_iters(ZCryptoHashAlgo hash, const uint8_t *key, size_t nkey,
                                    const uint8_t *salt, size_t nsalt, size_t nout, Error **errp)
{
    CountItersData data = {hash, key, nkey, salt, nsalt, nout, 0, errp};
    ZuvoThread thread;

    zuvo_thread_create(&thread, "pbkdf2", count_iters_thread, &data, ZUVO_THREAD_JOINABLE);
    // Must come before data is read or goes out of scope, since the thread works on it directly.
    zuvo_thread_join(&thread);
    return data.iterations;
}
