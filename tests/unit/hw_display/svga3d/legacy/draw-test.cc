// Legacy draws against the recording renderer: the payload arithmetic, the
// checks against the recorded state, what reaches the renderer, and the
// screen-target note of a completed draw.
#include "fixture.h"

namespace
{
// Context 5 draws into surface 1, with surface 2 holding vertices and surface 3 indices. The
// helpers build command words as plain vectors, so a test can spoil one word of an otherwise valid
// draw.
class VmvgaLegacyDrawTest : public VmvgaLegacyTest
{
  protected:
    void SetUp() override
    {
        // The base setup has to come first: it installs the recording renderer and attaches the
        // framebuffer before the first command is sent.
        VmvgaLegacyTest::SetUp();
        define(1, SVGA3D_A8R8G8B8, 8, 8); // render target
        define(2, SVGA3D_BUFFER, 256, 1); // vertices
        define(3, SVGA3D_BUFFER, 64, 1);  // indices
        send(SVGA_3D_CMD_CONTEXT_DEFINE, {5});
        // The words are cid, target slot, sid, face and mip, so surface 1 lands in slot 2, which
        // the state snapshot later prints as 2:1/0/0.
        send(SVGA_3D_CMD_SETRENDERTARGET, {5, 2, 1, 0, 0});
    }
    // A FLOAT4 position at OFFSET of surface SID, stride 16.
    static std::vector<uint32_t> decl(uint32_t sid, uint32_t offset = 0)
    {
        // Nine words, 36 bytes: type, method, usage, usage index, sid, offset, stride and two
        // trailing words left at zero.
        return {3, 0, 0, 0, sid, offset, 16, 0, 0};
    }
    // Seven words, 28 bytes: primitive type, primitive count 2, index sid, index offset, index
    // stride, index width and index bias. WIDTH fills both stride and width, and the defaults give
    // an unindexed range.
    static std::vector<uint32_t> range(uint32_t type = 1, uint32_t index_sid = SVGA3D_INVALID_ID,
                                       uint32_t width = 0)
    {
        return {type, 2, index_sid, 0, width, width, 0};
    }
    // The header counts come from the vectors and so agree with the arrays. Only DIVISORS and SIZE
    // can make the payload length disagree with them; with a larger SIZE, send() pads with zero
    // words.
    std::string draw(uint32_t cid, const std::vector<std::vector<uint32_t>> &decls,
                     const std::vector<std::vector<uint32_t>> &ranges,
                     const std::vector<uint32_t> &divisors = {}, int64_t size = -1)
    {
        std::vector<uint32_t> p = {cid, (uint32_t)decls.size(), (uint32_t)ranges.size()};
        for (const auto &d : decls) {
            p.insert(p.end(), d.begin(), d.end());
        }
        for (const auto &r : ranges) {
            p.insert(p.end(), r.begin(), r.end());
        }
        // The header carries no divisor count, so their presence can be told only from the bytes
        // left after the ranges.
        p.insert(p.end(), divisors.begin(), divisors.end());
        return send(SVGA_3D_CMD_DRAW_PRIMITIVES, p, size);
    }
};

TEST_F(VmvgaLegacyDrawTest, ValidDrawReachesTheRendererAsSent)
{
    // Two of everything shows that array boundaries are kept: 12 + 72 + 56 + 8 = 148 bytes. The
    // second declaration differs in offset and the second range is indexed, so swapped or repeated
    // entries would show.
    draw(5, {decl(2), decl(2, 4)}, {range(4), range(1, 3, 2)}, {0x40000003, 0});
    // An assertion that stops the test, because the next line indexes the vector.
    ASSERT_EQ(RecordingRenderer::draws.size(), 1u);
    const RecordingRenderer::Draw &d = RecordingRenderer::draws[0];
    EXPECT_EQ(d.cid, 5u);
    std::vector<uint32_t> decls = decl(2), d2 = decl(2, 4);
    decls.insert(decls.end(), d2.begin(), d2.end());
    std::vector<uint32_t> ranges = range(4), r2 = range(1, 3, 2);
    ranges.insert(ranges.end(), r2.begin(), r2.end());
    EXPECT_EQ(d.decls, decls);
    EXPECT_EQ(d.ranges, ranges);
    EXPECT_EQ(d.divisors, (std::vector<uint32_t>{0x40000003, 0}));
}

TEST_F(VmvgaLegacyDrawTest, PayloadShapes)
{
    // 12 + 36 + 28 + 4: one divisor; 12 + 36 + 28: none; anything else no draw.
    draw(5, {decl(2)}, {range()}, {7});
    ASSERT_EQ(RecordingRenderer::draws.size(), 1u);
    EXPECT_EQ(RecordingRenderer::draws[0].divisors, std::vector<uint32_t>{7});
    draw(5, {decl(2)}, {range()});
    ASSERT_EQ(RecordingRenderer::draws.size(), 2u);
    EXPECT_TRUE(RecordingRenderer::draws[1].divisors.empty());
    // Three divisors for one declaration make 88 bytes, matching neither 76 nor 80.
    draw(5, {decl(2)}, {range()}, {7, 0, 0});
    // Announces 84 bytes, so two zero words follow the range where one declaration allows a single
    // divisor.
    draw(5, {decl(2)}, {range()}, {}, 12 + 36 + 28 + 8);
    EXPECT_EQ(RecordingRenderer::draws.size(), 2u);
}

TEST_F(VmvgaLegacyDrawTest, DrawsTheStateDoesNotAllowAreRefused)
{
    std::vector<uint32_t> bad_type = decl(2), bad_usage = decl(2);
    // One past 16, the highest declaration type the fuzz test accepts in a recorded draw.
    bad_type[0] = 17;
    bad_usage[2] = 14;
    // Each row departs in one respect from the draw of decl(2) and range() on context 5, which
    // other tests show being accepted, so a refusal can be put down to that departure.
    const struct {
        const char *what;
        uint32_t cid;
        std::vector<std::vector<uint32_t>> decls, ranges;
        std::vector<uint32_t> divisors;
    } rows[] = {
        {"an unset stream", 5, {decl(SVGA3D_INVALID_ID)}, {range()}, {}},
        {"a missing vertex surface", 5, {decl(9)}, {range()}, {}},
        {"a vertex surface past the table", 5, {decl(32768)}, {range()}, {}},
        {"index width 1", 5, {decl(2)}, {range(1, 3, 1)}, {}},
        {"a missing index surface", 5, {decl(2)}, {range(1, 9, 2)}, {}},
        {"primitive type 7", 5, {decl(2)}, {range(7)}, {}},
        {"primitive type 0", 5, {decl(2)}, {range(0)}, {}},
        {"declaration type 17", 5, {bad_type}, {range()}, {}},
        {"usage 14", 5, {bad_usage}, {range()}, {}},
        {"no declarations", 5, {}, {range()}, {}},
        {"no ranges", 5, {decl(2)}, {}, {}},
        {"an indexed and instanced divisor", 5, {decl(2)}, {range()}, {0xC0000001}},
        {"cid 256", 256, {decl(2)}, {range()}, {}},
        {"an undefined context", 6, {decl(2)}, {range()}, {}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        // Cleared for each row so that a call found below belongs to the row named in the trace.
        RecordingRenderer::log.clear();
        draw(r.cid, r.decls, r.ranges, r.divisors);
        EXPECT_TRUE(RecordingRenderer::calls("d3d9_runtime_draw_primitives").empty());
    }
    EXPECT_TRUE(RecordingRenderer::draws.empty());
    // 33 declarations are refused by the shape.
    draw(5, std::vector<std::vector<uint32_t>>(33, decl(2)), {range()});
    // The size is consistent, 12 + 33 * 36 + 28 = 1228 bytes, so the count itself is what gets
    // refused.
    EXPECT_TRUE(RecordingRenderer::draws.empty());
}

TEST_F(VmvgaLegacyDrawTest, CompletedDrawNotesTheRenderTargetWrite)
{
    vmsvga3d_state_s *st = a.s->svga3d;
    // Surface 1 is also the colour target of context 5, so a completed draw there is a write to
    // the screen target.
    st->active_screen_target_sid = 1;
    vmsvga3d_screen_target_write_tracking_reset_live(a.s.get(), true);
    send(SVGA_3D_CMD_SETVIEWPORT, {5, 2, 2, 4, 4});
    send(SVGA_3D_CMD_SETSCISSORRECT, {5, 0, 0, 3, 8});
    send(SVGA_3D_CMD_SETRENDERSTATE, {5, 55, 1});
    // Unavailable and failed draws note nothing.
    for (VMSVGA3DD3D9AccelResult r :
         {VMSVGA3D_D3D9_ACCEL_UNAVAILABLE, VMSVGA3D_D3D9_ACCEL_FAILED}) {
        // The scripted result stays in force until it is erased, so each pass of the loop replaces
        // the previous one.
        RecordingRenderer::script["d3d9_runtime_draw_primitives"] =
            [r](const std::vector<int64_t> &) { return (int64_t)r; };
        draw(5, {decl(2)}, {range()});
        EXPECT_EQ(st->screen_target_write_count, 0u);
    }
    // Without the script the recorder answers with its default result, which counts as a completed
    // draw.
    RecordingRenderer::script.erase("d3d9_runtime_draw_primitives");
    draw(5, {decl(2)}, {range()});
    ASSERT_EQ(st->screen_target_write_count, 1u);
    // The viewport cut by the scissor.
    const SVGA3dRect &w = st->screen_target_write_rects[0];
    EXPECT_EQ(w.x, 2u);
    EXPECT_EQ(w.y, 2u);
    EXPECT_EQ(w.w, 1u);
    EXPECT_EQ(w.h, 4u);
}

TEST_F(VmvgaLegacyDrawTest, PrepareStopsTrackingForADirect3D11Target)
{
    vmsvga3d_state_s *st = a.s->svga3d;
    st->active_screen_target_sid = 1;
    vmsvga3d_screen_target_write_tracking_reset_live(a.s.get(), true);
    surface(1)->dxvk_surface->d3d11_resident = true;
    // The draw is made to end as unavailable, so the loss of tracking cannot be the result of a
    // completed draw.
    RecordingRenderer::script["d3d9_runtime_draw_primitives"] = [](const std::vector<int64_t> &) {
        return (int64_t)VMSVGA3D_D3D9_ACCEL_UNAVAILABLE;
    };
    draw(5, {decl(2)}, {range()});
    EXPECT_FALSE(st->screen_target_write_tracking_valid);
}

TEST_F(VmvgaLegacyDrawTest, WithoutARendererAValidDrawIsDropped)
{
    vmsvga3d_state_s *st = a.s->svga3d;
    st->active_screen_target_sid = 1;
    vmsvga3d_screen_target_write_tracking_reset_live(a.s.get(), true);
    const VMSVGA3DRendererOps *recording = vmsvga3d_get_renderer();
    vmsvga3d_set_renderer(nullptr);
    draw(5, {decl(2)}, {range()});
    // The recorder must be back before TearDown, which resets the device and then expects the
    // recorder's live surface count to be zero.
    vmsvga3d_set_renderer(recording);
    EXPECT_TRUE(RecordingRenderer::draws.empty());
    EXPECT_EQ(st->screen_target_write_count, 0u);
    // A dropped draw wrote nothing, so the tracking is still accurate and must not be invalidated.
    EXPECT_TRUE(st->screen_target_write_tracking_valid);
}

TEST_F(VmvgaLegacyDrawTest, DrawAndDrawIndexedUseTheContextLayout)
{
    // One stream: surface 2, stride 16, starting at byte 32.
    send(SVGA_3D_CMD_SET_VERTEX_STREAMS, {5, 1, 2, 16, 32});
    // One FLOAT3 position at stream offset 4 of stream 0.
    send(SVGA_3D_CMD_SET_VERTEX_DECLS, {5, 1, 0x02000004, 0x00000000});
    // The words are cid, primitive count 3, start vertex 6 and primitive type 4. The start vertex
    // comes out as the index bias, the last word of the range.
    send(SVGA_3D_CMD_DRAW, {5, 3, 6, 4});
    ASSERT_EQ(RecordingRenderer::draws.size(), 1u);
    // The offset is the stream's start plus the declaration's own: 32 + 4 = 36.
    EXPECT_EQ(RecordingRenderer::draws[0].decls,
              (std::vector<uint32_t>{2, 0, 0, 0, 2, 36, 16, 0, 0}));
    EXPECT_EQ(RecordingRenderer::draws[0].ranges,
              (std::vector<uint32_t>{4, 3, SVGA3D_INVALID_ID, 0, 0, 0, 6}));
    // DRAW_INDEXED: type 1, index sid 3 at 8, stride 2, base -1, 5 primitives.
    uint8_t p[28] = {};
    // The command is byte packed, with one-byte fields at 4 and 13, so the words after them are
    // unaligned and are copied in with memcpy.
    auto put = [&](int at, uint32_t v) { memcpy(p + at, &v, 4); };
    put(0, 5);
    p[4] = 1;
    put(5, 3);
    put(9, 8);
    p[13] = 2;
    put(14, 0xFFFFFFFF);
    put(18, 5);
    // send() takes whole words, so the 28 bytes are moved into seven of them unchanged.
    std::vector<uint32_t> w(7);
    memcpy(w.data(), p, 28);
    send(SVGA_3D_CMD_DRAW_INDEXED, w);
    ASSERT_EQ(RecordingRenderer::draws.size(), 2u);
    EXPECT_EQ(RecordingRenderer::draws[1].ranges,
              (std::vector<uint32_t>{1, 5, 3, 8, 2, 2, 0xFFFFFFFF}));
    // A stream the context lacks is an unset stream: no draw.
    send(SVGA_3D_CMD_SET_VERTEX_DECLS, {5, 1, 0x02010004, 0x00000000});
    // The declaration word 0x02010004 now names stream 1, while only stream 0 was set.
    send(SVGA_3D_CMD_DRAW, {5, 3, 6, 4});
    EXPECT_EQ(RecordingRenderer::draws.size(), 2u);
}
} // namespace

namespace
{
TEST_F(VmvgaLegacyDrawTest, DetailedDiagnosticsNeedBothSwitches)
{
    send(SVGA_3D_CMD_SETVIEWPORT, {5, 1, 2, 3, 4});
    send(SVGA_3D_CMD_SETRENDERSTATE, {5, 7, 1});
    // Each triple is stage, state and value: state 1 binds surface 1 to stage 0, and state 16 with
    // value 2 is what the log reports as texcoordgen.
    send(SVGA_3D_CMD_SETTEXTURESTATE, {5, 0, 1, 1, 0, 16, 2});
    send(SVGA_3D_CMD_SET_SHADER, {5, 2, 9});
    a.s->debug_log = true;
    // With only the first switch on, the draw still reaches the renderer but prints nothing.
    EXPECT_EQ(draw(5, {decl(2)}, {range()}), "");
    EXPECT_EQ(RecordingRenderer::draws.size(), 1u);
    a.s->debug_detail = true;
    // Fixed frame and sequence numbers let the expected lines be matched literally.
    a.s->trace_frame_id = 3;
    a.s->trace_activity_seq = 4;
    std::string err = draw(5, {decl(2)}, {range()});
    a.s->debug_log = a.s->debug_detail = false;
    EXPECT_EQ(RecordingRenderer::draws.size(), 2u);
    // Stage 0 generates coordinates: the three matrices and its state line.
    EXPECT_NE(err.find("VMVGA-D3D9-TEXGEN-MATRIX frame=3 seq=4 cid=5 name=WORLD valid=0\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("VMVGA-D3D9-TEXGEN-STATE frame=3 seq=4 cid=5 stage=0 sid=1 "
                       "transformflags=invalid/00000000 texcoordgen=00000002\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("VMVGA-D3D9-STATE-SNAPSHOT frame=3 seq=4 cid=5 viewport_valid=1 "
                       "viewport=1,2/3x4 scissor_valid=0 scissor=0,0/0x0 targets=2:1/0/0@8x8/f2 "
                       "shaders=1:9 textures=0:1@8x8/f2/m1 texture_states=0/16=00000002 "
                       "render_states=7=00000001\n"),
              std::string::npos)
        << err;
}
} // namespace

namespace
{
TEST_F(VmvgaLegacyDrawTest, CubeMapLinesOfAGeneratingStage)
{
    // Surface 7 is a cube: flags 1, then one mip level for each of six faces. The loop adds a
    // 2x2x1 size per face, 27 words in all.
    std::vector<uint32_t> p = {7, 1, SVGA3D_A8R8G8B8, 1, 1, 1, 1, 1, 1};
    for (int k = 0; k < 6; k++) {
        p.insert(p.end(), {2, 2, 1});
    }
    send(SVGA_3D_CMD_SURFACE_DEFINE, p);
    VMSVGA3DSurface *cube = surface(7);
    ASSERT_NE(cube, nullptr);
    ASSERT_EQ(cube->mip_count, 6u);
    for (uint32_t k = 0; k < 6; k++) {
        // Each face gets its own byte, 1 to 6, so the averages in the log reveal a face read from
        // the wrong image.
        memset(cube->mips[k].data, (int)(k + 1), cube->mips[k].data_size);
    }
    send(SVGA_3D_CMD_SETTEXTURESTATE, {5, 0, 1, 7, 0, 16, 1});
    a.s->debug_log = a.s->debug_detail = true;
    // Starts high so that the later value 1 counts as a step back.
    a.s->trace_activity_seq = 100;
    std::string first = draw(5, {decl(2)}, {range()});
    EXPECT_NE(
        first.find("VMVGA-CUBEMAP-SHADOW frame=0 seq=100 cid=5 stage=0 sid=7 levels=1 "
                   "faces=6 source=cpu-shadow format=2 f0(+X)=2x2/p8/b16/avg_rgb=1,1,1/hash="),
        std::string::npos)
        << first;
    EXPECT_NE(first.find(" f5(-Z)=2x2/p8/b16/avg_rgb=6,6,6/hash="), std::string::npos) << first;
    // The host copy read back through the renderer (which fills it with
    // the sid's byte).
    EXPECT_NE(first.find("VMVGA-CUBEMAP-HOST frame=0 seq=100 cid=5 stage=0 sid=7 levels=1 "
                         "source=dxvk-readback bytes012=B,G,R f0=avg=7,7,7 f1=avg=7,7,7"),
              std::string::npos)
        << first;
    // Two host lines per run of the sequence; a lower sequence restarts it.
    draw(5, {decl(2)}, {range()});
    // The first two draws used up both host lines of this run; the shadow line has no such limit
    // and still appears.
    std::string third = draw(5, {decl(2)}, {range()});
    EXPECT_EQ(third.find("VMVGA-CUBEMAP-HOST"), std::string::npos) << third;
    EXPECT_NE(third.find("VMVGA-CUBEMAP-SHADOW"), std::string::npos);
    a.s->trace_activity_seq = 1;
    std::string again = draw(5, {decl(2)}, {range()});
    a.s->debug_log = a.s->debug_detail = false;
    EXPECT_NE(again.find("VMVGA-CUBEMAP-HOST"), std::string::npos) << again;
    // The CPU images were only read.
    EXPECT_EQ(cube->mips[0].data[0], 1);
}
} // namespace
