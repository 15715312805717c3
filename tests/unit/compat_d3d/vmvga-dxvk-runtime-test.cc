// The legacy runtime operations of the real renderer on the real layer
// (lavapipe), with the SVGA3D layer's surfaces: SURFACE_DMA creating a
// texture from the shadow and reading it back, a YUY2 surface held as
// A8R8G8B8 with the device's pixels checked, buffer images that never
// touch the device, image transfers refused or failed on bad levels and
// ranges, mipmap generation, and multisample resolves with their refusals
// and trace line.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "compat/d3d/test-hooks.h"
#include "gl-reference.h"
#include "vmvga-dxvk-runtime-fixture.h"
#include "hw/display/vmware_vga.h"
#include "hw/display/svga3d/svga3d.h"
#include "hw/display/include/vmware_vga_regs.h"
#include "hw/display/svga3d/legacy/legacy.h"
#include "hw/display/vmware_vga_dxvk.h"
#include "hw/display/vmware_vga_dxvk_runtime.h"
#include "hw/display/svga3d/dx/misc.h"
#include "util/error.h"

namespace
{

// Follows one 8 x 4 texture through its states in a fixed order: defined but not on the device,
// created by the first write, updated in place by a second, read back, then written through the
// FIFO. Each step starts from the bytes the step before it left, so the steps cannot be reordered.
TEST_F(VmvgaDxvkRuntimeTest, DmaWriteCreatesTheTextureFromTheShadowAndReadsBack)
{
    VMSVGA3DSurface *sf = define_sized(1, SVGA3D_A8R8G8B8, kHintTexture, {{8, 4, 1}});
    ASSERT_NE(sf, nullptr);
    ASSERT_NE(sf->dxvk_surface, nullptr);
    // Defining the surface makes its host record only. Residency comes with the first write below,
    // and the read before it depends on the surface still being absent from the device.
    EXPECT_FALSE(sf->dxvk_surface->d3d9_resident);
    // 8 x 4 pixels of 4 bytes are 128 bytes. 7 is odd, so i * 7 + 3 gives each of them a different
    // value modulo 256, and a shifted or swapped row cannot pass for the right one.
    for (size_t i = 0; i < 8 * 4 * 4; i++) {
        fb[i] = uint8_t(i * 7 + 3);
    }
    // A read of a surface not on the device goes the CPU road.
    SVGA3dCmdSurfaceDMA read = dma_cmd(1, SVGA3D_READ_HOST_VRAM, 32);
    // The box is x, y, z, then width, height, depth, then the place in guest memory as srcx, srcy,
    // srcz. This one covers the whole level.
    SVGA3dCopyBox all = {0, 0, 0, 8, 4, 1, 0, 0, 0};
    EXPECT_EQ(vmsvga3d_dxvk_runtime_surface_dma(a.s, &read, &all, 1, 0xFFFFFFFFu),
              VMSVGA3D_D3D9_ACCEL_UNAVAILABLE);
    // A write lands in the shadow, and the texture is made from it.
    SVGA3dCmdSurfaceDMA write = dma_cmd(1, SVGA3D_WRITE_HOST_VRAM, 32);
    ASSERT_EQ(vmsvga3d_dxvk_runtime_surface_dma(a.s, &write, &all, 1, 0xFFFFFFFFu),
              VMSVGA3D_D3D9_ACCEL_COMPLETE);
    VMSVGA3DDxvkSurface *host = sf->dxvk_surface;
    ASSERT_TRUE(host->d3d9_resident);
    EXPECT_EQ(host->d3d9_resource_type, VMSVGA3D_D3D9_HOST_RESOURCE_TEXTURE);
    // Taken before the guest buffer is refilled, since this is the expected content of both the
    // shadow and the device, and the base that the partial write is laid over.
    std::vector<uint8_t> pattern(fb.begin(), fb.begin() + 128);
    EXPECT_EQ(std::vector<uint8_t>(sf->mips[0].data, sf->mips[0].data + 128), pattern);
    EXPECT_EQ(device_bytes(host, 0, 32, 4), pattern);
    // A second write into the resident texture goes straight to it.
    for (size_t i = 0; i < 128; i++) {
        fb[i] = uint8_t(255 - i);
    }
    // Two by two pixels at (2,1), taken from the same place in the guest image: bytes 8 to 15 of
    // rows 1 and 2, which start at offsets 40 and 72 with a pitch of 32.
    SVGA3dCopyBox corner = {2, 1, 0, 2, 2, 1, 2, 1, 0};
    ASSERT_EQ(vmsvga3d_dxvk_runtime_surface_dma(a.s, &write, &corner, 1, 0xFFFFFFFFu),
              VMSVGA3D_D3D9_ACCEL_COMPLETE);
    // The first pattern with only the box replaced. Had the second write sent the whole guest
    // image, the pixels outside the box would hold 255 - i and the comparison would fail.
    std::vector<uint8_t> want = pattern;
    for (uint32_t y = 1; y < 3; y++) {
        for (uint32_t b = 8; b < 16; b++) {
            want[y * 32 + b] = fb[y * 32 + b];
        }
    }
    EXPECT_EQ(device_bytes(host, 0, 32, 4), want);
    // The read: device bytes into the shadow and on to guest memory.
    memset(sf->mips[0].data, 0, 128);
    // The shadow and guest memory are both cleared, so the bytes expected after the read can only
    // have come from the device.
    memset(fb.data(), 0, 128);
    ASSERT_EQ(vmsvga3d_dxvk_runtime_surface_dma(a.s, &read, &all, 1, 0xFFFFFFFFu),
              VMSVGA3D_D3D9_ACCEL_COMPLETE);
    EXPECT_EQ(std::vector<uint8_t>(fb.begin(), fb.begin() + 128), want);
    // The command as the guest sends it takes the same road.
    for (size_t i = 0; i < 128; i++) {
        fb[i] = uint8_t(i ^ 0x5A);
    }
    // Seven words for guest memory, host image and transfer, then nine for the one copy box. Going
    // through the FIFO also covers the decoding of the command, which the direct calls above
    // bypass.
    send(SVGA_3D_CMD_SURFACE_DMA,
         {kFb, 0, 32, 1, 0, 0, SVGA3D_WRITE_HOST_VRAM, 0, 0, 0, 8, 4, 1, 0, 0, 0});
    EXPECT_EQ(device_bytes(host, 0, 32, 4), std::vector<uint8_t>(fb.begin(), fb.begin() + 128));
}

// Separates two kinds of refusal. A command that names something impossible is FAILED, while a
// call lacking its arguments is UNAVAILABLE, which leaves the work to the CPU. Neither may reach
// the device, and the call log proves it for the failed commands.
TEST_F(VmvgaDxvkRuntimeTest, BadDmaCommandsFailWithoutTheDevice)
{
    define_sized(1, SVGA3D_A8R8G8B8, kHintTexture, {{8, 4, 1}});
    SVGA3dCopyBox all = {0, 0, 0, 8, 4, 1, 0, 0, 0};
    struct Case {
        const char *name;
        SVGA3dCmdSurfaceDMA cmd;
        // The result expected from the call; each entry of the table spells it out, so a case with
        // another outcome can be added without touching the loop.
        VMSVGA3DD3D9AccelResult want;
    };
    SVGA3dCmdSurfaceDMA far_sid = dma_cmd(0x8000, SVGA3D_WRITE_HOST_VRAM, 32);
    SVGA3dCmdSurfaceDMA missing = dma_cmd(9, SVGA3D_WRITE_HOST_VRAM, 32);
    SVGA3dCmdSurfaceDMA level = dma_cmd(1, SVGA3D_WRITE_HOST_VRAM, 32);
    // The surface was defined with a single level on a single face, so level 1 is the first index
    // past its end.
    level.host.mipmap = 1;
    SVGA3dCmdSurfaceDMA face = dma_cmd(1, SVGA3D_WRITE_HOST_VRAM, 32);
    face.host.face = 6;
    // 3 is neither the read nor the write transfer.
    SVGA3dCmdSurfaceDMA transfer = dma_cmd(1, 3, 32);
    const Case cases[] = {
        {"sid past the table", far_sid, VMSVGA3D_D3D9_ACCEL_FAILED},
        {"no surface", missing, VMSVGA3D_D3D9_ACCEL_FAILED},
        {"level past the surface", level, VMSVGA3D_D3D9_ACCEL_FAILED},
        {"face past the surface", face, VMSVGA3D_D3D9_ACCEL_FAILED},
        {"unknown transfer", transfer, VMSVGA3D_D3D9_ACCEL_FAILED},
    };
    zuvo_d3d_test::call_log_enable(true);
    // Taking the log empties it. Calls recorded earlier would otherwise show up in the check for
    // an empty log after the cases.
    zuvo_d3d_test::call_log_take();
    for (const Case &c : cases) {
        EXPECT_EQ(vmsvga3d_dxvk_runtime_surface_dma(a.s, &c.cmd, &all, 1, 0xFFFFFFFFu), c.want)
            << c.name;
    }
    // A box past guest memory fails the write before anything is created.
    SVGA3dCmdSurfaceDMA write = dma_cmd(1, SVGA3D_WRITE_HOST_VRAM, 32);
    // The offset is 65536 - 16 = 65520, which leaves 16 bytes of guest memory, while the first row
    // of the box alone needs 32.
    write.guest.offset = uint32_t(fb.size()) - 16;
    EXPECT_EQ(vmsvga3d_dxvk_runtime_surface_dma(a.s, &write, &all, 1, 0xFFFFFFFFu),
              VMSVGA3D_D3D9_ACCEL_FAILED);
    // One check covers the five table cases and the write past guest memory, as the log has not
    // been taken since before the loop.
    EXPECT_TRUE(zuvo_d3d_test::call_log_take().empty());
    EXPECT_FALSE(surface(1)->dxvk_surface->d3d9_resident);
    // Missing arguments: the CPU road.
    EXPECT_EQ(vmsvga3d_dxvk_runtime_surface_dma(a.s, nullptr, &all, 1, 0),
              VMSVGA3D_D3D9_ACCEL_UNAVAILABLE);
    // The write still carries its bad offset, yet the answer is UNAVAILABLE and not FAILED:
    // missing boxes are noticed before the guest range is judged.
    EXPECT_EQ(vmsvga3d_dxvk_runtime_surface_dma(a.s, &write, nullptr, 1, 0),
              VMSVGA3D_D3D9_ACCEL_UNAVAILABLE);
}

// YUY2 packs two pixels into four bytes as Y0 U Y1 V, while the device holds four bytes for each
// pixel. The 8-byte rows of the shadow therefore become 16-byte rows on the device, and each
// transfer has to convert.
TEST_F(VmvgaDxvkRuntimeTest, Yuy2IsHeldAsA8R8G8B8AndConvertedBothWays)
{
    VMSVGA3DSurface *sf = define_sized(2, SVGA3D_YUY2, kHintTexture, {{4, 2, 1}});
    ASSERT_NE(sf, nullptr);
    // Row 0: black then white, then Y 82, U 90, V 240 twice; row 1 grey.
    const uint8_t rows[16] = {16,  128, 235, 128, 82,  90,  82,  240,
                              126, 128, 126, 128, 126, 128, 126, 128};
    memcpy(fb.data(), rows, sizeof(rows));
    // The pitch is that of the guest's format: 4 pixels of 2 bytes make 8.
    SVGA3dCmdSurfaceDMA write = dma_cmd(2, SVGA3D_WRITE_HOST_VRAM, 8);
    SVGA3dCopyBox all = {0, 0, 0, 4, 2, 1, 0, 0, 0};
    ASSERT_EQ(vmsvga3d_dxvk_runtime_surface_dma(a.s, &write, &all, 1, 0xFFFFFFFFu),
              VMSVGA3D_D3D9_ACCEL_COMPLETE);
    VMSVGA3DDxvkSurface *host = sf->dxvk_surface;
    ASSERT_TRUE(host->d3d9_resident);
    EXPECT_EQ(host->d3d9_format, uint32_t(D3DFMT_A8R8G8B8)) << "lavapipe has no YUV textures";
    std::vector<uint8_t> pixels = device_bytes(host, 0, 16, 2);
    // In B, G, R, A order: black, white, then red twice. With the common integer BT.601 formula, Y
    // 82, U 90, V 240 gives red (298 * 66 + 409 * 112 + 128) >> 8 = 256, clamped to 255, and green
    // 300 >> 8 = 1, hence the stray 1 in a colour that is nominally pure red.
    EXPECT_EQ(
        std::vector<uint8_t>(pixels.begin(), pixels.begin() + 16),
        (std::vector<uint8_t>{0, 0, 0, 255, 255, 255, 255, 255, 0, 1, 255, 255, 0, 1, 255, 255}));
    // Pure red on the device reads back as Y 82, U 90, V 240.
    std::vector<uint8_t> red(32);
    // Only bytes 2 and 3, red and alpha, are set. Green is 0 here, not the 1 left by the write, so
    // these pixels differ from the converted ones.
    for (size_t i = 0; i < 32; i += 4) {
        red[i + 2] = red[i + 3] = 255;
    }
    // Puts the pixels on the device behind the shadow's back, so the readback that follows has
    // something to convert that the shadow does not hold yet.
    ASSERT_TRUE(vmsvga3d_dxvk_surface_upload_level(dxvk(), host, 0, red.data(), 16, 2, 1, 32));
    ASSERT_EQ(vmsvga3d_dxvk_runtime_readback_surface_image(a.s, sf, 0),
              VMSVGA3D_D3D9_ACCEL_COMPLETE);
    EXPECT_EQ(std::vector<uint8_t>(sf->mips[0].data, sf->mips[0].data + 8),
              (std::vector<uint8_t>{82, 90, 82, 240, 82, 90, 82, 240}));
    // The image entry uploads the same way.
    memcpy(sf->mips[0].data, rows, sizeof(rows));
    // The size is counted in the shadow's YUY2 bytes, 4 x 2 x 2 = 16, not in the 32 bytes the
    // level takes on the device.
    ASSERT_EQ(vmsvga3d_dxvk_runtime_upload_surface_image(a.s, sf, &sf->mips[0], 0, 0, 16),
              VMSVGA3D_D3D9_ACCEL_COMPLETE);
    // Byte 4 is the blue of the second pixel. The red upload left it at 0 and white makes it 255,
    // so this one byte shows that the upload arrived and was converted.
    EXPECT_EQ(device_bytes(host, 0, 16, 2)[4], 255);
}

// Runs the image transfers first on a surface that is not resident, where the answer is
// UNAVAILABLE whatever the range, and then on a resident one, where the arguments decide between
// COMPLETE and FAILED.
TEST_F(VmvgaDxvkRuntimeTest, ImageTransfersRefuseAndFailAsTheirArgumentsSay)
{
    VMSVGA3DSurface *sf = define_sized(3, SVGA3D_A8R8G8B8, kHintTexture, {{4, 4, 1}});
    ASSERT_NE(sf, nullptr);
    VMSVGA3DSurfaceImage *image = &sf->mips[0];
    // Not on the device yet: both ways are the CPU road.
    EXPECT_EQ(vmsvga3d_dxvk_runtime_readback_surface_image(a.s, sf, 0),
              VMSVGA3D_D3D9_ACCEL_UNAVAILABLE);
    EXPECT_EQ(vmsvga3d_dxvk_runtime_upload_surface_image(a.s, sf, image, 0, 0, 64),
              VMSVGA3D_D3D9_ACCEL_UNAVAILABLE);
    // Without this the cases below would stop at the missing device copy and never reach the
    // checks of level and range.
    ASSERT_TRUE(vmsvga3d_dxvk_materialize_surface_ex(a.s, sf, VMSVGA3D_D3D9_RESOURCE_USE_TEXTURE,
                                                     true, true));
    struct Case {
        const char *name;
        uint32_t index, offset, size;
        // The result expected of the upload with this index, offset and size.
        VMSVGA3DD3D9AccelResult upload;
    };
    // The image is 4 x 4 x 4 = 64 bytes. An offset of 65 fails even with no bytes to move, and 60
    // + 5 ends one byte too far. In 32 bits 8 + 0xFFFFFFFC wraps round to 4, which would look like
    // a valid end, so the range check must not rely on a wrapped sum.
    const Case cases[] = {
        {"whole image", 0, 0, 64, VMSVGA3D_D3D9_ACCEL_COMPLETE},
        {"level past the surface", 1, 0, 64, VMSVGA3D_D3D9_ACCEL_FAILED},
        {"offset past the image", 0, 65, 0, VMSVGA3D_D3D9_ACCEL_FAILED},
        {"range past the image", 0, 60, 5, VMSVGA3D_D3D9_ACCEL_FAILED},
        {"range wrapping 32 bits", 0, 8, 0xFFFFFFFCu, VMSVGA3D_D3D9_ACCEL_FAILED},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(
            vmsvga3d_dxvk_runtime_upload_surface_image(a.s, sf, image, c.index, c.offset, c.size),
            c.upload)
            << c.name;
    }
    EXPECT_EQ(vmsvga3d_dxvk_runtime_readback_surface_image(a.s, sf, 1), VMSVGA3D_D3D9_ACCEL_FAILED);
    EXPECT_EQ(vmsvga3d_dxvk_runtime_readback_surface_image(a.s, sf, 0),
              VMSVGA3D_D3D9_ACCEL_COMPLETE);
    // With no surface at all the answer is UNAVAILABLE, unlike the bad level above, which is
    // FAILED.
    EXPECT_EQ(vmsvga3d_dxvk_runtime_readback_surface_image(a.s, nullptr, 0),
              VMSVGA3D_D3D9_ACCEL_UNAVAILABLE);
}

// For a buffer the shadow is the authority: a readback succeeds at once and leaves the shadow
// alone. Uploads still go to the device, and they need a range with something in it.
TEST_F(VmvgaDxvkRuntimeTest, VertexBufferImagesNeverReadTheDevice)
{
    VMSVGA3DSurface *sf = define_sized(4, SVGA3D_BUFFER, kHintVertexBuffer, {{256, 1, 1}});
    ASSERT_NE(sf, nullptr);
    for (uint32_t i = 0; i < 256; i++) {
        sf->mips[0].data[i] = uint8_t(i);
    }
    ASSERT_TRUE(vmsvga3d_dxvk_materialize_surface_ex(
        a.s, sf, VMSVGA3D_D3D9_RESOURCE_USE_VERTEX_BUFFER, true, true));
    ASSERT_EQ(sf->dxvk_surface->d3d9_resource_type, VMSVGA3D_D3D9_HOST_RESOURCE_VERTEX_BUFFER);
    zuvo_d3d_test::call_log_enable(true);
    zuvo_d3d_test::call_log_take();
    // A copy of the shadow to compare with afterwards; the empty log shows that no device call was
    // made, this that the shadow's bytes were not disturbed either.
    std::vector<uint8_t> before(sf->mips[0].data, sf->mips[0].data + 256);
    EXPECT_EQ(vmsvga3d_dxvk_runtime_readback_surface_image(a.s, sf, 0),
              VMSVGA3D_D3D9_ACCEL_COMPLETE);
    EXPECT_TRUE(zuvo_d3d_test::call_log_take().empty());
    EXPECT_EQ(std::vector<uint8_t>(sf->mips[0].data, sf->mips[0].data + 256), before);
    // An upload of no bytes is a bad command; a real range reaches the buffer.
    EXPECT_EQ(vmsvga3d_dxvk_runtime_upload_surface_image(a.s, sf, &sf->mips[0], 0, 16, 0),
              VMSVGA3D_D3D9_ACCEL_FAILED);
    // Bytes 16 to 47 of the 256, a range inside the buffer at both ends.
    EXPECT_EQ(vmsvga3d_dxvk_runtime_upload_surface_image(a.s, sf, &sf->mips[0], 0, 16, 32),
              VMSVGA3D_D3D9_ACCEL_COMPLETE);
}

// Goes from refusal to success on one surface: arguments that are turned down, then the surface's
// own resource plan, which cannot be carried out, then a plan written by hand that can. Only the
// last leaves a resident texture for the executor to work on.
TEST_F(VmvgaDxvkRuntimeTest, MipmapsAreGeneratedOnTheTextureWithTheGuestFilter)
{
    // The guest's autogen surface has one visible level; the device keeps
    // the chain below it.
    VMSVGA3DSurface *sf =
        define_sized(5, SVGA3D_A8R8G8B8, kHintTexture | kAutogenMipmaps, {{8, 8, 1}});
    ASSERT_NE(sf, nullptr);
    // 8 x 8 x 4 is 256 bytes, and as 3 is odd each byte value occurs exactly once.
    for (uint32_t i = 0; i < 8 * 8 * 4; i++) {
        sf->mips[0].data[i] = uint8_t(i * 3);
    }
    // 8 is refused as a filter, where 2, linear, is taken further down. The surface is otherwise
    // the same, so the filter alone decides this answer.
    EXPECT_EQ(vmsvga3d_dxvk_runtime_generate_mipmaps(a.s, sf, 8), VMSVGA3D_D3D9_ACCEL_UNAVAILABLE);
    EXPECT_EQ(vmsvga3d_dxvk_runtime_generate_mipmaps(a.s, nullptr, 2),
              VMSVGA3D_D3D9_ACCEL_UNAVAILABLE);
    EXPECT_FALSE(sf->dxvk_surface->d3d9_resident) << "a refused filter creates nothing";
    zuvo_d3d_test::call_log_enable(true);
    zuvo_d3d_test::call_log_take();
    // The resource plan gives this surface a system-memory twin with the
    // autogen usage, which Direct3D 9 refuses: the device road is closed.
    EXPECT_EQ(vmsvga3d_dxvk_runtime_generate_mipmaps(a.s, sf, 2), VMSVGA3D_D3D9_ACCEL_UNAVAILABLE);
    // An autogen texture already on the device (made here without the
    // twin's usage) is what the executor generates on.
    VMSVGA3DD3D9ResourcePlan plan = {};
    // A plan made by hand replaces the one the runtime would choose. Its primary resource is the 8
    // x 8 texture with the autogen usage, 0x400, the same value as the surface's hint flag.
    plan.use = VMSVGA3D_D3D9_RESOURCE_USE_TEXTURE;
    plan.primary = {true, 3, 8, 8, 1, 1, 0, 0x400 | 0x1, 21, 0, 0, 0, false, false, true};
    // The copy has to come before the two overrides. It gives the twin the size and format of the
    // texture, after which the usage is replaced as a whole, dropping the autogen bit, and pool 2
    // puts it in Direct3D 9's system memory.
    plan.bounce = plan.primary;
    plan.bounce.usage = 0x200;
    plan.bounce.pool = 2;
    plan.has_bounce = true;
    ASSERT_TRUE(vmsvga3d_dxvk_surface_materialize(dxvk(), sf->dxvk_surface, &plan));
    // Materializing from a plan is given no image, so the top level is filled from the shadow
    // here. The last check of the test compares against these pixels.
    ASSERT_TRUE(vmsvga3d_dxvk_upload_image(dxvk(), sf->dxvk_surface, sf->format, 0, &sf->mips[0]));
    // Drops the calls that made and filled the texture, so that the log below holds only what
    // generating the mipmaps does.
    zuvo_d3d_test::call_log_take();
    ASSERT_EQ(vmsvga3d_dxvk_runtime_generate_mipmaps(a.s, sf, 2 /* linear */),
              VMSVGA3D_D3D9_ACCEL_COMPLETE);
    std::vector<std::string> texture_calls;
    // Only the two methods of interest are kept. Other calls the executor makes may change without
    // upsetting the count.
    for (const auto &c : zuvo_d3d_test::call_log_take()) {
        if (c.method == "GenerateMipSubLevels" || c.method == "SetAutoGenFilterType") {
            texture_calls.push_back(c.method + "(" + c.arguments + ")");
        }
    }
    ASSERT_EQ(texture_calls.size(), 2u) << "the resident texture is not made again";
    // rfind with position 0 is a test for a prefix. The filter has to be set before the levels are
    // generated, or they would be made with whatever filter the texture had.
    EXPECT_EQ(texture_calls[0].rfind("SetAutoGenFilterType(", 0), 0u) << texture_calls[0];
    // The method's name holds no digit, so a 2 can only come from the arguments, where the guest's
    // filter is passed on.
    EXPECT_NE(texture_calls[0].find('2'), std::string::npos) << texture_calls[0];
    EXPECT_EQ(texture_calls[1].rfind("GenerateMipSubLevels(", 0), 0u) << texture_calls[1];
    // The top level keeps the shadow's pixels.
    EXPECT_EQ(device_bytes(sf->dxvk_surface, 0, 32, 8),
              std::vector<uint8_t>(sf->mips[0].data, sf->mips[0].data + 256));
}

// Shares the pair of surfaces the resolve tests need. The source is cleared on the device and
// never through its shadow, so a resolve that took its pixels from the CPU side would not find the
// colour.
class VmvgaDxvkResolveTest : public VmvgaDxvkRuntimeTest
{
  protected:
    // A 4-sample source 1 cleared on the device to COLOR, and a
    // single-sampled destination 2 of FORMAT.
    void make(uint32_t dest_format, uint32_t color)
    {
        src = define_sized(1, SVGA3D_A8R8G8B8, kHintRenderTarget, {{16, 8, 1}});
        dst = define_sized(2, dest_format, kHintRenderTarget | kHintTexture, {{16, 8, 1}});
        ASSERT_NE(src, nullptr);
        ASSERT_NE(dst, nullptr);
        // The definition sent by define_sized carries no sample count, so it is set by hand. It
        // must be in place before the surface is materialized, as that is when the device resource
        // is created.
        src->multisample_count = 4;
        ASSERT_TRUE(vmsvga3d_dxvk_materialize_surface_ex(
            a.s, src, VMSVGA3D_D3D9_RESOURCE_USE_COLOR_TARGET, true, true));
        // Clear works on whatever target is bound, so the source has to be in slot 0 first.
        ASSERT_TRUE(vmsvga3d_dxvk_set_render_target(dxvk(), 0, src->dxvk_surface, 0));
        typedef HRESULT (*ClearFn)(void *, DWORD, const D3DRECT *, DWORD, D3DCOLOR, float, DWORD);
        ClearFn clear = nullptr;
        ASSERT_TRUE(VMSVGA3D_DXVK_METHOD(clear, dxvk()->d3d9_device, IDirect3DDevice9, Clear));
        // No rectangles and a count of 0 mean the whole target, so each of the four samples of
        // each pixel gets the colour.
        ASSERT_EQ(clear(dxvk()->d3d9_device, 0, nullptr, D3DCLEAR_TARGET, color, 1.0f, 0), D3D_OK);
    }
    // Set by make and owned by the adapter's surface table, which define_sized looks them up in;
    // the fixture does not free them.
    VMSVGA3DSurface *src = nullptr, *dst = nullptr;
};

// The source has one flat colour, so averaging its samples must give back exactly that colour, and
// the comparison needs no tolerance.
TEST_F(VmvgaDxvkResolveTest, FourSamplesResolveIntoTheSingleSampledSurface)
{
    make(SVGA3D_A8R8G8B8, 0xFF336699u);
    // Raises the count that turns the trace on. It is lowered again before the first assertion,
    // since a failing ASSERT leaves the test at once and would otherwise keep tracing on for the
    // tests after it.
    vmvga_trace_debug_capture_devices.fetch_add(1);
    testing::internal::CaptureStderr();
    // The destination comes first: surface 2, subresource 0, then source 1, subresource 0. The
    // trace line below prints them the other way round.
    VMSVGA3DD3D9AccelResult r =
        vmsvga3d_d3d9_runtime_resolve_copy(a.s, 2, 0, 1, 0, SVGA3D_A8R8G8B8);
    std::string err = testing::internal::GetCapturedStderr();
    vmvga_trace_debug_capture_devices.fetch_sub(1);
    ASSERT_EQ(r, VMSVGA3D_D3D9_ACCEL_COMPLETE);
    EXPECT_NE(err.find("VMVGA-RESOLVE src=1:0 samples=4 dst=2:0 samples=0 format=2 backend=d3d9 "
                       "result=OK\n"),
              std::string::npos)
        << err;
    std::vector<uint8_t> got = device_bytes(dst->dxvk_surface, 0, 64, 8);
    for (size_t i = 0; i < got.size(); i += 4) {
        // 0xFF336699 lies in memory with its lowest byte first: blue 0x99, green 0x66, red 0x33,
        // alpha 0xFF.
        ASSERT_EQ(std::vector<uint8_t>(got.begin() + i, got.begin() + i + 4),
                  (std::vector<uint8_t>{0x99, 0x66, 0x33, 0xFF}))
            << i;
    }
}

// Two outcomes are kept apart. A resolve that is well formed but not possible here is UNAVAILABLE,
// so that the CPU can do it; an id outside the surface table is FAILED, since no other path could
// find that surface either.
TEST_F(VmvgaDxvkResolveTest, ShapesTheResolveCannotTakeGoTheCpuRoad)
{
    make(SVGA3D_A8R8G8B8, 0xFF000000u);
    struct Case {
        const char *name;
        // In the order of the call's own parameters, destination before source.
        uint32_t dst_sid, dst_sub, src_sid, src_sub, copy_format;
        VMSVGA3DD3D9AccelResult want;
    };
    // Each case changes the one resolve that would work, 1:0 into 2:0 as A8R8G8B8, as little as it
    // can. Id 7 is within the table but undefined, which makes it UNAVAILABLE, while 0x8000 lies
    // outside the table and is FAILED.
    const Case cases[] = {
        {"format change", 2, 0, 1, 0, SVGA3D_X8R8G8B8, VMSVGA3D_D3D9_ACCEL_UNAVAILABLE},
        {"source subresource 1", 2, 0, 1, 1, SVGA3D_A8R8G8B8, VMSVGA3D_D3D9_ACCEL_UNAVAILABLE},
        {"destination level past it", 2, 1, 1, 0, SVGA3D_A8R8G8B8, VMSVGA3D_D3D9_ACCEL_UNAVAILABLE},
        {"same surface", 1, 0, 1, 0, SVGA3D_A8R8G8B8, VMSVGA3D_D3D9_ACCEL_UNAVAILABLE},
        {"single-sampled source", 1, 0, 2, 0, SVGA3D_A8R8G8B8, VMSVGA3D_D3D9_ACCEL_UNAVAILABLE},
        {"missing destination", 7, 0, 1, 0, SVGA3D_A8R8G8B8, VMSVGA3D_D3D9_ACCEL_UNAVAILABLE},
        {"destination sid past the table", 0x8000, 0, 1, 0, SVGA3D_A8R8G8B8,
         VMSVGA3D_D3D9_ACCEL_FAILED},
        {"source sid past the table", 2, 0, 0xFFFFFFFFu, 0, SVGA3D_A8R8G8B8,
         VMSVGA3D_D3D9_ACCEL_FAILED},
    };
    zuvo_d3d_test::call_log_enable(true);
    zuvo_d3d_test::call_log_take();
    for (const Case &c : cases) {
        EXPECT_EQ(vmsvga3d_d3d9_runtime_resolve_copy(a.s, c.dst_sid, c.dst_sub, c.src_sid,
                                                     c.src_sub, c.copy_format),
                  c.want)
            << c.name;
    }
    EXPECT_TRUE(zuvo_d3d_test::call_log_take().empty()) << "no device call for a refusal";
    // A destination of another size.
    VMSVGA3DSurface *small = define_sized(3, SVGA3D_A8R8G8B8, kHintRenderTarget, {{8, 8, 1}});
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(vmsvga3d_d3d9_runtime_resolve_copy(a.s, 3, 0, 1, 0, SVGA3D_A8R8G8B8),
              VMSVGA3D_D3D9_ACCEL_UNAVAILABLE);
}

// StretchRect of a 64 x 64 pattern onto 100 x 37, against
// glBlitFramebuffer on llvmpipe in the same run: POINT exactly, LINEAR
// within one step per channel.
TEST_F(VmvgaDxvkRuntimeTest, StretchRectMatchesOpenGlBlits)
{
    // 64 to 100 enlarges and 64 to 37 shrinks, neither by a whole factor, so one blit exercises
    // the choice of source pixels in both directions.
    constexpr uint32_t kSrc = 64, kDstW = 100, kDstH = 37;
    VMSVGA3DSurface *src = define_sized(1, SVGA3D_A8R8G8B8, kHintRenderTarget, {{kSrc, kSrc, 1}});
    VMSVGA3DSurface *dst = define_sized(2, SVGA3D_A8R8G8B8, kHintRenderTarget, {{kDstW, kDstH, 1}});
    ASSERT_NE(src, nullptr);
    ASSERT_NE(dst, nullptr);
    std::vector<uint8_t> pattern(size_t(kSrc) * kSrc * 4);
    for (uint32_t y = 0; y < kSrc; y++) {
        for (uint32_t x = 0; x < kSrc; x++) {
            uint8_t *p = &pattern[(size_t(y) * kSrc + x) * 4];
            // Cells 3 pixels wide and 5 high, a cell being set where its column and row numbers
            // differ in parity. At x = 3, y = 0 that is 1 ^ 0, so green is 255; the hard edges
            // make a sample taken one pixel off stand out.
            bool check = ((x / 3) ^ (y / 5)) & 1;
            // Blue rises with x, and green outside the set cells with y, so a wrong column and a
            // wrong row show in different channels. Both stop at 63 * 4 = 252 and do not wrap.
            p[0] = uint8_t(x * 4);
            p[1] = check ? 255 : uint8_t(y * 4);
            p[2] = uint8_t((x * y) & 0xFF);
            // At its lowest 255 - 63 - 63 = 129. Alpha varies too, so a blit that forced it to
            // opaque would be noticed.
            p[3] = uint8_t(255 - x - y);
        }
    }
    // The shadow has to be filled before the surface is materialized, as no later step uploads the
    // pattern.
    memcpy(src->mips[0].data, pattern.data(), pattern.size());
    ASSERT_TRUE(vmsvga3d_dxvk_materialize_surface_ex(
        a.s, src, VMSVGA3D_D3D9_RESOURCE_USE_COLOR_TARGET, true, true));
    ASSERT_TRUE(vmsvga3d_dxvk_materialize_surface_ex(
        a.s, dst, VMSVGA3D_D3D9_RESOURCE_USE_COLOR_TARGET, false, true));
    // Both filters write the same destination. Each blit covers it completely, so nothing of the
    // POINT pass is left when LINEAR is compared.
    for (bool linear : {false, true}) {
        SCOPED_TRACE(linear ? "LINEAR" : "POINT");
        ASSERT_TRUE(vmsvga3d_dxvk_surface_stretch_rect(dxvk(), src->dxvk_surface, 0, nullptr,
                                                       dst->dxvk_surface, 0, nullptr,
                                                       linear ? D3DTEXF_LINEAR : D3DTEXF_POINT));
        std::vector<uint8_t> ours = device_bytes(dst->dxvk_surface, 0, kDstW * 4, kDstH);
        std::vector<uint8_t> theirs;
        std::string why;
        ASSERT_TRUE(gl_reference::blit(pattern, kSrc, kSrc, kDstW, kDstH, linear, &theirs, &why))
            << why;
        ASSERT_EQ(theirs.size(), ours.size());
        // Keeps the largest difference and the first byte where it occurs. Byte 1234, for example,
        // belongs to pixel 308, which is reported as column 8, row 3.
        int worst = 0;
        size_t at = 0;
        for (size_t i = 0; i < ours.size(); i++) {
            int d = std::abs(int(ours[i]) - int(theirs[i]));
            if (d > worst) {
                worst = d;
                at = i;
            }
        }
        fprintf(stderr, "stretch %s against OpenGL (%s): largest difference %d at pixel %zu,%zu\n",
                linear ? "LINEAR" : "POINT", gl_reference::renderer().c_str(), worst,
                (at / 4) % kDstW, (at / 4) / kDstW);
        // A plain EXPECT, so that a miss with POINT does not stop the LINEAR pass from being
        // measured.
        EXPECT_LE(worst, linear ? 1 : 0);
    }
}

// Rectangles read back into the shadow and a second buffer: only their
// pixels change; the whole-level path and the rectangle path with its
// cached target, as the data size decides.
TEST_F(VmvgaDxvkRuntimeTest, RectangleReadbacksWriteOnlyTheirRectangles)
{
    // A 16 x 8 level of 512 bytes with known device pixels. The shadow and the second buffer get
    // fills of their own, so a byte written outside a rectangle can be traced to the buffer it
    // damaged.
    constexpr uint32_t W = 16, H = 8;
    VMSVGA3DSurface *sf = define_sized(6, SVGA3D_A8R8G8B8, kHintRenderTarget, {{W, H, 1}});
    ASSERT_NE(sf, nullptr);
    ASSERT_TRUE(vmsvga3d_dxvk_materialize_surface_ex(
        a.s, sf, VMSVGA3D_D3D9_RESOURCE_USE_COLOR_TARGET, true, true));
    VMSVGA3DDxvkSurface *host = sf->dxvk_surface;
    std::vector<uint8_t> device(W * H * 4);
    for (size_t i = 0; i < device.size(); i++) {
        device[i] = uint8_t(i * 5 + 1);
    }
    ASSERT_TRUE(
        vmsvga3d_dxvk_surface_upload_level(dxvk(), host, 0, device.data(), W * 4, H, 1, W * H * 4));
    // Done after the upload, which does not go through the shadow, so the shadow and the device
    // now disagree everywhere the pattern is not 0xEE.
    memset(sf->mips[0].data, 0xEE, W * H * 4);
    std::vector<uint8_t> second(W * H * 4, 0x11);
    // The data, the bytes of a pixel, the pitch of a row and the size of the buffer. The size
    // bounds what may be written.
    VMSVGA3DScreenReadbackTarget target = {second.data(), 4, W * 4, second.size()};
    // Left, top, right, bottom, with right and bottom left out: 3 x 2 pixels and 6 x 3 pixels. The
    // second one touches the right and bottom edges of the level, where an end taken as included
    // would run over.
    const VMSVGA3DD3D9Rect rects[2] = {{1, 1, 4, 3}, {10, 5, 16, 8}};
    zuvo_d3d_test::call_log_enable(true);
    // The same request twice. The first round creates a render target and an offscreen surface,
    // and the second must find both in the cache; the log is emptied at the start of each round so
    // that they are counted apart.
    for (int round = 0; round < 2; round++) {
        zuvo_d3d_test::call_log_take();
        ASSERT_EQ(vmsvga3d_d3d9_runtime_readback_surface_rects(a.s, sf, rects, 2, &target),
                  VMSVGA3D_D3D9_ACCEL_COMPLETE);
        unsigned created = 0;
        for (const auto &c : zuvo_d3d_test::call_log_take()) {
            created +=
                c.method == "CreateRenderTarget" || c.method == "CreateOffscreenPlainSurface";
        }
        EXPECT_EQ(created, round == 0 ? 2u : 0u) << "the box's target and staging are kept";
    }
    for (uint32_t y = 0; y < H; y++) {
        for (uint32_t x = 0; x < W; x++) {
            bool inside = false;
            for (const VMSVGA3DD3D9Rect &r : rects) {
                // Cast to signed, as the rectangles' fields are; compared as unsigned, a negative
                // edge would turn into a huge one.
                inside |= int32_t(x) >= r.left && int32_t(x) < r.right && int32_t(y) >= r.top &&
                          int32_t(y) < r.bottom;
            }
            size_t at = (size_t(y) * W + x) * 4;
            for (int c = 0; c < 4; c++) {
                ASSERT_EQ(sf->mips[0].data[at + c], inside ? device[at + c] : 0xEE)
                    << x << "," << y;
                ASSERT_EQ(second[at + c], inside ? device[at + c] : 0x11) << x << "," << y;
            }
        }
    }
    // One rectangle over the whole level: the full path into packed rows
    // that all fit, the rectangle path into padded rows (the level is read
    // packed, so padded rows cannot take it whole).
    struct Whole {
        uint32_t pitch, size;
        const char *mode;
    };
    // The rows are 64 bytes. The last entry is one byte short of 8 padded rows, 543 instead of
    // 544, and still works because the last row needs no padding: 7 * 68 + 64 = 540.
    const Whole wholes[] = {{W * 4, W * 4 * H, "mode=full rects=1 bbox=0,0/16x8"},
                            {W * 4 + 4, (W * 4 + 4) * H, "mode=rects rects=1 bbox=0,0/16x8"},
                            {W * 4 + 4, (W * 4 + 4) * H - 1, "mode=rects rects=1 bbox=0,0/16x8"}};
    const VMSVGA3DD3D9Rect whole = {0, 0, int32_t(W), int32_t(H)};
    // Tracing is on only around each call, and off again before the assertions, which may leave
    // the test.
    for (const Whole &c : wholes) {
        std::vector<uint8_t> data(c.pitch * H, 0);
        vmvga_trace_debug_capture_devices.fetch_add(1);
        testing::internal::CaptureStderr();
        bool ok = vmsvga3d_dxvk_surface_readback_rects(
            dxvk(), host, 0, &whole, 1, W, H, data.data(), 4, c.pitch, c.size, nullptr, 0, 0);
        std::string err = testing::internal::GetCapturedStderr();
        vmvga_trace_debug_capture_devices.fetch_sub(1);
        ASSERT_TRUE(ok) << c.pitch << " " << c.size;
        EXPECT_NE(err.find(c.mode), std::string::npos) << err;
        for (uint32_t y = 0; y < H; y++) {
            // Compares the 64 pixel bytes of each row and steps over the 4 of padding.
            ASSERT_EQ(memcmp(data.data() + c.pitch * y, device.data() + W * 4 * y, W * 4), 0) << y;
        }
    }
    // Rows that cannot hold the rectangle fail it.
    std::vector<uint8_t> data(W * 4 * H);
    // Packed rows need all 512 bytes and the size says 511, so the last row would end one byte too
    // far.
    EXPECT_FALSE(vmsvga3d_dxvk_surface_readback_rects(dxvk(), host, 0, &whole, 1, W, H, data.data(),
                                                      4, W * 4, W * 4 * H - 1, nullptr, 0, 0));
    // Bad rectangles fail; nothing is read.
    const VMSVGA3DD3D9Rect empty = {2, 2, 2, 4}, beyond = {0, 0, int32_t(W) + 1, 1},
                           negative = {-1, 0, 2, 2};
    for (const VMSVGA3DD3D9Rect &bad : {empty, beyond, negative}) {
        EXPECT_EQ(vmsvga3d_d3d9_runtime_readback_surface_rects(a.s, sf, &bad, 1, nullptr),
                  VMSVGA3D_D3D9_ACCEL_FAILED);
    }
    // No rectangles is UNAVAILABLE, not FAILED: there is nothing wrong with the request, just
    // nothing for the device to do.
    EXPECT_EQ(vmsvga3d_d3d9_runtime_readback_surface_rects(a.s, sf, rects, 0, nullptr),
              VMSVGA3D_D3D9_ACCEL_UNAVAILABLE);
    // The second buffer claims 2 bytes for a pixel while the surface has 4; rows are copied
    // without conversion, so the sizes have to agree.
    VMSVGA3DScreenReadbackTarget wrong_size = {second.data(), 2, W * 4, second.size()};
    EXPECT_EQ(vmsvga3d_d3d9_runtime_readback_surface_rects(a.s, sf, rects, 1, &wrong_size),
              VMSVGA3D_D3D9_ACCEL_FAILED);
    // Only the count in the surface record changes, which is enough for the readback to be turned
    // down. It is put back so that the record matches the single-sampled device resource again.
    sf->multisample_count = 4;
    EXPECT_EQ(vmsvga3d_d3d9_runtime_readback_surface_rects(a.s, sf, rects, 1, nullptr),
              VMSVGA3D_D3D9_ACCEL_FAILED);
    sf->multisample_count = 0;
}

// SURFACE_DMA reads of a resident render target: the guest gets the
// device's pixels of each box (clipped at the level's edge, with its own
// guest offset). Boxes of at most half the level bring only their own
// pixels into the shadow; larger ones the whole level.
TEST_F(VmvgaDxvkRuntimeTest, DmaReadsOfAFewPixelsBringOnlyThoseFromTheDevice)
{
    // The pitch equals a packed row of the level, so one offset formula serves the device, the
    // shadow and the guest in the expectations below.
    constexpr uint32_t W = 16, H = 8, pitch = W * 4;
    VMSVGA3DSurface *sf = define_sized(7, SVGA3D_A8R8G8B8, kHintRenderTarget, {{W, H, 1}});
    ASSERT_NE(sf, nullptr);
    ASSERT_TRUE(vmsvga3d_dxvk_materialize_surface_ex(
        a.s, sf, VMSVGA3D_D3D9_RESOURCE_USE_COLOR_TARGET, true, true));
    std::vector<uint8_t> device(W * H * 4);
    for (size_t i = 0; i < device.size(); i++) {
        device[i] = uint8_t(i * 3 + 7);
    }
    ASSERT_TRUE(vmsvga3d_dxvk_surface_upload_level(dxvk(), sf->dxvk_surface, 0, device.data(),
                                                   pitch, H, 1, W * H * 4));
    struct Case {
        const char *name;
        std::vector<SVGA3dCopyBox> boxes;
        // Decides what the shadow is expected to hold outside the boxes: the fill when false, the
        // device's pixels when true.
        bool whole; // the shadow takes the whole level
    } cases[] = {
        {"one pixel", {{5, 3, 0, 1, 1, 1, 5, 3, 0}}, false},
        {"the far corner, clipped", {{14, 6, 0, 9, 9, 1, 14, 6, 0}}, false},
        {"two boxes, one to another guest place",
         {{0, 0, 0, 3, 2, 1, 0, 0, 0}, {8, 4, 0, 4, 3, 1, 1, 5, 0}},
         false},
        {"past the level", {{W, 0, 0, 2, 2, 1, 0, 0, 0}}, false},
        {"more than half", {{0, 0, 0, W, H / 2 + 1, 1, 0, 0, 0}}, true},
    };
    const SVGA3dCmdSurfaceDMA read = dma_cmd(7, SVGA3D_READ_HOST_VRAM, pitch);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Different fills for the shadow and the guest image, renewed for each case, so that what
        // one case wrote cannot satisfy the next.
        memset(sf->mips[0].data, 0xEE, W * H * 4);
        memset(fb.data(), 0x11, W * H * 4);
        ASSERT_EQ(vmsvga3d_dxvk_runtime_surface_dma(a.s, &read, c.boxes.data(),
                                                    uint32_t(c.boxes.size()), 0xFFFFFFFFu),
                  VMSVGA3D_D3D9_ACCEL_COMPLETE);
        std::vector<uint8_t> shadow(W * H * 4, 0xEE), guest(W * H * 4, 0x11);
        if (c.whole) {
            shadow = device;
        }
        for (const SVGA3dCopyBox &b : c.boxes) {
            // The clipping worked out independently of the code under test. For the far corner x
            // runs from 14 to min(16, 23), two columns of the nine asked for; a box that starts at
            // x = 16 yields no pixels, and the command still completes.
            for (uint32_t y = b.y; y < std::min(H, b.y + b.h); y++) {
                for (uint32_t x = b.x; x < std::min(W, b.x + b.w); x++) {
                    size_t at = (size_t(y) * W + x) * 4;
                    // The same pixel at its guest place. In the second of the two boxes device
                    // pixel (9,5) goes to column 1 + 9 - 8 = 2 of row 5 + 5 - 4 = 6, that is byte
                    // (6 * 16 + 2) * 4 = 392.
                    size_t to = (size_t(b.srcy + y - b.y) * W + b.srcx + x - b.x) * 4;
                    memcpy(&shadow[at], &device[at], 4);
                    memcpy(&guest[to], &device[at], 4);
                }
            }
        }
        EXPECT_EQ(std::vector<uint8_t>(sf->mips[0].data, sf->mips[0].data + W * H * 4), shadow);
        EXPECT_EQ(std::vector<uint8_t>(fb.begin(), fb.begin() + W * H * 4), guest);
    }
}

// A colour clear of two rectangles on the device against glClear with
// the same scissor boxes on llvmpipe, exactly; the device's targets,
// viewport and scissor are as they were afterwards.
TEST_F(VmvgaDxvkRuntimeTest, TwoRectangleClearMatchesOpenGl)
{
    // Clears the same rectangles twice, first with another target bound and then with the right
    // one already in the cache, and compares each result with OpenGL. The binding state checked in
    // between belongs to the first clear, and the second starts from a cache set up by hand.
    constexpr uint32_t W = 64, H = 32;
    VMSVGA3DSurface *sf = define_sized(7, SVGA3D_A8R8G8B8, kHintRenderTarget, {{W, H, 1}});
    VMSVGA3DSurface *other = define_sized(8, SVGA3D_A8R8G8B8, kHintRenderTarget, {{W, H, 1}});
    ASSERT_NE(sf, nullptr);
    ASSERT_NE(other, nullptr);
    std::vector<uint8_t> initial(W * H * 4);
    for (size_t i = 0; i < initial.size(); i++) {
        initial[i] = uint8_t(i * 13 + 5);
    }
    memcpy(sf->mips[0].data, initial.data(), initial.size());
    ASSERT_TRUE(vmsvga3d_dxvk_materialize_surface_ex(
        a.s, sf, VMSVGA3D_D3D9_RESOURCE_USE_COLOR_TARGET, true, true));
    ASSERT_TRUE(vmsvga3d_dxvk_materialize_surface_ex(
        a.s, other, VMSVGA3D_D3D9_RESOURCE_USE_COLOR_TARGET, false, true));
    // Another target is bound: the clear goes the slow way and puts it back.
    ASSERT_TRUE(vmsvga3d_dxvk_set_render_target(dxvk(), 0, other->dxvk_surface, 0));
    // One entry for each of eight slots; those after the first stay null, so only surface 7 is
    // cleared.
    VMSVGA3DDxvkSurface *targets[8] = {sf->dxvk_surface};
    uint32_t levels[8] = {};
    const VMSVGA3DD3D9Rect rects[2] = {{4, 4, 20, 12}, {30, 10, 61, 31}};
    // Covers the whole target, so the scissor does not cut the rectangles any further.
    const VMSVGA3DD3D9Rect scissor = {0, 0, int32_t(W), int32_t(H)};
    const uint32_t color = 0xFF3366CCu;
    ASSERT_TRUE(vmsvga3d_dxvk_clear(dxvk(), targets, levels, nullptr, 0, rects, 2, &scissor,
                                    D3DCLEAR_TARGET, color, 1.0f, 0));
    std::vector<uint8_t> ours = device_bytes(sf->dxvk_surface, 0, W * 4, H);
    std::vector<uint8_t> theirs;
    std::string why;
    // The reference takes x, y, width, height where the clear takes edges: 61 - 30 = 31 and 31 -
    // 10 = 21 for the second box.
    ASSERT_TRUE(gl_reference::clear_boxes(initial, W, H, {{4, 4, 16, 8}, {30, 10, 31, 21}}, color,
                                          &theirs, &why))
        << why;
    EXPECT_EQ(ours, theirs);
    // Guards against both sides agreeing because neither cleared anything.
    EXPECT_NE(ours, initial);
    // The earlier binding is back on the device. Slots 1 to 3 had nothing
    // to save, so the cache is not trusted any more.
    EXPECT_FALSE(dxvk()->d3d9_bound_render_target_valid[0]);
    typedef HRESULT (*GetRenderTargetFn)(void *, DWORD, IDirect3DSurface9 **);
    GetRenderTargetFn get_target = nullptr;
    ASSERT_TRUE(
        VMSVGA3D_DXVK_METHOD(get_target, dxvk()->d3d9_device, IDirect3DDevice9, GetRenderTarget));
    IDirect3DSurface9 *bound = nullptr, *expected = nullptr;
    // GetRenderTarget hands out a reference of its own, as COM getters do, so this surface has to
    // be released as well as the expected one.
    ASSERT_EQ(get_target(dxvk()->d3d9_device, 0, &bound), D3D_OK);
    ASSERT_TRUE(vmsvga3d_dxvk_surface_level_acquire(other->dxvk_surface, false, 0, &expected));
    EXPECT_EQ(bound, expected);
    // The two pointers are copied because the release takes the address of a void pointer. They
    // were compared first, while both references were still held.
    void *objects[2] = {bound, expected};
    for (void *&o : objects) {
        vmsvga3d_dxvk_release(&o);
    }
    typedef HRESULT (*GetViewportFn)(void *, D3DVIEWPORT9 *);
    GetViewportFn get_viewport = nullptr;
    ASSERT_TRUE(
        VMSVGA3D_DXVK_METHOD(get_viewport, dxvk()->d3d9_device, IDirect3DDevice9, GetViewport));
    D3DVIEWPORT9 vp = {};
    ASSERT_EQ(get_viewport(dxvk()->d3d9_device, &vp), D3D_OK);
    // Both targets are 64 x 32, so a viewport covering the restored one has that size too.
    EXPECT_EQ(vp.Width, W);
    EXPECT_EQ(vp.Height, H);
    // A clear of the target the cache holds takes the short way and
    // clears the same pixels.
    ASSERT_TRUE(vmsvga3d_dxvk_set_render_target(dxvk(), 0, sf->dxvk_surface, 0));
    // The extra slots are unbound explicitly, so that the cache knows they are empty; after the
    // first clear it no longer vouched for the bindings.
    for (uint32_t i = 1; i < 4; i++) {
        ASSERT_TRUE(vmsvga3d_dxvk_set_render_target(dxvk(), i, nullptr, 0));
    }
    // Tells the cache that no depth buffer is bound, which is also what the clear asks for. With
    // the entry marked valid there is no reason to set the depth surface again, and the count
    // below checks that none is set.
    dxvk()->d3d9_bound_depth_stencil = nullptr;
    dxvk()->d3d9_bound_depth_stencil_valid = true;
    zuvo_d3d_test::call_log_enable(true);
    zuvo_d3d_test::call_log_take();
    const uint32_t second = 0x80102030u;
    ASSERT_TRUE(vmsvga3d_dxvk_clear(dxvk(), targets, levels, nullptr, 0, rects, 2, &scissor,
                                    D3DCLEAR_TARGET, second, 1.0f, 0));
    unsigned depth_calls = 0;
    for (const auto &c : zuvo_d3d_test::call_log_take()) {
        depth_calls += c.method == "SetDepthStencilSurface";
    }
    EXPECT_EQ(depth_calls, 0u) << "the cached binding needs no rebinding";
    // Starts from the initial pixels, not from the first result. That is the same thing, as the
    // second clear covers exactly the rectangles of the first and the rest was never written.
    ASSERT_TRUE(gl_reference::clear_boxes(initial, W, H, {{4, 4, 16, 8}, {30, 10, 31, 21}}, second,
                                          &theirs, &why))
        << why;
    EXPECT_EQ(device_bytes(sf->dxvk_surface, 0, W * 4, H), theirs);
}

// CPU writes pushed into a resident copy, and the eviction the CPU paths
// use; neither touches a surface that is not on the device.
TEST_F(VmvgaDxvkRuntimeTest, CpuImagesArePushedIntoTheResidentCopyOrItIsDropped)
{
    // Two levels, 64 and 16 bytes, so that a push which stopped after the top level would be
    // caught.
    VMSVGA3DSurface *sf = define_sized(9, SVGA3D_A8R8G8B8, kHintTexture, {{4, 4, 1}, {2, 2, 1}});
    ASSERT_NE(sf, nullptr);
    zuvo_d3d_test::call_log_enable(true);
    zuvo_d3d_test::call_log_take();
    vmsvga3d_dxvk_sync_surface_from_cpu(a.s, sf);
    EXPECT_TRUE(zuvo_d3d_test::call_log_take().empty()) << "nothing on the device to push to";
    ASSERT_TRUE(vmsvga3d_dxvk_materialize_surface_ex(a.s, sf, VMSVGA3D_D3D9_RESOURCE_USE_TEXTURE,
                                                     true, true));
    for (uint32_t level = 0; level < 2; level++) {
        VMSVGA3DSurfaceImage &image = sf->mips[level];
        for (uint32_t i = 0; i < image.data_size; i++) {
            // Level 1 is offset by 100, so that its bytes differ from the start of level 0 and an
            // upload from the wrong image shows.
            image.data[i] = uint8_t(i * 3 + level * 100);
        }
    }
    vmsvga3d_dxvk_sync_surface_from_cpu(a.s, sf);
    ASSERT_TRUE(sf->dxvk_surface->d3d9_resident);
    EXPECT_EQ(device_bytes(sf->dxvk_surface, 0, 16, 4),
              std::vector<uint8_t>(sf->mips[0].data, sf->mips[0].data + 64));
    EXPECT_EQ(device_bytes(sf->dxvk_surface, 1, 8, 2),
              std::vector<uint8_t>(sf->mips[1].data, sf->mips[1].data + 16));
    // A push the device refuses drops the copy rather than leave it stale.
    zuvo_d3d_test::fail_call("IDirect3DDevice9", "UpdateSurface", 1, E_FAIL);
    vmsvga3d_dxvk_sync_surface_from_cpu(a.s, sf);
    EXPECT_FALSE(sf->dxvk_surface->d3d9_resident);
    // The failed push dropped the copy, so it is made again; otherwise the eviction would have
    // nothing to remove and its check would pass by itself.
    ASSERT_TRUE(vmsvga3d_dxvk_materialize_surface_ex(a.s, sf, VMSVGA3D_D3D9_RESOURCE_USE_TEXTURE,
                                                     true, true));
    vmsvga3d_legacy_surface_evict(a.s, sf);
    EXPECT_FALSE(sf->dxvk_surface->d3d9_resident);
}

// A DX present blit from a surface the legacy path left on the Direct3D 9
// device, on the real renderer: a whole-image copy between identical
// targets reads the device's pixels into the destination's CPU image and
// drops the destination's Direct3D 11 resource; a half-size destination
// bridges the source into a Direct3D 11 copy kept on it (made once, then
// refreshed), which the renderer's present blit then draws from.
TEST_F(VmvgaDxvkRuntimeTest, DxPresentFromADirect3D9Source)
{
    // The layer is a global setting, so it is cleared at the end of the test to keep the following
    // ones on the legacy path.
    vmsvga3d_set_dx_layer(&vmsvga3d_dx_layer);
    constexpr uint32_t kW = 16, kH = 8, kSR = 0x800000, kRT = 0x1000000;
    VMSVGA3DSurface *src = define_sized(1, SVGA3D_A8R8G8B8, kHintRenderTarget | kSR, {{kW, kH, 1}});
    VMSVGA3DSurface *dst = define_sized(2, SVGA3D_A8R8G8B8, kHintRenderTarget | kRT, {{kW, kH, 1}});
    ASSERT_NE(src, nullptr);
    ASSERT_NE(dst, nullptr);
    std::vector<uint8_t> pattern(size_t(kW) * kH * 4);
    for (size_t i = 0; i < pattern.size(); i++) {
        pattern[i] = uint8_t(i * 5 + 1);
    }
    memcpy(src->mips[0].data, pattern.data(), pattern.size());
    ASSERT_TRUE(vmsvga3d_dxvk_materialize_surface_ex(
        a.s, src, VMSVGA3D_D3D9_RESOURCE_USE_COLOR_TARGET, true, true));
    ASSERT_TRUE(src->dxvk_surface->d3d9_resident);
    // The shadow is wiped once the device has the pattern. From here on the pattern can only be
    // found on the device, so any copy that shows it must have read it back.
    memset(src->mips[0].data, 0, pattern.size());
    // The definition may already have made the host record; it is created here only when it has
    // not, since the Direct3D 11 resource is kept on it.
    if (!dst->dxvk_surface) {
        dst->dxvk_surface = vmsvga3d_dxvk_surface_create(dxvk(), 2);
    }
    ASSERT_TRUE(
        vmsvga3d_d3d10_copy_surface_materialize_live(a.s, dst, VMSVGA3D_D3D10_CREATE_TEXTURE));
    ASSERT_TRUE(dst->dxvk_surface->d3d11_resident);

    // Sends one present from the whole source to a W x H box of the destination and returns the
    // renderer's answer, leaving the trace in OUT. The count is lowered and the capture ended
    // before returning, so the caller's assertions run with neither active.
    auto present = [&](uint32_t w, uint32_t h, std::string *out) {
        SVGA3dCmdDXPresentBlt cmd = {1, 0, 2, 0, {0, 0, 0, kW, kH, 1}, {0, 0, 0, w, h, 1}, 0};
        vmvga_trace_debug_capture_devices.fetch_add(1);
        testing::internal::CaptureStderr();
        bool ok = vmsvga3d_d3d10_present_blt_live(a.s, 0xFFFFFFFF, &cmd);
        vmvga_trace_debug_capture_devices.fetch_sub(1);
        *out = testing::internal::GetCapturedStderr();
        return ok;
    };
    std::string out;
    EXPECT_TRUE(present(kW, kH, &out)) << out;
    // 512 bytes are the whole image, 16 x 8 x 4. The destination's Direct3D 11 resource has to go
    // because the new pixels are in its CPU image, and the old resource would still show the
    // former ones.
    EXPECT_NE(out.find("fast=d3d9-cpu-shadow src=1/0 dst=2/0 bytes=512 evicted-d3d11=1 result=OK"),
              std::string::npos)
        << out;
    EXPECT_EQ(std::vector<uint8_t>(dst->mips[0].data, dst->mips[0].data + pattern.size()), pattern);
    EXPECT_FALSE(dst->dxvk_surface && dst->dxvk_surface->d3d11_resident);

    // An 8 x 4 box is not the whole destination, so the copy used above is skipped. The return
    // value is left out of account here, and the trace tells which road was taken.
    present(kW / 2, kH / 2, &out);
    EXPECT_NE(out.find("skip=destination-box"), std::string::npos) << out;
    EXPECT_NE(out.find("bridge=d3d9-readback sid=1 subresources=1 cache=create upload-bytes=512 "
                       "result=OK"),
              std::string::npos)
        << out;
    // The bridge is kept on the source surface, which is what lets the next present find it again.
    ASSERT_NE(src->present_d3d9_bridge, nullptr);
    EXPECT_TRUE(src->present_d3d9_bridge->d3d11_resident);
    EXPECT_EQ(std::vector<uint8_t>(src->mips[0].data, src->mips[0].data + pattern.size()), pattern)
        << "the source's own image was refreshed from the device";
    // Refreshing the bridge needs the renderer's Direct3D 11 uploads; where
    // it has none the refresh fails and the bridge is dropped.
    bool uploads = vmsvga3d_get_renderer()->d3d11_update_subresource != nullptr;
    // The same present again: the bridge exists now, so the trace must say reuse, whether or not
    // the refresh can be carried out.
    present(kW / 2, kH / 2, &out);
    EXPECT_NE(out.find(uploads ? "cache=reuse upload-bytes=512 result=OK"
                               : "cache=reuse upload-bytes=512 result=FAIL"),
              std::string::npos)
        << out;
    // The bridge survives exactly when it could be refreshed; kept after a failed refresh, it
    // would go on presenting old pixels.
    EXPECT_EQ(src->present_d3d9_bridge != nullptr, uploads);
    vmsvga3d_set_dx_layer(nullptr);
}

} // namespace
