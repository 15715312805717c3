// The read-only image formats (cloop, Bochs growing images, DMG) over real
// host files made by the test-side writers of tests/functional/roimg.py,
// which also give the disk content each image holds.
#pragma once

#include "file-harness.h"

#include "block/block-backend-global-state.h"
#include "block/block-backend-io.h"
#include "block/debug-drivers.h"
#include "block/block-options.h"
#include "block/raw-format.h"
#include "block/readonly-formats.h"
#include "util/error.h"

#include <fstream>

inline const std::string roimg_writer = "python3 " ZUVO_SOURCE_DIR "/tests/functional/roimg.py ";

struct RoImage {
    std::string path;
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> model;
};

class RoImageTest : public FileNodeTest
{
  protected:
    void register_drivers() override
    {
        FileNodeTest::register_drivers();
        bdrv_register(&bdrv_raw);
        bdrv_register(&bdrv_blkdebug);
        bdrv_register(&bdrv_cloop);
        bdrv_register(&bdrv_bochs);
        bdrv_register(&bdrv_dmg);
    }

    static std::vector<uint8_t> read_bytes(const std::string &path)
    {
        std::ifstream f(path, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
    }
    static void write_bytes(const std::string &path, const std::vector<uint8_t> &data)
    {
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char *>(data.data()), (std::streamsize)data.size());
    }

    // The writer's image of the JSON SPEC, saved as NAME.
    static RoImage make(const std::string &name, const std::string &spec)
    {
        RoImage im{tmp(name), {}, {}};
        write_bytes(tmp(name + ".json"), std::vector<uint8_t>(spec.begin(), spec.end()));
        sh(roimg_writer + tmp(name + ".json") + " " + im.path + " " + im.path + ".raw");
        im.bytes = read_bytes(im.path);
        im.model = read_bytes(im.path + ".raw");
        EXPECT_FALSE(im.bytes.empty()) << spec;
        return im;
    }

    // A read-only backend of DRIVER over PATH, or null with the error's
    // text in *WHY.
    static BlockBackend *open_ro(const std::string &driver, const std::string &path,
                                 std::string *why = nullptr, const Options &extra = {},
                                 int flags = 0)
    {
        Options o = {{"driver", driver}, {"file.driver", "file"}, {"file.filename", path}};
        o.insert(o.end(), extra.begin(), extra.end());
        std::string local;
        BlockDriverState *bs = open_options(o, flags, why ? why : &local);
        if (!why) {
            EXPECT_NE(bs, nullptr) << local;
        }
        if (!bs) {
            return nullptr;
        }
        BlockBackend *blk =
            blk_new_with_bs(bs, BLK_PERM_CONSISTENT_READ, BLK_PERM_ALL, &error_abort);
        bdrv_unref(bs);
        return blk;
    }

    // A node over PATH whose format the probe walk picks.
    static BlockDriverState *open_probed(const std::string &path)
    {
        Error *err = nullptr;
        BlockDriverState *bs = bdrv_open(path.c_str(), nullptr, nullptr, 0, &err);
        EXPECT_EQ(take_error(err), "");
        return bs;
    }

    static int read_at(BlockBackend *blk, int64_t at, std::vector<uint8_t> &buf)
    {
        return blk_pread(blk, at, (int64_t)buf.size(), buf.data(), (BdrvRequestFlags)0);
    }

    // The whole disk of BLK, or an empty vector (and *RET) on a failure.
    static std::vector<uint8_t> read_all(BlockBackend *blk, int *ret = nullptr)
    {
        int64_t len = blk_getlength(blk);
        std::vector<uint8_t> out(len > 0 ? (size_t)len : 0);
        for (int64_t at = 0; at < len; at += 1 << 20) {
            int64_t n = MIN(1 << 20, len - at);
            int r = blk_pread(blk, at, n, out.data() + at, (BdrvRequestFlags)0);
            if (ret) {
                *ret = r;
            }
            if (r < 0) {
                return {};
            }
        }
        return out;
    }

  public:
    static uint64_t get_be(const std::vector<uint8_t> &b, size_t at, int n)
    {
        uint64_t v = 0;
        for (int i = 0; i < n; i++) {
            v = v << 8 | b[at + i];
        }
        return v;
    }
    static void put_be(std::vector<uint8_t> &b, size_t at, uint64_t v, int n)
    {
        for (int i = 0; i < n; i++) {
            b[at + i] = (uint8_t)(v >> (8 * (n - 1 - i)));
        }
    }
    static void put_le(std::vector<uint8_t> &b, size_t at, uint64_t v, int n)
    {
        for (int i = 0; i < n; i++) {
            b[at + i] = (uint8_t)(v >> (8 * i));
        }
    }
};
