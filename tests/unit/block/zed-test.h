// The ZED tests over real host files: a header builder, nodes and backends
// over the files, and the independent reader's view
// (tests/functional/zedimg.py).
#pragma once

#include "zcow2-file-test.h"

#include "backends/iothread.h"
#include "block/debug-drivers.h"
#include "block/zed.h"

#include <random>

// Builds ZED images on disk as the tests need them and opens them through the block layer, while a
// Python script reads the same files on its own, so the two views can be compared. ZedFields
// passes through zed_image_of to become raw header bytes; the ZedTest helpers create images,
// describe them as option lists and open those lists as backends. The reader helpers start a shell
// command for each call and see only what has reached the host file.
inline const std::string zedimg = "python3 " ZUVO_SOURCE_DIR "/tests/functional/zedimg.py ";

struct ZedFields {
    // Four bytes are copied from here, so a replacement needs at least three characters plus the
    // terminating NUL.
    const char *magic = "ZED";
    uint32_t cluster_size = 4096;
    uint32_t table_size = 1;
    uint32_t header_size = 1;
    uint64_t features = 0;
    uint64_t compat = 0;
    uint64_t autoclear = 0;
    uint64_t l1_offset = 4096;
    uint64_t image_size = 8 << 20;
    uint32_t backing_offset = 0;
    uint32_t backing_size = 0;
    // Room for the header cluster and for one table cluster at l1_offset 4096. It must stay at 64
    // or more, since the last field ends at byte 64.
    size_t file_size = 8192;
};

inline std::vector<uint8_t> zed_image_of(const ZedFields &f)
{
    std::vector<uint8_t> b(f.file_size);
    memcpy(b.data(), f.magic, 4);
    // Stores the low n bytes of v, lowest byte first: 4096 in four bytes becomes 00 10 00 00.
    auto put = [&](size_t at, uint64_t v, int n) {
        for (int i = 0; i < n; i++) {
            b[at + i] = (uint8_t)(v >> (8 * i));
        }
    };
    put(4, f.cluster_size, 4);
    put(8, f.table_size, 4);
    put(12, f.header_size, 4);
    put(16, f.features, 8);
    put(24, f.compat, 8);
    put(32, f.autoclear, 8);
    put(40, f.l1_offset, 8);
    put(48, f.image_size, 8);
    put(56, f.backing_offset, 4);
    put(60, f.backing_size, 4);
    return b;
}

class ZedTest : public Zcow2FileTest
{
  protected:
    void register_drivers() override
    {
        Zcow2FileTest::register_drivers();
        bdrv_register(&bdrv_zed);
        bdrv_register(&bdrv_blkdebug);
    }

    static std::string info(const std::string &path, std::string expr)
    {
        // The expression ends up inside a single-quoted shell word, where another single quote
        // would end that word early. Callers can therefore write d['key'] and Python receives
        // d["key"].
        std::replace(expr.begin(), expr.end(), '\'', '"');
        return sh(zedimg + "info " + path +
                  " | python3 -c 'import json,sys; d=json.load(sys.stdin); print(" + expr + ")'");
    }
    static std::vector<uint8_t> reader_view(const std::string &path, const std::string &raw = "")
    {
        // Each call reuses this one file name, so a second view overwrites the file but not the
        // bytes already returned.
        std::string out = tmp("zview.bin");
        sh(zedimg + "read " + path + " " + out + " " + raw);
        return zcow2_test_read(out);
    }
    static std::string need_check(const std::string &path)
    {
        return sh(zedimg + "needcheck " + path);
    }
    static std::string create(const std::string &path, const Options &opts, int *ret = nullptr)
    {
        return create_with("zed", bdrv_zed_co_create, path, opts, ret);
    }
    // Parses one option string and goes through bdrv_create, where create passes a structured
    // option list to the driver's own create function.
    static std::string create_flat(const std::string &path, const std::string &options)
    {
        ZuvoOpts *opts = zuvo_opts_create(&zed_create_opts, nullptr, false, &error_abort);
        EXPECT_TRUE(zuvo_opts_do_parse(opts, options.c_str(), nullptr, &error_abort));
        Error *err = nullptr;
        bdrv_create(&bdrv_zed, path.c_str(), opts, &err);
        zuvo_opts_del(opts);
        return take_error(err);
    }
    static Options on_file(const std::string &img, const std::string &raw = "")
    {
        Options o = {{"driver", "zed"}, {"file.driver", "file"}, {"file.filename", img}};
        if (!raw.empty()) {
            o.push_back({"backing.driver", "raw"});
            o.push_back({"backing.file.driver", "file"});
            o.push_back({"backing.file.filename", raw});
        }
        return o;
    }
    static BlockBackend *open_zed(const Options &o, std::string *why = nullptr,
                                  int flags = BDRV_OPEN_READ_WRITE)
    {
        return open_backend(o, why, flags);
    }
    // IMG created at 8 MiB in 4 KiB clusters and opened with its file on
    // the thread pool; the node moved to a new I/O thread when THREAD is
    // given.
    static BlockBackend *open_threaded(const std::string &img, IOThread **thread = nullptr)
    {
        EXPECT_EQ(create(img, {{"size", std::to_string(8 << 20)}, {"cluster-size", "4096"}}), "");
        Options o = on_file(img);
        o.push_back({"file.aio", "threads"});
        BlockBackend *blk = open_zed(o);
        if (blk && thread) {
            *thread = iothread_create("zed-io", &error_abort);
            EXPECT_EQ(blk_set_aio_context(blk, iothread_get_aio_context(*thread), &error_abort), 0);
        }
        return blk;
    }
    // The cast holds only while the backend's root node is a ZED node.
    static BDRVZEDState *zed_state(BlockBackend *blk)
    {
        return static_cast<BDRVZEDState *>(blk_bs(blk)->opaque);
    }
};

