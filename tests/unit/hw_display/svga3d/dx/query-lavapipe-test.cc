// DX queries on the real renderer's Direct3D 11 device on lavapipe: an
// occlusion query around a rectangle of 5,000 pixels reaches the guest's
// MOB as 5,000, the count plain OpenGL's GL_SAMPLES_PASSED gives for the
// same rectangle in the same run; a stream-output statistics query counts
// 300 streamed triangles as OpenGL's transform feedback queries do;
// timestamps around work come in order, with a disjoint record; and a
// draw or clear predicated through SET_PREDICATION on the occlusion
// predicate of a hidden rectangle is skipped, one on a visible rectangle
// carried out.
#if defined(ZUVO_HAVE_D3D) && defined(ZUVO_TEST_LVP_ICD)
#include "lavapipe-fixture.h"
#include "compat/win32/d3d11.h"

#include "dxbc-fixtures.h"
#include "gl-reference.h"
#include "hw/display/svga3d/dx/copy.h"
#include "hw/display/svga3d/dx/query.h"

#include <gtest/gtest.h>

#include <thread>

namespace
{
constexpr uint32_t kCid = 3, kTableMob = 20, kResultMob = 21;
constexpr uint64_t kTablePage = 16, kResultPage = 17;
constexpr uint32_t kW = 256, kH = 256;

struct Vertex {
    float pos[4];
    float colour[4];
};

// Normalized device coordinates of pixel edges X and Y (Y down).
float ndc_x(uint32_t x)
{
    return -1.0f + 2.0f * float(x) / kW;
}
float ndc_y(uint32_t y)
{
    return 1.0f - 2.0f * float(y) / kH;
}

class VmvgaDXQueryLavapipeTest : public VmvgaDXDeviceTest
{
  protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(VmvgaDXDeviceTest::SetUp());
        define_range_mob(kTableMob, kTablePage, 4096);
        define_range_mob(kResultMob, kResultPage, 4096);
        run({SVGA_3D_CMD_DX_SET_COTABLE, 16, kCid, kTableMob, SVGA_COTABLE_DXQUERY, 0});
        ASSERT_TRUE(open_scene());
    }

    bool open_scene()
    {
        const std::vector<uint8_t> &vsc = dxbc_fixture("vs_passthrough").dxbc;
        const std::vector<uint8_t> &psc = dxbc_fixture("ps_colour").dxbc;
        const D3D11_INPUT_ELEMENT_DESC els[] = {
            {"POSITION", 0, DXGI_FORMAT_R32G32B32A32_FLOAT, 0, 0, D3D11_INPUT_PER_VERTEX_DATA, 0},
            {"COLOR", 0, DXGI_FORMAT_R32G32B32A32_FLOAT, 0, 16, D3D11_INPUT_PER_VERTEX_DATA, 0}};
        D3D11_BUFFER_DESC bd = {
            6 * sizeof(Vertex), D3D11_USAGE_DEFAULT, D3D11_BIND_VERTEX_BUFFER, 0, 0, 0};
        D3D11_TEXTURE2D_DESC td = {kW,
                                   kH,
                                   1,
                                   1,
                                   DXGI_FORMAT_R8G8B8A8_UNORM,
                                   {1, 0},
                                   D3D11_USAGE_DEFAULT,
                                   D3D11_BIND_RENDER_TARGET,
                                   0,
                                   0};
        D3D11_TEXTURE2D_DESC sd = td;
        sd.Usage = D3D11_USAGE_STAGING;
        sd.BindFlags = 0;
        sd.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
        bool ok = device->CreateVertexShader(vsc.data(), vsc.size(), nullptr, &vs) == S_OK &&
                  device->CreatePixelShader(psc.data(), psc.size(), nullptr, &ps) == S_OK &&
                  device->CreateInputLayout(els, 2, vsc.data(), vsc.size(), &layout) == S_OK &&
                  device->CreateBuffer(&bd, nullptr, &vb) == S_OK &&
                  device->CreateTexture2D(&td, nullptr, &rt) == S_OK &&
                  device->CreateTexture2D(&sd, nullptr, &staging) == S_OK &&
                  device->CreateRenderTargetView(rt, nullptr, &rtv) == S_OK;
        objects = {vs, ps, layout, vb, rt, staging, rtv};
        std::erase(objects, nullptr);
        return ok;
    }
    void clear()
    {
        const float black[4] = {0, 0, 0, 0};
        context->ClearRenderTargetView(rtv, black);
    }
    // The pixels X0..X1 x Y0..Y1 (edges) in opaque white.
    void draw_rect(uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1)
    {
        float l = ndc_x(x0), r = ndc_x(x1), t = ndc_y(y0), b = ndc_y(y1);
        const Vertex v[6] = {
            {{l, t, 0, 1}, {1, 1, 1, 1}}, {{r, t, 0, 1}, {1, 1, 1, 1}},
            {{l, b, 0, 1}, {1, 1, 1, 1}}, {{l, b, 0, 1}, {1, 1, 1, 1}},
            {{r, t, 0, 1}, {1, 1, 1, 1}}, {{r, b, 0, 1}, {1, 1, 1, 1}},
        };
        context->UpdateSubresource(vb, 0, nullptr, v, 0, 0);
        UINT stride = sizeof(Vertex), offset = 0;
        context->IASetInputLayout(layout);
        context->IASetVertexBuffers(0, 1, &vb, &stride, &offset);
        context->IASetPrimitiveTopology(4); // triangle list
        context->VSSetShader(vs, nullptr, 0);
        context->PSSetShader(ps, nullptr, 0);
        context->OMSetRenderTargets(1, &rtv, nullptr);
        D3D11_VIEWPORT vp = {0, 0, float(kW), float(kH), 0, 1};
        context->RSSetViewports(1, &vp);
        context->Draw(6, 0);
    }
    // The number of white pixels in the target.
    uint32_t white_pixels()
    {
        context->CopyResource(staging, rt);
        D3D11_MAPPED_SUBRESOURCE m = {};
        if (context->Map(staging, 0, D3D11_MAP_READ, 0, &m) != S_OK) {
            ADD_FAILURE() << "no map";
            return 0;
        }
        uint32_t n = 0;
        for (uint32_t y = 0; y < kH; y++) {
            const uint8_t *row = static_cast<const uint8_t *>(m.pData) + size_t(y) * m.RowPitch;
            for (uint32_t x = 0; x < kW; x++) {
                n += row[4 * x] == 0xFF && row[4 * x + 3] == 0xFF;
            }
        }
        context->Unmap(staging, 0);
        return n;
    }
    bool cmd(uint32_t id, std::vector<uint32_t> words)
    {
        return vmsvga3d_d3d10_command(s, kCid, id, words.data(), (uint32_t)words.size() * 4);
    }
    uint32_t word(uint32_t offset)
    {
        uint32_t v;
        memcpy(&v, ram() + kResultPage * 4096 + offset, 4);
        return v;
    }
    // Sweeps as the display refresh does until the record at OFFSET is no
    // longer pending (bounded, so that a lost result fails the test).
    void settle(uint32_t offset)
    {
        for (int i = 0; i < 100000 && word(offset) == SVGA3D_QUERYSTATE_PENDING; i++) {
            vmsvga3d_process_pending_gb_queries_live(s);
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }

    ID3D11VertexShader *vs = nullptr;
    ID3D11PixelShader *ps = nullptr;
    ID3D11InputLayout *layout = nullptr;
    ID3D11Buffer *vb = nullptr;
    ID3D11Texture2D *rt = nullptr, *staging = nullptr;
    ID3D11RenderTargetView *rtv = nullptr;
};

TEST_F(VmvgaDXQueryLavapipeTest, OcclusionCountMatchesOpenGL)
{
    // 100 x 50 pixels.
    const uint32_t x0 = 40, y0 = 60, x1 = 140, y1 = 110;
    uint64_t gl_count = 0;
    std::string why;
    ASSERT_TRUE(gl_reference::samples_passed(kW, kH, ndc_x(x0), ndc_y(y0), ndc_x(x1), ndc_y(y1),
                                             &gl_count, &why))
        << why;
    EXPECT_EQ(gl_count, 5000u);

    struct Case {
        uint32_t type, offset, size;
    };
    for (const Case &c :
         {Case{SVGA3D_QUERYTYPE_OCCLUSION, 0, 4}, Case{SVGA3D_QUERYTYPE_OCCLUSION64, 64, 8}}) {
        SCOPED_TRACE(vmsvga3d_dx_query_type_name(c.type));
        ASSERT_TRUE(cmd(SVGA_3D_CMD_DX_DEFINE_QUERY, {c.type, c.type, 0}));
        ASSERT_TRUE(cmd(SVGA_3D_CMD_DX_BIND_QUERY, {c.type, kResultMob}));
        ASSERT_TRUE(cmd(SVGA_3D_CMD_DX_SET_QUERY_OFFSET, {c.type, c.offset}));
        ASSERT_TRUE(cmd(SVGA_3D_CMD_DX_BEGIN_QUERY, {c.type}));
        clear();
        draw_rect(x0, y0, x1, y1);
        ASSERT_TRUE(cmd(SVGA_3D_CMD_DX_END_QUERY, {c.type}));
        settle(c.offset);
        ASSERT_EQ(word(c.offset), SVGA3D_QUERYSTATE_SUCCEEDED);
        uint64_t count = 0;
        memcpy(&count, ram() + kResultPage * 4096 + c.offset + 4, c.size);
        EXPECT_EQ(count, gl_count);
    }
}

// A stream-output statistics query around 300 triangles streamed by the
// vertex shader into a buffer that holds them all: 300 written and 300
// needed in the guest's MOB, as OpenGL's transform feedback counts them.
TEST_F(VmvgaDXQueryLavapipeTest, StreamOutputCountsMatchOpenGL)
{
    constexpr uint32_t kTriangles = 300;
    uint64_t gl_generated = 0, gl_written = 0;
    std::string why;
    ASSERT_TRUE(gl_reference::transform_feedback(kTriangles, &gl_generated, &gl_written, &why))
        << why;
    EXPECT_EQ(gl_generated, kTriangles);
    EXPECT_EQ(gl_written, kTriangles);

    std::vector<Vertex> vertices(3 * kTriangles);
    for (uint32_t i = 0; i < vertices.size(); i++) {
        float f = float(i % 3) / 4;
        vertices[i] = {{f, f * f, 0, 1}, {1, 1, 1, 1}};
    }
    const UINT size = UINT(vertices.size() * sizeof(Vertex));
    D3D11_BUFFER_DESC bd = {size, D3D11_USAGE_DEFAULT, D3D11_BIND_VERTEX_BUFFER, 0, 0, 0};
    D3D11_SUBRESOURCE_DATA init = {vertices.data(), 0, 0};
    ID3D11Buffer *input = nullptr, *target = nullptr;
    ASSERT_EQ(device->CreateBuffer(&bd, &init, &input), S_OK);
    objects.push_back(input);
    bd.BindFlags = D3D11_BIND_STREAM_OUTPUT;
    ASSERT_EQ(device->CreateBuffer(&bd, nullptr, &target), S_OK);
    objects.push_back(target);
    const std::vector<uint8_t> &vsc = dxbc_fixture("vs_passthrough").dxbc;
    const D3D11_SO_DECLARATION_ENTRY decl[] = {{0, "SV_POSITION", 0, 0, 4, 0},
                                               {0, "COLOR", 0, 0, 4, 0}};
    const UINT stride = sizeof(Vertex);
    ID3D11GeometryShader *streamer = nullptr;
    ASSERT_EQ(device->CreateGeometryShaderWithStreamOutput(vsc.data(), vsc.size(), decl, 2, &stride,
                                                           1, 0, nullptr, &streamer),
              S_OK);
    objects.push_back(streamer);

    ASSERT_TRUE(cmd(SVGA_3D_CMD_DX_DEFINE_QUERY, {4, SVGA3D_QUERYTYPE_STREAMOUTPUTSTATS, 0}));
    ASSERT_TRUE(cmd(SVGA_3D_CMD_DX_BIND_QUERY, {4, kResultMob}));
    ASSERT_TRUE(cmd(SVGA_3D_CMD_DX_SET_QUERY_OFFSET, {4, 128}));
    ASSERT_TRUE(cmd(SVGA_3D_CMD_DX_BEGIN_QUERY, {4}));
    UINT offset = 0;
    context->IASetInputLayout(layout);
    context->IASetVertexBuffers(0, 1, &input, &stride, &offset);
    context->IASetPrimitiveTopology(4); // triangle list
    context->VSSetShader(vs, nullptr, 0);
    context->GSSetShader(streamer, nullptr, 0);
    context->SOSetTargets(1, &target, &offset);
    context->OMSetRenderTargets(0, nullptr, nullptr);
    context->Draw(3 * kTriangles, 0);
    ASSERT_TRUE(cmd(SVGA_3D_CMD_DX_END_QUERY, {4}));
    settle(128);
    ASSERT_EQ(word(128), SVGA3D_QUERYSTATE_SUCCEEDED);
    SVGADXStreamOutStatisticsQueryResult got = {};
    memcpy(&got, ram() + kResultPage * 4096 + 132, sizeof(got));
    EXPECT_EQ(got.numPrimitivesWritten, gl_written);
    EXPECT_EQ(got.numPrimitivesRequired, gl_generated);
}

// Two timestamps around draws, inside a disjoint query: both reach the
// guest, the second later than the first, and the disjoint record gives a
// frequency and no disjoint flag.
TEST_F(VmvgaDXQueryLavapipeTest, TimestampsAroundWorkAreOrdered)
{
    const uint32_t kDisjoint = 5, kFirst = 6, kSecond = 7;
    const uint32_t offsets[] = {256, 320, 384};
    const uint32_t ids[] = {kDisjoint, kFirst, kSecond};
    const uint32_t types[] = {SVGA3D_QUERYTYPE_TIMESTAMPDISJOINT, SVGA3D_QUERYTYPE_TIMESTAMP,
                              SVGA3D_QUERYTYPE_TIMESTAMP};
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(cmd(SVGA_3D_CMD_DX_DEFINE_QUERY, {ids[i], types[i], 0}));
        ASSERT_TRUE(cmd(SVGA_3D_CMD_DX_BIND_QUERY, {ids[i], kResultMob}));
        ASSERT_TRUE(cmd(SVGA_3D_CMD_DX_SET_QUERY_OFFSET, {ids[i], offsets[i]}));
    }
    ASSERT_TRUE(cmd(SVGA_3D_CMD_DX_BEGIN_QUERY, {kDisjoint}));
    ASSERT_TRUE(cmd(SVGA_3D_CMD_DX_END_QUERY, {kFirst}));
    for (int i = 0; i < 50; i++) {
        clear();
        draw_rect(0, 0, kW, kH);
    }
    ASSERT_TRUE(cmd(SVGA_3D_CMD_DX_END_QUERY, {kSecond}));
    ASSERT_TRUE(cmd(SVGA_3D_CMD_DX_END_QUERY, {kDisjoint}));
    uint64_t stamps[2] = {};
    for (int i = 0; i < 3; i++) {
        settle(offsets[i]);
        ASSERT_EQ(word(offsets[i]), SVGA3D_QUERYSTATE_SUCCEEDED) << i;
    }
    memcpy(&stamps[0], ram() + kResultPage * 4096 + offsets[1] + 4, 8);
    memcpy(&stamps[1], ram() + kResultPage * 4096 + offsets[2] + 4, 8);
    EXPECT_GT(stamps[0], 0u);
    EXPECT_GT(stamps[1], stamps[0]);
    SVGADXTimestampDisjointQueryResult disjoint = {};
    memcpy(&disjoint, ram() + kResultPage * 4096 + offsets[0] + 4, sizeof(disjoint));
    EXPECT_GT(disjoint.realFrequency, 0u);
    EXPECT_EQ(disjoint.disjoint, 0u);
}

// Predicates of a hidden (no pixel) and a visible rectangle, each given to
// the device with the value FALSE: the predicated draw and clear are
// skipped while the predicate's result is FALSE, carried out when it is
// TRUE; with predication turned off the draw is drawn.
TEST_F(VmvgaDXQueryLavapipeTest, PredicatedDrawsFollowTheOcclusionPredicate)
{
    s->svga3d->active_dx_context_id = kCid;
    struct Case {
        const char *what;
        uint32_t qid;
        bool visible;
    };
    for (const Case &c : {Case{"hidden", 1, false}, Case{"visible", 2, true}}) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(cmd(SVGA_3D_CMD_DX_DEFINE_QUERY, {c.qid, SVGA3D_QUERYTYPE_OCCLUSIONPREDICATE,
                                                      SVGA3D_DXQUERY_FLAG_PREDICATEHINT}));
        ASSERT_TRUE(cmd(SVGA_3D_CMD_DX_BEGIN_QUERY, {c.qid}));
        clear();
        if (c.visible) {
            draw_rect(0, 0, 8, 8);
        } else {
            draw_rect(8, 8, 8, 8); // no area
        }
        ASSERT_TRUE(cmd(SVGA_3D_CMD_DX_END_QUERY, {c.qid}));
        ASSERT_TRUE(cmd(SVGA_3D_CMD_DX_SET_PREDICATION, {c.qid, 0}));
        clear();
        draw_rect(100, 100, 132, 132);
        EXPECT_EQ(white_pixels(), c.visible ? 32u * 32 : 0u);
        // A clear is predicated as a draw is: skipped while the predicate
        // is FALSE, done when it is TRUE.
        const float white[4] = {1, 1, 1, 1};
        context->ClearRenderTargetView(rtv, white);
        EXPECT_EQ(white_pixels(), c.visible ? kW * kH : 0u);
        // The resolve of the DX layer's own writes agrees with the device.
        bool executed = !c.visible;
        ASSERT_TRUE(vmsvga3d_d3d10_predicate_write_executed_live(
            s, kCid, vmsvga3d_dx_context_get(s, kCid), &executed));
        EXPECT_EQ(executed, c.visible);
        // So does the question the predicated copies ask.
        EXPECT_EQ(vmsvga3d_d3d10_predicate_write_executed_live(s, kCid), c.visible ? 1 : 0);
        ASSERT_TRUE(cmd(SVGA_3D_CMD_DX_SET_PREDICATION, {SVGA3D_INVALID_ID, 0}));
        EXPECT_EQ(vmsvga3d_d3d10_predicate_write_executed_live(s, kCid), -1)
            << "no predicate to resolve";
        clear();
        draw_rect(100, 100, 132, 132);
        EXPECT_EQ(white_pixels(), 32u * 32);
    }
}
} // namespace
#endif
