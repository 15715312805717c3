// "colo-compare" in an iothread, fed through in-memory character devices:
// completion refusals, the UDP, TCP and generic rules, the acknowledgement
// hold, the timeout scan, pass-through of frames that are not tracked, the
// notification protocol, output records with and without the vnet header
// field, events delivered to comparators in two iothreads, and malformed
// records (seeded) on every input.
#include "colo-frames.h"
#include "net-test-util.h"
#include "../chardev/chardev-setup.h"

#include "backends/iothread.h"
#include "chardev/char-ringbuf.h"
#include "migration/colo.h"
#include "net/colo-compare.h"
#include "net/colo.h"
#include "net/record.h"
#include "system/bzl.h"
#include "util/error.h"
#include "zom/object_interfaces.h"
#include "test-util.h"

#include <atomic>
#include <mutex>
#include <random>

using namespace colo_frames;

namespace
{

std::atomic<int> checkpoints_asked{0};

void count_checkpoint(Notifier *, void *)
{
    checkpoints_asked++;
}

Notifier checkpoint_notifier = {count_checkpoint, {}};

Bytes record(const Bytes &frame, int64_t vnet_hdr_len = -1)
{
    Bytes r;
    put32(r, (uint32_t)frame.size());
    if (vnet_hdr_len >= 0) {
        put32(r, (uint32_t)vnet_hdr_len);
    }
    r.insert(r.end(), frame.begin(), frame.end());
    return r;
}

struct Out {
    Bytes frame;
    int64_t vnet_hdr_len; // -1: no field
};

struct FeedData {
    Chardev *chr;
    const Bytes *bytes;
    size_t chunk; // the most bytes a read hands over; 0: what the front end takes
};

void feed_bh(void *opaque)
{
    FeedData *d = static_cast<FeedData *>(opaque);
    // As a character device delivers it: in pieces of at most what the
    // front end takes.
    size_t at = 0;
    while (at < d->bytes->size()) {
        int can = zuvo_chr_be_can_write(d->chr);
        if (can <= 0) {
            break;
        }
        size_t most = d->chunk ? std::min<size_t>(can, d->chunk) : can;
        int n = (int)std::min<size_t>(most, d->bytes->size() - at);
        zuvo_chr_be_write(d->chr, d->bytes->data() + at, n);
        at += n;
    }
}

// An output device that is busy at every third write (EAGAIN) and takes
// at most 100 bytes of the others: records reach it in pieces, the first
// piece often taken at release, and released frames wait behind the one
// being written.
#define TYPE_CHARDEV_CHOPPY "chardev-colo-choppy"
struct Choppy {
    std::mutex lock;
    Bytes taken;
    unsigned calls = 0;
} choppy;

int choppy_write(Chardev *, const uint8_t *buf, int len)
{
    std::lock_guard<std::mutex> hold(choppy.lock);
    if (choppy.calls++ % 3 == 2) {
        errno = EAGAIN;
        return -1;
    }
    int n = std::min(len, 100);
    choppy.taken.insert(choppy.taken.end(), buf, buf + n);
    return n;
}

void choppy_class_init(ObjectClass *oc, const void *)
{
    CHARDEV_CLASS(oc)->chr_write = choppy_write;
}

void register_choppy()
{
    static bool done;
    if (!done) {
        static const TypeInfo info = {.name = TYPE_CHARDEV_CHOPPY,
                                      .parent = TYPE_CHARDEV,
                                      .instance_size = sizeof(Chardev),
                                      .class_init = choppy_class_init};
        type_register_static(&info);
        done = true;
    }
}

class ColoCompareTest : public NetTest
{
  protected:
    void SetUp() override
    {
        NetTest::SetUp();
        chardev_test_register();
        bzl_lock();
        checkpoints_asked = 0;
        colo_compare_register_notifier(&checkpoint_notifier);
    }
    void TearDown() override
    {
        for (auto it = objects.rbegin(); it != objects.rend(); ++it) {
            if (object_resolve_path_component(object_get_objects_root(), it->c_str())) {
                user_creatable_del(it->c_str(), &error_abort);
            }
        }
        for (const std::string &id : chardevs) {
            if (Chardev *chr = zuvo_chr_find(id.c_str())) {
                object_unparent(OBJECT(chr));
            }
        }
        colo_compare_unregister_notifier(&checkpoint_notifier);
        NetTest::TearDown();
        bzl_unlock();
    }
    std::string add(const std::string &text)
    {
        Error *err = nullptr;
        user_creatable_add_from_str(text.c_str(), &err);
        size_t at = text.find("id=");
        objects.push_back(text.substr(at + 3, text.find(',', at) - at - 3));
        if (!err) {
            return "";
        }
        std::string s = error_get_pretty(err);
        error_free(err);
        return s;
    }
    // An in-memory device; by default it has what the comparator asks of
    // a device (reconnecting, and moving to the iothread's context).
    Chardev *memdev(const std::string &id, bool reconnectable = true, bool gcontext = true)
    {
        Chardev *chr = chardev_test_create("ringbuf,id=" + id + ",size=1048576", &error_abort);
        chardevs.push_back(id);
        if (reconnectable) {
            zuvo_chr_set_feature(chr, ZUVO_CHAR_FEATURE_RECONNECTABLE);
        }
        if (gcontext) {
            zuvo_chr_set_feature(chr, ZUVO_CHAR_FEATURE_GCONTEXT);
        }
        return chr;
    }
    // Iothread IO, devices P-pri, P-sec, P-out (and P-notify) and the
    // comparator P with EXTRA properties.
    void comparator(const std::string &p, const std::string &extra = "",
                    const std::string &io = "io1", bool notify = false)
    {
        if (!object_resolve_path_component(object_get_objects_root(), io.c_str())) {
            ASSERT_EQ(add("iothread,id=" + io), "");
        }
        memdev(p + "-pri");
        memdev(p + "-sec");
        memdev(p + "-out");
        std::string text = "colo-compare,id=" + p + ",primary_in=" + p + "-pri,secondary_in=" + p +
                           "-sec,outdev=" + p + "-out,iothread=" + io;
        if (notify) {
            memdev(p + "-notify");
            text += ",notify_dev=" + p + "-notify";
        }
        ASSERT_EQ(add(text + extra), "");
        ctx[p] = iothread_get_aio_context(
            IOTHREAD(object_resolve_path_component(object_get_objects_root(), io.c_str())));
    }
    // Bytes written to device ID as they would arrive, in the iothread.
    void feed(const std::string &p, const std::string &which, const Bytes &bytes, size_t chunk = 0)
    {
        FeedData d = {zuvo_chr_find((p + "-" + which).c_str()), &bytes, chunk};
        aio_wait_bh_oneshot(ctx[p], feed_bh, &d);
    }
    void pri(const std::string &p, const Bytes &f) { feed(p, "pri", record(f)); }
    void sec(const std::string &p, const Bytes &f) { feed(p, "sec", record(f)); }
    // The records written to P's device WHICH so far.
    std::vector<Out> written(const std::string &p, const std::string &which = "out",
                             bool vnet = false)
    {
        Chardev *chr = zuvo_chr_find((p + "-" + which).c_str());
        Bytes all(ringbuf_count(chr));
        ringbuf_chr_read(chr, all.data(), (int)all.size());
        std::vector<Out> outs;
        size_t at = 0;
        while (at + 4 <= all.size()) {
            uint32_t len = get32(all, at);
            at += 4;
            int64_t v = -1;
            if (vnet) {
                v = get32(all, at);
                at += 4;
            }
            EXPECT_LE(at + len, all.size());
            outs.push_back({Bytes(all.begin() + at, all.begin() + at + len), v});
            at += len;
        }
        EXPECT_EQ(at, all.size());
        return outs;
    }
    std::vector<std::string> objects, chardevs;
    std::map<std::string, AioContext *> ctx;
    Ip a = {0x0a000001, 0x0a000002, 1, 64, 6, {}};
};

Bytes payload(size_t n, uint8_t seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; i++) {
        b[i] = uint8_t(seed + i * 7);
    }
    return b;
}

} // namespace

TEST_F(ColoCompareTest, CompletionRefusals)
{
    ASSERT_EQ(add("iothread,id=io1"), "");
    memdev("p");
    memdev("s");
    memdev("o");
    memdev("norecon", false, true);
    memdev("nomove", true, false);
    const std::string io = ",iothread=io1";
    struct Case {
        std::string text, error;
    } cases[] = {
        {"primary_in=p,secondary_in=s" + io,
         "colo compare needs 'primary_in' ,'secondary_in','outdev','iothread' property set"},
        {"primary_in=p,secondary_in=s,outdev=o",
         "colo compare needs 'primary_in' ,'secondary_in','outdev','iothread' property set"},
        {"primary_in=p,secondary_in=s,outdev=p" + io,
         "'indev' and 'outdev' could not be same for compare module"},
        {"primary_in=p,secondary_in=p,outdev=o" + io,
         "'indev' and 'outdev' could not be same for compare module"},
        {"primary_in=p,secondary_in=s,outdev=nope" + io, "Device 'nope' not found"},
        {"primary_in=p,secondary_in=norecon,outdev=o" + io,
         "chardev \"norecon\" is not reconnectable"},
        {"primary_in=nomove,secondary_in=s,outdev=o" + io,
         "chardev \"nomove\" cannot switch context"},
        {"primary_in=p,secondary_in=s,outdev=o,notify_dev=nope" + io, "Device 'nope' not found"},
        {"primary_in=p,secondary_in=s,outdev=o,compare_timeout=0" + io,
         "Property 'colo-compare.compare_timeout' requires a positive value"},
        {"primary_in=p,secondary_in=s,outdev=o,expired_scan_cycle=0" + io,
         "Property 'colo-compare.expired_scan_cycle' requires a positive value"},
        {"primary_in=p,secondary_in=s,outdev=o,max_queue_size=0" + io,
         "Property 'colo-compare.max_queue_size' requires a positive value"},
    };
    int i = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        std::string id = "c" + std::to_string(i++);
        EXPECT_EQ(add("colo-compare,id=" + id + "," + c.text), c.error);
    }
    // The defaults, set at completion.
    ASSERT_EQ(add("colo-compare,id=good,primary_in=p,secondary_in=s,outdev=o" + io), "");
    Object *o = object_resolve_path_component(object_get_objects_root(), "good");
    EXPECT_EQ(object_property_get_uint(o, "compare_timeout", &error_abort), 3000u);
    EXPECT_EQ(object_property_get_uint(o, "expired_scan_cycle", &error_abort), 1000u);
    EXPECT_GE(object_property_get_uint(o, "max_queue_size", &error_abort), 1u);
}

TEST_F(ColoCompareTest, UdpComparesFromTheTransportHeader)
{
    comparator("c");
    Ip sa = a;
    sa.id = 999; // identification and TTL differ, the datagram does not
    sa.ttl = 3;
    for (std::vector<uint16_t> tags : {std::vector<uint16_t>{}, {0x88A8}, {0x88A8, 0x8100}}) {
        SCOPED_TRACE(tags.size());
        Bytes p = udp_frame(a, 53, 1000, bytes_of("answer"), 0, tags);
        pri("c", p);
        EXPECT_TRUE(written("c").empty());
        sec("c", udp_frame(sa, 53, 1000, bytes_of("answer"), 0, tags));
        std::vector<Out> out = written("c");
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].frame, p);
    }
    // Tagged, with IPv4 options that differ: still equal, compared from
    // the datagram on.
    Ip po = a, so = sa;
    po.options = {1, 1, 1, 0};
    so.options = {1, 1, 0, 0};
    Bytes tagged = udp_frame(po, 53, 1001, bytes_of("answer"), 0, {0x88A8, 0x8100});
    pri("c", tagged);
    sec("c", udp_frame(so, 53, 1001, bytes_of("answer"), 0, {0x88A8, 0x8100}));
    std::vector<Out> tagged_out = written("c");
    ASSERT_EQ(tagged_out.size(), 1u);
    EXPECT_EQ(tagged_out[0].frame, tagged);
    EXPECT_EQ(checkpoints_asked, 0);
    // A different size: a checkpoint, and the primary stays queued until
    // the checkpoint flushes it.
    Bytes p = udp_frame(a, 53, 1000, bytes_of("long answer"));
    pri("c", p);
    sec("c", udp_frame(a, 53, 1000, bytes_of("short")));
    EXPECT_EQ(checkpoints_asked, 1);
    EXPECT_TRUE(written("c").empty());
    colo_notify_compares_event(nullptr, COLO_EVENT_CHECKPOINT, &error_abort);
    std::vector<Out> out = written("c");
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].frame, p);
}

TEST_F(ColoCompareTest, OtherProtocolsCompareTheWholePacket)
{
    comparator("c");
    Ip g = a;
    g.proto = 47; // GRE
    Bytes p = eth(0x0800, ipv4(g, payload(40, 1)));
    pri("c", p);
    Ip g2 = g;
    g2.id = 2;
    sec("c", eth(0x0800, ipv4(g2, payload(40, 1))));
    EXPECT_EQ(checkpoints_asked, 1);
    EXPECT_TRUE(written("c").empty());
    sec("c", p);
    // The search runs over the whole secondary queue.
    std::vector<Out> out = written("c");
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].frame, p);
}

TEST_F(ColoCompareTest, TcpSegmentAgainstTwoHalvesReleasesAfterTheSecond)
{
    comparator("c");
    Bytes data = payload(1000, 9);
    Bytes p = tcp_frame(a, {1234, 80, 1000, 500, ACK, data});
    pri("c", p);
    sec("c", tcp_frame(a, {1234, 80, 1000, 500, ACK, Bytes(data.begin(), data.begin() + 500)}));
    EXPECT_TRUE(written("c").empty());
    sec("c", tcp_frame(a, {1234, 80, 1500, 500, ACK, Bytes(data.begin() + 500, data.end())}));
    std::vector<Out> out = written("c");
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].frame, p);
    EXPECT_EQ(checkpoints_asked, 0);
    // Different data of the next 500 bytes: a checkpoint.
    pri("c", tcp_frame(a, {1234, 80, 2000, 500, ACK, payload(500, 1)}));
    sec("c", tcp_frame(a, {1234, 80, 2000, 500, ACK, payload(500, 2)}));
    EXPECT_EQ(checkpoints_asked, 1);
    EXPECT_TRUE(written("c").empty());
}

struct ReceiveData {
    Object *comparator;
    bool secondary;
    std::vector<struct iovec> frames;
};

void receive_bh(void *opaque)
{
    ReceiveData *d = static_cast<ReceiveData *>(opaque);
    colo_compare_receive(d->comparator, d->secondary, d->frames.data(), (int)d->frames.size(), 0);
}

// Secondary frames are compared where they were read: those still queued
// when their read is over must have been copied (in the middle of their
// queue too), for the bytes they were read from are gone by the time the
// primary's frames come, here overwritten.  Through records and through
// the receive entry.
TEST_F(ColoCompareTest, SecondaryFramesKeptPastTheirReadAreTheirOwn)
{
    comparator("c");
    Object *c = object_resolve_path_component(object_get_objects_root(), "c");
    for (bool entry : {false, true}) {
        uint16_t port = entry ? 2000 : 1000;
        std::vector<Bytes> frames = {
            tcp_frame(a, {port, 80, 300, 1, ACK, payload(100, 3)}),
            tcp_frame(a, {port, 80, 100, 1, ACK, payload(100, 1)}),
            tcp_frame(a, {port, 80, 200, 1, ACK, payload(100, 2)}),
            udp_frame(a, port, 53, payload(40, 4)),
            udp_frame(a, port, 53, payload(60, 5)),
        };
        // In one read: the middle TCP segment is queued between the others.
        Bytes in;
        ReceiveData d = {c, true, {}};
        for (Bytes &f : frames) {
            Bytes r = record(f);
            in.insert(in.end(), r.begin(), r.end());
            d.frames.push_back({f.data(), f.size()});
        }
        std::vector<Bytes> want = frames;
        if (entry) {
            aio_wait_bh_oneshot(ctx["c"], receive_bh, &d);
            for (Bytes &f : frames) {
                std::fill(f.begin(), f.end(), 0xee);
            }
        } else {
            feed("c", "sec", in);
            std::fill(in.begin(), in.end(), 0xee);
        }
        EXPECT_TRUE(written("c").empty());
        // Each leaves as it comes, its secondary waiting for it.
        const size_t order[] = {1, 2, 0, 3, 4};
        for (size_t i : order) {
            pri("c", want[i]);
        }
        std::vector<Out> out = written("c");
        ASSERT_EQ(out.size(), 5u) << entry;
        for (size_t k = 0; k < 5; k++) {
            EXPECT_EQ(out[k].frame, want[order[k]]) << entry << k;
        }
        EXPECT_EQ(checkpoints_asked, 0) << entry;
    }
}

TEST_F(ColoCompareTest, TcpSegmentsQueuedOutOfOrderLeaveInOrder)
{
    comparator("c");
    Bytes s1 = tcp_frame(a, {1234, 80, 100, 1, ACK, payload(10, 1)});
    Bytes s2 = tcp_frame(a, {1234, 80, 110, 1, ACK, payload(10, 2)});
    Bytes s3 = tcp_frame(a, {1234, 80, 120, 1, ACK, payload(10, 3)});
    pri("c", s3);
    pri("c", s1);
    pri("c", s2);
    EXPECT_TRUE(written("c").empty());
    sec("c", s1);
    sec("c", s2);
    sec("c", s3);
    std::vector<Out> out = written("c");
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].frame, s1);
    EXPECT_EQ(out[1].frame, s2);
    EXPECT_EQ(out[2].frame, s3);
    EXPECT_EQ(checkpoints_asked, 0);
    // Data already matched leaves at once, and a bare ACK too.
    Bytes again = tcp_frame(a, {1234, 80, 110, 1, ACK, payload(10, 2)});
    Bytes bare = tcp_frame(a, {1234, 80, 130, 2, ACK, {}});
    pri("c", again);
    pri("c", bare);
    // Each waits for a secondary packet to be looked at.
    sec("c", tcp_frame(a, {1234, 80, 130, 2, ACK, {}}));
    out = written("c");
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].frame, again);
    sec("c", tcp_frame(a, {1234, 80, 130, 3, ACK, {}}));
    out = written("c");
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].frame, bare);
    EXPECT_EQ(checkpoints_asked, 0);
}

TEST_F(ColoCompareTest, APrimaryAckAheadOfTheSecondaryIsHeld)
{
    comparator("c");
    Bytes data = payload(100, 4);
    // The secondary has acknowledged up to 300 only; the primary already 400.
    pri("c", tcp_frame(a, {1234, 80, 1000, 400, ACK, data}));
    sec("c", tcp_frame(a, {1234, 80, 1000, 300, ACK, Bytes(data.begin(), data.begin() + 50)}));
    // Half matched: the secondary part is done, nothing leaves yet.
    EXPECT_EQ(checkpoints_asked, 0);
    sec("c", tcp_frame(a, {1234, 80, 1050, 300, ACK, Bytes(data.begin() + 50, data.end())}));
    EXPECT_TRUE(written("c").empty());
    EXPECT_EQ(checkpoints_asked, 1);
}

TEST_F(ColoCompareTest, ComparisonsPastEitherPacketCountAsDifferences)
{
    comparator("c");
    // The secondary's segment starts where the primary's ends: comparing
    // the primary's 30 bytes would run past the secondary's 5.
    pri("c", tcp_frame(a, {1234, 80, 1000, 1, ACK, payload(30, 1)}));
    sec("c", tcp_frame(a, {1234, 80, 1030, 1, ACK, payload(5, 1)}));
    EXPECT_EQ(checkpoints_asked, 1);
    EXPECT_TRUE(written("c").empty());
    // TCP frames that end inside their header are not compared: passed on
    // the primary side, dropped on the secondary side.
    Bytes whole = tcp_frame(a, {1234, 80, 1, 1, ACK, {}});
    Bytes cut(whole.begin(), whole.begin() + TCP_AT + 10);
    Bytes long_doff = whole;
    long_doff[TCP_AT + 12] = 0xf0;
    int asked = checkpoints_asked;
    for (const Bytes &f : {cut, long_doff}) {
        sec("c", f);
        pri("c", f);
    }
    std::vector<Out> out = written("c");
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].frame, cut);
    EXPECT_EQ(out[1].frame, long_doff);
    EXPECT_EQ(checkpoints_asked, asked);
}

TEST_F(ColoCompareTest, ALonePrimaryPacketIsCheckpointedAfterTheTimeout)
{
    comparator("c", ",compare_timeout=150,expired_scan_cycle=20");
    int64_t start = zuvo_clock_get_ms(ZUVO_CLOCK_HOST);
    pri("c", udp_frame(a, 53, 1000, bytes_of("alone")));
    EXPECT_EQ(checkpoints_asked, 0);
    while (checkpoints_asked == 0 && zuvo_clock_get_ms(ZUVO_CLOCK_HOST) - start < 5000) {
        g_usleep(5000);
    }
    EXPECT_GE(checkpoints_asked, 1);
    EXPECT_GE(zuvo_clock_get_ms(ZUVO_CLOCK_HOST) - start, 150);
    EXPECT_TRUE(written("c").empty());
}

TEST_F(ColoCompareTest, UntrackedFramesPassFromThePrimaryAndDropFromTheSecondary)
{
    comparator("c");
    Bytes arp = eth(0x0806, payload(28, 3));
    Bytes ipv6 = eth(0x86DD, payload(48, 5));
    sec("c", arp);
    sec("c", ipv6);
    EXPECT_TRUE(written("c").empty());
    pri("c", arp);
    pri("c", ipv6);
    std::vector<Out> out = written("c");
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].frame, arp);
    EXPECT_EQ(out[1].frame, ipv6);
    EXPECT_EQ(checkpoints_asked, 0);
}

TEST_F(ColoCompareTest, NotificationProtocolAndVnetHeaderFields)
{
    comparator("c", ",vnet_hdr_support=on", "io1", true);
    auto note = [&](const std::string &text) { feed("c", "notify", record(bytes_of(text), 0)); };
    note("COLO_USERSPACE_PROXY_INIT");
    std::vector<Out> n = written("c", "notify");
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].frame, bytes_of("COLO_COMPARE_GET_XEN_INIT"));

    // With a notification device the checkpoint request goes there, and
    // the notifiers hear nothing.
    Bytes p = udp_frame(a, 53, 1000, bytes_of("12345678"), 12);
    feed("c", "pri", record(p, 12));
    feed("c", "sec", record(udp_frame(a, 53, 1000, bytes_of("1234"), 12), 12));
    n = written("c", "notify");
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].frame, bytes_of("DO_CHECKPOINT"));
    EXPECT_EQ(checkpoints_asked, 0);

    testing::internal::CaptureStderr();
    note("COLO_CHECKPOINT?");
    note("CHECKPOINT");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("COLO compare got unsupported instruction"), std::string::npos) << err;
    EXPECT_TRUE(written("c", "out", true).empty());

    note("COLO_CHECKPOINT");
    std::vector<Out> out = written("c", "out", true);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].frame, p);
    EXPECT_EQ(out[0].vnet_hdr_len, 12);
    EXPECT_TRUE(written("c", "notify").empty());
}

TEST_F(ColoCompareTest, RecordsSplitAcrossReadsAndVnetHeaderLengths)
{
    comparator("c", ",vnet_hdr_support=on");
    // One byte a read: the records are put together again.
    Bytes p = udp_frame(a, 53, 1000, bytes_of("split"), 4);
    feed("c", "pri", record(p, 4), 1);
    feed("c", "sec", record(p, 4), 1);
    std::vector<Out> out = written("c", "out", true);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].frame, p);
    EXPECT_EQ(out[0].vnet_hdr_len, 4);
    // A header length above 20 inside the frame: never parsed, so the
    // primary's frame leaves as it came and the secondary's is dropped.
    Bytes q = udp_frame(a, 53, 1000, bytes_of("vnet"));
    feed("c", "sec", record(q, 21));
    feed("c", "pri", record(q, 21));
    out = written("c", "out", true);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].vnet_hdr_len, 21);
    EXPECT_EQ(out[0].frame, q);
    // One past the frame: a malformed record, which ends that input with
    // one line; the other input is still read.
    for (const char *which : {"sec", "pri"}) {
        testing::internal::CaptureStderr();
        feed("c", which, record(q, (int64_t)q.size() + 1));
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, "serious error: vnet header length " + std::to_string(q.size() + 1) +
                           " exceeds packet length " + std::to_string(q.size()) +
                           ",connection terminated.\n" + "colo-compare " +
                           (which[0] == 's' ? "secondary_in" : "primary_in") + " error\n");
        EXPECT_EQ(zuvo_chr_be_can_write(zuvo_chr_find((std::string("c-") + which).c_str())), 0);
    }
    EXPECT_TRUE(written("c", "out", true).empty());
    EXPECT_EQ(checkpoints_asked, 0);
}

// Frames of sizes on either side of 2048 bytes on five connections: all
// primaries wait, then the secondaries match them newest first, so every
// release or match frees a packet while others are still queued and later
// records are read into what was freed.  Each frame leaves exactly as read.
TEST_F(ColoCompareTest, PacketsFreedWhileOthersWaitLeaveNoTrace)
{
    comparator("c");
    std::vector<Bytes> frames;
    for (size_t n : {18, 2006, 2007, 8958, 1472}) {
        frames.push_back(udp_frame(a, uint16_t(2000 + frames.size()), 53, payload(n, uint8_t(n))));
        pri("c", frames.back());
    }
    ASSERT_EQ(frames[1].size(), 2048u);
    for (size_t i = frames.size(); i-- > 0;) {
        sec("c", frames[i]);
        // A frame of the connection just matched, to be matched at once.
        Bytes again = udp_frame(a, uint16_t(2000 + i), 53, payload(i * 700 + 5, uint8_t(i)));
        pri("c", again);
        sec("c", again);
        std::vector<Out> out = written("c");
        ASSERT_EQ(out.size(), 2u) << i;
        EXPECT_EQ(out[0].frame, frames[i]) << i;
        EXPECT_EQ(out[1].frame, again) << i;
    }
    EXPECT_EQ(checkpoints_asked, 0);
}

// Frames alternating between connections, then enough connections to
// empty the table (their waiting frames go with it): each frame is still
// compared on its own connection.
TEST_F(ColoCompareTest, ConnectionsAlternatingAndTheTableEmptied)
{
    comparator("c");
    Bytes p1 = udp_frame(a, 1, 53, payload(20, 1)), p2 = udp_frame(a, 2, 53, payload(20, 2));
    pri("c", p1);
    pri("c", p2);
    sec("c", p2);
    sec("c", p1);
    std::vector<Out> out = written("c");
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].frame, p2);
    EXPECT_EQ(out[1].frame, p1);

    Bytes many;
    Bytes last;
    for (uint32_t i = 0; i <= HASHTABLE_MAX_SIZE + 1; i++) {
        last = udp_frame(a, uint16_t(1000 + i % 60000), uint16_t(54 + i / 60000), payload(8, 3));
        Bytes r = record(last);
        many.insert(many.end(), r.begin(), r.end());
    }
    feed("c", "pri", many);
    sec("c", last);
    out = written("c");
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].frame, last);
    pri("c", p1);
    sec("c", p1);
    out = written("c");
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].frame, p1);
    EXPECT_EQ(checkpoints_asked, 0);
}

// A record half read when the comparator goes: its packet goes too (the
// leak check of the sanitizer tree sees it).
TEST_F(ColoCompareTest, AHalfReadRecordGoesWithTheComparator)
{
    comparator("c");
    Bytes r = record(udp_frame(a, 53, 1000, payload(300, 1)));
    feed("c", "pri", Bytes(r.begin(), r.begin() + 100));
    feed("c", "sec", Bytes(r.begin(), r.begin() + 4));
    EXPECT_TRUE(written("c").empty());
}

TEST_F(ColoCompareTest, OneEventReachesComparatorsInTwoIothreads)
{
    comparator("c1", "", "io1");
    comparator("c2", "", "io2");
    Bytes p1 = udp_frame(a, 53, 1, bytes_of("one")), p2 = udp_frame(a, 53, 2, bytes_of("two"));
    pri("c1", p1);
    pri("c2", p2);
    colo_notify_compares_event(nullptr, COLO_EVENT_FAILOVER, &error_abort);
    EXPECT_TRUE(written("c1").empty());
    colo_notify_compares_event(nullptr, COLO_EVENT_CHECKPOINT, &error_abort);
    // Both handled before the call returned.
    std::vector<Out> o1 = written("c1"), o2 = written("c2");
    ASSERT_EQ(o1.size(), 1u);
    ASSERT_EQ(o2.size(), 1u);
    EXPECT_EQ(o1[0].frame, p1);
    EXPECT_EQ(o2[0].frame, p2);
}

TEST_F(ColoCompareTest, FlushReleasesInQueueOrder)
{
    comparator("c");
    std::vector<Bytes> sent;
    for (int i = 0; i < 6; i++) {
        sent.push_back(udp_frame(a, 53, 1000, payload(10 + i, (uint8_t)i)));
        pri("c", sent.back());
    }
    colo_notify_compares_event(nullptr, COLO_EVENT_CHECKPOINT, &error_abort);
    std::vector<Out> out = written("c");
    ASSERT_EQ(out.size(), sent.size());
    for (size_t i = 0; i < sent.size(); i++) {
        EXPECT_EQ(out[i].frame, sent[i]) << i;
    }
}

TEST_F(ColoCompareTest, ABusyOutputDeviceGetsWholeRecordsInOrder)
{
    register_choppy();
    {
        std::lock_guard<std::mutex> hold(choppy.lock);
        choppy.taken.clear();
        choppy.calls = 0;
    }
    ChardevBackend backend = {};
    backend.type = CHARDEV_BACKEND_KIND_NULL;
    ChardevCommon common = {};
    backend.u.null.data = &common;
    Chardev *out = zuvo_chardev_new("b-out", TYPE_CHARDEV_CHOPPY, &backend, nullptr, &error_abort);
    chardevs.push_back("b-out");
    zuvo_chr_set_feature(out, ZUVO_CHAR_FEATURE_RECONNECTABLE);
    zuvo_chr_set_feature(out, ZUVO_CHAR_FEATURE_GCONTEXT);
    memdev("b-pri");
    memdev("b-sec");
    ASSERT_EQ(add("iothread,id=io1"), "");
    ASSERT_EQ(add("colo-compare,id=b,primary_in=b-pri,secondary_in=b-sec,outdev=b-out,"
                  "iothread=io1,vnet_hdr_support=on"),
              "");
    ctx["b"] = iothread_get_aio_context(
        IOTHREAD(object_resolve_path_component(object_get_objects_root(), "io1")));

    Bytes expect;
    auto released = [&](const Bytes &f) {
        put32(expect, (uint32_t)f.size());
        put32(expect, 4);
        expect.insert(expect.end(), f.begin(), f.end());
    };
    // What the device took once it has as much as expected (or a minute
    // went by).
    auto taken = [&] {
        Bytes got;
        for (int waited = 0; waited < 60000; waited++) {
            {
                std::lock_guard<std::mutex> hold(choppy.lock);
                got = choppy.taken;
            }
            if (got.size() >= expect.size()) {
                break;
            }
            g_usleep(1000);
        }
        return got;
    };
    // Matched UDP and TCP frames: in the first rounds each is released to
    // an idle device, in the later ones while those before it may still be
    // going out; then one the comparator does not track.
    uint32_t seq = 1000;
    for (int i = 0; i < 12; i++) {
        Bytes u = udp_frame(a, 53, 1000, payload(150 + i * 40, (uint8_t)i), 4);
        Bytes t = tcp_frame(a, {1234, 80, seq, 1, ACK, payload(300, (uint8_t)(i + 100))}, 4);
        seq += 300;
        for (const Bytes *f : {&u, &t}) {
            feed("b", "pri", record(*f, 4));
            feed("b", "sec", record(*f, 4));
            released(*f);
            if (i < 6) {
                ASSERT_EQ(taken(), expect) << i;
            }
        }
    }
    Bytes arp = eth(0x0806, payload(28, 3), 4);
    feed("b", "pri", record(arp, 4));
    released(arp);
    EXPECT_EQ(taken(), expect);
    EXPECT_EQ(checkpoints_asked, 0);
}

TEST_F(ColoCompareTest, AnOversizedRecordStopsThatInput)
{
    comparator("c");
    Bytes big;
    put32(big, NET_RECORD_MAX_LEN + 1);
    Bytes filler(NET_RECORD_MAX_LEN + 1, 0);
    big.insert(big.end(), filler.begin(), filler.end());
    testing::internal::CaptureStderr();
    feed("c", "pri", big);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("colo-compare primary_in error"), std::string::npos) << err;
    // No longer read; the secondary still is.
    Bytes arp = eth(0x0806, payload(28, 3));
    pri("c", arp);
    EXPECT_TRUE(written("c").empty());
    EXPECT_EQ(zuvo_chr_be_can_write(zuvo_chr_find("c-pri")), 0);
    EXPECT_GT(zuvo_chr_be_can_write(zuvo_chr_find("c-sec")), 0);
}

// Seeded mutations of records on all three inputs (lengths, vnet header
// fields, headers): nothing is read outside a frame (the sanitizer trees
// check), and the comparator still works afterwards.
TEST_F(ColoCompareTest, MutatedRecordsOnEveryInput)
{
    comparator("c", ",vnet_hdr_support=on,max_queue_size=64", "io1", true);
    std::mt19937 rng(171);
    std::vector<Bytes> seeds = {
        tcp_frame(a, {1234, 80, 1000, 1, ACK, payload(64, 1)}),
        udp_frame(a, 53, 1000, payload(32, 2), 0, {0x88A8, 0x8100}),
        eth(0x0806, payload(28, 3)),
        bytes_of("COLO_CHECKPOINT"),
    };
    const char *inputs[] = {"pri", "sec", "notify"};
    for (int i = 0; i < 3000; i++) {
        Bytes f = seeds[rng() % seeds.size()];
        f.resize(rng() % (f.size() + 8));
        for (int m = rng() % 4; m > 0 && !f.empty(); m--) {
            f[rng() % f.size()] = uint8_t(rng());
        }
        // The vnet header length field: usually small, sometimes anything
        // up to the frame's length (a longer one ends the input, see above).
        uint32_t vnet = (uint32_t)(rng() % 4 ? rng() % std::min<size_t>(24, f.size() + 1)
                                             : rng() % (f.size() + 1));
        Bytes r = record(f, vnet);
        feed("c", inputs[rng() % 3], r);
    }
    colo_notify_compares_event(nullptr, COLO_EVENT_CHECKPOINT, &error_abort);
    written("c", "out", true);
    written("c", "notify");
    Bytes p = udp_frame(a, 9, 9, bytes_of("after"));
    feed("c", "pri", record(p, 0));
    feed("c", "sec", record(p, 0));
    std::vector<Out> out = written("c", "out", true);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].frame, p);
}
