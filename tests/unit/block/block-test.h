// The set-up shared by the block layer's tests: the main loop, the big
// lock held by the test thread (which acts as the main thread), a clean
// call log, and a check that every test releases the nodes it made.
#pragma once

#include "util/osdep.h"
#include "block/block.h"
#include "block/graph-lock.h"
#include "system/bzl.h"
#include "util/aio.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "main-loop-util.h"
#include "test-blockdrv.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

class BlockTest : public testing::Test
{
  protected:
    void SetUp() override
    {
        zuvo_test_init_main_loop();
        if (!bzl_locked()) {
            bzl_lock();
        }
        run_pending();
        test_blockdrv_log().clear();
    }

    void TearDown() override
    {
        run_pending();
        EXPECT_EQ(bdrv_next_all_states(nullptr), nullptr) << "a test left a node behind";
        EXPECT_EQ(bdrv_drain_all_sections(), 0u);
    }

    // Runs the main loop's pending bottom halves and events.
    static void run_pending()
    {
        while (aio_poll(zuvo_get_aio_context(), false)) {
        }
    }

    // The calls logged since the last call of take_log.
    static std::vector<std::string> take_log()
    {
        std::vector<std::string> log;
        log.swap(test_blockdrv_log());
        return log;
    }

    // The error's text (empty for none); the error is freed.
    static std::string take_error(Error *&err)
    {
        std::string msg = err ? error_get_pretty(err) : "";
        error_free(err);
        err = nullptr;
        return msg;
    }
};

// The entries of LOG that start with one of PREFIXES, in order.
inline std::vector<std::string> only(const std::vector<std::string> &log,
                                     std::initializer_list<const char *> prefixes)
{
    std::vector<std::string> out;
    for (const std::string &e : log) {
        for (const char *p : prefixes) {
            if (e.rfind(p, 0) == 0) {
                out.push_back(e);
            }
        }
    }
    return out;
}

// Whether BS is still a live node.
inline bool is_live(BlockDriverState *bs)
{
    for (BlockDriverState *it = bdrv_next_all_states(nullptr); it; it = bdrv_next_all_states(it)) {
        if (it == bs) {
            return true;
        }
    }
    return false;
}

// An edge from PARENT to CHILD under the write lock; CHILD's caller
// reference is kept (the attach consumes one of its own).
inline BdrvChild *test_attach(BlockDriverState *parent, BlockDriverState *child, const char *name,
                              BdrvChildRole role, Error **errp)
{
    bdrv_ref(child);
    bdrv_graph_wrlock_drained();
    BdrvChild *c = bdrv_attach_child(parent, child, name, &child_of_bds, role, errp);
    bdrv_graph_wrunlock();
    return c;
}

inline void test_unref_child(BlockDriverState *parent, BdrvChild *child)
{
    bdrv_graph_wrlock_drained();
    bdrv_unref_child(parent, child);
    bdrv_graph_wrunlock();
}
