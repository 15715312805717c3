// The Direct3D 9 side of the layer against the plain Vulkan reference
// rendered in the same run: clears of each colour format, Clear with
// rectangles clipped to the viewport and scissor, lock semantics (DISCARD
// renames without waiting, NOOVERWRITE does not wait, READONLY sees the
// device's last write), the copies (GetRenderTargetData, UpdateSurface,
// StretchRect with each filter, a sub-rectangle, a resolve, a copy between
// targets of as many samples, YUY2 to RGB),
// queries, the contract checker, fault injection and crafted arguments.
#include <math.h>

#include "d3d-test-util.h"
#include "vk-reference.h"

namespace
{

// Each colour format with its Vulkan twin as the test sees it (written
// here, not taken from the layer), the bytes per texel and the storage
// component each Direct3D component goes to.
struct ColourFormat {
    // Passed to the Direct3D calls, while the Vulkan format beside it goes to the reference clear
    // of the same row.
    D3DFORMAT format;
    VkFormat vk;
    // Sizes the reference readback. It has to agree with both formats of the row, since the two
    // images are compared as whole byte vectors.
    uint32_t bpp;
    // Index of the Direct3D colour component (0 r, 1 g, 2 b, 3 a) stored in
    // each Vulkan component, -1 for none.
    int store[4];
};

// The store lists follow Vulkan component order, not byte order, so B8G8R8A8 still has the
// identity list. The X formats keep entry 3 for alpha, so their unused bits are expected to hold
// the cleared alpha too. A8 sends Direct3D alpha to the red component of R8, and A8L8 puts
// luminance in red and alpha in green.
const ColourFormat colour_formats[] = {
    {D3DFMT_A8R8G8B8, VK_FORMAT_B8G8R8A8_UNORM, 4, {0, 1, 2, 3}},
    {D3DFMT_X8R8G8B8, VK_FORMAT_B8G8R8A8_UNORM, 4, {0, 1, 2, 3}},
    {D3DFMT_A8B8G8R8, VK_FORMAT_R8G8B8A8_UNORM, 4, {0, 1, 2, 3}},
    {D3DFMT_X8B8G8R8, VK_FORMAT_R8G8B8A8_UNORM, 4, {0, 1, 2, 3}},
    {D3DFMT_R5G6B5, VK_FORMAT_R5G6B5_UNORM_PACK16, 2, {0, 1, 2, 3}},
    {D3DFMT_A1R5G5B5, VK_FORMAT_A1R5G5B5_UNORM_PACK16, 2, {0, 1, 2, 3}},
    {D3DFMT_X1R5G5B5, VK_FORMAT_A1R5G5B5_UNORM_PACK16, 2, {0, 1, 2, 3}},
    {D3DFMT_A4R4G4B4, VK_FORMAT_A4R4G4B4_UNORM_PACK16, 2, {0, 1, 2, 3}},
    {D3DFMT_A2R10G10B10, VK_FORMAT_A2R10G10B10_UNORM_PACK32, 4, {0, 1, 2, 3}},
    {D3DFMT_A2B10G10R10, VK_FORMAT_A2B10G10R10_UNORM_PACK32, 4, {0, 1, 2, 3}},
    {D3DFMT_G16R16, VK_FORMAT_R16G16_UNORM, 4, {0, 1, -1, -1}},
    {D3DFMT_A16B16G16R16, VK_FORMAT_R16G16B16A16_UNORM, 8, {0, 1, 2, 3}},
    {D3DFMT_R16F, VK_FORMAT_R16_SFLOAT, 2, {0, -1, -1, -1}},
    {D3DFMT_G16R16F, VK_FORMAT_R16G16_SFLOAT, 4, {0, 1, -1, -1}},
    {D3DFMT_A16B16G16R16F, VK_FORMAT_R16G16B16A16_SFLOAT, 8, {0, 1, 2, 3}},
    {D3DFMT_R32F, VK_FORMAT_R32_SFLOAT, 4, {0, -1, -1, -1}},
    {D3DFMT_G32R32F, VK_FORMAT_R32G32_SFLOAT, 8, {0, 1, -1, -1}},
    {D3DFMT_A32B32G32R32F, VK_FORMAT_R32G32B32A32_SFLOAT, 16, {0, 1, 2, 3}},
    {D3DFMT_A8, VK_FORMAT_R8_UNORM, 1, {3, -1, -1, -1}},
    {D3DFMT_L8, VK_FORMAT_R8_UNORM, 1, {0, -1, -1, -1}},
    {D3DFMT_A8L8, VK_FORMAT_R8G8_UNORM, 2, {0, 3, -1, -1}},
    {D3DFMT_L16, VK_FORMAT_R16_UNORM, 2, {0, -1, -1, -1}},
};

// The four channels all differ, so a swapped or dropped channel changes the bytes. Alpha 0x80 is
// 128/255 = 0.502, just above one half, so a one-bit alpha rounds to 1.
const D3DCOLOR test_colour = 0x80c04020; // a=0x80 r=0xc0 g=0x40 b=0x20

// Turns a packed Direct3D colour into the value that the plain Vulkan clear needs to store the
// same bytes. For A8L8 and test_colour the list {0, 3, -1, -1} gives red 0xc0/255 = 0.753, green
// 0x80/255 = 0.502, and zero for the rest.
VkClearColorValue reference_colour(const ColourFormat &f, D3DCOLOR c)
{
    // Order r, g, b, a, because the store entries index this array.
    float d3d[4] = {((c >> 16) & 0xff) / 255.0f, ((c >> 8) & 0xff) / 255.0f, (c & 0xff) / 255.0f,
                    (c >> 24) / 255.0f};
    VkClearColorValue v = {};
    // Every format in the table is UNORM or SFLOAT, so the float32 member of the union is the
    // right one to fill. An integer format would need another member.
    for (int i = 0; i < 4; i++) {
        v.float32[i] = f.store[i] >= 0 ? d3d[f.store[i]] : 0.0f;
    }
    return v;
}

// Clears one small target per format through the layer, does the same clear in plain Vulkan, and
// compares the bytes. A format may be unsupported, but then the capability answer and the creation
// result have to agree.
TEST_F(D3D9Test, EachColourFormatClearsAndReadsBackAsTheReference)
{
    VkReference ref;
    ASSERT_TRUE(ref.ok());
    int tested = 0;
    for (const auto &f : colour_formats) {
        SCOPED_TRACE(testing::Message() << "format " << f.format);
        // Asks about use as a render target surface, the same use as the creation calls below, so
        // the two answers can be compared.
        HRESULT rt = d3d9->CheckDeviceFormat(0, D3DDEVTYPE_HAL, D3DFMT_X8R8G8B8,
                                             D3DUSAGE_RENDERTARGET, D3DRTYPE_SURFACE, f.format);
        if (rt != D3D_OK) {
            // Then creating one must fail too: the answer is truthful.
            IDirect3DSurface9 *s = nullptr;
            EXPECT_NE(device->CreateRenderTarget(8, 4, f.format, D3DMULTISAMPLE_NONE, 0, FALSE, &s,
                                                 nullptr),
                      D3D_OK);
            continue;
        }
        IDirect3DSurface9 *target = nullptr;
        ASSERT_EQ(device->CreateRenderTarget(8, 4, f.format, D3DMULTISAMPLE_NONE, 0, FALSE, &target,
                                             nullptr),
                  D3D_OK);
        // Binding also resets the viewport to the 8x4 target, so the Clear without rectangles
        // reaches every texel.
        ASSERT_EQ(device->SetRenderTarget(0, target), D3D_OK);
        ASSERT_EQ(device->Clear(0, nullptr, D3DCLEAR_TARGET, test_colour, 1.0f, 0), D3D_OK);
        std::vector<uint8_t> got = read_target(target, f.format, 8, 4);
        std::vector<uint8_t> want = ref.clear(f.vk, 8, 4, reference_colour(f, test_colour), f.bpp);
        // Vector equality compares length as well as content, so both sides must return tightly
        // packed rows of 8 * bpp bytes, with no row padding.
        EXPECT_EQ(got, want);
        target->Release();
        tested++;
    }
    // Keeps the test from passing with nothing compared: if the layer refused most formats, the
    // loop would merely skip them. The table has 22 rows, so up to four may be unsupported.
    EXPECT_GE(tested, 18);
}

// Reads one 4-byte texel from a tightly packed image. With width 16, texel (3, 2) starts at byte
// (2 * 16 + 3) * 4 = 140. There is no bounds check, so the image must hold the whole width and the
// row asked for.
uint32_t pixel32(const std::vector<uint8_t> &image, uint32_t width, uint32_t x, uint32_t y)
{
    uint32_t v;
    // memcpy keeps the read free of alignment and aliasing rules. On a little-endian host an
    // A8R8G8B8 texel comes out as 0xAARRGGBB, the same form as a D3DCOLOR.
    memcpy(&v, &image[(size_t(y) * width + x) * 4], 4);
    return v;
}

// The cleared area must be the intersection of rectangle, viewport and scissor. Viewport and
// scissor together leave x 2 to 7 and y 2 to 11, so the first rectangle clears 3x3 texels, the
// second 2x6, and 21 texels turn green in all.
TEST_F(D3D9Test, ClearRectanglesAreClippedToViewportAndScissor)
{
    IDirect3DSurface9 *target = nullptr;
    ASSERT_EQ(device->CreateRenderTarget(16, 16, D3DFMT_A8R8G8B8, D3DMULTISAMPLE_NONE, 0, FALSE,
                                         &target, nullptr),
              D3D_OK);
    ASSERT_EQ(device->SetRenderTarget(0, target), D3D_OK);
    D3DVIEWPORT9 vp = {};
    ASSERT_EQ(device->GetViewport(&vp), D3D_OK);
    EXPECT_EQ(vp.Width, 16u); // reset to the whole target
    EXPECT_EQ(vp.Height, 16u);
    // Done before the viewport is narrowed, so the black background covers all 256 texels and a
    // green one can come only from the second Clear.
    ASSERT_EQ(device->Clear(0, nullptr, D3DCLEAR_TARGET, 0xff000000, 1.0f, 0), D3D_OK);
    // Origin and size, not corners: it starts at 2 and ends before 12 on both axes.
    D3DVIEWPORT9 small = {2, 2, 10, 10, 0.0f, 1.0f};
    ASSERT_EQ(device->SetViewport(&small), D3D_OK);
    // Right and bottom are exclusive. It is narrower than the viewport on the right but taller, so
    // each of the two limits a different edge.
    RECT scissor = {0, 0, 8, 16};
    ASSERT_EQ(device->SetScissorRect(&scissor), D3D_OK);
    // The scissor rectangle has no effect until this state is on, so without it the second
    // rectangle would reach x = 11.
    ASSERT_EQ(device->SetRenderState(D3DRS_SCISSORTESTENABLE, TRUE), D3D_OK);
    // Corners with exclusive ends. The first sticks out of the viewport at the top left, the
    // second at the bottom right, and texels at 5 lie between the two.
    D3DRECT rects[2] = {{0, 0, 5, 5}, {6, 6, 16, 16}};
    ASSERT_EQ(device->Clear(2, rects, D3DCLEAR_TARGET, 0xff00ff00, 1.0f, 0), D3D_OK);
    std::vector<uint8_t> got = read_target(target, D3DFMT_A8R8G8B8, 16, 16);
    // pixel32 does not check bounds, so a short readback has to stop the test here.
    ASSERT_EQ(got.size(), 16u * 16 * 4);
    for (uint32_t y = 0; y < 16; y++) {
        for (uint32_t x = 0; x < 16; x++) {
            bool in_area = x >= 2 && x < 8 && y >= 2 && y < 12;
            // The second rectangle needs no upper bound, because its end at 16 is the edge of the
            // target.
            bool in_rect = (x < 5 && y < 5) || (x >= 6 && y >= 6);
            uint32_t want = in_area && in_rect ? 0xff00ff00 : 0xff000000;
            ASSERT_EQ(pixel32(got, 16, x, y), want) << x << "," << y;
        }
    }
    // SetRenderTarget(0) puts the viewport back over the whole target.
    ASSERT_EQ(device->SetRenderTarget(0, target), D3D_OK);
    ASSERT_EQ(device->GetViewport(&vp), D3D_OK);
    EXPECT_EQ(vp.X, 0u);
    EXPECT_EQ(vp.Width, 16u);
    target->Release();
}

// Scenes do not nest and cannot be closed twice. A refused call must leave the state as it was:
// the EndScene after the second BeginScene still succeeds, and the one after that fails.
TEST_F(D3D9Test, SceneBracketsAreChecked)
{
    EXPECT_EQ(device->EndScene(), D3DERR_INVALIDCALL);
    EXPECT_EQ(device->BeginScene(), D3D_OK);
    EXPECT_EQ(device->BeginScene(), D3DERR_INVALIDCALL);
    EXPECT_EQ(device->EndScene(), D3D_OK);
    EXPECT_EQ(device->EndScene(), D3DERR_INVALIDCALL);
}

// An event query issued now: S_FALSE without a flush means the batch it
// ends in has not been waited for.
IDirect3DQuery9 *event_now(IDirect3DDevice9 *device)
{
    // The caller owns the returned reference and releases it. EXPECT is used because the ASSERT
    // macros return without a value and so do not compile in a function that returns one.
    IDirect3DQuery9 *q = nullptr;
    EXPECT_EQ(device->CreateQuery(D3DQUERYTYPE_EVENT, &q), D3D_OK);
    EXPECT_EQ(q->Issue(D3DISSUE_END), D3D_OK);
    return q;
}

// Uses event queries to see waits from outside. A query is issued behind a recorded read, and as
// long as it answers S_FALSE to an unflushed GetData, no lock has waited for that batch.
TEST_F(D3D9Test, BufferLocksDiscardRenameAndNoOverwriteDoesNotWait)
{
    IDirect3DVertexBuffer9 *vb = nullptr;
    ASSERT_EQ(device->CreateVertexBuffer(4096, D3DUSAGE_DYNAMIC | D3DUSAGE_WRITEONLY, 0,
                                         D3DPOOL_DEFAULT, &vb, nullptr),
              D3D_OK);
    // Kept after Unlock purely as an address, to tell live storage from renamed storage in the
    // checks below.
    void *first = nullptr;
    ASSERT_EQ(vb->Lock(0, 0, &first, D3DLOCK_DISCARD), D3D_OK);
    memset(first, 0x11, 4096);
    ASSERT_EQ(vb->Unlock(), D3D_OK);
    // A draw recorded now reads the first 256 bytes.
    ASSERT_TRUE(zuvo_d3d::buffer9_note_draw_read(vb, 0, 256));
    // Issued after the read is recorded, so the event cannot be done before that read is.
    IDirect3DQuery9 *q = event_now(device);

    void *p = nullptr;
    // Locks bytes 256 to 511, right behind the 0 to 255 that the draw reads, so the promise made
    // by NOOVERWRITE is kept.
    ASSERT_EQ(vb->Lock(256, 256, &p, D3DLOCK_NOOVERWRITE), D3D_OK);
    EXPECT_EQ(p, static_cast<uint8_t *>(first) + 256); // the live storage
    ASSERT_EQ(vb->Unlock(), D3D_OK);
    // Flags 0 ask without flushing, so the question itself cannot push the batch along. S_OK here
    // would mean the lock had waited for it.
    EXPECT_EQ(q->GetData(nullptr, 0, 0), S_FALSE); // no wait happened

    void *renamed = nullptr;
    // Offset and size 0 stand for the whole buffer.
    ASSERT_EQ(vb->Lock(0, 0, &renamed, D3DLOCK_DISCARD), D3D_OK);
    EXPECT_NE(renamed, first); // fresh storage while the old one is in use
    ASSERT_EQ(vb->Unlock(), D3D_OK);
    EXPECT_EQ(q->GetData(nullptr, 0, 0), S_FALSE);

    // Flags 0 waits for pending use: after it the event is done.
    ASSERT_TRUE(zuvo_d3d::buffer9_note_draw_read(vb, 0, 16));
    // A fresh read and a fresh query, because the DISCARD above moved the buffer to new storage
    // and the earlier read belongs to the old one.
    IDirect3DQuery9 *q2 = event_now(device);
    // Plain access to bytes that a recorded draw reads. The lock has to see that work finished
    // before it returns, and the event recorded behind the same read is finished along with it, so
    // S_OK comes without a flush.
    ASSERT_EQ(vb->Lock(0, 16, &p, 0), D3D_OK);
    ASSERT_EQ(vb->Unlock(), D3D_OK);
    EXPECT_EQ(q2->GetData(nullptr, 0, 0), S_OK);
    q2->Release();
    q->Release();
    vb->Release();
}

// The checker compares byte ranges, not whole buffers: a NOOVERWRITE lock is reported just when it
// overlaps a range noted as read since the last DISCARD.
TEST_F(D3D9Test, ContractCheckerReportsNoOverwriteOverAPendingDrawRead)
{
    zuvo_d3d_test::contract_checker_enable(true);
    IDirect3DVertexBuffer9 *vb = nullptr;
    ASSERT_EQ(device->CreateVertexBuffer(1024, D3DUSAGE_DYNAMIC | D3DUSAGE_WRITEONLY, 0,
                                         D3DPOOL_DEFAULT, &vb, nullptr),
              D3D_OK);
    void *p = nullptr;
    ASSERT_EQ(vb->Lock(0, 0, &p, D3DLOCK_DISCARD), D3D_OK);
    vb->Unlock();
    // Bytes 100 to 149 count as read. The next lock starts at 150 and just misses them, while the
    // one at 120 to 129 lies inside.
    ASSERT_TRUE(zuvo_d3d::buffer9_note_draw_read(vb, 100, 50));
    // Next to the range: no report.
    ASSERT_EQ(vb->Lock(150, 50, &p, D3DLOCK_NOOVERWRITE), D3D_OK);
    vb->Unlock();
    EXPECT_TRUE(zuvo_d3d_test::contract_reports_take().empty());
    // Over it: one report.
    ASSERT_EQ(vb->Lock(120, 10, &p, D3DLOCK_NOOVERWRITE), D3D_OK);
    vb->Unlock();
    // Taking the reports has to empty the list as well, otherwise the final check of this test
    // would find this one again.
    auto reports = zuvo_d3d_test::contract_reports_take();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].find("NOOVERWRITE"), std::string::npos);
    // After a DISCARD the earlier reads no longer count.
    ASSERT_EQ(vb->Lock(0, 0, &p, D3DLOCK_DISCARD), D3D_OK);
    vb->Unlock();
    // The same range that was reported above, so the DISCARD is the one thing that can have
    // silenced it.
    ASSERT_EQ(vb->Lock(120, 10, &p, D3DLOCK_NOOVERWRITE), D3D_OK);
    vb->Unlock();
    EXPECT_TRUE(zuvo_d3d_test::contract_reports_take().empty());
    vb->Release();
}

// The clear is recorded but never flushed by the test. The read-only lock itself has to bring it
// to completion and fetch the result.
TEST_F(D3D9Test, ReadOnlyLockOfANonLockableTargetSeesTheLastDeviceWrite)
{
    zuvo_d3d_test::contract_checker_enable(true);
    IDirect3DSurface9 *target = nullptr;
    // The FALSE argument makes the target non-lockable, which is what the report at the end is
    // about.
    ASSERT_EQ(device->CreateRenderTarget(8, 8, D3DFMT_A8R8G8B8, D3DMULTISAMPLE_NONE, 0, FALSE,
                                         &target, nullptr),
              D3D_OK);
    ASSERT_EQ(device->SetRenderTarget(0, target), D3D_OK);
    // Four different bytes, so a wrong channel order shows as well as a missed write.
    ASSERT_EQ(device->Clear(0, nullptr, D3DCLEAR_TARGET, 0x12345678, 1.0f, 0), D3D_OK);
    D3DLOCKED_RECT lr = {};
    ASSERT_EQ(target->LockRect(&lr, nullptr, D3DLOCK_READONLY), D3D_OK);
    for (int y = 0; y < 8; y++) {
        for (int x = 0; x < 8; x++) {
            uint32_t v;
            // Rows are lr.Pitch bytes apart, which may be more than the 32 bytes of texels in
            // each.
            memcpy(&v, static_cast<uint8_t *>(lr.pBits) + y * lr.Pitch + x * 4, 4);
            ASSERT_EQ(v, 0x12345678u);
        }
    }
    EXPECT_EQ(target->LockRect(&lr, nullptr, 0), D3DERR_INVALIDCALL); // already locked
    ASSERT_EQ(target->UnlockRect(), D3D_OK);
    // The lock has no CPU side in Direct3D terms: reported, still allowed.
    auto reports = zuvo_d3d_test::contract_reports_take();
    // Exactly one: the refused second lock must not add a report of its own.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].find("no CPU side"), std::string::npos);
    target->Release();
}

// Writes a small rectangle in a lower mip level, then reads that whole level back through a second
// lock.
TEST_F(D3D9Test, TextureLockWritesReachTheDeviceAndReadBack)
{
    IDirect3DTexture9 *tex = nullptr;
    ASSERT_EQ(device->CreateTexture(16, 16, 0, 0, D3DFMT_A8R8G8B8, D3DPOOL_DEFAULT, &tex, nullptr),
              D3D_OK);
    // Level count 0 at creation asks for the full chain: 16, 8, 4, 2 and 1 make five levels.
    EXPECT_EQ(tex->GetLevelCount(), 5u);
    D3DLOCKED_RECT lr = {};
    // Level 1 is 8x8, so this covers x 4 to 7 and y 4 to 5 of that level, not of the 16x16 top.
    RECT r = {4, 4, 8, 6};
    ASSERT_EQ(tex->LockRect(1, &lr, &r, 0), D3D_OK);
    for (int y = 0; y < 2; y++) {
        for (int x = 0; x < 4; x++) {
            // pBits points at the corner of the locked rectangle, so x and y count from 0. The
            // values 0 to 3 and 16 to 19 are all different, so a shifted column or row is caught.
            uint32_t v = 0xff000000u | uint32_t(y * 16 + x);
            memcpy(static_cast<uint8_t *>(lr.pBits) + y * lr.Pitch + x * 4, &v, 4);
        }
    }
    ASSERT_EQ(tex->UnlockRect(1), D3D_OK);
    ASSERT_EQ(tex->LockRect(1, &lr, nullptr, D3DLOCK_READONLY), D3D_OK);
    for (int y = 0; y < 8; y++) {
        for (int x = 0; x < 8; x++) {
            uint32_t v;
            memcpy(&v, static_cast<uint8_t *>(lr.pBits) + y * lr.Pitch + x * 4, 4);
            bool in = x >= 4 && x < 8 && y >= 4 && y < 6;
            // Texels outside the rectangle must read as 0, so this also requires a new texture to
            // start zeroed and the partial lock to leave its surroundings alone.
            ASSERT_EQ(v, in ? 0xff000000u | uint32_t((y - 4) * 16 + x - 4) : 0u) << x << "," << y;
        }
    }
    ASSERT_EQ(tex->UnlockRect(1), D3D_OK);
    tex->Release();
}

// Makes w * h four-byte texels of repeatable noise. The same seed gives the same bytes, so a test
// can upload them and later use them as the expected image.
std::vector<uint8_t> pattern(uint32_t w, uint32_t h, uint32_t seed)
{
    std::vector<uint8_t> v(size_t(w) * h * 4);
    uint32_t x = seed;
    for (auto &b : v) {
        // Linear congruential step; unsigned arithmetic wraps at 2^32 by definition. Seed 1 gives
        // 1103527590, and its bits 16 to 23 make the first byte, 198.
        x = x * 1103515245u + 12345u;
        // Taken from the middle of the state, because the low bits of a generator with a
        // power-of-two modulus repeat after very few steps.
        b = uint8_t(x >> 16);
    }
    return v;
}

// Sends part of a system-memory image into a target with UpdateSurface and reads the whole target
// back, so misplaced bytes show both inside and outside the copied area.
TEST_F(D3D9Test, UpdateSurfaceAndGetRenderTargetDataMoveTheRightBytes)
{
    std::vector<uint8_t> src = pattern(16, 8, 1);
    IDirect3DSurface9 *sys = sysmem_surface(D3DFMT_A8R8G8B8, 16, 8, src, 4);
    IDirect3DSurface9 *target = nullptr;
    ASSERT_EQ(device->CreateRenderTarget(16, 8, D3DFMT_A8R8G8B8, D3DMULTISAMPLE_NONE, 0, FALSE,
                                         &target, nullptr),
              D3D_OK);
    ASSERT_EQ(device->SetRenderTarget(0, target), D3D_OK);
    // Gives the area around the copy a known value of 0 for the check below.
    ASSERT_EQ(device->Clear(0, nullptr, D3DCLEAR_TARGET, 0, 1.0f, 0), D3D_OK);
    // 8 by 4 texels. Placed at (5, 3) they fill x 5 to 12 and y 3 to 6 of the target.
    RECT r = {2, 1, 10, 5};
    POINT at = {5, 3};
    ASSERT_EQ(device->UpdateSurface(sys, &r, target, &at), D3D_OK);
    std::vector<uint8_t> got = read_target(target, D3DFMT_A8R8G8B8, 16, 8);
    for (uint32_t y = 0; y < 8; y++) {
        for (uint32_t x = 0; x < 16; x++) {
            bool in = x >= 5 && x < 13 && y >= 3 && y < 7;
            // Undoes the move: target texel (5, 3) comes from source texel (2, 1), and (12, 6)
            // from (9, 4).
            uint32_t want = in ? pixel32(src, 16, x - 5 + 2, y - 3 + 1) : 0u;
            ASSERT_EQ(pixel32(got, 16, x, y), want) << x << "," << y;
        }
    }
    // Refused: a rectangle past the source, a point past the target.
    RECT past = {10, 0, 17, 2};
    // The right edge 17 is one past the 16-wide source. No destination point means the origin,
    // where a 7x2 area would fit, so the source rectangle alone is at fault.
    EXPECT_EQ(device->UpdateSurface(sys, &past, target, nullptr), D3DERR_INVALIDCALL);
    // The rectangle is 8 wide, so it would end at 12 + 8 = 20 in a 16-wide target. Its height
    // fits, which leaves the horizontal overrun as the reason.
    POINT far = {12, 0};
    EXPECT_EQ(device->UpdateSurface(sys, &r, target, &far), D3DERR_INVALIDCALL);
    sys->Release();
    target->Release();
}

// Runs each case through the layer and through a plain Vulkan blit with the same source,
// background and rectangles, then compares all bytes of the destination without a tolerance.
TEST_F(D3D9Test, StretchRectFiltersMatchThePlainVulkanBlit)
{
    VkReference ref;
    ASSERT_TRUE(ref.ok());
    std::vector<uint8_t> src = pattern(16, 16, 7);
    IDirect3DSurface9 *sys = sysmem_surface(D3DFMT_A8R8G8B8, 16, 16, src, 4);
    IDirect3DSurface9 *source = nullptr, *dest = nullptr;
    ASSERT_EQ(device->CreateRenderTarget(16, 16, D3DFMT_A8R8G8B8, D3DMULTISAMPLE_NONE, 0, FALSE,
                                         &source, nullptr),
              D3D_OK);
    ASSERT_EQ(device->CreateRenderTarget(32, 24, D3DFMT_A8R8G8B8, D3DMULTISAMPLE_NONE, 0, FALSE,
                                         &dest, nullptr),
              D3D_OK);
    // No rectangle and no point: the whole 16x16 image goes in, so the layer's source holds the
    // same bytes that ref.blit gets.
    ASSERT_EQ(device->UpdateSurface(sys, nullptr, source, nullptr), D3D_OK);
    // The full-size cases scale by 2 across and 1.5 down. The second stretches 8x7 to 24x16 from
    // uneven offsets, and the last shrinks 8 columns to 5 while growing 4 rows to 18. NONE is
    // expected to act as nearest when the sizes differ.
    struct Case {
        D3DTEXTUREFILTERTYPE filter;
        VkFilter vk;
        RECT src, dst;
    } cases[] = {
        {D3DTEXF_NONE, VK_FILTER_NEAREST, {0, 0, 16, 16}, {0, 0, 32, 24}},
        {D3DTEXF_POINT, VK_FILTER_NEAREST, {3, 2, 11, 9}, {5, 4, 29, 20}},
        {D3DTEXF_LINEAR, VK_FILTER_LINEAR, {0, 0, 16, 16}, {0, 0, 32, 24}},
        {D3DTEXF_LINEAR, VK_FILTER_LINEAR, {1, 1, 9, 5}, {2, 3, 7, 21}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "filter " << c.filter << " dst " << c.dst.left);
        ASSERT_EQ(device->SetRenderTarget(0, dest), D3D_OK);
        // Repeated for each case, since the smaller destination rectangles would otherwise show
        // what the previous case left around them.
        ASSERT_EQ(device->Clear(0, nullptr, D3DCLEAR_TARGET, 0xff102030, 1.0f, 0), D3D_OK);
        ASSERT_EQ(device->StretchRect(source, &c.src, dest, &c.dst, c.filter), D3D_OK);
        std::vector<uint8_t> got = read_target(dest, D3DFMT_A8R8G8B8, 32, 24);
        // The same fill as the Clear above, so the comparison also proves that nothing outside the
        // destination rectangle was touched.
        std::vector<uint8_t> background(32 * 24 * 4);
        for (size_t i = 0; i < background.size(); i += 4) {
            uint32_t v = 0xff102030;
            memcpy(&background[i], &v, 4);
        }
        // Copied field by field into the left, top, right, bottom order that is used for both
        // arrays.
        int32_t sr[4] = {c.src.left, c.src.top, c.src.right, c.src.bottom};
        int32_t dr[4] = {c.dst.left, c.dst.top, c.dst.right, c.dst.bottom};
        std::vector<uint8_t> want =
            ref.blit(VK_FORMAT_B8G8R8A8_UNORM, 4, src, 16, 16, sr, background, 32, 24, dr, c.vk);
        EXPECT_EQ(got, want);
    }
    // A filter beyond LINEAR, and a depth source into a colour target, are refused.
    EXPECT_EQ(device->StretchRect(source, nullptr, dest, nullptr, D3DTEXF_ANISOTROPIC),
              D3DERR_INVALIDCALL);
    EXPECT_EQ(device->StretchRect(sys, nullptr, dest, nullptr, D3DTEXF_NONE), D3DERR_INVALIDCALL);
    sys->Release();
    source->Release();
    dest->Release();
}

// Fills each half of a four-sample target with one colour and resolves it into a plain target,
// which can then be read back.
TEST_F(D3D9Test, StretchRectResolvesAFourSampleTarget)
{
    IDirect3DSurface9 *msaa = nullptr, *dest = nullptr;
    ASSERT_EQ(device->CreateRenderTarget(16, 8, D3DFMT_A8R8G8B8, D3DMULTISAMPLE_4_SAMPLES, 0, FALSE,
                                         &msaa, nullptr),
              D3D_OK);
    ASSERT_EQ(device->CreateRenderTarget(16, 8, D3DFMT_A8R8G8B8, D3DMULTISAMPLE_NONE, 0, FALSE,
                                         &dest, nullptr),
              D3D_OK);
    ASSERT_EQ(device->SetRenderTarget(0, msaa), D3D_OK);
    ASSERT_EQ(device->Clear(0, nullptr, D3DCLEAR_TARGET, 0xff336699, 1.0f, 0), D3D_OK);
    // The edge at x = 8 falls between pixels, so the four samples of any pixel are equal and the
    // resolve must return the exact colour, alpha 0x80 included.
    D3DRECT half = {0, 0, 8, 8};
    ASSERT_EQ(device->Clear(1, &half, D3DCLEAR_TARGET, 0x80ff0000, 1.0f, 0), D3D_OK);
    ASSERT_EQ(device->StretchRect(msaa, nullptr, dest, nullptr, D3DTEXF_NONE), D3D_OK);
    std::vector<uint8_t> got = read_target(dest, D3DFMT_A8R8G8B8, 16, 8);
    for (uint32_t y = 0; y < 8; y++) {
        for (uint32_t x = 0; x < 16; x++) {
            ASSERT_EQ(pixel32(got, 16, x, y), x < 8 ? 0x80ff0000u : 0xff336699u) << x;
        }
    }
    // A multisampled target cannot be read with GetRenderTargetData.
    IDirect3DSurface9 *sys = nullptr;
    ASSERT_EQ(device->CreateOffscreenPlainSurface(16, 8, D3DFMT_A8R8G8B8, D3DPOOL_SYSTEMMEM, &sys,
                                                  nullptr),
              D3D_OK);
    // Size and format match those of the target, which leaves the sample count as the reason to
    // refuse.
    EXPECT_EQ(device->GetRenderTargetData(msaa, sys), D3DERR_INVALIDCALL);
    sys->Release();
    msaa->Release();
    dest->Release();
}

// Between targets of as many samples held in one Vulkan format: sample by
// sample, unscaled; other sources are refused.
TEST_F(D3D9Test, StretchRectCopiesBetweenTargetsOfAsManySamples)
{
    // All five are made 16x8 by the lambda below, so a size mismatch can arise only from a
    // rectangle given to StretchRect.
    IDirect3DSurface9 *msaa = nullptr, *copy = nullptr, *plain = nullptr, *wide = nullptr,
                      *dest = nullptr;
    auto target = [&](D3DFORMAT format, D3DMULTISAMPLE_TYPE samples, IDirect3DSurface9 **out) {
        ASSERT_EQ(device->CreateRenderTarget(16, 8, format, samples, 0, FALSE, out, nullptr),
                  D3D_OK);
    };
    target(D3DFMT_A8R8G8B8, D3DMULTISAMPLE_4_SAMPLES, &msaa);
    // Another Direct3D format than msaa but the same Vulkan one, B8G8R8A8 in the table above, so
    // the copy between them is allowed.
    target(D3DFMT_X8R8G8B8, D3DMULTISAMPLE_4_SAMPLES, &copy);
    target(D3DFMT_A8R8G8B8, D3DMULTISAMPLE_NONE, &plain);
    // Also 4 bytes per texel and 4 samples, but held in a different Vulkan format, which is enough
    // for a refusal.
    target(D3DFMT_A2R10G10B10, D3DMULTISAMPLE_4_SAMPLES, &wide);
    target(D3DFMT_X8R8G8B8, D3DMULTISAMPLE_NONE, &dest);
    ASSERT_EQ(device->SetRenderTarget(0, msaa), D3D_OK);
    ASSERT_EQ(device->Clear(0, nullptr, D3DCLEAR_TARGET, 0xff336699, 1.0f, 0), D3D_OK);
    D3DRECT half = {0, 0, 8, 8};
    ASSERT_EQ(device->Clear(1, &half, D3DCLEAR_TARGET, 0xffff0000, 1.0f, 0), D3D_OK);
    ASSERT_EQ(device->StretchRect(msaa, nullptr, copy, nullptr, D3DTEXF_NONE), D3D_OK);
    // The copy still has four samples and cannot be read directly, so it is resolved into a plain
    // target first.
    ASSERT_EQ(device->StretchRect(copy, nullptr, dest, nullptr, D3DTEXF_NONE), D3D_OK);
    std::vector<uint8_t> got = read_target(dest, D3DFMT_X8R8G8B8, 16, 8);
    for (uint32_t y = 0; y < 8; y++) {
        for (uint32_t x = 0; x < 16; x++) {
            // The top byte is masked off because X8R8G8B8 gives it no meaning.
            ASSERT_EQ(pixel32(got, 16, x, y) & 0xffffff, x < 8 ? 0xff0000u : 0x336699u) << x;
        }
    }
    // 8x8 into the whole 16x8 target would double the width, and a sample by sample copy cannot
    // scale.
    RECT left = {0, 0, 8, 8};
    EXPECT_EQ(device->StretchRect(plain, nullptr, copy, nullptr, D3DTEXF_NONE), D3DERR_INVALIDCALL)
        << "one sample into four";
    EXPECT_EQ(device->StretchRect(msaa, &left, copy, nullptr, D3DTEXF_NONE), D3DERR_INVALIDCALL)
        << "scaled";
    // The same pair of surfaces that succeeded with NONE, so the filter alone causes the refusal.
    EXPECT_EQ(device->StretchRect(msaa, nullptr, copy, nullptr, D3DTEXF_POINT), D3DERR_INVALIDCALL)
        << "filtered";
    EXPECT_EQ(device->StretchRect(msaa, nullptr, wide, nullptr, D3DTEXF_NONE), D3DERR_INVALIDCALL)
        << "another format";
    for (IDirect3DSurface9 *sf : {msaa, copy, plain, wide, dest}) {
        sf->Release();
    }
}

// BT.601 studio range in the integer form the layer uses (shifts floor).
uint32_t yuv_reference(int y, int u, int v)
{
    // Needed because extreme inputs leave the byte range: y = 255 with neutral chroma gives (298 *
    // 239 + 128) >> 8 = 278, which becomes 255.
    auto clamp = [](int x) { return uint32_t(x < 0 ? 0 : x > 255 ? 255 : x); };
    // Fixed point with 8 fraction bits; the 128 is one half, for rounding. With u = v = 128, y =
    // 16 gives 128 >> 8 = 0 and y = 235 gives 65390 >> 8 = 255.
    int c = 298 * (y - 16) + 128, d = u - 128, e = v - 128;
    // The shift has to round a negative sum down, not toward zero, to match the form named above;
    // clamp then turns the negative result into 0.
    uint32_t r = clamp((c + 409 * e) >> 8);
    uint32_t g = clamp((c - 100 * d - 208 * e) >> 8);
    uint32_t b = clamp((c + 516 * d) >> 8);
    return 0xff000000u | r << 16 | g << 8 | b;
}

// Fills a YUY2 surface through a lock, converts it with an unscaled StretchRect and checks each
// pixel against yuv_reference.
TEST_F(D3D9Test, StretchRectConvertsYuy2IntoX8R8G8B8)
{
    const uint32_t w = 8, h = 4;
    IDirect3DSurface9 *yuv = nullptr, *dest = nullptr;
    ASSERT_EQ(
        device->CreateOffscreenPlainSurface(w, h, D3DFMT_YUY2, D3DPOOL_DEFAULT, &yuv, nullptr),
        D3D_OK);
    ASSERT_EQ(device->CreateRenderTarget(w, h, D3DFMT_X8R8G8B8, D3DMULTISAMPLE_NONE, 0, FALSE,
                                         &dest, nullptr),
              D3D_OK);
    D3DLOCKED_RECT lr = {};
    ASSERT_EQ(yuv->LockRect(&lr, nullptr, 0), D3D_OK);
    // YUY2 takes two bytes per pixel, and two neighbouring pixels share one four-byte group, so
    // the width has to be even.
    std::vector<uint8_t> bytes(w * 2 * h);
    for (size_t i = 0; i < bytes.size(); i++) {
        // Stays within 16 to 235: i = 5 gives 16 + 185 = 201, and i = 6 wraps to 16 + 2 = 18. As
        // 37 and 220 share no factor, all 64 bytes differ.
        bytes[i] = uint8_t(16 + (i * 37) % 220);
    }
    for (uint32_t y = 0; y < h; y++) {
        // Copied row by row, because the locked pitch may be larger than the 16 bytes of a row.
        memcpy(static_cast<uint8_t *>(lr.pBits) + y * lr.Pitch, &bytes[y * w * 2], w * 2);
    }
    ASSERT_EQ(yuv->UnlockRect(), D3D_OK);
    ASSERT_EQ(device->StretchRect(yuv, nullptr, dest, nullptr, D3DTEXF_NONE), D3D_OK);
    std::vector<uint8_t> got = read_target(dest, D3DFMT_X8R8G8B8, w, h);
    for (uint32_t y = 0; y < h; y++) {
        for (uint32_t x = 0; x < w; x++) {
            // The group holds Y0, U, Y1, V. For x = 5 it starts at byte 8 of the row, and the odd
            // pixel takes its luma from byte 10. Both pixels of a pair use U and V as they are, so
            // chroma smoothed between pairs would fail.
            const uint8_t *p = &bytes[y * w * 2 + (x / 2) * 4];
            uint32_t want = yuv_reference(p[(x & 1) * 2], p[1], p[3]);
            // Compares all 32 bits, so the conversion must also write 0xff into the unused top
            // byte.
            ASSERT_EQ(pixel32(got, w, x, y), want) << x << "," << y;
        }
    }
    // RGB into a YUV target is refused, as the renderer's retry path expects.
    EXPECT_EQ(device->StretchRect(dest, nullptr, yuv, nullptr, D3DTEXF_NONE), D3DERR_INVALIDCALL);
    yuv->Release();
    dest->Release();
}

// Walks each query type from issued through pending to answered, and checks that the result is
// written at the end.
TEST_F(D3D9Test, QueriesAnswerFalseThenOk)
{
    for (D3DQUERYTYPE type : {D3DQUERYTYPE_EVENT, D3DQUERYTYPE_OCCLUSION}) {
        SCOPED_TRACE(type);
        IDirect3DQuery9 *q = nullptr;
        ASSERT_EQ(device->CreateQuery(type, &q), D3D_OK);
        if (type == D3DQUERYTYPE_OCCLUSION) {
            EXPECT_EQ(q->Issue(D3DISSUE_BEGIN), 0);
            // A submission in between: the count goes on in the next batch.
            EXPECT_EQ(device->BeginScene(), D3D_OK);
            EXPECT_EQ(device->EndScene(), D3D_OK);
        }
        EXPECT_EQ(q->Issue(D3DISSUE_END), 0);
        // Neither of the expected answers, so a GetData that reports success without writing the
        // value is caught.
        DWORD value = 0xdeadbeef;
        // Not flushed: still pending, however long one asks.
        EXPECT_EQ(q->GetData(&value, 4, 0), S_FALSE);
        // Forces two pending answers, so the polling loop is exercised even when the device
        // finishes at once.
        zuvo_d3d_test::script_pending(q, 2);
        HRESULT hr;
        int pending = 0;
        // The flush flag submits the batch that holds the query; without it the wait could go on
        // for ever. An error code also ends the loop and then fails the check for S_OK.
        while ((hr = q->GetData(&value, 4, D3DGETDATA_FLUSH)) == S_FALSE) {
            pending++;
        }
        EXPECT_EQ(hr, S_OK);
        EXPECT_GE(pending, 2);
        EXPECT_EQ(value, type == D3DQUERYTYPE_EVENT ? 1u : 0u); // nothing was drawn
        q->Release();
    }
    // With a null output pointer CreateQuery only tells whether the type is supported; nothing is
    // created.
    EXPECT_EQ(device->CreateQuery(D3DQUERYTYPE_VCACHE, nullptr), D3DERR_NOTAVAILABLE);
}

TEST_F(D3D9Test, CapabilityAnswersAreTruthful)
{
    // Fixes the adapter, device type and display format, so the checks below vary in usage,
    // resource type and format alone.
    auto check = [&](DWORD usage, D3DRESOURCETYPE type, D3DFORMAT f) {
        return d3d9->CheckDeviceFormat(0, D3DDEVTYPE_HAL, D3DFMT_X8R8G8B8, usage, type, f);
    };
    EXPECT_EQ(check(D3DUSAGE_RENDERTARGET, D3DRTYPE_SURFACE, D3DFMT_A8R8G8B8), D3D_OK);
    EXPECT_EQ(check(D3DUSAGE_AUTOGENMIPMAP, D3DRTYPE_TEXTURE, D3DFMT_A8R8G8B8), D3D_OK);
    // No mipmap generation for block formats: texture yes, autogen no.
    EXPECT_EQ(check(0, D3DRTYPE_TEXTURE, D3DFMT_DXT1), D3D_OK);
    // D3DOK_NOAUTOGEN is a success code, so a caller that merely tests for failure would miss it;
    // the exact value matters.
    EXPECT_EQ(check(D3DUSAGE_AUTOGENMIPMAP, D3DRTYPE_TEXTURE, D3DFMT_DXT1), D3DOK_NOAUTOGEN);
    EXPECT_EQ(check(D3DUSAGE_DEPTHSTENCIL, D3DRTYPE_SURFACE, D3DFMT_D24S8), D3D_OK);
    EXPECT_EQ(check(D3DUSAGE_DEPTHSTENCIL, D3DRTYPE_TEXTURE, D3DFMT_INTZ), D3D_OK);
    EXPECT_EQ(check(D3DUSAGE_RENDERTARGET, D3DRTYPE_SURFACE, D3DFMT_YUY2), D3DERR_NOTAVAILABLE);
    EXPECT_EQ(check(0, D3DRTYPE_SURFACE, D3DFMT_P8), D3DERR_NOTAVAILABLE);
    // Called directly, not through the lambda, because here the display format is the thing that
    // is refused.
    EXPECT_EQ(d3d9->CheckDeviceFormat(0, D3DDEVTYPE_HAL, D3DFMT_R5G6B5, 0, D3DRTYPE_TEXTURE,
                                      D3DFMT_A8R8G8B8),
              D3DERR_NOTAVAILABLE);
    EXPECT_EQ(d3d9->CheckDepthStencilMatch(0, D3DDEVTYPE_HAL, D3DFMT_X8R8G8B8, D3DFMT_A8R8G8B8,
                                           D3DFMT_D24S8),
              D3D_OK);
    // D24S8 stands in the place of the render target format, where a depth format is not
    // acceptable.
    EXPECT_EQ(d3d9->CheckDepthStencilMatch(0, D3DDEVTYPE_HAL, D3DFMT_X8R8G8B8, D3DFMT_D24S8,
                                           D3DFMT_D24S8),
              D3DERR_NOTAVAILABLE);
    EXPECT_EQ(d3d9->CheckDeviceFormatConversion(0, D3DDEVTYPE_HAL, D3DFMT_YUY2, D3DFMT_X8R8G8B8),
              D3D_OK);
    EXPECT_EQ(d3d9->CheckDeviceFormatConversion(0, D3DDEVTYPE_HAL, D3DFMT_X8R8G8B8, D3DFMT_YUY2),
              D3DERR_NOTAVAILABLE);
    // Starts at a value that is not a valid answer here, so the check for 1 proves the call wrote
    // it. One level means that quality 0 is the one to pass at creation.
    DWORD quality = 9;
    EXPECT_EQ(d3d9->CheckDeviceMultiSampleType(0, D3DDEVTYPE_HAL, D3DFMT_A8R8G8B8, TRUE,
                                               D3DMULTISAMPLE_4_SAMPLES, &quality),
              D3D_OK);
    EXPECT_EQ(quality, 1u);
    // Four samples is the only multisample count offered, and the creation calls in
    // CraftedArgumentsAreRefusedWithoutWrites rely on the same answer for 2 and 8. A refusal must
    // also set the level count to 0.
    for (auto n : {D3DMULTISAMPLE_2_SAMPLES, D3DMULTISAMPLE_8_SAMPLES}) {
        EXPECT_EQ(
            d3d9->CheckDeviceMultiSampleType(0, D3DDEVTYPE_HAL, D3DFMT_A8R8G8B8, TRUE, n, &quality),
            D3DERR_NOTAVAILABLE);
        EXPECT_EQ(quality, 0u);
    }
}

TEST_F(D3D9Test, FaultInjectionFailsCreateDeviceWithTheReason)
{
    // Arms a single failure: the first CreateDevice below gets this result, and the second goes
    // through normally.
    zuvo_d3d_test::fail_call("IDirect3D9", "CreateDevice", 1, D3DERR_NOTAVAILABLE);
    D3DPRESENT_PARAMETERS pp = {};
    pp.BackBufferWidth = 16;
    pp.BackBufferHeight = 16;
    pp.BackBufferFormat = D3DFMT_X8R8G8B8;
    pp.SwapEffect = D3DSWAPEFFECT_DISCARD;
    pp.hDeviceWindow = window;
    pp.Windowed = TRUE;
    IDirect3DDevice9 *second = nullptr;
    EXPECT_EQ(d3d9->CreateDevice(0, D3DDEVTYPE_HAL, window, 0x44, &pp, &second),
              D3DERR_NOTAVAILABLE);
    EXPECT_EQ(second, nullptr);
    EXPECT_NE(zuvo_d3d::last_creation_error().find("fault injection"), std::string::npos);
    // The next attempt (the renderer's software-VP retry) succeeds.
    EXPECT_EQ(d3d9->CreateDevice(0, D3DDEVTYPE_HAL, window, 0x24, &pp, &second), D3D_OK);
    // A success has to clear the stored reason, or a later reader would take the old failure for a
    // current one.
    EXPECT_EQ(zuvo_d3d::last_creation_error(), "");
    // The flags of the second call ask for software vertex processing, and the device must report
    // it.
    EXPECT_TRUE(second->GetSoftwareVertexProcessing());
    second->Release();
}

// Checks the exact text of a log entry, so changing how arguments are printed means changing this
// test too.
TEST_F(D3D9Test, CallLogRecordsInterfaceMethodAndArguments)
{
    zuvo_d3d_test::call_log_enable(true);
    EXPECT_EQ(device->SetRenderState(D3DRS_SCISSORTESTENABLE, 1), D3D_OK);
    // Clear flags of 0 name nothing to clear and are refused. The call must still be logged, with
    // its result.
    EXPECT_EQ(device->Clear(0, nullptr, 0, 0, 1.0f, 0), D3DERR_INVALIDCALL);
    auto log = zuvo_d3d_test::call_log_take();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].interface, "IDirect3DDevice9");
    EXPECT_EQ(log[0].method, "SetRenderState");
    // The state is printed in decimal, 174 for D3DRS_SCISSORTESTENABLE, and the value in
    // hexadecimal.
    EXPECT_EQ(log[0].arguments, "state=174 value=0x1");
    EXPECT_EQ(log[1].method, "Clear");
    EXPECT_EQ(log[1].result, D3DERR_INVALIDCALL);
}

// Crafted guest-derived arguments: each refused, nothing written, no crash.
TEST_F(D3D9Test, CraftedArgumentsAreRefusedWithoutWrites)
{
    IDirect3DTexture9 *tex = nullptr;
    ASSERT_EQ(
        device->CreateTexture(16, 16, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_SYSTEMMEM, &tex, nullptr),
        D3D_OK);
    D3DLOCKED_RECT lr = {};
    // The right edge 17 is one past the 16-wide level.
    RECT past = {8, 8, 17, 12};
    EXPECT_EQ(tex->LockRect(0, &lr, &past, 0), D3DERR_INVALIDCALL);
    EXPECT_EQ(tex->LockRect(17, &lr, nullptr, 0), D3DERR_INVALIDCALL);
    IDirect3DSurface9 *level = nullptr;
    EXPECT_EQ(tex->GetSurfaceLevel(17, &level), D3DERR_INVALIDCALL);
    // Right is less than left. Taken as an unsigned width, 4 - 8 would be a huge number, so the
    // order of the edges has to be checked first.
    RECT inverted = {8, 8, 4, 12};
    EXPECT_EQ(tex->LockRect(0, &lr, &inverted, 0), D3DERR_INVALIDCALL);
    IDirect3DIndexBuffer9 *ib = nullptr;
    ASSERT_EQ(device->CreateIndexBuffer(64, 0, D3DFMT_INDEX16, D3DPOOL_DEFAULT, &ib, nullptr),
              D3D_OK);
    // A non-null start value, so the check for null below proves that the refused Lock cleared the
    // pointer.
    void *p = reinterpret_cast<void *>(1);
    // In 32 bits the sum is 0x10, which would pass a plain test of offset plus size against the 64
    // bytes of the buffer.
    EXPECT_EQ(ib->Lock(0xfffffff0u, 0x20, &p, 0), D3DERR_INVALIDCALL); // wraps at 2^32
    EXPECT_EQ(p, nullptr);
    // Here nothing wraps: 60 + 8 = 68 is simply past the end.
    EXPECT_EQ(ib->Lock(60, 8, &p, 0), D3DERR_INVALIDCALL);
    // Neither Lock above succeeded, so there must be no open lock left to close.
    EXPECT_EQ(ib->Unlock(), D3DERR_INVALIDCALL);
    IDirect3DSurface9 *s = nullptr;
    EXPECT_EQ(device->CreateRenderTarget(16, 16, D3DFMT_A8R8G8B8, D3DMULTISAMPLE_8_SAMPLES, 0,
                                         FALSE, &s, nullptr),
              D3DERR_INVALIDCALL);
    EXPECT_EQ(device->CreateRenderTarget(16, 16, D3DFMT_A8R8G8B8, D3DMULTISAMPLE_2_SAMPLES, 0,
                                         FALSE, &s, nullptr),
              D3DERR_INVALIDCALL);
    // Non-null for the same reason as p above: a refused creation has to set the output to null.
    IDirect3DTexture9 *huge = reinterpret_cast<IDirect3DTexture9 *>(1);
    EXPECT_EQ(
        device->CreateTexture(16385, 16, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_DEFAULT, &huge, nullptr),
        D3DERR_INVALIDCALL);
    EXPECT_EQ(huge, nullptr);
    EXPECT_EQ(device->CreateRenderTarget(0, 16, D3DFMT_A8R8G8B8, D3DMULTISAMPLE_NONE, 0, FALSE, &s,
                                         nullptr),
              D3DERR_INVALIDCALL);
    // Position plus width wraps to 0x10, so a sum in 32 bits would seem to fit a target.
    D3DVIEWPORT9 vp = {0xfffffff0u, 0, 0x20, 4, 0, 1};
    EXPECT_EQ(device->SetViewport(&vp), D3DERR_INVALIDCALL);
    EXPECT_EQ(device->SetRenderTarget(8, nullptr), D3DERR_INVALIDCALL);
    // One rectangle is announced but no array is given; the count must not be used to read through
    // the null pointer.
    EXPECT_EQ(device->Clear(1, nullptr, D3DCLEAR_TARGET, 0, 1.0f, 0), D3DERR_INVALIDCALL);
    // Depth 2.0 lies outside 0 to 1 and is refused even though the flags do not ask for a depth
    // clear.
    EXPECT_EQ(device->Clear(0, nullptr, D3DCLEAR_TARGET, 0, 2.0f, 0), D3DERR_INVALIDCALL);
    EXPECT_EQ(device->Clear(0, nullptr, D3DCLEAR_ZBUFFER, 0, 1.0f, 0), D3DERR_INVALIDCALL);
    ib->Release();
    tex->Release();
}

// A plain TEST without the fixture, so it has to select the Vulkan driver itself and goes through
// the module functions as a program would.
TEST(D3D9Modules, LoadedThroughLoadLibraryAndGetProcAddress)
{
    d3d_test_pin_lavapipe();
    HMODULE m = LoadLibraryA("d3d9.dll");
    ASSERT_NE(m, nullptr);
    // The name is matched without regard to case and with the extension left off. This second load
    // takes another reference, hence the two FreeLibrary calls below.
    EXPECT_EQ(LoadLibraryA("D3D9"), m);
    auto create = reinterpret_cast<PFN_Direct3DCreate9>(GetProcAddress(m, "Direct3DCreate9"));
    ASSERT_NE(create, nullptr);
    // The Ex entry point must come back as null, so a program that looks for it can tell that it
    // is absent.
    EXPECT_EQ(GetProcAddress(m, "Direct3DCreate9Ex"), nullptr);
    IDirect3D9 *d3d9 = create(D3D_SDK_VERSION);
    ASSERT_NE(d3d9, nullptr);
    // A version other than D3D_SDK_VERSION gets no object.
    EXPECT_EQ(create(31), nullptr);
    // Released before the library is freed, since the object's code belongs to the module.
    d3d9->Release();
    EXPECT_TRUE(FreeLibrary(m));
    EXPECT_TRUE(FreeLibrary(m));
    HMODULE m11 = LoadLibraryA("d3d11.dll");
    ASSERT_NE(m11, nullptr);
    EXPECT_NE(GetProcAddress(m11, "D3D11CreateDevice"), nullptr);
    // A library the layer does not provide must fail to load, not return some other module's
    // handle.
    EXPECT_EQ(LoadLibraryA("d3d12.dll"), nullptr);
}

} // namespace
