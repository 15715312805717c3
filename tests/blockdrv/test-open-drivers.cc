// The in-memory protocol and the header-only test format.
#include "util/osdep.h"
#include "test-open-drivers.h"
#include "test-blockdrv.h"
#include "block/block-drivers.h"
#include "block/block-open.h"
#include "block/block-backend-global-state.h"
#include "block/block-backend-io.h"
#include "block/block-create.h"
#include "block/block-io.h"
#include "block/snapshot.h"
#include "util/option.h"
#include "util/cutils.h"
#include "util/error.h"
#include "util/iov.h"
#include "zobject/zdict.h"

// Backs two protocol drivers with one map from file name to bytes, and stacks a small image format
// on top of them. A format request becomes reads and writes on bs->file, whose mem hooks look the
// name up in the map again on each call. Zone state lives with the open node, while snapshot
// tables are kept per file name and outlast it. Many hooks log through test_blockdrv_record, so a
// test can check which calls ran and in what order. Register the drivers and fill the map before
// opening a node, and set the zone size before opening a zoned image.
std::map<std::string, std::vector<uint8_t>> &test_mem_files()
{
    static std::map<std::string, std::vector<uint8_t>> files;
    return files;
}

// Names the one file whose reopen mem_reopen_prepare turns down with -EIO. The reference lets a
// test assign the name and change it later; the comparison is on the whole name.
std::string &test_mem_refused_reopen()
{
    static std::string name;
    return name;
}

namespace
{

// Lives in the node's opaque memory, sized by instance_size.
struct TestfmtState {
    // Virtual disk size from the header. 0 marks a header-only image: its length is then that of
    // the file below, and reads and writes return -ENOTSUP.
    uint64_t size;
    // Zoned mode: the zone size (0: not zoned) and each zone's write
    // pointer and state, taken at open.
    uint64_t zone_size;
    // Both vectors are allocated in testfmt_open and deleted in testfmt_close, with one entry per
    // zone. Without zones open leaves the pointers untouched, so close relies on them being null.
    std::vector<uint64_t> *wps;
    std::vector<BlockZoneState> *states;
};

// Holds the name and not the bytes, so a test may replace or remove the map entry while a node is
// open. After a removal, reads and writes fail with -EIO and the length query with -ENOMEDIUM.
struct MemState {
    char name[BDRV_NAME_BUF_SIZE];
};

// Turns "test-mem:disk.img" into a "filename" option of "disk.img", the key that mem_open looks
// for.
void mem_parse_filename(const char *filename, ZDict *options, Error **)
{
    bdrv_parse_filename_strip_prefix(filename, "test-mem:", options);
}

// Opens only names already present in the map and gives -ENOENT for others; it never creates an
// entry. The attempt is logged before that check, so a failed open shows up in the record too.
int mem_open(BlockDriverState *bs, ZDict *options, int, Error **errp)
{
    const char *name = zdict_get_try_str(options, "filename");
    if (!name) {
        error_setg(errp, "No file name");
        return -EINVAL;
    }
    auto *s = static_cast<MemState *>(bs->opaque);
    pstrcpy(s->name, sizeof(s->name), name);
    test_blockdrv_record("mem-open", name);
    zdict_del(options, "filename");
    if (!test_mem_files().count(name)) {
        return -ENOENT;
    }
    return 0;
}

void mem_close(BlockDriverState *bs)
{
    test_blockdrv_record("mem-close", static_cast<MemState *>(bs->opaque)->name);
}

// Reads past the end of the store succeed and give zeros. With a 700-byte file, a read of 512
// bytes at 512 returns 188 stored bytes followed by 324 zeros.
int coroutine_fn mem_co_preadv(BlockDriverState *bs, int64_t offset, int64_t bytes,
                               ZUVOIOVector *qiov, BdrvRequestFlags)
{
    auto *s = static_cast<MemState *>(bs->opaque);
    test_blockdrv_record("mem-read", s->name, std::to_string(offset) + "+" + std::to_string(bytes));
    auto it = test_mem_files().find(s->name);
    if (it == test_mem_files().end()) {
        return -EIO;
    }
    const std::vector<uint8_t> &data = it->second;
    // The bytes are gathered in one flat buffer first, so the end-of-file test stays independent
    // of how the caller's vector is split.
    std::vector<uint8_t> buf(bytes);
    for (int64_t i = 0; i < bytes; i++) {
        uint64_t at = (uint64_t)offset + i;
        buf[i] = at < data.size() ? data[at] : 0;
    }
    iov_from_buf(qiov->iov, qiov->niov, 0, buf.data(), bytes);
    return 0;
}

// A write past the end grows the file. Writing 512 bytes at 1024 into a 100-byte file makes it
// 1536 bytes long, and resize fills bytes 100 to 1023 with zeros.
int coroutine_fn mem_co_pwritev(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                ZUVOIOVector *qiov, BdrvRequestFlags)
{
    auto *s = static_cast<MemState *>(bs->opaque);
    test_blockdrv_record("mem-write", s->name,
                         std::to_string(offset) + "+" + std::to_string(bytes));
    auto it = test_mem_files().find(s->name);
    if (it == test_mem_files().end()) {
        return -EIO;
    }
    std::vector<uint8_t> &data = it->second;
    // The resize must come before the copy below, which writes straight into the vector's storage.
    if ((uint64_t)(offset + bytes) > data.size()) {
        data.resize(offset + bytes);
    }
    iov_to_buf(qiov->iov, qiov->niov, 0, data.data() + offset, bytes);
    return 0;
}

// Nothing to switch: the store is the same for every mode.
int mem_reopen_prepare(BDRVReopenState *state, BlockReopenQueue *, Error **errp)
{
    const char *name = static_cast<MemState *>(state->bs->opaque)->name;
    test_blockdrv_record("mem-reopen", name, state->flags & BDRV_OPEN_READ_WRITE ? "rw" : "ro");
    // The call has been logged by now, so a refused reopen still appears in the record.
    if (test_mem_refused_reopen() == name) {
        error_setg(errp, "Cannot reopen '%s'", name);
        return -EIO;
    }
    return 0;
}

// Only logs, because prepare changes nothing that would have to be undone.
void mem_reopen_abort(BDRVReopenState *state)
{
    test_blockdrv_record("mem-reopen-abort", static_cast<MemState *>(state->bs->opaque)->name);
}

int64_t coroutine_fn mem_co_getlength(BlockDriverState *bs)
{
    auto it = test_mem_files().find(static_cast<MemState *>(bs->opaque)->name);
    return it == test_mem_files().end() ? -ENOMEDIUM : (int64_t)it->second.size();
}

// Builds the same driver under a given format and protocol name. The hooks take the file name from
// the node's MemState and not from the driver, so drivers built here share one store.
BlockDriver mem_driver(const char *name, const char *protocol)
{
    BlockDriver drv;
    drv.format_name = name;
    drv.protocol_name = protocol;
    drv.instance_size = sizeof(MemState);
    drv.bdrv_needs_filename = true;
    drv.bdrv_parse_filename = mem_parse_filename;
    drv.bdrv_open = mem_open;
    drv.bdrv_close = mem_close;
    drv.bdrv_co_preadv = mem_co_preadv;
    drv.bdrv_co_pwritev = mem_co_pwritev;
    drv.bdrv_reopen_prepare = mem_reopen_prepare;
    drv.bdrv_reopen_abort = mem_reopen_abort;
    drv.bdrv_co_getlength = mem_co_getlength;
    return drv;
}

// Scores 100 on a magic match and 0 otherwise. The length test comes first so that memcmp never
// reads beyond a buffer shorter than 8 bytes.
int testfmt_probe(const uint8_t *buf, int buf_size, const char *)
{
    return buf_size >= 8 && !memcmp(buf, TESTFMT_MAGIC, 8) ? 100 : 0;
}

// Attaches the file child, checks the header read through it, then fills in the backing names, the
// size and any zone state. The child has to come first, since bs->file is what the header is read
// from.
int testfmt_open(BlockDriverState *bs, ZDict *options, int, Error **errp)
{
    int ret = bdrv_open_file_child(nullptr, options, "file", bs, errp);
    if (ret < 0) {
        return ret;
    }
    uint8_t header[TESTFMT_HEADER_SIZE];
    ret = bdrv_pread(bs->file, 0, sizeof(header), header, 0);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Could not read the header");
        return ret;
    }
    if (memcmp(header, TESTFMT_MAGIC, 8)) {
        error_setg(errp, "Not a testfmt image");
        return -EINVAL;
    }
    const char *fmt = reinterpret_cast<const char *>(header + TESTFMT_BACKING_FMT_OFFSET);
    const char *name = reinterpret_cast<const char *>(header + TESTFMT_BACKING_OFFSET);
    // The header fields may lack a terminator, so strnlen stops at the field's width. A name
    // length equal to the full width means no terminator was found, and the header is rejected
    // below.
    size_t fmt_len = strnlen(fmt, TESTFMT_BACKING_OFFSET - TESTFMT_BACKING_FMT_OFFSET);
    size_t name_len = strnlen(name, sizeof(header) - TESTFMT_BACKING_OFFSET);
    if (fmt_len >= sizeof(bs->backing_format) ||
        name_len == sizeof(header) - TESTFMT_BACKING_OFFSET) {
        error_setg(errp, "Invalid testfmt header");
        return -EINVAL;
    }
    if (name_len >= sizeof(bs->backing_file)) {
        error_setg_errno(errp, ENAMETOOLONG, "File name too long: '%s'", name);
        return -ENAMETOOLONG;
    }
    // The extra byte copies the terminator, which the checks above have shown to lie inside the
    // field.
    memcpy(bs->backing_file, name, name_len + 1);
    memcpy(bs->backing_format, fmt, fmt_len + 1);
    uint64_t le_size;
    // Copied with memcpy because the field's place in the byte array need not be aligned for a
    // uint64_t.
    memcpy(&le_size, header + TESTFMT_SIZE_OFFSET, sizeof(le_size));
    TestfmtState *s = static_cast<TestfmtState *>(bs->opaque);
    s->size = le_size;
    s->zone_size = testfmt_zone_size();
    if (s->zone_size) {
        // Zones must be whole sectors and must divide the disk exactly, so that a zone index taken
        // from an offset inside the disk always has an entry. The check runs before the vectors
        // are allocated, so this failure leaves nothing to free.
        if (!le_size || le_size % s->zone_size || s->zone_size % BDRV_SECTOR_SIZE) {
            error_setg(errp, "Zoned testfmt image of %llu bytes with zones of %llu",
                       (unsigned long long)le_size, (unsigned long long)s->zone_size);
            return -EINVAL;
        }
        // A 1 MiB image with 256 KiB zones gets 4 empty zones, with write pointers at 0, 262144,
        // 524288 and 786432. Pointers are absolute disk offsets, not offsets within the zone.
        uint64_t n = le_size / s->zone_size;
        s->wps = new std::vector<uint64_t>(n);
        s->states = new std::vector<BlockZoneState>(n, BLK_ZS_EMPTY);
        for (uint64_t i = 0; i < n; i++) {
            (*s->wps)[i] = i * s->zone_size;
        }
    }
    pstrcpy(bs->auto_backing_file, sizeof(bs->auto_backing_file), bs->backing_file);
    return 0;
}

// Rewrites the header from the format field to its end in a single write; bytes ahead of that
// field keep their contents. The fields of bs are not updated here. The call is logged before the
// length check, so a refused name is recorded as well.
int coroutine_fn testfmt_co_change_backing_file(BlockDriverState *bs, const char *backing_file,
                                                const char *backing_fmt)
{
    test_blockdrv_record("testfmt-change-backing", bs->node_name,
                         std::string(backing_file ? backing_file : "") + ":" +
                             (backing_fmt ? backing_fmt : ""));
    // The header records the new names.
    uint8_t names[TESTFMT_HEADER_SIZE - TESTFMT_BACKING_FMT_OFFSET] = {};
    // The names buffer starts zeroed, so a shorter new name leaves no tail of the old one behind.
    // A null name counts as length 0 and clears the field.
    size_t name_len = backing_file ? strlen(backing_file) : 0;
    if (name_len >= TESTFMT_HEADER_SIZE - TESTFMT_BACKING_OFFSET) {
        return -ENAMETOOLONG;
    }
    // A format name that is too long is cut to leave room for its terminator, whereas a backing
    // name that is too long is refused.
    if (backing_fmt) {
        memcpy(names, backing_fmt,
               std::min<size_t>(strlen(backing_fmt),
                                TESTFMT_BACKING_OFFSET - TESTFMT_BACKING_FMT_OFFSET - 1));
    }
    memcpy(names + TESTFMT_BACKING_OFFSET - TESTFMT_BACKING_FMT_OFFSET, backing_file, name_len);
    return bdrv_co_pwrite(bs->file, TESTFMT_BACKING_FMT_OFFSET, sizeof(names), names, 0);
}

int testfmt_reopen_prepare(BDRVReopenState *state, BlockReopenQueue *, Error **)
{
    test_blockdrv_record("testfmt-reopen", state->bs->node_name,
                         state->flags & BDRV_OPEN_READ_WRITE ? "rw" : "ro");
    return 0;
}

void testfmt_reopen_commit(BDRVReopenState *state)
{
    test_blockdrv_record("testfmt-reopen-commit", state->bs->node_name);
}

void testfmt_reopen_abort(BDRVReopenState *state)
{
    test_blockdrv_record("testfmt-reopen-abort", state->bs->node_name);
}

// A created image records its virtual size at TESTFMT_SIZE_OFFSET; its
// allocation bitmap (one bit per sector) follows the header and its data
// the bitmap.  Older header-only images have no data of their own.
uint64_t testfmt_size(BlockDriverState *bs)
{
    return static_cast<TestfmtState *>(bs->opaque)->size;
}

// One byte covers 8 sectors, and the result is rounded up to whole sectors so that the data area
// starts sector-aligned after the bitmap. For 1 MiB with 512-byte sectors: 2048 sectors, 256
// bytes, rounded to 512. A size of 0 gives 0.
int64_t testfmt_bitmap_len(uint64_t size)
{
    return ROUND_UP(DIV_ROUND_UP(size, BDRV_SECTOR_SIZE * 8), (uint64_t)BDRV_SECTOR_SIZE);
}

int64_t coroutine_fn testfmt_co_getlength(BlockDriverState *bs)
{
    uint64_t size = testfmt_size(bs);
    return size ? (int64_t)size : bs->file->bs->total_sectors * BDRV_SECTOR_SIZE;
}

// The sector alignment set here is what lets the read and write hooks work in whole sectors. Zone
// limits are filled in only for a zoned node, so this relies on open having set zone_size and wps
// already.
void testfmt_refresh_limits(BlockDriverState *bs, Error **)
{
    bs->bl.request_alignment = BDRV_SECTOR_SIZE;
    TestfmtState *s = static_cast<TestfmtState *>(bs->opaque);
    if (s->zone_size) {
        bs->bl.zoned = BLK_Z_HM;
        bs->bl.zone_size = s->zone_size;
        bs->bl.nr_zones = (uint32_t)s->wps->size();
    }
}

void testfmt_close(BlockDriverState *bs)
{
    TestfmtState *s = static_cast<TestfmtState *>(bs->opaque);
    delete s->wps;
    delete s->states;
    s->wps = nullptr;
    s->states = nullptr;
}

// On entry *nr_zones is the capacity of the array; on return it is the number of entries filled.
// Reporting starts at the zone that holds the offset: with 4 zones of 262144 bytes, offset 524288
// and room for 8, it returns 2. An offset past the last zone returns 0.
int coroutine_fn testfmt_co_zone_report(BlockDriverState *bs, int64_t offset,
                                        unsigned int *nr_zones, BlockZoneDescriptor *zones)
{
    TestfmtState *s = static_cast<TestfmtState *>(bs->opaque);
    uint64_t first = (uint64_t)offset / s->zone_size;
    unsigned int n = 0;
    for (uint64_t i = first; i < s->wps->size() && n < *nr_zones; i++, n++) {
        zones[n].start = i * s->zone_size;
        zones[n].length = s->zone_size;
        zones[n].cap = s->zone_size;
        zones[n].wp = (*s->wps)[i];
        zones[n].type = BLK_ZT_SWR;
        zones[n].state = (*s->states)[i];
    }
    *nr_zones = n;
    return 0;
}

// Applies one operation to each zone in a range that must be non-empty, zone-aligned and inside
// the disk. Those checks bound the index used below, and only a request that passes them is
// logged.
int coroutine_fn testfmt_co_zone_mgmt(BlockDriverState *bs, BlockZoneOp op, int64_t offset,
                                      int64_t len)
{
    TestfmtState *s = static_cast<TestfmtState *>(bs->opaque);
    if (offset < 0 || len <= 0 || (uint64_t)offset % s->zone_size || (uint64_t)len % s->zone_size ||
        (uint64_t)offset + len > s->size) {
        return -EINVAL;
    }
    test_blockdrv_record("testfmt-zone-mgmt", bs->node_name,
                         std::to_string(op) + ":" + std::to_string(offset) + "+" +
                             std::to_string(len));
    for (uint64_t i = offset / s->zone_size; i < (offset + len) / s->zone_size; i++) {
        // Open and close change just the state. Finish and reset also move the write pointer: for
        // zone 1 of 262144 bytes, finish sets it to 524288 and reset sets it back to 262144.
        switch (op) {
        case BLK_ZO_OPEN:
            (*s->states)[i] = BLK_ZS_EOPEN;
            break;
        case BLK_ZO_CLOSE:
            (*s->states)[i] = BLK_ZS_CLOSED;
            break;
        case BLK_ZO_FINISH:
            (*s->states)[i] = BLK_ZS_FULL;
            (*s->wps)[i] = (i + 1) * s->zone_size;
            break;
        case BLK_ZO_RESET:
            (*s->states)[i] = BLK_ZS_EMPTY;
            (*s->wps)[i] = i * s->zone_size;
            break;
        }
    }
    return 0;
}

// Declared ahead of its definition because the zone append below writes through it.
int coroutine_fn testfmt_co_pwritev(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                    ZUVOIOVector *qiov, BdrvRequestFlags);

// Appends at the write pointer of the zone that holds *OFFSET and returns
// where the data went in *OFFSET.
int coroutine_fn testfmt_co_zone_append(BlockDriverState *bs, int64_t *offset, ZUVOIOVector *qiov,
                                        BdrvRequestFlags flags)
{
    TestfmtState *s = static_cast<TestfmtState *>(bs->opaque);
    // Only the zone matters here: the offset inside it is ignored, and the data goes to the write
    // pointer.
    uint64_t i = (uint64_t)*offset / s->zone_size;
    if (i >= s->wps->size()) {
        return -EINVAL;
    }
    uint64_t wp = (*s->wps)[i];
    // Filling a zone exactly is allowed. After a finish the pointer sits at the zone's end, so any
    // non-empty append gets -ENOSPC until a reset.
    if (wp + qiov->size > (i + 1) * s->zone_size) {
        return -ENOSPC;
    }
    // The pointer, the state and *offset change only after this succeeds, so a failed append
    // leaves the zone as it was.
    int ret = testfmt_co_pwritev(bs, wp, qiov->size, qiov, flags);
    if (ret < 0) {
        return ret;
    }
    (*s->wps)[i] = wp + qiov->size;
    (*s->states)[i] = (*s->wps)[i] == (i + 1) * s->zone_size ? BLK_ZS_FULL : BLK_ZS_IOPEN;
    *offset = (int64_t)wp;
    return 0;
}

// Picks the source sector by sector: the image's own data if the bitmap bit is set, else the
// backing node if it reaches that far, else zeros. Each step copies a whole sector, so the request
// must be sector-aligned.
int coroutine_fn testfmt_co_preadv(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                   ZUVOIOVector *qiov, BdrvRequestFlags)
{
    uint64_t size = testfmt_size(bs);
    if (!size) {
        return -ENOTSUP;
    }
    int64_t data = TESTFMT_HEADER_SIZE + testfmt_bitmap_len(size);
    std::vector<uint8_t> sector(BDRV_SECTOR_SIZE);
    for (int64_t done = 0; done < bytes; done += BDRV_SECTOR_SIZE) {
        int64_t at = offset + done;
        int64_t sec = at / BDRV_SECTOR_SIZE;
        uint8_t bits = 0;
        // Sector 10 is tracked by bit 2 (mask 0x04) of bitmap byte 1.
        int ret = bdrv_co_pread(bs->file, TESTFMT_HEADER_SIZE + sec / 8, 1, &bits, 0);
        if (ret < 0) {
            return ret;
        }
        if (bits & (1 << (sec % 8))) {
            ret = bdrv_co_pread(bs->file, data + at, BDRV_SECTOR_SIZE, sector.data(), 0);
        } else if (bs->backing && at < bdrv_co_getlength(bs->backing->bs)) {
            ret = bdrv_co_pread(bs->backing, at, BDRV_SECTOR_SIZE, sector.data(), 0);
        } else {
            std::fill(sector.begin(), sector.end(), 0);
        }
        if (ret < 0) {
            return ret;
        }
        zuvo_iovec_from_buf(qiov, done, sector.data(), BDRV_SECTOR_SIZE);
    }
    return 0;
}

// Writes the data first and sets the bitmap bits afterwards. If the data write fails no bit is
// set, so sectors that were unallocated still read from the backing node or as zeros.
int coroutine_fn testfmt_co_pwritev(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                    ZUVOIOVector *qiov, BdrvRequestFlags)
{
    uint64_t size = testfmt_size(bs);
    if (!size) {
        return -ENOTSUP;
    }
    test_blockdrv_record("testfmt-write", bs->node_name,
                         std::to_string(offset) + "+" + std::to_string(bytes));
    int64_t data = TESTFMT_HEADER_SIZE + testfmt_bitmap_len(size);
    std::vector<uint8_t> buf(bytes);
    zuvo_iovec_to_buf(qiov, 0, buf.data(), bytes);
    int ret = bdrv_co_pwrite(bs->file, data + offset, bytes, buf.data(), 0);
    // Marks the sectors one at a time and stops at the first error. A write of 1024 bytes at 5120
    // covers sectors 10 and 11, which are bits 2 and 3 of bitmap byte 1.
    for (int64_t sec = offset / BDRV_SECTOR_SIZE;
         ret >= 0 && sec * BDRV_SECTOR_SIZE < offset + bytes; sec++) {
        uint8_t bits = 0;
        // The byte is read back before being changed, because it also holds the bits of seven
        // other sectors.
        ret = bdrv_co_pread(bs->file, TESTFMT_HEADER_SIZE + sec / 8, 1, &bits, 0);
        bits |= (uint8_t)(1 << (sec % 8));
        if (ret >= 0) {
            ret = bdrv_co_pwrite(bs->file, TESTFMT_HEADER_SIZE + sec / 8, 1, &bits, 0);
        }
    }
    // Callers get 0 on success, even if the last call returned a positive value.
    return ret < 0 ? ret : 0;
}

// Creation: the protocol file, then the header, the bitmap and the data
// area through a backend on it.
int coroutine_fn testfmt_co_create_opts(BlockDriver *, const char *filename, ZuvoOpts *opts,
                                        Error **errp)
{
    // The _del getters remove the format's own options, so that opts holds only what is left when
    // it is passed on to create the protocol file.
    uint64_t size = zuvo_opt_get_size_del(opts, "size", 0);
    g_autofree char *backing = zuvo_opt_get_del(opts, "backing_file");
    g_autofree char *backing_fmt = zuvo_opt_get_del(opts, "backing_fmt");
    uint64_t cluster_size = zuvo_opt_get_size_del(opts, "cluster_size", 0);
    test_blockdrv_record("testfmt-create", filename, std::to_string(size));
    // Gives tests a way to make creation fail before any file is made. With 65536-byte clusters,
    // 65536000 bytes (1000 clusters) pass and 65601536 (1001) fail; without a cluster size there
    // is no limit.
    if (cluster_size && size / cluster_size > 1000) {
        error_setg(errp, "Too many clusters");
        return -EFBIG;
    }
    int ret = bdrv_co_create_file(filename, opts, true, errp);
    if (ret < 0) {
        return ret;
    }
    BlockBackend *blk =
        blk_co_new_open(filename, nullptr, nullptr,
                        BDRV_OPEN_READ_WRITE | BDRV_OPEN_RESIZE | BDRV_OPEN_PROTOCOL, errp);
    if (!blk) {
        return -EIO;
    }
    // Lets the write of header and bitmap run past the current end of the file.
    blk_set_allow_write_beyond_eof(blk, true);
    std::vector<uint8_t> img =
        testfmt_image(backing ? backing : "", backing_fmt ? backing_fmt : "");
    // The added bytes are zero, so the bitmap starts with every sector unallocated.
    img.resize(TESTFMT_HEADER_SIZE + testfmt_bitmap_len(size));
    // x86-64 hosts only: the field is stored as is.
    uint64_t le_size = size ? size : 1;
    // A requested size of 0 is stored as 1, because a stored 0 would mark the image as
    // header-only.
    memcpy(img.data() + TESTFMT_SIZE_OFFSET, &le_size, sizeof(le_size));
    ret = blk_co_pwrite(blk, 0, img.size(), img.data(), 0);
    if (ret >= 0) {
        // Extends the file by the virtual size to make the data area. For 1 MiB the file ends up
        // as the header, 512 bytes of bitmap and 1048576 bytes of data.
        ret = blk_co_truncate(blk, img.size() + size, false, PREALLOC_MODE_OFF, 0, errp);
    }
    // Reached on success and on failure alike once the backend is open, so the reference is
    // dropped either way.
    blk_co_unref(blk);
    return ret < 0 ? ret : 0;
}

// Snapshots live in a table per image file name.
std::map<std::string, std::vector<ZUVOSnapshotInfo>> &testfmt_snapshots_by_file()
{
    static std::map<std::string, std::vector<ZUVOSnapshotInfo>> tables;
    return tables;
}

// Looking up a file without snapshots adds an empty table for it, so callers need no missing case.
std::vector<ZUVOSnapshotInfo> &testfmt_table(BlockDriverState *bs)
{
    return testfmt_snapshots_by_file()[bs->file->bs->filename];
}

// Stores a copy and leaves the caller's record unchanged. A blank id is replaced by the table size
// plus one: with two records stored, the new one becomes "3".
int testfmt_snapshot_create(BlockDriverState *bs, ZUVOSnapshotInfo *sn)
{
    auto &table = testfmt_table(bs);
    ZUVOSnapshotInfo rec = *sn;
    if (!rec.id_str[0]) {
        snprintf(rec.id_str, sizeof(rec.id_str), "%zu", table.size() + 1);
    }
    test_blockdrv_record("testfmt-snapshot-create", bs->node_name,
                         std::string(rec.name) + ":" + std::to_string(rec.vm_state_size));
    table.push_back(rec);
    return 0;
}

// A null id or name matches anything, and the first match wins. The pointer leads into the table's
// vector, so it must not be used after a snapshot is added or deleted.
ZUVOSnapshotInfo *testfmt_find(BlockDriverState *bs, const char *id, const char *name)
{
    for (auto &rec : testfmt_table(bs)) {
        if ((!id || !strcmp(rec.id_str, id)) && (!name || !strcmp(rec.name, name))) {
            return &rec;
        }
    }
    return nullptr;
}

// Tries the string as an id and then as a name. It only logs and checks that the snapshot exists;
// the image data stays as it is.
int testfmt_snapshot_goto(BlockDriverState *bs, const char *id_or_name, Error **errp)
{
    test_blockdrv_record("testfmt-snapshot-goto", bs->node_name, id_or_name);
    if (!testfmt_find(bs, id_or_name, nullptr) && !testfmt_find(bs, nullptr, id_or_name)) {
        error_setg(errp, "No snapshot '%s'", id_or_name);
        return -ENOENT;
    }
    return 0;
}

int testfmt_snapshot_delete(BlockDriverState *bs, const char *id, const char *name, Error **errp)
{
    auto &table = testfmt_table(bs);
    for (auto it = table.begin(); it != table.end(); ++it) {
        if ((!id || !strcmp(it->id_str, id)) && (!name || !strcmp(it->name, name))) {
            // Logged before the erase, which destroys the record. The loop must also end there,
            // since erasing invalidates the iterator.
            test_blockdrv_record("testfmt-snapshot-delete", bs->node_name, it->name);
            table.erase(it);
            return 0;
        }
    }
    error_setg(errp, "No such snapshot");
    return -ENOENT;
}

// Hands the caller a newly allocated array to free. It has one spare zeroed entry, so even an
// empty table gives a real allocation along with a count of 0.
int testfmt_snapshot_list(BlockDriverState *bs, ZUVOSnapshotInfo **psn_info)
{
    auto &table = testfmt_table(bs);
    *psn_info = g_new0(ZUVOSnapshotInfo, table.size() + 1);
    std::copy(table.begin(), table.end(), *psn_info);
    return (int)table.size();
}

// Checks and logs only, like the goto hook, but a given id and name must both match the same
// record. A null argument is logged as "-".
int testfmt_snapshot_load_tmp(BlockDriverState *bs, const char *id, const char *name, Error **errp)
{
    test_blockdrv_record("testfmt-snapshot-load-tmp", bs->node_name,
                         std::string(id ? id : "-") + ":" + (name ? name : "-"));
    if (!testfmt_find(bs, id, name)) {
        error_setg(errp, "No such snapshot");
        return -ENOENT;
    }
    return 0;
}

// These names must match the ones testfmt_co_create_opts takes out of opts. The empty last entry
// ends the list.
ZuvoOptsList testfmt_create_opts = {
    .name = "testfmt-create-opts",
    .implied_opt_name = nullptr,
    .merge_lists = false,
    .head = ZTAILQ_HEAD_INITIALIZER(testfmt_create_opts.head),
    .desc =
        {
            {.name = "size", .type = ZUVO_OPT_SIZE, .help = "Virtual disk size"},
            {.name = "backing_file", .type = ZUVO_OPT_STRING, .help = "Backing file name"},
            {.name = "backing_fmt", .type = ZUVO_OPT_STRING, .help = "Backing file format"},
            {.name = "cluster_size", .type = ZUVO_OPT_SIZE, .help = "Cluster size"},
            {},
        },
};

// Hooks not assigned here keep the defaults of BlockDriver. The zone hooks are always set, but a
// node presents itself as zoned only if testfmt_refresh_limits finds a zone size.
BlockDriver testfmt_driver()
{
    BlockDriver drv;
    drv.format_name = "testfmt";
    drv.instance_size = sizeof(TestfmtState);
    drv.supports_backing = true;
    drv.create_opts = &testfmt_create_opts;
    drv.bdrv_co_create_opts = testfmt_co_create_opts;
    drv.bdrv_refresh_limits = testfmt_refresh_limits;
    drv.bdrv_co_preadv = testfmt_co_preadv;
    drv.bdrv_co_pwritev = testfmt_co_pwritev;
    drv.bdrv_snapshot_create = testfmt_snapshot_create;
    drv.bdrv_snapshot_goto = testfmt_snapshot_goto;
    drv.bdrv_snapshot_delete = testfmt_snapshot_delete;
    drv.bdrv_snapshot_list = testfmt_snapshot_list;
    drv.bdrv_snapshot_load_tmp = testfmt_snapshot_load_tmp;
    drv.bdrv_probe = testfmt_probe;
    drv.bdrv_open = testfmt_open;
    drv.bdrv_co_getlength = testfmt_co_getlength;
    drv.bdrv_co_change_backing_file = testfmt_co_change_backing_file;
    drv.bdrv_reopen_prepare = testfmt_reopen_prepare;
    drv.bdrv_reopen_commit = testfmt_reopen_commit;
    drv.bdrv_reopen_abort = testfmt_reopen_abort;
    drv.bdrv_child_perm = bdrv_default_perms;
    drv.bdrv_close = testfmt_close;
    drv.bdrv_co_zone_report = testfmt_co_zone_report;
    drv.bdrv_co_zone_mgmt = testfmt_co_zone_mgmt;
    drv.bdrv_co_zone_append = testfmt_co_zone_append;
    return drv;
}

} // namespace

// Read once in testfmt_open and copied into the node, so a change affects only images opened
// afterwards. It stays in force until a test sets it back to 0.
uint64_t &testfmt_zone_size()
{
    static uint64_t zone_size;
    return zone_size;
}

// These objects have static storage because registration is given their addresses.
BlockDriver bdrv_test_mem = mem_driver("test-mem", "test-mem");
// Takes the "file" name with the same hooks and the same map, so a plain name reaches the same
// bytes as that name behind "test-mem:".
BlockDriver bdrv_test_hostfile = mem_driver("file", "file");
BlockDriver bdrv_testfmt = testfmt_driver();

// Builds a zero-filled image of at least the header size and writes the magic and both names.
// Names that are too long are cut so that a zero byte still ends each field. The size field is not
// set here; creation fills it in afterwards.
std::vector<uint8_t> testfmt_image(const std::string &backing, const std::string &backing_fmt,
                                   size_t size)
{
    std::vector<uint8_t> img(std::max<size_t>(size, TESTFMT_HEADER_SIZE));
    memcpy(img.data(), TESTFMT_MAGIC, 8);
    memcpy(img.data() + TESTFMT_BACKING_FMT_OFFSET, backing_fmt.data(),
           std::min<size_t>(backing_fmt.size(), 15));
    memcpy(img.data() + TESTFMT_BACKING_OFFSET, backing.data(),
           std::min<size_t>(backing.size(), TESTFMT_HEADER_SIZE - TESTFMT_BACKING_OFFSET - 1));
    return img;
}

// Empties the tables of all files at once, so that snapshots from one test do not show up in the
// next.
void testfmt_snapshots_clear()
{
    testfmt_snapshots_by_file().clear();
}

void test_open_drivers_register()
{
    bdrv_register(&bdrv_test_mem);
    bdrv_register(&bdrv_test_hostfile);
    bdrv_register(&bdrv_testfmt);
}
