// Throttle groups on the test accelerator's virtual clock: members of one
// group sharing an operation rate and taking turns, queued requests kept
// in order, draining starting queued requests at once, the group object's
// property, completion and deletion rules, and the "throttle" filter's
// options.  One row runs on the wall clock over real files.
#include "io-test.h"

#include "accel/dummy-cpus.h"
#include "backends/iothread.h"
#include "block/block-backend-int.h"
#include "block/block-drivers.h"
#include "block/block-open.h"
#include "block/file-win32.h"
#include "block/raw-format.h"
#include "block/throttle-groups.h"
#include "system/accel-ops.h"
#include "system/cpus.h"
#include "test-open-drivers.h"
#include "test-util.h"
#include "util/iov.h"
#include "util/timer.h"
#include "zobject/json-parser.h"
#include "zobject/zdict.h"
#include "zom/object.h"
#include "zom/object_interfaces.h"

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
        static bool once;
        if (!once) {
            once = true;
            ObjectClass *oc = object_class_by_name("ztest-accel-ops");
            cpus_register_accel(OBJECT_CLASS_CHECK(AccelOpsClass, oc, TYPE_ACCEL_OPS));
            zuvo_clock_enable(ZUVO_CLOCK_VIRTUAL, true);
        }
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
    std::vector<uint8_t> buf = std::vector<uint8_t>(512);
    ZUVOIOVector qiov = {};
    static void cb(void *o, int ret)
    {
        Stream *s = static_cast<Stream *>(o);
        EXPECT_EQ(ret, 0);
        s->done++;
        *s->log += s->tag;
        if (!s->stop) {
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

} // namespace
