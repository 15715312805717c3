// Stream output as the adapter plans it from the guest's declarations, on
// the real renderer's Direct3D 11 device on lavapipe: the declaration list
// and strides the plan gives are the ones the renderer makes its
// stream-output geometry stage with, and the vertices streamed are read
// back from each target buffer.
#if defined(ZUVO_HAVE_D3D) && defined(ZUVO_TEST_LVP_ICD)
#include "lavapipe-fixture.h"
#include "compat/win32/d3d11.h"

#include "dxbc-fixtures.h"
#include "hw/display/svga3d/dx/pipeline.h"

#include <gtest/gtest.h>

#include <cstring>

namespace
{
constexpr float kFill = 0.123456f; // what a buffer holds before the draw

struct Vertex {
    float pos[4];
    float colour[4];
};

// The inline define's declarations (slot, register, mask), its strides,
// and what each target holds after three vertices.  Each target is bound
// at OFFSET.
struct SOCase {
    const char *name;
    std::vector<SVGA3dStreamOutputDeclarationEntry> decls;
    uint32_t strides[4];
    uint32_t offset = 0;
};

class VmvgaSOLavapipeTest : public VmvgaDXDeviceTest
{
  protected:
    ID3D11Buffer *buffer(UINT size, UINT bind, const void *data)
    {
        D3D11_BUFFER_DESC bd = {size, D3D11_USAGE_DEFAULT, bind, 0, 0, 0};
        D3D11_SUBRESOURCE_DATA init = {data, 0, 0};
        ID3D11Buffer *b = nullptr;
        EXPECT_EQ(device->CreateBuffer(&bd, &init, &b), S_OK);
        if (b) {
            objects.push_back(b);
        }
        return b;
    }
    // The COUNT floats of buffer B.
    std::vector<float> read(ID3D11Buffer *b, UINT count)
    {
        D3D11_BUFFER_DESC bd = {count * 4, D3D11_USAGE_STAGING, 0, D3D11_CPU_ACCESS_READ, 0, 0};
        ID3D11Buffer *staging = nullptr;
        std::vector<float> out(count, -1.0f);
        if (device->CreateBuffer(&bd, nullptr, &staging) != S_OK) {
            ADD_FAILURE() << "no staging buffer";
            return out;
        }
        objects.push_back(staging);
        context->CopyResource(staging, b);
        D3D11_MAPPED_SUBRESOURCE m = {};
        if (context->Map(staging, 0, D3D11_MAP_READ, 0, &m) != S_OK) {
            ADD_FAILURE() << "no map";
            return out;
        }
        memcpy(out.data(), m.pData, count * 4);
        context->Unmap(staging, 0);
        return out;
    }

    void stream_cases(const char *shader,
                      const std::vector<VMSVGA3DD3D10ShaderOutputSemantic> &outputs,
                      const std::vector<SOCase> &cases);
};

// What the fixtures' output registers hold for vertex V: the position in
// o0, the colour in o1 and, in the packed outputs' o2, the colour's w and
// the position's xyz.
std::vector<std::vector<float>> registers(const Vertex &v)
{
    return {{v.pos[0], v.pos[1], v.pos[2], v.pos[3]},
            {v.colour[0], v.colour[1], v.colour[2], v.colour[3]},
            {v.colour[3], v.pos[0], v.pos[1], v.pos[2]}};
}

// The floats the declarations DECLS stream into SLOT for vertex V.
std::vector<float> expected(const std::vector<SVGA3dStreamOutputDeclarationEntry> &decls,
                            uint32_t slot, const Vertex &v)
{
    const std::vector<std::vector<float>> r = registers(v);
    std::vector<float> out;
    for (const SVGA3dStreamOutputDeclarationEntry &d : decls) {
        for (uint32_t c = 0; c < 4 && d.outputSlot == slot; c++) {
            if (d.registerMask >> c & 1) {
                out.push_back(r.at(d.registerIndex)[c]);
            }
        }
    }
    return out;
}

// Each case's inline define planned against OUTPUTS, the output
// semantics of fixture SHADER, made the renderer's stream-output stage,
// and three vertices streamed through it into two targets.
void VmvgaSOLavapipeTest::stream_cases(
    const char *shader, const std::vector<VMSVGA3DD3D10ShaderOutputSemantic> &outputs,
    const std::vector<SOCase> &cases)
{
    const std::vector<uint8_t> &vsc = dxbc_fixture(shader).dxbc;
    ID3D11VertexShader *vs = nullptr;
    ASSERT_EQ(device->CreateVertexShader(vsc.data(), vsc.size(), nullptr, &vs), S_OK);
    objects.push_back(vs);
    const D3D11_INPUT_ELEMENT_DESC els[] = {
        {"POSITION", 0, DXGI_FORMAT_R32G32B32A32_FLOAT, 0, 0, D3D11_INPUT_PER_VERTEX_DATA, 0},
        {"COLOR", 0, DXGI_FORMAT_R32G32B32A32_FLOAT, 0, 16, D3D11_INPUT_PER_VERTEX_DATA, 0}};
    ID3D11InputLayout *layout = nullptr;
    ASSERT_EQ(device->CreateInputLayout(els, 2, vsc.data(), vsc.size(), &layout), S_OK);
    objects.push_back(layout);
    Vertex v[3];
    for (uint32_t i = 0; i < 3; i++) {
        const float f = float(i + 1);
        v[i] = {{f, 2 * f, 3 * f, 1}, {10 * f, 20 * f, 30 * f, 40 * f}};
    }
    ID3D11Buffer *input = buffer(sizeof(v), D3D11_BIND_VERTEX_BUFFER, v);
    ASSERT_NE(input, nullptr);
    constexpr uint32_t kFloats = 3 * 8 + 1; // three vertices of 32 bytes from byte 4
    const std::vector<float> fill(kFloats, kFill);

    for (const SOCase &k : cases) {
        SCOPED_TRACE(k.name);
        auto define = std::make_unique<SVGA3dCmdDXDefineStreamOutput>();
        *define = {};
        define->numOutputStreamEntries = uint32_t(k.decls.size());
        std::copy(k.decls.begin(), k.decls.end(), define->decl);
        memcpy(define->streamOutputStrideInBytes, k.strides, sizeof(k.strides));
        define->rasterizedStream = SVGA3D_INVALID_ID;
        SVGACOTableDXStreamOutputEntry entry;
        ASSERT_EQ(vmsvga3d_d3d10_stream_output_legacy_entry(define.get(), &entry), 1u);
        auto plan = std::make_unique<VMSVGA3DD3D10StreamOutputPlan>();
        ASSERT_TRUE(vmsvga3d_d3d10_stream_output_plan(&entry, entry.decl, outputs.data(),
                                                      uint32_t(outputs.size()), plan.get()));
        ASSERT_TRUE(plan->all_semantics_resolved);
        ID3D11GeometryShader *streamer = nullptr;
        ASSERT_EQ(device->CreateGeometryShaderWithStreamOutput(
                      vsc.data(), vsc.size(),
                      reinterpret_cast<const D3D11_SO_DECLARATION_ENTRY *>(plan->declarations),
                      plan->declaration_count,
                      plan->use_explicit_strides ? plan->strides : nullptr, plan->stride_count,
                      plan->rasterized_stream, nullptr, &streamer),
                  S_OK);
        objects.push_back(streamer);
        ID3D11Buffer *targets[2] = {buffer(kFloats * 4, D3D11_BIND_STREAM_OUTPUT, fill.data()),
                                    buffer(kFloats * 4, D3D11_BIND_STREAM_OUTPUT, fill.data())};
        ASSERT_TRUE(targets[0] && targets[1]);
        UINT stride = sizeof(Vertex), offset = 0, offsets[2] = {k.offset, k.offset};
        context->IASetInputLayout(layout);
        context->IASetVertexBuffers(0, 1, &input, &stride, &offset);
        context->IASetPrimitiveTopology(4); // triangle list
        context->VSSetShader(vs, nullptr, 0);
        context->GSSetShader(streamer, nullptr, 0);
        context->SOSetTargets(2, targets, offsets);
        context->OMSetRenderTargets(0, nullptr, nullptr);
        context->Draw(3, 0);
        context->SOSetTargets(0, nullptr, nullptr);
        for (uint32_t slot = 0; slot < 2; slot++) {
            SCOPED_TRACE(slot);
            const std::vector<float> got = read(targets[slot], kFloats);
            std::vector<float> want(k.offset / 4, kFill);
            for (const Vertex &x : v) {
                std::vector<float> one = expected(k.decls, slot, x);
                want.insert(want.end(), one.begin(), one.end());
            }
            // Past the streamed vertices the buffer keeps its fill.
            want.resize(kFloats, kFill);
            EXPECT_EQ(got, want);
        }
    }
}

TEST_F(VmvgaSOLavapipeTest, InlineDefinesStreamWhatTheyDeclareIntoEachTarget)
{
    const std::vector<SOCase> cases = {
        {"separate", {{0, 0, 0xF, 0, 0, 0}, {1, 1, 0xF, 0, 0, 0}}, {16, 16, 0, 0}},
        {"interleaved", {{0, 0, 0xF, 0, 0, 0}, {0, 1, 0xF, 0, 0, 0}}, {32, 0, 0, 0}},
        {"colour first", {{1, 1, 0xF, 0, 0, 0}, {0, 0, 0xF, 0, 0, 0}}, {16, 16, 0, 0}},
        // Parts of a register: from a component past x, the same register
        // twice, one component of four, into one buffer or two.
        {"components past x", {{0, 1, 0x6, 0, 0, 0}}, {8, 0, 0, 0}},
        {"one component of four", {{0, 1, 0x1, 0, 0, 0}}, {4, 0, 0, 0}},
        {"one component and the whole position",
         {{0, 1, 0x8, 0, 0, 0}, {0, 0, 0xF, 0, 0, 0}},
         {20, 0, 0, 0}},
        {"the colour twice", {{0, 1, 0xF, 0, 0, 0}, {0, 1, 0xF, 0, 0, 0}}, {32, 0, 0, 0}},
        {"interleaved parts",
         {{0, 1, 0x3, 0, 0, 0}, {0, 0, 0x3, 0, 0, 0}, {0, 1, 0xC, 0, 0, 0}, {0, 0, 0x4, 0, 0, 0}},
         {28, 0, 0, 0}},
        {"separate parts", {{0, 1, 0x2, 0, 0, 0}, {1, 1, 0xC, 0, 0, 0}}, {4, 8, 0, 0}},
        {"interleaved parts at byte 4",
         {{0, 1, 0x3, 0, 0, 0}, {0, 0, 0xF, 0, 0, 0}, {0, 1, 0x4, 0, 0, 0}},
         {28, 0, 0, 0},
         4},
    };
    stream_cases("vs_passthrough", {{0, 0xF, "SV_POSITION", 0}, {1, 0xF, "COLOR", 0}}, cases);
}

// Outputs packed two to a register, each an element of the signature:
// TEXCOORD0 on o1.xy and TEXCOORD1 on o1.zw, TEXCOORD2 on o2.x and
// TEXCOORD3 on o2.yzw.  A declaration's mask names the register's
// components, so an element past x streams from its first component and
// from its second, an element sharing its register streams only its own
// components, and a declaration across both elements of a register
// streams both.
TEST_F(VmvgaSOLavapipeTest, DeclarationsOfPackedOutputsStreamTheRegistersComponents)
{
    const std::vector<SOCase> cases = {
        {"TEXCOORD1 (o1.zw) from its first component", {{0, 1, 0xC, 0, 0, 0}}, {8, 0, 0, 0}},
        {"TEXCOORD1 from its second component", {{0, 1, 0x8, 0, 0, 0}}, {4, 0, 0, 0}},
        {"TEXCOORD3 (o2.yzw) from its first component", {{0, 2, 0xE, 0, 0, 0}}, {12, 0, 0, 0}},
        {"TEXCOORD3 from its second component", {{0, 2, 0xC, 0, 0, 0}}, {8, 0, 0, 0}},
        {"TEXCOORD3's first two components", {{0, 2, 0x6, 0, 0, 0}}, {8, 0, 0, 0}},
        {"TEXCOORD0 (o1.xy), sharing its register", {{0, 1, 0x3, 0, 0, 0}}, {8, 0, 0, 0}},
        {"TEXCOORD2 (o2.x), sharing its register", {{0, 2, 0x1, 0, 0, 0}}, {4, 0, 0, 0}},
        {"both elements of o1, the second first",
         {{0, 1, 0xC, 0, 0, 0}, {0, 1, 0x3, 0, 0, 0}},
         {16, 0, 0, 0}},
        {"the position and parts of both registers, into two buffers",
         {{0, 0, 0xF, 0, 0, 0}, {1, 2, 0xE, 0, 0, 0}, {0, 1, 0x8, 0, 0, 0}, {1, 2, 0x1, 0, 0, 0}},
         {20, 16, 0, 0}},
        {"at byte 4", {{0, 2, 0x1, 0, 0, 0}, {0, 1, 0xC, 0, 0, 0}}, {12, 0, 0, 0}, 4},
        // One declaration across the outputs of a register.
        {"o1 whole, across both its outputs", {{0, 1, 0xF, 0, 0, 0}}, {16, 0, 0, 0}},
        {"o2's x and y, across both its outputs", {{0, 2, 0x3, 0, 0, 0}}, {8, 0, 0, 0}},
        {"o2 whole and o1's y and z, into two buffers",
         {{1, 2, 0xF, 0, 0, 0}, {0, 1, 0x6, 0, 0, 0}, {1, 0, 0x1, 0, 0, 0}},
         {8, 20, 0, 0}},
    };
    stream_cases("vs_packed_outputs",
                 {{0, 0xF, "SV_POSITION", 0},
                  {1, 0x3, "TEXCOORD", 0},
                  {1, 0xC, "TEXCOORD", 1},
                  {2, 0x1, "TEXCOORD", 2},
                  {2, 0xE, "TEXCOORD", 3}},
                 cases);
}
} // namespace
#endif
