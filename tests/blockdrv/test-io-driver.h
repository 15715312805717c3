// A recording protocol driver over an in-memory medium for request-path
// tests.  Every read, write, zero write, discard-free flush and status
// call reaches the medium through hooks that a test switches on or off
// and limits it sets; each call is logged with its range and flags, can
// fail with an injected error, and may yield on its way so that other
// requests run in between.  Calls that break the node's alignment or
// transfer limit are counted.
#pragma once

#include "block/block_int-io.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct TestIoCall {
    // "read", "write", "zero", "compressed", "flush", "flush_os",
    // "flush_disk", "aio_flush".
    std::string op;
    int64_t offset = 0;
    int64_t bytes = 0;
    int flags = 0;
    int niov = 0;
    bool operator==(const TestIoCall &o) const
    {
        return op == o.op && offset == o.offset && bytes == o.bytes && flags == o.flags;
    }
};
std::ostream &operator<<(std::ostream &os, const TestIoCall &c);

// The calls of CALLS whose op is one of OPS, in order.
std::vector<TestIoCall> test_io_calls_only(const std::vector<TestIoCall> &calls,
                                           std::initializer_list<const char *> ops);

// Runs BODY in a new coroutine of the main context with the graph read
// lock held, polling until it returned.
void test_run_co(std::function<void()> body);

// The interface a driver offers for reads and for writes.
enum class TestIoIface { part, vec, aio, sectors, none };
// The flush hooks a driver offers.
enum class TestIoFlush { to_disk, to_os_and_disk, all_layers, aio, none };

// An error a call returns instead of doing its work.
struct TestIoFault {
    std::string op;
    // The call must cover this byte (-1: any call).
    int64_t offset = -1;
    int error = -EIO;
    // How many calls fail (-1: all of them).
    int times = 1;
};

struct TestIo {
    std::string name = "io";
    std::vector<uint8_t> data;
    std::vector<TestIoCall> calls;

    // Hooks, chosen before the node is made.
    TestIoIface read_iface = TestIoIface::part;
    TestIoIface write_iface = TestIoIface::part;
    TestIoFlush flush = TestIoFlush::to_disk;
    bool zero_hook = true;
    bool compressed_hook = false;
    // The asynchronous interface returns no handle.
    bool aio_no_handle = false;

    // Limits and flags given to the node.
    uint32_t request_alignment = 512;
    uint32_t max_transfer = 0;
    uint32_t pwrite_zeroes_alignment = 0;
    int64_t max_pwrite_zeroes = 0;
    int cluster_size = 0;
    int subcluster_size = 0;
    unsigned int supported_read_flags = 0;
    unsigned int supported_write_flags = 0;
    unsigned int supported_zero_flags = 0;

    // The zero hook refuses pieces not aligned to this with -EINVAL (0:
    // none), or refuses everything with -ENOTSUP.
    uint32_t zero_reject_unaligned = 0;
    bool zero_enotsup = false;

    std::vector<TestIoFault> faults;
    // Each data call yields once to the node's context before it touches
    // the medium (and reads once more after copying it out).
    bool yield_calls = false;

    // The status hook answers from these extents (aligned to the node),
    // and DATA | OFFSET_VALID elsewhere.
    struct Extent {
        int64_t offset, bytes;
        int status;
    };
    bool status_hook = false;
    std::vector<Extent> extents;
    // Discards (which clear the range), truncation (which sets the length),
    // offloaded copies between two such nodes, ioctls, zones and the VM-
    // state area.
    bool discard_hook = false;
    uint32_t discard_reject_unaligned = 0;
    bool truncate_hook = false;
    bool copy_range_hooks = false;
    bool ioctl_hook = false;
    bool aio_ioctl_hook = false;
    bool zone_hooks = false;
    bool vmstate_hooks = false;
    std::vector<uint8_t> vmstate;
    // Buffer registration; a refusal fails with an error.
    bool register_hooks = false;
    bool refuse_register = false;
    // Refuses only buffers of this size (0: none).
    size_t refuse_register_size = 0;

    // Calls that broke the alignment or the transfer limit.
    int violations = 0;
    // The offset of the running coroutine's tracked request as the last
    // data write found it (-1: none).
    int64_t self_request_offset = -1;
    // Flush hooks running now, and the most that ever ran at once.
    int active_flushes = 0;
    int max_active_flushes = 0;

    BlockDriver drv = {};
    BlockDriverState *bs = nullptr;

    // The calls whose op is one of OPS, in order.
    std::vector<TestIoCall> only(std::initializer_list<const char *> ops) const
    {
        return test_io_calls_only(calls, ops);
    }
};

// A format over a "file" child (which holds the data at the same
// offsets) with an optional "backing" child: clusters are unallocated
// (read from the backing node, or as zero without one), data, or zero.
// Its status answers per cluster; its reads fall through to the backing
// node cluster by cluster.  Calls are logged like TestIo's.
struct TestCow {
    std::string name = "cow";
    int64_t cluster_size = 65536;
    int64_t length = 0;
    enum : uint8_t { UNALLOCATED, DATA, ZERO };
    std::vector<uint8_t> clusters;
    std::vector<TestIoCall> calls;
    bool zero_hook = true;
    // Status calls after this many fail with -EIO (-1: none fail).
    int status_fail_after = -1;
    int status_calls = 0;
    BlockDriver drv = {};
    BlockDriverState *bs = nullptr;
    std::vector<TestIoCall> only(std::initializer_list<const char *> ops) const
    {
        return test_io_calls_only(calls, ops);
    }
};
// Makes COW's node over FILE (and BACKING when not null), taking the
// caller's references to both; LENGTH and CLUSTER_SIZE come from COW.
BlockDriverState *test_cow_node_new(TestCow *cow, BlockDriverState *file,
                                    BlockDriverState *backing);

// Makes IO's node (named IO->name, opened with FLAGS) over IO->data with
// the hooks and limits IO gives; IO must outlive the node.
BlockDriverState *test_io_node_new(TestIo *io, int flags = BDRV_OPEN_READ_WRITE);
TestIo *test_io_of(BlockDriverState *bs);
