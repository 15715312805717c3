// Native I/O for the "file" driver.  Each request is one overlapped read
// or write of a single buffer: the caller's own for a one-element vector,
// else one aligned bounce buffer.  The completion port's workers set the
// state's event; its handler drains every packet without waiting and
// completes each request in the context that submitted it.
#include "util/osdep.h"
#include "block/win32-aio.h"
#include "block/block.h"
#include "compat/win32/file.h"
#include "compat/win32/port.h"
#include "util/aio.h"
#include "util/event-notifier.h"
#include "util/host-facts.h"
#include "util/iov.h"

// Runs overlapped transfers and reports their results through callbacks. Init creates the state, a
// file handle is bound to its port, and attaching an AioContext registers the handler that
// collects results. Submit fills a request block and starts the transfer; the handler later
// recovers that block from its OVERLAPPED, works out the result and finishes it. Detach must come
// before cleanup, which asserts that no context is left.
struct ZUVOWin32AIOState {
    HANDLE hIOCP = nullptr;
    EventNotifier e = {};
    AioContext *aio_ctx = nullptr;
};

typedef struct ZUVOWin32AIOCB {
    // Sits first so that the block zuvo_aio_get allocates can be used as the whole request, while
    // the submitter receives just this part.
    BlockAIOCB common = {};
    ZUVOWin32AIOState *ctx = nullptr;
    AioContext *req_ctx = nullptr;
    int nbytes = 0;
    // Embedded so that container_of can get from a dequeued packet back to its request; the
    // request must therefore outlive the transfer.
    OVERLAPPED ov = {};
    ZUVOIOVector *ziov = nullptr;
    void *buf = nullptr;
    bool is_read = false;
    bool is_linear = false;
    int ret = 0;
} ZUVOWin32AIOCB;

static const AIOCBInfo win32_aiocb_info = {
    .cancel_async = nullptr,
    .aiocb_size = sizeof(ZUVOWin32AIOCB),
};

int win32_aio_transfer_error(DWORD err, bool is_read)
{
    // Tested before the direction, so a read that reports a full disk also gives -ENOSPC.
    if (err == ERROR_DISK_FULL) {
        return -ENOSPC;
    }
    if (!is_read) {
        return -EIO;
    }
    return -zuvo_win32_error_to_errno(err);
}

bool win32_aio_iov_is_aligned(BlockDriverState *bs, ZUVOIOVector *qiov)
{
    if (!(bs->open_flags & BDRV_OPEN_NO_CACHE)) {
        return true;
    }
    // The stricter of the two alignments applies: with 512 and 4096, an element of 6144 bytes
    // fails because 6144 % 4096 is 2048.
    size_t align = MAX(bdrv_min_mem_align(bs), (size_t)bs->bl.request_alignment);
    for (int i = 0; i < qiov->niov; i++) {
        if ((uintptr_t)qiov->iov[i].iov_base % align || qiov->iov[i].iov_len % align) {
            return false;
        }
    }
    return true;
}

static void win32_aio_finish(ZUVOWin32AIOCB *waiocb)
{
    AioContext *req_ctx = waiocb->req_ctx;
    waiocb->common.cb(waiocb->common.opaque, waiocb->ret);
    // Drops the reference taken at submission, which kept the context alive until the callback had
    // run.
    aio_context_unref(req_ctx);
    zuvo_aio_unref(waiocb);
}

static void win32_aio_completion_cb_bh(void *opaque)
{
    win32_aio_finish(static_cast<ZUVOWin32AIOCB *>(opaque));
}

static void win32_aio_process_completion(ZUVOWin32AIOCB *waiocb, DWORD count)
{
    DWORD status = (DWORD)waiocb->ov.Internal;
    if (waiocb->is_read && status == ERROR_HANDLE_EOF) {
        // Nothing left to read there: the end of the file.
        status = ERROR_SUCCESS;
        // A zero count makes the fill below clear the whole buffer.
        count = 0;
    }
    int ret;
    if (status != ERROR_SUCCESS) {
        ret = win32_aio_transfer_error(status, waiocb->is_read);
    } else if (count < (DWORD)waiocb->nbytes && !waiocb->is_read) {
        // The layer repeats short writes until they fail; a short one
        // without an error is a failure all the same.
        ret = -EIO;
    } else {
        ret = 0;
        // A read of 4096 bytes that got 1000 has its last 3096 bytes cleared and still succeeds.
        if (waiocb->is_read && count < (DWORD)waiocb->nbytes) {
            // The end of the file reads as zeros.
            memset(static_cast<char *>(waiocb->buf) + count, 0, waiocb->nbytes - count);
        }
    }
    // The copy back follows the zero fill, so the caller's vector receives the zeros too. A failed
    // read leaves the vector untouched, but the bounce buffer is freed either way.
    if (!waiocb->is_linear) {
        if (ret == 0 && waiocb->is_read) {
            zuvo_iovec_from_buf(waiocb->ziov, 0, waiocb->buf, waiocb->ziov->size);
        }
        zuvo_vfree(waiocb->buf);
    }
    waiocb->ret = ret;
    // The result is stored first because a bottom half in another context reads it later. The
    // request may be gone once it is finished or scheduled, so nothing touches it afterwards.
    if (waiocb->req_ctx == zuvo_get_current_aio_context()) {
        win32_aio_finish(waiocb);
    } else {
        aio_bh_schedule_oneshot_full(waiocb->req_ctx, win32_aio_completion_cb_bh, waiocb,
                                     "win32_aio_completion_cb_bh");
    }
}

static void win32_aio_completion_cb(EventNotifier *e)
{
    ZUVOWin32AIOState *s = container_of(e, ZUVOWin32AIOState, e);
    // Cleared before draining: a packet queued during the loop sets the event again, whereas
    // clearing afterwards could lose that wakeup.
    if (!event_notifier_test_and_clear(&s->e)) {
        return;
    }
    for (;;) {
        DWORD count = 0;
        ULONG_PTR key = 0;
        OVERLAPPED *ov = nullptr;
        // A failed transfer also comes with its request block.
        GetQueuedCompletionStatus(s->hIOCP, &count, &key, &ov, 0);
        // With a zero timeout, an empty port gives a null pointer at once, which ends the loop.
        if (!ov) {
            break;
        }
        win32_aio_process_completion(container_of(ov, ZUVOWin32AIOCB, ov), count);
    }
}

BlockAIOCB *win32_aio_submit(BlockDriverState *bs, ZUVOWin32AIOState *aio, HANDLE hfile,
                             uint64_t offset, uint64_t bytes, ZUVOIOVector *qiov,
                             BlockCompletionFunc *cb, void *opaque, int type)
{
    // The limit keeps the later casts to int and DWORD lossless.
    assert(qiov->size == bytes && bytes <= INT_MAX);
    ZUVOWin32AIOCB *waiocb =
        static_cast<ZUVOWin32AIOCB *>(zuvo_aio_get(&win32_aiocb_info, bs, cb, opaque));
    waiocb->nbytes = (int)bytes;
    waiocb->ziov = qiov;
    waiocb->is_read = (type == ZUVO_AIO_READ);
    waiocb->ctx = aio;
    waiocb->req_ctx = zuvo_get_current_aio_context();
    aio_context_ref(waiocb->req_ctx);

    // One transfer of one buffer: a vector of several elements, or one the
    // host cannot take in place, goes through an aligned copy.
    if (qiov->niov > 1 || !win32_aio_iov_is_aligned(bs, qiov)) {
        // An empty request still asks for one byte, so null can only mean that the allocation
        // failed.
        waiocb->buf = zuvo_try_memalign(bdrv_opt_mem_align(bs), bytes ? bytes : 1);
        if (!waiocb->buf) {
            goto out;
        }
        if (type & ZUVO_AIO_WRITE) {
            zuvo_iovec_to_buf(qiov, 0, waiocb->buf, bytes);
        }
        waiocb->is_linear = false;
    } else {
        waiocb->buf = qiov->iov[0].iov_base;
        waiocb->is_linear = true;
    }

    waiocb->ov = OVERLAPPED();
    // The 64-bit offset is split in halves: 0x120000000 becomes Offset 0x20000000 and OffsetHigh
    // 1.
    waiocb->ov.Offset = (DWORD)offset;
    waiocb->ov.OffsetHigh = (DWORD)(offset >> 32);
    waiocb->ov.hEvent = event_notifier_get_handle(&aio->e);

    {
        BOOL ok = type & ZUVO_AIO_READ
                      ? ReadFile(hfile, waiocb->buf, (DWORD)bytes, nullptr, &waiocb->ov)
                      : WriteFile(hfile, waiocb->buf, (DWORD)bytes, nullptr, &waiocb->ov);
        // A transfer that succeeds at once is treated like a pending one: its result is left to
        // the completion handler, and the callback is not called here.
        if (!ok && GetLastError() != ERROR_IO_PENDING) {
            goto out_free_buf;
        }
    }
    return &waiocb->common;

out_free_buf:
    // Only a bounce buffer is ours to free. The callback does not run on this path; null alone
    // tells the caller.
    if (!waiocb->is_linear) {
        zuvo_vfree(waiocb->buf);
    }
out:
    aio_context_unref(waiocb->req_ctx);
    zuvo_aio_unref(waiocb);
    return nullptr;
}

int win32_aio_attach(ZUVOWin32AIOState *aio, HANDLE hfile)
{
    // Given an existing port, this call adds the handle to it instead of creating one. The key is
    // 0 because the handler finds requests by their OVERLAPPED.
    if (CreateIoCompletionPort(hfile, aio->hIOCP, (ULONG_PTR)0, 0) == nullptr) {
        return -EINVAL;
    }
    return 0;
}

void win32_aio_detach_aio_context(ZUVOWin32AIOState *aio, AioContext *old_context)
{
    aio_set_event_notifier(old_context, &aio->e, nullptr, nullptr, nullptr);
    aio->aio_ctx = nullptr;
}

void win32_aio_attach_aio_context(ZUVOWin32AIOState *aio, AioContext *new_context)
{
    aio->aio_ctx = new_context;
    aio_set_event_notifier(new_context, &aio->e, win32_aio_completion_cb, nullptr, nullptr);
}

ZUVOWin32AIOState *win32_aio_init(void)
{
    ZUVOWin32AIOState *s = g_new0(ZUVOWin32AIOState, 1);
    if (event_notifier_init(&s->e, false) < 0) {
        goto out_free_state;
    }
    // INVALID_HANDLE_VALUE with no existing port creates a new one that has no file bound yet.
    s->hIOCP = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    if (s->hIOCP == nullptr) {
        goto out_close_efd;
    }
    return s;

// The labels undo the steps in reverse and fall through, so a port failure also frees the state.
out_close_efd:
    event_notifier_cleanup(&s->e);
out_free_state:
    g_free(s);
    return nullptr;
}

void win32_aio_cleanup(ZUVOWin32AIOState *aio)
{
    assert(!aio->aio_ctx);
    CloseHandle(aio->hIOCP);
    event_notifier_cleanup(&aio->e);
    g_free(aio);
}
