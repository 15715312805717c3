// Direct3D 9 device state: a D3DSBT_ALL block's Apply restores every
// render, sampler and stage state, transform, light, clip plane, constant,
// stream, binding, viewport and scissor; a new device starts at Direct3D
// 9's defaults; values outside their enumeration are refused when a draw
// reads them; declarations and shader streams are checked at creation.
#include <math.h>

#include <vulkan/vulkan.h>

#include "compat/d3d/d3d9-state.h"
#include "d3d-test-util.h"
#include "sm3-fixtures.h"

using namespace zuvo_d3d;

namespace
{

// States are stored as 32-bit words, so a float state travels as its bit pattern. memcpy does this
// without breaking the aliasing rules, and 1.0f comes out as 0x3f800000.
uint32_t bits(float f)
{
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}

// Two different legal values of INFO, derived from SEED so that states
// do not all hold the same value.
void two_values(const D3D9StateInfo &info, uint32_t seed, uint32_t *a, uint32_t *b)
{
    // The result depends only on INFO and SEED, so set_all can write a value and expect_all_a can
    // later recompute it instead of having to store it.
    switch (info.kind) {
    case D3D9StateKind::any:
        *a = 0x1000 + seed;
        *b = 0x2000 + seed;
        break;
    // A is the end of the range that is not the default, so a state left at its default cannot
    // pass for a restored one. With lo 1, hi 3 and default 1, A is 3 and B is 1; with default 3, A
    // is 1 and B is 3.
    case D3D9StateKind::range:
        *a = info.lo == info.default_value ? info.hi : info.lo;
        *b = *a == info.lo ? info.hi : info.lo;
        break;
    // The same idea for a list of legal values: A is whichever of the first two entries is not the
    // default, and B is the other. The list therefore needs at least two entries.
    case D3D9StateKind::set:
        *a = info.values[info.values[0] == info.default_value ? 1 : 0];
        *b = info.values[info.values[0] == info.default_value ? 0 : 1];
        break;
    // The two values differ in sign whatever the seed is: seed 4 gives 6.5 and -4.25. The
    // fractions 2.5 and 0.25 are exact in binary, so comparing the bits is reliable.
    case D3D9StateKind::real:
        *a = bits(2.5f + float(seed));
        *b = bits(-0.25f - float(seed));
        break;
    // With a non-zero hi, the two values are 0x12 and 0x25, which share no set bit, so a leftover
    // bit from either one shows up in the comparison.
    case D3D9StateKind::mask:
        *a = info.hi ? 0x12 : info.lo;
        *b = info.hi ? 0x25 : 0x1;
        break;
    }
}

// Getters hand back null for an empty binding, so the callers below can pass on whatever they
// received without testing it first.
void safe_release(IUnknown *o)
{
    if (o) {
        o->Release();
    }
}

// Fills the matrix row by row with base to base + 15, so swapped rows or columns are noticed.
// These are small whole numbers, which floats hold exactly, and that allows the memcmp in
// expect_all_a.
D3DMATRIX matrix(float base)
{
    D3DMATRIX m;
    for (int i = 0; i < 16; i++) {
        m.m[i / 4][i % 4] = base + float(i);
    }
    return m;
}

// Sets every piece of state to its first (A) or second (B) value.
void set_all(IDirect3DDevice9 *d, bool a, IDirect3DVertexBuffer9 *vb, IDirect3DIndexBuffer9 *ib,
             IDirect3DVertexDeclaration9 *decl, IDirect3DTexture9 *tex, IDirect3DVertexShader9 *vs,
             IDirect3DPixelShader9 *ps)
{
    // One seed runs on through the render, sampler and stage loops. expect_all_a must walk the
    // same tables, samplers and stages in the same order, or its recomputed values will not match.
    uint32_t seed = 0;
    for (const D3D9StateInfo &i : d3d9_render_states()) {
        uint32_t va, vb2;
        two_values(i, seed++, &va, &vb2);
        // A failed ASSERT leaves only this helper, not the calling test, which carries on with the
        // state half set.
        ASSERT_EQ(d->SetRenderState(i.state, a ? va : vb2), D3D_OK) << i.name;
    }
    // Takes both ends and the middle of samplers 0 to 15, plus vertex samplers 257 and 260, which
    // lie in a separate number range.
    for (uint32_t s : {0u, 7u, 15u, 257u, 260u}) {
        for (const D3D9StateInfo &i : d3d9_sampler_states()) {
            uint32_t va, vb2;
            two_values(i, seed++, &va, &vb2);
            ASSERT_EQ(d->SetSamplerState(s, i.state, a ? va : vb2), D3D_OK) << i.name;
        }
    }
    for (uint32_t stage = 0; stage < 8; stage++) {
        for (const D3D9StateInfo &i : d3d9_stage_states()) {
            uint32_t va, vb2;
            two_values(i, seed++, &va, &vb2);
            ASSERT_EQ(d->SetTextureStageState(stage, i.state, a ? va : vb2), D3D_OK) << i.name;
        }
    }
    float base = a ? 1.0f : 100.0f;
    // View, projection, the first and last texture matrix, and world matrices at 256, 259 and 511,
    // the last index accepted. The index is added to the base, so a matrix stored in the wrong
    // slot is caught.
    for (uint32_t t : {2u, 3u, 16u, 23u, 256u, 259u, 511u}) {
        D3DMATRIX m = matrix(base + float(t));
        ASSERT_EQ(d->SetTransform(t, &m), D3D_OK);
    }
    D3DMATERIAL9 mat = {};
    mat.Power = base;
    mat.Diffuse = {base, 0, 0, 1};
    ASSERT_EQ(d->SetMaterial(&mat), D3D_OK);
    // The indices leave gaps on purpose, so lights have to be kept by their number and not by the
    // order in which they were set.
    for (DWORD l : {0u, 3u, 9u}) {
        D3DLIGHT9 light = {};
        light.Type = a ? 1 : 2;
        light.Range = base + float(l);
        ASSERT_EQ(d->SetLight(l, &light), D3D_OK);
        // In A, lights 0 and 9 are on and 3 is off; in B it is the reverse. Apply thus has to
        // switch lights off as well as on.
        ASSERT_EQ(d->LightEnable(l, a == (l != 3)), D3D_OK);
    }
    for (DWORD p = 0; p < 6; p++) {
        float plane[4] = {base, float(p), -base, 0.5f};
        ASSERT_EQ(d->SetClipPlane(p, plane), D3D_OK);
    }
    std::vector<float> f(256 * 4);
    // Every component gets its own number, so a register that is shifted or only partly copied
    // shows. At any one index A and B are 99 apart.
    for (size_t i = 0; i < f.size(); i++) {
        f[i] = base + float(i);
    }
    int ints[16 * 4];
    BOOL bools[16];
    for (int i = 0; i < 64; i++) {
        ints[i] = int(base) * 1000 + i;
    }
    for (int i = 0; i < 16; i++) {
        // The bool is promoted to 0 or 1 for the comparison: A sets the odd registers, B the even
        // ones.
        bools[i] = (i % 2) == a;
    }
    ASSERT_EQ(d->SetVertexShaderConstantF(0, f.data(), 256), D3D_OK);
    // The pixel constants start one register further into the same array, so pixel register 0
    // holds f[4] where vertex register 0 holds f[0], and mixing up the two sets is noticed. The
    // count is 255 because 4 + 255 * 4 uses up exactly the 1024 floats.
    ASSERT_EQ(d->SetPixelShaderConstantF(0, f.data() + 4, 255), D3D_OK);
    ASSERT_EQ(d->SetVertexShaderConstantI(0, ints, 16), D3D_OK);
    // Shifted by one register as above: 4 + 15 * 4 is the full 64 integers.
    ASSERT_EQ(d->SetPixelShaderConstantI(0, ints + 4, 15), D3D_OK);
    ASSERT_EQ(d->SetVertexShaderConstantB(0, bools, 16), D3D_OK);
    // Here the destination is shifted, not the source: bools[0] lands in register 1 and bools[14]
    // in register 15. The read in expect_all_a has to start at register 1 too.
    ASSERT_EQ(d->SetPixelShaderConstantB(1, bools, 15), D3D_OK);
    for (UINT s = 0; s < 32; s++) {
        // A binds the buffer to every third stream and null to the rest, yet gives each stream an
        // offset and stride. Those two must survive even where no buffer is bound.
        ASSERT_EQ(d->SetStreamSource(s, a && s % 3 == 0 ? vb : nullptr, a ? s * 4 : 0, a ? 16 : 8),
                  D3D_OK);
    }
    // A draws five instances: stream 0 carries the indexed data with the count, stream 1 advances
    // once per instance. B puts both back to 1, the default.
    ASSERT_EQ(d->SetStreamSourceFreq(0, a ? (D3D9_STREAMSOURCE_INDEXEDDATA | 5) : 1), D3D_OK);
    ASSERT_EQ(d->SetStreamSourceFreq(1, a ? (D3D9_STREAMSOURCE_INSTANCEDATA | 1) : 1), D3D_OK);
    ASSERT_EQ(d->SetIndices(a ? ib : nullptr), D3D_OK);
    ASSERT_EQ(d->SetVertexDeclaration(a ? decl : nullptr), D3D_OK);
    // Set after the declaration, and expect_all_a wants both back: decl from GetVertexDeclaration
    // and 0x142 from GetFVF. Setting the FVF must therefore leave the declaration readable.
    ASSERT_EQ(d->SetFVF(a ? 0x142 : 0x2), D3D_OK);
    // The texture sits on pixel sampler 3 in A and on vertex sampler 258 in B, so Apply has to
    // bind one slot and clear the other.
    ASSERT_EQ(d->SetTexture(3, a ? tex : nullptr), D3D_OK);
    ASSERT_EQ(d->SetTexture(258, a ? nullptr : tex), D3D_OK);
    ASSERT_EQ(d->SetVertexShader(a ? vs : nullptr), D3D_OK);
    ASSERT_EQ(d->SetPixelShader(a ? ps : nullptr), D3D_OK);
    D3DVIEWPORT9 vp = {a ? 1u : 2u, 3, 40, a ? 20u : 10u, a ? 0.25f : 0.0f, 0.75f};
    ASSERT_EQ(d->SetViewport(&vp), D3D_OK);
    RECT sc = {1, 2, a ? 30 : 20, 25};
    ASSERT_EQ(d->SetScissorRect(&sc), D3D_OK);
}

// Every Get answers the A values of set_all.
void expect_all_a(IDirect3DDevice9 *d, IDirect3DVertexBuffer9 *vb, IDirect3DIndexBuffer9 *ib,
                  IDirect3DVertexDeclaration9 *decl, IDirect3DTexture9 *tex,
                  IDirect3DVertexShader9 *vs, IDirect3DPixelShader9 *ps)
{
    // Starts at 0 and grows once per state, just as in set_all, so each two_values call here
    // repeats the one that wrote the state.
    uint32_t seed = 0;
    int checked = 0;
    for (const D3D9StateInfo &i : d3d9_render_states()) {
        uint32_t va, vb2, got = 0;
        two_values(i, seed++, &va, &vb2);
        EXPECT_EQ(d->GetRenderState(i.state, &got), D3D_OK);
        // EXPECT lets the walk go on after a mismatch, so one run names every state that was not
        // restored.
        EXPECT_EQ(got, va) << "render state " << i.name;
        checked++;
    }
    for (uint32_t s : {0u, 7u, 15u, 257u, 260u}) {
        for (const D3D9StateInfo &i : d3d9_sampler_states()) {
            uint32_t va, vb2, got = 0;
            two_values(i, seed++, &va, &vb2);
            EXPECT_EQ(d->GetSamplerState(s, i.state, &got), D3D_OK);
            EXPECT_EQ(got, va) << "sampler " << s << " " << i.name;
            checked++;
        }
    }
    for (uint32_t stage = 0; stage < 8; stage++) {
        for (const D3D9StateInfo &i : d3d9_stage_states()) {
            uint32_t va, vb2, got = 0;
            two_values(i, seed++, &va, &vb2);
            EXPECT_EQ(d->GetTextureStageState(stage, i.state, &got), D3D_OK);
            EXPECT_EQ(got, va) << "stage " << stage << " " << i.name;
            checked++;
        }
    }
    // The 5 and the 8 are the numbers of samplers and stages visited above; change them together
    // with those loops.
    EXPECT_EQ(checked, int(d3d9_render_states().size() + 5 * d3d9_sampler_states().size() +
                           8 * d3d9_stage_states().size()));
    for (uint32_t t : {2u, 3u, 16u, 23u, 256u, 259u, 511u}) {
        D3DMATRIX m, want = matrix(1.0f + float(t));
        EXPECT_EQ(d->GetTransform(t, &m), D3D_OK);
        EXPECT_EQ(memcmp(&m, &want, sizeof m), 0) << "transform " << t;
    }
    D3DMATERIAL9 mat;
    EXPECT_EQ(d->GetMaterial(&mat), D3D_OK);
    EXPECT_EQ(mat.Power, 1.0f);
    for (DWORD l : {0u, 3u, 9u}) {
        D3DLIGHT9 light;
        BOOL on;
        EXPECT_EQ(d->GetLight(l, &light), D3D_OK);
        EXPECT_EQ(light.Type, 1u);
        EXPECT_EQ(light.Range, 1.0f + float(l));
        EXPECT_EQ(d->GetLightEnable(l, &on), D3D_OK);
        EXPECT_EQ(on, l != 3 ? TRUE : FALSE) << "light " << l;
    }
    for (DWORD p = 0; p < 6; p++) {
        float plane[4];
        EXPECT_EQ(d->GetClipPlane(p, plane), D3D_OK);
        EXPECT_EQ(plane[0], 1.0f);
        EXPECT_EQ(plane[1], float(p));
    }
    std::vector<float> f(256 * 4);
    EXPECT_EQ(d->GetVertexShaderConstantF(0, f.data(), 256), D3D_OK);
    // The last component of register 255, so the whole range must have been captured: 1 + 1023 =
    // 1024.
    EXPECT_EQ(f[1023], 1.0f + 1023);
    EXPECT_EQ(d->GetPixelShaderConstantF(0, f.data(), 255), D3D_OK);
    // Pixel register 0 was written from f[4], which gives 5; a value of 1 would mean the vertex
    // constants were read.
    EXPECT_EQ(f[0], 1.0f + 4);
    int ints[64];
    EXPECT_EQ(d->GetVertexShaderConstantI(0, ints, 16), D3D_OK);
    EXPECT_EQ(ints[63], 1000 + 63);
    EXPECT_EQ(d->GetPixelShaderConstantI(0, ints, 15), D3D_OK);
    EXPECT_EQ(ints[0], 1000 + 4);
    BOOL bools[16];
    EXPECT_EQ(d->GetVertexShaderConstantB(0, bools, 16), D3D_OK);
    EXPECT_EQ(bools[1], TRUE);
    EXPECT_EQ(bools[0], FALSE);
    EXPECT_EQ(d->GetPixelShaderConstantB(1, bools, 15), D3D_OK);
    // The read starts at register 1, so bools[1] is register 2, which set_all filled from its own
    // bools[1], true in A.
    EXPECT_EQ(bools[1], TRUE);
    for (UINT s = 0; s < 32; s++) {
        IDirect3DVertexBuffer9 *b = nullptr;
        UINT offset, stride;
        EXPECT_EQ(d->GetStreamSource(s, &b, &offset, &stride), D3D_OK);
        EXPECT_EQ(b, s % 3 == 0 ? vb : nullptr) << "stream " << s;
        EXPECT_EQ(offset, s * 4);
        EXPECT_EQ(stride, 16u);
        // The getter adds a reference for its caller, which has to be given back or the buffer
        // outlives the test.
        safe_release(b);
    }
    UINT freq;
    EXPECT_EQ(d->GetStreamSourceFreq(0, &freq), D3D_OK);
    EXPECT_EQ(freq, D3D9_STREAMSOURCE_INDEXEDDATA | 5);
    EXPECT_EQ(d->GetStreamSourceFreq(1, &freq), D3D_OK);
    EXPECT_EQ(freq, D3D9_STREAMSOURCE_INSTANCEDATA | 1);
    IDirect3DIndexBuffer9 *i = nullptr;
    EXPECT_EQ(d->GetIndices(&i), D3D_OK);
    EXPECT_EQ(i, ib);
    safe_release(i);
    IDirect3DVertexDeclaration9 *dc = nullptr;
    EXPECT_EQ(d->GetVertexDeclaration(&dc), D3D_OK);
    EXPECT_EQ(dc, decl);
    safe_release(dc);
    DWORD fvf;
    EXPECT_EQ(d->GetFVF(&fvf), D3D_OK);
    EXPECT_EQ(fvf, 0x142u);
    IDirect3DBaseTexture9 *t = nullptr;
    EXPECT_EQ(d->GetTexture(3, &t), D3D_OK);
    // GetTexture answers with the base interface, so the expected pointer is converted to that
    // type before the two are compared.
    EXPECT_EQ(t, static_cast<IDirect3DBaseTexture9 *>(tex));
    safe_release(t);
    // t still holds the pointer from the call before, so finding null afterwards shows that the
    // getter really wrote the empty binding.
    EXPECT_EQ(d->GetTexture(258, &t), D3D_OK);
    EXPECT_EQ(t, nullptr);
    IDirect3DVertexShader9 *v = nullptr;
    EXPECT_EQ(d->GetVertexShader(&v), D3D_OK);
    EXPECT_EQ(v, vs);
    safe_release(v);
    IDirect3DPixelShader9 *p = nullptr;
    EXPECT_EQ(d->GetPixelShader(&p), D3D_OK);
    EXPECT_EQ(p, ps);
    safe_release(p);
    D3DVIEWPORT9 vp;
    EXPECT_EQ(d->GetViewport(&vp), D3D_OK);
    EXPECT_EQ(vp.X, 1u);
    EXPECT_EQ(vp.Height, 20u);
    EXPECT_EQ(vp.MinZ, 0.25f);
    RECT sc;
    EXPECT_EQ(d->GetScissorRect(&sc), D3D_OK);
    EXPECT_EQ(sc.right, 30);
}

// The end marker, stream 0xff with type 17. Element arrays are passed without a length, so it is
// what tells the device where to stop.
const D3DVERTEXELEMENT9 decl_end = {0xff, 0, 17, 0, 0, 0};

// Sets A, captures it, overwrites it with B, applies the block and expects A. It then repeats the
// Apply after dropping its own references to the captured objects.
TEST_F(D3D9Test, StateBlockApplyRestoresEveryState)
{
    IDirect3DVertexBuffer9 *vb = nullptr;
    IDirect3DIndexBuffer9 *ib = nullptr;
    IDirect3DTexture9 *tex = nullptr;
    ASSERT_EQ(device->CreateVertexBuffer(256, 0, 0, D3DPOOL_DEFAULT, &vb, nullptr), D3D_OK);
    ASSERT_EQ(device->CreateIndexBuffer(64, 0, D3DFMT_INDEX16, D3DPOOL_DEFAULT, &ib, nullptr),
              D3D_OK);
    ASSERT_EQ(device->CreateTexture(4, 4, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_DEFAULT, &tex, nullptr),
              D3D_OK);
    D3DVERTEXELEMENT9 elements[] = {{0, 0, 2, 0, 0, 0}, decl_end};
    IDirect3DVertexDeclaration9 *decl = nullptr;
    ASSERT_EQ(device->CreateVertexDeclaration(elements, &decl), D3D_OK);
    IDirect3DVertexShader9 *vs = nullptr;
    IDirect3DPixelShader9 *ps = nullptr;
    const auto &fixtures = sm3_hand_fixtures();
    // The fixtures are picked by position: number 0 must be a vertex shader and number 6 a pixel
    // shader, so reordering the table breaks this test.
    ASSERT_EQ(device->CreateVertexShader(fixtures[0].tokens.data(), &vs), D3D_OK);
    ASSERT_EQ(device->CreatePixelShader(fixtures[6].tokens.data(), &ps), D3D_OK);

    set_all(device, true, vb, ib, decl, tex, vs, ps);
    IDirect3DStateBlock9 *block = nullptr;
    // The block captures the state as it is at this call, so it must come after the A pass and
    // before the B pass.
    ASSERT_EQ(device->CreateStateBlock(D3DSBT_ALL, &block), D3D_OK);
    set_all(device, false, vb, ib, decl, tex, vs, ps);
    ASSERT_EQ(block->Apply(), D3D_OK);
    expect_all_a(device, vb, ib, decl, tex, vs, ps);

    // The block keeps what it captured alive: released here, still bound.
    set_all(device, false, vb, ib, decl, tex, vs, ps);
    // The B pass has just unbound the buffers on their A slots, the declaration and both shaders,
    // so after this loop the block's references have to keep those alive. The list type is spelled
    // out because the pointers are of different interface types.
    for (IUnknown *o : std::initializer_list<IUnknown *>{vb, ib, tex, decl, vs, ps}) {
        o->Release();
    }
    ASSERT_EQ(block->Apply(), D3D_OK);
    IDirect3DVertexDeclaration9 *dc = nullptr;
    ASSERT_EQ(device->GetVertexDeclaration(&dc), D3D_OK);
    ASSERT_NE(dc, nullptr);
    UINT n = 0;
    // With a null array the call only reports the count: one element plus the end marker makes 2.
    EXPECT_EQ(dc->GetDeclaration(nullptr, &n), D3D_OK);
    EXPECT_EQ(n, 2u);
    dc->Release();
    block->Release();
}

TEST_F(D3D9Test, NewDeviceStartsAtTheDefaults)
{
    for (const D3D9StateInfo &i : d3d9_render_states()) {
        // A value no default is expected to have, so a getter that succeeds without writing
        // anything fails the comparison.
        DWORD v = 0xdeadbeef;
        ASSERT_EQ(device->GetRenderState(i.state, &v), D3D_OK);
        // No depth buffer was asked for: ZENABLE is off.
        EXPECT_EQ(v, i.state == D3D9_RS_ZENABLE ? 0u : i.default_value) << i.name;
    }
    DWORD v;
    // The loop above compares the device with the table and would not notice a wrong entry in the
    // table itself. The plain numbers from here on check it independently.
    ASSERT_EQ(device->GetRenderState(D3D9_RS_CULLMODE, &v), D3D_OK);
    EXPECT_EQ(v, 3u); // D3DCULL_CCW
    ASSERT_EQ(device->GetTextureStageState(0, 1, &v), D3D_OK);
    EXPECT_EQ(v, 4u); // COLOROP MODULATE
    ASSERT_EQ(device->GetTextureStageState(1, 1, &v), D3D_OK);
    EXPECT_EQ(v, 1u); // DISABLE
    // This default is not one constant: each stage starts with the coordinate set of its own
    // number, so stage 5 answers 5.
    ASSERT_EQ(device->GetTextureStageState(5, 11, &v), D3D_OK);
    EXPECT_EQ(v, 5u); // TEXCOORDINDEX
    ASSERT_EQ(device->GetSamplerState(260, 10, &v), D3D_OK);
    EXPECT_EQ(v, 1u); // MAXANISOTROPY
    D3DMATRIX m;
    ASSERT_EQ(device->GetTransform(256 + 3, &m), D3D_OK);
    EXPECT_EQ(m.m[2][2], 1.0f);
    EXPECT_EQ(m.m[2][1], 0.0f);
    UINT freq;
    ASSERT_EQ(device->GetStreamSourceFreq(31, &freq), D3D_OK);
    EXPECT_EQ(freq, 1u);
    // An unset light enabled becomes the default directional light.
    ASSERT_EQ(device->LightEnable(2, TRUE), D3D_OK);
    D3DLIGHT9 light;
    ASSERT_EQ(device->GetLight(2, &light), D3D_OK);
    // Type 3 is directional; the default light is white and shines along +z.
    EXPECT_EQ(light.Type, 3u);
    EXPECT_EQ(light.Diffuse.r, 1.0f);
    EXPECT_EQ(light.Direction.z, 1.0f);
    // Enabling light 2 must not bring the lower indices into being: light 1 was never set, so
    // asking for it is still an error.
    EXPECT_EQ(device->GetLight(1, &light), D3DERR_INVALIDCALL);
}

// Works on a DeviceState9 directly, without a device, and so can plant values in its arrays by
// index. An empty string from d3d9_draw_state_error means the state can be drawn with.
TEST(D3D9State, DrawTimeRefusals)
{
    DeviceState9 s;
    d3d9_default_state(&s, true);
    ASSERT_EQ(d3d9_draw_state_error(s), "");
    float nan = NAN, inf = INFINITY;
    struct Row {
        const char *name;
        // A plain function pointer, so the lambdas cannot capture anything; the NaN and the
        // infinity are handed in as the two float arguments.
        void (*set)(DeviceState9 *, float, float);
        const char *error;
    } rows[] = {
        {"cull mode 7", [](DeviceState9 *s, float, float) { s->render_states[22] = 7; },
         "CULLMODE=0x7"},
        {"blend op 9", [](DeviceState9 *s, float, float) { s->render_states[171] = 9; },
         "BLENDOP=0x9"},
        {"separate alpha blend op 0",
         [](DeviceState9 *s, float, float) { s->render_states[209] = 0; }, "BLENDOPALPHA=0x0"},
        {"fill mode 0", [](DeviceState9 *s, float, float) { s->render_states[8] = 0; },
         "FILLMODE=0x0"},
        {"vertex blend 4", [](DeviceState9 *s, float, float) { s->render_states[151] = 4; },
         "VERTEXBLEND=0x4"},
        {"clip plane 6 enabled",
         [](DeviceState9 *s, float, float) { s->render_states[152] = 0x40; },
         "CLIPPLANEENABLE=0x40"},
        {"NaN fog start",
         [](DeviceState9 *s, float n, float) { memcpy(&s->render_states[36], &n, 4); },
         "FOGSTART=0x7fc00000"},
        {"infinite point size",
         [](DeviceState9 *s, float, float i) { memcpy(&s->render_states[154], &i, 4); },
         "POINTSIZE=0x7f800000"},
        {"negative infinite depth bias",
         [](DeviceState9 *s, float, float i) {
             // Negating infinity only sets the sign bit: 0x7f800000 becomes 0xff800000, the value
             // expected in the message.
             float m = -i;
             memcpy(&s->render_states[195], &m, 4);
         },
         "DEPTHBIAS=0xff800000"},
        {"filter 12", [](DeviceState9 *s, float, float) { s->sampler_states[3][6] = 12; },
         "sampler 3 MINFILTER=0xc"},
        {"filter 4 on a vertex sampler",
         [](DeviceState9 *s, float, float) { s->sampler_states[17][5] = 4; },
         "sampler 258 MAGFILTER=0x4"},
        {"address mode 0", [](DeviceState9 *s, float, float) { s->sampler_states[0][1] = 0; },
         "sampler 0 ADDRESSU=0x0"},
        {"colour op 27", [](DeviceState9 *s, float, float) { s->stage_states[2][1] = 27; },
         "stage 2 COLOROP=0x1b"},
        {"argument register 7", [](DeviceState9 *s, float, float) { s->stage_states[0][2] = 7; },
         "stage 0 COLORARG1=0x7"},
        {"argument modifier 0x40",
         [](DeviceState9 *s, float, float) { s->stage_states[0][27] = 0x41; },
         "stage 0 ALPHAARG0=0x41"},
        {"result into the texture",
         [](DeviceState9 *s, float, float) { s->stage_states[1][28] = 2; },
         "stage 1 RESULTARG=0x2"},
        {"coordinate set 8", [](DeviceState9 *s, float, float) { s->stage_states[4][11] = 8; },
         "stage 4 TEXCOORDINDEX=0x8"},
        {"coordinate generation 5",
         [](DeviceState9 *s, float, float) { s->stage_states[4][11] = 0x50000; },
         "stage 4 TEXCOORDINDEX=0x50000"},
        {"transform count 5", [](DeviceState9 *s, float, float) { s->stage_states[6][24] = 5; },
         "stage 6 TEXTURETRANSFORMFLAGS=0x5"},
        {"9 lights",
         [](DeviceState9 *s, float, float) {
             // Both flags are set on all nine, one more than the eight that may be enabled at
             // once.
             s->lights.resize(9);
             for (auto &l : s->lights) {
                 l.set = l.enabled = true;
             }
         },
         "more than 8 lights enabled"},
    };
    // Every row starts from fresh defaults, so the one value it changes is the only possible cause
    // of the error. The whole message is compared, including the name and the hexadecimal value.
    for (const Row &r : rows) {
        DeviceState9 t;
        d3d9_default_state(&t, false);
        r.set(&t, nan, inf);
        EXPECT_EQ(d3d9_draw_state_error(t), r.error) << r.name;
    }
    // The limits themselves pass.
    DeviceState9 t;
    d3d9_default_state(&t, false);
    t.render_states[171] = 5;
    // Six planes, bits 0 to 5; the row above with 0x40 sets the seventh.
    t.render_states[152] = 0x3f;
    // Entry 19 is vertex sampler 260: the vertex samplers follow the sixteen pixel samplers, so
    // 257 is entry 16.
    t.sampler_states[19][6] = 8;
    t.stage_states[7][1] = 26;
    // Two fields in one word: generation mode 4 in the upper half and coordinate set 7 in the
    // lower. The rows above go one past each, with 0x50000 and 8.
    t.stage_states[7][11] = 0x40007;
    // A transform count of 4 together with the projected flag 0x100, which must not be taken for
    // part of the count.
    t.stage_states[7][24] = 0x104;
    t.lights.resize(8);
    for (auto &l : t.lights) {
        l.set = l.enabled = true;
    }
    EXPECT_EQ(d3d9_draw_state_error(t), "");
}

TEST_F(D3D9Test, VertexDeclarationsOfEveryTypeAndTheRefusedOnes)
{
    // Types 0..16 on streams 0..16, each a TEXCOORD of its own index.
    std::vector<D3DVERTEXELEMENT9> all;
    for (uint8_t t = 0; t <= 16; t++) {
        // Odd types go on stream 31, the highest allowed, and even ones on the stream of their own
        // number. Usage indices end at 15 and a usage and index pair may appear once, so type 16
        // moves to usage 10, index 0.
        all.push_back({uint16_t(t % 2 ? 31 : t), uint16_t(t * 4), t, 0, uint8_t(t < 16 ? 5 : 10),
                       uint8_t(t % 16)});
    }
    all.push_back(decl_end);
    IDirect3DVertexDeclaration9 *d = nullptr;
    ASSERT_EQ(device->CreateVertexDeclaration(all.data(), &d), D3D_OK);
    std::vector<D3DVERTEXELEMENT9> back(all.size());
    UINT n = 0;
    ASSERT_EQ(d->GetDeclaration(nullptr, &n), D3D_OK);
    ASSERT_EQ(n, all.size());
    ASSERT_EQ(d->GetDeclaration(back.data(), &n), D3D_OK);
    // The element struct is 8 bytes without padding, so comparing bytes is exact; n includes the
    // end marker.
    EXPECT_EQ(memcmp(back.data(), all.data(), n * sizeof all[0]), 0);
    d->Release();
    for (uint8_t t = 0; t <= 16; t++) {
        ASSERT_NE(d3d9_decl_type(t), nullptr);
    }
    // Type 17 only serves in the end marker and has no size or format, so the lookup answers null.
    EXPECT_EQ(d3d9_decl_type(17), nullptr);
    EXPECT_EQ(d3d9_decl_type(5)->size, 4u);  // UBYTE4
    EXPECT_EQ(d3d9_decl_type(16)->size, 8u); // FLOAT16_4
    EXPECT_EQ(d3d9_decl_type(13)->vk_format, uint32_t(VK_FORMAT_A2B10G10R10_USCALED_PACK32));

    // 32 elements and the end marker pass; 33 without one do not.
    std::vector<D3DVERTEXELEMENT9> longest;
    // 32 distinct usage and index pairs: sixteen under usage 5, then sixteen under usage 10.
    for (uint8_t i = 0; i < 32; i++) {
        longest.push_back({0, uint16_t(i * 4), 0, 0, uint8_t(i < 16 ? 5 : 10), uint8_t(i % 16)});
    }
    longest.push_back(decl_end);
    ASSERT_EQ(device->CreateVertexDeclaration(longest.data(), &d), D3D_OK);
    d->Release();
    struct Row {
        const char *name;
        std::vector<D3DVERTEXELEMENT9> e;
    } rows[] = {
        {"no end marker in 33", std::vector<D3DVERTEXELEMENT9>(33, {0, 0, 0, 0, 0, 0})},
        {"type 18", {{0, 0, 18, 0, 0, 0}, decl_end}},
        {"type 17 inside", {{0, 0, 17, 0, 0, 0}, decl_end}},
        {"end marker of type 2", {{0xff, 0, 2, 0, 0, 0}}},
        {"stream 32", {{32, 0, 0, 0, 0, 0}, decl_end}},
        {"usage 14", {{0, 0, 0, 0, 14, 0}, decl_end}},
        {"usage index 16", {{0, 0, 0, 0, 5, 16}, decl_end}},
        {"usage twice", {{0, 0, 0, 0, 5, 1}, {1, 0, 0, 0, 5, 1}, decl_end}},
        {"tessellation method", {{0, 0, 0, 1, 0, 0}, decl_end}},
        {"offset 2", {{0, 2, 0, 0, 0, 0}, decl_end}},
    };
    // The first row's 33 elements differ in usage index so only the
    // missing marker refuses it.
    for (size_t i = 0; i < 33; i++) {
        rows[0].e[i].Usage = i < 16 ? 5 : 10;
        rows[0].e[i].UsageIndex = uint8_t(i % 16);
    }
    rows[0].e.push_back(decl_end); // a 34th element the check must not reach
    for (Row &r : rows) {
        // A non-null dummy that is never dereferenced; it shows that a refused call writes null to
        // its output instead of leaving it untouched.
        d = reinterpret_cast<IDirect3DVertexDeclaration9 *>(1);
        EXPECT_EQ(device->CreateVertexDeclaration(r.e.data(), &d), D3DERR_INVALIDCALL) << r.name;
        EXPECT_EQ(d, nullptr) << r.name;
    }
}

TEST_F(D3D9Test, ShadersAreCheckedAtCreation)
{
    // The stream back through GetFunction, then released.
    auto function_of = [](auto *shader, const std::vector<uint32_t> &want,
                          const std::string &name) {
        // GetFunction counts in bytes and the fixture in 32-bit tokens, hence the factor 4.
        UINT size = 0;
        ASSERT_EQ(shader->GetFunction(nullptr, &size), D3D_OK);
        ASSERT_EQ(size, want.size() * 4) << name;
        std::vector<uint32_t> back(want.size());
        ASSERT_EQ(shader->GetFunction(back.data(), &size), D3D_OK);
        EXPECT_EQ(back, want) << name;
        // The lambda gives up the caller's reference, so the shader must not be used after the
        // call.
        shader->Release();
    };
    for (const Sm3Fixture &f : sm3_hand_fixtures()) {
        // The first token names the stage in its upper half, 0xffff for pixel and 0xfffe for
        // vertex, and the version in its lower half.
        bool pixel = (f.tokens[0] >> 16) == 0xffff;
        IDirect3DVertexShader9 *vs = reinterpret_cast<IDirect3DVertexShader9 *>(1);
        IDirect3DPixelShader9 *ps = reinterpret_cast<IDirect3DPixelShader9 *>(1);
        // Created by its own stage's call; the other stage's refuses it.
        HRESULT vhr = device->CreateVertexShader(f.tokens.data(), &vs);
        HRESULT phr = device->CreatePixelShader(f.tokens.data(), &ps);
        ASSERT_EQ(pixel ? phr : vhr, D3D_OK) << f.name;
        EXPECT_EQ(pixel ? vhr : phr, D3DERR_INVALIDCALL) << f.name;
        // The two arms are of different interface types, so both are cast to void * to make the
        // conditional compile.
        EXPECT_EQ(pixel ? static_cast<void *>(vs) : static_cast<void *>(ps), nullptr) << f.name;
        if (pixel) {
            function_of(ps, f.tokens, f.name);
        } else {
            function_of(vs, f.tokens, f.name);
        }
    }
    // Refused: a comment past the end token, loop depth 5, a recursive call.
    using namespace sm3_asm;
    // In 0x0005fffe the upper half is the comment's length, five tokens, but only three follow,
    // the end token among them. In the last stream the main part calls label 0, whose body calls
    // label 0 again before it returns.
    std::vector<Tokens> refused = {
        {vs(2, 0), 0x0005fffe, 1, 2, end_token},
        {vs(1, 0), end_token},
        cat({{vs(2, 0)},
             op(true, 25, {src(LABEL, 0, 0)}),
             op(true, 28, {}),
             op(true, 30, {src(LABEL, 0, 0)}),
             op(true, 25, {src(LABEL, 0, 0)}),
             op(true, 28, {}),
             {end_token}}),
    };
    for (const Tokens &t : refused) {
        IDirect3DVertexShader9 *s = reinterpret_cast<IDirect3DVertexShader9 *>(1);
        EXPECT_EQ(device->CreateVertexShader(t.data(), &s), D3DERR_INVALIDCALL);
        EXPECT_EQ(s, nullptr);
    }
}

TEST_F(D3D9Test, ConstantRangesStreamsAndLightsAreBounded)
{
    float f[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(device->SetVertexShaderConstantF(255, f, 1), D3D_OK);
    // The start is legal but the range is not: registers 255 and 256 are asked for, and 255 is the
    // last.
    EXPECT_EQ(device->SetVertexShaderConstantF(255, f, 2), D3DERR_INVALIDCALL);
    // In 32 bits, 0xffffffff + 2 wraps round to 1, so a bounds check that merely adds start and
    // count would let this through.
    EXPECT_EQ(device->SetPixelShaderConstantF(0xffffffffu, f, 2), D3DERR_INVALIDCALL);
    EXPECT_EQ(device->SetVertexShaderConstantF(0, nullptr, 1), D3DERR_INVALIDCALL);
    EXPECT_EQ(device->GetPixelShaderConstantF(256, f, 1), D3DERR_INVALIDCALL);
    int i[4] = {};
    EXPECT_EQ(device->SetPixelShaderConstantI(16, i, 1), D3DERR_INVALIDCALL);
    EXPECT_EQ(device->SetVertexShaderConstantI(15, i, 1), D3D_OK);
    // 7 is true but not 1; reading it back must give exactly TRUE.
    BOOL b[2] = {7, 0}, got[2] = {};
    EXPECT_EQ(device->SetPixelShaderConstantB(14, b, 2), D3D_OK);
    EXPECT_EQ(device->GetPixelShaderConstantB(14, got, 2), D3D_OK);
    EXPECT_EQ(got[0], TRUE); // a B value is true when non-zero
    EXPECT_EQ(got[1], FALSE);
    EXPECT_EQ(device->SetVertexShaderConstantB(15, b, 2), D3DERR_INVALIDCALL);

    EXPECT_EQ(device->SetStreamSource(32, nullptr, 0, 0), D3DERR_INVALIDCALL);
    // Stream 0 may carry indexed data but not instance data, the two flags exclude each other, and
    // a count or divisor of zero is refused with or without a flag.
    struct {
        UINT stream, setting;
        HRESULT hr;
    } freqs[] = {
        {0, D3D9_STREAMSOURCE_INDEXEDDATA | 100, D3D_OK},
        {3, D3D9_STREAMSOURCE_INSTANCEDATA | 2, D3D_OK},
        {0, D3D9_STREAMSOURCE_INSTANCEDATA | 1, D3DERR_INVALIDCALL},
        {1, D3D9_STREAMSOURCE_INDEXEDDATA | D3D9_STREAMSOURCE_INSTANCEDATA | 1, D3DERR_INVALIDCALL},
        {1, D3D9_STREAMSOURCE_INSTANCEDATA, D3DERR_INVALIDCALL},
        {1, 0, D3DERR_INVALIDCALL},
        {32, 1, D3DERR_INVALIDCALL},
    };
    for (const auto &r : freqs) {
        EXPECT_EQ(device->SetStreamSourceFreq(r.stream, r.setting), r.hr)
            << r.stream << " 0x" << std::hex << r.setting;
    }

    D3DLIGHT9 light = {};
    light.Type = 1;
    EXPECT_EQ(device->SetLight(d3d9_light_index_cap - 1, &light), D3D_OK);
    EXPECT_EQ(device->SetLight(d3d9_light_index_cap, &light), D3DERR_INVALIDCALL);
    // Enabling an unset light creates it, so the index limit has to hold here as well as in
    // SetLight.
    EXPECT_EQ(device->LightEnable(0xffffffffu, TRUE), D3DERR_INVALIDCALL);
    light.Type = 4;
    EXPECT_EQ(device->SetLight(0, &light), D3DERR_INVALIDCALL);
    float plane[4] = {};
    EXPECT_EQ(device->SetClipPlane(6, plane), D3DERR_INVALIDCALL);
    D3DMATRIX m = {};
    // 4 falls in the gap between projection (3) and the first texture matrix (16); 512 is one past
    // the last world matrix.
    EXPECT_EQ(device->SetTransform(4, &m), D3DERR_INVALIDCALL);
    EXPECT_EQ(device->SetTransform(512, &m), D3DERR_INVALIDCALL);
    // 16, 256 and 261 are the numbers right next to the two legal ranges, 0 to 15 and 257 to 260.
    EXPECT_EQ(device->SetSamplerState(16, 1, 1), D3DERR_INVALIDCALL);
    EXPECT_EQ(device->SetSamplerState(256, 1, 1), D3DERR_INVALIDCALL);
    EXPECT_EQ(device->SetSamplerState(261, 1, 1), D3DERR_INVALIDCALL);
    EXPECT_EQ(device->SetSamplerState(0, 14, 1), D3DERR_INVALIDCALL);
    EXPECT_EQ(device->SetTextureStageState(8, 1, 1), D3DERR_INVALIDCALL);
    // 12 is a hole in the numbering of the stage states, not its end: higher states such as 24 and
    // 28 exist, so comparing with the maximum is not enough.
    EXPECT_EQ(device->SetTextureStageState(0, 12, 1), D3DERR_INVALIDCALL);
    // MultiplyTransform: M times the current matrix.
    D3DMATRIX scale = {}, translate = {};
    for (int k = 0; k < 4; k++) {
        scale.m[k][k] = k < 3 ? 2.0f : 1.0f;
        translate.m[k][k] = 1.0f;
    }
    translate.m[3][0] = 5.0f;
    ASSERT_EQ(device->SetTransform(2, &translate), D3D_OK);
    ASSERT_EQ(device->MultiplyTransform(2, &scale), D3D_OK);
    ASSERT_EQ(device->GetTransform(2, &m), D3D_OK);
    // The order shows in this element: scale times translate keeps the offset at 5, while
    // translate times scale would double it to 10.
    EXPECT_EQ(m.m[3][0], 5.0f); // scale first, then translate
    EXPECT_EQ(m.m[0][0], 2.0f);
}

} // namespace
