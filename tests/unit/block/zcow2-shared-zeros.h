// A zcow2 image whose zero entries point at clusters that internal
// snapshots still read, for the downgrade tests: the writes, snapshots and
// zero writes that make it, the guest view each snapshot must keep, and
// the independent image reader's account of an image (every view read
// back, zero entries left, recount with the COPIED flags).
#pragma once

#include "block/block-backend-io.h"
#include "block/snapshot.h"
#include "util/cutils.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace zcow2_test
{

// The guest view of the active image ("active") and of each snapshot, by id.
using GuestViews = std::map<std::string, std::vector<uint8_t>>;

// N bytes from SEED, none of them zero; COMPRESSIBLE draws from four
// letters only, so that a compressed cluster is smaller than a plain one.
inline std::vector<uint8_t> noise(size_t n, unsigned seed, bool compressible = false)
{
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto &b : v) {
        b = compressible ? (uint8_t)('a' + rng() % 4) : (uint8_t)(rng() | 1);
    }
    return v;
}

struct SharedZerosPlan {
    // The first 256 KiB are written compressed, cluster by cluster.
    bool compressed = false;
    // A zero write over a range the image does not hold (the backing file
    // shows through there).
    bool over_backing = false;
    unsigned seed = 1;
};

// On a 4 MiB image with 4 KiB clusters: 256 KiB of noise at 0 and at 2 MiB,
// snapshot, zeros over the first 64 KiB, snapshot, zeros over 64 KiB at
// 2 MiB, then 64 KiB written and zeroed at 3 MiB (a cluster nobody else
// references). The zero writes keep their clusters, so the active image and
// the second snapshot name clusters the first snapshot still reads. VIEWS
// gets what each view must read; BELOW is the view under the image.
inline void make_shared_zeros(BlockBackend *blk, const SharedZerosPlan &plan,
                              const std::vector<uint8_t> &below, GuestViews *views)
{
    const int64_t cs = 4096;
    std::vector<uint8_t> active = below;
    active.resize(4 << 20);
    auto write = [&](int64_t offset, const std::vector<uint8_t> &data, bool compressed) {
        for (int64_t at = 0; at < (int64_t)data.size(); at += cs) {
            int ret = compressed
                          ? blk_pwrite_compressed(blk, offset + at, cs, data.data() + at)
                          : blk_pwrite(blk, offset + at, cs, data.data() + at, (BdrvRequestFlags)0);
            ASSERT_EQ(ret, 0) << offset + at;
        }
        std::copy(data.begin(), data.end(), active.begin() + offset);
    };
    auto zero = [&](int64_t offset, int64_t bytes) {
        ASSERT_EQ(blk_pwrite_zeroes(blk, offset, bytes, (BdrvRequestFlags)0), 0);
        std::fill_n(active.begin() + offset, bytes, 0);
    };
    auto snapshot = [&](const char *name) {
        ZUVOSnapshotInfo sn = {};
        pstrcpy(sn.name, sizeof(sn.name), name);
        ASSERT_EQ(bdrv_snapshot_create(blk_bs(blk), &sn), 0);
        (*views)[sn.id_str] = active;
    };
    write(0, noise(256 << 10, plan.seed, plan.compressed), plan.compressed);
    write(2 << 20, noise(256 << 10, plan.seed + 1), false);
    snapshot("keep");
    zero(0, 64 << 10);
    if (plan.over_backing) {
        zero(1 << 20, 64 << 10);
    }
    snapshot("keep2");
    zero(2 << 20, 64 << 10);
    write(3 << 20, noise(64 << 10, plan.seed + 2), false);
    zero(3 << 20, 64 << 10);
    ASSERT_EQ(blk_flush(blk), 0);
    (*views)["active"] = active;
}

// For each image after the output directory: one line "version
// zero-entries mismatches past-end-leaks [first mismatches]", and every
// view written to "<dir>/<n>-<view>" (n counting the images from 0). Zero
// entries are counted in every table an L1 table reaches; mismatches are
// those of the recount with COPIED flags, except counts of clusters wholly
// past the end of the file that nothing references, which are counted
// apart: a crash can store a new cluster's count before the cluster's
// bytes reach the file, and the image check looks only inside the file.
inline const char *const views_script = R"(
import sys
sys.path.insert(0, sys.argv[1])
import zcow2img
out = sys.argv[2]
for n, p in enumerate(sys.argv[3:]):
    r = zcow2img.Reader(p)
    tables = [r.l1] + [r.table(s["l1_offset"], s["l1_size"]) for s in r.snapshots]
    zeros = sum(1 for l1 in tables for l2 in l1 if l2 & zcow2img.OFFSET_MASK
                for e, _b in r.l2(0, [l2]) if e & 1 and not e & zcow2img.COMPRESSED)
    clusters = len(r.buf) // r.cs
    bad = r.recount(copied=True)
    past = [b for b in bad if not isinstance(b[1], str) and b[1] == 0 and b[0] >= clusters]
    bad = [b for b in bad if b not in past]
    with open(f"{out}/{n}-active", "wb") as f:
        f.write(r.flatten())
    for s in r.snapshots:
        v = zcow2img.Reader(p)
        v.use_snapshot(s["id"])
        with open(f"{out}/{n}-{s['id']}", "wb") as f:
            f.write(v.flatten())
    print(r.version, zeros, len(bad), len(past), bad[:4])
)";

} // namespace zcow2_test
