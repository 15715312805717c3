// The in-memory protocol of the zcow2 tests.
#include "util/osdep.h"
#include "zcow2-memfile.h"
#include "block/block-drivers.h"
#include "util/cutils.h"
#include "util/error.h"
#include "util/iov.h"
#include "util/option.h"
#include "util/aio.h"
#include "util/coroutine.h"
#include "util/main-loop.h"
#include "zobject/zdict.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

// Implements block protocols for tests: two drivers over one process-wide store of named byte
// vectors, and one over real host files. A memory node holds just a name, and its requests look
// the file up again by that name. Such a request usually passes through record, which logs it and
// may return an injected failure, and only then does store change any bytes. The host driver uses
// record for truncation alone, but counts its debug events in the same store.
Zcow2MemStore &zcow2_mem()
{
    static Zcow2MemStore store;
    return store;
}

// Gives the operations in the order they were recorded, failed ones included; a null KIND selects
// all. A 512-byte write at 1024 to "disk" reads "write disk 1024+512", while a flush has no range
// and reads "flush disk".
std::vector<std::string> Zcow2MemStore::log(const char *kind) const
{
    std::vector<std::string> out;
    for (const Zcow2MemOp &op : ops) {
        if (kind && op.kind != kind) {
            continue;
        }
        std::string e = op.kind + " " + op.name;
        if (op.kind != "flush") {
            e += " " + std::to_string(op.offset) + "+" + std::to_string(op.bytes);
        }
        out.push_back(e);
    }
    return out;
}

namespace
{

struct MemState {
    char name[BDRV_NAME_BUF_SIZE];
};

const char *name_of(BlockDriverState *bs)
{
    return static_cast<MemState *>(bs->opaque)->name;
}

// Logs the operation; its injected failure, or 0.
void coroutine_fn maybe_yield()
{
    // The coroutine is scheduled before it yields, as nothing else would wake it. Other requests
    // can run in between, so callers must look up files and read buffers after this call, not
    // before.
    if (zcow2_mem().yield_io && zuvo_in_coroutine()) {
        aio_co_schedule(zuvo_get_aio_context(), zuvo_coroutine_self());
        zuvo_coroutine_yield();
    }
}

// A failure with an empty kind or name matches any. Each match counts down by one, and the entry
// that reaches 0 fails this operation and is removed: with a countdown of 3, two matching
// operations pass and the third fails. Entries behind the one that fires are not counted down for
// this operation.
int record(const char *kind, BlockDriverState *bs, uint64_t offset, uint64_t bytes,
           const std::vector<uint8_t> &data = {})
{
    Zcow2MemStore &m = zcow2_mem();
    int ret = 0;
    for (auto it = m.failures.begin(); it != m.failures.end(); ++it) {
        if ((it->kind.empty() || it->kind == kind) &&
            (it->name.empty() || it->name == name_of(bs))) {
            if (--it->countdown == 0) {
                // The list holds positive errno values. The loop must end after the erase, which
                // invalidates the iterator.
                ret = -it->err;
                m.failures.erase(it);
                break;
            }
        }
    }
    // A failed operation is logged without its data, since none of it lands. The entry is made
    // before store runs, so an -EFBIG from there does not show in it.
    m.ops.push_back({kind, name_of(bs), offset, bytes, ret ? std::vector<uint8_t>{} : data, ret});
    return ret;
}

// Null once the file has been deleted, even if the node is still open.
std::vector<uint8_t> *file_of(BlockDriverState *bs)
{
    auto it = zcow2_mem().files.find(name_of(bs));
    return it == zcow2_mem().files.end() ? nullptr : &it->second;
}

void mem_parse_filename(const char *filename, ZDict *options, Error **)
{
    bdrv_parse_filename_strip_prefix(filename, "zcow2-mem:", options);
}

// Both prefixes lead to the same store, so "file:disk" and "zcow2-mem:disk" are one file.
void file_parse_filename(const char *filename, ZDict *options, Error **)
{
    bdrv_parse_filename_strip_prefix(filename, "file:", options);
}

int mem_open(BlockDriverState *bs, ZDict *options, int, Error **errp)
{
    const char *name = zdict_get_try_str(options, "filename");
    if (!name) {
        error_setg(errp, "No file name");
        return -EINVAL;
    }
    pstrcpy(static_cast<MemState *>(bs->opaque)->name, BDRV_NAME_BUF_SIZE, name);
    zdict_del(options, "filename");
    // Opening never creates a file. The lookup uses the name in the node's state, so the copy
    // above has to come first.
    if (!file_of(bs)) {
        error_setg_errno(errp, ENOENT, "Could not open '%s'", name);
        return -ENOENT;
    }
    return 0;
}

int coroutine_fn mem_co_preadv(BlockDriverState *bs, int64_t offset, int64_t bytes,
                               ZUVOIOVector *qiov, BdrvRequestFlags)
{
    maybe_yield();
    int ret = record("read", bs, offset, bytes);
    std::vector<uint8_t> *f = file_of(bs);
    if (ret < 0 || !f) {
        return ret < 0 ? ret : -EIO;
    }
    // Comparing the offset with the size first keeps the subtraction from wrapping. For a
    // 1000-byte file, reading 1024 bytes at 512 copies 488 and zeroes the other 536; a read that
    // starts at or past the end gives only zeros.
    size_t have = (uint64_t)offset < f->size() ? std::min<uint64_t>(bytes, f->size() - offset) : 0;
    if (have) {
        iov_from_buf(qiov->iov, qiov->niov, 0, f->data() + offset, have);
    }
    if (have < (size_t)bytes) {
        iov_memset(qiov->iov, qiov->niov, have, 0, bytes - have);
    }
    return 0;
}

// The longest in-memory file: a write past it fails as a full host file
// system would fail it.
constexpr uint64_t max_file_size = 1ULL << 28;

int store(BlockDriverState *bs, uint64_t offset, const std::vector<uint8_t> &data)
{
    std::vector<uint8_t> *f = file_of(bs);
    if (!f) {
        return -EIO;
    }
    // The offset is tested first so that the subtraction cannot wrap. A write may end exactly at
    // the limit.
    if (offset > max_file_size || data.size() > max_file_size - offset) {
        return -EFBIG;
    }
    // An empty write must return before the resize below, or it would grow the file up to its
    // offset.
    if (data.empty()) {
        return 0;
    }
    if (f->size() < offset) {
        f->resize(offset); // the gap reads as zeros
    }
    // What lands inside the file is copied over it, the rest appended
    // without zero-filling it first.
    size_t inside = std::min<size_t>(data.size(), f->size() - offset);
    // With a file of 100 bytes, 50 bytes at 80 overwrite 20 and append 30, giving 130. At offset
    // 120 the file is first grown to 120, nothing is inside, and all 50 are appended.
    if (inside) {
        memcpy(f->data() + offset, data.data(), inside);
    }
    f->insert(f->end(), data.begin() + (long)inside, data.end());
    return 0;
}

int coroutine_fn mem_co_pwritev(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                ZUVOIOVector *qiov, BdrvRequestFlags)
{
    maybe_yield();
    // The caller's buffers are flattened once, after the possible yield, and the log and the file
    // both get this copy. Nothing yields from here on, so the log order is the order in which
    // writes land.
    std::vector<uint8_t> data(bytes);
    iov_to_buf(qiov->iov, qiov->niov, 0, data.data(), bytes);
    int ret = record("write", bs, offset, bytes, data);
    return ret < 0 ? ret : store(bs, offset, data);
}

int coroutine_fn mem_co_pwrite_zeroes(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                      BdrvRequestFlags)
{
    // The zeros are really stored, so this can extend the file as a write does; only the logged
    // kind tells the two apart.
    std::vector<uint8_t> data(bytes, 0);
    int ret = record("zero", bs, offset, bytes, data);
    return ret < 0 ? ret : store(bs, offset, data);
}

// Sets the length; logged as "truncate" with the new length as offset.
int coroutine_fn mem_co_truncate(BlockDriverState *bs, int64_t offset, bool, PreallocMode,
                                 BdrvRequestFlags, Error **)
{
    int ret = record("truncate", bs, offset, 0);
    std::vector<uint8_t> *f = file_of(bs);
    if (ret < 0 || !f) {
        return ret < 0 ? ret : -EIO;
    }
    if ((uint64_t)offset > max_file_size) {
        return -EFBIG;
    }
    // Growing fills with zeros, and shrinking drops the bytes for good.
    f->resize(offset);
    return 0;
}

// Discards are advisory: logged, the bytes stay.
int coroutine_fn mem_co_pdiscard(BlockDriverState *bs, int64_t offset, int64_t bytes)
{
    return record("discard", bs, offset, bytes);
}

// Offloaded copies between two in-memory files: the source side hands the
// copy to the destination's driver, which copies the bytes and logs
// "copy" under the destination's name.  Another source is -ENOTSUP.
int coroutine_fn mem_co_copy_range_from(BlockDriverState *, BdrvChild *src, int64_t src_offset,
                                        BdrvChild *dst, int64_t dst_offset, int64_t bytes,
                                        BdrvRequestFlags read_flags,
                                        BdrvRequestFlags write_flags)
{
    return bdrv_co_copy_range_to(src, src_offset, dst, dst_offset, bytes, read_flags,
                                 write_flags);
}

int coroutine_fn mem_co_copy_range_to(BlockDriverState *bs, BdrvChild *src, int64_t src_offset,
                                      BdrvChild *, int64_t dst_offset, int64_t bytes,
                                      BdrvRequestFlags, BdrvRequestFlags)
{
    // Comparing the callback rather than the driver lets the two memory drivers copy between each
    // other.
    if (src->bs->drv->bdrv_co_copy_range_to != mem_co_copy_range_to) {
        return -ENOTSUP;
    }
    std::vector<uint8_t> *from = file_of(src->bs);
    if (!from) {
        return -EIO;
    }
    // The source bytes are gathered in a separate buffer first, since source and destination may
    // be the same file, which store can reallocate. Whatever lies past the end of the source is
    // copied as zeros.
    std::vector<uint8_t> data(bytes, 0);
    if ((uint64_t)src_offset < from->size()) {
        memcpy(data.data(), from->data() + src_offset,
               std::min<uint64_t>(bytes, from->size() - src_offset));
    }
    int ret = record("copy", bs, dst_offset, bytes, data);
    return ret < 0 ? ret : store(bs, dst_offset, data);
}

void coroutine_fn mem_co_debug_event(BlockDriverState *, BlkdebugEvent event)
{
    // The count goes up before the callback runs, so the callback sees the current event included.
    zcow2_mem().events[event]++;
    if (zcow2_mem().on_event) {
        zcow2_mem().on_event(int(event));
    }
}

int coroutine_fn mem_co_flush(BlockDriverState *bs)
{
    return record("flush", bs, 0, 0);
}

int64_t coroutine_fn mem_co_getlength(BlockDriverState *bs)
{
    std::vector<uint8_t> *f = file_of(bs);
    // A deleted file gives -ENOMEDIUM here, whereas reads and writes give -EIO.
    return f ? (int64_t)f->size() : -ENOMEDIUM;
}

// Creation makes an empty file of the name (any protocol prefix cut);
// deletion forgets it.
ZuvoOptsList mem_create_opts = {
    .name = "zcow2-mem-create-opts",
    .implied_opt_name = nullptr,
    .merge_lists = false,
    .head = ZTAILQ_HEAD_INITIALIZER(mem_create_opts.head),
    .desc = {{.name = "size", .type = ZUVO_OPT_SIZE, .help = "Virtual disk size"}, {}},
};

int coroutine_fn mem_co_create_opts(BlockDriver *, const char *filename, ZuvoOpts *,
                                    Error **)
{
    // The cut is at the first colon, so "zcow2-mem:a:b" creates "a:b". An existing file of that
    // name is emptied, and the size option is not used: the file starts with length 0.
    const char *colon = strchr(filename, ':');
    zcow2_mem().files[colon ? colon + 1 : filename].clear();
    return 0;
}

int coroutine_fn mem_co_delete_file(BlockDriverState *bs, Error **)
{
    zcow2_mem().files.erase(name_of(bs));
    return 0;
}

// The two memory drivers differ only in name and filename parser. There is no close callback
// because MemState holds nothing that needs releasing.
BlockDriver mem_driver(const char *name, void (*parse)(const char *, ZDict *, Error **))
{
    BlockDriver drv;
    drv.format_name = name;
    drv.protocol_name = name;
    drv.instance_size = sizeof(MemState);
    drv.bdrv_needs_filename = true;
    drv.bdrv_parse_filename = parse;
    drv.bdrv_open = mem_open;
    drv.bdrv_co_preadv = mem_co_preadv;
    drv.bdrv_co_pwritev = mem_co_pwritev;
    drv.bdrv_co_pwrite_zeroes = mem_co_pwrite_zeroes;
    drv.bdrv_co_pdiscard = mem_co_pdiscard;
    drv.bdrv_co_copy_range_from = mem_co_copy_range_from;
    drv.bdrv_co_copy_range_to = mem_co_copy_range_to;
    drv.bdrv_co_truncate = mem_co_truncate;
    drv.bdrv_co_debug_event = mem_co_debug_event;
    drv.bdrv_co_flush_to_disk = mem_co_flush;
    drv.bdrv_co_getlength = mem_co_getlength;
    drv.create_opts = &mem_create_opts;
    drv.bdrv_co_create_opts = mem_co_create_opts;
    drv.bdrv_co_delete_file = mem_co_delete_file;
    return drv;
}

// NAME first, as in MemState: the log and the failures name the file.
struct HostState {
    char name[BDRV_NAME_BUF_SIZE];
    // Owned by the node from a successful host_open until host_close.
    int fd;
};

void host_parse_filename(const char *filename, ZDict *options, Error **)
{
    bdrv_parse_filename_strip_prefix(filename, "zcow2-host:", options);
}

int host_open(BlockDriverState *bs, ZDict *options, int flags, Error **errp)
{
    const char *name = zdict_get_try_str(options, "filename");
    if (!name) {
        error_setg(errp, "No file name");
        return -EINVAL;
    }
    // The file must already exist, as O_CREAT is not given. Without BDRV_OPEN_READ_WRITE the
    // descriptor is read-only and later writes fail.
    int fd = open(name, (flags & BDRV_OPEN_READ_WRITE ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (fd < 0) {
        error_setg_errno(errp, errno, "Could not open '%s'", name);
        return -errno;
    }
    // The name serves only the log and the matching of failures; all I/O goes through the
    // descriptor.
    pstrcpy(static_cast<HostState *>(bs->opaque)->name, BDRV_NAME_BUF_SIZE, name);
    zdict_del(options, "filename");
    static_cast<HostState *>(bs->opaque)->fd = fd;
    // A grown file reads as zeros.
    bs->supported_truncate_flags = BDRV_REQ_ZERO_WRITE;
    return 0;
}

void host_close(BlockDriverState *bs)
{
    close(static_cast<HostState *>(bs->opaque)->fd);
}

int fd_of(BlockDriverState *bs)
{
    return static_cast<HostState *>(bs->opaque)->fd;
}

int coroutine_fn host_co_preadv(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                ZUVOIOVector *qiov, BdrvRequestFlags)
{
    // preadv takes at most IOV_MAX buffers and would fill the whole vector, so a longer list, or a
    // vector whose size differs from the request, goes through the flat buffer below.
    if (qiov->niov <= IOV_MAX && qiov->size == (size_t)bytes) {
        // Straight into the caller's buffers, as a host file driver reads.
        ssize_t n = preadv(fd_of(bs), qiov->iov, qiov->niov, offset);
        if (n < 0) {
            return -errno;
        }
        // A read across the end of the file comes back short, and the rest must read as zeros:
        // 1024 bytes at 512 of a 1000-byte file give n = 488 and 536 zeros.
        iov_memset(qiov->iov, qiov->niov, n, 0, bytes - n);
        return 0;
    }
    // Zero-filled up front, so the part a short pread leaves untouched is already right.
    std::vector<uint8_t> data(bytes, 0);
    ssize_t n = pread(fd_of(bs), data.data(), bytes, offset);
    if (n < 0) {
        return -errno;
    }
    iov_from_buf(qiov->iov, qiov->niov, 0, data.data(), bytes);
    return 0;
}

// Host reads, writes and flushes do not go through record, so they leave no log entries and
// injected failures do not reach them.
int coroutine_fn host_co_pwritev(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                 ZUVOIOVector *qiov, BdrvRequestFlags)
{
    ssize_t n;
    if (qiov->niov <= IOV_MAX && qiov->size == (size_t)bytes) {
        n = pwritev(fd_of(bs), qiov->iov, qiov->niov, offset);
    } else {
        std::vector<uint8_t> data(bytes);
        iov_to_buf(qiov->iov, qiov->niov, 0, data.data(), bytes);
        n = pwrite(fd_of(bs), data.data(), bytes, offset);
    }
    // A short write counts as -EIO, because errno is only set when the call returns a negative
    // value.
    return n == bytes ? 0 : n < 0 ? -errno : -EIO;
}

int coroutine_fn host_co_flush(BlockDriverState *bs)
{
    return fsync(fd_of(bs)) < 0 ? -errno : 0;
}

int64_t coroutine_fn host_co_getlength(BlockDriverState *bs)
{
    struct stat st;
    return fstat(fd_of(bs), &st) < 0 ? -errno : (int64_t)st.st_size;
}

int64_t coroutine_fn host_co_get_allocated_file_size(BlockDriverState *bs)
{
    struct stat st;
    // st_blocks counts 512-byte units whatever the block size of the file system, so 8 means 4096
    // bytes. A sparse file can report less than its length.
    return fstat(fd_of(bs), &st) < 0 ? -errno : (int64_t)st.st_blocks * 512;
}

// Grows with the mode asked for: "falloc" reserves the blocks, "full"
// writes zeros; a failure injected for "truncate" on the file's name
// fails it first.
int coroutine_fn host_co_truncate(BlockDriverState *bs, int64_t offset, bool, PreallocMode prealloc,
                                  BdrvRequestFlags, Error **errp)
{
    int ret = record("truncate", bs, offset, 0);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Injected truncate failure");
        return ret;
    }
    int fd = fd_of(bs);
    // The old end has to be read before ftruncate moves it, since preallocation covers only the
    // range from there to the new length. Moving the file position is harmless because all I/O
    // here passes explicit offsets.
    off_t old = lseek(fd, 0, SEEK_END);
    if (ftruncate(fd, offset) < 0) {
        error_setg_errno(errp, errno, "ftruncate failed");
        return -errno;
    }
    // ftruncate has already done all that shrinking and these two modes need.
    if (offset <= old || prealloc == PREALLOC_MODE_OFF || prealloc == PREALLOC_MODE_METADATA) {
        return 0;
    }
    if (prealloc == PREALLOC_MODE_FALLOC) {
        // posix_fallocate returns the error number instead of setting errno.
        int err = posix_fallocate(fd, old, offset - old);
        if (err) {
            error_setg_errno(errp, err, "posix_fallocate failed");
            return -err;
        }
        return 0;
    }
    // Writes in pieces of at most 1 MiB: growing from 0 to 2.5 MiB takes two full pieces and one
    // of half a MiB.
    std::vector<uint8_t> zeros(1 << 20, 0);
    for (off_t at = old; at < offset;) {
        size_t n = (size_t)MIN((off_t)zeros.size(), offset - at);
        if (pwrite(fd, zeros.data(), n, at) != (ssize_t)n) {
            error_setg_errno(errp, errno, "writing zeros failed");
            return -EIO;
        }
        at += (off_t)n;
    }
    return 0;
}

// The state size must be that of HostState, as the callbacks cast the node's state to it.
// Callbacks for zero writes, discards, offloaded copies and creation stay unset, unlike in
// mem_driver.
BlockDriver host_driver()
{
    BlockDriver drv;
    drv.format_name = "zcow2-host";
    drv.protocol_name = "zcow2-host";
    drv.instance_size = sizeof(HostState);
    drv.bdrv_needs_filename = true;
    drv.bdrv_parse_filename = host_parse_filename;
    drv.bdrv_open = host_open;
    drv.bdrv_close = host_close;
    drv.bdrv_co_preadv = host_co_preadv;
    drv.bdrv_co_pwritev = host_co_pwritev;
    drv.bdrv_co_flush_to_disk = host_co_flush;
    drv.bdrv_co_getlength = host_co_getlength;
    drv.bdrv_co_get_allocated_file_size = host_co_get_allocated_file_size;
    drv.bdrv_co_truncate = host_co_truncate;
    drv.bdrv_co_debug_event = mem_co_debug_event;
    return drv;
}

} // namespace

BlockDriver bdrv_zcow2_host = host_driver();

BlockDriver bdrv_zcow2_mem = mem_driver("zcow2-mem", mem_parse_filename);
BlockDriver bdrv_zcow2_mem_file = mem_driver("file", file_parse_filename);

// The tables are globals, so the addresses passed here stay valid until the program exits.
void zcow2_mem_register()
{
    bdrv_register(&bdrv_zcow2_mem);
    bdrv_register(&bdrv_zcow2_mem_file);
    bdrv_register(&bdrv_zcow2_host);
}
