// What the benchmarks on host files share: a patterned image file in the
// benchmark's folder, running a host command, and fio's and dd's rates on
// the same file for comparison.
#pragma once

#include "bench-tmpdir.h"
#include "block/block-drivers.h"
#include "block/file-win32.h"
#include "block/raw-format.h"
#include "zobject/zdict.h"
#include "util/aio.h"
#include "util/iov.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

// NAME in the benchmark's folder, SIZE bytes with every 4 KiB block's first
// byte numbering it; made once per name.
inline std::string bench_image(const std::string &name, int64_t size)
{
    std::string p = bench_tmpdir() + "/" + name;
    int fd = open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    std::vector<char> buf(1 << 20);
    for (int64_t off = 0; off < size; off += buf.size()) {
        for (size_t i = 0; i < buf.size(); i += 4096) {
            buf[i] = (char)(off >> 12);
        }
        if (write(fd, buf.data(), buf.size()) != (ssize_t)buf.size()) {
            abort();
        }
    }
    fsync(fd);
    close(fd);
    return p;
}

// CMD's standard output.
inline std::string bench_run(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) {
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) {
        out.append(buf, n);
    }
    pclose(p);
    return out;
}

// fio's bandwidth in bytes per second on PATH (RW one of fio's "--rw"
// values), psync at depth 1 and io_uring above; 0 when fio is missing.
inline double bench_fio_rate(const std::string &path, int64_t size, const char *rw, int64_t bs,
                             int depth, bool direct, const std::string &extra = "")
{
    std::string cmd = "fio --name=b --filename=" + path + " --rw=" + rw +
                      " --bs=" + std::to_string(bs) +
                      " --ioengine=" + (depth > 1 ? "io_uring" : "psync") +
                      " --iodepth=" + std::to_string(depth) + " --direct=" + (direct ? "1" : "0") +
                      " --invalidate=0 --size=" + std::to_string(size) + extra +
                      " --output-format=terse --terse-version=3 2>/dev/null";
    std::string out = bench_run(cmd);
    // Terse version 3: field 7 is the read bandwidth in KiB/s, field 48
    // the write one.
    bool write = std::string(rw).find("write") != std::string::npos;
    int want = write ? 48 : 7;
    size_t pos = 0;
    for (int field = 1; field < want && pos != std::string::npos; field++) {
        pos = out.find(';', pos);
        if (pos != std::string::npos) {
            pos++;
        }
    }
    return pos != std::string::npos && pos < out.size() ? atof(out.c_str() + pos) * 1024 : 0;
}

// dd's rate reading PATH in 1 MiB blocks.
inline double bench_dd_rate(const std::string &path)
{
    std::string out = bench_run("dd if=" + path + " of=/dev/null bs=1M 2>&1 | tail -1");
    // "... copied, 0.05 s, 5.3 GB/s"
    size_t secs = out.find(" s,");
    double bytes = atof(out.c_str());
    size_t start = secs != std::string::npos ? out.rfind(", ", secs) : std::string::npos;
    double s = start != std::string::npos ? atof(out.c_str() + start + 2) : 0;
    return s > 0 ? bytes / s : 0;
}

// A chain of asynchronous requests over an image of FILE_SIZE bytes:
// every completion issues the next request of the slot until TOTAL were
// issued.  ISSUE starts one request at OFFSET with the slot's vector and
// BENCH_SLOT_DONE as its callback, or returns false when it could not.
struct BenchSlot;
struct BenchRun {
    int64_t file_size = 0;
    int64_t bs_len = 0;
    bool random = false;
    int64_t total = 0;
    int64_t issued = 0;
    int64_t done = 0;
    uint64_t seed = 1;
    int errors = 0;
    bool (*issue)(BenchSlot *s, int64_t offset) = nullptr;
    void *target = nullptr;
};

struct BenchSlot {
    BenchRun *run = nullptr;
    uint8_t *buf = nullptr;
    ZUVOIOVector qiov;
};

inline void bench_submit(BenchSlot *s);

inline void bench_slot_done(void *opaque, int ret)
{
    BenchSlot *s = static_cast<BenchSlot *>(opaque);
    s->run->done++;
    s->run->errors += ret < 0;
    if (s->run->issued < s->run->total) {
        bench_submit(s);
    }
}

inline void bench_submit(BenchSlot *s)
{
    BenchRun *r = s->run;
    int64_t blocks = r->file_size / r->bs_len;
    int64_t index;
    if (r->random) {
        r->seed = r->seed * 6364136223846793005ull + 1442695040888963407ull;
        index = (int64_t)((r->seed >> 33) % (uint64_t)blocks);
    } else {
        index = r->issued % blocks;
    }
    r->issued++;
    zuvo_iovec_init_buf(&s->qiov, s->buf, r->bs_len);
    if (!r->issue(s, index * r->bs_len)) {
        r->errors++;
        r->done++;
    }
}

// Runs R over SLOTS in the main loop until every request completed.
inline void bench_run_chain(BenchRun &r, std::vector<BenchSlot> &slots)
{
    for (BenchSlot &s : slots) {
        s.run = &r;
        bench_submit(&s);
    }
    while (r.done < r.total) {
        aio_poll(zuvo_get_aio_context(), true);
    }
}

// The "file" and "raw" drivers, registered once.
inline void bench_register_raw_over_file(void)
{
    static bool registered;
    if (!registered) {
        bdrv_register(&bdrv_file);
        bdrv_register(&bdrv_raw);
        registered = true;
    }
}

// Open options of a "raw" node over the "file" node of PATH, with the
// native or the thread-pool request path.
inline ZDict *bench_raw_over_file(const std::string &path, bool native)
{
    ZDict *d = zdict_new();
    zdict_put_str(d, "driver", "raw");
    zdict_put_str(d, "file.driver", "file");
    zdict_put_str(d, "file.filename", path.c_str());
    zdict_put_str(d, "file.aio", native ? "native" : "threads");
    return d;
}
