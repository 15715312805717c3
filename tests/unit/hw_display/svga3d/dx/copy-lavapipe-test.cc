// DX copies on the real renderer's Direct3D 11 device on lavapipe, against
// plain Vulkan's vkCmdCopyImage of the same texels on the same device:
// region copies at corners, edges and inside, a region that reaches the
// far edges, and a whole-surface copy, each read back into the guest's
// MOB byte for byte as the reference leaves the image. Region copies
// between formats of one texel (or compressed block) size, and between
// compressed blocks and texels of their size, submitted in a command
// buffer as a guest does and read back by the next command, byte for byte
// against the blocks moved on the CPU; the copies the device refuses,
// each a line after which the buffer's commands go on; and the
// twelve-byte formats offered and working as render targets, the route a
// guest's driver copies into them from wider texels.
#if defined(ZUVO_HAVE_D3D) && defined(ZUVO_TEST_LVP_ICD)
#include "lavapipe-fixture.h"

#include "hw/display/svga3d/dx/copy.h"
#include "vk-reference.h"

#include <gtest/gtest.h>

#include <glib.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{
constexpr uint32_t kCid = 3, kMob = 20;
constexpr uint64_t kMobPage = 16;
constexpr uint32_t kW = 16, kH = 12, kBytes = kW * kH * 4;
constexpr uint32_t kTextureFlags = 0x01800060;

class VmvgaDXCopyLavapipeTest : public VmvgaDXLavapipeTest
{
  protected:
    void SetUp() override
    {
        VmvgaDXLavapipeTest::SetUp();
        define_range_mob(kMob, kMobPage, 4096);
    }
    uint8_t *mob() { return page(kMobPage); }
    // Surface SID of kW x kH R8G8B8A8_UNORM holding BYTES, on the device.
    VMSVGA3DSurface *surface(uint32_t sid, const std::vector<uint8_t> &bytes)
    {
        run({SVGA_3D_CMD_DEFINE_GB_SURFACE_V2, 44, sid, kTextureFlags, SVGA3D_R8G8B8A8_UNORM, 1,
             0, 0, kW, kH, 1, 0, 0});
        run({SVGA_3D_CMD_BIND_GB_SURFACE, 8, sid, kMob});
        VMSVGA3DSurface *sf = s->svga3d->surfaces[sid];
        if (!sf) {
            return nullptr;
        }
        memcpy(mob(), bytes.data(), kBytes);
        SVGA3dCmdDXUpdateSubResource up = {sid, 0, {0, 0, 0, kW, kH, 1}};
        if (!vmsvga3d_dx_update_subresource_live(s, &up) ||
            !vmsvga3d_d3d10_copy_surface_materialize_live(s, sf, VMSVGA3D_D3D10_CREATE_TEXTURE) ||
            !sf->dxvk_surface->d3d11_resident) {
            return nullptr;
        }
        return sf;
    }
    std::vector<uint8_t> read_back(uint32_t sid)
    {
        memset(mob(), 0xEE, 4096);
        SVGA3dCmdDXReadbackSubResource cmd = {sid, 0};
        EXPECT_TRUE(vmsvga3d_dx_readback_subresource_live(s, &cmd));
        return std::vector<uint8_t>(mob(), mob() + kBytes);
    }
};

std::vector<uint8_t> pattern(uint32_t seed)
{
    std::vector<uint8_t> b(kBytes);
    for (uint32_t i = 0; i < kBytes; i++) {
        b[i] = uint8_t(i * (seed * 2 + 1) + seed * 37 + (i >> 6));
    }
    return b;
}

TEST_F(VmvgaDXCopyLavapipeTest, RegionAndWholeCopiesMatchVkCmdCopyImage)
{
    VkReference ref;
    ASSERT_TRUE(ref.ok());
    const std::vector<uint8_t> src = pattern(1), dst = pattern(2);
    struct Region {
        const char *what;
        SVGA3dCopyBox box; // x, y, z, w, h, d, srcx, srcy, srcz
    } regions[] = {
        {"a corner onto the opposite corner", {11, 8, 0, 5, 4, 1, 0, 0, 0}},
        {"one texel inside", {7, 5, 0, 1, 1, 1, 3, 9, 0}},
        {"a row across the image", {0, 6, 0, kW, 1, 1, 0, 2, 0}},
        {"a column down the image", {15, 0, 0, 1, kH, 1, 4, 0, 0}},
        {"the whole image at its place", {0, 0, 0, kW, kH, 1, 0, 0, 0}},
        {"a block reaching the far edges", {9, 3, 0, 7, 9, 1, 2, 1, 0}},
    };
    uint32_t sid = 1;
    for (const Region &r : regions) {
        SCOPED_TRACE(r.what);
        ASSERT_NE(surface(sid, src), nullptr);
        ASSERT_NE(surface(sid + 1, dst), nullptr);
        SVGA3dCmdDXPredCopyRegion cmd = {sid + 1, 0, sid, 0, r.box};
        ASSERT_TRUE(vmsvga3d_d3d10_command_decode(s, kCid, SVGA_3D_CMD_DX_PRED_COPY_REGION, &cmd,
                                                  sizeof(cmd)));
        const int32_t rect[4] = {int32_t(r.box.srcx), int32_t(r.box.srcy),
                                 int32_t(r.box.srcx + r.box.w), int32_t(r.box.srcy + r.box.h)};
        std::vector<uint8_t> want = ref.copy(VK_FORMAT_R8G8B8A8_UNORM, src, kW, kH, rect, dst, kW,
                                             kH, int32_t(r.box.x), int32_t(r.box.y));
        ASSERT_NE(want, dst);
        EXPECT_EQ(read_back(sid + 1), want);
        sid += 2;
    }
    // The whole surface.
    ASSERT_NE(surface(sid, src), nullptr);
    ASSERT_NE(surface(sid + 1, dst), nullptr);
    SVGA3dCmdDXPredCopy whole = {sid + 1, sid};
    ASSERT_TRUE(
        vmsvga3d_d3d10_command_decode(s, kCid, SVGA_3D_CMD_DX_PRED_COPY, &whole, sizeof(whole)));
    const int32_t all[4] = {0, 0, int32_t(kW), int32_t(kH)};
    EXPECT_EQ(read_back(sid + 1),
              ref.copy(VK_FORMAT_R8G8B8A8_UNORM, src, kW, kH, all, dst, kW, kH, 0, 0));
}

// ---- Copies between formats of one block size ----

constexpr uint32_t kShaderResourceFlags = 0x00800020;
constexpr uint64_t kCbHeader = 0x300000, kCbBuffer = 0x301000;

struct Format {
    uint32_t format;
    uint32_t block; // block width and height in texels (1 or 4)
    uint32_t bytes; // per block
};
constexpr Format kRGBA8 = {SVGA3D_R8G8B8A8_UNORM, 1, 4};
constexpr Format kRGBA8Srgb = {SVGA3D_R8G8B8A8_UNORM_SRGB, 1, 4};
constexpr Format kR32U = {SVGA3D_R32_UINT, 1, 4};
constexpr Format kR32F = {SVGA3D_R32_FLOAT, 1, 4};
constexpr Format kRG16F = {SVGA3D_R16G16_FLOAT, 1, 4};
constexpr Format kBGRA8Srgb = {SVGA3D_B8G8R8A8_UNORM_SRGB, 1, 4};
constexpr Format kRGB10A2 = {SVGA3D_R10G10B10A2_UNORM, 1, 4};
constexpr Format kRGBA16F = {SVGA3D_R16G16B16A16_FLOAT, 1, 8};
constexpr Format kRGBA16U = {SVGA3D_R16G16B16A16_UINT, 1, 8};
constexpr Format kRG32U = {SVGA3D_R32G32_UINT, 1, 8};
constexpr Format kRGBA32F = {SVGA3D_R32G32B32A32_FLOAT, 1, 16};
constexpr Format kRGBA32U = {SVGA3D_R32G32B32A32_UINT, 1, 16};
constexpr Format kRGB32F = {SVGA3D_R32G32B32_FLOAT, 1, 12};
constexpr Format kRGB32U = {SVGA3D_R32G32B32_UINT, 1, 12};
constexpr Format kBC1 = {SVGA3D_BC1_UNORM, 4, 8};
constexpr Format kBC4 = {SVGA3D_BC4_UNORM, 4, 8};
constexpr Format kBC3 = {SVGA3D_BC3_UNORM, 4, 16};
constexpr Format kBC7 = {SVGA3D_BC7_UNORM, 4, 16};

// A surface of FORMAT, W x H texels, with its own MOB.
struct Image {
    Format format;
    uint32_t w, h;
    uint32_t pitch() const { return (w + format.block - 1) / format.block * format.bytes; }
    uint32_t rows() const { return (h + format.block - 1) / format.block; }
    uint32_t size() const { return pitch() * rows(); }
};

class VmvgaDXCopyFormatsLavapipeTest : public VmvgaDXCopyLavapipeTest
{
  protected:
    static uint64_t mob_page(uint32_t sid) { return 64 + sid; }
    uint8_t *mob_of(uint32_t sid) { return page(mob_page(sid)); }
    // Surface SID as IMAGE holding BYTES, on the device: a texture and
    // render target as a guest's driver makes one, compressed formats a
    // texture only.
    bool define(uint32_t sid, const Image &im, const std::vector<uint8_t> &bytes)
    {
        run({SVGA_3D_CMD_DEFINE_GB_MOB64, 20, 100 + sid, SVGA3D_MOBFMT_RANGE,
             (uint32_t)mob_page(sid), 0, 4096});
        run({SVGA_3D_CMD_DEFINE_GB_SURFACE_V2, 44, sid,
             im.format.block == 1 ? kTextureFlags : kShaderResourceFlags, im.format.format, 1, 0, 0,
             im.w, im.h, 1, 0, 0});
        run({SVGA_3D_CMD_BIND_GB_SURFACE, 8, sid, 100 + sid});
        VMSVGA3DSurface *sf = s->svga3d->surfaces[sid];
        if (!sf || bytes.size() != im.size() || sf->mips[0].data_size != im.size()) {
            return false;
        }
        memcpy(mob_of(sid), bytes.data(), bytes.size());
        SVGA3dCmdDXUpdateSubResource up = {sid, 0, {0, 0, 0, im.w, im.h, 1}};
        return vmsvga3d_dx_update_subresource_live(s, &up) &&
               vmsvga3d_d3d10_copy_surface_materialize_live(s, sf, VMSVGA3D_D3D10_CREATE_TEXTURE) &&
               sf->dxvk_surface->d3d11_resident;
    }
    // WORDS as one command buffer of context kCid, run to its end as the
    // device's bottom half runs it (again after each yield); its status.
    uint32_t run_buffer(const std::vector<uint32_t> &words, std::string *lines)
    {
        memcpy(ram() + kCbBuffer, words.data(), 4 * words.size());
        SVGACBHeader h = {};
        h.flags = SVGA_CB_FLAG_DX_CONTEXT;
        h.dxContext = kCid;
        h.length = uint32_t(4 * words.size());
        h.ptr.pa = kCbBuffer;
        memcpy(ram() + kCbHeader, &h, sizeof(h));
        DiagnosticGate gate;
        diagnostics_on();
        testing::internal::CaptureStderr();
        reg_write(SVGA_REG_COMMAND_HIGH, 0);
        reg_write(SVGA_REG_COMMAND_LOW, uint32_t(kCbHeader));
        // A yield waits for the device's readback; generous, whatever the
        // host's speed.
        for (int i = 0; i < 60000 && !status(); i++) {
            vmsvga3d_command_buffer_bh(s);
            if (!status()) {
                g_usleep(1000);
            }
        }
        *lines = testing::internal::GetCapturedStderr();
        return status();
    }
    uint32_t status()
    {
        SVGACBHeader h;
        memcpy(&h, ram() + kCbHeader, sizeof(h));
        return h.status;
    }
};

std::vector<uint32_t> copy_region(uint32_t dst, uint32_t src, const SVGA3dCopyBox &box,
                                  uint32_t dst_sub = 0, uint32_t src_sub = 0)
{
    SVGA3dCmdDXPredCopyRegion cmd = {dst, dst_sub, src, src_sub, box};
    std::vector<uint32_t> w = {SVGA_3D_CMD_DX_PRED_COPY_REGION, sizeof(cmd)};
    const uint32_t *p = reinterpret_cast<const uint32_t *>(&cmd);
    w.insert(w.end(), p, p + sizeof(cmd) / 4);
    return w;
}

std::vector<uint32_t> read_back_cmd(uint32_t sid)
{
    return {SVGA_3D_CMD_DX_READBACK_SUBRESOURCE, 8, sid, 0};
}

std::vector<uint32_t> operator+(std::vector<uint32_t> a, const std::vector<uint32_t> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<uint8_t> bytes_of(const Image &im, uint32_t seed)
{
    std::vector<uint8_t> b(im.size());
    for (uint32_t i = 0; i < b.size(); i++) {
        b[i] = uint8_t(i * (seed * 2 + 1) + seed * 37 + (i >> 5));
    }
    return b;
}

// DST after the copy of BOX from SRC: the source's blocks of the box
// (texel units of each side, the size in the source's) in place of the
// destination's, as a byte copy makes them.
std::vector<uint8_t> moved(const Image &si, const std::vector<uint8_t> &src, const Image &di,
                           std::vector<uint8_t> dst, const SVGA3dCopyBox &box)
{
    uint32_t sb = si.format.block, db = di.format.block;
    uint32_t w = std::min(box.w, si.w - box.srcx), h = std::min(box.h, si.h - box.srcy);
    uint32_t bw = std::min((w + sb - 1) / sb, (di.w - box.x + db - 1) / db);
    uint32_t bh = std::min((h + sb - 1) / sb, (di.h - box.y + db - 1) / db);
    for (uint32_t y = 0; y < bh; y++) {
        for (uint32_t x = 0; x < bw; x++) {
            memcpy(&dst[(box.y / db + y) * di.pitch() + (box.x / db + x) * di.format.bytes],
                   &src[(box.srcy / sb + y) * si.pitch() + (box.srcx / sb + x) * si.format.bytes],
                   si.format.bytes);
        }
    }
    return dst;
}

TEST_F(VmvgaDXCopyFormatsLavapipeTest, RegionCopiesBetweenFormatsOfOneBlockSize)
{
    struct Case {
        const char *what;
        Image src, dst;
        SVGA3dCopyBox box; // x, y, z, w, h, d, srcx, srcy, srcz
        bool device;       // copied by the device, without reading the source back
    } cases[] = {
        {"RGBA8 into R32_UINT, reaching the far edges",
         {kRGBA8, 16, 12},
         {kR32U, 16, 12},
         {9, 3, 0, 7, 9, 1, 2, 1, 0},
         true},
        {"RG16_FLOAT into BGRA8_SRGB",
         {kRG16F, 16, 12},
         {kBGRA8Srgb, 16, 12},
         {0, 0, 0, 5, 4, 1, 11, 8, 0},
         true},
        {"RGBA8 into its sRGB twin",
         {kRGBA8, 16, 12},
         {kRGBA8Srgb, 16, 12},
         {4, 4, 0, 8, 4, 1, 0, 0, 0},
         true},
        {"sRGB back into RGBA8",
         {kRGBA8Srgb, 16, 12},
         {kRGBA8, 16, 12},
         {0, 0, 0, 16, 12, 1, 0, 0, 0},
         true},
        {"R32_FLOAT into RGB10A2",
         {kR32F, 16, 12},
         {kRGB10A2, 16, 12},
         {3, 2, 0, 6, 5, 1, 7, 6, 0},
         true},
        {"RGBA16_FLOAT into RG32_UINT",
         {kRGBA16F, 16, 12},
         {kRG32U, 16, 12},
         {1, 1, 0, 14, 10, 1, 0, 2, 0},
         true},
        {"RGBA32_FLOAT into RGBA32_UINT",
         {kRGBA32F, 8, 6},
         {kRGBA32U, 8, 6},
         {2, 0, 0, 6, 6, 1, 0, 0, 0},
         true},
        {"RGB32_FLOAT into RGB32_UINT, past texel 24",
         {kRGB32F, 32, 8},
         {kRGB32U, 32, 8},
         {0, 0, 0, 32, 8, 1, 0, 0, 0},
         true},
        {"BC1 into BC4", {kBC1, 16, 12}, {kBC4, 16, 12}, {4, 4, 0, 8, 8, 1, 0, 4, 0}, true},
        {"BC3 into BC7", {kBC3, 16, 12}, {kBC7, 16, 12}, {12, 0, 0, 4, 12, 1, 0, 0, 0}, true},
        {"BC1 blocks into RGBA16_UINT texels",
         {kBC1, 16, 12},
         {kRGBA16U, 4, 3},
         {1, 0, 0, 8, 8, 1, 4, 4, 0},
         false},
        {"RGBA32_UINT texels into BC3 blocks",
         {kRGBA32U, 4, 3},
         {kBC3, 16, 12},
         {4, 4, 0, 2, 2, 1, 1, 1, 0},
         false},
    };
    uint32_t sid = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<uint8_t> src = bytes_of(c.src, sid), dst = bytes_of(c.dst, sid + 1);
        ASSERT_TRUE(define(sid, c.src, src));
        ASSERT_TRUE(define(sid + 1, c.dst, dst));
        memset(mob_of(sid + 1), 0xEE, 4096);
        std::string lines;
        ASSERT_EQ(run_buffer(copy_region(sid + 1, sid, c.box) + read_back_cmd(sid + 1), &lines),
                  SVGA_CB_STATUS_COMPLETED)
            << lines.substr(0, 4000);
        std::vector<uint8_t> want = moved(c.src, src, c.dst, dst, c.box);
        ASSERT_NE(want, dst);
        EXPECT_EQ(std::vector<uint8_t>(mob_of(sid + 1), mob_of(sid + 1) + c.dst.size()), want)
            << "the next command reads the copy";
        EXPECT_EQ(lines.find("VMVGA-3D-DX-UNHANDLED"), std::string::npos) << lines.substr(0, 4000);
        EXPECT_EQ(lines.find("VMVGA-DX-COPY-REFUSED"), std::string::npos) << lines.substr(0, 4000);
        if (c.device) {
            EXPECT_EQ(lines.find("VMVGA-3D-DX-YIELD name=SVGA_3D_CMD_DX_PRED_COPY_REGION"),
                      std::string::npos)
                << lines.substr(0, 4000);
            EXPECT_NE(lines.find("VMVGA-DX-COPY-FORMAT kind=region "), std::string::npos)
                << lines.substr(0, 4000);
        } else {
            EXPECT_NE(lines.find("VMVGA-DX-COPY-FORMAT kind=region-raw-compatible"),
                      std::string::npos)
                << lines.substr(0, 4000);
        }
        sid += 2;
    }
}

// The byte route's readback of the source still on its way when the copy
// comes: the command waits for it (the buffer yields and runs the same
// command again) and then copies, in order with the commands around it.
TEST_F(VmvgaDXCopyFormatsLavapipeTest, ByteRouteWaitsForTheSourceReadback)
{
    const Image src = {kBC1, 16, 12}, dst = {kRGBA16U, 4, 3}, mark = {kRGBA16U, 4, 3};
    const std::vector<uint8_t> a = bytes_of(src, 3), b = bytes_of(dst, 4), m = bytes_of(mark, 5);
    ASSERT_TRUE(define(1, src, a));
    ASSERT_TRUE(define(2, dst, b));
    ASSERT_TRUE(define(3, mark, m));
    const SVGA3dCopyBox box = {0, 0, 0, 16, 12, 1, 0, 0, 0};
    const SVGA3dCopyBox one = {3, 2, 0, 1, 1, 1, 0, 0, 0};
    // The source's readback is in flight when the buffer starts: the
    // first run of the copy finds it pending.
    s->cb_shadow_yield_allowed = true;
    s->cb_fifo_scratch_in_use = true;
    VMSVGA3DSurface *sf = s->svga3d->surfaces[1];
    vmsvga3d_command_buffer_shadow_packet_begin(s, s->fifo_min + 16);
    vmsvga3d_surface_readback_to_shadow(s, sf, &sf->mips[0], 0);
    s->cb_shadow_yield_allowed = false;
    s->cb_fifo_scratch_in_use = false;
    s->cb_shadow_yield_pending = false;
    std::string lines;
    ASSERT_EQ(
        run_buffer(copy_region(2, 1, box) + copy_region(2, 3, one) + read_back_cmd(2), &lines),
        SVGA_CB_STATUS_COMPLETED)
        << lines.substr(0, 4000);
    std::vector<uint8_t> want = moved(mark, m, dst, moved(src, a, dst, b, box), one);
    EXPECT_EQ(std::vector<uint8_t>(mob_of(2), mob_of(2) + dst.size()), want);
    EXPECT_EQ(lines.find("VMVGA-3D-DX-UNHANDLED"), std::string::npos) << lines.substr(0, 4000);
}

// Copies the device refuses are a line each, and the buffer goes on: the
// copy after each one lands, and nothing else of the destination changes.
TEST_F(VmvgaDXCopyFormatsLavapipeTest, RefusedCopiesAreALineAndTheBufferGoesOn)
{
    // Destinations 1, 2 and 4, each with a surface of its format (5, 7
    // and 6) whose first block the copy after the refused one moves in.
    struct Target {
        uint32_t sid, mark;
        Image image;
        SVGA3dCopyBox after;
        std::vector<uint8_t> bytes, mark_bytes;
    };
    Target targets[] = {
        {1, 5, {kRGBA8, 16, 12}, {15, 11, 0, 1, 1, 1, 0, 0, 0}, {}, {}},
        {2, 7, {kRGBA16F, 16, 12}, {0, 11, 0, 1, 1, 1, 0, 0, 0}, {}, {}},
        {4, 6, {kBC4, 16, 12}, {12, 8, 0, 4, 4, 1, 0, 0, 0}, {}, {}},
    };
    for (Target &g : targets) {
        g.bytes = bytes_of(g.image, g.sid);
        g.mark_bytes = bytes_of(g.image, g.mark);
        ASSERT_TRUE(define(g.sid, g.image, g.bytes));
        ASSERT_TRUE(define(g.mark, g.image, g.mark_bytes));
    }
    const Image bc1 = {kBC1, 16, 12};
    ASSERT_TRUE(define(3, bc1, bytes_of(bc1, 3)));
    struct Case {
        const char *what;
        uint32_t src, dst, src_sub, dst_sub;
        SVGA3dCopyBox box;
        const char *reason;
    } cases[] = {
        {"texel sizes 8 and 4",
         2,
         1,
         0,
         0,
         {0, 0, 0, 4, 4, 1, 0, 0, 0},
         "formats of different texel sizes"},
        {"texel sizes 4 and 8",
         1,
         2,
         0,
         0,
         {0, 0, 0, 4, 4, 1, 0, 0, 0},
         "formats of different texel sizes"},
        {"block size 8 and texel size 4",
         3,
         1,
         0,
         0,
         {0, 0, 0, 4, 4, 1, 0, 0, 0},
         "formats of different texel sizes"},
        {"source box past the image",
         5,
         1,
         0,
         0,
         {0, 0, 0, 4, 4, 1, 16, 0, 0},
         "box outside the surfaces"},
        {"destination box past the image",
         5,
         1,
         0,
         0,
         {0, 12, 0, 4, 4, 1, 0, 0, 0},
         "box outside the surfaces"},
        {"corner near 2^32",
         5,
         1,
         0,
         0,
         {0xFFFFFFF0u, 0, 0, 32, 4, 1, 0, 0, 0},
         "box outside the surfaces"},
        {"an empty box", 5, 1, 0, 0, {0, 0, 0, 0, 4, 1, 0, 0, 0}, "box outside the surfaces"},
        {"a source not on a block",
         3,
         4,
         0,
         0,
         {0, 0, 0, 4, 4, 1, 2, 0, 0},
         "box breaks the blocks"},
        {"a destination not on a block",
         3,
         4,
         0,
         0,
         {1, 0, 0, 4, 4, 1, 0, 0, 0},
         "box breaks the blocks"},
        {"part of a block inside the image",
         3,
         4,
         0,
         0,
         {0, 0, 0, 2, 4, 1, 0, 0, 0},
         "box breaks the blocks"},
        {"a source that does not exist",
         40,
         1,
         0,
         0,
         {0, 0, 0, 4, 4, 1, 0, 0, 0},
         "no such context or surface"},
        {"a level past the source's",
         5,
         1,
         1,
         0,
         {0, 0, 0, 4, 4, 1, 0, 0, 0},
         "no such subresource"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const Target *g = nullptr;
        for (const Target &x : targets) {
            g = x.sid == c.dst ? &x : g;
        }
        ASSERT_NE(g, nullptr);
        std::string lines;
        ASSERT_EQ(run_buffer(copy_region(c.dst, c.src, c.box, c.dst_sub, c.src_sub) +
                                 copy_region(c.dst, g->mark, g->after) + read_back_cmd(c.dst),
                             &lines),
                  SVGA_CB_STATUS_COMPLETED)
            << lines.substr(0, 4000);
        EXPECT_NE(lines.find("VMVGA-DX-COPY-REFUSED cmd=DX_PRED_COPY_REGION cid=3 src=" +
                             std::to_string(c.src) + ":" + std::to_string(c.src_sub) +
                             " dst=" + std::to_string(c.dst) + ":" + std::to_string(c.dst_sub) +
                             " reason=" + c.reason),
                  std::string::npos)
            << lines.substr(0, 4000);
        EXPECT_EQ(lines.find("VMVGA-3D-DX-UNHANDLED"), std::string::npos) << lines.substr(0, 4000);
        EXPECT_EQ(std::vector<uint8_t>(mob_of(c.dst), mob_of(c.dst) + g->image.size()),
                  moved(g->image, g->mark_bytes, g->image, g->bytes, g->after));
        // The next case starts from the first bytes again.
        memcpy(mob_of(c.dst), g->bytes.data(), g->bytes.size());
        SVGA3dCmdDXUpdateSubResource up = {c.dst, 0, {0, 0, 0, g->image.w, g->image.h, 1}};
        ASSERT_TRUE(vmsvga3d_dx_update_subresource_live(s, &up));
    }
}

// The twelve-byte formats are render targets where the device draws into
// them: a guest's driver copies into them from a sixteen-byte texel
// surface by drawing (it has no other route between texel sizes), so
// without the capability such a copy never reaches the adapter. Each
// format's target, cleared through a view as the guest makes one, reads
// back as the cleared words in every texel.
TEST_F(VmvgaDXCopyFormatsLavapipeTest, TwelveByteFormatsAreRenderTargetsTheGuestDrawsInto)
{
    constexpr uint32_t kColourTarget = 0x4;
    const struct {
        const char *what;
        uint32_t devcap;
        Format format;
        float colour[4];
        uint32_t words[3];
    } cases[] = {
        {"R32G32B32_FLOAT",
         SVGA3D_DEVCAP_DXFMT_R32G32B32_FLOAT,
         kRGB32F,
         {1.5f, -2.0f, 3.25f, 1.0f},
         {0x3FC00000, 0xC0000000, 0x40500000}},
        {"R32G32B32_UINT",
         SVGA3D_DEVCAP_DXFMT_R32G32B32_UINT,
         kRGB32U,
         {7.0f, 300.0f, 65535.0f, 1.0f},
         {7, 300, 65535}},
        {"R32G32B32_SINT",
         SVGA3D_DEVCAP_DXFMT_R32G32B32_SINT,
         {SVGA3D_R32G32B32_SINT, 1, 12},
         {-5.0f, 12.0f, -70000.0f, 1.0f},
         {uint32_t(-5), 12, uint32_t(-70000)}},
    };
    define_cotables();
    uint32_t sid = 1, view = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(vmsvga3d_get_devcap(s, c.devcap) & kColourTarget, kColourTarget);
        const Image im = {c.format, 7, 5};
        ASSERT_TRUE(define(sid, im, bytes_of(im, sid)));
        SVGA3dCmdDXDefineRenderTargetView rtv = {};
        rtv.renderTargetViewId = view;
        rtv.sid = sid;
        rtv.format = c.format.format;
        rtv.resourceDimension = SVGA3D_RESOURCE_TEXTURE2D;
        rtv.desc.tex.arraySize = 1;
        SVGA3dCmdDXClearRenderTargetView clear = {view, {}};
        memcpy(clear.rgba, c.colour, sizeof(clear.rgba));
        std::vector<uint32_t> words = {SVGA_3D_CMD_DX_DEFINE_RENDERTARGET_VIEW, sizeof(rtv)};
        const uint32_t *p = reinterpret_cast<const uint32_t *>(&rtv);
        words.insert(words.end(), p, p + sizeof(rtv) / 4);
        words.insert(words.end(), {SVGA_3D_CMD_DX_CLEAR_RENDERTARGET_VIEW, sizeof(clear)});
        p = reinterpret_cast<const uint32_t *>(&clear);
        words.insert(words.end(), p, p + sizeof(clear) / 4);
        std::string lines;
        ASSERT_EQ(run_buffer(words + read_back_cmd(sid), &lines), SVGA_CB_STATUS_COMPLETED)
            << lines.substr(0, 4000);
        std::vector<uint8_t> want;
        for (uint32_t i = 0; i < im.w * im.h; i++) {
            const uint8_t *w = reinterpret_cast<const uint8_t *>(c.words);
            want.insert(want.end(), w, w + 12);
        }
        EXPECT_EQ(std::vector<uint8_t>(mob_of(sid), mob_of(sid) + im.size()), want);
        EXPECT_EQ(lines.find("VMVGA-3D-DX-UNHANDLED"), std::string::npos) << lines.substr(0, 4000);
        sid++;
        view++;
    }
}

} // namespace
#endif
