// Throttle groups on the test accelerator's virtual clock: members of one
// group sharing an operation rate and taking turns, queued requests kept
// in order, draining starting queued requests at once, the group object's
// property, completion and deletion rules, and the "throttle" filter's
// options, and the "block_set_io_throttle" command joining, moving and
// leaving groups.  One row runs on the wall clock over real files.
#include "io-test.h"

#include "accel/dummy-cpus.h"
#include "backends/iothread.h"
#include "block/block-backend-int.h"
#include "block/block-drivers.h"
#include "block/block-open.h"
#include "block/file-win32.h"
#include "block/raw-format.h"
#include "block/block-backend.h"
#include "block/throttle-groups.h"
#include "system/accel-ops.h"
#include "system/cpus.h"
#include "peripheral-dev.h"
#include "test-devtypes.h"
#include "test-open-drivers.h"
#include "test-util.h"
#include "util/iov.h"
#include "util/timer.h"
#include "zapi/zapi-commands-block.h"
#include "zapi/zapi-visit-block-core.h"
#include "zapi/zobject-input-visitor.h"
#include "zobject/json-parser.h"
#include "zobject/zdict.h"
#include "zom/object.h"
#include "zom/object_interfaces.h"

#include <array>
#include <chrono>
#include <deque>

namespace
{

class ThrottleTest : public BlockTest
{
  protected:
    void SetUp() override
    {
        BlockTest::SetUp();
        // The test accelerator's clock moves only when a case moves it: it
        // drives the virtual clock only while a case of this file runs, so
        // that the other files' cases find it running with the host's.
        ObjectClass *oc = object_class_by_name("ztest-accel-ops");
        cpus_register_accel(OBJECT_CLASS_CHECK(AccelOpsClass, oc, TYPE_ACCEL_OPS));
        zuvo_clock_enable(ZUVO_CLOCK_VIRTUAL, true);
        saved_ztest_ = ztest_allowed;
        ztest_allowed = true;
    }
    void TearDown() override
    {
        for (BlockBackend *blk : blks_) {
            if (blk->public_.throttle_group_member.throttle_state) {
                blk_io_limits_disable(blk);
            }
            blk_unref(blk);
        }
        blks_.clear();
        run_pending();
        ios_.clear();
        for (Object *o : objs_) {
            object_unparent(o);
        }
        objs_.clear();
        ztest_allowed = saved_ztest_;
        cpus_unregister_accel_for_test();
        BlockTest::TearDown();
    }

    BlockBackend *member(const char *group, uint64_t iops_total = 0)
    {
        ios_.emplace_back();
        TestIo &io = ios_.back();
        io.name = "io" + std::to_string(ios_.size());
        io.data.resize(1 << 20);
        BlockDriverState *bs = test_io_node_new(&io);
        BlockBackend *blk = blk_new_with_bs(bs, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE,
                                            BLK_PERM_ALL, &error_abort);
        bdrv_unref(bs);
        blks_.push_back(blk);
        blk_io_limits_enable(blk, group);
        if (iops_total) {
            ThrottleConfig cfg;
            throttle_config_init(&cfg);
            cfg.buckets[THROTTLE_OPS_TOTAL].avg = iops_total;
            blk_set_io_limits(blk, &cfg);
        }
        return blk;
    }

    // A group object made through the object tree; null with an error.
    Object *group(const char *id, std::initializer_list<const char *> props, Error **errp)
    {
        std::string str = "throttle-group,id=" + std::string(id);
        for (auto it = props.begin(); it != props.end(); it += 2) {
            str += std::string(",") + it[0] + "=" + it[1];
        }
        if (!user_creatable_add_from_str(str.c_str(), errp)) {
            return nullptr;
        }
        Object *o = object_resolve_path_component(object_get_objects_root(), id);
        objs_.push_back(o);
        return o;
    }

    static int64_t vnow() { return zuvo_clock_get_ns(ZUVO_CLOCK_VIRTUAL); }
    void advance(int64_t ns)
    {
        zuvo_clock_advance_virtual_time(vnow() + ns);
        run_pending();
    }

    std::vector<BlockBackend *> blks_;
    std::deque<TestIo> ios_;
    std::vector<Object *> objs_;
    bool saved_ztest_ = false;
};

// A stream of reads on one backend, one outstanding at a time, each
// completion logged with the backend's tag.
struct Stream {
    BlockBackend *blk;
    char tag;
    std::string *log;
    bool stop = false;
    int done = 0;
    int limit = -1; // stops by itself after this many (-1: never)
    std::vector<uint8_t> buf = std::vector<uint8_t>(512);
    ZUVOIOVector qiov = {};
    static void cb(void *o, int ret)
    {
        Stream *s = static_cast<Stream *>(o);
        EXPECT_EQ(ret, 0);
        s->done++;
        *s->log += s->tag;
        if (!s->stop && s->done != s->limit) {
            s->submit();
        }
    }
    void submit()
    {
        zuvo_iovec_init_buf(&qiov, buf.data(), buf.size());
        blk_aio_preadv(blk, 0, &qiov, 0, cb, this);
    }
};

TEST_F(ThrottleTest, TwoMembersShareTheRateAndAlternate)
{
    BlockBackend *a = member("shared", 100);
    BlockBackend *b = member("shared");
    std::string log;
    Stream sa{a, 'a', &log}, sb{b, 'b', &log};
    sa.submit();
    sb.submit();
    run_pending();
    // The burst allowance: a tenth of a second at the rate.
    size_t burst = log.size();
    EXPECT_LE(burst, 12u);
    int64_t start = vnow();
    for (int i = 0; i < 1000; i++) {
        advance(10 * 1000 * 1000);
    }
    EXPECT_EQ(vnow() - start, 10ll * 1000 * 1000 * 1000);
    size_t ops = log.size() - burst;
    EXPECT_NEAR((double)ops, 1000.0, 20.0) << "100 per virtual second over 10 s";
    // Both had requests waiting all the time: turns alternate.
    std::string steady = log.substr(burst + 2);
    int runs = 0;
    for (size_t i = 1; i < steady.size(); i++) {
        runs += steady[i] == steady[i - 1];
    }
    EXPECT_LE(runs, 2) << steady.substr(0, 80);
    EXPECT_NEAR(sa.done, sb.done, 2);
    sa.stop = sb.stop = true;
    blk_drain(a);
    blk_drain(b);
}

struct Tagged {
    std::string *log;
    char tag;
    std::vector<uint8_t> buf = std::vector<uint8_t>(512);
    ZUVOIOVector qiov = {};
    static void cb(void *o, int)
    {
        Tagged *t = static_cast<Tagged *>(o);
        *t->log += t->tag;
    }
    void submit(BlockBackend *blk, int sector)
    {
        zuvo_iovec_init_buf(&qiov, buf.data(), buf.size());
        blk_aio_pwritev(blk, sector * 512, &qiov, 0, cb, this);
    }
};

TEST_F(ThrottleTest, QueuedRequestsKeepTheirOrderAndDrainingStartsThem)
{
    BlockBackend *a = member("order", 1);
    TestIo &io = ios_.back();
    std::string log;
    std::deque<Tagged> reqs;
    // One operation per second: the first passes, the next ones queue.
    for (int i = 0; i < 4; i++) {
        reqs.push_back({&log, (char)('0' + i)});
        reqs.back().submit(a, i);
    }
    run_pending();
    auto offsets = [&] {
        std::string o;
        for (const TestIoCall &c : io.only({"write"})) {
            o += (char)('0' + c.offset / 512);
        }
        return o;
    };
    ASSERT_EQ(offsets(), "0");
    // Time passes without the timer firing: the budget would allow more,
    // but a new request queues behind the waiting ones.
    cpus_set_virtual_clock(vnow() + 1000ll * 1000 * 1000);
    reqs.push_back({&log, '4'});
    reqs.back().submit(a, 4);
    advance(1);
    EXPECT_EQ(offsets(), "01") << "the new request waits behind the two queued before it";

    // Draining lets everything queued run now, without the clock moving.
    int64_t t = vnow();
    blk_drain(a);
    EXPECT_EQ(offsets(), "01234");
    EXPECT_EQ(log.size(), 5u);
    EXPECT_EQ(vnow(), t);
}

TEST_F(ThrottleTest, UnregisteringTheOnlyMemberLeavesNoToken)
{
    // The object tree keeps the group while no member is in it.
    ASSERT_NE(group("solo", {"x-iops-total", "1"}, &error_abort), nullptr);
    BlockBackend *a = member("solo");
    blk_io_limits_disable(a);
    blks_.erase(std::find(blks_.begin(), blks_.end(), a));
    blk_unref(a);
    // A new member of the same group becomes the token itself; a token
    // left behind would point at the freed member.
    BlockBackend *b = member("solo");
    std::string log;
    std::deque<Tagged> reqs;
    for (int i = 0; i < 3; i++) {
        reqs.push_back({&log, (char)('0' + i)});
        reqs.back().submit(b, i);
    }
    run_pending();
    EXPECT_EQ(log.size(), 1u);
    advance(2100ll * 1000 * 1000);
    EXPECT_EQ(log.size(), 3u);
    blk_drain(b);
}

TEST_F(ThrottleTest, MemberFollowsTheRootAndKeepsItsGroupByName)
{
    BlockBackend *a = member("follow", 1000);
    ThrottleGroupMember *tgm = &blk_get_public(a)->throttle_group_member;
    ThrottleState *ts = tgm->throttle_state;
    blk_io_limits_update_group(a, "follow");
    EXPECT_EQ(tgm->throttle_state, ts) << "the same name: nothing changes";

    IOThread *t = iothread_create("throttle-follow", &error_abort);
    AioContext *ctx = iothread_get_aio_context(t);
    ASSERT_EQ(blk_set_aio_context(a, ctx, &error_abort), 0);
    EXPECT_EQ(tgm->aio_context, ctx);
    BlockDriverState *bs = blk_bs(a);
    bdrv_ref(bs);
    blk_remove_bs(a);
    EXPECT_EQ(tgm->aio_context, zuvo_get_aio_context()) << "an empty drive lives in the main loop";
    ASSERT_EQ(blk_insert_bs(a, bs, &error_abort), 0);
    EXPECT_EQ(tgm->aio_context, ctx) << "the member follows the new root";
    bdrv_unref(bs);
    ASSERT_EQ(blk_set_aio_context(a, zuvo_get_aio_context(), &error_abort), 0);
    EXPECT_EQ(tgm->aio_context, zuvo_get_aio_context());

    blk_io_limits_update_group(a, "other");
    EXPECT_STREQ(throttle_group_get_name(tgm), "other");
    iothread_destroy(t);
}

TEST_F(ThrottleTest, GroupPropertiesAndCompletion)
{
    struct Case {
        std::initializer_list<const char *> props;
        const char *error;
    } cases[] = {
        {{"x-iops-total-max-length", "4294967296"},
         "x-iops-total-max-length value must be in therange [0, 4294967295]"},
        {{"x-bps-read", "-1"}, "Property values cannot be negative"},
        {{"x-iops-total", "100", "x-iops-total-max", "50"},
         "bps_max/iops_max cannot be lower than bps/iops"},
    };
    for (const Case &c : cases) {
        Error *err = nullptr;
        EXPECT_EQ(group("bad", c.props, &err), nullptr);
        EXPECT_EQ(take_error(err), c.error);
        EXPECT_FALSE(throttle_group_exists("bad"));
    }

    Object *g = group("g1", {"x-iops-total", "100", "x-bps-write", "4096"}, &error_abort);
    ASSERT_NE(g, nullptr);
    EXPECT_TRUE(throttle_group_exists("g1"));
    EXPECT_EQ(object_property_get_int(g, "x-iops-total", &error_abort), 100);
    EXPECT_EQ(object_property_get_int(g, "x-bps-write", &error_abort), 4096);
    EXPECT_EQ(object_property_get_int(g, "x-bps-read-max-length", &error_abort), 1)
        << "burst lengths default to one second";

    Error *err = nullptr;
    EXPECT_FALSE(object_property_set_int(g, "x-bps-read", 5, &err));
    EXPECT_EQ(take_error(err), "Property cannot be set after initialization");
    ZObject *limits = zobject_from_json("{\"bps-read\": 5000}", &error_abort);
    EXPECT_TRUE(object_property_set_zobject(g, "limits", limits, &error_abort));
    zobject_unref(limits);
    EXPECT_EQ(object_property_get_int(g, "x-bps-read", &error_abort), 5000);
    EXPECT_EQ(object_property_get_int(g, "x-iops-total", &error_abort), 100)
        << "limits merge into the configuration";

    // A group a member made on its own keeps the name.
    member("implicit");
    EXPECT_EQ(group("implicit", {}, &err), nullptr);
    EXPECT_EQ(take_error(err), "A group with this name already exists");
}

TEST_F(ThrottleTest, FilterNodesNeedAGroupAndHoldIt)
{
    BdrvDrivers saved = bdrv_drivers;
    ZLIST_INIT(&bdrv_drivers);
    bdrv_register(&bdrv_file);
    bdrv_register(&bdrv_throttle);
    std::string img = zuvo_test_tmpdir() + "/throttle-filter.img";
    FILE *f = fopen(img.c_str(), "wb");
    ASSERT_EQ(ftruncate(fileno(f), 65536), 0);
    fclose(f);
    auto open = [&](const char *grp, Error **errp) {
        ZDict *d = zdict_new();
        zdict_put_str(d, "driver", "throttle");
        if (grp) {
            zdict_put_str(d, "throttle-group", grp);
        }
        zdict_put_str(d, "file.driver", "file");
        zdict_put_str(d, "file.filename", img.c_str());
        return blk_new_open(nullptr, nullptr, d, BDRV_OPEN_READ_WRITE, errp);
    };
    Error *err = nullptr;
    EXPECT_EQ(open(nullptr, &err), nullptr);
    EXPECT_EQ(take_error(err), "Please specify a throttle group");
    EXPECT_EQ(open("nope", &err), nullptr);
    EXPECT_EQ(take_error(err), "Throttle group 'nope' does not exist");
    EXPECT_FALSE(throttle_group_exists("nope")) << "the filter never makes a group";

    Object *g = group("gf", {"x-iops-read", "10"}, &error_abort);
    BlockBackend *blk = open("gf", &error_abort);
    EXPECT_FALSE(user_creatable_prepare_delete(USER_CREATABLE(g), &err));
    EXPECT_EQ(take_error(err), "Cannot delete throttle group 'gf' with active references");

    // Reads are held back by the read limit; flushes and writes are not.
    std::vector<uint8_t> buf(512);
    int64_t t = vnow();
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(blk_pwrite(blk, 0, 512, buf.data(), 0), 0);
    }
    ASSERT_EQ(blk_flush(blk), 0);
    EXPECT_EQ(vnow(), t);
    int reads_done = 0;
    struct R {
        int *done;
        std::vector<uint8_t> buf = std::vector<uint8_t>(512);
        ZUVOIOVector qiov = {};
    };
    std::deque<R> rs;
    for (int i = 0; i < 3; i++) {
        rs.push_back({&reads_done});
        zuvo_iovec_init_buf(&rs.back().qiov, rs.back().buf.data(), 512);
        blk_aio_preadv(blk, 0, &rs.back().qiov, 0,
                       [](void *o, int ret) {
                           EXPECT_EQ(ret, 0);
                           ++*static_cast<int *>(o);
                       },
                       &reads_done);
    }
    // The file's requests complete in real time, the group's in virtual.
    auto settle = [&](int want) {
        for (int i = 0; i < 2000 && reads_done < want; i++) {
            aio_poll(zuvo_get_aio_context(), false);
            g_usleep(1000);
        }
        for (int i = 0; i < 50; i++) {
            aio_poll(zuvo_get_aio_context(), false);
            g_usleep(1000);
        }
    };
    settle(2);
    EXPECT_EQ(reads_done, 2) << "ten reads per second: a tenth of a second passes at once";
    advance(300 * 1000 * 1000);
    settle(3);
    EXPECT_EQ(reads_done, 3);

    blk_unref(blk);
    run_pending();
    EXPECT_TRUE(user_creatable_prepare_delete(USER_CREATABLE(g), &error_abort));
    bdrv_drivers = saved;
    unlink(img.c_str());
}

TEST_F(ThrottleTest, TwoBackendsShareBytesPerSecondOnTheWallClock)
{
    ztest_allowed = false;
    BdrvDrivers saved = bdrv_drivers;
    ZLIST_INIT(&bdrv_drivers);
    bdrv_register(&bdrv_file);
    bdrv_register(&bdrv_raw);
    const int64_t each = 8 << 20, chunk = 256 << 10;
    std::vector<std::string> paths;
    std::vector<BlockBackend *> bks;
    for (int i = 0; i < 2; i++) {
        paths.push_back(zuvo_test_tmpdir() + "/throttle-" + std::to_string(i) + ".img");
        FILE *f = fopen(paths.back().c_str(), "wb");
        ASSERT_EQ(ftruncate(fileno(f), each), 0);
        fclose(f);
        ZDict *d = zdict_new();
        zdict_put_str(d, "driver", "raw");
        zdict_put_str(d, "file.driver", "file");
        zdict_put_str(d, "file.filename", paths.back().c_str());
        BlockBackend *blk = blk_new_open(nullptr, nullptr, d, BDRV_OPEN_READ_WRITE,
                                         &error_abort);
        blks_.push_back(blk);
        blk_io_limits_enable(blk, "wall");
        bks.push_back(blk);
    }
    ThrottleConfig cfg;
    throttle_config_init(&cfg);
    cfg.buckets[THROTTLE_BPS_TOTAL].avg = 16 << 20;
    blk_set_io_limits(bks[0], &cfg);

    struct W {
        BlockBackend *blk;
        int64_t off = 0, end;
        int64_t chunk;
        std::vector<uint8_t> buf;
        ZUVOIOVector qiov = {};
        bool finished = false;
        static void cb(void *o, int ret)
        {
            W *w = static_cast<W *>(o);
            EXPECT_EQ(ret, 0);
            w->off += w->chunk;
            if (w->off < w->end) {
                w->go();
            } else {
                w->finished = true;
            }
        }
        void go()
        {
            zuvo_iovec_init_buf(&qiov, buf.data(), chunk);
            blk_aio_pwritev(blk, off, &qiov, 0, cb, this);
        }
    };
    W w0{bks[0], 0, each, chunk, std::vector<uint8_t>(chunk, 1)};
    W w1{bks[1], 0, each, chunk, std::vector<uint8_t>(chunk, 2)};
    auto t0 = std::chrono::steady_clock::now();
    w0.go();
    w1.go();
    while (!w0.finished || !w1.finished) {
        aio_poll(zuvo_get_aio_context(), true);
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_NEAR(secs, 1.0, 0.2) << "16 MiB at 16 MiB/s";
    for (BlockBackend *blk : bks) {
        blk_io_limits_disable(blk);
    }
    for (BlockBackend *blk : blks_) {
        blk_unref(blk);
    }
    blks_.clear();
    run_pending();
    for (const std::string &p : paths) {
        unlink(p.c_str());
    }
    bdrv_drivers = saved;
}

// ---- The run-time command ----

class ThrottleCmdTest : public ThrottleTest
{
  protected:
    void SetUp() override
    {
        ThrottleTest::SetUp();
        test_devtypes_register();
        test_devtypes_machine();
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
        }
        for (Object *o : devs_) {
            object_unparent(o);
        }
        devs_.clear();
        ThrottleTest::TearDown();
    }

    // The backend NAME, with a medium unless told otherwise, and a device of
    // id ID when one is given.
    BlockBackend *drive(const char *name, const char *id = nullptr, bool medium = true)
    {
        BlockBackend *blk;
        if (medium) {
            ios_.emplace_back();
            TestIo &io = ios_.back();
            io.name = std::string("io-") + name;
            io.data.resize(1 << 20);
            BlockDriverState *bs = test_io_node_new(&io);
            blk = blk_new_with_bs(bs, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE, BLK_PERM_ALL,
                                  &error_abort);
            bdrv_unref(bs);
        } else {
            blk = blk_new(zuvo_get_aio_context(), 0, BLK_PERM_ALL);
        }
        EXPECT_TRUE(monitor_add_blk(blk, name, &error_abort));
        blks_.push_back(blk);
        if (id) {
            devs_.push_back(attach_peripheral_dev(blk, id));
        }
        return blk;
    }

    // The command with the JSON arguments, as the monitor hands them over:
    // the error text, "" on success.
    static std::string set(const std::string &json)
    {
        ZObject *obj = zobject_from_json(json.c_str(), &error_abort);
        Visitor *v = zobject_input_visitor_new(obj);
        BlockIOThrottle *arg = nullptr;
        Error *err = nullptr;
        if (visit_type_BlockIOThrottle(v, nullptr, &arg, &err)) {
            zmp_block_set_io_throttle(arg, &err);
        }
        visit_free(v);
        zobject_unref(obj);
        zapi_free_BlockIOThrottle(arg);
        std::string msg = err ? error_get_pretty(err) : "";
        error_free(err);
        return msg;
    }
    // The six averages (bps, bps_rd, bps_wr, iops, iops_rd, iops_wr) and
    // any further members, for the drive named by WHO ("device" or "id").
    static std::string args(const char *who, const char *name, std::array<int64_t, 6> avg,
                            const std::string &more = "")
    {
        static const char *names[] = {"bps", "bps_rd", "bps_wr", "iops", "iops_rd", "iops_wr"};
        std::string s = std::string("{\"") + who + "\": \"" + name + "\"";
        for (int i = 0; i < 6; i++) {
            s += std::string(", \"") + names[i] + "\": " + std::to_string(avg[i]);
        }
        return s + more + "}";
    }
    static std::string group_of(BlockBackend *blk)
    {
        ThrottleGroupMember *tgm = &blk->public_.throttle_group_member;
        return tgm->throttle_state ? throttle_group_get_name(tgm) : "(none)";
    }
    static ThrottleConfig config_of(BlockBackend *blk)
    {
        ThrottleConfig cfg;
        throttle_group_get_config(&blk->public_.throttle_group_member, &cfg);
        return cfg;
    }

    std::vector<Object *> devs_;
};

bool same_limits(const ThrottleConfig &a, const ThrottleConfig &b)
{
    for (int i = 0; i < BUCKETS_COUNT; i++) {
        if (a.buckets[i].avg != b.buckets[i].avg || a.buckets[i].max != b.buckets[i].max ||
            a.buckets[i].burst_length != b.buckets[i].burst_length) {
            return false;
        }
    }
    return a.op_size == b.op_size;
}

// Every refusal leaves the drive's group and limits as they were.
TEST_F(ThrottleCmdTest, RefusalsLeaveTheLimitsAsTheyWere)
{
    BlockBackend *d0 = drive("d0", "dev0");
    drive("e0", nullptr, false);
    ASSERT_EQ(set(args("device", "d0", {0, 0, 4096, 0, 0, 0}, R"(, "group": "g0")")), "");
    const ThrottleConfig before = config_of(d0);
    struct Case {
        std::string json, error;
    } cases[] = {
        {args("device", "nope", {0, 0, 0, 0, 0, 0}), "Device 'nope' not found"},
        {args("id", "nodev", {1, 0, 0, 0, 0, 0}), "Device 'nodev' not found"},
        {args("device", "d0", {0, 0, 0, 0, 0, 0}, R"(, "id": "dev0")"),
         "Need exactly one of 'device' and 'id'"},
        {args("device", "e0", {1000, 0, 0, 0, 0, 0}), "Device has no medium"},
        {args("device", "d0", {1000, 1000, 0, 0, 0, 0}),
         "bps/iops/max total values and read/write values cannot be used at the same time"},
        {args("device", "d0", {0, 0, 0, 0, 0, 0}, R"(, "iops_max": 10, "iops_rd_max": 10)"),
         "bps/iops/max total values and read/write values cannot be used at the same time"},
        {args("device", "d0", {1000, 0, 0, 0, 0, 0}, R"(, "iops_size": 4096)"),
         "iops size requires an iops value to be set"},
        {args("device", "d0", {1000000000000001, 0, 0, 0, 0, 0}),
         "bps/iops/max values must be within [0, 1000000000000000]"},
        {args("device", "d0", {0, 0, 0, -1, 0, 0}),
         "bps/iops/max values must be within [0, 1000000000000000]"},
        {args("device", "d0", {1000, 0, 0, 0, 0, 0}, R"(, "bps_max": 2000000000000000)"),
         "bps/iops/max values must be within [0, 1000000000000000]"},
        {args("device", "d0", {1000, 0, 0, 0, 0, 0}, R"(, "bps_max_length": 0)"),
         "the burst length cannot be 0"},
        {args("device", "d0", {1000, 0, 0, 0, 0, 0}, R"(, "bps_max_length": -5)"),
         "burst length set without burst rate"},
        {args("device", "d0", {1000, 0, 0, 0, 0, 0}, R"(, "bps_max_length": 5)"),
         "burst length set without burst rate"},
        {args("device", "d0", {1000, 0, 0, 0, 0, 0}, R"(, "bps_max": 500)"),
         "bps_max/iops_max cannot be lower than bps/iops"},
        {args("device", "d0", {0, 0, 0, 0, 0, 0}, R"(, "bps_max": 500)"),
         "bps_max/iops_max require corresponding bps/iops values"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(set(c.json), c.error) << c.json;
        EXPECT_EQ(group_of(d0), "g0") << c.json;
        EXPECT_TRUE(same_limits(config_of(d0), before)) << c.json;
    }
}

// Joining by the given group, the backend's name or the device's id;
// moving only when a group is given; all six averages zero leave it.
TEST_F(ThrottleCmdTest, GroupsJoinedMovedAndLeft)
{
    BlockBackend *a = drive("a");
    BlockBackend *b = drive("b", "devb");
    BlockBackend *c = drive("c", "devc");
    EXPECT_EQ(set(args("device", "a", {0, 0, 0, 0, 0, 0})), "");
    EXPECT_EQ(group_of(a), "(none)") << "all zero on an unthrottled drive changes nothing";

    EXPECT_EQ(set(args("device", "a", {1000, 0, 0, 0, 0, 0})), "");
    EXPECT_EQ(group_of(a), "a") << "no group: the backend's name";
    EXPECT_EQ(set(args("id", "devb", {0, 0, 0, 50, 0, 0})), "");
    EXPECT_EQ(group_of(b), "devb") << "no group, no name given: the device's id";
    EXPECT_EQ(set(args("id", "devc", {0, 2000, 0, 0, 0, 0}, R"(, "group": "g")")), "");
    EXPECT_EQ(group_of(c), "g");

    // A throttled drive given a group moves there; the group's limits are
    // the newest configuration, shared by both.
    EXPECT_EQ(set(args("device", "a", {3000, 0, 0, 0, 0, 0}, R"(, "group": "g")")), "");
    EXPECT_EQ(group_of(a), "g");
    EXPECT_EQ(config_of(c).buckets[THROTTLE_BPS_TOTAL].avg, 3000u);
    EXPECT_EQ(config_of(c).buckets[THROTTLE_BPS_READ].avg, 0u);

    // Without a group it stays where it is.
    EXPECT_EQ(set(args("device", "b", {0, 0, 0, 70, 0, 0})), "");
    EXPECT_EQ(group_of(b), "devb");
    EXPECT_EQ(config_of(b).buckets[THROTTLE_OPS_TOTAL].avg, 70u);
    EXPECT_EQ(set(args("device", "a", {0, 0, 9000, 0, 0, 0})), "");
    EXPECT_EQ(group_of(a), "g");
    EXPECT_EQ(config_of(c).buckets[THROTTLE_BPS_WRITE].avg, 9000u);

    // Given members override the defaults: burst maxima, lengths, size.
    EXPECT_EQ(set(args("device", "b", {0, 0, 0, 70, 0, 0},
                       R"(, "iops_max": 700, "iops_max_length": 3, "iops_size": 8192)")),
              "");
    ThrottleConfig cfg = config_of(b);
    EXPECT_EQ(cfg.buckets[THROTTLE_OPS_TOTAL].max, 700u);
    EXPECT_EQ(cfg.buckets[THROTTLE_OPS_TOTAL].burst_length, 3u);
    EXPECT_EQ(cfg.buckets[THROTTLE_BPS_TOTAL].burst_length, 1u);
    EXPECT_EQ(cfg.op_size, 8192u);

    // All zero leaves throttling; the group goes on for the other member.
    EXPECT_EQ(set(args("device", "a", {0, 0, 0, 0, 0, 0}, R"(, "group": "elsewhere")")), "");
    EXPECT_EQ(group_of(a), "(none)");
    EXPECT_EQ(group_of(c), "g");
    EXPECT_EQ(config_of(c).buckets[THROTTLE_BPS_WRITE].avg, 9000u);
}

// Limits set by the command hold on the virtual clock: one drive's read
// rate with its burst, then two drives put into one group share it.
TEST_F(ThrottleCmdTest, LimitsHoldAndAreSharedOnTheVirtualClock)
{
    BlockBackend *a = drive("a");
    BlockBackend *b = drive("b");
    // 100 reads a second, a burst of 400 a second for 2 s: 800 more
    // operations than the rate within the first seconds.
    ASSERT_EQ(set(args("device", "a", {0, 0, 0, 0, 100, 0},
                       R"(, "iops_rd_max": 400, "iops_rd_max_length": 2)")),
              "");
    std::string log;
    Stream sa{a, 'a', &log};
    sa.submit();
    run_pending();
    for (int i = 0; i < 400; i++) {
        advance(10 * 1000 * 1000);
    }
    // 4 s: the burst bucket holds 800, the rate adds 400.
    EXPECT_NEAR((double)sa.done, 1200.0, 30.0);
    int at4 = sa.done;
    for (int i = 0; i < 1000; i++) {
        advance(10 * 1000 * 1000);
    }
    EXPECT_NEAR((double)(sa.done - at4), 1000.0, 20.0) << "then the plain rate";

    // b joins a's group: both together keep the one rate.
    ASSERT_EQ(set(args("device", "b", {0, 0, 0, 0, 100, 0}, R"(, "group": "a")")), "");
    ASSERT_EQ(group_of(b), "a");
    Stream sb{b, 'b', &log};
    sb.submit();
    for (int i = 0; i < 100; i++) {
        advance(10 * 1000 * 1000);
    }
    int a0 = sa.done, b0 = sb.done;
    for (int i = 0; i < 1000; i++) {
        advance(10 * 1000 * 1000);
    }
    EXPECT_NEAR((double)(sa.done - a0 + sb.done - b0), 1000.0, 20.0);
    EXPECT_NEAR((double)(sa.done - a0), (double)(sb.done - b0), 20.0);

    // Lifted: a thousand more reads need no virtual time at all.
    sb.stop = true;
    blk_drain(b);
    sa.limit = sa.done + 1000;
    int64_t t = vnow();
    ASSERT_EQ(set(args("device", "b", {0, 0, 0, 0, 0, 0})), "");
    ASSERT_EQ(set(args("device", "a", {0, 0, 0, 0, 0, 0})), "");
    EXPECT_EQ(group_of(a), "(none)");
    run_pending();
    EXPECT_EQ(sa.done, sa.limit);
    EXPECT_EQ(vnow(), t);
    blk_drain(a);
}

// ---- Latency histograms set by command ----

class HistogramCmdTest : public ThrottleCmdTest
{
  protected:
    // "block-latency-histogram-set" for ID with the JSON lists (null: not
    // given) in the command's order: common, read, write, zone append,
    // flush.
    static std::string hset(const char *id, std::array<const char *, 5> lists)
    {
        uint64List *l[5] = {};
        for (int i = 0; i < 5; i++) {
            if (lists[i]) {
                ZObject *obj = zobject_from_json(lists[i], &error_abort);
                Visitor *v = zobject_input_visitor_new(obj);
                EXPECT_TRUE(visit_type_uint64List(v, nullptr, &l[i], &error_abort));
                visit_free(v);
                zobject_unref(obj);
            }
        }
        Error *err = nullptr;
        zmp_block_latency_histogram_set(id, lists[0], l[0], lists[1], l[1], lists[2], l[2],
                                        lists[3], l[3], lists[4], l[4], &err);
        for (uint64List *e : l) {
            zapi_free_uint64List(e);
        }
        std::string msg = err ? error_get_pretty(err) : "";
        error_free(err);
        return msg;
    }
    // The boundaries of each kind in the order read, write, zone append,
    // flush: "-" for no histogram.
    static std::string kinds(BlockBackend *blk)
    {
        BlockAcctStats *stats = blk_get_stats(blk);
        std::string out;
        for (BlockAcctType t :
             {BLOCK_ACCT_READ, BLOCK_ACCT_WRITE, BLOCK_ACCT_ZONE_APPEND, BLOCK_ACCT_FLUSH}) {
            const BlockLatencyHistogram &h = stats->latency_histogram[t];
            out += out.empty() ? "" : " ";
            if (!h.bins) {
                out += "-";
                continue;
            }
            std::string one;
            for (int i = 0; i + 1 < h.nbins; i++) {
                one += (one.empty() ? "" : ",") + std::to_string(h.boundaries[i]);
            }
            out += one;
        }
        return out;
    }
};

TEST_F(HistogramCmdTest, KindsTakeTheirOwnOrTheCommonList)
{
    BlockBackend *blk = drive("d0", "dev0");
    struct Case {
        std::array<const char *, 5> lists;
        std::string error, after;
    } cases[] = {
        {{"[10, 20]", nullptr, nullptr, nullptr, nullptr}, "", "10,20 10,20 10,20 10,20"},
        {{nullptr, nullptr, nullptr, nullptr, nullptr}, "", "- - - -"},
        {{nullptr, nullptr, nullptr, "[7]", nullptr}, "", "- - 7 -"},
        {{"[1]", nullptr, "[2, 3]", nullptr, nullptr}, "", "1 2,3 1 1"},
        {{nullptr, "[5]", nullptr, nullptr, "[6]"}, "", "5 2,3 1 6"},
        // Read comes first: a bad common list fails there, changing nothing.
        {{"[10, 5]", nullptr, nullptr, nullptr, nullptr}, "Device 'dev0' set read boundaries fail",
         "5 2,3 1 6"},
        {{"[]", nullptr, nullptr, nullptr, nullptr}, "Device 'dev0' set read boundaries fail",
         "5 2,3 1 6"},
        // A failing kind keeps those set before it; the later ones stay.
        {{"[40]", nullptr, "[3, 3]", nullptr, nullptr}, "Device 'dev0' set write boundaries fail",
         "40 2,3 1 6"},
        {{"[50]", nullptr, nullptr, "[]", nullptr},
         "Device 'dev0' set append write boundaries fail", "50 50 1 6"},
        {{"[60]", nullptr, nullptr, nullptr, "[9, 8]"}, "Device 'dev0' set flush boundaries fail",
         "60 60 60 6"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(hset("dev0", c.lists), c.error) << c.after;
        EXPECT_EQ(kinds(blk), c.after);
    }
    // The device's id only: the backend's name is not a device.
    EXPECT_EQ(hset("d0", {"[1]", nullptr, nullptr, nullptr, nullptr}), "Device 'd0' not found");
    EXPECT_EQ(kinds(blk), "60 60 60 6");
}

// Requests of known latencies land in their bins; a histogram set again
// starts from zero.
TEST_F(HistogramCmdTest, BinsCountKnownLatencies)
{
    BlockBackend *blk = drive("d0", "dev0");
    ztest_allowed = false; // latencies from the given times, not the fixed one
    ASSERT_EQ(hset("dev0", {"[100000, 1000000, 10000000]", nullptr, nullptr, nullptr, nullptr}),
              "");
    BlockAcctStats *stats = blk_get_stats(blk);
    const int64_t latencies[] = {0, 99999, 100000, 500000, 999999, 1000000, 9999999, 10000000,
                                 50000000, 3000000000};
    for (int64_t ns : latencies) {
        BlockAcctCookie c, *cp = &c;
        block_acct_start_at(stats, &c, 4096, BLOCK_ACCT_READ, 1000);
        block_acct_done_all_at(stats, &cp, 1, 1000 + ns);
    }
    BlockAcctCookie w, *wp = &w;
    block_acct_start_at(stats, &w, 4096, BLOCK_ACCT_WRITE, 0);
    block_acct_done_all_at(stats, &wp, 1, 200000);
    const BlockLatencyHistogram &rd = stats->latency_histogram[BLOCK_ACCT_READ];
    ASSERT_EQ(rd.nbins, 4);
    EXPECT_EQ(std::vector<uint64_t>(rd.bins, rd.bins + 4), (std::vector<uint64_t>{2, 3, 2, 3}));
    const BlockLatencyHistogram &wr = stats->latency_histogram[BLOCK_ACCT_WRITE];
    EXPECT_EQ(std::vector<uint64_t>(wr.bins, wr.bins + 4), (std::vector<uint64_t>{0, 1, 0, 0}));

    ASSERT_EQ(hset("dev0", {nullptr, "[100000, 1000000, 10000000]", nullptr, nullptr, nullptr}),
              "");
    EXPECT_EQ(std::vector<uint64_t>(rd.bins, rd.bins + 4), (std::vector<uint64_t>{0, 0, 0, 0}))
        << "set again: empty";
    EXPECT_EQ(wr.bins[1], 1u) << "the other kinds keep theirs";
}

} // namespace
