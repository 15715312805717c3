// Legacy surface copies and stretch blits on the real renderer's Direct3D 9
// device (lavapipe): the executors' results for the shapes the device path
// takes and refuses, SURFACE_COPY and SURFACE_STRETCHBLT between resident
// surfaces moving texels on the device without reading the source back,
// the three stretch filters against OpenGL's blits, a native video source
// (and a native video upload) retried as A8R8G8B8, and guest boxes that
// never reach a device call.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "compat/d3d/test-hooks.h"
#include "gl-reference.h"
#include "vmvga-dxvk-runtime-fixture.h"
#include "hw/display/svga3d/legacy/legacy.h"
#include "hw/display/vmware_vga_d3d9_drawplan.h"
#include "hw/display/vmware_vga_dxvk_runtime.h"

namespace
{

// The Direct3D 9 calls of one step, by method name.
std::vector<std::string> device_calls()
{
    std::vector<std::string> out;
    for (const auto &c : zuvo_d3d_test::call_log_take()) {
        out.push_back(c.method);
    }
    return out;
}

size_t count(const std::vector<std::string> &calls, const char *method)
{
    return size_t(std::count(calls.begin(), calls.end(), std::string(method)));
}

class VmvgaDxvkCopyTest : public VmvgaDxvkRuntimeTest
{
  protected:
    void TearDown() override
    {
        zuvo_d3d_test::call_log_enable(false);
        VmvgaDxvkRuntimeTest::TearDown();
    }
    // A W x H surface SID of FORMAT whose image 0 holds a pattern seeded
    // by SEED, made resident as a colour target when RESIDENT.
    VMSVGA3DSurface *make(uint32_t sid, uint32_t w, uint32_t h, uint8_t seed, bool resident,
                          uint32_t format = SVGA3D_A8R8G8B8, uint32_t flags = kHintRenderTarget)
    {
        VMSVGA3DSurface *sf = define_sized(sid, format, flags, {{w, h, 1}});
        EXPECT_NE(sf, nullptr);
        if (!sf) {
            return nullptr;
        }
        for (uint32_t i = 0; i < sf->mips[0].data_size; i++) {
            sf->mips[0].data[i] = uint8_t(i * 7 + seed + i / 64);
        }
        if (resident) {
            EXPECT_TRUE(vmsvga3d_dxvk_materialize_surface_ex(
                a.s, sf, VMSVGA3D_D3D9_RESOURCE_USE_COLOR_TARGET, true, true));
        }
        return sf;
    }
    std::vector<uint8_t> shadow(const VMSVGA3DSurface *sf) const
    {
        return std::vector<uint8_t>(sf->mips[0].data, sf->mips[0].data + sf->mips[0].data_size);
    }
    std::vector<uint8_t> device(const VMSVGA3DSurface *sf)
    {
        const VMSVGA3DSurfaceImage &m = sf->mips[0];
        return device_bytes(sf->dxvk_surface, 0, m.pitch, m.size.height);
    }
    static SVGA3dCmdSurfaceStretchBlt stretch_cmd(uint32_t src, uint32_t dst, SVGA3dBox from,
                                                  SVGA3dBox to, uint32_t mode)
    {
        return {{src, 0, 0}, {dst, 0, 0}, from, to, mode};
    }
    static VMSVGA3DD3D9SurfaceCopyPlan gpu_copy()
    {
        VMSVGA3DD3D9SurfaceCopyPlan plan = {};
        plan.execution = VMSVGA3D_D3D9_EXECUTION_PREFER_HOST;
        plan.stretch_filter = D3DTEXF_NONE;
        return plan;
    }
    static VMSVGA3DD3D9StretchBltPlan gpu_stretch(uint32_t filter)
    {
        VMSVGA3DD3D9StretchBltPlan plan = {};
        plan.execution = VMSVGA3D_D3D9_EXECUTION_PREFER_HOST;
        plan.filter = filter;
        return plan;
    }
    // SF (YUY2, W x H) held in its own format with its shadow uploaded, as
    // a device with YUY2 textures would hold it.
    void hold_native(VMSVGA3DSurface *sf)
    {
        uint32_t w = sf->mips[0].size.width, h = sf->mips[0].size.height;
        vmsvga3d_legacy_surface_evict(a.s, sf);
        VMSVGA3DD3D9ResourcePlan native = {};
        native.use = VMSVGA3D_D3D9_RESOURCE_USE_TEXTURE;
        native.requested_format = native.actual_format = D3DFMT_YUY2;
        native.primary = {.valid = true,
                          .resource_type = D3DRTYPE_TEXTURE,
                          .width = w,
                          .height = h,
                          .depth = 1,
                          .levels = 1,
                          .length = 0,
                          .usage = 0,
                          .format = D3DFMT_YUY2,
                          .pool = D3DPOOL_DEFAULT,
                          .multisample_type = 0,
                          .multisample_quality = 0,
                          .lockable = false,
                          .discard = false,
                          .shared_handle = false};
        native.bounce = native.primary;
        native.bounce.pool = D3DPOOL_SYSTEMMEM;
        native.has_bounce = true;
        ASSERT_TRUE(vmsvga3d_dxvk_surface_materialize(dxvk(), sf->dxvk_surface, &native));
        ASSERT_TRUE(
            vmsvga3d_dxvk_upload_image(dxvk(), sf->dxvk_surface, SVGA3D_YUY2, 0, &sf->mips[0]));
        ASSERT_EQ(sf->dxvk_surface->d3d9_format, uint32_t(D3DFMT_YUY2));
    }
    void define_context(uint32_t cid) { send(SVGA_3D_CMD_CONTEXT_DEFINE, {cid}); }
};

// Bytes of a W-wide 4-byte image, box B of SRC copied into DST.
std::vector<uint8_t> copied(std::vector<uint8_t> dst, const std::vector<uint8_t> &src, uint32_t w,
                            const SVGA3dCopyBox &b)
{
    for (uint32_t y = 0; y < b.h; y++) {
        memcpy(&dst[(size_t(b.y + y) * w + b.x) * 4], &src[(size_t(b.srcy + y) * w + b.srcx) * 4],
               size_t(b.w) * 4);
    }
    return dst;
}

TEST_F(VmvgaDxvkCopyTest, SurfaceCopyRunsOnTheDeviceAndRepeatsOnTheShadows)
{
    VMSVGA3DSurface *src = make(1, 16, 8, 3, true);
    VMSVGA3DSurface *dst = make(2, 16, 8, 90, true);
    ASSERT_TRUE(src && dst);
    // The device holds newer source pixels than the shadow: a copy that
    // read the source back would bring them in, one on the device moves
    // them without.
    std::vector<uint8_t> stale = shadow(src);
    std::vector<uint8_t> newer = stale;
    for (uint8_t &b : newer) {
        b ^= 0x5A;
    }
    memcpy(src->mips[0].data, newer.data(), newer.size());
    ASSERT_TRUE(
        vmsvga3d_dxvk_upload_image(dxvk(), src->dxvk_surface, src->format, 0, &src->mips[0]));
    memcpy(src->mips[0].data, stale.data(), stale.size());
    std::vector<uint8_t> before = device(dst);
    const SVGA3dCopyBox boxes[2] = {{1, 2, 0, 5, 3, 1, 9, 0, 0}, {12, 6, 0, 10, 10, 1, 0, 0, 0}};
    std::vector<uint32_t> payload = {1, 0, 0, 2, 0, 0};
    for (const SVGA3dCopyBox &b : boxes) {
        payload.insert(payload.end(), {b.x, b.y, b.z, b.w, b.h, b.d, b.srcx, b.srcy, b.srcz});
    }
    zuvo_d3d_test::call_log_enable(true);
    zuvo_d3d_test::call_log_take();
    std::string err = send(SVGA_3D_CMD_SURFACE_COPY, payload);
    std::vector<std::string> calls = device_calls();
    EXPECT_NE(err.find("VMVGA-D3D9-COPY result src=1 dst=2 accel=complete fallback=none"),
              std::string::npos)
        << err;
    EXPECT_EQ(count(calls, "StretchRect"), 2u);
    EXPECT_EQ(count(calls, "GetRenderTargetData"), 0u) << "nothing is read back";
    EXPECT_EQ(count(calls, "LockRect"), 0u) << "nor uploaded";
    // The second box is clipped to the 4 x 2 that fits.
    SVGA3dCopyBox clipped = {12, 6, 0, 4, 2, 1, 0, 0, 0};
    EXPECT_EQ(device(dst), copied(copied(before, newer, 16, boxes[0]), newer, 16, clipped));
    EXPECT_EQ(shadow(dst), copied(copied(before, stale, 16, boxes[0]), stale, 16, clipped))
        << "the shadows repeat the copy from what they hold";
}

TEST_F(VmvgaDxvkCopyTest, CopyResultsForTheShapesTheDeviceTakesAndRefuses)
{
    VMSVGA3DSurface *src = make(1, 16, 8, 3, true);
    VMSVGA3DSurface *dst = make(2, 16, 8, 90, true);
    VMSVGA3DSurface *cpu = make(3, 16, 8, 5, false);
    VMSVGA3DSurface *yuy2 = make(4, 16, 8, 7, true, SVGA3D_YUY2);
    ASSERT_TRUE(src && dst && cpu && yuy2);
    struct Case {
        const char *name;
        SVGA3dSurfaceImageId from, to;
        std::vector<SVGA3dCopyBox> boxes;
        bool gpu_plan;
        VMSVGA3DD3D9AccelResult want;
        size_t stretches;
    };
    const SVGA3dCopyBox box = {0, 0, 0, 4, 4, 1, 2, 2, 0};
    const Case cases[] = {
        {"within one surface",
         {1, 0, 0},
         {1, 0, 0},
         {box},
         true,
         VMSVGA3D_D3D9_ACCEL_UNAVAILABLE,
         0},
        {"no boxes", {1, 0, 0}, {2, 0, 0}, {}, true, VMSVGA3D_D3D9_ACCEL_COMPLETE, 0},
        {"a video surface", {4, 0, 0}, {2, 0, 0}, {box}, true, VMSVGA3D_D3D9_ACCEL_UNAVAILABLE, 0},
        {"a plan for the CPU",
         {1, 0, 0},
         {2, 0, 0},
         {box},
         false,
         VMSVGA3D_D3D9_ACCEL_UNAVAILABLE,
         0},
        {"a destination not on the device",
         {1, 0, 0},
         {3, 0, 0},
         {box},
         true,
         VMSVGA3D_D3D9_ACCEL_UNAVAILABLE,
         0},
        {"a sid past the table",
         {0x8000, 0, 0},
         {2, 0, 0},
         {box},
         true,
         VMSVGA3D_D3D9_ACCEL_FAILED,
         0},
        {"a missing surface", {9, 0, 0}, {2, 0, 0}, {box}, true, VMSVGA3D_D3D9_ACCEL_FAILED, 0},
        {"a level the surface lacks",
         {1, 0, 1},
         {2, 0, 0},
         {box},
         true,
         VMSVGA3D_D3D9_ACCEL_FAILED,
         0},
        {"a face the surface lacks",
         {1, 0, 0},
         {2, 3, 0},
         {box},
         true,
         VMSVGA3D_D3D9_ACCEL_FAILED,
         0},
        // Guest boxes past the image clip to nothing: no device call.
        {"a box at x = -1",
         {1, 0, 0},
         {2, 0, 0},
         {{0xFFFFFFFFu, 0, 0, 4, 4, 1, 0, 0, 0}},
         true,
         VMSVGA3D_D3D9_ACCEL_COMPLETE,
         0},
        {"a source box at 2^31",
         {1, 0, 0},
         {2, 0, 0},
         {{0, 0, 0, 4, 4, 1, 0x80000000u, 0, 0}},
         true,
         VMSVGA3D_D3D9_ACCEL_COMPLETE,
         0},
        {"a box of zero width",
         {1, 0, 0},
         {2, 0, 0},
         {{0, 0, 0, 0, 4, 1, 0, 0, 0}},
         true,
         VMSVGA3D_D3D9_ACCEL_COMPLETE,
         0},
        {"a box deeper than the image",
         {1, 0, 0},
         {2, 0, 0},
         {{0, 0, 0, 4, 4, 9, 0, 0, 0}},
         true,
         VMSVGA3D_D3D9_ACCEL_COMPLETE,
         1},
        {"a box starting at z = 1",
         {1, 0, 0},
         {2, 0, 0},
         {{0, 0, 1, 4, 4, 1, 0, 0, 0}},
         true,
         VMSVGA3D_D3D9_ACCEL_COMPLETE,
         0},
        {"a huge box",
         {1, 0, 0},
         {2, 0, 0},
         {{0, 0, 0, 0xFFFFFFFFu, 0xFFFFFFFFu, 1, 0, 0, 0}},
         true,
         VMSVGA3D_D3D9_ACCEL_COMPLETE,
         1},
    };
    zuvo_d3d_test::call_log_enable(true);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        VMSVGA3DD3D9SurfaceCopyPlan plan = gpu_copy();
        if (!c.gpu_plan) {
            plan.execution = VMSVGA3D_D3D9_EXECUTION_CPU;
        }
        zuvo_d3d_test::call_log_take();
        EXPECT_EQ(vmsvga3d_dxvk_runtime_surface_copy(a.s, &c.from, &c.to, c.boxes.data(),
                                                     uint32_t(c.boxes.size()), &plan),
                  c.want);
        EXPECT_EQ(count(device_calls(), "StretchRect"), c.stretches);
        EXPECT_FALSE(cpu->dxvk_surface && cpu->dxvk_surface->d3d9_resident)
            << "a copy never makes the destination unless the plan says";
    }
    // Volumes: a box two slices deep is not the device's to copy.
    constexpr uint32_t kVolume = 1u << 15;
    VMSVGA3DSurface *va = define_sized(5, SVGA3D_A8R8G8B8, kHintTexture | kVolume, {{4, 4, 2}});
    VMSVGA3DSurface *vb = define_sized(6, SVGA3D_A8R8G8B8, kHintTexture | kVolume, {{4, 4, 2}});
    ASSERT_TRUE(va && vb);
    for (VMSVGA3DSurface *v : {va, vb}) {
        ASSERT_TRUE(vmsvga3d_dxvk_materialize_surface_ex(a.s, v, VMSVGA3D_D3D9_RESOURCE_USE_TEXTURE,
                                                         true, true));
        ASSERT_TRUE(v->dxvk_surface->d3d9_resident);
    }
    SVGA3dSurfaceImageId vfrom = {5, 0, 0}, vto = {6, 0, 0};
    const SVGA3dCopyBox deep = {0, 0, 0, 4, 4, 2, 0, 0, 0};
    VMSVGA3DD3D9SurfaceCopyPlan volume_plan = gpu_copy();
    zuvo_d3d_test::call_log_take();
    EXPECT_EQ(vmsvga3d_dxvk_runtime_surface_copy(a.s, &vfrom, &vto, &deep, 1, &volume_plan),
              VMSVGA3D_D3D9_ACCEL_UNAVAILABLE);
    EXPECT_EQ(count(device_calls(), "StretchRect"), 0u);
    // With the plan's texture creation the destination is made from its
    // shadow and the copy lands on it.
    VMSVGA3DD3D9SurfaceCopyPlan plan = gpu_copy();
    plan.create_destination_texture = true;
    SVGA3dSurfaceImageId from = {1, 0, 0}, to = {3, 0, 0};
    std::vector<uint8_t> before = shadow(cpu);
    ASSERT_EQ(vmsvga3d_dxvk_runtime_surface_copy(a.s, &from, &to, &box, 1, &plan),
              VMSVGA3D_D3D9_ACCEL_COMPLETE);
    ASSERT_TRUE(cpu->dxvk_surface->d3d9_resident);
    EXPECT_EQ(device(cpu), copied(before, shadow(src), 16, box));
}

// A device StretchRect that fails leaves the copy to the CPU road; the
// shadows are not touched then.
TEST_F(VmvgaDxvkCopyTest, ARefusedDeviceCopyGoesTheCpuRoad)
{
    VMSVGA3DSurface *src = make(1, 16, 8, 3, true);
    VMSVGA3DSurface *dst = make(2, 16, 8, 90, true);
    ASSERT_TRUE(src && dst);
    std::vector<uint8_t> before = shadow(dst);
    zuvo_d3d_test::fail_call("IDirect3DDevice9", "StretchRect", 1, E_FAIL);
    SVGA3dSurfaceImageId from = {1, 0, 0}, to = {2, 0, 0};
    const SVGA3dCopyBox box = {0, 0, 0, 4, 4, 1, 2, 2, 0};
    VMSVGA3DD3D9SurfaceCopyPlan plan = gpu_copy();
    EXPECT_EQ(vmsvga3d_dxvk_runtime_surface_copy(a.s, &from, &to, &box, 1, &plan),
              VMSVGA3D_D3D9_ACCEL_UNAVAILABLE);
    EXPECT_EQ(shadow(dst), before);
}

TEST_F(VmvgaDxvkCopyTest, StretchBltRunsOnTheDeviceAndReadsTheDestinationBack)
{
    VMSVGA3DSurface *src = make(1, 8, 8, 3, true);
    VMSVGA3DSurface *dst = make(2, 16, 16, 90, true);
    ASSERT_TRUE(src && dst);
    define_context(1);
    SVGA3dCmdSurfaceStretchBlt cmd =
        stretch_cmd(1, 2, {0, 0, 0, 8, 8, 1}, {0, 0, 0, 16, 16, 1}, SVGA3D_STRETCH_BLT_POINT);
    std::vector<uint32_t> payload(sizeof(cmd) / 4);
    memcpy(payload.data(), &cmd, sizeof(cmd));
    memset(dst->mips[0].data, 0, dst->mips[0].data_size);
    zuvo_d3d_test::call_log_enable(true);
    zuvo_d3d_test::call_log_take();
    send(SVGA_3D_CMD_SURFACE_STRETCHBLT, payload);
    std::vector<std::string> calls = device_calls();
    EXPECT_EQ(count(calls, "StretchRect"), 1u);
    // Each destination texel repeats its source texel twice each way.
    std::vector<uint8_t> s = shadow(src), want(16 * 16 * 4);
    for (uint32_t y = 0; y < 16; y++) {
        for (uint32_t x = 0; x < 16; x++) {
            memcpy(&want[(y * 16 + x) * 4], &s[((y / 2) * 8 + x / 2) * 4], 4);
        }
    }
    EXPECT_EQ(device(dst), want);
    EXPECT_EQ(shadow(dst), want) << "the destination's image was read back";
}

TEST_F(VmvgaDxvkCopyTest, StretchResultsForTheShapesTheDeviceTakesAndRefuses)
{
    VMSVGA3DSurface *src = make(1, 8, 8, 3, true);
    VMSVGA3DSurface *dst = make(2, 16, 16, 90, true);
    VMSVGA3DSurface *cpu = make(3, 16, 16, 5, false);
    ASSERT_TRUE(src && dst && cpu);
    const SVGA3dBox all8 = {0, 0, 0, 8, 8, 1}, all16 = {0, 0, 0, 16, 16, 1};
    struct Case {
        const char *name;
        bool context;
        SVGA3dCmdSurfaceStretchBlt cmd;
        bool require_context;
        VMSVGA3DD3D9AccelResult want;
        size_t stretches;
    };
    const Case cases[] = {
        {"no context yet", false, stretch_cmd(1, 2, all8, all16, 0), true,
         VMSVGA3D_D3D9_ACCEL_UNAVAILABLE, 0},
        {"a context", true, stretch_cmd(1, 2, all8, all16, 0), true, VMSVGA3D_D3D9_ACCEL_COMPLETE,
         1},
        {"a destination sid past the table", true, stretch_cmd(1, 0x8000, all8, all16, 0), false,
         VMSVGA3D_D3D9_ACCEL_FAILED, 0},
        {"a missing source", true, stretch_cmd(9, 2, all8, all16, 0), false,
         VMSVGA3D_D3D9_ACCEL_FAILED, 0},
        {"a level the source lacks",
         true,
         {{1, 0, 2}, {2, 0, 0}, all8, all16, 0},
         false,
         VMSVGA3D_D3D9_ACCEL_FAILED,
         0},
        {"a destination not on the device", true, stretch_cmd(1, 3, all8, all16, 0), false,
         VMSVGA3D_D3D9_ACCEL_UNAVAILABLE, 0},
        {"an empty source box", true, stretch_cmd(1, 2, {0, 0, 0, 0, 8, 1}, all16, 0), false,
         VMSVGA3D_D3D9_ACCEL_COMPLETE, 0},
        {"a source box at x = -1", true, stretch_cmd(1, 2, {0xFFFFFFFFu, 0, 0, 8, 8, 1}, all16, 0),
         false, VMSVGA3D_D3D9_ACCEL_COMPLETE, 0},
        {"a destination box past the image", true,
         stretch_cmd(1, 2, all8, {16, 0, 0, 16, 16, 1}, 0), false, VMSVGA3D_D3D9_ACCEL_COMPLETE, 0},
        {"a box at z = 1", true, stretch_cmd(1, 2, {0, 0, 1, 8, 8, 1}, all16, 0), false,
         VMSVGA3D_D3D9_ACCEL_COMPLETE, 0},
        {"onto the same rectangle of itself", true, stretch_cmd(1, 1, all8, all8, 0), false,
         VMSVGA3D_D3D9_ACCEL_COMPLETE, 0},
        {"a huge destination box clipped", true,
         stretch_cmd(1, 2, all8, {4, 4, 0, 0xFFFFFFFFu, 0xFFFFFFFFu, 1}, 0), false,
         VMSVGA3D_D3D9_ACCEL_COMPLETE, 1},
    };
    zuvo_d3d_test::call_log_enable(true);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.context) {
            define_context(1);
        }
        VMSVGA3DD3D9StretchBltPlan plan = gpu_stretch(D3DTEXF_POINT);
        plan.require_existing_context = c.require_context;
        zuvo_d3d_test::call_log_take();
        EXPECT_EQ(vmsvga3d_dxvk_runtime_stretch_blt(a.s, &c.cmd, &plan), c.want);
        EXPECT_EQ(count(device_calls(), "StretchRect"), c.stretches);
    }
    EXPECT_FALSE(cpu->dxvk_surface && cpu->dxvk_surface->d3d9_resident);
}

// The guest's three modes through the plan and the executor, against
// glBlitFramebuffer on llvmpipe in the same run: POINT and the unnamed
// mode (filter NONE, a point sample on the device) exactly, LINEAR within
// one step per channel.
TEST_F(VmvgaDxvkCopyTest, StretchModesMatchOpenGl)
{
    constexpr uint32_t kSrc = 64, kDstW = 100, kDstH = 37;
    VMSVGA3DSurface *src = make(1, kSrc, kSrc, 11, true);
    VMSVGA3DSurface *dst = make(2, kDstW, kDstH, 0, true);
    ASSERT_TRUE(src && dst);
    define_context(1);
    VMSVGA3DD3D9TransferSurface st, dt;
    ASSERT_TRUE(vmsvga3d_dxvk_runtime_describe_surface(src, &st));
    ASSERT_TRUE(vmsvga3d_dxvk_runtime_describe_surface(dst, &dt));
    struct Mode {
        const char *name;
        uint32_t mode;
        bool linear;
    };
    for (const Mode &m :
         {Mode{"POINT", SVGA3D_STRETCH_BLT_POINT, false},
          Mode{"LINEAR", SVGA3D_STRETCH_BLT_LINEAR, true}, Mode{"NONE", 7, false}}) {
        SCOPED_TRACE(m.name);
        VMSVGA3DD3D9StretchBltPlan plan;
        ASSERT_TRUE(vmsvga3d_d3d9_stretch_blt_plan(&st, &dt, m.mode, &plan));
        SVGA3dCmdSurfaceStretchBlt cmd =
            stretch_cmd(1, 2, {0, 0, 0, kSrc, kSrc, 1}, {0, 0, 0, kDstW, kDstH, 1}, m.mode);
        ASSERT_EQ(vmsvga3d_dxvk_runtime_stretch_blt(a.s, &cmd, &plan),
                  VMSVGA3D_D3D9_ACCEL_COMPLETE);
        std::vector<uint8_t> theirs;
        std::string why;
        ASSERT_TRUE(
            gl_reference::blit(shadow(src), kSrc, kSrc, kDstW, kDstH, m.linear, &theirs, &why))
            << why;
        std::vector<uint8_t> ours = shadow(dst);
        ASSERT_EQ(theirs.size(), ours.size());
        int worst = 0;
        for (size_t i = 0; i < ours.size(); i++) {
            worst = std::max(worst, std::abs(int(ours[i]) - int(theirs[i])));
        }
        fprintf(stderr, "stretch mode %s against OpenGL: largest difference %d\n", m.name, worst);
        EXPECT_LE(worst, m.linear ? 1 : 0);
    }
}

// A YUY2 source. This device offers no YUY2 textures, so the source is
// made as A8R8G8B8 from its shadow and stretched from there. A source held
// in its own format (made here by hand, as a device with YUY2 textures
// would) is stretched as it is, and when the device refuses, it is made
// again as A8R8G8B8 and the stretch tried once more.
TEST_F(VmvgaDxvkCopyTest, VideoSourceIsConvertedOrRetriedAfterConversion)
{
    constexpr uint32_t W = 16, H = 8;
    VMSVGA3DSurface *yuy2 = make(1, W, H, 21, false, SVGA3D_YUY2, kHintTexture);
    VMSVGA3DSurface *dst = make(2, W, H, 0, true);
    ASSERT_TRUE(yuy2 && dst);
    define_context(1);
    EXPECT_FALSE(vmsvga3d_dxvk_d3d9_supports_video(dxvk(), D3DFMT_YUY2));
    std::vector<uint8_t> want(size_t(W) * H * 4);
    ASSERT_TRUE(vmsvga3d_video_to_bgra(SVGA3D_YUY2, &yuy2->mips[0], want.data(), want.size()));
    SVGA3dCmdSurfaceStretchBlt cmd =
        stretch_cmd(1, 2, {0, 0, 0, W, H, 1}, {0, 0, 0, W, H, 1}, SVGA3D_STRETCH_BLT_POINT);
    VMSVGA3DD3D9StretchBltPlan plan = gpu_stretch(D3DTEXF_POINT);
    plan.create_source_texture = true;
    ASSERT_EQ(vmsvga3d_dxvk_runtime_stretch_blt(a.s, &cmd, &plan), VMSVGA3D_D3D9_ACCEL_COMPLETE);
    EXPECT_EQ(yuy2->dxvk_surface->d3d9_format, uint32_t(D3DFMT_A8R8G8B8));
    EXPECT_EQ(shadow(dst), want);

    for (bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "refused once" : "taken");
        hold_native(yuy2);
        memset(dst->mips[0].data, 0, dst->mips[0].data_size);
        if (HasFatalFailure()) {
            return;
        }
        if (refused) {
            zuvo_d3d_test::fail_call("IDirect3DDevice9", "StretchRect", 1, E_FAIL);
        }
        ASSERT_EQ(vmsvga3d_dxvk_runtime_stretch_blt(a.s, &cmd, &plan),
                  VMSVGA3D_D3D9_ACCEL_COMPLETE);
        EXPECT_EQ(yuy2->dxvk_surface->d3d9_format,
                  refused ? uint32_t(D3DFMT_A8R8G8B8) : uint32_t(D3DFMT_YUY2));
        EXPECT_EQ(shadow(dst), want);
    }
    // Refused twice, or a converted source refused once: the CPU road.
    hold_native(yuy2);
    zuvo_d3d_test::fail_call("IDirect3DDevice9", "StretchRect", 1, E_FAIL);
    zuvo_d3d_test::fail_call("IDirect3DDevice9", "StretchRect", 1, E_FAIL);
    EXPECT_EQ(vmsvga3d_dxvk_runtime_stretch_blt(a.s, &cmd, &plan), VMSVGA3D_D3D9_ACCEL_UNAVAILABLE);
    zuvo_d3d_test::fail_call("IDirect3DDevice9", "StretchRect", 1, E_FAIL);
    EXPECT_EQ(vmsvga3d_dxvk_runtime_stretch_blt(a.s, &cmd, &plan), VMSVGA3D_D3D9_ACCEL_UNAVAILABLE);
}

// SURFACE_STRETCHBLT from a YUY2 surface into an RGB one, neither on the
// device yet, as the guest sends it: the CPU road cannot convert, so the
// device does, from copies made for the command; the destination's image
// holds the converted pixels.
TEST_F(VmvgaDxvkCopyTest, VideoIntoRgbStretchRunsOnTheDeviceFromTheCommand)
{
    constexpr uint32_t W = 16, H = 8;
    VMSVGA3DSurface *yuy2 = make(1, W, H, 33, false, SVGA3D_YUY2, kHintTexture);
    VMSVGA3DSurface *dst = make(2, W, H, 0, false, SVGA3D_A8R8G8B8, kHintTexture);
    ASSERT_TRUE(yuy2 && dst);
    define_context(1);
    std::vector<uint8_t> want(size_t(W) * H * 4);
    ASSERT_TRUE(vmsvga3d_video_to_bgra(SVGA3D_YUY2, &yuy2->mips[0], want.data(), want.size()));
    SVGA3dCmdSurfaceStretchBlt cmd =
        stretch_cmd(1, 2, {0, 0, 0, W, H, 1}, {0, 0, 0, W, H, 1}, SVGA3D_STRETCH_BLT_POINT);
    std::vector<uint32_t> payload(sizeof(cmd) / 4);
    memcpy(payload.data(), &cmd, sizeof(cmd));
    send(SVGA_3D_CMD_SURFACE_STRETCHBLT, payload);
    EXPECT_EQ(shadow(dst), want);
}

// A DMA write into a YUY2 surface held in its own format whose upload the
// device refuses: the copy goes and comes back as A8R8G8B8 from the shadow,
// which holds the written bytes.
TEST_F(VmvgaDxvkCopyTest, RefusedNativeVideoUploadIsHeldConvertedInstead)
{
    constexpr uint32_t W = 8, H = 4;
    VMSVGA3DSurface *yuy2 = make(1, W, H, 3, false, SVGA3D_YUY2, kHintTexture);
    ASSERT_NE(yuy2, nullptr);
    hold_native(yuy2);
    if (HasFatalFailure()) {
        return;
    }
    for (size_t i = 0; i < W * H * 2; i++) {
        fb[i] = uint8_t(i * 29 + 16);
    }
    SVGA3dCmdSurfaceDMA write = dma_cmd(1, SVGA3D_WRITE_HOST_VRAM, W * 2);
    SVGA3dCopyBox all = {0, 0, 0, W, H, 1, 0, 0, 0};
    zuvo_d3d_test::fail_call("IDirect3DDevice9", "UpdateSurface", 1, E_FAIL);
    ASSERT_EQ(vmsvga3d_dxvk_runtime_surface_dma(a.s, &write, &all, 1, 0xFFFFFFFFu),
              VMSVGA3D_D3D9_ACCEL_COMPLETE);
    EXPECT_EQ(shadow(yuy2), std::vector<uint8_t>(fb.begin(), fb.begin() + W * H * 2));
    ASSERT_TRUE(yuy2->dxvk_surface->d3d9_resident);
    EXPECT_EQ(yuy2->dxvk_surface->d3d9_format, uint32_t(D3DFMT_A8R8G8B8));
    std::vector<uint8_t> want(size_t(W) * H * 4);
    ASSERT_TRUE(vmsvga3d_video_to_bgra(SVGA3D_YUY2, &yuy2->mips[0], want.data(), want.size()));
    EXPECT_EQ(device_bytes(yuy2->dxvk_surface, 0, W * 4, H), want);
}

} // namespace
