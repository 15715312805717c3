// The PCnet device state on a memory-backed stream: a round trip of a
// running adapter, a version-2 stream with its four unused bytes, and the
// loaded values that are refused because they would index outside the
// register file or the frame buffer or leave the rings without a length.
#include "pcnet-fixture.h"
#include "migration/vmstate.h"
#include "stream-util.h"

namespace pcnet_test
{
namespace
{

// Offset of the unused field of version-2 streams: everything before it.
constexpr size_t kUnusedAt = 3 * 4 + 2 * 4 + 16 + 128 * 2 + 32 * 2 + 8 + 4 + PCNET_BUFFER_SIZE;
constexpr size_t kXmitPosAt = kUnusedAt - PCNET_BUFFER_SIZE - 4;
constexpr size_t kCsrAt = 3 * 4 + 2 * 4 + 16;

class PcnetStateTest : public PcnetTest
{
  protected:
    Bytes save()
    {
        return zuvo_test_save_bytes(
            [&](ZUVOFile *f) { vmstate_save_state(f, &vmstate_pcnet, s, nullptr, &error_abort); });
    }
    int load(const Bytes &b, int version = 3, std::string *msg = nullptr)
    {
        ZUVOFile *f = zuvo_test_input(b);
        Error *err = nullptr;
        testing::internal::CaptureStderr();
        int ret = vmstate_load_state(f, &vmstate_pcnet, s, version, &err);
        std::string out = testing::internal::GetCapturedStderr();
        if (msg) {
            *msg = out + (err ? error_get_pretty(err) : "");
        }
        error_free(err);
        zuvo_fclose(f);
        return ret;
    }
    static void set16(Bytes &b, size_t at, uint16_t v) // big-endian in the stream
    {
        b[at] = (uint8_t)(v >> 8);
        b[at + 1] = (uint8_t)v;
    }
    static void set32(Bytes &b, size_t at, uint32_t v)
    {
        set16(b, at, (uint16_t)(v >> 16));
        set16(b, at + 2, (uint16_t)v);
    }
};

TEST_F(PcnetStateTest, RoundTrip)
{
    init32(2, 2, 2, 0, true, 0x0102030405060708ull);
    rx_desc(0, 2048);
    rx_desc(1, 2048);
    EXPECT_EQ(offer(frame_to(kMac, 120)), 120);
    out(kIo + 0x12, 15, 2);
    PCNetState before = *s;
    Bytes state = save();
    destroy();
    make();
    ASSERT_EQ(load(state), 0);
    EXPECT_EQ(s->rap, 15);
    EXPECT_EQ(s->rdra, before.rdra);
    EXPECT_EQ(s->tdra, before.tdra);
    EXPECT_EQ(memcmp(s->csr, before.csr, sizeof(s->csr)), 0);
    EXPECT_EQ(memcmp(s->bcr, before.bcr, sizeof(s->bcr)), 0);
    EXPECT_EQ(memcmp(s->prom, before.prom, sizeof(s->prom)), 0);
    EXPECT_EQ(memcmp(s->buffer, before.buffer, sizeof(s->buffer)), 0);
    EXPECT_TRUE(timer_pending(s->poll_timer)) << "the poll timer comes back armed";
    // The loaded adapter goes on with the ring where it was.
    EXPECT_EQ(offer(frame_to(kMac, 90)), 90);
    EXPECT_EQ(rmd(1).status & 0x8000, 0);
    EXPECT_EQ(rx_buffer(1, 90), frame_to(kMac, 90));
    // A version-2 stream carries four unused bytes after the buffer.
    Bytes v2 = state;
    v2.insert(v2.begin() + kUnusedAt, {0xde, 0xad, 0xbe, 0xef});
    ASSERT_EQ(load(v2, 2), 0);
    EXPECT_EQ(s->rap, 15);
    EXPECT_EQ(s->tx_busy, 0);
}

TEST_F(PcnetStateTest, RefusedValues)
{
    init32(2, 2, 2);
    Bytes good = save();
    struct Row {
        const char *what;
        size_t at;
        uint32_t value;
        int width;
        bool ok;
    };
    const Row rows[] = {
        {"rap 127", 0, 127, 4, true},
        {"rap 128", 0, 128, 4, false},
        {"rap -1", 0, 0xffffffffu, 4, false},
        {"xmit_pos -1", kXmitPosAt, 0xffffffffu, 4, true},
        {"xmit_pos 4092", kXmitPosAt, 4092, 4, true},
        {"xmit_pos 4093", kXmitPosAt, 4093, 4, false},
        {"xmit_pos -2", kXmitPosAt, 0xfffffffeu, 4, false},
        {"RCVRL 0", kCsrAt + 76 * 2, 0, 2, false},
        {"XMTRL 0", kCsrAt + 78 * 2, 0, 2, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        Bytes b = good;
        if (r.width == 4) {
            set32(b, r.at, r.value);
        } else {
            set16(b, r.at, (uint16_t)r.value);
        }
        std::string msg;
        int ret = load(b, 3, &msg);
        if (r.ok) {
            EXPECT_EQ(ret, 0) << msg;
        } else {
            EXPECT_EQ(ret, -EINVAL) << msg;
            EXPECT_NE(msg.find("pcnet: loaded"), std::string::npos) << msg;
        }
    }
}

TEST_F(PcnetStateTest, FarOutOfRangeCountersDoNotHang)
{
    init32(2, 2, 2);
    for (int i = 0; i < 4; i++) {
        rx_desc(i, 2048, i == 3);
    }
    Bytes b = save();
    set16(b, kCsrAt + 72 * 2, 0xffff);
    set16(b, kCsrAt + 74 * 2, 0x8001);
    set16(b, kCsrAt + 76 * 2, 3); // not a power of two, and smaller than the counters
    ASSERT_EQ(load(b), 0);
    // Counter 0xffff in a ring of 3 is entry 3 - ((0xfffe % 3) + 1) = 0; the
    // search covers entries 1 and 2 only, never the owned entry 3 beyond:
    // no buffer, so the frame waits in the back end.
    EXPECT_EQ(offer(frame_to(kMac, 64)), 0);
    EXPECT_TRUE(s->rx_held) << "no owned entry among the three";
    EXPECT_EQ(rmd(3).status & 0x8000, 0x8000) << "the entry beyond is not written";
    csr_w(0, 0x0008);
    advance_ns(5000000);
    SUCCEED();
}

} // namespace
} // namespace pcnet_test
