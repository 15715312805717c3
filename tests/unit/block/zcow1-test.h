// The zcow version-1 tests over real host files: a header builder, nodes
// and backends over the files, and the independent reader's view
// (tests/functional/zcow1img.py).
#pragma once

#include "zcow2-file-test.h"

#include "block/block-backend-global-state.h"
#include "block/block-backend-io.h"
#include "block/block-create.h"
#include "block/debug-drivers.h"
#include "block/raw-format.h"
#include "block/zcow.h"
#include "block/zcow2.h"
#include "block/zdict.h"
#include "util/error.h"
#include "zapi/visitor.h"
#include "zapi/zapi-visit-block-core.h"
#include "zobject/zdict.h"

#include <algorithm>
#include <random>
#include <sys/stat.h>

// Builds version-1 image files byte by byte, opens them through the block layer and reads them
// back with a separate Python tool, so the driver is not judged by its own code. A test fills in a
// header, image_of turns it into bytes, write_bytes puts them in a host file, and open_blk opens
// that file from the option lists made by on_file or with_raw_backing. Header values go into the
// image unchecked, so a test can craft broken images and get the refusal text from open_error.
inline const std::string reader = "python3 " ZUVO_SOURCE_DIR "/tests/functional/zcow1img.py ";

struct Zcow1Header {
    uint32_t version = 1;
    uint64_t backing_offset = 0;
    uint32_t backing_size = 0;
    uint64_t size = 1 << 20;
    uint8_t cluster_bits = 12;
    uint8_t l2_bits = 9;
    uint32_t crypt = 0;
    uint64_t l1_offset = 48;
    std::string backing;
    const char *magic = "ZFI\xfb";
};

// Writes the low N bytes of V, most significant first; V = 1 with N = 4 gives 00 00 00 01. B is
// not grown, so it must already reach AT + N.
inline void put_be(std::vector<uint8_t> &b, size_t at, uint64_t v, int n)
{
    for (int i = 0; i < n; i++) {
        b[at + i] = (uint8_t)(v >> (8 * (n - 1 - i)));
    }
}

// An image of header H with a zeroed L1 table of the header's size.
inline std::vector<uint8_t> image_of(const Zcow1Header &h)
{
    int shift = h.cluster_bits + h.l2_bits;
    // Rounds up to whole L2 tables: the defaults give shift 21, so 1 MiB needs one entry. A shift
    // of 64 or more would be undefined, hence the fixed count of 1 for such headers.
    uint64_t l1 = shift < 64 ? (h.size + (1ULL << shift) - 1) >> shift : 1;
    // A table offset past 1 MiB gets no table in the file.
    uint64_t end = h.l1_offset < (1 << 20) ? h.l1_offset + std::min<uint64_t>(l1, 1 << 16) * 8 : 0;
    // At least the 48 header bytes exist whatever the offset, which the fixed writes below rely
    // on. The defaults give 48 + 8 = 56 bytes, and header bytes not written below stay zero.
    std::vector<uint8_t> b(std::max<uint64_t>(end, 48 + h.backing.size()));
    memcpy(b.data(), h.magic, 4);
    put_be(b, 4, h.version, 4);
    put_be(b, 8, h.backing_offset, 8);
    put_be(b, 16, h.backing_size, 4);
    put_be(b, 24, h.size, 8);
    b[32] = h.cluster_bits;
    b[33] = h.l2_bits;
    put_be(b, 36, h.crypt, 4);
    put_be(b, 40, h.l1_offset, 8);
    // The name lands at 48, also the default L1 offset, so a header with a backing name needs its
    // table moved. The backing offset and size fields are not derived from the name.
    memcpy(b.data() + 48, h.backing.data(), h.backing.size());
    return b;
}

class Zcow1Test : public Zcow2FileTest
{
  protected:
    void register_drivers() override
    {
        Zcow2FileTest::register_drivers();
        bdrv_register(&bdrv_zcow);
        bdrv_register(&bdrv_blkdebug);
    }

    static void write_bytes(const std::string &path, const std::vector<uint8_t> &data)
    {
        zcow2_test_write(path, data);
    }
    static std::vector<uint8_t> read_bytes(const std::string &path)
    {
        return zcow2_test_read(path);
    }

    // EXPR over the reader's "info" dictionary d of PATH.
    static std::string info(const std::string &path, std::string expr)
    {
        // The expression travels inside a single-quoted shell argument, so d['size'] has to become
        // d["size"].
        std::replace(expr.begin(), expr.end(), '\'', '"');
        return sh(reader + "info " + path +
                  " | python3 -c 'import json,sys; d=json.load(sys.stdin); print(" + expr + ")'");
    }
    // The reader's view of the guest disk.
    static std::vector<uint8_t> guest_view(const std::string &path, const std::string &raw = "")
    {
        std::string out = tmp("view.bin");
        sh(reader + "read " + path + " " + out + " " + raw);
        return read_bytes(out);
    }

    static std::string create(const std::string &path, const Options &opts, int *ret = nullptr)
    {
        return create_with("zcow", zcow_co_create, path, opts, ret);
    }
    static std::string create_flat(const std::string &path, const std::string &options)
    {
        ZuvoOpts *opts = zuvo_opts_create(&zcow_create_opts, nullptr, false, &error_abort);
        EXPECT_TRUE(zuvo_opts_do_parse(opts, options.c_str(), nullptr, &error_abort));
        Error *err = nullptr;
        bdrv_create(&bdrv_zcow, path.c_str(), opts, &err);
        zuvo_opts_del(opts);
        return take_error(err);
    }

    // Without WHY a failed open fails the test; with it the caller gets the message and a null
    // return. The caller releases the backend with blk_unref.
    static BlockBackend *open_blk(const Options &o, std::string *why = nullptr,
                                  int flags = BDRV_OPEN_READ_WRITE)
    {
        std::string local;
        BlockDriverState *bs = open_options(o, flags, why ? why : &local);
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
        // The backend holds its own reference, so the node now lives as long as the backend.
        bdrv_unref(bs);
        return blk;
    }
    static Options on_file(const std::string &img)
    {
        return {{"driver", "zcow"}, {"file.driver", "file"}, {"file.filename", img}};
    }
    static Options with_raw_backing(const std::string &img, const std::string &raw)
    {
        Options o = on_file(img);
        o.push_back({"backing.driver", "raw"});
        o.push_back({"backing.file.driver", "file"});
        o.push_back({"backing.file.filename", raw});
        return o;
    }
    // IMG, an empty image of SIZE bytes in clusters of 2^CLUSTER_BITS with
    // 512 entries to a table, opened over RAW, a backing file of SIZE bytes.
    static BlockBackend *over_backing(const std::string &img, const std::string &raw,
                                      uint64_t size, uint8_t cluster_bits)
    {
        make_file(raw, size);
        Zcow1Header h;
        h.size = size;
        h.cluster_bits = cluster_bits;
        h.l2_bits = 9;
        // The zeroed L1 table maps no cluster, and the header names no backing file; RAW is
        // attached through the open options alone.
        write_bytes(img, image_of(h));
        return open_blk(with_raw_backing(img, raw));
    }
    static std::string open_error(const std::vector<uint8_t> &image)
    {
        std::string img = tmp("bad.zcow");
        write_bytes(img, image);
        std::string why;
        BlockBackend *blk = open_blk(on_file(img), &why);
        if (blk) {
            blk_unref(blk);
        }
        return why;
    }

    // The standard fixes the mt19937 sequence, so a seed gives the same bytes on every run and
    // platform.
    static std::vector<uint8_t> random_bytes(size_t n, unsigned seed)
    {
        std::mt19937 rng(seed);
        std::vector<uint8_t> v(n);
        for (auto &b : v) {
            b = (uint8_t)rng();
        }
        return v;
    }
};
