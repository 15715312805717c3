// Internal snapshots of the machine over "snapdrive" nodes: the block
// channel's table, saving with its record and its refusals, the failures
// that must not leave a snapshot behind or destroy an older one, loading
// with its refusals, and crafted VM-state areas.
#include "util/osdep.h"
#include "block/block-backend-global-state.h"
#include "block/block-backend-io.h"
#include "block/block.h"
#include "block/graph-lock.h"
#include "block/block-drivers.h"
#include "zobject/zdict.h"
#include "block/snapshot.h"
#include "migration/channel-block.h"
#include "migration/migration.h"
#include "migration/misc.h"
#include "migration/snapshot.h"
#include "migration/vmstate-register.h"
#include "migration/vmstate-ram.h"
#include "util/cutils.h"
#include "migration/vmstate.h"
#include "hw/core/zdev.h"
#include "monitor/hmp.h"
#include "monitor/monitor-hmp-new.h"
#include "monitor/monitor-internal.h"
#include "util/readline.h"
#include "replay/replay.h"
#include "system/address-spaces.h"
#include "system/bzl.h"
#include "system/memory.h"
#include "system/memory-access.h"
#include "system/runstate.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/module.h"
#include "zom/object.h"
#include "util/timer.h"
#include "zapi/zapi-builtin-types.h"
#include "zapi/zapi-commands-migration.h"

#include "main-loop-util.h"
#include "migration/migration-object.h"
#include "migration/stream-mutate.h"
#include "snap-drive.h"

#include "migration/hmp-completions.h"

#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <string>
#include <vector>
#include "test-util.h"

namespace
{

// Stand-alone device state; the counters start at zero, so a test that sets nothing saves zeros.
struct TestDevice {
    uint32_t counter = 0;
    uint32_t other = 0;
};

// Describes both counters. SetUp registers it for the fixture's dev, so each save in these tests
// carries this section.
const VMStateDescription vmstate_test_device = {
    .name = "snaptest",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields =
        (const VMStateField[]){
            VMSTATE_UINT32(counter, TestDevice),
            VMSTATE_UINT32(other, TestDevice),
            VMSTATE_END_OF_LIST(),
        },
};

// Registered only around one save, to put a section into the stream that the loading side no
// longer knows.
const VMStateDescription vmstate_extra = {
    .name = "snapextra",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields =
        (const VMStateField[]){
            VMSTATE_UINT32(counter, TestDevice),
            VMSTATE_END_OF_LIST(),
        },
};

// It has no fields because it is not meant to reach a stream: being registered is enough to make a
// save refuse.
const VMStateDescription vmstate_unmigratable = {
    .name = "snapnomig",
    .unmigratable = true,
};

// Takes the pointer by reference, frees the error and clears it, so one variable can serve several
// calls in a test. Without an error the result is "", which lets a test check that a failure did
// set a message.
std::string take_error(Error *&err)
{
    std::string msg = err ? error_get_pretty(err) : "";
    error_free(err);
    err = nullptr;
    return msg;
}

strList *list_of(std::initializer_list<const char *> names)
{
    // tail points at the link to fill next, so the names keep their order and an empty list gives
    // a null head. Nodes and strings are GLib allocations that zapi_free_strList releases.
    strList *head = nullptr, **tail = &head;
    for (const char *n : names) {
        *tail = g_new0(strList, 1);
        (*tail)->value = g_strdup(n);
        tail = &(*tail)->next;
    }
    return head;
}

// Gives each test a running machine with one registered device and a 64-page RAM region. The main
// loop, machine and RAM live for the whole process, while dev and the drives belong to a single
// test; RAM contents therefore carry over, and a test that checks them must fill them first.
class Snapshot : public testing::Test
{
  protected:
    void SetUp() override
    {
        zuvo_test_init_main_loop();
        // The lock stays held from one test to the next, so only the first one takes it.
        if (!bzl_locked()) {
            bzl_lock();
        }
        // The initializer of a function-local static runs once per process; running it for each
        // test would add the machine container and map the RAM region again.
        static bool ready = [] {
            runstate_init();
            module_call_init(MODULE_INIT_ZOM);
            Object *machine = object_property_add_new_container(object_get_root(), "machine");
            object_property_add_new_container(machine, "unattached");
            // Guest RAM travels in the snapshot page by page.
            machine_memory_init();
            MemoryRegion *mr = g_new0(MemoryRegion, 1);
            memory_region_init_ram(mr, nullptr, "snap-ram", kRamSize, &error_abort);
            memory_region_add_subregion(get_system_memory(), 0x100000, mr);
            // Host address of the region, through which tests change guest memory directly.
            ram = static_cast<uint8_t *>(memory_region_get_ram_ptr(mr));
            return true;
        }();
        (void)ready;
        zuvo_test_migration_object();
        // dev is a member of a fixture object that is new for each test, so its address has to be
        // registered here and unregistered in TearDown.
        ASSERT_EQ(vmstate_register_with_alias_id(nullptr, 0, &vmstate_test_device, &dev, -1, 0,
                                                 &error_abort),
                  0);
        // On the first test the machine has not been started yet.
        if (!runstate_is_running()) {
            vm_start();
        }
        ASSERT_TRUE(runstate_is_running());
    }
    void TearDown() override
    {
        // dev goes away with the fixture, so its section must go before that.
        vmstate_unregister(nullptr, &vmstate_test_device, &dev);
        for (BlockBackend *blk : blks) {
            // The monitor's name is dropped first, then the reference that the fixture got when
            // the drive was made.
            monitor_remove_blk(blk);
            blk_unref(blk);
        }
        // Runs pending work until a pass makes no progress, so that deferred releases are done
        // before the check for leftover nodes.
        while (aio_poll(zuvo_get_aio_context(), false)) {
        }
        EXPECT_EQ(bdrv_next_all_states(nullptr), nullptr) << "a node was left behind";
        // Tests that end in a failed load leave the machine in "restore-vm"; the next one expects
        // it running.
        if (!runstate_is_running()) {
            vm_start();
        }
    }
    BlockBackend *drive(const char *name, bool read_only = false)
    {
        // Creation order matters: without a chosen VM-state node, the first drive that can take
        // snapshots receives the machine state.
        blks.push_back(snapdrive_new(name, read_only));
        return blks.back();
    }
    BlockBackend *plain(const char *name)
    {
        blks.push_back(plaindrive_new(name));
        return blks.back();
    }
    static std::vector<std::string> names(BlockBackend *blk)
    {
        // Names come in creation order. The backend must come from drive() or plain(), because its
        // node's opaque data is read as SnapDriveState.
        std::vector<std::string> out;
        for (const SnapDriveSnapshot &s : snapdrive_state(blk)->snapshots) {
            out.push_back(s.info.name);
        }
        return out;
    }
    static const SnapDriveSnapshot *find(BlockBackend *blk, const char *name)
    {
        // The pointer goes into the node's vector, so it must not be kept across a save or a
        // delete on that drive.
        for (const SnapDriveSnapshot &s : snapdrive_state(blk)->snapshots) {
            if (!strcmp(s.info.name, name)) {
                return &s;
            }
        }
        return nullptr;
    }
    // Saves NAME with the human monitor's settings.
    static bool save(const char *name, Error **errp, bool overwrite = true,
                     const char *vmstate = nullptr)
    {
        // The false and null pair means that no device list is given, so the snapshot covers the
        // machine's drives in general.
        return save_snapshot(name, overwrite, vmstate, false, nullptr, errp);
    }
    // Loads NAME as the human monitor does: stopped into "restore-vm",
    // resumed only after success.
    static bool load(const char *name, Error **errp, const char *vmstate = nullptr)
    {
        // Read before vm_stop changes it. A machine that was paused comes back paused, one that
        // was running comes back running; after a failure nothing is resumed and the caller has to
        // start it.
        RunState saved = runstate_get();
        vm_stop(RUN_STATE_RESTORE_VM);
        bool ok = load_snapshot(name, vmstate, false, nullptr, errp);
        if (ok) {
            load_snapshot_resume(saved);
        }
        return ok;
    }

    // 262144 bytes, 64 pages of 4096; small enough to compare byte by byte.
    static constexpr uint64_t kRamSize = 64 * 4096;
    // Static because the region behind it is set up once and shared by the tests.
    static inline uint8_t *ram = nullptr;
    TestDevice dev;
    // The drives TearDown has to release. A test that releases them itself must clear this, or
    // they would be released twice.
    std::vector<BlockBackend *> blks;
};

// ---- The block channel ----

TEST_F(Snapshot, BlockChannelTable)
{
    BlockBackend *blk = drive("d0");
    BlockDriverState *bs = blk_bs(blk);
    // Baseline for the reference checks: the channel adds one, and a successful close or the last
    // unref must return to this count.
    int refs = bs->refcnt;
    ZIOChannelBlock *bioc = zio_channel_block_new(bs);
    ZIOChannel *ioc = ZIO_CHANNEL(bioc);
    EXPECT_EQ(bs->refcnt, refs + 1);
    EXPECT_TRUE(zio_channel_has_feature(ioc, ZIO_CHANNEL_FEATURE_SEEKABLE));
    EXPECT_FALSE(zio_channel_has_feature(ioc, ZIO_CHANNEL_FEATURE_SHUTDOWN));
    EXPECT_FALSE(zio_channel_has_feature(ioc, ZIO_CHANNEL_FEATURE_FD_PASS));
    Error *err = nullptr;

    // Seeks: never from the end.
    EXPECT_EQ(zio_channel_io_seek(ioc, 0, SEEK_END, &err), -1);
    EXPECT_EQ(take_error(err), "Size of VMstate region is unknown");
    EXPECT_EQ(zio_channel_io_seek(ioc, 50, SEEK_SET, &error_abort), 50);
    EXPECT_EQ(zio_channel_io_seek(ioc, 100, SEEK_CUR, &error_abort), 150);
    // 50 from the absolute seek plus 100 from the relative one.
    EXPECT_EQ(bioc->offset, 150);

    EXPECT_FALSE(zio_channel_set_blocking(ioc, false, &err));
    EXPECT_EQ(take_error(err), "Non-blocking mode not supported for block devices");
    EXPECT_TRUE(zio_channel_set_blocking(ioc, true, &error_abort));

    // Writes and reads at the offset move it; the positioned forms do not.
    EXPECT_EQ(zio_channel_io_seek(ioc, 0, SEEK_SET, &error_abort), 0);
    char hello[] = "hello";
    EXPECT_EQ(zio_channel_write(ioc, hello, 5, &error_abort), 5);
    EXPECT_EQ(bioc->offset, 5);
    char at[] = "XY";
    // Two bytes at position 1 replace "el", which turns "hello" into "hXYlo" while the offset
    // stays at 5.
    EXPECT_EQ(zio_channel_pwrite(ioc, at, 2, 1, &error_abort), 2);
    EXPECT_EQ(bioc->offset, 5);
    // A full-size read past the written state: zeros after it.
    EXPECT_EQ(zio_channel_io_seek(ioc, 0, SEEK_SET, &error_abort), 0);
    char buf[16];
    // Filled with a non-zero byte so that zeros found later must have been written by the read.
    memset(buf, 0x55, sizeof(buf));
    EXPECT_EQ(zio_channel_read(ioc, buf, sizeof(buf), &error_abort), 16);
    // The length is given explicitly, since a string built from the bare literal would end at its
    // first zero. 5 written bytes and 11 zeros make 16.
    EXPECT_EQ(std::string(buf, 16), std::string("hXYlo\0\0\0\0\0\0\0\0\0\0\0", 16));
    EXPECT_EQ(bioc->offset, 16);
    // Position 3 holds "lo", the last two written bytes; the other two are zeros from past the
    // end.
    EXPECT_EQ(zio_channel_pread(ioc, buf, 4, 3, &error_abort), 4);
    EXPECT_EQ(std::string(buf, 4), std::string("lo\0\0", 4));
    EXPECT_EQ(bioc->offset, 16);

    // A failing VM-state write names the call and the system error.
    snapdrive_state(blk)->save_vmstate_ret = -ENOSPC;
    EXPECT_EQ(zio_channel_write(ioc, hello, 5, &err), -1);
    EXPECT_EQ(take_error(err), "bdrv_writev_vmstate failed: No space left on device");
    // The failed write did not move the offset.
    EXPECT_EQ(bioc->offset, 16);
    snapdrive_state(blk)->save_vmstate_ret = 0;

    // Close flushes; a failed flush keeps the node.
    snapdrive_state(blk)->flush_ret = -EIO;
    EXPECT_EQ(zio_channel_close(ioc, &err), -1);
    EXPECT_EQ(take_error(err), "Unable to flush VMState: Input/output error");
    // Because the node is still attached, the same channel can be closed again once the flush
    // works.
    EXPECT_EQ(bioc->bs, bs);
    snapdrive_state(blk)->flush_ret = 0;
    EXPECT_EQ(zio_channel_close(ioc, &error_abort), 0);
    EXPECT_EQ(bioc->bs, nullptr);
    EXPECT_EQ(bioc->offset, 0);
    // Checked before the object is dropped, so it is the close that gave the reference back.
    EXPECT_EQ(bs->refcnt, refs);
    object_unref(OBJECT(ioc));

    // Dropped unclosed, the channel still gives its reference back.
    ioc = ZIO_CHANNEL(zio_channel_block_new(bs));
    object_unref(OBJECT(ioc));
    EXPECT_EQ(bs->refcnt, refs);
}

// The same table over a real zcow2 image, whose VM-state area lies beyond
// the guest's data.
TEST_F(Snapshot, BlockChannelOverZcow2)
{
    // Registers the block drivers once per process; the open below needs the "zcow2" one. The
    // other tests set their driver pointer directly and do without it.
    static bool drivers = [] {
        bdrv_init();
        return true;
    }();
    (void)drivers;
    std::string path = zuvo_test_tmpdir() + "/channel.zcow2";
    // Builds an empty image of 1 MiB with the functional tests' Python helper. A non-zero exit of
    // the command stops the test with the command as its message.
    std::string cmd = "python3 -c 'import sys; sys.path.insert(0, \"" ZUVO_SOURCE_DIR
                      "/tests/functional\"); import zcow2img; "
                      "open(\"" + path + "\", \"wb\").write(zcow2img.pack(b\"\", 16, "
                      "size=1 << 20)[0])'";
    ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
    ZDict *opts = zdict_new();
    zdict_put_str(opts, "driver", "zcow2");
    Error *err = nullptr;
    BlockBackend *blk = blk_new_open(path.c_str(), nullptr, opts, BDRV_OPEN_READ_WRITE, &err);
    ASSERT_NE(blk, nullptr) << take_error(err);
    ASSERT_TRUE(monitor_add_blk(blk, "z0", &error_abort));
    // From here TearDown releases the backend, even when an assertion ends the test early.
    blks.push_back(blk);
    ZIOChannel *ioc = ZIO_CHANNEL(zio_channel_block_new(blk_bs(blk)));

    EXPECT_EQ(zio_channel_io_seek(ioc, 0, SEEK_END, &err), -1);
    EXPECT_EQ(take_error(err), "Size of VMstate region is unknown");
    EXPECT_EQ(zio_channel_io_seek(ioc, 50, SEEK_SET, &error_abort), 50);
    EXPECT_EQ(zio_channel_io_seek(ioc, 100, SEEK_CUR, &error_abort), 150);
    EXPECT_FALSE(zio_channel_set_blocking(ioc, false, &err));
    EXPECT_EQ(take_error(err), "Non-blocking mode not supported for block devices");
    std::vector<char> state(70000);
    for (size_t i = 0; i < state.size(); i++) {
        // Neighbouring bytes differ, 1, 14, 27 and so on, so shifted data shows up as a mismatch.
        state[i] = char(i * 13 + 1);
    }
    EXPECT_EQ(zio_channel_io_seek(ioc, 0, SEEK_SET, &error_abort), 0);
    ASSERT_EQ(zio_channel_write_all(ioc, state.data(), state.size(), &error_abort), 0);
    // Read back, and on past the written state in full.
    std::vector<char> back(state.size() + 4096, 0x55);
    EXPECT_EQ(zio_channel_pread(ioc, back.data(), back.size(), 0, &error_abort),
              ssize_t(back.size()));
    // This compares the 70000 written bytes. The zeros after them are compared by the loop of
    // small reads below.
    EXPECT_TRUE(std::equal(state.begin(), state.end(), back.begin()));
    // Small reads in a row, across the stretches fetched ahead, and a write
    // in between that they must see.
    EXPECT_EQ(zio_channel_io_seek(ioc, 0, SEEK_SET, &error_abort), 0);
    char piece[1000];
    ASSERT_EQ(zio_channel_read(ioc, piece, sizeof(piece), &error_abort), 1000);
    char changed[] = "CHANGED";
    // Bytes 1000 to 1006 are the very next ones the sequential reader wants. Data fetched ahead by
    // the first read would be stale here unless the write is taken into account.
    ASSERT_EQ(zio_channel_pwrite(ioc, changed, 7, 1000, &error_abort), 7);
    // The expected contents grow with zeros to 9 MiB, far beyond the 70000 bytes written, and then
    // get the same change as the image.
    state.resize(9 << 20, 0);
    memcpy(state.data() + 1000, changed, 7);
    size_t bad = 0;
    // The channel's offset is already 1000 after the first read, so at starts there to match. 9
    // MiB is not a multiple of 1000: the last 184 bytes are left out.
    for (size_t at = 1000; at + sizeof(piece) <= state.size(); at += sizeof(piece)) {
        ASSERT_EQ(zio_channel_read(ioc, piece, sizeof(piece), &error_abort), 1000);
        // Mismatches are counted and checked once, so that a broken read does not print thousands
        // of failures.
        bad += memcmp(piece, state.data() + at, sizeof(piece)) != 0;
    }
    EXPECT_EQ(bad, 0u);
    // Reads large enough to go straight into the caller's memory, among
    // small ones served from what was fetched ahead, at and beside it, and
    // after a write into both.
    for (size_t i = 0; i < state.size(); i += 4096) {
        // Marks the first byte of each 4096-byte block with the low byte of its number, so a block
        // from the wrong place is noticed: block 3 gets 3, block 300 gets 44.
        state[i] = char(i >> 12);
    }
    ASSERT_EQ(zio_channel_pwrite(ioc, state.data(), state.size(), 0, &error_abort),
              ssize_t(state.size()));
    struct Read {
        size_t at, len;
    };
    // The order matters, since each read meets what the earlier ones left fetched. The second
    // starts where the first ended, and the third where the second did. Two start at the same
    // unaligned byte, one short and one of 3 MiB. One ends exactly at 9 MiB, and the last is a
    // single byte below 128 KiB, a length the fourth has in full.
    for (const Read &r : std::initializer_list<Read>{{0, 200 << 10},
                                                     {200 << 10, 1000},
                                                     {(200 << 10) + 1000, 300 << 10},
                                                     {100 << 10, 128 << 10},
                                                     {(4 << 20) + 7, 5000},
                                                     {(4 << 20) + 7, 3 << 20},
                                                     {(9 << 20) - (256 << 10), 256 << 10},
                                                     {3 << 20, (128 << 10) - 1}}) {
        std::vector<char> got(r.len, 0x55);
        ASSERT_EQ(zio_channel_pread(ioc, got.data(), r.len, off_t(r.at), &error_abort),
                  ssize_t(r.len));
        EXPECT_TRUE(std::equal(got.begin(), got.end(), state.begin() + ssize_t(r.at)))
            << r.len << " bytes at " << r.at;
        // The write lands 3 bytes into the next two reads, which both start at 4 MiB + 7: the
        // 5000-byte one and the 3 MiB one.
        if (r.at == 100 << 10) {
            // Both the stretch fetched ahead and the next direct read see it.
            ASSERT_EQ(zio_channel_pwrite(ioc, changed, 7, off_t((4 << 20) + 10), &error_abort),
                      7);
            // The expected bytes must follow the write, or both later comparisons would fail.
            memcpy(state.data() + (4 << 20) + 10, changed, 7);
        }
    }
    EXPECT_EQ(zio_channel_close(ioc, &error_abort), 0);
    object_unref(OBJECT(ioc));

    // A whole machine save and load through the image.
    dev = {11, 12};
    ASSERT_TRUE(save("s1", &err)) << take_error(err);
    ZUVOSnapshotInfo sn;
    ASSERT_EQ(bdrv_snapshot_find(blk_bs(blk), &sn, "s1"), 0);
    EXPECT_GT(sn.vm_state_size, 0u);
    EXPECT_EQ(sn.icount, UINT64_MAX);
    // Cleared so that 11 and 12 can only come back from the image.
    dev = {0, 0};
    ASSERT_TRUE(load("s1", &err)) << take_error(err);
    EXPECT_EQ(dev.counter, 11u);
    EXPECT_EQ(dev.other, 12u);
    ASSERT_TRUE(delete_snapshot("s1", false, nullptr, &err)) << take_error(err);
    // A negative result means the name is not found.
    EXPECT_LT(bdrv_snapshot_find(blk_bs(blk), &sn, "s1"), 0);
}

// ---- Saving and loading ----

TEST_F(Snapshot, SaveAndLoadWithTheRecord)
{
    // d0 is made first and so gets the machine state; d1 gets a disk snapshot alone.
    BlockBackend *d0 = drive("d0"), *d1 = drive("d1");
    dev = {3, 33};
    for (uint64_t i = 0; i < kRamSize; i++) {
        // Adding the page number makes pages differ. i * 7 alone repeats every 256 bytes, so all
        // pages would look alike; with it page 0 starts with 0 and page 1 with 1, and a swapped
        // page is caught.
        ram[i] = uint8_t(i * 7 + (i >> 12));
    }
    // Taken before the save, with a second reading after it, because the exact second of the
    // record is not known; it has to lie between them.
    int64_t before = g_get_real_time() / G_USEC_PER_SEC;
    int64_t clock_before = zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL);
    Error *err = nullptr;
    ASSERT_TRUE(save("s1", &err)) << take_error(err);
    int64_t after = g_get_real_time() / G_USEC_PER_SEC;
    EXPECT_TRUE(runstate_is_running());

    const SnapDriveSnapshot *s0 = find(d0, "s1"), *s1 = find(d1, "s1");
    ASSERT_NE(s0, nullptr);
    ASSERT_NE(s1, nullptr);
    // The state goes to the first drive only.
    EXPECT_GT(s0->info.vm_state_size, 0u);
    // What the driver stored is exactly as long as the recorded size, so nothing of the stream was
    // lost.
    EXPECT_EQ(s0->vmstate.size(), s0->info.vm_state_size);
    EXPECT_EQ(s1->info.vm_state_size, 0u);
    EXPECT_EQ(s0->info.icount, UINT64_MAX) << "all ones without record/replay";
    EXPECT_GE(int64_t(s0->info.date_sec), before);
    EXPECT_LE(int64_t(s0->info.date_sec), after);
    EXPECT_LT(s0->info.date_nsec, 1000000000u);
    EXPECT_EQ(s0->info.date_nsec % 1000, 0u) << "microseconds times 1000";
    EXPECT_GE(int64_t(s0->info.vm_clock_nsec), clock_before);
    // The virtual clock may have moved on since the save, so this is an upper bound, not an
    // equality.
    EXPECT_LE(int64_t(s0->info.vm_clock_nsec), zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL));
    // The drives share one record time, which marks their snapshots as one set.
    EXPECT_EQ(s1->info.date_sec, s0->info.date_sec);
    // The stream starts with its magic.
    ASSERT_GE(s0->vmstate.size(), 4u);
    EXPECT_EQ(std::string(s0->vmstate.begin(), s0->vmstate.begin() + 4), "ZEVM");
    EXPECT_EQ(migrate_get_current()->state, MIGRATION_STATUS_COMPLETED);
    // The stream's file must not stay attached to the migration object once the save is over.
    EXPECT_EQ(migrate_get_current()->to_dst_file, nullptr);

    // Device and RAM both get values that the saved state does not have, so the checks after the
    // load cannot pass by accident.
    dev = {4, 44};
    memset(ram, 0xee, kRamSize);
    ASSERT_TRUE(load("s1", &err)) << take_error(err);
    EXPECT_EQ(dev.counter, 3u);
    EXPECT_EQ(dev.other, 33u);
    uint64_t bad = 0;
    for (uint64_t i = 0; i < kRamSize; i++) {
        bad += ram[i] != uint8_t(i * 7 + (i >> 12));
    }
    EXPECT_EQ(bad, 0u) << "guest RAM comes back";
    EXPECT_TRUE(runstate_is_running());

    // Loading while paused leaves the machine paused.
    vm_stop(RUN_STATE_PAUSED);
    dev = {5, 55};
    ASSERT_TRUE(load("s1", &err)) << take_error(err);
    // The device is restored to 3 although the machine was not running when the load began.
    EXPECT_EQ(dev.counter, 3u);
    EXPECT_TRUE(runstate_check(RUN_STATE_PAUSED));
}

TEST_F(Snapshot, UnnamedSaveIsNamedFromTheLocalTime)
{
    BlockBackend *d0 = drive("d0");
    Error *err = nullptr;
    ASSERT_TRUE(save(nullptr, &err)) << take_error(err);
    std::vector<std::string> n = names(d0);
    ASSERT_EQ(n.size(), 1u);
    // "vm-" and 14 digits: four for the year and two each for month, day, hour, minute and second.
    EXPECT_TRUE(std::regex_match(n[0], std::regex("vm-[0-9]{14}"))) << n[0];
    // The expected name is computed from the recorded second rather than from the clock now, so a
    // slow run cannot make the two differ.
    time_t secs = time_t(snapdrive_state(d0)->snapshots[0].info.date_sec);
    struct tm tm;
    localtime_r(&secs, &tm);
    char expect[32];
    strftime(expect, sizeof(expect), "vm-%Y%m%d%H%M%S", &tm);
    EXPECT_EQ(n[0], expect);
}

// The name from the clock has one-second steps: a second unnamed save in
// the same second is refused, whatever the human monitor's overwrite says,
// and the first snapshot stays as it was.
TEST_F(Snapshot, SecondUnnamedSaveInTheSameSecondIsRefused)
{
    BlockBackend *d0 = drive("d0");
    // Two saves may straddle a second boundary on a slow host. Such a round is cleaned up and
    // tried again, up to five times.
    for (int attempt = 0;; attempt++) {
        ASSERT_LT(attempt, 5) << "no two saves fell into the same second";
        // Start right after a second begins, far from the next one.
        int64_t now = g_get_real_time();
        // Sleeps to 1 ms past the next full second. With 300000 microseconds of the current second
        // gone, that is 700000 + 1000.
        g_usleep(gulong(G_USEC_PER_SEC - now % G_USEC_PER_SEC + 1000));
        Error *err = nullptr;
        dev.counter = 1;
        ASSERT_TRUE(save(nullptr, &err)) << take_error(err);
        std::string first = names(d0).back();
        dev.counter = 2;
        bool second = save(nullptr, &err);
        // Read after the second save, so that a save which ended in the expected second is known
        // to have started there too.
        int64_t after = g_get_real_time();
        // now was read before the sleep, so both saves should fall into its second plus one. A
        // success in any later second proves nothing and leads to a retry; a success within that
        // second falls through and fails the test.
        if (second && after / G_USEC_PER_SEC != now / G_USEC_PER_SEC + 1) {
            // The clock crossed into the next second meanwhile.
            for (const std::string &n : names(d0)) {
                // names() returns a copy, so deleting while looping over it is fine.
                ASSERT_TRUE(delete_snapshot(n.c_str(), false, nullptr, &err)) << take_error(err);
            }
            continue;
        }
        EXPECT_FALSE(second) << "saved twice as " << first;
        EXPECT_EQ(take_error(err),
                  "Snapshot '" + first + "' already exists in one or more devices");
        // The refusal added nothing and removed nothing, even though save() asks to overwrite.
        EXPECT_EQ(names(d0), std::vector<std::string>{first});
        EXPECT_TRUE(runstate_is_running());
        // A value that neither attempt saved: a 1 afterwards can only be the first snapshot's, a 2
        // would mean it was replaced.
        dev.counter = 9;
        ASSERT_TRUE(load(first.c_str(), &err)) << take_error(err);
        EXPECT_EQ(dev.counter, 1u) << "the first snapshot's state";
        return;
    }
}

TEST_F(Snapshot, OverwriteReplacesTheName)
{
    BlockBackend *d0 = drive("d0");
    Error *err = nullptr;
    dev.counter = 1;
    ASSERT_TRUE(save("s1", &err)) << take_error(err);
    dev.counter = 2;
    ASSERT_TRUE(save("s1", &err)) << take_error(err);
    // One entry, not two: the older snapshot of that name is gone.
    EXPECT_EQ(names(d0), (std::vector<std::string>{"s1"}));
    dev.counter = 9;
    ASSERT_TRUE(load("s1", &err)) << take_error(err);
    // 2 is the second save's value; 1 would mean that the old state had survived.
    EXPECT_EQ(dev.counter, 2u);
}

// Every refusal names its reason and leaves the machine running and the
// drives without a new snapshot.
TEST_F(Snapshot, SaveRefusals)
{
    // One refusal: arrange brings about the single condition that forbids the save, undo takes
    // back what would outlast the case, and the fields between are the save's arguments and its
    // expected message.
    struct Case {
        const char *what;
        std::function<void()> arrange;
        std::function<void()> undo;
        const char *name;
        const char *vmstate;
        bool overwrite;
        std::string error;
    };
    MigrationState *ms = migrate_get_current();
    // Declared outside the table because the lambdas register and unregister its address.
    TestDevice nomig;
    Error *blocker = nullptr;
    BlockBackend *d0 = nullptr, *d1 = nullptr;
    auto two_drives = [&] {
        d0 = drive("d0");
        d1 = drive("d1");
    };
    // Run after each case so the next starts without drives. Clearing blks keeps TearDown from
    // releasing them a second time.
    auto drop_drives = [&] {
        for (BlockBackend *blk : blks) {
            monitor_remove_blk(blk);
            blk_unref(blk);
        }
        blks.clear();
        d0 = d1 = nullptr;
    };
    // Takes the addresses of d0 and d1, because the table is built while both are still null; the
    // drives appear when arrange runs. The list itself is captured by value, since the parameter
    // is gone by then.
    auto old_on = [&](std::vector<BlockBackend **> which) {
        return [&, which] {
            two_drives();
            for (BlockBackend **b : which) {
                ZUVOSnapshotInfo sn;
                pstrcpy(sn.name, sizeof(sn.name), "old");
                // Created straight on the node, so "old" can exist on just one of the drives,
                // which a save of the whole machine would not produce.
                ASSERT_EQ(bdrv_snapshot_create(blk_bs(*b), &sn), 0);
            }
        };
    };
    // Overwriting is on except in the two rows about an existing name: with it on, the old
    // snapshot would be replaced rather than refused. The rows without a drive and with read-only
    // drives expect the same message, as neither has a place for the state.
    const std::vector<Case> cases = {
        {"multifd on", [&] { two_drives(); ms->capabilities[MIGRATION_CAPABILITY_MULTIFD] = true; },
         [&] { ms->capabilities[MIGRATION_CAPABILITY_MULTIFD] = false; }, "s", nullptr, true,
         "Snapshots are not compatible with multifd"},
        {"mode not normal", [&] { two_drives(); ms->parameters.mode = MIG_MODE_CPR_REBOOT; },
         [&] { ms->parameters.mode = MIG_MODE_NORMAL; }, "s", nullptr, true,
         "Snapshots are not compatible with migration mode cpr-reboot"},
        {"unmigratable device",
         [&] {
             two_drives();
             // This ASSERT sits in a lambda, so a failure returns from the lambda and not from the
             // test.
             ASSERT_EQ(vmstate_register_with_alias_id(nullptr, 0, &vmstate_unmigratable, &nomig,
                                                      -1, 0, &error_abort),
                       0);
         },
         [&] { vmstate_unregister(nullptr, &vmstate_unmigratable, &nomig); }, "s", nullptr, true,
         "State blocked by non-migratable device 'snapnomig'"},
        {"registered blocker",
         [&] {
             two_drives();
             error_setg(&blocker, "test blocker");
             ASSERT_EQ(migrate_add_blocker(&blocker, &error_abort), 0);
         },
         [&] { migrate_del_blocker(&blocker); }, "s", nullptr, true, "test blocker"},
        {"replay holding events",
         [&] {
             two_drives();
             replay_events_pending_set_for_test(true);
         },
         [&] { replay_events_pending_set_for_test(false); }, "s", nullptr, true,
         "Record/replay does not allow making snapshot right now. Try once more later."},
        {"raw writable drive",
         [&] {
             // d0 alone could take the snapshot; the writable drive beside it that cannot is what
             // forbids the save.
             d0 = drive("d0");
             plain("p0");
         },
         [] {}, "s", nullptr, true, "Device 'p0' is writable but does not support snapshots"},
        {"no drive", [] {}, [] {}, "s", nullptr, true,
         "no block device can store vmstate for snapshot"},
        {"only read-only drives", [&] { drive("r0", true); }, [] {}, "s", nullptr, true,
         "no block device can store vmstate for snapshot"},
        {"name on all drives", old_on(std::vector<BlockBackend **>{&d0, &d1}), [] {}, "old", nullptr, false,
         "Snapshot 'old' already exists in one or more devices"},
        {"name on some drives", old_on(std::vector<BlockBackend **>{&d1}), [] {}, "old", nullptr, false,
         "Snapshot 'old' already exists in one or more devices"},
        {"unknown vmstate node", two_drives, [] {}, "s", "nope", true,
         "vmstate block device 'nope' does not exist"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        std::vector<std::vector<std::string>> before;
        for (BlockBackend *blk : blks) {
            // The plain drive gets an empty entry so that before and blks keep the same indexes.
            before.push_back(blk_bs(blk)->drv == &bdrv_snapdrive ? names(blk)
                                                                 : std::vector<std::string>{});
        }
        Error *err = nullptr;
        // Called directly rather than through save(), so the arguments read in the order of the
        // case.
        EXPECT_FALSE(save_snapshot(c.name, c.overwrite, c.vmstate, false, nullptr, &err));
        EXPECT_EQ(take_error(err), c.error);
        EXPECT_TRUE(runstate_is_running());
        for (size_t i = 0; i < blks.size(); i++) {
            if (blk_bs(blks[i])->drv == &bdrv_snapdrive) {
                EXPECT_EQ(names(blks[i]), before[i]) << "drive " << i << " untouched";
            }
        }
        // Capabilities, blockers and the replay flag are global and would make later cases fail
        // for the wrong reason.
        c.undo();
        drop_drives();
    }
}

// A failure after the machine stopped leaves no new snapshot, keeps the
// older ones, and resumes the machine.
TEST_F(Snapshot, SaveFailuresLeaveNoSnapshot)
{
    // knob is a pointer to member that selects which hook of the chosen drive is to fail, so one
    // loop covers all three kinds of failure.
    struct Case {
        const char *what;
        int SnapDriveState::*knob;
        int drive;
        int value;
        std::string error;
    };
    // The first two rows fail on drive 0, which takes the machine state. The third fails on drive
    // 1 while drive 0 works, so a snapshot already made on drive 0 has to be gone again
    // afterwards.
    const std::vector<Case> cases = {
        {"state write fails", &SnapDriveState::save_vmstate_ret, 0, -EIO,
         "Error while writing VM state: Input/output error"},
        {"state flush fails", &SnapDriveState::flush_ret, 0, -EIO,
         "Unable to flush VMState: Input/output error"},
        {"second disk snapshot fails", &SnapDriveState::create_ret, 1, -ENOSPC,
         "Could not create snapshot 's1' on 'd1'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        BlockBackend *d[2] = {drive("d0"), drive("d1")};
        Error *err = nullptr;
        // Made before the knob is set, as it would fail otherwise. It stands for the older
        // snapshot that must survive.
        ASSERT_TRUE(save("keep", &err)) << take_error(err);
        snapdrive_state(d[c.drive])->*c.knob = c.value;
        EXPECT_FALSE(save("s1", &err));
        EXPECT_EQ(take_error(err), c.error);
        EXPECT_TRUE(runstate_is_running());
        // Only a failed stream fails the migration object.
        EXPECT_EQ(migrate_get_current()->state, c.knob == &SnapDriveState::save_vmstate_ret
                                                    ? MIGRATION_STATUS_FAILED
                                                    : MIGRATION_STATUS_COMPLETED);
        for (BlockBackend *blk : d) {
            // Checked on both drives, not just on the one that failed.
            EXPECT_EQ(names(blk), (std::vector<std::string>{"keep"}));
        }
        // Cleared before the next save, which shows that the failure left nothing behind that
        // blocks a new one.
        snapdrive_state(d[c.drive])->*c.knob = 0;
        // The drives are usable again afterwards.
        ASSERT_TRUE(save("s1", &err)) << take_error(err);
        for (BlockBackend *blk : blks) {
            monitor_remove_blk(blk);
            blk_unref(blk);
        }
        blks.clear();
    }
}

TEST_F(Snapshot, NoSaveWhileAMigrationRuns)
{
    drive("d0");
    MigrationState *ms = migrate_get_current();
    // Set by hand: no migration runs, the save merely has to believe that one does.
    ms->state = MIGRATION_STATUS_ACTIVE;
    Error *err = nullptr;
    EXPECT_FALSE(save("s1", &err));
    EXPECT_EQ(take_error(err), "There's a migration process in progress");
    EXPECT_TRUE(runstate_is_running());
    ms->state = MIGRATION_STATUS_NONE;
    EXPECT_EQ(names(blks[0]), std::vector<std::string>{});
}

TEST_F(Snapshot, LoadRefusals)
{
    BlockBackend *d0 = drive("d0");
    BlockBackend *d1 = drive("d1");
    Error *err = nullptr;
    // The state on the second drive: the first has a disk-only snapshot.
    ASSERT_TRUE(save("s1", &err, true, "node-d1")) << take_error(err);
    EXPECT_EQ(find(d0, "s1")->info.vm_state_size, 0u);
    EXPECT_GT(find(d1, "s1")->info.vm_state_size, 0u);
    ZUVOSnapshotInfo only;
    pstrcpy(only.name, sizeof(only.name), "half");
    // "half" exists on d1 alone, so it is not a snapshot of the whole machine and cannot be
    // loaded.
    ASSERT_EQ(bdrv_snapshot_create(blk_bs(d1), &only), 0);

    struct Case {
        const char *name;
        const char *vmstate;
        std::string error;
    };
    // "s1" fails both with "node-d0" and with no node given, since the default is the first drive,
    // and d0 holds no machine state. The same snapshot loads after the loop once "node-d1" is
    // named.
    for (const Case &c : std::vector<Case>{
             {"nope", nullptr, "Snapshot 'nope' does not exist in one or more devices"},
             {"half", nullptr, "Snapshot 'half' does not exist in one or more devices"},
             {"s1", "node-d0", "This is a disk-only snapshot. Revert to it  offline using zuvo-img"},
             {"s1", nullptr, "This is a disk-only snapshot. Revert to it  offline using zuvo-img"},
             {"s1", "zz", "vmstate block device 'zz' does not exist"},
         }) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(load(c.name, &err, c.vmstate));
        EXPECT_EQ(take_error(err), c.error);
        EXPECT_TRUE(runstate_check(RUN_STATE_RESTORE_VM)) << "a failed load leaves it stopped";
        // Puts the machine back to running, so that each case starts from the same state.
        vm_start();
    }
    dev.counter = 77;
    ASSERT_TRUE(load("s1", &err, "node-d1")) << take_error(err);
    // dev was never set before the save, so 0 is the saved value and 77 must disappear.
    EXPECT_EQ(dev.counter, 0u);
}

TEST_F(Snapshot, DeleteThenLoadFails)
{
    BlockBackend *d0 = drive("d0");
    BlockBackend *d1 = drive("d1");
    Error *err = nullptr;
    ASSERT_TRUE(save("s1", &err)) << take_error(err);
    ASSERT_TRUE(save("s2", &err)) << take_error(err);
    ASSERT_TRUE(delete_snapshot("s1", false, nullptr, &err)) << take_error(err);
    // Only the named snapshot goes, and from both drives; "s2" stays on each.
    EXPECT_EQ(names(d0), std::vector<std::string>{"s2"});
    EXPECT_EQ(names(d1), std::vector<std::string>{"s2"});
    EXPECT_FALSE(load("s1", &err));
    EXPECT_EQ(take_error(err), "Snapshot 's1' does not exist in one or more devices");
    EXPECT_TRUE(runstate_check(RUN_STATE_RESTORE_VM));
}

TEST_F(Snapshot, ListedDevicesOnly)
{
    BlockBackend *d0 = drive("d0");
    BlockBackend *d1 = drive("d1");
    // A writable drive without snapshot support would make an unrestricted save refuse. It does no
    // harm here because it is not in the list.
    plain("p0");
    strList *devs = list_of({"node-d1"});
    Error *err = nullptr;
    dev.counter = 6;
    // The true before devs switches the list on. d1 is the only drive in it and so also takes the
    // machine state.
    ASSERT_TRUE(save_snapshot("s1", false, nullptr, true, devs, &err)) << take_error(err);
    EXPECT_EQ(names(d0), std::vector<std::string>{});
    EXPECT_EQ(names(d1), std::vector<std::string>{"s1"});
    dev.counter = 0;
    // load() passes no device list, so its steps are spelled out here: stop, load, resume.
    vm_stop(RUN_STATE_RESTORE_VM);
    ASSERT_TRUE(load_snapshot("s1", nullptr, true, devs, &err)) << take_error(err);
    load_snapshot_resume(RUN_STATE_RUNNING);
    EXPECT_EQ(dev.counter, 6u);
    EXPECT_TRUE(runstate_is_running());
    // Freed only now, as the save and the load use the same list.
    zapi_free_strList(devs);
}

// A stream from a machine with one section more does not load here.
TEST_F(Snapshot, ExtraSectionFailsTheLoad)
{
    drive("d0");
    TestDevice extra;
    // Registered next to the fixture's own device, for the time of the save only.
    ASSERT_EQ(vmstate_register_with_alias_id(nullptr, 0, &vmstate_extra, &extra, -1, 0,
                                             &error_abort),
              0);
    Error *err = nullptr;
    ASSERT_TRUE(save("s1", &err)) << take_error(err);
    // Removed before the load, which then meets a section in the stream that nothing here claims.
    vmstate_unregister(nullptr, &vmstate_extra, &extra);
    EXPECT_FALSE(load("s1", &err));
    EXPECT_EQ(take_error(err),
              "Unknown section or instance 'snapextra' 0. Make sure that your current VM setup "
              "matches your saved VM setup, including any hotplugged devices");
    EXPECT_TRUE(runstate_check(RUN_STATE_RESTORE_VM));
}

// Crafted VM-state areas: every truncation and seeded byte flips of a
// good stream either load or fail with an error, never crash.
TEST_F(Snapshot, CraftedStateAreasFailCleanly)
{
    BlockBackend *d0 = drive("d0");
    Error *err = nullptr;
    // Eight different byte values, so a restored counter cannot match by chance.
    dev = {0x01020304, 0x05060708};
    // Zero pages keep the stream small: every truncation is tried.
    memset(ram, 0, kRamSize);
    // A single non-zero byte in the second page, so that the stream also holds a page that is not
    // all zeros.
    ram[4096] = 0x5a;
    ASSERT_TRUE(save("s1", &err)) << take_error(err);
    // A copy, not a reference: the loop overwrites the snapshot's own area, and the good stream is
    // needed again at the end.
    const std::vector<uint8_t> good = find(d0, "s1")->vmstate;
    // Keeps the number of mutations, and with it the number of loads, within bounds.
    ASSERT_LT(good.size(), 16384u);
    int failed = 0, loaded = 0;
    for (const StreamMutation &m : zuvo_test_mutations(good, {}, 121, 256)) {
        SCOPED_TRACE(m.what);
        // Written through the block channel into the snapshot's area.
        SnapDriveSnapshot &snap = snapdrive_state(d0)->snapshots[0];
        snap.vmstate.clear();
        // The working area must be emptied too. The previous load copied a whole stream into it
        // and writes do not shrink it, so a shorter mutation would keep the old tail.
        snapdrive_state(d0)->vmstate.clear();
        ZIOChannel *ioc = ZIO_CHANNEL(zio_channel_block_new(blk_bs(d0)));
        if (!m.bytes.empty()) {
            ASSERT_EQ(zio_channel_write_all(ioc, (const char *)m.bytes.data(), m.bytes.size(),
                                            &error_abort),
                      0);
        }
        ASSERT_EQ(zio_channel_close(ioc, &error_abort), 0);
        object_unref(OBJECT(ioc));
        // A load first copies the snapshot's area into the working one, so the crafted bytes have
        // to be in the snapshot. Its recorded size stays that of the good stream.
        snap.vmstate = snapdrive_state(d0)->vmstate;
        if (load("s1", &err)) {
            loaded++;
        } else {
            // A load that fails without a message counts as an error here.
            EXPECT_NE(take_error(err), "");
            failed++;
            // The failed load left the machine stopped; the next round needs it running again.
            vm_start();
        }
    }
    // The area reads as zeros past its end, so a cut can still load.
    EXPECT_GT(failed, 0);
    // The good stream still loads afterwards.
    snapdrive_state(d0)->snapshots[0].vmstate = good;
    // Shows that the many failed loads did no lasting harm to the machine.
    ASSERT_TRUE(load("s1", &err)) << take_error(err);
    EXPECT_EQ(dev.counter, 0x01020304u);
    (void)loaded;
}

// The human monitor's commands: savevm overwrites, loadvm stops and
// resumes only after success, delvm removes the name from every drive.
TEST_F(Snapshot, HumanMonitorCommands)
{
    // Moves the process through the machine's start-up phases in order, skipping those already
    // reached. Done once, as the phase belongs to the process and not to a test.
    static bool ready = [] {
        for (MachineInitPhase p : {PHASE_MACHINE_CREATED, PHASE_ACCEL_CREATED,
                                   PHASE_LATE_BACKENDS_CREATED, PHASE_MACHINE_INITIALIZED,
                                   PHASE_MACHINE_READY}) {
            if (!phase_check(p)) {
                phase_advance(p);
            }
        }
        return true;
    }();
    (void)ready;
    MonitorHMP *mon = monitor_hmp_new_detached();
    // Runs one command line and returns what it printed. The buffer is emptied first so that
    // output of an earlier command does not mix in; the raw text is freed after it is copied into
    // the string.
    auto run = [&](const char *line) {
        g_string_truncate(monitor_hmp_base(mon)->outbuf, 0);
        handle_hmp_command(mon, line);
        g_autofree char *out = monitor_hmp_take_output(mon);
        return std::string(out);
    };
    BlockBackend *d0 = drive("d0");
    dev.counter = 1;
    // The commands print nothing on success, so an empty string is the check that they worked.
    EXPECT_EQ(run("savevm s1"), "");
    dev.counter = 2;
    EXPECT_EQ(run("savevm s1"), "") << "savevm replaces a snapshot of the same name";
    EXPECT_EQ(names(d0), std::vector<std::string>{"s1"});
    dev.counter = 3;
    EXPECT_EQ(run("loadvm s1"), "");
    // 2 comes from the second savevm; 1 would mean that the first was not replaced.
    EXPECT_EQ(dev.counter, 2u);
    EXPECT_TRUE(runstate_is_running());
    EXPECT_EQ(run("delvm s1"), "");
    EXPECT_EQ(names(d0), std::vector<std::string>{});
    EXPECT_EQ(run("loadvm s1"), "Error: Snapshot 's1' does not exist in one or more devices\r\n");
    EXPECT_TRUE(runstate_check(RUN_STATE_RESTORE_VM)) << "a failed loadvm leaves it stopped";
    vm_start();
    object_unref(OBJECT(mon));
}


// Names, then ids, of every node that can take snapshots.
TEST_F(Snapshot, NameCompletion)
{
    BlockBackend *d0 = drive("d0");
    BlockBackend *r0 = drive("r0", true);
    // Created on an empty node, so they get the ids 1 and 2 that the completions below offer.
    for (const char *n : {"s1", "t2"}) {
        ZUVOSnapshotInfo sn;
        pstrcpy(sn.name, sizeof(sn.name), n);
        ASSERT_EQ(bdrv_snapshot_create(blk_bs(d0), &sn), 0);
    }
    ZUVOSnapshotInfo ro;
    pstrcpy(ro.name, sizeof(ro.name), "ro");
    // The driver itself accepts a snapshot on the read-only node, so "ro" exists and its absence
    // below comes from the completion.
    ASSERT_EQ(bdrv_snapshot_create(blk_bs(r0), &ro), 0);
    // A read-only node cannot take snapshots now: it offers nothing.
    for (HMPCompletion *fn : {loadvm_completion, delvm_completion}) {
        // Each name is followed by its id. "t" leaves just "t2", and "2" gives the id alone: the
        // text must match from the start, so the 2 in "t2" does not count. With 3 in place of 2,
        // nothing is offered.
        EXPECT_EQ(hmp_test_completions(fn, 2, ""), (std::vector<std::string>{"s1", "1", "t2", "2"}));
        EXPECT_EQ(hmp_test_completions(fn, 2, "t"), (std::vector<std::string>{"t2"}));
        EXPECT_EQ(hmp_test_completions(fn, 2, "2"), (std::vector<std::string>{"2"}));
        EXPECT_TRUE(hmp_test_completions(fn, 3, "").empty());
    }
}

} // namespace
