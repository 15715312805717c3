// The set-up of the request-path tests: one "test-io" node under a fake
// root parent that holds the permissions a device would, and a way to run
// request code in a coroutine under the graph read lock.
#pragma once

#include "block-test.h"
#include "block/block_int-io.h"
#include "test-io-driver.h"
#include "util/coroutine.h"
#include "util/host-facts.h"

#include <algorithm>

#include <functional>

inline void run_co(std::function<void()> f)
{
    test_run_co(std::move(f));
}

// A byte pattern that tells writers and offsets apart.
inline std::vector<uint8_t> pattern(size_t len, uint8_t seed)
{
    std::vector<uint8_t> v(len);
    for (size_t i = 0; i < len; i++) {
        v[i] = (uint8_t)(seed * 31 + i * 7 + (i >> 8));
    }
    return v;
}

class IoTest : public BlockTest
{
  protected:
    void TearDown() override
    {
        drop();
        BlockTest::TearDown();
    }

    // Makes the node with IO's settings and attaches the root with PERM.
    void make(int flags = BDRV_OPEN_READ_WRITE,
              uint64_t perm = BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE | BLK_PERM_RESIZE)
    {
        bs = test_io_node_new(&io, flags);
        root.name = "dev";
        child = test_root_attach(&root, bs, perm, BLK_PERM_ALL, &error_abort);
        io.calls.clear();
    }

    void drop()
    {
        if (child) {
            test_root_detach(&root);
            child = nullptr;
            bs = nullptr;
        }
    }

    int read(int64_t offset, std::vector<uint8_t> &buf, int flags = 0)
    {
        int ret = 0;
        run_co([&] { ret = bdrv_co_pread(child, offset, buf.size(), buf.data(), flags); });
        return ret;
    }

    int write(int64_t offset, const std::vector<uint8_t> &buf, int flags = 0)
    {
        int ret = 0;
        run_co([&] { ret = bdrv_co_pwrite(child, offset, buf.size(), buf.data(), flags); });
        return ret;
    }

    int zero(int64_t offset, int64_t bytes, int flags = 0)
    {
        int ret = 0;
        run_co([&] { ret = bdrv_co_pwrite_zeroes(child, offset, bytes, flags); });
        return ret;
    }

    int flush()
    {
        int ret = 0;
        run_co([&] { ret = bdrv_co_flush(bs); });
        return ret;
    }

  public:
    TestIo io;
    TestRootParent root;
    BlockDriverState *bs = nullptr;
    BdrvChild *child = nullptr;
};
