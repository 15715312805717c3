// The SVGA3D layer's dispatch of one command over a wrapping FIFO: where the
// stream goes on (fifo_stop, the word count, FIFO word 3), which commands
// are refused, skipped, stalled or handed to the DX layer, the sampled
// command trace, the yield flags, and the 3D state's creation and reset.
#include "hw_display/vmvga/fixture.h"
#include "recording-renderer.h"

#include <gtest/gtest.h>

#include <set>

#include <cstring>

namespace
{
// Byte offsets of the ring: 256 bytes, so 64 words from 64 up to but not including 320. A word
// that would land on 320 goes to 64 instead, which lets a short command placed near kMax exercise
// the wrap.
constexpr uint32_t kMin = 64, kMax = 64 + 4 * 64;

// The adapters are locals of each test, so the fixture only has the process-wide hooks to look
// after.
class Vmvga3dDispatchTest : public ::testing::Test
{
  protected:
    // The renderer and the DX layer are globals. Without this a test that expects no DX layer,
    // such as WhereTheStreamGoesOn, would depend on which test ran before it.
    void TearDown() override
    {
        vmsvga3d_set_renderer(nullptr);
        vmsvga3d_set_dx_layer(nullptr);
    }
};

size_t count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    // The search resumes one character after each hit, not after the whole match, so overlapping
    // occurrences would count too. The fixed prefixes searched for here cannot overlap themselves.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        n++;
    }
    return n;
}

// One command at offset AT of the ring, dispatched with the words placed
// plus EXTRA further words available.
struct Case {
    const char *what;
    bool svga3d;
    // Copied into the adapter's field of the same name. The SCREEN_DMA rows show that bit 9
    // decides: with only that bit set the command is consumed, and with 0x3D7 less that bit it is
    // refused.
    uint32_t fc;
    uint32_t at;
    std::vector<uint32_t> words;
    // Added to the number of words placed to give the count passed to dispatch. It can promise
    // words that were not written, but a size field asking for more than the total still has to
    // wait.
    int32_t extra;
    // What dispatch returns. True covers both a consumed and a waiting command; false is a
    // refusal, and the loop then checks neither the stop nor the remaining count.
    bool result;
    // Words consumed, or -1 when the stream is to wait at the command.
    int consumed;
    // Text that must occur somewhere in the captured diagnostics, or null when the output is not
    // checked.
    const char *line;
};

// Runs each row on a fresh adapter with no DX layer installed, so commands meant for that layer
// find nobody to take them and wait at their own id.
TEST_F(Vmvga3dDispatchTest, WhereTheStreamGoesOn)
{
    // Worked rows: the wrapping NOP starts at 312, puts two words before the end and three from 64
    // on, and so stops at 76 with one of its six words left. The row with a 16-byte payload needs
    // six words but has five, so it waits. A size of 6 is not a multiple of four and waits too.
    const Case cases[] = {
        {"NOP skipped", true, 0, kMin + 8, {1119, 8, 7, 7}, 3, true, 4, nullptr},
        {"NOP with empty payload", true, 0, kMin, {1119, 0}, 0, true, 2, nullptr},
        {"NOP across the wrap", true, 0, kMax - 8, {1119, 12, 1, 2, 3}, 1, true, 5, nullptr},
        {"LEGACY_BASE stalls",
         true,
         0,
         kMin,
         {1000, 0},
         4,
         true,
         -1,
         "VMVGA-3D-STALL path=D3D9 name=SVGA_3D_CMD_LEGACY_BASE id=1000 fifo=0x00000040\n"},
        {"DEAD1 stalls",
         true,
         0,
         kMin,
         {1083, 0},
         0,
         true,
         -1,
         "VMVGA-3D-STALL path=D3D9 name=SVGA_3D_CMD_DEAD1 id=1083"},
        {"size not whole words", true, 0, kMin, {1119, 6, 0, 0}, 0, true, -1, nullptr},
        {"payload beyond the words present", true, 0, kMin, {1119, 16, 0, 0}, 1, true, -1, nullptr},
        {"size word missing", true, 0, kMin, {1119}, 0, true, -1, nullptr},
        {"COPY_COTABLE_INTO_MOB goes to the DX layer",
         true,
         0,
         kMin,
         {1265, 0},
         0,
         true,
         -1,
         "VMVGA-3D-DX-UNHANDLED name=SVGA_3D_CMD_DX_COPY_COTABLE_INTO_MOB id=1265"},
        {"PRED_STAGING_CONVERT_REGION goes to the DX layer",
         true,
         0,
         kMin,
         {1289, 0},
         0,
         true,
         -1,
         "VMVGA-3D-DX-UNHANDLED name=SVGA_3D_CMD_DX_PRED_STAGING_CONVERT_REGION id=1289"},
        {"PRED_STAGING_CONVERT goes to the DX layer",
         true,
         0,
         kMin,
         {1290, 0},
         0,
         true,
         -1,
         "VMVGA-3D-DX-UNHANDLED name=SVGA_3D_CMD_DX_PRED_STAGING_CONVERT id=1290"},
        {"no row 1001",
         true,
         0,
         kMin,
         {1001, 0},
         0,
         false,
         -1,
         "VMVGA-WARN 3D command has no metadata cmd=1001 fifo=0x00000040 words=2\n"},
        {"outside the range",
         true,
         0,
         kMin,
         {3001, 0},
         0,
         false,
         -1,
         "VMVGA-WARN 3D command outside supported range cmd=3001"},
        {"INVALIDATE_GB_IMAGE_PARTIAL stalls with 3D",
         true,
         0,
         kMin,
         {1129, 0},
         0,
         true,
         -1,
         "VMVGA-3D-STALL"},
        {"UPDATE_GB_MOB_MAPPING skipped with 3D", true, 0, kMin, {1096, 4, 0}, 0, true, 3, nullptr},
        {"DX command without a DX layer stalls",
         true,
         0,
         kMin,
         {1150, 4, 0},
         0,
         true,
         -1,
         "VMVGA-3D-DX-UNHANDLED name=SVGA_3D_CMD_DX_SET_SHADER id=1150 cid=4294967295 "
         "fifo=0x00000040\n"},
        {"SCREEN_COPY goes to the DX layer",
         true,
         0,
         kMin,
         {1227, 0},
         0,
         true,
         -1,
         "VMVGA-3D-DX-UNHANDLED name=SVGA_3D_CMD_SCREEN_COPY"},
        {"SCREEN_DMA without 3D, screen object 2",
         false,
         1u << 9,
         kMin,
         {1082, 4, 0},
         0,
         true,
         3,
         "VMVGA-SCREEN-V2-NOOP command=SCREEN_DMA fifo=0x00000040 words=3\n"},
        {"SCREEN_DMA without 3D or screen object 2",
         false,
         0x3D7 & ~(1u << 9),
         kMin,
         {1082, 4, 0},
         0,
         false,
         -1,
         nullptr},
        {"guest-backed subset without 3D", false, 0, kMin, {1129, 4, 0}, 0, true, 3, nullptr},
        {"legacy 3D refused without 3D", false, 0, kMin, {1040, 0}, 0, false, -1, nullptr},
        {"NOP without 3D", false, 0, kMin, {1119, 0}, 0, true, 2, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FakeFifoAdapter a(kMin, kMax);
        a.s->svga3d_capable = c.svga3d;
        a.s->fc = c.fc;
        // A marker that is no offset in the ring, so the later comparison proves that dispatch
        // itself wrote the published stop, even when the stop stays at the command.
        a.s->fifo[SVGA_FIFO_STOP] = 0xdead;
        a.place(c.at, c.words);
        int32_t available = (int32_t)c.words.size() + c.extra, len = 0;
        // Diagnostics are written only while a gate object lives. Its scope is one row, so the
        // next row starts with the gate shut again.
        DiagnosticGate gate;
        testing::internal::CaptureStderr();
        bool result = a.dispatch(c.at, available, &len);
        // The capture has to end before the next row begins one, because GoogleTest allows a
        // single stderr capturer at a time. Nothing between the two calls can leave the loop
        // early.
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(result, c.result);
        if (c.consumed >= 0) {
            EXPECT_EQ(a.s->fifo_stop, a.advance(c.at, c.consumed));
            EXPECT_EQ(a.stop_word(), a.s->fifo_stop);
            // For the first row seven words are available and four are consumed, which leaves
            // three.
            EXPECT_EQ(len, available - c.consumed);
        } else if (c.result) {
            EXPECT_EQ(a.s->fifo_stop, c.at);
            EXPECT_EQ(a.stop_word(), c.at);
            // A waiting command zeroes the count even when words remain: LEGACY_BASE has six
            // available and still reports none, so the caller does not go on past it.
            EXPECT_EQ(len, 0);
        }
        if (c.line) {
            EXPECT_NE(err.find(c.line), std::string::npos) << err;
        }
        // Checked for every outcome, refusals and stalls included. A flag left set would push each
        // later payload read onto a heap buffer.
        EXPECT_EQ(a.s->d3d_payload_scratch_in_use, false);
    }
}

// A DX layer that accepts every command and keeps its payload.
struct DxRecorder {
    // A copy of the bytes, since the buffer passed to the hook belongs to the dispatcher. Only the
    // first decoder's hook fills it.
    static inline std::vector<uint8_t> payload;
    static inline std::vector<uint32_t> ids;
    // The answers of the two decoder hooks; a test sets them to false to make a decoder decline
    // the command.
    static inline bool accept10 = true, accept11 = true;
};

// Both hooks record the id before they answer, so a declined command still shows up in the list of
// decoders asked.
const VMSVGA3DDXLayerOps kRecordingDx = {
    .available = true,
    .d3d10_command =
        [](vmsvga_state_s *, uint32_t, uint32_t cmd, const void *p, uint32_t size) {
            DxRecorder::ids.push_back(cmd);
            DxRecorder::payload.assign((const uint8_t *)p, (const uint8_t *)p + size);
            return DxRecorder::accept10;
        },
    .d3d11_command =
        [](vmsvga_state_s *, uint32_t, uint32_t cmd, const void *, uint32_t) {
            // The offset marks the second decoder in the shared list: 1150 is recorded as 101150
            // here and as 1150 by the first decoder.
            DxRecorder::ids.push_back(cmd + 100000);
            return DxRecorder::accept11;
        },
    .d3d10_surface_format = [](uint32_t) { return VMSVGA3DD3D10Format{}; },
};

// Checks that a payload split by the end of the ring reaches the decoder as one contiguous block,
// and that deferring the stop affects only the published word.
TEST_F(Vmvga3dDispatchTest, PayloadAcrossTheWrapIsReadInTwoPieces)
{
    vmsvga3d_set_dx_layer(&kRecordingDx);
    for (bool deferred : {false, true}) {
        SCOPED_TRACE(deferred ? "stop deferred" : "stop published");
        FakeFifoAdapter a(kMin, kMax);
        a.s->svga3d_capable = true;
        a.s->fifo_stop_deferred = deferred;
        a.s->fifo[SVGA_FIFO_STOP] = 0xdead;
        // The id and size at the last two words, the payload from MIN on.
        uint32_t at = kMax - 12;
        // At 308 the id, at 312 the size and at 316 the first payload word fill the ring to its
        // end. The other four payload words lie at 64 to 76, so the stream goes on at 80.
        a.place(at, {1150, 20, 0x11, 0x22, 0x33, 0x44, 0x55});
        DxRecorder::payload.clear();
        int32_t len = 0;
        EXPECT_TRUE(a.dispatch(at, 9, &len));
        std::vector<uint8_t> expect(20);
        uint32_t words[] = {0x11, 0x22, 0x33, 0x44, 0x55};
        memcpy(expect.data(), words, 20);
        EXPECT_EQ(DxRecorder::payload, expect);
        EXPECT_EQ(a.s->fifo_stop, kMin + 16);
        // Nine words were available and the command takes seven: id, size and five payload words.
        EXPECT_EQ(len, 2);
        // The adapter's own stop moves in both passes. With the deferral on, the word the guest
        // sees keeps its marker, as publishing it is left for later.
        EXPECT_EQ(a.stop_word(), deferred ? 0xdeadu : kMin + 16);
    }
}

// The first decoder is asked on both generations. Only when it declines on vgpu 11 does the second
// get the command, and when nobody accepts, the stream waits.
TEST_F(Vmvga3dDispatchTest, DxCommandsGoToTheVgpu11DecoderOnlyOnVgpu11)
{
    vmsvga3d_set_dx_layer(&kRecordingDx);
    static const struct {
        vmsvga_vgpu_generation_e vgpu;
        bool accept10, accept11;
        // The ids expected in the recorder, in the order the decoders are asked.
        std::vector<uint32_t> asked;
        // True when the stop must stay at the command. The last row stalls although the second
        // decoder would accept, because vgpu 10 never asks it.
        bool stalls;
    } rows[] = {
        {VMSVGA_VGPU_11, true, false, {1150}, false},
        {VMSVGA_VGPU_11, false, true, {1150, 101150}, false},
        {VMSVGA_VGPU_11, false, false, {1150, 101150}, true},
        {VMSVGA_VGPU_10, false, true, {1150}, true},
    };
    for (const auto &r : rows) {
        FakeFifoAdapter a(kMin, kMax);
        a.s->svga3d_capable = true;
        a.s->vgpu_generation = r.vgpu;
        DxRecorder::accept10 = r.accept10;
        DxRecorder::accept11 = r.accept11;
        DxRecorder::ids.clear();
        a.place(kMin, {1150, 4, 9});
        int32_t len = 0;
        EXPECT_TRUE(a.dispatch(kMin, 3, &len));
        EXPECT_EQ(DxRecorder::ids, r.asked);
        EXPECT_EQ(a.s->fifo_stop, r.stalls ? kMin : kMin + 12);
        // Zero in either case: an accepted command uses up its three words, and a stall clears the
        // count.
        EXPECT_EQ(len, 0);
    }
    // The fixture's TearDown does not touch these answers, and the yield test needs the DX command
    // accepted.
    DxRecorder::accept10 = DxRecorder::accept11 = true;
}

// A handled command still returns false while either yield flag is pending, so false does not by
// itself mean that the command was refused.
TEST_F(Vmvga3dDispatchTest, YieldFlagsTurnAHandlersTrueIntoFalse)
{
    vmsvga3d_set_dx_layer(&kRecordingDx);
    static const struct {
        uint32_t cmd;
        bool shadow, screen_target, result;
    } rows[] = {
        // SURFACE_DESTROY has a handler.
        {1041, false, false, true},
        {1041, true, false, false},
        {1041, false, true, false},
        {1041, true, true, false},
        // A DISCARD and a STALL row ignore the flags.
        {1119, true, true, true},
        {1000, true, true, true},
        // An accepted DX command follows them.
        {1150, false, false, true},
        {1150, false, true, false},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.cmd);
        FakeFifoAdapter a(kMin, kMax);
        a.s->svga3d_capable = true;
        a.s->cb_shadow_yield_pending = r.shadow;
        a.s->cb_screen_target_yield_pending = r.screen_target;
        // The same three words serve every row. For SURFACE_DESTROY the 5 is a surface id that was
        // never defined, and its handler still returns true.
        a.place(kMin, {r.cmd, 4, 5});
        int32_t len = 0;
        EXPECT_EQ(a.dispatch(kMin, 3, &len), r.result);
    }
}

// Twelve traced commands give eight lines in the sampled mode and twelve with detail on, where the
// sample counter is not used at all.
TEST_F(Vmvga3dDispatchTest, CommandTraceIsSampledToEightLines)
{
    for (bool detail : {false, true}) {
        // A new adapter for each pass, because the sample counter lives in the adapter's state and
        // would otherwise carry over.
        FakeFifoAdapter a(kMin, kMax);
        a.s->svga3d_capable = true;
        a.s->debug_log = detail;
        a.s->debug_detail = detail;
        DiagnosticGate gate;
        testing::internal::CaptureStderr();
        for (int i = 0; i < 12; i++) {
            // SURFACE_DESTROY of an unknown sid (traced), then a per-draw
            // state command (never traced).
            a.place(kMin, {1041, 4, 77, 1049, 0});
            int32_t len = 0;
            // Takes three of the five words and leaves two in len, which is exactly the
            // payload-free state command that the next call dispatches 12 bytes further on.
            EXPECT_TRUE(a.dispatch(kMin, 5, &len));
            EXPECT_TRUE(a.dispatch(kMin + 12, len, &len));
        }
        std::string err = testing::internal::GetCapturedStderr();
        // The trailing space ends the tag, so a longer tag with the same beginning would not be
        // counted.
        EXPECT_EQ(count(err, "VMVGA-3D-CMD "), detail ? 12u : 8u);
        EXPECT_EQ(count(err, "id=1049"), 0u);
        EXPECT_NE(err.find("VMVGA-3D-CMD path=D3D9 name=SVGA_3D_CMD_SURFACE_DESTROY id=1041 "
                           "action=HANDLE fifo=0x00000040\n"),
                  std::string::npos);
        EXPECT_EQ(a.s->trace_3d_cmd_sample_count, detail ? 0u : 8u);
    }
    // With the gate shut nothing is written and nothing counted.
    FakeFifoAdapter a(kMin, kMax);
    a.s->svga3d_capable = true;
    a.place(kMin, {1041, 4, 77});
    int32_t len = 0;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(a.dispatch(kMin, 3, &len));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // Shows that a command dispatched with the gate shut uses up none of the eight samples.
    EXPECT_EQ(a.s->trace_3d_cmd_sample_count, 0u);
}

// Calls the payload reader directly to watch who owns the scratch buffer. The first reader gets
// the adapter's shared buffer, a nested one gets a separate allocation, and each result has to be
// released.
TEST_F(Vmvga3dDispatchTest, PayloadScratchGrowsInStepsAndNestedReadsGetTheirOwnBuffer)
{
    FakeFifoAdapter a(kMin, kMax);
    std::vector<uint32_t> cmd = {1119, 40};
    cmd.resize(12, 3);
    a.place(kMin, cmd);
    // The reader expects the stop to be past the id already, at the size word, while the count
    // still includes the id: here 12 words for id, size and ten payload words.
    a.s->fifo_stop = kMin + 4;
    int32_t len = 12;
    void *p1 = nullptr;
    uint32_t size1 = 0;
    ASSERT_TRUE(vmsvga3d_fifo_read_payload(a.s.get(), &len, kMin, &p1, &size1));
    EXPECT_EQ(size1, 40u);
    EXPECT_EQ(p1, a.s->d3d_payload_scratch);
    // Even a 40-byte payload allocates a whole step of 65536 bytes, so small commands that follow
    // need no further growth.
    EXPECT_EQ(a.s->d3d_payload_scratch_capacity, 65536u);
    EXPECT_TRUE(a.s->d3d_payload_scratch_in_use);
    // A second read while the first payload is held gets a heap buffer.
    a.place(kMin, {1119, 8, 5, 6});
    a.s->fifo_stop = kMin + 4;
    len = 4;
    void *p2 = nullptr;
    uint32_t size2 = 0;
    ASSERT_TRUE(vmsvga3d_fifo_read_payload(a.s.get(), &len, kMin, &p2, &size2));
    EXPECT_NE(p2, a.s->d3d_payload_scratch);
    EXPECT_EQ(static_cast<uint32_t *>(p2)[1], 6u);
    vmsvga3d_fifo_release_payload(a.s.get(), p2);
    // Release tells the two buffers apart by the pointer. Giving back the nested one must not free
    // the scratch for reuse while the first payload is still being read.
    EXPECT_TRUE(a.s->d3d_payload_scratch_in_use);
    vmsvga3d_fifo_release_payload(a.s.get(), p1);
    EXPECT_FALSE(a.s->d3d_payload_scratch_in_use);
    // A payload above the capacity grows it to the next 64 KiB step.
    FakeFifoAdapter big(kMin, kMin + 4 * 20000);
    std::vector<uint32_t> words = {1119, 4 * 17000};
    words.resize(17002, 1);
    big.place(kMin, words);
    big.s->fifo_stop = kMin + 4;
    len = 17002;
    ASSERT_TRUE(vmsvga3d_fifo_read_payload(big.s.get(), &len, kMin, &p1, &size1));
    EXPECT_EQ(big.s->d3d_payload_scratch_capacity, 131072u);
    EXPECT_EQ(len, 0);
    vmsvga3d_fifo_release_payload(big.s.get(), p1);
}

// The 3D state is created by the first surface definition and deleted by reset, so a definition
// after a reset must find none of the old values.
TEST_F(Vmvga3dDispatchTest, ResetDropsTheStateAndTheNextDefineMakesAFreshOne)
{
    RecordingRenderer::install();
    FakeFifoAdapter a(kMin, kMax);
    a.s->svga3d_capable = true;
    a.s->dxvk = vmsvga3d_dxvk_create(0, 0, false, nullptr);
    ASSERT_NE(a.s->dxvk, nullptr);
    vmsvga3d_reset(a.s.get()); // nothing to reset yet
    EXPECT_EQ(a.s->svga3d, nullptr);
    // Defines one surface through the ordinary dispatch path: 48 bytes are 12 payload words, which
    // with id and size make the 14 words passed. Consuming them all leaves a count of zero.
    auto define = [&](uint32_t sid) {
        // A 4x4 A8R8G8B8 texture.
        a.place(kMin, {1040, 48, sid, 0, SVGA3D_A8R8G8B8, 1, 0, 0, 0, 0, 0, 4, 4, 1});
        int32_t len = 0;
        EXPECT_TRUE(a.dispatch(kMin, 14, &len));
        EXPECT_EQ(len, 0);
    };
    define(5);
    define(9);
    ASSERT_NE(a.s->svga3d, nullptr);
    // This value and the next differ from a new state's defaults, so the checks after the second
    // creation would notice a state that was reused.
    a.s->svga3d->dx_context_ever_defined = true;
    a.s->svga3d->active_screen_target_sid = 3;
    // Drops the calls made while defining, so that the exact comparison below sees only those of
    // the reset.
    RecordingRenderer::log.clear();
    vmsvga3d_reset(a.s.get());
    EXPECT_EQ(a.s->svga3d, nullptr);
    // The order matters to this comparison: the renderer's state and guest objects are reset
    // first, then each remaining surface is destroyed, 5 before 9.
    EXPECT_EQ(RecordingRenderer::log,
              (std::vector<std::string>{"reset_state()", "reset_guest_objects(1)",
                                        "surface_destroy(5)", "surface_destroy(9)"}));
    EXPECT_EQ(RecordingRenderer::live_surfaces, 0);
    define(7);
    vmsvga3d_state_s *st = a.s->svga3d;
    ASSERT_NE(st, nullptr);
    for (uint32_t id :
         {st->gart_mobid, st->screen_target_barrier_sid, st->active_legacy_context_id,
          st->active_dx_context_id, st->active_screen_target_sid, st->screen_target_dirty_sid,
          st->screen_target_frontend_commit_sid, st->screen_target_write_sid,
          st->legacy_present_sid, st->last_presented_sid, st->trace_vgpu9_last_present_sid}) {
        // All bits set stands for no id, as zero would be a possible one. The active screen
        // target, set to 3 above, has to be back at this value.
        EXPECT_EQ(id, 0xFFFFFFFFu);
    }
    EXPECT_EQ(st->screen_target_barrier_retry_ms, 1u);
    EXPECT_FALSE(st->dx_context_ever_defined);
    EXPECT_NE(st->mobs, nullptr);
    EXPECT_NE(st->surfaces[7], nullptr);
    // One 4x4 level at four bytes a texel is 64 bytes. The two surfaces of the earlier state no
    // longer count.
    EXPECT_EQ(st->surface_bytes, 64u);
    // Reset comes before the renderer object is destroyed, because dropping the state destroys
    // surface 7 through that renderer.
    vmsvga3d_reset(a.s.get());
    vmsvga3d_dxvk_destroy(a.s->dxvk);
    a.s->dxvk = nullptr;
}

// Pins the table itself: its size and order, selected rows, ids that must have no row, and
// handlers for the legacy commands.
TEST_F(Vmvga3dDispatchTest, CommandTableRows)
{
    ASSERT_EQ(vmsvga3d_commands.size(), 241u);
    for (size_t i = 1; i < vmsvga3d_commands.size(); i++) {
        // Strictly ascending, so this also rules out two rows with the same id.
        EXPECT_LT(vmsvga3d_commands[i - 1].id, vmsvga3d_commands[i].id);
    }
    static const struct {
        uint32_t id;
        const char *name;
        VMSVGA3DCommandAction action;
        bool handler;
        // Separate from having a handler: 1267 has one and is still not marked supported.
        bool supported;
    } rows[] = {
        {1000, "SVGA_3D_CMD_LEGACY_BASE", VMSVGA3D_COMMAND_STALL, false, false},
        {1040, "SVGA_3D_CMD_SURFACE_DEFINE", VMSVGA3D_COMMAND_DISCARD, true, true},
        {1082, "SVGA_3D_CMD_SCREEN_DMA", VMSVGA3D_COMMAND_DISCARD, false, false},
        {1095, "SVGA_3D_CMD_DEAD3", VMSVGA3D_COMMAND_STALL, false, false},
        {1119, "SVGA_3D_CMD_NOP", VMSVGA3D_COMMAND_DISCARD, false, false},
        {1129, "SVGA_3D_CMD_INVALIDATE_GB_IMAGE_PARTIAL", VMSVGA3D_COMMAND_STALL, false, false},
        {1143, "SVGA_3D_CMD_DX_DEFINE_CONTEXT", VMSVGA3D_COMMAND_DISCARD, true, true},
        {1150, "SVGA_3D_CMD_DX_SET_SHADER", VMSVGA3D_COMMAND_STALL, false, false},
        {1227, "SVGA_3D_CMD_SCREEN_COPY", VMSVGA3D_COMMAND_DISCARD, false, false},
        {1237, "SVGA_3D_CMD_DX_GROW_COTABLE", VMSVGA3D_COMMAND_DISCARD, true, true},
        {1264, "SVGA_3D_CMD_LOGICOPS_CLEARTYPEBLEND", VMSVGA3D_COMMAND_DISCARD, false, false},
        {1265, "SVGA_3D_CMD_DX_COPY_COTABLE_INTO_MOB", VMSVGA3D_COMMAND_STALL, false, false},
        {1267, "SVGA_3D_CMD_DEFINE_GB_SURFACE_V4", VMSVGA3D_COMMAND_DISCARD, true, false},
        {1276, "SVGA_3D_CMD_SURFACE_STRETCHBLT_NON_MS_TO_MS", VMSVGA3D_COMMAND_STALL, false, false},
        {1289, "SVGA_3D_CMD_DX_PRED_STAGING_CONVERT_REGION", VMSVGA3D_COMMAND_STALL, false, false},
        {1290, "SVGA_3D_CMD_DX_PRED_STAGING_CONVERT", VMSVGA3D_COMMAND_STALL, false, false},
        {1291, "SVGA_3D_CMD_DX_STAGING_BUFFER_COPY", VMSVGA3D_COMMAND_STALL, false, false},
        {1303, "SVGA_3D_CMD_MAX", VMSVGA3D_COMMAND_STALL, false, false},
        {3000, "SVGA_3D_CMD_FUTURE_MAX", VMSVGA3D_COMMAND_STALL, false, false},
    };
    // The action alone does not settle what dispatch does. 1227 is a DISCARD row without a
    // handler, yet WhereTheStreamGoesOn shows it going to the DX layer and waiting there.
    for (const auto &r : rows) {
        const vmsvga3d_command_info_s *row = vmsvga3d_command_info(r.id);
        ASSERT_NE(row, nullptr) << r.id;
        EXPECT_STREQ(row->name, r.name);
        EXPECT_EQ(row->action, r.action) << r.id;
        EXPECT_EQ(row->handler != nullptr, r.handler) << r.id;
        EXPECT_EQ((bool)row->supported, r.supported) << r.id;
    }
    // Gaps in the numbering, taken from between and next to existing rows. A lookup has to return
    // null for them rather than a neighbouring row.
    for (uint32_t id : {1001u, 1039u, 1228u, 1235u, 1266u, 1270u, 1271u, 1278u, 1280u, 1292u, 1302u,
                        1304u, 2999u}) {
        EXPECT_EQ(vmsvga3d_command_info(id), nullptr) << id;
    }
    // Every legacy row (surface copies and DMA, contexts, render state,
    // shaders, draws, queries, guest-backed contexts and shaders) has a
    // handler of its own: none is consumed by a catch-all.
    auto legacy = [](uint32_t id) {
        auto in = [&](uint32_t a, uint32_t b) { return id >= a && id <= b; };
        return in(1042, 1057) || in(1059, 1067) || id == 1071 || in(1107, 1114) ||
               in(1116, 1118) || id == 1130 || in(1138, 1142) || id == 1238 || in(1255, 1256);
    };
    std::set<const void *> handlers;
    for (uint32_t id = 1040; id <= 1260; id++) {
        if (!legacy(id)) {
            continue;
        }
        const vmsvga3d_command_info_s *row = vmsvga3d_command_info(id);
        ASSERT_NE(row, nullptr) << id;
        EXPECT_NE(row->handler, nullptr) << id;
        handlers.insert((const void *)row->handler);
    }
    // Distinct handler addresses are counted, so the 46 ids must lead to at least 21 different
    // functions. Some sharing is allowed, but one common function for all of them would fail.
    EXPECT_GT(handlers.size(), 20u) << "the legacy rows share a few handlers";
}
} // namespace
