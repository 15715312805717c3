// The "file" and "host_device" protocol drivers: one host handle per node,
// requests run on the context's worker pool (ReadFile/WriteFile at each
// element's offset) or, for "file" with aio=native, as overlapped I/O
// through a completion port.  On the pool's path a buffered read first
// takes what the host cache holds without waiting, on the submitting
// thread; it completes from the pool's bottom half all the same.
//
// Where this host differs from the drivers' first home, and why:
// - Share modes have no effect here, so nothing kept a second process from
//   opening an image read-write.  Unless "locking" is "off", a node takes
//   a byte-range lock on its whole file at open (exclusive read-write,
//   shared read-only) and a conflicting open fails.
// - A failed transfer is an error (never data), a read stops only at a
//   successful short transfer (the end of the file), and a failed write
//   is -ENOSPC for a full disk and -EIO otherwise, so error policies see
//   what happened.
// - A disk whose geometry cannot be read has no length (-EIO), not 0; the
//   allocated size fails with -errno; creation reports a failed resize.
// - A host device opened unbuffered aligns to its logical sector size.
// - There are no drive letters: a file's "volume" is the file's own path,
//   and a block device under /dev/ is a device name as "\\.\X:" is.
// - A plain file reports its holes (SEEK_DATA/SEEK_HOLE) as zeroes, so
//   that copies and scans skip them instead of reading them.
#include "util/osdep.h"
#include <glib/gstdio.h>
#include "block/block.h"
#include "block/block-drivers.h"
#include "block/block-open.h"
#include "block/file-win32.h"
#include "block/win32-aio.h"
#include "compat/win32/crt.h"
#include "compat/win32/file.h"
#include "compat/win32/volume.h"
#include "trace/trace-block.h"
#include "util/cutils.h"
#include "util/error.h"
#include "util/host-facts.h"
#include "util/iov.h"
#include "util/module.h"
#include "util/option.h"
#include "util/osdep-host.h"
#include "util/thread-pool.h"
#include "zapi/util.h"
#include "zapi/zapi-types-block-core.h"
#include "zapi/zapi-types-common.h"
#include "zobject/zdict.h"

#include <fcntl.h>

namespace
{

enum {
    FTYPE_FILE = 0,
    FTYPE_CD = 1,
    FTYPE_HARDDISK = 2,
};

constexpr uint32_t cdrom_sector_size = 2048;

typedef struct RawWin32AIOData {
    BlockDriverState *bs = nullptr;
    HANDLE hfile = nullptr;
    struct iovec *aio_iov = nullptr;
    int aio_niov = 0;
    size_t aio_nbytes = 0;
    int64_t aio_offset = 0;
    int aio_type = 0;
    // An unbuffered request whose vector the host cannot take in place
    // moves through this aligned copy; reads are copied back into QIOV.
    struct iovec bounce = {};
    ZUVOIOVector *qiov = nullptr;
    // What is left of the vector after a part was read from the host cache.
    struct iovec *rest = nullptr;
} RawWin32AIOData;

typedef struct BDRVRawState {
    HANDLE hfile = INVALID_HANDLE_VALUE;
    int type = FTYPE_FILE;
    // The volume of the file or device: a drive root, or on this host the
    // path itself; empty when none applies.
    char drive_path[BDRV_NAME_BUF_SIZE] = {};
    ZUVOWin32AIOState *aio = nullptr;
    // The whole-file lock is held (locking not "off").
    bool locked = false;
} BDRVRawState;

typedef struct BDRVRawReopenState {
    HANDLE hfile = INVALID_HANDLE_VALUE;
    // The old handle's lock was given up for the new one.
    bool moved_lock = false;
} BDRVRawReopenState;

ZuvoOptsList raw_runtime_opts = {
    .name = "raw",
    .implied_opt_name = nullptr,
    .merge_lists = false,
    .head = ZTAILQ_HEAD_INITIALIZER(raw_runtime_opts.head),
    .desc =
        {
            {.name = "filename", .type = ZUVO_OPT_STRING, .help = "File name of the image"},
            {.name = "aio",
             .type = ZUVO_OPT_STRING,
             .help = "host AIO implementation (threads, native)"},
            {.name = "locking",
             .type = ZUVO_OPT_STRING,
             .help = "file locking mode (on/off/auto, default: auto)"},
            {},
        },
};

ZuvoOptsList raw_create_opts = {
    .name = "raw-create-opts",
    .implied_opt_name = nullptr,
    .merge_lists = false,
    .head = ZTAILQ_HEAD_INITIALIZER(raw_create_opts.head),
    .desc =
        {
            {.name = "size", .type = ZUVO_OPT_SIZE, .help = "Virtual disk size"},
            {.name = "preallocation",
             .type = ZUVO_OPT_STRING,
             .help = "Preallocation mode (allowed values: off, falloc, full)"},
            {},
        },
};

// ---- Thread-pool requests ----

// Transfers the vector's elements in order, each at its own offset.  The
// walk stops at the first short transfer (the end of the file for a read)
// or at a failure, whose Windows error goes to *ERR.  A plain file moves
// the whole vector in one vectored transfer with the same result.
size_t handle_aiocb_rw(RawWin32AIOData *aiocb, DWORD *err)
{
    size_t offset = 0;
    *err = zuvo_win32_file_transfer_vector(aiocb->hfile, !(aiocb->aio_type & ZUVO_AIO_WRITE),
                                           aiocb->aio_iov, aiocb->aio_niov,
                                           (uint64_t)aiocb->aio_offset, &offset);
    if (*err != ERROR_NOT_SUPPORTED) {
        return offset;
    }
    *err = ERROR_SUCCESS;
    for (int i = 0; i < aiocb->aio_niov; i++) {
        OVERLAPPED ov = {};
        uint64_t at = (uint64_t)aiocb->aio_offset + offset;
        ov.Offset = (DWORD)at;
        ov.OffsetHigh = (DWORD)(at >> 32);
        DWORD len = (DWORD)aiocb->aio_iov[i].iov_len;
        DWORD count = 0;
        BOOL ok = aiocb->aio_type & ZUVO_AIO_WRITE
                      ? WriteFile(aiocb->hfile, aiocb->aio_iov[i].iov_base, len, &count, &ov)
                      : ReadFile(aiocb->hfile, aiocb->aio_iov[i].iov_base, len, &count, &ov);
        if (!ok) {
            DWORD e = GetLastError();
            if (!(aiocb->aio_type & ZUVO_AIO_WRITE) && e == ERROR_HANDLE_EOF) {
                break; // nothing left: the end of the file
            }
            *err = e;
            break;
        }
        offset += count;
        if (count < len) {
            break;
        }
    }
    return offset;
}

// A read's result from the transfer's error and byte count: the end of the
// file reads as zeros.
int read_result(RawWin32AIOData *aiocb, DWORD err, size_t count)
{
    if (err != ERROR_SUCCESS) {
        return win32_aio_transfer_error(err, true);
    }
    if (count < aiocb->aio_nbytes) {
        iov_memset(aiocb->aio_iov, aiocb->aio_niov, count, 0, aiocb->aio_nbytes - count);
    }
    return 0;
}

void free_aiocb(RawWin32AIOData *aiocb)
{
    zuvo_vfree(aiocb->bounce.iov_base);
    g_free(aiocb->rest);
    delete aiocb;
}

int aio_worker(void *arg)
{
    RawWin32AIOData *aiocb = static_cast<RawWin32AIOData *>(arg);
    DWORD err = ERROR_SUCCESS;
    size_t count;
    int ret = 0;

    switch (aiocb->aio_type & ZUVO_AIO_TYPE_MASK) {
    case ZUVO_AIO_READ:
        count = handle_aiocb_rw(aiocb, &err);
        ret = read_result(aiocb, err, count);
        if (ret == 0 && aiocb->bounce.iov_base) {
            zuvo_iovec_from_buf(aiocb->qiov, 0, aiocb->bounce.iov_base, aiocb->aio_nbytes);
        }
        break;
    case ZUVO_AIO_WRITE:
        count = handle_aiocb_rw(aiocb, &err);
        if (err != ERROR_SUCCESS) {
            ret = win32_aio_transfer_error(err, false);
        } else if (count != aiocb->aio_nbytes) {
            ret = -EIO;
        }
        break;
    case ZUVO_AIO_FLUSH:
        if (!FlushFileBuffers(aiocb->hfile)) {
            ret = -EIO;
        }
        break;
    default:
        fprintf(stderr, "invalid aio request (0x%x)\n", aiocb->aio_type);
        ret = -EINVAL;
        break;
    }
    free_aiocb(aiocb);
    return ret;
}

// A buffered read first takes what the host cache holds, on the calling
// thread without waiting: all of it completes as the pool would complete
// it (from the pool's bottom half, with the same result for a failure);
// a part sends only the rest to a worker.  Null when it all went to the
// pool's completion, else ACB is left for the pool with what remains.
BlockAIOCB *paio_read_if_ready(RawWin32AIOData *acb, BlockCompletionFunc *cb, void *opaque)
{
    size_t done = 0;
    DWORD err = zuvo_win32_file_read_vector_if_ready(acb->hfile, acb->aio_iov, acb->aio_niov,
                                                     (uint64_t)acb->aio_offset, &done);
    if (err == ERROR_NOT_SUPPORTED || (err == ERROR_IO_INCOMPLETE && done == 0)) {
        return nullptr;
    }
    if (err == ERROR_IO_INCOMPLETE) {
        // The worker reads the rest, from a vector of its own.
        acb->rest = g_new(struct iovec, acb->aio_niov);
        acb->aio_niov = (int)iov_copy(acb->rest, (unsigned)acb->aio_niov, acb->aio_iov,
                                      (unsigned)acb->aio_niov, done, acb->aio_nbytes - done);
        acb->aio_iov = acb->rest;
        acb->aio_offset += (int64_t)done;
        acb->aio_nbytes -= done;
        return nullptr;
    }
    int ret = read_result(acb, err, done);
    free_aiocb(acb);
    return thread_pool_complete_aio(ret, cb, opaque);
}

BlockAIOCB *paio_submit(BlockDriverState *bs, HANDLE hfile, int64_t offset, ZUVOIOVector *qiov,
                        int count, BlockCompletionFunc *cb, void *opaque, int type)
{
    RawWin32AIOData *acb = new RawWin32AIOData;
    acb->bs = bs;
    acb->hfile = hfile;
    acb->aio_type = type;
    if (qiov) {
        acb->aio_iov = qiov->iov;
        acb->aio_niov = qiov->niov;
        assert(qiov->size == (size_t)count);
        if (!win32_aio_iov_is_aligned(bs, qiov)) {
            acb->bounce.iov_base = zuvo_try_memalign(bdrv_opt_mem_align(bs), count ? count : 1);
            if (!acb->bounce.iov_base) {
                delete acb;
                return nullptr;
            }
            acb->bounce.iov_len = (size_t)count;
            acb->qiov = qiov;
            if (type & ZUVO_AIO_WRITE) {
                zuvo_iovec_to_buf(qiov, 0, acb->bounce.iov_base, count);
            }
            acb->aio_iov = &acb->bounce;
            acb->aio_niov = 1;
        }
    }
    acb->aio_nbytes = (size_t)count;
    acb->aio_offset = offset;
    trace_file_paio_submit(acb, opaque, offset, count, type);
    if ((type & ZUVO_AIO_TYPE_MASK) == ZUVO_AIO_READ && !acb->bounce.iov_base && count > 0) {
        BlockAIOCB *done = paio_read_if_ready(acb, cb, opaque);
        if (done) {
            return done;
        }
    }
    return thread_pool_submit_aio(aio_worker, acb, cb, opaque);
}

// ---- Locks ----

bool raw_lock(HANDLE h, bool writable)
{
    OVERLAPPED ov = {};
    DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (writable ? LOCKFILE_EXCLUSIVE_LOCK : 0);
    return LockFileEx(h, flags, 0, ~0u, ~0u, &ov);
}

void raw_unlock(HANDLE h)
{
    OVERLAPPED ov = {};
    UnlockFileEx(h, 0, ~0u, ~0u, &ov);
}

// Takes the lock the open mode asks for; the error names the file.
int raw_take_lock(BDRVRawState *s, OnOffAuto locking, int flags, const char *verb,
                  const char *filename, Error **errp)
{
    if (locking == ON_OFF_AUTO_OFF) {
        return 0;
    }
    if (!raw_lock(s->hfile, flags & BDRV_OPEN_READ_WRITE)) {
        DWORD err = GetLastError();
        if (err == ERROR_LOCK_VIOLATION) {
            error_setg(errp, "Could not %s '%s': the image is in use by another process", verb,
                       filename);
            return -EBUSY;
        }
        error_setg_win32(errp, err, "Could not lock '%s'", filename);
        return -EIO;
    }
    s->locked = true;
    return 0;
}

// ---- Options ----

void raw_parse_flags(int flags, bool use_aio, DWORD *access_flags, DWORD *overlapped)
{
    *access_flags = GENERIC_READ;
    if (flags & BDRV_OPEN_READ_WRITE) {
        *access_flags |= GENERIC_WRITE;
    }
    *overlapped = FILE_ATTRIBUTE_NORMAL;
    if (use_aio) {
        *overlapped |= FILE_FLAG_OVERLAPPED;
    }
    if (flags & BDRV_OPEN_NO_CACHE) {
        *overlapped |= FILE_FLAG_NO_BUFFERING;
    }
}

void raw_parse_filename(const char *filename, ZDict *options, Error **)
{
    bdrv_parse_filename_strip_prefix(filename, "file:", options);
}

void hdev_parse_filename(const char *filename, ZDict *options, Error **)
{
    bdrv_parse_filename_strip_prefix(filename, "host_device:", options);
}

// The "raw" options into OPTS, with "aio" and "locking" parsed.
int raw_read_options(ZDict *options, int flags, ZuvoOpts **popts, BlockdevAioOptions *aio,
                     OnOffAuto *locking, Error **errp)
{
    ZuvoOpts *opts = zuvo_opts_create(&raw_runtime_opts, nullptr, false, &error_abort);
    *popts = opts;
    if (!zuvo_opts_absorb_zdict(opts, options, errp)) {
        return -EINVAL;
    }
    Error *local_err = nullptr;
    *locking = (OnOffAuto)zapi_enum_parse(&OnOffAuto_lookup, zuvo_opt_get(opts, "locking"),
                                          ON_OFF_AUTO_AUTO, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        return -EINVAL;
    }
    BlockdevAioOptions aio_default =
        (flags & BDRV_OPEN_NATIVE_AIO) ? BLOCKDEV_AIO_OPTIONS_NATIVE : BLOCKDEV_AIO_OPTIONS_THREADS;
    *aio = (BlockdevAioOptions)zapi_enum_parse(&BlockdevAioOptions_lookup,
                                               zuvo_opt_get(opts, "aio"), aio_default, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        return -EINVAL;
    }
    return 0;
}

// The volume of FILENAME: a drive letter's root, none for a name starting
// with two backslashes, else (no drive letters here) the file's own path.
void raw_set_drive_path(BDRVRawState *s, const char *filename)
{
    if (filename[0] && filename[1] == ':') {
        snprintf(s->drive_path, sizeof(s->drive_path), "%c:\\", filename[0]);
    } else if (filename[0] == '\\' && filename[1] == '\\') {
        s->drive_path[0] = '\0';
    } else if (strlen(filename) < sizeof(s->drive_path)) {
        pstrcpy(s->drive_path, sizeof(s->drive_path), filename);
    } else {
        s->drive_path[0] = '\0';
    }
}

int raw_open_error(DWORD err)
{
    return err == ERROR_ACCESS_DENIED ? -EACCES : -EINVAL;
}

// ---- Open and close ----

int raw_open(BlockDriverState *bs, ZDict *options, int flags, Error **errp)
{
    BDRVRawState *s = static_cast<BDRVRawState *>(bs->opaque);
    ZuvoOpts *opts = nullptr;
    BlockdevAioOptions aio;
    OnOffAuto locking;
    DWORD access_flags, overlapped;
    const char *filename;
    bool use_aio;
    int ret;

    s->type = FTYPE_FILE;
    ret = raw_read_options(options, flags, &opts, &aio, &locking, errp);
    if (ret < 0) {
        goto fail;
    }
    if (locking == ON_OFF_AUTO_ON) {
        error_setg(errp, "locking=on is not supported on Windows");
        ret = -EINVAL;
        goto fail;
    }
    filename = zuvo_opt_get(opts, "filename");
    use_aio = aio == BLOCKDEV_AIO_OPTIONS_NATIVE;
    raw_parse_flags(flags, use_aio, &access_flags, &overlapped);
    raw_set_drive_path(s, filename);

    s->hfile = CreateFileA(filename, access_flags, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, overlapped, nullptr);
    if (s->hfile == INVALID_HANDLE_VALUE) {
        DWORD err = GetLastError();
        error_setg_win32(errp, err, "Could not open '%s'", filename);
        ret = raw_open_error(err);
        goto fail;
    }
    ret = raw_take_lock(s, locking, flags, "open", filename, errp);
    if (ret < 0) {
        goto fail_handle;
    }

    if (use_aio) {
        s->aio = win32_aio_init();
        if (s->aio == nullptr) {
            error_setg(errp, "Could not initialize AIO");
            ret = -EINVAL;
            goto fail_handle;
        }
        if (win32_aio_attach(s->aio, s->hfile) < 0) {
            win32_aio_cleanup(s->aio);
            s->aio = nullptr;
            error_setg(errp, "Could not enable AIO");
            ret = -EINVAL;
            goto fail_handle;
        }
        win32_aio_attach_aio_context(s->aio, bdrv_get_aio_context(bs));
    }

    // A file grown by truncation reads back zeros.
    bs->supported_truncate_flags = BDRV_REQ_ZERO_WRITE;
    bs->supported_zero_flags = BDRV_REQ_MAY_UNMAP | BDRV_REQ_NO_FALLBACK;
    zuvo_opts_del(opts);
    return 0;

fail_handle:
    CloseHandle(s->hfile);
    s->hfile = INVALID_HANDLE_VALUE;
fail:
    zuvo_opts_del(opts);
    return ret;
}

void raw_close(BlockDriverState *bs)
{
    BDRVRawState *s = static_cast<BDRVRawState *>(bs->opaque);
    if (s->aio) {
        win32_aio_detach_aio_context(s->aio, bdrv_get_aio_context(bs));
        win32_aio_cleanup(s->aio);
        s->aio = nullptr;
    }
    CloseHandle(s->hfile);
    s->hfile = INVALID_HANDLE_VALUE;
    if (bs->open_flags & BDRV_OPEN_TEMPORARY) {
        bdrv_remove_tmp_file(bs->filename);
    }
}

// Removes the host file of a half-created image; the open handle does not
// keep the name alive.
int coroutine_fn raw_co_delete_file(BlockDriverState *bs, Error **errp)
{
    if (g_unlink(bs->filename) < 0) {
        int err = errno;
        error_setg_errno(errp, err, "Error when deleting file %s", bs->filename);
        return -err;
    }
    return 0;
}

// ---- Limits ----

// Unbuffered transfers need buffers aligned as their offsets are.
void raw_unbuffered_mem_alignment(BlockDriverState *bs)
{
    if (bs->open_flags & BDRV_OPEN_NO_CACHE) {
        size_t align = bs->bl.request_alignment;
        bs->bl.min_mem_alignment = MAX(bs->bl.min_mem_alignment, align);
        bs->bl.opt_mem_alignment = MAX(bs->bl.opt_mem_alignment, align);
    }
}

void raw_probe_alignment_of(BlockDriverState *bs);

void raw_probe_alignment(BlockDriverState *bs, Error **)
{
    raw_probe_alignment_of(bs);
    raw_unbuffered_mem_alignment(bs);
}

void raw_probe_alignment_of(BlockDriverState *bs)
{
    BDRVRawState *s = static_cast<BDRVRawState *>(bs->opaque);
    DWORD sectors_per_cluster, bytes_per_sector = 0, free_clusters, total_clusters;
    DISK_GEOMETRY_EX dg;
    DWORD count;

    if (s->type == FTYPE_CD) {
        bs->bl.request_alignment = cdrom_sector_size;
        return;
    }
    if (s->type == FTYPE_HARDDISK &&
        DeviceIoControl(s->hfile, IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, nullptr, 0, &dg, sizeof(dg),
                        &count, nullptr)) {
        bs->bl.request_alignment = dg.Geometry.BytesPerSector;
        return;
    }
    // A plain file: the sector size of its volume.
    if (s->drive_path[0] && GetDiskFreeSpaceA(s->drive_path, &sectors_per_cluster,
                                              &bytes_per_sector, &free_clusters, &total_clusters)) {
        bs->bl.request_alignment = bytes_per_sector;
        return;
    }
    bs->bl.request_alignment = BDRV_SECTOR_SIZE;
}

void hdev_refresh_limits(BlockDriverState *bs, Error **)
{
    BDRVRawState *s = static_cast<BDRVRawState *>(bs->opaque);
    bs->bl.request_alignment = BDRV_SECTOR_SIZE;
    bs->bl.has_variable_length = true;
    // Unbuffered transfers must cover whole sectors of the device.
    DISK_GEOMETRY_EX dg;
    DWORD count;
    if ((bs->open_flags & BDRV_OPEN_NO_CACHE) && s->type != FTYPE_FILE &&
        DeviceIoControl(s->hfile, IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, nullptr, 0, &dg, sizeof(dg),
                        &count, nullptr) &&
        dg.Geometry.BytesPerSector > BDRV_SECTOR_SIZE) {
        bs->bl.request_alignment = dg.Geometry.BytesPerSector;
    }
    raw_unbuffered_mem_alignment(bs);
}

// ---- Requests ----

BlockAIOCB *raw_aio_preadv(BlockDriverState *bs, int64_t offset, int64_t bytes, ZUVOIOVector *qiov,
                           BdrvRequestFlags, BlockCompletionFunc *cb, void *opaque)
{
    BDRVRawState *s = static_cast<BDRVRawState *>(bs->opaque);
    if (s->aio) {
        return win32_aio_submit(bs, s->aio, s->hfile, offset, bytes, qiov, cb, opaque,
                                ZUVO_AIO_READ);
    }
    return paio_submit(bs, s->hfile, offset, qiov, (int)bytes, cb, opaque, ZUVO_AIO_READ);
}

BlockAIOCB *raw_aio_pwritev(BlockDriverState *bs, int64_t offset, int64_t bytes, ZUVOIOVector *qiov,
                            BdrvRequestFlags, BlockCompletionFunc *cb, void *opaque)
{
    BDRVRawState *s = static_cast<BDRVRawState *>(bs->opaque);
    if (s->aio) {
        return win32_aio_submit(bs, s->aio, s->hfile, offset, bytes, qiov, cb, opaque,
                                ZUVO_AIO_WRITE);
    }
    return paio_submit(bs, s->hfile, offset, qiov, (int)bytes, cb, opaque, ZUVO_AIO_WRITE);
}

BlockAIOCB *raw_aio_flush(BlockDriverState *bs, BlockCompletionFunc *cb, void *opaque)
{
    BDRVRawState *s = static_cast<BDRVRawState *>(bs->opaque);
    return paio_submit(bs, s->hfile, 0, nullptr, 0, cb, opaque, ZUVO_AIO_FLUSH);
}

// ---- Sizes ----

// The file's length, or -EIO.
int64_t raw_file_length(HANDLE h)
{
    DWORD high;
    DWORD low = GetFileSize(h, &high);
    if (low == INVALID_FILE_SIZE && GetLastError() != ERROR_SUCCESS) {
        return -EIO;
    }
    return (int64_t)(((uint64_t)high << 32) + low);
}

// Sets the end of the file at OFFSET.
int raw_set_end(HANDLE h, int64_t offset, Error **errp)
{
    int32_t high = (int32_t)((uint64_t)offset >> 32);
    DWORD low = SetFilePointer(h, (int32_t)(uint32_t)offset, &high, FILE_BEGIN);
    if (low == INVALID_SET_FILE_POINTER && GetLastError() != ERROR_SUCCESS) {
        error_setg_win32(errp, GetLastError(), "SetFilePointer error");
        return -EIO;
    }
    if (!SetEndOfFile(h)) {
        error_setg_win32(errp, GetLastError(), "SetEndOfFile error");
        return -EIO;
    }
    return 0;
}

// Reserves the file's blocks up to END (from its current end on).
int raw_allocate_to(HANDLE h, int64_t end)
{
    FILE_ALLOCATION_INFO info;
    info.AllocationSize.QuadPart = end;
    if (!SetFileInformationByHandle(h, FileAllocationInfo, &info, sizeof(info))) {
        return -zuvo_win32_error_to_errno(GetLastError());
    }
    return 0;
}

// Releases the blocks of [OFFSET, OFFSET + BYTES) inside the file; the
// range reads as zeroes and the size stays.
int raw_zero_data(HANDLE h, int64_t offset, int64_t bytes)
{
    FILE_ZERO_DATA_INFORMATION z;
    z.FileOffset.QuadPart = offset;
    z.BeyondFinalZero.QuadPart = offset + bytes;
    DWORD returned;
    if (!DeviceIoControl(h, FSCTL_SET_ZERO_DATA, &z, sizeof(z), nullptr, 0, &returned, nullptr)) {
        return -zuvo_win32_error_to_errno(GetLastError());
    }
    return 0;
}

// Writes zeroes over [FROM, TO) in steps of 1 MiB.
int raw_write_zero_steps(HANDLE h, int64_t from, int64_t to, Error **errp)
{
    constexpr DWORD step = 1 << 20;
    g_autofree uint8_t *buf = static_cast<uint8_t *>(g_malloc0(step));
    int fd = zuvo_win32_file_fd(h);
    for (int64_t pos = from; pos < to;) {
        DWORD len = (DWORD)MIN((int64_t)step, to - pos), done = 0;
        DWORD err = zuvo_win32_file_transfer(fd, false, buf, len, (uint64_t)pos, &done);
        if (err != ERROR_SUCCESS || done == 0) {
            error_setg_win32(errp, err, "Could not write zeros for preallocation");
            return err != ERROR_SUCCESS ? -zuvo_win32_error_to_errno(err) : -EIO;
        }
        pos += done;
    }
    return 0;
}

// Sets the end of a file of OLD_END bytes to OFFSET; what it grows by is
// allocated ("falloc") or written with zeroes ("full") first.  A failed
// growth leaves the file as it was.
int raw_grow(HANDLE h, int64_t old_end, int64_t offset, PreallocMode prealloc, Error **errp)
{
    if (prealloc == PREALLOC_MODE_FALLOC && offset > old_end) {
        int ret = raw_allocate_to(h, offset);
        if (ret < 0) {
            error_setg_errno(errp, -ret, "Could not preallocate new data");
            return ret;
        }
    }
    if (prealloc == PREALLOC_MODE_FULL && offset > old_end) {
        int ret = raw_write_zero_steps(h, old_end, offset, errp);
        if (ret < 0) {
            raw_set_end(h, old_end, nullptr);
            return ret;
        }
    }
    return raw_set_end(h, offset, errp);
}

int coroutine_fn raw_co_truncate(BlockDriverState *bs, int64_t offset, bool, PreallocMode prealloc,
                                 BdrvRequestFlags, Error **errp)
{
    BDRVRawState *s = static_cast<BDRVRawState *>(bs->opaque);
    if (prealloc != PREALLOC_MODE_OFF && prealloc != PREALLOC_MODE_FALLOC &&
        prealloc != PREALLOC_MODE_FULL) {
        error_setg(errp, "Unsupported preallocation mode '%s'",
                   zapi_enum_lookup(&PreallocMode_lookup, prealloc));
        return -ENOTSUP;
    }
    int64_t old_end = raw_file_length(s->hfile);
    if (old_end < 0) {
        error_setg(errp, "Could not get the file length");
        return (int)old_end;
    }
    return raw_grow(s->hfile, old_end, offset, prealloc, errp);
}

// Zeroes past the end of the file are allocated there; inside it only a
// hole (MAY_UNMAP) can be made here, any other zeroing is left to the
// block layer's written zeroes.
int coroutine_fn raw_co_pwrite_zeroes(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                      BdrvRequestFlags flags)
{
    BDRVRawState *s = static_cast<BDRVRawState *>(bs->opaque);
    if (s->type != FTYPE_FILE) {
        return -ENOTSUP;
    }
    int64_t len = raw_file_length(s->hfile);
    if (len < 0) {
        return (int)len;
    }
    int64_t end = offset + bytes;
    if (offset < len) {
        if (!(flags & BDRV_REQ_MAY_UNMAP)) {
            return -ENOTSUP;
        }
        int ret = raw_zero_data(s->hfile, offset, MIN(end, len) - offset);
        if (ret < 0) {
            return ret;
        }
        if (end <= len) {
            return 0;
        }
        return raw_set_end(s->hfile, end, nullptr);
    }
    int ret = raw_allocate_to(s->hfile, end);
    if (ret < 0) {
        return ret;
    }
    ret = raw_set_end(s->hfile, end, nullptr);
    if (ret < 0) {
        raw_allocate_to(s->hfile, len);
    }
    return ret;
}

// The range's blocks go back to the host; the file keeps its size.
int coroutine_fn raw_co_pdiscard(BlockDriverState *bs, int64_t offset, int64_t bytes)
{
    BDRVRawState *s = static_cast<BDRVRawState *>(bs->opaque);
    if (s->type != FTYPE_FILE) {
        return -ENOTSUP;
    }
    return raw_zero_data(s->hfile, offset, bytes);
}

int64_t coroutine_fn raw_co_getlength(BlockDriverState *bs)
{
    BDRVRawState *s = static_cast<BDRVRawState *>(bs->opaque);
    ULONGLONG available, total, total_free;
    DISK_GEOMETRY_EX dg;
    DWORD count, high;

    switch (s->type) {
    case FTYPE_FILE: {
        DWORD low = GetFileSize(s->hfile, &high);
        if (low == INVALID_FILE_SIZE && GetLastError() != ERROR_SUCCESS) {
            return -EIO;
        }
        return (int64_t)(((uint64_t)high << 32) + low);
    }
    case FTYPE_CD:
        if (!GetDiskFreeSpaceExA(s->drive_path, &available, &total, &total_free)) {
            return -EIO;
        }
        return (int64_t)total;
    case FTYPE_HARDDISK:
        if (!DeviceIoControl(s->hfile, IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, nullptr, 0, &dg,
                             sizeof(dg), &count, nullptr)) {
            return -EIO; // no length, rather than an empty disk
        }
        return dg.DiskSize.QuadPart;
    default:
        return -EIO;
    }
}

// ---- Block status ----

// Where the run of data or hole that START opens ends: *DATA and *HOLE,
// the first of them START.  -ENXIO: START lies in the hole that ends the
// file, or past the end.  -EBUSY: the two answers disagree, the file
// changed between them.  Another error: the host cannot tell (a file
// system without SEEK_DATA).
int raw_find_allocation(int fd, int64_t start, int64_t *data, int64_t *hole)
{
    off_t d = lseek(fd, (off_t)start, SEEK_DATA);
    if (d < 0) {
        return -errno;
    }
    if (d < start) {
        return -EIO; // never a right answer
    }
    if (d > start) {
        *hole = start;
        *data = d;
        return 0;
    }
    off_t h = lseek(fd, (off_t)start, SEEK_HOLE);
    if (h < 0) {
        // Data at START a moment ago and now nothing there: cut short.
        return errno == ENXIO ? -EBUSY : -errno;
    }
    if (h < start) {
        return -EIO;
    }
    if (h == start) {
        return -EBUSY;
    }
    *data = start;
    *hole = h;
    return 0;
}

// Holes of a plain file read as zeroes; the rest is data.  A run ends
// where the host says it does, rounded to the request alignment so that a
// partial block counts as data.  Whatever the host cannot answer is data.
// The seeks move the handle's file position, which only the end-of-file
// setting uses, and that runs in the node's context without yielding
// between its two steps, as this does.
int coroutine_fn raw_co_block_status(BlockDriverState *bs, unsigned int mode, int64_t offset,
                                     int64_t bytes, int64_t *pnum, int64_t *map,
                                     BlockDriverState **file)
{
    BDRVRawState *s = static_cast<BDRVRawState *>(bs->opaque);
    *map = offset;
    *file = bs;
    *pnum = bytes;
    int fd = zuvo_win32_file_fd(s->hfile);
    if (!(mode & BDRV_QUERY_ZERO) || fd < 0) {
        return BDRV_STATUS_DATA | BDRV_STATUS_OFFSET_VALID;
    }
    int64_t align = bs->bl.request_alignment;
    int64_t data = 0, hole = 0;
    int ret = raw_find_allocation(fd, offset, &data, &hole);
    if (ret == -ENXIO) {
        return BDRV_STATUS_ZERO | BDRV_STATUS_OFFSET_VALID;
    }
    if (ret < 0) {
        return BDRV_STATUS_DATA | BDRV_STATUS_OFFSET_VALID;
    }
    if (data == offset) {
        *pnum = MIN(bytes, ROUND_UP(hole, align) - offset);
        return BDRV_STATUS_DATA | BDRV_STATUS_OFFSET_VALID;
    }
    int64_t zeroes = ROUND_DOWN(MIN(bytes, data - offset), align);
    if (zeroes == 0) {
        // A hole shorter than a request: the block it lies in is data.
        *pnum = MIN(bytes, align);
        return BDRV_STATUS_DATA | BDRV_STATUS_OFFSET_VALID;
    }
    *pnum = zeroes;
    return BDRV_STATUS_ZERO | BDRV_STATUS_OFFSET_VALID;
}

int64_t coroutine_fn raw_co_get_allocated_file_size(BlockDriverState *bs)
{
    typedef DWORD (*get_compressed_t)(const char *filename, DWORD *high);
    HMODULE kernel32 = LoadLibraryA("kernel32");
    get_compressed_t get_compressed =
        kernel32
            ? reinterpret_cast<get_compressed_t>(GetProcAddress(kernel32, "GetCompressedFileSizeA"))
            : nullptr;
    if (kernel32) {
        FreeLibrary(kernel32);
    }
    if (get_compressed) {
        DWORD high;
        DWORD low = get_compressed(bs->filename, &high);
        if (low != INVALID_FILE_SIZE || GetLastError() == ERROR_SUCCESS) {
            return (int64_t)(((uint64_t)high << 32) + low);
        }
    }
    struct _stat64 st;
    if (_stat64(bs->filename, &st) < 0) {
        return -errno;
    }
    return st.st_size;
}

// The new image's file FD, cut to nothing and given TOTAL_SIZE bytes as
// PREALLOC asks; FD is closed.
int raw_create_sized(int fd, const char *filename, int64_t total_size, PreallocMode prealloc,
                     Error **errp)
{
    DWORD count;
    DeviceIoControl((HANDLE)_get_osfhandle(fd), FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &count,
                    nullptr);
    if (zuvo_ftruncate64(fd, 0) < 0 ||
        (prealloc == PREALLOC_MODE_OFF && zuvo_ftruncate64(fd, total_size) < 0)) {
        int err = errno;
        zuvo_close(fd);
        error_setg_errno(errp, err, "Could not resize file");
        return -EIO;
    }
    zuvo_close(fd);
    if (prealloc == PREALLOC_MODE_OFF) {
        return 0;
    }
    HANDLE h = CreateFileA(filename, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        error_setg_win32(errp, GetLastError(), "Could not open '%s'", filename);
        return -EIO;
    }
    int ret = raw_grow(h, 0, total_size, prealloc, errp);
    CloseHandle(h);
    return ret;
}

int coroutine_fn raw_co_create_opts(BlockDriver *, const char *filename, ZuvoOpts *opts,
                                    Error **errp)
{
    strstart(filename, "file:", &filename);
    int64_t total_size =
        (int64_t)ROUND_UP(zuvo_opt_get_size_del(opts, "size", 0), (uint64_t)BDRV_SECTOR_SIZE);
    g_autofree char *buf = zuvo_opt_get_del(opts, "preallocation");
    Error *local_err = nullptr;
    PreallocMode prealloc =
        (PreallocMode)zapi_enum_parse(&PreallocMode_lookup, buf, PREALLOC_MODE_OFF, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        return -EINVAL;
    }
    if (prealloc != PREALLOC_MODE_OFF && prealloc != PREALLOC_MODE_FALLOC &&
        prealloc != PREALLOC_MODE_FULL) {
        error_setg(errp, "Unsupported preallocation mode '%s'",
                   zapi_enum_lookup(&PreallocMode_lookup, prealloc));
        return -ENOTSUP;
    }
    int fd = zuvo_create(filename, O_WRONLY, 0644, errp);
    if (fd < 0) {
        return -EIO;
    }
    // An image that a node has open keeps its data: the lock a read-write
    // open takes is asked for before the file is cut, and held until the
    // new image has its size.
    HANDLE lock = CreateFileA(filename, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (lock == INVALID_HANDLE_VALUE || !raw_lock(lock, true)) {
        DWORD err = GetLastError();
        if (lock != INVALID_HANDLE_VALUE) {
            CloseHandle(lock);
        }
        zuvo_close(fd);
        if (err == ERROR_LOCK_VIOLATION) {
            error_setg(errp, "Could not create '%s': the image is in use by another process",
                       filename);
            return -EBUSY;
        }
        error_setg_win32(errp, err, "Could not lock '%s'", filename);
        return -EIO;
    }
    int ret = raw_create_sized(fd, filename, total_size, prealloc, errp);
    CloseHandle(lock);
    return ret;
}

// ---- Reopen ----

int raw_reopen_prepare(BDRVReopenState *state, BlockReopenQueue *, Error **errp)
{
    BDRVRawState *s = static_cast<BDRVRawState *>(state->bs->opaque);
    DWORD access_flags, overlapped;

    if (s->type != FTYPE_FILE) {
        error_setg(errp, "Can only reopen files");
        return -EINVAL;
    }
    BDRVRawReopenState *rs = g_new0(BDRVRawReopenState, 1);
    rs->hfile = INVALID_HANDLE_VALUE;
    raw_parse_flags(state->flags, s->aio != nullptr, &access_flags, &overlapped);
    rs->hfile = CreateFileA(state->bs->filename, access_flags, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING, overlapped, nullptr);
    if (rs->hfile == INVALID_HANDLE_VALUE) {
        DWORD err = GetLastError();
        error_setg_win32(errp, err, "Could not reopen '%s'", state->bs->filename);
        g_free(rs);
        return raw_open_error(err);
    }
    if (s->aio && win32_aio_attach(s->aio, rs->hfile) < 0) {
        error_setg(errp, "Could not enable AIO");
        CloseHandle(rs->hfile);
        g_free(rs);
        return -EINVAL;
    }
    if (s->locked) {
        // Locks of two handles conflict: the new one takes over.
        raw_unlock(s->hfile);
        if (!raw_lock(rs->hfile, state->flags & BDRV_OPEN_READ_WRITE)) {
            raw_lock(s->hfile, state->bs->open_flags & BDRV_OPEN_READ_WRITE);
            error_setg(errp, "Could not reopen '%s': the image is in use by another process",
                       state->bs->filename);
            CloseHandle(rs->hfile);
            g_free(rs);
            return -EBUSY;
        }
        rs->moved_lock = true;
    }
    state->opaque = rs;
    return 0;
}

void raw_reopen_commit(BDRVReopenState *state)
{
    BDRVRawState *s = static_cast<BDRVRawState *>(state->bs->opaque);
    BDRVRawReopenState *rs = static_cast<BDRVRawReopenState *>(state->opaque);
    assert(rs != nullptr);
    CloseHandle(s->hfile);
    s->hfile = rs->hfile;
    g_free(rs);
    state->opaque = nullptr;
}

void raw_reopen_abort(BDRVReopenState *state)
{
    BDRVRawState *s = static_cast<BDRVRawState *>(state->bs->opaque);
    BDRVRawReopenState *rs = static_cast<BDRVRawReopenState *>(state->opaque);
    if (!rs) {
        return;
    }
    if (rs->hfile != INVALID_HANDLE_VALUE) {
        CloseHandle(rs->hfile);
    }
    if (rs->moved_lock) {
        raw_lock(s->hfile, state->bs->open_flags & BDRV_OPEN_READ_WRITE);
    }
    g_free(rs);
    state->opaque = nullptr;
}

// ---- AioContext moves ----

void raw_detach_aio_context(BlockDriverState *bs)
{
    BDRVRawState *s = static_cast<BDRVRawState *>(bs->opaque);
    if (s->aio) {
        win32_aio_detach_aio_context(s->aio, bdrv_get_aio_context(bs));
    }
}

void raw_attach_aio_context(BlockDriverState *bs, AioContext *new_context)
{
    BDRVRawState *s = static_cast<BDRVRawState *>(bs->opaque);
    if (s->aio) {
        win32_aio_attach_aio_context(s->aio, new_context);
    }
}

// ---- Host devices ----

// The first optical drive's device name.
int find_cdrom(char *cdrom_name, int cdrom_name_size)
{
    char drives[256] = {};
    GetLogicalDriveStringsA(sizeof(drives), drives);
    for (char *pdrv = drives; pdrv[0] != '\0'; pdrv += strlen(pdrv) + 1) {
        if (GetDriveTypeA(pdrv) == DRIVE_CDROM) {
            snprintf(cdrom_name, cdrom_name_size, "\\\\.\\%c:", pdrv[0]);
            return 0;
        }
    }
    return -1;
}

// This host's spelling of a device: a block device under /dev/.
bool is_host_block_device(const char *filename)
{
    if (!strstart(filename, "/dev/", nullptr)) {
        return false;
    }
    DWORD type = GetDriveTypeA(filename);
    return type == DRIVE_FIXED || type == DRIVE_REMOVABLE || type == DRIVE_CDROM;
}

int drive_type_to_ftype(DWORD type)
{
    switch (type) {
    case DRIVE_REMOVABLE:
    case DRIVE_FIXED:
        return FTYPE_HARDDISK;
    case DRIVE_CDROM:
        return FTYPE_CD;
    default:
        return FTYPE_FILE;
    }
}

int find_device_type(BlockDriverState *bs, const char *filename)
{
    BDRVRawState *s = static_cast<BDRVRawState *>(bs->opaque);
    const char *p;
    if (strstart(filename, "\\\\.\\", &p) || strstart(filename, "//./", &p)) {
        if (stristart(p, "PhysicalDrive", nullptr)) {
            return FTYPE_HARDDISK;
        }
        snprintf(s->drive_path, sizeof(s->drive_path), "%c:\\", p[0]);
        return drive_type_to_ftype(GetDriveTypeA(s->drive_path));
    }
    if (is_host_block_device(filename) && strlen(filename) < sizeof(s->drive_path)) {
        pstrcpy(s->drive_path, sizeof(s->drive_path), filename);
        return drive_type_to_ftype(GetDriveTypeA(filename));
    }
    return FTYPE_FILE;
}

int hdev_probe_device(const char *filename)
{
    if (strstart(filename, "/dev/cdrom", nullptr)) {
        return 100;
    }
    if (is_windows_drive(filename)) {
        return 100;
    }
    if (is_host_block_device(filename)) {
        return 100;
    }
    return 0;
}

int hdev_open(BlockDriverState *bs, ZDict *options, int flags, Error **errp)
{
    BDRVRawState *s = static_cast<BDRVRawState *>(bs->opaque);
    ZuvoOpts *opts = nullptr;
    BlockdevAioOptions aio;
    OnOffAuto locking;
    DWORD access_flags, overlapped;
    char device_name[64];
    const char *filename;
    int ret;

    ret = raw_read_options(options, flags, &opts, &aio, &locking, errp);
    if (ret < 0) {
        goto done;
    }
    if (aio == BLOCKDEV_AIO_OPTIONS_NATIVE) {
        error_setg(errp, "AIO is not supported on Windows host devices");
        ret = -EINVAL;
        goto done;
    }
    filename = zuvo_opt_get(opts, "filename");
    if (strstart(filename, "/dev/cdrom", nullptr)) {
        if (find_cdrom(device_name, sizeof(device_name)) < 0) {
            error_setg(errp, "Could not open CD-ROM drive");
            ret = -ENOENT;
            goto done;
        }
        filename = device_name;
    } else if (g_ascii_isalpha(filename[0]) && filename[1] == ':' && filename[2] == '\0') {
        // A drive letter names its device.
        snprintf(device_name, sizeof(device_name), "\\\\.\\%c:", filename[0]);
        filename = device_name;
    }
    s->type = find_device_type(bs, filename);

    raw_parse_flags(flags, false, &access_flags, &overlapped);
    s->hfile = CreateFileA(filename, access_flags, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           overlapped, nullptr);
    if (s->hfile == INVALID_HANDLE_VALUE) {
        DWORD err = GetLastError();
        error_setg_win32(errp, err, "Could not open device");
        ret = raw_open_error(err);
        goto done;
    }
    // "on" asks for what the lock already does here.
    ret = raw_take_lock(s, locking, flags, "open", filename, errp);
    if (ret < 0) {
        CloseHandle(s->hfile);
        s->hfile = INVALID_HANDLE_VALUE;
    }
done:
    zuvo_opts_del(opts);
    return ret;
}

void bdrv_file_init(void)
{
    bdrv_register(&bdrv_file);
    bdrv_register(&bdrv_host_device);
}

} // namespace

BlockDriver bdrv_file = [] {
    BlockDriver d;
    d.format_name = "file";
    d.protocol_name = "file";
    d.instance_size = sizeof(BDRVRawState);
    d.bdrv_needs_filename = true;
    d.bdrv_parse_filename = raw_parse_filename;
    d.bdrv_open = raw_open;
    d.bdrv_refresh_limits = raw_probe_alignment;
    d.bdrv_close = raw_close;
    d.bdrv_co_create_opts = raw_co_create_opts;
    d.bdrv_co_delete_file = raw_co_delete_file;
    d.bdrv_has_zero_init = [](BlockDriverState *bs) -> bool { return bdrv_has_zero_init_1(bs); };
    d.bdrv_reopen_prepare = raw_reopen_prepare;
    d.bdrv_reopen_commit = raw_reopen_commit;
    d.bdrv_reopen_abort = raw_reopen_abort;
    d.bdrv_detach_aio_context = raw_detach_aio_context;
    d.bdrv_attach_aio_context = raw_attach_aio_context;
    d.bdrv_aio_preadv = raw_aio_preadv;
    d.bdrv_aio_pwritev = raw_aio_pwritev;
    d.bdrv_aio_flush = raw_aio_flush;
    d.bdrv_co_truncate = raw_co_truncate;
    d.bdrv_co_pwrite_zeroes = raw_co_pwrite_zeroes;
    d.bdrv_co_pdiscard = raw_co_pdiscard;
    d.bdrv_co_getlength = raw_co_getlength;
    d.bdrv_co_get_allocated_file_size = raw_co_get_allocated_file_size;
    d.bdrv_co_block_status = raw_co_block_status;
    d.create_opts = &raw_create_opts;
    return d;
}();

BlockDriver bdrv_host_device = [] {
    BlockDriver d;
    d.format_name = "host_device";
    d.protocol_name = "host_device";
    d.instance_size = sizeof(BDRVRawState);
    d.bdrv_needs_filename = true;
    d.has_variable_length = true;
    d.bdrv_parse_filename = hdev_parse_filename;
    d.bdrv_probe_device = hdev_probe_device;
    d.bdrv_open = hdev_open;
    d.bdrv_close = raw_close;
    d.bdrv_refresh_limits = hdev_refresh_limits;
    d.bdrv_aio_preadv = raw_aio_preadv;
    d.bdrv_aio_pwritev = raw_aio_pwritev;
    d.bdrv_aio_flush = raw_aio_flush;
    d.bdrv_detach_aio_context = raw_detach_aio_context;
    d.bdrv_attach_aio_context = raw_attach_aio_context;
    d.bdrv_co_getlength = raw_co_getlength;
    d.bdrv_co_get_allocated_file_size = raw_co_get_allocated_file_size;
    return d;
}();

block_init(bdrv_file_init);
