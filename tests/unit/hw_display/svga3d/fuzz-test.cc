// Random command ids, sizes and payloads through the SVGA3D layer's dispatch
// on a wrapping fake FIFO: whatever the guest writes, the stream position
// and the word count stay consistent, the published stop offset follows
// them, payloads handed on are exactly the ring's bytes, and nothing is read
// outside the ring (its buffer ends at the ring's end, for the sanitizer).
#include "hw_display/vmvga/fixture.h"
#include "recording-renderer.h"

#include <gtest/gtest.h>

#include <random>

namespace
{
constexpr uint32_t kMin = 64, kWords = 256, kMax = kMin + 4 * kWords;
constexpr uint32_t kPoison = 0xBADC0DE5;

struct Handed {
    static inline std::vector<uint8_t> payload;
    static inline bool called = false;
};

const VMSVGA3DDXLayerOps kCheckingDx = [] {
    VMSVGA3DDXLayerOps o = vmsvga3d_no_dx_layer;
    o.available = true;
    o.d3d10_command = [](vmsvga_state_s *, uint32_t, uint32_t cmd, const void *p, uint32_t size) {
        Handed::called = true;
        Handed::payload.assign((const uint8_t *)p, (const uint8_t *)p + size);
        return (cmd & 1) != 0;
    };
    return o;
}();

uint32_t random_id(std::mt19937 &rng)
{
    switch (rng() % 4) {
    case 0:
        return 1000 + rng() % 2001;
    case 1:
        return 1040 + rng() % 264;
    case 2:
        return rng();
    default: {
        // The commands that read payloads of their own.
        static const uint32_t ids[] = {1040, 1041, 1070, 1080, 1081, 1082, 1096,
                                       1119, 1129, 1150, 1227, 1238, 1265, 1303};
        return ids[rng() % std::size(ids)];
    }
    }
}

uint32_t random_size(std::mt19937 &rng)
{
    switch (rng() % 5) {
    case 0:
        return rng();
    case 1:
        return rng() % 64;
    case 2:
        return 4 * (rng() % (kWords + 4));
    case 3:
        return 36 + 12 * (rng() % 4);
    default:
        return 0xFFFFFFFC - 4 * (rng() % 4);
    }
}

// The system address spaces exist: memory-object definitions read their
// page tables from guest memory.
class Vmvga3dFuzzTest : public MemoryAccessTest
{
};

TEST_F(Vmvga3dFuzzTest, StreamStaysConsistentForAnyCommand)
{
    RecordingRenderer::install();
    vmsvga3d_set_dx_layer(&kCheckingDx);
    std::mt19937 rng(0x5347A3D);
    // How often each outcome came up, so that the run is known to reach
    // them all.
    int refused = 0, waited = 0, consumed_count = 0, handed = 0, defined = 0;
    for (bool capable : {true, false}) {
        FakeFifoAdapter a(kMin, kMax);
        a.s->svga3d_capable = capable;
        a.s->fc = rng() & (1u << 9);
        a.s->dxvk = capable ? vmsvga3d_dxvk_create(0, 0, false, nullptr) : nullptr;
        for (uint32_t w = 4; w < kMin / 4; w++) {
            a.s->fifo[w] = kPoison;
        }
        for (int iter = 0; iter < 20000; iter++) {
            uint32_t at = kMin + 4 * (rng() % kWords);
            int32_t available = (int32_t)(rng() % (kWords + 1));
            uint32_t cmd = random_id(rng);
            std::vector<uint32_t> ring(kWords);
            for (uint32_t &w : ring) {
                w = rng() % 3 ? rng() % 64 : rng();
            }
            ring[0] = cmd;
            ring[1] = random_size(rng);
            if (rng() % 4 == 0) {
                // A surface definition that may well pass.
                ring[1] = 48;
                ring[2] = rng() % 40;
                ring[3] = rng() % 2 ? 0 : rng();
                ring[4] = rng() % 160;
                ring[5] = 1 + rng() % 2;
                for (int i = 6; i < 11; i++) {
                    ring[i] = 0;
                }
                ring[11] = 1 + rng() % 300;
                ring[12] = 1 + rng() % 300;
                ring[13] = 1;
            }
            a.place(at, ring);
            a.s->fifo[SVGA_FIFO_STOP] = kPoison;
            Handed::called = false;
            int32_t len = 0;
            bool result = a.dispatch(at, available, &len);
            SCOPED_TRACE("cmd " + std::to_string(cmd) + " size " + std::to_string(ring[1]) +
                         " words " + std::to_string(available));
            uint32_t stop = a.s->fifo_stop;
            ASSERT_TRUE(stop >= kMin && stop < kMax && !(stop & 3)) << stop;
            ASSERT_FALSE(a.s->d3d_payload_scratch_in_use);
            if (!result) {
                // Refused: nothing read past the id, the count untouched.
                ASSERT_EQ(stop, a.advance(at, 1));
                ASSERT_EQ(len, available);
                refused++;
                continue;
            }
            ASSERT_EQ(a.stop_word(), stop);
            if (len == 0 && stop == at) {
                waited++;
                continue; // waits at its id
            }
            consumed_count++;
            uint64_t consumed = (uint64_t)ring[1] / 4 + 2;
            ASSERT_EQ(ring[1] % 4, 0u);
            ASSERT_LE(consumed, (uint64_t)available);
            ASSERT_EQ(stop, a.advance(at, consumed));
            ASSERT_EQ(len, available - (int32_t)consumed);
            if (Handed::called) {
                std::vector<uint8_t> expect(ring[1]);
                if (ring[1]) {
                    memcpy(expect.data(), ring.data() + 2, ring[1]);
                }
                ASSERT_EQ(Handed::payload, expect);
                handed++;
            }
            if (a.s->svga3d && a.s->svga3d->surface_bytes) {
                defined++;
            }
            if (iter % 997 == 0) {
                vmsvga3d_reset(a.s.get());
            }
        }
        vmsvga3d_reset(a.s.get());
        vmsvga3d_dxvk_destroy(a.s->dxvk);
        a.s->dxvk = nullptr;
        for (uint32_t w = 4; w < kMin / 4; w++) {
            ASSERT_EQ(a.s->fifo[w], kPoison);
        }
    }
    EXPECT_GT(refused, 1000);
    EXPECT_GT(waited, 1000);
    EXPECT_GT(consumed_count, 1000);
    EXPECT_GT(handed, 100);
    EXPECT_GT(defined, 100);
    vmsvga3d_set_renderer(nullptr);
    vmsvga3d_set_dx_layer(nullptr);
}
} // namespace
