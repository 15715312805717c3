// Shader, input layout and state object creation through the device:
// every fixture by its own creation call, crafted containers and
// descriptions refused with E_INVALIDARG and nothing created, stream-output
// declarations against the output signature, and descriptions read back.
#include <math.h>

#include <vector>

#include "compat/d3d/d3d11-states.h"
#include "d3d-test-util.h"
#include "dxbc-fixtures.h"

using zuvo_d3d::ShaderStage;

namespace
{

// Checks the device's creation calls from outside, by HRESULT and by whether an object comes back.
// Each test pairs inputs with the result it expects, mostly as a table of rows run through one
// loop, with SCOPED_TRACE naming the failing row. Refused input must give E_INVALIDARG and leave
// the null out pointer null, while accepted input gives an object that is released before the next
// row. The state object test starts from an accepted description, changes it per case and, for
// some objects, reads the result back. The tests share no objects, but within one test later cases
// may reuse a description or pointer left by earlier ones.
HRESULT create(ID3D11Device *d, ShaderStage stage, const std::vector<uint8_t> &c,
               ID3D11DeviceChild **out)
{
    const void *p = c.data();
    SIZE_T n = c.size();
    switch (stage) {
    case ShaderStage::vertex:
        return d->CreateVertexShader(p, n, nullptr, reinterpret_cast<ID3D11VertexShader **>(out));
    case ShaderStage::pixel:
        return d->CreatePixelShader(p, n, nullptr, reinterpret_cast<ID3D11PixelShader **>(out));
    case ShaderStage::geometry:
        return d->CreateGeometryShader(p, n, nullptr,
                                       reinterpret_cast<ID3D11GeometryShader **>(out));
    case ShaderStage::hull:
        return d->CreateHullShader(p, n, nullptr, reinterpret_cast<ID3D11HullShader **>(out));
    case ShaderStage::domain:
        return d->CreateDomainShader(p, n, nullptr, reinterpret_cast<ID3D11DomainShader **>(out));
    case ShaderStage::compute:
        return d->CreateComputeShader(p, n, nullptr, reinterpret_cast<ID3D11ComputeShader **>(out));
    }
    // Reached only for a stage outside the six cases. E_FAIL equals none of the results the caller
    // expects (S_OK, S_FALSE, E_INVALIDARG), so a stage added without a case here shows up as a
    // failed expectation.
    return E_FAIL;
}

TEST_F(D3D11Test, ShadersOfEveryFixtureByTheirOwnCreationCallOnly)
{
    // Every fixture goes through all six calls, so each one gives one S_OK and five E_INVALIDARG.
    const ShaderStage stages[] = {ShaderStage::pixel, ShaderStage::vertex, ShaderStage::geometry,
                                  ShaderStage::hull,  ShaderStage::domain, ShaderStage::compute};
    for (const DxbcFixture &f : dxbc_fixtures()) {
        for (ShaderStage s : stages) {
            SCOPED_TRACE(testing::Message() << f.name << " as stage " << int(s));
            ID3D11DeviceChild *shader = nullptr;
            HRESULT want = s == f.stage ? S_OK : E_INVALIDARG;
            EXPECT_EQ(create(device, s, f.dxbc, &shader), want);
            EXPECT_EQ(shader != nullptr, want == S_OK);
            // Release comes from IUnknown, so the common ID3D11DeviceChild pointer is enough to
            // free a shader of any stage.
            if (shader) {
                shader->Release();
            }
        }
        // Without an out pointer: validated and compiled, nothing returned.
        EXPECT_EQ(create(device, f.stage, f.dxbc, nullptr), S_FALSE);
    }
    // Starts null and is passed to all three refused calls below, so the one null check after them
    // covers the three together.
    ID3D11VertexShader *vs = nullptr;
    EXPECT_EQ(device->CreateVertexShader(nullptr, 100, nullptr, &vs), E_INVALIDARG);
    const std::vector<uint8_t> &good = dxbc_fixture("vs_passthrough").dxbc;
    // One byte short of a container that is accepted at full length at the end of this test, so
    // only the length can be the cause.
    EXPECT_EQ(device->CreateVertexShader(good.data(), good.size() - 1, nullptr, &vs), E_INVALIDARG);
    // Bytes of a container that are not all there: the length is the
    // guest's, checked against the container's own size.
    std::vector<uint8_t> garbage(4096, 0xcd);
    EXPECT_EQ(device->CreateVertexShader(garbage.data(), garbage.size(), nullptr, &vs),
              E_INVALIDARG);
    EXPECT_EQ(vs, nullptr);
    // Still a working device.
    EXPECT_EQ(device->CreateVertexShader(good.data(), good.size(), nullptr, &vs), S_OK);
    vs->Release();
}

TEST_F(D3D11Test, GeometryShadersWithStreamOutputMatchTheOutputSignature)
{
    const std::vector<uint8_t> &gs = dxbc_fixture("gs_triangle").dxbc;
    const std::vector<uint8_t> &vs = dxbc_fixture("vs_passthrough").dxbc;
    // Entry fields are stream, semantic name, semantic index, start component, component count and
    // output slot. This one writes four floats, 16 bytes, to slot 0.
    D3D11_SO_DECLARATION_ENTRY pos = {0, "SV_POSITION", 0, 0, 4, 0};
    // Written in lower case on purpose of matching: the stream tests declare the same vertex
    // shader's output as COLOR, and both spellings must be accepted. It goes to slot 1, so a row
    // using it needs a second stride.
    D3D11_SO_DECLARATION_ENTRY colour = {0, "color", 0, 0, 4, 1};
    // A null semantic name skips components instead of writing them. Two components take 8 bytes,
    // so position plus gap needs 16 + 8 = 24: a stride of 24 passes and one of 16 is refused.
    D3D11_SO_DECLARATION_ENTRY gap = {0, nullptr, 0, 0, 2, 0};
    struct Row {
        const char *what;
        // Points at the fixture's bytes, which are bound by reference above and outlive the table.
        const std::vector<uint8_t> *code;
        std::vector<D3D11_SO_DECLARATION_ENTRY> entries;
        std::vector<UINT> strides;
        UINT rasterized;
        HRESULT want;
    };
    // One entry more than the 512 that Direct3D 11 allows in a declaration.
    std::vector<D3D11_SO_DECLARATION_ENTRY> many(513, pos);
    for (auto &e : many) {
        e.ComponentCount = 1;
    }
    // Limits behind the refused rows: streams are numbered 0 to 3, so rasterized stream 4 is out;
    // start 2 plus count 3 reaches component 5 of a four-component register; strides go up to 2048
    // in multiples of 4, which rules out 2052 and 18; and there are four buffers, so five strides
    // are too many.
    const Row rows[] = {
        {"position to buffer 0", &gs, {pos}, {16}, 0, S_OK},
        {"position with a gap", &gs, {pos, gap}, {24}, 0, S_OK},
        {"no rasterized stream", &gs, {pos}, {16}, D3D11_SO_NO_RASTERIZED_STREAM, S_OK},
        {"vertex shader pass-through", &vs, {pos, colour}, {16, 16}, 0, S_OK},
        {"rasterized stream 4", &gs, {pos}, {16}, 4, E_INVALIDARG},
        {"a semantic the shader lacks", &gs, {colour}, {16, 16}, 0, E_INVALIDARG},
        {"components beyond the element",
         &gs,
         {{0, "SV_POSITION", 0, 2, 3, 0}},
         {16},
         0,
         E_INVALIDARG},
        {"a stride above 2048", &gs, {pos}, {2052}, 0, E_INVALIDARG},
        {"a stride not a multiple of 4", &gs, {pos}, {18}, 0, E_INVALIDARG},
        {"entries wider than the stride", &gs, {pos, gap}, {16}, 0, E_INVALIDARG},
        {"five strides", &gs, {pos}, {16, 16, 16, 16, 16}, 0, E_INVALIDARG},
        {"a buffer without a stride", &gs, {pos, colour}, {16}, 0, E_INVALIDARG},
        {"stream 1 from a shader without streams",
         &gs,
         {{1, "SV_POSITION", 0, 0, 4, 0}},
         {16},
         0,
         E_INVALIDARG},
        {"513 entries", &gs, many, {2048}, 0, E_INVALIDARG},
        {"no entries", &gs, {}, {16}, 0, E_INVALIDARG},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        ID3D11GeometryShader *s = nullptr;
        EXPECT_EQ(device->CreateGeometryShaderWithStreamOutput(
                      row.code->data(), row.code->size(), row.entries.data(),
                      UINT(row.entries.size()), row.strides.data(), UINT(row.strides.size()),
                      row.rasterized, nullptr, &s),
                  row.want);
        // Ties the pointer to the result in both directions: success must give an object, and
        // refusal must not.
        EXPECT_EQ(s != nullptr, row.want == S_OK);
        if (s) {
            s->Release();
        }
    }
}

TEST_F(D3D11Test, InputLayoutsMatchTheVertexShaderInputs)
{
    const std::vector<uint8_t> &vs = dxbc_fixture("vs_passthrough").dxbc;
    // Four floats, 16 bytes, at offset 0 of slot 0. The refused variants further down are copies
    // of this element.
    const D3D11_INPUT_ELEMENT_DESC pos = {
        "POSITION", 0, DXGI_FORMAT_R32G32B32A32_FLOAT, 0, 0, D3D11_INPUT_PER_VERTEX_DATA, 0};
    // The only element in slot 1, so the append offset resolves to 0. A step rate of 3 moves on to
    // the next value after every three instances, which is legal only because the data is per
    // instance.
    const D3D11_INPUT_ELEMENT_DESC colour = {"color",
                                             0,
                                             DXGI_FORMAT_R8G8B8A8_UNORM,
                                             1,
                                             D3D11_APPEND_ALIGNED_ELEMENT,
                                             D3D11_INPUT_PER_INSTANCE_DATA,
                                             3};
    struct Row {
        const char *what;
        std::vector<D3D11_INPUT_ELEMENT_DESC> elements;
        HRESULT want;
    };
    // Direct3D 11 allows 32 input elements, so 33 is the first count over the limit.
    std::vector<D3D11_INPUT_ELEMENT_DESC> many;
    for (UINT i = 0; i < 33; i++) {
        D3D11_INPUT_ELEMENT_DESC e = pos;
        // Indices 0 to 32 keep the elements distinct, so none of them counts as a repeated
        // semantic. Element 5 also serves as the extra input that the shader does not read.
        e.SemanticIndex = i;
        many.push_back(e);
    }
    // Each copy gets one wrong field and is then paired with the valid colour element, so that
    // field is the only difference from the accepted first row.
    D3D11_INPUT_ELEMENT_DESC stepped = pos, odd = pos, far = pos, slot = pos, nameless = pos,
                             unknown = pos;
    // Per-vertex data must have a step rate of 0.
    stepped.InstanceDataStepRate = 1;
    // The format is made of 4-byte components, and 2 is not a multiple of 4.
    odd.AlignedByteOffset = 2;
    // The offset alone is below 2048, but the element ends at 2040 + 16 = 2056, so the check has
    // to include the element's size.
    far.AlignedByteOffset = 2040;
    // Input slots run from 0 to 31.
    slot.InputSlot = 32;
    nameless.SemanticName = nullptr;
    unknown.Format = DXGI_FORMAT(250);
    const Row rows[] = {
        {"position and an instanced colour", {pos, colour}, S_OK},
        {"extra elements the shader does not read", {pos, colour, many[5]}, S_OK},
        {"a missing input", {pos}, E_INVALIDARG},
        {"33 elements", many, E_INVALIDARG},
        {"the same semantic twice", {pos, colour, pos}, E_INVALIDARG},
        {"a step rate on per-vertex data", {stepped, colour}, E_INVALIDARG},
        {"an unaligned offset", {odd, colour}, E_INVALIDARG},
        {"past 2048 bytes", {far, colour}, E_INVALIDARG},
        {"slot 32", {slot, colour}, E_INVALIDARG},
        {"no name", {nameless, colour}, E_INVALIDARG},
        {"an unknown format", {unknown, colour}, E_INVALIDARG},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        ID3D11InputLayout *l = nullptr;
        EXPECT_EQ(device->CreateInputLayout(row.elements.data(), UINT(row.elements.size()),
                                            vs.data(), vs.size(), &l),
                  row.want);
        EXPECT_EQ(l != nullptr, row.want == S_OK);
        if (l) {
            l->Release();
        }
    }
    // The signature comes from a vertex shader only.
    const std::vector<uint8_t> &ps = dxbc_fixture("ps_colour").dxbc;
    ID3D11InputLayout *l = nullptr;
    // The same pair is accepted with the vertex shader above, so the pixel shader bytecode is what
    // gets refused here.
    D3D11_INPUT_ELEMENT_DESC both[] = {pos, colour};
    EXPECT_EQ(device->CreateInputLayout(both, 2, ps.data(), ps.size(), &l), E_INVALIDARG);
}

// The fields of a target's blend description (its padding is not part of
// it).
std::vector<uint32_t> fields(const D3D11_RENDER_TARGET_BLEND_DESC1 &t)
{
    // BOOL is a signed int, and a braced list does not allow narrowing it to uint32_t, hence the
    // two casts. Comparing whole vectors also makes a failure print all ten values.
    return {uint32_t(t.BlendEnable),
            uint32_t(t.LogicOpEnable),
            t.SrcBlend,
            t.DestBlend,
            t.BlendOp,
            t.SrcBlendAlpha,
            t.DestBlendAlpha,
            t.BlendOpAlpha,
            t.LogicOp,
            t.RenderTargetWriteMask};
}

// The Direct3D defaults, which pass.
D3D11_BLEND_DESC1 default_blend()
{
    // Returned by value, so every row changes its own fresh copy.
    return zuvo_d3d::blend_desc_of(nullptr);
}

TEST_F(D3D11Test, StateObjectsCheckEveryFieldAndGiveTheirDescriptionsBack)
{
    // Needed for the calls ending in 1, which take the descriptions with logic ops and a forced
    // sample count. QueryInterface adds a reference, which is released at the end of the test.
    ID3D11Device1 *d1 = nullptr;
    ASSERT_EQ(device->QueryInterface(IID_ID3D11Device1, reinterpret_cast<void **>(&d1)), S_OK);
    struct BlendRow {
        const char *what;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        void (*change)(D3D11_BLEND_DESC1 *);
        HRESULT want;
    } blend_rows[] = {
        {"defaults", [](D3D11_BLEND_DESC1 *) {}, S_OK},
        {"alpha blending",
         [](D3D11_BLEND_DESC1 *d) {
             d->RenderTarget[0].BlendEnable = TRUE;
             d->RenderTarget[0].SrcBlend = D3D11_BLEND_SRC_ALPHA;
             d->RenderTarget[0].DestBlend = D3D11_BLEND_INV_SRC_ALPHA;
         },
         S_OK},
        {"factor 12",
         [](D3D11_BLEND_DESC1 *d) {
             d->RenderTarget[0].BlendEnable = TRUE;
             // Falls in a gap of the enumeration, between D3D11_BLEND_SRC_ALPHA_SAT (11) and
             // D3D11_BLEND_BLEND_FACTOR (14), so comparing with the lowest and highest values
             // would not catch it.
             d->RenderTarget[0].SrcBlend = 12;
         },
         E_INVALIDARG},
        {"a colour factor for alpha",
         [](D3D11_BLEND_DESC1 *d) {
             d->RenderTarget[0].BlendEnable = TRUE;
             // 3 is D3D11_BLEND_SRC_COLOR, which is valid for SrcBlend but not for the alpha
             // factors.
             d->RenderTarget[0].SrcBlendAlpha = 3;
         },
         E_INVALIDARG},
        {"op 6",
         [](D3D11_BLEND_DESC1 *d) {
             d->RenderTarget[0].BlendEnable = TRUE;
             // Blend operations run from 1 (add) to 5 (max).
             d->RenderTarget[0].BlendOp = 6;
         },
         E_INVALIDARG},
        {"an invalid factor on a target that independent blending ignores",
         [](D3D11_BLEND_DESC1 *d) {
             d->RenderTarget[3].BlendEnable = TRUE;
             // Factors start at 1. Without independent blending target 0's settings apply to all
             // targets, so this one is not checked, yet the read-back below still expects the 0 to
             // come back unchanged.
             d->RenderTarget[3].SrcBlend = 0;
         },
         S_OK},
        {"the same with independent blending",
         [](D3D11_BLEND_DESC1 *d) {
             d->IndependentBlendEnable = TRUE;
             d->RenderTarget[3].BlendEnable = TRUE;
             d->RenderTarget[3].SrcBlend = 0;
         },
         E_INVALIDARG},
        {"a logic op", [](D3D11_BLEND_DESC1 *d) { d->RenderTarget[0].LogicOpEnable = TRUE; }, S_OK},
        {"a logic op with blending",
         [](D3D11_BLEND_DESC1 *d) {
             d->RenderTarget[0].LogicOpEnable = TRUE;
             // Blending and a logic op exclude each other on a target.
             d->RenderTarget[0].BlendEnable = TRUE;
         },
         E_INVALIDARG},
        {"logic op 16",
         [](D3D11_BLEND_DESC1 *d) {
             d->RenderTarget[0].LogicOpEnable = TRUE;
             // Logic ops run from 0 to 15, so 16 is the first invalid value.
             d->RenderTarget[0].LogicOp = 16;
         },
         E_INVALIDARG},
        {"write mask 0x10",
         [](D3D11_BLEND_DESC1 *d) { d->RenderTarget[0].RenderTargetWriteMask = 0x10; },
         E_INVALIDARG},
    };
    for (const BlendRow &row : blend_rows) {
        SCOPED_TRACE(row.what);
        D3D11_BLEND_DESC1 d = default_blend();
        row.change(&d);
        ID3D11BlendState1 *s = nullptr;
        EXPECT_EQ(d1->CreateBlendState1(&d, &s), row.want);
        if (s) {
            D3D11_BLEND_DESC1 back;
            s->GetDesc1(&back);
            EXPECT_EQ(back.AlphaToCoverageEnable, d.AlphaToCoverageEnable);
            EXPECT_EQ(back.IndependentBlendEnable, d.IndependentBlendEnable);
            // All eight targets are compared, including those that are ignored without independent
            // blending, so the object has to keep the description as given.
            for (int i = 0; i < 8; i++) {
                EXPECT_EQ(fields(back.RenderTarget[i]), fields(d.RenderTarget[i])) << i;
            }
            s->Release();
        }
    }
    // The Direct3D 11.0 call has no logic ops at all.
    D3D11_BLEND_DESC plain = {};
    // Targets 1 to 7 stay zero, and 0 is no valid blend factor. The description passes because
    // independent blending is off.
    plain.RenderTarget[0] = {TRUE,
                             D3D11_BLEND_SRC_ALPHA,
                             D3D11_BLEND_INV_SRC_ALPHA,
                             D3D11_BLEND_OP_ADD,
                             D3D11_BLEND_ONE,
                             D3D11_BLEND_ZERO,
                             D3D11_BLEND_OP_ADD,
                             0xf};
    ID3D11BlendState *bs = nullptr;
    ASSERT_EQ(device->CreateBlendState(&plain, &bs), S_OK);
    D3D11_BLEND_DESC back;
    bs->GetDesc(&back);
    const D3D11_RENDER_TARGET_BLEND_DESC &t = plain.RenderTarget[0], &u = back.RenderTarget[0];
    // The 11.0 target description has no logic op members, so FALSE and 0 fill those places on
    // both sides to let fields() compare the rest.
    EXPECT_EQ(fields({u.BlendEnable, FALSE, u.SrcBlend, u.DestBlend, u.BlendOp, u.SrcBlendAlpha,
                      u.DestBlendAlpha, u.BlendOpAlpha, 0, u.RenderTargetWriteMask}),
              fields({t.BlendEnable, FALSE, t.SrcBlend, t.DestBlend, t.BlendOp, t.SrcBlendAlpha,
                      t.DestBlendAlpha, t.BlendOpAlpha, 0, t.RenderTargetWriteMask}));
    bs->Release();
    // A null description is refused by the creation call, although blend_desc_of() turns null into
    // the defaults.
    EXPECT_EQ(device->CreateBlendState(nullptr, &bs), E_INVALIDARG);

    D3D11_DEPTH_STENCIL_DESC ds = {
        TRUE,
        D3D11_DEPTH_WRITE_MASK_ALL,
        D3D11_COMPARISON_LESS,
        TRUE,
        0xff,
        0xff,
        {D3D11_STENCIL_OP_KEEP, D3D11_STENCIL_OP_KEEP, 3, D3D11_COMPARISON_ALWAYS},
        {D3D11_STENCIL_OP_KEEP, D3D11_STENCIL_OP_KEEP, 3, D3D11_COMPARISON_ALWAYS}};
    ID3D11DepthStencilState *dss = nullptr;
    ASSERT_EQ(device->CreateDepthStencilState(&ds, &dss), S_OK);
    dss->Release();
    D3D11_DEPTH_STENCIL_DESC bad = ds;
    // Comparison functions run from 1 (never) to 8 (always).
    bad.DepthFunc = 9;
    EXPECT_EQ(device->CreateDepthStencilState(&bad, &dss), E_INVALIDARG);
    bad = ds;
    // Stencil operations start at 1. The front face stays valid, so this shows that the back face
    // is checked separately.
    bad.BackFace.StencilPassOp = 0;
    EXPECT_EQ(device->CreateDepthStencilState(&bad, &dss), E_INVALIDARG);
    // The invalid back face operation is deliberately still in place from the case above;
    // resetting the description first would leave nothing to ignore.
    bad.StencilEnable = FALSE; // ignored when stencil is off
    EXPECT_EQ(device->CreateDepthStencilState(&bad, &dss), S_OK);
    dss->Release();
    bad = ds;
    // The depth write mask is either 0 (zero) or 1 (all).
    bad.DepthWriteMask = 2;
    EXPECT_EQ(device->CreateDepthStencilState(&bad, &dss), E_INVALIDARG);

    D3D11_RASTERIZER_DESC1 rs = {
        D3D11_FILL_SOLID, D3D11_CULL_BACK, FALSE, 0, 0, 0, TRUE, FALSE, FALSE, FALSE, 4};
    ID3D11RasterizerState1 *rs1 = nullptr;
    ASSERT_EQ(d1->CreateRasterizerState1(&rs, &rs1), S_OK);
    D3D11_RASTERIZER_DESC1 rback;
    rs1->GetDesc1(&rback);
    EXPECT_EQ(rback.ForcedSampleCount, 4u);
    rs1->Release();
    // 2 is a power of two and still refused, so the check has to be against the allowed counts (0,
    // 1, 4, 8 and 16) and not a range.
    for (UINT n : {2u, 3u, 32u}) {
        rs.ForcedSampleCount = n;
        EXPECT_EQ(d1->CreateRasterizerState1(&rs, &rs1), E_INVALIDARG) << n;
    }
    // Back to an accepted value, so that the cull mode is the only thing wrong in the next call.
    rs.ForcedSampleCount = 0;
    // Cull modes run from 1 (none) to 3 (back).
    rs.CullMode = 4;
    EXPECT_EQ(d1->CreateRasterizerState1(&rs, &rs1), E_INVALIDARG);
    rs.CullMode = D3D11_CULL_NONE;
    // Every ordered comparison with NaN is false, so a check that only looks for values outside a
    // range would let it through.
    rs.SlopeScaledDepthBias = NAN;
    EXPECT_EQ(d1->CreateRasterizerState1(&rs, &rs1), E_INVALIDARG);

    // Three different address modes and four different border components, so fields swapped on the
    // way in or out show in the read-back.
    D3D11_SAMPLER_DESC sd = {D3D11_FILTER_ANISOTROPIC,
                             D3D11_TEXTURE_ADDRESS_BORDER,
                             D3D11_TEXTURE_ADDRESS_WRAP,
                             D3D11_TEXTURE_ADDRESS_CLAMP,
                             0,
                             16,
                             D3D11_COMPARISON_NEVER,
                             {0.25f, 0.5f, 0.75f, 1},
                             0,
                             3.402823466e+38f};
    ID3D11SamplerState *ss = nullptr;
    ASSERT_EQ(device->CreateSamplerState(&sd, &ss), S_OK);
    D3D11_SAMPLER_DESC sback;
    ss->GetDesc(&sback);
    // A byte comparison works here because every member is 4 bytes wide and the structure has no
    // padding, unlike the blend description.
    EXPECT_EQ(memcmp(&sback, &sd, sizeof(sd)), 0);
    ss->Release();
    // Has no expected result because every row must be refused. The limits tested are anisotropy 1
    // to 16, address modes 1 to 5 and a LOD bias below 16.
    struct SamplerRow {
        const char *what;
        void (*change)(D3D11_SAMPLER_DESC *);
    } sampler_rows[] = {
        {"anisotropy 17", [](D3D11_SAMPLER_DESC *d) { d->MaxAnisotropy = 17; }},
        {"anisotropic filter with anisotropy 0",
         [](D3D11_SAMPLER_DESC *d) { d->MaxAnisotropy = 0; }},
        {"filter 0x41", [](D3D11_SAMPLER_DESC *d) { d->Filter = 0x41; }},
        {"filter 0x100", [](D3D11_SAMPLER_DESC *d) { d->Filter = 0x100; }},
        {"address 6", [](D3D11_SAMPLER_DESC *d) { d->AddressV = 6; }},
        {"address 0", [](D3D11_SAMPLER_DESC *d) { d->AddressW = 0; }},
        {"a NaN border colour", [](D3D11_SAMPLER_DESC *d) { d->BorderColor[2] = NAN; }},
        {"a comparison filter with function 0",
         [](D3D11_SAMPLER_DESC *d) {
             // The base description uses a filter that does not compare, so the filter has to
             // change as well for the function to matter. 0 lies below the first comparison
             // function, 1.
             d->Filter = D3D11_FILTER_COMPARISON_MIN_MAG_MIP_LINEAR;
             d->ComparisonFunc = 0;
         }},
        {"a LOD bias of 16", [](D3D11_SAMPLER_DESC *d) { d->MipLODBias = 16; }},
        {"a NaN LOD limit", [](D3D11_SAMPLER_DESC *d) { d->MinLOD = NAN; }},
    };
    for (const SamplerRow &row : sampler_rows) {
        SCOPED_TRACE(row.what);
        // Starts from the description accepted above, so the refusal comes from the row's change.
        D3D11_SAMPLER_DESC d = sd;
        row.change(&d);
        // Before the first row this still holds the sampler released above, and the null check
        // after the call would fail on that old pointer.
        ss = nullptr;
        EXPECT_EQ(device->CreateSamplerState(&d, &ss), E_INVALIDARG);
        EXPECT_EQ(ss, nullptr);
    }
    EXPECT_EQ(device->CreateSamplerState(nullptr, &ss), E_INVALIDARG);
    d1->Release();
}

} // namespace
