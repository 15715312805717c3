// A native-I/O "file" node moved to an I/O thread: its completion handler
// follows it, a request completes in the context that submitted it, and
// one submitted from another context is handed back there by a bottom
// half.
#include "file-harness.h"

#include "backends/iothread.h"
#include "util/thread.h"

#include <atomic>

namespace
{

class FileAioContext : public FileNodeTest
{
  protected:
    void SetUp() override
    {
        FileNodeTest::SetUp();
        io = iothread_create("file-move", &error_abort);
        io_ctx = iothread_get_aio_context(io);
    }
    void TearDown() override
    {
        FileNodeTest::TearDown();
        iothread_destroy(io);
    }
    IOThread *io = nullptr;
    AioContext *io_ctx = nullptr;
};

struct Request {
    using Buf = FileTestBuf;
    BlockDriverState *bs = nullptr;
    Buf *buf = nullptr;
    ZUVOIOVector qiov;
    std::atomic<bool> done{false};
    std::atomic<int> ret{1};
    AioContext *completed_in = nullptr;
};

void request_cb(void *opaque, int ret)
{
    Request *r = static_cast<Request *>(opaque);
    r->completed_in = zuvo_get_current_aio_context();
    r->ret = ret;
    r->done = true;
}

void submit_in_iothread(void *opaque)
{
    Request *r = static_cast<Request *>(opaque);
    zuvo_iovec_init_buf(&r->qiov, r->buf->p, r->buf->len);
    if (!r->bs->drv->bdrv_aio_preadv(r->bs, 4096, r->buf->len, &r->qiov, 0, request_cb, r)) {
        r->ret = -EIO;
        r->done = true;
    }
}

TEST_F(FileAioContext, NativeHandlerFollowsTheNode)
{
    std::string path = tmp("img");
    make_file(path, 65536);
    BlockDriverState *bs = open_node("file", path, BDRV_OPEN_READ_WRITE, {{"aio", "native"}});
    ASSERT_NE(bs, nullptr);
    ASSERT_EQ(bdrv_try_change_aio_context(bs, io_ctx, nullptr, &error_abort), 0);

    // Submitted in the I/O thread, completed there.
    Buf buf(4096, 0xee);
    Request r;
    r.bs = bs;
    r.buf = &buf;
    aio_bh_schedule_oneshot(io_ctx, submit_in_iothread, &r);
    for (int i = 0; i < 10000 && !r.done; i++) {
        g_usleep(1000);
    }
    ASSERT_TRUE(r.done) << "the handler did not run in the node's new context";
    EXPECT_EQ(r.ret, 0);
    EXPECT_EQ(r.completed_in, io_ctx);
    EXPECT_EQ(buf.p[0], pattern(4096));

    // Submitted here while the handler lives in the I/O thread: the
    // completion comes back to this context by its bottom half.
    Buf mine(4096, 0xee);
    Request m;
    m.bs = bs;
    m.buf = &mine;
    zuvo_iovec_init_buf(&m.qiov, mine.p, mine.len);
    ASSERT_NE(bs->drv->bdrv_aio_preadv(bs, 8192, mine.len, &m.qiov, 0, request_cb, &m), nullptr);
    for (int i = 0; i < 10000 && !m.done; i++) {
        aio_poll(zuvo_get_aio_context(), false);
        g_usleep(100);
    }
    ASSERT_TRUE(m.done);
    EXPECT_EQ(m.ret, 0);
    EXPECT_EQ(m.completed_in, zuvo_get_aio_context());
    EXPECT_EQ(mine.p[0], pattern(8192));

    ASSERT_EQ(bdrv_try_change_aio_context(bs, zuvo_get_aio_context(), nullptr, &error_abort), 0);
    Buf back(4096, 0xee);
    EXPECT_EQ(rw_buf(bs, false, 0, back.p, back.len), 0);
    EXPECT_EQ(back.p[1], pattern(1));
    bdrv_unref(bs);
}

} // namespace
