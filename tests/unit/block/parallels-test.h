// The Parallels tests over real host files: a header builder, nodes and
// backends over the files, and the views of the independent reader and
// writer (tests/functional/parallelsimg.py).
#pragma once

#include "zcow2-file-test.h"

#include "block/block-backend-global-state.h"
#include "block/block-backend-io.h"
#include "block/block-create.h"
#include "block/parallels.h"
#include "util/error.h"

#include <algorithm>
#include <functional>

inline const std::string parallelsimg =
    "python3 " ZUVO_SOURCE_DIR "/tests/functional/parallelsimg.py ";

// The fields of a header as the tests build them; the defaults give a
// valid extended image of 4 MiB in 64 KiB clusters with an empty table.
struct PrlFields {
    const char *magic = "WithouFreSpacExt";
    uint32_t version = 2;
    uint32_t tracks = 128;
    uint32_t bat_entries = 64;
    uint64_t nb_sectors = 8192;
    uint32_t inuse = 0;
    uint32_t data_off = 128;
    uint64_t ext_off = 0;
    std::vector<uint32_t> bat; // entries from index 0, the rest 0
    size_t file_size = 65536;
};

inline std::vector<uint8_t> prl_image_of(const PrlFields &f)
{
    std::vector<uint8_t> b(std::max<size_t>(f.file_size, 64));
    auto put = [&](size_t at, uint64_t v, int n) {
        for (int i = 0; i < n && at + i < b.size(); i++) {
            b[at + i] = (uint8_t)(v >> (8 * i));
        }
    };
    memcpy(b.data(), f.magic, 16);
    put(16, f.version, 4);
    put(20, 16, 4);
    put(28, f.tracks, 4);
    put(32, f.bat_entries, 4);
    put(36, f.nb_sectors, 8);
    put(44, f.inuse, 4);
    put(48, f.data_off, 4);
    put(56, f.ext_off, 8);
    for (size_t i = 0; i < f.bat.size(); i++) {
        put(64 + 4 * i, f.bat[i], 4);
    }
    return b;
}

inline void prl_put32(std::vector<uint8_t> &b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++) {
        b[at + i] = (uint8_t)(v >> (8 * i));
    }
}

class ParallelsTest : public Zcow2FileTest
{
  protected:
    void register_drivers() override
    {
        Zcow2FileTest::register_drivers();
        bdrv_register(&bdrv_parallels);
    }

    static std::vector<uint8_t> read_bytes(const std::string &path)
    {
        return zcow2_test_read(path);
    }
    // EXPR over the reader's "info" dictionary d of PATH.
    static std::string info(const std::string &path, std::string expr)
    {
        std::replace(expr.begin(), expr.end(), '\'', '"');
        return sh(parallelsimg + "info " + path +
                  " | python3 -c 'import json,sys; d=json.load(sys.stdin); print(" + expr + ")'");
    }
    // The reader's view of the guest disk.
    static std::vector<uint8_t> reader_view(const std::string &path)
    {
        std::string out = tmp("view.bin");
        sh(parallelsimg + "read " + path + " " + out);
        return read_bytes(out);
    }
    // The writer's image of RAW.
    static void write_image(const std::vector<uint8_t> &raw, const std::string &img,
                            const std::string &options)
    {
        std::string src = tmp("src.raw");
        zcow2_test_write(src, raw);
        sh(parallelsimg + "write " + src + " " + img + " " + options);
    }

    static std::string create(const std::string &path, const Options &opts, int *ret = nullptr)
    {
        return create_with("parallels", parallels_co_create, path, opts, ret);
    }
    static std::string create_flat(const std::string &path, const std::string &options,
                                   int *ret = nullptr)
    {
        ZuvoOpts *opts = zuvo_opts_create(&parallels_create_opts, nullptr, false, &error_abort);
        EXPECT_TRUE(zuvo_opts_do_parse(opts, options.c_str(), nullptr, &error_abort));
        Error *err = nullptr;
        int r = bdrv_create(&bdrv_parallels, path.c_str(), opts, &err);
        zuvo_opts_del(opts);
        if (ret) {
            *ret = r;
        }
        return take_error(err);
    }

    static Options on_file(const std::string &img)
    {
        return {{"driver", "parallels"}, {"file.driver", "file"}, {"file.filename", img}};
    }
    static BlockBackend *open_prl(const std::string &img, std::string *why = nullptr,
                                  int flags = BDRV_OPEN_READ_WRITE, Options extra = {})
    {
        Options o = on_file(img);
        o.insert(o.end(), extra.begin(), extra.end());
        return open_backend(o, why, flags);
    }
    static std::vector<uint8_t> read_all(BlockBackend *blk)
    {
        int64_t len = blk_getlength(blk);
        std::vector<uint8_t> d((size_t)len);
        EXPECT_EQ(blk_pread(blk, 0, len, d.data(), 0), 0);
        return d;
    }
    static BdrvCheckResult check(BlockBackend *blk, int fix, int *ret = nullptr)
    {
        BdrvCheckResult res = {};
        int r = bdrv_check(blk_bs(blk), &res, (BdrvCheckMode)fix);
        if (ret) {
            *ret = r;
        } else {
            EXPECT_EQ(r, 0);
        }
        return res;
    }
};
