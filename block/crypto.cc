// The "luks" format: the decrypted payload of a LUKS volume as a disk.
// The header (in "file", or in a detached "header" child) is parsed,
// created and amended by the block encryption layer through two
// callbacks; this driver translates guest offsets to payload offsets and
// runs every request through a bounce buffer in steps of at most 1 MiB,
// each encrypted or decrypted at its own guest offset. Options name
// secret objects only; no key material passes through here.
//
// Also the converters of the encryption options that formats with
// embedded encryption (zcow2) hand to the layer, from their flat option
// dictionaries (string-typed values).
#include "util/osdep.h"

#include "block/aio_task.h"
#include "block/block-backend.h"
#include "block/block-create.h"
#include "block/block-drivers.h"
#include "block/block-io.h"
#include "block/block-open.h"
#include "block/block.h"
#include "block/block_int-io.h"
#include "block/block_int.h"
#include "block/crypto.h"
#include "block/graph-lock.h"
#include "block/zdict.h"
#include "crypto/block.h"
#include "system/bzl.h"
#include "util/coroutine.h"
#include "util/error.h"
#include "util/iov.h"
#include "util/module.h"
#include "util/option.h"
#include "util/thread.h"
#include "zapi/util.h"
#include "zapi/visitor.h"
#include "zapi/zapi-types-block-core.h"
#include "zapi/zapi-visit-block-core.h"
#include "zapi/zapi-visit-crypto.h"
#include "zapi/zobject-input-visitor.h"
#include "zobject/zdict.h"
#include "zobject/zstring.h"

namespace
{

// Shared body of the three converters below: reads the flat, string-valued dictionary through the
// generated visitor of T. The visitor's return value is not looked at, so callers must test the
// pointer; null means failure, with the error in errp. The members depend on the format, so the
// callers here put "format" into the dictionary first.
template <typename T>
T *convert(ZDict *opts, bool (*visit)(Visitor *, const char *, T **, Error **), Error **errp)
{
    Visitor *v = zobject_input_visitor_new_flat_confused(opts, errp);
    if (!v) {
        return nullptr;
    }
    T *out = nullptr;
    visit(v, nullptr, &out, errp);
    visit_free(v);
    return out;
}

} // namespace

ZCryptoBlockOpenOptions *block_crypto_open_opts_init(ZDict *opts, Error **errp)
{
    return convert(opts, visit_type_ZCryptoBlockOpenOptions, errp);
}

ZCryptoBlockCreateOptions *block_crypto_create_opts_init(ZDict *opts, Error **errp)
{
    return convert(opts, visit_type_ZCryptoBlockCreateOptions, errp);
}

ZCryptoBlockAmendOptions *block_crypto_amend_opts_init(ZDict *opts, Error **errp)
{
    return convert(opts, visit_type_ZCryptoBlockAmendOptions, errp);
}

namespace
{

// Largest step of a request, and the one buffer size that is cached. It has to be a multiple of
// the sector size, since each step but the last has exactly this length and must end on a sector
// boundary.
constexpr uint64_t BLOCK_CRYPTO_MAX_IO_SIZE = 1024 * 1024;

// Bounds the memory a node keeps between requests: four buffers of 1 MiB, so 4 MiB at most.
constexpr int BOUNCE_CACHE = 4;

// Per-node state, reached from bs->opaque by crypto_of. block is set by a successful open and
// freed by close; requests use it for the payload offset, the sector size and the cipher work.
struct BlockCrypto {
    ZCryptoBlock *block;
    // True while key slots are being changed. block_crypto_child_perms reads it, so setting or
    // clearing it takes effect only after bdrv_child_refresh_perms.
    bool updating_keys;
    BdrvChild *header; // detached header, or null
    // Whole-step bounce buffers of finished requests, kept so that the
    // next ones do not fault in fresh pages; each request still has its
    // own buffer.
    ZuvoMutex bounce_lock;
    // Entries 0 to n_bounce - 1 are valid and used as a stack under bounce_lock; a buffer in use
    // by a request is not in here.
    void *bounce[BOUNCE_CACHE];
    int n_bounce;
};

// Context of the two creation callbacks: where to write, and how large to make the file. size is
// the guest payload without the header, and 0 for a detached header.
struct BlockCryptoCreateData {
    BlockBackend *blk;
    uint64_t size;
    PreallocMode prealloc;
};

BlockCrypto *crypto_of(BlockDriverState *bs)
{
    return static_cast<BlockCrypto *>(bs->opaque);
}

ZuvoOptsList block_crypto_runtime_opts_luks = {
    .name = "crypto",
    .implied_opt_name = nullptr,
    .merge_lists = false,
    .head = ZTAILQ_HEAD_INITIALIZER(block_crypto_runtime_opts_luks.head),
    .desc =
        {
            {.name = "key-secret",
             .type = ZUVO_OPT_STRING,
             .help = "ID of the secret that provides the keyslot passphrase"},
            {},
        },
};

// Also serves as the filter that picks the encryption keys out of a larger option set in creation
// and measuring, so a key added here can reach the layer's option conversion as well.
ZuvoOptsList block_crypto_create_opts_luks = {
    .name = "crypto",
    .implied_opt_name = nullptr,
    .merge_lists = false,
    .head = ZTAILQ_HEAD_INITIALIZER(block_crypto_create_opts_luks.head),
    .desc =
        {
            {.name = "size", .type = ZUVO_OPT_SIZE, .help = "Virtual disk size"},
            {.name = "key-secret",
             .type = ZUVO_OPT_STRING,
             .help = "ID of the secret that provides the keyslot passphrase"},
            {.name = "cipher-alg",
             .type = ZUVO_OPT_STRING,
             .help = "Name of encryption cipher algorithm"},
            {.name = "cipher-mode",
             .type = ZUVO_OPT_STRING,
             .help = "Name of encryption cipher mode"},
            {.name = "ivgen-alg", .type = ZUVO_OPT_STRING, .help = "Name of IV generator algorithm"},
            {.name = "ivgen-hash-alg",
             .type = ZUVO_OPT_STRING,
             .help = "Name of IV generator hash algorithm"},
            {.name = "hash-alg", .type = ZUVO_OPT_STRING, .help = "Name of encryption hash algorithm"},
            {.name = "iter-time",
             .type = ZUVO_OPT_NUMBER,
             .help = "Time to spend in PBKDF in milliseconds"},
            {.name = "detached-header",
             .type = ZUVO_OPT_BOOL,
             .help = "Create a detached LUKS header"},
            {},
        },
};

ZuvoOptsList block_crypto_amend_opts_luks = {
    .name = "crypto",
    .implied_opt_name = nullptr,
    .merge_lists = false,
    .head = ZTAILQ_HEAD_INITIALIZER(block_crypto_amend_opts_luks.head),
    .desc =
        {
            {.name = "state",
             .type = ZUVO_OPT_STRING,
             .help = "Select new state of affected keyslots (active/inactive)"},
            {.name = "keyslot",
             .type = ZUVO_OPT_NUMBER,
             .help = "Select a single keyslot to modify explicitly"},
            {.name = "old-secret",
             .type = ZUVO_OPT_STRING,
             .help = "Select all keyslots that match this password"},
            {.name = "new-secret",
             .type = ZUVO_OPT_STRING,
             .help = "New secret to set in the matching keyslots. Empty string to erase"},
            {.name = "iter-time",
             .type = ZUVO_OPT_NUMBER,
             .help = "Time to spend in PBKDF in milliseconds"},
            {},
        },
};

const char *const block_crypto_strong_runtime_opts[] = {"key-secret", nullptr};

// Header I/O on the "header" child when there is one, else on "file",
// under the graph lock of the calling context.
int header_io(BlockDriverState *bs, size_t offset, uint8_t *rbuf, const uint8_t *wbuf,
              size_t len, Error **errp)
{
    BdrvChild *child = crypto_of(bs)->header ? crypto_of(bs)->header : bs->file;
    // Called both from coroutines and from plain main-loop code, and each has its own way to take
    // the graph lock. The kind is remembered so that the unlock matches the lock.
    bool co = zuvo_in_coroutine();
    if (co) {
        bdrv_graph_co_rdlock();
    } else {
        assert(zuvo_in_main_thread());
        bdrv_graph_rdlock_main_loop();
    }
    int ret = rbuf ? bdrv_pread(child, int64_t(offset), int64_t(len), rbuf, BdrvRequestFlags(0))
                   : bdrv_pwrite(child, int64_t(offset), int64_t(len), wbuf, BdrvRequestFlags(0));
    if (co) {
        bdrv_graph_co_rdunlock();
    } else {
        bdrv_graph_rdunlock_main_loop();
    }
    if (ret < 0) {
        error_setg_errno(errp, -ret, rbuf ? "Could not read encryption header"
                                          : "Could not write encryption header");
        return ret;
    }
    return 0;
}

int block_crypto_read_func(ZCryptoBlock *, size_t offset, uint8_t *buf, size_t buflen,
                           void *opaque, Error **errp)
{
    return header_io(static_cast<BlockDriverState *>(opaque), offset, buf, nullptr, buflen, errp);
}

int block_crypto_write_func(ZCryptoBlock *, size_t offset, const uint8_t *buf, size_t buflen,
                            void *opaque, Error **errp)
{
    return header_io(static_cast<BlockDriverState *>(opaque), offset, nullptr, buf, buflen, errp);
}

// While an image is being created there is no opened luks node to go through, so header writes use
// the BlockBackend in data.
int coroutine_fn block_crypto_create_write_func(ZCryptoBlock *, size_t offset, const uint8_t *buf,
                                                size_t buflen, void *opaque, Error **errp)
{
    auto *data = static_cast<BlockCryptoCreateData *>(opaque);
    int ret = blk_pwrite(data->blk, int64_t(offset), int64_t(buflen), buf, BdrvRequestFlags(0));
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Could not write encryption header");
        return ret;
    }
    return 0;
}

// Called with the header length, once the layer knows it, to size the file for header plus
// payload. The second test is written as a subtraction so that it cannot wrap, whereas the sum
// itself could exceed INT64_MAX. With 1 GiB of payload and a 2 MiB header the file becomes 1026
// MiB.
int coroutine_fn block_crypto_create_init_func(ZCryptoBlock *, size_t headerlen, void *opaque,
                                               Error **errp)
{
    auto *data = static_cast<BlockCryptoCreateData *>(opaque);
    if (data->size > uint64_t(INT64_MAX) || headerlen > uint64_t(INT64_MAX) - data->size) {
        error_setg(errp, "The requested file size is too large");
        return -EFBIG;
    }
    Error *local_err = nullptr;
    int ret = blk_truncate(data->blk, int64_t(data->size + headerlen), false, data->prealloc,
                           BdrvRequestFlags(0), &local_err);
    if (ret >= 0) {
        return 0;
    }
    if (ret == -EFBIG) {
        error_free(local_err);
        error_setg(errp, "The requested file size is too large");
    } else {
        error_propagate(errp, local_err);
    }
    return ret;
}

// Opens the children first and the encryption layer after them: the layer reads the header through
// block_crypto_read_func during its open, and so needs "file" and s->header in place.
int block_crypto_open_luks(BlockDriverState *bs, ZDict *options, int flags, Error **errp)
{
    BlockCrypto *s = crypto_of(bs);
    zuvo_mutex_init(&s->bounce_lock);
    int ret = bdrv_open_file_child(nullptr, options, "file", bs, errp);
    if (ret < 0) {
        return ret;
    }
    Error *local_err = nullptr;
    s->header = bdrv_open_child(nullptr, options, "header", bs, &child_of_bds, BDRV_CHILD_METADATA,
                                true, &local_err);
    // The header child is optional, so null alone is no failure; only the error tells a broken one
    // from an absent one.
    if (local_err) {
        error_propagate(errp, local_err);
        return -EINVAL;
    }
    bdrv_graph_rdlock_main_loop();
    // FUA is offered only if the file below has it, because writes pass the flag on to the file.
    bs->supported_write_flags = BDRV_REQ_FUA & bs->file->bs->supported_write_flags;
    bdrv_graph_rdunlock_main_loop();

    ZuvoOpts *opts = zuvo_opts_create_private(&block_crypto_runtime_opts_luks);
    ZDict *cryptoopts = nullptr;
    ZCryptoBlockOpenOptions *open_opts = nullptr;
    ret = -EINVAL;
    if (!zuvo_opts_absorb_zdict(opts, options, errp)) {
        goto out;
    }
    cryptoopts = zuvo_opts_to_zdict(opts, nullptr);
    zdict_put_str(cryptoopts, "format", "luks");
    open_opts = block_crypto_open_opts_init(cryptoopts, errp);
    if (!open_opts) {
        goto out;
    }
    {
        unsigned cflags = 0;
        if (flags & BDRV_OPEN_NO_IO) {
            cflags |= ZCRYPTO_BLOCK_OPEN_NO_IO;
        }
        if (s->header) {
            cflags |= ZCRYPTO_BLOCK_OPEN_DETACHED;
        }
        s->block = zcrypto_block_open(open_opts, nullptr, block_crypto_read_func, bs, cflags, errp);
    }
    if (!s->block) {
        ret = -EIO;
        goto out;
    }
    bs->encrypted = true;
    ret = 0;
out:
    zapi_free_ZCryptoBlockOpenOptions(open_opts);
    zobject_unref(cryptoopts);
    zuvo_opts_del(opts);
    return ret;
}

// Needs all requests finished, since they use both block and the cached buffers. Only cached
// buffers are freed here; one still lent out would not be in the array.
void block_crypto_close(BlockDriverState *bs)
{
    BlockCrypto *s = crypto_of(bs);
    zcrypto_block_free(s->block);
    s->block = nullptr;
    for (int i = 0; i < s->n_bounce; i++) {
        zuvo_vfree(s->bounce[i]);
    }
    s->n_bounce = 0;
    zuvo_mutex_destroy(&s->bounce_lock);
}

// A buffer of SIZE bytes for one request: a kept one for whole steps.
uint8_t *bounce_take(BlockDriverState *bs, size_t size)
{
    BlockCrypto *s = crypto_of(bs);
    if (size == BLOCK_CRYPTO_MAX_IO_SIZE) {
        zuvo_mutex_lock(&s->bounce_lock);
        // A kept buffer still holds an earlier request's data, so it must be filled before use;
        // encrypt_and_write does this for each byte it writes.
        void *buf = s->n_bounce ? s->bounce[--s->n_bounce] : nullptr;
        zuvo_mutex_unlock(&s->bounce_lock);
        if (buf) {
            return static_cast<uint8_t *>(buf);
        }
    }
    return static_cast<uint8_t *>(zuvo_try_blockalign(bs->file->bs, size));
}

// size must be the value passed to bounce_take, since it alone tells whether the buffer may be
// kept. A shorter buffer in the cache would later be handed out as 1 MiB and be overrun.
void bounce_give(BlockDriverState *bs, uint8_t *buf, size_t size)
{
    BlockCrypto *s = crypto_of(bs);
    if (size == BLOCK_CRYPTO_MAX_IO_SIZE) {
        zuvo_mutex_lock(&s->bounce_lock);
        if (s->n_bounce < BOUNCE_CACHE) {
            s->bounce[s->n_bounce++] = buf;
            // Clearing buf hands ownership to the cache; the free below must not release it.
            buf = nullptr;
        }
        zuvo_mutex_unlock(&s->bounce_lock);
    }
    zuvo_vfree(buf);
}

int block_crypto_reopen_prepare(BDRVReopenState *, BlockReopenQueue *, Error **)
{
    return 0;
}

// The score is 100 on a match and 0 otherwise. The clamp matters because a negative buf_size would
// turn into a huge size_t.
int block_crypto_probe_luks(const uint8_t *buf, int buf_size, const char *)
{
    return zcrypto_block_has_format(ZCRYPTO_BLOCK_FORMAT_LUKS, buf, size_t(MAX(buf_size, 0)))
               ? 100
               : 0;
}

// Decrypts the N bytes of PART in place, the first at guest OFFSET: runs
// of whole sectors inside one element at once, a sector split over
// elements through a copy of its own.
int decrypt_in_place(ZCryptoBlock *block, uint64_t sector_size, uint64_t offset,
                     ZUVOIOVector *part)
{
    uint8_t split[4096];
    assert(sector_size <= sizeof(split));
    int i = 0;
    size_t in_elem = 0;
    // pos counts bytes in the whole vector, in_elem those within element i. With 512-byte sectors
    // and elements of 700 and 324 bytes, the first pass decrypts 512 bytes in place and leaves
    // 188; the second gathers the next sector from both elements, and in_elem ends at 512 - 188 =
    // 324. part->size must be a multiple of the sector size, which follows from the asserts in
    // crypto_rw.
    for (size_t pos = 0; pos < part->size;) {
        // Steps past used-up elements, and past empty ones. It runs only while bytes remain, so i
        // cannot leave the array.
        while (in_elem == part->iov[i].iov_len) {
            i++;
            in_elem = 0;
        }
        size_t left = part->iov[i].iov_len - in_elem;
        if (left >= sector_size) {
            size_t run = left - left % sector_size;
            uint8_t *p = static_cast<uint8_t *>(part->iov[i].iov_base) + in_elem;
            // offset + pos is the guest position, the same one the data was encrypted with; a file
            // offset would give wrong plaintext.
            if (zcrypto_block_decrypt(block, offset + pos, p, run, nullptr) < 0) {
                return -1;
            }
            pos += run;
            in_elem += run;
            continue;
        }
        zuvo_iovec_to_buf(part, pos, split, sector_size);
        int r = zcrypto_block_decrypt(block, offset + pos, split, sector_size, nullptr);
        if (r < 0) {
            return -1;
        }
        zuvo_iovec_from_buf(part, pos, split, sector_size);
        // Past the split sector: into the element where it ends.
        size_t rest = sector_size - left;
        i++;
        // Strictly greater: if the sector ends exactly at an element's end, i stays on that
        // element, so a vector that ends here is not indexed beyond its last entry. Tiny elements
        // may make one sector span three or more.
        while (rest > part->iov[i].iov_len) {
            rest -= part->iov[i].iov_len;
            i++;
        }
        in_elem = rest;
        pos += sector_size;
    }
    return 0;
}

// A step's writes go out in up to this many pieces of at least
// WRITE_PIECE_MIN bytes, each as soon as it is encrypted, so that the file
// writes the first while the next are encrypted; small writes stay whole.
constexpr int WRITE_PIECES = 4;
// Has to be a multiple of the sector size too, so that the next piece starts on a sector; 65536 is
// one for both 512 and 4096.
constexpr uint64_t WRITE_PIECE_MIN = 64 * 1024;

// One piece of a step. task must stay the first member, because crypto_write_task casts the
// AioTask pointer back to this struct. buf points into the step's bounce buffer, which must
// outlive the task.
struct CryptoWriteTask {
    AioTask task;
    BdrvChild *file;
    int64_t offset;
    int64_t bytes;
    const uint8_t *buf;
    BdrvRequestFlags flags;
};

int coroutine_fn crypto_write_task(AioTask *task)
{
    auto *t = reinterpret_cast<CryptoWriteTask *>(task);
    return bdrv_co_pwrite(t->file, t->offset, t->bytes, t->buf, t->flags);
}

// Encrypts the N bytes of QIOV at DONE (guest OFFSET + DONE) into BUF and
// writes them at FILE_OFFSET, piece by piece; waits for every piece.
int coroutine_fn encrypt_and_write(BlockDriverState *bs, uint64_t sector_size, uint64_t offset,
                                   ZUVOIOVector *qiov, uint64_t done, uint64_t n,
                                   int64_t file_offset, uint8_t *buf, BdrvRequestFlags flags)
{
    BlockCrypto *s = crypto_of(bs);
    // A quarter of the step, rounded up to whole sectors, but at least 64 KiB. A 1 MiB step gives
    // four pieces of 256 KiB, 128 KiB gives two of 64 KiB, and 4 KiB gives one. For 307712 bytes
    // with 512-byte sectors, 76928 is rounded up to 77312, leaving a last piece of 75776.
    uint64_t piece = (n / WRITE_PIECES + sector_size - 1) / sector_size * sector_size;
    piece = MAX(piece, WRITE_PIECE_MIN);
    AioTaskPool *pool = aio_task_pool_new(WRITE_PIECES);
    int ret = 0;
    for (uint64_t at = 0; at < n; at += piece) {
        uint64_t len = MIN(piece, n - at);
        zuvo_iovec_to_buf(qiov, done + at, buf + at, len);
        // Encrypted in the bounce buffer and not in the qiov, since a write must leave the guest's
        // memory unchanged.
        if (zcrypto_block_encrypt(s->block, offset + done + at, buf + at, len, nullptr) < 0) {
            ret = -EIO;
            break;
        }
        if (aio_task_pool_status(pool) < 0) {
            break;
        }
        auto *t = g_new(CryptoWriteTask, 1);
        *t = CryptoWriteTask{{pool, crypto_write_task, 0}, bs->file, file_offset + int64_t(at),
                             int64_t(len), buf + at, flags};
        aio_task_pool_start_task(pool, &t->task);
    }
    // Needed on every path, including after a failed encryption: running tasks still read from
    // buf, which the caller reuses or gives back as soon as this returns.
    aio_task_pool_wait_all(pool);
    if (ret == 0) {
        ret = aio_task_pool_status(pool);
    }
    aio_task_pool_free(pool);
    return ret;
}

// The request in steps of at most 1 MiB, each at its own guest sectors:
// DECRYPT reads a step into the caller's buffer and decrypts it there;
// otherwise each step is encrypted in a bounce buffer and written from it.
int coroutine_fn crypto_rw(BlockDriverState *bs, int64_t offset, int64_t bytes, ZUVOIOVector *qiov,
                           BdrvRequestFlags flags, bool decrypt)
{
    BlockCrypto *s = crypto_of(bs);
    uint64_t sector_size = zcrypto_block_get_sector_size(s->block);
    uint64_t payload_offset = zcrypto_block_get_payload_offset(s->block);
    assert(payload_offset < uint64_t(INT64_MAX));
    assert(uint64_t(offset) % sector_size == 0);
    assert(uint64_t(bytes) % sector_size == 0);

    // Size of the largest step this request needs, not of the request. A 2.5 MiB write gets a 1
    // MiB buffer and goes through it in steps of 1, 1 and 0.5 MiB; a 4 KiB write gets 4 KiB and
    // bypasses the cache.
    size_t bufsize = MIN(BLOCK_CRYPTO_MAX_IO_SIZE, qiov->size);
    uint8_t *buf = nullptr;
    if (!decrypt) {
        buf = bounce_take(bs, bufsize);
        if (!buf) {
            return -ENOMEM;
        }
    }
    int ret = 0;
    for (uint64_t done = 0; done < uint64_t(bytes);) {
        uint64_t n = MIN(uint64_t(bytes) - done, BLOCK_CRYPTO_MAX_IO_SIZE);
        // Guest offset 4096, a payload at 2 MiB and done 0 give file offset 2101248. Only the file
        // position includes the payload offset; the cipher calls get the guest offset.
        int64_t file_offset = int64_t(payload_offset + uint64_t(offset) + done);
        if (decrypt) {
            ZUVOIOVector part;
            zuvo_iovec_init_slice(&part, qiov, done, n);
            ret = bdrv_co_preadv(bs->file, file_offset, int64_t(n), &part, BdrvRequestFlags(0));
            if (ret >= 0 &&
                decrypt_in_place(s->block, sector_size, uint64_t(offset) + done, &part) < 0) {
                ret = -EIO;
            }
            zuvo_iovec_destroy(&part);
        } else {
            // The registered-buffer flag is a statement about the caller's memory, while the data
            // written comes from the bounce buffer, so it is dropped. The other flags, FUA
            // included, go on to each piece.
            ret = encrypt_and_write(bs, sector_size, uint64_t(offset), qiov, done, n, file_offset,
                                    buf, BdrvRequestFlags(flags & ~BDRV_REQ_REGISTERED_BUF));
        }
        if (ret < 0) {
            break;
        }
        done += n;
    }
    if (buf) {
        bounce_give(bs, buf, bufsize);
    }
    return ret < 0 ? ret : 0;
}

int coroutine_fn block_crypto_co_preadv(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                        ZUVOIOVector *qiov, BdrvRequestFlags flags)
{
    return crypto_rw(bs, offset, bytes, qiov, flags, true);
}

int coroutine_fn block_crypto_co_pwritev(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                         ZUVOIOVector *qiov, BdrvRequestFlags flags)
{
    return crypto_rw(bs, offset, bytes, qiov, flags, false);
}

// The guest size is the file size less the payload offset: a 1026 MiB file with its payload at 2
// MiB gives 1024 MiB. A file that ends before its payload starts gives -EIO instead of a negative
// length.
int64_t coroutine_fn block_crypto_co_getlength(BlockDriverState *bs)
{
    BlockCrypto *s = crypto_of(bs);
    int64_t len = bdrv_co_getlength(bs->file->bs);
    if (len < 0) {
        return len;
    }
    uint64_t offset = zcrypto_block_get_payload_offset(s->block);
    assert(offset < uint64_t(INT64_MAX));
    if (offset > uint64_t(len)) {
        return -EIO;
    }
    return len - int64_t(offset);
}

int coroutine_fn block_crypto_co_truncate(BlockDriverState *bs, int64_t offset, bool exact,
                                          PreallocMode prealloc, BdrvRequestFlags,
                                          Error **errp)
{
    BlockCrypto *s = crypto_of(bs);
    uint64_t payload_offset = zcrypto_block_get_payload_offset(s->block);
    // A negative offset must be ruled out first, as INT64_MAX - offset would overflow for it.
    // After both tests the addition below cannot overflow.
    if (offset < 0 || payload_offset > uint64_t(INT64_MAX - offset)) {
        error_setg(errp, "The requested file size is too large");
        return -EFBIG;
    }
    return bdrv_co_truncate(bs->file, offset + int64_t(payload_offset), exact, prealloc,
                            BdrvRequestFlags(0), errp);
}

void block_crypto_refresh_limits(BlockDriverState *bs, Error **)
{
    // Has the block layer send whole encryption sectors only, which crypto_rw asserts.
    bs->bl.request_alignment = uint32_t(zcrypto_block_get_sector_size(crypto_of(bs)->block));
}

// Starts from the default permissions, then shares write and resize whenever the parents do, and
// requests them only when the parents do, so a user that just reads takes no write access to the
// file. A key slot change is the exception: it needs write access whatever the parents asked for.
void block_crypto_child_perms(BlockDriverState *bs, BdrvChild *c, BdrvChildRole role,
                              BlockReopenQueue *reopen_queue, uint64_t perm, uint64_t shared,
                              uint64_t *nperm, uint64_t *nshared)
{
    BlockCrypto *s = crypto_of(bs);
    bdrv_default_perms(bs, c, role, reopen_queue, perm, shared, nperm, nshared);
    const uint64_t wr = BLK_PERM_WRITE | BLK_PERM_RESIZE;
    *nshared |= shared & wr;
    *nperm &= ~wr;
    *nperm |= perm & wr;
    // Changing key slots writes the header and must not race with
    // anybody else's view of it.
    if (s->updating_keys) {
        *nperm |= BLK_PERM_WRITE;
        *nshared &= ~(uint64_t)(BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE);
    }
}

int coroutine_fn block_crypto_co_get_info_luks(BlockDriverState *bs, BlockDriverInfo *bdi)
{
    BlockDriverInfo subbdi;
    int ret = bdrv_co_get_info(bs->file->bs, &subbdi);
    if (ret < 0) {
        return ret;
    }
    bdi->cluster_size = subbdi.cluster_size;
    return 0;
}

ImageInfoSpecific *block_crypto_get_specific_info_luks(BlockDriverState *bs, Error **errp)
{
    ZCryptoBlockInfo *info = zcrypto_block_get_info(crypto_of(bs)->block, errp);
    if (!info) {
        return nullptr;
    }
    assert(info->format == ZCRYPTO_BLOCK_FORMAT_LUKS);
    auto *spec = g_new0(ImageInfoSpecific, 1);
    spec->type = IMAGE_INFO_SPECIFIC_KIND_LUKS;
    spec->u.luks.data = g_new0(ZCryptoBlockInfoLUKS, 1);
    *spec->u.luks.data = info->u.luks; // moved: the record keeps no pointers
    // Without this, the free below would release what the copied struct still points to.
    memset(&info->u.luks, 0, sizeof(info->u.luks));
    zapi_free_ZCryptoBlockInfo(info);
    return spec;
}

// Sizing the file and writing the header both happen inside zcrypto_block_create, through the two
// callbacks. The layer returns only a pointer, so a failure there, -EFBIG included, comes out as
// -EIO with the details in errp.
int coroutine_fn block_crypto_co_create_generic(BlockDriverState *bs, int64_t size,
                                                ZCryptoBlockCreateOptions *opts,
                                                PreallocMode prealloc, unsigned int flags,
                                                Error **errp)
{
    BlockBackend *blk = blk_co_new_with_bs(bs, BLK_PERM_WRITE | BLK_PERM_RESIZE, BLK_PERM_ALL, errp);
    if (!blk) {
        return -EPERM;
    }
    // The payload is one linear run without allocation tables, so there is no metadata to
    // preallocate and the mode is treated as off.
    if (prealloc == PREALLOC_MODE_METADATA) {
        prealloc = PREALLOC_MODE_OFF;
    }
    // A caller's size may start as a uint64_t above INT64_MAX; the casts to int64_t and back keep
    // its value, so the init callback can still refuse it.
    BlockCryptoCreateData data = {blk, flags & ZCRYPTO_BLOCK_CREATE_DETACHED ? 0 : uint64_t(size),
                                  prealloc};
    ZCryptoBlock *crypto = zcrypto_block_create(opts, nullptr, block_crypto_create_init_func,
                                                block_crypto_create_write_func, &data, flags, errp);
    int ret = crypto ? 0 : -EIO;
    zcrypto_block_free(crypto);
    blk_co_unref(blk);
    return ret;
}

// Second half of creating a disk with a detached header: sizes "file" to the payload alone, with
// no room for a header in front of it.
int coroutine_fn block_crypto_co_format_luks_payload(BlockdevCreateOptionsLUKS *luks,
                                                     Error **errp)
{
    if (luks->size > uint64_t(INT64_MAX)) {
        return -EFBIG;
    }
    BlockDriverState *bs = bdrv_co_open_blockdev_ref(luks->file, errp);
    if (!bs) {
        return -EIO;
    }
    BlockBackend *blk = blk_co_new_with_bs(bs, BLK_PERM_WRITE | BLK_PERM_RESIZE, BLK_PERM_ALL, errp);
    int ret;
    if (!blk) {
        ret = -EPERM;
    } else {
        Error *local_err = nullptr;
        ret = blk_co_truncate(blk, int64_t(luks->size), true,
                              luks->has_preallocation ? luks->preallocation : PREALLOC_MODE_OFF,
                              BdrvRequestFlags(0), &local_err);
        if (ret == -EFBIG) {
            error_free(local_err);
            error_setg(errp, "The requested file size is too large");
        } else if (ret < 0) {
            error_propagate(errp, local_err);
        }
        blk_co_unref(blk);
    }
    bdrv_co_unref(bs);
    return ret < 0 ? ret : 0;
}

// Takes three forms: header alone, header and file, or file alone. In the second the header is
// written first, and the payload file is sized only if that worked.
int coroutine_fn block_crypto_co_create_luks(BlockdevCreateOptions *create_options, Error **errp)
{
    assert(create_options->driver == BLOCKDEV_DRIVER_LUKS);
    BlockdevCreateOptionsLUKS *luks = &create_options->u.luks;
    PreallocMode prealloc = luks->has_preallocation ? luks->preallocation : PREALLOC_MODE_OFF;
    if (!luks->header && !luks->file) {
        error_setg(errp, "Either the parameter 'header' or 'file' must be specified");
        return -EINVAL;
    }
    if (luks->header && !luks->file && prealloc != PREALLOC_MODE_OFF) {
        error_setg(errp, "Parameter 'preallocation' requires 'file' to be specified for "
                         "formatting LUKS disk");
        return -EINVAL;
    }
    // Filled with a shallow copy whose pointers still belong to create_options, so it must not be
    // freed with the zapi function.
    ZCryptoBlockCreateOptions create_opts = {};
    create_opts.format = ZCRYPTO_BLOCK_FORMAT_LUKS;
    // The request's LUKS members (the base of its record).
    create_opts.u.luks = *reinterpret_cast<ZCryptoBlockCreateOptionsLUKS *>(luks);

    BlockdevRef *target = luks->header ? luks->header : luks->file;
    BlockDriverState *bs = bdrv_co_open_blockdev_ref(target, errp);
    if (!bs) {
        return -EIO;
    }
    int ret;
    if (luks->header) {
        ret = block_crypto_co_create_generic(bs, 0, &create_opts, PREALLOC_MODE_OFF,
                                             ZCRYPTO_BLOCK_CREATE_DETACHED, errp);
        if (ret >= 0 && luks->file) {
            ret = block_crypto_co_format_luks_payload(luks, errp);
        }
    } else {
        ret = block_crypto_co_create_generic(bs, int64_t(luks->size), &create_opts, prealloc, 0,
                                             errp);
    }
    bdrv_co_unref(bs);
    return ret;
}

// Works in a fixed order: take this driver's keys out of opts, convert the encryption keys, create
// the host file, open it, write the header. Conversion comes before the file is created, so an
// error there leaves no file behind.
int coroutine_fn block_crypto_co_create_opts_luks(BlockDriver *, const char *filename,
                                                  ZuvoOpts *opts, Error **errp)
{
    bool detached = zuvo_opt_get_bool_del(opts, "detached-header", false);
    uint64_t size = zuvo_opt_get_size_del(opts, "size", 0);
    g_autofree char *buf = zuvo_opt_get_del(opts, "preallocation");
    Error *local_err = nullptr;
    PreallocMode prealloc =
        PreallocMode(zapi_enum_parse(&PreallocMode_lookup, buf, PREALLOC_MODE_OFF, &local_err));
    if (local_err) {
        error_propagate(errp, local_err);
        return -EINVAL;
    }
    ZDict *cryptoopts = zuvo_opts_to_zdict_filtered(opts, nullptr, &block_crypto_create_opts_luks,
                                                    true);
    zdict_put_str(cryptoopts, "format", "luks");
    ZCryptoBlockCreateOptions *create_opts = block_crypto_create_opts_init(cryptoopts, errp);
    zobject_unref(cryptoopts);
    if (!create_opts) {
        return -EINVAL;
    }
    BlockDriverState *bs = nullptr;
    int ret = bdrv_co_create_file(filename, opts, true, errp);
    if (ret < 0) {
        goto out;
    }
    bs = bdrv_co_open(filename, nullptr, nullptr,
                      BDRV_OPEN_READ_WRITE | BDRV_OPEN_RESIZE | BDRV_OPEN_PROTOCOL, errp);
    if (!bs) {
        ret = -EINVAL;
        goto out;
    }
    ret = block_crypto_co_create_generic(bs, int64_t(size), create_opts, prealloc,
                                         detached ? ZCRYPTO_BLOCK_CREATE_DETACHED : 0, errp);
    if (ret < 0) {
        // The half-made file goes again.
        Error *del_err = nullptr;
        // Deletion is best effort: its error is dropped so that errp and ret keep telling why the
        // header could not be made.
        if (bdrv_co_delete_file(bs, &del_err) < 0) {
            error_free(del_err);
        }
    }
out:
    if (bs) {
        bdrv_co_unref(bs);
    }
    zapi_free_ZCryptoBlockCreateOptions(create_opts);
    return ret;
}

// Works out the file size without creating anything: the layer computes the payload offset from
// the encryption options, and the guest size is added. For 1 GiB and a 2 MiB header both results
// are 1026 MiB. The length of in_bs, when given, overrides the size option.
BlockMeasureInfo *block_crypto_measure(ZuvoOpts *opts, BlockDriverState *in_bs, Error **errp)
{
    g_free(zuvo_opt_get_del(opts, "preallocation"));
    uint64_t size = zuvo_opt_get_size_del(opts, "size", 0);
    if (in_bs) {
        int64_t ssize = bdrv_getlength(in_bs);
        if (ssize < 0) {
            error_setg_errno(errp, int(-ssize), "Unable to get image virtual_size");
            return nullptr;
        }
        size = uint64_t(ssize);
    }
    ZDict *cryptoopts = zuvo_opts_to_zdict_filtered(opts, nullptr, &block_crypto_create_opts_luks,
                                                    false);
    zdict_put_str(cryptoopts, "format", "luks");
    ZCryptoBlockCreateOptions *create_opts = block_crypto_create_opts_init(cryptoopts, errp);
    zobject_unref(cryptoopts);
    if (!create_opts) {
        return nullptr;
    }
    size_t header = 0;
    bool ok = zcrypto_block_calculate_payload_offset(create_opts, nullptr, &header, errp);
    zapi_free_ZCryptoBlockCreateOptions(create_opts);
    if (!ok) {
        return nullptr;
    }
    auto *info = g_new0(BlockMeasureInfo, 1);
    // Unallocated areas are encrypted too: both sizes are the whole.
    info->required = int64_t(size + header);
    info->fully_allocated = info->required;
    return info;
}

// Widens the permissions on "file" for a key slot change. The flag must be set before the refresh,
// because the refresh gets its answer from block_crypto_child_perms, and it is taken back if the
// refresh fails. A success must be followed by block_crypto_amend_cleanup.
int block_crypto_amend_prepare(BlockDriverState *bs, Error **errp)
{
    BlockCrypto *s = crypto_of(bs);
    s->updating_keys = true;
    bdrv_graph_rdlock_main_loop();
    int ret = bdrv_child_refresh_perms(bs, bs->file, errp);
    bdrv_graph_rdunlock_main_loop();
    if (ret < 0) {
        s->updating_keys = false;
    }
    return ret;
}

// Goes back to the normal permissions, again with the flag changed before the refresh. There is no
// way to return a failure from here, so it is reported.
void block_crypto_amend_cleanup(BlockDriverState *bs)
{
    BlockCrypto *s = crypto_of(bs);
    s->updating_keys = false;
    Error *err = nullptr;
    bdrv_graph_rdlock_main_loop();
    bdrv_child_refresh_perms(bs, bs->file, &err);
    bdrv_graph_rdunlock_main_loop();
    if (err) {
        error_report_err(err);
    }
}

int block_crypto_amend_options_generic_luks(BlockDriverState *bs,
                                            ZCryptoBlockAmendOptions *amend_options, bool force,
                                            Error **errp)
{
    return zcrypto_block_amend_options(crypto_of(bs)->block, block_crypto_read_func,
                                       block_crypto_write_func, bs, amend_options, force, errp);
}

int block_crypto_amend_options_luks(BlockDriverState *bs, ZuvoOpts *opts,
                                    BlockDriverAmendStatusCB *, void *, bool force, Error **errp)
{
    ZDict *cryptoopts = zuvo_opts_to_zdict(opts, nullptr);
    zdict_put_str(cryptoopts, "format", "luks");
    ZCryptoBlockAmendOptions *amend_options = block_crypto_amend_opts_init(cryptoopts, errp);
    zobject_unref(cryptoopts);
    if (!amend_options) {
        return -EINVAL;
    }
    int ret = block_crypto_amend_prepare(bs, errp);
    if (ret == 0) {
        ret = block_crypto_amend_options_generic_luks(bs, amend_options, force, errp);
    }
    // Runs even after a failed prepare; the flag is already false then, so only the permissions
    // are refreshed again.
    block_crypto_amend_cleanup(bs);
    zapi_free_ZCryptoBlockAmendOptions(amend_options);
    return ret;
}

// Does not call prepare or cleanup itself; the driver table registers both as bdrv_amend_pre_run
// and bdrv_amend_clean. amend is a shallow copy whose pointers still belong to opts, so it is not
// freed.
int coroutine_fn block_crypto_co_amend_luks(BlockDriverState *bs, BlockdevAmendOptions *opts,
                                            bool force, Error **errp)
{
    ZCryptoBlockAmendOptions amend = {};
    amend.format = ZCRYPTO_BLOCK_FORMAT_LUKS;
    amend.u.luks = *reinterpret_cast<ZCryptoBlockAmendOptionsLUKS *>(&opts->u.luks);
    return block_crypto_amend_options_generic_luks(bs, &amend, force, errp);
}

void block_crypto_init()
{
    bdrv_register(&bdrv_crypto_luks);
}

} // namespace

// Fields not set here keep the defaults of BlockDriver. instance_size must match the type that
// crypto_of casts bs->opaque to. The lambda runs once, to initialise this object.
BlockDriver bdrv_crypto_luks = [] {
    BlockDriver d;
    d.format_name = "luks";
    d.instance_size = sizeof(BlockCrypto);
    d.is_format = true;
    d.create_opts = &block_crypto_create_opts_luks;
    d.amend_opts = &block_crypto_amend_opts_luks;
    d.strong_runtime_opts = block_crypto_strong_runtime_opts;
    d.bdrv_amend_pre_run = block_crypto_amend_prepare;
    d.bdrv_amend_clean = block_crypto_amend_cleanup;
    d.bdrv_reopen_prepare = block_crypto_reopen_prepare;
    d.bdrv_open = block_crypto_open_luks;
    d.bdrv_close = block_crypto_close;
    d.bdrv_co_create = block_crypto_co_create_luks;
    d.bdrv_co_create_opts = block_crypto_co_create_opts_luks;
    d.bdrv_amend_options = block_crypto_amend_options_luks;
    d.bdrv_refresh_limits = block_crypto_refresh_limits;
    d.bdrv_child_perm = block_crypto_child_perms;
    d.bdrv_probe = block_crypto_probe_luks;
    d.bdrv_co_amend = block_crypto_co_amend_luks;
    d.bdrv_co_preadv = block_crypto_co_preadv;
    d.bdrv_co_pwritev = block_crypto_co_pwritev;
    d.bdrv_co_truncate = block_crypto_co_truncate;
    d.bdrv_co_getlength = block_crypto_co_getlength;
    d.bdrv_measure = block_crypto_measure;
    d.bdrv_co_get_info = block_crypto_co_get_info_luks;
    d.bdrv_get_specific_info = block_crypto_get_specific_info_luks;
    return d;
}();

block_init(block_crypto_init);
