// Removable media over real raw image files, with device doubles that
// record what they are told in one log together with DEVICE_TRAY_MOVED:
// a CD-like device (tray, lock, eject request, a load that can fail), a
// floppy-like one (media callbacks, no tray) and a disk-like one (no media
// callbacks).  Then the human monitor's drive and info commands as text.
#include "file-harness.h"

#include "block/block-backend-int.h"
#include "block/block-backend.h"
#include "block/block-options.h"
#include "block/blockdev-nodes.h"
#include "block/accounting.h"
#include "block/blockdev.h"
#include "block/raw-format.h"
#include "block/snapshot.h"
#include "util/cutils.h"
#include "block/zmp-medium.h"
#include "block/zuvo-io.h"
#include "hw/core/zdev.h"
#include "monitor/event-seam.h"
#include "monitor/hmp.h"
#include "peripheral-dev.h"
#include "test-devtypes.h"
#include "test-open-drivers.h"
#include "zapi/compat-policy.h"
#include "zapi/zapi-commands-block-core.h"
#include "zobject/json-parser.h"
#include "zobject/zdict.h"
#include "zom/object.h"

#include <deque>
#include <functional>
#include <sstream>

namespace
{

using Log = std::vector<std::string>;

Log &media_log()
{
    static Log l;
    return l;
}

void watch(ZAPIEvent event, ZDict *zmp)
{
    if (event != ZAPI_EVENT_DEVICE_TRAY_MOVED) {
        return;
    }
    ZDict *data = zdict_get_zdict(zmp, "data");
    media_log().push_back(std::string("TRAY ") + zdict_get_str(data, "device") + " " +
                          zdict_get_str(data, "id") + " " +
                          (zdict_get_bool(data, "tray-open") ? "open" : "closed"));
}

// What a device tells its backend, as the IDE CD-ROM and the floppy do.
struct Double {
    bool open = false;
    bool locked = false;
    bool fail_load = false;
};

void change_media(void *opaque, bool load, Error **errp)
{
    Double *d = static_cast<Double *>(opaque);
    media_log().push_back(load ? "load" : "unload");
    if (load && d->fail_load) {
        error_setg(errp, "cannot load");
        return;
    }
    d->open = !load;
}

const BlockDevOps cd_ops = {
    .change_media_cb = change_media,
    .eject_request_cb =
        [](void *opaque, bool force) {
            media_log().push_back(force ? "eject-request force" : "eject-request");
            if (force) {
                static_cast<Double *>(opaque)->locked = false;
            }
        },
    .is_medium_locked = [](void *opaque) { return static_cast<Double *>(opaque)->locked; },
    .is_tray_open = [](void *opaque) { return static_cast<Double *>(opaque)->open; },
};

const BlockDevOps floppy_ops = {.change_media_cb = change_media};

const BlockDevOps disk_ops = {};

class BlockMedia : public FileNodeTest
{
  protected:
    void register_drivers() override
    {
        FileNodeTest::register_drivers();
        bdrv_register(&bdrv_raw);
        bdrv_register(&bdrv_testfmt);
    }
    void SetUp() override
    {
        FileNodeTest::SetUp();
        media_log().clear();
        zapi_event_set_watcher(watch);
        test_devtypes_register();
        test_devtypes_machine();
        // The human monitor runs these commands only on a ready machine.
        for (MachineInitPhase p :
             {PHASE_MACHINE_CREATED, PHASE_ACCEL_CREATED, PHASE_LATE_BACKENDS_CREATED,
              PHASE_MACHINE_INITIALIZED, PHASE_MACHINE_READY}) {
            if (!phase_check(p)) {
                phase_advance(p);
            }
        }
    }
    void TearDown() override
    {
        for (BlockBackend *blk : blks_) {
            if (blk->dev) {
                blk_detach_dev(blk, blk->dev);
            }
            if (*blk_name(blk)) {
                monitor_remove_blk(blk);
            }
            blk_unref(blk);
        }
        blks_.clear();
        for (Object *o : devs_) {
            object_unparent(o);
        }
        devs_.clear();
        blockdev_close_all_bdrv_states();
        testfmt_snapshots_clear();
        zapi_event_set_watcher(nullptr);
        compat_policy = {};
        FileNodeTest::TearDown();
    }

    // The backend NAME with device ID (none: no device) using OPS; the
    // root state gives read-only media unless FLAGS says otherwise.
    BlockBackend *drive(const char *name, const char *id, const BlockDevOps *ops, Double *d,
                        int flags = 0)
    {
        BlockBackend *blk = blk_new(zuvo_get_aio_context(), 0, BLK_PERM_ALL);
        blk_get_root_state(blk)->open_flags = flags;
        EXPECT_TRUE(monitor_add_blk(blk, name, &error_abort));
        blks_.push_back(blk);
        if (id) {
            devs_.push_back(attach_peripheral_dev(blk, id));
            blk_set_dev_ops(blk, ops, d);
        }
        return blk;
    }

    std::string iso(const char *name, size_t size = 2048 * 16)
    {
        std::string path = tmp(name);
        make_file(path, size);
        return path;
    }

    static std::string change(const char *device, const std::string &file, bool force = false,
                              int ro_mode = -1, const char *format = "raw")
    {
        Error *err = nullptr;
        zmp_blockdev_change_medium(device, nullptr, file.c_str(), format, force, force,
                                   ro_mode >= 0, (BlockdevChangeReadOnlyMode)std::max(ro_mode, 0),
                                   &err);
        return take_error(err);
    }
    static std::string eject(const char *device, bool force = false)
    {
        Error *err = nullptr;
        zmp_eject(device, nullptr, force, force, &err);
        return take_error(err);
    }
    static BlockDriverState *raw_node(const std::string &file, const char *node_name = nullptr)
    {
        Options o = {{"driver", "raw"}, {"file.driver", "file"}, {"file.filename", file}};
        if (node_name) {
            o.push_back({"node-name", node_name});
        }
        BlockDriverState *bs = open_options(o, BDRV_OPEN_READ_WRITE);
        EXPECT_NE(bs, nullptr);
        return bs;
    }
    static std::string medium(BlockBackend *blk)
    {
        return blk_bs(blk) ? blk_bs(blk)->filename : "";
    }
    static int node_count()
    {
        int n = 0;
        for (BlockDriverState *bs = bdrv_next_all_states(nullptr); bs;
             bs = bdrv_next_all_states(bs)) {
            n++;
        }
        return n;
    }
    Log take_log()
    {
        Log l = media_log();
        media_log().clear();
        return l;
    }

    std::vector<BlockBackend *> blks_;
    std::vector<Object *> devs_;
};

const char locked_msg[] = "Device 'cdrom' is locked and force was not specified, wait for tray "
                          "to open and try again";

TEST_F(BlockMedia, GuiMountOnAnEmptyClosedCdOpensInsertsReadOnlyAndCloses)
{
    Double cd;
    BlockBackend *blk = drive("cdrom", "cd0", &cd_ops, &cd);
    std::string a = iso("a.iso");
    EXPECT_EQ(change("cdrom", a), "");
    EXPECT_EQ(take_log(), (Log{"unload", "TRAY cdrom cd0 open", "load", "TRAY cdrom cd0 closed"}));
    EXPECT_EQ(medium(blk), a);
    EXPECT_TRUE(bdrv_is_read_only(blk_bs(blk))) << "the drive's saved flags are read-only";
    EXPECT_FALSE(cd.open);

    // eject leaves the tray open; a second eject of the empty drive is fine.
    EXPECT_EQ(eject("cdrom"), "");
    EXPECT_EQ(take_log(), (Log{"unload", "TRAY cdrom cd0 open"}));
    EXPECT_EQ(medium(blk), "");
    EXPECT_TRUE(cd.open);
    EXPECT_EQ(eject("cdrom"), "");
    EXPECT_EQ(take_log(), Log{});
}

TEST_F(BlockMedia, LockedCdRefusesKeepsTheOldDiscAndClosesTheNewNode)
{
    Double cd;
    BlockBackend *blk = drive("cdrom", "cd0", &cd_ops, &cd);
    std::string a = iso("a.iso"), b = iso("b.iso");
    ASSERT_EQ(change("cdrom", a), "");
    cd.locked = true;
    take_log();
    int nodes = node_count();
    EXPECT_EQ(change("cdrom", b), locked_msg);
    EXPECT_EQ(take_log(), Log{"eject-request"});
    EXPECT_EQ(medium(blk), a);
    EXPECT_EQ(node_count(), nodes) << "the new image's nodes are closed again";

    // Unforced eject fails the same way; forced, the device unlocks and
    // the tray opens before the medium goes.
    EXPECT_EQ(eject("cdrom"), locked_msg);
    EXPECT_EQ(medium(blk), a);
    take_log();
    EXPECT_EQ(eject("cdrom", true), "");
    EXPECT_EQ(take_log(), (Log{"eject-request force", "unload", "TRAY cdrom cd0 open"}));
    EXPECT_EQ(medium(blk), "");
}

TEST_F(BlockMedia, RefusalsLeaveEverythingInPlace)
{
    Double cd, hd;
    BlockBackend *cdb = drive("cdrom", "cd0", &cd_ops, &cd);
    drive("hd", "hd0", &disk_ops, &hd);
    std::string a = iso("a.iso");
    ASSERT_EQ(change("cdrom", a), "");
    take_log();

    struct Case {
        const char *what;
        std::function<std::string()> run;
        std::string want;
    } cases[] = {
        {"change on a hard disk", [&] { return change("hd", a); }, "Device 'hd' is not removable"},
        {"eject of a hard disk", [&] { return eject("hd"); }, "Device 'hd' is not removable"},
        {"open-tray of a hard disk",
         [&] {
             Error *err = nullptr;
             zmp_blockdev_open_tray("hd", nullptr, false, false, &err);
             return take_error(err);
         },
         "Device 'hd' is not removable"},
        {"the device's id names it in messages",
         [&] {
             Error *err = nullptr;
             zmp_eject(nullptr, "hd0", false, false, &err);
             return take_error(err);
         },
         "Device 'hd0' is not removable"},
        {"unknown drive", [&] { return eject("nope"); }, "Device 'nope' not found"},
        {"both names",
         [&] {
             Error *err = nullptr;
             zmp_eject("cdrom", "cd0", false, false, &err);
             return take_error(err);
         },
         "Need exactly one of 'device' and 'id'"},
        {"neither name",
         [&] {
             Error *err = nullptr;
             zmp_blockdev_close_tray(nullptr, nullptr, &err);
             return take_error(err);
         },
         "Need exactly one of 'device' and 'id'"},
        {"remove-medium with the tray closed",
         [&] {
             Error *err = nullptr;
             zmp_blockdev_remove_medium("cd0", &err);
             return take_error(err);
         },
         "Tray of device 'cd0' is not open"},
    };
    for (Case &c : cases) {
        EXPECT_EQ(c.run(), c.want) << c.what;
    }
    EXPECT_EQ(take_log(), Log{});
    EXPECT_EQ(medium(cdb), a);

    // An image that cannot be opened: its error, nothing moved.
    std::string gone = tmp("gone.iso");
    std::string msg = change("cdrom", gone);
    EXPECT_NE(msg.find("gone.iso"), std::string::npos) << msg;
    EXPECT_EQ(take_log(), Log{});
    EXPECT_EQ(medium(cdb), a);
    EXPECT_FALSE(cd.open);

    Error *err = nullptr;
    zmp_eject("nope", nullptr, false, false, &err);
    EXPECT_EQ(error_get_class(err), ERROR_CLASS_DEVICE_NOT_FOUND);
    error_free(err);
}

TEST_F(BlockMedia, OpenTrayOnALockedDriveAsksTheGuestAndSucceeds)
{
    Double cd;
    drive("cdrom", "cd0", &cd_ops, &cd);
    ASSERT_EQ(change("cdrom", iso("a.iso")), "");
    cd.locked = true;
    take_log();
    Error *err = nullptr;
    zmp_blockdev_open_tray("cdrom", nullptr, false, false, &err);
    EXPECT_EQ(take_error(err), "");
    EXPECT_EQ(take_log(), Log{"eject-request"});
    EXPECT_FALSE(cd.open) << "the tray waits for the guest";
    zmp_blockdev_open_tray("cdrom", nullptr, true, true, &err);
    EXPECT_EQ(take_error(err), "");
    EXPECT_EQ(take_log(), (Log{"eject-request force", "unload", "TRAY cdrom cd0 open"}));
    // Closing an open tray loads; closing a closed one does nothing.
    zmp_blockdev_close_tray(nullptr, "cd0", &error_abort);
    zmp_blockdev_close_tray(nullptr, "cd0", &error_abort);
    EXPECT_EQ(take_log(), (Log{"load", "TRAY cdrom cd0 closed"}));
}

TEST_F(BlockMedia, InsertMediumChecksTheTrayAndTheNode)
{
    Double cd;
    BlockBackend *blk = drive("cdrom", "cd0", &cd_ops, &cd);
    std::string a = iso("a.iso");
    ZDict *opts = zdict_new();
    zdict_put_str(opts, "driver", "raw");
    zdict_put_str(opts, "node-name", "m1");
    zdict_put_str(opts, "file.driver", "file");
    zdict_put_str(opts, "file.filename", a.c_str());
    BlockDriverState *bs = bds_tree_init(opts, &error_abort);
    bdrv_set_monitor_owned(bs);

    Error *err = nullptr;
    zmp_blockdev_insert_medium("cd0", "m1", &err);
    EXPECT_EQ(take_error(err), "Tray of the device is not open");
    zmp_blockdev_insert_medium("cd0", "m9", &err);
    EXPECT_EQ(take_error(err), "Node 'm9' not found");
    zmp_blockdev_open_tray(nullptr, "cd0", false, false, &error_abort);
    zmp_blockdev_insert_medium("cd0", "m1", &error_abort);
    EXPECT_EQ(blk_bs(blk), bs);
    zmp_blockdev_insert_medium("cd0", "m1", &err);
    EXPECT_EQ(take_error(err), "Node 'm1' is already in use");
    EXPECT_EQ(take_log(), (Log{"unload", "TRAY cdrom cd0 open"})) << "the tray stays open";

    // An inserted node cannot be deleted; after remove-medium it can.
    zmp_blockdev_del("m1", &err);
    EXPECT_EQ(take_error(err), "Node m1 is in use");
    zmp_blockdev_remove_medium("cd0", &error_abort);
    EXPECT_EQ(blk_bs(blk), nullptr);
    zmp_blockdev_del("m1", &error_abort);
}

TEST_F(BlockMedia, ReadOnlyModesAndDetectZeroes)
{
    Double cd;
    BlockBackend *blk = drive("cdrom", "cd0", &cd_ops, &cd);
    // A writable image is open until the next one is in: one file each.
    std::string a = iso("a.iso"), b = iso("b.iso"), c = iso("c.iso");
    ASSERT_EQ(change("cdrom", a, false, BLOCKDEV_CHANGE_READ_ONLY_MODE_READ_WRITE), "");
    EXPECT_FALSE(bdrv_is_read_only(blk_bs(blk))) << "read-write overrides the saved flags";
    // "retain" takes the flags of the medium in the drive now.
    ASSERT_EQ(change("cdrom", b, false, BLOCKDEV_CHANGE_READ_ONLY_MODE_RETAIN), "");
    EXPECT_FALSE(bdrv_is_read_only(blk_bs(blk)));
    ASSERT_EQ(change("cdrom", c, false, BLOCKDEV_CHANGE_READ_ONLY_MODE_READ_ONLY), "");
    EXPECT_TRUE(bdrv_is_read_only(blk_bs(blk)));

    // "unmap" needs a writable medium's discard: the new one gets "on".
    blk_bs(blk)->detect_zeroes = BLOCKDEV_DETECT_ZEROES_OPTIONS_UNMAP;
    ASSERT_EQ(change("cdrom", a), "");
    EXPECT_EQ(blk_bs(blk)->detect_zeroes, BLOCKDEV_DETECT_ZEROES_OPTIONS_ON);
    blk_bs(blk)->detect_zeroes = BLOCKDEV_DETECT_ZEROES_OPTIONS_OFF;
    ASSERT_EQ(change("cdrom", a), "");
    EXPECT_EQ(blk_bs(blk)->detect_zeroes, BLOCKDEV_DETECT_ZEROES_OPTIONS_OFF);

    // The medium's own flags (snapshot and the like) are not carried over.
    blk_get_root_state(blk)->open_flags = BDRV_OPEN_SNAPSHOT | BDRV_OPEN_NO_BACKING;
    blk_remove_bs(blk);
    ASSERT_EQ(change("cdrom", a), "");
    EXPECT_EQ(blk_bs(blk)->open_flags & (BDRV_OPEN_SNAPSHOT | BDRV_OPEN_NO_BACKING), 0);
}

TEST_F(BlockMedia, FloppyHasNoTrayAndFailedLoadsTakeTheNodeOut)
{
    Double fd;
    BlockBackend *blk = drive("floppy", "fd0", &floppy_ops, &fd, BDRV_OPEN_READ_WRITE);
    std::string a = iso("a.img", 1474560), b = iso("b.img", 1474560);
    EXPECT_EQ(change("floppy", a), "");
    EXPECT_EQ(take_log(), Log{"load"}) << "no tray, no tray events";
    EXPECT_FALSE(bdrv_is_read_only(blk_bs(blk)));
    EXPECT_EQ(change("floppy", b), "");
    EXPECT_EQ(take_log(), (Log{"unload", "load"}));
    Error *err = nullptr;
    zmp_blockdev_open_tray("floppy", nullptr, false, false, &err);
    EXPECT_EQ(take_error(err), "") << "no tray is no error";
    zmp_blockdev_close_tray("floppy", nullptr, &error_abort);
    EXPECT_EQ(eject("floppy"), "");
    EXPECT_EQ(take_log(), Log{"unload"});
    EXPECT_EQ(medium(blk), "");

    fd.fail_load = true;
    EXPECT_EQ(change("floppy", a), "cannot load");
    EXPECT_EQ(medium(blk), "") << "the medium the device refused is taken out again";
    EXPECT_EQ(take_log(), Log{"load"});
}

TEST_F(BlockMedia, CdLoadFailureKeepsTheMediumWithTheTrayOpen)
{
    Double cd;
    BlockBackend *blk = drive("cdrom", "cd0", &cd_ops, &cd);
    cd.fail_load = true;
    std::string a = iso("a.iso");
    EXPECT_EQ(change("cdrom", a), "cannot load");
    EXPECT_EQ(medium(blk), a);
    EXPECT_TRUE(cd.open);
    EXPECT_EQ(take_log(), (Log{"unload", "TRAY cdrom cd0 open", "load"}));
}

TEST_F(BlockMedia, DeprecatedDeviceMemberFollowsThePolicy)
{
    Double cd;
    drive("cdrom", "cd0", &cd_ops, &cd);
    ASSERT_EQ(change("cdrom", iso("a.iso")), "");
    take_log();
    auto run = [](const char *json) {
        ZDict *args = zobject_to(ZDict, zobject_from_json(json, &error_abort));
        ZObject *ret = nullptr;
        Error *err = nullptr;
        zmp_marshal_eject(args, &ret, &err);
        zobject_unref(args);
        zobject_unref(ret);
        return take_error(err);
    };
    compat_policy.has_deprecated_input = true;
    compat_policy.deprecated_input = COMPAT_POLICY_INPUT_REJECT;
    EXPECT_EQ(run(R"({"device": "cdrom"})"), "Deprecated parameter device disabled by policy");
    EXPECT_EQ(take_log(), Log{});
    EXPECT_EQ(run(R"({"id": "cd0"})"), "");
    EXPECT_EQ(take_log(), (Log{"unload", "TRAY cdrom cd0 open"}));
    compat_policy = {};
    EXPECT_EQ(run(R"({"device": "cdrom"})"), "");
}

// ---- The human monitor ----

class BlockMediaHmp : public BlockMedia
{
  protected:
    static std::string hmp(const std::string &line)
    {
        MonitorHMP *mon = monitor_hmp_new_detached();
        handle_hmp_command(mon, line.c_str());
        char *out = monitor_hmp_take_output(mon);
        std::string s;
        for (const char *c = out; *c; c++) {
            if (*c != '\r') {
                s += *c;
            }
        }
        g_free(out);
        object_unref(OBJECT(mon));
        return s;
    }
};

TEST_F(BlockMediaHmp, InfoBlockOfTheLauncherDrives)
{
    Double cd, fd, hd;
    drive("cdrom", "cd0", &cd_ops, &cd);
    BlockBackend *fdb = drive("floppy", "fd0", &floppy_ops, &fd, BDRV_OPEN_READ_WRITE);
    BlockBackend *hdb = drive("hd", "hd0", &disk_ops, &hd, BDRV_OPEN_READ_WRITE);
    std::string f = iso("f.img", 1474560), h = iso("h.img", 1 << 20);
    ASSERT_EQ(change("floppy", f), "");
    blk_insert_bs(hdb,
                  raw_node(h, "hdnode"),
                  &error_abort);
    bdrv_unref(blk_bs(hdb));
    blk_bs(hdb)->detect_zeroes = BLOCKDEV_DETECT_ZEROES_OPTIONS_UNMAP;
    ThrottleConfig cfg;
    throttle_config_init(&cfg);
    cfg.buckets[THROTTLE_BPS_TOTAL].avg = 1048576;
    cfg.buckets[THROTTLE_OPS_READ].avg = 100;
    blk_io_limits_enable(hdb, "g0");
    blk_set_io_limits(hdb, &cfg);
    const char *fnode = blk_bs(fdb)->node_name;

    std::string want_cd = "cdrom: [not inserted]\n"
                          "    Attached to:      cd0\n"
                          "    Removable device: not locked, tray closed\n";
    std::string want_fd = std::string("floppy (") + fnode + "): " + f +
                          " (raw)\n"
                          "    Attached to:      fd0\n"
                          "    Removable device: not locked, tray closed\n"
                          "    Cache mode:       writeback\n";
    std::string want_hd = "hd (hdnode): " + h +
                          " (raw)\n"
                          "    Attached to:      hd0\n"
                          "    Cache mode:       writeback\n"
                          "    Detect zeroes:    unmap\n"
                          "    I/O throttling:   bps=1048576 bps_rd=0 bps_wr=0 bps_max=0 "
                          "bps_rd_max=0 bps_wr_max=0 iops=0 iops_rd=100 iops_wr=0 iops_max=0 "
                          "iops_rd_max=0 iops_wr_max=0 iops_size=0 group=g0\n";
    EXPECT_EQ(hmp("info block"), want_cd + "\n" + want_fd + "\n" + want_hd);
    EXPECT_EQ(hmp("info block floppy"), want_fd) << "a name picks one drive, without a gap";
    // A node name that no drive has prints that node.
    EXPECT_EQ(hmp("info block hdnode").substr(0, 14 + h.size()), "hdnode: " + h + " (raw)");
    std::string nodes = hmp("info block -n");
    EXPECT_NE(nodes.find("hdnode: " + h + " (raw)\n"), std::string::npos) << nodes;
    EXPECT_EQ(nodes.find("Attached to"), std::string::npos) << "nodes have no drive lines";
    std::string verbose = hmp("info block -v hd");
    EXPECT_NE(verbose.find("\nImages:\nimage: " + h + "\nfile format: raw\n"), std::string::npos)
        << verbose;

    zmp_blockdev_open_tray("cdrom", nullptr, false, false, &error_abort);
    cd.locked = true;
    EXPECT_EQ(hmp("info block cdrom"), "cdrom: [not inserted]\n"
                                       "    Attached to:      cd0\n"
                                       "    Removable device: locked, tray open\n");
    blk_io_limits_disable(hdb);
}

TEST_F(BlockMediaHmp, EjectChangeAndTheirErrors)
{
    Double cd;
    BlockBackend *blk = drive("cdrom", "cd0", &cd_ops, &cd);
    std::string a = iso("a.iso"), b = iso("b.iso");
    EXPECT_EQ(hmp("change cdrom " + a + " raw bogus"), "Error: invalid parameter value: bogus\n");
    EXPECT_EQ(medium(blk), "");
    EXPECT_EQ(hmp("change cdrom " + a + " raw"), "");
    EXPECT_TRUE(bdrv_is_read_only(blk_bs(blk))) << "retain when absent";
    EXPECT_EQ(hmp("change cdrom " + b + " raw read-write"), "");
    EXPECT_FALSE(bdrv_is_read_only(blk_bs(blk)));
    cd.locked = true;
    EXPECT_EQ(hmp("eject cdrom"), std::string("Error: ") + locked_msg + "\n");
    EXPECT_EQ(hmp("eject -f cdrom"), "");
    EXPECT_EQ(medium(blk), "");
}

TEST_F(BlockMediaHmp, InfoBlockstatsAfterKnownIo)
{
    Double hd;
    BlockBackend *blk = drive("hd", "hd0", &disk_ops, &hd, BDRV_OPEN_READ_WRITE);
    std::string h = iso("h.img", 65536);
    blk_insert_bs(blk, raw_node(h), &error_abort);
    bdrv_unref(blk_bs(blk));
    blk_set_perm(blk, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE, BLK_PERM_ALL, &error_abort);
    // Devices account their requests as they finish them.
    BlockAcctStats *stats = blk_get_stats(blk);
    struct {
        int64_t bytes;
        enum BlockAcctType type;
    } requests[] = {{4096, BLOCK_ACCT_WRITE}, {512, BLOCK_ACCT_WRITE}, {1024, BLOCK_ACCT_READ},
                    {0, BLOCK_ACCT_FLUSH}};
    for (auto &r : requests) {
        BlockAcctCookie cookie;
        block_acct_start(stats, &cookie, r.bytes, r.type);
        block_acct_done(stats, &cookie);
    }
    std::string out = hmp("info blockstats");
    std::istringstream lines(out);
    std::string l1, l2, l3, l4, l5;
    std::getline(lines, l1);
    std::getline(lines, l2);
    std::getline(lines, l3);
    std::getline(lines, l4);
    std::getline(lines, l5);
    EXPECT_EQ(l1.rfind("hd: idle_time_ns=", 0), 0u) << out;
    EXPECT_EQ(l2, "                          bytes       operations            total_time_ns     "
                  "merged");
    EXPECT_EQ(l3.substr(0, 48), "Read:                      1024                1");
    EXPECT_EQ(l4.substr(0, 48), "Write:                     4608                2");
    EXPECT_EQ(l5.substr(0, 48), "Flush:                                         1");
}

TEST_F(BlockMediaHmp, DriveAddAndDriveDel)
{
    std::string a = iso("a.img", 65536), b = iso("b.img", 65536), c = iso("c.img", 65536);
    EXPECT_EQ(hmp("drive_add 0 if=none,id=extra,format=raw,file=" + a), "OK\n");
    BlockBackend *blk = blk_by_name("extra");
    ASSERT_NE(blk, nullptr);
    EXPECT_EQ(hmp("drive_add 0 if=ide,id=onide,format=raw,file=" + b),
              "Error: Can't hot-add drive to type 1\n");
    EXPECT_EQ(blk_by_name("onide"), nullptr) << "the refused drive is gone";
    EXPECT_EQ(hmp("drive_add -n 0 driver=raw,file.driver=file,file.filename=" + a),
              "Error: 'node-name' needs to be specified\n");
    EXPECT_EQ(hmp("drive_add -n 0 node-name=n1,driver=raw,file.driver=file,file.filename=" + c),
              "");
    ASSERT_NE(bdrv_find_node("n1"), nullptr);

    EXPECT_EQ(hmp("drive_del nope"), "Error: Device 'nope' not found\n");
    EXPECT_EQ(hmp("drive_del n1"), "") << "a node name goes as blockdev-del";
    EXPECT_EQ(bdrv_find_node("n1"), nullptr);

    // A drive in use by a device: the device keeps an empty, nameless
    // backend whose errors are reported.
    Double hd;
    Object *o = object_new(TYPE_TEST_BUSLESS_DEV);
    object_property_add_child(machine_get_container("peripheral"), "hd9", o);
    object_unref(o);
    devs_.push_back(o);
    ASSERT_EQ(blk_attach_dev(blk, DEVICE(o)), 0);
    blk_set_on_error(blk, BLOCKDEV_ON_ERROR_STOP, BLOCKDEV_ON_ERROR_ENOSPC);
    EXPECT_EQ(hmp("drive_del extra"), "");
    EXPECT_EQ(blk_by_name("extra"), nullptr);
    EXPECT_EQ(blk_bs(blk), nullptr);
    EXPECT_EQ(blk_by_dev(DEVICE(o)), blk);
    EXPECT_EQ(blk_get_on_error(blk, true), BLOCKDEV_ON_ERROR_REPORT);
    EXPECT_EQ(blk_get_on_error(blk, false), BLOCKDEV_ON_ERROR_REPORT);
    blk_detach_dev(blk, DEVICE(o));
    blk_unref(blk);

    // A backend without drive options.
    BlockBackend *plain = blk_new(zuvo_get_aio_context(), 0, BLK_PERM_ALL);
    ASSERT_TRUE(monitor_add_blk(plain, "plain", &error_abort));
    blks_.push_back(plain);
    EXPECT_EQ(hmp("drive_del plain"),
              "Error: Deleting device added with blockdev-add is not supported\n");
}

TEST_F(BlockMediaHmp, ZuvoIoByDriveNodeOrDeviceId)
{
    Double hd;
    BlockBackend *blk = drive("hd", "hd0", &disk_ops, &hd, BDRV_OPEN_READ_WRITE);
    std::string h = iso("h.img", 65536), n = iso("n.img", 65536);
    blk_insert_bs(blk, raw_node(h), &error_abort);
    bdrv_unref(blk_bs(blk));
    BlockDriverState *node = raw_node(n, "lone");

    struct Case {
        const char *device, *zdev;
        std::string want;
    } cases[] = {
        {nullptr, nullptr, "Must specify either device or zdev"},
        {"hd", "hd0", "Cannot specify both zdev and device"},
        {"hd", nullptr, ""},
        {nullptr, "hd0", ""},
        {"lone", nullptr, ""},
        {"nothing", nullptr, "Cannot find device='' nor node-name='nothing'"},
        {nullptr, "nothing", "Device 'nothing' not found"},
    };
    for (Case &c : cases) {
        Error *err = nullptr;
        testing::internal::CaptureStdout();
        zmp_x_zuvo_io(c.device, c.zdev, "read 0 512", &err);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(take_error(err), c.want) << (c.device ? c.device : "-") << " "
                                           << (c.zdev ? c.zdev : "-");
        if (c.want.empty()) {
            EXPECT_NE(out.find("read 512/512 bytes at offset 0"), std::string::npos) << out;
        }
    }
    EXPECT_FALSE(bdrv_has_blk(node)) << "the node's own backend is gone again";
    testing::internal::CaptureStdout();
    EXPECT_EQ(hmp("zuvo-io -d hd0 \"read 0 512\""), "") << "the report goes to standard output";
    EXPECT_NE(testing::internal::GetCapturedStdout().find("read 512/512"), std::string::npos);
    bdrv_unref(node);
}

TEST_F(BlockMediaHmp, InfoSnapshotsCompletePartialAndNone)
{
    EXPECT_EQ(hmp("info snapshots"), "Error: no block device can store vmstate for snapshot\n");

    Double d1, d2;
    BlockBackend *b1 = drive("hd", "hd0", &disk_ops, &d1, BDRV_OPEN_READ_WRITE);
    BlockBackend *b2 = drive("hd2", "hd1", &disk_ops, &d2, BDRV_OPEN_READ_WRITE);
    BlockDriverState *bs[2];
    BlockBackend *blks[2] = {b1, b2};
    for (int i = 0; i < 2; i++) {
        std::string img = tmp("snap" + std::to_string(i) + ".img");
        std::vector<uint8_t> bytes = testfmt_image("");
        FILE *f = fopen(img.c_str(), "wb");
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
        bs[i] = open_options({{"driver", "testfmt"}, {"file.driver", "file"}, {"file.filename", img}},
                             BDRV_OPEN_READ_WRITE);
        ASSERT_NE(bs[i], nullptr);
        blk_insert_bs(blks[i], bs[i], &error_abort);
        bdrv_unref(bs[i]);
    }
    EXPECT_EQ(hmp("info snapshots"), "There is no snapshot available.\n");

    auto snap = [](BlockDriverState *b, const char *name) {
        ZUVOSnapshotInfo sn;
        pstrcpy(sn.name, sizeof(sn.name), name);
        sn.icount = UINT64_MAX;
        ASSERT_EQ(bdrv_snapshot_create(b, &sn), 0);
    };
    snap(bs[0], "both");
    snap(bs[1], "both");
    snap(bs[0], "only-hd");
    snap(bs[1], "only\x1b[2Jhd2");
    std::string out = hmp("info snapshots");
    EXPECT_EQ(out.find("\x1b"), std::string::npos) << "image names reach the terminal cleaned";
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) {
        lines.push_back(l);
    }
    ASSERT_EQ(lines.size(), 11u) << out;
    EXPECT_EQ(lines[0], "List of snapshots present on all disks:");
    EXPECT_EQ(lines[1].substr(0, 11), "ID      TAG");
    EXPECT_EQ(lines[2].substr(0, 25), "--      both             ") << "ids differ between images";
    EXPECT_EQ(lines[3], "");
    EXPECT_EQ(lines[4], "List of partial (non-loadable) snapshots on 'hd':");
    EXPECT_EQ(lines[6].substr(8, 16), "only-hd         ");
    EXPECT_EQ(lines[8], "List of partial (non-loadable) snapshots on 'hd2':");
    EXPECT_EQ(lines[10].substr(8, 16), "only?[2Jhd2     ");

    // Nothing on every image: "None".
    Error *err = nullptr;
    bdrv_drain_all_begin();
    ASSERT_EQ(bdrv_snapshot_delete(bs[1], nullptr, "both", &err), 0);
    bdrv_drain_all_end();
    out = hmp("info snapshots");
    EXPECT_EQ(out.rfind("List of snapshots present on all disks:\nNone\n\n", 0), 0u) << out;
}

} // namespace
