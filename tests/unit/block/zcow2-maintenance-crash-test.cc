// zcow2 maintenance under failure: a failed request in the middle of
// emptying detaches the driver; every flush-ended prefix of the writes of a
// refcount width change and of a downgrade leaves an image that opens and
// that the image reader finds free of corruption; the structured amend's
// refusals; and emptying, width changes and amends on mutated images fail
// cleanly.
#include "zcow2-test.h"
#include "zcow2-file-test.h"
#include "zcow2-counts.h"
#include "zcow2-shared-zeros.h"
#include "zcow2-xor-cipher.h"

#include "block/block-backend-global-state.h"
#include "block/block-backend-io.h"
#include "block/snapshot.h"
#include "test-util.h"
#include "util/cutils.h"
#include "util/option.h"
#include "zapi/zapi-visit-block-core.h"
#include "zapi/zobject-input-visitor.h"
#include "zobject/json-parser.h"

#include <fstream>
#include <random>
#include <sstream>

namespace
{

using zcow2_test::replay_until_flush;
using zcow2_test::write_file;

std::string sh(const std::string &cmd)
{
    return ZuvoTestLoopDevice::run(cmd);
}

class Zcow2MaintMem : public Zcow2Test
{
  public:
    void SetUp() override
    {
        Zcow2Test::SetUp();
        char tmpl[] = "/tmp/zcow2-maint-XXXXXX";
        dir = mkdtemp(tmpl);
        std::ofstream(dir + "/batch.py") << zcow2_test::batch_counts_script;
    }
    void TearDown() override
    {
        sh("rm -rf '" + dir + "'");
        Zcow2Test::TearDown();
    }

    static BlockBackend *backend(BlockDriverState *bs)
    {
        BlockBackend *blk =
            blk_new_with_bs(bs, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE | BLK_PERM_RESIZE,
                            BLK_PERM_ALL, &error_abort);
        bdrv_unref(bs);
        return blk;
    }
    static void fill(BlockBackend *blk, int64_t offset, int64_t len, uint8_t seed)
    {
        std::vector<uint8_t> buf((size_t)len);
        for (size_t i = 0; i < buf.size(); i++) {
            buf[i] = (uint8_t)(seed + i * 7 + (i >> 9));
        }
        ASSERT_EQ(blk_pwrite(blk, offset, len, buf.data(), (BdrvRequestFlags)0), 0);
    }
    static int snapshot(BlockDriverState *bs, const char *name)
    {
        ZUVOSnapshotInfo sn = {};
        pstrcpy(sn.name, sizeof(sn.name), name);
        return bdrv_snapshot_create(bs, &sn);
    }
    static std::string amend(BlockDriverState *bs, const std::string &options, int *ret = nullptr)
    {
        ZuvoOpts *opts = zuvo_opts_create(&zcow2_amend_opts, nullptr, false, &error_abort);
        EXPECT_TRUE(zuvo_opts_do_parse(opts, options.c_str(), nullptr, &error_abort));
        Error *err = nullptr;
        int r = bdrv_amend_options(bs, opts, nullptr, nullptr, false, &err);
        zuvo_opts_del(opts);
        if (ret) {
            *ret = r;
        }
        return take_error(err);
    }
    // "img" encrypted with METHOD (or plain), opened read-write.
    Zcow2Open open_encrypted(uint32_t method)
    {
        Zcow2ImageSpec spec;
        spec.crypt_method = method;
        if (method == ZCOW_CRYPT_LUKS) {
            // The header area the encryption layer would keep.
            std::vector<uint8_t> ext(16);
            ext[5] = 0x10;
            ext[14] = 0x10;
            spec.extensions.push_back({ZCOW2_EXT_MAGIC_CRYPTO_HEADER, ext});
        }
        file("img") = zcow2_build_image(spec);
        return open_image("img");
    }
    // The driver left the node; its state is freed all the same.
    static void close(BlockBackend *blk)
    {
        BlockDriverState *bs = blk_bs(blk);
        if (bs && !bs->drv) {
            bs->drv = &bdrv_zcow2;
        }
        blk_unref(blk);
    }
    // The reader's line for each image of IMAGES (see batch_counts_script).
    std::vector<std::string> judge(const std::vector<std::vector<uint8_t>> &images)
    {
        std::string args;
        for (size_t i = 0; i < images.size(); i++) {
            std::string p = dir + "/p" + std::to_string(i);
            write_file(p, images[i]);
            args += " '" + p + "'";
        }
        std::istringstream out(
            sh("python3 '" + dir + "/batch.py' " ZUVO_SOURCE_DIR "/tests/functional" + args));
        std::vector<std::string> lines;
        for (std::string l; std::getline(out, l);) {
            lines.push_back(l);
        }
        return lines;
    }
    // The images the logged writes leave on BASE at every flush and at the
    // end. Between two flushes the disk may have stored any of the writes:
    // besides the whole interval, each write of it alone and the interval
    // without each write are taken too (a sample of them in long
    // intervals).
    static std::vector<std::vector<uint8_t>> crash_images(std::vector<uint8_t> base)
    {
        std::vector<std::vector<uint8_t>> prefixes;
        std::vector<const Zcow2MemOp *> interval;
        std::vector<uint8_t> at_flush = base;
        auto apply = [](std::vector<uint8_t> img, const std::vector<const Zcow2MemOp *> &ops,
                        const Zcow2MemOp *only, const Zcow2MemOp *skip) {
            for (const Zcow2MemOp *op : ops) {
                if ((only && op != only) || op == skip) {
                    continue;
                }
                replay_until_flush(img, *op);
            }
            return img;
        };
        auto close_interval = [&] {
            const size_t n = interval.size();
            const size_t step = n > 24 ? n / 24 : 1;
            for (size_t i = 0; n > 1 && i < n;
                 i += (i + step < n || i == n - 1) ? step : n - 1 - i) {
                prefixes.push_back(apply(at_flush, interval, interval[i], nullptr));
                prefixes.push_back(apply(at_flush, interval, nullptr, interval[i]));
            }
            interval.clear();
            at_flush = base;
            prefixes.push_back(base);
        };
        for (const Zcow2MemOp &op : zcow2_mem().ops) {
            bool flush = replay_until_flush(base, op);
            if (op.name == "img" && op.kind != "flush" && op.kind != "read") {
                interval.push_back(&op);
            }
            if (flush) {
                close_interval();
            }
        }
        close_interval();
        return prefixes;
    }
    // Checks the image at every crash point of the logged writes onto
    // BASE: it opens, and the reader finds no count below its references
    // (leaks are allowed).
    void check_prefixes(std::vector<uint8_t> base, size_t min_prefixes)
    {
        std::vector<std::vector<uint8_t>> prefixes = crash_images(std::move(base));
        ASSERT_GE(prefixes.size(), min_prefixes);
        std::vector<std::string> lines = judge(prefixes);
        ASSERT_EQ(lines.size(), prefixes.size());
        for (size_t i = 0; i < prefixes.size(); i++) {
            std::istringstream l(lines[i]);
            int order = -1, corrupt = -1;
            l >> order >> corrupt;
            EXPECT_EQ(corrupt, 0) << "prefix " << i << ": " << lines[i];
            file("chk") = prefixes[i];
            Zcow2Open o = open_image("chk", 0);
            EXPECT_NE(o.bs, nullptr) << "prefix " << i << ": " << o.err;
            if (o.bs) {
                bdrv_unref(o.bs);
            }
        }
    }

    std::string dir;
};

// Every request from the dirty mark to the point where the counts are
// whole again fails once in turn: the call fails and the node loses its
// driver, never serving an image whose counts lie.
TEST_F(Zcow2MaintMem, EmptyingFailureInTheMiddleDetachesTheDriver)
{
    Zcow2ImageSpec spec;
    spec.size = 16 << 20;
    file("img") = zcow2_build_image(spec);
    {
        Zcow2Open o = open_image("img");
        ASSERT_NE(o.bs, nullptr) << o.err;
        BlockBackend *blk = backend(o.bs);
        fill(blk, 0, 1 << 20, 1);
        blk_unref(blk);
    }
    const std::vector<uint8_t> base = file("img");
    {
        Zcow2Open o = open_image("img");
        ASSERT_NE(o.bs, nullptr) << o.err;
        BlockBackend *blk = backend(o.bs);
        zcow2_mem().ops.clear();
        Error *err = nullptr;
        ASSERT_EQ(blk_make_empty(blk, &err), 0) << take_error(err);
        close(blk);
    }
    // The dirty mark at byte 72, synchronous; then the rebuilt image's
    // refcount block (cluster 2) is written back by the clean mark.
    const std::vector<Zcow2MemOp> ops = zcow2_mem().ops;
    size_t first = 0, end = 0;
    for (size_t i = 0; i < ops.size(); i++) {
        if (!first && ops[i].kind == "write" && ops[i].offset == ZF_INCOMPAT) {
            first = i + 2;
            ASSERT_EQ(ops[i + 1].kind, "flush");
        }
        if (first && !end && i >= first && ops[i].kind == "write" && ops[i].offset == 2 * 65536) {
            end = i;
        }
    }
    ASSERT_GT(first, 0u);
    ASSERT_GE(end, first + 5) << "zeroing, flush, header, table entry, allocation";
    int failures = 0;
    for (size_t k = first; k < end; k++) {
        SCOPED_TRACE("failing " + ops[k].kind + " " + std::to_string(ops[k].offset));
        int nth = 0;
        for (size_t i = 0; i <= k; i++) {
            nth += ops[i].kind == ops[k].kind && ops[i].name == ops[k].name;
        }
        file("img") = base;
        Zcow2Open o = open_image("img");
        ASSERT_NE(o.bs, nullptr) << o.err;
        BlockBackend *blk = backend(o.bs);
        // Counted from the start of the emptying.
        zcow2_mem().ops.clear();
        zcow2_mem().failures.push_back({ops[k].kind, ops[k].name, nth, EIO});
        Error *err = nullptr;
        testing::internal::CaptureStderr();
        int ret = blk_make_empty(blk, &err);
        testing::internal::GetCapturedStderr();
        error_free(err);
        EXPECT_LT(ret, 0);
        EXPECT_EQ(blk_bs(blk)->drv, nullptr);
        failures += ret < 0;
        zcow2_mem().failures.clear();
        close(blk);
    }
    EXPECT_EQ(failures, (int)(end - first));
}

// The width change (both ways) and the downgrade write the file only in an
// order in which every flush leaves a valid image.
TEST_F(Zcow2MaintMem, CrashPrefixesOfWidthChangesAndTheDowngrade)
{
    struct Row {
        uint32_t cluster_bits;
        const char *amend;
        size_t min_prefixes;
    } rows[] = {
        {9, "refcount_bits=64", 3},
        {9, "refcount_bits=2", 3},
        {12, "compat=v2", 3},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.amend);
        zcow2_mem().reset();
        Zcow2ImageSpec spec;
        spec.cluster_bits = r.cluster_bits;
        spec.size = 2 << 20;
        file("img") = zcow2_build_image(spec);
        Zcow2Open o = open_image("img");
        ASSERT_NE(o.bs, nullptr) << o.err;
        BlockBackend *blk = backend(o.bs);
        fill(blk, 0, 200 << 10, 3);
        ASSERT_EQ(blk_pwrite_zeroes(blk, 300 << 10, 300 << 10, (BdrvRequestFlags)0), 0);
        ASSERT_EQ(snapshot(blk_bs(blk), "s"), 0);
        fill(blk, 50 << 10, 20 << 10, 4);
        ASSERT_EQ(blk_pwrite_zeroes(blk, 1 << 20, 64 << 10, (BdrvRequestFlags)0), 0);
        ASSERT_EQ(blk_flush(blk), 0);
        std::vector<uint8_t> base = file("img");
        zcow2_mem().ops.clear();
        EXPECT_EQ(amend(blk_bs(blk), r.amend), "");
        // Single clusters reuse what the change freed.
        for (int k = 0; k < 4; k++) {
            fill(blk, (1 << 20) + k * 8192, 512, (uint8_t)k);
        }
        blk_unref(blk);
        check_prefixes(base, r.min_prefixes);
    }
}

// A downgrade of an image whose zero entries name clusters that snapshots
// still read, cut short at any crash point: the image check repairs what
// it finds, finds nothing the second time, and every view (the active
// image and each snapshot) reads as before, with no zero entry left once
// the header says version 2.
TEST_F(Zcow2MaintMem, InterruptedDowngradeIsRepairedWithoutLoss)
{
    Zcow2ImageSpec spec;
    spec.cluster_bits = 12;
    spec.size = 4 << 20;
    file("img") = zcow2_build_image(spec);
    Zcow2Open o = open_image("img", BDRV_OPEN_READ_WRITE | BDRV_OPEN_UNMAP);
    ASSERT_NE(o.bs, nullptr) << o.err;
    BlockBackend *blk = backend(o.bs);
    zcow2_test::GuestViews views;
    zcow2_test::make_shared_zeros(blk, {}, std::vector<uint8_t>(4 << 20), &views);
    const std::vector<uint8_t> base = file("img");
    zcow2_mem().ops.clear();
    EXPECT_EQ(amend(blk_bs(blk), "compat=v2"), "");
    blk_unref(blk);
    std::vector<std::vector<uint8_t>> images = crash_images(base);
    ASSERT_GE(images.size(), 10u);

    std::string args;
    for (size_t i = 0; i < images.size(); i++) {
        SCOPED_TRACE("crash point " + std::to_string(i));
        file("chk") = images[i];
        Zcow2Open c = open_image("chk", BDRV_OPEN_READ_WRITE | BDRV_OPEN_CHECK);
        ASSERT_NE(c.bs, nullptr) << c.err;
        BdrvCheckResult res, again;
        EXPECT_EQ(bdrv_check(c.bs, &res, (BdrvCheckMode)(BDRV_FIX_ERRORS | BDRV_FIX_LEAKS)), 0);
        EXPECT_EQ(bdrv_check(c.bs, &again, (BdrvCheckMode)0), 0);
        EXPECT_EQ(again.corruptions + again.leaks + again.check_errors, 0)
            << again.corruptions << " " << again.leaks << " " << again.check_errors;
        bdrv_unref(c.bs);
        std::string p = dir + "/c" + std::to_string(i);
        write_file(p, file("chk"));
        args += " '" + p + "'";
    }
    std::ofstream(dir + "/views.py") << zcow2_test::views_script;
    std::istringstream out(sh("python3 '" + dir +
                              "/views.py' " ZUVO_SOURCE_DIR "/tests/functional '" + dir + "'" +
                              args));
    size_t n = 0;
    for (std::string line; std::getline(out, line); n++) {
        SCOPED_TRACE("crash point " + std::to_string(n) + ": " + line);
        std::istringstream l(line);
        int version = 0, zeros = -1, bad = -1;
        l >> version >> zeros >> bad;
        EXPECT_TRUE(version == 3 || (version == 2 && zeros == 0));
        EXPECT_EQ(bad, 0);
        for (const auto &[view, bytes] : views) {
            std::vector<uint8_t> got =
                zcow2_test::read_file(dir + "/" + std::to_string(n) + "-" + view);
            EXPECT_TRUE(got == bytes) << "view " << view;
        }
    }
    EXPECT_EQ(n, images.size());
}

// An old table entry without a block counts nothing: the new blocks of its
// range are not allocated.
TEST_F(Zcow2MaintMem, AnEntryWithoutABlockGivesNoNewBlock)
{
    // 512-byte clusters, 16-bit counts: one block covers 256 clusters.  The
    // builder's block covers range 0; range 2 gets a block of its own at
    // its first cluster, range 1 none.
    Zcow2ImageSpec spec;
    spec.cluster_bits = 9;
    spec.size = 1 << 20;
    Zcow2Layout l;
    std::vector<uint8_t> img = zcow2_build_image(spec, &l);
    const uint64_t block2 = 512 * 512;
    img.resize(block2 + 512);
    zcow2_put_be64(img, l.refcount_table_offset + 16, block2);
    zcow2_put_refcount(img.data() + block2, 4, 0, 1);
    file("img") = img;
    Zcow2Open o = open_image("img");
    ASSERT_NE(o.bs, nullptr) << o.err;
    EXPECT_EQ(amend(o.bs, "refcount_bits=64"), "");
    BDRVZcow2State *s = state(o.bs);
    // 64 clusters a block: old range 1 is new blocks 4 to 7.
    std::vector<uint64_t> table(s->refcount_table, s->refcount_table + s->refcount_table_size);
    bdrv_unref(o.bs);
    ASSERT_GT(table.size(), 8u);
    EXPECT_NE(table[0], 0u);
    for (int i = 4; i < 8; i++) {
        EXPECT_EQ(table[i], 0u) << i;
    }
    EXPECT_NE(table[8], 0u);
    std::vector<std::string> lines = judge({file("img")});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(0, 6), "6 0 0 ") << lines[0];
}

// The structured amend: nothing to do without "encrypt"; the three
// refusals; with a LUKS image the request reaches the encryption layer,
// which refuses to amend the stand-in cipher (real LUKS images are
// amended in LuksDriver and the zcow2 LUKS tests).
const char stand_in_refusal[] = "A test cipher has no key slots to amend";

TEST_F(Zcow2MaintMem, StructuredAmend)
{
    zcow2_test::XorCipherScope cipher;
    struct Row {
        uint32_t crypt_method;
        const char *json;
        const char *error;
    } rows[] = {
        {ZCOW_CRYPT_NONE, R"({"driver": "zcow2"})", ""},
        {ZCOW_CRYPT_NONE,
         R"({"driver": "zcow2", "encrypt": {"format": "luks", "state": "active"}})",
         "image is not encrypted, can't amend"},
        {ZCOW_CRYPT_LUKS, R"({"driver": "zcow2", "encrypt": {"format": "zcow"}})",
         "Amend can't be used to change the zcow2 encryption format"},
        {ZCOW_CRYPT_AES, R"({"driver": "zcow2", "encrypt": {"format": "luks", "state": "active"}})",
         "Only LUKS encryption options can be amended for zcow2 with blockdev-amend"},
        {ZCOW_CRYPT_LUKS,
         R"({"driver": "zcow2", "encrypt": {"format": "luks", "state": "inactive", "old-secret": "s0"}})",
         stand_in_refusal},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.json);
        Zcow2Open o = open_encrypted(r.crypt_method);
        ASSERT_NE(o.bs, nullptr) << o.err;
        const std::vector<uint8_t> before = file("img");
        ZObject *obj = zobject_from_json(r.json, &error_abort);
        Visitor *v = zobject_input_visitor_new(obj);
        BlockdevAmendOptions *opts = nullptr;
        ASSERT_TRUE(visit_type_BlockdevAmendOptions(v, nullptr, &opts, &error_abort));
        visit_free(v);
        zobject_unref(obj);
        Error *err = nullptr;
        int ret = zcow2_run_in_coroutine(
            [&] { return bdrv_zcow2.bdrv_co_amend(o.bs, opts, false, &err); });
        EXPECT_EQ(take_error(err), r.error);
        if (*r.error && r.error != stand_in_refusal) {
            EXPECT_EQ(ret, -EOPNOTSUPP);
        } else if (!*r.error) {
            EXPECT_EQ(ret, 0);
        }
        zapi_free_BlockdevAmendOptions(opts);
        bdrv_unref(o.bs);
        EXPECT_TRUE(file("img") == before);
    }
}

// The flat encryption options: refused without a cipher, for the legacy
// method, and for LUKS by the option conversion (no "state"), before any
// secret object is looked up (none exists here).
TEST_F(Zcow2MaintMem, FlatEncryptionOptionsAreRefused)
{
    zcow2_test::XorCipherScope cipher;
    struct Row {
        uint32_t crypt_method;
        std::string error;
        int ret;
    } rows[] = {
        {ZCOW_CRYPT_NONE, "Can't amend encryption options - encryption not present", -EINVAL},
        {ZCOW_CRYPT_AES, "Only LUKS encryption options can be amended", -ENOTSUP},
        {ZCOW_CRYPT_LUKS, "Parameter 'state' is missing", -EINVAL},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.crypt_method);
        Zcow2Open o = open_encrypted(r.crypt_method);
        ASSERT_NE(o.bs, nullptr) << o.err;
        const std::vector<uint8_t> before = file("img");
        int ret = 0;
        EXPECT_EQ(amend(o.bs, "encrypt.old-secret=sec0,encrypt.new-secret=sec1", &ret), r.error);
        EXPECT_EQ(ret, r.ret);
        bdrv_unref(o.bs);
        EXPECT_TRUE(file("img") == before);
    }
    // The option table says what the secrets are.
    for (const ZuvoOptDesc *d = zcow2_amend_opts.desc; d->name; d++) {
        if (g_str_has_suffix(d->name, "-secret")) {
            EXPECT_NE(strstr(d->help, "secret object"), nullptr) << d->name;
        }
    }
}

// Images with mutated refcount structures, L1 and L2 entries: emptying,
// width changes and amends either succeed or fail with an error; none may
// abort, hang or report under the sanitizers.
TEST_F(Zcow2MaintMem, MutatedImagesFailCleanly)
{
    const char *seed_env = getenv("ZCOW2_MUTATION_SEED");
    const uint64_t seed = seed_env && *seed_env ? strtoull(seed_env, nullptr, 0) : 20261231;
    const char *count_env = getenv("ZCOW2_MUTATION_COUNT");
    const uint64_t count = count_env && *count_env ? strtoull(count_env, nullptr, 0) : 150;
    std::mt19937_64 rng(seed);
    const char *amends[] = {"refcount_bits=1", "refcount_bits=64",  "refcount_bits=8", "compat=v2",
                            "compat=v3",       "lazy_refcounts=on", "size=32M"};
    int succeeded = 0;
    testing::internal::CaptureStderr();
    for (uint64_t i = 0; i < count; i++) {
        zcow2_mem().reset();
        Zcow2ImageSpec spec;
        spec.version = rng() % 3 ? 3 : 2;
        spec.cluster_bits = 9 + rng() % 5;
        spec.refcount_order = spec.version == 2 ? 4 : rng() % 7;
        spec.size = (1 + rng() % 8) << 20;
        Zcow2Layout l;
        std::vector<uint8_t> img = zcow2_build_image(spec, &l);
        file("img") = img;
        Zcow2Open o = open_image("img");
        if (!o.bs) {
            continue;
        }
        BlockBackend *blk = backend(o.bs);
        const int64_t cs = (int64_t)l.cluster_size;
        fill(blk, 0, 8 * cs, (uint8_t)i);
        blk_pwrite_zeroes(blk, 16 * cs, 4 * cs, (BdrvRequestFlags)0);
        if (rng() % 2) {
            snapshot(blk_bs(blk), "s");
        }
        blk_unref(blk);

        // Mutate the tables the maintenance walks: refcount table and
        // block, L1 table, and the first L2 table.
        img = file("img");
        const uint64_t l1 = zcow2_get_be64(img, ZF_L1_OFFSET);
        const uint64_t l2 = l1 + 8 <= img.size() ? zcow2_get_be64(img, l1) & L1E_OFFSET_MASK : 0;
        const uint64_t places[] = {l.refcount_table_offset, l.refcount_block_offset, l1, l2};
        for (int k = 0, n = 1 + (int)(rng() % 4); k < n; k++) {
            uint64_t at = places[rng() % 4] + (rng() % (uint64_t)cs & ~UINT64_C(7));
            if (at + 8 > img.size()) {
                continue;
            }
            switch (rng() % 3) {
            case 0:
                zcow2_put_be64(img, at, rng());
                break;
            case 1:
                zcow2_put_be64(img, at, (rng() % (img.size() * 2)) & ~(uint64_t)(cs - 1));
                break;
            default:
                img[at + rng() % 8] ^= (uint8_t)(1u << (rng() % 8));
                break;
            }
        }
        file("img") = img;
        o = open_image("img");
        if (!o.bs) {
            EXPECT_LT(o.ret, 0);
            continue;
        }
        blk = backend(o.bs);
        for (int k = 0; k < 3 && blk_bs(blk)->drv; k++) {
            int ret;
            if (rng() % 4 == 0) {
                Error *err = nullptr;
                ret = blk_make_empty(blk, &err);
                EXPECT_EQ(ret < 0, err != nullptr);
                error_free(err);
            } else {
                std::string err = amend(blk_bs(blk), amends[rng() % std::size(amends)], &ret);
                EXPECT_EQ(ret < 0, !err.empty()) << err;
            }
            succeeded += ret == 0;
        }
        close(blk);
    }
    testing::internal::GetCapturedStderr();
    EXPECT_GT(succeeded, (int)count / 4);
}

} // namespace
