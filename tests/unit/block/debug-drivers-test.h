// The set-up of the test and debug drivers' tests: a registry with the
// host file, raw and zcow2 drivers and the four debugging drivers, host
// files in the test's directory, backends opened from flat options, and
// I/O test command lines run with their standard output captured.
#pragma once

#include "file-harness.h"

#include "block/block-backend.h"
#include "block/debug-drivers.h"
#include "block/raw-format.h"
#include "block/zcow2.h"
#include "block/zuvo-io.h"

#include <fstream>
#include <functional>

class DebugDriverTest : public FileNodeTest
{
  protected:
    void register_drivers() override
    {
        FileNodeTest::register_drivers();
        for (BlockDriver *d : {&bdrv_raw, &bdrv_zcow2, &bdrv_null_co, &bdrv_null_aio,
                               &bdrv_blkdebug, &bdrv_blkverify, &bdrv_blkreplay}) {
            bdrv_register(d);
        }
    }
    void TearDown() override
    {
        for (auto it = blks_.rbegin(); it != blks_.rend(); ++it) {
            blk_unref(*it);
        }
        blks_.clear();
        FileNodeTest::TearDown();
    }

    // A host file NAME in the test's directory holding BYTES.
    static std::string host_file(const std::string &name, const std::string &bytes)
    {
        std::string path = zuvo_test_tmpdir() + "/" + name;
        std::ofstream(path, std::ios::binary).write(bytes.data(), (std::streamsize)bytes.size());
        return path;
    }
    // A host file NAME of SIZE zero bytes.
    static std::string zero_file(const std::string &name, size_t size)
    {
        std::string path = host_file(name, "");
        EXPECT_EQ(truncate(path.c_str(), (off_t)size), 0);
        return path;
    }
    static std::string file_bytes(const std::string &path, size_t off, size_t len)
    {
        std::ifstream f(path, std::ios::binary);
        std::string s(len, '\0');
        f.seekg((std::streamoff)off);
        f.read(s.data(), (std::streamsize)len);
        return s;
    }

    // A backend on the node of OPTIONS (freed at the end of the test);
    // null with the error's text in *WHY on failure.
    BlockBackend *open_blk(const Options &options, std::string *why = nullptr,
                           int flags = BDRV_OPEN_READ_WRITE, const char *filename = nullptr)
    {
        ZDict *d = zdict_new();
        for (const auto &kv : options) {
            zdict_put_str(d, kv.first.c_str(), kv.second.c_str());
        }
        Error *err = nullptr;
        BlockBackend *blk = blk_new_open(filename, nullptr, d, flags, &err);
        if (why) {
            *why = take_error(err);
        } else if (err) {
            ADD_FAILURE() << error_get_pretty(err);
            error_free(err);
        }
        if (blk) {
            blks_.push_back(blk);
        }
        return blk;
    }

    struct Result {
        int ret;
        std::string out;
        std::string err;
    };
    // One I/O test command line on BLK; BEFORE runs first, its output
    // captured with the command's.
    static Result io(BlockBackend *blk, const std::string &line,
                     const std::function<void()> &before = nullptr)
    {
        Error *err = nullptr;
        testing::internal::CaptureStdout();
        if (before) {
            before();
        }
        int ret = zuvoio_command(blk, line.c_str(), &err);
        std::string out = testing::internal::GetCapturedStdout();
        return {ret, out, take_error(err)};
    }

    // An asynchronous request on a backend, waited for in the main loop.
    struct AioReq {
        std::vector<uint8_t> buf;
        ZUVOIOVector ziov = {};
        bool done = false;
        int ret = 1;
        int64_t submitted_ns = 0;
        int64_t completed_ns = 0;
        AioReq(size_t len, uint8_t fill) : buf(len, fill)
        {
            zuvo_iovec_init_buf(&ziov, buf.data(), buf.size());
        }
        static void cb(void *opaque, int ret)
        {
            AioReq *r = static_cast<AioReq *>(opaque);
            r->ret = ret;
            r->done = true;
            r->completed_ns = zuvo_clock_get_ns(ZUVO_CLOCK_REALTIME);
        }
        void read(BlockBackend *blk, int64_t offset)
        {
            submitted_ns = zuvo_clock_get_ns(ZUVO_CLOCK_REALTIME);
            blk_aio_preadv(blk, offset, &ziov, (BdrvRequestFlags)0, cb, this);
        }
        void write(BlockBackend *blk, int64_t offset)
        {
            submitted_ns = zuvo_clock_get_ns(ZUVO_CLOCK_REALTIME);
            blk_aio_pwritev(blk, offset, &ziov, (BdrvRequestFlags)0, cb, this);
        }
    };
    // Runs the main loop until PRED holds.
    template <typename Pred> static void poll_until(Pred pred)
    {
        while (!pred()) {
            aio_poll(zuvo_get_aio_context(), true);
        }
    }

    std::vector<BlockBackend *> blks_;
};
