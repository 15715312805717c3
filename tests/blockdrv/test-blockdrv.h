// Test-only block drivers and parents.  The recording drivers log every
// permission, drain and close call into one shared call log, and can be
// told to refuse a permission check; the fake root parent stands for a
// backend-like user of a node with its own drain answers.
#pragma once

#include "block/block.h"

#include <string>
#include <vector>

// Every call of the recording drivers and the fake parent, in call order:
// "<what>:<node or parent name>[:<details>]".
std::vector<std::string> &test_blockdrv_log();
// Appends "<what>:<name>[:<details>]" to the log.
void test_blockdrv_record(const char *what, const char *name, const std::string &details = "");

// A format driver that supports backing files and gives its children the
// default permissions by role; it also manages children of its own.
extern BlockDriver bdrv_test_recfmt;
// A filter whose filtered child becomes its "file" child...
extern BlockDriver bdrv_test_recfilter;
// ... and one whose filtered child becomes its "backing" child.
extern BlockDriver bdrv_test_recfilter_backing;
// A leaf driver without children (a protocol-like node).
extern BlockDriver bdrv_test_leaf;
// A protocol-like leaf that answers length, information and allocated
// size from its state, counting the length queries.
extern BlockDriver bdrv_test_sized;

// The per-node state of every test driver.
struct TestDrvState {
    // Non-zero: the permission check refuses with this negative errno.
    int refuse_check_perm = 0;
    // What the last commit made effective.
    uint64_t set_perm = 0;
    uint64_t set_shared = 0;
    // Cache invalidation fails while set; inactivation returns this.
    bool fail_invalidate = false;
    int inactivate_ret = 0;
    // What the sized driver answers.
    int64_t length = 0;
    int getlength_calls = 0;
    int cluster_size = 0;
    int64_t allocated = 0;
    // What the sized driver's limit hook sets when non-zero.
    uint32_t max_transfer = 0;
    uint32_t request_alignment = 0;
    // The coroutine the last length query ran in.
    void *getlength_co = nullptr;
};

// A node with DRV as its driver and NAME as its node name (in the list of
// named nodes), opened with FLAGS, LENGTH bytes long at ALIGN.
BlockDriverState *test_node_new(BlockDriver *drv, const char *name,
                                int flags = BDRV_OPEN_READ_WRITE, int64_t length = 1 << 20,
                                uint32_t align = 512);
TestDrvState *test_node_state(BlockDriverState *bs);

// A parent that is not a node, attached with bdrv_root_attach_child.
struct TestRootParent {
    std::string name;
    AioContext *ctx = nullptr; // null: the main context
    // What drained_poll answers while positive (counted down per call).
    int busy_polls = 0;
    int drained_begins = 0;
    int drained_ends = 0;
    int resizes = 0;
    // Whether the parent can follow its node into another context, and
    // whether it refuses to when asked.
    bool movable = false;
    bool refuse_move = false;
    BdrvChild *child = nullptr;
};
// Without change_aio_ctx, and with one that follows the node.
extern const BdrvChildClass test_root_class;
extern const BdrvChildClass test_root_movable_class;

// Attaches ROOT to BS with PERM and SHARED (under the drained write lock);
// the caller's reference on BS is consumed as by every root attach.
BdrvChild *test_root_attach(TestRootParent *root, BlockDriverState *bs, uint64_t perm,
                            uint64_t shared, Error **errp);
// Detaches ROOT's edge under the write lock.
void test_root_detach(TestRootParent *root);
