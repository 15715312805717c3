// Stream output: a geometry shader's vertices written to the buffers
// SOSetTargets binds (at a given offset, or appended where the last pass
// ended), drawn back with DrawAuto, counted by the stream-output
// statistics, and the overflow predicates that say a buffer ran out of
// room, with predicated draws skipped by them.
#include <string.h>
#include <unistd.h>

#include "d3d-test-util.h"
#include "dxbc-fixtures.h"

namespace
{

template <class X> void safe_release(X *&x)
{
    if (x) {
        x->Release();
        x = nullptr;
    }
}

constexpr uint32_t W = 8; // target size

// Two triangles over the whole target, each vertex its own colour.
const Vertex scene[6] = {
    {{-1, -1, 0, 1}, {1, 0, 0, 1}}, {{-1, 1, 0, 1}, {0, 1, 0, 1}}, {{1, 1, 0, 1}, {0, 0, 1, 1}},
    {{-1, -1, 0, 1}, {1, 1, 0, 1}}, {{1, 1, 0, 1}, {0, 1, 1, 1}},  {{1, -1, 0, 1}, {1, 0, 1, 1}},
};

class D3D11StreamTest : public D3D11Test
{
  protected:
    void SetUp() override
    {
        D3D11Test::SetUp();
        if (!device) {
            return;
        }
        ASSERT_NO_FATAL_FAILURE(passthrough(device, &vs, &ps));
        ASSERT_NO_FATAL_FAILURE(vertex_layout(device, &layout));
        vb = buffer(sizeof(scene), D3D11_BIND_VERTEX_BUFFER, scene);
        ASSERT_NE(vb, nullptr);
        rt = texture(DXGI_FORMAT_R8G8B8A8_UNORM, W, W, D3D11_USAGE_DEFAULT,
                     D3D11_BIND_RENDER_TARGET, 0);
        ASSERT_NE(rt, nullptr);
        ASSERT_EQ(device->CreateRenderTargetView(rt, nullptr, &rtv), S_OK);
        ASSERT_EQ(make_gs(0, &gs), S_OK);
    }
    void TearDown() override
    {
        if (context) {
            context->ClearState();
        }
        safe_release(gs);
        safe_release(rtv);
        safe_release(rt);
        safe_release(vb);
        safe_release(layout);
        safe_release(ps);
        safe_release(vs);
        D3D11Test::TearDown();
    }
    // The colour geometry shader streaming position and colour to slot 0
    // as the pass-through vertex shader reads them.
    HRESULT make_gs(UINT rasterized, ID3D11GeometryShader **out)
    {
        const std::vector<uint8_t> &gsc = dxbc_fixture("gs_colour").dxbc;
        const D3D11_SO_DECLARATION_ENTRY decl[] = {{0, "SV_POSITION", 0, 0, 4, 0},
                                                   {0, "COLOR", 0, 0, 4, 0}};
        const UINT stride = sizeof(Vertex);
        return device->CreateGeometryShaderWithStreamOutput(gsc.data(), gsc.size(), decl, 2,
                                                            &stride, 1, rasterized, nullptr, out);
    }
    ID3D11Buffer *buffer(UINT size, UINT bind, const void *bytes = nullptr)
    {
        std::vector<uint8_t> zeros(size);
        D3D11_BUFFER_DESC bd = {size, D3D11_USAGE_DEFAULT, bind, 0, 0, 0};
        D3D11_SUBRESOURCE_DATA init = {bytes ? bytes : zeros.data(), 0, 0};
        ID3D11Buffer *b = nullptr;
        EXPECT_EQ(device->CreateBuffer(&bd, &init, &b), S_OK);
        return b;
    }
    // The scene through SHADER (null: none) streaming to TARGET at OFFSET.
    void stream(ID3D11GeometryShader *shader, ID3D11Buffer *target, UINT offset)
    {
        const float black[4] = {0, 0, 0, 0};
        context->ClearRenderTargetView(rtv, black);
        bind_scene(context, layout, vb, sizeof(Vertex), vs, ps, rtv, float(W), float(W));
        context->GSSetShader(shader, nullptr, 0);
        context->SOSetTargets(1, &target, &offset);
        context->Draw(6, 0);
    }
    std::vector<uint8_t> image() { return read_texture(rt, DXGI_FORMAT_R8G8B8A8_UNORM, W, W, 4); }
    template <class T> T result(ID3D11Asynchronous *q)
    {
        T value = {};
        HRESULT hr = S_FALSE;
        for (int i = 0; i < 100000 && (hr = context->GetData(q, &value, sizeof(T), 0)) == S_FALSE;
             i++) {
            usleep(100);
        }
        EXPECT_EQ(hr, S_OK);
        return value;
    }

    ID3D11VertexShader *vs = nullptr;
    ID3D11PixelShader *ps = nullptr;
    ID3D11GeometryShader *gs = nullptr;
    ID3D11InputLayout *layout = nullptr;
    ID3D11Buffer *vb = nullptr;
    ID3D11Texture2D *rt = nullptr;
    ID3D11RenderTargetView *rtv = nullptr;
};

std::vector<uint8_t> scene_bytes()
{
    const uint8_t *p = reinterpret_cast<const uint8_t *>(scene);
    return std::vector<uint8_t>(p, p + sizeof(scene));
}

std::vector<uint8_t> slice(const std::vector<uint8_t> &v, size_t from, size_t n)
{
    return from + n <= v.size() ? std::vector<uint8_t>(v.begin() + from, v.begin() + from + n)
                                : std::vector<uint8_t>();
}

// A draw that only streams, without a pixel shader, over a target cleared
// to green: the vertices reach the buffer, the target stays green.
TEST_F(D3D11StreamTest, AStreamingDrawWithoutAPixelShaderLeavesTheTarget)
{
    ID3D11Buffer *so = buffer(2 * sizeof(scene), D3D11_BIND_STREAM_OUTPUT);
    ASSERT_NE(so, nullptr);
    for (int round = 0; round < 4; round++) {
        SCOPED_TRACE(round);
        const float green[4] = {0, 1, 0, 1};
        context->ClearRenderTargetView(rtv, green);
        bind_scene(context, layout, vb, sizeof(Vertex), vs, nullptr, rtv, float(W), float(W));
        context->GSSetShader(gs, nullptr, 0);
        UINT zero = 0;
        context->SOSetTargets(1, &so, &zero);
        context->Draw(6, 0);
        std::vector<uint8_t> want;
        for (uint32_t i = 0; i < W * W; i++) {
            want.insert(want.end(), {0, 0xFF, 0, 0xFF});
        }
        EXPECT_EQ(image(), want);
        EXPECT_EQ(slice(read_buffer(so), 0, sizeof(scene)), scene_bytes());
    }
    so->Release();
}

TEST_F(D3D11StreamTest, StreamedVerticesLandAtTheOffsetOrAfterTheLastPassAndDrawAutoDrawsThem)
{
    // The image of the scene drawn directly, without a geometry shader.
    stream(nullptr, nullptr, 0);
    const std::vector<uint8_t> want = image();
    ASSERT_NE(want, std::vector<uint8_t>(W * W * 4, 0));

    ID3D11Buffer *so =
        buffer(3 * sizeof(scene), D3D11_BIND_STREAM_OUTPUT | D3D11_BIND_VERTEX_BUFFER);
    ASSERT_NE(so, nullptr);
    const D3D11_QUERY_DESC sd = {D3D11_QUERY_SO_STATISTICS, 0};
    ID3D11Query *stats = nullptr;
    ASSERT_EQ(device->CreateQuery(&sd, &stats), S_OK);
    EXPECT_EQ(stats->GetDataSize(), 16u);
    context->Begin(stats);
    stream(gs, so, 0);
    context->End(stats);
    // Rasterized stream 0: the target shows the scene as well.
    EXPECT_EQ(image(), want);
    D3D11_QUERY_DATA_SO_STATISTICS st = result<D3D11_QUERY_DATA_SO_STATISTICS>(stats);
    EXPECT_EQ(st.NumPrimitivesWritten, 2u);
    EXPECT_EQ(st.PrimitivesStorageNeeded, 2u);
    std::vector<uint8_t> got = read_buffer(so);
    EXPECT_EQ(slice(got, 0, sizeof(scene)), scene_bytes());
    EXPECT_EQ(slice(got, sizeof(scene), sizeof(scene)), std::vector<uint8_t>(sizeof(scene), 0));

    // Appended: the second pass goes on after the first.
    stream(gs, so, UINT32_MAX);
    got = read_buffer(so);
    EXPECT_EQ(slice(got, sizeof(scene), sizeof(scene)), scene_bytes());
    EXPECT_EQ(slice(got, 2 * sizeof(scene), sizeof(scene)), std::vector<uint8_t>(sizeof(scene), 0));
    ID3D11Buffer *back[2] = {};
    context->SOGetTargets(2, back);
    EXPECT_EQ(back[0], so);
    EXPECT_EQ(back[1], nullptr);
    safe_release(back[0]);

    // DrawAuto draws what was streamed: both passes' twelve vertices from
    // byte 0, the second pass's from byte 192.  (The count from an offset
    // is the counter less the offset; lavapipe 22.3 does not subtract it,
    // so that count is not checked: the six vertices past the written
    // data read zeros, which draw nothing.)
    ID3D11Buffer *none = nullptr;
    context->SOSetTargets(1, &none, nullptr);
    context->GSSetShader(nullptr, nullptr, 0);
    const D3D11_QUERY_DESC pd = {D3D11_QUERY_PIPELINE_STATISTICS, 0};
    ID3D11Query *pipeline = nullptr;
    ASSERT_EQ(device->CreateQuery(&pd, &pipeline), S_OK);
    for (UINT offset : {0u, UINT(sizeof(scene))}) {
        SCOPED_TRACE(offset);
        const float black[4] = {0, 0, 0, 0};
        context->ClearRenderTargetView(rtv, black);
        UINT stride = sizeof(Vertex);
        context->IASetVertexBuffers(0, 1, &so, &stride, &offset);
        context->Begin(pipeline);
        context->DrawAuto();
        context->End(pipeline);
        EXPECT_EQ(image(), want);
        const uint64_t vertices = result<D3D11_QUERY_DATA_PIPELINE_STATISTICS>(pipeline).IAVertices;
        if (offset == 0) {
            EXPECT_EQ(vertices, 12u);
        }
    }

    // A fresh offset restarts the writes there; what lies before stays.
    const std::vector<uint8_t> before = read_buffer(so);
    stream(gs, so, 2 * sizeof(Vertex));
    got = read_buffer(so);
    EXPECT_EQ(slice(got, 0, 2 * sizeof(Vertex)), slice(before, 0, 2 * sizeof(Vertex)));
    EXPECT_EQ(slice(got, 2 * sizeof(Vertex), sizeof(scene)), scene_bytes());
    EXPECT_EQ(slice(got, 2 * sizeof(Vertex) + sizeof(scene), sizeof(Vertex)),
              slice(before, 2 * sizeof(Vertex) + sizeof(scene), sizeof(Vertex)));
    pipeline->Release();
    stats->Release();
    so->Release();
}

TEST_F(D3D11StreamTest, ABufferTooSmallOverflowsItsStreamAndTheOverflowPredicateSkipsDraws)
{
    stream(nullptr, nullptr, 0);
    const std::vector<uint8_t> want = image();
    const std::vector<uint8_t> blank(W * W * 4, 0);
    // Room for one triangle of the two.
    ID3D11Buffer *small = buffer(3 * sizeof(Vertex), D3D11_BIND_STREAM_OUTPUT);
    ID3D11Buffer *large = buffer(sizeof(scene), D3D11_BIND_STREAM_OUTPUT);
    ASSERT_TRUE(small && large);
    struct Kind {
        D3D11_QUERY statistics, predicate;
    } kinds[] = {{D3D11_QUERY_SO_STATISTICS, D3D11_QUERY_SO_OVERFLOW_PREDICATE},
                 {D3D11_QUERY_SO_STATISTICS_STREAM0, D3D11_QUERY_SO_OVERFLOW_PREDICATE_STREAM0}};
    for (const Kind &k : kinds) {
        SCOPED_TRACE(k.statistics);
        ID3D11Query *stats = nullptr;
        ID3D11Predicate *overflowed = nullptr, *fitted = nullptr;
        const D3D11_QUERY_DESC sd = {k.statistics, 0}, pd = {k.predicate, 0};
        ASSERT_EQ(device->CreateQuery(&sd, &stats), S_OK);
        ASSERT_EQ(device->CreatePredicate(&pd, &overflowed), S_OK);
        ASSERT_EQ(device->CreatePredicate(&pd, &fitted), S_OK);
        EXPECT_EQ(overflowed->GetDataSize(), sizeof(BOOL));
        context->Begin(stats);
        context->Begin(overflowed);
        stream(gs, small, 0);
        context->End(overflowed);
        context->End(stats);
        context->Begin(fitted);
        stream(gs, large, 0);
        context->End(fitted);
        D3D11_QUERY_DATA_SO_STATISTICS st = result<D3D11_QUERY_DATA_SO_STATISTICS>(stats);
        EXPECT_EQ(st.NumPrimitivesWritten, 1u);
        EXPECT_EQ(st.PrimitivesStorageNeeded, 2u);
        EXPECT_EQ(result<BOOL>(overflowed), TRUE);
        EXPECT_EQ(result<BOOL>(fitted), FALSE);
        // Only the first triangle was written.
        std::vector<uint8_t> got = read_buffer(small);
        EXPECT_EQ(got, slice(scene_bytes(), 0, 3 * sizeof(Vertex)));

        struct Case {
            ID3D11Predicate *predicate;
            BOOL value;
            bool drawn;
        } cases[] = {{overflowed, TRUE, false},
                     {overflowed, FALSE, true},
                     {fitted, TRUE, true},
                     {fitted, FALSE, false}};
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message()
                         << (c.predicate == fitted ? "fitted " : "overflowed ") << c.value);
            // stream()'s own clear is predicated too.
            const float black[4] = {0, 0, 0, 0};
            context->ClearRenderTargetView(rtv, black);
            context->SetPredication(c.predicate, c.value);
            stream(nullptr, nullptr, 0);
            context->SetPredication(nullptr, FALSE);
            EXPECT_EQ(image(), c.drawn ? want : blank);
        }
        fitted->Release();
        overflowed->Release();
        stats->Release();
    }
    large->Release();
    small->Release();
}

TEST_F(D3D11StreamTest, WithoutARasterizedStreamOnlyTheBuffersAreWritten)
{
    ID3D11GeometryShader *unrasterized = nullptr;
    ASSERT_EQ(make_gs(D3D11_SO_NO_RASTERIZED_STREAM, &unrasterized), S_OK);
    ID3D11Buffer *so = buffer(sizeof(scene), D3D11_BIND_STREAM_OUTPUT);
    ASSERT_NE(so, nullptr);
    stream(unrasterized, so, 0);
    EXPECT_EQ(image(), std::vector<uint8_t>(W * W * 4, 0));
    EXPECT_EQ(read_buffer(so), scene_bytes());
    // Nor does it need a target to draw to.
    ID3D11Buffer *so2 = buffer(sizeof(scene), D3D11_BIND_STREAM_OUTPUT);
    ASSERT_NE(so2, nullptr);
    bind_scene(context, layout, vb, sizeof(Vertex), vs, ps, rtv, float(W), float(W));
    context->OMSetRenderTargets(0, nullptr, nullptr);
    context->GSSetShader(unrasterized, nullptr, 0);
    UINT zero = 0;
    context->SOSetTargets(1, &so2, &zero);
    context->Draw(6, 0);
    EXPECT_EQ(read_buffer(so2), scene_bytes());
    so2->Release();
    so->Release();
    unrasterized->Release();
}

// A vertex shader given as the stream-output shader: the bound vertex
// shader streams its own outputs with no geometry stage; one that does not
// write what the declaration reads streams nothing.
TEST_F(D3D11StreamTest, AVertexShaderAsTheStreamOutputShaderStreamsTheBoundVertexShadersOutputs)
{
    stream(nullptr, nullptr, 0);
    const std::vector<uint8_t> want = image();
    const std::vector<uint8_t> &vsc = dxbc_fixture("vs_passthrough").dxbc;
    const D3D11_SO_DECLARATION_ENTRY decl[] = {{0, "SV_POSITION", 0, 0, 4, 0},
                                               {0, "COLOR", 0, 0, 4, 0}};
    const UINT stride = sizeof(Vertex);
    ID3D11GeometryShader *pass = nullptr;
    ASSERT_EQ(device->CreateGeometryShaderWithStreamOutput(vsc.data(), vsc.size(), decl, 2, &stride,
                                                           1, 0, nullptr, &pass),
              S_OK);
    ID3D11Buffer *so = buffer(sizeof(scene), D3D11_BIND_STREAM_OUTPUT);
    ASSERT_NE(so, nullptr);
    stream(pass, so, 0);
    EXPECT_EQ(image(), want);
    EXPECT_EQ(read_buffer(so), scene_bytes());
    // A bound vertex shader without the colour output.
    const std::vector<uint8_t> &other = dxbc_fixture("vs_control_flow").dxbc;
    ID3D11VertexShader *position_only = nullptr;
    ASSERT_EQ(device->CreateVertexShader(other.data(), other.size(), nullptr, &position_only),
              S_OK);
    ID3D11Buffer *untouched = buffer(sizeof(scene), D3D11_BIND_STREAM_OUTPUT);
    ASSERT_NE(untouched, nullptr);
    bind_scene(context, layout, vb, sizeof(Vertex), position_only, ps, rtv, float(W), float(W));
    context->GSSetShader(pass, nullptr, 0);
    UINT zero = 0;
    context->SOSetTargets(1, &untouched, &zero);
    context->Draw(6, 0);
    EXPECT_EQ(read_buffer(untouched), std::vector<uint8_t>(sizeof(scene), 0));
    untouched->Release();
    position_only->Release();
    so->Release();
    pass->Release();
}

// Parts of a geometry shader's registers streamed: from a component past
// x, a register twice, one component of four, at a byte offset; each
// buffer holds the components the declaration names, vertex by vertex,
// and keeps its fill before the offset and past the vertices.
TEST_F(D3D11StreamTest, PartsOfRegistersStreamAsDeclaredAtEachEmit)
{
    struct Case {
        const char *name;
        std::vector<D3D11_SO_DECLARATION_ENTRY> decl;
        UINT stride, offset;
    } cases[] = {
        {"colour past x", {{0, "COLOR", 0, 1, 3, 0}}, 12, 0},
        {"one component of the position", {{0, "SV_POSITION", 0, 0, 1, 0}}, 4, 0},
        {"the colour twice, the position between",
         {{0, "COLOR", 0, 0, 4, 0}, {0, "SV_POSITION", 0, 2, 2, 0}, {0, "COLOR", 0, 2, 1, 0}},
         28,
         0},
        {"at byte 4", {{0, "COLOR", 0, 3, 1, 0}, {0, "SV_POSITION", 0, 0, 4, 0}}, 20, 4},
    };
    constexpr UINT kBytes = sizeof(scene) + 4;
    const std::vector<float> fill(kBytes / 4, 0.25f);
    const std::vector<uint8_t> &gsc = dxbc_fixture("gs_colour").dxbc;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        ID3D11GeometryShader *parts = nullptr;
        ASSERT_EQ(device->CreateGeometryShaderWithStreamOutput(gsc.data(), gsc.size(),
                                                               k.decl.data(), UINT(k.decl.size()),
                                                               &k.stride, 1, 0, nullptr, &parts),
                  S_OK);
        ID3D11Buffer *so = buffer(kBytes, D3D11_BIND_STREAM_OUTPUT, fill.data());
        ASSERT_NE(so, nullptr);
        stream(parts, so, k.offset);
        std::vector<float> want(k.offset / 4, 0.25f);
        for (const Vertex &v : scene) {
            for (const D3D11_SO_DECLARATION_ENTRY &e : k.decl) {
                const float *from = strcmp(e.SemanticName, "COLOR") ? v.pos : v.colour;
                want.insert(want.end(), from + e.StartComponent,
                            from + e.StartComponent + e.ComponentCount);
            }
        }
        want.resize(kBytes / 4, 0.25f);
        const std::vector<uint8_t> got = read_buffer(so);
        ASSERT_EQ(got.size(), kBytes);
        std::vector<float> floats(kBytes / 4);
        memcpy(floats.data(), got.data(), kBytes);
        EXPECT_EQ(floats, want);
        so->Release();
        parts->Release();
    }
}

// Outputs packed two to a register (TEXCOORD0 on o1.xy and TEXCOORD1 on
// o1.zw, TEXCOORD2 on o2.x and TEXCOORD3 on o2.yzw): StartComponent is the
// register's component, so an element past x streams from its own first
// component at that component's number, from its second at the next, and
// the two elements sharing a register stream each its own half.  A
// StartComponent counted from the element's first component names
// components the element does not have, and is refused.
TEST_F(D3D11StreamTest, PackedOutputsStreamFromTheirRegistersComponents)
{
    struct Case {
        const char *name;
        std::vector<D3D11_SO_DECLARATION_ENTRY> decl;
        std::vector<UINT> strides;
        UINT offset;
    } cases[] = {
        {"TEXCOORD1 from its first component", {{0, "TEXCOORD", 1, 2, 2, 0}}, {8}, 0},
        {"TEXCOORD1 from its second component", {{0, "TEXCOORD", 1, 3, 1, 0}}, {4}, 0},
        {"TEXCOORD3 from its first component", {{0, "TEXCOORD", 3, 1, 3, 0}}, {12}, 0},
        {"TEXCOORD3 from its second component", {{0, "TEXCOORD", 3, 2, 2, 0}}, {8}, 0},
        {"TEXCOORD0, the first element of its register", {{0, "TEXCOORD", 0, 0, 2, 0}}, {8}, 0},
        {"TEXCOORD0 from its second component", {{0, "TEXCOORD", 0, 1, 1, 0}}, {4}, 0},
        {"both elements of one register, the second first",
         {{0, "TEXCOORD", 1, 2, 2, 0}, {0, "TEXCOORD", 0, 0, 2, 0}},
         {16},
         0},
        {"both registers' elements and the position, into two buffers",
         {{0, "SV_POSITION", 0, 0, 4, 0},
          {0, "TEXCOORD", 3, 1, 3, 1},
          {0, "TEXCOORD", 1, 3, 1, 0},
          {0, "TEXCOORD", 2, 0, 1, 1}},
         {20, 16},
         0},
        {"at byte 4", {{0, "TEXCOORD", 2, 0, 1, 0}, {0, "TEXCOORD", 1, 2, 2, 0}}, {12}, 4},
    };
    const std::vector<uint8_t> &vsc = dxbc_fixture("vs_packed_outputs").dxbc;
    ID3D11VertexShader *packed = nullptr;
    ASSERT_EQ(device->CreateVertexShader(vsc.data(), vsc.size(), nullptr, &packed), S_OK);
    // What each output register holds for vertex V.
    auto registers = [](const Vertex &v) {
        return std::vector<std::vector<float>>{{v.pos[0], v.pos[1], v.pos[2], v.pos[3]},
                                               {v.colour[0], v.colour[1], v.colour[2], v.colour[3]},
                                               {v.colour[3], v.pos[0], v.pos[1], v.pos[2]}};
    };
    auto register_of = [](const D3D11_SO_DECLARATION_ENTRY &e) {
        return strcmp(e.SemanticName, "TEXCOORD") ? 0u : e.SemanticIndex < 2 ? 1u : 2u;
    };
    constexpr UINT kBytes = sizeof(scene) + 4;
    const std::vector<float> fill(kBytes / 4, 0.25f);
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        ID3D11GeometryShader *streamer = nullptr;
        ASSERT_EQ(device->CreateGeometryShaderWithStreamOutput(
                      vsc.data(), vsc.size(), k.decl.data(), UINT(k.decl.size()), k.strides.data(),
                      UINT(k.strides.size()), D3D11_SO_NO_RASTERIZED_STREAM, nullptr, &streamer),
                  S_OK);
        ID3D11Buffer *targets[2] = {buffer(kBytes, D3D11_BIND_STREAM_OUTPUT, fill.data()),
                                    buffer(kBytes, D3D11_BIND_STREAM_OUTPUT, fill.data())};
        ASSERT_TRUE(targets[0] && targets[1]);
        bind_scene(context, layout, vb, sizeof(Vertex), packed, nullptr, rtv, float(W), float(W));
        context->GSSetShader(streamer, nullptr, 0);
        const UINT offsets[2] = {k.offset, k.offset};
        context->SOSetTargets(2, targets, offsets);
        context->Draw(6, 0);
        context->SOSetTargets(0, nullptr, nullptr);
        for (UINT slot = 0; slot < 2; slot++) {
            SCOPED_TRACE(slot);
            std::vector<float> want(k.offset / 4, 0.25f);
            for (const Vertex &v : scene) {
                const std::vector<std::vector<float>> r = registers(v);
                for (const D3D11_SO_DECLARATION_ENTRY &e : k.decl) {
                    if (e.OutputSlot == slot) {
                        const std::vector<float> &from = r[register_of(e)];
                        want.insert(want.end(), from.begin() + e.StartComponent,
                                    from.begin() + e.StartComponent + e.ComponentCount);
                    }
                }
            }
            want.resize(kBytes / 4, 0.25f);
            const std::vector<uint8_t> got = read_buffer(targets[slot]);
            ASSERT_EQ(got.size(), kBytes);
            std::vector<float> floats(kBytes / 4);
            memcpy(floats.data(), got.data(), kBytes);
            EXPECT_EQ(floats, want);
        }
        targets[1]->Release();
        targets[0]->Release();
        streamer->Release();
    }
    // Components outside the element are refused: the first four are the
    // components a start counted from the element's first would name.
    const D3D11_SO_DECLARATION_ENTRY relative[][1] = {
        {{0, "TEXCOORD", 1, 0, 2, 0}}, {{0, "TEXCOORD", 1, 1, 1, 0}}, {{0, "TEXCOORD", 3, 0, 3, 0}},
        {{0, "TEXCOORD", 3, 0, 1, 0}}, {{0, "TEXCOORD", 0, 2, 2, 0}}, {{0, "TEXCOORD", 2, 1, 1, 0}},
    };
    for (const auto &decl : relative) {
        SCOPED_TRACE(testing::Message() << "TEXCOORD" << decl[0].SemanticIndex << " from "
                                        << int(decl[0].StartComponent));
        ID3D11GeometryShader *refused = nullptr;
        const UINT stride = 16;
        EXPECT_EQ(device->CreateGeometryShaderWithStreamOutput(
                      vsc.data(), vsc.size(), decl, 1, &stride, 1, D3D11_SO_NO_RASTERIZED_STREAM,
                      nullptr, &refused),
                  E_INVALIDARG);
        EXPECT_EQ(refused, nullptr);
        safe_release(refused);
    }
    packed->Release();
}

TEST_F(D3D11StreamTest, TargetsWithoutTheStreamOutputFlagOrOffsetsPastTheEndWriteNothing)
{
    // A vertex buffer not made for stream output is no target.
    ID3D11Buffer *plain = buffer(sizeof(scene), D3D11_BIND_VERTEX_BUFFER);
    ASSERT_NE(plain, nullptr);
    stream(gs, plain, 0);
    ID3D11Buffer *back = nullptr;
    context->SOGetTargets(1, &back);
    EXPECT_EQ(back, nullptr);
    EXPECT_EQ(read_buffer(plain), std::vector<uint8_t>(sizeof(scene), 0));
    // An offset past the end: nothing fits, nothing is written.
    ID3D11Buffer *so = buffer(sizeof(scene), D3D11_BIND_STREAM_OUTPUT);
    ASSERT_NE(so, nullptr);
    const D3D11_QUERY_DESC sd = {D3D11_QUERY_SO_STATISTICS, 0};
    ID3D11Query *stats = nullptr;
    ASSERT_EQ(device->CreateQuery(&sd, &stats), S_OK);
    context->Begin(stats);
    stream(gs, so, 0x40000000);
    context->End(stats);
    D3D11_QUERY_DATA_SO_STATISTICS st = result<D3D11_QUERY_DATA_SO_STATISTICS>(stats);
    EXPECT_EQ(st.NumPrimitivesWritten, 0u);
    EXPECT_EQ(st.PrimitivesStorageNeeded, 2u);
    EXPECT_EQ(read_buffer(so), std::vector<uint8_t>(sizeof(scene), 0));
    // More than four targets changes nothing.
    ID3D11Buffer *five[5] = {so, so, so, so, so};
    context->SOSetTargets(5, five, nullptr);
    context->SOGetTargets(1, &back);
    EXPECT_EQ(back, so);
    safe_release(back);
    // ClearState unbinds them.
    context->ClearState();
    context->SOGetTargets(1, &back);
    EXPECT_EQ(back, nullptr);
    stats->Release();
    so->Release();
    plain->Release();
}

} // namespace
