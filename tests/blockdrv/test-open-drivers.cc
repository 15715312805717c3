// The in-memory protocol and the header-only test format.
#include "util/osdep.h"
#include "test-open-drivers.h"
#include "test-blockdrv.h"
#include "block/block-drivers.h"
#include "block/block-open.h"
#include "util/cutils.h"
#include "util/error.h"
#include "util/iov.h"
#include "zobject/zdict.h"

std::map<std::string, std::vector<uint8_t>> &test_mem_files()
{
    static std::map<std::string, std::vector<uint8_t>> files;
    return files;
}

std::string &test_mem_refused_reopen()
{
    static std::string name;
    return name;
}

namespace
{

struct MemState {
    char name[BDRV_NAME_BUF_SIZE];
};

void mem_parse_filename(const char *filename, ZDict *options, Error **)
{
    bdrv_parse_filename_strip_prefix(filename, "test-mem:", options);
}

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
    std::vector<uint8_t> buf(bytes);
    for (int64_t i = 0; i < bytes; i++) {
        uint64_t at = (uint64_t)offset + i;
        buf[i] = at < data.size() ? data[at] : 0;
    }
    iov_from_buf(qiov->iov, qiov->niov, 0, buf.data(), bytes);
    return 0;
}

int coroutine_fn mem_co_pwritev(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                ZUVOIOVector *qiov, BdrvRequestFlags)
{
    auto *s = static_cast<MemState *>(bs->opaque);
    test_blockdrv_record("mem-write", s->name, std::to_string(offset) + "+" + std::to_string(bytes));
    auto it = test_mem_files().find(s->name);
    if (it == test_mem_files().end()) {
        return -EIO;
    }
    std::vector<uint8_t> &data = it->second;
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
    if (test_mem_refused_reopen() == name) {
        error_setg(errp, "Cannot reopen '%s'", name);
        return -EIO;
    }
    return 0;
}

void mem_reopen_abort(BDRVReopenState *state)
{
    test_blockdrv_record("mem-reopen-abort", static_cast<MemState *>(state->bs->opaque)->name);
}

int64_t coroutine_fn mem_co_getlength(BlockDriverState *bs)
{
    auto it = test_mem_files().find(static_cast<MemState *>(bs->opaque)->name);
    return it == test_mem_files().end() ? -ENOMEDIUM : (int64_t)it->second.size();
}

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

int testfmt_probe(const uint8_t *buf, int buf_size, const char *)
{
    return buf_size >= 8 && !memcmp(buf, TESTFMT_MAGIC, 8) ? 100 : 0;
}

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
    memcpy(bs->backing_file, name, name_len + 1);
    memcpy(bs->backing_format, fmt, fmt_len + 1);
    pstrcpy(bs->auto_backing_file, sizeof(bs->auto_backing_file), bs->backing_file);
    return 0;
}

int coroutine_fn testfmt_co_change_backing_file(BlockDriverState *bs, const char *backing_file,
                                                const char *backing_fmt)
{
    test_blockdrv_record("testfmt-change-backing", bs->node_name,
                         std::string(backing_file ? backing_file : "") + ":" +
                             (backing_fmt ? backing_fmt : ""));
    // The header records the new names.
    uint8_t names[TESTFMT_HEADER_SIZE - TESTFMT_BACKING_FMT_OFFSET] = {};
    size_t name_len = backing_file ? strlen(backing_file) : 0;
    if (name_len >= TESTFMT_HEADER_SIZE - TESTFMT_BACKING_OFFSET) {
        return -ENAMETOOLONG;
    }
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

int64_t coroutine_fn testfmt_co_getlength(BlockDriverState *bs)
{
    return bs->file->bs->total_sectors * BDRV_SECTOR_SIZE;
}

BlockDriver testfmt_driver()
{
    BlockDriver drv;
    drv.format_name = "testfmt";
    drv.supports_backing = true;
    drv.bdrv_probe = testfmt_probe;
    drv.bdrv_open = testfmt_open;
    drv.bdrv_co_getlength = testfmt_co_getlength;
    drv.bdrv_co_change_backing_file = testfmt_co_change_backing_file;
    drv.bdrv_reopen_prepare = testfmt_reopen_prepare;
    drv.bdrv_reopen_commit = testfmt_reopen_commit;
    drv.bdrv_reopen_abort = testfmt_reopen_abort;
    drv.bdrv_child_perm = bdrv_default_perms;
    return drv;
}

} // namespace

BlockDriver bdrv_test_mem = mem_driver("test-mem", "test-mem");
BlockDriver bdrv_test_hostfile = mem_driver("file", "file");
BlockDriver bdrv_testfmt = testfmt_driver();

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

void test_open_drivers_register()
{
    bdrv_register(&bdrv_test_mem);
    bdrv_register(&bdrv_test_hostfile);
    bdrv_register(&bdrv_testfmt);
}
