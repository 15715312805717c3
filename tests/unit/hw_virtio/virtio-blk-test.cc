// "virtio-blk-pci" over a raw image file: realize checks, offered features
// and configuration space, then requests posted on its ring by a test
// driver (parsing, range checks, merging, get-ID, discard limits and
// malformed descriptors).
#include "util/osdep.h"
#include "virtio-fixture.h"
#include "hw/virtio/virtio-blk.h"
#include "hw/virtio/virtio-pci.h"
#include "block/block-backend.h"
#include "block/block-backend-global-state.h"
#include "block/block-backend-io.h"
#include "block/block-drivers.h"
#include "util/error.h"
#include "util/rcu.h"
#include "test-util.h"
#include "stream-util.h"
#include "zobject/zdict.h"
#include "block/block.h"
#include "block/block-open.h"
#include "block/block_int.h"
#include "util/host-utils.h"
#include "util/thread-pool.h"
#include "system/bzl.h"
#include "main-loop-util.h"

#include <fcntl.h>
#include <atomic>
#include <map>
#include <thread>
#include <string>
#include <vector>

using namespace virtio_test;

namespace {

constexpr hwaddr kRing = 0x100000;
constexpr hwaddr kHdr = 0x300000;
constexpr hwaddr kData = 0x400000;
constexpr hwaddr kStatus = 0x380000;
constexpr uint64_t kVersion1 = 1ull << VIRTIO_F_VERSION_1;
constexpr uint64_t kImageSize = 1 << 20;

class VirtioBlkTest : public VirtioTest
{
  protected:
    void SetUp() override
    {
        VirtioTest::SetUp();
        static bool drivers = (bdrv_init(), true);
        (void)drivers;
    }
    void TearDown() override
    {
        if (pdev) {
            remove(pdev);
            pdev = nullptr;
        }
        drain_call_rcu();
        for (BlockBackend *b : backends) {
            monitor_remove_blk(b);
            blk_unref(b);
        }
        backends.clear();
        VirtioTest::TearDown();
    }

    // A raw image of SIZE bytes whose byte i is (i * 7 + i / 512) & 0xff,
    // opened as a backend named "d<n>".
    std::string backend(bool writable = true, uint64_t size = kImageSize)
    {
        path = zuvo_test_tmpdir() + "/vblk-" + std::to_string(serial) + ".img";
        int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_RDWR, 0644);
        EXPECT_GE(fd, 0);
        std::vector<uint8_t> buf(size);
        for (uint64_t i = 0; i < size; i++) {
            buf[i] = pattern(i);
        }
        EXPECT_EQ(write(fd, buf.data(), size), (ssize_t)size);
        close(fd);
        ZDict *opts = zdict_new();
        zdict_put_str(opts, "driver", "raw");
        if (!writable) {
            zdict_put_str(opts, "read-only", "on");
        }
        BlockBackend *blk = blk_new_open(path.c_str(), nullptr, opts,
                                         writable ? BDRV_OPEN_READ_WRITE : 0, &error_abort);
        std::string name = "d" + std::to_string(serial++);
        EXPECT_TRUE(monitor_add_blk(blk, name.c_str(), &error_abort));
        backends.push_back(blk);
        return name;
    }
    static uint8_t pattern(uint64_t i) { return (uint8_t)((i * 7 + i / 512) & 0xff); }

    void create_blk(std::vector<std::pair<const char *, const char *>> props = {},
                    bool writable = true)
    {
        drive = backend(writable);
        props.insert(props.begin(), {"drive", drive.c_str()});
        ASSERT_NE(create(TYPE_VIRTIO_BLK_PCI, props, &error_abort), nullptr);
        s = VIRTIO_BLK(vdev);
        map_bars();
    }
    std::string create_blk_error(std::vector<std::pair<const char *, const char *>> props)
    {
        drive = backend();
        props.insert(props.begin(), {"drive", drive.c_str()});
        Error *err = nullptr;
        EXPECT_EQ(create(TYPE_VIRTIO_BLK_PCI, props, &err), nullptr);
        std::string msg = err ? error_get_pretty(err) : "";
        error_free(err);
        drain_call_rcu();
        return msg;
    }
    void start(uint64_t features = kVersion1, unsigned num = 64)
    {
        // Rings of an earlier test stay in guest RAM: clear them.
        std::vector<uint8_t> zero(0x4000, 0);
        GuestRing::w(kRing, zero.data(), zero.size());
        ring = modern_start(kRing, features, num);
    }

    struct Seg {
        hwaddr addr;
        uint32_t len;
        bool write;
    };
    // Posts one request made of SEGS as a descriptor chain from HEAD.
    void post(const std::vector<Seg> &segs, uint16_t head = 0)
    {
        for (size_t i = 0; i < segs.size(); i++) {
            uint16_t flags = (segs[i].write ? VRING_DESC_F_WRITE : 0) |
                             (i + 1 < segs.size() ? VRING_DESC_F_NEXT : 0);
            ring.set_desc(head + (unsigned)i, segs[i].addr, segs[i].len, flags,
                          (uint16_t)(head + i + 1));
        }
        ring.publish(head);
    }
    static void header(hwaddr at, uint32_t type, uint64_t sector, uint32_t ioprio = 0)
    {
        uint8_t h[16];
        memcpy(h, &type, 4);
        memcpy(h + 4, &ioprio, 4);
        memcpy(h + 8, &sector, 8);
        GuestRing::w(at, h, 16);
    }
    // Kicks queue 0 and runs the loops until COUNT requests are used (the
    // backend completes from its own threads) or a second has passed.
    void kick_and_run(uint16_t count = 1)
    {
        uint16_t start = ring.used_idx();
        kick_modern(0);
        // Up to 30 s: a loaded host may keep a worker from running for a
        // while, and the loop ends as soon as the completions are there.
        for (int i = 0; i < 30000; i++) {
            run_main_loop();
            if ((uint16_t)(ring.used_idx() - start) >= count || vdev->broken) {
                break;
            }
            g_usleep(1000);
        }
        run_main_loop();
    }
    static uint8_t status_at(hwaddr a) { return (uint8_t)mr(a, 1); }
    // A read or write of LEN bytes at SECTOR in separate header, data and
    // status segments; returns the status byte (0xee: none written).
    uint8_t rw(uint32_t type, uint64_t sector, uint32_t len, uint16_t head = 0)
    {
        header(kHdr + head * 16, type, sector);
        mw(kStatus + head, 0xee, 1);
        std::vector<Seg> segs = {{kHdr + head * 16, 16, false}};
        if (len) {
            segs.push_back({kData + head * 0x10000, len,
                            type == VIRTIO_BLK_T_IN || type == VIRTIO_BLK_T_GET_ID});
        }
        segs.push_back({kStatus + head, 1, true});
        post(segs, head);
        kick_and_run();
        return status_at(kStatus + head);
    }
    std::vector<uint8_t> host_bytes(uint64_t off, size_t n)
    {
        std::vector<uint8_t> b(n);
        int fd = open(path.c_str(), O_RDONLY);
        EXPECT_EQ(pread(fd, b.data(), n, (off_t)off), (ssize_t)n);
        close(fd);
        return b;
    }

    std::vector<BlockBackend *> backends;
    std::string path, drive;
    VirtIOBlock *s = nullptr;
    GuestRing ring;
    static inline int serial = 0;
};

uint64_t bit(unsigned b)
{
    return 1ull << b;
}

TEST_F(VirtioBlkTest, RealizeChecksQueueSize)
{
    EXPECT_EQ(create_blk_error({{"queue-size", "300"}}),
              "invalid queue-size property (300), must be a power of 2 (max 1024)");
    EXPECT_EQ(create_blk_error({{"queue-size", "2048"}}),
              "invalid queue-size property (2048), must be a power of 2 (max 1024)");
    EXPECT_EQ(create_blk_error({{"queue-size", "2"}}),
              "invalid queue-size property (2), must be > 2");
    EXPECT_EQ(create_blk_error({{"num-queues", "0"}}),
              "num-queues property must be larger than 0");
    EXPECT_EQ(create_blk_error({{"max-discard-sectors", "0"}}),
              "invalid max-discard-sectors property (0), must be between 1 and 4194303");
    create_blk({{"queue-size", "512"}});
    EXPECT_EQ(virtio_queue_get_max_num(vdev, 0), 512);
    // seg_max follows the queue size.
    EXPECT_EQ(mr(kDeviceCfg + 12, 4), 510u);
}

TEST_F(VirtioBlkTest, DefaultsAndConfigurationSpace)
{
    create_blk();
    EXPECT_EQ(vdev->config_len, 57u);
    EXPECT_EQ(s->conf.num_queues, 1u);
    EXPECT_FALSE(virtio_host_has_feature(vdev, VIRTIO_BLK_F_MQ));
    EXPECT_FALSE(virtio_host_has_feature(vdev, VIRTIO_BLK_F_RO));
    uint64_t want = bit(VIRTIO_BLK_F_SEG_MAX) | bit(VIRTIO_BLK_F_GEOMETRY) |
                    bit(VIRTIO_BLK_F_BLK_SIZE) | bit(VIRTIO_BLK_F_TOPOLOGY) |
                    bit(VIRTIO_BLK_F_CONFIG_WCE) | bit(VIRTIO_BLK_F_FLUSH) |
                    bit(VIRTIO_BLK_F_DISCARD) | bit(VIRTIO_BLK_F_WRITE_ZEROES) |
                    bit(VIRTIO_BLK_F_REQ_FLAGS) | bit(VIRTIO_BLK_F_REQ_FLAGS_OUT_FUA);
    EXPECT_EQ(vdev->host_features & 0xffffff, want);
    bool wce = blk_enable_write_cache(s->blk);
    start();
    EXPECT_EQ(mr(kDeviceCfg + 0, 4), kImageSize / 512);
    EXPECT_EQ(mr(kDeviceCfg + 4, 4), 0u);
    EXPECT_EQ(mr(kDeviceCfg + 20, 4), 512u);
    EXPECT_EQ(mr(kDeviceCfg + 34, 2), 1u);
    EXPECT_EQ(mr(kDeviceCfg + 36, 4), 0x3fffffu);
    EXPECT_EQ(mr(kDeviceCfg + 40, 4), 1u);
    EXPECT_EQ(mr(kDeviceCfg + 48, 4), 0x3fffffu);
    EXPECT_EQ(mr(kDeviceCfg + 56, 1), 1u);
    // wce is read live; a guest write of 0 turns the cache off, reset restores it.
    // A driver without CONFIG_WCE gets the cache its FLUSH choice implies.
    EXPECT_EQ(mr(kDeviceCfg + 32, 1), 0u);
    mw(kDeviceCfg + 32, 1, 1);
    EXPECT_TRUE(blk_enable_write_cache(s->blk));
    mw(kDeviceCfg + 32, 0, 1);
    EXPECT_FALSE(blk_enable_write_cache(s->blk));
    EXPECT_EQ(mr(kDeviceCfg + 32, 1), 0u);
    mw(kCommon + VIRTIO_PCI_COMMON_STATUS, 0, 1);
    EXPECT_EQ(blk_enable_write_cache(s->blk), wce);
}

TEST_F(VirtioBlkTest, FeatureRules)
{
    create_blk({}, false);
    EXPECT_TRUE(virtio_host_has_feature(vdev, VIRTIO_BLK_F_RO));
    EXPECT_FALSE(blk_supports_write_perm(s->blk));
    // FUA without REQ_FLAGS fails negotiation.
    mw(kCommon + VIRTIO_PCI_COMMON_STATUS, 0, 1);
    mw(kCommon + VIRTIO_PCI_COMMON_STATUS, 3, 1);
    mw(kCommon + VIRTIO_PCI_COMMON_GFSELECT, 0, 4);
    mw(kCommon + VIRTIO_PCI_COMMON_GF, (uint32_t)bit(VIRTIO_BLK_F_REQ_FLAGS_OUT_FUA), 4);
    mw(kCommon + VIRTIO_PCI_COMMON_GFSELECT, 1, 4);
    mw(kCommon + VIRTIO_PCI_COMMON_GF, 1, 4);
    mw(kCommon + VIRTIO_PCI_COMMON_STATUS, 0xb, 1);
    EXPECT_FALSE(mr(kCommon + VIRTIO_PCI_COMMON_STATUS, 1) & VIRTIO_CONFIG_S_FEATURES_OK);
}

TEST_F(VirtioBlkTest, ReadsWritesAndRangeChecks)
{
    create_blk();
    start();
    // A read lands the image bytes in guest memory.
    ASSERT_EQ(rw(VIRTIO_BLK_T_IN, 3, 1024), VIRTIO_BLK_S_OK);
    for (uint64_t i = 0; i < 1024; i++) {
        ASSERT_EQ(mr(kData + i, 1), pattern(3 * 512 + i)) << i;
    }
    EXPECT_EQ(ring.used_elem(0).second, 1024u + 1);
    // A write reaches the host file.
    std::vector<uint8_t> w(512, 0x5a);
    GuestRing::w(kData + 8 * 0x10000, w.data(), w.size());
    ASSERT_EQ(rw(VIRTIO_BLK_T_OUT, 10, 512, 8), VIRTIO_BLK_S_OK);
    EXPECT_EQ(host_bytes(10 * 512, 512), w);
    uint64_t cap = kImageSize / 512;
    struct {
        uint64_t sector;
        uint32_t len;
        uint8_t want;
    } cases[] = {
        {cap, 0, VIRTIO_BLK_S_OK},
        {cap, 512, VIRTIO_BLK_S_IOERR},
        {cap - 1, 1024, VIRTIO_BLK_S_IOERR},
        {UINT64_MAX, 512, VIRTIO_BLK_S_IOERR},
        {UINT64_MAX - 1, 1024, VIRTIO_BLK_S_IOERR},
        {0, 100, VIRTIO_BLK_S_IOERR},
    };
    uint16_t head = 16;
    for (auto &c : cases) {
        EXPECT_EQ(rw(VIRTIO_BLK_T_IN, c.sector, c.len, head), c.want) << c.sector;
        head = (uint16_t)(head + 3);
    }
    // Type 12 (write zeroes without OUT) and an unknown type are refused.
    EXPECT_EQ(rw(12, 0, 512, head), VIRTIO_BLK_S_UNSUPP);
    EXPECT_EQ(rw(40, 0, 512, (uint16_t)(head + 3)), VIRTIO_BLK_S_UNSUPP);
}

TEST_F(VirtioBlkTest, HeaderSharingItsSegmentParsesTheSame)
{
    create_blk();
    start();
    // Header and 512 bytes of data in one driver-readable segment.
    header(kData, VIRTIO_BLK_T_OUT, 4);
    std::vector<uint8_t> w(512, 0xa5);
    GuestRing::w(kData + 16, w.data(), w.size());
    mw(kStatus, 0xee, 1);
    post({{kData, 16 + 512, false}, {kStatus, 1, true}});
    kick_and_run();
    EXPECT_EQ(status_at(kStatus), VIRTIO_BLK_S_OK);
    EXPECT_EQ(host_bytes(4 * 512, 512), w);
}

TEST_F(VirtioBlkTest, GetIdPadsWithZeros)
{
    create_blk({{"serial", "abc"}});
    start();
    std::vector<uint8_t> ff(40, 0xff);
    GuestRing::w(kData, ff.data(), ff.size());
    EXPECT_EQ(rw(VIRTIO_BLK_T_GET_ID, 0, 40), VIRTIO_BLK_S_OK);
    EXPECT_EQ(mr(kData, 1), 'a');
    EXPECT_EQ(mr(kData + 2, 1), 'c');
    for (int i = 3; i < 20; i++) {
        EXPECT_EQ(mr(kData + i, 1), 0u) << i;
    }
    EXPECT_EQ(mr(kData + 20, 1), 0xffu);
}

TEST_F(VirtioBlkTest, DiscardLimitsAndFlags)
{
    create_blk({{"max-discard-sectors", "8"}});
    start();
    auto discard = [&](uint64_t sector, uint32_t n, uint32_t flags, uint16_t head) {
        header(kHdr + head * 16, VIRTIO_BLK_T_DISCARD, 0);
        uint8_t seg[16];
        memcpy(seg, &sector, 8);
        memcpy(seg + 8, &n, 4);
        memcpy(seg + 12, &flags, 4);
        GuestRing::w(kData + head * 0x100, seg, 16);
        mw(kStatus + head, 0xee, 1);
        post({{kHdr + head * 16, 16, false},
              {kData + head * 0x100, 16, false},
              {kStatus + head, 1, true}},
             head);
        kick_and_run();
        return status_at(kStatus + head);
    };
    EXPECT_EQ(discard(0, 9, 0, 0), VIRTIO_BLK_S_IOERR);
    EXPECT_EQ(discard(0, 8, 1, 3), VIRTIO_BLK_S_UNSUPP);
    EXPECT_EQ(discard(kImageSize / 512 - 4, 8, 0, 6), VIRTIO_BLK_S_IOERR);
}

TEST_F(VirtioBlkTest, MalformedRequestsBreakTheDeviceWithoutACrash)
{
    struct {
        const char *what;
        std::vector<Seg> segs;
    } cases[] = {
        {"no device-writable segment", {{kHdr, 16, false}}},
        {"a short header", {{kHdr, 8, false}, {kStatus, 1, true}}},
        {"an empty status segment", {{kHdr, 16, false}, {kStatus, 0, true}}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        create_blk();
        start();
        header(kHdr, VIRTIO_BLK_T_IN, 0);
        mw(kStatus, 0xee, 1);
        uint16_t used = ring.used_idx();
        post(c.segs);
        kick_and_run();
        EXPECT_TRUE(vdev->broken);
        EXPECT_EQ(status_at(kStatus), 0xeeu);
        EXPECT_EQ(ring.used_idx(), used);
        remove(pdev);
        pdev = nullptr;
        drain_call_rcu();
    }
}

TEST_F(VirtioBlkTest, AdjacentReadsMergeAndDirectionsDoNot)
{
    create_blk();
    start();
    BlockAcctStats *st = blk_get_stats(s->blk);
    uint64_t merged0 = st->merged[BLOCK_ACCT_READ];
    // Sectors 8-15 then 0-7, posted together: one 16-sector backend read.
    header(kHdr, VIRTIO_BLK_T_IN, 8);
    header(kHdr + 16, VIRTIO_BLK_T_IN, 0);
    header(kHdr + 32, VIRTIO_BLK_T_OUT, 100);
    for (int i = 0; i < 3; i++) {
        mw(kStatus + i, 0xee, 1);
    }
    post({{kHdr, 16, false}, {kData, 4096, true}, {kStatus, 1, true}}, 0);
    post({{kHdr + 16, 16, false}, {kData + 0x10000, 4096, true}, {kStatus + 1, 1, true}}, 3);
    post({{kHdr + 32, 16, false}, {kData + 0x20000, 512, false}, {kStatus + 2, 1, true}}, 6);
    kick_and_run(3);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(status_at(kStatus + i), VIRTIO_BLK_S_OK) << i;
    }
    EXPECT_EQ(st->merged[BLOCK_ACCT_READ] - merged0, 1u);
    EXPECT_EQ(st->merged[BLOCK_ACCT_WRITE], 0u);
    EXPECT_EQ(mr(kData, 1), pattern(8 * 512));
    EXPECT_EQ(mr(kData + 0x10000 + 4095, 1), pattern(4095));
    // Each request of the merged read is used once, with its own length.
    EXPECT_EQ(ring.used_idx(), 3u);
    std::map<uint32_t, uint32_t> used;
    for (unsigned i = 0; i < 3; i++) {
        EXPECT_TRUE(used.insert(ring.used_elem(i)).second) << i;
    }
    EXPECT_EQ(used, (std::map<uint32_t, uint32_t>{{0, 4097}, {3, 4097}, {6, 1}}));
}

} // namespace

namespace {

// Writes to a read-only backend fail: the drive's "werror" policy decides.
TEST_F(VirtioBlkTest, WriteErrorPolicies)
{
    struct {
        const char *werror;
        uint8_t want;
    } cases[] = {{"report", VIRTIO_BLK_S_IOERR}, {"ignore", VIRTIO_BLK_S_OK}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.werror);
        create_blk({{"werror", c.werror}}, false);
        start();
        EXPECT_EQ(rw(VIRTIO_BLK_T_OUT, 0, 512), c.want);
        EXPECT_EQ(s->rq, nullptr);
        remove(pdev);
        pdev = nullptr;
        drain_call_rcu();
    }
}

} // namespace

namespace {

// werror=stop holds the failed writes newest first; a resume re-parses and
// re-issues them in the order they failed, and a reset drops what is held.
TEST_F(VirtioBlkTest, StopHoldsRequestsUntilResumeOrReset)
{
    create_blk({{"werror", "stop"}}, false);
    start();
    header(kHdr, VIRTIO_BLK_T_OUT, 0);
    header(kHdr + 16, VIRTIO_BLK_T_OUT, 64);
    mw(kStatus, 0xee, 1);
    mw(kStatus + 1, 0xee, 1);
    // Different directions of merge are avoided: two writes far apart.
    post({{kHdr, 16, false}, {kData, 512, false}, {kStatus, 1, true}}, 0);
    post({{kHdr + 16, 16, false}, {kData + 0x10000, 512, false}, {kStatus + 1, 1, true}}, 3);
    kick_modern(0);
    for (int i = 0; i < 200 && !(s->rq && s->rq->next); i++) {
        run_main_loop();
        g_usleep(1000);
    }
    ASSERT_NE(s->rq, nullptr);
    ASSERT_NE(s->rq->next, nullptr);
    EXPECT_EQ(s->rq->next->next, nullptr);
    EXPECT_EQ(status_at(kStatus), 0xeeu);
    EXPECT_EQ(status_at(kStatus + 1), 0xeeu);
    EXPECT_EQ(ring.used_idx(), 0u);
    // The restart re-issues both; they fail again and are held again.
    virtio_blk_dma_restart_cb(s, true, RUN_STATE_RUNNING);
    EXPECT_EQ(s->rq, nullptr);
    for (int i = 0; i < 200 && !(s->rq && s->rq->next); i++) {
        run_main_loop();
        g_usleep(1000);
    }
    ASSERT_NE(s->rq, nullptr);
    ASSERT_NE(s->rq->next, nullptr);
    EXPECT_EQ(ring.used_idx(), 0u);
    // A reset drops them without a status.
    mw(kCommon + VIRTIO_PCI_COMMON_STATUS, 0, 1);
    EXPECT_EQ(s->rq, nullptr);
    EXPECT_EQ(status_at(kStatus), 0xeeu);
}

} // namespace

namespace {

class VirtioBlkHeldTest : public VirtioBlkTest, public ::testing::WithParamInterface<int>
{
};

// Held requests in the device state: byte 1, the queue index (big endian,
// only with several queues), the element; byte 0 ends the list.
TEST_P(VirtioBlkHeldTest, HeldRequestsRoundTrip)
{
    int queues = GetParam();
    std::string nq = std::to_string(queues);
    create_blk({{"werror", "stop"}, {"num-queues", nq.c_str()}}, false);
    start();
    uint16_t last = (uint16_t)(queues - 1);
    GuestRing other = ring;
    if (queues > 1) {
        other = modern_start(kRing + 0x10000, kVersion1, 64, VIRTIO_NO_VECTOR, last, false);
    }
    header(kHdr, VIRTIO_BLK_T_OUT, 0);
    post({{kHdr, 16, false}, {kData, 512, false}, {kStatus, 1, true}}, 0);
    kick_modern(0);
    other.set_desc(0, kHdr, 16, VRING_DESC_F_NEXT, 1);
    other.set_desc(1, kData, 512, VRING_DESC_F_NEXT, 2);
    other.set_desc(2, kStatus + 1, 1, VRING_DESC_F_WRITE);
    if (queues > 1) {
        other.publish(0);
        kick_modern(last);
    }
    unsigned want = queues > 1 ? 2 : 1;
    auto held = [&] {
        unsigned n = 0;
        for (VirtIOBlockReq *r = s->rq; r; r = r->next) {
            n++;
        }
        return n;
    };
    for (int i = 0; i < 200 && held() < want; i++) {
        run_main_loop();
        g_usleep(1000);
    }
    ASSERT_EQ(held(), want);
    VirtioDeviceClass *vdc = VIRTIO_DEVICE_GET_CLASS(vdev);
    std::vector<uint8_t> bytes = zuvo_test_save_bytes([&](ZUVOFile *f) { vdc->save(vdev, f); });
    size_t rec = sizeof(VirtQueueElementOld) + (queues > 1 ? 4 : 0);
    ASSERT_EQ(bytes.size(), 1 + want * (1 + rec));
    EXPECT_EQ(bytes[0], 1);
    if (queues > 1) {
        // Newest first: the request of the last queue.
        EXPECT_EQ(bytes[1], 0);
        EXPECT_EQ(bytes[4], last);
    }
    EXPECT_EQ(bytes.back(), 0);

    // A reset drops them; the load puts them back with their queues.
    mw(kCommon + VIRTIO_PCI_COMMON_STATUS, 0, 1);
    ASSERT_EQ(s->rq, nullptr);
    start();
    if (queues > 1) {
        modern_start(kRing + 0x10000, kVersion1, 64, VIRTIO_NO_VECTOR, last, false);
    }
    ZUVOFile *f = zuvo_test_input(bytes);
    EXPECT_EQ(vdc->load(vdev, f, 2), 0);
    zuvo_fclose(f);
    ASSERT_EQ(held(), want);
    // Loading prepends: the oldest saved entry ends up first.
    EXPECT_EQ(virtio_get_queue_index(s->rq->vq), 0);
    if (queues > 1) {
        EXPECT_EQ(virtio_get_queue_index(s->rq->next->vq), last);
        // An index at or above num-queues is refused.
        std::vector<uint8_t> bad = {1, 0, 0, 0, (uint8_t)queues};
        f = zuvo_test_input(bad);
        EXPECT_EQ(vdc->load(vdev, f, 2), -EINVAL);
        zuvo_fclose(f);
    }
    mw(kCommon + VIRTIO_PCI_COMMON_STATUS, 0, 1);
}

INSTANTIATE_TEST_SUITE_P(Queues, VirtioBlkHeldTest, ::testing::Values(1, 4));

} // namespace

namespace {

TEST_F(VirtioBlkTest, LargeLogicalBlocksRefuseUnalignedSectors)
{
    create_blk({{"logical_block_size", "4096"}, {"physical_block_size", "4096"}});
    start();
    EXPECT_EQ(mr(kDeviceCfg + 20, 4), 4096u);
    EXPECT_EQ(rw(VIRTIO_BLK_T_IN, 1, 4096), VIRTIO_BLK_S_IOERR);
    EXPECT_EQ(rw(VIRTIO_BLK_T_IN, 8, 512, 3), VIRTIO_BLK_S_IOERR);
    EXPECT_EQ(rw(VIRTIO_BLK_T_IN, 8, 4096, 6), VIRTIO_BLK_S_OK);
}

class VirtioBlkMergeTest : public VirtioBlkTest
{
  protected:
    // N adjacent writes posted in one kick, FUA on those whose bit in
    // FUA_MASK is set; the merges they took.
    uint64_t writes(unsigned n, uint64_t fua_mask)
    {
        BlockAcctStats *st = blk_get_stats(s->blk);
        uint64_t before = st->merged[BLOCK_ACCT_WRITE];
        for (unsigned i = 0; i < n; i++) {
            hwaddr h = kHdr + 16 * i;
            header(h, VIRTIO_BLK_T_OUT, i, (fua_mask >> i) & 1);
            mw(kStatus + i, 0xee, 1);
            post({{h, 16, false}, {kData + 512 * i, 512, false}, {kStatus + i, 1, true}},
                 (uint16_t)(3 * i));
        }
        kick_and_run((uint16_t)n);
        for (unsigned i = 0; i < n; i++) {
            EXPECT_EQ(status_at(kStatus + i), VIRTIO_BLK_S_OK) << i;
        }
        return st->merged[BLOCK_ACCT_WRITE] - before;
    }
};

TEST_F(VirtioBlkMergeTest, ThirtyThreeWritesNeedTwoBackendWrites)
{
    create_blk();
    start(kVersion1, 128);
    uint64_t merged = writes(33, 0);
    // 33 requests in at most 31 merges: at least two backend writes.
    EXPECT_LE(merged, 31u);
    EXPECT_GE(merged, 30u);
}

TEST_F(VirtioBlkMergeTest, FuaAndPlainWritesGoSeparately)
{
    create_blk();
    start(kVersion1 | bit(VIRTIO_BLK_F_REQ_FLAGS) | bit(VIRTIO_BLK_F_REQ_FLAGS_OUT_FUA));
    EXPECT_EQ(writes(2, 0b01), 0u);
    EXPECT_EQ(writes(2, 0b11), 1u);
}

} // namespace

// ---- Zoned backends -------------------------------------------------------------------------

namespace {

// An in-memory zoned medium: zone 0 conventional, the rest sequential-
// write-required with write pointers. It logs the zone reports and zone
// operations it is asked for.
struct ZonedDouble {
    BlockZoneModel model = BLK_Z_HM;
    uint64_t zone_size = 4096;
    uint32_t nr_zones = 16;
    std::vector<uint8_t> data;
    struct Report {
        int64_t offset;
        unsigned asked;
        bool operator==(const Report &o) const { return offset == o.offset && asked == o.asked; }
    };
    std::vector<Report> reports;
    struct Mgmt {
        BlockZoneOp op;
        int64_t offset, len;
        bool operator==(const Mgmt &o) const
        {
            return op == o.op && offset == o.offset && len == o.len;
        }
    };
    std::vector<Mgmt> mgmt;
    BlockDriverState *bs = nullptr;

    static inline ZonedDouble *current = nullptr;
    uint64_t &wp(uint32_t zone) { return bs->wps->wp[zone]; }
};

std::ostream &operator<<(std::ostream &os, const ZonedDouble::Report &r)
{
    return os << "report(" << r.offset << ", " << r.asked << ")";
}
std::ostream &operator<<(std::ostream &os, const ZonedDouble::Mgmt &m)
{
    return os << "mgmt(" << m.op << ", " << m.offset << "+" << m.len << ")";
}

ZonedDouble *zd_of(BlockDriverState *bs)
{
    return *static_cast<ZonedDouble **>(bs->opaque);
}

constexpr uint64_t kConv = 1ull << 63;

int zd_open(BlockDriverState *bs, ZDict *, int, Error **)
{
    ZonedDouble *zd = ZonedDouble::current;
    *static_cast<ZonedDouble **>(bs->opaque) = zd;
    zd->bs = bs;
    zd->data.assign(zd->zone_size * zd->nr_zones, 0);
    bs->wps = static_cast<BlockZoneWps *>(
        g_malloc0(sizeof(BlockZoneWps) + zd->nr_zones * sizeof(uint64_t)));
    for (uint32_t i = 0; i < zd->nr_zones; i++) {
        bs->wps->wp[i] = i * zd->zone_size | (i == 0 ? kConv : 0);
    }
    return 0;
}

void zd_close(BlockDriverState *bs)
{
    g_free(bs->wps);
    bs->wps = nullptr;
}

void zd_refresh_limits(BlockDriverState *bs, Error **)
{
    ZonedDouble *zd = zd_of(bs);
    bs->bl.zoned = zd->model;
    bs->bl.zone_size = zd->zone_size;
    bs->bl.zone_size_bits = (uint32_t)ctz64(zd->zone_size);
    bs->bl.nr_zones = zd->nr_zones;
    bs->bl.max_open_zones = 7;
    bs->bl.max_active_zones = 9;
    bs->bl.write_granularity = 512;
}

int64_t coroutine_fn zd_getlength(BlockDriverState *bs)
{
    return (int64_t)zd_of(bs)->data.size();
}

int coroutine_fn zd_preadv(BlockDriverState *bs, int64_t offset, int64_t bytes, ZUVOIOVector *ziov,
                           BdrvRequestFlags)
{
    zuvo_iovec_from_buf(ziov, 0, zd_of(bs)->data.data() + offset, (size_t)bytes);
    return 0;
}

int coroutine_fn zd_pwritev(BlockDriverState *bs, int64_t offset, int64_t bytes, ZUVOIOVector *ziov,
                            BdrvRequestFlags)
{
    zuvo_iovec_to_buf(ziov, 0, zd_of(bs)->data.data() + offset, (size_t)bytes);
    return 0;
}

int coroutine_fn zd_zone_report(BlockDriverState *bs, int64_t offset, unsigned int *nr_zones,
                                BlockZoneDescriptor *zones)
{
    ZonedDouble *zd = zd_of(bs);
    zd->reports.push_back({offset, *nr_zones});
    unsigned n = 0;
    for (uint64_t z = (uint64_t)offset / zd->zone_size; z < zd->nr_zones && n < *nr_zones;
         z++, n++) {
        BlockZoneDescriptor &d = zones[n];
        uint64_t start = z * zd->zone_size, wp = bs->wps->wp[z];
        d.start = start;
        d.length = zd->zone_size;
        d.cap = zd->zone_size - 512; // a capacity below the size shows the field
        if (wp & kConv) {
            d.type = BLK_ZT_CONV;
            d.state = BLK_ZS_NOT_WP;
            d.wp = start;
        } else {
            d.type = BLK_ZT_SWR;
            d.wp = wp;
            d.state = wp == start ? BLK_ZS_EMPTY
                                  : wp == start + zd->zone_size ? BLK_ZS_FULL : BLK_ZS_IOPEN;
        }
    }
    *nr_zones = n;
    return 0;
}

int coroutine_fn zd_zone_mgmt(BlockDriverState *bs, BlockZoneOp op, int64_t offset, int64_t len)
{
    ZonedDouble *zd = zd_of(bs);
    zd->mgmt.push_back({op, offset, len});
    if (op == BLK_ZO_RESET) {
        for (int64_t o = offset; o < offset + len; o += (int64_t)zd->zone_size) {
            uint32_t z = (uint32_t)(o / (int64_t)zd->zone_size);
            if (!(bs->wps->wp[z] & kConv)) {
                bs->wps->wp[z] = (uint64_t)z * zd->zone_size;
            }
        }
    }
    return 0;
}

// Writes at the write pointer of the zone holding *OFFSET and returns
// where the data went.
int coroutine_fn zd_zone_append(BlockDriverState *bs, int64_t *offset, ZUVOIOVector *ziov,
                                BdrvRequestFlags)
{
    ZonedDouble *zd = zd_of(bs);
    uint32_t z = (uint32_t)((uint64_t)*offset / zd->zone_size);
    uint64_t &wp = bs->wps->wp[z];
    if ((wp & kConv) || wp + ziov->size > (z + 1) * zd->zone_size) {
        return -EINVAL;
    }
    zuvo_iovec_to_buf(ziov, 0, zd->data.data() + wp, ziov->size);
    *offset = (int64_t)wp;
    wp += ziov->size;
    return 0;
}

BlockDriver zoned_double_driver()
{
    BlockDriver drv = {};
    drv.format_name = "zoned-double";
    drv.instance_size = sizeof(ZonedDouble *);
    drv.bdrv_open = zd_open;
    drv.bdrv_close = zd_close;
    drv.bdrv_refresh_limits = zd_refresh_limits;
    drv.bdrv_co_getlength = zd_getlength;
    drv.bdrv_co_preadv = zd_preadv;
    drv.bdrv_co_pwritev = zd_pwritev;
    drv.bdrv_co_zone_report = zd_zone_report;
    drv.bdrv_co_zone_mgmt = zd_zone_mgmt;
    drv.bdrv_co_zone_append = zd_zone_append;
    return drv;
}

class VirtioBlkZonedTest : public VirtioBlkTest
{
  protected:
    // A device over a zoned double of NR_ZONES zones of 4096 bytes.
    void create_zoned(BlockZoneModel model, uint32_t nr_zones = 16,
                      std::vector<std::pair<const char *, const char *>> props = {})
    {
        zd.model = model;
        zd.nr_zones = nr_zones;
        ZonedDouble::current = &zd;
        std::string name = "z" + std::to_string(serial++);
        BlockDriverState *bs =
            bdrv_new_open_driver(&drv, (name + "-node").c_str(), BDRV_OPEN_READ_WRITE, &error_abort);
        BlockBackend *blk = blk_new(zuvo_get_aio_context(), 0, BLK_PERM_ALL);
        blk_insert_bs(blk, bs, &error_abort);
        bdrv_unref(bs);
        EXPECT_TRUE(monitor_add_blk(blk, name.c_str(), &error_abort));
        backends.push_back(blk);
        props.insert(props.begin(), {"drive", name.c_str()});
        ASSERT_NE(create(TYPE_VIRTIO_BLK_PCI, props, &error_abort), nullptr);
        s = VIRTIO_BLK(vdev);
        map_bars();
    }
    void start_zoned() { start(kVersion1 | bit(VIRTIO_BLK_F_ZONED), 64); }

    // A request: the header, OUT_LEN driver bytes from kData + 0x100000,
    // IN_LEN device bytes at kData, then the status. Returns the status
    // (0xee: none written).
    uint8_t zreq(uint32_t type, uint64_t sector, uint32_t out_len, uint32_t in_len)
    {
        uint16_t h = head;
        header(kHdr + h * 16, type, sector);
        mw(kStatus + h, 0xee, 1);
        std::vector<Seg> segs = {{kHdr + h * 16, 16, false}};
        if (out_len) {
            segs.push_back({kOut, out_len, false});
        }
        if (in_len) {
            segs.push_back({kData, in_len, true});
        }
        segs.push_back({kStatus + h, 1, true});
        post(segs, h);
        head = (uint16_t)((head + segs.size()) % 60);
        kick_and_run();
        return status_at(kStatus + h);
    }
    static uint64_t le64_at(hwaddr a) { return mr(a, 4) | mr(a + 4, 4) << 32; }

    static constexpr hwaddr kOut = kData + 0x800000;
    ZonedDouble zd;
    BlockDriver drv = zoned_double_driver();
    uint16_t head = 0;
};

TEST_F(VirtioBlkZonedTest, HostManagedNeverOffersDiscard)
{
    struct {
        BlockZoneModel model;
        bool discard;
        uint8_t model_byte;
    } cases[] = {{BLK_Z_HM, false, 1}, {BLK_Z_HA, true, 2}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.model_byte);
        create_zoned(c.model, 16, {{"physical_block_size", "4096"}});
        EXPECT_TRUE(virtio_host_has_feature(vdev, VIRTIO_BLK_F_ZONED));
        EXPECT_EQ(virtio_host_has_feature(vdev, VIRTIO_BLK_F_DISCARD), c.discard);
        EXPECT_EQ(vdev->config_len, 96u);
        start_zoned();
        EXPECT_EQ(mr(kDeviceCfg + 72, 4), 8u);    // zone sectors
        EXPECT_EQ(mr(kDeviceCfg + 76, 4), 7u);    // max open
        EXPECT_EQ(mr(kDeviceCfg + 80, 4), 9u);    // max active
        EXPECT_EQ(mr(kDeviceCfg + 84, 4), 8u);    // append: capped at the zone
        EXPECT_EQ(mr(kDeviceCfg + 88, 4), 4096u); // write granularity
        EXPECT_EQ(mr(kDeviceCfg + 92, 1), c.model_byte);
        remove(pdev);
        pdev = nullptr;
        drain_call_rcu();
    }
}

TEST_F(VirtioBlkZonedTest, ReportOfFiveThousandZonesAsksTwoBatches)
{
    create_zoned(BLK_Z_HM, 5000);
    start_zoned();
    zd.wp(3) = 3 * 4096 + 1024;
    zd.wp(4) = 5 * 4096;
    std::vector<uint8_t> ff(64 + 5000 * 64, 0xff);
    GuestRing::w(kData, ff.data(), ff.size());
    ASSERT_EQ(zreq(VIRTIO_BLK_T_ZONE_REPORT, 0, 0, 64 + 5000 * 64), VIRTIO_BLK_S_OK);
    EXPECT_EQ(zd.reports, (std::vector<ZonedDouble::Report>{{0, 4096}, {4096 * 4096, 904}}));
    EXPECT_EQ(le64_at(kData), 5000u);
    EXPECT_EQ(mr(kData + 8, 4), 0u); // reserved bytes cleared
    struct {
        uint32_t zone;
        uint64_t wp;
        uint8_t type, state;
    } rows[] = {
        {0, 0, 1, 0},
        {1, 8, 2, 1},
        {3, 3 * 8 + 2, 2, 2},
        {4, 5 * 8, 2, 14},
        {4096, 4096 * 8, 2, 1},
        {4999, 4999 * 8, 2, 1},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.zone);
        hwaddr d = kData + 64 + 64 * (hwaddr)r.zone;
        EXPECT_EQ(le64_at(d), 7u);                   // capacity
        EXPECT_EQ(le64_at(d + 8), r.zone * 8ull);    // start
        EXPECT_EQ(le64_at(d + 16), r.wp);
        EXPECT_EQ(mr(d + 24, 1), r.type);
        EXPECT_EQ(mr(d + 25, 1), r.state);
        EXPECT_EQ(mr(d + 26, 4), 0u);
    }

    // A buffer for five zones from zone 4997 gets the three left; a
    // report from the end of the medium none.
    zd.reports.clear();
    ASSERT_EQ(zreq(VIRTIO_BLK_T_ZONE_REPORT, 4997 * 8, 0, 64 + 5 * 64), VIRTIO_BLK_S_OK);
    EXPECT_EQ(zd.reports, (std::vector<ZonedDouble::Report>{{4997 * 4096, 5}}));
    EXPECT_EQ(le64_at(kData), 3u);
    ASSERT_EQ(zreq(VIRTIO_BLK_T_ZONE_REPORT, 5000 * 8, 0, 128), VIRTIO_BLK_S_OK);
    EXPECT_EQ(le64_at(kData), 0u);
    // Beyond the capacity, or a sector whose byte offset is negative.
    EXPECT_EQ(zreq(VIRTIO_BLK_T_ZONE_REPORT, 5000 * 8 + 1, 0, 128),
              VIRTIO_BLK_S_ZONE_INVALID_CMD);
    EXPECT_EQ(zreq(VIRTIO_BLK_T_ZONE_REPORT, 1ull << 54, 0, 128), VIRTIO_BLK_S_ZONE_INVALID_CMD);
    EXPECT_FALSE(vdev->broken);
    // Room for no descriptor (127 bytes and the status): an error of the
    // driver, still answered.
    EXPECT_EQ(zreq(VIRTIO_BLK_T_ZONE_REPORT, 0, 0, 127), VIRTIO_BLK_S_ZONE_INVALID_CMD);
    EXPECT_TRUE(vdev->broken);
}

TEST_F(VirtioBlkZonedTest, AppendReturnsWhereTheDataLanded)
{
    create_zoned(BLK_Z_HM, 16, {{"physical_block_size", "4096"}, {"max-append-sectors", "8"}});
    start_zoned();
    // An append to empty zone 2 lands at its start and fills it.
    std::vector<uint8_t> a(4096, 0x3c);
    GuestRing::w(kOut, a.data(), a.size());
    mw(kData, 0xffffffff, 4);
    mw(kData + 4, 0xffffffff, 4);
    ASSERT_EQ(zreq(VIRTIO_BLK_T_ZONE_APPEND, 2 * 8, 4096, 8), VIRTIO_BLK_S_OK);
    EXPECT_EQ(le64_at(kData), 16u);
    EXPECT_EQ(zd.data[2 * 4096], 0x3c);
    EXPECT_EQ(zd.data[3 * 4096 - 1], 0x3c);
    EXPECT_EQ(zd.wp(2), 3u * 4096);
    // The zone is full now: the backend refuses the next one.
    EXPECT_EQ(zreq(VIRTIO_BLK_T_ZONE_APPEND, 2 * 8, 4096, 8), VIRTIO_BLK_S_ZONE_INVALID_CMD);

    struct {
        const char *what;
        uint64_t sector;
        uint32_t out_len, in_len;
        uint8_t want;
    } cases[] = {
        {"below the write granularity", 3 * 8, 512, 8, VIRTIO_BLK_S_ZONE_UNALIGNED_WP},
        {"a start off the granularity", 3 * 8 + 1, 4096, 8, VIRTIO_BLK_S_ZONE_UNALIGNED_WP},
        {"a conventional zone", 0, 4096, 8, VIRTIO_BLK_S_ZONE_INVALID_CMD},
        {"above the append limit", 3 * 8, 8192, 8, VIRTIO_BLK_S_ZONE_INVALID_CMD},
        {"past the capacity", 16 * 8, 4096, 8, VIRTIO_BLK_S_ZONE_INVALID_CMD},
        {"nothing at the end of the medium", 16 * 8, 0, 8, VIRTIO_BLK_S_ZONE_INVALID_CMD},
        {"a negative byte offset", 1ull << 54, 4096, 8, VIRTIO_BLK_S_ZONE_INVALID_CMD},
        {"no room for the sector", 4 * 8, 4096, 4, VIRTIO_BLK_S_ZONE_INVALID_CMD},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(zreq(VIRTIO_BLK_T_ZONE_APPEND, c.sector, c.out_len, c.in_len), c.want);
    }
    // The short result buffer came after the write: zone 4 took the data.
    EXPECT_EQ(zd.wp(4), 5u * 4096);
    EXPECT_FALSE(vdev->broken);
}

TEST_F(VirtioBlkZonedTest, AppendNeedsTheLimitAndTheFeature)
{
    create_zoned(BLK_Z_HM, 16, {{"max-append-sectors", "0"}});
    start_zoned();
    EXPECT_EQ(zreq(VIRTIO_BLK_T_ZONE_APPEND, 8, 512, 8), VIRTIO_BLK_S_UNSUPP);
    // A driver that did not take ZONED gets UNSUPP for every zone request.
    start(kVersion1, 64);
    head = 0;
    EXPECT_EQ(zreq(VIRTIO_BLK_T_ZONE_REPORT, 0, 0, 128), VIRTIO_BLK_S_UNSUPP);
    EXPECT_EQ(zreq(VIRTIO_BLK_T_ZONE_OPEN, 8, 0, 0), VIRTIO_BLK_S_UNSUPP);
    EXPECT_TRUE(zd.reports.empty());
    EXPECT_TRUE(zd.mgmt.empty());
}

TEST_F(VirtioBlkZonedTest, ManagementAndWritesIntoSequentialZones)
{
    create_zoned(BLK_Z_HM, 16, {{"physical_block_size", "4096"}});
    start_zoned();
    zd.wp(5) = 5 * 4096 + 4096;
    EXPECT_EQ(zreq(VIRTIO_BLK_T_ZONE_OPEN, 3 * 8, 0, 0), VIRTIO_BLK_S_OK);
    EXPECT_EQ(zreq(VIRTIO_BLK_T_ZONE_CLOSE, 3 * 8, 0, 0), VIRTIO_BLK_S_OK);
    EXPECT_EQ(zreq(VIRTIO_BLK_T_ZONE_FINISH, 3 * 8, 0, 0), VIRTIO_BLK_S_OK);
    EXPECT_EQ(zreq(VIRTIO_BLK_T_ZONE_RESET, 5 * 8, 0, 0), VIRTIO_BLK_S_OK);
    EXPECT_EQ(zd.wp(5), 5u * 4096);
    EXPECT_EQ(zreq(VIRTIO_BLK_T_ZONE_RESET_ALL, 7 * 8, 0, 0), VIRTIO_BLK_S_OK);
    EXPECT_EQ(zreq(VIRTIO_BLK_T_ZONE_OPEN, 16 * 8 + 8, 0, 0), VIRTIO_BLK_S_ZONE_INVALID_CMD);
    using M = ZonedDouble::Mgmt;
    EXPECT_EQ(zd.mgmt, (std::vector<M>{{BLK_ZO_OPEN, 3 * 4096, 4096},
                                       {BLK_ZO_CLOSE, 3 * 4096, 4096},
                                       {BLK_ZO_FINISH, 3 * 4096, 4096},
                                       {BLK_ZO_RESET, 5 * 4096, 4096},
                                       {BLK_ZO_RESET, 0, 16 * 4096}}));

    // Writes into a sequential zone keep to the 4096-byte granularity; the
    // conventional zone takes any logical block.
    std::vector<uint8_t> w(4096, 0x77);
    GuestRing::w(kOut, w.data(), w.size());
    EXPECT_EQ(zreq(VIRTIO_BLK_T_OUT, 6 * 8, 512, 0), VIRTIO_BLK_S_ZONE_UNALIGNED_WP);
    EXPECT_EQ(zreq(VIRTIO_BLK_T_OUT, 6 * 8 + 1, 4096, 0), VIRTIO_BLK_S_ZONE_UNALIGNED_WP);
    EXPECT_EQ(zd.data[6 * 4096], 0);
    EXPECT_EQ(zreq(VIRTIO_BLK_T_OUT, 6 * 8, 4096, 0), VIRTIO_BLK_S_OK);
    EXPECT_EQ(zd.data[6 * 4096], 0x77);
    EXPECT_EQ(zreq(VIRTIO_BLK_T_OUT, 1, 512, 0), VIRTIO_BLK_S_OK);
    EXPECT_EQ(zd.data[512], 0x77);
    // An empty write at the end of the medium lies in no zone.
    EXPECT_EQ(zreq(VIRTIO_BLK_T_OUT, 16 * 8, 0, 0), VIRTIO_BLK_S_OK);
}

} // namespace

namespace {

// Kicks written by a vCPU (a thread that takes the BZL for its access):
// the queue is served inside the write and a read the host cache holds has
// completed when the write returns, the guest's interrupt raised, without
// the host notifier or a wake-up of the loop; the guest sees what the loop
// would have given it.  Everything else still goes through the loop.
class VirtioBlkVcpuTest : public VirtioBlkTest
{
  protected:
    // What the guest can see of one request: status byte, used ring and
    // data buffers, and whether the device gave up.
    struct Seen {
        uint8_t status;
        uint16_t used;
        std::pair<uint32_t, uint32_t> elem;
        std::vector<uint8_t> data;
        bool broken;
        bool operator==(const Seen &) const = default;
    };
    Seen seen(hwaddr status, uint16_t used0)
    {
        Seen r{status_at(status), (uint16_t)(ring.used_idx() - used0), ring.used_elem(used0),
               std::vector<uint8_t>(0x1000), vdev->broken};
        address_space_read(&address_space_memory, kData, MEMTXATTRS_UNSPECIFIED, r.data.data(),
                           r.data.size());
        return r;
    }
    // The state right after a kick written by a vCPU.
    struct AtReturn {
        uint16_t used;
        uint8_t status;
        int irq;
        bool loop_woken;
        bool host_notifier;
        bool bzl_held;
    };
    AtReturn kick_from_vcpu(hwaddr status)
    {
        AtReturn r{};
        uint16_t used0 = ring.used_idx();
        VirtQueue *vq = virtio_get_queue(vdev, 0);
        ZuvoTestLoopAsleep loop(ctx);
        bzl_unlock();
        std::thread t([&] {
            kick_modern(0);
            r.used = (uint16_t)(ring.used_idx() - used0);
            r.status = status_at(status);
            r.irq = intx_level[0];
            r.loop_woken = loop.woken();
            r.host_notifier = event_notifier_test_and_clear(&vq->host_notifier);
            r.bzl_held = bzl_locked();
        });
        t.join();
        if (r.host_notifier) {
            // Left for the loop as it was found.
            event_notifier_set(&vq->host_notifier);
        }
        bzl_lock();
        return r;
    }
    // Runs the loops until the used index moved by COUNT from USED0 (or the
    // device broke), for at most 30 s.
    void run_until_used(uint16_t used0, uint16_t count = 1)
    {
        for (int i = 0; i < 30000 && (uint16_t)(ring.used_idx() - used0) < count && !vdev->broken;
             i++) {
            run_main_loop();
            g_usleep(1000);
        }
        run_main_loop();
    }
    void clear_data()
    {
        std::vector<uint8_t> fill(0x2000, 0x5a);
        GuestRing::w(kData, fill.data(), fill.size());
        GuestRing::w(kRamSize - 0x1000, fill.data(), 0x1000);
        mw(kStatus, 0xee, 1);
    }
    void fresh(uint64_t features, unsigned num = 64)
    {
        if (pdev) {
            remove(pdev);
            pdev = nullptr;
            drain_call_rcu();
        }
        create_blk();
        start(features, num);
        // The start's own look at the rings.
        run_main_loop();
        memset(intx_level, 0, sizeof(intx_level));
        clear_data();
    }
};

TEST_F(VirtioBlkVcpuTest, AKickFromAVcpuIsServedBeforeItsWriteReturns)
{
    constexpr hwaddr kTable = 0x200000;
    constexpr uint64_t kLast = kImageSize / 512 - 1;
    const uint64_t indirect = kVersion1 | bit(VIRTIO_RING_F_INDIRECT_DESC);
    struct Case {
        const char *what;
        uint64_t features;
        uint32_t type;
        uint64_t sector;
        std::vector<Seg> segs; // header first; an indirect case lists its table
        bool via_table;
        uint8_t status;   // 0xee: the device breaks, nothing is used
        bool on_the_spot; // a read the host cache holds
    } cases[] = {
        {"a page in a chain", kVersion1, VIRTIO_BLK_T_IN, 8,
         {{kHdr, 16, false}, {kData, 4096, true}, {kStatus, 1, true}}, false, VIRTIO_BLK_S_OK, true},
        {"three sectors in odd pieces", kVersion1, VIRTIO_BLK_T_IN, 3,
         {{kHdr, 16, false}, {kData, 1000, true}, {kData + 1000, 1, true},
          {kData + 1001, 535, true}, {kStatus, 1, true}},
         false, VIRTIO_BLK_S_OK, true},
        {"an indirect table", indirect, VIRTIO_BLK_T_IN, 100,
         {{kHdr, 16, false}, {kData, 2048, true}, {kStatus, 1, true}}, true, VIRTIO_BLK_S_OK, true},
        {"the last sector and one past it", kVersion1, VIRTIO_BLK_T_IN, kLast,
         {{kHdr, 16, false}, {kData, 1024, true}, {kStatus, 1, true}}, false, VIRTIO_BLK_S_IOERR,
         true},
        {"a size not of whole sectors", kVersion1, VIRTIO_BLK_T_IN, 0,
         {{kHdr, 16, false}, {kData, 700, true}, {kStatus, 1, true}}, false, VIRTIO_BLK_S_IOERR,
         true},
        // The part past RAM goes through the device there, as the loop's.
        {"a buffer across the end of RAM", kVersion1, VIRTIO_BLK_T_IN, 0,
         {{kHdr, 16, false}, {kRamSize - 512, 1024, true}, {kStatus, 1, true}}, false,
         VIRTIO_BLK_S_OK, true},
        {"no device-writable segment", kVersion1, VIRTIO_BLK_T_IN, 0, {{kHdr, 16, false}}, false,
         0xee, true},
        {"a buffer over the descriptor's own end", kVersion1, VIRTIO_BLK_T_IN, 0,
         {{kHdr, 16, false}, {kData, 0xffffffff, true}, {kStatus, 1, true}}, false, 0xee, true},
        // A write goes to a worker: its completion comes through the loop.
        {"a write", kVersion1, VIRTIO_BLK_T_OUT, 16,
         {{kHdr, 16, false}, {kData, 512, false}, {kStatus, 1, true}}, false, VIRTIO_BLK_S_OK,
         false},
    };
    auto post_case = [&](const Case &c) {
        header(kHdr, c.type, c.sector);
        if (!c.via_table) {
            post(c.segs);
            return;
        }
        for (size_t i = 0; i < c.segs.size(); i++) {
            uint16_t flags = (c.segs[i].write ? VRING_DESC_F_WRITE : 0) |
                             (i + 1 < c.segs.size() ? VRING_DESC_F_NEXT : 0);
            GuestRing::set_table_desc(kTable, (unsigned)i, c.segs[i].addr, c.segs[i].len, flags,
                                      (uint16_t)(i + 1));
        }
        ring.set_desc(0, kTable, (uint32_t)(16 * c.segs.size()), VRING_DESC_F_INDIRECT);
        ring.publish(0);
    };
    testing::internal::CaptureStderr();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Kicked with the BZL held: the loop serves the queue.
        fresh(c.features);
        uint16_t used0 = ring.used_idx();
        post_case(c);
        kick_modern(0);
        EXPECT_EQ(ring.used_idx(), used0) << "served inside a write made with the BZL held";
        run_until_used(used0);
        Seen by_loop = seen(kStatus, used0);
        EXPECT_EQ(by_loop.status, c.status);
        EXPECT_EQ(by_loop.broken, c.status == 0xee);

        // Kicked by a vCPU.
        fresh(c.features);
        used0 = ring.used_idx();
        post_case(c);
        AtReturn r = kick_from_vcpu(kStatus);
        EXPECT_FALSE(r.bzl_held);
        EXPECT_FALSE(r.host_notifier);
        bool done_at_return = c.on_the_spot && c.status != 0xee;
        EXPECT_EQ(r.used, done_at_return ? 1 : 0);
        EXPECT_EQ(r.status, done_at_return ? c.status : 0xee);
        // A device that breaks tells the guest at once too.
        EXPECT_EQ(r.irq, done_at_return || c.status == 0xee ? 1 : 0);
        EXPECT_FALSE(r.loop_woken && done_at_return);
        EXPECT_EQ(vdev->broken, c.status == 0xee) << "the device judged the kick in the write";
        run_until_used(used0);
        EXPECT_EQ(seen(kStatus, used0), by_loop);
        if (c.type == VIRTIO_BLK_T_IN && c.status == VIRTIO_BLK_S_OK) {
            uint32_t len = 0;
            for (size_t i = 1; i + 1 < c.segs.size(); i++) {
                len += c.segs[i].len;
            }
            hwaddr base = c.segs[1].addr;
            EXPECT_EQ(mr(base, 1), pattern(c.sector * 512));
            if (base + len < kRamSize) {
                EXPECT_EQ(mr(base + len - 1, 1), pattern(c.sector * 512 + len - 1));
                EXPECT_EQ(mr(base + len, 1), 0x5au);
            }
        }
    }
    testing::internal::GetCapturedStderr();
}

// While the backend is drained the queue's notifier is detached: a vCPU's
// kick then waits, as the notifier's would, for the drain's end.
TEST_F(VirtioBlkVcpuTest, AKickDuringADrainIsServedAfterIt)
{
    fresh(kVersion1);
    uint16_t used0 = ring.used_idx();
    header(kHdr, VIRTIO_BLK_T_IN, 0);
    post({{kHdr, 16, false}, {kData, 512, true}, {kStatus, 1, true}});
    bdrv_drained_begin(blk_bs(s->blk));
    AtReturn r = kick_from_vcpu(kStatus);
    EXPECT_EQ(r.used, 0);
    EXPECT_TRUE(r.host_notifier) << "the kick is left to the notifier";
    run_main_loop();
    EXPECT_EQ(ring.used_idx(), used0);
    bdrv_drained_end(blk_bs(s->blk));
    run_until_used(used0);
    EXPECT_EQ(ring.used_idx(), (uint16_t)(used0 + 1));
    EXPECT_EQ(status_at(kStatus), VIRTIO_BLK_S_OK);
}

// A write whose worker finishes while vCPUs keep kicking reads: every
// request is used once, none lost between the worker's bottom half and
// the completions at the ends of the accesses.
TEST_F(VirtioBlkVcpuTest, WorkerCompletionsMeetingVcpuKicksLoseNothing)
{
    constexpr int kRounds = 40;
    fresh(kVersion1, 128);
    uint16_t used0 = ring.used_idx();
    bzl_unlock();
    std::atomic<bool> stop{false};
    // The loop's thread, as the main loop: bottom halves under the BZL.
    std::thread loop([&] {
        while (!stop.load()) {
            bzl_lock();
            run_main_loop();
            bzl_unlock();
            std::this_thread::yield();
        }
    });
    std::thread vcpu([&] {
        for (int i = 0; i < kRounds; i++) {
            uint16_t head = (uint16_t)(3 * i);
            hwaddr hdr = kHdr + head * 16;
            bool write = i % 2;
            bzl_lock();
            header(hdr, write ? VIRTIO_BLK_T_OUT : VIRTIO_BLK_T_IN, (uint64_t)(8 * i));
            mw(kStatus + head, 0xee, 1);
            post({{hdr, 16, false}, {kData + head * 0x100, 512, write == false},
                  {kStatus + head, 1, true}},
                 head);
            bzl_unlock();
            kick_modern(0);
        }
    });
    vcpu.join();
    auto used = [&] {
        bzl_lock();
        uint16_t n = (uint16_t)(ring.used_idx() - used0);
        bzl_unlock();
        return n;
    };
    for (int i = 0; i < 30000 && used() < kRounds; i++) {
        g_usleep(1000);
    }
    stop = true;
    loop.join();
    bzl_lock();
    run_main_loop();
    EXPECT_EQ((uint16_t)(ring.used_idx() - used0), kRounds);
    std::map<uint32_t, int> heads;
    for (int i = 0; i < kRounds; i++) {
        heads[ring.used_elem(used0 + i).first]++;
    }
    for (int i = 0; i < kRounds; i++) {
        EXPECT_EQ(heads[3 * i], 1) << i;
        EXPECT_EQ(status_at(kStatus + 3 * i), VIRTIO_BLK_S_OK) << i;
    }
    EXPECT_FALSE(vdev->broken);
}

} // namespace

namespace
{

// A write a vCPU's kick left to a worker, then the device reset by the vCPU
// or unplugged by the loop's thread before the worker is done: the write
// ends inside the reset or the unplug (its data on the disk), and nothing
// reaches the guest's memory afterwards.
TEST_F(VirtioBlkVcpuTest, AWriteInFlightEndsInsideAResetOrAnUnplug)
{
    for (bool unplug : {false, true}) {
        SCOPED_TRACE(unplug ? "unplugged" : "reset by the vCPU");
        fresh(kVersion1);
        std::vector<uint8_t> data(4096);
        for (size_t i = 0; i < data.size(); i++) {
            data[i] = (uint8_t)(i * 13 + 5 + unplug);
        }
        GuestRing::w(kData, data.data(), data.size());
        header(kHdr, VIRTIO_BLK_T_OUT, 40);
        post({{kHdr, 16, false}, {kData, 4096, false}, {kStatus, 1, true}});
        bzl_unlock();
        std::thread([&] {
            kick_modern(0);
            if (!unplug) {
                mw(kCommon + VIRTIO_PCI_COMMON_STATUS, 0, 1);
            }
        }).join();
        bzl_lock();
        if (unplug) {
            remove(pdev);
            pdev = nullptr;
            drain_call_rcu();
        } else {
            EXPECT_EQ(vdev->status, 0);
        }
        EXPECT_EQ(blk_get_stats(backends.back())->nr_ops[BLOCK_ACCT_WRITE], 1u);
        EXPECT_EQ(host_bytes(40 * 512, data.size()), data);
        std::vector<uint8_t> before(0x3000), after(0x3000);
        address_space_read(&address_space_memory, kRing, MEMTXATTRS_UNSPECIFIED, before.data(),
                           before.size());
        uint8_t status = status_at(kStatus);
        for (int i = 0; i < 20; i++) {
            run_main_loop();
            g_usleep(1000);
        }
        address_space_read(&address_space_memory, kRing, MEMTXATTRS_UNSPECIFIED, after.data(),
                           after.size());
        EXPECT_EQ(after, before);
        EXPECT_EQ(status_at(kStatus), status);
    }
}

} // namespace
