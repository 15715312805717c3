// The zcow2 creation and snapshot benchmarks' set-up: images created by the
// driver on host files through the test protocol that can preallocate
// ("zcow2-host"), and backends over them.
#pragma once

#include "bench-tmpdir.h"
#include "zcow2-bench.h"
#include "block/block-backend-global-state.h"
#include "block/block-backend-io.h"
#include "block/zdict.h"
#include "util/coroutine.h"
#include "zapi/visitor.h"
#include "zapi/zapi-visit-block-core.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

inline double zcow2_bench_seconds(const std::function<void()> &fn)
{
    auto t0 = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Creates PATH (emptied first) from the creation record OPTIONS, on the
// test protocol or, with PROTOCOL "file", on the host file driver.
inline int zcow2_bench_create(const std::string &path,
                              const std::vector<std::pair<std::string, std::string>> &options,
                              const char *protocol = "zcow2-host")
{
    int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    close(fd);
    ZDict *o = zdict_new();
    zdict_put_str(o, "driver", protocol);
    zdict_put_str(o, "filename", path.c_str());
    zdict_put_str(o, "node-name", "bench-target");
    BlockDriverState *node =
        bdrv_open(nullptr, nullptr, o, BDRV_OPEN_READ_WRITE | BDRV_OPEN_RESIZE, &error_abort);
    ZDict *d = zdict_new();
    zdict_put_str(d, "driver", "zcow2");
    zdict_put_str(d, "file", "bench-target");
    for (const auto &kv : options) {
        zdict_put_str(d, kv.first.c_str(), kv.second.c_str());
    }
    BlockdevCreateOptions *co = nullptr;
    Visitor *v = zobject_input_visitor_new_flat_confused(d, &error_abort);
    visit_type_BlockdevCreateOptions(v, nullptr, &co, &error_abort);
    visit_free(v);
    zobject_unref(d);
    int ret = zcow2_run_in_coroutine([&] { return zcow2_co_create(co, &error_abort); });
    zapi_free_BlockdevCreateOptions(co);
    bdrv_unref(node);
    return ret;
}

inline BlockBackend *zcow2_bench_backend(const std::string &path)
{
    ZDict *o = zdict_new();
    zdict_put_str(o, "driver", "zcow2");
    zdict_put_str(o, "file.driver", "zcow2-host");
    zdict_put_str(o, "file.filename", path.c_str());
    BlockDriverState *bs = bdrv_open(nullptr, nullptr, o, BDRV_OPEN_READ_WRITE, &error_abort);
    BlockBackend *blk = blk_new_with_bs(bs, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE |
                                                BLK_PERM_RESIZE,
                                        BLK_PERM_ALL, &error_abort);
    bdrv_unref(bs);
    return blk;
}

// Reads every L1-named L2 table and every refcount block of PATH.
inline void zcow2_bench_read_tables(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY);
    auto be64 = [&](off_t at) {
        uint64_t v = 0;
        if (pread(fd, &v, 8, at) != 8) {
            return UINT64_C(0);
        }
        return (uint64_t)__builtin_bswap64(v);
    };
    // Bytes 20..23: the cluster bits (16..19 are the backing name size).
    uint32_t cluster_bits = (uint32_t)be64(16);
    size_t cs = (size_t)1 << cluster_bits;
    uint32_t l1_size = (uint32_t)be64(32);
    uint64_t l1_off = be64(40), rt_off = be64(48);
    uint32_t rt_clusters = (uint32_t)(be64(56) >> 32);
    std::vector<uint8_t> buf(cs);
    for (uint32_t i = 0; i < l1_size; i++) {
        uint64_t e = be64((off_t)(l1_off + 8 * i)) & UINT64_C(0x00fffffffffffe00);
        if (e && pread(fd, buf.data(), cs, (off_t)e) < 0) {
            break;
        }
    }
    for (uint64_t i = 0; i < rt_clusters * cs / 8; i++) {
        uint64_t e = be64((off_t)(rt_off + 8 * i)) & ~UINT64_C(0x1ff);
        if (e && pread(fd, buf.data(), cs, (off_t)e) < 0) {
            break;
        }
    }
    close(fd);
}
