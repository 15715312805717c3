// The VHD tests: images built field by field from the format's published
// layout (not from the driver), nodes and backends over host files and
// over the logging in-memory protocol.
#pragma once

#include "zcow2-file-test.h"
#include "zcow2-memfile.h"

#include "block/block-backend-global-state.h"
#include "block/block-backend-io.h"
#include "block/block-create.h"
#include "block/debug-drivers.h"
#include "block/vpc.h"
#include "util/error.h"

#include <random>

// Stores the low N bytes of V, highest first: 513 in four bytes becomes 00 00 02 01. B must
// already reach AT + N, since nothing is grown here.
inline void put_be(std::vector<uint8_t> &b, size_t at, uint64_t v, int n)
{
    for (int i = 0; i < n; i++) {
        b[at + i] = (uint8_t)(v >> (8 * (n - 1 - i)));
    }
}
inline uint64_t get_be(const std::vector<uint8_t> &b, size_t at, int n)
{
    uint64_t v = 0;
    for (int i = 0; i < n; i++) {
        v = v << 8 | b[at + i];
    }
    return v;
}

// One's complement of the byte sum of [AT, AT + N) with the 4-byte field at
// CSUM (relative to AT) taken as zero.
inline uint32_t vhd_sum(const std::vector<uint8_t> &b, size_t at, size_t n, size_t csum)
{
    uint32_t sum = 0;
    for (size_t i = 0; i < n; i++) {
        // Leaving the field out gives the same sum before and after it is stored, so the builders
        // below and the tests on finished images can share this function.
        if (i < csum || i >= csum + 4) {
            sum += b[at + i];
        }
    }
    return ~sum;
}

// The defaults describe a 6 MiB dynamic disk whose header follows the footer copy at 512. The
// creator needs at least four characters, since vhd_footer copies four.
struct VhdFooterSpec {
    std::string creator_app = "vpc ";
    uint32_t type = 3;
    uint64_t data_offset = 512;
    uint64_t current_size = 6 << 20;
    uint16_t cyls = 0;
    uint8_t heads = 0, secs = 0;
    bool bad_checksum = false;
};

// The 512-byte footer of SPEC; its geometry defaults to the largest
// cylinders × 16 × 63 within current_size.
inline std::vector<uint8_t> vhd_footer(const VhdFooterSpec &f)
{
    std::vector<uint8_t> b(512);
    memcpy(b.data(), "conectix", 8);
    put_be(b, 8, 2, 4);
    put_be(b, 12, 0x10000, 4);
    put_be(b, 16, f.data_offset, 8);
    memcpy(b.data() + 28, f.creator_app.data(), 4);
    put_be(b, 32, 5, 2);
    put_be(b, 34, 3, 2);
    memcpy(b.data() + 36, "Wi2k", 4);
    put_be(b, 40, f.current_size, 8);
    put_be(b, 48, f.current_size, 8);
    uint16_t cyls = f.cyls;
    uint8_t heads = f.heads, secs = f.secs;
    // Zero heads ask for a derived geometry, and CYLS is then ignored. 6 MiB is 12288 sectors, and
    // 12288 / 1008 = 12 cylinders hold 12096, so a node sized by CHS is a little smaller than
    // current_size.
    if (!heads) {
        heads = 16;
        secs = 63;
        cyls = (uint16_t)(f.current_size / 512 / (16 * 63));
    }
    put_be(b, 56, cyls, 2);
    b[58] = heads;
    b[59] = secs;
    put_be(b, 60, f.type, 4);
    // The sum covers the whole footer, so it is stored after the other fields. Flipping its lowest
    // bit spoils the checksum and nothing else.
    put_be(b, 64, vhd_sum(b, 0, 512, 64) ^ (f.bad_checksum ? 1 : 0), 4);
    return b;
}

struct VhdDynSpec {
    VhdFooterSpec footer;
    uint32_t block_size = 0x200000;
    int64_t entries = -1; // -1: enough for the size
    uint64_t table_offset = 1536;
    const char *magic = "cxsparse";
    // Each value is the sector where a block's bitmap starts, with the data after it: 4 means byte
    // 2048. 0xFFFFFFFF skips a block ahead of one that is set.
    std::vector<uint32_t> bat; // entries set in order; the rest unallocated
};

// A dynamic image: footer copy, header, table, then one block for each
// listed entry placed as the entry says, then the footer at the end.
inline std::vector<uint8_t> vhd_dynamic(const VhdDynSpec &d)
{
    // Rounded up so that a partial last block gets an entry too; 6 MiB in 2 MiB blocks needs 3.
    uint64_t entries = d.entries >= 0 ? (uint64_t)d.entries
                                      : (d.footer.current_size + d.block_size - 1) / d.block_size;
    // A table placed past 1 MiB is not in the file.
    uint64_t table_end =
        d.table_offset < (1 << 20)
            ? (d.table_offset + std::min<uint64_t>(entries, 1 << 18) * 4 + 511) / 512 * 512
            : 2048;
    uint64_t bitmap = ((d.block_size / 4096 + 511) / 512) * 512;
    uint64_t end = table_end;
    // The block that reaches furthest sets the end, whatever the order of the list. Entry 4 with 2
    // MiB blocks ends at 2048 + 512 + 2097152 = 2099712.
    for (uint32_t e : d.bat) {
        if (e != 0xFFFFFFFF) {
            end = std::max<uint64_t>(end, (uint64_t)e * 512 + bitmap + d.block_size);
        }
    }
    std::vector<uint8_t> b(end + 512);
    std::vector<uint8_t> f = vhd_footer(d.footer);
    memcpy(b.data(), f.data(), 512);
    memcpy(b.data() + end, f.data(), 512);
    memcpy(b.data() + 512, d.magic, 8);
    put_be(b, 520, UINT64_MAX, 8);
    put_be(b, 528, d.table_offset, 8);
    put_be(b, 536, 0x10000, 4);
    put_be(b, 540, entries, 4);
    put_be(b, 544, d.block_size, 4);
    // Entries that would lie past the file are left out, so a table at 1 << 30 has none of its
    // entries written.
    for (uint64_t i = 0; i < entries && d.table_offset + i * 4 + 4 <= b.size(); i++) {
        put_be(b, d.table_offset + i * 4, i < d.bat.size() ? d.bat[i] : 0xFFFFFFFF, 4);
    }
    // Stored last because it covers the header fields set above; the table at its default offset
    // lies outside the sum.
    put_be(b, 548, vhd_sum(b, 512, 1024, 36), 4);
    return b;
}

// Opens the image of DRIVER in the in-memory file PATH with FLAGS, reads it whole (up to
// READ_LIMIT) and writes a little;
// an empty string when every step kept the rules.
inline std::string exercise_image(const std::string &path, const std::string &driver, int flags,
                                  int64_t read_limit)
{
    std::string why;
    ZDict *d = zdict_new();
    zdict_put_str(d, "driver", driver.c_str());
    zdict_put_str(d, "file.driver", "zcow2-mem");
    zdict_put_str(d, "file.filename", path.c_str());
    Error *err = nullptr;
    BlockDriverState *bs = bdrv_open(nullptr, nullptr, d, flags, &err);
    // Refusing an image is a valid outcome as long as the error says why; only a silent failure is
    // reported.
    if (!bs) {
        std::string msg = err ? error_get_pretty(err) : "";
        error_free(err);
        return msg.empty() ? "open failed without a message" : "";
    }
    uint64_t perm = BLK_PERM_CONSISTENT_READ | (flags & BDRV_OPEN_READ_WRITE ? BLK_PERM_WRITE : 0);
    BlockBackend *blk = blk_new_with_bs(bs, perm, BLK_PERM_ALL, &error_abort);
    // The backend keeps its own reference to the node, so the one from the open can go.
    bdrv_unref(bs);
    int64_t len = blk_getlength(blk);
    std::string bad;
    if (len < 0) {
        bad = "no length";
    }
    std::vector<uint8_t> buf(1 << 20);
    for (int64_t at = 0; len > 0 && at < std::min<int64_t>(len, read_limit); at += 1 << 20) {
        int64_t n = std::min<int64_t>(1 << 20, len - at);
        // Negative results are accepted, since a damaged image may fail to read. Success is zero,
        // so a positive value breaks the rule.
        if (blk_pread(blk, at, n, buf.data(), 0) > 0) {
            bad = "read returned a positive value";
        }
    }
    if (len >= 4096 && (flags & BDRV_OPEN_READ_WRITE)) {
        std::vector<uint8_t> w(4096, 0xAB);
        // Writes at the start, at the middle rounded down to 4096, and at the very end: 0, 4096
        // and 6144 for a length of 10240. The length test above keeps the last offset from going
        // negative.
        for (int64_t at : {(int64_t)0, (int64_t)((len / 2) & ~4095LL), (int64_t)(len - 4096)}) {
            if (blk_pwrite(blk, at, 4096, w.data(), 0) > 0) {
                bad = "write returned a positive value";
            }
        }
        if (blk_pread(blk, 0, 4096, buf.data(), 0) > 0) {
            bad = "read returned a positive value";
        }
    }
    blk_unref(blk);
    return bad;
}

class VhdTest : public Zcow2FileTest
{
  protected:
    void register_drivers() override
    {
        Zcow2FileTest::register_drivers();
        bdrv_register(&bdrv_vpc);
        bdrv_register(&bdrv_zcow2_mem);
        bdrv_register(&bdrv_blkdebug);
    }

    static void write_bytes(const std::string &path, const std::vector<uint8_t> &data)
    {
        zcow2_test_write(path, data);
    }
    // A file that cannot be opened gives an empty vector, which a caller notices as a wrong size.
    static std::vector<uint8_t> read_bytes(const std::string &path)
    {
        std::vector<uint8_t> d;
        FILE *f = fopen(path.c_str(), "rb");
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

    // Without WHY a failed open counts as a test failure; with it the message goes there and the
    // caller decides. The result is null on failure, and otherwise the caller must release it with
    // blk_unref.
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
        bdrv_unref(bs);
        return blk;
    }
    static Options on_file(const std::string &img, const std::string &driver = "vpc")
    {
        return {{"driver", driver}, {"file.driver", "file"}, {"file.filename", img}};
    }
    static Options on_mem(const std::string &name, const std::string &driver = "vpc")
    {
        return {{"driver", driver}, {"file.driver", "zcow2-mem"}, {"file.filename", name}};
    }
    // The open error of IMAGE (with the extra OPTIONS), "" when it opens;
    // the node's size in *SECTORS.
    static std::string open_error(const std::vector<uint8_t> &image, const Options &extra = {},
                                  int64_t *sectors = nullptr)
    {
        std::string img = tmp("probe.vhd");
        write_bytes(img, image);
        Options o = on_file(img);
        o.insert(o.end(), extra.begin(), extra.end());
        std::string why;
        // Passing WHY keeps an expected refusal from failing the test.
        BlockBackend *blk = open_blk(o, &why);
        if (blk) {
            if (sectors) {
                *sectors = blk_getlength(blk) / 512;
            }
            blk_unref(blk);
        }
        unlink(img.c_str());
        return why;
    }
    // Creates through the structured options, where a size that CHS cannot represent is an error
    // unless force-size is on.
    static std::string create_vpc(const std::string &path, const Options &opts, int *ret = nullptr)
    {
        return create_with("vpc", vpc_co_create, path, opts, ret);
    }
    // Creates through bdrv_create and an option string, the path on which the size is rounded up
    // to a CHS size.
    static std::string create_vpc_flat(const std::string &path, const std::string &options,
                                       int *ret = nullptr)
    {
        ZuvoOpts *opts = zuvo_opts_create(&vpc_create_opts, nullptr, false, &error_abort);
        EXPECT_TRUE(zuvo_opts_do_parse(opts, options.c_str(), nullptr, &error_abort));
        Error *err = nullptr;
        int r = bdrv_create(&bdrv_vpc, path.c_str(), opts, &err);
        zuvo_opts_del(opts);
        if (ret) {
            *ret = r;
        }
        return take_error(err);
    }
    // The standard fixes the output of mt19937 for a given seed, so a failing test repeats with
    // the same bytes.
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
