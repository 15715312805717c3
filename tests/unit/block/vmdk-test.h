// The VMDK tests over real host files: images made by the independent
// writer (tests/functional/vmdkimg.py), nodes and backends over them, and
// the writer's reader as the view of what this driver wrote.
#pragma once

#include "zcow2-file-test.h"

#include "block/block-backend-global-state.h"
#include "block/block-backend-io.h"
#include "block/block-create.h"
#include "block/block-options.h"
#include "block/debug-drivers.h"
#include "block/vmdk.h"
#include "block/zdict.h"
#include "util/error.h"
#include "zobject/zdict.h"

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>
#include <sys/stat.h>

// Gives the VMDK tests a fixture that checks the driver against an outside implementation, a
// Python script run through the shell. Images go both ways: the script builds one that a test
// opens through a BlockBackend, or the driver creates one that the script then describes or reads
// back. Opening turns options into a node and hands its reference to the backend, so a test
// releases just the backend. The byte helpers patch and inspect header fields in between.
inline const std::string vmdkimg = "python3 " ZUVO_SOURCE_DIR "/tests/functional/vmdkimg.py ";

class VmdkTest : public Zcow2FileTest
{
  protected:
    void register_drivers() override
    {
        Zcow2FileTest::register_drivers();
        bdrv_register(&bdrv_vmdk);
        bdrv_register(&bdrv_blkdebug);
    }

    static void write_bytes(const std::string &path, const std::vector<uint8_t> &data)
    {
        zcow2_test_write(path, data);
    }
    static void write_text(const std::string &path, const std::string &text)
    {
        // The range constructor copies by length, so NUL bytes inside the text reach the file.
        write_bytes(path, std::vector<uint8_t>(text.begin(), text.end()));
    }
    static std::vector<uint8_t> read_bytes(const std::string &path)
    {
        // A file that can't be opened gives an empty vector, not an error.
        std::ifstream f(path, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
    }
    static std::string read_text(const std::string &path)
    {
        std::vector<uint8_t> b = read_bytes(path);
        return std::string(b.begin(), b.end());
    }
    static std::vector<uint8_t> random_bytes(size_t n, unsigned seed)
    {
        // The standard fixes the mt19937 sequence, so one seed gives the same bytes on each run.
        std::mt19937 rng(seed);
        std::vector<uint8_t> v(n);
        for (auto &b : v) {
            b = (uint8_t)rng();
        }
        return v;
    }

    // EXPR over the independent reader's "info" dictionary d of PATH.
    static std::string info(const std::string &path, std::string expr)
    {
        // The expression sits inside a single-quoted shell argument, so its own single quotes must
        // go: d['a'] is passed on as d["a"].
        std::replace(expr.begin(), expr.end(), '\'', '"');
        return sh(vmdkimg + "info " + path +
                  " | python3 -c 'import json,sys; d=json.load(sys.stdin); print(" + expr + ")'");
    }
    // The independent reader's view of the guest disk.
    static std::vector<uint8_t> guest_view(const std::string &path)
    {
        std::string out = tmp("view.bin");
        sh(vmdkimg + "read " + path + " " + out);
        std::vector<uint8_t> v = read_bytes(out);
        unlink(out.c_str());
        return v;
    }
    // A monolithicSparse (or, with STREAM, streamOptimized) image of DATA
    // made by the independent writer.
    static std::string outside_image(const std::string &name, const std::vector<uint8_t> &data,
                                     bool stream = false)
    {
        std::string raw = tmp(name + ".raw");
        write_bytes(raw, data);
        std::string img = tmp(name);
        sh(vmdkimg + (stream ? "stream " : "sparse ") + raw + " " + img);
        // The raw file was just input for the writer; the caller gets the image alone.
        unlink(raw.c_str());
        return img;
    }

    static std::string create(const std::string &path, const Options &opts, int *ret = nullptr)
    {
        return create_with("vmdk", vmdk_co_create, path, opts, ret);
    }
    static std::string create_flat(const std::string &path, const std::string &options,
                                   int *ret = nullptr)
    {
        // This path takes the options as one string, parses them against the driver's own option
        // list and goes through bdrv_create, unlike create().
        ZuvoOpts *opts = zuvo_opts_create(&vmdk_create_opts, nullptr, false, &error_abort);
        EXPECT_TRUE(zuvo_opts_do_parse(opts, options.c_str(), nullptr, &error_abort));
        Error *err = nullptr;
        int r = bdrv_create(&bdrv_vmdk, path.c_str(), opts, &err);
        zuvo_opts_del(opts);
        if (ret) {
            *ret = r;
        }
        return take_error(err);
    }

    static Options on_file(const std::string &img)
    {
        return {{"driver", "vmdk"}, {"file.driver", "file"}, {"file.filename", img}};
    }
    static BlockBackend *open_blk(const Options &o, std::string *why = nullptr,
                                  int flags = BDRV_OPEN_READ_WRITE)
    {
        std::string local;
        BlockDriverState *bs = open_options(o, flags, why ? why : &local);
        // Without WHY a failed open is a test failure; with it the caller wants the text and
        // handles the null return.
        if (!why) {
            EXPECT_NE(bs, nullptr) << local;
        }
        if (!bs) {
            return nullptr;
        }
        uint64_t perm = BLK_PERM_CONSISTENT_READ;
        if (flags & BDRV_OPEN_READ_WRITE) {
            perm |= BLK_PERM_WRITE;
        }
        BlockBackend *blk = blk_new_with_bs(bs, perm, BLK_PERM_ALL, &error_abort);
        // The backend holds its own reference, so dropping this one leaves blk_unref to close the
        // node.
        bdrv_unref(bs);
        return blk;
    }
    // The open error of IMG ("" when it opens).
    static std::string open_error(const std::string &img, int flags = BDRV_OPEN_READ_WRITE)
    {
        std::string why;
        // The backing file is left out, so the error concerns IMG itself.
        BlockBackend *blk = open_blk(on_file(img), &why, flags | BDRV_OPEN_NO_BACKING);
        if (blk) {
            blk_unref(blk);
        }
        return why;
    }
    static std::vector<uint8_t> read_all(BlockBackend *blk)
    {
        std::vector<uint8_t> v(blk_getlength(blk));
        EXPECT_EQ(blk_pread(blk, 0, v.size(), v.data(), 0), 0);
        return v;
    }

    static void put_le(std::vector<uint8_t> &b, size_t at, uint64_t v, int n)
    {
        // Low byte first: put_le(b, 4, 0x1234, 2) sets b[4] to 0x34 and b[5] to 0x12. The buffer
        // isn't grown, so at + n must lie within it, and n is at most 8.
        for (int i = 0; i < n; i++) {
            b[at + i] = (uint8_t)(v >> (8 * i));
        }
    }
    static uint64_t get_le(const std::vector<uint8_t> &b, size_t at, int n)
    {
        uint64_t v = 0;
        // Starts at the high byte: 0x34, 0x12 in the buffer gives 0x12, then 0x1200 | 0x34 =
        // 0x1234.
        for (int i = n - 1; i >= 0; i--) {
            v = v << 8 | b[at + i];
        }
        return v;
    }
};
