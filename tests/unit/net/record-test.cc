// The frame-record reader: records split and joined across chunks in every
// way, the length limit and its message, the vnet header field, and the
// empty record, and frames assembled where their owner asks.
#include "util/osdep.h"
#include "net/record.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{

using Bytes = std::vector<uint8_t>;

struct Got {
    Bytes frame;
    uint32_t vnet_hdr_len;
};

struct Reader {
    SocketReadState rs;
    std::vector<Got> got;
};

void collect(SocketReadState *rs)
{
    Reader *r = reinterpret_cast<Reader *>(rs);
    r->got.push_back({Bytes(rs->buf, rs->buf + rs->packet_len), rs->vnet_hdr_len});
}

void put32(Bytes &out, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(uint8_t(v >> shift));
    }
}

Bytes frame_of(size_t n, uint8_t seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; i++) {
        b[i] = uint8_t(seed + i * 7);
    }
    return b;
}

Bytes record(const Bytes &frame, int vnet = -1)
{
    Bytes r;
    put32(r, uint32_t(frame.size()));
    if (vnet >= 0) {
        put32(r, uint32_t(vnet));
    }
    r.insert(r.end(), frame.begin(), frame.end());
    return r;
}

class RecordTest : public testing::Test
{
  protected:
    void SetUp() override
    {
        r = new Reader;
        net_socket_rs_init(&r->rs, collect, false);
    }
    void TearDown() override { delete r; }
    int feed(const Bytes &b, size_t from, size_t to)
    {
        return net_fill_rstate(&r->rs, b.data() + from, int(to - from));
    }
    Reader *r = nullptr;
};

} // namespace

TEST_F(RecordTest, ChunksSplitAndJoinRecordsAnywhere)
{
    Bytes a = frame_of(60, 1), b = frame_of(1514, 2), c = frame_of(1, 3);
    Bytes stream = record(a);
    Bytes rb = record(b), rc = record(c);
    stream.insert(stream.end(), rb.begin(), rb.end());
    stream.insert(stream.end(), rc.begin(), rc.end());
    // Every split point of the stream into two chunks, and one byte at a time.
    for (size_t cut = 0; cut <= stream.size(); cut++) {
        SCOPED_TRACE(cut);
        r->got.clear();
        ASSERT_EQ(feed(stream, 0, cut), 0);
        ASSERT_EQ(feed(stream, cut, stream.size()), 0);
        ASSERT_EQ(r->got.size(), 3u);
        EXPECT_EQ(r->got[0].frame, a);
        EXPECT_EQ(r->got[1].frame, b);
        EXPECT_EQ(r->got[2].frame, c);
    }
    r->got.clear();
    for (size_t i = 0; i < stream.size(); i++) {
        ASSERT_EQ(feed(stream, i, i + 1), 0);
    }
    ASSERT_EQ(r->got.size(), 3u);
    EXPECT_EQ(r->got[1].frame, b);
}

TEST_F(RecordTest, OneAndAHalfRecordsThenTheRest)
{
    Bytes a = frame_of(100, 4), b = frame_of(200, 5);
    Bytes stream = record(a), rb = record(b);
    stream.insert(stream.end(), rb.begin(), rb.end());
    size_t half = record(a).size() + rb.size() / 2;
    ASSERT_EQ(feed(stream, 0, half), 0);
    ASSERT_EQ(r->got.size(), 1u) << "the first completes, the second waits";
    EXPECT_EQ(r->got[0].frame, a);
    ASSERT_EQ(feed(stream, half, stream.size()), 0);
    ASSERT_EQ(r->got.size(), 2u);
    EXPECT_EQ(r->got[1].frame, b);
}

TEST_F(RecordTest, LengthSplitTwoAndTwo)
{
    Bytes a = frame_of(0x0102, 6); // both halves of the length are non-zero
    Bytes stream = record(a);
    ASSERT_EQ(feed(stream, 0, 2), 0);
    ASSERT_EQ(feed(stream, 2, 4), 0);
    EXPECT_TRUE(r->got.empty());
    ASSERT_EQ(feed(stream, 4, stream.size()), 0);
    ASSERT_EQ(r->got.size(), 1u);
    EXPECT_EQ(r->got[0].frame, a);
}

TEST_F(RecordTest, LargestRecordTakenOneMoreRefusedAtItsLastByte)
{
    Bytes max = frame_of(NET_RECORD_MAX_LEN, 7);
    ASSERT_EQ(NET_RECORD_MAX_LEN, 69632);
    Bytes rm = record(max);
    testing::internal::CaptureStderr();
    ASSERT_EQ(feed(rm, 0, rm.size()), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_EQ(r->got.size(), 1u);
    EXPECT_EQ(r->got[0].frame, max);

    // 69633: every byte up to the 69632nd is taken; the next one is refused.
    Bytes over = record(frame_of(NET_RECORD_MAX_LEN + 1, 8));
    testing::internal::CaptureStderr();
    ASSERT_EQ(feed(over, 0, 4 + NET_RECORD_MAX_LEN), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    testing::internal::CaptureStderr();
    EXPECT_EQ(feed(over, 4 + NET_RECORD_MAX_LEN, over.size()), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "serious error: oversized packet received,connection terminated.\n");
    EXPECT_EQ(r->got.size(), 1u);

    // In one chunk the refusal drops the rest; the reader starts over.
    testing::internal::CaptureStderr();
    EXPECT_EQ(feed(over, 0, over.size()), -1);
    testing::internal::GetCapturedStderr();
    Bytes small = frame_of(10, 9), rs = record(small);
    ASSERT_EQ(feed(rs, 0, rs.size()), 0);
    ASSERT_EQ(r->got.size(), 2u);
    EXPECT_EQ(r->got[1].frame, small);
}

TEST_F(RecordTest, HugeLengthFieldNeverOverrunsTheBuffer)
{
    Bytes hdr;
    put32(hdr, 0xFFFFFFFF);
    ASSERT_EQ(feed(hdr, 0, 4), 0);
    Bytes body = frame_of(4096, 1);
    testing::internal::CaptureStderr();
    int ret = 0;
    size_t fed = 0;
    while (ret == 0 && fed < 2 * NET_RECORD_MAX_LEN) {
        ret = feed(body, 0, body.size());
        fed += body.size();
    }
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(ret, -1);
    EXPECT_LE(fed, size_t(NET_RECORD_MAX_LEN) + body.size());
    EXPECT_TRUE(r->got.empty());
}

TEST_F(RecordTest, VnetHeaderField)
{
    net_socket_rs_init(&r->rs, collect, true);
    Bytes a = frame_of(70, 10), b = frame_of(30, 11);
    Bytes stream = record(a, 10), rb = record(b, 0);
    stream.insert(stream.end(), rb.begin(), rb.end());
    for (size_t cut : {size_t(2), size_t(6), size_t(8), size_t(9), stream.size() - 31}) {
        SCOPED_TRACE(cut);
        r->got.clear();
        ASSERT_EQ(feed(stream, 0, cut), 0);
        ASSERT_EQ(feed(stream, cut, stream.size()), 0);
        ASSERT_EQ(r->got.size(), 2u);
        EXPECT_EQ(r->got[0].frame, a) << "the frame still holds all N bytes";
        EXPECT_EQ(r->got[0].vnet_hdr_len, 10u);
        EXPECT_EQ(r->got[1].frame, b);
        EXPECT_EQ(r->got[1].vnet_hdr_len, 0u);
    }
}

// A vnet header longer than the record it starts is refused like an
// oversized record, with one line, at whatever byte the field completes:
// no frame is handed over and the reader starts over with the next record.
TEST_F(RecordTest, VnetHeaderLongerThanTheRecordIsRefused)
{
    net_socket_rs_init(&r->rs, collect, true);
    const struct {
        size_t frame;
        uint32_t vnet;
        bool taken;
    } rows[] = {
        {10, 11, false}, {10, 0xffffffffu, false}, {0, 1, false}, {10, 10, true}, {0, 0, true},
    };
    for (const auto &row : rows) {
        for (size_t cut : {size_t(5), size_t(7), size_t(8)}) {
            SCOPED_TRACE(std::to_string(row.frame) + "/" + std::to_string(row.vnet) + " cut " +
                         std::to_string(cut));
            r->got.clear();
            net_socket_rs_init(&r->rs, collect, true);
            Bytes bad;
            put32(bad, uint32_t(row.frame));
            put32(bad, row.vnet);
            Bytes body = frame_of(row.frame, 4);
            bad.insert(bad.end(), body.begin(), body.end());
            testing::internal::CaptureStderr();
            // A refusal ends the peer's connection: nothing follows it.
            int ret = feed(bad, 0, cut);
            if (ret == 0) {
                ret = feed(bad, cut, bad.size());
            }
            std::string err = testing::internal::GetCapturedStderr();
            if (row.taken) {
                EXPECT_EQ(ret, 0);
                EXPECT_EQ(err, "");
                continue;
            }
            EXPECT_EQ(ret, -1);
            EXPECT_EQ(err, "serious error: vnet header length " + std::to_string(row.vnet) +
                               " exceeds packet length " + std::to_string(row.frame) +
                               ",connection terminated.\n");
            EXPECT_TRUE(r->got.empty());
            // The next record is read from its first byte.
            Bytes good = record(frame_of(20, 5), 4);
            ASSERT_EQ(feed(good, 0, good.size()), 0);
            ASSERT_EQ(r->got.size(), 1u);
            EXPECT_EQ(r->got[0].frame, frame_of(20, 5));
            EXPECT_EQ(r->got[0].vnet_hdr_len, 4u);
        }
    }
}

TEST_F(RecordTest, EmptyRecordCompletesOnTheNextByte)
{
    Bytes stream = record({});
    ASSERT_EQ(feed(stream, 0, 4), 0);
    EXPECT_TRUE(r->got.empty()) << "nothing until more input";
    Bytes a = frame_of(5, 12), ra = record(a);
    ASSERT_EQ(feed(ra, 0, 1), 0);
    ASSERT_EQ(r->got.size(), 1u);
    EXPECT_TRUE(r->got[0].frame.empty());
    ASSERT_EQ(feed(ra, 1, ra.size()), 0);
    ASSERT_EQ(r->got.size(), 2u);
    EXPECT_EQ(r->got[1].frame, a);
}

namespace
{

// A reader whose frames go into buffers it hands out, one per record.
struct OwningReader {
    SocketReadState rs;
    std::vector<Bytes *> bufs;
    std::vector<uint32_t> asked_vnet;
    std::vector<Got> got;
    ~OwningReader()
    {
        for (Bytes *b : bufs) {
            delete b;
        }
    }
};

uint8_t *owning_alloc(SocketReadState *rs, uint32_t len)
{
    OwningReader *r = reinterpret_cast<OwningReader *>(rs);
    r->bufs.push_back(new Bytes(len));
    r->asked_vnet.push_back(rs->vnet_hdr_len);
    return r->bufs.back()->data();
}

void owning_collect(SocketReadState *rs)
{
    OwningReader *r = reinterpret_cast<OwningReader *>(rs);
    EXPECT_EQ(rs->frame, r->bufs.back()->data());
    EXPECT_EQ(r->bufs.back()->size(), rs->packet_len);
    r->got.push_back({*r->bufs.back(), rs->vnet_hdr_len});
}

} // namespace

// Split at every point, the frames are put together in the owner's
// buffers (each asked for once its vnet header length is known), and the
// reader's own buffer is left alone; an oversized record asks for none.
TEST(RecordOwnedFrameTest, FramesAssembledInTheOwnersBuffers)
{
    Bytes a = frame_of(300, 1), b = frame_of(8, 2), c = frame_of(90, 3);
    Bytes stream = record(a, 0), rb = record(b, 7), rc = record(c, 20);
    stream.insert(stream.end(), rb.begin(), rb.end());
    stream.insert(stream.end(), rc.begin(), rc.end());
    for (size_t cut = 0; cut <= stream.size(); cut++) {
        OwningReader *r = new OwningReader;
        net_socket_rs_init(&r->rs, owning_collect, true);
        r->rs.frame_alloc = owning_alloc;
        ASSERT_EQ(net_fill_rstate(&r->rs, stream.data(), int(cut)), 0);
        ASSERT_EQ(net_fill_rstate(&r->rs, stream.data() + cut, int(stream.size() - cut)), 0);
        ASSERT_EQ(r->got.size(), 3u) << cut;
        EXPECT_EQ(r->got[0].frame, a);
        EXPECT_EQ(r->got[1].frame, b);
        EXPECT_EQ(r->got[2].frame, c);
        EXPECT_EQ(r->asked_vnet, (std::vector<uint32_t>{0, 7, 20}));
        // Only the length fields ever went to the reader's buffer.
        EXPECT_EQ(std::count(r->rs.buf + 4, r->rs.buf + sizeof(r->rs.buf), 0),
                  (long)sizeof(r->rs.buf) - 4);
        delete r;
    }

    OwningReader *r = new OwningReader;
    net_socket_rs_init(&r->rs, owning_collect, false);
    r->rs.frame_alloc = owning_alloc;
    Bytes over = record(frame_of(NET_RECORD_MAX_LEN + 1, 4));
    testing::internal::CaptureStderr();
    EXPECT_EQ(net_fill_rstate(&r->rs, over.data(), int(over.size())), -1);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(r->bufs.empty());
    Bytes small = record(frame_of(10, 5));
    ASSERT_EQ(net_fill_rstate(&r->rs, small.data(), int(small.size())), 0);
    ASSERT_EQ(r->got.size(), 1u);
    EXPECT_EQ(r->got[0].frame, frame_of(10, 5));
    delete r;
}

namespace
{

// An owning reader that also takes whole frames where they lie.
struct InPlaceReader : OwningReader {
    const uint8_t *chunk = nullptr;
    size_t chunk_len = 0;
    std::vector<bool> in_place;
};

void in_place_whole(SocketReadState *rs, const uint8_t *frame, uint32_t len)
{
    InPlaceReader *r = reinterpret_cast<InPlaceReader *>(rs);
    EXPECT_GE(frame, r->chunk);
    EXPECT_LE(frame + len, r->chunk + r->chunk_len);
    r->got.push_back({Bytes(frame, frame + len), rs->vnet_hdr_len});
    r->in_place.push_back(true);
}

void in_place_collect(SocketReadState *rs)
{
    owning_collect(rs);
    reinterpret_cast<InPlaceReader *>(rs)->in_place.push_back(false);
}

} // namespace

// Split at every point: a frame that lies whole in the chunk that ends its
// length fields is handed over there, any other is put together in the
// owner's buffer,
// and both come in order with their vnet header lengths; an empty frame
// needs no further byte, and an oversized one is still refused.
TEST(RecordOwnedFrameTest, WholeFramesHandedOverWhereTheyLie)
{
    Bytes a = frame_of(300, 1), b = frame_of(8, 2), c = frame_of(90, 3);
    std::vector<Bytes> records = {record(a, 0), record(b, 7), record({}, 0), record(c, 20)};
    Bytes stream;
    std::vector<size_t> ends;
    for (const Bytes &rec : records) {
        stream.insert(stream.end(), rec.begin(), rec.end());
        ends.push_back(stream.size());
    }
    for (size_t cut = 0; cut <= stream.size(); cut++) {
        InPlaceReader *r = new InPlaceReader;
        net_socket_rs_init(&r->rs, in_place_collect, true);
        r->rs.frame_alloc = owning_alloc;
        r->rs.frame_whole = in_place_whole;
        for (auto [from, to] : {std::pair<size_t, size_t>{0, cut}, {cut, stream.size()}}) {
            r->chunk = stream.data() + from;
            r->chunk_len = to - from;
            ASSERT_EQ(net_fill_rstate(&r->rs, r->chunk, int(r->chunk_len)), 0);
        }
        ASSERT_EQ(r->got.size(), 4u) << cut;
        EXPECT_EQ(r->got[0].frame, a);
        EXPECT_EQ(r->got[1].frame, b);
        EXPECT_TRUE(r->got[2].frame.empty());
        EXPECT_EQ(r->got[3].frame, c);
        size_t start = 0;
        for (size_t i = 0; i < 4; i++) {
            EXPECT_EQ(r->got[i].vnet_hdr_len, (std::vector<uint32_t>{0, 7, 0, 20})[i]);
            // Cut after its two length fields, before its frame's end?
            bool split = cut >= start + 8 && cut < ends[i];
            EXPECT_EQ(r->in_place[i], !split) << cut << " " << i;
            start = ends[i];
        }
        delete r;
    }

    InPlaceReader *r = new InPlaceReader;
    net_socket_rs_init(&r->rs, in_place_collect, false);
    r->rs.frame_alloc = owning_alloc;
    r->rs.frame_whole = in_place_whole;
    Bytes over = record(frame_of(NET_RECORD_MAX_LEN + 1, 4));
    testing::internal::CaptureStderr();
    EXPECT_EQ(net_fill_rstate(&r->rs, over.data(), int(over.size())), -1);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(r->got.empty());
    delete r;
}
