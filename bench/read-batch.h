// What the read benchmarks over host files share: warming a file's pages,
// the scratch files removed at exit, nodes on the host file driver, and
// batches of sequential or random reads by a number of coroutines with
// their rate and the main thread's CPU time.
#pragma once

#include "file-bench.h"
#include "block/block-io.h"
#include "block/block-open.h"
#include "block/graph-lock.h"
#include "block/zdict.h"
#include "test-blockdrv.h"
#include "util/coroutine.h"
#include "util/error.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

// Reads all of PATH once so that its pages are cached.
inline void warm(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY);
    std::vector<uint8_t> buf(1 << 20);
    while (read(fd, buf.data(), buf.size()) > 0) {
    }
    close(fd);
}

// Files of the benchmark, removed with their cached pages at exit.
struct Scratch {
    std::vector<std::string> paths;
    ~Scratch()
    {
        for (const std::string &p : paths) {
            int fd = open(p.c_str(), O_RDONLY);
            if (fd >= 0) {
                posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
                close(fd);
            }
            unlink(p.c_str());
        }
        rmdir(bench_tmpdir().c_str());
    }
};

inline BlockDriverState *open_node(const char *format, const std::string &path, int flags)
{
    ZDict *o = zdict_new();
    zdict_put_str(o, "driver", format);
    zdict_put_str(o, "file.driver", "file");
    zdict_put_str(o, "file.filename", path.c_str());
    zdict_put_str(o, "file.aio", "threads");
    return bdrv_open(nullptr, nullptr, o, flags, &error_abort);
}

struct Run {
    BdrvChild *child = nullptr;
    // The node's length: the reads stay below it.
    int64_t disk_size = 0;
    int64_t len = 0;
    bool random = false;
    int64_t total = 0;
    int64_t issued = 0;
    int64_t *cursor = nullptr;
    std::mt19937_64 *rng = nullptr;
    int errors = 0;
    int workers = 0;
};

struct Slot {
    Run *run = nullptr;
    uint8_t *buf = nullptr;
};

inline void coroutine_fn reader(void *opaque)
{
    Slot *s = static_cast<Slot *>(opaque);
    Run *r = s->run;
    const int64_t blocks = r->disk_size / r->len;
    while (r->issued < r->total) {
        int64_t index;
        if (r->random) {
            index = (int64_t)((*r->rng)() % (uint64_t)blocks);
        } else {
            index = *r->cursor;
            *r->cursor = (index + 1) % blocks;
        }
        r->issued++;
        bdrv_graph_co_rdlock();
        int ret = bdrv_co_pread(r->child, index * r->len, r->len, s->buf, (BdrvRequestFlags)0);
        bdrv_graph_co_rdunlock();
        r->errors += ret < 0;
    }
    r->workers--;
}

struct Reader {
    BlockDriverState *bs = nullptr;
    TestRootParent root;
    BdrvChild *child = nullptr;
    int64_t cursor = 0;
    std::mt19937_64 rng{11};
    std::vector<double> rates;
    // The main thread's CPU time in its batches.
    double cpu_seconds = 0;
};

inline double thread_cpu_seconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

// One batch of PER_BATCH reads of LEN bytes by WORKERS coroutines on R:
// its rate in bytes per second, or -1 when a read failed.
inline double batch(Reader &rd, std::vector<Slot> &slots, int64_t disk_size, int64_t len,
                    bool random, int64_t per_batch)
{
    Run r;
    r.child = rd.child;
    r.disk_size = disk_size;
    r.len = len;
    r.random = random;
    r.total = per_batch;
    r.cursor = &rd.cursor;
    r.rng = &rd.rng;
    r.workers = (int)slots.size();
    auto t0 = std::chrono::steady_clock::now();
    double cpu0 = thread_cpu_seconds();
    for (Slot &s : slots) {
        s.run = &r;
        aio_co_enter(zuvo_get_aio_context(), zuvo_coroutine_create(reader, &s));
    }
    while (r.workers > 0) {
        aio_poll(zuvo_get_aio_context(), true);
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    rd.cpu_seconds += thread_cpu_seconds() - cpu0;
    return r.errors ? -1 : (double)(per_batch * len) / secs;
}

inline double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}
