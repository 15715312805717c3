// "colo-compare" comparing matching streams of 1514-byte TCP segments (the
// primary's and the secondary's), against memcmp of the same payload bytes
// in the same run.  Goal (a guess): the comparator within 4x the memcmp's
// cost.
//
// BM_ColoCompareTcp times the whole object: the streams, made fresh for
// each round, written as records to its input devices from the main
// thread's side of a hand-off to its iothread, each record read into a
// packet, compared, and released to a null output device.
// BM_ColoCompareTcpFrames times the comparator's own work: the same
// frames, made once, handed to its receive entry in its iothread (timed
// there) as whole frames of each input, each parsed, queued (a primary
// frame copied into a packet), compared and released to the null output
// device.
#include "util/osdep.h"
#include "../tests/unit/chardev/chardev-setup.h"
#include "../tests/unit/net/colo-frames.h"
#include "backends/iothread.h"
#include "chardev/char.h"
#include "net/colo-compare.h"
#include "system/runstate.h"
#include "util/aio.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "zom/object.h"
#include "zom/object_interfaces.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

using namespace colo_frames;

namespace
{

constexpr int SEGMENTS = 1024;
constexpr size_t PAYLOAD = 1514 - 14 - 20 - 20;

struct Streams {
    Bytes pri, sec;
    std::vector<Bytes> payloads;
};

// The segments from sequence number SEQ on.
Streams make_streams(uint32_t seq)
{
    Streams s;
    Ip ip;
    for (int i = 0; i < SEGMENTS; i++) {
        Bytes data(PAYLOAD);
        for (size_t k = 0; k < PAYLOAD; k++) {
            data[k] = uint8_t(i * 31 + k);
        }
        Bytes f = tcp_frame(ip, {1234, 80, seq, 1, ACK, data});
        seq += PAYLOAD;
        for (Bytes *out : {&s.pri, &s.sec}) {
            put32(*out, (uint32_t)f.size());
            out->insert(out->end(), f.begin(), f.end());
        }
        s.payloads.push_back(data);
    }
    return s;
}

struct Feed {
    Chardev *chr;
    const Bytes *bytes;
};

void feed(const Feed *f)
{
    size_t at = 0;
    while (at < f->bytes->size()) {
        int n = (int)std::min<size_t>(zuvo_chr_be_can_write(f->chr), f->bytes->size() - at);
        zuvo_chr_be_write(f->chr, f->bytes->data() + at, n);
        at += n;
    }
}

// Both streams in one visit to the iothread: the primary's queued first,
// then each secondary segment compared and the primary's released.
void feed_both_bh(void *opaque)
{
    const Feed *f = static_cast<const Feed *>(opaque);
    feed(&f[0]);
    feed(&f[1]);
}

AioContext *start_once()
{
    static AioContext *ctx = [] {
        chardev_test_register();
        runstate_init();
        zuvo_init_main_loop(&error_abort);
        for (const char *id : {"bp", "bs", "bo"}) {
            Chardev *chr = chardev_test_create(std::string("null,id=") + id, &error_abort);
            zuvo_chr_set_feature(chr, ZUVO_CHAR_FEATURE_RECONNECTABLE);
            zuvo_chr_set_feature(chr, ZUVO_CHAR_FEATURE_GCONTEXT);
        }
        user_creatable_add_from_str("iothread,id=bio", &error_abort);
        user_creatable_add_from_str("colo-compare,id=bc,primary_in=bp,secondary_in=bs,"
                                    "outdev=bo,iothread=bio,max_queue_size=4096",
                                    &error_abort);
        Object *io = object_resolve_path_component(object_get_objects_root(), "bio");
        return iothread_get_aio_context(IOTHREAD(io));
    }();
    return ctx;
}

void BM_ColoCompareTcp(benchmark::State &state)
{
    AioContext *ctx = start_once();
    uint32_t seq = 1000;
    Streams s;
    Feed both[2] = {{zuvo_chr_find("bp"), &s.pri}, {zuvo_chr_find("bs"), &s.sec}};
    for (auto _ : state) {
        // Data already matched would leave without a comparison: each
        // round continues the stream.
        state.PauseTiming();
        s = make_streams(seq);
        seq += SEGMENTS * PAYLOAD;
        state.ResumeTiming();
        aio_wait_bh_oneshot(ctx, feed_both_bh, both);
    }
    state.SetBytesProcessed(state.iterations() * SEGMENTS * PAYLOAD);
}
BENCHMARK(BM_ColoCompareTcp)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Where the sequence number lies in the frames of tcp_frame.
constexpr size_t SEQ_AT = 14 + 20 + 4;

struct FrameRound {
    Object *comparator;
    // Each side's frames back to back, as the frames of one read lie.
    Bytes pri, sec;
    std::vector<struct iovec> pri_iov, sec_iov;
    uint32_t seq;
    double seconds;
};

void receive_both_bh(void *opaque)
{
    FrameRound *r = static_cast<FrameRound *>(opaque);
    // Data already matched would leave without a comparison: each round
    // continues the stream.  Rewritten here, untimed, so that no frame
    // line waits in another core's cache (nor does memcmp's data).
    for (int i = 0; i < SEGMENTS; i++) {
        for (struct iovec *f : {&r->pri_iov[i], &r->sec_iov[i]}) {
            uint8_t *at = static_cast<uint8_t *>(f->iov_base) + SEQ_AT;
            at[0] = uint8_t(r->seq >> 24);
            at[1] = uint8_t(r->seq >> 16);
            at[2] = uint8_t(r->seq >> 8);
            at[3] = uint8_t(r->seq);
        }
        r->seq += PAYLOAD;
    }
    auto t0 = std::chrono::steady_clock::now();
    colo_compare_receive(r->comparator, false, r->pri_iov.data(), SEGMENTS, 0);
    colo_compare_receive(r->comparator, true, r->sec_iov.data(), SEGMENTS, 0);
    r->seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_ColoCompareTcpFrames(benchmark::State &state)
{
    AioContext *ctx = start_once();
    // A connection of its own, apart from the records' one.
    Ip ip;
    FrameRound r;
    r.comparator = object_resolve_path_component(object_get_objects_root(), "bc");
    r.seq = 1000;
    for (int i = 0; i < SEGMENTS; i++) {
        Bytes data(PAYLOAD);
        for (size_t k = 0; k < PAYLOAD; k++) {
            data[k] = uint8_t(i * 31 + k);
        }
        Bytes f = tcp_frame(ip, {1235, 80, 0, 1, ACK, data});
        r.pri.insert(r.pri.end(), f.begin(), f.end());
        r.sec.insert(r.sec.end(), f.begin(), f.end());
    }
    for (int i = 0; i < SEGMENTS; i++) {
        size_t len = r.pri.size() / SEGMENTS;
        r.pri_iov.push_back({r.pri.data() + i * len, len});
        r.sec_iov.push_back({r.sec.data() + i * len, len});
    }
    for (auto _ : state) {
        aio_wait_bh_oneshot(ctx, receive_both_bh, &r);
        state.SetIterationTime(r.seconds);
    }
    state.SetBytesProcessed(state.iterations() * SEGMENTS * PAYLOAD);
}
BENCHMARK(BM_ColoCompareTcpFrames)->Unit(benchmark::kMicrosecond)->UseManualTime();

void BM_MemcmpPayloads(benchmark::State &state)
{
    Streams s = make_streams(1000);
    std::vector<Bytes> copy = s.payloads;
    for (auto _ : state) {
        int diff = 0;
        for (int i = 0; i < SEGMENTS; i++) {
            diff |= memcmp(s.payloads[i].data(), copy[i].data(), PAYLOAD);
        }
        benchmark::DoNotOptimize(diff);
    }
    state.SetBytesProcessed(state.iterations() * SEGMENTS * PAYLOAD);
}
BENCHMARK(BM_MemcmpPayloads)->Unit(benchmark::kMicrosecond);

} // namespace
