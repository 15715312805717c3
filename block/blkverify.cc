// The "blkverify" filter: every read and write goes both to the image
// under test ("test") and to a raw copy of the same disk ("raw"), and the
// first difference in results or read data stops the process with a
// message.  Stopping is deliberate: this is a debugging aid for format
// drivers, and going on after a difference would only bury its cause.
#include "util/osdep.h"
#include "block/block.h"
#include "block/block-chain.h"
#include "block/block-drivers.h"
#include "block/block-io.h"
#include "block/block-open.h"
#include "block/block_int-io.h"
#include "block/debug-drivers.h"
#include "block/graph-lock.h"
#include "util/coroutine.h"
#include "util/cutils.h"
#include "util/error.h"
#include "util/iov.h"
#include "util/module.h"
#include "util/option.h"
#include "zobject/zdict.h"

#include <stdarg.h>

namespace
{

// Runs each read and write on two children and compares the outcomes. A request is packed into a
// BlkverifyRequest on the caller's stack, and blkverify_co_prwv starts one coroutine per child and
// sleeps until both have stored a result. Reads give the raw half a buffer of its own, so the data
// can be compared afterwards; writes share the caller's vector. The raw copy is the node's
// ordinary file child, while the image under test hangs off this state. Length and flush are
// answered by the test image alone.
typedef struct BDRVBlkverifyState {
    BdrvChild *test_file = nullptr;
} BDRVBlkverifyState;

// Signature shared by bdrv_co_preadv and bdrv_co_pwritev, which lets the same pair of coroutines
// serve reads and writes.
typedef int coroutine_fn BlkverifyRequestFn(BdrvChild *child, int64_t offset, int64_t bytes,
                                            ZUVOIOVector *ziov, BdrvRequestFlags flags);

// Shared by the waiting caller and both halves. It lives on the caller's stack, which holds
// because the caller does not return before done reaches 2.
typedef struct BlkverifyRequest {
    Coroutine *co = nullptr;
    BlockDriverState *bs = nullptr;
    bool is_write = false;
    int64_t offset = 0;
    int64_t bytes = 0;
    BdrvRequestFlags flags = (BdrvRequestFlags)0;
    BlkverifyRequestFn *request_fn = nullptr;
    int ret = 0;
    int raw_ret = 0;
    unsigned int done = 0;
    // The test half uses ziov and the raw half raw_ziov. They are the same vector for a write and
    // separate ones for a read.
    ZUVOIOVector *ziov = nullptr;
    ZUVOIOVector *raw_ziov = nullptr;
} BlkverifyRequest;

// Prints the request, then the reason, and exits with status 1. Being noreturn, it lets callers go
// on as if the compared values were equal.
__attribute__((format(printf, 2, 3), noreturn)) void blkverify_err(BlkverifyRequest *r,
                                                                   const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    fprintf(stderr, "blkverify: %s offset=%" PRId64 " bytes=%" PRId64 " ",
            r->is_write ? "write" : "read", r->offset, r->bytes);
    vfprintf(stderr, fmt, ap);
    fprintf(stderr, "\n");
    va_end(ap);
    exit(1);
}

ZuvoOptsList runtime_opts = {
    .name = "blkverify",
    .implied_opt_name = nullptr,
    .merge_lists = false,
    .head = ZTAILQ_HEAD_INITIALIZER(runtime_opts.head),
    .desc =
        {
            {.name = "x-raw",
             .type = ZUVO_OPT_STRING,
             .help = "[internal use only, will be removed]"},
            {.name = "x-image",
             .type = ZUVO_OPT_STRING,
             .help = "[internal use only, will be removed]"},
            {},
        },
};

void blkverify_parse_filename(const char *filename, ZDict *options, Error **errp)
{
    // Without the prefix the whole name is taken as the test image, and the raw child has to come
    // from the other options.
    if (!strstart(filename, "blkverify:", &filename)) {
        zdict_put_str(options, "x-image", filename);
        return;
    }
    // Splits at the first colon: "blkverify:a.raw:fmt:b.img" gives raw "a.raw" and image
    // "fmt:b.img". The raw path therefore cannot contain a colon in this form, but the image name
    // can.
    const char *c = strchr(filename, ':');
    if (!c) {
        error_setg(errp, "blkverify requires raw copy and original image path");
        return;
    }
    g_autofree char *raw = g_strndup(filename, (gsize)(c - filename));
    zdict_put_str(options, "x-raw", raw);
    zdict_put_str(options, "x-image", c + 1);
}

int blkverify_open(BlockDriverState *bs, ZDict *options, int, Error **errp)
{
    BDRVBlkverifyState *s = static_cast<BDRVBlkverifyState *>(bs->opaque);
    ZuvoOpts *opts = zuvo_opts_create(&runtime_opts, nullptr, false, &error_abort);
    int ret = -EINVAL;
    if (!zuvo_opts_absorb_zdict(opts, options, errp)) {
        goto out;
    }
    // The raw copy is opened as the file child, which the rest of the code reaches as bs->file.
    // The option set is deleted only at out, after both opens have used the paths read from it.
    ret = bdrv_open_file_child(zuvo_opt_get(opts, "x-raw"), options, "raw", bs, errp);
    if (ret < 0) {
        goto out;
    }
    s->test_file = bdrv_open_child(zuvo_opt_get(opts, "x-image"), options, "test", bs,
                                   &child_of_bds, BDRV_CHILD_DATA, false, errp);
    if (!s->test_file) {
        ret = -EINVAL;
        goto out;
    }
    bs->supported_write_flags = BDRV_REQ_WRITE_UNCHANGED;
    bs->supported_zero_flags = BDRV_REQ_WRITE_UNCHANGED;
    ret = 0;
out:
    zuvo_opts_del(opts);
    return ret;
}

// Detaches just the child this driver keeps in its own state, under the graph write lock since the
// graph changes.
void blkverify_close(BlockDriverState *bs)
{
    BDRVBlkverifyState *s = static_cast<BDRVBlkverifyState *>(bs->opaque);
    bdrv_graph_wrlock_drained();
    bdrv_unref_child(bs, s->test_file);
    s->test_file = nullptr;
    bdrv_graph_wrunlock();
}

int64_t coroutine_fn blkverify_co_getlength(BlockDriverState *bs)
{
    BDRVBlkverifyState *s = static_cast<BDRVBlkverifyState *>(bs->opaque);
    return bdrv_co_getlength(s->test_file->bs);
}

void coroutine_fn blkverify_do_test_req(void *opaque)
{
    BlkverifyRequest *r = static_cast<BlkverifyRequest *>(opaque);
    BDRVBlkverifyState *s = static_cast<BDRVBlkverifyState *>(r->bs->opaque);
    // This half runs in a coroutine of its own, so it takes the graph read lock itself around the
    // child request.
    bdrv_graph_co_rdlock();
    r->ret = r->request_fn(s->test_file, r->offset, r->bytes, r->ziov, r->flags);
    bdrv_graph_co_rdunlock();
    // Counted before the wake-up: a caller woken first would still see the old count and go back
    // to sleep with nobody left to wake it.
    r->done++;
    // If the request finished without yielding, the caller is still active inside
    // zuvo_coroutine_enter and must not be entered again. It then finds the raised count in its
    // loop instead.
    zuvo_coroutine_enter_if_inactive(r->co);
}

// Counterpart of blkverify_do_test_req for the raw child, with its own result field and vector so
// that the halves do not overwrite each other.
void coroutine_fn blkverify_do_raw_req(void *opaque)
{
    BlkverifyRequest *r = static_cast<BlkverifyRequest *>(opaque);
    bdrv_graph_co_rdlock();
    r->raw_ret = r->request_fn(r->bs->file, r->offset, r->bytes, r->raw_ziov, r->flags);
    bdrv_graph_co_rdunlock();
    r->done++;
    zuvo_coroutine_enter_if_inactive(r->co);
}

// Runs R on both children, test first, and waits for both halves.
int coroutine_fn blkverify_co_prwv(BlkverifyRequest *r)
{
    // Must be set before either half starts, since a half may finish at once and use it.
    r->co = zuvo_coroutine_self();
    Coroutine *co_a = zuvo_coroutine_create(blkverify_do_test_req, r);
    Coroutine *co_b = zuvo_coroutine_create(blkverify_do_raw_req, r);
    zuvo_coroutine_enter(co_a);
    zuvo_coroutine_enter(co_b);
    // The first half to finish may wake the caller while the other is still running, hence a loop.
    // If both finish during the two enters, done is already 2 and there is no yield.
    while (r->done < 2) {
        zuvo_coroutine_yield();
    }
    // Error codes are compared as well: two equal failures are passed on to the caller, while 0
    // against -EIO ends the process.
    if (r->ret != r->raw_ret) {
        blkverify_err(r, "return value mismatch %d != %d", r->ret, r->raw_ret);
    }
    return r->ret;
}

int coroutine_fn blkverify_co_preadv(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                     ZUVOIOVector *ziov, BdrvRequestFlags flags)
{
    // The clone repeats the segment layout of ziov over this private buffer, so the two vectors
    // can be compared piece by piece.
    void *buf = zuvo_blockalign(bs->file->bs, ziov->size);
    ZUVOIOVector raw_ziov;
    zuvo_iovec_init(&raw_ziov, ziov->niov);
    zuvo_iovec_clone(&raw_ziov, ziov, buf);

    BlkverifyRequest r;
    r.bs = bs;
    r.offset = offset;
    r.bytes = bytes;
    // The raw half reads into a private buffer, registered with nobody.
    r.flags = (BdrvRequestFlags)(flags & ~BDRV_REQ_REGISTERED_BUF);
    r.request_fn = bdrv_co_preadv;
    r.ziov = ziov;
    r.raw_ziov = &raw_ziov;
    int ret = blkverify_co_prwv(&r);

    // The comparison gives -1 for equal contents, otherwise the position of the first differing
    // byte within the request. A read at 4096 that differs at position 10 is reported as 4106.
    ssize_t cmp_offset = zuvo_iovec_compare(ziov, &raw_ziov);
    if (cmp_offset != -1) {
        blkverify_err(&r, "contents mismatch at offset %" PRId64, offset + (int64_t)cmp_offset);
    }
    zuvo_iovec_destroy(&raw_ziov);
    zuvo_vfree(buf);
    return ret;
}

int coroutine_fn blkverify_co_pwritev(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                      ZUVOIOVector *ziov, BdrvRequestFlags flags)
{
    BlkverifyRequest r;
    r.bs = bs;
    r.is_write = true;
    r.offset = offset;
    r.bytes = bytes;
    r.flags = flags;
    r.request_fn = bdrv_co_pwritev;
    r.ziov = ziov;
    // Both halves only read from a write's buffers, so sharing one vector is enough and no copy is
    // made.
    r.raw_ziov = ziov;
    return blkverify_co_prwv(&r);
}

int coroutine_fn blkverify_co_flush(BlockDriverState *bs)
{
    BDRVBlkverifyState *s = static_cast<BDRVBlkverifyState *>(bs->opaque);
    // The raw copy is only a reference: the test image is what must last.
    return bdrv_co_flush(s->test_file->bs);
}

// A replacement is acceptable if it can be done below either child.
bool blkverify_recurse_can_replace(BlockDriverState *bs, BlockDriverState *to_replace)
{
    BDRVBlkverifyState *s = static_cast<BDRVBlkverifyState *>(bs->opaque);
    return bdrv_recurse_can_replace(bs->file->bs, to_replace) ||
           bdrv_recurse_can_replace(s->test_file->bs, to_replace);
}

void blkverify_refresh_filename(BlockDriverState *bs)
{
    BDRVBlkverifyState *s = static_cast<BDRVBlkverifyState *>(bs->opaque);
    // A name is built only when both children have one. Its order, raw first and then test, is the
    // one blkverify_parse_filename reads.
    if (!bs->file->bs->exact_filename[0] || !s->test_file->bs->exact_filename[0]) {
        return;
    }
    int n = snprintf(bs->exact_filename, sizeof(bs->exact_filename), "blkverify:%s:%s",
                     bs->file->bs->exact_filename, s->test_file->bs->exact_filename);
    // snprintf returns the length it needed, so a value at or above the buffer size means the name
    // was cut. An empty name is better than one that points to another file.
    if (n >= (int)sizeof(bs->exact_filename)) {
        bs->exact_filename[0] = '\0';
    }
}

// Two files stand behind the node, possibly in different directories, so no single base directory
// can be given.
char *blkverify_dirname(BlockDriverState *, Error **errp)
{
    error_setg(errp, "Cannot generate a base directory for blkverify nodes");
    return nullptr;
}

void bdrv_blkverify_init(void)
{
    bdrv_register(&bdrv_blkverify);
}

} // namespace

BlockDriver bdrv_blkverify = [] {
    BlockDriver d;
    d.format_name = "blkverify";
    // Matches the prefix that blkverify_parse_filename strips.
    d.protocol_name = "blkverify";
    d.instance_size = sizeof(BDRVBlkverifyState);
    d.is_filter = true;
    d.bdrv_parse_filename = blkverify_parse_filename;
    d.bdrv_open = blkverify_open;
    d.bdrv_close = blkverify_close;
    d.bdrv_child_perm = bdrv_default_perms;
    d.bdrv_co_getlength = blkverify_co_getlength;
    d.bdrv_refresh_filename = blkverify_refresh_filename;
    d.bdrv_dirname = blkverify_dirname;
    d.bdrv_co_preadv = blkverify_co_preadv;
    d.bdrv_co_pwritev = blkverify_co_pwritev;
    d.bdrv_co_flush = blkverify_co_flush;
    d.bdrv_recurse_can_replace = blkverify_recurse_can_replace;
    return d;
}();

block_init(bdrv_blkverify_init);
