// The zcow2 tests over real host files, checked by the independent image
// reader (tests/functional/zcow2img.py): creation through both paths,
// nodes and backends over the files, and the reader's view as text.
#pragma once

#include "file-harness.h"

#include "block/block-backend-global-state.h"
#include "block/block-backend-io.h"
#include "block/block-create.h"
#include "block/block-names.h"
#include "block/graph-lock.h"
#include "block/raw-format.h"
#include "block/zcow2.h"
#include "block/zdict.h"
#include "zcow2-memfile.h"
#include "util/error.h"
#include "zapi/visitor.h"
#include "zapi/zapi-visit-block-core.h"

#include <algorithm>
#include <climits>
#include <random>
#include <sys/stat.h>

inline void zcow2_test_write(const std::string &path, const std::vector<uint8_t> &data)
{
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    if (!data.empty()) {
        fwrite(data.data(), 1, data.size(), f);
    }
    fclose(f);
}

// The whole content of PATH; empty when it cannot be read.
inline std::vector<uint8_t> zcow2_test_read(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "rb");
    std::vector<uint8_t> d;
    if (!f) {
        return d;
    }
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
        d.insert(d.end(), buf, buf + n);
    }
    fclose(f);
    return d;
}

inline const std::string zcow2img = "python3 " ZUVO_SOURCE_DIR "/tests/functional/zcow2img.py ";

class Zcow2FileTest : public FileNodeTest
{
  protected:
    void register_drivers() override
    {
        FileNodeTest::register_drivers();
        bdrv_register(&bdrv_raw);
        bdrv_register(&bdrv_zcow2);
        // A host file protocol that can preallocate and fail on request.
        bdrv_register(&bdrv_zcow2_host);
        zcow2_mem().reset();
    }
    void TearDown() override
    {
        zcow2_mem().reset();
        FileNodeTest::TearDown();
    }

    using CreateFn = int (*)(BlockdevCreateOptions *, Error **);

    // Structured creation on the host file PATH (made empty first):
    // the error text, "" on success.
    static std::string create(const std::string &path, const Options &opts, int *ret = nullptr,
                              const std::string &protocol = "file")
    {
        return create_with("zcow2", zcow2_co_create, path, opts, ret, protocol);
    }
    // The same for the format DRIVER created by FN.
    static std::string create_with(const char *driver, CreateFn fn, const std::string &path,
                                   const Options &opts, int *ret = nullptr,
                                   const std::string &protocol = "file")
    {
        make_file(path, 0);
        BlockDriverState *node =
            open_options({{"driver", protocol}, {"filename", path}, {"node-name", "target"}},
                         BDRV_OPEN_READ_WRITE | BDRV_OPEN_RESIZE);
        EXPECT_NE(node, nullptr);
        ZDict *d = zdict_new();
        zdict_put_str(d, "driver", driver);
        zdict_put_str(d, "file", "target");
        for (const auto &kv : opts) {
            zdict_put_str(d, kv.first.c_str(), kv.second.c_str());
        }
        Error *err = nullptr;
        BlockdevCreateOptions *co = nullptr;
        Visitor *v = zobject_input_visitor_new_flat_confused(d, &error_abort);
        EXPECT_TRUE(visit_type_BlockdevCreateOptions(v, nullptr, &co, &error_abort));
        visit_free(v);
        zobject_unref(d);
        int r = zcow2_run_in_coroutine([&] { return fn(co, &err); });
        if (ret) {
            *ret = r;
        }
        EXPECT_EQ(r < 0, err != nullptr);
        zapi_free_BlockdevCreateOptions(co);
        bdrv_unref(node);
        return take_error(err);
    }

    // Flat creation of PATH from an option string.
    static std::string create_flat(const std::string &path, const std::string &options,
                                   int *ret = nullptr)
    {
        ZuvoOpts *opts = zuvo_opts_create(&zcow2_create_opts, nullptr, false, &error_abort);
        EXPECT_TRUE(zuvo_opts_do_parse(opts, options.c_str(), nullptr, &error_abort));
        Error *err = nullptr;
        int r = bdrv_create(&bdrv_zcow2, path.c_str(), opts, &err);
        zuvo_opts_del(opts);
        if (ret) {
            *ret = r;
        }
        return take_error(err);
    }

    // EXPR over the reader's "info" dictionary d of PATH, printed by Python.
    static std::string info(const std::string &path, std::string expr)
    {
        std::replace(expr.begin(), expr.end(), '\'', '"');
        return sh(zcow2img + "info " + path + " | PYTHONPATH=" ZUVO_SOURCE_DIR "/tests/functional python3 -c 'import json,sys; d=json.load(sys.stdin); "
                  "print(" + expr + ")'");
    }
    static bool recount_clean(const std::string &path)
    {
        return sh(zcow2img + "recount " + path + " && echo clean") == "clean";
    }

    // N bytes of noise from SEED.
    static std::vector<uint8_t> random_bytes(size_t n, unsigned seed)
    {
        std::mt19937 rng(seed);
        std::vector<uint8_t> v(n);
        for (auto &b : v) {
            b = (uint8_t)rng();
        }
        return v;
    }

    // A backend over a node of OPTIONS: read permission, and write and
    // resize permission for a writable open; null with the error in *WHY
    // (when given; a failure otherwise).
    static BlockBackend *open_backend(const Options &options, std::string *why, int flags)
    {
        std::string local;
        BlockDriverState *bs = open_options(options, flags, why ? why : &local);
        if (!why) {
            EXPECT_NE(bs, nullptr) << local;
        }
        if (!bs) {
            return nullptr;
        }
        uint64_t perm = BLK_PERM_CONSISTENT_READ;
        if (flags & BDRV_OPEN_READ_WRITE) {
            perm |= BLK_PERM_WRITE | BLK_PERM_RESIZE;
        }
        BlockBackend *blk = blk_new_with_bs(bs, perm, BLK_PERM_ALL, &error_abort);
        bdrv_unref(bs);
        return blk;
    }

    static BlockBackend *open_blk(const std::string &path, int flags = BDRV_OPEN_READ_WRITE,
                                  const std::string &protocol = "file")
    {
        std::string why;
        BlockDriverState *bs = open_options(
            {{"driver", "zcow2"}, {"file.driver", protocol}, {"file.filename", path}}, flags, &why);
        EXPECT_NE(bs, nullptr) << why;
        if (!bs) {
            return nullptr;
        }
        BlockBackend *blk = blk_new_with_bs(bs, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE |
                                                    BLK_PERM_RESIZE,
                                            BLK_PERM_ALL, &error_abort);
        bdrv_unref(bs);
        return blk;
    }

    static std::string truncate(BlockBackend *blk, int64_t size, PreallocMode prealloc,
                                BdrvRequestFlags flags = (BdrvRequestFlags)0, int *ret = nullptr)
    {
        Error *err = nullptr;
        int r = blk_truncate(blk, size, false, prealloc, flags, &err);
        if (ret) {
            *ret = r;
        }
        return take_error(err);
    }

    static off_t file_length(const std::string &path)
    {
        struct stat st;
        return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
    }
    static off_t file_allocated(const std::string &path)
    {
        struct stat st;
        return stat(path.c_str(), &st) == 0 ? st.st_blocks * 512 : -1;
    }

    // Issues a write of every (offset, bytes) piece to BLK at once and
    // polls until all have completed: their results, in order.
    static std::vector<int>
    write_at_once(BlockBackend *blk,
                  const std::vector<std::pair<int64_t, std::vector<uint8_t>>> &pieces)
    {
        std::vector<ZUVOIOVector> ziov(pieces.size());
        std::vector<int> done(pieces.size(), INT_MAX);
        for (size_t i = 0; i < pieces.size(); i++) {
            zuvo_iovec_init_buf(&ziov[i], const_cast<uint8_t *>(pieces[i].second.data()),
                                pieces[i].second.size());
            blk_aio_pwritev(
                blk, pieces[i].first, &ziov[i], (BdrvRequestFlags)0,
                [](void *o, int r) { *static_cast<int *>(o) = r; }, &done[i]);
        }
        for (int spins = 0; spins < 100000; spins++) {
            if (std::all_of(done.begin(), done.end(), [](int r) { return r != INT_MAX; })) {
                break;
            }
            aio_poll(zuvo_get_aio_context(), true);
        }
        return done;
    }
};
