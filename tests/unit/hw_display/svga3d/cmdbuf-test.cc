// Command buffers with their headers in guest RAM, submitted through the
// command registers as a driver does: the context in the address's low
// bits, header and buffer refusals with their status words, the queue
// limit, the device context's stop and preempt, execution over the
// temporary FIFO (errors at the failing command, the FIFO state put back),
// yields that resume at their packet with its journal, the retry timer on
// the virtual clock, the bottom half's budget, the interrupt, and random
// headers and buffers.
#include "hw_display/vmvga/guest-memory-fixture.h"
#include "recording-renderer.h"
#include "system/cpus.h"
#include "util/main-loop.h"
#include "util/timer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace
{
constexpr uint64_t kPage = 4096;
constexpr uint64_t kMobTablePage = 1;
// Headers from 1 MiB, 64 bytes apart; buffers from 2 MiB.
constexpr uint64_t kHeaders = 0x100000;
constexpr uint64_t kBuffers = 0x200000;
// Commands the test's dispatcher answers: a mark that only records its
// packet, and one that yields once per packet as a handler waiting for the
// host does.
constexpr uint32_t kMark = SVGA_3D_CMD_SURFACE_DEFINE;
constexpr uint32_t kYield = SVGA_3D_CMD_SURFACE_DESTROY;
constexpr uint32_t kYieldScreen = SVGA_3D_CMD_SURFACE_COPY;

int64_t virtual_ns;
// The packets the test's commands saw, by offset in their buffer.
std::vector<uint32_t> packets;
bool screen_yields;
// Called by the mark command, when set.
std::function<void()> on_mark;

bool test_dispatch(vmsvga_state_s *s, uint32_t dx, uint32_t cmd, int32_t *len, uint32_t at)
{
    if (cmd != kMark && cmd != kYield && cmd != kYieldScreen) {
        return vmsvga3d_layer_fifo_command_impl(s, dx, cmd, len, at);
    }
    vmsvga3d_command_buffer_shadow_packet_begin(s, at);
    packets.push_back(s->cb_shadow_packet_offset);
    if (cmd == kMark && on_mark) {
        on_mark();
    }
    if (cmd == kYieldScreen && screen_yields) {
        s->cb_screen_target_yield_pending = true;
        return false;
    }
    if (cmd == kYield && !vmsvga3d_command_buffer_shadow_journal_contains(s, 7, 0)) {
        vmsvga3d_command_buffer_shadow_journal_add(s, 7, 0);
        s->cb_shadow_yield_pending = true;
        s->cb_shadow_yield_sid = 7;
        return false;
    }
    vmsvga3d_fifo_discard_packet(s, len, at);
    return true;
}

uint32_t lo(uint64_t v)
{
    return (uint32_t)v;
}

class VmvgaCmdbufTest : public VmvgaGuestMemoryTest
{
  protected:
    void SetUp() override
    {
        VmvgaGuestMemoryTest::SetUp();
        static AccelOpsClass ops = {};
        ops.get_virtual_clock = [] { return virtual_ns; };
        ops.create_vcpu_thread = [](CPUState *) {};
        ops.handle_interrupt = [](CPUState *, int) {};
        cpus_register_accel(&ops);
        zuvo_clock_enable(ZUVO_CLOCK_VIRTUAL, true);
        virtual_ns = 1000000000;
        layer = vmsvga3d_layer;
        layer.guest_backed = true;
        layer.fifo_command_impl = test_dispatch;
        vmsvga3d_set_layer(&layer);
        packets.clear();
        screen_yields = false;
        on_mark = nullptr;
    }
    void TearDown() override
    {
        on_mark = nullptr;
        VmvgaGuestMemoryTest::TearDown();
    }

    // A CPU-only adapter, or one with the recording renderer of vgpu 9.
    void boot(bool with_3d = false)
    {
        if (with_3d) {
            RecordingRenderer::install();
            g_setenv("OMBRIX_3D_HEADLESS", "1", true);
            create({{"vgpu", "9"}});
            reg_write(SVGA_REG_WIDTH, 640);
            reg_write(SVGA_REG_HEIGHT, 480);
            reg_write(SVGA_REG_ENABLE, 1);
            fifo_setup(4096, SVGA_FIFO_SIZE);
            reg_write(SVGA_REG_CONFIG_DONE, 1);
            next = 4096;
            cfg_write(PCI_COMMAND, PCI_COMMAND_IO | PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER, 2);
            memset(ram(), 0, 4 * MiB);
        } else {
            start();
        }
        ASSERT_EQ(s->svga3d_capable, with_3d);
        ASSERT_TRUE(vmsvga_command_buffers_capable(s));
        run({SVGA_3D_CMD_SET_OTABLE_BASE64, 24, SVGA_OTABLE_MOB, kMobTablePage, 0, 4096, 0,
             SVGA3D_MOBFMT_RANGE});
        reg_write(SVGA_REG_IRQMASK, SVGA_IRQFLAG_COMMAND_BUFFER | SVGA_IRQFLAG_ERROR);
    }

    // Header N's address.
    static uint64_t header_at(uint32_t n) { return kHeaders + 64ull * n; }
    SVGACBHeader header(uint32_t n)
    {
        SVGACBHeader h;
        memcpy(&h, ram() + header_at(n), sizeof(h));
        return h;
    }
    // Header N over WORDS placed at buffer slot N (4 KiB each).
    SVGACBHeader put(uint32_t n, const std::vector<uint32_t> &words, uint32_t flags = 0,
                     uint64_t id = 0)
    {
        uint64_t at = kBuffers + kPage * n;
        memcpy(ram() + at, words.data(), 4 * words.size());
        SVGACBHeader h = {};
        h.id = id;
        h.flags = flags;
        h.length = (uint32_t)(4 * words.size());
        h.ptr.pa = at;
        write_header(n, h);
        return h;
    }
    void write_header(uint32_t n, const SVGACBHeader &h)
    {
        memcpy(ram() + header_at(n), &h, sizeof(h));
    }
    // Passes header N to the device through the command (or prepend) pair.
    void submit(uint32_t n, uint32_t context = 0, bool prepend = false)
    {
        submit_gpa(header_at(n), context, prepend);
    }
    void submit_gpa(uint64_t gpa, uint32_t context = 0, bool prepend = false)
    {
        reg_write(prepend ? SVGA_REG_CMD_PREPEND_HIGH : SVGA_REG_COMMAND_HIGH,
                  (uint32_t)(gpa >> 32));
        reg_write(prepend ? SVGA_REG_CMD_PREPEND_LOW : SVGA_REG_COMMAND_LOW, lo(gpa) | context);
    }
    // The guest's acknowledgement of every pending interrupt bit.
    void ack() { out(kVmvgaIoBase + SVGA_IRQSTATUS_PORT, 0xFFFFFFFF, 4); }
    // One run of the bottom half, as the main loop makes it (a run asked
    // for earlier is this one).
    void service()
    {
        zuvo_bh_cancel(s->cb_bh);
        vmsvga3d_command_buffer_bh(s);
    }
    void advance_ms(int64_t ms)
    {
        virtual_ns += ms * 1000000;
        zuvo_clock_run_timers(ZUVO_CLOCK_VIRTUAL);
    }
    // One main-loop pass over the bottom halves asked for.
    void main_loop() { aio_bh_poll(zuvo_get_aio_context()); }
    // The retry delay armed, in ms.
    int64_t retry_delay_ms()
    {
        int64_t at = timer_expire_time_ns(s->cb_retry_timer);
        return at < 0 ? -1 : (at - virtual_ns) / 1000000;
    }
    std::string captured(const std::function<void()> &f)
    {
        testing::internal::CaptureStderr();
        f();
        return testing::internal::GetCapturedStderr();
    }

    VMSVGA3DLayerOps layer;
};

// Header checks and buffer sources: each refusal's status, error offset
// and interrupt, with and without NO_IRQ.
TEST_F(VmvgaCmdbufTest, HeaderAndSourceRefusals)
{
    boot();
    struct Case {
        const char *what;
        std::function<void(SVGACBHeader &)> edit;
        uint32_t context;
        uint32_t status;
        uint32_t irq;
    };
    const uint32_t both = SVGA_IRQFLAG_COMMAND_BUFFER | SVGA_IRQFLAG_ERROR;
    const Case cases[] = {
        {"status not zero", [](SVGACBHeader &h) { h.status = 1; }, 0,
         SVGA_CB_STATUS_CB_HEADER_ERROR, both},
        {"flag 8", [](SVGACBHeader &h) { h.flags = 8; }, 0, SVGA_CB_STATUS_CB_HEADER_ERROR, both},
        {"NO_IRQ does not hide a header error",
         [](SVGACBHeader &h) { h.flags = SVGA_CB_FLAG_NO_IRQ, h.mustBeZero[5] = 1; }, 0,
         SVGA_CB_STATUS_CB_HEADER_ERROR, both},
        {"length above 512 KiB", [](SVGACBHeader &h) { h.length = 0x80004; }, 0,
         SVGA_CB_STATUS_CB_HEADER_ERROR, both},
        {"offset past length", [](SVGACBHeader &h) { h.offset = h.length + 4; }, 0,
         SVGA_CB_STATUS_CB_HEADER_ERROR, both},
        {"reserved word", [](SVGACBHeader &h) { h.mustBeZero[0] = 0x100; }, 0,
         SVGA_CB_STATUS_CB_HEADER_ERROR, both},
        {"buffer outside guest memory", [](SVGACBHeader &h) { h.ptr.pa = 1ull << 40; }, 0,
         SVGA_CB_STATUS_CB_HEADER_ERROR, both},
        {"MOB that does not exist",
         [](SVGACBHeader &h) {
             h.flags = SVGA_CB_FLAG_MOB, h.ptr.mob = {5, 0};
         },
         0, SVGA_CB_STATUS_CB_HEADER_ERROR, both},
        {"MOB id invalid",
         [](SVGACBHeader &h) {
             h.flags = SVGA_CB_FLAG_MOB, h.ptr.mob = {SVGA3D_INVALID_ID, 0};
         },
         0, SVGA_CB_STATUS_CB_HEADER_ERROR, both},
        {"buffer ending past its MOB",
         [](SVGACBHeader &h) {
             h.flags = SVGA_CB_FLAG_MOB, h.ptr.mob = {1, 4096 - 4};
         },
         0, SVGA_CB_STATUS_CB_HEADER_ERROR, both},
        {"context 5", [](SVGACBHeader &) {}, 5, SVGA_CB_STATUS_QUEUE_FULL, 0},
        {"context 62", [](SVGACBHeader &) {}, 62, SVGA_CB_STATUS_QUEUE_FULL, 0},
    };
    run({SVGA_3D_CMD_DEFINE_GB_MOB64, 20, 1, SVGA3D_MOBFMT_RANGE, (uint32_t)(kBuffers / kPage), 0,
         4096});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SVGACBHeader h = put(0, {SVGA_CMD_FENCE, 77});
        c.edit(h);
        write_header(0, h);
        s->fence = 0;
        ack();
        int raises = vmvga_irq_raises;
        submit(0, c.context);
        EXPECT_EQ(header(0).status, c.status);
        EXPECT_EQ(s->irq_status, c.irq);
        EXPECT_EQ(vmvga_irq_raises - raises, c.irq ? 1 : 0);
        EXPECT_EQ(s->cb_queue_count, 0u);
        service();
        EXPECT_EQ(s->fence, 0u) << "nothing ran";
    }
    // A header that cannot be read: nothing written, nothing raised.
    testing::internal::CaptureStderr();
    diagnostics_on();
    submit_gpa(1ull << 40);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("result=REJECT reason=header-read"), std::string::npos) << err;
    EXPECT_EQ(s->irq_status, 0u);
}

// Where the header is, which context it names, and when it is ignored.
TEST_F(VmvgaCmdbufTest, AddressContextAndIgnoredSubmissions)
{
    boot();
    diagnostics_on();
    put(0, {SVGA_CMD_FENCE, 5});
    // The low 6 bits are the context: 0 queues, 63 runs device commands.
    submit(0, 0);
    EXPECT_EQ(s->cb_queue_count, 1u);
    EXPECT_EQ(header(0).status, SVGA_CB_STATUS_NONE) << "queued, not run";
    service();
    EXPECT_EQ(header(0).status, SVGA_CB_STATUS_COMPLETED);
    EXPECT_EQ(s->fence, 5u);
    EXPECT_EQ(fifo_read(SVGA_FIFO_FENCE), 5u) << "the fence reached the guest's FIFO";
    put(1, {SVGA_DC_CMD_NOP});
    submit(1, SVGA_CB_CONTEXT_DEVICE);
    EXPECT_EQ(header(1).status, SVGA_CB_STATUS_COMPLETED);
    EXPECT_EQ(s->cb_queue_count, 0u);
    // With SVGA off only the device context is heard.
    put(2, {SVGA_CMD_FENCE, 6});
    reg_write(SVGA_REG_ENABLE, 0);
    std::string err = captured([&] { submit(2); });
    EXPECT_NE(err.find("VMVGA-CB-COMPLETE kind=COMMAND header=0x0000000000100080 context=0 "
                       "result=IGNORED reason=fifo-disabled"),
              std::string::npos)
        << err;
    EXPECT_EQ(header(2).status, SVGA_CB_STATUS_NONE);
    EXPECT_EQ(s->cb_queue_count, 0u);
    put(3, {SVGA_DC_CMD_NOP});
    submit(3, SVGA_CB_CONTEXT_DEVICE);
    EXPECT_EQ(header(3).status, SVGA_CB_STATUS_COMPLETED);
    reg_write(SVGA_REG_ENABLE, 1);
    // Prepended buffers run before the queued ones.
    put(4, {SVGA_CMD_FENCE, 40});
    put(5, {SVGA_CMD_FENCE, 50});
    submit(4);
    submit(5, 0, true);
    service();
    EXPECT_EQ(s->fence, 40u) << "the prepended buffer ran first";
}

// Execution outcomes of context 0: status, error offset and interrupt.
TEST_F(VmvgaCmdbufTest, ExecutionOutcomes)
{
    boot();
    const uint32_t both = SVGA_IRQFLAG_COMMAND_BUFFER | SVGA_IRQFLAG_ERROR;
    struct Case {
        const char *what;
        std::vector<uint32_t> words;
        uint32_t flags, length_cut, offset, dx;
        uint32_t status, error_offset, irq, fence;
    };
    const Case cases[] = {
        {"completed",
         {SVGA_CMD_FENCE, 3, SVGA_CMD_FENCE, 4},
         0,
         0,
         0,
         0,
         SVGA_CB_STATUS_COMPLETED,
         0,
         SVGA_IRQFLAG_COMMAND_BUFFER,
         4},
        {"completed without interrupt",
         {SVGA_CMD_FENCE, 3},
         SVGA_CB_FLAG_NO_IRQ,
         0,
         0,
         0,
         SVGA_CB_STATUS_COMPLETED,
         0,
         0,
         3},
        {"offset equal to length runs nothing",
         {SVGA_CMD_FENCE, 3},
         0,
         0,
         8,
         0,
         SVGA_CB_STATUS_COMPLETED,
         0,
         SVGA_IRQFLAG_COMMAND_BUFFER,
         0},
        {"offset skips the first command",
         {SVGA_CMD_FENCE, 3, SVGA_CMD_FENCE, 4},
         0,
         0,
         8,
         0,
         SVGA_CB_STATUS_COMPLETED,
         0,
         SVGA_IRQFLAG_COMMAND_BUFFER,
         4},
        {"buffer ending inside the second command",
         {SVGA_CMD_FENCE, 3, SVGA_CMD_UPDATE, 0, 0, 8, 8},
         0,
         4,
         0,
         0,
         SVGA_CB_STATUS_COMMAND_ERROR,
         8,
         both,
         3},
        {"ending inside a 3D command's payload",
         {SVGA_CMD_FENCE, 3, SVGA_3D_CMD_DEFINE_GB_MOB64, 20, 9, 0},
         0,
         0,
         0,
         0,
         SVGA_CB_STATUS_COMMAND_ERROR,
         8,
         both,
         3},
        {"NO_IRQ still raises the error",
         {SVGA_CMD_FENCE, 3, SVGA_CMD_FENCE},
         SVGA_CB_FLAG_NO_IRQ,
         0,
         0,
         0,
         SVGA_CB_STATUS_COMMAND_ERROR,
         8,
         SVGA_IRQFLAG_ERROR,
         3},
        {"a command that cannot run",
         {SVGA_CMD_FENCE, 3, 0x7777, 0},
         0,
         0,
         0,
         0,
         SVGA_CB_STATUS_COMMAND_ERROR,
         8,
         both,
         3},
        {"executable part not whole words",
         {SVGA_CMD_FENCE, 3},
         0,
         2,
         0,
         0,
         SVGA_CB_STATUS_COMMAND_ERROR,
         0,
         both,
         0},
        {"error offset counts from the buffer start",
         {SVGA_CMD_FENCE, 3, SVGA_CMD_FENCE, 4, 0x7777},
         0,
         0,
         8,
         0,
         SVGA_CB_STATUS_COMMAND_ERROR,
         16,
         both,
         4},
        {"DX context 300",
         {SVGA_CMD_FENCE, 3},
         SVGA_CB_FLAG_DX_CONTEXT,
         0,
         0,
         300,
         SVGA_CB_STATUS_COMMAND_ERROR,
         0,
         both,
         0},
        {"any DX context without 3D",
         {SVGA_CMD_FENCE, 3},
         SVGA_CB_FLAG_DX_CONTEXT,
         0,
         0,
         0,
         SVGA_CB_STATUS_COMMAND_ERROR,
         0,
         both,
         0},
        {"dxContext ignored without the flag",
         {SVGA_CMD_FENCE, 3},
         0,
         0,
         0,
         300,
         SVGA_CB_STATUS_COMPLETED,
         0,
         SVGA_IRQFLAG_COMMAND_BUFFER,
         3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SVGACBHeader h = put(0, c.words, c.flags);
        h.length -= c.length_cut;
        h.offset = c.offset;
        h.dxContext = c.dx;
        h.errorOffset = 0xDEAD;
        write_header(0, h);
        s->fence = 0;
        ack();
        submit(0);
        service();
        SVGACBHeader out = header(0);
        EXPECT_EQ(out.status, c.status);
        EXPECT_EQ(out.errorOffset,
                  c.status == SVGA_CB_STATUS_COMMAND_ERROR ? c.error_offset : 0xDEADu);
        EXPECT_EQ(s->irq_status, c.irq);
        EXPECT_EQ(s->fence, c.fence);
        EXPECT_EQ(s->cb_active_work, nullptr);
    }
}

// The same buffers from a MOB.
TEST_F(VmvgaCmdbufTest, BuffersInAMob)
{
    boot();
    run({SVGA_3D_CMD_DEFINE_GB_MOB64, 20, 1, SVGA3D_MOBFMT_RANGE, (uint32_t)(kBuffers / kPage), 0,
         2 * 4096});
    uint32_t words[] = {SVGA_CMD_FENCE, 11};
    memcpy(ram() + kBuffers + 4096 + 32, words, sizeof(words));
    SVGACBHeader h = {};
    h.flags = SVGA_CB_FLAG_MOB;
    h.length = sizeof(words);
    h.ptr.mob = {1, 4096 + 32};
    write_header(0, h);
    submit(0);
    service();
    EXPECT_EQ(header(0).status, SVGA_CB_STATUS_COMPLETED);
    EXPECT_EQ(s->fence, 11u);
    // The last bytes of the MOB, and one word past it.
    h.ptr.mob = {1, 2 * 4096 - 8};
    memcpy(ram() + kBuffers + 2 * 4096 - 8, words, sizeof(words));
    write_header(0, h);
    submit(0);
    service();
    EXPECT_EQ(header(0).status, SVGA_CB_STATUS_COMPLETED);
    h.ptr.mob = {1, 2 * 4096 - 4};
    write_header(0, h);
    submit(0);
    EXPECT_EQ(header(0).status, SVGA_CB_STATUS_CB_HEADER_ERROR);
    // Offsets that wrap 32 bits.
    h.ptr.mob = {1, 0xFFFFFFFC};
    write_header(0, h);
    submit(0);
    EXPECT_EQ(header(0).status, SVGA_CB_STATUS_CB_HEADER_ERROR);
}

// A queued buffer starts 1 ms of virtual time after the last submission,
// and at most 4 ms after the first one waiting: a fence never passes in the
// instructions right after the register write that submitted it.
TEST_F(VmvgaCmdbufTest, TheQueueStartsAfterTheLastSubmission)
{
    boot();
    auto advance_us = [&](int64_t us) {
        virtual_ns += us * 1000;
        zuvo_clock_run_timers(ZUVO_CLOCK_VIRTUAL);
    };
    for (uint32_t n = 0; n < 8; n++) {
        put(n, {SVGA_CMD_FENCE, n + 1});
    }
    // The FIFO's own run from the boot, which would drain the queue first.
    main_loop();
    submit(0);
    main_loop();
    EXPECT_EQ(header(0).status, SVGA_CB_STATUS_NONE);
    advance_us(900);
    main_loop();
    EXPECT_EQ(s->fence, 0u);
    // A second submission pushes the start back.
    submit(1);
    advance_us(900);
    main_loop();
    EXPECT_EQ(s->fence, 0u);
    advance_us(100);
    EXPECT_EQ(header(0).status, SVGA_CB_STATUS_COMPLETED);
    EXPECT_EQ(header(1).status, SVGA_CB_STATUS_COMPLETED);
    EXPECT_EQ(s->fence, 2u);
    EXPECT_EQ(s->cb_queue_count, 0u);
    // Submissions every 0.9 ms wait no longer than 4 ms for the first.
    for (uint32_t n = 2; n < 7; n++) {
        submit(n);
        EXPECT_EQ(s->fence, 2u) << n;
        advance_us(n < 6 ? 900 : 399);
        main_loop();
    }
    EXPECT_EQ(s->fence, 2u);
    advance_us(1);
    EXPECT_EQ(s->fence, 7u);
    EXPECT_EQ(header(6).status, SVGA_CB_STATUS_COMPLETED);
    EXPECT_FALSE(timer_pending(s->cb_start_timer));
}

// A save runs the buffers still waiting for their start: none is lost
// with the queue, which the stream does not carry.
TEST_F(VmvgaCmdbufTest, ASaveRunsTheWaitingBuffers)
{
    boot();
    main_loop();
    put(0, {SVGA_CMD_FENCE, 9});
    put(1, {SVGA_CMD_FENCE, 10});
    submit(0);
    submit(1);
    ASSERT_TRUE(timer_pending(s->cb_start_timer));
    EXPECT_EQ(header(1).status, SVGA_CB_STATUS_NONE);
    ASSERT_EQ(vmsvga_pre_save(s), 0);
    EXPECT_EQ(header(0).status, SVGA_CB_STATUS_COMPLETED);
    EXPECT_EQ(header(1).status, SVGA_CB_STATUS_COMPLETED);
    EXPECT_EQ(s->fence, 10u);
    EXPECT_EQ(s->cb_queue_count, 0u);
    EXPECT_EQ(s->cb_active_work, nullptr);
    EXPECT_FALSE(timer_pending(s->cb_start_timer));
    vmsvga_post_save(s);
}

// The queue holds 32 buffers; the 33rd is refused without an interrupt.
TEST_F(VmvgaCmdbufTest, TheThirtyThirdBufferFindsTheQueueFull)
{
    boot();
    for (uint32_t n = 0; n < 33; n++) {
        put(n, {SVGA_CMD_FENCE, n + 1});
    }
    for (uint32_t n = 0; n < 32; n++) {
        submit(n);
    }
    EXPECT_EQ(s->cb_queue_count, 32u);
    int raises = vmvga_irq_raises;
    submit(32);
    EXPECT_EQ(header(32).status, SVGA_CB_STATUS_QUEUE_FULL);
    EXPECT_EQ(s->irq_status, 0u);
    EXPECT_EQ(vmvga_irq_raises, raises);
    EXPECT_EQ(s->cb_queue_count, 32u);
    // A bottom-half run takes 8; the rest follow in later runs.
    service();
    EXPECT_EQ(s->cb_queue_count, 24u);
    EXPECT_EQ(s->fence, 8u);
    EXPECT_EQ(header(8).status, SVGA_CB_STATUS_NONE);
    // The run asked for the next one.
    main_loop();
    EXPECT_LT(s->cb_queue_count, 24u);
    while (s->cb_queue_count) {
        service();
    }
    EXPECT_EQ(s->fence, 32u);
    EXPECT_EQ(s->cb_queue_executed, 32u);
}

// The device context's commands: stop and preempt spare the active buffer,
// and preempt spares id 0 when asked; malformed device commands.
TEST_F(VmvgaCmdbufTest, DeviceContextStopAndPreempt)
{
    boot();
    // The active buffer: it yielded and waits for its retry.
    put(0, {kYield, 0}, 0, 9);
    submit(0);
    service();
    ASSERT_NE(s->cb_active_work, nullptr);
    const uint64_t ids[] = {0, 1, 0, 2};
    for (uint32_t n = 0; n < 4; n++) {
        put(1 + n, {SVGA_CMD_FENCE, 100 + n}, 0, ids[n]);
        submit(1 + n, 0, n == 3);
    }
    EXPECT_EQ(s->cb_queue_count, 4u);
    ack();
    put(10, {SVGA_DC_CMD_NOP, SVGA_DC_CMD_PREEMPT, 0, 1});
    submit(10, SVGA_CB_CONTEXT_DEVICE);
    EXPECT_EQ(header(10).status, SVGA_CB_STATUS_COMPLETED);
    EXPECT_EQ(s->irq_status, SVGA_IRQFLAG_COMMAND_BUFFER);
    EXPECT_EQ(header(1).status, SVGA_CB_STATUS_NONE);
    EXPECT_EQ(header(2).status, SVGA_CB_STATUS_PREEMPTED);
    EXPECT_EQ(header(3).status, SVGA_CB_STATUS_NONE);
    EXPECT_EQ(header(4).status, SVGA_CB_STATUS_PREEMPTED) << "prepended buffers too";
    EXPECT_EQ(header(0).status, SVGA_CB_STATUS_NONE) << "never the active buffer";
    EXPECT_EQ(s->cb_queue_count, 2u);
    // Stop without enable preempts every queued buffer, id 0 too.
    put(11, {SVGA_DC_CMD_START_STOP_CONTEXT, 0, 0});
    submit(11, SVGA_CB_CONTEXT_DEVICE);
    EXPECT_EQ(header(11).status, SVGA_CB_STATUS_COMPLETED);
    EXPECT_EQ(header(1).status, SVGA_CB_STATUS_PREEMPTED);
    EXPECT_EQ(header(3).status, SVGA_CB_STATUS_PREEMPTED);
    EXPECT_EQ(header(0).status, SVGA_CB_STATUS_NONE);
    EXPECT_EQ(s->cb_queue_count, 0u);
    ASSERT_NE(s->cb_active_work, nullptr);
    // Malformed device buffers fail at the command's offset.
    struct Bad {
        const char *what;
        std::vector<uint32_t> words;
        uint32_t cut, error_offset;
    } bad[] = {
        {"unknown command", {SVGA_DC_CMD_NOP, 9}, 0, 4},
        {"preempt of context 1", {SVGA_DC_CMD_PREEMPT, 1, 0}, 0, 0},
        {"stop of context 2", {SVGA_DC_CMD_NOP, SVGA_DC_CMD_START_STOP_CONTEXT, 1, 2}, 0, 4},
        {"truncated preempt", {SVGA_DC_CMD_NOP, SVGA_DC_CMD_PREEMPT, 0, 0}, 4, 4},
        {"trailing bytes", {SVGA_DC_CMD_NOP, SVGA_DC_CMD_NOP}, 2, 4},
    };
    for (const Bad &b : bad) {
        SCOPED_TRACE(b.what);
        SVGACBHeader h = put(12, b.words, SVGA_CB_FLAG_NO_IRQ);
        h.length -= b.cut;
        write_header(12, h);
        ack();
        submit(12, SVGA_CB_CONTEXT_DEVICE);
        EXPECT_EQ(header(12).status, SVGA_CB_STATUS_COMMAND_ERROR);
        EXPECT_EQ(header(12).errorOffset, b.error_offset);
        EXPECT_EQ(s->irq_status, SVGA_IRQFLAG_ERROR);
    }
    // A device reset publishes PREEMPTED for the active one.
    device_cold_reset(DEVICE(dev));
    EXPECT_EQ(header(0).status, SVGA_CB_STATUS_PREEMPTED);
    EXPECT_EQ(s->cb_active_work, nullptr);
}

// A yield resumes at its packet with the packet's journal; the commands
// before it run once; the retry comes 8 ms of virtual time later.
TEST_F(VmvgaCmdbufTest, YieldResumesAtItsPacketAfterTheRetry)
{
    boot();
    put(0, {kMark, 0, SVGA_CMD_FENCE, 1, kYield, 0, kMark, 0, SVGA_CMD_FENCE, 2});
    submit(0);
    service();
    EXPECT_EQ(header(0).status, SVGA_CB_STATUS_NONE);
    EXPECT_TRUE(s->cb_yield_waiting);
    EXPECT_EQ(s->fence, 1u);
    EXPECT_EQ(packets, (std::vector<uint32_t>{0, 16}));
    EXPECT_EQ(retry_delay_ms(), 8);
    // Nothing happens before the timer.
    advance_ms(7);
    main_loop();
    EXPECT_EQ(header(0).status, SVGA_CB_STATUS_NONE);
    EXPECT_EQ(packets.size(), 2u);
    // The submissions meanwhile wait behind it.
    put(1, {SVGA_CMD_FENCE, 3});
    submit(1);
    main_loop();
    EXPECT_EQ(header(1).status, SVGA_CB_STATUS_NONE) << "the active buffer waits for its retry";
    EXPECT_EQ(packets.size(), 2u);
    advance_ms(1);
    main_loop();
    EXPECT_EQ(header(0).status, SVGA_CB_STATUS_COMPLETED) << "the retry ran the bottom half";
    EXPECT_EQ(header(1).status, SVGA_CB_STATUS_COMPLETED);
    EXPECT_EQ(s->fence, 3u);
    // Resumed at the yielding packet (16) with its journal: it ran on
    // without yielding again, and the first mark did not run twice.
    EXPECT_EQ(packets, (std::vector<uint32_t>{0, 16, 16, 24}));
    EXPECT_FALSE(s->cb_yield_waiting);
}

// The screen-target back-off doubles from 1 to 8 ms.
TEST_F(VmvgaCmdbufTest, ScreenTargetYieldsBackOff)
{
    boot();
    ASSERT_NE(s->svga3d, nullptr);
    screen_yields = true;
    put(0, {kYieldScreen, 0});
    submit(0);
    s->svga3d->screen_target_barrier_active = true;
    s->svga3d->screen_target_barrier_retry_ms = 1;
    std::vector<int64_t> delays;
    service();
    // Each retry runs the buffer again, which yields again.
    for (int i = 0; i < 5; i++) {
        ASSERT_TRUE(s->cb_yield_waiting);
        delays.push_back(retry_delay_ms());
        size_t runs = packets.size();
        advance_ms(delays.back() - 1);
        main_loop();
        ASSERT_EQ(packets.size(), runs) << i;
        advance_ms(1);
        main_loop();
        ASSERT_EQ(packets.size(), runs + 1) << i;
    }
    EXPECT_EQ(delays, (std::vector<int64_t>{1, 2, 4, 8, 8}));
    // The barrier gone: the ordinary 8 ms.
    s->svga3d->screen_target_barrier_active = false;
    s->svga3d->screen_target_barrier_retry_ms = 1;
    service();
    EXPECT_EQ(retry_delay_ms(), 8);
    // A drain runs it without yields: a command error at the packet.
    screen_yields = true;
    vmsvga3d_command_buffer_drain(s, "test");
    EXPECT_EQ(header(0).status, SVGA_CB_STATUS_COMMAND_ERROR);
    EXPECT_EQ(header(0).errorOffset, 0u);
    EXPECT_EQ(s->cb_active_work, nullptr);
}

// The adapter's FIFO state comes back unchanged from every outcome.
TEST_F(VmvgaCmdbufTest, FifoStateSurvivesEveryOutcome)
{
    boot();
    struct Snapshot {
        uint32_t *fifo;
        uint32_t size, min, max, next, stop, sync;
        bool deferred;
        vmsvga_fifo_upload_s upload;
        bool operator==(const Snapshot &o) const
        {
            return fifo == o.fifo && size == o.size && min == o.min && max == o.max &&
                   next == o.next && stop == o.stop && sync == o.sync && deferred == o.deferred &&
                   upload.active == o.upload.active && upload.discard == o.upload.discard &&
                   upload.type == o.upload.type && upload.id == o.upload.id &&
                   upload.total_words == o.upload.total_words &&
                   upload.received_words == o.upload.received_words;
        }
    };
    auto take = [this] {
        return Snapshot{s->fifo,        s->fifo_size,          s->fifo_min,
                        s->fifo_max,    s->fifo_next,          s->fifo_stop,
                        s->sync.load(), s->fifo_stop_deferred, s->fifo_upload};
    };
    const std::vector<uint32_t> buffers[] = {
        {SVGA_CMD_FENCE, 1},            // completes
        {SVGA_CMD_FENCE, 1, 0x7777},    // fails
        {SVGA_CMD_FENCE, 1, kYield, 0}, // yields
    };
    for (const auto &words : buffers) {
        put(0, words);
        submit(0);
        // An upload in progress and odd bounds the temporary FIFO must not
        // see or keep.
        s->fifo_upload = {true, false, 1, 3, 10, 2};
        s->fifo_stop_deferred = true;
        s->sync.store(7);
        Snapshot before = take();
        service();
        EXPECT_TRUE(take() == before);
        EXPECT_EQ(s->fence, 1u) << "the buffer's commands ran, not the upload";
        s->fifo_upload = {};
        s->fifo_stop_deferred = false;
        s->sync.store(0);
        s->fence = 0;
        vmsvga3d_command_buffer_discard(s, false, "test");
    }
    EXPECT_FALSE(s->cb_fifo_scratch_in_use);
    EXPECT_GE(s->cb_fifo_scratch_capacity, 4096u + 10240u);
    EXPECT_EQ(s->cb_fifo_scratch_capacity % 65536, 0u);
}

// A fence in a buffer is in the guest's FIFO before the interrupt that
// announces it, and the goal it is compared with is the guest's latest.
TEST_F(VmvgaCmdbufTest, FencesReachTheGuestFifoAtOnce)
{
    boot();
    reg_write(SVGA_REG_IRQMASK, SVGA_IRQFLAG_ANY_FENCE | SVGA_IRQFLAG_FENCE_GOAL);
    fifo_write(SVGA_FIFO_FENCE_GOAL, 0);
    std::vector<uint32_t> seen;
    std::vector<uint32_t> status;
    on_mark = [&] {
        seen.push_back(fifo_read(SVGA_FIFO_FENCE));
        status.push_back(s->irq_status);
        // The guest moves its goal while the buffer runs.
        fifo_write(SVGA_FIFO_FENCE_GOAL, 9);
    };
    put(0, {SVGA_CMD_FENCE, 8, kMark, 0, SVGA_CMD_FENCE, 9, kMark, 0});
    submit(0);
    service();
    EXPECT_EQ(header(0).status, SVGA_CB_STATUS_COMPLETED);
    EXPECT_EQ(seen, (std::vector<uint32_t>{8, 9}));
    ASSERT_EQ(status.size(), 2u);
    EXPECT_EQ(status[0], SVGA_IRQFLAG_ANY_FENCE);
    EXPECT_EQ(status[1], SVGA_IRQFLAG_ANY_FENCE | SVGA_IRQFLAG_FENCE_GOAL) << "the goal moved to 9";
}

// FIFO commands written before a SYNC buffer run first.
TEST_F(VmvgaCmdbufTest, SyncRunsTheGuestFifoFirst)
{
    boot();
    push({SVGA_CMD_FENCE, 20});
    reg_write(SVGA_REG_SYNC, 1);
    // The busy poll has not run the ring yet; the submission does.
    put(0, {SVGA_CMD_FENCE, 30});
    s->fence = 0;
    submit(0);
    EXPECT_EQ(s->fence, 20u);
    EXPECT_EQ(stop(), fifo_read(SVGA_FIFO_NEXT_CMD));
    service();
    EXPECT_EQ(s->fence, 30u);
}

// A bottom-half run stops before 4 MiB (buffers of vgpu 9 with 3D may be
// 4 MiB each).
TEST_F(VmvgaCmdbufTest, ABottomHalfRunStopsBeforeFourMebibytes)
{
    boot(true);
    ASSERT_EQ(vmsvga3d_command_buffer_max_size(s), 0x400000u);
    const uint32_t big = 0x180000; // 1.5 MiB of NOPs and a fence
    std::vector<uint32_t> words(big / 4, SVGA_CMD_NOP);
    for (uint32_t n = 0; n < 3; n++) {
        words[words.size() - 2] = SVGA_CMD_FENCE;
        words[words.size() - 1] = n + 1;
        uint64_t at = kBuffers + n * 4 * kPage;
        SVGACBHeader h = {};
        h.length = big;
        h.ptr.pa = at;
        // The buffers overlap in guest RAM; each is copied when submitted.
        memcpy(ram() + at, words.data(), big);
        write_header(n, h);
        submit(n);
    }
    service();
    EXPECT_EQ(s->fence, 2u) << "1.5 + 1.5 MiB ran, 4.5 would pass the budget";
    EXPECT_EQ(s->cb_queue_count, 1u);
    service();
    EXPECT_EQ(s->fence, 3u);
    // Over 512 KiB is fine here, over 4 MiB is not.
    SVGACBHeader h = {};
    h.length = 0x400004;
    h.ptr.pa = kBuffers;
    write_header(5, h);
    submit(5);
    EXPECT_EQ(header(5).status, SVGA_CB_STATUS_CB_HEADER_ERROR);
}

// A DX context above 255 on the 3D adapter is a command error too.
TEST_F(VmvgaCmdbufTest, DxContextsOnTheThreeDAdapter)
{
    boot(true);
    for (uint32_t dx : {0u, 255u, 256u, 300u}) {
        SCOPED_TRACE(dx);
        SVGACBHeader h = put(0, {SVGA_CMD_FENCE, 1}, SVGA_CB_FLAG_DX_CONTEXT);
        h.dxContext = dx;
        write_header(0, h);
        s->fence = 0;
        submit(0);
        service();
        EXPECT_EQ(header(0).status, SVGA_CB_STATUS_COMMAND_ERROR) << "no DX context is defined";
        EXPECT_EQ(s->fence, 0u);
    }
}

// Random headers and buffers, submitted on random contexts between
// bottom-half runs, drains and resets: every status written is one of the
// protocol's, and the queue never passes its limit.
TEST_F(VmvgaCmdbufTest, RandomHeadersAndBuffers)
{
    boot();
    run({SVGA_3D_CMD_DEFINE_GB_MOB64, 20, 1, SVGA3D_MOBFMT_RANGE, (uint32_t)(kBuffers / kPage), 0,
         16 * 4096});
    std::mt19937 gen(166);
    auto rng = [&] { return (uint32_t)gen(); };
    auto pick = [&](uint32_t n) { return rng() % n; };
    const uint32_t words[] = {SVGA_CMD_FENCE,
                              SVGA_CMD_NOP,
                              SVGA_CMD_UPDATE,
                              kYield,
                              kMark,
                              SVGA_DC_CMD_PREEMPT,
                              SVGA_DC_CMD_START_STOP_CONTEXT,
                              0x7777,
                              0,
                              SVGA_3D_CMD_DEFINE_GB_MOB64,
                              0xFFFFFFFF};
    // Outcomes seen in headers submitted with status 0, by status.
    uint32_t seen[8] = {};
    bool fresh[16] = {};
    for (int i = 0; i < 20000; i++) {
        uint32_t n = pick(16);
        if (fresh[n]) {
            seen[std::min(header(n).status, 7u)]++;
        }
        // Buffer words from a small alphabet and small numbers.
        for (uint32_t w = 0; w < 64; w++) {
            uint32_t v = pick(3) ? words[pick(std::size(words))] : pick(64);
            memcpy(ram() + kBuffers + n * kPage + 4 * w, &v, 4);
        }
        SVGACBHeader h = {};
        h.status = pick(8) ? 0 : pick(6);
        h.flags = pick(8) ? pick(8) & ~SVGA_CB_FLAG_DX_CONTEXT : pick(16);
        h.id = pick(3);
        h.length = pick(8) ? pick(260) : rng();
        h.offset = pick(8) ? pick(h.length + 8) : rng();
        h.dxContext = pick(300);
        if (h.flags & SVGA_CB_FLAG_MOB) {
            h.ptr.mob = {pick(4) ? 1u : rng(), pick(4) ? n * 4096 + pick(8) : rng()};
        } else {
            h.ptr.pa = pick(8) ? kBuffers + n * kPage + 4 * pick(4) : ((uint64_t)rng() << 12);
        }
        h.mustBeZero[pick(6)] = pick(10) ? 0 : 1;
        write_header(n, h);
        fresh[n] = h.status == 0;
        uint32_t context = pick(4) ? 0 : pick(2) ? SVGA_CB_CONTEXT_DEVICE : pick(64);
        submit(n, context, pick(4) == 0);
        uint32_t status = header(n).status;
        EXPECT_LE(status, (uint32_t)SVGA_CB_STATUS_PREEMPTED);
        EXPECT_LE(s->cb_queue_count, VMSVGA_CB_QUEUE_MAX);
        switch (pick(10)) {
        case 0:
        case 1:
        case 2:
            service();
            break;
        case 3:
            advance_ms(8);
            aio_bh_poll(zuvo_get_aio_context());
            break;
        case 4:
            vmsvga3d_command_buffer_drain(s, "test");
            EXPECT_EQ(s->cb_queue_count, 0u);
            EXPECT_EQ(s->cb_active_work, nullptr);
            break;
        case 5:
            if (pick(20) == 0) {
                vmsvga3d_command_buffer_discard(s, true, "test");
            }
            break;
        default:
            break;
        }
        EXPECT_FALSE(s->cb_fifo_scratch_in_use);
    }
    vmsvga3d_command_buffer_drain(s, "test");
    EXPECT_EQ(s->cb_queue_count, 0u);
    // Every outcome was reached, and nothing else was written.
    for (uint32_t status = SVGA_CB_STATUS_COMPLETED; status <= SVGA_CB_STATUS_PREEMPTED; status++) {
        EXPECT_GT(seen[status], 0u) << status;
    }
    EXPECT_EQ(seen[6] + seen[7], 0u);
}
// After each executed buffer, completed or failed, the DX layer settles
// its pending queries ("CB") before the guest can see the buffer's status.
TEST_F(VmvgaCmdbufTest, DxQueriesAreSettledBeforeTheStatus)
{
    boot();
    struct Sweep {
        std::string source;
        uint32_t status_then;
    };
    static std::vector<Sweep> sweeps;
    sweeps.clear();
    static VMSVGA3DDXLayerOps dx = vmsvga3d_no_dx_layer;
    dx.d3d10_process_pending_queries = [](vmsvga_state_s *, const char *source) {
        SVGACBHeader h;
        memcpy(&h, vmvga_guest_ram() + kHeaders, sizeof(h));
        sweeps.push_back({source, h.status});
    };
    vmsvga3d_set_dx_layer(&dx);
    for (uint32_t bad : {0u, 1u}) {
        SCOPED_TRACE(bad);
        sweeps.clear();
        put(0, bad ? std::vector<uint32_t>{0xDEAD} : std::vector<uint32_t>{SVGA_CMD_FENCE, 1});
        submit(0);
        service();
        ASSERT_EQ(sweeps.size(), 1u);
        EXPECT_EQ(sweeps[0].source, "CB");
        EXPECT_EQ(sweeps[0].status_then, SVGA_CB_STATUS_NONE);
        EXPECT_EQ(header(0).status, bad ? SVGA_CB_STATUS_COMMAND_ERROR : SVGA_CB_STATUS_COMPLETED);
    }
}
} // namespace
