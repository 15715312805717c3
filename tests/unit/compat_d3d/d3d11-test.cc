// The Direct3D 11 side of the layer: clears of each colour format against
// the plain Vulkan reference, Map semantics (READ with DO_NOT_WAIT answers
// DXGI_ERROR_WAS_STILL_DRAWING while the copy is pending, WRITE_DISCARD
// renames), UpdateSubresource with a box, copies, resolves, queries,
// capability queries and crafted arguments.
#include <math.h>
#include <glib.h>

#include "d3d-test-util.h"
#include "vk-reference.h"

namespace
{

// One row ties a DXGI format to the Vulkan format with the same bytes in memory, so a texture
// cleared through Direct3D can be compared byte for byte with one cleared by the reference.
struct Dxgi {
    DXGI_FORMAT format;
    VkFormat vk;
    // Bytes per texel, not bits: it sizes both readbacks, so an 8x4 texture with bpp 16 gives 512
    // bytes.
    uint32_t bpp;
    // Picks both the clear colour and the member of the Vulkan clear value that carries it.
    bool integer;
};

// Names of packed formats run in opposite directions: DXGI lists components from the lowest bit,
// Vulkan's PACK16 and PACK32 names from the highest. So B5G6R5 pairs with R5G6B5_PACK16 and
// R10G10B10A2 with A2B10G10R10_PACK32. A new row has to match by bits and not by the order of the
// letters.
const Dxgi colour_formats[] = {
    {DXGI_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_UNORM, 4, false},
    {DXGI_FORMAT_R8G8B8A8_UNORM_SRGB, VK_FORMAT_R8G8B8A8_SRGB, 4, false},
    {DXGI_FORMAT_B8G8R8A8_UNORM, VK_FORMAT_B8G8R8A8_UNORM, 4, false},
    {DXGI_FORMAT_R8G8B8A8_SNORM, VK_FORMAT_R8G8B8A8_SNORM, 4, false},
    {DXGI_FORMAT_R8G8B8A8_UINT, VK_FORMAT_R8G8B8A8_UINT, 4, true},
    {DXGI_FORMAT_R10G10B10A2_UNORM, VK_FORMAT_A2B10G10R10_UNORM_PACK32, 4, false},
    {DXGI_FORMAT_R11G11B10_FLOAT, VK_FORMAT_B10G11R11_UFLOAT_PACK32, 4, false},
    {DXGI_FORMAT_R16G16B16A16_FLOAT, VK_FORMAT_R16G16B16A16_SFLOAT, 8, false},
    {DXGI_FORMAT_R16G16B16A16_UNORM, VK_FORMAT_R16G16B16A16_UNORM, 8, false},
    {DXGI_FORMAT_R32G32B32A32_FLOAT, VK_FORMAT_R32G32B32A32_SFLOAT, 16, false},
    {DXGI_FORMAT_R32G32_FLOAT, VK_FORMAT_R32G32_SFLOAT, 8, false},
    {DXGI_FORMAT_R32_FLOAT, VK_FORMAT_R32_SFLOAT, 4, false},
    {DXGI_FORMAT_R32_UINT, VK_FORMAT_R32_UINT, 4, true},
    {DXGI_FORMAT_R16G16_UNORM, VK_FORMAT_R16G16_UNORM, 4, false},
    {DXGI_FORMAT_R16_FLOAT, VK_FORMAT_R16_SFLOAT, 2, false},
    {DXGI_FORMAT_R8G8_UNORM, VK_FORMAT_R8G8_UNORM, 2, false},
    {DXGI_FORMAT_R8_UNORM, VK_FORMAT_R8_UNORM, 1, false},
    {DXGI_FORMAT_B5G6R5_UNORM, VK_FORMAT_R5G6B5_UNORM_PACK16, 2, false},
    {DXGI_FORMAT_B5G5R5A1_UNORM, VK_FORMAT_A1R5G5B5_UNORM_PACK16, 2, false},
};

// Clears an 8x4 target of each row through a render target view, reads it back and compares it
// with the same clear done in plain Vulkan. The expected bytes come from the reference, so the
// test holds no rounding or packing rules of its own.
TEST_F(D3D11Test, EachColourFormatClearsAndReadsBackAsTheReference)
{
    VkReference ref;
    ASSERT_TRUE(ref.ok());
    // 0.5 falls halfway between two steps in UNORM8 (127.5 of 255), so layer and reference have to
    // round the same way for the bytes to match.
    const float colour[4] = {0.75f, 0.25f, 0.125f, 0.5f};
    // ClearRenderTargetView takes floats even for integer formats. These are small whole numbers,
    // exact as floats, and at most 200, so they also fit the 8-bit channels of R8G8B8A8_UINT.
    const float integer_colour[4] = {7, 200, 3, 1};
    for (const auto &f : colour_formats) {
        SCOPED_TRACE(testing::Message() << "format " << f.format);
        UINT support = 0;
        ASSERT_EQ(device->CheckFormatSupport(f.format, &support), S_OK);
        // The capability bit is checked before the texture is made, so a format that is not
        // reported as renderable fails here and not as a confusing creation error below.
        ASSERT_TRUE(support & D3D11_FORMAT_SUPPORT_RENDER_TARGET);
        ID3D11Texture2D *t =
            texture(f.format, 8, 4, D3D11_USAGE_DEFAULT, D3D11_BIND_RENDER_TARGET, 0);
        ASSERT_NE(t, nullptr);
        ID3D11RenderTargetView *rtv = nullptr;
        ASSERT_EQ(device->CreateRenderTargetView(t, nullptr, &rtv), S_OK);
        context->ClearRenderTargetView(rtv, f.integer ? integer_colour : colour);
        std::vector<uint8_t> got = read_texture(t, f.format, 8, 4, f.bpp);
        VkClearColorValue v = {};
        for (int i = 0; i < 4; i++) {
            // VkClearColorValue is a union, so the member has to suit the format: an integer image
            // reads the uint32 words. Storing 7.0f through float32 would hand it the bit pattern
            // 0x40e00000 in place of 7.
            if (f.integer) {
                v.uint32[i] = uint32_t(integer_colour[i]);
            } else {
                v.float32[i] = colour[i];
            }
        }
        // Comparing whole vectors also checks the length: a readback that is short or still holds
        // row padding fails even if its leading bytes agree.
        EXPECT_EQ(got, ref.clear(f.vk, 8, 4, v, f.bpp));
        rtv->Release();
        t->Release();
    }
}

// Clears a target red, copies it to a staging texture and polls Map without waiting until the data
// arrives. The second half repeats the poll on the idle texture with a scripted pending answer.
TEST_F(D3D11Test, MapReadDoNotWaitIsPendingRightAfterACopyThenOk)
{
    ID3D11Texture2D *src = texture(DXGI_FORMAT_R8G8B8A8_UNORM, 16, 16, D3D11_USAGE_DEFAULT,
                                   D3D11_BIND_RENDER_TARGET, 0);
    ID3D11Texture2D *staging =
        texture(DXGI_FORMAT_R8G8B8A8_UNORM, 16, 16, D3D11_USAGE_STAGING, 0, D3D11_CPU_ACCESS_READ);
    ASSERT_TRUE(src && staging);
    ID3D11RenderTargetView *rtv = nullptr;
    ASSERT_EQ(device->CreateRenderTargetView(src, nullptr, &rtv), S_OK);
    const float red[4] = {1, 0, 0, 1};
    context->ClearRenderTargetView(rtv, red);
    context->CopyResource(staging, src);
    D3D11_MAPPED_SUBRESOURCE m = {};
    int still_drawing = 0;
    HRESULT hr;
    // Nothing here calls Flush, so the loop ends only if the recorded copy gets submitted by the
    // polling itself. A Map that only looked at the state of unsubmitted work would spin here for
    // good.
    while ((hr = context->Map(staging, 0, D3D11_MAP_READ, D3D11_MAP_FLAG_DO_NOT_WAIT, &m)) ==
           DXGI_ERROR_WAS_STILL_DRAWING) {
        still_drawing++;
        // A pending answer must not hand out a pointer: a caller that ignored the result could
        // otherwise read bytes the copy has not written yet.
        EXPECT_EQ(m.pData, nullptr);
    }
    ASSERT_EQ(hr, S_OK);
    // The first poll follows the copy directly and has to report it pending, however fast the
    // device is.
    EXPECT_GE(still_drawing, 1);
    ASSERT_NE(m.pData, nullptr);
    // 16 texels of 4 bytes, so the rows are expected without padding.
    EXPECT_EQ(m.RowPitch, 64u);
    for (int i = 0; i < 16 * 16; i++) {
        uint32_t v;
        // i / 16 is the row and i % 16 the column: i = 35 is row 2, column 3, at byte 2 * 64 + 3 *
        // 4 = 140. The address goes through RowPitch, as mapped rows have to be stepped by it.
        memcpy(&v, static_cast<uint8_t *>(m.pData) + (i / 16) * m.RowPitch + (i % 16) * 4, 4);
        // Red with full alpha is the bytes ff 00 00 ff, which a little-endian load turns into
        // 0xff0000ff.
        ASSERT_EQ(v, 0xff0000ffu);
    }
    context->Unmap(staging, 0);
    // A scripted pending report comes first even when the data is there.
    zuvo_d3d_test::script_pending(staging, 1);
    // The copy finished in the loop above, so this pending answer can come only from the script.
    // Its count of 1 is used up by this call, and the next Map succeeds.
    EXPECT_EQ(context->Map(staging, 0, D3D11_MAP_READ, D3D11_MAP_FLAG_DO_NOT_WAIT, &m),
              DXGI_ERROR_WAS_STILL_DRAWING);
    EXPECT_EQ(context->Map(staging, 0, D3D11_MAP_READ, D3D11_MAP_FLAG_DO_NOT_WAIT, &m), S_OK);
    context->Unmap(staging, 0);
    rtv->Release();
    src->Release();
    staging->Release();
}

// A dynamic buffer is filled with 0xab, read by a recorded copy, then discarded and filled with
// 0xcd before that copy has been waited for. The copy must still deliver 0xab, which works only if
// the discard moved the buffer to other storage.
TEST_F(D3D11Test, WriteDiscardRenamesABufferInUse)
{
    D3D11_BUFFER_DESC d = {
        256, D3D11_USAGE_DYNAMIC, D3D11_BIND_VERTEX_BUFFER, D3D11_CPU_ACCESS_WRITE, 0, 0};
    ID3D11Buffer *dynamic = nullptr, *dest = nullptr;
    ASSERT_EQ(device->CreateBuffer(&d, nullptr, &dynamic), S_OK);
    D3D11_BUFFER_DESC dd = {256, D3D11_USAGE_DEFAULT, D3D11_BIND_VERTEX_BUFFER, 0, 0, 0};
    ASSERT_EQ(device->CreateBuffer(&dd, nullptr, &dest), S_OK);
    D3D11_MAPPED_SUBRESOURCE m = {};
    ASSERT_EQ(context->Map(dynamic, 0, D3D11_MAP_WRITE_DISCARD, 0, &m), S_OK);
    // Kept only to compare addresses after the next discard; the pointer is not written through
    // once the buffer is unmapped.
    void *first = m.pData;
    memset(first, 0xab, 256);
    context->Unmap(dynamic, 0);
    // The copy reads the buffer in the batch being recorded.
    context->CopyResource(dest, dynamic);
    ASSERT_EQ(context->Map(dynamic, 0, D3D11_MAP_WRITE_DISCARD, 0, &m), S_OK);
    // The recorded copy still needs the first storage. Getting the same address back would let the
    // 0xcd fill below overwrite bytes the copy has yet to read.
    EXPECT_NE(m.pData, first);
    memset(m.pData, 0xcd, 256);
    context->Unmap(dynamic, 0);
    // NO_OVERWRITE keeps the current storage, so it has to show the 0xcd bytes of the latest
    // discard. Seeing 0xab would mean that the map went back to the storage from before the
    // rename.
    ASSERT_EQ(context->Map(dynamic, 0, D3D11_MAP_WRITE_NO_OVERWRITE, 0, &m), S_OK);
    EXPECT_EQ(static_cast<uint8_t *>(m.pData)[0], 0xcd);
    context->Unmap(dynamic, 0);
    // The copy saw the first storage's bytes.
    D3D11_BUFFER_DESC sd = {256, D3D11_USAGE_STAGING, 0, D3D11_CPU_ACCESS_READ, 0, 0};
    ID3D11Buffer *staging = nullptr;
    ASSERT_EQ(device->CreateBuffer(&sd, nullptr, &staging), S_OK);
    // The second copy is recorded after the first, so the staging buffer receives what the first
    // one put into dest.
    context->CopyResource(staging, dest);
    // Without DO_NOT_WAIT the Map returns once the copies are done, so no polling is needed.
    ASSERT_EQ(context->Map(staging, 0, D3D11_MAP_READ, 0, &m), S_OK);
    for (int i = 0; i < 256; i++) {
        // 0xcd here would mean that the copy was bound to the buffer's storage at execution and
        // not at the time it was recorded.
        ASSERT_EQ(static_cast<uint8_t *>(m.pData)[i], 0xab);
    }
    context->Unmap(staging, 0);
    // Default-usage resources have no CPU side.
    EXPECT_EQ(context->Map(dest, 0, D3D11_MAP_READ, 0, &m), E_INVALIDARG);
    staging->Release();
    dest->Release();
    dynamic->Release();
}

// Uploads a small box into a cleared texture, checks each byte inside and outside it, then copies
// the same box to the corner of a second texture. The last part issues five bad calls and expects
// the first texture to be unchanged.
TEST_F(D3D11Test, UpdateSubresourceWithABoxAndCopySubresourceRegionMoveTheRightBytes)
{
    ID3D11Texture2D *t = texture(DXGI_FORMAT_R8G8B8A8_UNORM, 16, 8, D3D11_USAGE_DEFAULT,
                                 D3D11_BIND_RENDER_TARGET, 0);
    ID3D11Texture2D *u = texture(DXGI_FORMAT_R8G8B8A8_UNORM, 16, 8, D3D11_USAGE_DEFAULT,
                                 D3D11_BIND_RENDER_TARGET, 0);
    ASSERT_TRUE(t && u);
    ID3D11RenderTargetView *rtv = nullptr;
    ASSERT_EQ(device->CreateRenderTargetView(t, nullptr, &rtv), S_OK);
    const float zero[4] = {0, 0, 0, 0};
    // The texels outside the box need known contents, since the loop below checks that they are
    // still zero.
    context->ClearRenderTargetView(rtv, zero);
    // 5x3 texels at (3,2) from rows 32 bytes apart.
    std::vector<uint8_t> data(32 * 3);
    // The values run from 1 to 96, so no source byte is zero or occurs twice. A byte that was not
    // written or came from the wrong place therefore differs from what is expected.
    for (size_t i = 0; i < data.size(); i++) {
        data[i] = uint8_t(i + 1);
    }
    // The order is left, top, front, right, bottom, back, and the last three are exclusive: 8 - 3
    // = 5 texels wide, 5 - 2 = 3 high, 1 deep.
    D3D11_BOX box = {3, 2, 0, 8, 5, 1};
    // The data pointer addresses the first texel of the box, not of the texture. A row uses 5 * 4
    // = 20 of its 32 bytes, so an upload that ignored the pitch would go wrong from the second row
    // on.
    context->UpdateSubresource(t, 0, &box, data.data(), 32, 0);
    std::vector<uint8_t> got = read_texture(t, DXGI_FORMAT_R8G8B8A8_UNORM, 16, 8, 4);
    for (uint32_t y = 0; y < 8; y++) {
        for (uint32_t x = 0; x < 16; x++) {
            bool in = x >= 3 && x < 8 && y >= 2 && y < 5;
            for (int c = 0; c < 4; c++) {
                // Subtracting the corner of the box gives the place in the source: texel (4,3),
                // channel 2 is data[1 * 32 + 1 * 4 + 2] = data[38], which holds 39.
                uint8_t want = in ? data[(y - 2) * 32 + (x - 3) * 4 + c] : 0;
                ASSERT_EQ(got[(y * 16 + x) * 4 + c], want) << x << "," << y;
            }
        }
    }
    // Region copy of the updated box to (0,0) of another texture.
    ID3D11RenderTargetView *urtv = nullptr;
    ASSERT_EQ(device->CreateRenderTargetView(u, nullptr, &urtv), S_OK);
    context->ClearRenderTargetView(urtv, zero);
    // The box is in source coordinates and the destination is given as a corner only, so the texel
    // at (3,2) in t lands at (0,0) in u.
    context->CopySubresourceRegion(u, 0, 0, 0, 0, t, 0, &box);
    got = read_texture(u, DXGI_FORMAT_R8G8B8A8_UNORM, 16, 8, 4);
    for (uint32_t y = 0; y < 3; y++) {
        for (uint32_t x = 0; x < 5; x++) {
            ASSERT_EQ(got[(y * 16 + x) * 4], data[y * 32 + x * 4]);
        }
    }
    // Row 3 lies just below the three copied rows, so this catches a copy that runs one row too
    // far.
    EXPECT_EQ(got[(3 * 16) * 4], 0);
    // Crafted: a box past the texture, pitch 0 over several rows, an
    // offset that wraps at 2^32: nothing is written.
    std::vector<uint8_t> before = read_texture(t, DXGI_FORMAT_R8G8B8A8_UNORM, 16, 8, 4);
    // The right edge is 17 in a texture 16 texels wide, one too many, while the left edge and the
    // rows are in range.
    D3D11_BOX past = {10, 0, 0, 17, 2, 1};
    context->UpdateSubresource(t, 0, &past, data.data(), 32, 0);
    context->UpdateSubresource(t, 0, &box, data.data(), 0, 0);
    context->UpdateSubresource(t, 1, nullptr, data.data(), 64, 0);
    // 0xfffffffc + 5 is 0x100000001, which wraps to 1 in 32 bits. A bounds check done in 32 bits
    // would see a right edge of 1 and let the copy through.
    context->CopySubresourceRegion(t, 0, 0xfffffffcu, 0, 0, u, 0, &box);
    context->CopySubresourceRegion(t, 0, 0, 0, 0, u, 0, &past);
    // One comparison covers the five calls above, since each of them targets t.
    EXPECT_EQ(read_texture(t, DXGI_FORMAT_R8G8B8A8_UNORM, 16, 8, 4), before);
    rtv->Release();
    urtv->Release();
    t->Release();
    u->Release();
}

// The clear gives all four samples of a texel the same colour, so their average is that colour,
// and a single-sample reference clear is the right thing to compare with.
TEST_F(D3D11Test, ResolveSubresourceOfAClearedTargetGivesTheClearColour)
{
    // The last argument is the sample count; the calls that leave it out make single-sample
    // textures.
    ID3D11Texture2D *ms = texture(DXGI_FORMAT_R8G8B8A8_UNORM, 8, 8, D3D11_USAGE_DEFAULT,
                                  D3D11_BIND_RENDER_TARGET, 0, 4);
    ID3D11Texture2D *single =
        texture(DXGI_FORMAT_R8G8B8A8_UNORM, 8, 8, D3D11_USAGE_DEFAULT, D3D11_BIND_RENDER_TARGET, 0);
    ASSERT_TRUE(ms && single);
    ID3D11RenderTargetView *rtv = nullptr;
    ASSERT_EQ(device->CreateRenderTargetView(ms, nullptr, &rtv), S_OK);
    // Times 255 these are 51, 102, 153 and 204, so each lands on a whole UNORM8 step and does not
    // depend on how ties are rounded.
    const float c[4] = {0.2f, 0.4f, 0.6f, 0.8f};
    context->ClearRenderTargetView(rtv, c);
    context->ResolveSubresource(single, 0, ms, 0, DXGI_FORMAT_R8G8B8A8_UNORM);
    VkReference ref;
    VkClearColorValue v = {};
    memcpy(v.float32, c, sizeof(c));
    EXPECT_EQ(read_texture(single, DXGI_FORMAT_R8G8B8A8_UNORM, 8, 8, 4),
              ref.clear(VK_FORMAT_R8G8B8A8_UNORM, 8, 8, v, 4));
    rtv->Release();
    ms->Release();
    single->Release();
}

// The sample quality a texture is made with: 0, or on a multisampled one
// the standard pattern (0xffffffff, which a guest's surface of the
// standard pattern asks for), cleared and resolved as quality 0 is; the
// centre pattern, other qualities and the standard pattern of a single
// sample are refused.
TEST_F(D3D11Test, MultisampledTexturesTakeQualityZeroOrTheStandardPattern)
{
    struct Case {
        UINT count, quality;
        HRESULT want;
    } cases[] = {
        {4, 0, S_OK},         {4, 0xffffffffu, S_OK},         {4, 0xfffffffeu, E_INVALIDARG},
        {4, 1, E_INVALIDARG}, {1, 0xffffffffu, E_INVALIDARG}, {1, 0, S_OK}};
    // One resolve target serves the whole loop: each accepted multisampled case writes over it in
    // full.
    ID3D11Texture2D *single =
        texture(DXGI_FORMAT_R8G8B8A8_UNORM, 8, 8, D3D11_USAGE_DEFAULT, D3D11_BIND_RENDER_TARGET, 0);
    ASSERT_NE(single, nullptr);
    const float c[4] = {0.2f, 0.4f, 0.6f, 0.8f};
    VkReference ref;
    VkClearColorValue v = {};
    memcpy(v.float32, c, sizeof(c));
    for (const Case &k : cases) {
        SCOPED_TRACE(testing::Message() << "count " << k.count << " quality " << k.quality);
        D3D11_TEXTURE2D_DESC td = {8,
                                   8,
                                   1,
                                   1,
                                   DXGI_FORMAT_R8G8B8A8_UNORM,
                                   {k.count, k.quality},
                                   D3D11_USAGE_DEFAULT,
                                   D3D11_BIND_RENDER_TARGET,
                                   0,
                                   0};
        ID3D11Texture2D *t = nullptr;
        // An expectation and not an assertion, so a wrong answer for one pair still lets the
        // remaining pairs run. The pointer starts null and tells below whether there is a texture
        // to use.
        EXPECT_EQ(device->CreateTexture2D(&td, nullptr, &t), k.want);
        // A refused texture leaves nothing to clear, and a single-sample one cannot be the source
        // of a resolve, so both end here after the creation result has been checked.
        if (!t || k.count == 1) {
            if (t) {
                t->Release();
            }
            continue;
        }
        ID3D11RenderTargetView *rtv = nullptr;
        ASSERT_EQ(device->CreateRenderTargetView(t, nullptr, &rtv), S_OK);
        context->ClearRenderTargetView(rtv, c);
        // For both accepted qualities the result must be the clear colour, so the standard pattern
        // may not change what a uniform clear resolves to.
        context->ResolveSubresource(single, 0, t, 0, DXGI_FORMAT_R8G8B8A8_UNORM);
        EXPECT_EQ(read_texture(single, DXGI_FORMAT_R8G8B8A8_UNORM, 8, 8, 4),
                  ref.clear(VK_FORMAT_R8G8B8A8_UNORM, 8, 8, v, 4));
        rtv->Release();
        t->Release();
    }
    single->Release();
}

// A depth-stencil clear read back through a staging copy: the bytes are
// DXGI's layout of each format (D24: depth in the low 24 bits, stencil in
// the high 8).
TEST_F(D3D11Test, DepthStencilClearsReadBackInTheFormatsLayout)
{
    const struct {
        DXGI_FORMAT format;
        float depth;
        uint8_t stencil;
        uint32_t bpp;
        // The bytes of one texel in memory order. Only the first bpp of them are compared; 4-byte
        // rows leave the rest at zero. Floats are little-endian: 7.0 clamps to 1.0, which is
        // 0x3f800000 and so 00 00 80 3f.
        uint8_t want[8];
    } rows[] = {
        {DXGI_FORMAT_D24_UNORM_S8_UINT, 1.0f, 0x5a, 4, {0xff, 0xff, 0xff, 0x5a}},
        {DXGI_FORMAT_D24_UNORM_S8_UINT, 0.0f, 0xa5, 4, {0x00, 0x00, 0x00, 0xa5}},
        // Depths outside [0, 1] clamp to its ends, a NaN to 0.
        {DXGI_FORMAT_D24_UNORM_S8_UINT, 2.5f, 0x01, 4, {0xff, 0xff, 0xff, 0x01}},
        {DXGI_FORMAT_D24_UNORM_S8_UINT, -1.0f, 0x02, 4, {0x00, 0x00, 0x00, 0x02}},
        {DXGI_FORMAT_D24_UNORM_S8_UINT, NAN, 0x03, 4, {0x00, 0x00, 0x00, 0x03}},
        {DXGI_FORMAT_D32_FLOAT, 7.0f, 0, 4, {0x00, 0x00, 0x80, 0x3f}},
        {DXGI_FORMAT_D32_FLOAT, -0.5f, 0, 4, {0x00, 0x00, 0x00, 0x00}},
        {DXGI_FORMAT_D32_FLOAT, 0.25f, 0, 4, {0x00, 0x00, 0x80, 0x3e}},
        // Float depth, then the stencil byte and 24 unused bits.
        {DXGI_FORMAT_D32_FLOAT_S8X24_UINT, 0.5f, 0x7e, 8, {0, 0, 0, 0x3f, 0x7e, 0, 0, 0}},
        {DXGI_FORMAT_D32_FLOAT_S8X24_UINT, 3.0f, 0x81, 8, {0, 0, 0x80, 0x3f, 0x81, 0, 0, 0}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(testing::Message() << "format " << row.format << " depth " << row.depth);
        ID3D11Texture2D *t =
            texture(row.format, 4, 4, D3D11_USAGE_DEFAULT, D3D11_BIND_DEPTH_STENCIL, 0);
        ASSERT_NE(t, nullptr);
        ID3D11DepthStencilView *dsv = nullptr;
        ASSERT_EQ(device->CreateDepthStencilView(t, nullptr, &dsv), S_OK);
        // Both clear flags are passed for each row, including D32_FLOAT, which has no stencil. Its
        // rows expect only the depth to show in the result.
        context->ClearDepthStencilView(dsv, D3D11_CLEAR_DEPTH | D3D11_CLEAR_STENCIL, row.depth,
                                       row.stencil);
        std::vector<uint8_t> got = read_texture(t, row.format, 4, 4, row.bpp);
        // Checked before the loop, which takes its bound from got: an empty or short readback
        // would otherwise pass with few or no bytes compared.
        ASSERT_EQ(got.size(), 16u * row.bpp);
        for (size_t i = 0; i < got.size(); i++) {
            // The clear is uniform, so each texel repeats the same pattern: with 8 bytes per
            // texel, byte 13 is compared with want[5].
            ASSERT_EQ(got[i], row.want[i % row.bpp]) << "byte " << i;
        }
        dsv->Release();
        t->Release();
    }
}

// Each typeless block format: a texture made from initial blocks reads
// them back unchanged through a staging copy of the same format, and takes
// a shader view of each typed member.
TEST_F(D3D11Test, TypelessBlockFormatsHoldTheirBlocks)
{
    const struct {
        DXGI_FORMAT typeless;
        // Size of one 4x4 block. It is 8 bytes for BC1 and BC4 and 16 for the other formats here,
        // and the row pitch below is derived from it.
        UINT block_bytes;
        DXGI_FORMAT views[2];
    } rows[] = {
        {DXGI_FORMAT_BC1_TYPELESS, 8, {DXGI_FORMAT_BC1_UNORM, DXGI_FORMAT_BC1_UNORM_SRGB}},
        {DXGI_FORMAT_BC2_TYPELESS, 16, {DXGI_FORMAT_BC2_UNORM, DXGI_FORMAT_BC2_UNORM_SRGB}},
        {DXGI_FORMAT_BC3_TYPELESS, 16, {DXGI_FORMAT_BC3_UNORM, DXGI_FORMAT_BC3_UNORM_SRGB}},
        {DXGI_FORMAT_BC4_TYPELESS, 8, {DXGI_FORMAT_BC4_UNORM, DXGI_FORMAT_BC4_SNORM}},
        {DXGI_FORMAT_BC5_TYPELESS, 16, {DXGI_FORMAT_BC5_UNORM, DXGI_FORMAT_BC5_SNORM}},
        {DXGI_FORMAT_BC6H_TYPELESS, 16, {DXGI_FORMAT_BC6H_UF16, DXGI_FORMAT_BC6H_SF16}},
        {DXGI_FORMAT_BC7_TYPELESS, 16, {DXGI_FORMAT_BC7_UNORM, DXGI_FORMAT_BC7_UNORM_SRGB}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(testing::Message() << "format " << row.typeless);
        // 8 x 8 texels: two rows of two blocks.
        const UINT pitch = 2 * row.block_bytes;
        std::vector<uint8_t> blocks(2 * pitch);
        for (size_t i = 0; i < blocks.size(); i++) {
            // 29 is odd, so the values repeat only after 256 bytes. The buffer holds at most 64,
            // so each byte differs from the others and a swapped block or row shows up.
            blocks[i] = uint8_t(i * 29 + 3);
        }
        D3D11_TEXTURE2D_DESC d = {};
        d.Width = 8;
        d.Height = 8;
        d.MipLevels = 1;
        d.ArraySize = 1;
        d.Format = row.typeless;
        d.SampleDesc = {1, 0};
        d.Usage = D3D11_USAGE_DEFAULT;
        d.BindFlags = D3D11_BIND_SHADER_RESOURCE;
        // The slice pitch is 0 because a 2D texture has no depth slices to step over.
        D3D11_SUBRESOURCE_DATA init = {blocks.data(), pitch, 0};
        ID3D11Texture2D *t = nullptr;
        ASSERT_EQ(device->CreateTexture2D(&d, &init, &t), S_OK);
        for (DXGI_FORMAT v : row.views) {
            D3D11_SHADER_RESOURCE_VIEW_DESC sd = {};
            sd.Format = v;
            sd.ViewDimension = D3D11_SRV_DIMENSION_TEXTURE2D;
            // Most detailed level 0, one level: the whole texture.
            sd.Texture2D = {0, 1};
            ID3D11ShaderResourceView *srv = nullptr;
            EXPECT_EQ(device->CreateShaderResourceView(t, &sd, &srv), S_OK) << "view " << v;
            // The check above does not stop the test, so a refused view arrives here as null and
            // must not be released.
            if (srv) {
                srv->Release();
            }
        }
        // The same description is turned into the staging copy's. Staging textures take no bind
        // flags and need CPU access, while the size and typeless format stay equal, as
        // CopyResource requires.
        d.Usage = D3D11_USAGE_STAGING;
        d.BindFlags = 0;
        d.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
        ID3D11Texture2D *staging = nullptr;
        ASSERT_EQ(device->CreateTexture2D(&d, nullptr, &staging), S_OK);
        context->CopyResource(staging, t);
        D3D11_MAPPED_SUBRESOURCE m = {};
        ASSERT_EQ(context->Map(staging, 0, D3D11_MAP_READ, 0, &m), S_OK);
        // The 8 texel rows are only two rows of blocks. They are compared one at a time because
        // the mapped pitch may be larger than the tight pitch of the source.
        for (UINT y = 0; y < 2; y++) {
            EXPECT_EQ(memcmp(static_cast<const uint8_t *>(m.pData) + y * m.RowPitch,
                             blocks.data() + y * pitch, pitch),
                      0)
                << "block row " << y;
        }
        context->Unmap(staging, 0);
        staging->Release();
        t->Release();
    }
}

// A typeless depth family's colour member and its depth-stencil members
// copy into each other byte for byte, both ways, through staging copies.
TEST_F(D3D11Test, TypelessDepthFamiliesCopyTheirBytes)
{
    const struct {
        DXGI_FORMAT typeless;
        // The member that exposes depth as colour comes first, the depth-stencil member second;
        // both have the texel size of the typeless format.
        DXGI_FORMAT depth[2];
        UINT bpp;
    } rows[] = {
        {DXGI_FORMAT_R24G8_TYPELESS,
         {DXGI_FORMAT_R24_UNORM_X8_TYPELESS, DXGI_FORMAT_D24_UNORM_S8_UINT},
         4},
        {DXGI_FORMAT_R32G8X24_TYPELESS,
         {DXGI_FORMAT_R32_FLOAT_X8X24_TYPELESS, DXGI_FORMAT_D32_FLOAT_S8X24_UINT},
         8},
    };
    constexpr UINT kW = 4, kH = 2;
    for (const auto &row : rows) {
        SCOPED_TRACE(testing::Message() << "family " << row.typeless);
        std::vector<uint8_t> want(kW * kH * row.bpp);
        for (UINT i = 0; i < kW * kH; i++) {
            uint8_t *t = &want[i * row.bpp];
            if (row.bpp == 4) {
                // Gives each texel its own 32 bits: i = 0 is 0x01020304 and i = 1 is 0x02040608 +
                // 0x08000000 = 0x0a040608. The top byte changes along with the lower three, so
                // depth and stencil are both exercised.
                uint32_t v = 0x01020304u * (i + 1) + 0x8000000u * i;
                memcpy(t, &v, 4);
            } else {
                // Eighths from 0 to 0.875 are exact in a float and lie inside the depth range, so
                // neither rounding nor clamping can alter them.
                float depth = float(i) / 8;
                memcpy(t, &depth, 4);
                // Bytes 5 to 7 of the texel are the unused 24 bits. They keep the zeros the vector
                // was created with, and the full comparison expects zeros back.
                t[4] = uint8_t(0x11 * i + 5);
            }
        }
        D3D11_TEXTURE2D_DESC d = {};
        d.Width = kW;
        d.Height = kH;
        d.MipLevels = 1;
        d.ArraySize = 1;
        d.Format = row.typeless;
        d.SampleDesc = {1, 0};
        // No bind flags are set, so the texture is not made for depth binding; the test after this
        // one covers that case.
        d.Usage = D3D11_USAGE_DEFAULT;
        D3D11_SUBRESOURCE_DATA init = {want.data(), kW * row.bpp, 0};
        ID3D11Texture2D *colour = nullptr;
        ASSERT_EQ(device->CreateTexture2D(&d, &init, &colour), S_OK);
        for (DXGI_FORMAT f : row.depth) {
            SCOPED_TRACE(testing::Message() << "member " << f);
            // Colour image into a depth-stencil staging texture.
            EXPECT_EQ(read_texture(colour, f, kW, kH, row.bpp), want);
            // And back: from a depth-stencil staging texture into a fresh
            // colour one.
            D3D11_TEXTURE2D_DESC sd = d;
            sd.Format = f;
            sd.Usage = D3D11_USAGE_STAGING;
            // The staging texture is created with initial data and then serves as the source of a
            // copy, the opposite direction to the readback above.
            sd.CPUAccessFlags = D3D11_CPU_ACCESS_READ | D3D11_CPU_ACCESS_WRITE;
            ID3D11Texture2D *staging = nullptr;
            ASSERT_EQ(device->CreateTexture2D(&sd, &init, &staging), S_OK);
            ID3D11Texture2D *fresh = nullptr;
            // A new texture without initial data for each member, so the expected bytes can have
            // reached it only through the copy that follows.
            ASSERT_EQ(device->CreateTexture2D(&d, nullptr, &fresh), S_OK);
            context->CopyResource(fresh, staging);
            EXPECT_EQ(read_texture(fresh, row.typeless, kW, kH, row.bpp), want);
            fresh->Release();
            staging->Release();
        }
        colour->Release();
    }
}

// A typeless depth family made for depth binding keeps depth and stencil
// in two planes: its Direct3D bytes (the depth-stencil member's packing)
// come back whole from a staging copy, in its own typeless format and in
// its members', and a staging buffer sized for the packed bytes is never
// written past by the stencil plane.
TEST_F(D3D11Test, DepthBoundTypelessFamiliesReadBackTheirBytes)
{
    const struct {
        DXGI_FORMAT typeless, member;
        UINT bpp;
    } rows[] = {
        {DXGI_FORMAT_R24G8_TYPELESS, DXGI_FORMAT_D24_UNORM_S8_UINT, 4},
        {DXGI_FORMAT_R32G8X24_TYPELESS, DXGI_FORMAT_D32_FLOAT_S8X24_UINT, 8},
    };
    constexpr UINT kW = 8, kH = 4;
    for (const auto &row : rows) {
        SCOPED_TRACE(testing::Message() << "family " << row.typeless);
        std::vector<uint8_t> want(kW * kH * row.bpp, 0);
        for (UINT i = 0; i < kW * kH; i++) {
            uint8_t *t = &want[i * row.bpp];
            if (row.bpp == 4) {
                // Stencil in the high byte, depth in the low 24 bits: i = 0 gives 0x5a010203. At i
                // = 31 the depth is 0x204060, still below 24 bits, so the mask drops nothing and
                // the stencil is 0x79.
                uint32_t v = (0x5aU + i) << 24 | (0x10203U * (i + 1) & 0xffffff);
                memcpy(t, &v, 4);
            } else {
                // Steps of 1/32 are exact in a float and end at 31/32, so depth can pass through
                // its own plane without loss.
                float depth = float(i) / 32;
                memcpy(t, &depth, 4);
                // The sum passes 255 from i = 15 on and the cast keeps the low byte: 17 * 15 + 5 =
                // 260 becomes 4. As 17 is odd, the 32 stencil values still all differ.
                t[4] = uint8_t(0x11 * i + 5);
            }
        }
        D3D11_TEXTURE2D_DESC d = {};
        d.Width = kW;
        d.Height = kH;
        d.MipLevels = 1;
        d.ArraySize = 1;
        d.Format = row.typeless;
        d.SampleDesc = {1, 0};
        d.Usage = D3D11_USAGE_DEFAULT;
        // This flag is what sets the test apart from the one above: the same typeless formats, now
        // with depth-stencil binding.
        d.BindFlags = D3D11_BIND_DEPTH_STENCIL;
        D3D11_SUBRESOURCE_DATA init = {want.data(), kW * row.bpp, 0};
        ID3D11Texture2D *depth = nullptr;
        ASSERT_EQ(device->CreateTexture2D(&d, &init, &depth), S_OK);
        EXPECT_EQ(read_texture(depth, row.typeless, kW, kH, row.bpp), want);
        // The second readback names the depth-stencil member where the first named the typeless
        // format; the bytes have to be the same through either.
        EXPECT_EQ(read_texture(depth, row.member, kW, kH, row.bpp), want);
        depth->Release();
    }
}

// GenerateMips fills the lower level with the average of the four texels
// above, within the filter's rounding, and leaves the top level alone; a
// typeless texture (whose integer Vulkan image cannot be filtered) is
// averaged through its UNORM view too, where a nearest pick would give
// one of the four texels.
TEST_F(D3D11Test, GenerateMipsFillsTheLowerLevelsFromTheTop)
{
    const struct {
        DXGI_FORMAT format, view;
        // Four RGBA texels and their average per channel. In the first row red is (0 + 40 + 80 +
        // 120) / 4 = 60; in the second blue is (96 + 32 + 32 + 96) / 4 = 64, a value none of its
        // texels has.
        uint8_t top[16], want[4];
    } rows[] = {
        {DXGI_FORMAT_R8G8B8A8_UNORM,
         DXGI_FORMAT_UNKNOWN,
         {0, 200, 8, 255, 40, 160, 8, 255, 80, 120, 8, 255, 120, 80, 8, 255},
         {60, 140, 8, 255}},
        {DXGI_FORMAT_R8G8B8A8_TYPELESS,
         DXGI_FORMAT_R8G8B8A8_UNORM,
         {200, 0, 96, 255, 0, 200, 32, 255, 0, 200, 32, 255, 200, 0, 96, 255},
         {100, 100, 64, 255}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.format);
        D3D11_TEXTURE2D_DESC d = {};
        d.Width = 2;
        d.Height = 2;
        d.MipLevels = 2;
        d.ArraySize = 1;
        d.Format = row.format;
        d.SampleDesc = {1, 0};
        d.Usage = D3D11_USAGE_DEFAULT;
        // Direct3D 11 accepts the GENERATE_MIPS flag only on textures with both of these bindings.
        d.BindFlags = D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE;
        d.MiscFlags = D3D11_RESOURCE_MISC_GENERATE_MIPS;
        ID3D11Texture2D *t = nullptr;
        ASSERT_EQ(device->CreateTexture2D(&d, nullptr, &t), S_OK);
        // Only level 0 is uploaded, with 2 texels of 4 bytes making the pitch of 8, so the
        // averages in level 1 have to come from GenerateMips.
        context->UpdateSubresource(t, 0, nullptr, row.top, 8, 0);
        D3D11_SHADER_RESOURCE_VIEW_DESC vd = {};
        vd.Format = row.view;
        vd.ViewDimension = D3D11_SRV_DIMENSION_TEXTURE2D;
        // Starts at level 0 and spans two levels: generation reads the first level of the view and
        // fills the others in it, so a view of one level would leave nothing to fill.
        vd.Texture2D = {0, 2};
        ID3D11ShaderResourceView *srv = nullptr;
        // DXGI_FORMAT_UNKNOWN is 0, so the typed row passes a null description and gets the
        // default view of the texture. A typeless texture has no format to default to and needs
        // the explicit one.
        ASSERT_EQ(device->CreateShaderResourceView(t, row.view ? &vd : nullptr, &srv), S_OK);
        context->GenerateMips(srv);
        ID3D11Texture2D *staging =
            texture(row.format, 1, 1, D3D11_USAGE_STAGING, 0, D3D11_CPU_ACCESS_READ);
        for (UINT level = 0; level < 2; level++) {
            // The top left texel. At level 1 that is the whole 1x1 level; at level 0 it is the
            // first of the four texels, so the first four bytes of top are the expected ones.
            const D3D11_BOX corner = {0, 0, 0, 1, 1, 1};
            context->CopySubresourceRegion(staging, 0, 0, 0, 0, t, level, &corner);
            D3D11_MAPPED_SUBRESOURCE m = {};
            ASSERT_EQ(context->Map(staging, 0, D3D11_MAP_READ, 0, &m), S_OK);
            const uint8_t *p = static_cast<const uint8_t *>(m.pData);
            const uint8_t *want = level ? row.want : row.top;
            for (int c = 0; c < 4; c++) {
                // Level 0 has to match exactly, as nothing may write to it; level 1 may be off by
                // one step for the filter's rounding.
                EXPECT_NEAR(p[c], want[c], level ? 1 : 0) << "level " << level << " channel " << c;
            }
            context->Unmap(staging, 0);
        }
        staging->Release();
        srv->Release();
        t->Release();
    }
}

// Takes each query kind through pending, a wrong size and completion. An unflushed batch has to
// keep answering S_FALSE under DONOTFLUSH, and a poll that may flush has to finish in the end.
TEST_F(D3D11Test, QueriesNeverBlockAndHonourDoNotFlush)
{
    // Each kind with the size of its result.
    const struct {
        D3D11_QUERY type;
        UINT size;
    } kinds[] = {{D3D11_QUERY_EVENT, 4},
                 {D3D11_QUERY_OCCLUSION, 8},
                 {D3D11_QUERY_TIMESTAMP, 8},
                 {D3D11_QUERY_TIMESTAMP_DISJOINT, 16},
                 {D3D11_QUERY_SO_STATISTICS, 16},
                 {D3D11_QUERY_SO_OVERFLOW_PREDICATE, 4},
                 {D3D11_QUERY_SO_STATISTICS_STREAM0, 16},
                 {D3D11_QUERY_SO_OVERFLOW_PREDICATE_STREAM0, 4}};
    for (const auto &k : kinds) {
        const D3D11_QUERY type = k.type;
        SCOPED_TRACE(type);
        D3D11_QUERY_DESC d = {type, 0};
        ID3D11Query *q = nullptr;
        ASSERT_EQ(device->CreateQuery(&d, &q), S_OK);
        EXPECT_EQ(q->GetDataSize(), k.size);
        // Begin is called for each kind, including events and timestamps, for which Direct3D needs
        // only End. The rest of the loop expects the same behaviour whether or not Begin means
        // anything for the kind.
        context->Begin(q);
        context->End(q);
        std::vector<uint8_t> data(q->GetDataSize());
        // Without a flush the work is never submitted: pending every time.
        for (int i = 0; i < 3; i++) {
            EXPECT_EQ(
                context->GetData(q, data.data(), UINT(data.size()), D3D11_ASYNC_GETDATA_DONOTFLUSH),
                S_FALSE);
        }
        // A size one byte too large is an error, not a pending answer, even though the query has
        // no result yet.
        EXPECT_EQ(context->GetData(q, data.data(), UINT(data.size()) + 1, 0), E_INVALIDARG);
        HRESULT hr;
        // With flags 0 GetData may submit the batch, which is what lets this loop end after the
        // polls above could not move it.
        while ((hr = context->GetData(q, data.data(), UINT(data.size()), 0)) == S_FALSE) {
        }
        EXPECT_EQ(hr, S_OK);
        if (type == D3D11_QUERY_TIMESTAMP_DISJOINT) {
            D3D11_QUERY_DATA_TIMESTAMP_DISJOINT dj;
            memcpy(&dj, data.data(), sizeof(dj));
            // One tick is a nanosecond at this frequency, so differences between timestamps need
            // no scaling.
            EXPECT_EQ(dj.Frequency, 1000000000u);
            EXPECT_FALSE(dj.Disjoint);
        }
        q->Release();
    }
}

// A poll that never flushes is answered "not yet" without asking the
// device while the batch runs, yet still learns of the batch's end: by
// itself once the batch is submitted (the first case, polled until done;
// a poll that never learned would run into the limit), and at once after
// a call that waited for a later batch (the second, one poll only).
TEST_F(D3D11Test, DoNotFlushPollsLearnOfTheEndOfTheirBatch)
{
    // The contents of the buffers do not matter. The copies only give the batches some work and,
    // in the second case, something for Map to wait for.
    D3D11_BUFFER_DESC bd = {256, D3D11_USAGE_DEFAULT, 0, 0, 0, 0};
    D3D11_BUFFER_DESC sd = {256, D3D11_USAGE_STAGING, 0, D3D11_CPU_ACCESS_READ, 0, 0};
    ID3D11Buffer *source = nullptr, *staging = nullptr;
    ASSERT_EQ(device->CreateBuffer(&bd, nullptr, &source), S_OK);
    ASSERT_EQ(device->CreateBuffer(&sd, nullptr, &staging), S_OK);
    for (bool after_wait : {false, true}) {
        SCOPED_TRACE(after_wait);
        for (D3D11_QUERY type : {D3D11_QUERY_EVENT, D3D11_QUERY_OCCLUSION}) {
            SCOPED_TRACE(type);
            D3D11_QUERY_DESC d = {type, 0};
            ID3D11Query *q = nullptr;
            ASSERT_EQ(device->CreateQuery(&d, &q), S_OK);
            context->Begin(q);
            context->CopyResource(staging, source);
            context->End(q);
            // The polls below may not submit anything themselves, so without this Flush the query
            // would stay pending for good.
            context->Flush();
            std::vector<uint8_t> data(q->GetDataSize());
            const UINT size = UINT(data.size());
            if (after_wait) {
                // This copy lies in a batch after the query's; the waiting
                // Map returns once that batch is done.
                context->CopyResource(staging, source);
                D3D11_MAPPED_SUBRESOURCE m = {};
                ASSERT_EQ(context->Map(staging, 0, D3D11_MAP_READ, 0, &m), S_OK);
                context->Unmap(staging, 0);
                // A single poll, not a loop: the wait on the later batch already proves that the
                // query's batch has ended, and the answer has to reflect that at once.
                EXPECT_EQ(context->GetData(q, data.data(), size, D3D11_ASYNC_GETDATA_DONOTFLUSH),
                          S_OK);
            } else {
                // Sixty seconds on a clock that wall clock changes do not move. If the poll never
                // learns of the end, hr is still S_FALSE after the limit and the check below
                // fails, so the test does not hang.
                const gint64 limit = g_get_monotonic_time() + 60 * G_USEC_PER_SEC;
                HRESULT hr;
                while ((hr = context->GetData(q, data.data(), size,
                                              D3D11_ASYNC_GETDATA_DONOTFLUSH)) == S_FALSE &&
                       g_get_monotonic_time() < limit) {
                    g_thread_yield();
                }
                EXPECT_EQ(hr, S_OK);
            }
            q->Release();
        }
    }
    staging->Release();
    source->Release();
}

// Checks the reported capabilities, then asks for textures beyond them to see that creation
// refuses what the queries deny.
TEST_F(D3D11Test, CapabilityAnswersAreTruthful)
{
    // Starts at a value no check expects, so a call that returned S_OK without writing its result
    // would be noticed.
    UINT levels = 9;
    EXPECT_EQ(device->CheckMultisampleQualityLevels(DXGI_FORMAT_R8G8B8A8_UNORM, 4, &levels), S_OK);
    // One level means that quality 0 is the only ordinary quality for four samples, in line with
    // the refusal of quality 1 in the sample quality test.
    EXPECT_EQ(levels, 1u);
    for (UINT n : {2u, 8u}) {
        // A sample count that is not supported is no error: the call succeeds and reports zero
        // quality levels.
        EXPECT_EQ(device->CheckMultisampleQualityLevels(DXGI_FORMAT_R8G8B8A8_UNORM, n, &levels),
                  S_OK);
        EXPECT_EQ(levels, 0u);
    }
    UINT s = 0;
    ASSERT_EQ(device->CheckFormatSupport(DXGI_FORMAT_D24_UNORM_S8_UINT, &s), S_OK);
    EXPECT_TRUE(s & D3D11_FORMAT_SUPPORT_DEPTH_STENCIL);
    EXPECT_FALSE(s & D3D11_FORMAT_SUPPORT_RENDER_TARGET);
    ASSERT_EQ(device->CheckFormatSupport(DXGI_FORMAT_BC1_UNORM, &s), S_OK);
    EXPECT_TRUE(s & D3D11_FORMAT_SUPPORT_TEXTURE2D);
    EXPECT_FALSE(s & D3D11_FORMAT_SUPPORT_RENDER_TARGET);
    // No doubles: the shader compiler reads none of their instructions
    // (lavapipe itself has 64-bit floats).
    BOOL doubles = TRUE;
    // The variable starts as TRUE, so the check below passes only if the call really writes FALSE.
    EXPECT_EQ(device->CheckFeatureSupport(D3D11_FEATURE_DOUBLES, &doubles, sizeof(doubles)), S_OK);
    EXPECT_FALSE(doubles);
    D3D11_FEATURE_DATA_D3D11_OPTIONS o;
    EXPECT_EQ(device->CheckFeatureSupport(D3D11_FEATURE_D3D11_OPTIONS, &o, sizeof(o)), S_OK);
    EXPECT_TRUE(o.ConstantBufferOffsetting);
    EXPECT_FALSE(o.ConstantBufferPartialUpdate);
    // The size has to match the structure: four bytes fewer is refused and not answered with a
    // partly filled structure.
    EXPECT_EQ(device->CheckFeatureSupport(D3D11_FEATURE_D3D11_OPTIONS, &o, sizeof(o) - 4),
              E_INVALIDARG);
    EXPECT_EQ(device->GetFeatureLevel(), D3D_FEATURE_LEVEL_11_0);
    // Eight samples do not exist: creation is refused.
    D3D11_TEXTURE2D_DESC d = {16,
                              16,
                              1,
                              1,
                              DXGI_FORMAT_R8G8B8A8_UNORM,
                              {8, 0},
                              D3D11_USAGE_DEFAULT,
                              D3D11_BIND_RENDER_TARGET,
                              0,
                              0};
    ID3D11Texture2D *t = nullptr;
    EXPECT_EQ(device->CreateTexture2D(&d, nullptr, &t), E_INVALIDARG);
    // The description is changed step by step, with the previous bad value put right first, so
    // each refusal has a single cause. Here the count becomes valid and the width goes one past
    // 16384, the limit of feature level 11.
    d.SampleDesc.Count = 1;
    d.Width = 16385;
    EXPECT_EQ(device->CreateTexture2D(&d, nullptr, &t), E_INVALIDARG);
    d.Width = 16;
    // A full chain for 16x16 has five levels (16, 8, 4, 2, 1), so 17 cannot exist.
    d.MipLevels = 17;
    EXPECT_EQ(device->CreateTexture2D(&d, nullptr, &t), E_INVALIDARG);
    // 32-bit depth with stencil maps in its 64-bit texels: a fresh texture
    // reads zeros in all of them.
    ID3D11Texture2D *ds = texture(DXGI_FORMAT_D32_FLOAT_S8X24_UINT, 4, 4, D3D11_USAGE_STAGING, 0,
                                  D3D11_CPU_ACCESS_READ);
    ASSERT_NE(ds, nullptr);
    D3D11_MAPPED_SUBRESOURCE m = {};
    ASSERT_EQ(context->Map(ds, 0, D3D11_MAP_READ, 0, &m), S_OK);
    ASSERT_NE(m.pData, nullptr);
    // Four texels of 8 bytes need 32 bytes; padding beyond that is allowed, so the rows are
    // stepped by RowPitch and only their first 32 bytes are compared.
    ASSERT_GE(m.RowPitch, 4u * 8u);
    for (UINT y = 0; y < 4; y++) {
        const uint8_t *row = static_cast<const uint8_t *>(m.pData) + y * m.RowPitch;
        EXPECT_EQ(std::vector<uint8_t>(row, row + 32), std::vector<uint8_t>(32, 0)) << "row " << y;
    }
    context->Unmap(ds, 0);
    ds->Release();
}

TEST_F(D3D11Test, DeviceOneAndContextOneComeByQueryInterface)
{
    ID3D11Device1 *d1 = nullptr;
    ASSERT_EQ(device->QueryInterface(IID_ID3D11Device1, reinterpret_cast<void **>(&d1)), S_OK);
    ID3D11DeviceContext1 *c1 = nullptr;
    ASSERT_EQ(context->QueryInterface(IID_ID3D11DeviceContext1, reinterpret_cast<void **>(&c1)),
              S_OK);
    // The newer interface has to be the same object at the same address, so state set through one
    // pointer is seen through the other.
    EXPECT_EQ(static_cast<void *>(c1), static_cast<void *>(context));
    // A successful QueryInterface adds a reference even when it returns the same pointer, so this
    // release does not take away the fixture's own.
    c1->Release();
    d1->Release();
}

// Copies between formats of one texel size move bits: twelve-byte float
// texels whose words are NaNs with payloads, negative zero, denormals and
// all ones arrive whole in the unsigned and signed formats, from a box at
// odd coordinates to odd coordinates, in textures a shader may read and in
// ones nothing binds; the texels around the box stay zero.
TEST_F(D3D11Test, TwelveByteTexelsCopyBitExactIntoTheIntegerFormats)
{
    constexpr uint32_t kW = 7, kH = 5, kBpp = 12;
    std::vector<uint32_t> words(kW * kH * 3);
    // Both NaNs with payloads are signalling ones, which arithmetic on floats would turn quiet,
    // and denormals can be flushed to zero. A copy that passed the texels through float conversion
    // would therefore change bits.
    const uint32_t specials[] = {0x7fa00001u, 0x80000000u, 0x00000001u, 0xffffffffu,
                                 0x7f800000u, 0xff800001u, 0x3f800000u, 0x807fffffu};
    for (size_t i = 0; i < words.size(); i++) {
        // The middle word of each texel takes a special value: i = 1 gets 0x80000000 and i = 4
        // gets 0x7f800000. Steps of 3 through a table of 8 reach all its entries within the 35
        // texels. The outer words are spread by the multiplier, so misplaced texels show.
        words[i] = i % 3 == 1 ? specials[i % std::size(specials)] : uint32_t(0x9e3779b9u * (i + 1));
    }
    const D3D11_BOX box = {1, 1, 0, 4, 4, 1}; // 3x3 texels
    // The destination corner differs from the box's corner of (1,1), so mixing up source and
    // destination offsets gives wrong texels. The 3x3 box then covers x 3 to 5 and y 1 to 3.
    const uint32_t dx = 3, dy = 1;
    for (UINT bind : {UINT(0), UINT(D3D11_BIND_SHADER_RESOURCE)}) {
        D3D11_TEXTURE2D_DESC d = {};
        d.Width = kW;
        d.Height = kH;
        d.MipLevels = 1;
        d.ArraySize = 1;
        d.Format = DXGI_FORMAT_R32G32B32_FLOAT;
        d.SampleDesc = {1, 0};
        d.Usage = D3D11_USAGE_DEFAULT;
        d.BindFlags = bind;
        D3D11_SUBRESOURCE_DATA init = {words.data(), kW * kBpp, 0};
        ID3D11Texture2D *src = nullptr;
        ASSERT_EQ(device->CreateTexture2D(&d, &init, &src), S_OK);
        // The source is read back first, so a later mismatch points to the copy between formats
        // and not to the upload.
        EXPECT_EQ(read_texture(src, DXGI_FORMAT_R32G32B32_FLOAT, kW, kH, kBpp),
                  std::vector<uint8_t>(reinterpret_cast<const uint8_t *>(words.data()),
                                       reinterpret_cast<const uint8_t *>(words.data()) +
                                           words.size() * 4));
        for (DXGI_FORMAT f : {DXGI_FORMAT_R32G32B32_UINT, DXGI_FORMAT_R32G32B32_SINT}) {
            SCOPED_TRACE(testing::Message() << "bind " << bind << " into " << f);
            std::vector<uint32_t> zero(words.size(), 0);
            D3D11_TEXTURE2D_DESC dd = d;
            dd.Format = f;
            // Starting from zeros gives the texels around the box a known value to be checked
            // against.
            D3D11_SUBRESOURCE_DATA zinit = {zero.data(), kW * kBpp, 0};
            ID3D11Texture2D *dst = nullptr;
            ASSERT_EQ(device->CreateTexture2D(&dd, &zinit, &dst), S_OK);
            context->CopySubresourceRegion(dst, 0, dx, dy, 0, src, 0, &box);
            std::vector<uint8_t> got = read_texture(dst, f, kW, kH, kBpp);
            ASSERT_EQ(got.size(), size_t(kW * kH * kBpp));
            for (uint32_t y = 0; y < kH; y++) {
                for (uint32_t x = 0; x < kW; x++) {
                    bool in = x >= dx && x < dx + 3 && y >= dy && y < dy + 3;
                    for (uint32_t c = 0; c < 3; c++) {
                        // Undo the destination offset, then add the box's corner: destination
                        // (4,2) comes from source (2,2), which starts at word (2 * 7 + 2) * 3 =
                        // 48.
                        uint32_t want =
                            in ? words[((y - dy + box.top) * kW + (x - dx + box.left)) * 3 + c] : 0;
                        uint32_t have;
                        memcpy(&have, &got[(y * kW + x) * kBpp + c * 4], 4);
                        ASSERT_EQ(have, want) << x << "," << y << " word " << c;
                    }
                }
            }
            // And the whole texture back into the float format, unchanged.
            ID3D11Texture2D *back = nullptr;
            // This texture starts as zeros too, so matching bytes can come only from the copy.
            // They are compared with got, which the loop above has already checked word by word.
            ASSERT_EQ(device->CreateTexture2D(&d, &zinit, &back), S_OK);
            context->CopyResource(back, dst);
            EXPECT_EQ(read_texture(back, DXGI_FORMAT_R32G32B32_FLOAT, kW, kH, kBpp), got);
            back->Release();
            dst->Release();
        }
        src->Release();
    }
}

// The same between levels of mipmapped textures: level 3 of a 32x32
// texture (4x4 texels, after levels whose sizes are not multiples of
// sixteen bytes) is found at its own offset on both sides.
TEST_F(D3D11Test, TwelveByteTexelsCopyBetweenMipLevels)
{
    // Six levels are the full chain of a 32x32 texture (32, 16, 8, 4, 2, 1), and level 3 has sides
    // of 32 >> 3 = 4 texels.
    constexpr uint32_t kBpp = 12, kLevels = 6, kLevel = 3, kSide = 32 >> kLevel;
    std::vector<std::vector<uint32_t>> levels(kLevels);
    std::vector<D3D11_SUBRESOURCE_DATA> init(kLevels), zinit(kLevels);
    std::vector<std::vector<uint32_t>> zeros(kLevels);
    for (uint32_t l = 0; l < kLevels; l++) {
        uint32_t side = 32 >> l;
        levels[l].resize(side * side * 3);
        zeros[l].assign(side * side * 3, 0);
        for (size_t i = 0; i < levels[l].size(); i++) {
            // Setting all exponent bits makes each word an infinity or a NaN when read as a float,
            // so any conversion on the way risks changing it. The term with l makes the levels
            // differ, so a copy from the wrong level is noticed.
            levels[l][i] = uint32_t(0x9e3779b9u * (i + 1) + 0x01000193u * l) | 0x7f800000u;
        }
        // The pointers stay valid until the textures are created because each inner vector gets
        // its final size first and the outer vectors do not grow in this loop.
        init[l] = {levels[l].data(), side * kBpp, 0};
        zinit[l] = {zeros[l].data(), side * kBpp, 0};
    }
    D3D11_TEXTURE2D_DESC d = {};
    d.Width = d.Height = 32;
    d.MipLevels = kLevels;
    d.ArraySize = 1;
    d.Format = DXGI_FORMAT_R32G32B32_FLOAT;
    d.SampleDesc = {1, 0};
    d.Usage = D3D11_USAGE_DEFAULT;
    d.BindFlags = D3D11_BIND_SHADER_RESOURCE;
    ID3D11Texture2D *src = nullptr;
    // Initial data is an array with one entry per subresource, here one for each of the six
    // levels.
    ASSERT_EQ(device->CreateTexture2D(&d, init.data(), &src), S_OK);
    D3D11_TEXTURE2D_DESC dd = d;
    dd.Format = DXGI_FORMAT_R32G32B32_UINT;
    ID3D11Texture2D *dst = nullptr;
    ASSERT_EQ(device->CreateTexture2D(&dd, zinit.data(), &dst), S_OK);
    const D3D11_BOX box = {1, 1, 0, 4, 3, 1};
    // With one array slice the subresource index equals the mip level. Box and destination are in
    // texels of that level: 3x2 texels from (1,1) go to (0,1).
    context->CopySubresourceRegion(dst, kLevel, 0, 1, 0, src, kLevel, &box);
    ID3D11Texture2D *staging = texture(DXGI_FORMAT_R32G32B32_UINT, kSide, kSide,
                                       D3D11_USAGE_STAGING, 0, D3D11_CPU_ACCESS_READ);
    ASSERT_NE(staging, nullptr);
    // A null box takes the whole level, 4x4 texels, which is the size of the staging texture.
    context->CopySubresourceRegion(staging, 0, 0, 0, 0, dst, kLevel, nullptr);
    D3D11_MAPPED_SUBRESOURCE m = {};
    ASSERT_EQ(context->Map(staging, 0, D3D11_MAP_READ, 0, &m), S_OK);
    for (uint32_t y = 0; y < kSide; y++) {
        for (uint32_t x = 0; x < kSide; x++) {
            bool in = x < 3 && y >= 1 && y < 3;
            for (uint32_t c = 0; c < 3; c++) {
                // y - 1 + 1 undoes the destination row of 1 and adds the box's top of 1; x + 1
                // adds its left edge. Destination (0,1) thus reads source (1,1), starting at word
                // (1 * 4 + 1) * 3 = 15.
                uint32_t want = in ? levels[kLevel][((y - 1 + 1) * kSide + x + 1) * 3 + c] : 0;
                uint32_t have;
                memcpy(&have, static_cast<uint8_t *>(m.pData) + y * m.RowPitch + x * kBpp + c * 4,
                       4);
                ASSERT_EQ(have, want) << x << "," << y << " word " << c;
            }
        }
    }
    context->Unmap(staging, 0);
    staging->Release();
    dst->Release();
    src->Release();
}

// Uses TEST without the fixture because it checks device creation itself: two refused requests,
// one injected failure with its recorded reason, then a creation that has to succeed.
TEST(D3D11Create, OnlyFeatureLevel11AndTheReasonOfAFailure)
{
    d3d_test_pin_lavapipe();
    D3D_FEATURE_LEVEL l10 = D3D_FEATURE_LEVEL_10_0;
    ID3D11Device *d = nullptr;
    // The list offers only level 10_0, and the layer has to fail rather than return a device of a
    // level that was not asked for.
    EXPECT_EQ(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, &l10, 1,
                                D3D11_SDK_VERSION, &d, nullptr, nullptr),
              E_FAIL);
    // The reference driver type is refused as a bad argument, unlike the feature level above,
    // which is an ordinary failure.
    EXPECT_EQ(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_REFERENCE, nullptr, 0, nullptr, 0,
                                D3D11_SDK_VERSION, &d, nullptr, nullptr),
              E_INVALIDARG);
    // The failure applies to the next creation call only: the one after it, with the WARP driver
    // type, has to succeed.
    zuvo_d3d_test::fail_call("d3d11", "D3D11CreateDevice", 1, E_FAIL);
    EXPECT_EQ(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0,
                                D3D11_SDK_VERSION, &d, nullptr, nullptr),
              E_FAIL);
    // Read before the next creation call, while the failed one is still the latest. The text has
    // to name the injected fault, because E_FAIL alone does not tell it from the feature level
    // refusal.
    EXPECT_NE(zuvo_d3d::last_creation_error().find("fault injection"), std::string::npos);
    EXPECT_EQ(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_WARP, nullptr, 0, nullptr, 0,
                                D3D11_SDK_VERSION, &d, nullptr, nullptr),
              S_OK);
    ASSERT_NE(d, nullptr);
    d->Release();
    zuvo_d3d_test::reset();
}

} // namespace
