// The SVGA command FIFO driven through BAR2 as a guest drives it: the ring
// bounds the device accepts, reads across the end of the ring, the 1024-step
// budget with the bottom half and the BUSY poll, fences and interrupts, the
// object upload and the 2D object commands.
#include "fixture.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace
{
class VmvgaFifoTest : public VmvgaTest
{
  protected:
    // SVGA on and configured over a ring [MIN, MAX).
    void start(uint32_t min = 4096, uint32_t max = SVGA_FIFO_SIZE)
    {
        start_svga(min, max);
        next = min;
    }
    // Appends words at NEXT_CMD as a driver does, wrapping at MAX, and
    // publishes the new NEXT_CMD.
    void push(std::initializer_list<uint32_t> words) { push(std::vector<uint32_t>(words)); }
    void push(const std::vector<uint32_t> &words) { ring_append(next, words); }
    uint32_t stop() { return fifo_read(SVGA_FIFO_STOP); }
    uint32_t busy_read() { return reg_read(SVGA_REG_BUSY); }
    void sync() { reg_write(SVGA_REG_SYNC, 1); }

    uint32_t next = 0;
};

TEST_F(VmvgaFifoTest, RingBounds)
{
    start();
    static const struct {
        uint32_t min, max, stop, next;
        int32_t words;
    } cases[] = {
        {16, 10256, 16, 20, 1}, // the smallest ring accepted
        {12, 10252, 12, 16, 0}, // MIN below 16
        {16, 10252, 16, 20, 0}, // 10236 bytes of ring
        {4096, 4096 + 10240, 4096, 4104, 2},
        {4096, 4096, 4096, 4100, 0},               // MIN = MAX
        {8192, 4096, 8192, 8196, 0},               // MIN above MAX
        {4098, 20000, 4098, 4102, 0},              // unaligned MIN
        {4096, 20002, 4096, 4100, 0},              // unaligned MAX
        {4096, 20000, 4096, 4102, 0},              // unaligned NEXT_CMD
        {4096, 20000, 4098, 4106, 0},              // unaligned STOP
        {4096, 20000, 4096, 20000, 0},             // NEXT_CMD at MAX
        {4096, 20000, 4092, 4100, 0},              // STOP below MIN
        {4096, SVGA_FIFO_SIZE + 4, 4096, 4100, 0}, // beyond the FIFO
        {4096, 20000, 19996, 4100, 2},             // wrapped: one word before MAX, one after MIN
        {4096, 20000, 4100, 4100, 0},              // empty
    };
    for (const auto &c : cases) {
        fifo_write(SVGA_FIFO_MIN, c.min);
        fifo_write(SVGA_FIFO_MAX, c.max);
        fifo_write(SVGA_FIFO_STOP, c.stop);
        fifo_write(SVGA_FIFO_NEXT_CMD, c.next);
        EXPECT_EQ(vmsvga_fifo_length(s), c.words)
            << c.min << " " << c.max << " " << c.stop << " " << c.next;
        // The values read are kept even when the ring is refused.
        EXPECT_EQ(s->fifo_stop, c.stop);
        EXPECT_EQ(s->fifo_next, c.next);
    }
    // A refused ring: the run clears sync and BUSY and reads nothing.
    fifo_write(SVGA_FIFO_MIN, 4096);
    fifo_write(SVGA_FIFO_MAX, 4096 + 10236);
    fifo_write(SVGA_FIFO_STOP, 4096);
    fifo_write(SVGA_FIFO_NEXT_CMD, 4100);
    fifo_write(4096 / 4, SVGA_CMD_NOP);
    fifo_write(SVGA_FIFO_BUSY, 1);
    s->sync.store(1);
    EXPECT_EQ(busy_read(), 0u);
    EXPECT_EQ(fifo_read(SVGA_FIFO_BUSY), 0u);
    EXPECT_EQ(stop(), 4096u);
}

TEST_F(VmvgaFifoTest, CommandsAcrossTheEndOfTheRing)
{
    const uint32_t min = 4096, max = 4096 + 10240;
    start(min, max);
    // A FENCE whose value word is the first word of the ring.
    fifo_write(SVGA_FIFO_STOP, max - 4);
    next = max - 4;
    push({SVGA_CMD_FENCE, 77});
    EXPECT_EQ(next, min + 4);
    sync();
    EXPECT_EQ(busy_read(), 0u);
    EXPECT_EQ(s->fence, 77u);
    EXPECT_EQ(fifo_read(SVGA_FIFO_FENCE), 77u);
    EXPECT_EQ(stop(), min + 4);
    // A command ending exactly at MAX leaves the read position at MIN.
    fifo_write(SVGA_FIFO_STOP, max - 8);
    next = max - 8;
    push({SVGA_CMD_FENCE, 78});
    EXPECT_EQ(next, min);
    sync();
    EXPECT_EQ(busy_read(), 0u);
    EXPECT_EQ(s->fence, 78u);
    EXPECT_EQ(stop(), min);
    // Object data across the end: a 2x... pixmap row of 4 words read in two
    // pieces.
    fifo_write(SVGA_FIFO_STOP, max - 12);
    next = max - 12;
    push({SVGA_CMD_DEFINE_PIXMAP, 7, 4, 1, 32, 0x11, 0x22, 0x33, 0x44});
    sync();
    EXPECT_EQ(busy_read(), 0u);
    vmsvga_object_s *o = vmsvga_object_get(s, 7, VMSVGA_OBJECT_PIXMAP);
    ASSERT_NE(o, nullptr);
    const uint32_t *px = reinterpret_cast<const uint32_t *>(o->data);
    EXPECT_EQ(px[0], 0x11u);
    EXPECT_EQ(px[3], 0x44u);
}

TEST_F(VmvgaFifoTest, BudgetBottomHalfAndBusyPoll)
{
    start();
    std::vector<uint32_t> nops(1500, SVGA_CMD_NOP);
    push(nops);
    fifo_write(SVGA_FIFO_BUSY, 0);
    sync();
    EXPECT_EQ(s->sync.load(), 1u);
    // One main-loop iteration: the bottom half runs once.
    aio_poll(ctx, false);
    EXPECT_EQ(stop(), 4096u + 4 * 1024);
    EXPECT_EQ(fifo_read(SVGA_FIFO_BUSY), 1u);
    EXPECT_EQ(s->sync.load(), 1u);
    // It asked for the next slice, which drains the ring.
    aio_poll(ctx, false);
    EXPECT_EQ(stop(), 4096u + 4 * 1500);
    EXPECT_EQ(fifo_read(SVGA_FIFO_BUSY), 0u);
    EXPECT_EQ(s->sync.load(), 0u);
    run_bottom_halves();

    // The BUSY poll runs the FIFO itself, on the reading thread, without
    // the main loop.
    push(nops);
    sync();
    EXPECT_EQ(busy_read(), 1u);
    EXPECT_EQ(stop(), 4096u + 4 * (1500 + 1024));
    EXPECT_EQ(busy_read(), 0u);
    EXPECT_EQ(stop(), next);
    // Nothing left for the bottom half.
    run_bottom_halves();
    EXPECT_EQ(stop(), next);
}

TEST_F(VmvgaFifoTest, FencesAndInterrupts)
{
    start();
    reg_write(SVGA_REG_IRQMASK, 0x7);
    // The id word alone: STOP stays at it, BUSY 1, no interrupt.
    uint32_t at = next;
    push({SVGA_CMD_FENCE});
    sync();
    EXPECT_EQ(busy_read(), 1u);
    EXPECT_EQ(stop(), at);
    EXPECT_EQ(fifo_read(SVGA_FIFO_BUSY), 1u);
    EXPECT_EQ(s->irq_status, 0u);
    EXPECT_EQ(vmvga_irq_raises, 0);
    // The value arrives: the fence runs.
    push({42});
    EXPECT_EQ(busy_read(), 0u);
    EXPECT_EQ(fifo_read(SVGA_FIFO_FENCE), 42u);
    EXPECT_EQ(stop(), next);
    EXPECT_EQ(s->irq_status, SVGA_IRQFLAG_ANY_FENCE | SVGA_IRQFLAG_FIFO_PROGRESS);
    EXPECT_EQ(vmvga_irq_level, 1);

    // The goal hit adds 0x4.
    out(kVmvgaIoBase + SVGA_IRQSTATUS_PORT, 0xffffffff, 4);
    fifo_write(SVGA_FIFO_FENCE_GOAL, 43);
    push({SVGA_CMD_FENCE, 43});
    sync();
    EXPECT_EQ(busy_read(), 0u);
    EXPECT_EQ(s->irq_status, 0x7u);

    // Progress alone, mask 0x2: once per run however many commands.
    out(kVmvgaIoBase + SVGA_IRQSTATUS_PORT, 0xffffffff, 4);
    reg_write(SVGA_REG_IRQMASK, SVGA_IRQFLAG_FIFO_PROGRESS);
    int raises = vmvga_irq_raises;
    push({SVGA_CMD_NOP, SVGA_CMD_NOP, SVGA_CMD_NOP, SVGA_CMD_FENCE, 44});
    sync();
    EXPECT_EQ(busy_read(), 0u);
    EXPECT_EQ(s->irq_status, SVGA_IRQFLAG_FIFO_PROGRESS); // the fence bits are masked
    EXPECT_EQ(vmvga_irq_raises, raises + 1);
    // Unmasked bits never raise.
    out(kVmvgaIoBase + SVGA_IRQSTATUS_PORT, 0xffffffff, 4);
    reg_write(SVGA_REG_IRQMASK, 0);
    push({SVGA_CMD_FENCE, 45});
    sync();
    EXPECT_EQ(busy_read(), 0u);
    EXPECT_EQ(s->irq_status, 0u);
    EXPECT_EQ(vmvga_irq_level, 0);
}

TEST_F(VmvgaFifoTest, NoBusyWordBelowMin1164)
{
    start(1024, 1024 + 16384);
    // Word 290 (byte 1160) is the ring's 35th word here: a command word.
    std::vector<uint32_t> nops(40, SVGA_CMD_NOP);
    push(nops);
    sync();
    EXPECT_EQ(busy_read(), 0u);
    EXPECT_EQ(fifo_read(SVGA_FIFO_BUSY), SVGA_CMD_NOP);
    EXPECT_EQ(stop(), next);
}

TEST_F(VmvgaFifoTest, HaltingAndUnknownCommands)
{
    start();
    diagnostics_on();
    static const struct {
        uint32_t cmd;
        const char *line;
    } cases[] = {
        {0, "VMVGA-WARN invalid FIFO command=0\n"},
        {43, ""},
        {44, ""},
        {47, ""},
        {31, "VMVGA-WARN unknown FIFO command=31\n"},
        {1040, ""}, // a 3D id the layer does not handle
        {5000, "VMVGA-WARN unknown FIFO command=5000\n"},
    };
    for (const auto &c : cases) {
        uint32_t at = next;
        push({c.cmd, 0, 0, 0, 0, 0, 0, 0});
        testing::internal::CaptureStderr();
        sync();
        EXPECT_EQ(busy_read(), 1u) << c.cmd;
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.line), std::string::npos) << c.cmd << ": " << err;
        EXPECT_EQ(stop(), at) << c.cmd;
        // The guest rewrites its ring: back to empty.
        fifo_write(SVGA_FIFO_STOP, next);
    }
    push({SVGA_CMD_NOP_ERROR});
    testing::internal::CaptureStderr();
    sync();
    EXPECT_EQ(busy_read(), 0u);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "VMVGA-WARN NOP_ERROR command received cmd=46\n"),
              std::string::npos);
}

TEST_F(VmvgaFifoTest, ObjectUpload)
{
    start();
    auto words_of = [](uint32_t n, uint32_t seed) {
        std::vector<uint32_t> v(n);
        for (uint32_t i = 0; i < n; i++) {
            v[i] = seed * 0x10001u + i * 2654435761u;
        }
        return v;
    };
    static const struct {
        uint32_t cmd, id, width, height, depth, image_words;
        bool stored;
    } cases[] = {
        {SVGA_CMD_DEFINE_BITMAP, 1, 100, 2, 1, 8, true}, // 4 words a row
        {SVGA_CMD_DEFINE_PIXMAP, 2, 3, 1, 24, 3, true},  // 72 bits: 3 words
        {SVGA_CMD_DEFINE_PIXMAP, 3, 33, 2, 1, 4, true},
        {SVGA_CMD_DEFINE_PIXMAP, 4, 5, 3, 32, 15, true},
        {SVGA_CMD_DEFINE_BITMAP, 600, 32, 4, 1, 4, false}, // no such slot: discarded
        {SVGA_CMD_DEFINE_PIXMAP, 499, 8192, 1, 32, 8192, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.id);
        std::vector<uint32_t> cmd = {c.cmd, c.id, c.width, c.height};
        if (c.cmd == SVGA_CMD_DEFINE_PIXMAP) {
            cmd.push_back(c.depth);
        }
        std::vector<uint32_t> image = words_of(c.image_words, c.id);
        cmd.insert(cmd.end(), image.begin(), image.end());
        cmd.push_back(SVGA_CMD_FENCE);
        cmd.push_back(c.id);
        push(cmd);
        sync();
        EXPECT_EQ(busy_read(), 0u);
        EXPECT_EQ(stop(), next);
        EXPECT_EQ(s->fence, c.id); // the command after the image ran
        EXPECT_FALSE(s->fifo_upload.active);
        uint32_t type =
            c.cmd == SVGA_CMD_DEFINE_BITMAP ? VMSVGA_OBJECT_BITMAP : VMSVGA_OBJECT_PIXMAP;
        vmsvga_object_s *o = vmsvga_object_get(s, c.id, type);
        if (!c.stored) {
            EXPECT_EQ(o, nullptr);
            continue;
        }
        ASSERT_NE(o, nullptr);
        EXPECT_EQ(o->size, 4u * c.image_words);
        EXPECT_EQ(memcmp(o->data, image.data(), o->size), 0);
    }

    // An image that arrives in parts continues before any later command.
    std::vector<uint32_t> image = words_of(64, 9);
    push({SVGA_CMD_DEFINE_PIXMAP, 9, 8, 8, 32});
    push(std::vector<uint32_t>(image.begin(), image.begin() + 20));
    sync();
    EXPECT_EQ(busy_read(), 0u); // everything written so far is consumed
    EXPECT_TRUE(s->fifo_upload.active);
    EXPECT_EQ(s->fifo_upload.received_words, 20u);
    std::vector<uint32_t> rest(image.begin() + 20, image.end());
    rest.push_back(SVGA_CMD_FENCE);
    rest.push_back(99);
    push(rest);
    sync();
    EXPECT_EQ(busy_read(), 0u);
    EXPECT_EQ(s->fence, 99u);
    vmsvga_object_s *o = vmsvga_object_get(s, 9, VMSVGA_OBJECT_PIXMAP);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(memcmp(o->data, image.data(), 256), 0);

    // Sizes outside 1..8192 and depths outside 1..32 halt the ring.
    static const uint32_t halting[][5] = {{SVGA_CMD_DEFINE_BITMAP, 10, 8193, 1, 0},
                                          {SVGA_CMD_DEFINE_BITMAP, 10, 0, 1, 0},
                                          {SVGA_CMD_DEFINE_PIXMAP, 10, 4, 4, 33},
                                          {SVGA_CMD_DEFINE_PIXMAP, 10, 4, 4, 0}};
    for (const auto &h : halting) {
        uint32_t at = next;
        push({h[0], h[1], h[2], h[3], h[4], 0, 0, 0});
        sync();
        EXPECT_EQ(busy_read(), 1u);
        EXPECT_EQ(stop(), at);
        EXPECT_FALSE(s->fifo_upload.active);
        fifo_write(SVGA_FIFO_STOP, next);
    }
}

TEST_F(VmvgaFifoTest, BudgetEndingInsideAnImage)
{
    start();
    // 1023 NOPs take all but one step: the definition starts the upload in
    // the last step with part of the image there; the rest of the image and
    // a fence follow, and the next run finishes the image first.
    std::vector<uint32_t> cmds(1023, SVGA_CMD_NOP);
    std::vector<uint32_t> image(2048);
    for (uint32_t i = 0; i < image.size(); i++) {
        image[i] = i ^ 0x5a5a5a5a;
    }
    cmds.insert(cmds.end(), {SVGA_CMD_DEFINE_PIXMAP, 11, 64, 32, 32});
    cmds.insert(cmds.end(), image.begin(), image.begin() + 1000);
    push(cmds);
    sync();
    aio_poll(ctx, false);
    EXPECT_TRUE(s->fifo_upload.active);
    EXPECT_EQ(s->fifo_upload.received_words, 1000u);
    std::vector<uint32_t> rest(image.begin() + 1000, image.end());
    rest.insert(rest.end(), {SVGA_CMD_FENCE, 5});
    push(rest);
    sync();
    EXPECT_EQ(busy_read(), 0u);
    EXPECT_EQ(s->fence, 5u);
    vmsvga_object_s *o = vmsvga_object_get(s, 11, VMSVGA_OBJECT_PIXMAP);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(memcmp(o->data, image.data(), o->size), 0);
    run_bottom_halves();
}

// 2048 x 2048 x 32 (4 Mi words) through a 1 MiB ring: a writer thread acts
// as the guest and fills the ring as STOP frees it; the device consumes
// what is there on each poll, with a progress interrupt each run.
TEST_F(VmvgaFifoTest, ImageLargerThanTheRing)
{
    start(4096, 4096 + (1u << 20));
    reg_write(SVGA_REG_IRQMASK, SVGA_IRQFLAG_FIFO_PROGRESS);
    const uint32_t words = 2048u * 2048;
    uint32_t *fifo = s->fifo;
    const uint32_t min = 4096, max = 4096 + (1u << 20);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        std::vector<uint32_t> stream = {SVGA_CMD_DEFINE_PIXMAP, 12, 2048, 2048, 32};
        uint64_t total = stream.size() + words;
        uint32_t pos = min;
        for (uint64_t i = 0; i < total;) {
            uint32_t stop = __atomic_load_n(&fifo[SVGA_FIFO_STOP], __ATOMIC_ACQUIRE);
            uint32_t after = pos + 4 >= max ? min : pos + 4;
            if (after == stop) { // full
                std::this_thread::yield();
                continue;
            }
            uint32_t w = i < stream.size() ? stream[i] : (uint32_t)((i - stream.size()) * 7);
            __atomic_store_n(&fifo[pos / 4], w, __ATOMIC_RELAXED);
            pos = after;
            i++;
            if ((i & 1023) == 0 || i == total) {
                __atomic_store_n(&fifo[SVGA_FIFO_NEXT_CMD], pos, __ATOMIC_RELEASE);
            }
        }
        done = true;
    });
    int runs = 0;
    while (!done || fifo_read(SVGA_FIFO_NEXT_CMD) != stop() || s->fifo_upload.active) {
        out(kVmvgaIoBase + SVGA_IRQSTATUS_PORT, 0xffffffff, 4);
        sync();
        busy_read();
        runs++;
        ASSERT_LT(runs, 1000000);
        if (!s->fifo_upload.active && done && fifo_read(SVGA_FIFO_NEXT_CMD) == stop()) {
            break;
        }
    }
    writer.join();
    vmsvga_object_s *o = vmsvga_object_get(s, 12, VMSVGA_OBJECT_PIXMAP);
    ASSERT_NE(o, nullptr);
    const uint32_t *px = reinterpret_cast<const uint32_t *>(o->data);
    for (uint32_t i = 0; i < words; i += 4099) {
        ASSERT_EQ(px[i], i * 7) << i;
    }
    EXPECT_EQ(px[words - 1], (words - 1) * 7);
    EXPECT_FALSE(s->fifo_upload.active);
    EXPECT_GT(vmvga_irq_raises, 4); // the image needed several rings' worth of runs
}

TEST_F(VmvgaFifoTest, RowDefinitionsAndFree)
{
    start();
    // A bitmap row into a fresh object, then a second row into the same.
    push({SVGA_CMD_DEFINE_BITMAP_SCANLINE, 20, 40, 3, 1, 0xaaaa5555, 0x000000ff});
    push({SVGA_CMD_DEFINE_BITMAP_SCANLINE, 20, 40, 3, 2, 0x12345678, 0x9});
    // A line past the height: skipped, nothing made.
    push({SVGA_CMD_DEFINE_BITMAP_SCANLINE, 21, 40, 3, 3, 1, 2});
    // A pixmap row of depth 16 (3 pixels: 2 words).
    push({SVGA_CMD_DEFINE_PIXMAP_SCANLINE, 22, 3, 2, 16, 0, 0x00020001, 0x3});
    push({SVGA_CMD_FENCE, 1});
    sync();
    EXPECT_EQ(busy_read(), 0u);
    EXPECT_EQ(s->fence, 1u);
    vmsvga_object_s *b = vmsvga_object_get(s, 20, VMSVGA_OBJECT_BITMAP);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->stride, 8u);
    const uint32_t *w = reinterpret_cast<const uint32_t *>(b->data);
    EXPECT_EQ(w[0], 0u);
    EXPECT_EQ(w[2], 0xaaaa5555u);
    EXPECT_EQ(w[5], 0x9u);
    EXPECT_EQ(vmsvga_object_get(s, 21, VMSVGA_OBJECT_BITMAP), nullptr);
    vmsvga_object_s *p = vmsvga_object_get(s, 22, VMSVGA_OBJECT_PIXMAP);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->stride, 8u);
    EXPECT_EQ(reinterpret_cast<const uint32_t *>(p->data)[1], 0x3u);
    size_t bytes = s->object_bytes;
    EXPECT_EQ(bytes, b->size + p->size);

    // A row with another size replaces the object.
    push({SVGA_CMD_DEFINE_BITMAP_SCANLINE, 20, 8, 1, 0, 0xff});
    // Free: an object, an empty slot, an id past the table; all consumed.
    push({SVGA_CMD_FREE_OBJECT, 22, SVGA_CMD_FREE_OBJECT, 300, SVGA_CMD_FREE_OBJECT, 500,
          SVGA_CMD_FENCE, 2});
    sync();
    EXPECT_EQ(busy_read(), 0u);
    EXPECT_EQ(s->fence, 2u);
    EXPECT_EQ(vmsvga_object_get(s, 22, VMSVGA_OBJECT_PIXMAP), nullptr);
    b = vmsvga_object_get(s, 20, VMSVGA_OBJECT_BITMAP);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->width, 8u);
    EXPECT_EQ(s->object_bytes, 4u);
    // A row short of its words waits.
    uint32_t at = next;
    push({SVGA_CMD_DEFINE_PIXMAP_SCANLINE, 23, 64, 1, 32, 0});
    sync();
    EXPECT_EQ(busy_read(), 1u);
    EXPECT_EQ(stop(), at);
}

TEST_F(VmvgaFifoTest, ObjectBudget)
{
    start();
    EXPECT_EQ(vmsvga_object_create(s, 500, VMSVGA_OBJECT_PIXMAP, 1, 1, 32), nullptr);
    // Two objects of 256 MiB fill the 512 MiB budget; a third is refused
    // and leaves its slot as it was.
    vmsvga_object_s *a = vmsvga_object_create(s, 0, VMSVGA_OBJECT_PIXMAP, 8192, 8192, 32);
    ASSERT_NE(a, nullptr);
    vmsvga_object_s *b = vmsvga_object_create(s, 1, VMSVGA_OBJECT_PIXMAP, 8192, 8192, 32);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(s->object_bytes, 512u * MiB);
    vmsvga_object_s *small = vmsvga_object_create(s, 2, VMSVGA_OBJECT_BITMAP, 1, 1, 1);
    EXPECT_EQ(small, nullptr);
    EXPECT_EQ(s->objects[2], nullptr);
    // Replacing counts the replaced size.
    vmsvga_object_s *c = vmsvga_object_create(s, 1, VMSVGA_OBJECT_PIXMAP, 8192, 4096, 32);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(s->object_bytes, 384u * MiB);
    // An identical definition is the same record, zeroed.
    memset(c->data, 0x5a, 64);
    EXPECT_EQ(vmsvga_object_create(s, 1, VMSVGA_OBJECT_PIXMAP, 8192, 4096, 32), c);
    EXPECT_EQ(c->data[0], 0);
    EXPECT_EQ(s->object_bytes, 384u * MiB);
    vmsvga_objects_free(s);
    EXPECT_EQ(s->object_bytes, 0u);
}
} // namespace

namespace
{
TEST_F(VmvgaFifoTest, StallLinesAtPowersOfTwo)
{
    start();
    diagnostics_on();
    push({SVGA_CMD_FENCE}); // waits for its value
    int lines = 0;
    for (int i = 0; i < 9; i++) {
        testing::internal::CaptureStderr();
        sync();
        EXPECT_EQ(busy_read(), 1u);
        std::string err = testing::internal::GetCapturedStderr();
        lines += err.find("VMVGA-FIFO-STALL stage=handler cmd=30 name=SVGA_CMD_FENCE class=2D") !=
                 std::string::npos;
        EXPECT_NE(err.find("VMVGA-FIFO_STALL cmd=30"), std::string::npos);
    }
    EXPECT_EQ(lines, 4); // repeats 1, 2, 4 and 8
    EXPECT_EQ(s->trace_now.fifo_stalls, 9u);
    EXPECT_EQ(s->trace_now.busy_reads, 9u);
    EXPECT_EQ(s->trace_now.sync_writes, 9u);
}

struct PresentCounts {
    static inline int flushes = 0, forgets = 0;
};

TEST_F(VmvgaFifoTest, LegacyPresentsReachTheScreenBefore2dDrawing)
{
    static VMSVGA3DLayerOps ops = [] {
        VMSVGA3DLayerOps o = vmsvga3d_layer;
        o.legacy_present_flush_live = [](vmsvga_state_s *) {
            PresentCounts::flushes++;
            return true;
        };
        o.legacy_present_snapshot_invalidate_live = [](vmsvga_state_s *) {
            PresentCounts::forgets++;
        };
        return o;
    }();
    vmsvga3d_set_layer(&ops);
    start();
    static const struct {
        uint32_t cmd;
        int flushes, forgets;
    } cases[] = {{45, 0, 0}, {30, 0, 0}, {1, 1, 1},  {2, 1, 1},  {11, 1, 1},
                 {12, 0, 0}, {29, 1, 1}, {37, 1, 1}, {38, 1, 0}, {39, 0, 0}};
    for (const auto &c : cases) {
        PresentCounts::flushes = PresentCounts::forgets = 0;
        push({c.cmd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
        sync();
        busy_read();
        EXPECT_EQ(PresentCounts::flushes, c.flushes) << c.cmd;
        EXPECT_EQ(PresentCounts::forgets, c.forgets) << c.cmd;
        fifo_write(SVGA_FIFO_STOP, next);
    }
}
} // namespace
