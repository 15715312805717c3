// Nodes of the host file drivers for the tests: opened through the open
// path with option dictionaries, requests sent straight to the driver's
// callbacks and waited for in the main loop.
#pragma once

#include "block-test.h"
#include "block/block-drivers.h"
#include "block/block-open.h"
#include "block/file-win32.h"
#include "compat/loop-device.h"
#include "util/host-facts.h"
#include "util/iov.h"
#include "util/option.h"
#include "zobject/zdict.h"
#include "test-util.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

// A buffer aligned for unbuffered transfers.
struct FileTestBuf {
    explicit FileTestBuf(size_t n, int fill = 0) : len(n)
    {
        p = static_cast<uint8_t *>(zuvo_memalign(4096, n ? n : 1));
        memset(p, fill, n);
    }
    ~FileTestBuf() { zuvo_vfree(p); }
    FileTestBuf(const FileTestBuf &) = delete;
    FileTestBuf &operator=(const FileTestBuf &) = delete;
    uint8_t *p;
    size_t len;
};

class FileNodeTest : public BlockTest
{
  protected:
    void SetUp() override
    {
        BlockTest::SetUp();
        saved_ = bdrv_drivers;
        ZLIST_INIT(&bdrv_drivers);
        register_drivers();
    }
    void TearDown() override
    {
        bdrv_drivers = saved_;
        BlockTest::TearDown();
    }
    virtual void register_drivers()
    {
        bdrv_register(&bdrv_file);
        bdrv_register(&bdrv_host_device);
    }

    using Options = std::vector<std::pair<std::string, std::string>>;

    // A node of the flat OPTIONS; null with the error's text in *WHY (when
    // given) on failure.
    static BlockDriverState *open_options(const Options &options, int flags,
                                          std::string *why = nullptr, int *ret = nullptr)
    {
        ZDict *d = zdict_new();
        for (const auto &kv : options) {
            zdict_put_str(d, kv.first.c_str(), kv.second.c_str());
        }
        Error *err = nullptr;
        BlockDriverState *bs = bdrv_open(nullptr, nullptr, d, flags, &err);
        if (why) {
            *why = take_error(err);
        } else if (err) {
            ADD_FAILURE() << error_get_pretty(err);
            error_free(err);
        }
        if (ret) {
            *ret = bs ? 0 : -1;
        }
        return bs;
    }

    // A node of DRIVER on FILENAME with the extra OPTIONS.
    static BlockDriverState *open_node(const std::string &driver, const std::string &filename,
                                       int flags, const Options &options = {},
                                       std::string *why = nullptr, int *ret = nullptr)
    {
        Options all = {{"driver", driver}, {"filename", filename}};
        all.insert(all.end(), options.begin(), options.end());
        return open_options(all, flags, why, ret);
    }

    struct Done {
        bool done = false;
        int ret = 1;
    };
    static void done_cb(void *opaque, int ret)
    {
        Done *d = static_cast<Done *>(opaque);
        d->ret = ret;
        d->done = true;
    }
    // Runs the main loop until D is done.
    static int wait(Done &d)
    {
        while (!d.done) {
            aio_poll(zuvo_get_aio_context(), true);
        }
        return d.ret;
    }

    // One request on the driver: 0 or a negative errno.
    static int rw(BlockDriverState *bs, bool write, int64_t offset, ZUVOIOVector *qiov)
    {
        Done d;
        BlockAIOCB *acb =
            write ? bs->drv->bdrv_aio_pwritev(bs, offset, qiov->size, qiov, 0, done_cb, &d)
                  : bs->drv->bdrv_aio_preadv(bs, offset, qiov->size, qiov, 0, done_cb, &d);
        if (!acb) {
            return -EIO;
        }
        return wait(d);
    }
    static int rw_buf(BlockDriverState *bs, bool write, int64_t offset, void *buf, size_t len)
    {
        ZUVOIOVector qiov;
        zuvo_iovec_init_buf(&qiov, buf, len);
        return rw(bs, write, offset, &qiov);
    }
    static int flush(BlockDriverState *bs)
    {
        Done d;
        if (!bs->drv->bdrv_aio_flush(bs, done_cb, &d)) {
            return -EIO;
        }
        return wait(d);
    }

    using Buf = FileTestBuf;

    static std::string tmp(const std::string &name) { return zuvo_test_tmpdir() + "/" + name; }

    // A file of SIZE bytes, byte i = pattern(i).
    static void make_file(const std::string &path, size_t size)
    {
        std::vector<uint8_t> data(size);
        for (size_t i = 0; i < size; i++) {
            data[i] = pattern(i);
        }
        FILE *f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        if (size) {
            ASSERT_EQ(fwrite(data.data(), 1, size, f), size);
        }
        fclose(f);
    }
    static uint8_t pattern(size_t i) { return (uint8_t)(i * 7 + (i >> 9)); }

    // A command's standard output without its last newline.
    static std::string sh(const std::string &cmd) { return ZuvoTestLoopDevice::run(cmd); }

  private:
    BdrvDrivers saved_ = {};
};
