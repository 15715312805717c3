// The VDI tests over real host files: a header builder, nodes and backends
// over the files, and the views of the independent reader and writer
// (tests/functional/vdiimg.py) and of 7-Zip.
#pragma once

#include "zcow2-file-test.h"

#include "block/block-backend-global-state.h"
#include "block/block-backend-io.h"
#include "block/block-create.h"
#include "block/vdi.h"
#include "util/error.h"

#include <algorithm>
#include <random>

// ZUVO_SOURCE_DIR has to expand to a string literal, since it is joined to its neighbours by
// adjacency. The trailing space lets callers append a subcommand directly, as in vdiimg + "info "
// + path.
inline const std::string vdiimg = "python3 " ZUVO_SOURCE_DIR "/tests/functional/vdiimg.py ";

// The fields of a header as the tests build them; the defaults give a
// valid dynamic image of 4 MiB with an empty map.
struct VdiFields {
    uint32_t signature = 0xBEDA107F;
    uint32_t version = 0x00010001;
    uint32_t image_type = 1;
    uint32_t offset_bmap = 512;
    uint32_t offset_data = 1024;
    uint32_t sector_size = 512;
    // Nothing derives this from the block fields: 4 blocks of 1 MiB give the 4 MiB here, so a test
    // that changes one of the three must change the others to keep the image consistent.
    uint64_t disk_size = 4 << 20;
    uint32_t block_size = 1 << 20;
    uint32_t blocks_in_image = 4;
    uint32_t blocks_allocated = 0;
    uint8_t link_first = 0;
    uint8_t parent_last = 0;
    // A map shorter than blocks_in_image is padded with unallocated entries, and entries beyond
    // blocks_in_image are not written.
    std::vector<uint32_t> bmap; // empty: every entry unallocated
    size_t file_size = 0;       // 0: header and map only
};

// Stores the low n bytes of v, lowest first, and drops the rest: 0x00010001 with n = 4 becomes 01
// 00 01 00. The buffer is not grown, so at + n must already lie within it.
inline void put_le(std::vector<uint8_t> &b, size_t at, uint64_t v, int n)
{
    for (int i = 0; i < n; i++) {
        b[at + i] = (uint8_t)(v >> (8 * i));
    }
}

inline uint64_t get_le(const std::vector<uint8_t> &b, size_t at, int n)
{
    uint64_t v = 0;
    // Starts at the highest byte, so each shift makes room for the next lower one; n can be at
    // most 8.
    for (int i = n - 1; i >= 0; i--) {
        v = v << 8 | b[at + i];
    }
    return v;
}

// Writes the fields as given, without checking them against each other, so tests can build
// inconsistent headers as well as valid ones.
inline std::vector<uint8_t> vdi_image_of(const VdiFields &f)
{
    // At most 65536 entries are laid out, so a huge blocks_in_image costs no more than 256 KiB of
    // map. The defaults end the map at 512 + 4 * 4 = 528.
    size_t map_end = f.offset_bmap + (size_t)std::min<uint32_t>(f.blocks_in_image, 1 << 16) * 4;
    // file_size can only enlarge the image; a value below the end of the map does not truncate it.
    size_t size = std::max<size_t>({512, map_end, f.file_size});
    // A map offset above 16 MiB is only recorded in the header: the buffer does not grow to reach
    // it. The loop below tests the same limit, and the two must agree or the entries would land
    // outside the buffer.
    if (f.offset_bmap > (1 << 24)) {
        size = std::max<size_t>(512, f.file_size);
    }
    std::vector<uint8_t> b(size);
    memcpy(b.data(), "<<< test >>>\n", 13);
    put_le(b, 64, f.signature, 4);
    put_le(b, 68, f.version, 4);
    put_le(b, 72, 384, 4);
    put_le(b, 76, f.image_type, 4);
    put_le(b, 340, f.offset_bmap, 4);
    put_le(b, 344, f.offset_data, 4);
    put_le(b, 360, f.sector_size, 4);
    put_le(b, 368, f.disk_size, 8);
    put_le(b, 376, f.block_size, 4);
    put_le(b, 384, f.blocks_in_image, 4);
    put_le(b, 388, f.blocks_allocated, 4);
    b[392] = 0x12; // an image UUID
    b[424] = f.link_first;
    // Byte 455 is the last of the parent UUID that starts at 440, while 424 is the first of the
    // link UUID; each lets a test make a UUID non-null through a single byte at one end.
    b[455] = f.parent_last;
    if (f.offset_bmap <= (1 << 24)) {
        for (uint32_t i = 0; i < std::min<uint32_t>(f.blocks_in_image, 1 << 16); i++) {
            put_le(b, f.offset_bmap + 4 * i, i < f.bmap.size() ? f.bmap[i] : 0xFFFFFFFF, 4);
        }
    }
    return b;
}

class VdiTest : public Zcow2FileTest
{
  protected:
    void register_drivers() override
    {
        Zcow2FileTest::register_drivers();
        bdrv_register(&bdrv_vdi);
    }

    static std::vector<uint8_t> read_bytes(const std::string &path)
    {
        return zcow2_test_read(path);
    }

    // EXPR over the reader's "info" dictionary d of PATH.
    static std::string info(const std::string &path, std::string expr)
    {
        // The Python program sits inside single quotes in the shell command, so a single quote in
        // the expression would end it early. Callers can write d['x'], which is passed on as
        // d["x"].
        std::replace(expr.begin(), expr.end(), '\'', '"');
        return sh(vdiimg + "info " + path +
                  " | python3 -c 'import json,sys; d=json.load(sys.stdin); print(" + expr + ")'");
    }
    // The reader's view of the guest disk.
    static std::vector<uint8_t> reader_view(const std::string &path)
    {
        std::string out = tmp("view.bin");
        sh(vdiimg + "read " + path + " " + out);
        return read_bytes(out);
    }
    // 7-Zip's extraction of PATH.
    static std::vector<uint8_t> sevenzip_view(const std::string &path)
    {
        std::string dir = tmp("7z-out");
        // Clearing the directory first ensures that the first name listed below comes from this
        // extraction.
        sh("rm -rf " + dir + " && 7zz x -y -o" + dir + " " + path + " >/dev/null && ls " + dir);
        std::string name = sh("ls " + dir + " | head -1");
        std::vector<uint8_t> d = read_bytes(dir + "/" + name);
        sh("rm -rf " + dir);
        return d;
    }

    static std::string create(const std::string &path, const Options &opts, int *ret = nullptr)
    {
        return create_with("vdi", vdi_co_create, path, opts, ret);
    }
    static std::string create_flat(const std::string &path, const std::string &options,
                                   int *ret = nullptr)
    {
        // Setup and parsing report to error_abort, so the returned text can only come from the
        // creation itself.
        ZuvoOpts *opts = zuvo_opts_create(&vdi_create_opts, nullptr, false, &error_abort);
        EXPECT_TRUE(zuvo_opts_do_parse(opts, options.c_str(), nullptr, &error_abort));
        Error *err = nullptr;
        int r = bdrv_create(&bdrv_vdi, path.c_str(), opts, &err);
        zuvo_opts_del(opts);
        if (ret) {
            *ret = r;
        }
        return take_error(err);
    }

    static Options on_file(const std::string &img)
    {
        return {{"driver", "vdi"}, {"file.driver", "file"}, {"file.filename", img}};
    }
    static BlockBackend *open_vdi(const std::string &img, std::string *why = nullptr,
                                  int flags = BDRV_OPEN_READ_WRITE, Options extra = {})
    {
        Options o = on_file(img);
        o.insert(o.end(), extra.begin(), extra.end());
        return open_backend(o, why, flags);
    }
    static std::string open_error(const std::vector<uint8_t> &image)
    {
        std::string img = tmp("bad.vdi");
        zcow2_test_write(img, image);
        std::string why;
        BlockBackend *blk = open_vdi(img, &why);
        // An image that opens after all still has its backend released before returning.
        if (blk) {
            blk_unref(blk);
        }
        return why;
    }
    static std::vector<uint8_t> read_all(BlockBackend *blk)
    {
        int64_t len = blk_getlength(blk);
        std::vector<uint8_t> d((size_t)len);
        // Reads the whole disk in one request into memory, which suits small images; a failed read
        // is recorded as a test failure, and the buffer is still returned.
        EXPECT_EQ(blk_pread(blk, 0, len, d.data(), 0), 0);
        return d;
    }
};
